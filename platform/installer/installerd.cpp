// simmac_installerd: the maker's installer service on the simulated Mac
// named by SIMMAC_ROOT. Serves until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>

#include "installer/installer_messages.h"
#include "installer/installer_service.h"
#include "mach/mach.h"

int main() {
    using namespace plat;
    // Blocked before any thread starts, so that only the descriptor sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::fprintf(stderr, "simmac_installerd: cannot block signals\n");
        return 1;
    }
    const int signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::perror("simmac_installerd: signalfd");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    mach_port_t port = MACH_PORT_NULL;
    const kern_return_t kr = bootstrap_check_in(bootstrap_port, installer::kServiceName, &port);
    if (kr == BOOTSTRAP_SERVICE_ACTIVE) {
        std::fprintf(stderr, "simmac_installerd: %s is already served by another process\n",
                     installer::kServiceName);
        return 1;
    }
    if (kr != KERN_SUCCESS) {
        std::fprintf(stderr, "simmac_installerd: cannot check in %s: %s\n", installer::kServiceName,
                     mach_error_string(kr));
        return 1;
    }
    installer::InstallerService service(port, ORV_MAKER_TEAM);
    return service.Run(signals) ? 0 : 1;
}
