// libFuzzer harness of the ReFS 1.x file system: every input patches a
// volume our formatter made at start-up (boot sectors, superblocks,
// checkpoint records, metadata pages, sealed again or not), which is then
// checked, mounted without writes, walked and read. The rules each input
// is held to are in refs1_fs_fuzz_input.h, which the regression test
// shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/mem_mgr.h"
#include "vozd/src/refs/fuzz/refs1_fs_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static const refs1_fs_fuzz::Image image = refs1_fs_fuzz::MakeImage(mm);
    if (!image.ok) {
        std::fprintf(stderr, "the volume could not be made: %s\n", image.failure.c_str());
        std::abort();
    }
    // REFS1_FUZZ_CRASHES_ONLY=1 asks only for memory safety: for runs that
    // look past known faults the rules catch.
    static const bool crashesOnly = std::getenv("REFS1_FUZZ_CRASHES_ONLY") != nullptr;
    if (const char* broken = refs1_fs_fuzz::RunInput(image, mm, data, size, !crashesOnly)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
