// libFuzzer harness of a ReFS 3.x volume: every input patches the
// superblocks, checkpoint records and global tables' root pages of an
// image made at start-up (sealed again or not), which is then started
// read-only and its global tables enumerated. The rules each input is held
// to are in refs3_fuzz_input.h, which the regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static const refs3_fuzz::Image small = refs3_fuzz::MakeImage(mm, 4096);
    static const refs3_fuzz::Image large = refs3_fuzz::MakeImage(mm, 65536);
    const bool useLarge = refs3_fuzz_common::Flag(data, size, refs3_fuzz_common::kLargeClusters);
    if (const char* broken = refs3_fuzz::RunInput(useLarge ? large : small, mm, data, size)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
