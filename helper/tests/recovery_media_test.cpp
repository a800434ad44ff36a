// Recovery media over the recording fake engine: the acts of both
// preparations with their records, where a failure stops them, the
// refusals, the critical answers and the progress of the filling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "helper/tests/engine_test_support.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace helper_test {
namespace {

using fake_engine::Bytes;
using fake_engine::Call;
using fake_engine::get;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSectorsPerGiB = kGiB / 512;
constexpr uint64_t kRoom = 2'400'000'000;
// The fake's live handles: the table's plus this for each session.
constexpr uint64_t kSessionStride = 0x100000;

struct Filled {
    int calls = 0;
    std::string device, bundle, app, sip;
};

class RecoveryMediaTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_engine.setWholeDiskRefusal([](const std::string&) { return 0u; });
        m_engine.setRecoveryFill([this](const std::string& device, const std::string& bundle,
                                        const std::string& app, const std::string& sip,
                                        const std::function<void(float)>& progress) {
            ++m_filled.calls;
            m_filled = {m_filled.calls, device, bundle, app, sip};
            for (float v : m_fillReports) {
                progress(v);
            }
            return m_fillSucceeds;
        });
    }
    // Initialises the bridge over the table, forgets what that called.
    void Start() {
        ASSERT_EQ(Initialize([this](int p) { m_progress.push_back(p); }), 0u);
        fake_engine::log() = {};
    }
    uint32_t Erase(const std::string& target) {
        return Wait([&](OrvEngine::Completion c) {
            m_engine.createRecoveryDisk(target, "/Applications/A.app", "APP_KEY", "SIP_KEY", c);
        });
    }
    uint32_t Beside(const std::string& target) {
        return Wait([&](OrvEngine::Completion c) {
            m_engine.createRecoveryPartition(target, "/Applications/A.app", "APP_KEY", "SIP_KEY",
                                             c);
        });
    }
    // An external USB disk of 16 GiB with one FAT32 partition, MBR.
    uint64_t AddUsbDisk() {
        const uint64_t disk = fake_engine::addDisk("Flash Disk", "disk1", 0, 16 * kSectorsPerGiB);
        fake_engine::addPartition(disk, {.fsCode = 11,
                                         .start = 2048,
                                         .sectors = 16 * kSectorsPerGiB - 2048,
                                         .device = "disk1s1",
                                         .label = "USB",
                                         .mount = "/Volumes/USB"});
        return disk;
    }
    static std::vector<std::string> Acts(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e != "act 7" && e != "act 8") {
                out.push_back(e);
            }
        }
        return out;
    }
    // The one call of act `code`.
    static Call One(uint32_t code) {
        auto c = fake_engine::calls(code);
        EXPECT_EQ(c.size(), 1u) << "act " << code;
        return c.empty() ? Call{} : c[0];
    }
    // The records of 515, 183, 517 and 516 for a partition at `start` of
    // `sectors`, made in free region `region` (live handle).
    static void ExpectCreated(uint64_t region, uint64_t start, uint64_t sectors) {
        const Call create = One(515);
        EXPECT_EQ(create.length, 6455u);
        Bytes expected(6455, 0);
        fake_engine::put(expected, 0, 8, region);
        fake_engine::put(expected, 172, 8, start);
        fake_engine::put(expected, 180, 8, sectors);
        fake_engine::put(expected, 188, 1, 0x80);
        EXPECT_EQ(create.bytes, expected);

        const Call type = One(183);
        EXPECT_EQ(type.length, 2625u);
        EXPECT_EQ(Bytes(type.bytes.begin() + 1497, type.bytes.begin() + 1513),
                  fake_engine::guid(fake_engine::kHfsType));
        EXPECT_EQ(type.bytes[1463], 0);
        EXPECT_EQ(get(type.bytes, 449, 8), start);

        const Call defaults = One(517);
        EXPECT_EQ(defaults.length, 6322u);
        Bytes asked(6322, 0);
        const uint64_t made = get(type.bytes, 4, 8);
        fake_engine::put(asked, 0, 8, made);
        fake_engine::put(asked, 168, 1, 23);
        EXPECT_EQ(defaults.bytes, asked);
        const Call format = One(516);
        EXPECT_EQ(get(format.bytes, 0, 8), made);
        EXPECT_EQ(format.bytes[168], 23);
        EXPECT_EQ(fake_engine::text(format.bytes, 229, 259), "Veridan LarkSpan");
        EXPECT_EQ(format.bytes[488], 16);
    }

    Filled m_filled;
    std::vector<float> m_fillReports;
    bool m_fillSucceeds = true;
    std::vector<int> m_progress;
};

