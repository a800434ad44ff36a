// What macOS publishes, not what the engine's fdisk reads: the two differ on
// purpose, so that the engine is tested against the system's view.
// - GPT is chosen when any MBR slot has type 0xEE; fdisk wants a protective
//   slot that starts at block 1 and is not marked bootable.
// - A header that does not name its own block is refused and its revision is
//   not looked at; fdisk only warns about the block and wants revision 1.
// - Entries of any size from 128 to 4096 bytes (a multiple of 8) are read;
//   fdisk takes 128-byte entries only.
// - A bad CRC or shape of the primary sends the reader to the backup at the
//   disk's last block (not the primary's AlternateLBA), and nothing is ever
//   written; fdisk repairs the damaged copy and moves a backup the disk has
//   outgrown.
// - An entry outside the disk is left out with a warning; fdisk refuses the
//   whole table.
// - Slices keep their table numbers: GPT entry k is slice k + 1, MBR slots 1
//   to 4 keep theirs (gaps included) and logical partitions count from 5;
//   fdisk numbers MBR partitions one after another.
#include "simmac/partition_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <vector>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/guid_text.h"
#include "base/utf16.h"

namespace plat::simmac {

namespace {

using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;

constexpr size_t kMbrSize = 512;
constexpr size_t kSlotTable = 446;
constexpr uint8_t kProtectiveType = 0xEE;
constexpr uint32_t kMaxGptEntries = 4096;
constexpr uint32_t kMaxEntrySize = 4096;
constexpr size_t kMaxEntryBytes = 4u << 20;
constexpr int kMaxLogical = 256;

// Offsets in the GPT header.
constexpr size_t kHdrSignature = 0, kHdrSize = 12, kHdrCrc = 16, kHdrMyLba = 24,
                 kHdrFirstUsable = 40, kHdrLastUsable = 48, kHdrDiskGuid = 56, kHdrEntriesLba = 72,
                 kHdrEntryCount = 80, kHdrEntrySize = 84, kHdrEntriesCrc = 88, kHdrMinSize = 92;
// Offsets in one GPT entry.
constexpr size_t kEntType = 0, kEntUnique = 16, kEntFirst = 32, kEntLast = 40, kEntAttr = 48,
                 kEntName = 56, kEntMinSize = 128;
// Offsets in one MBR slot.
constexpr size_t kSlotStatus = 0, kSlotType = 4, kSlotStart = 8, kSlotCount = 12;

struct MbrSlot {
    uint8_t status = 0;
    uint8_t type = 0;
    uint32_t start = 0;
    uint32_t count = 0;
};

std::array<MbrSlot, 4> Slots(const uint8_t* sector) {
    std::array<MbrSlot, 4> out;
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t* s = sector + kSlotTable + 16 * i;
        out[i].status = s[kSlotStatus];
        out[i].type = s[kSlotType];
        out[i].start = LoadLe32(s + kSlotStart);
        out[i].count = LoadLe32(s + kSlotCount);
    }
    return out;
}

bool HasBootSignature(const uint8_t* sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

bool IsExtended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// A GPT name: up to `units` little-endian UTF-16 units ending at the first
// zero; a broken surrogate becomes U+FFFD, as macOS shows it.
std::string Utf16Name(const uint8_t* p, size_t units) {
    std::vector<uint16_t> name;
    for (size_t i = 0; i < units && LoadLe16(p + 2 * i) != 0; ++i) {
        name.push_back(LoadLe16(p + 2 * i));
    }
    std::string out;
    base::Utf16ToUtf8(name.data(), name.size(), &out, base::Unpaired::kReplace);
    return out;
}

// Upper-case text of 16 on-disk GUID bytes, as IOMedia shows it.
std::string GuidText(const uint8_t* bytes) {
    base::Guid g;
    base::LoadGuid(bytes, &g);
    return base::GuidString(g, true);
}

uint32_t Crc32(const uint8_t* data, size_t length) {
    return base::Crc32(0, data, length);
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i]) {
            return false;
        }
    }
    return true;
}

class TableReader {
public:
    TableReader(const ReadAt& read, uint64_t disk_bytes, uint32_t block_size)
        : m_read(read), m_bytes(disk_bytes), m_bs(block_size), m_blocks(disk_bytes / block_size) {}

