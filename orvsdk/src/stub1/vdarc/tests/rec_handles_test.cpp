// Disk and partition handles filled from a model of an sfdisk disk and
// shown again as records and as the structure dump, the flag rules of the
// two handles, the selection of archive items as a table, and the drive
// locators of an archive's disks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vdarc/tests/rec_arc_kit.h"
#include "testing/tools.h"

namespace {

using namespace VD_Arc;
using arckit::AsArc;
using arckit::Build;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Follows the records by count, not by an end mark, so partCount must be right. The pointers lead
// into the descriptor's buffer and live only as long as it does.
std::vector<_VDArcPart*> Parts(_VDArcDisk* disk) {
    std::vector<_VDArcPart*> out;
    _VDArcPart* p = VD_Arc_GetFirstVDArcPart(disk);
    for (uint32_t i = 0; i < disk->partCount; ++i, p = VD_Arc_GetNextVDArcPart(p)) {
        out.push_back(p);
    }
    return out;
}

// The number in brackets changes from run to run: "[1234]: " becomes "[PID]: ", so the rest can be
// compared literally.
std::string Normal(std::string text) {
    return std::regex_replace(text, std::regex("\\[[0-9]+\\]: "), "[PID]: ");
}

// Inside its tests the fixture's own Build, which reads an image into a model, hides the kit's
// Build, so the kit's needs its arckit:: prefix there.
class VDArcHandles : public ModelFixture {};

// An sfdisk disk with a bootable primary, a hidden one, and two logical
// partitions in an extended one, read into the model: its handles stored
// in a descriptor show the layout sfdisk reports, both in the presented
// records and in the dump's partition lines.
TEST_F(VDArcHandles, ModelOfAnSfdiskDiskThroughHandles) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("disk.img", 64);
    // The extended partition covers sectors 43008 to 108543, and each logical one starts 2048
    // sectors after what precedes it, which leaves room for its boot record: 45056 + 20480 + 2048
    // = 67584.
    ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x1badd00d\\n"
                       "start=2048, size=20480, type=83, bootable\\n"
                       "start=22528, size=20480, type=17\\n"
                       "start=43008, size=65536, type=f\\n"
                       "start=45056, size=20480, type=83\\n"
                       "start=67584, size=20480, type=b\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    std::vector<CPartition*> used;
    CExtendedPartition* ext = disk->GetExtended();
    // The order must match sfdisk's listing, as both are later compared by index. The extended
    // partition comes last among the primaries, so adding its logical ones right behind it gives
    // sfdisk's order.
    for (CPartition* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
        if (!p->IsFreeSpace()) {
            used.push_back(p);
        }
        if (p == ext) {
            for (CPartition* l = ext->GetFirstNotFreePartition(); l;
                 l = ext->GetNextNotFreePartition(l)) {
                used.push_back(l);
            }
        }
    }
    ASSERT_EQ(used.size(), 5u);

    arckit::ArcSpec spec;
    spec.disks.resize(1);
    // The parts are only placeholders, so that the buffer gets five records; their handles are
    // overwritten with those of the model below.
    spec.disks[0].parts.resize(used.size());
    std::vector<uint8_t> bytes = arckit::Build(spec);
    _VDArcDisk* d = VD_Arc_GetFirstVDArcDisk(AsArc(bytes));
    VD_Arc_FillVDDiskHandle(&d->source, disk);
    std::vector<_VDArcPart*> parts = Parts(d);
    for (size_t i = 0; i < used.size(); ++i) {
        VD_Arc_FillVDPartHandle(&parts[i]->source, used[i]);
        // Both handles are made alike, so it does not matter here which of the two a reader
        // consults.
        parts[i]->stored = parts[i]->source;
    }
    // Changing handles in place alters no length, so the descriptor has to pass its check still.
    ASSERT_EQ(VD_Arc_CheckVDArc(AsArc(bytes), bytes.size()), 0u);

