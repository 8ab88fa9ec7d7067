#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the builds and tests need and this machine lacks, and
# makes Debian's source packages reachable for tools/build-third-party.sh.
set -euo pipefail

packages=(
  cmake g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64
  libcli11-dev nlohmann-json3-dev
  zlib1g-dev libjpeg62-turbo-dev dpkg-dev nasm
  imagemagick netpbm libtiff-tools giflib-tools ffmpeg libjpeg-turbo-progs python3-pil pngcrush
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=""
apt_update() {
  [ -n "$updated" ] || $sudo apt-get update -qq
  updated=1
}

# Source packages: a deb-src twin of every enabled Debian archive entry (those signed with Debian's
# archive key), so that `apt-get source` reaches the same archive and snapshot as the binaries.
# (grep -c reads the whole list: grep -q would stop early and fail the pipe under pipefail.)
deb_src=/etc/apt/sources.list.d/imgseq-deb-src.sources
if ! apt-cache showsrc zlib 2>/dev/null | grep -c '^Package:' >/dev/null; then
  twins=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Types:[^\n]*deb-src/ && /debian-archive-keyring/ {
      sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -f /etc/apt/sources.list ]; then
    lines=$(sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list)
    [ -z "$lines" ] || echo "$lines" | $sudo tee /etc/apt/sources.list.d/imgseq-deb-src.list >/dev/null
  fi
  [ -z "${twins//[[:space:]]/}" ] || printf '%s\n' "$twins" | $sudo tee "$deb_src" >/dev/null
  echo "added deb-src entries for Debian's source packages"
  updated=""
  apt_update
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  updated=""
fi
echo "installing: ${missing[*]}"
apt_update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
