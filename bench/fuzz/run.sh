#!/usr/bin/env bash
# bench/fuzz/run.sh [seconds] [target...]
# The longer fuzzing run: scripts/fuzz for the given seconds per target (default 600), with
# KX_FUZZ_JOBS processes each (default 1), then one line per target of executions, coverage
# (edges "cov" and features "ft") and corpus size, from libFuzzer's final report.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
shift || true
status=0
"$top/scripts/fuzz" "$seconds" "$@" || status=$?
printf '%-18s %12s %8s %8s %10s\n' target executions cov ft corpus
for log in "$top"/build/fuzz/*.log; do
    name=$(basename "$log" .log)
    case "$name" in *-replay) continue ;; esac
    # With several jobs each writes fuzz-<n>.log; the main log then holds their summaries.
    done_line=$(grep -h 'DONE' "$log" "$top"/build/fuzz/fuzz-*.log 2>/dev/null | tail -n 1 || true)
    runs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
    cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    corp=$(sed -n 's/.*corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$done_line")
    printf '%-18s %12s %8s %8s %10s\n' "$name" "$runs" "${cov:--}" "${ft:--}" "${corp:--}"
done
exit $status
