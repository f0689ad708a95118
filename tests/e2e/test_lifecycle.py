"""How the drive ends: Ctrl-C and Ctrl-Break tear it down cleanly, SIGTERM and SIGHUP end the
process with the mount removed, the unmount command works from another process; a second drive
at the same letter ends without touching the first."""

import os
import signal
import sqlite3

import pytest

from conftest import SAMPLE_SERVER
from kxdrive import FERRYLINKER, run, wait_for


@pytest.fixture
def mounted(agent, make_drive):
    """The drive as soon as it is mounted, before its spaces need to be there."""
    return make_drive(agent).start(spaces=False)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT])
def test_console_break_tears_down(mounted, sig):
    drive = mounted
    run("ls", "-la", drive.path)
    drive.signal(sig)
    assert drive.wait_exit() == 0
    assert not drive.mounted()
    assert "fuse_main() shutdown: 0" in drive.log_text()
    # The mount is removed once: no second unmount that fails and says so.
    with open(drive.stderr_path, "rb") as f:
        assert b"failed to unmount" not in f.read()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_shutdown_and_close_end_the_process_and_the_mount(mounted, sig):
    drive = mounted
    run("ls", "-la", drive.path)
    drive.signal(sig)
    # Not handled: the signal's default action ends the process, without the teardown.
    assert drive.wait_exit() == -sig
    # The kit's auto-unmount removes the mount once the process is gone.
    wait_for(lambda: not drive.mounted(), "the mount to go")
    assert "fuse_main() shutdown" not in drive.log_text()


@pytest.mark.parametrize("args", [(), ("K",), ("k:",)])
def test_unmount_from_another_process(mounted, args):
    drive = mounted
    run("ls", "-la", drive.path)
    p = run(FERRYLINKER, "unmount", *args, env=drive.env())
    assert (p.returncode, p.stdout) == (0, b"")
    assert drive.wait_exit() == 0
    assert not drive.mounted()


def test_a_second_drive_at_the_letter_in_use_changes_nothing(agent, make_drive, workspace):
    drive = make_drive(agent).start()
    path = drive.at("Team", "docs", "report.txt")
    file_id = agent.file_id("Team", "/docs/report.txt")
    fuse_db = os.path.join(agent.local, "fuse.sqlite")

    def open_counts():
        con = sqlite3.connect(fuse_db, timeout=60)
        try:
            return con.execute("SELECT OpenCnt FROM tbl_auto_delete WHERE FileID = ?",
                               (file_id,)).fetchall()
        finally:
            con.close()

    with open(path, "rb") as held:
        wait_for(lambda: open_counts() == [(1,)], "the open file's count")
        second_log = os.path.join(workspace.root, "second.log")
        p = run(*drive.args("-l", second_log), env=drive.env(), check=False)
        assert p.returncode != 0
        # The running drive's file is still counted open, and the drive serves on.
        assert open_counts() == [(1,)]
        assert b"the drive letter is in use" in p.stderr, p.stderr
        assert held.read() == SAMPLE_SERVER["Team"]["docs/report.txt"]
    assert drive.mounted()
    assert drive.stop() == 0
