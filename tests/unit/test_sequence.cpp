// The handler object: reference counts and aggregation, opening a sequence, and the file interface.
#include "com_fixtures.h"

namespace {

// Index 0 must stay IID_IUnknown, because the reference-count test compares the pointer it gets
// there with the address of the inner unknown. The number of entries is tied to that test too: its
// array of held pointers, its loop bound of 5 and its final counts of 6 all assume five queries.
const IID* const g_apInterfaces[] = {&IID_IUnknown, &IID_IAVIFile, &IID_IAVIStream, &IID_IPersistFile, &IID_IMarshal};

// An object opened on path with dwMode; null (and a failed expectation) when Load refuses.
IAVIFile* OpenSequence(const std::string& path, DWORD dwMode = OF_READ)
{
    // The new object comes with one reference, which passes to the caller on success. The checks
    // here are EXPECT and ADD_FAILURE because the fatal ASSERT macros return without a value and
    // can't be used in a function that returns a pointer.
    IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
    EXPECT_NE(pFile, nullptr);
    // Anything but S_OK counts as a refusal. The object is released before null is returned, so a
    // caller that stops on the null pointer leaves nothing alive to upset the global counts of
    // later tests.
    if (pFile != nullptr && LoadPath(pFile, path, dwMode) != S_OK) {
        ADD_FAILURE() << "Load refused " << path;
        pFile->Release();
        return nullptr;
    }
    return pFile;
}

}  // namespace

// g_cObjects counts references, not objects: one handler object with five more interfaces held
// adds 6 to it. The totals are compared with values taken at the start, since they are global to
// the process.
TEST(Sequence, EveryReferenceCountsOnTheObjectAndOnTheTotal)
{
    LONG cObjects = g_cObjects;
    LONG cBlocks = PlatformLiveBlockCount();
    IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
    ASSERT_NE(pFile, nullptr);
    CImageSequence* ps = SequenceOf(pFile);
    EXPECT_EQ(ps->m_unknown.m_cRef, 1u);
    EXPECT_EQ(g_cObjects, cObjects + 1);

    IUnknown* apHeld[5];
    for (int i = 0; i < 5; i++) {
        // Creation left the count at 1, so query i brings it to 2 + i: 2 after the first and 6
        // after the fifth.
        ASSERT_EQ(pFile->QueryInterface(*g_apInterfaces[i], reinterpret_cast<void**>(&apHeld[i])), S_OK);
        EXPECT_EQ(ps->m_unknown.m_cRef, ULONG(2 + i));
    }
    EXPECT_EQ(g_cObjects, cObjects + 6);
    EXPECT_EQ(apHeld[0], static_cast<IUnknown*>(&ps->m_unknown));  // one identity from every interface
    // The pointer starts out as a non-null value, so finding null afterwards proves that the
    // failed query wrote it.
    void* pv = &pv;
    EXPECT_EQ(pFile->QueryInterface(IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(pFile->QueryInterface(IID_IAVIFile, nullptr), E_POINTER);
    // Neither failed query may leave a reference behind, so the count is still 6.
    EXPECT_EQ(ps->m_unknown.m_cRef, 6u);

    // Each pointer is released as an IUnknown although four of them came from other interfaces.
    // That works because a COM interface starts with the three IUnknown methods. The five releases
    // take the count from 6 to 1, which the AddRef below confirms by returning 2.
    for (IUnknown* p : apHeld)
        p->Release();
    EXPECT_EQ(pFile->AddRef(), 2u);
    EXPECT_EQ(pFile->Release(), 1u);
    // The 0 means the object is gone, so pFile and ps must not be used from here on and only the
    // global counters are checked.
    EXPECT_EQ(pFile->Release(), 0u);
    EXPECT_EQ(g_cObjects, cObjects);
    EXPECT_EQ(PlatformLiveBlockCount(), cBlocks);  // a never-opened object held nothing else
}

// Two counts are followed here: the object's own, which stays at 1 throughout, and the outer
// object's, which takes the references to the other interfaces.
TEST(Sequence, AggregatedSubObjectsCountOnTheOuterObject)
{
    LONG cObjects = g_cObjects;
    COuterUnknown outer;
    IUnknown* pInner = nullptr;
    ASSERT_EQ(CreateImageSequence(&outer, IID_IUnknown, reinterpret_cast<void**>(&pInner)), S_OK);
    // The outer object needs the inner pointer to pass on queries for interfaces it doesn't
    // implement itself.
    outer.m_pInner = pInner;
    // The inner unknown is a CSequenceUnknown inside the handler object, and its back pointer is
    // how the test reaches the object's own count.
    CImageSequence* ps = static_cast<CSequenceUnknown*>(pInner)->m_pSequence;

    // Every interface the inner unknown answers but itself counts on the controlling unknown, where
    // the outer object releases it. (It was once counted on the object itself, which only the
    // inner unknown's own Release could take back: no outer object ever makes that call, so the
    // object was never freed.)
    IAVIFile* pFile = nullptr;
    ASSERT_EQ(pInner->QueryInterface(IID_IAVIFile, reinterpret_cast<void**>(&pFile)), S_OK);
    EXPECT_EQ(outer.m_cRef, 2u);
    EXPECT_EQ(ps->m_unknown.m_cRef, 1u);
    // The total rises by the object's own reference alone; references counted on the outer object
    // don't enter g_cObjects.
    EXPECT_EQ(g_cObjects, cObjects + 1);
    pFile->AddRef();
    EXPECT_EQ(outer.m_cRef, 3u);
    EXPECT_EQ(ps->m_unknown.m_cRef, 1u);
    // The query and the AddRef brought the outer count to 3, so two releases bring it back to 1.
    // The object itself lives on through the inner unknown's reference, which is why pFile can
    // still be called below.
    pFile->Release();
    pFile->Release();
    EXPECT_EQ(outer.m_cRef, 1u);
    IUnknown* pOuterAgain = nullptr;
    // COM identity requires that IUnknown, asked for through an aggregated interface, is the outer
    // object's and not the inner one's.
    ASSERT_EQ(pFile->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pOuterAgain)), S_OK);
    EXPECT_EQ(pOuterAgain, &outer);
    pOuterAgain->Release();

    // The inner unknown's own reference, which the outer object holds, is the object's life.
    EXPECT_EQ(pInner->Release(), 0u);
    EXPECT_EQ(g_cObjects, cObjects);
}

