// The parts of an archive: the fragment lookup of one part and over the
// list, part files found whatever the case of their name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/arc_parts.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

ImgBlock Frag(uint64_t start, uint64_t end, uint64_t offset, uint8_t flags = 0) {
    ImgBlock f;
    f.start = start;
    f.end = end;
    f.offset = offset;
    f.flags = flags;
    return f;
}

// 2048 sectors per block: buckets of 2048 sectors.
struct PartMap : ArchPart {
    PartMap() : ArchPart(nullptr, nullptr) { m_hashShift = 11; }
};

TEST(ArchPartMap, LookupFindsHoldersAndNextFragments) {
    PartMap p;
    p.addFragment(Frag(0, 0, 9000));  // an end block: never found
    p.addFragment(Frag(2000, 4000, 100));
    p.addFragment(Frag(4096, 6144, 200));
    p.addFragment(Frag(10000, 10010, 300));
    struct Case {
        uint64_t sector, count;
        int64_t offset;  // -1: none
    } cases[] = {
        {3000, 1, 100},     // held by a block that began in the bucket before
        {2000, 1, 100},     // its first sector
        {3999, 1, 100},     // its last
        {4000, 1, -1},      // the gap, one sector asked
        {4000, 97, 200},    // the gap, the next block within the range
        {4000, 96, -1},     // ... just out of it
        {0, 1, -1},         // before everything
        {0, 2001, 100},     // a range reaching the first block
        {10005, 1, 300},    // a short block
        {1u << 30, 8, -1},  // far beyond
    };
    for (const auto& c : cases) {
        const ImgBlock* f = p.findFragment(c.sector, c.count);
        SCOPED_TRACE(testing::Message() << c.sector << "+" << c.count);
        if (c.offset < 0) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->offset, uint64_t(c.offset));
        }
    }
    EXPECT_EQ(p.FragmentCount(), 4u);
    p.clearFragmentsList();
    EXPECT_EQ(p.findFragment(3000, 1), nullptr);
}

// Equal starts keep their order; a stand-alone block at sector 0 gives way to
// the block after it that is not stand-alone.
TEST(ArchPartMap, EqualStartsAndTheStandAloneBlockAtZero) {
    PartMap p;
    p.addFragment(Frag(0, 64, 1, ImgBlock::kFragStandAlone));
    p.addFragment(Frag(0, 32, 2, ImgBlock::kFragDelta));
    p.addFragment(Frag(0, 64, 3));
    ASSERT_NE(p.findFragment(10, 1), nullptr);
    EXPECT_EQ(p.findFragment(10, 1)->offset, 2u);
    // Past the second one's end the stand-alone block holds the sector.
    EXPECT_EQ(p.findFragment(40, 1)->offset, 1u);
    EXPECT_EQ(p.Bucket(0)[2].offset, 3u);
}

TEST(ArchPartsList, FirstHolderWinsElseTheSmallestStart) {
    ArchParts parts;
    auto* a = new PartMap;
    auto* b = new PartMap;
    auto* c = new PartMap;
    a->addFragment(Frag(5000, 6000, 1));
    b->addFragment(Frag(4500, 5500, 2));
    b->addFragment(Frag(100, 200, 3));
    c->addFragment(Frag(100, 200, 4));
    c->addFragment(Frag(4200, 4300, 5));
    parts.Append(a);
    parts.Append(b);
    parts.Append(c);
    EXPECT_EQ(parts.m_count, 3u);
    ArchPart* part = nullptr;
    ImgBlock f;
    ASSERT_TRUE(parts.findFragment(5200, 1, &part, &f));
    EXPECT_EQ(part, a);  // a and b hold it: the list order decides
    ASSERT_TRUE(parts.findFragment(4000, 2000, &part, &f));
    EXPECT_EQ(f.offset, 5u);  // none holds 4000: the smallest start
    EXPECT_EQ(part, c);
    ASSERT_TRUE(parts.findFragment(150, 1, &part, &f));
    EXPECT_EQ(part, b);
    EXPECT_FALSE(parts.findFragment(7000, 10, &part, &f));
    parts.clearArchParts();
    EXPECT_FALSE(parts.findFragment(5200, 1, &part, &f));
}

