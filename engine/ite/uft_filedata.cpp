// File data written into a target file system through the library or
// straight to the target's clusters.
#include <algorithm>
#include <cstring>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/uftcopy";
constexpr uint64_t kUnitClusters = 16;
constexpr uint64_t kZipWriterType = 0x400000;
// Tree options of the file data.
constexpr uint64_t kOptNoInlineData = 0x20000000;
constexpr uint64_t kOptCopyNow = 0x4000000;
constexpr uint64_t kOptSourceByLibrary = 0x8000000;
constexpr uint64_t kOptNoDelayedWrites = 0x2000000;

// A run list and its continuation records, cluster by cluster in file order.
// A map that does not fit its record, or a run of no clusters, is malformed:
// the walk ends and says so.
class RunWalk {
public:
    explicit RunWalk(SRecordHeader* first) : m_rec(first) { Load(); }

    // The next run into *run and its first file cluster into *vcn; false at
    // the end or on a malformed record (then Bad()).
    bool Next(SClusterRun* run, uint64_t* vcn) {
        while (m_map != nullptr) {
            if (m_index < m_map->count) {
                *run = m_map->runs[m_index++];
                if (run->length == 0) {
                    m_bad = true;
                    return false;
                }
                *vcn = m_vcn;
                m_vcn += run->length;
                return true;
            }
            m_rec = m_rec->next;
            if (m_rec == nullptr || m_rec->type != FATR_EXT_NEXT)
                return false;
            Load();
        }
        return false;
    }
    bool Bad() const { return m_bad; }

private:
    void Load() {
        m_map = GetAttrClusterMap(m_rec);
        m_index = 0;
        if (m_map == nullptr)
            return;
        const uint64_t start = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(m_map) -
                                                     reinterpret_cast<uint8_t*>(m_rec));
        if (start + 4 + 8 * uint64_t{m_map->count} > m_rec->size) {
            m_bad = true;
            m_map = nullptr;
        }
    }

    SRecordHeader* m_rec;
    SClusterMap* m_map = nullptr;
    uint32_t m_index = 0;
    uint64_t m_vcn = 0;
    bool m_bad = false;
};

uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return unit == 0 ? v : (v + unit - 1) / unit * unit;
}

}  // namespace

#define DATA_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// --- Device access by runs --------------------------------------------------

namespace {

struct Side {
    api::IDeviceRWBlock* device;
    uint64_t sectorSize;
    uint64_t reserved;
    uint64_t clusterSize;
    uint64_t sectorsPerCluster;
    uint64_t totalClusters;  // 0: bounded by the device only
};

// Byte transfer at any position: partial sectors at either end go through
// a one-sector bounce buffer, so the device only sees whole sectors.
Result SideIo(api::IBaseMemoryManager* mm, const Side& side, bool write, uint64_t pos,
              uint8_t* buffer, uint64_t length) {
    const uint64_t ss = side.sectorSize;
    const uint64_t volume = side.device->GetNumberOfBytes();
    if (pos > volume || length > volume - pos)
        return api::kErrInvalid;
    if (pos % ss == 0 && length % ss == 0) {
        return write ? side.device->WriteBytes(pos, buffer, length, 0)
                     : side.device->ReadBytes(pos, buffer, length, 0);
    }
    auto* bounce = static_cast<uint8_t*>(mm->Malloc(ss, 1u));
    if (bounce == nullptr)
        return api::kErrNoMemory;
    Result r = api::kOk;
    while (length != 0 && r == api::kOk) {
        const uint64_t into = pos % ss;
        const uint64_t n = std::min(length, ss - into);
        if (into == 0 && n == ss) {
            // The aligned middle in one transfer.
            const uint64_t whole = length / ss * ss;
            r = write ? side.device->WriteBytes(pos, buffer, whole, 0)
                      : side.device->ReadBytes(pos, buffer, whole, 0);
            pos += whole;
            buffer += whole;
            length -= whole;
            continue;
        }
        const uint64_t at = pos - into;
        r = side.device->ReadBytes(at, bounce, ss, 0);
        if (r == api::kOk) {
            if (write) {
                std::memcpy(bounce + into, buffer, n);
                r = side.device->WriteBytes(at, bounce, ss, 0);
            } else {
                std::memcpy(buffer, bounce + into, n);
            }
        }
        pos += n;
        buffer += n;
        length -= n;
    }
    mm->Free(bounce);
    return r;
}

}  // namespace

