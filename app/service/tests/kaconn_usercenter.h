// The user-center stand-in, simmac_usercenterd, started for one test on a
// simulated Mac of its own, and a connection that reaches it by its
// bootstrap name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/service/ka_server_connection.h"
#include "mach/mach.h"
#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"

extern char** environ;

namespace app::kaconn_test {

inline constexpr char kServiceName[] = "com.veridan-software.usercenter";

class UserCenter : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
    void TearDown() override { Stop(); }

    void Start() {
        const std::string log = m_machine / "usercenterd.out";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        char* argv[] = {const_cast<char*>(USERCENTERD), nullptr};
        ASSERT_EQ(posix_spawn(&m_daemon, argv[0], &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
        ASSERT_TRUE(plat::testing::Eventually([&] {
            plat::mach_port_t probe = plat::MACH_PORT_NULL;
            if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &probe) !=
                plat::KERN_SUCCESS) {
                return false;
            }
            plat::mach_port_deallocate(plat::mach_task_self(), probe);
            return true;
        })) << m_machine.ReadFile("usercenterd.out");
    }
    void Stop() {
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGKILL);
            int status = 0;
            ::waitpid(m_daemon, &status, 0);
            m_daemon = -1;
        }
    }
    // Whether the daemon ended by itself (reaps it).
    bool Ended() {
        int status = 0;
        if (m_daemon > 0 && ::waitpid(m_daemon, &status, WNOHANG) == m_daemon) {
            m_daemon = -1;
        }
        return m_daemon < 0;
    }

    void Script(const std::string& json) { m_machine.WriteFile("run/usercenter.json", json); }

    // A connection over the bootstrap name, counting the provider's calls.
    std::unique_ptr<KaServerConnection> Connect() {
        return std::make_unique<KaServerConnection>(
            [this](KaError* error) -> plat::mach_port_name_t {
                ++m_providerCalls;
                if (m_providerDelay.count() > 0) {
                    m_inProvider = true;
                    std::this_thread::sleep_for(m_providerDelay);
                }
                plat::mach_port_t port = plat::MACH_PORT_NULL;
                if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &port) !=
                    plat::KERN_SUCCESS) {
                    *error = MakeKaError(kKaProviderErrorDomain, 1);
                    return plat::MACH_PORT_NULL;
                }
                return port;
            },
            "test.kaconn");
    }

    struct Recorded {
        int64_t id, size, bits;
        std::string body;
        std::vector<std::string> regions;
    };
    std::vector<Recorded> Requests() const {
        std::vector<Recorded> out;
        const std::string text = m_machine.ReadFile("run/usercenter-requests.jsonl");
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            std::string error;
            auto line = plat::json::Parse(text.substr(at, end - at), &error);
            at = end == std::string::npos ? text.size() : end + 1;
            if (!line) {
                continue;
            }
            Recorded r{line->Find("id")->AsInteger(),
                       line->Find("size")->AsInteger(),
                       line->Find("bits")->AsInteger(),
                       line->Find("body")->AsString(),
                       {}};
            const plat::json::Value& regions = *line->Find("regions");
            for (size_t i = 0; i < regions.size(); ++i) {
                r.regions.push_back(regions[i].AsString());
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    plat::testing::TestMachine m_machine;
    pid_t m_daemon = -1;
    std::atomic<int> m_providerCalls{0};
    std::atomic<bool> m_inProvider{false};
    std::chrono::milliseconds m_providerDelay{0};
};

}  // namespace app::kaconn_test
