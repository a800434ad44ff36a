// One input of the ReFS 3.x file-system harness, shared by the libFuzzer
// harness and the regression test that replays what it found.
//
// The input patches a volume our formatter made at start-up (512 MiB,
// 4 KiB clusters, a folder and files put through the driver): its boot
// sector, superblock copies, checkpoint records or any cluster the metadata
// survey found. The patched volume is then checked (CheckRefs3), mounted
// read-only and walked with every file read, and surveyed.
//
// Rules: nothing reads past the device; nothing is written to it; the check
// answers as the framework wants (0 with a summary status of 0 or 2, or a
// failure with a status of 1); everything is given back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/memory.h"
#include "core/string_manager.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/fuzz/refs_sparse_device.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs_check_walk.h"

namespace refs3_fs_fuzz {

using namespace VOZD;
using refs_fuzz::Chunks;
using refs_fuzz::FixedClock;
using refs_fuzz::SparseDevice;

constexpr uint64_t kImageBytes = uint64_t{512} << 20;
constexpr uint32_t kCluster = 4096;
// One patch: kind (boot, superblock, record, metadata cluster), which one,
// the offset inside it, the length, then the bytes.
constexpr size_t kPatchHead = 6;

struct Image {
    Chunks chunks;
    api::IBaseStringManager* strings = nullptr;
    std::vector<uint64_t> superblocks;  // clusters
    std::vector<uint64_t> records;      // checkpoint record clusters
    std::vector<uint64_t> metadata;     // clusters the survey read
    uint32_t files = 0;
    std::string failure;
    bool ok = false;
};

inline uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

inline Image MakeImage(api::IMemoryManager* mm) {
    Image image;
    image.strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
    if (image.strings == nullptr) {
        image.failure = "no string manager";
        return image;
    }
    SparseDevice device(nullptr, kImageBytes, true, kCluster);
    FixedClock clock;
    CEmptyMessage sink;
    const OptFormat options{};
    Result r = FormatReFs3(mm, &device, image.strings, &clock, &sink, nullptr, 512, kCluster,
                           kNameUtf16, nullptr, 0, nullptr, &options);
    if (r != api::kOk) {
        image.failure = "format: " + std::to_string(r);
        return image;
    }
    r = refs_fuzz::FillVolume(CreateFsRefs3, mm, image.strings, &clock, &device, &image.files);
    if (r != api::kOk) {
        image.failure = "fill: " + std::to_string(r);
        return image;
    }
    image.chunks = device.Flatten();
    const uint64_t clusters = kImageBytes / kCluster;
    image.superblocks = {30, clusters - 2, clusters - 3};
    SparseDevice reader(&image.chunks, kImageBytes, false, kCluster);
    const std::vector<uint8_t> super = reader.Page(30);
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t c = Le64(super.data() + 0xC0 + 8 * i);
        if (c < clusters) {
            image.records.push_back(c);
        }
    }
    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t shift = 0;
    uint64_t outside = 0;
    r = Refs3GetVolumeMetaBitmap(mm, &reader, &sink, &bitmap, &bits, &shift, &outside);
    if (r != api::kOk || bitmap == nullptr) {
        image.failure = "survey: " + std::to_string(r);
        return image;
    }
    for (uint64_t c = 0; c < bits; ++c) {
        if ((bitmap[c / 8] >> (c % 8)) & 1) {
            image.metadata.push_back(c);
        }
    }
    mm->Free(bitmap);
    image.ok = image.records.size() == 2 && !image.metadata.empty() && image.files == 3;
    if (!image.ok) {
        image.failure = "no records, metadata or files";
    }
    return image;
}

// Applies the input's patches to the device (the harness's own changes,
// not counted as writes).
inline void ApplyPatches(const Image& image, SparseDevice* device, const uint8_t* data,
                         size_t size) {
    size_t at = 0;
    while (at + kPatchHead <= size) {
        const uint8_t kind = data[at] % 4;
        const uint16_t which = uint16_t(data[at + 1] | (data[at + 2] << 8));
        const uint16_t offset = uint16_t(data[at + 3] | (data[at + 4] << 8));
        size_t length = data[at + 5];
        at += kPatchHead;
        length = std::min(length, size - at);
        uint64_t base = 0;
        uint32_t room = kCluster;
        switch (kind) {
            case 0:
                room = 512;
                break;
            case 1:
                base = image.superblocks[which % image.superblocks.size()] * kCluster;
                break;
            case 2:
                base = image.records[which % image.records.size()] * kCluster;
                break;
            default:
                base = image.metadata[which % image.metadata.size()] * kCluster;
                break;
        }
        const uint32_t inside = offset % room;
        device->Patch(base + inside, data + at, std::min<size_t>(length, room - inside));
        at += length;
    }
}

// Runs one input; null when every rule held, else the rule broken.
inline const char* RunInput(const Image& image, api::IMemoryManager* mm, const uint8_t* data,
                            size_t size) {
    SparseDevice device(&image.chunks, kImageBytes, false, kCluster);
    ApplyPatches(image, &device, data, size);
    FixedClock clock;
    CEmptyMessage sink;

    CHKDSK_INFO info{};
    const OptCheck options{};
    const Result checked =
        CheckRefs3(mm, &device, image.strings, &clock, &sink, nullptr, &options, &info);
    if (checked == api::kOk && info.Status != kCheckClean && info.Status != kCheckErrorsLeft) {
        return "a check that ran answered neither clean nor errors left";
    }
    if (checked != api::kOk && info.Status != kCheckNotSupported) {
        return "a check that could not run gave a status";
    }

    CFileSystem* fs = CreateFsRefs3(mm, image.strings, &clock, nullptr);
    if (fs == nullptr) {
        return "no memory for the volume";
    }
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t report = 0;
    if (fs->Init(devices, 1, CFileSystemRefs::kRefs3MountReadOnly, &report) == api::kOk &&
        fs->GetRoot() != nullptr) {
        CHKDSK_INFO counts{};
        RefsCheckWalk walk(mm, nullptr, &counts, 32, 4096);
        walk.Walk(&sink, fs->GetRoot());
    }
    fs->Destroy();

    uint8_t* bitmap = nullptr;
    uint64_t bits = 0;
    uint32_t shift = 0;
    uint64_t outside = 0;
    if (Refs3GetVolumeMetaBitmap(mm, &device, &sink, &bitmap, &bits, &shift, &outside) ==
        api::kOk) {
        mm->Free(bitmap);
    }
    if (device.writes != 0) {
        return "something was written to the device";
    }
    if (device.pastEnd != 0) {
        return "something read past the device";
    }
    return nullptr;
}

}  // namespace refs3_fs_fuzz
