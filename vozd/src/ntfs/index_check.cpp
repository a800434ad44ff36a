// Index checks and repairs: the tree walk that repairs each node and
// rebuilds the bitmap of live buffers, the write-back of what it found, the
// key order with its rebuild, and the checks of $I30, $ObjId's $O and
// $Quota's $Q against the records they name.
//
// Without fix nothing reaches the disk: corrections are made in the
// cached copies only (never marked dirty) and the root's copy is reset.
#include "vozd/src/ntfs/index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// A child slot with all bits set means the subtree was cut off. The entry keeps its child flag and
// its last 8 bytes, so nothing in the node has to move; CheckTree steps over such a slot and
// CheckSortItem takes it as a reason to rebuild the index.
constexpr uint64_t kNoChild = ~uint64_t{0};
// In bytes. A rebuilt bitmap up to this size stays inside the file record: 64 bytes hold 512
// buffer slots, and slot 513 needs 72 bytes after rounding, which UpdateModified makes nonresident
// before inserting.
constexpr uint32_t kMaxResidentBitmap = 64;
constexpr uint32_t kFirstSkipped = 19;  // messages of one kind before "Skipping"
// The fixed part of a $FILE_NAME value takes 66 bytes and a name has at least one UTF-16 unit, so
// a shorter key cannot hold a name.
constexpr uint32_t kNameKeyMin = 68;
constexpr uint32_t kSecureRecord = 9;
constexpr uint32_t kExtendRecord = 11;
constexpr uint32_t kAttrDefFlags = 0x8C;

// The order of the values is used: kinds up to kKindObjId have a fixed key length and index
// kKeySize, kinds up to kKindSid are view indexes with a fixed collation and index kCollations. A
// new kind put between them would shift both tables and the comparisons with <=.
enum Kind : uint32_t {
    kKindUlong = 0,    // $SII, $Q
    kKindSdh = 1,      // $SDH
    kKindReparse = 2,  // $R
    kKindObjId = 3,    // $O of $ObjId
    kKindSid = 4,      // $O of $Quota
    kKindName = 5,     // $I30
    kKindOther = 6,
};
// Key length in bytes for kinds 0 to 3, in enum order. Sids, names and unknown indexes have keys
// of varying length and must not index this table.
constexpr uint32_t kKeySize[4] = {4, 8, 12, 16};

// Views bytes inside a node as an entry without copying. The pointer dies with the node's buffer,
// and it turns stale when entries before it move.
NtfsDirEntry* E(uint8_t* p) {
    return reinterpret_cast<NtfsDirEntry*>(p);
}
const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

// Entries are laid out in steps of 8 bytes: 92 becomes 96, and 96 stays 96.
uint32_t Round8(uint32_t v) {
    return (v + 7) & ~7u;
}

// The child VCN sits in the last 8 bytes of the entry, so the length must already be right and at
// least 24: for a last entry of 24 bytes the store goes to offset 16, just behind the entry
// header.
void SetChild(uint8_t* e, uint64_t vcn) {
    NtfsStore64(e, E(e)->Length() - 8u, vcn);
}

// One bit per buffer slot, rounded up to whole bytes and then to 8 bytes: 1 slot gives 8 bytes, 65
// slots give 9 and so 16, and 0 slots give 0.
uint64_t BitmapBytes(uint64_t slots) {
    return (((slots + 7) / 8) + 7) & ~uint64_t{7};
}

// An exact, case-sensitive match against an ASCII literal. Attribute names carry a length and no
// terminator, so the lengths are compared first.
bool SameName(const uint16_t* a, uint32_t n, const char* ascii) {
    const size_t m = std::strlen(ascii);
    if (n != m)
        return false;
    for (size_t i = 0; i < m; ++i)
        if (a[i] != uint16_t(uint8_t(ascii[i])))
            return false;
    return true;
}

// UTF-16 to UTF-8 for messages; unpaired surrogates become '?'.
void Narrow(const uint16_t* s, uint32_t n, char* out, size_t size) {
    size_t o = 0;
    // The loop stops while 4 bytes of UTF-8 and the terminator still fit, so a long name is cut
    // between characters and the output is terminated whatever its length.
    for (uint32_t i = 0; i < n && o + 5 < size; ++i) {
        uint32_t c = NtfsLoad16(reinterpret_cast<const uint8_t*>(s + i), 0);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            const uint32_t d = NtfsLoad16(reinterpret_cast<const uint8_t*>(s + i + 1), 0);
            if (d >= 0xDC00 && d < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex). The
                // second unit is consumed here, hence the extra step of i.
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                ++i;
            } else {
                c = '?';
            }
        } else if (c >= 0xD800 && c < 0xE000) {
            c = '?';
        }
        if (c < 0x80) {
            out[o++] = char(c);
        } else if (c < 0x800) {
            out[o++] = char(0xC0 | (c >> 6));
            out[o++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[o++] = char(0xE0 | (c >> 12));
            out[o++] = char(0x80 | ((c >> 6) & 0x3F));
            out[o++] = char(0x80 | (c & 0x3F));
        } else {
            out[o++] = char(0xF0 | (c >> 18));
            out[o++] = char(0x80 | ((c >> 12) & 0x3F));
            out[o++] = char(0x80 | ((c >> 6) & 0x3F));
            out[o++] = char(0x80 | (c & 0x3F));
        }
    }
    out[o] = '\0';
}

// The name of a $FILE_NAME key, empty when the key is too short for it.
void KeyName(const uint8_t* entry, char* out, size_t size) {
    // Set first, so that each early return below leaves a printable empty string instead of an
    // uninitialised buffer.
    out[0] = '\0';
    const NtfsDirEntry* e = E(entry);
    // The stated key must lie inside the entry behind its 16-byte header before the name length is
    // read from it.
    if (e->KeyLength() < kNameKeyMin || uint32_t{e->KeyLength()} + 16 > e->Length())
        return;
    const uint8_t* k = e->Key();
    const uint32_t n = k[ntfs_fn::kNameLength];
    // The name length is a separate field inside the key and may claim more units than the key
    // holds.
    if (ntfs_fn::kName + 2 * n > e->KeyLength())
        return;
    Narrow(reinterpret_cast<const uint16_t*>(k + ntfs_fn::kName), n, out, size);
}

// Messages are optional: without a sink the checks do the same work and stay silent.
template <class... A>
void Say(api::IMessage* sink, const char* format, A... args) {
    if (sink != nullptr)
        sink->PutMessage(api::kMsgInfo, format, args...);
}

// A check without a sink cannot be cancelled, as the break state is asked of the sink.
bool Cancelled(api::IMessage* sink) {
    return sink != nullptr && sink->IsBreak(false);
}

// One node on the walk's stack.
struct Frame {
    NtfsNode* node;  // null for the root
    uint8_t* header;
    // Bytes from the node header to the end of the node as its container gives them: the root
    // value less 16, or the buffer size less 24. The allocated size in the header is corrected to
    // this and not the other way round.
    uint32_t available;
    uint32_t offset;  // of the entry being looked at
    // Set once an entry without a child has been passed; sawChild is its counterpart. A node holds
    // one sort of entry only, so CheckTree acts as soon as both would be set.
    bool sawLeaf;
    bool sawChild;
    // The node cannot be kept. For a buffer the parent's child pointer is cut when the frame is
    // popped; for the root the whole index is given up.
    bool fatal;
    bool changed;
    // Nothing more to look at in this node. The main loop then settles the header, reports to the
    // parent frame and pops.
    bool done;
};

}  // namespace

// Drops what one Check learned about the buffers. The kind and the foreign flag survive, as
// RebuildSorted's callers may still ask for them. Afterwards UpdateModified refuses an index with
// an allocation, and RebuildSorted goes by the bitmap attribute instead of the rebuilt bits.
void CIndex::FreeCheckState() {
    m_memory->Free(m_checkBits);
    m_checkBits = nullptr;
    m_checkBitsBytes = 0;
    m_checkAllocChanged = false;
    m_checkRootChanged = false;
    m_checkDropped = false;
}

// Judges the shape of one entry from its own fields. Whether the entry fits its node is not tested
// here: the callers in CheckTree compare its offset and length with the node's bounds.
bool CIndex::EntryRulePasses(const uint8_t* entry, uint32_t kind) const {
    const NtfsDirEntry* e = E(entry);
    const uint32_t length = e->Length();
    if (length < 16 || length % 8 != 0)
        return false;
    const bool child = (e->Flags() & ntfs_ie::kFlagChild) != 0;
    const uint32_t extra = child ? 8 : 0;
    // A last entry has no key, so its length has only a floor: 16 bytes, or 24 with a child
    // pointer. A longer one passes.
    if (e->IsLast())
        return length >= Round8(16 + extra);
    const uint32_t g = 16u + e->KeyLength() + extra;
    if (kind <= kKindObjId && e->KeyLength() != kKeySize[kind])
        return false;
    // A name entry must have exactly the length its key asks for. A name of 5 units makes a key of
    // 66 + 10 = 76 bytes: 16 + 76 = 92 rounds to 96 for a leaf entry, and with a child pointer 100
    // rounds to 104.
    if (kind == kKindName)
        return length == Round8(g);
    // For an index of unknown kind the data behind the key is unknown too, so extra length is
    // accepted.
    if (kind == kKindOther)
        return length >= Round8(g);
    // View entries carry data behind the key: it must end inside the entry, and header, key, data
    // and child pointer together must give the length. An object id entry has data at 32 with 56
    // bytes, ending at 88, and 16 + 16 + 56 is 88 as well.
    const uint32_t data = e->DataLength();
    return length >= Round8(uint32_t{e->DataOffset()} + data) && length == Round8(g + data);
}

// --- the root ----------------------------------------------------------------

