// The Windows types, structures and result codes the handler uses, for the native build.
// Layouts follow the documented Win32 ones; platform.h checks the sizes that files and hosts see.
#pragma once

#include <cstddef>
#include <cstdint>

// Supplies the vocabulary that win_api.h and win_threads.h are written in: scalar types first,
// then the structures, macros and codes built from them. It holds no state, and its only
// executable code is the GUID comparison. Integers rest on fixed-width types because long is 64
// bits on 64-bit POSIX systems, which would change the structure layouts. Several constant groups
// share bits or include a zero member, so they must be masked and compared rather than tested as
// single flags.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t BOOL;
typedef uint32_t UINT;
typedef int32_t INT;
typedef char CHAR;
// wchar_t is usually 4 bytes on POSIX systems, so literals of this type take the u prefix, not L,
// and wcslen and its relatives do not accept them.
typedef char16_t WCHAR;  // Windows wide characters are UTF-16 code units
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef size_t SIZE_T;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
// Signed on purpose: failure codes have the top bit set, so SUCCEEDED and FAILED need only look at
// the sign.
typedef LONG HRESULT;
typedef DWORD FOURCC;

typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CHAR* HPSTR;
typedef LONG* LPLONG;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;

typedef void* HANDLE;
typedef void* HGLOBAL;
// Pointers to distinct incomplete structs, so the compiler rejects an HMMIO passed as an
// HINSTANCE. HANDLE and HGLOBAL are plain void* and get no such check.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct MMIOFILE__* HMMIO;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define STDAPI_(type) extern "C" type

// The first character lands in the lowest byte, so on a little-endian machine the code lies in
// memory in reading order: 'vids' gives 0x73646976. The BYTE casts keep a negative char from
// sign-extending over the other three bytes.
#define mmioFOURCC(a, b, c, d) \
    ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

// ---- Result codes (the real values) ----
#define S_OK ((HRESULT)0)
// Positive, so SUCCEEDED accepts it; a caller that must tell it from S_OK compares with S_OK
// directly.
#define S_FALSE ((HRESULT)1)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Zero and negative values pass through unchanged, so S_OK and a ready-made HRESULT survive. A
// positive code gets 0x8007 as its upper half: ERROR_ALREADY_EXISTS, 183, becomes 0x800700B7. The
// argument is evaluated more than once, so it must have no side effects.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | 0x80070000)))

// Example: 101 is 0x65, 0x4000 is added to make 0x4065, and the result is 0x80044065, which is
// negative and so counts as failed.
#define MAKE_AVIERR(error) ((HRESULT)(0x80040000UL | (0x4000 + (error))))
#define AVIERR_OK 0
#define AVIERR_UNSUPPORTED MAKE_AVIERR(101)
#define AVIERR_BADFORMAT MAKE_AVIERR(102)
#define AVIERR_MEMORY MAKE_AVIERR(103)
#define AVIERR_INTERNAL MAKE_AVIERR(104)
#define AVIERR_BADFLAGS MAKE_AVIERR(105)
#define AVIERR_BADPARAM MAKE_AVIERR(106)
#define AVIERR_BADSIZE MAKE_AVIERR(107)
#define AVIERR_BADHANDLE MAKE_AVIERR(108)
#define AVIERR_FILEREAD MAKE_AVIERR(109)
#define AVIERR_FILEWRITE MAKE_AVIERR(110)
#define AVIERR_FILEOPEN MAKE_AVIERR(111)
#define AVIERR_COMPRESSOR MAKE_AVIERR(112)
#define AVIERR_NOCOMPRESSOR MAKE_AVIERR(113)
#define AVIERR_READONLY MAKE_AVIERR(114)
#define AVIERR_NODATA MAKE_AVIERR(115)
#define AVIERR_BUFFERTOOSMALL MAKE_AVIERR(116)
#define AVIERR_CANTCOMPRESS MAKE_AVIERR(117)
#define AVIERR_USERABORT MAKE_AVIERR(198)
#define AVIERR_ERROR MAKE_AVIERR(199)

