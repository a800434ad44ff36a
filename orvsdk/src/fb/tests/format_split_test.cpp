// Split files: volume names, sizes and chunk headers, positions across
// volumes, damaged and cut sets, and a device cut after every write. The
// volumes without their 8-byte headers must join into the data stream
// (checked by the independent python3 reader and by tail).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_split_file.h"
#include "fb/fb_split_header.h"
#include "fb/fb_storage.h"
#include "format_files.h"
#include "testing/tools.h"

namespace FB {
namespace {

using fbtest::CDiskFile;
using fbtest::WriteCounter;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

// The trailing slash belongs to the prefix: what follows it is a path relative to the folder, so
// BindToFSObject can join the two with one "/" of its own.
constexpr const char* kVolume = "voz://disk0.part1.partlog0.primaryyes/";

// Binds paths to files in a folder: the volume path's root stands for the
// folder, POSIX paths are taken as they are. Records every name bound.
class CFolderStorage : public CFBBaseObject, public IStorage {
public:
    // All files bound here share the one counter, so a cut set in it counts writes across the
    // volumes of a set and not per volume. The storage does not own the counter, which has to
    // outlive it.
    CFolderStorage(std::string root, WriteCounter* counter) : m_root(root), m_counter(counter) {}
    FB_BEGIN_INTERFACE_MAP(CFolderStorage)
    FB_INTERFACE_ENTRY(IStorage)
    FB_END_INTERFACE_MAP()

    std::vector<std::string> bound;

    // The name is recorded before it is checked, so bindings that fail also appear in the list. A
    // relative path gets kFbBadPath, which gives the tests a binding that fails without touching
    // the disk.
    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override {
        bound.push_back(path);
        std::string real = path;
        // With a start position of 0, rfind is a prefix test. The volume path
        // "<kVolume>b/archive.vfp" becomes "<root>/b/archive.vfp"; the comparison is
        // case-sensitive.
        if (real.rfind(kVolume, 0) == 0) {
            real = m_root + "/" + real.substr(std::strlen(kVolume));
        } else if (!real.empty() && real[0] != '/') {
            return api::kFbBadPath;
        }
        return CreateInstance<CDiskFile>(IID_IFileSystemObject, reinterpret_cast<void**>(out), real,
                                         m_counter);
    }
    uint32_t Open(const String&, uint32_t, uint32_t, IPropertyBag*, IFIMap*, IFIMap**) override {
        return api::kFbNotImplemented;
    }
    uint32_t Close() override { return 0; }
    uint32_t ChangeRoot(const String&) override { return api::kFbNotSupported; }
    uint32_t GetRoot(IDirectory**) override { return api::kFbNotImplemented; }
    uint32_t GetWorkingSetEnum(IFileSystemEnum**) override { return api::kFbNotImplemented; }
    uint32_t GetLogicalEnum(const String&, IFileSystemEnum**) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetStringListEnum(const StringList&, uint32_t, IFileSystemEnum**) override {
        return api::kFbNotImplemented;
    }
    uint32_t BindToLogicalFSObject(const String&, IFileSystemObject**) override {
        return api::kFbNotImplemented;
    }
    uint32_t CopyFileToStorage(IFileSystemObject*, IProgressSink*, uint32_t) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetUniqueID(uint64_t*) override { return api::kFbNotImplemented; }
    uint32_t AddMetaInfo(const FILE_INFO*, bool, uint32_t) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetItemSize(const String&, ICancel*, uint64_t*) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetFileInfo(FILE_INFO*) override { return api::kFbNotImplemented; }

private:
    std::string m_root;
    WriteCounter* m_counter;
};

std::vector<uint8_t> Data(size_t n) {
    // The fixed seed makes the bytes the same on every call, so a test can compare what it reads
    // back with its own copy, and a shorter result is a prefix of a longer one.
    std::mt19937 rng(11);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    // A missing file gives the all-ones value and not 0, so a test can tell an absent volume from
    // an empty one.
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t{0};
}

class SplitFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((m_dir / "b").c_str(), 0755), 0);
        // m_storage is declared after m_counter and is therefore destroyed first. Keep that order,
        // since the storage holds a plain pointer to the counter.
        m_storage = new CFolderStorage(m_dir.path(), &m_counter);
    }
    // A new split file over the storage, holding one reference.
    CSmartPtr<CSplitFile> Make(const std::string& path, uint32_t size = 1008) {
        // The default size of 1008 leaves 1000 data bytes per volume after the 8-byte header, so
        // data position p lies in volume p / 1000. The numbers in the tests below rest on this.
        CSmartPtr<CSplitFile> f(new CSplitFile(m_storage, String(path), size));
        return f;
    }
    // Writes the data in one call into a new set.
    void WriteSet(const std::string& path, uint32_t flags, const std::vector<uint8_t>& data) {
        // A failed ASSERT in this helper ends the helper alone; the calling test goes on and fails
        // at its later checks.
        auto f = Make(path);
        ASSERT_EQ(f->Create(0, flags), 0u);
        uint32_t n = uint32_t(data.size());
        ASSERT_EQ(f->Write(data.data(), &n, kCurrentPosition), 0u);
        ASSERT_EQ(f->Close(), 0u);
    }

    TempDir m_dir;
    WriteCounter m_counter;
    CSmartPtr<CFolderStorage> m_storage;
};

