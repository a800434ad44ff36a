// A file tree saved into an index file and loaded back. The record stores
// are written buffer by buffer with their pointers turned into buffer
// indexes; a loaded file comes from outside media, so every size, index and
// chain in it is checked before the tree trusts it.
#include <cstring>

#include "ite/index_file.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace ite {

namespace {

// Writes a scanned tree to an index file and rebuilds it from one. SaveIndexFile emits tagged
// blocks in a fixed order: volume data with bitmap and exclude list, object records, name buffers,
// attribute buffers and an end block. LoadIndexFile reads them back, places the buffers by number
// and calls FixIndexes, which turns indexes into pointers and has CreateNodeTree link the nodes.
// Until FixIndexes has run, pointer fields of loaded records hold indexes and must not be
// followed. Saving and loading share workBuf, so they cannot overlap on one tree.
constexpr const char* kUnit = "core/uftindex";

// Puts the first character in the lowest byte, so on a little-endian machine the tag reads as text
// in the file: "Pai:" gives 0x3A696150. The parameter takes exactly four characters and the
// terminator; another length does not compile.
constexpr uint32_t Tag4(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t kTagArcInfo = Tag4("Pai:");
constexpr uint32_t kTagFileInfo = Tag4("Pfi:");
constexpr uint32_t kTagFileNames = Tag4("Pfn:");
constexpr uint32_t kTagFileAttrs = Tag4("Pfa:");
constexpr uint32_t kTagEnd = Tag4("Pae:");

constexpr uint32_t kSaveBuf = 0x40000;
constexpr uint32_t kLoadBuf = 8u << 20;
constexpr uint32_t kHdr = 32;

constexpr uint16_t kRecVolume = 0x7241;
constexpr uint16_t kRecExclude = 0x7242;
constexpr uint16_t kRecRuns = 0x7244;
constexpr uint32_t kVolumeRecSize = 480;
// Rounded down, so a full block of object records still fits behind the header in workBuf.
constexpr uint32_t kInfoPerBlock = (kSaveBuf - kHdr) / sizeof(SFileInfo);
constexpr char kVersionText[] = "Qzu stratakit:6.52.0 Rev:126.";
static_assert(sizeof(kVersionText) == 30);

// More buffers than this would be a tree of 16 GiB of names.
constexpr uint32_t kMaxBuffers = 0x10000;
// Deeper directory nesting than any path buffer holds.
constexpr uint32_t kMaxDepth = 16384;

// Fields are reached by byte offset, with no promise of alignment for T; memcpy keeps such an
// access defined. The type named at a load must match the one named at the save.
template <class T>
void Put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}
template <class T>
T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

api::BlockHeader* Header(uint8_t* block) {
    return reinterpret_cast<api::BlockHeader*>(block);
}

// Where records start in a set of loaded buffers, one byte per 8-byte slot:
// 0 none, 1 a record, 2 on the chain being walked, 3 chain known to end.
class RecordSlots {
public:
    // WalkBuffer holds record sizes to multiples of 8, so one slot for 8 bytes is enough to tell
    // the records of a buffer apart.
    static constexpr uint32_t kSlots = SBuffers::kRoom / 8;

    RecordSlots(api::IMemoryManager* mm, SBuffers* buffers) : m_mm(mm), m_bufs(buffers) {}
    ~RecordSlots() { m_mm->Free(m_slots); }
    RecordSlots(const RecordSlots&) = delete;
    RecordSlots& operator=(const RecordSlots&) = delete;

