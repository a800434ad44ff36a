// Whole disks into virtual drives and back: the fit pass, the locks, the
// layouts of dynamic disks, the volumes of dynamic disks (and of every
// increment) one by one, basic disks as one disk copy each, and the outcome
// of every partition written back into its descriptor.
//
// The copy engine looks its partitions up in the model of the computer's
// manager, so the copies run over the caller's disks: a private model of
// the same devices would not be found by the requests.
#include "stub1/vdarc/vdarccore_copy.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_disk_ex.h"
#include "stub1/copy/copy_flags.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "stub1/teletype.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace VD_ArcCore {

namespace {

using W = CCopyFlagsWrapper;
using R = ACT_COPY_DISK_IOSTRUCT;
using MI = _MAKE_INCREMENT_INFO;
using VD_Arc::_VDArcPart;
using VD_Arc::_VDPartHandle;

constexpr uint32_t kTargetTooSmall = 0x11133;
constexpr uint32_t kNoTargetExtended = 0x10007;
constexpr uint32_t kLockFailed = kBioErrRestartNeeded;  // 0x1100B

// Settings: "Do not backup archive files" and the alignment mode.
constexpr uint64_t kNoArchiveFiles = 0x100000;
constexpr unsigned kAlignmentShift = 48;

// The question of a volume that needs raw processing, and its buttons.
constexpr int32_t kMessageRaw = 45;
constexpr int32_t kMessageUpdating = 865;
constexpr uint32_t kRawButtons = 0xD8000000u;

// Fields the request tables leave unnamed.
constexpr size_t kCopySrcIndex = _COPY_INFO::kOffTargetIndex - _COPY_INFO::kFileInfoSize;
// Places for two eight-byte partition GUIDs side by side (4051 + 8 = 4059). They go with the
// source index and the target index of the request.
constexpr size_t kCopySrcSignature = 4051;
constexpr size_t kCopyDstSignature = 4059;
constexpr size_t kIncSourceSignature = 4030;
constexpr size_t kIncTargetSignature = 4038;
constexpr size_t kIncListsAt = 6644;

// Increment flags the copy engine reads.
constexpr uint32_t kIncLoadSrcIndex = 1u << 2;
constexpr uint32_t kIncSaveDstIndex = 1u << 3;
constexpr uint32_t kIncFiles = 1u << 4;
// The live mode takes bits 5 and 6 and the difference method bits 8 to 11. A wider value in either
// would run into the flags next to it.
constexpr unsigned kIncLiveShift = 5;
constexpr unsigned kIncMethodShift = 8;
constexpr uint32_t kIncDedup = 1u << 12;
constexpr uint32_t kIncMetadata = 1u << 13;

// Archive partition record flag: the partition was backed up raw.
constexpr uint16_t kArcPartRaw = 1u << 2;
// Bits 2 and 5 are kRecRaw and kRecNotCopied of vdarccore_backup.cpp. For a partition with either
// of them, no parent index is loaded.
constexpr uint16_t kArcPartNoParentIndex = (1u << 2) | (1u << 5);

// A handle's word of an installed Windows.
constexpr uint32_t kWindowsInstalled = 0x10000;
constexpr uint32_t kWindowsKinds = 0xF8;

const char* const kNotPassed = "Not passed to process";
const char* const kRawRequired = "Raw process is required";

uint64_t GB(CDisk* d) {
    // Size in sectors times sector size, rounded down to whole units of 2^30 bytes: 41943040
    // sectors of 512 bytes give 20. Smaller disks show as 0, so the value is good for log lines
    // only.
    return (d->GetSize() * uint64_t(d->GetSectorSize())) >> 30;
}

const char* DiskKind(CDisk* d) {
    if (d->IsDynamic()) {
        if (d->IsLdm()) {
            return "dynamic ldm";
        }
        if (d->IsLvm()) {
            return "dynamic lvm";
        }
        if (d->IsVmfs()) {
            return "dynamic vmfs";
        }
    }
    return "basic";
}

// Partitions are counted from 1 in the lines and the questions.
unsigned PartNo(CPartition* p) {
    return unsigned(p->GetPartNumber()) + 1;
}

// Collects the pointers first, so callers can count and index them. Extended partitions may be
// among them, and callers that want none filter them out.
std::vector<CPartition*> UsedParts(CDisk* d) {
    std::vector<CPartition*> list;
    for (CPartition* p = d->GetFirstNotFreePartitionEx(); p != nullptr;
         p = d->GetNextNotFreePartitionEx(p)) {
        list.push_back(p);
    }
    return list;
}

// A custom list's strings as a well-formed multi-string (empty for none).
std::string ListOf(CModelRoot* man, uint64_t id) {
    return id != 0 ? CopyEx_MaskList(man, id) : std::string();
}

std::string Merge(const std::string& a, const std::string& b) {
    return CopyEx_MergeMaskLists(a, b);
}

// One string as a multi-string.
std::string One(const char* text) {
    // "abc" becomes five bytes, the text and two NULs. A missing or empty text gives an empty
    // string, which Merge and the request builders treat as no list.
    if (text == nullptr || *text == '\0') {
        return {};
    }
    std::string s(text);
    s.push_back('\0');
    s.push_back('\0');
    return s;
}

// The n-th mask list stored behind an archive partition record (lengths in
// the record; the record's length bounds them).
std::string StoredList(const _VDArcPart* part, unsigned n) {
    if (part == nullptr) {
        return {};
    }
    // Held in 64 bits, so that adding up 32-bit lengths from a damaged record cannot wrap round
    // and slip past the bound below.
    const uint64_t lengths[] = {part->masks1Length, part->masks2Length, part->masks3Length,
                                part->masks4Length};
    uint64_t at = sizeof(_VDArcPart);
    // n counts from 0 here. With lengths 10, 0 and 6, n = 2 gives a start 10 bytes behind the
    // fixed part.
    for (unsigned i = 0; i < n; ++i) {
        at += lengths[i];
    }
    const uint64_t len = lengths[n];
    // Fewer than two bytes cannot hold the double NUL that ends a list, and a list reaching past
    // the record is not read.
    if (len < 2 || at + len > part->length) {
        return {};
    }
    const char* p = reinterpret_cast<const char*>(part) + at;
    // A list without its double NUL would let a later walk run on past its end, so it is treated
    // as absent.
    if (p[len - 1] != '\0' || p[len - 2] != '\0') {
        return {};
    }
    return std::string(p, size_t(len));
}

// Writes the handle into the first eight bytes and the object's id directly behind it. The place
// must have room for both.
void PutRef(uint8_t* at, CBaseObj* obj) {
    const uint64_t handle = obj->GetHandle();
    std::memcpy(at, &handle, sizeof handle);
    ObjID_tag id{};
    obj->GetID(&id);
    std::memcpy(at + 8, &id, sizeof id);
}

// Copies a value to an unaligned place in a request. The offset is not checked, so the buffer must
// have its full size beforehand.
template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Read locks taken on the partitions of a copy and given back at its end;
// a partition the copy replaced is no longer there to give back.
class HeldLocks {
public:
    HeldLocks() = default;
    // Two copies of this object would unlock the same partitions twice.
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    ~HeldLocks() { Release(); }

    // 0, or the first refusal with nothing of this call held.
    uint32_t Take(CDisk* disk, const std::vector<CPartition*>& parts, bool write) {
        const uint32_t r = disk->LockParts(write ? 2 : 0, parts);
        if (r != 0) {
            return r;
        }
        for (CPartition* p : parts) {
            // The handle is kept beside the pointer because the pointer may dangle by the time of
            // release.
            m_held.push_back({p, p->GetHandle()});
        }
        return 0;
    }
    void Release() {
        // Gives the locks back in the reverse order of taking them.
        for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
            // Looks the handle up first and merely compares the pointer. It is followed only if
            // the handle still leads to the same object.
            if (CBaseObj::FromHandle(it->handle) == it->part) {
                it->part->UnLockEx();
            }
        }
        // Emptying the list makes a second call harmless. That is needed, as ReleaseTarget, Run
        // and the destructor may all come to the same object.
        m_held.clear();
    }
    bool Empty() const { return m_held.empty(); }

private:
    struct Held {
        CPartition* part;
        uint64_t handle;
    };
    std::vector<Held> m_held;
};

struct VolumePair {
    CPartition* source;
    CPartition* target;
    // Unselected pairs are kept too, because CopyVolume also writes down the outcome of volumes it
    // skips.
    bool selected;
};

// The arguments of one call, borrowed throughout: the disks, lists and paths must stay alive until
// Run returns. A backup uses partDescs and diskDescs, a restore uses restoreDescs and perhaps
// targetDescs.
struct Args {
    CComputer* computer;
    CLogFile* log;
    uint32_t count;
    CDisk** physicalDisks;
    CDisk** virtualDisks;
    bool backup;
    bool increment;
    uint8_t rawPolicy;
    bool metadataOnly;
    bool flag7;
    bool excludeArchivePaths;
    PtrsList<_VDDiskBDesc>* diskDescs;
    PtrsList<_VDPartBDesc>* partDescs;
    uint64_t excludeMasksList;
    uint64_t excludeWritersList;
    const char* archiveFolderPath;
    const _STUB_FILE_INFO* indexLocation;
    const _STUB_FILE_INFO* parentIndexLocation;
    PtrsList<_VDPartRDesc>* restoreDescs;
    PtrsList<_VDTargetRDesc>* targetDescs;
    bool* bitLockerNote;
    uint8_t diffMethod;
    VD_Arc::VDArc* parentArchive;
    bool noInheritedMasks;
};

