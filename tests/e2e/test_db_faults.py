"""Faults of the two databases behind the mounted drive: its own fuse.sqlite and the agent
database, missing, unreadable, not a database or locked by another process, at start and while
mounted. Each operation must end within a bound, with an error where it cannot be served, leave no
listing or local copy that passes for complete when it is not, lose nothing the user wrote and
leave the drive mounted; a start that cannot have its own database must end and leave no mount.

Tests may run as root, so a file is made unreadable by putting something else in its place (a
folder, bytes that are no database) rather than by its mode."""

import errno
import json
import os
import sqlite3
import time

import pytest

from kxdrive import WAIT, bound, is_mounted, wait_for

DOWNLOAD_TIMEOUT = 3
SETTINGS = {"loggingLevel": 3, "downloadTimeout": DOWNLOAD_TIMEOUT}
# What one operation may take on a busy machine; none of them has a reason to wait at all.
BOUND = bound(30.0)

REPORT = b"quarterly numbers\n" * 100
GARBAGE = b"this is no database, only text the user put here\n" * 100

START_FAILED = "Shutting down after unhandled exception while stating up."


@pytest.fixture
def quick_agent(make_agent):
    return make_agent(settings=SETTINGS).start()


def timed(operation):
    """(the OSError's errno or None, the result, seconds) of one operation on the drive."""
    start = time.monotonic()
    try:
        result = operation()
        code = None
    except OSError as e:
        result = None
        code = e.errno
    return code, result, time.monotonic() - start


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def names(path):
    return sorted(os.listdir(path))


def fuse_db(agent):
    return os.path.join(agent.local, "fuse.sqlite")


def sidecars(path):
    return [path + suffix for suffix in ("-wal", "-shm", "-journal")]


def remove_database(path):
    """The database as a whole: the file, its write-ahead log and its shared-memory index."""
    for p in [path] + sidecars(path):
        if os.path.isdir(p):
            os.rmdir(p)
        elif os.path.lexists(p):
            os.remove(p)


def _utf16_order(a, b):
    a, b = a.encode("utf-16-le"), b.encode("utf-16-le")
    return (a > b) - (a < b)


def connect(path, **kw):
    """A connection that can read the agent's tables: their names and paths are declared with
    the agent's two collations."""
    con = sqlite3.connect(path, **kw)
    con.create_collation("UTF16", _utf16_order)
    con.create_collation("UTF16CI", lambda a, b: _utf16_order(a.lower(), b.lower()))
    return con


def copy_database(source, target):
    """A consistent copy of a live database, in rollback-journal mode: a lock on such a file
    keeps readers out, which a write transaction in WAL mode does not."""
    remove_database(target)
    src = connect(source, timeout=WAIT)
    try:
        src.execute("VACUUM INTO ?", (target,))
    finally:
        src.close()
    con = connect(target, isolation_level=None)
    try:
        assert con.execute("PRAGMA journal_mode=DELETE").fetchone()[0] == "delete"
    finally:
        con.close()


class Locker:
    """A connection of the test process (another process than the drive) that holds an
    exclusive transaction, with what it changed uncommitted, until it is released."""

    def __init__(self, path, then=None):
        self.con = connect(path, timeout=WAIT, isolation_level=None)
        self.con.execute("BEGIN EXCLUSIVE")
        if then:
            self.con.execute(then)

    def release(self):
        if self.con is not None:
            self.con.execute("ROLLBACK")
            self.con.close()
            self.con = None


@pytest.fixture
def lockers():
    held = []

    def lock(path, **kw):
        locker = Locker(path, **kw)
        held.append(locker)
        return locker

    yield lock
    for locker in held:
        try:
            locker.release()
        except sqlite3.Error:
            pass


def auto_delete_rows(path):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=WAIT)
    try:
        return dict(con.execute("SELECT FileID, OpenCnt FROM tbl_auto_delete").fetchall())
    finally:
        con.close()


