// One input of the ReFS 1.x file-system harness, shared by the libFuzzer
// harness and the regression test that replays what it found.
//
// The input patches a volume our formatter made at start-up (1 GiB, a
// folder and files put through the driver): its boot sectors, superblocks,
// checkpoint records or any of its metadata pages, optionally sealed again
// (the page CRC-64 in every reference that held the old one, the
// self-checksums of superblocks and records) so that the crafted content
// gets past the checksums. The patched volume is then checked (CheckRefs)
// and mounted with writes suppressed on a read-only device, its tree
// walked and every file read.
//
// Rules: nothing reads past the device; nothing is written to it; the check
// answers as the framework wants (0 with a summary status of 0 or 2, or a
// failure with status 1); the teardown gives every byte back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/api/time.h"
#include "core/string_manager.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/fuzz/refs1_fuzz_input.h"
#include "vozd/src/refs/fuzz/refs_sparse_device.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_check.h"
#include "vozd/src/refs/refs1_fs.h"

namespace refs1_fs_fuzz {

using namespace VOZD;

constexpr uint64_t kImageBytes = uint64_t{1} << 30;
constexpr uint32_t kPage = 16384;
// Bounds of the harness's own walk.
constexpr uint32_t kMostEntries = 256;
constexpr uint32_t kMostDepth = 32;
constexpr size_t kMostRead = 256 * 1024;

using refs_fuzz::Chunks;
using refs_fuzz::FillVolume;
using refs_fuzz::FixedClock;
using refs_fuzz::kChunk;
using refs_fuzz::SparseDevice;
using refs_fuzz::Utf16;

// The volume and what the harness knows of it.
struct Image {
    Chunks chunks;
    api::IBaseStringManager* strings = nullptr;
    std::vector<uint64_t> superblocks;  // pages
    std::vector<uint64_t> records;      // checkpoint record pages
    std::vector<uint64_t> pages;        // other metadata pages (self-addressed)
    uint32_t files = 0;                 // the files put
    std::string failure;                // why the image could not be made
    bool ok = false;
};

inline uint64_t PageCount() {
    return (kImageBytes / kPage) & ~uint64_t{4095};
}

// The volume: formatted, filled, and its metadata pages listed.
inline Image MakeImage(api::IMemoryManager* mm) {
    Image image;
    image.strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
    if (image.strings == nullptr) {
        image.failure = "no string manager";
        return image;
    }
    SparseDevice device(nullptr, kImageBytes, true);
    FixedClock clock;
    CEmptyMessage sink;
    Result r = FormatReFs(mm, &device, image.strings, &clock, &sink, nullptr, 512, 0x10000,
                          kNameUtf16, nullptr, 0, nullptr, nullptr);
    if (r != api::kOk) {
        image.failure = "format: " + std::to_string(r);
        return image;
    }
    r = FillVolume(CreateFsRefs1, mm, image.strings, &clock, &device, &image.files);
    if (r != api::kOk) {
        image.failure = "fill: " + std::to_string(r);
        return image;
    }
    image.chunks = device.Flatten();
    const uint64_t pageCount = PageCount();
    image.superblocks = {kRefs1SuperBlockPage, pageCount - 2, pageCount - 3};
    SparseDevice reader(&image.chunks, kImageBytes, false);
    std::set<uint64_t> records;
    for (uint64_t s : image.superblocks) {
        const std::vector<uint8_t> p = reader.Page(s);
        for (uint32_t i = 0; i < 2; ++i) {
            const uint64_t c =
                refs1_fuzz::Le64(p.data() + offsetof(SmsSuperBlock1, Checkpoints) + 8 * i);
            if (c < pageCount) {
                records.insert(c);
            }
        }
    }
    image.records.assign(records.begin(), records.end());
    std::set<uint64_t> seen;
    for (const auto& [chunk, bytes] : image.chunks) {
        const uint64_t page = chunk / (kPage / kChunk);
        if (chunk % (kPage / kChunk) != 0 || !seen.insert(page).second) {
            continue;
        }
        if (refs1_fuzz::Le64(bytes.data()) != page || records.count(page) != 0 ||
            std::find(image.superblocks.begin(), image.superblocks.end(), page) !=
                image.superblocks.end()) {
            continue;
        }
        image.pages.push_back(page);
    }
    image.ok = !image.pages.empty() && !image.records.empty() && image.files == 3;
    if (!image.ok) {
        image.failure = "no pages, records or files";
    }
    return image;
}

// Seals a superblock or a checkpoint record again with the engine's own
// self-checksum (offsets from the page, checked to fit).
inline void SealSelf(CFileSystemRefs1* sealer, SparseDevice* device, uint64_t page,
                     bool superblock) {
    std::vector<uint8_t> p = device->Page(page);
    uint32_t offset;
    uint32_t length;
    const size_t at = superblock ? offsetof(SmsSuperBlock1, SelfChecksumOffset)
                                 : offsetof(SmsCheckpointRecord1, SelfChecksumOffset);
    std::memcpy(&offset, p.data() + at, 4);
    std::memcpy(&length, p.data() + at + 4, 4);
    if (offset > kPage || length > kPage - offset || length < 16) {
        return;
    }
    (void)sealer->ComputeOrVerifySelfChecksumBlock(sealer->GetVolumeContext(), p.data(), kPage,
                                                   page, offset, length, false);
    device->SetPage(page, p);
}

// After a page changed: every reference holding its old CRC-64 gets the
// new one, and the pages that hold them are sealed in turn, up to the
// self-checksummed records.
inline void Seal(CFileSystemRefs1* sealer, const Image& image, SparseDevice* device, uint64_t page,
                 const uint8_t oldCrc[8], uint32_t depth) {
    for (uint64_t s : image.superblocks) {
        if (s == page) {
            SealSelf(sealer, device, page, true);
            return;
        }
    }
    for (uint64_t r : image.records) {
        if (r == page) {
            SealSelf(sealer, device, page, false);
            return;
        }
    }
    uint8_t newCrc[8];
    const std::vector<uint8_t> now = device->Page(page);
    if (depth > 8 || !refs1_fuzz::PageCrc(now.data(), newCrc) ||
        std::memcmp(newCrc, oldCrc, 8) == 0) {
        return;
    }
    std::vector<uint64_t> holders(image.pages);
    holders.insert(holders.end(), image.records.begin(), image.records.end());
    for (uint64_t h : holders) {
        if (h == page) {
            continue;
        }
        std::vector<uint8_t> p = device->Page(h);
        uint8_t hOld[8];
        if (!refs1_fuzz::PageCrc(p.data(), hOld)) {
            continue;
        }
        bool changed = false;
        for (uint32_t at = 0; at + 8 <= kPage; at += 8) {
            if (std::memcmp(p.data() + at, oldCrc, 8) == 0) {
                std::memcpy(p.data() + at, newCrc, 8);
                changed = true;
            }
        }
        if (changed) {
            device->SetPage(h, p);
            Seal(sealer, image, device, h, hOld, depth + 1);
        }
    }
}

// The harness's own walk of a mounted volume: every entry opened, every
// file read, within the harness's bounds.
inline void WalkAndRead(CFileSystem* fs) {
    CDir* root = fs->GetRoot();
    if (root == nullptr) {
        return;
    }
    struct Frame {
        CDir* dir;
        CEntryNumerator* numerator;
    };
    std::vector<Frame> stack;
    CEntryNumerator* first = nullptr;
    if (root->StartFind(&first, 0) != api::kOk || first == nullptr) {
        return;
    }
    stack.push_back({root, first});
    std::vector<uint8_t> buffer(64 * 1024);
    uint32_t entries = 0;
    FileInfo info;
    while (!stack.empty()) {
        Frame& top = stack.back();
        std::memset(&info, 0, sizeof(info));
        const bool more =
            entries < kMostEntries && top.dir->FindNext(top.numerator, &info) == api::kOk;
        if (!more) {
            top.numerator->Destroy();
            if (stack.size() > 1) {
                stack[stack.size() - 2].dir->CloseDir(top.dir);
            }
            stack.pop_back();
            continue;
        }
        ++entries;
        const uint32_t length = std::min<uint32_t>(info.nameLength, sizeof(info.name) / 2);
        if ((info.attributes & 0x10) != 0) {
            CDir* child = nullptr;
            if (stack.size() < kMostDepth &&
                top.dir->OpenDir(info.nameKind, info.name, length, &child) == api::kOk &&
                child != nullptr) {
                CEntryNumerator* numerator = nullptr;
                if (child->StartFind(&numerator, 0) == api::kOk && numerator != nullptr) {
                    stack.push_back({child, numerator});
                } else {
                    top.dir->CloseDir(child);
                }
            }
            continue;
        }
        CFSObject* object = nullptr;
        if (top.dir->Open(info.nameKind, info.name, length, &object, nullptr) != api::kOk ||
            object == nullptr) {
            continue;
        }
        FileInfo read;
        (void)object->GetObjectInfo(&read);
        if (object->IsFile()) {
            auto* file = static_cast<CFile*>(object);
            uint64_t size = 0;
            uint64_t valid = 0;
            uint64_t allocated = 0;
            (void)file->GetSize(&size, &valid, &allocated);
            for (uint64_t at = 0; at < std::min<uint64_t>(size, kMostRead); at += buffer.size()) {
                size_t done = 0;
                if (file->Read(at, &done, buffer.data(), buffer.size()) != api::kOk) {
                    break;
                }
            }
            MapInfo map = {};
            (void)file->GetMap(0, 1, 0, &map);
        }
        top.dir->Close(object);
    }
}

// Bytes in use by the manager (the harness's leak check).
inline uint64_t InUse(api::IMemoryManager* mm) {
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    return stat.bytesInUse;
}

// The input: byte 0 options (bit 0 seal patched pages, bit 1 skip the
// driver's mount after the check); then records {kind, index, offset u16,
// length, bytes}: kind 0 the primary boot sector, 1 a superblock copy, 2 a
// checkpoint record, 3 any other metadata page, 4 the boot sector's copy
// in the last 512 bytes. Returns what broke, or null. With rules false
// only memory safety is asked for (the sanitizers').
inline const char* RunInput(const Image& image, api::IMemoryManager* mm, const uint8_t* data,
                            size_t size, bool rules = true, CHKDSK_INFO* summary = nullptr,
                            Result* checked = nullptr) {
    if (!image.ok || size == 0) {
        return nullptr;
    }
    const uint8_t options = data[0];
    const bool seal = (options & 1) != 0;
    const bool mount = (options & 2) == 0;
    const uint64_t before = InUse(mm);

    SparseDevice device(&image.chunks, kImageBytes, false);
    {
        CFileSystemRefs1* sealer =
            seal ? CFileSystemRefs1::Create(mm, nullptr, nullptr, nullptr) : nullptr;
        size_t pos = 1;
        while (pos + 5 <= size) {
            const uint8_t kind = data[pos] % 5;
            const uint8_t index = data[pos + 1];
            uint32_t offset = uint32_t(data[pos + 2]) | uint32_t(data[pos + 3]) << 8;
            size_t length = data[pos + 4];
            pos += 5;
            length = std::min(length, size - pos);
            if (kind == 0 || kind == 4) {
                offset %= 512;
                length = std::min<size_t>(length, 512 - offset);
                const uint64_t base = kind == 0 ? 0 : kImageBytes - 512;
                device.Patch(base + offset, data + pos, length);
                pos += length;
                continue;
            }
            const std::vector<uint64_t>& targets = kind == 1   ? image.superblocks
                                                   : kind == 2 ? image.records
                                                               : image.pages;
            if (targets.empty()) {
                pos += length;
                continue;
            }
            const uint64_t page = targets[index % targets.size()];
            offset %= kPage;
            length = std::min<size_t>(length, kPage - offset);
            const std::vector<uint8_t> old = device.Page(page);
            uint8_t oldCrc[8] = {};
            const bool crc = refs1_fuzz::PageCrc(old.data(), oldCrc);
            device.Patch(page * kPage + offset, data + pos, length);
            pos += length;
            if (sealer != nullptr && crc) {
                Seal(sealer, image, &device, page, oldCrc, 0);
            }
        }
        if (sealer != nullptr) {
            sealer->Destroy();
        }
    }
    device.writes = 0;

    FixedClock clock;
    CEmptyMessage sink;
    CHKDSK_INFO info = {};
    const Result check =
        CheckRefs(mm, &device, image.strings, &clock, &sink, nullptr, nullptr, &info);
    if (summary != nullptr) {
        *summary = info;
    }
    if (checked != nullptr) {
        *checked = check;
    }
    if (mount) {
        auto* fs =
            static_cast<CFileSystemRefs1*>(CreateFsRefs1(mm, image.strings, &clock, nullptr));
        if (fs != nullptr) {
            fs->SetVolumeFlags(kRefs1WritesSuppressed);
            api::IDeviceRWBlock* devices[1] = {&device};
            uint64_t status = 0;
            if (fs->Init(devices, 1, 0, &status) == api::kOk) {
                WalkAndRead(fs);
            }
            fs->Destroy();
        }
    }
    if (!rules) {
        return nullptr;
    }
    if (device.pastEnd != 0) {
        return "a read past the end of the device";
    }
    if (device.writes != 0) {
        return "the device was written";
    }
    if (check == api::kOk ? (info.Status != kCheckClean && info.Status != kCheckErrorsLeft)
                          : info.Status != kCheckNotSupported) {
        return "the check's answer and its summary disagree";
    }
    if (InUse(mm) != before) {
        return "the teardown kept memory";
    }
    return nullptr;
}

}  // namespace refs1_fs_fuzz