TEST(Sequence, CreationFailuresFreeTheObject)
{
    LONG cObjects = g_cObjects;
    void* pv = &pv;
    // Here the object can be made but doesn't support the interface, so creation has to free it
    // again before returning. The allocation failure below covers the other way out, where there
    // is no object yet.
    EXPECT_EQ(CreateImageSequence(nullptr, IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    pv = &pv;
    // The 0 makes the very next allocation fail, and -1 ends the failing. The setting is global,
    // so it has to be undone right after the call under test.
    PlatformFailAllocationsAfter(0);
    EXPECT_EQ(CreateImageSequence(nullptr, IID_IAVIFile, &pv), E_OUTOFMEMORY);
    PlatformFailAllocationsAfter(-1);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(g_cObjects, cObjects);  // and the sanitizer sees no object left
}

// The count runs from the number in the opened name up to the first missing file. Opening
// take0004.bmp with files 1 to 10 present gives 10 - 4 + 1 = 7 frames, and a file 7 behind a
// missing 6 is not reached.
TEST(Sequence, LoadCountsTheConsecutiveFrameFiles)
{
    struct Case {
        const char* pszName;
        long lFrom, lTo;     // take%4.4d.bmp files written
        long lExtra;         // one more file past a gap, or -1
        const char* pszOpen;
        DWORD cFrames;
        int iLastSeed;       // the pixels of the last frame: those of the file with this number
    } s_aCases[] = {
        {"120 frames", 1, 120, -1, "take0001.bmp", 120, 120},
        {"a gap after 5", 1, 5, 7, "take0001.bmp", 5, 5},
        {"opened in the middle", 1, 10, -1, "take0004.bmp", 7, 10},
        {"no digits", 0, -1, -1, "shot.bmp", 1, 77},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        CTempDir dir;
        // The case without digits passes the range 0 to -1, which is empty, so the folder then
        // holds shot.bmp alone.
        WriteBmpRun(dir, "take", 4, c.lFrom, c.lTo);
        if (c.lExtra >= 0)
            WriteBmpRun(dir, "take", 4, c.lExtra, c.lExtra);
        WriteFileBytes(dir.File("shot.bmp"), SmallBmp(2, 2, 77));
        IAVIFile* pFile = OpenSequence(dir.File(c.pszOpen));
        ASSERT_NE(pFile, nullptr);
        CImageSequence* ps = SequenceOf(pFile);
        EXPECT_EQ(ps->m_avifi.dwLength, c.cFrames);
        EXPECT_EQ(ps->m_avisi.dwLength, c.cFrames);
        EXPECT_TRUE(ps->m_fHasStream);
        // Load has already decoded frame 0 to learn its size, so that frame is in the cache.
        EXPECT_EQ(ps->m_lCached, 0);
        IAVIStream* pStream = nullptr;
        ASSERT_EQ(pFile->GetStream(&pStream, 0, 0), S_OK);
        // A row of 2 pixels at 24 bits is 6 bytes, padded to 8, so two rows fill the 16 bytes
        // exactly.
        Bytes rows(16);
        // Reading the last position checks the count and the mapping from position to file
        // together: in the case opened at take0004.bmp, position 6 must give the pixels of file
        // 10.
        EXPECT_EQ(pStream->Read(LONG(c.cFrames) - 1, 1, rows.data(), 16, nullptr, nullptr), S_OK);
        EXPECT_EQ(rows, DibRows(2, 2, 24, c.iLastSeed));
        pStream->Release();
        pFile->Release();
    }
}

TEST(Sequence, LoadDescribesTheFileAndTheStream)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 3);
    // This replaces the first file of the run with one of another size, so the width and height
    // below can only have come from frame 0.
    WriteFileBytes(dir.File("take0001.bmp"), SmallBmp(5, 3, 0));  // frame 0 sets the size
    IAVIFile* pFile = OpenSequence(dir.File("take0001.bmp"));
    ASSERT_NE(pFile, nullptr);
    CImageSequence* ps = SequenceOf(pFile);
    const AVIFILEINFOW& fi = ps->m_avifi;
    EXPECT_EQ(fi.dwRate, 30u);
    EXPECT_EQ(fi.dwScale, 1u);
    EXPECT_EQ(fi.dwStreams, 1u);
    EXPECT_EQ(fi.dwCaps, 0x13u);
    EXPECT_EQ(fi.dwWidth, 5u);
    EXPECT_EQ(fi.dwHeight, 3u);
    // A row of 5 pixels at 24 bits is 15 bytes, rounded up to the next multiple of 4.
    EXPECT_EQ(fi.dwSuggestedBufferSize, 48u);  // 3 rows of 16 bytes
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(fi.szFileType)), Widen(STR_FILE_TYPE));
    const AVISTREAMINFOW& si = ps->m_avisi;
    EXPECT_EQ(si.fccType, streamtypeVIDEO);
    // The flag tells hosts to ask for the format frame by frame, since each file of a run may have
    // its own.
    EXPECT_EQ(si.dwFlags, DWORD(AVISTREAMINFO_FORMATCHANGES));
    EXPECT_EQ(si.dwRate, 30u);
    EXPECT_EQ(si.dwScale, 1u);
    EXPECT_EQ(si.dwSuggestedBufferSize, 48u);
    EXPECT_EQ(si.rcFrame.right, 5);
    EXPECT_EQ(si.rcFrame.bottom, 3);
    // One sum checks four fields that Load has to leave at zero.
    EXPECT_EQ(si.dwStart + si.dwSampleSize + si.dwQuality + si.fccHandler, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(si.szName)), Widen(STR_STREAM_NAME));
    pFile->Release();
}

