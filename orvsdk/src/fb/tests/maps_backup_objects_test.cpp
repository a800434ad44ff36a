// The objects stored in a backup, over a fake IBackupStorage whose data file
// is in memory: paths, information, reading data and descriptor, streams.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fb/fb_backup_objects.h"
#include "maps_mem_file.h"

namespace FB {
namespace {

using testing::CMemFile;

// The fake looks records up in a map by this number and doesn't parse them from the data file, so
// the bytes at 40 are plain filler. What matters is that the object asks for the same key it was
// created with.
constexpr uint64_t kRecord = 40;   // where the entry's record lies
// Positions of the entry count from here while the logical file counts from its own start: entry
// position 3 is logical position 103.
constexpr uint64_t kOffset = 100;  // where its data starts

// Stands in for the storage behind the objects under test. It records what they ask for
// (infoReads, added, enumPath, currentBinds) and answers from fields a test may change between
// calls. A single in-memory data file is shared by the test and the objects, so a position set on
// one side is seen by the other.
class CFakeStorage : public CFBBaseObject, public IBackupStorage {
public:
    FB_BEGIN_INTERFACE_MAP(CFakeStorage)
    FB_INTERFACE_ENTRY(IBackupStorage)
    FB_END_INTERFACE_MAP()

    std::map<uint64_t, FILE_INFO> records;
    // Returned for each query that matches no record. Tests replace it with kFbCorrupted to see
    // that the storage's own code reaches the caller unchanged.
    uint32_t infoFailure = api::kFbNotFound;
    int infoReads = 0;
    std::vector<FILE_INFO> added;
    std::vector<uint32_t> addedFlags;
    // Both CreateLogicalFile and OpenLogicalFile hand out this same object, so its position is
    // common to everyone holding it.
    CSmartPtr<CMemFile> data{new CMemFile};
    String enumPath;
    uint32_t enumResult = api::kFbNotImplemented;
    // While this is empty, binding in the backup's folder reports not found; Exists depends on it.
    CSmartPtr<IFileSystemObject> folderFile;
    int currentBinds = 0;

