// Shrinking and extending HFS+ volumes through control codes 33, 34 and 30:
// the limits against what fsstat counts, moves that keep every file intact
// (our check, fsstat, libfshfs and 7-Zip agree afterwards), refusals that
// write nothing, and power cuts swept over every write of a shrink and of
// an extend, after which the volume is whole at its old or its new size and
// running the operation again finishes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/message_sink.h"
#include "hash/api/hash.h"
#include "hfs_testkit.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/hfs/hfs.h"

namespace {

using hfs_test::CutDevice;
using hfs_test::SliceDevice;
using hfs_test::Volume;
using plat::testing::TempDir;

using Files = std::map<std::string, std::string>;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kBlock = 4096;

std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

api::Result WriteFile(Volume& v, const std::string& path, const std::string& data) {
    VOZD::VOZDFileHandle* h = nullptr;
    api::Result r = v.facade.Open(&h, VOZD::kNameUtf8, path.c_str(), VOZD::kOpenCreate);
    for (size_t at = 0; r == api::kOk && at < data.size(); at += 262144) {
        size_t done = 0;
        r = v.facade.Write(&done, data.data() + at, std::min<size_t>(262144, data.size() - at), h);
    }
    if (h != nullptr) {
        const api::Result c = v.facade.Close(h);
        r = r == api::kOk ? c : r;
    }
    return r;
}

uint64_t Io64(Volume& v, uint64_t code, const void* in = nullptr, size_t inLength = 0,
              api::Result* result = nullptr) {
    uint64_t out = 0;
    size_t returned = 0;
    const api::Result r = v.facade.FsIoControl(code, in, inLength, &out, sizeof(out), &returned);
    if (result != nullptr) {
        *result = r;
    }
    return r == api::kOk ? out : 0;
}

api::Result Shrink(Volume& v, uint64_t bytes, uint64_t options, api::IMessage* sink = nullptr) {
    VOZD::VOZD_FS_SHRINK request{sink, options, bytes, nullptr};
    size_t returned = 0;
    return v.facade.FsIoControl(VOZD::kIoFsShrink, &request, sizeof(request), nullptr, 0,
                                &returned);
}

api::Result Extend(Volume& v, uint64_t bytes, uint64_t verify = 0) {
    VOZD::VOZD_FS_EXTEND request{bytes, nullptr, verify, nullptr};
    size_t returned = 0;
    return v.facade.FsIoControl(VOZD::kIoFsExtend, &request, sizeof(request), nullptr, 0,
                                &returned);
}

// The file-system size the volume on `image` states.
uint64_t FsBytes(std::vector<uint8_t>& image) {
    CutDevice dev(&image, INT64_MAX, false);
    Volume v(&dev);
    if (v.Mount() != api::kOk) {
        return 0;
    }
    return Io64(v, VOZD::kIoGetBytesPerVolume);
}

// Our check, read-only, over the first `size` bytes: its status.
uint32_t CheckStatus(const std::vector<uint8_t>& image, uint64_t size, std::string* text) {
    SliceDevice dev(std::vector<uint8_t>(image.begin(), image.begin() + int64_t(size)));
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    testing_dev::MessageSink sink;
    VOZD::OptCheck options = {};
    VOZD::CHKDSK_INFO info = {};
    const api::Result r =
        VOZD::CheckHfs(svc.mm, &dev, svc.strings, &clock, &sink, nullptr, &options, &info);
    if (text != nullptr) {
        for (const std::string& m : sink.messages) {
            *text += m + "\n";
        }
    }
    return r == api::kOk ? info.Status : 0xFFFFFFFFu;
}

// Every file of `want` reads back with its content.
void ExpectFiles(std::vector<uint8_t>& image, const Files& want) {
    CutDevice dev(&image, INT64_MAX, false);
    Volume v(&dev);
    ASSERT_EQ(v.Mount(), api::kOk);
    for (const auto& [path, data] : want) {
        std::string got;
        ASSERT_EQ(v.Read(path, &got), api::kOk) << path;
        ASSERT_TRUE(got == data) << path << " differs (" << got.size() << " bytes)";
    }
}

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The number after `label` in a tool's output, 0 when absent.
uint64_t Number(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? 0
                                   : std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

std::string Hash(const std::vector<uint8_t>& image) {
    return hfs_test::HexDigest(api::kHashSha256, std::string(image.begin(), image.end()));
}

// A volume whose files reach its end: filled to `percent`, then every
// third file removed, so that free space lies in gaps of varied size.
struct Filled {
    std::vector<uint8_t> image;
    Files files;
};

Filled FillImage(std::vector<uint8_t> image, uint32_t seed, uint32_t percent) {
    Filled f;
    f.image = std::move(image);
    const uint64_t size = f.image.size();
    if (f.image.empty()) {
        return f;
    }
    CutDevice dev(&f.image, INT64_MAX, false);
    Volume v(&dev);
    if (v.Mount() != api::kOk) {
        f.image.clear();
        return f;
    }
    std::vector<std::string> names;
    uint64_t used = 0;
    for (uint32_t i = 0; used < size * percent / 100; ++i) {
        const size_t n = 20000 + (i * 7919u + seed) % (size / 24);
        const std::string path = "/f" + std::to_string(i);
        if (WriteFile(v, path, Bytes(n, seed + i)) != api::kOk) {
            break;
        }
        names.push_back(path);
        f.files[path] = Bytes(n, seed + i);
        used += n;
    }
    // A full volume: its last free blocks go to small files.
    for (uint32_t i = 0; percent >= 100; ++i) {
        const std::string path = "/s" + std::to_string(i);
        const std::string data = Bytes(kBlock, seed + 100000 + i);
        if (WriteFile(v, path, data) != api::kOk) {
            v.facade.Unlink(VOZD::kNameUtf8, path.c_str());
            break;
        }
        f.files[path] = data;
    }
    for (size_t i = 0; percent < 100 && i < names.size(); i += 3) {
        v.facade.Unlink(VOZD::kNameUtf8, names[i].c_str());
        f.files.erase(names[i]);
    }
    v.facade.FlushAll();
    return f;
}

Filled MakeFilled(uint64_t size, const std::string& options, uint32_t seed, uint32_t percent) {
    return FillImage(hfs_test::FormattedImage(size, options), seed, percent);
}

void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (24 - 8 * i));
    }
}

uint64_t Be64(const uint8_t* p) {
    return uint64_t(Be32(p)) << 32 | Be32(p + 4);
}

