// The write-back window over the local file and over a back-end that records
// every transfer: random reads, writes and size changes against a shadow
// copy, the alignment of what reaches the back-end, padding and the window
// sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/local_file.h"
#include "archive/na_lib.h"
#include "archive/rwbuf.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

// A file in memory that checks every transfer it is handed: it starts on a
// unit and ends on one or at the end of the data.
class SpyFile : public CNAFile {
public:
    // The path is ignored and just kNaCreate empties the data. Under other modes the bytes in
    // memory stay, as an existing file's would.
    uint32_t OpenCreateFile(const char*, uint32_t mode, uint32_t, uint32_t) override {
        if (mode == kNaCreate) {
            data.clear();
        }
        open = true;
        return 0;
    }
    uint32_t CloseFile() override {
        open = false;
        return 0;
    }
    // The window may use only the counted calls that carry an offset. The position-based forms and
    // those without a count go through Bad, which fails the test and returns kNaFail.
    uint32_t ReadFile(void*, uint32_t) override { return Bad("ReadFile"); }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t) override { return Bad("ReadFileEx"); }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override {
        ++reads;
        // A read may reach past the end, so `>=` marks it as ending there. With 1000 bytes of data
        // a read of 1024 or 1000 at 0 passes, one of 600 at 0 is reported.
        Check("read", offset, n, offset + n >= data.size());
        // A read at or past the end gives a count of 0 and still returns 0. The subtraction runs
        // only when the offset lies below the size, so it can't wrap.
        uint64_t got = offset >= data.size() ? 0 : std::min<uint64_t>(n, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, got);
        *count = uint32_t(got);
        return 0;
    }
    uint32_t WriteFile(const void*, uint32_t) override { return Bad("WriteFile"); }
    uint32_t WriteFileEx(const void*, uint32_t, uint64_t) override { return Bad("WriteFileEx"); }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        ++writes;
        // The data grows before the check, so a write that extends the file ends exactly at its
        // end and may have any length. A gap before the offset is filled with zeros by resize.
        if (offset + n > data.size()) {
            data.resize(offset + n);
        }
        Check("write", offset, n, offset + n == data.size());
        std::memcpy(data.data() + offset, buffer, n);
        *count = n;
        return 0;
    }
    uint64_t GetFilePointer() override { return Bad("GetFilePointer"); }
    uint32_t SetFilePointer(uint64_t) override { return Bad("SetFilePointer"); }
    // The size exists only between open and close. Outside that the caller gets kNaBadSize, while
    // the data itself stays for the test to look at.
    uint64_t GetFileSize() override { return open ? data.size() : kNaBadSize; }
    uint32_t SetFileSize(uint64_t size) override {
        data.resize(size);
        return 0;
    }
    uint32_t Flush() override { return 0; }

    void Check(const char* what, uint64_t offset, uint32_t n, bool atEnd) {
        // The offset has to be a multiple of 512 in every case. The length may be uneven only at
        // the end of the data: 1000 bytes written at 512 pass if the file then ends at 1512.
        if (offset % 512 != 0 || (n % 512 != 0 && !atEnd)) {
            ADD_FAILURE() << what << " of " << n << " at " << offset << " (file " << data.size()
                          << ")";
        }
    }
    uint32_t Bad(const char* name) {
        ADD_FAILURE() << "the window called the back-end's " << name;
        return kNaFail;
    }

    // Data and counters outlive CloseFile, so a test can compare them after the last flush.
    std::vector<uint8_t> data;
    bool open = false;
    int reads = 0;
    int writes = 0;
};

// Restores the process-wide window size.
class CacheSize {
public:
    explicit CacheSize(uint8_t mib) { SetFileWriteCacheSize(mib); }
    // Goes back to 4, the default that a size of 0 also selects, and not to the value found on
    // entry. Instances therefore don't nest.
    ~CacheSize() { SetFileWriteCacheSize(4); }
};

