// Compressed file data: an image mkfs.btrfs made, whose files a test-only
// rewriter turned into zlib, LZO and zstd extents, passes btrfs check with
// data checksums and restores to the source before our reads are compared
// with it; damaged streams, LZO framing and oversized extents are refused.
#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/btrfs/btrfs_extent.h"
#include "vozd/src/btrfs/btrfs_inode.h"
#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/btrfs/tests/btrfs_rewriter.h"
#include "vozd/src/btrfs/tests/btrfs_test_util.h"

namespace {

using btrfs_test::Codec;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using namespace VOZD::Btrfs;
using VOZD::Result;

// Names the tools that SetUp asks for. SetUpTestSuite tests for the same two and leaves without an
// image when one is missing, so the two lists have to stay alike.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.btrfs", "btrfs")

// Text of few distinct words: it compresses, and no two runs are alike.
std::string Text(size_t length, uint32_t seed) {
    // The standard fixes the output sequence of mt19937, and taking remainders avoids the library
    // distributions, whose results differ between implementations. A given seed and length
    // therefore give the same text on each run.
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        // Words have 2 to 8 letters out of a to j. Repeats among the 300 words do no harm.
        std::string w(2 + rng() % 7, 'a');
        for (char& c : w) {
            c = char('a' + rng() % 10);
        }
        words.push_back(w);
    }
    std::string out;
    while (out.size() < length) {
        out += words[rng() % words.size()] + ' ';
    }
    // The loop stops after the word that reaches the length, so the text may be a few bytes too
    // long here and is cut to the exact size, perhaps in the middle of a word.
    out.resize(length);
    return out;
}

// One generated source file: its name in the image's root directory, its size in bytes and the
// codec its data is rewritten with. The sizes matter to the tests: 131072 fills one 128 KiB extent
// exactly, 70001 ends one byte after an offset that is read, and 600000 needs five extents.
struct Rewrite {
    const char* name;
    size_t length;
    Codec codec;
};
// One file per codec, and one of several 128 KiB extents with a shorter tail.
constexpr Rewrite kRewrites[] = {
    {"zlib.txt", 100000, Codec::kZlib},
    {"lzo.txt", 70001, Codec::kLzo},
    {"zstd.txt", 131072, Codec::kZstd},
    {"pieces.txt", 600000, Codec::kLzo},
};

// Inline data of each codec.
constexpr Rewrite kInline[] = {
    {"inline-zlib.txt", 1800, Codec::kZlib},
    {"inline-lzo.txt", 1500, Codec::kLzo},
    {"inline-zstd.txt", 1000, Codec::kZstd},
};

// Adds opening by name to the shared mount helper. An inode from Open belongs to the caller, who
// has to call Release on it while the mount still exists.
struct Mounted : btrfs_test::Mounted {
    using btrfs_test::Mounted::Mounted;

    // A root-directory file's inode (null when it cannot be had).
    VOZD::CUnixInode* Open(const std::string& name) {
        CBtrFsTree* tree = nullptr;
        if (super->TreeManager()->OpenTree(kFsTreeId, &tree) != api::kOk) {
            return nullptr;
        }
        // Looks the name up in directory 256, the inode number of the root directory in a Btrfs
        // file system tree. The objectid of the key found is the file's own inode number, which
        // GetInode takes below.
        BtrFsKey location;
        uint8_t type = 0;
        const Result found =
            LookupName(tree, 256, name.data(), uint32_t(name.size()), &location, &type);
        // Closed before the result is looked at, so that a name that is not found gives the tree
        // back as well.
        super->TreeManager()->CloseTree(tree);
        VOZD::CUnixInode* inode = nullptr;
        // The order of the two tests counts: location holds an inode number only after a
        // successful lookup, so GetInode must not run before that is known.
        if (found != api::kOk || super->GetInode(location.objectid, &inode, false) != api::kOk) {
            return nullptr;
        }
        return inode;
    }
};

