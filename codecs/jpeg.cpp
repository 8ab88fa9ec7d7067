// JPEG files, through libjpeg-turbo. Read: baseline and progressive Huffman-coded images, grey
// ones as 8-bit frames with a grey table and colour ones (YCbCr or RGB) as 24-bit frames, decoded
// by libjpeg's defaults (accurate integer IDCT, smooth upsampling) straight into the frame's rows;
// the EXIF orientation is not applied. Written: 24-bit frames in colour and 8-bit frames in grey
// when their table is all grey, in colour through the table otherwise; quality kJpegQuality, no
// chroma subsampling.
//
// Beyond the rule of codecs.h: CMYK, YCCK and arithmetic-coded images are AVIERR_BADFORMAT, as are
// entropy data that libjpeg finds corrupt (it would fill the damage with grey) and progressive
// images of more than kJpegMostScans scans; an image that the rest of the file could not hold at a
// bit per 8 × 8 block is AVIERR_FILEREAD before the frame is grown for it; libjpeg's own blocks
// beyond kJpegMostMemory are AVIERR_MEMORY.
#include "codecs/codecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr int kJpegQuality = 95;
// What libjpeg may allocate for one image: the coefficients of a progressive image take twice the
// bytes of its samples, so this admits any frame up to half the largest.
constexpr long kJpegMostMemory = long(kMaxFrameBytes);
constexpr LONG kJpegBufferBytes = 64 << 10;  // file bytes read or written at once
constexpr int kJpegRowsAtOnce = 16;          // rows handed over per call
constexpr LONG kJpegLargestSide = JPEG_MAX_DIMENSION;
// A progressive image's scans: every one passes over all the blocks of its components, however
// few bytes it takes, so beyond this (the most a scan script of libjpeg's tools holds, ten times
// what encoders write by default) the time to decode would follow the number of scans instead of
// the file.
constexpr int kJpegMostScans = 100;

// ---- Errors: libjpeg's never exit or print; they jump back with a result code ----

struct JpegError {
    jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
    jmp_buf jump;
    HRESULT hr;
};

[[noreturn]] void FailJpeg(j_common_ptr pcinfo, HRESULT hr)
{
    JpegError* perr = reinterpret_cast<JpegError*>(pcinfo->err);
    perr->hr = hr;
    longjmp(perr->jump, 1);
}

bool JpegSourceEnded(j_common_ptr pcinfo);

// Data that break the format are AVIERR_BADFORMAT, unless the file had ended: then they are what
// libjpeg made of the end marker that stands in for the missing rest.
[[noreturn]] void JpegErrorExit(j_common_ptr pcinfo)
{
    int code = pcinfo->err->msg_code;
    if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE)
        FailJpeg(pcinfo, AVIERR_MEMORY);
    FailJpeg(pcinfo, JpegSourceEnded(pcinfo) ? AVIERR_FILEREAD : AVIERR_BADFORMAT);
}

// Traces are dropped, and so are the warnings that leave the pixels as they are; every other
// warning means damaged or missing image data, which libjpeg would fill with grey.
void JpegMessage(j_common_ptr pcinfo, int level)
{
    if (level >= 0)
        return;
    switch (pcinfo->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
        return;
    default:
        FailJpeg(pcinfo, JpegSourceEnded(pcinfo) ? AVIERR_FILEREAD : AVIERR_BADFORMAT);
    }
}

void UseJpegErrors(jpeg_common_struct* pcinfo, JpegError* perr)
{
    pcinfo->err = jpeg_std_error(&perr->mgr);
    perr->mgr.error_exit = JpegErrorExit;
    perr->mgr.emit_message = JpegMessage;
    perr->hr = S_OK;
}

// ---- Reading ----

// The file, read through a buffer. At its end comes an end marker, once, so that a file that lacks
// only its own still decodes; a file that ends before its image data do is AVIERR_FILEREAD.
struct JpegSource {
    jpeg_source_mgr mgr;  // first, as libjpeg's cinfo->src
    HMMIO hmmio;
    BYTE* pbBuffer;
    LONG cbTaken;  // bytes read from the file so far
    bool fEnded;   // the file is used up: the end marker stands in for the rest
};

const JOCTET kJpegEndMarker[2] = {0xFF, JPEG_EOI};

bool JpegSourceEnded(j_common_ptr pcinfo)
{
    return pcinfo->is_decompressor && reinterpret_cast<JpegSource*>(reinterpret_cast<j_decompress_ptr>(pcinfo)->src)->fEnded;
}

