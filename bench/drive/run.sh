#!/bin/bash
# The whole drive (ferrylinker over kx-agent's spaces) against the local folder itself and bindfs
# over the same folder, in one run: sequential read of a 1 GiB local copy (warm and cold),
# sequential write of 256 MiB, reading 1,000 local files of 4 KiB, ls -l of 10,000 entries (half
# local, half server-only; native and bindfs list the 5,000 local ones), create and delete of
# 1,000 files, an open+close loop over 1,000 files the agent knows, and the first byte of a
# server-only 4 KiB and 64 MiB file beside the agent's own copy time. Then one pass at trace level
# that counts the drive's operations and the agent's requests for each test.
#   bench/drive/run.sh [build folder]     (root for drop_caches; bindfs, hyperfine: KX_BENCH_DEPS=1
#                                          scripts/install-deps)
# KX_BENCH_RUNS (default 10) runs per row; KX_BENCH_DIR the data folder (default below the build
# folder; removed at the end unless KX_BENCH_KEEP=1, which also reuses its big files).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/drive-bench}
work=${KX_BENCH_DIR:-$build/drive-bench-data}
runs=${KX_BENCH_RUNS:-10}
keep=${KX_BENCH_KEEP:-0}
only=${KX_BENCH_ONLY:-.}  # a regular expression of the test names to run (first-byte among them)
here=$root/bench/drive
agent=$root/agent/kx-agent
letter=K
space=S