// The image is built once for the suite and shared through the static members, because making and
// rewriting it is slow next to reading it. Tests leave s_image as it is; the one that damages
// bytes works on a Copy. A build failure is kept in s_error and reported by the SetUp of each
// test.
class BtrfsCompressedTest : public ::testing::Test {
protected:
    // Writes the source files, has mkfs.btrfs pack them into an image, then rewrites the chosen
    // files in place. The source directory stays as it was, since the tests compare against it.
    // Any early return leaves s_image empty, which SetUp takes as failure.
    static void SetUpTestSuite() {
        if (!plat::testing::HaveTool("mkfs.btrfs") || !plat::testing::HaveTool("btrfs")) {
            return;
        }
        s_tmp = new TempDir();
        const std::string src = *s_tmp / "src";
        RunShell("mkdir -p " + Quote(src));
        // Counts on through both lists, so the seven texts get seeds 1 to 7 and differ from each
        // other. Data returned for the wrong file would then fail the comparison.
        uint32_t seed = 1;
        for (const Rewrite& r : kRewrites) {
            WriteFile(src + "/" + r.name, Text(r.length, seed++));
        }
        for (const Rewrite& r : kInline) {
            WriteFile(src + "/" + r.name, Text(r.length, seed++));
        }
        // The control file: it is not handed to the rewriter, so it keeps an ordinary uncompressed
        // extent, the one kind here whose blocks can be mapped.
        RunShell("head -c 50000 /dev/urandom > " + Quote(src + "/plain.bin"));
        const std::string image = *s_tmp / "vol.img";
        // The single profiles keep one copy of each metadata and data block. A byte patched later
        // is then what a reader gets, with no second copy to fall back on.
        if (RunShell("truncate -s 128M " + Quote(image) + " && mkfs.btrfs -q -m single -d single" +
                     " --rootdir " + Quote(src) + " " + Quote(image) + " 2>&1") != 0) {
            return;
        }
        for (const Rewrite& r : kRewrites) {
            // An empty string means success, so a good rewrite also clears s_error. The first
            // failure ends the build with the file's name put before the reason.
            s_error = btrfs_test::CompressFile(image, r.name, r.codec);
            if (!s_error.empty()) {
                s_error = std::string(r.name) + ": " + s_error;
                return;
            }
        }
        for (const Rewrite& r : kInline) {
            s_error = btrfs_test::CompressInline(image, r.name, r.codec);
            if (!s_error.empty()) {
                s_error = std::string(r.name) + ": " + s_error;
                return;
            }
        }
        // Has to stay the last step: a path in s_image tells SetUp that the image was made and
        // that all seven rewrites succeeded.
        s_image = image;
    }
    // Without the tools s_tmp is still null here, and deleting a null pointer does nothing.
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    // The tools are asked for first, because without them s_image is empty for a harmless reason.
    // A failed assertion in SetUp keeps googletest from running the test body, so tests can use
    // s_image unchecked.
    void SetUp() override {
        NEED_TOOLS();
        ASSERT_FALSE(s_image.empty()) << s_error;
    }

    // The slash operator binds before the plus, so the name is appended as plain text to the path;
    // that is why "src/" carries its own slash.
    static std::string Source(const std::string& name) { return ReadFile(*s_tmp / "src/" + name); }
    // A copy of the image to damage.
    static std::string Copy(const std::string& name) {
        // A second call with the same name overwrites the earlier copy, so each caller starts from
        // undamaged bytes. The sparse copy avoids writing out the empty parts of the 128 MiB
        // image.
        const std::string copy = *s_tmp / name;
        RunShell("cp --sparse=always " + Quote(s_image) + " " + Quote(copy));
        return copy;
    }
    static void Patch(const std::string& image, uint64_t at, const void* bytes, size_t n) {
        // Mode "r+b" changes bytes in place and keeps the rest; "wb" would cut the image to
        // nothing first. The offset counts from the start of the image file and is not a Btrfs
        // logical address.
        FILE* f = std::fopen(image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, long(at), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes, 1, n, f), n);
        std::fclose(f);
    }

    static TempDir* s_tmp;
    static std::string s_image;
    static std::string s_error;
};

TempDir* BtrfsCompressedTest::s_tmp = nullptr;
std::string BtrfsCompressedTest::s_image;
std::string BtrfsCompressedTest::s_error;

