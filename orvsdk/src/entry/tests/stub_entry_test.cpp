// The engine's entry points over a simulated Mac: start and shutdown, the
// acts served at the entry, the steps and the codes the dispatcher refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/src/os_wrap_private.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "macxio/bio.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/testing/image_device.h"
#include "stub1/windows_fixups.h"
#include "stub_entry_fixture.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

TEST_F(StubEntry, StartBuildsTheModelOfTheDisksAndWritesLogsAndSettings) {
    ORV_REQUIRE_TOOL("sgdisk");
    ORV_REQUIRE_TOOL("mkfs.fat");
    ORV_REQUIRE_TOOL("mkntfs");
    ASSERT_TRUE(AddFormattedMac()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    // The four logs, each begun with its head before any act.
    for (const char* log : {"pwlog.txt", "bioosx.txt", "stubact.log", "fdisk.txt"}) {
        const std::string path = m_work / ("data/" + std::string(log));
        EXPECT_EQ(::access(path.c_str(), F_OK), 0) << log;
    }
    EXPECT_NE(Slurp(m_work / "data/fdisk.txt").size(), 0u);
    // Every key once, in the file's own order.
    std::string ini = Slurp(m_work / "layout.ini");
    std::vector<std::string> keys;
    std::istringstream lines(ini);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            std::string key = line.substr(0, line.find('='));
            keys.push_back(key.substr(0, key.find_last_not_of(' ') + 1));
        }
    }
    ASSERT_EQ(keys.size(), 165u);
    EXPECT_EQ(keys.front(), "Notification mail CA file") << "key 167 first";
    EXPECT_EQ(keys.back(), "Use VSS <-> Hotbackup switch") << "key 1 last";

    CComputer* comp = CStubMan::m_pMan->GetComputer();
    ASSERT_TRUE(CComputer::Valid(comp));
    ASSERT_EQ(comp->GetEntries(), 1u);
    auto* disk = static_cast<CDisk*>(comp->GetNextObj(nullptr));
    std::vector<Sgpart> want = SgdiskParts();
    ASSERT_EQ(want.size(), 3u);
    std::vector<Sgpart> got;
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
         p = disk->GetNextNotFreePartitionEx(p)) {
        got.push_back({p->GetStart(), p->GetEnd()});
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
    }

    // The same through the acts: disk by identifier, its record, each
    // partition by start and its record.
    uint8_t ref[164] = {};
    ObjID_tag id{};
    id.kind = 5;
    id.diskNumber = 128;
    std::memcpy(ref + 8, &id, sizeof id);
    ASSERT_EQ(stubAct(0, 302, ref, sizeof ref), 0u);
    uint64_t diskHandle = 0;
    std::memcpy(&diskHandle, ref, 8);
    ASSERT_NE(diskHandle, 0u);
    _DISK_INFO info{};
    info.set_u64(4, diskHandle);
    EXPECT_EQ(stubAct(0, 17, info.raw, sizeof info.raw - 1), 0x10093u);
    ASSERT_EQ(stubAct(0, 17, info.raw, sizeof info.raw), 0u);
    for (const Sgpart& w : want) {
        uint8_t find[44] = {};
        std::memcpy(find + 8, &w.start, 8);
        std::memcpy(find + 24, &diskHandle, 8);
        ASSERT_EQ(stubAct(0, 129, find, sizeof find), 0u) << w.start;
        uint64_t partHandle = 0;
        std::memcpy(&partHandle, find + 32, 8);
        auto pi = std::make_unique<_PARTITION_INFO>();
        std::memset(pi->raw, 0, sizeof pi->raw);
        pi->set_u64(_PARTITION_INFO::kOffSelf, partHandle);
        ASSERT_EQ(stubAct(0, 174, pi->raw, sizeof pi->raw), 0u);
        EXPECT_EQ(pi->u64(_PARTITION_INFO::kOffNewStart), w.start);
        EXPECT_EQ(pi->u64(_PARTITION_INFO::kOffSize), w.end - w.start + 1);
        // And back: the identifier of the handle names the same partition.
        uint8_t back[164] = {};
        std::memcpy(back, &partHandle, 8);
        ASSERT_EQ(stubAct(0, 313, back, sizeof back), 0u);
        std::memset(back, 0, 8);
        ASSERT_EQ(stubAct(0, 302, back, sizeof back), 0u);
        uint64_t again = 0;
        std::memcpy(&again, back, 8);
        EXPECT_EQ(again, partHandle);
    }
    uint8_t none[44] = {};
    uint64_t nowhere = 12345;
    std::memcpy(none + 8, &nowhere, 8);
    std::memcpy(none + 24, &diskHandle, 8);
    EXPECT_EQ(stubAct(0, 129, none, sizeof none), 0x1101Bu);
    EXPECT_EQ(stubAct(0, 129, none, 43), 0x1101Au);
}

