"""download, remove, rename and removeLocallyFile: effects on disk and database, then events."""

import base64
import os
import time
import urllib.parse

import pytest

from conftest import wait_for


def q(path):
    # The drive's encoding: letters, digits and !'()*-./_~ stay, every other byte is %XX.
    return urllib.parse.quote(path, safe="!'()*-./_~")


def act(agent, action, space, fid, path, **more):
    url = "%s&spaceId=%d&fileId=%d&filePath=%s" % (action, agent.space_id(space), fid, q(path))
    for key, value in more.items():
        url += "&%s=%s" % (key, value)
    return agent.action(url)


@pytest.fixture
def big(make_agent):
    data = os.urandom(3 << 20) + b"tail"
    return make_agent({"Team": {"Reports Ä/a+b.bin": data, "other.txt": "x"}}), data


def test_download_copies_the_exact_bytes_then_says_so(big):
    agent, data = big
    agent.start()
    st = agent.stream()
    st.skip_space_events(1)
    fid = agent.file_id("Team", "/Reports Ä/a+b.bin")
    assert act(agent, "download", "Team", fid, "/Reports Ä/a+b.bin") == {}
    ev = st.wait_event(lambda e: e["event"] == "FileChanged")
    with open(agent.local_path("Team", "Reports Ä/a+b.bin"), "rb") as f:
        assert f.read() == data  # complete when the event comes
    assert ev == {"event": "FileChanged", "spaceId": agent.space_id("Team"), "fileId": fid,
                  "path": "/Reports Ä", "name": "a+b.bin", "isDir": False, "isVisible": True,
                  "isCached": True, "permissions": ev["permissions"], "size": len(data),
                  "creationDate": ev["creationDate"]}
    assert ev["permissions"] == os.stat(agent.server_path("Team", "Reports Ä/a+b.bin")).st_mode & 0o777


def test_download_waits_for_its_delay_and_keeps_to_its_rate(make_agent):
    data = os.urandom(512 << 10)
    agent = make_agent({"Team": {"f.bin": data}}).start()
    st = agent.stream()
    st.skip_space_events(1)
    local = agent.local_path("Team", "f.bin")
    fid = agent.file_id("Team", "/f.bin")

    # The reply does not wait for the delay.
    agent.ctl_ok(cmd="delay", action="download", ms=600000)
    assert act(agent, "download", "Team", fid, "/f.bin") == {}
    assert not os.path.exists(local)
    assert agent.ctl_ok(cmd="release")["cancelled"] == 1

    # The copy begins after the delay, and it grows at the rate: it is seen partly written,
    # never at the local path, and it cannot be complete before delay + size / rate.
    agent.ctl_ok(cmd="delay", action="download", ms=500)
    agent.ctl_ok(cmd="rate", bytesPerSecond=256 << 10)
    start = time.monotonic()
    act(agent, "download", "Team", fid, "/f.bin")
    wait_for(lambda: 0 < agent.copy_size() < len(data), what="a partial copy")
    assert not os.path.exists(local)
    st.wait_event(lambda e: e["event"] == "FileChanged")
    assert time.monotonic() - start >= 0.5 + 1.9
    with open(local, "rb") as f:
        assert f.read() == data


def test_a_download_overtaken_by_a_server_change_ends_with_the_new_bytes(make_agent):
    old, new = os.urandom(64 << 10), os.urandom(40 << 10)
    agent = make_agent({"Team": {"docs/f.bin": old}}).start()
    st = agent.stream()
    st.skip_space_events(1)
    sid, fid = agent.space_id("Team"), agent.file_id("Team", "/docs/f.bin")
    local = agent.local_path("Team", "docs/f.bin")
    agent.ctl_ok(cmd="rate", bytesPerSecond=4096)  # the old version would take 16 s
    act(agent, "download", "Team", fid, "/docs/f.bin")
    # The folder on the way is announced before the copy begins.
    ev = st.next_event()
    assert (ev["event"], ev["name"], ev["fileId"]) == \
        ("FileUpdated", "docs", agent.file_id("Team", "/docs"))
    wait_for(lambda: 0 < agent.copy_size() < len(old), what="a partial copy")
    agent.ctl_ok(cmd="rate", bytesPerSecond=0)
    agent.ctl_ok(cmd="put", space="Team", path="/docs/f.bin",
                 base64=base64.b64encode(new).decode())

    # First the new record, then the copy.
    ev = st.next_event()
    assert ev == {"event": "FileUpdated", "spaceId": sid, "fileId": fid, "path": "/docs",
                  "name": "f.bin", "isCached": False, "size": len(new),
                  "permissions": ev["permissions"], "creationDate": ev["creationDate"]}
    ev = st.next_event()
    assert (ev["event"], ev["fileId"], ev["isCached"], ev["size"]) == \
        ("FileChanged", fid, True, len(new))
    with open(local, "rb") as f:
        assert f.read() == new
    assert agent.rows("SELECT V.size FROM tbl_file F JOIN tbl_version V ON "
                      "F.CurrentVersionID = V.id WHERE F.id = ?", (fid,)) == [(len(new),)]


