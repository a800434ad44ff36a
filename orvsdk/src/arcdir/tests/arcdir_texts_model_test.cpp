// Row source columns of a live disk and partition: what sfdisk laid out
// and mkfs.fat formatted, written into a row and read back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "arcdir/arcdir_texts.h"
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

}  // namespace
