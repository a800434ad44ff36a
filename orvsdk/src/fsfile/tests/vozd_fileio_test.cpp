#include "fsfile/vozd_fileio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "engine_model.h"
#include "runtime/engine_state.h"
#include "runtime/services.h"
#include "stub1/engine_services.h"
#include "testing/tools.h"

namespace {

using enginefile_test::EngineModel;
using enginefile_test::TestPart;

constexpr uint32_t kCreateReadWrite = api::kFileCreate | api::kFileRead | api::kFileWrite;
constexpr uint32_t kOpenRead = api::kFileOpenExisting | api::kFileRead;

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class FileIoTest : public EngineModel {
protected:
    api::IFileIo& m_io = *VOZD_GetFileIo();
};

TEST_F(FileIoTest, CreateWriteReopenAndReadBack) {
    const std::string path = Path("a/b/data.bin");
    api::IFile* file = nullptr;
    ASSERT_EQ(m_io.OpenCreate(path.c_str(), nullptr, kCreateReadWrite, &file), 0u);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7 + 1);
    }
    size_t done = 0;
    EXPECT_EQ(file->WriteBytes(100, data.data(), data.size(), &done, 0), 0u);
    EXPECT_EQ(done, data.size());
    uint64_t size = 0;
    EXPECT_EQ(file->GetSize(&size), 0u);
    EXPECT_EQ(size, 3100u);
    // Reading across the end gives what there is.
    std::vector<uint8_t> back(4000, 0xEE);
    EXPECT_EQ(file->ReadBytes(50, back.data(), back.size(), &done, 0), 0u);
    EXPECT_EQ(done, 3050u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 50), std::vector<uint8_t>(50, 0));
    EXPECT_EQ(std::memcmp(back.data() + 50, data.data(), data.size()), 0);
    EXPECT_EQ(file->SetSize(2000), 0u);
    EXPECT_EQ(file->Close(), 0u);

    ASSERT_EQ(m_io.OpenCreate(path.c_str(), nullptr, kOpenRead, &file), 0u);
    EXPECT_EQ(file->GetSize(&size), 0u);
    EXPECT_EQ(size, 2000u);
    std::vector<uint8_t> again(1900);
    EXPECT_EQ(file->ReadBytes(100, again.data(), again.size()), 0u);
    EXPECT_EQ(std::memcmp(again.data(), data.data(), again.size()), 0);
    // Opened for reading only: a write is refused and changes nothing.
    EXPECT_NE(file->WriteBytes(0, data.data(), 10), 0u);
    EXPECT_EQ(file->GetSize(&size), 0u);
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(file->Close(), 0u);
}

