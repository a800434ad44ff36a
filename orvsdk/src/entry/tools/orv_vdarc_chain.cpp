#include "entry/tools/orv_vdarc_chain.h"

#include <cstdio>

namespace orvvdarc {

int RunChain(const std::vector<std::string>& args) {
    std::fprintf(stderr, "orv_vdarc: %s: not built yet\n", args.empty() ? "" : args[0].c_str());
    return 2;
}

}  // namespace orvvdarc
