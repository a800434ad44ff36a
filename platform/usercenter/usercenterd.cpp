// simmac_usercenterd: the maker's user-center service on the simulated Mac
// named by SIMMAC_ROOT, answering from run/usercenter.json. Serves until
// SIGTERM or SIGINT, or a request the script says to end on.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>

#include "mach/mach.h"
#include "usercenter/usercenter_service.h"

int main() {
    using namespace plat;
    // Blocked before any thread starts, so that only the descriptor sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::fprintf(stderr, "simmac_usercenterd: cannot block signals\n");
        return 1;
    }
    const int signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::perror("simmac_usercenterd: signalfd");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    mach_port_t port = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_check_in(bootstrap_port, usercenter::kServiceName, &port);
    if (kr == BOOTSTRAP_SERVICE_ACTIVE) {
        std::fprintf(stderr, "simmac_usercenterd: %s is already served by another process\n",
                     usercenter::kServiceName);
        return 1;
    }
    if (kr != KERN_SUCCESS) {
        std::fprintf(stderr, "simmac_usercenterd: cannot check in %s: %s\n",
                     usercenter::kServiceName, mach_error_string(kr));
        return 1;
    }
    usercenter::UserCenterService service(port);
    return service.Run(signals) ? 0 : 1;
}