TEST(ArchPartNames, LastComponentAndTruncatedReference) {
    EXPECT_STREQ(getFileNameFromPath("/a/b/c.vbf"), "c.vbf");
    EXPECT_STREQ(getFileNameFromPath("a\\b\\C.VBF"), "C.VBF");
    EXPECT_STREQ(getFileNameFromPath("c.vbf"), "c.vbf");
    EXPECT_STREQ(getFileNameFromPath("/a/"), "");
    EXPECT_EQ(getFileNameFromPath(""), nullptr);
    EXPECT_EQ(getFileNameFromPath(nullptr), nullptr);

    std::vector<uint8_t> b(300, 0);
    const char texts[] = "lead\0/x/a.vbf\0/x/a.vfi";
    std::memcpy(b.data() + imgref_::kOffTexts, texts, sizeof texts);
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    EXPECT_EQ(GetTruncatedReferenceSize(reinterpret_cast<imgref_*>(b.data())),
              imgref_::kOffTexts + 5 + 9);
}

// The reference may name a part in another case than the medium has it;
// only the last component is turned, and a missing file stays missing.
TEST(ArchPartNames, OpenFileTriesUpperThenLowerCase) {
    TempDir dir;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "UP.001", "u"));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "low.002", "l"));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "Mixed.003", "m"));
    struct Case {
        std::string name;
        bool opens;
    } cases[] = {
        {"up.001", true},    {"UP.001", true},     {"LOW.002", true},   {"Low.002", true},
        {"Mixed.003", true}, {"mixed.003", false}, {"none.004", false},
    };
    for (const auto& c : cases) {
        ArchPart part(CreateArcFile(), nullptr);
        SCOPED_TRACE(c.name);
        const uint32_t r = naOpenFile(&part, (dir / c.name).c_str(), kNaRead);
        EXPECT_EQ(r == 0, c.opens) << std::hex << r;
    }
    // The folder's case is never changed.
    ASSERT_EQ(mkdir((dir / "Sub").c_str(), 0700), 0);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "Sub/IN.001", "i"));
    ArchPart part(CreateArcFile(), nullptr);
    EXPECT_EQ(naOpenFile(&part, (dir / "Sub/in.001").c_str(), kNaRead), 0u);
    part.DropFile();
    part.m_file = CreateArcFile();
    EXPECT_NE(naOpenFile(&part, (dir / "sub/in.001").c_str(), kNaRead), 0u);
    EXPECT_EQ(naOpenFile(&part, nullptr, kNaRead), 0x210A6u);
    EXPECT_EQ(naOpenFile(nullptr, "x", kNaRead), 0x210A6u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Archives over several parts.

#include <filesystem>
#include <memory>

#include "archive/hd_archive.h"
#include "archive/testing/arc_kit.h"
#include "testing/sha256.h"

namespace {

using namespace arckit;
namespace fs = std::filesystem;

constexpr uint32_t kLimit4M = 8192;  // sectors

// `image` in 2 MiB blocks into parts of at most `limit` sectors; closed.
uint32_t MakeSplit(const std::string& path, const std::vector<uint8_t>& image, Host* host,
                   uint32_t limit = kLimit4M, uint32_t blockBytes = 2u << 20) {
    auto ref = Ref(path);
    auto params = Params(ref, host, 0, limit);
    auto header = Header();
    CHDArchive arc;
    if (uint32_t r = arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr)) {
        return r;
    }
    uint32_t r = WriteAll(&arc, image, blockBytes);
    if (r != 0) {
        arc.SetErrorFlag();
    }
    return r;
}

struct Reader {
    std::vector<uint8_t> ref;
    CHDArchive arc;
    uint32_t open = 0;
    Reader(const std::string& path, Host* host) : ref(Ref(path)) {
        auto params = Params(ref, host);
        params.readOnly = 1;
        open = arc.OpenArchive(&params, nullptr, nullptr, nullptr, 1);
    }
};

uint32_t ReadBack(const std::string& path, Host* host, std::vector<uint8_t>* image) {
    Reader r(path, host);
    return r.open != 0 ? r.open : ReadAll(&r.arc, image);
}

// Split at 4 MiB with 2 MiB blocks: every part but the last is exactly the
// limit (a filler pads it), the parts chain back to the image, and the
// sizes add up.
TEST(ArchiveParts, SplitAt4MiBEveryPartButTheLastIsTheLimit) {
    TempDir dir;
    Host host;
    // Six blocks, the last of 1 MiB: it fits beside the fifth.
    const std::vector<uint8_t> image = Bytes(11u << 20, 21);
    ASSERT_EQ(MakeSplit(dir / "disk.vbf", image, &host), 0u);
    ASSERT_EQ(host.started.size(), 4u);
    EXPECT_EQ(host.started[0], dir / "disk.001");
    EXPECT_EQ(host.started[3], dir / "disk.004");
    std::vector<std::string> parts = {dir / "disk.vbf"};
    parts.insert(parts.end(), host.started.begin(), host.started.end());
    uint64_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const uint64_t size = fs::file_size(parts[i]);
        total += size;
        if (i + 1 < parts.size()) {
            EXPECT_EQ(size, uint64_t(kLimit4M) * 512) << parts[i];
        } else {
            EXPECT_LT(size, uint64_t(kLimit4M) * 512);
        }
    }
    std::vector<std::string> hashes;
    for (const auto& p : parts) {
        hashes.push_back(plat::testing::Sha256Of(p));
    }
    {
        Reader r(dir / "disk.vbf", &host);
        ASSERT_EQ(r.open, 0u);
        EXPECT_EQ(r.arc.GetFileSize(), fs::file_size(parts[0]));
        std::vector<uint8_t> back;
        EXPECT_EQ(ReadAll(&r.arc, &back), kNaEndOfArchive);
        EXPECT_TRUE(back == image);
        EXPECT_EQ(r.arc.GetOverallArchiveFiles(), 5u);
        EXPECT_EQ(r.arc.GetOverallArchiveSize(), total);
        EXPECT_EQ(r.arc.GetFileSize(), 0u);  // the first part is closed by now
        EXPECT_EQ(host.calls[kArcCbPartOpened], 4);
        EXPECT_EQ(host.calls[kArcCbFindPart], 0);
        // Back to the first part and on again: the listed parts are used.
        ASSERT_EQ(r.arc.MoveToNextPart(kMoveToListed, r.arc.FirstPart(), nullptr), 0u);
        ASSERT_EQ(r.arc.MoveToNextPart(kMoveNextToRead, nullptr, nullptr), 0u);
        EXPECT_EQ(r.arc.GetOverallArchiveFiles(), 5u);
    }
    // A reader never writes.
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(plat::testing::Sha256Of(parts[i]), hashes[i]) << parts[i];
    }

    // The link names the next part by its file name alone: the callback's
    // index name is dropped, and the record is cut to whole words after the
    // name.
    const std::string first = plat::testing::ReadFile(dir / "disk.vbf");
    const uint64_t link = 4096 + imgblk_::kSize + (2u << 20);
    const auto* lb = reinterpret_cast<const imgblk_*>(first.data() + link);
    EXPECT_EQ(lb->Type(), imgblk_::kTypeLink);
    const auto* next = reinterpret_cast<const imgref_*>(first.data() + link + imgblk_::kSize);
    EXPECT_EQ(uint32_t(lb->dataSize), uint32_t(next->length));
    EXPECT_STREQ(imgRef_GetFileName(next), (dir / "disk.001").c_str());
    EXPECT_STREQ(imgRef_GetIdxFName(next), "");
    EXPECT_EQ(next->length % 4, 0u);
    EXPECT_LE(next->length, imgref_::kOffTexts + (dir / "disk.001").size() + 6);
}

