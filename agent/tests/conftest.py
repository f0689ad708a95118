"""Helpers for the agent's tests: they talk to a real kx-agent process with raw bytes."""

import json
import os
import select
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time

import pytest

AGENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kx-agent")
PYTHON = "/usr/bin/python3"
# Bounds of the waits: generous, since the tests share busy machines with copies of themselves;
# a correct agent meets them in milliseconds.
TIMEOUT = 30.0


def wait_for(predicate, timeout=TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def test_root():
    base = os.environ.get("KX_TEST_TMP") or "/tmp"
    os.makedirs(base, exist_ok=True)
    return base


def utf16_collation(a, b):
    # Written here independently of the agent: the drive's order of UTF-16 code units.
    x, y = a.encode("utf-16-be", "surrogatepass"), b.encode("utf-16-be", "surrogatepass")
    return (x > y) - (x < y)


def open_agent_db(path):
    con = sqlite3.connect(path)
    con.create_collation("UTF16", utf16_collation)
    con.create_collation("UTF16CI", lambda a, b: utf16_collation(a.lower(), b.lower()))
    return con


# The drive's own folder listing, word for word.
LISTING = ("SELECT F.id, F.CreateTime, F.Flags, F.Permissions, F.Name, V.size FROM tbl_file F "
           " left join tbl_version V  on F.CurrentVersionID = V.id  WHERE F.SpaceID == %d"
           " AND f.Flags IN (4,5,12,20,21,28,132,133,140,148,149,156) AND  F.Path == ?")


def permissions_to_mode(perms):
    # The drive's reading of the stored permissions: the two highest groups are the owner's.
    return (((perms >> 12) | (perms >> 8)) & 7) << 6 | ((perms >> 4) & 7) << 3 | (perms & 7)


def listing(agent, space, folder):
    """{name: (id, CreateTime, Flags, Permissions, Name, size)} of the folder, as the drive
    lists it."""
    con = open_agent_db(agent.db)
    try:
        rows = con.execute(LISTING % agent.space_id(space), (folder,)).fetchall()
    finally:
        con.close()
    return {r[4]: r for r in rows}


def read_all(sock):
    """Everything the agent sends until it closes the connection."""
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def parse_reply(raw):
    """(status code, {lower-case header: value}, body bytes) of one HTTP reply."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, "no end of reply head in %r" % raw
    lines = head.decode("ascii").split("\r\n")
    proto, code, *_ = lines[0].split(" ", 2)
    assert proto == "HTTP/1.1"
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(code), headers, body


class Stream:
    """An open event stream read from the raw socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(path)
        self.sock.sendall(b"GET /sse?events=FuseFileSystem HTTP/1.1\r\n\r\n")
        self.buf = b""
        head = self.read_until(b"\r\n\r\n")
        self.head = head

    def read_until(self, marker, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r in %r" % (marker, self.buf))
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("stream closed; buffered %r" % self.buf)
            self.buf += chunk
        out, _, self.buf = self.buf.partition(marker)
        return out + marker

    def next_frame(self, timeout=TIMEOUT):
        return self.read_until(b"\n\n", timeout)

    def next_event(self, timeout=TIMEOUT):
        frame = self.next_frame(timeout)
        assert frame.startswith(b"data: ") and frame.count(b"\n") == 2, frame
        return json.loads(frame[len(b"data: "):-2])

    def wait_event(self, predicate, timeout=TIMEOUT):
        """Skips events until one matches."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching event")
            ev = self.next_event(left)
            if predicate(ev):
                return ev

    def skip_space_events(self, count):
        return [self.next_event() for _ in range(count)]

    def closed(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class Agent:
    """One kx-agent process with its own server, local, database and pipe folders."""

    def __init__(self, root, pipe_dir, spaces=None, settings=None, scan_ms=30):
        self.root = root
        self.pipe_dir = pipe_dir
        self.server = os.path.join(root, "server")
        self.local = os.path.join(root, "local")
        self.db = os.path.join(root, "agent.db")
        self.settings = settings if settings is not None else {
            "loggingLevel": 3, "autoDelete": 1, "downloadTimeout": 10}
        self.scan_ms = scan_ms
        self.proc = None
        self.ctl_file = None
        os.makedirs(self.server, exist_ok=True)
        for space, files in (spaces or {}).items():
            os.makedirs(os.path.join(self.server, space), exist_ok=True)
            for rel, data in files.items():
                self.put_server(space, rel, data)

    def put_server(self, space, rel, data):
        path = os.path.join(self.server, space, rel.lstrip("/"))
        if data is None:
            os.makedirs(path, exist_ok=True)
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

    def put_local(self, space, rel, data):
        path = self.local_path(space, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def server_path(self, space, rel):
        return os.path.join(self.server, space, rel.lstrip("/"))

    def local_path(self, space, rel):
        return os.path.join(self.local, space, rel.lstrip("/"))

    def copies(self):
        """{name: size} of the copies in progress, which the agent keeps in a folder of its own
        beside the spaces' local folders."""
        staging = os.path.join(self.local, ".kx-agent-copies")
        out = {}
        for name in (os.listdir(staging) if os.path.isdir(staging) else []):
            try:
                out[name] = os.path.getsize(os.path.join(staging, name))
            except FileNotFoundError:
                pass  # put in place or dropped meanwhile
        return out

    def copy_size(self):
        """The size of the one copy in progress (0 without one)."""
        return sum(self.copies().values())

    @property
    def pipe(self):
        return os.path.join(self.pipe_dir, "agent")

    @property
    def control(self):
        return os.path.join(self.pipe_dir, "control")

    def env(self):
        env = dict(os.environ)
        env["KX_PIPE_DIR"] = self.pipe_dir
        return env

    def command(self, *extra):
        return [PYTHON, AGENT, "--server", self.server, "--local", self.local, "--db", self.db,
                "--pipe", "agent", "--control", "control", "--settings",
                json.dumps(self.settings), "--scan-ms", str(self.scan_ms), *extra]

    def start(self):
        self.proc = subprocess.Popen(self.command(), env=self.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        if not select.select([self.proc.stdout], [], [], TIMEOUT)[0]:
            raise AssertionError("agent did not start within %d s" % TIMEOUT)
        first = self.proc.stdout.readline()
        if not first:
            err = self.proc.stderr.read()
            self.proc.wait(TIMEOUT)
            raise AssertionError("agent did not start: %r" % err)
        assert first.startswith(b"kx-agent: serving"), first
        ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctl.settimeout(TIMEOUT)
        ctl.connect(self.control)
        self.ctl_sock = ctl
        self.ctl_file = ctl.makefile("rwb")
        return self

    def stop(self):
        if self.ctl_file is not None:
            self.ctl_file.close()
            self.ctl_sock.close()
            self.ctl_file = None
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(TIMEOUT)
        if self.proc is not None:
            self.proc.stdout.close()
            self.proc.stderr.close()
        rc = self.proc.returncode if self.proc else None
        self.proc = None
        return rc

    # -- talking to it
    def ctl(self, **cmd):
        self.ctl_file.write(json.dumps(cmd).encode("utf-8") + b"\n")
        self.ctl_file.flush()
        line = self.ctl_file.readline()
        assert line, "control socket closed"
        return json.loads(line)

    def ctl_ok(self, **cmd):
        out = self.ctl(**cmd)
        assert out["ok"], out
        return out

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect(self.pipe)
        return s

    def raw(self, data, timeout=TIMEOUT):
        """Sends raw bytes on a new connection and reads until the agent closes it."""
        s = self.connect()
        s.settimeout(timeout)
        try:
            s.sendall(data)
            return read_all(s)
        finally:
            s.close()

    def get(self, url):
        return self.raw(b"GET " + url.encode("ascii") + b" HTTP/1.1\r\n\r\n")

    def action(self, query):
        code, headers, body = parse_reply(self.get("/api/fuseFileSystemAction?action=" + query))
        assert code == 200, (code, body)
        assert int(headers["content-length"]) == len(body)
        return json.loads(body)

    def post_remove_locally(self, file_id):
        body = json.dumps({"id": file_id, "recursive": False}, separators=(",", ":")) + "\n"
        data = ("POST /api/removeLocallyFile HTTP/1.1\r\n"
                "content-type: application/json;charset=UTF-8\r\n"
                "Content-Length: %d\r\n\r\n%s" % (len(body.encode()), body)).encode("utf-8")
        code, _, reply = parse_reply(self.raw(data))
        assert code == 200
        return json.loads(reply)

    def file_id(self, space, rel):
        return self.ctl_ok(cmd="id", space=space, path=rel)["fileId"]

    def space_id(self, space):
        return self.ctl_ok(cmd="id", space=space, path="/")["spaceId"]

    def stream(self):
        return Stream(self.pipe)

    def rows(self, sql, args=()):
        con = open_agent_db(self.db)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()


@pytest.fixture
def workdir():
    root = tempfile.mkdtemp(prefix="kx-agent-", dir=test_root())
    pipes = tempfile.mkdtemp(prefix="kxp-", dir="/tmp")
    os.chmod(pipes, 0o700)
    yield root, pipes
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(pipes, ignore_errors=True)


@pytest.fixture
def make_agent(workdir):
    agents = []

    def make(spaces=None, **kw):
        a = Agent(workdir[0], workdir[1], spaces=spaces, **kw)
        agents.append(a)
        return a

    yield make
    for a in agents:
        a.stop()


SAMPLE = {
    "Team": {
        "readme.txt": "hello\n",
        "docs/report.txt": "quarterly numbers\n",
        "docs/deep/inner.bin": bytes(range(256)) * 4,
        "empty": None,
    },
    "Other Ä": {
        "naïve file.txt": "café\n",
    },
}


@pytest.fixture
def agent(make_agent):
    return make_agent(SAMPLE).start()

