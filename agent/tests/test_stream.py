"""The event stream: its head, its framing, and what opens every stream."""

import os
import socket

from conftest import TIMEOUT


def test_stream_head_has_no_length_and_every_stream_starts_with_the_spaces(agent):
    first = agent.stream()
    assert first.head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"content-length" not in first.head.lower()
    team, other = agent.space_id("Team"), agent.space_id("Other Ä")
    expected = [
        {"event": "SpaceAdded", "spaceId": other, "path": os.path.join(agent.local, "Other Ä")},
        {"event": "SpaceAdded", "spaceId": team, "path": os.path.join(agent.local, "Team")},
    ]
    assert sorted(first.skip_space_events(2), key=lambda e: e["spaceId"]) == \
        sorted(expected, key=lambda e: e["spaceId"])

    agent.ctl_ok(cmd="emit", event={"event": "SpaceOverlayUpdate"})
    # A stream opened later gets the spaces again before anything else.
    second = agent.stream()
    assert [e["event"] for e in second.skip_space_events(2)] == ["SpaceAdded", "SpaceAdded"]
    assert first.next_event() == {"event": "SpaceOverlayUpdate"}
    agent.ctl_ok(cmd="emit", event={"event": "After"})
    assert second.next_event() == {"event": "After"}


def test_each_event_is_one_data_line_and_an_empty_line(agent):
    st = agent.stream()
    st.skip_space_events(2)
    agent.ctl_ok(cmd="emit", event={"event": "FileChanged", "name": "a\nb Ä", "nested": {"x": [1]}})
    frame = st.next_frame()
    assert frame.startswith(b"data: {") and frame.endswith(b"}\n\n")
    assert frame.count(b"\n") == 2  # the newline inside the name travels escaped
    assert "a\nb Ä".encode("utf-8") not in frame
    assert "Ä".encode("utf-8") in frame


def test_raw_text_goes_out_as_it_stands_on_every_stream(agent):
    streams = [agent.stream(), agent.stream()]
    for st in streams:
        st.skip_space_events(2)
    raw = ": comment\n\nevent: x\ndata: {\"event\":\n\"split\"}\n\n"
    assert agent.ctl_ok(cmd="raw", data=raw)["streams"] == 2
    for st in streams:
        assert st.read_until(b"\"split\"}\n\n") == raw.encode()


def test_drop_stream_closes_every_stream_and_new_ones_work(agent):
    streams = [agent.stream(), agent.stream()]
    for st in streams:
        st.skip_space_events(2)
    assert agent.ctl_ok(cmd="drop-stream")["dropped"] == 2
    for st in streams:
        assert st.closed()
    fresh = agent.stream()
    assert fresh.next_event()["event"] == "SpaceAdded"


def test_menu_and_settings_events(agent):
    st = agent.stream()
    st.skip_space_events(2)
    fid = agent.file_id("Team", "/readme.txt")
    agent.ctl_ok(cmd="menu", fileId=fid, action="Download")
    assert st.next_event() == {"event": "MenuAction", "spaceId": agent.space_id("Team"),
                               "fileId": fid, "action": "Download"}
    agent.ctl_ok(cmd="settings", settings={"autoDelete": 7})
    assert st.next_event() == {"event": "UpdateSettings", "autoDelete": 7}
    # The settings reply follows what was announced.
    assert agent.action("getSettings")["autoDelete"] == 7


def test_a_client_that_stops_reading_does_not_hold_up_the_others(make_agent):
    agent = make_agent({"S": {"f": "x"}}).start()
    stuck = agent.stream()
    stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    live = agent.stream()
    live.skip_space_events(1)
    big = {"event": "Big", "pad": "x" * 60000}
    for _ in range(30):
        agent.ctl_ok(cmd="emit", event=big)
    for _ in range(30):
        assert live.next_event(TIMEOUT)["event"] == "Big"
    assert agent.action("fuseStarted") == {}
