"""What the drive does to the local folders: new files are taken up, moves and deletions followed."""

import contextlib
import os
import signal
import time

import pytest

from conftest import wait_for


def started_with_stream(make_agent, spaces):
    agent = make_agent(spaces).start()
    st = agent.stream()
    st.skip_space_events(len(spaces))
    return agent, st


def wait_copies_seen(st, names):
    """Waits until the agent has announced a local copy of each named entry: only then does it
    know the copies' inodes, which a scan that began before they were written may have missed."""
    left = set(names)
    while left:
        ev = st.wait_event(lambda e: e["event"] == "FileUpdated" and e["name"] in left)
        left.discard(ev["name"])


def test_new_local_files_and_folders_get_ids_rows_and_an_event(make_agent):
    agent, st = started_with_stream(make_agent, {"S": {"known.txt": "k"}})
    sid = agent.space_id("S")
    os.makedirs(agent.local_path("S", "made here/inner"))
    agent.put_local("S", "made here/inner/new file.txt", "written on the drive")

    evs = [st.wait_event(lambda e: e["event"] == "FileUpdated") for _ in range(3)]
    assert [(e["path"], e["name"]) for e in evs] == [
        ("", "made here"), ("/made here", "inner"), ("/made here/inner", "new file.txt")]
    f = evs[2]
    assert f["spaceId"] == sid and f["isCached"] is False and f["size"] == 20
    assert f["fileId"] == agent.file_id("S", "/made here/inner/new file.txt")
    assert open(agent.server_path("S", "made here/inner/new file.txt")).read() == \
        "written on the drive"
    flags = dict(agent.rows("SELECT Name, Flags FROM tbl_file"))
    assert flags["made here"] == 5 and flags["inner"] == 5 and flags["new file.txt"] == 4


def test_a_known_local_copy_is_not_taken_up_again(make_agent):
    agent = make_agent({"S": {"a.txt": "same"}})
    agent.put_local("S", "a.txt", "same")
    agent.start()
    fid = agent.file_id("S", "/a.txt")
    agent.put_local("S", "marker.txt", "m")
    wait_for(lambda: agent.ctl(cmd="id", space="S", path="/marker.txt")["ok"],
             what="the marker taken up")
    assert agent.rows("SELECT id FROM tbl_file WHERE Name = 'a.txt'") == [(fid,)]


def test_changes_to_a_local_copy_reach_the_server(make_agent):
    agent, _ = started_with_stream(make_agent, {"S": {}})
    path = agent.put_local("S", "doc.txt", "v1")
    wait_for(lambda: os.path.exists(agent.server_path("S", "doc.txt")), what="take-up")
    with open(path, "a") as f:
        f.write(" and more")
    wait_for(lambda: open(agent.server_path("S", "doc.txt")).read() == "v1 and more",
             what="the change uploaded")
    fid = agent.file_id("S", "/doc.txt")
    wait_for(lambda: agent.rows("SELECT V.size FROM tbl_file F JOIN tbl_version V ON "
                                "F.CurrentVersionID = V.id WHERE F.id = ?", (fid,)) == [(11,)],
             what="the new size")


def test_a_local_rename_keeps_the_id_and_hands_it_back(make_agent):
    agent, st = started_with_stream(make_agent, {"S": {"dir/a.txt": "a", "dir/b.txt": "b"}})
    agent.put_local("S", "dir/a.txt", "a")
    agent.put_local("S", "dir/b.txt", "b")
    wait_copies_seen(st, {"dir", "a.txt", "b.txt"})
    fid_a, fid_b, fid_dir = (agent.file_id("S", p) for p in ("/dir/a.txt", "/dir/b.txt", "/dir"))

    os.rename(agent.local_path("S", "dir/a.txt"), agent.local_path("S", "dir/A renamed.txt"))
    ev = st.wait_event(lambda e: e["event"] == "FileUpdated" and e["name"] == "A renamed.txt")
    assert (ev["fileId"], ev["path"], ev["name"]) == (fid_a, "/dir", "A renamed.txt")
    assert os.path.isfile(agent.server_path("S", "dir/A renamed.txt"))
    assert not os.path.exists(agent.server_path("S", "dir/a.txt"))

    # A moved folder takes its rows along.
    os.rename(agent.local_path("S", "dir"), agent.local_path("S", "moved"))
    ev = st.wait_event(lambda e: e["event"] == "FileUpdated" and e["name"] == "moved")
    assert (ev["fileId"], ev["path"], ev["name"]) == (fid_dir, "", "moved")
    assert agent.file_id("S", "/moved/b.txt") == fid_b
    assert agent.file_id("S", "/moved/A renamed.txt") == fid_a
    assert os.path.isfile(agent.server_path("S", "moved/b.txt"))