// Parts found where the chain does not say: in the first part's folder, in
// another case; a part of another archive is not taken.
TEST(ArchiveParts, MovedRenamedAndForeignParts) {
    TempDir dir;
    Host host;
    fs::create_directories(dir / "spill");
    host.partFolder = dir / "spill";
    const std::vector<uint8_t> image = Bytes(9u << 20, 22);  // four parts
    ASSERT_EQ(MakeSplit(dir / "disk.vbf", image, &host), 0u);
    ASSERT_EQ(host.started.size(), 3u);
    ASSERT_TRUE(fs::exists(dir / "spill/disk.002"));

    // Moved beside the first part, one of them in upper case.
    fs::rename(dir / "spill/disk.001", dir / "disk.001");
    fs::rename(dir / "spill/disk.002", dir / "DISK.002");
    fs::rename(dir / "spill/disk.003", dir / "disk.003");
    Host reader;
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadBack(dir / "disk.vbf", &reader, &back), kNaEndOfArchive);
    EXPECT_TRUE(back == image);
    EXPECT_EQ(reader.calls[kArcCbFindPart], 0);

    // Another archive's part of the same layout in the place of the second:
    // the caller is asked, and giving up fails the read.
    Host other;
    ASSERT_EQ(MakeSplit(dir / "other.vbf", image, &other), 0u);
    fs::rename(dir / "DISK.002", dir / "saved.002");
    fs::copy_file(dir / "other.002", dir / "disk.002");
    Host asked;
    back.clear();
    EXPECT_EQ(ReadBack(dir / "disk.vbf", &asked, &back), kNaCancelled);
    EXPECT_EQ(asked.calls[kArcCbFindPart], 1);

    // A caller that says "again" and changes nothing is not asked for ever.
    Host stubborn;
    stubborn.findPartAnswer = 0;
    back.clear();
    EXPECT_EQ(ReadBack(dir / "disk.vbf", &stubborn, &back), kNaCancelled);
    EXPECT_EQ(stubborn.calls[kArcCbFindPart], 9);

    // The caller puts the right one back and says "again".
    Host helped;
    helped.findPartAnswer = 0;
    helped.onFindPart = [&](imgref_*) {
        fs::remove(dir / "disk.002");
        fs::copy_file(dir / "saved.002", dir / "disk.002");
    };
    back.clear();
    EXPECT_EQ(ReadBack(dir / "disk.vbf", &helped, &back), kNaEndOfArchive);
    EXPECT_TRUE(back == image);
    EXPECT_EQ(helped.calls[kArcCbFindPart], 1);
}