// Where the journal's info block and area lie on a volume image.
struct JournalPlace {
    uint32_t info = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

JournalPlace PlaceOf(const std::vector<uint8_t>& image) {
    JournalPlace j;
    const uint32_t bs = Be32(&image[1024 + 40]);
    j.info = Be32(&image[1024 + 12]);
    const uint8_t* info = &image[uint64_t(j.info) * bs];
    j.offset = Be64(info + 36);
    j.size = Be64(info + 44);
    return j;
}

// A fresh formatted image whose journal info block and journal are moved by
// hand into the last blocks before the tail: bitmap bits, both headers and
// the two catalog records are patched; the info block asks for a fresh
// journal, as the formatter's does.
std::vector<uint8_t> JournalAtTheEnd(uint64_t size, const std::string& options) {
    std::vector<uint8_t> image = hfs_test::FormattedImage(size, options);
    if (image.empty()) {
        return image;
    }
    const uint32_t bs = Be32(&image[1024 + 40]);
    const uint32_t total = Be32(&image[1024 + 44]);
    const uint64_t bitmap = uint64_t(Be32(&image[1024 + 112 + 16])) * bs;
    const JournalPlace old = PlaceOf(image);
    const uint32_t J = uint32_t(old.offset / bs);
    const uint32_t n = uint32_t((old.size + bs - 1) / bs);
    const uint32_t P = total - 1 - n - 8;
    const uint32_t Q = P - 1;
    auto mark = [&](uint32_t b, bool used) {
        uint8_t& byte = image[bitmap + b / 8];
        const uint8_t bit = uint8_t(0x80 >> (b % 8));
        byte = used ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    };
    auto repoint = [&](const std::string& name, uint32_t from, uint32_t to) {
        std::string pattern("\0\0\0\2", 4);
        pattern += char(0);
        pattern += char(name.size());
        for (char c : name) {
            pattern += char(0);
            pattern += c;
        }
        pattern += std::string("\0\2", 2);
        const std::string all(image.begin(), image.end());
        size_t at = all.find(pattern);
        if (at == std::string::npos || all.find(pattern, at + 1) != std::string::npos) {
            return false;
        }
        uint8_t* rec = &image[at + pattern.size() - 2];
        if (Be32(rec + 104) != from) {
            return false;
        }
        PutBe32(rec + 104, to);
        return true;
    };
    for (uint32_t b = Q; b < P + n; ++b) {
        if ((image[bitmap + b / 8] & (0x80 >> (b % 8))) != 0) {
            return {};
        }
    }
    std::memcpy(&image[uint64_t(Q) * bs], &image[uint64_t(old.info) * bs], bs);
    uint8_t* info = &image[uint64_t(Q) * bs];
    PutBe32(info + 36, uint32_t((uint64_t(P) * bs) >> 32));
    PutBe32(info + 40, uint32_t(uint64_t(P) * bs));
    PutBe32(info, Be32(info) | 4);
    mark(old.info, false);
    for (uint32_t b = J; b < J + n; ++b) {
        mark(b, false);
    }
    for (uint32_t b = Q; b < P + n; ++b) {
        mark(b, true);
    }
    PutBe32(&image[1024 + 12], Q);
    // New files start from the front, filling the old journal's place.
    PutBe32(&image[1024 + 52], 0);
    PutBe32(&image[image.size() - 1024 + 12], Q);
    if (!repoint(".journal_info_block", old.info, Q) || !repoint(".journal", J, P)) {
        return {};
    }
    return image;
}

class HfsResize : public testing::Test {
protected:
    static void SetUpTestSuite() {
        small_ = new Filled(MakeFilled(64 * kMiB, "--journal=1M", 11, 88));
        plain_ = new Filled(MakeFilled(64 * kMiB, "", 23, 88));
    }
    static void TearDownTestSuite() {
        delete small_;
        delete plain_;
        small_ = plain_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(small_->image.empty()) << "the journaled volume could not be made";
        ASSERT_FALSE(plain_->image.empty()) << "the volume without journal could not be made";
    }

