"""The demo as a new user meets it: scripts/demo on the built program prints where the drive is;
its listing and a server-only file read there; Ctrl-C leaves no mount and no process behind; a
demo that cannot run says why and exits non-zero."""

import os
import re
import select
import signal
import subprocess
import time

import pytest

from kxdrive import FERRYLINKER, TOP, WAIT, is_mounted, run, wait_for

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(FERRYLINKER))))
DEMO = os.path.join(TOP, "scripts", "demo")
NOBODY = 65534


def processes_using(folder):
    """Pids of the processes whose command line names the folder."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if folder.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def read_until(proc, pattern, timeout=WAIT):
    """The script's output up to the first line that matches, and the match."""
    out = b""
    deadline = time.monotonic() + timeout
    while True:
        m = re.search(pattern, out)
        if m:
            return out, m
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None and not select.select([proc.stdout], [], [], 0)[0]:
            raise AssertionError("no %r in the demo's output: %r" % (pattern, out))
        if select.select([proc.stdout], [], [], min(left, 1.0))[0]:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk and proc.poll() is not None:
                raise AssertionError("the demo ended: %r" % out)
            out += chunk


def test_the_demo_mounts_serves_and_leaves_nothing_behind(workspace):
    demo = os.path.join(workspace.root, "demo")
    proc = subprocess.Popen([DEMO, BUILD, demo],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        out, m = read_until(proc, rb"is mounted at ([^\n]+)\n(.|\n)*Ctrl-C")
        mount = m.group(1).decode()
        assert is_mounted(mount)
        wait_for(lambda: sorted(run("ls", mount).stdout.decode().split("\n")[:-1]) ==
                 ["Photos", "Projects", "Team Ä"], "the demo's spaces")

        rel = os.path.join("Team Ä", "Reports 2024", "Q2 Übersicht.txt")
        local = os.path.join(demo, "data", "local", rel)
        assert not os.path.exists(local)
        with open(os.path.join(demo, "data", "server", rel), "rb") as f:
            expected = f.read()
        assert run("cat", os.path.join(mount, rel)).stdout == expected
        with open(local, "rb") as f:
            assert f.read() == expected

        proc.send_signal(signal.SIGINT)
        assert proc.wait(WAIT) == 0
        assert not is_mounted(mount)
        wait_for(lambda: processes_using(demo) == [], "the demo's processes to end")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(WAIT)
        proc.stdout.close()
        for pid in processes_using(demo):
            os.kill(pid, signal.SIGKILL)
        run("fusermount3", "-u", "-z", os.path.join(demo, "drives", "D"), check=False)


def run_failing_demo(command, demo):
    """Runs a demo that cannot succeed: its exit code and what it wrote; it leaves nothing
    running and nothing mounted."""
    try:
        p = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=WAIT * 4)
    finally:
        for pid in processes_using(demo):
            os.kill(pid, signal.SIGKILL)
    assert processes_using(demo) == []
    assert not is_mounted(os.path.join(demo, "drives", "D"))
    return p.returncode, p.stdout.decode(errors="replace")


def user_can_open_fuse():
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


def test_a_user_who_cannot_open_dev_fuse_is_told_so(workspace):
    demo = os.path.join(workspace.root, "demo")
    command = [DEMO, BUILD, demo]
    if os.geteuid() == 0:
        # The user nobody, in a mount namespace of its own whose /dev/fuse only root may open;
        # its demo folder is its own, so that the demo could go on as far as it would.
        device = os.path.join(workspace.root, "root-only-fuse")
        with open(device, "w"):
            pass
        os.chmod(device, 0o600)
        os.chmod(workspace.root, 0o711)
        os.mkdir(demo)
        os.chown(demo, NOBODY, NOBODY)
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" /dev/fuse && exec setpriv --reuid=%d --regid=%d '
                   '--clear-groups -- "$@"' % (NOBODY, NOBODY), device] + command
    elif user_can_open_fuse():
        pytest.skip("this user can open /dev/fuse, and only root can take it away")
    code, out = run_failing_demo(command, demo)
    assert code == 1, out
    assert "cannot open /dev/fuse" in out, out


def _drives_folder_is_a_file(demo):
    os.makedirs(demo)
    with open(os.path.join(demo, "drives"), "w"):
        pass


def _server_folder_is_a_file(demo):
    os.makedirs(os.path.join(demo, "data"))
    with open(os.path.join(demo, "data", "server"), "w"):
        pass


@pytest.mark.parametrize("make, cause", [
    (_drives_folder_is_a_file, "demo: the drive did not mount"),
    (_server_folder_is_a_file, "demo: the agent did not start"),
])
def test_a_demo_that_fails_says_why_and_exits_non_zero(workspace, make, cause):
    if not user_can_open_fuse():
        pytest.skip("this user cannot open /dev/fuse: the demo stops before")
    demo = os.path.join(workspace.root, "demo")
    make(demo)
    code, out = run_failing_demo([DEMO, BUILD, demo], demo)
    assert code == 1, out
    assert cause in out, out
