#!/bin/bash
# Builds and runs the download and handle benchmarks: download by inode of a 4 KiB and a 64 MiB
# server-only file with kx-agent unthrottled, and one open and close of a handle on a file the
# agent knows against one on a local-only file. Compare Download with the agent's own copy time
# (bench/agent/run.sh).
#   bench/engine/run-download.sh [build folder] [benchmark options...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/engine-bench}"
cmake -S "$here/../.." -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_download >/dev/null
"$build/bench/engine/bench_download" "${@:2}"