// One row a lifecycle case: what runs and what it must give.
// The model's Windows corrections come from a library above it: an engine
// built without them would move Windows partitions and fix nothing.
TEST(StubEntryLinks, TheModelHasTheWindowsFixups) {
    EXPECT_NE(WindowsFixups(), nullptr);
}

TEST_F(StubEntry, LifecycleAndSteps) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    std::vector<uint8_t> layout(14100);
    uint64_t slot = 0;
    // Before any start: the settings are served, dispatched acts are not.
    EXPECT_EQ(stubAct(0, 7, layout.data(), layout.size()), 0u);
    EXPECT_EQ(stubAct(0, 258, &slot, 8), 0x11001u);
    EXPECT_EQ(stubInit(kStubInitRestartLog, m_params), 0x12001u);
    EXPECT_EQ(CStubMan::m_pMan, nullptr);
    EXPECT_EQ(stubInit(kStubInitReinit, m_params), 0x11001u);
    EXPECT_EQ(stubDone(), 0x11001u);

    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CStubMan* first = CStubMan::m_pMan;
    EXPECT_EQ(stubAct(0, 259, &slot, 8), 0x11003u);
    EXPECT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0x11000u);
    EXPECT_EQ(CStubMan::m_pMan, first);

    // Steps: two in a row; the first cannot close while the second stands.
    uint64_t a = 0, b = 0;
    ASSERT_EQ(stubAct(0, 258, &a, 8), 0u);
    ASSERT_NE(a, 0u);
    ASSERT_EQ(stubAct(a, 258, &b, 8), 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(stubAct(a, 259, &slot, 8), 0x11004u);
    EXPECT_EQ(stubAct(0, 260, &slot, 8), 0x11003u);
    EXPECT_EQ(stubAct(b, 261, &slot, 8), 0x11005u);
    EXPECT_EQ(stubAct(a, 261, &slot, 8), 0u);
    EXPECT_EQ(slot, b);
    EXPECT_EQ(stubAct(b, 260, &slot, 8), 0u);
    EXPECT_EQ(slot, a);
    EXPECT_EQ(stubAct(b, 258, &slot, 7), 0x1101Au);
    EXPECT_EQ(stubAct(0, 529, nullptr, 0), 0u);
    // The step's model is a copy of the first manager's.
    auto* stepA = stubGetMan(a);
    ASSERT_NE(stepA, nullptr);
    EXPECT_EQ(stepA->GetComputer()->GetEntries(), first->GetComputer()->GetEntries());
    EXPECT_EQ(stubAct(b, 259, &slot, 8), 0u);
    EXPECT_EQ(slot, a);
    EXPECT_EQ(stubAct(a, 259, &slot, 8), 0u);
    EXPECT_EQ(slot, 0u);
    // A closed step's handle names nothing any more.
    EXPECT_EQ(stubAct(b, 261, &slot, 8), 0x11007u);

    // Re-initialise: a fresh first manager over the same disks.
    ASSERT_EQ(stubAct(0, 258, &a, 8), 0u);
    ASSERT_EQ(stubInit(kStubInitReinit | kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_EQ(stubAct(a, 261, &slot, 8), 0x11007u);
    EXPECT_EQ(CStubMan::m_pMan->GetComputer()->GetEntries(), 1u);

    // A handle kept across stubDone gives an error, never a crash.
    ASSERT_EQ(stubAct(0, 258, &a, 8), 0u);
    EXPECT_EQ(stubDone(), 0u);
    EXPECT_EQ(stubDone(), 0x11001u);
    EXPECT_EQ(stubAct(a, 259, &slot, 8), 0x11007u);
}

TEST_F(StubEntry, StartAndStopCyclesLeaveNothingBehind) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u) << i;
        uint64_t a = 0;
        ASSERT_EQ(stubAct(0, 258, &a, 8), 0u);
        ASSERT_EQ(stubDone(), 0u) << i;
    }
}