// These codes are zero or positive, so SUCCEEDED would accept every one of them. Compare with
// ERROR_SUCCESS, or convert with HRESULT_FROM_WIN32 first.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NO_UNICODE_TRANSLATION 1113L

// ---- Bitmaps ----
#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
#define BI_BITFIELDS 3L

#pragma pack(push, 2)
// The 2-byte packing puts bfSize at offset 2 and makes the header 14 bytes, as in the file. With
// natural alignment it would be 16 bytes and every field after bfType would shift.
typedef struct tagBITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // Positive for rows stored bottom-up, negative for top-down, so take the magnitude before
    // computing sizes.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;

// The older 12-byte header, told from the 40-byte one by its leading size field. Its dimensions
// are unsigned, so it cannot express top-down rows, and its palette entries are RGBTRIPLE.
typedef struct tagBITMAPCOREHEADER {
    DWORD bcSize;
    WORD bcWidth;
    WORD bcHeight;
    WORD bcPlanes;
    WORD bcBitCount;
} BITMAPCOREHEADER;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

// All members are bytes, so there is no padding: 256 entries take 768 bytes, against 1024 as
// RGBQUAD.
typedef struct tagRGBTRIPLE {
    BYTE rgbtBlue;
    BYTE rgbtGreen;
    BYTE rgbtRed;
} RGBTRIPLE;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;

// ---- GUIDs ----
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
// IID, CLSID and GUID are one type, so the compiler does not notice one passed for another, and a
// single pair of operators serves all three.
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID& REFGUID;
typedef CLSID* LPCLSID;

// Compares raw bytes, which works because the members (4 + 2 + 2 + 8) fill the 16 bytes without
// padding.
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    const BYTE* pa = reinterpret_cast<const BYTE*>(&a);
    const BYTE* pb = reinterpret_cast<const BYTE*>(&b);
    for (int i = 0; i < 16; i++)
        if (pa[i] != pb[i])
            return false;
    return true;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// ---- AVIFile descriptions ----
typedef struct _AVIFILEINFOW {
    DWORD dwMaxBytesPerSec;
    DWORD dwFlags;
    DWORD dwCaps;
    DWORD dwStreams;
    DWORD dwSuggestedBufferSize;
    DWORD dwWidth;
    DWORD dwHeight;
    // dwRate / dwScale gives the rate per second, which keeps fractions exact: 30000 / 1001 is
    // about 29.97.
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwLength;
    DWORD dwEditCount;
    // Room for 63 code units and a terminator. With 2-byte units the structure is 172 bytes; a
    // 4-byte character type would make it 300.
    WCHAR szFileType[64];
} AVIFILEINFOW, *LPAVIFILEINFOW;

typedef struct _AVISTREAMINFOW {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    // The two WORDs together fill one DWORD, so dwScale falls at offset 20 without padding.
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    WCHAR szName[64];
} AVISTREAMINFOW, *LPAVISTREAMINFOW;

#define streamtypeVIDEO mmioFOURCC('v', 'i', 'd', 's')
#define streamtypeAUDIO mmioFOURCC('a', 'u', 'd', 's')

#define AVIFILECAPS_CANREAD 0x00000001
#define AVIFILECAPS_CANWRITE 0x00000002
#define AVIFILECAPS_ALLKEYFRAMES 0x00000010
#define AVIFILECAPS_NOCOMPRESSION 0x00000020
#define AVISTREAMINFO_DISABLED 0x00000001
#define AVISTREAMINFO_FORMATCHANGES 0x00010000
#define AVIIF_KEYFRAME 0x00000010L
#define AVIFILEHANDLER_CANREAD 0x0001
#define AVIFILEHANDLER_CANWRITE 0x0002

