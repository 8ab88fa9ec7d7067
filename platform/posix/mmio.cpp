// Buffered multimedia-file I/O over POSIX descriptors, and read-only memory streams over a caller's block.
// Codecs read headers and run-length data a byte at a time, so reads are served from a 64 KiB buffer.
// A file open for reading is read with pread at the position the handle keeps, so that a seek is
// never a system call; its first fill takes one page only, as most frames need no more than their
// header from the buffer and read their rows straight into a block.
#include "win_api.h"
#include "instrument.h"
#include "memory_files.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr LONG kBufferBytes = 64 * 1024;

std::atomic<LONG> g_cOpenFiles{0};

// A file of the in-memory table (instrument.h).
struct MemoryFile {
    std::vector<BYTE> bytes;
    LONG cbMaxWrite;  // -1: no limit
};

std::mutex g_tableLock;
std::map<std::string, MemoryFile> g_table;
std::map<std::string, LONG> g_folders;  // prefix, write limit of its files

MemoryFile* FindMemoryFile(LPCSTR pszPath)
{
    auto it = g_table.find(pszPath);
    return it != g_table.end() ? &it->second : nullptr;
}

// The memory folder holding the path, or null.
const std::pair<const std::string, LONG>* FindFolder(LPCSTR pszPath)
{
    for (const auto& folder : g_folders)
        if (strncmp(pszPath, folder.first.c_str(), folder.first.size()) == 0)
            return &folder;
    return nullptr;
}

bool IsServed(LPCSTR pszPath) { return FindMemoryFile(pszPath) != nullptr || FindFolder(pszPath) != nullptr; }

}  // namespace

// One open file or memory stream. The current position is lBufPos + iNext. While reading, the
// buffer holds the file's bytes [lBufPos, lBufPos + cbFill), and iNext may lie past them after a
// seek forward (the next read fills the buffer there). While writing, the descriptor sits at
// lBufPos and the pending bytes pbBuf[0, cbFill) belong there, iNext being cbFill.
struct MMIOFILE__ {
    int fd;        // -1 for a memory stream
    bool fWrite;
    bool fFailed;  // a write to the descriptor came back short
    bool fFilled;  // a read has filled the buffer once
    BYTE* pbBuf;   // our buffer, or the caller's block for a memory stream
    LONG cbBuf;    // its capacity (the block's size for a memory stream)
    LONG lBufPos;  // file offset of pbBuf[0]
    LONG cbFill;   // bytes valid (reading) or pending (writing)
    LONG iNext;    // offset of the current position from lBufPos
    MemoryFile* pFile;  // a file of the in-memory table in place of the descriptor (fd is then -1)
    int64_t posFile;    // its descriptor position, for writing
    int64_t cbFixed;    // the length of a disk file no one may write while it is open, or -1
};

namespace {

bool IsMemory(const MMIOFILE__* p) { return p->fd < 0 && p->pFile == nullptr; }

// The descriptor calls, or their equivalents on a file of the in-memory table. Reads name their
// position; writes go where the descriptor stands.
ssize_t FileRead(MMIOFILE__* p, void* pv, size_t cb, int64_t lPos)
{
    if (p->pFile == nullptr)
        return pread(p->fd, pv, cb, off_t(lPos));
    std::lock_guard<std::mutex> lock(g_tableLock);
    int64_t cbLeft = int64_t(p->pFile->bytes.size()) - lPos;
    size_t cbGot = cbLeft <= 0 ? 0 : size_t(cbLeft) < cb ? size_t(cbLeft) : cb;
    if (cbGot > 0)
        memcpy(pv, p->pFile->bytes.data() + lPos, cbGot);
    return ssize_t(cbGot);
}

ssize_t FileWrite(MMIOFILE__* p, const void* pv, size_t cb)
{
    if (p->pFile == nullptr)
        return write(p->fd, pv, cb);
    std::lock_guard<std::mutex> lock(g_tableLock);
    std::vector<BYTE>& bytes = p->pFile->bytes;
    int64_t cbRoom = p->pFile->cbMaxWrite < 0 ? INT32_MAX : p->pFile->cbMaxWrite - p->posFile;
    size_t cbPut = cbRoom <= 0 ? 0 : size_t(cbRoom) < cb ? size_t(cbRoom) : cb;
    if (cbPut == 0)
        return -1;
    if (bytes.size() < size_t(p->posFile) + cbPut)
        bytes.resize(size_t(p->posFile) + cbPut);  // a gap left by a seek reads as zeros, as on disk
    memcpy(bytes.data() + p->posFile, pv, cbPut);
    p->posFile += int64_t(cbPut);
    return ssize_t(cbPut);
}

bool FileSeek(MMIOFILE__* p, int64_t pos)
{
    if (p->pFile == nullptr)
        return lseek(p->fd, off_t(pos), SEEK_SET) >= 0;
    p->posFile = pos;
    return true;
}

bool FileLength(MMIOFILE__* p, int64_t* pcb)
{
    if (p->cbFixed >= 0) {
        *pcb = p->cbFixed;
        return true;
    }
    if (p->pFile != nullptr) {
        std::lock_guard<std::mutex> lock(g_tableLock);
        *pcb = int64_t(p->pFile->bytes.size());
        return true;
    }
    struct stat st;
    if (fstat(p->fd, &st) != 0)
        return false;
    *pcb = st.st_size;
    return true;
}

int FileClose(MMIOFILE__* p) { return p->pFile != nullptr ? 0 : close(p->fd); }

// For a path the table serves, its file (truncated, or made, when the open creates it) or null when
// there is none; *pfServed tells whether the table serves the path at all.
MemoryFile* OpenMemoryFile(LPCSTR pszName, DWORD fdwOpen, bool fNew, bool* pfServed)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    *pfServed = IsServed(pszName);
    MemoryFile* pFile = FindMemoryFile(pszName);
    if (*pfServed && fNew && pFile != nullptr) {
        SetLastError(ERROR_FILE_EXISTS);
        return nullptr;
    }
    if (*pfServed && (fdwOpen & MMIO_CREATE)) {
        if (pFile == nullptr) {
            const auto* pFolder = FindFolder(pszName);
            pFile = &g_table[pszName];
            pFile->cbMaxWrite = pFolder != nullptr ? pFolder->second : -1;
        }
        pFile->bytes.clear();
    }
    return pFile;
}

