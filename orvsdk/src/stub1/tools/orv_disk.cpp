// orv_disk [--plan] IMAGE... -- COMMAND [ARG]...: the disk model's
// operations over image files. The engine runs on a simulated Mac of its
// own whose disk0, disk1 ... link the images and whose running system lies
// on another disk; its data folder is the working directory. --plan runs
// the command with writes off, as a virtual step.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/tools/sim_machine.h"
#include "stub1/base_obj.h"
#include "stub1/tools/orv_disk.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orv_disk [--plan] IMAGE... -- COMMAND [ARG]...\n"
                 "commands: list, find-deleted, undelete, to-gpt, retain, super-floppy,\n"
                 "          masks, exclude-content, wipe, wipe-methods, defrag, to-mbr,\n"
                 "          to-basic, wipe-estimate, trim\n");
    return 2;
}

struct Command {
    const char* name;
    int (*run)(DiskTool&, const DiskArgs&);
};

constexpr Command kCommands[] = {
    {"list", DiskList},         {"find-deleted", DiskFindDeleted},
    {"undelete", DiskUndelete}, {"to-gpt", DiskToGpt},
    {"retain", DiskRetain},     {"super-floppy", DiskSuperFloppy},
    {"masks", DiskMasks},       {"exclude-content", DiskExcludeContent},
    {"wipe", DiskWipe},         {"wipe-methods", DiskWipeMethods},
    {"defrag", DiskDefrag},     {"to-mbr", DiskToMbr},
    {"to-basic", DiskToBasic},  {"wipe-estimate", DiskWipeEstimate},
    {"trim", DiskTrim},
};

}  // namespace

int DiskFailed(unsigned int code) {
    std::fprintf(stderr, "0x%08X\n", code);
    return 1;
}

int main(int argc, char** argv) {
    DiskTool tool;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--plan") == 0) {
            tool.plan = true;
            continue;
        }
        char full[PATH_MAX];
        if (argv[i][0] == '-' || ::realpath(argv[i], full) == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        tool.images.emplace_back(full);
    }
    if (i + 1 >= argc) {
        return Usage();
    }
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[i + 1], c.name) == 0) {
            command = &c;
        }
    }
    if (command == nullptr) {
        return Usage();
    }
    const DiskArgs args(argv + i + 2, argv + argc);
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr || std::strlen(here) >= 1032) {
        std::fprintf(stderr, "the working directory's path is too long\n");
        return 2;
    }
    SimMachine machine;
    if (!machine.Make(tool.images, "orv_disk.")) {
        std::fprintf(stderr, "cannot make the simulated machine\n");
        return 2;
    }
    char params[1040] = {};
    std::memcpy(params + 8, here, std::strlen(here));
    const uint32_t r = stubInit(kStubInitIgnoreSIP, params);
    if (r != 0) {
        return DiskFailed(r);
    }
    CStubMan* man = CStubMan::m_pMan;
    tool.computer = man != nullptr ? man->GetComputer() : nullptr;
    if (tool.computer == nullptr) {
        stubDone();
        return DiskFailed(api::kErrInvalid);
    }
    CBaseObj::m_writeEnable = tool.plan ? 0 : 1;
    const int status = command->run(tool, args);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    return status;
}
