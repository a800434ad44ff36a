/*
 * Reads, checks and edits one B-tree node held in a block buffer. The node is laid out as a
 * header, a table of entries, keys growing upward, free space, and values growing downward from
 * the value end. Init or Create attaches a block that the node store supplies, and Close lets it
 * go. Edits take bytes from two free lists first and from the middle free space second. Callers
 * ask CanAdd before AddItem, which makes no room check of its own; Defragment packs the node again
 * when room is scattered.
 */
#include "vozd/src/apfs/apfs_table.h"

#include <cstring>

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfs_table";

// Hands the code back so that a failing check can log and return in one statement. A null log is
// accepted and just drops the message.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

template <class... Args>
Result LogErr(api::IBaseLog* log, Result code, int line, const char* format, Args... args) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line), format, args...);
    }
    return code;
}

using ull = unsigned long long;

// Rounds up to whole table steps: zero stays zero, and kTocStep + 1 bytes become two steps.
uint32_t RoundToc(uint32_t bytes) {
    return (bytes + kTocStep - 1) / kTocStep * kTocStep;
}

}  // namespace

// Both sizes stay 0 for a subtype without a fixed form, and callers test for that. An object map
// record, for example, is 16 + 16 bytes in a leaf but 16 + 8 in an index node, where the value is
// just a child id.
void FixedRecordSize(uint32_t subtype, uint16_t level, uint16_t* keySize, uint16_t* valueSize) {
    uint16_t k = 0;
    uint16_t v = 0;
    switch (subtype) {
        case kSubtypeFreeQueue:
            k = 16;
            v = 8;
            break;
        case kSubtypeOmap:
            k = 16;
            v = level == 0 ? 16 : 8;
            break;
        case kSubtypeSnapOmap:
            k = 8;
            v = level == 0 ? 16 : 8;
            break;
        case 26:
            k = 8;
            v = 8;
            break;
        default:
            break;
    }
    *keySize = k;
    *valueSize = v;
}

// Keeps the store pointer without opening a block, so the store must outlive the table; even the
// log is reached through it.
CApfsTable::CApfsTable(IApfsNodeStore* store) : UMemBased(store->Memory()), m_store(store) {}

CApfsTable::~CApfsTable() {
    Close();
}

api::IBaseLog* CApfsTable::Log() const {
    return m_store->Log();
}

// Resets m_current too, so Init and Create start again in slot 0 whatever CopyOnWrite did before.
void CApfsTable::Close() {
    m_blocks[0].Close();
    m_blocks[1].Close();
    m_current = 0;
    m_compact = false;
}

// Drops the node held before and loads another. After a failed size or content check the table is
// closed again, so a caller can't go on with a node that did not pass ReInit.
Result CApfsTable::Init(uint64_t block, uint8_t volume, bool fsTree) {
    Close();
    m_volume = volume;
    m_fsTree = fsTree;
    m_block = block;
    m_size = m_store->NodeSize();
    const Result rc = m_store->GetNodeBlock(block, volume, fsTree, &m_blocks[m_current]);
    if (rc != api::kOk) {
        return LogErr(Log(), rc, __LINE__);
    }
    // All offsets are worked out from m_size, so a buffer of another size would put the value end
    // in the wrong place.
    if (m_blocks[m_current].Get()->Size() != m_size) {
        Close();
        return LogErr(Log(), api::kErrInconsistent, __LINE__);
    }
    const Result valid = ReInit();
    if (valid != api::kOk) {
        Close();
        return valid;
    }
    return api::kOk;
}

