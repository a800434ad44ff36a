// The help-desk request model: its rules for the name, e-mail and sending,
// and its send against the python help desk (upload of one zip archive,
// then the request), with the desk's answers and the failures on the way.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/service/support_links.h"
#include "app/support/support_host.h"
#include "app/support/tests/ticket_help_desk.h"
#include "app/support/zendesk_ticket_model.h"
#include "appkit/ns_url_session.h"
#include "dispatch/dispatch.h"
#include "libc/confstr.h"
#include "simmac/owned_temp_dir.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {

// Checks the request model's text rules, then sends real requests to a help desk process on this
// machine. A send test fills a model, may add logs and files, runs the main queue until the
// completion comes, and compares the result with what the desk recorded, what the system log holds
// and which temporary files remain. The log collector and the site setting are shared by the
// process, so the tests set them before a send. PrintTo gives gtest a readable result and stands
// outside the unnamed namespace, because gtest finds it by argument-dependent lookup in the
// namespace of the result's type.
void PrintTo(const TicketRequestResult& r, std::ostream* os) {
    // Indexed by the numeric value of the kind, so the order here must follow the order of the
    // enum, and a new kind needs a name here.
    static const char* const kNames[] = {"success", "incorrectSize", "failure"};
    *os << kNames[int(r.kind())];
    // A success may come without an identifier: success("123") prints as success("123"), success()
    // as plain success.
    if (r.identifier()) {
        *os << "(\"" << *r.identifier() << "\")";
    }
}

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using ticket_test::DeskRequest;
using ticket_test::HelpDesk;
using Kind = TicketRequestResult::Kind;

