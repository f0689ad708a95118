"""How the drive ends: Ctrl-C and Ctrl-Break tear it down cleanly, SIGTERM and SIGHUP end the
process with the mount removed, the unmount command works from another process."""

import signal

import pytest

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
