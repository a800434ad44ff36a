// orvcdb's burn commands.
#include <cstdio>

#include "cdb/tools/orvcdb_commands.h"

namespace orvcdb {

int Burn(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int BurnAudio(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

}  // namespace orvcdb