// The per-user temporary folder, without a slash at its end, so that callers can append "/" and a
// name.
std::string TemporaryFolder() {
    char buffer[PATH_MAX];
    // confstr answers 0 when it has no value to give; the buffer is not read then, and the general
    // temporary folder serves.
    if (plat::libc::confstr(plat::libc::_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer) == 0) {
        return plat::TempBase();
    }
    std::string folder = buffer;
    // "/a/b//" becomes "/a/b". The size test keeps a lone "/" from turning into an empty path.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// The names in the temporary folder that begin with `prefix`.
std::vector<std::string> TemporaryFiles(const std::string& prefix) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, the same answer as a folder without a
    // match.
    if (DIR* dir = ::opendir(TemporaryFolder().c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            // rfind from position 0 can match only at the start, which makes it a test for the
            // prefix without searching the rest of the name.
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                names.push_back(e->d_name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Any failure of stat counts as absent, not only a missing file.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The system log's lines that hold `text`.
std::vector<std::string> LinesWith(const std::string& text) {
    // A plain substring search: brackets and dots in the expected text stand for themselves.
    std::vector<std::string> lines;
    for (const std::string& m : plat::system_log::Messages()) {
        if (m.find(text) != std::string::npos) {
            lines.push_back(m);
        }
    }
    return lines;
}

TEST(TicketModelRules, NameEmailAndSending) {
    // The name an e-mail gives, and whether the e-mail is one.
    const struct {
        const char* email;
        std::optional<std::string> name;
        bool valid;
    } emails[] = {
        {"jane@example.com", "Jane", true},
        {"jANE DOE@example.com", "Jane Doe", false},
        {"jane.doe@example.com", "Jane.doe", true},
        {"jane@example", "Jane", false},  // no dot after "@"
        {"jane@a@example.com", std::nullopt, false},
        {"example.com", std::nullopt, false},
        {"@example.com", "", false},
        {"élodie@example.com", "Élodie", false},
        {"j_%+-.x@sub-1.example.co", "J_%+-.x", true},
        {"jane@example.c", "Jane", false},  // two letters at least
        {"jane@example.c0m", "Jane", false},
        {"jane@.com", "Jane", false},
        {"jane@..com", "Jane", true},
        {"jane@example.com ", "Jane", false},  // the whole text must match
    };
    for (const auto& e : emails) {
        SCOPED_TRACE(e.email);
        EXPECT_EQ(nameFromEmail(e.email), e.name);
        EXPECT_EQ(isValidTicketEmail(e.email), e.valid);
    }
    // The part after the last dot may have 2 to 64 letters: the table holds the lower end with "c"
    // and "co", these two lines the upper end with 64 and 65.
    EXPECT_TRUE(isValidTicketEmail("a@b." + std::string(64, 'x')));
    EXPECT_FALSE(isValidTicketEmail("a@b." + std::string(65, 'x')));

    // Creation.
    const auto fromEmail = ZendeskTicketModel::make(std::nullopt, "jane@example.com");
    // An address given at creation is what makes a model not anonymous. The name is derived from
    // it only when none was passed, as the next model shows.
    EXPECT_FALSE(fromEmail->isAnonymous());
    EXPECT_EQ(fromEmail->name(), "Jane");
    const auto named = ZendeskTicketModel::make("Jane Q. Public", "jane@example.com");
    EXPECT_EQ(named->name(), "Jane Q. Public");
    const auto twoAts = ZendeskTicketModel::make(std::nullopt, "jane@a@example.com");
    // The missing name is kept as an empty one, and that blocks sending even after a message is
    // set.
    EXPECT_EQ(twoAts->name(), "");
    twoAts->setMessage("text");
    EXPECT_FALSE(twoAts->canSend());
    // The opposite case: a name alone leaves the model anonymous, and the name is kept.
    const auto anonymous = ZendeskTicketModel::make("Sam", std::nullopt);
    EXPECT_TRUE(anonymous->isAnonymous());
    EXPECT_EQ(anonymous->name(), "Sam");
    EXPECT_EQ(anonymous->email(), "");

    // Setting the e-mail makes the name anew; canSend follows every rule.
    const auto model = ZendeskTicketModel::make(std::nullopt, std::nullopt);
    EXPECT_FALSE(model->canSend());
    model->setEmail("jane@example.com");
    EXPECT_EQ(model->name(), "Jane");
    EXPECT_FALSE(model->canSend());  // no message
    model->setMessage("   ");
    EXPECT_TRUE(model->canSend());  // spaces are text
    // Without an "@" no name can be made, and the earlier "Jane" is cleared, not kept beside the
    // new address.
    model->setEmail("jane.example.com");
    EXPECT_EQ(model->name(), "");
    EXPECT_FALSE(model->canSend());
    model->setEmail("jane@example.com");
    // Set after the e-mail on purpose: in the other order setEmail would overwrite it. The address
    // and the message are fine here, so the empty name alone blocks sending.
    model->setName("");
    EXPECT_FALSE(model->canSend());
    model->setName("J");
    EXPECT_TRUE(model->canSend());
    // The name is made anew as "Jane", so only the address without a dot stands in the way.
    model->setEmail("jane@example");
    EXPECT_FALSE(model->canSend());

    // Attachments: one per file, removal only inside the list.
    model->addAttachment("/x/a.txt");
    model->addAttachment("/x/b.txt");
    // The same path a second time adds nothing, so the list holds a.txt and b.txt.
    model->addAttachment("/x/a.txt");
    ASSERT_EQ(model->attachments().size(), 2u);
    // One step outside either end of a list of two: -1 and 2 are ignored and do not fail.
    model->removeAttachment(-1);
    model->removeAttachment(2);
    ASSERT_EQ(model->attachments().size(), 2u);
    // The later entries move up, so b.txt is found at index 0 afterwards. Indexes taken before a
    // removal are stale.
    model->removeAttachment(0);
    ASSERT_EQ(model->attachments().size(), 1u);
    EXPECT_EQ(model->attachments()[0].file, "/x/b.txt");
    EXPECT_TRUE(model->hasAttachments());
}

// Gives each send test its own machine and its own desk process. The desk starts while the members
// are built, before SetUp runs, so SetUp only has to ask whether it listens.
class TicketModelSend : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing =
            plat::testing::MissingTool({"openssl", "python3", "unzip", "jq"});
        if (!missing.empty()) {
            // Where the tools are required a missing one is a failure, so that a run cannot pass
            // by skipping these tests.
            if (plat::testing::ToolsRequired()) {
                FAIL() << missing << " is missing (ORV_REQUIRE_TOOLS=1)";
            }
            GTEST_SKIP() << missing << " is missing";
        }
        // Static because QCoreApplication keeps references to argc and argv for as long as it
        // lives.
        static int argc = 1;
        static char name[] = "ticket_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        // A fatal failure in SetUp keeps gtest from running the test body, so no send waits for a
        // desk that is not there.
        ASSERT_TRUE(m_desk.started()) << "the help desk did not start";
        m_mac.WriteFile("files/first.txt", "the first file\n");
        m_mac.WriteFile("files/second.pdf", "%PDF-1.4 not really\n");
    }

    // Also runs after a skipped or failed SetUp, when there may be no application object yet;
    // resetting an empty pointer does nothing.
    void TearDown() override {
        // The collector is held outside the fixture, so one left installed would serve the next
        // test too.
        setSupportLogCollector(nullptr);
        // The desk's destructor stops it again, which does nothing because stop forgets the
        // process after waiting for it.
        m_desk.stop();
        m_app.reset();
    }

    // A collector that saves a small archive into the temporary folder and
    // answers on the main queue, as the shell's does.
    std::string UseLogCollector() {
        const std::string path = TemporaryFolder() + "/Larkspan-7.logs.1767519942000.5.tar.gz";
        // The path is captured by value because the collector runs long after this function
        // returned. The archive is written when logs are asked for, not when the collector is
        // installed, so a test can collect more than once.
        setSupportLogCollector([path](SupportLogsCompletion done) {
            plat::testing::WriteFile(path, "helper logs\n");
            plat::dispatch_async(plat::dispatch_get_main_queue(),
                                 [done, path] { done(std::nullopt, path); });
        });
        return path;
    }

    void CollectLogs(ZendeskTicketModel& model) {
        // Shared with the callback, so that one arriving after the wait gave up still writes to
        // living memory.
        auto done = std::make_shared<std::atomic<bool>>(false);
        model.collectLogs([done] { done->store(true); });
        // The collector answers on the main queue, so the queue must be run here: merely sleeping
        // would block the answer. A timeout ends this helper but not the test that called it.
        ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return done->load(); },
                                                      std::chrono::seconds(20)));
    }

    // Zero calls and no result mean that the completion did not run within the wait, which is what
    // the test of a closed model expects.
    struct Outcome {
        int calls = 0;
        std::optional<TicketRequestResult> result;
    };

    // Sends and waits for the completion; then a little longer, to see a
    // second call.
    Outcome Send(ZendeskTicketModel& model,
                 std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        // Held by a shared pointer and guarded by a mutex: the completion may still come after
        // Send has returned, and nothing here relies on the thread it comes on.
        struct State {
            std::mutex mutex;
            int calls = 0;
            std::optional<TicketRequestResult> result;
        };
        auto state = std::make_shared<State>();
        model.send([state](TicketRequestResult r) {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->calls;
            state->result = std::move(r);
        });
        auto called = [state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            return state->calls > 0;
        };
        // The outcome of the wait is not checked, as some callers expect silence; they look at the
        // number of calls.
        plat::dispatch::RunMainQueueUntil(called, limit);
        // A condition that is never true makes the queue run for the full 300 milliseconds.
        plat::dispatch::RunMainQueueUntil([] { return false; }, std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> lock(state->mutex);
        return {state->calls, state->result};
    }

    // A model ready to send: the default address gives the name "Jane.roe", which is also one of
    // the texts that must not turn up in the log.
    std::shared_ptr<ZendeskTicketModel> Filled(const std::string& email = "jane.roe@example.com") {
        auto model = ZendeskTicketModel::make(std::nullopt, email);
        model->setMessage(m_message);
        return model;
    }

    // With -e, jq exits with an error when the filter gives false or null, so the exit status
    // alone tells whether the body fits. The filter and the path are quoted for the shell.
    int Jq(const std::string& filter, const std::string& file) {
        std::string out;
        const int status = RunShell("jq -e " + Quote(filter) + " " + Quote(file), &out);
        EXPECT_EQ(status, 0) << filter << "\n" << out;
        return status;
    }

    void ExpectNothingPrivateLogged(const std::string& email) {
        for (const std::string& secret : {email, m_message, std::string("Jane.roe")}) {
            // The first matching line is read only when the check fails, and then there is one;
            // with an empty list the message is not built.
            EXPECT_TRUE(LinesWith(secret).empty()) << secret << ": " << LinesWith(secret)[0];
        }
    }

    // Holds a per cent sign and a dash outside ASCII, so the comparison of the posted body also
    // covers the encoding. The text is distinctive enough to be searched for in the log.
    const std::string m_message = "The resize stops at 40% — message-7f3e";
    plat::testing::TestMachine m_mac;
    // Takes the machine by reference and writes into its folders from the constructor on, so it
    // has to come after the machine.
    HelpDesk m_desk{m_mac};
    std::unique_ptr<QCoreApplication> m_app;
};

