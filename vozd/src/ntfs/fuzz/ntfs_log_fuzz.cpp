// libFuzzer harness of $LogFile: every input replaces or fills the log of
// a 2 MiB mkntfs volume, which is then mounted. The rules each input is
// held to are in log_input.h, which the regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/fuzz/log_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = ntfs_fuzz::MakeVolume();
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    if (const char* broken = ntfs_fuzz::LogInput(pristine, mm, data, size)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