// Random operations on a file and on a shadow vector, checked as they go
// and at the end.
void RandomOps(CNAFile& file, uint32_t seed, int count) {
    // A fixed seed repeats the same operations on each run, so the "op" number in a failure
    // message can be reached again.
    std::mt19937 rng(seed);
    std::vector<uint8_t> shadow;
    std::vector<uint8_t> buffer;
    // Gives 0 to n - 1. The test for 0 keeps an empty range from dividing by zero.
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    // Lengths: mostly small, now and then beyond a 1 MiB window.
    auto length = [&]() -> uint32_t {
        // 70 of 100 lengths are at most 3000 bytes, 27 at most 70000, and 3 at most 1536000, which
        // exceeds the 1048576 bytes of a 1 MiB window.
        uint32_t k = rng() % 100;
        if (k < 70) {
            return 1 + rng() % 3000;
        }
        if (k < 97) {
            return 1 + rng() % 70000;
        }
        return 1 + rng() % (1500 << 10);
    };
    // Bounds where an operation starts, not where it ends: a write just below 6 MiB may still
    // carry the file about 1.5 MiB further.
    const uint64_t limit = 6 << 20;
    for (int i = 0; i < count; ++i) {
        // Of 20 values 0 to 8 read, 9 to 17 write, and 18 and 19 change the size.
        const uint32_t op = rng() % 20;
        if (op < 9) {
            if (shadow.empty()) {
                continue;
            }
            uint64_t offset = pick(shadow.size());
            // The offset is below the size and the length is cut to what remains, so the exact
            // read has at least one byte to fetch and must succeed.
            uint32_t n = uint32_t(std::min<uint64_t>(length(), shadow.size() - offset));
            buffer.assign(n, 0xEE);
            ASSERT_EQ(file.ReadFileEx(buffer.data(), n, offset), 0u) << "op " << i;
            ASSERT_EQ(std::memcmp(buffer.data(), shadow.data() + offset, n), 0)
                << "op " << i << ": read of " << n << " at " << offset;
        } else if (op < 18) {
            // The offset may lie up to 19999 bytes past the end. The shadow fills such a gap with
            // zeros, and later reads demand the same of the file.
            uint64_t offset = pick(std::min<uint64_t>(shadow.size() + 20000, limit));
            uint32_t n = length();
            buffer.resize(n);
            for (auto& b : buffer) {
                b = uint8_t(rng());
            }
            uint32_t done = 0;
            ASSERT_EQ(file.WriteFileEx(buffer.data(), n, offset, &done), 0u) << "op " << i;
            ASSERT_EQ(done, n);
            if (offset + n > shadow.size()) {
                shadow.resize(offset + n);
            }
            std::memcpy(shadow.data() + offset, buffer.data(), n);
        } else {
            // Shrinks or grows the file. Bytes cut off and then regained are zero in the shadow,
            // so old contents that come back from the window or the back-end show up as a
            // mismatch.
            uint64_t size = pick(std::min<uint64_t>(shadow.size() + 30000, limit));
            ASSERT_EQ(file.SetFileSize(size), 0u) << "op " << i;
            shadow.resize(size);
        }
        // The size must include data that is still in the window, after each operation and without
        // a flush.
        ASSERT_EQ(file.GetFileSize(), shadow.size()) << "op " << i;
        // An exact read one byte past the logical end fails; the counted
        // form stops at the end.
        if (i % 500 == 0) {
            uint8_t b[2] = {0xEE, 0xEE};
            EXPECT_EQ(file.ReadFileEx(b, 1, shadow.size()), kNaFail);
            uint32_t c = 77;
            EXPECT_EQ(file.ReadFileEx(b, 2, shadow.size(), &c), 0u);
            EXPECT_EQ(c, 0u);
            if (!shadow.empty()) {
                EXPECT_EQ(file.ReadFileEx(b, 2, shadow.size() - 1, &c), 0u);
                EXPECT_EQ(c, 1u);
                EXPECT_EQ(b[0], shadow.back());
                // The count is 1, and the byte of the caller's buffer behind it has to keep its
                // fill value.
                EXPECT_EQ(b[1], 0xEE);
            }
        }
    }
    // Position-based calls share the pointer.
    ASSERT_EQ(file.SetFilePointer(0), 0u);
    ASSERT_EQ(file.WriteFile("abc", 3), 0u);
    // The last size change may have left fewer than 3 bytes. In a longer file the write replaces
    // the first three and cuts nothing.
    if (shadow.size() < 3) {
        shadow.resize(3);
    }
    std::memcpy(shadow.data(), "abc", 3);
    EXPECT_EQ(file.GetFilePointer(), 3u);
    buffer.assign(shadow.size(), 0);
    if (!shadow.empty()) {
        ASSERT_EQ(file.SetFilePointer(0), 0u);
        ASSERT_EQ(file.ReadFile(buffer.data(), uint32_t(shadow.size())), 0u);
        EXPECT_TRUE(buffer == shadow) << "whole file";
    }
}

