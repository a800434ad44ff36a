// larkspanx-helper: a one-shot tool that lists, resizes or repairs a Boot
// Camp disk and exits with 0 or 1; without a command it shows its usage.
#include "dispatch/dispatch.h"
#include "helper/command_line.h"

int main(int argc, char** argv) {
    std::optional<Command> command = parseCommand(argc, argv);
    if (!command) {
        usage();
    }
    runCommandLine(std::move(*command));
    plat::dispatch_main();
}