    // sfdisk's own view of the disk.
    std::string dump;
    ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &dump), 0);
    std::vector<std::pair<uint64_t, uint64_t>> layout;
    // Finds only lines that carry a start and a size, so the header lines of the sfdisk dump drop
    // out.
    std::regex row("start=\\s*([0-9]+), size=\\s*([0-9]+)");
    for (std::sregex_iterator it(dump.begin(), dump.end(), row), end; it != end; ++it) {
        layout.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
    }
    ASSERT_EQ(layout.size(), 5u);

    // One record is used for all five partitions, so a field the fill leaves alone would show the
    // previous partition's value.
    auto info = std::make_unique<_PARTITION_INFO>();
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        VD_Arc_FillPartInfoFromVDArcPart(info.get(), parts[i], nullptr);
        EXPECT_EQ(info->u64(_PARTITION_INFO::kOffNewStart), layout[i].first);
        EXPECT_EQ(info->u64(_PARTITION_INFO::kOffSize), layout[i].second);
        // Inclusive end: the first partition gives 2048 + 20480 - 1 = 22527.
        EXPECT_EQ(info->u64(_PARTITION_INFO::kOffEnd), layout[i].first + layout[i].second - 1);
        EXPECT_LE(info->u64(_PARTITION_INFO::kOffMaxSize), info->u64(_PARTITION_INFO::kOffSize));
        // What the model itself says of the partition.
        auto live = PartRecord(used[i]);
        // Compared with the record taken straight from the model: going through the handle must
        // lose neither the flags nor the partition type.
        EXPECT_EQ(info->u64(_PARTITION_INFO::kOffPartFlags),
                  live->u64(_PARTITION_INFO::kOffPartFlags));
        EXPECT_EQ(info->u8(_PARTITION_INFO::kOffPartMbrType),
                  live->u8(_PARTITION_INFO::kOffPartMbrType));
    }
    auto disk1 = std::make_unique<_DISK_INFO>();
    VD_Arc_FillDiskInfoFromVDArcDisk(disk1.get(), d, nullptr);
    auto live = std::make_unique<_DISK_INFO>();
    ASSERT_EQ(disk->GetInfo(live.get()), 0u);
    // The disk signature sits 28 bytes into the disk's id and must be the label-id given to
    // sfdisk.
    EXPECT_EQ(disk1->u32(_DISK_INFO::kOffId + 28), 0x1badd00du);
    EXPECT_EQ(disk1->u64(_DISK_INFO::kOffFullSectors), live->u64(_DISK_INFO::kOffFullSectors));
    EXPECT_EQ(disk1->u32(_DISK_INFO::kOffBytesPerSector), 512u);
    // The BIOS counts hard disks from 128, so disk 0 is shown as 128.
    EXPECT_EQ(disk1->u32(_DISK_INFO::kOffBiosNumber), live->u32(_DISK_INFO::kOffDiskNumber) + 128);

    // The dump lists the same places, with the kinds and the flags.
    const std::string text = VD_Arc_FormatArcComp(AsArc(bytes));
    EXPECT_NE(text.find("MbrID          : 0x1BADD00D\n"), std::string::npos) << text;
    // Each kind is padded to the column's width; the logical ones are indented by two under their
    // extended partition.
    const char* kinds[] = {"Primary  ", "Primary  ", "Extended ", "  Logical", "  Logical"};
    // The hidden partition shows its visible type.
    const char* types[] = {" 83", "  7", "  F", " 83", "  B"};
    for (size_t i = 0; i < layout.size(); ++i) {
        char start[32], size[32];
        // The dump prints sectors as 16 upper-case hex digits, so 2048 is looked for as
        // 0000000000000800.
        std::snprintf(start, sizeof start, "%016llX",
                      static_cast<unsigned long long>(layout[i].first));
        std::snprintf(size, sizeof size, "%016llX",
                      static_cast<unsigned long long>(layout[i].second));
        const std::string head = "  " + std::to_string(i) + "  " + kinds[i] + " " + types[i];
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << head << "\n" << text;
        // Cut down to the one line, so that a number from another partition's line cannot satisfy
        // the checks.
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find(start), std::string::npos) << line;
        EXPECT_NE(line.find(size), std::string::npos) << line;
        // Only the first partition was made bootable, hence the A; the H of the second comes from
        // its hidden type 17.
        if (i == 0) {
            EXPECT_NE(line.find("  A  "), std::string::npos) << line;
        }
        if (i == 1) {
            EXPECT_NE(line.find("    H "), std::string::npos) << line;
        }
    }
}

