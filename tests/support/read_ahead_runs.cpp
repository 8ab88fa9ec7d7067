/*
 * Plays the part of a host program: it opens an image sequence through its COM interfaces, reads
 * frames in a given order and records what each call returned. ReadInOrder stores the read-ahead
 * settings in the registry before it creates the sequence object, then loads the file, gets the
 * stream and passes each frame number to ReadFrame. The results are collected in a HostRun, which
 * outlives the interfaces because CRunObjects releases those on every way out.
 */
#include "tests/support/read_ahead_runs.h"

namespace {

// The handler's objects of one run, released together.
struct CRunObjects {
    IPersistFile* pPersist = nullptr;
    IAVIFile* pFile = nullptr;
    IAVIStream* pStream = nullptr;
    ~CRunObjects()
    {
        // Released in the reverse of the order they were obtained; the null checks cover runs that
        // end before all three exist.
        if (pStream != nullptr)
            pStream->Release();
        if (pFile != nullptr)
            pFile->Release();
        if (pPersist != nullptr)
            pPersist->Release();
    }
};

HostFrame ReadFrame(IAVIStream* pStream, LONG n)
{
    // Format and bits are each fetched in two calls, the first with no buffer to learn the size. A
    // failed or empty first call leaves its vector empty.
    HostFrame f = {n, S_OK, {}, S_OK, {}};
    LONG cb = 0;
    f.hrFormat = pStream->ReadFormat(n, nullptr, &cb);
    if (f.hrFormat == S_OK && cb > 0) {
        f.format.resize(size_t(cb));
        f.hrFormat = pStream->ReadFormat(n, f.format.data(), &cb);
    }
    LONG cbBits = 0;
    f.hrRead = pStream->Read(n, 1, nullptr, 0, &cbBits, nullptr);
    if (f.hrRead == S_OK && cbBits > 0) {
        f.bits.resize(size_t(cbBits));
        f.hrRead = pStream->Read(n, 1, f.bits.data(), cbBits, nullptr, nullptr);
    }
    return f;
}

}  // namespace

void SetReadAhead(DWORD cFrames, DWORD cMegabytes)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\imgseq", 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(hKey, "ReadAhead", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cFrames), sizeof cFrames);
    RegSetValueExA(hKey, "ReadAheadMegabytes", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cMegabytes),
                   sizeof cMegabytes);
    RegCloseKey(hKey);
}

HostRun ReadInOrder(const std::string& path, DWORD cFrames, const std::vector<LONG>& order, bool fSettle,
                    DWORD cMegabytes)
{
    SetReadAhead(cFrames, cMegabytes);
    HostRun run = {S_OK, {}, 0};
    CRunObjects objects;
    run.hrLoad = CreateImageSequence(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&objects.pPersist));
    if (run.hrLoad != S_OK)
        return run;
    std::u16string wide = Widen(path);
    run.hrLoad = objects.pPersist->Load(wide.c_str(), OF_READ | OF_SHARE_DENY_WRITE);
    if (run.hrLoad != S_OK)
        return run;
    objects.pPersist->QueryInterface(IID_IAVIFile, reinterpret_cast<void**>(&objects.pFile));
    objects.pFile->GetStream(&objects.pStream, streamtypeVIDEO, 0);
    // The cast reaches into the handler's own class, so the object must live in this process and
    // not behind a proxy.
    CImageSequence* ps = static_cast<CSequenceFile*>(objects.pFile)->m_pSequence;
    for (LONG n : order) {
        if (fSettle)
            SettleReadAhead(ps);
        run.frames.push_back(ReadFrame(objects.pStream, n));
        // Sampled once after each read, so the result is the highest count seen at those moments.
        LONG c = g_cReadAheadThreads;
        run.cMostThreads = c > run.cMostThreads ? c : run.cMostThreads;
    }
    return run;
}

std::vector<LONG> FramesInOrder(LONG c)
{
    std::vector<LONG> order;
    for (LONG n = 0; n < c; n++)
        order.push_back(n);
    return order;
}