// Moves `length` bytes from file `offset` between `buffer` and the clusters
// the runs give; sparse runs read as zeros and are passed over when writing.
static Result MoveByRuns(UFileTree* tree, const Side& side, bool write, uint64_t offset,
                         uint64_t length, SRecordHeader* firstRun, uint8_t* buffer,
                         uint64_t* done) {
    *done = 0;
    if (side.device == nullptr || side.clusterSize == 0 || side.sectorSize == 0 ||
        firstRun == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t cs = side.clusterSize;
    RunWalk walk(firstRun);
    SClusterRun run{};
    uint64_t vcn = 0;
    uint64_t pos = offset;
    const uint64_t end = offset + length;
    while (pos < end && walk.Next(&run, &vcn)) {
        const uint64_t runStart = vcn * cs;
        const uint64_t runEnd = (vcn + run.length) * cs;
        if (runEnd <= pos)
            continue;
        const uint64_t n = std::min(end, runEnd) - pos;
        uint8_t* at = buffer + (pos - offset);
        if (run.lcn == kNoCluster) {
            if (!write)
                std::memset(at, 0, n);
        } else {
            if (side.totalClusters != 0 &&
                (run.lcn >= side.totalClusters || run.length > side.totalClusters - run.lcn)) {
                return api::kErrInvalid;
            }
            const uint64_t into = pos - runStart;
            const uint64_t device =
                ((uint64_t{run.lcn} + into / cs) * side.sectorsPerCluster + side.reserved) *
                    side.sectorSize +
                into % cs;
            Result r = SideIo(tree->mm, side, write, device, at, n);
            if (r != api::kOk)
                return r;
        }
        pos += n;
        *done = pos - offset;
    }
    return walk.Bad() ? api::kErrInvalid : api::kOk;
}

static Side SideOf(const UFileTree* t, bool source) {
    if (source) {
        return {t->directReadDevice, t->sectorSize,        t->reservedSectors,
                t->clusterSize,      t->sectorsPerCluster, t->totalClusters};
    }
    return {t->dstDevice,
            t->dstSectorSize,
            t->dstReserved,
            t->dstClusterSize,
            t->dstSectorsPerCluster,
            t->dstTree != nullptr ? t->dstTree->totalClusters : 0};
}

Result UFileTree::DirectReadData(bool sourceSide, uint64_t offset, uint64_t length,
                                 SRecordHeader* firstRun, void* buffer, uint64_t* done) {
    uint64_t got = 0;
    Result r = MoveByRuns(this, SideOf(this, sourceSide), false, offset, length, firstRun,
                          static_cast<uint8_t*>(buffer), &got);
    if (done != nullptr)
        *done = got;
    return r != api::kOk ? DATA_ERROR(r) : api::kOk;
}

Result UFileTree::DirectWriteData(bool sourceSide, uint64_t offset, uint64_t length,
                                  SRecordHeader* firstRun, const void* buffer) {
    uint64_t got = 0;
    Result r = MoveByRuns(this, SideOf(this, sourceSide), true, offset, length, firstRun,
                          static_cast<uint8_t*>(const_cast<void*>(buffer)), &got);
    return r != api::kOk ? DATA_ERROR(r) : api::kOk;
}

Result UFileTree::ReadClusters(uint64_t sourceCluster, void* buffer, uint64_t clusters) {
    if (buffer == nullptr || clusterSize == 0)
        return DATA_ERROR(api::kErrInvalid);
    const uint64_t bytes = clusters * clusterSize;
    if (sourceCluster == kNoCluster) {
        std::memset(buffer, 0, bytes);
        return api::kOk;
    }
    const Side side = SideOf(this, true);
    if (side.device == nullptr || side.sectorSize == 0 ||
        (totalClusters != 0 &&
         (sourceCluster >= totalClusters || clusters > totalClusters - sourceCluster))) {
        return DATA_ERROR(api::kErrInvalid);
    }
    const uint64_t pos = (sourceCluster * sectorsPerCluster + reservedSectors) * sectorSize;
    Result r = SideIo(mm, side, false, pos, static_cast<uint8_t*>(buffer), bytes);
    return r != api::kOk ? DATA_ERROR(r) : api::kOk;
}

// --- Compression units ------------------------------------------------------

Result UFileTree::ReadCompressedBlock(uint64_t fileSize, SRecordHeader* firstRun, void* buffer,
                                      uint64_t unit, uint64_t* bytes) {
    if (bytes != nullptr)
        *bytes = 0;
    if (buffer == nullptr || firstRun == nullptr || clusterSize == 0)
        return DATA_ERROR(api::kErrInvalid);
    const uint64_t unitBytes = kUnitClusters * clusterSize;
    const uint64_t first = unit * kUnitClusters;
    auto* out = static_cast<uint8_t*>(buffer);
    // The unit's stored clusters up to its first sparse run.
    uint64_t read = 0;
    RunWalk walk(firstRun);
    SClusterRun run{};
    uint64_t vcn = 0;
    while (read < kUnitClusters && walk.Next(&run, &vcn)) {
        const uint64_t at = first + read;
        if (vcn + run.length <= at)
            continue;
        if (run.lcn == kNoCluster)
            break;
        const uint64_t n = std::min<uint64_t>(vcn + run.length - at, kUnitClusters - read);
        Result r = ReadClusters(uint64_t{run.lcn} + (at - vcn), out + read * clusterSize, n);
        if (r != api::kOk)
            return r;
        read += n;
    }
    if (walk.Bad())
        return DATA_ERROR(api::kErrInvalid);
    if (read == 0 || read == kUnitClusters) {
        if (read == 0)
            std::memset(out, 0, unitBytes);
        if (bytes != nullptr)
            *bytes = unitBytes;
        return api::kOk;
    }
    const uint64_t stored = read * clusterSize;
    auto* packed = static_cast<uint8_t*>(mm->Malloc(stored, 1u));
    if (packed == nullptr)
        return DATA_ERROR(api::kErrNoMemory);
    std::memcpy(packed, out, stored);
    // The last unit holds only the file's remaining bytes.
    const uint64_t start = first * clusterSize;
    const uint64_t cap = fileSize > start ? std::min(unitBytes, fileSize - start) : unitBytes;
    uint32_t produced = 0;
    const int32_t rc = VOZD::NtfsDeCompressBuffer(mm, out, static_cast<uint32_t>(cap), packed,
                                                  static_cast<uint32_t>(stored), &produced);
    mm->Free(packed);
    if (rc < 0 || produced > cap) {
        // Never hand on the stored bytes as if they were the data.
        std::memset(out, 0, unitBytes);
        if (log != nullptr) {
            log->Trace(2, 0, "Error uncompress data offset=0x%llx size=0x%lx",
                       static_cast<unsigned long long>(first * clusterSize),
                       static_cast<unsigned long>(stored));
        }
        return DATA_ERROR(api::kErrBadData);
    }
    // A unit whose chunks end early holds zeros to its end.
    std::memset(out + produced, 0, unitBytes - produced);
    if (bytes != nullptr)
        *bytes = cap;
    return api::kOk;
}

Result UFileTree::DecompressDstData(NameNode* target) {
    if (target == nullptr || target->info == nullptr || clusterSize == 0)
        return DATA_ERROR(api::kErrInvalid);
    NameNode* source = GetLinkedNode(target);
    if (source == nullptr && target->linkId != 0)
        source = GetNameNode(target->linkId);
    if (source == nullptr || source->info == nullptr)
        return DATA_ERROR(api::kErrInvalid);
    SNodeParsed src(source, source->info);
    src.ParseFull();
    SNodeParsed dst(target, target->info);
    dst.ParseFull();
    const uint64_t size = source->info->size;
    if (src.dataExt == nullptr || dst.dataExt == nullptr || size == 0)
        return api::kOk;
    const uint64_t unitBytes = kUnitClusters * clusterSize;
    auto* packed = static_cast<uint8_t*>(mm->Malloc(unitBytes, 1u));
    auto* plain = static_cast<uint8_t*>(mm->Malloc(unitBytes, 1u));
    Result r = packed != nullptr && plain != nullptr ? api::kOk : api::kErrNoMemory;
    VOZD::CFSObject* library = nullptr;
    Result failed = api::kOk;
    for (uint64_t offset = 0; r == api::kOk && offset < size; offset += unitBytes) {
        // Clusters the source stores for this unit.
        const uint64_t first = offset / clusterSize;
        uint64_t stored = 0;
        RunWalk walk(&src.dataExt->hdr);
        SClusterRun run{};
        uint64_t vcn = 0;
        while (walk.Next(&run, &vcn)) {
            if (vcn >= first + kUnitClusters)
                break;
            const uint64_t lo = std::max(vcn, first);
            const uint64_t hi = std::min(vcn + run.length, first + kUnitClusters);
            if (run.lcn != kNoCluster && hi > lo)
                stored += hi - lo;
        }
        if (walk.Bad()) {
            r = api::kErrInvalid;
            break;
        }
        if (stored == 0 || stored >= kUnitClusters)
            continue;
        const uint64_t storedBytes = stored * clusterSize;
        uint64_t got = 0;
        r = DirectReadData(false, offset, storedBytes, &dst.dataExt->hdr, packed, &got);
        if (r != api::kOk)
            break;
        const uint64_t cap = std::min(unitBytes, size - offset);
        uint32_t produced = 0;
        const int32_t rc = VOZD::NtfsDeCompressBuffer(mm, plain, static_cast<uint32_t>(cap), packed,
                                                      static_cast<uint32_t>(got), &produced);
        if (rc >= 0 && produced <= cap) {
            std::memset(plain + produced, 0, cap - produced);
        } else {
            if (log != nullptr) {
                log->Trace(2, 0, "Error uncompress data offset=0x%llx size=0x%lx",
                           static_cast<unsigned long long>(offset),
                           static_cast<unsigned long>(storedBytes));
            }
            // The stored form must not stay as the file's data: the unit as
            // the source's library reads it, else the file fails.
            Result e = library == nullptr && fs != nullptr
                           ? fs->OpenByID(source->info->id, &library, false)
                           : (library != nullptr ? api::kOk : api::kErrNoDevice);
            size_t done = 0;
            if (e == api::kOk && library != nullptr && library->IsFile()) {
                e = static_cast<VOZD::CFile*>(library)->Read(offset, &done, plain,
                                                             static_cast<size_t>(cap));
            } else if (e == api::kOk) {
                e = api::kErrInvalid;
            }
            if (e != api::kOk || done != cap) {
                // Zeros in its place; the other units are still unpacked.
                std::memset(plain, 0, cap);
                failed = api::kErrBadData;
            }
        }
        r = DirectWriteData(false, offset, cap, &dst.dataExt->hdr, plain);
    }
    if (r == api::kOk)
        r = failed;
    if (library != nullptr)
        library->Flush(true);
    mm->Free(packed);
    mm->Free(plain);
    return r != api::kOk ? DATA_ERROR(r) : api::kOk;
}

// --- Held-back writes -------------------------------------------------------

void UFileTree::ClearDelayedWrites() {
    while (delayedWrites != nullptr) {
        DelayedWrite* next = delayedWrites->next;
        mm->Free(delayedWrites);
        delayedWrites = next;
    }
    delayedTail = nullptr;
}

Result UFileTree::WriteDataBuffer(NameNode*, VOZD::CFile* target, const void* data, uint64_t length,
                                  const uint64_t* validLength) {
    if (target == nullptr || (data == nullptr && length != 0))
        return DATA_ERROR(api::kErrInvalid);
    uint64_t bytes = length;
    if (validLength != nullptr && *validLength < length)
        bytes = *validLength;
    if (length == 0) {
        uint64_t allocated = 0;
        Result r = target->SetSize(0, nullptr, &allocated);
        return r != api::kOk ? DATA_ERROR(r) : api::kOk;
    }
    VOZD::MapInfo map{};
    target->Allocate(0, length, 1, &map);
    uint64_t allocated = 0;
    // The valid length always given: a target may keep none otherwise.
    const uint64_t valid = bytes;
    Result r = target->SetSize(length, &valid, &allocated);
    if (r != api::kOk)
        return DATA_ERROR(r);
    if (bytes == 0)
        return api::kOk;
    if (dstFsType != kZipWriterType) {
        VOZD::FileInfo info{};
        if (target->GetObjectInfo(&info) == api::kOk && (info.attributes & kAttrInRecord) == 0 &&
            dstDevice != nullptr &&
            (treeFlags2 & (kOptNoDelayedWrites | kOptSourceByLibrary)) == 0 &&
            bytes <= 0xFFFFFFFFu) {
            auto* w = static_cast<DelayedWrite*>(mm->Malloc(sizeof(DelayedWrite), 1u));
            if (w == nullptr)
                return DATA_ERROR(api::kErrNoMemory);
            w->next = nullptr;
            w->prev = delayedTail;
            w->targetId = target->GetObjectID();
            w->data = static_cast<const uint8_t*>(data);
            w->length = static_cast<uint32_t>(bytes);
            w->reserved = 0;
            if (delayedTail != nullptr)
                delayedTail->next = w;
            else
                delayedWrites = w;
            delayedTail = w;
            return api::kOk;
        }
    }
    // Through the library, from a private copy when there is room for one.
    const void* from = data;
    if (workBuf != nullptr && bytes <= workBufSize) {
        std::memcpy(workBuf, data, bytes);
        from = workBuf;
    }
    size_t done = 0;
    r = target->Write(0, &done, from, static_cast<size_t>(bytes));
    if (r == api::kOk && done != bytes)
        r = api::kEngWrite;
    return r != api::kOk ? DATA_ERROR(r) : api::kOk;
}

Result UFileTree::DirectWriteBuffers() {
    if (dstDevice == nullptr || dstTree == nullptr)
        return DATA_ERROR(api::kErrInvalid);
    if (log != nullptr)
        log->Trace(8, 4, "DirectWriteBuffers");
    uint64_t writes = 0;
    uint64_t sectors = 0;
    Result r = api::kOk;
    for (DelayedWrite* w = delayedWrites; w != nullptr && r == api::kOk; w = w->next) {
        ++writes;
        NameNode* node = dstTree->GetNameNode(w->targetId);
        if (node == nullptr || node->info == nullptr) {
            if (log != nullptr) {
                log->Trace(2, 0, "ERROR DirectWrite %ld id 0x%llx size %d",
                           static_cast<long>(writes), static_cast<unsigned long long>(w->targetId),
                           static_cast<int>(w->length));
            }
            continue;
        }
        SNodeParsed p(node, node->info);
        p.ParseFull();
        if (p.dataExt == nullptr || p.dataExt->map.count == 0 ||
            p.dataExt->map.runs[0].lcn == kNoCluster) {
            if (log != nullptr) {
                log->Trace(2, 0, "ERROR DirectWrite1 %ld id 0x%llx size %d",
                           static_cast<long>(writes), static_cast<unsigned long long>(w->targetId),
                           static_cast<int>(w->length));
            }
            r = DATA_ERROR(api::kErrInvalid);
            break;
        }
        // Whole target clusters, the slack after the data zeroed.
        const uint64_t padded = RoundUp(w->length, dstClusterSize);
        if (workBuf != nullptr && padded <= workBufSize) {
            std::memcpy(workBuf, w->data, w->length);
            std::memset(workBuf + w->length, 0, padded - w->length);
            r = DirectWriteData(false, 0, padded, &p.dataExt->hdr, workBuf);
        } else {
            r = DirectWriteData(false, 0, w->length, &p.dataExt->hdr, w->data);
        }
        if (dstSectorSize != 0)
            sectors += (w->length + dstSectorSize - 1) / dstSectorSize;
    }
    if (log != nullptr) {
        log->Trace(8, 4, "~DirectWriteBuffers clusters %ld sectors %ld", static_cast<long>(writes),
                   static_cast<long>(sectors));
    }
    ClearDelayedWrites();
    return r;
}

// --- Raw copy ---------------------------------------------------------------

Result UFileTree::DirectCopyData(NameNode* source, VOZD::CFile* target, SRecordHeader* firstRun,
                                 bool throughLibrary) {
    if (source == nullptr || source->info == nullptr || target == nullptr)
        return DATA_ERROR(api::kErrInvalid);
    SFileInfo* info = source->info;
    const uint64_t size = info->size;
    const bool encrypted = (info->attr & kAttrEncrypted) != 0;
    if (throughLibrary && !encrypted) {
        if (fs == nullptr)
            return DATA_ERROR(api::kErrNoDevice);
        VOZD::CFSObject* object = nullptr;
        Result r = fs->OpenByID(info->id, &object, false);
        if (r != api::kOk)
            return DATA_ERROR(r);
        if (object == nullptr || !object->IsFile()) {
            if (object != nullptr)
                object->Flush(true);
            return DATA_ERROR(api::kErrInvalid);
        }
        auto* file = static_cast<VOZD::CFile*>(object);
        for (uint64_t offset = 0; r == api::kOk && offset < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(workBufSize, size - offset));
            size_t done = 0;
            r = file->Read(offset, &done, workBuf, n);
            if (r == api::kOk && done != n)
                r = api::kEngRead;
            if (r == api::kOk) {
                r = target->Write(offset, &done, workBuf, n);
                if (r == api::kOk && done != n)
                    r = api::kEngWrite;
            }
            offset += n;
        }
        object->Flush(true);
        return r != api::kOk ? DATA_ERROR(r) : api::kOk;
    }
    const uint64_t length = RoundUp(size, clusterSize);
    if (length == 0)
        return api::kOk;
    if (firstRun == nullptr || clusterSize == 0)
        return DATA_ERROR(api::kErrInvalid);
    if (workBufSize < clusterSize && GrowWorkBuf(static_cast<uint32_t>(clusterSize)) != api::kOk)
        return DATA_ERROR(api::kErrNoMemory);
    const uint64_t piece = workBufSize / clusterSize * clusterSize;
    for (uint64_t offset = 0; offset < length; offset += piece) {
        const uint64_t want = std::min(piece, length - offset);
        uint64_t got = 0;
        Result r = DirectReadData(true, offset, want, firstRun, workBuf, &got);
        if (r != api::kOk)
            return r;
        // Past the last run the file reads as zeros.
        std::memset(workBuf + got, 0, want - got);
        const uint64_t n = encrypted ? want : std::min(want, size - std::min(size, offset));
        if (n == 0)
            break;
        size_t done = 0;
        r = target->Write(offset, &done, workBuf, static_cast<size_t>(n));
        if (r == api::kOk && done != n)
            r = api::kEngWrite;
        if (r != api::kOk)
            return DATA_ERROR(r);
    }
    return api::kOk;
}

