// orv_refs boot and sums.
#include <cstdio>

#include "vozd/tools/orv_refs.h"

namespace orv_refs {

int Boot(int, char**) {
    std::fprintf(stderr, "orv_refs: boot is not built yet\n");
    return 2;
}

int Sums(int, char**) {
    std::fprintf(stderr, "orv_refs: sums is not built yet\n");
    return 2;
}

}  // namespace orv_refs
