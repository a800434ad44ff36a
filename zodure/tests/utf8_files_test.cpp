// The UTF-8 file and directory wrappers on a scratch folder with non-ASCII
// names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zodure/zodure.h"

namespace {

// The three names cover UTF-8 sequences of two, three and four bytes, so a wrapper that altered or
// shortened any of these lengths would miss the file.
const std::string kFileName = "Z\xC3\xBCrich-\xE6\x97\xA5\xE6\x9C\xAC.txt";  // Zürich-日本.txt
const std::string kOtherName = "r\xC3\xA9sum\xC3\xA9-\xF0\x9F\x98\x80";      // résumé-😀
const std::string kDirName = "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";     // Папка

class Utf8Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "zodure-files-XXXXXX";
        // mkdtemp replaces the X characters in the string itself, so the real name is known only
        // afterwards. On failure m_root stays empty, and TearDown then removes nothing.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
        m_root = tmpl;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Remembered because a test moves the whole process into the scratch folder.
        m_oldCwd = cwd;
    }
    void TearDown() override {
        if (!m_oldCwd.empty()) {
            // Going back comes before the removal, so that the process is not left in a deleted
            // folder, where later relative paths would fail.
            EXPECT_EQ(chdir(m_oldCwd.c_str()), 0);
        }
        if (!m_root.empty()) {
            // With an error code remove_all reports failure without throwing, so a leftover folder
            // does not fail the test.
            std::error_code ec;
            std::filesystem::remove_all(m_root, ec);
        }
    }

    std::string path(const std::string& name) const { return m_root + "/" + name; }

    // The assertions leave this helper, not the calling test: a failure is recorded, but the test
    // carries on after the call.
    void writeFile(const std::string& p, const std::string& content) {
        const int64_t fd = utf8_open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(utf8_write(fd, content.data(), content.size()),
                  static_cast<int64_t>(content.size()));
        ASSERT_EQ(utf8_close(fd), 0);
    }

    // Asks the system directly instead of going through a wrapper. A missing file gives -1, which
    // keeps it apart from an empty one.
    static off_t sizeOf(const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string m_root;
    std::string m_oldCwd;
};

TEST_F(Utf8Files, OpenWriteSeekRead) {
    const std::string p = path(kFileName);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. The
    // expected mode depends on it: 0640 under a mask of 077 becomes 0600.
    const mode_t mask = umask(0);
    umask(mask);

    const int64_t fd = utf8_open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus " +
        kFileName;
    EXPECT_EQ(utf8_write(fd, text.data(), text.size()), static_cast<int64_t>(text.size()));
    EXPECT_EQ(utf8_lseek64(fd, 0, SEEK_END), static_cast<int64_t>(text.size()));
    // From offset 2 there are two bytes fewer than the read below asks for, so it must return the
    // short count and not an error.
    EXPECT_EQ(utf8_lseek64(fd, 2, SEEK_SET), 2);
    std::string back(text.size(), '\0');
    EXPECT_EQ(utf8_read(fd, back.data(), back.size()), static_cast<int64_t>(text.size() - 2));
    EXPECT_EQ(back.substr(0, text.size() - 2), text.substr(2));
    EXPECT_EQ(utf8_read(fd, back.data(), back.size()), 0);  // at the end
    EXPECT_EQ(utf8_close(fd), 0);

    // A second O_EXCL create fails and reports why.
    errno = 0;
    EXPECT_EQ(utf8_open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640), -1);
    EXPECT_EQ(errno, EEXIST);

    // Without O_CREAT no mode is read: both call forms open the file.
    const int64_t r1 = utf8_open(p.c_str(), O_RDONLY);
    ASSERT_GE(r1, 0);
    const int64_t r2 = utf8_open(p.c_str(), O_RDONLY, 0777);
    ASSERT_GE(r2, 0);
    char c = 0;
    // Each open has its own offset, so this reads the first byte of the text.
    EXPECT_EQ(utf8_read(r2, &c, 1), 1);
    EXPECT_EQ(c, text[0]);
    EXPECT_EQ(utf8_write(r1, "x", 1), -1);  // read-only
    EXPECT_EQ(utf8_close(r1), 0);
    EXPECT_EQ(utf8_close(r2), 0);
    EXPECT_EQ(utf8_access(p.c_str(), R_OK | W_OK), 0);
}

