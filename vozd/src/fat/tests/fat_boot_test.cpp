// The boot-sector record, the width operations and the FSInfo sectors
// against mkfs.fat, minfo and fsck.fat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "vozd/src/fat/tests/fat_test_util.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/fs_type_bits.h"

namespace {

using namespace fat_test;
using VOZD::FatBootSector;

// The published offsets.
static_assert(offsetof(FatBootSector, BS_OEMName) == 3);
// ReadBoot copies a raw sector straight over this record, so each field must sit at its on-disk
// offset. Several fields wider than a byte start at odd offsets, such as 11, 17 and 19, so padding
// for alignment would shift everything after them.
static_assert(offsetof(FatBootSector, BPB_BytsPerSec) == 11);
static_assert(offsetof(FatBootSector, BPB_SecPerClus) == 13);
static_assert(offsetof(FatBootSector, BPB_RsvdSecCnt) == 14);
static_assert(offsetof(FatBootSector, BPB_NumFATs) == 16);
static_assert(offsetof(FatBootSector, BPB_RootEntCnt) == 17);
static_assert(offsetof(FatBootSector, BPB_TotSec16) == 19);
static_assert(offsetof(FatBootSector, BPB_Media) == 21);
static_assert(offsetof(FatBootSector, BPB_FATSz16) == 22);
static_assert(offsetof(FatBootSector, BPB_SecPerTrk) == 24);
static_assert(offsetof(FatBootSector, BPB_NumHeads) == 26);
static_assert(offsetof(FatBootSector, BPB_HiddSec) == 28);
static_assert(offsetof(FatBootSector, BPB_TotSec32) == 32);
// The fat16 and fat32 parts both start at byte 36 and overlay each other. The same byte means
// different things in each: 43 begins the FAT16 label but is the upper byte of BPB_FSVer in the
// FAT32 part. Code must know the width before it picks a part.
static_assert(offsetof(FatBootSector, fat16.BS_DrvNum) == 36);
static_assert(offsetof(FatBootSector, fat16.BS_BootSig) == 38);
static_assert(offsetof(FatBootSector, fat16.BS_VolID) == 39);
static_assert(offsetof(FatBootSector, fat16.BS_VolLab) == 43);
static_assert(offsetof(FatBootSector, fat16.BS_FilSysType) == 54);
static_assert(offsetof(FatBootSector, fat16.BootCode) == 62);
static_assert(offsetof(FatBootSector, fat32.BPB_FATSz32) == 36);
static_assert(offsetof(FatBootSector, fat32.BPB_ExtFlags) == 40);
static_assert(offsetof(FatBootSector, fat32.BPB_FSVer) == 42);
static_assert(offsetof(FatBootSector, fat32.BPB_RootClus) == 44);
static_assert(offsetof(FatBootSector, fat32.BPB_FSInfo) == 48);
static_assert(offsetof(FatBootSector, fat32.BPB_BkBootSec) == 50);
static_assert(offsetof(FatBootSector, fat32.BPB_Reserved) == 52);
static_assert(offsetof(FatBootSector, fat32.BS_DrvNum) == 64);
static_assert(offsetof(FatBootSector, fat32.BS_Reserved1) == 65);
static_assert(offsetof(FatBootSector, fat32.BS_BootSig) == 66);
static_assert(offsetof(FatBootSector, fat32.BS_VolID) == 67);
static_assert(offsetof(FatBootSector, fat32.BS_VolLab) == 71);
static_assert(offsetof(FatBootSector, fat32.BS_FilSysType) == 82);
static_assert(offsetof(FatBootSector, fat32.BootCode) == 90);
// Both boot code areas end here: 62 + 448 and 90 + 420 are each 510, so one signature field serves
// every width.
static_assert(offsetof(FatBootSector, Signature) == 510);
static_assert(offsetof(VOZD::FAT32Info, FSI_StrucSig) == 484);
static_assert(offsetof(VOZD::FAT32Info, FSI_Free_Count) == 488);
static_assert(offsetof(VOZD::FAT32Info, FSI_Nxt_Free) == 492);
static_assert(offsetof(VOZD::FAT32Info, FSI_TrailSig) == 508);

// A short read leaves the record all zero instead of half filled, so the later checks, such as the
// one on Signature, fail clearly.
FatBootSector ReadBoot(const std::string& image) {
    FatBootSector b{};
    const std::string head = ReadHead(image, 512);
    if (head.size() == 512) {
        std::memcpy(&b, head.data(), 512);
    }
    return b;
}

// The value after "key" on its own line of a tool's output.
std::string Field(const std::string& out, const std::string& key) {
    // The first match anywhere in the output counts, so a key has to carry enough of its label and
    // punctuation to be unique. "fats: " in a line "fats: 2" yields "2".
    const size_t at = out.find(key);
    if (at == std::string::npos) {
        // An absent key gives a visible "?" that equals no expected number or label, so the
        // comparison fails instead of passing on an empty string.
        return "?";
    }
    const size_t from = at + key.size();
    // On a last line with no newline, find returns npos; the difference is still larger than what
    // remains and substr stops at the end of the text.
    return out.substr(from, out.find('\n', from) - from);
}

// Takes exactly n bytes, padding spaces and zeros included, because the labels and type names in a
// boot sector have a fixed width and no terminator.
std::string Text(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// One image to format and what the mounted volume must then report. The first three fields drive
// mkfs.fat; type, name and entrySize2 are compared with the file system object.
struct WidthCase {
    int bits;
    const char* options;  // of mkfs.fat, the image's size given as sectors of 512
    // Picked to give exact cluster counts. With one sector per cluster, 66037 less 1 reserved
    // sector, 1 root directory sector and two FATs of 256 leaves 65523 clusters; 66581 less 32
    // reserved and two FATs of 512 leaves 65525. Changing a size or an option moves these counts.
    uint32_t sectors;
    uint64_t type;
    const char* name;
    // Twice the bytes of one FAT entry, which keeps the 12-bit entry's one and a half bytes a
    // whole number: 3, against 4 for 16 bits and 8 for 32.
    uint32_t entrySize2;
};

// Images of each width, two of them at the counts just below the published
// limits (FAT16 with 65523 and 65524 clusters, FAT32 with 65525).
const WidthCase kWidths[] = {
    {12, "-s 1 -r 16 -R 1", 4110, VOZD::kFsFat12, "FAT12", 3},
    {16, "-s 1 -r 16 -R 1", 66037, VOZD::kFsFat16, "FAT16", 4},
    {16, "-s 1 -r 16 -R 1", 66038, VOZD::kFsFat16, "FAT16", 4},
    {16, "-s 4 -r 512 -S 1024", 40000, VOZD::kFsFat16, "FAT16", 4},
    {32, "-s 1 -R 32", 66581, VOZD::kFsFat32, "FAT32", 8},
    {32, "-s 1 -S 4096 -b 3", 614400, VOZD::kFsFat32, "FAT32", 8},
};

// Each image is examined three ways: as raw bytes through the record, through the text of minfo
// and fsck.fat, and through a mount by the driver. The raw record is read before the mount, so it
// holds what mkfs.fat wrote.
TEST(FatBootRecord, MkfsImagesReadThroughTheRecordAsTheToolsSeeThem) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "minfo");
    for (const WidthCase& k : kWidths) {
        SCOPED_TRACE(std::to_string(k.bits) + " " + k.options + " " + std::to_string(k.sectors));
        TempDir tmp;
        const std::string image = tmp / "b.img";
        // The size is in units of 512 bytes even where -S asks for larger sectors: 40000 makes
        // 20,480,000 bytes, which is 20000 sectors of 1024.
        ASSERT_EQ(
            Sh("truncate -s " + std::to_string(uint64_t(k.sectors) * 512) + " " + Quote(image)), 0);
        // -a turns off mkfs.fat's alignment of its structures, which could otherwise add reserved
        // sectors and change the cluster counts. The label, serial and drive number are set to
        // distinctive values because they are read back further down.
        ASSERT_EQ(Sh("mkfs.fat -a -F " + std::to_string(k.bits) + " " + k.options +
                     " -n BOOTREC -i 5EED1234 -D 0x81 " + Quote(image) + " >/dev/null 2>&1"),
                  0);
        const FatBootSector b = ReadBoot(image);
        std::string minfo;
        ASSERT_EQ(Sh(Mtools(image, "minfo") + " 2>&1", &minfo), 0) << minfo;
        EXPECT_EQ(Field(minfo, "sector size: "), std::to_string(b.BPB_BytsPerSec) + " bytes");
        EXPECT_EQ(Field(minfo, "cluster size: "), std::to_string(b.BPB_SecPerClus) + " sectors");
        EXPECT_EQ(Field(minfo, "reserved (boot) sectors: "), std::to_string(b.BPB_RsvdSecCnt));
        EXPECT_EQ(Field(minfo, "fats: "), std::to_string(b.BPB_NumFATs));
        EXPECT_EQ(Field(minfo, "hidden sectors: "), std::to_string(b.BPB_HiddSec));
        // The 16-bit total is used when the count fits it, as with 4110 sectors; a zero there
        // means that the 32-bit field holds the count, as with 66037.
        if (b.BPB_TotSec16 != 0) {
            EXPECT_EQ(Field(minfo, "small size: "), std::to_string(b.BPB_TotSec16) + " sectors");
        } else {
            EXPECT_EQ(Field(minfo, "big size: "), std::to_string(b.BPB_TotSec32) + " sectors");
        }
        // The label is at 71 on FAT32 and at 43 otherwise; the wrong part would give bytes of some
        // other field.
        const uint8_t* label = k.bits == 32 ? b.fat32.BS_VolLab : b.fat16.BS_VolLab;
        EXPECT_EQ(Field(minfo, "disk label=\""), Text(label, 11) + "\"");
        EXPECT_EQ(Text(label, 11), "BOOTREC    ");
        const uint32_t serial = k.bits == 32 ? b.fat32.BS_VolID : b.fat16.BS_VolID;
        EXPECT_EQ(serial, 0x5EED1234u);
        EXPECT_EQ(uint32_t(b.Signature), 0xAA55u);
        if (k.bits == 32) {
            EXPECT_EQ(Field(minfo, "Big fatlen="), std::to_string(b.fat32.BPB_FATSz32));
            EXPECT_EQ(Field(minfo, "rootCluster="), std::to_string(b.fat32.BPB_RootClus));
            EXPECT_EQ(Field(minfo, "infoSector location="), std::to_string(b.fat32.BPB_FSInfo));
            EXPECT_EQ(Field(minfo, "backup boot sector="), std::to_string(b.fat32.BPB_BkBootSec));
            EXPECT_EQ(Text(b.fat32.BS_FilSysType, 8), "FAT32   ");
            // A zero 16-bit FAT size is how a FAT32 boot sector says that the size is in
            // BPB_FATSz32.
            EXPECT_EQ(uint32_t(b.BPB_FATSz16), 0u);
        } else {
            EXPECT_EQ(Field(minfo, "max available root directory slots: "),
                      std::to_string(b.BPB_RootEntCnt));
            EXPECT_EQ(Field(minfo, "sectors per fat: "), std::to_string(b.BPB_FATSz16));
            EXPECT_EQ(Text(b.fat16.BS_FilSysType, 8), k.bits == 12 ? "FAT12   " : "FAT16   ");
        }
        std::string fsck;
        Sh("fsck.fat -n -v " + Quote(image) + " 2>&1", &fsck);
        // This total counts the volume's own sectors, not units of 512, so the image made with
        // 1024-byte sectors has half of k.sectors here.
        const uint32_t total = b.BPB_TotSec16 != 0 ? b.BPB_TotSec16 : b.BPB_TotSec32;
        // The leading space pins the start of the number, so that 4110 can't match the tail of
        // 14110.
        EXPECT_NE(fsck.find(" " + std::to_string(total) + " sectors total"), std::string::npos)
            << fsck;
        EXPECT_NE(fsck.find(" " + std::to_string(b.BPB_BytsPerSec) + " bytes per logical sector"),
                  std::string::npos)
            << fsck;
        EXPECT_NE(fsck.find(std::to_string(k.bits) + " bit entries"), std::string::npos) << fsck;

        // The width the volume mounts as, and its operations.
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk) << volume.svc.Lines();
        EXPECT_EQ(volume.type, k.type);
        VOZD::CFileSystemFat* fs = volume.Fs();
        ASSERT_NE(fs, nullptr);
        EXPECT_STREQ(fs->GetFsName(), k.name);
        EXPECT_EQ(fs->GetVozdFsType(), k.type);
        EXPECT_EQ(fs->GetFATEntrySize2(), k.entrySize2);
        uint64_t used = 0, clusters = 0;
        std::string log;
        ASSERT_TRUE(FsckClusters(image, &used, &clusters, &log)) << log;
        // Cluster numbers start at 2, so MaxLcn is one past the last valid number: 65523 clusters
        // are numbered 2 to 65524 and MaxLcn is 65525.
        EXPECT_EQ(fs->MaxLcn() - 2, clusters);
        EXPECT_GE(fs->MaxLcn(), fs->GetFsMinSize());
        EXPECT_EQ(Text(fs->GetBootLabel(), 11), "BOOTREC    ");
        uint32_t ours = 0;
        // The serial is handed out as raw bytes, so it is copied into an integer rather than read
        // through a cast pointer, which would assume alignment.
        std::memcpy(&ours, fs->GetSerialNum(), 4);
        EXPECT_EQ(ours, 0x5EED1234u);
        EXPECT_EQ(fs->GetBIOSDriveNumber(), 0x81);
        // The mount's parameter trace.
        const std::string& lines = volume.svc.Lines();
        // The trace prints the count in lower-case hex without leading zeros, 65523 as 0xfff3. The
        // newline in the search below keeps 0xfff3 from matching a longer number.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", unsigned(clusters));
        // The trace is matched to the character, including the two spaces after "of", so a change
        // to its layout has to be made here as well.
        EXPECT_NE(lines.find(std::string("=== Parameters of  ") + k.name), std::string::npos)
            << lines;
        EXPECT_NE(lines.find(std::string("Total clusters      : ") + hex + "\n"), std::string::npos)
            << lines;
        EXPECT_NE(lines.find(std::string("5EED-1234 is initiated as ") + k.name), std::string::npos)
            << lines;
        EXPECT_NE(lines.find("label: \"BOOTREC    \""), std::string::npos) << lines;
        // The FAT12/16 root directory is a fixed area ahead of the clusters and has no start
        // cluster, hence 0.
        EXPECT_EQ(fs->RootCluster(), k.bits == 32 ? b.fat32.BPB_RootClus : 0u);
        EXPECT_EQ(fs->GetFATSize(), k.bits == 32 ? b.fat32.BPB_FATSz32 : b.BPB_FATSz16);
        // The handle of FAT12/16 is the word at 20, which FAT32 gives to the
        // high half of the start cluster.
        uint8_t entry[32] = {};
        // Little-endian, the words are 0x1234 at 20 and 0x5678 at 26. FAT32 joins them into
        // cluster 0x12345678; the other widths take 0x5678 alone as the start.
        entry[20] = 0x34;
        entry[21] = 0x12;
        entry[26] = 0x78;
        entry[27] = 0x56;
        if (k.bits == 32) {
            EXPECT_EQ(fs->GetEaHandle(entry), 0xFFFFFFFFu);
            EXPECT_EQ(fs->GetStartLcn(entry), 0x12345678u);
            // On FAT32 this call must leave the entry as it is. Storing 0xBEEF at 20 would turn
            // the start cluster into 0xBEEF5678 and cut the file off from its data.
            fs->SetEaHandle(entry, 0xBEEF);
            EXPECT_EQ(fs->GetStartLcn(entry), 0x12345678u);
        } else {
            EXPECT_EQ(fs->GetEaHandle(entry), 0x1234u);
            EXPECT_EQ(fs->GetStartLcn(entry), 0x5678u);
            fs->SetEaHandle(entry, 0xBEEF);
            EXPECT_EQ(fs->GetEaHandle(entry), 0xBEEFu);
            EXPECT_EQ(fs->GetStartLcn(entry), 0x5678u);
        }
    }
}