def test_unknown_file_id_is_errno_2_for_every_action(agent):
    sid = agent.space_id("Team")
    for action in ("download", "remove"):
        reply = agent.action("%s&spaceId=%d&fileId=999999&filePath=/nope" % (action, sid))
        assert reply["errno"] == 2
        assert "internalError" not in reply
    reply = agent.action("rename&spaceId=%d&fileId=999999&filePath=/nope&newSpaceId=%d"
                         "&newfilePath=/x" % (sid, sid))
    assert reply["errno"] == 2
    # A file id of another space is unknown there too.
    fid = agent.file_id("Other Ä", "/naïve file.txt")
    assert agent.action("download&spaceId=%d&fileId=%d&filePath=/x" % (sid, fid))["errno"] == 2
    assert agent.post_remove_locally(999999)["errno"] == 2


def test_remove_file_and_folder(agent):
    st = agent.stream()
    st.skip_space_events(2)
    sid = agent.space_id("Team")
    fid = agent.file_id("Team", "/readme.txt")
    assert act(agent, "remove", "Team", fid, "/readme.txt") == {}
    assert not os.path.exists(agent.server_path("Team", "readme.txt"))
    assert agent.rows("SELECT id FROM tbl_file WHERE id = ?", (fid,)) == []
    assert st.next_event() == {"event": "FileDeleted", "spaceId": sid, "fileId": fid,
                               "path": "", "name": "readme.txt", "isDir": False}

    inner = agent.file_id("Team", "/docs/deep/inner.bin")
    agent.put_local("Team", "docs/report.txt", "quarterly numbers\n")
    folder = agent.file_id("Team", "/docs")
    assert act(agent, "remove", "Team", 0, "/docs") == {}  # folders travel with file id 0
    assert not os.path.exists(agent.server_path("Team", "docs"))
    assert not os.path.exists(agent.local_path("Team", "docs"))
    assert agent.rows("SELECT id FROM tbl_file WHERE id IN (?, ?)", (folder, inner)) == []
    ev = st.wait_event(lambda e: e["event"] == "FileDeleted")
    assert (ev["name"], ev["path"], ev["isDir"], ev["fileId"]) == ("docs", "", True, folder)
    assert act(agent, "remove", "Team", 0, "/docs")["errno"] == 2


def test_rename_file_and_folder(agent):
    st = agent.stream()
    st.skip_space_events(2)
    sid = agent.space_id("Team")
    fid = agent.file_id("Team", "/docs/report.txt")
    reply = act(agent, "rename", "Team", fid, "/docs/report.txt", newSpaceId=sid,
                newfilePath=q("/docs/deep/Bericht Ü.txt"))
    assert reply == {}
    assert open(agent.server_path("Team", "docs/deep/Bericht Ü.txt")).read() == "quarterly numbers\n"
    assert not os.path.exists(agent.server_path("Team", "docs/report.txt"))
    assert agent.rows("SELECT Path, Name FROM tbl_file WHERE id = ?", (fid,)) == \
        [("/docs/deep/", "Bericht Ü.txt")]
    ev = st.next_event()
    assert (ev["event"], ev["fileId"], ev["path"], ev["name"], ev["isDir"], ev["isVisible"]) == \
        ("FileChanged", fid, "/docs/deep", "Bericht Ü.txt", False, True)

    # A folder takes its subtree along; its local part moves with it.
    agent.put_local("Team", "docs/deep/inner.bin", bytes(range(256)) * 4)
    inner = agent.file_id("Team", "/docs/deep/inner.bin")
    assert act(agent, "rename", "Team", 0, "/docs", newSpaceId=sid, newfilePath="/papers") == {}
    assert agent.rows("SELECT Path FROM tbl_file WHERE id = ?", (inner,)) == [("/papers/deep/",)]
    assert os.path.isfile(agent.local_path("Team", "papers/deep/inner.bin"))
    assert os.path.isfile(agent.server_path("Team", "papers/deep/Bericht Ü.txt"))
    # The scan announces the local copy and its folders whenever it meets them.
    ev = st.wait_event(lambda e: e["event"] != "FileUpdated")
    assert (ev["event"], ev["name"], ev["path"], ev["isDir"]) == ("FileChanged", "papers", "", True)
    assert agent.file_id("Team", "/papers/deep/inner.bin") == inner


