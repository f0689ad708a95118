"""The drive follows the agent: server changes appear at once, the agent may stop and come back,
and a drive whose agent died unmounts itself."""

import signal

from conftest import SAMPLE_SERVER
from kxdrive import bound, run, wait_for

# Short: a read of a server-only file waits this long for the copy that a stopped agent never makes,
# and the kernel asks once more for the page whose read failed; with the shipped settings of the
# tests (20 s) that one failing read took 40 s and more. Long enough still for the agent, once
# back, to copy a small file on a busy machine.
QUICK_SETTINGS = {"loggingLevel": 3, "downloadTimeout": int(bound(3))}


def names(path):
    p = run("ls", "-1A", path, check=False)
    return p.stdout.decode().split("\n")[:-1] if p.returncode == 0 else None


def exists(path):
    return run("stat", path, check=False).returncode == 0


def test_server_changes_appear_on_the_drive(drive, agent):
    team = drive.at("Team")
    report = drive.at("Team", "docs", "report.txt")
    # Looked at first, so that the kernel has the names cached.
    assert "added.txt" not in names(team)
    assert not exists(drive.at("Team", "added.txt"))
    assert exists(report)

    agent.ctl(cmd="put", space="Team", path="/added.txt", data="added on the server\n")
    wait_for(lambda: exists(drive.at("Team", "added.txt")), "the added file")
    assert "added.txt" in names(team)
    assert run("cat", drive.at("Team", "added.txt")).stdout == b"added on the server\n"

    agent.ctl(cmd="delete", space="Team", path="/docs/report.txt")
    wait_for(lambda: not exists(report), "the deleted file to go")
    assert "report.txt" not in names(drive.at("Team", "docs"))

    agent.ctl(cmd="space-add", name="Fresh")
    wait_for(lambda: "Fresh" in names(drive.path), "the new space")


def test_the_drive_outlives_a_stopped_agent(make_agent, make_drive):
    agent = make_agent(settings=QUICK_SETTINGS).start()
    # No watchdog: the agent's end is not the drive's.
    drive = make_drive(agent).start(watchdog=False)
    assert "photo.raw" in names(drive.at("Team"))
    agent.stop()

    # The tree stays; what needs the agent fails, without hanging.
    assert drive.mounted()
    assert sorted(names(drive.at("Team"))) == ["docs", "photo.raw", "readme.txt"]
    assert run("cat", drive.at("Team", "readme.txt")).stdout == b"hello\n"
    p = run("cat", drive.at("Team", "photo.raw"), check=False)
    assert p.returncode != 0 and p.stdout == b"", p.stderr

    agent.start()
    # The drive connects again by itself (every 10 s); what the server changes while no stream is
    # open is not told to it, so the change is made once the stream is back.
    wait_for(lambda: agent.streams() > 0, "the drive's event stream to come back")
    # A change on the server reaches the drive again.
    agent.ctl(cmd="put", space="Team", path="/after.txt", data="after the restart\n")
    wait_for(lambda: "after.txt" in (names(drive.at("Team")) or []), "the event stream")
    assert run("cat", drive.at("Team", "photo.raw")).stdout == SAMPLE_SERVER["Team"]["photo.raw"]
    assert drive.stop() == 0


def test_the_drive_unmounts_when_its_agent_dies(drive, agent):
    assert names(drive.at("Team"))
    pid = agent.pid
    agent.stop(signal.SIGKILL)
    assert drive.wait_exit() == 0
    assert not drive.mounted()
    assert "KX (pid: %d) has died." % pid in drive.log_text()