// The tools people trust accept the rewritten image and read it as the source.
TEST_F(BtrfsCompressedTest, CheckAndRestoreAgreeWithTheSource) {
    // No code of our reader takes part in this test. If it fails, look at the rewriter first,
    // since the other tests take the image for granted.
    std::string out;
    // A plain check covers metadata. The extra option also reads the file data and compares it
    // with the checksum tree, so it shows that the rewriter renewed those sums for the compressed
    // bytes.
    EXPECT_EQ(RunShell("btrfs check --check-data-csum " + Quote(s_image) + " 2>&1", &out), 0)
        << out;
    const std::string restored = *s_tmp / "restored";
    ASSERT_EQ(RunShell("rm -rf " + Quote(restored) + " && mkdir " + Quote(restored) +
                           " && btrfs restore " + Quote(s_image) + " " + Quote(restored) + " 2>&1",
                       &out),
              0)
        << out;
    // The two arrays have different lengths and so different types; copying them into vectors lets
    // one loop run over both.
    for (const auto& list : {std::vector<Rewrite>(std::begin(kRewrites), std::end(kRewrites)),
                             std::vector<Rewrite>(std::begin(kInline), std::end(kInline))}) {
        for (const Rewrite& r : list) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not up to
            // 600000 bytes of text.
            EXPECT_TRUE(ReadFile(restored + "/" + r.name) == Source(r.name)) << r.name;
        }
    }
    // The rewrite made what it meant to: compressed extents, split at 128 KiB.
    RunShell("btrfs inspect-internal dump-tree -t 5 " + Quote(s_image), &out);
    // Tree 5 is the file system tree, and the numbers 1, 2 and 3 are zlib, LZO and zstd in the
    // item's compression byte. Finding them proves that each codec occurs somewhere in the tree,
    // not which file uses it.
    for (const char* kind : {"compression 1", "compression 2", "compression 3"}) {
        EXPECT_NE(out.find(kind), std::string::npos) << kind;
    }
    std::vector<btrfs_test::ExtentPlace> places;
    ASSERT_EQ(btrfs_test::FindExtents(s_image, "pieces.txt", &places), "");
    // Four full extents hold 4 * 131072 = 524288 bytes and the fifth holds the remaining 75712.
    EXPECT_EQ(places.size(), 5u);
    RunShell("rm -rf " + Quote(restored));
}

// Our reads give the source bytes, whole and in pieces that start inside
// an extent, cross the 128 KiB extent boundaries and run past the end.
TEST_F(BtrfsCompressedTest, ReadsGiveTheOriginals) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    for (const char* name : {"zlib.txt", "lzo.txt", "zstd.txt", "pieces.txt", "plain.bin",
                             "inline-zlib.txt", "inline-lzo.txt", "inline-zstd.txt"}) {
        VOZD::CUnixInode* inode = m.Open(name);
        ASSERT_NE(inode, nullptr) << name << m.svc.Lines();
        const std::string expected = Source(name);
        ASSERT_EQ(inode->GetSize(false), expected.size());
        // Ten bytes more than the file has, so the read must stop at the end of the file and
        // report the shorter count.
        std::string data(expected.size() + 10, 'x');
        size_t done = 0;
        ASSERT_EQ(inode->ReadWriteData(0, &done, data.data(), data.size(), false, false), api::kOk)
            << name << m.svc.Lines();
        ASSERT_EQ(done, expected.size()) << name;
        EXPECT_TRUE(data.compare(0, done, expected) == 0) << name;
        // Offsets 1 and 4095 start inside the first sector, 0x20000 - 3 leaves three bytes of the
        // first extent, and 599990 leaves the last ten bytes of pieces.txt. Offsets past a file's
        // end are skipped, so lzo.txt of 70001 bytes is still read at 70000, for one byte.
        for (const uint64_t at : {uint64_t(1), uint64_t(4095), uint64_t(70000),
                                  uint64_t(0x20000 - 3), uint64_t(0x40000 + 5), uint64_t(599990)}) {
            if (at >= expected.size()) {
                continue;
            }
            // Sixteen bytes longer than an extent. From 0x20000 - 3 the piece reaches 0x4000D, so
            // in pieces.txt it takes the end of the first extent, the whole second one and the
            // start of the third.
            std::string piece(0x20010, 0);
            ASSERT_EQ(inode->ReadWriteData(at, &done, piece.data(), piece.size(), false, false),
                      api::kOk)
                << name << " at " << at;
            EXPECT_TRUE(piece.compare(0, done, expected, at, done) == 0) << name << " at " << at;
            // The comparison above would also pass for a read of no bytes; this count rules that
            // out.
            EXPECT_EQ(done, std::min<size_t>(piece.size(), expected.size() - at));
        }
        // Compressed and inline data have no sectors of their own to map.
        const bool compressed = std::string(name) != "plain.bin";
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test. Inline files count as compressed too, since plain.bin is the sole exception
        // above.
        const bool inlined = std::string(name).rfind("inline-", 0) == 0;
        EXPECT_EQ(inode->IsCompressed(), compressed) << name;
        EXPECT_EQ(inode->IsInlineData(), inlined) << name;
        uint64_t physical = 0, length = 0;
        const Result map =
            inode->LoadBlocks(0, 1, &physical, &length, false, false, nullptr, nullptr);
        EXPECT_EQ(map, compressed ? api::kErrNotSupported : api::kOk) << name;
        inode->Release();
    }
}