// The acts the entry serves itself, with their records.
TEST_F(StubEntry, ActsServedAtTheEntry) {
    std::vector<uint8_t> layout(14101, 0xEE);
    EXPECT_EQ(stubAct(0, 7, layout.data(), 14099), 0x1101Au);
    EXPECT_EQ(stubAct(0, 7, nullptr, 14100), 0x1101Au);
    ASSERT_EQ(stubAct(0, 7, layout.data(), layout.size()), 0u);
    EXPECT_EQ(layout[14100], 0xEE);

    // 8 writes the record as the settings; 518 reads the file back.
    std::vector<uint8_t> changed(layout.begin(), layout.begin() + 14100);
    const size_t kLogsDir = 312;
    std::snprintf(reinterpret_cast<char*>(changed.data()) + kLogsDir, 256, "%s", "./elsewhere/");
    ASSERT_EQ(stubAct(0, 8, changed.data(), changed.size()), 0u);
    std::memset(CStubMan::m_Layout.raw + kLogsDir, 0, 256);
    EXPECT_EQ(stubAct(0, 518, nullptr, 0), 0u);
    std::vector<uint8_t> reread(14100);
    ASSERT_EQ(stubAct(0, 7, reread.data(), reread.size()), 0u);
    EXPECT_STREQ(reinterpret_cast<char*>(reread.data()) + kLogsDir, "./elsewhere/");
    // A record the file gave back goes through act 8 and 518 unchanged,
    // every byte of it (the file's own rules, such as a zero cache size
    // read as 4, have been applied once already).
    ASSERT_EQ(stubAct(0, 8, reread.data(), reread.size()), 0u);
    std::memset(CStubMan::m_Layout.raw, 0, sizeof CStubMan::m_Layout.raw);
    EXPECT_EQ(stubAct(0, 518, nullptr, 0), 0u);
    std::vector<uint8_t> again(14100);
    ASSERT_EQ(stubAct(0, 7, again.data(), again.size()), 0u);
    EXPECT_EQ(again, reread);

    struct TextCase {
        uint32_t code;
        uint32_t result;
    };
    for (TextCase c : {TextCase{0, 0}, TextCase{0x10060, 0}, TextCase{0xA0001001, 0},
                       TextCase{0x7FFF1234, 0x10060}}) {
        const char* text = reinterpret_cast<const char*>(1);
        EXPECT_EQ(stubAct(0, 286, &text, c.code), c.result) << std::hex << c.code;
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text[0] != '\0', c.result == 0) << std::hex << c.code;
    }
    EXPECT_EQ(stubAct(0, 286, nullptr, 0), 0x10060u);

    // Null entries keep the functions, except the break confirmation.
    auto mine = [](uint32_t, int, int) -> uint32_t { return 7; };
    g_progressFuncs.AskBreakConfirmation = mine;
    PROGRESS_FUNCTIONS none{};
    auto* keptOpen = g_progressFuncs.Open;
    EXPECT_EQ(stubAct(0, 289, &none, sizeof none), 0u);
    EXPECT_EQ(g_progressFuncs.Open, keptOpen);
    EXPECT_EQ(g_progressFuncs.AskBreakConfirmation, &EmptyProgressAskBreakConfirmation);
    EXPECT_EQ(stubAct(0, 289, &none, sizeof none - 1), 0x1101Au);
    PROGRESS_FUNCTIONS back{};
    EXPECT_EQ(stubAct(0, 301, &back, sizeof back), 0u);
    EXPECT_EQ(back.Open, keptOpen);

    uint8_t fs[31];
    std::memset(fs, 0xEE, sizeof fs);
    EXPECT_EQ(stubAct(0, 293, fs, 30), 0x10060u);
    EXPECT_EQ(stubAct(0, 293, fs, 31), 0u);
    EXPECT_EQ(fs[30], 0xEE);
    for (int i = 24; i < 30; ++i) {
        EXPECT_EQ(fs[i], 0) << i;
    }

    // The logs folder always ends inside the record.
    char folder[256];
    std::memset(folder, 'x', sizeof folder);
    EXPECT_EQ(stubAct(0, 325, folder, 255), 0x1101Au);
    EXPECT_EQ(stubAct(0, 325, folder, sizeof folder), 0u);
    EXPECT_NE(std::memchr(folder, 0, sizeof folder), nullptr);
}