TEST_F(TicketModelSend, LogsAndTwoFilesGoAsOneArchiveThenTheRequest) {
    const std::string logs = UseLogCollector();
    // A cookie of the desk must not reach it; another site's stays.
    const auto cookies = plat::NSHTTPCookieStorage::sharedHTTPCookieStorage();
    cookies->setCookie({.name = "desk_session",
                        .value = "cookie-5d2a",
                        .domain = "127.0.0.1",
                        .expiresDate = std::nullopt});
    cookies->setCookie(
        {.name = "other", .value = "kept", .domain = "example.com", .expiresDate = std::nullopt});

    auto model = Filled();
    CollectLogs(*model);
    // The collected archive is an ordinary attachment, the first in the list, and is packed
    // together with the user's files.
    ASSERT_EQ(model->attachments().size(), 1u);
    EXPECT_EQ(model->attachments()[0].file, logs);
    model->addAttachment(m_mac / "files/first.txt");
    model->addAttachment(m_mac / "files/second.pdf");
    std::vector<double> progress;
    model->setProgressHandler([&](double p) { progress.push_back(p); });

    const Outcome o = Send(*model);
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.result);
    // No replies were set, so the number is the one from the desk's default answer.
    EXPECT_EQ(*o.result, TicketRequestResult::success("123"));
    EXPECT_FALSE(model->isLoading());

    const std::vector<DeskRequest> requests = m_desk.requests();
    // The order matters as much as the count: the request carries the token that the upload
    // returned, so the upload has to be answered first.
    ASSERT_EQ(requests.size(), 2u);
    const DeskRequest& upload = requests[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path.rfind("/api/v2/uploads.json?filename=Attachments", 0), 0u) << upload.path;
    // The name is one encoded query item: its "+0000" arrives whole.
    const std::string fileName = upload.queryValue("filename");
    EXPECT_EQ(fileName.rfind("Attachmentslarkspan.unknown (unknown).", 0), 0u) << fileName;
    // Form decoding turns a bare "+" in a query into a space, so a plus that survives was sent
    // percent-encoded.
    EXPECT_NE(fileName.find(" +0000."), std::string::npos) << fileName;
    EXPECT_EQ(fileName.substr(fileName.size() - 4), ".zip");
    EXPECT_EQ(upload.header("content-type"), "application/zip");
    // header() gives an empty text for a header that was not sent, so this stands for "no cookie",
    // as the next line does for the authorization.
    EXPECT_EQ(upload.header("cookie"), "");
    EXPECT_EQ(upload.header("authorization"), "");
    std::string listing;
    // Lists the names only, one to a line, and sorts them, so the order inside the archive does
    // not matter. The names come without folders although the files lie in different places.
    ASSERT_EQ(RunShell("unzip -Z1 " + Quote(upload.bodyPath) + " | sort", &listing), 0) << listing;
    EXPECT_EQ(listing, "Larkspan-7.logs.1767519942000.5.tar.gz\nfirst.txt\nsecond.pdf\n");
    std::string test;
    // unzip -t unpacks the entries and compares their checksums, which the listing above does not
    // do.
    EXPECT_EQ(RunShell("unzip -t " + Quote(upload.bodyPath), &test), 0) << test;

    const DeskRequest& post = requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/api/v2/requests.json");
    EXPECT_EQ(post.header("content-type"), "application/json");
    EXPECT_EQ(post.header("cookie"), "");
    // "tok" is the token from the desk's answer to the upload, so this ties the two requests
    // together.
    Jq(".request.comment.uploads == [\"tok\"] and .request.custom_fields.value == "
       "\"larkspan_family\" and .request.subject == \"The Veridan-Software bug report\"",
       post.bodyPath);
    // The message goes into the filter as a JSON string, with its quotes and escapes made by the
    // writer, because jq reads string literals in that form.
    Jq(".request.custom_fields.id == \"14500713698833\" and .request.requester == {\"name\": "
       "\"Jane.roe\", \"email\": \"jane.roe@example.com\"} and .request.comment.body == " +
           plat::json::Write(plat::json::Value::String(m_message), 0),
       post.bodyPath);

    // Progress rose to the whole archive.
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Starts at the second value and compares it with the one before: equal steps are allowed, a
    // step back is not.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1], progress[i]);
    }
    EXPECT_DOUBLE_EQ(model->progress(), 1.0);

    // The cookie is gone from the shared storage itself, not merely left out of the two requests.
    EXPECT_EQ(cookies->cookiesForURL(m_desk.base() + "/").size(), 0u);
    EXPECT_EQ(cookies->cookiesForURL("http://example.com/").size(), 1u);
    // Neither the archive nor the logs stay behind; the user's files do.
    EXPECT_TRUE(TemporaryFiles("Attachments").empty());
    EXPECT_FALSE(Exists(logs));
    EXPECT_TRUE(Exists(m_mac / "files/first.txt"));
    // Exactly one line, so the identifier is neither lost nor logged again by a second completion.
    EXPECT_EQ(LinesWith("Ticket response Identifier: 123").size(), 1u);
    EXPECT_EQ(LinesWith("Upload token: ").size(), 1u);
    // The log tells that a token came but not which: neither the JSON text with its closing quote
    // nor the bare token after the label may appear.
    EXPECT_TRUE(LinesWith("tok\"").empty());
    EXPECT_TRUE(LinesWith("Upload token: tok").empty());
    ExpectNothingPrivateLogged("jane.roe@example.com");
}

