"""Entries the kit sets aside under a hidden name in the same folder (a replaced target, a file
unlinked while open) never outlive the request that made them: a rename that answers success
has removed the replaced entry, one that cannot remove it puts everything back and fails, and a
file unlinked while open goes at its last close. Nothing a user had ends up hidden, locally or on
the server."""

import errno
import os
import signal

import pytest

from kxdrive import wait_for

HIDDEN = (".kx-replaced-", ".kx-deleted-")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def hidden_in(folder):
    return [n for n in os.listdir(folder) if n.startswith(HIDDEN)] if os.path.isdir(folder) else []


def set_aside_nowhere(agent, rel):
    """Neither the local folder nor the server folder holds an entry of the kit's."""
    return not hidden_in(agent.local_path("Team", rel)) and not hidden_in(
        agent.server_path("Team", rel))


def test_a_folder_holding_a_file_its_listing_lacks_is_not_replaced(drive, agent):
    source, target = drive.at("Team", "source"), drive.at("Team", "target")
    os.mkdir(source)
    write_file(os.path.join(source, "inner.txt"), b"the source's file\n")
    os.mkdir(target)
    wait_for(lambda: os.path.isfile(agent.server_path("Team", "source/inner.txt"))
             and os.path.isdir(agent.server_path("Team", "target")),
             "both folders on the server")
    assert os.listdir(target) == []
    # Held, the agent reports nothing: the drive still lists the folder empty while its local
    # copy already holds a file put there from outside.
    outside = agent.local_path("Team", "target/outside.txt")
    os.kill(agent.pid, signal.SIGSTOP)
    try:
        write_file(outside, b"put there from outside\n")
        with pytest.raises(OSError) as e:
            os.rename(source, target)
        assert e.value.errno == errno.ENOTEMPTY
        assert read_file(outside) == b"put there from outside\n"
        assert os.listdir(source) == ["inner.txt"]
        assert os.listdir(agent.local_path("Team", "source")) == ["inner.txt"]
        assert not hidden_in(agent.local_path("Team", ""))
    finally:
        os.kill(agent.pid, signal.SIGCONT)
    wait_for(lambda: "outside.txt" in os.listdir(target), "the file listed on the drive")
    assert read_file(drive.at("Team", "target", "outside.txt")) == b"put there from outside\n"
    assert read_file(drive.at("Team", "source", "inner.txt")) == b"the source's file\n"
    wait_for(lambda: os.path.isfile(agent.server_path("Team", "target/outside.txt")),
             "the file put there from outside on the server")
    assert set_aside_nowhere(agent, "")


def test_a_folder_that_is_empty_is_replaced(drive, agent):
    source, target = drive.at("Team", "source"), drive.at("Team", "target")
    os.mkdir(source)
    write_file(os.path.join(source, "inner.txt"), b"moved with its folder\n")
    os.mkdir(target)
    os.rename(source, target)
    assert os.listdir(target) == ["inner.txt"]
    assert not os.path.exists(source)
    assert read_file(agent.local_path("Team", "target/inner.txt")) == b"moved with its folder\n"
    wait_for(lambda: os.path.isfile(agent.server_path("Team", "target/inner.txt"))
             and not os.path.exists(agent.server_path("Team", "source"))
             and set_aside_nowhere(agent, ""),
             "the replace on the server, nothing set aside left")


def test_a_read_only_file_is_not_replaced(drive, agent):
    source, target = drive.at("Team", "new.txt"), drive.at("Team", "old.txt")
    write_file(source, b"new version\n")
    write_file(target, b"old version\n")
    os.chmod(target, 0o444)
    with pytest.raises(OSError) as e:
        os.rename(source, target)
    assert e.value.errno == errno.EACCES
    assert read_file(source) == b"new version\n"
    assert read_file(target) == b"old version\n"
    assert read_file(agent.local_path("Team", "old.txt")) == b"old version\n"
    assert not hidden_in(agent.local_path("Team", ""))


@pytest.mark.parametrize("read_only", ["after_the_unlink", "before_the_unlink"])
def test_a_file_unlinked_while_open_goes_at_its_last_close(drive, agent, read_only):
    """Its descriptor may make it read-only after the unlink: the unlink decided, and the file
    goes at the last close. Made read-only before, the unlink is refused (EACCES)."""
    path = drive.at("Team", "docs", "doomed.txt")
    write_file(path, b"written and then unlinked\n")
    wait_for(lambda: os.path.isfile(agent.server_path("Team", "docs/doomed.txt")),
             "the file on the server")
    fd = os.open(path, os.O_RDWR)
    try:
        if read_only == "before_the_unlink":
            os.fchmod(fd, 0o444)
            with pytest.raises(OSError) as e:
                os.unlink(path)
            assert e.value.errno == errno.EACCES
        else:
            os.unlink(path)
            os.fchmod(fd, 0o444)
            assert os.pread(fd, 7, 0) == b"written"
    finally:
        os.close(fd)
    if read_only == "before_the_unlink":
        assert read_file(path) == b"written and then unlinked\n"
        assert os.path.isfile(agent.local_path("Team", "docs/doomed.txt"))
        return
    assert "doomed.txt" not in os.listdir(drive.at("Team", "docs"))
    wait_for(lambda: set_aside_nowhere(agent, "docs")
             and not os.path.exists(agent.local_path("Team", "docs/doomed.txt"))
             and not os.path.exists(agent.server_path("Team", "docs/doomed.txt")),
             "the file gone, locally and on the server, and nothing set aside left")