TEST_F(StubEntry, DispatcherCodesWithNullAndShortRecords) {
    ASSERT_EQ(stubInit(kStubInitNoPhysical, m_params), 0u);
    struct Case {
        int32_t code;
        uint64_t length;  // of a zeroed record; ~0 passes none
        uint32_t result;
    };
    constexpr uint64_t kNull = ~uint64_t{0};
    const Case cases[] = {
        {-1, 16, 0x10093},
        {944, 16, 0x10093},
        {5, kNull, 0},
        {1, kNull, 0x10060},
        {17, kNull, 0x10093},
        {17, 3105, 0x10093},
        {129, kNull, 0x1101A},
        {129, 43, 0x1101A},
        {129, 44, 0x10011},
        {174, 2624, 0x10093},
        {200, kNull, 0},
        {186, 16, 0},
        {258, kNull, 0x1101A},
        {258, 7, 0x1101A},
        {285, kNull, 0},
        {302, 163, 0x1101A},
        {313, 164, 0},
        {314, 23, 0x10093},
        {314, 24, 0x10060},
        {348, kNull, 0},
        {348, 11, 0x1101A},
        {348, 12, 0x10093},
        {350, kNull, 0x10060},
        {382, 1040, 0x10093},
        {512, 16, 0x10093},
        {526, kNull, 0},
        {529, kNull, 0},
        {541, 267, 0x10060},
        {567, 16, 0x10093},
        {768, 16, 0x10093},
        {805, 16, 0x10060},
        {832, 16, 0x10093},
        {900, 16, 0x100A4},
        {924, 16, 0x10093},
        {928, 16, 0x10093},
        {943, 16, 0x10093},
        {2, 16, 0},
        {256, 16, 0x10093},
        {267, 184, 0x10093},
        {267, 185, 0x10060},
        {266, kNull, 0},
        {300, kNull, 0},
        {322, 15, 0x1101A},
        {322, 16, 0},
        {330, 19, 0x1101A},
        {330, 21, 0x1101A},
        {330, 20, 0x10060},
        {331, 8, 0x10060},
        {339, 4391, 0x10060},
        {351, 2018, 0x10060},
        {351, 2020, 0x10060},
        {351, 2019, 0},
        {352, 4000, 0x10060},
        {354, 2112, 0x10060},
        {368, 3975, 0},
        {372, 4099, 0x10093},
        {372, kNull, 0x10093},
        {374, 4100, 0x10095},
        {378, 1862, 0x10060},
        {383, 1903, 0x10060},
        {344, kNull, 0x10093},
        {344, 16, 0x10093},
        {534, kNull, 0x10060},
        {534, 43, 0x10060},
        {534, 44, 0},
        {541, 268, 0},
        {547, 16, 0x10093},
        {560, 16, 0x10060},  // the bag act takes 8 bytes only
        {784, kNull, 0},
        {800, 16, 0x10093},
        {801, 7, 0x10060},
        {801, 8, 0},
        {802, 4, 0},
        {808, 204, 0x10060},
        {811, 16, 0x10093},
        {836, 16, 0x10093},
        {840, 16, 0x10093},
        {848, kNull, 0x10060},
        {848, 1371, 0x1101A},
        {848, 1372, 0x10093},
        {873, 16, 0x10093},
        {918, kNull, 0},
        {37, 16, 0x10095},
        {191, 16, 0x100A4},
        {323, kNull, 0},
        {941, 16, 0x10093},
    };
    std::vector<uint8_t> record(8192);
    for (const Case& c : cases) {
        std::fill(record.begin(), record.end(), 0);
        void* r = c.length == kNull ? nullptr : record.data();
        EXPECT_EQ(stubAct(0, uint32_t(c.code), r, c.length == kNull ? 0 : c.length), c.result)
            << c.code << " " << c.length;
    }
    EXPECT_EQ(stubAct(12345, 943, record.data(), 16), 0x11007u);
}

}  // namespace

