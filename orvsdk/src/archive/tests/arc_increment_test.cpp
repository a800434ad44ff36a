// Increments: blocks stored as their difference from the base and read back
// whole; the base found again when it moved; increments that do not fit
// their base, or name themselves as base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/testing/arc_kit.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using namespace arckit;
using plat::testing::TempDir;

constexpr uint32_t kBlock = 2u << 20;

struct Archive {
    std::vector<uint8_t> ref;
    std::unique_ptr<CHDArchive> arc = std::make_unique<CHDArchive>();
};

// A full archive of `image` at `path`, closed.
void MakeBase(const std::string& path, const std::vector<uint8_t>& image, Host* host,
              uint32_t blockBytes = kBlock) {
    auto ref = Ref(path);
    auto params = Params(ref, host);
    auto header = Header();
    CHDArchive arc;
    ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
    ASSERT_EQ(WriteAll(&arc, image, blockBytes), 0u);
}

// Opens `path` for reading; the result of the open.
uint32_t Open(Archive* a, const std::string& path, Host* host) {
    a->ref = Ref(path);
    auto params = Params(a->ref, host);
    params.readOnly = 1;
    return a->arc->OpenArchive(&params, nullptr, nullptr, nullptr, 1);
}

// An increment of the archive at `basePath` holding `image`, written block
// by block through the base.
uint32_t MakeIncrement(const std::string& basePath, const std::string& path,
                       const std::vector<uint8_t>& image, Host* host,
                       uint32_t blockBytes = kBlock) {
    Archive base;
    if (uint32_t r = Open(&base, basePath, host)) {
        return r;
    }
    auto ref = Ref(path);
    auto params = Params(ref, host);
    auto header = Header();
    CHDArchive inc;
    if (uint32_t r = inc.CreateArchive(&params, AsHeader(header), nullptr, base.arc.get())) {
        return r;
    }
    uint32_t r = WriteAll(base.arc.get(), image, blockBytes);
    if (r != 0) {
        inc.SetErrorFlag();
    }
    return r;
}

// The block headers of an archive's first part, read straight from it.
std::vector<imgblk_> StoredBlocks(const std::string& path) {
    const std::string bytes = plat::testing::ReadFile(path);
    std::vector<imgblk_> out;
    uint32_t at = reinterpret_cast<const IMGHDR*>(bytes.data())->headerLength;
    Archive a;
    Host host;
    EXPECT_EQ(Open(&a, path, &host), 0u);
    for (;;) {
        imgblk_ h{};
        uint64_t total = 0;
        if (a.arc->ReadBlockHeaderRaw(at, &h, &total) != 0) {
            ADD_FAILURE() << "unreadable block at " << at;
            return out;
        }
        if (h.Type() == imgblk_::kTypeEnd) {
            return out;
        }
        out.push_back(h);
        at += uint32_t(total);
    }
}

// The image the increment reads back as: every block completed from the
// base.
std::vector<uint8_t> ReadIncrement(const std::string& path, Host* host, uint32_t* last) {
    Archive a;
    std::vector<uint8_t> image;
    *last = Open(&a, path, host);
    if (*last == 0) {
        *last = ReadAll(a.arc.get(), &image);
    }
    return image;
}

// Whether the increment reads back whole as `image`, to its clean end.
::testing::AssertionResult ReadsBackAs(const std::string& path, Host* host,
                                       const std::vector<uint8_t>& image) {
    uint32_t last = 0;
    const std::vector<uint8_t> read = ReadIncrement(path, host, &last);
    if (last != kNaEndOfArchive) {
        return ::testing::AssertionFailure() << "the read ended with " << last;
    }
    if (read.size() != image.size()) {
        return ::testing::AssertionFailure()
               << read.size() << " bytes read back, " << image.size() << " written";
    }
    const auto at = std::mismatch(read.begin(), read.end(), image.begin()).first;
    if (at != read.end()) {
        return ::testing::AssertionFailure() << "differs at byte " << (at - read.begin());
    }
    return ::testing::AssertionSuccess();
}

