#!/usr/bin/env bash
# Sets everything up, builds, and runs the tests: the normal build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the suites labelled "threads" under
# ThreadSanitizer.  --quick runs the normal build only, without the tests labelled "slow" (lrzsz
# interop, long end-to-end runs) and "fuzz", and without clang-tidy (scripts/tidy.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
skip=()
[ $quick -eq 1 ] && skip=(-LE 'slow|fuzz')
jobs=$(nproc)

# Warnings are errors in the normal build; the sanitizer builds only look for faults at run time.
"$here/scripts/setup.sh" -- -DCORVANE_WERROR=ON
# clang-tidy over the tree, on the compile commands of that build: any finding fails.
if [ $quick -eq 0 ]; then
  echo "== clang-tidy"
  "$here/scripts/tidy.sh" --build-dir "$here/build"
fi
# The normal build's tests run in a shuffled order, so none can lean on another's leftovers:
# ctest starts them in random order, and each suite shuffles its own cases with a seed that is
# printed here (CORVANE_TEST_SEED=N repeats an order).
seed=${CORVANE_TEST_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
echo "== tests (shuffled, seed $seed: CORVANE_TEST_SEED=$seed repeats the order)"
GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed \
  ctest --test-dir "$here/build" -j"$jobs" --output-on-failure --timeout 600 --schedule-random \
  "${skip[@]}"

if [ $quick -eq 1 ]; then exit 0; fi

# The window's suites too: they run offscreen (QT_QPA_PLATFORM=offscreen, set per test).
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
"$here/scripts/setup.sh" --build-dir "$here/build-asan" -- \
  -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_GUI=ON \
  -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" -j"$jobs" --output-on-failure --timeout 900 -LE nosan

echo "== threaded suites under ThreadSanitizer"
"$here/scripts/setup.sh" --build-dir "$here/build-tsan" --target threaded_tests -- \
  -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_GUI=OFF \
  -DCMAKE_BUILD_TYPE=Debug
export TZ=${TZ:-:/etc/localtime}
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$here/build-tsan" -j"$jobs" --output-on-failure --timeout 900 -L threads -LE nosan
# The package is installed and removed for real: only as root on a disposable machine (CI set).
if [ "$(id -u)" -eq 0 ] && [ -n "${CI:-}" ]; then
  echo "== Debian package: build, install, burn as an operator, remove"
  "$here/scripts/package-test.sh" --build-dir "$here/build"
fi
echo "== all tests passed"
