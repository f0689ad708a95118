"""Start-up: where the pipe lives, the failures that stop the agent, and the demo."""

import contextlib
import fcntl
import json
import os
import socket
import subprocess

import pytest

from conftest import AGENT, PYTHON, TIMEOUT, open_agent_db, parse_reply, read_all


def run_agent(args, env, timeout=TIMEOUT):
    return subprocess.run([PYTHON, AGENT, *args], env=env, capture_output=True, timeout=timeout)


def one_line(data):
    lines = data.decode().splitlines()
    assert len(lines) == 1, lines
    return lines[0]


def test_a_pipe_name_in_use_stops_the_second_agent_and_leaves_the_first(make_agent, workdir):
    first = make_agent({"S": {}}).start()
    second_root = os.path.join(workdir[0], "second")
    os.makedirs(os.path.join(second_root, "server"))
    out = run_agent(["--server", os.path.join(second_root, "server"), "--local",
                     os.path.join(second_root, "local"), "--db", os.path.join(second_root, "db"),
                     "--pipe", "agent"], first.env())
    assert out.returncode != 0
    line = one_line(out.stderr)
    assert "pipe name already in use" in line and "agent" in line
    assert not os.path.exists(os.path.join(second_root, "db"))
    assert first.action("fuseStarted") == {}


def test_a_missing_server_folder_stops_the_agent(workdir):
    root, pipes = workdir
    env = dict(os.environ, KX_PIPE_DIR=pipes)
    missing = os.path.join(root, "no such server")
    out = run_agent(["--server", missing, "--local", os.path.join(root, "l"), "--db",
                     os.path.join(root, "db"), "--pipe", "p"], env)
    assert out.returncode != 0
    assert one_line(out.stderr) == "kx-agent: server folder not found: %s" % missing
    assert not os.path.exists(os.path.join(pipes, "p"))


@pytest.mark.parametrize("name", ["a/b", "..", "x" * 120])
def test_bad_pipe_names_are_refused(workdir, name):
    root, pipes = workdir
    os.makedirs(os.path.join(root, "server"))
    env = dict(os.environ, KX_PIPE_DIR=pipes)
    out = run_agent(["--server", os.path.join(root, "server"), "--local", os.path.join(root, "l"),
                     "--db", os.path.join(root, "db"), "--pipe", name], env)
    assert out.returncode != 0
    assert one_line(out.stderr).startswith("kx-agent: ")
    assert os.listdir(pipes) == []


