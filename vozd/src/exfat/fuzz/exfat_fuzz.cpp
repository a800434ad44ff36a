// libFuzzer harness: an input is the head of an exFAT volume image; the
// device reads zeros past it up to a fixed size, so small inputs describe
// whole volumes. It is mounted, its tree walked (each directory once),
// every file read, the volume information and the metadata map asked for,
// and then checked without the fix flag. None of this may write.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vozd/src/exfat/exfat.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"

namespace {

constexpr uint64_t kDeviceBytes = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vozd_fuzz::Services& s = vozd_fuzz::Shared();
    // Says it is writable, so that a mount that wants to write is seen.
    vozd_fuzz::PagedImage device(kDeviceBytes, vozd_fuzz::Writes::kRefused);
    device.Poke(0, data, std::min<size_t>(size, kDeviceBytes));
    {
        api::IDeviceRWBlock* devices[1] = {&device};
        VOZD::CVOZD facade(s.mm, VOZD::UInterface{s.mm, s.strings, s.log, nullptr, s.clock});
        uint64_t type = 0;
        if (facade.Init(devices, 1, VOZD::kFsExFat, &type, 0, nullptr) == api::kOk) {
            vozd_fuzz::WalkTree(facade, s.strings);
            vozd_fuzz::AskVolume(facade);
        }
        facade.Dtor();
    }
    // A mount that found nothing to change writes nothing; a damaged one may
    // mark itself dirty, which this device refuses: count only what follows.
    device.ForgetWrites();

    uint8_t* bitmap = nullptr;
    uint64_t bits = 0, errors = 0;
    uint32_t shift = 0;
    if (VOZD::ExFatGetVolumeMetaBitmap(s.mm, &device, nullptr, &bitmap, &bits, &shift, &errors) ==
        api::kOk) {
        s.mm->Free(bitmap);
    } else if (bitmap != nullptr) {
        std::abort();  // a failed map hands back no bitmap
    }
    if (device.WritesTried() != 0) {
        std::abort();  // the metadata map only reads
    }

    VOZD::OptCheck options{};
    VOZD::CHKDSK_INFO info{};
    VOZD::CheckExFat(s.mm, &device, s.strings, s.clock, nullptr, s.log, &options, &info);
    if (device.WritesTried() != 0) {
        std::abort();  // a check without the fix flag wrote
    }
    return 0;
}