// What the descriptor of one partition says, in one form for both kinds.
struct PartView {
    // Stays false for a partition without a descriptor, which Decide then handles like an excluded
    // one.
    bool found = false;
    bool excluded = false;
    bool rawChosen = false;
    bool fileLevel = false;
    uint8_t liveMode = 0;
    bool dedup = false;
    bool customFs = false;
    uint8_t customFsType = 0;
    uint8_t hashPolicy = 0;
    // Restricted in a restore only, where the archive may hold no raw image of the partition.
    bool rawAllowed = true;
    bool bitLocker = false;
    bool skipData = false;
    bool esxiFix = false;
    uint64_t newSize = 0;
    const _VDArcPart* archivePart = nullptr;
    // When found is set, exactly one of b and r is filled: b in a backup, r in a restore.
    const _VDPartBDesc* b = nullptr;
    const _VDPartRDesc* r = nullptr;
};

// Aware copies through the file system, Raw copies the partition one to one, and Skip leaves it
// out.
enum class Decision { Skip, Aware, Raw };

// Does the work of one call. Run takes the passes in a fixed order, and each uses what earlier
// ones left behind: Classify sorts the disks into m_volumeDisks and m_basic, PairVolumes turns the
// former into m_volumes, and the two copy passes consume m_volumes and m_basic while sharing one
// progress value.
class DiskCopy {
public:
    explicit DiskCopy(const Args& a) : m_a(a) {}
    uint32_t Run();

private:
    bool Physical() const { return m_physical; }
    // Source and target swap sides between backup and restore. The passes use Src and Dst so that
    // they need not ask for the direction each time.
    CDisk* Src(uint32_t i) const { return m_a.backup ? m_a.physicalDisks[i] : m_a.virtualDisks[i]; }
    CDisk* Dst(uint32_t i) const { return m_a.backup ? m_a.virtualDisks[i] : m_a.physicalDisks[i]; }

    void BuildArchiveMask();
    uint32_t CheckPairs();
    uint32_t CopyLayouts();
    uint32_t Classify();
    uint32_t PairVolumes();
    uint32_t PairIncrement(CDisk* source, CDisk* target);
    uint32_t PairStructures(CDisk* source, CDisk* target);
    uint32_t CopyVolumes();
    uint32_t CopyVolume(const VolumePair& pair, uint32_t number, uint32_t total);
    uint32_t AfterVolumes();
    uint32_t CopyBasicDisks();
    uint32_t CopyBasicDisk(CDisk* source, CDisk* target, uint32_t number, uint32_t total);
    uint32_t BackupDiskOutcome(CDisk* source, CDisk* target, bool anyLogical);

    PartView View(CPartition* p);
    Decision Decide(const PartView& v, CPartition* source, CPartition* target, CDisk* questionDisk,
                    const char** reason, bool* fsCouldWork);
    std::vector<uint8_t> CopyRequest(const PartView& v, CPartition* source, CPartition* target,
                                     bool raw, bool fsCouldWork);
    std::vector<uint8_t> IncrementRequest(const PartView& v, CPartition* source,
                                          CPartition* target);
    void NoteBitLocker(const PartView& v, CPartition* target);
    void MarkTargetUnformatted(CDisk* target);
    const _VDTargetRDesc* TargetDesc(CDisk* target) const;

    Args m_a;
    CModelRoot* m_man = nullptr;
    bool m_physical = false;
    // Starts as the caller's policy. An answer that holds for all partitions changes it for the
    // rest of the call.
    uint8_t m_policy = 0;
    std::string m_archiveMask;
    HeldLocks m_sourceLocks;
    // Restore targets, held from the check until their copy begins.
    std::vector<std::pair<CDisk*, std::unique_ptr<HeldLocks>>> m_targetLocks;
    // Lets go of one restore target just before the copy engine needs it, while the targets still
    // waiting stay locked.
    void ReleaseTarget(CDisk* target) {
        for (auto& [disk, held] : m_targetLocks) {
            if (disk == target) {
                held->Release();
            }
        }
    }

    // The disks that take part in volume copies, for finding the partitions of a volume that spans
    // several disks.
    PtrsList<CDisk> m_volSrcDisks, m_volDstDisks;
    std::vector<std::pair<CDisk*, CDisk*>> m_basic;
    std::vector<std::pair<CDisk*, CDisk*>> m_volumeDisks;
    std::vector<VolumePair> m_volumes;
    // The volumes that count for the progress. Together with the basic disks they divide the 100
    // percent.
    uint32_t m_selected = 0;
    // Counts the copies that really happened. If it is still zero at the end, Run turns success
    // into an error.
    uint32_t m_processed = 0;
    float m_share = 0;
    float m_progress = 0;
};

// --- the archive mask -------------------------------------------------------

void DiskCopy::BuildArchiveMask() {
    // The mask keeps a backup from picking up archives as ordinary data. A restore has no use for
    // it.
    if (!m_a.backup) {
        return;
    }
    // The folder of this archive is masked whatever the settings say. The known archive paths and
    // job folders below need both the caller's flag and the user's setting.
    if (m_a.archiveFolderPath != nullptr) {
        char path[1024] = {};
        std::snprintf(path, sizeof path, "%s", m_a.archiveFolderPath);
        (void)m_man->GetPartByPath(path, 1);
        m_archiveMask = One(path);
    }
    const uint64_t settings = CModelRoot::GetLayout()->u64(layout::kOffOptions64);
    if (m_a.excludeArchivePaths && (settings & kNoArchiveFiles) != 0) {
        char* paths = nullptr;
        if (VD_ArcSupp::VD_ArcSupp_ArchiveDB_GetVDArcPaths(&paths) && paths != nullptr) {
            std::string list;
            // Steps from string to string until it meets the empty one that ends the list.
            for (const char* s = paths; *s != '\0'; s += std::strlen(s) + 1) {
                list = Merge(list, One(s));
            }
            m_archiveMask = Merge(m_archiveMask, list);
        }
        // Runs whether or not the query gave anything; delete[] on a null pointer does nothing.
        delete[] paths;
        PtrsList<_STUB_FILE_INFO> jobs;
        if (Stub_JobSupp::Stub_JobSupp_GetJobDirsList(m_man, &jobs, m_a.log) == 0) {
            for (_STUB_FILE_INFO* f : jobs) {
                // One byte more than the field, so a path that fills it completely is still
                // terminated.
                char path[sizeof f->path + 1] = {};
                std::memcpy(path, f->path, sizeof f->path);
                m_archiveMask = Merge(m_archiveMask, One(path));
            }
        }
    }
}

// --- pass 1 -----------------------------------------------------------------

uint32_t DiskCopy::CheckPairs() {
    // Everything that can be refused up front is checked here, pair by pair, before a layout or a
    // volume is touched.
    for (uint32_t i = 0; i < m_a.count; ++i) {
        CDisk* s = Src(i);
        CDisk* t = Dst(i);
        // An increment may have a target without a source, as when a disk of the chain is not
        // there now. The later passes step over such a pair.
        if (s == nullptr && m_a.increment && t != nullptr) {
            continue;
        }
        if (s == nullptr || t == nullptr || !CDisk::Valid(s) || !CDisk::Valid(t)) {
            return ORV_ERROR(api::kEngBadParam);
        }
        if (!m_a.increment) {
            VD_ArcSuppOp::VD_ArcSuppOp_LogOk(
                m_a.log, "Prepare to copy %s %s disk %u (%llu GB) to disk %u (%llu GB) (%u of %u)",
                DiskKind(s), s->DiskType == kDiskGpt ? "gpt" : "mbr", s->GetDiskNumber(),
                static_cast<unsigned long long>(GB(s)), t->GetDiskNumber(),
                static_cast<unsigned long long>(GB(t)), i + 1, m_a.count);
        }
        // Locks are taken only when writing is enabled. With it disabled the call works on the
        // model alone.
        if (Physical()) {
            if (m_a.backup) {
                std::vector<CPartition*> parts;
                bool anyRaw = false;
                for (CPartition* p : UsedParts(s)) {
                    const _VDPartBDesc* d =
                        VD_ArcCore_GetPartDesc(m_a.partDescs, p, nullptr, nullptr, nullptr);
                    if (d == nullptr || (d->flags & kPartBSkipped) != 0) {
                        continue;
                    }
                    const unsigned live = (d->flags >> kPartBLiveShift) & 3u;
                    // A file-level partition with a live file system can be read without a lock,
                    // unless its live mode is 2. It is left out of the locking and of the raw test
                    // as well.
                    if ((d->flags & kPartBFileLevel) != 0 && live != 2 &&
                        p->IsLiveFsAvailable(nullptr)) {
                        continue;
                    }
                    anyRaw = anyRaw || (d->flags & kPartBRaw) != 0;
                    if (!p->IsExtended()) {
                        parts.push_back(p);
                    }
                }
                // The read locks are held until the copy ends; where they
                // cannot be had, a frozen file system may stand in.
                if (!parts.empty() && m_sourceLocks.Take(s, parts, false) != 0) {
                    // With no raw partition among those to lock, the check may also accept a
                    // freeze: 1 | 0x20 | 0x40 = 0x61 with VSS, 0x41 without. One raw partition
                    // leaves plain 1 for the whole disk. When the check passes, the copy goes on
                    // without locks held from here.
                    unsigned mode = 1;
                    if (!anyRaw) {
                        // The freeze is asked of each partition; no snapshot service
                        // exists below the engine entry.
                        mode |= (VSS_IsSupported() != 0 ? 0x20u : 0u) | 0x40u;
                    }
                    if (s->CheckLockParts(mode, parts) != 0) {
                        const uint32_t r = ORV_ERROR(kLockFailed);
                        VD_LOG_FAILED(m_a.log, r, "Check lock source disk %u", s->GetDiskNumber());
                        return r;
                    }
                }
            } else {
                // A restore overwrites its target, so it takes write locks on all used partitions,
                // extended ones included. If that fails, the locks on earlier targets are released
                // when the copy object goes.
                auto held = std::make_unique<HeldLocks>();
                const std::vector<CPartition*> parts = UsedParts(t);
                if (!parts.empty() && held->Take(t, parts, true) != 0) {
                    const uint32_t r = ORV_ERROR(kLockFailed);
                    VD_LOG_FAILED(m_a.log, r, "Check lock target disk %u", t->GetDiskNumber());
                    return r;
                }
                // Ownership moves to the member list, which keeps the target locked until its own
                // copy is about to begin.
                m_targetLocks.emplace_back(t, std::move(held));
            }
        }
        // An equal size passes. Increments and restores are not measured here.
        if (m_a.backup && !m_a.increment && t->GetSize() < s->GetSize()) {
            const uint32_t r = kTargetTooSmall;
            VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(m_a.log);
            VD_ArcSuppOp::VD_ArcSuppOp_Log(
                m_a.log,
                "!!!Size of the target disk %u (%llu GB) is less than source disk %u (%llu GB) "
                "... Failed (Result = 0x%x, \"%s\", line %d)\n",
                t->GetDiskNumber(), static_cast<unsigned long long>(GB(t)), s->GetDiskNumber(),
                static_cast<unsigned long long>(GB(s)), r,
                VD_ArcSuppOp::VD_ArcSuppOp_LogLocation(__FILE__).c_str(), __LINE__);
            return r;
        }
    }
    return 0;
}

