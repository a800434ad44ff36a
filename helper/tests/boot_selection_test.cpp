// The start-up selection over the fake engine on a simulated Mac: which
// partition is chosen, what each macOS version runs and records, and the
// bounded tool runs beneath it.
#include "helper/boot_selection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "helper/tests/engine_test_support.h"
#include "helper/tool_process.h"
#include "syslog/syslog.h"
#include "tools/boot_record.h"
#include "tools/tools.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;
using Runs = std::vector<std::vector<std::string>>;

constexpr char kMediaFolder[] = "/Volumes/Veridan LarkSpan/System/Library/CoreServices";

bool Logged(const std::string& text) {
    const auto messages = plat::system_log::Messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

class BootSelectionTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::string why;
        if (!m_machine.AddGptDisk(1, 48, {{"EF00", 8, "EFI"}, {"AF00", 0, "Veridan LarkSpan"}},
                                  &why)) {
            ORV_TOOL_MISSING(why);
        }
        // Nothing mounted: the selection mounts the media itself.
        m_machine.WriteFile("run/mounts.json", "{}");
        m_media =
            fake_engine::addDisk("Veridan LarkSpan media", "disk1", fake_engine::kGpt, 48 * 2048);
        fake_engine::addPartition(m_media, {.type = fake_engine::kEfiType,
                                            .start = 40,
                                            .sectors = 8 * 2048,
                                            .device = "disk1s1",
                                            .label = "EFI"});
        fake_engine::addPartition(m_media, {.type = fake_engine::kHfsType,
                                            .fsCode = 1,
                                            .start = 8 * 2048 + 40,
                                            .sectors = 39 * 2048,
                                            .device = "disk1s2",
                                            .label = "Veridan LarkSpan"});
        ASSERT_EQ(Initialize(), 0u);
        m_initStep = m_engine.stepHandle();
        fake_engine::log() = {};
    }
    void Version(const std::string& version) {
        m_machine.WriteFile("system.json", "{\"os\": {\"name\": \"macOS\", \"version\": \"" +
                                               version +
                                               "\"}, \"sip\": {\"csr_active_config\": 0}, "
                                               "\"root_volume\": \"disk0s2\"}\n");
    }
    uint32_t SetBootable(const std::string& disk) {
        return Wait([&](OrvEngine::Completion c) { m_engine.setBootable(disk, c); });
    }

    uint64_t m_media = 0;
    uint64_t m_initStep = 0;
};

TEST_F(BootSelectionTest, FromTenFourteenOnOnlyTheMountRunsAndTheSelectionIsRefused) {
    for (const char* version : {"13.6.9", "11.2", "10.14.6"}) {
        SCOPED_TRACE(version);
        Version(version);
        fs::remove(m_machine / "run/tools.log");
        fs::remove(m_machine / "run/system.log");
        EXPECT_EQ(SetBootable("disk1"), orvact::kBootSelectionFailed);
        EXPECT_EQ(plat::tools::Runs(), (Runs{{"/usr/sbin/diskutil", "mount", "disk1s2"}}))
            << "the last partition, mounted, and nothing more";
        EXPECT_TRUE(Logged("Could not set bootable device on macOS 10.14 and newer"));
        EXPECT_FALSE(plat::tools::ReadBootRecord());
    }
}

TEST_F(BootSelectionTest, TheHelpersOwnStepIsClosedNeverAppliedAndTheSessionEndsClosed) {
    Version("13.6.9");
    SetBootable("disk1");
    const auto& events = fake_engine::log().events;
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"act 259", "done", "init"}));
    EXPECT_EQ(fake_engine::log().calls[0].handle, m_initStep);
    EXPECT_EQ(fake_engine::calls(262).size(), 0u) << "nothing pending is carried out";
    EXPECT_EQ(events.back(), "done");
    EXPECT_EQ(m_engine.stepHandle(), 0u);
}