TEST_F(RecoveryMediaTest, AWholeDiskIsEmptiedMadeGptAndGetsThePartitionBehindTheEfiOne) {
    AddUsbDisk();
    Start();
    ASSERT_EQ(Erase("disk1"), 0u);
    EXPECT_EQ(Acts(fake_engine::log().events),
              (std::vector<std::string>{
                  // A fresh step; the disk and its partitions looked at.
                  "act 259", "done", "init", "act 258", "act 382", "act 17", "act 129", "act 174",
                  "act 129", "act 174",
                  // Emptied, made GPT, the partition made, typed and formatted.
                  "act 21", "act 257", "act 340", "act 21", "act 332", "act 21", "act 129",
                  "act 174", "act 515", "act 174", "act 183", "act 517", "act 516",
                  // Applied, read again in a new session, which is closed.
                  "act 313", "act 262", "done", "init", "act 302", "act 174", "done"}));
    // Acts 340 and 332 carry only the disk's handle.
    for (uint32_t code : {340u, 332u}) {
        const Call c = One(code);
        Bytes expected(3106, 0);
        fake_engine::put(expected, 4, 8, get(c.bytes, 4, 8));
        EXPECT_EQ(c.bytes, expected) << code;
        EXPECT_NE(get(c.bytes, 4, 8), 0u);
    }
    for (const Call& c : fake_engine::calls(21)) {
        EXPECT_EQ(get(c.bytes, 0, 4), get(fake_engine::table().disks[0].info, 336, 4));
    }
    // The free region at index 1 lies behind the 200 MiB EFI partition.
    const Call find = fake_engine::calls(129).back();
    EXPECT_EQ(get(find.bytes, 0, 4), 1u);
    EXPECT_EQ(get(find.bytes, 4, 4), 1u);
    ExpectCreated(get(One(515).bytes, 0, 8), 409640, 16 * kSectorsPerGiB - 34 - 409640);
    // The critical answers are installed on the operation's step.
    const Call answers = One(257);
    EXPECT_EQ(answers.handle, One(262).handle);
    EXPECT_EQ(answers.length, 0u);
    // The new partition is read again in the session after the apply and
    // filled by its device name, with the caller's strings.
    EXPECT_EQ(m_filled.calls, 1);
    EXPECT_EQ(m_filled.device, "disk1s2");
    EXPECT_EQ(m_filled.bundle, "/Applications/A.app");
    EXPECT_EQ(m_filled.app, "APP_KEY");
    EXPECT_EQ(m_filled.sip, "SIP_KEY");
}

