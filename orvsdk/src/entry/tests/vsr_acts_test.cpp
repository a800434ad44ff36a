// The recovery environment's acts 776, 777 and 780 through the dispatcher:
// in virtual mode they are kept as pending operations and write nothing
// until the step is applied (act 262); act 780 in its immediate form
// writes at once and leaves virtual mode as it found it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "winfix/vsr_install.h"
#include "winfix/vsr_options.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// In sectors; VolumeFile turns it into the byte offset 1048576 for mtools. MakeDisk and FsckFat
// have the same 2048 written into their commands.
constexpr uint64_t kFatStart = 2048;

// The files of the boot CD image the acts take for Linux, each with bytes
// of its own.
std::map<std::string, std::string> BootCdFiles() {
    std::map<std::string, std::string> files;
    for (const vsr::FileRow& row : vsr::kFileTable) {
        const std::string name = row.name;
        // Rows named "*" or boot.wim get no file in the image.
        if (name != "*" && name != "boot.wim") {
            const std::string path = std::string(row.imageFolder) + name;
            // Size and contents both follow from the path, so a file copied to the wrong place is
            // noticed. "/vmlinuzp" has 9 characters and gets 4000 + 9 * 97 = 4873 bytes, the first
            // being 0 + 63 + 47 = 110; "/initrd.gz" gets 4970.
            std::string bytes(4000 + path.size() * 97, '\0');
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] =
                    char((i * 131 + path.size() * 7 + uint8_t(path[i % path.size()])) & 0xFF);
            }
            files[path] = bytes;
        }
    }
    return files;
}

void MakeIso(const std::string& iso, const std::map<std::string, std::string>& files) {
    const std::string tree = iso + ".tree";
    for (const auto& [path, bytes] : files) {
        // The paths begin with a slash, so they join the tree's name directly, and cutting at the
        // last slash gives the folder to create.
        const std::string at = tree + path;
        ASSERT_EQ(RunShell("mkdir -p " + Quote(at.substr(0, at.rfind('/')))), 0);
        ASSERT_TRUE(plat::testing::WriteFile(at, bytes));
    }
    std::string out;
    // -R adds Rock Ridge names, which keep the lower-case file names as written. The tree is
    // removed only once the image has been made.
    ASSERT_EQ(RunShell("xorriso -as mkisofs -R -quiet -o " + Quote(iso) + " " + Quote(tree) +
                           " && rm -rf " + Quote(tree),
                       &out),
              0)
        << out;
}

// 96 MiB, an active FAT32 partition at 2048 and a FAT16 one after it.
void MakeDisk(const std::string& image) {
    std::string out;
    // The partitions touch: 2048 + 98304 = 100352. mkfs.fat counts in KiB, hence 49152 and 16384.
    // One-sector clusters matter for the first volume: 48 MiB then gives more than the 65525
    // clusters FAT32 needs.
    ASSERT_EQ(RunShell("truncate -s 96M " + Quote(image) +
                           " && printf 'label: dos\\nstart=2048, size=98304, type=c, bootable\\n"
                           "start=100352, size=32768, type=6\\n' | sfdisk -q " +
                           Quote(image) + " && mkfs.fat -F 32 -s 1 --offset 2048 " + Quote(image) +
                           " 49152 >/dev/null 2>&1 && mkfs.fat -F 16 -s 1 --offset 100352 " +
                           Quote(image) + " 16384 >/dev/null 2>&1",
                       &out),
              0)
        << out;
}

std::string VolumeFile(const std::string& image, const std::string& path) {
    // An older copy is removed first, so a failed mcopy cannot pass off a previous file as this
    // one. A missing file and an empty file both come back as "".
    const std::string local = image + ".taken";
    ::unlink(local.c_str());
    const std::string at = image + "@@" + std::to_string(kFatStart * 512);
    if (RunShell("mcopy -n -i " + Quote(at) + " " + Quote("::" + path) + " " + Quote(local) +
                 " 2>/dev/null") != 0) {
        return {};
    }
    std::string bytes = plat::testing::ReadFile(local);
    ::unlink(local.c_str());
    return bytes;
}