// Reads by path, past any window, so it shows what has really reached the disk.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::string text = plat::testing::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(Rwbuf, RandomOperationsThroughTheLocalFile) {
    for (uint8_t mib : {1, 4}) {
        // Set before the file is opened, since the capacity checked below has to follow it: 1
        // gives 1048576 bytes, 4 gives 4194304.
        CacheSize size(mib);
        TempDir tmp;
        const std::string path = tmp / "random.bin";
        std::unique_ptr<CNAFile> file(CreateArcFile());
        ASSERT_EQ(file->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0), 0u);
        auto* window = dynamic_cast<rwbuf<CLinFile>*>(file.get());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->WindowCapacity(), uint32_t(mib) << 20);
        RandomOps(*file, 1000 + mib, 10000);
        // An ASSERT inside RandomOps leaves only that function. This line stops the test as well,
        // before it works on with a file in an unknown state.
        ASSERT_FALSE(HasFatalFailure());
        // The contents are read through the window before the close and compared with the disk
        // after it, when pending data must have been written.
        std::vector<uint8_t> expect(file->GetFileSize());
        if (!expect.empty()) {
            ASSERT_EQ(file->ReadFileEx(expect.data(), uint32_t(expect.size()), 0), 0u);
        }
        ASSERT_EQ(file->CloseFile(), 0u);
        EXPECT_TRUE(FileBytes(path) == expect) << "the disk holds what was read back";
    }
}

TEST(Rwbuf, BackEndSeesOnlyUnitTransfers) {
    // With 1 MiB the longest random lengths exceed the window, so transfers larger than it are
    // checked for alignment too.
    CacheSize size(1);
    rwbuf<SpyFile> file;
    ASSERT_EQ(file.OpenCreateFile("spy", kNaCreate, kNaReadWrite, 0), 0u);
    RandomOps(file, 7, 10000);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint8_t> expect(file.GetFileSize());
    if (!expect.empty()) {
        ASSERT_EQ(file.ReadFileEx(expect.data(), uint32_t(expect.size()), 0), 0u);
    }
    ASSERT_EQ(file.CloseFile(), 0u);
    EXPECT_TRUE(file.data == expect);
    EXPECT_GT(file.writes, 0);
}

TEST(Rwbuf, WritesStayInTheWindowUntilFlushed) {
    rwbuf<SpyFile> file;
    ASSERT_EQ(file.OpenCreateFile("spy", kNaCreate, kNaReadWrite, 0), 0u);
    const std::string text(100, 'h');
    ASSERT_EQ(file.WriteFileEx(text.data(), 100, 0), 0u);
    EXPECT_EQ(file.GetFileSize(), 100u);
    char back[100];
    ASSERT_EQ(file.ReadFileEx(back, 100, 0), 0u);
    EXPECT_EQ(std::string(back, 100), text);
    EXPECT_EQ(file.writes, 0) << "nothing reached the back-end yet";
    EXPECT_TRUE(file.data.empty());

    // A write past the end leaves zeros in between.
    ASSERT_EQ(file.WriteFileEx("z", 1, 10000), 0u);
    std::vector<char> gap(9900, 'x');
    ASSERT_EQ(file.ReadFileEx(gap.data(), 9900, 100), 0u);
    EXPECT_EQ(std::vector<char>(9900, 0), gap);
    EXPECT_EQ(file.ReadFileEx(back, 0, 20000), 0u) << "an empty read touches nothing";
    EXPECT_EQ(file.ReadFileEx(back, 1, 10001), kNaFail);
    ASSERT_EQ(file.Flush(), 0u);
    // 10001 is 19 units of 512 and 273 bytes. The uneven length is allowed because the write ends
    // at the end of the data, and both pieces go out in a single transfer.
    EXPECT_EQ(file.data.size(), 10001u);
    EXPECT_EQ(file.writes, 1);
}

TEST(Rwbuf, LargeWriteGoesAsOneWindowThenTheRest) {
    rwbuf<SpyFile> file;
    ASSERT_EQ(file.OpenCreateFile("spy", kNaCreate, kNaReadWrite, 0), 0u);
    std::vector<uint8_t> data(5 << 20, 0x5A);
    ASSERT_EQ(file.WriteFileEx(data.data(), uint32_t(data.size()), 0), 0u);
    // The first 4 MiB fill the window and leave during the call. The last 1 MiB waits there until
    // CloseFile writes it as the second transfer.
    EXPECT_EQ(file.writes, 1) << "one 4 MiB transfer";
    EXPECT_EQ(file.data.size(), 4u << 20);
    ASSERT_EQ(file.CloseFile(), 0u);
    EXPECT_EQ(file.writes, 2);
    EXPECT_TRUE(file.data == data);
}

