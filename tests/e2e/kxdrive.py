"""The whole drive for end-to-end tests: a real kx-agent, the real ferrylinker mounted over it and
real programs on the mount. Every test gets its own folders (server, local copies, agent database,
pipes, drives, registry, kit state), so tests and copies of one test can run side by side."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
FERRYLINKER = os.environ.get("FERRYLINKER", "")
AGENT = os.environ.get("KX_AGENT") or os.path.join(TOP, "agent", "kx-agent")
PYTHON = "/usr/bin/python3"
# A ThreadSanitizer build runs the program 5 to 15 times slower; every time bound of the tests is
# multiplied by this factor, so that the same checks hold in that build.
TIME_FACTOR = float(os.environ.get("KX_TIME_FACTOR") or "1")
# Generous: the machine is shared and the sanitizer build is slow.
WAIT = 60.0 * TIME_FACTOR
# The sanitizers' option variables, each with the prefix of the report files a test's programs
# write into its folder (the runtime adds ".<pid>").
SANITIZER_LOGS = (("TSAN_OPTIONS", "tsan"), ("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan"))
USER = "e2e"
LETTER = "K"

# Written right after the console handler is installed: from then on Ctrl-C tears the drive down
# (before it, the signal's default action ends the process and the kit's auto-unmount removes the
# mount).
READY_LINE = "SHChangeNotify(SHCNE_DRIVEADD"

LOG_HEADER = re.compile(
    r"^<\d+>\d{1,2}\(\d\d-\d\d \d\d:\d\d:\d\d (INFO|ERR|HTTPCONS|WARN|DEBUG|TRACE|DBCon|\?\?)\)"
    r":\[0:[0-9A-F]{8}\]")


def bound(seconds):
    """A time bound of a test, in the time of the build under test."""
    return seconds * TIME_FACTOR


def wait_for(predicate, what, timeout=WAIT, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def fuse_unusable_reason():
    """None when /dev/fuse opens for reading and writing, as every mount needs (libfuse opens it
    itself and has no other way when that fails); else why not. A device that is there but
    refuses this process (its mode, a device policy) is not reported as absent."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC))
        return None
    except FileNotFoundError:
        return "/dev/fuse is absent: no FUSE mount can be made"
    except OSError as e:
        return "/dev/fuse is present but cannot be opened (%s): no FUSE mount can be made" % (
            e.strerror)


# CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH: what lets root pass file modes and folder rights.
MODE_OVERRIDE_CAPS = (1 << 1) | (1 << 2)


