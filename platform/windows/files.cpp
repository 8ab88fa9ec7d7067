// Files by their wide names. The multimedia file calls open a name only as ANSI text (mmioOpenW
// narrows it, best fitting what the code page lacks) and as a short path; so the file is opened
// here with CreateFileW and its handle given to mmio's own file procedure, which serves and closes it.
#include "platform/platform.h"

namespace {

DWORD AccessOf(DWORD fdwOpen)
{
    if (fdwOpen & MMIO_READWRITE)
        return GENERIC_READ | GENERIC_WRITE;
    return (fdwOpen & MMIO_WRITE) ? GENERIC_WRITE : GENERIC_READ;
}

// mmio's sharing modes as CreateFileW's: what others may still do with the file.
DWORD ShareOf(DWORD fdwOpen)
{
    switch (fdwOpen & (MMIO_EXCLUSIVE | MMIO_DENYWRITE | MMIO_DENYREAD | MMIO_DENYNONE)) {
    case MMIO_EXCLUSIVE:
        return 0;
    case MMIO_DENYWRITE:
        return FILE_SHARE_READ;
    case MMIO_DENYREAD:
        return FILE_SHARE_WRITE;
    default:
        return FILE_SHARE_READ | FILE_SHARE_WRITE;
    }
}

// Hands a file CreateFileW opened to mmio. With no name, the DOS procedure takes the open file from
// adwInfo[0]; kernel handles keep to 32 significant bits on 64-bit Windows too, so the cast loses
// nothing. The handle is closed when mmio cannot take it.
HMMIO MmioOverHandle(HANDLE hFile, DWORD fdwOpen)
{
    if (hFile == INVALID_HANDLE_VALUE)
        return nullptr;
    MMIOINFO info = {};
    info.fccIOProc = FOURCC_DOS;
    info.adwInfo[0] = DWORD(HandleToLong(hFile));
    HMMIO hmmio = mmioOpenW(nullptr, &info, fdwOpen & (MMIO_WRITE | MMIO_READWRITE));
    if (hmmio == nullptr)
        CloseHandle(hFile);
    return hmmio;
}

}  // namespace

HMMIO OpenMmioFile(LPCWSTR pszPath, DWORD fdwOpen)
{
    if (pszPath == nullptr || pszPath[0] == 0)
        return nullptr;
    return MmioOverHandle(CreateFileW(pszPath, AccessOf(fdwOpen), ShareOf(fdwOpen), nullptr,
                                      (fdwOpen & MMIO_CREATE) ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr),
                          fdwOpen);
}

HMMIO CreateNewMmioFile(LPCWSTR pszPath)
{
    if (pszPath == nullptr || pszPath[0] == 0)
        return nullptr;
    HANDLE hFile = CreateFileW(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return nullptr;
    HMMIO hmmio = MmioOverHandle(hFile, MMIO_WRITE);
    if (hmmio == nullptr) {
        DeleteFileW(pszPath);  // made just now, so ours to remove
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return hmmio;
}
