#!/usr/bin/env bash
# Requests per second of kx-agent for "getSettings" (a new connection each) and its download
# copy rate for a 256 MiB file. KX_BENCH_TMP picks the folder for the files (default /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$@"
