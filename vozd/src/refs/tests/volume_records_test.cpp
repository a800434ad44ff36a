// The volume's on-disk records and the volume object's framework face.
#include <gtest/gtest.h>

#include <cstddef>

#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using namespace VOZD;

TEST(Refs1Records, LayoutsMatchTheDiskFormat) {
    // The checksum closes the record: offset 0xB0 plus the 24 bytes that the tool test expects in
    // SelfChecksumLength makes 0xC8, so a field added or widened ahead of it shows up here.
    EXPECT_EQ(sizeof(SmsSuperBlock1), 0xC8u);
    // The first 0x30 bytes come before the record's own fields, as they do ahead of ReaderVersion
    // below; the tool test reads the start of both kinds of page as SmsPageHeader1.
    EXPECT_EQ(offsetof(SmsSuperBlock1, VolumeGuid), 0x30u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, Unused40), 0x40u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, Generation), 0x48u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, CheckpointArrayOffset), 0x50u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, CheckpointCount), 0x54u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, SelfChecksumOffset), 0x58u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, SelfChecksumLength), 0x5Cu);
    EXPECT_EQ(offsetof(SmsSuperBlock1, Unused60), 0x60u);
    // From here to SelfChecksum is 16 bytes, 8 for each of the two checkpoint places a new volume
    // records.
    EXPECT_EQ(offsetof(SmsSuperBlock1, Checkpoints), 0xA0u);
    EXPECT_EQ(offsetof(SmsSuperBlock1, SelfChecksum), 0xB0u);

    EXPECT_EQ(sizeof(SmsCheckpointRecord1), 0x60u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, ReaderVersion), 0x30u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, VersionLow), 0x34u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, VersionHigh), 0x36u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, SelfChecksumOffset), 0x38u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, SelfChecksumLength), 0x3Cu);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, Sequence), 0x40u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, UserDataOffset), 0x48u);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, UserDataLength), 0x4Cu);
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, RootCount), 0x58u);
    // Only four bytes lie between this offset and the record's end at 0x60, yet a new volume
    // carries a RootCount of 6, so sizeof does not cover its whole list of roots.
    EXPECT_EQ(offsetof(SmsCheckpointRecord1, RootOffsets), 0x5Cu);

    EXPECT_EQ(sizeof(RefsVolumeInfo1), 464u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, MajorVersion), 128u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, MinorVersion), 129u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, MountMark), 130u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, Flags), 132u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, FormatTime), 144u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, SpareCapacity), 176u);
    EXPECT_EQ(offsetof(RefsVolumeInfo1, FirstReserve), 184u);
}

// A device without a ReFS boot sector is not this type: the probe goes on,
// and nothing was written.
TEST(Refs1Volume, EmptyDeviceIsNotRecognised) {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device(1 << 20, 512);
    CFileSystem* fs = CreateFsRefs1(services.mm, services.strings, nullptr, services.log);
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(fs->GetFsName(), "Refs1");
    api::IDeviceRWBlock* devices[] = {&device};
    uint64_t status = 1;
    EXPECT_EQ(fs->Init(devices, 1, 0, &status), api::kErrNotRecognised);
    EXPECT_EQ(device.writes, 0);
    // The factory hands out a raw pointer, so the test ends the object by hand, while the device
    // and services it was given still exist.
    fs->Destroy();
}

}  // namespace
