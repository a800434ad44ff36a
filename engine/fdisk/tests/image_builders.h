// Small images built byte by byte, for damage that the tools would not make.
// Every field is put at its published offset with the stores and the CRC
// below, never with the library's own, so that an offset or checksum the
// reader and the writer got wrong together still shows.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/guid_text.h"

namespace fdisk_test {

inline void Le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
inline void Le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
inline void Be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (24 - 8 * i));
    }
}
inline uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetLe64(const uint8_t* p) {
    return uint64_t(GetLe32(p)) | uint64_t(GetLe32(p + 4)) << 32;
}

// CRC-32 of zlib and the GPT (reflected polynomial 0xEDB88320), from its
// own table.
inline uint32_t Crc32(const uint8_t* data, size_t length) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// A GUID in its on-disk order: the first three fields little-endian.
inline void PutGuid(uint8_t* p, const core::GUID& g) {
    Le32(p, g.Data1);
    Le16(p + 4, g.Data2);
    Le16(p + 6, g.Data3);
    std::memcpy(p + 8, g.Data4, 8);
}

// MBR slot k (16 bytes from 446) of the table at `sector`, and its 0x55AA.
inline void PutSlot(std::vector<uint8_t>& b, uint64_t sector, int k, uint8_t type, uint32_t start,
                    uint32_t count, uint8_t status = 0) {
    uint8_t* p = b.data() + sector * 512 + 446 + 16 * k;
    p[0] = status;
    p[4] = type;
    Le32(p + 8, start);
    Le32(p + 12, count);
    b[sector * 512 + 510] = 0x55;
    b[sector * 512 + 511] = 0xAA;
}

// One 128-byte GPT entry.
inline void PutGptEntry(uint8_t* p, const core::GUID& type, const core::GUID& unique,
                        uint64_t first, uint64_t last, uint64_t attributes = 0) {
    std::memset(p, 0, 128);
    PutGuid(p, type);
    PutGuid(p + 16, unique);
    Le64(p + 32, first);
    Le64(p + 40, last);
    Le64(p + 48, attributes);
}

// Recomputes the array and header CRCs of the copies at LBA 1 and the end.
inline void FixGptCrcs(std::vector<uint8_t>& b) {
    const uint64_t total = b.size() / 512;
    for (uint64_t lba : {uint64_t{1}, total - 1}) {
        uint8_t* h = b.data() + lba * 512;
        if (std::memcmp(h, "EFI PART", 8) != 0) {
            continue;
        }
        const uint64_t entryLba = GetLe64(h + 72);
        const uint64_t bytes = uint64_t{GetLe32(h + 80)} * GetLe32(h + 84);
        if (entryLba < total && bytes <= (total - entryLba) * 512) {
            Le32(h + 88, Crc32(b.data() + entryLba * 512, bytes));
        }
        const uint32_t size = GetLe32(h + 12);
        if (size >= 92 && size <= 512) {
            Le32(h + 16, 0);
            Le32(h + 16, Crc32(h, size));
        }
    }
}

// The basic data type, a partition and a disk GUID, in their text forms
// ebd0a0a2-b9e5-4433-87c0-68b6b72699c7, 12345678-9abc-4def-8001-020304050607
// and 0000cafe-0001-4002-8009-090909090909.
inline constexpr core::GUID kBasicDataType = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
inline constexpr core::GUID kTestPartitionId = {
    0x12345678, 0x9ABC, 0x4DEF, {0x80, 1, 2, 3, 4, 5, 6, 7}};
inline constexpr core::GUID kTestDiskId = {0xCAFE, 1, 0x4002, {0x80, 9, 9, 9, 9, 9, 9, 9}};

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
    PutGptEntry(array, kBasicDataType, kTestPartitionId, start, end);
    std::memcpy(b.data() + (total - 33) * 512, array, 32 * 512);
    for (int copy = 0; copy < 2; ++copy) {
        const uint64_t my = copy == 0 ? 1 : total - 1;
        uint8_t* h = b.data() + my * 512;
        std::memcpy(h, "EFI PART", 8);
        Le32(h + 8, 0x00010000);  // revision 1.0
        Le32(h + 12, 92);
        Le64(h + 24, my);
        Le64(h + 32, copy == 0 ? total - 1 : 1);
        Le64(h + 40, first);
        Le64(h + 48, last);
        PutGuid(h + 56, kTestDiskId);
        Le64(h + 72, copy == 0 ? 2 : total - 33);
        Le32(h + 80, entries);
        Le32(h + 84, 128);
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

// A driver descriptor, the map entry and two partitions (big-endian; the
// descriptor's signature "ER" and block size at 0 and 2, the block count at
// 4; each map entry "PM" at 0, the map's entry count at 4, start and count
// at 8 and 12, name at 16, type at 48).
inline std::vector<uint8_t> MakeAptImage(uint64_t size) {
    std::vector<uint8_t> b(size);
    const uint32_t blocks = uint32_t(size / 512);
    Be16(b.data(), 0x4552);
    Be16(b.data() + 2, 512);
    Be32(b.data() + 4, blocks);
    struct Entry {
        uint32_t start, count;
        const char* type;
    };
    const Entry entries[] = {{1, 63, "Apple_partition_map"},
                             {64, 1000, "Apple_HFS"},
                             {1064, blocks - 1064, "Apple_Free"}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* p = b.data() + 512 * (i + 1);
        Be16(p, 0x504D);
        Be32(p + 4, 3);
        Be32(p + 8, entries[i].start);
        Be32(p + 12, entries[i].count);
        std::memcpy(p + 16, "part", 4);
        std::memcpy(p + 48, entries[i].type, std::strlen(entries[i].type));
    }
    return b;
}

}  // namespace fdisk_test