TEST_F(BootSelectionTest, OnTenThirteenTheSecondBlessDecidesAndTheFolderIsRecorded) {
    Version("10.13.6");
    m_machine.WriteFile("run/bless.json", "{\"fail\": [1]}");
    EXPECT_EQ(SetBootable("disk1"), 0u);
    EXPECT_EQ(
        plat::tools::Runs(),
        (Runs{{"/usr/sbin/diskutil", "mount", "disk1s2"},
              {"/usr/sbin/bless", "--folder", kMediaFolder, "--bootefi"},
              {"/usr/sbin/bless", "-bootefi", "-folder", kMediaFolder, "-setBoot", "-nextonly"}}));
    const auto boot = plat::tools::ReadBootRecord();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->folder, kMediaFolder);
    EXPECT_EQ(boot->device, "disk1s2");
    EXPECT_TRUE(boot->set_boot && boot->nextonly);
    EXPECT_TRUE(Logged("task terminationReason")) << "the failed first run is logged";

    // The second run failing fails the selection.
    fs::remove(m_machine / "run/boot.json");
    m_machine.WriteFile("run/bless.json", "{\"fail\": [2]}");
    EXPECT_EQ(SetBootable("disk1"), orvact::kBootSelectionFailed);
}

TEST_F(BootSelectionTest, BeforeTenThirteenDiskManagementTakesThePreference) {
    Version("10.12.6");
    EXPECT_EQ(SetBootable("disk1"), 0u);
    const auto boot = plat::tools::ReadBootRecord();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->by, "DiskManagement");
    EXPECT_EQ(boot->folder, kMediaFolder);
    EXPECT_EQ(boot->device, "disk1s2");
    EXPECT_EQ(plat::tools::Runs(), (Runs{{"/usr/sbin/diskutil", "mount", "disk1s2"}}));
}

TEST_F(BootSelectionTest, BeforeTenThirteenAnUnknownDeviceIsNotFound) {
    Version("10.12.6");
    fake_engine::addPartition(
        m_media,
        {.type = fake_engine::kRecoveryType, .start = 90000, .sectors = 100, .device = "disk7s1"});
    Initialize();
    EXPECT_EQ(SetBootable("disk1"), orvact::kBootSelectionFailed);
    EXPECT_TRUE(Logged("Disk not found disk7s1"));
    EXPECT_FALSE(plat::tools::ReadBootRecord());
}

TEST_F(BootSelectionTest, ADiskThatIsMissingOrHasNoPartitionsIsNotFound) {
    Version("10.12.6");
    fake_engine::addDisk("Empty", "disk2", fake_engine::kGpt, 2048);
    Initialize();
    EXPECT_EQ(SetBootable("disk2"), orvact::kObjectNotFound);
    EXPECT_EQ(SetBootable("disk9"), orvact::kObjectNotFound);
    EXPECT_EQ(fake_engine::log().events.back(), "done") << "the session ends closed";
    EXPECT_FALSE(fs::exists(m_machine / "run/tools.log")) << "no tool runs";
}

TEST_F(BootSelectionTest, ADeviceNameThatIsNoDeviceReachesNoTool) {
    Version("10.12.6");
    for (const char* name : {"-force", "", "disk", "disk1s", "/dev/../disk1s2", "disk1 s2"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(setBootVolume(name));
    }
    EXPECT_FALSE(fs::exists(m_machine / "run/tools.log"));
}

class ToolRunTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_machine / "root/usr/bin"); }
    void Script(const std::string& name, const std::string& body) {
        const std::string path = m_machine / ("root/usr/bin/" + name);
        m_machine.WriteFile("root/usr/bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    plat::testing::TestMachine m_machine;
};

TEST_F(ToolRunTest, BothStreamsAreCollectedAndAFailureIsLoggedWithThem) {
    Script("noisy", "echo \"out $1\"; echo \"err $2\" >&2; exit 4\n");
    Script("quiet", "exit 0\n");
    EXPECT_TRUE(runTool("/usr/bin/quiet", {}));
    const ToolRun run = runToolCollecting("/usr/bin/noisy", {"a", "b"}, std::chrono::seconds(60));
    EXPECT_EQ(run.output, "out a\nerr b\n");
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_FALSE(runTool("/usr/bin/noisy", {"a", "b"}));
    EXPECT_TRUE(Logged("task terminationReason 1 terminationStatus 4 \n /usr/bin/noisy \n (a, b)"));
    EXPECT_TRUE(Logged("error String out a\nerr b"));
    EXPECT_FALSE(runTool("/usr/bin/missing", {}));
    EXPECT_TRUE(Logged("failed to run /usr/bin/missing: No such file or directory"));
}

}  // namespace
}  // namespace helper_test