    // The record wanted is named by info->dataOffset on the way in, and the whole structure is
    // overwritten on success. Failed queries are counted too, which lets a test tell a cached
    // answer from a repeated one.
    uint32_t GetFileInfo(FILE_INFO* info, uint32_t flags) override {
        ++infoReads;
        // The count test comes before the subscript because std::map's operator[] would insert an
        // empty record for a missing key, and the next query would then succeed.
        if (flags == kRecordAtOffset && records.count(info->dataOffset)) {
            *info = records[info->dataOffset];
            return 0;
        }
        return infoFailure;
    }
    uint32_t AddFileInfo(const FILE_INFO* info, uint32_t cacheOnly) override {
        // Stored by value, so a test can go on using or changing its own structure after the call.
        added.push_back(*info);
        addedFlags.push_back(cacheOnly);
        return 0;
    }
    uint32_t GetStoredVolumesInfo(std::vector<VOLUME_INFO>*) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetLogicalDirEnum(const String& path, IFileSystemEnum** out) override {
        enumPath = path;
        *out = nullptr;
        return enumResult;
    }
    uint32_t BindToStorageFSObject(const String&, IFileSystemObject** out) override {
        *out = nullptr;
        if (!folderFile) {
            return api::kFbNotFound;
        }
        return folderFile.CopyTo(out);
    }
    uint32_t BindToCurrentFSObject(IFileSystemObject** out) override {
        ++currentBinds;
        // Every stream is the same dummy object with offsets of zero; the enumeration test cares
        // how often this is called, not which stream comes back.
        return CreateBackupObject(this, false, 0, 0, "/d/f?FILE_ALT_STREAM?s", nullptr, out);
    }
    uint32_t BindToFSObjectLogically(const String&, uint64_t, uint64_t, uint32_t, uint32_t,
                                     uint32_t, uint32_t, IFileSystemObject**) override {
        return api::kFbNotImplemented;
    }
    uint32_t CommitMetaData() override { return 0; }
    uint32_t CreateLogicalFile(IFile** out) override {
        *out = data.get();
        // The caller receives a reference of its own to release, while the fake keeps the one in
        // data.
        data->AddRef();
        return 0;
    }
    uint32_t OpenLogicalFile(uint64_t position, IFile** out) override {
        // The position is absolute in the data file and is set at the time of opening. A test that
        // wants another position must therefore set it after Open or Create.
        data->position = position;
        return CreateLogicalFile(out);
    }
    // Blocks of the fake hold their bytes as they are: header (stored,
    // plain), then the bytes.
    uint32_t ReadLogicalFile(IFile* file, void* buffer, uint32_t length,
                             uint32_t* outLength) override {
        // A zero length is a question about size: it is answered without touching the file or its
        // position.
        if (length == 0) {
            *outLength = 61152;
            return 0;
        }
        uint8_t head[4];
        uint32_t n = 4;
        file->Read(head, &n, kCurrentPosition);
        // Too few bytes for a header means the end of the file, reported as success with a length
        // of zero and not as an error.
        if (n < 4) {
            *outLength = 0;
            return 0;
        }
        // The stored length is the first two bytes, low byte first: 5, 0 gives 5. The other two
        // header bytes are read past and not used.
        uint32_t stored = uint32_t(head[0] | head[1] << 8);
        if (file->Read(buffer, &stored, kCurrentPosition) != 0) {
            return api::kFbCannotDecode;
        }
        *outLength = stored;
        return 0;
    }
};

// The entry at kRecord: 10 bytes of data then a 4-byte descriptor block at
// kOffset, and the next record right after.
CSmartPtr<CFakeStorage> NewStorage() {
    // With these values the data fills bytes 100 to 109, the descriptor 110 to 113, and the next
    // record starts at 114. Reading past the entry would therefore show up as "NEXT..." in a
    // result.
    CSmartPtr<CFakeStorage> s(new CFakeStorage);
    FILE_INFO info;
    info.path = "/d/f";
    info.dataSize = 10;
    info.compressedSize = 10;
    info.aclCompressedSize = 4;
    info.dataOffset = kOffset;
    // For a file that has the streams attribute this is the number of streams, which is why the
    // enumeration test expects exactly two.
    info.descendants = 2;
    info.attributes = FB_ATTR_HAS_STREAMS;
    s->records[kRecord] = info;
    std::string bytes(kOffset, '.');
    bytes += "0123456789SDSDNEXTRECORD";
    s->data->bytes.assign(bytes.begin(), bytes.end());
    return s;
}

// Creates an object the way a caller would and asks it for its specific interface. The interface
// is chosen by folder and not by T, so the two must agree: IFile with false, IDirectory with true.
template <class T>
CSmartPtr<T> Make(IBackupStorage* storage, bool folder, const String& path = "/d/f") {
    IFileSystemObject* raw = nullptr;
    EXPECT_EQ(CreateBackupObject(storage, folder, kRecord, kOffset, path, nullptr, &raw), 0u);
    CSmartPtr<IFileSystemObject> object;
    // CreateBackupObject returned raw with a reference already counted; Attach takes that one
    // over, and QueryFrom below obtains a second for the result.
    object.Attach(raw);
    CSmartPtr<T> out;
    const UUID& iid = folder ? IID_IDirectory : IID_IFile;
    EXPECT_EQ(out.QueryFrom(object.get(), iid), 0u);
    return out;
}

// Reads from the current position and returns just the bytes delivered. A failure and the end of
// the data both give an empty string, so tests that must tell them apart pass rc.
std::string ReadSome(IFile* file, uint32_t want, uint32_t* rc = nullptr) {
    std::string buffer(want, '\0');
    uint32_t n = want;
    const uint32_t r = file->Read(buffer.data(), &n, kCurrentPosition);
    if (rc) {
        *rc = r;
    }
    buffer.resize(r == 0 ? n : 0);
    return buffer;
}

TEST(BackupObjectPath, PublicPathByKind) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    struct Case {
        const char* path;
        uint32_t rc;
        const char* publicPath;
    };
    const Case cases[] = {
        {"*/", 0, ""},
        {"C:\\dir\\f.txt", 0, "C:\\dir\\f.txt"},
        {"/home/u/f.txt", 0, "/home/u/f.txt"},
        {"voz://disk0.part1.partlog0.primaryyes/dir/f", 0, "/dir/f"},
        {"relative/f", api::kFbUnexpected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Built directly and not through Make, because the return code of SetPath is what each row
        // checks.
        CSmartPtr<CBackupFile> file(new CBackupFile(storage.get(), kRecord, kOffset));
        EXPECT_EQ(file->SetPath(c.path, nullptr), c.rc);
        EXPECT_EQ(file->GetPublicPath(), c.publicPath);
        EXPECT_EQ(file->GetPath(), c.path);
    }
}

TEST(BackupObjectInfo, FailedReadNamesThePublicPath) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    // With no record left, both GetInfo calls end in infoFailure, set on the next line.
    storage->records.clear();
    storage->infoFailure = api::kFbCorrupted;
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false, "/home/u/f.txt");
    FILE_INFO info;
    EXPECT_EQ(file->GetInfo(&info), uint32_t(api::kFbCorrupted));
    CSmartPtr<IErrorInfo> error;
    // The error details are held by the file object itself and reached by asking it for another
    // interface, so they are read after the failing call on the same object.
    ASSERT_EQ(error.QueryFrom(file.get(), IID_IErrorInfo), 0u);
    EXPECT_EQ(error->GetErrCode(), uint32_t(api::kFbCorrupted));
    EXPECT_EQ(error->GetErrDescription(),
              "Cannot query information about file or folder \"/home/u/f.txt\" from backup "
              "storage");
    // Nothing was cached: the next call asks again.
    EXPECT_EQ(file->GetInfo(&info), uint32_t(api::kFbCorrupted));
    EXPECT_EQ(storage->infoReads, 2);
    // Open needs the record as well and passes on the storage's code, not the general
    // kFbCannotOpenFile.
    EXPECT_EQ(file->Open(kAccessRead, 1), uint32_t(api::kFbCorrupted));
}

