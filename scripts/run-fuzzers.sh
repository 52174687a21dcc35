#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, at low priority, two at a time.
# Usage: scripts/run-fuzzers.sh BUILD_FUZZ_DIR SECONDS [TARGET...]   (targets without "fuzz_")
# FUZZ_RUNS=N also stops a target after N executions; FUZZ_JOBS=N runs N targets at once.
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ and adds what it finds to
# <BUILD_FUZZ_DIR>/corpus/<target>/ (the seeds stay as they are). Crashes, leaks and inputs that
# run over 10 s fail the run; they, and inputs over 1 s (slow-unit-*), are written to
# <BUILD_FUZZ_DIR>/findings/<target>/. Then the whole corpus is run once more, input by input,
# and every input that takes more than 100 ms of processor time is named (libFuzzer's own
# timeout counts whole seconds of wall time). Logs: <BUILD_FUZZ_DIR>/logs/<target>.log.
set -uo pipefail

dir=$(realpath "$1")
seconds=$2
shift 2
src=$(realpath "$(dirname "$0")/../fuzz")
parallel=${FUZZ_JOBS:-2}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$dir"/fuzz_*; do targets+=("$(basename "${exe#"$dir"/fuzz_}")"); done
fi

# Processor seconds (user and system) of running target $1 on input $2, $3 times in one process.
cpu_seconds() {
  local TIMEFORMAT='%U %S' times
  times=$({ time nice -n 19 "$dir/fuzz_$1" -runs="$3" "$2" >/dev/null 2>&1; } 2>&1)
  awk '{ print $1 + $2 }' <<<"$times"
}

run_one() {
  local name=$1
  local work="$dir/corpus/$name" findings="$dir/findings/$name/" log="$dir/logs/$name.log"
  mkdir -p "$work" "$findings" "$dir/logs"
  # Seeds first, then what earlier runs found.
  nice -n 19 "$dir/fuzz_$name" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" -timeout=10 -report_slow_units=1 \
    -malloc_limit_mb=2048 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$findings" "$work" "$src/corpus/$name" >"$log" 2>&1
  local rc=$?
  # Replay, one input at a time, to time each.
  find "$work" "$src/corpus/$name" -type f -print0 |
    xargs -0 -r -n 500 nice -n 19 "$dir/fuzz_$name" -runs=1 >"$dir/logs/$name.replay.log" 2>&1
  # On a busy machine a low-priority run waits for the processor, so the wall time of a replay
  # overstates an input's cost. An input the replay timed over 100 ms is timed again by processor
  # time: 20 runs in one process, less the start of the program (one run of the empty input).
  local slow=0 input ms empty="$dir/logs/$name.empty" start
  : >"$empty"
  start=$(cpu_seconds "$name" "$empty" 1)
  for input in $(awk '/^Executed .* in [0-9]+ ms/ { if ($(NF-1) > 100) print $2 }' "$dir/logs/$name.replay.log"); do
    ms=$(awk -v a="$(cpu_seconds "$name" "$input" 20)" -v b="$start" 'BEGIN { printf "%d", (a - b) * 1000 / 20 }')
    echo "$name: replayed over 100 ms: $input, processor time per run $ms ms" >>"$log"
    if [ "$ms" -gt 100 ]; then
      echo "$name: slow input $input" >>"$log"
      slow=$((slow + 1))
    fi
  done
  echo "$name: exit $rc, $(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}') executions" \
       "($(grep -o 'exec/s: [0-9]*' "$log" | tail -1)), corpus $(find "$work" -type f | wc -l)," \
       "findings $(ls "$findings" | wc -l), slowest replay" \
       "$(awk '/^Executed .* in [0-9]+ ms/ { if ($(NF-1) > m) m = $(NF-1) } END { print m + 0 }' \
          "$dir/logs/$name.replay.log") ms, inputs over 100 ms: $slow"
  [ "$slow" -eq 0 ] || rc=1
  return $rc
}

status=$(mktemp -d)
trap 'rm -rf "$status"' EXIT
for name in "${targets[@]}"; do
  (run_one "$name"; echo $? >"$status/$name") &
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
done
wait
failed=0
for name in "${targets[@]}"; do
  [ "$(cat "$status/$name" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
