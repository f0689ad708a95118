"""Folders moved through the drive while the agent scans its local folders: each scan may look at
a folder tree between the two halves of a move, and the agent must still take every moved entry
for moved, never for deleted. Descriptors held open stay readable and the drive lists what the
local disk holds."""

import contextlib
import os
import random
import signal
import sqlite3
import threading
import time

import pytest

from kxdrive import WAIT, bound, wait_for

FOLDERS = ["f%d" % i for i in range(7)]
FILES = ["n%d.txt" % j for j in range(3)]
# The folders are moved about this long, or until the agent has taken a moved entry for deleted.
STORM_SECONDS = 10.0
# The agent looks at its local folders this often (ms): many scans meet the moves.
SCAN_MS = 10


def content(folder, name):
    return ("%s/%s: " % (folder, name)).encode() * 50


def tree(top):
    """Every folder and file below top, as '/'-separated paths relative to it."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        for name in dirnames + filenames:
            out.add(name if rel == "." else rel + "/" + name)
    return out


class LogCount:
    """How often a text stands in the drive's log so far, reading only what was added."""

    def __init__(self, path, text):
        self.path, self.text = path, text
        self.offset, self.count, self.rest = 0, 0, b""

    def update(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            added = f.read()
        self.offset += len(added)
        lines = (self.rest + added).split(b"\n")
        self.rest = lines.pop()
        self.count += sum(line.count(self.text) for line in lines)
        return self.count


class Folders:
    """Where each folder stands: its parent folder, or None at the top of the space."""

    def __init__(self, top):
        self.top = top
        self.parent = dict.fromkeys(FOLDERS)
        self.lock = threading.Lock()

    def path(self, folder):
        parts = []
        while folder is not None:
            parts.append(folder)
            folder = self.parent[folder]
        return os.path.join(self.top, *reversed(parts))

    def below(self, folder, other):
        """Whether other is folder or lies below it."""
        while other is not None:
            if other == folder:
                return True
            other = self.parent[other]
        return False

    def move_one(self, rng, failures):
        with self.lock:
            folder = rng.choice(FOLDERS)
            into = rng.choice(FOLDERS + [None])
            if into == self.parent[folder] or (into is not None and self.below(folder, into)):
                return
            target = os.path.join(self.top if into is None else self.path(into), folder)
            try:
                os.rename(self.path(folder), target)
            except OSError as e:
                failures.append("rename %s -> %s: %s" % (self.path(folder), target, e))
                return
            self.parent[folder] = into


def test_folders_moved_while_the_agent_scans(make_agent, make_drive, monkeypatch):
    # Every walk down the tree holds the folders' mutexes from the top and runs under the file
    # system's one mutex; after a folder has moved below a former descendant, ThreadSanitizer's
    # deadlock detector takes two such walks for an inverted lock order, which that mutex rules
    # out. Its race detection stays on.
    monkeypatch.setenv("TSAN_OPTIONS",
                       (os.environ.get("TSAN_OPTIONS", "") + ":detect_deadlocks=0").strip(":"))
    local = {"Team": {"%s/%s" % (f, n): content(f, n) for f in FOLDERS for n in FILES}}
    agent = make_agent(server={"Team": {}}, local=local, scan_ms=SCAN_MS).start()
    drive = make_drive(agent).start()
    folders = Folders(drive.at("Team"))
    held = {}
    for f in FOLDERS:
        for n in FILES:
            held[(f, n)] = os.open(drive.at("Team", f, n), os.O_RDONLY)
    failures = []
    read_failures = []
    stop = threading.Event()

    def read_all():
        for (f, n), fd in held.items():
            try:
                data = os.pread(fd, 4096, 0)
            except OSError as e:
                read_failures.append("%s/%s: %s" % (f, n, e))
                continue
            if data != content(f, n):
                read_failures.append("%s/%s: read %r" % (f, n, data[:40]))

    def mover(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            folders.move_one(rng, failures)

    def reader():
        while not stop.is_set():
            read_all()

    try:
        threads = [threading.Thread(target=mover, args=(seed,)) for seed in range(3)]
        threads.append(threading.Thread(target=reader))
        for t in threads:
            t.start()
        deletions = LogCount(drive.log, b"FileDeleted event:")
        deadline = time.monotonic() + STORM_SECONDS
        while time.monotonic() < deadline and deletions.update() == 0:
            time.sleep(0.1)
        stop.set()
        for t in threads:
            t.join(bound(60))
        assert not any(t.is_alive() for t in threads), "a mover or the reader hangs"
        read_all()
    finally:
        for (f, n), fd in held.items():
            try:
                os.close(fd)
            except OSError as e:
                read_failures.append("close %s/%s: %s" % (f, n, e))

    # The agent catches up with the last moves; the drive then lists what the disk holds.
    on_disk = tree(agent.local_path("Team", ""))
    assert len(on_disk) == len(FOLDERS) * (1 + len(FILES))
    wait_for(lambda: tree(drive.at("Team")) == on_disk, "the drive to list what the disk holds",
             timeout=bound(30))
    for rel in sorted(on_disk):
        os.stat(drive.at("Team", rel))
    for f in FOLDERS:
        for n in FILES:
            with open(os.path.join(folders.path(f), n), "rb") as fh:
                assert fh.read() == content(f, n)
    assert failures == [], failures
    assert deletions.update() == 0, "the agent took moved entries for deleted"
    assert read_failures == [], read_failures[:10]


def places_by_id(agent):
    con = sqlite3.connect("file:%s?mode=ro" % agent.db, uri=True, timeout=WAIT)
    try:
        return dict(con.execute("SELECT id, Path || Name FROM tbl_file").fetchall())
    finally:
        con.close()


# Renames the drive makes on local copies alone, without asking the agent: where the entries
# are found after them.
SWAPS = [
    pytest.param({"a": b"a", "b": b"bb"}, ["mv a t", "mv b a", "mv t b"],
                 {"/a": "/b", "/b": "/a"}, id="two files swapped"),
    pytest.param({"A/f": b"f", "B/g": b"gg"}, ["mv A B/A", "mv B A"],
                 {"/A": "/A/A", "/A/f": "/A/A/f", "/B": "/A", "/B/g": "/A/g"},
                 id="a folder moved into the one that takes its name"),
]


@pytest.mark.parametrize("local,steps,places", SWAPS)
def test_names_passed_on_in_one_scan_keep_the_ids(make_agent, make_drive, local, steps, places):
    """Renames on the drive that hand an entry's name to another, while the agent's process is
    held (as a busy machine may hold it), so that one scan meets them all: each entry keeps its id
    at its new place, and nothing is reported deleted to the drive."""
    agent = make_agent(server={"Team": dict(local)}, local={"Team": local},
                       scan_ms=SCAN_MS).start()
    drive = make_drive(agent).start()
    before = places_by_id(agent)
    on_disk = tree(agent.local_path("Team", ""))
    assert tree(drive.at("Team")) == on_disk

    os.kill(agent.pid, signal.SIGSTOP)
    try:
        for step in steps:
            _, src, dst = step.split()
            os.rename(drive.at("Team", src), drive.at("Team", dst))
    finally:
        os.kill(agent.pid, signal.SIGCONT)

    expected = {fid: places.get(rel, rel) for fid, rel in before.items()}
    with contextlib.suppress(AssertionError):  # the comparison below says what differs
        wait_for(lambda: places_by_id(agent) == expected, "the agent to follow the moves")
    assert places_by_id(agent) == expected
    # Every event sent until now has reached the drive once a server file put now shows.
    agent.ctl(cmd="put", space="Team", path="/marker", data="m")
    wait_for(lambda: "marker" in os.listdir(drive.at("Team")), "the marker on the drive")
    assert tree(drive.at("Team")) == tree(agent.local_path("Team", "")) | {"marker"}
    for rel, data in local.items():
        moved = places.get("/" + rel, "/" + rel)[1:]
        with open(drive.at("Team", moved), "rb") as f:
            assert f.read() == data
        with open(agent.server_path("Team", moved), "rb") as f:
            assert f.read() == data
    assert "FileDeleted event:" not in drive.log_text()
