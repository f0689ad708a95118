#!/bin/bash
# Builds and runs the tree benchmarks: name lookup in one folder, a path walk down nested folders
# and lookup by agent file id, each over a growing size so that the growth shows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/tree-bench}"
cmake -S "$here/../.." -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tree_bench >/dev/null
"$build/bench/tree/tree_bench" --benchmark_min_time=0.2 "${@:2}"