TEST_F(TicketModelSend, RequestAnswersAndLocalFailures) {
    // Without attachments: the request alone, with no uploads.
    const std::string echo = "{\"error\": \"jane.roe@example.com: " + m_message + "\"}";
    const struct {
        const char* name;
        std::string replies;
        // The row with the byte 0xff is not valid UTF-8. The JSON cannot be built, so that send
        // fails before anything goes out.
        std::string email;
        std::optional<std::string> site;  // none: the desk's
        // A status in the 200s is a success even when no identifier can be read. An id given as
        // text, a body that is not JSON and an empty body give success() and an error line in the
        // log, not a failure.
        TicketRequestResult expected;
        // What the desk should have recorded: 0 where the send stops before reaching it, and 2 for
        // the redirect, which is followed to "/nowhere". The desk answers that with 404, so 404 is
        // the status in the log and not 302.
        size_t requests;
        const char* logged;
    } cases[] = {
        {"201 with id 123", "{}", "jane.roe@example.com", std::nullopt,
         TicketRequestResult::success("123"), 1, "Ticket response Identifier: 123"},
        {"id as text",
         R"({"/api/v2/requests.json": {"status": 201, "body": "{\"request\": {\"id\": \"123\"}}"}})",
         "jane.roe@example.com", std::nullopt, TicketRequestResult::success(), 1,
         "ERROR:  Bad response (status 201, "},
        {"not JSON", R"({"/api/v2/requests.json": {"status": 200, "body": "ok"}})",
         "jane.roe@example.com", std::nullopt, TicketRequestResult::success(), 1,
         "ERROR:  Bad response (status 200, 2 bytes)"},
        {"empty body", R"({"/api/v2/requests.json": {"status": 204, "body": ""}})",
         "jane.roe@example.com", std::nullopt, TicketRequestResult::success(), 1,
         "ERROR:  Bad ticket response payload"},
        {"500 echoing the request",
         "{\"/api/v2/requests.json\": {\"status\": 500, \"body\": " +
             plat::json::Write(plat::json::Value::String(echo), 0) + "}}",
         "jane.roe@example.com", std::nullopt, TicketRequestResult::failure(), 1,
         "ERROR:  Bad response (status 500, "},
        {"302",
         R"({"/api/v2/requests.json": {"status": 302, "body": "", "headers": {"Location": "/nowhere"}}})",
         "jane.roe@example.com", std::nullopt, TicketRequestResult::failure(), 2,
         "ERROR:  Bad response (status 404, "},
        {"unencodable address", "{}", "jane.roe\xff@example.com", std::nullopt,
         TicketRequestResult::failure(), 0, "ERROR: Unable to encode ticket json."},
        {"no site", "{}", "jane.roe@example.com", std::string(""), TicketRequestResult::failure(),
         0, "ERROR:  Bad url /api/v2/requests.json"},
        {"nobody listens", "{}", "jane.roe@example.com", std::string("https://127.0.0.1:9"),
         TicketRequestResult::failure(), 0, "ERROR:  "},
        {"http site", "{}", "jane.roe@example.com", std::string("http://127.0.0.1:9"),
         TicketRequestResult::failure(), 0, "ERROR:  Bad url /api/v2/requests.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the record and sets the answers before the send, so the counts below belong to
        // this row alone.
        m_desk.clearRequests();
        m_desk.setReplies(c.replies);
        // Written for each row, also for those that use the desk, because the site of the row
        // before would otherwise still be set.
        plat::NSUserDefaults::standardUserDefaults().setString(c.site.value_or(m_desk.base()),
                                                               "HelpDeskSite");
        auto model = Filled(c.email);
        const Outcome o = Send(*model);
        EXPECT_EQ(o.calls, 1);
        ASSERT_TRUE(o.result);
        EXPECT_EQ(*o.result, c.expected);
        EXPECT_FALSE(model->isLoading());
        const std::vector<DeskRequest> requests = m_desk.requests();
        EXPECT_EQ(requests.size(), c.requests);
        // Rows that fail before the desk have no first request to look at.
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].path, "/api/v2/requests.json");
            // The list of uploads is present and empty when nothing was attached, not left out.
            Jq(".request.comment.uploads == []", requests[0].bodyPath);
        }
        EXPECT_FALSE(LinesWith(c.logged).empty()) << c.logged;
    }
    // The answer in the 500 row repeats the address and the message, so logging the body of a bad
    // answer would show up here.
    ExpectNothingPrivateLogged("jane.roe@example.com");
}

