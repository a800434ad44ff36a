// libFuzzer harness for edits: the input's first bytes make a GPT disk (its
// entry count, partitions, a hybrid MBR, a damaged copy); the rest are edits
// through the item tree, each over a device whose writes fail from a point
// the input picks. After each edit the disk must read as GPT with the layout
// it had before or the one the same edit gives on a device that takes every
// write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "fdisk/drive_layout.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/fdisk_tree.h"
#include "fuzz_device.h"

namespace {

using fdisk_fuzz::FuzzDevice;

constexpr uint32_t kSector = 512;
constexpr uint64_t kTotal = 16384;  // 8 MiB
constexpr uint64_t kMiBSectors = 2048;

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Next() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
};

// The layout as the engine reads it, or "" when the disk is not GPT.
std::string Describe(api::IBaseMemoryManager* mm, const std::vector<uint8_t>& bytes) {
    FuzzDevice device(bytes, kSector, 12);
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t size = 0;
    std::string text;
    if (GetDriveLayoutEx(&device, mm, nullptr, &layout, &size) == api::kOk && layout != nullptr &&
        layout->PartitionStyle == api::PARTITION_STYLE_GPT) {
        text = "max " + std::to_string(layout->Gpt.MaxPartitionCount);
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const auto& e = layout->PartitionEntry[i];
            if (fdisk::GuidIsZero(e.Gpt.PartitionType)) {
                continue;
            }
            char line[160];
            std::snprintf(line, sizeof line, "|%u %lld %lld %llx", e.PartitionNumber,
                          (long long)e.StartingOffset, (long long)e.PartitionLength,
                          (unsigned long long)e.Gpt.Attributes);
            text += line;
            text.append(reinterpret_cast<const char*>(&e.Gpt.PartitionType),
                        sizeof e.Gpt.PartitionType);
            text.append(reinterpret_cast<const char*>(&e.Gpt.PartitionId),
                        sizeof e.Gpt.PartitionId);
            text.append(reinterpret_cast<const char*>(e.Gpt.Name), sizeof e.Gpt.Name);
        }
    }
    mm->Free(layout);
    if (device.writes != 0) {
        std::abort();  // the normal reader wrote
    }
    return text;
}

// A GPT disk made by the library, with a hybrid MBR and a damaged copy
// when the input asks for them.
bool MakeDisk(api::IBaseMemoryManager* mm, Input* in, std::vector<uint8_t>* bytes) {
    const uint8_t shape = in->Next();
    static const uint32_t kCounts[] = {128, 4, 256, 32};
    const uint32_t count = kCounts[shape & 3];
    const uint32_t parts = 1 + (shape >> 2) % 3;
    const uint64_t arraySectors = (uint64_t{count} * 128 + kSector - 1) / kSector;

    fdisk::MemBuf buffer(mm, api::DriveLayoutExSize(parts));
    auto* l = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
    l->PartitionStyle = api::PARTITION_STYLE_GPT;
    l->PartitionCount = parts;
    l->Gpt.MaxPartitionCount = count;
    l->Gpt.StartingUsableOffset = int64_t((2 + arraySectors) * kSector);
    l->Gpt.UsableLength = int64_t((kTotal - 3 - 2 * arraySectors) * kSector);
    static const core::GUID kTypes[] = {fdisk::EfiPartTypeSystemPartGuid,
                                        fdisk::EfiPartTypeBasicDataGuid,
                                        fdisk::EfiPartTypeBasicDataGuid};
    uint64_t start = kMiBSectors;
    for (uint32_t i = 0; i < parts; ++i) {
        auto& e = l->PartitionEntry[i];
        const uint64_t sectors = (1 + in->Next() % 2) * kMiBSectors;
        e.PartitionStyle = api::PARTITION_STYLE_GPT;
        e.PartitionNumber = i + 1;
        e.StartingOffset = int64_t(start * kSector);
        e.PartitionLength = int64_t(sectors * kSector);
        e.RewritePartition = 1;
        e.Gpt.PartitionType = kTypes[i];
        start += sectors;
    }
    FuzzDevice device(std::vector<uint8_t>(kTotal * kSector), kSector, 12);
    if (SetDriveLayoutEx(&device, mm, nullptr, l) != api::kOk) {
        return false;
    }
    *bytes = device.bytes;
    uint8_t* mbr = bytes->data();
    if ((shape & 0x20) != 0 && parts >= 2) {
        // Slot 0 the 0xEE slot up to the first mirror, then the mirrors.
        auto slot = [&](int k, uint8_t type, uint8_t status, uint64_t first, uint64_t length) {
            uint8_t* s = mbr + 446 + 16 * k;
            std::memset(s, 0, 16);
            s[0] = status;
            s[4] = type;
            for (int b = 0; b < 4; ++b) {
                s[8 + b] = uint8_t(first >> (8 * b));
                s[12 + b] = uint8_t(length >> (8 * b));
            }
        };
        const auto& second = l->PartitionEntry[1];
        const uint64_t mirrored = uint64_t(second.StartingOffset) / kSector;
        slot(0, 0xEE, 0, 1, mirrored - 1);
        slot(1, 0xAF, 0, mirrored, uint64_t(second.PartitionLength) / kSector);
        if (parts == 3) {
            const auto& third = l->PartitionEntry[2];
            slot(2, 0x07, 0x80, uint64_t(third.StartingOffset) / kSector,
                 uint64_t(third.PartitionLength) / kSector);
        }
    }
    if ((shape & 0x40) != 0) {
        std::memset(bytes->data() + (kTotal - 1) * kSector, 0, kSector);  // backup header
    } else if ((shape & 0x80) != 0) {
        std::memset(bytes->data() + kSector, 0, kSector);  // primary header
    }
    return true;
}

