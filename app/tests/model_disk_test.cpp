// The disk model and the helper snapshot from state blobs laid out with the
// helper's own structures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/lk_disk.h"
#include "helper/state_blob.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using app::LkDisk;
using app::LkHelperSnapshot;
using app::LkText;

// Lays out state blobs from the helper's own header and record structures and checks what the disk
// model and the snapshot decoder read back. Small builders fill known values and join them into a
// blob or a lone record. The snapshot tests decode either from an empty snapshot or from the
// result of an earlier decode, since some states carry values over from it. The last tests ask for
// the SIP answer in child processes on a simulated machine, because a process reads it only once.
constexpr uint64_t kGiB = 1ull << 30;

// Value-initialised, so the flags, the CoreStorage name and its overhead are zero until a test
// sets them. The sizes agree with each other: 40 <= 100 <= 180 GiB on the left, and the two sides
// add up to 200 GiB.
lkDiskRecord Record(const std::string& name, const std::string& left = "disk0s2") {
    lkDiskRecord r{};
    setField(r.diskName, name);
    setField(r.diskBSDName, "disk0");
    setField(r.leftName, "Macintosh HD");
    setField(r.leftBSDName, left);
    setField(r.rightName, "BOOTCAMP");
    setField(r.rightBSDName, "disk0s4");
    r.leftSize = 100 * kGiB;
    r.leftMinSize = 40 * kGiB;
    r.leftMaxSize = 180 * kGiB;
    r.leftUsed = 30 * kGiB;
    r.rightSize = 100 * kGiB;
    r.rightUsed = 20 * kGiB;
    r.diskSize = r.leftSize + r.rightSize;
    return r;
}

// The tests of kept values look for exactly these: status 2 as bootCampStatus, index 11 as the
// type "10", and the bytes set to 1 as bitLockerFound and fullDiskAccessRequired.
lkStateHeader Header() {
    lkStateHeader h{};
    h.listingStatus = 2;
    h.windowsFlags = 11;
    h.bitLocker = 1;
    h.apfsOrCoreStorage = 0;
    h.protectedAccess = 1;
    h.noT2Controller = 0;
    return h;
}

// Exactly the header, the records and `extra` bytes of garbage, in a
// buffer of that size (so that a read past it is caught).
std::vector<uint8_t> Blob(const lkStateHeader& h, const std::vector<lkDiskRecord>& records,
                          size_t extra = 0) {
    // The 0xA5 filling is left standing only after the last record, so leftover bytes taken for a
    // disk would not look like zeros.
    std::vector<uint8_t> b(sizeof h + records.size() * sizeof(lkDiskRecord) + extra, 0xA5);
    std::memcpy(b.data(), &h, sizeof h);
    for (size_t i = 0; i < records.size(); ++i) {
        std::memcpy(b.data() + sizeof h + i * sizeof(lkDiskRecord), &records[i],
                    sizeof(lkDiskRecord));
    }
    return b;
}