// fsck.fat -n of the FAT32 volume: "" when clean.
std::string FsckFat(const std::string& image) {
    const std::string vol = image + ".vol";
    std::string out;
    const int r = RunShellStdout("dd if=" + Quote(image) + " of=" + Quote(vol) +
                                     " bs=512 skip=2048 count=98304 status=none && fsck.fat -n " +
                                     Quote(vol) + " 2>&1",
                                 &out);
    ::unlink(vol.c_str());
    // The exit status decides here, and the tool's output is returned only to explain a failure.
    return r == 0 ? std::string() : out;
}

std::string SfdiskDump(const std::string& image) {
    std::string out;
    EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &out), 0);
    // Drops the first line of the dump. With no newline at all, npos + 1 wraps to 0 and the text
    // is returned whole.
    return out.substr(out.find('\n') + 1);
}

// The acts' record.
class Record {
public:
    Record& Scenario(uint32_t v) { return U32(vsr::kOffScenario, v); }
    Record& Os(uint32_t v) { return U32(vsr::kOffOsKind, v); }
    // The setters return the record itself so that calls can be chained; each writes straight into
    // the raw options at the given offset.
    Record& U32(size_t off, uint32_t v) {
        m_r.set_u32(off, v);
        return *this;
    }
    Record& Image(const std::string& path) {
        m_r.SetText(vsr::kOffImagePath, vsr::kPathSize, path);
        return *this;
    }
    // Names the partition twice, by handle and by identifier. Both come from the model of "man",
    // so the act has to be run on that same manager.
    Record& Target(CModelRoot* man, CPartition* part, const std::string& folder) {
        m_r.set_u8(vsr::kOffTargetIsPart, 1);
        m_r.set_u64(vsr::kOffTargetHandle, part->GetHandle());
        ObjID_tag id{};
        EXPECT_EQ(man->GetObjID(part, &id), 0u);
        std::memcpy(m_r.raw + vsr::kOffTargetId, &id, sizeof id);
        m_r.SetText(vsr::kOffInstallFolder, vsr::kPathSize, folder);
        return *this;
    }
    // Not const, because the acts write into the record; Folder() reads back what they put there.
    void* data() { return m_r.raw; }
    static constexpr size_t size() { return sizeof(VSR_OPTIONS); }
    std::string Folder() const {
        return std::string(m_r.TextView(vsr::kOffInstallFolder, vsr::kPathSize));
    }

private:
    VSR_OPTIONS m_r;
};

class VsrActsTest : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mdir", "dd", "xorriso", "fsck.fat");
        m_image = m_dir / "disk.img";
        m_iso = m_dir / "bootcd.iso";
        MakeDisk(m_image);
        m_files = BootCdFiles();
        MakeIso(m_iso, m_files);
        // Taken before an act runs, so a test can show that the partition table came through
        // unchanged.
        m_table = SfdiskDump(m_image);
        // The volume is granted for writing, as to a run as root.
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        // Comes last: the model is read from the finished disk, with the lock hooks already in
        // place.
        ASSERT_NE(BuildWithVolumes(m_image), nullptr);
    }
    static int Pending(CStubMan* m) {
        int n = 0;
        for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
            ++n;
        }
        return n;
    }
    // The record of an installation onto the first partition of the
    // manager's model.
    Record OnFat(CStubMan* man, uint32_t scenario) {
        // Takes the computer's first child to be the disk. The partition comes from the manager
        // passed in, which for an opened step is not m_man.
        auto* disk = static_cast<CDisk*>(man->GetComputer()->GetHead());
        Record r;
        r.Scenario(scenario)
            .Os(2)
            .U32(vsr::kOffSourceKind, 1)
            .Image(m_iso)
            .Target(man, Used(disk).at(0), "");
        return r;
    }
    std::string File(const std::string& path) { return VolumeFile(m_image, path); }
    // The file holds the bytes (compared whole, not printed).
    bool Holds(const std::string& path, const std::string& bytes) { return File(path) == bytes; }
    std::string m_image;
    std::string m_iso;
    std::map<std::string, std::string> m_files;
    std::string m_table;
};