TEST(BackupObjectInfo, RecordIsReadOnceAndCopiedOut) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    FILE_INFO info;
    ASSERT_EQ(file->GetInfo(&info), 0u);
    EXPECT_EQ(info.size, kFileInfoStamp);
    EXPECT_EQ(info.path, "/d/f");
    EXPECT_EQ(info.dataSize, 10u);
    EXPECT_EQ(info.attributes, FB_ATTR_HAS_STREAMS);
    ASSERT_EQ(file->GetInfo(&info), 0u);
    // Two successful calls, one read: the second was answered from the copy the object keeps.
    EXPECT_EQ(storage->infoReads, 1);

    // A folder reports the folder attribute.
    CSmartPtr<IDirectory> dir = Make<IDirectory>(storage.get(), true, "/d/");
    // The stored record has only the streams attribute, so the directory bit is added by the
    // folder object on the way out.
    ASSERT_EQ(dir->GetInfo(&info), 0u);
    EXPECT_EQ(info.attributes, FB_ATTR_HAS_STREAMS | FB_ATTR_DIRECTORY);

    EXPECT_EQ(file->GetInfo(nullptr), uint32_t(api::kFbInvalidPointer));
    // A caller must leave the stamp that a fresh FILE_INFO carries. Both of these sizes are
    // refused even though the record is already cached and could be copied.
    for (uint32_t stamp : {184u, 186u}) {
        FILE_INFO wrong;
        wrong.size = stamp;
        EXPECT_EQ(file->GetInfo(&wrong), uint32_t(api::kFbInvalidArg));
    }
}