namespace {

// Two MBR disks that carry one signature: an identifier naming only that
// signature cannot choose between them.
TEST_F(StubEntry, TwoDisksWithOneMbrSignatureAreNotUnique) {
    ORV_REQUIRE_TOOL("sfdisk");
    for (int n : {0, 1}) {
        std::string img = m_mac / ("disks/disk" + std::to_string(n) + ".img");
        ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(m_mac / "disks") +
                                          " && truncate -s 8M " + plat::testing::Quote(img) +
                                          " && printf 'label: dos\\n,4M,83\\n' | sfdisk -q " +
                                          plat::testing::Quote(img) + " >/dev/null && " +
                                          "sfdisk -q --disk-id " + plat::testing::Quote(img) +
                                          " 0x1234ABCD >/dev/null"),
                  0);
    }
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    ASSERT_EQ(CStubMan::m_pMan->GetComputer()->GetEntries(), 2u);
    _DISK_INFO info{};
    ObjID_tag id{};
    id.kind = 5;
    id.diskNumber = 200;
    id.mbrSignature = 0x1234ABCD;
    std::memcpy(info.raw + 12, &id, sizeof id);
    EXPECT_EQ(stubAct(0, 17, info.raw, sizeof info.raw), 0x11121u);
    // Without any key and with a number no disk has: not inited.
    id.mbrSignature = 0;
    std::memcpy(info.raw + 12, &id, sizeof id);
    EXPECT_EQ(stubAct(0, 17, info.raw, sizeof info.raw), 0x11120u);
    EXPECT_EQ(stubDone(), 0u);
    std::string log = Slurp(m_work / "data/pwlog.txt");
    EXPECT_NE(log.find("GetDisk: Disk is not unique (MbrID = 0x1234ABCD, Number = 200)."),
              std::string::npos);
    EXPECT_NE(log.find("GetDisk: Disk is not inited (MbrID = 0x00000000, Number = 200)."),
              std::string::npos);
}

}  // namespace

namespace {

// Settings paths name a partition by disk and number or start; anything
// else gives the whole path back.
TEST_F(StubEntry, LookupsOfTheModel) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CStubMan* man = CStubMan::m_pMan;
    // The model counts disks from 0; identifiers and settings from 128.
    CDisk* disk = man->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(man->GetDiskByNumber(1), nullptr);
    CPartition* second = disk->GetPartByNumber(1);
    ASSERT_NE(second, nullptr);
    struct Case {
        const char* path;
        CPartition* part;
        const char* rest;
    };
    const std::string byStart =
        "vozd://hard128/partstart" + std::to_string(second->GetStart()) + "\\Logs\\x";
    const Case cases[] = {
        {"vozd://hard128/partition1/logs", second, "/logs"},
        {"VOZD:\\\\HARD128\\PARTITION1\\logs", second, "\\logs"},
        {byStart.c_str(), second, "\\Logs\\x"},
        {"vozd://hard12a/partition1/logs", nullptr, "vozd://hard12a/partition1/logs"},
        {"vozd://hard129/partition1/logs", nullptr, "vozd://hard129/partition1/logs"},
        {"vozd://hard128/partition9/logs", nullptr, "vozd://hard128/partition9/logs"},
        {"vozd://hard0/partition1/logs", nullptr, "vozd://hard0/partition1/logs"},
        {"vozd://hard128/volume1/logs", nullptr, "vozd://hard128/volume1/logs"},
        {"vozd://hard128/partition1", nullptr, "vozd://hard128/partition1"},
        {"vozd:/hard128/partition1/logs", nullptr, "vozd:/hard128/partition1/logs"},
        {"vozd://(backup_haven)/logs", nullptr, "vozd://(backup_haven)/logs"},
        {"./logs/", nullptr, "./logs/"},
    };
    for (const Case& c : cases) {
        char rest[64];
        std::memset(rest, 'x', sizeof rest);
        EXPECT_EQ(man->GetPartByLayoutPath(c.path, rest, sizeof rest), c.part) << c.path;
        EXPECT_STREQ(rest, c.rest) << c.path;
    }
    // A rest that does not fit: no partition, the path cut to the room.
    char small[8];
    EXPECT_EQ(man->GetPartByLayoutPath("vozd://hard128/partition1/logs", small, 5), nullptr);
    EXPECT_STREQ(small, "vozd");
    EXPECT_EQ(man->GetPartByLayoutPath(nullptr, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "");

    EXPECT_EQ(man->GetBhPart(), nullptr);
    char noLabel[] = "NO SUCH LABEL";
    EXPECT_EQ(man->GetPartByLabel(noLabel), nullptr);
    EXPECT_EQ(man->GetLastError(), 0u) << "finding nothing leaves the last error";
    EXPECT_EQ(CStubMan::GetObjDisk(second), disk);
    EXPECT_EQ(CStubMan::GetObjDisk(disk), disk);
    EXPECT_EQ(CStubMan::GetObjDisk(man), nullptr);

    // A live handle wins over the identifier; a partition is no disk.
    ObjID_tag other{};
    other.kind = 5;
    other.diskNumber = 200;
    uint32_t e = 0;
    EXPECT_EQ(GetStubObj<CDisk>(man, disk->GetHandle(), &other, &e, 0, nullptr), disk);
    EXPECT_EQ(e, 0u);
    ObjID_tag partId{};
    ASSERT_EQ(second->GetID(&partId), 0u);
    EXPECT_EQ(GetStubObj<CDisk>(man, second->GetHandle(), &partId, &e, 0, nullptr), nullptr);
    EXPECT_EQ(e, 0x11009u);
    // By start, and by primary number (from 0).
    ObjID_tag byStartId{};
    byStartId.kind = 6;
    byStartId.diskNumber = 128;
    byStartId.flags = 8;
    byStartId.start64 = second->GetStart();
    EXPECT_EQ(man->GetObjByID(&byStartId, 0, 0, nullptr), second);
    ObjID_tag byNumber{};
    byNumber.kind = 6;
    byNumber.diskNumber = 128;
    byNumber.flags = 1;
    byNumber.partNumber = 2;
    EXPECT_EQ(man->GetObjByID(&byNumber, 0, 0, nullptr), disk->GetPrimaryPartByNumber(2));
    ObjID_tag odd{};
    odd.kind = 9;
    EXPECT_EQ(man->GetObjByID(&odd, 0, 0, nullptr), nullptr);
    EXPECT_EQ(man->GetLastError(), 0x10014u);
    EXPECT_EQ(man->GetObjByID(nullptr, 0, 0, nullptr), nullptr);
    EXPECT_EQ(man->GetLastError(), 0x10060u);
}

// An identifier names the same partition in a model built again.
TEST_F(StubEntry, IdentifiersOutliveARebuiltModel) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CDisk* disk = CStubMan::m_pMan->GetDiskByNumber(0);
    ASSERT_NE(disk, nullptr);
    CPartition* part = disk->GetPartByNumber(2);
    ASSERT_NE(part, nullptr);
    const uint64_t start = part->GetStart();
    uint8_t ref[164] = {};
    const uint64_t h = part->GetHandle();
    std::memcpy(ref, &h, 8);
    ASSERT_EQ(stubAct(0, 313, ref, sizeof ref), 0u);
    ASSERT_EQ(stubInit(kStubInitReinit | kStubInitIgnoreSIP, m_params), 0u);
    std::memset(ref, 0, 8);
    ASSERT_EQ(stubAct(0, 302, ref, sizeof ref), 0u);
    uint64_t again = 0;
    std::memcpy(&again, ref, 8);
    auto* found = static_cast<CPartition*>(CBaseObj::FromHandle(again));
    ASSERT_TRUE(CPartition::Valid(found));
    EXPECT_EQ(found->GetStart(), start);
    EXPECT_NE(again, h) << "the old handle named the old model";
    EXPECT_EQ(CBaseObj::FromHandle(h), nullptr);
}