TEST_F(RecoveryMediaTest, BesideTheSystemTheLastPartitionGivesWhatTheFreeTailLacks) {
    const uint64_t free1G = 1'000'000'000 / 512 * 512 / 512;
    struct Case {
        const char* name;
        uint64_t freeTail;  // sectors behind the last partition
        uint64_t cut;       // sectors the last partition gives; 0: no act 513
    } cases[] = {
        {"no free tail", 0, kRoom / 512},
        {"a small free tail", free1G, (kRoom - free1G * 512) / 512},
        {"just enough", kRoom / 512, 0},
        {"more than enough", 8 * kSectorsPerGiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_engine::reset();
        const uint64_t total = 64 * kSectorsPerGiB;
        const uint64_t disk = fake_engine::addDisk("APPLE SSD", "disk0", fake_engine::kGpt, total,
                                                   512, " (internal)");
        fake_engine::addPartition(
            disk,
            {.type = fake_engine::kEfiType, .start = 40, .sectors = 409600, .device = "disk0s1"});
        const uint64_t end = total - 34 - c.freeTail;
        const uint64_t mac = fake_engine::addPartition(disk, {.type = fake_engine::kHfsType,
                                                              .fsCode = 23,
                                                              .start = 409640,
                                                              .sectors = end - 409640,
                                                              .device = "disk0s2",
                                                              .mount = "/"});
        if (c.freeTail != 0) {
            fake_engine::addPartition(
                disk, {.start = end, .sectors = c.freeTail, .flags = fake_engine::kFreeSpace});
        }
        Start();
        ASSERT_EQ(Beside("disk0"), 0u);
        const auto moves = fake_engine::calls(513);
        if (c.cut == 0) {
            EXPECT_TRUE(moves.empty());
        } else {
            ASSERT_EQ(moves.size(), 1u);
            Bytes expected(188, 0);
            fake_engine::put(expected, 0, 2, 0x10);
            fake_engine::put(expected, 4, 8, 409640);
            // Ended on a MiB boundary at or before the cut.
            fake_engine::put(expected, 12, 8, (end - c.cut) / 2048 * 2048 - 409640);
            fake_engine::put(expected, 20, 8, get(moves[0].bytes, 20, 8));
            EXPECT_EQ(moves[0].bytes, expected);
            EXPECT_EQ(get(moves[0].bytes, 20, 8) % kSessionStride, mac);
        }
        const uint64_t macEnd = c.cut == 0 ? end : (end - c.cut) / 2048 * 2048;
        // The new partition takes the free region at the end of the list.
        const Call find = fake_engine::calls(129).back();
        EXPECT_EQ(get(find.bytes, 4, 4), 2u);
        ExpectCreated(get(One(515).bytes, 0, 8), macEnd, total - 34 - macEnd);
        EXPECT_GE((total - 34 - macEnd) * 512, kRoom);
        EXPECT_EQ(m_filled.device, "disk0s3");
        // 257 comes after the conversion, just before the creation.
        const auto codes = fake_engine::codes();
        const auto answers = std::find(codes.begin(), codes.end(), 257u);
        const auto convert = std::find(codes.begin(), codes.end(), 332u);
        ASSERT_NE(answers, codes.end());
        EXPECT_LT(convert, answers);
        EXPECT_LT(answers, std::find(codes.begin(), codes.end(), 515u));
    }
}

TEST_F(RecoveryMediaTest, AnActFailingBeforeTheApplyEndsWithItsCodeAndNothingApplied) {
    for (uint32_t failing : {21u, 340u, 332u, 129u, 515u, 183u, 517u, 516u, 313u}) {
        SCOPED_TRACE(failing);
        fake_engine::reset();
        AddUsbDisk();
        Start();
        fake_engine::table().results[failing] = 0x10093 + failing;
        m_filled = {};
        EXPECT_EQ(Erase("disk1"), 0x10093 + failing);
        const auto codes = fake_engine::codes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 262u), 0);
        EXPECT_EQ(codes.back(), failing) << "nothing runs after the failed act";
        EXPECT_EQ(m_filled.calls, 0);
    }
    // Beside the system: the shrink fails.
    fake_engine::reset();
    fake_engine::addBootCampDisk();
    Start();
    fake_engine::table().results[513] = 0x11009;
    EXPECT_EQ(Beside("disk0"), 0x11009u);
    EXPECT_EQ(fake_engine::codes().back(), 513u);
}

TEST_F(RecoveryMediaTest, AFailedFillGivesItsOwnCode) {
    AddUsbDisk();
    Start();
    m_fillSucceeds = false;
    EXPECT_EQ(Erase("disk1"), 0x11117u);
    EXPECT_EQ(m_filled.calls, 1);
}