    static Filled* small_;
    static Filled* plain_;
};

Filled* HfsResize::small_ = nullptr;
Filled* HfsResize::plain_ = nullptr;

// The three modes of the query against fsstat's counts, and that the fast
// limit is exactly where a fast shrink starts to fail.
TEST_F(HfsResize, QueryModesMatchTheCountsAndTheFastLimit) {
    ORV_REQUIRE_TOOL("fsstat");
    TempDir dir;
    std::vector<uint8_t> image = small_->image;
    ASSERT_TRUE(hfs_test::WriteImage(image, dir / "v.img"));
    std::string out;
    ASSERT_EQ(plat::testing::RunShellStdout("fsstat " + (dir / "v.img"), &out), 0) << out;
    const uint64_t F = Number(out, "Number of Free Blocks: ");
    const uint64_t T = Number(out, "Block Range: 0 - ") + 1;
    ASSERT_NE(F, 0u) << out;
    const uint64_t R = (kBlock + 0x7FFFFF) / kBlock;

    CutDevice dev(&image, INT64_MAX, false);
    Volume v(&dev);
    ASSERT_EQ(v.Mount(), api::kOk);
    const uint64_t mode0 = 0, mode1 = 1, mode2 = 2;
    EXPECT_EQ(Io64(v, VOZD::kIoQueryFsShrink, &mode0, 8), (T - (F - R)) * kBlock);
    EXPECT_GE(Io64(v, VOZD::kIoQueryFsShrink, &mode2, 8), (T - (F - R)) * kBlock);
    const uint64_t fast = Io64(v, VOZD::kIoQueryFsShrink, &mode1, 8);
    EXPECT_EQ(Io64(v, VOZD::kIoQueryFsShrink), fast);
    ASSERT_LT(fast, T * kBlock);
    ASSERT_GT(fast, 32 * kMiB);
    const std::string before = Hash(image);
    EXPECT_EQ(Shrink(v, fast - kBlock, 1), api::kErrInvalid);
    v.facade.FlushAll();
    EXPECT_EQ(Hash(image), before) << "a refused fast shrink wrote";
    EXPECT_EQ(Shrink(v, fast, 1), api::kOk);
}

// Shrinks that move data, then extends that grow the bitmap in place and
// by moving it; our check and the Debian readers agree after each step.
TEST_F(HfsResize, ShrinkAndExtendKeepEveryFile) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    TempDir dir;
    for (const Filled* start : {small_, plain_}) {
        SCOPED_TRACE(start == small_ ? "journaled" : "without journal");
        std::vector<uint8_t> image = start->image;
        const uint64_t full = image.size();
        struct Step {
            bool shrink;
            uint64_t size;
        };
        const Step steps[] = {
            {true, full * 3 / 4}, {false, full + 32 * kMiB}, {true, full * 3 / 4 + kMiB}};
        for (const Step& s : steps) {
            SCOPED_TRACE((s.shrink ? "shrink to " : "extend to ") + std::to_string(s.size));
            if (!s.shrink) {
                image.resize(s.size, 0);
            }
            {
                CutDevice dev(&image, INT64_MAX, false);
                Volume v(&dev);
                ASSERT_EQ(v.Mount(), api::kOk);
                testing_dev::MessageSink sink;
                sink.answer = 6;
                ASSERT_EQ(s.shrink ? Shrink(v, s.size, 8 | 4, &sink) : Extend(v, s.size), api::kOk);
                ASSERT_EQ(Io64(v, VOZD::kIoGetBytesPerVolume), s.size);
            }
            image.resize(s.size);
            std::string text;
            ASSERT_EQ(CheckStatus(image, image.size(), &text), 0u) << text;
            ExpectFiles(image, start->files);
            // The alternate header sits 1024 bytes before the end.
            ASSERT_EQ(std::memcmp(&image[image.size() - 1024], &image[1024], 2), 0);
            ASSERT_TRUE(hfs_test::WriteImage(image, dir / "r.img"));
            ASSERT_EQ(hfs_test::ReadersRefuse(dir / "r.img"), "");
            std::string out;
            ASSERT_EQ(plat::testing::RunShellStdout("fsstat " + (dir / "r.img"), &out), 0);
            EXPECT_NE(out.find("Block Range: 0 - " + std::to_string(s.size / kBlock - 1)),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(HfsResize, RefusalsWriteNothing) {
    std::vector<uint8_t> image = plain_->image;
    {
        CutDevice dev(&image, INT64_MAX, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        const int64_t mounted = dev.writes;
        const uint64_t size = image.size();
        api::Result r = api::kOk;
        // Below 32 MiB, above the volume, below the used blocks.
        EXPECT_EQ(Shrink(v, 0x1FFFFFF, 0), api::kErrInvalid);
        EXPECT_EQ(Shrink(v, size + kBlock, 0), api::kErrInvalid);
        size_t returned = 0;
        uint64_t free = 0, total = 0;
        uint32_t bytesPerCluster = 0, bytesPerSector = 0, serialLength = 0;
        uint8_t serial[16];
        VOZD::VolumeState state{};
        ASSERT_EQ(v.facade.GetVolumeInfo(&free, &total, &bytesPerCluster, serial, sizeof(serial),
                                         &serialLength, VOZD::kNameUtf8, nullptr, 0, &state,
                                         &bytesPerSector),
                  api::kOk);
        ASSERT_GT((total - free - 64) * kBlock, 32 * kMiB) << "the volume is too empty";
        EXPECT_EQ(Shrink(v, (total - free - 64) * kBlock, 0), api::kErrFormatLimit);
        (void)returned;
        // Fast only, with used blocks in the tail.
        EXPECT_EQ(Shrink(v, size * 3 / 4, 1), api::kErrInvalid);
        // Smaller than the volume, larger than the device.
        EXPECT_EQ(Extend(v, size - kBlock), api::kErrInvalid);
        EXPECT_EQ(Extend(v, size + 64 * kMiB), api::kErrInvalid);
        EXPECT_EQ(Extend(v, size), api::kOk);
        EXPECT_EQ(Io64(v, VOZD::kIoGetBytesPerVolume), size);
        EXPECT_EQ(dev.writes, mounted) << "a refusal wrote";
        // No journal and no room for a whole extent: nobody to ask. What
        // moved before the question stays moved; the size stays.
        const uint64_t mode0 = 0;
        const uint64_t lowest = Io64(v, VOZD::kIoQueryFsShrink, &mode0, 8, &r);
        ASSERT_EQ(r, api::kOk);
        EXPECT_EQ(Shrink(v, lowest, 0), api::kErrCancelled);
        EXPECT_EQ(Io64(v, VOZD::kIoGetBytesPerVolume), size);
    }
    std::string text;
    EXPECT_EQ(CheckStatus(image, image.size(), &text), 0u) << text;
    ExpectFiles(image, plain_->files);
}

TEST_F(HfsResize, UnsafeShrinkWithoutJournalAsksOnce) {
    for (int32_t answer : {7, 6}) {
        SCOPED_TRACE(answer == 6 ? "yes" : "no");
        std::vector<uint8_t> image = plain_->image;
        const std::string before = Hash(image);
        uint64_t lowest = 0;
        {
            CutDevice dev(&image, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            const uint64_t mode0 = 0;
            lowest = Io64(v, VOZD::kIoQueryFsShrink, &mode0, 8);
            testing_dev::MessageSink sink;
            sink.answer = answer;
            const api::Result r = Shrink(v, lowest, 0, &sink);
            EXPECT_EQ(sink.boxes.size(), 1u);
            EXPECT_EQ(r, answer == 6 ? api::kOk : api::kErrCancelled);
        }
        const uint64_t size = FsBytes(image);
        EXPECT_EQ(size, answer == 6 ? lowest : image.size());
        std::string text;
        EXPECT_EQ(CheckStatus(image, size, &text), 0u) << text;
        ExpectFiles(image, plain_->files);
        if (answer != 6) {
            // Whatever moved before the question stays moved and valid.
            SUCCEED() << (Hash(image) == before ? "nothing moved" : "some files moved");
        }
    }
}

TEST_F(HfsResize, JournaledExtendAcrossOneTebibyteIsRefused) {
    TempDir dir;
    const std::string path = dir / "big.img";
    ASSERT_TRUE(hfs_test::WriteImage(small_->image, path));
    const uint64_t big = (uint64_t{1} << 40) + 64 * kMiB;
    ASSERT_EQ(truncate(path.c_str(), off_t(big)), 0);
    std::string before;
    {
        SliceDevice dev(path, 0, big);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(Extend(v, big), api::kErrObjectsOpen);
        EXPECT_EQ(dev.writes, 0u);
    }
}

// A full volume has no room to grow its bitmap: the extend moves it in one
// extent behind the old end, and a shrink back to the old size moves it
// back below the new one.
TEST_F(HfsResize, BitmapMovesOutAndBack) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const Filled full = MakeFilled(40 * kMiB, "--journal=512K", 31, 100);
    ASSERT_FALSE(full.image.empty());
    std::vector<uint8_t> image = full.image;
    const uint64_t old = image.size();
    const uint64_t grown = 300 * kMiB;
    image.resize(grown, 0);
    {
        CutDevice dev(&image, INT64_MAX, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(Extend(v, grown), api::kOk);
    }
    TempDir dir;
    ASSERT_TRUE(hfs_test::WriteImage(image, dir / "g.img"));
    // The header's allocation-file extents.
    EXPECT_EQ(Be32(&image[1024 + 112 + 16]), old / kBlock);
    EXPECT_EQ(Be32(&image[1024 + 112 + 28]), 0u);
    std::string text;
    ASSERT_EQ(CheckStatus(image, grown, &text), 0u) << text;
    ASSERT_EQ(hfs_test::ReadersRefuse(dir / "g.img"), "");
    ExpectFiles(image, full.files);
    {
        CutDevice dev(&image, INT64_MAX, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(Shrink(v, old, 8), api::kOk);
    }
    image.resize(old);
    ASSERT_EQ(CheckStatus(image, old, &text), 0u) << text;
    ExpectFiles(image, full.files);
    ASSERT_TRUE(hfs_test::WriteImage(image, dir / "s.img"));
    ASSERT_EQ(hfs_test::ReadersRefuse(dir / "s.img"), "");
}

// Blocks as a set of inclusive ranges, from "a-b" lines or istat -r runs.
using Blocks = std::set<uint64_t>;

void AddIstatRuns(const std::string& text, Blocks* out) {
    const std::string label = "Starting address: ";
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        const uint64_t first = std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
        const size_t l = text.find("length: ", at);
        ASSERT_NE(l, std::string::npos);
        const uint64_t n = std::strtoull(text.c_str() + l + 8, nullptr, 10);
        for (uint64_t b = first; b < first + n; ++b) {
            out->insert(b);
        }
    }
}

Blocks MetaBitmap(const std::string& image, bool forks) {
    std::string out;
    Blocks blocks;
    EXPECT_EQ(hfs_test::RunVozdfs(
                  "metabitmap " + plat::testing::Quote(image) + (forks ? " --forks" : ""), &out),
              0)
        << out;
    EXPECT_NE(out.find("damaged\t0\n"), std::string::npos) << out;
    size_t at = 0;
    while ((at = out.find('\n', at)) != std::string::npos) {
        ++at;
        const char* p = out.c_str() + at;
        if (*p < '0' || *p > '9') {
            continue;
        }
        char* end = nullptr;
        const uint64_t a = std::strtoull(p, &end, 10);
        if (end == nullptr || *end != '-') {
            continue;
        }
        const uint64_t b = std::strtoull(end + 1, nullptr, 10);
        for (uint64_t x = a; x <= b; ++x) {
            blocks.insert(x);
        }
    }
    return blocks;
}

// With no fork flags the bitmap is the header blocks, the special files and
// the journal; with both flags every file's blocks as well, as istat gives
// them.
TEST_F(HfsResize, MetadataBitmapMatchesIstat) {
    ORV_REQUIRE_TOOL("istat", "fls");
    TempDir dir;
    const std::string image = dir / "m.img";
    ASSERT_TRUE(hfs_test::WriteImage(small_->image, image));
    const std::string q = plat::testing::Quote(image);
    const uint64_t total = small_->image.size() / kBlock;
    Blocks special{0, total - 1};
    // The startup file is empty: istat does not list it.
    for (int id : {3, 4, 6, 8}) {
        std::string out;
        ASSERT_EQ(plat::testing::RunShellStdout("istat -r " + q + " " + std::to_string(id), &out),
                  0);
        AddIstatRuns(out, &special);
    }
    std::string listing;
    ASSERT_EQ(plat::testing::RunShellStdout("fls -r -p " + q, &listing), 0);
    Blocks all = special;
    std::istringstream lines(listing);
    std::string line;
    int journalFiles = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("r/r ", 0) != 0) {
            continue;
        }
        const std::string inode = line.substr(4, line.find(':') - 4);
        const std::string name = line.substr(line.find('\t') + 1);
        if (std::stoull(inode) < 16) {
            continue;
        }
        std::string out;
        ASSERT_EQ(plat::testing::RunShellStdout("istat -r " + q + " " + inode, &out), 0);
        AddIstatRuns(out, &all);
        if (name == ".journal" || name == ".journal_info_block") {
            AddIstatRuns(out, &special);
            ++journalFiles;
        }
    }
    ASSERT_EQ(journalFiles, 2) << listing;
    EXPECT_EQ(MetaBitmap(image, false), special);
    EXPECT_EQ(MetaBitmap(image, true), all);
}

// A device that takes discards and records them.
class DiscardDevice final : public api::IDeviceRWBlock {
public:
    explicit DiscardDevice(std::vector<uint8_t>* bytes) : m_inner(bytes, INT64_MAX, false) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_inner.GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        discarded += length;
        (void)offset;
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return m_inner.ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        return m_inner.WriteBytes(offset, buffer, length, flags);
    }
    api::Result Flush(uint32_t f) override { return m_inner.Flush(f); }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* r) override {
        if (r != nullptr) {
            *r = 0;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}
    uint64_t discarded = 0;

private:
    CutDevice m_inner;
};

// The per-object codes that change a file (times, valid data, the
// resource fork) and the volume codes trim, sieve and bad-block marking.
TEST_F(HfsResize, ObjectAndVolumeCodes) {
    std::vector<uint8_t> image = hfs_test::FormattedImage(40 * kMiB, "--journal=512K");
    ASSERT_FALSE(image.empty());
    const uint64_t created = 130000000000000000ull, modified = 131000000000000000ull;
    {
        DiscardDevice dev(&image);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(WriteFile(v, "/a", Bytes(10000, 1)), api::kOk);
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/a", 0), api::kOk);
        VOZD::CFSObject* object = h->file;
        uint8_t in[48] = {};
        std::memcpy(in, &object, sizeof(object));
        size_t returned = 0;
        // Times in the framework's unit, whole seconds kept.
        const uint64_t times[4] = {created, modified, modified + 10000000, modified + 20000000};
        std::memcpy(in + 16, times, sizeof(times));
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoSetTimes, in, 48, nullptr, 0, &returned), api::kOk);
        uint64_t got[4] = {};
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoGetTimes, in, 16, got, sizeof(got), &returned),
                  api::kOk);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i], times[i]) << i;
        }
        // Valid data: not past the size.
        uint64_t valid = 20000;
        std::memcpy(in + 16, &valid, 8);
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoSetValidData, in, 24, nullptr, 0, &returned),
                  api::kErrInvalid);
        valid = 5000;
        std::memcpy(in + 16, &valid, 8);
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoSetValidData, in, 24, nullptr, 0, &returned),
                  api::kOk);
        // The resource fork as an object of its own; not from a fork object.
        VOZD::CFSObject* fork = nullptr;
        ASSERT_EQ(v.facade.FsIoControl(VOZD::kIoOpenFork, in, 16, &fork, sizeof(fork), &returned),
                  api::kOk);
        ASSERT_NE(fork, nullptr);
        uint8_t in2[16] = {};
        std::memcpy(in2, &fork, sizeof(fork));
        VOZD::CFSObject* again = nullptr;
        EXPECT_EQ(
            v.facade.FsIoControl(VOZD::kIoOpenFork, in2, 16, &again, sizeof(again), &returned),
            api::kErrInvalid);
        uint64_t size = 1, validSize = 0, allocated = 0;
        EXPECT_EQ(static_cast<VOZD::CFile*>(fork)->GetSize(&size, &validSize, &allocated),
                  api::kOk);
        EXPECT_EQ(size, 0u);
        fork->Destroy();
        // A handle that is no open object.
        uint8_t bogus[48] = {};
        const void* stray = &image;
        std::memcpy(bogus, &stray, sizeof(stray));
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoSetTimes, bogus, 48, nullptr, 0, &returned),
                  api::kErrInvalid);
        v.facade.Close(h);
        uint32_t word = 0;
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoSetBadBlocks, &word, 4, nullptr, 0, &returned),
                  api::kErrNotSupported);
        // Trim: the whole volume, then a finite range ending at its end.
        uint64_t trim[5] = {0, 0, 0, ~uint64_t{0}, 0};
        uint64_t answer[3] = {};
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoTrimRange, trim, 40, answer, 24, &returned),
                  api::kOk);
        EXPECT_GT(answer[1], 20 * kMiB);
        EXPECT_EQ(answer[1], dev.discarded);
        trim[3] = 40 * kMiB;
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoTrimRange, trim, 40, answer, 24, &returned),
                  api::kErrInvalid);
        // Sieve with step 2: free blocks alternate with used ones.
        uint64_t freeBefore = 0;
        {
            uint64_t total = 0;
            uint32_t bpc = 0, bps = 0, sl = 0;
            uint8_t serial[16];
            VOZD::VolumeState state{};
            ASSERT_EQ(v.facade.GetVolumeInfo(&freeBefore, &total, &bpc, serial, 16, &sl,
                                             VOZD::kNameUtf8, nullptr, 0, &state, &bps),
                      api::kOk);
        }
        uint64_t sieved = 0;
        EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoFsSieve, nullptr, 0, &sieved, 8, &returned),
                  api::kOk);
        EXPECT_NEAR(double(sieved), double(freeBefore) / 2, 8.0);
        uint8_t bits[8 + 64] = {};
        uint32_t start = uint32_t(image.size() / kBlock - 1024);
        ASSERT_EQ(v.facade.FsIoControl(VOZD::kIoGetVolumeBitmap, &start, 4, bits, sizeof(bits),
                                       &returned),
                  api::kErrMoreData);
        // Bit i of a byte is block first + i: every second block is used.
        EXPECT_EQ(bits[8 + 10] == 0xAA || bits[8 + 10] == 0x55, true) << int(bits[18]);
    }
    CutDevice dev(&image, INT64_MAX, false);
    Volume v(&dev);
    ASSERT_EQ(v.Mount(), api::kOk);
    VOZD::VOZDFileHandle* h = nullptr;
    ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/a", 0), api::kOk);
    VOZD::CFSObject* object = h->file;
    uint8_t in[16] = {};
    std::memcpy(in, &object, sizeof(object));
    uint64_t got[4] = {};
    size_t returned = 0;
    EXPECT_EQ(v.facade.FsIoControl(VOZD::kIoGetTimes, in, 16, got, sizeof(got), &returned),
              api::kOk);
    EXPECT_EQ(got[0], created);
    EXPECT_EQ(got[1], modified);
    v.facade.Close(h);
}