// One edit through the item tree: resize or move, delete, or create in a
// free block.
void Edit(api::IBaseMemoryManager* mm, FuzzDevice* device, uint8_t op, uint8_t pick, uint8_t a,
          uint8_t b) {
    fdisk::IFDiskManager* manager = nullptr;
    api::IDeviceRWBlock* list[] = {device};
    if (CreateFDisk(list, 1, mm, nullptr, &manager) != api::kOk || manager == nullptr) {
        return;
    }
    fdisk::IFDiskItem* disk = manager->GetRootItem()->GetChild();
    std::vector<fdisk::IFDiskItem*> children;
    for (fdisk::IFDiskItem* c = disk != nullptr ? disk->GetChild() : nullptr; c != nullptr;
         c = c->GetNext()) {
        children.push_back(c);
    }
    if (!children.empty()) {
        fdisk::IFDiskItem* item = children[pick % children.size()];
        fdisk::FDISK_ITEM info{};
        size_t returned = 0;
        item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
        const int64_t step = 256 * 1024;
        switch (op % 3) {
            case 0: {
                const int64_t length = info.Partition.PartitionLength + int8_t(b) * step;
                fdisk::FDISK_RESIZE_MOVE request{int8_t(a) * step,
                                                 uint64_t(length > step ? length : step)};
                fdisk::FDISK_RESIZE_MOVE answer{};
                item->IoCtl(fdisk::FDISK_IOCTL_RESIZE_MOVE, &request, sizeof request, &answer,
                            sizeof answer, &returned);
                break;
            }
            case 1:
                item->IoCtl(fdisk::FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, &returned);
                break;
            default: {
                fdisk::FDISK_CREATE_VOLUME_BASIC request{uint64_t(a % 4) * uint64_t(step), 0,
                                                         1u + b % 2, fdisk::BASIC_VOLUME_PRIMARY};
                api::PARTITION_INFORMATION_EX made{};
                item->IoCtl(fdisk::FDISK_IOCTL_CREATE_VOLUME_BASIC, &request, sizeof request, &made,
                            sizeof made, &returned);
                break;
            }
        }
    }
    manager->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    Input in{data, size};
    std::vector<uint8_t> bytes;
    if (!MakeDisk(mm, &in, &bytes)) {
        return 0;
    }
    for (int round = 0; round < 4 && in.n >= 5; ++round) {
        const std::string before = Describe(mm, bytes);
        if (before.empty()) {
            std::abort();  // the disk no longer reads as GPT
        }
        const uint8_t op = in.Next();
        const uint8_t pick = in.Next();
        const uint8_t a = in.Next();
        const uint8_t b = in.Next();
        const uint8_t cut = in.Next();

        FuzzDevice whole(bytes, kSector, 12);
        Edit(mm, &whole, op, pick, a, b);
        const std::string after = Describe(mm, whole.bytes);

        FuzzDevice broken(bytes, kSector, 12);
        broken.failFrom = whole.writes == 0 ? 0 : cut % (whole.writes + 1);
        Edit(mm, &broken, op, pick, a, b);
        const std::string now = Describe(mm, broken.bytes);
        if (now != before && now != after) {
            std::abort();  // a cut write left neither table
        }
        bytes = broken.bytes;
    }
    return 0;
}
