// The copy of one partition onto a free block of a disk, where a partition
// is created for it, or over an existing partition, which is reused or
// deleted and made again at its place. Runs in both passes of the virtual
// mode: with writes disabled only the model changes.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "macxio/bio_sysinfo.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_core.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

using W = CCopyFlagsWrapper;

constexpr uint32_t kErrOverPartition = api::kEngOperationDenied;
constexpr uint32_t kTargetLockFailed = 0x100A2;
constexpr uint32_t kCopyAndResizeFailed = 0x11151;
constexpr uint32_t kSipProtectedDisk = 0x12032;

// Settings keys.
constexpr int32_t kKeyConvertFat16 = 28;
constexpr int32_t kKeyNoHideTarget = 34;
constexpr int32_t kKeyNoSourceBcdLink = 35;

bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

// The kinds accepted as a source, and as a target that is not free space.
bool IsPartKind(CPartition* p) {
    return p->GetKind() == kObjBasicVolume || p->GetKind() == kObjDynamicVolume;
}

// The request's private copy, with its option bits read and changed in
// place.
class Request {
public:
    // A request shorter than _COPY_INFO is padded with zeros, so that the field readers below stay
    // inside the buffer; a longer one keeps its tail. The result is always true.
    bool Make(const _COPY_INFO* from, size_t length) {
        m_bytes.assign(length < sizeof(_COPY_INFO) ? sizeof(_COPY_INFO) : length, 0);
        std::memcpy(m_bytes.data(), from, length < sizeof(_COPY_INFO) ? length : m_bytes.size());
        return true;
    }
    _COPY_INFO* Info() { return reinterpret_cast<_COPY_INFO*>(m_bytes.data()); }
    bool Has(uint64_t bit) { return (CopyOptions(Info()) & bit) != 0; }
    // Changes the private copy alone. Later steps read their decisions from these bits,
    // kAutoresize above all, so the order in which they are set and cleared matters.
    void Set(uint64_t bit, bool on) {
        const uint64_t v = CopyOptions(Info());
        SetCopyOptions(Info(), on ? v | bit : v & ~bit);
    }
    uint64_t Options() { return CopyOptions(Info()); }
    uint64_t NewStart() { return Info()->u64(_COPY_INFO::kOffNewStart); }
    void SetNewStart(uint64_t v) { Info()->set_u64(_COPY_INFO::kOffNewStart, v); }
    uint64_t NewSize() { return Info()->u64(_COPY_INFO::kOffNewSize); }
    std::string_view SrcSubDir() {
        return Info()->TextView(_COPY_INFO::kOffSrcSubDir, _COPY_INFO::kSubDirSize);
    }
    std::string_view DstSubDir() {
        return Info()->TextView(_COPY_INFO::kOffDstSubDir, _COPY_INFO::kSubDirSize);
    }
    bool HasExclusions() {
        return Info()->u32(_COPY_INFO::kOffExcludeLength) != 0 ||
               Info()->u32(_COPY_INFO::kOffWritersLength) != 0;
    }
    bool FileLevel() { return Has(W::kFileLevel); }
    // A file-level copy that copies rather than synchronises.
    bool FileCopy() { return FileLevel() && !Has(W::kSyncFiles); }

private:
    std::vector<uint8_t> m_bytes;
};

// What the registry fix-up after the deletion of a Windows-referenced
// partition needs, taken before the deletion.
struct DeletedRef {
    bool needed = false;
    CComputer* computer = nullptr;
    uint32_t mbrId = 0;
    // In bytes, while partition starts elsewhere in this code are in sectors.
    uint64_t offset = 0;
    bool gpt = false;
    uint8_t diskGuid[16] = {};
    uint8_t partGuid[16] = {};
};

// A null pointer counts as empty, so the getters' results can be passed in unchecked.
bool IsEmptyGuid(const uint8_t* g) {
    static const uint8_t zero[16] = {};
    return g == nullptr || std::memcmp(g, zero, 16) == 0;
}

// Holds the state of one copy. Run calls the steps in a fixed order, and they talk through the
// fields: ChooseSize and CheckSizes settle the size and the resize bit, the Prepare methods make
// or adapt the target, LockTarget and CopyData fill it, and the rest repair, unlock or remove it.
// From ChooseSize on, failures mostly go into m_noted instead of ending Run, so that unlocking and
// removal still happen; a new step has to test m_noted, and m_target for null, itself.
class PartitionCopy {
public:
    PartitionCopy(CComputer* computer, int fixups, int fixFsAndCopy, int warn, int exactPlace,
                  float startPercent, float endPercent)
        : m_computer(computer),
          m_fixups(fixups),
          m_fixFsAndCopy(fixFsAndCopy),
          m_warn(warn),
          m_exactPlace(exactPlace),
          m_startPercent(startPercent),
          m_endPercent(endPercent) {}

    uint32_t Run(const _COPY_INFO* request, size_t length, CPartition** newTarget);

private:
    uint32_t Resolve();
    uint32_t CheckTarget();
    uint32_t ReuseOrRecreate();
    void ChooseSize();
    void ChooseSourceAccess();
    void CheckSizes();
    uint32_t PrepareNewPartition();
    uint32_t PrepareExistingPartition();
    void CopyIdentity();
    void LockTarget();
    void FinalSizeCheck();
    void SurfaceTest();
    void CopyData();
    void FixTarget();
    void DropCreatedOnFailure();
    void BitlockerNotes();
    void ActivateWindowsCopy();
    void WindowsFixups();
    void ResizeAfter();
    bool Writes() const { return CBaseObj::m_writeEnable != 0; }
    // Non-zero when the caller wants fix-ups and the request carries neither bit that turns them
    // off. Both resizes, the one before the data and the one after it, pass this value.
    int ResizeFixupOption() {
        return m_fixups && !m_req.Has(W::kNoBootFixups) && !m_req.Has(W::kSkipRegistryFixups);
    }
    // Formats the target like the source (a file-level copy may name the
    // file-system type); 0x10013 is the caller's to judge.
    uint32_t FormatLikeSource();