// Disk flags through the handle and back: each source bit lands where the
// handle keeps it, and the record rebuilt from the handle has the rule's
// bits.
TEST(VDArcDiskHandle, FlagRules) {
    // k and m are the record's flag word and high flag byte going in, handle is what the handle
    // must keep, and k2 and m2 are what the rebuilt record must show.
    struct Case {
        const char* what;
        uint32_t k;
        uint8_t m;
        uint16_t handle;
        uint32_t k2;
        uint8_t m2;
    };
    // Bit 0x2 of the word marks a volume-manager disk, and without it 0x1 and the high byte are
    // dropped. With it, 0x1 means LVM, and otherwise high byte 1 means LDM and 2 means VMFS. The
    // five bits of 0x80630 move to the five bits of 0xF8 and come back to their old places.
    const Case cases[] = {
        {"basic", 0, 0, 0, 0, 0},
        {"GPT", 0x4, 0, kVDDiskGpt, 0x4, 0},
        {"copied bits", 0x80630, 0, 0xF8, 0x80630, 0},
        {"LVM bit without a volume manager", 0x1, 0x3, 0, 0, 0},
        {"LDM", 0x2, 0x1, kVDDiskDynamic | kVDDiskLdm, 0x2, 0x1},
        {"LVM", 0x3, 0, kVDDiskDynamic | kVDDiskLvm, 0x3, 0},
        {"VMFS", 0x2, 0x2, kVDDiskDynamic | kVDDiskVmfs, 0x2, 0x2},
        // A volume-manager disk of no kind is shown as LDM.
        {"dynamic of no kind", 0x2, 0, kVDDiskDynamic, 0x2, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = std::make_unique<_DISK_INFO>();
        info->set_u32(_DISK_INFO::kOffDiskFlags, c.k);
        info->set_u8(_DISK_INFO::kOffDiskFlagsHigh, c.m);
        // Comes back as BIOS number 3 + 128 = 131.
        info->set_u32(_DISK_INFO::kOffDiskNumber, 3);
        info->set_u32(_DISK_INFO::kOffId + 28, 0xCAFE);
        info->SetText(_DISK_INFO::kOffModel, 80, "Model X");
        // Two different patterns, neither starting with zero: swapped ids show up, and a zero
        // afterwards can only mean that the id was not kept.
        for (int i = 0; i < 16; ++i) {
            info->raw[_DISK_INFO::kOffLayoutId + i] = uint8_t(0x10 + i);
            info->raw[_DISK_INFO::kOffDynamicId + i] = uint8_t(0x40 + i);
        }
        _VDDiskHandle h;
        VD_Arc_FillVDDiskHandleFromInfo(&h, info.get());
        EXPECT_EQ(h.u16(_VDDiskHandle::kOffFlags), c.handle);
        auto back = std::make_unique<_DISK_INFO>();
        VD_Arc_FillDiskInfoFromVDDiskHandle(back.get(), &h);
        // The rebuilt record has to state its own length, as its readers expect.
        EXPECT_EQ(back->u32(_DISK_INFO::kOffLength), 3106u);
        EXPECT_EQ(back->u32(_DISK_INFO::kOffDiskFlags), c.k2);
        EXPECT_EQ(back->u8(_DISK_INFO::kOffDiskFlagsHigh), c.m2);
        EXPECT_EQ(back->u32(_DISK_INFO::kOffBiosNumber), 131u);
        EXPECT_EQ(back->u32(_DISK_INFO::kOffDiskMark), 0xCAFEu);
        EXPECT_EQ(back->TextView(_DISK_INFO::kOffModel, 80), "Model X");
        // A GPT disk keeps its whole GUID; others keep two words of it.
        const size_t kept = (c.k & 0x4) != 0 ? 16 : 8;
        EXPECT_EQ(std::memcmp(back->raw + _DISK_INFO::kOffLayoutId,
                              info->raw + _DISK_INFO::kOffLayoutId, kept),
                  0);
        // The ninth byte was 0x18 going in, so zero proves that only the first eight were kept.
        if (kept == 8) {
            EXPECT_EQ(back->raw[_DISK_INFO::kOffLayoutId + 8], 0);
        }
        // Only LDM and LVM disks carry this id through. The disk of no kind is shown as LDM, yet
        // its id comes back zero because the handle never held the LDM flag.
        const bool dynamicId = (c.handle & (kVDDiskLdm | kVDDiskLvm)) != 0;
        EXPECT_EQ(back->raw[_DISK_INFO::kOffDynamicId], dynamicId ? 0x40 : 0);
    }
}

// The values a partition record derives when shown from a handle.
TEST(VDArcPartHandle, DerivedValues) {
    // The input is the handle's flags, file system, GPT entry and MBR type; the rest is expected:
    // the entry word and one bit each in bytes 1167 and 1169 of the record.
    struct Case {
        const char* what;
        uint64_t flags;
        uint8_t fs;
        uint8_t entry;
        uint8_t mbr;
        bool appleBoot;
        uint32_t entryWord;
        bool bit1167;
        bool bit1169;
    };
    // In these rows entry 0 or 255 gives 0xFFFFFFFF for no entry, while 7 stays 7. The two bits
    // move independently: an unformatted partition has neither, free space only the first, HFS
    // only the second, and file system 30 neither although it is formatted.
    const Case cases[] = {
        {"formatted FAT32 primary", kVDPartPrimary | kVDPartFormatted, 2, 0, 0x0C, false,
         0xFFFFFFFF, true, true},
        {"entry 255 is none", kVDPartGpt | kVDPartFormatted, 4, 255, 0, false, 0xFFFFFFFF, true,
         true},
        {"entry 7", kVDPartGpt | kVDPartFormatted, 4, 7, 0, false, 7, true, true},
        {"unformatted", kVDPartPrimary, 2, 0, 0x0C, false, 0xFFFFFFFF, false, false},
        {"Apple boot entry", kVDPartGpt | kVDPartFormatted, 23, 2, 0, true, 2, false, true},
        {"protective entry", kVDPartFormatted | (1ull << 16), 4, 0, 0xEE, false, 0xFFFFFFFF, false,
         true},
        {"HFS is not in the first list", kVDPartFormatted, 25, 0, 0, false, 0xFFFFFFFF, false,
         true},
        {"free space", kVDPartFormatted | kVDPartFree, 4, 0, 0, false, 0xFFFFFFFF, true, false},
        {"file system 30", kVDPartFormatted, 30, 0, 0, false, 0xFFFFFFFF, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _VDPartHandle h;
        h.set_u64(_VDPartHandle::kOffFlags, c.flags);
        h.set_u8(_VDPartHandle::kOffFsType, c.fs);
        h.set_u8(_VDPartHandle::kOffGptEntry, c.entry);
        h.set_u8(_VDPartHandle::kOffMbrType, c.mbr);
        // The partition and its volume have the same size, 100000 sectors, which is also the bound
        // for the derived maximum size below.
        h.set_u64(_VDPartHandle::kOffSize, 100000);
        h.set_u64(_VDPartHandle::kOffMinSize + 16, 100000);  // the volume size at 417
        h.set_u32(_VDPartHandle::kOffSectorSize, 512);
        h.set_u32(_VDPartHandle::kOffClusterSize, 8);
        h.set_u32(_VDPartHandle::kOffFsWords, 32);
        // Only this row sets a partition type GUID. It expects the bit in byte 1167 off while the
        // one in byte 1169 stays on.
        if (c.appleBoot) {
            const uint8_t apple[16] = {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
                                       0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
            std::memcpy(h.raw + _VDPartHandle::kOffPartTypeGuid, apple, 16);
        }
        auto info = std::make_unique<_PARTITION_INFO>();
        VD_Arc_FillPartInfoFromVDPartHandle(info.get(), &h);
        EXPECT_EQ(info->u32(_PARTITION_INFO::kOffLength), 2625u);
        EXPECT_EQ(info->u32(_PARTITION_INFO::kOffGptEntryWord), c.entryWord);
        EXPECT_EQ((info->raw[1167] & 0x10) != 0, c.bit1167);
        EXPECT_EQ((info->raw[1169] & 0x04) != 0, c.bit1169);
        EXPECT_LE(info->u64(_PARTITION_INFO::kOffMaxSize), 100000u);
        // Both words are carried over unchanged: 32 and the cluster size of 8 set above.
        EXPECT_EQ(info->u32(1092), 32u);
        EXPECT_EQ(info->u32(1116), 8u);
    }
    // A volume-manager member of no kind is an LDM member.
    _VDPartHandle m;
    // The same rule as for disks: the volume-manager flag alone comes back with the LDM flag
    // added.
    m.set_u64(_VDPartHandle::kOffFlags, kVDPartDynamic);
    auto info = std::make_unique<_PARTITION_INFO>();
    VD_Arc_FillPartInfoFromVDPartHandle(info.get(), &m);
    EXPECT_EQ(info->u64(_PARTITION_INFO::kOffPartFlags), kVDPartDynamic | kVDPartLdm);
}

// disk 0: primary, extended, two logical, a free slot; disk 1 an LDM disk
// with two members of volume A and one of volume B.
std::vector<uint8_t> SelectionArc() {
    arckit::ArcSpec s;
    arckit::DiskSpec d0;
    // The first argument goes to the handles and the second to the partition record, where the
    // selection finds its own bits.
    auto part = [](uint64_t flags, uint16_t recordFlags = 0) {
        arckit::PartSpec p;
        p.partFlags = flags;
        p.flags = recordFlags;
        return p;
    };
    // Record flag 0x40 of partition 0 is what Show prints as b1. Flag 0x08 of partition 3 asks for
    // its files to be restored, which shows as f0 and counts only when no items are given.
    d0.parts = {part(kVDPartPrimary | kVDPartFormatted, 0x40),
                part(kVDPartPrimary | kVDPartExtended), part(kVDPartFormatted),
                part(kVDPartFormatted, 0x08), part(kVDPartPrimary | kVDPartFree)};
    arckit::DiskSpec d1;
    d1.handleFlags = kVDDiskDynamic | kVDDiskLdm;
    d1.parts = {part(kVDPartDynamic | kVDPartLdm), part(kVDPartDynamic | kVDPartLdm),
                part(kVDPartDynamic | kVDPartLdm)};
    s.disks = {d0, d1};
    std::vector<uint8_t> bytes = Build(s);
    // The LDM volume GUIDs (record 1885, handle 1454): A, B, A.
    std::vector<_VDArcPart*> parts = Parts(VD_Arc_GetVDArcDisk(AsArc(bytes), 1, nullptr, true));
    // Written after the build because PartSpec has no field for it. Partitions 0 and 2 share a
    // GUID, so choosing either must bring in the other, while partition 1 stands alone.
    const uint8_t guids[3] = {0xA, 0xB, 0xA};
    for (int i = 0; i < 3; ++i) {
        std::memset(parts[i]->source.raw + 1454, guids[i], 16);
    }
    return bytes;
}

// The mask values 11 and 44 are easy to tell apart in the selectors: 11 is checked on each
// element, and 44 shows only where files are restored.
_VIRTUAL_DRIVES_ARCHIVE_ITEM Item(uint32_t disk, uint32_t part, uint16_t flags = 0) {
    _VIRTUAL_DRIVES_ARCHIVE_ITEM i{};
    i.DiskNumber = disk;
    i.PartitionNumber = part;
    i.archiveItemFlags = flags;
    i.excludeMasks = 11;
    i.fileMasks = 44;
    return i;
}

// "d.p" with "i" for an implicit element and "e" for an explicit one, and
// "c", "f" and "b<bits>" for cas, restore files and the record's bits.
std::string Show(const VDArcItemSelectorList& list) {
    // Turns a list into one comparable line. "0.2if44" is disk 0, partition 2, chosen implicitly,
    // restoring files with mask 44; "1.0e" is a plain explicit element.
    std::ostringstream out;
    for (const _VDArcItemSelector& s : list) {
        // Nothing written yet means no separator, so the line has no leading space and an empty
        // list gives "".
        out << (out.tellp() > 0 ? " " : "") << s.diskIndex << "." << s.partIndex
            << ((s.flags & kSelImplicit) != 0 ? "i" : "e");
        if (s.cas != 0) {
            out << "c";
        }
        if ((s.flags & kSelRestoreFiles) != 0) {
            out << "f" << s.fileMasks;
        }
        // Bits 4 and 5 of the selector are printed as a number from 1 to 3, so flag 0x10 reads b1.
        if ((s.flags & 0x30) != 0) {
            out << "b" << ((s.flags >> 4) & 3);
        }
    }
    return out.str();
}

TEST(VDArcSelection, Table) {
    // As a partition number it means the whole disk; as both numbers, the whole archive.
    const uint32_t all = 0xFFFFFFFF;
    // A list of "kept" stands for a call that fails and must leave the caller's list alone.
    struct Case {
        const char* what;
        std::vector<_VIRTUAL_DRIVES_ARCHIVE_ITEM> items;
        uint32_t result;
        std::string list;
    };
    // Item flag 0x1 excludes; 0x2 with 0x200 sets cas, and 0x2 with 0x10 restores files. The
    // extended partition 0.1 and the free slot 0.4 are never listed: naming 0.1 selects its
    // logical partitions 0.2 and 0.3, and excluding it removes them. An exclusion wins even when
    // it stands before the item that selects. Disk 0 has partitions 0 to 4, so 5 is out of range,
    // and so is disk 2 of two.
    const Case cases[] = {
        {"no items: every partition, implicit", {}, 0, "0.0ib1 0.2i 0.3if0 1.0i 1.1i 1.2i"},
        {"the whole-archive item is the same",
         {Item(all, all)},
         0,
         "0.0ib1 0.2i 0.3i 1.0i 1.1i 1.2i"},
        {"the whole-archive item's cas and file masks",
         {Item(all, all, 0x200 | 0x2)},
         0,
         "0.0icb1 0.2ic 0.3ic 1.0ic 1.1ic 1.2ic"},
        {"restore files of the whole-archive item",
         {Item(all, all, 0x2 | 0x10)},
         0,
         "0.0if44b1 0.2if44 0.3if44 1.0if44 1.1if44 1.2if44"},
        {"a whole disk", {Item(0, all)}, 0, "0.0ib1 0.2i 0.3i"},
        {"the extended partition: its logical ones", {Item(0, 1)}, 0, "0.2i 0.3i"},
        {"excluding the extended one leaves the primary",
         {Item(0, all), Item(0, 1, 0x1)},
         0,
         "0.0ib1"},
        {"an excluded partition chosen alone adds nothing", {Item(0, 2, 0x1), Item(0, 2)}, 0, ""},
        {"explicit after implicit turns explicit",
         {Item(0, all), Item(0, 2)},
         0,
         "0.0ib1 0.2e 0.3i"},
        {"implicit after explicit stays explicit",
         {Item(0, 2), Item(0, all)},
         0,
         "0.0ib1 0.2e 0.3i"},
        {"one LDM member selects its volume", {Item(1, 0)}, 0, "1.0e 1.2e"},
        {"the other volume alone", {Item(1, 1)}, 0, "1.1e"},
        {"the order is the descriptor's", {Item(1, 1), Item(0, 0)}, 0, "0.0eb1 1.1e"},
        {"excluding a whole disk", {Item(0, all, 0x1)}, 0x1112E, "kept"},
        {"disk out of range", {Item(2, all)}, 0x10011, "kept"},
        {"partition out of range", {Item(0, 5)}, 0x1101B, "kept"},
        {"excluded partition out of range", {Item(0, 9, 0x1)}, 0x1101B, "kept"},
    };
    std::vector<uint8_t> bytes = SelectionArc();
    ASSERT_EQ(VD_Arc_CheckVDArc(AsArc(bytes), bytes.size()), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VDArcItemSelectorList list;
        _VDArcItemSelector kept;
        // A marker that no real element can match. After success it must be gone, as the call
        // replaces the list; after a failure it must be the only element left.
        kept.diskIndex = 77;
        list.push_back(kept);
        // No items are passed as null with a count of 0, the plain request for the whole archive.
        const uint32_t r = VD_Arc_CreateVDArcPartItemSelectorList(
            c.items.empty() ? nullptr : c.items.data(), uint32_t(c.items.size()), AsArc(bytes),
            &list, false);
        EXPECT_EQ(r, c.result);
        if (c.list == "kept") {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].diskIndex, 77u);
        } else {
            EXPECT_EQ(Show(list), c.list);
            for (const _VDArcItemSelector& s : list) {
                ASSERT_NE(s.part, nullptr);
                // Without items there is nothing to take masks from, so the value is 0 and not the
                // 11 that Item sets.
                EXPECT_EQ(s.excludeMasks, c.items.empty() ? 0u : 11u);
            }
        }
    }
    VDArcItemSelectorList none;
    // A missing descriptor is refused with 0x10025.
    EXPECT_EQ(VD_Arc_CreateVDArcPartItemSelectorList(nullptr, 0, nullptr, &none, false), 0x10025u);
    VDArcItemSelectorList list;
    ASSERT_EQ(VD_Arc_CreateVDArcPartItemSelectorList(nullptr, 0, AsArc(bytes), &list, false), 0u);
    // Counts disks, not elements: the six selected partitions lie on two disks.
    EXPECT_EQ(VD_Arc_GetVDArcPartItemsDisksNumber(&list), 2u);
    // First match only: one member of the volume.
    const _VIRTUAL_DRIVES_ARCHIVE_ITEM one = Item(1, 2);
    ASSERT_EQ(VD_Arc_CreateVDArcPartItemSelectorList(&one, 1, AsArc(bytes), &list, true), 0u);
    EXPECT_EQ(Show(list), "1.0e");
}

// Removal leaves explicit elements to explicit requests.
TEST(VDArcSelection, Removal) {
    std::vector<uint8_t> bytes = SelectionArc();
    VDArcItemSelectorList list;
    ASSERT_EQ(VD_Arc_CreateVDArcPartItemSelectorList(nullptr, 0, AsArc(bytes), &list, false), 0u);
    // Partition 2 of disk 0, a logical one, present in the list as implicit at first.
    _VDArcPart* p = VD_Arc_GetVDArcPart(VD_Arc_GetVDArcDisk(AsArc(bytes), 0, nullptr, false), 2,
                                        nullptr, false);
    _VDArcItemOptions o;
    // Of the three flags, the first adds or removes and the second marks the request as implicit.
    // Adding explicitly turns the element already there from i to e instead of adding a second
    // one.
    ASSERT_EQ(
        VD_Arc_AddRemoveVDArcPartItemSelector(AsArc(bytes), p, 0, 2, &list, true, false, false, o),
        0u);
    EXPECT_EQ(Show(list), "0.0ib1 0.2e 0.3if0 1.0i 1.1i 1.2i");
    // An implicit removal meets an explicit element: the call succeeds with 0 and changes nothing.
    ASSERT_EQ(
        VD_Arc_AddRemoveVDArcPartItemSelector(AsArc(bytes), p, 0, 2, &list, false, true, false, o),
        0u);
    EXPECT_EQ(Show(list), "0.0ib1 0.2e 0.3if0 1.0i 1.1i 1.2i");
    // The same removal made explicitly takes the element out.
    ASSERT_EQ(
        VD_Arc_AddRemoveVDArcPartItemSelector(AsArc(bytes), p, 0, 2, &list, false, false, false, o),
        0u);
    EXPECT_EQ(Show(list), "0.0ib1 0.3if0 1.0i 1.1i 1.2i");
    _VDArcPart* member = VD_Arc_GetVDArcPart(VD_Arc_GetVDArcDisk(AsArc(bytes), 1, nullptr, false),
                                             2, nullptr, false);
    // Removing a member removes its whole volume: 1.0 goes along with 1.2, as they share a GUID,
    // and 1.1 of the other volume stays.
    ASSERT_EQ(VD_Arc_AddRemoveVDArcPartItemSelector(AsArc(bytes), member, 1, 2, &list, false, false,
                                                    false, o),
              0u);
    EXPECT_EQ(Show(list), "0.0ib1 0.3if0 1.1i");
}

// The dump of a descriptor whose every value the test chose.
TEST(VDArcDump, GoldenText) {
    arckit::ArcSpec s = arckit::TwoDisks();
    s.disks[0].parts[0].partFlags |= kVDPartActive;
    // Without the primary flag the partition is listed as Logical, even though no extended
    // partition exists on the disk.
    s.disks[0].parts[1].partFlags = kVDPartFormatted;
    s.disks[0].parts[1].label = "DATA";
    s.disks[1].flags = 0;
    arckit::PartSpec unformatted;
    // Without the formatted flag the file system column reads UNFORM, whatever fsType holds. The
    // hidden flag gives the H, and the type is printed as the handle has it, 17.
    unformatted.partFlags = kVDPartPrimary | kVDPartHidden;
    unformatted.mbrType = 0x17;
    s.disks[0].parts.push_back(unformatted);
    arckit::DiskSpec hidden;
    // The hidden disk must leave no trace: the expected text ends after disk 1.
    hidden.flags = kVDArcDiskHidden;
    hidden.image = "hidden.vhdx";
    s.disks.push_back(hidden);
    std::vector<uint8_t> bytes = Build(s);
    // These values have no field in DiskSpec, so they are written into the finished buffer, and
    // only into the source handle, which the dump reads.
    _VDArcDisk* d1 = VD_Arc_GetVDArcDisk(AsArc(bytes), 1, nullptr, false);
    // The first three groups of a GUID are stored low byte first, so bytes 0 to 15 print as
    // 03020100-0504-0706 and then 0809 onward in plain order.
    for (int i = 0; i < 16; ++i) {
        d1->source.raw[_VDDiskHandle::kOffLayoutId + i] = uint8_t(i);
    }
    d1->source.set_u64(_VDDiskHandle::kOffCylinders, 1024);
    d1->source.set_u32(_VDDiskHandle::kOffHeads, 255);
    d1->source.set_u32(_VDDiskHandle::kOffSectorsPerTrack, 63);
    // 8 << 21 sectors of 512 bytes are 8 GB. The title line takes its size from this count, not
    // from FullSectors, which still says 0x100000. Disk 0 has 0x100000 in both, 512 MB, and so
    // shows 0 GB.
    d1->source.set_u64(_VDDiskHandle::kOffChsSectors, 8ull << 21);
    d1->source.SetText(_VDDiskHandle::kOffModel, 80, "Virtual Disk");
    arckit::CaptureLog log;
    VD_Arc_PutArcCompToLog(AsArc(bytes), &log);
    // A null log must be accepted, and nothing may be added to the text of the call before.
    VD_Arc_PutArcCompToLog(AsArc(bytes), nullptr);
    // Every column can be worked out from the kit. The second partition starts at 8192 = 0x2000
    // with 16384 = 0x4000 sectors, so it ends at 0x5FFF. An MBR type of 0 leaves its column blank,
    // as on the GPT disk, and that disk's partitions read Logical because they lack the primary
    // flag.
    const std::string expected =
        "[PID]: Archive internal structure:\n"
        "__________________________________________________________\n"
        "Disk 0 (Basic)  Size: 0 GB  Model: \n"
        "\n"
        "CHSSectors     : 0x0000000000100000\n"
        "FullSectors    : 0x0000000000100000\n"
        "BytesPerSector : 0x200 (512)\n"
        "MbrID          : 0x5EED0000\n"
        "FileName       : hdd-0.vhdx\n"
        "\n"
        "C: 0x0000000000000000 (0)\n"
        "H: 0x00000000 (0)\n"
        "S: 0x00000000 (0)\n"
        "\n"
        "  N  PARTITION TYPE FSTYPE _____START______ ______END_______ ______SIZE______ "
        "____FS_SIZE_____ ______USED______ CLST A H LABEL\n"
        "  0  Primary     C  FAT12  0000000000000800 00000000000017FF 0000000000001000 "
        "0000000000000000 0000000000000000   0  A   SYSTEM\n"
        "  1    Logical   7  LSWAP2 0000000000002000 0000000000005FFF 0000000000004000 "
        "0000000000000000 0000000000000000   0      DATA\n"
        "  2  Primary    17  UNFORM 0000000000000800 00000000000017FF 0000000000001000 "
        "0000000000000000 0000000000000000   0    H \n"
        "__________________________________________________________\n"
        "Disk 1 (GPT)  Size: 8 GB  Model: Virtual Disk\n"
        "\n"
        "CHSSectors     : 0x0000000001000000\n"
        "FullSectors    : 0x0000000000100000\n"
        "BytesPerSector : 0x200 (512)\n"
        "GptID          : {03020100-0504-0706-0809-0A0B0C0D0E0F}\n"
        "MbrID          : 0x5EED0001\n"
        "FileName       : hdd-1.vhdx\n"
        "\n"
        "C: 0x0000000000000400 (1024)\n"
        "H: 0x000000FF (255)\n"
        "S: 0x0000003F (63)\n"
        "\n"
        "  N  PARTITION TYPE FSTYPE _____START______ ______END_______ ______SIZE______ "
        "____FS_SIZE_____ ______USED______ CLST A H LABEL\n"
        "  0    Logical      FAT12  0000000000000800 000000000000273F 0000000000001F40 "
        "0000000000000000 0000000000000000   0      \n"
        "  1    Logical      FAT12  0000000000002F10 0000000000004E50 0000000000001F41 "
        "0000000000000000 0000000000000000   0      \n"
        "  2    Logical      FAT12  0000000000005620 0000000000007561 0000000000001F42 "
        "0000000000000000 0000000000000000   0      \n"
        "__________________________________________________________\n"
        "\n";
    EXPECT_EQ(Normal(log.text()), expected);
}

// One locator per listed disk beside the index file, with its image's
// kind; hidden disks only when asked, the filter keeps chosen indexes.
TEST(VDArcLocators, BesideTheIndexFile) {
    arckit::ArcSpec s = arckit::TwoDisks();
    // With disk 0 hidden, a plain request can only return disk 1.
    s.disks[0].flags = kVDArcDiskHidden;
    std::vector<uint8_t> bytes = Build(s);
    _STUB_FILE_INFO file{};
    // Only the folder of this path is used; each image name from the descriptor is put in place of
    // b.vfi.
    std::snprintf(file.path, sizeof file.path, "%s", "/backups/b/b.vfi");
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    std::vector<_VIRTUAL_DRIVE_BASIC_INFO> basics;
    // The third argument says whether hidden disks are wanted.
    ASSERT_EQ(VD_Arc_GetVDArcDriveLocators(AsArc(bytes), &file, false, &locators, &basics, nullptr),
              0u);
    ASSERT_EQ(locators.size(), 1u);
    EXPECT_EQ(locators[0].u32(_VIRTUAL_DRIVE_LOCATOR::kOffType), 1u);
    EXPECT_EQ(locators[0].TextView(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath, 1024),
              "/backups/b/hdd-1.vhdx");
    // The basic records run parallel to the locators, one for each. The vendor 8 is the vdKind
    // that the kit writes into the descriptor and its disks.
    ASSERT_EQ(basics.size(), 1u);
    EXPECT_EQ(basics[0].u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor), 8u);
    // Emptied before each call, so that the count checked is that call's alone.
    locators.clear();
    // Both the basic records and the filter may be null when they are not needed.
    ASSERT_EQ(VD_Arc_GetVDArcDriveLocators(AsArc(bytes), &file, true, &locators, nullptr, nullptr),
              0u);
    ASSERT_EQ(locators.size(), 2u);
    EXPECT_EQ(locators[0].TextView(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath, 1024),
              "/backups/b/hdd-0.vhdx");
    locators.clear();
    // The filter holds disk indexes of the descriptor, so 1 picks hdd-1.vhdx.
    const std::vector<uint32_t> filter = {1};
    ASSERT_EQ(VD_Arc_GetVDArcDriveLocators(AsArc(bytes), &file, true, &locators, nullptr, &filter),
              0u);
    ASSERT_EQ(locators.size(), 1u);
    EXPECT_EQ(locators[0].TextView(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath, 1024),
              "/backups/b/hdd-1.vhdx");
    // A path that ends in a slash names no index file and is refused with 0x1112F.
    std::snprintf(file.path, sizeof file.path, "%s", "/backups/b/");
    EXPECT_EQ(VD_Arc_GetVDArcDriveLocators(AsArc(bytes), &file, true, &locators, nullptr, nullptr),
              0x1112Fu);
}

}  // namespace
