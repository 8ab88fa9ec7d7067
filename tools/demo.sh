#!/usr/bin/env bash
# The main job: builds what is missing and shows the handler at work on a small sequence that its
# own writer makes. Usage: tools/demo.sh [FOLDER]  (the frames stay in FOLDER when one is given)
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target imgseq_tool imgseq_formats >/dev/null
imgseq=build/native/tools/imgseq/imgseq
# The table of formats, one line per format: its name, then the extensions it is written under.
formats=build/native/tools/imgseq_formats

if [ $# -gt 0 ]; then
  work=$1
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/copy"

echo "== a sample sequence of 12 frames, written through the handler"
"$imgseq" sample "$work/clip0001.bmp" --count 12 --force
echo
echo "== imgseq info $work/clip0001.bmp"
"$imgseq" info "$work/clip0001.bmp"
echo
echo "== imgseq check $work/clip0001.bmp"
"$imgseq" check "$work/clip0001.bmp"
echo
echo "== imgseq convert: frames 4 to 9 into a new sequence numbered from 0"
"$imgseq" convert "$work/clip0001.bmp" "$work/copy/take000.bmp" --start 4 --count 6 --force
for i in 0 1 2 3 4 5; do
  src=$(printf '%s/clip%04d.bmp' "$work" $((i + 5)))
  dst=$(printf '%s/copy/take%03d.bmp' "$work" $i)
  cmp -s "$src" "$dst" || { echo "$dst differs from $src" >&2; exit 1; }
done
echo "every converted frame is byte for byte the frame it came from"
echo
"$imgseq" info "$work/copy/take000.bmp" --json
echo

echo "== the same 12 frames in every other format the handler writes, read back through it"
for ext in $("$formats" | awk 'NF > 1 && $2 != "bmp" { print $2 }'); do
  mkdir -p "$work/$ext"
  "$imgseq" convert "$work/clip0001.bmp" "$work/$ext/clip0001.$ext" --quiet --force
  printf '%-4s %s bytes in 12 files; ' "$ext" "$(cat "$work/$ext"/clip*."$ext" | wc -c)"
  "$imgseq" check "$work/$ext/clip0001.$ext"
done