    CComputer* m_computer;
    int m_fixups;
    int m_fixFsAndCopy;
    int m_warn;
    int m_exactPlace;
    float m_startPercent;
    float m_endPercent;

    Request m_req;
    CPartition* m_source = nullptr;
    CPartition* m_target = nullptr;
    CDisk* m_sourceDisk = nullptr;
    CDisk* m_targetDisk = nullptr;
    // Sector sizes in bytes of the source (m_ss) and the target (m_ts). Run sets them from the
    // partitions and refuses zero, since m_ts is a divisor.
    uint32_t m_ss = 512;
    uint32_t m_ts = 512;
    // The source volume's size counted in target sectors, rounded up.
    uint64_t m_size0 = 0;
    // The target's size in target sectors. CheckSizes sets it, PrepareNewPartition replaces it
    // with the size really made, and CopyData takes back what the core leaves in it.
    uint64_t m_size = 0;
    // Decides three things later: which lock and unlock pair is used, whether a failure deletes
    // the target, and whether a file-level copy counts as going into an existing volume.
    bool m_created = false;
    // The data is copied at the source's size first and ResizeAfter then brings the volume to the
    // requested size.
    bool m_resizeAfter = false;
    // Set when the source is read through a live file system; the source is then not locked here.
    bool m_liveSource = false;
    bool m_liveTarget = false;
    // True just when LockToRead succeeded, so that Run releases no lock it did not take.
    bool m_sourceLocked = false;
    bool m_targetLocked = false;
    bool m_skipIdentity = false;
    CPartition::hotProcessingModes m_hotMode = CPartition::hpOff;
    // The pending result, 0 while all is well. It decides whether later steps act and is what Run
    // finally returns.
    uint32_t m_noted = 0;
    // A file-level copy that could not run: the copy made stays, and the
    // caller hears that its data is missing.
    bool m_partial = false;
};

// Finds both partitions by the identifiers in the request and checks that the source is a real
// volume. It changes nothing on the disk, so an error can be returned at once.
uint32_t PartitionCopy::Resolve() {
    CModelRoot* man = m_computer->GetStubMan();
    if (man == nullptr) {
        return api::kEngNoStubManager;
    }
    _COPY_INFO* info = m_req.Info();
    ObjID_tag id;
    uint32_t e = 0;
    std::memcpy(&id, info->raw + _COPY_INFO::kOffSource + 8, sizeof id);
    m_source = GetStubObj<CPartition>(man, info->u64(_COPY_INFO::kOffSource), &id, &e, 0, nullptr);
    // A lookup may yield no object without an error code; that case gets kEngPartNotValid, so that
    // 0 is never returned with a null source.
    if (e != 0 || m_source == nullptr) {
        return e != 0 ? e : uint32_t(api::kEngPartNotValid);
    }
    std::memcpy(&id, info->raw + _COPY_INFO::kOffTarget + 8, sizeof id);
    m_target = GetStubObj<CPartition>(man, info->u64(_COPY_INFO::kOffTarget), &id, &e, 0, nullptr);
    if (e != 0 || m_target == nullptr) {
        // A file-level copy may go into a path instead.
        if (!m_req.FileLevel() || m_req.DstSubDir().empty()) {
            return e != 0 ? e : uint32_t(api::kEngPartNotValid);
        }
        // From here a null target means a file-level copy into a directory path. The sizing,
        // preparing, locking and fixing steps are skipped for it, and CopyData passes the null on
        // to the core.
        m_target = nullptr;
    }
    if (m_source->IsFreeSpace()) {
        return api::kEngPartNotValid;
    }
    m_sourceDisk = m_source->GetDisk();
    if (m_sourceDisk == nullptr) {
        return m_source->GetLastError();
    }
    if (m_target != nullptr) {
        m_targetDisk = m_target->GetDisk();
        if (m_targetDisk == nullptr) {
            return m_target->GetLastError();
        }
    }
    if (!IsPartKind(m_source)) {
        return api::kEngPartNotValid;
    }
    return 0;
}

// Turns down targets that must not be written, before ReuseOrRecreate can delete anything. Needs a
// target, and m_targetDisk as Resolve left it.
uint32_t PartitionCopy::CheckTarget() {
    if (m_target->IsFreeSpace()) {
        if (!m_targetDisk->IsCommitSupported()) {
            return api::kEngPartNotValid;
        }
    } else {
        if (!IsPartKind(m_target)) {
            return api::kEngPartNotValid;
        }
        // A file-level copy goes into the existing volume and needs no permission to replace it.
        // Other copies must carry the bit for the disk's kind: kCopyOverBasicPart alone does not
        // open a dynamic disk.
        if (!m_req.FileLevel()) {
            const uint64_t needed =
                m_targetDisk->IsDynamic() ? W::kCopyOverDynamicPart : W::kCopyOverBasicPart;
            if (!m_req.Has(needed)) {
                return kErrOverPartition;
            }
        }
    }
    // Applies to a free block and to a volume alike: the source may not be a part of what is
    // written.
    if (m_source->IsPieceOf(m_target)) {
        return api::kEngPartNotValid;
    }
    // A read-only disk and a read-only partition are refused alike; BIO_IsSIPDisk merely selects
    // which code the caller gets.
    if ((m_targetDisk->GetFlags() & kDiskFlagReadOnly) != 0 || m_target->IsReadOnly()) {
        dprms_ drive{};
        drive.driveNumber = uint8_t(m_targetDisk->GetDiskBIOSNumber());
        const uint32_t r = BIO_IsSIPDisk(&drive) ? kSipProtectedDisk : uint32_t(api::kEngWrite);
        errprintf(__FILE__, __LINE__, r,
                  "Operation denied due to target partition is on readonly disk.");
        return r;
    }
    return 0;
}