// libjpeg's progress monitor, called as it reads each row of blocks.
void LimitJpegScans(j_common_ptr pcinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(pcinfo)->input_scan_number > kJpegMostScans)
        FailJpeg(pcinfo, AVIERR_BADFORMAT);
}

void InitJpegSource(j_decompress_ptr) {}
void TermJpegSource(j_decompress_ptr) {}

boolean FillJpegSource(j_decompress_ptr pcinfo)
{
    JpegSource* psrc = reinterpret_cast<JpegSource*>(pcinfo->src);
    if (psrc->fEnded)
        FailJpeg(reinterpret_cast<j_common_ptr>(pcinfo), AVIERR_FILEREAD);
    LONG cb = mmioRead(psrc->hmmio, reinterpret_cast<HPSTR>(psrc->pbBuffer), kJpegBufferBytes);
    if (cb <= 0) {
        psrc->fEnded = true;
        psrc->mgr.next_input_byte = kJpegEndMarker;
        psrc->mgr.bytes_in_buffer = sizeof kJpegEndMarker;
        return TRUE;
    }
    psrc->cbTaken += cb;
    psrc->mgr.next_input_byte = psrc->pbBuffer;
    psrc->mgr.bytes_in_buffer = size_t(cb);
    return TRUE;
}

void SkipJpegSource(j_decompress_ptr pcinfo, long cb)
{
    JpegSource* psrc = reinterpret_cast<JpegSource*>(pcinfo->src);
    while (cb > 0) {
        if (psrc->mgr.bytes_in_buffer == 0)
            FillJpegSource(pcinfo);
        size_t cbStep = size_t(cb) < psrc->mgr.bytes_in_buffer ? size_t(cb) : psrc->mgr.bytes_in_buffer;
        psrc->mgr.next_input_byte += cbStep;
        psrc->mgr.bytes_in_buffer -= cbStep;
        cb -= long(cbStep);
    }
}

// A decompressor with its error manager and source, destroyed on every way out.
struct CJpegDecoder {
    jpeg_decompress_struct cinfo = {};
    JpegError err = {};
    JpegSource src = {};
    jpeg_progress_mgr progress = {};
    ~CJpegDecoder() { jpeg_destroy_decompress(&cinfo); }
};

// The frame a header describes, checked against the largest frame and against the file: every
// 8 × 8 block of every component takes at least a bit (its DC difference), in baseline and
// progressive files alike.
HRESULT CheckJpegFrame(const jpeg_decompress_struct& cinfo, LONG cbLeft, FrameShape* pshape)
{
    if (cinfo.arith_code)
        return AVIERR_BADFORMAT;
    WORD wBitCount;
    if (cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1)
        wBitCount = 8;
    else if ((cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) && cinfo.num_components == 3)
        wBitCount = 24;
    else
        return AVIERR_BADFORMAT;  // CMYK, YCCK and the rest
    LONG lWidth = LONG(cinfo.image_width), lHeight = LONG(cinfo.image_height);
    DWORD cbImage;
    if (!DibImageBytes(lWidth, lHeight, wBitCount, &cbImage))
        return AVIERR_MEMORY;
    uint64_t cBlocks = 0;
    for (int i = 0; i < cinfo.num_components; i++)
        cBlocks += uint64_t(cinfo.comp_info[i].width_in_blocks) * cinfo.comp_info[i].height_in_blocks;
    if (cBlocks / 8 > uint64_t(cbLeft))
        return AVIERR_FILEREAD;
    DWORD cColors = wBitCount == 8 ? 256 : 0;
    *pshape = {lWidth, lHeight, wBitCount, cbImage, cColors, cColors};
    return S_OK;
}