// Checks the node in its buffer before anything indexes into it. The accessors and the search do
// no range checks on offsets; they rely on what is established here. The order matters: the header
// is checked first, then the areas, then the records inside the areas, then the free lists.
Result CApfsTable::ReInit() {
    const uint8_t* d = Data();
    if (d == nullptr) {
        return LogErr(Log(), api::kErrInvalid, __LINE__);
    }
    // Offsets and lengths in the node are 16 bits wide, which caps the node at 65536 bytes.
    if (m_size < 512 || m_size > 0xFFFF + 1) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__);
    }
    const uint16_t flags = Flags();
    // An unknown flag could mean another record layout, so the node is refused as unsupported
    // rather than reported as damaged.
    if ((flags & ~uint16_t(kNodeRoot | kNodeLeaf | kNodeFixed)) != 0) {
        return api::kErrNotSupported;
    }
    const bool root = (flags & kNodeRoot) != 0;
    if (ObjectType(d) != (root ? kTypeBtreeRoot : kTypeBtreeNode)) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__,
                      "Wrong block type: BlockNum=0x%llx, Id=0x%llx, Checkpoint=0x%llx, "
                      "BlockType=0x%x",
                      ull(m_block), ull(Oid()), ull(Xid()), unsigned(ObjectType(d)));
    }
    const uint16_t level = Level();
    // The leaf flag and level 0 must come together, because the code picks record sizes and search
    // rules by level.
    if (((flags & kNodeLeaf) != 0) != (level == 0)) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__,
                      "Wrong table header flags: BlockNum=0x%llx, Id=0x%llx, Checkpoint=0x%llx, "
                      "Level=0x%x, TableHeaderFlags=0x%x",
                      ull(m_block), ull(Oid()), ull(Xid()), unsigned(level), unsigned(flags));
    }
    // Both storage bits set at once is no valid kind. A physical object is named by its own block
    // number, so a different id means that the block holds something else.
    const uint16_t storage = TypeFlags() & kFlagStorageMask;
    if (storage == kFlagStorageMask || (storage == kFlagPhysical && Oid() != m_block)) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__,
                      "Id=0x%llx and BlockNum=0x%llx are different for BlockHeaderFlag=0x%x",
                      ull(Oid()), ull(m_block), unsigned(TypeFlags()));
    }
    // A node newer than the visible transaction doesn't belong to the state that is being read.
    if (Xid() > m_store->VisibleXid()) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__,
                      "Wrong checkpoint id: BlockNum=0x%llx, Id=0x%llx, Checkpoint=0x%llx",
                      ull(m_block), ull(Oid()), ull(Xid()));
    }
    if (level > kMaxTreeLevel || Le16(d + kNodeTocOffset) != 0) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__);
    }
    const size_t keyStart = KeyStart();
    const size_t valueEnd = ValueEnd();
    const uint32_t count = Count();
    // The table must hold an entry for each record, or entries would be read out of the key area.
    if (keyStart > valueEnd || uint64_t(count) * EntrySize() > TocLength()) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__);
    }
    const size_t freeOffset = Le16(d + kNodeFreeOffset);
    const size_t freeLength = Le16(d + kNodeFreeLength);
    if (keyStart + freeOffset + freeLength > valueEnd) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__);
    }
    // Keys lie in [0, free offset) of the key area, values between the end
    // of the free space and the end of the value area.
    const size_t valueArea = valueEnd - (keyStart + freeOffset + freeLength);
    uint16_t fixedKey = 0;
    uint16_t fixedValue = 0;
    FixedRecordSize(Subtype(), level, &fixedKey, &fixedValue);
    if (IsFixed() && (fixedKey == 0 || fixedValue == 0)) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__);
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t ko, kl, vo, vl;
        GetOffsetsAndSizes(i, &ko, &kl, &vo, &vl);
        // A key has at least 8 bytes since its first word is read with Le64 without a further
        // check.
        if (kl < 8 || size_t(ko) + kl > freeOffset) {
            return LogErr(Log(), api::kErrInconsistent, __LINE__);
        }
        // A record without a value is allowed in a leaf. An index record must name a child, so
        // there the same entry is an error.
        if (vo == kNoOffset) {
            if (level != 0) {
                return LogErr(Log(), api::kErrInconsistent, __LINE__);
            }
            continue;
        }
        // A value offset counts back from the value end to the first byte of the value. Offset 100
        // with length 16 covers the bytes from 100 to 85 before the end; an offset smaller than
        // the length would run past the end.
        if (vo < vl || vo > valueArea || (level != 0 && vl < 8)) {
            return LogErr(Log(), api::kErrInconsistent, __LINE__);
        }
    }
    Result rc = CheckFreeList(true);
    if (rc == api::kOk) {
        rc = CheckFreeList(false);
    }
    if (rc != api::kOk) {
        return LogErr(Log(), rc, __LINE__);
    }
    return api::kOk;
}

// Walks one chain of free pieces. A piece starts with the offset of the next piece and then its
// own length, 16 bits each. The sum of the pieces may be below the stored total, because scraps
// too short for that header are counted there but not linked.
Result CApfsTable::CheckFreeList(bool keyArea) const {
    const uint8_t* d = Data();
    const size_t freeOffset = Le16(d + kNodeFreeOffset);
    const size_t area =
        keyArea ? freeOffset : ValueEnd() - (KeyStart() + freeOffset + Le16(d + kNodeFreeLength));
    const uint16_t total = Le16(d + (keyArea ? kNodeKeyFreeTotal : kNodeValueFreeTotal));
    if (total > area) {
        return api::kErrInconsistent;
    }
    uint16_t at = Le16(d + (keyArea ? kNodeKeyFreeHead : kNodeValueFreeHead));
    size_t sum = 0;
    // Pieces are at least 4 bytes long: a longer walk has a loop.
    for (size_t steps = 0; at != kNoOffset; ++steps) {
        if (steps > area / 4) {
            return api::kErrInconsistent;
        }
        size_t start;
        if (keyArea) {
            start = KeyStart() + at;
            if (size_t(at) + 4 > area) {
                return api::kErrInconsistent;
            }
        } else {
            if (at > area || at < 4) {
                return api::kErrInconsistent;
            }
            start = ValueEnd() - at;
        }
        const uint16_t length = Le16(d + start + 2);
        // A key piece runs forward from its offset and must stay inside the used key area. A value
        // piece starts at bytes before the value end, so its length can't exceed at.
        if (length < 4 || (keyArea ? size_t(at) + length > area : length > at)) {
            return api::kErrInconsistent;
        }
        sum += length;
        if (sum > total) {
            return api::kErrInconsistent;
        }
        at = Le16(d + start);
    }
    return api::kOk;
}

