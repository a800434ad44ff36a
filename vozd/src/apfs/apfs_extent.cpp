// Extent records of a volume, and the inode's data streams over them: reads,
// copy-on-write writes, truncation and the release of whole streams.
#include "vozd/src/apfs/apfs_extent.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsextent";

using ull = unsigned long long;

// Returns the code it was given, so a caller can log and return in one statement; a null log drops
// the message but not the code.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Data move in pieces of at most this many bytes.
constexpr uint64_t kChunkBytes = uint64_t{4} << 20;
// Blocks file data leave free, so that the checkpoint that records the data
// still finds room for its copied nodes.
constexpr uint64_t kMetadataReserve = 1024;

// Compares id and type apart, and cuts the wanted id to the bits a key word can hold. A floor or
// exact search can land on a neighbour's record, so callers test the word before they read the
// value.
bool SameWord(uint64_t word, uint64_t id, uint8_t type) {
    return KeyWordId(word) == (id & kObjIdMask) && KeyWordType(word) == type;
}

// The first word of a key, as ids then types.
int CompareWord(uint64_t a, uint64_t b) {
    // The id decides before the type. APFS keeps the type in the top bits of the word, so
    // comparing the raw 64-bit values would sort by type first and disagree with the order of the
    // tree.
    if (KeyWordId(a) != KeyWordId(b)) {
        return KeyWordId(a) < KeyWordId(b) ? -1 : 1;
    }
    if (KeyWordType(a) != KeyWordType(b)) {
        return KeyWordType(a) < KeyWordType(b) ? -1 : 1;
    }
    return 0;
}

// Destroys a tree cursor when it goes out of scope.
struct EnumHolder {
    CApfsTreeEnum* e = nullptr;
    ~EnumHolder() {
        if (e != nullptr) {
            e->Destroy();
        }
    }
};

// The first block is the id part of the key; the rest comes from the value. An empty record, or
// one whose end would pass the largest id, is refused, so start plus count can be used by the
// callers without wrapping.
Result ParsePhys(const ApfsRecord& r, ApfsPhysExtent* out) {
    if (r.key == nullptr || r.keyLength < 8 || r.value == nullptr ||
        r.valueLength < kPextValueSize) {
        return api::kErrInconsistent;
    }
    const uint64_t lk = Le64(r.value + kPextLengthKind);
    out->start = KeyWordId(Le64(r.key));
    out->count = lk & kPextLengthMask;
    out->kind = uint8_t(lk >> kPextKindShift);
    out->owner = Le64(r.value + kPextOwner);
    out->refs = Le32(r.value + kPextRefCount);
    if (out->count == 0 || out->count > kObjIdMask - out->start) {
        return api::kErrInconsistent;
    }
    return api::kOk;
}

}  // namespace

// Rejects a record before any of its numbers is used for arithmetic. Later code shifts lengths and
// offsets to block numbers and relies on the shift being exact, which holds because both must be
// multiples of the block size here.
Result ParseFileExtent(const ApfsRecord& r, uint32_t blockSize, uint64_t blockCount,
                       ApfsFileExtent* out) {
    if (r.key == nullptr || r.keyLength < kFextKeySize || r.value == nullptr ||
        r.valueLength < kFextValueSize || blockSize == 0) {
        return api::kErrInconsistent;
    }
    const uint64_t lf = Le64(r.value + kFextLengthFlags);
    out->logical = Le64(r.key + kExtentKeyOffset);
    out->length = lf & kFextLengthMask;
    out->flags = uint8_t(lf >> kFextFlagsShift);
    out->physical = Le64(r.value + kFextPhysical);
    out->cryptoId = Le64(r.value + kFextCryptoId);
    if (out->length == 0 || out->length % blockSize != 0 || out->logical % blockSize != 0 ||
        out->logical > UINT64_MAX - out->length) {
        return api::kErrInconsistent;
    }
    const uint64_t blocks = out->length / blockSize;
    // Physical block 0 stands for a hole and skips the range test. The subtraction form can't
    // overflow: with 1000 blocks in the container, a run of 2 blocks at 998 passes (2 > 2 is
    // false) and a run of 3 is refused.
    if (out->physical != 0 &&
        (out->physical >= blockCount || blocks > blockCount - out->physical)) {
        return api::kErrInconsistent;
    }
    return api::kOk;
}

// --- CApfsExtents -------------------------------------------------------------------

CApfsExtents::CApfsExtents(CApfsSuperBlock* super, CApfsVolumeSb* volume)
    : m_pSuper(super),
      m_pVolume(volume),
      m_pFsTree(volume != nullptr ? volume->FsTree() : nullptr),
      m_pExtentTree(volume != nullptr ? volume->ExtentTree() : nullptr),
      m_blockSize(super->GetBlockSize()),
      m_blockCount(super->GetBlocksCount()) {}

Result CApfsExtents::LogError(Result code, int line) const {
    return LogErr(m_pSuper->GetLog(), code, line);
}

