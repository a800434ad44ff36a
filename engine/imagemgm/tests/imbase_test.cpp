/*
 * Tests the cached allocation tables and the buffered file stream against a file held in memory.
 * MemFile counts the reads, writes and flushes that reach it, and the tests compare these counts
 * to prove when a window is loaded, kept or written out. Table entries and stream bytes follow
 * simple formulas, so a value read from a wrong place shows. A table or stream works only after a
 * successful Init, and one without it must refuse requests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "imagemgm/base/imbase.h"

namespace {

using testing_services::EngineServices;

// A file in memory that counts the calls reaching it.
class MemFile final : public api::IFile {
public:
    api::Result Close() override { return api::kOk; }
    api::Result GetSize(uint64_t* size) override {
        *size = bytes.size();
        return api::kOk;
    }
    api::Result SetSize(const uint64_t& size) override {
        bytes.resize(size);
        return api::kOk;
    }
    using api::IFile::ReadBytes;
    // Like a real file, it answers a read at or past the end with success and 0 bytes, and a read
    // across the end with fewer bytes than asked. Callers learn of a short read from *done, not
    // from the result.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        ++reads;
        *done = 0;
        if (offset >= bytes.size()) {
            return api::kOk;
        }
        size_t n = std::min<uint64_t>(length, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        *done = n;
        return api::kOk;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t) override {
        ++writes;
        // A write past the end grows the file, and resize fills any gap with zeros.
        if (offset + length > bytes.size()) {
            bytes.resize(offset + length);
        }
        std::memcpy(bytes.data() + offset, data, length);
        if (done != nullptr) {
            *done = length;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        ++flushes;
        return api::kOk;
    }
    api::Result GetTimes(uint64_t*, uint64_t*, uint64_t*) override { return api::kOk; }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

    std::vector<uint8_t> bytes;
    int reads = 0;
    int writes = 0;
    int flushes = 0;
};

// Copies the bytes out, so the offset need not be aligned, and uses the host's byte order, as
// MakeTable does.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class ImBaseTest : public ::testing::Test {
protected:
    // A table of `entries` 4-byte entries, entry i holding i * 3 + 1, after
    // `offset` bytes of something else.
    void MakeTable(uint64_t offset, uint32_t entries) {
        // The 0xEE bytes before the table give wrong values if a reader forgets the offset. The
        // suffix ull makes the size a 64-bit product.
        m_file.bytes.assign(offset + entries * 4ull, 0xEE);
        for (uint32_t i = 0; i < entries; ++i) {
            uint32_t v = i * 3 + 1;
            std::memcpy(m_file.bytes.data() + offset + i * 4ull, &v, 4);
        }
    }

    EngineServices m_env{false};
    MemFile m_file;
};

TEST_F(ImBaseTest, DwordTableReadsThroughOneWindowAtATime) {
    MakeTable(512, 5000);
    imagemgm::ImDWORDAllocTable table(m_env.mm, m_env.log);
    ASSERT_EQ(table.Init(&m_file, 512, 5000), api::kOk);
    EXPECT_EQ(table.GetOffset(), 512u);
    EXPECT_EQ(table.GetTotalBlocks(), 5000u);
    uint32_t v = 0;
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(table.Read(i, &v), api::kOk) << i;
        ASSERT_EQ(v, i * 3 + 1) << i;
    }
    // Forward reads cost one file read per window: 2048 + 2048 + a short 904.
    EXPECT_EQ(m_file.reads, 3);
    // Valid indexes end at 4999, so the total itself is already refused.
    EXPECT_EQ(table.Read(5000, &v), api::kErrInvalid);
    EXPECT_EQ(table.Read(0, nullptr), api::kErrInvalid);
    // Going back reloads the window from the asked index.
    ASSERT_EQ(table.Read(10, &v), api::kOk);
    EXPECT_EQ(v, 31u);
    // The window held entries 4096 to 4999, so entry 10 needed one more load.
    EXPECT_EQ(m_file.reads, 4);
}

TEST_F(ImBaseTest, WritesGoStraightToTheFileAndKeepTheWindowTrue) {
    MakeTable(0, 3000);
    imagemgm::ImDWORDAllocTable table(m_env.mm, m_env.log);
    ASSERT_EQ(table.Init(&m_file, 0, 3000), api::kOk);
    uint32_t v = 0;
    ASSERT_EQ(table.Read(0, &v), api::kOk);  // window [0, 2048)
    const int reads = m_file.reads;

    uint32_t inside = 0xAAAA0001;
    uint32_t outside = 0xBBBB0002;
    ASSERT_EQ(table.Write(5, &inside), api::kOk);
    // Entry 2500 lies outside the window [0, 2048), so this write has no cached copy to update.
    ASSERT_EQ(table.Write(2500, &outside), api::kOk);
    EXPECT_EQ(m_file.writes, 2) << "one file write per entry, no write-back";
    EXPECT_EQ(Get32(m_file.bytes, 5 * 4), inside);
    EXPECT_EQ(Get32(m_file.bytes, 2500 * 4), outside);
    ASSERT_EQ(table.Read(5, &v), api::kOk);
    EXPECT_EQ(v, inside) << "the cached copy follows";
    EXPECT_EQ(m_file.reads, reads) << "a write outside the window does not move it";
    // This read does move the window, and finds in the file what the write left there.
    ASSERT_EQ(table.Read(2500, &v), api::kOk);
    EXPECT_EQ(v, outside);
    EXPECT_EQ(table.Write(3000, &v), api::kErrInvalid);
    EXPECT_EQ(table.Write(1, nullptr), api::kErrInvalid);
}

TEST_F(ImBaseTest, ReplaceAndOddEntriesAndCutTables) {
    // 6-byte entries in a window of 4: the window is what the format chose.
    m_file.bytes.resize(100 + 10 * 6);
    // Each byte holds its own position, so the first byte of an entry tells where it was read
    // from.
    for (size_t i = 0; i < m_file.bytes.size(); ++i) {
        m_file.bytes[i] = static_cast<uint8_t>(i);
    }
    imagemgm::ImAllocTable table(m_env.mm, m_env.log);
    ASSERT_EQ(table.Init(&m_file, 100, 6, 10, 4), api::kOk);
    uint8_t e[6];
    // Entry 9 starts at 100 + 9 * 6 = 154 and ends with the file at 160. A full window of 4 would
    // run past the table, so the load must stop at its last entry.
    ASSERT_EQ(table.Read(9, e), api::kOk) << "last entry through a short window";
    EXPECT_EQ(e[0], 100 + 54);
    // Moved: the next read comes from the new place, not the cache.
    table.Replace(40);
    ASSERT_EQ(table.Read(9, e), api::kOk);
    EXPECT_EQ(e[0], 40 + 54);

    // A table that runs past the file's end fails to load, and reports no
    // bytes it never read.
    imagemgm::ImBaseAllocTable cut(m_env.mm, m_env.log);
    ASSERT_EQ(cut.Init(&m_file, 130, 6, 10, 4), api::kOk);
    EXPECT_EQ(cut.Read(0, e), api::kOk);
    // Entry 4 itself, bytes 154 to 159, is still in the file. The read fails because its window,
    // entries 4 to 7, needs 24 bytes and gets 6.
    EXPECT_EQ(cut.Read(4, e), api::kErrRead);

    imagemgm::ImBaseAllocTable bad(m_env.mm, m_env.log);
    EXPECT_EQ(bad.Init(nullptr, 0, 4, 1, 1), api::kErrInvalid);
    EXPECT_EQ(bad.Init(&m_file, 0, 0, 1, 1), api::kErrInvalid);
    EXPECT_EQ(bad.Init(&m_file, 0, 4, 1, 0), api::kErrInvalid);
    // The start is 2^64 - 9, and adding 16 bytes of entries wraps round to 7, so a plain
    // comparison of the end would miss it.
    EXPECT_EQ(bad.Init(&m_file, ~uint64_t{0} - 8, 4, 4, 4), api::kErrInvalid)
        << "a table whose end is past every offset";
    EXPECT_EQ(bad.Read(0, e), api::kErrInvalid) << "never initialised";
}

TEST_F(ImBaseTest, StreamReadsItsRangeInAnyPieces) {
    // The file is longer than the stream's 300 bytes, so the end must come from the range given to
    // Init.
    m_file.bytes.resize(400);
    for (size_t i = 0; i < m_file.bytes.size(); ++i) {
        m_file.bytes[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint32_t piece : {1u, 7u, 100u, 260u, 300u}) {
        imagemgm::ImFileStream stream(m_env.mm, m_env.log);
        ASSERT_EQ(stream.Init(&m_file, 0, 300, 260), api::kOk);
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(piece);
        api::Result r = api::kOk;
        // A read gives the whole piece or an error. Pieces of 7 succeed 42 times, for 294 bytes,
        // and the next is refused with 6 bytes left; pieces of 100 end the loop by reaching 300.
        while (got.size() < 300 && (r = stream.Read(buf.data(), piece)) == api::kOk) {
            got.insert(got.end(), buf.begin(), buf.end());
        }
        if (300 % piece == 0) {
            ASSERT_EQ(got.size(), 300u) << piece;
            EXPECT_EQ(stream.Read(buf.data(), 1), imagemgm::kErrStreamEnd) << piece;
        } else {
            EXPECT_EQ(r, imagemgm::kErrStreamEnd) << piece;
        }
        ASSERT_GE(got.size(), 300u / piece * piece);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), m_file.bytes.begin())) << piece;
    }
}

TEST_F(ImBaseTest, StreamWritesWholeWindowsAndTheRestOnFlush) {
    imagemgm::ImFileStream stream(m_env.mm, m_env.log);
    ASSERT_EQ(stream.Init(&m_file, 10, 600, 260), api::kOk);
    std::vector<uint8_t> data(261);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(stream.Write(data.data(), 261), api::kOk);
    ASSERT_EQ(m_file.bytes.size(), 270u) << "the first window reached the file";
    EXPECT_EQ(m_file.bytes[10], 1);
    // data[259] holds 260, kept as 4 in a byte; it is the last byte of the first window, at 10 +
    // 259.
    EXPECT_EQ(m_file.bytes[269], 260 & 0xFF);
    ASSERT_EQ(stream.Flush(), api::kOk);
    ASSERT_EQ(m_file.bytes.size(), 271u) << "the last byte only with Flush";
    EXPECT_EQ(m_file.bytes[270], 261 & 0xFF);
    EXPECT_EQ(m_file.flushes, 1);

    // A range with no room for more refuses the rest.
    imagemgm::ImFileStream small(m_env.mm, m_env.log);
    ASSERT_EQ(small.Init(&m_file, 0, 8, 4), api::kOk);
    EXPECT_EQ(small.Write(data.data(), 8), api::kOk);
    EXPECT_EQ(small.Write(data.data(), 1), imagemgm::kErrStreamEnd);
    // The range is full by now, yet the null buffer is what gets reported, so arguments are
    // checked first.
    EXPECT_EQ(small.Write(nullptr, 1), api::kErrInvalid);
    imagemgm::ImFileStream none(m_env.mm, m_env.log);
    EXPECT_EQ(none.Read(data.data(), 1), api::kErrInvalid);
    EXPECT_EQ(none.Init(&m_file, 0, 8, 0), api::kErrInvalid);
}

}  // namespace
