#!/usr/bin/env bash
# The Windows tests' stage: a private 64-bit Wine prefix inside the build tree, the DLL registered
# in it with the ordinary tool, the test programs run in it, and its own wineserver stopped at the
# end. 32-bit programs and DLLs run in the same prefix, as on 64-bit Windows, each bitness with its
# own registry view. CTest calls one step at a time:
#   wine-stage.sh PREFIX setup                  fresh prefix, persistent wineserver
#   wine-stage.sh PREFIX register DLL CHECKER IMGSEQ
#                                               regsvr32, re-registration, /u, and back again;
#                                               then the same through imgseq.exe
#   wine-stage.sh PREFIX run WORK EXE DLL ...   one program in a fresh work folder
#   wine-stage.sh PREFIX avi WORK EXE DLL       AVISaveV both ways, the AVI checked by ffmpeg
#   wine-stage.sh PREFIX cli WORK IMGSEQ        imgseq.exe, its round trip through an AVI
#   wine-stage.sh PREFIX extensions WORK CHECKER DLL IMGSEQ
#                                               imgseq.exe register --extensions: a host that names no
#                                               handler opens take0001.tga through it, and not before
#   wine-stage.sh PREFIX sample WORK README CXX the README's sample program, built and run
#   wine-stage.sh PREFIX rate WORK EXE DLL IMGSEQ
#                                               the user's frame rate, set with imgseq.exe, in AVIs
#                                               that AVISaveV and imgseq.exe to-avi write
#   wine-stage.sh PREFIX stop                   stops this prefix's wineserver
set -euo pipefail

prefix=$1
step=$2
shift 2

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A Unix path as the prefix's Z: drive names it.
winpath() {
    local p
    p=$(realpath -m "$1")
    echo "Z:${p//\//\\}"
}

fresh_folder() {
    rm -rf "$1"
    mkdir -p "$1"
}

# Decodes any video or image sequence ffmpeg reads into top-down RGB24 bytes.
decode_rgb() {
    ffmpeg -v error -nostdin -i "$1" -f rawvideo -pix_fmt rgb24 -y "$2"
}

# Two files of samples that differ by at most one level anywhere.
within_one() {
    python3 - "$1" "$2" <<'PY'
import sys
a, b = (open(p, 'rb').read() for p in sys.argv[1:3])
sys.exit(0 if len(a) == len(b) and all(abs(x - y) <= 1 for x, y in zip(a, b)) else 1)
PY
}

probe() {
    ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries "stream=$2" -of default=nokey=1:noprint_wrappers=1 "$1"
}

case $step in
setup)
    # A server left from an earlier run must not serve the new prefix's clients.
    [ -d "$prefix" ] && { wineserver -k 2>/dev/null || true; }
    fresh_folder "$prefix"
    wineboot -i
    wineserver -w
    # One server for the whole run, so that each program does not start its own; it goes away
    # by itself a minute after the last program should the stop step never run. The prefix's own
    # background processes start here too, with nothing of the caller's open: started by a test,
    # they would hold its output pipes open until the server ends.
    wineserver -p60 </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;

register)
    dll=$(winpath "$1")
    checker=$2
    imgseq=$3
    wine regsvr32 /s "$dll" || fail "regsvr32 returned $?"
    wine "$checker" "$dll" Registered
    wine regsvr32 /s "$dll" || fail "second regsvr32 returned $?"
    wine "$checker" "$dll" Registered
    wine regsvr32 /s /u "$dll" || fail "regsvr32 /u returned $?"
    wine "$checker" "$dll" Absent
    wine regsvr32 /s "$dll" || fail "regsvr32 after /u returned $?"
    wine "$checker" "$dll" Registered
    wine "$imgseq" unregister "$dll" || fail "imgseq.exe unregister"
    wine "$checker" "$dll" Absent
    if wine "$imgseq" unregister "$dll" 2>/dev/null; then
        fail "imgseq.exe unregister succeeded with nothing registered"
    fi
    wine "$imgseq" register "$dll" || fail "imgseq.exe register"
    wine "$checker" "$dll" Registered
    ;;

