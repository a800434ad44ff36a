// The update download against the local https server (update_server.py,
// with a CA openssl makes for the run): the bytes against curl's, the
// progress counts, cancelling, fresh names, and every download that must
// end in an error without leaving a file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/vu_update_downloader.h"
#include "appkit/ns_application.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;
using plat::testing::RunShell;
using Kind = VUUpdateDownloadResult::Kind;

// The length of the served package. File sizes, finished byte counts and known totals are compared
// with it, and the casts to int64_t below only match the signed type of the progress counts.
constexpr size_t kPackageSize = 300000;

// googletest sets environments up before the first suite starts, so the shared application already
// exists when SetUpTestSuite and the downloaders run.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override { plat::NSApplication::sharedApplication(); }
};
// The registration happens during static initialization, ahead of the test run. googletest takes
// ownership of the environment and deletes it, so nothing here may. The pointer exists only to
// give the call a place to run.
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Null when either step refuses its input, so a caller has to know that its link is acceptable
// before it dereferences the result. Links that are not https still have to yield an item, because
// the refusal tests hand them to the downloader.
std::shared_ptr<const VUUpdateItem> Item(const std::string& link) {
    auto info = KaUpdateInformation::make({"2.4.0", "<p>new</p>", link});
    return info ? VUUpdateItem::make(*info) : nullptr;
}

// Every entry of a folder, by name.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty set instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// One machine, one server and one package serve the whole suite, while each test takes its own
// snapshot of the temporary folder. Results are therefore judged by differences, in folder entries
// or in logged requests, and not by absolute contents.
class UpdateDownload : public ::testing::Test {
protected:
    // Each early return leaves s_ready false and the reason in s_why, which SetUp then reports for
    // every test.
    static void SetUpTestSuite() {
        const std::string missing = plat::testing::MissingTool({"openssl", "python3", "curl"});
        if (!missing.empty()) {
            s_why = missing + " is not installed";
            return;
        }
        // The machine comes before the fork because the child needs its path, both for the
        // server's state folder and for the `--trust` argument.
        s_mac = new plat::testing::TestMachine();
        const std::string state = *s_mac / "server";
        std::filesystem::create_directories(state + "/files");
        // A package of random bytes, so that any shift or loss shows.
        std::mt19937 random(42);
        // The seed is fixed, so each run serves the same bytes. Each character keeps the low eight
        // bits of one generator value.
        std::string package(kPackageSize, '\0');
        for (char& c : package) {
            c = char(random());
        }
        // The temporary stream closes at the end of this statement, so the package is complete on
        // disk before the server starts.
        std::ofstream(state + "/files/pkg", std::ios::binary) << package;
        s_server = ::fork();
        // The child turns into the server. If python3 cannot be executed it leaves through _exit,
        // which skips the exit handlers and buffered test output it inherited from the parent.
        if (s_server == 0) {
            const std::string script = std::string(ORV_TEST_SRCDIR) + "/tests/update_server.py";
            ::execlp("python3", "python3", script.c_str(), state.c_str(), "--trust",
                     s_mac->path().c_str(), nullptr);
            ::_exit(127);
        }
        // The port file is the sign that the server is up. A child that failed to execute never
        // writes it, so that case also ends here, after the full wait, and the child is still
        // reaped in TearDownTestSuite.
        if (s_server < 0 ||
            !plat::testing::Eventually([&] { return s_mac->Exists("server/port"); }, 60s)) {
            s_why = "the update server did not start";
            return;
        }
        s_port = s_mac->ReadFile("server/port");
        s_ready = true;
    }

    static void TearDownTestSuite() {
        // s_server is still -1 when a tool was missing, and kill with -1 would signal every
        // process this user may signal. The server is stopped and reaped before the machine whose
        // folder it uses is deleted.
        if (s_server > 0) {
            ::kill(s_server, SIGTERM);
            ::waitpid(s_server, nullptr, 0);
        }
        delete s_mac;
        s_mac = nullptr;
    }