TEST_F(SplitFile, MetadataSetOnAVolumePath) {
    ORV_REQUIRE_TOOL("python3", "tail");
    // 2500 bytes fill two volumes with 1000 each and leave 500 for the third. With three headers
    // the set takes 2500 + 3 * 8 = 2524 bytes on disk.
    const auto data = Data(2500);
    auto f = Make(std::string(kVolume) + "b/archive.vfp");
    EXPECT_EQ(f->Directory(), String(std::string(kVolume) + "b/"));
    EXPECT_EQ(f->BaseName(), String("archive"));
    ASSERT_EQ(f->Create(0, kCreateNew | kSplitMetaNaming), 0u);
    uint32_t n = 2500;
    ASSERT_EQ(f->Write(data.data(), &n, kCurrentPosition), 0u);
    uint64_t at = 0;
    ASSERT_EQ(f->GetPosition(&at), 0u);
    // The position counts data bytes and leaves the headers out, while GetSize below includes
    // them.
    EXPECT_EQ(at, 2500u);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), 0u);
    EXPECT_EQ(size, 2524u) << "all three volumes with their headers";
    EXPECT_EQ(f->Write(data.data(), &n, kCurrentPosition), api::kFbInvalidPointer)
        << "GetSize of several volumes closes the open one";
    f->Close();

    const std::string b = m_dir / "b";
    EXPECT_EQ(FileSize(b + "/archive.vfp"), 1008u);
    EXPECT_EQ(FileSize(b + "/archive.p_1"), 1008u);
    EXPECT_EQ(FileSize(b + "/archive.p_2"), 508u);
    // kSplitMetaNaming names the volumes .vfp, .p_1 and .p_2, so no file with the data set's first
    // name may appear beside them.
    EXPECT_EQ(FileSize(b + "/archive.vfi"), ~uint64_t{0});
    // Index 0 is the bind of the first volume, so the second bind has to be the next volume, with
    // its full volume path and not a bare name.
    EXPECT_EQ(m_storage->bound[1], std::string(kVolume) + "b/archive.p_1");

    std::string out;
    ASSERT_EQ(
        RunShell("python3 " + Quote(std::string(ORV_TEST_SRCDIR) + "/tests/format_reader.py") +
                     " join " + Quote(m_dir / "joined") + " 1008 " + Quote(b + "/archive.vfp") +
                     " " + Quote(b + "/archive.p_1") + " " + Quote(b + "/archive.p_2"),
                 &out),
        0)
        << out;
    EXPECT_EQ(ReadFile(m_dir / "joined"), std::string(data.begin(), data.end()));
    // tail -c +9 starts at the ninth byte and so drops the 8-byte header. Joining the volumes this
    // way checks the layout without any of the split file code.
    ASSERT_EQ(RunShell("cd " + Quote(b) +
                           " && for v in archive.vfp archive.p_1 archive.p_2; do tail -c +9 $v; "
                           "done > ../tailed",
                       &out),
              0)
        << out;
    EXPECT_EQ(ReadFile(m_dir / "tailed"), std::string(data.begin(), data.end()));
}

