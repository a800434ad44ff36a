// The events a logger hands to its JSON-lines client, read back from the
// file in the user's Application Support folder of the simulated Mac.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/events/event_logger.h"
#include "app/events/tests/events_kit.h"
#include "app/service/update_model.h"
#include "app/ui/app_preferences.h"
#include "mcom/cf.h"
#include "testing/test_machine.h"

namespace app {
namespace {

using events_testing::Event;
using events_testing::EventsFile;
using events_testing::Names;
using events_testing::ReadEvents;
using Result = EventLogger::UpdateInstallationResult;

// The identifier given here also names the folder that TheFileIsTheOwnersAndNoLinkIsFollowed
// expects below Application Support, so the two have to change together.
std::shared_ptr<JsonLinesAnalyticsClient> NewClient() {
    return std::make_shared<JsonLinesAnalyticsClient>("com.veridan-software.larkspanx", "LarkSpan",
                                                      "com.veridan-software.larkspanx");
}

// Gives null when the update information is refused, so a test asserts the result before it
// dereferences the item.
std::shared_ptr<const VUUpdateItem> Item(const std::string& version) {
    auto information =
        KaUpdateInformation::make({version, "<p>New</p>", "https://127.0.0.1/u.pkg"});
    return information ? VUUpdateItem::make(*information) : nullptr;
}

// An error whose user info holds just the description. The key and value arrays carry borrowed
// pointers, so `text` has to live until the create call returns. The domain and the code 7 do not
// show up in the event texts expected below.
mcom::CFRef<plat::CFErrorRef> ErrorWith(const char* description) {
    auto text = mcom::MakeString(description);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {text.get()};
    return mcom::CFRef<plat::CFErrorRef>::Adopt(
        plat::CFErrorCreateWithUserInfoKeysAndValues(nullptr, CFSTR("Test"), 7, keys, values, 1));
}

// gtest builds a new fixture for each test. The machine is declared before the logger, so it
// exists before the client is made and outlives it. The event counts in the tests rely on starting
// without an events file.
class EventLoggerTest : public ::testing::Test {
protected:
    // One test below leaves analytics switched off in the shared preferences. Setting the choice
    // here makes the order of the tests irrelevant.
    void SetUp() override { AppPreferences::shared().setAnalyticsDisabled(false); }

    plat::testing::TestMachine m_machine;
    EventLogger m_logger{NewClient()};
};

// The sign picks the type: above zero enlarges HFS+, zero and below enlarge BOOTCAMP. The size is
// the magnitude divided by 1000000000 and rounded to two decimals, so -5368709120 gives 5.37 and 1
// gives 0.00. The case -4994999999 lies just under the rounding point 4.995 and has to stay at
// 4.99.
TEST_F(EventLoggerTest, ResizeTypeAndSizeInDecimalGigabytes) {
    struct Case {
        int64_t delta;
        const char* type;
        const char* size;
    } cases[] = {
        {0, "Enlarge BOOTCAMP", "0.00"},
        {-5368709120, "Enlarge BOOTCAMP", "5.37"},
        {1500000000, "Enlarge HFS+", "1.50"},
        {1, "Enlarge HFS+", "0.00"},
        {-4994999999, "Enlarge BOOTCAMP", "4.99"},
        // The size of the smallest change has no 64-bit form of its own.
        {std::numeric_limits<int64_t>::min(), "Enlarge BOOTCAMP", "9223372036.85"},
    };
    for (const Case& c : cases) {
        m_logger.logSuccessfulResize(c.delta);
    }
    // The file is read once after the calls, and its lines stand in call order, so events[i]
    // belongs to cases[i].
    const auto events = ReadEvents();
    // Has to be fatal: the loop below indexes `cases` by the number of events read, and a surplus
    // event would run past the array.
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "Successful resize");
        // Comparing the whole map also fails on a property that was not expected.
        EXPECT_EQ(events[i].properties,
                  (std::map<std::string, std::string>{{"Resize type", cases[i].type},
                                                      {"Enlargement size", cases[i].size}}))
            << cases[i].delta;
    }
}