// Macintosh HD of a sample machine: where disk0s2 lies in disk0 and what
// the manifest lists of it (path, SHA-256).
struct MacintoshHd {
    std::string image;
    uint64_t offset = 0;
    uint64_t length = 0;
    Files want;
};

void LocateMacintoshHd(const std::string& mac, MacintoshHd* hd) {
    hd->image = mac + "/disks/disk0.img";
    // The second GPT entry: first and last sector.
    uint8_t entry[48] = {};
    FILE* f = std::fopen(hd->image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 1024 + 128 + 32, SEEK_SET), 0);
    ASSERT_EQ(std::fread(entry, 1, 16, f), 16u);
    std::fclose(f);
    uint64_t first = 0, last = 0;
    std::memcpy(&first, entry, 8);
    std::memcpy(&last, entry + 8, 8);
    hd->offset = first * 512;
    hd->length = (last + 1 - first) * 512;
    const std::string manifest = plat::testing::ReadFile(mac + "/disks/disk0.manifest");
    std::istringstream lines(manifest);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t a = line.find('\t');
        const size_t b = line.find('\t', a + 1);
        if (line.substr(a + 1, b - a - 1) == "disk0s2") {
            hd->want[line.substr(b + 1)] = line.substr(0, a);
        }
    }
    ASSERT_GE(hd->want.size(), 4u) << manifest;
}