// --- pass 2: layouts of dynamic disks ---------------------------------------

uint32_t DiskCopy::CopyLayouts() {
    if (Physical()) {
        CStub1Teletype(0, uint32_t(kMessageUpdating));
    }
    for (uint32_t i = 0; i < m_a.count; ++i) {
        CDisk* s = Src(i);
        CDisk* t = Dst(i);
        // Two basic disks need nothing in this pass, as CopyDiskEx deals with their layout. One
        // dynamic side is enough to need it.
        if (s == nullptr || t == nullptr || (!s->IsDynamic() && !t->IsDynamic())) {
            continue;
        }
        const char* kind = s->IsDynamic() ? "dynamic" : "basic";
        uint32_t r = CComputer::CopyDiskExtents(s, t);
        if (r != 0) {
            VD_LOG_FAILED(m_a.log, r, "Copy layout of %s disk %u to dynamic disk %u", kind,
                          s->GetDiskNumber(), t->GetDiskNumber());
            return r;
        }
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(m_a.log, "Copy layout of %s disk %u to dynamic disk %u",
                                         kind, s->GetDiskNumber(), t->GetDiskNumber());
        // With writing disabled the target's model is brought to the source's layout by hand, so
        // that the later passes find matching volumes in it.
        if (!Physical()) {
            r = t->CopyLayout(s);
            // A basic source over a dynamic target: the target's model is emptied and turned into
            // a basic MBR disk.
            if (r == 0 && !s->IsDynamic()) {
                t->DeleteAllPartitions(1);
                r = t->ConvertToBasicMbr(4, 0, 1);
            }
            if (r != 0) {
                return r;
            }
        }
    }
    return 0;
}

// --- pass 3: classes --------------------------------------------------------

void DiskCopy::MarkTargetUnformatted(CDisk* target) {
    // The volumes of the target no longer hold what their old file system said once the layout has
    // been replaced, so they are marked unformatted until the copy fills them. A real restore
    // dismounts the disk first.
    if (Physical()) {
        if (!m_a.backup) {
            target->Dismount();
        }
        for (CPartition* p : UsedParts(target)) {
            if (p->IsFormatted() && CDynamicVolume::Valid(p)) {
                static_cast<CDynamicVolume*>(p)->MarkUnformatted();
            }
        }
        return;
    }
    for (CBaseObj* o = target->GetHead(); o != nullptr; o = target->GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        // Cuts the model object off from the partition on the real disk, since this branch runs
        // with writing disabled.
        p->SetPhysicalPartition(nullptr);
        if (!p->IsFreeSpace() && CDynamicVolume::Valid(p)) {
            static_cast<CDynamicVolume*>(p)->MarkUnformatted();
        }
    }
}

uint32_t DiskCopy::Classify() {
    // The disks belong to the caller. Lists that owned them would delete them together with this
    // object.
    m_volSrcDisks.SetOwnsItems(false);
    m_volDstDisks.SetOwnsItems(false);
    for (uint32_t i = 0; i < m_a.count; ++i) {
        CDisk* s = Src(i);
        CDisk* t = Dst(i);
        // Pass 1 let through only an increment's pair without a source.
        if (s == nullptr || t == nullptr) {
            continue;
        }
        // An increment goes volume by volume even on basic disks, because each volume is compared
        // with its own parent copy. Otherwise the source alone decides: a basic source on a
        // dynamic target counts as basic.
        if (s->IsDynamic() || m_a.increment) {
            m_volSrcDisks.AddTail(s);
            m_volDstDisks.AddTail(t);
            m_volumeDisks.emplace_back(s, t);
            // The targets of an increment are left as they are; marking them would drop what the
            // model knows of their volumes.
            if (!m_a.increment) {
                MarkTargetUnformatted(t);
            }
        } else {
            m_basic.emplace_back(s, t);
        }
    }
    return 0;
}

// --- descriptors and decisions ----------------------------------------------

PartView DiskCopy::View(CPartition* p) {
    PartView v;
    if (m_a.backup) {
        const _VDPartBDesc* d = VD_ArcCore_GetPartDesc(m_a.partDescs, p, nullptr, nullptr, m_a.log);
        // The empty view has found unset, so the partition is skipped and not treated as an error.
        if (d == nullptr) {
            return v;
        }
        v.found = true;
        v.b = d;
        v.excluded = (d->flags & kPartBSkipped) != 0;
        // A raw choice is ignored for an increment, which has no raw form: such a partition is
        // either compared through its file system or skipped.
        v.rawChosen = !m_a.increment && (d->flags & kPartBRaw) != 0;
        v.fileLevel = (d->flags & kPartBFileLevel) != 0;
        v.liveMode = uint8_t((d->flags >> kPartBLiveShift) & 3u);
        v.dedup = (d->flags & kPartBDedup) != 0;
        // A file system type of one's own makes sense only when files are copied one by one, so
        // without file level the flag is dropped.
        v.customFs = v.fileLevel && (d->flags & kPartBCustomFs) != 0;
        v.customFsType = d->customFsType;
        v.hashPolicy = uint8_t((d->flags >> kPartBHashShift) & 3u);
        v.esxiFix = (d->flags & kPartBEsxiFix) != 0;
        v.archivePart = d->archivePart;
        return v;
    }
    const _VDPartRDesc* d = VD_ArcCore_GetPartDesc(m_a.restoreDescs, p, nullptr, nullptr, m_a.log);
    if (d == nullptr) {
        return v;
    }
    v.found = true;
    v.r = d;
    v.excluded = (d->flags & kPartRSkipped) != 0;
    v.rawChosen = (d->flags & kPartRRaw) != 0;
    v.fileLevel = (d->flags & kPartRFileLevel) != 0;
    v.dedup = (d->flags & kPartRDedup) != 0;
    v.customFs = v.fileLevel && (d->flags & kPartRFsDiffers) != 0;
    v.customFsType = d->customFsType;
    v.bitLocker = (d->flags & kPartRBitLocker) != 0;
    v.skipData = (d->flags & kPartRSkipData) != 0;
    v.esxiFix = (d->flags & kPartREsxiFix) != 0;
    v.newSize = d->newSize;
    v.archivePart = d->archivePart;
    // An archive made through the file system does not hold the partition one to one, so raw
    // restoring is allowed only where the record says it was stored raw. Without an archive record
    // there is no such limit.
    v.rawAllowed = d->archivePart == nullptr || (d->archivePart->flags & kArcPartRaw) != 0;
    return v;
}