// The burning layer refuses to start: so does the engine, and a later
// start goes through.
TEST_F(StubEntry, ARefusedBurnerStartIsTheStartsResult) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    OsWrap_FailAllocationsAfter(0);
    const uint32_t r = stubInit(kStubInitIgnoreSIP, m_params);
    OsWrap_FailAllocationsAfter(-1);
    EXPECT_EQ(r, 0x1001Au);
    EXPECT_EQ(CStubMan::m_pMan, nullptr);
    EXPECT_EQ(stubDone(), 0x11001u);
    EXPECT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
}

// Act 344 moves the archive database: only with writes on, and only to a
// path with a folder and a name.
TEST_F(StubEntry, ArchiveDatabasePath) {
    ASSERT_EQ(stubInit(kStubInitNoPhysical, m_params), 0u);
    auto path = [](const char* text) { return std::vector<char>(text, text + strlen(text) + 1); };
    std::vector<char> good = path("/Users/me/backups/arcdb");
    for (const char* bad : {"noseparator", "/Users/me/", "C:\\arcs\\"}) {
        std::vector<char> p = path(bad);
        EXPECT_EQ(stubAct(0, 344, p.data(), p.size()), 0x10093u) << bad;
    }
    EXPECT_EQ(stubAct(0, 344, good.data(), good.size() - 1), 0x10093u) << "not terminated";
    const t_Layout__ before = *CStubMan::GetLayout();
    EXPECT_EQ(stubAct(0, 344, good.data(), good.size()), 0u);
    EXPECT_EQ(std::memcmp(&before, CStubMan::GetLayout(), sizeof before), 0)
        << "virtual mode changes nothing";
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(stubAct(0, 344, good.data(), good.size()), 0u);
    std::vector<char> windows = path("D:\\arcs\\db");
    CBaseObj::m_writeEnable = 0;
    const t_Layout__* layout = CStubMan::GetLayout();
    EXPECT_STREQ(layout->text(CStubMan::kOffLayoutArcDirLocation), "/Users/me/backups");
    EXPECT_STREQ(layout->text(CStubMan::kOffLayoutArcDirName), "arcdb");
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(stubAct(0, 344, windows.data(), windows.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_STREQ(layout->text(CStubMan::kOffLayoutArcDirLocation), "D:\\arcs");
    EXPECT_STREQ(layout->text(CStubMan::kOffLayoutArcDirName), "db");
    std::memcpy(CStubMan::m_Layout.raw, before.raw, sizeof before.raw);
}

// A progress run of one act: writes on, a statistic of its own, and all of
// it undone at the close.
TEST_F(StubEntry, AProgressRunOfOneAct) {
    ASSERT_EQ(stubInit(kStubInitNoPhysical, m_params), 0u);
    CStubMan* man = CStubMan::m_pMan;
    ASSERT_EQ(CBaseObj::m_writeEnable, 0u);
    ASSERT_EQ(g_pOperStat, nullptr);
    bool created = false, enabled = false, marked = false;
    _PROGRESS_OPERATION_LIST* list = nullptr;
    ASSERT_EQ(man->OpenCloseProgress(true, &created, &enabled, &marked, &list, 0, 516, true), 0u);
    EXPECT_TRUE(created);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(CBaseObj::m_writeEnable, 1u);
    ASSERT_NE(g_pOperStat, nullptr);
    EXPECT_EQ(g_pOperStat->GetCurrentOperationCode(), 516u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size, 16u);
    EXPECT_EQ(list->count, 1u);
    BreakFlag.store(1);
    EXPECT_EQ(man->OpenCloseProgress(false, &created, &enabled, &marked, &list, 0x10091, 516, true),
              0u);
    EXPECT_FALSE(created);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(g_pOperStat, nullptr);
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
    EXPECT_EQ(BreakFlag.load(), 0u) << "the flags are cleared with writes";
    EXPECT_EQ(man->m_bRunNow, 0);
}

// Virtual drives join a running model; a broken description adds nothing.
TEST_F(StubEntry, VirtualDrivesJoinTheModel) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    std::string why;
    ASSERT_TRUE(m_mac.AddGptDisk(7, 16, {{"0700", 0, "Data"}}, &why)) << why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CComputer* comp = CStubMan::m_pMan->GetComputer();
    const uint32_t disks = comp->GetEntries();
    ImageDevice broken(m_mac / "disks/disk7.img", 300);
    api::IDeviceRWBlock* blocks[] = {&broken};
    EXPECT_EQ(CStubMan::m_pMan->stubAddVHD(comp, 1, blocks), 0x10060u);
    EXPECT_EQ(comp->GetEntries(), disks);
    EXPECT_EQ(CStubMan::m_pMan->stubAddVHD(comp, 0, blocks), 0x10060u);
    EXPECT_EQ(CStubMan::m_pMan->stubAddVHD(nullptr, 1, blocks), 0x10060u);
    EXPECT_EQ(CStubMan::m_pMan->m_bAddingVHD, 0);

    ImageDevice drive(m_mac / "disks/disk7.img", 0x82);
    ASSERT_TRUE(drive.ok());
    blocks[0] = &drive;
    ASSERT_EQ(CStubMan::m_pMan->stubAddVHD(comp, 1, blocks), 0u);
    EXPECT_EQ(comp->GetEntries(), disks + 1);
    CDisk* added = comp->GetDiskByRWBlock(&drive);
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added->GetFirstNotFreePartitionEx(), nullptr);
    // The drive leaves before the device does.
    comp->DeleteEntry(added);
}

}  // namespace