# Folders full enough that a scan's walk takes a while, so that renames land inside walks.
CHURN_SPACE = dict({"dir/f.txt": "f", "a/f.txt": "af"},
                   **{"%s/n%02d.txt" % (d, i): d + str(i)
                      for d in ("dir", "a", "z") for i in range(60)})


def rows_by_id(agent):
    rows = agent.rows("SELECT id, Path, Name FROM tbl_file")
    return {fid: path + name for fid, path, name in rows}


@pytest.mark.parametrize("src,dst", [
    ("/dir/f.txt", "/dir/g.txt"),  # a file renamed in its folder
    ("/dir", "/moved"),            # a folder renamed, its files along
    ("/a/f.txt", "/z/f.txt"),      # a file moved to a folder the walk reaches later
])
def test_renames_while_the_agent_scans_keep_every_id(make_agent, src, dst):
    agent = make_agent({"S": CHURN_SPACE}, scan_ms=10)
    for rel, data in CHURN_SPACE.items():
        agent.put_local("S", rel, data)
    agent.start()
    agent.put_local("S", "marker", "m")
    wait_for(lambda: agent.ctl(cmd="id", space="S", path="/marker")["ok"],
             what="the local copies seen")
    before = rows_by_id(agent)
    st = agent.stream()
    st.skip_space_events(1)

    # The drive moves the entry back and forth while the agent walks its local folder.
    here, there = agent.local_path("S", src[1:]), agent.local_path("S", dst[1:])
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        os.rename(here, there)
        os.rename(there, here)
    os.rename(here, there)

    def place(rel):
        return dst + rel[len(src):] if rel == src or rel.startswith(src + "/") else rel

    # A file made now is taken up by a pass that walked the tree as the renames left it, and a
    # pass takes nothing up before it has followed every move it sees.
    agent.put_local("S", "settled", "s")
    settled = wait_for(lambda: agent.ctl(cmd="id", space="S", path="/settled").get("fileId"),
                       what="a pass after the renames")
    after = rows_by_id(agent)
    del after[settled]
    assert after == {fid: place(rel) for fid, rel in before.items()}
    for rel, data in CHURN_SPACE.items():
        with open(agent.server_path("S", place("/" + rel)[1:])) as f:
            assert f.read() == data
    assert not os.path.lexists(agent.server_path("S", src[1:]))
    # Nothing was taken for deleted on the way.
    agent.ctl_ok(cmd="emit", event={"event": "Marker"})
    kinds = []
    while not kinds or kinds[-1] != "Marker":
        kinds.append(st.next_event()["event"])
    assert "FileDeleted" not in kinds