// Damage across parts: a middle part missing, the last part cut short, the
// link record's name or length broken. Each read fails; none loops.
TEST(ArchiveParts, DamagedChainsFail) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> image = Bytes(9u << 20, 23);  // four parts
    // Where the first part's link block lies: after its header and its one
    // data block.
    const uint64_t link = 4096 + imgblk_::kSize + (2u << 20);
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<uint32_t> results;
    } cases[] = {
        {"middle part missing", [&] { fs::remove(dir / "x.002"); }, {kNaCancelled}},
        {"last part cut short",
         [&] { fs::resize_file(dir / "x.003", fs::file_size(dir / "x.003") - 100); },
         {kNaIoFailed, kNaBadArchive}},
        {"link names a missing part",
         [&] {
             std::string b = plat::testing::ReadFile(dir / "x.vbf");
             const size_t at = b.find("x.001", link);
             ASSERT_NE(at, std::string::npos);
             b[at] = 'y';
             ASSERT_TRUE(plat::testing::WriteFile(dir / "x.vbf", b));
         },
         {kNaCancelled}},
        {"link record too long for its block",
         [&] {
             std::string b = plat::testing::ReadFile(dir / "x.vbf");
             b[link + imgblk_::kSize] = char(0xFF);
             b[link + imgblk_::kSize + 1] = char(0x7F);
             ASSERT_TRUE(plat::testing::WriteFile(dir / "x.vbf", b));
         },
         {kNaBadArchive}},
        {"link back to the first part",
         [&] {
             std::string b = plat::testing::ReadFile(dir / "x.002");
             const uint64_t at = 4096 + imgblk_::kSize + (2u << 20) + imgblk_::kSize;
             const size_t name = b.find("x.003", at);
             ASSERT_NE(name, std::string::npos);
             b.replace(name, 5, "x.vbf");
             ASSERT_TRUE(plat::testing::WriteFile(dir / "x.002", b));
         },
         {kNaBadArchive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir.path())) {
            fs::remove(e.path());
        }
        ASSERT_EQ(MakeSplit(dir / "x.vbf", image, &host), 0u);
        ASSERT_TRUE(fs::exists(dir / "x.003"));
        c.damage();
        std::vector<uint8_t> back;
        Host reader;
        const uint32_t r = ReadBack(dir / "x.vbf", &reader, &back);
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), r), c.results.end())
            << std::hex << r;
    }
}