RENAME_FAILURES = [
    pytest.param("/docs", "/empty", 17, id="onto-existing"),
    pytest.param("/docs", "/docs/deep/x", 22, id="into-itself"),
    pytest.param("/readme.txt", "/missing/readme.txt", 2, id="no-destination-folder"),
    pytest.param("/readme.txt", "/../escape.txt", 22, id="dot-dot"),
]


@pytest.mark.parametrize("src, dst, expected", RENAME_FAILURES)
def test_rename_failures_change_nothing(agent, src, dst, expected):
    sid = agent.space_id("Team")
    fid = 0 if src == "/docs" else agent.file_id("Team", src)
    reply = act(agent, "rename", "Team", fid, src, newSpaceId=sid, newfilePath=q(dst))
    assert reply["errno"] == expected
    assert os.path.exists(agent.server_path("Team", src))
    assert agent.file_id("Team", src)
    assert not os.path.exists(os.path.join(agent.server, "escape.txt"))


SAMPLE_FOR_RENAME = {"Team": {"readme.txt": "hello\n", "docs/report.txt": "numbers\n"}}


@pytest.mark.parametrize("made, folder, expected", [
    pytest.param("X", "/X", 0, id="new-top-folder"),
    pytest.param("docs/new/inner", "/docs/new/inner", 0, id="new-folders-in-a-known-one"),
    pytest.param(None, "/X", 2, id="a-file-at-the-name"),
    pytest.param("docs", "/X", 2, id="a-link-to-a-folder"),
])
def test_a_rename_into_a_local_folder_not_scanned_yet(make_agent, made, folder, expected):
    # No scan after the start: the request alone must find what the drive just made.
    agent = make_agent(SAMPLE_FOR_RENAME, scan_ms=600000).start()
    st = agent.stream()
    st.skip_space_events(1)
    sid, fid = agent.space_id("Team"), agent.file_id("Team", "/readme.txt")
    place = agent.local_path("Team", folder)
    if expected == 0:
        os.makedirs(place)
    elif made is None:
        agent.put_local("Team", folder, "a file")
    else:
        os.makedirs(agent.local_path("Team", made))
        os.symlink(agent.local_path("Team", made), place)
    reply = act(agent, "rename", "Team", fid, "/readme.txt", newSpaceId=sid,
                newfilePath=q(folder + "/readme.txt"))
    if expected:
        assert reply["errno"] == expected
        assert agent.rows("SELECT Path, Name FROM tbl_file WHERE id = ?", (fid,)) == \
            [("/", "readme.txt")]
        assert not agent.ctl(cmd="id", space="Team", path=folder)["ok"]
        return
    assert reply == {}
    assert open(agent.server_path("Team", folder + "/readme.txt")).read() == "hello\n"
    assert agent.rows("SELECT Path, Name FROM tbl_file WHERE id = ?", (fid,)) == \
        [(folder + "/", "readme.txt")]
    # The new folders are taken up as the scan takes them up, parents first, and announced
    # before the moved file.
    parts = folder[1:].split("/")
    new = [p for p in parts if p != "docs"]
    for name in new:
        ev = st.next_event()
        assert (ev["event"], ev["name"], ev["isCached"]) == ("FileUpdated", name, False)
        assert ev["fileId"] == agent.file_id("Team", folder[:folder.index(name) + len(name)])
    ev = st.next_event()
    assert (ev["event"], ev["fileId"], ev["path"]) == ("FileChanged", fid, folder)
    flags = agent.rows("SELECT Name, Flags FROM tbl_file WHERE Name IN (%s)"
                       % ",".join("?" * len(new)), new)
    assert sorted(flags) == sorted((name, 5) for name in new)