// The volume object reads them too: vozdfs sums equal the source's.
TEST_F(BtrfsCompressedTest, VolumeSumsEqualTheSource) {
    std::string ours, theirs;
    ASSERT_EQ(RunShellStdout(Quote(VOZDFS_PATH) + std::string(" sums ") + Quote(s_image) +
                                 " / 2>/dev/null | sort",
                             &ours),
              0);
    // Builds lines of the same form as the vozdfs output: hash, tab, path from the root. Given
    // standard input, sha256sum prints a dash after the hash, and cut keeps just the 64 hex
    // digits. Both lists are sorted, so directory order does not matter.
    RunShellStdout("cd " + Quote(*s_tmp / "src") +
                       " && for f in *; do printf '%s\\t/%s\\n' \"$(sha256sum < \"$f\" | cut "
                       "-c1-64)\" \"$f\"; done | sort",
                   &theirs);
    // Two empty lists would be equal, so the comparison needs this to mean anything.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
}

// Damage in the data or in the item is 0xA000101C, with nothing given out
// as read; oversized extents are refused before anything is allocated.
TEST_F(BtrfsCompressedTest, DamagedExtentsAreRefused) {
    struct Case {
        const char* what;
        const char* file;
        bool inItem;  // patch the EXTENT_DATA item (then renew its leaf's sum)
        uint64_t at;  // offset in the item or in the extent's disk bytes
        std::vector<uint8_t> bytes;
    };
    // Integers on disk are little-endian: le32(0x11000) gives the bytes 00 10 01 00.
    auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                    uint8_t(v >> 24)};
    };
    auto le64 = [](uint64_t v) {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 8; ++i) {
            b[i] = uint8_t(v >> (8 * i));
        }
        return b;
    };
    // Item offsets follow the EXTENT_DATA layout: ram_bytes at 8, compression at 16,
    // disk_num_bytes at 29, the offset into the extent at 37. In LZO data the total is at 0, the
    // first segment's length at 4 and its bytes from 8. A 4096-byte sector grows to at most 4096 +
    // 256 + 67 = 4419 bytes under LZO, so 0x1200 (4608) is too long. Moving the offset to 4096
    // while the length stays pushes the range's end past ram_bytes.
    const std::vector<Case> cases = {
        {"zlib stream with changed bytes", "zlib.txt", false, 200, {0x55, 0xAA, 0x55, 0xAA}},
        {"zlib stream zeroed from byte 20", "zlib.txt", false, 20, std::vector<uint8_t>(40000, 0)},
        {"zlib stream marked as stored", "zlib.txt", false, 0, {0xFF}},
        {"zstd frame without its magic", "zstd.txt", false, 0, {0, 0, 0, 0}},
        {"LZO total past the extent", "lzo.txt", false, 0, le32(0x30000)},
        {"LZO segment past the total", "lzo.txt", false, 4, le32(0x11000)},
        {"LZO segment longer than a sector's worst case", "lzo.txt", false, 4, le32(0x1200)},
        {"LZO segment of no bytes", "lzo.txt", false, 4, le32(0)},
        {"LZO data zeroed", "lzo.txt", false, 8, std::vector<uint8_t>(2000, 0)},
        {"ram_bytes over 128 KiB", "zstd.txt", true, 8, le64(0x20000 + 4096)},
        {"disk_num_bytes over 128 KiB", "zstd.txt", true, 29, le64(uint64_t(1) << 40)},
        {"file range past the decompressed bytes", "zlib.txt", true, 37, le64(4096)},
        {"compression byte unknown", "zlib.txt", true, 16, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that damage does not add up and each refusal has one cause.
        const std::string image = Copy("damaged.img");
        std::vector<btrfs_test::ExtentPlace> places;
        ASSERT_EQ(btrfs_test::FindExtents(image, c.file, &places), "");
        ASSERT_FALSE(places.empty());
        // Both places are offsets in the image file, found while the copy was still intact. The
        // first extent is patched, which the read from offset 0 below has to go through.
        Patch(image, (c.inItem ? places[0].item : places[0].data) + c.at, c.bytes.data(),
              c.bytes.size());
        if (c.inItem) {
            // With a stale sum the whole leaf would be refused, and the check of the item that the
            // case is about would not be reached.
            ASSERT_EQ(btrfs_test::RenewTreeBlockChecksum(image, places[0].leaf), "");
        }
        // Mounting and opening must still work, as the damage touches one file's extent. The
        // refusal has to come from the read.
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        VOZD::CUnixInode* inode = m.Open(c.file);
        ASSERT_NE(inode, nullptr) << m.svc.Lines();
        std::vector<uint8_t> data(inode->GetSize(false));
        // Starts at 7 so that the 0 expected below must have been stored by the call itself.
        size_t done = 7;
        const Result rc = inode->ReadWriteData(0, &done, data.data(), data.size(), false, false);
        // Compression 4 is no known codec, which counts as a format that is not supported; the
        // other cases are damage.
        EXPECT_EQ(rc, std::string(c.what) == "compression byte unknown" ? api::kErrNotSupported
                                                                        : api::kErrInconsistent)
            << m.svc.Lines();
        EXPECT_EQ(done, 0u);
        inode->Release();
    }
    RunShell("rm -f " + Quote(*s_tmp / "damaged.img"));
}

