#!/usr/bin/env bash
# Remakes the seed files in fuzz/corpus/ with the peer tools: small images (odd widths, so rows are
# padded) in every depth, compression and byte order the readers take, plus a few they refuse.
# The project's own writers add their files through the write target's runs. The seed folders and
# the write target's extensions follow the table of formats, as the native build's imgseq_formats
# prints it (built here when it is missing).
set -euo pipefail
cd "$(dirname "$0")"
lister=../build/native/tools/imgseq_formats
[ -x "$lister" ] || { cmake --preset native -S .. >/dev/null && cmake --build ../build/native --target imgseq_formats >/dev/null; }
formats=$("$lister")
im=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

$im -size 13x7 gradient:red-blue -swirl 90 "$tmp/rgb.ppm"
$im "$tmp/rgb.ppm" -colors 200 "$tmp/pal.ppm"
$im "$tmp/rgb.ppm" -colors 12 "$tmp/pal16.ppm"
$im "$tmp/rgb.ppm" -colorspace Gray "$tmp/gray.pgm"
$im "$tmp/rgb.ppm" -monochrome "$tmp/mono.pbm"
$im -size 40x3 pattern:checkerboard -monochrome "$tmp/wide.pbm"

for d in $(cut -d' ' -f1 <<<"$formats"); do rm -rf "corpus/read_$d"; mkdir -p "corpus/read_$d"; done

# Files named refused-* hold what a reader turns down by design.

# BMP: the 40-byte header in every depth, the 12-byte core header (a small one too), longer headers,
# run-length data (ImageMagick's palette default, and RLE4 written here), bit fields from a V3 mask
# triple and a V5 header, and top-down rows.
ppmtobmp -bpp 24 "$tmp/rgb.ppm" >corpus/read_bmp/rgb24.bmp
ppmtobmp -bpp 8 "$tmp/pal.ppm" >corpus/read_bmp/pal8.bmp
ppmtobmp -bpp 4 "$tmp/pal16.ppm" >corpus/read_bmp/pal4.bmp
ppmtobmp -bpp 1 "$tmp/mono.pbm" >corpus/read_bmp/mono1.bmp
ppmtobmp -os2 -bpp 8 "$tmp/pal.ppm" >corpus/read_bmp/core8.bmp
ppmtobmp -os2 -bpp 24 "$tmp/rgb.ppm" >corpus/read_bmp/core24.bmp
$im "$tmp/rgb.ppm" -define bmp:format=bmp4 corpus/read_bmp/v4-24.bmp
$im "$tmp/rgb.ppm" -alpha set -define bmp:format=bmp4 BMP:corpus/read_bmp/v5-32-bitfields.bmp
$im "$tmp/rgb.ppm" -type truecolor BMP3:corpus/read_bmp/bmp3-24.bmp
$im "$tmp/pal.ppm" -type palette -compress RLE BMP3:corpus/read_bmp/rle8.bmp
$im "$tmp/pal.ppm" -type palette BMP:corpus/read_bmp/im-rle8-v5.bmp
$im "$tmp/mono.pbm" -type bilevel BMP2:corpus/read_bmp/im-os2-mono.bmp
ffmpeg -v error -y -i "$tmp/rgb.ppm" -pix_fmt rgb565 corpus/read_bmp/ff-rgb565.bmp
# 13 x 7 at 4 bits: runs, absolute runs (odd and even), a move and ends of line; then the rows of
# bmp3-24.bmp stored top row first.
/usr/bin/python3 - corpus/read_bmp <<'PY'
import struct, sys
out = sys.argv[1]
codes = bytes([13, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 0, 0, 2, 3, 1, 4, 0xAB, 0, 0, 7, 0x11, 6, 0xEF,
               0, 0, 0, 1])