TEST_F(SplitFile, DataSetNamesAndReadingBack) {
    const auto data = Data(2500);
    WriteSet(std::string(kVolume) + "b/archive.vfi", kCreateNew, data);
    const std::string b = m_dir / "b";
    EXPECT_EQ(FileSize(b + "/archive.vfi"), 1008u);
    EXPECT_EQ(FileSize(b + "/archive.001"), 1008u);
    EXPECT_EQ(FileSize(b + "/archive.002"), 508u);
    // The explicit length of 8 is needed because the literal holds zero bytes, at which a plain C
    // string would end. The volume number follows the magic with its lowest byte first.
    EXPECT_EQ(ReadFile(b + "/archive.001").substr(0, 8), std::string("splt\1\0\0\0", 8));

    auto f = Make(std::string(kVolume) + "b/archive.vfi");
    ASSERT_EQ(f->Open(kAccessRead, 0), 0u);
    // Position 1000 is the first data byte of volume 1, at file offset 8. An error of one in the
    // boundary arithmetic would stay in volume 0 or return header bytes.
    ASSERT_EQ(f->SetPosition(1000), 0u);
    uint8_t got[30];
    uint32_t n = 10;
    ASSERT_EQ(f->Read(got, &n, kCurrentPosition), 0u);
    EXPECT_EQ(std::memcmp(got, data.data() + 1000, 10), 0) << "the first data bytes of .001";
    uint64_t at = 0;
    ASSERT_EQ(f->GetPosition(&at), 0u);
    EXPECT_EQ(at, 1010u);
    // Across the boundary of two volumes, and a whole read from the start.
    ASSERT_EQ(f->SetPosition(990), 0u);
    // Bytes 990 to 1019 take 10 from the end of volume 0 and 20 from volume 1, and the caller sees
    // one read without the header in between.
    n = 30;
    ASSERT_EQ(f->Read(got, &n, kCurrentPosition), 0u);
    EXPECT_EQ(std::memcmp(got, data.data() + 990, 30), 0);
    std::vector<uint8_t> all(2500);
    ASSERT_EQ(f->SetPosition(0), 0u);
    n = 2500;
    ASSERT_EQ(f->Read(all.data(), &n, kCurrentPosition), 0u);
    EXPECT_EQ(all, data);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), 0u);
    EXPECT_EQ(size, 2524u) << "an opened set counts every volume";
    n = 1;
    // The whole data was read just before, so the position stands at 2500. Asking for one more
    // byte is an error here and not a successful read of zero bytes.
    EXPECT_EQ(f->Read(got, &n, kCurrentPosition), api::kFbUnexpected) << "past the end of the set";

    // A second Create of the same object makes the set anew.
    {
        auto w = Make(std::string(kVolume) + "b/again.vfi");
        // The second round is shorter on purpose: 300 bytes plus the header give 308. Anything
        // left in the first volume from the 2500-byte round would show in its size.
        for (size_t length : {size_t(2500), size_t(300)}) {
            ASSERT_EQ(w->Create(0, kCreateReplace), 0u);
            uint32_t k = uint32_t(length);
            ASSERT_EQ(w->Write(data.data(), &k, kCurrentPosition), 0u);
            ASSERT_EQ(w->Close(), 0u);
        }
        EXPECT_EQ(FileSize(m_dir / "b/again.vfi"), 308u);
    }

    // Closed and opened again, the set reads from its start.
    ASSERT_EQ(f->Close(), 0u);
    // The earlier reads left the position at the end of the set. Reading the first 10 bytes again
    // shows that reopening starts from 0 and keeps no old position.
    ASSERT_EQ(f->Open(kAccessRead, 0), 0u);
    n = 10;
    ASSERT_EQ(f->Read(got, &n, kCurrentPosition), 0u);
    EXPECT_EQ(std::memcmp(got, data.data(), 10), 0);
}

TEST_F(SplitFile, SeparatorsByPathKind) {
    const auto data = Data(1500);
    const std::string path = m_dir / "b/set.vfi";
    // This set uses a plain POSIX path, which the storage takes as it is. Its 1500 bytes give a
    // full first volume and 500 data bytes in the second.
    WriteSet(path, kCreateNew | kCreateMakeParents, data);
    auto f = Make(path);
    EXPECT_EQ(f->Directory(), String(m_dir / "b/"));
    EXPECT_EQ(f->VolumeName(1), String(m_dir / "b/set.001"));
    EXPECT_EQ(FileSize(m_dir / "b/set.001"), 8u + 500);
    // A name with two dots keeps the first; one without a dot is kept whole.
    EXPECT_EQ(Make("/x/a.b.vfi")->VolumeName(2), String("/x/a.b.002"));
    // Without a dot there is no extension to replace, so even volume 0 gets one added.
    EXPECT_EQ(Make("/x/plain")->VolumeName(0), String("/x/plain.vfi"));
    // Volume paths and network paths take "/", drive-letter paths keep "\\".
    struct Case {
        const char* path;
        const char* second;
    };
    // The kind of path decides one separator for the whole name, so mixed input comes out uniform.
    // The scheme is recognised in upper case too, and a path starting at "disk0" counts as a
    // volume path without any scheme.
    const Case cases[] = {
        {"C:\\dir\\arc.vfi", "C:\\dir\\arc.001"},
        {"C:\\dir/mixed\\arc.vfi", "C:\\dir\\mixed\\arc.001"},
        {"disk0.part1.partlog0.primaryyes\\b\\arc.vfi",
         "disk0.part1.partlog0.primaryyes/b/arc.001"},
        {"VOZ://disk2.part3.partlog0.primaryno/b\\arc.vfi",
         "VOZ://disk2.part3.partlog0.primaryno/b/arc.001"},
        {"ftp://host/dir\\arc.vfi", "ftp://host/dir/arc.001"},
        {"arc.vfi", "arc.001"},
    };
    for (const Case& c : cases) {
        // No file is created or opened here: the names follow from the constructor's path alone,
        // which is why drive-letter and ftp paths can be tested on any machine.
        EXPECT_EQ(Make(c.path)->VolumeName(1), String(c.second)) << c.path;
    }
}

