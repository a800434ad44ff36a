// orv_refs: drives the ReFS engines from the command line for tests and
// benchmarks, as vozdfs drives the file-system drivers.
#include "vozd/tools/orv_refs.h"

#include <cstdio>
#include <cstring>

namespace {

// The text goes to stderr, which keeps stdout for results. The status 2 sets a bad command line
// apart from the 1 that the version 3 commands return when the engine fails.
int Usage() {
    std::fprintf(stderr,
                 "usage: orv_refs boot IMAGE\n"
                 "       orv_refs sums 1 crc32|crc64 FILE\n"
                 "       orv_refs sums 3 m32|s32|s64|m64 FILE [--cluster 4096|65536]\n"
                 "       orv_refs parity 3 m32|s64 POSITION FILE\n"
                 "       orv_refs create 1 IMAGE\n"
                 "       orv_refs run 1 IMAGE [--cut-after N] < SCRIPT\n"
                 "       orv_refs create 3 IMAGE [--cluster 4096|65536]\n"
                 "       orv_refs run 3 IMAGE [--cluster 4096|65536] [--cut-after N] < SCRIPT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const char* command = argv[1];
    if (std::strcmp(command, "boot") == 0) {
        // Dropping the program name and the command leaves the first word after the command in the
        // handler's argv[0].
        return orv_refs::Boot(argc - 2, argv + 2);
    }
    if (std::strcmp(command, "sums") == 0) {
        // An exact "3" selects the 3.x engine; a missing or different version word goes to Sums as
        // it stands.
        if (argc > 2 && std::strcmp(argv[2], "3") == 0) {
            return orv_refs::Sums3(argc - 2, argv + 2);
        }
        return orv_refs::Sums(argc - 2, argv + 2);
    }
    if (std::strcmp(command, "parity") == 0) {
        return orv_refs::Parity3(argc - 2, argv + 2);
    }
    // The argc test must come first: with no word after the command, argv[2] is the null that ends
    // argv, and strcmp may not read it.
    const bool version3 = argc > 2 && std::strcmp(argv[2], "3") == 0;
    if (std::strcmp(command, "create") == 0) {
        return version3 ? orv_refs::Create3(argc - 2, argv + 2)
                        : orv_refs::Create(argc - 2, argv + 2);
    }
    if (std::strcmp(command, "run") == 0) {
        return version3 ? orv_refs::Run3(argc - 2, argv + 2) : orv_refs::Run(argc - 2, argv + 2);
    }
    return Usage();
}
