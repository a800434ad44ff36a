// Act 358 with its target folder on a FAT16 partition of the model, named by
// the partition's handle: the configuration is written through the engine's
// file service and read back with mtype, the volume checked with fsck.fat
// -n; virtual mode leaves the image's SHA-256 as it was; a power cut before
// any write leaves a volume fsck.fat finds whole and a rerun completes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "fsfile/vozd_fileio.h"
#include "orv/acts.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using Rec = _VIRTUAL_MACHINE_CREATE_CONFIG;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Counted in 512-byte sectors, so the volume starts at byte 1048576. The shell commands in SetUp
// and Fsck repeat these numbers as literals (2048, 73728, and 36864 blocks of 1 KiB), so a change
// here has to be made there too.
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 72 * 1024;

// Copies in host byte order to an offset that need not be aligned. Nothing checks the range, so
// the buffer must already be long enough.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// One processor, 256 MiB, an IDE controller; the folder /VM on the
// partition of the handle.
std::vector<uint8_t> Machine(uint64_t handle) {
    // The record is a fixed head, a 32-byte machine block and three device entries. The vector
    // starts zeroed, so a field not set below reads as 0.
    std::vector<uint8_t> b(sizeof(Rec) + 32 + 3 * Rec::kDeviceSize);
    Put32(b, Rec::kOffApplicationCode, 1);
    Put32(b, Rec::kOffVersionCode, 8);
    Put32(b, Rec::kOffFormat, 1);
    Put32(b, Rec::kOffMachineOffset, uint32_t(sizeof(Rec)));
    b[Rec::kOffVozdPartition] = 1;
    std::memcpy(b.data() + Rec::kOffPartition, &handle, 8);
    // Four bytes, so the terminating NUL goes in with the three characters.
    std::memcpy(b.data() + Rec::kOffFilePath, "/VM", 4);
    const size_t m = sizeof(Rec);
    Put32(b, m + Rec::kMachineOperatingSystem, 0x100);
    Put32(b, m + Rec::kMachineDeviceCount, 3);
    // This is the length of the device table, and the buffer ends where the table does, so the
    // record carries no strings.
    Put32(b, m + Rec::kMachineStringsOffset, uint32_t(3 * Rec::kDeviceSize));
    Put32(b, m + Rec::kMachineNameOffset, 0xFFFFFFFF);
    // Pairs of device type and value: type 1 with one processor, type 2 with 256 MiB, type 4 for
    // the IDE controller. The 256 is what the tests look for later as memsize.
    const uint32_t devices[3][2] = {{1, 1}, {2, 256}, {4, 0}};
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = m + 32 + i * Rec::kDeviceSize;
        Put32(b, at + Rec::kDeviceType, devices[i][0]);
        // All bits set stands for "none": no device here has a parent or a file.
        Put32(b, at + Rec::kDeviceParentIndex, 0xFFFFFFFF);
        Put32(b, at + Rec::kDeviceValue, devices[i][1]);
        Put32(b, at + Rec::kDeviceFileIndex, 0xFFFFFFFF);
    }
    return b;
}

class VmConfigOnPartition : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mmd", "mtype", "fsck.fat");
        m_image = Truncated("disk.img", 40);
        std::string out;
        // mkfs.fat takes its offset in sectors but its size in KiB: 36864 KiB is the 73728 sectors
        // given to sfdisk. The folder /VM is made here, so the act finds it in place.
        ASSERT_EQ(
            RunShell("echo 'start=2048, size=73728, type=6' | sfdisk -q " + Quote(m_image) +
                         " && mkfs.fat -F 16 --offset 2048 " + Quote(m_image) +
                         " 36864 >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " + Part() + " ::/VM",
                     &out),
            0)
            << out;
        VOZD_InstallEngineFileIo();
        // With locking on, the act goes through the hooks below, which grant each lock without
        // touching a real device. Their results differ: lockForWrite grants with 0 and a null
        // handle, lockFullDisk with 1.
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    // Builds the model from the image as it is now, so call it again once something else has
    // changed the image. It gives null when there is no disk, and callers check before taking the
    // handle.
    CPartition* Partition() {
        CDisk* disk = BuildWithVolumes(m_image);
        return disk != nullptr ? disk->GetPartByStart(kStart) : nullptr;
    }
    // The mtools form image@@offset, with the offset in bytes: 2048 * 512 = 1048576.
    std::string Part() const { return Quote(m_image + "@@" + std::to_string(kStart * 512)); }
    // fsck.fat -n of the volume: "" when whole. What a cut between the
    // writes of one allocation leaves and costs no data (the free-count
    // hint, the second FAT behind, clusters taken but not linked) is no
    // fault.
    std::string Fsck() {
        // The volume is copied out of the disk image first, so that fsck.fat sees it from sector
        // 0.
        const std::string vol = m_dir / "vol.img";
        std::string out;
        RunShellStdout("dd if=" + Quote(m_image) + " of=" + Quote(vol) +
                           " bs=512 skip=2048 count=" + std::to_string(kSectors) +
                           " status=none && fsck.fat -n " + Quote(vol) + " 2>&1",
                       &out);
        std::string faults;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            // A last line without a newline runs to the end of the output; "at" then passes
            // out.size() and the loop ends.
            end = end == std::string::npos ? out.size() : end;
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            // Works by exclusion: a line not matched here counts as a fault, so an unfamiliar
            // message fails the test. Messages are judged line by line, which is why the indented
            // "Using first FAT." has an entry of its own.
            if (line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                line.find("Free cluster summary") == 0 ||
                line.find("Auto-correcting") != std::string::npos ||
                line.find("FATs differ but appear to be intact") == 0 ||
                line.find("  Using first FAT.") == 0 ||
                (line.find("Reclaimed ") == 0 &&
                 line.find(" unused cluster") != std::string::npos) ||
                line.find("Leaving filesystem unchanged") == 0 ||
                line.find(" files, ") != std::string::npos) {
                continue;
            }
            faults += line + "\n";
        }
        return faults;
    }
    // A missing file gives an empty string, as mtype's error text is dropped; the searches in the
    // tests then fail on it.
    std::string Vmx() {
        std::string out;
        RunShellStdout("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " ::/VM/VM.vmx 2>/dev/null",
                       &out);
        return out;
    }

    std::string m_image;
};