TEST_F(SplitFile, VolumeNames) {
    auto f = Make("/x/archive.vfi");
    struct Case {
        uint32_t volume;
        const char* data;
        const char* meta;
    };
    // Data numbers are padded to at least three digits and metadata numbers are not: volume 1 is
    // .001 but .p_1. Past 999 the data extension grows to four digits and does not wrap or get
    // cut.
    const Case cases[] = {{0, "archive.vfi", "archive.vfp"},
                          {1, "archive.001", "archive.p_1"},
                          {99, "archive.099", "archive.p_99"},
                          {999, "archive.999", "archive.p_999"},
                          {1000, "archive.1000", "archive.p_1000"}};
    for (const Case& c : cases) {
        EXPECT_EQ(f->VolumeName(c.volume), String(std::string("/x/") + c.data));
    }
    auto m = Make("/x/archive.vfp");
    // The open must fail, as the folder does not exist, yet the names asked for afterwards are the
    // metadata ones. The failed call may not leave the object with data set naming.
    ASSERT_NE(m->Open(kAccessSplitMeta, 0), 0u) << "nothing there";
    for (const Case& c : cases) {
        EXPECT_EQ(m->VolumeName(c.volume), String(std::string("/x/") + c.meta));
    }
}

TEST_F(SplitFile, DamagedSetsAreRefusedWhenReadingCrossesIntoThem) {
    const auto data = Data(2500);
    const std::string b = m_dir / "b";
    struct Case {
        const char* what;
        const char* file;
        // Each damage edits the bytes of one volume in memory. Emptying the string stands for a
        // missing volume, which the loop turns into an unlink.
        void (*damage)(std::string*);
        uint32_t code;
    };
    // The code tells the damage apart: a wrong number, wrong magic or incomplete header is
    // kFbCorrupted, a volume that ends early is kFbUnexpected, and an absent one is kFbNotFound.
    // Cut to 500 bytes, volume 1 still has a good header but only 492 data bytes.
    const Case cases[] = {
        {"second volume carries volume 3", "archive.001", [](std::string* s) { (*s)[4] = 3; },
         api::kFbCorrupted},
        {"second volume without magic", "archive.001", [](std::string* s) { (*s)[0] = 'S'; },
         api::kFbCorrupted},
        {"second volume of 7 bytes", "archive.001", [](std::string* s) { s->resize(7); },
         api::kFbCorrupted},
        {"second volume cut", "archive.001", [](std::string* s) { s->resize(500); },
         api::kFbUnexpected},
        {"third volume missing", "archive.002", [](std::string* s) { s->clear(); },
         api::kFbNotFound},
    };
    for (const Case& c : cases) {
        // The set is written anew for each case, because the round before left a damaged or
        // deleted volume behind.
        WriteSet(std::string(kVolume) + "b/archive.vfi", kCreateReplace, data);
        std::string bytes = ReadFile(b + "/" + c.file);
        c.damage(&bytes);
        if (bytes.empty()) {
            ASSERT_EQ(::unlink((b + "/" + c.file).c_str()), 0);
        } else {
            ASSERT_TRUE(plat::testing::WriteFile(b + "/" + c.file, bytes));
        }
        auto f = Make(std::string(kVolume) + "b/archive.vfi");
        // Opening succeeds although a later volume is bad: the damage comes to light when the read
        // reaches that volume.
        ASSERT_EQ(f->Open(kAccessRead, 0), 0u) << c.what;
        std::vector<uint8_t> back(2500);
        uint32_t n = 2500;
        EXPECT_EQ(f->Read(back.data(), &n, kCurrentPosition), c.code) << c.what;
        // The first volume is intact in every case, so its 1000 bytes must have reached the buffer
        // before the read failed.
        EXPECT_EQ(std::memcmp(back.data(), data.data(), 1000), 0) << c.what;
    }
    // A first volume with another number is refused at once.
    WriteSet(std::string(kVolume) + "b/archive.vfi", kCreateReplace, data);
    std::string first = ReadFile(b + "/archive.vfi");
    // Byte 4 is the lowest byte of the volume number, so the first volume now claims to be number
    // 1.
    first[4] = 1;
    ASSERT_TRUE(plat::testing::WriteFile(b + "/archive.vfi", first));
    EXPECT_EQ(Make(std::string(kVolume) + "b/archive.vfi")->Open(kAccessRead, 0),
              api::kFbCorrupted);
}

