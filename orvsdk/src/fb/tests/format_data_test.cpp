// Data files and metadata files written record by record, read back by
// ours and by an independent python3 reader written from the format's
// tables; damaged records and blocks in a file refused before anything is
// copied.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_bag.h"
#include "fb/fb_format.h"
#include "fb/fb_info.h"
#include "format_files.h"
#include "testing/tools.h"

namespace FB {
namespace {

using fbtest::CDiskFile;
using fbtest::CMemFile;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

// ORV_TEST_SRCDIR is a string literal set at build time, so the script is found whatever directory
// the test runs in.
std::string Reader() {
    return std::string(ORV_TEST_SRCDIR) + "/tests/format_reader.py";
}

// About one byte in seven is any value and the rest are a, b or c, so the data shrinks but not to
// almost nothing. The fixed seed keeps the bytes, and so the block sizes, the same on every run.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
    }
    return v;
}

// Appends one file the way the storage does: record, path, data blocks,
// then the security descriptor block. The record's offset.
uint64_t AppendFile(IFile* file, CBlockCodec& codec, const String& path,
                    const std::vector<uint8_t>& data, const std::vector<uint8_t>& acl,
                    uint64_t* compressed) {
    // Taken before anything is written, because the record's data offset is computed from it and
    // it is also the return value.
    uint64_t at = 0;
    EXPECT_EQ(file->GetPosition(&at), 0u);
    FILE_INFO info;
    info.dataSize = data.size();
    info.dataStored = 1;
    info.modificationTime = 0x01D0000000000000ULL;
    // The record stores where its data begins, so this must be known before the record is written.
    // For a record at 1 with a 22-byte path it is 1 + 80 + 22 = 103.
    const uint64_t offset = RecordDataOffset(info, at, uint32_t(path.size()), 0);
    EXPECT_EQ(WriteFileRecord(file, info, offset, path), 0u);
    *compressed = 0;
    // Cuts the data into blocks of at most kBlockPlainMax bytes, the last one holding the
    // remainder. Empty data runs the loop zero times and leaves *compressed at 0.
    for (size_t done = 0; done < data.size(); done += kBlockPlainMax) {
        const uint32_t n = uint32_t(std::min<size_t>(kBlockPlainMax, data.size() - done));
        uint32_t written = 0;
        EXPECT_EQ(codec.WriteBlock(file, data.data() + done, n, &written), 0u);
        *compressed += written;
    }
    // The descriptor's size is kept out of *compressed, since a reader uses that sum to tell where
    // the data blocks end. An empty descriptor writes no block.
    if (!acl.empty()) {
        uint32_t written = 0;
        EXPECT_EQ(codec.WriteBlock(file, acl.data(), uint32_t(acl.size()), &written), 0u);
    }
    return at;
}