// Finds overlaps, which ReInit does not look for: it marks the bytes of keys, values and free
// pieces in a map and fails on the first byte claimed twice. Bytes that nobody claims are no
// error, since short scraps are left unlinked.
Result CApfsTable::CheckLayout() const {
    const uint8_t* d = Data();
    auto* used = static_cast<uint8_t*>(m_pMM->Malloc(m_size, 1));
    if (used == nullptr) {
        return LogErr(Log(), api::kErrNoMemory, __LINE__);
    }
    // The ranges were checked against the node when it was read.
    bool ok = true;
    auto take = [&](size_t at, size_t length) {
        for (size_t i = at; i < at + length && ok; ++i) {
            ok = used[i] == 0;
            used[i] = 1;
        }
    };
    const size_t keyStart = KeyStart();
    const size_t valueEnd = ValueEnd();
    for (uint32_t i = 0; i < Count() && ok; ++i) {
        uint16_t ko, kl, vo, vl;
        GetOffsetsAndSizes(i, &ko, &kl, &vo, &vl);
        take(keyStart + ko, kl);
        if (vo != kNoOffset) {
            take(valueEnd - vo, vl);
        }
    }
    // A chain that loops also ends here, as its second visit to a piece finds the bytes already
    // taken.
    for (uint16_t at = Le16(d + kNodeKeyFreeHead); at != kNoOffset && ok;) {
        const uint8_t* piece = d + keyStart + at;
        take(keyStart + at, Le16(piece + 2));
        at = Le16(piece);
    }
    for (uint16_t at = Le16(d + kNodeValueFreeHead); at != kNoOffset && ok;) {
        const uint8_t* piece = d + valueEnd - at;
        take(valueEnd - at, Le16(piece + 2));
        at = Le16(piece);
    }
    m_pMM->Free(used);
    if (!ok) {
        return LogErr(Log(), api::kErrInconsistent, __LINE__,
                      "Overlapping records: BlockNum=0x%llx, Id=0x%llx", ull(m_block), ull(Oid()));
    }
    return api::kOk;
}

// Makes an empty node in a new block. It starts as a plain node, and SetRoot turns it into a root.
// Ephemeral storage is refused because the node gets a block of its own from NewNodeBlock.
Result CApfsTable::Create(uint16_t typeFlags, uint32_t subtype, uint16_t level, bool fixed,
                          uint8_t volume) {
    Close();
    const uint16_t storage = typeFlags & kFlagStorageMask;
    if (storage == kFlagEphemeral || storage == kFlagStorageMask || level > kMaxTreeLevel) {
        return LogErr(Log(), api::kErrNotSupported, __LINE__);
    }
    uint16_t fixedKey = 0;
    uint16_t fixedValue = 0;
    FixedRecordSize(subtype, level, &fixedKey, &fixedValue);
    // Without known sizes a fixed node would have no way to tell the length of its records.
    if (fixed && fixedKey == 0) {
        return LogErr(Log(), api::kErrInvalid, __LINE__);
    }
    m_volume = volume;
    m_fsTree = subtype == kSubtypeFsTree;
    m_size = m_store->NodeSize();
    uint64_t oid = 0;
    if (storage == kFlagVirtual) {
        const Result rc = m_store->NewVirtualOid(&oid);
        if (rc != api::kOk) {
            return LogErr(Log(), rc, __LINE__);
        }
    }
    uint64_t block = 0;
    Result rc = m_store->NewNodeBlock(volume, &block, &m_blocks[m_current]);
    if (rc != api::kOk) {
        return LogErr(Log(), rc, __LINE__);
    }
    if (m_blocks[m_current].Get()->Size() != m_size) {
        Close();
        return LogErr(Log(), api::kErrInvalid, __LINE__);
    }
    m_block = block;
    uint8_t* d = Data();
    std::memset(d, 0, m_size);
    // A physical node is named by its block, a virtual one by the id just drawn, which stays the
    // same when the node moves.
    Put64(d + kObjId, storage == kFlagPhysical ? block : oid);
    Put64(d + kObjXid, m_store->WriteXid());
    Put16(d + kObjType, kTypeBtreeNode);
    Put16(d + kObjTypeFlags, typeFlags);
    Put32(d + kObjSubtype, subtype);
    Put16(d + kNodeFlags, fixed ? kNodeFixed : 0);
    // Reset comes last because it reads back the subtype and the fixed flag that were stored just
    // above.
    Reset(level);
    return api::kOk;
}

// Moves the node to a new block in the current write transaction and leaves the old block's
// contents as they were. The old number goes back to the caller; this method doesn't free it. If
// no new block can be had, the table still holds the old one.
Result CApfsTable::CopyOnWrite(uint64_t* oldBlock) {
    if (Data() == nullptr) {
        return LogErr(Log(), api::kErrInvalid, __LINE__);
    }
    // The new block is opened in the other slot so that the old buffer stays open as the source of
    // the copy.
    const int next = 1 - m_current;
    uint64_t block = 0;
    const Result rc = m_store->NewNodeBlock(m_volume, &block, &m_blocks[next]);
    if (rc != api::kOk) {
        return LogErr(Log(), rc, __LINE__);
    }
    if (m_blocks[next].Get()->Size() != m_size) {
        m_blocks[next].Close();
        return LogErr(Log(), api::kErrInvalid, __LINE__);
    }
    uint8_t* d = m_blocks[next].Data();
    std::memcpy(d, Data(), m_size);
    Put64(d + kObjXid, m_store->WriteXid());
    // The id of a physical node follows its block. A virtual node keeps its id, so it is the
    // object map that has to learn the new block.
    if ((ObjectTypeFlags(d) & kFlagStorageMask) == kFlagPhysical) {
        Put64(d + kObjId, block);
    }
    // MarkDirty would not do here: m_current still names the old slot, and a plain copy leaves
    // m_compact as true as it was.
    m_blocks[next].SetDirty(true);
    m_blocks[m_current].Close();
    m_current = next;
    *oldBlock = m_block;
    m_block = block;
    return api::kOk;
}

// Changes the flag and the object type together, since ReInit rejects a node where they disagree.
// No records are moved.
void CApfsTable::SetRoot(bool root) {
    uint8_t* d = Data();
    const uint16_t flags = Flags();
    Put16(d + kNodeFlags, root ? flags | kNodeRoot : flags & ~kNodeRoot);
    Put16(d + kObjType, root ? kTypeBtreeRoot : kTypeBtreeNode);
    MarkDirty();
}

