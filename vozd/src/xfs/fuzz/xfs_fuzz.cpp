// libFuzzer harness: the input is a sparse 300 MiB XFS image (see
// fuzz_walk.h), mounted read-only and walked. Checksums are left as the
// input has them: the version-4 seeds carry none, so mutations reach every
// structure, and the version-5 seeds exercise the checks.
#include <cstdint>

#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vozd_fuzz::PagedImage image(300u << 20, vozd_fuzz::Writes::kReadOnly);
    image.LoadSparse(data, size);
    vozd_fuzz::MountAndWalk(&image, VOZD::kFsXfs);
    return 0;
}