TEST(BackupObjectInfo, SetInfoAppendsACopyThroughTheStorage) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    FILE_INFO info;
    // Deliberately not the object's own path "/d/f": the storage must receive the caller's
    // structure as it is. The flag arrives as 0 or 1 in cacheOnly.
    info.path = "/d/g";
    EXPECT_EQ(file->SetInfo(&info, false), 0u);
    EXPECT_EQ(file->SetInfo(&info, true), 0u);
    ASSERT_EQ(storage->added.size(), 2u);
    EXPECT_EQ(storage->added[0].path, "/d/g");
    EXPECT_EQ(storage->addedFlags, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(file->SetInfo(nullptr, false), uint32_t(api::kFbInvalidPointer));
}

TEST(BackupObjectInfo, VolumeInfo) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    struct Case {
        const char* path;
        const char* volume;
    };
    const Case cases[] = {
        {"/d/f", "/"},
        {"voz://disk0.part1.partlog0.primaryyes/f", "voz://disk0.part1.partlog0.primaryyes"},
        {"C:\\f", "C:"},
        {"*/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CSmartPtr<IFile> file = Make<IFile>(storage.get(), false, c.path);
        VOLUME_INFO volume;
        // Nonzero values are put in first so the checks below prove that the call overwrites them:
        // 1 becomes 30, while 7 and 9 become 0.
        volume.volumeFlags = 1;
        volume.maxPathLength = 7;
        volume.reservedQuad = 9;
        ASSERT_EQ(file->GetVolumeInfo(&volume), 0u);
        EXPECT_EQ(volume.volumeName, c.volume);
        EXPECT_EQ(volume.volumeFlags, 30u);
        EXPECT_EQ(volume.maxPathLength, 0u);
        EXPECT_EQ(volume.reservedQuad, 0u);
    }
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    VOLUME_INFO wrong;
    wrong.size = 40;
    EXPECT_EQ(file->GetVolumeInfo(&wrong), uint32_t(api::kFbInvalidArg));
    EXPECT_EQ(file->GetVolumeInfo(nullptr), uint32_t(api::kFbInvalidPointer));
}

// A reader gets the security descriptor by reading on after the end of the data. The first empty
// read marks that end, and only the read after it delivers the 4 descriptor bytes, so the order of
// the calls here is the behaviour under test.
TEST(BackupFileRead, DataThenZeroThenDescriptorAndNoFurther) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    // Open reads the record itself when nothing asked for it before.
    ASSERT_EQ(file->Open(kAccessRead, 1), 0u);
    uint64_t size = 0;
    EXPECT_EQ(file->GetSize(&size), 0u);
    // The size covers the data alone; the 4 descriptor bytes are not part of it.
    EXPECT_EQ(size, 10u);
    uint32_t rc = 1;
    EXPECT_EQ(ReadSome(file.get(), 16, &rc), "0123456789");
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(ReadSome(file.get(), 16, &rc), "");
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(ReadSome(file.get(), 16, &rc), "SDSD");
    // The descriptor is added once: the next record is never read as this file.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadSome(file.get(), 16, &rc), "");
        EXPECT_EQ(rc, 0u);
    }
    uint64_t at = 0;
    EXPECT_EQ(file->GetPosition(&at), 0u);
    // The descriptor does move the position: 10 bytes of data and 4 of descriptor, so 14, although
    // GetSize said 10.
    EXPECT_EQ(at, 14u);
    EXPECT_EQ(file->Read(nullptr, nullptr, kCurrentPosition), uint32_t(api::kFbInvalidPointer));
    EXPECT_EQ(file->Close(), 0u);
    // The first Close lets go of the data file, so a second one is answered like any other call on
    // a closed file.
    EXPECT_EQ(file->Close(), uint32_t(api::kFbCannotOpenFile));
}

