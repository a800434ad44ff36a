// Row source columns of a live disk and partition: what sfdisk laid out
// and mkfs.fat formatted, written into a row and read back.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "arcdir/arcdir_filer.h"
#include "arcdir/arcdir_texts.h"
#include "stub1/arc/arc.h"
#include "stub1/testing/model_fixture.h"

namespace {

using namespace ArchiveDirectory;
using DI = _DISK_INFO;
using PI = _PARTITION_INFO;

class RowTextsModel : public ModelFixture {};

TEST_F(RowTextsModel, LivePartitionAndItsDisk) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    const std::string image = Truncated("disk.img", 64);
    ASSERT_EQ(plat::testing::RunShell(
                  "printf 'label: dos\\nlabel-id: 0x1a2b3c4d\\nstart=2048, size=81920, type=c\\n' "
                  "| sfdisk -q " +
                  plat::testing::Quote(image) + " && mkfs.fat -F 32 -n 'ROW TEXT' --offset 2048 " +
                  plat::testing::Quote(image) + " 40960 >/dev/null"),
              0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = disk->GetFirstNotFreePartition();
    ASSERT_NE(part, nullptr);

    FieldList fields;
    fields << *part;
    CTableRow row;
    for (const CTableField& f : fields) {
        row.field(f.idx()) = f;
    }
    row.field(DBVersion) = kDBVersion;
    row.field(ArchiveType) = 2;
    const std::string text = row.fieldAsString(SourceDescription);
    // The MBR signature is read from the disk itself.
    EXPECT_EQ(text.rfind("disk{", 0), 0u) << text;
    EXPECT_NE(text.find(",1a2b3c4d,"), std::string::npos) << text;

    auto live = std::make_unique<DI>();
    ASSERT_EQ(disk->GetInfo(live.get()), 0u);
    auto d = std::make_unique<DI>();
    ASSERT_EQ(row.GetSourceDiskInfo(d.get()), kOk);
    EXPECT_EQ(d->u64(DI::kOffFullSectors), live->u64(DI::kOffFullSectors));
    EXPECT_EQ(d->u32(DI::kOffUsedPartitions), live->u32(DI::kOffUsedPartitions));
    EXPECT_EQ(d->u32(DI::kOffBiosNumber), 0x1a2b3c4du);

    auto p = std::make_unique<PI>();
    ASSERT_EQ(row.GetSourcePartInfo(p.get()), kOk);
    EXPECT_EQ(p->u64(PI::kOffNewStart), 2048u);
    EXPECT_EQ(p->u64(PI::kOffSize), 81920u);
    EXPECT_EQ(p->u8(PI::kOffPartMbrType), 0x0c);
    auto info = std::make_unique<PI>();
    ASSERT_EQ(part->GetInfo(info.get(), 0, 0, 0), 0u);
    EXPECT_EQ(p->u8(PI::kOffFSType), info->u8(PI::kOffFSType));
    EXPECT_EQ(p->u32(PI::kOffSerialBytes), info->u32(PI::kOffSerialBytes));
    EXPECT_EQ(std::string(row.fieldAsString(SourceID)),
              std::to_string(int32_t(info->u32(PI::kOffSerialBytes))));
    EXPECT_EQ(p->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize),
              info->TextView(PI::kOffVolumeLabel, PI::kVolumeLabelSize));

    // The disk alone.
    FieldList diskFields;
    diskFields << *disk;
    ASSERT_EQ(diskFields.size(), 2u);
    EXPECT_NE(std::string(diskFields.back().asString()).find(",1a2b3c4d,"), std::string::npos);
}

// An archive on a partition of the model: the partition's "vozd://"
// address is its host, and its companion files are named there unchecked.
TEST_F(RowTextsModel, ArchiveOnAPartitionOfTheModel) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat");
    const std::string image = Truncated("disk.img", 64);
    ASSERT_EQ(plat::testing::RunShell(
                  "printf 'label: dos\\nstart=2048, size=81920, type=c\\n' | sfdisk -q " +
                  plat::testing::Quote(image) + " && mkfs.fat -F 32 --offset 2048 " +
                  plat::testing::Quote(image) + " 40960 >/dev/null"),
              0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = disk->GetFirstNotFreePartition();
    ASSERT_NE(part, nullptr);
    ObjID_tag id{};
    ASSERT_EQ(part->GetID(&id), 0u);

    class Held : public CArchive {
    public:
        uint32_t GetInfo2(_GET_ARCHIVE_INFO* info) override {
            *info = _GET_ARCHIVE_INFO{};
            info->set_u32(16, 1);
            return 0;
        }
    } archive;
    imgref_* ref = CreateEmptyRef("/backups/p.vbf");
    ASSERT_NE(ref, nullptr);
    ref->kind = 3;
    std::memcpy(reinterpret_cast<uint8_t*>(ref) + offsetof(imgref_, holder), &id, sizeof id);
    archive.SetArchiveRef(ref);
    std::free(ref);

    FieldList fields;
    fields << archive;
    char want[kFilerText];
    ASSERT_GT(FormatVozdPath(part, want, ""), 0u);
    bool sawHost = false;
    for (const CTableField& f : fields) {
        if (f.idx() == HostAddress) {
            sawHost = true;
            EXPECT_STREQ(f.asString(), want);
        }
    }
    EXPECT_TRUE(sawHost);

    // Backup parameters name the host by the partition's handle when their
    // identifier is empty; a map there is named unchecked.
    class Made : public CArchive {
    public:
        uint32_t GetInfo2(_GET_ARCHIVE_INFO* info) override {
            *info = _GET_ARCHIVE_INFO{};
            info->set_u32(16, 1);
            return 0;
        }
        const char* GetArchiveName() override { return "/made/p.vbf"; }
    } made;
    auto params = std::make_unique<_BACKUP_INFO>();
    params->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    params->set_u64(_BACKUP_INFO::kOffArchivePartitionHandle, part->GetHandle());
    ASSERT_EQ(made.SetBackupInfo(params.get()), 0u);
    FieldList madeFields;
    madeFields << made;
    std::string madeHost;
    for (const CTableField& f : madeFields) {
        if (f.idx() == HostAddress) {
            madeHost = f.asString();
        }
    }
    EXPECT_EQ(madeHost, want);
    FieldList madeMap;
    EXPECT_TRUE(PutVfmLocation(madeMap, &made, ARC_GUID{1, 2}));
    EXPECT_FALSE(PutIndexLocation(madeMap, &made, ARC_GUID{1, 2})) << "no index asked for";

    FieldList companions;
    EXPECT_TRUE(PutVfmLocation(companions, &archive, ARC_GUID{1, 2}));
    EXPECT_TRUE(PutIndexLocation(companions, &archive, ARC_GUID{1, 2}));
    ASSERT_EQ(companions.size(), 2u);
    EXPECT_STREQ(companions.front().asString(), "/backups/p.vfm");
    EXPECT_STREQ(companions.back().asString(), "/backups/p.vfi");
}

}  // namespace