// A serial and label change lands in the width's own fields, in sector 0
// and in the FAT32 backup, where the tools read them.
TEST(FatBootRecord, LabelAndSerialChangesLandWhereTheToolsReadThem) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "fatlabel");
    for (const int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        TempDir tmp;
        const std::string image = MakeImage(tmp,
                                            {bits,
                                             bits == 32   ? 40000u
                                             : bits == 16 ? 20000u
                                                          : 2000u,
                                             ""},
                                            "l.img");
        ASSERT_FALSE(image.empty());
        {
            // The inner block closes the volume before fatlabel and fsck.fat open the image, so
            // they see what is left after the close.
            Volume volume(image);
            ASSERT_EQ(volume.Mount(), api::kOk);
            // Stored low byte first: 0D F0 FE CA is the number 0xCAFEF00D, which fatlabel prints
            // as cafef00d.
            const uint8_t serial[4] = {0x0D, 0xF0, 0xFE, 0xCA};
            ASSERT_EQ(
                volume.facade.SetVolumeInfo(serial, 4, kNameUtf8, "renamed", VOZD::VolumeState(0)),
                api::kOk);
        }
        std::string out;
        Sh("fatlabel " + Quote(image) + " 2>/dev/null", &out);
        // The name was given in lower case; a volume label is stored in upper case and padded, and
        // Trim drops the surrounding blanks.
        EXPECT_EQ(Trim(out), "RENAMED");
        Sh("fatlabel -i " + Quote(image) + " 2>/dev/null", &out);
        EXPECT_EQ(Trim(out), "cafef00d");
        EXPECT_TRUE(FsckClean(image, &out)) << out;
        if (bits == 32) {
            // Seven sectors reach just through sector 6, where mkfs.fat puts the backup by
            // default. The whole sectors must agree, not only the changed fields.
            const std::string area = ReadHead(image, 7 * 512);
            EXPECT_EQ(area.substr(0, 512), area.substr(6 * 512, 512));
        }
        // A second mount tests the result against the driver's own rules. On FAT32 it compares the
        // serial with the backup's, so a change that reached only sector 0 would be refused.
        Volume again(image);
        EXPECT_EQ(again.Mount(), api::kOk);
    }
}