TEST_F(SplitFile, CallsThatAreRefused) {
    auto f = Make("/x/archive.vfi");
    uint64_t v = 0;
    EXPECT_EQ(f->GetPosition(&v), api::kFbCannotOpenFile) << "no volume opened yet";
    EXPECT_EQ(f->SetPosition(5), api::kFbCannotOpenFile);
    EXPECT_EQ(f->GetSize(&v), api::kFbCannotOpenFile);
    // The null pointer is reported ahead of the missing volume: the same object with a valid
    // pointer answered kFbCannotOpenFile above.
    EXPECT_EQ(f->GetPosition(nullptr), api::kFbInvalidPointer);
    uint32_t n = 4;
    EXPECT_EQ(f->Write("abcd", &n, kCurrentPosition), api::kFbInvalidPointer);
    EXPECT_EQ(f->Read(&v, &n, kCurrentPosition), api::kFbInvalidPointer);
    EXPECT_EQ(f->Flush(), api::kFbInvalidPointer);
    EXPECT_EQ(f->SetPath(String("/y"), nullptr), api::kFbNotSupported);
    EXPECT_EQ(f->Delete(), api::kFbNotImplemented);
    EXPECT_EQ(f->LogicalRead(&v, 8, &n), api::kFbNotImplemented);
    EXPECT_EQ(f->GetMaxSize(&v), 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(f->GetPath(), String("/x/archive.vfi"));

    auto g = Make(m_dir / "b/archive.vfi");
    ASSERT_EQ(g->Create(0, kCreateNew), 0u);
    EXPECT_EQ(g->Write("abcd", nullptr, kCurrentPosition), api::kFbInvalidPointer);
    // A null count and a count of zero are different errors, kFbInvalidPointer and kFbInvalidArg.
    // The volume is open here, so the codes come from the arguments.
    n = 0;
    EXPECT_EQ(g->Write("abcd", &n, kCurrentPosition), api::kFbInvalidArg);
    EXPECT_EQ(g->Read(&v, &n, kCurrentPosition), api::kFbInvalidArg);
    EXPECT_EQ(g->Flush(), 0u);
    EXPECT_TRUE(g->Exists());
    ASSERT_EQ(g->Close(), 0u);
    // A set that was opened and closed answers kFbInvalidPointer, unlike the never opened one
    // above, which answers kFbCannotOpenFile.
    EXPECT_EQ(g->GetPosition(&v), api::kFbInvalidPointer) << "closed: no open volume";
    EXPECT_EQ(Make(m_dir / "b/archive.vfi")->Create(0, kCreateNew), api::kFbFileExists)
        << "volume 0 takes the caller's create flags";
    // A volume of 8 bytes would hold its header and no data, so such a size is refused at Create.
    EXPECT_EQ(Make(m_dir / "b/tiny.vfi", 8)->Create(0, kCreateNew), api::kFbInvalidArg);
    EXPECT_FALSE(Make("relative/archive.vfi")->Exists()) << "a binding that fails";

    void* out = nullptr;
    // Each query that succeeds adds a reference, which the Release below gives back. A query that
    // fails has to set the output to null, as checked further down.
    EXPECT_EQ(g->QueryInterface(IID_IFile, &out), 0u);
    EXPECT_EQ(out, static_cast<IFile*>(g.get()));
    static_cast<IFile*>(out)->Release();
    EXPECT_EQ(g->QueryInterface(IID_IFileSystemObject, &out), 0u);
    static_cast<IFile*>(out)->Release();
    EXPECT_EQ(g->QueryInterface(IID_IDirectory, &out), api::kFbNotSupported);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g->QueryInterface(IID_IFile, nullptr), api::kFbInvalidPointer);
}