TEST_F(TicketModelSend, UploadRefusalsPostNothing) {
    const struct {
        const char* name;
        // The desk's answer to the upload. The 300 row carries a well-formed token and is refused
        // all the same, so the status is judged before the body.
        std::string upload;
        const char* logged;
    } cases[] = {
        {"300", R"({"status": 300, "body": "{\"upload\": {\"token\": \"tok-300\"}}"})",
         "ERROR:  (Uploading): Bad response (status 300, "},
        {"500", R"({"status": 500, "body": "jane.roe@example.com"})",
         "ERROR:  (Uploading): Bad response (status 500, 20 bytes)"},
        {"no token", R"({"status": 201, "body": "{\"upload\": {\"token\": 5}}"})",
         "ERROR: (Uploading): Bad response payload (status 201, 24 bytes)"},
        {"no body", R"({"status": 200, "body": ""})", "ERROR: (Uploading): Bad data payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_desk.clearRequests();
        m_desk.setReplies("{\"/api/v2/uploads.json\": " + c.upload + "}");
        auto model = Filled();
        model->addAttachment(m_mac / "files/first.txt");
        const Outcome o = Send(*model);
        EXPECT_EQ(o.calls, 1);
        ASSERT_TRUE(o.result);
        EXPECT_EQ(*o.result, TicketRequestResult::failure());
        EXPECT_FALSE(model->isLoading());
        // Sending again is possible: the text and the files are kept.
        EXPECT_TRUE(model->canSend());
        EXPECT_EQ(model->message(), m_message);
        const std::vector<DeskRequest> requests = m_desk.requests();
        // The single request is the upload. A second one would mean that the message was posted
        // without its files.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path.rfind("/api/v2/uploads.json?", 0), 0u);
        EXPECT_FALSE(LinesWith(c.logged).empty()) << c.logged;
        // The archive in the temporary folder is removed on the failing paths as well.
        EXPECT_TRUE(TemporaryFiles("Attachments").empty());
    }
    ExpectNothingPrivateLogged("jane.roe@example.com");

    // A file that went away: no archive, no request.
    m_desk.clearRequests();
    auto model = Filled();
    // No such file was written in SetUp. Adding it is accepted, and the failure comes only when
    // the archive is made.
    model->addAttachment(m_mac / "files/gone.txt");
    const Outcome o = Send(*model);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(*o.result, TicketRequestResult::failure());
    EXPECT_TRUE(m_desk.requests().empty());
}

