#!/usr/bin/env bash
# Installs what the project needs (Debian 12) and builds it into build/.
#   scripts/setup.sh [--build-dir DIR] [--target T] [-- extra cmake options]
# Idempotent: quiet when every package is present and the build is up to date.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
cmake_extra=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --target) targets=(--target "$2"); shift 2 ;;
    --) shift; cmake_extra=("$@"); break ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

packages=(build-essential cmake ninja-build pkg-config git
  libgoogle-glog-dev libssl-dev qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lrzsz socat clang libclang-rt-14-dev xvfb xauth fonts-wqy-microhei
  nlohmann-json3-dev  # JSON of the results records, the simulator's reports and corvane-report
  # the Debian package: manual pages, shared library dependencies, lintian
  help2man dpkg-dev fakeroot file lintian man-db
  qt6-tools-dev  # CMake's qt_add_translations for the window
  qt6-l10n-tools  # lupdate/lrelease: the window's translations
  qt6-translations-l10n  # Qt's own dialogs and buttons in the window's language
  stress-ng  # keeps the cores busy while the tests are checked to hold under load (README)
  libcli11-dev  # every program's command line
  libcpp-httplib-dev  # the /metrics endpoint
  libsqlite3-dev  # the station's identity ledger
  libpq-dev postgresql  # a line's ledger and records; the tests start their own server
  prometheus  # the tests scrape the stations' metrics with a real server; promtool
  clang-tidy clang-format  # the checks of scripts/test.sh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "setup.sh: missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

# Configured every time with the options given, so a changed option is never ignored (an unchanged
# tree reconfigures in seconds). The generator is chosen at the first configure only: CMake refuses
# another one for an existing tree. An option once given stays in the tree's cache until given
# otherwise, so callers pass every option they rely on, ON as well as OFF.
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
if ! log=$(cmake -S "$here" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${cmake_extra[@]}" 2>&1); then
  printf '%s\n' "$log" >&2
  echo "setup.sh: configure failed in $build_dir" >&2
  exit 1
fi
# Quiet on success; the whole log on failure.
if ! log=$(cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}" 2>&1); then
  printf '%s\n' "$log" | grep -vE '^\[[0-9]+/[0-9]+\] ' >&2
  echo "setup.sh: build failed in $build_dir" >&2
  exit 1
fi