// One block of 64 units whose halves change: identical, the first half new,
// all new. What is stored is the delta the base does not have.
TEST(Increment, StoresOnlyUnitsThatDifferFromTheBase) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> base = Bytes(256 * 1024, 1);  // 64 units of 4 KiB
    MakeBase(dir / "b.vbf", base, &host, 256 * 1024);

    std::vector<uint8_t> half = base;
    std::memset(half.data(), 0x5A, half.size() / 2);
    const std::vector<uint8_t> fresh = Bytes(base.size(), 2);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        bool bitmap;
        uint32_t present;  // bits set of the stored bitmap
    } cases[] = {
        {"same.vbf", &base, false, 0},
        {"half.vbf", &half, true, 32},
        {"new.vbf", &fresh, true, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(MakeIncrement(dir / "b.vbf", dir / c.name, *c.image, &host, 256 * 1024), 0u);
        const auto blocks = StoredBlocks(dir / c.name);
        ASSERT_EQ(blocks.size(), 1u);
        const imgblk_& b = blocks[0];
        EXPECT_NE(b.flags2 & imgblk_::kFlag2Delta, 0);
        EXPECT_EQ(uint32_t(b.units), 64u);
        EXPECT_EQ((b.flags & imgblk_::kFlagBitmap) != 0, c.bitmap);
        EXPECT_EQ(uint32_t(b.dataSize), c.present * 4096u);
        EXPECT_TRUE(ReadsBackAs(dir / c.name, &host, *c.image));
    }
    // The identical block is a header and nothing else.
    const auto size = std::filesystem::file_size(dir / "same.vbf");
    EXPECT_EQ(size, 4096u + 2 * imgblk_::kSize);

    // A block its writer marks stand-alone is stored whole, equal or not.
    {
        Archive b;
        ASSERT_EQ(Open(&b, dir / "b.vbf", &host), 0u);
        auto ref = Ref(dir / "alone.vbf");
        auto params = Params(ref, &host);
        auto header = Header();
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, b.arc.get()), 0u);
        imgblk_ h = Block(0, 64);
        h.flags2 = imgblk_::kFlag2StandAlone;
        ASSERT_EQ(b.arc->SequenceWriteBlock(&h, nullptr, base.data(), nullptr), 0u);
    }
    const auto alone = StoredBlocks(dir / "alone.vbf");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].flags2, imgblk_::kFlag2StandAlone);
    EXPECT_EQ(uint32_t(alone[0].dataSize), 64u * 4096);
    EXPECT_TRUE(ReadsBackAs(dir / "alone.vbf", &host, base));
}

// An increment block over two base blocks is split where the first ends; one
// over sectors the base lacks is stored complete.
TEST(Increment, SplitsAtBaseBlocksAndStoresWhatTheBaseLacks) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> base = Bytes(512 * 1024, 3);
    MakeBase(dir / "b.vbf", base, &host, 256 * 1024);  // two blocks of 64 units

    std::vector<uint8_t> image = base;
    image.resize(768 * 1024);  // a third 256 KiB the base never held
    std::memcpy(image.data() + 512 * 1024, Bytes(256 * 1024, 4).data(), 256 * 1024);
    std::memset(image.data() + 100 * 4096, 0x11, 4096);  // unit 100: second base block
    ASSERT_EQ(MakeIncrement(dir / "b.vbf", dir / "i.vbf", image, &host, 768 * 1024), 0u);

    const auto blocks = StoredBlocks(dir / "i.vbf");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].Start(), 0u);
    EXPECT_EQ(uint32_t(blocks[0].units), 64u);
    EXPECT_TRUE(blocks[0].HeaderOnly());
    EXPECT_EQ(blocks[1].Start(), 512u);
    EXPECT_EQ(uint32_t(blocks[1].units), 64u);
    EXPECT_NE(blocks[1].flags & imgblk_::kFlagBitmap, 0);
    EXPECT_EQ(uint32_t(blocks[1].dataSize), 4096u);
    EXPECT_EQ(blocks[2].Start(), 1024u);
    EXPECT_EQ(uint32_t(blocks[2].units), 64u);
    EXPECT_EQ(blocks[2].flags2 & imgblk_::kFlag2Delta, 0);
    EXPECT_EQ(uint32_t(blocks[2].dataSize), 256u * 1024);
    EXPECT_TRUE(ReadsBackAs(dir / "i.vbf", &host, image));
}