void FillGreyTable(RGBQUAD* prgbq)
{
    for (int i = 0; i < 256; i++)
        prgbq[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
}

// The decoded rows, bottom-up: each scanline straight into its row of the frame.
void ReadJpegRows(jpeg_decompress_struct* pcinfo, CFrameCache* pfc, const FrameShape& shape)
{
    DWORD cbStride = 0;
    DibRowBytes(shape.lWidth, shape.wBitCount, &cbStride);
    DWORD cbPixels = DWORD(shape.lWidth) * (shape.wBitCount / 8);
    for (LONG y = 0; y < shape.lHeight; y++)
        memset(pfc->m_lpBits + SIZE_T(cbStride) * DWORD(y) + cbPixels, 0, cbStride - cbPixels);
    JSAMPROW apRows[kJpegRowsAtOnce];
    while (pcinfo->output_scanline < pcinfo->output_height) {
        JDIMENSION y = pcinfo->output_scanline;
        JDIMENSION c = pcinfo->output_height - y < JDIMENSION(kJpegRowsAtOnce) ? pcinfo->output_height - y
                                                                              : JDIMENSION(kJpegRowsAtOnce);
        for (JDIMENSION i = 0; i < c; i++)
            apRows[i] = pfc->m_lpBits + SIZE_T(cbStride) * (DWORD(shape.lHeight) - 1 - (y + i));
        jpeg_read_scanlines(pcinfo, apRows, c);
    }
}

// Everything that can end in libjpeg's error exit, which lands back here. Nothing with a
// destructor lives in this function; the decoder is destroyed by its owner.
HRESULT DecodeJpeg(CJpegDecoder* pd, CFrameCache* pfc, LONG cbFile)
{
    jpeg_decompress_struct* pcinfo = &pd->cinfo;
    UseJpegErrors(reinterpret_cast<j_common_ptr>(pcinfo), &pd->err);
    if (setjmp(pd->err.jump) != 0)
        return pd->err.hr;
    jpeg_create_decompress(pcinfo);
    pcinfo->mem->max_memory_to_use = kJpegMostMemory;
    pcinfo->src = &pd->src.mgr;
    pd->progress.progress_monitor = LimitJpegScans;
    pcinfo->progress = &pd->progress;
    jpeg_read_header(pcinfo, TRUE);

    FrameShape shape;
    LONG cbLeft = cbFile - pd->src.cbTaken + LONG(pd->src.mgr.bytes_in_buffer);
    HRESULT hr = CheckJpegFrame(*pcinfo, cbLeft, &shape);
    if (hr != S_OK)
        return hr;
    pcinfo->out_color_space = shape.wBitCount == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    if (BeginFrame(pfc, shape) != S_OK)
        return AVIERR_MEMORY;
    if (shape.wBitCount == 8)
        FillGreyTable(FrameColors(pfc));
    jpeg_start_decompress(pcinfo);  // a progressive image's scans are all read here
    if (pd->src.fEnded && jpeg_has_multiple_scans(pcinfo))
        return AVIERR_FILEREAD;     // scans are missing, and libjpeg says nothing of it
    ReadJpegRows(pcinfo, pfc, shape);
    return S_OK;  // what follows the last row (its end marker, say) is not needed
}

// ---- Writing ----

struct JpegDestination {
    jpeg_destination_mgr mgr;  // first, as libjpeg's cinfo->dest
    HMMIO hmmio;
    BYTE* pbBuffer;
};

void InitJpegDestination(j_compress_ptr pcinfo)
{
    JpegDestination* pdst = reinterpret_cast<JpegDestination*>(pcinfo->dest);
    pdst->mgr.next_output_byte = pdst->pbBuffer;
    pdst->mgr.free_in_buffer = size_t(kJpegBufferBytes);
}

boolean EmptyJpegDestination(j_compress_ptr pcinfo)
{
    JpegDestination* pdst = reinterpret_cast<JpegDestination*>(pcinfo->dest);
    if (!WriteExact(pdst->hmmio, pdst->pbBuffer, kJpegBufferBytes))
        FailJpeg(reinterpret_cast<j_common_ptr>(pcinfo), AVIERR_FILEWRITE);
    InitJpegDestination(pcinfo);
    return TRUE;
}

void TermJpegDestination(j_compress_ptr pcinfo)
{
    JpegDestination* pdst = reinterpret_cast<JpegDestination*>(pcinfo->dest);
    LONG cb = kJpegBufferBytes - LONG(pdst->mgr.free_in_buffer);
    if (!WriteExact(pdst->hmmio, pdst->pbBuffer, cb))
        FailJpeg(reinterpret_cast<j_common_ptr>(pcinfo), AVIERR_FILEWRITE);
}

struct CJpegEncoder {
    jpeg_compress_struct cinfo = {};
    JpegError err = {};
    JpegDestination dst = {};
    ~CJpegEncoder() { jpeg_destroy_compress(&cinfo); }
};

bool IsGreyTable(const WriterFrame& f)
{
    for (LONG i = 0; i < f.cColors; i++)
        if (f.prgbq[i].rgbRed != f.prgbq[i].rgbGreen || f.prgbq[i].rgbRed != f.prgbq[i].rgbBlue)
            return false;
    return true;
}

// One row as libjpeg takes it: 24-bit rows as they are, 8-bit ones through the table into pbWork.
JSAMPROW JpegInputRow(const WriterFrame& f, const BYTE* pbRow, bool fGrey, BYTE* pbWork)
{
    if (f.pbih->biBitCount == 24)
        return const_cast<JSAMPROW>(pbRow);  // libjpeg only reads its input rows
    for (LONG x = 0; x < f.lWidth; x++) {
        // Indices past the table are black, as in the PNG and GIF writers' tables.
        RGBQUAD q = pbRow[x] < f.cColors ? f.prgbq[pbRow[x]] : RGBQUAD{0, 0, 0, 0};
        if (fGrey) {
            pbWork[x] = q.rgbRed;
        } else {
            pbWork[3 * x] = q.rgbBlue;
            pbWork[3 * x + 1] = q.rgbGreen;
            pbWork[3 * x + 2] = q.rgbRed;
        }
    }
    return pbWork;
}

HRESULT EncodeJpeg(CJpegEncoder* pe, const WriterFrame& f, const BYTE* pbBits, BYTE* pbWork)
{
    jpeg_compress_struct* pcinfo = &pe->cinfo;
    UseJpegErrors(reinterpret_cast<j_common_ptr>(pcinfo), &pe->err);
    if (setjmp(pe->err.jump) != 0)
        return pe->err.hr;
    jpeg_create_compress(pcinfo);
    pcinfo->mem->max_memory_to_use = kJpegMostMemory;
    pcinfo->dest = &pe->dst.mgr;
    bool fGrey = f.pbih->biBitCount == 8 && IsGreyTable(f);
    pcinfo->image_width = JDIMENSION(f.lWidth);
    pcinfo->image_height = JDIMENSION(f.cRows);
    pcinfo->input_components = fGrey ? 1 : 3;
    pcinfo->in_color_space = fGrey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_set_defaults(pcinfo);
    jpeg_set_quality(pcinfo, kJpegQuality, TRUE);
    for (int i = 0; i < pcinfo->num_components; i++)
        pcinfo->comp_info[i].h_samp_factor = pcinfo->comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(pcinfo, TRUE);
    while (pcinfo->next_scanline < pcinfo->image_height) {
        LONG t = LONG(pcinfo->next_scanline);
        const BYTE* pbRow = pbBits + SIZE_T(f.cbStride) * DWORD(f.fTopDown ? t : f.cRows - 1 - t);
        JSAMPROW pRow = JpegInputRow(f, pbRow, fGrey, pbWork);
        jpeg_write_scanlines(pcinfo, &pRow, 1);
    }
    jpeg_finish_compress(pcinfo);
    return S_OK;
}

}  // namespace

