// The companion files of archives: the map library's place and its checks,
// map files checked against the blocks they name, and the old excludes
// files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/hd_archive.h"
#include "archive/local_file.h"
#include "archive/testing/arc_support.h"
#include "stub1/arc/arc_maps.h"
#include "stub1/model_root.h"
#include "stub1/testing/arc_info_kit.h"
#include "testing/tools.h"

namespace {

using arctest::MakeHeader;
using arctest::MakeParams;
using arctest::MakeRef;
using plat::testing::TempDir;

// Keeps a data folder for the engine while it lives.
struct DataFolder {
    // The kept parameters are shared by the whole process, so earlier ones are dropped before the
    // new ones are kept. The copy stops one byte short of the array, and the zeroed struct
    // supplies the terminator. The destructor clears the parameters and does not bring back those
    // of an earlier DataFolder.
    explicit DataFolder(const std::string& path) {
        _STUB_INIT_PARAMS params{};
        std::strncpy(params.dataDirectory, path.c_str(), sizeof params.dataDirectory - 1);
        CModelRoot::FreeStubInitParams();
        CModelRoot::KeepStubInitParams(&params);
    }
    ~DataFolder() { CModelRoot::FreeStubInitParams(); }
    // A copy would clear the shared parameters when it dies, while the first object still counts
    // on them.
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;
};

TEST(VfmLibrPath, LibraryFolderAndFileNames) {
    struct Case {
        const char* data;
        const char* want;  // "" when the library is unknown
    } cases[] = {
        {"/var/lib/engine/", "/var/lib/engine/VfmLibr"},
        {"/var/lib/engine", "/var/lib/engine/VfmLibr"},
        {"/", "/VfmLibr"},
        // Relative folders would follow the current directory.
        {"data", ""},
        {"./data/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        DataFolder folder(c.data);
        char buffer[kVfmPathRoom];
        // The buffer is filled with a letter first, so the terminator, and the empty string for an
        // unknown library, must really be written by the call.
        std::memset(buffer, 'x', sizeof buffer);
        // The result is the length of the path, and 0 stands for an unknown library. Both
        // "/var/lib/engine" and "/var/lib/engine/" give 23 characters, as the separator is added
        // only where it is missing.
        EXPECT_EQ(FormatVFMLibrPath(buffer), std::strlen(c.want));
        EXPECT_STREQ(buffer, c.want);
    }
    // A folder that leaves no room for the name is unknown, not cut.
    DataFolder folder("/" + std::string(1015, 'd'));
    // The folder has 1 + 1015 = 1016 characters, and "/VfmLibr" would make it 1024 before the
    // terminator.
    char buffer[kVfmPathRoom];
    EXPECT_EQ(FormatVFMLibrPath(buffer), 0u);
    EXPECT_STREQ(buffer, "");

    // low + high * 0x10000, in 32 bits.
    EXPECT_EQ(VfmLibrKey(0x12345678, 0x9ABCDEF0), 0x12345678u + 0xDEF00000u);
    std::strcpy(buffer, "/lib/VfmLibr");
    // The two halves give 0x10 + 0x2 * 0x10000 = 0x00020010, written as eight hex digits. The
    // result counts the whole path: 12 for the folder, 1 for the separator, 8 digits and 4 for the
    // extension make 25.
    EXPECT_EQ(FormatVFMLibrFilePath(buffer, 0x00000010, 0x00000002), 25u);
    EXPECT_STREQ(buffer, "/lib/VfmLibr/00020010.vfm");
    std::strcpy(buffer, "/lib");
    // The call extends the folder in place, so the buffer has to be filled anew each time. The
    // last argument replaces the default extension ".vfm".
    FormatVFMLibrFilePath(buffer, 1, 0, ".vem");
    EXPECT_STREQ(buffer, "/lib/00000001.vem");
    // An empty buffer is what FormatVFMLibrPath leaves for an unknown library. The two calls can
    // be chained without a check between them, because no file name is built from it.
    buffer[0] = '\0';
    EXPECT_EQ(FormatVFMLibrFilePath(buffer, 1, 0), 0u);
    EXPECT_STREQ(buffer, "");
}

// The extension is cut at the last dot of the last path part, so "name.tar.vbf" keeps ".tar" and
// the dot in the folder "/a.d" does not count. A dot that starts the name, as in ".hidden", begins
// no extension. Both slash and backslash separate parts.
TEST(VfmLibrPath, CompanionNames) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/a/b/disk.vbf", "/a/b/disk.vfm"}, {"/a/b/disk", "/a/b/disk.vfm"},
        {"/a.d/disk", "/a.d/disk.vfm"},     {"c:\\x.y\\arc.001", "c:\\x.y\\arc.vfm"},
        {"/a/.hidden", "/a/.hidden.vfm"},   {"name.tar.vbf", "name.tar.vfm"},
    };
    for (const Case& c : cases) {
        char out[kVfmPathRoom];
        EXPECT_TRUE(VfmCompanionPath(out, c.path, ".vfm")) << c.path;
        EXPECT_STREQ(out, c.want);
    }
    char out[16];
    // The full name "/a/very/long/name.vfm" needs 21 characters and a terminator, more than the 16
    // bytes of out. The result is false with an empty string, so a shortened path cannot be
    // mistaken for a real one.
    EXPECT_FALSE(VfmCompanionPath(out, "/a/very/long/name.vbf", ".vfm", sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(VfmCompanionPath(out, nullptr, ".vfm", sizeof out));
}

TEST(VfmLibrFolder, MadePrivateAndRefusedWhenOthersCouldPlantMaps) {
    TempDir tmp;
    const std::string lib = tmp / "VfmLibr";
    ASSERT_EQ(PrepareVfmLibrFolder(lib.c_str()), 0u);
    struct stat st {};
    // With lstat a link in the folder's place would show as a link and fail the directory check,
    // where stat would look through it.
    ASSERT_EQ(::lstat(lib.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Again: the folder is there and fine.
    EXPECT_EQ(PrepareVfmLibrFolder(lib.c_str()), 0u);

    // Open to others: refused, and left as it is.
    ASSERT_EQ(::chmod(lib.c_str(), 0777), 0);
    // The wide mode is an error to report, not something to repair: the call does not narrow the
    // rights itself. The test puts the mode back by hand afterwards.
    EXPECT_EQ(PrepareVfmLibrFolder(lib.c_str()), 0x1005Au);
    ASSERT_EQ(::chmod(lib.c_str(), 0700), 0);

    // A link in the folder's place, even to a private folder of ours.
    const std::string target = tmp / "elsewhere";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    const std::string link = tmp / "linked";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(PrepareVfmLibrFolder(link.c_str()), 0x1005Au);
    // A file in its place.
    const std::string file = tmp / "file";
    ASSERT_TRUE(arctest::WriteAll(file, {1, 2, 3}));
    EXPECT_EQ(PrepareVfmLibrFolder(file.c_str()), 0x1005Au);
    EXPECT_EQ(PrepareVfmLibrFolder(""), 0x10060u);
}

TEST(VfmLibrFile, ReadOnlyWhenPrivateAndNotALink) {
    TempDir tmp;
    const std::string good = tmp / "good.vfm";
    ASSERT_TRUE(arctest::WriteAll(good, {1, 2, 3, 4}));
    ASSERT_EQ(::chmod(good.c_str(), 0600), 0);
    // The value starts at 1 so that a successful open has to set it to 0.
    uint32_t error = 1;
    std::unique_ptr<CNAFile> f(OpenVfmLibrFileToRead(good.c_str(), &error));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(f->GetFileSize(), 4u);

    const std::string link = tmp / "link.vfm";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    f.reset(OpenVfmLibrFileToRead(link.c_str(), &error));
    EXPECT_EQ(f, nullptr);
    // ELOOP is the system's error for a link met by an open that does not follow links. The target
    // is a good file that was just read, so the link itself is the reason for the refusal.
    EXPECT_EQ(error, uint32_t(ELOOP));

    // Mode 0622 lets group and others write. The contents are unchanged, so the rights alone cause
    // the refusal, with the same code as for a library folder open to others.
    ASSERT_EQ(::chmod(good.c_str(), 0622), 0);
    f.reset(OpenVfmLibrFileToRead(good.c_str(), &error));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(error, 0x1005Au);

    f.reset(OpenVfmLibrFileToRead((tmp / "missing.vfm").c_str(), &error));
    EXPECT_EQ(f, nullptr);
    // A missing file passes on the system's own error, which lets callers tell it from a file that
    // was refused.
    EXPECT_EQ(error, uint32_t(ENOENT));
}

// This is a fill callback for ReplaceVfmLibrFile, with the context pointing to the bytes to write.
// The result of the write is returned as it is, so zero lets the replacement go through.
uint32_t FillWith(CNAFile* file, void* context) {
    const auto* bytes = static_cast<const std::vector<uint8_t>*>(context);
    return file->WriteFile(bytes->data(), uint32_t(bytes->size()));
}

// Four bytes reach the new file before the failure is reported. That shows a partly written file
// does not take the old one's place and is cleaned up.
uint32_t FailingFill(CNAFile* file, void*) {
    file->WriteFile("half", 4);
    return 0x2001B;
}

TEST(VfmLibrFile, ReplacedWholeOrNotAtAll) {
    TempDir tmp;
    const std::string path = tmp / "00000001.vfm";
    std::vector<uint8_t> first = {1, 2, 3};
    ASSERT_EQ(ReplaceVfmLibrFile(path.c_str(), &FillWith, &first), 0u);
    EXPECT_EQ(arctest::ReadAll(path), first);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // Mode 0600 matches what OpenVfmLibrFileToRead accepts, so a file made here can be read back
    // through it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<uint8_t> second = {9, 8, 7, 6};
    ASSERT_EQ(ReplaceVfmLibrFile(path.c_str(), &FillWith, &second), 0u);
    EXPECT_EQ(arctest::ReadAll(path), second);

    // A failed fill leaves the old file and no new one.
    EXPECT_EQ(ReplaceVfmLibrFile(path.c_str(), &FailingFill, nullptr), 0x2001Bu);
    EXPECT_EQ(arctest::ReadAll(path), second);
    // The new file is built beside the old one under the process number, for example
    // 00000001.vfm.1234.new for process 1234. The link test below depends on this exact name, so a
    // change in the naming has to be made here too.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".new";
    EXPECT_NE(::access(temp.c_str(), F_OK), 0);

    // A link planted at the new file's name is neither followed nor taken.
    const std::string victim = tmp / "victim";
    ASSERT_TRUE(arctest::WriteAll(victim, {42}));
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    // The call must fail here, not write through the link. The victim keeps its one byte and the
    // map keeps its second contents.
    EXPECT_NE(ReplaceVfmLibrFile(path.c_str(), &FillWith, &first), 0u);
    EXPECT_EQ(arctest::ReadAll(victim), std::vector<uint8_t>{42});
    EXPECT_EQ(arctest::ReadAll(path), second);
}

// Map files of real archives.
class VfmFileTest : public ::testing::Test {
protected:
    // Make writes blocks of 8 units with kSpu = 8 sectors each, that is 64 sectors or 32768 bytes,
    // just kSpb. Blocks at 0 and 64 therefore touch, while one at 1024 leaves a gap.
    static constexpr uint32_t kSpb = 64;
    static constexpr uint32_t kSpu = 8;

    // An archive of blocks at the starts (8 units each); with partLimit,
    // parts of that many sectors.
    void Make(const std::vector<uint64_t>& starts, uint32_t partLimit = archprms_::kNoPartLimit) {
        auto header = MakeHeader(4096, 600, 16, kSpb);
        // The parameters point into this buffer, so it is declared before the archive and outlives
        // it.
        auto ref = MakeRef(m_path, 2300);
        m_volumes.stem = m_tmp / "a";
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
        p.partLimit = partLimit;
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
                  0u);
        for (uint64_t s : starts) {
            // Each block is filled with the low byte of its start with the lowest bit set. The
            // mark is thus not zero and stored data differs from zero filling: 0 gives 1, 64 gives
            // 65, and 1024 gives 1 again.
            std::vector<uint8_t> data(8 * kSpu * 512, uint8_t(s | 1));
            imgblk_ h{};
            h.flags = imgblk_::kFlagStart64;
            h.start = s;
            h.units = 8;
            h.sectorsPerUnit = kSpu;
            uint32_t units = 0;
            ASSERT_EQ(arc.SequenceWriteBlock(&h, nullptr, data.data(), &units), 0u);
        }
    }

    std::unique_ptr<CHDArchive> Open() {
        // The reference bytes are kept in the fixture because the opened archive outlives this
        // call. Growing m_refs moves the inner vectors but not their buffers, so pointers to
        // earlier references stay good.
        m_refs.push_back(MakeRef(m_path, 2300));
        m_params.push_back(
            MakeParams(reinterpret_cast<imgref_*>(m_refs.back().data()), &m_volumes));
        m_params.back().readOnly = 1;
        auto arc = std::make_unique<CHDArchive>();
        // ASSERT cannot be used in a function that returns a value. A failure is recorded and the
        // archive is returned all the same.
        EXPECT_EQ(arc->OpenArchive(&m_params.back(), nullptr, nullptr, nullptr, 0), 0u);
        return arc;
    }

    // A map file of the archive as a scan finds it.
    std::vector<uint8_t> SavedMap() {
        auto arc = Open();
        // The scan builds the map in memory and must come before WriteVfmFile, which saves what
        // the archive holds.
        EXPECT_EQ(arc->DirectAccessInit(), 0u);
        const std::string p = m_tmp / "saved.vfm";
        CLinFile f;
        EXPECT_EQ(f.OpenCreateFile(p.c_str(), kNaCreate, kNaReadWrite, 0), 0u);
        EXPECT_EQ(WriteVfmFile(&f, m_path.c_str(), arc.get()), 0u);
        // The file is closed before it is read back by name, so the bytes returned are those of
        // the finished file.
        f.CloseFile();
        return arctest::ReadAll(p);
    }

    // Writes the bytes to a file and loads them into a newly opened archive. DirectAccessInit is
    // not called, so the map comes from these bytes alone. The caller's archive is replaced even
    // when the load fails, which keeps an earlier map from lingering.
    uint32_t Load(const std::vector<uint8_t>& bytes, std::unique_ptr<CHDArchive>* arc) {
        const std::string p = m_tmp / "try.vfm";
        EXPECT_TRUE(arctest::WriteAll(p, bytes));
        *arc = Open();
        CLinFile f;
        EXPECT_EQ(f.OpenCreateFile(p.c_str(), kNaOpenExisting, kNaRead, 0), 0u);
        return LoadVfmFile(&f, arc->get());
    }

    // The folder comes first because the path below is built from it. Members die in reverse
    // order, so the folder outlasts what uses it.
    TempDir m_tmp;
    std::string m_path = m_tmp / "a.vbf";
    arctest::Volumes m_volumes;
    std::vector<std::vector<uint8_t>> m_refs;
    std::vector<archprms_> m_params;
};

TEST_F(VfmFileTest, SavedMapStartsWithTheNameAndLoadsVerified) {
    Make({0, 64, 1024});
    const auto map = SavedMap();
    // The stored length counts the terminator, which is why the name can be read below as a C
    // string and "Vfm0" follows at 4 + n.
    const uint32_t n = uint32_t(m_path.size() + 1);
    ASSERT_GT(map.size(), 4 + n + 4);
    // The length is put together from four bytes, lowest first.
    EXPECT_EQ(map[0] | map[1] << 8 | map[2] << 16 | uint32_t(map[3]) << 24, n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data() + 4)), m_path);
    EXPECT_EQ(std::memcmp(map.data() + 4 + n, "Vfm0", 4), 0);

    std::unique_ptr<CHDArchive> arc;
    ASSERT_EQ(Load(map, &arc), 0u);
    EXPECT_EQ(VerifyLoadedMap(arc.get()), 0u);
    std::vector<uint8_t> b(512);
    uint32_t done = 0;
    // Sector 1030 lies six sectors into the block that starts at 1024, so the read has to find
    // that block through the loaded map.
    ASSERT_EQ(arc->ReadWriteSectorsFull(0, 1030, 1, b.data(), &done), 0u);
    EXPECT_EQ(b[0], uint8_t(1024 | 1));

    // The name is skipped unread: another name loads the same.
    auto renamed = map;
    // Byte 4 is the first of the name, right after the length. The length stays the same, so the
    // map still begins where it did.
    renamed[4] = 'Z';
    ASSERT_EQ(Load(renamed, &arc), 0u);
    EXPECT_EQ(VerifyLoadedMap(arc.get()), 0u);
}

TEST_F(VfmFileTest, MapsThatDoNotDescribeTheBlocksFailTheCheck) {
    Make({0, 64, 1024});
    const auto map = SavedMap();
    const size_t body = 4 + m_path.size() + 1;
    // Bucket 0's first entry: after the map head (20) and the part head
    // (24), its count (4); entries of 25 bytes, the block offset at 16.
    const size_t entry0 = body + 20 + 24 + 4;
    // Each of the first two buckets holds one entry. Skipping the 25 bytes of the first entry and
    // the 4 of the next count puts entry0 at body + 48 and entry1 at body + 77.
    const size_t entry1 = entry0 + 25 + 4;  // bucket 1's

    // An entry naming the block of other sectors.
    auto swapped = map;
    // Eight bytes, 16 to 23 of the entry, hold the block offset. After the copy the entry for
    // sector 0 leads to the block stored for sector 64.
    std::copy(map.begin() + entry1 + 16, map.begin() + entry1 + 24, swapped.begin() + entry0 + 16);
    std::unique_ptr<CHDArchive> arc;
    // The load succeeds because the file is still well formed. Only the check against the blocks
    // finds the mistake, so a load must be followed by VerifyLoadedMap before the map is used.
    ASSERT_EQ(Load(swapped, &arc), 0u);
    EXPECT_EQ(VerifyLoadedMap(arc.get()), kNaBadArchive);

    // A block left out: its sectors would read as never stored.
    auto dropped = map;
    dropped.erase(dropped.begin() + entry1, dropped.begin() + entry1 + 25);
    // The count before the removed entry goes from 1 to 0. Without this step the loader would take
    // the following bytes for an entry, and the test would no longer show a well-formed map with a
    // block missing.
    dropped[entry1 - 4] = 0;
    ASSERT_EQ(Load(dropped, &arc), 0u);
    EXPECT_EQ(VerifyLoadedMap(arc.get()), kNaBadArchive);

    // An entry whose end differs from the block's.
    auto longer = map;
    longer[entry0 + 8] = 0x7F;
    ASSERT_EQ(Load(longer, &arc), 0u);
    EXPECT_EQ(VerifyLoadedMap(arc.get()), kNaBadArchive);

    // Cut short, a name longer than the file, no name length at all.
    std::vector<uint8_t> cut(map.begin(), map.begin() + long(body) + 10);
    // The cut leaves 10 of the 20 bytes of the map head, so the loader has to notice the early end
    // itself.
    EXPECT_NE(Load(cut, &arc), 0u);
    auto huge = map;
    // Byte 3 is the highest of the length, so the name would be at least 0x7F000000 bytes long,
    // far past the end of the file.
    huge[3] = 0x7F;
    EXPECT_EQ(Load(huge, &arc), kNaMapNotMap);
    // Two bytes cannot hold the four-byte length.
    EXPECT_EQ(Load({1, 0}, &arc), kNaMapNotMap);
}

TEST_F(VfmFileTest, MapOfSeveralPartsVerifiesAcrossTheirLinks) {
    std::vector<uint64_t> starts;
    // The loop gives 40 blocks without gaps, starting at 0, 64 and so on up to 2496.
    for (uint64_t s = 0; s < 40 * kSpb; s += kSpb) {
        starts.push_back(s);
    }
    // Parts of about 100 KiB (in sectors): several blocks each.
    Make(starts, 200);
    // With a single part there would be no link to cross and the test would prove nothing.
    ASSERT_GE(m_volumes.parts.size(), 2u);
    const auto map = SavedMap();
    std::unique_ptr<CHDArchive> arc;
    ASSERT_EQ(Load(map, &arc), 0u);
    EXPECT_EQ(VerifyLoadedMap(arc.get()), 0u);
    std::vector<uint8_t> b(512);
    uint32_t done = 0;
    // Sector 39 * 64 + 3 = 2499 lies in the last block, so the read needs a map that reaches
    // through to the end of the chain. Its mark is the low byte of 2496 | 1 = 2497, which is 193.
    ASSERT_EQ(arc->ReadWriteSectorsFull(0, 39 * kSpb + 3, 1, b.data(), &done), 0u);
    EXPECT_EQ(b[0], uint8_t((39 * kSpb) | 1));
}

TEST_F(VfmFileTest, DamagedMapsNeverPassForTheArchive) {
    Make({0, 64, 1024});
    const auto map = SavedMap();
    // The fixed seed repeats the same damage in each run, so a round number in a failure message
    // is enough to find the case again.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        auto bytes = map;
        // One to four bits are flipped, and two flips may hit the same bit and cancel out. About
        // one round in five also shortens the file, to between 0 and size - 1 bytes.
        const int flips = 1 + int(random() % 4);
        for (int i = 0; i < flips; ++i) {
            bytes[random() % bytes.size()] ^= uint8_t(1u << (random() % 8));
        }
        if (random() % 5 == 0) {
            bytes.resize(random() % bytes.size());
        }
        std::unique_ptr<CHDArchive> arc;
        // The check runs only after a successful load. Damage may legitimately pass both steps,
        // for instance when it falls in the name, which is not read.
        if (Load(bytes, &arc) != 0 || VerifyLoadedMap(arc.get()) != 0) {
            continue;
        }
        // A map that passes maps every stored sector where it is.
        std::vector<uint8_t> b(512);
        uint32_t done = 0;
        // One sector is taken from each stored block. Sector 70 rounds down to 70 / 64 * 64 = 64
        // and must read as 65; sector 1030 rounds down to 1024 and must read as 1.
        for (uint64_t s : {uint64_t{0}, uint64_t{70}, uint64_t{1030}}) {
            ASSERT_EQ(arc->ReadWriteSectorsFull(0, s, 1, b.data(), &done), 0u) << round;
            EXPECT_EQ(b[0], uint8_t((s / 64 * 64) | 1)) << round << " " << s;
        }
    }
}

