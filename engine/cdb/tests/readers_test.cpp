// Content readers, data readers and the zero data section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/ccdb_file_reader.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_image_file_reader.h"
#include "cdb/src/ccdb_virtual_file_reader.h"
#include "cdb/src/ccdb_zero_data_section.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

// Bytes that differ from block to block and inside a block.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 2048 * 13 + 1) & 0xFF);
    }
    return data;
}

std::vector<unsigned short> Wide(const std::string& text) {
    std::vector<unsigned short> wide(text.begin(), text.end());
    wide.push_back(0);
    return wide;
}

// What a reader hands out for a block: 2048 bytes of the file, zero past
// its end.
std::string Expected(const std::string& data, unsigned int block) {
    std::string out(2048, '\0');
    const size_t start = size_t{block} * 2048;
    if (start < data.size()) {
        const size_t n = std::min<size_t>(2048, data.size() - start);
        std::memcpy(out.data(), data.data() + start, n);
    }
    return out;
}

std::string Read(Ccdb_ContentReader& reader, unsigned int block, int* status,
                 _CDB_FILESYSTEM_CURRENT_DATA_INFO* info = nullptr) {
    std::string out(2048, '\x5A');
    *status = reader.GetData(block, out.data(), info);
    return out;
}

TEST(FileReader, BlocksOfFilesOfEverySize) {
    TempDir dir;
    struct Case {
        size_t size;
        unsigned int blocks;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {2047, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {5000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir / ("f" + std::to_string(c.size));
        const std::string data = Pattern(c.size);
        ASSERT_TRUE(plat::testing::WriteFile(path, data));
        Ccdb_FileReader reader(path.c_str());
        ASSERT_EQ(reader.GetInitStatus(), 0u);
        EXPECT_FALSE(reader.IsOpen());  // the size is read, the file closed again
        unsigned int high = 99;
        EXPECT_EQ(reader.GetSizeInUCHARs(&high), c.size);
        EXPECT_EQ(high, 0u);
        EXPECT_EQ(reader.GetSizeInLBs(), c.blocks);
        int status = -1;
        for (unsigned int b = 0; b < c.blocks; ++b) {
            EXPECT_EQ(Read(reader, b, &status), Expected(data, b));
            EXPECT_EQ(status, 0);
            // Open while read in order, closed after the last block.
            EXPECT_EQ(reader.IsOpen(), b + 1 < c.blocks);
        }
        EXPECT_EQ(Read(reader, c.blocks, &status), std::string(2048, '\x5A'));
        EXPECT_EQ(status, 22);  // one past the end
        EXPECT_FALSE(reader.IsOpen());
    }
}

TEST(FileReader, ReadsOutOfOrderByReopeningAndSeeking) {
    TempDir dir;
    const std::string path = dir / "five";
    const std::string data = Pattern(5000);
    ASSERT_TRUE(plat::testing::WriteFile(path, data));
    Ccdb_FileReader reader(path.c_str());
    ASSERT_EQ(reader.GetInitStatus(), 0u);
    int status = -1;
    // The last block: 904 bytes then zeros, and the file is closed.
    const std::string last = Read(reader, 2, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(last, Expected(data, 2));
    EXPECT_EQ(last.substr(904), std::string(2048 - 904, '\0'));
    EXPECT_FALSE(reader.IsOpen());
    for (unsigned int b : {0u, 2u, 1u, 1u, 0u}) {
        EXPECT_EQ(Read(reader, b, &status), Expected(data, b)) << b;
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_EQ(reader.Close(), 0);  // closing a closed reader does nothing
}

TEST(FileReader, FileThatShrankGivesZeroBlocks) {
    TempDir dir;
    const std::string path = dir / "shrinks";
    const std::string data = Pattern(3 * 2048);
    ASSERT_TRUE(plat::testing::WriteFile(path, data));
    Ccdb_FileReader reader(path.c_str());
    ASSERT_EQ(reader.GetSizeInLBs(), 3u);
    ASSERT_TRUE(plat::testing::WriteFile(path, data.substr(0, 100)));
    int status = -1;
    EXPECT_EQ(Read(reader, 0, &status), Expected(data.substr(0, 100), 0));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Read(reader, 2, &status), std::string(2048, '\0'));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(reader.IsOpen());
}

TEST(FileReader, RefusedPathsAndBuffers) {
    TempDir dir;
    const std::string path = dir / "one";
    ASSERT_TRUE(plat::testing::WriteFile(path, "x"));

    Ccdb_FileReader none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.GetInitStatus(), 22u);
    Ccdb_FileReader noneWide(static_cast<const unsigned short*>(nullptr));
    EXPECT_EQ(noneWide.GetInitStatus(), 22u);
    const std::string tooLong(1024, 'a');
    Ccdb_FileReader longPath(tooLong.c_str());
    EXPECT_EQ(longPath.GetInitStatus(), 22u);
    Ccdb_FileReader longWide(Wide(tooLong).data());
    EXPECT_EQ(longWide.GetInitStatus(), 22u);
    // 1023 characters fit; such a file does not exist.
    const std::string longest = dir.path() + "/" + std::string(1022 - dir.path().size(), 'b');
    ASSERT_EQ(longest.size(), 1023u);
    Ccdb_FileReader missing(longest.c_str());
    EXPECT_NE(missing.GetInitStatus(), 0u);
    EXPECT_NE(missing.GetInitStatus(), 22u);
    int status = -1;
    Read(missing, 0, &status);
    EXPECT_EQ(status, static_cast<int>(missing.GetInitStatus()));

    Ccdb_FileReader reader(path.c_str());
    ASSERT_EQ(reader.GetInitStatus(), 0u);
    EXPECT_EQ(reader.GetData(0, nullptr, nullptr), 14);
    EXPECT_FALSE(reader.IsOpen());

    // A folder opens but cannot be read: an error, and the reader closed.
    Ccdb_FileReader folder(dir.path().c_str());
    if (folder.GetInitStatus() == 0 && folder.GetSizeInLBs() != 0) {
        Read(folder, 0, &status);
        EXPECT_NE(status, 0);
        EXPECT_FALSE(folder.IsOpen());
    }
}

TEST(FileReader, SixteenBitPathAndInformationRecord) {
    TempDir dir;
    const std::string path = dir / "wide.bin";
    const std::string data = Pattern(3000);
    ASSERT_TRUE(plat::testing::WriteFile(path, data));
    Ccdb_FileReader narrow(path.c_str());
    Ccdb_FileReader wide(Wide(path).data());
    ASSERT_EQ(wide.GetInitStatus(), 0u);
    EXPECT_EQ(wide.GetSizeInLBs(), 2u);
    _CDB_FILESYSTEM_CURRENT_DATA_INFO info{};
    int status = -1;
    EXPECT_EQ(Read(wide, 1, &status, &info), Expected(data, 1));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(std::vector<unsigned short>(info.wideText, info.wideText + path.size() + 1),
              Wide(path));
    EXPECT_EQ(Read(narrow, 0, &status, &info), Expected(data, 0));
    EXPECT_EQ(info.kind, 0);
    EXPECT_STREQ(info.text, path.c_str());
}

TEST(ZeroFileReader, SizesAndBlocks) {
    struct Case {
        unsigned int low, high, blocks;
    };
    const Case cases[] = {{0, 0, 0},    {1, 0, 1},       {2048, 0, 1},
                          {2049, 0, 2}, {0, 1, 2097152}, {1, 1, 2097153}};
    for (const Case& c : cases) {
        Ccdb_ZeroFileReader reader(c.low, c.high);
        EXPECT_EQ(reader.GetSizeInLBs(), c.blocks) << c.low << " " << c.high;
        unsigned int high = 99;
        EXPECT_EQ(reader.GetSizeInUCHARs(&high), c.low);
        EXPECT_EQ(high, c.high);
    }
    Ccdb_ZeroFileReader reader(10, 0);
    _CDB_FILESYSTEM_CURRENT_DATA_INFO info{};
    info.kind = 7;
    int status = -1;
    // Any block: the caller brings the data elsewhere.
    for (unsigned int b : {0u, 5u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Read(reader, b, &status, &info), std::string(2048, '\0'));
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(info.kind, 0);
    EXPECT_STREQ(info.text, "Virtual file");
    EXPECT_EQ(reader.GetData(0, nullptr, nullptr), 14);
}

// Counts references and records its death; block n holds n in every byte.
class CountingDataReader : public Ccdb_BaseDataReader {
public:
    explicit CountingDataReader(bool* destroyed) : m_destroyed(destroyed) {}
    ~CountingDataReader() override { *m_destroyed = true; }
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) override {
        lastBlock = block;
        std::memset(buffer, static_cast<int>(block & 0xFF), 2048);
        return block == 666 ? 5 : 0;
    }
    unsigned int lastBlock = 0;

private:
    bool* m_destroyed;
};

TEST(ImageFileReader, ReadsItsExtentAndHoldsAReference) {
    bool destroyed = false;
    auto* data = new CountingDataReader(&destroyed);
    auto* first = new Ccdb_ImageFileReader(data, 100, 5000);
    auto* second = new Ccdb_ImageFileReader(data, 660, 2048 * 10);
    EXPECT_EQ(data->Release(), 2u);  // the creator's own reference
    EXPECT_FALSE(destroyed);

    EXPECT_EQ(first->GetSizeInLBs(), 3u);
    unsigned int high = 9;
    EXPECT_EQ(first->GetSizeInUCHARs(&high), 5000u);
    EXPECT_EQ(high, 0u);
    int status = -1;
    EXPECT_EQ(Read(*first, 2, &status), std::string(2048, static_cast<char>(102)));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data->lastBlock, 102u);
    // A block past the extent would be another file's data.
    Read(*first, 3, &status);
    EXPECT_EQ(status, 22);
    EXPECT_EQ(data->lastBlock, 102u);
    Read(*second, 6, &status);
    EXPECT_EQ(status, 5);  // the data reader's failure, unchanged
    EXPECT_EQ(first->GetData(0, nullptr, nullptr), 14);

    delete first;
    EXPECT_FALSE(destroyed);
    delete second;
    EXPECT_TRUE(destroyed);

    Ccdb_ImageFileReader without(nullptr, 5, 100);
    EXPECT_EQ(Read(without, 0, &status), std::string(2048, '\0'));
    EXPECT_EQ(status, 0);
}

TEST(VirtualFileReader, ForwardsWithoutOwning) {
    Ccdb_VirtualFileReader none(nullptr);
    EXPECT_EQ(none.GetInitStatus(), 22u);
    int status = -1;
    Read(none, 0, &status);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(none.GetSizeInLBs(), 0u);

    auto* target = new Ccdb_ZeroFileReader(4097, 0);
    {
        Ccdb_VirtualFileReader mirror(target);
        ASSERT_EQ(mirror.GetInitStatus(), 0u);
        unsigned int high = 9;
        EXPECT_EQ(mirror.GetSizeInUCHARs(&high), 4097u);
        EXPECT_EQ(high, 0u);
        EXPECT_EQ(mirror.GetSizeInLBs(), 3u);
        _CDB_FILESYSTEM_CURRENT_DATA_INFO info{};
        Read(mirror, 2, &status, &info);
        EXPECT_EQ(status, 0);
        EXPECT_STREQ(info.text, "Virtual file");
    }
    EXPECT_EQ(target->GetSizeInLBs(), 3u);  // still alive: ASan would tell
    delete target;
}

TEST(BaseDataReader, CountsAndBaseAnswers) {
    bool destroyed = false;
    auto* reader = new CountingDataReader(&destroyed);
    EXPECT_EQ(reader->AddRef(), 2u);
    EXPECT_EQ(reader->AddRef(), 3u);
    EXPECT_EQ(reader->Release(), 2u);
    EXPECT_EQ(reader->Release(), 1u);
    EXPECT_FALSE(destroyed);
    unsigned int count = 77;
    EXPECT_EQ(reader->GetTrackCount(&count), 0);
    EXPECT_EQ(count, 77u);  // the base writes nothing
    EXPECT_EQ(reader->GetTrackCount(nullptr), 22);
    EXPECT_EQ(reader->GetTrackSizeInLBs(1), 0u);
    EXPECT_EQ(reader->GetTrackFirstLBA(1), 0u);
    EXPECT_EQ(reader->IsDataTrack(1), 0);
    EXPECT_EQ(reader->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(ImageFileDataReader, OneDataTrackOfTheWholeFile) {
    TempDir dir;
    const std::string path = dir / "image.iso";
    const std::string data = Pattern(7 * 2048 + 10);
    ASSERT_TRUE(plat::testing::WriteFile(path, data));
    auto* reader = new Ccdb_ImageFileDataReader(path.c_str());
    ASSERT_EQ(reader->GetInitStatus(), 0u);
    unsigned int count = 0;
    EXPECT_EQ(reader->GetTrackCount(&count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reader->GetTrackCount(nullptr), 22);
    EXPECT_EQ(reader->GetTrackSizeInLBs(1), 8u);
    EXPECT_EQ(reader->GetTrackSizeInLBs(2), 0u);
    EXPECT_EQ(reader->GetTrackSizeInLBs(0), 0u);
    EXPECT_EQ(reader->GetTrackFirstLBA(1), 0u);
    EXPECT_EQ(reader->IsDataTrack(1), 1);
    EXPECT_EQ(reader->IsDataTrack(2), 0);
    std::string block(2048, '\0');
    for (unsigned int b : {7u, 0u, 3u}) {
        EXPECT_EQ(reader->GetData(b, block.data(), nullptr), 0);
        EXPECT_EQ(block, Expected(data, b)) << b;
    }
    EXPECT_EQ(reader->GetData(8, block.data(), nullptr), 22);
    EXPECT_EQ(reader->Release(), 0u);

    auto* missing = new Ccdb_ImageFileDataReader((dir / "none.iso").c_str());
    EXPECT_NE(missing->GetInitStatus(), 0u);
    EXPECT_EQ(missing->GetTrackCount(&count), static_cast<int>(missing->GetInitStatus()));
    EXPECT_EQ(missing->GetData(0, block.data(), nullptr),
              static_cast<int>(missing->GetInitStatus()));
    EXPECT_EQ(missing->GetTrackSizeInLBs(1), 0u);
    EXPECT_EQ(missing->IsDataTrack(1), 0);
    missing->Release();
}

TEST(ZeroDataSection, ServesOnlyItsOwnBlocks) {
    auto* owner = reinterpret_cast<Ccdb_BaseFileSystem*>(0x1000);  // never dereferenced
    Ccdb_ZeroDataSection orphan(nullptr, 16);
    EXPECT_EQ(orphan.GetInitStatus(), 22u);

    Ccdb_ZeroDataSection section(owner, 16);
    ASSERT_EQ(section.GetInitStatus(), 0u);
    EXPECT_EQ(section.GetSizeInLBs(), 16u);
    EXPECT_EQ(section.Precalculate(), 0);
    EXPECT_EQ(section.GetSizeInLBs(), 16u);  // fixed at construction
    section.PutFirstLBA(1000);
    std::string block(2048, '\x33');
    _CDB_FILESYSTEM_CURRENT_DATA_INFO info{};
    info.kind = 4;
    EXPECT_EQ(section.GetData(1000, block.data(), &info), 0);
    EXPECT_EQ(block, std::string(2048, '\0'));
    EXPECT_EQ(info.kind, 0);
    EXPECT_STREQ(info.text, "ZERO DATA SECTION");
    EXPECT_EQ(section.GetData(1015, block.data(), nullptr), 0);
    block.assign(2048, '\x33');
    for (unsigned int b : {0u, 999u, 1016u}) {
        EXPECT_EQ(section.GetData(b, block.data(), nullptr), 22) << b;
    }
    EXPECT_EQ(block, std::string(2048, '\x33'));
    EXPECT_EQ(section.GetData(1000, nullptr, nullptr), 14);
}

}  // namespace