Decision DiskCopy::Decide(const PartView& v, CPartition* source, CPartition* target,
                          CDisk* questionDisk, const char** reason, bool* fsCouldWork) {
    *fsCouldWork = false;
    *reason = nullptr;
    // The order of the tests matters: exclusion beats everything, then an explicit raw choice,
    // then what the file system allows, and only what is left goes to the policy and finally to
    // the user.
    if (!v.found || v.excluded) {
        *reason = kNotPassed;
        return Decision::Skip;
    }
    // Also worked out for partitions copied raw by choice, because the callers pick other options
    // for a raw copy whose file system could have been read.
    const bool aware = !source->IsProcessOneToOne(true);
    *fsCouldWork = aware;
    if (v.rawChosen) {
        return Decision::Raw;
    }
    if (aware) {
        return Decision::Aware;
    }
    *reason = kRawRequired;
    // Dedup, file-level, increment and metadata-only copies all depend on the file system. Raw
    // cannot stand in for them, so the partition is left out without a question.
    if (v.dedup || v.fileLevel || m_a.increment || m_a.metadataOnly) {
        return Decision::Skip;
    }
    // With writing disabled nobody is asked; the pass goes on as if the copy were possible.
    if (!Physical()) {
        *reason = nullptr;
        return Decision::Aware;
    }
    // Policy 2 refuses raw processing for all and policy 1 accepts it for all, both without a
    // question. rawAllowed is tested first, so policy 1 cannot force what the archive does not
    // hold.
    if (!v.rawAllowed || m_policy == 2) {
        return Decision::Skip;
    }
    if (m_policy == 1) {
        *reason = nullptr;
        return Decision::Raw;
    }
    // Basic disks are decided before they have target partitions, so the question then names the
    // source partition.
    CPartition* named = target != nullptr ? target : source;
    char text[512];
    const char* format = getMessage(kMessageRaw);
    std::snprintf(text, sizeof text, format != nullptr ? format : "%u %u %X", PartNo(named),
                  unsigned(questionDisk->GetDiskNumber()), unsigned(named->GetType()));
    _CRIT_MESSAGE question{text, kRawButtons};
    // Without a handler the answer counts as 0, and the partition is skipped.
    const int32_t answer =
        CritAns != nullptr ? CritAns(273, reinterpret_cast<int32_t*>(&question)) : 0;
    switch (answer) {
        case 0:
            return Decision::Skip;
        case 1:
            *reason = nullptr;
            return Decision::Raw;
        // Answers 2 and 3 hold for every later partition of this call, as they change the policy
        // itself.
        case 2:
            m_policy = 1;
            *reason = nullptr;
            return Decision::Raw;
        case 3:
            m_policy = 2;
            return Decision::Skip;
        // Any other answer tries the copy through the file system after all.
        default:
            *reason = nullptr;
            return Decision::Aware;
    }
}

void DiskCopy::NoteBitLocker(const PartView& v, CPartition* target) {
    // The note belongs to a restore with writing disabled, a trial run that tells the caller
    // beforehand. File-level restores do not raise it.
    if (m_a.backup || Physical() || m_a.bitLockerNote == nullptr || v.fileLevel || !v.bitLocker) {
        return;
    }
    // Basic disks pass no target and so raise the note whenever the descriptor has its BitLocker
    // bit. The note is set here but not cleared, so one partition is enough for the whole call.
    if (target == nullptr || !target->IsEncryptedByBitlocker()) {
        *m_a.bitLockerNote = true;
    }
}

// The mask lists of one volume: exclude masks, exclude writers, copy masks.
struct Lists {
    std::string excludes, writers, copies;
};

std::vector<uint8_t> DiskCopy::CopyRequest(const PartView& v, CPartition* source,
                                           CPartition* target, bool raw, bool fsCouldWork) {
    Lists l;
    // A restore passes no lists at all. A backup merges the partition's own list with the
    // archive-wide one and, for the excludes, with the archive mask.
    if (m_a.backup && v.b != nullptr) {
        l.excludes =
            Merge(Merge(ListOf(m_man, v.b->excludeMasks), ListOf(m_man, m_a.excludeMasksList)),
                  m_archiveMask);
        l.writers =
            Merge(ListOf(m_man, v.b->excludeWriters), ListOf(m_man, m_a.excludeWritersList));
        if (v.fileLevel) {
            l.copies = ListOf(m_man, v.b->fileMasks);
        }
    }
    const size_t fixed = _COPY_INFO::kOffExcludeMasks;
    // Fixed part, the three lists and one spare zero byte: lists of 12, 0 and 5 bytes need 18
    // beyond the fixed part.
    std::vector<uint8_t> b(fixed + l.excludes.size() + l.writers.size() + l.copies.size() + 1, 0);
    auto* info = reinterpret_cast<_COPY_INFO*>(b.data());
    PutRef(b.data() + _COPY_INFO::kOffSource, source);
    PutRef(b.data() + _COPY_INFO::kOffTarget, target);
    uint64_t o = W::kCopyOverDynamicPart | W::kCopyOverBasicPart;
    if (raw) {
        o |= W::kPartRawCopy;
    }
    if (m_a.backup) {
        // The boot fixups are left out of a backup. A restore applies them, except when it copies
        // metadata alone.
        o |= W::kVSSCopy | W::kNoBootFixups | W::kHddMetaIDCopy;
        b[_COPY_INFO::kOffHBOptions] = VD_ArcSupp::VD_ArcSupp_GetHpOptions(raw && fsCouldWork);
        // File level, dedup and metadata only exclude one another, and the first that applies
        // wins.
        if (v.fileLevel) {
            o |= W::kFileLevel | (m_a.flag7 ? W::kSyncFiles : 0) |
                 (uint64_t(v.liveMode) << W::kSrcLiveFsShift);
            if (v.customFs) {
                o |= W::kCustomFsType;
            }
        } else if (v.dedup) {
            o |= W::kDedupCopy;
        } else if (m_a.metadataOnly) {
            o |= W::kCopyMetadataOnly;
        }
        // The GUID stored with the index is the one CreateVDArcPart later puts into the archive
        // record. It must already be set now, since a zero one would be replaced in the record and
        // the index could not be found by it again.
        if (m_a.indexLocation != nullptr && v.b != nullptr) {
            o |= W::kSaveDstIndexFile;
            std::memcpy(b.data() + _COPY_INFO::kOffTargetIndex, m_a.indexLocation,
                        _COPY_INFO::kFileInfoSize);
            std::memcpy(b.data() + kCopyDstSignature, &v.b->guid, 8);
        }
    } else {
        if (v.fileLevel) {
            o |= W::kFileLevel;
            if (v.customFs) {
                o |= W::kCustomFsType;
            }
        } else if (v.dedup) {
            o |= W::kDedupCopy | W::kDedupRestore;
            // A dedup restore reads the index written by the backup and finds the partition's part
            // by the GUID from the archive record.
            if (m_a.indexLocation != nullptr && v.archivePart != nullptr) {
                o |= W::kUseSrcIndexFile;
                std::memcpy(b.data() + kCopySrcIndex, m_a.indexLocation, _COPY_INFO::kFileInfoSize);
                std::memcpy(b.data() + kCopySrcSignature, &v.archivePart->guid, 8);
            }
        } else if (m_a.metadataOnly) {
            o |= W::kCopyMetadataOnly | W::kNoBootFixups;
        }
        if (v.skipData) {
            o |= W::kSkipRegistryFixups;
        }
        if (v.esxiFix) {
            o |= W::kEsxiFixup;
        }
        // The identity stays when the archive came from this very disk.
        CDisk* sd = source->GetDisk();
        CDisk* td = target->GetDisk();
        // An empty disk GUID proves nothing and is ruled out first. The last test keeps a
        // partition from getting a GUID that another one already has.
        if (sd != nullptr && td != nullptr && sd->DiskType == kDiskGpt &&
            td->DiskType == kDiskGpt && !CModelRoot::IsEmptyGUID(sd->GetDiskGptGUID()) &&
            CModelRoot::AreGUIDsEqual(sd->GetDiskGptGUID(), td->GetDiskGptGUID()) &&
            target->IsGptGUIDUnique(source->GetVolumeGptGUID(), 1)) {
            o |= W::kHddMetaIDCopy;
        }
    }
    SetCopyOptions(info, o);
    // 0xFF says that no file system type was chosen, since 0 could be taken for a type.
    b[_COPY_INFO::kOffCustomFs] = v.customFs ? v.customFsType : uint8_t(0xFF);
    info->set_u32(_COPY_INFO::kOffExcludeLength, uint32_t(l.excludes.size()));
    info->set_u32(_COPY_INFO::kOffWritersLength, uint32_t(l.writers.size()));
    info->set_u32(_COPY_INFO::kOffCopyMasksLength, uint32_t(l.copies.size()));
    size_t at = fixed;
    // The lists must follow in the order of the three lengths above, as there are no separators
    // between them.
    for (const std::string* s : {&l.excludes, &l.writers, &l.copies}) {
        std::memcpy(b.data() + at, s->data(), s->size());
        at += s->size();
    }
    return b;
}

