// The record checks of the acts whose operations are still to come (and of
// those built since): a
// missing record and one shorter than the act's least size are refused
// before anything is read, a record of that size or longer reaches the
// operation (which answers "not implemented"), and none of it changes a
// byte of the disk. Act 520 writes its 26 bytes only into a record that
// holds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"

namespace {

struct Rule {
    int32_t code;
    size_t least;
};

// Each act not built yet with the least record its handler takes (the
// partition acts' rules are in part_acts_test.cpp).
const Rule kRules[] = {
    {26, sizeof(_MIGRATE_DISK_INFO)},
    {147, sizeof(_COPY_PARTITION_TO_ZIP_INFO)},
    {299, sizeof(_MERGE_PARTITIONS_INFO)},
    {304, sizeof(_SPLIT_PARTITION_INFO)},
    {342, sizeof(_DISK_INFO)},
    {371, sizeof(_MAKE_CDP_INCREMENT_INFO)},
    {521, sizeof(_CONVERT_PARTITION_INFO)},
    {522, sizeof(_CONVERT_PARTITION_INFO)},
    {548, sizeof(_DEDUP_BASE_INFO)},
    {549, sizeof(_DEDUP_BASE_INFO)},
};

// Acts built since: the same checks of their records, and a record that
// names nothing is refused (not "not implemented") without a write.
const Rule kBuilt[] = {
    {35, kDiskListHead + sizeof(_OBJ_REF)}, {178, sizeof(_PART_UNDEL)},
    {180, sizeof(_PART_FIND_DELETED)},      {303, sizeof(_DYNAMIC_TO_BASIC_INFO)},
    {341, sizeof(_GPT_TO_MBR_INFO)},        {349, sizeof(_GPT_TO_MBR_INFO)},
};

class ActRecords : public StubEntry {};

TEST_F(ActRecords, BuiltActsCheckTheirRecordsAndRefuseNothingNamed) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string image = m_mac / "disks/disk0.img";
    const std::string before = plat::testing::Sha256Of(image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    for (int write : {0, 1}) {
        SCOPED_TRACE(write ? "writes on" : "virtual mode");
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const Rule& rule : kBuilt) {
            SCOPED_TRACE(rule.code);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), nullptr, rule.least), api::kEngBadParam);
            std::vector<uint8_t> shorter(rule.least - 1, 0);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), shorter.data(), shorter.size()),
                      api::kEngParamTooSmall);
            // A count of one and a zero reference, or a zero handle.
            std::vector<uint8_t> exact(rule.least, 0);
            exact[0] = rule.code == 35 ? 1 : 0;
            const uint32_t r = stubAct(0, uint32_t(rule.code), exact.data(), exact.size());
            EXPECT_NE(r, 0u);
            EXPECT_NE(r, api::kEngNotImplemented);
        }
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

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

