#!/usr/bin/env bash
# Each layer includes only its own headers and those of the layers below it:
#   platform <- codecs <- core <- server <- tools
# The build's layered targets catch a call upward; this catches an include upward, which may bring
# in only declarations or macros and so link. Prints each include against the direction.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
refuse() {  # refuse LAYER ABOVE...: LAYER may include none of ABOVE
  local layer=$1 above
  shift
  for above in "$@"; do
    grep -rn --include='*.cpp' --include='*.h' --include='*.rc' "#include \"$above/" "$layer" && status=1
  done
}
refuse platform codecs core server tools
refuse codecs core server tools
refuse core server tools
refuse server tools
exit $status