// Returns 0 with m_target either left as it was, when place and size already fit, or replaced by
// the free block where it stood. In the second case the deletion is already committed, so a later
// failure does not bring the old partition back.
uint32_t PartitionCopy::ReuseOrRecreate() {
    const bool resized = m_req.Has(W::kAutoresize) && m_req.NewSize() != 0;
    const uint64_t volume = m_target->GetVolumeSize();
    const bool placed = m_req.NewStart() == 0 || m_req.NewStart() == m_target->GetStart();
    // With a resize the volume must have the requested size and also hold the whole source. With
    // m_size0 at 1000 and a volume of 1500, a request for 1500 keeps it and one for 1200 recreates
    // it; without a resize it is recreated too, as 1500 is not 1000.
    const bool sized = resized ? volume == m_req.NewSize() && volume >= m_size0 : volume == m_size0;
    if (!m_target->IsEncryptedByBitlocker() && placed && sized) {
        return 0;
    }
    // A copy that cannot fit in the place is refused while the target is
    // still there.
    if (resized && m_req.NewSize() < m_source->GetMinSize(m_targetDisk, 0) &&
        !(m_req.HasExclusions() && m_source->IsActionEnable(CPartition::pafFileProcessing) &&
          m_req.NewSize() >= m_req.Info()->u64(_COPY_INFO::kOffMinSizeWithExcludes))) {
        return ORV_ERROR(api::kEngNoFreeSpace);
    }
    const uint64_t oldStart = m_target->GetStart();
    // Pins the copy to the old start, because the free block found after the deletion may begin
    // before it.
    if (m_req.NewStart() == 0) {
        m_req.SetNewStart(oldStart);
    }
    DeletedRef ref;
    // The planning pass skips this, as the fix-up it feeds changes more than the model. The values
    // are copied out now because the partition objects may be gone once the deletion is done.
    if (Writes()) {
        if (CPartition* w = m_target->GetRegCorrectPartOnDelete(); w != nullptr) {
            CDisk* disk = w->GetDisk();
            if (disk != nullptr) {
                ref.computer = disk->GetComputer();
                ref.mbrId = disk->GetMbrID();
                // Sectors to bytes: a start of 2048 with 512-byte sectors gives 1048576.
                ref.offset = w->GetStart() * uint64_t(w->GetSectorSize());
                // A GPT disk with an empty GUID is described by its MBR identifier and the offset
                // instead.
                ref.gpt = disk->DiskType == kDiskGpt && !IsEmptyGuid(disk->GetDiskGptGUID());
                if (ref.gpt) {
                    std::memcpy(ref.diskGuid, disk->GetDiskGptGUID(), 16);
                    std::memcpy(ref.partGuid, w->GetVolumeGptGUID(), 16);
                }
                // The copy that takes over the identity needs no correction.
                bool takesOver = false;
                if (ref.gpt) {
                    const uint8_t* srcDiskGuid = m_sourceDisk->GetDiskGptGUID();
                    takesOver = !IsEmptyGuid(srcDiskGuid) &&
                                std::memcmp(srcDiskGuid, ref.diskGuid, 16) == 0 &&
                                std::memcmp(m_source->GetVolumeGptGUID(), ref.partGuid, 16) == 0;
                } else {
                    // Without GUIDs a volume is recognised by disk identifier and start. Zero is
                    // no identifier, so two disks that both have zero do not count as the same.
                    const uint32_t srcMbrId = m_sourceDisk->GetMbrID();
                    takesOver =
                        srcMbrId != 0 && srcMbrId == ref.mbrId && w->GetStart() == m_req.NewStart();
                }
                ref.needed = !takesOver;
            }
        }
    }
    uint32_t r = m_targetDisk->DeletePartition(m_target, 0, 1, m_req.Has(W::kCopyOverBasicPart));
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // The object belongs to the deletion now. Clearing the pointer keeps an early return from
    // leaving a stale one behind.
    m_target = nullptr;
    r = m_targetDisk->Commit(0, 1);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // Runs after the commit, so that references are corrected for a deletion that has really taken
    // place.
    if (Writes() && ref.needed && ::WindowsFixups() != nullptr) {
        r = ::WindowsFixups()->CorrectPartitionDeleted(
            ref.computer, ref.mbrId, ref.offset, ref.gpt ? 1 : 0, ref.gpt ? ref.diskGuid : nullptr,
            ref.gpt ? ref.partGuid : nullptr);
        if (r != 0) {
            return r;
        }
    }
    // The lookup goes by address because the deletion may have merged or rebuilt the free blocks.
    // If the address finds nothing, or the extended partition itself, the next cylinder start is
    // tried.
    CPartition* block = m_targetDisk->GetPartByAddress(oldStart);
    if (block == nullptr || block->IsExtended()) {
        block = m_targetDisk->GetPartByAddress(m_targetDisk->GetNextCylinderStart(oldStart));
    }
    if (block == nullptr) {
        return api::kEngPartNotValid;
    }
    m_target = block;
    return 0;
}

// Decides between a copy at the source's size, one that is resized on the way and one that is
// resized afterwards. Must run after ReuseOrRecreate, since a recreated target is a free block by
// now and may take the resize-afterwards path.
void PartitionCopy::ChooseSize() {
    // Rounded up so that no tail is lost: 1001 sectors of 512 bytes are 512512 bytes, which need
    // 126 sectors of 4096, not 125.
    m_size0 = (m_source->GetVolumeSize() * m_ss + m_ts - 1) / m_ts;
    if (!m_req.Has(W::kAutoresize)) {
        return;
    }
    // A resize to size zero names no size and becomes a plain copy.
    if (m_req.NewSize() == 0) {
        m_req.Set(W::kAutoresize, false);
        return;
    }
    if (m_target != nullptr && m_target->IsFreeSpace() && !m_req.FileLevel()) {
        uint64_t start = m_req.NewStart() != 0 ? m_req.NewStart() : m_target->GetStart();
        start = m_target->CorrectNewStart(start);
        // GetEnd is the last sector of the block, hence the -1. In a block from 2048 to 10239 a
        // source of 8192 sectors at 2048 ends at 10239 and just fits. The corrected start is
        // tested against both ends, as the correction may move it out of the block.
        if (start >= m_target->GetStart() && start <= m_target->GetEnd() &&
            start + m_size0 - 1 <= m_target->GetEnd()) {
            // Copied at the source's size, grown afterwards.
            m_req.Set(W::kAutoresize, false);
            m_resizeAfter = true;
            return;
        }
    }
    // Reached when the resize has to happen on the way, which a raw copy cannot do.
    if (m_req.Has(W::kPartRawCopy)) {
        errprintf(__FILE__, __LINE__, kCopyAndResizeFailed,
                  "Simultaneously copy&resize is required but not possible.");
        m_noted = kCopyAndResizeFailed;
    }
}