// Extents made from crafted items over the mounted volume: inline data of
// each codec, a compressed extent referenced from inside, and the checks
// that come before any data is touched.
TEST_F(BtrfsCompressedTest, CraftedItems) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    CBtrfsExtentFactory factory(m.svc.mm, m.svc.log);
    // An EXTENT_DATA item with its leaf header, built by hand. The 21 bytes before the tail hold
    // ram_bytes at 8, compression at 16 and the type at 20. In the header the size follows the
    // 17-byte key and the 4-byte offset, hence raw[21]. A tail of 3 bytes gives a size of 24.
    struct Item {
        std::vector<uint8_t> data;
        CLeafItem leaf{};
        Item(uint8_t type, uint8_t compression, uint64_t ram, const std::vector<uint8_t>& tail) {
            data.assign(21, 0);
            for (int i = 0; i < 8; ++i) {
                data[8 + i] = uint8_t(ram >> (8 * i));
            }
            data[16] = compression;
            data[20] = type;
            data.insert(data.end(), tail.begin(), tail.end());
            const uint32_t size = uint32_t(data.size());
            for (int i = 0; i < 4; ++i) {
                leaf.raw[21 + i] = uint8_t(size >> (8 * i));
            }
        }
    };
    const std::string text = Text(3000, 99);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // The buffers start at the library's worst-case size and are then cut to the bytes written.
    // The exact length counts, because it becomes the item's size and is compared with
    // GetCompressedSize.
    std::vector<uint8_t> zlib(compressBound(uLong(text.size())));
    uLongf zlibSize = zlib.size();
    ASSERT_EQ(compress2(zlib.data(), &zlibSize, bytes, uLong(text.size()), 9), Z_OK);
    zlib.resize(zlibSize);
    std::vector<uint8_t> zstd(ZSTD_compressBound(text.size()));
    zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), bytes, text.size(), 3));
    const std::vector<uint8_t> lzo = btrfs_test::LzoFrame(bytes, text.size());
    for (const auto& [compression, stream] :
         {std::pair{uint8_t(1), zlib}, std::pair{uint8_t(2), lzo}, std::pair{uint8_t(3), zstd}}) {
        SCOPED_TRACE(int(compression));
        Item item(kExtentInline, compression, text.size(), stream);
        IExtent* extent = nullptr;
        ASSERT_EQ(factory.makeExtent(item.data.data(), &item.leaf, m.super, &extent), api::kOk);
        EXPECT_EQ(extent->GetUncompressedSize(), text.size());
        EXPECT_EQ(extent->GetCompressedSize(), stream.size());
        std::string out(4000, 'x');
        size_t done = 0;
        ASSERT_EQ(extent->GetData(out.data(), out.size(), 0, &done), api::kOk) << m.svc.Lines();
        EXPECT_EQ(out.substr(0, done), text);
        // Offset 2990 leaves the last 10 of the 3000 bytes. Starting exactly at the end, as the
        // next read does, is no error and gives 0 bytes.
        ASSERT_EQ(extent->GetData(out.data(), 10, 2990, &done), api::kOk);
        EXPECT_EQ(out.substr(0, done), text.substr(2990));
        ASSERT_EQ(extent->GetData(out.data(), 10, 3000, &done), api::kOk);
        EXPECT_EQ(done, 0u);
        extent->Destroy();
        // A stream that claims more than it decodes to gives no data.
        Item longer(kExtentInline, compression, text.size() + 100, stream);
        // Making the extent succeeds although ram_bytes says 3100, since the stream is not decoded
        // yet. The read at 3010 lies inside the claimed size but past the 3000 bytes the stream
        // holds, so it fails.
        ASSERT_EQ(factory.makeExtent(longer.data.data(), &longer.leaf, m.super, &extent), api::kOk);
        EXPECT_EQ(extent->GetData(out.data(), 50, text.size() + 10, &done), api::kErrInconsistent);
        extent->Destroy();
        // Streams with random bytes changed, cut or grown decode in bounds
        // (under the address sanitizer) and never fail otherwise than as damage.
        std::mt19937 rng(compression);
        // Each round overwrites 1 to 4 bytes. Every fifth round also cuts the stream, keeping at
        // least one byte; other multiples of 7 append up to 99 bytes. The seed is the codec's
        // number, so a failing round can be repeated.
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> bad = stream;
            for (int k = 0; k < 1 + round % 4; ++k) {
                bad[rng() % bad.size()] = uint8_t(rng());
            }
            if (round % 5 == 0) {
                bad.resize(rng() % bad.size() + 1);
            } else if (round % 7 == 0) {
                bad.insert(bad.end(), rng() % 100, uint8_t(rng()));
            }
            Item mutated(kExtentInline, compression, text.size(), bad);
            ASSERT_EQ(factory.makeExtent(mutated.data.data(), &mutated.leaf, m.super, &extent),
                      api::kOk);
            const Result rc = extent->GetData(out.data(), out.size(), 0, &done);
            // Success is allowed because a changed byte may still leave a decodable stream, so the
            // text itself is not compared here.
            EXPECT_TRUE(rc == api::kOk || rc == api::kErrInconsistent) << rc;
            extent->Destroy();
        }
    }

    // A compressed extent of the image referenced from 8 KiB on, for 4 KiB.
    std::vector<btrfs_test::ExtentPlace> places;
    ASSERT_EQ(btrfs_test::FindExtents(s_image, "zlib.txt", &places), "");
    ASSERT_EQ(places.size(), 1u);
    // A regular item is the 21-byte header and four 8-byte fields: disk address, disk size, offset
    // into the extent and length in the file.
    std::vector<uint8_t> stored(53);
    {
        FILE* f = std::fopen(s_image.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, long(places[0].item), SEEK_SET);
        ASSERT_EQ(std::fread(stored.data(), 1, stored.size(), f), stored.size());
        std::fclose(f);
    }
    // Built with an empty tail, then given the bytes of the real item. The constructor recorded a
    // size of 21, so the size has to be set to 53 further down; its upper three bytes are already
    // zero.
    Item inside(kExtentRegular, 1, 0, {});
    inside.data = stored;
    for (int i = 0; i < 8; ++i) {
        // Only the range is changed: offset 8192 puts 0x20 in byte 38, and length 4096 puts 0x10
        // in byte 46. The disk address and size still name the whole compressed extent, which
        // cannot be decoded from the middle.
        inside.data[37 + i] = uint8_t(uint64_t(8192) >> (8 * i));
        inside.data[45 + i] = uint8_t(uint64_t(4096) >> (8 * i));
    }
    inside.leaf.raw[21] = 53;
    IExtent* extent = nullptr;
    ASSERT_EQ(factory.makeExtent(inside.data.data(), &inside.leaf, m.super, &extent), api::kOk);
    std::string out(5000, 'x');
    size_t done = 0;
    // Asks for 5000 bytes but gets 4096, where the item's range ends.
    ASSERT_EQ(extent->GetData(out.data(), out.size(), 0, &done), api::kOk) << m.svc.Lines();
    EXPECT_EQ(done, 4096u);
    EXPECT_TRUE(out.compare(0, done, Source("zlib.txt"), 8192, 4096) == 0);
    extent->Destroy();

    // Made, or refused when made: an unknown kind or compression, a
    // compressed inline extent over 128 KiB, inline data shorter than its
    // ram_bytes, a regular item cut short, an item shorter than its header.
    const std::vector<std::pair<Item, Result>> refused = {
        {Item(kExtentInline, 0, 3, {1, 2, 3}), api::kOk},
        {Item(3, 0, 0, std::vector<uint8_t>(32, 0)), api::kErrInconsistent},
        {Item(kExtentInline, 4, 3, {1, 2, 3}), api::kErrNotSupported},
        {Item(kExtentInline, 1, 0x20001, zlib), api::kErrInconsistent},
        {Item(kExtentInline, 0, 10, {1, 2, 3}), api::kErrInconsistent},
        {Item(kExtentRegular, 0, 0, std::vector<uint8_t>(20, 0)), api::kErrInconsistent},
    };
    // The first entry is the control that must be made. The unknown type 3 has a full 53 bytes, so
    // its length is not what is wrong. 0x20001 is one byte over 128 KiB, and the short regular
    // item has 21 + 20 = 41 bytes where 53 are needed.
    for (size_t i = 0; i < refused.size(); ++i) {
        IExtent* made = nullptr;
        EXPECT_EQ(factory.makeExtent(refused[i].first.data.data(), &refused[i].first.leaf, m.super,
                                     &made),
                  refused[i].second)
            << i;
        if (made != nullptr) {
            made->Destroy();
        }
    }
    CLeafItem tiny{};
    // One byte less than the 21-byte header.
    tiny.raw[21] = 20;
    uint8_t raw[21] = {};
    EXPECT_EQ(factory.makeExtent(raw, &tiny, m.super, &extent), api::kErrInconsistent);
    // The same short item now gives a different error, so the missing output pointer is noticed
    // before the item is examined.
    EXPECT_EQ(factory.makeExtent(raw, &tiny, m.super, nullptr), api::kErrInvalid);
}

