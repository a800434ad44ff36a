// The web views' test server (page_server.py) with certificates openssl
// makes for the run: one of a CA the simulated Mac trusts (its
// trusted.pem), one of a CA it does not know.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "testing/tools.h"

extern char** environ;

namespace plat::webkit_test {

class PageServer {
public:
    // Makes the certificates and a simulated Mac folder under `dir` (and
    // points SIMMAC_ROOT at it); false with `why` when openssl fails.
    static bool MakeCertificates(const std::string& dir, std::string* why) {
        std::string output;
        const std::string script =
            "set -e; cd " + plat::testing::Quote(dir) +
            "; printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            "; for ca in trusted rogue; do"
            "   openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=$ca-test-authority"
            "     -keyout $ca.key -out $ca.pem 2>/dev/null;"
            "   openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout $ca-server.key"
            "     -out $ca-server.csr 2>/dev/null;"
            "   openssl x509 -req -in $ca-server.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial"
            "     -days 2 -extfile san.ext -out $ca-server.pem 2>/dev/null;"
            " done"
            "; mkdir -p mac/root/Library/Keychains mac/run"
            "; cp trusted.pem mac/root/Library/Keychains/trusted.pem";
        if (plat::testing::RunShell(script, &output) != 0) {
            *why = "openssl could not make the certificates: " + output;
            return false;
        }
        setenv("SIMMAC_ROOT", (dir + "/mac").c_str(), 1);
        return true;
    }

    // Starts the server with the certificate of `ca` ("trusted", "rogue").
    PageServer(const std::string& dir, const std::string& ca) {
        const std::string portfile = dir + "/" + ca + ".port";
        std::string script = ORV_WEBKIT_PAGE_SERVER;
        std::string cert = dir + "/" + ca + "-server.pem";
        std::string key = dir + "/" + ca + "-server.key";
        char* argv[] = {
            const_cast<char*>("/usr/bin/python3"), script.data(), cert.data(), key.data(),
            const_cast<char*>(portfile.c_str()),   nullptr};
        if (posix_spawn(&m_pid, "/usr/bin/python3", nullptr, nullptr, argv, environ) != 0) {
            m_pid = -1;
            return;
        }
        for (int i = 0; i < 1000 && m_port == 0; ++i) {
            std::ifstream in(portfile);
            in >> m_port;
            if (m_port == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~PageServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace plat::webkit_test
