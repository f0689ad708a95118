"""The parts of bench/drive/run.sh that talk to kx-agent or read the results:
  bench.py ctl PIPES JSON                          one control command, its answer on stdout
  bench.py first-byte PIPES DRIVE_SPACE SPACE RUNS the first byte of server-only files through the
                                                   drive beside the agent's own copy of the same
                                                   size, interleaved; JSON on stdout
  bench.py report RESULTS                          the table, the goals and the counts"""

import collections
import json
import os
import re
import socket
import statistics
import sys
import time

SIZES = (("4k", 4096), ("64m", 64 << 20))


def ctl_once(pipes, command):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(pipes, "control"))
    f = s.makefile("rwb")
    f.write(command.encode() + b"\n")
    f.flush()
    out = json.loads(f.readline())
    f.close()
    s.close()
    if not out.get("ok"):
        raise RuntimeError(out)
    return out


class Stream:
    """The agent's event stream, as the drive holds it."""

    def __init__(self, pipe):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(120)
        self.sock.connect(pipe)
        self.sock.sendall(b"GET /sse?events=FuseFileSystem HTTP/1.1\r\n\r\n")
        self.buf = b""

    def events(self):
        while True:
            while b"\n\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise RuntimeError("the event stream closed")
                self.buf += chunk
            block, _, self.buf = self.buf.partition(b"\n\n")
            for line in block.split(b"\n"):
                if line.startswith(b"data: "):
                    yield json.loads(line[6:])

    def wait(self, kind, file_id=None):
        for e in self.events():
            if e.get("event") == kind and (file_id is None or e.get("fileId") == file_id):
                return e

    def close(self):
        self.sock.close()


def agent_copy(pipe, space_id, file_id, rel):
    """From the download request to the agent's "FileChanged": what the drive waits for at least."""
    st = Stream(pipe)
    st.wait("SpaceAdded")
    t0 = time.monotonic()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(pipe)
    s.sendall(b"GET /api/fuseFileSystemAction?action=download&spaceId=%d&fileId=%d&filePath=%s"
              b" HTTP/1.1\r\n\r\n" % (space_id, file_id, rel.encode()))
    s.recv(4096)
    s.close()
    st.wait("FileChanged", file_id)
    elapsed = time.monotonic() - t0
    st.close()
    return elapsed


def drive_first_byte(path):
    t0 = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    try:
        if len(os.read(fd, 1)) != 1:
            raise RuntimeError("no first byte from " + path)
        return time.monotonic() - t0
    finally:
        os.close(fd)


def first_byte(pipes, drive_space, space, runs):
    pipe = os.path.join(pipes, "agent")
    out = {}
    for label, _size in SIZES:
        agent, drive = [], []
        for i in range(runs):
            rel = "/remote/%s-a%d" % (label, i)
            ids = ctl_once(pipes, json.dumps({"cmd": "id", "space": space, "path": rel}))
            agent.append(agent_copy(pipe, ids["spaceId"], ids["fileId"], rel))
            drive.append(drive_first_byte(os.path.join(drive_space, "remote",
                                                       "%s-d%d" % (label, i))))
        out[label] = {"agent": agent, "drive": drive}
    json.dump(out, sys.stdout)


# --- the report

ROWS = (("read-warm", "seq read 1 GiB, warm", 1024), ("read-cold", "seq read 1 GiB, cold", 1024),
        ("write", "seq write 256 MiB", 256), ("small", "read 1,000 x 4 KiB", None),
        ("ls", "ls -l of 10,000", None), ("create-delete", "create+delete 1,000", None),
        ("open-close", "open+close 1,000 known", None))
# (row, against, limit, what the limit means)
GOALS = (("read-warm", "native", 0.8, "speed >= 0.8x native"),
         ("ls", "native", 3.0, "time <= 3x native"),
         ("small", "bindfs", 1.0, "time <= bindfs"),
         ("create-delete", "bindfs", 1.0, "time <= bindfs"))
HEADER = re.compile(rb"^<\d+>\d{1,2}\(\d\d-\d\d \d\d:\d\d:\d\d (\w+)\):\[[^\]]*\] ?(.*)$")


def load(results, name):
    with open(os.path.join(results, name + ".json")) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def op_counts(path):
    """TRACE lines by operation name (the text before its '('), DEBUG lines by their first words."""
    ops, other = collections.Counter(), collections.Counter()
    with open(path, "rb") as f:
        for line in f:
            m = HEADER.match(line.rstrip(b"\n"))
            if not m:
                continue
            tag, text = m.group(1).decode(), m.group(2).decode(errors="replace")
            # An operation's entry line, not its "name() : handle" line that follows.
            if tag == "TRACE" and re.match(r"^\w+\(", text) and not re.match(r"^\w+\(\) : ", text):
                ops[text.split("(", 1)[0]] += 1
            else:
                other["%s %s" % (tag, " ".join(re.split(r"[\s:(\"]+", text)[:2]))] += 1
    return ops, other


