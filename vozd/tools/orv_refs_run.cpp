// orv_refs create and run.
#include <cstdio>

#include "vozd/tools/orv_refs.h"

namespace orv_refs {

int Create(int, char**) {
    std::fprintf(stderr, "orv_refs: create is not built yet\n");
    return 2;
}

int Run(int, char**) {
    std::fprintf(stderr, "orv_refs: run is not built yet\n");
    return 2;
}

}  // namespace orv_refs
