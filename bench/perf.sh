#!/bin/sh
# Builds and runs bench_perf: `qova status --json` beside curl, the daemon's
# VmRSS idle and with 20 lean sites, its idle CPU beside supervisord running
# the same servers, `qova up` beside a hand start, and GET /api/status under
# wrk beside canned data; all in one run, each figure beside its goal.
# Usage: bench/perf.sh [BUILD_DIR] [ROUNDS] [CPU_WINDOW_SECONDS]
set -eu
build=${1:-$(dirname "$0")/../build}
cmake --build "$build" -j2 --target bench_perf qova >/dev/null
exec "$build/bench/bench_perf" "$build/qova" "${2:-30}" "${3:-10}"
