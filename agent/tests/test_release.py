"""Held requests and stalled copies: "hang" and "delay" for a time, and "release", which ends
every hold and cancels every download in progress."""

import json
import os
import socket
import time

import pytest

from conftest import TIMEOUT, parse_reply, read_all, wait_for

SETTINGS = b"GET /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n\r\n"


def send_held(agent, data):
    """Sends a request and waits until the agent has taken it (it is in the request log)."""
    seen = len(agent.ctl_ok(cmd="requests")["requests"])
    s = agent.connect()
    s.sendall(data)
    wait_for(lambda: len(agent.ctl_ok(cmd="requests")["requests"]) > seen, what="the request")
    return s


def test_a_hang_without_end_holds_until_release(agent):
    agent.ctl_ok(cmd="fail", action="getSettings", count=2, mode="hang")
    held = [send_held(agent, SETTINGS) for _ in range(2)]
    assert agent.action("fuseStarted") == {}  # others are served meanwhile
    start = time.monotonic()
    assert agent.ctl_ok(cmd="release") == {"ok": True, "released": 2, "cancelled": 0}
    for s in held:
        s.settimeout(TIMEOUT)
        assert read_all(s) == b""  # closed without an answer
        s.close()
    # Well within a second on an idle machine; the bound leaves room for a loaded one.
    assert time.monotonic() - start < 5.0
    # A release ends only the holds of before: a new hang holds again.
    agent.ctl_ok(cmd="fail", action="getSettings", count=1, mode="hang")
    s = send_held(agent, SETTINGS)
    s.settimeout(0.3)
    with pytest.raises(socket.timeout):
        s.recv(1)
    assert agent.ctl_ok(cmd="release")["released"] == 1
    s.close()


def test_a_hang_with_a_time_closes_after_it(agent):
    agent.ctl_ok(cmd="fail", action="getSettings", count=1, mode="hang", ms=300)
    start = time.monotonic()
    s = agent.connect()
    s.sendall(SETTINGS)
    assert read_all(s) == b""
    assert time.monotonic() - start >= 0.3
    s.close()


def test_delay_holds_only_the_answer(agent):
    agent.ctl_ok(cmd="fail", action="getSettings", count=1, mode="delay", ms=300)
    start = time.monotonic()
    code, _, body = parse_reply(agent.get("/api/fuseFileSystemAction?action=getSettings"))
    assert time.monotonic() - start >= 0.3
    assert (code, json.loads(body)["downloadTimeout"]) == (200, 10)

    # The stream's head waits, then the stream is as always.
    agent.ctl_ok(cmd="fail", action="sse", count=1, mode="delay", ms=300)
    start = time.monotonic()
    late = agent.stream()
    assert time.monotonic() - start >= 0.3
    assert late.next_event()["event"] == "SpaceAdded"

    # The removal is done at once; its answer and then its event wait for the release.
    st = agent.stream()
    st.skip_space_events(2)
    sid, fid = agent.space_id("Team"), agent.file_id("Team", "/readme.txt")
    agent.ctl_ok(cmd="fail", action="remove", count=1, mode="delay", ms=600000)
    s = send_held(agent, b"GET /api/fuseFileSystemAction?action=remove&spaceId=%d&fileId=%d"
                         b"&filePath=/readme.txt HTTP/1.1\r\n\r\n" % (sid, fid))
    assert not os.path.exists(agent.server_path("Team", "readme.txt"))
    assert agent.rows("SELECT id FROM tbl_file WHERE id = ?", (fid,)) == []
    agent.ctl_ok(cmd="emit", event={"event": "Marker"})
    assert st.next_event() == {"event": "Marker"}
    assert agent.ctl_ok(cmd="release")["released"] == 1
    code, _, body = parse_reply(read_all(s))
    assert (code, json.loads(body)) == (200, {})
    s.close()
    assert st.next_event()["event"] == "FileDeleted"


def test_release_cancels_stalled_copies_and_frees_their_workers(make_agent):
    files = {"f%d.bin" % i: os.urandom(64 << 10) for i in range(9)}
    agent = make_agent({"S": files}).start()
    st = agent.stream()
    st.skip_space_events(1)
    sid = agent.space_id("S")

    def download(name):
        fid = agent.file_id("S", "/" + name)
        assert agent.action("download&spaceId=%d&fileId=%d&filePath=/%s" % (sid, fid, name)) == {}

    # More stalled copies than copy workers: without the release the last would wait an hour.
    agent.ctl_ok(cmd="rate", bytesPerSecond=1)
    stalled = sorted(files)[:8]
    for name in stalled:
        download(name)
    wait_for(lambda: len(agent.copies()) == len(stalled), what="the copies begun")
    agent.ctl_ok(cmd="rate", bytesPerSecond=0)
    agent.ctl_ok(cmd="delay", action="download", ms=600000)
    download("f8.bin")  # waiting for its delay counts as in progress too
    assert agent.ctl_ok(cmd="release") == {"ok": True, "released": 0, "cancelled": 9}
    wait_for(lambda: not agent.copies(), what="the partial copies removed")
    assert not any(os.path.exists(agent.local_path("S", n)) for n in files)

    agent.ctl_ok(cmd="delay", action="download", ms=0)
    download("f8.bin")
    ev = st.next_event()  # no event for the cancelled ones
    assert (ev["event"], ev["name"], ev["isCached"]) == ("FileChanged", "f8.bin", True)
    with open(agent.local_path("S", "f8.bin"), "rb") as f:
        assert f.read() == files["f8.bin"]
