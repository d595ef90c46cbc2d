#!/usr/bin/env bash
# Runs libFuzzer targets one after another, each for a fixed time with bounded memory, and
# prints per target the executions, executions per second, peak RSS and whether it crashed.
# Builds nothing: build the targets first (cmake --preset fuzz && cmake --build build/fuzz).
#
#   bench/fuzz_run.sh [-t SECONDS] [-b BUILD_DIR] [-m MAX_LEN] [-r RSS_MB] [TARGET...]
#
# Defaults: 600 seconds per target, build/fuzz, the max_len of each target from the table
# below, 1024 MB RSS limit (also the limit of one allocation), every *_fuzz program in the
# build directory when no target is named. The corpus of each target grows in
# BUILD_DIR/fuzz-corpus/<target>, seeded from fuzz/corpus/<target>; crashing inputs land in
# BUILD_DIR/fuzz-artifacts/<target>/ and the full output in BUILD_DIR/fuzz-logs/<target>.log.
# Exits 1 when any target crashed, leaked, timed out or ran out of memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
build="$root/build/fuzz"
max_len=""
rss_mb=1024

usage() { sed -n '5,13p' "$0" | sed 's/^# \{0,1\}//'; }
while getopts "t:b:m:r:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    m) max_len=$OPTARG ;;
    r) rss_mb=$OPTARG ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# Inputs large enough for several frames or a nested message, small enough to stay fast.
default_max_len() {
  case $1 in
    gdb_packet_fuzz) echo 4096 ;;
    h2_frame_fuzz) echo 8192 ;;
    xpc_fuzz) echo 8192 ;;
    plist_fuzz) echo 8192 ;;
    json_fuzz) echo 4096 ;;
    *) echo 4096 ;;
  esac
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzz; do
    [ -x "$f" ] && targets+=("$(basename "$f")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz_run: no fuzz targets in $build/fuzz (build them with the fuzz preset first)" >&2
  exit 2
fi
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then
    echo "fuzz_run: $build/fuzz/$t is missing or not executable (build it with the fuzz preset first)" >&2
    exit 2
  fi
done

# UBSan only reports and goes on unless told to stop; a report must count as a crash.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

stat_of() {  # stat_of NAME LOG: the last value libFuzzer printed for stat::NAME, or "-"
  local v
  v=$(grep -a "^stat::$1:" "$2" | tail -n 1 | awk '{print $2}') || true
  echo "${v:--}"
}

results=()
failed=0
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t/"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  len=${max_len:-$(default_max_len "$t")}
  echo "== $t: ${seconds}s, max_len $len, rss limit ${rss_mb} MB, log $log"
  start=$(date +%s)
  rc=0
  "$build/fuzz/$t" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -max_len="$len" \
    -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts" >"$log" 2>&1 || rc=$?
  elapsed=$(($(date +%s) - start))

  outcome="ok"
  if grep -aq "ERROR: LeakSanitizer" "$log"; then
    outcome="LEAK"
  elif grep -aq "ERROR: libFuzzer: out-of-memory\|malloc(.*) exceeds\|ERROR: libFuzzer: malloc limit" "$log"; then
    outcome="OUT-OF-MEMORY"
  elif grep -aq "ERROR: libFuzzer: timeout" "$log"; then
    outcome="TIMEOUT"
  elif grep -aq "runtime error:\|ERROR: AddressSanitizer\|ERROR: libFuzzer: deadly signal" "$log"; then
    outcome="CRASH"
  elif [ "$rc" -ne 0 ]; then
    outcome="EXIT $rc"
  fi
  artifact=$(grep -a "Test unit written to" "$log" | tail -n 1 | sed 's/.*written to //') || true
  [ -n "$artifact" ] && outcome="$outcome ($artifact)"
  [ "$outcome" = "ok" ] || failed=1

  units=$(find "$corpus" -type f | wc -l)
  results+=("$(printf '%-16s %6ss %12s %9s %8s %7s  %s' "$t" "$elapsed" \
    "$(stat_of number_of_executed_units "$log")" "$(stat_of average_exec_per_sec "$log")" \
    "$(stat_of peak_rss_mb "$log")" "$units" "$outcome")")
  echo "${results[-1]}"
done

echo
printf '%-16s %7s %12s %9s %8s %7s  %s\n' target time executions exec/s "peak MB" corpus result
printf '%s\n' "${results[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