// On some processors a copy runs several times more slowly where the destination's offset within
// its page lies 1 to 31 bytes past the source's (as measured; 32 or more, or the destination
// behind, run at full speed), and the kernel's copies between files and memory are such copies.
// The buffer starts on a page and every fill starts on a page of the file, which keeps clear of
// that; large reads and writes that would meet it go through the buffer, placed 64 bytes ahead of
// the file position's offset (reads) or behind it (writes), so that neither copy meets it.
constexpr size_t kPageBytes = 4096;
constexpr size_t kSlowSkewBytes = 32;
constexpr size_t kSkewCureBytes = 64;

bool CopiesSlowly(uintptr_t uTo, uintptr_t uFrom)
{
    size_t iSkew = (uTo - uFrom) & (kPageBytes - 1);
    return iSkew != 0 && iSkew < kSlowSkewBytes;
}

// The buffer of the last file closed, kept for the next one to open: a frame's file is opened and
// closed for every frame read.
std::atomic<BYTE*> g_pbSpareBuffer{nullptr};

BYTE* TakeBuffer()
{
    BYTE* pb = g_pbSpareBuffer.exchange(nullptr);
    return pb != nullptr ? pb : static_cast<BYTE*>(aligned_alloc(kPageBytes, kBufferBytes));
}

void GiveBackBuffer(BYTE* pb)
{
    BYTE* pbNone = nullptr;
    if (pb != nullptr && !g_pbSpareBuffer.compare_exchange_strong(pbNone, pb))
        free(pb);
}

bool WritePending(MMIOFILE__* p)
{
    LONG cbDone = 0;
    while (cbDone < p->cbFill) {
        ssize_t cb = FileWrite(p, p->pbBuf + cbDone, size_t(p->cbFill - cbDone));
        if (cb <= 0) {
            p->fFailed = true;
            return false;
        }
        cbDone += LONG(cb);
    }
    p->lBufPos += p->cbFill;
    p->cbFill = 0;
    p->iNext = 0;
    return true;
}

HMMIO OpenMemory(const MMIOINFO* pinfo)
{
    if (pinfo->pchBuffer == nullptr || pinfo->cchBuffer < 0)
        return nullptr;
    MMIOFILE__* p = static_cast<MMIOFILE__*>(calloc(1, sizeof(MMIOFILE__)));
    if (p == nullptr)
        return nullptr;
    p->fd = -1;
    p->cbFixed = -1;
    p->pbBuf = reinterpret_cast<BYTE*>(pinfo->pchBuffer);
    p->cbBuf = pinfo->cchBuffer;
    p->cbFill = pinfo->cchBuffer;
    ++g_cOpenFiles;
    return p;
}

