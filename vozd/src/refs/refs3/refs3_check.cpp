// The check of a ReFS 3.x volume.
#include "vozd/src/refs/refs3/refs3_check.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/num_set.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_check_walk.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "chkrefs";
constexpr uint64_t kCheckReadOnlyOption = 0x4;
constexpr uint64_t kLeastMemoryLimit = 8192;
// The walk keeps to the depth every walk of the driver keeps to.
constexpr uint64_t kDirectoryLimit = uint64_t{1} << 24;
// Clusters the bitmap comparison asks the allocator for at a time.
constexpr uint64_t kCompareChunk = uint64_t{1} << 20;

bool Bit(const uint8_t* map, uint64_t n) {
    return (map[n / 8] & (1u << (n % 8))) != 0;
}

void ReportSet(api::IMessage* sink, const CNumSetT<unsigned long long>& set, const char* one,
               const char* range, const char* summary) {
    char a[24];
    char b[24];
    if (set.GetRanges() < kRefs3CheckNamedRanges) {
        unsigned long long first = 0;
        unsigned long long count = 0;
        for (bool more = set.GetFirstRange(&first, &count); more;
             more = set.GetNextRange(&first, &count)) {
            if (count == 1) {
                sink->PutMessage(api::kMsgInfo, one, U64toAh(first, a));
            } else {
                sink->PutMessage(api::kMsgInfo, range, U64toAh(first, a),
                                 U64toAh(first + count - 1, b));
            }
        }
        return;
    }
    sink->PutMessage(api::kMsgInfo, summary, U64toAh(set.GetTotalNums(), a));
}

}  // namespace

CCheckRefs3::CCheckRefs3(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time)
    : CFileSystemRefs(mm, sm, time, nullptr) {}

CCheckRefs3::~CCheckRefs3() {
    SetMetadataReadMap(nullptr);
    m_pMM->Free(m_readBitmap);
}

CCheckRefs3* CCheckRefs3::Make(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time) {
    if (mm == nullptr) {
        return nullptr;
    }
    auto* check = new (mm) CCheckRefs3(mm, sm, time);
    if (check == nullptr) {
        return nullptr;
    }
    void* context = mm->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
    void* device = mm->Malloc(sizeof(CRefsReadOnlyDevice), api::kMallocZero);
    if (context == nullptr || device == nullptr) {
        mm->Free(context);
        mm->Free(device);
        check->Destroy();
        return nullptr;
    }
    check->m_ownContext = ::new (context) CmsTrCtx(check, mm, nullptr);
    check->m_trctx = check->m_ownContext;
    check->m_readOnlyDevice = new (device) CRefsReadOnlyDevice(nullptr);
    return check;
}

void CCheckRefs3::Destroy() {
    api::IBaseMemoryManager* mm = m_pMM;
    CRefsReadOnlyDevice* device = m_readOnlyDevice;
    delete this;
    if (device != nullptr) {
        device->~CRefsReadOnlyDevice();
        mm->Free(device);
    }
}

void CCheckRefs3::MarkRead(uint64_t first, uint64_t count) {
    if (m_readBitmap == nullptr || first >= m_clusterCount) {
        return;
    }
    const uint64_t end = first + std::min(count, m_clusterCount - first);
    for (uint64_t c = first; c < end; ++c) {
        m_readBitmap[c / 8] = uint8_t(m_readBitmap[c / 8] | (1u << (c % 8)));
    }
}