TEST_F(TicketModelSend, ArchiveOfTheLimitIsSentOneByteMoreIsNot) {
    // The file whose archive has exactly the limit's size: deflate keeps
    // random bytes in stored blocks, whose cost grows with the size, so
    // the size is found by zipping and correcting.
    const std::string big = m_mac / "files/big.bin";
    const std::string probe = m_mac / "files/probe.zip";
    std::string out;
    // The first guess leaves 1000 bytes for what the archive adds; the rounds below correct it.
    int64_t data = 49'999'999 - 1000;
    int64_t archive = 0;
    for (int round = 0; round < 6 && archive != 49'999'999; ++round) {
        if (archive != 0) {
            // Takes off as many bytes as the last archive was too large, or adds what it lacked:
            // 6,000 over the limit means 6,000 less data. The overhead can change with the new
            // size, hence several rounds. The first round has no archive to compare with and uses
            // the guess.
            data -= archive - 49'999'999;
        }
        // The old probe is removed so that its size cannot be taken for the new one's. Random data
        // keeps deflate from shrinking the file.
        ASSERT_EQ(RunShell("rm -f " + Quote(probe) + " && head -c " + std::to_string(data) +
                               " /dev/urandom > " + Quote(big),
                           &out),
                  0)
            << out;
        auto zipped = std::make_shared<std::atomic<bool>>(false);
        // The error text is not looked at: a zip that failed shows as a missing probe or a wrong
        // size just below.
        Zendesk::zipFiles(probe, {big},
                          [zipped](std::optional<std::string>) { zipped->store(true); });
        ASSERT_TRUE(
            plat::testing::Eventually([&] { return zipped->load(); }, std::chrono::seconds(120)));
        struct stat st;
        ASSERT_EQ(::stat(probe.c_str(), &st), 0);
        archive = st.st_size;
    }
    ASSERT_EQ(archive, 49'999'999) << "no file gave an archive of the limit's size";
    // What the archive adds to the data. The second case subtracts it from 50,000,000, which gives
    // a file exactly one byte longer than the one found.
    const int64_t overhead = archive - data;

    const struct {
        int64_t archive;
        // 49,999,999 bytes is the largest archive that is sent. One more gives incorrectSize, and
        // the desk hears nothing, so the size is checked before the upload.
        TicketRequestResult expected;
        size_t requests;
    } cases[] = {
        {49'999'999, TicketRequestResult::success("123"), 2},
        {50'000'000, TicketRequestResult::incorrectSize(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        m_desk.clearRequests();
        // The first case uses the file the search left behind. The second writes the same path
        // again, because the entry's name counts towards the archive's size as well.
        if (c.archive != archive) {
            ASSERT_EQ(RunShell("head -c " + std::to_string(c.archive - overhead) +
                                   " /dev/urandom > " + Quote(big),
                               &out),
                      0)
                << out;
        }
        auto model = Filled();
        model->addAttachment(big);
        const Outcome o = Send(*model);
        ASSERT_TRUE(o.result);
        EXPECT_EQ(*o.result, c.expected);
        EXPECT_FALSE(model->isLoading());
        const std::vector<DeskRequest> requests = m_desk.requests();
        ASSERT_EQ(requests.size(), c.requests);
        if (!requests.empty()) {
            // The desk received as many bytes as the probe had, which shows that the model's own
            // archive has the size the search found.
            EXPECT_EQ(requests[0].length, c.archive);
        }
        EXPECT_TRUE(TemporaryFiles("Attachments").empty());
    }
}

TEST_F(TicketModelSend, ClosingDuringTheUploadReportsNothing) {
    const std::string logs = UseLogCollector();
    // The delay of 3 seconds keeps the upload open, so that the close falls between the sent
    // archive and its answer.
    m_desk.setReplies(
        R"({"/api/v2/uploads.json": {"status": 201, "delay": 3, "body": "{\"upload\": {\"token\": \"tok\"}}"}})");
    auto model = Filled();
    CollectLogs(*model);
    model->addAttachment(m_mac / "files/first.txt");
    // Shared with the completion, which would still have a valid counter if it came after the test
    // ended.
    auto calls = std::make_shared<std::atomic<int>>(0);
    model->send([calls](TicketRequestResult) { calls->fetch_add(1); });
    // The desk has the whole archive and holds its answer.
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return m_desk.requests().size() == 1; },
                                                  std::chrono::seconds(60)));
    model->close();
    EXPECT_TRUE(model->closed());
    // Four seconds outlast the desk's delay of three, so a late answer would have arrived and been
    // counted by now.
    plat::dispatch::RunMainQueueUntil([] { return false; }, std::chrono::seconds(4));
    EXPECT_EQ(calls->load(), 0);
    // Still only the upload: the answer that came after the close did not lead to the request.
    EXPECT_EQ(m_desk.requests().size(), 1u);
    EXPECT_TRUE(TemporaryFiles("Attachments").empty());
    // Closing removes the collected archive, which belongs to the model, and leaves the file the
    // user picked.
    EXPECT_FALSE(Exists(logs));
    EXPECT_TRUE(Exists(m_mac / "files/first.txt"));

    // Closed before the send: no request and no report.
    m_desk.clearRequests();
    auto quiet = Filled();
    quiet->close();
    // No completion is expected, so the wait is cut to two seconds; the default would take the
    // full 90.
    const Outcome o = Send(*quiet, std::chrono::seconds(2));
    EXPECT_EQ(o.calls, 0);
    EXPECT_TRUE(m_desk.requests().empty());
}

