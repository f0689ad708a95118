#!/bin/bash
# The kit's passthrough host against the folder itself and bindfs over the same folder, in one
# run: sequential read of a 1 GiB file (warm and cold), sequential write of 256 MiB, reading
# 1,000 files of 4 KiB, ls -l of 10,000 entries, create and delete of 1,000 files.
#   bench/kit/run.sh [build folder]     (needs root for drop_caches; bindfs, hyperfine)
# KX_BENCH_RUNS (default 10) runs per row; KX_BENCH_ONLY a regular expression of the test names
# to run (read-warm read-cold write small ls create-delete).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/kit-bench}
work=${KX_BENCH_DIR:-$root/build/kit-bench-data}
runs=${KX_BENCH_RUNS:-10}
only=${KX_BENCH_ONLY:-.}

for tool in bindfs hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y bindfs hyperfine)"; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kit_passthrough -j6 >/dev/null

src=$work/src
mkdir -p "$src/small" "$src/many" "$work/bindfs" "$work/drives" "$work/results"
# Rows of an earlier run would stand beside this one's.
rm -f "$work"/results/*.json
if [ ! -f "$src/big.bin" ] || [ "$(stat -c %s "$src/big.bin")" != 1073741824 ]; then
    dd if=/dev/urandom of="$src/big.bin" bs=1M count=1024 status=none
fi
if [ ! -f "$src/small/f999" ]; then
    for i in $(seq 0 999); do head -c 4096 /dev/urandom > "$src/small/f$i"; done
fi
if [ ! -f "$src/many/e9999" ]; then
    (cd "$src/many" && seq -f 'e%g' 0 9999 | xargs touch)
fi

kitpid=
cleanup() {
    [ -n "$kitpid" ] && kill -TERM "$kitpid" 2>/dev/null && wait "$kitpid" 2>/dev/null || true
    mountpoint -q "$work/bindfs" && fusermount3 -u "$work/bindfs" || true
}
trap cleanup EXIT

bindfs "$src" "$work/bindfs"
KX_DRIVES_DIR=$work/drives "$build/bench/kit/kit_passthrough" "$src" K > "$work/kit.out" &
kitpid=$!
for _ in $(seq 100); do grep -q ready "$work/kit.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/kit.out" || { echo "the kit did not mount"; exit 1; }

declare -A dir=([native]=$src [bindfs]=$work/bindfs [kit]=$work/drives/K)
drop='sync; echo 3 > /proc/sys/vm/drop_caches'

# One hyperfine call per test with the three targets side by side, so that they meet the same
# machine state.
measure() {  # name command-with-@ [prepare-with-@]
    local name=$1 cmd=$2 prepare=${3:-true} args=()
    [[ $name =~ $only ]] || return 0
    for t in native bindfs kit; do
        args+=(--command-name "$t" --prepare "sh -c '${prepare//@/${dir[$t]}}'" "sh -c '${cmd//@/${dir[$t]}}'")
    done
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/results/$name.json" \
        "${args[@]}" >/dev/null 2>&1
}

for t in native bindfs kit; do mkdir -p "${dir[$t]}/cd"; done
measure read-warm "dd if=@/big.bin of=/dev/null bs=1M status=none"
measure read-cold "dd if=@/big.bin of=/dev/null bs=1M status=none" "$drop"
measure write "dd if=/dev/zero of=@/w.bin bs=1M count=256 status=none" "rm -f @/w.bin"
for t in native bindfs kit; do rm -f "${dir[$t]}/w.bin"; done
measure small "cat @/small/* > /dev/null"
measure ls "ls -l @/many > /dev/null"
measure create-delete "cd @/cd && seq -f f%g 1000 | xargs touch && seq -f f%g 1000 | xargs rm -f"

python3 - "$work/results" <<'PY'
import json, sys, os
res = sys.argv[1]
rows = [("read-warm", "seq read 1 GiB, warm", 1024), ("read-cold", "seq read 1 GiB, cold", 1024),
        ("write", "seq write 256 MiB", 256), ("small", "read 1,000 x 4 KiB", None),
        ("ls", "ls -l of 10,000", None), ("create-delete", "create+delete 1,000", None)]
def present(name):
    return os.path.exists(os.path.join(res, f"{name}.json"))
def mean(name, t):
    with open(os.path.join(res, f"{name}.json")) as f:
        return next(r["mean"] for r in json.load(f)["results"] if r["command"] == t)
print(f"{'test':24} {'native':>12} {'bindfs':>12} {'kit':>12} {'kit/native':>11} {'kit/bindfs':>11}")
for name, label, mib in rows:
    if not present(name):
        continue
    n, b, k = (mean(name, t) for t in ("native", "bindfs", "kit"))
    if mib:  # throughput: higher is better, ratios as speed
        fmt = lambda s: f"{mib / 1024 / s:8.2f} GB/s"
        print(f"{label:24} {fmt(n):>12} {fmt(b):>12} {fmt(k):>12} {n / k:10.2f}x {b / k:10.2f}x")
    else:    # time: ratios as kit time over the other's
        fmt = lambda s: f"{s * 1000:8.1f} ms"
        print(f"{label:24} {fmt(n):>12} {fmt(b):>12} {fmt(k):>12} {k / n:10.2f}x {k / b:10.2f}x")
print("throughput rows: kit speed as a fraction of the other's; time rows: kit time over the other's")
PY