std::vector<uint8_t> DiskCopy::IncrementRequest(const PartView& v, CPartition* source,
                                                CPartition* target) {
    // The parent's lists are used only if the caller did not turn that off and the partition has a
    // record in the parent.
    const bool inherit = !m_a.noInheritedMasks && v.archivePart != nullptr;
    Lists l;
    if (v.b != nullptr) {
        // The partition's own list comes first, else the one stored in the parent; the
        // archive-wide list and the archive mask are added in either case. With no own list, a
        // stored "*.tmp" and an archive-wide "*.bak" exclude both.
        l.excludes = ListOf(m_man, v.b->excludeMasks);
        if (l.excludes.empty() && inherit) {
            l.excludes = StoredList(v.archivePart, 0);
        }
        l.excludes = Merge(Merge(l.excludes, ListOf(m_man, m_a.excludeMasksList)), m_archiveMask);
        l.writers = ListOf(m_man, v.b->excludeWriters);
        if (l.writers.empty() && inherit) {
            l.writers = StoredList(v.archivePart, 1);
        }
        l.writers = Merge(l.writers, ListOf(m_man, m_a.excludeWritersList));
        if (v.fileLevel) {
            l.copies = ListOf(m_man, v.b->fileMasks);
            if (l.copies.empty() && inherit) {
                l.copies = StoredList(v.archivePart, 2);
            }
        }
    }
    std::vector<uint8_t> b(kIncListsAt + l.excludes.size() + l.writers.size() + l.copies.size() + 1,
                           0);
    PutRef(b.data() + MI::kOffSource, source);
    PutRef(b.data() + MI::kOffTarget, target);
    // Cut to four bits so that it cannot spill over: method 3 gives 0x300.
    uint32_t flags = uint32_t(m_a.diffMethod & 0xFu) << kIncMethodShift;
    if (v.fileLevel) {
        // File level with live mode 1 gives 0x10 | 0x20 = 0x30.
        flags |= kIncFiles | (uint32_t(v.liveMode) << kIncLiveShift);
    } else if (v.dedup) {
        flags |= kIncDedup;
    } else if (m_a.metadataOnly) {
        flags |= kIncMetadata;
    }
    if (m_a.indexLocation != nullptr && v.b != nullptr) {
        // Saves the new index under this partition's GUID, so that the next increment can load it
        // as its parent index.
        flags |= kIncSaveDstIndex;
        std::memcpy(b.data() + MI::kOffTargetIndex, m_a.indexLocation, sizeof(_STUB_FILE_INFO));
        std::memcpy(b.data() + kIncTargetSignature, &v.b->guid, 8);
    }
    // The parent's index speeds nothing up for a raw or uncopied partition and is not asked for
    // there; the request then goes without kIncLoadSrcIndex.
    if (m_a.parentIndexLocation != nullptr && v.archivePart != nullptr &&
        (v.archivePart->flags & kArcPartNoParentIndex) == 0) {
        flags |= kIncLoadSrcIndex;
        std::memcpy(b.data() + MI::kOffSourceIndex, m_a.parentIndexLocation,
                    sizeof(_STUB_FILE_INFO));
        std::memcpy(b.data() + kIncSourceSignature, &v.archivePart->guid, 8);
    }
    // The field has 16 bits and the highest flag in use is bit 13, so the cast loses nothing.
    Put<uint16_t>(b, MI::kOffIncFlags, uint16_t(flags));
    // The lists follow the fixed part in the engine's order: exclude masks,
    // writers, then the file masks.
    Put<uint32_t>(b, MI::kOffExcludeLength, uint32_t(l.excludes.size()));
    Put<uint32_t>(b, MI::kOffWritersLength, uint32_t(l.writers.size()));
    Put<uint32_t>(b, MI::kOffFileMasksLength, uint32_t(l.copies.size()));
    // The buffer was sized from kIncListsAt, so this start must not lie beyond it.
    size_t at = MI::kOffExcludeMasks;
    for (const std::string* s : {&l.excludes, &l.writers, &l.copies}) {
        std::memcpy(b.data() + at, s->data(), s->size());
        at += s->size();
    }
    return b;
}

// --- volumes ----------------------------------------------------------------

uint32_t DiskCopy::PairIncrement(CDisk* source, CDisk* target) {
    // Finds the target by the parent's record, not by position. The source disk may have changed
    // since the last backup, while the start noted in the archive still fits the virtual disk.
    for (CPartition* p : UsedParts(source)) {
        if (p->IsExtended()) {
            continue;
        }
        _VDPartBDesc* d = VD_ArcCore_GetPartDesc(m_a.partDescs, p, nullptr, nullptr, m_a.log);
        // A partition without a descriptor is passed over and does not fail the increment.
        if (d == nullptr) {
            continue;
        }
        if ((d->flags & kPartBSkipped) != 0) {
            // A skipped partition does not reach CopyVolume, which writes the outcomes, so it is
            // marked as settled here.
            d->flags |= kPartBHandled;
            continue;
        }
        if (p->IsDynamic()) {
            if (!CDynamicVolume::Valid(p)) {
                return ORV_ERROR(kBioErrInternal);
            }
            std::unique_ptr<CPartition*[]> parts(
                static_cast<CDynamicVolume*>(p)->GetVolumePartitions(&m_volSrcDisks));
            if (!parts || parts[0] == nullptr || !CPartition::Valid(parts[0])) {
                return ORV_ERROR(kBioErrInternal);
            }
            // A dynamic volume may consist of several partitions. Only its first one makes a pair,
            // so the volume is copied once.
            if (parts[0] != p) {
                continue;
            }
        }
        const _VDArcPart* arc = d->archivePart;
        if (arc == nullptr) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        const uint64_t flags = arc->source.u64(_VDPartHandle::kOffFlags);
        if ((flags & (VD_Arc::kVDPartExtended | VD_Arc::kVDPartFree)) != 0) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        // The virtual disk keeps the starts of the source. A start with no usable partition behind
        // it means that the archive and its disk do not belong together.
        CPartition* t = target->GetPartByStart(arc->source.u64(_VDPartHandle::kOffStart));
        if (t == nullptr || t->IsExtended() || t->IsFreeSpace()) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        m_volumes.push_back({p, t, true});
        ++m_selected;
    }
    return 0;
}

uint32_t DiskCopy::PairStructures(CDisk* source, CDisk* target) {
    // Compares both disks partition by partition in order. Any difference stops the whole call,
    // since copying by position would then put a volume into the wrong place.
    const std::vector<CPartition*> from = UsedParts(source);
    const std::vector<CPartition*> to = UsedParts(target);
    const size_t n = from.size();
    bool differ = n != to.size();
    for (size_t i = 0; i < n && !differ; ++i) {
        CPartition* s = from[i];
        CPartition* t = to[i];
        if (s->IsExtended() && t->IsExtended()) {
            continue;
        }
        const PartView v = View(s);
        const bool selected = v.found && !v.excluded;
        // A restore with writing disabled does not compare partitions that were not chosen, so a
        // difference in them does no harm.
        if (!m_a.backup && !Physical() && !selected) {
            continue;
        }
        if (s->IsDynamic() && t->IsDynamic()) {
            if (!CDynamicVolume::Valid(s) || !CDynamicVolume::Valid(t)) {
                differ = true;
                break;
            }
            auto* sv = static_cast<CDynamicVolume*>(s);
            auto* tv = static_cast<CDynamicVolume*>(t);
            const bool sameKind = (s->IsLdm() && t->IsLdm()) || (s->IsLvm() && t->IsLvm()) ||
                                  (s->IsVmfs() && t->IsVmfs());
            if (!sameKind || sv->GetVolumeDynType() != tv->GetVolumeDynType()) {
                differ = true;
                break;
            }
            // LVM volumes carry their identity as text, the other kinds as a GUID. A missing
            // identity counts as a difference, because two unknown volumes cannot be called equal.
            if (s->IsLvm()) {
                const char* a = sv->GetVolumeUUID();
                const char* b = tv->GetVolumeUUID();
                if (a == nullptr || b == nullptr || *a == '\0' || std::strcmp(a, b) != 0) {
                    differ = true;
                    break;
                }
            } else {
                const uint8_t* a = s->GetVolumeDynGUID();
                if (CModelRoot::IsEmptyGUID(a) ||
                    !CModelRoot::AreGUIDsEqual(a, t->GetVolumeDynGUID())) {
                    differ = true;
                    break;
                }
            }
            std::unique_ptr<CPartition*[]> sp(sv->GetVolumePartitions(&m_volSrcDisks));
            std::unique_ptr<CPartition*[]> tp(tv->GetVolumePartitions(&m_volDstDisks));
            if (!sp || !tp || sp[0] == nullptr || tp[0] == nullptr) {
                differ = true;
                break;
            }
            const bool sFirst = sp[0] == s;
            const bool tFirst = tp[0] == t;
            // Both sides must stand at the same point of their volume: a first partition facing a
            // later one means that the parts are arranged differently.
            if (sFirst != tFirst) {
                differ = true;
                break;
            }
            // The later parts of a volume have been compared, but the volume was already paired at
            // its first one.
            if (!sFirst) {
                continue;
            }
        } else if (s->IsDynamic() != t->IsDynamic()) {
            differ = true;
            break;
        }
        // The pair is kept even if it was not chosen, but only chosen ones count for the progress.
        m_volumes.push_back({s, t, selected});
        if (selected) {
            ++m_selected;
        }
    }
    if (differ) {
        const uint32_t r = ORV_ERROR(kBioErrInternal);
        VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(m_a.log);
        VD_ArcSuppOp::VD_ArcSuppOp_Log(
            m_a.log,
            "!!!Error: Dynamic disks structure compare ... Failed (disk %u and disk %u) (Result = "
            "0x%x, \"%s\", line %d)\n",
            source->GetDiskNumber(), target->GetDiskNumber(), r,
            VD_ArcSuppOp::VD_ArcSuppOp_LogLocation(__FILE__).c_str(), __LINE__);
        return r;
    }
    return 0;
}

uint32_t DiskCopy::PairVolumes() {
    // Stops at the first failure, so no volume is copied unless every disk could be paired.
    for (auto& [s, t] : m_volumeDisks) {
        const uint32_t r = m_a.increment ? PairIncrement(s, t) : PairStructures(s, t);
        if (r != 0) {
            return r;
        }
    }
    if (!m_a.increment && !m_volumeDisks.empty() && m_a.log != nullptr) {
        VD_ArcSuppOp::VD_ArcSuppOp_Log(m_a.log,
                                       "Dynamic disks structure compare ... Ok (%u volumes to "
                                       "copy)\n\n",
                                       unsigned(m_volumes.size()));
    }
    return 0;
}

