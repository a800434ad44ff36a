// orv_refs create 3 and run 3: a ReFS 3.x engine image (no boot sector)
// made, and a script of table changes run over it.
#include <cstdio>

#include "vozd/tools/orv_refs.h"

namespace orv_refs {

int Create3(int, char**) {
    std::fprintf(stderr, "orv_refs: version 3 images are not built yet\n");
    return 2;
}

int Run3(int, char**) {
    std::fprintf(stderr, "orv_refs: version 3 images are not built yet\n");
    return 2;
}

}  // namespace orv_refs