for tool in bindfs hyperfine python3 fusermount3; do
    command -v "$tool" >/dev/null || {
        echo "missing $tool (KX_BENCH_DEPS=1 scripts/install-deps)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "the cold read drops the page cache: run as root"; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ferrylinker -j6 >/dev/null
program=$build/src/host/main/ferrylinker

mkdir -p "$work"
work=$(cd "$work" && pwd)
server=$work/server/$space
local=$work/local/$space
drives=$work/drives
bindmnt=$work/bindfs
results=$work/results
# A pipe is a socket file whose path must stay short.
pipes=$(mktemp -d /tmp/kx-drive-bench.XXXXXX)

agent_pid=
drive_pid=
perf_pid=
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$perf_pid" ] && kill -0 "$perf_pid" 2>/dev/null; then
        kill -INT "$perf_pid" 2>/dev/null || true
        wait "$perf_pid" 2>/dev/null || true
    fi
    if [ -n "$drive_pid" ] && kill -0 "$drive_pid" 2>/dev/null; then
        kill -INT "$drive_pid" 2>/dev/null || true
        for _ in $(seq 300); do kill -0 "$drive_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$drive_pid" 2>/dev/null || true
        wait "$drive_pid" 2>/dev/null || true
    fi
    mountpoint -q "$drives/$letter" 2>/dev/null && fusermount3 -u -z "$drives/$letter" || true
    mountpoint -q "$bindmnt" 2>/dev/null && fusermount3 -u -z "$bindmnt" || true
    if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        for _ in $(seq 300); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$pipes"
    if [ "$keep" != 1 ]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the data: every local copy is also on the server, as the agent's own would be
echo "making the data in $work"
rm -rf "$work/local" "$work/agent.db" "$work/agent.db-wal" "$work/agent.db-shm" "$drives" \
    "$work/registry" "$work/kit" "$results" "$work/fuse.log"
# Each side writes, creates and deletes in a folder of its own (cd-native, cd-bindfs, cd-drive):
# all three share the drive's local folder, and what native or bindfs did there behind the
# drive's back would leave it nodes without local copy.
mkdir -p "$server/small" "$server/many" "$server/remote" "$local/small" "$local/many" \
    "$bindmnt" "$drives" "$results"
for t in native bindfs drive; do
    rm -rf "$server/cd-$t"
    mkdir -p "$server/cd-$t" "$local/cd-$t"
done
if [ ! -f "$server/big.bin" ] || [ "$(stat -c %s "$server/big.bin")" != 1073741824 ]; then
    dd if=/dev/urandom of="$server/big.bin" bs=1M count=1024 status=none
fi
if [ ! -f "$server/small/f999" ]; then
    for i in $(seq 0 999); do head -c 4096 /dev/urandom > "$server/small/f$i"; done
fi
if [ ! -f "$server/many/s4999" ]; then
    rm -rf "$server/many"
    mkdir -p "$server/many"
    # e*: local copies (empty, as in the kit's bench); s*: on the server only.
    (cd "$server/many" && seq -f 'e%g' 0 4999 | xargs touch && seq -f 's%g' 0 4999 | xargs touch)
fi
# The server-only files of the first-byte rows: one name per run and side (agent, drive), hard
# links of one content, since each download leaves a local copy behind.
if [ ! -f "$server/remote/64m" ]; then
    head -c 4096 /dev/urandom > "$server/remote/4k"
    dd if=/dev/urandom of="$server/remote/64m" bs=1M count=64 status=none
fi
find "$server/remote" -name '*-*' -delete
for i in $(seq 0 $((runs - 1))); do
    for side in a d; do
        ln "$server/remote/4k" "$server/remote/4k-$side$i"
        ln "$server/remote/64m" "$server/remote/64m-$side$i"
    done
done
cp --reflink=auto "$server/big.bin" "$local/big.bin"
cp -a "$server/small/." "$local/small/"
(cd "$server/many" && seq -f 'e%g' 0 4999 | (cd "$local/many" && xargs touch))
mkdir -p "$local/remote"

# --- the agent (its local scan slowed to once an hour: the stand-in's scan of 7,000 files every
# quarter second would weigh on every row, and no row needs the agent to take up the drive's files)
settings='{"loggingLevel":0,"downloadTimeout":120}'
KX_PIPE_DIR=$pipes /usr/bin/python3 "$agent" --server "$work/server" --local "$work/local" \
    --db "$work/agent.db" --pipe agent --control control --settings "$settings" \
    --scan-ms 3600000 > "$work/agent.out" 2> "$work/agent.err" &
agent_pid=$!
for _ in $(seq 600); do
    grep -q serving "$work/agent.out" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q serving "$work/agent.out" || { echo "the agent did not start:"; cat "$work/agent.err"; exit 1; }

# --- the drive, in folders of its own
key=$work/registry/HKEY_CURRENT_USER/SOFTWARE/kestrelix/ferrylinker
mkdir -p "$key"
printf %s "$letter" > "$key/Drive.REG_SZ"
KX_PIPE_DIR=$pipes KX_DRIVES_DIR=$drives KX_REGISTRY_DIR=$work/registry KX_KIT_DIR=$work/kit \
    USER=bench "$program" -p agent -db "$work/agent.db" -s "$work/local" -l "$work/fuse.log" \
    -ll 0 -t "$agent_pid" > "$work/drive.out" 2>&1 < /dev/null &
drive_pid=$!
drive=$drives/$letter
for _ in $(seq 600); do
    [ -d "$drive/$space" ] && break
    kill -0 "$drive_pid" 2>/dev/null || break
    sleep 0.1
done
[ -d "$drive/$space" ] || { echo "the drive did not mount:"; cat "$work/drive.out"; tail "$work/fuse.log"; exit 1; }
bindfs "$local" "$bindmnt"

declare -A dir=([native]=$local [bindfs]=$bindmnt [drive]=$drive/$space)
[ "$(ls "${dir[drive]}/many" | wc -l)" = 10000 ] || { echo "the drive does not list 10,000 entries"; exit 1; }
drop='sync; echo 3 > /proc/sys/vm/drop_caches'

# One hyperfine call per test with the three targets side by side, so that they meet the same
# machine state (in the commands, @ is the side's folder and TARGET its name).
measure() {  # name command-with-@ [prepare-with-@]
    local name=$1 cmd=$2 prepare=${3:-true} args=()
    echo "  $name"
    for t in native bindfs drive; do
        local c=${cmd//TARGET/$t} p=${prepare//TARGET/$t}
        args+=(--command-name "$t" --prepare "sh -c '${p//@/${dir[$t]}}'" "sh -c '${c//@/${dir[$t]}}'")
    done
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$results/$name.json" \
        "${args[@]}" > "$results/$name.out" 2>&1 || { cat "$results/$name.out"; return 1; }
}
# The tests (name, command, prepare), for the timed runs and the counting pass.
names=() cmds=() prepares=()
add() { names+=("$1"); cmds+=("$2"); prepares+=("${3:-true}"); }
add read-warm "dd if=@/big.bin of=/dev/null bs=1M status=none"
add read-cold "dd if=@/big.bin of=/dev/null bs=1M status=none" "$drop"
add write "dd if=/dev/zero of=@/cd-TARGET/w.bin bs=1M count=256 status=none" "rm -f @/cd-TARGET/w.bin"
add small "cat @/small/* > /dev/null"
add ls "ls -l @/many > /dev/null"
add create-delete "cd @/cd-TARGET && seq -f f%g 1000 | xargs touch && seq -f f%g 1000 | xargs rm -f"
add open-close 'for f in @/small/*; do : < $f; done'

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cpus"
for i in "${!names[@]}"; do
    name=${names[$i]} cmd=${cmds[$i]} prepare=${prepares[$i]}
    [[ $name =~ $only ]] || continue
    measure "$name" "$cmd" "$prepare"
done
for t in native bindfs drive; do rm -f "${dir[$t]}/cd-$t/w.bin"; done
if [[ first-byte =~ $only ]]; then
    echo "  first-byte"
    /usr/bin/python3 "$here/bench.py" first-byte "$pipes" "${dir[drive]}" "$space" "$runs" \
        > "$results/first-byte.json"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cpus"

# --- where the drive's time goes (KX_BENCH_PERF=1): one run of each test on the drive under
# perf record, at the timed runs' log level
if [ "${KX_BENCH_PERF:-0}" = 1 ] && command -v perf > /dev/null; then
    echo "  perf"
    mkdir -p "$results/perf"
    for i in "${!names[@]}"; do
        name=${names[$i]} cmd=${cmds[$i]//TARGET/drive} prepare=${prepares[$i]//TARGET/drive}
        [[ $name =~ $only ]] || continue
        sh -c "${prepare//@/${dir[drive]}}"
        perf record -q -F 2999 -g -p "$drive_pid" -o "$results/perf/$name.data" \
            > /dev/null 2>&1 &
        perf_pid=$!
        sleep 1  # perf attaches to every thread first
        sh -c "${cmd//@/${dir[drive]}}"
        kill -INT "$perf_pid"
        wait "$perf_pid" || true
        for sort in dso symbol; do
            perf report -q --stdio --no-children --sort "$sort" -g none \
                -i "$results/perf/$name.data" 2> /dev/null | grep -v '^$' | head -12 \
                > "$results/perf/$name.$sort.txt" || true
        done
        rm -f "$results/perf/$name.data"
        rm -f "${dir[drive]}/cd-drive/w.bin"
    done
fi

# --- the counting pass: each test once on the drive at trace level, the drive's operations from
# its log and the agent's requests from its control socket
echo "  counting (trace level)"
counts=$results/counts
mkdir -p "$counts"
ctl() { /usr/bin/python3 "$here/bench.py" ctl "$pipes" "$1"; }
ctl '{"cmd":"settings","settings":{"loggingLevel":3}}' > /dev/null
sleep 1
for i in "${!names[@]}"; do
    name=${names[$i]} cmd=${cmds[$i]} prepare=${prepares[$i]}
    [[ $name =~ $only ]] || continue
    prepare=${prepare//TARGET/drive} cmd=${cmd//TARGET/drive}
    sh -c "${prepare//@/${dir[drive]}}"
    before=$(stat -c %s "$work/fuse.log")
    requests_before=$(ctl '{"cmd":"requests"}' | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))')
    sh -c "${cmd//@/${dir[drive]}}"
    tail -c +$((before + 1)) "$work/fuse.log" > "$counts/$name.log"
    ctl '{"cmd":"requests"}' | /usr/bin/python3 -c \
        'import json,sys; print(json.dumps(json.load(sys.stdin)["requests"][int(sys.argv[1]):]))' \
        "$requests_before" > "$counts/$name.requests.json"
done
rm -f "${dir[drive]}/cd-drive/w.bin"
ctl '{"cmd":"settings","settings":{"loggingLevel":0}}' > /dev/null

/usr/bin/python3 "$here/bench.py" report "$results"