table = b''.join(bytes([i * 16, 255 - i * 9, i * 37 % 256, 0]) for i in range(16))
head = struct.pack('<IiiHHIIiiII', 40, 13, 7, 1, 4, 2, len(codes), 0, 0, 16, 0)
start = 14 + 40 + len(table)
open(out + '/rle4.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', start + len(codes), 0, 0, start) + head + table + codes)
bmp = bytearray(open(out + '/bmp3-24.bmp', 'rb').read())
at, w, h = struct.unpack_from('<I', bmp, 10)[0], *struct.unpack_from('<ii', bmp, 18)
stride = (w * 3 + 3) // 4 * 4
rows = [bmp[at + i * stride:at + (i + 1) * stride] for i in range(h)]
bmp[at:at + h * stride] = b''.join(reversed(rows))
struct.pack_into('<i', bmp, 22, -h)
open(out + '/topdown24.bmp', 'wb').write(bmp)
PY

# PCX: planar and packed, 1 to 24 bits.
ppmtopcx "$tmp/pal.ppm" >corpus/read_pcx/pal8.pcx
ppmtopcx -24bit "$tmp/rgb.ppm" >corpus/read_pcx/rgb24.pcx
# Lines long enough for the vector decoder's steps, with plain bytes, runs of one and longer runs.
$im -seed 7 -size 70x5 gradient:red-blue -swirl 200 -attenuate 0.4 +noise Uniform "$tmp/wide.ppm"
ppmtopcx -24bit "$tmp/wide.ppm" >corpus/read_pcx/rgb24-wide.pcx
ppmtopcx "$tmp/pal16.ppm" >corpus/read_pcx/planes4.pcx
ppmtopcx -packed "$tmp/pal16.ppm" >corpus/read_pcx/packed4.pcx
ppmtopcx "$tmp/mono.pbm" >corpus/read_pcx/mono1.pcx
$im "$tmp/rgb.ppm" PCX:corpus/read_pcx/im-rgb.pcx
$im "$tmp/gray.pgm" PCX:corpus/read_pcx/im-gray.pcx

# GIF: both versions, interlaced, local colour tables, extensions, and one behind a 128-byte header.
pamtogif "$tmp/pal.ppm" >corpus/read_gif/pal.gif
pamtogif -interlace "$tmp/pal16.ppm" >corpus/read_gif/interlaced.gif
pamtogif "$tmp/mono.pbm" >corpus/read_gif/mono.gif
$im "$tmp/pal.ppm" -comment seed GIF87:corpus/read_gif/v87a.gif
$im "$tmp/pal16.ppm" -transparent white corpus/read_gif/transparent.gif
$im -delay 10 "$tmp/pal16.ppm" "$tmp/mono.pbm" corpus/read_gif/animated.gif
gifbuild -d corpus/read_gif/pal.gif >"$tmp/pal.txt" && gifbuild "$tmp/pal.txt" >corpus/read_gif/rebuilt.gif
{ head -c 128 /dev/zero; cat corpus/read_gif/mono.gif; } >corpus/read_gif/header128.gif

# TIFF: both byte orders, uncompressed and LZW (with and without the predictor), strips, palettes,
# grey, bilevel, and planar configuration 2 (refused).
pnmtotiff "$tmp/rgb.ppm" >"$tmp/base.tif"
tiffcp -c none "$tmp/base.tif" corpus/read_tiff/rgb-ii.tif
tiffcp -B -c none "$tmp/base.tif" corpus/read_tiff/rgb-mm.tif
tiffcp -c lzw -r 2 "$tmp/base.tif" corpus/read_tiff/rgb-lzw-strips.tif
tiffcp -B -c lzw:2 "$tmp/base.tif" corpus/read_tiff/rgb-lzw-pred-mm.tif
tiffcp -p separate -c none "$tmp/base.tif" corpus/read_tiff/refused-planar2.tif
pnmtotiff "$tmp/pal.ppm" >corpus/read_tiff/pal8.tif
pnmtotiff -lzw "$tmp/gray.pgm" >corpus/read_tiff/gray-lzw.tif
pnmtotiff "$tmp/mono.pbm" >corpus/read_tiff/mono.tif
pnmtotiff -indexbits=4 "$tmp/pal16.ppm" >corpus/read_tiff/pal4.tif
$im "$tmp/wide.pbm" -compress none TIFF:corpus/read_tiff/im-bilevel.tif
$im "$tmp/rgb.ppm" -depth 8 -compress lzw -define tiff:endian=msb TIFF:corpus/read_tiff/im-lzw-mm.tif
# Rows without pad bytes, long enough for the blocks the reader moves pixels in.
$im -size 40x9 gradient:red-blue -swirl 90 +noise Gaussian -depth 8 "$tmp/rgb40.ppm"
pnmtotiff "$tmp/rgb40.ppm" >"$tmp/base40.tif"
tiffcp -c none -r 4 "$tmp/base40.tif" corpus/read_tiff/rgb40-strips.tif
tiffcp -c lzw:2 "$tmp/base40.tif" corpus/read_tiff/rgb40-lzw-pred.tif