    // Runs once the buffers are loaded, as the table is sized from their count. With no buffers
    // there is no table, and Resolve refuses an index other than 0 before it would read one.
    Result Alloc() {
        const uint64_t bytes = uint64_t{m_bufs->Count()} * kSlots;
        if (bytes == 0)
            return api::kOk;
        m_slots = static_cast<uint8_t*>(m_mm->Malloc(bytes, 1u));
        if (m_slots == nullptr)
            return api::kErrNoMemory;
        std::memset(m_slots, 0, bytes);
        return api::kOk;
    }
    void Mark(uint32_t buffer, uint32_t offset) { m_slots[Slot(buffer, offset)] = 1; }
    // The record an index names, or null with *bad set for an index that
    // names no record (0 names none and is fine).
    SRecordHeader* Resolve(uint64_t index, bool* bad) const {
        if (index == 0)
            return nullptr;
        // The upper half is the buffer number counted from 1, the lower half the offset behind the
        // block header. 0x0000000200000040 means the second buffer and offset 64, so the record is
        // at b + 32 + 64.
        const uint64_t number = index >> 32;
        const uint32_t offset = static_cast<uint32_t>(index);
        if (number == 0 || number > m_bufs->Count() || (offset & 7) != 0 ||
            offset >= SBuffers::kRoom) {
            *bad = true;
            return nullptr;
        }
        const uint32_t buffer = static_cast<uint32_t>(number - 1);
        uint8_t* b = m_bufs->GetBuffer(buffer);
        // An offset inside a buffer is not enough: a record must have been marked there, or a link
        // could point into the middle of one.
        if (b == nullptr || m_slots[Slot(buffer, offset)] == 0) {
            *bad = true;
            return nullptr;
        }
        return reinterpret_cast<SRecordHeader*>(b + kHdr + offset);
    }
    // Finds a record's slot by its address, starting with the buffer that matched last, so a chain
    // that stays in one buffer is found at the first try. An address in no buffer gets m_dummy,
    // which keeps the returned reference valid.
    uint8_t& State(const SRecordHeader* record) {
        auto* p = reinterpret_cast<const uint8_t*>(record);
        for (uint32_t k = 0; k < m_bufs->Count(); ++k) {
            uint32_t i = m_last + k;
            if (i >= m_bufs->Count())
                i -= m_bufs->Count();
            uint8_t* b = m_bufs->GetBuffer(i);
            if (b != nullptr && p >= b + kHdr && p < b + SBuffers::kBufferSize) {
                m_last = i;
                return m_slots[Slot(i, static_cast<uint32_t>(p - b - kHdr))];
            }
        }
        return m_dummy;
    }
    uint8_t& StateAt(uint32_t buffer, uint32_t offset) { return m_slots[Slot(buffer, offset)]; }

private:
    static uint64_t Slot(uint32_t buffer, uint32_t offset) {
        return uint64_t{buffer} * kSlots + offset / 8;
    }
    api::IMemoryManager* m_mm;
    SBuffers* m_bufs;
    uint8_t* m_slots = nullptr;
    uint8_t m_dummy = 0;
    uint32_t m_last = 0;
};

// Whether the bytes a record's own fields claim lie inside the record.
bool AttrRecordFits(const SRecordHeader* r) {
    // Widened so that the sums below are made in 64 bits and a huge count cannot wrap to a small
    // total. A run list with 3 runs needs 20 + 8 * 3 = 44 bytes and fits a record of 48.
    const uint64_t size = r->size;
    if (size < GetAttrRecordSize(r->type))
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(r);
    switch (r->type) {
        case FATR_DATA_RES:
        case FATR_SLINK:
        case FATR_RPOINT:
            return 20 + uint64_t{Get<uint32_t>(p + 16)} <= size;
        case FATR_DATA_EXT:
        case FATR_EXT_NEXT:
            return 20 + 8 * uint64_t{Get<uint32_t>(p + 16)} <= size;
        case FATR_EA:
            return 23 + uint64_t{Get<uint16_t>(p + 20)} + Get<uint32_t>(p + 16) <= size;
        case FATR_STM_RES:
            return 28 + 2 * uint64_t{Get<uint16_t>(p + 26)} + Get<uint32_t>(p + 16) <= size;
        case FATR_STM_EXT: {
            const uint64_t map = 32 + 2 * uint64_t{Get<uint16_t>(p + 30)};
            // The run count sits behind the name, at map, so its own four bytes must be inside the
            // record before it is read. A name of 4 units puts map at 40; with 2 runs the record
            // needs 44 + 16 = 60 bytes.
            return map + 4 <= size && map + 4 + 8 * uint64_t{Get<uint32_t>(p + map)} <= size;
        }
        case FATR_SECDESC:
            return 24 + uint64_t{Get<uint32_t>(p + 20)} <= size;
        case FATR_DIRLIST:
            return size >= sizeof(FAttrFileList);
        case FATR_SECURITY:
            return size >= sizeof(FAttrSecurity);
        case FATR_VOLUME:
            return size >= sizeof(FAttrVolume);
        case FATR_TREESTAT:
            return size >= sizeof(FAttrTreeStat);
        // Other types pass on the minimum size alone. Block id records are among them; IdCount
        // limits their count when it is used.
        default:
            return true;
    }
}

bool NameRecordFits(const SRecordHeader* r) {
    const auto* fn = reinterpret_cast<const SFileName*>(r);
    if (r->type != FREC_NAME || r->size < offsetof(SFileName, name))
        return false;
    // Room is asked for one unit more than nameLen, because FixIndexes writes a terminator there.
    // A UTF-16 name of 5 units needs 2 * 6 = 12 bytes.
    const uint64_t width = (fn->nameFlags & kNameUtf16) != 0 ? 2 : 1;
    return offsetof(SFileName, name) + width * (uint64_t{fn->nameLen} + 1) <= r->size;
}

// Walks one buffer's records from the data area's start; calls fn with
// each record's offset. A record of size 0 ends the walk.
template <class Fn>
Result WalkBuffer(uint8_t* buffer, Fn&& fn) {
    const uint32_t used = SBuffers::Header(buffer)->used;
    if (used > SBuffers::kRoom)
        return api::kErrBadData;
    for (uint32_t off = 0; off + sizeof(SRecordHeader) <= used;) {
        auto* r = reinterpret_cast<SRecordHeader*>(buffer + kHdr + off);
        if (r->size == 0)
            break;
        // A size below the header's could leave the walk inside this record's own header, and one
        // that is no multiple of 8 would put the next record off the slots of RecordSlots.
        // Comparing with used - off avoids a sum that could overflow.
        if (r->size < sizeof(SRecordHeader) || (r->size & 7) != 0 || r->size > used - off)
            return api::kErrBadData;
        if (Result e = fn(r, off); e != api::kOk)
            return e;
        // The size is read after fn returns, so fn may change links and other fields but not the
        // size.
        off += r->size;
    }
    return api::kOk;
}

// Finds a cycle among the `next` links of one store's records.
Result CheckChains(SBuffers& bufs, RecordSlots& slots) {
    for (uint32_t i = 0; i < bufs.Count(); ++i) {
        uint8_t* b = bufs.GetBuffer(i);
        if (b == nullptr)
            continue;
        Result r = WalkBuffer(b, [&](SRecordHeader* rec, uint32_t off) -> Result {
            // Records already reached through an earlier chain are known to end and need no second
            // walk, which keeps the work in step with the number of records.
            if (slots.StateAt(i, off) != 1)
                return api::kOk;
            SRecordHeader* p = rec;
            // Marks the new part of the chain as 2. With A linked to B and B to A, both get marked
            // and p comes back to A with state 2: a cycle. Stopping at null or at a 3 means the
            // chain ends.
            while (p != nullptr && slots.State(p) == 1) {
                slots.State(p) = 2;
                p = p->next;
            }
            if (p != nullptr && slots.State(p) == 2)
                return api::kErrBadData;
            // Turning 2 into 3 before the next record is tried keeps a later chain that joins this
            // one from being taken for a cycle.
            for (p = rec; p != nullptr && slots.State(p) == 2; p = p->next)
                slots.State(p) = 3;
            return api::kOk;
        });
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

}  // namespace

#define INDEX_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// --- Saving -------------------------------------------------------------------

Result UFileTree::SaveIndexFile(api::IIndexFile* file, uint32_t bitmapMode) {
    if (file == nullptr)
        return INDEX_ERROR(api::kErrInvalid);
    if (log != nullptr)
        log->Trace(8, 4, "SaveIndexFile bt=%d", static_cast<int>(bitmapMode));
    if (state == kTreeEmpty)
        return INDEX_ERROR(api::kErrNotMounted);
    bool putBack = false;
    // Takes the files' clusters out of the bitmap for the time of the save; LoadIndexFile can add
    // them again from the files themselves. putBack records that the removal happened here, so
    // nothing is included later that was not taken out.
    if (bitmap.IsSetUp() && bitmapMode == 0 && BmpType == 1) {
        if (Result r = ExcludeFilesFromBitmap(true); r != api::kOk)
            return INDEX_ERROR(r);
        putBack = true;
    }
    Result r = api::kOk;
    // A load leaves workBuf at 8 MiB, and this swaps it for the size used in saving. The old
    // buffer goes before the new one is asked for, so workBufSize is set to 0 in between and stays
    // 0 when the allocation fails.
    if (workBufSize != kSaveBuf) {
        mm->Free(workBuf);
        workBufSize = 0;
        workBuf = static_cast<uint8_t*>(mm->Malloc(kSaveBuf, 1u));
        if (workBuf == nullptr)
            r = INDEX_ERROR(api::kErrNoMemory);
        else
            workBufSize = kSaveBuf;
    }
    if (r == api::kOk)
        r = SaveArcInfo(file);
    if (r == api::kOk)
        r = SaveFileInfo(file);
    if (r == api::kOk)
        r = SaveFileNames(file);
    if (r == api::kOk)
        r = SaveFileAttributes(file);
    if (r == api::kOk) {
        // A bare header with no data. It is what makes LoadIndexFile leave its loop and go on to
        // FixIndexes, so it is written last and only when the other blocks succeeded.
        api::BlockHeader end{};
        end.Tag = kTagEnd;
        end.BlockSize = kHdr;
        end.Number = 1;
        uint64_t written = 0;
        r = file->AppendBlock(&end, kHdr, true, &written);
        if (r != api::kOk)
            INDEX_ERROR(r);
    }
    // The bitmap goes back as it was even when the save failed.
    if (putBack) {
        Result b = IncludeFilesToBitmap(true);
        if (r == api::kOk && b != api::kOk)
            r = INDEX_ERROR(b);
    }
    if (r == api::kOk && log != nullptr)
        log->Trace(8, 4, "Ok");
    return r;
}

// Fills a volume record at fixed offsets, then appends the bitmap's runs and the exclude paths,
// opening a further block of the same tag when one is full. LoadArcInfo reads the same offsets, so
// a field moved here has to move there too.
Result UFileTree::SaveArcInfo(api::IIndexFile* file) {
    std::memset(workBuf, 0, kSaveBuf);
    api::BlockHeader* h = Header(workBuf);
    h->Tag = kTagArcInfo;
    h->Number = 1;
    uint8_t* v = workBuf + kHdr;
    Put<uint16_t>(v, kRecVolume);
    Put<uint32_t>(v + 4, kVolumeRecSize);
    Put<uint32_t>(v + 16, state);
    Put<uint32_t>(v + 20, static_cast<uint32_t>(fsType));
    Put<uint32_t>(v + 24, sectorSize);
    Put<uint32_t>(v + 28, reservedSectors);
    Put<uint32_t>(v + 32, static_cast<uint32_t>(clusterSize));
    Put<uint32_t>(v + 36, static_cast<uint32_t>(sectorsPerCluster));
    Put<uint64_t>(v + 40, totalSectors);
    Put<uint64_t>(v + 48, volumeValue);
    Put<uint64_t>(v + 56, totalClusters);
    const uint64_t now = static_cast<uint64_t>(Now());
    Put<uint64_t>(v + 64, now);
    // Three pieces of volInfo are packed into offsets 72 to 223. LoadArcInfo clears volInfo and
    // puts them back, so bytes outside these pieces are not kept.
    std::memcpy(v + 72, volInfo + 144, 16);
    std::memcpy(v + 88, volInfo + 176, 8);
    std::memcpy(v + 96, volInfo + 16, 128);
    Put<uint32_t>(v + 224, static_cast<uint32_t>(treeFlags));
    Put<int32_t>(v + 228, time != nullptr ? time->GetBias() : 0);
    Put<uint32_t>(v + 232, BmpType);
    std::memcpy(v + 416, kVersionText, sizeof(kVersionText));
    if (log != nullptr) {
        log->Trace(8, 4, "Save ArcCreateTime 0x%llx", static_cast<unsigned long long>(now));
        log->Trace(8, 4, "BmpType 0x%x", BmpType);
    }
    uint32_t off = kHdr + kVolumeRecSize;
    uint64_t written = 0;
    // Sends the block as filled so far and starts the next: the tag stays, Number goes up by one
    // and the data area is cleared. off changes too, so a caller has to work out its rec pointer
    // again.
    auto appendAndRestart = [&]() -> Result {
        h->DataSize = off - kHdr;
        Result r = file->AppendBlock(workBuf, off, false, &written);
        if (r != api::kOk)
            return INDEX_ERROR(r);
        ++h->Number;
        std::memset(workBuf + kHdr, 0, kSaveBuf - kHdr);
        off = kHdr;
        return api::kOk;
    };

    if (bitmap.IsSetUp()) {
        // This pass over the bitmap just counts for the trace; the loop further down writes.
        // FindUsedClustersRange returns the length of the next used range and sets its start, and
        // the loop ends when the length is 0.
        uint64_t runs = 0, clusters = 0;
        for (uint64_t at = 0, start = 0, n; (n = FindUsedClustersRange(at, &start)) != 0;
             at = start + n) {
            ++runs;
            clusters += n;
        }
        if (log != nullptr)
            log->Trace(8, 4, "Bitmap Chains %d size 0x%lx", static_cast<int>(runs),
                       static_cast<unsigned long>(clusters));
        // The first block already holds 32 + 480 bytes and the record's fixed part takes 24 more.
        // (262144 - 540) / 8 = 32700 runs, which end at 536 + 261600 = 262136, inside the 262144
        // of the buffer.
        uint32_t capacity = (kSaveBuf - 540) / 8;
        uint8_t* rec = workBuf + off;
        uint32_t count = 0;
        // The record's header is written last, when the number of runs is known. Runs start at
        // offset 20, so 24 + 8 * count leaves 4 spare bytes and keeps the size a multiple of 8.
        auto closeRecord = [&]() {
            Put<uint16_t>(rec, kRecRuns);
            Put<uint32_t>(rec + 4, 24 + 8 * count);
            Put<uint32_t>(rec + 16, count);
            off += 24 + 8 * count;
        };
        for (uint64_t at = 0, start = 0, n; (n = FindUsedClustersRange(at, &start)) != 0;
             at = start + n) {
            for (uint64_t first = start, left = n; left != 0;) {
                // A length is stored in 32 bits, so a longer range is split: 4294967300 clusters
                // go out as 4294967295 and 5.
                const uint64_t piece = left < 0xFFFFFFFFull ? left : 0xFFFFFFFFull;
                if (count == capacity) {
                    closeRecord();
                    if (Result r = appendAndRestart(); r != api::kOk)
                        return r;
                    // Later blocks have no volume record, so there is room for (262144 - 60) / 8 =
                    // 32760 runs.
                    capacity = (kSaveBuf - 60) / 8;
                    rec = workBuf + off;
                    count = 0;
                }
                Put<uint32_t>(rec + 20 + 8 * count, static_cast<uint32_t>(first));
                Put<uint32_t>(rec + 24 + 8 * count, static_cast<uint32_t>(piece));
                ++count;
                first += piece;
                left -= piece;
            }
        }
        // Written even when no run was found, because the record is what makes LoadArcInfo set up
        // a bitmap.
        closeRecord();
    }

    for (FileMask* m = excludeList.first; m != nullptr; m = m->next) {
        // The path starts at offset 18 and two bytes stay for a terminator, rounded up to a
        // multiple of 8. A path of 5 units takes 2 * 5 + 20 = 30, so 32 bytes.
        const uint32_t size = (2 * uint32_t{m->length} + 20 + 7) & ~7u;
        if (off + size > kSaveBuf) {
            if (Result r = appendAndRestart(); r != api::kOk)
                return r;
        }
        uint8_t* rec = workBuf + off;
        Put<uint16_t>(rec, kRecExclude);
        Put<uint32_t>(rec + 4, size);
        Put<uint16_t>(rec + 16, m->length);
        std::memcpy(rec + 18, m->path, 2 * size_t{m->length});
        off += size;
    }
    h->DataSize = off - kHdr;
    Result r = file->AppendBlock(workBuf, off, false, &written);
    return r != api::kOk ? INDEX_ERROR(r) : api::kOk;
}

// Writes objects as whole SFileInfo copies with their pointers replaced by store indexes.
// LoadFileInfo takes the first record for the root and refuses ids that do not rise, so
// ForEachObject has to hand out the nodes in id order.
Result UFileTree::SaveFileInfo(api::IIndexFile* file) {
    if (log != nullptr)
        log->Trace(8, 4, "SaveFileInfo");
    api::BlockHeader* h = Header(workBuf);
    uint32_t count = 0;
    uint32_t number = 0;
    uint64_t written = 0;
    auto flush = [&]() -> Result {
        std::memset(h, 0, kHdr);
        h->Tag = kTagFileInfo;
        h->Number = ++number;
        h->RecordSize = sizeof(SFileInfo);
        h->DataSize = count * sizeof(SFileInfo);
        Result r = file->AppendBlock(workBuf, kHdr + h->DataSize, false, &written);
        count = 0;
        return r != api::kOk ? INDEX_ERROR(r) : api::kOk;
    };
    // The root first: a reader takes the first record for it.
    auto put = [&](const SFileInfo* info) -> Result {
        // Worked on as a copy, because the tree stays in use and its own pointers must survive the
        // save.
        SFileInfo rec = *info;
        rec.firstAttr = reinterpret_cast<SRecordHeader*>(attrBufs.GetIndex(rec.firstAttr));
        if (rec.IsDir())
            rec.dirList = reinterpret_cast<FAttrFileList*>(attrBufs.GetIndex(rec.dirList));
        // Flag bits above the low eight are not stored, so a loaded object starts without them.
        rec.flags &= 0xFF;
        std::memcpy(workBuf + kHdr + count * sizeof(SFileInfo), &rec, sizeof(rec));
        if (++count == kInfoPerBlock)
            return flush();
        return api::kOk;
    };
    if (idRoot == nullptr)
        return api::kOk;
    Result r = put(&rootInfo);
    if (r == api::kOk) {
        // The root was written just before; passing it over here keeps it from going out twice.
        r = ForEachObject(
            [&](NameNode* node) { return node->info == &rootInfo ? api::kOk : put(node->info); });
    }
    if (r == api::kOk && count != 0)
        r = flush();
    return r;
}

// Copies a name buffer to workBuf and converts the copy: links become indexes, and the owning node
// becomes its object id, by which CreateNodeTree finds the object again. Buffers go out from the
// last to the first; the loader places them by Number, so it does not depend on their order in the
// file.
Result UFileTree::SaveFileNames(api::IIndexFile* file) {
    if (log != nullptr)
        log->Trace(8, 4, "SaveFileNames");
    for (uint32_t i = nameBufs.Count(); i-- > 0;) {
        uint8_t* src = nameBufs.GetBuffer(i);
        if (src == nullptr)
            continue;
        std::memcpy(workBuf, src, kSaveBuf);
        api::BlockHeader* h = Header(workBuf);
        h->Tag = kTagFileNames;
        h->HeaderCrc = h->DataCrc = 0;
        Result r = WalkBuffer(workBuf, [&](SRecordHeader* rec, uint32_t) -> Result {
            if (rec->type != FREC_NAME || rec->size < sizeof(SFileName) - 8)
                return api::kOk;
            auto* fn = reinterpret_cast<SFileName*>(rec);
            fn->hdr.next = reinterpret_cast<SRecordHeader*>(nameBufs.GetIndex(fn->hdr.next));
            fn->parentName = nullptr;
            fn->ownerId = fn->owner != nullptr ? fn->owner->Id() : 0;
            fn->nameNo = 0;
            fn->nameFlags &= 0x1F;
            return api::kOk;
        });
        if (r != api::kOk)
            return INDEX_ERROR(r);
        uint64_t written = 0;
        r = file->AppendBlock(workBuf, kSaveBuf, false, &written);
        if (r != api::kOk)
            return INDEX_ERROR(r);
    }
    return api::kOk;
}

// Works like SaveFileNames, but its records point into two stores: directory lists into the names,
// chains, security and volume records into the attributes. GetIndex must be asked of the store
// that owns the target, or the index would name a wrong place.
Result UFileTree::SaveFileAttributes(api::IIndexFile* file) {
    if (log != nullptr)
        log->Trace(8, 4, "SaveFileAttributes");
    auto attrIndex = [&](uint8_t* at) {
        Put<uint64_t>(at, attrBufs.GetIndex(reinterpret_cast<void*>(Get<uint64_t>(at))));
    };
    auto nameIndex = [&](uint8_t* at) {
        Put<uint64_t>(at, nameBufs.GetIndex(reinterpret_cast<void*>(Get<uint64_t>(at))));
    };
    for (uint32_t i = attrBufs.Count(); i-- > 0;) {
        uint8_t* src = attrBufs.GetBuffer(i);
        if (src == nullptr)
            continue;
        std::memcpy(workBuf, src, kSaveBuf);
        api::BlockHeader* h = Header(workBuf);
        h->Tag = kTagFileAttrs;
        h->HeaderCrc = h->DataCrc = 0;
        Result r = WalkBuffer(workBuf, [&](SRecordHeader* rec, uint32_t) -> Result {
            attrIndex(reinterpret_cast<uint8_t*>(rec) + 8);
            return api::kOk;
        });
        if (r == api::kOk) {
            r = WalkBuffer(workBuf, [&](SRecordHeader* rec, uint32_t) -> Result {
                auto* p = reinterpret_cast<uint8_t*>(rec);
                // The size tests keep a short record from having bytes of its neighbour converted
                // as pointers.
                if (rec->type == FATR_DIRLIST && rec->size >= sizeof(FAttrFileList)) {
                    for (uint32_t f = 16; f <= 40; f += 8)
                        nameIndex(p + f);
                } else if (rec->type == FATR_SECURITY && rec->size >= sizeof(FAttrSecurity)) {
                    attrIndex(p + 16);
                } else if (rec->type == FATR_VOLUME && rec->size >= sizeof(FAttrVolume)) {
                    attrIndex(p + 16);
                    attrIndex(p + 24);
                }
                return api::kOk;
            });
        }
        if (r != api::kOk)
            return INDEX_ERROR(r);
        uint64_t written = 0;
        r = file->AppendBlock(workBuf, kSaveBuf, false, &written);
        if (r != api::kOk)
            return INDEX_ERROR(r);
    }
    return api::kOk;
}

// --- Loading ------------------------------------------------------------------

Result UFileTree::LoadIndexFile(api::IIndexFile* file, uint32_t bitmapMode) {
    if (file == nullptr)
        return INDEX_ERROR(api::kErrInvalid);
    if (log != nullptr)
        log->Trace(8, 4, "LoadIndexFile bt=%d", static_cast<int>(bitmapMode));
    if (state != kTreeEmpty && state != kTreeOpen)
        return INDEX_ERROR(api::kErrNotSupported);
    Result r = file->FindBlock(kTagArcInfo, 0, nullptr);
    if (r != api::kOk)
        return INDEX_ERROR(r);
    rootLoaded = false;
    bool started = false;
    for (;;) {
        api::BlockHeader hdr{};
        uint64_t got = 0;
        // A block is read in two steps: 32 bytes of header first, then the whole block, header
        // included, into workBuf. kErrBufferTooSmall is the expected answer to the first read of a
        // block with data, so it is no failure here.
        r = file->ReadBlock(&hdr, kHdr, &got);
        if (r != api::kOk && r != api::kErrBufferTooSmall)
            return INDEX_ERROR(r);
        if (got != kHdr)
            return INDEX_ERROR(api::kErrBadData);
        const bool dataLeft = r == api::kErrBufferTooSmall;
        // The volume block must come first, since it sets the volume values, such as
        // totalClusters, that later steps work with.
        if (!started) {
            if (hdr.Tag != kTagArcInfo || hdr.Number != 1)
                return INDEX_ERROR(api::kErrBadData);
            started = true;
        } else if (hdr.Tag == kTagEnd) {
            break;
        }
        if (hdr.BlockSize < kHdr || hdr.BlockSize > kLoadBuf)
            return INDEX_ERROR(api::kErrBadData);
        // The new buffer is got before the old one is freed, so a failed allocation leaves workBuf
        // and its size as they were.
        if (workBufSize < kLoadBuf) {
            auto* b = static_cast<uint8_t*>(mm->Malloc(kLoadBuf, 1u));
            if (b == nullptr)
                return INDEX_ERROR(api::kErrNoMemory);
            mm->Free(workBuf);
            workBuf = b;
            workBufSize = kLoadBuf;
        }
        // Serves a block that is a header and nothing more, for which no second read is made; its
        // DataSize then has to be 0.
        std::memcpy(workBuf, &hdr, kHdr);
        uint64_t length = kHdr;
        if (dataLeft) {
            r = file->ReadBlock(workBuf, kLoadBuf, &got);
            if (r != api::kOk)
                return INDEX_ERROR(r);
            if (got < hdr.BlockSize || got > kLoadBuf)
                return INDEX_ERROR(api::kErrBadData);
            length = got;
        }
        // From here the header in workBuf counts, the one read together with the data. Its
        // DataSize is held to the bytes at hand, so the loaders can use it as their bound.
        const api::BlockHeader* h = Header(workBuf);
        if (uint64_t{h->DataSize} + kHdr > length)
            return INDEX_ERROR(api::kErrBadData);
        switch (h->Tag) {
            case kTagArcInfo:
                r = LoadArcInfo(workBuf, length);
                break;
            case kTagFileInfo:
                r = LoadFileInfo(workBuf, length);
                break;
            case kTagFileNames:
                r = LoadFileNames(workBuf, length);
                break;
            case kTagFileAttrs:
                r = LoadFileAttributes(workBuf, length);
                break;
            default:
                // A block with an unknown tag is passed over without an error.
                r = api::kOk;
                break;
        }
        if (r != api::kOk)
            return r;
    }
    // Comes after the last block, because a link may point into a buffer stored later in the file.
    r = FixIndexes();
    if (r != api::kOk)
        return r;
    // The files' clusters are found by walking the loaded objects, which needs the pointers
    // FixIndexes has just restored.
    if (bitmap.IsSetUp() && (BmpType == 0 || BmpType == 3) &&
        (bitmapMode == 1 || bitmapMode == 2)) {
        r = IncludeFilesToBitmap(true);
        if (r != api::kOk)
            return INDEX_ERROR(r);
    }
    if (log != nullptr)
        log->Trace(8, 4, "Loaded");
    return api::kOk;
}

// Handles the volume record, the bitmap runs and the exclude paths of one block. The volume record
// has to come before the runs, as totalClusters sizes the bitmap and bounds them. A record of
// another type is stepped over by its size.
Result UFileTree::LoadArcInfo(const uint8_t* block, uint64_t length) {
    const api::BlockHeader* h = reinterpret_cast<const api::BlockHeader*>(block);
    const uint64_t end = kHdr + uint64_t{h->DataSize};
    if (end > length)
        return INDEX_ERROR(api::kErrBadData);
    for (uint64_t off = kHdr; off + sizeof(SRecordHeader) <= end;) {
        const uint8_t* rec = block + off;
        const uint32_t size = Get<uint32_t>(rec + 4);
        if (size == 0)
            break;
        // Compared with what is left of the data, so neither this record nor the step to the next
        // can leave the block.
        if (size < sizeof(SRecordHeader) || size > end - off)
            return INDEX_ERROR(api::kErrBadData);
        const uint16_t type = Get<uint16_t>(rec);
        if (type == kRecVolume) {
            if (size < kVolumeRecSize)
                return INDEX_ERROR(api::kErrBadData);
            const uint32_t savedState = Get<uint32_t>(rec + 16);
            const uint64_t clusters = Get<uint64_t>(rec + 56);
            // Cluster numbers of a tree are 32-bit; the state is one of four.
            if (savedState > kTreeOpen || clusters > kMaxTreeUnits)
                return INDEX_ERROR(api::kErrBadData);
            state = savedState;
            fsType = Get<uint32_t>(rec + 20);
            sectorSize = Get<uint32_t>(rec + 24);
            reservedSectors = Get<uint32_t>(rec + 28);
            clusterSize = Get<uint32_t>(rec + 32);
            sectorsPerCluster = Get<uint32_t>(rec + 36);
            totalSectors = Get<uint64_t>(rec + 40);
            volumeValue = Get<uint64_t>(rec + 48);
            totalClusters = clusters;
            const uint64_t created = Get<uint64_t>(rec + 64);
            std::memset(volInfo, 0, sizeof(volInfo));
            std::memcpy(volInfo + 144, rec + 72, 16);
            std::memcpy(volInfo + 176, rec + 88, 8);
            std::memcpy(volInfo + 16, rec + 96, 128);
            treeFlags = Get<uint32_t>(rec + 224);
            const int32_t savedBias = Get<int32_t>(rec + 228);
            BmpType = Get<uint32_t>(rec + 232);
            const int32_t bias = time != nullptr ? time->GetBias() : 0;
            // Widened before multiplying: a bias of 60 gives 36000000000, which 32 bits cannot
            // hold.
            fileTimeBias = int64_t{savedBias} * 600000000;
            timeBias = int64_t{bias} * 600000000;
            supportFlags = GetSupportFlags(fsType);
            if (log != nullptr) {
                log->Trace(8, 4, "TimeBias in file %d", savedBias);
                log->Trace(8, 4, "TimeBias current %d", bias);
                log->Trace(8, 4, "BmpType 0x%x", BmpType);
                log->Trace(8, 4, "Load ArcCreateTime 0x%llx",
                           static_cast<unsigned long long>(created));
            }
        } else if (type == kRecRuns) {
            if (size < 20)
                return INDEX_ERROR(api::kErrBadData);
            const uint32_t count = Get<uint32_t>(rec + 16);
            // A record saved with 2 runs has 24 + 16 = 40 bytes, and (40 - 20) / 8 = 2, so the
            // saved count just fits.
            if (count > (size - 20) / 8)
                return INDEX_ERROR(api::kErrBadData);
            // Block 1 sets the bitmap up anew for this volume; runs from later blocks are added to
            // it.
            if (h->Number == 1 || !bitmap.IsSetUp()) {
                if (Result r = bitmap.Init(totalClusters, 4096, nullptr, nullptr); r != api::kOk)
                    return INDEX_ERROR(r);
            }
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t first = Get<uint32_t>(rec + 20 + 8 * i);
                uint64_t n = Get<uint32_t>(rec + 24 + 8 * i);
                if (first == kNoCluster || first >= totalClusters || n == 0)
                    continue;
                // A run reaching past the volume is cut: with 1000 clusters, first 990 and n 50
                // leaves 10. The subtraction cannot wrap, because first is below totalClusters
                // here.
                if (n > totalClusters - first)
                    n = totalClusters - first;
                if (Result r = bitmap.IncludeRange(first, n); r != api::kOk)
                    return INDEX_ERROR(r);
            }
        } else if (type == kRecExclude) {
            if (size < 20)
                return INDEX_ERROR(api::kErrBadData);
            const uint16_t n = Get<uint16_t>(rec + 16);
            if (18 + 2 * uint64_t{n} + 2 > size)
                return INDEX_ERROR(api::kErrBadData);
            // AddFilePath gets a terminated copy, which is freed here whether or not the path was
            // added.
            uint16_t* path = static_cast<uint16_t*>(mm->Malloc(2 * size_t{n} + 2, 1u));
            if (path == nullptr)
                return INDEX_ERROR(api::kErrNoMemory);
            std::memcpy(path, rec + 18, 2 * size_t{n});
            path[n] = 0;
            Result r = AddFilePath(2, path, n, false, &excludeList);
            mm->Free(path);
            if (r != api::kOk)
                return INDEX_ERROR(r);
        }
        off += size;
    }
    return api::kOk;
}

// Stores the first record met during a load as the root and the rest in infoList; rootLoaded
// carries that over from block to block. firstAttr and dirList still hold indexes afterwards,
// until FixIndexes resolves them.
Result UFileTree::LoadFileInfo(const uint8_t* block, uint64_t length) {
    const api::BlockHeader* h = reinterpret_cast<const api::BlockHeader*>(block);
    if (h->RecordSize == 0 || kHdr + uint64_t{h->DataSize} > length)
        return INDEX_ERROR(api::kErrBadData);
    const uint32_t count = h->DataSize / h->RecordSize;
    const uint32_t copy = h->RecordSize < sizeof(SFileInfo) ? h->RecordSize : sizeof(SFileInfo);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t{i} * sizeof(SFileInfo);
        if (at + copy > h->DataSize)
            return INDEX_ERROR(api::kErrBadData);
        SFileInfo rec{};
        std::memcpy(&rec, block + kHdr + at, copy);
        if (!rootLoaded) {
            rootInfo = rec;
            rootLoaded = true;
            continue;
        }
        // The pool finds records by halving: ids must ascend.
        if (infoList.Count() != 0 && rec.id <= infoList.At(infoList.Count() - 1)->id)
            return INDEX_ERROR(api::kErrBadData);
        SFileInfo* info = infoList.CreateFInfo(rec.id);
        if (info == nullptr)
            return INDEX_ERROR(api::kErrNoMemory);
        *info = rec;
    }
    return api::kOk;
}