def start_with_env(root, env, pipe):
    os.makedirs(os.path.join(root, "server", "S"), exist_ok=True)
    proc = subprocess.Popen([PYTHON, AGENT, "--server", os.path.join(root, "server"),
                             "--local", os.path.join(root, "local"), "--db",
                             os.path.join(root, "db"), "--pipe", pipe],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    return proc, line


def stop(proc):
    proc.terminate()
    proc.wait(TIMEOUT)
    proc.stdout.close()
    proc.stderr.close()


def ask(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    s.connect(path)
    s.sendall(b"GET /api/fuseFileSystemAction?action=fuseStarted HTTP/1.1\r\n\r\n")
    out = read_all(s)
    s.close()
    return parse_reply(out)[0]


@contextlib.contextmanager
def shared_fallback_folder(folder):
    """The last fallback pipe folder is the user's own, outside the test's folders: copies of
    this test take turns with it (a lock on its parent, which nothing else locks), and the folder
    goes again afterwards when the test made it; one that was there before is left alone."""
    lock = os.open(os.path.dirname(folder), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        made = not os.path.lexists(folder)
        try:
            yield
        finally:
            if made:
                try:
                    os.rmdir(folder)
                except FileNotFoundError:
                    pass
    finally:
        os.close(lock)


def test_pipe_folder_comes_from_the_environment_in_order(workdir):
    root, pipes = workdir
    base = dict(os.environ)
    base.pop("KX_PIPE_DIR", None)
    base.pop("XDG_RUNTIME_DIR", None)
    runtime = os.path.join(pipes, "runtime")
    os.makedirs(runtime, mode=0o700)
    unique = "kx-agent-test-%d" % os.getpid() + os.path.basename(pipes)
    fallback = "/tmp/kx-pipe-%d" % os.getuid()
    cases = [
        (dict(base, KX_PIPE_DIR=os.path.join(pipes, "explicit"), XDG_RUNTIME_DIR=runtime),
         os.path.join(pipes, "explicit", unique)),
        (dict(base, XDG_RUNTIME_DIR=runtime), os.path.join(runtime, "kx-pipe", unique)),
        (base, os.path.join(fallback, unique)),
    ]
    for env, expected in cases:
        shared = expected.startswith(fallback + "/")
        with shared_fallback_folder(fallback) if shared else contextlib.nullcontext():
            proc, line = start_with_env(root, env, unique)
            try:
                assert line.strip().endswith(" at " + expected), line
                assert ask(expected) == 200
                st = os.stat(os.path.dirname(expected))
                assert st.st_mode & 0o777 == 0o700 and st.st_uid == os.getuid()
                assert os.stat(expected).st_mode & 0o777 == 0o600
            finally:
                stop(proc)
            assert not os.path.exists(expected)  # the socket file goes with the agent
            lock = expected + ".lock"
            if shared and os.path.exists(lock):
                os.unlink(lock)


def test_a_socket_left_by_a_dead_agent_is_taken_over(workdir):
    root, pipes = workdir
    left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left.bind(os.path.join(pipes, "p"))
    left.close()  # the file stays, nobody listens
    proc, line = start_with_env(root, dict(os.environ, KX_PIPE_DIR=pipes), "p")
    try:
        assert "serving" in line
        assert ask(os.path.join(pipes, "p")) == 200
    finally:
        stop(proc)


def test_demo_makes_spaces_with_local_and_server_only_files(workdir):
    root, pipes = workdir
    demo = os.path.join(root, "demo")
    env = dict(os.environ, KX_PIPE_DIR=pipes)
    proc = subprocess.Popen([PYTHON, AGENT, "--demo", demo, "--pipe", "demo"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert "serving" in proc.stdout.readline().decode()
        spaces = sorted(set(os.listdir(os.path.join(demo, "server"))) - {".kx-agent-copies"})
        assert 2 <= len(spaces) <= 3
        assert any(not n.isascii() for n in spaces)
        con = open_agent_db(os.path.join(demo, "agent.db"))
        try:
            names = [r[0] for r in con.execute("SELECT Name FROM tbl_file")]
            sizes = [r[0] for r in con.execute("SELECT size FROM tbl_version")]
        finally:
            con.close()
        assert any(" " in n for n in names) and any(not n.isascii() for n in names)
        assert max(sizes) >= 32 << 20
        local_files = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(demo, "local"))
                       for f in fs]
        assert 0 < len(local_files) < len(sizes)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect(os.path.join(pipes, "demo"))
        s.sendall(b"GET /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n\r\n")
        assert "downloadTimeout" in json.loads(s.recv(4096).partition(b"\r\n\r\n")[2])
        s.close()
    finally:
        stop(proc)


def _folder(mode):
    def make(path):
        os.mkdir(path, 0o700)
        os.chmod(path, mode)
    return make


def _foreign_folder(path):
    os.mkdir(path, 0o700)
    os.chown(path, 65534, 65534)


PIPE_FOLDERS_REFUSED = [
    pytest.param(lambda path, own: os.symlink(own, path), id="a link to a private folder"),
    pytest.param(lambda path, own: _folder(0o755)(path), id="a folder of mode 0755"),
    pytest.param(lambda path, own: _folder(0o770)(path), id="a folder of mode 0770"),
    pytest.param(lambda path, own: _folder(0o701)(path), id="a folder of mode 0701"),
    pytest.param(lambda path, own: open(path, "w").close(), id="a file"),
    pytest.param(lambda path, own: _foreign_folder(path), id="a folder of another user",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to chown")),
]


@pytest.mark.parametrize("make", PIPE_FOLDERS_REFUSED)
def test_a_pipe_folder_that_is_not_private_stops_the_agent(workdir, make):
    """The drive's rule: a link in the folder's place (even one to a private folder of the
    user's), a folder open to group or others, another user's folder or a file is refused as it
    is, and nothing is made in it."""
    root, pipes = workdir
    own = os.path.join(pipes, "own")
    os.mkdir(own, 0o700)
    folder = os.path.join(pipes, "folder")
    make(folder, own)
    before = os.lstat(folder).st_mode
    os.makedirs(os.path.join(root, "server"))
    out = run_agent(["--server", os.path.join(root, "server"), "--local", os.path.join(root, "l"),
                     "--db", os.path.join(root, "db"), "--pipe", "p"],
                    dict(os.environ, KX_PIPE_DIR=folder))
    assert out.returncode == 2
    assert one_line(out.stderr) == \
        "kx-agent: pipe folder %s is not a private folder of this user" % folder
    assert os.lstat(folder).st_mode == before
    assert os.listdir(own) == []
    if os.path.isdir(folder) and not os.path.islink(folder):
        assert os.listdir(folder) == []


def test_a_fallback_pipe_folder_planted_as_a_link_stops_the_agent(workdir):
    """Without KX_PIPE_DIR and XDG_RUNTIME_DIR the folder is a guessable name in /tmp: a link
    planted there is refused even while it leads to a folder of the user's."""
    root, pipes = workdir
    own = os.path.join(pipes, "own")
    os.mkdir(own, 0o700)
    fallback = "/tmp/kx-pipe-%d" % os.getuid()
    env = dict(os.environ)
    env.pop("KX_PIPE_DIR", None)
    env.pop("XDG_RUNTIME_DIR", None)
    os.makedirs(os.path.join(root, "server"))
    lock = os.open("/tmp", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.lexists(fallback):
            pytest.skip("%s exists already" % fallback)
        os.symlink(own, fallback)
        try:
            out = run_agent(["--server", os.path.join(root, "server"), "--local",
                             os.path.join(root, "l"), "--db", os.path.join(root, "db"),
                             "--pipe", "p"], env)
        finally:
            os.unlink(fallback)
    finally:
        os.close(lock)
    assert out.returncode == 2
    assert "is not a private folder of this user" in one_line(out.stderr)
    assert os.listdir(own) == []