// Empties the node and can change its level, keeping the root and fixed flags. The level decides
// both the leaf flag and, in a fixed node, the record sizes.
void CApfsTable::Reset(uint16_t level) {
    uint8_t* d = Data();
    uint16_t flags = uint16_t(Flags() & (kNodeRoot | kNodeFixed));
    if (level == 0) {
        flags |= kNodeLeaf;
    }
    uint32_t toc = kTocStep;
    if ((flags & kNodeFixed) != 0) {
        uint16_t k = 0;
        uint16_t v = 0;
        FixedRecordSize(Subtype(), level, &k, &v);
        // A fixed node gets its whole table at once. With 4040 bytes after the header and records
        // of 16 + 16, an entry of 4 bytes makes 36 in all, so there are 112 entries and a table of
        // 448 bytes.
        toc = 4 * uint32_t((m_size - kNodeHeaderSize) / (uint32_t(k) + v + 4));
    }
    Put16(d + kNodeFlags, flags);
    Put16(d + kNodeLevel, level);
    SetCount(0);
    Put16(d + kNodeTocOffset, 0);
    Put16(d + kNodeTocLength, uint16_t(toc));
    const size_t end = ValueEnd();
    // Clearing stops at the value end, so whatever lies behind it is kept.
    std::memset(d + kNodeHeaderSize, 0, end - kNodeHeaderSize);
    SetFree(0, uint16_t(end - kNodeHeaderSize - toc));
    Put16(d + kNodeKeyFreeHead, kNoOffset);
    Put16(d + kNodeKeyFreeTotal, 0);
    Put16(d + kNodeValueFreeHead, kNoOffset);
    Put16(d + kNodeValueFreeTotal, 0);
    MarkDirty();
}

void CApfsTable::SetFree(uint16_t offset, uint16_t length) {
    Put16(Data() + kNodeFreeOffset, offset);
    Put16(Data() + kNodeFreeLength, length);
}

// Any edit may leave gaps, so the compact mark goes too; Defragment sets it again after its own
// call.
void CApfsTable::MarkDirty() {
    m_blocks[m_current].SetDirty(true);
    m_compact = false;
}

void CApfsTable::GetFixedItemSize(uint16_t* keySize, uint16_t* valueSize) const {
    FixedRecordSize(Subtype(), Level(), keySize, valueSize);
}

// A fixed entry is two 16-bit offsets, with the lengths taken from subtype and level. Other
// entries hold offset and length for key and value, 8 bytes in all. A missing value is reported
// with length 0, so sums over records need no special case.
void CApfsTable::GetOffsetsAndSizes(uint32_t index, uint16_t* keyOffset, uint16_t* keyLength,
                                    uint16_t* valueOffset, uint16_t* valueLength) const {
    const uint8_t* e = Entry(index);
    if (IsFixed()) {
        GetFixedItemSize(keyLength, valueLength);
        *keyOffset = Le16(e);
        *valueOffset = Le16(e + 2);
    } else {
        *keyOffset = Le16(e);
        *keyLength = Le16(e + 2);
        *valueOffset = Le16(e + 4);
        *valueLength = Le16(e + 6);
    }
    if (*valueOffset == kNoOffset) {
        *valueLength = 0;
    }
}

void CApfsTable::SetEntry(uint32_t index, uint16_t keyOffset, uint16_t keyLength,
                          uint16_t valueOffset, uint16_t valueLength) {
    uint8_t* e = Entry(index);
    Put16(e, keyOffset);
    if (IsFixed()) {
        Put16(e + 2, valueOffset);
    } else {
        Put16(e + 2, keyLength);
        Put16(e + 4, valueOffset);
        Put16(e + 6, valueLength);
    }
}

uint8_t* CApfsTable::GetDataItem(uint16_t valueOffset) const {
    return Data() + ValueEnd() - valueOffset;
}

// Any out pointer may be null. The pointers returned lead into the node's buffer, so an edit of
// the node can move or clear what they point at.
bool CApfsTable::GetItem(uint32_t index, const uint8_t** key, uint16_t* keyLength,
                         const uint8_t** value, uint16_t* valueLength) const {
    if (Data() == nullptr || index >= Count()) {
        return false;
    }
    uint16_t ko, kl, vo, vl;
    GetOffsetsAndSizes(index, &ko, &kl, &vo, &vl);
    if (key != nullptr) {
        *key = Data() + KeyStart() + ko;
    }
    if (keyLength != nullptr) {
        *keyLength = kl;
    }
    if (value != nullptr) {
        *value = vo == kNoOffset ? nullptr : GetDataItem(vo);
    }
    if (valueLength != nullptr) {
        *valueLength = vl;
    }
    return true;
}

// Returns 0 when there is no such record or its value is too short to hold an id.
uint64_t CApfsTable::ChildId(uint32_t index) const {
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    if (!GetItem(index, nullptr, nullptr, &value, &length) || value == nullptr || length < 8) {
        return 0;
    }
    return Le64(value);
}