const WriterLimits g_jpegLimits = {BitCountFlag(8) | BitCountFlag(24), kJpegLargestSide, kJpegLargestSide, true};

HRESULT ReadJpegFrame(CFrameCache* pfc, HMMIO hmmio)
{
    CMmioHandle file(hmmio);
    LONG cbFile = BytesLeftInFile(file.Get());
    if (cbFile < 0)
        return AVIERR_FILEREAD;
    CWorkBlock buffer;
    if (!buffer.Alloc(kJpegBufferBytes, GMEM_FIXED))
        return AVIERR_MEMORY;
    CJpegDecoder decoder;
    decoder.src.mgr.init_source = InitJpegSource;
    decoder.src.mgr.fill_input_buffer = FillJpegSource;
    decoder.src.mgr.skip_input_data = SkipJpegSource;
    decoder.src.mgr.resync_to_restart = jpeg_resync_to_restart;
    decoder.src.mgr.term_source = TermJpegSource;
    decoder.src.hmmio = file.Get();
    decoder.src.pbBuffer = buffer.Bytes();
    return DecodeJpeg(&decoder, pfc, cbFile);
}

HRESULT WriteJpegFrame(HMMIO hmmio, LPBITMAPINFOHEADER lpFormat, LONG cbFormat, const BYTE* pbBits, LONG cbBits)
{
    WriterFrame f;
    HRESULT hr = CheckWriterFrame(lpFormat, cbFormat, pbBits, cbBits, g_jpegLimits, &f);
    if (hr != S_OK)
        return hr;
    CWorkBlock buffer, work;
    if (!buffer.Alloc(kJpegBufferBytes, GMEM_FIXED) ||
        (f.pbih->biBitCount == 8 && !work.Alloc(SIZE_T(f.lWidth) * 3, GMEM_FIXED)))
        return AVIERR_MEMORY;
    CJpegEncoder encoder;
    encoder.dst.mgr.init_destination = InitJpegDestination;
    encoder.dst.mgr.empty_output_buffer = EmptyJpegDestination;
    encoder.dst.mgr.term_destination = TermJpegDestination;
    encoder.dst.hmmio = hmmio;
    encoder.dst.pbBuffer = buffer.Bytes();
    return EncodeJpeg(&encoder, f, pbBits, work.Bytes());
}