uint32_t DiskCopy::CopyVolume(const VolumePair& pair, uint32_t number, uint32_t total) {
    CPartition* source = pair.source;
    CPartition* target = pair.target;
    // Pins the display to the progress reached so far, until the copy sets its own range.
    stub1PutStatPercentLimits(m_progress, m_progress);
    const PartView v = View(source);
    const char* marker = m_a.increment ? " (incremental)" : "";
    const char* kind = VD_ArcCore_VolumeKind(source);
    // A question to the user names the real disk: the source in a backup, the target in a restore.
    CDisk* questionDisk = m_a.backup ? source->GetDisk() : target->GetDisk();
    const char* reason = nullptr;
    bool fsCouldWork = false;
    const Decision what = Decide(v, source, target, questionDisk, &reason, &fsCouldWork);
    const bool excluded = !v.found || v.excluded;
    uint32_t r = 0;
    if (what == Decision::Skip) {
        VD_ArcSuppOp::VD_ArcSuppOp_LogSkipped(
            m_a.log, reason, "Copy%s %s volume %u of disk %u (%u of %u)", marker, kind,
            PartNo(source), source->GetDiskNumber(), number, total);
    } else {
        NoteBitLocker(v, target);
        const float low = m_progress;
        // The volume's slice of the whole. With a share of 25 and two volumes done, it runs from
        // 50 to 75.
        const float high = m_progress + m_share;
        if (m_a.increment) {
            std::vector<uint8_t> b = IncrementRequest(v, source, target);
            r = m_a.computer->CopyPartitionIncrement(
                reinterpret_cast<_MAKE_INCREMENT_INFO*>(b.data()), source, target, nullptr, low,
                high);
        } else {
            std::vector<uint8_t> b =
                CopyRequest(v, source, target, what == Decision::Raw, fsCouldWork);
            // The engine may replace the target partition by a new object. Going on with the old
            // pointer would write the wrong target into the descriptor.
            CPartition* made = target;
            r = m_a.computer->CopyPartition(reinterpret_cast<const _COPY_INFO*>(b.data()), b.size(),
                                            &made, 1, 0, 0, 0, low, high);
            if (r == 0 && made != nullptr) {
                target = made;
            }
        }
        if (r != 0) {
            VD_LOG_FAILED(m_a.log, r, "Copy%s %s volume %u of disk %u (%u of %u)", marker, kind,
                          PartNo(source), source->GetDiskNumber(), number, total);
            return r;
        }
        ++m_processed;
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(m_a.log, "Copy%s %s volume %u of disk %u (%u of %u)%s",
                                         marker, kind, PartNo(source), source->GetDiskNumber(),
                                         number, total, what == Decision::Raw ? " (raw)" : "");
    }
    // In a trial restore the target is only a model, so it is cut off from the physical file
    // system again.
    if (!m_a.backup && !Physical() && CDynamicVolume::Valid(target)) {
        static_cast<CDynamicVolume*>(target)->SetPhysicalFileSystem(nullptr);
    }
    const bool skipped = what == Decision::Skip;
    const bool raw = what == Decision::Raw;
    // Written for skipped volumes too. CreateVDArcPart refuses the whole archive if a source
    // partition has no outcome.
    r = m_a.backup ? VD_ArcCore_SetVolumeDesc(m_a.partDescs, source, target, skipped, raw, m_a.log,
                                              &m_volSrcDisks, &m_volDstDisks)
                   : VD_ArcCore_SetVolumeDesc(m_a.restoreDescs, source, target, skipped, raw,
                                              m_a.log, &m_volSrcDisks, &m_volDstDisks);
    if (r != 0) {
        return r;
    }
    // Moves on by the same rule that counted m_selected: a chosen volume that was refused raw
    // processing also uses up its share, and the progress still reaches the end.
    if (!excluded) {
        m_progress += m_share;
    }
    return 0;
}

uint32_t DiskCopy::CopyVolumes() {
    // Each chosen volume and each basic disk gets an equal share: three volumes and one disk give
    // 25 each. With nothing to do the division is avoided.
    const uint32_t steps = m_selected + uint32_t(m_basic.size());
    m_share = steps != 0 ? 100.0f / float(steps) : 100.0f;
    // The counters are global, so they are cleared before the volumes and again after them, and
    // the basic disks start from zero.
    RWStat = _RWStat{};
    uint32_t r = 0;
    const uint32_t total = uint32_t(m_volumes.size());
    // A restore target was held since the check; the copy engine takes its
    // own locks from here on.
    for (auto& [s, t] : m_volumeDisks) {
        // All volume targets are released at once, since a volume may reach over several of these
        // disks.
        ReleaseTarget(t);
    }
    for (uint32_t i = 0; i < total && r == 0; ++i) {
        r = CopyVolume(m_volumes[i], i + 1, total);
    }
    RWStat = _RWStat{};
    return r;
}

uint32_t DiskCopy::AfterVolumes() {
    if (m_a.backup) {
        for (auto& [s, t] : m_volumeDisks) {
            uint32_t r = 0;
            // Volume copies settle the partitions; the disk itself is noted here. CreateVDArcDisk
            // later stores this target handle in the disk record.
            _VDDiskBDesc* d = VD_ArcCoreBackup_GetDiskDesc(m_a.diskDescs, s, nullptr, &r, m_a.log);
            if (d == nullptr) {
                return r != 0 ? r : uint32_t(api::kEngInternalNotFound);
            }
            VD_Arc::VD_Arc_FillVDDiskHandle(&d->target, t);
        }
    } else if (Physical() && !m_volumeDisks.empty()) {
        (void)m_a.computer->ImportLdmGroups(nullptr);
    }
    return 0;
}

// --- basic disks ------------------------------------------------------------

const _VDTargetRDesc* DiskCopy::TargetDesc(CDisk* target) const {
    // A restore without target descriptors, or without one for this disk, keeps the defaults: the
    // old layout stays and nothing is resized.
    if (m_a.targetDescs == nullptr) {
        return nullptr;
    }
    for (const _VDTargetRDesc* t : *m_a.targetDescs) {
        if (t->target == target) {
            return t;
        }
    }
    return nullptr;
}