    std::optional<PartitionTable> Run(std::string* error) {
        if (m_bs < 512 || (m_bs & (m_bs - 1)) != 0) {
            m_table.warnings.push_back("block size " + std::to_string(m_bs) +
                                       " is not a power of two of at least 512");
            return m_table;
        }
        if (m_bytes < kMbrSize) {
            return m_table;
        }
        std::vector<uint8_t> mbr(kMbrSize);
        if (!Read(0, mbr.data(), mbr.size(), error)) {
            return std::nullopt;
        }
        if (!HasBootSignature(mbr.data())) {
            return m_table;
        }
        auto slots = Slots(mbr.data());
        bool protective = false;
        for (auto& s : slots) {
            protective |= s.type == kProtectiveType;
        }
        if (protective) {
            if (!ReadGpt(slots, error)) {
                return std::nullopt;
            }
        } else if (!ReadMbr(slots, error)) {
            return std::nullopt;
        }
        return m_table;
    }

private:
    bool Read(uint64_t offset, void* buf, size_t n, std::string* error) {
        if (!m_read(offset, buf, n)) {
            if (error) {
                *error = "cannot read " + std::to_string(n) + " bytes at offset " +
                         std::to_string(offset);
            }
            return false;
        }
        return true;
    }

    void Warn(std::string what) { m_table.warnings.push_back(std::move(what)); }

    // Reads and checks the header at `lba`; false in `valid` with a warning
    // when it is not a sound GPT header.
    bool Header(uint64_t lba, std::vector<uint8_t>* hdr, std::vector<uint8_t>* entries, bool* valid,
                std::string* error) {
        *valid = false;
        const char* which = lba == 1 ? "primary" : "backup";
        hdr->assign(m_bs, 0);
        if (!Read(lba * m_bs, hdr->data(), m_bs, error)) {
            return false;
        }
        const uint8_t* h = hdr->data();
        if (LoadLe64(h + kHdrSignature) != 0x5452415020494645ull) {  // "EFI PART"
            Warn(std::string(which) + " GPT header: no signature");
            return true;
        }
        uint32_t size = LoadLe32(h + kHdrSize);
        if (size < kHdrMinSize || size > m_bs) {
            Warn(std::string(which) + " GPT header: bad header size " + std::to_string(size));
            return true;
        }
        std::vector<uint8_t> copy(h, h + size);
        StoreLe32(copy.data() + kHdrCrc, 0);
        if (Crc32(copy.data(), size) != LoadLe32(h + kHdrCrc)) {
            Warn(std::string(which) + " GPT header: bad CRC");
            return true;
        }
        if (LoadLe64(h + kHdrMyLba) != lba) {
            Warn(std::string(which) + " GPT header: does not name its own block");
            return true;
        }
        uint64_t first = LoadLe64(h + kHdrFirstUsable), last = LoadLe64(h + kHdrLastUsable);
        if (first > last || last >= m_blocks) {
            Warn(std::string(which) + " GPT header: usable range outside the disk");
            return true;
        }
        uint32_t count = LoadLe32(h + kHdrEntryCount), esize = LoadLe32(h + kHdrEntrySize);
        if (count == 0 || count > kMaxGptEntries || esize < kEntMinSize || esize > kMaxEntrySize ||
            esize % 8 != 0 || size_t(count) * esize > kMaxEntryBytes) {
            Warn(std::string(which) + " GPT header: bad entry array shape");
            return true;
        }
        uint64_t elba = LoadLe64(h + kHdrEntriesLba);
        uint64_t ebytes = uint64_t(count) * esize;
        uint64_t eblocks = (ebytes + m_bs - 1) / m_bs;
        if (elba < 1 || elba >= m_blocks || eblocks > m_blocks - elba) {
            Warn(std::string(which) + " GPT header: entry array outside the disk");
            return true;
        }
        entries->assign(size_t(ebytes), 0);
        if (!Read(elba * m_bs, entries->data(), entries->size(), error)) {
            return false;
        }
        if (Crc32(entries->data(), entries->size()) != LoadLe32(h + kHdrEntriesCrc)) {
            Warn(std::string(which) + " GPT: bad entry array CRC");
            return true;
        }
        *valid = true;
        return true;
    }