// 2 MiB changed in 64 MiB: the increment is a small fraction of its base
// and reads back as the changed image; a second increment on the first
// reads back through both.
TEST(Increment, SmallChangeSmallIncrementAndAChain) {
    TempDir dir;
    Host host;
    std::vector<uint8_t> image = Bytes(64u << 20, 5);
    MakeBase(dir / "full.vbf", image, &host);
    std::memcpy(image.data() + (20u << 20), Bytes(kBlock, 6).data(), kBlock);
    ASSERT_EQ(MakeIncrement(dir / "full.vbf", dir / "inc1.vbf", image, &host), 0u);
    const auto full = std::filesystem::file_size(dir / "full.vbf");
    const auto inc = std::filesystem::file_size(dir / "inc1.vbf");
    EXPECT_LT(inc, full / 20);
    EXPECT_TRUE(ReadsBackAs(dir / "inc1.vbf", &host, image));

    std::memset(image.data() + (40u << 20) + 4096, 0xEE, 8192);
    ASSERT_EQ(MakeIncrement(dir / "inc1.vbf", dir / "inc2.vbf", image, &host), 0u);
    EXPECT_LT(std::filesystem::file_size(dir / "inc2.vbf"), 64u << 10);
    EXPECT_TRUE(ReadsBackAs(dir / "inc2.vbf", &host, image));
    EXPECT_EQ(host.calls[kArcCbFindBase], 0);
}

// The base moved beside the increment, or one folder up from where the
// reference says: found without asking.
TEST(Increment, BaseFoundBesideTheIncrementOrOneFolderUp) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> base = Bytes(256 * 1024, 7);
    std::vector<uint8_t> image = base;
    image[5000] ^= 1;
    std::filesystem::create_directories(dir / "old/deep");
    std::filesystem::create_directories(dir / "inc");
    MakeBase(dir / "old/deep/b.vbf", base, &host, 256 * 1024);
    ASSERT_EQ(MakeIncrement(dir / "old/deep/b.vbf", dir / "inc/i.vbf", image, &host, 256 * 1024),
              0u);
    uint32_t last = 0;

    std::filesystem::rename(dir / "old/deep/b.vbf", dir / "inc/b.vbf");
    EXPECT_TRUE(ReadsBackAs(dir / "inc/i.vbf", &host, image));

    std::filesystem::rename(dir / "inc/b.vbf", dir / "old/b.vbf");
    EXPECT_TRUE(ReadsBackAs(dir / "inc/i.vbf", &host, image));
    EXPECT_EQ(host.calls[kArcCbFindBase], 0);

    // Gone altogether: the caller is asked, and may point at it.
    std::filesystem::rename(dir / "old/b.vbf", dir / "elsewhere.vbf");
    host.findBaseAnswer = 1;
    EXPECT_EQ(ReadIncrement(dir / "inc/i.vbf", &host, &last).size(), 0u);
    EXPECT_EQ(last, kNaCancelled);
    EXPECT_EQ(host.calls[kArcCbFindBase], 1);
    const std::string found = dir / "elsewhere.vbf";
    host.findBaseAnswer = 0;
    host.onFindBase = [&](imgref_* ref) {
        char* name = const_cast<char*>(imgRef_GetFileName(ref));
        std::memset(name, 0, ref->length - size_t(name - reinterpret_cast<char*>(ref)));
        std::memcpy(name, found.c_str(), found.size());
    };
    EXPECT_TRUE(ReadsBackAs(dir / "inc/i.vbf", &host, image));
}