// ---- Open modes (OpenFile flags, as hosts pass them to Load) ----
#define OF_READ 0x00000000
// The access, sharing and create bits here equal their MMIO_ counterparts below. OF_READ is zero,
// so reading is the absence of both write bits and cannot be tested with &.
#define OF_WRITE 0x00000001
#define OF_READWRITE 0x00000002
#define OF_SHARE_EXCLUSIVE 0x00000010
#define OF_SHARE_DENY_WRITE 0x00000020
#define OF_SHARE_DENY_NONE 0x00000040
#define OF_CREATE 0x00001000

// ---- Memory ----
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GMEM_DDESHARE 0x2000
#define GMEM_SHARE 0x2000
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// ---- Files and error modes ----
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
// Rule out INVALID_FILE_ATTRIBUTES before testing this bit: that value has every bit set, so a
// failed query would otherwise look like a directory.
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOOPENFILEERRORBOX 0x8000
#define CP_ACP 0
#define CP_UTF8 65001
#define WC_ERR_INVALID_CHARS 0x00000080
#define MB_ERR_INVALID_CHARS 0x00000008

// ---- Multimedia file I/O ----
#define MMIO_READ 0x00000000
#define MMIO_WRITE 0x00000001
#define MMIO_READWRITE 0x00000002
#define MMIO_CREATE 0x00001000
#define MMIO_EXCLUSIVE 0x00000010
#define MMIO_DENYWRITE 0x00000020
// Equal to MMIO_EXCLUSIVE | MMIO_DENYWRITE, so sharing is a field, not a set of flags. Mask out
// all the sharing bits and compare the whole, as ShareOf does.
#define MMIO_DENYREAD 0x00000030
#define MMIO_DENYNONE 0x00000040
#define MMIO_ALLOCBUF 0x00010000
#define FOURCC_MEM mmioFOURCC('M', 'E', 'M', ' ')
#define MMSYSERR_NOERROR 0
#define MMIOERR_CANNOTWRITE 263
// Unsigned, with positive error values, so FAILED never catches one such as 263; compare with
// MMSYSERR_NOERROR.
typedef UINT MMRESULT;

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

typedef LONG (*LPMMIOPROC)(LPSTR, UINT, LONG, LONG);

// The fields of MMIOINFO that callers set; the rest keep the documented names for familiarity.
typedef struct _MMIOINFO {
    DWORD dwFlags;
    FOURCC fccIOProc;
    LPMMIOPROC pIOProc;
    UINT wErrorRet;
    HANDLE htask;
    LONG cchBuffer;
    HPSTR pchBuffer;
    HPSTR pchNext;
    HPSTR pchEndRead;
    HPSTR pchEndWrite;
    LONG lBufOffset;
    LONG lDiskOffset;
    DWORD adwInfo[3];
    DWORD dwReserved1;
    DWORD dwReserved2;
    HMMIO hmmio;
} MMIOINFO, *LPMMIOINFO;

// ---- DLL entry reasons ----
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ---- More system error codes ----
#define ERROR_INVALID_HANDLE 6L
#define ERROR_INVALID_DATA 13L
#define ERROR_FILE_EXISTS 80L
#define ERROR_MOD_NOT_FOUND 126L
// What Windows answers when a registry value outgrows the buffer. OwnerOf treats it as another
// handler's entry, since only a missing or empty value counts as unowned.
#define ERROR_MORE_DATA 234L

// ---- Registry ----
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
// Going through LONG sign-extends the value to 0xFFFFFFFF80000000 on 64-bit builds, as on Windows.
// It is a marker to compare with, not an address to follow.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
// KEY_READ and KEY_WRITE both contain 0x20000, so masking with either one also matches the other;
// test KEY_QUERY_VALUE or KEY_SET_VALUE instead.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define KEY_WOW64_64KEY 0x0100  // one view natively: both name it
#define KEY_WOW64_32KEY 0x0200
#define REG_NONE 0
// The byte count stored with a string includes its terminator, which is why WriteExtension passes
// strlen + 1.
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002
