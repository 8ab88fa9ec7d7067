#!/usr/bin/env bash
# The main job: builds what is missing and shows the handler at work on a small sequence.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" >/dev/null
echo "The imgseq command arrives with the handler; the library and its tests are built in build/native."