// --- The data of one file ---------------------------------------------------

Result UFileTree::CreateFileData(SNodeParsed* source, VOZD::CFile* target, VOZD::CFile* sourceFile,
                                 bool* madeCompressed) {
    if (madeCompressed != nullptr)
        *madeCompressed = false;
    if (source == nullptr || source->info == nullptr || target == nullptr)
        return DATA_ERROR(api::kErrInvalid);
    // The view is taken afresh from the record chain.
    source->ParseFull();
    SFileInfo* info = source->info;
    NameNode* node = source->node;
    const uint64_t s = info->size;
    const uint64_t v = std::min(source->ValidSize(), s);
    const bool encrypted = (info->attr & kAttrEncrypted) != 0;
    const bool srcCompressed = (info->attr & kAttrCompressed) != 0;
    const bool decodeOnRead =
        srcCompressed && fsType != dstFsType && (fsType == kFsApfs || fsType == kFsBtrfs);
    auto isMac = [](uint64_t t) { return t == kFsHfsPlus || t == kFsApfs; };
    auto setSize = [&](uint64_t size, uint64_t valid) -> Result {
        uint64_t allocated = 0;
        Result r = target->SetSize(size, &valid, &allocated);
        return r != api::kOk ? DATA_ERROR(r) : api::kOk;
    };
    // Copies `size` bytes from a library file of the source at offset 0.
    auto copyFromLibrary = [&](VOZD::CFile* from, uint64_t size) -> Result {
        Result r = api::kOk;
        for (uint64_t offset = 0; r == api::kOk && offset < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(workBufSize, size - offset));
            size_t done = 0;
            r = from->Read(offset, &done, workBuf, n);
            if (r == api::kOk && done != n)
                r = api::kEngRead;
            if (r == api::kOk) {
                r = target->Write(offset, &done, workBuf, n);
                if (r == api::kOk && done != n)
                    r = api::kEngWrite;
            }
            offset += n;
        }
        return r != api::kOk ? DATA_ERROR(r) : api::kOk;
    };
    // The source file through its library: the one given, or opened by id.
    auto withSourceFile = [&](auto&& fn) -> Result {
        if (sourceFile != nullptr)
            return fn(sourceFile);
        if (fs == nullptr)
            return DATA_ERROR(api::kErrNoDevice);
        VOZD::CFSObject* object = nullptr;
        Result r = fs->OpenByID(info->id, &object, false);
        if (r != api::kOk)
            return DATA_ERROR(r);
        if (object == nullptr || !object->IsFile()) {
            if (object != nullptr)
                object->Flush(true);
            return DATA_ERROR(api::kErrInvalid);
        }
        r = fn(static_cast<VOZD::CFile*>(object));
        object->Flush(true);
        return r;
    };

    // 1. The compressed form travels with the extended attributes.
    if (srcCompressed && isMac(fsType) && isMac(dstFsType))
        return api::kOk;
    // 2. Empty.
    if (s == 0)
        return setSize(0, 0);
    // 3. Data kept in a resident-data record.
    if (source->dataRes != nullptr) {
        FAttrDataRes* res = source->dataRes;
        if (uint64_t{res->length} + offsetof(FAttrDataRes, data) > res->hdr.size)
            return DATA_ERROR(api::kErrInvalid);
        Result r = WriteDataBuffer(node, target, res->data, res->length, nullptr);
        if (r == api::kOk)
            info->flags |= kObjDataWritten;
        return r;
    }
    // 4. Data inside the file record, without clusters.
    if ((info->attr & kAttrInRecord) != 0) {
        Result r = withSourceFile([&](VOZD::CFile* from) { return copyFromLibrary(from, s); });
        if (r == api::kOk)
            r = setSize(s, v);
        if (r == api::kOk)
            info->flags |= kObjDataWritten;
        return r;
    }
    // A compressed NTFS file stays compressed on an NTFS target: the
    // target file is made so (code 57) while it is still empty, and
    // what the library then writes into it is compressed.
    auto compressTarget = [&]() {
        uint8_t in[36] = {};
        std::memcpy(in, &target, sizeof(target));
        in[16] = 1;
        size_t got = 0;
        const bool made =
            dstFs != nullptr &&
            dstFs->IoControl(VOZD::kIoSetCompression, in, sizeof(in), nullptr, 0, &got) == api::kOk;
        if (made && madeCompressed != nullptr)
            *madeCompressed = true;
        return made;
    };
    const bool ntfsCompressed =
        (info->flags & kObjSpecialCompressed) != 0 && fsType == kFsNtfs && dstFsType == kFsNtfs;
    // 4b. A compressed file whose runs cannot be read from the device now
    // (the target is written through its library): both libraries copy it,
    // into a target made compressed first.
    if (ntfsCompressed && directReadDevice == nullptr && fs != nullptr && compressTarget()) {
        Result r = setSize(s, v);
        if (r == api::kOk && v != 0)
            r = withSourceFile([&](VOZD::CFile* from) { return copyFromLibrary(from, v); });
        if (r == api::kOk)
            info->flags |= kObjDataWritten;
        return r;
    }
    // 5. Data runs and a device to read them from.
    if (source->dataExt != nullptr && directReadDevice != nullptr) {
        SRecordHeader* runs = &source->dataExt->hdr;
        if ((treeFlags2 & kOptNoInlineData) == 0) {
            if (uint8_t* inl = GetAttrDataPointer(info, runs, v); inl != nullptr) {
                Result r = WriteDataBuffer(node, target, inl, s, &v);
                if (r == api::kOk)
                    info->flags |= kObjDataWritten;
                return r;
            }
        }
        const uint16_t special = info->flags & kObjSpecialCompressed;
        const bool large = encrypted || special != 0 || v > smallDataLimit || decodeOnRead;
        if (large) {
            if ((treeFlags2 & kOptCopyNow) != 0 || (!encrypted && v <= smallDataLimit) ||
                decodeOnRead) {
                if (ntfsCompressed)
                    (void)compressTarget();
                Result r = setSize(s, v);
                if (r != api::kOk || (info->flags & kObjDataWritten) != 0)
                    return r;
                if ((info->flags & kObjDeduped) != 0) {
                    r = DirectRestoreData(source, target, source->blockId, v);
                } else {
                    const bool viaLibrary = special != 0 || decodeOnRead || v < s ||
                                            (treeFlags2 & kOptSourceByLibrary) != 0;
                    r = DirectCopyData(node, target, runs, viaLibrary);
                }
                if (r == api::kOk && encrypted)
                    r = setSize(s, v);
                if (r == api::kOk)
                    info->flags |= kObjDataWritten;
                return r;
            }
            // Left to the copy list: the target file is prepared for it.
            bool copyNow = false;
            bool byRuns = (dstSupport & 0x1) != 0 && (info->flags & kObjSparseRun) != 0;
            if (fsType == kFsNtfs && dstFsType == kFsNtfs) {
                if (special != 0 && clusterSize != dstClusterSize) {
                    info->flags |= kObjCopyCompressed;
                    byRuns = false;
                } else if (special != 0) {
                    if (!compressTarget()) {
                        // The stored units cannot go as they are: the data
                        // goes through the libraries now.
                        copyNow = true;
                    }
                } else if ((info->flags & kObjSparseRun) != 0 && dstFs != nullptr) {
                    uint8_t in[32] = {};
                    std::memcpy(in, &target, sizeof(target));
                    uint32_t out = 0;
                    size_t got = 0;
                    dstFs->IoControl(VOZD::kIoSetSparse, in, sizeof(in), &out, sizeof(out), &got);
                }
            } else if (special != 0) {
                info->flags |= kObjCopyCompressed;
                byRuns = false;
            }
            Result r = api::kOk;
            if (!copyNow && byRuns) {
                RunWalk walk(runs);
                SClusterRun run{};
                uint64_t vcn = 0;
                while (r == api::kOk && walk.Next(&run, &vcn)) {
                    if (run.lcn == kNoCluster)
                        continue;
                    VOZD::MapInfo map{};
                    r = target->Allocate(vcn * clusterSize, uint64_t{run.length} * clusterSize, 1,
                                         &map);
                    if (r == api::kErrNotSupported) {
                        // A sparse target that cannot be given clusters
                        // ahead would leave the copy list only holes.
                        copyNow = true;
                        r = api::kOk;
                        break;
                    }
                }
                if (r == api::kOk && walk.Bad())
                    r = api::kErrInvalid;
                if (r != api::kOk)
                    return DATA_ERROR(r);
            } else if (!copyNow) {
                uint64_t length = s;
                if (special != 0) {
                    // The stored extent: every run but a final sparse one.
                    uint64_t clusters = 0;
                    uint64_t lastSparse = 0;
                    RunWalk walk(runs);
                    SClusterRun run{};
                    uint64_t vcn = 0;
                    while (walk.Next(&run, &vcn)) {
                        clusters += run.length;
                        lastSparse = run.lcn == kNoCluster ? run.length : 0;
                    }
                    if (walk.Bad())
                        return DATA_ERROR(api::kErrInvalid);
                    length = (clusters - lastSparse) * clusterSize;
                }
                if ((info->flags & kObjCopyCompressed) != 0) {
                    const uint64_t rounded = RoundUp(s, dstClusterSize);
                    if (length > rounded)
                        copyNow = true;
                    length = std::max(length, rounded);
                }
                VOZD::MapInfo map{};
                r = target->Allocate(0, length, 1, &map);
                if (r != api::kOk && r != api::kErrNotSupported)
                    return DATA_ERROR(r);
            }
            r = setSize(s, v);
            if (r != api::kOk)
                return r;
            if (!copyNow && dstFsType == kFsNtfs && v <= 4095) {
                VOZD::FileInfo fi{};
                if (target->GetObjectInfo(&fi) == api::kOk && (fi.attributes & kAttrInRecord) != 0)
                    copyNow = true;
            }
            if (copyNow) {
                const bool viaLibrary =
                    (info->flags & (kObjCopyCompressed | kObjSpecialCompressed)) != 0;
                r = DirectCopyData(node, target, runs, viaLibrary);
                if (r != api::kOk)
                    return r;
                // Copied as the library reads it: nothing is left to unpack.
                if (viaLibrary)
                    info->flags &= static_cast<uint16_t>(~kObjCopyCompressed);
                info->flags |= kObjDataWritten;
            }
            return api::kOk;
        }
        // Small plain file.
        Result r = setSize(s, v);
        if (r != api::kOk)
            return r;
        if (v != 0)
            r = DirectCopyData(node, target, runs, v < s);
        if (r == api::kOk)
            info->flags |= kObjDataWritten;
        return r;
    }
    // 6. No device on the source side.
    if ((treeFlags2 & kOptSourceByLibrary) != 0) {
        Result r = setSize(s, v);
        if (r != api::kOk || (info->flags & kObjDataWritten) != 0)
            return r;
        r = withSourceFile([&](VOZD::CFile* from) { return copyFromLibrary(from, s); });
        if (r == api::kOk)
            info->flags |= kObjDataWritten;
        return r;
    }
    if ((treeFlags2 & kOptCopyNow) != 0 && directReadDevice == nullptr) {
        Result r = setSize(s, v);
        if (r != api::kOk || v == 0 || (info->flags & kObjDataWritten) != 0)
            return r;
        uint8_t* inl = source->dataExt != nullptr && (treeFlags2 & kOptNoInlineData) == 0
                           ? GetAttrDataPointer(info, &source->dataExt->hdr, v)
                           : nullptr;
        if (inl != nullptr) {
            r = WriteDataBuffer(node, target, inl, s, &v);
        } else if ((info->flags & kObjDeduped) != 0) {
            r = DirectRestoreData(source, target, source->blockId, v);
        } else if (fs != nullptr) {
            // The source's library still reads the data: zeros would be
            // taken for it.
            r = withSourceFile([&](VOZD::CFile* from) { return copyFromLibrary(from, v); });
        } else {
            if (log != nullptr) {
                log->Trace(2, 0, "No source data for id 0x%llx, zeros written",
                           static_cast<unsigned long long>(info->id));
            }
            std::memset(workBuf, 0, workBufSize);
            for (uint64_t offset = 0; r == api::kOk && offset < v;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(workBufSize, v - offset));
                size_t done = 0;
                r = target->Write(offset, &done, workBuf, n);
                if (r == api::kOk && done != n)
                    r = api::kEngWrite;
                offset += n;
            }
            if (r != api::kOk)
                r = DATA_ERROR(r);
        }
        if (r == api::kOk)
            info->flags |= kObjDataWritten;
        return r;
    }
    return api::kOk;
}

}  // namespace ite