// The framing of this file system's LZO, through the provider.
TEST(BtrfsLzo, Framing) {
    testing_services::EngineServices svc;
    UCompressFactory factory(svc.mm, svc.log);
    api::ICompress* lzo = nullptr;
    ASSERT_EQ(factory.CreateProvider(kProviderBtrfsLzo, &lzo), api::kOk);
    ASSERT_NE(lzo, nullptr);
    // Set to a real pointer first, so that the null expected for provider 0 must have been written
    // by the factory.
    api::ICompress* none = lzo;
    ASSERT_EQ(factory.CreateProvider(0, &none), api::kOk);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(factory.CreateProvider(2, &none), api::kErrNotSupported);
    EXPECT_EQ(factory.CreateProvider(8, &none), api::kErrNotSupported);
    EXPECT_EQ(lzo->Compress("a", 1, nullptr, 0, nullptr), api::kErrNotSupported);

    // Zeros, then random bytes, in the first sector, so many that the first
    // segment ends within 3 bytes of the sector's end: the next length
    // starts a sector on.
    std::mt19937 rng(5);
    std::vector<uint8_t> data;
    std::vector<uint8_t> frame;
    // Random bytes do not compress, so each step makes the first segment a little longer until it
    // ends 1 to 3 bytes before offset 4096. The frame begins with a 4-byte total and a 4-byte
    // length, hence the 8: a segment of 4086 bytes ends at 4094, and the next length, which may
    // not straddle the boundary, moves to 4096. A hit fills frame and ends the loop.
    for (size_t random = 3900; random <= 4096 && frame.empty(); ++random) {
        std::vector<uint8_t> d(8192, 0);
        for (size_t i = 4096 - random; i < 4096; ++i) {
            d[i] = uint8_t(rng());
        }
        for (size_t i = 4096; i < d.size(); ++i) {
            d[i] = uint8_t("abcd"[i % 4]);
        }
        std::vector<uint8_t> f = btrfs_test::LzoFrame(d.data(), d.size());
        const uint32_t first = uint32_t(f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24);
        if (8 + first > 4092 && 8 + first < 4096) {
            data = d;
            frame = f;
        }
    }
    ASSERT_FALSE(frame.empty()) << "no first segment ends near the sector's end";
    std::vector<uint8_t> out(8192);
    size_t produced = 0;
    ASSERT_EQ(lzo->Decompress(frame.data(), frame.size(), out.data(), out.size(), &produced),
              api::kOk);
    EXPECT_EQ(produced, data.size());
    EXPECT_TRUE(out == data);

    // A total of 4 holds nothing; the other lengths must fit.
    auto run = [&](std::vector<uint8_t> stream, size_t capacity) {
        // The target has exactly the given capacity, so the address sanitizer can see a write past
        // it. The count starts at 99 to show that a 0 was stored.
        std::vector<uint8_t> target(capacity);
        size_t n = 99;
        const uint32_t rc =
            lzo->Decompress(stream.data(), stream.size(), target.data(), capacity, &n);
        return std::pair{rc, n};
    };
    // The total counts its own 4 bytes. Below, 3 bytes cannot hold a total, a total of 3 is
    // smaller than its own field, and a total of 6 leaves 2 bytes where a segment length needs 4.
    EXPECT_EQ(run({4, 0, 0, 0}, 16), std::pair(uint32_t(api::kOk), size_t(0)));
    EXPECT_EQ(run({4, 0, 0}, 16).first, api::kErrInconsistent);
    EXPECT_EQ(run({3, 0, 0, 0}, 16).first, api::kErrInconsistent);
    EXPECT_EQ(run({6, 0, 0, 0, 1, 0}, 16).first, api::kErrInconsistent);
    std::vector<uint8_t> small = btrfs_test::LzoFrame(data.data() + 4096, 4096);
    EXPECT_EQ(run(small, 4096).first, api::kOk);
    EXPECT_EQ(run(small, 100).first, api::kErrInvalid);  // decodes past the capacity
    std::vector<uint8_t> twice = btrfs_test::LzoFrame(data.data() + 4096, 4096);
    // Joins a second segment to the first, leaving out the 4-byte total of its own frame. The
    // total in front is then rewritten; two bytes are enough, as the sum stays below 65536.
    twice.insert(twice.end(), small.begin() + 4, small.end());
    twice[0] = uint8_t(twice.size());
    twice[1] = uint8_t(twice.size() >> 8);
    // Here the first segment fills all 4096 bytes and the second finds no room left, unlike the
    // case above, where a single segment outgrew its room while decoding.
    EXPECT_EQ(run(twice, 4096).first, api::kErrBufferTooSmall);
    // A short segment before another one.
    std::vector<uint8_t> shortFirst = btrfs_test::LzoFrame(data.data() + 4096, 100);
    // A segment before the last has to decode to a whole sector, and this one gives 100 bytes. The
    // capacity of 8192 would hold both, so room is not the reason for the refusal.
    shortFirst.insert(shortFirst.end(), small.begin() + 4, small.end());
    shortFirst[0] = uint8_t(shortFirst.size());
    shortFirst[1] = uint8_t(shortFirst.size() >> 8);
    EXPECT_EQ(run(shortFirst, 8192).first, api::kErrInconsistent);
    lzo->Destroy();
}

}  // namespace
