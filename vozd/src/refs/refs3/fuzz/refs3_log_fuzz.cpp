// libFuzzer harness of the ReFS 3.x volume log: every input is a log
// (entries with their redo blocks, control-page edits, raw bytes) put on a
// volume our formatter made at start-up (of 4 KiB or, as the input's flag
// byte says, 64 KiB clusters), which is then mounted read-only,
// mounted writable on a copy (the replay runs), mounted again and checked.
// The rules each input is held to are in refs3_log_fuzz_input.h, which the
// regression test shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_log_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static const refs3_log_fuzz::Image small = refs3_log_fuzz::MakeImage(mm);
    static const refs3_log_fuzz::Image large =
        refs3_log_fuzz::MakeImage(mm, refs3_log_fuzz::kLargeCluster);
    const refs3_log_fuzz::Image& image =
        refs3_log_fuzz::ClusterOfInput(data, size) == refs3_log_fuzz::kLargeCluster ? large : small;
    if (!image.ok) {
        std::fprintf(stderr, "the volume could not be made: %s\n", image.failure.c_str());
        std::abort();
    }
    if (const char* broken = refs3_log_fuzz::RunInput(image, mm, data, size)) {
        std::fprintf(stderr, "%s\n", broken);
        std::abort();
    }
    return 0;
}
