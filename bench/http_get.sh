#!/usr/bin/env bash
# GET / on loopback with wrk: latency distribution of the page request.
# Usage: bench/http_get.sh path/to/zqw_live
set -euo pipefail
bin=${1:?usage: bench/http_get.sh path/to/zqw_live}
home=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
HOME=$home BROWSER=true "$bin" "$port" > "$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q 'is running' "$home/out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$home/out")
echo "== 1 connection at a time"
wrk -t1 -c1 -d5s --latency "http://127.0.0.1:$port/"
echo "== 50 concurrent connections"
wrk -t4 -c50 -d5s --latency "http://127.0.0.1:$port/"
