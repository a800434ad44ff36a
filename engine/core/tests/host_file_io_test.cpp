#include "core/host_file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::ReadFile;
using plat::testing::WriteFile;

class HostFiles : public ::testing::Test {
protected:
    api::IFile* Open(const std::string& path, uint32_t flags) {
        api::IFile* file = nullptr;
        EXPECT_EQ(m_io.OpenCreate(path.c_str(), nullptr, flags, &file), api::kOk) << path;
        return file;
    }

    plat::testing::TempDir m_dir;
    std::vector<std::pair<uint64_t, size_t>> m_writes;
    core::HostFileIo m_io{[this] {
        core::HostFileIoOptions o;
        o.afterWrite = [this](uint64_t offset, size_t length) {
            m_writes.push_back({offset, length});
        };
        return o;
    }()};
};

// The open descriptor of `path`, or -1.
int DescriptorOf(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string want = real != nullptr ? real : path;
    std::free(real);
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == want) {
            return fd;
        }
    }
    return -1;
}

constexpr uint32_t kReadWrite = api::kFileRead | api::kFileWrite;

// Zeros larger than the service's chunk, over old bytes and past the end.
TEST_F(HostFiles, ZerosReplaceOldBytesAndExtendTheFile) {
    const std::string path = m_dir / "z";
    const size_t size = (3u << 20) + 5;
    ASSERT_TRUE(WriteFile(path, std::string(size, '\xAB')));
    api::IFile* file = Open(path, kReadWrite | api::kFileOpenExisting);
    ASSERT_NE(file, nullptr);

    const size_t length = (2u << 20) + 100;
    size_t done = 0;
    ASSERT_EQ(file->WriteBytes(1, nullptr, length, &done, 0x80000000), api::kOk);
    EXPECT_EQ(done, length);
    ASSERT_EQ(file->Zero(size + 10, 20), api::kOk);
    EXPECT_EQ(file->WriteBytes(0, nullptr, 8, &done, 0), api::kErrInvalid) << "null data alone";
    ASSERT_EQ(file->Close(), api::kOk);

    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), size + 30);
    std::string want(size, '\xAB');
    want.replace(1, length, length, '\0');
    want.append(30, '\0');
    EXPECT_TRUE(bytes == want) << "first difference at " << [&] {
        size_t i = 0;
        while (i < bytes.size() && bytes[i] == want[i]) {
            ++i;
        }
        return i;
    }();
    const std::vector<std::pair<uint64_t, size_t>> hooked = {{1, length}, {size + 10, 20}};
    EXPECT_EQ(m_writes, hooked) << "one call a write, none for the refused one";
}

TEST_F(HostFiles, ReadsEndShortOnlyAtTheEnd) {
    const std::string path = m_dir / "r";
    ASSERT_TRUE(WriteFile(path, "0123456789"));
    api::IFile* file = Open(path, api::kFileRead);
    ASSERT_NE(file, nullptr);
    struct Case {
        uint64_t offset;
        size_t length;
        std::string want;
    };
    const Case cases[] = {
        {0, 10, "0123456789"}, {4, 16, "456789"}, {10, 4, ""}, {1000, 4, ""}, {3, 0, ""}};
    for (const Case& c : cases) {
        std::string buffer(c.length, '?');
        size_t done = 99;
        ASSERT_EQ(file->ReadBytes(c.offset, buffer.data(), c.length, &done, 0), api::kOk)
            << c.offset;
        EXPECT_EQ(buffer.substr(0, done), c.want) << c.offset;
    }
    char two[2] = {};
    EXPECT_EQ(file->ReadBytes(8, two, 2, nullptr, 0), api::kOk) << "done may be null";
    EXPECT_EQ(std::string(two, 2), "89");
    size_t done = 99;
    EXPECT_EQ(file->ReadBytes(0, nullptr, 4, &done, 0), api::kErrInvalid);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->Prefetch(0, 4, 0), api::kOk) << "a null buffer only warms";

    uint64_t got = 0;
    EXPECT_EQ(file->GetSize(&got), api::kOk);
    EXPECT_EQ(got, 10u);
    uint64_t modified = 0;
    EXPECT_EQ(file->GetTimes(nullptr, &modified, nullptr), api::kOk);
    EXPECT_NE(modified, 0u);
    EXPECT_EQ(file->Close(), api::kOk);
}

