#!/usr/bin/env bash
# Builds the package unpacker's libFuzzer target with clang and runs it for a bounded time.
#   fuzz-package.sh --build-dir DIR [--seconds N] [--build-only]
# DIR is a configured, built tree (its bin/ holds libZemCommon.so); the fuzzer lands in DIR/bin.
# The run time defaults to $CORVANE_FUZZ_SECONDS or 60 s. Everything the run writes (corpus,
# crash files, the unpacker's folders) stays in one temporary folder, removed afterwards unless
# the fuzzer found something. Exit 77 (skipped) when no clang with libFuzzer is available.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=""
seconds="${CORVANE_FUZZ_SECONDS:-60}"
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "fuzz-package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build_dir" ]; then
  echo "fuzz-package.sh: --build-dir is required" >&2
  exit 2
fi
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz-package.sh: --seconds needs a whole number" >&2; exit 2 ;;
esac

clang="${CORVANE_FUZZ_CXX:-}"
if [ -z "$clang" ]; then
  for candidate in /usr/bin/clang++ /usr/bin/clang++-14 clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then clang=$(command -v "$candidate"); break; fi
  done
fi
if [ -z "$clang" ]; then
  echo "fuzz-package.sh: no clang++ found, skipping" >&2
  exit 77
fi

build_dir=$(cd "$build_dir" && pwd)
bin_dir="$build_dir/bin"
if [ ! -e "$bin_dir/libZemCommon.so" ]; then
  echo "fuzz-package.sh: $bin_dir/libZemCommon.so is missing; build ZemCommon first" >&2
  exit 1
fi

fuzzer="$bin_dir/package_fuzzer"
sources=(
  "$here/tests/package_fuzz/package_fuzz.cpp"
  "$here/station/package/BurnHeader.cpp"
  "$here/station/package/BurnItems.cpp"
  "$here/station/package/ImagePackage.cpp"
  "$here/station/package/PackageReader.cpp"
  "$here/station/package/StationRoot.cpp"
  "$here/station/package/StationSettings.cpp"
)
# Rebuild only when a source or header changed.
newest=$(ls -t "${sources[@]}" "$here"/station/package/*.h "$here"/common/include/zemora/*.h \
  "$bin_dir/libZemCommon.so" | head -n 1)
if [ ! -x "$fuzzer" ] || [ "$newest" -nt "$fuzzer" ]; then
  echo "== building $fuzzer with $clang"
  if ! "$clang" -std=c++20 -g -O1 -fno-omit-frame-pointer \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$here/station" -I"$here/common/include" \
      "${sources[@]}" \
      -L"$bin_dir" -Wl,-rpath,"$bin_dir" -lZemCommon -lglog \
      -o "$fuzzer.tmp" 2>"$bin_dir/package_fuzzer.build.log"; then
    if grep -q "libclang_rt.fuzzer\|fsanitize=fuzzer" "$bin_dir/package_fuzzer.build.log"; then
      cat "$bin_dir/package_fuzzer.build.log" >&2
      echo "fuzz-package.sh: this clang has no libFuzzer, skipping" >&2
      exit 77
    fi
    cat "$bin_dir/package_fuzzer.build.log" >&2
    exit 1
  fi
  mv "$fuzzer.tmp" "$fuzzer"
fi
[ "$build_only" -eq 1 ] && exit 0

work=$(mktemp -d "${TMPDIR:-/tmp}/package-fuzz-run-XXXXXX")
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
# Seeds: well-formed packages and the record forms the unpacker must refuse.
printf 'boot.bin\n5\nhellospl.bin\n0\n' >"$work/corpus/good"
printf 'boot.bin\r\n3\nabc' >"$work/corpus/cr"
printf '../x.bin\n1\nx' >"$work/corpus/parent"
printf 'a.bin\n-1\n' >"$work/corpus/negative"
printf 'a.bin\n100\nshort' >"$work/corpus/short"
printf 'C:a.bin\n1\nx' >"$work/corpus/colon"

seed=${CORVANE_FUZZ_SEED:-$(( $(date +%s) % 100000 ))}
echo "== fuzzing the unpacker for ${seconds}s, seed $seed (set CORVANE_FUZZ_SEED to replay)"
status=0
( cd "$work" && CORVANE_FUZZ_TMP="$work/tmp" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    "$fuzzer" -seed="$seed" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" ) || status=$?

if [ $status -ne 0 ]; then
  echo "fuzz-package.sh: the fuzzer failed (status $status); inputs kept in $work/artifacts" >&2
  exit 1
fi
# The fuzzer's own folders must be gone; anything else left in tmp was written by the unpacker.
leftovers=$(ls -A "$work/tmp")
rm -rf "$work"
if [ -n "$leftovers" ]; then
  echo "fuzz-package.sh: the run left files behind: $leftovers" >&2
  exit 1
fi
echo "== no crash, nothing written outside the image folder"