// Deleting an archive removes every part and its companion files, and stops
// at a part that links back to itself.
TEST(ArchiveParts, DeleteRemovesPartsAndCompanions) {
    TempDir dir;
    Host host;
    ASSERT_EQ(MakeSplit(dir / "d.vbf", Bytes(5u << 20, 24), &host), 0u);
    for (const char* companion : {"d.vfm", "d.vfi", "d.vem"}) {
        ASSERT_TRUE(plat::testing::WriteFile(dir / companion, "x"));
    }
    ASSERT_TRUE(plat::testing::WriteFile(dir / "keep.txt", "x"));
    {
        Reader r(dir / "d.vbf", &host);
        ASSERT_EQ(r.open, 0u);
        EXPECT_EQ(r.arc.DeleteArchive(), 0u);
        EXPECT_EQ(r.arc.GetOverallArchiveFiles(), 2u);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});

    // The last part's link turned to itself.
    ASSERT_EQ(MakeSplit(dir / "l.vbf", Bytes(7u << 20, 24), &host), 0u);
    ASSERT_TRUE(fs::exists(dir / "l.002"));
    {
        std::string b = plat::testing::ReadFile(dir / "l.001");
        // In the link block and in the header's next-part record.
        for (size_t at = 0; (at = b.find("l.002", at)) != std::string::npos;) {
            b.replace(at, 5, "l.001");
        }
        ASSERT_TRUE(plat::testing::WriteFile(dir / "l.001", b));
    }
    {
        Reader r(dir / "l.vbf", &host);
        ASSERT_EQ(r.open, 0u);
        EXPECT_EQ(r.arc.DeleteArchive(), 0u);
    }
    EXPECT_FALSE(fs::exists(dir / "l.vbf"));
    EXPECT_FALSE(fs::exists(dir / "l.001"));
    EXPECT_TRUE(fs::exists(dir / "l.002"));  // never reached
}

// A part that cannot be deleted stops the deletion with the reason; one
// already gone does not.
TEST(ArchiveParts, DeleteFailuresByReason) {
    TempDir dir;
    Host host;
    ASSERT_EQ(MakeSplit(dir / "d.vbf", Bytes(5u << 20, 29), &host), 0u);
    struct Case {
        uint32_t error, result;
    } cases[] = {{2, 0}, {12, 0x2001A}, {13, 0x2002F}, {5, 0x20022}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Host failing;
        failing.deleteError = c.error;
        Reader r(dir / "d.vbf", &failing);
        ASSERT_EQ(r.open, 0u);
        EXPECT_EQ(r.arc.DeleteArchive(), c.result);
    }
    EXPECT_TRUE(fs::exists(dir / "d.vbf"));
    EXPECT_TRUE(fs::exists(dir / "d.001"));
}

