"""Faults on the mounted drive: the agent failing, hanging, sending garbage or killed in the middle
of a download, a remove, a rename and its event stream, files removed or renamed while a program
holds them open, and a full disk. Each operation must end with an error within a bound, leave no
partial local copy that passes for complete, lose nothing the user wrote and leave the drive
mounted."""

import errno
import os
import signal
import threading
import time

import pytest

from kxdrive import bound, run, wait_for

# Short, so that a download that cannot succeed ends soon; the bound below leaves a busy machine
# room on top of it.
DOWNLOAD_TIMEOUT = 3
SETTINGS = {"loggingLevel": 3, "downloadTimeout": DOWNLOAD_TIMEOUT}
BOUND = bound(60.0)

REPORT = b"quarterly numbers\n" * 100


@pytest.fixture
def quick_agent(make_agent):
    return make_agent(settings=SETTINGS).start()


@pytest.fixture
def mounted(quick_agent, make_drive):
    """The drive without the agent watchdog, so that killing the agent leaves it mounted."""
    # The spaces it waits for come with the event stream, after the settings (the short download
    # timeout) have been applied.
    return make_drive(quick_agent).start(watchdog=False)


def timed(operation):
    """(the OSError's errno or None, seconds) of one operation on the drive."""
    start = time.monotonic()
    try:
        operation()
        code = None
    except OSError as e:
        code = e.errno
    return code, time.monotonic() - start


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def still_usable(drive):
    assert drive.mounted()
    assert "readme.txt" in os.listdir(drive.at("Team"))
    assert read_file(drive.at("Team", "readme.txt")) == b"hello\n"


@pytest.mark.parametrize("mode, extra", [
    ("close", {}),                                   # the connection breaks before any reply
    ("status500", {}),
    ("reply", {"status": 200, "body": "\x00garbage{", "contentLength": False}),
    ("hang", {"ms": 2000}),                          # holds the request, then drops it
])
def test_download_the_agent_does_not_serve(mounted, quick_agent, mode, extra):
    drive = mounted
    # For every request of this read: a connection that breaks before the reply head is tried
    # once more, and the kernel may ask again for a page whose read failed.
    quick_agent.ctl(cmd="fail", action="download", mode=mode, count=1000, **extra)
    code, seconds = timed(lambda: read_file(drive.at("Team", "docs", "report.txt")))
    print("download, agent %s: errno %s after %.1f s" % (mode, code, seconds))
    assert code is not None, "a download the agent never made must not read as a file"
    assert seconds < BOUND
    # Nothing half-written is left to pass for the file.
    local = quick_agent.local_path("Team", "docs/report.txt")
    assert not os.path.exists(local) or read_file(local) == REPORT
    still_usable(drive)
    # Once the agent serves again, the next read downloads the file whole.
    quick_agent.ctl(cmd="fail", action="download", mode=mode, count=0, **extra)
    assert read_file(drive.at("Team", "docs", "report.txt")) == REPORT


def test_download_when_the_agent_is_killed(mounted, quick_agent):
    drive = mounted
    # The agent accepts the download but copies slowly; it dies in the middle.
    quick_agent.ctl(cmd="rate", bytesPerSecond=256)
    start = time.monotonic()
    pid = quick_agent.pid
    reader_code = {}

    def read():
        reader_code["result"] = timed(lambda: read_file(drive.at("Team", "docs", "data.bin")))

    t = threading.Thread(target=read)
    t.start()
    wait_for(lambda: quick_agent.actions("download"), "the download request")
    os.kill(pid, signal.SIGKILL)
    t.join(BOUND)
    assert not t.is_alive(), "the read did not end after the agent died"
    code, seconds = reader_code["result"]
    print("download, agent killed: errno %s after %.1f s" % (code, time.monotonic() - start))
    assert code is not None
    quick_agent.proc.wait(BOUND)
    # The copy the dead agent left is partial: the drive must not hand it out as the file.
    local = quick_agent.local_path("Team", "docs/data.bin")
    partial = os.path.exists(local) and len(read_file(local)) < 256 * 1024
    code_again, _ = timed(lambda: read_file(drive.at("Team", "docs", "data.bin")))
    if partial:
        assert code_again is not None, "a partial local copy was read as the whole file"
    assert drive.mounted()
    assert read_file(drive.at("Team", "readme.txt")) == b"hello\n"


