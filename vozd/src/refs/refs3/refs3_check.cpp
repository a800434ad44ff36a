// The check of a ReFS 3.x volume.
#include "vozd/src/refs/refs3/refs3_check.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/num_set.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_check_walk.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "chkrefs";
constexpr uint64_t kCheckReadOnlyOption = 0x4;
constexpr uint64_t kLeastMemoryLimit = 8192;
// The walk keeps to the depth every walk of the driver keeps to.
constexpr uint64_t kDirectoryLimit = uint64_t{1} << 24;
// The security table's and the system directory's identifiers.
constexpr uint64_t kSecurityTableId = 0x530;
constexpr uint64_t kMetadataDirectoryId = 0x520;
// The clusters the format keeps at the volume's start: the boot sector,
// the first superblock (cluster 30) and room around them; the first page
// lies at cluster 36.
constexpr uint64_t kHeadClusters = 36;
// The attribute walk's own bound on the rows of one file.
constexpr uint32_t kMostNamedStreams = 1u << 20;

// Failover pairs the mount reads and lets go: {first copy, second copy,
// schema}.
struct FixedPair {
    uint64_t first;
    uint64_t second;
    uint32_t schema;
};
constexpr FixedPair kFixedPairs[] = {
    {0x08, 0x07, 0xE090},  // upcase table
    {0x0A, 0x09, 0xE090},  // the log's information
};

// The lowest bit of a byte is its first cluster: cluster 10 is bit 2 of byte 1. MarkRead and
// AllocatedMap write in the same order, which lets CheckBitmap compare the maps cluster by
// cluster.
bool Bit(const uint8_t* map, uint64_t n) {
    return (map[n / 8] & (1u << (n % 8))) != 0;
}

void ReportSet(api::IMessage* sink, const CNumSetT<unsigned long long>& set, const char* one,
               const char* range, const char* summary) {
    char a[24];
    char b[24];
    // A short set is named range by range, a longer one is summed up in one message with its
    // total. Two buffers are needed because both ends of a range go into the same message. An
    // empty set prints nothing.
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
    // The base class is still alive after this body and holds the map's address, so the address is
    // taken back before the bitmap is freed.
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
    // Either block may have been obtained alone, so both are freed. The check itself goes through
    // Destroy, which is its way out here as well as after a finished check.
    if (context == nullptr || device == nullptr) {
        mm->Free(context);
        mm->Free(device);
        check->Destroy();
        return nullptr;
    }
    // The blocks are raw memory, so the objects are constructed in place. The device starts
    // without an inner device; DoCheck sets one for a read-only run.
    check->m_ownContext = ::new (context) CmsTrCtx(check, mm, nullptr);
    check->m_trctx = check->m_ownContext;
    check->m_readOnlyDevice = new (device) CRefsReadOnlyDevice(nullptr);
    return check;
}

// The manager and the device are copied to locals because no member may be read after the delete.
// The device is destroyed last, since the volume can be mounted on it and its destructor runs
// first.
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
    // Clipping the count against what is left of the volume avoids a sum that could wrap. On a
    // volume of 100 clusters, 10 clusters from 95 mark 95 to 99. Before DoCheck has made the
    // bitmap the call does nothing.
    const uint64_t end = first + std::min(count, m_clusterCount - first);
    for (uint64_t c = first; c < end; ++c) {
        m_readBitmap[c / 8] = uint8_t(m_readBitmap[c / 8] | (1u << (c % 8)));
    }
}

Result CCheckRefs3::MarkStreamRuns(CmsTrCtx* ctx, CmsStream* stream) {
    // The allocated size is rounded up to whole clusters: 10000 bytes with 4096-byte clusters give
    // an end of 3, so clusters 0 to 2 of the stream are looked up.
    const uint64_t end = (stream->AllocatedSize() + m_clusterSize - 1) >> m_clusterShift;
    for (uint64_t vcn = 0; vcn < end;) {
        AllocationState state{};
        const Result status = stream->MsLookupAllocation(ctx, vcn, 0, &state);
        if (status != api::kOk) {
            return status;
        }
        // A run of no clusters would keep vcn where it is and the loop would not end, so it counts
        // as damage.
        if (state.Count == 0) {
            return api::kErrInconsistent;
        }
        const uint64_t count = std::min(state.Count, end - vcn);
        // A hole has no cluster on the volume to mark, but its length still moves the walk on.
        if (state.RealCluster != kRefs3HoleCluster) {
            MarkRead(state.RealCluster, count);
        }
        vcn += count;
    }
    return api::kOk;
}