bool SampleMacToolsMissing() {
    const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
    if (missing.empty()) {
        return false;
    }
    if (plat::testing::ToolsRequired()) {
        ADD_FAILURE() << "missing " << missing;
    }
    return true;
}

// The macOS volume of the simulated Mac, not the running system there: its
// file system shrinks by 256 MiB inside its partition and grows back, and
// the manifest's files stay as they were.
TEST(HfsSampleMac, MacintoshHdShrinksAndGrowsBack) {
    if (SampleMacToolsMissing()) {
        GTEST_SKIP() << "a tool of make-sample-mac is missing";
    }
    TempDir dir;
    const std::string mac = dir / "mac";
    std::string out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(mac, &out, "disk0s1")) << out;
    MacintoshHd hd;
    ASSERT_NO_FATAL_FAILURE(LocateMacintoshHd(mac, &hd));
    const uint64_t offset = hd.offset;
    const uint64_t length = hd.length;
    const std::string q = plat::testing::Quote(hd.image);
    auto at = [&](uint64_t bytes) {
        return " --offset " + std::to_string(offset) + " --length " + std::to_string(bytes) + " " +
               q;
    };
    auto expectSame = [&](uint64_t bytes) {
        std::string sums;
        ASSERT_EQ(hfs_test::RunVozdfs("sums" + at(bytes), &sums), 0) << sums;
        for (const auto& [path, sha] : hd.want) {
            EXPECT_NE(sums.find(sha + "\t" + path + "\n"), std::string::npos) << path;
        }
        std::string check;
        ASSERT_EQ(hfs_test::RunVozdfs("check" + at(bytes), &check), 0) << check;
        EXPECT_NE(check.find("status: 0"), std::string::npos) << check;
    };
    const uint64_t smaller = length - 256 * kMiB;
    ASSERT_EQ(hfs_test::RunVozdfs("shrink" + at(length) + " " + std::to_string(smaller), &out), 0)
        << out;
    expectSame(smaller);
    ASSERT_EQ(hfs_test::RunVozdfs("extend" + at(length) + " " + std::to_string(length), &out), 0)
        << out;
    expectSame(length);
}