// Hands the block to the name store under the number it was saved with. Numbers count from 1, so 0
// is refused before 1 is taken off, or the unsigned result would wrap to a huge slot number. The
// upper limit bounds the slot a stray number can ask for.
Result UFileTree::LoadFileNames(const uint8_t* block, uint64_t length) {
    const api::BlockHeader* h = reinterpret_cast<const api::BlockHeader*>(block);
    if (h->Number == 0 || h->Number > kMaxBuffers || length > SBuffers::kBufferSize ||
        h->DataSize > SBuffers::kRoom)
        return INDEX_ERROR(api::kErrBadData);
    Result r = nameBufs.CreateBuffer(h->Number - 1, static_cast<uint32_t>(length), block);
    return r != api::kOk ? INDEX_ERROR(r) : api::kOk;
}

// Makes the same checks as LoadFileNames, for the attribute store. The records inside the buffer
// are looked at later, in FixIndexes.
Result UFileTree::LoadFileAttributes(const uint8_t* block, uint64_t length) {
    const api::BlockHeader* h = reinterpret_cast<const api::BlockHeader*>(block);
    if (h->Number == 0 || h->Number > kMaxBuffers || length > SBuffers::kBufferSize ||
        h->DataSize > SBuffers::kRoom)
        return INDEX_ERROR(api::kErrBadData);
    Result r = attrBufs.CreateBuffer(h->Number - 1, static_cast<uint32_t>(length), block);
    return r != api::kOk ? INDEX_ERROR(r) : api::kOk;
}