run)
    work=$1
    exe=$2
    dll=$(winpath "$3")
    shift 3
    fresh_folder "$work"
    cd "$work"
    wine "$exe" "$dll" "$@"
    ;;

avi)
    work=$1
    exe=$2
    dll=$(winpath "$3")
    fresh_folder "$work"
    cd "$work"
    # The program writes a sequence, saves it as seq.avi through the runtime's AVI writer, and the
    # pixels it expects as expected.rgb (top-down RGB24, all frames).
    wine "$exe" "$dll" SaveToAvi
    [ "$(probe seq.avi nb_read_frames)" = 4 ] || fail "seq.avi: frame count $(probe seq.avi nb_read_frames)"
    [ "$(probe seq.avi width,height | tr '\n' x)" = "13x7x" ] || fail "seq.avi: size"
    decode_rgb seq.avi seq.rgb
    cmp expected.rgb seq.rgb || fail "seq.avi: pixels differ"
    # And back: the AVI the runtime wrote, saved through the handler into a new sequence.
    wine "$exe" "$dll" SaveFromAvi
    decode_rgb back/frame%04d.bmp back.rgb
    cmp expected.rgb back.rgb || fail "back/frame0000.bmp ...: pixels differ"
    ;;

cli)
    work=$1
    imgseq=$2
    fresh_folder "$work"
    cd "$work"
    mkdir src conv dst
    for n in 1 2 3; do
        /usr/bin/convert -seed "$n" -size 17x9 plasma:fractal -type TrueColor "BMP3:src/take000$n.bmp"
    done
    decode_rgb src/take%04d.bmp src.rgb
    wine "$imgseq" info src/take0001.bmp | tr -d '\r' >info.txt || fail "imgseq.exe info"
    grep -q '^frames *3$' info.txt && grep -q '^frame size *17 x 9$' info.txt || fail "imgseq.exe info: $(cat info.txt)"
    wine "$imgseq" check src/take0001.bmp || fail "imgseq.exe check"
    wine "$imgseq" convert --quiet src/take0001.bmp conv/c01.tif || fail "imgseq.exe convert"
    decode_rgb conv/c%02d.tif conv.rgb
    cmp src.rgb conv.rgb || fail "convert: pixels differ"
    # Through a real AVI and back, pixel for pixel.
    wine "$imgseq" to-avi src/take0001.bmp clip.avi || fail "imgseq.exe to-avi"
    [ "$(probe clip.avi nb_read_frames)" = 3 ] || fail "clip.avi: frame count"
    decode_rgb clip.avi clip.rgb
    cmp src.rgb clip.rgb || fail "to-avi: pixels differ"
    wine "$imgseq" from-avi clip.avi dst/take0001.bmp || fail "imgseq.exe from-avi"
    decode_rgb dst/take%04d.bmp dst.rgb
    cmp src.rgb dst.rgb || fail "from-avi: pixels differ"
    # PNG and JPEG sequences that the peers write, read through the runtime into an AVI (PNG to
    # the pixel, JPEG within a level of djpeg's decoding), and frames written through it: PNG files
    # that ffmpeg reads to the pixel, JPEG files that decode as cjpeg's at quality 95 without
    # chroma subsampling.
    mkdir png jpg out
    for n in 1 2 3; do
        ffmpeg -v error -nostdin -i "src/take000$n.bmp" -y "png/take000$n.png"
        cjpeg -progressive "src/take000$n.bmp" >"jpg/take000$n.jpg"
        djpeg -pnm "jpg/take000$n.jpg" | tail -c $((17 * 9 * 3)) >>djpeg.rgb
        cjpeg -quality 95 -sample 1x1 "src/take000$n.bmp" | djpeg -pnm >"cjpeg$n.ppm"
    done
    wine "$imgseq" to-avi png/take0001.png png.avi || fail "imgseq.exe to-avi of PNG files"
    decode_rgb png.avi png.rgb
    cmp src.rgb png.rgb || fail "PNG to-avi: pixels differ"
    wine "$imgseq" to-avi jpg/take0001.jpg jpg.avi || fail "imgseq.exe to-avi of JPEG files"
    decode_rgb jpg.avi jpg.rgb
    within_one djpeg.rgb jpg.rgb || fail "JPEG to-avi: pixels differ from djpeg's"
    wine "$imgseq" convert --quiet src/take0001.bmp out/w0001.png || fail "imgseq.exe convert to PNG"
    decode_rgb out/w%04d.png out-png.rgb
    cmp src.rgb out-png.rgb || fail "convert to PNG: pixels differ"
    wine "$imgseq" convert --quiet src/take0001.bmp out/w0001.jpg || fail "imgseq.exe convert to JPEG"
    for n in 1 2 3; do
        djpeg -pnm "out/w000$n.jpg" | cmp - "cjpeg$n.ppm" || fail "convert to JPEG: frame $n differs from cjpeg's"
    done
    # Uncompressed AVIs are taken whatever their key-frame flags say: ffmpeg's with a key frame
    # every second frame, and its plain bgr24 one.
    ffmpeg -v error -nostdin -i clip.avi -c:v rawvideo -g 2 -y ffmpeg-g2.avi
    ffmpeg -v error -nostdin -i clip.avi -c:v rawvideo -pix_fmt bgr24 -y ffmpeg-bgr.avi
    for avi in ffmpeg-g2 ffmpeg-bgr; do
        wine "$imgseq" from-avi --quiet $avi.avi "$avi/f%04d.bmp" || fail "imgseq.exe from-avi $avi.avi"
        decode_rgb "$avi/f%04d.bmp" $avi.rgb
        cmp src.rgb $avi.rgb || fail "from-avi $avi.avi: pixels differ"
    done
    # A GIF run through an AVI and back.
    mkdir gif
    for n in 1 2 3; do
        /usr/bin/convert -seed "$n" -size 17x9 plasma:fractal -colors 16 "gif/g000$n.gif"
    done
    /usr/bin/convert gif/g0001.gif gif/g0002.gif gif/g0003.gif -depth 8 rgb:gif.rgb
    wine "$imgseq" to-avi --quiet gif/g0001.gif gif.avi || fail "imgseq.exe to-avi of GIF frames"
    wine "$imgseq" from-avi --quiet gif.avi gifback/g0001.bmp || fail "imgseq.exe from-avi of the GIF frames' AVI"
    decode_rgb gifback/g%04d.bmp gifback.rgb
    cmp gif.rgb gifback.rgb || fail "GIF frames through an AVI: pixels differ"
    # Nothing is written over without --force; with it, it is.
    if wine "$imgseq" to-avi src/take0001.bmp clip.avi 2>refused.txt; then
        fail "imgseq.exe to-avi wrote over clip.avi"
    fi
    grep -q 'clip.avi exists; --force (-y)' refused.txt || fail "to-avi over a file: $(cat refused.txt)"
    wine "$imgseq" to-avi --quiet -y src/take0001.bmp clip.avi || fail "imgseq.exe to-avi --force"
    wine "$imgseq" to-avi --quiet src/take0001.bmp new/folder/clip.avi || fail "imgseq.exe to-avi into a new folder"
    [ "$(probe new/folder/clip.avi nb_read_frames)" = 3 ] || fail "new/folder/clip.avi: frame count"
    if wine "$imgseq" from-avi clip.avi dst/take0001.bmp 2>refused.txt; then
        fail "imgseq.exe from-avi wrote over dst/take0001.bmp"
    fi
    # A frame of another depth takes frame 0's; one of another size is refused, naming it, and
    # leaves no AVI behind.
    mkdir mixed sized
    cp src/take0001.bmp mixed/m0001.bmp
    /usr/bin/convert src/take0002.bmp -type Palette -colors 200 -compress None BMP3:mixed/m0002.bmp
    cp src/take0003.bmp mixed/m0003.bmp
    decode_rgb mixed/m%04d.bmp mixed.rgb
    wine "$imgseq" to-avi mixed/m0001.bmp mixed.avi | tr -d '\r' >mixed.txt || fail "imgseq.exe to-avi of mixed depths"
    grep -q '1 frame brought to 17 x 9, 24 bits' mixed.txt || fail "to-avi of mixed depths: $(cat mixed.txt)"
    decode_rgb mixed.avi mixed-avi.rgb
    cmp mixed.rgb mixed-avi.rgb || fail "to-avi of mixed depths: pixels differ"
    cp src/take0001.bmp src/take0002.bmp sized/
    /usr/bin/convert -size 9x9 xc:red -type TrueColor BMP3:sized/take0003.bmp
    if wine "$imgseq" to-avi sized/take0001.bmp sized.avi 2>refused.txt; then
        fail "imgseq.exe to-avi took frames of two sizes"
    fi
    grep -q 'frame 2 (file sized.take0003.bmp) is 9 x 9, 24 bits where frame 0 is 17 x 9' refused.txt ||
        fail "to-avi of two sizes: $(cat refused.txt)"
    [ ! -e sized.avi ] && [ ! -e sized.avi.part.avi ] || fail "to-avi of two sizes left a file"
    # An open failure names its real cause, from the handler's note.
    /usr/bin/convert -size 8x4 xc:red -compress JPEG jpeg0001.tif
    if wine "$imgseq" info jpeg0001.tif 2>refused.txt; then
        fail "imgseq.exe info took a JPEG-compressed TIFF"
    fi
    grep -q 'TIFF compression 7 is not read' refused.txt || fail "info of a JPEG-compressed TIFF: $(cat refused.txt)"
    # JSON is UTF-8 whatever code page the names come in.
    cp src/take0001.bmp "café0001.bmp"
    wine "$imgseq" info --json "café0001.bmp" >cafe.json || fail "imgseq.exe info --json of café0001.bmp"
    python3 -c 'import json, sys; assert json.load(open(sys.argv[1], encoding="utf-8"))["sequence"] == "café0001.bmp"' \
        cafe.json || fail "info --json: $(cat cafe.json)"
    # Names outside the ANSI code page reach the command whole, from the wide command line to the
    # files it reads and writes and the names it prints.
    (
        export LC_ALL=C.UTF-8
        folder="Zdjęcia 東京 Москва"
        mkdir "$folder"
        for n in 1 2 3; do cp "src/take000$n.bmp" "$folder/ujęcie000$n.bmp"; done
        wine "$imgseq" info "$folder/ujęcie0001.bmp" | tr -d '\r' >wide.txt || fail "imgseq.exe info in $folder"
        grep -qx "sequence      $folder/ujęcie0001.bmp" wide.txt && grep -qx "pattern       $folder/ujęcie%04d.bmp" wide.txt &&
            grep -q '^frames *3$' wide.txt || fail "imgseq.exe info in $folder: $(cat wide.txt)"
        wine "$imgseq" check "$folder/ujęcie0001.bmp" >/dev/null || fail "imgseq.exe check in $folder"
        if wine "$imgseq" check "$folder/ujęcie0009.bmp" 2>refused.txt; then fail "imgseq.exe check of a missing file"; fi
        grep -q "the file is missing (file $folder/ujęcie0009.bmp)" refused.txt || fail "check of a missing file: $(cat refused.txt)"
        wine "$imgseq" convert "$folder/ujęcie0001.bmp" "$folder/кадры/東0001.tif" | tr -d '\r' >wide.txt ||
            fail "imgseq.exe convert in $folder"
        grep -qx "converted 3 frames of $folder/ujęcie%04d.bmp into $folder/кадры/東%04d.tif" wide.txt ||
            fail "imgseq.exe convert in $folder: $(cat wide.txt)"
        decode_rgb "$folder/кадры/東%04d.tif" wide.rgb
        cmp src.rgb wide.rgb || fail "convert in $folder: pixels differ"
        wine "$imgseq" to-avi --quiet "$folder/кадры/東0001.tif" wide.avi || fail "imgseq.exe to-avi of $folder/кадры"
        wine "$imgseq" from-avi --quiet wide.avi "$folder/назад/ż0001.bmp" || fail "imgseq.exe from-avi into $folder"
        decode_rgb "$folder/назад/ż%04d.bmp" wide.rgb
        cmp src.rgb wide.rgb || fail "to-avi and from-avi through $folder: pixels differ"
        # The runtime's AVI handler narrows its names to the ANSI code page: such an AVI name is
        # refused before the runtime could make another file of it.
        if wine "$imgseq" to-avi "$folder/кадры/東0001.tif" "łódź.avi" 2>refused.txt; then fail "to-avi into łódź.avi"; fi
        grep -q "łódź.avi has characters outside the ANSI code page" refused.txt || fail "to-avi: $(cat refused.txt)"
        [ -z "$(find . -maxdepth 1 -name '*d[zź].avi*')" ] || fail "to-avi into łódź.avi left a file"
    )
    ;;

