#!/bin/sh
# Builds and runs the transport benchmarks: agent round trips per second (a new pipe connection per
# request, as the agent client makes them) and the read rate of a 256 MiB reply body.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/transport-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target bench_transport >/dev/null
exec "$build/bench/transport/bench_transport" "$@"