def overrides_file_modes():
    """True when this process passes file modes as root does (either capability in effect)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16) & MODE_OVERRIDE_CAPS != 0
    return os.geteuid() == 0


def test_root():
    base = os.environ.get("KX_TEST_TMP") or "/tmp"
    os.makedirs(base, exist_ok=True)
    return base


def run(*cmd, timeout=WAIT, check=True, env=None, input=None, cwd=None):
    """A real program, with a bound: a hung request on the mount fails the test instead of
    hanging it (a killed process leaves a FUSE wait)."""
    p = subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout, env=env, input=input, cwd=cwd)
    if check and p.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(map(str, cmd)), p.returncode,
                                                    p.stderr.decode(errors="replace")))
    return p


# Runs a command as an ordinary user's program runs, without root's override of file modes.
WITHOUT_OVERRIDE = os.path.join(HERE, "without-override")


def mount_entries():
    """(mount point, file-system type) of every mount this process sees."""
    out = []
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            fields = line.split(b" ")
            sep = fields.index(b"-")
            point = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), fields[4])
            out.append((point.decode(errors="surrogateescape"), fields[sep + 1].decode()))
    return out


def is_mounted(folder):
    real = os.path.realpath(folder)
    return any(p == real and t == "fuse.ferrylinker" for p, t in mount_entries())


class Agent:
    """One kx-agent with its own server, local, database and pipe folders."""

    def __init__(self, root, pipe_dir, settings=None, demo=None, scan_ms=50):
        self.root = root
        self.scan_ms = scan_ms
        self.pipe_dir = pipe_dir
        self.demo = demo
        self.server = os.path.join(demo or root, "server")
        self.local = os.path.join(demo or root, "local")
        self.db = os.path.join(demo or root, "agent.db")
        self.settings = settings if settings is not None else {
            "loggingLevel": 3, "downloadTimeout": 20}
        self.proc = None
        self.ctl_sock = None
        self.ctl_file = None
        self.stderr_path = os.path.join(root, "agent.err")
        os.makedirs(self.server, exist_ok=True)

    # -- the folders
    def put_server(self, space, rel, data):
        path = self.server_path(space, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

    def put_local(self, space, rel, data):
        """A local copy that the space has from the start (also on the server)."""
        self.put_server(space, rel, data)
        path = self.local_path(space, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(self.server_path(space, rel), path)

    def server_path(self, space, rel):
        return os.path.join(self.server, space, rel.lstrip("/"))

    def local_path(self, space, rel):
        return os.path.join(self.local, space, rel.lstrip("/"))

    def spaces(self):
        """The names of the spaces' server folders, beside which the agent keeps one of its own
        for what it writes to the server."""
        return sorted(n for n in os.listdir(self.server) if n != ".kx-agent-copies")

    def copy_size(self):
        """The bytes written of the copies in progress, which the agent keeps in a folder of its
        own beside the spaces' local folders until they are whole."""
        staging = os.path.join(self.local, ".kx-agent-copies")
        total = 0
        for name in (os.listdir(staging) if os.path.isdir(staging) else []):
            try:
                total += os.path.getsize(os.path.join(staging, name))
            except FileNotFoundError:
                pass  # put in place or dropped meanwhile
        return total

    # -- the process
    def command(self):
        if self.demo:
            return [PYTHON, AGENT, "--demo", self.demo, "--pipe", "agent", "--control", "control"]
        return [PYTHON, AGENT, "--server", self.server, "--local", self.local, "--db", self.db,
                "--pipe", "agent", "--control", "control", "--settings",
                json.dumps(self.settings), "--scan-ms", str(self.scan_ms)]

    def start(self):
        env = dict(os.environ, KX_PIPE_DIR=self.pipe_dir)
        err = open(self.stderr_path, "ab")
        try:
            self.proc = subprocess.Popen(self.command(), env=env, stdout=subprocess.PIPE,
                                         stderr=err)
        finally:
            err.close()
        first = self.proc.stdout.readline()
        if not first.startswith(b"kx-agent: serving"):
            self.proc.wait(WAIT)
            with open(self.stderr_path, "rb") as f:
                raise AssertionError("agent did not start: %r %r" % (first, f.read()))
        self.ctl_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl_sock.settimeout(WAIT)
        self.ctl_sock.connect(os.path.join(self.pipe_dir, "control"))
        self.ctl_file = self.ctl_sock.makefile("rwb")
        return self

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, sig=signal.SIGTERM):
        if self.ctl_file is not None:
            self.ctl_file.close()
            self.ctl_sock.close()
            self.ctl_file = self.ctl_sock = None
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)
        self.proc.stdout.close()
        rc, self.proc = self.proc.returncode, None
        return rc

    # -- the control socket
    def ctl(self, **cmd):
        self.ctl_file.write(json.dumps(cmd).encode("utf-8") + b"\n")
        self.ctl_file.flush()
        line = self.ctl_file.readline()
        assert line, "control socket closed"
        out = json.loads(line)
        assert out.get("ok"), out
        return out

    def streams(self):
        """The number of open event streams (raw text of nothing reaches none of them)."""
        return self.ctl(cmd="raw", data="")["streams"]

    def file_id(self, space, rel):
        return self.ctl(cmd="id", space=space, path=rel)["fileId"]

    def requests(self):
        return self.ctl(cmd="requests")["requests"]

    def actions(self, name):
        """The fuseFileSystemAction requests of one action, in order."""
        return [r for r in self.requests()
                if r.get("url") and ("action=" + name) in r["url"]]