TEST_F(Utf8Files, CreatTruncatesAndOpensWriteOnly) {
    const std::string p = path(kOtherName);
    writeFile(p, "old content that must go");
    ASSERT_EQ(sizeOf(p), 24);

    const int64_t fd = utf8_creat(p.c_str(), 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    // The file is emptied by the call itself, before anything is written.
    EXPECT_EQ(sizeOf(p), 0);
    char c = 0;
    errno = 0;
    // The descriptor is write-only, which the system reports as EBADF on a read.
    EXPECT_EQ(utf8_read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(utf8_write(fd, "new", 3), 3);
    EXPECT_EQ(utf8_close(fd), 0);
    EXPECT_EQ(sizeOf(p), 3);

    // A fresh file gets the mode asked for.
    const mode_t mask = umask(0);
    umask(mask);
    const std::string fresh = path("n\xC3\xA9u");
    const int64_t fd2 = utf8_creat(fresh.c_str(), 0604);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(utf8_close(fd2), 0);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u & ~mask);
}

TEST_F(Utf8Files, UnnamedFileGetsItsMode) {
#ifdef O_TMPFILE
    // O_TMPFILE takes a folder and creates a file without a name in it. It needs a mode although
    // O_CREAT is not given, so utf8_open has to pass the third argument on for this flag too.
    const int64_t fd = utf8_open(m_root.c_str(), O_TMPFILE | O_RDWR, 0600);
    // These errors mean that the system or the file system lacks the feature. Other errors fail
    // the assertion below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st {};
    // With no name to look up, the mode can only be read through the descriptor.
    ASSERT_EQ(fstat(static_cast<int>(fd), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0600u & ~[] {
            const mode_t m = umask(0);
            umask(m);
            return m;
        }());
    EXPECT_EQ(utf8_close(fd), 0);
#else
    GTEST_SKIP() << "no O_TMPFILE on this system";
#endif
}

TEST_F(Utf8Files, RenameTruncateUnlinkRemove) {
    const std::string a = path(kFileName);
    const std::string b = path(kOtherName);
    writeFile(a, "0123456789");

    EXPECT_EQ(utf8_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(utf8_access(a.c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(utf8_access(b.c_str(), F_OK), 0);

    EXPECT_EQ(utf8_truncate64(b.c_str(), 4), 0);
    EXPECT_EQ(sizeOf(b), 4);
    // Beyond 4 GiB the length must pass unshortened (the file stays sparse).
    const int64_t big = (int64_t{5} << 30) + 3;
    ASSERT_EQ(utf8_truncate64(b.c_str(), big), 0) << strerror(errno);
    EXPECT_EQ(static_cast<int64_t>(sizeOf(b)), big);
    const int64_t fd = utf8_open(b.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(utf8_lseek64(fd, 0, SEEK_END), big);
    EXPECT_EQ(utf8_lseek64(fd, -3, SEEK_END), big - 3);
    EXPECT_EQ(utf8_close(fd), 0);
    EXPECT_EQ(utf8_truncate64(b.c_str(), -1), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(utf8_unlink(b.c_str()), 0);
    EXPECT_EQ(utf8_access(b.c_str(), F_OK), -1);

    // remove takes files and empty folders alike.
    writeFile(a, "x");
    const std::string d = path(kDirName);
    ASSERT_EQ(utf8_mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(utf8_remove(a.c_str()), 0);
    EXPECT_EQ(utf8_remove(d.c_str()), 0);
    EXPECT_EQ(utf8_access(d.c_str(), F_OK), -1);
}

TEST_F(Utf8Files, FoldersAndWorkingDirectory) {
    const std::string d = path(kDirName);
    ASSERT_EQ(utf8_mkdir(d.c_str(), 0750), 0);
    EXPECT_EQ(utf8_mkdir(d.c_str(), 0750), -1);
    EXPECT_EQ(errno, EEXIST);

    ASSERT_EQ(utf8_chdir(d.c_str()), 0);
    char buf[PATH_MAX];
    ASSERT_EQ(utf8_getcwd(buf, sizeof buf), buf);
    const std::string cwd = buf;
    ASSERT_GE(cwd.size(), kDirName.size());
    EXPECT_EQ(cwd.substr(cwd.size() - kDirName.size()), kDirName);
    // getcwd reports the path with symbolic links resolved, so the scratch folder, which may be
    // reached through a link, has to be resolved before comparing.
    EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::canonical(d));

    // Relative paths work from the new folder.
    writeFile(kFileName, "here");
    EXPECT_EQ(sizeOf(d + "/" + kFileName), 4);

    // Too small a buffer is the system's ERANGE; size 0 is refused up front.
    errno = 0;
    EXPECT_EQ(utf8_getcwd(buf, 2), nullptr);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(utf8_getcwd(buf, 0), nullptr);
    EXPECT_EQ(errno, 22);
    errno = 0;
    // The GNU C library's own getcwd allocates a buffer for these arguments; the wrapper must
    // return null instead.
    EXPECT_EQ(utf8_getcwd(nullptr, 0), nullptr);
    EXPECT_EQ(errno, 22);

    // Leaves the folder first, so that rmdir is tested on its content alone and m_root is the
    // working directory from here on.
    ASSERT_EQ(utf8_chdir(m_root.c_str()), 0);
    EXPECT_EQ(utf8_rmdir(d.c_str()), -1);  // not empty
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(utf8_unlink((d + "/" + kFileName).c_str()), 0);
    EXPECT_EQ(utf8_rmdir(d.c_str()), 0);
}

TEST_F(Utf8Files, ListingShowsNonAsciiNames) {
    writeFile(path(kFileName), "1");
    writeFile(path(kOtherName), "2");
    ASSERT_EQ(utf8_mkdir(path(kDirName).c_str(), 0755), 0);
    // A set, because the order in which a folder lists its entries is not defined.
    const std::set<std::string> expected = {kFileName, kOtherName, kDirName};

    DIR* dir = utf8_opendir(m_root.c_str());
    ASSERT_NE(dir, nullptr) << strerror(errno);
    auto list = [dir] {
        std::set<std::string> names;
        while (struct dirent* e = utf8_readdir(dir)) {
            // Copied at once, since the next read may overwrite the entry.
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.insert(n);
            }
        }
        return names;
    };
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(utf8_readdir(dir), nullptr);  // stays at the end
    // The first listing ran to the end, so without the rewind the second would come back empty.
    utf8_rewinddir(dir);
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(utf8_closedir(dir), 0);

    // A file is no folder.
    errno = 0;
    EXPECT_EQ(utf8_opendir(path(kFileName).c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(Utf8Files, MissingPathsReportEnoent) {
    const std::string missing = path("fehlt-\xC3\xA4\xC3\xB6\xC3\xBC");
    // Lies inside a folder that does not exist. open with O_CREAT and mkdir would otherwise
    // succeed by creating the target, so the error has to come from the missing parent.
    const std::string alsoMissing = path("fehlt-\xC3\xA4\xC3\xB6\xC3\xBC/" + kFileName);
    const char* m = missing.c_str();
    const std::pair<const char*, std::function<int64_t()>> calls[] = {
        {"access", [&] { return utf8_access(m, F_OK); }},
        {"open", [&] { return utf8_open(m, O_RDONLY); }},
        {"open in a missing folder", [&] { return utf8_open(alsoMissing.c_str(), O_CREAT, 0644); }},
        {"unlink", [&] { return utf8_unlink(m); }},
        {"rename", [&] { return utf8_rename(m, path(kOtherName).c_str()); }},
        {"remove", [&] { return utf8_remove(m); }},
        {"truncate64", [&] { return utf8_truncate64(m, 0); }},
        {"mkdir in a missing folder", [&] { return utf8_mkdir(alsoMissing.c_str(), 0755); }},
        {"rmdir", [&] { return utf8_rmdir(m); }},
        {"chdir", [&] { return utf8_chdir(m); }},
        {"opendir", [&] { return utf8_opendir(m) == nullptr ? -1 : 0; }},
    };
    for (const auto& [name, call] : calls) {
        // Cleared before each call, so that ENOENT left by the previous one cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
}

TEST_F(Utf8Files, NullArgumentsDoNotCrash) {
    utf8_rewinddir(nullptr);
    errno = 0;
    // A null stream is reported as EBADF, whereas the null paths further down give EFAULT.
    EXPECT_EQ(utf8_readdir(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(utf8_closedir(nullptr), -1);
    EXPECT_EQ(errno, EBADF);

    // This file is never created, so "rename to null" also shows that the null check comes first:
    // the answer must be EFAULT and not ENOENT.
    const std::string p = path(kFileName);
    const std::pair<const char*, std::function<int64_t()>> calls[] = {
        {"access", [] { return utf8_access(nullptr, F_OK); }},
        {"open", [] { return utf8_open(nullptr, O_RDONLY); }},
        {"creat", [] { return utf8_creat(nullptr, 0644); }},
        {"unlink", [] { return utf8_unlink(nullptr); }},
        {"rename from null", [&] { return utf8_rename(nullptr, p.c_str()); }},
        {"rename to null", [&] { return utf8_rename(p.c_str(), nullptr); }},
        {"remove", [] { return utf8_remove(nullptr); }},
        {"truncate64", [] { return utf8_truncate64(nullptr, 0); }},
        {"mkdir", [] { return utf8_mkdir(nullptr, 0755); }},
        {"rmdir", [] { return utf8_rmdir(nullptr); }},
        {"chdir", [] { return utf8_chdir(nullptr); }},
        {"opendir", [] { return utf8_opendir(nullptr) == nullptr ? -1 : 0; }},
    };
    for (const auto& [name, call] : calls) {
        errno = 0;
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(errno, EFAULT) << name;
    }
}

class Utf8Write : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(m_fds), 0);
        // A reader that has gone must give EPIPE, not end the test run.
        m_oldPipe = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        for (int& fd : m_fds) {
            // A test that closes an end itself sets the entry to -1. Otherwise the number would be
            // closed twice, and by then it could belong to another file.
            if (fd >= 0) {
                close(fd);
            }
        }
        signal(SIGPIPE, m_oldPipe);
    }
    int m_fds[2] = {-1, -1};
    sighandler_t m_oldPipe = SIG_DFL;
};

TEST_F(Utf8Write, DeliversEveryByteToAPipe) {
    // Far more than the pipe holds, so the writer waits on the reader.
    std::vector<char> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        // The product alone repeats every 256 bytes. Adding i >> 12 shifts the pattern by one for
        // each 4096 bytes, so bytes 0 and 4096 hold 0 and 1, and a lost or swapped block changes
        // the data.
        data[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    std::vector<char> received;
    // The reader must run at the same time as the write. On one thread the write would block for
    // good once the pipe was full.
    std::thread reader([&] {
        char chunk[3000];
        ssize_t n;
        while ((n = read(m_fds[0], chunk, sizeof chunk)) > 0) {
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    const int64_t written = utf8_write(m_fds[1], data.data(), data.size());
    // read returns 0 only after the write end is closed, so this has to come before join, or the
    // reader would never finish.
    close(m_fds[1]);
    m_fds[1] = -1;
    // After the join no other thread touches received, so it can be compared without a lock.
    reader.join();
    EXPECT_EQ(written, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(received == data);
}

TEST_F(Utf8Write, PartialTotalThenError) {
    // A full non-blocking pipe takes part of the data, then refuses: the part
    // written is the answer; with nothing written it is -1.
    ASSERT_EQ(fcntl(m_fds[1], F_SETFL, O_NONBLOCK), 0);
    const int capacity = fcntl(m_fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Nobody reads here, so the pipe fills up exactly. With a capacity of 65536 the data has
    // 131079 bytes, of which the first call delivers 65536 and the second none.
    std::vector<char> data(static_cast<size_t>(capacity) * 2 + 7, 'z');
    EXPECT_EQ(utf8_write(m_fds[1], data.data(), data.size()), capacity);
    errno = 0;
    EXPECT_EQ(utf8_write(m_fds[1], data.data(), data.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Utf8Write, BadDescriptors) {
    close(m_fds[0]);
    m_fds[0] = -1;
    errno = 0;
    EXPECT_EQ(utf8_write(m_fds[1], "abc", 3), -1);  // reader gone
    EXPECT_EQ(errno, EPIPE);

    // The number is kept for the table below. Nothing opens a descriptor in between, so it still
    // refers to nothing.
    const int closed = m_fds[1];
    close(m_fds[1]);
    m_fds[1] = -1;
    const struct {
        const char* name;
        // Wider than an int on purpose: (1 << 32) + 1 would turn into 1 and INT64_MIN into 0 if
        // the value were narrowed before being checked.
        int64_t fd;
        size_t count;
    } cases[] = {
        {"closed", closed, 3},
        {"closed, nothing to write", closed, 0},
        {"negative", -1, 3},
        // Must not wrap onto descriptor 1 (standard output).
        {"beyond the int range", (int64_t{1} << 32) + 1, 3},
        {"far negative", INT64_MIN, 3},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(utf8_write(c.fd, "abc", c.count), -1) << c.name;
        EXPECT_EQ(errno, EBADF) << c.name;
    }
    char b[4];
    const int64_t wide = (int64_t{1} << 32);  // would be descriptor 0
    errno = 0;
    EXPECT_EQ(utf8_read(wide, b, sizeof b), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(utf8_lseek64(wide, 0, SEEK_SET), -1);
    EXPECT_EQ(utf8_close(wide), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Utf8Write, NothingToWrite) {
    // On an open descriptor an empty write succeeds with 0, while the closed one above gives -1
    // for the same count.
    EXPECT_EQ(utf8_write(m_fds[1], "", 0), 0);
}

}  // namespace
