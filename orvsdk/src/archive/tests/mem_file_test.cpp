// The memory file (blocks of 128 KiB made on first write, holes as zeros,
// the copy-out to a real file) and the null file that only counts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/mem_file.h"
#include "archive/null_file.h"
#include "platform/testing/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = 0x20000;

std::unique_ptr<CMemFile_imp> NewMem() {
    return std::unique_ptr<CMemFile_imp>(static_cast<CMemFile_imp*>(CNAMemFile::CreateInstance()));
}

// A target that keeps the sizes of the writes it gets and fails the k-th.
class Recorder final : public CNAFile {
public:
    uint32_t failAt = 0;  // 1-based; 0 never
    std::vector<uint32_t> writes;
    Bytes data;
    uint32_t OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t CloseFile() override { return 0; }
    uint32_t ReadFile(void*, uint32_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
    uint32_t WriteFile(const void* b, uint32_t n) override {
        if (failAt != 0 && writes.size() + 1 == failAt) {
            return 28;
        }
        writes.push_back(n);
        data.insert(data.end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
        return 0;
    }
    uint32_t WriteFileEx(const void*, uint32_t, uint64_t) override { return kNaFail; }
    uint32_t WriteFileEx(const void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
    uint64_t GetFilePointer() override { return data.size(); }
    uint32_t SetFilePointer(uint64_t) override { return kNaFail; }
    uint64_t GetFileSize() override { return data.size(); }
    uint32_t SetFileSize(uint64_t) override { return kNaFail; }
};

TEST(MemFile, BlocksHolesAndReadsPastTheEnd) {
    auto f = NewMem();
    ASSERT_NE(f, nullptr);
    const char ten[] = "0123456789";
    uint32_t count = 0;
    ASSERT_EQ(f->WriteFileEx(ten, 10, 0x30000, &count), 0u);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(f->GetFileSize(), 0x3000Au);
    EXPECT_EQ(f->BlockCount(), 1u);
    const CNAMemBlock* b = f->FindBlock(0x30000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->start, 0x20000u);
    EXPECT_EQ(b->highWater, 0x10000u + 10);
    EXPECT_EQ(f->FindBlock(0), nullptr);

    Bytes head(0x30000, 0xEE);
    ASSERT_EQ(f->ReadFileEx(head.data(), uint32_t(head.size()), 0), 0u);
    EXPECT_EQ(head, Bytes(0x30000, 0));

    // 100 bytes from 10 before the end: count 10, the bytes, then zeros.
    Bytes tail(100, 0xEE);
    ASSERT_EQ(f->ReadFileEx(tail.data(), 100, f->GetFileSize() - 10, &count), 0u);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::memcmp(tail.data(), ten, 10), 0);
    EXPECT_EQ(Bytes(tail.begin() + 10, tail.end()), Bytes(90, 0));
    // The forms that promise all n bytes fail instead of passing zeros off
    // as data; past the end fails in every form.
    EXPECT_EQ(f->ReadFileEx(tail.data(), 100, f->GetFileSize() - 10), kNaFail);
    EXPECT_EQ(f->ReadFileEx(tail.data(), 1, f->GetFileSize() + 1, &count), kNaFail);

    // A write across a block boundary lands in two blocks and reads back.
    Bytes across(300);
    for (size_t i = 0; i < across.size(); ++i) {
        across[i] = uint8_t(i * 13 + 1);
    }
    ASSERT_EQ(f->WriteFileEx(across.data(), 300, 2 * kBlock - 100), 0u);
    EXPECT_EQ(f->BlockCount(), 2u);
    Bytes back(300);
    ASSERT_EQ(f->ReadFileEx(back.data(), 300, 2 * kBlock - 100), 0u);
    EXPECT_EQ(back, across);

    // Blocks far apart that share a bucket (128 blocks apart) stay apart.
    ASSERT_EQ(f->WriteFileEx("x", 1, 128ull * kBlock + 5), 0u);
    ASSERT_EQ(f->WriteFileEx("y", 1, 256ull * kBlock + 5), 0u);
    char c = 0;
    ASSERT_EQ(f->ReadFileEx(&c, 1, 128ull * kBlock + 5), 0u);
    EXPECT_EQ(c, 'x');
    ASSERT_EQ(f->ReadFileEx(&c, 1, 256ull * kBlock + 5), 0u);
    EXPECT_EQ(c, 'y');
    ASSERT_EQ(f->ReadFileEx(&c, 1, 0x20005), 0u);
    EXPECT_EQ(c, 0);

    // The pointer forms.
    ASSERT_EQ(f->SetFilePointer(0x30000), 0u);
    char got[10];
    ASSERT_EQ(f->ReadFile(got, 10), 0u);
    EXPECT_EQ(std::memcmp(got, ten, 10), 0);
    EXPECT_EQ(f->GetFilePointer(), 0x3000Au);
}

TEST(MemFile, LimitsAndReopening) {
    auto f = NewMem();
    EXPECT_EQ(f->GetMaxFileSize(), 0x10000000u);
    EXPECT_EQ(f->SetFilePointer(0x10000000), kNaFail);
    EXPECT_EQ(f->SetFilePointer(0x10000000 - 1), 0u);
    EXPECT_EQ(f->SetFileSize(0x10000001), kNaFail);
    EXPECT_EQ(f->SetFileSize(0x10000000), 0u);
    EXPECT_EQ(f->GetMediaSize(), 0u);
    ASSERT_EQ(f->SetFileSize(0), 0u);
    EXPECT_EQ(f->GetMediaSize(), 0x10000000u);

    // A reopened file is empty and shows nothing of what it held before.
    const Bytes old(5000, 0xAB);
    ASSERT_EQ(f->WriteFileEx(old.data(), 5000, 0), 0u);
    ASSERT_EQ(f->OpenCreateFile("any", 2, 0, 0), 0u);
    EXPECT_EQ(f->GetFileSize(), 0u);
    EXPECT_EQ(f->GetFilePointer(), 0u);
    char c;
    EXPECT_EQ(f->ReadFileEx(&c, 1, 1), kNaFail);
    ASSERT_EQ(f->WriteFile("hello", 5), 0u);
    EXPECT_EQ(f->GetFileSize(), 5u);
    ASSERT_EQ(f->WriteFileEx("Z", 1, 100), 0u);
    Bytes mid(94);
    ASSERT_EQ(f->ReadFileEx(mid.data(), 94, 6), 0u);
    EXPECT_EQ(mid, Bytes(94, 0));

    // Bytes cut off by a smaller size read as zeros when it grows again.
    ASSERT_EQ(f->SetFileSize(3), 0u);
    ASSERT_EQ(f->SetFileSize(200), 0u);
    char five[5];
    ASSERT_EQ(f->ReadFileEx(five, 5, 0), 0u);
    EXPECT_EQ(std::memcmp(five, "hel\0\0", 5), 0);
    ASSERT_EQ(f->ReadFileEx(&c, 1, 100), 0u);
    EXPECT_EQ(c, 0);
}

TEST(MemFile, FlushToDisk) {
    // Only the second block of a 300 KiB file written: 128 KiB of zeros,
    // the block's bytes padded to 128 KiB, then 44 KiB of zeros.
    auto f = NewMem();
    ASSERT_EQ(f->WriteFileEx("abc", 3, kBlock + 7), 0u);
    ASSERT_EQ(f->SetFileSize(300 * 1024), 0u);
    Recorder r;
    ASSERT_EQ(f->FlushToDisk(&r), 0u);
    EXPECT_EQ(r.writes, (std::vector<uint32_t>{kBlock, 10, kBlock - 10, 44 * 1024}));
    ASSERT_EQ(r.data.size(), 300u * 1024);
    Bytes want(300 * 1024, 0);
    std::memcpy(want.data() + kBlock + 7, "abc", 3);
    EXPECT_EQ(r.data, want);

    // The target's first failure ends the copy with its code.
    for (uint32_t k = 1; k <= 4; ++k) {
        Recorder failing;
        failing.failAt = k;
        EXPECT_EQ(f->FlushToDisk(&failing), 28u) << k;
        EXPECT_EQ(failing.writes.size(), k - 1);
    }

    // A reopened file of 5 bytes writes exactly those.
    ASSERT_EQ(f->OpenCreateFile(nullptr, 0, 0, 0), 0u);
    ASSERT_EQ(f->WriteFile("12345", 5), 0u);
    Recorder five;
    ASSERT_EQ(f->FlushToDisk(&five), 0u);
    EXPECT_EQ(five.data, (Bytes{'1', '2', '3', '4', '5'}));

    // Into a real file through the engine's file factory.
    plat::testing::TempDir dir;
    std::unique_ptr<CNAFile> out(CreateArcFile());
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->OpenCreateFile((dir / "session").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    ASSERT_EQ(f->WriteFileEx("tail", 4, 3 * kBlock), 0u);
    ASSERT_EQ(f->FlushToDisk(out.get()), 0u);
    ASSERT_EQ(out->CloseFile(), 0u);
    const std::string disk = plat::testing::ReadFile(dir / "session");
    ASSERT_EQ(disk.size(), 3 * kBlock + 4);
    EXPECT_EQ(disk.substr(0, 5), "12345");
    EXPECT_EQ(disk.substr(3 * kBlock), "tail");
    EXPECT_EQ(disk.find_first_not_of('\0', 5), 3 * kBlock);
}

TEST(NullFile, CountsAndKeepsNothing) {
    std::unique_ptr<CNAFile> f(CreateNullFile());
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(f->WriteFile("0123456789", 10), 0u);
    }
    EXPECT_EQ(f->GetFileSize(), 30u);
    EXPECT_EQ(f->GetFilePointer(), 30u);
    ASSERT_EQ(f->WriteFileEx("0123456789", 10, 100), 0u);
    EXPECT_EQ(f->GetFileSize(), 110u);
    EXPECT_EQ(f->GetFilePointer(), 30u);
    ASSERT_EQ(f->WriteFileEx("01", 2, 5), 0u);  // inside: the size stays
    EXPECT_EQ(f->GetFileSize(), 110u);

    Bytes buffer(16, 0x5A);
    uint32_t count = 77;
    ASSERT_EQ(f->ReadFile(buffer.data(), 16), 0u);
    EXPECT_EQ(f->GetFilePointer(), 46u);
    ASSERT_EQ(f->ReadFileEx(buffer.data(), 16, 0, &count), 0u);
    EXPECT_EQ(buffer, Bytes(16, 0x5A));
    EXPECT_EQ(count, 77u);

    EXPECT_EQ(f->SetFileSize(10), kNaFail);
    EXPECT_EQ(f->SetFilePointer(12345), 0u);
    EXPECT_EQ(f->GetFilePointer(), 12345u);
    EXPECT_EQ(f->PathSeparator(), '\\');
    EXPECT_EQ(f->InternalMakeDir("/no/such/place/x", 1), 0u);
    EXPECT_EQ(f->MakeDir("/tmp"), kNaFail);
    EXPECT_EQ(f->DeleteFile("/etc/hostname"), kNaFail);
    ASSERT_EQ(f->OpenCreateFile("x", 2, kNaWrite, 0), 0u);
    EXPECT_EQ(f->GetFileSize(), 0u);
    EXPECT_EQ(f->GetFilePointer(), 0u);
}

TEST(NullFile, AbsentBackEndsAnswerNull) {
    EXPECT_EQ(CreateFtpFile("host", "/path", 21), nullptr);
    EXPECT_EQ(CreatePipeFile(), nullptr);
    EXPECT_EQ(CreateEsxFile(), nullptr);
    EXPECT_EQ(CreateSFtpFile("h", "u", "p", "k", "s", 0), nullptr);
}

}  // namespace
