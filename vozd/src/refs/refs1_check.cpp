// The read-only check of a ReFS 1.x volume.
#include "vozd/src/refs/refs1_check.h"

#include <cstring>
#include <new>

#include "core/api/rwblock.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs_check_walk.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "chkrefs";
// Option bit of a check that must not repair; the memory bound below the
// least one that is honoured.
constexpr uint64_t kCheckReadOnlyOption = 0x4;
constexpr uint64_t kLeastMemoryLimit = 8192;

}  // namespace

CCheckRefs::CCheckRefs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
    : CFileSystemRefs1(mm, sm, time, nullptr) {}

// The two members are copied out first because they cannot be read after delete this. The device
// goes last, so the check's destructors run while it still exists. It was built by placement new
// in memory from mm, hence the explicit destructor call followed by Free.
void CCheckRefs::Destroy() {
    api::IBaseMemoryManager* mm = m_pMM;
    CRefsReadOnlyDevice* device = m_readOnlyDevice;
    delete this;
    if (device != nullptr) {
        device->~CRefsReadOnlyDevice();
        mm->Free(device);
    }
}

// Answers null on any failure. The wrapper's memory is taken before MakeServices runs but the
// wrapper is constructed only once both have succeeded, so the failure path frees raw memory and
// has no destructor to call for it.
CCheckRefs* CCheckRefs::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time) {
    if (mm == nullptr) {
        return nullptr;
    }
    auto* check = new (mm) CCheckRefs(mm, sm, time);
    if (check == nullptr) {
        return nullptr;
    }
    void* memory = mm->Malloc(sizeof(CRefsReadOnlyDevice), api::kMallocZero);
    if (memory == nullptr || check->MakeServices() != api::kOk) {
        if (memory != nullptr) {
            mm->Free(memory);
        }
        check->Destroy();
        return nullptr;
    }
    check->m_readOnlyDevice = new (memory) CRefsReadOnlyDevice(nullptr);
    return check;
}