// Load must refuse with the right code and leave no open file or memory block behind. After a
// refusal the object is still valid and has to be released as usual.
TEST(Sequence, LoadRefusals)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 2, 3);                                     // take0001.bmp missing
    // The later files of this run are good, so the refusal shows that Load doesn't skip ahead to a
    // readable frame.
    WriteFileBytes(dir.File("bad0001.bmp"), Bytes{'B', 'M', 0, 0, 0, 0});  // frame 0 unreadable
    WriteBmpRun(dir, "bad", 4, 2, 3);
    // Both parts stay below 256 characters while the whole path is over 400. Length of the path
    // alone is therefore not a bad parameter, and the load fails later for want of a file.
    std::string longName = dir.File(std::string(200, 'a') + "/" + std::string(200, 'b') + "1.bmp");
    std::string longPart = dir.File(std::string(256, 'a') + "1.bmp");
    struct Case {
        const char* pszName;
        std::string path;
        HRESULT hr;
    } s_aCases[] = {
        {"missing first file", dir.File("take0001.bmp"), AVIERR_FILEREAD},
        {"frame 0 not an image", dir.File("bad0001.bmp"), AVIERR_FILEREAD},
        {"a directory", dir.Path(), AVIERR_FILEREAD},
        {"a name past MAX_PATH, with no file", longName, AVIERR_FILEREAD},
        {"a file name past 255 characters", longPart, AVIERR_BADPARAM},
        {"a directory name past 255 characters", "/" + std::string(256, 'd') + "/f1.bmp", AVIERR_BADPARAM},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        // The snapshot is taken before the object is made and compared after its release, so it
        // covers the object's own memory as well as what Load opened.
        ResourceSnapshot before = TakeSnapshot();
        IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(LoadPath(pFile, c.path, OF_READ), c.hr);
        pFile->Release();
        EXPECT_EQ(PlatformOpenFileCount(), before.cFiles);
        EXPECT_EQ(PlatformLiveBlockCount(), before.cBlocks);
    }
    // LoadPath takes a std::string and can't pass a null name, so this case calls the interface
    // directly.
    IPersistFile* pPersist = NewHandler<IPersistFile>(IID_IPersistFile);
    ASSERT_NE(pPersist, nullptr);
    EXPECT_EQ(pPersist->Load(nullptr, OF_READ), AVIERR_BADPARAM);
    pPersist->Release();

    // A refused name on an object already open leaves nothing of the earlier sequence to read.
    WriteBmpRun(dir, "good", 4, 1, 2);
    // The second name has no directory and is 256 + 3 = 259 characters long. With its terminator
    // it just fits MAX_PATH, so it must be refused for the length of its name part and not of the
    // whole path.
    for (const std::string& path : {longPart, std::string(256, 'a') + "1.b"}) {
        IAVIFile* pFile = OpenSequence(dir.File("good0001.bmp"));
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(LoadPath(pFile, path, OF_READ), AVIERR_BADPARAM);
        CImageSequence* ps = SequenceOf(pFile);
        // The cached frame, its pixels and both lengths have to go together: a length left above 0
        // would still offer positions of the old sequence.
        EXPECT_EQ(ps->m_lCached, -1);
        EXPECT_EQ(ps->m_frame.m_lpBits, nullptr);
        EXPECT_EQ(ps->m_avisi.dwLength, 0u);
        EXPECT_EQ(ps->m_avifi.dwLength, 0u);
        pFile->Release();
    }
}