// The device stops after the k-th write while a split archive is written:
// what is left either reads back whole or fails, and no part beyond the
// archive's own is made.
TEST(ArchiveParts, CutWhileSplittingFailsOrReadsWhole) {
    TempDir dir;
    const std::vector<uint8_t> image = Bytes(5u << 20, 25);
    // Every write of the container reaches the device on its own.
    NoWriteWindow direct;
    int whole = 0;
    for (uint64_t k = 0;; k += 1) {
        for (const auto& e : fs::directory_iterator(dir.path())) {
            fs::remove(e.path());
        }
        Cut cut;
        cut.after = k;
        Host host;
        host.cut = &cut;
        const uint32_t made = MakeSplit(dir / "c.vbf", image, &host);
        Host reader;
        std::vector<uint8_t> back;
        const uint32_t r = ReadBack(dir / "c.vbf", &reader, &back);
        if (r == kNaEndOfArchive) {
            EXPECT_TRUE(back == image) << "k=" << k << ": a cut archive read as clean";
            ++whole;
        }
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string n = e.path().filename();
            EXPECT_TRUE(n == "c.vbf" || n == "c.001" || n == "c.002") << n;
        }
        if (cut.writes <= k) {
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(r, kNaEndOfArchive);
            break;
        }
    }
    EXPECT_GT(whole, 0);
}

// A callback that names the next part like an existing one is refused: the
// part would be created over it. What was written stays readable.
TEST(ArchiveParts, NextPartNamedLikeAnExistingPartIsRefused) {
    TempDir dir;
    Host host;
    host.sameName = true;
    const std::vector<uint8_t> image = Bytes(5u << 20, 27);
    EXPECT_EQ(MakeSplit(dir / "s.vbf", image, &host), kNaBadParam);
    EXPECT_EQ(host.calls[kArcCbCreateFile], 1);
    Host reader;
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadBack(dir / "s.vbf", &reader, &back), kNaAborted);
    back.resize(2u << 20);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
}

// A medium without room for the next block: the caller is asked for new
// media (code 12) until a place has room, and not for ever.
TEST(ArchiveParts, NoRoomAsksForNewMediaAndGivesUp) {
    TempDir dir;
    const std::vector<uint8_t> image = Bytes(4u << 20, 26);
    auto write = [&](Host* host) {
        auto ref = Ref(dir / "m.vbf", "", 64, kRefMediaVolumeFile);
        auto params = Params(ref, host);
        auto header = Header();
        CHDArchive arc;
        uint32_t r = arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr);
        if (r == 0 && (r = WriteAll(&arc, image)) != 0) {
            arc.SetErrorFlag();
        }
        return r;
    };
    Host host;
    // The second block finds no room; the first place offered has none
    // either.
    host.freeAnswers = {100, 100};
    ASSERT_EQ(write(&host), 0u);
    EXPECT_EQ(host.calls[kArcCbNewMedia], 2);
    EXPECT_EQ(host.calls[kArcCbNextPart], 0);
    std::vector<uint8_t> back;
    Host reader;
    EXPECT_EQ(ReadBack(dir / "m.vbf", &reader, &back), kNaEndOfArchive);
    EXPECT_TRUE(back == image);

    Host full;
    full.freeBytes = 100;
    EXPECT_EQ(write(&full), kNaNoRoom);
    EXPECT_EQ(full.calls[kArcCbNewMedia], 64);
}

// Without room for the filler a finished part stays short of the limit,
// and the archive reads back the same.
TEST(ArchiveParts, NoFillerWithoutRoom) {
    TempDir dir;
    const std::vector<uint8_t> image = Bytes(4u << 20, 28);
    Host host;
    host.freeAnswers = {100};  // asked first for the filler
    {
        auto ref = Ref(dir / "n.vbf", "", 64, kRefMediaVolumeFile);
        auto params = Params(ref, &host, 0, kLimit4M);
        auto header = Header();
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
        ASSERT_EQ(WriteAll(&arc, image), 0u);
    }
    EXPECT_LT(fs::file_size(dir / "n.vbf"), uint64_t(kLimit4M) * 512 - (1u << 20));
    std::vector<uint8_t> back;
    Host reader;
    EXPECT_EQ(ReadBack(dir / "n.vbf", &reader, &back), kNaEndOfArchive);
    EXPECT_TRUE(back == image);
}