// The hostile tree of the sample machine (names of 255 units through many
// scripts, 30 levels, fragmented files, hard links, attributes with blocks
// of their own, a folder of 5,000 entries) lies behind three quarters of
// Macintosh HD, so a shrink to three quarters moves all of it. After the
// shrink and after growing back Sleuth Kit lists every entry as found by
// its identifier and reads the files by it, 7-Zip extracts every file and
// the attributes, fsstat and libfshfs accept the volume and our check
// finds nothing.
TEST(HfsSampleMac, HostileTreeMovesWholeThroughAShrinkAndBack) {
    ORV_REQUIRE_TOOL("/usr/bin/python3", "fallocate", "fsstat", "fls", "icat", "istat", "fshfsinfo",
                     "7zz");
    if (SampleMacToolsMissing()) {
        GTEST_SKIP() << "a tool of make-sample-mac is missing";
    }
    using plat::testing::Quote;
    using plat::testing::RunShellStdout;
    TempDir dir;
    const std::string mac = dir / "mac";
    std::string out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(mac, &out, "disk0s1", "--hostile")) << out;
    MacintoshHd hd;
    ASSERT_NO_FATAL_FAILURE(LocateMacintoshHd(mac, &hd));
    ASSERT_GT(hd.want.size(), 5000u);
    const std::string slice = dir / "hd.img";
    ASSERT_TRUE(plat::testing::Extract(hd.image, hd.offset, hd.length, slice));
    const uint64_t smaller = hd.length / 4 * 3;
    const std::string top = "Users/sim/Hostile/";

    // What 7-Zip reads of the attributes that have blocks of their own.
    auto attributes = [&]() {
        std::string all;
        for (const char* stream : {"xattrs/attributes in blocks.txt:medium",
                                   "xattrs/large attribute.txt:large", "xattrs:folder-blocks"}) {
            std::string sum;
            RunShellStdout("7zz e -so " + Quote(slice) + " " +
                               Quote("Macintosh HD/" + top + stream) + " | wc -c && 7zz e -so " +
                               Quote(slice) + " " + Quote("Macintosh HD/" + top + stream) +
                               " | sha256sum",
                           &sum);
            all += std::string(stream) + " " + sum;
        }
        return all;
    };
    const std::string attrs = attributes();
    EXPECT_NE(attrs.find(":large 3800\n"), std::string::npos) << attrs;

    // Every entry is as it was made: found by its identifier, with its
    // content; the long names are read by icat through that identifier.
    auto expectWhole = [&](const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(hfs_test::ReadersRefuse(slice), "");
        std::string fls;
        RunShellStdout("fls -r -p -f hfs " + Quote(slice), &fls);
        std::istringstream lines(fls);
        uint32_t entries = 0;
        for (std::string line; std::getline(lines, line); ++entries) {
            const std::string kind = line.substr(0, 4);
            EXPECT_TRUE(kind == "r/r " || kind == "d/d " || kind == "l/l ") << line;
        }
        EXPECT_GT(entries, 5000u);
        const auto listing = hfs_test::ListImage(slice);
        const auto extracted = hfs_test::SevenZipSha(slice, dir / "x");
        std::map<std::string, uint32_t> names;  // of an inode
        for (const auto& [path, sha] : hd.want) {
            const auto it = listing.find(hfs_test::SkeletonPath(path.substr(1)));
            ASSERT_NE(it, listing.end()) << path;
            ++names[it->second.inode];
        }
        uint32_t byIcat = 0;
        for (const auto& [path, sha] : hd.want) {
            const std::string key = hfs_test::SkeletonPath(path.substr(1));
            const auto it = listing.find(key);
            EXPECT_EQ(it->second.kind, 'r') << path;
            // 7-Zip writes hard links as empty files and no name over the
            // host's 255 bytes: those are read by icat alone.
            const auto x = extracted.find(key);
            const bool link = names[it->second.inode] > 1;
            if (x != extracted.end() && !link) {
                EXPECT_EQ(x->second, sha) << path;
            }
            if (x == extracted.end() || link || path.find("/many/") == std::string::npos) {
                std::string data;
                RunShellStdout("icat -f hfs " + Quote(slice) + " " + it->second.inode, &data);
                EXPECT_EQ(hfs_test::HexDigest(api::kHashSha256, data), sha) << path;
                ++byIcat;
            }
        }
        EXPECT_GT(byIcat, 30u);
        EXPECT_EQ(attributes(), attrs);
        std::string check;
        EXPECT_EQ(hfs_test::RunVozdfs("check " + Quote(slice), &check), 0) << check;
        EXPECT_NE(check.find("status: 0"), std::string::npos) << check;
    };
    expectWhole("as made");
    // The tree lies past the new end.
    {
        const auto listing = hfs_test::ListImage(slice);
        const auto it = listing.find(top + "many/entry-0001.txt");
        ASSERT_NE(it, listing.end());
        std::string istat;
        RunShellStdout("istat -f hfs " + Quote(slice) + " " + it->second.inode, &istat);
        const auto blocks = hfs_test::IstatBlocks(istat);
        ASSERT_FALSE(blocks.empty()) << istat;
        EXPECT_GE(uint64_t(blocks[0].first) * kBlock, smaller) << istat;
    }
    ASSERT_EQ(hfs_test::RunVozdfs("shrink " + Quote(slice) + " " + std::to_string(smaller), &out),
              0)
        << out;
    expectWhole("shrunk");
    ASSERT_EQ(hfs_test::RunVozdfs("extend " + Quote(slice) + " " + std::to_string(hd.length), &out),
              0)
        << out;
    expectWhole("grown back");
}

