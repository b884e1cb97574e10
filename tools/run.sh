#!/usr/bin/env bash
# Builds the program and starts it (it serves its page on 127.0.0.1 and opens the browser).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZQW_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target zqw_live
exec build-release/src/server/zqw_live "$@"