TEST_F(VmConfigOnPartition, VirtualModeWritesNothing) {
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    const std::string before = plat::testing::Sha256Of(m_image);
    std::vector<uint8_t> r = Machine(p->GetHandle());
    // The act must still report success here: the request is accepted as a plan, and only the
    // unchanged hash shows that nothing reached the image.
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(m_man->CreateVMConfig(r.data(), r.size(), 0, 0), 0u);
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

TEST_F(VmConfigOnPartition, SavedOnThePartition) {
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> r = Machine(p->GetHandle());
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(m_man->CreateVMConfig(r.data(), r.size(), 0, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    // The act writes the path of the saved file back into the caller's record, as NUL-terminated
    // text from byte 4.
    const std::string saved(reinterpret_cast<const char*>(r.data() + 4));
    EXPECT_EQ(saved.rfind("vozd://", 0), 0u) << saved;
    EXPECT_NE(saved.find("/VM/VM.vmx"), std::string::npos) << saved;
    Forget();
    const std::string vmx = Vmx();
    EXPECT_NE(vmx.find("memsize = \"256\""), std::string::npos) << vmx;
    EXPECT_NE(vmx.find("ide0:0.present = \"TRUE\""), std::string::npos) << vmx;
    EXPECT_EQ(Fsck(), "");
}

// A power cut before write k: the volume stays whole, and the act run again
// afterwards writes the whole configuration.
TEST_F(VmConfigOnPartition, CutBeforeEachWrite) {
    int cuts = 0;
    for (int k = 0; k < 100; ++k) {
        const std::string what = "cut before write " + std::to_string(k);
        // The cut ends the process that makes it, so each one runs in a child. The child's model
        // and switches vanish with it, but its writes stay in the image file for the parent to
        // check.
        const pid_t pid = fork();
        if (pid == 0) {
            CPartition* p = Partition();
            if (p == nullptr) {
                ::_exit(2);
            }
            std::vector<uint8_t> r = Machine(p->GetHandle());
            // Counting restarts after the model is built, so k numbers the writes from here on,
            // beginning at 0.
            m_devices.back()->writes = 0;
            m_devices.back()->cutAt = k;
            CBaseObj::m_writeEnable = 1;
            ::_exit(m_man->CreateVMConfig(r.data(), r.size(), 0, 0) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << what;
        // Status 0 means the act finished before reaching write k, so there are no more cuts to
        // try. An act of 12 writes would be cut for k = 0 to 11 and finish at k = 12. Status 1
        // (act failed) or 2 (no partition) stops the test below.
        if (WEXITSTATUS(status) == 0) {
            break;
        }
        ASSERT_EQ(WEXITSTATUS(status), ImageDevice::kCutExitStatus) << what;
        ++cuts;
        EXPECT_EQ(Fsck(), "") << what;
        // The parent builds its own model from the image the child left, so the rerun starts from
        // what is on the disk after the cut.
        CPartition* p = Partition();
        ASSERT_NE(p, nullptr) << what;
        std::vector<uint8_t> r = Machine(p->GetHandle());
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(m_man->CreateVMConfig(r.data(), r.size(), 0, 0), 0u) << what;
        CBaseObj::m_writeEnable = 0;
        Forget();
        EXPECT_NE(Vmx().find("memsize = \"256\""), std::string::npos) << what;
        EXPECT_EQ(Fsck(), "") << what;
        // The next cut starts from the volume without the file.
        std::string out;
        ASSERT_EQ(RunShell("MTOOLS_SKIP_CHECK=1 mdel -i " + Part() + " ::/VM/VM.vmx", &out), 0)
            << out;
    }
    // Without this the test would pass with nothing tried if the act finished at k = 0.
    EXPECT_GT(cuts, 3);
    RecordProperty("cuts", cuts);
}

}  // namespace
