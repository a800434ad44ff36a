// disk SRC DST [--raw] [--autoresize] [--style source|mbr|gpt] [--file-level]
// [--test-file X]: the copy of a whole disk (act 1) from SRC, disk0 of a
// simulated Mac of its own, to DST, its disk1.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/tools/orv_copy_common.h"
#include "entry/tools/orv_copy_twodisk.h"

namespace orvcopy {

namespace {

int DiskUsage() {
    std::fprintf(stderr,
                 "usage: orv_copy disk SRC DST [--raw] [--autoresize] [--style source|mbr|gpt]\n"
                 "        [--file-level] [--test-file X]\n");
    return 1;
}

}  // namespace

int CmdDisk(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    for (const std::string& a : args) {
        if (!a.empty() && a[0] == '-') {
            return DiskUsage();
        }
        positional.push_back(a);
    }
    if (positional.size() != 2) {
        return DiskUsage();
    }
    TwoDiskRun run;
    if (!run.Start(positional[0], positional[1], "disk")) {
        return 1;
    }
    _COPY_INFO record{};
    _OBJ_REF source{}, target{};
    if (!run.Disk(kSourceDisk, &source) || !run.Disk(kTargetDisk, &target)) {
        return 1;
    }
    TwoDiskRun::PutRef(record.raw, _COPY_INFO::kOffSource, source);
    TwoDiskRun::PutRef(record.raw, _COPY_INFO::kOffTarget, target);
    return run.Report(run.Run(1, record.raw, sizeof record.raw));
}

}  // namespace orvcopy