# PackBits and Deflate, the defaults of ffmpeg and of ImageMagick from PNG, with 16-bit samples and
# grey with alpha; CMYK (refused).
ffmpeg -v error -y -i "$tmp/rgb.ppm" -pix_fmt rgb24 corpus/read_tiff/ff-packbits.tif
ffmpeg -v error -y -i "$tmp/rgb.ppm" -pix_fmt ya8 corpus/read_tiff/ff-ya8.tif
ffmpeg -v error -y -i "$tmp/rgb.ppm" -pix_fmt gray16le corpus/read_tiff/ff-gray16.tif
$im "$tmp/rgb.ppm" "$tmp/rgb.png" && $im "$tmp/rgb.png" -depth 8 corpus/read_tiff/im-deflate-pred.tif
$im "$tmp/rgb.png" -depth 16 -define tiff:endian=msb corpus/read_tiff/im-rgb16-deflate-mm.tif
$im "$tmp/rgb.ppm" -depth 16 "$tmp/base16.tif"
tiffcp -B -c packbits -r 3 "$tmp/base16.tif" corpus/read_tiff/rgb16-packbits-mm.tif
$im "$tmp/rgb.ppm" -colorspace CMYK corpus/read_tiff/refused-cmyk.tif

# Targa: colour-mapped, true colour and grey, raw and run-length coded, both origins.
pamtotga -cmap "$tmp/pal.ppm" >corpus/read_tga/cmap.tga
pamtotga -cmap -norle "$tmp/pal.ppm" >corpus/read_tga/cmap-raw.tga
pamtotga -rgb "$tmp/rgb.ppm" >corpus/read_tga/rgb-rle.tga
pamtotga -rgb -norle "$tmp/rgb.ppm" >corpus/read_tga/rgb-raw.tga
pamtotga -mono "$tmp/gray.pgm" >corpus/read_tga/gray.tga
$im "$tmp/rgb.ppm" -compress RLE TGA:corpus/read_tga/im-rle.tga
$im "$tmp/rgb.ppm" -alpha set -compress none TGA:corpus/read_tga/im-32.tga
/usr/bin/python3 -c "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('LA').save(sys.argv[2])" \
  "$tmp/gray.pgm" corpus/read_tga/pil-la.tga
$im "$tmp/rgb.ppm" -define tga:image-origin=TopLeft TGA:corpus/read_tga/im-topleft.tga
$im "$tmp/rgb.ppm" -depth 5 -define tga:bits-per-pixel=16 TGA:corpus/read_tga/im-16.tga 2>/dev/null || true
ffmpeg -loglevel error -y -i "$tmp/rgb.ppm" -pix_fmt rgb555le corpus/read_tga/ff-15.tga
ffmpeg -loglevel error -y -i "$tmp/rgb.ppm" -pix_fmt bgra corpus/read_tga/ff-32.tga
ffmpeg -loglevel error -y -i "$tmp/gray.pgm" -pix_fmt gray corpus/read_tga/ff-gray.tga
# Plain top-down rows that fill the frame's rows: left in file order for the copy out to turn over.
ffmpeg -loglevel error -y -i "$tmp/rgb40.ppm" -pix_fmt rgb555le -rle 0 corpus/read_tga/ff-15-raw-40.tga
ffmpeg -loglevel error -y -i "$tmp/rgb40.ppm" -pix_fmt bgr24 -rle 0 corpus/read_tga/ff-24-raw-40.tga