// An increment whose reference and base GUID name itself is refused (the
// base open answers 0x210B4) and the caller asked; a delta block the base
// has no block for fails the read with 0x210B6 rather than giving holes.
TEST(Increment, SelfBaseAndMissingBaseBlock) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> base = Bytes(256 * 1024, 8);
    MakeBase(dir / "b.vbf", base, &host, 256 * 1024);
    ASSERT_EQ(MakeIncrement(dir / "b.vbf", dir / "i.vbf", base, &host, 256 * 1024), 0u);

    // Self: the kind-10 record's name and the base GUID turned to its own.
    std::string bytes = plat::testing::ReadFile(dir / "i.vbf");
    auto* h = reinterpret_cast<IMGHDR*>(bytes.data());
    h->baseGuid = h->guid;
    const std::string from = dir / "b.vbf";
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), dir / "i.vbf");
    ASSERT_TRUE(plat::testing::WriteFile(dir / "self.vbf", bytes));
    std::filesystem::copy_file(dir / "self.vbf", dir / "i.vbf",
                               std::filesystem::copy_options::overwrite_existing);
    uint32_t last = 0;
    host.calls.clear();
    ReadIncrement(dir / "i.vbf", &host, &last);
    EXPECT_EQ(last, kNaCancelled);
    EXPECT_EQ(host.calls[kArcCbFindBase], 1);
    Archive direct;
    ASSERT_EQ(Open(&direct, dir / "b.vbf", &host), 0u);
    ARCHIV_GUID self = direct.arc->GetImageGUID();
    direct.arc.reset(new CHDArchive);
    auto ref = Ref(dir / "b.vbf");
    auto params = Params(ref, &host);
    EXPECT_EQ(direct.arc->OpenArchive(&params, nullptr, nullptr, &self, 1), kNaBaseOpenFailed);

    // Missing base block: the base's only block moved to other sectors.
    ASSERT_EQ(MakeIncrement(dir / "b.vbf", dir / "i.vbf", base, &host, 256 * 1024), 0u);
    std::string b = plat::testing::ReadFile(dir / "b.vbf");
    const uint32_t first = reinterpret_cast<IMGHDR*>(b.data())->headerLength;
    reinterpret_cast<imgblk_*>(b.data() + first)->start = 1u << 20;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "b.vbf", b));
    ReadIncrement(dir / "i.vbf", &host, &last);
    EXPECT_EQ(last, kNaBaseDifferent);
}

// Damage to the increment's base record: none of its kind, a name that runs
// off the record, a length beyond the area. None opens; none reads past it.
TEST(Increment, DamagedBaseRecord) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> image = Bytes(64 * 1024, 18);
    MakeBase(dir / "b.vbf", image, &host, 64 * 1024);
    ASSERT_EQ(MakeIncrement(dir / "b.vbf", dir / "i.vbf", image, &host, 64 * 1024), 0u);
    const std::string good = plat::testing::ReadFile(dir / "i.vbf");
    const auto* gh = reinterpret_cast<const IMGHDR*>(good.data());
    const size_t area = 1240 + gh->varLength;
    const uint16_t length = uint16_t(uint8_t(good[area]) | uint8_t(good[area + 1]) << 8);
    struct Case {
        const char* what;
        std::function<void(std::string*)> damage;
        uint32_t result;
    } cases[] = {
        {"no base record", [&](std::string* b) { (*b)[area + 2] = 7; }, kNaBadArchive},
        {"name without its end",
         [&](std::string* b) {
             std::memset(b->data() + area + imgref_::kOffTexts, 'x', length - imgref_::kOffTexts);
         },
         kNaCancelled},
        {"length past the area",
         [&](std::string* b) {
             (*b)[area] = char(0xF0);
             (*b)[area + 1] = char(0x7F);
         },
         kNaBadArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = good;
        c.damage(&b);
        ASSERT_TRUE(plat::testing::WriteFile(dir / "d.vbf", b));
        uint32_t last = 0;
        ReadIncrement(dir / "d.vbf", &host, &last);
        EXPECT_EQ(last, c.result);
    }
}

