"""The auto-delete pass removes a cached copy that nobody has used for the configured minutes."""

import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import SAMPLE_SERVER
from kxdrive import WAIT, bound, run, wait_for


def rows(db, file_id):
    con = sqlite3.connect(db, timeout=60)
    try:
        return con.execute("SELECT OpenCnt, ExpireTimeStamp FROM tbl_auto_delete WHERE FileID = ?",
                           (file_id,)).fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        con.close()


def cached_event_received(drive, file_id):
    """The drive's log shows the event that says the agent keeps the file as a cache."""
    for line in drive.log_text().split("\n"):
        _, sep, body = line.partition("Reply Body:")
        if sep and body.startswith("{"):
            event = json.loads(body)
            if (event.get("event") == "FileChanged" and event.get("fileId") == file_id and
                    event.get("isCached")):
                return True
    return False


@pytest.mark.bound(400)
def test_an_idle_cached_copy_is_removed(agent, make_drive):
    drive = make_drive(agent).start(auto_delete=1)
    rel = "docs/report.txt"
    data = SAMPLE_SERVER["Team"][rel]
    file_id = agent.file_id("Team", "/" + rel)
    # A reader that keeps the file open until the drive has learnt that the agent keeps the copy
    # as a cache: a copy closed before that is not tracked for auto-delete.
    reader = subprocess.Popen(
        [sys.executable, "-c", "import os, sys\n"
         "f = open(sys.argv[1], 'rb'); sys.stdout.buffer.write(f.read()); sys.stdout.flush()\n"
         "os.close(1); sys.stdin.readline(); f.close()",
         drive.at("Team", "docs", "report.txt")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert reader.stdout.read() == data
        wait_for(lambda: cached_event_received(drive, file_id), "the download's event")
        # Events are handled one after another: once a later one shows, the cached one is done.
        agent.ctl(cmd="put", space="Team", path="/docs/marker.txt", data="m")
        wait_for(lambda: b"marker.txt" in run("ls", drive.at("Team", "docs")).stdout,
                 "a later event")
        reader.stdin.write(b"\n")
        reader.stdin.close()
        assert reader.wait(WAIT) == 0
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait(WAIT)
    local = agent.local_path("Team", rel)
    assert os.path.exists(local)
    fuse_db = os.path.join(agent.local, "fuse.sqlite")
    stamp = wait_for(lambda: [r for r in rows(fuse_db, file_id) if r[0] == 0 and r[1] > 0],
                     "the closed file's idle stamp")[0][1]
    # The bookkeeping is the user's alone, and so are the library's log and index beside it.
    for suffix in ("", "-wal", "-shm"):
        assert os.stat(fuse_db + suffix).st_mode & 0o7777 == 0o600, suffix
    # One minute is the shortest setting and the pass runs once a minute; the stamp is moved an
    # hour back so that the next pass finds the copy expired without waiting out the minute.
    con = sqlite3.connect(fuse_db, timeout=60)
    with con:
        con.execute("UPDATE tbl_auto_delete SET ExpireTimeStamp = ? WHERE FileID = ?",
                    (stamp - 3600, file_id))
    con.close()

    wait_for(lambda: not os.path.exists(local), "the auto-delete pass", timeout=bound(200),
             interval=0.5)
    removals = [r for r in agent.requests() if r.get("url") == "/api/removeLocallyFile"]
    assert len(removals) == 1, removals
    wait_for(lambda: rows(fuse_db, file_id) == [], "the row to go")
    # The file is still on the drive, and reading it downloads it again.
    assert run("cat", drive.at("Team", "docs", "report.txt")).stdout == data
    assert drive.stop() == 0