TEST(Sequence, LoadForCreatingTouchesNoDiskAndWaitsForTheStream)
{
    CTempDir dir;
    std::string path = dir.File("missing/clip0000.bmp");  // not even the folder exists
    IAVIFile* pFile = OpenSequence(path, OF_CREATE | OF_WRITE);
    ASSERT_NE(pFile, nullptr);
    CImageSequence* ps = SequenceOf(pFile);
    EXPECT_EQ(ps->m_avisi.dwLength, 0u);
    // Four digits hold numbers up to 9999, and since this run starts at 0 that is also its last
    // position.
    EXPECT_EQ(ps->m_lLimit, 9999u);
    EXPECT_FALSE(FileExists(dir.File("missing")));

    IAVIStream* pStream = reinterpret_cast<IAVIStream*>(&pStream);
    // Until CreateStream has been called there is no stream to hand out, even though Load
    // succeeded.
    EXPECT_EQ(pFile->GetStream(&pStream, 0, 0), HRESULT(-1));
    EXPECT_EQ(pStream, nullptr);
    EXPECT_EQ(pFile->GetStream(nullptr, 0, 0), HRESULT(-1));  // no stream comes first
    // A null description is reported as a bad parameter only while no stream exists; once there is
    // one, the same null gives AVIERR_UNSUPPORTED, as checked further down.
    EXPECT_EQ(pFile->CreateStream(&pStream, nullptr), AVIERR_BADPARAM);

    AVISTREAMINFOW si = {};
    si.fccType = streamtypeVIDEO;
    si.dwLength = 77;  // the caller's length is not kept
    si.dwRate = 25;
    ULONG cRef = ps->m_unknown.m_cRef;
    ASSERT_EQ(pFile->CreateStream(&pStream, &si), S_OK);
    // The stream is a member of the handler object, not an allocation of its own, so its
    // references count on the object and keep the whole of it alive.
    EXPECT_EQ(pStream, static_cast<IAVIStream*>(&ps->m_stream));
    EXPECT_EQ(ps->m_unknown.m_cRef, cRef + 1);
    EXPECT_EQ(ps->m_avisi.dwLength, 0u);
    EXPECT_EQ(ps->m_avisi.dwRate, 25u);
    IAVIStream* pSecond = nullptr;
    EXPECT_EQ(pFile->CreateStream(&pSecond, &si), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pFile->CreateStream(nullptr, nullptr), AVIERR_UNSUPPORTED);  // a second stream comes first

    IAVIStream* pGot = nullptr;
    // The stream can now be fetched although it has no frames yet.
    EXPECT_EQ(pFile->GetStream(&pGot, streamtypeVIDEO, 0), S_OK);
    EXPECT_EQ(pGot, pStream);
    pGot->Release();
    pStream->Release();
    pFile->Release();
}

