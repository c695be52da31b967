#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time.
# Usage: run_target.sh <target> <seconds> <seed-corpus-dir> <work-dir>
# New inputs go to <work-dir>/corpus, never into the committed seeds; a crash
# leaves its input in <work-dir> as crash-*, leak-* or timeout-*, which can be
# replayed by running the target with that file as its only argument.
set -euo pipefail
target="$1" seconds="$2" seeds="$3" work="$4"
mkdir -p "$work/corpus"
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
