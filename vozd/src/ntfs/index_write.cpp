// Changes to the index trees: insertion with median splits and the move of
// the root's entries into a new buffer, removal with the in-order
// successor and the collapse of emptied leaves, the allocation and its
// bitmap kept to the buffers in use, and the operations of the name,
// object-id and reparse indexes. Every node is changed in the cache and
// written by Flush; a bit of $BITMAP is set once its buffer is laid out
// and cleared as soon as the buffer leaves the tree.
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

namespace {

// An entry can carry the child flag and still lead nowhere; this value in its child slot says so,
// and Inner tells the two cases apart.
constexpr uint64_t kNoChild = ~uint64_t{0};
// The index header starts this many bytes into the root's value, so a value of length L leaves L -
// kRootBytes for the header and the entries.
constexpr uint32_t kRootBytes = ntfs_ir::kHeader;
// In bytes: 64 bytes hold the bits of 512 buffers, and the 513th makes the value 72 bytes long,
// which turns it nonresident.
constexpr uint32_t kMaxResidentBitmap = 64;
// Room for the longest name entry: 255 characters give (255 / 4) * 8 + 88 = 592 in BuildNameEntry.
constexpr uint32_t kNameEntryMax = 592;

NtfsDirEntry* E(uint8_t* p) {
    return reinterpret_cast<NtfsDirEntry*>(p);
}
const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

uint32_t Used(const uint8_t* h) {
    return NtfsLoad32(h, ntfs_ih::kUsed);
}
uint32_t Allocated(const uint8_t* h) {
    return NtfsLoad32(h, ntfs_ih::kAllocated);
}
// Used and allocated bytes are both counted from the index header, not from the start of the
// buffer. The sum is taken in 64 bits so that a damaged header cannot wrap it.
bool Fits(const uint8_t* h, uint32_t length) {
    return uint64_t{Used(h)} + length <= Allocated(h);
}
bool IsLeaf(const uint8_t* h) {
    return (h[ntfs_ih::kFlags] & 1) == 0;
}
// Tests the flag alone. Use Inner before following the pointer, since a flagged entry may hold
// kNoChild.
bool HasChildFlag(const uint8_t* e) {
    return (E(e)->Flags() & ntfs_ie::kFlagChild) != 0;
}
// A child pointer that leads somewhere.
bool Inner(const uint8_t* e) {
    return E(e)->HasChild() && E(e)->ChildVcn() != kNoChild;
}
// The child number sits in the last 8 bytes of an entry, so the length must already include that
// slot; callers extend a leaf entry by 8 first.
void SetChild(uint8_t* e, uint64_t vcn) {
    NtfsStore64(e, E(e)->Length() - 8u, vcn);
}

// Opens room at `at` and copies the entry in; the caller checked the room.
uint8_t* PutEntry(uint8_t* header, uint8_t* at, const uint8_t* entry) {
    // The tail moves before the copy is made, so `entry` must not point into the part of the same
    // node that shifts. The result is the place of the new entry; other pointers at or behind it
    // are stale.
    const uint32_t length = E(entry)->Length();
    uint8_t* end = header + Used(header);
    std::memmove(at + length, at, size_t(end - at));
    std::memcpy(at, entry, length);
    NtfsStore32(header, ntfs_ih::kUsed, Used(header) + length);
    return at;
}

// Afterwards `entry` points at the entry that followed the removed one, which RemoveEntry uses as
// the insertion place of the replacement. The freed tail is zeroed so that no old key stays behind
// the used bytes.
void CutEntry(uint8_t* header, uint8_t* entry) {
    const uint32_t length = E(entry)->Length();
    uint8_t* end = header + Used(header);
    std::memmove(entry, entry + length, size_t(end - entry - length));
    std::memset(end - length, 0, length);
    NtfsStore32(header, ntfs_ih::kUsed, Used(header) - length);
}

// The bytes of a $BITMAP value for `slots` buffers.
uint64_t BitmapBytes(uint64_t slots) {
    // Values are whole multiples of 8 bytes: 1 to 64 slots give 8, 65 slots give 16. The cap of
    // 0x20000000 bytes covers 2^32 bits and keeps the rounding below from being reached with huge
    // counts.
    if (slots > 0xFFFFFFF8ull)
        return 0x20000000;
    return (((slots + 7) / 8) + 7) & ~uint64_t{7};
}

}  // namespace

// --- small steps ---------------------------------------------------------------

void CIndex::MarkRootChanged() {
    m_root->m_Dirty = 1;
    if (m_record != nullptr)
        m_record->QueueFlush();
}

// Sets the node's dirty mark and queues the record, if there is one; the buffer itself is not
// written here.
static void MarkNode(CFileMFTRecord* record, NtfsNode* node) {
    node->dirty = 1;
    if (record != nullptr)
        record->QueueFlush();
}

// Gives the root value a new length and sets the header's allocated size to match. The used size
// is left alone, so a caller that shrinks the value must have cut the entries down first.
Result CIndex::ResizeRootValue(uint32_t length) {
    // The resize copies the header: paths into the root follow by offset.
    const uint8_t* base = m_root->m_Header;
    // Both paths may point into the old header. They are kept as offsets over the resize, with -1
    // for a path that has no root entry, and rebuilt from the new address.
    const ptrdiff_t main = m_path.rootEntry != nullptr ? m_path.rootEntry - base : -1;
    const ptrdiff_t second = m_path2.rootEntry != nullptr ? m_path2.rootEntry - base : -1;
    const Result r = m_root->Resize(length, 0, false);
    if (r != api::kOk)
        return r;
    uint8_t* fresh = m_root->m_Header;
    m_path.rootEntry = main >= 0 ? fresh + main : nullptr;
    m_path2.rootEntry = second >= 0 ? fresh + second : nullptr;
    NtfsStore32(RootHeader(), ntfs_ih::kAllocated, length - kRootBytes);
    ++m_changes;
    MarkRootChanged();
    return api::kOk;
}

// Turns a cached buffer into an empty node holding nothing but its end entry. With a child given
// the node is an inner one and the end entry is 24 bytes long; without one it is a leaf and the
// end entry takes 16.
void CIndex::LayBuffer(NtfsNode* node, const uint64_t* child) const {
    const uint32_t size = BufferSize();
    uint8_t* b = node->buffer;
    std::memset(b, 0, size);
    // One slot for the sequence number and one for each stride: a 4096-byte buffer with a 512-byte
    // stride gets 9.
    const uint16_t count = uint16_t(size / ntfs_msh::kStride + 1);
    NtfsStore32(b, 0, kNtfsSigIndx);
    NtfsStore16(b, ntfs_msh::kUsaOffset, ntfs_ib::kUsa);
    NtfsStore16(b, ntfs_msh::kUsaCount, count);
    NtfsStore64(b, ntfs_ib::kVcn, node->vcn);
    uint8_t* h = b + ntfs_ib::kHeader;
    // Rounds down to a multiple of 8 behind the sequence array: with 9 slots, 18 + 47 = 65 becomes
    // 64. The offset counts from the index header, and MoveRootDown repeats the same formula for
    // its size check, so both must change together.
    const uint32_t first = (2u * count + 0x2F) & 0x3FFF8u;
    const uint32_t last = child != nullptr ? 24 : 16;
    NtfsStore32(h, ntfs_ih::kFirstEntry, first);
    NtfsStore32(h, ntfs_ih::kUsed, first + last);
    NtfsStore32(h, ntfs_ih::kAllocated, size - ntfs_ib::kHeader);
    h[ntfs_ih::kFlags] = child != nullptr ? 1 : 0;
    uint8_t* e = h + first;
    // The end entry has no key, so its child number directly follows the 16-byte entry head.
    NtfsStore16(e, ntfs_ie::kLength, uint16_t(last));
    NtfsStore16(e, ntfs_ie::kFlags,
                uint16_t(ntfs_ie::kFlagLast | (child != nullptr ? ntfs_ie::kFlagChild : 0)));
    if (child != nullptr)
        NtfsStore64(e, 16, *child);
}

