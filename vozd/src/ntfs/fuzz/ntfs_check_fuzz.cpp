// libFuzzer harness of the NTFS check: every input patches the metadata
// of a filled 2 MiB volume, which the check repairs and checks again. The
// rules each input is held to are in check_input.h, which the regression
// test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vozd/src/ntfs/fuzz/check_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = ntfs_fuzz::FilledVolume();
    static const std::vector<ntfs_fuzz::Unit> units = ntfs_fuzz::Units(pristine);
    static ntfs_fuzz::Services services;
    static const uint64_t baseline = ntfs_fuzz::InUse(services);
    if (const char* broken =
            ntfs_fuzz::CheckInput(pristine, units, services, baseline, data, size)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
