"""Local copies removed behind the drive's back, on the local disk of the spaces: the name goes
from the drive once the agent has seen the copy gone, and a file of that name can be made through
the drive at once, before or after the agent's report, without losing what is written to it."""

import errno
import os

import pytest

from kxdrive import wait_for


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def make_exclusively(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def stat_finds_nothing(path):
    """A stat of path fails with ENOENT; any other error fails the test."""
    try:
        os.stat(path)
    except FileNotFoundError:
        return True
    return False


def events_applied(drive, agent, name):
    """Until a server file put now shows on the drive: the agent's events come in order, so every
    event sent before it has been applied by then."""
    agent.ctl(cmd="put", space="Team", path="/" + name, data="marker")
    wait_for(lambda: name in os.listdir(drive.at("Team")), "the marker %s on the drive" % name)


def test_a_removed_copy_goes_from_the_drive_and_the_name_is_free(drive, agent):
    path = drive.at("Team", "docs", "local.txt")
    assert read_file(path) == b"local and on the server\n"

    os.unlink(agent.local_path("Team", "docs/local.txt"))
    wait_for(lambda: "local.txt" not in os.listdir(drive.at("Team", "docs")),
             "the name gone from the drive")
    # A listing reads the drive's tree, which the drive changes before it hands the kit its
    # notice of the removal; a stat may still be answered from the kernel's cached entry until
    # the kit's own thread has delivered that notice.
    drive.wait_log('NotifyDirectoryChange("\\Team\\docs\\local.txt", 2) OK')
    wait_for(lambda: stat_finds_nothing(path), "the kernel's entry of the name dropped")
    # The agent takes a removed copy for the user's deletion: the server's file goes with it.
    assert not os.path.exists(agent.server_path("Team", "docs/local.txt"))

    make_exclusively(path, b"written anew\n")
    assert read_file(path) == b"written anew\n"
    wait_for(lambda: os.path.exists(agent.server_path("Team", "docs/local.txt"))
             and read_file(agent.server_path("Team", "docs/local.txt")) == b"written anew\n",
             "the new file on the server")


def test_a_name_made_at_once_after_its_copy_was_removed_stays(drive, agent):
    # The folder is loaded by a lookup of another name, so the kernel holds no entry of its own
    # for readme.txt and asks the drive, whose node still names the removed copy.
    os.stat(drive.at("Team", "docs"))
    path = drive.at("Team", "readme.txt")

    for round_ in range(3):
        data = b"made again, round %d\n" % round_
        os.unlink(agent.local_path("Team", "readme.txt"))
        make_exclusively(path, data)
        assert read_file(path) == data
        server = agent.server_path("Team", "readme.txt")
        wait_for(lambda: os.path.exists(server) and read_file(server) == data,
                 "round %d on the server" % round_)
        # The agent's report of the removed copy, whenever it came, has left the new file alone.
        events_applied(drive, agent, "marker-%d" % round_)
        assert sorted(os.listdir(drive.at("Team"))).count("readme.txt") == 1
        assert read_file(path) == data
        assert os.stat(path).st_size == len(data)


@pytest.mark.parametrize("access", [os.O_WRONLY, os.O_RDWR], ids=["write-only", "read-write"])
def test_a_copy_removed_before_the_first_write_of_a_new_file_fails_that_write(drive, agent,
                                                                              access):
    # The write must not go into a copy that nobody can read again, nor make the copy anew.
    path = drive.at("Team", "docs", "fresh.txt")
    local = agent.local_path("Team", "docs/fresh.txt")
    fd = os.open(path, os.O_CREAT | os.O_EXCL | access, 0o644)
    try:
        assert os.path.exists(local)
        os.unlink(local)
        with pytest.raises(OSError) as e:
            os.write(fd, b"written after the removal\n")
        assert e.value.errno == errno.ENOENT
    finally:
        os.close(fd)
    assert not os.path.exists(local)