// The steps build on each other: record starts are marked first, Resolve then accepts just those,
// chains are tested for cycles before they are followed, and the objects come after that. The flag
// bad is not reset, so one failed link ends the load with kErrBadData.
Result UFileTree::FixIndexes() {
    if (log != nullptr)
        log->Trace(8, 4, "FixIndexes");
    RecordSlots names(mm, &nameBufs);
    RecordSlots attrs(mm, &attrBufs);
    if (names.Alloc() != api::kOk || attrs.Alloc() != api::kOk)
        return INDEX_ERROR(api::kErrNoMemory);
    // Where the records are, each checked against its buffer.
    auto markRecords = [](SBuffers& bufs, RecordSlots& slots, bool (*fits)(const SRecordHeader*)) {
        for (uint32_t i = 0; i < bufs.Count(); ++i) {
            uint8_t* b = bufs.GetBuffer(i);
            if (b == nullptr)
                continue;
            // The stored number must match the slot the buffer sits in, since indexes are resolved
            // by slot.
            if (SBuffers::Header(b)->number != i + 1)
                return api::kErrBadData;
            Result r = WalkBuffer(b, [&](SRecordHeader* rec, uint32_t off) -> Result {
                // The fit is tested before marking, so Resolve returns no record that failed it.
                if (!fits(rec))
                    return api::kErrBadData;
                slots.Mark(i, off);
                return api::kOk;
            });
            if (r != api::kOk)
                return r;
        }
        return api::kOk;
    };
    if (Result r = markRecords(nameBufs, names, NameRecordFits); r != api::kOk)
        return INDEX_ERROR(r);
    if (Result r = markRecords(attrBufs, attrs, AttrRecordFits); r != api::kOk)
        return INDEX_ERROR(r);

    bool bad = false;
    // Resolves an index and checks the kind of record found; type 0 accepts any kind. The check
    // matters because callers cast the result to the structure they expect.
    auto typed = [&](RecordSlots& slots, uint64_t index, uint16_t type) -> SRecordHeader* {
        SRecordHeader* rec = slots.Resolve(index, &bad);
        if (rec != nullptr && type != 0 && rec->type != type) {
            bad = true;
            return nullptr;
        }
        return rec;
    };
    auto asIndex = [](const void* field) { return reinterpret_cast<uint64_t>(field); };

    // 1. Names: the chains, and nothing of a linked name trusted.
    for (uint32_t i = 0; i < nameBufs.Count() && !bad; ++i) {
        if (uint8_t* b = nameBufs.GetBuffer(i)) {
            // The walk's result is dropped because a failed link also sets bad, which ends the
            // outer loop.
            WalkBuffer(b, [&](SRecordHeader* rec, uint32_t) -> Result {
                auto* fn = reinterpret_cast<SFileName*>(rec);
                // The pointer replaces the index in the same field, so a field may be converted
                // once; a second pass would take the pointer for an index.
                fn->hdr.next = typed(names, asIndex(fn->hdr.next), FREC_NAME);
                fn->parentName = nullptr;
                fn->nameNo = 0;
                // Every reader takes the name as terminated.
                uint8_t* text = reinterpret_cast<uint8_t*>(fn) + offsetof(SFileName, name);
                if (fn->IsUtf16())
                    Put<uint16_t>(text + 2 * size_t{fn->nameLen}, 0);
                else
                    text[fn->nameLen] = 0;
                return bad ? api::kErrBadData : api::kOk;
            });
        }
    }
    // 2. Attributes: chains first, then the typed pointers.
    volRec = nullptr;
    statRec = nullptr;
    for (uint32_t i = 0; i < attrBufs.Count() && !bad; ++i) {
        if (uint8_t* b = attrBufs.GetBuffer(i)) {
            WalkBuffer(b, [&](SRecordHeader* rec, uint32_t) -> Result {
                rec->next = typed(attrs, asIndex(rec->next), 0);
                return bad ? api::kErrBadData : api::kOk;
            });
        }
    }
    for (uint32_t i = 0; i < attrBufs.Count() && !bad; ++i) {
        if (uint8_t* b = attrBufs.GetBuffer(i)) {
            WalkBuffer(b, [&](SRecordHeader* rec, uint32_t) -> Result {
                if (rec->type == FATR_DIRLIST) {
                    auto* list = reinterpret_cast<FAttrFileList*>(rec);
                    list->first =
                        reinterpret_cast<SFileName*>(typed(names, asIndex(list->first), FREC_NAME));
                    list->last =
                        reinterpret_cast<SFileName*>(typed(names, asIndex(list->last), FREC_NAME));
                    list->linkFather = reinterpret_cast<SFileName*>(
                        typed(names, asIndex(list->linkFather), FREC_NAME));
                    list->linkMe = reinterpret_cast<SFileName*>(
                        typed(names, asIndex(list->linkMe), FREC_NAME));
                } else if (rec->type == FATR_SECURITY) {
                    auto* sec = reinterpret_cast<FAttrSecurity*>(rec);
                    sec->desc = reinterpret_cast<FAttrSecDesc*>(
                        typed(attrs, asIndex(sec->desc), FATR_SECDESC));
                } else if (rec->type == FATR_VOLUME) {
                    auto* vol = reinterpret_cast<FAttrVolume*>(rec);
                    vol->secList = reinterpret_cast<FAttrSecDesc*>(
                        typed(attrs, asIndex(vol->secList), FATR_SECDESC));
                    vol->badClusters = reinterpret_cast<FAttrDataExt*>(
                        typed(attrs, asIndex(vol->badClusters), FATR_DATA_EXT));
                    // If there is more than one volume record, the last one met is kept.
                    volRec = vol;
                } else if (rec->type == FATR_TREESTAT) {
                    statRec = reinterpret_cast<FAttrTreeStat*>(rec);
                }
                return bad ? api::kErrBadData : api::kOk;
            });
        }
    }
    if (bad)
        return INDEX_ERROR(api::kErrBadData);
    // A `next` that leads back into its own chain would make every walk
    // over a directory list or an attribute chain endless.
    if (CheckChains(nameBufs, names) != api::kOk || CheckChains(attrBufs, attrs) != api::kOk)
        return INDEX_ERROR(api::kErrBadData);

    // 3. Objects.
    auto fixInfo = [&](SFileInfo* info) {
        info->firstAttr = typed(attrs, asIndex(info->firstAttr), 0);
        if (info->IsDir())
            info->dirList = reinterpret_cast<FAttrFileList*>(
                typed(attrs, asIndex(info->dirList), FATR_DIRLIST));
    };
    for (uint64_t i = 0; i < infoList.Count() && !bad; ++i)
        fixInfo(infoList.At(i));
    if (log != nullptr)
        log->Trace(16, 6, "FInfo blocks %u", infoList.Blocks());
    // The root always is a directory.
    rootInfo.attr |= kAttrDirectory;
    // The directory attribute has to be set before this call, since fixInfo resolves dirList for
    // directories alone.
    fixInfo(&rootInfo);
    if (bad)
        return INDEX_ERROR(api::kErrBadData);
    // A name in two directory lists would let a walk come back to a
    // directory it is inside of.
    auto claim = [&](const SFileInfo* info) {
        const FAttrFileList* list = info->GetDirList();
        for (SFileName* fn = list != nullptr ? list->first : nullptr; fn != nullptr && !bad;
             fn = fn->Next()) {
            // State 4 marks a name already found in a directory list, so when two lists share a
            // name, the second walk meets a 4 and sets bad. CheckChains must be done by then, as
            // this overwrites its marks.
            uint8_t& st = names.State(&fn->hdr);
            bad = st == 4;
            st = 4;
        }
    };
    claim(&rootInfo);
    for (uint64_t i = 0; i < infoList.Count() && !bad; ++i)
        claim(infoList.At(i));
    if (bad)
        return INDEX_ERROR(api::kErrBadData);

    Result r = CreateNodeTree();
    if (r != api::kOk)
        return r;
    if (log != nullptr)
        log->Trace(8, 4, "~FixIndexes");
    return api::kOk;
}