// Picks how the source is read: through a live file system, in a hot mode, or under a read lock.
// For a file copy the live setting 1 tries the live file system first, while 0 keeps it as a way
// out when the ordinary access asks for a restart.
void PartitionCopy::ChooseSourceAccess() {
    if (m_req.FileCopy() && CopySrcLiveFs(m_req.Options()) == 1 &&
        m_source->IsLiveFsAvailable(nullptr)) {
        m_liveSource = true;
        return;
    }
    uint32_t r = m_source->GetHotProcessingMode(m_hotMode, m_req.Has(W::kPartRawCopy),
                                                m_req.Has(W::kAutoresize), m_req.Has(W::kVSSCopy),
                                                m_req.Info()->u32(_COPY_INFO::kOffHBOptions));
    if (r != 0) {
        m_noted = ORV_ERROR(r);
        return;
    }
    // Modes beyond hpSnapkeeper are not handled by this copy.
    if (m_hotMode > CPartition::hpSnapkeeper) {
        m_noted = ORV_ERROR(api::kEngBadParam);
        return;
    }
    // Asked before the lock is taken, so a refusal leaves nothing to release. A hot mode needs no
    // read lock; hpOff does.
    m_noted = m_computer->CheckCopyVHDToItself(m_source, m_target, m_hotMode != CPartition::hpOff,
                                               m_req.Info(), 0);
    if (m_noted == 0 && m_hotMode == CPartition::hpOff) {
        m_noted = m_source->LockToRead();
        m_sourceLocked = m_noted == 0;
    }
    // The restart request is withdrawn, since the live file system can be read without one. No
    // lock is held at this point, as m_noted was not 0.
    if (m_noted == kBioErrRestartNeeded && m_req.FileCopy() &&
        CopySrcLiveFs(m_req.Options()) == 0 && m_source->IsLiveFsAvailable(nullptr)) {
        m_liveSource = true;
        m_noted = 0;
    }
}

// Fixes m_size and checks that the source fits into it. Without a target there is nothing to size.
void PartitionCopy::CheckSizes() {
    if (m_target == nullptr || m_noted != 0) {
        return;
    }
    const bool autoresize = m_req.Has(W::kAutoresize);
    if (!autoresize) {
        // A free block will get a partition of the source's size; an existing one keeps its own
        // size.
        m_size = m_target->IsFreeSpace() ? m_size0 : m_target->GetVolumeSize();
    } else {
        m_size = m_req.NewSize();
        // A request for the whole of a free block that is not primary is measured by GetMaxSize
        // instead of the block's plain size.
        if (m_target->IsFreeSpace() && !m_target->IsPrimary() && m_target->GetSize() == m_size) {
            m_size = m_target->GetMaxSize();
        }
    }
    // Asked in the planning pass alone, so that the user is not asked again while the data is
    // being written. An answer of 0 aborts the copy.
    if (!Writes() && (m_target->IsFreeSpace() || autoresize) && m_source->IsFAT16() &&
        !Setting(kKeyConvertFat16) &&
        CPartition::IsConvertToFat32Required(m_size, m_source->GetClusterSize(), m_ts)) {
        int32_t none = 0;
        if (CritAns(7, &none) == 0) {
            m_noted = kBioErrAborted;
            return;
        }
    }
    // Less than the source's minimum is accepted in two cases: exclusions shrink the data enough
    // and the source can be processed by files, or a file-level copy takes just a subdirectory
    // into an existing volume. For the latter the root "/" counts as the whole source.
    if (autoresize && m_size < m_source->GetMinSize(m_targetDisk, 0)) {
        const std::string_view sub = m_req.SrcSubDir();
        const bool withExcludes = m_req.HasExclusions() &&
                                  m_source->IsActionEnable(CPartition::pafFileProcessing) &&
                                  m_size >= m_req.Info()->u64(_COPY_INFO::kOffMinSizeWithExcludes);
        const bool subDirectory =
            !m_target->IsFreeSpace() && m_req.FileLevel() && !sub.empty() && sub != "/";
        if (!withExcludes && !subDirectory) {
            m_noted = ORV_ERROR(api::kEngNoFreeSpace);
        }
    }
}

uint32_t PartitionCopy::FormatLikeSource() {
    // The type named in the request is used just for a file-level copy with kCustomFsType; in
    // other cases 0xFF is passed.
    const uint8_t type = m_req.FileLevel() && m_req.Has(W::kCustomFsType)
                             ? m_req.Info()->u8(_COPY_INFO::kOffCustomFs)
                             : uint8_t(0xFF);
    return m_target->FormatAsPart(m_source, type);
}

// Gives the target the source's identity in the model; the caller has to commit it. GPT type and
// attributes pass between two GPT partitions only. The unique GUID goes along just with
// kHddMetaIDCopy, as otherwise both partitions would answer to the same one.
void PartitionCopy::CopyIdentity() {
    _PARTITION_INFO record{};
    if (m_source->GetInfo(&record, 0, 0, 0) == 0) {
        // The new partition shows the source's file system until the data
        // step (or the planning pass) reads it again.
        m_target->CorrectInfo(&record);
    }
    if (m_source->IsGPT() && m_target->IsGPT()) {
        m_target->SetVolumeGptTypeGUID(m_source->GetVolumeGptTypeGUID());
        m_target->SetGPTAttributes(m_source->GetGPTAttributes());
        if (m_req.Has(W::kHddMetaIDCopy)) {
            m_target->SetVolumeGptGUID(m_source->GetVolumeGptGUID());
        }
    }
}