// Overwrites bytes in place: the file is neither created nor truncated, so the rest of the image
// stays. It returns void because the ASSERT macros return from the function they are in; a failure
// there ends Patch, not the calling test.
void Patch(const std::string& image, size_t at, const std::string& bytes) {
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
}

// A boot sector failing the common checks is no volume of any width, with
// the check's own line in the log.
TEST(FatBootRecord, CommonChecksRefuseWithTheirLines) {
    ORV_REQUIRE_TOOL("mkfs.fat");
    struct Case {
        size_t at;
        // Values that contain a zero byte are built with an explicit length, since a plain literal
        // would end at the first zero and patch too little.
        std::string bytes;
        const char* line;
    };
    // Each row spoils one field of an otherwise valid FAT16 volume, so the logged line can come
    // only from that field. Sector size and cluster size must be powers of two, which rules out
    // 768 and 3; reserved sectors and the number of FATs must not be zero.
    const Case cases[] = {
        {11, std::string("\x00\x20", 2), "FAT: Invalid sector size"},  // 8192
        {11, std::string("\x00\x03", 2), "FAT: Invalid sector size"},  // 768
        {13, "\x03", "FAT: Invalid FAT cluster size"},
        {13, std::string("\x00", 1), "FAT: Invalid FAT cluster size"},
        {14, std::string("\x00\x00", 2), "FAT: Invalid FAT parameters"},
        {16, std::string("\x00", 1), "FAT: Invalid FAT parameters"},
        {510, std::string("\x55\x00", 2), "FAT: Invalid magic"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        TempDir tmp;
        const std::string image = MakeImage(tmp, {16, 20000, ""}, "c.img");
        ASSERT_FALSE(image.empty());
        Patch(image, k.at, k.bytes);
        Volume volume(image);
        // The answer is that the volume is not recognised, unlike the kErrInconsistent of the
        // backup test below, where the primary sector itself is valid.
        EXPECT_EQ(volume.Mount(), api::kErrNotRecognised);
        EXPECT_NE(volume.svc.Lines().find(k.line), std::string::npos) << volume.svc.Lines();
    }
}

// The FAT32 backup boot sector must match in the jump and the BPB up to
// the label, BS_Reserved1 aside; with no backup nothing is compared and a
// label change writes sector 0 alone.
TEST(FatBootRecord, TheFat32BackupIsComparedWhereItMatters) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    struct Case {
        const char* options;
        size_t at;  // byte of the backup changed (from sector 6)
        api::Result mount;
    };
    // By the offsets asserted above, 65 is BS_Reserved1, 70 the last byte of the serial, just
    // before the label at 71, and 80 is inside the label. Byte 510 shows that the signature is
    // compared too.
    const Case cases[] = {
        {"", 65, api::kOk},
        {"", 1, api::kErrInconsistent},
        {"", 13, api::kErrInconsistent},
        {"", 70, api::kErrInconsistent},
        {"", 80, api::kOk},  // the label is not compared
        {"", 510, api::kErrInconsistent},
        {"-b 0", 13, api::kOk},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.options << " byte " << k.at);
        TempDir tmp;
        const std::string image = MakeImage(tmp, {32, 40000, k.options}, "b.img");
        ASSERT_FALSE(image.empty());
        const std::string before = ReadHead(image, 7 * 512);
        // XOR with a nonzero value changes the byte whatever it held. For row byte 13 the place in
        // the file is 6 * 512 + 13 = 3085.
        Patch(image, 6 * 512 + k.at, std::string(1, char(before[6 * 512 + k.at] ^ 0x5A)));
        Volume volume(image);
        EXPECT_EQ(volume.Mount(), k.mount) << volume.svc.Lines();
        // Only the row without a backup goes on; the rest end with their mount result.
        if (k.mount != api::kOk || std::string(k.options).empty()) {
            continue;
        }
        ASSERT_EQ(
            volume.facade.SetVolumeInfo(nullptr, 0, kNameUtf8, "ONLYZERO", VOZD::VolumeState(0)),
            api::kOk);
        // The volume is still mounted here, so the new label must have reached the image by the
        // time SetVolumeInfo returned.
        const std::string after = ReadHead(image, 7 * 512);
        EXPECT_EQ(after.substr(71, 11), "ONLYZERO   ");
        // Sector 6 is rebuilt from the copy taken before the patch: 13 bytes, the patched byte,
        // then 498 more. Equality shows that the label change left it alone. The 13 repeats the
        // offset in the "-b 0" row and must change with it.
        EXPECT_EQ(after.substr(6 * 512), before.substr(6 * 512, 13) +
                                             std::string(1, char(before[6 * 512 + 13] ^ 0x5A)) +
                                             before.substr(6 * 512 + 14));
    }
}