TEST_F(RecoveryMediaTest, OnlyRisesOfTheFillingAreShownAndNothingOfThePreparation) {
    AddUsbDisk();
    Start();
    m_progress.clear();
    m_fillReports = {10, 5, 10.5f, 11};
    ASSERT_EQ(Erase("disk1"), 0u);
    // The apply's own percents (the fake reports up to 100) are not shown; a
    // fill that ends well ends at 100.
    EXPECT_EQ(m_progress, (std::vector<int>{10, 10, 11, 100}));
    m_progress.clear();
    m_fillReports = {0, 50, 100, 20};
    fake_engine::log() = {};
    ASSERT_EQ(Initialize([this](int p) { m_progress.push_back(p); }), 0u);
    m_progress.clear();
    ASSERT_EQ(Erase("disk1"), 0u);
    EXPECT_EQ(m_progress, (std::vector<int>{50, 100}));
}

TEST_F(RecoveryMediaTest, RefusedDisksGetBadParameterBeforeAnyChange) {
    // A disk the machine does not let be erased: no act at all.
    AddUsbDisk();
    Start();
    m_engine.setWholeDiskRefusal([](const std::string& d) { return d == "disk1" ? 0x10060u : 0u; });
    EXPECT_EQ(Erase("disk1"), 0x10060u);
    EXPECT_TRUE(fake_engine::log().calls.empty());

    // A disk with the running system's volume, as the engine shows it.
    fake_engine::reset();
    m_engine.setWholeDiskRefusal([](const std::string&) { return 0u; });
    fake_engine::addBootCampDisk();
    Start();
    EXPECT_EQ(Erase("disk0"), 0x10060u);
    const auto codes = fake_engine::codes();
    for (uint32_t changing : {257u, 340u, 332u, 515u, 262u}) {
        EXPECT_EQ(std::count(codes.begin(), codes.end(), changing), 0) << changing;
    }

    // The Boot Camp disk's hybrid MBR starts Windows: no partition is added.
    fake_engine::reset();
    fake_engine::addBootCampDisk();
    fake_engine::put(fake_engine::table().disks[0].info, 438, 4, 1);
    Start();
    EXPECT_EQ(Beside("disk0"), 0x10060u);
    for (uint32_t changing : {257u, 513u, 332u, 515u, 262u}) {
        const auto c = fake_engine::codes();
        EXPECT_EQ(std::count(c.begin(), c.end(), changing), 0) << changing;
    }
    EXPECT_EQ(m_filled.calls, 0);
}

TEST_F(RecoveryMediaTest, NoDiskOrNoPartitionIsNotFound) {
    AddUsbDisk();
    fake_engine::addDisk("Empty", "disk3", 0, kSectorsPerGiB);
    Start();
    EXPECT_EQ(Erase("disk9"), 0x10014u);
    EXPECT_EQ(Beside("disk9"), 0x10014u);
    EXPECT_EQ(Beside("disk3"), 0x10014u);
}

TEST(RecoveryCriticalAnswer, ForcesADismountOnlyOnTheDiskBeingPrepared) {
    struct Case {
        const char* target;
        int32_t question;
        const char* volume;
        uint32_t forced;
        int32_t answer;
    } cases[] = {
        {"disk1", 289, "disk1s1", 0, 1},
        {"disk1", 289, "/dev/disk1s2", 0, 1},
        {"disk1", 289, "/dev/rdisk1s2", 0, 1},
        {"disk1", 289, "disk1s1", 1, 0},
        {"disk1", 289, "disk10s1", 0, 0},
        {"disk1", 289, "disk2s1", 0, 0},
        {"disk1", 289, "disk1sx", 0, 0},
        {"disk1", 289, "", 0, 0},
        {"", 289, "disk1s1", 0, 0},
        {"disk1", 293, "disk1s1", 0, 0},
        {"disk1", 2, "disk1s1", 0, 0},
        {"disk1", 4, "disk1s1", 0, 0},
        {"disk1", 273, "disk1s1", 0, 0},
        {"disk1", 12345, "disk1s1", 0, 0},
    };
    for (const Case& c : cases) {
        setRecoveryTargetDisk(c.target);
        alignas(4) uint8_t info[260] = {};
        std::strncpy(reinterpret_cast<char*>(info), c.volume, 255);
        std::memcpy(info + 256, &c.forced, 4);
        EXPECT_EQ(recoveryCriticalAnswer(c.question, reinterpret_cast<int32_t*>(info)), c.answer)
            << c.target << " " << c.question << " " << c.volume << " " << c.forced;
    }
    // A name that fills the whole field is read no further.
    setRecoveryTargetDisk("disk1");
    alignas(4) uint8_t full[260];
    std::memset(full, 'a', 256);
    std::memset(full + 256, 0, 4);
    EXPECT_EQ(recoveryCriticalAnswer(289, reinterpret_cast<int32_t*>(full)), 0);
    EXPECT_EQ(recoveryCriticalAnswer(289, nullptr), 0);
    setRecoveryTargetDisk("");
}