TEST_F(HostFiles, OpenFlags) {
    const std::string path = m_dir / "a/b/f";
    api::IFile* file = Open(path, api::kFileWrite | api::kFileCreate);
    ASSERT_NE(file, nullptr) << "parents made";
    ASSERT_EQ(file->WriteBytes(0, "abc", 3), api::kOk);
    char c = 0;
    EXPECT_EQ(file->ReadBytes(0, &c, 1), api::kErrRead) << "write alone opens write-only";
    ASSERT_EQ(file->Close(), api::kOk);

    file = Open(path, api::kFileRead | api::kFileCreate | api::kFileOpenExisting);
    ASSERT_NE(file, nullptr);
    uint64_t size = 0;
    EXPECT_EQ(file->GetSize(&size), api::kOk);
    EXPECT_EQ(size, 3u) << "open-existing wins: no truncation";
    EXPECT_EQ(file->WriteBytes(0, "x", 1), api::kErrWrite) << "read alone is read-only";
    ASSERT_EQ(file->Close(), api::kOk);

    file = Open(path, kReadWrite | api::kFileCreate);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetSize(&size), api::kOk);
    EXPECT_EQ(size, 0u) << "create truncates";
    const int fd = DescriptorOf(path);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "must not pass to a child";
    EXPECT_EQ(file->Close(), api::kOk);

    int exists = -1;
    EXPECT_EQ(m_io.Exists(path.c_str(), &exists), api::kOk);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(m_io.Exists(nullptr, &exists), api::kOk);
    EXPECT_EQ(exists, 0);
}

TEST_F(HostFiles, FailuresAreBaseCodes) {
    const std::string file = m_dir / "f";
    const std::string dir = m_dir / "d";
    ASSERT_TRUE(WriteFile(file, "x"));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = m_dir / "p";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    core::HostFileIoOptions strict;
    strict.createParents = false;
    strict.regularOnly = true;
    core::HostFileIo images(strict);
    api::IFile* out = nullptr;
    struct Case {
        const char* what;
        api::Result got;
        api::Result want;
    };
    const Case cases[] = {
        {"open a missing file",
         m_io.OpenCreate((m_dir / "none").c_str(), nullptr, api::kFileRead | api::kFileOpenExisting,
                         &out),
         api::kErrNotFound},
        {"create without parents",
         images.OpenCreate((m_dir / "x/y").c_str(), nullptr, kReadWrite | api::kFileCreate, &out),
         api::kErrNotFound},
        {"a folder, regular files only",
         images.OpenCreate(dir.c_str(), nullptr, api::kFileRead, &out), api::kErrCannotOpen},
        {"a FIFO, without waiting for a writer",
         images.OpenCreate(fifo.c_str(), nullptr, api::kFileRead, &out), api::kErrCannotOpen},
        {"no path", m_io.OpenCreate(nullptr, nullptr, api::kFileRead, &out), api::kErrInvalid},
        {"delete a missing file", m_io.Delete((m_dir / "none").c_str()), api::kErrNotFound},
        {"make a folder that is there", m_io.MkDir(dir.c_str()), api::kErrExists},
        {"rename a missing file", m_io.Rename((m_dir / "none").c_str(), (m_dir / "other").c_str()),
         api::kErrNotFound},
        {"rename a file over a folder", m_io.Rename(file.c_str(), dir.c_str()),
         core::HostErrorResult(EISDIR)},
        {"network shares", m_io.AddNetConnection("s", "u", "p", nullptr), api::kErrNotSupported},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }

    // What does work, for contrast.
    EXPECT_EQ(m_io.Rename(file.c_str(), (dir + "/g").c_str()), api::kOk);
    EXPECT_EQ(m_io.Delete((dir + "/g").c_str()), api::kOk);
    EXPECT_EQ(m_io.MkDir((dir + "/e").c_str()), api::kOk);
    api::IFile* regular = nullptr;
    ASSERT_EQ(
        images.OpenCreate((dir + "/h").c_str(), nullptr, kReadWrite | api::kFileCreate, &regular),
        api::kOk);
    EXPECT_EQ(regular->WriteBytes(0, "ab", 2), api::kOk) << "blocking again after the check";
    EXPECT_EQ(regular->Close(), api::kOk);
    EXPECT_EQ(m_writes.size(), 0u) << "the other service's hook";
}

}  // namespace