TEST_F(VsrActsTest, PendingUntilTheStepIsApplied) {
    const std::string before = plat::testing::Sha256Of(m_image);
    void* out = nullptr;
    // The step is a manager of its own, with its own model and list of pending acts. The record is
    // therefore built against it and not against m_man.
    ASSERT_EQ(m_man->OpenStep(&out), 0u);
    auto* step = static_cast<CStubMan*>(out);
    Record r = OnFat(step, 2);
    ASSERT_EQ(step->ActCodes(776, r.data(), r.size()), 0u);
    ASSERT_EQ(step->ActCodes(777, r.data(), r.size()), 0u);
    EXPECT_EQ(Pending(step), 2);
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before) << "virtual mode wrote";
    // The record went in with an empty folder, so this default was filled in by the act while
    // still in virtual mode.
    EXPECT_EQ(r.Folder(), "/vsr_inst") << "the checks ran";
    // The record errors are told in virtual mode too.
    EXPECT_EQ(step->ActCodes(777, r.data(), r.size() - 1), api::kEngParamTooSmall);
    EXPECT_EQ(step->ActCodes(776, nullptr, r.size()), api::kEngBadParam);

    ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
    // Applying the step needs writes on; they must be off again when it returns.
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
    EXPECT_TRUE(Holds("/etc/vsrlin", m_files["/vmlinuzp"]));
    EXPECT_TRUE(Holds("/etc/vsrrd.gz", m_files["/initrd.gz"]));
    EXPECT_TRUE(Holds("/vsr_inst/vsr/mbr.com", m_files["/vsr/mbr.com"]));
    // The kernel and the ramdisk fill the first two slots and the other two stay empty. The
    // expected file is built by the same function from these paths.
    const std::string slots[4] = {"/etc/vsrlin", "/etc/vsrrd.gz", "", ""};
    EXPECT_EQ(File("/etc/lilo.con"), VSR_LoaderConfig(2, true, false, slots));
    EXPECT_EQ(FsckFat(m_image), "");
    EXPECT_EQ(SfdiskDump(m_image), m_table);
}

// Act 780 in virtual mode: queued and only checked in the boot scenario;
// with its run flag it writes at once and virtual mode comes back.
TEST_F(VsrActsTest, InstallRecoveryResourceImmediateForm) {
    const std::string before = plat::testing::Sha256Of(m_image);
    // Kept so that the end of the test can show that the immediate run put the lock switch back.
    const int32_t locks = CBaseObj::m_lockEnable;
    {
        Record r = OnFat(m_man.get(), 2);
        // Acts 776 and 777 only check; act 779 answers for itself.
        const uint32_t e = m_man->ActCodes(780, r.data(), r.size());
        EXPECT_TRUE(e == 0 || e == api::kEngNotImplemented) << e;
        // The act is queued whichever of the two results it gave.
        EXPECT_EQ(Pending(m_man.get()), 1) << "queued";
        EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
    }
    // Empties the queue, so that the count of 0 below speaks for the immediate run alone.
    m_man->FreeActionList();
    // A new record, since the first run may have filled fields in the old one.
    Record r = OnFat(m_man.get(), 2);
    r.U32(vsr::kOffRunFlags, 1);
    const uint32_t result = m_man->ActCodes(780, r.data(), r.size());
    // Only a rejected record is ruled out, as the result may still be that of act 779. The files
    // on the volume show that the installation itself was carried out.
    EXPECT_NE(result, api::kEngBadParam);
    EXPECT_NE(result, api::kEngParamTooSmall);
    EXPECT_EQ(Pending(m_man.get()), 0) << "run at once, not queued";
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
    EXPECT_EQ(CBaseObj::m_lockEnable, locks);
    EXPECT_TRUE(Holds("/etc/vsrlin", m_files["/vmlinuzp"]));
    const std::string slots[4] = {"/etc/vsrlin", "/etc/vsrrd.gz", "", ""};
    // In this form the loader's configuration is looked for under the install folder, not in /etc
    // as after acts 776 and 777.
    EXPECT_EQ(File("/vsr_inst/etc/lilo.con"), VSR_LoaderConfig(2, true, false, slots));
    EXPECT_EQ(FsckFat(m_image), "");
}

}  // namespace
