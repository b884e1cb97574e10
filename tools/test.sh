#!/usr/bin/env bash
# Builds and runs every test: the normal build (warnings are errors), then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build of the threaded parts (without the tests labelled
# "heavy", whose whole time-frequency analyses take minutes under it).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
jobs=$(nproc)

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DZQW_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

echo "== normal build"
build build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== address and undefined-behaviour sanitizers"
build build-asan -DZQW_SANITIZE=address
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE 'web|slow'

echo "== thread sanitizer"
build build-tsan -DZQW_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 -L 'engine|ble|server' -LE 'web|slow|heavy'

echo "== Windows build, smoke test under wine (with the Bluetooth link against the fake Windows Runtime classes)"
tools/build-windows.sh
# The asset generator is the same native program in both builds: the bytes
# compiled into the .exe are the Linux build's.
cmp build/src/server/embedded_assets_data.cpp build-windows/src/server/embedded_assets_data.cpp
timeout 900 python3 tests/windows/smoke.py build-windows/zqw_live.exe build

echo "== fuzz targets (clang, libFuzzer with ASan+UBSan, 20 s each, all at once)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZQW_FUZZ=ON -DZQW_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
fuzz/run.sh build-fuzz 20