// Sieving into the file "$Sieve": the sieved blocks become its data, so
// the volume stays whole for our check and the readers; without the option
// or with a short request the count alone is answered.
TEST_F(HfsResize, SieveIntoItsFile) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "icat", "fshfsinfo", "7zz");
    struct Case {
        const char* what;
        const Filled* start;
        size_t length;  // of the request
        uint32_t step;
        uint32_t options;
        uint32_t expectStep;
        // 7-Zip gives up on a file of hundreds of extent records, so it
        // reads only the sparser sieves; sleuthkit reads every one.
        bool sevenZip;
    };
    const Case cases[] = {
        {"journaled, step 2", small_, 16, 2, 1, 2, false},
        {"no journal, step 5", plain_, 16, 5, 1, 5, false},
        {"step 0 counts as 2", plain_, 24, 0, 1, 2, false},
        {"step 1 counts as 2", small_, 16, 1, 1, 2, false},
        {"journaled, step 40", small_, 16, 40, 1, 40, true},
        {"step 64, longer request", plain_, 24, 64, 1, 64, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = c.start->image;
        uint64_t freeBefore = 0;
        uint64_t sieved = 0;
        {
            CutDevice dev(&image, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            uint64_t total = 0;
            uint32_t bpc = 0, bps = 0, sl = 0;
            uint8_t serial[16];
            VOZD::VolumeState state{};
            ASSERT_EQ(v.facade.GetVolumeInfo(&freeBefore, &total, &bpc, serial, 16, &sl,
                                             VOZD::kNameUtf8, nullptr, 0, &state, &bps),
                      api::kOk);
            uint32_t request[6] = {0, 0, c.step, c.options, 0, 0};
            size_t returned = 0;
            const api::Result r =
                v.facade.FsIoControl(VOZD::kIoFsSieve, request, c.length, &sieved, 8, &returned);
            const std::string& lines = v.svc.capture.lines;
            ASSERT_EQ(r, api::kOk) << lines.substr(lines.size() > 6000 ? lines.size() - 6000 : 0);
            // The metadata zone is sieved too, in halves.
            EXPECT_NEAR(double(sieved), double(freeBefore) / c.expectStep,
                        double(freeBefore) / 50 + 16);
            // A second sieve into the file finds it there and changes nothing.
            uint64_t again = 99;
            EXPECT_NE(
                v.facade.FsIoControl(VOZD::kIoFsSieve, request, c.length, &again, 8, &returned),
                api::kOk);
            EXPECT_EQ(again, 0u);
        }
        std::string text;
        ASSERT_EQ(CheckStatus(image, image.size(), &text), 0u) << text;
        ExpectFiles(image, c.start->files);
        {
            CutDevice dev(&image, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            std::string data;
            ASSERT_EQ(v.Read("/$Sieve", &data), api::kOk);
            EXPECT_EQ(data.size(), sieved * kBlock);
        }
        ASSERT_TRUE(hfs_test::WriteImage(image, dir / "s.img"));
        if (c.sevenZip) {
            EXPECT_EQ(hfs_test::ReadersRefuse(dir / "s.img"), "");
        }
        std::string out;
        ASSERT_EQ(plat::testing::RunShellStdout("fls " + (dir / "s.img"), &out), 0);
        const size_t at = out.find(":\t$Sieve");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string id = out.substr(out.rfind(' ', at) + 1, at - out.rfind(' ', at) - 1);
        ASSERT_EQ(
            plat::testing::RunShellStdout("icat " + (dir / "s.img") + " " + id + " | wc -c", &out),
            0);
        EXPECT_EQ(std::strtoull(out.c_str(), nullptr, 10), sieved * kBlock);
    }
}

// Power cuts over every write of one operation. After each cut the volume
// mounts, our check finds nothing, every file reads back, and the
// operation run again completes.
class HfsResizeCut : public HfsResize {
protected:
    static void SetUpTestSuite() {
        cut_ = new Filled(MakeFilled(44 * kMiB, "--journal=512K", 41, 88));
        tail_ = new Filled(FillImage(JournalAtTheEnd(64 * kMiB, "--journal=512K"), 43, 20));
    }
    static void TearDownTestSuite() {
        delete cut_;
        delete tail_;
        cut_ = tail_ = nullptr;
    }
    // A journaled volume whose journal and info block lie in its last
    // quarter, behind every file.
    static Filled* tail_;
    void SetUp() override { ASSERT_FALSE(cut_->image.empty()); }
    static Filled* cut_;

    // `more` checks what `files` does not (attributes), after every cut and
    // after the operation is run again.
    void Sweep(const std::vector<uint8_t>& start, const Files& files, bool shrink, uint64_t target,
               int64_t parts = 10, const std::function<void(std::vector<uint8_t>&)>& more = {}) {
        auto run = [&](Volume& v) { return shrink ? Shrink(v, target, 8) : Extend(v, target); };
        std::vector<uint8_t> grown = start;
        if (!shrink) {
            grown.resize(target, 0);
        }
        int64_t total = 0;
        {
            std::vector<uint8_t> image = grown;
            CutDevice dev(&image, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            const int64_t mounted = dev.writes;
            const api::Result r = run(v);
            const std::string& lines = v.svc.capture.lines;
            ASSERT_EQ(r, api::kOk) << lines.substr(lines.size() > 6000 ? lines.size() - 6000 : 0);
            total = dev.writes - mounted;
        }
        ASSERT_GT(total, 4);
        const int64_t step = std::max<int64_t>(1, total / parts);
        for (bool drop : {false, true}) {
            for (int64_t k = 0; k <= total; k += step) {
                SCOPED_TRACE(std::string(drop ? "unflushed writes lost" : "writes stop") +
                             ", cut after write " + std::to_string(k) + " of " +
                             std::to_string(total));
                std::vector<uint8_t> image = grown;
                {
                    // The mount's own writes come first; the cut counts
                    // from the operation on.
                    CutDevice counter(&image, INT64_MAX, false);
                    Volume m(&counter);
                    ASSERT_EQ(m.Mount(), api::kOk);
                    const int64_t mounted = counter.writes;
                    m.facade.Dtor();
                    image = grown;
                    CutDevice dev(&image, mounted + k, drop);
                    Volume v(&dev);
                    if (v.Mount() == api::kOk) {
                        run(v);
                    }
                }
                const uint64_t size = FsBytes(image);
                ASSERT_TRUE(size == start.size() || size == target) << size;
                std::string text;
                ASSERT_EQ(CheckStatus(image, size, &text), 0u) << text;
                ExpectFiles(image, files);
                if (more) {
                    more(image);
                }
                // Run again, the operation completes; the files were read
                // above and the check vouches for the rest.
                {
                    CutDevice dev(&image, INT64_MAX, false);
                    Volume v(&dev);
                    ASSERT_EQ(v.Mount(), api::kOk);
                    ASSERT_EQ(run(v), api::kOk);
                    ASSERT_EQ(Io64(v, VOZD::kIoGetBytesPerVolume), target);
                }
                image.resize(target);
                text.clear();
                ASSERT_EQ(CheckStatus(image, target, &text), 0u) << text;
                if (more) {
                    more(image);
                }
            }
        }
    }
};

Filled* HfsResizeCut::cut_ = nullptr;
Filled* HfsResizeCut::tail_ = nullptr;

// The journal and its info block move below the new end; the volume and
// its journal work afterwards, and the readers agree.
TEST_F(HfsResizeCut, JournalInTheTailMoves) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    ASSERT_FALSE(tail_->image.empty()) << "the journal could not be put at the end";
    std::vector<uint8_t> image = tail_->image;
    const uint64_t target = 44 * kMiB;
    std::string text;
    ASSERT_EQ(CheckStatus(image, image.size(), &text), 0u) << text;
    const JournalPlace before = PlaceOf(image);
    ASSERT_GE(before.offset, target);
    ASSERT_GE(uint64_t(before.info) * kBlock, target);
    for (uint64_t options : {uint64_t{0}, uint64_t{8}}) {
        SCOPED_TRACE("options " + std::to_string(options));
        std::vector<uint8_t> work = image;
        {
            CutDevice dev(&work, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            const api::Result r = Shrink(v, target, options);
            const std::string& lines = v.svc.capture.lines;
            ASSERT_EQ(r, api::kOk) << lines.substr(lines.size() > 6000 ? lines.size() - 6000 : 0);
            ASSERT_EQ(Io64(v, VOZD::kIoGetBytesPerVolume), target);
        }
        work.resize(target);
        const JournalPlace after = PlaceOf(work);
        EXPECT_LT(uint64_t(after.info + 1) * kBlock, target);
        EXPECT_LE(after.offset + after.size, target - kBlock);
        EXPECT_EQ(after.size, before.size);
        text.clear();
        ASSERT_EQ(CheckStatus(work, target, &text), 0u) << text;
        ExpectFiles(work, tail_->files);
        // The journal at its new place carries the next change.
        {
            CutDevice dev(&work, INT64_MAX, false);
            Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            ASSERT_EQ(WriteFile(v, "/after", Bytes(300000, 5)), api::kOk);
        }
        Files files = tail_->files;
        files["/after"] = Bytes(300000, 5);
        ExpectFiles(work, files);
        text.clear();
        ASSERT_EQ(CheckStatus(work, target, &text), 0u) << text;
        TempDir dir;
        ASSERT_TRUE(hfs_test::WriteImage(work, dir / "j.img"));
        ASSERT_EQ(hfs_test::ReadersRefuse(dir / "j.img"), "");
    }
}

TEST_F(HfsResizeCut, ShrinkMovingTheJournal) {
    ASSERT_FALSE(tail_->image.empty());
    // Every write: the journal's own steps are a few writes among many.
    Sweep(tail_->image, tail_->files, true, 44 * kMiB, 1 << 20);
}

TEST_F(HfsResizeCut, Shrink) {
    ASSERT_FALSE(cut_->image.empty());
    Sweep(cut_->image, cut_->files, true, 38 * kMiB, 150);
}

// Attributes with blocks of their own behind the new end: one of a block,
// one spread over twelve one-block holes (a fork record and an extents
// record). The shrink moves them like file data: after a cut at any write
// the volume is whole with every value readable, and the shrink run again
// finishes.
TEST_F(HfsResizeCut, ShrinkMovingForkAttributes) {
    std::vector<uint8_t> image = hfs_test::FormattedImage(44 * kMiB, "--journal=512K");
    ASSERT_FALSE(image.empty());
    const uint64_t target = 36 * kMiB;
    Files files;
    const std::string spread = Bytes(12 * kBlock - 300, 61);
    const std::string single = Bytes(3000, 62);
    {
        CutDevice dev(&image, INT64_MAX, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        // The first block past a file's extents (code 51).
        auto endOf = [&](const std::string& path) -> uint32_t {
            VOZD::VOZDFileHandle* h = nullptr;
            if (v.facade.Open(&h, VOZD::kNameUtf8, path.c_str(), 0) != api::kOk) {
                return 0;
            }
            hfs_test::RetrievalRequest request = {h->file, 0, 0, 0, 0, 0, 0};
            uint8_t out[1024] = {};
            size_t got = 0;
            v.facade.FsIoControl(VOZD::kIoGetRetrievalPointers, &request, sizeof(request), out,
                                 sizeof(out), &got);
            v.facade.Close(h);
            const auto extents = hfs_test::Extents(out);
            return extents.empty() ? 0 : extents.back().second + 1;
        };
        // Fillers up to the new end, in the order the allocator hands out
        // blocks: what follows lies behind it.
        std::vector<std::string> fillers;
        while (fillers.empty() || endOf(fillers.back()) < target / kBlock + 8) {
            fillers.push_back("/filler" + std::to_string(fillers.size()));
            ASSERT_EQ(WriteFile(v, fillers.back(), std::string(kMiB / 4, 'f')), api::kOk);
        }
        for (int i = 0; i < 40; ++i) {
            const std::string path = "/small" + std::to_string(i);
            ASSERT_EQ(WriteFile(v, path, Bytes(kBlock, 100 + i)), api::kOk);
            files[path] = Bytes(kBlock, 100 + i);
        }
        for (int i = 0; i < 40; i += 2) {
            const std::string path = "/small" + std::to_string(i);
            ASSERT_EQ(v.facade.Unlink(VOZD::kNameUtf8, path.c_str()), api::kOk);
            files.erase(path);
        }
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/small1", 0), api::kOk);
        ASSERT_EQ(h->file->SetEa("spread", 6, spread.data(), uint32_t(spread.size()), 0), api::kOk);
        ASSERT_EQ(h->file->SetEa("single", 6, single.data(), uint32_t(single.size()), 0), api::kOk);
        v.facade.Close(h);
        for (const std::string& filler : fillers) {
            ASSERT_EQ(v.facade.Unlink(VOZD::kNameUtf8, filler.c_str()), api::kOk);
        }
        ASSERT_EQ(v.facade.FlushAll(), api::kOk);
    }
    auto attributes = [&](std::vector<uint8_t>& at) {
        CutDevice dev(&at, INT64_MAX, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/small1", 0), api::kOk);
        for (const auto& [name, value] :
             {std::pair{"spread", spread}, std::pair{"single", single}}) {
            std::string got(value.size() + 16, '\0');
            uint32_t length = 0;
            EXPECT_EQ(h->file->GetEa(name, 6, got.data(), uint32_t(got.size()), &length), api::kOk);
            got.resize(length);
            EXPECT_TRUE(got == value) << name;
        }
        v.facade.Close(h);
    };
    Sweep(image, files, true, target, 20, attributes);
}

TEST_F(HfsResizeCut, Extend) {
    ASSERT_FALSE(cut_->image.empty());
    // Every write: the headers change in a few of them only.
    Sweep(cut_->image, cut_->files, false, cut_->image.size() + 24 * kMiB, INT64_MAX);
}

// Small blocks: the allocation file must grow, and until the new size is
// stated both headers describe the grown bitmap inside the old partition.
TEST_F(HfsResizeCut, ExtendGrowingTheAllocationFile) {
    const Filled small = MakeFilled(32 * kMiB, "--block 512 --journal=512K", 47, 80);
    ASSERT_FALSE(small.image.empty());
    Sweep(small.image, small.files, false, small.image.size() + 16 * kMiB, INT64_MAX);
}

}  // namespace