bool CIndex::KindFor(uint32_t n, const uint16_t* name, uint32_t nameLength, uint32_t type,
                     uint32_t* out) const {
    // Asks the volume's attribute definitions whether a type may be indexed. A type without a
    // definition counts as not indexable.
    auto attrDefIndexable = [&](uint32_t t) {
        const uint8_t* d = m_volume->QueryAttrDefEntry(t);
        return d != nullptr && (NtfsLoad32(d, kAttrDefFlags) & 0x12) != 0;
    };
    uint32_t kind = kKindOther;
    bool good = true;
    // A file-name index is called $I30 wherever it stands, so an indexed type of 0x30 under any
    // other name is refused, even in the files that hold view indexes.
    if (type == kAttrFileName) {
        good = SameName(name, nameLength, "$I30") && attrDefIndexable(type);
        kind = kKindName;
    } else if (m_volume->m_NtfsVersion < 0x300) {
        // Below version 3.0 no view index is recognised. Whatever indexable type the root gives,
        // the index is handled under the rules for names.
        good = attrDefIndexable(type);
        kind = kKindName;
    } else if (n == kSecureRecord ||
               (n != 0 && (n == m_volume->m_ObjIdRecord || n == m_volume->m_QuotaRecord ||
                           n == m_volume->m_ReparseRecord))) {
        // The system files with view indexes accept just their own names. The indexed type plays
        // no part here, so a wrong nonzero type other than 0x30 still gets its kind; Check and
        // ShapeRoot then set the type to 0. Record 0 never enters this branch, so a volume field
        // of 0 cannot match it.
        if (n == kSecureRecord && SameName(name, nameLength, "$SII"))
            kind = kKindUlong;
        else if (n == kSecureRecord && SameName(name, nameLength, "$SDH"))
            kind = kKindSdh;
        else if (n == m_volume->m_ObjIdRecord && SameName(name, nameLength, "$O"))
            kind = kKindObjId;
        else if (n == m_volume->m_QuotaRecord && SameName(name, nameLength, "$O"))
            kind = kKindSid;
        else if (n == m_volume->m_QuotaRecord && SameName(name, nameLength, "$Q"))
            kind = kKindUlong;
        else if (n == m_volume->m_ReparseRecord && SameName(name, nameLength, "$R"))
            kind = kKindReparse;
        else
            good = false;
    } else {
        // In any other record the name is not tested; the indexed type decides alone, and the kind
        // stays kKindOther.
        good = attrDefIndexable(type);
    }
    *out = kind;
    return good;
}

namespace {

// The collation each view kind must have, indexed by kinds 0 to 4. Check corrects an existing root
// to it and ShapeRoot gives it to a new one.
constexpr uint32_t kCollations[5] = {kCollationUlong, kCollationSecurityHash, kCollationUlongs,
                                     kCollationUlongs, kCollationSid};

}  // namespace

bool CIndex::ShapeRoot(uint32_t number, const uint16_t* name, uint32_t nameLength,
                       uint8_t* value) const {
    // The value's indexed type must be filled in before the call, since it takes part in choosing
    // the kind. On refusal the value is left untouched.
    uint32_t kind = kKindOther;
    const uint32_t type = NtfsLoad32(value, ntfs_ir::kIndexedType);
    if (!KindFor(number, name, nameLength, type, &kind))
        return false;
    if (kind <= kKindSid) {
        // View indexes do not index an attribute, so their type field is 0.
        NtfsStore32(value, ntfs_ir::kIndexedType, 0);
        NtfsStore32(value, ntfs_ir::kCollation, kCollations[kind]);
    } else if (kind == kKindName && type == kAttrFileName) {
        // An old-style index of kKindName over another attribute type does not come here and keeps
        // the collation it was given, as does kKindOther.
        NtfsStore32(value, ntfs_ir::kCollation, kCollationFileName);
    }
    return true;
}