// Makes a partition in the free block m_target points to, commits it and leaves m_target on the
// new partition. For a file-level copy it also formats it, as files need a file system to go into.
uint32_t PartitionCopy::PrepareNewPartition() {
    CPartition* block = m_target;
    uint64_t start = m_req.NewStart();
    bool exact = m_exactPlace != 0;
    // An EFI partition copied to the first block of a GPT disk that has none yet goes to the first
    // usable sector, whatever start was requested.
    if (m_source->IsGptEfi() && m_targetDisk->DiskType == kDiskGpt &&
        m_targetDisk->GetFirstPartitionEx() == block) {
        bool hasEfi = false;
        for (CPartition* p : m_targetDisk->GetUsedPartitions()) {
            hasEfi = hasEfi || p->IsGptEfi();
        }
        if (!hasEfi) {
            start = m_targetDisk->GetFirstUsableSector();
            exact = true;
        }
    }
    // If the alignment would pull the start below the wanted sector, the next cylinder start is
    // taken. The place is then marked exact, so that the creation goes through CreatePartition1
    // with this very start.
    if (!m_req.Has(W::kAutoresize) && m_source->IsHFS()) {
        uint64_t s = start != 0 ? start : block->GetStart();
        if (m_targetDisk->CorrectPrimaryStart(s) < s) {
            s = m_targetDisk->GetNextCylinderStart(s);
        }
        start = s;
        exact = true;
    }
    const bool mbr = m_targetDisk->DiskType == kDiskMbr;
    const bool hybrid = m_targetDisk->DiskType == kDiskGpt && m_targetDisk->DiskRetained != 0;
    uint8_t type = m_source->GetType();
    // These two types would not describe the volume on such a disk, so the type is derived from
    // the source's file system instead.
    if ((type == 0xEE && mbr && m_targetDisk->IsEmpty()) || (type == 0x42 && (mbr || hybrid))) {
        type = m_source->GetTypeByFSType(m_source->GetFSType());
    }
    CPartition* made = nullptr;
    uint32_t r = 0;
    if (block->IsPrimary()) {
        if (exact) {
            r = m_targetDisk->CreatePartition1(type, start != 0 ? start : block->GetStart(), m_size,
                                               &made, 1);
        } else {
            r = m_targetDisk->CreatePartition(type, start, m_size, block, &made,
                                              m_req.Has(W::kAutoresize), !m_req.Has(W::kAtEnd), 1);
            if (r == 0 && made != nullptr) {
                const uint64_t most = m_source->GetMaxFSSize(false);
                // Zero means no limit. The creation may yield more room than the file system can
                // fill, and the partition is then cut back to that limit.
                if (most != 0 && made->GetSize() > most) {
                    r = made->ResizeFDisk(most, 0);
                }
            }
        }
        // Hidden and active marks are set where the disk has an MBR table in use: a plain MBR
        // disk, or a GPT disk with a retained one.
        if (r == 0 && made != nullptr && (mbr || hybrid)) {
            const bool plain = !made->IsExtended() && !made->IsOEM();
            // A hidden source gives a hidden copy in any case. Other copies are hidden too, unless
            // the setting forbids it or the partition is extended or OEM.
            if (m_source->IsHidden() || (plain && !Setting(kKeyNoHideTarget))) {
                made->HidePartition(0);
            }
            // The copy becomes active if the source is and the disk has no active partition yet,
            // so an existing one keeps its role.
            if (plain && m_source->IsBootable() && !m_targetDisk->DoesContainPart(0, nullptr)) {
                made->MakeBootable(0);
            }
        }
    } else {
        // A partition that is not primary has to lie in an extended one.
        if (m_targetDisk->GetExtended() == nullptr) {
            return api::kEngPartNotValid;
        }
        r = m_targetDisk->CreatePartition(type, start, m_size, block, &made, 0,
                                          !m_req.Has(W::kAtEnd), 1);
    }
    if (r == 0 && made == nullptr) {
        r = api::kEngPartNotValid;
    }
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // Set before the commit, so that a failed commit also leads DropCreatedOnFailure to remove the
    // partition.
    m_created = true;
    m_target = made;
    r = m_targetDisk->Commit(0, 1);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // Alignment and limits may have changed the size, so the later checks have to use the real
    // one.
    m_size = m_target->GetSize();
    if (m_req.FileLevel()) {
        if (m_req.Has(W::kKeepEncrypted)) {
            return api::kEngNotImplemented;
        }
        // Without a file system to imitate, or with one already there, no formatting is needed,
        // and the identity step is left out as well.
        if (!m_source->IsFormatted() || m_target->IsFormatted()) {
            return 0;
        }
        r = FormatLikeSource();
        // A type the formatter does not know is tolerated: the copy goes on with an unformatted
        // partition, and CopyData judges whether files can go into it.
        if (r == api::kEngUnknownPartType) {
            logprintfp("Format target part as source failed, err = 0x%x\n", r);
            return 0;
        }
        if (r != 0) {
            return r;
        }
    }
    CopyIdentity();
    return m_targetDisk->Commit(0, 1);
}

// Adapts a partition that stays in place: formatting if needed, then identity, then size. A plain
// copy at volume level needs just the identity, as its data replaces the file system anyway.
uint32_t PartitionCopy::PrepareExistingPartition() {
    const bool autoresize = m_req.Has(W::kAutoresize);
    if (!autoresize && !m_req.FileLevel()) {
        CopyIdentity();
        return m_targetDisk->Commit(0, 1);
    }
    // Formatting is needed if the target has no file system while the source has one, or if a
    // resize is wanted that the source's file system supports and the target's present one does
    // not.
    const bool format = (m_source->IsFormatted() && !m_target->IsFormatted()) ||
                        (autoresize && m_source->IsActionEnable(CPartition::pafResize) &&
                         !m_target->IsActionEnable(CPartition::pafResize));
    // A file-level copy leaves the existing volume its identity, unless the volume is formatted
    // below and so becomes a new one.
    bool identity = !m_req.FileLevel();
    if (format) {
        const uint32_t r = FormatLikeSource();
        if (r == api::kEngUnknownPartType) {
            logprintfp("Format target part as source failed, err = 0x%x\n", r);
            // A file-level copy may still go on without the format; for a volume copy with a
            // resize the error ends the preparation.
            if (!m_req.FileLevel()) {
                return r;
            }
        } else if (r != 0) {
            return r;
        } else {
            identity = true;
        }
    }
    if (identity) {
        CopyIdentity();
        if (const uint32_t r = m_targetDisk->Commit(0, 1); r != 0) {
            return r;
        }
    }
    if (autoresize && m_target->IsResizeEnable()) {
        return m_target->Resize(m_size, 0, ResizeFixupOption(), m_req.Has(W::kSurfaceTest));
    }
    return 0;
}

