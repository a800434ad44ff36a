// libFuzzer harness over the helper's request decoder (see request_checks.h).
#include <cstdio>
#include <cstdlib>

#include "helper/fuzz/request_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const helper_fuzz::Outcome outcome = helper_fuzz::CheckRequest(data, size);
    if (outcome.failed) {
        std::fprintf(stderr, "request decoder: %s\n", outcome.failed);
        std::abort();
    }
    return 0;
}