// Builds the nodes over the loaded records: the root, then a node for each name record, linked
// under no parent at first. A depth check follows, and LinkParents then brings the names under
// their directories. The check must stay ahead of LinkParents, so that nesting deeper than
// kMaxDepth is refused before that recursion starts.
Result UFileTree::CreateNodeTree() {
    rootInfo.attr |= kAttrDirectory;
    if (rootInfo.dirList == nullptr) {
        FAttrFileList* list = nullptr;
        if (Result r = EnsureDirList(&rootInfo, &list); r != api::kOk)
            return INDEX_ERROR(r);
    }
    std::memset(&rootNode, 0, sizeof(rootNode));
    rootNode.info = &rootInfo;
    if (NameNode::LinkNode(&idRoot, &rootNode) != api::kOk)
        return INDEX_ERROR(api::kErrBadData);
    rootNodePtr = &rootNode;

    nameCount = 0;
    for (uint32_t i = 0; i < nameBufs.Count(); ++i) {
        uint8_t* b = nameBufs.GetBuffer(i);
        if (b == nullptr)
            continue;
        Result r = WalkBuffer(b, [&](SRecordHeader* rec, uint32_t) -> Result {
            auto* fn = reinterpret_cast<SFileName*>(rec);
            const uint64_t id = fn->ownerId;
            SFileInfo* info = infoList.FindFInfo(id);
            // A name must belong to a loaded object; ownerId is the id SaveFileNames stored for
            // it.
            if (info == nullptr || info->id != id)
                return api::kErrBadData;
            NameNode* node = nodePool.Alloc();
            if (node == nullptr)
                return api::kErrNoMemory;
            node->fileName = fn;
            node->info = info;
            fn->owner = node;
            fn->nameNo = ++nameCount;
            if (NameNode::LinkNode(&idRoot, node) != api::kOk)
                return api::kErrBadData;
            // Into the name tree under no parent; the links below move it.
            return NameNode::LinkName(strMgr, &nameRoot, node);
        });
        if (r != api::kOk)
            return INDEX_ERROR(r);
    }

    // The directory nesting as the linking below walks it, without the
    // recursion, so that a crafted file cannot run the stack out.
    {
        struct Level {
            SFileName* dirName;
            SFileName* at;
        };
        // Holds 16384 levels of two pointers, 256 KiB with 64-bit pointers. The array does not
        // move, so the reference top stays valid while a level is added.
        Level* stack = static_cast<Level*>(mm->Malloc(sizeof(Level) * kMaxDepth, 1u));
        if (stack == nullptr)
            return INDEX_ERROR(api::kErrNoMemory);
        // A non-null address used as a mark in parentName and not read through. The loop after the
        // walk clears it again before LinkParents runs.
        SFileName* const kSeen = reinterpret_cast<SFileName*>(&rootInfo);
        uint32_t depth = 0;
        bool tooDeep = false;
        stack[depth++] = {nullptr, rootInfo.GetFirstFile()};
        while (depth != 0 && !tooDeep) {
            Level& top = stack[depth - 1];
            SFileName* fn = top.at;
            if (fn == nullptr) {
                --depth;
                continue;
            }
            // Moved on before going down, so the walk resumes with the next name when it comes
            // back to this level.
            top.at = fn->Next();
            // A marked name was visited already, and going into it again could keep the walk from
            // ending.
            if (fn->parentName != nullptr)
                continue;
            fn->parentName = kSeen;
            SFileInfo* sub = fn->GetInfo();
            if (!fn->IsDir() || sub == nullptr || !sub->IsDir() || sub->dirList == nullptr)
                continue;
            // linkMe is the one name a directory is entered by, so a directory with several names
            // is walked under that one alone.
            if (sub->dirList->linkMe != nullptr && sub->dirList->linkMe != fn)
                continue;
            // The name the walk goes down by; every other name of the
            // directory is passed by every walk after this one.
            if (sub->dirList->linkMe == nullptr) {
                // When the file gave no such name, the first one met is chosen; linkFather becomes
                // the name of the directory it was found in, null under the root.
                sub->dirList->linkMe = fn;
                sub->dirList->linkFather = top.dirName;
            }
            if (depth == kMaxDepth) {
                tooDeep = true;
                break;
            }
            stack[depth++] = {fn, sub->GetFirstFile()};
        }
        mm->Free(stack);
        // Clears the marks, also when the nesting was too deep, so no parentName is left pointing
        // at something that is no name.
        for (uint32_t i = 0; i < nameBufs.Count(); ++i) {
            if (uint8_t* b = nameBufs.GetBuffer(i)) {
                WalkBuffer(b, [](SRecordHeader* rec, uint32_t) -> Result {
                    reinterpret_cast<SFileName*>(rec)->parentName = nullptr;
                    return api::kOk;
                });
            }
        }
        if (tooDeep)
            return INDEX_ERROR(api::kErrBadData);
    }
    Result r = LinkParents(nullptr, &rootInfo, true);
    return r != api::kOk ? INDEX_ERROR(r) : api::kOk;
}