namespace {

// Act 518 reloads the settings file: a missing or empty one gets the
// defaults written; one the engine cannot read as settings is left as its
// owner wrote it.
TEST_F(StubEntry, ReloadingTheSettingsFile) {
    const std::string ini = m_work / "layout.ini";
    auto lineCount = [&] {
        std::string text = Slurp(ini);
        return std::count(text.begin(), text.end(), '\n');
    };
    std::vector<uint8_t> layout(14100);
    ASSERT_EQ(stubAct(0, 7, layout.data(), layout.size()), 0u);  // the first load
    ASSERT_EQ(::unlink(ini.c_str()), 0);
    EXPECT_EQ(stubAct(0, 518, nullptr, 0), 0xC0023u);
    EXPECT_EQ(lineCount(), 165);

    { std::ofstream(ini, std::ios::trunc); }
    EXPECT_EQ(stubAct(0, 518, nullptr, 0), 0xC0060u);
    EXPECT_EQ(lineCount(), 165);

    const std::string notes = "# settings kept by hand\n[none]\n";
    { std::ofstream(ini, std::ios::trunc) << notes; }
    EXPECT_EQ(stubAct(0, 518, nullptr, 0), 0xC0060u);
    EXPECT_EQ(Slurp(ini), notes);
    // Nor do the engine's start and stop write over it.
    ASSERT_EQ(stubInit(kStubInitNoPhysical, m_params), 0u);
    EXPECT_EQ(Slurp(ini), notes);
    EXPECT_EQ(stubDone(), 0u);
    EXPECT_EQ(Slurp(ini), notes);
    // A folder in its place cannot be read at all.
    ::unlink(ini.c_str());
    ASSERT_EQ(::mkdir(ini.c_str(), 0700), 0);
    EXPECT_EQ(stubAct(0, 518, nullptr, 0), 0xC0023u);
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ::rmdir(ini.c_str());
}

}  // namespace

