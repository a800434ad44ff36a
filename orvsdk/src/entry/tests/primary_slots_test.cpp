// The primary slots of an MBR disk (acts 290 and 291): read, put in a new
// order and written (and the MBR services of acts 19 and 20); a record that leaves a partition out
// (it would vanish from the table) or names one twice is refused with nothing written, and a cut
// before the table's one write leaves the old table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;

class PrimarySlots : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    // "start type" of each entry in slot order, as sfdisk reads them.
    std::string Entries(const std::string& image) {
        std::string out;
        plat::testing::RunShellStdout(
            "sfdisk -d " + Quote(image) +
                " | sed -n 's/.*img\\([0-9]\\) : start= *\\([0-9]*\\),.*type=\\([0-9a-f]*\\).*/\\1 "
                "\\2 \\3/p'",
            &out);
        return out;
    }
    _PRIMARY_SLOTS Slots(CDisk* disk) {
        _PRIMARY_SLOTS s{};
        s.disk = disk->GetHandle();
        EXPECT_EQ(m_man->GetPrimarySlots(&s, sizeof s, nullptr), 0u);
        return s;
    }
};

TEST_F(PrimarySlots, ReorderAndRefusals) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("slots.img", 64);
    ASSERT_EQ(plat::testing::RunShell("printf 'label: dos\\n2048,8M,83\\n,8M,7\\n,8M,c\\n' | "
                                      "sfdisk -q " +
                                      Quote(image)),
              0);
    const std::string before = plat::testing::SparseSha256Of(image);
    const std::string entries = Entries(image);
    ASSERT_EQ(entries, "1 2048 83\n2 18432 7\n3 34816 c\n");

    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    _PRIMARY_SLOTS s = Slots(disk);
    ASSERT_NE(s.slots[0], 0u);
    ASSERT_NE(s.slots[1], 0u);
    ASSERT_NE(s.slots[2], 0u);
    EXPECT_EQ(s.slots[3], 0u);
    const uint64_t a = s.slots[0], b = s.slots[1], c = s.slots[2];

    // Refused whatever the mode: a partition left out, or named twice.
    for (int write : {0, 1}) {
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const _PRIMARY_SLOTS& bad : {_PRIMARY_SLOTS{s.disk, {a, b, 0, 0}, {}, {}},
                                          _PRIMARY_SLOTS{s.disk, {a, a, b, c}, {}, {}},
                                          _PRIMARY_SLOTS{s.disk, {0, 0, 0, 0}, {}, {}}}) {
            _PRIMARY_SLOTS r = bad;
            EXPECT_EQ(m_man->SetPrimarySlots(&r, sizeof r, nullptr), api::kEngPartNotValid);
        }
    }
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);

    // Virtual mode: the model changes, the disk does not.
    _PRIMARY_SLOTS order{s.disk, {c, 0, a, b}, {}, {}};
    EXPECT_EQ(m_man->SetPrimarySlots(&order, sizeof order, nullptr), 0u);
    s = Slots(disk);
    EXPECT_EQ(s.slots[0], c);
    EXPECT_EQ(s.slots[2], a);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    Forget();

    // A cut before the table's write leaves the old table.
    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    s = Slots(disk);
    CBaseObj::m_writeEnable = 1;
    Device().writes = 0;
    Device().writeBudget = 0;
    order = _PRIMARY_SLOTS{s.disk, {s.slots[2], 0, s.slots[0], s.slots[1]}, {}, {}};
    EXPECT_NE(m_man->SetPrimarySlots(&order, sizeof order, nullptr), 0u);
    Device().writeBudget = -1;
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(Entries(image), entries);

    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    s = Slots(disk);
    CBaseObj::m_writeEnable = 1;
    order = _PRIMARY_SLOTS{s.disk, {s.slots[2], 0, s.slots[0], s.slots[1]}, {}, {}};
    EXPECT_EQ(m_man->SetPrimarySlots(&order, sizeof order, nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(Entries(image), "1 34816 c\n3 2048 83\n4 18432 7\n");
    std::string verify;
    plat::testing::RunShellStdout("sfdisk --verify " + Quote(image) + " 2>&1", &verify);
    EXPECT_EQ(verify.find("overlap"), std::string::npos) << verify;
}

// Act 19 keeps a copy of sector 0 at the end of the first track, only
// where no partition lives; a cut before its one write changes nothing.
TEST_F(PrimarySlots, PreservedMbrGoesOnlyIntoFreeSectors) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("preserve.img", 64);
    const std::string busy = Truncated("busy.img", 64);
    ASSERT_EQ(
        plat::testing::RunShell("printf 'label: dos\\n2048,8M,83\\n' | sfdisk -q " + Quote(image) +
                                " && printf 'label: dos\\n1,8M,83\\n' | "
                                "sfdisk -q " +
                                Quote(busy)),
        0);
    auto record = [](CDisk* disk) {
        _DISK_INFO info;
        std::memset(info.raw, 0, sizeof info.raw);
        const uint64_t h = disk->GetHandle();
        std::memcpy(info.raw + _DISK_INFO::kOffSelf, &h, 8);
        return info;
    };
    auto sectorAt = [](const std::string& path, uint64_t n) {
        std::string out;
        plat::testing::RunShellStdout("dd if=" + Quote(path) + " bs=512 skip=" + std::to_string(n) +
                                          " count=1 status=none | sha256sum",
                                      &out);
        return out;
    };

    // A track that ends inside a partition: refused in either mode.
    const std::string busyBefore = plat::testing::SparseSha256Of(busy);
    CDisk* disk = Build(busy);
    ASSERT_NE(disk, nullptr);
    _DISK_INFO info = record(disk);
    for (int write : {0, 1}) {
        CBaseObj::m_writeEnable = uint32_t(write);
        EXPECT_EQ(m_man->PreserveMBR(info.raw, sizeof info.raw, nullptr), api::kEngNotSupported);
    }
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(plat::testing::SparseSha256Of(busy), busyBefore);

    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    const uint64_t target = disk->GetLogicalGeometry().sectorsPerTrack - 1;
    ASSERT_GT(target, 0u);
    ASSERT_LT(target, 2048u);
    const std::string before = sectorAt(image, target);
    info = record(disk);
    CBaseObj::m_writeEnable = 1;
    Device().writes = 0;
    Device().writeBudget = 0;
    EXPECT_NE(m_man->PreserveMBR(info.raw, sizeof info.raw, nullptr), 0u);
    Device().writeBudget = -1;
    EXPECT_EQ(sectorAt(image, target), before);
    EXPECT_EQ(m_man->PreserveMBR(info.raw, sizeof info.raw, nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(sectorAt(image, target), sectorAt(image, 0));
}

// Act 20 replaces the boot code of sector 0 and nothing else: the table
// and the disk signature stay; virtual mode and a cut write nothing.
TEST_F(PrimarySlots, SubstitutedMbrKeepsTheTable) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = Truncated("code.img", 64);
    ASSERT_EQ(
        plat::testing::RunShell("printf 'label: dos\\nlabel-id: 0x1234abcd\\n2048,8M,83\\n' | "
                                "sfdisk -q " +
                                Quote(image)),
        0);
    std::string dump;
    plat::testing::RunShellStdout("sfdisk -d " + Quote(image), &dump);
    const std::string before = plat::testing::SparseSha256Of(image);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    _SUBSTITUTE_MBR_INFO record{};
    record.disk.handle = disk->GetHandle();
    std::memset(record.mbr, 0xC3, sizeof record.mbr);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(m_man->SubstituteMbr(&record, sizeof record, nullptr), 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    CBaseObj::m_writeEnable = 1;
    Device().writes = 0;
    Device().writeBudget = 0;
    EXPECT_NE(m_man->SubstituteMbr(&record, sizeof record, nullptr), 0u);
    Device().writeBudget = -1;
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
    EXPECT_EQ(m_man->SubstituteMbr(&record, sizeof record, nullptr), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    std::string after;
    plat::testing::RunShellStdout("sfdisk -d " + Quote(image), &after);
    EXPECT_EQ(after, dump);
    std::string code;
    plat::testing::RunShellStdout(
        "dd if=" + Quote(image) + " bs=440 count=1 status=none | tr -d '\\303' | wc -c", &code);
    EXPECT_EQ(code, "0\n") << "the 440 bytes of code are the record's";
}

}  // namespace