class Drive:
    """The real ferrylinker in mount mode over an Agent, in the environment that names its own
    pipe, drives, registry and kit folders."""

    def __init__(self, root, agent, letter=LETTER, wrapper=()):
        self.root = root
        self.agent = agent
        self.letter = letter
        # A command the program runs under, such as [WITHOUT_OVERRIDE].
        self.wrapper = list(wrapper)
        self.drives = os.path.join(root, "drives")
        self.registry = os.path.join(root, "registry")
        self.kit = os.path.join(root, "kit")
        self.log = os.path.join(root, "fuse.log")
        self.stdout_path = os.path.join(root, "drive.out")
        self.stderr_path = os.path.join(root, "drive.err")
        self.proc = None
        self.set_registry(letter)

    @property
    def path(self):
        return os.path.join(self.drives, self.letter.upper())

    def env(self):
        return dict(os.environ, KX_PIPE_DIR=self.agent.pipe_dir, KX_DRIVES_DIR=self.drives,
                    KX_REGISTRY_DIR=self.registry, KX_KIT_DIR=self.kit, USER=USER)

    def set_registry(self, text):
        key = os.path.join(self.registry, "HKEY_CURRENT_USER", "SOFTWARE", "kestrelix",
                           "ferrylinker")
        os.makedirs(key, exist_ok=True)
        with open(os.path.join(key, "Drive.REG_SZ"), "w") as f:
            f.write(text)

    def args(self, *extra, watchdog=True, auto_delete=None):
        a = self.wrapper + [FERRYLINKER, "-p", "agent", "-db", self.agent.db, "-s", self.agent.local,
             "-l", self.log, "-ll", "3"]
        if watchdog:
            a += ["-t", str(self.agent.pid)]
        if auto_delete is not None:
            a += ["-ad", str(auto_delete)]
        return a + list(extra)

    def start(self, *extra, watchdog=True, auto_delete=None, wait=True, spaces=True):
        out = open(self.stdout_path, "ab")
        err = open(self.stderr_path, "ab")
        try:
            self.proc = subprocess.Popen(self.args(*extra, watchdog=watchdog,
                                                   auto_delete=auto_delete),
                                         env=self.env(), stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        finally:
            out.close()
            err.close()
        if wait:
            self.wait_mounted()
            if spaces:
                self.wait_spaces()
        return self

    def wait_spaces(self):
        """Until the root shows every space: they arrive with the agent's event stream, after
        the mount."""
        expected = self.agent.spaces()

        def listed():
            p = run("ls", "-1A", self.path, check=False)
            return p.returncode == 0 and sorted(p.stdout.decode().split("\n")[:-1]) == expected
        wait_for(listed, "the spaces %s on the drive" % expected, interval=0.05)

    def wait_mounted(self):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("ferrylinker ended with %d before mounting:\n%s" %
                                     (self.proc.returncode, self.output()))
            return is_mounted(self.path) and READY_LINE in self.log_text()
        wait_for(up, "the drive to mount")

    def mounted(self):
        return is_mounted(self.path)

    def output(self):
        parts = []
        for p in (self.stdout_path, self.stderr_path, self.log):
            if os.path.exists(p):
                with open(p, "rb") as f:
                    parts.append("--- %s\n%s" % (os.path.basename(p),
                                                 f.read()[-20000:].decode(errors="replace")))
        return "\n".join(parts)

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, text, timeout=WAIT):
        return wait_for(lambda: text in self.log_text(), "%r in the log" % text, timeout)

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("ferrylinker did not end:\n" + self.output())

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        """Ctrl-C and the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait_exit()

    def at(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        """Whatever happened: no process and no mount left behind."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)
        if self.mounted():
            subprocess.run(["fusermount3", "-u", "-z", self.path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=WAIT)


def click(pipe_dir, file_id):
    """The shell extension's click: 8 bytes (the file id little-endian in the last four) on the
    per-user click pipe, answered with "OK"."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(WAIT)
    try:
        s.connect(os.path.join(pipe_dir, "ferrylinker-%s-fuse" % USER))
        s.send(b"\0\0\0\0" + struct.pack("<I", file_id))
        return s.recv(16)
    finally:
        s.close()


class Workspace:
    """The folders of one test: a unique root on the build disk (user xattrs) and a short pipe
    folder in /tmp (a socket path holds 107 bytes)."""

    def __init__(self, name):
        safe = re.sub(r"[^A-Za-z0-9_]", "_", name)[:40]
        self.root = tempfile.mkdtemp(prefix="kx-e2e-%s-" % safe, dir=test_root())
        self.pipes = tempfile.mkdtemp(prefix="kxe-", dir="/tmp")
        os.chmod(self.pipes, 0o700)

    def sanitizer_options(self):
        """The sanitizers' option variables for every program of the test: the caller's, with the
        reports written to files in the test's folder. A program that a test kills or stops, or
        that ends with the mount while nobody checks its exit code or its standard error, still
        leaves its report there (a leak report too, when it ends by exit)."""
        options = {}
        for variable, prefix in SANITIZER_LOGS:
            own = "log_path=" + os.path.join(self.root, prefix)
            options[variable] = (os.environ.get(variable, "") + ":" + own).strip(":")
        return options

    def sanitizer_reports(self):
        """The text of every sanitizer report a program of the test wrote."""
        prefixes = tuple(prefix + "." for _, prefix in SANITIZER_LOGS)
        texts = []
        for name in sorted(os.listdir(self.root)):
            if name.startswith(prefixes):
                with open(os.path.join(self.root, name), "rb") as f:
                    texts.append("--- %s\n%s" % (name, f.read()[-40000:].decode(errors="replace")))
        return texts

    def remove(self):
        for folder in (self.root, self.pipes):
            # Read-only entries must not keep the tree alive.
            for dirpath, dirnames, _ in os.walk(folder):
                for d in dirnames:
                    try:
                        os.chmod(os.path.join(dirpath, d), 0o700)
                    except OSError:
                        pass
            shutil.rmtree(folder, ignore_errors=True)
