#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR at once, each for SECONDS, starting from
# its seeds in fuzz/corpus/<target>/ (left unchanged: new inputs go to a
# working corpus under OUT_DIR). A crash, a failed check, an out-of-memory
# (over 2 GB) or a time-out (10 s for one input) is a finding: its input is
# kept as OUT_DIR/<target>-crash-..., -oom-... or -timeout-..., and the run
# fails. Further libFuzzer flags may follow.
#   fuzz/run.sh BUILD_DIR SECONDS [OUT_DIR] [-flag=value ...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1 seconds=$2
out=${3:-$build/fuzz-run}
shift 2; [ $# -gt 0 ] && shift
mkdir -p "$out"
pids=() names=()
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  bin="$build/fuzz/${name}_fuzz"
  [ -x "$bin" ] || { echo "missing fuzz target $bin"; exit 1; }
  mkdir -p "$out/$name-corpus"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$@" "$out/$name-corpus" "$seeds" > "$out/$name.log" 2>&1 &
  pids+=($!) names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/${names[$i]}.log" | grep -o '[0-9]*$')
    echo "fuzz ${names[$i]}: ok, ${runs:-?} runs"
  else
    failed=1
    echo "fuzz ${names[$i]}: FINDING (log $out/${names[$i]}.log)"
    grep -E 'ERROR|check failed|SUMMARY|Test unit written' "$out/${names[$i]}.log" | head -5
  fi
done
exit $failed