TEST(BackupFileRead, PositionsWithinTheData) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    ASSERT_EQ(file->Open(kAccessRead, 1), 0u);
    // Valid positions run from 0 to dataSize - 1. With 10 bytes, 9 is the last one, and the end
    // itself is refused.
    EXPECT_EQ(file->SetPosition(10), uint32_t(api::kFbInvalidArg));
    EXPECT_EQ(file->SetPosition(3), 0u);
    uint64_t at = 0;
    EXPECT_EQ(file->GetPosition(&at), 0u);
    EXPECT_EQ(at, 3u);
    // Reads are cut at the data's end from the new position on.
    EXPECT_EQ(ReadSome(file.get(), 16), "3456789");
    // Going back after a read that reached the end works, and the limit is computed anew: from 8,
    // two bytes remain of the 16 asked for.
    EXPECT_EQ(file->SetPosition(8), 0u);
    EXPECT_EQ(ReadSome(file.get(), 16), "89");
    uint64_t max = 1;
    // Preset to 1 so that the zero is known to have been written by the call.
    EXPECT_EQ(file->GetMaxSize(&max), 0u);
    EXPECT_EQ(max, 0u);
    // The logical file standing before the data is not a position of this file.
    storage->data->position = kOffset - 1;
    // Logical position 99 lies before the entry's start at 100. Subtracting would wrap the
    // unsigned result to a huge number, so an error is expected here.
    EXPECT_EQ(file->GetPosition(&at), uint32_t(api::kFbUnexpected));
}

TEST(BackupFileRead, ClosedFileAnswersCannotOpen) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    uint64_t v = 0;
    uint32_t n = 4;
    uint32_t count = 0;
    char buffer[8];
    const uint32_t closed = api::kFbCannotOpenFile;
    EXPECT_EQ(file->Read(buffer, &n, kCurrentPosition), closed);
    EXPECT_EQ(file->Write(buffer, &n, kCurrentPosition), closed);
    EXPECT_EQ(file->LogicalRead(buffer, 8, &count), closed);
    EXPECT_EQ(file->GetPosition(&v), closed);
    EXPECT_EQ(file->SetPosition(0), closed);
    EXPECT_EQ(file->GetSize(&v), closed);
    EXPECT_EQ(file->GetMaxSize(&v), closed);
    EXPECT_EQ(file->Flush(), closed);
    EXPECT_EQ(file->Close(), closed);
    // Delete differs from the calls above: it reports that it isn't implemented, not that the file
    // is closed.
    EXPECT_EQ(file->Delete(), uint32_t(api::kFbNotImplemented));
}

// LogicalRead returns one stored block per call, and the entry's compressedSize, headers included,
// decides where the blocks end. The descriptor block that follows must not be returned as data.
TEST(BackupFileRead, LogicalReadStopsAtTheCompressedSize) {
    struct Case {
        const char* what;
        uint64_t compressedSize;
        std::vector<uint32_t> counts;  // out counts of the successive calls
        uint32_t lastRc;
    };
    // The blocks take 4 + 5 = 9 and 4 + 3 = 7 bytes, 16 together. With 16 both are read and then
    // zeros follow. With 12 the second block would end at 16, past the limit, so it fails instead
    // of being cut. With 0 the first call already gives nothing.
    const Case cases[] = {
        {"two blocks", 16, {5, 3, 0, 0}, 0},
        {"a block crossing the end", 12, {5, 0}, api::kFbCannotDecode},
        {"empty file", 0, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSmartPtr<CFakeStorage> storage = NewStorage();
        // The record is changed in place before Open, since the object reads it once and works
        // from its copy afterwards.
        FILE_INFO& info = storage->records[kRecord];
        info.dataSize = c.compressedSize ? 8 : 0;
        info.compressedSize = c.compressedSize;
        // Two blocks of 5 and 3 bytes, then the descriptor block.
        const uint8_t blocks[] = {5,   0,   5, 0, 'h', 'e', 'l', 'l', 'o', 3,   0,   3,   0,   'a',
                                  'b', 'c', 4, 0, 4,   0,   'S', 'D', 'S', 'D', 'X', 'X', 'X', 'X'};
        // Cuts off the sample entry made by NewStorage, so the blocks begin exactly at kOffset.
        storage->data->bytes.resize(kOffset);
        storage->data->bytes.insert(storage->data->bytes.end(), std::begin(blocks),
                                    std::end(blocks));
        CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
        ASSERT_EQ(file->Open(kAccessRead, 1), 0u);
        uint8_t buffer[64];
        uint32_t rc = 0;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            // A value no block has, so a failing call must be seen to set the count to zero.
            uint32_t count = 99;
            rc = file->LogicalRead(buffer, sizeof buffer, &count);
            // Only the last call of a row may fail; the earlier ones must succeed for its result
            // to mean anything.
            if (i + 1 < c.counts.size()) {
                EXPECT_EQ(rc, 0u);
            }
            EXPECT_EQ(count, rc == 0 ? c.counts[i] : 0u);
        }
        EXPECT_EQ(rc, c.lastRc);
        EXPECT_EQ(file->LogicalRead(buffer, sizeof buffer, nullptr),
                  uint32_t(api::kFbInvalidPointer));
    }
}

