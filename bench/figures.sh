#!/usr/bin/env bash
# Every cost figure of the agent in one run: the buffer's tick and drain on a
# real file (TMPDIR chooses the file system), then bench/footprint.sh.
#
#   bench/figures.sh [--floor FILE] [SECONDS]     (a build with -DDORVANE_BUILD_BENCHMARKS=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
echo "buffer (file system of ${TMPDIR:-/tmp}: $(stat -f -c %T "${TMPDIR:-/tmp}")):"
"$BUILD_DIR/bench/buffer_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_median/ { printf "  %-45s %s %s  CPU %s %s  %s\n", $1, $2, $3, $4, $5, $7 }'
BUILD_DIR=$BUILD_DIR bench/footprint.sh "$@"