uint32_t DiskCopy::CopyBasicDisk(CDisk* source, CDisk* target, uint32_t number, uint32_t total) {
    const std::vector<CPartition*> used = UsedParts(source);
    std::vector<CPartition*> parts;
    for (CPartition* p : used) {
        if (!p->IsExtended()) {
            parts.push_back(p);
        }
    }
    // A disk without partitions is no failure, but it does not add to m_processed either.
    if (parts.empty()) {
        VD_ArcSuppOp::VD_ArcSuppOp_LogSkipped(m_a.log, "cause no one partition is present",
                                              "Copy basic disk %u to disk %u (%u of %u)",
                                              source->GetDiskNumber(), target->GetDiskNumber(),
                                              number, total);
        return 0;
    }
    // Sized for all partitions of the disk. Skipped ones leave unused room at the end, and the
    // number written further down tells how many entries count.
    const size_t length = R::kOffPartitions + R::kEntrySize * parts.size();
    std::vector<uint8_t> b(length, 0);
    Put<uint32_t>(b, 0, uint32_t(length));
    PutRef(b.data() + R::kOffSource, source);
    PutRef(b.data() + R::kOffTarget, target);
    uint16_t flags = 0;
    bool keepLayout = true;
    if (m_a.backup) {
        flags |= kCopyExVSSCopy | kCopyExNoBootFixups | kCopyExHddMetaIDCopy;
        if (m_a.metadataOnly) {
            flags |= kCopyExCopyMetadataOnly;
        }
        b[R::kOffHBOptions] = VD_ArcSupp::VD_ArcSupp_GetHpOptions(false);
        Put<uint64_t>(b, R::kOffDiskExcludeMasks, m_a.excludeMasksList);
        Put<uint64_t>(b, R::kOffDiskExcludeWriters, m_a.excludeWritersList);
        if (!m_archiveMask.empty()) {
            // The disk copy takes its lists by identifier; only the engine
            // entry keeps them.
            uint32_t made = 0;
            const uint64_t id = VD_ArcCore_MakeCustomList(m_man, m_archiveMask.data(),
                                                          uint32_t(m_archiveMask.size()), &made);
            // If the list cannot be made, the disk is not copied, since the copy would otherwise
            // take in the archives the mask is meant to keep out.
            if (id == 0) {
                const uint32_t r = made != 0 ? made : uint32_t(api::kEngNotImplemented);
                VD_LOG_FAILED(m_a.log, r, "Copy basic disk %u to disk %u (%u of %u)",
                              source->GetDiskNumber(), target->GetDiskNumber(), number, total);
                return r;
            }
            Put<uint64_t>(b, CopyExRequest::kOffDiskExcludeMasks2, id);
        }
    } else {
        const uint64_t settings = CModelRoot::GetLayout()->u64(layout::kOffOptions64);
        // The alignment mode is a three-bit number, taken from bits 48 to 50 of the settings.
        const uint8_t alignment = uint8_t((settings >> kAlignmentShift) & 7u);
        b[R::kOffAlignment] = alignment;
        if (const _VDTargetRDesc* t = TargetDesc(target)) {
            // A new start means the disk gets a new arrangement, so the old layout is given up.
            // The resize flag is looked at only in this case.
            if (t->newStart != 0) {
                keepLayout = false;
                Put<uint64_t>(b, R::kOffNewStart, t->newStart);
                Put<uint64_t>(b, R::kOffNewSize, t->newSize);
                if ((t->flags & kTargetResize) != 0) {
                    flags |= kCopyExResizeProportionaly;
                }
            }
            if ((t->flags & kTargetNoKeepLayout) != 0) {
                keepLayout = false;
            }
            if ((t->flags & kTargetKeepIdentity) != 0) {
                flags |= kCopyExHddMetaIDCopy;
            }
        }
        if (m_a.metadataOnly) {
            flags |= kCopyExNoBootFixups | kCopyExCopyMetadataOnly;
        }
    }
    // Keeping the layout also fixes the alignment mode to 2, which replaces the value taken from
    // the settings above.
    if (keepLayout) {
        flags |= kCopyExKeepLayout;
        b[R::kOffAlignment] = 2;
    }
    // There is one option byte for the whole disk, while the reason to change it is found
    // partition by partition. It is collected here and written back after the loop.
    uint8_t hp = b[R::kOffHBOptions];

    struct Entry {
        CPartition* part;
        const PartView view;
    };
    std::vector<Entry> entries;
    bool anyLogical = false;
    for (CPartition* p : parts) {
        const PartView v = View(p);
        const char* reason = nullptr;
        bool fsCouldWork = false;
        // No target partition exists yet, so Decide gets none.
        const Decision what =
            Decide(v, p, nullptr, m_a.backup ? source : target, &reason, &fsCouldWork);
        _VDPartBDesc* bd = const_cast<_VDPartBDesc*>(v.b);
        if (m_a.backup && bd != nullptr) {
            // The old outcome bits are cleared before the new ones are set, so nothing of an
            // earlier state remains. The view was taken beforehand and still shows what the caller
            // had asked for.
            bd->flags = uint16_t((bd->flags & ~0x7u) | kPartBHandled |
                                 (what == Decision::Skip ? kPartBSkipped : 0) |
                                 (what == Decision::Raw ? kPartBRaw : 0));
        }
        if (!m_a.backup && v.r != nullptr) {
            auto* rd = const_cast<_VDPartRDesc*>(v.r);
            rd->flags = uint16_t((rd->flags & ~0x83u) | kPartRHandled |
                                 (what == Decision::Skip ? kPartRSkipped : 0) |
                                 (what == Decision::Raw ? kPartRRaw : 0));
        }
        if (what == Decision::Skip) {
            // The copy engine has no entry that keeps a place without its
            // data: a partition refused raw processing stays out.
            VD_ArcSuppOp::VD_ArcSuppOp_LogSkipped(m_a.log, reason,
                                                  "Copy basic partition %u of disk %u", PartNo(p),
                                                  source->GetDiskNumber());
            continue;
        }
        // Placed by the number of entries made so far, so a skipped partition leaves no gap in the
        // table.
        uint8_t* e = b.data() + R::kOffPartitions + R::kEntrySize * entries.size();
        PutRef(e, p);
        uint16_t ef = what == Decision::Raw ? kCopyExPartRawCopy : 0;
        uint8_t more = 0;
        if (m_a.backup) {
            ef |= kCopyExPartVSSCopy;
            std::memcpy(e + R::kEntryExcludeMasks, &v.b->excludeMasks, 8);
            std::memcpy(e + R::kEntryExcludeWriters, &v.b->excludeWriters, 8);
            if (v.fileLevel) {
                // The live mode goes into bits 11 and 12: mode 2 gives 0x1000. Bit 10 carries
                // flag7.
                ef |= kCopyExPartFileLevel | uint16_t(uint16_t(v.liveMode & 3u) << 11) |
                      (m_a.flag7 ? uint16_t(1u << 10) : uint16_t(0));
                if (v.customFs) {
                    ef |= kCopyExPartCustomFsType;
                    e[CopyExRequest::kEntryCustomFs] = v.customFsType;
                }
                std::memcpy(e + R::kEntryFileMasks, &v.b->fileMasks, 8);
            } else if (v.dedup) {
                ef |= uint16_t(1u << 8);
            }
            if (m_a.indexLocation != nullptr) {
                // The flag and the location belong to the whole disk and are simply written again
                // with the same values. The GUID behind them belongs to this entry.
                flags |= kCopyExSaveDstIndexFile;
                std::memcpy(b.data() + R::kOffTargetIndex, m_a.indexLocation,
                            _COPY_INFO::kFileInfoSize);
                std::memcpy(e + CopyExRequest::kEntryDstIndexValue, &v.b->guid, 8);
            }
            if (what == Decision::Raw && fsCouldWork) {
                hp = VD_ArcSupp::VD_ArcSupp_GetHpOptions(true);
            }
        } else {
            if (v.fileLevel) {
                ef |= kCopyExPartFileLevel;
                if (v.customFs) {
                    ef |= kCopyExPartCustomFsType;
                    e[CopyExRequest::kEntryCustomFs] = v.customFsType;
                }
            } else if (v.dedup) {
                // Two bits here against one in a backup, just as CopyRequest adds kDedupRestore to
                // kDedupCopy.
                ef |= uint16_t(3u << 8);
                if (m_a.indexLocation != nullptr && v.archivePart != nullptr) {
                    flags |= kCopyExUseSrcIndexFile;
                    std::memcpy(b.data() + CopyExRequest::kOffSrcIndex, m_a.indexLocation,
                                _COPY_INFO::kFileInfoSize);
                    std::memcpy(e + CopyExRequest::kEntrySrcIndexValue, &v.archivePart->guid, 8);
                }
            }
            if (v.esxiFix) {
                more |= 4u;
            }
            // A size asked for this partition wins over sharing out the space. In the proportional
            // case just the flag is set and the size is left to the engine.
            if (v.newSize != 0) {
                ef |= kCopyExPartAutoresize;
                Put<uint64_t>(b, size_t(e - b.data()) + CopyExRequest::kEntryRequestedSize,
                              v.newSize);
            } else if ((flags & kCopyExResizeProportionaly) != 0) {
                ef |= kCopyExPartAutoresize;
            }
            NoteBitLocker(v, nullptr);
        }
        std::memcpy(e + R::kEntryPartOptions, &ef, 2);
        e[CopyExRequest::kEntryMoreOptions] = more;
        // Needed for the outcome of the extended partition, which has no entry of its own.
        anyLogical = anyLogical || (!p->IsPrimary() && !p->IsExtended());
        entries.push_back({p, v});
        VD_ArcSuppOp::VD_ArcSuppOp_LogOk(m_a.log, "Copy basic partition %u of disk %u", PartNo(p),
                                         source->GetDiskNumber());
    }
    b[R::kOffHBOptions] = hp;
    Put<uint16_t>(b, R::kOffSelectiveOptions, flags);
    Put<uint32_t>(b, R::kOffPartitionsNumber, uint32_t(entries.size()));
    // Every partition was refused or excluded. A backup still records this for the disk and its
    // extended partition, while m_processed does not grow.
    if (entries.empty()) {
        VD_ArcSuppOp::VD_ArcSuppOp_LogSkipped(m_a.log, "cause no one partition is selected",
                                              "Copy basic disk %u to disk %u (%u of %u)",
                                              source->GetDiskNumber(), target->GetDiskNumber(),
                                              number, total);
        if (m_a.backup) {
            return BackupDiskOutcome(source, target, false);
        }
        return 0;
    }

    // The job database of a Windows being restored over is kept aside.
    void* jdbSlot = nullptr;
    CPartition* jdbPart = nullptr;
    static const char kJdbFolder[] = "/ProgramData/Veridan Software";
    if (!m_a.backup && Physical()) {
        const Entry* candidate = nullptr;
        // Looks for a partition with an installed Windows that is about to be restored whole. Both
        // tests on the word must hold, and a file-level restore does not count.
        for (const Entry& e : entries) {
            const _VDArcPart* arc = e.view.archivePart;
            if (!e.view.fileLevel && arc != nullptr) {
                const uint32_t word = arc->source.u32(_VDPartHandle::kOffWinVersion);
                if ((word & kWindowsInstalled) != 0 && (word & kWindowsKinds) != 0) {
                    candidate = &e;
                    break;
                }
            }
        }
        if (candidate != nullptr) {
            // The database is taken from the Windows that is on the target now, before the copy
            // overwrites it.
            for (CPartition* p : UsedParts(target)) {
                uint32_t winFlags = 0;
                if (p->IsWindowsSupported() && p->GetWindowsVersionOffline(&winFlags) > 7) {
                    jdbPart = p;
                    break;
                }
            }
            // If it cannot be saved, the slot is emptied and the restore goes on without it.
            if (jdbPart != nullptr &&
                Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(
                    m_man, true, &jdbSlot, kJdbFolder, jdbPart, candidate->part, target) != 0) {
                jdbSlot = nullptr;
            }
        }
    }

    // CopyDiskEx takes its own locks, so ours have to go right before it and not earlier.
    ReleaseTarget(target);
    const float low = m_progress;
    uint32_t r = m_a.computer->CopyDiskEx(reinterpret_cast<ACT_COPY_DISK_IOSTRUCT*>(b.data()), 0,
                                          low, low + m_share);
    // Done before the result of the copy is looked at, so it also happens after a failed copy. The
    // partitions are searched anew, because the copy may have replaced the ones found earlier.
    if (jdbSlot != nullptr) {
        for (CPartition* p : UsedParts(target)) {
            uint32_t winFlags = 0;
            if (p->IsWindowsSupported() && p->GetWindowsVersionOffline(&winFlags) > 7) {
                (void)Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(
                    m_man, false, &jdbSlot, kJdbFolder, p, nullptr, nullptr);
                break;
            }
        }
    }
    if (r != 0) {
        VD_LOG_FAILED(m_a.log, r, "Copy basic disk %u to disk %u (%u of %u)",
                      source->GetDiskNumber(), target->GetDiskNumber(), number, total);
        return r;
    }
    m_processed += uint32_t(entries.size());
    VD_ArcSuppOp::VD_ArcSuppOp_LogOk(m_a.log, "Copy basic disk %u to disk %u (%u of %u)",
                                     source->GetDiskNumber(), target->GetDiskNumber(), number,
                                     total);
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint8_t* e = b.data() + R::kOffPartitions + R::kEntrySize * i;
        uint64_t handle = 0;
        // The engine writes the handle of each new partition back into the request. The entries
        // stand in the same order as in the table, so index i fits both.
        std::memcpy(&handle, e + CopyExRequest::kEntryNewPartition, 8);
        CBaseObj* made = CBaseObj::FromHandle(handle);
        CPartition* copy = CPartition::Valid(made) ? static_cast<CPartition*>(made) : nullptr;
        if (!m_a.backup) {
            if (!Physical() && CDynamicVolume::Valid(copy)) {
                static_cast<CDynamicVolume*>(copy)->SetPhysicalFileSystem(nullptr);
            }
            continue;
        }
        // A backup must know where each partition went, since the archive record stores that
        // handle. A missing one is an error although the copy itself succeeded.
        if (copy == nullptr) {
            r = ORV_ERROR(kBioErrInternal);
            VD_LOG_FAILED(m_a.log, r,
                          "Internal try to get target partition for source partition %u of "
                          "disk %u",
                          PartNo(entries[i].part), source->GetDiskNumber());
            return r;
        }
        _VDPartBDesc* d =
            VD_ArcCore_GetPartDesc(m_a.partDescs, entries[i].part, nullptr, &r, m_a.log);
        if (d == nullptr) {
            return r != 0 ? r : uint32_t(api::kEngInternalNotFound);
        }
        VD_Arc::VD_Arc_FillVDPartHandle(&d->target, copy);
    }
    m_progress += m_share;
    if (m_a.backup) {
        return BackupDiskOutcome(source, target, anyLogical);
    }
    return 0;
}