// Builds the expected sector. The record is first filled with 0xEE, so a byte the filler neglects
// to set shows up in a comparison instead of passing as zero.
VOZD::FAT32Info Filled(uint32_t freeCount, uint32_t next) {
    VOZD::FAT32Info info;
    std::memset(&info, 0xEE, sizeof(info));
    VOZD::FillFat32InfoSector(&info, freeCount, next, nullptr);
    return info;
}

// The tests compare this with whole 512-byte sectors, so the record must have no tail beyond
// FSI_TrailSig.
std::string Bytes(const VOZD::FAT32Info& info) {
    return std::string(reinterpret_cast<const char*>(&info), sizeof(info));
}

// The checks together cover all 512 bytes: the signature at 0, zeros from 4 to 483, the fields
// from 484 to 495, zeros from 496 to 507 and the trailer at 508.
TEST(FatFsInfo, TheFillerWritesAWholeSector) {
    const VOZD::FAT32Info info = Filled(0x1234, 0x56);
    const std::string s = Bytes(info);
    EXPECT_EQ(s.substr(0, 4), "RRaA");
    EXPECT_EQ(s.substr(484, 4), "rrAa");
    EXPECT_EQ(info.FSI_Free_Count, 0x1234u);
    EXPECT_EQ(info.FSI_Nxt_Free, 0x56u);
    // The length is explicit because the trailer begins with two zero bytes, which would otherwise
    // end the string at once.
    EXPECT_EQ(s.substr(508, 4), std::string("\0\0\x55\xAA", 4));
    EXPECT_EQ(s.substr(4, 480), std::string(480, '\0'));
    EXPECT_EQ(s.substr(496, 12), std::string(12, '\0'));
}