// On CD/DVD media a part ends where the medium does (here: at what was
// written), its file comes from code 5, and its header is never written
// again; the link blocks alone chain the parts.
TEST(ArchiveParts, OpticalMediaPartsChainByLinksOnly) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> image = Bytes(3u << 20, 30);
    {
        auto ref = Ref(dir / "cd.vbf", "", 64, kRefMediaCd);
        auto params = Params(ref, &host);
        auto header = Header();
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
        ASSERT_EQ(WriteAll(&arc, image, 1u << 20), 0u);
    }
    EXPECT_EQ(host.calls[kArcCbCreateMediaFile], 3);
    EXPECT_EQ(host.calls[kArcCbCreateFile], 0);
    for (const char* name : {"cd.vbf", "cd.001"}) {
        const std::string b = plat::testing::ReadFile(dir / name);
        const auto* h = reinterpret_cast<const IMGHDR*>(b.data());
        EXPECT_EQ(h->partFlags & IMGHDR::kPartFlagNextRef, 0) << name;
    }
    EXPECT_TRUE(fs::exists(dir / "cd.002"));
    std::vector<uint8_t> back;
    Host reader;
    EXPECT_EQ(ReadBack(dir / "cd.vbf", &reader, &back), kNaEndOfArchive);
    EXPECT_TRUE(back == image);
}

// Free space where a part can go, by the kind of place.
TEST(ArchiveParts, FreeSpaceByMediaAndName) {
    TempDir dir;
    Host host;
    host.freeBytes = 12345;
    auto ref = Ref(dir / "f.vbf");
    auto params = Params(ref, &host);
    auto header = Header();
    CHDArchive arc;
    ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
    std::unique_ptr<CNAFile> file(CreateArcFile());
    const uint64_t all = ~uint64_t{0};
    struct Case {
        std::string name;
        uint8_t media;
        bool withFile;
        uint64_t expected;  // 0 with a file: whatever the file system says
    } cases[] = {
        {"/x", kRefMediaCd, true, all},           {"/x", kRefMediaDvd, true, all},
        {"/x", kRefMediaNull, true, all},         {"FTP://h/x", kRefMediaFile, true, all},
        {"sftp://h/x", kRefMediaFile, true, all}, {"pipe:/x", kRefMediaFile, true, all},
        {"/x", kRefMediaVolumeFile, true, 12345}, {dir / "f.vbf", kRefMediaFile, false, all},
        {dir / "f.vbf", kRefMediaFile, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Ref(c.name, "", 8, c.media);
        const uint64_t got = arc.naGetMediaFreeSpace(c.withFile ? file.get() : nullptr, AsRef(r));
        if (c.expected != 0) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_NE(got, 0u);
            EXPECT_NE(got, all);
        }
    }
    EXPECT_EQ(arc.naGetMediaFreeSpace(file.get(), nullptr), 0u);
    host.freeBytes = 7;
    auto v = Ref("/x", "", 8, kRefMediaVolumeFile);
    EXPECT_EQ(arc.naGetMediaFreeSpace(file.get(), AsRef(v)), 7u);
}

