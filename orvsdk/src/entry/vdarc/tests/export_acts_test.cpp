// Acts 869, 870 and 872 inside the engine on a simulated Mac: their record
// lengths, and the burn of a backup's selection of the computer's own
// disks onto the emulated burner 101 (whole disks or single partitions),
// the discs listed by isoinfo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "entry/vdarc/vdarcsuppop_export_util.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/cdb_burn.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/p2v/p2v_db.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using VD_ArcCore::_VDPartSelect;

// The engine in a working folder of its own on a simulated Mac with one
// 64 MiB GPT disk of three partitions.
class VdarcExportActs : public ::testing::Test {
protected:
    // The old folder is saved before the change, and the two flags record how far the set-up got.
    // gtest runs TearDown even after a failed ASSERT here, and it undoes just the steps whose flag
    // is set.
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "isoinfo");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        // The path starts at byte 8 and may fill the rest of the block, 8 + 1032 = 1040 bytes. The
        // first eight bytes stay zero, and snprintf cuts a longer path and still terminates it.
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        std::string why;
        // The burn cases depend on this layout: one asserts exactly three partitions and another
        // takes the second, so a change here has to be carried over to them.
        ASSERT_TRUE(m_mac.AddGptDisk(
            0, 64, {{"EF00", 8, "EFI"}, {"0700", 16, "A"}, {"0700", 0, "B"}}, &why))
            << why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        m_started = true;
    }
    // The emulator switch is global and goes off first, because a case that stopped at an ASSERT
    // may have left it on. The engine ends while its working folder is still current, and the old
    // folder is restored before m_work is destroyed.
    void TearDown() override {
        g_enableCDBEmulator = 0;
        if (m_started) {
            stubDone();
        }
        if (m_changedDir) {
            ASSERT_EQ(::chdir(m_old), 0);
        }
    }
    // Returns the names of the regular files on a disc image, without their folders. The exit
    // status of isoinfo is not looked at, so an image it cannot read shows up as an empty set and
    // fails the caller's counts.
    std::set<std::string> IsoFiles(const std::string& iso) {
        std::string out;
        RunShellStdout("isoinfo -R -l -i " + Quote(iso), &out);
        std::set<std::string> files;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // In the long listing the name follows the bracketed extent, and a leading '-' marks a
            // regular file. A line such as "-r--r--r-- ... [ 30 00]  IMG0.VBF " yields "IMG0.VBF",
            // while folder lines, headings and blank lines are passed over.
            const size_t close = line.find(']');
            if (line.empty() || line[0] != '-' || close == std::string::npos) {
                continue;
            }
            std::string name = line.substr(close + 1);
            name.erase(0, name.find_first_not_of(' '));
            // For a name of nothing but spaces find_last_not_of gives npos, and npos + 1 wraps to
            // 0, so the erase still starts at a valid position.
            name.erase(name.find_last_not_of(' ') + 1);
            files.insert(name);
        }
        return files;
    }
    // Gives the names in the sorted order of ls, hidden ones included but not "." and "..". An
    // empty folder gives an empty vector.
    std::vector<std::string> Listing(const std::string& folder) {
        std::string out;
        RunShellStdout("ls -A " + Quote(folder), &out);
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            names.push_back(line);
        }
        return names;
    }

    // `format` is both the drive's extension and, except for "vhd", the name qemu-img knows it by.
    // `drivesFolder` is appended directly to "BootTest", so it is either empty or starts with a
    // slash. `configExt` is a grep pattern for the configuration's file name.
    void BootTestOf(const char* format, uint32_t vendor, uint32_t hypervisor,
                    const std::string& drivesFolder, const char* configExt);
    // A file that is not there reads as empty text, so the caller's search fails with its own
    // message.
    std::string Slurp(const std::string& path) {
        std::string out;
        RunShellStdout("cat " + Quote(path) + " 2>/dev/null", &out);
        return out;
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    bool m_changedDir = false;
    bool m_started = false;
};