// Carriage return and line feed both end a line, and empty lines make no mask. Other control bytes
// are dropped and the text around them is joined, so "a", NUL, "b" becomes "ab", while bytes above
// 0x7F pass unchanged. The NUL case gives its length of 4, or the string would end at the NUL.
TEST(ExcludesFile, TextBecomesMasks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> masks;
    } cases[] = {
        {"empty line between", "a\r\n\r\nb\r\n", {"a", "b"}},
        {"tab inside a line", "c:\\x\ty\n", {"c:\\xy"}},
        {"no line end", "only", {"only"}},
        {"bare carriage returns", "a\rb\r", {"a", "b"}},
        {"control after an end", "a\n\x01\x02z", {"a", "z"}},
        {"UTF-8 kept", "\xc3\xa9t\xc3\xa9\n", {"\xc3\xa9t\xc3\xa9"}},
        {"NUL inside dropped", std::string("a\0b\n", 4), {"ab"}},
        {"nothing", "", {}},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / "x.vem";
        ASSERT_TRUE(arctest::WriteAll(path, std::vector<uint8_t>(c.text.begin(), c.text.end())));
        CLinFile f;
        // The caller owns the returned text and must release it with delete[], which the array
        // form of unique_ptr does.
        std::unique_ptr<char[]> list(ReadExcludesFile(&f, path.c_str()));
        ASSERT_NE(list, nullptr);
        PtrsList<MaskItem> masks;
        // The result counts the masks added and must agree with the list. Each mask has include
        // set to 0, the value for an exclude.
        EXPECT_EQ(ExcludesListToMasks(list.get(), &masks), c.masks.size());
        ASSERT_EQ(masks.GetCount(), c.masks.size());
        for (size_t i = 0; i < c.masks.size(); ++i) {
            EXPECT_STREQ(masks.Get(i)->text, c.masks[i].c_str());
            EXPECT_EQ(masks.Get(i)->include, 0);
        }
    }
    CLinFile f;
    // A missing file gives null, while an empty file above gives a list without masks. Callers can
    // tell the two apart.
    EXPECT_EQ(ReadExcludesFile(&f, (tmp / "missing.vem").c_str()), nullptr);
}