// A child is attached only to the base it was made from.
TEST(Increment, AttachRefusesAChildThatDoesNotFit) {
    TempDir dir;
    Host host;
    MakeBase(dir / "b.vbf", Bytes(64 * 1024, 9), &host, 64 * 1024);
    const std::string before = plat::testing::Sha256Of(dir / "b.vbf");
    Archive base;
    ASSERT_EQ(Open(&base, dir / "b.vbf", &host), 0u);
    {
        // An increment of other blocks is refused before any file is made.
        auto ref = Ref(dir / "no.vbf");
        auto params = Params(ref, &host);
        auto header = Header(2048);
        CHDArchive inc;
        EXPECT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, base.arc.get()), 0x210A9u);
        EXPECT_FALSE(std::filesystem::exists(dir / "no.vbf"));
        EXPECT_EQ(base.arc->SetChild(nullptr), 0u);
    }
    EXPECT_EQ(plat::testing::Sha256Of(dir / "b.vbf"), before);
    const IMGHDR* bh = base.arc->GetHeader();
    struct Case {
        const char* what;
        std::function<void(IMGHDR*)> change;
        uint32_t result;
    } cases[] = {
        {"fits", [](IMGHDR*) {}, 0},
        {"not an increment", [](IMGHDR* h) { h->archFlags &= uint8_t(~0x80); }, 0x210A9},
        {"bit 6 set", [](IMGHDR* h) { h->archFlags |= 0x40; }, 0x210A9},
        {"other sector size", [](IMGHDR* h) { h->sectorShift = 12; }, 0x210A9},
        {"other block size", [](IMGHDR* h) { h->sectorsPerBlock = 2048; }, 0x210A9},
        {"other first sector", [](IMGHDR* h) { h->firstSector = 63; }, 0x210A9},
        {"other base", [](IMGHDR* h) { h->baseGuid ^= 1; }, 0x210A9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ref = Ref(dir / "c.vbf");
        auto params = Params(ref, &host);
        auto header = Header();
        CHDArchive child;
        ASSERT_EQ(child.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
        auto* h = const_cast<IMGHDR*>(child.GetHeader());
        h->archFlags = 0x80;
        h->baseGuid = bh->guid;
        c.change(h);
        EXPECT_EQ(base.arc->SetChild(&child), c.result);
        if (c.result == 0) {
            EXPECT_EQ(child.GetBaseArchive(), base.arc.get());
            CHDArchive other;
            EXPECT_EQ(other.SetChild(&child), 0x210A9u);  // an empty object
            base.arc->SetChild(nullptr);
            EXPECT_EQ(child.GetBaseArchive(), nullptr);
        }
    }
}

// The device stops after the k-th write while an increment is written: the
// base never changes, and the increment either reads back whole or fails.
TEST(Increment, CutWhileWritingLeavesTheBaseAndFailsOrReadsWhole) {
    TempDir dir;
    Host plain;
    std::vector<uint8_t> image = Bytes(1u << 20, 10);
    MakeBase(dir / "b.vbf", image, &plain, 256 * 1024);
    const std::string before = plat::testing::Sha256Of(dir / "b.vbf");
    std::memset(image.data() + 300 * 1024, 0x77, 200 * 1024);
    // Every write of the container reaches the device on its own.
    NoWriteWindow direct;
    int whole = 0;
    int failed = 0;
    for (uint64_t k = 0;; ++k) {
        Cut cut;
        cut.after = k;
        Host host;
        host.cut = &cut;
        std::filesystem::remove(dir / "i.vbf");
        const uint32_t r = MakeIncrement(dir / "b.vbf", dir / "i.vbf", image, &host, 256 * 1024);
        EXPECT_EQ(plat::testing::Sha256Of(dir / "b.vbf"), before) << "k=" << k;
        uint32_t last = 0;
        const auto got = ReadIncrement(dir / "i.vbf", &plain, &last);
        if (last == kNaEndOfArchive && got == image) {
            ++whole;
        } else {
            EXPECT_NE(last, kNaEndOfArchive) << "k=" << k << ": a cut increment read as clean";
            ++failed;
        }
        if (cut.writes <= k) {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(last, kNaEndOfArchive);
            break;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(whole, 0);
}

}  // namespace

namespace {

// Increments at every level, enciphered with the base's key and signed:
// what reads back is the changed image; a wrong key opens neither.
TEST(Increment, EncipheredSignedAndCompressed) {
    TempDir dir;
    std::vector<uint8_t> image = Bytes(512 * 1024, 11);
    std::memset(image.data() + 64 * 1024, 0, 128 * 1024);
    for (size_t i = 300 * 1024; i < 400 * 1024; ++i) {
        image[i] = uint8_t("increments "[i % 11]);
    }
    std::vector<uint8_t> changed = image;
    std::memset(changed.data() + 4096 * 3, 0x42, 4096 * 5);
    for (uint8_t level : {0, 1, 6, 10}) {
        SCOPED_TRACE(int(level));
        Host host;
        const char key[] = "sesame";
        {
            auto ref = Ref(dir / "b.vbf");
            auto params = Params(ref, &host, level);
            std::memcpy(params.key, key, sizeof key);
            auto header = Header();
            reinterpret_cast<IMGHDR*>(header.data())->optionFlags = IMGHDR::kOptSigned;
            CHDArchive arc;
            ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
            ASSERT_EQ(WriteAll(&arc, image, 256 * 1024), 0u);
        }
        {
            Archive base;
            base.ref = Ref(dir / "b.vbf");
            auto bp = Params(base.ref, &host, level);
            std::memcpy(bp.key, key, sizeof key);
            bp.readOnly = 1;
            ASSERT_EQ(base.arc->OpenArchive(&bp, nullptr, nullptr, nullptr, 1), 0u);
            auto ref = Ref(dir / "i.vbf");
            auto params = Params(ref, &host, level);
            auto header = Header();
            reinterpret_cast<IMGHDR*>(header.data())->optionFlags = IMGHDR::kOptSigned;
            CHDArchive inc;
            ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, base.arc.get()), 0u);
            EXPECT_TRUE(inc.IsEncrypted());
            ASSERT_EQ(WriteAll(base.arc.get(), changed, 256 * 1024), 0u);
        }
        EXPECT_EQ(plat::testing::ReadFile(dir / "i.vbf").find("increments"), std::string::npos);
        for (const char* given : {"sesame", "wrong"}) {
            Archive a;
            a.ref = Ref(dir / "i.vbf");
            auto params = Params(a.ref, &host);
            std::memcpy(params.key, given, std::strlen(given) + 1);
            params.readOnly = 1;
            const uint32_t r = a.arc->OpenArchive(&params, nullptr, nullptr, nullptr, 1);
            if (std::strcmp(given, "wrong") == 0) {
                EXPECT_EQ(r, kNaBadKey);
                continue;
            }
            ASSERT_EQ(r, 0u);
            std::vector<uint8_t> back;
            EXPECT_EQ(ReadAll(a.arc.get(), &back), kNaEndOfArchive);
            EXPECT_TRUE(back == changed);
        }
    }
}

}  // namespace

