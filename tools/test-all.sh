#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test: native, sanitized,
# the hosts on several threads under ThreadSanitizer, and the Windows DLLs in their real host. The
# 64-bit Windows build also builds the 32-bit one and runs the programs of both in one prefix, so it
# is the only Windows stage here.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
jobs=$(nproc)

for preset in native sanitize tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz (FUZZ_SECONDS per target)"
fuzz/run-fuzz.sh

echo "== windows64 (and the 32-bit build beside it)"
cmake --preset windows64 >/dev/null
cmake --build --preset windows64 -j "$jobs"
ctest --preset windows64 -j "$jobs"