def assert_usable(drive, readme=b"hello\n"):
    """The drive is there and serves its folders and local copies."""
    assert drive.mounted()
    assert "readme.txt" in os.listdir(drive.at("Team"))
    assert read_file(drive.at("Team", "readme.txt")) == readme


def assert_complete(drive, agent):
    """Every folder lists what the disk and the agent hold, and a server-only file reads whole."""
    assert names(drive.at("Team")) == ["docs", "photo.raw", "readme.txt"]
    assert names(drive.at("Team", "docs")) == ["data.bin", "deep", "local.txt", "report.txt"]
    assert names(drive.at("Team", "docs", "deep")) == ["inner.txt"]
    assert read_file(drive.at("Team", "docs", "report.txt")) == REPORT
    assert read_file(drive.at("Team", "docs", "local.txt")) == b"local and on the server\n"


# -- the drive's own database at start -------------------------------------------------------

def _fuse_db_missing_folder(agent, root, lock):
    return ["-s", os.path.join(root, "no such folder")]


def _fuse_db_is_a_folder(agent, root, lock):
    os.makedirs(fuse_db(agent))
    return []


def _fuse_db_not_a_database(agent, root, lock):
    with open(fuse_db(agent), "wb") as f:
        f.write(GARBAGE)
    return []


def _fuse_db_locked_new(agent, root, lock):
    # Another process made the file and holds it: a new database, so in rollback-journal mode.
    lock(fuse_db(agent))
    return []


def _fuse_db_locked_after_a_run(agent, root, lock):
    # The file the drive made on its first start, in WAL mode: a writer's lock lets readers in
    # but keeps the start-up's reset of the open counts out.
    lock(fuse_db(agent))
    return []


OWN_DB_AT_START = {
    "missing folder": _fuse_db_missing_folder,
    "a folder in its place": _fuse_db_is_a_folder,
    "not a database": _fuse_db_not_a_database,
    "locked, new file": _fuse_db_locked_new,
    "locked, after a run": _fuse_db_locked_after_a_run,
}


@pytest.mark.parametrize("fault", sorted(OWN_DB_AT_START))
def test_start_without_its_own_database(quick_agent, make_drive, workspace, lockers, fault):
    agent = quick_agent
    if fault == "locked, after a run":
        first = make_drive(agent).start(watchdog=False)
        assert first.stop() == 0
        assert os.path.exists(fuse_db(agent))
    extra = OWN_DB_AT_START[fault](agent, workspace.root, lockers)

    drive = make_drive(agent)
    start = time.monotonic()
    drive.start(*extra, watchdog=False, wait=False)
    code = drive.wait_exit(BOUND + WAIT)
    seconds = time.monotonic() - start
    print("start, fuse.sqlite %s: exit code %d after %.1f s" % (fault, code, seconds))
    assert code == 1
    drive.wait_log(START_FAILED)
    # The mount the kit made before the file system failed goes with the process.
    wait_for(lambda: not is_mounted(drive.path), "the mount to go")
    if fault == "missing folder":
        assert not os.path.exists(os.path.join(workspace.root, "no such folder"))
    if fault == "not a database":
        # Whatever the user put there stays as it was.
        assert read_file(fuse_db(agent)) == GARBAGE


def test_start_after_its_database_lock_is_released(quick_agent, make_drive, lockers):
    """A lock held by another process refuses the start only while it is held: the next start
    works and keeps the rows of the run before."""
    agent = quick_agent
    drive = make_drive(agent).start(watchdog=False)
    photo = agent.file_id("Team", "/photo.raw")
    os.listdir(drive.at("Team"))
    # The agent's "Download" menu action makes the file's row.
    agent.ctl(cmd="menu", fileId=photo, action="Download")
    wait_for(lambda: photo in auto_delete_rows(fuse_db(agent)), "the file's row")
    assert drive.stop() == 0

    locker = lockers(fuse_db(agent))
    refused = make_drive(agent)
    refused.start(watchdog=False, wait=False)
    assert refused.wait_exit(BOUND + WAIT) == 1
    wait_for(lambda: not is_mounted(refused.path), "the refused mount to go")
    locker.release()

    again = make_drive(agent).start(watchdog=False)
    assert_usable(again)
    assert again.stop() == 0
    assert auto_delete_rows(fuse_db(agent)) == {photo: 0}