namespace {

// An increment of the older form stores whole blocks (with bitmaps) that
// are merged with the base's by start sector.
TEST(Increment, OlderIncrementsMergeByStartSector) {
    TempDir dir;
    Host host;
    const uint32_t kSpan = 256 * 1024;  // 64 units, 512 sectors
    const std::vector<uint8_t> base = Bytes(3 * kSpan, 12);
    MakeBase(dir / "b.vbf", base, &host, kSpan);
    std::vector<uint8_t> expected = base;
    const std::vector<uint8_t> fresh = Bytes(2 * kSpan, 13);
    {
        Archive b;
        ASSERT_EQ(Open(&b, dir / "b.vbf", &host), 0u);
        auto ref = Ref(dir / "old.vbf");
        auto params = Params(ref, &host);
        auto header = Header();
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, b.arc.get()), 0u);
        // Over the second base block: units 0 to 7 and 60 anew.
        std::vector<uint8_t> bits(8, 0);
        bits[0] = 0xFF;
        bits[7] = 0x10;
        imgblk_ h = Block(512, 64);
        h.flags |= imgblk_::kFlagBitmap;
        ASSERT_EQ(inc.WriteBlock(&h, bits.data(), nullptr, fresh.data(), nullptr), 0u);
        std::memcpy(expected.data() + kSpan, fresh.data(), 8 * 4096);
        std::memcpy(expected.data() + kSpan + 60 * 4096, fresh.data() + 60 * 4096, 4096);
        // Past the base's end.
        imgblk_ t = Block(1536, 64);
        ASSERT_EQ(inc.WriteBlock(&t, nullptr, nullptr, fresh.data() + kSpan, nullptr), 0u);
        expected.insert(expected.end(), fresh.begin() + kSpan, fresh.end());
    }
    std::string bytes = plat::testing::ReadFile(dir / "old.vbf");
    reinterpret_cast<IMGHDR*>(bytes.data())->version = 0x20005;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "old.vbf", bytes));
    uint32_t last = 0;
    EXPECT_TRUE(ReadsBackAs(dir / "old.vbf", &host, expected));

    // A child block that overlaps a base block without matching it.
    bytes = plat::testing::ReadFile(dir / "old.vbf");
    const uint32_t first = reinterpret_cast<IMGHDR*>(bytes.data())->headerLength;
    reinterpret_cast<imgblk_*>(bytes.data() + first)->start = 600;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "old.vbf", bytes));
    ReadIncrement(dir / "old.vbf", &host, &last);
    EXPECT_EQ(last, kNaBadArchive);
}

}  // namespace

