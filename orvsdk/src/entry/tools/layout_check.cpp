// orv_layout_check [--fix] [--plan] IMAGE: the engine's layout check of a
// disk image, run on a simulated Mac of its own whose disk0 is IMAGE and
// whose running system lies on another disk; the engine's data folder is
// the working directory. Prints the check's answer, the checker's log and
// the backup a repair wrote. --plan carries a repair out with writes off.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "entry/stub_entry.h"
#include "entry/tools/sim_machine.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/disk_layout_check.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: orv_layout_check [--fix] [--plan] IMAGE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool fix = false;
    bool plan = false;
    const char* image = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fix") == 0) {
            fix = true;
        } else if (std::strcmp(argv[i], "--plan") == 0) {
            plan = true;
        } else if (argv[i][0] == '-' || image != nullptr) {
            return Usage();
        } else {
            image = argv[i];
        }
    }
    if (image == nullptr) {
        return Usage();
    }
    char full[PATH_MAX];
    char here[PATH_MAX];
    if (::realpath(image, full) == nullptr || ::getcwd(here, sizeof here) == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", image);
        return 2;
    }
    SimMachine machine;
    if (!machine.Make({full}, "orv_layout_check.")) {
        std::fprintf(stderr, "cannot make the simulated machine\n");
        return 2;
    }
    char params[1040] = {};
    if (std::strlen(here) >= 1032) {
        std::fprintf(stderr, "the working directory's path is too long\n");
        return 2;
    }
    std::memcpy(params + 8, here, std::strlen(here));
    uint32_t r = stubInit(kStubInitIgnoreSIP, params);
    if (r != 0) {
        std::printf("0x%08X\n", r);
        return 1;
    }
    _DISK_HANDLE_INFO disk{0, 0};
    r = stubAct(0, 21, &disk, sizeof disk);
    if (r == 0) {
        _OBJ_CHECK_INFO check{};
        check.object.handle = disk.diskHandle;
        check.checkFlags = fix ? kCheckFix : 0;
        CBaseObj::m_writeEnable = fix && !plan ? 1 : 0;
        r = stubAct(0, 36, &check, sizeof check);
        CBaseObj::m_writeEnable = 0;
    }
    std::printf("0x%08X\n", r);
    std::fputs(DiskLayoutChecker::LastLog().c_str(), stdout);
    if (!DiskLayoutChecker::LastBackup().empty()) {
        std::printf("backup: %s\n", DiskLayoutChecker::LastBackup().c_str());
    }
    stubDone();
    return r == 0 ? 0 : 1;
}
