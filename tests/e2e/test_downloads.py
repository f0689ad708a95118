"""Downloads on the mounted drive while the agent says or does something in the middle: an event
about the file, a request it loses, a menu action; and the times a program sees. A reader gets
the whole file or an error, never a part; a download the agent lost is asked for again; and
downloading changes no time a program sees."""

import os
import signal
import threading

import pytest

from kxdrive import bound, click, run, wait_for

SIZE = 1 << 20
BIG = bytes((i * 7 + 1) & 0xFF for i in range(SIZE))
# Long enough for the slow copies below to finish within one wait.
SLOW_SETTINGS = {"loggingLevel": 3, "downloadTimeout": int(bound(60))}
# Short, so that a wait for a lost download ends soon.
QUICK_SETTINGS = {"loggingLevel": 3, "downloadTimeout": 3}
# The copy of BIG takes about 8 s at this rate (longer in a slower build): time enough to act
# while it runs.
SLOW_RATE = int(128 * 1024 / bound(1))
# A server time in the past, so that a time taken from the moment of the download differs.
PAST_NS = 1_300_000_000_123_000_000


def server(**files):
    return {"Team": dict({"readme.txt": b"on the server\n"}, **files)}


@pytest.fixture
def slow_agent(make_agent):
    return make_agent(server=server(**{"docs/big.bin": BIG}), local={},
                      settings=SLOW_SETTINGS).start()


@pytest.fixture
def quick_agent(make_agent):
    return make_agent(server=server(**{"docs/big.bin": BIG}), local={},
                      settings=QUICK_SETTINGS).start()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def outcome(path):
    """The bytes read, or the errno of the failure."""
    try:
        return read_file(path)
    except OSError as e:
        return e.errno


class Reader(threading.Thread):
    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.result = None

    def run(self):
        self.result = outcome(self.path)

    def result_within(self, seconds):
        self.join(seconds)
        assert not self.is_alive(), "the read did not end"
        return self.result


def local_size(agent, rel):
    try:
        return os.path.getsize(agent.local_path("Team", rel))
    except OSError:
        return 0


def whole_or_error(result, what):
    assert isinstance(result, int) or result == BIG, (
        "%s read %d bytes, %s" % (what, len(result),
                                  "the head of the file" if BIG.startswith(result.rstrip(b"\0"))
                                  else "not the file"))


