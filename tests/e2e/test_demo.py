"""The demo as a new user meets it: scripts/demo on the built program prints where the drive is;
its listing and a server-only file read there; Ctrl-C leaves no mount and no process behind."""

import os
import re
import select
import signal
import subprocess
import time

from kxdrive import FERRYLINKER, TOP, WAIT, is_mounted, run, wait_for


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
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(FERRYLINKER))))
    demo = os.path.join(workspace.root, "demo")
    proc = subprocess.Popen([os.path.join(TOP, "scripts", "demo"), build, demo],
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
