#!/usr/bin/env bash
# run.sh [SECONDS] [TARGET...]: builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (tree build-fuzz, or $CORVANE_FUZZ_DIR), then runs each target (all
# of them when none is named) for SECONDS (default 60) on its checked-in seeds. Fails when any
# target crashes, leaks, times out, runs out of memory or gets a sanitizer report; each input
# that did so is copied into the target's seed folder, so that every later run replays it first.
# Prints one line per target: executions, coverage (edges, features) and the corpus size.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
[ $# -gt 0 ] && shift
dir=${CORVANE_FUZZ_DIR:-build-fuzz}

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=address,undefined -DCORVANE_BENCH=OFF >/dev/null
ninja -C "$dir" fuzzers >/dev/null

# name  seeds  dictionary  max_len  further seed folders
# The JSON decoders refuse nesting past 64 levels before parsing, so long inputs are safe.
table=(
  "config_fuzzer   config   config.dict   65536 examples"
  "duration_fuzzer duration duration.dict 64"
  "cmdline_fuzzer  cmdline  cmdline.dict  1024"
  "strconv_fuzzer  strconv  strconv.dict  64"
  "findtags_fuzzer findtags json.dict     65536"
  "trix_fuzzer     trix     json.dict     65536"
  "certpool_fuzzer certpool pem.dict      16384"
  "traphead_fuzzer traphead http.dict     20000"
  "logtext_fuzzer  logtext  logtext.dict  4096"
  "statuspage_fuzzer statuspage logtext.dict 4096"
  "endpoint_fuzzer endpoint http.dict     10000"
  "apihead_fuzzer  apihead  http.dict     8192"
  "procstat_fuzzer procstat procstat.dict 4096"
)

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:handle_abort=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
summary=()
for row in "${table[@]}"; do
  read -r name seeds dict maxlen extra <<<"$row"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  work="$dir/corpus/$name"
  arts="$dir/artifacts/$name"
  log="$dir/$name.log"
  mkdir -p "$work" "$arts"
  rm -f "$arts"/*
  seedDirs=("fuzz/corpus/$seeds")
  [ -n "${extra:-}" ] && seedDirs+=("$extra")
  echo "--- $name: ${secs}s"
  status=0
  "$dir/fuzz/$name" "$work" "${seedDirs[@]}" -dict="fuzz/dict/$dict" -max_len="$maxlen" \
      -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$arts/" >"$log" 2>&1 || status=$?
  # A report that did not stop the run still fails it.
  if [ "$status" -eq 0 ] &&
     grep -qE "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:" "$log"; then
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  covline=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$covline")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$covline")
  corpus=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$covline")
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED ($status)"
    failed+=("$name")
    for f in "$arts"/*; do
      [ -f "$f" ] || continue
      cp "$f" "fuzz/corpus/$seeds/$(basename "$f")"
      echo "kept $(basename "$f") as a seed in fuzz/corpus/$seeds/"
    done
    grep -E -A30 "ERROR: |runtime error:|==[0-9]+== |deadly signal|Test unit written" "$log" \
      | head -n 60 || tail -n 40 "$log"
  fi
  summary+=("$(printf '%-16s %12s %7s %7s %7s  %s' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
                      "${corpus:-?}" "$result")")
done

printf '%-16s %12s %7s %7s %7s  %s\n' target executions cov ft corpus result
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (logs in $dir/)"
  exit 1
fi