def test_remove_locally_drops_the_copy_then_reports_it(agent):
    st = agent.stream()
    st.skip_space_events(2)
    fid = agent.file_id("Team", "/docs/report.txt")
    act(agent, "download", "Team", fid, "/docs/report.txt")
    st.wait_event(lambda e: e["event"] == "FileChanged" and e["isCached"])
    assert agent.post_remove_locally(fid) == {}
    assert not os.path.exists(agent.local_path("Team", "docs/report.txt"))
    assert os.path.exists(agent.server_path("Team", "docs/report.txt"))
    ev = st.next_event()
    assert (ev["event"], ev["fileId"], ev["isCached"], ev["name"], ev["path"]) == \
        ("FileUpdated", fid, False, "report.txt", "/docs")


def test_remove_locally_keeps_a_change_made_to_the_copy(make_agent):
    # A long scan interval: the change is not yet taken up when the removal comes.
    agent = make_agent({"S": {"f.txt": "server"}}, scan_ms=60000)
    local = agent.put_local("S", "f.txt", "server")
    agent.start()  # a known local copy from the start
    fid = agent.file_id("S", "/f.txt")
    with open(local, "w") as f:
        f.write("edited locally")
    assert agent.post_remove_locally(fid) == {}
    assert not os.path.exists(local)
    assert open(agent.server_path("S", "f.txt")).read() == "edited locally"
    assert agent.rows("SELECT V.size FROM tbl_file F JOIN tbl_version V ON "
                      "F.CurrentVersionID = V.id WHERE F.id = ?", (fid,)) == [(14,)]


def test_a_download_gives_the_copy_and_its_folders_the_servers_times(make_agent):
    """The drive lists one time for a file or folder without local copy, the row's CreateTime:
    the copy, the folders a download makes and the folder it lands in show the same once it has
    come, or a program reading the drive sees its files change while it reads them."""
    data = os.urandom(256 << 10)
    agent = make_agent({"Team": {"docs/deep/f.bin": data, "top.txt": "t"}})
    past = 1_300_000_000_123_456_789
    for rel in ("docs/deep/f.bin", "docs/deep", "docs", "top.txt"):
        os.utime(agent.server_path("Team", rel), ns=(past, past))
    agent.start()
    st = agent.stream()
    st.skip_space_events(1)
    space_folder = os.stat(agent.local_path("Team", ""))
    created = {rel: agent.rows("SELECT CreateTime FROM tbl_file WHERE id = ?",
                               (agent.file_id("Team", "/" + rel),))[0][0]
               for rel in ("docs/deep/f.bin", "docs/deep", "docs")}
    assert set(created.values()) == {past // 1000000}

    agent.ctl_ok(cmd="rate", bytesPerSecond=512 << 10)  # a copy that takes a while
    fid = agent.file_id("Team", "/docs/deep/f.bin")
    act(agent, "download", "Team", fid, "/docs/deep/f.bin")
    st.wait_event(lambda e: e["event"] == "FileChanged" and e["fileId"] == fid)

    # The copy's access time too; a folder's is its own, as the scan reads the folders.
    local = os.stat(agent.local_path("Team", "docs/deep/f.bin"))
    assert local.st_atime_ns == created["docs/deep/f.bin"] * 1000000
    for rel, ms in created.items():
        assert os.stat(agent.local_path("Team", rel)).st_mtime_ns == ms * 1000000, rel
    assert os.stat(agent.local_path("Team", "")).st_mtime_ns == space_folder.st_mtime_ns
    with open(agent.local_path("Team", "docs/deep/f.bin"), "rb") as f:
        assert f.read() == data


def test_the_row_time_follows_the_server_file(make_agent):
    """A new version, made by a put or found at start, takes the server file's time."""
    agent = make_agent({"Team": {"a.txt": "a", "b.txt": "b"}}).start()
    fa, fb = agent.file_id("Team", "/a.txt"), agent.file_id("Team", "/b.txt")
    agent.ctl_ok(cmd="put", space="Team", path="/a.txt", data="a, changed")
    agent.stop()
    # Changed while the agent was down, at the same size.
    later = 1_900_000_000_000_000_000
    os.utime(agent.server_path("Team", "b.txt"), ns=(later, later))
    agent.start()
    for fid, rel in ((fa, "a.txt"), (fb, "b.txt")):
        assert agent.rows("SELECT CreateTime FROM tbl_file WHERE id = ?", (fid,)) == [
            (os.stat(agent.server_path("Team", rel)).st_mtime_ns // 1000000,)], rel