// A created partition is locked with LockToWrite, an existing one with LockToWriteEx; FixTarget
// picks the matching unlock by m_created, so the two must be changed together.
void PartitionCopy::LockTarget() {
    if (m_created) {
        if (uint32_t r = m_target->LockToWrite(1, 1); r != 0) {
            ORV_ERROR(r);
            m_noted = kTargetLockFailed;
        } else {
            m_targetLocked = true;
        }
        return;
    }
    // CopyData moves no data under this bit either, so no lock is needed.
    if (m_req.Has(W::kSkipRegistryFixups)) {
        return;
    }
    // Same rule as for the source: 1 prefers the live file system, 0 allows it after the lock has
    // asked for a restart.
    const unsigned live = CopyDstLiveFs(m_req.Options());
    if (m_req.FileCopy() && live == 1 && m_target->IsLiveFsAvailable(nullptr)) {
        m_liveTarget = true;
        return;
    }
    uint32_t r = m_target->LockToWriteEx(0, 1);
    if (r == 0) {
        m_targetLocked = true;
        return;
    }
    ORV_ERROR(r);
    if (r == kBioErrRestartNeeded && m_req.FileCopy() && live == 0 &&
        m_target->IsLiveFsAvailable(nullptr)) {
        m_liveTarget = true;
        return;
    }
    m_noted = r;
}

// Compares the final target size with what the source needs and sets or clears the resize
// accordingly. Runs after the Prepare methods, because m_size is certain only then.
void PartitionCopy::FinalSizeCheck() {
    if (m_noted != 0 || (!m_created && m_req.FileLevel())) {
        return;
    }
    const uint64_t fs = (m_source->GetVolumeFSSize() * m_ss + m_ts - 1) / m_ts;
    // The lesser of volume and file system size is what has to be carried over. With a volume of
    // 1000 and a file system of 992, a target of 992 takes a plain copy; one of 900 without the
    // resize bit is either resized on the way or refused.
    const uint64_t m = m_size0 < fs ? m_size0 : fs;
    if (m == m_size) {
        m_req.Set(W::kAutoresize, false);
    }
    // A volume copied unchanged into less room than its file system takes
    // would lose its end: it is resized on the way where it can be, else
    // refused.
    if (m_size < m && !m_req.Has(W::kAutoresize)) {
        if (m_hotMode == CPartition::hpOff2 || m_hotMode > CPartition::hpSnapkeeper ||
            m_req.Has(W::kPartRawCopy) || !m_source->IsAutoresizeEnable() ||
            m_targetDisk->IsDynamic()) {
            m_noted = ORV_ERROR(api::kEngNoFreeSpace);
        } else {
            m_req.Set(W::kAutoresize, true);
        }
    }
}

void PartitionCopy::SurfaceTest() {
    if (!m_req.Has(W::kSurfaceTest) || !Writes() || m_noted != 0) {
        return;
    }
    int bad = 0;
    const uint32_t r = m_targetDisk->TestSurface(m_target->GetStart(), m_target->GetSize(), &bad);
    // A test that fails for a reason other than an abort counts as bad sectors, so the user is
    // asked in that case too. The answer 0 stops the copy.
    if (r != 0 && r != kBioErrAborted) {
        bad = 1;
    }
    if (bad != 0) {
        int32_t none = 0;
        if (CritAns(6, &none) == 0) {
            m_noted = kBioErrAborted;
        }
    }
}

// Hands the partitions to the core after the last reasons to stop. Runs even if an earlier step
// failed, so that the progress limits are set, and returns right after that.
void PartitionCopy::CopyData() {
    stub1PutStatPercentLimits(m_startPercent, m_endPercent);
    if (m_noted != 0) {
        return;
    }
    // A break pressed during the preparations is taken here, before the first data is written.
    if (IsBrkEnabled() && m_computer->Layers().Breaks() != nullptr &&
        m_computer->Layers().Breaks()->TakeBreakFlags() != 0) {
        BrokenOp = 1;
        m_noted = kBioErrAborted;
        return;
    }
    if (m_req.Has(W::kSkipRegistryFixups)) {
        return;
    }
    // Files can go just into a volume that is handled through its file system. A live target, or a
    // copy into a path without a target, is not tested.
    if (m_req.FileLevel() && m_target != nullptr && !m_liveTarget &&
        m_target->IsProcessOneToOne(true) && !m_target->IsActionEnable(CPartition::pafX5)) {
        logprintf("Can't file-level copy to partition %s\n",
                  CPartition::PartitionGetDescription(m_target));
        m_noted = ORV_ERROR(api::kEngFileLevelInvalid);
        return;
    }
    // Goes through a local, so that a size changed by the core is brought back into m_size.
    unsigned long long size = m_size;
    const uint32_t r =
        CopyPartitionCore(m_computer, m_source, m_target, m_req.Info(), m_hotMode, size,
                          m_fixFsAndCopy, m_liveSource, m_liveTarget, m_startPercent, m_endPercent);
    m_size = size;
    if (r != 0 && m_req.FileLevel() &&
        (m_source->IsProcessOneToOne(true) ||
         (!m_liveSource && !m_source->IsActionEnable(CPartition::pafX4)))) {
        // The volume cannot be read file by file: nothing of it was copied,
        // and the caller must hear so.
        logprintf("Skip file-level copy partition %s\n",
                  CPartition::PartitionGetDescription(m_source));
        // m_noted stays 0 on purpose: the created partition is then not deleted and the remaining
        // steps run. Run turns the flag into kEngCopyPartial at the end.
        m_partial = true;
        return;
    }
    m_noted = r;
}