// The device cut after the k-th write, for every k: the set reports the
// failure, and what reached the volumes is a prefix of the data, each
// volume beginning with its own chunk header.
TEST_F(SplitFile, CutAfterEveryWrite) {
    const auto data = Data(3000);
    // The loop has no end condition: it stops at the first k large enough for the whole set to be
    // written, and the limit of 100 at the bottom keeps a fault from running forever.
    for (int k = 0;; ++k) {
        TempDir dir;
        WriteCounter counter;
        counter.cutAfter = k;
        CSmartPtr<CFolderStorage> storage(new CFolderStorage(dir.path(), &counter));
        CSmartPtr<CSplitFile> f(
            new CSplitFile(storage, String(std::string(kVolume) + "s.vfi"), 1008));
        uint32_t rc = f->Create(0, kCreateNew);
        // Pieces of 700 do not line up with the 1000-byte volumes. The second covers 700 to 1399
        // and is split 300 + 400, the third is split 600 + 100, so five calls make seven data
        // writes.
        for (size_t at = 0; rc == 0 && at < data.size(); at += 700) {
            uint32_t n = uint32_t(std::min<size_t>(700, data.size() - at));
            rc = f->Write(data.data() + at, &n, kCurrentPosition);
        }
        // The result is not checked, since a cut device may fail the close as well; rc keeps the
        // code of the write that failed.
        f->Close();
        std::string joined;
        for (const char* name : {"s.vfi", "s.001", "s.002", "s.003"}) {
            const std::string bytes = ReadFile(dir / name);
            // An empty volume means that the cut came before its header was written, so the set
            // ends here.
            if (bytes.empty()) {
                break;
            }
            ASSERT_GE(bytes.size(), 8u) << k << " " << name;
            // Dividing the bytes joined so far by 1000 gives the right number only if all earlier
            // volumes are full. After a volume cut at 700 bytes, a following volume 1 would be
            // compared with 0 and fail.
            EXPECT_EQ(CSplitChunkHeader(bytes.data(), bytes.size()).chunkNumber,
                      int32_t(joined.size() / 1000))
                << k << " " << name;
            joined += bytes.substr(8);
        }
        // This has to stop the test, because the next line builds an iterator from this length and
        // would run past the data.
        ASSERT_LE(joined.size(), data.size());
        EXPECT_EQ(joined, std::string(data.begin(), data.begin() + joined.size())) << k;
        if (rc == 0) {
            EXPECT_EQ(joined.size(), data.size()) << k;
            EXPECT_GT(k, 8) << "three volume headers and seven data writes";
            break;
        }
        EXPECT_EQ(rc, api::kFbIoStopped) << k;
        ASSERT_LT(k, 100);
    }
}

}  // namespace
}  // namespace FB

namespace FB {
namespace {

TEST(FormatFileCloser, ClosesAndReleasesWhatItHolds) {
    TempDir dir;
    CSmartPtr<CDiskFile> a(new CDiskFile(dir / "a"));
    CSmartPtr<CDiskFile> b(new CDiskFile(dir / "b"));
    // Both files must be open first. A later Close that answers kFbCannotOpenFile then proves that
    // the guard closed them.
    ASSERT_EQ(a->Create(0, kCreateNew), 0u);
    ASSERT_EQ(b->Create(0, kCreateNew), 0u);
    {
        CFileCloser closer(a);
        EXPECT_EQ(a->RefCount(), 2u);
        // Reset closes and releases the old file before the scope ends; the new one is closed by
        // the destructor. The reference counts show that the guard takes a reference of its own
        // and returns it.
        closer.Reset(b);
        EXPECT_EQ(a->RefCount(), 1u);
        EXPECT_EQ(a->Close(), api::kFbCannotOpenFile) << "closed by the guard";
        EXPECT_EQ(closer.Get(), static_cast<IFile*>(b.get()));
    }
    EXPECT_EQ(b->RefCount(), 1u);
    EXPECT_EQ(b->Close(), api::kFbCannotOpenFile);
    // A guard that holds nothing must also survive its destructor at the end of the test.
    CFileCloser empty;
    EXPECT_EQ(empty.Get(), nullptr);
}

}  // namespace
}  // namespace FB