// Finds a record by two binary searches. For keys 10, 20, 20, 30 and a search for 20, lower is 1
// and upper is 3: an index node or a floor search gives 2, a below search in a leaf gives 0, an
// exact search gives 1. For 25 both bounds are 3, so an exact search gives kPosNone and a floor
// search gives 2.
int32_t CApfsTable::FindDataIndex(const CApfsKey& key, uint32_t flags) const {
    const uint32_t count = Count();
    if (count == 0) {
        return (flags & kSearchBelow) != 0 && IsRoot() ? kPosFirstEqual : kPosNone;
    }
    const KeyKind kind = SearchKeyKind(Subtype(), key.Word(), (flags & kSearchSimple) != 0, Log());
    auto cmp = [&](uint32_t i) {
        const uint8_t* k = nullptr;
        uint16_t kl = 0;
        GetItem(i, &k, &kl, nullptr, nullptr);
        return CompareKeys(kind, k, kl, key.Data(), key.Length());
    };
    // lower: the first record >= key; upper: the first record > key.
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cmp(mid) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const uint32_t lower = lo;
    // lo stays where the first search ended, because upper can't lie before lower.
    hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cmp(mid) <= 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const uint32_t upper = lo;
    // An index node takes the last record not above the key, whatever the flags, because that
    // child covers the key.
    if (Level() > 0 || ((flags & kSearchBelow) == 0 && (flags & kSearchFloor) != 0)) {
        if (upper == 0) {
            return kPosBeforeFirst;
        }
        const int32_t found = int32_t(upper - 1);
        // In a leaf the nearest lower record can belong to another record type. It counts as no
        // match unless the caller accepts any type or the keys are compared as locations.
        if (Level() == 0 && (flags & kSearchAnyType) == 0 && kind != KeyKind::kLocation) {
            const uint8_t* k = nullptr;
            uint16_t kl = 0;
            GetItem(uint32_t(found), &k, &kl, nullptr, nullptr);
            if (KeyWordType(Le64(k)) != key.Type()) {
                return kPosNone;
            }
        }
        return found;
    }
    if ((flags & kSearchBelow) != 0) {
        // Nothing in this node lies below the key. The two results tell apart a first record equal
        // to the key and one above it.
        if (lower == 0) {
            return upper > 0 ? kPosFirstEqual : kPosBeforeFirst;
        }
        return int32_t(lower - 1);
    }
    return lower < upper ? int32_t(lower) : kPosNone;
}

// Asks about one more entry: a table of 64 bytes with 8-byte entries is full at 8 records.
bool CApfsTable::TableFull() const {
    return uint64_t(Count() + 1) * EntrySize() > TocLength();
}

// Counts the middle free space alone and ignores the free lists, so the answer can be false
// although a packed node would have room. CanAddCompacted answers that second question.
bool CApfsTable::CanAdd(uint16_t keyLength, uint16_t valueLength) const {
    const uint32_t need = uint32_t(keyLength) + valueLength + (TableFull() ? kTocStep : 0);
    return FreeLength() >= need;
}

uint32_t CApfsTable::RecordBytes(uint32_t index) const {
    uint16_t ko, kl, vo, vl;
    GetOffsetsAndSizes(index, &ko, &kl, &vo, &vl);
    return uint32_t(kl) + vl;
}

// Works out the layout that Defragment would give, with gaps gone and the table cut to the present
// count, and then adds the new record and, if needed, one more table step.
bool CApfsTable::CanAddCompacted(uint16_t keyLength, uint16_t valueLength) const {
    const uint32_t count = Count();
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        used += RecordBytes(i);
    }
    uint32_t toc = IsFixed() ? TocLength() : RoundToc(count * 8);
    if (uint64_t(count + 1) * EntrySize() > toc) {
        toc += kTocStep;
    }
    const uint64_t room = ValueEnd() - kNodeHeaderSize;
    return uint64_t(toc) + used + keyLength + valueLength <= room;
}

// Gives the bytes left for keys and values in a node with this many records. It counts up to the
// node size, so a root's footer is not taken off.
uint32_t CApfsTable::Capacity(uint32_t records) const {
    const uint32_t toc = IsFixed() ? TocLength() : RoundToc(records * 8);
    const uint32_t room = m_size - uint32_t(kNodeHeaderSize);
    return toc < room ? room - toc : 0;
}

// Shifts the keys up to make room for more entries. Key offsets are relative to the key start, so
// entries and free pieces stay valid, and the values don't move. The step comes out of the free
// space, which must be at least that long.
void CApfsTable::GrowTable() {
    uint8_t* d = Data();
    const size_t keyStart = KeyStart();
    std::memmove(d + keyStart + kTocStep, d + keyStart, Le16(d + kNodeFreeOffset));
    std::memset(d + keyStart, 0, kTocStep);
    Put16(d + kNodeTocLength, uint16_t(TocLength() + kTocStep));
    Put16(d + kNodeFreeLength, uint16_t(FreeLength() - kTocStep));
}

