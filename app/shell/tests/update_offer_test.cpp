// The update offer in process, against the local https server: the
// answers of the update window (given by the test), the download's
// progress sheet turned into the ready sheet, the package checked in its
// private folder with the application's own team (this binary is signed as
// the application), the refusals, the events; and Install refused while a
// resize runs, with the main window attached to the fake helper.
#include "app/shell/update_offer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/events/analytics_client.h"
#include "app/lk_helper_client.h"
#include "app/shell/app_delegate.h"
#include "app/shell/lk_operation.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/vu_update_progress_controller.h"
#include "app/ui/app_preferences.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "libc/confstr.h"
#include "mcom/installer_session.h"
#include "security/update_package.h"
#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "testing/update_package_kit.h"
#include "tools/tools.h"

// POSIX leaves it to the program to declare this. The last test passes it on to launchctl.
extern char** environ;

namespace app {
namespace {

using namespace std::chrono_literals;
using namespace plat::security::testing;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

// Looked up with the key instead of written out, so the comparisons hold for whatever text the
// lookup gives. OfferUntilReady waits for this text, and the tests check it again afterwards.
const std::string kReady =
    plat::NSLocalizedString("A new version of PRODUCT_NAME is ready to install!");

// The condition is constantly false, so the main queue runs for the full 200 ms. This gives queued
// blocks time to run where a test expects that nothing happens and so has no condition to wait
// for.
void Settle() {
    plat::dispatch::RunMainQueueUntil([] { return false; }, 200ms);
}

class OfferEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test, so the application object, the view
    // classes and the nib folder are in place before a test makes a window or a sheet.
    void SetUp() override {
        plat::NSApplication::sharedApplication();
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }
};
// The call runs during static initialisation, before main starts the tests. GoogleTest takes
// ownership of the environment, so nothing here deletes it; the variable exists just to carry the
// call.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new OfferEnvironment);

// Gives the bare names of one level, without descending into folders. The error_code overload
// makes a folder that cannot be opened an empty set instead of an exception.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The path depends on the identifier alone, so the tests in this binary share one file. The
// fixture's SetUp unlinks it to keep one test's events out of the next.
std::string EventsFile() {
    return JsonLinesAnalyticsClient::eventsFilePath("com.veridan-software.larkspanx");
}

// The "Response" of every "Update" event the user's events file holds.
std::vector<std::string> UpdateResponses() {
    std::vector<std::string> out;
    std::istringstream lines(ReadFile(EventsFile()));
    // The file holds one JSON document per line. A line that does not parse fails the test, but
    // the loop goes on: `doc` is then empty, and so `name` and `props` are null and the line is
    // passed over.
    for (std::string line; std::getline(lines, line);) {
        std::string error;
        auto doc = plat::json::Parse(line, &error);
        EXPECT_TRUE(doc) << line << ": " << error;
        const plat::json::Value* name = doc ? doc->Find("event") : nullptr;
        const plat::json::Value* props = doc ? doc->Find("properties") : nullptr;
        if (name && name->IsString() && name->AsString() == "Update" && props) {
            const plat::json::Value* response = props->Find("Response");
            EXPECT_TRUE(response && response->IsString()) << line;
            // An Update event whose response is missing or not a string still adds an entry, so
            // the size of the result stays the number of Update events with properties.
            out.push_back(response && response->IsString() ? response->AsString() : "");
        }
    }
    return out;
}

// The keys, the packages and the server are made once and kept in statics, while each test gets
// its own parent window, recorded values and snapshot of the temporary folder. The two hooks set
// in SetUp capture `this`, so they must be cleared before the fixture is destroyed.
class UpdateOffer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An early return leaves `s_ready` false and the reason in `s_why`. SetUp then reports
        // that reason for each test of the suite.
        const std::string missing = plat::testing::MissingTool({"openssl", "python3", "tar"});
        if (!missing.empty()) {
            s_why = missing + " is not installed";
            return;
        }
        s_mac = new plat::testing::TestMachine();
        const std::string state = *s_mac / "server";
        const std::string files = state + "/files";
        std::filesystem::create_directories(files);
        std::filesystem::create_directories(*s_mac / "keys");
        // The packages the server offers: good, damaged, of another team
        // and of another CA.
        std::string log;
        const std::string payload = *s_mac / "keys/payload.tar.gz";
        Identity otherCa, otherCaSigner, otherTeam;
        const std::string keys = *s_mac / "keys";
        // The chain stops at the first step that fails, and later steps need the earlier ones: the
        // archive before the signing, the other CA before its signer. Random filler does not
        // compress, so the archive stays near 200 kB. Each bad package differs from the good one
        // in one respect: "flipped" has a changed byte, "otherca" keeps the team but comes from
        // another CA, and "otherteam" keeps the maker's CA but names OTHERTEAM1.
        bool made = RunShell("mkdir -p " + Quote(keys + "/LarkspanX.app/Contents") +
                                 " && echo '<plist/>' > " +
                                 Quote(keys + "/LarkspanX.app/Contents/Info.plist") +
                                 " && head -c 200000 /dev/urandom > " +
                                 Quote(keys + "/LarkspanX.app/Contents/filler") + " && tar -C " +
                                 Quote(keys) + " -czf " + Quote(payload) + " LarkspanX.app",
                             &log) == 0 &&
                    SignPackage(payload, MakerSigner(SIGNING_DIR), files + "/good", &log) &&
                    SignPackage(payload, MakerSigner(SIGNING_DIR), files + "/flipped", &log) &&
                    FlipByteWithin(files + "/flipped", ReadFile(payload)) &&
                    MakeCa(keys, "other-ca", &otherCa, &log) &&
                    Issue(keys, "other-ca-signer", otherCa, MAKER_TEAM, "codeSigning",
                          &otherCaSigner, &log) &&
                    Issue(keys, "other-team", MakerCa(SIGNING_DIR), "OTHERTEAM1", "codeSigning",
                          &otherTeam, &log) &&
                    SignPackage(payload, otherCaSigner, files + "/otherca", &log) &&
                    SignPackage(payload, otherTeam, files + "/otherteam", &log);
        if (!made) {
            s_why = "could not make the packages: " + log;
            return;
        }
        // The child replaces itself with python3, so the pid kept here is the server's own and can
        // be signalled in TearDownTestSuite. If the exec fails, _exit ends the child without
        // running the exit handlers it shares with the test process.
        s_server = ::fork();
        if (s_server == 0) {
            const std::string script = std::string(ORV_TEST_SRCDIR) + "/tests/update_server.py";
            ::execlp("python3", "python3", script.c_str(), state.c_str(), "--trust",
                     s_mac->path().c_str(), nullptr);
            ::_exit(127);
        }
        // The port file is the sign that the server is up. A child that could not start python3
        // never writes it, so that case also ends here, after the 60 s have passed.
        if (s_server < 0 ||
            !plat::testing::Eventually([&] { return s_mac->Exists("server/port"); }, 60s)) {
            s_why = "the update server did not start";
            return;
        }
        s_port = s_mac->ReadFile("server/port");
        s_ready = true;
    }

    static void TearDownTestSuite() {
        // The pid is still -1 when no server was forked, and kill(-1) would signal every process
        // the user may signal. Waiting for the child reaps it and makes sure that it has ended
        // before the folder it works in is deleted.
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
        // confstr returns 0 on failure and otherwise the length, so the assertion keeps an
        // unfilled buffer from being read as a path.
        ASSERT_NE(plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, folder, sizeof folder),
                  0u);
        m_temporary = folder;
        // Taken before the test downloads anything. NewEntries compares with it, so files that
        // other programs already had in the shared temporary folder do not count.
        m_before = Entries(m_temporary);
        ::unlink(EventsFile().c_str());
        m_parent = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 640, 400));
        m_parent->makeKeyAndOrderFront(nullptr);
        // Stands in for the window: it records the version offered and calls `done` before it
        // returns. A test therefore has to set `m_answer` before it calls offerUpdate.
        setUpdateWindowPresenter([this](const VUUpdateItem& item, plat::NSWindow* parent,
                                        std::function<void(VUUpdateWindowResponse)> done) {
            EXPECT_EQ(parent, m_parent.get());
            m_shown.push_back(item.version().description());
            done(m_answer);
        });
        // What Install hands off is recorded instead of started; the check
        // is the application's own, with this binary's team.
        setUpdateInstallStep([this](const std::string& downloaded) -> std::optional<std::string> {
            m_downloaded = downloaded;
            // The path is recorded before the check, so a refused package can be told from an
            // Install that never got this far: `m_downloaded` is then set while `m_handedOff`
            // stays empty.
            PreparedUpdatePackage prepared =
                prepareUpdatePackage(downloaded, plat::security::UpdateSigningAuthority(),
                                     plat::security::OwnSigningTeam());
            // A returned text is the reason for a refusal, and nullopt means that the package was
            // accepted.
            if (!prepared.ok()) {
                return prepared.error;
            }
            m_handedOff = prepared.path;
            return std::nullopt;
        });
    }

    void TearDown() override {
        setUpdateWindowPresenter(nullptr);
        setUpdateInstallStep(nullptr);
        // GoogleTest runs TearDown even when SetUp stopped early, and then there is no parent
        // window yet.
        if (m_parent && m_parent->attachedSheet() != nullptr) {
            m_parent->endSheet(m_parent->attachedSheet());
        }
        // Blocks queued by the end of the sheet run here while the parent window still exists. The
        // second call, after the reset, does the same for what closing the window queues.
        Settle();
        if (!m_handedOff.empty()) {
            // Nothing installs the package in these tests, so an accepted one would otherwise stay
            // in the user's temporary folder.
            plat::security::DeletePackage(m_handedOff);
        }
        m_parent.reset();
        Settle();
    }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + s_port + path; }

    // The version is fixed, and SkipAndCancelOnlyLog finds it again in `m_shown`. Information that
    // make() rejects gives a null item.
    std::shared_ptr<const VUUpdateItem> Item(const std::string& link) {
        auto info = KaUpdateInformation::make({"2.4.0", "<p>new</p>", link});
        return info ? VUUpdateItem::make(*info) : nullptr;
    }

    // Null has two meanings: no sheet is attached, or the attached one belongs to another
    // controller, as the error alert does. The tests use this to tell the progress sheet from the
    // alert that replaces it.
    VUUpdateProgressController* Sheet() {
        plat::NSWindow* sheet = m_parent->attachedSheet();
        return sheet ? dynamic_cast<VUUpdateProgressController*>(sheet->windowController())
                     : nullptr;
    }

    // Offers the update of `link` answered with install, and runs the main
    // queue until the ready sheet shows or the sheet is gone.
    VUUpdateProgressController* OfferUntilReady(const std::string& link) {
        m_answer = VUUpdateWindowResponse::install;
        auto item = Item(link);
        EXPECT_TRUE(item) << link;
        offerUpdate(*item, m_parent.get());
        EXPECT_NE(Sheet(), nullptr) << "the progress sheet is on the parent";
        plat::dispatch::RunMainQueueUntil(
            [&] {
                // The sheet is looked up anew on each pass because it can end between two of them.
                // Totals of zero or less mean that the length is not known yet and are left out.
                // `m_totals` is a set, so a steady length seen many times stays one element.
                VUUpdateProgressController* sheet = Sheet();
                if (sheet && sheet->progress() && sheet->progress()->totalUnitCount() > 0) {
                    m_totals.insert(sheet->progress()->totalUnitCount());
                }
                return sheet == nullptr || sheet->statusText() == kReady;
            },
            60s);
        // Null tells the caller that the download failed. After a timeout this is a sheet that is
        // not ready, which is why callers assert the status text again.
        return Sheet();
    }

    // Reports additions alone; an entry that was in the snapshot and has gone since is not
    // noticed.
    std::set<std::string> NewEntries() const {
        std::set<std::string> added;
        for (const auto& name : Entries(m_temporary)) {
            if (m_before.count(name) == 0) {
                added.insert(name);
            }
        }
        return added;
    }

    static inline plat::testing::TestMachine* s_mac = nullptr;
    static inline pid_t s_server = -1;
    static inline bool s_ready = false;
    static inline std::string s_why;
    static inline std::string s_port;
    std::string m_temporary;
    std::set<std::string> m_before;
    std::unique_ptr<plat::NSWindow> m_parent;
    // Cancel starts no download, so a test that wants one has to choose install itself.
    VUUpdateWindowResponse m_answer = VUUpdateWindowResponse::cancel;
    std::vector<std::string> m_shown;
    std::string m_downloaded;
    std::string m_handedOff;
    std::set<int64_t> m_totals;
};