# -- the agent database at start ------------------------------------------------------------

def _restore(agent, path):
    remove_database(path)
    copy_database(agent.db, path)


def _agent_db_missing_folder(agent, path, lock):
    missing = os.path.join(os.path.dirname(path), "gone", os.path.basename(path))

    def back():
        os.makedirs(os.path.dirname(missing))
        _restore(agent, missing)
    return missing, back


def _agent_db_missing_file(agent, path, lock):
    return path, lambda: _restore(agent, path)


def _agent_db_is_a_folder(agent, path, lock):
    os.makedirs(path)
    return path, lambda: _restore(agent, path)


def _agent_db_not_a_database(agent, path, lock):
    with open(path, "wb") as f:
        f.write(GARBAGE)
    return path, lambda: _restore(agent, path)


def _agent_db_locked(agent, path, lock):
    copy_database(agent.db, path)
    return path, lock(path).release


AGENT_DB_AT_START = {
    "missing folder": _agent_db_missing_folder,
    "missing file": _agent_db_missing_file,
    "a folder in its place": _agent_db_is_a_folder,
    "not a database": _agent_db_not_a_database,
    "locked": _agent_db_locked,
}


@pytest.mark.parametrize("fault", sorted(AGENT_DB_AT_START))
def test_start_without_the_agent_database(quick_agent, make_drive, workspace, lockers, fault):
    """The drive mounts and shows the spaces (they come with the event stream); whatever needs a
    space's listing fails with EAGAIN until the database can be read, and then lists whole."""
    agent = quick_agent
    path, back = AGENT_DB_AT_START[fault](
        agent, os.path.join(workspace.root, "agent-copy.db"), lockers)
    drive = make_drive(agent).start("-db", path, watchdog=False)
    assert names(drive.path) == ["Other", "Team"]

    # The failed listing took in what the disk holds, so local copies are found from then on;
    # names only the agent knows, and new names, need its listing.
    for what, operation, expected in [
            ("list a space", lambda: os.listdir(drive.at("Team")), errno.EAGAIN),
            ("stat a server-only file", lambda: os.stat(drive.at("Team", "photo.raw")),
             errno.EAGAIN),
            ("read a local copy", lambda: read_file(drive.at("Team", "readme.txt")), None),
            ("create a file", lambda: open(drive.at("Team", "new.txt"), "wb").close(),
             errno.EAGAIN)]:
        code, _, seconds = timed(operation)
        print("agent database %s at start, %s: errno %s (%s) after %.1f s" %
              (fault, what, code, errno.errorcode.get(code), seconds))
        assert seconds < BOUND
        assert code == expected, what
    assert drive.mounted()
    # Nothing was made behind the refusal.
    assert not os.path.exists(agent.local_path("Team", "new.txt"))
    if fault == "missing file":
        print("agent database missing at start: the drive left a file of %d bytes at its path" %
              os.path.getsize(path))

    # The database can be read again: everything is there once, nothing is missing.
    back()
    assert_complete(drive, agent)
    with open(drive.at("Team", "new.txt"), "wb") as f:
        f.write(b"written once the database was back\n")
    assert read_file(agent.local_path("Team", "new.txt")) == b"written once the database was back\n"
    assert drive.stop() == 0


# -- the agent database while mounted -------------------------------------------------------

def test_agent_database_written_while_mounted(quick_agent, make_drive, lockers):
    """The agent's own database is in WAL mode: another writer's transaction keeps nobody from
    reading, and the drive lists what was last committed, not what the writer has not."""
    agent = quick_agent
    drive = make_drive(agent).start(watchdog=False)
    locker = lockers(agent.db, then="UPDATE tbl_file SET Flags = 0 WHERE Name = 'inner.txt'")
    code, listing, seconds = timed(lambda: names(drive.at("Team", "docs", "deep")))
    print("agent database in a write transaction, list a new folder: errno %s, %s after %.1f s" %
          (code, listing, seconds))
    assert seconds < BOUND
    assert listing == ["inner.txt"]
    assert os.stat(drive.at("Team", "photo.raw")).st_size == 65536
    assert read_file(drive.at("Team", "docs", "local.txt")) == b"local and on the server\n"
    locker.release()
    assert_complete(drive, agent)
    assert drive.stop() == 0