// Takes space from a free list, or returns kNoOffset and changes nothing. Callers mark the node
// dirty once they are done.
uint16_t CApfsTable::AllocateEmptyOffset(bool keyArea, uint16_t length) {
    uint8_t* d = Data();
    const size_t headAt = keyArea ? kNodeKeyFreeHead : kNodeValueFreeHead;
    const size_t totalAt = keyArea ? kNodeKeyFreeTotal : kNodeValueFreeTotal;
    const uint16_t total = Le16(d + totalAt);
    // A zero length gets no piece, so an empty value is placed by TakeValueSpace at the edge of
    // the free space.
    if (Le16(d + headAt) == kNoOffset || total < length || length == 0) {
        return kNoOffset;
    }
    auto pieceAt = [&](uint16_t off) {
        return d + (keyArea ? KeyStart() + off : ValueEnd() - off);
    };
    // The exact length, else the smallest longer piece.
    uint16_t best = kNoOffset;
    uint16_t bestPrev = kNoOffset;
    uint16_t bestLength = 0;
    uint16_t prev = kNoOffset;
    for (uint16_t at = Le16(d + headAt); at != kNoOffset; at = Le16(pieceAt(at))) {
        const uint16_t len = Le16(pieceAt(at) + 2);
        if (len >= length && (best == kNoOffset || len < bestLength)) {
            best = at;
            bestPrev = prev;
            bestLength = len;
            if (len == length) {
                break;
            }
        }
        prev = at;
    }
    if (best == kNoOffset) {
        return kNoOffset;
    }
    uint8_t* piece = pieceAt(best);
    uint16_t offset;
    // Splitting needs more than 4 bytes left over, as the rest must hold its own header. A value
    // piece at offset 100 of length 40, asked for 16, keeps 24 bytes and gives offset 76, which
    // ends at 60 as the piece did.
    if (bestLength > length + 4) {
        // The piece keeps its first bytes; the record takes the last ones.
        const uint16_t keep = uint16_t(bestLength - length);
        Put16(piece + 2, keep);
        offset = keyArea ? uint16_t(best + keep) : uint16_t(best - keep);
    } else {
        // The whole piece leaves the list. Up to 4 spare bytes then belong to no record, but they
        // stay in the total, since only the asked length is taken off below.
        const uint16_t next = Le16(piece);
        if (bestPrev == kNoOffset) {
            Put16(d + headAt, next);
        } else {
            Put16(pieceAt(bestPrev), next);
        }
        offset = best;
    }
    Put16(d + totalAt, uint16_t(total - length));
    return offset;
}

// Gives bytes back by putting them at the head of a list, without joining neighbouring pieces.
// They are cleared, so the caller must have finished reading them.
void CApfsTable::AddEmptyOffset(bool keyArea, uint16_t offset, uint16_t length) {
    if (length == 0) {
        return;
    }
    uint8_t* d = Data();
    const size_t headAt = keyArea ? kNodeKeyFreeHead : kNodeValueFreeHead;
    const size_t totalAt = keyArea ? kNodeKeyFreeTotal : kNodeValueFreeTotal;
    Put16(d + totalAt, uint16_t(Le16(d + totalAt) + length));
    uint8_t* piece = d + (keyArea ? KeyStart() + offset : ValueEnd() - offset);
    // Too short for the piece header: the bytes stay in the total but off the list until
    // Defragment recovers them.
    if (length < 4) {
        std::memset(piece, 0, length);
        return;
    }
    std::memset(piece, 0, length);
    Put16(piece, Le16(d + headAt));
    Put16(piece + 2, length);
    Put16(d + headAt, offset);
}

// Falls back to the front of the middle free space. The length isn't checked there, so the caller
// must know that it fits.
uint16_t CApfsTable::TakeKeySpace(uint16_t length) {
    const uint16_t piece = AllocateEmptyOffset(true, length);
    if (piece != kNoOffset) {
        return piece;
    }
    const uint16_t offset = Le16(Data() + kNodeFreeOffset);
    SetFree(uint16_t(offset + length), uint16_t(FreeLength() - length));
    return offset;
}

uint16_t CApfsTable::TakeValueSpace(uint16_t length) {
    const uint16_t piece = AllocateEmptyOffset(false, length);
    if (piece != kNoOffset) {
        return piece;
    }
    // The bytes just before the value area.
    const size_t valueStart = KeyStart() + Le16(Data() + kNodeFreeOffset) + FreeLength();
    SetFree(Le16(Data() + kNodeFreeOffset), uint16_t(FreeLength() - length));
    return uint16_t(ValueEnd() - (valueStart - length));
}

// Inserts at the index given and does not check the key order. The caller must have found the
// index by search and the room with CanAdd.
void CApfsTable::AddItem(uint32_t index, const void* key, uint16_t keyLength, const void* value,
                         uint16_t valueLength) {
    uint8_t* d = Data();
    const uint32_t count = Count();
    if (index > count) {
        index = count;
    }
    // The node's own sizes replace the caller's, so key and value must have that many bytes to
    // read.
    if (IsFixed()) {
        GetFixedItemSize(&keyLength, &valueLength);
    }
    // The table grows first, because growing moves the key area and uses free space that the key
    // and value are about to take.
    if (TableFull()) {
        GrowTable();
    }
    const uint16_t ko = TakeKeySpace(keyLength);
    std::memmove(d + KeyStart() + ko, key, keyLength);
    uint16_t vo = kNoOffset;
    if (value != nullptr) {
        vo = TakeValueSpace(valueLength);
        std::memmove(GetDataItem(vo), value, valueLength);
    } else {
        valueLength = 0;
    }
    if (Log() != nullptr) {
        Log()->Trace(api::kLogDebug1, 8,
                     "CApfsTable::AddItem (%llx): Id=0x%llx, Level=0x%x, Index=0x%x, Count=0x%x, "
                     "KeyLen=0x%x, DataLen=0x%x, KeyOffset=0x%x, DataOffset=0x%x",
                     ull(Le64(static_cast<const uint8_t*>(key))), ull(Oid()), unsigned(Level()),
                     unsigned(index), unsigned(count), unsigned(keyLength), unsigned(valueLength),
                     unsigned(ko), unsigned(vo));
    }
    std::memmove(Entry(index + 1), Entry(index), size_t(count - index) * EntrySize());
    SetEntry(index, ko, keyLength, vo, valueLength);
    SetCount(count + 1);
    MarkDirty();
}

