#!/usr/bin/env bash
# Builds the libraries that Debian does not ship as the handler needs them, as static archives from
# Debian's own source packages, at the versions pinned in tools/third-party.versions: for Windows
# (cross-built with mingw-w64) zlib, libspng and libjpeg-turbo; for this machine ("host") libspng
# alone, since Debian's libspng is a shared object built without its SIMD filters (zlib and
# libjpeg-turbo come from Debian's own archives there).
#
#   tools/build-third-party.sh TARGET...      i686-w64-mingw32, x86_64-w64-mingw32 or host
#
# Sources are fetched once with `apt-get source` into build/third-party/src (Debian's patches
# applied); each target's headers and archives go to build/third-party/TARGET/{include,lib}, with a
# stamp of the pins and of this script, so a second run with nothing changed does nothing. No
# library source enters the repository. CMake runs this when it configures a build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
versions=$root/tools/third-party.versions
cache=$root/build/third-party
jobs=${THIRD_PARTY_JOBS:-8}

[ $# -gt 0 ] || { echo "usage: $0 TARGET..." >&2; exit 2; }

declare -A pin
while read -r name version; do
  [ -z "$name" ] || [ "${name#\#}" != "$name" ] || pin[$name]=$version
done <"$versions"
for name in zlib libspng libjpeg-turbo; do
  [ -n "${pin[$name]:-}" ] || { echo "$versions: no version for $name" >&2; exit 1; }
done
stamp_text=$(cat "$versions" "$0" | sha256sum | cut -d' ' -f1)

# The unpacked source tree of a pinned package: build/third-party/src/NAME_VERSION (epoch dropped).
source_tree() {
  local name=$1 version=${pin[$1]}
  local dir=$cache/src/${name}_${version#*:}
  if [ ! -f "$dir/.unpacked" ]; then
    local work
    work=$(mktemp -d "$cache/src/fetch.XXXXXX")
    chmod 755 "$work"   # apt's download user must be able to write here
    if ! (cd "$work" && apt-get source -qq --only-source "$name=$version" >&2); then
      rm -rf "$work"
      echo "apt-get source $name=$version failed: run tools/install-deps.sh (it adds the deb-src" \
           "entries), or move the pin in tools/third-party.versions to a version the archive serves" >&2
      exit 1
    fi
    rm -rf "$dir"
    mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)" "$dir"
    rm -rf "$work"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# zlib: its own configure script, in a copy of the tree (it builds in place).
build_zlib() {
  local triplet=$1 out=$2 work=$3 src
  src=$(source_tree zlib)
  cp -a "$src" "$work/zlib"
  (cd "$work/zlib" && CHOST=$triplet CFLAGS="-O2" ./configure --static >/dev/null &&
   make -s -j"$jobs" libz.a >/dev/null)
  cp "$work/zlib/libz.a" "$out/lib/"
  cp "$work/zlib/zlib.h" "$work/zlib/zconf.h" "$out/include/"
}

# The CMake options every library shares: a Release build, cross-compiled for Windows triplets.
library_cmake() {
  local triplet=$1 src=$2 bin=$3
  shift 3
  local cross=()
  [ "$triplet" = host ] || cross=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="${triplet%%-*}"
    -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_RC_COMPILER="$triplet-windres" -DCMAKE_FIND_ROOT_PATH="/usr/$triplet"
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY)
  cmake --no-warn-unused-cli -S "$src" -B "$bin" -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "${cross[@]}" "$@" >/dev/null
}

# libspng over the zlib above (on this machine, Debian's), with its SIMD filters, which the reader's
# rows come through: SSE2 for Windows, which every processor Windows runs on today has, and SSE4.1
# here when this machine's processor has it (the Paeth filter's chain of pixels runs a tenth
# faster). (Its CMake file needs the shared target configured to describe the static one; only the
# static one is built.)
build_spng() {
  local triplet=$1 out=$2 work=$3 src zlib=() flags="-DSPNG_SSE=1"
  src=$(source_tree libspng)
  if [ "$triplet" = host ]; then
    # (clang, unlike gcc, needs the flag as well as the header's own target pragma)
    ! grep -qw sse4_1 /proc/cpuinfo 2>/dev/null || flags="-DSPNG_SSE=4 -msse4.1"
  else
    zlib=(-DZLIB_INCLUDE_DIR="$out/include" -DZLIB_LIBRARY="$out/lib/libz.a")
    [ "${triplet%%-*}" != i686 ] || flags="$flags -msse2"  # its SIMD header wants SSE2 throughout
  fi
  library_cmake "$triplet" "$src" "$work/spng" -DSPNG_SHARED=ON -DSPNG_STATIC=ON \
    -DBUILD_EXAMPLES=OFF -DENABLE_OPT=ON -DCMAKE_C_FLAGS="$flags" "${zlib[@]}"
  cmake --build "$work/spng" --target spng_static -j"$jobs" >/dev/null
  cp "$work/spng/libspng_static.a" "$out/lib/libspng.a"
  cp "$src/spng/spng.h" "$out/include/"
}

# libjpeg-turbo with its SIMD code (nasm), the libjpeg 6b interface as Debian's libjpeg62-turbo.
build_jpeg() {
  local triplet=$1 out=$2 work=$3 src
  src=$(source_tree libjpeg-turbo)
  library_cmake "$triplet" "$src" "$work/jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
    -DCMAKE_INSTALL_PREFIX="$out"
  cmake --build "$work/jpeg" --target jpeg-static -j"$jobs" >/dev/null
  cp "$work/jpeg/libjpeg.a" "$out/lib/"
  cp "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$work/jpeg/jconfig.h" "$out/include/"
}

mkdir -p "$cache/src"
exec 9>"$cache/.lock"
flock 9   # two configures at once build one after the other
for triplet in "$@"; do
  out=$cache/$triplet
  if [ "$(cat "$out/.stamp" 2>/dev/null)" = "$stamp_text" ]; then
    continue
  fi
  [ "$triplet" = host ] || command -v "$triplet-gcc" >/dev/null || { echo "$triplet-gcc not found" >&2; exit 1; }
  rm -rf "$out"
  mkdir -p "$out/include" "$out/lib"
  work=$(mktemp -d "$cache/build-$triplet.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if [ "$triplet" = host ]; then
    echo "building libspng ${pin[libspng]} for $triplet" >&2
    build_spng "$triplet" "$out" "$work"
  else
    echo "building zlib ${pin[zlib]}, libspng ${pin[libspng]}, libjpeg-turbo ${pin[libjpeg-turbo]}" \
         "for $triplet" >&2
    build_zlib "$triplet" "$out" "$work"
    build_spng "$triplet" "$out" "$work"
    build_jpeg "$triplet" "$out" "$work"
  fi
  rm -rf "$work"
  printf '%s\n' "$stamp_text" >"$out/.stamp"
done
