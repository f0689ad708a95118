"""The row command: flags, permissions, size and creation time of a row, with the event that
the change implies and what the drive's folder listing then shows."""

import pytest

from conftest import listing, permissions_to_mode


def next_after_change(agent, st):
    """The event the change sent, or None when a marker sent after it comes first."""
    agent.ctl_ok(cmd="emit", event={"event": "Marker"})
    ev = st.next_event()
    if ev == {"event": "Marker"}:
        return None
    assert st.next_event() == {"event": "Marker"}, "more than one event"
    return ev


def folder_of(path):
    parent = path.rpartition("/")[0]
    return parent + "/"


ROW_CASES = [
    # path, changes made first, the change, the event it implies, listed afterwards
    pytest.param("/readme.txt", [], {"clear": 0x04}, "FileChanged", False, id="hide"),
    pytest.param("/readme.txt", [{"clear": 0x04}], {"set": 0x04}, "FileChanged", True,
                 id="show-again"),
    pytest.param("/readme.txt", [], {"set": 0x02}, "FileDeleted", False, id="trash"),
    pytest.param("/readme.txt", [{"set": 0x02}], {"clear": 0x02}, "FileChanged", True,
                 id="untrash"),
    pytest.param("/docs/report.txt", [], {"set": 0x20}, "FileDeleted", False, id="virtual"),
    pytest.param("/docs/report.txt", [], {"set": 0x40}, "FileDeleted", False, id="bit-0x40"),
    pytest.param("/docs", [], {"clear": 0x04}, "FileChanged", False, id="hide-folder"),
    pytest.param("/empty", [], {"set": 0x08}, "FileDeleted", False, id="folder-with-0x08"),
    pytest.param("/readme.txt", [], {"set": 0x98}, None, True, id="bits-still-listed"),
    pytest.param("/readme.txt", [], {"set": 0x04}, None, True, id="no-change"),
    pytest.param("/readme.txt", [{"set": 0x02}], {"set": 0x20, "size": 9}, None, False,
                 id="unlisted-stays-silent"),
    pytest.param("/readme.txt", [{"clear": 0x04}, {"set": 0x04, "clear": 0x04}], {"clear": 0x20},
                 None, False, id="set-then-clear-wins"),
]


@pytest.mark.parametrize("path, before, change, kind, shown", ROW_CASES)
def test_flags_set_and_cleared_send_the_implied_event(agent, path, before, change, kind, shown):
    for step in before:
        agent.ctl_ok(cmd="row", space="Team", path=path, **step)
    st = agent.stream()
    st.skip_space_events(2)
    sid, fid = agent.space_id("Team"), agent.file_id("Team", path)
    start = agent.rows("SELECT Flags FROM tbl_file WHERE id = ?", (fid,))[0][0]
    out = agent.ctl_ok(cmd="row", space="Team", path=path, **change)
    flags = (start | change.get("set", 0)) & ~change.get("clear", 0)
    assert (out["fileId"], out["flags"], out["event"]) == (fid, flags, kind)
    assert agent.rows("SELECT Flags FROM tbl_file WHERE id = ?", (fid,)) == [(flags,)]
    name = path.rpartition("/")[2]
    assert (name in listing(agent, "Team", folder_of(path))) is shown

    ev = next_after_change(agent, st)
    if kind is None:
        assert ev is None
        return
    is_dir = bool(flags & 0x01)
    common = {"event": kind, "spaceId": sid, "fileId": fid, "path": folder_of(path)[:-1],
              "name": name, "isDir": is_dir}
    if kind == "FileDeleted":
        assert ev == common
    elif not shown:
        assert ev == dict(common, isVisible=False)  # the drive drops a hidden node
    else:
        # Back in the listing: the drive makes the node from these attributes.
        row = listing(agent, "Team", folder_of(path))[name]
        assert ev == dict(common, isVisible=True, isCached=False,
                          permissions=permissions_to_mode(int(row[3])), size=row[5] or 0,
                          creationDate=row[1])


def test_attributes_of_a_listed_file_change_with_one_file_updated(agent):
    st = agent.stream()
    st.skip_space_events(2)
    sid, fid = agent.space_id("Team"), agent.file_id("Team", "/docs/report.txt")
    big = (4 << 30) + 5  # the drive keeps the low 32 bits; the row keeps all of it
    out = agent.ctl_ok(cmd="row", space="Team", path="/docs/report.txt", permissions=0x6044,
                       size=big, creationDate=1999)
    assert out["event"] == "FileUpdated"
    assert next_after_change(agent, st) == {
        "event": "FileUpdated", "spaceId": sid, "fileId": fid, "path": "/docs",
        "name": "report.txt", "isCached": False, "permissions": 0o644, "size": big,
        "creationDate": 1999}
    _id, ctime, flags, perms, _name, size = listing(agent, "Team", "/docs/")["report.txt"]
    assert (ctime, flags, int(perms), size) == (1999, 0x04, 0x6044, big)

    # A size of NULL is what an agent without version size writes: listed as 0 by the drive.
    agent.ctl_ok(cmd="row", space="Team", path="/docs/report.txt", size=None)
    assert listing(agent, "Team", "/docs/")["report.txt"][5] is None
    assert next_after_change(agent, st)["size"] == 0