    void SetUp() override {
        if (!s_ready) {
            ORV_TOOL_MISSING(s_why);
        }
        char folder[PATH_MAX];
        ASSERT_NE(plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, folder, sizeof folder),
                  0u);
        // The path ends in a slash, which two tests depend on: one takes its parent_path to get
        // the folder itself, another cuts the last character off.
        m_temporary = folder;
        m_before = Entries(m_temporary);
    }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + s_port + path; }
    static std::string state() { return *s_mac / "server"; }
    // Counts the lines of the server's log, and a log that does not exist yet counts as zero.
    // Callers compare a count from before with one from after, so requests of earlier tests do not
    // matter.
    static size_t requestCount() {
        std::ifstream log(state() + "/requests.log");
        size_t lines = 0;
        for (std::string line; std::getline(log, line);) {
            ++lines;
        }
        return lines;
    }
    // What the temporary folder holds now that it did not before the test.
    std::set<std::string> newEntries() const {
        // With a and b there before the test and a, b and c there now, the result is c alone.
        std::set<std::string> added;
        for (const auto& name : Entries(m_temporary)) {
            if (m_before.count(name) == 0) {
                added.insert(name);
            }
        }
        return added;
    }

    // `results` keeps every call of the completion handler, so a second completion shows as a size
    // of 2. `downloader` is weak, so it tells whether the object has let itself go.
    struct Run {
        std::vector<VUUpdateDownloadResult> results;
        std::weak_ptr<VUUpdateDownloader> downloader;
    };

    // Makes a downloader for `link`, keeps no reference of its own, starts
    // it and waits for its completion; `whileRunning` is asked on each turn
    // of the main queue before the end.
    static Run download(const std::string& link,
                        const std::function<void(VUUpdateDownloader&)>& whileRunning = {}) {
        auto item = Item(link);
        EXPECT_TRUE(item) << link;
        // The handler shares ownership of the list, so a completion that comes after the wait has
        // timed out still writes to live memory.
        auto results = std::make_shared<std::vector<VUUpdateDownloadResult>>();
        Run run;
        {
            auto downloader = VUUpdateDownloader::make(*item);
            downloader->setCompletionHandler(
                [results](const VUUpdateDownloadResult& r) { results->push_back(r); });
            downloader->start();
            // The end of this scope drops the only strong reference held here. From then on the
            // downloader lives only if it keeps itself alive.
            run.downloader = downloader;
        }
        bool done = plat::dispatch::RunMainQueueUntil(
            [&] {
                // The end is checked first, so `whileRunning` is not called once a result is in.
                if (!results->empty()) {
                    return true;
                }
                if (whileRunning) {
                    // The strong reference lasts for this one call. Holding it longer would keep
                    // the downloader alive and defeat the callers' checks that it expired.
                    if (auto d = run.downloader.lock()) {
                        whileRunning(*d);
                    }
                }
                return false;
            },
            60s);
        EXPECT_TRUE(done) << "the download did not end";
        // Anything queued behind the completion (a second one would be).
        plat::dispatch::RunMainQueueUntil([] { return false; }, 200ms);
        // Copied only after the extra wait, so that a late second completion is included. After a
        // timeout the list is empty and the callers' size check stops the test.
        run.results = *results;
        return run;
    }

    static inline plat::testing::TestMachine* s_mac = nullptr;
    static inline pid_t s_server = -1;
    static inline bool s_ready = false;
    static inline std::string s_why;
    static inline std::string s_port;
    std::string m_temporary;
    std::set<std::string> m_before;
};

TEST_F(UpdateDownload, PackageEqualsCurlsCopyAndProgressCountsItsBytes) {
    std::vector<std::pair<int64_t, int64_t>> counts;
    Run run = download(url("/files/pkg"), [&](VUUpdateDownloader& d) {
        plat::NSProgress* p = d.progress();
        // Stores a pair only when it changed: polls that see (0, 0), (0, 0) and (1000, 300000)
        // leave two entries.
        if (counts.empty() ||
            counts.back() != std::make_pair(p->completedUnitCount(), p->totalUnitCount())) {
            counts.emplace_back(p->completedUnitCount(), p->totalUnitCount());
        }
    });
    ASSERT_EQ(run.results.size(), 1u);
    const VUUpdateDownloadResult& r = run.results[0];
    ASSERT_EQ(r.kind, Kind::success) << r.error.localizedDescription;
    // The downloader kept itself alive until the end, and no longer.
    EXPECT_TRUE(run.downloader.expired());

    const std::string path = r.filePath();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.fileURL.rfind("file://", 0), 0u) << r.fileURL;
    // Because of its trailing slash, the parent_path of "/t/x/" is "/t/x", the same as that of
    // "/t/x/file". The package must lie directly in the temporary folder.
    EXPECT_EQ(std::filesystem::path(path).parent_path(),
              std::filesystem::path(m_temporary).parent_path());
    EXPECT_EQ(std::filesystem::path(path).extension(), "");
    // Exactly one new entry also means that no partial file stayed beside the package.
    EXPECT_EQ(newEntries(), (std::set<std::string>{std::filesystem::path(path).filename()}));

    const std::string reference = *s_mac / "curl-copy";
    const std::string trusted = *s_mac / "root/Library/Keychains/trusted.pem";
    std::string out;
    // curl verifies the server against the run's own CA, and cmp runs only if curl succeeded. A
    // failed transfer and a differing byte both give a nonzero status, with the message in `out`.
    ASSERT_EQ(RunShell("curl -sS --cacert " + Quote(trusted) + " -o " + Quote(reference) + " " +
                           Quote(url("/files/pkg")) + " 2>&1 && cmp " + Quote(reference) + " " +
                           Quote(path) + " 2>&1",
                       &out),
              0)
        << out;

    // Every step counted against the server's length.
    ASSERT_FALSE(counts.empty());
    for (const auto& [done, total] : counts) {
        // The total is 0 until the answer's length is known, then the full size. The -1 of an
        // unknown length must not appear here, since this path sends one.
        EXPECT_TRUE(total == 0 || total == int64_t(kPackageSize)) << total;
        EXPECT_LE(done, int64_t(kPackageSize));
    }
    ::unlink(path.c_str());
}