// Repairs what the copied sectors say about their old place, then releases the target. The
// unlocking is done after a failed copy too.
void PartitionCopy::FixTarget() {
    if (m_target == nullptr) {
        return;
    }
    if (m_noted == 0) {
        if (Writes() && m_target->IsHFS()) {
            uint8_t serial[16];
            // Two clock readings are combined in both orders, so the halves differ when the
            // readings do: 1 and 2 give 0x0000000100000002 and 0x0000000200000001. The copy thus
            // does not keep the source's serial number.
            const uint64_t a = GtHsTime();
            const uint64_t b = GtHsTime();
            const uint64_t first = a << 32 | b;
            const uint64_t second = b << 32 | a;
            std::memcpy(serial, &first, 8);
            std::memcpy(serial + 8, &second, 8);
            m_target->ChangeSerialNumber(serial);
        }
        // Called for its effect on the partition: the source's record put in by CopyIdentity gives
        // way to what is now on the disk, on which the type correction below relies.
        m_target->GetInfo(nullptr, 0, 0, 0);
        const bool intoExisting = m_req.FileLevel() && !m_created;
        if (m_source->IsMsr() && m_sourceDisk->DiskType == kDiskGpt &&
            m_sourceDisk->DiskRetained == 0 && !intoExisting) {
            m_target->SetPartType(0xEF);
        } else {
            m_target->CorrectPartIDByFSType();
        }
        // A live target is left out, as it is written through its file system and not under a lock
        // taken here.
        if (Writes() && !m_req.Has(W::kNoBootFixups) && !m_liveTarget &&
            !m_req.Has(W::kSkipRegistryFixups)) {
            if (m_target->UpdateNtfsBoot(0) == 0) {
                m_target->CorrectBootRecord();
                m_target->CorrectBootStatFile();
            }
        }
        if (Writes() && m_req.Has(W::kEsxiFixup) && ::WindowsFixups() != nullptr) {
            logprintf("Make ESXi fixup.\n");
            uint32_t result = 0;
            ::WindowsFixups()->FixVMWareEsxi(m_target, 1, &result);
        }
    }
    // Comes after the repairs, which write under this lock, and before DropCreatedOnFailure, which
    // deletes the partition.
    if (m_targetLocked) {
        if (m_created) {
            m_target->UnLock();
        } else {
            m_target->UnLockEx();
        }
        m_targetLocked = false;
    }
}

// Takes back a partition made for a copy that failed. An existing partition that was written over
// is left as it is.
void PartitionCopy::DropCreatedOnFailure() {
    if (m_noted == 0 || !m_created || m_target == nullptr) {
        return;
    }
    uint32_t r = m_targetDisk->DeletePartition(m_target, 0, 1, 0);
    // Cleared whether or not the deletion worked, which makes the later steps skip the target.
    m_target = nullptr;
    if (r == 0) {
        r = m_targetDisk->Commit(0, 1);
    }
    if (r != 0) {
        ORV_ERROR(r);
        // The cause of the failed copy is kept over an error of this clean-up, except that an
        // abort replaces it.
        if (r == kBioErrAborted) {
            m_noted = r;
        }
    }
}

// Notes for the user, shown in the planning pass alone and when the caller wants warnings. One
// concerns a copy without kKeepEncrypted, the other a system partition that keeps its encryption.
void PartitionCopy::BitlockerNotes() {
    if (Writes() || m_noted != 0 || !m_warn || !m_source->IsEncryptedByBitlocker()) {
        return;
    }
    uint32_t id = 0;
    if (!m_req.Has(W::kKeepEncrypted)) {
        id = 946;
    } else if (m_source->IsSystem()) {
        id = 947;
    }
    if (id != 0) {
        _CRIT_MESSAGE note{getMessage(id), 0x80000000u};
        CritAns(273, reinterpret_cast<int32_t*>(&note));
    }
}

// Makes a copied Windows partition active when the disk has no active partition, or when the
// active one is the backup haven. Any other active partition is left in charge.
void PartitionCopy::ActivateWindowsCopy() {
    if (m_noted != 0 || !m_fixups || !Writes() || m_target == nullptr ||
        !m_targetDisk->AreMbrSlotsUsed() || !m_target->IsPrimary() || m_target->IsExtended() ||
        ::WindowsFixups() == nullptr) {
        return;
    }
    CPartition* bootable = nullptr;
    const bool hasBootable = m_targetDisk->DoesContainPart(0, &bootable) != 0;
    const bool haven = hasBootable && CPartition::IsBackupHaven(bootable);
    if (hasBootable && !haven) {
        return;
    }
    // The copy has to carry its own boot configuration, a BCD or a boot.ini, and no BCB; otherwise
    // it is not made active. The test comes before the haven loses its mark, so a refusal changes
    // nothing.
    const uint32_t found = ::WindowsFixups()->FindBootObjects(m_target);
    if ((found & kWinBootFound) == 0 || (found & kWinBootHasBcb) != 0 ||
        (found & (kWinBootHasBcd | kWinBootHasBootIni)) == 0) {
        return;
    }
    if (haven) {
        bootable->MakeNotBootable(0);
    }
    m_target->MakeBootable(0);
    m_target->UnHidePartition();
    m_targetDisk->Commit(0, 1);
}

// Corrects the Windows references for the copy in the writing pass. It comes after both locks are
// released and after a failed target has been dropped, so it sees just a copy that stays.
void PartitionCopy::WindowsFixups() {
    if (m_noted != 0 || !m_fixups || !Writes() || m_target == nullptr ||
        m_req.Has(W::kNoBootFixups) || m_req.Has(W::kSkipRegistryFixups) ||
        ::WindowsFixups() == nullptr) {
        return;
    }
    ::WindowsFixups()->CorrectPartitionCopy(m_source, m_target, Setting(kKeyNoSourceBcdLink));
    if (m_target->IsPrimary()) {
        m_targetDisk->BootIni_SetCorrect(1);
    }
}