@contextlib.contextmanager
def agent_held(agent):
    """The agent's process stopped for the block, as a busy machine may hold it: it meets all
    that the block does to the local folders in one scan."""
    os.kill(agent.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(agent.proc.pid, signal.SIGCONT)


def space_rel(place):
    space, _, rel = place.partition("/")
    return space, "/" + rel


def places_by_id(agent):
    rows = agent.rows("SELECT F.id, S.Name, F.Path, F.Name FROM tbl_file F"
                      " JOIN tbl_space S ON F.SpaceID = S.id")
    return {fid: space + path + name for fid, space, path, name in rows}


def tree(root):
    """{rel: content, or None for a folder} below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        prefix = "" if rel == "." else rel + "/"
        out.update({prefix + d: None for d in dirs})
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out[prefix + f] = fh.read()
    return out


def do_local(agent, step):
    """One thing the drive does in its local folders: "mv A B", "mkdir A", "rm A" or "write A"
    (which makes A when it is missing)."""
    verb, *places = step.split()
    paths = [agent.local_path(*space_rel(p)) for p in places]
    if verb == "mv":
        os.rename(*paths)
    elif verb == "mkdir":
        os.mkdir(*paths)
    elif verb == "rm":
        os.unlink(*paths)
    else:
        with open(paths[0], "a") as f:
            f.write(" and written after")


# Spaces S and T; the server's files, which of them have local copies, what the drive does, and
# where each entry is found then (None: its id is gone, its content went into the entry whose
# name it took). Entries not named stay where they were; "new" names the entries that get ids.
MOVES_IN_ONE_SCAN = [
    pytest.param({"S/d/a": "one"}, ["S/d", "S/d/a"], ["mv S/d/a S/d/b", "write S/d/b"],
                 {"S/d/a": "S/d/b"}, [], id="renamed, then written"),
    pytest.param({"S/d/a": "one"}, ["S/d", "S/d/a"],
                 ["write S/d/a", "mkdir S/n", "mv S/d/a S/n/a"],
                 {"S/d/a": "S/n/a"}, ["S/n"], id="written, then moved into a new folder"),
    pytest.param({"S/d/a": "one", "T/k": "k"}, ["S/d", "S/d/a", "T/k"],
                 ["mv S/d/a T/a", "write T/a"], {"S/d/a": "T/a"}, [],
                 id="moved to another space, then written"),
    pytest.param({"S/d/a": "one"}, ["S/d", "S/d/a"], ["mv S/d S/e", "write S/e/a"],
                 {"S/d": "S/e", "S/d/a": "S/e/a"}, [], id="folder renamed, its file written"),
    # A name taken by the entry beside it once that one moved on: the one that only moved keeps
    # its id; the one moved onto a name the server holds goes into that entry.
    pytest.param({"S/a": "a", "S/b": "bb", "S/c": "ccc"}, ["S/a", "S/b"],
                 ["mv S/b S/c", "mv S/a S/b"], {"S/a": "S/b", "S/b": None}, [],
                 id="onto a name left for a server-only one"),
    pytest.param({"S/a": "a", "S/b": "bb", "S/c": "ccc"}, ["S/a", "S/b", "S/c"],
                 ["mv S/b S/c", "mv S/a S/b"], {"S/a": "S/b", "S/b": None}, [],
                 id="onto a name left for a local copy"),
    pytest.param({"S/l": "0", "S/l.1": "11", "S/l.2": "222", "S/l.3": "3333"},
                 ["S/l", "S/l.1", "S/l.2"], ["mv S/l.2 S/l.3", "mv S/l.1 S/l.2", "mv S/l S/l.1"],
                 {"S/l": "S/l.1", "S/l.1": "S/l.2", "S/l.2": None}, [], id="a rotation"),
    pytest.param({"S/A/x": "x", "S/B/y": "yy", "S/C": None}, ["S/A", "S/A/x", "S/B", "S/B/y"],
                 ["mv S/B S/C", "mv S/A S/B"],
                 {"S/A": "S/B", "S/A/x": "S/B/x", "S/B": None, "S/B/y": "S/C/y"}, [],
                 id="folders onto a name left for a server-only one"),
    pytest.param({"S/a": "a", "S/b": "bb"}, ["S/a", "S/b"], ["mv S/a S/t", "mv S/b S/a",
                 "mv S/t S/b"], {"S/a": "S/b", "S/b": "S/a"}, [], id="swapped"),
    pytest.param({"S/A/f": "f", "S/B/g": "gg"}, ["S/A", "S/A/f", "S/B", "S/B/g"],
                 ["mv S/A S/B/A", "mv S/B S/A"],
                 {"S/A": "S/A/A", "S/A/f": "S/A/A/f", "S/B": "S/A", "S/B/g": "S/A/g"}, [],
                 id="a folder into the one that takes its name"),
    # Moves the walk meets at places it reaches in another order or not yet taken up.
    pytest.param({"S/D/sub/f": "f", "S/D/g": "gg"}, ["S/D", "S/D/sub", "S/D/sub/f", "S/D/g"],
                 ["mv S/D/sub S/E", "mv S/D S/F"],
                 {"S/D": "S/F", "S/D/sub": "S/E", "S/D/sub/f": "S/E/f", "S/D/g": "S/F/g"}, [],
                 id="nested"),
    pytest.param({"S/D/f": "f", "T/k": "k"}, ["S/D", "S/D/f", "T/k"],
                 ["mkdir T/X", "mv S/D T/X/D", "mv T/X T/Y"],
                 {"S/D": "T/Y/D", "S/D/f": "T/Y/D/f"}, ["T/Y"],
                 id="into a new folder of another space, renamed"),
    # A file made where the file system hands it the inode of one deleted a moment before.
    pytest.param({"S/c": "ccc"}, ["S/c"], ["rm S/c", "write S/d"], {"S/c": None}, ["S/d"],
                 id="deleted, its inode given to a new file"),
]


@pytest.mark.parametrize("server,local,steps,places,new", MOVES_IN_ONE_SCAN)
def test_moves_met_in_one_scan_keep_ids_and_content(make_agent, server, local, steps, places,
                                                    new):
    spaces = {"S": {}, "T": {}}
    for place, data in server.items():
        space, rel = space_rel(place)
        spaces[space][rel] = data
    agent = make_agent(spaces, scan_ms=10)
    for place in local:
        data = server.get(place)
        if data is None:
            os.makedirs(agent.local_path(*space_rel(place)), exist_ok=True)
        else:
            agent.put_local(*space_rel(place), data)
    agent.start()  # which has met every local copy before it serves
    before = places_by_id(agent)
    ids = {place: fid for fid, place in before.items()}
    st = agent.stream()
    st.skip_space_events(2)

    with agent_held(agent):
        for step in steps:
            do_local(agent, step)

    expected = {fid: places.get(place, place) for fid, place in before.items()
                if places.get(place, place) is not None}

    def found():
        now = places_by_id(agent)
        return ({fid: p for fid, p in now.items() if fid in before},
                sorted(p for fid, p in now.items() if fid not in before))
    with contextlib.suppress(AssertionError):  # the comparison below says what differs
        wait_for(lambda: found() == (expected, sorted(new)), what="the moves followed")
    assert found() == (expected, sorted(new))
    # A pass that takes up a new file has followed every move it saw: nothing changes after.
    agent.put_local("S", "settled", "s")
    wait_for(lambda: agent.ctl(cmd="id", space="S", path="/settled")["ok"], what="a later pass")
    assert found() == (expected, sorted(new + ["S/settled"]))
    now = places_by_id(agent)

    # The server holds what the local folders hold, each entry with a row, no entry else.
    for space in spaces:
        local_tree = tree(agent.local_path(space, ""))
        assert tree(agent.server_path(space, "")) == local_tree
        assert sorted(p.partition("/")[2] for p in now.values() if p.startswith(space + "/")) \
            == sorted(local_tree)

    agent.ctl_ok(cmd="emit", event={"event": "Marker"})
    events = []
    while not events or events[-1]["event"] != "Marker":
        events.append(st.next_event())
    # Nothing that only moved was taken for deleted, and each file the drive was told of last
    # carries the size its content has.
    gone = {ids[p] for p, to in places.items() if to is None}
    assert {e["fileId"] for e in events if e["event"] == "FileDeleted"} <= gone
    last = {e["fileId"]: e for e in events if e["event"] == "FileUpdated"}
    for fid, e in last.items():
        path = agent.local_path(*space_rel(now[fid])) if fid in now else None
        if path is not None and os.path.isfile(path):
            assert e["size"] == os.path.getsize(path), now[fid]


def test_an_entry_without_local_copy_is_never_set_aside(make_agent):
    # B holds a file the server alone has; B goes onto C, a server-only folder, and A onto B.
    agent = make_agent({"S": {"A/x": "x", "B/y": "yy", "B/s": "server only", "C": None}})
    for rel in ("A/x", "B/y"):
        agent.put_local("S", rel, open(agent.server_path("S", rel)).read())
    agent.start()
    fid = agent.file_id("S", "/B/s")
    with agent_held(agent):
        do_local(agent, "mv S/B S/C")
        do_local(agent, "mv S/A S/B")
    agent.put_local("S", "settled", "s")
    wait_for(lambda: agent.ctl(cmd="id", space="S", path="/settled")["ok"], what="a later pass")
    # Wherever it went, the drive lists it, and a start keeps it.
    place = places_by_id(agent)[fid]
    assert place.startswith("S/") and not place.startswith("S/.kx-moving/")
    agent.stop()
    agent.start()
    assert places_by_id(agent)[fid] == place
    with open(agent.server_path(*space_rel(place))) as f:
        assert f.read() == "server only"


def test_a_start_drops_what_an_agent_set_aside(make_agent):
    # An agent stopped between setting an entry aside and following it to its local copy left
    # the server's copy in the folder no listing shows; the local copy stands where it went.
    agent = make_agent({"S": {".kx-moving/7": "moved", ".kx-moving/8/f": "f", "k": "k"}})
    agent.put_local("S", "b", "moved")
    agent.start()
    agent.put_local("S", "marker", "m")
    wait_for(lambda: agent.ctl(cmd="id", space="S", path="/marker")["ok"], what="a scan")
    assert sorted(places_by_id(agent).values()) == ["S/b", "S/k", "S/marker"]
    assert tree(agent.server_path("S", "")) == {"b": b"moved", "k": b"k", "marker": b"m"}


def test_a_local_deletion_removes_the_server_file(make_agent):
    agent, st = started_with_stream(make_agent, {"S": {"f/gone.txt": "x", "f/server only": "y"}})
    agent.put_local("S", "f/gone.txt", "x")
    wait_copies_seen(st, {"f", "gone.txt"})
    marker = agent.put_local("S", "m", "m")
    st.wait_event(lambda e: e["event"] == "FileUpdated" and e["name"] == "m")
    fid = agent.file_id("S", "/f/gone.txt")

    os.unlink(agent.local_path("S", "f/gone.txt"))
    os.unlink(marker)
    wait_for(lambda: not os.path.exists(agent.server_path("S", "f/gone.txt")), what="deletion")
    wait_for(lambda: agent.rows("SELECT id FROM tbl_file WHERE id = ?", (fid,)) == [],
             what="row gone")
    # A drive that still shows the name (the copy went behind its back) is told.
    ev = st.wait_event(lambda e: e["event"] == "FileDeleted" and e["name"] == "gone.txt")
    assert ev == {"event": "FileDeleted", "spaceId": agent.space_id("S"), "fileId": fid,
                  "path": "/f", "name": "gone.txt", "isDir": False}
    st.wait_event(lambda e: e["event"] == "FileDeleted" and e["name"] == "m")
    # The local folder goes too, but the server still holds a file in it: the folder stays, as
    # a folder without local copy.
    fid_f = agent.file_id("S", "/f")
    os.rmdir(agent.local_path("S", "f"))
    ev = st.wait_event(lambda e: e["name"] == "f")
    assert (ev["event"], ev["fileId"], ev["path"]) == ("FileUpdated", fid_f, "")
    assert os.path.isfile(agent.server_path("S", "f/server only"))
    assert agent.file_id("S", "/f") == fid_f


def test_a_missing_local_space_folder_deletes_nothing(make_agent):
    agent, st = started_with_stream(make_agent, {"S": {"keep.txt": "k"}, "T": {}})
    agent.put_local("S", "keep.txt", "k")
    wait_copies_seen(st, {"keep.txt"})
    marker = agent.put_local("T", "m", "m")
    wait_for(lambda: agent.ctl(cmd="id", space="T", path="/m")["ok"], what="marker")
    # The whole local folder of S goes at once (an unplugged disk, say).
    os.rename(agent.local_path("S", ""), os.path.join(agent.root, "elsewhere"))
    os.unlink(marker)
    wait_for(lambda: not agent.ctl(cmd="id", space="T", path="/m")["ok"], what="a later scan")
    assert os.path.isfile(agent.server_path("S", "keep.txt"))
    assert agent.file_id("S", "/keep.txt")


def test_a_download_in_progress_is_not_taken_for_a_new_file(make_agent):
    data = os.urandom(1 << 20)
    agent, st = started_with_stream(make_agent, {"S": {"big.bin": data}})
    agent.ctl_ok(cmd="rate", bytesPerSecond=4 << 20)
    fid = agent.file_id("S", "/big.bin")
    agent.action("download&spaceId=%d&fileId=%d&filePath=/big.bin" % (agent.space_id("S"), fid))
    ev = st.next_event()
    assert (ev["event"], ev["fileId"], ev["isCached"]) == ("FileChanged", fid, True)
    assert agent.rows("SELECT COUNT(*) FROM tbl_file") == [(1,)]
    with open(agent.server_path("S", "big.bin"), "rb") as f:
        assert f.read() == data  # the partial copy was never uploaded over the server's


def test_a_local_move_onto_a_server_only_file_replaces_it(make_agent):
    agent, st = started_with_stream(make_agent, {"S": {"mine.txt": "mine", "theirs.txt": "old"}})
    agent.put_local("S", "mine.txt", "mine")
    st.wait_event(lambda e: e["event"] == "FileUpdated" and e["name"] == "mine.txt")
    mine, theirs = agent.file_id("S", "/mine.txt"), agent.file_id("S", "/theirs.txt")

    # The drive moves its local file onto the name the server holds without local copy.
    os.rename(agent.local_path("S", "mine.txt"), agent.local_path("S", "theirs.txt"))
    ev = st.wait_event(lambda e: e["event"] == "FileUpdated" and e["name"] == "theirs.txt")
    assert (ev["fileId"], ev["size"]) == (theirs, 4)
    assert open(agent.server_path("S", "theirs.txt")).read() == "mine"
    wait_for(lambda: not os.path.exists(agent.server_path("S", "mine.txt")), what="old name gone")
    wait_for(lambda: agent.rows("SELECT id FROM tbl_file WHERE id = ?", (mine,)) == [],
             what="old row gone")