namespace {

bool InRanges(int32_t code, std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
    for (auto [from, to] : ranges) {
        if (code >= from && code <= to) {
            return true;
        }
    }
    return false;
}

// Every code from -1 to 944, with no record and with a short one: the codes
// no handler serves give 0 in the disk and partition ranges and 0x10093
// elsewhere, and no code reads past what it was given (the sanitizer
// watches).
TEST_F(StubEntry, EveryCodeWithNoAndShortRecords) {
    ASSERT_EQ(stubInit(kStubInitNoPhysical, m_params), 0u);
    const std::initializer_list<std::pair<int32_t, int32_t>> servedLow = {
        {1, 1},     {9, 11},    {17, 37},   {129, 131}, {145, 147}, {152, 153},
        {162, 162}, {167, 167}, {174, 178}, {180, 184}, {187, 194}};
    const std::initializer_list<std::pair<int32_t, int32_t>> gapsHigh = {
        {512, 512}, {528, 528}, {542, 542}, {547, 547}, {552, 559}, {567, 767},
        {768, 768}, {774, 775}, {781, 781}, {785, 800}, {811, 832}, {836, 847},
        {873, 896}, {924, 928}, {941, 944}, {384, 511}, {256, 256}};
    const std::initializer_list<std::pair<int32_t, int32_t>> entryActs = {
        {7, 8},     {257, 257}, {275, 275}, {284, 284}, {286, 286},
        {289, 289}, {293, 293}, {296, 296}, {301, 301}, {310, 310},
        {325, 325}, {366, 367}, {518, 518}, {520, 520}, {900, 900}};
    for (int32_t code = -1; code <= 944; ++code) {
        if (InRanges(code, entryActs) || code == 266 || code == 300) {
            continue;  // served at the entry, or a break request
        }
        for (size_t length : {size_t(0), size_t(16)}) {
            std::vector<uint8_t> record(length);
            const uint32_t r = stubAct(0, uint32_t(code), length ? record.data() : nullptr, length);
            if (code < 0 || code > 943 || InRanges(code, gapsHigh)) {
                EXPECT_EQ(r, 0x10093u) << code << " " << length;
            } else if (code <= 255 && !InRanges(code, servedLow)) {
                EXPECT_EQ(r, 0u) << code << " " << length;
            }
        }
    }
}

}  // namespace

namespace {

// Flag 0x1 looks for "restart.log" in the working directory only.
TEST_F(StubEntry, ARestartLogRunNeedsItsFileInTheWorkingDirectory) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(::mkdir((m_work / "restart.log").c_str(), 0700), 0);
    EXPECT_EQ(stubInit(kStubInitRestartLog | kStubInitIgnoreSIP, m_params), 0x12001u)
        << "a folder is no restart log";
    ASSERT_EQ(::rmdir((m_work / "restart.log").c_str()), 0);
    { std::ofstream(m_work / "restart.log") << ""; }
    EXPECT_EQ(stubInit(kStubInitRestartLog | kStubInitIgnoreSIP, m_params), 0u);
    EXPECT_NE(CStubMan::m_pMan, nullptr);
}

}  // namespace