# PNG: every colour type and bit depth from ImageMagick, Pillow, ffmpeg and pngcrush, plain and
# Adam7, palettes with and without tRNS; one with a broken CRC (refused).
$im "$tmp/rgb.ppm" -depth 8 corpus/read_png/im-rgb.png
$im "$tmp/rgb.ppm" -depth 8 -interlace PNG corpus/read_png/im-rgb-adam7.png
$im "$tmp/rgb.ppm" -depth 16 PNG48:corpus/read_png/im-rgb16.png
$im "$tmp/rgb.ppm" -alpha set -channel A -fx 'i/w' PNG32:corpus/read_png/im-rgba.png
$im "$tmp/pal16.ppm" -transparent white PNG8:corpus/read_png/im-pal-trns.png
$im "$tmp/gray.pgm" -depth 4 PNG:corpus/read_png/im-gray4.png
$im "$tmp/mono.pbm" PNG:corpus/read_png/im-mono.png
$im "$tmp/gray.pgm" -alpha set -channel A -fx 'j/h' -define png:color-type=4 PNG:corpus/read_png/im-gray-alpha.png
ffmpeg -loglevel error -y -i "$tmp/rgb.ppm" -pix_fmt rgba64be corpus/read_png/ff-rgba16.png
ffmpeg -loglevel error -y -i "$tmp/gray.pgm" -pix_fmt gray16be corpus/read_png/ff-gray16.png
ffmpeg -loglevel error -y -i "$tmp/rgb.ppm" -pix_fmt pal8 corpus/read_png/ff-pal8.png
ffmpeg -loglevel error -y -i "$tmp/gray.pgm" -pix_fmt ya8 corpus/read_png/ff-ya8.png
/usr/bin/python3 - "$tmp" <<'PY'
import sys
from PIL import Image
tmp = sys.argv[1]
rgb = Image.open(f'{tmp}/rgb.ppm')
rgb.quantize(5).save('corpus/read_png/pil-pal-small.png', bits=4)
rgb.convert('L').save('corpus/read_png/pil-gray-adam7.png', interlace=1)
rgb.convert('1').save('corpus/read_png/pil-1bit.png')
rgb.quantize(20).save('corpus/read_png/pil-pal-trns.png', transparency=3)
rgb.convert('L').save('corpus/read_png/pil-gray-trns.png', transparency=128)
PY
pngcrush -q -m 1 -c 2 corpus/read_png/im-rgb.png corpus/read_png/crush-rgb.png >/dev/null 2>&1
python3 - <<'PY'
data = bytearray(open('corpus/read_png/im-rgb.png', 'rb').read())
data[29] ^= 1  # the first byte of IHDR's CRC
open('corpus/read_png/refused-crc.png', 'wb').write(bytes(data))
PY