namespace {

// Whether a named stream's row keeps the data itself (the form the
// driver's ReadStream reads): a descriptor inside the value whose header
// and data stay inside it.
bool NamedStreamIsResident(const uint8_t* v, uint32_t n) {
    // The 16-bit field at offset 8 ends at byte 10, which is the least length that can be read.
    // Whatever fails a test below is treated as keeping its data in runs, and MarkNamedStreams
    // then opens it as a stream.
    if (v == nullptr || n < 10) {
        return false;
    }
    uint16_t descriptor = 0;
    uint32_t descriptorLength = 0;
    std::memcpy(&descriptor, v + 8, 2);
    std::memcpy(&descriptorLength, v + 4, 4);
    // A descriptor of at least 48 bytes inside the value makes the three reads below stay in
    // bounds, the last of which ends at byte 32 of the descriptor. The sums use 64 bits so that
    // large fields cannot wrap to a small result.
    if (descriptor < 11 || descriptorLength < 48 || uint64_t{descriptor} + descriptorLength > n) {
        return false;
    }
    uint32_t header = 0;
    uint32_t at12 = 0;
    uint32_t dataLength = 0;
    std::memcpy(&header, v + descriptor, 4);
    std::memcpy(&at12, v + descriptor + 12, 4);
    std::memcpy(&dataLength, v + descriptor + 28, 4);
    // With a value of 100 bytes, a descriptor at 16, a header of 48 and 30 at offset 12, 30 bytes
    // of data end at 94 and are resident, while 40 would end at 104 and are not.
    return uint64_t{descriptor} + header + at12 <= n &&
           uint64_t{descriptor} + header + dataLength <= n;
}

// The keys of a file's named streams that keep their data in runs.
struct StreamKeys {
    explicit StreamKeys(api::IBaseMemoryManager* mm) : MemoryManager(mm) {}
    ~StreamKeys() {
        // Count covers exactly the keys whose copies exist, so this also holds after an Add that
        // failed.
        for (uint32_t i = 0; i < Count; ++i) {
            MemoryManager->Free(const_cast<uint8_t*>(Keys[i].Data));
        }
        MemoryManager->Free(Keys);
    }
    StreamKeys(const StreamKeys&) = delete;
    StreamKeys& operator=(const StreamKeys&) = delete;