def test_agent_database_locked_while_mounted(quick_agent, make_drive, workspace, lockers):
    """A lock that keeps readers out (the database in rollback-journal mode): folders not loaded
    yet fail with EAGAIN and stay not loaded; what is loaded works on, downloads included; the
    user's writes are kept; after the lock everything lists whole."""
    agent = quick_agent
    copy = os.path.join(workspace.root, "agent-copy.db")
    copy_database(agent.db, copy)
    drive = make_drive(agent).start("-db", copy, watchdog=False)
    assert names(drive.at("Team")) == ["docs", "photo.raw", "readme.txt"]

    locker = lockers(copy)
    # Names the disk holds are taken in by the first listing that fails, so they are found;
    # names only the agent knows need its listing.
    for what, operation, expected in [
            ("list a folder not loaded yet", lambda: os.listdir(drive.at("Team", "docs")),
             errno.EAGAIN),
            ("stat a server-only file in it",
             lambda: os.stat(drive.at("Team", "docs", "report.txt")), errno.EAGAIN),
            ("read a server-only file in it",
             lambda: read_file(drive.at("Team", "docs", "data.bin")), errno.EAGAIN),
            ("read an agent-known local copy in it",
             lambda: read_file(drive.at("Team", "docs", "local.txt")), None),
            ("list the other space", lambda: os.listdir(drive.at("Other")), errno.EAGAIN)]:
        code, _, seconds = timed(operation)
        print("agent database locked, %s: errno %s (%s) after %.1f s" %
              (what, code, errno.errorcode.get(code), seconds))
        assert seconds < BOUND
        assert code == expected, what
    served = [
        ("list a loaded folder", lambda: names(drive.at("Team")),
         ["docs", "photo.raw", "readme.txt"]),
        ("read a server-only file of it", lambda: read_file(drive.at("Team", "photo.raw")),
         bytes((i * 7) & 0xFF for i in range(65536))),
        ("append to a local copy",
         lambda: _append(drive.at("Team", "readme.txt"), b"more\n"), b"hello\nmore\n"),
        ("write a new file", lambda: _write(drive.at("Team", "while locked.txt"), b"mine\n"),
         b"mine\n"),
    ]
    for what, operation, expected in served:
        code, result, seconds = timed(operation)
        print("agent database locked, %s: errno %s after %.1f s" % (what, code, seconds))
        assert seconds < BOUND
        assert code is None and result == expected, what
    assert drive.mounted()

    locker.release()
    assert names(drive.at("Team")) == ["docs", "photo.raw", "readme.txt", "while locked.txt"]
    assert names(drive.at("Team", "docs")) == ["data.bin", "deep", "local.txt", "report.txt"]
    assert names(drive.at("Other")) == ["local notes.txt", "notes.txt"]
    assert read_file(drive.at("Team", "docs", "report.txt")) == REPORT
    assert read_file(agent.local_path("Team", "readme.txt")) == b"hello\nmore\n"
    assert read_file(agent.local_path("Team", "while locked.txt")) == b"mine\n"
    assert drive.stop() == 0


