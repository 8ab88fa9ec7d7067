#!/usr/bin/env bash
# Builds the optimised native configuration and measures the handler's frame rates beside
# ffmpeg's image-sequence reader and encoders. Arguments go to the harness, e.g.
#   bench/run-bench.sh --rounds 7 --only "BMP 24,GIF 8"
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
exec build/bench/bench/imgseq_bench "$@"
