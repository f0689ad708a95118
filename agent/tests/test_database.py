"""The agent database as the drive reads it."""

import os
import sqlite3

from conftest import LISTING, listing, open_agent_db

# The drive's files-below-a-folder test, word for word.
BELOW = ("SELECT F.id FROM tbl_file F WHERE F.SpaceID == %d AND F.Flags IN (4,12,20,28)"
         " AND F.Path LIKE ? ESCAPE '^' LIMIT 1")


def test_rows_of_files_and_folders(make_agent):
    agent = make_agent({"Team": {"docs/a.txt": "12345", "docs/sub": None, "top.bin": b"\0" * 3}})
    os.chmod(agent.server_path("Team", "docs/a.txt"), 0o640)
    agent.start()
    top = listing(agent, "Team", "/")
    assert set(top) == {"docs", "top.bin"}
    docs = listing(agent, "Team", "/docs/")
    assert set(docs) == {"a.txt", "sub"}

    fid, ctime, flags, perms, name, size = docs["a.txt"]
    assert (flags, size, name) == (0x04, 5, "a.txt")
    assert int(perms) == 0x0640
    mtime_ms = os.stat(agent.server_path("Team", "docs/a.txt")).st_mtime_ns // 1000000
    assert ctime == mtime_ms
    assert fid == agent.file_id("Team", "/docs/a.txt")
    _, _, flags, perms, _, size = docs["sub"]
    assert flags == 0x05 and size is None and int(perms) & 0x0700 == 0x0700
    assert top["top.bin"][5] == 3

    paths = {r[0]: r[1] for r in agent.rows("SELECT Name, Path FROM tbl_file")}
    assert paths == {"docs": "/", "top.bin": "/", "a.txt": "/docs/", "sub": "/docs/"}


def test_ids_are_stable_across_a_restart_and_changes_are_taken_in(make_agent):
    agent = make_agent({"Team": {"a.txt": "one", "b/c.txt": "two"}, "Z": {"z": "z"}})
    agent.start()
    before = {r[0]: r[1:] for r in agent.rows("SELECT id, SpaceID, Path, Name FROM tbl_file")}
    spaces = {agent.space_id("Team"), agent.space_id("Z")}
    agent.stop()
    with open(agent.server_path("Team", "a.txt"), "w") as f:
        f.write("longer text")
    os.unlink(agent.server_path("Team", "b/c.txt"))
    agent.put_server("Team", "new.txt", "n")
    agent.start()
    after = {r[0]: r[1:] for r in agent.rows("SELECT id, SpaceID, Path, Name FROM tbl_file")}
    assert {agent.space_id("Team"), agent.space_id("Z")} == spaces
    kept = {k: v for k, v in before.items() if v[2] != "c.txt"}
    assert all(after[k] == v for k, v in kept.items())
    assert "c.txt" not in [v[2] for v in after.values()]
    new_ids = [k for k, v in after.items() if v[2] == "new.txt"]
    assert new_ids and new_ids[0] > max(before)
    assert listing(agent, "Team", "/")["a.txt"][5] == len("longer text")


def test_database_is_in_wal_mode(agent):
    con = sqlite3.connect(agent.db)
    try:
        assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    finally:
        con.close()


def test_folder_query_uses_the_index_and_the_utf16_order(make_agent):
    # Code point order and UTF-16 order differ between U+E000..U+FFFF and the characters
    # beyond U+FFFF: an index built in the wrong order would miss these folders.
    names = ["\ue000", "\uffee", "\U0001F600", "a", "\u00e9", "\U00010400", "Z", "\uff5e"]
    spaces = {"S": {"/".join(["d" + n, "f" + n + ".txt"]): n for n in names}}
    agent = make_agent(spaces).start()
    for n in names:
        rows = listing(agent, "S", "/d%s/" % n)
        assert set(rows) == {"f%s.txt" % n}, n
    con = open_agent_db(agent.db)
    try:
        plan = " ".join(str(r) for r in con.execute(
            "EXPLAIN QUERY PLAN " + LISTING % 1, ("/",)).fetchall())
        assert "idx_file_space_path" in plan
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        coll = con.execute("SELECT name FROM pragma_table_xinfo('tbl_file')").fetchall()
        assert ("Path",) in coll
        sql = con.execute("SELECT sql FROM sqlite_master WHERE name = 'tbl_file'").fetchone()[0]
        assert "Path TEXT NOT NULL COLLATE UTF16" in sql
        assert "Name TEXT NOT NULL COLLATE UTF16CI" in sql
    finally:
        con.close()


def test_files_below_query_sees_server_files_only_below_that_folder(make_agent):
    agent = make_agent({"S": {"a_b/x/y/z.txt": "1", "axb/w.txt": "2", "empty/sub": None}})
    agent.start()
    con = open_agent_db(agent.db)
    try:
        sid = agent.space_id("S")
        assert con.execute(BELOW % sid, ("/a^_b/%",)).fetchone() is not None
        assert con.execute(BELOW % sid, ("/empty/%",)).fetchone() is None
    finally:
        con.close()


def test_names_that_differ_in_case_only_are_separate_entries(make_agent):
    agent = make_agent({"S": {"Readme.txt": "upper", "readme.txt": "lower!"}}).start()
    assert agent.file_id("S", "/Readme.txt") != agent.file_id("S", "/readme.txt")
    rows = listing(agent, "S", "/")
    assert rows["Readme.txt"][5] == 5 and rows["readme.txt"][5] == 6