// A floor search gives the record at or before the offset, so the extent returned may end before
// that offset; FindAt makes the check for coverage. kErrNothing is the quiet answer for a stream
// with no record at or before the offset, while other failures are logged.
Result CApfsExtents::Find(uint64_t stream, uint64_t offset, ApfsFileExtent* out) {
    if (m_pFsTree == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    ApfsRecord r;
    Result rc = m_pFsTree->GetData(CExtentSearchKey(stream, offset), kSearchFloor, &r);
    if (rc == api::kErrNothing) {
        return rc;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The nearest lower key may belong to another stream or be of another record type, which means
    // that this stream has nothing at or before the offset.
    if (r.keyLength < 8 || !SameWord(Le64(r.key), stream, kRecFileExtent)) {
        return api::kErrNothing;
    }
    rc = ParseFileExtent(r, m_blockSize, m_blockCount, out);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Turns "no record" into success with found false. When found is false, the output may still hold
// an earlier extent that ends before the offset, so it must not be used. The range is half-open:
// an extent [0, 8192) holds 8191 but not 8192.
Result CApfsExtents::FindAt(uint64_t stream, uint64_t offset, ApfsFileExtent* out, bool* found) {
    *found = false;
    const Result rc = Find(stream, offset, out);
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return rc;
    }
    *found = offset >= out->logical && offset < out->End();
    return api::kOk;
}

// The floor of the largest possible offset is the stream's last record, so the end of a stream is
// found with one search and no walk.
Result CApfsExtents::Last(uint64_t stream, ApfsFileExtent* out, bool* found) {
    *found = false;
    const Result rc = Find(stream, UINT64_MAX, out);
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return rc;
    }
    *found = true;
    return api::kOk;
}

// Collects the extents that end after `from`, in logical order. One that straddles `from` is
// returned whole, and the caller has to cut it: with from = 8192, [0, 8192) is left out and [4096,
// 12288) is kept complete. An empty stream is success with an empty list; on an error the list may
// be partly filled.
Result CApfsExtents::List(uint64_t stream, uint64_t from, std::vector<ApfsFileExtent>* out) {
    out->clear();
    if (m_pFsTree == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t word = KeyWord(stream, kRecFileExtent);
    EnumHolder holder;
    Result rc = m_pFsTree->CreateEnumerator(&holder.e);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = holder.e->StartEnumByKey(word, kSearchAbove | kSearchAnyType);
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint64_t expected = 0;
    for (;;) {
        ApfsRecord r;
        rc = holder.e->EnumNextPtr(&r);
        if (rc == api::kErrNothing) {
            return api::kOk;
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (r.keyLength < 8) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        // The walk can start at a record before the stream's first extent, so lower keys are
        // skipped; the first higher key proves that the stream has no more records.
        const int order = CompareWord(Le64(r.key), word);
        if (order < 0) {
            continue;
        }
        if (order > 0) {
            return api::kOk;
        }
        ApfsFileExtent e;
        rc = ParseFileExtent(r, m_blockSize, m_blockCount, &e);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // Records come in key order; overlapping ones are damage.
        if (e.logical < expected) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        expected = e.End();
        if (e.End() > from) {
            out->push_back(e);
        }
    }
}

// Adds a mapping under the key made of stream and logical start, with the flags packed above the
// length in one word. Only the file-system tree changes here; the reference to the physical blocks
// is recorded apart, through PhysAdd.
Result CApfsExtents::Insert(uint64_t stream, const ApfsFileExtent& e) {
    uint8_t value[kFextValueSize];
    Put64(value + kFextLengthFlags, (e.length & kFextLengthMask) | uint64_t(e.flags)
                                                                       << kFextFlagsShift);
    Put64(value + kFextPhysical, e.physical);
    Put64(value + kFextCryptoId, e.cryptoId);
    const Result rc =
        m_pFsTree->AddLeafItem(CExtentSearchKey(stream, e.logical), value, kFextValueSize);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// The key contains the logical start, so this can change length, target and crypto id of a mapping
// but cannot move it. A mapping whose start changes needs a Remove and an Insert.
Result CApfsExtents::Update(uint64_t stream, const ApfsFileExtent& e) {
    uint8_t value[kFextValueSize];
    Put64(value + kFextLengthFlags, (e.length & kFextLengthMask) | uint64_t(e.flags)
                                                                       << kFextFlagsShift);
    Put64(value + kFextPhysical, e.physical);
    Put64(value + kFextCryptoId, e.cryptoId);
    const Result rc =
        m_pFsTree->UpdateLeafItemData(CExtentSearchKey(stream, e.logical), value, kFextValueSize);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Drops the mapping alone. The blocks it pointed to keep their reference until the caller passes
// them to PhysAdjust, so the caller must still hold the extent's physical range.
Result CApfsExtents::Remove(uint64_t stream, uint64_t logical) {
    const Result rc = m_pFsTree->RemoveLeafItem(CExtentSearchKey(stream, logical));
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Reports 0 with success when the stream has no id record; callers treat that as "not counted yet"
// and not as an error.
Result CApfsExtents::StreamRefs(uint64_t stream, uint32_t* refs) {
    *refs = 0;
    ApfsRecord r;
    const Result rc = m_pFsTree->GetData(CSimpleSearchKey(stream, kRecDstreamId), kSearchExact, &r);
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (r.keyLength < 8 || !SameWord(Le64(r.key), stream, kRecDstreamId)) {
        return api::kOk;
    }
    if (r.value == nullptr || r.valueLength < kDstreamIdValueSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    *refs = Le32(r.value);
    return api::kOk;
}

// Reads the present count first, because the tree has separate calls to add, update and remove. A
// count of 0 is stored as no record at all: 0 to 1 adds, 2 to 1 updates, 1 to 0 removes, and an
// unchanged count writes nothing.
Result CApfsExtents::SetStreamRefs(uint64_t stream, uint32_t refs) {
    uint32_t now = 0;
    Result rc = StreamRefs(stream, &now);
    if (rc != api::kOk) {
        return rc;
    }
    const CSimpleSearchKey key(stream, kRecDstreamId);
    uint8_t value[kDstreamIdValueSize];
    Put32(value, refs);
    if (refs == 0) {
        rc = now != 0 ? m_pFsTree->RemoveLeafItem(key) : api::kOk;
    } else if (now == 0) {
        rc = m_pFsTree->AddLeafItem(key, value, kDstreamIdValueSize);
    } else if (now != refs) {
        rc = m_pFsTree->UpdateLeafItemData(key, value, kDstreamIdValueSize);
    }
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Looks up the record of the volume's extent tree that covers a block. The floor search may give a
// record that ends earlier, so found is set only if the block lies inside it, and the output means
// nothing otherwise.
Result CApfsExtents::PhysFind(uint64_t block, ApfsPhysExtent* out, bool* found) {
    *found = false;
    if (m_pExtentTree == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    ApfsRecord r;
    Result rc = m_pExtentTree->GetData(CSimpleSearchKey(block, uint8_t(kRecordPhysExtent)),
                                       kSearchFloor, &r);
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = ParsePhys(r, out);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    *found = block >= out->start && block < out->End();
    return api::kOk;
}

// The caller must know whether a record with this start exists: update overwrites it, otherwise a
// new one is added. The volume is marked changed only once the tree has taken the record.
Result CApfsExtents::PutPhys(const ApfsPhysExtent& e, bool update) {
    uint8_t value[kPextValueSize];
    Put64(value + kPextLengthKind, (e.count & kPextLengthMask) | uint64_t(e.kind)
                                                                     << kPextKindShift);
    Put64(value + kPextOwner, e.owner);
    Put32(value + kPextRefCount, e.refs);
    const CSimpleSearchKey key(e.start, uint8_t(kRecordPhysExtent));
    const Result rc = update ? m_pExtentTree->UpdateLeafItemData(key, value, kPextValueSize)
                             : m_pExtentTree->AddLeafItem(key, value, kPextValueSize);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_pVolume->MarkChanged();
    return api::kOk;
}

// Records newly allocated blocks with one reference. `joined` works both ways: on entry it permits
// merging with the record just before, on return it tells whether that happened. With a record
// [100, 104) of the same owner, adding 2 blocks at 104 makes it [100, 106). A null pointer forbids
// merging.
Result CApfsExtents::PhysAdd(uint64_t owner, uint64_t start, uint64_t count, bool* joined) {
    const bool mayJoin = joined != nullptr && *joined;
    if (joined != nullptr) {
        *joined = false;
    }
    ApfsPhysExtent e;
    bool found = false;
    Result rc = PhysFind(start, &e, &found);
    if (rc != api::kOk) {
        return rc;
    }
    if (found) {
        // New blocks can never be in a record already.
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (mayJoin && start > 0) {
        rc = PhysFind(start - 1, &e, &found);
        if (rc != api::kOk) {
            return rc;
        }
        // One record has one owner, one kind and one count for all its blocks, so only a neighbour
        // that agrees in all three may grow. Extending a record with two references would give the
        // new blocks a second user they do not have.
        if (found && e.End() == start && e.owner == owner && e.refs == 1 &&
            e.kind == kPextKindNew) {
            e.count += count;
            rc = PutPhys(e, true);
            if (rc == api::kOk) {
                *joined = true;
            }
            return rc;
        }
    }
    ApfsPhysExtent added;
    added.start = start;
    added.count = count;
    added.owner = owner;
    added.refs = 1;
    added.kind = kPextKindNew;
    return PutPhys(added, false);
}

// Changes the count of a block range that may cover parts of several records, splitting them at
// its edges. Lowering [103, 107) by one in a record [100, 110) with 2 references leaves [100, 103)
// with 2, [103, 107) with 1 and [107, 110) with 2. Had the record 1 reference, the middle would
// get no record and its blocks would be freed.
Result CApfsExtents::PhysAdjust(uint64_t start, uint64_t count, int32_t delta) {
    api::IBaseLog* log = m_pSuper->GetLog();
    // The volume's index goes into the top 8 bits, above the 56 bits of an object id; index 2
    // gives 0x0200000000000000.
    const uint64_t volumeId = uint64_t(m_pVolume->Index()) << 56;
    const uint64_t end = start + count;
    uint64_t at = start;
    while (at < end) {
        ApfsPhysExtent e;
        bool found = false;
        Result rc = PhysFind(at, &e, &found);
        if (rc != api::kOk) {
            return rc;
        }
        if (!found) {
            // No record accounts for the block: leave it allocated.
            if (log != nullptr) {
                log->Trace(api::kLogWarning, 0, "No physical extent holds block %#llx", ull(at));
            }
            // Moves on by a single block, since a record may start at the very next one.
            ++at;
            continue;
        }
        // Each turn stays within one record, because the count read from it is valid only up to
        // its end; the loop then looks up the next one.
        const uint64_t pieceEnd = std::min(end, e.End());
        int64_t refs = int64_t(e.refs) + delta;
        if (refs < 0) {
            if (log != nullptr) {
                log->Trace(api::kLogWarning, 0, "Physical extent %#llx has %u references",
                           ull(e.start), unsigned(e.refs));
            }
            refs = 0;
        }
        // The record as it was is kept, because head, middle and tail are all cut from it while
        // the tree entry is already being rewritten.
        const ApfsPhysExtent whole = e;
        // The part before the range keeps its count under the old key.
        if (whole.start < at) {
            ApfsPhysExtent head = whole;
            head.count = at - whole.start;
            rc = PutPhys(head, true);
            if (rc != api::kOk) {
                return rc;
            }
        }
        ApfsPhysExtent middle = whole;
        middle.start = at;
        middle.count = pieceEnd - at;
        middle.refs = uint32_t(refs);
        // If the range starts at the record's own start, its key exists and is updated; otherwise
        // the shortened head keeps that key and the middle needs a new one. With no references
        // left, only a record that starts here has to be removed, as the shortened head has
        // already given up the range.
        if (refs > 0) {
            rc = PutPhys(middle, whole.start == at);
        } else if (whole.start == at) {
            rc = m_pExtentTree->RemoveLeafItem(CSimpleSearchKey(at, uint8_t(kRecordPhysExtent)));
            if (rc != api::kOk) {
                rc = LogError(rc, __LINE__);
            }
            m_pVolume->MarkChanged();
        }
        if (rc != api::kOk) {
            return rc;
        }
        if (pieceEnd < whole.End()) {
            ApfsPhysExtent tail = whole;
            tail.start = pieceEnd;
            tail.count = whole.End() - pieceEnd;
            rc = PutPhys(tail, false);
            if (rc != api::kOk) {
                return rc;
            }
        }
        // The blocks go back to the allocator last, after no record of this range claims them; a
        // failed tree change above returns before that.
        if (refs == 0) {
            rc = m_pSuper->MarkAsFree(volumeId, at, pieceEnd - at);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        at = pieceEnd;
    }
    return api::kOk;
}

// --- The inode's streams --------------------------------------------------------------

CApfsExtents CApfsInode::Extents() const {
    // The accessor takes its tree pointers and block size from the volume and container when it is
    // built, so each use makes a new one and does not keep it.
    return CApfsExtents(Container(), m_pVolume);
}

// Tells whether the blocks were allocated by this inode in the transaction now being written. Such
// blocks can be overwritten; a list from an older transaction counts as empty. The whole range
// must lie in one run: in a run of 8 blocks at 100, 4 blocks at 104 are owned and 5 are not. A
// false answer costs a copy, not correctness.
bool CApfsInode::OwnedHere(uint64_t block, uint64_t count) const {
    if (m_ownedXid != Container()->WriteXid()) {
        return false;
    }
    for (const Run& r : m_owned) {
        if (block >= r.start && block - r.start < r.count && count <= r.count - (block - r.start)) {
            return true;
        }
    }
    return false;
}

void CApfsInode::NoteOwned(uint64_t block, uint64_t count) {
    const uint64_t xid = Container()->WriteXid();
    // Runs noted under an earlier transaction must go before the new one is stamped, or OwnedHere
    // would take their blocks as writable in place.
    if (m_ownedXid != xid) {
        m_owned.clear();
        m_ownedXid = xid;
    }
    // Only the last run is tried for merging, which catches the usual case of allocations that
    // follow one another through m_allocHint.
    if (!m_owned.empty() && m_owned.back().start + m_owned.back().count == block) {
        m_owned.back().count += count;
        return;
    }
    m_owned.push_back(Run{block, count});
}

// Cuts a range out of the owned runs, and may split one: taking [103, 107) out of [100, 110)
// leaves [100, 103) and [107, 110). Call it before the blocks lose their reference, since a block
// that is freed and given to another user must not pass OwnedHere.
void CApfsInode::ForgetOwned(uint64_t block, uint64_t count) {
    const uint64_t end = block + count;
    std::vector<Run> kept;
    for (const Run& r : m_owned) {
        const uint64_t rEnd = r.start + r.count;
        if (rEnd <= block || r.start >= end) {
            kept.push_back(r);
            continue;
        }
        if (r.start < block) {
            kept.push_back(Run{r.start, block - r.start});
        }
        if (rEnd > end) {
            kept.push_back(Run{end, rEnd - end});
        }
    }
    m_owned.swap(kept);
}

// Fills the whole buffer or fails. Gaps, holes and everything past the last extent read as zeros,
// so this does not stop at the end of the file; the caller has to limit the length.
Result CApfsInode::ReadStream(uint64_t stream, uint64_t offset, void* buffer, size_t length) {
    if (m_pVolume == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_pVolume->FsTree() == nullptr || offset > UINT64_MAX - length) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CApfsExtents x = Extents();
    const uint8_t shift = Container()->GetBlockShift();
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t pos = offset;
    const uint64_t end = offset + length;
    while (pos < end) {
        ApfsFileExtent e;
        bool found = false;
        Result rc = x.FindAt(stream, pos, &e, &found);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (!found) {
            // A gap, or past the last extent: zeros.
            uint64_t stop = ((pos >> shift) + 1) << shift;
            bool any = false;
            ApfsFileExtent last;
            rc = x.Last(stream, &last, &any);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            // Behind the last extent the rest can be zeroed at once. Before it, the next extent's
            // start isn't known, so the loop goes to the next block boundary and searches again:
            // with 4096-byte blocks, position 5000 gives a stop at 8192. Extents start on block
            // boundaries, so nothing mapped is skipped.
            if (!any || pos >= last.End()) {
                stop = end;
            }
            const size_t n = size_t(std::min(end, stop) - pos);
            std::memset(out + (pos - offset), 0, n);
            pos += n;
            continue;
        }
        const size_t n = size_t(std::min(end, e.End()) - pos);
        if (e.IsHole()) {
            std::memset(out + (pos - offset), 0, n);
        } else {
            // The position may lie inside a block. For an extent at logical 8192 and physical
            // block 50, with 4096-byte blocks, position 13000 gives within = 4808, so the read
            // starts at byte 204800 + 4808 = 209608, in the extent's second block.
            const uint64_t within = pos - e.logical;
            rc = m_pVolume->ReadData((e.physical << shift) + within, out + (pos - offset), n,
                                     (e.flags & kFextCryptoIdIsTweak) != 0 ? 1 : 0,
                                     e.cryptoId + (within >> shift));
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        pos += n;
    }
    return api::kOk;
}

// Gives a stream its first reference when it has none and leaves an existing count alone.
// m_newDataStream is accepted too, because DeCloneExtents fills a copy before that copy becomes
// the private stream.
Result CApfsInode::EnsureStreamRecord(uint64_t stream) {
    // Attribute streams have no id record: only inodes count their users.
    if (stream != PrivateId() && stream != m_newDataStream) {
        return api::kOk;
    }
    CApfsExtents x = Extents();
    uint32_t refs = 0;
    Result rc = x.StreamRefs(stream, &refs);
    if (rc == api::kOk && refs == 0) {
        rc = x.SetStreamRefs(stream, 1);
    }
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Covers the blocks [fromBlock, toBlock) with a hole, and does nothing for an empty or reversed
// range. The hole must begin exactly where the last extent ends, otherwise kErrInvalid, so the
// records stay without gaps or overlaps.
Result CApfsInode::ExtendWithHole(uint64_t stream, uint64_t fromBlock, uint64_t toBlock) {
    if (toBlock <= fromBlock) {
        return api::kOk;
    }
    const uint8_t shift = Container()->GetBlockShift();
    CApfsExtents x = Extents();
    Result rc = EnsureStreamRecord(stream);
    if (rc != api::kOk) {
        return rc;
    }
    ApfsFileExtent last;
    bool found = false;
    rc = x.Last(stream, &last, &found);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (found && last.End() != fromBlock << shift) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // A hole at the end is made longer in place of adding a second one: a last hole over blocks
    // [4, 8) extended to 12 becomes one record over [4, 12).
    if (found && last.IsHole()) {
        last.length += (toBlock - fromBlock) << shift;
        rc = x.Update(stream, last);
    } else {
        ApfsFileExtent hole;
        hole.logical = fromBlock << shift;
        hole.length = (toBlock - fromBlock) << shift;
        rc = x.Insert(stream, hole);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (stream == PrivateId()) {
        m_streamChanged = true;
        SetDirty();
    }
    Trace(api::kLogDebug3, 8, "Add Hole r=%llx: [%llx; %llx)", ull(stream), ull(fromBlock),
          ull(toBlock));
    return api::kOk;
}

// The end in blocks, with a trailing hole included, and 0 for a stream without extents. It is the
// mapped end and not the file's size in bytes.
Result CApfsInode::StreamEnd(uint64_t stream, uint64_t* blocks) {
    ApfsFileExtent last;
    bool found = false;
    const Result rc = Extents().Last(stream, &last, &found);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    *blocks = found ? last.End() >> Container()->GetBlockShift() : 0;
    return api::kOk;
}

// Makes the front of [block, block + count) writable in this transaction and maps it. It handles
// one run: `length` may come back smaller than `count`, and the caller calls again for the rest.
// The order is: close a gap, find the old mapping, reuse or allocate blocks, write the bytes,
// change the records, release the old blocks. With null data the old contents are carried over;
// `fresh` then tells that new blocks were mapped with nothing written to them.
Result CApfsInode::OwnRun(uint64_t stream, uint64_t block, uint64_t count, const Payload* data,
                          uint64_t* target, uint64_t* length, bool* fresh) {
    CApfsSuperBlock* super = Container();
    const uint8_t shift = super->GetBlockShift();
    CApfsExtents x = Extents();
    *fresh = false;
    uint64_t endBlocks = 0;
    Result rc = StreamEnd(stream, &endBlocks);
    if (rc != api::kOk) {
        return rc;
    }
    // A write behind the end first fills the space between with a hole, so that the new run joins
    // the mapped range directly.
    if (block > endBlocks) {
        rc = ExtendWithHole(stream, endBlocks, block);
        if (rc != api::kOk) {
            return rc;
        }
        endBlocks = block;
    }
    // The mapping the piece lies in, if any.
    ApfsFileExtent old;
    bool inside = false;
    if (block < endBlocks) {
        rc = x.FindAt(stream, block << shift, &old, &inside);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // With 4096-byte blocks the limit is 1024 blocks a run, which also bounds the buffer below.
    // The maximum with 1 keeps progress possible if a block were larger than the chunk.
    const uint64_t cap = std::max<uint64_t>(1, kChunkBytes >> shift);
    uint64_t n = std::min(count, cap);
    // The run may not reach past the old mapping, so that just one record has to be split or
    // replaced below.
    if (inside) {
        n = std::min(n, (old.End() >> shift) - block);
    } else if (block < endBlocks) {
        // A gap between records of a foreign stream: one block at a time.
        n = 1;
    }
    const uint64_t oldPhysical =
        inside && !old.IsHole() ? old.physical + (block - (old.logical >> shift)) : 0;
    // Blocks allocated in this transaction may be overwritten where they are. Others may belong to
    // an earlier checkpoint, which must keep its contents, so they are replaced by new blocks.
    const bool inPlace = oldPhysical != 0 && OwnedHere(oldPhysical, n);
    uint64_t at = oldPhysical;
    if (!inPlace) {
        uint64_t start = 0;
        uint64_t got = 0;
        // Allocation continues behind the last run given out, or near the start of the file if
        // there was none, which keeps the file's blocks together and lets records merge.
        const uint64_t hint = m_allocHint != 0 ? m_allocHint : m_firstPhysical;
        // The reserve grows with the container: 1,000,000 blocks keep 3906 free, while anything up
        // to 262,144 blocks keeps the minimum of 1024. The request is cut to what lies above the
        // reserve, so a nearly full container gives a shorter run before it gives an error.
        const uint64_t reserve = std::max(kMetadataReserve, super->GetBlocksCount() / 256);
        const uint64_t free = super->GetFreeBlocksCount();
        if (free <= reserve) {
            Trace(api::kLogWarning, 0, "Unable to write the file - no free space");
            return api::kErrFormatLimit;
        }
        n = std::min(n, free - reserve);
        rc = super->FindMaxFree(Id(), n, hint, &start, &got);
        if (rc != api::kOk) {
            if (rc == api::kErrFormatLimit) {
                Trace(api::kLogWarning, 0, "Unable to write the file - no free space");
            }
            return LogError(rc, __LINE__);
        }
        // The allocator may find a shorter run than asked for. From here on n is the real length,
        // and the caller's loop fetches the rest.
        n = std::min(n, got);
        rc = super->MarkAsUsed(Id(), start, n);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        NoteOwned(start, n);
        at = start;
        m_allocHint = start + n;
    }
    // The bytes of the run: the caller's data over the old contents.
    Result wrc = api::kOk;
    // Bytes are written if the caller brought some, or if old contents have to move to new blocks.
    // New blocks that replace a hole or nothing, with no data given, stay unwritten and are
    // reported as fresh.
    if (data != nullptr || (!inPlace && oldPhysical != 0)) {
        const uint64_t pieceStart = block << shift;
        const uint64_t pieceEnd = (block + n) << shift;
        uint8_t* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size_t(n) << shift, 0));
        if (buffer == nullptr) {
            wrc = LogError(api::kErrNoMemory, __LINE__);
        } else {
            // An empty range at the end of the piece stands for "no caller data", so the copy
            // below is skipped when data is null.
            uint64_t wStart = pieceEnd;
            uint64_t wEnd = pieceEnd;
            if (data != nullptr) {
                wStart = std::max(pieceStart, data->offset);
                wEnd = std::min(pieceEnd, data->offset + data->length);
            }
            const bool whole = data != nullptr && wStart == pieceStart && wEnd == pieceEnd;
            // Old contents are read only if the data leave part of the piece uncovered. With
            // 4096-byte blocks, 3000 bytes at offset 5000 cover [5000, 8000) of the piece [4096,
            // 8192), so the block is loaded first and the data go in at buffer offset 904.
            if (!whole) {
                if (oldPhysical != 0) {
                    wrc = m_pVolume->ReadData(oldPhysical << shift, buffer, size_t(n) << shift,
                                              (old.flags & kFextCryptoIdIsTweak) != 0 ? 1 : 0,
                                              old.cryptoId + (block - (old.logical >> shift)));
                    if (wrc != api::kOk) {
                        wrc = LogError(wrc, __LINE__);
                    }
                } else {
                    std::memset(buffer, 0, size_t(n) << shift);
                }
                // Old bytes past the valid end were never data.
                const uint64_t valid = data != nullptr ? data->valid : UINT64_MAX;
                // Clears the stale tail before the new data are laid over it; in the other order
                // the clearing would erase new bytes written past the old valid end. With valid =
                // 6000 in the piece [4096, 8192), bytes 6000 to 8191 become zero.
                if (wrc == api::kOk && valid < pieceEnd) {
                    const uint64_t from = std::max(valid, pieceStart);
                    std::memset(buffer + (from - pieceStart), 0, size_t(pieceEnd - from));
                }
            }
            if (wrc == api::kOk && data != nullptr && wEnd > wStart) {
                std::memcpy(buffer + (wStart - pieceStart), data->bytes + (wStart - data->offset),
                            size_t(wEnd - wStart));
            }
            // The contents reach the disk before any record points to the new blocks, so a failed
            // write leaves the mapping as it was.
            if (wrc == api::kOk) {
                wrc = super->WriteBlocks(at, buffer, n);
                if (wrc != api::kOk) {
                    wrc = LogError(wrc, __LINE__);
                }
            }
            m_pMM->Free(buffer);
        }
    } else if (!inPlace) {
        *fresh = true;
    }
    if (wrc != api::kOk) {
        // Only blocks allocated in this call are given back. After a failed write in place the
        // blocks are still mapped by the stream and must stay allocated.
        if (!inPlace) {
            ForgetOwned(at, n);
            super->MarkAsFree(Id(), at, n);
        }
        return wrc;
    }
    *target = at;
    *length = n;
    // The records already point to these blocks, so no mapping or count changes.
    if (inPlace) {
        return api::kOk;
    }
    // Map the new run in place of the old mapping.
    ApfsFileExtent prev;
    bool havePrev = false;
    if (block > 0) {
        // The byte just before the run finds the extent that may be extended.
        rc = x.FindAt(stream, (block << shift) - 1, &prev, &havePrev);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // Two mappings can become one only if they follow each other both in the stream and on disk.
    // The neighbour's last block must also come from this transaction, and it may carry no flags,
    // since the run sets none and a record has one set for its whole length.
    const bool canJoin = havePrev && !prev.IsHole() && prev.End() == block << shift &&
                         prev.physical + (prev.length >> shift) == at && OwnedHere(at - 1, 1) &&
                         prev.flags == 0;
    bool joined = canJoin;
    // The physical record goes first because it decides: if it could not be merged, `joined` comes
    // back false and the file mapping gets a record of its own too.
    rc = x.PhysAdd(stream, at, n, &joined);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    ApfsFileExtent run;
    run.logical = block << shift;
    run.length = n << shift;
    run.physical = at;
    // Splits the old mapping around the run. Old blocks [0, 10) at physical 200, with blocks 4 and
    // 5 moved to 500, become [0, 4) at 200, [4, 6) at 500 and [6, 10) at 206. If the old record
    // starts at the run, its key is reused, or removed when the previous extent takes the run in.
    if (inside) {
        const uint64_t oldStart = old.logical >> shift;
        const uint64_t oldEnd = old.End() >> shift;
        if (oldStart < block) {
            ApfsFileExtent head = old;
            head.length = (block - oldStart) << shift;
            rc = x.Update(stream, head);
        } else if (joined) {
            rc = x.Remove(stream, old.logical);
        } else {
            rc = x.Update(stream, run);
        }
        if (rc == api::kOk && oldStart < block && !joined) {
            rc = x.Insert(stream, run);
        }
        // The tail has a start of its own and so is a new record. It is added after the old record
        // was shortened or replaced, and is not needed if the run reaches the old end.
        if (rc == api::kOk && block + n < oldEnd) {
            ApfsFileExtent tail = old;
            tail.logical = (block + n) << shift;
            tail.length = (oldEnd - block - n) << shift;
            if (!old.IsHole()) {
                tail.physical = old.physical + (block + n - oldStart);
                // Only a tweak moves with the offset; another id names a key.
                if ((old.flags & kFextCryptoIdIsTweak) != 0) {
                    tail.cryptoId = old.cryptoId + (block + n - oldStart);
                }
            }
            rc = x.Insert(stream, tail);
        }
    } else if (!joined) {
        rc = x.Insert(stream, run);
    }
    // The previous extent grows last, after an old record under the run is out of the way, so the
    // two do not overlap.
    if (rc == api::kOk && joined) {
        prev.length += n << shift;
        rc = x.Update(stream, prev);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (block == 0) {
        m_firstPhysical = at;
    }
    if (stream == PrivateId()) {
        m_streamChanged = true;
        SetDirty();
    }
    Trace(api::kLogDebug3, 8, "Add Extent r=%llx: [%llx; %llx) -> %llx", ull(stream), ull(block),
          ull(block + n), ull(at));
    // The old blocks lose this stream's reference.
    if (oldPhysical != 0) {
        // The new mapping stands before the old blocks are let go. PhysAdjust frees them only if
        // no other stream refers to them, so the blocks of a clone survive.
        ForgetOwned(oldPhysical, n);
        rc = x.PhysAdjust(oldPhysical, n, -1);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// Writes through OwnRun one run at a time, widened to whole blocks; partly covered blocks are
// merged there with their old contents. `valid` is the end of the bytes that were data before this
// write. On an error `done` still tells how many of the caller's bytes are stored and mapped.
Result CApfsInode::WriteStream(uint64_t stream, uint64_t offset, const void* buffer, size_t length,
                               uint64_t valid, size_t* done) {
    *done = 0;
    if (length == 0) {
        return api::kOk;
    }
    if (m_pVolume == nullptr || m_pVolume->FsTree() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // One block of room is kept below the 64-bit limit because the end is rounded up to a block
    // below.
    if (offset > UINT64_MAX - length - Container()->GetBlockSize()) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = EnsureStreamRecord(stream);
    if (rc != api::kOk) {
        return rc;
    }
    const uint8_t shift = Container()->GetBlockShift();
    Payload data;
    data.bytes = static_cast<const uint8_t*>(buffer);
    data.offset = offset;
    data.length = length;
    data.valid = valid;
    const uint64_t end = offset + length;
    // With 4096-byte blocks, 8000 bytes at offset 5000 end at 13000, so blocks 1 to 3 are written
    // (lastBlock is 4).
    const uint64_t lastBlock = (end + Container()->GetBlockSize() - 1) >> shift;
    uint64_t block = offset >> shift;
    while (block < lastBlock) {
        uint64_t at = 0;
        uint64_t n = 0;
        bool fresh = false;
        rc = OwnRun(stream, block, lastBlock - block, &data, &at, &n, &fresh);
        if (rc != api::kOk) {
            return rc;
        }
        // The last block may reach past the data, so the progress is limited to the caller's end.
        // In the example of offset 5000 and end 13000, finishing block 1 gives 8192 - 5000 = 3192
        // bytes done.
        block += n;
        *done = size_t(std::min(end, block << shift) - offset);
    }
    return api::kOk;
}

// Cuts the stream to its first `blocks` blocks and releases the rest; a stream that is already
// shorter keeps its length. The cut is made in whole blocks, so a file end inside a block is the
// caller's concern.
Result CApfsInode::TruncateInternal(uint64_t stream, uint64_t blocks) {
    Trace(api::kLogTrace, 6, "CApfsInode::Truncate to %llx", ull(blocks));
    const uint8_t shift = Container()->GetBlockShift();
    if (blocks > (UINT64_MAX >> shift)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CApfsExtents x = Extents();
    const uint64_t cut = blocks << shift;
    std::vector<ApfsFileExtent> list;
    // The extents are gathered before the first change, so the tree is not altered under a running
    // enumeration.
    Result rc = x.List(stream, cut, &list);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    for (const ApfsFileExtent& e : list) {
        uint64_t keep = 0;
        // An extent across the cut keeps its front. With 4096-byte blocks and a cut at 8192,
        // [4096, 16384) at physical 70 keeps 4096 bytes, and the 2 blocks from 71 on are released.
        // For an extent wholly behind the cut, keep stays 0 and all its blocks go.
        if (e.logical < cut) {
            keep = cut - e.logical;
            ApfsFileExtent head = e;
            head.length = keep;
            Trace(api::kLogDebug3, 8, "Cut %s: [%llx, %llx) -> [%llx, %llx)",
                  e.IsHole() ? "Hole" : "Extent", ull(e.logical), ull(e.End()), ull(e.logical),
                  ull(cut));
            rc = x.Update(stream, head);
        } else {
            Trace(api::kLogDebug3, 8, "Remove %s: [%llx, %llx)", e.IsHole() ? "Hole" : "Extent",
                  ull(e.logical), ull(e.End()));
            rc = x.Remove(stream, e.logical);
        }
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        if (!e.IsHole()) {
            const uint64_t first = e.physical + (keep >> shift);
            const uint64_t count = (e.length - keep) >> shift;
            // The record no longer names these blocks by now. They leave the owned list first, so
            // that a later write can't take them as its own after they are freed.
            ForgetOwned(first, count);
            rc = x.PhysAdjust(first, count, -1);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
    }
    if (blocks == 0 && stream == PrivateId()) {
        m_firstPhysical = 0;
    }
    if (stream == PrivateId()) {
        m_streamChanged = true;
        SetDirty();
    }
    return api::kOk;
}

// Gives up one user of a stream. The extents go only with the last one, and a stream without an id
// record, such as an attribute's, is treated the same way. The count is cleared after the extents,
// so a failed truncation leaves the id record in place.
Result CApfsInode::RemoveExtent(uint64_t stream) {
    Trace(api::kLogTrace, 6, "Remove extent %llx", ull(stream));
    CApfsExtents x = Extents();
    uint32_t refs = 0;
    Result rc = x.StreamRefs(stream, &refs);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (refs >= 2) {
        // Another inode reads the same stream: it keeps the extents.
        rc = x.SetStreamRefs(stream, refs - 1);
        return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
    }
    rc = TruncateInternal(stream, 0);
    if (rc != api::kOk) {
        return rc;
    }
    rc = x.SetStreamRefs(stream, 0);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Works the totals out again from the extent records, which settles m_streamChanged. Holes count
// in both sums: 8192 bytes of data and a 4096-byte hole give 12288 allocated and 4096 sparse. An
// inode without a data-stream field just has no allocated size to store.
Result CApfsInode::RecountStream() {
    const uint64_t stream = PrivateId();
    std::vector<ApfsFileExtent> list;
    Result rc = Extents().List(stream, 0, &list);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint64_t total = 0;
    uint64_t holes = 0;
    for (const ApfsFileExtent& e : list) {
        total += e.length;
        if (e.IsHole()) {
            holes += e.length;
        }
    }
    m_firstPhysical = !list.empty() && list[0].logical == 0 ? list[0].physical : 0;
    m_sparseBytes = holes;
    uint16_t size = 0;
    uint8_t* ds = FindField(kFieldDataStream, &size);
    if (ds != nullptr && size >= kDstreamLength) {
        Put64(ds + kDstreamAllocated, total);
    }
    m_streamChanged = false;
    SetDirty();
    return api::kOk;
}

// Copies the contents into blocks of the target's own, chunk by chunk. Holes are not written: the
// next write behind one makes OwnRun put a hole there. On failure the target may be partly filled,
// and the caller must remove it.
Result CApfsInode::CopyStream(uint64_t from, uint64_t to) {
    const uint8_t shift = Container()->GetBlockShift();
    std::vector<ApfsFileExtent> list;
    Result rc = Extents().List(from, 0, &list);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint8_t* buffer = static_cast<uint8_t*>(m_pMM->Malloc(size_t(kChunkBytes), 0));
    if (buffer == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    uint64_t end = 0;
    for (const ApfsFileExtent& e : list) {
        end = e.End();
        if (e.IsHole()) {
            continue;
        }
        for (uint64_t pos = e.logical; pos < e.End() && rc == api::kOk;) {
            const size_t n = size_t(std::min<uint64_t>(kChunkBytes, e.End() - pos));
            rc = ReadStream(from, pos, buffer, n);
            size_t done = 0;
            if (rc == api::kOk) {
                rc = WriteStream(to, pos, buffer, n, UINT64_MAX, &done);
            }
            pos += n;
        }
        if (rc != api::kOk) {
            break;
        }
    }
    m_pMM->Free(buffer);
    if (rc != api::kOk) {
        return rc;
    }
    uint64_t copied = 0;
    // No write follows a hole at the end of the source, so it is added here. A source with data in
    // blocks [0, 4) and a hole up to 10 leaves the copy at 4, and the hole [4, 10) completes it;
    // with equal ends the call does nothing.
    rc = StreamEnd(to, &copied);
    if (rc == api::kOk) {
        rc = ExtendWithHole(to, copied, end >> shift);
    }
    return rc;
}

// Gives the inode data that no other inode shares. A compressed inode goes to DecompressExtents.
// Otherwise there are two kinds of sharing: the whole stream is used by several inodes, or
// separate streams refer to the same blocks. The first needs a new stream, the second only new
// blocks where the count is 2 or more.
Result CApfsInode::DeCloneExtents() {
    if (!m_loaded || m_pVolume == nullptr || m_pVolume->FsTree() == nullptr) {
        return api::kOk;
    }
    if (IsCompressed()) {
        return DecompressExtents();
    }
    CApfsExtents x = Extents();
    const uint64_t stream = PrivateId();
    uint32_t refs = 0;
    Result rc = stream != 0 ? x.StreamRefs(stream, &refs) : api::kOk;
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // A stream another inode shares is copied whatever the flags say.
    if (!IsCloned() && refs < 2) {
        return api::kOk;
    }
    // Tested only after it is known that something has to change, so an unshared file on a
    // read-only volume still gives success.
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    Trace(api::kLogDebug1, 8, "Making inode not cloned...");
    const uint8_t shift = Container()->GetBlockShift();
    if (refs >= 2) {
        // The stream itself is shared: this inode takes a copy of its own.
        const uint64_t fresh = m_pVolume->NextObjectId();
        // Set only during the copy, so that EnsureStreamRecord counts the new stream although the
        // inode does not name it yet.
        m_newDataStream = fresh;
        rc = CopyStream(stream, fresh);
        m_newDataStream = 0;
        if (rc != api::kOk) {
            // Takes the partial copy away again. The inode still names the shared stream, whose
            // count has not been touched, and the copy's error is the one returned.
            RemoveExtent(fresh);
            return rc;
        }
        // The shared stream loses this user only after the copy is complete, and the inode is then
        // switched to the new id.
        rc = x.SetStreamRefs(stream, refs - 1);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        Put64(m_pRecord + kInoPrivateId, fresh);
        m_streamChanged = true;
        SetDirty();
    } else {
        // Blocks shared with other streams are copied; the copies replace
        // them, and the shared blocks lose one reference.
        std::vector<ApfsFileExtent> list;
        rc = x.List(stream, 0, &list);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // The list is a snapshot, while OwnRun rewrites the stream's records as the loop goes on.
        // It stays usable because OwnRun changes only blocks already passed, and the rest still
        // have the physical place listed here.
        for (const ApfsFileExtent& e : list) {
            if (e.IsHole()) {
                continue;
            }
            uint64_t block = e.logical >> shift;
            const uint64_t endBlock = e.End() >> shift;
            while (block < endBlock) {
                const uint64_t physical = e.physical + (block - (e.logical >> shift));
                ApfsPhysExtent p;
                bool found = false;
                rc = x.PhysFind(physical, &p, &found);
                if (rc != api::kOk) {
                    return LogError(rc, __LINE__);
                }
                // One count holds for a whole physical record, so each step ends at its edge. For
                // 10 blocks at 200, with [200, 206) counted once and [206, 210) twice, the first
                // step skips 6 blocks and the second copies 4.
                uint64_t span = endBlock - block;
                if (found) {
                    span = std::min(span, p.End() - physical);
                }
                if (!found || p.refs < 2) {
                    block += span;
                    continue;
                }
                uint64_t at = 0;
                uint64_t n = 0;
                bool unwritten = false;
                // Null data makes OwnRun copy the old bytes to new blocks and lower the count of
                // the old ones. It may handle less than the span, so the loop advances by what it
                // returned.
                rc = OwnRun(stream, block, span, nullptr, &at, &n, &unwritten);
                if (rc != api::kOk) {
                    return rc;
                }
                block += n;
            }
        }
    }
    // "Ever cloned" stays: the private id may differ from the inode's now.
    ChangeInternalFlags(0, kInodeWasCloned);
    // Reached even if no block had to be copied, for example when the other users of the blocks
    // are already gone and each count is back to 1.
    m_decloned = true;
    m_pVolume->MarkChanged();
    SetDirty();
    return api::kOk;
}

}  // namespace VOZD::apfs
