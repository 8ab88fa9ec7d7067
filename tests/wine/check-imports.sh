#!/usr/bin/env bash
# The Windows binaries import only DLLs that every Windows system has: the libraries and run-times
# are linked in. Usage: check-imports.sh OBJDUMP BINARY...
set -euo pipefail
objdump=$1
shift
system='^(kernel32|user32|advapi32|ole32|oleaut32|msvcrt|winmm|avifil32|msvfw32)\.dll$'
status=0
for binary in "$@"; do
  imports=$("$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$imports" ] || { echo "FAIL: no imports read from $binary" >&2; status=1; }
  for dll in $imports; do
    if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system"; then
      echo "FAIL: $(basename "$binary") imports $dll" >&2
      status=1
    fi
  done
done
exit $status