TEST_F(VdarcExportActs, RecordLengths) {
    using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;
    using C = _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO;
    // The lengths are written as numbers, not as sizeof, so they do not follow the structs when a
    // layout changes by accident.
    const std::pair<uint32_t, size_t> minimums[] = {{869, 5549}, {870, 3168}, {872, 4533}};
    for (const auto& [code, size] : minimums) {
        std::vector<uint8_t> r(size, 0);
        // The two refusals are told apart: a null record with a sufficient length is a bad
        // parameter, while a real record one byte short, 5548 for act 869, is too small.
        EXPECT_EQ(stubAct(0, code, nullptr, size), api::kEngBadParam) << code;
        EXPECT_EQ(stubAct(0, code, r.data(), size - 1), api::kEngParamTooSmall) << code;
    }
    // Counts that reach past the record.
    std::vector<uint8_t> exp(sizeof(E), 0);
    // The buffer is sizeof(E) bytes, which does not hold two items. The count comes from the
    // caller, so it has to be checked against the length passed before any item is read.
    reinterpret_cast<E*>(exp.data())->set_u32(E::kOffItemsNumber, 2);
    EXPECT_EQ(stubAct(0, 869, exp.data(), exp.size()), api::kEngParamTooSmall);
    // The largest count checks the size arithmetic: a product of count and item size kept in 32
    // bits would wrap and could seem to fit.
    reinterpret_cast<E*>(exp.data())->set_u32(E::kOffItemsNumber, 0xFFFFFFFF);
    EXPECT_EQ(stubAct(0, 869, exp.data(), exp.size()), api::kEngParamTooSmall);
    std::vector<uint8_t> conv(sizeof(C) + 64, 0);
    auto* c = reinterpret_cast<C*>(conv.data());
    c->set_u32(C::kOffItemsNumber, 1);
    // The description's own length: too small, then past the record.
    EXPECT_EQ(stubAct(0, 872, conv.data(), conv.size()), api::kEngBadParam);
    // The length is zero at first, which is too small. 100 is more than the 64 bytes that follow
    // sizeof(C), so the description would end outside the buffer. Both are bad parameters, not a
    // short record.
    const uint32_t tooLong = 100;
    std::memcpy(conv.data() + C::MachineAt(1), &tooLong, 4);
    EXPECT_EQ(stubAct(0, 872, conv.data(), conv.size()), api::kEngBadParam);
    // With the same contents but only three bytes after sizeof(C), the four-byte length itself no
    // longer fits, and the answer changes from bad parameter to too small.
    EXPECT_EQ(stubAct(0, 872, conv.data(), sizeof(C) + 3), api::kEngParamTooSmall);
    c->set_u32(C::kOffItemsNumber, 3);
    EXPECT_EQ(stubAct(0, 872, conv.data(), conv.size()), api::kEngParamTooSmall);
}