TEST_F(UpdateDownload, ProgressIsAFileDownloadThatHoldsTheFinalURL) {
    auto item = Item(url("/nolength/pkg"));
    // This test keeps its own reference instead of using download(), because it reads the progress
    // object after the completion.
    auto downloader = VUUpdateDownloader::make(*item);
    plat::NSProgress* p = downloader->progress();
    EXPECT_EQ(p->kind(), plat::NSProgressKindFile);
    EXPECT_EQ(p->userInfoObject(plat::NSProgressFileOperationKindKey),
              std::optional<std::string>(plat::NSProgressFileOperationKindDownloading));
    EXPECT_TRUE(p->isCancellable());
    // Zero means not started. It differs from the -1 expected below once an answer without a
    // length has come.
    EXPECT_EQ(p->totalUnitCount(), 0);

    std::optional<VUUpdateDownloadResult> result;
    downloader->setCompletionHandler([&](const VUUpdateDownloadResult& r) { result = r; });
    downloader->start();
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return result.has_value(); }, 60s));
    ASSERT_EQ(result->kind, Kind::success) << result->error.localizedDescription;
    // Without a length the total stays unknown.
    EXPECT_EQ(p->totalUnitCount(), -1);
    EXPECT_EQ(p->completedUnitCount(), int64_t(kPackageSize));
    EXPECT_TRUE(p->isIndeterminate());
    EXPECT_FALSE(p->isCancellable());
    EXPECT_EQ(p->userInfoObject(kVUUpdateDownloadURLKey), std::optional(result->fileURL));
    std::error_code ec;
    // On failure file_size returns the largest value of its type, so a missing file fails this
    // comparison too.
    EXPECT_EQ(std::filesystem::file_size(result->filePath(), ec), kPackageSize);
    ::unlink(result->filePath().c_str());
}

TEST_F(UpdateDownload, TwoDownloadsGetTwoNames) {
    // The first package stays in place while the second arrives, so the second download has to
    // find a free name.
    Run first = download(url("/files/pkg"));
    Run second = download(url("/files/pkg"));
    ASSERT_EQ(first.results.size(), 1u);
    ASSERT_EQ(second.results.size(), 1u);
    ASSERT_EQ(first.results[0].kind, Kind::success);
    ASSERT_EQ(second.results[0].kind, Kind::success);
    EXPECT_NE(first.results[0].fileURL, second.results[0].fileURL);
    EXPECT_EQ(newEntries().size(), 2u);
    for (const Run* run : {&first, &second}) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(run->results[0].filePath(), ec), kPackageSize);
        ::unlink(run->results[0].filePath().c_str());
    }
}

// Cancelling twice, the second time from another thread, while the server
// holds the rest back: one `cancel`, no file.
TEST_F(UpdateDownload, CancellingTwiceEndsOnceWithCancelAndNoFile) {
    ::unlink((state() + "/release").c_str());
    int cancels = 0;
    Run run = download(url("/hold/pkg"), [&](VUUpdateDownloader& d) {
        // Waiting for the first bytes puts the cancel in the middle of the transfer. The counter
        // keeps later turns, which may come before the completion, from cancelling again.
        if (cancels == 0 && d.progress()->completedUnitCount() > 0) {
            EXPECT_EQ(d.progress()->totalUnitCount(), int64_t(kPackageSize));
            d.progress()->cancel();
            // The join ends the second cancel within this callback, while `d` is still held by the
            // caller's strong reference.
            std::thread([&d] { d.progress()->cancel(); }).join();
            ++cancels;
        }
    });
    EXPECT_EQ(cancels, 1);
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.results[0].kind, Kind::cancel);
    EXPECT_TRUE(run.results[0].fileURL.empty());
    EXPECT_TRUE(newEntries().empty());
    EXPECT_TRUE(run.downloader.expired());
}

