// libFuzzer harness of the HFS+ check: every input patches the metadata of
// a filled 32 MiB journaled volume, which the check reads, repairs and
// checks again. The rules each input is held to are in check_input.h,
// which the fixed-budget test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vozd/src/hfs/fuzz/check_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = hfs_fuzz::FilledVolume();
    static const std::vector<hfs_fuzz::Unit> units = hfs_fuzz::Units(pristine);
    static hfs_fuzz::Services services;
    static const uint64_t baseline = hfs_fuzz::InUse(services);
    if (const char* broken =
            hfs_fuzz::CheckInput(pristine, units, services, baseline, data, size)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