// Act 152 takes a whole copy request; one that names no partition is
// refused, in either pass, without a write.
TEST_F(ActRecords, PartitionCopyChecksItsRecord) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string image = m_mac / "disks/disk0.img";
    const std::string before = plat::testing::Sha256Of(image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    for (uint32_t write : {0u, 1u}) {
        SCOPED_TRACE(write ? "writes on" : "virtual mode");
        CBaseObj::m_writeEnable = write;
        EXPECT_EQ(stubAct(0, 152, nullptr, sizeof(_COPY_INFO)), api::kEngBadParam);
        std::vector<uint8_t> shorter(sizeof(_COPY_INFO) - 1, 0);
        EXPECT_EQ(stubAct(0, 152, shorter.data(), shorter.size()), api::kEngParamTooSmall);
        std::vector<uint8_t> none(sizeof(_COPY_INFO) + 64, 0);
        const uint32_t r = stubAct(0, 152, none.data(), none.size());
        EXPECT_NE(r, 0u);
        EXPECT_NE(r, api::kEngNotImplemented);
        EXPECT_EQ(none, std::vector<uint8_t>(none.size(), 0)) << "the record is not written";
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

// Act 310 writes the critical-answer function's address: never into a
// record too short for it.
TEST_F(ActRecords, CriticalAnswerSlotNeedsItsEightBytes) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(stubAct(0, 310, nullptr, 0), 0u);
    for (size_t length : {size_t(1), size_t(7)}) {
        std::vector<uint8_t> shorter(length, 0xA5);
        EXPECT_EQ(stubAct(0, 310, shorter.data(), length), 0x10060u) << length;
        EXPECT_EQ(shorter, std::vector<uint8_t>(length, 0xA5)) << length;
    }
    std::vector<uint8_t> slot(8, 0xA5);
    EXPECT_EQ(stubAct(0, 310, slot.data(), slot.size()), 0u);
    EXPECT_NE(slot, std::vector<uint8_t>(8, 0xA5));
}

// The first used partition of the machine's disk, on the first manager.
CPartition* FirstPartition() {
    _DISK_HANDLE_INFO h{0, 0};
    if (stubAct(0, 21, &h, sizeof h) != 0) {
        return nullptr;
    }
    _PART_FIND_INFO find{};
    find.primary = 1;
    find.diskHandle = h.diskHandle;
    if (stubAct(0, 129, &find, sizeof find) != 0) {
        return nullptr;
    }
    CBaseObj* obj = CBaseObj::FromHandle(find.partHandle);
    return CPartition::Valid(obj) ? static_cast<CPartition*>(obj) : nullptr;
}

// The dump file's name: in the logs folder, with the partition's disk and
// start; a buffer one byte short is refused and left as it was.
TEST_F(ActRecords, DumpFileNameOfAPartition) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CStubMan* man = CStubMan::m_pMan;
    ASSERT_NE(man, nullptr);
    CPartition* part = FirstPartition();
    ASSERT_NE(part, nullptr);
    char out[kStubPathSize] = {};
    CPartition* logs = part;
    ASSERT_EQ(man->GetDumpAutoNameForPart(part, "fsdump", out, sizeof out, &logs), 0u);
    EXPECT_EQ(logs, nullptr) << "the logs folder is a host folder";
    const std::string name = out;
    const std::string folder = m_work / "data";
    EXPECT_EQ(name.compare(0, folder.size(), folder), 0) << name;
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%u_0x%llx.bin", part->GetDiskNumber(),
                  static_cast<unsigned long long>(part->GetStart()));
    ASSERT_GT(name.size(), std::strlen(tail));
    EXPECT_EQ(name.substr(name.size() - std::strlen(tail)), tail);
    EXPECT_NE(name.find("/fsdump_"), std::string::npos) << name;

    std::vector<char> exact(name.size() + 1, 'Z');
    EXPECT_EQ(man->GetDumpAutoNameForPart(part, "fsdump", exact.data(), exact.size(), &logs), 0u);
    std::vector<char> shorter(name.size(), 'Z');
    logs = part;
    EXPECT_EQ(man->GetDumpAutoNameForPart(part, "fsdump", shorter.data(), shorter.size(), &logs),
              api::kEngParamTooSmall);
    EXPECT_EQ(shorter, std::vector<char>(name.size(), 'Z'));
    EXPECT_EQ(logs, part) << "untouched on failure";
    EXPECT_EQ(man->GetDumpAutoNameForPart(nullptr, "fsdump", out, sizeof out, &logs),
              api::kEngBadParam);
    EXPECT_EQ(man->GetDumpAutoNameForPart(part, nullptr, out, sizeof out, &logs),
              api::kEngBadParam);
}