@pytest.mark.parametrize("action", ["remove", "rename"])
# The engine's ENODEV for an agent that cannot be reached has no Windows code of its own in the
# host's table, so the kit answers it as an internal error: the program sees EIO.
@pytest.mark.parametrize("mode, extra, expected", [
    ("close", {}, {errno.EIO}),
    ("reply", {"status": 200, "body": "not json"}, {errno.EIO}),
    ("errno", {"errno": errno.EACCES}, {errno.EACCES}),
    # A refusal that names no reason is an internal error all the same, never a success.
    ("errno", {"errno": 0}, {errno.EIO}),
    ("internal", {"message": "disk on fire"}, None),
])
def test_remove_and_rename_the_agent_refuses(mounted, quick_agent, action, mode, extra, expected):
    drive = mounted
    # Enough for every attempt, each of which may be tried twice.
    quick_agent.ctl(cmd="fail", action=action, mode=mode, count=10, **extra)
    source = drive.at("Team", "photo.raw")
    if action == "remove":
        code, seconds = timed(lambda: os.remove(source))
    else:
        code, seconds = timed(lambda: os.rename(source, drive.at("Team", "photo2.raw")))
    print("%s, agent %s: errno %s (%s) after %.1f s" %
          (action, mode, code, errno.errorcode.get(code), seconds))
    assert code is not None, "the agent refused, so the %s must fail" % action
    if expected is not None:
        assert code in expected
    assert seconds < BOUND
    # Nothing is lost: the file is where it was, on the drive and on the server.
    assert "photo.raw" in os.listdir(drive.at("Team"))
    assert "photo2.raw" not in os.listdir(drive.at("Team"))
    assert os.path.exists(quick_agent.server_path("Team", "photo.raw"))
    still_usable(drive)


@pytest.mark.parametrize("action", ["remove", "rename"])
def test_remove_and_rename_when_the_agent_is_killed(mounted, quick_agent, action):
    drive = mounted
    os.kill(quick_agent.pid, signal.SIGKILL)
    quick_agent.proc.wait(BOUND)
    source = drive.at("Team", "photo.raw")
    if action == "remove":
        code, seconds = timed(lambda: os.remove(source))
    else:
        code, seconds = timed(lambda: os.rename(source, drive.at("Team", "photo2.raw")))
    print("%s, agent gone: errno %s after %.1f s" % (action, code, seconds))
    assert code is not None
    assert seconds < BOUND
    assert os.path.exists(quick_agent.server_path("Team", "photo.raw"))
    assert drive.mounted()
    # Local files stay usable without the agent.
    assert read_file(drive.at("Team", "readme.txt")) == b"hello\n"
    with open(drive.at("Team", "new.txt"), "wb") as f:
        f.write(b"written while the agent was gone\n")
    assert read_file(drive.at("Team", "new.txt")) == b"written while the agent was gone\n"


@pytest.mark.parametrize("garbage", [
    "data: {not json\n\n",
    "\n",                                     # an empty group: the stream counts as closed
    "data: " + "x" * 5000 + "\n\n",
])
def test_event_stream_garbage(mounted, quick_agent, garbage):
    drive = mounted
    quick_agent.ctl(cmd="raw", data=garbage)
    # The observer drops the connection and comes back; events after it still reach the tree.
    quick_agent.ctl(cmd="put", space="Team", path="/after.txt", data="after the garbage\n")
    wait_for(lambda: "after.txt" in os.listdir(drive.at("Team")), "the next event to arrive")
    still_usable(drive)


