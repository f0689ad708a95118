#!/bin/sh
# Runs the database benchmarks from a build folder (default: build/db).
#   bench/db/run.sh [build folder] [benchmark options...]
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/db}
[ $# -gt 0 ] && shift
cmake --build "$build" --target bench_db -j6
exec "$build/bench/db/bench_db" --benchmark_counters_tabular=true "$@"