std::vector<uint8_t> Bytes(const lkDiskRecord& r) {
    std::vector<uint8_t> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// State 1 is idle. Starting from an empty snapshot means that nothing in the result was carried
// over.
LkHelperSnapshot Idle(const std::vector<uint8_t>& blob) {
    return app::decodeStateEvent(LkHelperSnapshot{}, 1, blob);
}

TEST(LkHelperSnapshot, OnlyWholeRecordsBecomeDisks) {
    // Leftover bytes short of a record are dropped: 3 records and 531 more bytes give 3 disks, and
    // 531 bytes without a record give none.
    struct Case {
        size_t records;
        size_t extra;
        size_t disks;
    } cases[] = {{2, 0, 2}, {1, 100, 1}, {0, 0, 0}, {0, 531, 0}, {3, 531, 3}};
    for (const Case& c : cases) {
        std::vector<lkDiskRecord> records;
        for (size_t i = 0; i < c.records; ++i) {
            records.push_back(Record("Disk " + std::to_string(i)));
        }
        const std::vector<uint8_t> blob = Blob(Header(), records, c.extra);
        const LkHelperSnapshot s = Idle(blob);
        SCOPED_TRACE(testing::Message() << blob.size() << " bytes");
        ASSERT_EQ(s.disks->size(), c.disks);
        for (size_t i = 0; i < c.disks; ++i) {
            EXPECT_EQ((*s.disks)[i]->diskName(), "Disk " + std::to_string(i));
        }
        ASSERT_TRUE(s.stateData);
        EXPECT_EQ(*s.stateData, blob);
    }
    // disksWithData takes records without a header. A null pointer gives an empty list even when
    // the length says 532.
    EXPECT_TRUE(LkDisk::disksWithData(nullptr, 532).empty());
    EXPECT_TRUE(LkDisk::disksWithData(std::vector<uint8_t>(531)).empty());
}

// The helper always sends the header when idle; a shorter blob gives no
// disks, keeps the header's values of the last idle state and is not read.
TEST(LkHelperSnapshot, AShortIdleBlobGivesNoDisksAndKeepsTheHeaderValues) {
    const LkHelperSnapshot before = Idle(Blob(Header(), {Record("A")}));
    ASSERT_EQ(before.disks->size(), 1u);
    // The 0xFF filling differs from the values to be kept: index 255, for one, has no Windows
    // type, so a decoder that used these bytes would lose the "10" expected below.
    for (size_t n : {0, 1, 8, 12, 19}) {
        std::vector<uint8_t> shortBlob(n, 0xFF);
        const LkHelperSnapshot s = app::decodeStateEvent(before, 1, shortBlob);
        SCOPED_TRACE(n);
        EXPECT_EQ(s.state, 1u);
        EXPECT_EQ(*s.stateData, shortBlob);
        ASSERT_TRUE(s.disks);
        EXPECT_TRUE(s.disks->empty());
        EXPECT_EQ(s.windowsType, "10");
        EXPECT_EQ(s.bootCampStatus, 2u);
        EXPECT_TRUE(s.bitLockerFound);
        EXPECT_TRUE(s.fullDiskAccessRequired);
    }
}

// Index 12 is the last with a text; 0 and everything tried from 13 up have none. Each index goes
// through a whole blob and also straight into windowsTypeForIndex, so a failure of the first check
// alone points at reading the byte, not at the table.
TEST(LkHelperSnapshot, WindowsTypeFromTheIndexByte) {
    const struct {
        uint8_t index;
        LkText type;
    } cases[] = {{0, std::nullopt},
                 {1, "9x"},
                 {2, "ME"},
                 {3, "NT4"},
                 {4, "2000"},
                 {5, "XP"},
                 {6, "2003"},
                 {7, "Vista"},
                 {8, "7"},
                 {9, "8"},
                 {10, "8.1"},
                 {11, "10"},
                 {12, "Unknown Future Version"},
                 {13, std::nullopt},
                 {200, std::nullopt},
                 {255, std::nullopt}};
    for (const auto& c : cases) {
        lkStateHeader h = Header();
        h.windowsFlags = c.index;
        EXPECT_EQ(Idle(Blob(h, {})).windowsType, c.type) << int(c.index);
        EXPECT_EQ(app::windowsTypeForIndex(c.index), c.type) << int(c.index);
    }
}

TEST(LkHelperSnapshot, HeaderBytesGiveTheFlags) {
    lkStateHeader h{};
    // The flags are still zero here, so one that was read from a reserved byte would come out
    // true.
    std::memset(h.reserved, 0xFF, sizeof h.reserved);
    // Four different bytes, so a status read too narrow or in the wrong byte order gives another
    // number.
    h.listingStatus = 0x01020304;
    LkHelperSnapshot s = Idle(Blob(h, {}));
    EXPECT_EQ(s.bootCampStatus, 0x01020304u);
    EXPECT_FALSE(s.bitLockerFound || s.APFSFound || s.fullDiskAccessRequired || s.canSetBootable);
    // Any non-zero byte is true.
    h.bitLocker = 0x80;
    h.apfsOrCoreStorage = 2;
    h.protectedAccess = 1;
    h.noT2Controller = 0xFF;
    s = Idle(Blob(h, {}));
    EXPECT_TRUE(s.bitLockerFound && s.APFSFound && s.fullDiskAccessRequired && s.canSetBootable);
    // The all-true case cannot show two flags reading the same byte; a single byte set in a
    // cleared header can.
    h = lkStateHeader{};
    h.apfsOrCoreStorage = 1;
    s = Idle(Blob(h, {}));
    EXPECT_TRUE(s.APFSFound);
    EXPECT_FALSE(s.bitLockerFound || s.fullDiskAccessRequired || s.canSetBootable);
}

TEST(LkHelperSnapshot, BusyAndInitialisingKeepTheIdleValues) {
    const LkHelperSnapshot idle = Idle(Blob(Header(), {Record("A"), Record("B")}));
    // Differs from the idle header in each value checked below: it would give "NT4", no BitLocker
    // and status 0 if a busy or initialising event were decoded like an idle one.
    lkStateHeader other{};
    other.windowsFlags = 3;
    other.bitLocker = 0;
    for (uint32_t state : {2u, 0u}) {
        const std::vector<uint8_t> blob = Blob(other, {Record("C")});
        const LkHelperSnapshot s = app::decodeStateEvent(idle, state, blob);
        SCOPED_TRACE(state);
        EXPECT_EQ(s.state, state);
        EXPECT_EQ(*s.stateData, blob);
        EXPECT_EQ(s.disks, idle.disks);
        ASSERT_EQ(s.disks->size(), 2u);
        EXPECT_EQ(s.windowsType, "10");
        EXPECT_TRUE(s.bitLockerFound);
        EXPECT_EQ(s.bootCampStatus, 2u);
    }
    // The next idle state replaces the whole array.
    const LkHelperSnapshot busy = app::decodeStateEvent(idle, 2, {});
    // Decoded from the busy snapshot, so A and B have passed through a state with an empty blob
    // before C replaces them.
    const LkHelperSnapshot again = app::decodeStateEvent(busy, 1, Blob(other, {Record("C")}));
    ASSERT_EQ(again.disks->size(), 1u);
    EXPECT_EQ((*again.disks)[0]->diskName(), "C");
    EXPECT_EQ(again.windowsType, "NT4");
    EXPECT_FALSE(again.bitLockerFound);
    // The earlier snapshot's disks are untouched.
    EXPECT_EQ((*idle.disks)[1]->diskName(), "B");
}

TEST(LkDisk, PropertiesFromTheRecord) {
    lkDiskRecord r = Record("APPLE SSD");
    setField(r.CSBSDName, "");
    r.flags = 0;
    const auto disks = LkDisk::disksWithData(Bytes(r));
    ASSERT_EQ(disks.size(), 1u);
    const LkDisk& d = *disks[0];
    EXPECT_EQ(d.diskName(), "APPLE SSD");
    EXPECT_EQ(d.diskBSDName(), "disk0");
    EXPECT_EQ(d.leftName(), "Macintosh HD");
    EXPECT_EQ(d.leftBSDName(), "disk0s2");
    EXPECT_EQ(d.rightName(), "BOOTCAMP");
    EXPECT_EQ(d.rightBSDName(), "disk0s4");
    EXPECT_EQ(d.CSBSDName(), "");
    EXPECT_EQ(d.leftSize(), 100 * kGiB);
    EXPECT_EQ(d.leftSizeMin(), 40 * kGiB);
    EXPECT_EQ(d.leftSizeMax(), 180 * kGiB);
    EXPECT_EQ(d.leftUsed(), 30 * kGiB);
    EXPECT_EQ(d.rightSize(), 100 * kGiB);
    EXPECT_EQ(d.rightUsed(), 20 * kGiB);
    EXPECT_EQ(d.diskSize(), 200 * kGiB);
    EXPECT_EQ(d.CSDeadweightSize(), 0u);
    EXPECT_FALSE(d.hasBadLayout());
    EXPECT_FALSE(d.isAPFSContainer());
}

// Bit 0x04 marks a bad layout and 0x10 an APFS container. 0xEB is 0xFF without these two, so the
// six other bits are set and both answers must still be false.
TEST(LkDisk, FlagsReadOnlyTheirBits) {
    const struct {
        uint8_t flags;
        bool bad, apfs;
    } cases[] = {{0x04, true, false},
                 {0x10, false, true},
                 {0x14, true, true},
                 {0xEB, false, false},
                 {0xFF, true, true}};
    for (const auto& c : cases) {
        lkDiskRecord r = Record("D");
        r.flags = c.flags;
        // The temporary buffer is gone after this line, so the checks below hold only if the
        // constructor keeps no pointer into it.
        const LkDisk d(Bytes(r).data());
        EXPECT_EQ(d.hasBadLayout(), c.bad) << int(c.flags);
        EXPECT_EQ(d.isAPFSContainer(), c.apfs) << int(c.flags);
    }
}

// The record stores the left sizes without the overhead and the getters add it. The extra 4096
// bytes make d no whole number of GiB, so rounding would show.
TEST(LkDisk, ACoreStorageOverheadRaisesTheFourLeftSizesOnly) {
    lkDiskRecord r = Record("Fusion", "disk0s2");
    setField(r.CSBSDName, "disk2");
    const uint64_t d = 1 * kGiB + 4096;
    r.CSDeadweightSize = d;
    const LkDisk disk(Bytes(r).data());
    EXPECT_EQ(disk.leftSize(), 100 * kGiB + d);
    EXPECT_EQ(disk.leftSizeMin(), 40 * kGiB + d);
    EXPECT_EQ(disk.leftSizeMax(), 180 * kGiB + d);
    EXPECT_EQ(disk.leftUsed(), 30 * kGiB + d);
    EXPECT_EQ(disk.CSDeadweightSize(), d);
    EXPECT_EQ(disk.rightSize(), 100 * kGiB);
    EXPECT_EQ(disk.rightUsed(), 20 * kGiB);
    EXPECT_EQ(disk.diskSize(), 200 * kGiB);
    // diskSize is not raised, so the overhead must come off before the sides add up: (100 GiB + d)
    // - d + 100 GiB = 200 GiB.
    EXPECT_EQ(disk.diskSize(), disk.leftSize() - disk.CSDeadweightSize() + disk.rightSize());
    EXPECT_EQ(disk.CSBSDName(), "disk2");
}

TEST(LkDisk, TextsThatAreNotUtf8AreAbsentAndFieldsWithoutEndStayInside) {
    lkDiskRecord r = Record("D");
    const char bad[] = {'M', 'a', char(0xC3), char(0x28), 0};  // a lead byte without its tail
    std::memcpy(r.leftName, bad, sizeof bad);
    // These two bytes would spell '/' in a longer form than needed, which UTF-8 forbids, so the
    // text counts as invalid.
    const char overlong[] = {char(0xC0), char(0xAF), 0};
    std::memcpy(r.rightBSDName, overlong, sizeof overlong);
    // Every byte of the field used, no NUL: the text is the whole field.
    std::memset(r.diskName, 'n', sizeof r.diskName);
    // Another letter than in diskName, so a read running from one full field into the other fails
    // the comparison, by content as well as by length.
    std::memset(r.rightName, 'r', sizeof r.rightName);
    setField(r.leftBSDName, "disk0s2");
    const std::vector<uint8_t> bytes = Bytes(r);
    const LkDisk d(bytes.data());
    EXPECT_EQ(d.leftName(), std::nullopt);
    EXPECT_EQ(d.rightBSDName(), std::nullopt);
    EXPECT_EQ(d.diskName(), std::string(sizeof r.diskName, 'n'));
    EXPECT_EQ(d.rightName(), std::string(sizeof r.rightName, 'r'));
    EXPECT_EQ(d.leftBSDName(), "disk0s2");
    EXPECT_EQ(d.leftSize(), 100 * kGiB);
    // Text that is UTF-8 beyond ASCII stays.
    setField(r.leftName, "Macintosh HD|Données");
    // The 'é' is 0xC3 0xA9: the lead byte of the broken text above, now with a valid tail.
    EXPECT_EQ(LkDisk(Bytes(r).data()).leftName(), "Macintosh HD|Données");
}

TEST(LkDisk, TheDiskNameIsWritable) {
    LkDisk d(Bytes(Record("Old")).data());
    d.setDiskName("New");
    EXPECT_EQ(d.diskName(), "New");
    d.setDiskName(std::nullopt);
    EXPECT_EQ(d.diskName(), std::nullopt);
}

// Only the root is cut to its last component; left and cs must equal it whole, so "/dev/disk1s1"
// as a left name fails. disk1s1 and disk1s10 fail in both directions, so a common prefix is not
// enough. "/dev/" leaves an empty component, which must not match the empty names.
TEST(LkDisk, SipRuleComparesTheRootDevicesLastComponent) {
    const struct {
        bool sip;
        LkText root, left, cs;
        bool enabled;
    } cases[] = {
        {true, "/dev/disk1s1", "disk1s1", "", true},
        {true, "/dev/disk1s1", "disk0s2", "disk1s1", true},  // through its CoreStorage volume
        {true, "disk1s1", "disk1s1", "", true},
        {true, "/dev/disk1s1", "disk1s10", "", false},
        {true, "/dev/disk1s10", "disk1s1", "", false},
        {true, "/dev/DISK1S1", "disk1s1", "", false},  // case counts
        {true, "/dev/disk1s1", "/dev/disk1s1", "", false},
        {true, "/dev/", "", "", false},
        {true, std::nullopt, "disk1s1", "disk1s1", false},
        {true, "/dev/disk1s1", std::nullopt, std::nullopt, false},
        {false, "/dev/disk1s1", "disk1s1", "disk1s1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LkDisk::sipEnabledFor(c.sip, c.root, c.left, c.cs), c.enabled)
            << c.sip << " " << c.root.value_or("(none)") << " " << c.left.value_or("(none)") << " "
            << c.cs.value_or("(none)");
    }
}

// The SIP state and the root device are read once per process: each case
// runs in a process of its own, on a machine whose root volume is disk0s2.
class LkDiskSip : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style starts the test program again for the child instead of only
        // forking, so the child inherits no SIP state or root device that this process has already
        // read.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        std::string why;
        if (!m_machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF00", 0, "Macintosh HD"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    // Exits 1 when SIPEnabled holds for a record of these names, else 0.
    static void Check(const std::string& left, const std::string& cs) {
        // Ends the process, so call it only inside EXPECT_EXIT; a direct call would end the whole
        // test run.
        lkDiskRecord r = Record("D", left);
        setField(r.CSBSDName, cs);
        std::exit(LkDisk(Bytes(r).data()).SIPEnabled() ? 1 : 0);
    }
    plat::testing::TestMachine m_machine;
};

// The first case matches by the left name, the second only by the CoreStorage name, the third by
// neither.
TEST_F(LkDiskSip, OnForTheRunningSystemsDisk) {
    EXPECT_EXIT(Check("disk0s2", ""), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Check("disk1s2", "disk0s2"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Check("disk1s2", ""), testing::ExitedWithCode(0), "");
}

// The same names give 1 without the variable. It must be set before the child starts, which then
// inherits it.
TEST_F(LkDiskSip, OffInsideTheInstallerEnvironment) {
    plat::testing::ScopedEnv env("__OSINSTALL_ENVIRONMENT", "1");
    EXPECT_EXIT(Check("disk0s2", ""), testing::ExitedWithCode(0), "");
}

TEST_F(LkDiskSip, OffWhenSipIsOff) {
    // Must come before the child starts. The root device stays disk0s2, so the name still matches
    // and only the first argument can account for the 0.
    m_machine.WriteSystem(0x77, "disk0s2");
    EXPECT_EXIT(Check("disk0s2", ""), testing::ExitedWithCode(0), "");
}

}  // namespace
