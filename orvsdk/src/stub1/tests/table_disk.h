// A disk model whose geometry, device and partition list a test sets, and
// the partition rows sfdisk reads back from an MBR image.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/partbas.h"
#include "testing/tools.h"

namespace {

// The partition lines of `sfdisk -d`, without the header.
inline std::vector<std::string> DumpLines(const std::string& image) {
    std::string out;
    EXPECT_EQ(plat::testing::RunShellStdout(
                  "sfdisk -d " + plat::testing::Quote(image) + " 2>/dev/null", &out),
              0);
    std::vector<std::string> lines;
    // Each row is cut from "start=" on, which drops the device name and with it the image path, so
    // rows from different files compare equal. After a last line without a newline `at` is npos,
    // and the next find ends the loop.
    for (size_t at = out.find("start="); at != std::string::npos; at = out.find("start=", at)) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return lines;
}

// Teletype lines of the running operation.
inline std::vector<std::string> g_lines;
// Lines pile up in g_lines and nothing here clears it, so a test that looks at one operation
// empties it first. Being in an unnamed namespace, the list is separate for each source file that
// includes this header.
inline uint32_t CaptureTeletype(void*, uint32_t, uint32_t, const char* text, int) {
    g_lines.emplace_back(text);
    return 0;
}

// A 512-byte sector of an image file; shorter past its end.
inline std::vector<uint8_t> ReadSector(const std::string& image, uint64_t sector) {
    // An unreadable file and a sector at or past the end both give an empty vector, so a caller
    // checks the size before indexing.
    std::vector<uint8_t> bytes(512);
    FILE* f = std::fopen(image.c_str(), "rb");
    if (f == nullptr) {
        return {};
    }
    std::fseek(f, long(sector * 512), SEEK_SET);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
}

// A disk whose geometry, device and list the test sets.
class TableDisk : public CDisk {
public:
    // `heads` and `spt` must not be zero, as the cylinder count divides by their product and
    // rounds down: 204800 sectors at 255 heads and 63 sectors give 12 cylinders. The logical
    // geometry has fixed cylinders of 2 * 2048 = 4096 sectors, 50 for the same disk.
    TableDisk(uint64_t sectors, uint32_t heads, uint32_t spt) {
        DiskType = kDiskMbr;
        m_physical = {sectors / (uint64_t(heads) * spt), heads, spt, 512, sectors};
        m_logical = {sectors / 4096, 2, 2048, 512, sectors};
        m_info.set_u64(_DISK_INFO::kOffChsSectors, sectors);
        m_info.set_u64(_DISK_INFO::kOffFullSectors, sectors);
        // Sector 0 stays out of the usable range because it holds the MBR; the last usable sector
        // is inclusive.
        m_firstUsable = 1;
        m_lastUsable = sectors - 1;
    }
    void SetBlock(api::IDeviceRWBlock* block) { m_pDiskRWBlock = block; }
    // Only the physical geometry changes, and the logical one stays at 512 bytes.
    void SetSectorSize(uint32_t bytes) { m_physical.bytesPerSector = bytes; }
    void SetStyle(uint32_t style) { DiskType = style; }
    void SetEprSettings(int toCylinderStart, uint32_t offset) {
        m_eprToCylinderStart = toCylinderStart;
        m_eprOffset = offset;
    }
    CBasicVolume* Add(uint64_t first, uint64_t last, uint8_t slot = kNoSlot) {
        tag_Partition e{};
        e.type = 7;
        e.firstSector = first;
        e.lastSector = last;
        // The slot sits in the top three bits of the flags, so slot 2 adds 64; a value above 7
        // would lose its high bits in the cast.
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | slot << 5);
        auto* p = new CBasicVolume();
        EXPECT_EQ(p->Create(this, &e), 0u);
        // The list keeps the order of the calls, so a test adds partitions in the order it wants
        // them. A failed Create is reported, yet the object is still appended.
        AddTail(p);
        return p;
    }
    CExtendedPartition* AddExtended(uint64_t first, uint64_t last) {
        tag_Partition e{};
        e.type = 0x0F;
        e.firstSector = first;
        e.lastSector = last;
        e.flags = uint8_t(kEntryPrimary | kEntryFromFDisk | kNoSlot << 5);
        auto* ext = new CExtendedPartition();
        EXPECT_EQ(ext->Create(this, &e), 0u);
        AddTail(ext);
        // The disk refers to one extended partition, so a second call replaces the first here
        // although both stay in the list.
        m_pExtended = ext;
        return ext;
    }
    // `ext` comes from AddExtended. The logical partition is handed to it and not to the disk's
    // own list, and its flags leave out kEntryPrimary.
    CBasicVolume* AddLogical(CExtendedPartition* ext, uint64_t first, uint64_t last,
                             uint8_t type = 0x83) {
        tag_Partition e{};
        e.type = type;
        e.firstSector = first;
        e.lastSector = last;
        e.flags = uint8_t(kEntryFromFDisk | kNoSlot << 5);
        auto* p = new CBasicVolume();
        EXPECT_EQ(p->Create(this, &e), 0u);
        EXPECT_EQ(ext->AddPartition(p), 0u);
        return p;
    }
};

}  // namespace
