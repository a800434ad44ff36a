// The user-center stand-in as a process of its own on the test's machine,
// and a connection to it that the support openers use.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/service/ka_server_connection.h"
#include "app/service/support_links.h"
#include "mach/mach.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"

extern char** environ;

namespace app::links_test {

inline constexpr char kServiceName[] = "com.veridan-software.usercenter";

class UserCenter {
public:
    // Starts the daemon; started() tells whether it registered its name.
    explicit UserCenter(const plat::testing::TestMachine& mac) {
        const std::string out = mac / "usercenterd.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {const_cast<char*>(USERCENTERD), nullptr};
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        m_started = m_pid > 0 && plat::testing::Eventually([] {
                        plat::mach_port_t port = 0;
                        if (plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &port) !=
                            plat::KERN_SUCCESS) {
                            return false;
                        }
                        plat::mach_port_deallocate(plat::mach_task_self(), port);
                        return true;
                    });
        m_connection = std::make_unique<KaServerConnection>(
            [](KaError*) -> plat::mach_port_name_t {
                plat::mach_port_t port = 0;
                return plat::bootstrap_look_up(plat::bootstrap_port, kServiceName, &port) ==
                               plat::KERN_SUCCESS
                           ? port
                           : 0;
            },
            "com.veridan-software.larkspanx.tests");
        setSupportConnection(m_connection.get());
    }

    ~UserCenter() {
        setSupportConnection(nullptr);
        m_connection.reset();
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    UserCenter(const UserCenter&) = delete;
    UserCenter& operator=(const UserCenter&) = delete;

    bool started() const { return m_started; }
    KaServerConnection& connection() { return *m_connection; }

private:
    pid_t m_pid = -1;
    bool m_started = false;
    std::unique_ptr<KaServerConnection> m_connection;
};

}  // namespace app::links_test
