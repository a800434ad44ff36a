// libFuzzer harness of the ReFS 3.x metadata pages: every input patches the
// pages of a B+ table laid out at start-up (sealed again or not), which are
// then checked, searched and enumerated. The rules each input is held to
// are in refs3_page_fuzz_input.h, which the regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_page_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static const refs3_page_fuzz::Tree small = refs3_page_fuzz::MakeTree(4096);
    static const refs3_page_fuzz::Tree large = refs3_page_fuzz::MakeTree(65536);
    // REFS3_FUZZ_CRASHES_ONLY=1 asks only for memory safety, the device,
    // termination and the teardown: for runs that look past known faults.
    static const bool crashesOnly = std::getenv("REFS3_FUZZ_CRASHES_ONLY") != nullptr;
    const bool useLarge = refs3_fuzz_common::Flag(data, size, refs3_fuzz_common::kLargeClusters);
    if (const char* broken =
            refs3_page_fuzz::RunInput(useLarge ? large : small, mm, data, size, !crashesOnly)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
