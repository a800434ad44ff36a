// larkspanx-helper: with a command, a one-shot tool that lists, resizes or
// repairs a Boot Camp disk and exits with 0 or 1; without one, the
// application's privileged service.
#include "dispatch/dispatch.h"
#include "helper/command_line.h"
#include "helper/service_mode.h"

int main(int argc, char** argv) {
    std::optional<Command> command = parseCommand(argc, argv);
    if (!command) {
        runServiceMode();
    }
    runCommandLine(std::move(*command));
    plat::dispatch_main();
}