TEST_F(FileIoTest, CreateTruncatesAnExistingFile) {
    const std::string path = Path("t.bin");
    ASSERT_TRUE(plat::testing::WriteFile(path, std::string(500, 'x')));
    api::IFile* file = nullptr;
    ASSERT_EQ(m_io.OpenCreate(path.c_str(), "", kCreateReadWrite, &file), 0u);
    uint64_t size = 1;
    EXPECT_EQ(file->GetSize(&size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(file->Close(), 0u);
}

TEST_F(FileIoTest, OpenExistingOfAMissingFileFails) {
    const std::string path = Path("missing/none.bin");
    api::IFile* file = reinterpret_cast<api::IFile*>(&m_io);
    // Open-existing wins over create: nothing is made.
    for (uint32_t flags : {kOpenRead, kOpenRead | api::kFileCreate | api::kFileWrite}) {
        EXPECT_EQ(m_io.OpenCreate(path.c_str(), nullptr, flags, &file), 0x11047u) << flags;
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_FALSE(IsFile(path));
    EXPECT_FALSE(IsFile(Path("missing")));
}

TEST_F(FileIoTest, NullArgumentsAreRefused) {
    api::IFile* file = nullptr;
    int exists = 0;
    EXPECT_EQ(m_io.OpenCreate(nullptr, nullptr, kCreateReadWrite, &file), api::kErrInvalid);
    EXPECT_EQ(m_io.OpenCreate(Path("x").c_str(), nullptr, kCreateReadWrite, nullptr),
              api::kErrInvalid);
    EXPECT_FALSE(IsFile(Path("x")));
    EXPECT_EQ(m_io.Exists(nullptr, &exists), api::kErrInvalid);
    EXPECT_EQ(m_io.Exists(Path("x").c_str(), nullptr), api::kErrInvalid);
    EXPECT_EQ(m_io.Delete(nullptr), api::kErrInvalid);
    EXPECT_EQ(m_io.MkDir(nullptr), api::kErrInvalid);
    EXPECT_EQ(m_io.Rename(nullptr, "y"), api::kErrInvalid);
    EXPECT_EQ(m_io.Rename(Path("x").c_str(), nullptr), api::kErrInvalid);
}

TEST_F(FileIoTest, ExistsDeleteMkDirRename) {
    const std::string path = Path("e.bin");
    int exists = 7;
    EXPECT_EQ(m_io.Exists(path.c_str(), &exists), 0u);
    EXPECT_EQ(exists, 0);
    ASSERT_TRUE(plat::testing::WriteFile(path, "abc"));
    EXPECT_EQ(m_io.Exists(path.c_str(), &exists), 0u);
    EXPECT_EQ(exists, 1);

    EXPECT_EQ(m_io.Rename(path.c_str(), Path("r.bin").c_str()), 0u);
    EXPECT_FALSE(IsFile(path));
    EXPECT_EQ(plat::testing::ReadFile(Path("r.bin")), "abc");
    EXPECT_EQ(m_io.Delete(Path("r.bin").c_str()), 0u);
    EXPECT_FALSE(IsFile(Path("r.bin")));

    EXPECT_EQ(m_io.MkDir(Path("m/n/o").c_str()), 0u);
    struct stat st;
    ASSERT_EQ(::stat(Path("m/n/o").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FileIoTest, UnsupportedOperations) {
    void* handle = nullptr;
    uint32_t connection = 0;
    EXPECT_EQ(m_io.FindFirst("*", &handle, nullptr), api::kErrNotSupported);
    EXPECT_EQ(m_io.FindNext(handle, nullptr), api::kErrNotSupported);
    EXPECT_EQ(m_io.FindClose(handle), api::kErrNotSupported);
    EXPECT_EQ(m_io.GetFileInfo(Path("x").c_str(), nullptr), api::kErrNotSupported);
    EXPECT_EQ(m_io.GetVolumeInfo(Path("x").c_str(), nullptr), api::kErrNotSupported);
    EXPECT_EQ(m_io.SetParameters("a=b"), api::kErrNotSupported);
    EXPECT_EQ(m_io.AddNetConnection("//s/x", "u", "p", &connection), api::kErrNotSupported);
    EXPECT_EQ(m_io.RemoveNetConnection(connection, true), api::kErrNotSupported);
}

TEST_F(FileIoTest, EsxAddressesHaveNoBackEnd) {
    api::IFile* file = nullptr;
    EXPECT_EQ(m_io.OpenCreate("ESX://host/vm/disk.vmdk", nullptr, kOpenRead, &file),
              api::kEngNotSupported);
    EXPECT_EQ(file, nullptr);
}

TEST_F(FileIoTest, PartitionAddresses) {
    TestPart* part = AddPartition(2048, 4095);
    api::IFile* file = nullptr;
    // The partition offers no volume yet: its reason is the answer.
    EXPECT_EQ(
        m_io.OpenCreate("vozd://hard128/partstart2048/dir/f.bin", nullptr, kCreateReadWrite, &file),
        api::kEngNotSupported);
    EXPECT_EQ(part->GetLastError(), api::kEngNotSupported);
    EXPECT_EQ(file, nullptr);
    // A partition that is not in the model is an error, not a local path.
    const std::string local = "vozd://hard128/partstart9999" + Path("f.bin");
    EXPECT_EQ(m_io.OpenCreate(local.c_str(), nullptr, kCreateReadWrite, &file),
              api::kEngPartNotFound);
    EXPECT_FALSE(IsFile(Path("f.bin")));
    EXPECT_EQ(file, nullptr);
}

TEST_F(FileIoTest, PurePath) {
    EXPECT_STREQ(m_io.GetPurePath("vozd://hard128/primary0/dir/f.bin"), "/dir/f.bin");
    const char* local = "/tmp/x/y";
    EXPECT_EQ(m_io.GetPurePath(local), local);
    const char* bad = "vozd://floppy0/x";
    EXPECT_EQ(m_io.GetPurePath(bad), bad);
    EXPECT_EQ(m_io.GetPurePath(nullptr), nullptr);
}

TEST(FileIoNoEngine, AddressesNeedTheEngine) {
    ASSERT_EQ(CModelRoot::FromRootHandle(0), nullptr);
    api::IFile* file = nullptr;
    EXPECT_EQ(VOZD_GetFileIo()->OpenCreate("/tmp/none", nullptr, kOpenRead, &file),
              api::kEngNotInitialised);
}

TEST(FileIoService, OneProcessWideObjectThatDestroyDoesNotFree) {
    api::IFileIo* io = VOZD_GetFileIo();
    io->Destroy();
    EXPECT_EQ(VOZD_GetFileIo(), io);
    VOZD_FileIo* own = VOZD_FileIo::Create();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(static_cast<api::IFileIo*>(own), io);
    own->Destroy();
}

TEST(FileIoService, InstalledAsTheEngineServiceKeepingTheLevels) {
    SetEngineTraceLevels({3, 0, 0});
    VOZD_InstallEngineFileIo();
    ASSERT_NE(GetEngineFileService(), nullptr);
    EXPECT_EQ(GetEngineFileService(), VOZD_GetFileIo());
    EXPECT_EQ(GetEngineTraceLevels().vozd, 3);
    SetEngineFileService(nullptr);
    SetEngineTraceLevels({});
}

// --- Files over a file-layer object of the test's making ---------------------

constexpr uint32_t kNoSpace = 28;  // ENOSPC, as the local file layer gives it
constexpr uint32_t kIoError = 5;   // EIO

// A file in memory that can run out of space and records what it was asked.
class MemNaFile : public CNAFile {
public:
    uint32_t OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t CloseFile() override {
        ++closes;
        return closeResult;
    }
    uint32_t ReadFile(void*, uint32_t) override { return kNaFail; }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t o) override {
        uint32_t c = 0;
        return ReadFileEx(b, n, o, &c);
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override {
        ++reads;
        uint64_t have = offset < data.size() ? data.size() - offset : 0;
        uint32_t take = uint32_t(have < n ? have : n);
        if (take) {
            std::memcpy(buffer, data.data() + offset, take);
        }
        *count = take;
        return 0;
    }
    uint32_t WriteFile(const void*, uint32_t) override { return kNaFail; }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o) override {
        uint32_t c = 0;
        return WriteFileEx(b, n, o, &c);
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        ++writes;
        if (cutAfter >= 0 && writes > cutAfter) {
            return kIoError;
        }
        if (fullFor > 0) {
            --fullFor;
            return kNoSpace;
        }
        if (data.size() < offset + n) {
            data.resize(offset + n);
        }
        std::memcpy(data.data() + offset, buffer, n);
        *count = n;
        return 0;
    }
    uint64_t GetFilePointer() override { return 0; }
    uint32_t SetFilePointer(uint64_t) override { return 0; }
    uint64_t GetFileSize() override { return sizeKnown ? data.size() : kNaBadSize; }
    uint32_t SetFileSize(uint64_t size) override {
        ++resizes;
        if (fullFor > 0) {
            --fullFor;
            return kNoSpace;
        }
        data.resize(size);
        return 0;
    }
    uint32_t GetFileTimes(uint64_t* a, uint64_t* b, uint64_t* c) override {
        *a = 1;
        *b = 2;
        *c = 3;
        return 0;
    }

    std::vector<uint8_t> data;
    int fullFor = 0;    // writes refused for lack of space before one succeeds
    int cutAfter = -1;  // the device is gone after this many writes; -1 never
    int writes = 0, reads = 0, resizes = 0, closes = 0;
    uint32_t closeResult = 0;
    bool sizeKnown = true;
};

// Answers question 34 with the answers given, then 0; counts the asks.
struct NoSpaceAnswers {
    static inline std::vector<int32_t> answers;
    static inline int asked = 0;
    static inline int32_t record = 0;
    static int32_t Answer(int32_t question, int32_t* parameter) {
        if (question != 34) {
            return 0;
        }
        record = *parameter;
        return asked < int(answers.size()) ? answers[size_t(asked++)] : (++asked, 0);
    }
};

class VozdFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = CritAns;
        CritAns = &NoSpaceAnswers::Answer;
        NoSpaceAnswers::answers.clear();
        NoSpaceAnswers::asked = 0;
        m_mem = new MemNaFile;
        m_file = VOZD_File::Create(m_mem);
        ASSERT_NE(m_file, nullptr);
    }
    void TearDown() override {
        if (m_file) {
            m_file->Discard();
        }
        CritAns = m_saved;
    }

    CritAnsProc m_saved = nullptr;
    MemNaFile* m_mem = nullptr;
    VOZD_File* m_file = nullptr;
};

TEST_F(VozdFileTest, FullVolumeRetriesWhileTheHostAnswersOne) {
    const char data[4] = {1, 2, 3, 4};
    struct Case {
        int fullFor;
        std::vector<int32_t> answers;
        bool written;
        int writes;
    } cases[] = {
        {0, {}, true, 1},
        {2, {1, 1}, true, 3},
        {5, {1, 1, 3}, false, 3},
        {1, {0}, false, 1},
    };
    for (const Case& c : cases) {
        m_mem->data.clear();
        m_mem->writes = 0;
        m_mem->fullFor = c.fullFor;
        NoSpaceAnswers::answers = c.answers;
        NoSpaceAnswers::asked = 0;
        size_t done = 9;
        uint32_t r = m_file->WriteBytes(0, data, sizeof data, &done, 0);
        EXPECT_EQ(r == 0, c.written) << c.fullFor;
        if (!c.written) {
            EXPECT_EQ(r, kNoSpace) << "the file layer's result, unmapped";
        }
        EXPECT_EQ(m_mem->writes, c.writes);
        EXPECT_EQ(NoSpaceAnswers::asked, c.writes - (c.written ? 1 : 0));
        EXPECT_EQ(done, c.written ? 4u : 0u);
    }
    EXPECT_EQ(NoSpaceAnswers::record, 3);
}

TEST_F(VozdFileTest, SetSizeRetriesToo) {
    m_mem->fullFor = 1;
    NoSpaceAnswers::answers = {1};
    EXPECT_EQ(m_file->SetSize(10), 0u);
    EXPECT_EQ(m_mem->resizes, 2);
    EXPECT_EQ(m_mem->data.size(), 10u);
    m_mem->fullFor = 1;
    EXPECT_EQ(m_file->SetSize(20), kNoSpace);
    EXPECT_EQ(m_mem->data.size(), 10u);
}

TEST_F(VozdFileTest, ZeroWritesZerosThroughTheRetry) {
    m_mem->data.assign(8, 0xFF);
    m_mem->fullFor = 1;
    NoSpaceAnswers::answers = {1};
    EXPECT_EQ(m_file->Zero(4, 8), 0u);
    EXPECT_EQ(m_mem->data, std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(VozdFileTest, ZeroCutAfterEachWrite) {
    constexpr size_t kChunk = size_t{1} << 20;
    const size_t length = 3 * kChunk + 100;
    for (int k = 0; k <= 4; ++k) {
        m_mem->data.assign(length + 20, 0x5A);
        m_mem->writes = 0;
        m_mem->cutAfter = k;
        size_t done = 1;
        uint32_t r = m_file->WriteBytes(10, nullptr, length, &done, 0x80000000);
        const size_t written = std::min(length, size_t(k) * kChunk);
        EXPECT_EQ(r, k == 4 ? 0u : kIoError) << k;
        EXPECT_EQ(done, written) << k;
        // Zeros exactly where the writes went, the rest as it was.
        std::vector<uint8_t> expected(length + 20, 0x5A);
        std::fill(expected.begin() + 10, expected.begin() + 10 + long(written), 0);
        EXPECT_TRUE(m_mem->data == expected) << k;
        EXPECT_EQ(NoSpaceAnswers::asked, 0) << "an I/O error is no full volume";
    }
}

TEST_F(VozdFileTest, NullBuffers) {
    size_t done = 5;
    // A prefetch has nothing to warm; a plain read needs a buffer.
    EXPECT_EQ(m_file->Prefetch(0, 100, 0), 0u);
    EXPECT_EQ(m_file->ReadBytes(0, nullptr, 100, &done, 0), api::kErrInvalid);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(m_file->WriteBytes(0, nullptr, 100, &done, 0), api::kErrInvalid);
    EXPECT_EQ(m_mem->reads + m_mem->writes, 0);
}

TEST_F(VozdFileTest, SizesTimesAndInfo) {
    EXPECT_EQ(m_file->GetSize(nullptr), kNaFail);
    m_mem->data.resize(77);
    uint64_t size = 0;
    EXPECT_EQ(m_file->GetSize(&size), 0u);
    EXPECT_EQ(size, 77u);
    m_mem->sizeKnown = false;
    EXPECT_NE(m_file->GetSize(&size), 0u);
    uint64_t creation = 0, modification = 0, access = 0;
    EXPECT_EQ(m_file->GetTimes(&creation, &modification, &access), 0u);
    // The file layer gives them as (first, access, modification).
    EXPECT_EQ(creation, 1u);
    EXPECT_EQ(access, 2u);
    EXPECT_EQ(modification, 3u);
    EXPECT_EQ(m_file->GetFileInfo(nullptr), 0u);
}

TEST_F(VozdFileTest, CloseGivesTheCloseResult) {
    m_mem->closeResult = 5;
    VOZD_File* file = m_file;
    m_file = nullptr;
    EXPECT_EQ(file->Close(), 5u);
}

}  // namespace