uint32_t DiskCopy::BackupDiskOutcome(CDisk* source, CDisk* target, bool anyLogical) {
    uint32_t r = 0;
    // The extended partition was filtered out of the request, so its outcome is settled here. It
    // counts as copied if a logical partition was, else as skipped.
    if (CExtendedPartition* ext = source->GetExtended()) {
        CExtendedPartition* made = target->GetExtended();
        // Copied logical partitions need an extended one around them on the target. With none
        // copied, a missing one is accepted and passed on as null.
        if (anyLogical && made == nullptr) {
            r = ORV_ERROR(kNoTargetExtended);
            VD_LOG_FAILED(m_a.log, r, "Internal try to get target extended partition of disk %u",
                          source->GetDiskNumber());
            return r;
        }
        r = VD_ArcCore_SetVolumeDesc(m_a.partDescs, ext, made, !anyLogical, false, m_a.log, nullptr,
                                     nullptr);
        if (r != 0) {
            return r;
        }
    }
    _VDDiskBDesc* d = VD_ArcCoreBackup_GetDiskDesc(m_a.diskDescs, source, nullptr, &r, m_a.log);
    if (d == nullptr) {
        return r != 0 ? r : uint32_t(api::kEngInternalNotFound);
    }
    // CreateVDArcDisk copies this handle into the stored part of the disk record.
    VD_Arc::VD_Arc_FillVDDiskHandle(&d->target, target);
    return 0;
}

uint32_t DiskCopy::CopyBasicDisks() {
    const uint32_t total = uint32_t(m_basic.size());
    for (uint32_t i = 0; i < total; ++i) {
        // The first failing disk ends the pass, and the ones after it are not started.
        const uint32_t r = CopyBasicDisk(m_basic[i].first, m_basic[i].second, i + 1, total);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// --- the whole call ---------------------------------------------------------

uint32_t DiskCopy::Run() {
    m_man = m_a.computer->GetStubMan();
    if (m_man == nullptr) {
        return api::kEngNoStubManager;
    }
    // Read once, so the whole call keeps to one mode even if the global changes meanwhile.
    m_physical = CBaseObj::m_writeEnable != 0;
    m_policy = m_a.rawPolicy;
    BuildArchiveMask();
    uint32_t r = CheckPairs();
    // An increment writes into targets whose layout stands already, so this pass is left out.
    if (r == 0 && !m_a.increment) {
        r = CopyLayouts();
    }
    if (r == 0) {
        r = Classify();
    }
    if (r == 0) {
        r = PairVolumes();
    }
    if (r == 0) {
        r = CopyVolumes();
    }
    if (r == 0) {
        r = AfterVolumes();
    }
    if (r == 0) {
        r = CopyBasicDisks();
    }
    // A copy that copied nothing has not backed anything up, and a restore
    // that copied nothing has not restored anything.
    if (r == 0 && m_processed == 0) {
        r = ORV_ERROR(api::kEngNothingPassed);
        VD_LOG_ERROR(m_a.log, "No parts are processed during %s",
                     m_a.backup ? "backup" : "restore");
    }
    // All locks are given back on success and failure alike, before the boot files on the targets
    // are corrected.
    m_sourceLocks.Release();
    for (auto& [disk, held] : m_targetLocks) {
        held->Release();
    }
    if (r == 0 && Physical()) {
        // Runs only after a real and successful copy. Its result is ignored, so a failed
        // correction does not spoil the copy.
        for (auto& [s, t] : m_basic) {
            (void)t->BootIni_CorrectErrors(0);
        }
        for (auto& [s, t] : m_volumeDisks) {
            (void)t->BootIni_CorrectErrors(0);
        }
    }
    return r;
}

// Set from outside through VD_ArcCore_SetCustomListMaker. As long as it is null, a backup that
// needs an archive mask for a basic disk fails.
CustomListMaker g_listMaker = nullptr;

}  // namespace

void VD_ArcCore_SetCustomListMaker(CustomListMaker maker) {
    g_listMaker = maker;
}

uint64_t VD_ArcCore_MakeCustomList(CModelRoot* manager, const void* data, uint32_t length,
                                   uint32_t* result) {
    if (result != nullptr) {
        *result = 0;
    }
    // Without a maker the id is zero and the reason goes into result. The caller has to test the
    // id, since result may be null.
    if (g_listMaker == nullptr) {
        if (result != nullptr) {
            *result = api::kEngNotImplemented;
        }
        return 0;
    }
    return g_listMaker(manager, data, length, result);
}

const char* VD_ArcCore_VolumeKind(CPartition* partition) {
    if (partition->IsDynamic()) {
        if (partition->IsLdm()) {
            return "ldm";
        }
        if (partition->IsLvm()) {
            return "lvm";
        }
        if (partition->IsVmfs()) {
            return "vmfs";
        }
    }
    return "mbr";
}

uint32_t VD_ArcCore_BackupRestoreDisks(
    CComputer* computer, CLogFile* log, uint32_t count, CDisk** physicalDisks, CDisk** virtualDisks,
    bool backup, bool increment, uint8_t rawPolicy, uint8_t, bool metadataOnly, bool flag7,
    bool excludeArchivePaths, PtrsList<_VDDiskBDesc>* diskDescs, PtrsList<_VDPartBDesc>* partDescs,
    uint64_t excludeMasksList, uint64_t excludeWritersList, const char* archiveFolderPath,
    const _STUB_FILE_INFO* indexLocation, const _STUB_FILE_INFO* parentIndexLocation,
    PtrsList<_VDPartRDesc>* restoreDescs, PtrsList<_VDTargetRDesc>* targetDescs,
    bool* bitLockerNote, uint8_t diffMethod, VD_Arc::VDArc* parentArchive, bool noInheritedMasks) {
    if (computer == nullptr) {
        return api::kEngBadComputer;
    }
    // There is no increment in the direction of a restore.
    if (increment && !backup) {
        return api::kEngBadParam;
    }
    // The outcomes are written into the descriptors, so each direction insists on its own lists.
    if (backup && (diskDescs == nullptr || partDescs == nullptr)) {
        return api::kEngBadParam;
    }
    if (!backup && restoreDescs == nullptr) {
        return api::kEngBadParam;
    }
    // Null arrays are accepted when there are no disks. Such a call then ends with
    // kEngNothingPassed.
    if (count != 0 && (physicalDisks == nullptr || virtualDisks == nullptr)) {
        return api::kEngBadParam;
    }
    // Filled by position, so the order must match the members of Args exactly. Two neighbouring
    // bools exchanged would still compile.
    const Args a{computer,
                 log,
                 count,
                 physicalDisks,
                 virtualDisks,
                 backup,
                 increment,
                 rawPolicy,
                 metadataOnly,
                 flag7,
                 excludeArchivePaths,
                 diskDescs,
                 partDescs,
                 excludeMasksList,
                 excludeWritersList,
                 archiveFolderPath,
                 indexLocation,
                 parentIndexLocation,
                 restoreDescs,
                 targetDescs,
                 bitLockerNote,
                 diffMethod,
                 parentArchive,
                 noInheritedMasks};
    // Made for a single run, as its lists and counters are not reset. Its destructor also drops
    // locks that are still held.
    DiskCopy copy(a);
    return copy.Run();
}

}  // namespace VD_ArcCore