// fNew (with MMIO_CREATE): the file is made only where no name stands; O_EXCL fails for any that
// does, a link (dangling or not) or a folder included, and so never follows one.
HMMIO OpenDisk(LPCSTR pszName, DWORD fdwOpen, bool fNew)
{
    bool fWrite = (fdwOpen & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    int flags = (fdwOpen & MMIO_READWRITE) ? O_RDWR : fWrite ? O_WRONLY : O_RDONLY;
    if (fdwOpen & MMIO_CREATE)
        flags |= fNew ? O_CREAT | O_EXCL | O_NOFOLLOW : O_CREAT | O_TRUNC;
    bool fServed = false;
    MemoryFile* pFile = OpenMemoryFile(pszName, fdwOpen, fNew, &fServed);
    if (fServed && pFile == nullptr)
        return nullptr;  // no such file, or one already there for a new one
    int fd = -1;
    int64_t cbFixed = -1;
    if (!fServed) {
        fd = open(pszName, flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (fNew)
                SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // Windows opens no directories or devices here
            close(fd);
            return nullptr;
        }
        // Opened for reading and denying writes, the file keeps its length while it is open (on
        // Windows no one could open it for writing), so the length is not asked for again.
        DWORD dwShare = fdwOpen & (MMIO_EXCLUSIVE | MMIO_DENYWRITE | MMIO_DENYNONE);
        if (!fWrite && (dwShare == MMIO_EXCLUSIVE || dwShare == MMIO_DENYWRITE))
            cbFixed = st.st_size;
    }
    MMIOFILE__* p = static_cast<MMIOFILE__*>(calloc(1, sizeof(MMIOFILE__)));
    BYTE* pbBuf = TakeBuffer();
    if (p == nullptr || pbBuf == nullptr) {
        free(p);
        GiveBackBuffer(pbBuf);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    p->fd = fd;
    p->pFile = pFile;
    p->cbFixed = cbFixed;
    p->fWrite = fWrite;
    p->pbBuf = pbBuf;
    p->cbBuf = kBufferBytes;
    ++g_cOpenFiles;
    return p;
}

}  // namespace

HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen)
{
    if (pmmioinfo != nullptr && pmmioinfo->fccIOProc == FOURCC_MEM)
        return OpenMemory(pmmioinfo);
    if (pszFileName == nullptr || pszFileName[0] == '\0')
        return nullptr;
    return OpenDisk(pszFileName, fdwOpen, false);
}

HMMIO CreateNewFileA(LPCSTR pszName)
{
    if (pszName == nullptr || pszName[0] == '\0')
        return nullptr;
    return OpenDisk(pszName, MMIO_CREATE | MMIO_WRITE | MMIO_EXCLUSIVE, true);
}

