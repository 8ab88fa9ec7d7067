#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a bounded time from the committed seeds (and the
# regression files). Fails on any crash, sanitizer report, leak, broken promise, single input that
# runs too long, or allocation larger than a small input can justify.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_JOBS     targets run at once (default 6, or fewer on fewer processors)
#   FUZZ_TARGETS  the targets to run: read_NAME for a row of the table of formats, or write
#                 (default: every folder of fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
# No more targets at once than processors: a slow input shared among too few of them would pass
# the per-input time limit.
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 6 ? cores : 6))}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

bin=build/fuzz/fuzz
runs=build/fuzz/runs
rm -rf "$runs"
mkdir -p "$runs"

targets=${FUZZ_TARGETS:-$(ls fuzz/corpus)}

run_one() {
  local name=$1 dir=$runs/$1
  mkdir -p "$dir/corpus"
  local seeds=() folder
  for folder in fuzz/corpus/"$name" fuzz/regressions/"$name"; do
    [ -d "$folder" ] && seeds+=("$folder")
  done
  # An input of at most 64 KiB decodes into no more than a few tens of MiB, even through LZW: a
  # larger allocation came from a header's claim that the file cannot back.
  # read_NAME is the reading program on that format's seeds
  if "$bin/fuzz_${name%%_*}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "${seeds[@]}" \
      >"$dir/log" 2>&1; then
    echo "ok    $name: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | grep -o '[0-9]*$') inputs"
  else
    echo "FAIL  $name (log: $dir/log)"
    grep -m1 -A12 -E '^==[0-9]+==ERROR|broken promise|SUMMARY|ALARM|timeout|malloc\(' "$dir/log" || tail -20 "$dir/log"
    return 1
  fi
}
export -f run_one
export bin runs seconds

echo "fuzzing ${seconds}s per target, $jobs at once"
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'
