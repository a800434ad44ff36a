// The installer service of the simulated Mac: serves identify and attach
// requests on its bootstrap port and connect requests on the session port it
// makes for each accepted client; keeps one registered helper's command port
// and hands it to the maker's application; starts the installed helper when
// an application attaches while none is registered and none is starting,
// and when an application that was told of a helper connects after that
// helper ended (an idle helper ends): that connect is answered once the
// next one registers. With no helper
// installed it first asks the application's session for the helper package
// (1101: its SHA-256, 1102: its path and verification data), and installs
// the helper from it only when the package's SHA-256 is the one named and
// the packed helper is the maker's signed code.
//
// One thread: Run polls the ports, a signal descriptor and the start limits
// of waiting applications. Every event goes to run/installer.log as one line
// of ids, pids and codes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installer/installer_settings.h"
#include "installer/request_decoder.h"
#include "mach/mach.h"

namespace plat::installer {

class InstallerService {
public:
    // `servicePort`: the checked-in receive right (taken). `team`: the
    // maker's signing team the clients must be signed by.
    InstallerService(mach_port_t servicePort, std::string team);
    ~InstallerService();
    InstallerService(const InstallerService&) = delete;
    InstallerService& operator=(const InstallerService&) = delete;

    // Serves until `signalFd` (a signalfd for SIGTERM, SIGINT and SIGCHLD)
    // brings SIGTERM or SIGINT. False when the service could not be set up.
    bool Run(int signalFd);

private:
    using Clock = std::chrono::steady_clock;

    struct Session {
        pid_t pid = 0;
        bool helper = false;
        bool ready = false;  // its attach was answered with 0
    };
    struct Waiter {
        mach_port_t clientSession;  // send right to the application's port
        mach_port_t ourSession;     // the session we made for it
        pid_t pid;
        Clock::time_point deadline;
    };
    // A connect of a ready session that came while no helper was
    // registered: answered when one registers or the start limit passes.
    struct Connect {
        mach_port_t reply;
        mach_msg_type_name_t replyType;
        mach_port_t sendOnce;  // where the helper's port goes
        pid_t pid;
        Clock::time_point deadline;
    };
    struct Helper {
        mach_port_t command;
        pid_t pid;
    };

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void DrainPort(mach_port_t port, bool service);
    void DrainNotices();
    void Handle(std::vector<uint8_t>& buffer, size_t size, bool service);
    void HandleIdentify(Request& r);
    // The handlers null the fields of the rights they took, so that the
    // message is destroyed without them.
    void HandleAttach(Request& r);
    void HandleConnect(Request& r, mach_port_t session);
    // Answers a connect: 0 and the helper's port, or kNoHelper.
    void AnswerConnect(mach_port_t reply, mach_msg_type_name_t replyType, mach_port_t sendOnce,
                       pid_t pid);
    void AnswerConnects();
    // Starts the installed helper unless one this service started is
    // still on its way to registering.
    void StartHelperUnlessStarting();
    // Takes the send right `command` as the registered helper's.
    void KeepHelper(mach_port_t command, pid_t pid);
    void CloseSession(mach_port_t port);

    void SendCode(Request& r, int32_t code);
    void SendAttachResult(mach_port_t clientSession, mach_port_t ourSession, pid_t pid,
                          int32_t code);
    void AnswerWaiters(int32_t code);
    void ExpireWaiters();
    void StartHelper();
    // Asks the application at `clientSession` for the helper package and
    // installs the helper from it: 0, kPackageRefused, or 1 when the
    // application offers none (then the installed helper, if any, is used).
    int32_t InstallPackage(mach_port_t clientSession, pid_t pid);
    void ReapChildren();
    void HelperGone(pid_t pid);
    void ForgetHelper();

    mach_port_t m_service;
    mach_port_t m_notify = MACH_PORT_NULL;
    std::string m_team;
    Settings m_settings;
    FILE* m_log = nullptr;
    std::map<mach_port_t, Session> m_sessions;
    std::vector<Waiter> m_waiters;
    std::vector<Connect> m_connects;
    std::optional<Helper> m_helper;
    // The helper process this service started and has not reaped yet, and
    // whether it has registered (then it is no start in progress, even on
    // its way out).
    pid_t m_started = 0;
    bool m_startedRegistered = false;
    std::set<pid_t> m_goneLogged;
    // Reply rights of identify requests left unanswered on purpose: released
    // only at the end, so that the client sees a time-out and not a dead
    // reply port.
    std::deque<mach_port_t> m_unanswered;
};

}  // namespace plat::installer