// The machine's own refusal of whole disks, as the program has it.
class MachineRefusalTest : public EngineTest {
protected:
    // Asks to erase `target` with the engine's log emptied first.
    uint32_t Erase(const std::string& target) {
        fake_engine::log() = {};
        return Wait([&](OrvEngine::Completion c) {
            m_engine.createRecoveryDisk(target, "/A.app", "a", "s", c);
        });
    }
};

// The machine's own view decides what may be erased: internal disks and the
// running system's disk are refused before the engine is asked anything.
TEST_F(MachineRefusalTest, TheMachineRefusesErasingItsInternalAndItsSystemDisk) {
    ORV_REQUIRE_TOOL("sgdisk");
    std::string why;
    ASSERT_TRUE(m_machine.AddGptDisk(0, 16, {{"AF00", 4, "Internal"}}, &why)) << why;
    ASSERT_TRUE(m_machine.AddGptDisk(1, 16, {{"0700", 4, "USB"}}, &why)) << why;
    ASSERT_TRUE(m_machine.AddGptDisk(2, 16, {{"AF00", 4, "System"}}, &why)) << why;
    m_machine.WriteFile("disks/disk1.json", R"({"internal": false, "protocol": "USB"})");
    m_machine.WriteFile("disks/disk2.json", R"({"internal": false, "protocol": "Thunderbolt"})");
    m_machine.WriteSystem(0, "disk2s1");
    const uint64_t usb = fake_engine::addDisk("Flash Disk", "disk1", 0, 16 * kSectorsPerGiB);
    fake_engine::addPartition(usb, {.start = 2048, .sectors = 8192, .device = "disk1s1"});
    ASSERT_EQ(Initialize(), 0u);
    m_engine.setRecoveryFill([](auto&&...) { return true; });
    for (const char* refused : {"disk0", "disk2", "disk1s1", "disk7"}) {
        EXPECT_EQ(Erase(refused), 0x10060u) << refused;
        EXPECT_TRUE(fake_engine::log().calls.empty()) << refused;
    }
    EXPECT_EQ(Erase("disk1"), 0u);
}