TEST(BackupFileStreams, StreamEnumerationFollowsTheStoredCount) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    CSmartPtr<IFileSystemEnum> streams;
    ASSERT_EQ(file->NewEnum(kEnumStreams, &streams), 0u);
    // The second round shows that Reset brings back the full count after the end was reached.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            CSmartPtr<IFileSystemObject> stream;
            ASSERT_EQ(streams->GetNext(&stream), 0u);
            EXPECT_TRUE(stream);
        }
        CSmartPtr<IFileSystemObject> none;
        EXPECT_EQ(streams->GetNext(&none), uint32_t(api::kFbNoMoreElements));
        EXPECT_FALSE(none);
        EXPECT_EQ(streams->Reset(), 0u);
    }
    // Two rounds of two streams. The GetNext calls past the end add nothing, so the enumerator
    // stops by its count without asking the storage.
    EXPECT_EQ(storage->currentBinds, 4);
    EXPECT_EQ(streams->GetNext(nullptr), uint32_t(api::kFbInvalidPointer));
    EXPECT_EQ(streams->Exclude("/x"), uint32_t(api::kFbNotSupported));

    // Without the stream flag, the listing of the path in the index.
    storage->enumResult = api::kFbUnexpected;
    CSmartPtr<IFileSystemEnum> listing;
    // enumResult was changed from the fake's default code, so getting it back proves that the
    // storage was asked. enumPath then shows with which path.
    EXPECT_EQ(file->NewEnum(0, &listing), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(storage->enumPath, "/d/f");
    CSmartPtr<IDirectory> dir = Make<IDirectory>(storage.get(), true, "/d/");
    // A folder given the stream flag still lists its path; only the file object above switches to
    // streams.
    EXPECT_EQ(dir->NewEnum(kEnumStreams, &listing), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(storage->enumPath, "/d/");
    EXPECT_EQ(file->NewEnum(kEnumStreams, nullptr), uint32_t(api::kFbInvalidPointer));
    EXPECT_EQ(dir->NewEnum(0, nullptr), uint32_t(api::kFbInvalidPointer));
}

TEST(BackupObjectModel, InterfacesAndFixedAnswers) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    CSmartPtr<IDirectory> dir = Make<IDirectory>(storage.get(), true, "/d/");
    struct Row {
        const UUID* iid;
        bool file;
        bool dir;
    };
    // IErrorInfo is available on both kinds, while a file refuses IDirectory and a folder refuses
    // IFile. IBaseInterface is refused by its own identifier, although the returned interfaces are
    // released through it below.
    const Row rows[] = {
        {&IID_IInterfaceBase, true, true},   {&IID_IFileSystemObject, true, true},
        {&IID_IErrorInfo, true, true},       {&IID_IFile, true, false},
        {&IID_IDirectory, false, true},      {&IID_IFileSystemEnum, false, false},
        {&IID_IBaseInterface, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(UUIDToText(*r.iid));
        void* out = nullptr;
        EXPECT_EQ(file->QueryInterface(*r.iid, &out) == 0, r.file);
        // A successful query adds a reference that has to be given back. The cast from void*
        // adjusts nothing, so it relies on IBaseInterface lying at the start of each interface
        // returned.
        if (out) {
            static_cast<IBaseInterface*>(out)->Release();
        }
        out = nullptr;
        EXPECT_EQ(dir->QueryInterface(*r.iid, &out) == 0, r.dir);
        if (out) {
            static_cast<IBaseInterface*>(out)->Release();
        }
    }
    CSmartPtr<IFileSystemEnum> streams;
    ASSERT_EQ(file->NewEnum(kEnumStreams, &streams), 0u);
    void* out = nullptr;
    // The enumerator is an object of its own and doesn't answer for the file that made it.
    EXPECT_EQ(streams->QueryInterface(IID_IFile, &out), uint32_t(api::kFbNotSupported));
    EXPECT_EQ(streams->QueryInterface(IID_IFileSystemEnum, &out), 0u);
    static_cast<IBaseInterface*>(out)->Release();

    EXPECT_EQ(file->SetMasks(nullptr, nullptr), uint32_t(api::kFbNotSupported));
    EXPECT_TRUE(file->TestMask());
    EXPECT_EQ(file->GetFlags(), 0u);
    EXPECT_EQ(dir->MakeDir("x"), 0u);
    EXPECT_EQ(dir->Delete("x"), uint32_t(api::kFbNotSupported));
}

TEST(BackupObjectModel, ExistsNeedsTheRecordAndTheDataFile) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    // No file bound in the backup's folder.
    EXPECT_FALSE(file->Exists());
    // Record and data file are now both present, which is the one combination that gives true.
    storage->folderFile = new CMemFile;
    EXPECT_TRUE(file->Exists());
    storage->records.clear();
    // A new object is needed: the first one has already read its record and would not notice that
    // the storage lost it.
    CSmartPtr<IFile> missing = Make<IFile>(storage.get(), false);
    EXPECT_FALSE(missing->Exists());
    CSmartPtr<IDirectory> dir = Make<IDirectory>(storage.get(), true, "/d/");
    EXPECT_FALSE(dir->Exists());
}

