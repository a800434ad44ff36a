// Following the sign-on link: a GET of the link through the shared URL
// session against a local https server whose certificate the simulated
// Mac trusts, and the failures before and during the load.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/service/support_links.h"
#include "app/service/tests/links_service.h"
#include "dispatch/dispatch.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

// Answers every request with 404 and notes each request line.
constexpr char kServer[] = R"(
import http.server, ssl, sys
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(folder + "/requests.txt", "a") as f:
            f.write(self.command + " " + self.path + "\n")
        body = b"not here"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + "/server.pem", folder + "/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(folder + "/port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(folder + "/port.tmp", folder + "/port")
server.serve_forever()
)";

class SignOnLink : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = plat::testing::MissingTool({"openssl", "python3"});
        if (!missing.empty()) {
            if (plat::testing::ToolsRequired()) {
                FAIL() << missing << " is missing (ORV_REQUIRE_TOOLS=1)";
            }
            GTEST_SKIP() << missing << " is missing";
        }
        ASSERT_TRUE(m_service.started()) << m_mac.ReadFile("usercenterd.txt");
        static int argc = 1;
        static char name[] = "links_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);

        // A CA the simulated Mac trusts, and the server's certificate for
        // 127.0.0.1 signed by it.
        const std::string d = Quote(m_mac / "https");
        std::string out;
        ASSERT_EQ(RunShell("{ mkdir -p " + d + " && cd " + d +
                               " && openssl req -x509 -newkey rsa:2048 -nodes -days 2"
                               " -subj /CN=links-test-ca -keyout ca.key -out ca.pem"
                               " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1"
                               " -keyout server.key -out server.csr"
                               " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                               " -CAcreateserial -days 2 -extfile ext.cnf -out server.pem; } 2>&1",
                           &out),
                  0)
            << out;
        m_mac.WriteFile("root/Library/Keychains/trusted.pem", m_mac.ReadFile("https/ca.pem"));
        m_mac.WriteFile("https/server.py", kServer);
        const std::string script = m_mac / "https/server.py";
        const std::string folder = m_mac / "https";
        m_server = ::fork();
        ASSERT_GE(m_server, 0);
        if (m_server == 0) {
            ::execlp("python3", "python3", script.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_TRUE(plat::testing::Eventually([&] { return m_mac.Exists("https/port"); }))
            << "the https server did not start";
        m_base = "https://127.0.0.1:" + m_mac.ReadFile("https/port");
    }

    void TearDown() override {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
        m_app.reset();
    }

    void UseLink(const std::string& link, const std::string& extra = "") {
        m_mac.WriteFile("run/usercenter.json",
                        "{\"signed_in\": true, \"sso_link\": \"" + link + "\"" + extra + "}");
    }

    struct Outcome {
        int calls = 0;
        bool value = false;
    };

    // Follows the link; the completion's calls and last value once it ran
    // and a little more time passed for a second call.
    Outcome Follow() {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto value = std::make_shared<std::atomic<bool>>(false);
        Zendesk::followSignOnLink([calls, value](bool ok) {
            value->store(ok);
            calls->fetch_add(1);
        });
        plat::dispatch::RunMainQueueUntil([&] { return calls->load() > 0; },
                                          std::chrono::seconds(60));
        plat::dispatch::RunMainQueueUntil([] { return false; }, std::chrono::milliseconds(200));
        return {calls->load(), value->load()};
    }

    static bool Logged(const std::string& text) {
        for (const std::string& m : plat::system_log::Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    plat::testing::TestMachine m_mac;
    links_test::UserCenter m_service{m_mac};
    std::unique_ptr<QCoreApplication> m_app;
    pid_t m_server = -1;
    std::string m_base;
};

TEST_F(SignOnLink, AnswerOfTheHelpDeskIsALoadThatWentThrough) {
    UseLink(m_base + "/access/jwt?jwt=links-secret-44c1");
    const Outcome o = Follow();
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.value);
    EXPECT_EQ(m_mac.ReadFile("https/requests.txt"), "GET /access/jwt?jwt=links-secret-44c1\n");
    for (const std::string& m : plat::system_log::Messages()) {
        EXPECT_EQ(m.find("links-secret-44c1"), std::string::npos) << m;
    }
}

TEST_F(SignOnLink, NoLinkOrAFailedLoadIsNo) {
    // A port nothing listens on: the server's own, once it has ended.
    const std::string closed = m_base + "/access/jwt?jwt=links-secret-91d0";
    const struct {
        const char* name;
        std::string link;
        std::string extra;
        std::string logged;
        bool stopServer;
    } cases[] = {
        {"no link", "", "", "ERROR: Unable to acquire the help center link.", false},
        {"link no URL", "links-secret-91d0", "", "ERROR: Unable to acquire the help center link.",
         false},
        {"service error", m_base + "/x", ", \"status\": {\"221\": \"0x80000006\"}",
         "ERROR: No sign-on link", false},
        {"load fails", closed, "", "ERROR: Unable to follow the help center link. ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopServer && m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
            m_server = -1;
        }
        UseLink(c.link, c.extra);
        const Outcome o = Follow();
        EXPECT_EQ(o.calls, 1);
        EXPECT_FALSE(o.value);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    EXPECT_EQ(m_mac.ReadFile("https/requests.txt"), "");
    for (const std::string& m : plat::system_log::Messages()) {
        EXPECT_EQ(m.find("links-secret-91d0"), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace app