TEST_F(EventLoggerTest, FailuresAndBootMedia) {
    // Six statuses go in and 1, 2 and 3 produce an event. With one support event and two media
    // events that makes the six expected below: indexes 0 to 2 are the statuses, 3 is support, 4
    // and 5 are the media.
    for (uint32_t status : {0u, 1u, 2u, 3u, 4u, 0xFFFFFFFFu}) {
        m_logger.logNoSupportedConfiguration(status);
    }
    m_logger.logContactSupport();
    m_logger.logCreateBootMedia(true);
    m_logger.logCreateBootMedia(false);
    const auto events = ReadEvents();
    ASSERT_EQ(events.size(), 6u) << "statuses 0, 4 and others send nothing";
    const std::string reason = "No supported configuration detected";
    EXPECT_EQ(events[0].name, "Failure");
    EXPECT_EQ(events[0].properties,
              (std::map<std::string, std::string>{{reason, "HFS and NTFS are not adjacent"}}));
    EXPECT_EQ(events[1].properties,
              (std::map<std::string, std::string>{
                  {reason, "NTFS exists but has no HFS/CS/APFS at the same disk"}}));
    EXPECT_EQ(events[2].properties,
              (std::map<std::string, std::string>{{reason, "No NTFS at any disk at all"}}));
    // Shares the event name with the status failures; the property key is what tells a support
    // request from a detected reason.
    EXPECT_EQ(events[3].name, "Failure");
    EXPECT_EQ(
        events[3].properties,
        (std::map<std::string, std::string>{{"No supported config action", "Contact Support"}}));
    EXPECT_EQ(events[4].name, "Create BootMedia");
    EXPECT_EQ(events[4].properties.at("Created successfully"), "Yes");
    EXPECT_EQ(events[5].properties.at("Created successfully"), "No");
}

// The item is built from "01.002.30" and the events must say "1.2.30": leading zeros of a
// component go, the zero that ends 30 stays.
TEST_F(EventLoggerTest, UpdateResponsesWithTheDottedVersion) {
    // Written with zeros: the event carries the version's own text.
    auto item = Item("01.002.30");
    ASSERT_NE(item, nullptr);
    m_logger.logUpdateCheck(true, *item);
    m_logger.logUpdateCheck(false, *item);
    m_logger.logUpdateWindowResponse(VUUpdateWindowResponse::cancel, *item);
    m_logger.logUpdateWindowResponse(VUUpdateWindowResponse::skip, *item);
    // Sends no event, so the ten calls in this test leave nine lines. The outcome of an
    // installation is reported by logUpdateInstallationResult instead.
    m_logger.logUpdateWindowResponse(VUUpdateWindowResponse::install, *item);
    // A description with a quote and a line break stays inside its line.
    m_logger.logUpdateInstallationResult(Result::downloadError(ErrorWith("Cut \"off\"\nat 40%")),
                                         *item);
    m_logger.logUpdateInstallationResult(Result::installationError(ErrorWith("Bad signature")),
                                         *item);
    m_logger.logUpdateInstallationResult(Result::downloadCancelled(), *item);
    m_logger.logUpdateInstallationResult(Result::installationCancelled(), *item);
    m_logger.logUpdateInstallationResult(Result::success(), *item);

    // In call order with the install answer left out, so from the fifth entry on the list runs one
    // behind the calls. The texts are compared exactly, including "Error" after Download and
    // "error" after Installation.
    const std::vector<std::string> responses = {"Manually",
                                                "Automatically",
                                                "Remind later",
                                                "Skip this version",
                                                "Download Error: Cut \"off\"\nat 40%",
                                                "Installation error: Bad signature",
                                                "Download Cancelled",
                                                "Installation Cancelled",
                                                "Success"};
    const auto events = ReadEvents();
    ASSERT_EQ(events.size(), responses.size()) << "install is no answer of its own";
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "Update");
        // For the fifth entry this also checks the way back: the quote and the line break have to
        // come out of the file as they went in.
        EXPECT_EQ(events[i].properties, (std::map<std::string, std::string>{
                                            {"Version", "1.2.30"}, {"Response", responses[i]}}));
    }
}

TEST_F(EventLoggerTest, NothingLeavesOnceTheUserSwitchedOffOrWithoutClient) {
    EventLogger silent(nullptr);
    silent.logCreateBootMedia(true);
    silent.logContactSupport();
    // Has to come before the first call on m_logger, which creates the file. It shows as well that
    // building m_logger and its client in the fixture creates none.
    EXPECT_EQ(::access(EventsFile().c_str(), F_OK), -1) << "a logger without client writes nothing";

    // The control event: a final count of 1 proves that this logger does write, which a count of 0
    // would leave open.
    m_logger.logContactSupport();
    // The logger already exists at this point, so the calls below pass only if the choice is
    // looked up when an event is logged and not just when the logger is made.
    AppPreferences::shared().setAnalyticsDisabled(true);
    m_logger.logContactSupport();
    m_logger.logSuccessfulResize(1);
    auto item = Item("1.0.0");
    ASSERT_NE(item, nullptr);
    m_logger.logUpdateCheck(true, *item);
    EXPECT_EQ(ReadEvents().size(), 1u);
}