// The archive object's map: found, scanned and saved, refused when it does
// not describe the archive.
class ArchiveMapTest : public ::testing::Test {
protected:
    // The fixture's m_folder has already handed over the path when this runs. Keeping the
    // parameters stores only the name, so the folder can be made afterwards.
    void SetUp() override {
        std::filesystem::create_directories(m_data);
        arcinfo::MakeArchive(m_path, arcinfo::Spec{});
    }

    // A new archive object, opened, with its map set up.
    std::unique_ptr<CNewArchive> Mapped(uint32_t* rc) {
        // The order matters: the archive must be open before the library archive and the reference
        // are passed to DirectAccessInit. Its result goes out through rc without a check, because
        // one test expects a failure.
        auto a = arcinfo::ArchiveOf(m_path);
        EXPECT_EQ(a->Open(1, 1), 0u);
        *rc = a->DirectAccessInit(a->GetLibArchive(), a->GetArchiveRef());
        return a;
    }

    // Reads inside three blocks and compares the first byte with the mark of the block's start.
    // For sector 70 that start is 70 / 64 * 64 = 64. A map that leads to the wrong block shows up
    // here as a wrong byte.
    static void ExpectReads(CNewArchive* a) {
        std::vector<uint8_t> b(512);
        uint32_t done = 0;
        for (uint64_t s : {uint64_t{3}, uint64_t{70}, uint64_t{1030}}) {
            ASSERT_EQ(a->GetLibArchive()->ReadWriteSectorsFull(0, s, 1, b.data(), &done), 0u);
            EXPECT_EQ(b[0], arcinfo::Mark(s / 64 * 64)) << s;
        }
    }