// The second half of the resize-afterwards path chosen in ChooseSize. It comes last, when the copy
// is complete, unlocked and fixed up.
void PartitionCopy::ResizeAfter() {
    if (!m_resizeAfter || m_noted != 0 || m_target == nullptr) {
        return;
    }
    uint64_t size = m_req.NewSize();
    if (!m_exactPlace) {
        const uint64_t start = m_target->GetStart();
        // The end is corrected, not the size, and the size is counted back from it. From 2048 with
        // 1000 sectors the end is 3047; if that is moved to 2999, the size becomes 952. With an
        // exact place the request is taken as it stands.
        size = m_target->CorrectNewEnd(start + m_req.NewSize() - 1) - start + 1;
    }
    m_noted = m_target->Resize(size, 0, ResizeFixupOption(), m_req.Has(W::kSurfaceTest));
}

// Drives the copy. Up to ReuseOrRecreate an error returns at once, as no lock is held and nothing
// has been created; after that the steps note errors in m_noted, and the clean-up below always
// runs.
uint32_t PartitionCopy::Run(const _COPY_INFO* request, size_t length, CPartition** newTarget) {
    m_req.Make(request, length);
    stub1PutStatPercentLimits(m_startPercent, m_startPercent);
    RWStat = _RWStat{};
    if (uint32_t r = Resolve(); r != 0) {
        return r;
    }
    if (m_target != nullptr) {
        if (uint32_t r = CheckTarget(); r != 0) {
            return r;
        }
    }
    m_ss = m_source->GetSectorSize();
    // Without a target, sizes are counted in the source's own sectors.
    m_ts = m_target != nullptr ? m_target->GetSectorSize() : m_ss;
    if (m_ss == 0 || m_ts == 0) {
        return api::kEngPartNotValid;
    }
    if (m_target != nullptr) {
        // The flag check works on the private request, so the options it corrects there are the
        // ones the later steps read.
        unsigned long long start = m_target->GetStart();
        if (uint32_t r = CheckAndCorrectFlags(W(m_req.Info(), nullptr, nullptr), m_source,
                                              m_targetDisk, start);
            r != 0) {
            return ORV_ERROR(r);
        }
    }
    // ReuseOrRecreate compares against this value, so it is needed before ChooseSize works it out
    // again.
    m_size0 = (m_source->GetVolumeSize() * m_ss + m_ts - 1) / m_ts;
    if (m_target != nullptr && !m_target->IsFreeSpace() && m_targetDisk->IsCommitSupported() &&
        !m_req.FileLevel()) {
        if (uint32_t r = ReuseOrRecreate(); r != 0) {
            // Moves the progress to the end of this copy's share, although nothing was copied.
            stub1PutStatPercentLimits(m_endPercent, m_endPercent);
            return r;
        }
    }
    ChooseSize();
    if (m_noted == 0) {
        ChooseSourceAccess();
    }
    CheckSizes();
    if (m_noted == 0 && Writes() && !m_req.Has(W::kNoBootFixups) && m_target != nullptr &&
        m_target->IsFreeSpace()) {
        // A blank disk gets its table first; that commit, or an earlier
        // step, may rebuild the free block.
        const uint64_t start = m_target->GetStart();
        (void)m_targetDisk->InitDiskIfEmpty(0, 0);
        // The block is looked up again by its start, as the old pointer may be out of date. If
        // nothing is found there, the old one stays in use.
        if (CPartition* again = m_targetDisk->GetPartByAddress(start); again != nullptr) {
            m_target = again;
        }
    }
    // The last look at whether the target is free space: from here on m_created tells the two
    // cases apart.
    if (m_noted == 0 && m_target != nullptr) {
        m_noted = m_target->IsFreeSpace() ? PrepareNewPartition() : PrepareExistingPartition();
    }
    if (m_noted == 0 && m_target != nullptr) {
        LockTarget();
    }
    if (m_target != nullptr) {
        FinalSizeCheck();
        SurfaceTest();
    }
    CopyData();
    stub1PutStatPercentLimits(m_endPercent, m_endPercent);
    if (m_noted == 0 && newTarget != nullptr) {
        *newTarget = m_target;
    }
    // The order matters: the target is repaired and unlocked, then removed if the copy failed, and
    // the source is released after that.
    FixTarget();
    DropCreatedOnFailure();
    if (m_sourceLocked) {
        m_source->UnLock();
        m_sourceLocked = false;
    }
    RWStat = _RWStat{};
    BitlockerNotes();
    ActivateWindowsCopy();
    WindowsFixups();
    // May itself fail. The partition then stays, because the removal step is already past, but the
    // caller gets the error and no target.
    ResizeAfter();
    if (m_noted != 0 && newTarget != nullptr) {
        *newTarget = nullptr;
    }
    // An ordinary error has priority; kEngCopyPartial is returned when nothing else went wrong,
    // and the caller keeps the new target in that case.
    if (m_noted == 0 && m_partial) {
        return ORV_ERROR(api::kEngCopyPartial);
    }
    return m_noted;
}

}  // namespace

uint32_t CComputer::CopyPartition(const _COPY_INFO* request, size_t requestLength,
                                  CPartition** newTarget, int fixups, int bFixFsAndCopy, int warn,
                                  int exactPlace, float startPercent, float endPercent) {
    // Cleared first, so that each early error return leaves the caller with null and not an old
    // pointer.
    if (newTarget != nullptr) {
        *newTarget = nullptr;
    }
    // A request shorter than the structure is refused here; a longer one is passed on with its
    // full length.
    if (request == nullptr || requestLength < sizeof(_COPY_INFO)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    PartitionCopy copy(this, fixups, bFixFsAndCopy, warn, exactPlace, startPercent, endPercent);
    return copy.Run(request, requestLength, newTarget);
}

uint32_t CComputer::DuplicateBitlockerEncryption(CPartition*, CPartition*) {
    return api::kEngNotImplemented;
}