// Rewriting a reference's folder: beside the first part, one folder up.
TEST(ArchiveParts, ReferenceFolders) {
    TempDir dir;
    Host host;
    auto ref = Ref("/arc/first/f.vbf", "", 16);
    auto params = Params(ref, &host);
    (void)params;
    auto header = Header();
    CHDArchive arc;
    {
        auto cref = Ref(dir / "f.vbf");
        auto cp = Params(cref, &host);
        ASSERT_EQ(arc.CreateArchive(&cp, AsHeader(header), nullptr, nullptr), 0u);
    }
    auto moved =
        Ref("/else/where/part.001", "/else/idx.vfi", 40, kRefMediaDisk, 0x1122334455667788);
    ASSERT_EQ(arc.GetAltRef(AsRef(moved)), 0u);
    EXPECT_EQ(imgRef_GetFileName(AsRef(moved)), dir / "part.001");
    EXPECT_STREQ(imgRef_GetIdxFName(AsRef(moved)), "");
    EXPECT_EQ(AsRef(moved)->media, kRefMediaFile);  // the first part's
    auto tight = Ref("/a/p.001", "", 0);
    EXPECT_EQ(arc.GetAltRef(AsRef(tight)), 0x210A6u);  // no room for the longer folder
    EXPECT_EQ(arc.GetAltRef(nullptr), 0x210A6u);
    // Texts that run to the record's end name no file.
    std::vector<uint8_t> open(imgref_::kOffTexts + 8, 'x');
    open[0] = uint8_t(open.size());
    open[1] = 0;
    EXPECT_EQ(arc.GetAltRef(AsRef(open)), 0x20022u);
    EXPECT_EQ(CHDArchive::UpDirRef(AsRef(open)), 0x20022u);

    struct Case {
        std::string from, to;
        uint32_t result;
    } cases[] = {
        {"a/b/c/n.vbf", "a/b/n.vbf", 0}, {"/a/n.vbf", "/n.vbf", 0},
        {"a\\b\\n.vbf", "a\\n.vbf", 0},  {"a/n.vbf", "n.vbf", 0},
        {"n.vbf", "n.vbf", 0x210A6},     {"/n.vbf", "/n.vbf", 0x210A6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto r = Ref(c.from, "idx.vfi", 8, kRefMediaFile, 0xABCDEF0012345678);
        EXPECT_EQ(CHDArchive::UpDirRef(AsRef(r)), c.result);
        EXPECT_EQ(imgRef_GetFileName(AsRef(r)), c.to);
        EXPECT_STREQ(imgRef_GetIdxFName(AsRef(r)), "idx.vfi");
        EXPECT_EQ(imgRef_GetGUID(AsRef(r)), 0xABCDEF0012345678u);  // the suffix stays put
    }
    auto empty = Ref("", "", 8);
    EXPECT_EQ(CHDArchive::UpDirRef(AsRef(empty)), 0x20022u);
}

// The kind-0 and kind-1 records of a header are replaced, never piled up,
// and left out (with their flag) when they do not fit.
TEST(ArchiveParts, AddReferenceReplacesFirstAndNextRecords) {
    TempDir dir;
    Host host;
    auto header = Header(4096, 1240 + 16 + 600);
    auto* h = reinterpret_cast<IMGHDR*>(header.data());
    auto first = Ref("/p/first.vbf", "", 4);
    auto next = Ref("/p/first.001", "", 4);
    auto other = Ref("/p/base.vbf", "", 4);
    other[2] = kRefKindBase;
    std::memcpy(header.data() + 1240 + 16, other.data(), other.size());
    h->refCount = 1;
    CHDArchive arc;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(arc.AddReference(h, nullptr, AsRef(first), AsRef(next)), 0u);
    }
    EXPECT_EQ(h->refCount, 3u);
    EXPECT_EQ(h->partFlags & 0x60, 0x60);
    const uint8_t* area = header.data() + 1240 + 16;
    EXPECT_EQ(area[2], kRefKindBase);
    EXPECT_EQ(area[other.size() + 2], kRefKindFirstPart);
    EXPECT_EQ(area[other.size() + first.size() + 2], kRefKindNextPart);
    ASSERT_EQ(arc.AddReference(h, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(h->refCount, 1u);
    EXPECT_EQ(h->partFlags & 0x60, 0);
    // No room for a long next record: it is left out and its flag cleared.
    auto huge = Ref(std::string(500, 'n'));
    ASSERT_EQ(arc.AddReference(h, nullptr, AsRef(first), AsRef(huge)), 0u);
    EXPECT_EQ(h->refCount, 2u);
    EXPECT_EQ(h->partFlags & 0x60, 0x20);
}

}  // namespace