// The bytes go to the free lists even when they touch the middle free space, so CanAdd sees no
// more room afterwards until Defragment has run.
void CApfsTable::RemoveItem(uint32_t index) {
    const uint32_t count = Count();
    if (index >= count) {
        return;
    }
    uint16_t ko, kl, vo, vl;
    GetOffsetsAndSizes(index, &ko, &kl, &vo, &vl);
    if (Log() != nullptr) {
        Log()->Trace(api::kLogDebug1, 8,
                     "CApfsTable::RemoveItem (%llx): Id=0x%llx, Level=0x%x, Count=0x%x, "
                     "Index=0x%x, KeyLen=0x%x, DataLen=0x%x, KeyOffset=0x%x, DataOffset=0x%x",
                     ull(Le64(Data() + KeyStart() + ko)), ull(Oid()), unsigned(Level()),
                     unsigned(count), unsigned(index), unsigned(kl), unsigned(vl), unsigned(ko),
                     unsigned(vo));
    }
    AddEmptyOffset(true, ko, kl);
    if (vo != kNoOffset) {
        AddEmptyOffset(false, vo, vl);
    }
    std::memmove(Entry(index), Entry(index + 1), size_t(count - index - 1) * EntrySize());
    std::memset(Entry(count - 1), 0, EntrySize());
    SetCount(count - 1);
    MarkDirty();
}

// Replaces a value, or with null drops it and keeps the record. On false the node is unchanged,
// and the caller has to make room some other way.
bool CApfsTable::UpdateItemData(uint32_t index, const void* value, uint16_t length) {
    if (index >= Count()) {
        return false;
    }
    uint16_t ko, kl, vo, vl;
    GetOffsetsAndSizes(index, &ko, &kl, &vo, &vl);
    if (IsFixed() && (value == nullptr || length != vl)) {
        return false;
    }
    if (Log() != nullptr) {
        Log()->Trace(api::kLogDebug1, 8,
                     "CApfsTable::UpdateItemData: Id=0x%llx, Level=0x%x, Count=0x%x, Index=0x%x, "
                     "OldDataLen=0x%x, NewDataLen=0x%x",
                     ull(Oid()), unsigned(Level()), unsigned(Count()), unsigned(index),
                     unsigned(vl), unsigned(length));
    }
    if (value == nullptr) {
        if (vo != kNoOffset) {
            AddEmptyOffset(false, vo, vl);
        }
        SetEntry(index, ko, kl, kNoOffset, 0);
        MarkDirty();
        return true;
    }
    if (vo != kNoOffset && length <= vl) {
        std::memmove(GetDataItem(vo), value, length);
        if (length < vl) {
            // The shorter value keeps its start and the tail is freed: offset 100 with 40 bytes
            // cut to 24 leaves a piece at offset 76 of 16 bytes.
            AddEmptyOffset(false, uint16_t(vo - length), uint16_t(vl - length));
        }
        SetEntry(index, ko, kl, vo, length);
        MarkDirty();
        return true;
    }
    // Somewhere new: a free piece, else the free space.
    uint16_t at = AllocateEmptyOffset(false, length);
    if (at == kNoOffset) {
        if (FreeLength() < length) {
            return false;
        }
        at = TakeValueSpace(length);
    }
    std::memmove(GetDataItem(at), value, length);
    if (vo != kNoOffset) {
        // The old bytes are released after the copy because releasing clears them, and value may
        // point there.
        AddEmptyOffset(false, vo, vl);
    }
    SetEntry(index, ko, kl, at, length);
    MarkDirty();
    return true;
}

// Changes the key in place in the order, so the new key must still sort between its neighbours. As
// with values, false means that nothing was changed.
bool CApfsTable::UpdateItemKey(uint32_t index, const void* key, uint16_t length) {
    if (index >= Count() || key == nullptr || length < 8) {
        return false;
    }
    uint16_t ko, kl, vo, vl;
    GetOffsetsAndSizes(index, &ko, &kl, &vo, &vl);
    if (IsFixed() && length != kl) {
        return false;
    }
    if (Log() != nullptr) {
        Log()->Trace(api::kLogDebug1, 8,
                     "CApfsTable::UpdateItemKey: Id=0x%llx, Level=0x%x, Count=0x%x, Index=0x%x, "
                     "OldDataLen=0x%x, NewDataLen=0x%x",
                     ull(Oid()), unsigned(Level()), unsigned(Count()), unsigned(index),
                     unsigned(kl), unsigned(length));
    }
    uint8_t* d = Data();
    if (length <= kl) {
        std::memmove(d + KeyStart() + ko, key, length);
        if (length < kl) {
            // Key offsets count forward, so the tail lies at a higher offset: key offset 40 cut
            // from 24 to 16 bytes frees 8 bytes at 56.
            AddEmptyOffset(true, uint16_t(ko + length), uint16_t(kl - length));
        }
        SetEntry(index, ko, length, vo, vl);
        MarkDirty();
        return true;
    }
    uint16_t at = AllocateEmptyOffset(true, length);
    if (at == kNoOffset) {
        if (FreeLength() < length) {
            return false;
        }
        at = TakeKeySpace(length);
    }
    std::memmove(d + KeyStart() + at, key, length);
    AddEmptyOffset(true, ko, kl);
    SetEntry(index, at, length, vo, vl);
    MarkDirty();
    return true;
}

