#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the tests) needs,
# from the lists in .ci/apt/ ("windows": the cross build's). Packages already
# present are not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=(.ci/apt/build.txt)
if [ "${1:-}" = "test" ]; then lists=(.ci/apt/*.txt); fi
if [ "${1:-}" = "windows" ]; then lists+=(.ci/apt/windows.txt); fi
wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Node modules for the browser tests (playwright-core drives Debian's chromium).
if [ "${1:-}" = "test" ] && [ -f tests/web/package.json ]; then
  # Debian's own nodejs comes without npm, which is then a package of its own;
  # a Node.js that brings npm along conflicts with that package, so it is
  # installed only when npm is missing.
  if ! command -v npm >/dev/null 2>&1; then
    echo "Installing: npm"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  (cd tests/web && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi)
fi