TEST(FormatDataFile, OursAndPythonReadTheSameFile) {
    ORV_REQUIRE_TOOL("python3");
    TempDir dir;
    // 122311 bytes are two full blocks of 61152 and a third of 7, so the reader has to join blocks
    // and handle a short last one.
    const auto data = Random(61153 * 2 + 5, 7);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "plain", std::string(data.begin(), data.end())));
    CSmartPtr<CDiskFile> file(new CDiskFile(dir / "archive.vfi"));
    ASSERT_EQ(file->Create(0, kCreateNew), 0u);
    uint32_t one = 1;
    // The start byte takes position 0, which is why the first record lies at 1. Write takes its
    // count through a pointer, hence the variable.
    ASSERT_EQ(file->Write(&kDataFileStart, &one, kCurrentPosition), 0u);
    CBlockCodec codec(6);
    uint64_t compressed = 0;
    // The two accented letters take two bytes each in UTF-8. The path length in the record counts
    // bytes, 22 here, not characters.
    const String path("/home/u/d\xC3\xA9j\xC3\xA0/big.bin");
    EXPECT_EQ(AppendFile(file, codec, path, data, {1, 2, 3, 4}, &compressed), 1u)
        << "the first record lies at position 1";
    uint64_t second = 0;
    // A second record directly after the first shows whether a reader stops exactly at the end of
    // the first file's blocks.
    const uint64_t secondAt = AppendFile(file, codec, String("/home/u/e"), {}, {}, &second);
    EXPECT_EQ(second, 0u) << "an empty file writes no data block";
    // Closed before python opens the file by its path; our own reading below opens it again from
    // the start.
    file->Close();

    std::string out;
    ASSERT_EQ(RunShell("python3 " + Quote(Reader()) + " data " + Quote(dir / "archive.vfi") + " " +
                           Quote(path) + " " + Quote(dir / "plain"),
                       &out),
              0)
        << out;
    EXPECT_NE(out.find("data_offset=" + std::to_string(1 + 80 + path.size())), std::string::npos)
        << out;
    EXPECT_NE(out.find("block="), std::string::npos) << out;

    // Ours: the records, the data up to the compressed size, the descriptor.
    ASSERT_EQ(file->Open(kAccessRead, 0), 0u);
    uint8_t star = 0;
    one = 1;
    // Reading the start byte also moves the position to 1, where ReadFileRecord expects the
    // record.
    ASSERT_EQ(file->Read(&star, &one, kCurrentPosition), 0u);
    EXPECT_EQ(star, '*');
    CFileRecord record;
    String stored;
    ASSERT_EQ(ReadFileRecord(file, 2, &record, &stored), 0u);
    EXPECT_EQ(stored, path);
    EXPECT_EQ(record.dataOffset, 1 + 80 + path.size());
    std::vector<uint8_t> back;
    std::vector<uint8_t> block(kBlockPlainMax);
    uint64_t consumed = 0;
    // Nothing in a block tells data from the descriptor, so the loop stops by count: s adds up
    // what each block took in the file until it reaches what AppendFile reported.
    while (consumed < compressed) {
        uint32_t n = 0;
        uint32_t s = 0;
        ASSERT_EQ(codec.ReadBlock(file, block.data(), &n, &s), 0u);
        // A length of 0 means the end of the data, which must not come before the compressed size
        // is used up.
        ASSERT_NE(n, 0u);
        back.insert(back.end(), block.begin(), block.begin() + n);
        consumed += s;
    }
    EXPECT_EQ(back, data);
    uint32_t n = 0;
    // The block right after the data is the descriptor, the four bytes given to AppendFile.
    ASSERT_EQ(codec.ReadBlock(file, block.data(), &n), 0u);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(block.data(), "\1\2\3\4", 4), 0);
    uint64_t at = 0;
    ASSERT_EQ(file->GetPosition(&at), 0u);
    // Reading the record, its data and its descriptor has used exactly the bytes of the first
    // file, so the second record can be read without a seek.
    EXPECT_EQ(at, secondAt);
    ASSERT_EQ(ReadFileRecord(file, 2, &record, &stored), 0u);
    EXPECT_EQ(stored, String("/home/u/e"));
    ASSERT_EQ(codec.ReadBlock(file, block.data(), &n), 0u);
    EXPECT_EQ(n, 0u) << "the end of the data file ends the blocks";
}