def test_folder_move_to_another_space_while_the_agent_database_is_locked(
        quick_agent, make_drive, workspace, lockers):
    """Moving a folder to another space asks the agent database whether the folder holds files
    only the server has; a locked database refuses the move before anything moves."""
    agent = quick_agent
    copy = os.path.join(workspace.root, "agent-copy.db")
    copy_database(agent.db, copy)
    drive = make_drive(agent).start("-db", copy, watchdog=False)
    assert "notes.txt" in os.listdir(drive.at("Other"))
    os.mkdir(drive.at("Team", "mine"))
    _write(drive.at("Team", "mine", "a.txt"), b"my own\n")

    locker = lockers(copy)
    code, _, seconds = timed(lambda: os.rename(drive.at("Team", "mine"), drive.at("Other", "mine")))
    print("agent database locked, move a local folder to another space: errno %s (%s) after "
          "%.1f s" % (code, errno.errorcode.get(code), seconds))
    assert seconds < BOUND
    assert code == errno.EAGAIN
    assert read_file(drive.at("Team", "mine", "a.txt")) == b"my own\n"
    assert "mine" not in os.listdir(drive.at("Other"))
    assert read_file(agent.local_path("Team", "mine/a.txt")) == b"my own\n"
    assert not os.path.exists(agent.local_path("Other", "mine"))

    locker.release()
    os.rename(drive.at("Team", "mine"), drive.at("Other", "mine"))
    assert read_file(drive.at("Other", "mine", "a.txt")) == b"my own\n"
    assert "mine" not in os.listdir(drive.at("Team"))
    assert drive.stop() == 0


def _append(path, data):
    with open(path, "ab") as f:
        f.write(data)
    return read_file(path)


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return read_file(path)


# -- the drive's own database while mounted -------------------------------------------------

def test_own_database_locked_while_files_open_and_close(quick_agent, make_drive, lockers):
    """fuse.sqlite only keeps the auto-delete bookkeeping: while another process holds its write
    lock, opens, reads, writes and closes go on as always (the bookkeeping of those calls is lost)
    and the bookkeeping works again once the lock is gone."""
    agent = quick_agent
    drive = make_drive(agent).start(watchdog=False)
    assert "photo.raw" in os.listdir(drive.at("Team"))
    photo = agent.file_id("Team", "/photo.raw")
    data = agent.file_id("Team", "/docs/data.bin")
    held = os.open(drive.at("Team", "photo.raw"), os.O_RDONLY)
    try:
        # A file without local copy gets its row, counted open, when it is opened.
        assert auto_delete_rows(fuse_db(agent)).get(photo) == 1

        locker = lockers(fuse_db(agent))
        for what, operation, expected in [
                ("read a server-only file", lambda: read_file(drive.at("Team", "docs",
                                                                       "report.txt")), REPORT),
                ("read an agent-known local copy",
                 lambda: read_file(drive.at("Team", "docs", "local.txt")),
                 b"local and on the server\n"),
                ("append to a local copy",
                 lambda: _append(drive.at("Team", "readme.txt"), b"more\n"), b"hello\nmore\n"),
                ("write a new file", lambda: _write(drive.at("Team", "new.txt"), b"mine\n"),
                 b"mine\n"),
                ("close a file opened before", lambda: os.close(held), None)]:
            code, result, seconds = timed(operation)
            print("fuse.sqlite locked, %s: errno %s after %.1f s" % (what, code, seconds))
            assert seconds < BOUND
            assert code is None and result == expected, what
        held = None
        assert drive.mounted()
        locker.release()
    finally:
        if held is not None:
            os.close(held)

    # The close made under the lock could not count: the row still counts the file open.
    print("fuse.sqlite locked, rows afterwards: %s" % auto_delete_rows(fuse_db(agent)))
    fd = os.open(drive.at("Team", "docs", "data.bin"), os.O_RDONLY)
    try:
        assert auto_delete_rows(fuse_db(agent)).get(data) == 1
    finally:
        os.close(fd)
    assert read_file(agent.local_path("Team", "readme.txt")) == b"hello\nmore\n"
    assert read_file(agent.local_path("Team", "new.txt")) == b"mine\n"
    assert drive.stop() == 0


def _cached_event(drive, file_id):
    """The drive's log shows the event that says the agent keeps the file as a cache."""
    for line in drive.log_text().split("\n"):
        _, sep, body = line.partition("Reply Body:")
        if sep and body.startswith("{"):
            try:
                event = json.loads(body)
            except ValueError:
                continue
            if (event.get("event") == "FileChanged" and event.get("fileId") == file_id and
                    event.get("isCached")):
                return True
    return False


