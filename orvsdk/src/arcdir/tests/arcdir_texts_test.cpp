// The row texts of the archive directory: the newest "disk{", "part{" and
// "arc{" texts written from records, the texts of every row version read
// back, and the columns the row fillers append.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "arcdir/arcdir_texts.h"
#include "platform/testing/tools.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_maps.h"
#include "stub1/model_root.h"

namespace {

using namespace ArchiveDirectory;
using DI = _DISK_INFO;
using PI = _PARTITION_INFO;

std::string Pad(const char* text, size_t width) {
    const std::string s(text);
    return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

std::unique_ptr<DI> MakeDisk() {
    auto d = std::make_unique<DI>();
    d->set_u32(DI::kOffLength, 3106);
    d->set_u32(DI::kOffDiskNumber, 1);
    d->set_u64(DI::kOffFullSectors, 0x3a38600);
    d->set_u64(DI::kOffChsSectors, 0x3a37b40);
    d->set_u64(DI::kOffCylinders, 0x3b9c);
    d->set_u32(DI::kOffHeads, 0xff);
    d->set_u32(DI::kOffSectorsPerTrack, 0x3f);
    d->set_u32(DI::kOffSectorsPerCylinder, 0x3ec1);
    d->set_u32(DI::kOffUsedPartitions, 3);
    d->set_u32(DI::kOffDiskFlags, 0x24);
    d->set_u8(DI::kOffDiskFlagsHigh, 1);
    d->SetText(DI::kOffSerial, DI::kSerialSize, "WD-123");
    d->SetText(DI::kOffModel, DI::kModelSize, "ACME Disk 2000");
    return d;
}

std::unique_ptr<PI> MakePart(const char* label) {
    auto p = std::make_unique<PI>();
    p->set_u32(PI::kOffLength, 2625);
    p->set_u32(PI::kOffId, 6);
    p->set_u32(PI::kOffSerialBytes, 0x1234abcd);
    p->set_u64(PI::kOffNewStart, 0x800);
    p->set_u64(PI::kOffSize, 0x100000);
    p->set_u64(PI::kOffFsSize, 0xfff00);
    p->set_u64(PI::kOffUsedSize, 0x2000);
    p->set_u64(PI::kOffVolumeSize, 0x100000);
    p->set_u32(PI::kOffReservedSectors, 0x20);
    p->set_u32(PI::kOffRootEnries, 0x200);
    p->set_u32(PI::kOffClusterSize, 8);
    p->set_u32(PI::kOffSectorSize, 0x200);
    p->set_u8(PI::kOffFSType, 2);
    p->set_u16(PI::kOffNtfsVersion, 0x0301);
    p->set_u8(PI::kOffPartMbrType, 7);
    p->set_u64(PI::kOffPartFlags, 0x31);
    const uint32_t guid[4] = {0xebd0a0a2, 0xb9e54433, 0x87c068b6, 0xb72699c7};
    for (int i = 0; i < 4; ++i) {
        p->set_u32(PI::kOffPartTypeGuid + 4 * size_t(i), guid[i]);
    }
    p->SetText(PI::kOffVolumeLabel, PI::kVolumeLabelSize, label);
    return p;
}

const std::string kNewDisk =
    "disk{00000001,00000000,0000000003a38600,0000000003a37b40,0000000000003b9c,000000ff,0000003f,"
    "00003ec1,00000003,0000000100000024," +
    Pad("WD-123", 19) + "," + Pad("ACME Disk 2000", 39) + "}";
const std::string kNoDisk =
    "disk{00000000,00000000,0000000000000000,0000000000000000,0000000000000000,00000000,00000000,"
    "00000000,00000000,0000000000000000," +
    std::string(19, ' ') + "," + std::string(39, ' ') + "}";
const char* const kNewPart =
    "part{1234abcd,0000000000000800,0000000000100000,00000000000fff00,0000000000002000,"
    "00000000000fe000,00000020,00000200,00000008,00000200,02,0301,0100,07,0000000000000031,"
    "ebd0a0a2b9e54433-87c068b6b72699c7,DATA}";
const char* const kNoPart =
    "part{00000000,0000000000000000,0000000000000000,0000000000000000,0000000000000000,"
    "0000000000000000,00000000,00000000,00000000,00000000,1e,0000,0100,00,0000000000000000,"
    "0000000000000000-0000000000000000,}";

TEST(RowTexts, NewestTextsAreGolden) {
    char text[kDiskTextMax + kPartTextMax + 1];
    auto disk = MakeDisk();
    EXPECT_EQ(DescribeDisk(text, sizeof text, disk.get()), int(kNewDisk.size()));
    EXPECT_EQ(text, kNewDisk);
    EXPECT_LE(kNewDisk.size(), kDiskTextMax);
    EXPECT_EQ(DescribeDisk(text, sizeof text, nullptr), int(kNoDisk.size()));
    EXPECT_EQ(text, kNoDisk);

    // The label loses its trailing blanks, in the record too.
    auto part = MakePart("DATA   ");
    EXPECT_EQ(DescribePart(text, sizeof text, part.get()), int(std::strlen(kNewPart)));
    EXPECT_STREQ(text, kNewPart);
    EXPECT_EQ(part->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize), "DATA");
    EXPECT_EQ(DescribePart(text, sizeof text, nullptr), int(std::strlen(kNoPart)));
    EXPECT_STREQ(text, kNoPart);

    // The used size is written only for a formatted partition that is not
    // the extended one; the room left is never negative.
    part->set_u64(PI::kOffPartFlags, 0x33);
    part->set_u64(PI::kOffVolumeSize, 0x1000);
    DescribePart(text, sizeof text, part.get());
    EXPECT_NE(std::strstr(text, ",0000000000000000,0000000000000000,00000020,"), nullptr) << text;

    // The longest label still fits the longest text.
    auto longest = MakePart(std::string(258, 'L').c_str());
    EXPECT_EQ(DescribePart(text, sizeof text, longest.get()), int(std::strlen(kNewPart)) - 4 + 258);
    EXPECT_LE(std::strlen(text), kPartTextMax);

    // Both texts, and a buffer too small cuts without overrun.
    CPartInfoHelper pair(part.get(), disk.get());
    const int n = pair.Describe7(text, sizeof text);
    EXPECT_EQ(std::string(text).substr(0, kNewDisk.size()), kNewDisk);
    EXPECT_EQ(std::strncmp(text + kNewDisk.size(), "part{1234abcd,", 14), 0);
    char small[20];
    EXPECT_EQ(pair.Describe7(small, sizeof small), n);
    EXPECT_EQ(std::string(small), kNewDisk.substr(0, 19));
}

TEST(RowTexts, DiskTextsOfEveryVersion) {
    const std::string serial19 = Pad("SERIAL-01", 19);
    const std::string vendor39 = "  Vendor X" + std::string(29, ' ');
    const std::string v1 =
        "disk{       1,      80,  3a3860,  3a37b4,     3b9,      ff,      3f,    3ec1,       3,"
        " 1, 1, 1, 2, 1," +
        serial19 + "," + vendor39 + "}";
    const std::string v3 =
        "disk{       1,      80,  3a3860,  3a37b4,     3b9,      ff,      3f,    3ec1,       3,"
        "80000001," +
        serial19 + "," + vendor39 + "}";
    struct Case {
        int version;
        std::string text;
        uint32_t flagsBefore;
        uint8_t highBefore;
        uint32_t flags;
        uint8_t high;
        uint32_t drive;
        uint64_t total, chs, cylinders;
        const char* serial;
        const char* vendor;
    };
    const Case cases[] = {
        // Flags 10, 12, 13 and 14 set bits 1, 5, 7 and 2 from their lowest
        // bit; the other bits stay.
        {1, v1, 0x280, 0, 0x226, 0, 0x80, 0x3a3860, 0x3a37b4, 0x3b9, "SERIAL-01", "Vendor X"},
        // The whole 32-bit word, the bits above it cleared.
        {3, v3, 0, 0xff, 0x80000001, 0, 0x80, 0x3a3860, 0x3a37b4, 0x3b9, "SERIAL-01", "Vendor X"},
        {2, v3, 0, 0xff, 0x80000001, 0, 0x80, 0x3a3860, 0x3a37b4, 0x3b9, "SERIAL-01", "Vendor X"},
        {8, kNewDisk, 0, 0, 0x24, 1, 0, 0x3a38600, 0x3a37b40, 0x3b9c, "WD-123", "ACME Disk 2000"},
        {4, kNewDisk, 0, 0, 0x24, 1, 0, 0x3a38600, 0x3a37b40, 0x3b9c, "WD-123", "ACME Disk 2000"},
        {0, kNewDisk, 0, 0, 0x24, 1, 0, 0x3a38600, 0x3a37b40, 0x3b9c, "WD-123", "ACME Disk 2000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        CTableRow row;
        row.field(DBVersion) = c.version;
        row.field(ArchiveType) = 1;
        row.field(SourceDescription) = c.text.c_str();
        auto d = std::make_unique<DI>();
        d->set_u32(DI::kOffDiskFlags, c.flagsBefore);
        d->set_u8(DI::kOffDiskFlagsHigh, c.highBefore);
        ASSERT_EQ(row.GetSourceDiskInfo(d.get()), kOk);
        EXPECT_EQ(d->u32(DI::kOffDiskNumber), 1u);
        EXPECT_EQ(d->u32(DI::kOffBiosNumber), c.drive);
        EXPECT_EQ(d->u64(DI::kOffFullSectors), c.total);
        EXPECT_EQ(d->u64(DI::kOffChsSectors), c.chs);
        EXPECT_EQ(d->u64(DI::kOffCylinders), c.cylinders);
        EXPECT_EQ(d->u32(DI::kOffHeads), 0xffu);
        EXPECT_EQ(d->u32(DI::kOffSectorsPerTrack), 0x3fu);
        EXPECT_EQ(d->u32(DI::kOffSectorsPerCylinder), 0x3ec1u);
        EXPECT_EQ(d->u32(DI::kOffUsedPartitions), 3u);
        EXPECT_EQ(d->u32(DI::kOffDiskFlags), c.flags);
        EXPECT_EQ(d->u8(DI::kOffDiskFlagsHigh), c.high);
        EXPECT_EQ(d->TextView(DI::kOffSerial, DI::kSerialSize), c.serial);
        EXPECT_EQ(d->TextView(DI::kOffModel, DI::kModelSize), c.vendor);
    }
}

TEST(RowTexts, PartitionTextsOfEveryVersion) {
    struct Case {
        int version;
        const char* text;
        uint64_t flags;
        uint8_t type;
        uint32_t sector;
        bool guid;
        const char* label;
    };
    const Case cases[] = {
        // Version 1 sets the supported bit even with three zero flags.
        {1,
         "part{    abcd,     800,  100000,   fff00,    2000,   fe000,     120,     200, 8, 2, 301,"
         " 100, 0, 0, 0,OLD}",
         0x20, 0, 0, false, "OLD"},
        {1,
         "part{    abcd,     800,  100000,   fff00,    2000,   fe000,     120,     200, 8, 2, 301,"
         " 100, 1, 1, 1,}",
         0x33, 0, 0, false, ""},
        {2,
         "part{    abcd,     800,  100000,   fff00,    2000,   fe000,      20,     200, 8, 2, 301,"
         " 100, 7,    1031,LBL, with comma}",
         0x1031, 7, 0, false, "LBL, with comma"},
        {4,
         "part{0000abcd,0000000000000800,0000000000100000,00000000000fff00,0000000000002000,"
         "00000000000fe000,00000020,00000200,00000008,02,0301,0100,07,0000000000000031,LBL4}",
         0x31, 7, 0, false, "LBL4"},
        {6,
         "part{0000abcd,0000000000000800,0000000000100000,00000000000fff00,0000000000002000,"
         "00000000000fe000,00000020,00000200,00000008,00001000,02,0301,0100,07,0000000000000031,"
         "LBL6}",
         0x31, 7, 0x1000, false, "LBL6"},
        {7, kNewPart, 0x31, 7, 0x200, true, "DATA"},
        {8, kNewPart, 0x31, 7, 0x200, true, "DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CTableRow row;
        row.field(DBVersion) = c.version;
        row.field(ArchiveType) = 2;
        // A disk text before it is passed over.
        row.field(SourceDescription) = (kNoDisk + c.text).c_str();
        auto p = std::make_unique<PI>();
        ASSERT_EQ(row.GetSourcePartInfo(p.get()), kOk);
        EXPECT_EQ(p->u32(PI::kOffSerialBytes) & 0xffff, 0xabcdu);
        EXPECT_EQ(p->u64(PI::kOffNewStart), 0x800u);
        EXPECT_EQ(p->u64(PI::kOffSize), 0x100000u);
        EXPECT_EQ(p->u64(PI::kOffFsSize), 0xfff00u);
        EXPECT_EQ(p->u64(PI::kOffUsedSize), 0x2000u);
        EXPECT_EQ(p->u64(PI::kOffMaxSize), 0xfe000u);
        EXPECT_EQ(p->u32(PI::kOffReservedSectors), 0x20u);  // low 8 bits only
        EXPECT_EQ(p->u32(PI::kOffRootEnries), 0x200u);
        EXPECT_EQ(p->u32(PI::kOffClusterSize), 8u);
        EXPECT_EQ(p->u32(PI::kOffSectorSize), c.sector);
        EXPECT_EQ(p->u8(PI::kOffFSType), 2);
        EXPECT_EQ(p->u16(PI::kOffNtfsVersion), 0x0301);
        EXPECT_EQ(p->u16(PI::kOffDeviceCode), 0x0100);
        EXPECT_EQ(p->u8(PI::kOffPartMbrType), c.type);
        EXPECT_EQ(p->u64(PI::kOffPartFlags), c.flags);
        EXPECT_EQ(p->u32(PI::kOffPartTypeGuid), c.guid ? 0xebd0a0a2u : 0u);
        EXPECT_EQ(p->u32(PI::kOffPartTypeGuid + 12), c.guid ? 0xb72699c7u : 0u);
        EXPECT_EQ(p->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize), c.label);
    }
}

// An overlong label is cut to the record's room, never inside a character.
TEST(RowTexts, OverlongLabelCutOnACharacter) {
    std::string text = kNewPart;
    std::string label = "x";
    for (int i = 0; i < 150; ++i) {
        label += "\xc3\xa9";  // two bytes each
    }
    text.replace(text.size() - 5, 4, label);
    auto p = std::make_unique<PI>();
    ASSERT_GT(ReadPartText(text.c_str(), 8, p.get()), 0);
    const std::string got(p->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize));
    EXPECT_EQ(got.size(), 257u);
    EXPECT_EQ(got, label.substr(0, 257));
}

TEST(RowTexts, NewestTextsRoundTrip) {
    auto disk = MakeDisk();
    auto part = MakePart("Mac HD  ");
    FieldList fields;
    fields << CPartInfoHelper(part.get(), disk.get());
    CTableRow row;
    for (const CTableField& f : fields) {
        row.field(f.idx()) = f;
    }
    row.field(DBVersion) = kDBVersion;
    row.field(ArchiveType) = 2;
    EXPECT_STREQ(row.fieldAsString(SourceID), "305441741");  // 0x1234abcd
    auto d = std::make_unique<DI>();
    ASSERT_EQ(row.GetSourceDiskInfo(d.get()), kOk);
    for (size_t off : {DI::kOffDiskNumber, DI::kOffHeads, DI::kOffSectorsPerTrack,
                       DI::kOffSectorsPerCylinder, DI::kOffUsedPartitions, DI::kOffDiskFlags}) {
        EXPECT_EQ(d->u32(off), disk->u32(off)) << off;
    }
    for (size_t off : {DI::kOffFullSectors, DI::kOffChsSectors, DI::kOffCylinders}) {
        EXPECT_EQ(d->u64(off), disk->u64(off)) << off;
    }
    EXPECT_EQ(d->Flags(), disk->Flags());
    EXPECT_EQ(d->TextView(DI::kOffSerial, DI::kSerialSize), "WD-123");
    auto p = std::make_unique<PI>();
    ASSERT_EQ(row.GetSourcePartInfo(p.get()), kOk);
    EXPECT_EQ(p->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize), "Mac HD");
    EXPECT_EQ(p->u64(PI::kOffPartFlags), 0x31u);
    EXPECT_EQ(std::memcmp(p->raw + PI::kOffPartTypeGuid, part->raw + PI::kOffPartTypeGuid, 16), 0);

