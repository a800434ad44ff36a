// orvcdb's inspect commands.
#include <cstdio>

#include "cdb/tools/orvcdb_commands.h"

namespace orvcdb {

int Drives(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int Info(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int List(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int Extract(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

int Append(int, char**) {
    std::fprintf(stderr, "orvcdb: not available yet\n");
    return 2;
}

}  // namespace orvcdb
