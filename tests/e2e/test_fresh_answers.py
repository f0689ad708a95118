"""What the drive answers after a change: new bytes the agent reports reach the next open, also
when they have the size and the whole-second time of the old ones; and whatever a program changes
through the drive (size, read-only bit) is what the next listing, stat and copy of the folder
see."""

import base64
import os
import stat
import tarfile

import pytest

from kxdrive import bound, run, wait_for

SIZE = 300000


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def version(k):
    return bytes((i * k + k) & 0xFF for i in range(SIZE))


def notices_of(drive, path):
    return drive.log_text().count('NotifyDirectoryChange("%s", 3) OK' % path)


def test_a_same_size_change_on_the_server_reaches_the_next_open(make_agent, make_drive):
    agent = make_agent(server={"Team": {"same.bin": version(1)}, "Other": {}}, local={}).start()
    drive = make_drive(agent).start()
    path = drive.at("Team", "same.bin")
    assert read_file(path) == version(1)  # downloaded, and read through the drive
    # Quick rounds: most of them change the bytes within the second of the last change, which the
    # local copy's whole-second times cannot show.
    for k in range(2, 8):
        before = notices_of(drive, "\\Team\\same.bin")
        assert read_file(path) == version(k - 1)
        assert read_file(path) == version(k - 1)
        agent.ctl(cmd="put", space="Team", path="/same.bin",
                  base64=base64.b64encode(version(k)).decode())
        # The agent's report drops what the kernel holds of the file, every time.
        wait_for(lambda: notices_of(drive, "\\Team\\same.bin") > before,
                 "the notice of round %d" % k)
        wait_for(lambda: read_file(path) == version(k), "the new bytes of round %d" % k,
                 timeout=bound(10))


def listed(folder):
    """Name to (mode text, size) as `ls -l` shows the folder."""
    out = {}
    for line in run("ls", "-l", folder).stdout.decode().splitlines()[1:]:
        fields = line.split(None, 8)
        out[fields[8]] = (fields[0], int(fields[4]))
    return out


def seen_as(drive, workspace, expected):
    """Team/docs/local.txt holds `expected` for a listing, a stat, a read and a copy or archive of
    its folder. The listing comes first, as in a copy of the folder: what it hands the kernel is
    what the stat and the reads that follow see."""
    folder = drive.at("Team", "docs")
    path = os.path.join(folder, "local.txt")
    assert listed(folder)["local.txt"][1] == len(expected)
    assert os.stat(path).st_size == len(expected)
    assert read_file(path) == expected
    copy = os.path.join(workspace.root, "copy")
    run("cp", "-r", folder, copy)
    assert read_file(os.path.join(copy, "local.txt")) == expected
    archive = os.path.join(workspace.root, "docs.tar")
    run("tar", "cf", archive, "-C", drive.at("Team"), "docs")
    with tarfile.open(archive) as tar:
        assert tar.extractfile("docs/local.txt").read() == expected


def test_a_chmod_is_what_the_next_listing_and_stat_see(drive):
    folder = drive.at("Team", "docs")
    path = os.path.join(folder, "local.txt")
    for mode, text in ((0o444, "-r--r--r--"), (0o644, "-rw-r--r--")):
        os.chmod(path, mode)
        assert listed(folder)["local.txt"][0] == text
        assert stat.S_IMODE(os.stat(path).st_mode) == mode


def truncate_program(path, size):
    run("truncate", "-s", str(size), path)


def truncate_descriptor(path, size):
    fd = os.open(path, os.O_RDWR)
    try:
        os.ftruncate(fd, size)
    finally:
        os.close(fd)


def open_truncating(path, size):
    assert size == 0
    os.close(os.open(path, os.O_WRONLY | os.O_TRUNC))


@pytest.mark.parametrize("start,change,size", [
    (6, truncate_program, 4096),
    (4096, truncate_descriptor, 6),
    (4096, open_truncating, 0),
], ids=["truncate-s-grows", "ftruncate-shrinks", "O_TRUNC-empties"])
def test_a_truncation_is_what_the_next_listing_stat_and_copy_see(drive, workspace, start,
                                                                  change, size):
    # A file the agent knows already, so that no event of its own about the file can come
    # between the change and the looks at it.
    folder = drive.at("Team", "docs")
    path = os.path.join(folder, "local.txt")
    data = bytes((i * 13) & 0xFF for i in range(start))
    with open(path, "wb") as f:
        f.write(data)
    assert listed(folder)["local.txt"][1] == start
    change(path, size)
    seen_as(drive, workspace, data[:size] + bytes(max(0, size - start)))


def test_a_file_still_open_for_writing_lists_with_what_was_written(drive, workspace):
    fd = os.open(drive.at("Team", "docs", "local.txt"), os.O_WRONLY | os.O_TRUNC)
    try:
        data = bytes((i * 7) & 0xFF for i in range(4096))
        os.write(fd, data)
        seen_as(drive, workspace, data)
    finally:
        os.close(fd)

