// gpt -r show and fdisk: a whole disk's partition table as the disk's
// sectors hold it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "simmac/disk_table.h"
#include "tools/standin.h"

namespace plat::standin {
namespace {

// Shows a disk's partition table in the layout of two command-line tools, without writing to the
// disk. Both commands resolve their path through Open, which prints the error itself, so callers
// just return 1. GptShow collects Row records from the parsed table and prints them with the gaps
// between them, which needs rows in rising order. FdiskShow skips the parsed table and decodes the
// first 512 bytes directly.
struct Opened {
    simmac::DeviceWindow window;
    uint64_t blocks = 0;
};

// The device's window, or a message on stderr naming `tool`.
std::optional<Opened> Open(const char* tool, const std::string& path) {
    auto dev = simmac::ParseDevicePath(path);
    int err = 0;
    std::optional<simmac::DeviceWindow> w;
    if (dev) {
        w = simmac::ResolveDevice(*dev, &err, nullptr);
    }
    if (!w) {
        // A path that does not parse has no error code of its own and is reported as ENOENT;
        // otherwise the code comes from ResolveDevice.
        std::fprintf(stderr, "%s: unable to open device '%s': %s\n", tool, path.c_str(),
                     std::strerror(dev ? err : ENOENT));
        return std::nullopt;
    }
    return Opened{*w, w->length / w->block_size};
}

// Start and size count blocks, not bytes. The index stays empty for headers and tables, which are
// not partitions.
struct Row {
    uint64_t start, size;
    std::string index, contents;
};

int GptShow(const std::string& path) {
    auto o = Open("gpt", path);
    if (!o) {
        return 1;
    }
    // Open returns the window but not the parsed path, so it is parsed again. It succeeded there,
    // which is why the result is used without a test.
    auto dev = simmac::ParseDevicePath(path);
    if (dev->slice != 0) {
        std::fprintf(stderr, "gpt: %s: not a whole disk\n", path.c_str());
        return 1;
    }
    std::string error;
    auto disk = simmac::LoadDisk(dev->disk, &error);
    if (!disk) {
        std::fprintf(stderr, "gpt: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    const uint32_t bs = disk->block_size;
    const uint64_t blocks = disk->size / bs;
    std::vector<Row> rows;
    if (disk->table.scheme == simmac::Scheme::kGpt) {
        // Where the tables are: the header of the copy that was read.
        uint64_t table_blocks = (128 * 128 + bs - 1) / bs;
        // The usual places: entries from block 2 and the backup header in the last block. The
        // usual table has 128 entries of 128 bytes, which is 32 blocks of 512 bytes or 4 of 4096.
        uint64_t entries_lba = 2, backup_lba = blocks - 1;
        uint8_t header[92];
        uint64_t header_lba = disk->table.from_backup ? blocks - 1 : 1;
        if (ReadBytes(disk->image, header_lba * bs, header, sizeof header) &&
            std::memcmp(header, "EFI PART", 8) == 0) {
            uint64_t count = base::LoadLe32(header + 80), size = base::LoadLe32(header + 84);
            // Rounds up to whole blocks. Both factors are 32-bit values held in 64 bits, so the
            // product cannot overflow.
            uint64_t t = (count * size + bs - 1) / bs;
            // The header names its partner at offset 32 and its own entries at offset 72. Read
            // from the backup, those would be the primary header and the backup's entries, so the
            // backup's own position and block 2 are used instead.
            uint64_t backup = disk->table.from_backup ? header_lba : base::LoadLe64(header + 32);
            uint64_t entries = disk->table.from_backup ? 2 : base::LoadLe64(header + 72);
            // A header the reader kept but whose numbers do not fit the disk
            // leaves the usual places.
            if (t > 0 && t < blocks / 2 && backup < blocks && entries < blocks) {
                table_blocks = t;
                backup_lba = backup;
                entries_lba = entries;
            }
        }
        rows.push_back({0, 1, "", disk->table.hybrid_mbr ? "MBR" : "PMBR"});
        // When the table came from the backup copy, the primary header and entries get no rows,
        // and their blocks appear as a gap.
        if (!disk->table.from_backup) {
            rows.push_back({1, 1, "", "Pri GPT header"});
            rows.push_back({entries_lba, table_blocks, "", "Pri GPT table"});
        }
        for (const auto& p : disk->table.partitions) {
            rows.push_back({p.first_block, p.block_count, std::to_string(p.number),
                            "GPT part - " + p.type_guid});
        }
        // The second test keeps the unsigned subtraction from wrapping. On 1000 blocks with a
        // 32-block table, the backup entries start at 967 and the header is at 999.
        if (backup_lba < blocks && backup_lba >= table_blocks) {
            rows.push_back({backup_lba - table_blocks, table_blocks, "", "Sec GPT table"});
            rows.push_back({backup_lba, 1, "", "Sec GPT header"});
        }
    } else if (disk->table.scheme == simmac::Scheme::kMbr) {
        rows.push_back({0, 1, "", "MBR"});
        for (const auto& p : disk->table.partitions) {
            rows.push_back({p.first_block, p.block_count, std::to_string(p.number),
                            "MBR part " + std::to_string(p.mbr_type)});
        }
    }
    std::printf("%12s %12s  %5s  %s\n", "start", "size", "index", "contents");
    // The first block not yet accounted for. After a table at block 2 with 32 blocks it is 34, so
    // a partition at 40 first gets a gap line of start 34, size 6.
    uint64_t at = 0;
    auto line = [](uint64_t start, uint64_t size, const std::string& index,
                   const std::string& contents) {
        std::printf("%12llu %12llu  %5s  %s\n", static_cast<unsigned long long>(start),
                    static_cast<unsigned long long>(size), index.c_str(), contents.c_str());
    };
    for (const Row& r : rows) {
        if (r.start < at || r.start >= blocks) {
            continue;  // overlapping or beyond the disk: left to the checkers
        }
        if (r.start > at) {
            line(at, r.start - at, "", "");
        }
        line(r.start, r.size, r.index, r.contents);
        at = r.start + r.size;
    }
    // The space behind the last row; a disk without a known scheme has no rows and shows as this
    // one line.
    if (at < blocks) {
        line(at, blocks - at, "", "");
    }
    return 0;
}

const char* IdName(uint8_t id) {
    switch (id) {
        case 0x00:
            return "unused";
        case 0x01:
            return "DOS FAT-12";
        case 0x04:
            return "DOS FAT-16 (small)";
        case 0x05:
            return "Extended";
        case 0x06:
            return "DOS FAT-16";
        case 0x07:
            return "NTFS or exFAT";
        case 0x0B:
            return "FAT-32 (CHS)";
        case 0x0C:
            return "FAT-32 (LBA)";
        case 0x0E:
            return "FAT-16 (LBA)";
        case 0x0F:
            return "Extended (LBA)";
        case 0x82:
            return "Linux swap";
        case 0x83:
            return "Linux files";
        case 0xA8:
            return "Darwin UFS";
        case 0xAB:
            return "Darwin Boot";
        case 0xAF:
            return "HFS+";
        case 0xEE:
            return "GPT protective";
        case 0xEF:
            return "EFI system";
        default:
            return "<Unknown ID>";
    }
}

int FdiskShow(const std::string& path) {
    auto o = Open("fdisk", path);
    if (!o) {
        return 1;
    }
    uint8_t mbr[512];
    // Reads through the window, so the path of a partition shows that partition's first sector
    // rather than the disk's.
    if (o->window.length < sizeof mbr ||
        !ReadBytes(o->window.image, o->window.offset, mbr, sizeof mbr)) {
        std::fprintf(stderr, "fdisk: %s: could not read its first sector\n", path.c_str());
        return 1;
    }
    const uint64_t sectors = o->window.length / o->window.block_size;
    // Cylinders assume 255 heads of 63 sectors, 16065 sectors each, rounded down: 1000000 sectors
    // give 62.
    std::printf("Disk: %s\tgeometry: %llu/255/63 [%llu sectors]\n", path.c_str(),
                static_cast<unsigned long long>(sectors / (255 * 63)),
                static_cast<unsigned long long>(sectors));
    // Printed as found, without a check. The bytes 55 AA read in little-endian order give 0xAA55.
    std::printf("Signature: 0x%X\n", unsigned(base::LoadLe16(mbr + 510)));
    std::printf("         Starting       Ending\n");
    std::printf(" #: id  cyl  hd sec -  cyl  hd sec [     start -       size]\n");
    std::printf("------------------------------------------------------------------------\n");
    for (int i = 0; i < 4; ++i) {
        // Four entries of 16 bytes start at 446; the last begins at 494 and ends at 510, where the
        // signature follows.
        const uint8_t* e = mbr + 446 + 16 * i;
        // A cylinder has ten bits: the upper two are the top bits of the sector byte, which is why
        // the sector itself is masked with 0x3F below. The bytes FE FF FF mean head 254, sector
        // 63, cylinder 1023.
        auto cyl = [](const uint8_t* chs) { return unsigned(((chs[1] & 0xC0) << 2) | chs[2]); };
        std::printf("%c%d: %02X %4u %3u %3u - %4u %3u %3u [%10u - %10u] %s\n",
                    e[0] == 0x80 ? '*' : ' ', i + 1, e[4], cyl(e + 1), e[1], e[2] & 0x3Fu,
                    cyl(e + 5), e[5], e[6] & 0x3Fu, base::LoadLe32(e + 8), base::LoadLe32(e + 12),
                    IdName(e[4]));
    }
    return 0;
}

}  // namespace

int Gpt(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    std::vector<std::string> rest;
    for (auto& s : a) {
        // -r is dropped wherever it stands, since showing is all this command does.
        if (s != "-r") {
            rest.push_back(s);
        }
    }
    if (rest.size() == 2 && rest[0] == "show") {
        return GptShow(rest[1]);
    }
    std::fprintf(stderr, "usage: gpt [-r] show device\n");
    return 1;
}

int Fdisk(int argc, char** argv) {
    // An argument with a leading dash gets the usage message instead of being tried as a device.
    if (argc == 2 && argv[1][0] != '-') {
        return FdiskShow(argv[1]);
    }
    std::fprintf(stderr, "usage: fdisk device (the simulated Mac only shows a table)\n");
    return 1;
}

}  // namespace plat::standin
