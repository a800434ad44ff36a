// libFuzzer harness: an input is the head of an ext2/3/4 volume image; the
// device reads zeros past it up to a fixed size, so small inputs describe
// whole volumes. A read-only device is mounted first: nothing may be written
// to it. Then a writable copy is mounted, which replays a pending journal,
// and its tree is walked (each directory once) and every file read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"

namespace {

constexpr uint64_t kDeviceBytes = 8u << 20;

void MountAndWalk(vozd_fuzz::PagedImage* device) {
    const vozd_fuzz::Services& s = vozd_fuzz::Shared();
    api::IDeviceRWBlock* devices[1] = {device};
    VOZD::CVOZD facade(s.mm, VOZD::UInterface{s.mm, s.strings, s.log, nullptr, s.clock});
    uint64_t type = 0;
    if (facade.Init(devices, 1, VOZD::kFsExt2, &type, 0, nullptr) == api::kOk) {
        vozd_fuzz::WalkTree(facade, s.strings);
        vozd_fuzz::AskVolume(facade);
    }
    facade.Dtor();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t head = std::min<size_t>(size, kDeviceBytes);
    vozd_fuzz::PagedImage readOnly(kDeviceBytes, vozd_fuzz::Writes::kReadOnly);
    readOnly.Poke(0, data, head);
    MountAndWalk(&readOnly);
    if (readOnly.WritesTried() != 0) {
        std::abort();  // a read-only device was written
    }
    vozd_fuzz::PagedImage writable(kDeviceBytes, vozd_fuzz::Writes::kKept);
    writable.Poke(0, data, head);
    MountAndWalk(&writable);
    return 0;
}
