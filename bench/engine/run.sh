#!/bin/bash
# Builds and runs the engine benchmarks: the first and the second listing of a folder of 1,000,
# 10,000 and 100,000 entries (half of them on disk, all in the agent database), the database query
# inside the first listing, and a lookup 10 folders deep once loaded.
#   bench/engine/run.sh [build folder] [benchmark options...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/engine-bench}"
cmake -S "$here/../.." -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_engine >/dev/null
"$build/bench/engine/bench_engine" --benchmark_counters_tabular=true "${@:2}"