// Writes the records packed from entry 0, over whatever dest held. Dest must be another node with
// empty free lists, the same record form and enough room; none of this is checked.
void CApfsTable::CopyRecords(uint32_t first, uint32_t end, CApfsTable* dest) const {
    uint8_t* to = dest->Data();
    const uint32_t n = end > first ? end - first : 0;
    if (!dest->IsFixed()) {
        // The table must have its final length before the key start is read below, as the key
        // start depends on it. It is made longer where needed but not shorter.
        const uint32_t toc = RoundToc(n * 8) > kTocStep ? RoundToc(n * 8) : kTocStep;
        if (toc > dest->TocLength()) {
            Put16(to + kNodeTocLength, uint16_t(toc));
        }
    }
    const size_t keyStart = dest->KeyStart();
    const size_t valueEnd = dest->ValueEnd();
    uint32_t keys = 0;
    uint32_t values = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* k = nullptr;
        const uint8_t* v = nullptr;
        uint16_t kl = 0;
        uint16_t vl = 0;
        GetItem(first + i, &k, &kl, &v, &vl);
        std::memcpy(to + keyStart + keys, k, kl);
        uint16_t vo = kNoOffset;
        if (v != nullptr) {
            // The running sum is also the offset: values of 16 and 24 bytes get offsets 16 and 40,
            // packed against the value end.
            values += vl;
            vo = uint16_t(values);
            std::memcpy(to + valueEnd - vo, v, vl);
        }
        dest->SetEntry(i, uint16_t(keys), kl, vo, vl);
        keys += kl;
    }
    Put32(to + kNodeCount, n);
    dest->SetFree(uint16_t(keys), uint16_t(valueEnd - keyStart - keys - values));
    dest->MarkDirty();
}

// Rebuilds the node without gaps by way of a scratch buffer, which joins all free bytes in the
// middle. Record order and indexes stay the same, but offsets change, so pointers from GetItem no
// longer hold. Without memory for the buffer the node is left as it was.
Result CApfsTable::Defragment() {
    if (Log() != nullptr) {
        Log()->Trace(api::kLogDebug1, 8, "Defragment table: Id=0x%llx, Level=0x%x, Count=0x%x",
                     ull(Oid()), unsigned(Level()), unsigned(Count()));
    }
    auto* temp = static_cast<uint8_t*>(m_pMM->Malloc(m_size, 1));
    if (temp == nullptr) {
        return LogErr(Log(), api::kErrNoMemory, __LINE__);
    }
    // A scratch node over the buffer, formatted as an empty copy of this one.
    std::memcpy(temp, Data(), kNodeHeaderSize);
    if (IsRoot()) {
        std::memcpy(temp + m_size - kFooterSize, Footer(), kFooterSize);
    }
    const uint32_t count = Count();
    // A table of variable entries can shrink here to the steps that the present count needs; a
    // fixed one keeps its length.
    const uint16_t toc = IsFixed() ? TocLength() : uint16_t(RoundToc(count * 8));
    Put16(temp + kNodeTocLength, toc);
    Put32(temp + kNodeCount, 0);
    Put16(temp + kNodeKeyFreeHead, kNoOffset);
    Put16(temp + kNodeKeyFreeTotal, 0);
    Put16(temp + kNodeValueFreeHead, kNoOffset);
    Put16(temp + kNodeValueFreeTotal, 0);
    {
        CApfsTable scratch(m_store);
        // The scratch table doesn't go through Init, so it is given the size and the buffer
        // directly. It goes out of scope before the buffer is freed.
        scratch.m_size = m_size;
        scratch.m_external = temp;
        CopyRecords(0, count, &scratch);
    }
    // Copies up to the value end, so a root's footer in the node isn't rewritten.
    std::memcpy(Data(), temp, ValueEnd());
    m_pMM->Free(temp);
    MarkDirty();
    // Must follow MarkDirty, which clears the mark.
    m_compact = true;
    return api::kOk;
}

// Moves the tail of the node, as a split needs: with 10 records and first at 6, dest gets four as
// 0 to 3 and this node keeps six. With first at or past the count, dest is not touched.
Result CApfsTable::MoveRecords(uint32_t first, CApfsTable* dest) {
    const uint32_t count = Count();
    if (first >= count) {
        return api::kOk;
    }
    CopyRecords(first, count, dest);
    for (uint32_t i = first; i < count; ++i) {
        std::memset(Entry(i), 0, EntrySize());
    }
    SetCount(first);
    // The moved records' keys and values were not put on the free lists; packing the node is what
    // gives their bytes back.
    return Defragment();
}

void CApfsTable::Trace() const {
    api::IBaseLog* log = Log();
    // Asking the log first avoids walking all records when the level is off.
    if (log == nullptr || Data() == nullptr || !log->CanTrace(api::kLogDebug1)) {
        return;
    }
    const uint8_t* d = Data();
    log->Trace(api::kLogDebug1, 8,
               "BlockHeader: BlockNum=0x%llx, Id=0x%llx, Checkpoint=0x%llx, BlockType=0x%x, "
               "ContentType=0x%x, Flags=0x%x, Crc=0x%llx",
               ull(m_block), ull(Oid()), ull(Xid()), unsigned(ObjectType(d)), unsigned(Subtype()),
               unsigned(TypeFlags()), ull(Le64(d)));
    log->Trace(api::kLogDebug1, 8, "TableHeader: Flags=0x%x, Level=0x%x, NumRecords=0x%x",
               unsigned(Flags()), unsigned(Level()), unsigned(Count()));
    for (uint32_t i = 0; i < Count(); ++i) {
        const uint8_t* k = nullptr;
        const uint8_t* v = nullptr;
        uint16_t kl = 0;
        uint16_t vl = 0;
        GetItem(i, &k, &kl, &v, &vl);
        log->Trace(api::kLogDebug1, 8, "Item 0x%x", unsigned(i));
        log->Dump(api::kLogDebug1, 8, k, kl);
        if (v != nullptr) {
            log->Dump(api::kLogDebug1, 8, v, vl);
        }
    }
}

}  // namespace VOZD::apfs