namespace {

// The object that has just written a full archive serves as the base of its
// increment: its end is written once, and it stays as it was.
TEST(Increment, TheWritingObjectAsBase) {
    TempDir dir;
    Host host;
    std::vector<uint8_t> image = Bytes(512 * 1024, 14);
    auto bref = Ref(dir / "b.vbf");
    auto bparams = Params(bref, &host);
    auto header = Header();
    auto base = std::make_unique<CHDArchive>();
    ASSERT_EQ(base->CreateArchive(&bparams, AsHeader(header), nullptr, nullptr), 0u);
    ASSERT_EQ(WriteAll(base.get(), image, 256 * 1024), 0u);
    image[1000] ^= 0xFF;
    {
        auto ref = Ref(dir / "i.vbf");
        auto params = Params(ref, &host);
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, base.get()), 0u);
        ASSERT_EQ(WriteAll(base.get(), image, 256 * 1024), 0u);
    }
    base.reset();
    // Its two blocks and one end block.
    EXPECT_EQ(std::filesystem::file_size(dir / "b.vbf"), 4096u + 3 * imgblk_::kSize + 512 * 1024);
    std::vector<uint8_t> original = image;
    original[1000] ^= 0xFF;
    Archive b;
    ASSERT_EQ(Open(&b, dir / "b.vbf", &host), 0u);
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadAll(b.arc.get(), &back), kNaEndOfArchive);
    EXPECT_TRUE(back == original);
    EXPECT_TRUE(ReadsBackAs(dir / "i.vbf", &host, image));
}

}  // namespace

namespace {

// Two increments that name each other as base do not open (nor recurse
// without end).
TEST(Increment, IncrementsNamingEachOtherDoNotOpen) {
    TempDir dir;
    Host host;
    const std::vector<uint8_t> image = Bytes(64 * 1024, 15);
    MakeBase(dir / "f.vbf", image, &host, 64 * 1024);
    ASSERT_EQ(MakeIncrement(dir / "f.vbf", dir / "a.vbf", image, &host, 64 * 1024), 0u);
    ASSERT_EQ(MakeIncrement(dir / "a.vbf", dir / "b.vbf", image, &host, 64 * 1024), 0u);
    std::string a = plat::testing::ReadFile(dir / "a.vbf");
    const std::string b = plat::testing::ReadFile(dir / "b.vbf");
    const size_t at = a.find(dir / "f.vbf");
    ASSERT_NE(at, std::string::npos);
    a.replace(at, (dir / "f.vbf").size(), dir / "b.vbf");
    reinterpret_cast<IMGHDR*>(a.data())->baseGuid = reinterpret_cast<const IMGHDR*>(b.data())->guid;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "a.vbf", a));
    uint32_t last = 0;
    ReadIncrement(dir / "b.vbf", &host, &last);
    EXPECT_EQ(last, kNaCancelled);
}

}  // namespace

namespace {

// A base over several parts and an increment split in its turn: the base's
// blocks are found in their parts, and the increment reads back whole.
TEST(Increment, SplitBaseAndSplitIncrement) {
    TempDir dir;
    Host host;
    constexpr uint32_t kLimit = 8192;  // 4 MiB
    std::vector<uint8_t> image = Bytes(9u << 20, 16);
    {
        auto ref = Ref(dir / "b.vbf");
        auto params = Params(ref, &host, 6, kLimit);
        auto header = Header();
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
        ASSERT_EQ(WriteAll(&arc, image), 0u);
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "b.003"));
    // A change in every base block, the whole of the third replaced.
    for (size_t at = 4096; at < image.size(); at += kBlock) {
        image[at] ^= 0x5A;
    }
    std::memcpy(image.data() + 2 * kBlock, Bytes(kBlock, 17).data(), kBlock);
    {
        Archive base;
        ASSERT_EQ(Open(&base, dir / "b.vbf", &host), 0u);
        auto ref = Ref(dir / "i.vbf");
        auto params = Params(ref, &host, 6, 4100);  // 2 MiB and 2 KiB parts
        auto header = Header();
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, base.arc.get()), 0u);
        ASSERT_EQ(WriteAll(base.arc.get(), image), 0u);
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "i.001"));
    EXPECT_TRUE(ReadsBackAs(dir / "i.vbf", &host, image));
}

}  // namespace