TEST(Sequence, GetStreamAnswersOnlyTheOneVideoStream)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 2);
    IAVIFile* pFile = OpenSequence(dir.File("take0001.bmp"));
    ASSERT_NE(pFile, nullptr);
    // A type of 0 matches whatever stream there is, and lParam is the index among the matching
    // streams, so 0 is the one valid value.
    struct Case {
        DWORD fccType;
        LONG lParam;
        HRESULT hr;
    } s_aCases[] = {
        {0, 0, S_OK},
        {streamtypeVIDEO, 0, S_OK},
        {streamtypeAUDIO, 0, HRESULT(-1)},
        {streamtypeVIDEO, 1, HRESULT(-1)},
        {0, -1, HRESULT(-1)},
    };
    ULONG cRef = SequenceOf(pFile)->m_unknown.m_cRef;
    for (const Case& c : s_aCases) {
        IAVIStream* pStream = nullptr;
        EXPECT_EQ(pFile->GetStream(&pStream, c.fccType, c.lParam), c.hr);
        if (pStream != nullptr)
            pStream->Release();
        EXPECT_EQ(pStream != nullptr, c.hr == S_OK);
    }
    EXPECT_EQ(SequenceOf(pFile)->m_unknown.m_cRef, cRef);
    EXPECT_EQ(pFile->GetStream(nullptr, 0, 0), AVIERR_BADPARAM);
    // With a null output the search for the stream still comes first: a match gives
    // AVIERR_BADPARAM, no match gives -1.
    EXPECT_EQ(pFile->GetStream(nullptr, streamtypeAUDIO, 0), HRESULT(-1));
    pFile->Release();
}