TEST(FormatMetadataFile, HeaderParentPathBlockAndIndexPosition) {
    ORV_REQUIRE_TOOL("python3");
    TempDir dir;
    CSmartPtr<IPropertyBag> bag;
    ASSERT_EQ(CreatePropertyBag(&bag), 0u);
    ASSERT_EQ(bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{"<<CT=0", "backupComment=hi"})),
              0u);
    const String parent("/backups/full/archive.vfi");
    CBackupHeader h;
    h.parentReferenceOffset = kParentReferenceOffset;
    // The length is in bytes and must match what is written after the header, because the info
    // block is found by adding it to the header's size.
    h.parentPathLength = uint32_t(parent.size());
    h.parentKind = 2;
    h.recordCount = 3;
    CInfoExtent measure;
    // With no file, Save only measures. The header comes first in the file and holds the block's
    // size, so the size is needed before the block is written.
    h.metaInfoSize = measure.Save(nullptr, bag, 0);
    // 6 and 16 are the lengths of the two strings; the other terms are the block's fixed fields,
    // 42 bytes in total.
    EXPECT_EQ(h.metaInfoSize, 8u + 4 + 6 + 4 + 16 + 4);

    CSmartPtr<CDiskFile> file(new CDiskFile(dir / "archive.vfp"));
    ASSERT_EQ(file->Create(0, kCreateNew), 0u);
    uint8_t bytes[kBackupHeaderSize];
    h.Store(bytes);
    uint32_t n = sizeof bytes;
    ASSERT_EQ(file->Write(bytes, &n, kCurrentPosition), 0u);
    n = uint32_t(parent.size());
    // The path follows the header with nothing between them, at position 145.
    ASSERT_EQ(file->Write(parent.data(), &n, kCurrentPosition), 0u);
    CInfoExtent save;
    // The real write must come to the measured size, or the header already in the file would point
    // past or short of the index.
    ASSERT_EQ(save.Save(file, bag, 0), h.metaInfoSize);
    // A hand-made index start: the marker byte and a little-endian 3, which the python reader
    // reports as the count and which agrees with recordCount.
    const uint8_t index[] = {'^', 0, 0, 0, 0, 3, 0, 0, 0};
    n = sizeof index;
    ASSERT_EQ(file->Write(index, &n, kCurrentPosition), 0u);
    file->Close();

    std::string out;
    ASSERT_EQ(RunShell("python3 " + Quote(Reader()) + " vfp " + Quote(dir / "archive.vfp"), &out),
              0)
        << out;
    EXPECT_NE(out.find("parent=/backups/full/archive.vfi\n"), std::string::npos) << out;
    EXPECT_NE(out.find("meta=<<CT=0\nmeta=backupComment=hi\n"), std::string::npos) << out;
    // 145 for the header, 25 for the parent path and 42 for the info block put the index at 212.
    EXPECT_NE(out.find("index_at=" + std::to_string(145 + parent.size() + h.metaInfoSize)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("count=3"), std::string::npos) << out;

    // Ours: the block read back into a bag, at its position.
    CSmartPtr<IPropertyBag> other;
    ASSERT_EQ(CreatePropertyBag(&other), 0u);
    ASSERT_EQ(file->Open(kAccessRead, 0), 0u);
    // The loader is told the size the header recorded and starts at 145 + 25 = 170, just after the
    // path.
    CInfoExtent load(h.metaInfoSize);
    EXPECT_EQ(load.Load(file, other, 145 + parent.size()), h.metaInfoSize);
    EXPECT_EQ(other->ReadStringList(FB_PROPERTY_META_DATA),
              (StringList{"<<CT=0", "backupComment=hi"}));
    // A recorded size that disagrees with the block reads nothing.
    CSmartPtr<IPropertyBag> third;
    ASSERT_EQ(CreatePropertyBag(&third), 0u);
    // One below, one above, zero, and a size near the 32-bit limit. All four use the same bag, so
    // a property left by one refused load would also show in the next.
    for (uint32_t size : {h.metaInfoSize - 1, h.metaInfoSize + 1, 0u, 0xFFFFFFF0u}) {
        CInfoExtent wrong(size);
        EXPECT_EQ(wrong.Load(file, third, 145 + parent.size()), 0u) << size;
        EXPECT_TRUE(third->ReadStringList(FB_PROPERTY_META_DATA).empty()) << size;
    }
    // An empty list has no block.
    CSmartPtr<IPropertyBag> empty;
    ASSERT_EQ(CreatePropertyBag(&empty), 0u);
    EXPECT_EQ(CInfoExtent().Save(file, empty, 0), 0u);
}

// A record and block stream with one field damaged at a time: the reader
// answers a code and hands out nothing past a buffer.
TEST(FormatDataFile, DamagedRecordsAndBlocksInAFile) {
    CSmartPtr<CMemFile> good(new CMemFile());
    CBlockCodec codec;
    // 70000 bytes give a full block and one of 8848, but the cases below damage only the record
    // and the first block.
    const auto data = Random(70000, 3);
    uint64_t compressed = 0;
    AppendFile(good, codec, String("/x/file"), data, {}, &compressed);
    const std::vector<uint8_t> bytes = good->Bytes();
    // The record takes 80 bytes and the path /x/file 7, so the first block's header starts at 87
    // and its stored bytes at 91.
    const size_t block = 80 + 7;
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;  // written over the bytes at `at`; empty: cut there
        uint32_t record;             // ReadFileRecord's answer
        uint32_t first;              // the first ReadBlock's answer
    };
    // Values are little-endian: 0x2B, 0xEF is 61227 and 0xE1, 0xEE is 61153, each one past its
    // limit. Offset 82 is the third byte of the path. A block cut inside its stored bytes is an
    // error, while one cut inside its header is answered with 0.
    const Case cases[] = {
        {"path length 1024", 0, {0x00, 0x04, 0, 0}, api::kFbCorrupted, 0},
        {"path length 0", 0, {0, 0, 0, 0}, api::kFbCorrupted, 0},
        {"path length past the end", 0, {0xFF, 0x03, 0, 0}, api::kFbCorrupted, 0},
        {"NUL in the path", 82, {0}, api::kFbCorrupted, 0},
        {"record cut", 50, {}, api::kFbCorrupted, 0},
        {"stored length 61,227", block, {0x2B, 0xEF}, 0, api::kFbCannotDecode},
        {"plain length 61,153", block + 2, {0xE1, 0xEE}, 0, api::kFbCannotDecode},
        {"stored bytes flipped", block + 10, {0x5A, 0x5A}, 0, api::kFbCannotDecode},
        {"block cut", block + 100, {}, 0, api::kFbCannotDecode},
        {"block header cut", block + 2, {}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        // An empty value shortens the file to c.at bytes; otherwise the bytes are overwritten in
        // place and the length stays.
        if (c.value.empty()) {
            b.resize(c.at);
        } else {
            std::memcpy(b.data() + c.at, c.value.data(), c.value.size());
        }
        CSmartPtr<CMemFile> file(new CMemFile(b));
        CFileRecord record;
        // A known value beforehand shows that a refused record leaves the caller's path alone.
        String path("kept");
        EXPECT_EQ(ReadFileRecord(file, 2, &record, &path), c.record) << c.what;
        if (c.record != 0) {
            EXPECT_EQ(path, String("kept")) << c.what;
            // Without a good record there is no known place where a block begins.
            continue;
        }
        std::vector<uint8_t> plain(kBlockPlainMax);
        // Starts at 99 so that the 0 expected on failure must come from ReadBlock.
        uint32_t n = 99;
        EXPECT_EQ(codec.ReadBlock(file, plain.data(), &n), c.first) << c.what;
        if (c.first != 0) {
            EXPECT_EQ(n, 0u) << c.what;
        }
    }
}

