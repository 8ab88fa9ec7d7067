#!/usr/bin/env bash
# Builds the optimised native configuration and the Windows one, registers the DLL in a Wine prefix
# of the bench's own, and measures the handler's frame rates beside ffmpeg's image-sequence reader
# and encoders and beside cat. Arguments go to the harness, e.g.
#   bench/run-bench.sh --rounds 7 --only "BMP 24,tiff-24-ffmpeg"
# IMGSEQ_BENCH_WINE=0 leaves out the runs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j 8 >/dev/null
args=(--tool build/bench/tools/imgseq/imgseq)

if [ "${IMGSEQ_BENCH_WINE:-1}" != 0 ]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j 8 >/dev/null
    prefix=$PWD/build/bench/wine-prefix
    stage=tests/wine/wine-stage.sh
    # The wineserver answers every open and close of the Wine runs: it is bound to the processor
    # the harness binds its contenders to, the first one this script may use, so that a busy
    # processor elsewhere does not stand in its round trips.
    first=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
    taskset -c "$first" "$stage" "$prefix" setup >/dev/null 2>&1
    trap '"$stage" "$prefix" stop >/dev/null 2>&1 || true' EXIT
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    wine regsvr32 /s "Z:$PWD/build/windows/server/imgseq.dll"
    # The main tables compare one processor with one: no read-ahead workers under Wine either.
    wine reg add 'HKCU\Software\imgseq' /v ReadAhead /t REG_DWORD /d 0 /f >/dev/null
    args+=(--wine-exe build/windows/tools/imgseq/imgseq.exe)
fi

build/bench/bench/imgseq_bench "${args[@]}" "$@"