def report(results):
    print("%-26s %12s %12s %12s %11s %11s" % ("test", "native", "bindfs", "drive",
                                              "drive/nat.", "drive/bindfs"))
    ratios = {}
    for name, label, mib in ROWS:
        if not os.path.exists(os.path.join(results, name + ".json")):
            continue
        r = load(results, name)
        n, b, d = (r[t]["mean"] for t in ("native", "bindfs", "drive"))
        spread = max(r[t]["stddev"] / r[t]["mean"] for t in ("native", "bindfs", "drive")
                     if r[t].get("stddev") is not None)
        if mib:  # throughput: ratios as the drive's speed over the other's
            fmt = lambda s: "%8.2f GB/s" % (mib / 1024 / s)
            ratios[name] = {"native": n / d, "bindfs": b / d}
        else:    # time: ratios as the drive's time over the other's
            fmt = lambda s: "%8.1f ms" % (s * 1000)
            ratios[name] = {"native": d / n, "bindfs": d / b}
        print("%-26s %12s %12s %12s %10.2fx %10.2fx   (sd up to %2.0f%%)"
              % (label, fmt(n), fmt(b), fmt(d), ratios[name]["native"], ratios[name]["bindfs"],
                 spread * 100))
    print("throughput rows: the drive's speed as a fraction of the other's; time rows: the "
          "drive's time over the other's")

    fb, fb_met = {}, {}
    if os.path.exists(os.path.join(results, "first-byte.json")):
        with open(os.path.join(results, "first-byte.json")) as f:
            fb = json.load(f)
    if fb:
        print()
        print("%-26s %12s %12s %12s %12s" % ("first byte, server-only", "agent copy", "drive",
                                             "drive-agent", "goal"))
        for label, _size in SIZES:
            a = statistics.median(fb[label]["agent"])
            d = statistics.median(fb[label]["drive"])
            fb_met[label] = d <= a + 0.005
            print("%-26s %9.1f ms %9.1f ms %9.1f ms %12s" % (
                label, a * 1000, d * 1000, (d - a) * 1000,
                "met" if fb_met[label] else "MISSED"))
        print("(medians of %d runs each, agent and drive interleaved; goal: drive <= agent + 5 ms)"
              % len(fb["4k"]["agent"]))

    print()
    print("goals:")
    for name, against, limit, text in GOALS:
        if name not in ratios:
            continue
        v = ratios[name][against]
        met = v >= limit if name.startswith("read") else v <= limit
        print("  %-16s %-24s %5.2fx  %s" % (name, text, v, "met" if met else "MISSED"))
    for label in fb_met:
        print("  %-16s %-24s %8s  %s" % ("first-byte " + label, "<= agent copy + 5 ms", "",
                                         "met" if fb_met[label] else "MISSED"))

    counts = os.path.join(results, "counts")
    if os.path.isdir(counts):
        print()
        print("one run of each test on the drive at trace level: its operations, and the agent's"
              " requests")
        for name, label, _mib in ROWS:
            log = os.path.join(counts, name + ".log")
            if not os.path.exists(log):
                continue
            ops, other = op_counts(log)
            with open(os.path.join(counts, name + ".requests.json")) as f:
                reqs = collections.Counter(
                    (re.search(r"action=(\w+)", r.get("url") or "") or
                     re.search(r"(/[\w/]+)", r.get("url") or "-")).group(1)
                    for r in json.load(f))
            print("  %s: %s" % (label, ", ".join("%s %d" % kv for kv in ops.most_common())
                                or "no operation lines"))
            if other:
                print("    other lines: %s" % ", ".join("%s %d" % kv
                                                      for kv in other.most_common(6)))
            print("    agent requests: %s" % (", ".join("%s %d" % kv for kv in reqs.most_common())
                                               or "none"))


def perf_tops(results):
    folder = os.path.join(results, "perf")
    if not os.path.isdir(folder):
        return
    print()
    print("one run of each test on the drive under perf record: the drive's time by library and"
          " by symbol")

    def top(path, count):
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                m = re.match(r"^\s*([\d.]+%)\s+(.*?)[\s-]*$", line)
                if m:
                    text = re.sub(r"^\[[.k]\]\s+", "", m.group(2))
                    out.append("%s %s" % (m.group(1), text[:60]))
        return out[:count]
    for name, label, _mib in ROWS:
        dsos = top(os.path.join(folder, name + ".dso.txt"), 5)
        if not dsos:
            continue
        print("  %s: %s" % (label, ", ".join(dsos)))
        print("    %s" % ", ".join(top(os.path.join(folder, name + ".symbol.txt"), 6)))


def main():
    cmd = sys.argv[1]
    if cmd == "ctl":
        print(json.dumps(ctl_once(sys.argv[2], sys.argv[3])))
    elif cmd == "first-byte":
        first_byte(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif cmd == "report":
        report(sys.argv[2])
        perf_tops(sys.argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