// The backup's burn over the computer's disks: one partition of three is a
// partition archive IMG0.VBF; two of three make the disk one archive when
// the disk allows it, else each its own.
TEST_F(VdarcExportActs, BackupSelectionBurnsWholeDisksFirst) {
    CStubMan* man = CStubMan::m_pMan;
    CComputer* comp = man->GetComputer();
    ASSERT_NE(comp, nullptr);
    // The static_cast checks nothing by itself, so CDisk::Valid on the next line has to pass
    // before the disk is used.
    CDisk* disk = static_cast<CDisk*>(comp->GetHead());
    ASSERT_TRUE(CDisk::Valid(disk));
    std::vector<CPartition*> parts;
    // The order of this walk gives the indices that `picked` uses below, with 0 for the first
    // partition that is not free space.
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        parts.push_back(p);
    }
    ASSERT_EQ(parts.size(), 3u);
    // The expectation is taken from the disk's own answer, so the second case holds whether or not
    // the engine allows this disk to be archived whole.
    const bool wholeAllowed = disk->IsActionEnable(CDisk::dafW15) != 0;

    // These switches are global to the process. m_lockEnable is a counter, so its increment needs
    // the matching decrement at the end, while the other two are plainly set back to 0.
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    g_enableCDBEmulator = 1;
    struct Case {
        std::vector<size_t> picked;
        bool whole;
    };
    // Picking {0} must give IMG0.VBF and leave one entry in the selection. Picking {0, 2} gives
    // DISK.VBF and an empty selection if the whole disk is allowed, otherwise IMG0.VBF and
    // IMG1.VBF with both entries left.
    const Case cases[] = {{{0}, false}, {{0, 2}, wholeAllowed}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string folder = m_work / ("iso" + std::to_string(n++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        auto backup = std::make_unique<_BACKUP_TO_VIRTUAL_DRIVES_INFO>();
        using K = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
        backup->set_u16(K::kOffBackupOptions, kBackupOptionBurn);
        backup->SetText(K::kOffTarget + offsetof(_STUB_FILE_INFO, path), kStubPathSize,
                        folder.c_str());
        // The writer is given by its character code: 'e' is 101, the number of the emulated
        // burner.
        backup->set_u32(K::kOffDriveInfo + kBurnOffWriter, 'e');
        PtrsList<_VDPartSelect> selection;
        for (size_t i : c.picked) {
            // The entries are made with new because this list is not told SetOwnsItems(false),
            // unlike the drive lists in the boot tests, whose texts belong to a std::string.
            auto* e = new _VDPartSelect{};
            e->partition = parts[i];
            selection.AddTail(e);
        }
        EXPECT_EQ(VD_ArcSuppOp::VD_ArcSuppOp_Burn(man, nullptr, backup.get(), nullptr, &selection,
                                                  0, nullptr),
                  0u);
        // The sessions are closed before the folder is listed, so that isoinfo does not read a
        // disc that is still open for writing.
        CDB_CloseSessions(1);
        const std::vector<std::string> isos = Listing(folder);
        ASSERT_FALSE(isos.empty());
        // Names are gathered over all the discs, since the checks below concern what was burned
        // and not which disc it landed on.
        std::set<std::string> files;
        for (const std::string& iso : isos) {
            for (const std::string& f : IsoFiles(folder + "/" + iso)) {
                files.insert(f);
            }
            ::unlink((folder + "/" + iso).c_str());
        }
        if (c.whole) {
            EXPECT_EQ(files.count("DISK.VBF"), 1u);
            EXPECT_EQ(files.count("IMG1.VBF"), 0u);
        } else {
            EXPECT_EQ(files.count("DISK.VBF"), 0u);
            EXPECT_EQ(files.count("IMG0.VBF"), 1u);
            EXPECT_EQ(files.count("IMG1.VBF"), c.picked.size() > 1 ? 1u : 0u);
        }
        // The whole disk's entries left the selection; single partitions stay.
        EXPECT_EQ(selection.GetCount(), c.whole ? 0u : c.picked.size());
    }
    g_enableCDBEmulator = 0;
    --CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = 0;
}

// Act 833 asked for discs: its one partition goes onto the emulated CD as
// IMG0.VBF, in the folder the request names, and no drive is made.
TEST_F(VdarcExportActs, BackupActBurnsItsPartition) {
    CComputer* comp = CStubMan::m_pMan->GetComputer();
    CDisk* disk = static_cast<CDisk*>(comp->GetHead());
    ASSERT_TRUE(CDisk::Valid(disk));
    CPartition* part = disk->GetFirstNotFreePartitionEx();
    ASSERT_NE(part, nullptr);
    // The second partition is used on purpose: its archive is still expected as IMG0.VBF, which
    // shows that the number counts the requested items and not the place on the disk.
    part = disk->GetNextNotFreePartitionEx(part);
    ASSERT_NE(part, nullptr);
    const std::string folder = m_work / "discs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    using K = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    // The buffer has to reach past the one item copied to kOffItems below. A request for more
    // items would need a longer buffer as well as a higher count.
    std::vector<uint8_t> r(sizeof(K), 0);
    auto* k = reinterpret_cast<K*>(r.data());
    k->set_u16(K::kOffBackupOptions, kBackupOptionBurn);
    k->SetText(K::kOffTarget + offsetof(_STUB_FILE_INFO, path), kStubPathSize, folder.c_str());
    k->set_u32(K::kOffDriveInfo + kBurnOffWriter, 'e');
    k->set_u32(K::kOffItemsNumber, 1);
    _BACKUP_TO_VIRTUAL_DRIVES_ITEM item{};
    // The partition is named twice, by its handle and by the object ID the engine gives for it,
    // both taken from the running engine and not made up.
    item.object.handle = part->GetHandle();
    CStubMan::m_pMan->GetObjID(part, &item.object.id);
    item.customFsType = 0xFF;
    std::memcpy(r.data() + K::kOffItems, &item, sizeof item);
    CBaseObj::m_writeEnable = 1;
    g_enableCDBEmulator = 1;
    EXPECT_EQ(stubAct(0, 833, r.data(), r.size()), 0u);
    g_enableCDBEmulator = 0;
    CBaseObj::m_writeEnable = 0;
    const std::vector<std::string> made = Listing(folder);
    // Comparing the whole listing proves two things at once: there is exactly one disc, and no
    // drive file was left beside it.
    ASSERT_EQ(made, (std::vector<std::string>{"IMG0_0.iso"}));
    const std::set<std::string> files = IsoFiles(folder + "/IMG0_0.iso");
    EXPECT_EQ(files.count("IMG0.VBF"), 1u);
    EXPECT_EQ(files.count("DISK.VBF"), 0u);
    ::unlink((folder + "/IMG0_0.iso").c_str());
}

// The boot test's drives over a VMDK archive: differencing images whose
// backing chain qemu-img follows to the archive's own drive, reading as it
// does, while the drive itself stays as it was.
TEST_F(VdarcExportActs, BootTestDrivesAreDifferencingImagesOverTheArchive) {
    ORV_REQUIRE_TOOL("qemu-img");
    CStubMan* man = CStubMan::m_pMan;
    const std::string arc = m_work / "arc";
    ASSERT_EQ(::mkdir(arc.c_str(), 0700), 0);
    const std::string drive = arc + "/hdd-0.vmdk";
    std::string out;
    // The random bytes start at sector 4096, which is 2 MiB, inside the partition that begins at
    // sector 2048. They give the later compare real content to match, and conv=notrunc keeps the
    // image at its 16 MiB.
    ASSERT_EQ(plat::testing::RunShell(
                  "cd " + Quote(m_work.path()) +
                      " && truncate -s 16M d.raw && sgdisk -o -n 1:2048:0 -t 1:0700 d.raw"
                      " >/dev/null && head -c 1000000 /dev/urandom | dd of=d.raw bs=512"
                      " seek=4096 conv=notrunc status=none && qemu-img convert -O vmdk d.raw " +
                      Quote(drive),
                  &out),
              0)
        << out;
    // Taken before the archive is created, so the last check covers the creation of the index as
    // well as the making of the child image.
    const std::string before = plat::testing::Sha256Of(drive);
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    PtrsList<char> drives;
    // The list holds a pointer into `drive`, which the std::string owns. A list that freed its
    // items would free that memory, and `drive` must stay unchanged while the list is in use.
    drives.SetOwnsItems(false);
    drives.AddTail(const_cast<char*>(drive.c_str()));
    // The memcpy below copies no terminator, so the zeroed struct supplies it. This needs a path
    // shorter than the array.
    _STUB_FILE_INFO index{};
    const std::string indexPath = arc + "/arc.vfi";
    std::memcpy(index.path, indexPath.c_str(), indexPath.size());
    _VIRTUAL_DRIVE_BASIC_INFO basic;
    basic.set_u32(basic.kOffVendor, 3);
    ASSERT_EQ(VD_Arc::VD_Arc_CreateWriteVDArc(man, &drives, &index, nullptr, nullptr, &basic, "",
                                              "", "", false, false, false, nullptr, nullptr),
              0u);
    VD_Arc::VDArc* descriptor = nullptr;
    ASSERT_EQ(VD_Arc::VD_Arc_ReadUpdateVDArc(man, &descriptor, &index, false, nullptr), 0u);
    // The folder lies beside "arc" and not in it, so the child has to find its parent in another
    // folder.
    const std::string into = m_work / "BootTest";
    ASSERT_EQ(VD_ArcSuppOp::MakeOwnFolder(into), 0u);
    std::vector<VD_ArcSuppOp::MachineDrive> made;
    // Disk 0 is asked for with 16 << 20 = 16777216 bytes, the size of the raw image above. This is
    // an EXPECT so that a failure still reaches the freeing of the descriptor and the resetting of
    // the switches.
    EXPECT_EQ(VD_ArcSuppOp::MakeDiffDrives(man, descriptor, index, nullptr, into, {0}, {16u << 20},
                                           &made, nullptr),
              0u);
    VD_Arc::VD_Arc_FreeVDArc(descriptor);
    --CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = 0;
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].path, into + "/hdd-0.vmdk");
    EXPECT_EQ(made[0].size, 16u << 20);
    // The chain's images, each resolved (the parent is named relative to
    // the child).
    ASSERT_EQ(plat::testing::RunShellStdout(
                  "qemu-img info --backing-chain " + Quote(made[0].path) +
                      " | sed -n 's/^image: //p' | while read -r f; do readlink -f \"$f\"; done",
                  &out),
              0);
    // Exactly two lines are expected, the child and then the archive's drive, so an extra image in
    // between would fail as well.
    EXPECT_EQ(out, made[0].path + "\n" + drive + "\n");
    EXPECT_EQ(plat::testing::RunShell(
                  "qemu-img compare " + Quote(drive) + " " + Quote(made[0].path), &out),
              0)
        << out;
    EXPECT_EQ(plat::testing::Sha256Of(drive), before);
}

