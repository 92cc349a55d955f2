#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy over the sources that ship (comm, common, station,
# tools, bench) and the tree's headers they include, one job per core, and fails on any finding.
# The tests' sources too with --with-tests: they more than double the time (about 4 s of CPU per
# shipped source, about 6 minutes on two cores; the tests' gtest sources weigh more), so
# scripts/test.sh leaves them out. The generated sources of the build folder (moc,
# uic, resources) and the system's headers are not looked at.
#   scripts/tidy.sh [--build-dir DIR] [--with-tests]   (DIR/compile_commands.json, default build/)
# Prints each finding once (a header's finding is seen by every file that includes it), a count
# per check and the time taken; the whole clang-tidy output is left in DIR/tidy.log
# (and its stderr in DIR/tidy.log.stderr).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
sources="comm|common|station|tools|bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    --with-tests) sources+="|tests"; shift ;;
    *) echo "tidy.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "tidy.sh: no $build_dir/compile_commands.json; build first (scripts/setup.sh)" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [ -z "$runner" ] || ! command -v clang-tidy >/dev/null; then
  echo "tidy.sh: clang-tidy is missing; scripts/setup.sh installs it" >&2
  exit 2
fi


headers_re="^$here/(comm|common|station|tools|tests|bench)/"
sources_re="^$here/($sources)/"
log="$build_dir/tidy.log"
start=$(date +%s)
set +e
# Its findings on stdout (coloured, always: the colours go), its counts of warnings on stderr.
"$runner" -p "$build_dir" -j "$(nproc)" -quiet -header-filter "$headers_re" "$sources_re" \
  2>"$log.stderr" | sed 's/\x1b\[[0-9;]*m//g' >"$log"
rc=${PIPESTATUS[0]}
set -e
elapsed=$(( $(date +%s) - start ))

# A finding: "path:line:col: warning|error: text [check,...]"; compiler errors count too.
finding_re='^/[^:]+:[0-9]+:[0-9]+: (warning|error): .*\[[a-z0-9.,-]+\]$'
# A header seen through "dir/../" is the same header: the path is made plain before counting.
all=$(grep -E "$finding_re" "$log" | sed -E 's/,-warnings-as-errors\]$/]/; :a; s#/[^/]+/\.\./#/#; ta' |
  sort -u || true)
found=$(grep . <<<"$all" || true)
count=0
[ -n "$found" ] && count=$(grep -c . <<<"$found")
echo "tidy.sh: $count finding(s) in ${elapsed}s"
if [ -n "$found" ]; then
  sed "s|^$here/||" <<<"$found"
  echo "by check:"
  sed -E 's/.*\[([a-z0-9.,-]+)\]$/\1/' <<<"$found" | sort | uniq -c | sort -rn
  echo "tidy.sh: the whole output is in $log"
  exit 1
fi
if [ $rc -ne 0 ] && [ -z "$all" ]; then
  tail -n 30 "$log" >&2
  echo "tidy.sh: clang-tidy failed (exit $rc) without a finding; see $log" >&2
  exit 1
fi
