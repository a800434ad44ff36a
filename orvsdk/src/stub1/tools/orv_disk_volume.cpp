// The commands that change one volume in place through their acts:
// defrag DISK PART.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orv/acts.h"
#include "stub1/part.h"
#include "stub1/tools/orv_disk.h"

namespace {

bool ParseIndex(const std::string& text, unsigned long max, unsigned long* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// DISK PART of the arguments, found in the step's model; null after a
// message.
CPartition* StepPart(DiskStep& step, const DiskArgs& args, const char* usage) {
    unsigned long disk = 0;
    unsigned long part = 0;
    if (args.size() < 2 || !ParseIndex(args[0], 127, &disk) ||
        !ParseIndex(args[1], 0xFFFF, &part)) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return nullptr;
    }
    CPartition* p = step.Part(unsigned(disk), unsigned(part));
    if (p == nullptr) {
        std::fprintf(stderr, "no partition %lu on disk %lu\n", part, disk);
    }
    return p;
}

}  // namespace

// defrag DISK PART: act 519 over the partition's volume.
int DiskDefrag(DiskTool& tool, const DiskArgs& args) {
    DiskStep step(tool);
    if (args.size() != 2 || !step.Open()) {
        std::fprintf(stderr, "usage: defrag DISK PART\n");
        return 2;
    }
    CPartition* p = StepPart(step, args, "defrag DISK PART");
    if (p == nullptr) {
        return 2;
    }
    _DEFRAGMENT_PARAMS params{};
    step.Put(&params, offsetof(_DEFRAGMENT_PARAMS, partitionHandle),
             offsetof(_DEFRAGMENT_PARAMS, partitionId), p);
    return DiskReport(step.Run(519, &params, sizeof params));
}