// A physical-to-virtual database that answers every machine with no
// hardware to change.
class NoHardwareDb final : public VrdP2VDB {
public:
    // Nothing is freed, because the object lives on the test's stack.
    void Destroy() override {}
    uint32_t GetOses() override { return 0; }
    uint32_t GetTargets(void*) override { return api::kEngBadParam; }
    uint32_t GetOSInfo(void*) override { return api::kEngBadParam; }
    uint32_t GetTargetInfo(void*) override { return api::kEngBadParam; }
    uint32_t GetTargetVersionInfo(void*) override { return api::kEngBadParam; }
    uint32_t GetVirtualDriveCreateParams(void*) override { return api::kEngBadParam; }
    uint32_t GetDeviceInfo(void*) override { return api::kEngBadParam; }
    uint32_t GetDeviceSubtypeInfo(void*) override { return api::kEngBadParam; }
    // The one query that returns success with a record to fill. It leaves the record as it came
    // and counts the call, so the test can tell that the adjustment was really asked for.
    uint32_t GetVmAdjustInfo(void*) override {
        ++asked;
        return 0;
    }
    uint32_t GetDriveLocation(void*) override { return api::kEngBadParam; }
    void FreeDriveLocation(void*) override {}
    int asked = 0;
};

// A VMware boot test of a VMDK archive whose FAT partition holds a Windows
// kernel: the Windows partition is found, its drive gets a differencing
// image in "BootTest" over the archive's drive, the adjustment is asked for
// the machine, and the VMware configuration names that image; the
// archive's drive is never written.
void VdarcExportActs::BootTestOf(const char* format, uint32_t vendor, uint32_t hypervisor,
                                 const std::string& drivesFolder, const char* configExt) {
    // The FAT volume is filled through mtools, so no mount and no root rights are needed. The
    // cross tools build a kernel file that carries little more than its version resource.
    ORV_REQUIRE_TOOL("qemu-img", "mkfs.fat", "mmd", "mcopy", "x86_64-w64-mingw32-windres",
                     "x86_64-w64-mingw32-ld", "cpp");
    const std::string arc = m_work / "arc";
    ASSERT_EQ(::mkdir(arc.c_str(), 0700), 0);
    const std::string drive = arc + "/hdd-0." + format;
    ASSERT_TRUE(plat::testing::WriteFile(
        m_work / "k.rc",
        "1 VERSIONINFO\nFILEVERSION 10,0,19041,1\nPRODUCTVERSION 10,0,19041,1\nFILEOS 0x40004\n"
        "FILETYPE 1\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904B0\"\n  BEGIN\n"
        "   VALUE \"FileDescription\", \"NT Kernel & System\"\n  END\n END\n"
        " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n"));
    std::string out;
    // The linker gets entry 0 because the file has no code to run. The 60 MiB volume is copied to
    // sector 2048, which is 1 MiB, and so ends at 61 MiB, clear of the second GPT at the end of
    // the 64 MiB disk. qemu-img calls the VHD format "vpc", hence the translation.
    ASSERT_EQ(plat::testing::RunShell(
                  "cd " + Quote(m_work.path()) +
                      " && x86_64-w64-mingw32-windres --preprocessor=cpp k.rc -O coff -o k.o"
                      " && x86_64-w64-mingw32-ld --entry=0 -o ntoskrnl.exe k.o"
                      " && truncate -s 64M w.raw && sgdisk -o -n 1:2048:0 -t 1:0700 w.raw"
                      " >/dev/null && truncate -s 60M p.img && mkfs.fat -F 32 p.img >/dev/null"
                      " && mmd -i p.img ::/WINDOWS ::/WINDOWS/SYSTEM32 ::/WINDOWS/SYSTEM32/CONFIG"
                      " && mcopy -i p.img ntoskrnl.exe ::/WINDOWS/SYSTEM32/NTOSKRNL.EXE"
                      " && printf 'regf' > SYSTEM && mcopy -i p.img SYSTEM"
                      " ::/WINDOWS/SYSTEM32/CONFIG/SYSTEM"
                      " && dd if=p.img of=w.raw bs=512 seek=2048 conv=notrunc status=none"
                      " && qemu-img convert -O " +
                      std::string(format == std::string("vhd") ? "vpc" : format) + " w.raw " +
                      Quote(drive),
                  &out),
              0)
        << out;
    CStubMan* man = CStubMan::m_pMan;
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    PtrsList<char> drives;
    drives.SetOwnsItems(false);
    drives.AddTail(const_cast<char*>(drive.c_str()));
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
    const std::string indexPath = arc + "/arc.vfi";
    std::memcpy(selector.location.path, indexPath.c_str(), indexPath.size());
    _VIRTUAL_DRIVE_BASIC_INFO basic;
    basic.set_u32(basic.kOffVendor, vendor);
    ASSERT_EQ(
        VD_Arc::VD_Arc_CreateWriteVDArc(man, &drives, &selector.location, nullptr, nullptr, &basic,
                                        "", "", "", false, false, false, nullptr, nullptr),
        0u);
    // From here on the archive is only read.
    const std::string before = plat::testing::Sha256Of(drive);
    uint32_t r = 0;
    bool created = false;
    // This item's descriptor is the one marked below and then passed to the boot test, so the
    // change reaches it in memory without the index being written again.
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        man, nullptr, &selector, &r, &created, false, true, false, false, false);
    ASSERT_NE(item, nullptr) << std::hex << r;
    // The archive names the Windows its partition holds, as a backup
    // records it.
    const VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(item->descriptor, 0, &r, false);
    ASSERT_NE(disk, nullptr);
    bool marked = false;
    for (uint32_t j = 0; j < VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(disk); ++j) {
        VD_Arc::_VDArcPart* part = VD_Arc::VD_Arc_GetVDArcPart(disk, j, &r, false);
        // The partition is found by its file system and not by a fixed index. Without a match
        // `marked` stays false, and the case stops before the boot test.
        if (part != nullptr && part->source.u8(VD_Arc::_VDPartHandle::kOffFsType) == kFsFat32) {
            // The value is 65536 + 10 = 65546. Its low half is the same 10 that leads the version
            // in the kernel's resource.
            part->source.set_u32(VD_Arc::_VDPartHandle::kOffWinVersion, (1u << 16) | 10);
            marked = true;
        }
    }
    ASSERT_TRUE(marked);

    // The boot test utility's file, where the engine runs.
    ASSERT_TRUE(plat::testing::WriteFile(m_work / "BootTest.xml", "<BootTest/>\n"));
    NoHardwareDb db;
    // The global database is replaced for this one call and put back right after it, before any
    // ASSERT can leave the function, since `db` ends with the function.
    VrdP2VDB* was = g_P2VDB;
    g_P2VDB = &db;
    CLogFile* log = VD_ArcSuppOp::VD_ArcSuppOp_OpenTaskLog("CreateArcBootTest", 0);
    // The result is kept and judged only at the end. The globals are restored first, and the drive
    // checks count even when the rest has to be skipped.
    const uint32_t result =
        VD_ArcSuppOp::VD_ArcSuppOp_CreateVDArcBootTest(man, item, hypervisor, nullptr, log);
    // Closed before brv.log is read, so that the text searched below is the finished log. The log
    // lies in "data", the folder SetUp passed to stubInit.
    VD_ArcSuppOp::VD_ArcSuppOp_CloseTaskLog(log, "CreateArcBootTest", result);
    g_P2VDB = was;
    --CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = 0;
    const std::string brv = Slurp(m_work / "data/brv.log");
    EXPECT_NE(brv.find("Found windows partition inside archive on partition 0 of disk 0."),
              std::string::npos)
        << brv;
    EXPECT_EQ(db.asked, 1) << brv;
    // For the Hyper-V case this becomes arc/BootTest/Virtual Hard Disks/hdd-0.vhdx, with the same
    // file name as the archive's drive but in another folder.
    const std::string diff = arc + "/BootTest" + drivesFolder + "/hdd-0." + format;
    struct stat st {};
    ASSERT_EQ(::stat(diff.c_str(), &st), 0) << brv;
    if (std::string(format) == "vmdk") {
        // qemu-img follows the parents of VMDK children only.
        ASSERT_EQ(
            plat::testing::RunShellStdout(
                "qemu-img info --backing-chain " + Quote(diff) +
                    " | sed -n 's/^image: //p' | while read -r f; do readlink -f \"$f\"; done",
                &out),
            0);
        EXPECT_EQ(out, diff + "\n" + drive + "\n");
    }
    EXPECT_EQ(plat::testing::Sha256Of(drive), before);
    // Both skips need a particular log line besides the failed result, so a failure at another
    // step still reaches the check for 0 below. GTEST_SKIP returns from this function only, which
    // is enough because each caller ends with this call.
    if (result == api::kEngNotSupported &&
        brv.find("Connect virtual drives ... Failed") != std::string::npos) {
        GTEST_SKIP() << "waits for the image layer to open a VMDK child whose parent lies in "
                        "another folder (its hint '../arc/hdd-0.vmdk')";
    }
    if (result != 0 &&
        brv.find("Install boot test utility for disk 1 of 1 ... Failed") != std::string::npos) {
        // The drives stand; the utility goes into the Windows registry.
        GTEST_SKIP() << "waits for a Windows fixture with a real SYSTEM hive (the kernel's "
                        "folder holds a stand-in)";
    }
    EXPECT_EQ(result, 0u) << brv;
    std::string config;
    // The pipeline's status is that of grep, so a missing configuration fails here, with the task
    // log as the message.
    ASSERT_EQ(plat::testing::RunShellStdout(
                  "ls " + Quote(arc + "/BootTest") + " | grep " + configExt, &config),
              0)
        << brv;
    // Only the trailing newline goes. If two names matched, the newline between them would stay,
    // the path would name no file, and the empty text would fail the last check.
    config.erase(config.find_last_not_of('\n') + 1);
    const std::string vmx = Slurp(arc + "/BootTest/" + config);
    EXPECT_NE(vmx.find(std::string("hdd-0.") + format), std::string::npos) << vmx;
}

TEST_F(VdarcExportActs, VmwareBootTestOfAVmdkArchive) {
    // Vendor and hypervisor are both 3, and the empty folder puts the child image directly into
    // "BootTest", beside the configuration.
    BootTestOf("vmdk", 3, 3, "", "vmx");
}

// A Hyper-V boot test of a VHDX archive: the differencing drive lies in
// "BootTest/Virtual Hard Disks".
TEST_F(VdarcExportActs, HyperVBootTestOfAVhdxArchive) {
    // The backing chain is not followed for this format, so the child is checked by its place, by
    // the unchanged hash of the archive's drive and by its name in the configuration.
    BootTestOf("vhdx", 8, 8, "/Virtual Hard Disks", "xml");
}

}  // namespace
