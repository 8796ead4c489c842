#!/usr/bin/env bash
# Builds, tests and demonstrates the single-file launcher. See README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
# TALVEK_BUILD names another build folder, so that two working sessions need not share one.
build=${TALVEK_BUILD:-$top/build}
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
# A crash is a plain status, not a debugger session that prints to stdout.
export WINEDLLOVERRIDES="winedbg.exe=d"

usage() {
  cat <<USAGE
usage: ./make.sh COMMAND
  build   set up the machine if needed, build everything, products in build/dist/
  dist    build, then write the release archives (.tar.gz for Linux, .zip for Windows) to build/dist/
  demo    build, pack the demo application into one .exe, run it under wine
  test    build and run every test (host tests natively, Windows tests under wine)
  bench   build and run the start-up benchmarks (bench/run)
  clean   remove build products (keeps the wine prefix and the cached zstd sources)
USAGE
}

configure_and_build() {
  "$top/scripts/setup"
  "$top/scripts/fetch-zstd" "$build/deps/zstd"
  if [[ ! -f $build/windows/build.ninja ]]; then
    cmake -S "$top" -B "$build/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
      -DZSTD_SOURCE_DIR="$build/deps/zstd" >/dev/null
  fi
  ninja -C "$build/windows" --quiet
  if [[ ! -f $build/host/build.ninja ]]; then
    cmake -S "$top" -B "$build/host" -G Ninja -DTALVEK_WINDOWS_BUILD="$build/windows" \
      -DZSTD_SOURCE_DIR="$build/deps/zstd" >/dev/null
  fi
  ninja -C "$build/host" --quiet
  mkdir -p "$build/dist"
  cp "$build/windows/launcher/launcher.exe" "$build/dist/launcher.exe"
  for product in "$build/host/tools/talvek-pack" "$build/windows/tools/talvek-pack.exe" \
                 "$build/windows/launcher/launcher-console.exe" \
                 "$build/windows/tests/windows/probe/probe.exe" "$build/windows/tests/windows/wrun/wrun.exe"; do
    [[ -f $product ]] && cp "$product" "$build/dist/"
  done
  # The CMake package beside them, so that find_package(TalvekOnefile) finds this talvek-pack.
  cmake --install "$build/host" --prefix "$build/dist" --component package >/dev/null
  return 0
}

# wine's background services would otherwise inherit the test runner's pipes and make every
# test wait for them; one server kept for the whole run avoids that. A server of this prefix that
# is already running makes `wineserver -p` fail, and is just as good.
start_wine() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
stop_wine() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}

run_tests() {
  configure_and_build
  start_wine
  trap stop_wine EXIT
  local status=0
  ctest --test-dir "$build/host" --output-on-failure -j2 --timeout 600 || status=1
  # The Windows tests' scratch current folder (TALVEK_WINDOWS_TEST_CWD), which /tmp may have lost.
  mkdir -p /tmp/talvek-windows-tests
  ctest --test-dir "$build/windows" --output-on-failure -j2 --timeout 600 || status=1
  return $status
}

run_demo() {
  configure_and_build
  start_wine
  trap stop_wine EXIT
  "$top/scripts/demo" "$build"
}

case "${1:-}" in
  build) configure_and_build ;;
  dist) configure_and_build; "$top/scripts/dist" "$build/host" "$build/windows" "$build/dist" ;;
  test) run_tests ;;
  demo) run_demo ;;
  bench) configure_and_build; start_wine; trap stop_wine EXIT; "$top/bench/run" "${@:2}" ;;
  clean) rm -rf "$build/windows" "$build/host" "$build/dist" ;;
  -h|--help|help) usage ;;
  *) usage >&2; exit 1 ;;
esac
