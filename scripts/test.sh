#!/usr/bin/env bash
# Installs what is missing, checks that the C++ files are clang-format clean, then builds and
# runs the whole suite three times: a normal build, AddressSanitizer+UndefinedBehaviorSanitizer,
# and ThreadSanitizer; then runs each fuzz target for 10 seconds (fuzz/run.sh). Fails when any
# check, test or fuzz target fails, when a tree has no tests, and, with CI=true, when a test was
# skipped or a suite is missing (scripts/ctest-check.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
echo "=== clang-format ==="
bash scripts/format.sh --check
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
run() {
  local dir=$1 san=$2
  echo "=== ${dir} (${san:-no sanitizer}) ==="
  bash scripts/build.sh "$dir" "$san"
  # TSan needs a fixed memory layout on kernels with wide mmap randomisation.
  local wrap=()
  [ "$san" = thread ] && wrap=(setarch "$(uname -m)" -R)
  (cd "$dir" && "${wrap[@]}" ctest --output-on-failure -j2 --timeout 600 --no-tests=error \
     --output-junit "$PWD/ctest.xml")
  # A skipped test passes ctest; on a CI machine it is a tool or permission that went missing.
  if [ "${CI:-}" = true ]; then
    local need=()
    [ -z "$san" ] && need=(e2e e2e_faults e2e_metrics e2e_alerts packaging_install packaging_deb)
    python3 scripts/ctest-check.py "$dir/ctest.xml" prometheus_rules platformsim_selftest \
      "${need[@]}"
  fi
}
run build ""
run build-asan address,undefined
run build-tsan thread
echo "=== build-fuzz (libFuzzer, ASan+UBSan, 10 s per target) ==="
bash fuzz/run.sh 10
echo "all suites passed"