namespace {

// Bytes flipped anywhere in a split base and its increment: every read ends
// with a result, clean only when the image comes back.
TEST(Increment, FlippedBytesNeverPassForData) {
    TempDir dir;
    Host host;
    constexpr uint32_t kSmall = 64 * 1024;
    std::vector<uint8_t> image = Bytes(6 * kSmall, 19);
    std::memset(image.data() + kSmall, 0, kSmall);
    {
        auto ref = Ref(dir / "b.vbf");
        auto params = Params(ref, &host, 1, 400);  // 200 KiB parts
        auto header = Header(128);
        reinterpret_cast<IMGHDR*>(header.data())->optionFlags = IMGHDR::kOptSigned;
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&params, AsHeader(header), nullptr, nullptr), 0u);
        ASSERT_EQ(WriteAll(&arc, image, kSmall), 0u);
    }
    for (size_t at = 0; at < image.size(); at += 3 * 4096) {
        image[at] ^= 1;
    }
    {
        Archive base;
        ASSERT_EQ(Open(&base, dir / "b.vbf", &host), 0u);
        auto ref = Ref(dir / "i.vbf");
        auto params = Params(ref, &host, 1, 400);
        auto header = Header(128);
        reinterpret_cast<IMGHDR*>(header.data())->optionFlags = IMGHDR::kOptSigned;
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, base.arc.get()), 0u);
        ASSERT_EQ(WriteAll(base.arc.get(), image, kSmall), 0u);
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 3u);  // the base split, the increment
    std::vector<std::string> good;
    for (const auto& f : files) {
        good.push_back(plat::testing::ReadFile(f));
    }
    std::mt19937 g(20270101);
    int clean = 0;
    for (int round = 0; round < 300; ++round) {
        const size_t which = g() % files.size();
        std::string b = good[which];
        // Headers and block headers are where damage steers the reader.
        const size_t at = g() % 3 == 0 ? g() % b.size() : g() % std::min<size_t>(b.size(), 6000);
        b[at] = char(b[at] ^ (1u << (g() % 8)));
        ASSERT_TRUE(plat::testing::WriteFile(files[which], b));
        uint32_t last = 0;
        const auto got = ReadIncrement(dir / "i.vbf", &host, &last);
        if (last == kNaEndOfArchive) {
            EXPECT_TRUE(got == image) << files[which] << " byte " << at;
            ++clean;
        }
        ASSERT_TRUE(plat::testing::WriteFile(files[which], good[which]));
    }
    EXPECT_GT(clean, 0);
}

}  // namespace

namespace {

// The writing object of a split archive as the base: reaching back to its
// first part ends the archive, once, and both read back.
TEST(Increment, TheWritingObjectOfASplitArchiveAsBase) {
    TempDir dir;
    Host host;
    std::vector<uint8_t> image = Bytes(6u << 20, 20);
    auto bref = Ref(dir / "b.vbf");
    auto bparams = Params(bref, &host, 0, 8192);
    auto header = Header();
    auto base = std::make_unique<CHDArchive>();
    ASSERT_EQ(base->CreateArchive(&bparams, AsHeader(header), nullptr, nullptr), 0u);
    ASSERT_EQ(WriteAll(base.get(), image), 0u);
    ASSERT_TRUE(std::filesystem::exists(dir / "b.002"));
    const std::vector<uint8_t> original = image;
    image[100] ^= 1;
    image[(5u << 20) + 7] ^= 1;
    {
        auto ref = Ref(dir / "i.vbf");
        auto params = Params(ref, &host);
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&params, AsHeader(header), nullptr, base.get()), 0u);
        ASSERT_EQ(WriteAll(base.get(), image), 0u);
    }
    base.reset();
    std::vector<uint8_t> back;
    Archive b;
    ASSERT_EQ(Open(&b, dir / "b.vbf", &host), 0u);
    EXPECT_EQ(ReadAll(b.arc.get(), &back), kNaEndOfArchive);
    EXPECT_TRUE(back == original);
    EXPECT_TRUE(ReadsBackAs(dir / "i.vbf", &host, image));
}

}  // namespace
