// disk-extents SRC DST: the partitioning layout of SRC, disk0 of a
// simulated Mac of its own, given to DST, its disk1 (act 32); no partition
// data is copied.
#include <cstdio>
#include <string>
#include <vector>

#include "entry/tools/orv_copy_common.h"
#include "entry/tools/orv_copy_twodisk.h"

namespace orvcopy {

int CmdDiskExtents(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0].empty() || args[0][0] == '-' || args[1].empty() ||
        args[1][0] == '-') {
        std::fprintf(stderr, "usage: orv_copy disk-extents SRC DST\n");
        return 1;
    }
    TwoDiskRun run;
    if (!run.Start(args[0], args[1], "disk-extents")) {
        return 1;
    }
    _COPY_INFO record{};
    if (!run.PutDisks(record.raw, _COPY_INFO::kOffSource, _COPY_INFO::kOffTarget)) {
        return 1;
    }
    return run.Report(run.Run(32, record.raw, sizeof record.raw));
}

}  // namespace orvcopy
