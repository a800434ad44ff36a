// Whole-disk copies into virtual drives and back over a model of disk
// images: a GPT source disk made by sgdisk with a FAT32 volume (files put
// by mcopy), an NTFS volume (a file put by ntfscp) and two partitions
// without a file system, targets as raw images or as VHDX drives made by
// the engine's image block, the descriptors of the copy and the checks of
// the Debian tools.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "core/api/result_codes.h"
#include "core/time_manager.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "hash/hash_factory.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarccore_copy.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vhd/local_image.h"
#include "testing/sha256.h"
#include "testing/tools.h"

// Each test file gets its own copy: the model fixture the copy model
// builds on is local to every file that includes it.
namespace copykit {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Sizes and starts are counted in 512-byte sectors, so a MiB is 2048 of them. The partitions lie
// back to back: FAT from 2048, NTFS from 83968, raw A from 124928, raw B from 129024 to 133120,
// which is 65 MiB into the 80 MiB disk. kDiskMiB alone is in MiB and must be multiplied by kMiB
// where sectors are wanted.
constexpr uint64_t kMiB = 2048;
constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSize = 40 * kMiB;
constexpr uint64_t kNtfsStart = kFatStart + kFatSize;
constexpr uint64_t kNtfsSize = 20 * kMiB;
constexpr uint64_t kRawAStart = kNtfsStart + kNtfsSize;
constexpr uint64_t kRawSize = 2 * kMiB;
constexpr uint64_t kRawBStart = kRawAStart + kRawSize;
constexpr int kDiskMiB = 80;

// The services the copy engine and the image blocks find in the registry.
class Services final : public IServiceOwner {
public:
    // Each factory is registered only if its creation succeeded, so a failed one leaves its slot
    // unset. The object becomes the service owner last, when the registry is already filled.
    Services() {
        EXPECT_EQ(core::TimeManager::Create(&m_clock), 0);
        m_engine.registry->SaveInterface(api::kSvcTime, m_clock);
        auto* mm = static_cast<api::IMemoryManager*>(m_engine.mm);
        if (arc::CreateCompressFactory(m_engine.log, mm, &m_compress) == 0) {
            m_engine.registry->SaveInterface(api::kSvcCompressFactory, m_compress);
        }
        if (hash::CreateHashFactory(m_engine.log, mm, &m_hashes) == api::kOk) {
            m_engine.registry->SaveInterface(api::kSvcHashFactory, m_hashes);
        }
        if (crypto::CreateCryptFactory(m_engine.log, m_engine.mm, &m_crypt) == 0) {
            m_engine.registry->SaveInterface(api::kSvcCryptFactory, m_crypt);
        }
        SetServiceOwner(this);
    }
    // Takes things down in reverse: first the owner, then the registry's entries, then the
    // objects, so that no lookup can reach a destroyed service. m_engine, which holds the
    // registry, is a member and so outlives this body.
    ~Services() {
        SetServiceOwner(nullptr);
        m_engine.registry->SaveInterface(api::kSvcTime, nullptr);
        m_engine.registry->SaveInterface(api::kSvcCompressFactory, nullptr);
        m_engine.registry->SaveInterface(api::kSvcHashFactory, nullptr);
        m_engine.registry->SaveInterface(api::kSvcCryptFactory, nullptr);
        if (m_crypt != nullptr) {
            m_crypt->Destroy();
        }
        if (m_compress != nullptr) {
            m_compress->Destroy();
        }
        if (m_hashes != nullptr) {
            m_hashes->Destroy();
        }
        m_clock->Destroy();
    }
    api::IInterface* Registry() override { return m_engine.registry; }

private:
    testing_services::EngineServices m_engine{true};
    api::ITime* m_clock = nullptr;
    api::ICompressFactory* m_compress = nullptr;
    api::IHashFactory* m_hashes = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
};

// The answers a test gives to the raw-processing question, and what the
// question found.
struct Questions {
    std::vector<int32_t> answers;  // in turn; the last one repeats
    int asked = 0;
    std::vector<std::string> texts;
    // Holds the flags of the latest question; texts keeps one entry for each.
    uint32_t buttons = 0;
    // Whether the partitions named were held locked while asked.
    std::vector<CPartition*> mustBeLocked;
    // Once one listed partition is found unlocked this stays false for the rest of the test. With
    // an empty list it stays true and proves nothing.
    bool allLocked = true;
};
// Points at a Questions object local to the test; TearDown clears it so that a later test cannot
// reach a dead one. While it is null, Answer returns 0 to everything.
inline Questions* g_questions = nullptr;

// Installed as CritAns by SetUp. Questions other than 273 get 0 and leave no trace in the
// counters, so asked counts that one question alone.
inline int32_t Answer(int32_t question, int32_t* record) {
    if (g_questions == nullptr || question != 273) {
        return 0;
    }
    Questions& q = *g_questions;
    const auto* m = reinterpret_cast<const _CRIT_MESSAGE*>(record);
    q.texts.push_back(m->text != nullptr ? m->text : "");
    q.buttons = m->flags;
    for (CPartition* p : q.mustBeLocked) {
        q.allLocked = q.allLocked && p->IsLocked();
    }
    // With two answers, calls one, two and three take entries 0, 1 and 1. With no answers the
    // subtraction wraps to the largest size_t, but the empty check below returns 0 before the
    // index is used.
    const size_t i = std::min<size_t>(size_t(q.asked), q.answers.size() - 1);
    ++q.asked;
    return q.answers.empty() ? 0 : q.answers[i];
}

// An image whose writes fail from the k-th on, as a drive cut off.
class CutImage final : public ImageRWBlock {
public:
    // Takes over inner, which Destroy releases. A negative budget means no limit, and the wrapper
    // then just counts writes.
    CutImage(ImageRWBlock* inner, int budget) : m_inner(inner), m_budget(budget) {}
    uint64_t GetNumberOfBytes() override { return m_inner->GetNumberOfBytes(); }
    uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
    bool IsReadOnly() override { return m_inner->IsReadOnly(); }
    uint32_t ReadBytes(uint64_t offset, void* buffer, size_t length) override {
        return m_inner->ReadBytes(offset, buffer, length);
    }
    // With a budget of 3, writes one to three reach the inner image and the fourth and later ones
    // return kEngWrite. A refused write is not counted, so writes stops at the budget; one that
    // the inner image itself fails is counted. Reads, Commit and Close still go through after the
    // cut, so the file can be closed in order.
    uint32_t WriteBytes(uint64_t offset, const void* buffer, size_t length) override {
        if (m_budget >= 0 && writes >= m_budget) {
            return api::kEngWrite;
        }
        ++writes;
        return m_inner->WriteBytes(offset, buffer, length);
    }
    uint32_t IoControl(uint32_t code, const void* in, size_t inLength, void* out, size_t outLength,
                       size_t* returned) override {
        return m_inner->IoControl(code, in, inLength, out, outLength, returned);
    }
    // The inner image goes first, then the wrapper deletes itself. The private destructor keeps it
    // off the stack and out of smart pointers, so Destroy is the one way to release it.
    void Destroy() override {
        m_inner->Destroy();
        delete this;
    }
    uint32_t GetType() override { return m_inner->GetType(); }
    uint32_t Commit() override { return m_inner->Commit(); }
    void GetInfo(_VIRTUAL_DRIVE_BASIC_INFO* info) override { m_inner->GetInfo(info); }
    void GetLocator(_VIRTUAL_DRIVE_LOCATOR* locator, bool keepSecrets) override {
        m_inner->GetLocator(locator, keepSecrets);
    }
    bool CompareLocator(CModelRoot* manager, const _VIRTUAL_DRIVE_LOCATOR* locator) override {
        return m_inner->CompareLocator(manager, locator);
    }
    uint32_t GetAllocationBlockSize() override { return m_inner->GetAllocationBlockSize(); }
    uint32_t QueryAllocatedBlocks(uint64_t first, uint64_t count, uint64_t* run,
                                  bool* allocated) override {
        return m_inner->QueryAllocatedBlocks(first, count, run, allocated);
    }
    uint32_t Check(void* log) override { return m_inner->Check(log); }
    uint64_t GetTotalFileSize() override { return m_inner->GetTotalFileSize(); }
    uint32_t SetDelete() override { return m_inner->SetDelete(); }
    uint32_t GetNumberOfParentPaths() override { return m_inner->GetNumberOfParentPaths(); }
    const char* GetParentPath(uint32_t index) override { return m_inner->GetParentPath(index); }
    uint32_t SetParentPath(const char* path) override { return m_inner->SetParentPath(path); }
    uint32_t GetFlags() override { return m_inner->GetFlags(); }
    uint32_t GetNumberOfFiles() override { return m_inner->GetNumberOfFiles(); }
    uint64_t GetTimeMark() override { return m_inner->GetTimeMark(); }
    void SetReadWriteMode(bool readOnly) override { m_inner->SetReadWriteMode(readOnly); }
    uint32_t Close() override { return m_inner->Close(); }

