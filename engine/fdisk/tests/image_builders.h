// Small images built byte by byte, for damage that the tools would not make.
#pragma once

#include <cstring>
#include <vector>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"

namespace fdisk_test {

inline void PutSlot(std::vector<uint8_t>& b, uint64_t sector, int k, uint8_t type, uint32_t start,
                    uint32_t count, uint8_t status = 0) {
    uint8_t* p = b.data() + sector * 512 + 446 + 16 * k;
    p[0] = status;
    p[4] = type;
    fdisk::StoreLe32(p + 8, start);
    fdisk::StoreLe32(p + 12, count);
    b[sector * 512 + 510] = 0x55;
    b[sector * 512 + 511] = 0xAA;
}

// Recomputes the array and header CRCs of the copies at LBA 1 and the end.
inline void FixGptCrcs(std::vector<uint8_t>& b) {
    const uint64_t total = b.size() / 512;
    for (uint64_t lba : {uint64_t{1}, total - 1}) {
        uint8_t* h = b.data() + lba * 512;
        if (std::memcmp(h, "EFI PART", 8) != 0) {
            continue;
        }
        uint64_t entryLba = fdisk::LoadLe64(h + 72);
        uint64_t bytes = uint64_t{fdisk::LoadLe32(h + 80)} * fdisk::LoadLe32(h + 84);
        if (entryLba < total && bytes <= (total - entryLba) * 512) {
            fdisk::StoreLe32(h + 88, CalculateCrc32(b.data() + entryLba * 512, bytes));
        }
        uint32_t size = fdisk::LoadLe32(h + 12);
        if (size >= 92 && size <= 512) {
            fdisk::StoreLe32(h + 16, fdisk::GptHeaderCrc(h, size));
        }
    }
}

// A protective MBR and both GPT copies with one basic data partition.
inline std::vector<uint8_t> MakeGptImage(uint64_t size, uint32_t entries, uint64_t start,
                                         uint64_t end, uint64_t first = 34, uint64_t last = 0) {
    std::vector<uint8_t> b(size);
    const uint64_t total = size / 512;
    PutSlot(b, 0, 0, 0xEE, 1, uint32_t(total - 1));
    if (last == 0) {
        last = total - 34;
    }
    uint8_t* array = b.data() + 2 * 512;
    fdisk::EfiPartitionEntry e{};
    e.PartitionTypeGUID = fdisk::EfiPartTypeBasicDataGuid;
    e.UniquePartitionGUID = {0x12345678, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
    e.StartingLBA = start;
    e.EndingLBA = end;
    fdisk::StoreGptEntry(array, e);
    std::memcpy(b.data() + (total - 33) * 512, array, 32 * 512);
    for (int copy = 0; copy < 2; ++copy) {
        fdisk::EfiPartitionTableHeader h{};
        std::memcpy(h.Signature, "EFI PART", 8);
        h.Revision = fdisk::kGptRevision;
        h.HeaderSize = 92;
        h.MyLBA = copy == 0 ? 1 : total - 1;
        h.AlternateLBA = copy == 0 ? total - 1 : 1;
        h.FirstUsableLBA = first;
        h.LastUsableLBA = last;
        h.DiskGUID = {0xCAFE, 1, 0x4002, {0x80, 9, 9, 9, 9, 9, 9, 9}};
        h.PartitionEntryLBA = copy == 0 ? 2 : total - 33;
        h.NumberOfPartitionEntries = entries;
        h.SizeOfPartitionEntry = 128;
        fdisk::StoreGptHeader(b.data() + h.MyLBA * 512, h);
    }
    FixGptCrcs(b);
    return b;
}

// An MBR with a primary, an extended partition and three logicals.
inline std::vector<uint8_t> MakeChainImage(uint64_t size) {
    std::vector<uint8_t> b(size);
    const uint32_t total = uint32_t(size / 512);
    PutSlot(b, 0, 0, 0x83, 63, 100, 0x80);
    PutSlot(b, 0, 1, 0x05, 256, total - 256);
    uint32_t ebr = 256;
    for (int i = 0; i < 3; ++i) {
        PutSlot(b, ebr, 0, 0x07, 1, 30);
        if (i < 2) {
            PutSlot(b, ebr, 1, 0x05, (ebr - 256) + 64, 64);
        }
        ebr += 64;
    }
    return b;
}

// A driver descriptor, the map entry and two partitions.
inline std::vector<uint8_t> MakeAptImage(uint64_t size) {
    std::vector<uint8_t> b(size);
    const uint32_t blocks = uint32_t(size / 512);
    fdisk::StoreBe16(b.data(), 0x4552);
    fdisk::StoreBe16(b.data() + 2, 512);
    fdisk::StoreBe32(b.data() + 4, blocks);
    struct Entry {
        uint32_t start, count;
        const char* type;
    };
    const Entry entries[] = {{1, 63, "Apple_partition_map"},
                             {64, 1000, "Apple_HFS"},
                             {1064, blocks - 1064, "Apple_Free"}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* p = b.data() + 512 * (i + 1);
        fdisk::StoreBe16(p, 0x504D);
        fdisk::StoreBe32(p + 4, 3);
        fdisk::StoreBe32(p + 8, entries[i].start);
        fdisk::StoreBe32(p + 12, entries[i].count);
        std::memcpy(p + 16, "part", 4);
        std::memcpy(p + 48, entries[i].type, std::strlen(entries[i].type));
    }
    return b;
}

}  // namespace fdisk_test
