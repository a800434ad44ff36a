// Saving the helper's archive through a private folder, and the archive of
// a support request: what reaches the destination, what the helper is
// given, and what is left when something fails.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/collect_logs_for_ticket.h"
#include "app/shell/helper_log_archive.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "simmac/machine_root.h"
#include "testing/test_machine.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Runs saveHelperLogArchive and collectLogsForTicket against a simulated Mac, with small lambdas
// playing the helper. Such a lambda receives a macOS path and answers a status code, 0 meaning
// success; Helper() wraps it to record the path and the state of the folder around it. The tests
// then compare the returned error with what is really on disk, including leftovers. The ticket
// tests send the same save over a global queue and back to the main queue, which Collect runs
// until the answer arrives.
constexpr char kDesktop[] = "/Users/admin/Desktop";

// System calls need this host path, while WriteFile and ReadFile of the test machine take the
// macOS path behind "root", as in "root/Users/admin/Desktop/other". Mixing the two forms looks in
// the wrong place.
std::string Host(const std::string& macPath) {
    return plat::simmac::HostPath(macPath);
}

bool IsRegular(const std::string& host) {
    struct stat st {};
    // lstat looks at the entry itself, so a link to a regular file answers false. The tests about
    // planted links depend on this.
    return ::lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Hidden names are kept, so a left-over ".larkspan-logs." folder shows up in a comparison. A
// folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> Entries(const std::string& host) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(host.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                names.push_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    // readdir promises no order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Digits, optionally with one fraction: the shortest form of a time in
// milliseconds.
bool IsMilliseconds(const std::string& text) {
    const size_t dot = text.find('.');
    auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    // The split is at the first dot: "1712345678901.5" gives two runs of digits and passes. "12."
    // fails on its empty second part, and "1.2.3" fails because "2.3" still holds a dot.
    return dot == std::string::npos ? digits(text)
                                    : digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

// Writes `text` at the macOS path as the helper does: a new file, never
// through a link.
int32_t WriteNew(const std::string& macPath, const std::string& text) {
    // O_EXCL makes the open fail when anything already has this name, even a dangling link, so a
    // helper given an occupied path reports an error instead of overwriting.
    const int fd = ::open(Host(macPath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // The errno is kept in the low bits, so the code is never 0: EIO, which is 5, becomes
        // 0xC005.
        return 0xC000 | errno;
    }
    // A short write counts as a failure too. The partial file stays where it is, and removing it
    // is left to the save under test.
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok ? 0 : 0xC000 | EIO;
}

class LogArchive : public ::testing::Test {
protected:
    // Creates the Desktop folder as well as a neighbour file, which later listings expect to find
    // still there.
    void SetUp() override { m_machine.WriteFile(std::string("root") + kDesktop + "/other", "x"); }

    // A writer that records what the helper was given and how the folder
    // it writes into looked.
    LogArchiveWriter Helper(const std::function<int32_t(const std::string&)>& act) {
        // The writer captures the fixture by pointer and must not outlive it; act is copied. Paths
        // pile up in m_sent, so a test that saves several times clears it before counting.
        return [this, act](const std::string& macPath) {
            m_sent.push_back(macPath);
            // The folder has to be inspected during the call, because the save removes it before
            // returning.
            const std::string folder = Host(macPath.substr(0, macPath.rfind('/')));
            struct stat st {};
            // Private means a real directory rather than a link, mode exactly 0700, and owned by
            // the effective user of the test.
            m_folderPrivate = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                              (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid();
            return act(macPath);
        };
    }

    plat::testing::TestMachine m_machine;
    std::vector<std::string> m_sent;
    // Holds the finding of the latest helper call and stays false if the helper was never called.
    bool m_folderPrivate = false;
};

TEST_F(LogArchive, TheHelperWritesIntoAPrivateFolderAndTheArchiveIsMovedIntoPlace) {
    const std::string dest = std::string(kDesktop) + "/larkspan_x.tar.gz";
    const auto error = saveHelperLogArchive(
        dest, Helper([](const std::string& p) { return WriteNew(p, "archive"); }));
    EXPECT_EQ(error, std::nullopt);
    ASSERT_EQ(m_sent.size(), 1u);
    // Beside the destination, under its name, in a folder only we may enter.
    const std::string prefix = "/Users/admin/Desktop/.larkspan-logs.";
    const std::string suffix = "/larkspan_x.tar.gz";
    // Strictly greater, so the folder has at least one character after the fixed prefix. It also
    // keeps the subtraction for the suffix below from wrapping around.
    ASSERT_GT(m_sent[0].size(), prefix.size() + suffix.size());
    EXPECT_EQ(m_sent[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(m_sent[0].substr(m_sent[0].size() - suffix.size()), suffix);
    // The first slash after the prefix must be the one that opens the suffix, which proves there
    // is exactly one folder between the Desktop and the archive.
    EXPECT_EQ(m_sent[0].find('/', prefix.size()), m_sent[0].size() - suffix.size()) << m_sent[0];
    EXPECT_TRUE(m_folderPrivate);
    EXPECT_TRUE(IsRegular(Host(dest)));
    EXPECT_EQ(m_machine.ReadFile(std::string("root") + dest), "archive");
    // The private folder is gone; nothing else was touched.
    EXPECT_EQ(Entries(Host(kDesktop)), (std::vector<std::string>{"larkspan_x.tar.gz", "other"}));
}

TEST_F(LogArchive, WhatIsAtTheDestinationIsReplacedOnlyByAnArchiveAndALinkIsNeverFollowed) {
    const std::string dest = std::string(kDesktop) + "/logs.tar.gz";
    const std::string target = Host("/Users/admin/precious");
    m_machine.WriteFile("root/Users/admin/precious", "keep me");
    // The link holds a host path, because the real file system resolves it. Writing through it
    // would change the "precious" file.
    ASSERT_EQ(::symlink(target.c_str(), Host(dest).c_str()), 0);
    EXPECT_EQ(saveHelperLogArchive(
                  dest, Helper([](const std::string& p) { return WriteNew(p, "new archive"); })),
              std::nullopt);
    // The link itself must have been replaced: IsRegular would answer false if it were still
    // there, even with the right text behind it.
    EXPECT_TRUE(IsRegular(Host(dest)));
    EXPECT_EQ(m_machine.ReadFile(std::string("root") + dest), "new archive");
    EXPECT_EQ(m_machine.ReadFile("root/Users/admin/precious"), "keep me");

    // An older archive stays when the new one cannot be made.
    m_sent.clear();
    EXPECT_NE(saveHelperLogArchive(dest, Helper([](const std::string&) { return 0xC000 | EIO; })),
              std::nullopt);
    EXPECT_EQ(m_machine.ReadFile(std::string("root") + dest), "new archive");
}

TEST_F(LogArchive, AFailedSaveIsReportedAndLeavesTheDestinationAsItWas) {
    struct Case {
        const char* name;
        std::function<int32_t(const std::string&)> helper;
    };
    // The rows cover refusals, partial output and answers of 0 with no usable file behind them.
    // The last kind shows that the save cannot rely on the code alone but has to look at what was
    // written.
    const Case cases[] = {
        {"the helper refuses", [](const std::string&) { return int32_t(0xC000 | EPERM); }},
        {"the helper fails after writing a part",
         [](const std::string& p) {
             // The code of this write is dropped on purpose: the row needs a half-written file
             // together with a failure.
             WriteNew(p, "half");
             return int32_t(0xC000 | EIO);
         }},
        {"the helper answers 0 but writes nothing", [](const std::string&) { return 0; }},
        {"the helper answers 0 but leaves a link",
         [](const std::string& p) {
             return ::symlink(Host("/Users/admin/precious").c_str(), Host(p).c_str()) == 0 ? 0 : -1;
         }},
        {"the helper answers 0 but leaves a folder",
         [](const std::string& p) { return ::mkdir(Host(p).c_str(), 0700) == 0 ? 0 : -1; }},
        {"the helper is gone", [](const std::string&) { return int32_t(0x10000003); }},
        // Only a root test run can make a file of someone else's; elsewhere
        // the case sees a failed write.
        {"the helper leaves a file the user does not own",
         [](const std::string& p) {
             const int32_t code = WriteNew(p, "not yours");
             return code == 0 && ::chown(Host(p).c_str(), ::geteuid() + 1, ::getegid()) != 0
                        ? int32_t(0xC000 | EPERM)
                        : code;
         }},
    };
    m_machine.WriteFile("root/Users/admin/precious", "keep me");
    const std::string dest = std::string(kDesktop) + "/logs.tar.gz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, so damage done by one case cannot hide or cause a failure in
        // the next.
        m_machine.WriteFile(std::string("root") + dest, "old archive");
        const auto error = saveHelperLogArchive(dest, Helper(c.helper));
        ASSERT_NE(error, std::nullopt);
        EXPECT_FALSE(error->empty());
        EXPECT_EQ(m_machine.ReadFile(std::string("root") + dest), "old archive");
        EXPECT_EQ(m_machine.ReadFile("root/Users/admin/precious"), "keep me");
        // The private folder must be gone after a failure too, whatever the helper left inside: a
        // part, a link or a folder.
        EXPECT_EQ(Entries(Host(kDesktop)), (std::vector<std::string>{"logs.tar.gz", "other"}));
    }
}

TEST_F(LogArchive, APathTheArchiveCannotGoToIsRefusedBeforeTheHelperIsAsked) {
    // Occupies a destination with an empty folder, which a file cannot replace by renaming.
    ASSERT_EQ(::mkdir(Host(std::string(kDesktop) + "/folder.tar.gz").c_str(), 0755), 0);
    struct Case {
        const char* path;
        bool asksHelper;  // the refusal comes only from the move
    };
    // The first six rows fail on the path or its parent: empty, relative, no file name, "..", a
    // missing folder, and a parent that is the plain file "other". In the last row the parent is
    // fine, so the helper is asked once and the obstacle appears at the move.
    const Case cases[] = {
        {"", false},
        {"relative/logs.tar.gz", false},
        {"/Users/admin/Desktop/", false},
        {"/Users/admin/Desktop/..", false},
        {"/Users/admin/Missing/logs.tar.gz", false},
        {"/Users/admin/Desktop/other/logs.tar.gz", false},
        {"/Users/admin/Desktop/folder.tar.gz", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        m_sent.clear();
        const auto error = saveHelperLogArchive(
            c.path, Helper([](const std::string& p) { return WriteNew(p, "archive"); }));
        EXPECT_NE(error, std::nullopt);
        EXPECT_EQ(m_sent.size(), c.asksHelper ? 1u : 0u);
        EXPECT_EQ(Entries(Host(kDesktop)), (std::vector<std::string>{"folder.tar.gz", "other"}));
        // The folder must stay empty: the archive may not be dropped inside it, as the mv command
        // would do.
        EXPECT_EQ(Entries(Host(std::string(kDesktop) + "/folder.tar.gz")),
                  std::vector<std::string>{});
    }
    // Without a helper connection nothing is made either.
    EXPECT_NE(saveHelperLogArchive(std::string(kDesktop) + "/x.tar.gz", {}), std::nullopt);
    EXPECT_EQ(Entries(Host(kDesktop)), (std::vector<std::string>{"folder.tar.gz", "other"}));
}

TEST(TicketLogs, TheArchiveIsNamedByTheBundleVersionAndTheShortestMilliseconds) {
    struct Case {
        std::optional<std::string> version;
        double milliseconds;
        const char* name;
    };
    // A whole number of milliseconds loses its fraction, so 1712345678901.0 is written without
    // ".0", while .25 keeps both digits. Without a version the dash goes as well, leaving
    // "Larkspan.logs.".
    const Case cases[] = {
        {"123", 1712345678901.5, "Larkspan-123.logs.1712345678901.5.tar.gz"},
        {std::nullopt, 1712345678901.5, "Larkspan.logs.1712345678901.5.tar.gz"},
        {"2.4.1", 1712345678901.0, "Larkspan-2.4.1.logs.1712345678901.tar.gz"},
        {"7", 1712345678901.25, "Larkspan-7.logs.1712345678901.25.tar.gz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ticketLogsFileName(c.version, c.milliseconds), c.name);
    }
}

class TicketLogsCollection : public ::testing::Test {
protected:
    struct Outcome {
        std::optional<std::string> error;
        std::string path;
    };
    // Turns the asynchronous collection into a plain call by running the main queue until the
    // completion has fired. If 30 seconds pass first, the expectation fails and an Outcome with no
    // error and an empty path is returned.
    Outcome Collect(const HelperLogsSaver& save) {
        bool done = false;
        Outcome outcome;
        collectLogsForTicket(save, [&](std::optional<std::string> error, std::string path) {
            outcome = {std::move(error), std::move(path)};
            done = true;
        });
        EXPECT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return done; }, 30s));
        return outcome;
    }
    // The real save, on a global queue as the main window runs it, with a
    // step of the test's before it.
    static HelperLogsSaver Saver(std::function<void(const std::string&)> before,
                                 LogArchiveWriter write) {
        // Both callables are copied, because the queued work runs after this call has returned.
        return [before, write](const std::string& macPath,
                               std::function<void(std::optional<std::string>)> done) {
            // Runs at once on the caller's thread, so what it plants is in place before the save
            // starts. A null step is skipped.
            if (before) {
                before(macPath);
            }
            plat::dispatch_async(plat::dispatch_get_global_queue(plat::QOS_CLASS_DEFAULT, 0),
                                 [macPath, write, done] {
                                     auto error = saveHelperLogArchive(macPath, write);
                                     // The result goes back through the main queue, the one
                                     // Collect is running, so the completion does not fire on the
                                     // worker's thread.
                                     plat::dispatch_async(plat::dispatch_get_main_queue(),
                                                          [done, error] { done(error); });
                                 });
        };
    }
    static std::string TemporaryFolder() {
        char path[4096];
        // confstr answers 0 on failure and otherwise the length of the value.
        EXPECT_NE(plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, path, sizeof path), 0u);
        return path;
    }

    plat::testing::TestMachine m_machine;
};

TEST_F(TicketLogsCollection, TheArchiveLandsInTheTemporaryFolderOverAPlantedLink) {
    m_machine.WriteFile("root/Users/admin/precious", "keep me");
    std::string sent;
    const Outcome outcome = Collect(Saver(
        [&](const std::string& macPath) {
            // The name contains the time and cannot be known beforehand, so the path is caught
            // here, just before the save.
            sent = macPath;
            // Someone who guessed the name put a link there first.
            ::symlink(Host("/Users/admin/precious").c_str(), Host(macPath).c_str());
        },
        [](const std::string& p) { return WriteNew(p, "archive"); }));
    ASSERT_EQ(outcome.error, std::nullopt);
    const std::string folder = TemporaryFolder();
    // The temporary folder as the system gives it, then the name.
    ASSERT_EQ(outcome.path.compare(0, folder.size(), folder), 0) << outcome.path;
    const std::string name = outcome.path.substr(outcome.path.rfind('/') + 1);
    // No bundle around the test program: no version in the name.
    const std::string head = "Larkspan.logs.";
    const std::string tail = ".tar.gz";
    ASSERT_GT(name.size(), head.size() + tail.size());
    EXPECT_EQ(name.substr(0, head.size()), head);
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    EXPECT_TRUE(IsMilliseconds(name.substr(head.size(), name.size() - head.size() - tail.size())))
        << name;
    // The saver is given the macOS path, while the ticket receives the host path of the same file.
    // That is why outcome.path and folder are used below without Host().
    EXPECT_EQ(sent, "/private/var/folders/zz/admin/T/" + name);
    EXPECT_TRUE(IsRegular(outcome.path));
    EXPECT_EQ(m_machine.ReadFile("root/Users/admin/precious"), "keep me");
    EXPECT_EQ(Entries(folder), std::vector<std::string>{name});
}

TEST_F(TicketLogsCollection, AFailedSaveIsReportedWithoutAnArchive) {
    const Outcome outcome =
        Collect(Saver(nullptr, [](const std::string&) { return int32_t(0xC000 | EACCES); }));
    // An error and an empty path go together, so a caller has no archive to attach after a failed
    // save.
    EXPECT_NE(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.path, "");
    EXPECT_EQ(Entries(TemporaryFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace app