// Every writer of the FSInfo sectors writes the filler's record: the
// formatter, the close after a change and the full boot write.
TEST(FatFsInfo, PrimaryAndBackupAreTheFillersRecord) {
    ORV_REQUIRE_TOOL("fsck.fat");
    TempDir tmp;
    const std::string image = tmp / "i.img";
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(image)), 0);
    uint32_t clusters = 0;
    {
        // These objects live only in this block, so the device is gone before fsck.fat and the
        // later mounts use the image.
        testing_services::EngineServices svc{false};
        testing_dev::FileDevice device(image, false);
        FixedTime clock;
        ASSERT_EQ(
            VOZD::FormatFat(VOZD::kFsFat32, svc.mm, &device, svc.strings, &clock, nullptr, svc.log,
                            0, 512, kNameUtf8, nullptr, 0, nullptr, nullptr, nullptr),
            api::kOk);
    }
    // Reads the image afresh on each call, so it returns the current bytes. Eight sectors are
    // enough to include sector 7, the backup's.
    auto sectors = [&](uint32_t a, uint32_t b) {
        const std::string area = ReadHead(image, 8 * 512);
        return std::make_pair(area.substr(a * 512, 512), area.substr(b * 512, 512));
    };
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        clusters = volume.Fs()->MaxLcn() - 2;
    }
    auto [primary, backup] = sectors(1, 7);
    // The empty root directory takes one cluster, number 2, which leaves clusters - 1 free and 3
    // as the next one. The mount just above changed nothing, and its close must leave this record
    // as the formatter wrote it.
    EXPECT_EQ(primary, Bytes(Filled(clusters - 1, 3)));
    EXPECT_EQ(backup, primary);

    uint64_t freeAfter = 0;
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Write("/data.bin", Pattern(300000, 7)), api::kOk);
        // The free count is taken while the volume is open, after the write; the close at the end
        // of the block must store this number in both sectors.
        volume.facade.GetVolumeInfo(&freeAfter, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                    0, nullptr, nullptr);
    }
    std::tie(primary, backup) = sectors(1, 7);
    // 0xFFFFFFFF as the next free cluster means unknown, so after a change no hint is kept while
    // the count is exact.
    EXPECT_EQ(primary, Bytes(Filled(uint32_t(freeAfter), 0xFFFFFFFF)));
    EXPECT_EQ(backup, primary);
    EXPECT_TRUE(FsckClean(image, &out)) << out;

    {
        // Read before the close, which writes the count again.
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        ASSERT_EQ(volume.Fs()->WriteBoot(true), api::kOk);
        std::tie(primary, backup) = sectors(1, 7);
        // The full boot write marks both the count and the hint as unknown.
        EXPECT_EQ(primary, Bytes(Filled(0xFFFFFFFF, 0xFFFFFFFF)));
        EXPECT_EQ(backup, primary);
    }
    uint8_t second[512];
    VOZD::GetFat32BootCode2(second, 0);
    EXPECT_EQ(ReadHead(image, 13 * 512).substr(12 * 512), Text(second, 512));
    EXPECT_TRUE(FsckClean(image, &out)) << out;
}

