#!/usr/bin/env bash
# Runs the imgseq session of README.md as it stands, line by line, in an empty folder with the
# built command first on the PATH: every example there must run as written.
# Usage: check-readme.sh FOLDER_OF_IMGSEQ
set -euo pipefail
readme=$(cd "$(dirname "$0")/.." && pwd)/README.md
export PATH="$1:$PATH"
session=$(awk '/<!-- the session below runs as a test -->/ { armed = 1; next }
               armed && /^```sh/ { inside = 1; next }
               inside && /^```/ { exit }
               inside { print }' "$readme")
[ -n "$session" ] || { echo "FAIL: no session in $readme" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
bash -euo pipefail -c "$session"
