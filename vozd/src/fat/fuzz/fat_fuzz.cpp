// libFuzzer harness: an input is a volume image. It is mounted as any FAT
// width, its tree walked (each directory once), every file read with its
// extents and sizes asked for, and the read-only control codes and the
// volume information run; then it is checked, without and with the fix
// flag (the checker repairs nothing). None of this may write to the device,
// and both checks must give the same verdict: clean or errors found when
// they ran to their end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "vozd/src/fat/fat.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/fuzz/fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vozd_fuzz::Services& s = vozd_fuzz::Shared();
    // Says it is writable, so that a reader that wants to write is seen.
    vozd_fuzz::PagedImage device(size, vozd_fuzz::Writes::kRefused);
    device.Poke(0, data, size);
    api::IDeviceRWBlock* devices[1] = {&device};
    {
        VOZD::CVOZD facade(s.mm, VOZD::UInterface{s.mm, s.strings, s.log, nullptr, s.clock});
        uint64_t type = 0;
        const uint64_t mask = VOZD::kFsFat12 | VOZD::kFsFat16 | VOZD::kFsFat32;
        if (facade.Init(devices, 1, mask, &type, 0, nullptr) == api::kOk) {
            vozd_fuzz::WalkLimits limits;
            limits.folders = 4096;
            limits.readBytes = 64u << 20;
            vozd_fuzz::WalkTree(facade, s.strings, limits, [&](VOZD::VOZDFileHandle* handle) {
                // The per-object codes that only look.
                uint8_t in[32] = {};
                void* object = handle->file;
                std::memcpy(in, &object, sizeof(object));
                uint32_t extents[2 + 2 * 64];
                uint8_t small[32];
                size_t returned = 0;
                facade.FsIoControl(51, in, sizeof(in), extents, sizeof(extents), &returned);
                facade.FsIoControl(89, in, 16, small, sizeof(small), &returned);
                facade.FsIoControl(95, in, 16, small, 4, &returned);
            });
            // The volume codes that only look.
            std::vector<uint8_t> out(4096);
            size_t returned = 0;
            uint32_t index = 0;
            uint64_t offset = 0;
            for (const uint64_t code : {1, 12, 16, 19, 21, 29, 40}) {
                facade.FsIoControl(code, nullptr, 0, out.data(), out.size(), &returned);
            }
            for (const uint32_t at : {0u, 7u, 1000u, 0xFFFFFFFFu}) {
                index = at;
                facade.FsIoControl(10, &index, 4, out.data(), out.size(), &returned);
                facade.FsIoControl(13, &index, 4, out.data(), 8, &returned);
            }
            for (const uint64_t at : {uint64_t(0), uint64_t(1) << 20, ~uint64_t(0)}) {
                offset = at;
                facade.FsIoControl(14, &offset, 8, out.data(), 4, &returned);
            }
            vozd_fuzz::AskVolume(facade);
        }
        facade.Dtor();
    }
    api::Result verdict[2] = {};
    uint32_t status[2] = {};
    for (const uint8_t fix : {0, 1}) {
        VOZD::OptCheck options{};
        options.fix = fix;
        VOZD::CHKDSK_INFO info{};
        verdict[fix] =
            VOZD::CheckFat(s.mm, &device, s.strings, s.clock, nullptr, s.log, &options, &info);
        status[fix] = info.Status;
        if (verdict[fix] == api::kOk && info.Status != VOZD::kCheckClean &&
            info.Status != VOZD::kCheckErrorsLeft) {
            std::abort();  // a check that ran to its end without a verdict
        }
    }
    if (verdict[0] != verdict[1] || status[0] != status[1]) {
        std::abort();  // the fix flag, which repairs nothing, changed what was found
    }
    if (device.WritesTried() != 0) {
        std::abort();  // reading wrote
    }
    return 0;
}
