// orvcdb's disc commands.
#include <cstdio>

#include "cdb/tools/orvcdb_commands.h"

namespace orvcdb {

int Toc(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int ReadTrack(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int CopyRaw(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

}  // namespace orvcdb
