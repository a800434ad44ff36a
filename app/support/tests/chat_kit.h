// What the chat's engine tests share: the user-center stand-in as a process
// of the test's machine with a connection to it, and waiting while the Qt
// loop (which serves the main queue) runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <memory>
#include <string>

#include "app/service/ka_server_connection.h"
#include "mach/mach.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"

extern char** environ;

namespace app::chat_test {

inline constexpr char kUserCenterName[] = "com.veridan-software.usercenter";

// Runs the loop until `done` holds; false when the limit passes first (a
// guard against a hang, not a measure of speed).
inline bool PumpUntil(const std::function<bool()>& done, int limitMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Lets deferred deletions (pages, profiles) happen.
inline void Drain() {
    for (int i = 0; i < 5; ++i) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// simmac_usercenterd (USERCENTERD) on the test's machine; it answers from
// run/usercenter.json.
class UserCenter {
public:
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
                        const plat::mach_port_name_t port = LookUp();
                        if (port == 0) {
                            return false;
                        }
                        plat::mach_port_deallocate(plat::mach_task_self(), port);
                        return true;
                    });
        m_connection = std::make_unique<KaServerConnection>(
            [](KaError*) -> plat::mach_port_name_t { return LookUp(); },
            "com.veridan-software.larkspanx.tests");
    }
    ~UserCenter() {
        m_connection.reset();
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    UserCenter(const UserCenter&) = delete;
    UserCenter& operator=(const UserCenter&) = delete;

    bool started() const { return m_started; }
    KaServerConnection& connection() { return *m_connection; }

private:
    // A send right to the service, or 0.
    static plat::mach_port_name_t LookUp() {
        plat::mach_port_t port = 0;
        return plat::bootstrap_look_up(plat::bootstrap_port, kUserCenterName, &port) ==
                       plat::KERN_SUCCESS
                   ? port
                   : 0;
    }

    pid_t m_pid = -1;
    bool m_started = false;
    std::unique_ptr<KaServerConnection> m_connection;
};

}  // namespace app::chat_test