// The device cut after the k-th write, for every k: the writer that hit
// the cut reports it, and the file holds a prefix of the uncut bytes.
TEST(FormatDataFile, CutAfterEveryWriteIsReported) {
    CSmartPtr<IPropertyBag> bag;
    ASSERT_EQ(CreatePropertyBag(&bag), 0u);
    ASSERT_EQ(bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{"a=b"})), 0u);
    // One full block and one of 10 bytes, so the two WriteBlock calls below use up the data
    // exactly.
    const auto data = Random(61152 + 10, 9);
    // Each step's result: 0 on success, else what it reported.
    auto steps = [&](IFile* file) {
        std::vector<uint32_t> rc;
        FILE_INFO info;
        info.dataStored = 1;
        rc.push_back(WriteFileRecord(file, info, 87, String("/d/f")));
        CBlockCodec codec;
        uint32_t w = 0;
        rc.push_back(codec.WriteBlock(file, data.data(), kBlockPlainMax, &w));
        rc.push_back(codec.WriteBlock(file, data.data() + kBlockPlainMax, 10, &w));
        // Save returns the size it wrote and 0 on failure, the reverse of the other steps, so it
        // is turned into 0 for success here.
        rc.push_back(CInfoExtent().Save(file, bag, 0) == 0 ? 1u : 0u);
        return rc;
    };
    // The uncut run must succeed throughout, as its bytes are the reference for every cut.
    CSmartPtr<fbtest::CMemFile> whole(new fbtest::CMemFile());
    for (uint32_t rc : steps(whole)) {
        ASSERT_EQ(rc, 0u);
    }
    const int writes = 5;  // record and path, two blocks, the meta block
    // The last round, k = 5, lets every write through and expects all steps to succeed.
    for (int k = 0; k <= writes; ++k) {
        fbtest::WriteCounter counter;
        counter.cutAfter = k;
        // The counter is declared before the file because the file keeps using it through the
        // pointer.
        CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile({}, &counter));
        const auto rc = steps(file);
        const auto& got = file->Bytes();
        // Checked first because std::equal walks the reference for as many bytes as got has and
        // would run past its end if got were longer.
        ASSERT_LE(got.size(), whole->Bytes().size()) << k;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole->Bytes().begin())) << k;
        // Write k + 1 fails: the steps before the one that holds it succeed,
        // that one fails (the record step holds writes 1 and 2).
        const int failing = k + 1 <= 2 ? 0 : k - 1;
        // Steps after the failing one are not judged; what matters is that the first one to meet
        // the cut reports it.
        for (int i = 0; i < int(rc.size()); ++i) {
            if (k >= writes || i < failing) {
                EXPECT_EQ(rc[size_t(i)], 0u) << k << " step " << i;
            } else if (i == failing) {
                EXPECT_NE(rc[size_t(i)], 0u) << k << " step " << i;
            }
        }
    }
}

}  // namespace
}  // namespace FB
