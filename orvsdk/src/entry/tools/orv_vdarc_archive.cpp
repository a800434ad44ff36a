#include "entry/tools/orv_vdarc_archive.h"

#include <cstdio>

namespace orvvdarc {
int RunArchive(const std::vector<std::string>& args) {
    std::fprintf(stderr, "orv_vdarc: unknown command '%s'\n", args.empty() ? "" : args[0].c_str());
    return 2;
}
}  // namespace orvvdarc
