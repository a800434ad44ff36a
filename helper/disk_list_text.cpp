#include "helper/disk_list_text.h"

#include <cstring>
#include <string>

namespace {

// A fixed field's text up to its NUL, or all of it when it has none (a
// record from another process is not trusted to end its texts).
template <size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

void printBootCampDisks(std::FILE* out, const std::vector<lkDiskRecord>& records) {
    std::fprintf(out, "* Found %lu Boot Camp disk%s:\n", (unsigned long)records.size(),
                 records.size() == 1 ? "" : "s");
    for (const lkDiskRecord& r : records) {
        if (r.flags & kDiskRecordBadLayout) {
            std::fprintf(out, "- %s (%s): bad layout\n", Field(r.diskName).c_str(),
                         Field(r.diskBSDName).c_str());
            continue;
        }
        std::fprintf(out, "- %s: %llu\n", Field(r.diskName).c_str(),
                     (unsigned long long)r.diskSize);
        std::fprintf(out, "  Left: %s (%s): %llu <- %llu -> %llu\n", Field(r.leftName).c_str(),
                     Field(r.leftBSDName).c_str(), (unsigned long long)r.leftMinSize,
                     (unsigned long long)r.leftSize, (unsigned long long)r.leftMaxSize);
        std::fprintf(out, "  Right: %s: %llu\n", Field(r.rightName).c_str(),
                     (unsigned long long)r.rightSize);
    }
}