TEST_F(TicketModelSend, LogsCollection) {
    // A failed collection: a line, no attachment, the completion.
    setSupportLogCollector([](SupportLogsCompletion done) {
        // The first argument is the error, the second the path. Answering through the queue leaves
        // a moment in which the collection is still running.
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [done] { done(std::string("the helper is gone"), std::string()); });
    });
    auto model = Filled();
    auto done = std::make_shared<std::atomic<bool>>(false);
    model->collectLogs([done] { done->store(true); });
    // The main queue has not been run since the call, so the answer cannot have come yet. The text
    // is complete, and the running collection alone blocks sending.
    EXPECT_TRUE(model->isCollectingLogs());
    EXPECT_FALSE(model->canSend());
    ASSERT_TRUE(
        plat::dispatch::RunMainQueueUntil([&] { return done->load(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(model->isCollectingLogs());
    // A failed collection does not keep the user from sending; the request then goes without logs.
    EXPECT_TRUE(model->canSend());
    EXPECT_FALSE(model->hasAttachments());
    EXPECT_EQ(LinesWith("ERROR: Failed to collect the system report. the helper is gone").size(),
              1u);

    // A saved path where no file came: nothing attached.
    setSupportLogCollector([](SupportLogsCompletion finish) {
        // Reports success and a path without writing a file, so the model has to look for the file
        // and not trust the path.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [finish] {
            finish(std::nullopt, TemporaryFolder() + "/Larkspan.logs.1.tar.gz");
        });
    });
    CollectLogs(*model);
    EXPECT_FALSE(model->hasAttachments());

    // No collector at all: the form stays usable.
    setSupportLogCollector(nullptr);
    // CollectLogs fails unless the completion runs, so this also shows that it is called when
    // there is no collector.
    CollectLogs(*model);
    EXPECT_FALSE(model->hasAttachments());
    EXPECT_FALSE(model->isCollectingLogs());

    // A model released before the archive came: the completion still runs,
    // and the archive, which nobody will send, is removed.
    const std::string logs = UseLogCollector();
    auto late = Filled();
    auto lateDone = std::make_shared<std::atomic<bool>>(false);
    late->collectLogs([lateDone] { lateDone->store(true); });
    // Drops the test's only reference while the collection is still under way. The completion must
    // not depend on the model being alive.
    late.reset();
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return lateDone->load(); },
                                                  std::chrono::seconds(20)));
    EXPECT_FALSE(Exists(logs));

    // Released after collecting: its own archive goes with it, and only that.
    auto owner = Filled();
    CollectLogs(*owner);
    // Fatal, because the check after the release would prove nothing if the archive had not been
    // there before.
    ASSERT_TRUE(Exists(logs));
    owner->addAttachment(m_mac / "files/first.txt");
    // Neither sent nor closed: letting go of the model is enough to remove the archive it
    // collected.
    owner.reset();
    EXPECT_FALSE(Exists(logs));
    EXPECT_TRUE(Exists(m_mac / "files/first.txt"));
}

}  // namespace
}  // namespace app