def start_slow_download(agent, drive):
    """A reader waiting for a download whose copy is under way, and only part of it on disk."""
    agent.ctl(cmd="rate", bytesPerSecond=SLOW_RATE)
    reader = Reader(drive.at("Team", "docs", "big.bin"))
    reader.start()
    wait_for(lambda: 0 < agent.copy_size() < SIZE // 2, "a partial copy", interval=0.005)
    return reader


def changed_event(agent, rel):
    e = agent.ctl(cmd="id", space="Team", path=rel)
    folder, _, name = rel.rpartition("/")
    return {"event": "FileChanged", "spaceId": e["spaceId"], "fileId": e["fileId"],
            "path": folder, "name": name, "isDir": False, "isVisible": True, "isCached": False,
            "permissions": 0o644, "size": SIZE, "creationDate": 1_300_000_000_000}


@pytest.mark.parametrize("how", ["FileChanged", "hidden and shown", "trashed and back"])
def test_an_event_during_a_download_never_passes_a_partial_copy(slow_agent, make_drive, how):
    agent = slow_agent
    drive = make_drive(agent).start()
    reader = start_slow_download(agent, drive)
    if how == "FileChanged":
        agent.ctl(cmd="emit", event=changed_event(agent, "/docs/big.bin"))
    else:
        bit = 0x04 if how == "hidden and shown" else 0x02
        gone = {"clear": bit} if bit == 0x04 else {"set": bit}
        back = {"set": bit} if bit == 0x04 else {"clear": bit}
        agent.ctl(cmd="row", space="Team", path="/docs/big.bin", **gone)
        wait_for(lambda: "big.bin" not in os.listdir(drive.at("Team", "docs")),
                 "the file to leave the listing")
        agent.ctl(cmd="row", space="Team", path="/docs/big.bin", **back)
        wait_for(lambda: "big.bin" in os.listdir(drive.at("Team", "docs")),
                 "the file to come back")
    # A later event, so that the one above has been applied when the new open comes.
    agent.ctl(cmd="put", space="Team", path="/marker.txt", data="m")
    wait_for(lambda: "marker.txt" in os.listdir(drive.at("Team")), "a later event")
    assert not os.path.exists(agent.local_path("Team", "/docs/big.bin")), \
        "the copy ended too soon for the test"

    # A new open while the copy is still partial, and the reader that was waiting.
    whole_or_error(outcome(drive.at("Team", "docs", "big.bin")), "a new open")
    whole_or_error(reader.result_within(bound(120)), "the waiting reader")
    # Once the copy is complete, the file reads whole.
    assert read_file(drive.at("Team", "docs", "big.bin")) == BIG


def test_a_download_whose_wait_ran_out_is_asked_for_again(quick_agent, make_drive):
    agent = quick_agent
    drive = make_drive(agent).start()
    # The agent accepts the request but never copies: its copy waits, and is then cancelled.
    agent.ctl(cmd="delay", action="download", ms=600000)
    assert isinstance(outcome(drive.at("Team", "docs", "big.bin")), int)
    asked = len(agent.actions("download"))
    assert asked >= 1
    agent.ctl(cmd="release")
    agent.ctl(cmd="delay", action="download", ms=0)

    assert read_file(drive.at("Team", "docs", "big.bin")) == BIG
    assert len(agent.actions("download")) > asked


def test_a_download_lost_with_the_agent_is_asked_for_again(slow_agent, make_drive):
    agent = slow_agent
    # No watchdog: the drive outlives the agent.
    drive = make_drive(agent).start(watchdog=False)
    file_id = agent.file_id("Team", "/docs/big.bin")
    assert "big.bin" in os.listdir(drive.at("Team", "docs"))
    # A click asks for the download without waiting; the agent accepts and dies before copying.
    agent.ctl(cmd="delay", action="download", ms=600000)
    assert click(agent.pipe_dir, file_id) == b"OK"
    wait_for(lambda: agent.actions("download"), "the click's download request")
    agent.stop(signal.SIGKILL)
    assert not os.path.exists(agent.local_path("Team", "/docs/big.bin"))

    agent.start()
    wait_for(lambda: agent.streams() > 0, "the drive's event stream to come back",
             timeout=bound(120))
    # The new agent never heard of the download: a click asks again, without any wait that
    # could have run out first, and the read then waits for that copy.
    assert click(agent.pipe_dir, file_id) == b"OK"
    wait_for(lambda: agent.actions("download"), "the click's request to the new agent")
    assert read_file(drive.at("Team", "docs", "big.bin")) == BIG
    assert len(agent.actions("download")) == 1


def test_the_menu_download_of_a_server_only_file_downloads_it(quick_agent, make_drive):
    agent = quick_agent
    drive = make_drive(agent).start()
    file_id = agent.file_id("Team", "/docs/big.bin")
    assert "big.bin" in os.listdir(drive.at("Team", "docs"))
    assert not agent.actions("download")

    agent.ctl(cmd="menu", fileId=file_id, action="Download")
    wait_for(lambda: agent.actions("download"), "the menu's download request")
    assert read_file(drive.at("Team", "docs", "big.bin")) == BIG
    wait_for(lambda: local_size(agent, "/docs/big.bin") == SIZE, "the local copy")


def stat_times(path):
    st = os.stat(path)
    return {"size": st.st_size, "mtime": st.st_mtime_ns, "ctime": st.st_ctime_ns}


def test_downloading_changes_no_time_a_program_sees(make_agent, make_drive):
    files = {"docs/a.txt": b"first\n" * 1000, "docs/b.bin": BIG[:200000], "c.txt": b"c\n"}
    agent = make_agent(server=server(**files), local={}, settings=SLOW_SETTINGS)
    for rel in list(files) + ["readme.txt"]:
        os.utime(agent.server_path("Team", rel), ns=(PAST_NS, PAST_NS))
    agent.start()
    # The server's file changes before the drive sees it: the listed time is the new one.
    agent.ctl(cmd="put", space="Team", path="/c.txt", data="a new version\n")
    drive = make_drive(agent).start()
    team = drive.at("Team")
    before = {rel: stat_times(os.path.join(team, rel)) for rel in list(files) + ["docs"]}
    assert before["docs/a.txt"]["mtime"] == PAST_NS // 10**9 * 10**9

    p = run("tar", "-cf", os.path.join(agent.root, "team.tar"), "-C", team, ".", check=False)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    for rel, data in files.items():
        if rel == "c.txt":
            data = b"a new version\n"
        assert read_file(os.path.join(team, rel)) == data
        assert stat_times(os.path.join(team, rel)) == before[rel], rel
        # The local copy carries the server's time.
        local = os.stat(agent.local_path("Team", rel))
        assert local.st_mtime_ns // 10**9 * 10**9 == before[rel]["mtime"], rel
    # Also the folder the downloads made on the local disk.
    assert stat_times(os.path.join(team, "docs")) == before["docs"]
