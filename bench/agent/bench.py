"""Measures the stand-in agent: getSettings requests per second, each on a new connection, and
the download copy rate of a 256 MiB file (request to "FileChanged")."""

import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "agent", "kx-agent")
REQUEST = b"GET /api/fuseFileSystemAction?action=getSettings HTTP/1.1\r\n\r\n"


def one_request(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(REQUEST)
    out = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    s.close()
    if not out.startswith(b"HTTP/1.1 200 OK\r\n"):
        raise RuntimeError("bad reply %r" % out)


def client(path, count, start_at):
    while time.time() < start_at:
        time.sleep(0.001)
    for _ in range(count):
        one_request(path)


def requests_per_second(path, clients, per_client):
    start_at = time.time() + 0.5
    procs = [multiprocessing.Process(target=client, args=(path, per_client, start_at))
             for _ in range(clients)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
        if p.exitcode != 0:
            raise RuntimeError("a client failed")
    return clients * per_client / (time.time() - start_at)


class Stream:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b"GET /sse?events=FuseFileSystem HTTP/1.1\r\n\r\n")
        self.buf = b""

    def wait_for(self, text):
        while text not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("stream closed")
            self.buf += chunk
        self.buf = self.buf.partition(text)[2]


def ctl(sock_file, **cmd):
    sock_file.write(json.dumps(cmd).encode() + b"\n")
    sock_file.flush()
    out = json.loads(sock_file.readline())
    if not out["ok"]:
        raise RuntimeError(out)
    return out


def main():
    base = os.environ.get("KX_BENCH_TMP") or tempfile.gettempdir()
    root = tempfile.mkdtemp(prefix="kx-agent-bench-", dir=base)
    pipes = tempfile.mkdtemp(prefix="kxb-", dir="/tmp")
    size = 256 << 20
    os.makedirs(os.path.join(root, "server", "S"))
    with open(os.path.join(root, "server", "S", "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(block)
    env = dict(os.environ, KX_PIPE_DIR=pipes)
    proc = subprocess.Popen([sys.executable, AGENT, "--server", os.path.join(root, "server"),
                             "--local", os.path.join(root, "local"), "--db",
                             os.path.join(root, "agent.db"), "--pipe", "a", "--control", "c"],
                            env=env, stdout=subprocess.PIPE)
    try:
        proc.stdout.readline()
        pipe = os.path.join(pipes, "a")
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(os.path.join(pipes, "c"))
        cf = c.makefile("rwb")

        for clients in (1, 4):
            rps = requests_per_second(pipe, clients, 3000)
            print("getSettings, new connection each, %d client(s): %.0f requests/s" % (clients, rps))
        ctl(cf, cmd="requests")  # the log is kept; the agent has stayed responsive

        fid = ctl(cf, cmd="id", space="S", path="/big.bin")["fileId"]
        rates = []
        for _ in range(3):
            st = Stream(pipe)
            st.wait_for(b'"SpaceAdded"')
            t0 = time.monotonic()
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(pipe)
            s.sendall(b"GET /api/fuseFileSystemAction?action=download&spaceId=1&fileId=%d"
                      b"&filePath=/big.bin HTTP/1.1\r\n\r\n" % fid)
            s.recv(4096)
            s.close()
            st.wait_for(b'"FileChanged"')
            elapsed = time.monotonic() - t0
            rates.append(size / elapsed / 1e6)
            st.sock.close()
            # The agent's own removal of the copy (a plain unlink would read as a deletion).
            body = b'{"id":%d,"recursive":false}\n' % fid
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(pipe)
            s.sendall(b"POST /api/removeLocallyFile HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
            s.recv(4096)
            s.close()
        print("download of 256 MiB: %s MB/s (best %.0f MB/s)"
              % (", ".join("%.0f" % r for r in rates), max(rates)))
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(pipes, ignore_errors=True)


if __name__ == "__main__":
    main()