// Objects made with a null storage must answer with kFbUnexpected, or false for Exists, and not
// reach through the pointer.
TEST(BackupObjectModel, WithoutStorage) {
    CSmartPtr<CBackupFile> file(new CBackupFile(nullptr, kRecord, kOffset));
    CSmartPtr<CBackupDir> dir(new CBackupDir(nullptr, kRecord, kOffset));
    FILE_INFO info;
    CSmartPtr<IFileSystemEnum> listing;
    EXPECT_FALSE(file->Exists());
    EXPECT_FALSE(dir->Exists());
    EXPECT_EQ(file->GetInfo(&info), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(file->SetInfo(&info, false), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(file->Open(kAccessRead, 1), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(file->Create(0, 6), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(file->NewEnum(0, &listing), uint32_t(api::kFbUnexpected));
    EXPECT_EQ(dir->NewEnum(0, &listing), uint32_t(api::kFbUnexpected));
}

TEST(BackupObjectModel, CreateWritesThroughTheDataFile) {
    CSmartPtr<CFakeStorage> storage = NewStorage();
    CSmartPtr<IFile> file = Make<IFile>(storage.get(), false);
    ASSERT_EQ(file->Create(0, 6), 0u);
    // Create hands the object the shared data file, so moving its position here decides where
    // Write puts the bytes: at the end, without a block header.
    storage->data->position = storage->data->bytes.size();
    uint32_t n = 3;
    EXPECT_EQ(file->Write("abc", &n, kCurrentPosition), 0u);
    EXPECT_EQ(std::string(storage->data->bytes.end() - 3, storage->data->bytes.end()), "abc");
    // Creating again drops the held data file after flushing it.
    const int flushes = storage->data->flushes;
    ASSERT_EQ(file->Create(0, 6), 0u);
    EXPECT_EQ(storage->data->flushes, flushes + 1);
    EXPECT_EQ(file->Flush(), 0u);
}

}  // namespace
}  // namespace FB