// Locators on the model: made from a partition or without one, and
// compared by device.
TEST_F(ActRecords, LocatorsOfTheModel) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CStubMan* man = CStubMan::m_pMan;
    ASSERT_NE(man, nullptr);
    CPartition* part = FirstPartition();
    ASSERT_NE(part, nullptr);

    _NetCredentials c{};
    c.kind = kNetCredentialsSmb;
    std::strcpy(c.smb.smbUser, "user");
    _STUB_FILE_INFO plain{};
    EXPECT_EQ(CStubMan::SFI_Create(nullptr, "X:\\data\\img.vhd", &c, &plain), 1);
    EXPECT_STREQ(plain.path, "X:\\data\\img.vhd");
    EXPECT_EQ(plain.isVozdPath, 0);
    EXPECT_EQ(plain.netCredentials.kind, kNetCredentialsSmb);

    _STUB_FILE_INFO onPart{};
    std::memset(&onPart, 0xCC, sizeof onPart);
    const int made = CStubMan::SFI_Create(part, "X:\\data\\img.vhd", &c, &onPart);
    EXPECT_EQ(onPart.netCredentials.kind, 0) << "credentials only without a partition";
    if (part->IsVozdRequired(0, 1)) {
        EXPECT_EQ(made, 1);
        EXPECT_EQ(onPart.isVozdPath, 1);
        EXPECT_EQ(uint64_t{onPart.partHandle}, part->GetHandle());
        EXPECT_STREQ(onPart.path, "/data/img.vhd");
    } else {
        // Under the partition's mount path, when it has one.
        EXPECT_EQ(onPart.isVozdPath, 0);
        const std::string path = onPart.path;
        if (made == 1) {
            ASSERT_GT(path.size(), 13u);
            EXPECT_EQ(path.substr(path.size() - 13), "/data/img.vhd") << path;
        }
    }

    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Slash paths resolve through the model's mounts (here the system
    // volume's "/"); paths the model does not know compare by share, and
    // drive paths by letter.
    const Case cases[] = {
        {"//srv/share/x", "\\\\srv\\share\\y", false},
        {"\\\\srv\\share", "\\\\srv\\SHARE\\d", true},
        {"\\\\srv\\share\\x", "\\\\srv\\other\\x", false},
        {"\\\\srv", "\\\\srv", false},
        {"c:\\a", "C:\\b", true},
        {"c:\\a", "d:\\a", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.a) + " " + k.b);
        _STUB_FILE_INFO a{};
        _STUB_FILE_INFO b{};
        std::snprintf(a.path, sizeof a.path, "%s", k.a);
        std::snprintf(b.path, sizeof b.path, "%s", k.b);
        EXPECT_EQ(man->SFI_IsEqualDevice(&a, &b), k.same);
    }
    // Two locators on one partition, one a sub-folder of the other.
    _STUB_FILE_INFO a{};
    _STUB_FILE_INFO b{};
    a.isVozdPath = b.isVozdPath = 1;
    a.partHandle = b.partHandle = part->GetHandle();
    std::strcpy(a.path, "/Backups");
    std::strcpy(b.path, "/backups/day1");
    EXPECT_TRUE(man->SFI_IsEqualDevice(&a, &b));
    EXPECT_TRUE(man->SFI_IsEqualPathOrSubDir(&a, &b, false, true, true));
    EXPECT_FALSE(man->SFI_IsEqualPathOrSubDir(&a, &b, true, true, false));
    b.isVozdPath = 0;
    b.partHandle = 0;
    EXPECT_FALSE(man->SFI_IsEqualDevice(&a, &b)) << "only one names a partition";
}

// The layout copy is built: its record is still checked first, and a record
// naming no disks is refused in both modes without a write.
TEST_F(ActRecords, LayoutCopyRefusesRecordsWithoutDisks) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string image = m_mac / "disks/disk0.img";
    const std::string before = plat::testing::Sha256Of(image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    for (int write : {0, 1}) {
        CBaseObj::m_writeEnable = uint32_t(write);
        EXPECT_EQ(stubAct(0, 32, nullptr, sizeof(_COPY_INFO)), api::kEngBadParam);
        std::vector<uint8_t> record(sizeof(_COPY_INFO) - 1, 0);
        EXPECT_EQ(stubAct(0, 32, record.data(), record.size()), api::kEngParamTooSmall);
        record.resize(sizeof(_COPY_INFO));
        const uint32_t r = stubAct(0, 32, record.data(), record.size());
        EXPECT_NE(r, 0u);
        EXPECT_NE(r, api::kEngNotImplemented);
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

}  // namespace
