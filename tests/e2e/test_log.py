"""The log that a drive leaves after real use: every entry begins with the header, and the
entries' numbers follow each other without a gap, so no line was lost or written into another."""

import os
import re
import subprocess

from kxdrive import LOG_HEADER, WAIT, bound, run, wait_for

# The diagnostics of the agent connection (HTTPCONS, DBCon) log request texts whole, with their
# line breaks; only their entries go on over more than one line.
MULTI_LINE_TAGS = ("HTTPCONS", "DBCon")


def test_every_log_entry_has_the_header(drive, agent):
    run("cat", drive.at("Team", "photo.raw"))
    run("ls", "-lR", drive.path)
    agent.ctl(cmd="put", space="Team", path="/new.txt", data="x")
    drive.wait_log("new.txt")
    assert drive.stop() == 0

    text = drive.log_text()
    assert LOG_HEADER.match(text), text[:200]
    numbers, tags = [], set()
    entry_tag = None
    for line in text.split("\n"):
        m = LOG_HEADER.match(line)
        if m:
            numbers.append(int(re.match(r"<(\d+)>", line).group(1)))
            entry_tag = m.group(1)
            tags.add(entry_tag)
        elif line:
            assert entry_tag in MULTI_LINE_TAGS, "a line without its header: %r" % line
    assert numbers == list(range(len(numbers)))
    assert {"INFO", "WARN", "DEBUG", "TRACE", "HTTPCONS"} <= tags, tags


def test_a_fifo_held_in_place_of_the_log_stalls_nothing(agent, make_drive):
    """Another user made the log's name first, as a FIFO they hold open and never read: the drive
    writes no line into it, says so once, mounts and answers."""
    drive = make_drive(agent)
    os.mkfifo(drive.log, 0o666)
    held = os.open(drive.log, os.O_RDONLY | os.O_NONBLOCK)
    stalled = []

    def listing(*args):
        p = subprocess.Popen(["ls"] + list(args) + [drive.path], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            out, _ = p.communicate(timeout=bound(20))
        except subprocess.TimeoutExpired:
            # Stuck in the drive, which only the end of the FIFO below can free.
            stalled.append(p)
            raise AssertionError("ls %s on the drive stalled" % " ".join(args))
        assert p.returncode == 0
        return sorted(out.decode().split("\n")[:-1])

    try:
        drive.start(wait=False)
        # The ready line is in the log, which is not written here.
        wait_for(lambda: drive.proc.poll() is not None or drive.mounted(), "the drive to mount")
        assert drive.mounted()
        spaces = agent.spaces()
        wait_for(lambda: listing("-1A") == spaces, "the spaces on the drive")
        # Traced operations enough to fill a pipe many times over.
        for _ in range(20):
            listing("-lR")
        assert drive.stop() == 0
        try:
            assert os.read(held, 1) == b"", "a line reached the FIFO"
        except BlockingIOError:
            pass
    finally:
        # A writer blocked on the FIFO fails once nobody holds it; the teardown reads the log path.
        os.close(held)
        os.unlink(drive.log)
        for p in stalled:
            p.kill()
            p.wait(WAIT)
    with open(drive.stderr_path) as f:
        assert f.read().count("is not a private regular file of this user") == 1