namespace {

// Positions stay within a LONG: reads stop short there, as the handle could not pass it.
LONG BytesBeforeLimit(LONG lPos, LONG cb) { return cb < INT32_MAX - lPos ? cb : INT32_MAX - lPos; }

// Reads cb bytes at lPos straight into the caller's memory, or through the buffer (which the
// caller has emptied) where the kernel would copy them slowly; what was read, or -1 when nothing was.
LONG ReadStraight(MMIOFILE__* p, BYTE* pbOut, LONG cb, LONG lPos)
{
    cb = BytesBeforeLimit(lPos, cb);
    LONG cbDone = 0;
    while (cbDone < cb) {
        BYTE* pbTo = pbOut + cbDone;
        int64_t pos = int64_t(lPos) + cbDone;
        BYTE* pbInto = pbTo;
        size_t cbPiece = size_t(cb - cbDone);
        if (p->pFile == nullptr && CopiesSlowly(reinterpret_cast<uintptr_t>(pbTo), uintptr_t(pos))) {
            size_t iAt = (uintptr_t(pos) & (kPageBytes - 1)) + kSkewCureBytes;
            pbInto = p->pbBuf + iAt;
            cbPiece = std::min(cbPiece, size_t(p->cbBuf) - iAt);
        }
        ssize_t cbGot = FileRead(p, pbInto, cbPiece, pos);
        if (cbGot < 0)
            return cbDone > 0 ? cbDone : -1;
        if (cbGot == 0)
            break;
        if (pbInto != pbTo)
            memcpy(pbTo, pbInto, size_t(cbGot));
        cbDone += LONG(cbGot);
    }
    return cbDone;
}

// Fills the buffer with the page that holds lPos and what follows it (only that page on the first
// fill). The window starts on a page of the file, so the kernel copies into the page-aligned buffer
// at matching offsets. False on a failed read; at the end of the file the buffer holds nothing at lPos.
bool FillBuffer(MMIOFILE__* p, LONG lPos)
{
    LONG lStart = LONG(lPos & ~LONG(kPageBytes - 1));
    LONG cbWant = BytesBeforeLimit(lStart, p->fFilled ? p->cbBuf : LONG(kPageBytes));
    ssize_t cb = FileRead(p, p->pbBuf, size_t(cbWant), lStart);
    p->lBufPos = lStart;
    p->iNext = lPos - lStart;
    p->cbFill = cb > 0 ? LONG(cb) : 0;
    p->fFilled = true;
    return cb >= 0;
}

// A read that the buffer cannot serve whole: refills it, or reads large requests straight through
// at their exact size.
LONG ReadThrough(MMIOFILE__* p, BYTE* pbOut, LONG cch)
{
    if (p == nullptr || cch < 0 || (p->fWrite && !IsMemory(p)))
        return -1;
    LONG cbGot = 0;
    while (cch > 0) {
        if (p->iNext < p->cbFill) {
            LONG cb = p->cbFill - p->iNext < cch ? p->cbFill - p->iNext : cch;
            memcpy(pbOut + cbGot, p->pbBuf + p->iNext, size_t(cb));
            p->iNext += cb;
            cbGot += cb;
            cch -= cb;
            continue;
        }
        if (IsMemory(p))
            break;  // a memory stream does not grow: the read comes back short
        LONG lPos = p->lBufPos + p->iNext;
        if (cch >= p->cbBuf) {  // large reads bypass the buffer, which holds nothing after them
            p->lBufPos = lPos;
            p->cbFill = 0;
            p->iNext = 0;
            LONG cb = ReadStraight(p, pbOut + cbGot, cch, lPos);
            if (cb < 0)
                return cbGot > 0 ? cbGot : -1;
            p->lBufPos += cb;
            cbGot += cb;
            break;
        }
        if (!FillBuffer(p, lPos))
            return cbGot > 0 ? cbGot : -1;
        if (p->iNext >= p->cbFill)
            break;  // the end of the file
    }
    return cbGot;
}

// Writes cb bytes where the descriptor stands (the buffer holding nothing pending) and moves past
// them; what was written. A short write marks the file failed.
LONG WriteStraight(MMIOFILE__* p, const BYTE* pbIn, LONG cb)
{
    LONG cbDone = 0;
    while (cbDone < cb) {
        const BYTE* pbFrom = pbIn + cbDone;
        size_t cbPiece = size_t(cb - cbDone);
        uintptr_t uPos = uintptr_t(p->lBufPos) + uintptr_t(cbDone);
        if (p->pFile == nullptr && CopiesSlowly(uPos, reinterpret_cast<uintptr_t>(pbFrom))) {
            size_t iAt = (uPos - kSkewCureBytes) & (kPageBytes - 1);
            cbPiece = std::min(cbPiece, size_t(p->cbBuf) - iAt);
            memcpy(p->pbBuf + iAt, pbFrom, cbPiece);
            pbFrom = p->pbBuf + iAt;
        }
        ssize_t cbPut = FileWrite(p, pbFrom, cbPiece);
        if (cbPut <= 0) {
            p->fFailed = true;
            break;
        }
        cbDone += LONG(cbPut);
    }
    p->lBufPos += cbDone;
    return cbDone;
}

}  // namespace

LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch)
{
    MMIOFILE__* p = hmmio;
    BYTE* pbOut = reinterpret_cast<BYTE*>(pch);
    // Most reads are a few bytes that the buffer already holds. A file open for writing never
    // gets here: its current position is always the end of the buffer.
    if (p != nullptr && cch > 0 && cch <= p->cbFill - p->iNext) {
        const BYTE* pbIn = p->pbBuf + p->iNext;
        p->iNext += cch;
        if (cch == 1)
            *pbOut = *pbIn;
        else
            memcpy(pbOut, pbIn, size_t(cch));
        return cch;
    }
    return ReadThrough(p, pbOut, cch);
}