// With more of the FAT changed than the cache holds, a write-back that
// fails keeps its fragment dirty and fails the fetch that needed the room;
// once the device heals every change lands in both FATs.
TEST(FatFragmentCache, AFailedWriteBackKeepsTheChangesAndFailsTheFetch) {
    ORV_REQUIRE_TOOL("mkfs.fat");
    TempDir tmp;
    const std::string image = tmp / "c.img";
    ASSERT_EQ(Sh("truncate -s 300M " + Quote(image)), 0);
    ASSERT_EQ(Sh("mkfs.fat -F 32 -s 1 " + Quote(image) + " >/dev/null 2>&1"), 0);
    // A fragment is 150 sectors, so it holds 150 * 512 / 4 = 19200 entries of four bytes.
    constexpr uint32_t kPerFragment = 150 * 512 / 4;
    // 0x200000 is 2097152, and divided by 76800 bytes per fragment it gives 27 with the remainder
    // dropped. The loops rely on 27 fragments fitting and the 28th needing room.
    constexpr uint32_t kHeld = 0x200000 / (150 * 512);  // 27 fragments of 512-byte sectors
    uint32_t reserved = 0, fatSize = 0;
    {
        Volume volume(image);
        ASSERT_EQ(volume.Mount(), api::kOk);
        VOZD::CFileSystemFat* fs = volume.Fs();
        reserved = fs->ReservedSectors();
        fatSize = fs->FatSectors();
        // The FAT must span at least 28 full fragments, or the entry set in the last one could lie
        // beyond its end.
        ASSERT_GT(fatSize, (kHeld + 1) * 150);
        volume.device.failWrites = {{uint64_t(reserved) * 512, uint64_t(fatSize) * 2 * 512}};
        // Changes one entry in each of 27 fragments, which fills the cache with dirty ones before
        // anything has to be written. The offset of 5 stays clear of entries 0 and 1, which are
        // reserved, and of the root directory's entry 2.
        for (uint32_t i = 0; i < kHeld; ++i) {
            ASSERT_EQ(fs->SetFAT(i * kPerFragment + 5, VOZD::kFatEoc), api::kOk) << i;
        }
        // Loading the 28th fragment requires writing back a dirty one, and that write fails. The
        // error has to reach the caller, since giving up the fragment would lose its change.
        EXPECT_NE(fs->SetFAT(kHeld * kPerFragment + 5, VOZD::kFatEoc), api::kOk);
        EXPECT_NE(fs->FlushFat(), api::kOk);
        // The image still has the old entries, so finding kFatEoc here proves that the changed
        // fragments stayed in memory after both failures.
        for (uint32_t i = 0; i < kHeld; ++i) {
            uint32_t v = 0;
            ASSERT_EQ(fs->GetFAT(i * kPerFragment + 5, &v), api::kOk);
            EXPECT_EQ(v, VOZD::kFatEoc) << i;
        }
        volume.device.failWrites.clear();
        ASSERT_EQ(fs->SetFAT(kHeld * kPerFragment + 5, VOZD::kFatEoc), api::kOk);
        ASSERT_EQ(fs->FlushFat(), api::kOk);
    }
    const std::string fats = ReadHead(image, (size_t(reserved) + 2 * fatSize) * 512);
    for (uint32_t copy = 0; copy < 2; ++copy) {
        for (uint32_t i = 0; i <= kHeld; ++i) {
            // Reserved sectors, then whole FAT copies, then four bytes per entry. With 32 reserved
            // sectors, copy 0 and i = 1 this is 16384 + 19205 * 4 = 93204. The size_t casts widen
            // the products before they are added.
            const size_t at = (size_t(reserved) + size_t(copy) * fatSize) * 512 +
                              size_t(i * kPerFragment + 5) * 4;
            uint32_t v = 0;
            std::memcpy(&v, fats.data() + at, 4);
            // A FAT32 entry has 28 significant bits; the top four are reserved and are masked off
            // before comparing.
            EXPECT_EQ(v & 0xFFFFFFF, VOZD::kFatEoc) << copy << " " << i;
        }
    }
}