// Mounts the volume through the read-only wrapper, surveys the superblock and checkpoint copies,
// then walks the tree from the root. Damage found by the survey or the walk ends up in
// m_summary.Status with kOk returned; an error result means the check itself could not be carried
// out.
Result CCheckRefs::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                           const OptCheck* options) {
    if (sink == nullptr || device == nullptr || m_readOnlyDevice == nullptr ||
        m_readOnlyDevice->GetInner() != nullptr) {
        // No device, or a check object that was used already.
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    if (options != nullptr) {
        m_options = *options;
    }
    // Zero passes through unchanged; 5000 would be raised to 8192.
    if (m_options.memoryLimit != 0 && m_options.memoryLimit < kLeastMemoryLimit) {
        m_options.memoryLimit = kLeastMemoryLimit;
    }
    if ((m_options.options & kCheckReadOnlyOption) != 0) {
        m_options.fix = 0;
    }
    // The fix request is recorded and nothing acts on it: this check only
    // reads, so the mount holds back every write whatever was asked.
    m_summary.Status = kCheckNotSupported;
    // Must come before Init, so that the flag is already up while the volume is being mounted.
    SetVolumeFlags(kRefs1WritesSuppressed);
    // From here GetInner is no longer null, which is what makes a second DoCheck on the same
    // object fail at the entry test.
    m_readOnlyDevice->SetInner(device);
    api::IDeviceRWBlock* devices[1] = {m_readOnlyDevice};
    uint64_t mountStatus = 0;
    Result status = Init(devices, 1, 0, &mountStatus);
    // A refused write is only logged: status still holds Init's own answer, and that alone decides
    // whether the check goes on.
    if (m_readOnlyDevice->Refused() != 0) {
        REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    sink->PutMessage(api::kMsgInfo, "Type of the filesystem is REFS %u.%u.",
                     unsigned(GetMajorVersion()), unsigned(GetMinorVersion()));

    uint64_t total = 0;
    uint64_t free = 0;
    uint32_t bytesPerCluster = 0;
    status = QueryClusterCounts(GetVolumeContext(), &total, &free, &bytesPerCluster);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_summary.TotalClusters = GetPageCount() / kRefs1BlocksPerCluster;
    m_summary.FreeClusters = free / kRefs1BlocksPerCluster;
    m_summary.BytesPerCluster = kRefs1ClusterSize;
    m_summary.MajorVersion = GetMajorVersion();
    m_summary.MinorVersion = GetMinorVersion();

    // Kept apart from status, so damaged copies do not stop the walk; they are weighed in after
    // it.
    uint32_t damagedCopies = 0;
    status = SurveyCopies(sink, &damagedCopies);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }

    CDir* root = GetRoot();
    if (root == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
    }
    status = DoEnumerate(sink, root);
    if (RefsCheckIsDamage(status)) {
        // Damage is the check's finding, not its failure: the summary says
        // errors are left and the dispatcher reports them.
        m_summary.Status = kCheckErrorsLeft;
        status = api::kOk;
    } else if (status != api::kOk) {
        // The walk was handed m_summary and may have set a status itself. Only the initial
        // kCheckNotSupported, still untouched, turns into clean.
        return REFS_ERROR(m_pLog, status, kSource);
    } else if (m_summary.Status == kCheckNotSupported) {
        m_summary.Status = kCheckClean;
    }
    // Runs last so that it overrides a clean verdict: with one bad superblock copy and a faultless
    // walk, the status goes from clean to errors left while the result stays kOk.
    if (m_badEntries != 0 || damagedCopies != 0 || VolumeDamage() != 0) {
        m_summary.Status = kCheckErrorsLeft;
    }
    if (m_summary.Status == kCheckErrorsLeft) {
        sink->PutMessage(api::kMsgInfo, "Damaged metadata found; nothing was repaired.");
    }
    return status;
}

uint64_t CCheckRefs::VolumeDamage() const {
    return DamageCount();
}

// Counts bad copies, from 0 to 5: three superblocks and two checkpoint records. A copy that cannot
// be read counts as damaged; only a failed allocation gives an error.
Result CCheckRefs::SurveyCopies(api::IMessage* sink, uint32_t* damaged) {
    *damaged = 0;
    // One buffer serves all five reads. No path between here and the Free returns early, and a new
    // one would have to release it.
    auto* page = static_cast<uint8_t*>(m_pMM->Malloc(kRefs1BlockSize, api::kMallocZero));
    if (page == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    CmsTrCtx1* ctx = GetVolumeContext();
    // With 1000 blocks the last two entries are 998 and 997.
    const uint64_t superblocks[3] = {kRefs1SuperBlockPage, m_pageCount - 2, m_pageCount - 3};
    for (uint64_t lcn : superblocks) {
        uint64_t offset = lcn << kRefs1BlockShift;
        if (ReadWriteBytes(offset, kRefs1BlockSize, page, 0) != api::kOk ||
            !SuperBlockValid(ctx, page, lcn)) {
            ++*damaged;
            sink->PutMessage(api::kMsgInfo, "The superblock copy at block %llu is damaged.",
                             static_cast<unsigned long long>(lcn));
        }
    }
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t lcn = m_checkpoints[i].Page;
        uint64_t offset = lcn << kRefs1BlockShift;
        const auto* head = reinterpret_cast<const SmsCheckpointRecord1*>(page);
        // The order of the tests matters. The block number is bounded before it is read, and head
        // points into the shared buffer, so its checksum fields mean something only after this
        // read has succeeded; otherwise they would come from the previous block.
        const bool valid =
            lcn < m_pageCount && ReadWriteBytes(offset, kRefs1BlockSize, page, 0) == api::kOk &&
            ComputeOrVerifySelfChecksumBlock(ctx, page, kRefs1BlockSize, lcn,
                                             head->SelfChecksumOffset, head->SelfChecksumLength,
                                             true) == api::kOk &&
            CheckpointRecordValid(page, kRefs1BlockSize);
        if (!valid) {
            ++*damaged;
            sink->PutMessage(api::kMsgInfo, "The checkpoint record at block %llu is damaged.",
                             static_cast<unsigned long long>(lcn));
        }
    }
    m_pMM->Free(page);
    return api::kOk;
}

// Bad entries are added to the total even when the walk fails, since DoCheck looks at m_badEntries
// for a walk that ended in damage too.
Result CCheckRefs::DoEnumerate(api::IMessage* sink, CDir* dir) {
    RefsCheckWalk walk(m_pMM, m_pLog, &m_summary, kRefs1CheckDepthLimit, kRefs1CheckDirectoryLimit);
    const Result status = walk.Walk(sink, dir);
    m_badEntries += walk.BadEntries();
    return status;
}

Result CheckRefs(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink, api::IBaseLog*,
                 const OptCheck* options, CHKDSK_INFO* info) {
    return RefsCheckEntry(
        mm, device, sm, time, sink, options, info, [&] { return CCheckRefs::Create(mm, sm, time); },
        [](CCheckRefs* check) {
            // Done before Destroy, as the object is gone afterwards; its destructors therefore run
            // with the mounted flag already cleared.
            check->ClearVolumeFlags(kRefs1Mounted);
            check->Destroy();
        });
}

}  // namespace VOZD