TEST(Rwbuf, PaddingGrowsTheFileToWholeUnits) {
    TempDir tmp;
    for (bool pad : {true, false}) {
        const std::string path = tmp / (pad ? "padded" : "plain");
        std::unique_ptr<CNAFile> file(CreateArcFile());
        ASSERT_EQ(file->OpenCreateFile(path.c_str(), kNaCreate,
                                       kNaReadWrite | (pad ? kNaPadToUnit : 0), 0),
                  0u);
        std::vector<uint8_t> data(1000, 0x31);
        ASSERT_EQ(file->WriteFileEx(data.data(), 1000, 0), 0u);
        ASSERT_EQ(file->CloseFile(), 0u);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // 1000 bytes round up to two units of 512. Without the flag the file keeps its exact
        // length.
        EXPECT_EQ(st.st_size, pad ? 1024 : 1000);
        std::vector<uint8_t> back = FileBytes(path);
        data.resize(pad ? 1024 : 1000, 0);
        EXPECT_TRUE(back == data);
    }
}

TEST(Rwbuf, ReadOnlyWindowIsNoLargerThanTheFile) {
    TempDir tmp;
    plat::testing::WriteFile(tmp / "empty", "");
    plat::testing::WriteFile(tmp / "small", std::string(3000, 's'));
    // 3000 bytes round up to 6 units, 3072 bytes, far below the 4 MiB setting. An empty file gets
    // a window of 0 bytes and must still open.
    for (auto [name, capacity] : {std::pair{"empty", 0u}, std::pair{"small", 3072u}}) {
        std::unique_ptr<CNAFile> file(CreateArcFile());
        ASSERT_EQ(file->OpenCreateFile((tmp / name).c_str(), kNaOpenExisting, kNaRead, 0), 0u);
        EXPECT_EQ(dynamic_cast<rwbuf<CLinFile>*>(file.get())->WindowCapacity(), capacity) << name;
    }
    std::unique_ptr<CNAFile> file(CreateArcFile());
    ASSERT_EQ(file->OpenCreateFile((tmp / "small").c_str(), kNaOpenExisting, kNaRead, 0), 0u);
    char b[3000];
    ASSERT_EQ(file->ReadFile(b, 3000), 0u);
    EXPECT_EQ(std::string(b, 3000), std::string(3000, 's'));
}

TEST(Rwbuf, FileOpenedForReadingRefusesWritesAtOnce) {
    TempDir tmp;
    plat::testing::WriteFile(tmp / "ro", std::string(3000, 'r'));
    std::unique_ptr<CNAFile> file(CreateArcFile());
    ASSERT_EQ(file->OpenCreateFile((tmp / "ro").c_str(), kNaOpenExisting, kNaRead, 0), 0u);
    // One byte would fit in a window, so the refusal has to come from the call itself and not from
    // a later flush.
    EXPECT_NE(file->WriteFileEx("w", 1, 0), 0u);
    EXPECT_NE(file->SetFileSize(10), 0u);
    EXPECT_EQ(file->GetFileSize(), 3000u);
    EXPECT_EQ(file->CloseFile(), 0u);
    EXPECT_EQ(plat::testing::ReadFile(tmp / "ro"), std::string(3000, 'r'));
}

TEST(Rwbuf, SettingsOfTheWindowAndTheContainer) {
    // A size of 0 selects the default of 4, and the call returns the size now in force. The
    // settings are process-wide, so the test ends with the default restored.
    EXPECT_EQ(SetFileWriteCacheSize(0), 4u);
    EXPECT_EQ(CNAFile::m_FileWriteCacheSizeMB, 4u);
    EXPECT_EQ(SetFileWriteCacheSize(9), 9u);
    EXPECT_EQ(SetFileWriteCacheSize(0), 4u);
    naSetNoBufferingMode(7);
    // Any mode other than 0 reads back as 1: here 7 was set.
    EXPECT_EQ(naGetNoBufferingMode(), 1u);
    naSetNoBufferingMode(0);
    EXPECT_EQ(naGetNoBufferingMode(), 0u);
}

TEST(Rwbuf, DiscardFlagDropsPendingData) {
    rwbuf<SpyFile> file;
    ASSERT_EQ(file.OpenCreateFile("spy", kNaCreate, kNaReadWrite, 0), 0u);
    ASSERT_EQ(file.WriteFileEx("lost", 4, 0), 0u);
    // Set between the write and the close. CloseFile then drops the 4 pending bytes and still
    // reports success.
    file.m_discard = 1;
    EXPECT_EQ(file.CloseFile(), 0u);
    EXPECT_EQ(file.writes, 0);
}

}  // namespace
