"""The control socket: injected failures and server-side changes with their events."""

import base64
import json
import os
import socket

import pytest

from conftest import parse_reply, permissions_to_mode

# The size of a file's current version, as the drive's folder listing joins it.
LISTED_SIZE = ("SELECT V.size FROM tbl_file F LEFT JOIN tbl_version V ON F.CurrentVersionID = V.id"
               " WHERE F.id = ?")


def request_for(agent, action):
    sid = agent.space_id("Team")
    fid = agent.file_id("Team", "/readme.txt")
    if action == "removeLocallyFile":
        body = b'{"id":%d,"recursive":false}\n' % fid
        return (b"POST /api/removeLocallyFile HTTP/1.1\r\ncontent-type: application/json;"
                b"charset=UTF-8\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    if action == "sse":
        return b"GET /sse?events=FuseFileSystem HTTP/1.1\r\n\r\n"
    url = "/api/fuseFileSystemAction?action=" + action
    if action in ("download", "remove", "rename"):
        url += "&spaceId=%d&fileId=%d&filePath=/readme.txt" % (sid, fid)
    if action == "rename":
        url += "&newSpaceId=%d&newfilePath=/renamed.txt" % sid
    return b"GET " + url.encode() + b" HTTP/1.1\r\n\r\n"


ACTIONS = ["download", "remove", "rename", "getSettings", "fuseStarted", "removeLocallyFile",
           "sse"]


@pytest.mark.parametrize("action", ACTIONS)
def test_each_failure_mode_hits_the_next_requests_of_its_action(agent, action):
    data = request_for(agent, action)
    agent.ctl_ok(cmd="fail", action=action, count=5, mode="status500")
    agent.ctl_ok(cmd="fail", action=action, count=2, mode="errno", errno=13)  # replaces it
    for _ in range(2):
        code, _, body = parse_reply(agent.raw(data))
        assert code == 200 and json.loads(body) == {"errno": 13}

    agent.ctl_ok(cmd="fail", action=action, count=1, mode="internal", message="disk on fire")
    code, _, body = parse_reply(agent.raw(data))
    assert code == 200
    body = json.loads(body)
    assert body["internalError"] is True and body["error_message"] == "disk on fire"
    assert "errno" in body

    agent.ctl_ok(cmd="fail", action=action, count=1, mode="status500")
    code, _, _ = parse_reply(agent.raw(data))
    assert code == 500

    agent.ctl_ok(cmd="fail", action=action, count=1, mode="close")
    assert agent.raw(data) == b""

    agent.ctl_ok(cmd="fail", action=action, count=1, mode="hang")
    hung = agent.connect()
    hung.sendall(data)
    hung.settimeout(0.3)
    with pytest.raises(socket.timeout):
        hung.recv(1)  # no answer, yet the connection stays open
    # Meanwhile other requests are served, and the failures are used up.
    assert agent.action("getSettings")["downloadTimeout"] == 10
    hung.close()

    # None of the failed requests took effect.
    assert os.path.exists(agent.server_path("Team", "readme.txt"))
    out = agent.raw(data) if action != "sse" else None
    if action == "sse":
        st = agent.stream()
        assert st.next_event()["event"] == "SpaceAdded"
    else:
        code, _, body = parse_reply(out)
        assert code == 200 and "errno" not in json.loads(body)


HEAD = b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
REPLY_CASES = [
    pytest.param("getSettings", {"body": ""}, HEAD % (200, b"OK") + b"Content-Length: 0\r\n\r\n",
                 id="empty-body"),
    pytest.param("getSettings", {"body": "[1,2]"},
                 HEAD % (200, b"OK") + b"Content-Length: 5\r\n\r\n[1,2]", id="settings-not-object"),
    pytest.param("getSettings", {"body": '{"autoDelete":1}', "contentLength": False},
                 HEAD % (200, b"OK") + b'\r\n{"autoDelete":1}', id="no-content-length"),
    pytest.param("remove", {"body": '{"errno":"two"}'},
                 HEAD % (200, b"OK") + b'Content-Length: 15\r\n\r\n{"errno":"two"}',
                 id="errno-of-wrong-type"),
    pytest.param("rename", {"body": "not json Ä"},
                 HEAD % (200, b"OK") + "Content-Length: 11\r\n\r\nnot json Ä".encode(),
                 id="not-json"),
    pytest.param("download", {"status": 404, "body": "{}", "contentLength": False},
                 HEAD % (404, b"Not Found") + b"\r\n{}", id="status-404"),
    pytest.param("sse", {"status": 204}, HEAD % (204, b"No Content") + b"Content-Length: 0\r\n\r\n",
                 id="stream-refused"),
]


@pytest.mark.parametrize("action, reply, expected", REPLY_CASES)
def test_reply_mode_sends_exactly_the_given_reply_without_effect(agent, action, reply, expected):
    data = request_for(agent, action)
    agent.ctl_ok(cmd="fail", action=action, count=1, mode="reply", **reply)
    assert agent.raw(data) == expected  # and the connection is closed after it
    assert os.path.exists(agent.server_path("Team", "readme.txt"))
    assert not os.path.exists(agent.server_path("Team", "renamed.txt"))
    # One request only: the next is served as always.
    if action != "sse":
        code, _, body = parse_reply(agent.raw(data))
        assert code == 200 and "errno" not in json.loads(body)


def test_failures_only_touch_their_action(agent):
    agent.ctl_ok(cmd="fail", action="remove", count=3, mode="close")
    assert agent.action("getSettings")["autoDelete"] == 1
    assert agent.raw(request_for(agent, "remove")) == b""


@pytest.mark.parametrize("cmd", [
    {"cmd": "fail", "action": "nope", "count": 1, "mode": "close"},
    {"cmd": "fail", "action": "remove", "count": 1, "mode": "explode"},
    {"cmd": "fail", "action": "remove", "count": -1, "mode": "close"},
    {"cmd": "fail", "action": "remove", "count": 1, "mode": "errno"},
    {"cmd": "fail", "action": "remove", "count": 1, "mode": "reply", "status": 99},
    {"cmd": "fail", "action": "remove", "count": 1, "mode": "reply", "body": {}},
    {"cmd": "fail", "action": "remove", "count": 1, "mode": "reply", "contentLength": 0},
    {"cmd": "delay", "action": "remove", "ms": 5},
    {"cmd": "rate", "bytesPerSecond": "fast"},
    {"cmd": "put", "space": "Nope", "path": "/a", "data": "x"},
    {"cmd": "put", "space": "Team", "path": "/../a", "data": "x"},
    {"cmd": "put", "space": "Team", "path": "/docs", "data": "x"},
    {"cmd": "delete", "space": "Team", "path": "/missing"},
    {"cmd": "space-add", "name": "Team"},
    {"cmd": "space-add", "name": "a/b"},
    {"cmd": "space-rename", "name": "Team", "to": "Other Ä"},
    {"cmd": "id", "space": "Team", "path": "/missing"},
    {"cmd": "row", "space": "Team", "path": "/readme.txt", "set": 0x01},
    {"cmd": "row", "space": "Team", "path": "/readme.txt", "clear": 0x100},
    {"cmd": "row", "space": "Team", "path": "/readme.txt", "set": -4},
    {"cmd": "row", "space": "Team", "path": "/readme.txt", "permissions": 0x10000},
    {"cmd": "row", "space": "Team", "path": "/readme.txt", "creationDate": "today"},
    {"cmd": "row", "space": "Team", "path": "/docs", "size": 3},
    {"cmd": "row", "space": "Team", "path": "/missing", "set": 0x02},
    {"cmd": "nonsense"},
], ids=lambda c: c["cmd"])
def test_bad_commands_answer_ok_false_and_the_socket_stays(agent, cmd):
    out = agent.ctl(**cmd)
    assert out["ok"] is False and out["error"]
    assert agent.ctl(cmd="requests")["ok"] is True


def test_control_line_that_is_not_json(agent):
    agent.ctl_file.write(b"{not json\n")
    agent.ctl_file.flush()
    out = json.loads(agent.ctl_file.readline())
    assert out["ok"] is False
    assert agent.ctl_ok(cmd="requests")["requests"] == []


def test_put_creates_folders_on_the_way_and_announces_each(agent):
    st = agent.stream()
    st.skip_space_events(2)
    sid = agent.space_id("Team")
    out = agent.ctl_ok(cmd="put", space="Team", path="/new/deeper/file.bin",
                       base64=base64.b64encode(b"\x00\x01\x02").decode())
    evs = [st.next_event() for _ in range(3)]
    assert [(e["event"], e["path"], e["name"], e["isDir"]) for e in evs] == [
        ("FileChanged", "", "new", True), ("FileChanged", "/new", "deeper", True),
        ("FileChanged", "/new/deeper", "file.bin", False)]
    assert evs[2]["fileId"] == out["fileId"] and evs[2]["spaceId"] == sid
    assert evs[2]["size"] == 3 and evs[2]["isCached"] is False
    with open(agent.server_path("Team", "new/deeper/file.bin"), "rb") as f:
        assert f.read() == b"\x00\x01\x02"

    # Changing it keeps the id and records the new size as a new version.
    again = agent.ctl_ok(cmd="put", space="Team", path="/new/deeper/file.bin", data="longer")
    assert again["fileId"] == out["fileId"]
    ev = st.next_event()
    assert (ev["event"], ev["size"], ev["fileId"]) == ("FileUpdated", 6, out["fileId"])
    assert agent.rows("SELECT COUNT(*) FROM tbl_version WHERE FileID = ?", (out["fileId"],)) == [(2,)]


def test_a_server_change_of_a_known_file_is_one_file_updated_with_its_new_record(agent):
    """The drive takes a changed size only from "FileUpdated"; "FileChanged" would leave a file
    without local copy at its old size, and its first read would wait for a size never reached."""
    st = agent.stream()
    st.skip_space_events(2)
    sid, fid = agent.space_id("Team"), agent.file_id("Team", "/docs/report.txt")
    created = agent.rows("SELECT CreateTime, Permissions FROM tbl_file WHERE id = ?", (fid,))[0]
    agent.ctl_ok(cmd="put", space="Team", path="/docs/report.txt", data="grown on the server\n")
    # The record's time is the new version's: the server file's time, which a download gives
    # its copy.
    changed = os.stat(agent.server_path("Team", "docs/report.txt")).st_mtime_ns // 1000000
    assert st.next_event() == {
        "event": "FileUpdated", "spaceId": sid, "fileId": fid, "path": "/docs",
        "name": "report.txt", "isCached": False, "size": 20, "creationDate": changed,
        "permissions": permissions_to_mode(created[1])}
    assert agent.rows(LISTED_SIZE, (fid,)) == [(20,)]
    assert agent.file_id("Team", "/docs/report.txt") == fid
    # Nothing else follows: no "FileChanged" that would move or re-create the node.
    agent.ctl_ok(cmd="emit", event={"event": "Marker"})
    assert st.next_event() == {"event": "Marker"}


def test_put_over_a_local_copy_updates_the_copy(agent):
    local = agent.put_local("Team", "readme.txt", "hello\n")
    st = agent.stream()
    st.skip_space_events(2)
    agent.ctl_ok(cmd="put", space="Team", path="/readme.txt", data="new text")
    # The scan may announce the copy it found first, with its old size.
    st.wait_event(lambda e: e["event"] == "FileUpdated" and e["size"] == 8)
    # The copy is complete before the drive reads its size from it.
    assert open(local).read() == "new text"


def test_delete_removes_server_entry_copy_and_rows(agent):
    agent.put_local("Team", "docs/report.txt", "quarterly numbers\n")
    st = agent.stream()
    st.skip_space_events(2)
    fid = agent.file_id("Team", "/docs/report.txt")
    agent.ctl_ok(cmd="delete", space="Team", path="/docs/report.txt")
    # The scan may announce the local copy it met, before or after the stream began.
    assert st.wait_event(lambda e: e["event"] != "FileUpdated") == {
        "event": "FileDeleted", "spaceId": agent.space_id("Team"), "fileId": fid,
        "path": "/docs", "name": "report.txt", "isDir": False}
    assert not os.path.exists(agent.local_path("Team", "docs/report.txt"))
    assert not os.path.exists(agent.server_path("Team", "docs/report.txt"))
    agent.ctl_ok(cmd="delete", space="Team", path="/docs")
    ev = st.wait_event(lambda e: e["event"] != "FileUpdated")
    assert (ev["name"], ev["isDir"]) == ("docs", True)
    assert agent.rows("SELECT COUNT(*) FROM tbl_file WHERE Path LIKE '/docs/%'") == [(0,)]


def test_space_commands_change_folders_and_database_first(agent):
    st = agent.stream()
    st.skip_space_events(2)
    agent.put_server("Fresh", "inside.txt", "already there")
    sid = agent.ctl_ok(cmd="space-add", name="Fresh")["spaceId"]
    ev = st.next_event()
    assert ev == {"event": "SpaceAdded", "spaceId": sid, "path": os.path.join(agent.local, "Fresh")}
    assert os.path.isdir(agent.local_path("Fresh", ""))
    assert agent.file_id("Fresh", "/inside.txt")

    agent.ctl_ok(cmd="space-rename", name="Fresh", to="Renamed")
    assert st.next_event() == {"event": "SpaceRenamed", "spaceId": sid,
                               "path": os.path.join(agent.local, "Renamed")}
    assert os.path.isfile(agent.server_path("Renamed", "inside.txt"))
    assert agent.space_id("Renamed") == sid
    assert agent.rows("SELECT Name FROM tbl_space WHERE id = ?", (sid,)) == [("Renamed",)]

    agent.ctl_ok(cmd="space-remove", name="Renamed")
    assert st.next_event() == {"event": "SpaceDeleted", "spaceId": sid}
    assert not os.path.exists(os.path.join(agent.server, "Renamed"))
    assert agent.rows("SELECT COUNT(*) FROM tbl_file WHERE SpaceID = ?", (sid,)) == [(0,)]
    # A new stream no longer announces it.
    fresh = agent.stream()
    assert sorted(e["spaceId"] for e in fresh.skip_space_events(2)) == \
        sorted([agent.space_id("Team"), agent.space_id("Other Ä")])
    fresh.sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        fresh.next_event(0.2)


def test_ids_command(agent):
    out = agent.ctl_ok(cmd="id", space="Other Ä", path="/naïve file.txt")
    rows = agent.rows("SELECT id, SpaceID FROM tbl_file WHERE Name = 'naïve file.txt'")
    assert rows == [(out["fileId"], out["spaceId"])]


def test_hanging_requests_do_not_stop_the_agent(agent):
    agent.ctl_ok(cmd="fail", action="getSettings", count=20, mode="hang")
    hung = []
    for _ in range(20):
        s = agent.connect()
        s.sendall(b"GET /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n\r\n")
        hung.append(s)
    assert agent.action("fuseStarted") == {}
    for s in hung:
        s.close()
    agent.ctl_ok(cmd="requests")
    assert agent.proc.poll() is None
