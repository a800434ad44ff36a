/*
 * Checks the local file class by its effects on a real temporary folder, mostly looked up with
 * stat rather than through the class itself. Folder calls go through the CNAFile interface that
 * CreateArcFile returns; opening, reading, writing and file times use CLinFile directly. Size,
 * times and data need a successful OpenCreateFile first, and the tests also cover the calls
 * without one. Failures come back either as the library's own codes or as errno values, and the
 * tests tell the two apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/local_file.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

// A path that does not exist counts as no folder. A symbolic link is followed to its target.
bool IsDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(LocalFile, MakesMissingFoldersOfAPath) {
    TempDir tmp;
    std::unique_ptr<CNAFile> f(CreateArcFile());
    ASSERT_TRUE(f);
    // With 1 as the second argument the last part is a file name and is not made; with 0, as
    // below, it becomes a folder too. Backslashes separate folders as well.
    EXPECT_EQ(f->InternalMakeDir((tmp / "a/b/c.txt").c_str(), 1), 0u);
    EXPECT_TRUE(IsDir(tmp / "a/b"));
    EXPECT_FALSE(IsDir(tmp / "a/b/c.txt"));
    struct stat st;
    ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u) << "folders must be searchable";

    EXPECT_EQ(f->InternalMakeDir((tmp / "x\\y\\z").c_str(), 0), 0u);
    EXPECT_TRUE(IsDir(tmp / "x/y/z"));

    std::ofstream(tmp / "file") << "x";
    // A plain file stands where a folder is needed, so the path cannot be made.
    EXPECT_EQ(f->InternalMakeDir((tmp / "file/b/c.txt").c_str(), 1), kNaFail);
    // There is no folder part, hence nothing to make, and that is a success.
    EXPECT_EQ(f->InternalMakeDir("name-only.txt", 1), 0u);
}

// Only a letter and a colon name a drive; a two-character relative name is
// a folder to make, rename and remove.
TEST(LocalFile, TwoCharacterNamesAreFoldersUnlessTheyNameADrive) {
    TempDir tmp;
    // With a null buffer the C library allocates the string, which is freed at the end. The
    // working directory belongs to the whole process, so it is set back for the tests that follow.
    char* old = ::getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    std::unique_ptr<CNAFile> f(CreateArcFile());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->MakeDir("pw"), 0u);
    EXPECT_TRUE(IsDir(tmp / "pw"));
    EXPECT_EQ(f->Rename("pw", "qx"), 0u);
    EXPECT_TRUE(IsDir(tmp / "qx"));
    EXPECT_FALSE(IsDir(tmp / "pw"));
    EXPECT_EQ(f->DeleteDir("qx"), 0u);
    EXPECT_FALSE(IsDir(tmp / "qx"));
    EXPECT_EQ(f->InternalMakeDir("ab/c.txt", 1), 0u);
    EXPECT_TRUE(IsDir(tmp / "ab"));
    EXPECT_EQ(f->MakeDir("C:"), 0u);
    EXPECT_FALSE(IsDir(tmp / "C:")) << "a drive is not made";
    EXPECT_EQ(::chdir(old), 0);
    std::free(old);
}

TEST(LocalFile, OpenReadWriteAndSize) {
    TempDir tmp;
    CLinFile f;
    // 3 is not taken as a way to open, and the object stays without a file, as the size below
    // shows.
    EXPECT_EQ(f.OpenCreateFile((tmp / "f").c_str(), 3, kNaReadWrite, 0), kNaFail);
    EXPECT_EQ(f.GetFileSize(), kNaBadSize);
    EXPECT_NE(f.OpenCreateFile((tmp / "f").c_str(), kNaOpenExisting, kNaRead, 0), 0u);
    ASSERT_EQ(f.OpenCreateFile((tmp / "f").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
    // Only the owner may read or write a new file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(f.WriteFile("hello", 5), 0u);
    EXPECT_EQ(f.GetFileSize(), 5u);
    EXPECT_EQ(f.GetFilePointer(), 5u);
    char buf[8] = {};
    uint32_t count = 99;
    // The third argument is the offset: four bytes from offset 1 of "hello" are "ello". The count
    // starts at 99 to show that it is overwritten.
    EXPECT_EQ(f.ReadFileEx(buf, 4, 1, &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buf, 4), "ello");
    // Past the end: the counted form reads nothing, the exact form fails.
    EXPECT_EQ(f.ReadFileEx(buf, 4, 100, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(f.ReadFileEx(buf, 4, 100), 0u);
    EXPECT_EQ(f.CloseFile(), 0u);
    // Closing again with no file open is not an error.
    EXPECT_EQ(f.CloseFile(), 0u);
}

TEST(LocalFile, SetFileTimesChangesTheFile) {
    TempDir tmp;
    CLinFile f;
    const uint64_t accessed = 1000000000, modified = 2200000000;  // the second past 2038
    EXPECT_EQ(f.SetFileTimes(nullptr, &accessed, &modified), kNaFail) << "no file open";
    ASSERT_EQ(f.OpenCreateFile((tmp / "t").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    ASSERT_EQ(f.SetFileTimes(nullptr, &accessed, &modified), 0u);
    struct stat st;
    ASSERT_EQ(::stat((tmp / "t").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_atime), accessed);
    EXPECT_EQ(uint64_t(st.st_mtime), modified);

    // A null time is left as it is.
    const uint64_t later = 1500000000;
    ASSERT_EQ(f.SetFileTimes(nullptr, nullptr, &later), 0u);
    uint64_t a = 0, m = 0;
    ASSERT_EQ(f.GetFileTimes(nullptr, &a, &m), 0u);
    EXPECT_EQ(a, accessed);
    EXPECT_EQ(m, later);

    const uint64_t huge = ~uint64_t{0};
    // As a signed number this would be -1, a valid second before 1970, so it has to be refused by
    // a range check and not merely converted.
    EXPECT_EQ(f.SetFileTimes(nullptr, nullptr, &huge), uint32_t(EINVAL));
    EXPECT_EQ(f.CloseFile(), 0u);
}

// Counts the pieces that reach WriteFile.
class PieceFile : public CLinFile {
public:
    // Records the size and reports success, so the splitting can be tested with no file open.
    uint32_t WriteFile(const void*, uint32_t n) override {
        pieces.push_back(n);
        return 0;
    }
    std::vector<uint32_t> pieces;
};

TEST(LocalFile, FragmentedWrite) {
    PieceFile f;
    f.m_fragmentSize = 4;
    EXPECT_EQ(f.FragmentedWriteFile("0123456789", 10), 0u);
    // Ten bytes in pieces of at most four: two full ones and the remaining two. Zero bytes lead to
    // no write at all.
    EXPECT_EQ(f.pieces, (std::vector<uint32_t>{4, 4, 2}));
    f.pieces.clear();
    EXPECT_EQ(f.FragmentedWriteFile("", 0), 0u);
    EXPECT_TRUE(f.pieces.empty());
}

TEST(LocalFile, NoRemoteFilesAndNoSizeOfNull) {
    // Remote files are not available here and the factory gives null, so a caller has to check its
    // result.
    EXPECT_EQ(CreateSFtpFile("h", "u", "p", "k", "s", 0), nullptr);
    CLinFile f;
    EXPECT_EQ(f.GetMediaFreeSpace("/dev/null"), kNaBadSize);
}

TEST(LocalFile, RenameAndFlushReportFailures) {
    TempDir tmp;
    CLinFile f;
    // The system's own error number comes back, while a null name, refused without asking the
    // system, gives kNaFail.
    EXPECT_EQ(f.Rename((tmp / "missing").c_str(), (tmp / "other").c_str()), uint32_t(ENOENT));
    EXPECT_EQ(f.Rename(nullptr, (tmp / "other").c_str()), kNaFail);
    std::ofstream(tmp / "there") << "x";
    EXPECT_EQ(f.Rename((tmp / "there").c_str(), (tmp / "moved").c_str()), 0u);
    EXPECT_TRUE(plat::testing::ReadFile(tmp / "moved") == "x");
    EXPECT_EQ(f.Flush(), 0u) << "nothing open";
    ASSERT_EQ(f.OpenCreateFile((tmp / "moved").c_str(), kNaOpenExisting, kNaReadWrite, 0), 0u);
    EXPECT_EQ(f.Flush(), 0u);
    CNAFile::WriteStamp stamp;
    ASSERT_EQ(f.GetWriteStamp(&stamp), 0u);
    // The size is that of the single "x" written before the rename.
    EXPECT_EQ(stamp.size, 1u);
    EXPECT_NE(stamp.inode, 0u);
    EXPECT_NE(stamp.modifiedNs, 0u);
}

}  // namespace
