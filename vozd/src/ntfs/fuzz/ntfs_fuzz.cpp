// libFuzzer harness: every input patches a 2 MiB volume made by mkntfs at
// start-up, and the patched volume is mounted (recognise-only, or on to the
// tables) from a device that may be read-only. The rules each input is
// held to are in mount_input.h, which the regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/fuzz/mount_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = ntfs_fuzz::MakeVolume();
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    if (const char* broken = ntfs_fuzz::MountInput(pristine, mm, data, size)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