// The information-to-entry conversion that files and directories share:
// the attribute bits it may not change stay, an unknown mask changes nothing.
TEST(FatEntryInfo, UpdateEntryWritesOnlyWhatTheMaskNames) {
    testing_services::EngineServices svc{false};
    FixedTime clock;
    VOZD::CFileSystem* made = VOZD::CreateFsFat16(svc.mm, svc.strings, &clock, svc.log);
    ASSERT_NE(made, nullptr);
    // The factory returns the base class, while UpdateEntry is reached through the FAT class. No
    // volume is mounted: the conversion needs only the entry, the information and the mask.
    auto* fs = static_cast<VOZD::CFileSystemFat*>(made);
    FileInfo info{};
    info.attributes = 0xFF;  // directory and label bits asked for too
    // Wider than the entry's 32-bit size field, so the entry must end up with the low half,
    // 0x23456789.
    info.dataSize = 0x123456789;
    info.writeTime = clock.Time();
    uint8_t entry[32];
    std::memset(entry, 0, sizeof(entry));
    entry[11] = 0x10;
    uint8_t before[32];
    std::memcpy(before, entry, 32);
    EXPECT_FALSE(fs->UpdateEntry(entry, &info, 0x20));
    EXPECT_EQ(std::memcmp(entry, before, 32), 0);
    // With no entry to write to, the call still accepts a known mask and returns true.
    EXPECT_TRUE(fs->UpdateEntry(nullptr, &info, VOZD::kSetAttributes));
    EXPECT_TRUE(fs->UpdateEntry(entry, &info, VOZD::kSetAttributes | VOZD::kSetDataSize));
    // Of the 0xFF asked for, read-only, hidden, system and archive get through as 0x27. The
    // entry's own 0x10 is added back, and the label bit 0x08 stays clear.
    EXPECT_EQ(entry[11], 0x37);  // 0x27 from the record, the directory bit kept
    EXPECT_EQ(base::LoadLe32(entry + 28), 0x23456789u);
    EXPECT_EQ(base::LoadLe32(entry + 22), 0u);  // no write time asked for
    EXPECT_TRUE(fs->UpdateEntry(entry, &info, VOZD::kSetWriteTime));
    // The four bytes at 22 are the time word followed by the date word, so one little-endian load
    // has the date in its high half.
    EXPECT_EQ(base::LoadLe32(entry + 22), VOZD::VOZD2FatTs(info.writeTime, 0, nullptr));
    made->Destroy();
}

}  // namespace