    std::string LibraryFile() {
        auto a = arcinfo::ArchiveOf(m_path);
        EXPECT_EQ(a->Open(1, 1), 0u);
        // The GUID is read from the open archive and split into its low and high 32 bits for the
        // file name. With 0x0000000200000010 the file would be 00020010.vfm. The first call puts
        // the folder into the buffer and the second extends it.
        const ARCHIV_GUID g = a->GetImageGUID();
        char buffer[kVfmPathRoom];
        FormatVFMLibrPath(buffer);
        FormatVFMLibrFilePath(buffer, uint32_t(g), uint32_t(g >> 32));
        return buffer;
    }

    // The order of these members matters, as each initializer uses the ones above: the folder, the
    // data path in it, then the DataFolder that keeps that path.
    TempDir m_tmp;
    std::string m_data = m_tmp / "data";
    DataFolder m_folder{m_data};
    std::string m_path = m_tmp / "a.vbf";
    std::string m_local = m_tmp / "a.vfm";
};

TEST_F(ArchiveMapTest, ScannedOnceThenFoundBesideTheArchiveUnasked) {
    {
        arcinfo::Answers answers(0);
        uint32_t rc = 1;
        auto a = Mapped(&rc);
        ASSERT_EQ(rc, 0u);
        ExpectReads(a.get());
        // Nowhere to be found: the caller was asked where it is.
        EXPECT_EQ(arcinfo::Answers::Asked(), std::vector<int32_t>{267});
    }
    // One scan saves the map twice, beside the archive and in the library. The library folder is
    // made on the way, with rights for its owner alone.
    ASSERT_TRUE(std::filesystem::exists(m_local));
    const std::string lib = LibraryFile();
    ASSERT_TRUE(std::filesystem::exists(lib));
    struct stat st {};
    ASSERT_EQ(::lstat((m_data + "/VfmLibr").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Found beside the archive: nothing asked, nothing written.
    std::filesystem::remove(lib);
    // The time is noted before the second run. With the library copy removed, the local map is the
    // one to be found, and an unchanged time together with a library file still missing shows that
    // nothing was saved again.
    const auto before = std::filesystem::last_write_time(m_local);
    // A second Answers starts with an empty record, so the question from the first run does not
    // count here.
    arcinfo::Answers answers(0);
    uint32_t rc = 1;
    auto a = Mapped(&rc);
    ASSERT_EQ(rc, 0u);
    ExpectReads(a.get());
    EXPECT_TRUE(arcinfo::Answers::Asked().empty());
    EXPECT_FALSE(std::filesystem::exists(lib));
    EXPECT_EQ(std::filesystem::last_write_time(m_local), before);
}

TEST_F(ArchiveMapTest, PlantedMapIsCheckedAndReplaced) {
    uint32_t rc = 1;
    // The returned archive is dropped at once. The call is made for the map files that it leaves
    // behind.
    Mapped(&rc);
    ASSERT_EQ(rc, 0u);
    const std::string lib = LibraryFile();
    auto map = arctest::ReadAll(lib);
    // Bucket 0's entry naming bucket 1's block (see the layout above).
    const size_t body = 4 + m_path.size() + 1;
    const size_t entry0 = body + 20 + 24 + 4;
    const size_t entry1 = entry0 + 25 + 4;
    // The entry for sector 0 now leads to the block of sector 64. The file still loads, so it has
    // to be caught by the comparison with the blocks.
    std::copy(map.begin() + long(entry1) + 16, map.begin() + long(entry1) + 24,
              map.begin() + long(entry0) + 16);
    ASSERT_TRUE(arctest::WriteAll(lib, map));
    // The rights are set to what the library accepts, so that the contents are the reason for the
    // refusal. The local map is removed next, or it would be found and used instead.
    ASSERT_EQ(::chmod(lib.c_str(), 0600), 0);
    std::filesystem::remove(m_local);
    {
        arcinfo::Answers answers(0);
        auto a = Mapped(&rc);
        ASSERT_EQ(rc, 0u);
        ExpectReads(a.get());
    }
    // Both maps describe the archive again.
    for (const std::string& p : {lib, m_local}) {
        auto a = arcinfo::ArchiveOf(m_path);
        ASSERT_EQ(a->Open(1, 1), 0u);
        CLinFile f;
        ASSERT_EQ(f.OpenCreateFile(p.c_str(), kNaOpenExisting, kNaRead, 0), 0u) << p;
        // This archive is opened without DirectAccessInit, so the map it holds comes from the file
        // under test and not from a new scan.
        ASSERT_EQ(LoadVfmFile(&f, a->GetLibArchive()), 0u);
        EXPECT_EQ(VerifyLoadedMap(a->GetLibArchive()), 0u) << p;
    }
}

TEST_F(ArchiveMapTest, LinksAtMapNamesAreNeitherReadNorWrittenThrough) {
    const std::string victim = m_tmp / "victim";
    ASSERT_TRUE(arctest::WriteAll(victim, {7, 7, 7}));
    // The link leads to three bytes that are no map. Reading through it would find nonsense, and
    // writing through it would change the victim.
    ASSERT_EQ(::symlink(victim.c_str(), m_local.c_str()), 0);
    uint32_t rc = 1;
    {
        arcinfo::Answers answers(0);
        auto a = Mapped(&rc);
        ASSERT_EQ(rc, 0u);
        ExpectReads(a.get());
    }
    EXPECT_EQ(arctest::ReadAll(victim), (std::vector<uint8_t>{7, 7, 7}));
    struct stat st {};
    // lstat looks at the name itself: a regular file has taken the link's place, and the link's
    // target was left alone.
    ASSERT_EQ(::lstat(m_local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ArchiveMapTest, RelativeDataFolderLeavesOnlyTheLocalMap) {
    // This replaces the folder that the fixture keeps. For a relative path the library is unknown,
    // so the map is saved beside the archive alone and no folder appears in the current directory.
    DataFolder relative("data");
    uint32_t rc = 1;
    arcinfo::Answers answers(0);
    auto a = Mapped(&rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(std::filesystem::exists(m_local));
    EXPECT_FALSE(std::filesystem::exists(m_data + "/VfmLibr"));
    EXPECT_FALSE(std::filesystem::exists("data"));
}

TEST_F(ArchiveMapTest, CallerCancelsTheMapQuestion) {
    struct Cancel {
        // The answer is given through the record: the 32-bit value at byte 24 is set to 1 for
        // question 267. Other questions get 0 back with their record untouched.
        static int32_t Answer(int32_t q, int32_t* record) {
            if (q == 267) {
                reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(record) + 24)[0] = 1;
            }
            return 0;
        }
    };
    // CritAns is a global hook. It is put back right after the call and before the checks, so a
    // failed check cannot leave the cancelling answer in place for later tests.
    CritAnsProc saved = CritAns;
    CritAns = &Cancel::Answer;
    uint32_t rc = 0;
    auto a = Mapped(&rc);
    CritAns = saved;
    EXPECT_EQ(rc, 0x12003u);
    // A cancelled question ends the work before a map is saved, so nothing may lie beside the
    // archive.
    EXPECT_FALSE(std::filesystem::exists(m_local));
}

TEST_F(ArchiveMapTest, OldExcludesFileBesideTheArchive) {
    const std::string vem = m_tmp / "a.vem";
    const std::string text = "c:\\pagefile.sys\r\n\r\nc:\\temp\\*\r\n";
    ASSERT_TRUE(arctest::WriteAll(vem, std::vector<uint8_t>(text.begin(), text.end())));
    auto a = arcinfo::ArchiveOf(m_path);
    PtrsList<MaskItem> masks;
    // With a list to fill, the call puts the masks into it and returns null. With null instead of
    // a list, it returns the text, which the caller must release with delete[]. A null result
    // therefore means failure only in the second form.
    EXPECT_EQ(a->OldExcludesCompatibility_LoadExcludesFile(&masks), nullptr);
    ASSERT_EQ(masks.GetCount(), 2u);
    EXPECT_STREQ(masks.Get(0)->text, "c:\\pagefile.sys");
    EXPECT_STREQ(masks.Get(1)->text, "c:\\temp\\*");
    std::unique_ptr<char[]> list(a->OldExcludesCompatibility_LoadExcludesFile(nullptr));
    ASSERT_NE(list, nullptr);
    // The comparison stops at the first terminator. That it sees one mask shows that the entries
    // of the returned text are separated by terminators.
    EXPECT_STREQ(list.get(), "c:\\pagefile.sys");
    std::filesystem::remove(vem);
    EXPECT_EQ(a->OldExcludesCompatibility_LoadExcludesFile(nullptr), nullptr);
}

// Passes writes on to a file it does not own until a budget is spent.
class BudgetFile final : public CNAFile {
public:
    BudgetFile(CNAFile* inner, int64_t budget) : m_inner(inner), m_budget(budget) {}
    // The wrapper works on a file that is already open, so opening through it is refused.
    uint32_t OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) override { return kNaFail; }
    // The inner file is left open, because closing it is up to its owner.
    uint32_t CloseFile() override { return 0; }
    uint32_t ReadFile(void* b, uint32_t n) override { return m_inner->ReadFile(b, n); }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t o) override {
        return m_inner->ReadFileEx(b, n, o);
    }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t o, uint32_t* c) override {
        return m_inner->ReadFileEx(b, n, o, c);
    }
    uint32_t WriteFile(const void* b, uint32_t n) override {
        // The budget counts calls, not bytes. Once it is spent the write fails without touching
        // the inner file, as if the disk had refused it at that point.
        return Spend() ? m_inner->WriteFile(b, n) : kNaFail;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o) override {
        return Spend() ? m_inner->WriteFileEx(b, n, o) : kNaFail;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o, uint32_t* c) override {
        return Spend() ? m_inner->WriteFileEx(b, n, o, c) : kNaFail;
    }
    uint64_t GetFilePointer() override { return m_inner->GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t o) override { return m_inner->SetFilePointer(o); }
    uint64_t GetFileSize() override { return m_inner->GetFileSize(); }
    uint32_t SetFileSize(uint64_t n) override {
        // Changing the size alters the file as well, so it uses up the budget like a write.
        return Spend() ? m_inner->SetFileSize(n) : kNaFail;
    }

private:
    // The test comes before the decrement, so a budget of 2 lets two calls through and a budget of
    // 0 none. Later calls push the value below zero and keep failing.
    bool Spend() { return m_budget-- > 0; }
    CNAFile* m_inner;
    int64_t m_budget;
};

// These pointers are borrowed. The struct and what it points to must live until ReplaceVfmLibrFile
// returns.
struct CutSave {
    int64_t budget;
    const char* name;
    CHDArchive* library;
};

// Puts a new budget around the file that ReplaceVfmLibrFile hands in and saves the archive's map
// through it. Passing the result back matters, as a failure here is what stops the replacement.
uint32_t CutFill(CNAFile* file, void* context) {
    auto* c = static_cast<CutSave*>(context);
    BudgetFile cut(file, c->budget);
    return WriteVfmFile(&cut, c->name, c->library);
}

TEST_F(ArchiveMapTest, SaveCutAfterEveryWriteLeavesTheOldMap) {
    uint32_t rc = 1;
    auto a = Mapped(&rc);
    ASSERT_EQ(rc, 0u);
    const std::string lib = LibraryFile();
    const auto before = arctest::ReadAll(lib);
    ASSERT_FALSE(before.empty());
    bool completed = false;
    // Each round allows one more write than the last, starting with none, so the save is cut once
    // at every write it makes. The loop ends with the first budget that is enough. The limit of 64
    // stops it if no save succeeds, and the check after the loop reports that.
    for (int64_t k = 0; k < 64 && !completed; ++k) {
        SCOPED_TRACE(k);
        CutSave save{k, m_path.c_str(), a->GetLibArchive()};
        completed = ReplaceVfmLibrFile(lib.c_str(), &CutFill, &save) == 0;
        if (!completed) {
            // A cut save must leave the old map byte for byte as it was.
            EXPECT_EQ(arctest::ReadAll(lib), before);
        }
        // Nothing but the map itself is left in the library.
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(m_data + "/VfmLibr")) {
            (void)e;
            ++files;
        }
        // One file means that the partly written new file was removed after a cut, and that a
        // finished save left no second name behind.
        EXPECT_EQ(files, 1u);
        // Whatever is there is a whole map of the archive.
        auto b = arcinfo::ArchiveOf(m_path);
        ASSERT_EQ(b->Open(1, 1), 0u);
        // The map is read through the library's own open, so its rights and file type are checked
        // as in real use before its contents are loaded and compared with the archive.
        std::unique_ptr<CNAFile> f(OpenVfmLibrFileToRead(lib.c_str()));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(LoadVfmFile(f.get(), b->GetLibArchive()), 0u);
        EXPECT_EQ(VerifyLoadedMap(b->GetLibArchive()), 0u);
    }
    EXPECT_TRUE(completed);
}

}  // namespace