TEST(Sequence, InfoCopiesAtMostTheDescription)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 2);
    IAVIFile* pFile = OpenSequence(dir.File("take0001.bmp"));
    ASSERT_NE(pFile, nullptr);
    IAVIStream* pStream = nullptr;
    ASSERT_EQ(pFile->GetStream(&pStream, 0, 0), S_OK);
    // The size limits the copy and is not an error when too small or too large: 100 copies 100
    // bytes, 400 stops at the 172 and 204 bytes of the two structures, 0 copies nothing, and -1
    // sets no limit.
    struct Case {
        LONG lSize;
        size_t cbFile, cbStream;
    } s_aCases[] = {{100, 100, 100}, {400, 172, 204}, {0, 0, 0}, {-1, 172, 204}};
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.lSize);
        Bytes buf(512, 0xEE);
        ASSERT_EQ(pFile->Info(reinterpret_cast<AVIFILEINFOW*>(buf.data()), c.lSize), S_OK);
        EXPECT_EQ(memcmp(buf.data(), &SequenceOf(pFile)->m_avifi, c.cbFile), 0);
        // The first byte past the expected copy must keep its fill value; for a size of 0 that is
        // the first byte of the buffer.
        EXPECT_EQ(buf[c.cbFile], 0xEE);
        buf.assign(512, 0xEE);
        ASSERT_EQ(pStream->Info(reinterpret_cast<AVISTREAMINFOW*>(buf.data()), c.lSize), S_OK);
        EXPECT_EQ(memcmp(buf.data(), &SequenceOf(pFile)->m_avisi, c.cbStream), 0);
        EXPECT_EQ(buf[c.cbStream], 0xEE);
    }
    EXPECT_EQ(pFile->Info(nullptr, 172), AVIERR_BADPARAM);
    EXPECT_EQ(pStream->Info(nullptr, 204), AVIERR_BADPARAM);
    pStream->Release();
    pFile->Release();
}