TEST_F(UpdateOffer, InstallHandsOffThePackageCheckedInAPrivateFolder) {
    VUUpdateProgressController* sheet = OfferUntilReady(url("/files/good"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->statusText(), kReady);
    EXPECT_EQ(sheet->informationText(), "");
    // Once the download is complete the sheet lets go of its progress, so a later cancel goes to
    // the ready sheet's own action.
    EXPECT_EQ(sheet->progress(), nullptr);
    EXPECT_EQ(
        m_totals,
        (std::set<int64_t>{int64_t(std::filesystem::file_size(*s_mac / "server/files/good"))}))
        << "the sheet followed the server's length";
    ASSERT_TRUE(sheet->primaryAction());
    EXPECT_EQ(sheet->primaryAction()->title, "Install");
    // Being ready hands nothing off; the install step first runs when the primary action is
    // performed.
    EXPECT_TRUE(m_handedOff.empty());

    sheet->performPrimaryAction(nullptr);
    Settle();
    ASSERT_FALSE(m_handedOff.empty()) << "refused";
    // The package lies alone in a new folder of the temporary folder that
    // only the user can enter, byte for byte what the server sent.
    const std::filesystem::path handed(m_handedOff);
    // With the download at T/a and the checked package at T/b/c, going up two levels from the
    // second and one from the first both give T.
    EXPECT_EQ(handed.parent_path().parent_path(),
              std::filesystem::path(m_downloaded).parent_path());
    struct stat st;
    ASSERT_EQ(::stat(handed.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What is left must be exactly
    // read, write and enter for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(m_handedOff), ReadFile(*s_mac / "server/files/good"));
    EXPECT_NE(::access(m_downloaded.c_str(), F_OK), 0) << "moved, not copied";
    // The private folder is the one new entry, so the download's first name is gone from the
    // temporary folder as well.
    EXPECT_EQ(NewEntries(), (std::set<std::string>{handed.parent_path().filename()}));
    // The sheet stays until the application ends; the answer itself is no
    // event.
    EXPECT_EQ(Sheet(), sheet);
    EXPECT_TRUE(UpdateResponses().empty());
}

TEST_F(UpdateOffer, ARefusedPackageIsDeletedAndTheFailureShown) {
    for (const char* name : {"flipped", "otherteam", "otherca"}) {
        SCOPED_TRACE(name);
        // The passes share one fixture. Without this, the path of the previous package would
        // satisfy the check below that the install step ran. `m_handedOff` needs no clearing, as
        // it has to stay empty throughout.
        m_downloaded.clear();
        VUUpdateProgressController* sheet = OfferUntilReady(url(std::string("/files/") + name));
        ASSERT_NE(sheet, nullptr);
        // A bad package still downloads and becomes ready like the good one. The signature is
        // checked when Install is performed, not during the download.
        ASSERT_EQ(sheet->statusText(), kReady);
        sheet->performPrimaryAction(nullptr);
        Settle();
        EXPECT_FALSE(m_downloaded.empty());
        EXPECT_TRUE(m_handedOff.empty()) << "handed off";
        // The progress sheet ended; the alert took its place.
        plat::NSWindow* shown = m_parent->attachedSheet();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(dynamic_cast<VUUpdateProgressController*>(shown->windowController()), nullptr);
        // The alert has to end before the next pass, which attaches a new progress sheet to the
        // same parent.
        m_parent->endSheet(shown);
        Settle();
        EXPECT_TRUE(NewEntries().empty()) << "the package and its folder are gone";
        // A refusal after the download writes no Update event, unlike a failed download, which is
        // logged as "Download Error: ".
        EXPECT_TRUE(UpdateResponses().empty());
    }
}

TEST_F(UpdateOffer, AFailedDownloadIsLoggedAndShownWithoutAFile) {
    // The last link asks for plain http on the port where the server speaks https, with a file
    // that does exist, so the scheme alone makes it fail.
    for (const std::string& link :
         {url("/files/missing"), url("/cut/good"), "http://127.0.0.1:" + s_port + "/files/good"}) {
        SCOPED_TRACE(link);
        ::unlink(EventsFile().c_str());
        EXPECT_EQ(OfferUntilReady(link), nullptr);
        // OfferUntilReady returns as soon as the progress sheet is gone. The alert may be attached
        // a little later, so it gets a wait of its own.
        plat::dispatch::RunMainQueueUntil([&] { return m_parent->attachedSheet() != nullptr; },
                                          10s);
        plat::NSWindow* alert = m_parent->attachedSheet();
        ASSERT_NE(alert, nullptr) << "the error is shown on the parent";
        m_parent->endSheet(alert);
        Settle();
        const std::vector<std::string> responses = UpdateResponses();
        // The events file is unlinked at the start of each pass, so the count covers this link
        // alone. The assertion also guards the access to the first element below.
        ASSERT_EQ(responses.size(), 1u);
        // rfind with position 0 can match at the start alone, which makes this a prefix test. The
        // next check asks for some reason after the prefix without fixing its wording.
        EXPECT_EQ(responses[0].rfind("Download Error: ", 0), 0u) << responses[0];
        EXPECT_GT(responses[0].size(), std::string("Download Error: ").size());
        EXPECT_TRUE(m_downloaded.empty()) << "nothing to install";
        EXPECT_TRUE(NewEntries().empty());
    }
}

TEST_F(UpdateOffer, CancellingTheReadySheetDeletesThePackage) {
    VUUpdateProgressController* sheet = OfferUntilReady(url("/files/good"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->statusText(), kReady);
    // Here the new entry is the downloaded file itself; the private folder is made later, by the
    // install step.
    EXPECT_EQ(NewEntries().size(), 1u) << "the downloaded package";
    // The same call during a download cancels the transfer and logs "Download Cancelled". At this
    // stage the download is over, and the event names the installation instead.
    sheet->cancelOperation(nullptr);
    Settle();
    EXPECT_EQ(m_parent->attachedSheet(), nullptr);
    EXPECT_TRUE(NewEntries().empty());
    EXPECT_EQ(UpdateResponses(), (std::vector<std::string>{"Installation Cancelled"}));
}

TEST_F(UpdateOffer, CancellingTheDownloadLeavesNoFile) {
    ::unlink((*s_mac / "server/release").c_str());
    m_answer = VUUpdateWindowResponse::install;
    auto item = Item(url("/hold/good"));
    offerUpdate(*item, m_parent.get());
    bool cancelled = false;
    // The condition also does the work: it cancels once the first bytes have arrived, so a running
    // transfer is interrupted and not one that has yet to begin. The flag keeps later passes from
    // cancelling again, and they just wait for the sheet to go.
    plat::dispatch::RunMainQueueUntil(
        [&] {
            VUUpdateProgressController* sheet = Sheet();
            if (!cancelled && sheet && sheet->progress() &&
                sheet->progress()->completedUnitCount() > 0) {
                sheet->cancelOperation(nullptr);
                cancelled = true;
            }
            return cancelled && Sheet() == nullptr;
        },
        60s);
    // Tells a wait that ran out before any bytes came from one that ended after the cancel.
    EXPECT_TRUE(cancelled);
    Settle();
    EXPECT_EQ(m_parent->attachedSheet(), nullptr) << "no error is shown for a cancel";
    EXPECT_TRUE(NewEntries().empty());
    EXPECT_EQ(UpdateResponses(), (std::vector<std::string>{"Download Cancelled"}));
}

// (The skipped version itself is stored in the application's defaults,
// which a test binary outside a bundle has none of: the end-to-end run
// reads it.)
TEST_F(UpdateOffer, SkipAndCancelOnlyLog) {
    auto item = Item(url("/files/good"));
    // The size of the request log serves as a marker: if it is the same at the end, neither answer
    // made the server log a request.
    const size_t requests = plat::testing::ReadFile(*s_mac / "server/requests.log").size();
    for (VUUpdateWindowResponse answer :
         {VUUpdateWindowResponse::skip, VUUpdateWindowResponse::cancel}) {
        m_answer = answer;
        offerUpdate(*item, m_parent.get());
        Settle();
        EXPECT_EQ(m_parent->attachedSheet(), nullptr) << "nothing downloaded";
    }
    // The order follows the loop: skip gives the first text, cancel the second.
    EXPECT_EQ(UpdateResponses(), (std::vector<std::string>{"Skip this version", "Remind later"}));
    EXPECT_EQ(m_shown, (std::vector<std::string>{"2.4.0", "2.4.0"}));
    EXPECT_EQ(plat::testing::ReadFile(*s_mac / "server/requests.log").size(), requests);
    EXPECT_TRUE(NewEntries().empty());
}

TEST(UpdateOfferPrepare, WithoutATeamNothingIsTaken) {
    plat::testing::TempDir dir;
    const std::string download = dir / "download";
    ASSERT_TRUE(plat::testing::WriteFile(download, "bytes"));
    // The missing team is passed as nullopt. The function takes over the download even when it
    // refuses: it deletes the file and returns an empty path, so the caller has nothing to remove.
    PreparedUpdatePackage prepared =
        prepareUpdatePackage(download, plat::security::UpdateSigningAuthority(), std::nullopt);
    EXPECT_FALSE(prepared.ok());
    EXPECT_TRUE(prepared.path.empty());
    EXPECT_TRUE(Entries(dir.path()).empty()) << "deleted";
}

// An idle state's blob with one disk.
std::vector<uint8_t> IdleBlob() {
    constexpr uint64_t kGiB = 1ull << 30;
    lkStateHeader header{};
    header.listingStatus = 1;
    // The blob is the raw bytes of the header with the disk record directly behind them. Both
    // structs are value-initialised, so fields not set here are zero.
    std::vector<uint8_t> blob(reinterpret_cast<const uint8_t*>(&header),
                              reinterpret_cast<const uint8_t*>(&header) + sizeof header);
    lkDiskRecord r{};
    setField(r.diskBSDName, "disk0");
    setField(r.leftBSDName, "disk0s2");
    setField(r.leftName, "Macintosh HD");
    setField(r.rightBSDName, "disk0s3");
    setField(r.rightName, "BOOTCAMP");
    // The limits leave room for the resize in the test below: 100 GiB less 8 GiB is 92 GiB, which
    // lies between 20 and 200 GiB.
    r.leftSize = 100 * kGiB;
    r.leftMinSize = 20 * kGiB;
    r.leftMaxSize = 200 * kGiB;
    r.rightSize = 50 * kGiB;
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    blob.insert(blob.end(), p, p + sizeof r);
    return blob;
}

// The application's main window attached to the fake helper: Install (and
// the manual check) wait for an idle helper and no resize.
TEST(UpdateOfferDuringWork, InstallIsRefusedWhileTheHelperWorks) {
    plat::testing::TestMachine machine;
    installer_session_testing::reset();
    // Both files are written before the delegate exists, so the answers are in place when the main
    // window starts to look for the helper.
    machine.WriteFile("run/authorization.json", R"({"answer": "allow"})");
    machine.WriteFile("run/fake-helper.json", R"({"after_register": []})");
    lk_helper_client_testing::setApplicationBundle(APP_TEST_BUNDLE);
    lk_helper_client_testing::reset();
    AppPreferences::shared().setAgreementAccepted(true);
    AppPreferences::shared().setShowIntro(false);
    {
        AppDelegate delegate;
        // This has to come before the call to mainWindowController() below, as it checks the case
        // without a main window.
        EXPECT_TRUE(updatesAllowedNow()) << "no main window yet: nothing runs";
        MainWindowController& main = delegate.mainWindowController();
        main.waitForIdleHelper([](const LkDiskList&) {});
        // The client appears some time after the wait for the helper begins. The assertion matters
        // because the lambda below dereferences it.
        ASSERT_TRUE(
            plat::dispatch::RunMainQueueUntil([&] { return main.helperClient() != nullptr; }, 30s));
        Settle();
        // Puts a state straight into the client, as if the helper had reported it, and lets the
        // main queue deliver it to the window. The checks that follow would otherwise see the
        // earlier state.
        auto state = [&](uint32_t s, std::vector<uint8_t> blob = {}) {
            main.helperClient()->setState(s, std::move(blob));
            Settle();
        };
        state(2);
        EXPECT_FALSE(updatesAllowedNow()) << "the helper is busy";
        state(1, IdleBlob());
        EXPECT_TRUE(updatesAllowedNow());
        // The change is in bytes: 1 << 33 is 8 GiB, and the minus sign shrinks the left partition.
        // The disk list comes from the idle blob, so that state has to be set first.
        main.startOperation(LkOperation::resize((*main.helperClient()->disks())[0], -(1ll << 33)));
        state(2);
        ASSERT_TRUE(main.resizeInProgress());
        EXPECT_FALSE(updatesAllowedNow());

        // A good package is refused and deleted; nothing is started and the
        // application goes on.
        plat::testing::TempDir dir;
        std::string log;
        const std::string payload = dir / "payload";
        ASSERT_TRUE(plat::testing::WriteFile(payload, "payload"));
        const std::string package = dir / "package";
        ASSERT_TRUE(SignPackage(payload, MakerSigner(SIGNING_DIR), package, &log)) << log;
        // Counted beforehand because the list of recorded actions may already hold entries; the
        // check below compares the two counts.
        const size_t launches = plat::NSWorkspace::recordedActions().size();
        // This is the application's own install step, not the recording one that the fixture sets.
        // The package is correctly signed, so the running resize is the reason for the refusal.
        std::optional<std::string> error = installUpdatePackage(package);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("operation is running"), std::string::npos) << *error;
        // The payload lies in the same folder and stays, which shows that the refusal deletes the
        // package and nothing beside it.
        EXPECT_TRUE(Entries(dir.path()) == (std::set<std::string>{"payload"}));
        EXPECT_EQ(plat::NSWorkspace::recordedActions().size(), launches);
        EXPECT_FALSE(NSApp->didTerminate());

        main.setResult(nullptr);
        state(1, IdleBlob());
        EXPECT_TRUE(updatesAllowedNow()) << "the resize ended";
        // The client is closed while the delegate and its window still exist, and the queue is run
        // so that blocks queued by the closing do not outlive them.
        main.closeClient();
        Settle();
    }
    // launchctl bootout removes the helper's job from the system domain, so it does not stay
    // loaded after the test. It runs once the delegate is gone and the client closed. The arrays
    // and plist.data() give the writable strings that argv asks for.
    char bootout[] = "bootout";
    char system[] = "system";
    std::string plist = "/Library/LaunchDaemons/com.veridan-software.installer.plist";
    char* argv[] = {const_cast<char*>("/bin/launchctl"), bootout, system, plist.data(), nullptr};
    pid_t pid = -1;
    // The exit status is not checked, as the job may not be loaded. The wait still matters: it
    // reaps the child and holds back the resets below until launchctl has finished.
    if (plat::posix_spawn(&pid, "/bin/launchctl", nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    lk_helper_client_testing::setApplicationBundle("");
    installer_session_testing::reset();
}

}  // namespace
}  // namespace app
