#!/usr/bin/env bash
# Cross-builds the Windows console program: build-windows/zqw_live.exe.
# The asset generator runs during the build, so it is first built natively
# (build-windows/host); the cross build then uses that program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh windows
jobs=${ZQW_JOBS:-$(nproc)}

cmake -S . -B build-windows/host -DZQW_TESTS=OFF -DZQW_WERROR=ON >/dev/null
cmake --build build-windows/host -j"$jobs" --target embed_assets

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DZQW_TESTS=OFF -DZQW_WERROR=ON -DZQW_EMBED_ASSETS="$PWD/build-windows/host/tools/embed_assets" >/dev/null
cmake --build build-windows -j"$jobs" --target zqw_live fake_winrt fake_winrt_walk
cp build-windows/src/server/zqw_live.exe build-windows/zqw_live.exe
# The fake Bluetooth classes of the wine tests, beside the program.
cp build-windows/tests/windows/fake_winrt/fake_winrt.dll build-windows/tests/windows/fake_winrt/fake_winrt_walk.exe build-windows/
echo "build-windows/zqw_live.exe: $(stat -c %s build-windows/zqw_live.exe) bytes"