TEST(Sequence, PersistenceAndTheFixedAnswers)
{
    CTempDir dir;
    WriteBmpRun(dir, "take", 4, 1, 1);
    // Write access is needed here because the dirty state changes only through a successful write.
    IAVIFile* pFile = OpenSequence(dir.File("take0001.bmp"), OF_READWRITE);
    ASSERT_NE(pFile, nullptr);
    IPersistFile* pPersist = nullptr;
    ASSERT_EQ(pFile->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pPersist)), S_OK);
    CLSID clsid = {};
    EXPECT_EQ(pPersist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ImageSequence));
    EXPECT_EQ(pPersist->GetClassID(nullptr), E_POINTER);
    EXPECT_EQ(pPersist->IsDirty(), S_FALSE);

    IAVIStream* pStream = nullptr;
    ASSERT_EQ(pFile->GetStream(&pStream, 0, 0), S_OK);
    Bytes rows = DibRows(2, 2, 24, 5);
    // Position -1 appends. The run has one frame, so the new one becomes take0002.bmp, in the
    // format Load took from frame 0.
    EXPECT_EQ(pStream->Write(-1, 1, rows.data(), LONG(rows.size()), AVIIF_KEYFRAME, nullptr, nullptr), S_OK);
    EXPECT_EQ(pPersist->IsDirty(), S_OK);
    EXPECT_TRUE(FileExists(dir.File("take0002.bmp")));

    LPOLESTR psz = nullptr;
    EXPECT_EQ(pPersist->Save(nullptr, TRUE), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pPersist->SaveCompleted(nullptr), S_OK);
    EXPECT_EQ(pPersist->GetCurFile(&psz), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pPersist->IsDirty(), S_OK);  // nothing clears it
    // These calls give their answer whatever the arguments are, so zeros and nulls will do. A
    // chunk id of 0 is refused before the null size pointer is looked at.
    EXPECT_EQ(pFile->WriteData(0, nullptr, 0), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pFile->ReadData(0, nullptr, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pFile->EndRecord(), S_OK);
    EXPECT_EQ(pFile->DeleteStream(streamtypeVIDEO, 0), E_FAIL);
    EXPECT_EQ(pStream->Create(0, 0), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pStream->Delete(0, 1), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pStream->ReadData(0, nullptr, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pStream->WriteData(0, nullptr, 0), AVIERR_UNSUPPORTED);
    EXPECT_EQ(pStream->SetInfo(nullptr, 0), E_FAIL);
    pStream->Release();
    pPersist->Release();
    pFile->Release();
}

TEST(Sequence, SuggestedBufferSizeIsTheWidenedFrameZero)
{
    CTempDir dir;
    // In the file a row of 10 pixels at 4 bits takes 5 bytes, padded to 8, or 16 for both rows.
    // Widened to 8 bits it takes 10, padded to 12, so a size of 24 proves that the decoded frame
    // is measured.
    Bytes format = DibFormat(10, 2, 4, 16);
    WriteFileBytes(dir.File("four0001.bmp"), BmpFile(format, DibRows(10, 2, 4, 1)));
    IAVIFile* pFile = OpenSequence(dir.File("four0001.bmp"));
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(SequenceOf(pFile)->m_avifi.dwSuggestedBufferSize, 24u);  // two rows of 12 bytes at 8 bits
    EXPECT_EQ(SequenceOf(pFile)->m_avisi.dwSuggestedBufferSize, 24u);
    pFile->Release();
}

// Load answers AVIERR_FILEREAD for all three bad files, while the note keeps the cause apart: a
// file that didn't open, one that ended early, and one in no known format.
TEST(Sequence, TheFrameNoteTellsWhatTheLastLoadMet)
{
    CTempDir dir;
    WriteBmpRun(dir, "good", 4, 1, 2);
    WriteFileBytes(dir.File("short0001.bmp"), Bytes{'B', 'M', 0, 0, 0, 0});
    WriteFileBytes(dir.File("text0001.bmp"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        const char* pszName;
        std::string path;
        HRESULT hrLoad;
        HRESULT hrNoted;
        // The format is named as soon as it is recognised, so the file cut short after its first
        // bytes still says bmp.
        const char* pszFormat;
    } s_aCases[] = {
        {"a frame that loads", dir.File("good0001.bmp"), S_OK, S_OK, "bmp"},
        {"a missing first file", dir.File("none0001.bmp"), AVIERR_FILEREAD, AVIERR_FILEOPEN, ""},
        {"a header cut short", dir.File("short0001.bmp"), AVIERR_FILEREAD, AVIERR_FILEREAD, "bmp"},
        {"no image at all", dir.File("text0001.bmp"), AVIERR_FILEREAD, AVIERR_BADFORMAT, ""},
    };
    for (const Case& c : s_aCases) {
        SCOPED_TRACE(c.pszName);
        IAVIFile* pFile = NewHandler<IAVIFile>(IID_IAVIFile);
        ASSERT_NE(pFile, nullptr);
        FrameNote note = {};
        LONG cb = 0;
        EXPECT_EQ(pFile->ReadData(ckidFrameNote, nullptr, &cb), S_OK);  // the size, before any load
        EXPECT_EQ(cb, LONG(sizeof note));
        EXPECT_EQ(pFile->ReadData(ckidFrameNote, &note, &cb), S_OK);
        // A frame of -1 means that no load has been tried yet.
        EXPECT_EQ(note.lFrame, -1);
        EXPECT_EQ(LoadPath(pFile, c.path, OF_READ), c.hrLoad);
        EXPECT_EQ(pFile->ReadData(ckidFrameNote, &note, &cb), S_OK);
        // lFrame is the position in the stream and lNumber the number in the file name, here 0 and
        // 1 because the names start at 0001.
        EXPECT_EQ(note.lFrame, 0);
        EXPECT_EQ(note.lNumber, 1);
        EXPECT_EQ(note.hr, c.hrNoted);
        EXPECT_STREQ(note.szFormat, c.pszFormat);
        // A short buffer takes what fits; other chunks are none of the handler's.
        LONG lFrame = 7;
        cb = LONG(sizeof lFrame);
        EXPECT_EQ(pFile->ReadData(ckidFrameNote, &lFrame, &cb), S_OK);
        EXPECT_EQ(cb, LONG(sizeof lFrame));
        EXPECT_EQ(lFrame, 0);
        EXPECT_EQ(pFile->ReadData(mmioFOURCC('s', 't', 'r', 'd'), &note, &cb), AVIERR_UNSUPPORTED);
        EXPECT_EQ(pFile->ReadData(ckidFrameNote, &note, nullptr), AVIERR_BADPARAM);
        pFile->Release();
    }
}
