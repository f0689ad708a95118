"""Data integrity through the drive: random writes, reads, truncations, renames and reopenings of
local copies on the mount, each step checked against the same step on a plain folder, by one
process over several seeds and by 8 processes on files of their own at once."""

import multiprocessing
import os
import random

import pytest

from kxdrive import bound

# Seeds and the operations per seed; KX_INTEGRITY_OPS changes the total (split over the random seeds).
SEEDS = (1, 2, 3, 4)
TOTAL_OPS = int(os.environ.get("KX_INTEGRITY_OPS", "100000"))
PROCESSES = 8
# Files stay small, so that every step can compare the whole file in one read.
MAX_SIZE = 96 * 1024
NAMES = 4


class Mismatch(AssertionError):
    pass


def run_sequence(mount_dir, plain_dir, seed, ops):
    """Runs `ops` random steps on one file in each folder and compares after every step. Returns
    the count of each kind of step; raises Mismatch with its random seed and step on a difference."""
    rng = random.Random(seed)
    names = ["f%d-%d" % (seed, k) for k in range(NAMES)]
    current = 0
    counts = {}
    # The last steps, for the report of a difference.
    history = []
    flags = os.O_RDWR | os.O_CREAT

    def paths(index):
        return os.path.join(mount_dir, names[index]), os.path.join(plain_dir, names[index])

    m_path, p_path = paths(current)
    fm = os.open(m_path, flags, 0o644)
    fp = os.open(p_path, flags, 0o644)

    def check(step, what):
        size_m = os.fstat(fm).st_size
        size_p = os.fstat(fp).st_size
        if size_m != size_p:
            raise Mismatch("seed %d step %d (%s): size %d on the drive, %d in the plain folder; "
                           "last steps %s" % (seed, step, what, size_m, size_p, history[-12:]))
        data_m = os.pread(fm, MAX_SIZE + 16384, 0)
        data_p = os.pread(fp, MAX_SIZE + 16384, 0)
        if data_m != data_p:
            at = next((i for i, (a, b) in enumerate(zip(data_m, data_p)) if a != b),
                      min(len(data_m), len(data_p)))
            raise Mismatch("seed %d step %d (%s): contents differ from byte %d (%d and %d bytes); "
                           "last steps %s" % (seed, step, what, at, len(data_m), len(data_p),
                                              history[-12:]))

    try:
        for step in range(ops):
            size = os.fstat(fp).st_size
            kind = rng.choices(("write", "read", "truncate", "rename", "reopen"),
                               weights=(45, 25, 12, 8, 10))[0]
            counts[kind] = counts.get(kind, 0) + 1
            if kind == "write":
                offset = rng.randrange(0, min(size + 4096, MAX_SIZE - 1))
                length = rng.randrange(1, min(8192, MAX_SIZE - offset) + 1)
                data = rng.randbytes(length)
                history.append(("write", offset, length, size))
                wm = os.pwrite(fm, data, offset)
                wp = os.pwrite(fp, data, offset)
                if wm != wp:
                    raise Mismatch("seed %d step %d: write of %d at %d wrote %d, plain %d"
                                   % (seed, step, length, offset, wm, wp))
            elif kind == "read":
                offset = rng.randrange(0, size + 2048)
                length = rng.randrange(1, 16384)
                history.append(("read", offset, length, size))
                rm = os.pread(fm, length, offset)
                rp = os.pread(fp, length, offset)
                if rm != rp:
                    raise Mismatch("seed %d step %d: read of %d at %d differs" %
                                   (seed, step, length, offset))
            elif kind == "truncate":
                new = rng.choice((0, rng.randrange(0, MAX_SIZE), max(0, size - 1), size + 1))
                by_path = rng.random() >= 0.5
                history.append(("truncate by path" if by_path else "truncate", new, size))
                if not by_path:
                    os.ftruncate(fm, new)
                    os.ftruncate(fp, new)
                else:
                    os.truncate(paths(current)[0], new)
                    os.truncate(paths(current)[1], new)
            elif kind == "rename":
                target = rng.choice([k for k in range(NAMES) if k != current])
                old_m, old_p = paths(current)
                new_m, new_p = paths(target)
                history.append(("rename", names[current], names[target]))
                os.rename(old_m, new_m)
                os.rename(old_p, new_p)
                current = target
            else:
                history.append(("reopen",))
                os.close(fm)
                os.close(fp)
                fm = fp = -1
                m_path, p_path = paths(current)
                fm = os.open(m_path, os.O_RDWR)
                fp = os.open(p_path, os.O_RDWR)
            check(step, kind)
    finally:
        for fd in (fm, fp):
            if fd >= 0:
                os.close(fd)
    # What the drive leaves in the space's local folder after the last close is the whole file.
    with open(paths(current)[0], "rb") as f:
        through_drive = f.read()
    with open(paths(current)[1], "rb") as f:
        plain = f.read()
    if through_drive != plain:
        raise Mismatch("seed %d: the file differs after the last close" % seed)
    return counts


def worker(mount_dir, plain_dir, seed, ops, results):
    try:
        results.put((seed, run_sequence(mount_dir, plain_dir, seed, ops), None))
    except BaseException as e:  # reported to the parent, which fails the test
        results.put((seed, None, "%s: %s" % (type(e).__name__, e)))


def folders(drive, workspace, name):
    mount_dir = drive.at("Team", name)
    plain_dir = os.path.join(workspace.root, "plain-" + name)
    os.mkdir(mount_dir)
    os.mkdir(plain_dir)
    return mount_dir, plain_dir


def local_copy_matches(drive, name, plain_dir):
    local_dir = drive.agent.local_path("Team", name)
    for entry in sorted(os.listdir(plain_dir)):
        with open(os.path.join(plain_dir, entry), "rb") as f:
            plain = f.read()
        with open(os.path.join(local_dir, entry), "rb") as f:
            assert f.read() == plain, "the local copy of %s differs" % entry
    assert sorted(os.listdir(local_dir)) == sorted(os.listdir(plain_dir))


@pytest.mark.bound(900)
def test_one_process_over_several_seeds(drive, workspace):
    mount_dir, plain_dir = folders(drive, workspace, "integrity")
    per_seed = max(1, TOTAL_OPS // len(SEEDS))
    total = {}
    for seed in SEEDS:
        for kind, n in run_sequence(mount_dir, plain_dir, seed, per_seed).items():
            total[kind] = total.get(kind, 0) + n
    print("integrity: %d operations, seeds %s, %s" % (sum(total.values()), SEEDS, total))
    local_copy_matches(drive, "integrity", plain_dir)
    assert drive.mounted()


@pytest.mark.bound(900)
def test_eight_processes_on_files_of_their_own(drive, workspace):
    mount_dir, plain_dir = folders(drive, workspace, "parallel")
    per_process = max(1, TOTAL_OPS // (2 * PROCESSES))
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    seeds = [100 + i for i in range(PROCESSES)]
    procs = [ctx.Process(target=worker, args=(mount_dir, plain_dir, s, per_process, results))
             for s in seeds]
    for p in procs:
        p.start()
    outcomes = [results.get(timeout=bound(800)) for _ in procs]
    for p in procs:
        p.join(60)
    failures = [(seed, error) for seed, _, error in outcomes if error]
    assert not failures, failures
    ops = sum(sum(counts.values()) for _, counts, _ in outcomes)
    print("integrity: %d operations in %d processes, seeds %s" % (ops, PROCESSES, seeds))
    local_copy_matches(drive, "parallel", plain_dir)
    assert drive.mounted()
