"""Copies in progress: a download is never seen partly written at its local path, what an
agent that was killed or stopped left behind is never uploaded over the server's file, and an
edit made to a local copy while no agent ran is."""

import os
import signal
import threading

import pytest

from conftest import wait_for

DATA = bytes((i * 31 + i // 251) & 0xFF for i in range(1 << 20))


def download(agent, rel):
    fid = agent.file_id("Team", rel)
    assert agent.action("download&spaceId=%d&fileId=%d&filePath=%s"
                        % (agent.space_id("Team"), fid, rel)) == {}
    return fid


def row_of(agent, fid):
    return agent.rows("SELECT F.CreateTime, V.size, F.Cached FROM tbl_file F JOIN tbl_version V"
                      " ON F.CurrentVersionID = V.id WHERE F.id = ?", (fid,))[0]


def under_way(agent, local):
    """Whether a copy has begun and is not complete, wherever it is written."""
    size = os.path.getsize(local) if os.path.exists(local) else agent.copy_size()
    return 0 < size < len(DATA)


class Watcher(threading.Thread):
    """Looks at a path without pause and keeps every (size, mtime) it finds there."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.seen = set()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                st = os.stat(self.path)
            except FileNotFoundError:
                continue
            self.seen.add((st.st_size, st.st_mtime_ns))

    def stop(self):
        self.done.set()
        self.join()
        return self.seen


def test_a_download_appears_at_its_path_only_whole_and_with_its_time(make_agent):
    agent = make_agent({"Team": {"docs/big.bin": DATA}}).start()
    st = agent.stream()
    st.skip_space_events(1)
    local = agent.local_path("Team", "docs/big.bin")
    agent.ctl_ok(cmd="rate", bytesPerSecond=256 << 10)  # about four seconds
    watcher = Watcher(local)
    watcher.start()
    fid = download(agent, "/docs/big.bin")
    wait_for(lambda: under_way(agent, local), what="the copy under way")
    ev = st.wait_event(lambda e: e["event"] == "FileChanged" and e["fileId"] == fid)
    wait_for(lambda: watcher.seen, what="the watcher to look at the copy in place")
    seen = watcher.stop()
    ctime = row_of(agent, fid)[0]
    assert seen == {(len(DATA), ctime * 1000000)}
    assert (ev["isCached"], ev["size"]) == (True, len(DATA))
    with open(local, "rb") as f:
        assert f.read() == DATA
    assert agent.copies() == {}


def versions_of(agent, fid):
    return agent.rows("SELECT COUNT(*) FROM tbl_version WHERE FileID = ?", (fid,))[0][0]


def kill_during_a_download(agent):
    agent.start()
    agent.ctl_ok(cmd="rate", bytesPerSecond=16 << 10)  # a minute: it is never done
    download(agent, "/docs/big.bin")
    local = agent.local_path("Team", "docs/big.bin")
    wait_for(lambda: under_way(agent, local), what="the copy under way")
    assert not os.path.exists(local)
    os.kill(agent.proc.pid, signal.SIGKILL)
    agent.proc.wait()
    agent.stop()
    assert agent.copies(), "the killed agent left no copy behind"
    return DATA, None, 1


def downloaded_and_stopped(agent):
    agent.start()
    st = agent.stream()
    st.skip_space_events(1)
    fid = download(agent, "/docs/big.bin")
    st.wait_event(lambda e: e["event"] == "FileChanged" and e["fileId"] == fid)
    st.close()
    agent.stop()


def outrun_by_the_server(agent):
    # The local copy stays as the agent wrote it; the server changes while no agent runs.
    downloaded_and_stopped(agent)
    changed = DATA[::-1]
    agent.put_server("Team", "docs/big.bin", changed)
    return changed, None, 2


def edited_while_stopped(agent):
    # A program writes the local copy while no agent runs, as the drive outlives its agent.
    downloaded_and_stopped(agent)
    edited = b"edited while no agent ran\n" + DATA[:300000]
    agent.put_local("Team", "docs/big.bin", edited)
    return edited, edited, 2


@pytest.mark.parametrize("leave", [kill_during_a_download, outrun_by_the_server,
                                   edited_while_stopped],
                         ids=["killed-while-copying", "server-changed-meanwhile",
                              "local-copy-edited-meanwhile"])
def test_a_start_uploads_what_was_edited_and_nothing_an_agent_left(make_agent, leave):
    agent = make_agent({"Team": {"docs/big.bin": DATA}})
    server, local, versions = leave(agent)
    agent.start()
    st = agent.stream()
    st.skip_space_events(1)
    fid = agent.file_id("Team", "/docs/big.bin")
    path = agent.local_path("Team", "docs/big.bin")

    def server_holds():
        with open(agent.server_path("Team", "docs/big.bin"), "rb") as f:
            return f.read()

    # An edit went up as a new version; what an agent left took nothing for a local change and
    # is gone, the row not cached.
    assert server_holds() == server
    assert row_of(agent, fid)[1:] == (len(server), int(local is not None))
    assert versions_of(agent, fid) == versions
    if local is None:
        assert not os.path.exists(path)
    else:
        with open(path, "rb") as f:
            assert f.read() == local
    assert agent.copies() == {}
    # A marker taken up by a scan: no scan since the start took anything up either.
    agent.put_local("Team", "marker", "m")
    wait_for(lambda: agent.ctl(cmd="id", space="Team", path="/marker")["ok"], what="a scan")
    assert server_holds() == server
    assert versions_of(agent, fid) == versions
    if local is None:
        # The file downloads whole.
        download(agent, "/docs/big.bin")
        st.wait_event(lambda e: e["event"] == "FileChanged" and e["fileId"] == fid)
        with open(path, "rb") as f:
            assert f.read() == server


BIG = 256 << 20  # so that copying it to the server takes a while on any machine
HEAD, TAIL = b"head of the new content\n", b"\ntail of the new content"


def others_on_the_way(folders, own):
    """Keeps listing the folders until told to stop; the names found there that are not own."""
    seen, done = set(), threading.Event()

    def look():
        while not done.is_set():
            for folder in folders:
                try:
                    seen.update(set(os.listdir(folder)) - own)
                except FileNotFoundError:
                    pass

    watcher = threading.Thread(target=look, daemon=True)
    watcher.start()

    def stop():
        done.set()
        watcher.join()
        return seen
    return stop


def test_an_upload_appears_in_the_space_only_whole_and_with_the_copy_time(make_agent):
    agent = make_agent({"Team": {"docs/deep/big.bin": DATA}}).start()
    st = agent.stream()
    st.skip_space_events(1)
    fid = download(agent, "/docs/deep/big.bin")
    st.wait_event(lambda e: e["event"] == "FileChanged" and e["fileId"] == fid)
    server = agent.server_path("Team", "docs/deep/big.bin")
    folders = [agent.server_path("Team", rel) for rel in ("", "docs", "docs/deep")]
    stop = others_on_the_way(folders, {"docs", "deep", "big.bin"})
    # A program rewrites the local copy in place, as through the drive; the middle stays a
    # hole, which the upload reads as zeros like any other content.
    with open(agent.local_path("Team", "docs/deep/big.bin"), "r+b") as f:
        f.truncate(0)
        f.write(HEAD)
        f.truncate(BIG)
        f.seek(BIG - len(TAIL))
        f.write(TAIL)

    def uploaded():
        if os.path.getsize(server) != BIG:
            return False
        with open(server, "rb") as f:
            f.seek(BIG - len(TAIL))
            return f.read() == TAIL
    wait_for(uploaded, timeout=120, what="the upload")
    assert stop() == set()
    local = os.stat(agent.local_path("Team", "docs/deep/big.bin"))
    assert os.stat(server).st_mtime_ns // 1000000 == local.st_mtime_ns // 1000000
    with open(server, "rb") as f:
        assert f.read(len(HEAD)) == HEAD
        left = BIG - len(HEAD) - len(TAIL)
        while left:
            chunk = f.read(min(1 << 20, left))
            assert chunk.count(0) == len(chunk)
            left -= len(chunk)
        assert f.read() == TAIL


def test_a_start_removes_what_an_agent_left_writing_to_the_server(make_agent):
    agent = make_agent({"Team": {"docs/report.txt": "numbers\n",
                                 # An older agent's leftover is an ordinary name by now.
                                 "docs/report.txt.kx-upload": "kept\n"}})
    staging = os.path.join(agent.server, ".kx-agent-copies")
    os.makedirs(os.path.join(staging, "deep"))
    for rel in ("12.3", "deep/4.1"):
        with open(os.path.join(staging, rel), "wb") as f:
            f.write(DATA[:1000])
    agent.start()
    assert os.listdir(staging) == []
    assert [name for (name,) in agent.rows("SELECT Name FROM tbl_space")] == ["Team"]
    assert sorted(agent.rows("SELECT Path, Name FROM tbl_file")) \
        == [("/", "docs"), ("/docs/", "report.txt"), ("/docs/", "report.txt.kx-upload")]
    with open(agent.server_path("Team", "docs/report.txt.kx-upload"), "rb") as f:
        assert f.read() == b"kept\n"