// Cancelled before it started, a downloader ends with `cancel` (and lets
// itself go) without asking for anything; starting it later does nothing.
TEST_F(UpdateDownload, CancelledBeforeTheStartEndsWithoutARequest) {
    // Started, the second link would end in an unsupported URL error. Cancelled first, it must
    // report `cancel` like the https link.
    for (const std::string& link : {url("/files/pkg"), "http://127.0.0.1:" + s_port + "/x"}) {
        SCOPED_TRACE(link);
        const size_t before = requestCount();
        auto results = std::make_shared<std::vector<Kind>>();
        std::weak_ptr<VUUpdateDownloader> weak;
        {
            auto downloader = VUUpdateDownloader::make(*Item(link));
            downloader->setCompletionHandler(
                [results](const VUUpdateDownloadResult& r) { results->push_back(r.kind); });
            // The handler is already set when the cancel comes, and start() is never called, so
            // the cancel alone has to produce the result and the release.
            downloader->progress()->cancel();
            weak = downloader;
        }
        plat::dispatch::RunMainQueueUntil([&] { return weak.expired(); }, 30s);
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(*results, std::vector<Kind>{Kind::cancel});
        EXPECT_EQ(requestCount(), before);
        EXPECT_TRUE(newEntries().empty());
    }
}

// Whatever is not an https answer of 200-299 with all its bytes ends in
// `error`: nothing is left in the temporary folder, and a link that is not
// https is not even asked for.
TEST_F(UpdateDownload, RefusedDownloadsEndInErrorWithoutAFile) {
    struct Case {
        const char* name;
        std::string link;
        int64_t code;  // 0: any error of the URL domain
        // Whether the server's log must grow. For the ftp and file links it also shows that no
        // other scheme was tried against the server.
        bool requested;
    };
    const std::string port = s_port;
    const Case cases[] = {
        {"plain http", "http://127.0.0.1:" + port + "/files/pkg", plat::NSURLErrorUnsupportedURL,
         false},
        {"ftp", "ftp://127.0.0.1:" + port + "/files/pkg", plat::NSURLErrorUnsupportedURL, false},
        {"file", "file://" + state() + "/files/pkg", plat::NSURLErrorUnsupportedURL, false},
        {"404 page", url("/files/missing"), plat::NSURLErrorBadServerResponse, true},
        {"500 with a body", url("/status/500/pkg"), plat::NSURLErrorBadServerResponse, true},
        {"300 with a body", url("/status/300/pkg"), plat::NSURLErrorBadServerResponse, true},
        {"cut transfer", url("/cut/pkg"), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = requestCount();
        Run run = download(c.link);
        ASSERT_EQ(run.results.size(), 1u);
        const VUUpdateDownloadResult& r = run.results[0];
        EXPECT_EQ(r.kind, Kind::error);
        EXPECT_EQ(r.error.domain, plat::NSURLErrorDomain);
        // A cut transfer may surface under different codes, so only its domain and a message that
        // is not empty are checked.
        if (c.code != 0) {
            EXPECT_EQ(r.error.code, c.code) << r.error.localizedDescription;
        }
        EXPECT_FALSE(r.error.localizedDescription.empty());
        EXPECT_TRUE(r.fileURL.empty());
        EXPECT_TRUE(newEntries().empty());
        EXPECT_TRUE(run.downloader.expired());
        EXPECT_EQ(requestCount() > before, c.requested);
    }
}

// A finished transfer that cannot be put in place is an error, not a
// success without a file.
TEST_F(UpdateDownload, NoPlaceForThePackageIsAnError) {
    // Without the trailing slash the path can name a plain file, which the stream below has to
    // create: "/t/x/" becomes "/t/x".
    const std::string folder = m_temporary.substr(0, m_temporary.size() - 1);
    const std::string aside = folder + ".aside";
    ASSERT_EQ(::rename(folder.c_str(), aside.c_str()), 0);
    // A file where the folder should be: there is no temporary folder.
    std::ofstream(folder) << "in the way";
    Run run = download(url("/files/pkg"));
    ::unlink(folder.c_str());
    // The folder goes back before any result is checked. A failed ASSERT leaves the test at once
    // and would otherwise leave later tests without a temporary folder.
    ASSERT_EQ(::rename(aside.c_str(), folder.c_str()), 0);
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.results[0].kind, Kind::error);
    EXPECT_EQ(run.results[0].error.code, plat::NSURLErrorCannotWriteToFile);
    // The restored folder carries its old entries under their old names, so the snapshot from
    // SetUp still applies.
    EXPECT_TRUE(newEntries().empty());
}

}  // namespace
}  // namespace app