def test_event_stream_agent_killed_and_back(mounted, quick_agent):
    drive = mounted
    os.kill(quick_agent.pid, signal.SIGKILL)
    quick_agent.proc.wait(BOUND)
    assert drive.mounted()
    assert read_file(drive.at("Team", "readme.txt")) == b"hello\n"
    # A new agent on the same folders and pipe: the observer reconnects on its own.
    quick_agent.stop()
    quick_agent.start()
    # Events sent while no stream is connected are lost for the loaded folders (nothing lists them
    # again), so the new file comes once the observer is back: it tries every 10 s.
    wait_for(lambda: quick_agent.ctl(cmd="emit", event={"event": "SpaceOverlayUpdate"})["streams"],
             "the observer to reconnect", timeout=BOUND)
    quick_agent.ctl(cmd="put", space="Team", path="/back.txt", data="the agent is back\n")
    wait_for(lambda: "back.txt" in os.listdir(drive.at("Team")), "events from the new agent",
             timeout=BOUND)
    assert read_file(drive.at("Team", "back.txt")) == b"the agent is back\n"


@pytest.mark.parametrize("rel", ["readme.txt", "docs/local.txt"])
@pytest.mark.parametrize("how", ["remove", "rename"])
def test_open_file_survives_remove_and_rename(mounted, rel, how):
    """readme.txt is a local copy only; docs/local.txt is also known to the agent."""
    drive = mounted
    path = drive.at("Team", *rel.split("/"))
    fd = os.open(path, os.O_RDWR)
    try:
        before = os.pread(fd, 4096, 0)
        if how == "remove":
            os.remove(path)
            assert os.path.basename(path) not in os.listdir(os.path.dirname(path))
        else:
            os.rename(path, path + ".moved")
        # The program that holds the file reads and writes on as before.
        assert os.pread(fd, 4096, 0) == before
        assert os.pwrite(fd, b"still mine\n", len(before)) == len(b"still mine\n")
        assert os.pread(fd, 4096, 0) == before + b"still mine\n"
        assert os.fstat(fd).st_size == len(before) + len(b"still mine\n")
    finally:
        os.close(fd)
    if how == "rename":
        assert read_file(path + ".moved") == before + b"still mine\n"
    assert drive.mounted()


@pytest.fixture
def small_local(workspace):
    """The spaces' local folder on a 2 MiB file system of the test's own."""
    if os.geteuid() != 0:
        pytest.skip("mounting a size-limited file system needs root")
    folder = os.path.join(workspace.root, "local")
    os.makedirs(folder)
    p = run("mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs", folder, check=False)
    if p.returncode != 0:
        pytest.skip("this machine does not allow a tmpfs mount: %s" % p.stderr.decode().strip())
    yield folder
    run("umount", "-l", folder, check=False)


def test_disk_full(small_local, make_agent, make_drive):
    agent = make_agent(settings=SETTINGS).start()
    drive = make_drive(agent).start(watchdog=False)
    path = drive.at("Team", "big.bin")
    chunk = bytes(range(256)) * 1024
    accepted = 0
    code = None
    with open(path, "wb", buffering=0) as f:
        for _ in range(64):  # 16 MiB at most, far beyond the 2 MiB there are
            try:
                accepted += f.write(chunk)
            except OSError as e:
                code = e.errno
                break
    print("disk full: errno %s (%s) after %d bytes" % (code, errno.errorcode.get(code), accepted))
    # A failed positioned write is EIO on the drive, whatever the local file system said.
    assert code == errno.EIO
    # What was accepted is there; the rest of the drive reads and stays mounted.
    data = read_file(path)
    assert len(data) >= accepted
    assert data[:accepted] == (chunk * 64)[:accepted]
    still_usable(drive)
    # Freeing the space makes room again: once the agent, which may still be copying the removed
    # file to the server, has let go of it.
    os.remove(path)

    def room():
        st = os.statvfs(small_local)
        return st.f_bavail * st.f_frsize >= len(chunk) * 4
    wait_for(room, "the removed file's space back")
    with open(drive.at("Team", "after.txt"), "wb") as f:
        f.write(b"room again\n")
    assert read_file(drive.at("Team", "after.txt")) == b"room again\n"