// Writes one buffer to its place in the allocation at once, without going through Flush. The node
// stays dirty if the write fails.
Result CIndex::WriteIndexBufferRaw(NtfsNode* node) {
    if (m_allocation == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    const uint32_t size = BufferSize();
    const uint64_t offset = uint64_t{node->vcn} << m_unitShift;
    Result r = api::kErrInconsistent;
    // The buffer must lie wholly within the valid size of the allocation. The fixups replace the
    // tail of each stride for the disk, so they are undone after the write, whether or not it
    // worked, because the cached copy is read as a plain node.
    if (offset + size <= m_allocation->GetValidSize() &&
        CFileSystemNtfs::PrepareFixups(node->buffer, size)) {
        r = m_allocation->ReadWriteRaw(offset, node->buffer, size, true);
        (void)CFileSystemNtfs::CorrectFixups(node->buffer, size, false);
    }
    if (r != api::kOk)
        return NTFS_FAIL(GetLog(), r);
    node->dirty = 0;
    return api::kOk;
}

// Drops the pending write of a buffer that is no longer part of the tree. The node itself is not
// freed here.
void CIndex::ForgetNode(NtfsNode* node, int trace) {
    if (node->dirty != 0) {
        if (GetLog() != nullptr)
            GetLog()->Trace(0x20, 8, "Forget dirty node (%d) v=%x", trace, node->vcn);
        node->dirty = 0;
    }
}

// --- buffer slots ------------------------------------------------------------------

Result CIndex::CreateAllocateAttributes(uint32_t* vcn) {
    // Finds room for one more buffer and returns its first VCN. A free slot inside the allocation
    // is reused; otherwise the allocation grows by one buffer. The bit stays clear here: the
    // callers lay out the buffer first and then call MarkAsUsed, so two calls without that step
    // between them could yield the same slot.
    api::IBaseLog* log = GetLog();
    *vcn = 0;
    const Attribute& root = m_root->Header();
    uint16_t name[255];
    const uint32_t nameLength = root.NameLength();
    root.CopyName(name);
    const uint32_t size = BufferSize();
    // These two remember which attributes were made by this call, so that a failure deletes those
    // and leaves older ones in place.
    bool madeBitmap = false;
    bool madeAllocation = false;
    if (m_bitmap == nullptr) {
        m_bitmap = NewAttributeObject(m_memory, m_volume);
        if (m_bitmap == nullptr ||
            m_bitmap->CreateResidentAttribute(kAttrBitmap, nullptr, 0, 8, name, nameLength, 0) ==
                nullptr) {
            DeleteAttributeObject(m_bitmap);
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
        m_bitmap->m_File = m_record;
        madeBitmap = true;
    }
    uint64_t slots = 0;
    if (m_allocation != nullptr) {
        slots = m_allocation->GetDataSize() / size;
        // The bitmap is rounded up to 64 bits and can offer bits without a buffer behind them.
        // With one buffer in use, bit 1 is free but not below slots = 1, so the allocation has to
        // grow.
        const int64_t bit = GetFreeBit(m_bitmap);
        if (bit >= 0 && uint64_t(bit) < slots) {
            *vcn = uint32_t(uint64_t(bit) << m_unitsBits);
            return api::kOk;
        }
    } else {
        m_allocation = NewAttributeObject(m_memory, m_volume);
        if (m_allocation == nullptr ||
            m_allocation->CreateNonResidentAttribute(kAttrIndexAllocation, 0, name, nameLength,
                                                     0) == nullptr) {
            DeleteAttributeObject(m_allocation);
            if (madeBitmap)
                DeleteAttributeObject(m_bitmap);
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
        m_allocation->m_File = m_record;
        madeAllocation = true;
    }
    // VCNs of buffers are kept in 32 bits, so the end of the new buffer must still fit there.
    if (((slots + 1) << m_unitsBits) > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrFormatLimit);
    const uint64_t oldBytes = slots * size;
    const uint64_t oldBitmap = m_bitmap->GetDataSize();
    // The allocation grows first and the bitmap second, so that a bit for the new slot exists only
    // when there is space behind it. The old sizes are kept for the way back.
    Result r = m_allocation->Resize(oldBytes + size, 0, false);
    if (r == api::kOk) {
        // The new space counts as valid at once, because WriteIndexBufferRaw refuses to write
        // beyond the valid size.
        m_allocation->MutableHeader().SetValidSize(m_allocation->GetDataSize());
        const uint64_t bytes = BitmapBytes(slots + 1);
        // A bitmap that outgrows the resident limit is converted before it is enlarged, so the
        // long value never has to fit into the record.
        if (bytes > kMaxResidentBitmap && m_bitmap->IsResident())
            r = m_bitmap->MakeNonresident(false);
        if (r == api::kOk && bytes > m_bitmap->GetDataSize())
            r = m_bitmap->Resize(bytes, 0, false);
    }
    // Undo in full: both values return to their old sizes, and attributes made by this call are
    // deleted after their space has been given back.
    if (r != api::kOk) {
        (void)m_allocation->Resize(oldBytes, 0, false);
        if (m_bitmap->GetDataSize() != oldBitmap)
            (void)m_bitmap->Resize(oldBitmap, 0, false);
        if (madeAllocation)
            DeleteAttributeObject(m_allocation);
        if (madeBitmap)
            DeleteAttributeObject(m_bitmap);
        RefreshUnits();
        return NTFS_FAIL(log, r);
    }
    RefreshUnits();
    *vcn = uint32_t(slots << m_unitsBits);
    return api::kOk;
}

// --- insertion ---------------------------------------------------------------------

Result CIndex::InsertEntry(const uint8_t* entry, const void* context, bool search) {
    // Entry point for insertions. The entry is a complete leaf entry; it is copied into a node, so
    // the caller keeps its buffer. The path decides whether the root or a buffer takes it.
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // The length must hold the 16-byte head and the key and be a multiple of 8, since nodes place
    // entries end to end by that length.
    const NtfsDirEntry* x = E(entry);
    if (x->KeyLength() < m_minKey || x->Length() < uint32_t{x->KeyLength()} + 16 ||
        x->Length() % 8 != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Counted before the search, so the number can rise even when the key turns out to exist.
    ++m_changes;
    // With `search` false the path left by an earlier lookup is taken as the insertion place, and
    // no check for a duplicate is made. The caller must not have changed the tree since then.
    if (search || m_path.rootEntry == nullptr) {
        int cmp = -1;
        uint8_t* at = nullptr;
        const Result r = FindEntry(x->Key(), x->KeyLength(), context, &cmp, &at);
        if (r != api::kOk)
            return r;
        if (cmp == 0)
            return api::kErrExists;
    }
    // Depth 0 means the lookup ended in the root; otherwise the deepest buffer on the path takes
    // the entry.
    if (m_path.depth == 0)
        return InsertIntoRoot(entry, m_path.rootEntry, context);
    return InsertIntoBuffer(entry, context, m_path.depth - 1);
}

// Tries three ways in turn: the room already in the root, a longer root value, and at last a new
// level through MoveRootDown. A null `position` means that the place is found by key, as for a
// separator coming up from a split.
Result CIndex::InsertIntoRoot(const uint8_t* entry, uint8_t* position, const void* context) {
    api::IBaseLog* log = GetLog();
    const uint32_t length = E(entry)->Length();
    // Reads the root header afresh on each call, because the resize below replaces it.
    auto place = [&]() -> uint8_t* {
        uint8_t* h = RootHeader();
        uint8_t* at = position;
        if (at == nullptr) {
            int cmp = -1;
            at = IndexFindEntry(h, E(entry)->Key(), E(entry)->KeyLength(), context, &cmp);
        }
        return at;
    };
    // The path is released first, as its levels no longer match once the root's entries shift; it
    // then ends on the new entry in the root.
    auto insertHere = [&](uint8_t* at) {
        ReleasePath(&m_path);
        m_path.rootEntry = PutEntry(RootHeader(), at, entry);
        MarkRootChanged();
        return api::kOk;
    };
    if (Fits(RootHeader(), length)) {
        uint8_t* at = place();
        if (at == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        return insertHere(at);
    }

    // Grow the root where its record has the room, or while it is small.
    const ptrdiff_t at = position != nullptr ? position - m_root->m_Header : -1;
    Result r = api::kOk;
    // Pending changes go into the record first; the free room computed below depends on the
    // lengths stored there.
    for (CAttribute* a : {m_root, m_allocation, m_bitmap}) {
        if (r == api::kOk && a != nullptr && a->IsDirty() && m_record != nullptr)
            r = a->UpdateInFile(m_record);
    }
    if (r != api::kOk)
        return r;
    const Attribute& rh = m_root->Header();
    const AttributeListEntry* cursor = nullptr;
    const Attribute* inRecord = m_record->FindAttributeEx(
        nullptr, &cursor, kAttrIndexRoot, AttrName(rh), rh.NameLength(), nullptr, nullptr);
    CMFTRecord* holder = inRecord != nullptr ? m_record->RecordOfEntry(cursor) : nullptr;
    if (holder == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t recordSize = holder->BytesAllocated();
    // The root's present bytes count as room, since it is replaced by its longer self. In a
    // 1024-byte record with 700 in use and a root attribute of 200, the room is 524, so an entry
    // of 104 fits (304).
    const uint64_t room = uint64_t{recordSize} - holder->BytesInUse() + inRecord->Length();
    const uint32_t valueLength = RootValueLength();
    // Even without room the root may try to grow while value and entry together stay under 5/16 of
    // the record, which is 320 bytes of 1024. UpdateInFile below then decides whether it really
    // finds a place.
    const bool grow = uint64_t{rh.Length()} + length <= room ||
                      (uint64_t{valueLength} + length) * 16 < uint64_t{recordSize} * 5;
    if (grow && valueLength + length < m_volume->m_RecordSize) {
        r = ResizeRootValue(valueLength + length);
        if (r == api::kOk) {
            // The position is rebuilt from its offset, as the old pointer went with the old
            // header.
            position = at >= 0 ? m_root->m_Header + at : nullptr;
            uint8_t* p = place();
            if (p != nullptr && Fits(RootHeader(), length)) {
                // The grown root must find its place in the record now: a
                // root that cannot gives the bytes back and moves down.
                insertHere(p);
                r = m_root->UpdateInFile(m_record);
                if (r == api::kOk)
                    return api::kOk;
                // The entry is looked up again by key, and it must be an exact hit, before it is
                // taken out.
                int cmp = -1;
                uint8_t* e = IndexFindEntry(RootHeader(), E(entry)->Key(), E(entry)->KeyLength(),
                                            context, &cmp);
                if (e == nullptr || cmp != 0)
                    return NTFS_FAIL(log, api::kErrInconsistent);
                // Cut before the value shrinks: the other way round the used bytes would exceed
                // the allocated ones.
                CutEntry(RootHeader(), e);
                ReleasePath(&m_path);
            }
            r = ResizeRootValue(valueLength);
            if (r != api::kOk)
                return r;
            (void)m_root->UpdateInFile(m_record);
            position = nullptr;
        }
    }
    return MoveRootDown(entry, context);
}

// Adds a level to the tree. The root's keys go into a new buffer and the root keeps a lone end
// entry that points to it; then the new entry is put into that buffer. Sizes are checked and the
// keys copied before anything in the tree changes.
Result CIndex::MoveRootDown(const uint8_t* entry, const void* context) {
    api::IBaseLog* log = GetLog();
    uint8_t* h = RootHeader();
    uint8_t* first = FirstEntry(h);
    if (first == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // Every entry but the last one goes into the new buffer.
    uint32_t bytes = 0;
    uint8_t* last = first;
    // The count stops the walk in a damaged node.
    uint32_t steps = 0;
    while (!E(last)->IsLast()) {
        bool bad = false;
        uint8_t* next = NextEntry(h, last, &bad);
        if (bad || next == nullptr || ++steps > 4096)
            return NTFS_FAIL(log, api::kErrInconsistent);
        bytes += E(last)->Length();
        last = next;
    }
    // The old end entry's child holds the keys above all others. It passes to the end entry of the
    // new buffer, while the root's end entry takes the number of the buffer itself.
    const bool lastChild = Inner(last);
    const uint64_t lastVcn = lastChild ? E(last)->ChildVcn() : kNoChild;
    const uint32_t lastLength = lastChild ? 24 : 16;
    // The same first offset that LayBuffer will use, so the check matches the layout to come.
    const uint32_t bufferFirst = (2u * (BufferSize() / ntfs_msh::kStride + 1) + 0x2F) & 0x3FFF8u;
    if (uint64_t{bufferFirst} + bytes + lastLength > BufferSize() - ntfs_ib::kHeader)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // ReCreateIndexRoot replaces the root's content, so the keys must be kept aside. A root
    // without keys still asks for one byte, which keeps a null result meaning failure.
    uint8_t* copied = static_cast<uint8_t*>(m_memory->Malloc(bytes != 0 ? bytes : 1, 0));
    if (copied == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    std::memcpy(copied, first, bytes);
    ReleasePath(&m_path);

    const bool hadAllocation = m_allocation != nullptr;
    uint32_t vcn = 0;
    Result r = CreateAllocateAttributes(&vcn);
    if (r == api::kOk) {
        const uint64_t child = vcn;
        // The root shrinks and is updated in the record before new attributes are inserted there,
        // so they can use the bytes it gave back.
        if (m_root->ReCreateIndexRoot(&child) == nullptr)
            r = NTFS_FAIL(log, api::kErrNoMemory);
    }
    if (r == api::kOk) {
        ++m_changes;
        MarkRootChanged();
        m_path.rootEntry = FirstEntry(RootHeader());
        r = m_root->UpdateInFile(m_record);
    }
    // Attributes that existed before are in the file already; those made just now must be
    // inserted, the allocation before its bitmap.
    if (r == api::kOk && !hadAllocation) {
        r = m_allocation->InsertIntoFile(m_record);
        if (r == api::kOk)
            r = m_bitmap->InsertIntoFile(m_record);
    }
    NtfsNode* node = nullptr;
    if (r == api::kOk)
        r = GetNode(vcn, &node, 1);
    if (r != api::kOk) {
        m_memory->Free(copied);
        return r;
    }
    LayBuffer(node, lastChild ? &lastVcn : nullptr);
    uint8_t* nh = BufferHeader(node);
    uint8_t* end = FirstEntry(nh);
    // Moves the end entry back and puts the saved keys in front of it. The used size already
    // counts the end entry, so it grows by the keys alone.
    std::memmove(end + bytes, end, lastLength);
    std::memcpy(end, copied, bytes);
    NtfsStore32(nh, ntfs_ih::kUsed, Used(nh) + bytes);
    // The end entry may have no usable child although the keys carry child slots. LayBuffer then
    // made a leaf, and the flag is corrected here so that the node is treated as an inner one.
    if (!lastChild && bytes != 0 && HasChildFlag(copied))
        nh[ntfs_ih::kFlags] = 1;
    m_memory->Free(copied);
    if (!MarkAsUsed(vcn >> m_unitsBits, m_bitmap)) {
        ReleaseNode(node);
        return NTFS_FAIL(log, api::kErrWrite);
    }
    MarkNode(m_record, node);
    // The buffer now holds the whole former root and may be too full. The tree is consistent at
    // this point, so a fresh insertion finds the buffer and splits it.
    if (!Fits(nh, E(entry)->Length())) {
        if (log != nullptr)
            log->Trace(2, 0, "Failed: root + new entry > index. Reinsert");
        ReleaseNode(node);
        ReleasePath(&m_path);
        return InsertEntry(entry, context, true);
    }
    int cmp = -1;
    uint8_t* at = IndexFindEntry(nh, E(entry)->Key(), E(entry)->KeyLength(), context, &cmp);
    if (at == nullptr) {
        ReleaseNode(node);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    // The path takes over the reference that GetNode gave, so the node is not released here.
    m_path.level[0].node = node;
    m_path.level[0].entry = PutEntry(nh, at, entry);
    m_path.depth = 1;
    return api::kOk;
}

// Inserts into the buffer at `level` of the main path and splits it when it is full. The separator
// goes to the level above by the same method, so a split can run up to the root.
Result CIndex::InsertIntoBuffer(const uint8_t* entry, const void* context, int32_t level) {
    api::IBaseLog* log = GetLog();
    if (level < 0 || level >= m_path.depth)
        return NTFS_FAIL(log, api::kErrInvalid);
    NtfsNode* node = m_path.level[level].node;
    uint8_t* h = BufferHeader(node);
    const uint32_t length = E(entry)->Length();
    auto keyPlace = [&](uint8_t* header) {
        int cmp = -1;
        return IndexFindEntry(header, E(entry)->Key(), E(entry)->KeyLength(), context, &cmp);
    };
    if (Fits(h, length)) {
        // The place found by the lookup serves only at the deepest level. Higher up the entry is a
        // separator from a split, whose place is searched by key.
        uint8_t* at = level == m_path.depth - 1 && m_path.level[level].entry != nullptr
                          ? m_path.level[level].entry
                          : keyPlace(h);
        if (at == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        at = PutEntry(h, at, entry);
        MarkNode(m_record, node);
        // At the deepest level the path stays valid and ends on the new entry. After an insertion
        // higher up the levels below no longer fit, so the whole path is released.
        if (level == m_path.depth - 1) {
            m_path.level[level].entry = at;
        } else {
            ReleasePath(&m_path);
        }
        return api::kOk;
    }

    // Split at the median: the keys below it go to a new buffer.
    uint8_t* first = FirstEntry(h);
    // A split needs at least one real key to send upward.
    if (first == nullptr || !ValidKey(first) || E(first)->IsLast())
        return NTFS_FAIL(log, api::kErrInconsistent);
    // The median is the first entry whose end reaches half of the used bytes. With a first offset
    // of 64, ten entries of 104 and an end entry of 16, 1120 bytes are used; the ends 168, 272,
    // 376 and 480 lie below 560 and 584 does not, so the fifth goes up and four move out.
    const uint32_t half = Used(h) / 2;
    uint8_t* median = first;
    uint8_t* before = nullptr;
    uint32_t steps = 0;
    while (true) {
        const uint64_t endOffset = uint64_t(median - h) + E(median)->Length();
        if (endOffset >= half)
            break;
        bool bad = false;
        uint8_t* next = NextEntry(h, median, &bad);
        if (bad || next == nullptr || ++steps > 8192)
            return NTFS_FAIL(log, api::kErrInconsistent);
        // The end entry has no key and cannot go up, so the last real key is taken instead.
        if (E(next)->IsLast())
            break;
        before = median;
        median = next;
    }
    (void)before;
    const bool inner = !IsLeaf(h);
    const uint32_t medianLength = E(median)->Length();
    // Eight bytes more than the median needs, for the child slot that a leaf entry lacks.
    uint8_t* up = static_cast<uint8_t*>(m_memory->Malloc(medianLength + 8u, 1));
    if (up == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    std::memcpy(up, median, medianLength);
    uint64_t child = kNoChild;
    // A median from an inner node already has a slot. Its child holds the keys just below it, so
    // it becomes the child of the new node's end entry; the slot in the separator then takes the
    // new node.
    if (inner && HasChildFlag(median)) {
        child = E(median)->ChildVcn();
    } else {
        NtfsStore16(up, ntfs_ie::kLength, uint16_t(medianLength + 8));
        NtfsStore16(up, ntfs_ie::kFlags, uint16_t(E(up)->Flags() | ntfs_ie::kFlagChild));
    }
    uint32_t vcn = 0;
    Result r = CreateAllocateAttributes(&vcn);
    NtfsNode* fresh = nullptr;
    if (r == api::kOk)
        r = GetNode(vcn, &fresh, 1);
    if (r != api::kOk) {
        m_memory->Free(up);
        return r;
    }
    // GetNode may have added to the cache, never moved a buffer.
    h = BufferHeader(node);
    LayBuffer(fresh, inner ? &child : nullptr);
    // The separator leads to the new node, where the smaller keys go.
    SetChild(up, vcn);
    uint8_t* fh = BufferHeader(fresh);
    // Zero when the median is the first entry; the new node then has only its end entry, and in an
    // inner node that still leads to the median's former child.
    const uint32_t moved = uint32_t(median - FirstEntry(h));
    if (moved != 0) {
        uint8_t* end = FirstEntry(fh);
        const uint32_t lastLength = E(end)->Length();
        std::memmove(end + moved, end, lastLength);
        std::memcpy(end, FirstEntry(h), moved);
        NtfsStore32(fh, ntfs_ih::kUsed, Used(fh) + moved);
    }
    // The old node keeps the keys above the median.
    {
        uint8_t* from = FirstEntry(h);
        // The old node loses the moved keys and the median too, which from now on stands one level
        // up.
        const uint32_t cut = moved + medianLength;
        uint8_t* endOld = h + Used(h);
        std::memmove(from, from + cut, size_t(endOld - from - cut));
        std::memset(endOld - cut, 0, cut);
        NtfsStore32(h, ntfs_ih::kUsed, Used(h) - cut);
    }
    // The separator settles the half: smaller keys belong to the new node, larger ones to the old.
    const int below = m_compare(E(entry)->Key(), E(entry)->KeyLength(), E(up)->Key(),
                                E(up)->KeyLength(), context);
    uint8_t* target = below < 0 ? fh : h;
    bool placed = false;
    if (Fits(target, length)) {
        uint8_t* at = keyPlace(target);
        if (at == nullptr) {
            ReleaseNode(fresh);
            m_memory->Free(up);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
        PutEntry(target, at, entry);
        placed = true;
    }
    // The bit is set once the new buffer is filled, and before the separator makes it reachable
    // from above.
    const bool used = MarkAsUsed(vcn >> m_unitsBits, m_bitmap);
    MarkNode(m_record, node);
    MarkNode(m_record, fresh);
    ReleaseNode(fresh);
    if (!used) {
        m_memory->Free(up);
        return NTFS_FAIL(log, api::kErrWrite);
    }
    // The entry sought no longer stands where the path says.
    m_path.level[level].entry = nullptr;
    // One insertion above is enough. The parent's existing entry still leads to the old node,
    // which kept the larger keys, so the separator only has to be placed before it.
    if (level == 0)
        r = InsertIntoRoot(up, nullptr, context);
    else
        r = InsertIntoBuffer(up, context, level - 1);
    m_memory->Free(up);
    ReleasePath(&m_path);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // An entry that fitted neither half (tiny buffers only) is placed anew.
    if (!placed)
        return InsertEntry(entry, context, true);
    return api::kOk;
}

// --- removal -----------------------------------------------------------------------

Result CIndex::DeleteEntry(const void* key, uint32_t keyLength, const void* context) {
    // FindEntry leaves the main path on the entry, and RemoveEntry works from that path.
    int cmp = -1;
    uint8_t* e = nullptr;
    const Result r = FindEntry(key, keyLength, context, &cmp, &e);
    if (r != api::kOk)
        return r;
    if (cmp != 0)
        return api::kErrNotFound;
    return RemoveEntry(context);
}

// Removes the entry on which the main path ends. An entry without a child is simply cut. One with
// a child is replaced by its in-order successor, or, when nothing but empty nodes follows it,
// hands its child to the next entry. Nodes emptied on the way are collected in the second path for
// Collapse.
Result CIndex::RemoveEntry(const void* context) {
    api::IBaseLog* log = GetLog();
    ReleasePath(&m_path2);
    const int32_t depth = m_path.depth;
    uint8_t* victim = depth > 0 ? m_path.level[depth - 1].entry : m_path.rootEntry;
    if (victim == nullptr || !ValidKey(victim))
        return NTFS_FAIL(log, api::kErrInvalid);
    ++m_changes;
    NtfsNode* node = depth > 0 ? m_path.level[depth - 1].node : nullptr;
    // Level -1 stands for the root, so one expression serves both cases.
    uint8_t* h = LevelHeader(&m_path, depth - 1);
    if (node == nullptr)
        MarkRootChanged();
    Result r = api::kOk;
    if (Inner(victim)) {
        bool bad = false;
        uint8_t* following = NextEntry(h, victim, &bad);
        // The next entry's child covers the keys between the two entries, so the successor is
        // sought there; it must exist beside an inner victim.
        if (bad || following == nullptr || !Inner(following))
            return NTFS_FAIL(log, api::kErrInconsistent);
        uint8_t* replacement = nullptr;
        // An offset survives a change of the root's address; a pointer does not.
        const ptrdiff_t victimAt = victim - h;
        r = GetEntryToReplaceDeleted(following, &replacement);
        if (r != api::kOk)
            return r;
        // The header may have moved with a root change of the step above.
        h = LevelHeader(&m_path, depth - 1);
        victim = h + victimAt;
        if (replacement != nullptr) {
            // The successor takes over the victim's child, since all keys there are smaller than
            // both.
            SetChild(replacement, E(victim)->ChildVcn());
            CutEntry(h, victim);
            if (node != nullptr) {
                MarkNode(m_record, node);
                // After the cut this address holds the following entry, in front of which the
                // replacement belongs. The replacement may be longer than the victim, so the
                // insertion can still split the node.
                m_path.level[depth - 1].entry = victim;
                r = InsertIntoBuffer(replacement, context, depth - 1);
            } else {
                r = InsertIntoRoot(replacement, victim, context);
            }
            m_memory->Free(replacement);
            if (r != api::kOk) {
                ReleasePath(&m_path2);
                ReleasePath(&m_path);
                return NTFS_FAIL(log, r);
            }
        } else {
            following = h + victimAt + E(victim)->Length();
            // No key lies below the following entry. Its empty subtree is freed while the entry
            // still points to it, and only then does it inherit the victim's child.
            r = FreeChildren(following, true, 0);
            h = LevelHeader(&m_path, depth - 1);
            victim = h + victimAt;
            following = victim + E(victim)->Length();
            SetChild(following, E(victim)->ChildVcn());
            CutEntry(h, victim);
            if (node != nullptr)
                MarkNode(m_record, node);
            if (r != api::kOk) {
                ReleasePath(&m_path);
                return NTFS_FAIL(log, r);
            }
        }
    } else {
        CutEntry(h, victim);
        if (node != nullptr) {
            MarkNode(m_record, node);
            uint8_t* left = FirstEntry(h);
            // A leaf with only its end entry is of no more use. Its reference moves to the second
            // path with the depth of the main one lowered, so it is released once.
            if (IsLeaf(h) && left != nullptr && E(left)->IsLast()) {
                // The emptied leaf goes over to the second path.
                m_path2.depth = 1;
                m_path2.level[0].node = node;
                m_path2.level[0].entry = left;
                --m_path.depth;
            }
        } else {
            // The root is cut back to exactly its used bytes. No buffer was emptied, so there is
            // nothing to collapse.
            const uint32_t used = Used(h);
            ReleasePath(&m_path);
            r = ResizeRootValue(kRootBytes + used);
            if (r != api::kOk)
                return r;
            return api::kOk;
        }
    }
    // A filled second path is the sign that a leaf became empty.
    if (m_path2.depth > 0)
        r = Collapse(context);
    ReleasePath(&m_path2);
    ReleasePath(&m_path);
    return r;
}

// Takes the smallest key below `following` out of its node and returns a heap copy with a child
// slot, which the caller fills and frees. A null copy with an ok result means that the subtree has
// no key at all.
Result CIndex::GetEntryToReplaceDeleted(uint8_t* following, uint8_t** replacement) {
    api::IBaseLog* log = GetLog();
    *replacement = nullptr;
    ReleasePath(&m_path2);
    uint8_t* e = following;
    while (true) {
        NtfsNode* n = nullptr;
        // Collapse appends the second path to the main one, so the two depths together are held to
        // the limit.
        if (m_path2.depth + m_path.depth >= NtfsFindData::kMaxDepth) {
            ReleasePath(&m_path2);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
        const Result r = Descend(&m_path2, e, &n);
        if (r != api::kOk) {
            ReleasePath(&m_path2);
            return r;
        }
        e = FirstEntry(BufferHeader(n));
        if (e == nullptr) {
            ReleasePath(&m_path2);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
        m_path2.level[m_path2.depth - 1].entry = e;
        if (!HasChildFlag(e) || !Inner(e))
            break;
    }
    // Climbs from the leftmost leaf past nodes that hold only an end entry. If the leaf is empty
    // and its parent begins with key K, then K is the smallest, since nothing lies below it.
    int32_t k = m_path2.depth - 1;
    while (k >= 0 && E(m_path2.level[k].entry)->IsLast())
        --k;
    if (k < 0) {
        ReleasePath(&m_path2);
        return api::kOk;
    }
    NtfsNode* kn = m_path2.level[k].node;
    uint8_t* kh = BufferHeader(kn);
    uint8_t* ke = m_path2.level[k].entry;
    if (!ValidKey(ke)) {
        ReleasePath(&m_path2);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    const uint32_t length = E(ke)->Length();
    const bool withChild = HasChildFlag(ke);
    uint8_t* copy = static_cast<uint8_t*>(m_memory->Malloc(length + 8u, 1));
    if (copy == nullptr) {
        ReleasePath(&m_path2);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    std::memcpy(copy, ke, length);
    // The copy will stand in an inner node, so a leaf entry grows by the 8 bytes of the slot.
    if (!withChild) {
        NtfsStore16(copy, ntfs_ie::kLength, uint16_t(length + 8));
        NtfsStore16(copy, ntfs_ie::kFlags, uint16_t(E(copy)->Flags() | ntfs_ie::kFlagChild));
    }
    Result r = api::kOk;
    if (withChild && Inner(ke)) {
        // Only empty nodes hang below the successor.
        const int32_t keep = m_path2.depth;
        // The references to the nodes below are given back before those nodes are freed. The entry
        // is cut afterwards, as FreeChildren still reads the child number from it.
        for (int32_t i = k + 1; i < keep; ++i)
            ReleaseNode(m_path2.level[i].node);
        m_path2.depth = k + 1;
        r = FreeChildren(ke, true, 0);
    }
    CutEntry(kh, ke);
    MarkNode(m_record, kn);
    if (r != api::kOk) {
        m_memory->Free(copy);
        ReleasePath(&m_path2);
        return r;
    }
    uint8_t* left = FirstEntry(kh);
    // The path is kept only if the key came from its last level and left that leaf empty;
    // RemoveEntry then calls Collapse. In other cases nothing needs collapsing and the path is
    // released.
    if (IsLeaf(kh) && left != nullptr && E(left)->IsLast() && k == m_path2.depth - 1) {
        m_path2.level[k].entry = left;
    } else {
        ReleasePath(&m_path2);
    }
    *replacement = copy;
    return api::kOk;
}

// Frees the whole subtree below an entry, children before their parent. The entry itself is not
// changed, so the caller must cut it or give it another child.
Result CIndex::FreeChildren(const uint8_t* entry, bool trim, int32_t depth) {
    api::IBaseLog* log = GetLog();
    if (!Inner(entry))
        return api::kOk;
    if (depth >= NtfsFindData::kMaxDepth)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t vcn = uint32_t(E(entry)->ChildVcn());
    NtfsNode* n = nullptr;
    Result r = GetNode(vcn, &n, 0);
    if (r != api::kOk)
        return r;
    uint8_t* h = BufferHeader(n);
    if (!IsLeaf(h)) {
        uint8_t* e = FirstEntry(h);
        uint32_t steps = 0;
        // The walk includes the end entry, which may have a child as well. Nested calls pass
        // `trim` as false, so the allocation is not resized in the midst of the walk.
        while (e != nullptr && ++steps < 8192) {
            (void)FreeChildren(e, false, depth + 1);
            bool bad = false;
            e = NextEntry(h, e, &bad);
        }
    }
    ReleaseNode(n);
    ForgetNode(n, 1);
    (void)MarkAsFree(vcn >> m_unitsBits, m_bitmap);
    // Shrinking helps only at the end of the allocation; while a later buffer is in use, the freed
    // slot stays as a hole for reuse.
    if (trim && GetUsedBit((uint64_t{vcn} >> m_unitsBits) + 1, m_bitmap) < 0)
        r = TrimAllocation();
    return r;
}

// Looks for the entry that points to `vcn` and leaves the main path ending on it. The whole node
// is scanned before any child is read, so a hit close to the root costs little.
Result CIndex::SearchBuffer(uint32_t vcn, uint8_t* header, bool* found) {
    api::IBaseLog* log = GetLog();
    *found = false;
    auto setCurrent = [&](uint8_t* e) {
        if (m_path.depth == 0)
            m_path.rootEntry = e;
        else
            m_path.level[m_path.depth - 1].entry = e;
    };
    uint8_t* e = FirstEntry(header);
    uint32_t steps = 0;
    while (e != nullptr) {
        // 24 bytes are the least that hold the entry head and a child number.
        if (HasChildFlag(e) && E(e)->Length() >= 24 && E(e)->ChildVcn() == vcn) {
            setCurrent(e);
            *found = true;
            return api::kOk;
        }
        if (E(e)->IsLast())
            break;
        bool bad = false;
        e = NextEntry(header, e, &bad);
        if (bad || ++steps > 8192)
            return NTFS_FAIL(log, api::kErrInconsistent);
    }
    if (e == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // Depth first through the children.
    for (e = FirstEntry(header); e != nullptr;) {
        if (Inner(e)) {
            setCurrent(e);
            NtfsNode* n = nullptr;
            Result r = Descend(&m_path, e, &n);
            if (r != api::kOk)
                return r;
            r = SearchBuffer(vcn, BufferHeader(n), found);
            // On a hit the path keeps every node down to the entry. Otherwise the child's
            // reference is given back and the path steps up one level.
            if (r != api::kOk || *found)
                return r;
            ReleaseNode(n);
            --m_path.depth;
        }
        if (E(e)->IsLast())
            break;
        bool bad = false;
        e = NextEntry(header, e, &bad);
        if (bad)
            return NTFS_FAIL(log, api::kErrInconsistent);
    }
    return api::kOk;
}

// A full walk from the root, for when the number of a buffer is known but no key that leads to it.
// The path survives only if the entry was found.
Result CIndex::FindBuffer(uint32_t vcn, bool* found) {
    ReleasePath(&m_path);
    const Result r = SearchBuffer(vcn, RootHeader(), found);
    if (r != api::kOk || !*found)
        ReleasePath(&m_path);
    return r;
}

// Takes a chain of emptied nodes out of the tree. The entry above the chain is removed with its
// pointer, the nodes are freed, and the entry's key is inserted again through a normal search, so
// it lands in a remaining leaf.
Result CIndex::Collapse(const void* context) {
    api::IBaseLog* log = GetLog();
    const uint32_t top = m_path2.level[0].node->vcn;
    // The entry above the emptied chain, on the main path or found anew.
    {
        // The parent is usually the end of the main path; if the replacement's insertion split a
        // node or released the path, the whole tree is searched instead.
        uint8_t* h = LevelHeader(&m_path, m_path.depth - 1);
        uint8_t* e = FirstEntry(h);
        uint8_t* hit = nullptr;
        uint32_t steps = 0;
        while (e != nullptr && ++steps < 8192) {
            if (HasChildFlag(e) && E(e)->Length() >= 24 && E(e)->ChildVcn() == top) {
                hit = e;
                break;
            }
            bool bad = false;
            e = NextEntry(h, e, &bad);
        }
        if (hit != nullptr) {
            if (m_path.depth == 0)
                m_path.rootEntry = hit;
            else
                m_path.level[m_path.depth - 1].entry = hit;
        } else {
            bool found = false;
            const Result r = FindBuffer(top, &found);
            if (r != api::kOk)
                return r;
            if (!found)
                return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    if (m_path.depth + m_path2.depth > NtfsFindData::kMaxDepth)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // The levels change owner: with the second depth set to 0, their nodes are released once,
    // through the main path.
    for (int32_t i = 0; i < m_path2.depth; ++i)
        m_path.level[m_path.depth + i] = m_path2.level[i];
    m_path.depth += m_path2.depth;
    m_path2.depth = 0;
    m_path2.rootEntry = nullptr;

    // A: the deepest node on the path that still holds a key.
    int32_t a = m_path.depth - 1;
    while (a >= 0) {
        uint8_t* f = FirstEntry(BufferHeader(m_path.level[a].node));
        if (f != nullptr && ValidKey(f) && !E(f)->IsLast())
            break;
        --a;
    }
    uint8_t* ah = LevelHeader(&m_path, a);
    // With `a` at -1 the root is the node in question. If it has no key either, the index is empty
    // and needs no buffers.
    if (a < 0) {
        uint8_t* f = FirstEntry(ah);
        if (f == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        if (E(f)->IsLast())
            return DropAllocation();
    }
    // The topmost empty node. The entry leading to it becomes x and the one before that y.
    const uint32_t below = m_path.level[a + 1].node->vcn;
    uint8_t* x = nullptr;
    uint8_t* y = nullptr;
    {
        uint8_t* e = FirstEntry(ah);
        uint32_t steps = 0;
        while (e != nullptr && ++steps < 8192) {
            if (HasChildFlag(e) && E(e)->Length() >= 24 && E(e)->ChildVcn() == below) {
                x = e;
                break;
            }
            if (E(e)->IsLast())
                break;
            y = e;
            bool bad = false;
            e = NextEntry(ah, e, &bad);
        }
    }
    if (x == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // An ordinary entry x is taken out whole: its child is the empty chain and its key is inserted
    // again.
    uint8_t* move = x;
    // The end entry cannot be removed, so it takes over y's child and y's key is inserted again.
    // With K1 -> b1, K2 -> b2, end -> b3 and b3 empty, the result is K1 -> b1, end -> b2, and K2
    // goes back in below.
    if (E(x)->IsLast()) {
        if (y == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        if (HasChildFlag(y) && E(y)->Length() >= 24) {
            SetChild(x, E(y)->ChildVcn());
        } else {
            // If y has no child slot, the end entry loses its own too. It is the last thing in the
            // node, so lowering the used size by 8 suffices.
            NtfsStore16(x, ntfs_ie::kLength, uint16_t(E(x)->Length() - 8));
            NtfsStore16(x, ntfs_ie::kFlags, uint16_t(E(x)->Flags() & ~ntfs_ie::kFlagChild));
            NtfsStore32(ah, ntfs_ih::kUsed, Used(ah) - 8);
        }
        move = y;
    }
    if (!ValidKey(move))
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t length = E(move)->Length();
    uint8_t* copy = static_cast<uint8_t*>(m_memory->Malloc(length, 0));
    if (copy == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    std::memcpy(copy, move, length);
    // The key returns as a leaf entry, so the trailing child slot is dropped. That child was the
    // empty chain or has passed to the end entry.
    if (HasChildFlag(copy)) {
        NtfsStore16(copy, ntfs_ie::kLength, uint16_t(length - 8));
        NtfsStore16(copy, ntfs_ie::kFlags, uint16_t(E(copy)->Flags() & ~ntfs_ie::kFlagChild));
    }
    CutEntry(ah, move);
    if (a < 0)
        MarkRootChanged();
    else
        MarkNode(m_record, m_path.level[a].node);
    // The emptied nodes below A leave the tree.
    for (int32_t i = a + 1; i < m_path.depth; ++i) {
        NtfsNode* n = m_path.level[i].node;
        uint8_t* f = FirstEntry(BufferHeader(n));
        if (f == nullptr || !ValidKey(f) || E(f)->IsLast()) {
            ForgetNode(n, 2);
            (void)MarkAsFree(n->vcn >> m_unitsBits, m_bitmap);
        }
    }
    ReleasePath(&m_path);
    Result r = api::kOk;
    if (a < 0 && Allocated(RootHeader()) > Used(RootHeader()))
        r = ResizeRootValue(kRootBytes + Used(RootHeader()));
    // The trim comes last, since this insertion may split a node and take one of the slots just
    // freed.
    if (r == api::kOk)
        r = InsertEntry(copy, context, true);
    m_memory->Free(copy);
    if (r == api::kOk)
        r = TrimAllocation();
    return r;
}

// Turns the index back into a lone empty root. Cached nodes go first, then the space of both
// attributes and their records. The first error is remembered, yet the work goes on so that the
// root does not keep pointing to buffers that are gone.
Result CIndex::DropAllocation() {
    api::IBaseLog* log = GetLog();
    ReleasePath(&m_path2);
    ClearTree();
    Result r = api::kOk;
    for (CAttribute** a : {&m_allocation, &m_bitmap}) {
        if (*a == nullptr)
            continue;
        Result s = (*a)->Resize(0, 0, false);
        if (s == api::kOk)
            s = (*a)->RemoveFromFile(m_record);
        if (s != api::kOk && r == api::kOk)
            r = s;
        DeleteAttributeObject(*a);
    }
    m_units = 0;
    ++m_changes;
    if (m_root->ReCreateIndexRoot(nullptr) == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    MarkRootChanged();
    if (m_record != nullptr)
        m_record->MarkDirty(nullptr);
    return r;
}

// Cuts the allocation behind the highest used buffer and the bitmap to match. With slots 0, 1 and
// 4 in use there are 5; once 4 is freed, 2 remain, though the bitmap stays at 8 bytes.
Result CIndex::TrimAllocation() {
    api::IBaseLog* log = GetLog();
    if (m_allocation == nullptr || m_bitmap == nullptr)
        return api::kOk;
    const int64_t last = GetLastUsedBit(m_bitmap);
    // No used bit means no size to derive here; an index without keys is handled by
    // DropAllocation.
    if (last < 0)
        return api::kOk;
    const uint64_t slots = uint64_t(last) + 1;
    const uint64_t end = slots * BufferSize();
    if (end < m_allocation->GetDataSize()) {
        Result r = m_allocation->Resize(end, 0, false);
        if (r == api::kOk)
            r = m_allocation->UpdateInFile(m_record);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        ++m_changes;
    }
    Result result = api::kOk;
    const uint64_t bytes = BitmapBytes(slots);
    if (bytes < m_bitmap->GetDataSize()) {
        result = m_bitmap->Resize(bytes, 0, false);
        if (result == api::kOk)
            result = m_bitmap->UpdateInFile(m_record);
    }
    RefreshUnits();
    // Cached buffers past the end leave the cache.
    if (m_nodes != nullptr) {
        const uint64_t endVcn = slots << m_unitsBits;
        // The nodes form a ring whose head may be removed during the walk, so the number of steps
        // is fixed beforehand.
        size_t count = 0;
        NtfsNode* n = m_nodes;
        do {
            ++count;
            n = n->next;
        } while (n != m_nodes);
        for (size_t i = 0; i < count; ++i) {
            NtfsNode* next = n->next;
            if (n->vcn >= endVcn) {
                ForgetNode(n, 3);
                // A node still referenced stays in the cache with its dirty mark cleared, because
                // someone holds a pointer to it. The others leave both the search tree and the
                // ring before they are freed.
                if (n->refs <= 0) {
                    n->node.remove(&m_tree);
                    if (n == m_nodes)
                        m_nodes = next == n ? nullptr : next;
                    n->prev->next = n->next;
                    n->next->prev = n->prev;
                    m_memory->Free(n->buffer);
                    m_memory->Free(n);
                }
            }
            n = next;
        }
    }
    return result != api::kOk ? NTFS_FAIL(log, result) : result;
}

// --- flags and the quota default -----------------------------------------------

Result CIndex::ModifyFlags(uint16_t set, uint16_t clear) {
    if (m_root == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    const uint16_t old = m_root->Header().Flags();
    // Clearing comes first, so a bit named in both masks ends up set.
    const uint16_t flags = uint16_t((old & ~clear) | set);
    if (flags == old)
        return api::kOk;
    // An index cannot be marked as encrypted and compressed at once; the old flags then stay as
    // they were.
    if ((flags & kAttrEncrypted) != 0 && (flags & ntfs_attr::kFlagCompressionMask) != 0)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    NtfsStore16(m_root->m_Header, ntfs_attr::kFlags, flags);
    MarkRootChanged();
    return api::kOk;
}

// Switches the index to 4-byte integer keys, which the insertion below relies on for its order and
// its length check, and adds the entry with key 1.
Result CIndex::InsertDefaultQuotaId() {
    m_compare = CompareUIntFunc;
    m_minKey = 4;
    // A 16-byte head, the key at 16 and 48 bytes of data from 20 make 68, rounded up to 72. Fields
    // not stored below stay zero.
    uint8_t e[72] = {};
    NtfsStore16(e, ntfs_ie::kDataOffset, 20);
    NtfsStore16(e, ntfs_ie::kDataLength, 48);
    NtfsStore16(e, ntfs_ie::kLength, 72);
    NtfsStore16(e, ntfs_ie::kKeyLength, 4);
    NtfsStore32(e, 16, 1);
    NtfsStore32(e, 20, 2);
    NtfsStore32(e, 24, 0x201);
    NtfsStore64(e, 28, ~uint64_t{0});
    NtfsStore64(e, 36, ~uint64_t{0});
    NtfsStore64(e, 52, uint64_t(m_volume->CurrentTime()));
    const Result r = InsertEntry(e, nullptr, true);
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : r;
}

// --- the name index ------------------------------------------------------------

uint32_t BuildNameEntry(const MFTReference& reference, const uint8_t* fileName, uint8_t* out) {
    // Builds a leaf entry from a file-name value and returns its length. `out` must have room for
    // it, at most kNameEntryMax bytes.
    const uint32_t n = fileName[ntfs_fn::kNameLength];
    const uint32_t key = ntfs_fn::kName + 2 * n;
    // Head, fixed part and name, 82 + 2n bytes, rounded up to a multiple of 8: n = 3 gives exactly
    // 88, n = 4 needs 90 and gets 96.
    const uint32_t length = (n / 4) * 8 + 88;
    std::memset(out, 0, length);
    reference.Store(out);
    NtfsStore16(out, ntfs_ie::kLength, uint16_t(length));
    NtfsStore16(out, ntfs_ie::kKeyLength, uint16_t(key));
    std::memcpy(out + ntfs_ie::kKey, fileName, key);
    return length;
}

CompareNameParams CIndexName::Params() const {
    // Equal folded names are ordered by their exact text.
    return CompareNameParams{m_volume->m_Upcase, 1, 0};
}

// Adds a name and, if given, its short form as two entries with the same reference. `search`
// concerns the first alone; the second always searches, since the path now stands at the first.
Result CIndexName::AddNames(const MFTReference& reference, const uint8_t* fileName, bool search,
                            const uint8_t* shortName) {
    api::IBaseLog* log = GetLog();
    if (fileName[ntfs_fn::kNameLength] == 0 ||
        (shortName != nullptr && shortName[ntfs_fn::kNameLength] == 0))
        return NTFS_FAIL(log, api::kErrNameTooLong);
    const CompareNameParams params = Params();
    uint8_t entry[kNameEntryMax];
    BuildNameEntry(reference, fileName, entry);
    Result r = InsertEntry(entry, &params, search);
    if (r != api::kOk || shortName == nullptr)
        return r;
    BuildNameEntry(reference, shortName, entry);
    r = InsertEntry(entry, &params, true);
    // The pair goes in together or not at all, so the first name is taken out again when the
    // second fails.
    if (r != api::kOk) {
        (void)DeleteEntry(fileName, ntfs_fn::kName + 2u * fileName[ntfs_fn::kNameLength], &params);
        return r;
    }
    return api::kOk;
}

// With a null name the entry at the end of the current path is removed, so a lookup must have just
// found it; otherwise the name is searched first.
Result CIndexName::RemoveName(const uint8_t* fileName) {
    const CompareNameParams params = Params();
    if (fileName == nullptr)
        return RemoveEntry(&params);
    return DeleteEntry(fileName, ntfs_fn::kName + 2u * fileName[ntfs_fn::kNameLength], &params);
}

Result CIndexName::ChangeRecords(const uint8_t* fileName, const uint8_t* shortName, uint32_t record,
                                 bool lookupOnly) {
    Result r = UpdateIndexes(fileName, lookupOnly, nullptr, &record, nullptr);
    if (r == api::kOk && shortName != nullptr)
        r = UpdateIndexes(shortName, lookupOnly, nullptr, &record, nullptr);
    return r;
}

// --- view indexes ------------------------------------------------------------------

// The entry at the end of the main path changed in place: a buffer is
// written now, the root with its record.
static Result WriteBack(CIndex* index, CFileMFTRecord* record) {
    NtfsFindData& p = index->Path();
    if (p.depth > 0)
        return index->WriteIndexBufferRaw(p.level[p.depth - 1].node);
    if (record != nullptr)
        record->QueueFlush();
    return api::kOk;
}

// Points the entry of an object id at another record. The reference is data and not part of the
// key, so the entry keeps its place and is changed where it stands.
Result CIndexObj::ChangeRecords(const uint8_t* objectId, uint32_t record, bool lookupOnly) {
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = FindEntry(objectId, 16, nullptr, &cmp, &e);
    if (r != api::kOk)
        return r;
    // A 16-byte head and a 16-byte key put the reference at 32, so 40 bytes is the least length
    // that holds it.
    if (cmp != 0 || E(e)->Length() < 40)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    if (lookupOnly)
        return api::kOk;
    NtfsStore32(e, 32 + MFTReference::kNumber, record);
    NtfsStore16(e, 32 + MFTReference::kHigh, 0);
    if (m_path.depth == 0)
        MarkRootChanged();
    return WriteBack(this, m_record);
}

// The reference belongs to the key here, so it cannot be overwritten in place: the order of the
// entries would break. The entry is removed and inserted again under its new key.
Result CIndexR::ChangeRecords(uint32_t tag, const MFTReference& old, uint32_t record,
                              bool lookupOnly) {
    uint8_t key[12];
    NtfsStore32(key, 0, tag);
    old.Store(key + 4);
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = FindEntry(key, 12, nullptr, &cmp, &e);
    if (r != api::kOk)
        return r;
    if (cmp != 0 || E(e)->Length() < 32)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    // Behind the 16-byte head and the 4-byte tag the reference starts at 20. If it already names
    // the record, nothing is written.
    if (lookupOnly || (NtfsLoad32(e, 20) == record && NtfsLoad16(e, 24) == 0))
        return api::kOk;
    // The new reference may sort elsewhere among the tag's entries.
    uint8_t moved[32];
    std::memcpy(moved, e, sizeof(moved));
    NtfsStore32(moved, 20 + MFTReference::kNumber, record);
    NtfsStore16(moved, 20 + MFTReference::kHigh, 0);
    r = RemoveEntry(nullptr);
    if (r == api::kOk)
        r = InsertEntry(moved, nullptr, true);
    return r;
}

}  // namespace VOZD