    Result Add(const uint8_t* key, uint32_t length) {
        // The array grows from 4 to 8 to 16 keys and so on. The old one is freed only after its
        // entries were taken over, so a failed allocation leaves the earlier keys as they were.
        if (Count == Capacity) {
            const uint32_t capacity = Capacity == 0 ? 4 : Capacity * 2;
            auto* keys = static_cast<CmsKey*>(MemoryManager->Malloc(sizeof(CmsKey) * capacity));
            if (keys == nullptr) {
                return api::kErrNoMemory;
            }
            if (Count != 0) {
                std::memcpy(keys, Keys, sizeof(CmsKey) * Count);
            }
            MemoryManager->Free(Keys);
            Keys = keys;
            Capacity = capacity;
        }
        // The key is copied because the lookup context it comes from moves on to the next row and
        // is cleaned up before the keys are used.
        auto* copy = static_cast<uint8_t*>(MemoryManager->Malloc(length));
        if (copy == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(copy, key, length);
        Keys[Count++] = CmsKey{length, copy};
        return api::kOk;
    }

    api::IBaseMemoryManager* MemoryManager;
    CmsKey* Keys = nullptr;
    uint32_t Count = 0;
    uint32_t Capacity = 0;
};

}  // namespace

// Works in two phases: it first collects the keys of the streams with runs, then opens each one
// and marks its clusters. The lookup context is cleaned up in between, so no stream is opened
// while the enumeration is under way. A failure in the first phase skips the second, and the step
// is ended in either case.
Result CCheckRefs3::MarkNamedStreams(CFileReFsRecord* record) {
    CmsTrCtx* ctx = m_trctx;
    if (record->RecordTable() == nullptr) {
        return api::kOk;
    }
    StreamKeys keys(m_pMM);
    AttributeContext context(m_pMM);
    Result status =
        record->RefsLookupInFileRecord(ctx, kRefs3AttrTypeNamedStream, nullptr, 0, false, &context);
    for (uint32_t rows = 0; status == api::kOk; ++rows) {
        // Bounds the enumeration on a damaged table whose rows never come to an end.
        if (rows > kMostNamedStreams) {
            status = api::kErrInconsistent;
            break;
        }
        if (context.FoundKeyLength > 4 &&
            !NamedStreamIsResident(context.FoundValue, context.FoundValueLength)) {
            status = keys.Add(context.FoundKey, context.FoundKeyLength);
            if (status != api::kOk) {
                break;
            }
        }
        status = record->RefsLookupNextInFileRecord(ctx, kRefs3AttrTypeNamedStream, nullptr, 0,
                                                    false, &context);
    }
    context.RefsCleanupAttributeContext(ctx);
    // This status is the normal end of the enumeration, also for a file without named streams.
    if (status == api::kNtNotFoundList) {
        status = api::kOk;
    }
    for (uint32_t i = 0; status == api::kOk && i < keys.Count; ++i) {
        CmsStream* stream = nullptr;
        status = record->RecordTable()->MsCreateStream(&stream, ctx, &keys.Keys[i],
                                                       record->Id().Low, kRefs3StreamRowExists, 2);
        if (status == api::kOk) {
            status = MarkStreamRuns(ctx, stream);
            // The stream is released whether or not its runs could be marked; the loop condition
            // then stops at the first failure.
            stream->Release();
        }
    }
    return EndStep(ctx, status);
}

// The directory walk calls this for the objects it meets, as DoCheck registers the check as its
// visitor. An object that is no CFileRefs or has no record has no runs to mark and passes. The
// data stream's step is ended before the named streams are looked up, and a failure there leaves
// them out.
Result CCheckRefs3::OnFile(CFSObject* object) {
    auto* file = dynamic_cast<CFileRefs*>(object);
    CFileReFsRecord* record = file != nullptr ? file->Record() : nullptr;
    if (record == nullptr) {
        return api::kOk;
    }
    CmsTrCtx* ctx = m_trctx;
    CmsStream* stream = record->DataStream();
    Result status = stream != nullptr ? MarkStreamRuns(ctx, stream) : api::kOk;
    status = EndStep(ctx, status);
    if (status == api::kOk) {
        status = MarkNamedStreams(record);
    }
    if (status != api::kOk) {
        REFS_ERROR(m_pLog, status, kSource);
        // A run the stream cannot name is damage the walk reports.
        return api::kErrInconsistent;
    }
    return api::kOk;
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
    // The text decides the treatment: entries whose text begins with 's' are also verified as
    // superblocks, while the others are just read. A null text is printed as a system area.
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
            // A cluster that cannot be read is counted and reported, and the loop goes on, so one
            // bad cluster does not hide the state of the others.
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
            // The stored tuple has to name the cluster the copy was read from, so an intact copy
            // lying in the wrong place is damaged too. The checksum is looked at only if the tuple
            // matches.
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
    // The log's area is the log's, read or not; so is the head.
    MarkRead(GetLogStart(), GetLogLength());
    MarkRead(0, kHeadClusters);
    return api::kOk;
}

// Adds to the count but leaves the message to the caller, who knows how to name the table. A null
// pointer or a table of another type has nothing to scan and passes.
bool CCheckRefs3::ScanCopy(CmsTable* table, uint32_t* damaged) {
    auto* copy = dynamic_cast<CmsBPlusTable*>(table);
    if (copy == nullptr) {
        return true;
    }
    // A copy already marked as failed is not scanned again; it counts as damaged at once.
    if (CmsFailoverBPlusTable::IsCopyFailed(copy) || ScanTable(m_trctx, copy) != api::kOk) {
        ++*damaged;
        return false;
    }
    return true;
}

void CCheckRefs3::ScanNamed(CmsTable* table, uint64_t id, uint32_t* damaged) {
    if (!ScanCopy(table, damaged)) {
        m_sink->PutMessage(api::kMsgInfo, "A copy of table 0x%llx is damaged.",
                           static_cast<unsigned long long>(id));
    }
}

// Goes through the whole directory, opening each entry and reading its information as a test that
// the file can be reached. The first entry that fails ends the loop, and its status is the answer;
// the numerator is destroyed on that way out as well.
Result CCheckRefs3::ReadSystemFiles(CDirRefs* system) {
    CEntryNumerator* numerator = nullptr;
    Result status = system->StartFind(&numerator, 0);
    if (status != api::kOk || numerator == nullptr) {
        return status != api::kOk ? status : api::kErrInconsistent;
    }
    FileInfo info;
    for (;;) {
        std::memset(&info, 0, sizeof(info));
        status = system->FindNext(numerator, &info);
        // This status is how the enumeration says that there are no more entries.
        if (status == api::kErrNotFound) {
            status = api::kOk;
            break;
        }
        if (status != api::kOk) {
            break;
        }
        CFSObject* object = nullptr;
        status = system->Open(info.nameKind, info.name, info.nameLength, &object, nullptr);
        if (status == api::kOk && object == nullptr) {
            status = api::kErrInconsistent;
        }
        if (status != api::kOk) {
            break;
        }
        FileInfo read;
        std::memset(&read, 0, sizeof(read));
        status = object->GetObjectInfo(&read);
        // The object is closed before the status is tested, so a failed read does not leave it
        // open. A read error takes precedence over an error from closing.
        const Result closed = system->Close(object);
        if (status == api::kOk) {
            status = closed;
        }
        if (status != api::kOk) {
            break;
        }
    }
    numerator->Destroy();
    return status;
}

Result CCheckRefs3::ReadEngineTables(uint32_t* damaged) {
    // Each copy of the volume's table pairs: the mount reads one, and a
    // damaged other copy shows nowhere else.
    CmsTable* pairs[] = {
        m_objectTable != nullptr ? m_objectTable->Table() : nullptr,
        m_schemaTable != nullptr ? m_schemaTable->Table() : nullptr,
        m_container != nullptr ? m_container->ContainerTable() : nullptr,
        m_volumeInfoTable,
        m_reparseIndexTable,
    };
    // Each table is read once: the checkpoint names copies of the pairs too.
    CmsTable* read[2 * std::size(pairs)] = {};
    // Counts the filled part of the array. Each pair adds two entries and the array has room for
    // two per pair, so it cannot overflow.
    size_t reads = 0;
    for (CmsTable* table : pairs) {
        auto* pair = dynamic_cast<CmsFailoverBPlusTable*>(table);
        // A table that is absent or not a failover pair is passed over here; a checkpoint table is
        // still scanned by the loop over the slots.
        if (pair == nullptr) {
            continue;
        }
        ScanNamed(pair->FirstCopy(), pair->FirstIdentifier().High, damaged);
        ScanNamed(pair->SecondCopy(), pair->SecondIdentifier().High, damaged);
        read[reads++] = pair->FirstCopy();
        read[reads++] = pair->SecondCopy();
    }
    // The tables the checkpoint names, and those the volume keeps open.
    for (uint32_t slot = 0; slot < kRefs3GlobalTableSlots; ++slot) {
        CmsBPlusTable* table = GetGlobalTable(slot);
        if (std::find(read, read + reads, table) != read + reads) {
            continue;
        }
        if (!ScanCopy(table, damaged)) {
            m_sink->PutMessage(api::kMsgInfo, "The checkpoint's table %u is damaged.",
                               unsigned(slot));
        }
    }
    ScanNamed(GetSecurityTable(), kSecurityTableId, damaged);
    // The system directory, which the walk from the root does not meet.
    if (CDirRefs* system = GetMetadataDirectory(); system != nullptr) {
        ScanNamed(system->Table(), kMetadataDirectoryId, damaged);
        if (system->Record() != nullptr) {
            ScanNamed(system->Record()->RecordTable(), kMetadataDirectoryId, damaged);
        }
        // Ends the step the scans ran in before the files are opened. A failure here is a failure
        // of the check itself and is returned, whereas unreadable system files are added to the
        // damage.
        Result ended = EndStep(m_trctx, api::kOk);
        if (ended != api::kOk) {
            return ended;
        }
        if (ReadSystemFiles(system) != api::kOk) {
            ++*damaged;
            m_sink->PutMessage(api::kMsgInfo, "The system files cannot be read.");
        }
    }
    if (!ScanCopy(GetTrashTable(), damaged)) {
        m_sink->PutMessage(api::kMsgInfo, "The trash table is damaged.");
    }
    // The pairs the mount reads once and lets go: the upcase table and the
    // log's information.
    Result status = EndStep(m_trctx, api::kOk);
    if (status != api::kOk) {
        return status;
    }
    // Each pair is opened, both copies are scanned and the pair is released before the next one. A
    // pair that does not open is not fatal: the step is ended with an error status and the loop
    // goes on.
    for (const FixedPair& fixed : kFixedPairs) {
        CmsFailoverBPlusTable* pair = nullptr;
        status = CreateDurableFailoverTableObject(&pair, m_trctx, fixed.first, fixed.second,
                                                  fixed.schema, true);
        if (status != api::kOk || pair == nullptr) {
            // A volume whose log never started has no log information.
            if (status != api::kNtNotFound) {
                ++*damaged;
                m_sink->PutMessage(api::kMsgInfo, "Table 0x%llx cannot be opened.",
                                   static_cast<unsigned long long>(fixed.first));
            }
            EndStep(m_trctx, api::kErrInconsistent);
            continue;
        }
        ScanNamed(pair->FirstCopy(), fixed.first, damaged);
        ScanNamed(pair->SecondCopy(), fixed.second, damaged);
        // The caching is taken down before the reference is given up, since the pointer must not
        // be used after Release.
        pair->UninitializeCaching(nullptr);
        pair->Release();
        status = EndStep(m_trctx, api::kOk);
        if (status != api::kOk) {
            return status;
        }
    }
    return EndStep(m_trctx, api::kOk);
}

// Finds tables that the object table names but that no earlier pass has read, and scans them. It
// has to run after the directory walk and ReadEngineTables, because the bitmap they filled tells
// which tables are left. The names are collected first, so the cursor and the row are back in the
// context before another table is opened.
Result CCheckRefs3::ReadObjectTableTables(uint32_t* damaged) {
    CmsTable* objects = m_objectTable != nullptr ? m_objectTable->Table() : nullptr;
    if (objects == nullptr) {
        return api::kOk;
    }
    struct Named {
        uint64_t Id;
        LcnTuple Tuple;
    };
    std::vector<Named> named;
    CmsTrCtx* ctx = m_trctx;
    CmsMatchAllCursor* cursor = nullptr;
    CmsRowWithBuffer* row = nullptr;
    Result status = objects->EnterTree(ctx);
    if (status == api::kOk) {
        status = ctx->PopCursor(&cursor);
    }
    if (status == api::kOk) {
        status = ctx->PopRow(&row);
    }
    if (status == api::kOk) {
        static const uint8_t kLowest[sizeof(SmsBigIdentifier)] = {};
        const CmsRow start(kLowest, sizeof kLowest, nullptr, 0);
        cursor->ReInit(objects, &start);
        uint32_t flags = kRefs3EnumForward;
        for (;;) {
            status = objects->Enumerate(ctx, cursor, flags, row, 0);
            // The first call positions the cursor; with this flag set, the later ones step on from
            // there. It is set before the status and the row are tested, so that the continue
            // below also moves on.
            flags |= kRefs3EnumStep;
            if (status != api::kOk) {
                if (status == api::kNtNoMoreMatches || status == api::kNtNotFound) {
                    status = api::kOk;
                }
                break;
            }
            SmsObjectRecordView view{};
            // A row whose key has another size, that does not parse, or whose root is too short
            // for a tuple is left out of the list. The last test also protects the copy of the
            // tuple below.
            if (row->Row.Key.Length != sizeof(SmsBigIdentifier) ||
                Refs3ParseObjectRecord(row->Row.Value, row->Row.ValueLength, &view) != api::kOk ||
                view.RootLength < sizeof(LcnTuple)) {
                continue;
            }
            SmsBigIdentifier id{};
            std::memcpy(&id, row->Row.Key.Data, sizeof(id));
            Named entry{id.High, {}};
            std::memcpy(&entry.Tuple, view.Root, sizeof(LcnTuple));
            if (id.Low == 0 && entry.Tuple.Lcn[0] != 0) {
                named.push_back(entry);
            }
        }
    }
    // The cursor and the row were taken from the context's pools and go back on each path, even if
    // just one of them was obtained.
    if (cursor != nullptr) {
        ctx->PushCursor(cursor);
    }
    if (row != nullptr) {
        ctx->PushRow(row);
    }
    status = EndStep(ctx, status);
    if (status != api::kOk) {
        return status;
    }
    std::vector<uint8_t> page(m_clusterSize);
    for (const Named& entry : named) {
        // The root's clusters name containers; its first real cluster read
        // means the walk or the engine's list read the table.
        RANGE runs[4] = {};
        CompactLcnToRange(entry.Tuple, runs);
        // Without a container table the range is taken as it stands. If the translation fails, the
        // range is emptied, which the test on its length below then reports as a table that cannot
        // be opened.
        RANGE real = runs[0];
        if (m_container != nullptr &&
            m_container->ContainerRangeToRealRangeUnsafe(ctx, runs[0], &real) != api::kOk) {
            real = RANGE{};
        }
        EndStep(ctx, api::kOk);
        // The bound has to be tested before Bit, as the bitmap ends with the volume's last
        // cluster.
        if (real.Length == 0 || real.Start >= m_clusterCount) {
            ++*damaged;
            m_sink->PutMessage(api::kMsgInfo, "Table 0x%llx cannot be opened.",
                               static_cast<unsigned long long>(entry.Id));
            continue;
        }
        // A marked root cluster means that the table was read already; scanning it again could
        // count the same damage twice.
        if (Bit(m_readBitmap, real.Start)) {
            continue;
        }
        // Its schema is the one its root names.
        CmsBPlusTable* table = nullptr;
        uint64_t offset = real.Start << m_clusterShift;
        status = ReadWriteBytes(offset, m_clusterSize, page.data(), RwCmdRead);
        if (status == api::kOk) {
            SmsIndexRoot root{};
            std::memcpy(&root, page.data() + kRefs3PageHeaderSize, sizeof(root));
            status = CreateDurableTableObject(&table, ctx, entry.Id, root.SchemaWordB, true, false);
        }
        if (status != api::kOk || table == nullptr) {
            ++*damaged;
            m_sink->PutMessage(api::kMsgInfo, "Table 0x%llx cannot be opened.",
                               static_cast<unsigned long long>(entry.Id));
            // The failed open is ended as a step of its own, so the next table starts afresh.
            EndStep(ctx, api::kErrInconsistent);
            continue;
        }
        ScanNamed(table, entry.Id, damaged);
        table->UninitializeCaching(table);
        table->Release();
        status = EndStep(ctx, api::kOk);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Mounts the volume while recording which clusters are read, walks the directories, scans the
// tables and fixed places, and finally compares the record with the allocators. CheckBitmap must
// come last: a cluster read after it would already have been reported as allocated but unused.
// Damage is collected and the check goes on, while a failure of the check itself ends it with its
// status.
Result CCheckRefs3::DoCheck(api::IMessage* sink, api::IDeviceRWBlock* device,
                            const OptCheck* options) {
    // An inner device that is already set means that this object has been through a read-only
    // check before, so a second run is refused.
    if (sink == nullptr || device == nullptr || m_readOnlyDevice == nullptr ||
        m_readOnlyDevice->GetInner() != nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    m_sink = sink;
    if (options != nullptr) {
        m_options = *options;
    }
    // Zero is left alone, while any other limit under the minimum is raised to it: 5000 becomes
    // 8192.
    if (m_options.memoryLimit != 0 && m_options.memoryLimit < kLeastMemoryLimit) {
        m_options.memoryLimit = kLeastMemoryLimit;
    }
    // The read-only option wins over a request to repair, so it has to be applied before the
    // device is chosen.
    if ((m_options.options & kCheckReadOnlyOption) != 0) {
        m_options.fix = 0;
    }
    // Stands until the end of the check, so a mount that fails leaves this status in the summary.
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
    // Supplies the cluster count and size that the bitmap needs, so it runs ahead of the full
    // mount.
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
    // The boot sector was read before the bitmap existed, so its cluster is marked by hand.
    MarkRead(0, 1);
    // Has to precede Init, so that the metadata read during the mount is recorded as well.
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
        // Why it was not replayed, from what the mount met: a log that
        // did not open or replay is not a matter of the read-only mark.
        const bool failed = GetLogOpenStatus() != api::kOk || GetRedoStatus() != api::kOk;
        sink->PutMessage(api::kMsgInfo, WritesForbidden() && !failed
                                            ? "Journal is not replayed 'cause read-only."
                                            : "Can not replay REFS journal.");
    } else {
        sink->PutMessage(api::kMsgInfo, "REFS journal is empty.");
    }
    // Filled before the walk, so the figures are there even if a later step fails.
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
    walk.SetFileVisitor(this);
    status = walk.Walk(sink, root);
    // A log that was not replayed counts as an error left on the volume, whatever the reason, as
    // do bad entries and metadata that could not be recovered.
    bool found = logLeft || walk.BadEntries() != 0 || GetUnrecoverableMetadataCount() != 0;
    // Damage met by the walk is turned into a finding so that the tables and the bitmap are still
    // checked. Another failure says nothing about the volume and ends the check.
    if (RefsCheckIsDamage(status)) {
        found = true;
        status = api::kOk;
    } else if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    uint32_t damaged = 0;
    status = ReadEngineTables(&damaged);
    if (status == api::kOk) {
        status = ReadObjectTableTables(&damaged);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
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

// What the allocators hold, one bit per cluster into `used` (set =
// owned): the global allocator's rows, a stretch without a row being wholly
// allocated, then the clusters its child allocators took from it and have
// not handed out cleared again. A reserved row's clusters are set in
// `skip`: held for later allocations, owned by nothing yet, read or not.
Result CCheckRefs3::AllocatedMap(uint8_t* used, uint8_t* skip) {
    CmsTrCtx* ctx = m_trctx;
    const uint64_t n = m_clusterCount;
    auto setBits = [n](uint8_t* map, uint64_t from, uint64_t to, bool value) {
        // The end is clipped to the volume, and an empty or reversed stretch changes nothing.
        // Callers rely on this when a row begins at or before the position they pass.
        to = std::min(to, n);
        for (uint64_t c = from; c < to; ++c) {
            if (value) {
                map[c / 8] = uint8_t(map[c / 8] | (1u << (c % 8)));
            } else {
                map[c / 8] = uint8_t(map[c / 8] & ~(1u << (c % 8)));
            }
        }
    };
    // Calls `each` for every row of the table in key order.
    auto rows = [&](CmsTable* table, auto&& each) -> Result {
        CmsRowWithBuffer row(m_pMM);
        uint64_t pos = 0;
        for (uint64_t steps = 0; pos < n; ++steps) {
            // Each step must move pos on by at least one cluster, so more steps than clusters
            // point to a damaged table.
            if (steps > n) {
                return api::kNtCorruptTable;
            }
            Result st = alloc_detail::FindRowHolding(ctx, table, pos, &row);
            // A position inside a gap has no row holding it, so the next row after it is taken.
            // The callback receives pos too and can see the gap: after a row ending at 64 and
            // before one starting at 128, it gets pos 64 and a start of 128.
            if (st == api::kNtNotFound) {
                st = alloc_detail::FindRowAfter(ctx, table, pos, &row);
            }
            if (st == api::kNtNotFound || st == api::kNtNoMoreMatches) {
                return api::kOk;
            }
            if (st != api::kOk) {
                return st;
            }
            // The row is validated before it is viewed as a region, since the bitmap is then read
            // through that view.
            if (!alloc_detail::IsValidRegionRow(row.Row)) {
                return api::kNtCorruptTable;
            }
            const SmsAllocationRegion* r = alloc_detail::RegionOf(row.Row);
            // A row that ends at or before the position would send the walk backwards or hold it
            // in place.
            if (r->End() <= pos) {
                return api::kNtCorruptTable;
            }
            each(*r, pos);
            pos = r->End();
        }
        return api::kOk;
    };
    CmsGlobalAllocator* global = GetGlobalAllocator();
    uint64_t last = 0;
    Result status = rows(global->GetTable(), [&](const SmsAllocationRegion& r, uint64_t pos) {
        // Marks the gap before the row as allocated. If the row holds pos, its start is not past
        // pos and nothing is set.
        setBits(used, pos, r.Start, true);
        last = r.End();
        if ((r.Flags & kRefs3RegionReserved) != 0) {
            setBits(skip, r.Start, r.End(), true);
        } else if (r.IsBitmap()) {
            for (uint64_t c = r.Start; c < std::min(r.End(), n); ++c) {
                setBits(used, c, c + 1, alloc_detail::TestBit(r.Bitmap(), c - r.Start));
            }
        } else {
            // A row without a bitmap is all or nothing: a free count of 0 means that its clusters
            // are owned, any other count that they are free.
            setBits(used, r.Start, r.End(), r.FreeCount == 0);
        }
    });
    if (status != api::kOk) {
        return status;
    }
    // Clusters past the last row are allocated.
    setBits(used, last, n, true);
    // The child allocators' regions are real clusters the global allocator
    // handed them; only what they handed out in turn is owned.
    for (CmsAllocatorBase* child : {GetContainerAllocator(), GetSmallAllocator()}) {
        // A child that is the global allocator itself was already read above, and one without a
        // table has nothing to add.
        if (child == nullptr || child == global || child->GetTable() == nullptr) {
            continue;
        }
        status = rows(child->GetTable(), [&](const SmsAllocationRegion& r, uint64_t) {
            if ((r.Flags & kRefs3RegionReserved) != 0) {
                return;
            }
            if (r.IsBitmap()) {
                for (uint64_t c = r.Start; c < std::min(r.End(), n); ++c) {
                    // The children only clear bits, which is why the global table has to be read
                    // first: it marks as owned the clusters that it handed to them.
                    if (!alloc_detail::TestBit(r.Bitmap(), c - r.Start)) {
                        setBits(used, c, c + 1, false);
                    }
                }
            } else if (r.FreeCount != 0) {
                setBits(used, r.Start, r.End(), false);
            }
        });
        if (status != api::kOk) {
            return status;
        }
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
    // Rounds up to whole bytes and then to a multiple of 8: 100 clusters need 13 bytes and get 16.
    const uint64_t bytes = ((m_clusterCount + 7) / 8 + 7) / 8 * 8;
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Checking volume bitmap (%u kBytes)",
                           unsigned((bytes + 1023) / 1024));
    }
    auto* used = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), api::kMallocZero));
    auto* skip = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), api::kMallocZero));
    if (used == nullptr || skip == nullptr) {
        m_pMM->Free(used);
        m_pMM->Free(skip);
        return api::kErrNoMemory;
    }
    std::memset(used, 0, size_t(bytes));
    std::memset(skip, 0, size_t(bytes));
    Result status = AllocatedMap(used, skip);
    CNumSetT<unsigned long long> usedMarkedFree(m_pMM);
    CNumSetT<unsigned long long> freeMarkedUsed(m_pMM);
    bool stopped = false;
    for (uint64_t c = 0; status == api::kOk && c < m_clusterCount; ++c) {
        const bool allocated = Bit(used, c);
        // A reserved cluster is passed over whether it was read or not; for the others the two
        // maps must agree.
        if (Bit(skip, c) || allocated == Bit(m_readBitmap, c)) {
            continue;
        }
        *errors = true;
        // Read but free: the allocator may hand it out again. Allocated but
        // read by nothing: owned by nothing, leaked.
        CNumSetT<unsigned long long>& set = allocated ? freeMarkedUsed : usedMarkedFree;
        // Once a set has more ranges than the limit, only a cluster that extends its last range is
        // still taken; one that would begin a new range stops the comparison. A failed Add stops
        // it too. The errors flag is already set by then, so the finding is not lost.
        if ((set.GetRanges() > kRefs3CheckMostRanges && (c == 0 || !set.Lookup(c - 1))) ||
            !set.Add(c, 1)) {
            stopped = true;
            break;
        }
    }
    m_pMM->Free(used);
    m_pMM->Free(skip);
    if (status != api::kOk) {
        // An allocator table the comparison cannot read is damage found.
        REFS_ERROR(m_pLog, status, kSource);
        *errors = true;
        if (m_sink != nullptr) {
            m_sink->PutMessage(api::kMsgInfo, "The allocator tables cannot be read.");
        }
    }
    // The allocator failure has become a finding, so the step is ended with success and the caller
    // goes on to its verdict.
    status = EndStep(ctx, api::kOk);
    // After an early stop the sets are incomplete, so no ranges or totals are printed; the caller
    // still learns of the errors through the flag.
    if (status != api::kOk || m_sink == nullptr || stopped) {
        return status;
    }
    ReportSet(m_sink, freeMarkedUsed, "Free cluster 0x%s marked as used.",
              "Free clusters 0x%s - 0x%s marked as used.", "Free 0x%s clusters marked as used.");
    ReportSet(m_sink, usedMarkedFree, "Used cluster 0x%s marked as free.",
              "Used clusters 0x%s - 0x%s marked as free.", "Used 0x%s clusters marked as free.");
    return api::kOk;
}

Result CheckRefs3(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog*, const OptCheck* options, CHKDSK_INFO* info) {
    // The entry code receives one function that makes the check and one that disposes of it. The
    // second calls Destroy and not a plain delete, because the read-only device is released there
    // after the volume.
    return Refs3Boundary(RefsCheckEntry(
        mm, device, sm, time, sink, options, info, [&] { return CCheckRefs3::Make(mm, sm, time); },
        [](CCheckRefs3* check) { check->Destroy(); }));
}

}  // namespace VOZD