    // A partition written alone has no disk text; the archive flags text
    // reads its flag word whole.
    FieldList alone;
    alone << *part;
    CTableRow solo;
    for (const CTableField& f : alone) {
        solo.field(f.idx()) = f;
    }
    solo.field(DBVersion) = 8;
    solo.field(ArchiveType) = 2;
    EXPECT_EQ(solo.GetSourceDiskInfo(d.get()), kBadVersion);
    EXPECT_EQ(solo.GetSourcePartInfo(p.get()), kOk);
}

TEST(RowTexts, ReadersRefuseOtherTypesAndVersions) {
    struct Case {
        int type;
        int version;
        const char* text;
        int disk, part;
    };
    const Case cases[] = {
        {5, 8, "disk{1}part{1}", kWrongType, kWrongType},
        {1, 8, "disk{1}part{1}", kOk, kWrongType},
        {8, 8, "disk{1}", kOk, kWrongType},
        {9, 8, "part{1}", kWrongType, kOk},
        {2, 9, "disk{1}part{1}", kBadVersion, kBadVersion},
        {2, 8, "garbage", kBadVersion, kBadVersion},
        {2, 8, "disk{zz}part{zz}", kBadVersion, kBadVersion},
        {2, 8, "", kBadVersion, kBadVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CTableRow row;
        row.field(ArchiveType) = c.type;
        row.field(DBVersion) = c.version;
        row.field(SourceDescription) = c.text;
        auto d = std::make_unique<DI>();
        auto p = std::make_unique<PI>();
        EXPECT_EQ(row.GetSourceDiskInfo(d.get()), c.disk);
        EXPECT_EQ(row.GetSourcePartInfo(p.get()), c.part);
    }
    CTableRow row;
    row.field(ArchiveType) = 2;
    EXPECT_EQ(row.GetSourceDiskInfo(nullptr), kBadVersion);
    EXPECT_EQ(row.GetSourcePartInfo(nullptr), kBadVersion);
}

TEST(RowTexts, ArchiveFlagsOldAndNew) {
    struct Case {
        const char* version;
        const char* text;
        const char* flags;
    };
    const Case cases[] = {
        {"2", "arc{       1,       5, 1, 1, 1, 1}", "111100100"},
        {"8", "arc{0001,05,000001ff}", "111111111"},
        {"7", "arc{       1,       5, 0, 0, 0, 0, 0, 0, 0}", "000000000"},
    };
    for (const Case& c : cases) {
        CTableRow row;
        row.field(DBVersion) = c.version;
        row.field(ArchiveFlags) = c.text;
        ARC_INFO info;
        EXPECT_GT(row.GetArchiveInfo(&info), 0);
        std::string flags;
        for (uint8_t f : info.flags) {
            flags += char('0' + f);
        }
        EXPECT_EQ(flags, c.flags) << c.text;
        EXPECT_EQ(info.files, 1);
        EXPECT_EQ(info.level, 5);
    }
    // Counts and levels wider than their least widths read back whole.
    char text[32];
    DescribeFlags(text, sizeof text, 12345, 120, 0x41);
    EXPECT_STREQ(text, "arc{12345,120,00000041}");
    CTableRow row;
    row.field(DBVersion) = 8;
    row.field(ArchiveFlags) = (std::string(text) + "!").c_str();
    ARC_INFO info;
    EXPECT_EQ(row.GetArchiveInfo(&info), 3);
    EXPECT_EQ(info.files, 12345);
    EXPECT_EQ(info.level, 120);
    EXPECT_EQ(info.flags[0] + info.flags[6], 2);
}

// An archive object whose information record and names the test sets.
class FakeArchive : public CArchive {
public:
    uint32_t GetInfo2(_GET_ARCHIVE_INFO* info) override {
        if (failInfo) {
            return 0x10025;
        }
        *info = record;
        return 0;
    }
    // Without a name of its own, the name its reference gives.
    const char* GetArchiveName() override {
        return name.empty() ? CArchive::GetArchiveName() : name.c_str();
    }

    _GET_ARCHIVE_INFO record;
    std::string name;
    bool failInfo = false;
};

std::vector<std::pair<ArchiveTableFieldIndex, std::string>> Columns(const FieldList& fields) {
    std::vector<std::pair<ArchiveTableFieldIndex, std::string>> out;
    for (const CTableField& f : fields) {
        out.emplace_back(f.idx(), f.asString());
    }
    return out;
}

std::unique_ptr<FakeArchive> MakeArchive(uint32_t type) {
    auto a = std::make_unique<FakeArchive>();
    _GET_ARCHIVE_INFO& r = a->record;
    r.set_u32(16, type);
    r.set_u64(24, 0x100000010ull);
    r.set_u16(36, 0x0643);  // increment, encrypted, compressed, bits 9 and 10
    r.set_u16(40, 0x1ff);
    r.set_u32(3150, 0x11112222);
    r.set_u32(3154, 0x33334444);
    r.set_u32(3158, 0x55556666);
    r.set_u32(3162, 0x77778888);
    r.set_u64(3166, 123456789);
    r.set_u32(3174, 3);
    r.SetText(3178, 128, "weekly");
    r.set_u32(4366, 5);
    a->name = "ftp://user:secret@host/backups/a.vbf";
    return a;
}

TEST(RowFillers, ArchiveColumnsInOrder) {
    auto a = MakeArchive(1);
    auto part = MakePart("DATA");
    part->set_u64(PI::kOffPartFlags, 0x231);  // with the system bit
    std::memcpy(a->record.raw + 44, part->raw, PI::kSize);
    static const char kComment[] = "long comment and more";
    a->record.set_u64(4330, uint64_t(uintptr_t(kComment)));
    a->record.set_u32(4338, 12);

    FieldList fields;
    fields << *a;
    std::string partText = kNewPart;
    partText.replace(partText.find("0000000000000031"), 16, "0000000000000231");
    const std::vector<std::pair<ArchiveTableFieldIndex, std::string>> want = {
        {ArchiveID, "3333444411112222"},
        {BaseArchiveID, "7777888855556666"},
        {ArchiveType, "2"},
        {SourceID, "305441741"},
        {SourceDescription, partText},
        {Size, "123456789"},
        {Location, "ftp://host/backups/a.vbf"},
        {Created, "16"},
        {Description, "weekly"},
        {LongComment, "long comment"},
        {ArchiveFlags, "arc{0003,05,0000007f}!"},
    };
    EXPECT_EQ(Columns(fields), want);
}

TEST(RowFillers, ArchiveTypesAndSources) {
    struct Case {
        uint32_t type;
        bool record;
        const char* rowType;
        const char* source;  // start of "SourceDescription", null for none
    };
    const Case cases[] = {
        {0, false, "5", "TotalArchives=2"}, {3, true, "1", "disk{00000001,"},
        {3, false, "1", "disk{00000000,"},  {4, true, "3", "disk{00000000,"},
        {5, false, "4", "disk{00000000,"},  {2, false, "2", nullptr},
        {7, false, "0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto a = MakeArchive(c.type);
        a->record.set_u16(36, 0);
        a->record.set_u16(40, 0);
        a->name = "C:/backups/b.vbf";
        if (c.record) {
            auto disk = MakeDisk();
            disk->set_u32(DI::kOffId, 5);
            std::memcpy(a->record.raw + 44, disk->raw, DI::kSize);
        }
        FieldList fields;
        fields << *a;
        bool sawSource = false;
        for (const auto& [index, text] : Columns(fields)) {
            EXPECT_NE(index, BaseArchiveID);
            EXPECT_NE(index, HostAddress);  // a drive-letter name
            EXPECT_NE(index, LongComment);
            if (index == ArchiveType) {
                EXPECT_EQ(text, c.rowType);
            }
            if (index == SourceDescription) {
                sawSource = true;
                ASSERT_NE(c.source, nullptr) << text;
                EXPECT_EQ(text.rfind(c.source, 0), 0u) << text;
            }
            if (index == ArchiveFlags) {
                EXPECT_EQ(text, "arc{0003,05,00000000}!");
            }
        }
        EXPECT_EQ(sawSource, c.source != nullptr);
    }

    // No information: nothing at all.
    auto a = MakeArchive(1);
    a->failInfo = true;
    FieldList none;
    none << *a;
    EXPECT_TRUE(Columns(none).empty());
    // The header's identifier: none without a header, or a zero one.
    ARC_GUID guid{1, 1};
    EXPECT_FALSE(ArchiveDir_GetArcHdrGuid(a.get(), guid));
    EXPECT_TRUE(guid.isZero());
    EXPECT_FALSE(ArchiveDir_GetArcHdrGuid(nullptr, guid));
    a->SetImageGUID(0);
    EXPECT_FALSE(ArchiveDir_GetArcHdrGuid(a.get(), guid));
    a->SetImageGUID(0x3333444411112222ull);
    ASSERT_TRUE(ArchiveDir_GetArcHdrGuid(a.get(), guid));
    EXPECT_EQ(guid, (ARC_GUID{0x11112222, 0x33334444}));
}

TEST(RowFillers, CompanionFileLocations) {
    plat::testing::TempDir dir;
    FakeArchive a;
    a.name = dir / "disk.vbf";
    FieldList fields;
    const ARC_GUID guid{1, 2};
    // Neither file there: no column.
    EXPECT_FALSE(PutVfmLocation(fields, &a, guid));
    EXPECT_FALSE(PutIndexLocation(fields, &a, guid));
    EXPECT_TRUE(Columns(fields).empty());
    std::ofstream(dir / "disk.vfm") << "Vfm0";
    std::ofstream(dir / "disk.vfi") << "x";
    EXPECT_TRUE(PutVfmLocation(fields, &a, guid));
    EXPECT_TRUE(PutIndexLocation(fields, &a, guid));
    const std::vector<std::pair<ArchiveTableFieldIndex, std::string>> want = {
        {MapLocation, dir / "disk.vfm"}, {IndexLocation, dir / "disk.vfi"}};
    EXPECT_EQ(Columns(fields), want);
    // Archives behind the network keep no index column.
    a.name = "sftp://u:p@host/disk.vbf";
    EXPECT_FALSE(PutIndexLocation(fields, &a, guid));
    EXPECT_FALSE(PutVfmLocation(fields, nullptr, guid));
    EXPECT_FALSE(PutIndexLocation(fields, nullptr, guid));
}

// Backup parameters: a burn names the burner as the host; without their
// flag for an index file no index column is written; an index that does
// not open marks the reference as having none.
TEST(RowFillers, BackupParametersSteerTheColumns) {
    plat::testing::TempDir dir;
    auto a = MakeArchive(1);
    a->name.clear();
    imgref_* ref = CreateEmptyRef((dir / "part.vbf").c_str());
    ASSERT_NE(ref, nullptr);
    a->SetArchiveRef(ref);
    std::free(ref);
    std::ofstream(dir / "part.vfi") << "x";

    auto params = std::make_unique<_BACKUP_INFO>();
    params->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    params->set_u8(_BACKUP_INFO::kOffBackupFlags + 1, 0x02);  // burn
    params->set_u32(_BACKUP_INFO::kOffCdBurner, 2);
    params->set_u32(1092, 1);
    ASSERT_EQ(a->SetBackupInfo(params.get()), 0u);
    FieldList fields;
    fields << *a;
    std::string host;
    for (const auto& [index, text] : Columns(fields)) {
        if (index == HostAddress) {
            host = text;
        }
    }
    EXPECT_EQ(host, "cdb://drive2.burner1");
    const ARC_GUID guid{1, 2};
    EXPECT_FALSE(PutIndexLocation(fields, a.get(), guid)) << "burnt: no index column";

    params->set_u8(_BACKUP_INFO::kOffBackupFlags + 1, 0);
    ASSERT_EQ(a->SetBackupInfo(params.get()), 0u);
    FieldList index;
    EXPECT_FALSE(PutIndexLocation(index, a.get(), guid)) << "no index asked for";
    params->set_u8(_BACKUP_INFO::kOffBackupFlags2, 0x08);
    ASSERT_EQ(a->SetBackupInfo(params.get()), 0u);
    ASSERT_TRUE(PutIndexLocation(index, a.get(), guid));
    EXPECT_EQ(Columns(index).back().second, dir / "part.vfi");

    std::remove((dir / "part.vfi").c_str());
    EXPECT_FALSE(PutIndexLocation(index, a.get(), guid));
    ASSERT_NE(a->GetArchiveRef(), nullptr);
    EXPECT_NE(a->GetArchiveRef()->kind & 0x80, 0) << "marked as having no index";
    std::ofstream(dir / "part.vfi") << "x";
    EXPECT_FALSE(PutIndexLocation(index, a.get(), guid)) << "not looked for again";
}

// Keeps a data folder for the engine while it lives.
struct DataFolder {
    explicit DataFolder(const std::string& path) {
        _STUB_INIT_PARAMS params{};
        std::strncpy(params.dataDirectory, path.c_str(), sizeof params.dataDirectory - 1);
        CModelRoot::FreeStubInitParams();
        CModelRoot::KeepStubInitParams(&params);
    }
    ~DataFolder() { CModelRoot::FreeStubInitParams(); }
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;
};

// Without a map beside the archive, the map library's file of the archive
// is named, but only one the library's checks accept.
TEST(RowFillers, MapFromTheLibrary) {
    plat::testing::TempDir dir;
    DataFolder data(dir.path());
    char folder[kVfmPathRoom];
    ASSERT_GT(FormatVFMLibrPath(folder, sizeof folder), 0u);
    ASSERT_EQ(PrepareVfmLibrFolder(folder), 0u);
    const ARC_GUID guid{0x1234, 0x2};
    char file[kVfmPathRoom];
    std::strcpy(file, folder);
    ASSERT_GT(FormatVFMLibrFilePath(file, guid.low, guid.high, ".vfm", sizeof file), 0u);

    FakeArchive a;
    a.name = dir / "elsewhere.vbf";
    FieldList fields;
    EXPECT_FALSE(PutVfmLocation(fields, &a, guid));
    std::ofstream(file) << "Vfm0";
    ::chmod(file, 0600);
    ASSERT_TRUE(PutVfmLocation(fields, &a, guid));
    ASSERT_EQ(Columns(fields).size(), 1u);
    EXPECT_EQ(Columns(fields)[0].second, file);
    // A library file others may write is not trusted.
    ::chmod(file, 0666);
    FieldList again;
    EXPECT_FALSE(PutVfmLocation(again, &a, guid));
}

}  // namespace
