// The record checks of the acts whose operations are still to come: a
// missing record and one shorter than the act's least size are refused
// before anything is read, a record of that size or longer reaches the
// operation (which answers "not implemented"), and none of it changes a
// byte of the disk. Act 520 writes its 26 bytes only into a record that
// holds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"

namespace {

struct Rule {
    int32_t code;
    size_t least;
};

// Each act with the least record its handler takes.
const Rule kRules[] = {
    {11, sizeof(_DISK_INFO)},
    {19, sizeof(_DISK_INFO)},
    {20, sizeof(_SUBSTITUTE_MBR_INFO)},
    {26, sizeof(_MIGRATE_DISK_INFO)},
    {27, sizeof(_DISK_INFO)},
    {29, sizeof(_DISK_INFO)},
    {30, sizeof(ACT_COPY_DISK_IOSTRUCT) + ACT_COPY_DISK_IOSTRUCT::kEntrySize},
    {32, sizeof(_COPY_INFO)},
    {33, sizeof(_MIGRATE_DISK_INFO)},
    {35, kDiskListHead + sizeof(_OBJ_REF)},
    {145, sizeof(_PARTITION_INFO)},
    {146, sizeof(_PARTITION_INFO)},
    {147, sizeof(_COPY_PARTITION_TO_ZIP_INFO)},
    {152, sizeof(_COPY_INFO)},
    {175, sizeof(_PARTITION_INFO)},
    {176, sizeof(_PARTITION_INFO)},
    {178, sizeof(_PART_UNDEL)},
    {180, sizeof(_PART_FIND_DELETED)},
    {182, 8},
    {189, sizeof(_DUMP_FS_INFO)},
    {192, sizeof(_BITLOCKER_PART_UNLOCK_INFO)},
    {269, sizeof(_WIPE_PARAMETERS)},
    {272, sizeof(_RESTORE_INFO)},
    {274, sizeof(_BACKUP_INFO)},
    {281, sizeof(_MERGE_ARCHIVES_INFO)},
    {299, sizeof(_MERGE_PARTITIONS_INFO)},
    {303, sizeof(_DYNAMIC_TO_BASIC_INFO)},
    {304, sizeof(_SPLIT_PARTITION_INFO)},
    {332, sizeof(_DISK_INFO)},
    {341, sizeof(_GPT_TO_MBR_INFO)},
    {342, sizeof(_DISK_INFO)},
    {345, sizeof(_DELETE_FOLDER)},
    {346, sizeof(_INSTALL_OS_INFO)},
    {349, sizeof(_GPT_TO_MBR_INFO)},
    {355, sizeof(_ADJUST_OS_INFO)},
    {356, sizeof(_ADJUST_OS_INFO)},
    {370, sizeof(_MAKE_INCREMENT_INFO)},
    {371, sizeof(_MAKE_CDP_INCREMENT_INFO)},
    {375, sizeof(_MAKE_INCREMENT_INFO)},
    {513, sizeof(_MOVE_PARTITION_INFO)},
    {515, sizeof(_CREATE_PARTITION_INFO)},
    {516, sizeof(_FORMAT_PARTITION_INFO)},
    {517, sizeof(_FORMAT_PARTITION_INFO)},
    {519, sizeof(_DEFRAGMENT_PARAMS)},
    {521, sizeof(_CONVERT_PARTITION_INFO)},
    {522, sizeof(_CONVERT_PARTITION_INFO)},
    {525, sizeof(_DISK_EXTENTS_INFO) + 16},
    {530, 12},
    {531, 16},
    {537, sizeof(_COMPACT_MFT_PARAMS)},
    {538, sizeof(_GET_CLUSTERS_MAP)},
    {539, sizeof(_DISK_INFO)},
    {540, sizeof(_DISK_INFO)},
    {546, sizeof(_SNAPSHOT_STORAGE_INFO)},
    {548, sizeof(_DEDUP_BASE_INFO)},
    {549, sizeof(_DEDUP_BASE_INFO)},
    {770, sizeof(_INSTALL_BOOTMAN_INFO)},
    {772, kBootManagerOptionsMinSize},
    {773, kBootManagerOptionsMinSize},
    {833, sizeof(_BACKUP_TO_VIRTUAL_DRIVES_INFO)},
    {834, sizeof(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO)},
    {835, sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_INFO)},
};

class ActRecords : public StubEntry {};

TEST_F(ActRecords, ShortRecordsAreRefusedAndNoneWritesTheDisk) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string image = m_mac / "disks/disk0.img";
    const std::string before = plat::testing::Sha256Of(image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    for (int write : {0, 1}) {
        SCOPED_TRACE(write ? "writes on" : "virtual mode");
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const Rule& rule : kRules) {
            SCOPED_TRACE(rule.code);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), nullptr, rule.least), api::kEngBadParam);
            // Records on the heap at their exact size: a read past the end
            // is caught.
            std::vector<uint8_t> shorter(rule.least - 1, 0);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), shorter.data(), shorter.size()),
                      api::kEngParamTooSmall);
            std::vector<uint8_t> exact(rule.least, 0);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), exact.data(), exact.size()),
                      api::kEngNotImplemented);
            // Longer records are taken; the extra bytes are not read.
            std::vector<uint8_t> longer(rule.least + 64, 0xA5);
            std::memset(longer.data(), 0, rule.least);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), longer.data(), longer.size()),
                      api::kEngNotImplemented);
        }
    }
    CBaseObj::m_writeEnable = 0;
    // Replaying what virtual mode kept writes nothing either.
    uint64_t step = 0;
    stubAct(0, 262, &step, sizeof step);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

TEST_F(ActRecords, BusyLettersNeedTheirWholeRecord) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(stubAct(0, 520, nullptr, 26), api::kEngBadParam);
    for (size_t length : {size_t(0), size_t(1), size_t(4), size_t(25)}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> record(length, 0xEE);
        EXPECT_EQ(stubAct(0, 520, length ? record.data() : nullptr, length), api::kEngBadParam);
        EXPECT_EQ(record, std::vector<uint8_t>(length, 0xEE)) << "nothing written";
    }
    for (size_t length : {size_t(26), size_t(40)}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> record(length, 0xEE);
        EXPECT_EQ(stubAct(0, 520, record.data(), record.size()), 0u);
        for (size_t i = 0; i < 26; ++i) {
            EXPECT_LE(record[i], 1) << i;
        }
        // Past the letters the caller's bytes stay.
        for (size_t i = 26; i < length; ++i) {
            EXPECT_EQ(record[i], 0xEE) << i;
        }
    }
}

}  // namespace
