// Who may drive the helper, live: only the maker's signed application gets
// the helper's port from the installer service, and the helper itself
// refuses any other sender even when it holds the port; a changed helper is
// never handed to an application.
#include <filesystem>
#include <string>

#include "helper/tests/service_test_support.h"
#include "testing/eventually.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;
using plat::testing::RunShell;

class ServiceSecurity : public ServiceTest {
protected:
    // A copy of the application whose lkctl has one byte more; its lkctl.
    std::string ChangedApplication() {
        const std::string app = Host("/Applications/Changed LarkSpan.app");
        EXPECT_EQ(RunShell("cp -a " + Quote(Host(kApplication)) + " " + Quote(app)), 0);
        CopyChanged(Host(kLkctl), app + "/Contents/MacOS/lkctl");
        return app + "/Contents/MacOS/lkctl";
    }
};

TEST_F(ServiceSecurity, TheInstallerRefusesAChangedApplication) {
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome r = Lkctl("list", ChangedApplication());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string log = Read("installer.log");
    const std::string code = WordAfter(LineWith(log, "request 1001 pid ", " application"), "code");
    ASSERT_EQ(code.size(), 10u) << log;
    EXPECT_NE(code, "0x00000000");
    EXPECT_EQ(r.err, "lkctl: failed to attach to installer: " + code + "\n");
    EXPECT_TRUE(StartedHelpers().empty()) << "no helper is started for a refused application";
}

TEST_F(ServiceSecurity, AHandedOverPortGivesAChangedApplicationNothing) {
    std::unique_ptr<Child> installer = StartInstaller();
    auto handOff = std::make_unique<Child>(
        m_mac, std::vector<std::string>{Host(kLkctl), "hand-off", "test.lkctl.handoff"},
        m_work / "handoff.out");
    ASSERT_TRUE(plat::testing::Eventually(
        [&] {
            return plat::testing::ReadFile(m_work / "handoff.out").find("handing off") !=
                       std::string::npos ||
                   !handOff->Running();
        },
        60s));
    ASSERT_TRUE(handOff->Running()) << plat::testing::ReadFile(m_work / "handoff.out");
    // The signed application, through the hand-off: served.
    const Outcome signedList = Lkctl("--port-from test.lkctl.handoff list");
    ASSERT_EQ(signedList.status, 0) << signedList.out << signedList.err;
    const std::string before = Digests();

    const std::string changed = ChangedApplication();
    std::string refusal;
    for (const char* command :
         {"list", "resize disk0s2 734003200", "fix disk0", "create-recovery disk1 a b 1",
          "set-bootable disk1s1", "save-logs /Users/Shared/logs.tgz", "reload", "language de",
          "close"}) {
        SCOPED_TRACE(command);
        const Outcome r = Lkctl(std::string("--port-from test.lkctl.handoff ") + command, changed);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("reply 100 ", 0), 0u) << r.out;
        EXPECT_EQ(lines.size(), 1u) << "nothing follows a refused delegate:\n" << r.out;
        const std::string code = WordAfter(lines[0], "100");
        EXPECT_NE(code, "0");
        EXPECT_TRUE(refusal.empty() || code == refusal) << code << " after " << refusal;
        refusal = code;
    }
    // Each request by itself, in its own shape (no delegate first).
    const char* requests[] = {
        R"({"id":100,"size":40,"complex":true})",
        R"({"id":101,"size":52,"complex":true,"ool":["disk0s2"],"inline":"00002c2b00000000"})",
        R"({"id":102,"size":44,"complex":true,"ool":["disk0"]})",
        R"({"id":103,"size":80,"complex":true,"ool":["disk1","a","b"],"inline":"01000000"})",
        R"({"id":104,"size":44,"complex":true,"ool":["disk1s1"]})",
        R"({"id":105,"size":44,"complex":true,"ool":["/Users/Shared/l.tgz"]})",
        R"({"id":106,"size":24})",
        R"({"id":107,"size":44,"complex":true,"ool":["de"]})",
        R"({"id":109,"size":24})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        const Outcome r = Lkctl("--port-from test.lkctl.handoff raw " + Quote(request), changed);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].rfind("reply 1", 0), 0u) << r.out;
        EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), refusal) << r.out;
    }
    EXPECT_EQ(Digests(), before);
    // The helper went on serving the maker's application.
    const Outcome after = Lkctl("--port-from test.lkctl.handoff list");
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(after.err, signedList.err);
}

TEST_F(ServiceSecurity, AChangedHelperIsNeverHandedToTheApplication) {
    const std::string helper = Host(kInstalledHelper);
    CopyChanged(helper, m_work / "helper");
    std::filesystem::rename(m_work / "helper", helper);
    InstallerSettings("{\"helper_start_limit_ms\": 20000}");
    std::unique_ptr<Child> installer = StartInstaller();
    const Outcome r = Lkctl("list");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("reply 100"), std::string::npos) << r.out;
    const std::string log = Read("installer.log");
    EXPECT_FALSE(StartedHelpers().empty()) << log;
    EXPECT_EQ(LineWith(log, "request 1050 pid ", " code 0x00000000"), "") << log;
    // The changed helper asked and was refused.
    const std::string asked = LineWith(log, "request 1001 pid ", " helper");
    EXPECT_NE(asked, "") << log;
    EXPECT_NE(WordAfter(asked, "code"), "0x00000000") << log;
    EXPECT_EQ(LineWith(log, "answer 1100 to pid ", " code 0x00000000"), "") << log;
}

}  // namespace
}  // namespace service_test
