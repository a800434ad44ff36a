// The command server against the test application in a child process whose
// bundle is signed by the maker, by another team, or not at all: only the
// maker's application is served.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "helper/command_server.h"
#include "helper/tests/engine_test_support.h"
#include "helper/tools/app_client.h"
#include "mcom/tools/mach_messages.h"
#include "security/security.h"
#include "testing/tools.h"

extern char** environ;

namespace helper_test {
using namespace app_client;
namespace {

using plat::testing::Quote;

class ServerIpcTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        fake_engine::addBootCampDisk();
        lkServerHooks hooks;
        hooks.exit = [this](int code) { m_exits.push_back(code); };
        hooks.loadTranslator = [this](const char* a, const char* b) {
            m_catalogues.push_back(a);
            m_catalogues.push_back(b);
            return 1;
        };
        m_server = std::make_unique<lkServer>(m_engine, hooks);
        m_server->setQueue(mcom::dispatch::Queue::Main());
        m_server->initEngineWhenIdle();
        ASSERT_TRUE(plat::dispatch::RunMainQueueUntil(
            [&] { return m_server->state() == kStateIdle; }, kWait));
    }
    void TearDown() override {
        m_server.reset();
        EngineTest::TearDown();
    }

    // root/Applications/<name>.app holding the test application, signed as
    // `sign` says (empty: not signed); its macOS path.
    std::string Bundle(const std::string& name, const std::string& sign) {
        const std::string app = m_machine / ("root/Applications/" + name + ".app");
        std::filesystem::create_directories(app + "/Contents/MacOS");
        std::filesystem::create_directories(app + "/Contents/Resources/lang");
        std::ofstream(app + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>helper_test_app</string>"
               "<key>CFBundleIdentifier</key><string>"
            << kApplicationIdentifier << "</string></dict></plist>\n";
        std::ofstream(app + "/Contents/Resources/lang/zodure_de.qm") << "catalogue";
        std::ofstream(app + "/Contents/Resources/lang/vozd_de.qm") << "catalogue";
        std::filesystem::copy_file(HELPER_TEST_APP, app + "/Contents/MacOS/helper_test_app");
        if (!sign.empty()) {
            EXPECT_EQ(plat::testing::RunShell(Quote(HELPER_CODESIGN) + " sign " + sign +
                                              " --identifier " + kApplicationIdentifier + " " +
                                              Quote(app)),
                      0);
        }
        return app;
    }

    // Runs the bundle's program with `script` while the server is served;
    // what it printed, as id → code (and "state" → its state).
    std::map<std::string, int> Run(const std::string& app, const std::string& script) {
        const std::string program = app + "/Contents/MacOS/helper_test_app";
        const std::string name =
            "com.test.helper-app." + std::to_string(::getpid()) + "." + std::to_string(m_runs++);
        const std::string out = m_output / (name + ".txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()),
                        const_cast<char*>(script.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        plat::mach_port_t child = plat::MACH_PORT_NULL;
        for (int i = 0; i < 2000 && plat::bootstrap_look_up(plat::bootstrap_port, name.c_str(),
                                                            &child) != plat::KERN_SUCCESS;
             ++i) {
            usleep(10'000);
        }
        EXPECT_NE(child, plat::MACH_PORT_NULL);
        auto carrier = ::mach::testing::PortCarrier(child, 0, 1, m_server->port(),
                                                    plat::MACH_MSG_TYPE_MAKE_SEND);
        EXPECT_EQ(::mach::testing::Send(&carrier, sizeof carrier), plat::MACH_MSG_SUCCESS);
        int status = -1;
        EXPECT_TRUE(plat::dispatch::RunMainQueueUntil(
            [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kWait));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        plat::mach_port_deallocate(plat::mach_task_self(), child);
        std::map<std::string, int> printed;
        std::istringstream lines(plat::testing::ReadFile(out));
        std::string key;
        int value = 0;
        while (lines >> key >> value) {
            printed[key] = value;
        }
        return printed;
    }

    plat::testing::TempDir m_storeDir;
    plat::testing::TempDir m_output;
    plat::testing::ScopedEnv m_store{"SIMMAC_SIGNATURES", m_storeDir / "store"};
    plat::testing::ScopedEnv m_tool{"SIM_CODESIGN", HELPER_CODESIGN_TOOL};
    std::unique_ptr<lkServer> m_server;
    std::vector<int> m_exits;
    std::vector<std::string> m_catalogues;
    int m_runs = 0;
};

TEST_F(ServerIpcTest, OnlyTheMakersSignedApplicationIsServed) {
    const std::string team = std::string("--team ") + ORV_MAKER_TEAM;
    struct Case {
        const char* what;
        std::string sign;
        int status;
    } cases[] = {
        {"unsigned", "", plat::errSecCSUnsigned},
        {"another team", "--team ZZZZZ99999", plat::errSecCSReqFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string app = Bundle(std::string("Refused") + std::to_string(m_runs), c.sign);
        const size_t acts = fake_engine::log().events.size();
        const auto printed = Run(app, "all");
        for (const char* id :
             {"100", "101", "102", "103", "104", "105", "106", "107", "110", "109"}) {
            ASSERT_TRUE(printed.count(id)) << id;
            EXPECT_EQ(printed.at(id), c.status) << id;
        }
        EXPECT_EQ(m_server->state(), kStateIdle);
        EXPECT_FALSE(m_server->hasDelegate());
        EXPECT_EQ(fake_engine::log().events.size(), acts) << "no engine call";
        EXPECT_TRUE(m_catalogues.empty());
        EXPECT_TRUE(m_exits.empty());
        for (unsigned v : m_server->auditToken().val) {
            EXPECT_EQ(v, 0u) << "no caller taken";
        }
    }

    // The maker's application is then served as usual, its bundle found
    // from its token.
    const std::string app = Bundle("Tester", team);
    const auto printed = Run(app, "serve");
    EXPECT_EQ(printed.at("100"), 0);
    EXPECT_EQ(printed.at("state"), 1);
    EXPECT_EQ(printed.at("107"), 0);
    EXPECT_EQ(m_catalogues, (std::vector<std::string>{
                                "/Applications/Tester.app/Contents/Resources/lang/zodure_de.qm",
                                "/Applications/Tester.app/Contents/Resources/lang/vozd_de.qm"}));
}

}  // namespace
}  // namespace helper_test
