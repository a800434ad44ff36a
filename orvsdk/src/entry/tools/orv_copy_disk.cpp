// disk SRC DST [--raw] [--autoresize] [--style source|mbr|gpt] [--file-level]
// [--test-file X]: the copy of a whole disk (act 1) from SRC, disk0 of a
// simulated Mac of its own, to DST, its disk1. --test-file saves the layout
// document of the copy to the host file X.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/tools/orv_copy_common.h"
#include "entry/tools/orv_copy_twodisk.h"

namespace orvcopy {

namespace {

// The request's option bits this command sets.
constexpr uint32_t kAutoresize = 1u << 0;
constexpr uint32_t kDiskRawCopy = 1u << 6;
constexpr uint32_t kFileLevel = 1u << 10;
constexpr unsigned kTargetStyleShift = 16;
constexpr uint32_t kCopyTestFile = 1u << 23;
constexpr size_t kTestFilePathAt = 165;
constexpr size_t kTestFilePathSize = 1678;

int DiskUsage() {
    std::fprintf(stderr,
                 "usage: orv_copy disk SRC DST [--raw] [--autoresize] [--style source|mbr|gpt]\n"
                 "        [--file-level] [--test-file X]\n");
    return 1;
}

}  // namespace

int CmdDisk(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    uint32_t options = 0;
    std::string testFile;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--raw") {
            options |= kDiskRawCopy;
        } else if (a == "--autoresize") {
            options |= kAutoresize;
        } else if (a == "--file-level") {
            options |= kFileLevel;
        } else if (a == "--style" && i + 1 < args.size()) {
            const std::string& s = args[++i];
            const uint32_t style = s == "source" ? 0 : s == "mbr" ? 1 : s == "gpt" ? 2 : 8;
            if (style > 2) {
                return DiskUsage();
            }
            options |= style << kTargetStyleShift;
        } else if (a == "--test-file" && i + 1 < args.size() && !args[i + 1].empty()) {
            testFile = args[++i];
            options |= kCopyTestFile;
        } else if (!a.empty() && a[0] != '-') {
            positional.push_back(a);
        } else {
            return DiskUsage();
        }
    }
    if (positional.size() != 2) {
        return DiskUsage();
    }
    TwoDiskRun run;
    if (!run.Start(positional[0], positional[1], "disk")) {
        return 1;
    }
    _COPY_INFO record{};
    if (!run.PutDisks(record.raw, _COPY_INFO::kOffSource, _COPY_INFO::kOffTarget)) {
        return 1;
    }
    record.set_u32(_COPY_INFO::kOffCopyOptions, options);
    if (!testFile.empty()) {
        const std::string path = run.Absolute(testFile);
        if (path.size() >= kTestFilePathSize) {
            std::fprintf(stderr, "orv_copy: disk: path too long: %s\n", path.c_str());
            return 1;
        }
        std::memcpy(record.raw + _COPY_INFO::kOffCopyTestFile + kTestFilePathAt, path.data(),
                    path.size());
    }
    return run.Report(run.Run(1, record.raw, sizeof record.raw));
}

}  // namespace orvcopy