// A running system on a volume of an APFS container, or on a CoreStorage
// logical volume, runs from the disks below it: their physical stores'
// and physical volumes' disks are refused as the container's own disk is;
// an external disk beside them is not.
TEST_F(MachineRefusalTest, TheDisksBelowTheSystemsContainerOrGroupAreRefused) {
    ORV_REQUIRE_TOOL("sgdisk");
    enum Kind { kApfs, kFusion, kCoreStorage };
    const struct {
        const char* name;
        Kind kind;
        const char* root;
        std::vector<const char*> refused;
    } cases[] = {
        {"a volume of an APFS container on an external disk", kApfs, "disk4s1", {"disk2", "disk4"}},
        {"a volume of a Fusion container over two external disks",
         kFusion,
         "disk4s1",
         {"disk2", "disk3", "disk4"}},
        {"a CoreStorage logical volume over two external disks",
         kCoreStorage,
         "disk4",
         {"disk2", "disk3", "disk4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::testing::TestMachine machine;
        std::string why;
        const char* type = c.kind == kCoreStorage ? "AF05" : "AF0A";
        ASSERT_TRUE(machine.AddGptDisk(1, 16, {{"0700", 4, "USB"}}, &why)) << why;
        ASSERT_TRUE(machine.AddGptDisk(2, 16, {{type, 0, "Store"}}, &why)) << why;
        ASSERT_TRUE(machine.AddGptDisk(3, 16, {{type, 0, "Store"}}, &why)) << why;
        for (int n : {1, 2, 3}) {
            machine.WriteFile("disks/disk" + std::to_string(n) + ".json",
                              c.kind == kCoreStorage && n != 1
                                  ? R"({"internal": false, "protocol": "USB", "partitions": )"
                                    R"({"1": {"com.apple.corestorage.lvg.uuid": "G"}}})"
                                  : R"({"internal": false, "protocol": "USB"})");
        }
        if (c.kind == kCoreStorage) {
            machine.WriteFile("disks/disk4.img", std::string(1 << 20, '\0'));
            machine.WriteFile("disks/disk4.json",
                              R"({"internal": false, "media": {"CoreStorage": true, )"
                              R"("CoreStorage LVG UUID": "G"}})");
        } else {
            const std::string stores = c.kind == kFusion
                                           ? R"([{"bsd_name": "disk2s1", "tier": "Primary"}, )"
                                             R"({"bsd_name": "disk3s1", "tier": "Secondary"}])"
                                           : R"([{"bsd_name": "disk2s1"}])";
            machine.WriteFile("disks/apfs.json",
                              R"({"containers": [{"bsd_name": "disk4", "uuid": "C", "fusion": )" +
                                  std::string(c.kind == kFusion ? "true" : "false") +
                                  R"(, "stores": )" + stores +
                                  R"(, "volumes": [{"bsd_name": "disk4s1", "name": "System", )"
                                  R"("role": "System"}]}]})");
        }
        machine.WriteSystem(0, c.root);
        std::set<std::string> below(c.refused.begin(), c.refused.end());
        EXPECT_EQ(disksUnderVolume(c.root), below);
        if (c.kind == kCoreStorage) {
            // The simulated Mac starts from no logical volume: the walk is
            // all there is to see.
            continue;
        }
        ASSERT_EQ(Initialize(), 0u);
        m_engine.setRecoveryFill([](auto&&...) { return true; });
        for (const char* refused : c.refused) {
            EXPECT_EQ(Erase(refused), 0x10060u) << refused;
            EXPECT_TRUE(fake_engine::log().calls.empty()) << refused;
        }
        // The machine knows where its system runs: an external disk beside
        // the container is erased.
        fake_engine::reset();
        const uint64_t usb = fake_engine::addDisk("Flash Disk", "disk1", 0, kSectorsPerGiB);
        fake_engine::addPartition(usb, {.start = 2048, .sectors = 8192, .device = "disk1s1"});
        ASSERT_EQ(Initialize(), 0u);
        EXPECT_EQ(Erase("disk1"), 0u);
    }
}

// The sample Mac started from the volume of its APFS container (disk3s1 on
// the store disk2s1): both disks are refused before anything is asked, the
// USB disk beside them is not.
TEST_F(MachineRefusalTest, ASampleMacRunningFromAnApfsContainerKeepsItsStore) {
    ORV_REQUIRE_TOOL("mkapfs", "fsapfsinfo", "pstat");
    const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    plat::testing::TestMachine machine;
    std::string out;
    EXPECT_FALSE(plat::testing::MakeSampleMac(machine / "plain", &out, "disk3s1"));
    EXPECT_NE(out.find("--running-from disk3s1 needs --apfs-mib"), std::string::npos) << out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(machine.path(), &out, "disk3s1", "--apfs-mib 128"))
        << out;
    EXPECT_EQ(disksUnderVolume("disk3s1"), (std::set<std::string>{"disk2", "disk3"}));
    ASSERT_EQ(Initialize(), 0u);
    m_engine.setRecoveryFill([](auto&&...) { return true; });
    for (const char* refused : {"disk2", "disk3", "disk0"}) {
        EXPECT_EQ(Erase(refused), 0x10060u) << refused;
        EXPECT_TRUE(fake_engine::log().calls.empty()) << refused;
    }
    fake_engine::reset();
    const uint64_t usb = fake_engine::addDisk("Flash Disk", "disk1", 0, kSectorsPerGiB);
    fake_engine::addPartition(usb, {.start = 2048, .sectors = 8192, .device = "disk1s1"});
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_EQ(Erase("disk1"), 0u);
}

}  // namespace
}  // namespace helper_test