# JPEG: baseline and progressive, every sampling, grey, restart markers, from cjpeg, ImageMagick,
# Pillow and ffmpeg; CMYK and arithmetic coding (refused).
cjpeg -quality 80 "$tmp/rgb.ppm" >corpus/read_jpeg/cj-420.jpg
cjpeg -progressive -sample 1x1 "$tmp/rgb.ppm" >corpus/read_jpeg/cj-prog-444.jpg
cjpeg -grayscale -restart 1 "$tmp/rgb.ppm" >corpus/read_jpeg/cj-gray-restart.jpg
cjpeg -sample 2x1 -optimize "$tmp/rgb.ppm" >corpus/read_jpeg/cj-422-optimized.jpg
cjpeg -rgb "$tmp/rgb.ppm" >corpus/read_jpeg/cj-rgb.jpg
cjpeg -arithmetic "$tmp/rgb.ppm" >corpus/read_jpeg/refused-arith.jpg
# 100 scans, the most a scan script of libjpeg's tools may hold and the most the reader takes.
{ echo "0: 0 0 0 0;"; for k in $(seq 1 49); do echo "0: $k $k 0 1; 0: $k $k 1 0;"; done; echo "0: 50 50 0 1;"; } >"$tmp/scans.txt"
cjpeg -grayscale -scans "$tmp/scans.txt" "$tmp/rgb.ppm" >corpus/read_jpeg/cj-gray-100-scans.jpg
$im "$tmp/rgb.ppm" corpus/read_jpeg/im-default.jpg
$im "$tmp/rgb.ppm" -interlace JPEG -quality 95 corpus/read_jpeg/im-prog.jpg
$im "$tmp/rgb.ppm" -colorspace CMYK corpus/read_jpeg/refused-cmyk.jpg
ffmpeg -loglevel error -y -i "$tmp/rgb.ppm" -pix_fmt yuvj420p corpus/read_jpeg/ff-420.jpg
ffmpeg -loglevel error -y -i "$tmp/rgb.ppm" -pix_fmt yuvj444p corpus/read_jpeg/ff-444.jpg
/usr/bin/python3 - "$tmp" <<'PY'
import sys
from PIL import Image
tmp = sys.argv[1]
rgb = Image.open(f'{tmp}/rgb.ppm')
rgb.save('corpus/read_jpeg/pil-default.jpg')
rgb.convert('L').save('corpus/read_jpeg/pil-gray-prog.jpg', progressive=True)
PY

# The write target: a format block and pixels, then the format's size (2 bytes, little-endian) and
# an options byte (low four bits: the written extensions in the table's order, then one no writer
# takes; 0x10: a second frame).
rm -rf corpus/write && mkdir -p corpus/write
EXTENSIONS=$(cut -s -d' ' -f2- <<<"$formats" | tr '\n' ' ') python3 - <<'PY'
import os, struct
exts = os.environ['EXTENSIONS'].split()
def seed(ext, bits, width=13, height=7, colors=None, twice=False):
    stride = (bits * width + 31) // 32 * 4
    if colors is None:
        colors = 1 << bits if bits <= 8 else 0
    fmt = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, 0, stride * height, 0, 0, colors, 0)
    fmt += b''.join(bytes([i * 3 % 256, 255 - i, i, 0]) for i in range(colors))
    pixels = bytes((i * 37 + (i >> 3)) % 256 for i in range(stride * height))
    opts = exts.index(ext) | (0x10 if twice else 0)
    name = f'corpus/write/{ext}-{bits}{"-twice" if twice else ""}'
    open(name, 'wb').write(fmt + pixels + struct.pack('<H', len(fmt)) + bytes([opts]))
for ext in exts:
    seed(ext, 8)
    seed(ext, 24)
seed('tga', 16)
seed('bmp', 1)
seed('bmp', 4)
seed('bmp', 32)
seed('png', 32)
seed('gif', 8, colors=20, twice=True)
seed('pcx', 24, width=1, height=1, twice=True)
PY

# Hostile files kept with the regressions: headers that claim huge frames in files of a few dozen
# bytes, and valid files cut short inside their data. A real host must take each one without harm.
python3 - <<'PY'
import os, struct, zlib
def put(target, name, data):
    os.makedirs(f'regressions/{target}', exist_ok=True)
    open(f'regressions/{target}/{name}', 'wb').write(data)
def pad(b, n): return b + bytes(max(0, n - len(b)))
def bmp(w, h, bits, cb_image=0):
    return pad(b'BM' + struct.pack('<IIIIiiHHIIiiII', 100, 0, 54, 40, w, h, 1, bits, 0, cb_image, 0, 0, 0, 0), 100)
def pcx(w, h, bits, planes):
    b = pad(bytes([10, 5, 1, bits]) + struct.pack('<6H', 0, 0, w - 1, h - 1, 72, 72), 65)
    return pad(b + bytes([planes]) + struct.pack('<HH', w, 1), 140)