TEST_F(EventLoggerTest, TheFileIsTheOwnersAndNoLinkIsFollowed) {
    m_logger.logContactSupport();
    const std::string file = EventsFile();
    EXPECT_EQ(file, m_machine.path() +
                        "/root/Users/admin/Library/Application Support/"
                        "com.veridan-software.larkspanx/events.jsonl");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Cutting at the last slash turns the path of the file into that of its folder.
    ASSERT_EQ(::stat(file.substr(0, file.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link put in the file's place is not written through.
    const std::string elsewhere = m_machine.path() + "/elsewhere";
    ASSERT_TRUE(plat::testing::WriteFile(elsewhere, "kept\n"));
    // symlink() fails when the name is taken, so the real file has to go first.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
    // Uses the client that already wrote to the real file. The test checks the link's target and
    // leaves open what becomes of the event itself.
    m_logger.logContactSupport();
    EXPECT_EQ(plat::testing::ReadFile(elsewhere), "kept\n");
}

TEST_F(EventLoggerTest, EventsFromManyThreadsStayWholeLines) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // Gives each thread its own size, "1.00" for t = 0 up to "4.00" for t = 3. The
                // cast comes before the multiplication because 3000000000 does not fit a 32-bit
                // int.
                m_logger.logSuccessfulResize(int64_t(t + 1) * 1000000000);
            }
        });
    }
    for (auto& t : threads) {
        // Reading may start only when the writers have finished, and a std::thread destroyed
        // without a join would end the process.
        t.join();
    }
    const auto events = ReadEvents();
    ASSERT_EQ(events.size(), size_t(kThreads * kEach));
    std::map<std::string, int> sizes;
    for (const Event& e : events) {
        ++sizes[e.properties.at("Enlargement size")];
    }
    // With the total of 400 checked above, a line damaged by another thread would show here as a
    // wrong size or an uneven count.
    EXPECT_EQ(sizes, (std::map<std::string, int>{
                         {"1.00", kEach}, {"2.00", kEach}, {"3.00", kEach}, {"4.00", kEach}}));
}

TEST(EventLoggerSwitch, AnalyticsEnabledIsTheStoredChoiceNegated) {
    plat::testing::TestMachine machine;
    plat::NSUserDefaults& defaults = plat::NSUserDefaults::standardUserDefaults();
    defaults.setBool(true, "AnalyticsDisabled");
    EXPECT_FALSE(EventLogger::analyticsEnabled());
    defaults.setBool(false, "AnalyticsDisabled");
    EXPECT_TRUE(EventLogger::analyticsEnabled());
    // A missing key counts as not disabled, so a user who has made no choice has analytics on.
    defaults.removeObjectForKey("AnalyticsDisabled");
    EXPECT_TRUE(EventLogger::analyticsEnabled());
}

TEST(EventLoggerSwitch, ARunStartedWithAnalyticsOffHasNoLogger) {
    // The argument means "disabled", the opposite sense of analyticsEnabled(). Callers have to
    // expect null for a run that starts switched off.
    EXPECT_EQ(EventLogger::makeForRun(true), nullptr);
    auto logger = EventLogger::makeForRun(false);
    ASSERT_NE(logger, nullptr);
    // The cast yields null if the logger was given another kind of client, so the assertion below
    // checks the type too.
    auto client = std::dynamic_pointer_cast<JsonLinesAnalyticsClient>(logger->client());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->applicationIdentifier(), "com.veridan-software.larkspanx");
    EXPECT_EQ(client->productName(), "LarkSpan");
}

// A result other than 0 gives "Unknown" whatever the bits are, as with 2 and 0x77. In these cases
// "Disabled" needs the whole of 0x77, and further bits such as those in 0xFF do not matter. Short
// of that, 0x02 or 0x10 is enough for "FS Protection Disabled": 0x67 lacks 0x10 but has 0x02. The
// bits in 0x01, 0x20 and 0x88 leave the protection reported as enabled.
TEST(EventLoggerSip, StatusTexts) {
    struct Case {
        int32_t result;
        uint32_t config;
        const char* text;
    } cases[] = {
        {1, 0, "Unknown"},
        {2, 0x77, "Unknown"},
        {0, 0, "FS Protection Enabled"},
        {0, 0x01, "FS Protection Enabled"},
        {0, 0x20, "FS Protection Enabled"},
        {0, 0x02, "FS Protection Disabled"},
        {0, 0x10, "FS Protection Disabled"},
        {0, 0x67, "FS Protection Disabled"},
        {0, 0x77, "Disabled"},
        {0, 0xFF, "Disabled"},
        {0, 0x88, "FS Protection Enabled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventLogger::sipStatusText({c.result, c.config}), c.text)
            << c.result << " " << c.config;
    }
}

}  // namespace
}  // namespace app
