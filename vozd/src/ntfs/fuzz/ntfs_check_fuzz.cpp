// libFuzzer harness of the NTFS check: every input patches the metadata
// of a filled 2 MiB volume, which the check repairs and checks again; the
// input's first byte picks the seed (bit 0: the one whose $MFT has an
// attribute list). The rules each input is held to are in check_input.h,
// which the regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vozd/src/ntfs/fuzz/check_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> seeds[2] = {ntfs_fuzz::FilledVolume(),
                                                  ntfs_fuzz::ListedMftVolume()};
    static const std::vector<ntfs_fuzz::Unit> units[2] = {ntfs_fuzz::Units(seeds[0]),
                                                          ntfs_fuzz::Units(seeds[1])};
    static ntfs_fuzz::Services services;
    static const uint64_t baseline = ntfs_fuzz::InUse(services);
    if (size == 0)
        return 0;
    const int seed = data[0] & 1;
    if (const char* broken = ntfs_fuzz::CheckInput(seeds[seed], units[seed], services, baseline,
                                                   data + 1, size - 1)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