extensions)
    work=$1
    checker=$2
    dll=$(winpath "$3")
    imgseq=$4
    fresh_folder "$work"
    cd "$work"
    # The entries are one for the prefix (both registry views share them): removed again at the end.
    trap 'wine "$imgseq" unregister --extensions bmp,tga,pcx "$dll" >/dev/null 2>&1; wine "$imgseq" register "$dll" >/dev/null 2>&1' EXIT
    for n in 1 2 3; do
        /usr/bin/convert -seed "$n" -size 7x5 plasma:fractal -type TrueColor "take000$n.tga"
    done
    wine "$checker" "$dll" NotOpenedByExtension
    if wine "$imgseq" register --extensions tga,avi "$dll" 2>refused.txt; then fail "register took .avi"; fi
    grep -q 'names an extension the handler does not read' refused.txt || fail "register: $(cat refused.txt)"
    wine "$checker" "$dll" NotOpenedByExtension
    wine "$imgseq" register --extensions bmp,tga "$dll" >/dev/null || fail "imgseq.exe register --extensions"
    wine "$checker" "$dll" OpenedByExtension
    # Another handler's extension is taken only with --force, and unregistering leaves it to that one.
    wine reg add 'HKCR\AVIFile\Extensions\PCX' /ve /d '{00020000-0000-0000-C000-000000000046}' /f >/dev/null 2>&1
    if wine "$imgseq" register --extensions pcx "$dll" 2>taken.txt; then fail "register took another's .pcx"; fi
    grep -q 'another handler has pcx ({00020000-' taken.txt || fail "register: $(cat taken.txt)"
    wine "$imgseq" unregister "$dll" >/dev/null || fail "imgseq.exe unregister"
    wine "$imgseq" register "$dll" >/dev/null || fail "imgseq.exe register"
    wine "$imgseq" unregister --extensions bmp,tga,pcx "$dll" >/dev/null || fail "imgseq.exe unregister --extensions"
    wine reg query 'HKCR\AVIFile\Extensions\PCX' 2>/dev/null | grep -q '00020000' || fail "unregister removed another's .pcx"
    wine reg delete 'HKCR\AVIFile\Extensions\PCX' /f >/dev/null 2>&1
    wine "$checker" "$dll" NotOpenedByExtension
    ;;

