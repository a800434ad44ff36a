#include "entry/tools/orv_vdarc_image.h"

#include <cstdio>

namespace orvvdarc {
int RunImage(const std::vector<std::string>& args) {
    std::fprintf(stderr, "orv_vdarc image: unknown command '%s'\n",
                 args.empty() ? "" : args[0].c_str());
    return 2;
}
}  // namespace orvvdarc
