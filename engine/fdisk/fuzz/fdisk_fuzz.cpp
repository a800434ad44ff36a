// libFuzzer harness: an input is a disk image (its first byte picks the
// sector size and medium), put through every reader and the repair by
// CheckReaders (reader_checks.h); a failed check stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/mem_mgr.h"
#include "reader_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    if (const char* failed = fdisk_fuzz::CheckReaders(mm, data, size)) {
        std::fprintf(stderr, "fdisk_fuzz: %s\n", failed);
        std::abort();
    }
    return 0;
}