sample)
    work=$1
    readme=$2
    cxx=$3
    fresh_folder "$work"
    cd "$work"
    # The program as the README shows it, built with the flags it gives, on a folder outside ASCII.
    awk '/^\*\*Selecting it from a program\.\*\*/ { found = 1 }
         found && /^```cpp/ { inside = 1; next }
         inside && /^```/ { exit }
         inside' "$readme" >sample.cpp
    [ -s sample.cpp ] || fail "README: no sample program"
    "$cxx" -O2 -Wall -Wextra -Werror -o sample.exe sample.cpp -static-libgcc -static-libstdc++ -lvfw32 -lshell32 ||
        fail "README: the sample does not build"
    folder="Zoë"
    mkdir "$folder"
    for n in 1 2 3; do
        /usr/bin/convert -seed "$n" -size 7x5 plasma:fractal -type TrueColor "BMP3:$folder/take000$n.bmp"
    done
    out=$(LC_ALL=C.UTF-8 wine ./sample.exe "$folder\\take0001.bmp" | tr -d '\r')
    [ "$out" = "3 frames at 30/1 a second, 7 x 5, 24 bits" ] || fail "README sample: $out"
    ;;

rate)
    work=$1
    exe=$2
    dll=$(winpath "$3")
    imgseq=$4
    fresh_folder "$work"
    cd "$work"
    # The setting is the user's, shared by every program of the prefix: removed again whatever happens.
    trap 'wine "$imgseq" rate --unset >/dev/null 2>&1 || true' EXIT
    wine "$imgseq" rate --unset >/dev/null || fail "imgseq.exe rate --unset"
    wine "$imgseq" rate | tr -d '\r' | grep -q '^30/1 frames per second (the default' || fail "rate: not the default"
    wine "$imgseq" rate 24000/1001 >/dev/null || fail "imgseq.exe rate 24000/1001"
    wine "$exe" "$dll" SaveToAvi
    [ "$(probe seq.avi r_frame_rate)" = 24000/1001 ] || fail "seq.avi: rate $(probe seq.avi r_frame_rate)"
    mkdir src
    for n in 1 2 3; do
        /usr/bin/convert -seed "$n" -size 8x6 plasma:fractal -type TrueColor "BMP3:src/take000$n.bmp"
    done
    wine "$imgseq" to-avi --quiet src/take0001.bmp clip.avi || fail "imgseq.exe to-avi"
    [ "$(probe clip.avi r_frame_rate)" = 24000/1001 ] || fail "clip.avi: rate $(probe clip.avi r_frame_rate)"
    wine "$imgseq" to-avi --quiet --rate 25 src/take0001.bmp clip25.avi || fail "imgseq.exe to-avi --rate 25"
    [ "$(probe clip25.avi r_frame_rate)" = 25/1 ] || fail "clip25.avi: rate $(probe clip25.avi r_frame_rate)"
    # Refused values change nothing; a bad stored value leaves 30 and is reported.
    for bad in 0 -5 fast 1/0 5000; do
        if wine "$imgseq" rate "$bad" 2>/dev/null; then fail "imgseq.exe rate $bad was taken"; fi
    done
    wine "$imgseq" rate | tr -d '\r' | grep -q '^24000/1001 frames per second' || fail "rate changed by a refused value"
    wine reg add 'HKCU\Software\imgseq' /v FrameRate /d fast /f >/dev/null 2>&1
    if wine "$imgseq" rate >bad.txt 2>&1; then fail "imgseq.exe rate took a stored value that is not a rate"; fi
    grep -q 'holds "fast", which is not a frame rate' bad.txt || fail "rate: $(cat bad.txt)"
    wine "$imgseq" info src/take0001.bmp 2>&1 | tr -d '\r' >info.txt
    grep -q '^rate *30/1 ' info.txt && grep -q 'FrameRate setting is not a frame rate' info.txt || fail "info: $(cat info.txt)"
    wine "$exe" "$dll" SaveToAvi
    [ "$(probe seq.avi r_frame_rate)" = 30/1 ] || fail "seq.avi under a bad setting: rate $(probe seq.avi r_frame_rate)"
    ;;

stop)
    wineserver -k || true
    ;;

*)
    fail "unknown step $step"
    ;;
esac
