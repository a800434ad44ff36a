// libFuzzer harness of the ReFS 1.x engine: every input patches an engine
// image made at start-up (boot sector, superblocks, checkpoint records,
// B+ pages, sealed again or not), which is then started and its tables
// enumerated. The rules each input is held to are in refs1_fuzz_input.h,
// which the regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/mem_mgr.h"
#include "vozd/src/refs/fuzz/refs1_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static const refs1_fuzz::Image image = refs1_fuzz::MakeImage(mm);
    if (!image.ok) {
        std::fprintf(stderr, "the engine image could not be made\n");
        std::abort();
    }
    // REFS1_FUZZ_CRASHES_ONLY=1 asks only for memory safety: for runs that
    // look past known faults the rules catch.
    static const bool crashesOnly = std::getenv("REFS1_FUZZ_CRASHES_ONLY") != nullptr;
    if (const char* broken = refs1_fuzz::RunInput(image, mm, data, size, !crashesOnly)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
