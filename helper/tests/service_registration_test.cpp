// The service's start: the helper started bare registers with the installer
// service, live against the stand-in, and ends at once when it cannot.
#include <sys/wait.h>

#include <functional>
#include <string>

#include "helper/tests/service_test_support.h"
#include "testing/eventually.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

// Starts a bare helper against different installer services and judges it by its exit code, by the
// logs both sides leave and by whether the extension is loaded. The first test goes through a
// table of services that must not gain a registration, and resets the shared run files before each
// case. The second lets an ordinary installer answer and follows the helper from that answer to
// its exit when idle.
class ServiceRegistration : public ServiceTest {};

// A helper ended by a signal gives -1, which matches neither of the codes expected here, 0 and 1.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceRegistration, AHelperThatCannotRegisterEndsWithTheExtensionUnloaded) {
    const std::string installerd = SERVICE_INSTALLERD;
    const struct {
        const char* name;
        // Starts the installer service (or none) for the case.
        std::function<std::unique_ptr<Child>()> start;
        const char* err;
        bool registered;  // whether the service saw the 1001
    } cases[] = {
        {"no service", [] { return nullptr; }, "failed to attach to installer: 0xface0001\n",
         false},
        {"version 296",
         [&] {
             InstallerSettings("{\"version\": 296}");
             return StartInstaller();
         },
         "failed to attach to installer: 0xface0001\n", false},
        {"an unsigned impostor",
         [&] {
             CopyChanged(installerd, m_work / "impostor");
             return StartInstaller(m_work / "impostor");
         },
         "failed to attach to installer: 0xface0001\n", false},
        {"another identifier",
         [&] {
             CopyChanged(installerd, m_work / "other");
             // This copy is signed, unlike the impostor, but under another identifier, so the case
             // turns on the identifier.
             Sign(m_work / "other", "com.veridan-software.other");
             return StartInstaller(m_work / "other");
         },
         "failed to attach to installer: 0xface0001\n", false},
        {"answer code 5",
         [&] {
             // Here the request does reach the service: its answer code comes back in the helper's
             // message as 0x5, and the log must show request 1001.
             InstallerSettings("{\"answer_code\": 5}");
             return StartInstaller();
         },
         "failed to attach to installer: 0x5\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings and logs are files that outlast a case: without this the version 296 would
        // carry over into later cases, and an old log could answer for a new one.
        std::remove(RunFile("installer.json").c_str());
        std::remove(RunFile("installer.log").c_str());
        std::remove(RunFile("bare-helper.log").c_str());
        // The extension starts out loaded, so finding it absent at the end shows that it was
        // unloaded and not merely never loaded.
        KextSettings("{\"loaded\": [\"com.veridan-software.tarvex.kext\"]}");
        ASSERT_TRUE(TarvexLoaded());
        std::unique_ptr<Child> installer = c.start();
        std::unique_ptr<Child> helper = StartHelper();
        EXPECT_EQ(ExitCode(helper->Wait(60s)), 1);
        // The whole log is compared, so any further line from the helper fails the case.
        EXPECT_EQ(Read("bare-helper.log"), c.err);
        EXPECT_FALSE(TarvexLoaded()) << Read("kexts.json");
        // The "no service" case returns a null pointer: there is no log to read and nothing to
        // stop.
        if (installer) {
            EXPECT_EQ(Read("installer.log").find("request 1001") != std::string::npos, c.registered)
                << Read("installer.log");
            installer->Stop();
        }
    }
}

// Accepted, the helper serves: it loads the extension from the
// application's bundle, starts its engine and, with no client coming, ends
// on its own 10 s later with the extension unloaded.
TEST_F(ServiceRegistration, AnAcceptedHelperServesUntilNoClientCame) {
    std::unique_ptr<Child> installer = StartInstaller();
    std::unique_ptr<Child> helper = StartHelper();
    char answered[64];
    // The pid ties the answer to this helper, and the code must be zero for it to count as
    // accepted.
    std::snprintf(answered, sizeof answered, "answer 1100 to pid %d code 0x00000000",
                  int(helper->pid()));
    EXPECT_TRUE(plat::testing::Eventually(
        [&] { return Read("installer.log").find(answered) != std::string::npos; }, 30s))
        << Read("installer.log");
    EXPECT_TRUE(plat::testing::Eventually([&] { return TarvexLoaded(); }, 30s))
        << Read("bare-helper.log");
    EXPECT_TRUE(helper->Running());
    EXPECT_EQ(ExitCode(helper->Wait(120s)), 0) << Read("bare-helper.log");
    // Read after the helper has ended, so its closing lines are there.
    const std::string log = Read("bare-helper.log");
    EXPECT_NE(log.find("no client: will exit in 10 seconds\n"), std::string::npos) << log;
    EXPECT_NE(log.find("engine init result: 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("no client: exit\n"), std::string::npos) << log;
    EXPECT_FALSE(TarvexLoaded());
}

}  // namespace
}  // namespace service_test