    bool ReadGpt(const std::array<MbrSlot, 4>& slots, std::string* error) {
        std::vector<uint8_t> hdr, entries;
        bool valid = false;
        if (m_blocks < 3) {
            Warn("disk too small for a GPT");
            return true;
        }
        if (!Header(1, &hdr, &entries, &valid, error)) {
            return false;
        }
        if (!valid) {
            if (!Header(m_blocks - 1, &hdr, &entries, &valid, error)) {
                return false;
            }
            if (!valid) {
                Warn("GPT is damaged; no partitions published");
                return true;
            }
            m_table.from_backup = true;
        }
        m_table.scheme = Scheme::kGpt;
        const uint8_t* h = hdr.data();
        m_table.disk_guid = GuidText(h + kHdrDiskGuid);
        uint64_t first_usable = LoadLe64(h + kHdrFirstUsable);
        uint64_t last_usable = LoadLe64(h + kHdrLastUsable);
        uint32_t count = LoadLe32(h + kHdrEntryCount), esize = LoadLe32(h + kHdrEntrySize);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = entries.data() + size_t(i) * esize;
            if (AllZero(e + kEntType, 16)) {
                continue;
            }
            Partition p;
            p.number = i + 1;
            p.first_block = LoadLe64(e + kEntFirst);
            uint64_t last = LoadLe64(e + kEntLast);
            if (last < p.first_block || last >= m_blocks) {
                Warn("GPT entry " + std::to_string(p.number) + " lies outside the disk; left out");
                continue;
            }
            if (p.first_block < first_usable || last > last_usable) {
                Warn("GPT entry " + std::to_string(p.number) + " lies outside the usable range");
            }
            p.block_count = last - p.first_block + 1;
            p.offset = p.first_block * m_bs;
            p.length = p.block_count * m_bs;
            p.type_guid = GuidText(e + kEntType);
            p.unique_guid = GuidText(e + kEntUnique);
            p.content = p.type_guid;
            p.attributes = LoadLe64(e + kEntAttr);
            p.name = Utf16Name(e + kEntName, 36);
            m_table.partitions.push_back(std::move(p));
        }
        // A hybrid MBR lists GPT partitions beside the 0xEE slot; note their
        // types and the boot flag on the matching entries.
        for (auto& s : slots) {
            if (s.type == 0 || s.type == kProtectiveType || s.count == 0) {
                continue;
            }
            m_table.hybrid_mbr = true;
            for (auto& p : m_table.partitions) {
                if (p.first_block == s.start && p.block_count == s.count) {
                    p.mbr_type = s.type;
                    p.active = s.status == 0x80;
                }
            }
        }
        CheckOverlaps();
        return true;
    }

    // Accepts a partition in blocks; false when it does not fit the disk.
    bool Place(Partition* p, uint64_t start, uint64_t count) {
        if (count == 0 || start == 0 || start >= m_blocks || count > m_blocks - start) {
            return false;
        }
        p->first_block = start;
        p->block_count = count;
        p->offset = start * m_bs;
        p->length = count * m_bs;
        return true;
    }

    bool ReadMbr(const std::array<MbrSlot, 4>& slots, std::string* error) {
        m_table.scheme = Scheme::kMbr;
        uint32_t next_logical = 5;
        for (size_t i = 0; i < 4; ++i) {
            const MbrSlot& s = slots[i];
            if (s.type == 0 || s.count == 0) {
                continue;
            }
            if (IsExtended(s.type)) {
                if (!ReadChain(s.start, s.count, &next_logical, error)) {
                    return false;
                }
                continue;
            }
            Partition p;
            p.number = uint32_t(i + 1);
            if (!Place(&p, s.start, s.count)) {
                Warn("MBR slot " + std::to_string(i + 1) + " lies outside the disk; left out");
                continue;
            }
            p.mbr_type = s.type;
            p.active = s.status == 0x80;
            p.content = MbrContent(s.type);
            m_table.partitions.push_back(std::move(p));
        }
        std::stable_sort(
            m_table.partitions.begin(), m_table.partitions.end(),
            [](const Partition& a, const Partition& b) { return a.number < b.number; });
        CheckOverlaps();
        return true;
    }

    // Walks the extended boot records. As macOS reads them, any slot of a
    // record may hold its logical partition (relative to the record) or the
    // link to the next record (relative to the container): a first record
    // that only links on, as some partitioners write when the first logical
    // partition starts further in, names no partition of its own.
    bool ReadChain(uint64_t ext_start, uint64_t ext_count, uint32_t* next, std::string* error) {
        if (ext_start == 0 || ext_start >= m_blocks || ext_count > m_blocks - ext_start) {
            Warn("extended partition lies outside the disk; left out");
            return true;
        }
        std::set<uint64_t> seen;
        uint64_t ebr = ext_start;
        std::vector<uint8_t> sector(kMbrSize);
        for (int n = 0; n < kMaxLogical; ++n) {
            if (!seen.insert(ebr).second) {
                Warn("extended chain loops; stopped");
                return true;
            }
            if (!Read(ebr * m_bs, sector.data(), sector.size(), error)) {
                return false;
            }
            if (!HasBootSignature(sector.data())) {
                Warn("extended boot record at block " + std::to_string(ebr) +
                     " has no signature; chain stopped");
                return true;
            }
            const auto slots = Slots(sector.data());
            const MbrSlot* link = nullptr;
            for (const MbrSlot& d : slots) {
                if (d.type == 0 || d.count == 0) {
                    continue;
                }
                if (IsExtended(d.type)) {
                    if (link == nullptr) {
                        link = &d;
                    }
                    continue;
                }
                Partition p;
                p.number = (*next)++;
                p.logical = true;
                uint64_t start = ebr + d.start, ext_end = ext_start + ext_count;
                if (d.start == 0 || start >= ext_end || d.count > ext_end - start ||
                    !Place(&p, start, d.count)) {
                    Warn("logical partition " + std::to_string(p.number) +
                         " lies outside its extended partition; left out");
                } else {
                    p.mbr_type = d.type;
                    p.active = d.status == 0x80;
                    p.content = MbrContent(d.type);
                    m_table.partitions.push_back(std::move(p));
                }
            }
            if (link == nullptr) {
                return true;
            }
            if (link->start == 0 || link->start >= ext_count) {
                Warn("extended chain points outside its partition; stopped");
                return true;
            }
            ebr = ext_start + link->start;
        }
        Warn("more than " + std::to_string(kMaxLogical) + " logical partitions; stopped");
        return true;
    }

    void CheckOverlaps() {
        auto& v = m_table.partitions;
        for (size_t i = 0; i < v.size(); ++i) {
            for (size_t j = i + 1; j < v.size(); ++j) {
                if (v[i].first_block < v[j].first_block + v[j].block_count &&
                    v[j].first_block < v[i].first_block + v[i].block_count) {
                    Warn("partitions " + std::to_string(v[i].number) + " and " +
                         std::to_string(v[j].number) + " overlap");
                }
            }
        }
    }

    const ReadAt& m_read;
    uint64_t m_bytes;
    uint32_t m_bs;
    uint64_t m_blocks;
    PartitionTable m_table;
};

}  // namespace

std::optional<PartitionTable> ReadPartitionTable(const ReadAt& read, uint64_t disk_bytes,
                                                 uint32_t block_size, std::string* error) {
    return TableReader(read, disk_bytes, block_size).Run(error);
}

std::string MbrContent(uint8_t type) {
    switch (type) {
        case 0x01:
            return "DOS_FAT_12";
        case 0x04:
        case 0x06:
        case 0x0E:
            return "DOS_FAT_16";
        case 0x07:
            return "Windows_NTFS";
        case 0x0B:
        case 0x0C:
            return "DOS_FAT_32";
        case 0x82:
            return "Linux_Swap";
        case 0x83:
            return "Linux";
        case 0xA8:
            return "Apple_UFS";
        case 0xAB:
            return "Apple_Boot";
        case 0xAF:
            return "Apple_HFS";
        case 0xEF:
            return "EFI";
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02X", type);
            return buf;
        }
    }
}

}  // namespace plat::simmac