Result CIndex::Check(CFileMFTRecord* record, const Attribute* root, bool fix, api::IMessage* sink,
                     const char* label, bool* fatal, bool* changed, uint64_t* highestLsn) {
    // Works from the outside in: what the index may be, its geometry, the bound attributes, a
    // zeroed bitmap, then the tree. The geometry must be settled before CheckTree, which turns
    // every child VCN into a slot with it. The rebuilt bitmap is left in m_checkBits for
    // UpdateModified, so that call has to come before the next Check.
    api::IBaseLog* log = GetLog();
    *fatal = false;
    m_checkForeign = false;
    FreeCheckState();
    ReleaseAttributes();
    if (record == nullptr || root == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    char number[24];
    U64toAh(record->m_Number, number);
    // The root must be resident and its value must hold the 16 bytes of index data and the 16-byte
    // node header, as the fields up to offset 32 are read without further tests.
    if (root->NonResident() != 0 || !AttrSound(*root) ||
        root->Length() < uint32_t{root->ValueOffset()} + ntfs_ir::kSize ||
        root->ValueLength() < ntfs_ir::kSize) {
        *fatal = true;
        return api::kOk;
    }
    // An attribute's name length is one byte, so 255 units fit. In UTF-8 that is at most 765
    // bytes, which the 1024 of `printable` hold uncut.
    uint16_t name[256];
    const uint32_t nameLength = root->NameLength();
    root->CopyName(name);
    char printable[1024];
    Narrow(name, nameLength, printable, sizeof printable);

    const uint8_t* value = AttrValue(*root);
    // What the index may be, from its name, indexed type and file: one
    // the file may not hold is the caller's to remove, whatever its shape.
    const uint32_t type = NtfsLoad32(value, ntfs_ir::kIndexedType);
    uint32_t kind = kKindOther;
    const bool good = KindFor(record->m_Number, name, nameLength, type, &kind);
    // Decided before the geometry, so that an index which does not belong in this file is reported
    // as foreign even when its sizes are broken too.
    if (!good) {
        *fatal = true;
        m_checkForeign = true;
        return api::kOk;
    }

    // Geometry.
    const uint32_t bufferSize = NtfsLoad32(value, ntfs_ir::kBufferSize);
    const uint32_t units = value[ntfs_ir::kUnits];
    // Limits the buffer size to 512 bytes up to 1 MiB, which also bounds the shift loop below.
    if (bufferSize < 512 || bufferSize > 0x100000 || units == 0) {
        *fatal = true;
        return api::kOk;
    }
    if ((bufferSize & (bufferSize - 1)) != 0) {
        // A buffer size of whole sectors that is not a power of two cannot
        // be walked with this geometry; it is left as it is rather than
        // having every buffer dropped as unreadable.
        Say(sink, "Can't check index 0x%x \"%s\" for file 0x%s (%s): buffer size %u.",
            NtfsLoad32(value, ntfs_ir::kIndexedType), printable, number, label, bufferSize);
        // Two outcomes with the index left unbound: 600 is no multiple of 512 and is fatal, so the
        // caller replaces the index; 1536 is whole sectors and is merely reported through
        // *changed.
        if (bufferSize % 512 != 0)
            *fatal = true;
        else
            *changed = true;
        return api::kOk;
    }
    uint8_t bits = 0;
    // Ends because the size is known to be a power of two: 4096 gives 12.
    while ((uint32_t{1} << bits) != bufferSize)
        ++bits;
    uint8_t unitsBits = 0;
    // The logarithm of the VCNs per buffer, 3 for 8 units. It is rounded down here, but the tests
    // below admit only a units value that gives the power-of-two buffer size exactly, so nothing
    // is lost. A slot is the VCN shifted right by this.
    for (uint32_t u = units; u > 1; u >>= 1)
        ++unitsBits;
    const uint32_t cluster = m_volume->m_ClusterSize;
    uint8_t unitShift;
    if (bufferSize < cluster) {
        // Buffers smaller than a cluster are numbered in 512-byte blocks: 4096-byte buffers on 64
        // KiB clusters must state 8 units, so buffer 0 has VCN 0 and buffer 1 has VCN 8.
        if (units * 512 != bufferSize || ((cluster / 512) & (units - 1)) != 0) {
            *fatal = true;
            return api::kOk;
        }
        unitShift = 9;
    } else {
        // Otherwise VCNs count clusters: a 4096-byte buffer is 4 units with 1 KiB clusters and 1
        // unit with 4 KiB clusters.
        if ((uint64_t{units} << m_volume->m_ClusterBits) != bufferSize) {
            *fatal = true;
            return api::kOk;
        }
        unitShift = m_volume->m_ClusterBits;
    }

    // Bind.
    m_root = NewAttributeObject(m_memory, m_volume);
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = m_root->Init(root, record, 0);
    if (r != api::kOk) {
        DeleteAttributeObject(m_root);
        return r;
    }
    m_record = record;
    m_bufferBits = bits;
    m_unitsBits = unitsBits;
    m_unitShift = unitShift;
    m_units = 0;
    uint8_t* rootValue = m_root->m_Header + m_root->Header().ValueOffset();
    m_checkKind = kind;
    uint32_t collation = NtfsLoad32(rootValue, ntfs_ir::kCollation);
    if (kind <= kKindSid) {
        // The name and the file have already settled the kind, so the type and collation are made
        // to agree with it. A $SDH root with collation 16, for example, gets 18.
        if (type != 0 || collation != kCollations[kind]) {
            NtfsStore32(rootValue, ntfs_ir::kIndexedType, 0);
            NtfsStore32(rootValue, ntfs_ir::kCollation, kCollations[kind]);
            m_checkRootChanged = true;
        }
        // The switch below must see the corrected value, or the index would be compared with the
        // function of the wrong collation.
        collation = kCollations[kind];
    } else if (kind == kKindName && type == kAttrFileName && collation != kCollationFileName) {
        NtfsStore32(rootValue, ntfs_ir::kCollation, kCollationFileName);
        collation = kCollationFileName;
        m_checkRootChanged = true;
    }
    // The compare function follows the collation, so the walks and searches of this object use the
    // order of the index just bound and not the one given to the constructor.
    switch (collation) {
        case kCollationFileName:
            m_compare = CompareNtfsNamesFunc;
            m_minKey = ntfs_fn::kName;
            break;
        case kCollationUlong:
            m_compare = CompareUIntFunc;
            m_minKey = 4;
            break;
        case kCollationSid:
            m_compare = CompareSidFunc;
            m_minKey = 1;
            break;
        case kCollationSecurityHash:
            m_compare = CompareSDHEntryFunc;
            m_minKey = 8;
            break;
        case kCollationUlongs:
            m_compare = CompareUIntsFunc;
            m_minKey = kind == kKindObjId ? 16 : 4;
            break;
        default:
            // Without a known collation the tree can still be walked and repaired, as CheckTree
            // compares no keys; CheckSort reports that it cannot judge the order.
            m_compare = nullptr;
            m_minKey = 1;
            break;
    }
    // A fixed key length overrides what the switch chose: $R shares its collation with $ObjId's $O
    // and would otherwise be left at 4 instead of 12.
    if (kind <= kKindObjId)
        m_minKey = kKeySize[kind];

    // The allocation and the rebuilt bitmap.
    const Attribute* alloc = record->FindAttributeEx(nullptr, nullptr, kAttrIndexAllocation, name,
                                                     nameLength, nullptr, nullptr);
    if (alloc != nullptr) {
        // Index buffers are addressed by VCN, which a resident value does not have.
        if (alloc->NonResident() == 0) {
            *fatal = true;
            return api::kOk;
        }
        m_allocation = NewAttributeObject(m_memory, m_volume);
        if (m_allocation == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        r = m_allocation->Init(alloc, record, 0);
        if (r != api::kOk) {
            DeleteAttributeObject(m_allocation);
            return r;
        }
        const uint64_t size = m_allocation->GetDataSize();
        // The length in whole buffers: 10000 bytes with 4096-byte buffers gives 8192. The partial
        // buffer at the end cannot hold a node and is cut off.
        const uint64_t whole = size & ~uint64_t{bufferSize - 1};
        if (whole != size || (m_allocation->GetAllocatedSize() & (bufferSize - 1)) != 0) {
            if (log != nullptr)
                log->Trace(2, 0, "Index allocation has incorrect length");
            m_checkAllocChanged = true;
            if (fix) {
                r = m_allocation->Resize(whole, 0, false);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
        }
        RefreshUnits();
        // Without fix the attribute keeps its odd length, so the unit count is set from the whole
        // buffers by hand. The walk then drops a child pointer into the partial tail just as it
        // would after the cut.
        if (!fix)
            m_units = whole >> m_unitShift;
        m_checkBitsBytes = BitmapBytes(whole >> m_bufferBits);
        // The 8 bytes on top keep the block from being empty when the allocation holds no whole
        // buffer.
        m_checkBits = static_cast<uint8_t*>(m_memory->Malloc(size_t(m_checkBitsBytes) + 8, 1));
        if (m_checkBits == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        // All slots begin as free. CheckTree sets a bit when it reaches the buffer, and the same
        // bit tells it that a second pointer leads to a buffer already taken.
        std::memset(m_checkBits, 0, size_t(m_checkBitsBytes) + 8);
        const Attribute* bitmap = record->FindAttributeEx(nullptr, nullptr, kAttrBitmap, name,
                                                          nameLength, nullptr, nullptr);
        if (bitmap != nullptr) {
            m_bitmap = NewAttributeObject(m_memory, m_volume);
            if (m_bitmap == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            // A bitmap that cannot be opened does not end the check, since UpdateModified can make
            // a new one from m_checkBits.
            if (m_bitmap->Init(bitmap, record, 0) != api::kOk)
                DeleteAttributeObject(m_bitmap);
        }
    }

    // The tree.
    bool nodeChanged = false;
    // The node starts behind the 16 bytes of index data, so these are not part of the room it has.
    const uint32_t available = m_root->Header().ValueLength() - ntfs_ir::kHeader;
    r = CheckTree(RootHeader(), available, fix, sink, kind, label, fatal, &nodeChanged, changed,
                  highestLsn);
    if (r != api::kOk || *fatal)
        return r;
    uint8_t* h = RootHeader();
    // The root has no spare room on disk: its value ends with its last entry. CheckTree has just
    // set the used size to that end, so the value is resized to 16 + used. `h` points into the old
    // value and is not used after the resize.
    const uint32_t used = NtfsLoad32(h, ntfs_ih::kUsed);
    if (used != NtfsLoad32(h, ntfs_ih::kAllocated)) {
        if (log != nullptr)
            log->Trace(2, 0, "Index root has AllocatedBytes < UsedBytes");
        nodeChanged = true;
        if (fix) {
            r = ResizeRootValue(ntfs_ir::kHeader + used);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            NtfsStore32(h, ntfs_ih::kAllocated, used);
        }
    }
    if (nodeChanged || m_checkRootChanged) {
        *changed = true;
        m_checkRootChanged = true;
        Say(sink, "Correcting error in index 0x%x \"%s\" for file 0x%s (%s).", type, printable,
            number, label);
        if (fix) {
            m_root->m_Dirty = 1;
            r = m_root->UpdateInFile(record);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            // The corrected copy stays for the checks that follow, but clearing the mark keeps a
            // later flush from writing it.
            m_root->m_Dirty = 0;
        }
    }
    return api::kOk;
}

// --- the nodes -----------------------------------------------------------------

Result CIndex::CheckTree(uint8_t* header, uint32_t available, bool fix, api::IMessage* sink,
                         uint32_t kind, const char* label, bool* fatal, bool* nodeChanged,
                         bool* changed, uint64_t* highestLsn) {
    // A depth-first walk. Each frame stands at one entry, and while a child is on the stack its
    // parent stays at the entry that points to it. When the child is done, its result goes to that
    // entry and then the parent steps on. Nodes are therefore settled from the leaves upwards, and
    // a parent is finished after all of its subtrees.
    api::IBaseLog* log = GetLog();
    *fatal = false;
    *nodeChanged = false;
    char number[24];
    U64toAh(m_record != nullptr ? m_record->m_Number : 0, number);
    char printable[1024] = "";
    {
        uint16_t name[256];
        m_root->Header().CopyName(name);
        Narrow(name, m_root->Header().NameLength(), printable, sizeof printable);
    }
    const uint32_t type = IndexedType();

    // Step 1 and 2 of a node: a sound first entry, the allocated size.
    auto start = [&](Frame& f) -> bool {
        uint8_t* hh = f.header;
        // Each bound is tested before what depends on it is read: first the 16 bytes of the entry
        // header inside the node, then the length found there against both the used size and the
        // room.
        const uint32_t first = NtfsLoad32(hh, ntfs_ih::kFirstEntry);
        const uint32_t used = NtfsLoad32(hh, ntfs_ih::kUsed);
        const uint32_t allocated = NtfsLoad32(hh, ntfs_ih::kAllocated);
        if (first >= used || first >= allocated || first > f.available ||
            uint64_t{first} + 16 > f.available)
            return false;
        const uint8_t* e = hh + first;
        const uint32_t length = E(e)->Length();
        if (length < 16 || length % 8 != 0 || uint64_t{first} + length > used ||
            uint64_t{first} + length > f.available || !EntryRulePasses(e, kind))
            return false;
        // The room is a fact of the container: for a 4096-byte buffer it is 4096 - 24 = 4072.
        // Later steps rely on the allocated size never exceeding it.
        if (allocated != f.available) {
            NtfsStore32(hh, ntfs_ih::kAllocated, f.available);
            f.changed = true;
        }
        f.offset = first;
        return true;
    };
    // The entry at f.offset ends the node: its flags, the node's flag and
    // used size follow it.
    auto finish = [&](Frame& f) {
        uint8_t* hh = f.header;
        uint8_t* e = hh + f.offset;
        const bool child = (E(e)->Flags() & ntfs_ie::kFlagChild) != 0;
        const uint8_t flag = child ? 1 : 0;
        if ((hh[ntfs_ih::kFlags] & 1) != flag) {
            hh[ntfs_ih::kFlags] = uint8_t((hh[ntfs_ih::kFlags] & ~1) | flag);
            f.changed = true;
        }
        // Bytes behind the last entry do not count: a last entry of 16 bytes at offset 136 makes
        // the used size 152.
        const uint32_t end = f.offset + E(e)->Length();
        if (NtfsLoad32(hh, ntfs_ih::kUsed) != end) {
            NtfsStore32(hh, ntfs_ih::kUsed, end);
            f.changed = true;
        }
    };
    // Makes a last entry at `at` (16 bytes, or 24 with a child pointer).
    auto makeLast = [&](uint8_t* at, bool child, uint64_t vcn) {
        // The caller must have made sure of the room. The child VCN is passed in as a value
        // because this may overwrite the very entry it came from.
        std::memset(at, 0, 16);
        NtfsStore16(at, ntfs_ie::kLength, uint16_t(child ? 24 : 16));
        NtfsStore16(at, ntfs_ie::kFlags,
                    uint16_t(ntfs_ie::kFlagLast | (child ? ntfs_ie::kFlagChild : 0)));
        if (child)
            NtfsStore64(at, 16, vcn);
    };
    // Steps past the entry at f.offset; a chain that leaves the node is cut.
    auto advance = [&](Frame& f) {
        uint8_t* hh = f.header;
        uint8_t* e = hh + f.offset;
        // The offset stays on the last entry, where `finish` reads the child flag and the end of
        // the node.
        if (E(e)->IsLast()) {
            f.done = true;
            return;
        }
        const uint32_t allocated = NtfsLoad32(hh, ntfs_ih::kAllocated);
        const uint64_t next = uint64_t{f.offset} + E(e)->Length();
        // A follower is accepted only when its header, then its whole length, lies inside the node
        // and its shape fits the kind. If not, everything from there on is given up, as the start
        // of any later entry is unknown.
        if (next + 16 <= allocated) {
            const uint8_t* x = hh + next;
            const uint32_t length = E(x)->Length();
            if (length >= 16 && length % 8 == 0 && next + length <= allocated &&
                EntryRulePasses(x, kind)) {
                f.offset = uint32_t(next);
                return;
            }
        }
        // The current entry keeps its key when a last entry fits behind it;
        // the child that end entry would need is unknown (the sort check
        // then rebuilds the index).
        const bool child = (E(e)->Flags() & ntfs_ie::kFlagChild) != 0;
        const uint32_t lastLength = child ? 24 : 16;
        // With 4072 bytes allocated and a cut at 4056, a leaf end of 16 bytes fits exactly, while
        // an end with a child needs 24 and does not; the current entry is then turned into the
        // last one.
        if (next + lastLength <= allocated && next + lastLength <= f.available) {
            makeLast(hh + next, child, kNoChild);
            if (child)
                m_checkDropped = true;
            f.offset = uint32_t(next);
        } else {
            // Read before makeLast clears the entry. The key is lost, but its subtree stays
            // attached: those keys sort before the lost one and after the entries in front, which
            // is where a last entry's child belongs.
            const uint64_t vcn = child ? E(e)->ChildVcn() : 0;
            if (kind == kKindName) {
                char entryName[1024];
                KeyName(e, entryName, sizeof entryName);
                char file[24];
                U64toAh(E(e)->Reference().number, file);
                Say(sink, "Deleting entry 0x%s \"%s\" from index 0x%s (%s) (%s).", file, entryName,
                    number, label, "Index node is cut");
            }
            makeLast(e, child, vcn);
        }
        f.changed = true;
        f.done = true;
    };

    // The root and 20 buffer levels, the same depth a walk's NtfsFindData can hold, so each node
    // this check accepts can also be reached by the later walks.
    Frame stack[NtfsFindData::kMaxDepth + 1];
    int top = 0;
    stack[0] = Frame{nullptr, header, available, 0, false, false, false, false, false};
    // A root without a sound first entry has no parent to be cut from, so the index as a whole is
    // beyond repair.
    if (!start(stack[0])) {
        *fatal = true;
        return api::kOk;
    }
    // The distance between the VCNs of two neighbouring buffers. A child VCN that is no multiple
    // of it points into the middle of a buffer.
    const uint64_t perBuffer = uint64_t{1} << m_unitsBits;
    Result result = api::kOk;
    while (top >= 0) {
        Frame& f = stack[top];
        // `finish` is left out for a fatal node, whose entries cannot be relied on to end it.
        if (f.done) {
            if (!f.fatal)
                finish(f);
            if (top == 0)
                break;
            Frame& p = stack[top - 1];
            uint8_t* pe = p.header + p.offset;
            NtfsNode* child = f.node;
            if (f.fatal || f.changed) {
                *changed = true;
                Say(sink, "Correcting error in index 0x%x \"%s\" for file 0x%s (%s).", type,
                    printable, number, label);
            }
            if (f.fatal) {
                // The slot was marked on the way down; clearing it gives the buffer back to the
                // free ones. The parent's entry keeps its key and gets kNoChild, which later makes
                // CheckSort rebuild.
                const uint64_t slot = uint64_t{child->vcn} >> m_unitsBits;
                m_checkBits[slot / 8] &= uint8_t(~(1u << (slot % 8)));
                SetChild(pe, kNoChild);
                m_checkDropped = true;
                p.changed = true;
            } else if (f.changed && fix) {
                // A child is written before its parent is settled. Without fix the correction
                // stays in the cached node, where the sort and name checks see it.
                const Result w = WriteIndexBufferRaw(child);
                if (w != api::kOk) {
                    result = w;
                    break;
                }
            }
            // The level is left only after its node was released. A break out of the loop finds
            // this frame still on the stack, and the clean-up at the end releases each held node
            // exactly once.
            ReleaseNode(child);
            f.node = nullptr;
            --top;
            // The parent may move only now, since SetChild above needed its offset to be still at
            // the entry of this child.
            advance(p);
            continue;
        }
        uint8_t* e = f.header + f.offset;
        const bool hasChild = (E(e)->Flags() & ntfs_ie::kFlagChild) != 0;
        if (hasChild && f.sawLeaf) {
            // An entry with a child after leaf entries loses its child
            // pointer and stays as a leaf entry; the subtree is left
            // unreached (its names come back through the rebuild).
            f.changed = true;
            *changed = true;
            uint8_t* hh = f.header;
            const uint32_t length = E(e)->Length();
            const uint32_t limit = std::min(NtfsLoad32(hh, ntfs_ih::kAllocated), f.available);
            const uint32_t end = f.offset + length;
            // Too short to lose 8 bytes, or reaching past the node: the entry cannot be shortened
            // in place and becomes the end of the node.
            if (length < 24 || end > limit) {
                makeLast(e, false, 0);
                f.done = true;
                continue;
            }
            if (E(e)->ChildVcn() != kNoChild)
                m_checkDropped = true;
            // Takes the 8-byte pointer out and closes the gap: an entry of 104 bytes becomes 96
            // and everything behind it moves down by 8. The last 8 bytes of the node are cleared
            // so that no doubled tail remains. The loop then meets the same entry again, now as a
            // leaf entry.
            std::memmove(e + length - 8, e + length, limit - end);
            std::memset(hh + limit - 8, 0, 8);
            NtfsStore16(e, ntfs_ie::kLength, uint16_t(length - 8));
            NtfsStore16(e, ntfs_ie::kFlags, uint16_t(E(e)->Flags() & ~ntfs_ie::kFlagChild));
            const uint32_t used = NtfsLoad32(hh, ntfs_ih::kUsed);
            // The used size shrinks along with the entry, but only when it covered the entry;
            // `finish` sets the exact end later.
            if (used >= end)
                NtfsStore32(hh, ntfs_ih::kUsed, used - 8);
            continue;
        }
        if (!hasChild && f.sawChild) {
            // The opposite mix cannot be repaired on the spot: an entry among inner ones would
            // need a child, and there is none to give it. In the root this makes the whole index
            // fatal.
            f.fatal = true;
            *changed = true;
            f.done = true;
            continue;
        }
        (hasChild ? f.sawChild : f.sawLeaf) = true;
        if (!hasChild) {
            advance(f);
            continue;
        }
        uint64_t vcn = E(e)->ChildVcn();
        if (vcn > 0xFFFFFFFFull && vcn != kNoChild) {
            // Buffer VCNs are kept in 32 bits here, so upper bits are cut off: 0x100000008 becomes
            // 8. The result then passes the same tests as any other pointer.
            vcn &= 0xFFFFFFFFull;
            SetChild(e, vcn);
            f.changed = true;
            *changed = true;
        }
        if (vcn == kNoChild) {
            advance(f);
            continue;
        }
        if (Cancelled(sink)) {
            result = api::kErrCancelled;
            break;
        }
        const uint64_t slot = vcn >> m_unitsBits;
        // A pointer is dropped when there is no allocation, when it lies past the end or off a
        // buffer boundary, when its buffer is already taken, or when it leads too deep. With 8
        // VCNs per buffer, 12 is off the boundary, while 16 is slot 2, bit 2 of byte 0. The test
        // of the taken bit is what stops cycles and shared subtrees.
        bool drop = m_checkBits == nullptr || vcn >= m_units || (vcn & (perBuffer - 1)) != 0 ||
                    slot / 8 >= m_checkBitsBytes || (m_checkBits[slot / 8] >> (slot % 8)) & 1 ||
                    top + 1 > NtfsFindData::kMaxDepth;
        NtfsNode* node = nullptr;
        if (!drop) {
            const Result g = GetNode(uint32_t(vcn), &node, 0);
            // Running out of memory or a cancel says nothing about the buffer and ends the walk.
            // Any other failure means the node cannot be had, and the branch is dropped.
            if (g == api::kErrNoMemory || g == api::kErrCancelled) {
                result = g;
                break;
            }
            drop = g != api::kOk;
        }
        if (drop) {
            if (log != nullptr)
                log->Trace(2, 0, "Index of r=%s: child v=%llx dropped", number,
                           static_cast<unsigned long long>(vcn));
            // The entry stays with its key; only the way to the subtree is lost. The names below
            // it can come back through the rebuild, which for $I30 also reads buffers that are not
            // marked.
            SetChild(e, kNoChild);
            m_checkDropped = true;
            f.changed = true;
            *changed = true;
            advance(f);
            continue;
        }
        // Marked before the node is looked into, so that a pointer back to it from its own subtree
        // is refused.
        m_checkBits[slot / 8] |= uint8_t(1u << (slot % 8));
        const uint64_t lsn = NtfsLoad64(node->buffer, ntfs_ib::kLsn);
        // A running maximum over the buffers that were read, including those found fatal
        // afterwards. The caller gives the starting value and may carry it from index to index.
        if (highestLsn != nullptr && lsn > *highestLsn)
            *highestLsn = lsn;
        // The parent's frame stays valid below the new one, as the stack is a fixed array.
        Frame& c = stack[++top];
        c = Frame{node,
                  node->buffer + ntfs_ib::kHeader,
                  BufferSize() - uint32_t{ntfs_ib::kHeader},
                  0,
                  false,
                  false,
                  false,
                  false,
                  false};
        if (!start(c)) {
            // No entry to start from: the next round pops the frame at once and cuts the parent's
            // pointer.
            c.fatal = true;
            c.done = true;
        }
    }
    // Nodes still held after an error go back.
    for (; top >= 1; --top)
        ReleaseNode(stack[top].node);
    if (result == api::kErrCancelled)
        return result;
    if (result != api::kOk)
        return NTFS_FAIL(log, result);
    *fatal = stack[0].fatal;
    *nodeChanged = stack[0].changed;
    return api::kOk;
}

// --- write-back ----------------------------------------------------------------

Result CIndex::UpdateModified(api::IMessage* sink, bool fix, const char* label, bool* changed) {
    // Writes what Check left behind, in the order root, allocation, bitmap. It needs the check
    // state, so it must run before that state is freed by a rebuild or by another Check.
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr || m_record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint16_t name[256];
    const uint32_t nameLength = m_root->Header().NameLength();
    m_root->Header().CopyName(name);
    char printable[1024];
    Narrow(name, nameLength, printable, sizeof printable);
    char number[24];
    U64toAh(m_record->m_Number, number);
    Result r = api::kOk;
    if (m_checkRootChanged) {
        *changed = true;
        // Check has normally written the root already; this catches changes made to it since.
        if (fix && m_root->IsDirty()) {
            r = m_root->UpdateInFile(m_record);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    const Attribute* onDisk = m_record->FindAttributeEx(nullptr, nullptr, kAttrBitmap, name,
                                                        nameLength, nullptr, nullptr);
    if (m_allocation == nullptr) {
        // An index that fits in its root has no buffers, so a bitmap of the same name describes
        // nothing.
        if (onDisk != nullptr) {
            *changed = true;
            Say(sink, "Deleting orphan bitmap attribute \"%s\" in file 0x%s (%s).", printable,
                number, label);
            if (fix) {
                DeleteAttributeObject(m_bitmap);
                r = m_record->RemoveAndFreeAttribute(kAttrBitmap, name, nameLength, nullptr);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
        }
        return api::kOk;
    }
    // An allocation without rebuilt bits means that no tree walk stands behind this call. Going on
    // would have nothing to compare the bitmap with.
    if (m_checkBits == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_checkAllocChanged) {
        *changed = true;
        if (fix) {
            r = m_allocation->UpdateInFile(m_record);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    const uint64_t need = m_checkBitsBytes;
    if (onDisk != nullptr && m_bitmap != nullptr) {
        const uint64_t have = m_bitmap->GetDataSize();
        // The bitmap on disk may be longer than the buffers need, but not shorter, and its length
        // must be a multiple of 8.
        bool same = have >= need && have % 8 == 0;
        uint8_t piece[128];
        for (uint64_t at = 0; same && at < have; at += sizeof piece) {
            const uint64_t count = std::min<uint64_t>(sizeof piece, have - at);
            uint64_t read = 0;
            if (m_bitmap->Read(at, piece, count, &read) != api::kOk || read != count) {
                same = false;
                break;
            }
            // The part the rebuilt bitmap covers must match, the rest be zero.
            bool stray = false;
            for (uint64_t i = 0; i < count; ++i) {
                // With 8 bytes needed and 16 present, a difference in bytes 0 to 7 has the bitmap
                // made anew, while set bits in bytes 8 to 15 are only cleared in place.
                const uint8_t want = at + i < need ? m_checkBits[at + i] : 0;
                if (piece[i] == want)
                    continue;
                if (at + i < need) {
                    same = false;
                    break;
                }
                stray = true;
            }
            if (same && stray) {
                *changed = true;
                if (log != nullptr)
                    log->Trace(2, 0, "Index bitmap of r=%s has bits past its buffers", number);
                if (fix) {
                    // Only the bytes past the buffers are cleared, then the whole piece is written
                    // back; its front part was just found equal to the rebuilt bits.
                    for (uint64_t i = 0; i < count; ++i)
                        if (at + i >= need)
                            piece[i] = 0;
                    uint64_t written = 0;
                    r = m_bitmap->Write(at, piece, count, &written, false);
                    if (r != api::kOk)
                        return NTFS_FAIL(log, r);
                }
            }
        }
        if (same)
            return api::kOk;
    }
    if (onDisk == nullptr)
        Say(sink, "Inserting lost bitmap attribute \"%s\" in file 0x%s (%s).", printable, number,
            label);
    Say(sink, "Updating bitmap attribute \"%s\" in file 0x%s (%s).", printable, number, label);
    *changed = true;
    if (!fix)
        return api::kOk;
    DeleteAttributeObject(m_bitmap);
    if (onDisk != nullptr) {
        // The old attribute goes before the new one is inserted, since both have the same type and
        // name. Its clusters, if it has any, are freed with it.
        r = m_record->RemoveAndFreeAttribute(kAttrBitmap, name, nameLength, nullptr);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    m_bitmap = NewAttributeObject(m_memory, m_volume);
    // Built resident with its full contents first. A longer one is moved out to clusters below,
    // before it enters the record, so the record never has to hold the large form.
    if (m_bitmap == nullptr ||
        m_bitmap->CreateResidentAttribute(kAttrBitmap, m_checkBits, uint32_t(need), uint32_t(need),
                                          name, nameLength, 0) == nullptr) {
        DeleteAttributeObject(m_bitmap);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    // This object was created from memory and not bound to an attribute of a record, so its file
    // is set by hand.
    m_bitmap->m_File = m_record;
    if (need > kMaxResidentBitmap) {
        r = m_bitmap->MakeNonresident(false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    r = m_bitmap->InsertIntoFile(m_record);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    m_record->MarkDirty(nullptr);
    return api::kOk;
}

// --- key order -------------------------------------------------------------------

Result CIndex::CheckSortItem(const uint8_t* entry, SortState* state, uint64_t, bool* unsorted) {
    // Compares each entry with a private copy of the one before it. A pointer would not do, as the
    // walk moves on to other nodes. The copy belongs to the state and is freed by CheckSort.
    const NtfsDirEntry* e = E(entry);
    // A cut subtree counts as wrong order even when the keys left are sorted, because the tree has
    // a hole that only a rebuild closes.
    if (e->HasChild() && e->ChildVcn() == kNoChild) {
        state->unsorted = *unsorted = true;
        return api::kOk;
    }
    if (state->previous != nullptr) {
        const NtfsDirEntry* p = E(state->previous);
        const int c = m_compare(e->Key(), e->KeyLength(), p->Key(), p->KeyLength(), state->context);
        // The current key is the first argument, so a negative answer means it belongs before its
        // predecessor. Equal keys are duplicates unless the caller allows them.
        if (c < 0 || (c == 0 && !state->allowEqual)) {
            state->unsorted = *unsorted = true;
            return api::kOk;
        }
    }
    const uint32_t length = e->Length();
    // The buffer only ever grows. The old one is freed after the new one is there, so a failed
    // allocation leaves the state whole for the caller to free; its old contents are not needed.
    if (length > state->capacity) {
        auto* grown = static_cast<uint8_t*>(m_memory->Malloc(length, 0));
        if (grown == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        m_memory->Free(state->previous);
        state->previous = grown;
        state->capacity = length;
    }
    std::memcpy(state->previous, entry, length);
    return api::kOk;
}

Result CIndex::CheckSort(bool allowEqual, bool fix, api::IMessage* sink, bool rebuild,
                         const char* label, bool* changed) {
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr || m_record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint16_t name[256];
    m_root->Header().CopyName(name);
    char printable[1024];
    Narrow(name, m_root->Header().NameLength(), printable, sizeof printable);
    char number[24];
    U64toAh(m_record->m_Number, number);
    // No collation was recognised by Check, so there is no order to test against and none to
    // rebuild in.
    if (m_compare == nullptr) {
        Say(sink, "Can't check sort order of index \"%s\" in 0x%s (%s).", printable, number, label);
        return api::kOk;
    }
    // Names that differ only in case count as different keys here, and keys are whole $FILE_NAME
    // values. The same context goes to the rebuild, so its order is the one tested.
    const CompareNameParams names{m_volume->m_Upcase, 1, 0};
    static const uint8_t kSdhContext = 1;
    const void* context = nullptr;
    if (m_compare == CompareNtfsNamesFunc)
        context = &names;
    else if (m_compare == CompareSDHEntryFunc)
        context = &kSdhContext;
    if (!rebuild) {
        // The cached nodes keep what the tree check corrected in them.
        ReleasePath(&m_path);
        SortState state;
        state.allowEqual = allowEqual;
        state.context = context;
        uint8_t* e = nullptr;
        Result r = api::kOk;
        bool unsorted = false;
        uint64_t position = 0;
        while (true) {
            if (Cancelled(sink)) {
                r = api::kErrCancelled;
                break;
            }
            // A failing walk does not end the check by itself: apart from memory and a cancel, an
            // error here is treated below like a wrong order and leads to a rebuild.
            r = FindNextSorted(&e);
            if (r != api::kOk || e == nullptr)
                break;
            r = CheckSortItem(e, &state, position++, &unsorted);
            if (r != api::kOk || unsorted)
                break;
        }
        // A dropped child pointer under a last entry is not seen by the
        // walk; the tree check remembers it.
        if (r == api::kOk && m_checkDropped)
            unsorted = true;
        m_memory->Free(state.previous);
        ReleasePath(&m_path);
        if (r == api::kErrNoMemory || r == api::kErrCancelled)
            return r;
        if (r == api::kOk && !unsorted)
            return api::kOk;
    }
    Say(sink, "Sorting index 0x%x \"%s\" in file 0x%s (%s).", IndexedType(), printable, number,
        label);
    *changed = true;
    if (!fix)
        return api::kOk;
    return RebuildSorted(allowEqual, context, sink, label);
}

Result CIndex::RebuildSorted(bool allowEqual, const void* context, api::IMessage* sink,
                             const char* label) {
    // Copies the entries into a sorted list in memory, empties the index and inserts them again.
    // The list owns the copies until freeAll. Up to DropAllocation the index is only read, so a
    // failure before that point changes nothing.
    api::IBaseLog* log = GetLog();
    char number[24];
    U64toAh(m_record->m_Number, number);
    std::vector<uint8_t*> entries;
    // Just a first guess to save regrowing, capped at 65536 pointers; a small index reserves 10.
    // The list grows beyond it when needed.
    entries.reserve(size_t(std::min<uint64_t>(10 * (m_units + 1), 1u << 16)));
    auto freeAll = [&]() {
        for (uint8_t* p : entries)
            m_memory->Free(p);
        entries.clear();
    };
    // Collect without child pointers, placed by key: the root, the buffers
    // the tree reaches, and for $I30 every other sound buffer as well, so
    // that names under a cut-off branch are not lost. An entry from those
    // can only be stale; the name check that follows deletes it unless its
    // file still carries that name in this directory.
    Result r = api::kOk;
    auto less = [&](const uint8_t* a, const uint8_t* b) {
        return m_compare(E(a)->Key(), E(a)->KeyLength(), E(b)->Key(), E(b)->KeyLength(), context) <
               0;
    };
    auto collect = [&](uint8_t* header, bool live) -> Result {
        bool bad = false;
        for (uint8_t* e = FirstEntry(header); e != nullptr; e = NextEntry(header, e, &bad)) {
            if (!ValidKey(e))
                continue;
            const NtfsDirEntry* x = E(e);
            const bool child = (x->Flags() & ntfs_ie::kFlagChild) != 0 && x->Length() >= 24;
            // A copy loses its child pointer, as the new tree sets its own: an inner entry of 104
            // bytes is kept as 96. The length and the flags are stored again to match.
            uint32_t length = child ? x->Length() - 8u : x->Length();
            if (uint32_t{x->KeyLength()} + 16 > length)
                continue;
            // A name entry is no longer than its key: padding behind it,
            // taken along, fails the next check and misleads the splits.
            if (m_checkKind == kKindName)
                length = Round8(16u + x->KeyLength());
            auto* copy = static_cast<uint8_t*>(m_memory->Malloc(length, 0));
            if (copy == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            std::memcpy(copy, e, length);
            NtfsStore16(copy, ntfs_ie::kLength, uint16_t(length));
            NtfsStore16(copy, ntfs_ie::kFlags, 0);
            // With equal keys allowed, upper_bound puts a copy behind its equals and so keeps the
            // order in which they were collected. Without them, lower_bound lands on an equal key
            // if there is one, which the duplicate test below looks at.
            auto at = allowEqual ? std::upper_bound(entries.begin(), entries.end(), copy, less)
                                 : std::lower_bound(entries.begin(), entries.end(), copy, less);
            // An entry from outside the tree never stands beside a name
            // that differs from it only in case: that is the same name.
            bool sameName = false;
            if (!live && m_compare == CompareNtfsNamesFunc) {
                const CompareNameParams folded{m_volume->m_Upcase, 0, 0};
                // Names that differ only in case sort next to each other, so the two neighbours of
                // the insertion point are enough to look at. With an empty list both stand at the
                // end and are skipped.
                for (auto n : {at, at == entries.begin() ? at : at - 1})
                    if (n != entries.end() &&
                        m_compare(E(copy)->Key(), E(copy)->KeyLength(), E(*n)->Key(),
                                  E(*n)->KeyLength(), &folded) == 0)
                        sameName = true;
            }
            if (sameName) {
                m_memory->Free(copy);
                continue;
            }
            // `at` is not less than the copy; if the copy is not less either, the keys are equal
            // and the one collected first stays.
            if (!allowEqual && at != entries.end() && !less(copy, *at)) {
                if (m_checkKind == 5 && live) {
                    char entryName[1024];
                    KeyName(copy, entryName, sizeof entryName);
                    Say(sink, "Deleting index entry \"%s\" in file 0x%s (%s).", entryName, number,
                        label);
                }
                m_memory->Free(copy);
                continue;
            }
            // From here the list owns the copy; each path above that leaves it out frees it first.
            entries.insert(at, copy);
        }
        return api::kOk;
    };
    r = collect(RootHeader(), true);
    const uint64_t slots = m_allocation != nullptr ? AllocationSize() >> m_bufferBits : 0;
    // The root and the buffers of the tree come first, the unreached ones second and for $I30
    // only. An entry still in the tree therefore wins over an older copy of the same name in a
    // leftover buffer.
    for (int pass = 1; r == api::kOk && pass <= 2; ++pass) {
        if (pass == 2 && m_checkKind != 5)
            break;
        for (uint64_t slot = 0; r == api::kOk && slot < slots; ++slot) {
            const uint64_t vcn = slot << m_unitsBits;
            if (vcn > 0xFFFFFFFFull)
                break;
            // Goes by the bits CheckTree set, and by the bitmap attribute once the check state has
            // been freed. With neither, each buffer counts as unreached.
            const bool live = m_checkBits != nullptr
                                  ? slot / 8 < m_checkBitsBytes &&
                                        ((m_checkBits[slot / 8] >> (slot % 8)) & 1) != 0
                                  : m_bitmap != nullptr && !IsFree(slot, m_bitmap);
            if (live != (pass == 1))
                continue;
            NtfsNode* node = nullptr;
            const Result g = GetNode(uint32_t(vcn), &node, 0);
            if (g == api::kErrNoMemory) {
                r = g;
                break;
            }
            // An unreadable buffer is passed over. That is expected in the second pass, where
            // slots may never have held a node.
            if (g != api::kOk)
                continue;
            r = collect(BufferHeader(node), pass == 1);
            ReleaseNode(node);
        }
    }
    if (r != api::kOk) {
        freeAll();
        return r;
    }
    // Replace the index. Nothing is written until every entry is in: a cut
    // before the end leaves the old index on disk, whose clusters stay
    // taken until the flush that writes the new one.
    ReleasePath(&m_path);
    // The old tree is let go in one step, so the insertions build from an empty root. Entries go
    // in by ascending key, and one that is already there is not an error.
    r = DropAllocation();
    for (size_t i = 0; r == api::kOk && i < entries.size(); ++i) {
        r = InsertEntry(entries[i], context, true);
        if (r == api::kErrExists)
            r = api::kOk;
    }
    freeAll();
    if (r != api::kOk) {
        // Memory holds half an index: nothing more is written, so the disk
        // keeps the old one, whose clusters are still taken.
        m_volume->m_State |= kNtfsReadOnly;
        return NTFS_FAIL(log, r);
    }
    // The rebuilt bits and flags describe buffers that no longer exist. Freed here, they cannot
    // steer a later step.
    FreeCheckState();
    r = Flush();
    if (r == api::kOk) {
        m_record->MarkDirty(nullptr);
        r = m_volume->Flush(false);
    }
    // The cache is emptied on success and on failure, so entry pointers taken before the rebuild
    // are stale for the caller.
    ClearTree();
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- names -----------------------------------------------------------------------

// Enters every name of a live file for this directory that the index lacks.
Result CIndex::RelinkNames(CFileMFTRecord* file, api::IMessage* sink, const char* label,
                           const uint8_t* resume, uint32_t resumeLength) {
    // Goes through the file's $FILE_NAME attributes and looks each one up in this directory.
    // CheckNames calls it after removing a bad entry, so that a live file does not lose its place
    // because its entry was damaged.
    const CompareNameParams params{m_volume->m_Upcase, 1, 0};
    const MFTReference self = m_record->Reference();
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a = nullptr;
    while ((a = file->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) !=
           nullptr) {
        if (a->NonResident() != 0 || a->ValueLength() < kNameKeyMin)
            continue;
        const uint8_t* fn = AttrValue(*a);
        const MFTReference parent = MFTReference::Load(fn);
        // The sequence must match as well: a record number alone could mean an earlier directory
        // that used the same record.
        if (parent.number != self.number || parent.sequence != self.sequence)
            continue;
        // The name length byte may claim more than the value holds; the key taken from it below
        // would then run past the attribute.
        if (ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength] > a->ValueLength())
            continue;
        int cmp = -1;
        uint8_t* at = nullptr;
        Result r =
            FindEntry(fn, ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength], &params, &cmp, &at);
        if (r != api::kOk)
            return r;
        // The name is entered already and nothing is done; the walk judges that entry on its own.
        if (cmp == 0)
            continue;
        uint8_t entry[600];
        BuildNameEntry(file->Reference(), fn, entry);
        // The entry tells the file as it is now, as the walk would have it:
        // a name attribute's own copy of sizes and times may be stale.
        const uint32_t number = file->m_Number;
        const bool system = number < 16 || number == m_volume->m_ObjIdRecord ||
                            number == m_volume->m_QuotaRecord ||
                            number == m_volume->m_ReparseRecord;
        // Entries in $Extend and entries of system files keep the information from the name
        // attribute, by the same exceptions CheckNames makes when it compares.
        const bool extendDir = self.number == kExtendRecord && m_volume->m_NtfsVersion >= 0x300;
        uint8_t dup[56];
        // Replaces the 56 bytes of times, sizes and attributes behind the parent reference. If
        // they cannot be had, the name attribute's copy stays in the entry.
        if (!extendDir && !system && file->FillAttrFName(nullptr, dup) == api::kOk)
            std::memcpy(entry + ntfs_ie::kKey + ntfs_fn::kCreation, dup, sizeof dup);
        char entryName[1024];
        KeyName(entry, entryName, sizeof entryName);
        char dir[24], rec[24];
        U64toAh(m_record->m_Number, dir);
        U64toAh(file->m_Number, rec);
        Say(sink, "Inserting index entry 0x%s \"%s\" into index 0x%s (%s).", rec, entryName, dir,
            label);
        r = InsertEntry(entry, &params, true);
        if (r == api::kErrExists)
            continue;
        if (r != api::kOk)
            return NTFS_FAIL(GetLog(), r);
        const uint32_t keyLength = ntfs_fn::kName + 2u * fn[ntfs_fn::kNameLength];
        // The walk goes on from the resume key itself, so a name equal to it or behind it is still
        // met and counted there. Only smaller names are reported here, which keeps the count at
        // one per entry.
        if (resume != nullptr && m_compare(fn, keyLength, resume, resumeLength, &params) < 0) {
            NtfsHookDirEntry hook{self.number, file->m_Number, true, false};
            r = m_volume->PostProcess(kHookDirEntry, reinterpret_cast<uint64_t>(&hook));
            if (r != api::kOk)
                return NTFS_FAIL(GetLog(), r);
        }
    }
    return api::kOk;
}

Result CIndex::CheckNames(bool fix, api::IMessage* sink, bool verbose, const char* label,
                          bool* changed) {
    // Walks the index in key order and puts each entry through a chain of tests. The first one
    // that fails sets `reason`, which both marks the entry for removal and explains it in the
    // message; an entry without a reason stays and is passed to the volume's hook.
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr || m_record == nullptr || m_compare != CompareNtfsNamesFunc)
        return NTFS_FAIL(log, api::kErrInvalid);
    const CompareNameParams params{m_volume->m_Upcase, 1, 0};
    const uint32_t self = m_record->m_Number;
    const uint16_t selfSequence = m_record->GetSequence();
    char dir[24];
    U64toAh(self, dir);
    const bool extendDir = self == kExtendRecord && m_volume->m_NtfsVersion >= 0x300;
    uint32_t deleted = 0, minors = 0, skipped = 0;
    uint8_t* raw = static_cast<uint8_t*>(m_memory->Malloc(m_volume->m_RecordSize, 0));
    if (raw == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // A key length is a 16-bit field, so 64 KiB takes any key.
    uint8_t* removed = static_cast<uint8_t*>(m_memory->Malloc(0x10000, 0));
    if (removed == nullptr) {
        m_memory->Free(raw);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    Result r = api::kOk;
    ReleasePath(&m_path);
    uint8_t* e = nullptr;
    r = FindNextSorted(&e);
    while (r == api::kOk && e != nullptr) {
        if (Cancelled(sink)) {
            r = api::kErrCancelled;
            break;
        }
        const NtfsDirEntry* x = E(e);
        const uint8_t* key = x->Key();
        const MFTReference ref = x->Reference();
        const uint32_t file = ref.number;
        const char* reason = nullptr;
        CAutoFileMFTRecord holder;
        CFileMFTRecord* rec = nullptr;
        const uint8_t* match = nullptr;
        bool rawLive = false;
        // The length is tested before the parent reference and the name length are read from the
        // key.
        if (x->KeyLength() < kNameKeyMin) {
            reason = "Directory entry is not valid";
        } else {
            const MFTReference parent = MFTReference::Load(key);
            if (parent.number != self || parent.high != 0 || parent.sequence != selfSequence)
                reason = "Directory entry does not point to parent directory";
        }
        // An entry may name the directory itself, as "." does in the volume's root. Its record is
        // open already, so reading it again is skipped and m_record is used.
        if (reason == nullptr && file != self) {
            bool damaged = false;
            // The number is held against the size of the MFT before the record is read. A total of
            // 0 switches the first limit off; the used count applies in each case.
            if (file >= m_volume->m_TotalRecords && m_volume->m_TotalRecords != 0)
                reason = "Out of MFT";
            else if (file >= m_volume->m_UsedRecords)
                reason = "Out of valid MFT";
            else if (m_volume->ReadWriteRecord(file, raw, RW_READ, &damaged) != api::kOk ||
                     NtfsLoad32(raw, 0) != kNtfsSigFile)
                reason = "Can't init MFT record";
            else if ((NtfsLoad16(raw, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) == 0)
                reason = "MFT record is free";
            else if (NtfsLoad64(raw, ntfs_rec::kBaseRef) != 0)
                reason = "MFT record is not base";
            else
                rawLive = true;
        }
        if (reason == nullptr && file != self) {
            rec = m_volume->CreateFileMFTRecord(file);
            if (rec == nullptr) {
                r = NTFS_FAIL(log, api::kErrNoMemory);
                break;
            }
            // The holder takes only records created here. m_record, used for an entry naming the
            // directory itself, is not handed to it, since this loop does not own it.
            holder.Reset(rec);
            // The record was read just above and nothing wrote since.
            if (rec->Image() == nullptr &&
                rec->InitFromImage(file, rawLive ? raw : nullptr) != api::kOk)
                reason = "Can't init MFT record";
        } else if (reason == nullptr) {
            rec = m_record;
        }
        // The sequence tells whether the record was given to another file since the entry was
        // written; the number alone would still match.
        if (reason == nullptr && (ref.high != 0 || ref.sequence != rec->GetSequence()))
            reason = "MFT record reference is not expected";
        if (reason == nullptr) {
            const AttributeListEntry* cursor = nullptr;
            const Attribute* a = nullptr;
            const uint32_t n = key[ntfs_fn::kNameLength];
            // The entry must be backed by a name attribute of the same length, namespace and
            // parent and an equal name. The cheap comparisons come first. `match` points into the
            // record's attribute and is used only while the record is held.
            while ((a = rec->FindAttributeEx(a, &cursor, kAttrFileName, nullptr, 0, nullptr,
                                             nullptr)) != nullptr) {
                if (a->NonResident() != 0 || a->ValueLength() != x->KeyLength())
                    continue;
                const uint8_t* fn = AttrValue(*a);
                if (fn[ntfs_fn::kNameLength] != n ||
                    fn[ntfs_fn::kNamespace] != key[ntfs_fn::kNamespace] ||
                    NtfsLoad64(fn, ntfs_fn::kParent) != NtfsLoad64(key, ntfs_fn::kParent))
                    continue;
                if (CompareNtfsNames(reinterpret_cast<const uint16_t*>(fn + ntfs_fn::kName), n,
                                     reinterpret_cast<const uint16_t*>(key + ntfs_fn::kName), n,
                                     m_volume->m_Upcase) == 0) {
                    match = fn;
                    break;
                }
            }
            if (match == nullptr)
                reason = "MFT record does not contain indexed attribute";
            else if (MFTReference::Load(match).number != self)
                reason = "Home record in name attribute does not point to parent directory";
        }
        // The entry's name and number only for a message: most entries
        // have none.
        char entryName[1024];
        char rec16[24];
        bool named = false;
        auto name = [&]() {
            if (!named) {
                KeyName(e, entryName, sizeof entryName);
                U64toAh(file, rec16);
                named = true;
            }
        };
        bool minor = false;
        // Such a file skips the comparison of times and sizes, but its entry still counts as good
        // and reaches the hook.
        if (reason == nullptr && rec->LinkCount() > kNtfsNameCheckMostLinks) {
            if (skipped++ == 0) {
                name();
                Say(sink, "Skip checking file \"%s/%s\" (0x%s/0x%s) cause too many hardlinks.",
                    label, entryName, dir, rec16);
            }
        } else if (reason == nullptr) {
            const bool system = file < 16 || file == m_volume->m_ObjIdRecord ||
                                file == m_volume->m_QuotaRecord ||
                                file == m_volume->m_ReparseRecord;
            uint8_t dup[56];
            if (!extendDir && !system && rec->FillAttrFName(nullptr, dup) == api::kOk) {
                uint8_t* k = e + ntfs_ie::kKey;
                static const struct {
                    size_t offset, size;
                    const char* text;
                } kFields[] = {{0, 8, "crtime"},   {8, 8, " mdtime"}, {16, 8, " chtime"},
                               {24, 8, " latime"}, {32, 8, " asize"}, {40, 8, " dsize"},
                               {48, 4, " attrib"}};
                char fields[80] = "";
                for (const auto& f : kFields)
                    if (std::memcmp(k + ntfs_fn::kCreation + f.offset, dup + f.offset, f.size) != 0)
                        std::strcat(fields, f.text);
                // Covers all 56 bytes, while the named fields end at 52. A difference in the last
                // 4 bytes alone is therefore a minor error with an empty field list.
                if (std::memcmp(k + ntfs_fn::kCreation, dup, sizeof dup) != 0 ||
                    k[ntfs_fn::kNamespace] != match[ntfs_fn::kNamespace]) {
                    minor = true;
                    if (verbose) {
                        ++minors;
                        if (minors <= kFirstSkipped) {
                            name();
                            Say(sink, "minor error \"%s\" in \"%s/%s\" (0x%s/0x%s).", fields, label,
                                entryName, dir, rec16);
                        } else if (minors == kFirstSkipped + 1)
                            Say(sink, "Skipping further messages about minor errors in \"%s\".",
                                label);
                    }
                    // Corrected in place: times, sizes and attributes have no part in the key
                    // order, so the entry need not move. Without fix this changes the cached copy
                    // only.
                    std::memcpy(k + ntfs_fn::kCreation, dup, sizeof dup);
                    k[ntfs_fn::kNamespace] = match[ntfs_fn::kNamespace];
                    if (fix) {
                        // The deepest level of the path is the node that holds the entry. Depth 0
                        // means the entry is in the root, which is written with the record
                        // instead.
                        if (m_path.depth > 0) {
                            r = WriteIndexBufferRaw(m_path.level[m_path.depth - 1].node);
                            if (r != api::kOk)
                                break;
                        } else {
                            MarkRootChanged();
                        }
                    }
                }
            }
        }
        if (reason == nullptr) {
            NtfsHookDirEntry hook{self, file, true, minor};
            r = m_volume->PostProcess(kHookDirEntry, reinterpret_cast<uint64_t>(&hook));
            if (r != api::kOk)
                break;
            r = FindNextSorted(&e);
            continue;
        }
        // A failing entry goes.
        *changed = true;
        ++deleted;
        if (deleted <= kFirstSkipped) {
            name();
            Say(sink, "Deleting entry 0x%s \"%s\" from index 0x%s (%s) (%s).", rec16, entryName,
                dir, label, reason);
        } else if (deleted == kFirstSkipped + 1)
            Say(sink, "Skipping further messages about deleted entries from \"%s\".", label);
        // The entry is still in place without fix, so the walk can simply go on from it.
        if (!fix) {
            r = FindNextSorted(&e);
            continue;
        }
        const uint32_t keyLength = x->KeyLength();
        // Saved first, because the key lies inside the node that RemoveEntry rewrites. It is
        // needed again for the relinking and for finding the way back.
        std::memcpy(removed, key, keyLength);
        r = RemoveEntry(&params);
        if (r != api::kOk)
            break;
        // A live file keeps every name it has in this directory entered.
        if (rawLive && rec == nullptr) {
            rec = m_volume->CreateFileMFTRecord(file);
            holder.Reset(rec);
            if (rec != nullptr && rec->Image() == nullptr && rec->Init(file) != api::kOk)
                rec = nullptr;
        }
        if (rawLive && rec != nullptr && rec != m_record && rec->InUse()) {
            r = RelinkNames(rec, sink, label, removed, keyLength);
            if (r != api::kOk)
                break;
        }
        int cmp = -1;
        // Removal and relinking made the path stale, so the walk is set up anew from the saved
        // key. The lookup ends at the entry that took its place, or at the same key if the file
        // had it entered again.
        r = FindEntry(removed, keyLength, &params, &cmp, &e);
        if (r != api::kOk)
            break;
        if (e == nullptr)
            break;
        // The insertion point can be the end entry of a leaf, which has no key. Stepping on climbs
        // to the next real entry, so the rest of the index is not missed.
        if (E(e)->IsLast() || !ValidKey(e))
            r = FindNextSorted(&e);
    }
    ReleasePath(&m_path);
    m_memory->Free(raw);
    m_memory->Free(removed);
    if (r != api::kOk)
        return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
    if (deleted > 20)
        Say(sink, "Total deleted %u enties from \"%s\".", deleted, label);
    if (minors > 20)
        Say(sink, "Total minors errors %u in \"%s\".", minors, label);
    if (skipped > 1)
        Say(sink, "Total skiped %u entries in \"%s\".", skipped, label);
    return api::kOk;
}

// --- object ids --------------------------------------------------------------

Result CIndex::CheckObjId(bool fix, api::IMessage* sink, CNumSetT<uint32_t>* files,
                          const char* label, bool* changed) {
    // Three rounds: entries that repeat a file are removed, then entries their file does not
    // confirm, and at last files without an entry get one. Each round relies on the one before,
    // and the last works on what is left in `files`.
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr || m_record == nullptr || files == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Set here so that the lookups and insertions below use the 16-byte key order whatever was set
    // before.
    m_compare = CompareUIntsFunc;
    m_minKey = 16;
    char self[24];
    U64toAh(m_record->m_Number, self);
    // The entry's data begins behind the 16-byte header and the 16-byte key, and opens with the
    // file reference.
    constexpr uint32_t kRefAt = 32;
    uint8_t key[16];
    Result r = api::kOk;
    // An entry too short for a reference (under 40 bytes) gives ~0, which belongs to no file. A
    // second such entry counts as a duplicate; the first is removed by the validation.
    auto recordOf = [](const uint8_t* entry) -> uint32_t {
        return E(entry)->Length() >= kRefAt + 8 ? NtfsLoad32(entry, kRefAt) : ~0u;
    };
    // Removes the entry the walk stands at and finds the next one; from a
    // last entry the walk goes on in key order, so that entries in other
    // nodes are still looked at.
    auto removeAndStep = [&](uint8_t** e) -> Result {
        std::memcpy(key, E(*e)->Key(), 16);
        Result s = RemoveEntry(nullptr);
        if (s != api::kOk)
            return s;
        int cmp = -1;
        s = FindEntry(key, 16, nullptr, &cmp, e);
        if (s == api::kOk && *e != nullptr && (E(*e)->IsLast() || !ValidKey(*e)))
            s = FindNextSorted(e);
        return s;
    };
    // Duplicates.
    {
        CNumSetT<uint32_t> seen(m_memory);
        bool any = false;
        uint8_t* e = nullptr;
        ReleasePath(&m_path);
        r = FindNextSorted(&e);
        while (r == api::kOk && e != nullptr) {
            if (Cancelled(sink)) {
                r = api::kErrCancelled;
                break;
            }
            const uint32_t n = recordOf(e);
            // The first entry in key order stays for the moment, even if it is the wrong one of
            // the two. If the validation then removes it, the file gets a new entry in the last
            // round.
            if (!seen.Lookup(n)) {
                seen.Add(n, 1);
                r = FindNextSorted(&e);
                continue;
            }
            char rec[24];
            U64toAh(n, rec);
            Say(sink, "Deleting duplicate entry 0x%s from index 0x%s:$SO (%s).", rec, self, label);
            *changed = any = true;
            if (!fix) {
                r = FindNextSorted(&e);
                continue;
            }
            r = removeAndStep(&e);
        }
        ReleasePath(&m_path);
        if (r == api::kOk && any && fix)
            r = Flush();
        if (r != api::kOk)
            return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
    }
    // Validation. An entry stays when its file is in the set, sound, named
    // by the entry's reference and carries the entry's id; each file keeps
    // one such entry. Every file of the set without one is entered below,
    // whichever of its entries came first.
    CNumSetT<uint32_t> kept(m_memory);
    bool any = false;
    uint8_t* raw = static_cast<uint8_t*>(m_memory->Malloc(m_volume->m_RecordSize, 0));
    if (raw == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint8_t* e = nullptr;
    r = FindNextSorted(&e);
    while (r == api::kOk && e != nullptr) {
        if (Cancelled(sink)) {
            r = api::kErrCancelled;
            break;
        }
        const uint32_t n = recordOf(e);
        bool keep = false;
        // The set is asked before the record is opened, so files without an object id cost no
        // read.
        if (n != ~0u && files->Lookup(n) && !kept.Lookup(n)) {
            CAutoFileMFTRecord holder(m_volume->CreateFileMFTRecord(n));
            CFileMFTRecord* rec = holder.Get();
            if (rec == nullptr) {
                r = NTFS_FAIL(log, api::kErrNoMemory);
                break;
            }
            bool damaged = false;
            const bool sound = n < m_volume->m_UsedRecords &&
                               m_volume->ReadWriteRecord(n, raw, RW_READ, &damaged) == api::kOk &&
                               NtfsLoad32(raw, 0) == kNtfsSigFile &&
                               (NtfsLoad16(raw, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) != 0 &&
                               NtfsLoad64(raw, ntfs_rec::kBaseRef) == 0 &&
                               (rec->Image() != nullptr || rec->Init(n) == api::kOk);
            // The reference is stored as a 32-bit number, 16 upper bits and a 16-bit sequence. The
            // upper bits must be 0 here.
            if (sound && NtfsLoad16(e, kRefAt + 4) == 0 &&
                NtfsLoad16(e, kRefAt + 6) == rec->GetSequence()) {
                uint8_t id[16];
                uint64_t read = 0;
                const Result g = rec->ReadEx(kAttrObjectId, nullptr, 0, nullptr, 0, id, 16, &read);
                // The set promises that this file has an object id. If it cannot be read, the set
                // itself is wrong and the check ends with an error instead of deleting entries on
                // its word.
                if (g != api::kOk || read != 16) {
                    r = NTFS_FAIL(log, api::kErrInvalid);
                    break;
                }
                keep = std::memcmp(id, E(e)->Key(), 16) == 0;
            }
        }
        if (keep) {
            kept.Add(n, 1);
            r = FindNextSorted(&e);
            continue;
        }
        char rec[24];
        U64toAh(n, rec);
        Say(sink, "Deleting incorrect entry 0x%s from index 0x%s:$SO (%s).", rec, self, label);
        *changed = any = true;
        if (!fix) {
            r = FindNextSorted(&e);
            continue;
        }
        r = removeAndStep(&e);
    }
    m_memory->Free(raw);
    ReleasePath(&m_path);
    if (r == api::kOk && any && fix)
        r = Flush();
    if (r != api::kOk)
        return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
    // What remains are the files of the set that no entry stands for.
    files->Remove(kept);
    // Insertion of the files left.
    uint32_t n = 0;
    for (bool more = files->GetFirstNumber(&n); more; more = files->GetNextNumber(&n)) {
        *changed = true;
        CAutoFileMFTRecord holder(m_volume->CreateFileMFTRecord(n));
        CFileMFTRecord* rec = holder.Get();
        if (rec == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        if (rec->Image() == nullptr && (r = rec->Init(n)) != api::kOk)
            return NTFS_FAIL(log, r);
        // Zeroed first, since the attribute may hold just the 16-byte id. The other 48 bytes of
        // the entry are then zero instead of leftovers.
        uint8_t value[64] = {};
        uint64_t read = 0;
        r = rec->ReadEx(kAttrObjectId, nullptr, 0, nullptr, 0, value, 64, &read);
        if (r != api::kOk || read < 16)
            return NTFS_FAIL(log, api::kErrInvalid);
        // 16 bytes of header, 16 of key, 8 of reference and 48 of further ids make 88; the data
        // part is the last 56 of these, starting at 32.
        uint8_t entry[88] = {};
        NtfsStore16(entry, ntfs_ie::kDataOffset, 32);
        NtfsStore16(entry, ntfs_ie::kDataLength, 56);
        NtfsStore16(entry, ntfs_ie::kLength, 88);
        NtfsStore16(entry, ntfs_ie::kKeyLength, 16);
        std::memcpy(entry + 16, value, 16);
        rec->Reference().Store(entry + kRefAt);
        std::memcpy(entry + kRefAt + 8, value + 16, 48);
        char recText[24];
        U64toAh(n, recText);
        int cmp = -1;
        uint8_t* at = nullptr;
        r = FindEntry(value, 16, nullptr, &cmp, &at);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (cmp != 0) {
            Say(sink, "Inserting entry 0x%s in index %s:$SO (%s).", recText, self, label);
            if (fix && (r = InsertEntry(entry, nullptr, true)) != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            // The id is already taken by another file and a key may stand in the index only once.
            // This file therefore loses its object id attribute, and its record is written at
            // once.
            Say(sink, "Failed to insert entry 0x%s in index %s:$SO (%s) cause already exists.",
                recText, self, label);
            if (fix) {
                r = rec->RemoveAndFreeAttribute(kAttrObjectId, nullptr, 0, nullptr);
                if (r == api::kOk)
                    r = rec->Flush(nullptr, false);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
        }
    }
    ReleasePath(&m_path);
    return api::kOk;
}

// --- the default quota entry --------------------------------------------------

Result CIndex::CheckQuotaDefaultId(bool fix, api::IMessage* sink, const char* label,
                                   bool* changed) {
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr || m_record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    m_compare = CompareUIntFunc;
    m_minKey = 4;
    uint8_t owner[4];
    // The key is the owner id as 4 bytes in disk order, matching the minimum key length set above.
    NtfsStore32(owner, 0, 1);
    int cmp = -1;
    uint8_t* e = nullptr;
    Result r = FindEntry(owner, 4, nullptr, &cmp, &e);
    // Only the answer of the lookup is used; its path is given back before anything is inserted.
    ReleasePath(&m_path);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (cmp == 0)
        return api::kOk;
    *changed = true;
    char rec[24];
    U64toAh(m_record->m_Number, rec);
    Say(sink, "Inserting default quota entry into index 0x%s:\"$Q\" (%s).", rec, label);
    if (!fix)
        return api::kOk;
    r = InsertDefaultQuotaId();
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

}  // namespace VOZD
