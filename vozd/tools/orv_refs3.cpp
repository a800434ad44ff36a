// orv_refs sums 3 and parity 3: the ReFS 3.x checksum families.
#include <cstdio>

#include "vozd/tools/orv_refs.h"

namespace orv_refs {

int Sums3(int /*argc*/, char** /*argv*/) {
    std::fprintf(stderr, "usage: orv_refs sums 3 m32|s32|s64|m64 FILE [--cluster 4096|65536]\n");
    return 2;
}

int Parity3(int /*argc*/, char** /*argv*/) {
    std::fprintf(stderr, "usage: orv_refs parity 3 m32|s64 POSITION FILE\n");
    return 2;
}

}  // namespace orv_refs