LONG mmioWrite(HMMIO hmmio, const char* pch, LONG cch)
{
    MMIOFILE__* p = hmmio;
    if (p == nullptr || cch < 0 || IsMemory(p) || !p->fWrite)
        return -1;
    const BYTE* pbIn = reinterpret_cast<const BYTE*>(pch);
    if (cch >= p->cbBuf)  // large writes go straight to the file once the pending bytes are out
        return WritePending(p) ? WriteStraight(p, pbIn, cch) : 0;
    LONG cbDone = 0;
    while (cch > 0) {
        if (p->cbFill == p->cbBuf && !WritePending(p))
            return cbDone;
        LONG cb = p->cbBuf - p->cbFill < cch ? p->cbBuf - p->cbFill : cch;
        memcpy(p->pbBuf + p->cbFill, pbIn + cbDone, size_t(cb));
        p->cbFill += cb;
        p->iNext = p->cbFill;
        cbDone += cb;
        cch -= cb;
    }
    return cbDone;
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin)
{
    MMIOFILE__* p = hmmio;
    if (p == nullptr)
        return -1;
    int64_t target;
    if (iOrigin == SEEK_SET) {
        target = lOffset;
    } else if (iOrigin == SEEK_CUR) {
        target = int64_t(p->lBufPos) + p->iNext + lOffset;
    } else if (iOrigin == SEEK_END) {
        int64_t length;
        if (IsMemory(p)) {
            length = p->cbBuf;
        } else {
            if (p->fWrite && !WritePending(p))
                return -1;
            if (!FileLength(p, &length))
                return -1;
        }
        target = length - lOffset;  // the offset counts back from the end
    } else {
        return -1;
    }
    if (target < 0 || target > INT32_MAX)
        return -1;
    if (IsMemory(p)) {
        if (target > p->cbBuf)
            return -1;
        p->iNext = LONG(target);
        return LONG(target);
    }
    if (p->fWrite) {
        if (!WritePending(p) || !FileSeek(p, target))
            return -1;
        p->lBufPos = LONG(target);
        return LONG(target);
    }
    // Reading: no system call. The buffer keeps its bytes; a read beyond them fills it anew.
    if (target >= p->lBufPos) {
        p->iNext = LONG(target - p->lBufPos);
    } else {
        p->lBufPos = LONG(target);
        p->cbFill = 0;
        p->iNext = 0;
    }
    return LONG(target);
}

MMRESULT mmioFlush(HMMIO hmmio, UINT)
{
    MMIOFILE__* p = hmmio;
    if (p == nullptr)
        return MMIOERR_CANNOTWRITE;
    if (IsMemory(p) || !p->fWrite)
        return MMSYSERR_NOERROR;
    return WritePending(p) && !p->fFailed ? MMSYSERR_NOERROR : MMIOERR_CANNOTWRITE;
}

MMRESULT mmioClose(HMMIO hmmio, UINT)
{
    MMIOFILE__* p = hmmio;
    if (p == nullptr)
        return MMIOERR_CANNOTWRITE;
    MMRESULT mmr = MMSYSERR_NOERROR;
    if (!IsMemory(p)) {
        if (p->fWrite && (!WritePending(p) || p->fFailed))
            mmr = MMIOERR_CANNOTWRITE;
        if (FileClose(p) != 0)
            mmr = MMIOERR_CANNOTWRITE;
        GiveBackBuffer(p->pbBuf);
    }
    free(p);
    --g_cOpenFiles;
    return mmr;
}

LONG PlatformOpenFileCount() { return g_cOpenFiles.load(); }

void PlatformAddMemoryFolder(LPCSTR pszFolder, LONG cbMaxWrite)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    g_folders[pszFolder] = cbMaxWrite;
}

void PlatformAddMemoryFile(LPCSTR pszPath, const void* pv, LONG cb)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    const auto* pFolder = FindFolder(pszPath);
    MemoryFile& file = g_table[pszPath];
    const BYTE* pb = static_cast<const BYTE*>(pv);
    file.bytes.assign(pb, pb + (cb > 0 ? cb : 0));
    file.cbMaxWrite = pFolder != nullptr ? pFolder->second : -1;
}

const BYTE* PlatformMemoryFileBytes(LPCSTR pszPath, LONG* pcb)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    MemoryFile* pFile = FindMemoryFile(pszPath);
    static const BYTE s_bEmpty = 0;
    *pcb = pFile != nullptr ? LONG(pFile->bytes.size()) : 0;
    if (pFile == nullptr)
        return nullptr;
    return pFile->bytes.empty() ? &s_bEmpty : pFile->bytes.data();
}

void PlatformClearMemoryFiles()
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    g_table.clear();
    g_folders.clear();
}

int MemoryFileState(LPCSTR pszPath)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    return FindMemoryFile(pszPath) != nullptr ? 1 : FindFolder(pszPath) != nullptr ? 0 : -1;
}

bool DeleteMemoryFile(LPCSTR pszPath)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    return g_table.erase(pszPath) > 0;
}

bool MoveMemoryFile(LPCSTR pszFrom, LPCSTR pszTo, bool fReplace)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = g_table.find(pszFrom);
    if (it == g_table.end() || (!fReplace && g_table.count(pszTo) > 0))
        return false;
    if (it->first == pszTo)
        return true;
    MemoryFile file = std::move(it->second);
    g_table.erase(it);
    g_table[pszTo] = std::move(file);
    return true;
}