Result CCheckRefs3::ReadFixedPlaces(uint32_t* damaged) {
    auto* cluster = static_cast<uint8_t*>(m_pMM->Malloc(m_clusterSize, api::kMallocZero));
    if (cluster == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    struct Place {
        uint64_t first;
        uint64_t count;
        const char* what;
    };
    const Place places[] = {
        {30, 1, "superblock"},
        {m_clusterCount - 2, 1, "superblock"},
        {m_clusterCount - 3, 1, "superblock"},
        {GetCheckpointLocationCluster(0), GetCheckpointLocationClusters(0), "checkpoint record"},
        {GetCheckpointLocationCluster(1), GetCheckpointLocationClusters(1), "checkpoint record"},
        {GetVerifyBlockCluster(), GetVerifyBlockCount(), nullptr},
        {m_clusterCount - 4, 4, nullptr},
    };
    for (const Place& p : places) {
        for (uint64_t c = p.first; c < p.first + p.count && c < m_clusterCount; ++c) {
            uint64_t offset = c << m_clusterShift;
            const Result read = ReadWriteBytes(offset, m_clusterSize, cluster, RwCmdRead);
            if (read != api::kOk) {
                ++*damaged;
                m_sink->PutMessage(api::kMsgInfo, "Cluster 0x%llx (%s) cannot be read.",
                                   static_cast<unsigned long long>(c),
                                   p.what != nullptr ? p.what : "system area");
                continue;
            }
            const LcnTuple tuple = {{c, 0, 0, 0}};
            const auto* super = reinterpret_cast<const SmsSuperBlock*>(cluster);
            if (p.what != nullptr && p.what[0] == 's' &&
                (!(super->Header.Tuple == tuple) ||
                 ComputeOrVerifySelfChecksumBlock(m_trctx, cluster, m_clusterSize, tuple,
                                                  super->SelfReferenceOffset,
                                                  super->SelfReferenceLength, true) != api::kOk)) {
                ++*damaged;
                m_sink->PutMessage(api::kMsgInfo,
                                   "The superblock copy at cluster 0x%llx is damaged.",
                                   static_cast<unsigned long long>(c));
            }
        }
    }
    m_pMM->Free(cluster);
    // The log's area is the log's, read or not.
    MarkRead(GetLogStart(), GetLogLength());
    return api::kOk;
}

Result CCheckRefs3::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                            const OptCheck* options) {
    if (sink == nullptr || device == nullptr || m_readOnlyDevice == nullptr ||
        m_readOnlyDevice->GetInner() != nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    m_sink = sink;
    if (options != nullptr) {
        m_options = *options;
    }
    if (m_options.memoryLimit != 0 && m_options.memoryLimit < kLeastMemoryLimit) {
        m_options.memoryLimit = kLeastMemoryLimit;
    }
    if ((m_options.options & kCheckReadOnlyOption) != 0) {
        m_options.fix = 0;
    }
    m_summary.Status = kCheckNotSupported;

    // Without a repair asked, nothing may reach the device: the mount is
    // read-only and goes through a device that refuses writes.
    const bool fix = m_options.fix != 0;
    api::IDeviceRWBlock* mounted = device;
    if (!fix) {
        m_readOnlyDevice->SetInner(device);
        mounted = m_readOnlyDevice;
        SetReadOnlyMount(true);
    }
    AttachDevice(mounted);
    Result status = InitFromBoot(true, nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    m_readBitmap =
        static_cast<uint8_t*>(m_pMM->Malloc(size_t((m_clusterCount + 7) / 8), api::kMallocZero));
    if (m_readBitmap == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(m_readBitmap, 0, size_t((m_clusterCount + 7) / 8));
    MarkRead(0, 1);
    SetMetadataReadMap(m_readBitmap);

    api::IDeviceRWBlock* devices[1] = {mounted};
    uint64_t report = 0;
    status = Init(devices, 1, fix ? 0 : kRefs3MountReadOnly, &report);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    sink->PutMessage(api::kMsgInfo, "Type of the filesystem is REFS %u.%u.",
                     unsigned(GetMajorVersion()), unsigned(GetMinorVersion()));
    sink->PutMessage(api::kMsgInfo, "Serial number %08X-%08X.", unsigned(m_serialNumber >> 32),
                     unsigned(m_serialNumber & 0xFFFFFFFFu));
    const bool logLeft = (report & kRefs3MountJournalNotReplayed) != 0;
    if ((report & kRefs3MountJournalReplayed) != 0) {
        sink->PutMessage(api::kMsgInfo, "Journal is replayed.");
    } else if (logLeft) {
        // Why it was not replayed, from what the mount met.
        sink->PutMessage(api::kMsgInfo, WritesForbidden()
                                            ? "Journal is not replayed 'cause read-only."
                                            : "Can not replay REFS journal.");
    } else {
        sink->PutMessage(api::kMsgInfo, "REFS journal is empty.");
    }
    m_summary.TotalClusters = m_clusterCount;
    m_summary.BytesPerCluster = m_clusterSize;
    m_summary.FreeClusters = GetReportedFreeClusters();
    m_summary.MajorVersion = GetMajorVersion();
    m_summary.MinorVersion = GetMinorVersion();

    CDir* root = GetRoot();
    if (root == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInconsistent, kSource);
    }
    RefsCheckWalk walk(m_pMM, m_pLog, &m_summary, kRefs3MaxTreeDepth, kDirectoryLimit);
    status = walk.Walk(sink, root);
    bool found = logLeft || walk.BadEntries() != 0 || GetUnrecoverableMetadataCount() != 0;
    if (RefsCheckIsDamage(status)) {
        found = true;
        status = api::kOk;
    } else if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint32_t damaged = 0;
    // Each copy of the volume's table pairs is read: the mount reads one,
    // and a damaged other copy shows nowhere else.
    CmsTable* pairs[] = {
        m_objectTable != nullptr ? m_objectTable->Table() : nullptr,
        m_schemaTable != nullptr ? m_schemaTable->Table() : nullptr,
        m_container != nullptr ? m_container->ContainerTable() : nullptr,
        m_volumeInfoTable,
        m_reparseIndexTable,
    };
    for (CmsTable* table : pairs) {
        auto* pair = dynamic_cast<CmsFailoverBPlusTable*>(table);
        if (pair == nullptr) {
            continue;
        }
        for (CmsBPlusTable* copy : {pair->FirstCopy(), pair->SecondCopy()}) {
            if (copy == nullptr) {
                continue;
            }
            if (CmsFailoverBPlusTable::IsCopyFailed(copy) || ScanTable(m_trctx, copy) != api::kOk) {
                ++damaged;
                sink->PutMessage(api::kMsgInfo, "A copy of table 0x%llx is damaged.",
                                 static_cast<unsigned long long>(
                                     copy == pair->FirstCopy() ? pair->FirstIdentifier().High
                                                               : pair->SecondIdentifier().High));
            }
        }
    }
    status = EndStep(m_trctx, api::kOk);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    status = ReadFixedPlaces(&damaged);
    if (status != api::kOk) {
        return status;
    }
    bool stray = false;
    status = CheckBitmap(&stray);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    found = found || stray || damaged != 0;
    m_summary.Status = found ? kCheckErrorsLeft : kCheckClean;
    if (found) {
        sink->PutMessage(api::kMsgInfo, "Errors found; nothing was repaired.");
    }
    return api::kOk;
}

Result CCheckRefs3::CheckBitmap(bool* errors) {
    *errors = false;
    CmsGlobalAllocator* medium = GetGlobalAllocator();
    CmsTrCtx* ctx = m_trctx;
    if (medium == nullptr || ctx == nullptr || m_readBitmap == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t bytes = ((m_clusterCount + 7) / 8 + 7) / 8 * 8;
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Checking volume bitmap (%u kBytes)",
                           unsigned((bytes + 1023) / 1024));
    }
    CNumSetT<unsigned long long> usedMarkedFree(m_pMM);
    auto* view = static_cast<uint8_t*>(m_pMM->Malloc(size_t(kCompareChunk / 8), api::kMallocZero));
    if (view == nullptr) {
        return api::kErrNoMemory;
    }
    Result status = api::kOk;
    bool stopped = false;
    for (uint64_t at = 0; at < m_clusterCount && !stopped; at += kCompareChunk) {
        const uint64_t count = std::min(kCompareChunk, m_clusterCount - at);
        std::memset(view, 0, size_t((count + 7) / 8));
        status = medium->SetAllocatedLcnBitmap(ctx, view, RANGE{at, count});
        if (status != api::kOk) {
            break;
        }
        for (uint64_t i = 0; i < count; ++i) {
            // A cluster the volume read that the allocator may hand out.
            if (Bit(view, i) || !Bit(m_readBitmap, at + i)) {
                continue;
            }
            *errors = true;
            if ((usedMarkedFree.GetRanges() > kRefs3CheckMostRanges &&
                 !usedMarkedFree.Lookup(at + i - 1)) ||
                !usedMarkedFree.Add(at + i, 1)) {
                stopped = true;
                break;
            }
        }
    }
    m_pMM->Free(view);
    status = EndStep(ctx, status);
    if (status != api::kOk || m_sink == nullptr || stopped) {
        return status;
    }
    ReportSet(m_sink, usedMarkedFree, "Used cluster 0x%s marked as free.",
              "Used clusters 0x%s - 0x%s marked as free.", "Used 0x%s clusters marked as free.");
    return api::kOk;
}

Result CheckRefs3(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog*, const OptCheck* options, CHKDSK_INFO* info) {
    if (mm == nullptr || device == nullptr || sm == nullptr || time == nullptr || sink == nullptr) {
        return api::kErrInvalid;
    }
    const OptCheck none = {};
    if (options == nullptr) {
        options = &none;
    }
    if (options->scanBad != 0) {
        sink->PutMessage(api::kMsgInfo, "Bad blocks recovery is not implemented.");
    }
    CCheckRefs3* check = CCheckRefs3::Make(mm, sm, time);
    if (check == nullptr) {
        return api::kErrNoMemory;
    }
    const Result status = check->DoCheck(sink, device, options);
    if (info != nullptr) {
        *info = check->Summary();
    }
    check->Destroy();
    return Refs3Boundary(status);
}

}  // namespace VOZD
