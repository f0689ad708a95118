"""Requests and replies on the pipe, as raw bytes."""

import json
import socket
import threading

import pytest

from conftest import TIMEOUT, parse_reply, read_all


def test_settings_and_started_replies_are_exact(agent):
    raw = agent.get("/api/fuseFileSystemAction?action=getSettings")
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n")
    code, headers, body = parse_reply(raw)
    assert int(headers["content-length"]) == len(body)
    assert json.loads(body) == {"loggingLevel": 3, "autoDelete": 1, "downloadTimeout": 10}

    raw = agent.get("/api/fuseFileSystemAction?action=fuseStarted")
    assert raw == b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


def test_post_with_the_drive_framing_is_read_by_its_length(agent):
    agent.put_local("Team", "readme.txt", "hello\n")
    fid = agent.file_id("Team", "/readme.txt")
    # Exactly the bytes the drive sends: its own header spelling, the body ending in a newline.
    assert agent.post_remove_locally(fid) == {}


MALFORMED = [
    pytest.param(b"garbage\r\n\r\n", id="request-line"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=getSettings\r\n\r\n", id="no-version"),
    pytest.param(b"get /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n\r\n",
                 id="lower-case-method"),
    pytest.param(b"GET /sse?events=FuseFileSystem HTTP/1.1\r\nno colon here\r\n\r\n",
                 id="header-without-colon"),
    pytest.param(b"POST /api/removeLocallyFile HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                 id="bad-content-length"),
    pytest.param(b"POST /api/removeLocallyFile HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}",
                 id="short-body"),
    pytest.param(b"POST /api/removeLocallyFile HTTP/1.1\r\nContent-Length: 3\r\n\r\n{x}",
                 id="body-not-json"),
    pytest.param(b"POST /api/removeLocallyFile HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
                 id="body-without-id"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=nonsense HTTP/1.1\r\n\r\n",
                 id="unknown-action"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=download&spaceId=x&fileId=1"
                 b"&filePath=/a HTTP/1.1\r\n\r\n", id="space-id-not-a-number"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=download&spaceId=1&fileId=1"
                 b"&filePath=%zz HTTP/1.1\r\n\r\n", id="bad-percent-encoding"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=download&spaceId=1&fileId=1"
                 b"&filePath=%FF HTTP/1.1\r\n\r\n", id="path-not-utf8"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=remove&spaceId=1&fileId=1"
                 b" HTTP/1.1\r\n\r\n", id="missing-path"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n"
                 + b"X: " + b"a" * 70000 + b"\r\n\r\n", id="head-too-long"),
    pytest.param(b"GET /api/fuseFileSystemAction?action=getSettings", id="cut-off-head"),
]


@pytest.mark.parametrize("data", MALFORMED)
def test_malformed_request_gets_400_and_only_its_connection_closes(agent, data):
    stream = agent.stream()
    stream.skip_space_events(2)
    busy = agent.connect()  # a client in the middle of its own request
    busy.sendall(b"GET /api/fuseFileSystemAction?action=getSett")

    s = agent.connect()
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
    except BrokenPipeError:
        pass  # the agent may answer and close before it has read everything
    out = read_all(s)
    s.close()
    code, _, body = parse_reply(out)
    assert code == 400
    assert "error" in json.loads(body)

    busy.sendall(b"ings HTTP/1.1\r\n\r\n")
    busy.settimeout(TIMEOUT)
    assert busy.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
    busy.close()
    agent.ctl_ok(cmd="emit", event={"event": "SpaceOverlayUpdate"})
    assert stream.next_event() == {"event": "SpaceOverlayUpdate"}
    assert agent.action("fuseStarted") == {}


def test_unknown_url_is_404(agent):
    code, _, _ = parse_reply(agent.get("/api/other"))
    assert code == 404


def test_every_request_is_logged_in_order(agent):
    agent.get("/api/fuseFileSystemAction?action=getSettings")
    agent.raw(b"nonsense\r\n\r\n")
    fid = agent.file_id("Team", "/readme.txt")
    agent.post_remove_locally(fid)
    log = agent.ctl_ok(cmd="requests")["requests"]
    assert log[0] == {"method": "GET", "url": "/api/fuseFileSystemAction?action=getSettings",
                      "body": None}
    assert log[1]["method"] is None and "error" in log[1]
    assert log[2] == {"method": "POST", "url": "/api/removeLocallyFile",
                      "body": '{"id":%d,"recursive":false}\n' % fid}
    assert len(log) == 3


def test_many_clients_at_once_while_streams_are_open(agent):
    streams = [agent.stream() for _ in range(3)]
    for st in streams:
        st.skip_space_events(2)
    results = []
    errors = []

    def client():
        try:
            for _ in range(20):
                results.append(agent.action("getSettings")["downloadTimeout"])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=client) for _ in range(8)]
    # Clients that connect and keep quiet hold no one up.
    idle = [agent.connect() for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 3)
    assert not errors
    assert results == [10] * 160
    agent.ctl_ok(cmd="emit", event={"event": "X", "n": 1})
    for st in streams:
        assert st.next_event() == {"event": "X", "n": 1}
    for s in idle:
        s.close()