def gif(w, h):
    return (b'GIF89a' + struct.pack('<HH', w, h) + bytes([0x80, 0, 0, 0, 0, 0, 255, 255, 255]) +
            b',' + struct.pack('<4H', 0, 0, w, h) + bytes([0, 2, 2, 0x4C, 0x01]))
def tiff(w, h):
    entries = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, 200),
               (277, 3, 1), (278, 4, h), (279, 4, 8)]
    b = b'II*\0' + struct.pack('<IH', 8, len(entries))
    for tag, typ, v in entries:
        b += struct.pack('<HHI', tag, typ, 1) + (struct.pack('<HH', v, 0) if typ == 3 else struct.pack('<I', v))
    return pad(b + struct.pack('<I', 0), 208)
def tga(w, h, depth):
    return pad(bytes([0, 0, 2, 0, 0, 0, 0, 0]) + struct.pack('<4H', 0, 0, w, h) + bytes([depth, 0]), 100)
def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def png(w, h, depth, color_type, interlace=0):
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, color_type, 0, 0, interlace)) +
            png_chunk(b'IDAT', zlib.compress(bytes(64))) + png_chunk(b'IEND', b''))
def jpeg_sides(seed, w, h):
    data = bytearray(open(f'corpus/read_jpeg/{seed}', 'rb').read())
    at = data.index(b'\xff\xc0') if b'\xff\xc0' in data else data.index(b'\xff\xc2')
    data[at + 5:at + 9] = struct.pack('>HH', h, w)
    return bytes(data)
put('read_bmp', 'claim-65535x65535x32.bmp', bmp(65535, 65535, 32))
put('read_bmp', 'claim-16384x16383x32.bmp', bmp(16384, 16383, 32))
put('read_bmp', 'claim-1gib-rows.bmp', bmp(13, 7, 24, 0x3FFFFFF0))
put('read_bmp', 'claim-height-min.bmp', bmp(13, -0x80000000, 24, 4))
put('read_pcx', 'claim-32767x32767x24.pcx', pcx(32767, 32767, 8, 3))
put('read_pcx', 'claim-16384x16384x8.pcx', pcx(16384, 16384, 8, 1))
put('read_gif', 'claim-65535x65535.gif', gif(65535, 65535))
put('read_gif', 'claim-16384x16384.gif', gif(16384, 16384))
put('read_tiff', 'claim-65535x65535x8.tif', tiff(65535, 65535))
put('read_tiff', 'claim-width-4294967295.tif', tiff(0xFFFFFFFF, 1))
put('read_tga', 'claim-65535x65535x32.tga', tga(65535, 65535, 32))
put('read_tga', 'claim-16384x16383x32.tga', tga(16384, 16383, 32))
put('read_png', 'claim-16384x16384-rgba.png', png(16384, 16384, 8, 6))
put('read_png', 'claim-2147483647x1-rgba16.png', png(0x7FFFFFFF, 1, 16, 6))
put('read_png', 'claim-30000x30000-grey16-adam7.png', png(30000, 30000, 16, 0, 1))
put('read_jpeg', 'claim-65500x65500.jpg', jpeg_sides('cj-420.jpg', 65500, 65500))
put('read_jpeg', 'claim-16000x16000-progressive.jpg', jpeg_sides('cj-prog-444.jpg', 16000, 16000))
for target, seed, cut in [('read_gif', 'pal.gif', 150), ('read_tiff', 'rgb-lzw-strips.tif', 120),
                          ('read_pcx', 'pal8.pcx', 100), ('read_tga', 'rgb-rle.tga', 90),
                          ('read_png', 'im-rgb-adam7.png', 200), ('read_jpeg', 'cj-prog-444.jpg', 400)]:
    data = open(f'corpus/{target}/{seed}', 'rb').read()[:cut]
    put(target, f'cut-{cut}-{seed}', data)
PY
