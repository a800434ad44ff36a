// facet-test IN [OUT]: the layout test of a disk copy (act 28) over a
// layout document, on a simulated Mac of its own with the engine's data
// and logs in the working directory: IN is planned again and compared, the
// new plan is saved to OUT when given; the run is logged in "frm_cdt.log".
// The act changes no disk, so it runs once, with writes on.
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/tools/sim_machine.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"

namespace orvcopy {

namespace {

constexpr size_t kLocation = 1843;
constexpr size_t kPathAt = 165;
constexpr size_t kPathSize = kLocation - kPathAt;

// A host path in a location block: not on a partition.
bool PutPath(std::vector<uint8_t>* record, size_t block, const std::string& path) {
    if (path.size() >= kPathSize) {
        std::fprintf(stderr, "orv_copy: path too long: %s\n", path.c_str());
        return false;
    }
    std::memcpy(record->data() + block * kLocation + kPathAt, path.data(), path.size());
    return true;
}

// Relative paths are the working directory's.
std::string Absolute(const std::string& path, const std::string& here) {
    return !path.empty() && path[0] == '/' ? path : here + "/" + path;
}

}  // namespace

int CmdFacetTest(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2 || args[0].empty() || args[0][0] == '-' ||
        (args.size() == 2 && (args[1].empty() || args[1][0] == '-'))) {
        std::fprintf(stderr, "usage: orv_copy facet-test IN [OUT]\n");
        return 1;
    }
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr || std::strlen(here) >= 1032) {
        std::fprintf(stderr, "orv_copy: the working directory's path is too long\n");
        return 1;
    }
    std::vector<uint8_t> record(2 * kLocation, 0);
    if (!PutPath(&record, 0, Absolute(args[0], here)) ||
        (args.size() == 2 && !PutPath(&record, 1, Absolute(args[1], here)))) {
        return 1;
    }
    SimMachine machine;
    if (!machine.Make({}, "orv_copy.")) {
        std::fprintf(stderr, "orv_copy: cannot make the simulated machine\n");
        return 1;
    }
    char params[1040] = {};
    std::memcpy(params + 8, here, std::strlen(here));
    uint32_t r = stubInit(kStubInitIgnoreSIP, params);
    if (r != 0) {
        std::fprintf(stderr, "orv_copy: engine start: 0x%08X\n", r);
        return 1;
    }
    CBaseObj::m_writeEnable = 1;
    r = stubAct(0, 28, record.data(), record.size());
    CBaseObj::m_writeEnable = 0;
    stubDone();
    if (r != 0) {
        std::fprintf(stderr, "orv_copy: facet-test: 0x%08X (%s)\n", r,
                     getErrorDescription(int32_t(r)));
        return 1;
    }
    return 0;
}

}  // namespace orvcopy