    int writes = 0;

private:
    ~CutImage() = default;
    ImageRWBlock* m_inner;
    int m_budget;
};

// Fixture for copies between disk 0, a raw image, and disk 1, usually a virtual drive. A test
// makes the files, builds the model over them with BuildPair or BuildRestore, fills the
// descriptors from the built disks, runs Backup or Restore, and calls CloseAll before checking the
// files with outside tools. Disk pointers hold only until the next build or CloseAll, so
// descriptors and pointers are taken afresh after each build.
class CopyModel : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        BringUp();
        GrantFullDisk();
        GrantVolumeLocks();
        // The previous handler and drive list are process-wide globals, so both are kept here and
        // put back by TearDown.
        m_critAns = CritAns;
        CritAns = &Answer;
        m_task = new CLogFile("copy.log", 0, 0, 0);
        m_drives = CreateExtDriveList();
        m_savedList = g_VDList;
        g_VDList = m_drives;
    }
    void TearDown() override {
        // The model is built over the devices and drives, so it is dropped before either of them.
        // g_VDList is switched back before m_drives is destroyed, so the global does not point at
        // a dead list.
        Forget();
        m_devices.clear();
        g_VDList = m_savedList;
        m_drives->Destroy();
        delete m_task;
        CritAns = m_critAns;
        g_questions = nullptr;
        // A test that stops early may leave writes enabled, so they are turned off again for the
        // next one.
        CBaseObj::m_writeEnable = 0;
        ModelFixture::TearDown();
    }

    // Flushes first, since lines may still be buffered, then returns the log of the whole test so
    // far. A test that needs one run's lines must note the length before it and cut there.
    std::string LogText() {
        m_task->Flush(nullptr, 1);
        return Normalise(ReadFile(LogPath("copy.log")));
    }

    // The source disk; `fat` and `ntfs` files hold the manifest.
    std::string MakeSource() {
        // Each volume is made in a file of its own and then copied to its place in the disk image.
        const std::string image = m_dir / "src.img";
        const std::string fat = m_dir / "fat.img";
        const std::string ntfs = m_dir / "ntfs.img";
        const std::string raw = m_dir / "raw.bin";
        auto n = [](uint64_t v) { return std::to_string(v); };
        // With set -e the first failing command fails the whole script, even where its messages
        // are thrown away. mkfs.fat -h and mkntfs -p record where each volume starts on the disk.
        // One sector per cluster gives the 40 MiB volume more than the 65525 clusters FAT32 needs.
        // conv=notrunc keeps dd from cutting the image off after the part it writes. The random
        // data is 2 * 4096 * 512 bytes, 4 MiB, and fills both raw partitions in one write because
        // they are adjacent.
        const std::string script =
            "set -e; truncate -s " + n(kDiskMiB) + "M " + Quote(image) +
            "; sgdisk -n1:" + n(kFatStart) + ":+" + n(kFatSize) + " -t1:0700 -n2:" + n(kNtfsStart) +
            ":+" + n(kNtfsSize) + " -t2:0700 -n3:" + n(kRawAStart) + ":+" + n(kRawSize) +
            " -t3:8300 -n4:" + n(kRawBStart) + ":+" + n(kRawSize) + " -t4:8300 " + Quote(image) +
            " >/dev/null; truncate -s " + n(kFatSize * 512) + " " + Quote(fat) +
            "; mkfs.fat -F 32 -s 1 -h " + n(kFatStart) + " " + Quote(fat) +
            " >/dev/null; head -c 300000 /dev/urandom > " + Quote(m_dir / "a.bin") +
            "; printf 'one file\\n' > " + Quote(m_dir / "b.txt") + "; mcopy -i " + Quote(fat) +
            " " + Quote(m_dir / "a.bin") + " " + Quote(m_dir / "b.txt") + " ::/; truncate -s " +
            n(kNtfsSize * 512) + " " + Quote(ntfs) + "; mkntfs -q -F -p " + n(kNtfsStart) + " " +
            Quote(ntfs) + " 2>/dev/null; ntfscp -q " + Quote(ntfs) + " " + Quote(m_dir / "a.bin") +
            " c.bin 2>/dev/null; dd if=" + Quote(fat) + " of=" + Quote(image) +
            " bs=512 seek=" + n(kFatStart) + " conv=notrunc status=none; dd if=" + Quote(ntfs) +
            " of=" + Quote(image) + " bs=512 seek=" + n(kNtfsStart) +
            " conv=notrunc status=none; head -c " + n(2 * kRawSize * 512) + " /dev/urandom > " +
            Quote(raw) + "; dd if=" + Quote(raw) + " of=" + Quote(image) +
            " bs=512 seek=" + n(kRawAStart) + " conv=notrunc status=none";
        EXPECT_EQ(RunShell(script), 0);
        // Both volumes hold the same a.bin, so one hash checks both. The content is random, so the
        // hash is taken anew with each source.
        m_manifest = plat::testing::Sha256Of(m_dir / "a.bin");
        return image;
    }

    // An empty raw image of `mib` MiB.
    std::string MakeBlank(const std::string& name, int mib) {
        const std::string image = m_dir / name;
        // Removing the file first matters when a name is used again: truncate alone would keep the
        // old contents at the same size, while a new file reads as zeros.
        EXPECT_EQ(RunShell("rm -f " + Quote(image) + " && truncate -s " + std::to_string(mib) +
                           "M " + Quote(image)),
                  0);
        return image;
    }

    // A new VHDX drive of the source's size, made by the engine's block.
    // With a budget, its writes fail from that many on; `counted` sees the
    // image's writes.
    api::IDeviceRWBlock* MakeVhdx(const std::string& path, uint64_t sectors, uint32_t number,
                                  int budget = -1, CutImage** counted = nullptr,
                                  uint32_t container = kVdVhdx) {
        _STUB_FILE_INFO file{};
        // The struct is zeroed and one byte is held back, so the path stays terminated; a longer
        // path would be cut short.
        std::strncpy(file.path, path.c_str(), sizeof file.path - 1);
        _VIRTUAL_DRIVE_BASIC_INFO info{};
        info.set_u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, container);
        ImageRWBlock* image = nullptr;
        // Writes are enabled just for creating the drive, and the earlier setting is restored
        // after it. sectors counts 512-byte units, so the 80 MiB source gives 80 * 2048 = 163840.
        const uint32_t wrote = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(CreateLocalRWBlock(&file, sectors, 512, &info, nullptr, 0, &image), 0u);
        CBaseObj::m_writeEnable = wrote;
        if (image == nullptr) {
            return nullptr;
        }
        return Connect(image, number, budget, counted);
    }

    // An existing image as drive `number`, read-only when asked.
    api::IDeviceRWBlock* OpenDrive(const std::string& path, uint32_t number, bool readOnly) {
        _STUB_FILE_INFO file{};
        std::strncpy(file.path, path.c_str(), sizeof file.path - 1);
        ImageRWBlock* image = nullptr;
        // Bit 0x1 is the one difference between a read-only and a writable open. The drive is
        // connected with budget -1, so its writes are not cut.
        EXPECT_EQ(OpenLocalRWBlock(&file, readOnly ? 0x1 | 0x8 : 0x8, 0, nullptr, 0, &image), 0u);
        return image != nullptr ? Connect(image, number, -1, nullptr) : nullptr;
    }

    // Wraps every image in a CutImage, with or without a budget, and adds it to the list as the
    // given drive number. The pointer given through counted carries no ownership; read its writes
    // before CloseAll, which closes the drive.
    api::IDeviceRWBlock* Connect(ImageRWBlock* image, uint32_t number, int budget,
                                 CutImage** counted) {
        auto* cut = new CutImage(image, budget);
        if (counted != nullptr) {
            *counted = cut;
        }
        api::IDeviceRWBlock* block = nullptr;
        EXPECT_EQ(m_drives->AddDrive(cut, number, nullptr, &block), 0u);
        return block;
    }

    // Drops the model and closes the drives, so that their files are whole.
    void CloseAll() {
        Forget();
        m_devices.clear();
        // The global is cleared before the list is destroyed, so it does not point at a dead one.
        // The new list is empty, so the same drive numbers can be used again by the next build.
        g_VDList = nullptr;
        m_drives->Destroy();
        m_drives = CreateExtDriveList();
        g_VDList = m_drives;
    }

    // A drive's disk as a raw image, by qemu-img.
    std::string AsRaw(const std::string& drive, const std::string& name) {
        const std::string raw = m_dir / name;
        // For a differencing drive, convert reads through the backing chain, so the result is the
        // full disk as seen from the child. An old output file is removed first.
        EXPECT_EQ(RunShell("rm -f " + Quote(raw) + " && qemu-img convert -O raw " + Quote(drive) +
                           " " + Quote(raw)),
                  0);
        return raw;
    }

    // The model of a source and a target: disk 0 and disk 1.
    void BuildPair(const std::string& source, const std::string& target,
                   api::IDeviceRWBlock* targetBlock = nullptr) {
        // The old model goes before the devices it was built on. m_drives is left alone, because
        // targetBlock was already added to it when the arguments were evaluated; use CloseAll to
        // drop old drives.
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(source, 0));
        api::IDeviceRWBlock* list[2] = {m_devices.back().get(), targetBlock};
        BuildList(list, target);
    }

    // Disk 0 an image, disk 1 the given block, or an image when none.
    void BuildList(api::IDeviceRWBlock** list, const std::string& target) {
        // An empty slot falls back to a raw image at target. The device is kept in m_devices,
        // since the list holds plain pointers and the model goes on using them.
        if (list[1] == nullptr) {
            m_devices.push_back(std::make_unique<ImageDevice>(target, 1));
            list[1] = m_devices.back().get();
        }
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        ASSERT_EQ(
            BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man->GetComputer(), m_fdisk, false),
            0u);
        // Both disks must be found by number before their partitions are walked; a missing one
        // stops here instead of being dereferenced.
        for (uint32_t d : {0u, 1u}) {
            ASSERT_NE(Disk(d), nullptr);
            for (CPartition* p : Used(Disk(d))) {
                p->InitFileSystemData();
            }
        }
    }

    // The source backed up (every partition, the raw ones raw) into a new
    // VHDX drive; the drive's path.
    std::string BackedUp(const std::string& source, const std::string& name,
                         uint32_t container = kVdVhdx) {
        const std::string vhdx = m_dir / name;
        // The container choice decides the drive's format, so a VMDK base comes from the same path
        // as a VHDX one. CloseAll at the end leaves no model, so a caller must build again before
        // using Disk.
        BuildPair(source, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1, -1, nullptr, container));
        BackupDescs(Disk(0));
        EXPECT_EQ(Backup(1), 0u);
        CloseAll();
        return vhdx;
    }

    // A raw image as disk 0 and a drive as disk 1.
    void BuildRestore(const std::string& physical, api::IDeviceRWBlock* drive) {
        // The numbers stay as in a backup, image 0 and drive 1, though data now flows from 1 to 0.
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(physical, 0));
        api::IDeviceRWBlock* list[2] = {m_devices.back().get(), drive};
        BuildList(list, "");
    }

    CComputer* Computer() { return m_man->GetComputer(); }
    CDisk* Disk(uint32_t n) { return Computer()->GetDiskByNumber(n); }

    // One backup descriptor per used partition of the source, none excluded
    // but those in `excluded` (starts); one disk descriptor.
    void BackupDescs(CDisk* source, const std::vector<uint64_t>& excluded = {}) {
        // Lists from an earlier run are emptied first, since they describe partitions of a model
        // that may be gone and carry flags set by that run. Zeroing each descriptor leaves its
        // flags clear and archivePart null, which means no parent record.
        m_diskDescs.Clear();
        m_partDescs.Clear();
        auto* d = new VD_ArcCore::_VDDiskBDesc();
        std::memset(static_cast<void*>(d), 0, sizeof *d);
        VD_Arc::VD_Arc_FillVDDiskHandle(&d->source, source);
        m_diskDescs.AddTail(d);
        for (CPartition* p : Used(source)) {
            auto* b = new VD_ArcCore::_VDPartBDesc();
            std::memset(static_cast<void*>(b), 0, sizeof *b);
            VD_Arc::VD_Arc_FillVDPartHandle(&b->source, p);
            // Partitions are picked out by start sector: passing {kRawAStart} marks the one at
            // 124928 as skipped before the copy begins.
            for (uint64_t s : excluded) {
                if (p->GetStart() == s) {
                    b->flags |= VD_ArcCore::kPartBSkipped;
                }
            }
            m_partDescs.AddTail(b);
        }
    }

    // The engine records the outcome in these same descriptors, so a test reads a partition's
    // flags through here after the run. Returns null when no descriptor starts at that sector.
    VD_ArcCore::_VDPartBDesc* PartDesc(uint64_t start) {
        for (VD_ArcCore::_VDPartBDesc* d : m_partDescs) {
            if (d->source.u64(VD_Arc::_VDPartHandle::kOffStart) == start) {
                return d;
            }
        }
        return nullptr;
    }

    // A restore descriptor per used partition of the archive disk.
    void RestoreDescs(CDisk* archive) {
        // A partition is named by disk number and start sector as the archive disk shows them, so
        // the disk passed must be the drive, disk 1, of the current model.
        m_restoreDescs.Clear();
        for (CPartition* p : Used(archive)) {
            auto* r = new VD_ArcCore::_VDPartRDesc();
            std::memset(static_cast<void*>(r), 0, sizeof *r);
            r->diskNumber = p->GetDiskNumber();
            r->start = p->GetStart();
            m_restoreDescs.AddTail(r);
        }
    }

    // Full backup of disk 0 into disk 1: the sixth argument, true, sets the direction and the
    // seventh, false, makes it no increment. m_writeEnable is on for this call alone; with
    // physical false the same call runs with writes off.
    uint32_t Backup(uint8_t rawPolicy, bool physical = true) {
        CDisk* s[1] = {Disk(0)};
        CDisk* t[1] = {Disk(1)};
        CBaseObj::m_writeEnable = physical ? 1 : 0;
        const uint32_t r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            Computer(), m_task, 1, s, t, true, false, rawPolicy, 0, false, false, false,
            &m_diskDescs, &m_partDescs, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            0, nullptr, true);
        CBaseObj::m_writeEnable = 0;
        return r;
    }

    // Disk 1 (the drive) back onto disk 0.
    uint32_t Restore(uint8_t rawPolicy, bool physical = true, bool* note = nullptr) {
        CDisk* phys[1] = {Disk(0)};
        CDisk* virt[1] = {Disk(1)};
        CBaseObj::m_writeEnable = physical ? 1 : 0;
        const uint32_t r = VD_ArcCore::VD_ArcCore_BackupRestoreDisks(
            Computer(), m_task, 1, phys, virt, false, false, rawPolicy, 0, false, false, false,
            nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &m_restoreDescs, &m_targets, note, 0,
            nullptr, true);
        CBaseObj::m_writeEnable = 0;
        return r;
    }

    // `sfdisk -d` partition lines of an image (starts, sizes and types).
    static std::string Layout(const std::string& image) {
        std::string out;
        RunShellStdout("sfdisk -d " + Quote(image) +
                           " 2>/dev/null | sed -n 's/^[^:]*: *\\(start=.*type=[^,]*\\).*/\\1/p'",
                       &out);
        return out;
    }

    // A partition's bytes as an image of its own.
    std::string Extract(const std::string& image, uint64_t start, uint64_t size,
                        const std::string& name) {
        // start and size are in sectors: the FAT volume is read with skip 2048 and count 81920,
        // which gives 40 MiB. dd replaces an older file of the same name.
        const std::string out = m_dir / name;
        EXPECT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(out) +
                           " bs=512 skip=" + std::to_string(start) +
                           " count=" + std::to_string(size) + " status=none"),
                  0);
        return out;
    }

    // The FAT and NTFS volumes of a disk image: clean, and the files whole.
    void ExpectVolumesWhole(const std::string& image) {
        // Takes a raw disk image, so a virtual drive goes through AsRaw first, and needs
        // MakeSource to have run in the same test to set m_manifest. The -n options check without
        // repairing, so damage is reported and not mended. The hashes then cover file contents,
        // which a clean file system alone does not prove.
        const std::string fat = Extract(image, kFatStart, kFatSize, "check-fat.img");
        const std::string ntfs = Extract(image, kNtfsStart, kNtfsSize, "check-ntfs.img");
        std::string out;
        EXPECT_EQ(RunShellStdout("fsck.fat -n " + Quote(fat) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(RunShellStdout("ntfsfix -n " + Quote(ntfs) + " 2>&1", &out), 0) << out;
        std::string sha;
        RunShellStdout("mtype -i " + Quote(fat) + " ::/A.BIN | sha256sum | cut -d' ' -f1", &sha);
        EXPECT_EQ(Trim(sha), m_manifest) << "FAT file";
        RunShellStdout("ntfscat " + Quote(ntfs) + " c.bin 2>/dev/null | sha256sum | cut -d' ' -f1",
                       &sha);
        EXPECT_EQ(Trim(sha), m_manifest) << "NTFS file";
        RunShellStdout("mtype -i " + Quote(fat) + " ::/B.TXT", &out);
        EXPECT_EQ(out, "one file\n");
    }

    // sha256sum output ends in a newline, which must go before comparison with m_manifest.
    static std::string Trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }

    CLogFile* m_task = nullptr;
    ExtDriveList* m_drives = nullptr;
    std::string m_manifest;
    PtrsList<VD_ArcCore::_VDDiskBDesc> m_diskDescs;
    PtrsList<VD_ArcCore::_VDPartBDesc> m_partDescs;
    PtrsList<VD_ArcCore::_VDPartRDesc> m_restoreDescs;
    PtrsList<VD_ArcCore::_VDTargetRDesc> m_targets;

private:
    CritAnsProc m_critAns = nullptr;
    ExtDriveList* m_savedList = nullptr;
};

}  // namespace
}  // namespace copykit
