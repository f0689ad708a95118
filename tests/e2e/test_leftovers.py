"""What a drive that died leaves of the entries it had set aside (a file unlinked while open, a
file replaced by a rename while open): the next start removes them from the local folders and,
through the agent, from the server."""

import os
import signal
import subprocess

from kxdrive import WAIT, run, wait_for

HIDDEN = (".kx-deleted-", ".kx-replaced-")


def hidden_entries(*folders):
    found = []
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(folder):
            found += [os.path.join(dirpath, n) for n in dirnames + filenames if n.startswith(HIDDEN)]
    return sorted(found)


def kill(drive):
    drive.proc.send_signal(signal.SIGKILL)
    drive.proc.wait(WAIT)
    # The kit's guard removes the mount of a process that dies; the unmount here is for a guard
    # that has not yet, and finds nothing to do otherwise.
    subprocess.run(["fusermount3", "-u", drive.path], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=WAIT)
    wait_for(lambda: not drive.mounted(), "the dead drive's mount to go")


def test_entries_a_killed_drive_set_aside_are_removed_at_the_next_start(agent, make_drive):
    drive = make_drive(agent).start()
    # A local copy unlinked while open, and a server-only file replaced by a rename while open
    # (an open for reading does not download it): both wait under hidden names for their last
    # close, which never comes.
    unlinked = os.open(drive.at("Team", "docs", "local.txt"), os.O_RDONLY)
    replaced = os.open(drive.at("Team", "photo.raw"), os.O_RDONLY)
    os.unlink(drive.at("Team", "docs", "local.txt"))
    with open(drive.at("Team", "new.raw"), "wb") as f:
        f.write(b"the new photo\n")
    os.rename(drive.at("Team", "new.raw"), drive.at("Team", "photo.raw"))
    local_hidden = lambda: hidden_entries(agent.local)
    server_hidden = lambda: hidden_entries(agent.server)
    # The unlinked copy reaches the server under its hidden name once the agent has scanned.
    wait_for(lambda: len(local_hidden()) == 1 and len(server_hidden()) == 2,
             "the set-aside entries in the local folder and on the server")

    kill(drive)
    for fd in (unlinked, replaced):
        try:
            os.close(fd)
        except OSError:
            pass  # the connection is gone with the drive
    os.rename(drive.log, drive.log + ".first")

    again = make_drive(agent).start()
    wait_for(lambda: not local_hidden() and not server_hidden(),
             "no set-aside entry left in the local folder and on the server")
    with open(again.stderr_path) as f:
        removed = [line for line in f if "set aside by a process that ended" in line]
    assert len(removed) == 2 and all("removed \\Team\\" in line for line in removed), removed
    # What the user sees is what the operations left.
    assert "local.txt" not in os.listdir(again.at("Team", "docs"))
    with open(again.at("Team", "photo.raw"), "rb") as f:
        assert f.read() == b"the new photo\n"
    assert not os.path.exists(agent.server_path("Team", "docs/local.txt"))
    # A restart with nothing left over removes nothing more.
    assert again.stop() == 0
    third = make_drive(agent).start()
    run("ls", third.at("Team"))
    assert third.stop() == 0
    with open(third.stderr_path) as f:
        assert sum("set aside by a process that ended" in line for line in f) == 2