// --- Entry ----------------------------------------------------------------------

Result ITE_SaveIndexFile(api::IInterface* services, api::IDeviceRWBlock* volume,
                         api::IIndexFile* file, uint64_t scanFlags, uint8_t excludeKind,
                         const void* excludeList, api::IDeviceRWBlock* saveDevice) {
    if (services == nullptr || volume == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_SaveIndexFile flags=%lx", static_cast<unsigned long>(scanFlags));
    // INDEX_ERROR reports through a variable named log; this function is no member of the tree, so
    // it provides one itself.
    api::ILog* log = frame.Log();
    const uint64_t flags = scanFlags != 0 ? scanFlags : 0x4FB;
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return INDEX_ERROR(api::kErrNoMemory);
    FTreeStat stat{};
    // From here r carries the first failure: the later steps are skipped, but control still
    // reaches Destroy, so the tree does not outlive the call.
    Result r = tree->Init(volume, saveDevice, true);
    if (r == api::kOk)
        r = tree->ScanFS(flags, excludeKind, excludeList, nullptr);
    // Without an index file the volume is scanned all the same, for the check further down.
    if (r == api::kOk && file != nullptr)
        r = tree->SaveIndexFile(file, 0);
    if (r == api::kOk)
        r = tree->GetStat(&stat);
    if (r == api::kOk && (flags & 0x2000000) != 0) {
        // The check only reports; it reads through the tree's protected view.
        VOZD::OptCheck options{};
        VOZD::CHKDSK_INFO info{};
        // Taken before CloseVozd and used after it by CheckFs, which also gets the tree's strMgr
        // and time, so Destroy has to wait until the check is done.
        api::IDeviceRWBlock* view = tree->ioDevice;
        tree->CloseVozd(true);
        VOZD::CheckFs(stat.fsType, frame.Mm(), tree->strMgr, view, tree->time, frame.Sink(), log,
                      &options, nullptr, &info);
    }
    tree->Destroy();
    return r;
}

}  // namespace ite