def _removals(agent):
    return [json.loads(r["body"])["id"] for r in agent.requests()
            if r.get("url") == "/api/removeLocallyFile"]


@pytest.mark.bound(300)
def test_open_missed_by_a_locked_database_is_not_taken_for_idle(quick_agent, make_drive,
                                                                 lockers):
    """An open that fuse.sqlite could not count must not let the auto-delete pass remove the copy
    under the program that holds it: its later writes would go to a file nobody sees again."""
    agent = quick_agent
    drive = make_drive(agent).start(watchdog=False, auto_delete=1)
    held_rel, idle_rel = "photo.raw", "docs/report.txt"
    held_id = agent.file_id("Team", "/" + held_rel)
    idle_id = agent.file_id("Team", "/" + idle_rel)
    photo = read_file(drive.at("Team", held_rel))
    assert read_file(drive.at("Team", *idle_rel.split("/"))) == REPORT
    wait_for(lambda: _cached_event(drive, held_id) and _cached_event(drive, idle_id),
             "the downloads' events")
    # The agent's "Download" menu action stamps both rows; events are handled in order, so the
    # cached flags are in the tree by then.
    for file_id in (held_id, idle_id):
        agent.ctl(cmd="menu", fileId=file_id, action="Download")
    # The kernel sends the release of a closed file on its own time; one that came while the
    # database is locked below would be lost, as the drive drops its bookkeeping failures, and
    # leave its row counted open for good. Each read's open counted 1 in its row (the release of a
    # file not yet cached drops the row, which the menu action makes again at 0), so a count of 0
    # for both is their releases booked.
    wait_for(lambda: {file_id: count for file_id, count in auto_delete_rows(fuse_db(agent)).items()
                      if file_id in (held_id, idle_id)} == {held_id: 0, idle_id: 0},
             "the rows, with the reads' handles released")

    locker = lockers(fuse_db(agent))
    fd = os.open(drive.at("Team", held_rel), os.O_RDWR)
    try:
        locker.release()
        assert auto_delete_rows(fuse_db(agent))[held_id] == 0, "the open was counted after all"
        # Both copies idle since an hour ago as far as the rows tell: the next pass (once a
        # minute) takes both ids in one query.
        con = sqlite3.connect(fuse_db(agent), timeout=WAIT)
        with con:
            con.execute("UPDATE tbl_auto_delete SET ExpireTimeStamp = ?",
                        (int(time.time()) - 3600,))
        con.close()
        wait_for(lambda: idle_id in _removals(agent), "the auto-delete pass", timeout=bound(200),
                 interval=0.5)
        print("auto-delete after an open fuse.sqlite missed: removal requests %s" %
              _removals(agent))
        assert held_id not in _removals(agent)
        assert os.path.exists(agent.local_path("Team", held_rel))
        assert os.pwrite(fd, b"written while open", 0) == len(b"written while open")
    finally:
        os.close(fd)
    expected = b"written while open" + photo[len(b"written while open"):]
    assert read_file(agent.local_path("Team", held_rel)) == expected
    assert read_file(drive.at("Team", held_rel)) == expected
    assert drive.mounted()
    assert drive.stop() == 0


# -- either database removed or damaged while mounted ---------------------------------------

def _damage(path, how):
    """"removed": the database and its side files; "garbage": all of them replaced by a file
    that is no database; "overwritten": the file alone replaced, its write-ahead log and index
    left as they were."""
    if how == "overwritten":
        with open(path + ".new", "wb") as f:
            f.write(GARBAGE)
        os.replace(path + ".new", path)
        return
    remove_database(path)
    if how == "garbage":
        with open(path, "wb") as f:
            f.write(GARBAGE)


@pytest.mark.parametrize("how", ["removed", "garbage", "overwritten"])
def test_own_database_gone_while_mounted(quick_agent, make_drive, how):
    agent = quick_agent
    drive = make_drive(agent).start(watchdog=False)
    assert "photo.raw" in os.listdir(drive.at("Team"))
    _damage(fuse_db(agent), how)
    for what, operation, expected in [
            ("read a server-only file", lambda: read_file(drive.at("Team", "docs", "report.txt")),
             REPORT),
            ("list a new folder", lambda: names(drive.at("Team", "docs", "deep")), ["inner.txt"]),
            ("append to a local copy",
             lambda: _append(drive.at("Team", "readme.txt"), b"more\n"), b"hello\nmore\n"),
            ("write a new file", lambda: _write(drive.at("Team", "new.txt"), b"mine\n"),
             b"mine\n")]:
        code, result, seconds = timed(operation)
        print("fuse.sqlite %s while mounted, %s: errno %s after %.1f s" %
              (how, what, code, seconds))
        assert seconds < BOUND
        assert code is None and result == expected, what
    assert drive.mounted()
    assert drive.stop() == 0
    assert read_file(agent.local_path("Team", "readme.txt")) == b"hello\nmore\n"
    assert read_file(agent.local_path("Team", "new.txt")) == b"mine\n"

    # The next start finds what is left.
    again = make_drive(agent)
    again.start(watchdog=False, wait=False)
    if read_file(fuse_db(agent)) == GARBAGE:
        assert again.wait_exit(BOUND + WAIT) == 1
        assert read_file(fuse_db(agent)) == GARBAGE
        print("fuse.sqlite %s while mounted: the next start ends with exit code 1" % how)
    else:
        print("fuse.sqlite %s while mounted: the next start mounts" % how)
        again.wait_mounted()
        again.wait_spaces()
        assert_usable(again, b"hello\nmore\n")
        assert again.stop() == 0


@pytest.mark.parametrize("how", ["removed", "garbage", "overwritten"])
def test_agent_database_gone_while_mounted(quick_agent, make_drive, workspace, how):
    agent = quick_agent
    backup = os.path.join(workspace.root, "agent-backup.db")
    copy_database(agent.db, backup)
    drive = make_drive(agent).start(watchdog=False)
    assert names(drive.at("Team")) == ["docs", "photo.raw", "readme.txt"]
    _damage(agent.db, how)

    code, listing, seconds = timed(lambda: names(drive.at("Team", "docs")))
    print("agent database %s while mounted, list a folder not loaded yet: errno %s (%s), %s "
          "after %.1f s" % (how, code, errno.errorcode.get(code), listing, seconds))
    assert seconds < BOUND
    if how == "overwritten":
        # The agent's write-ahead log still holds what was committed, pages the overwritten file
        # lost among them, and the library may read the database whole from the two: a listing
        # is then right, or refused; never cut short.
        assert code == errno.EAGAIN or listing == ["data.bin", "deep", "local.txt", "report.txt"]
    else:
        assert code == errno.EAGAIN
    for what, operation, expected in [
            ("read a server-only file of a loaded folder",
             lambda: read_file(drive.at("Team", "photo.raw")),
             bytes((i * 7) & 0xFF for i in range(65536))),
            ("append to a local copy",
             lambda: _append(drive.at("Team", "readme.txt"), b"more\n"), b"hello\nmore\n")]:
        code, result, seconds = timed(operation)
        print("agent database %s while mounted, %s: errno %s after %.1f s" %
              (how, what, code, seconds))
        assert seconds < BOUND
        assert code is None and result == expected, what
    assert drive.mounted()
    if how == "removed":
        print("agent database removed while mounted: the drive left a file of %d bytes at its "
              "path" % os.path.getsize(agent.db))

    # The database is back: the folder lists whole.
    remove_database(agent.db)
    copy_database(backup, agent.db)
    assert names(drive.at("Team", "docs")) == ["data.bin", "deep", "local.txt", "report.txt"]
    assert read_file(drive.at("Team", "docs", "report.txt")) == REPORT
    assert read_file(agent.local_path("Team", "readme.txt")) == b"hello\nmore\n"
    assert drive.stop() == 0
