/*
 * Reads, lists and changes the extended attributes of one inode, which lie in its record, in a
 * separate block, or in both. The load methods fill an Area, and parsing checks the bytes and
 * builds items that point into them instead of copying. Lookups walk those items, the inode area
 * before the block. A change edits the item lists in memory, picks the area that has room, makes a
 * shared block private, and only then serialises into a scratch buffer that is copied back over
 * the area. The inode is reached through the host interface, which must be told of each change to
 * its record, block number and block count.
 */
#include "vozd/src/extfs2/extea.h"

#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/ext_ondisk.h"
#include "vozd/src/unixfs/unix_block.h"

namespace VOZD::ExtFS2 {

namespace {

constexpr const char* kSource = "voz/vozd/src/extfs2/extea";
constexpr uint32_t kTrace = api::kLogTrace;
constexpr int32_t kIndent = 6;
// Limit for the part of a name after its prefix; the on-disk length field is a single byte.
constexpr uint32_t kMaxNameLength = 255;

// The full name of an entry equals `name`.
bool SameName(uint8_t index, const char* stored, uint8_t storedLength, const char* name,
              uint32_t length) {
    uint8_t prefixLength = 0;
    const char* prefix = ExtFsEaEntry::GetPrefix(index, &prefixLength);
    // The length test comes first, so both compares stay inside `length` bytes of `name`. For
    // "user.abc" it is 5 + 3 == 8, then "user." and "abc" are compared apart.
    return uint32_t(prefixLength) + storedLength == length &&
           std::memcmp(prefix, name, prefixLength) == 0 &&
           std::memcmp(stored, name + prefixLength, storedLength) == 0;
}

}  // namespace

// Order matters to SplitName, which takes the first match: the whole "system." names must stand
// before the plain "system." row, and the empty row must stay last because it ends the scan.
const ExtFsEaEntry::Prefix ExtFsEaEntry::PrefixList[9] = {
    {"user.", 5, 1, false},
    {"system.posix_acl_access", 23, 2, true},
    {"system.posix_acl_default", 24, 3, true},
    {"trusted.", 8, 4, false},
    {"security.", 9, 6, false},
    {"system.richacl", 14, 8, true},
    {"system.", 7, 7, false},
    {"encrypted.", 10, 9, false},
    {"", 0, kEaIndexNone, false},
};

const char* ExtFsEaEntry::GetPrefix(uint8_t index, uint8_t* length) {
    for (const Prefix& p : PrefixList) {
        if (p.index == index) {
            *length = p.length;
            // This is static text, so the prefix stays valid after the area that held the entry
            // has been released.
            return p.text;
        }
    }
    *length = 0;
    return "";
}

// "user.abc" gives index 1 and skip 5. "system.posix_acl_access" gives index 2 and skip 23, which
// leaves an empty stored name. An unknown prefix gives kEaIndexNone and skip 0, so the full name
// is stored. The skip is never more than `length`.
void ExtFsEaEntry::SplitName(const char* name, uint32_t length, uint8_t* index, uint32_t* skip) {
    for (const Prefix& p : PrefixList) {
        // The empty row would match every name, so the scan ends before it is compared.
        if (p.length == 0) {
            break;
        }
        // The ACL names are whole names: "system.posix_acl_accessX" is a
        // "system." name.
        if (p.whole ? length == p.length && std::memcmp(name, p.text, p.length) == 0
                    : length >= p.length && std::memcmp(name, p.text, p.length) == 0) {
            *index = p.index;
            *skip = p.length;
            return;
        }
    }
    *index = kEaIndexNone;
    *skip = 0;
}

// The name goes in byte by byte with a rotation by 5, then the value in little-endian words with a
// rotation by 16. The name "ab" gives 0x61, then 0xC20 ^ 0x62 = 0xC42; a value of the bytes 1, 0,
// 0, 0 turns that into 0x0C420001.
uint32_t ExtFsEaEntry::CalcHash(const char* name, uint8_t nameLength, const void* value,
                                uint32_t valueLength) {
    uint32_t h = 0;
    for (uint8_t i = 0; i < nameLength; ++i) {
        // The cast through signed char fixes the result whatever the sign of plain char: byte 0xE9
        // always enters as 0xFFFFFFE9.
        h = (h << 5 | h >> 27) ^ uint32_t(int32_t(static_cast<signed char>(name[i])));
    }
    const auto* v = static_cast<const uint8_t*>(value);
    for (uint32_t at = 0; at < valueLength; at += 4) {
        // The zeroed word pads a short tail: a 5-byte value is hashed as two words, the second
        // with one value byte and three zeros.
        uint8_t word[4] = {};
        std::memcpy(word, v + at, valueLength - at < 4 ? valueLength - at : 4);
        h = (h << 16 | h >> 16) ^ Le32(word, 0);
    }
    return h;
}

// The block number is hashed first, so the same bytes stored at another block need another
// checksum. The checksum field itself counts as four zero bytes, which lets callers compute over a
// block whatever that field holds. `size` must be the whole block.
uint32_t EaBlockChecksum(uint32_t fsSeed, uint64_t block, const uint8_t* data, uint32_t size) {
    uint8_t number[8];
    PutLe64(number, 0, block);
    const uint8_t zero[4] = {};
    uint32_t c = crc32c(fsSeed, number, 8);
    c = crc32c(c, data, offsetof(EaBlockHeaderRecord, h_checksum));
    c = crc32c(c, zero, 4);
    return crc32c(c, data + offsetof(EaBlockHeaderRecord, h_checksum) + 4,
                  size - offsetof(EaBlockHeaderRecord, h_checksum) - 4);
}

// The entry hashes must already be in place, since they are read back from the block. Hashes
// 0x00010002 and 0x3 give 0x00010002, which rotates to 0x00020001 and ends as 0x00020002.
uint32_t EaBlockHash(const uint8_t* block, uint32_t size) {
    uint32_t h = 0;
    for (uint32_t off = kEaBlockHeaderBytes; off + kEaEntryBytes <= size && Le32(block, off) != 0;
         off += EaEntrySize(block[off])) {
        const uint32_t e = Le32(block, off + offsetof(EaEntryRecord, e_hash));
        if (e == 0) {
            return 0;
        }
        h = (h << 16 | h >> 16) ^ e;
    }
    return h;
}

// One attribute of an area as parsed, or the new one; names and values
// point into the area's bytes or the caller's.
struct CExtEa::Item {
    uint8_t index;
    uint8_t nameLength;
    // The stored part without the prefix, not zero-terminated; use it with nameLength only.
    const char* name;
    uint32_t valueLength;
    // Null for a parsed entry that is empty or whose value lives in another inode.
    const uint8_t* value;
    uint32_t inum;
};

// The method that declares an Area frees `items`, also when the load failed, since parsing may
// fail after the array was allocated. `base` points at live bytes, either the inode record or the
// data of the block held by `ref`.
struct CExtEa::Area {
    bool block = false;
    bool exists = false;   // the in-inode area fits the record, or the block is set
    bool present = false;  // the magic is there
    uint8_t* base = nullptr;
    // 4 in the inode area, just past the magic, and 32 in a block, past its header.
    uint32_t first = 0;      // the first entry, from base
    // 4 in the inode area and 0 in a block, so a stored offset means different places in the two.
    uint32_t valueBase = 0;  // what value offsets count from, from base
    uint32_t end = 0;        // bytes of the area
    uint64_t number = 0;     // the block
    // Above 1 other inodes use the block too, and it must be copied before its entries change.
    uint32_t refcount = 1;
    bool foreign = false;  // values in other inodes, or h_blocks not 1: never rewritten
    Item* items = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;  // slots in items
    CUnixSmartBlockPtr ref;
};

api::IBaseLog* CExtEa::GetLog() const {
    CUnixSuperBlock* super = m_host->EaSuper();
    return super != nullptr ? super->GetLog() : nullptr;
}

// Hands the code back, so a caller can log and return in one statement; without a log it only
// returns.
Result CExtEa::LogError(Result code, int line) const {
    if (api::IBaseLog* log = GetLog()) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

bool CExtEa::InodeArea(uint32_t* start, uint32_t* end) const {
    const uint32_t size = m_host->EaRecordSize();
    if (!m_host->EaDynamicRev() || size <= kEaGoodOldInodeSize) {
        return false;
    }
    // With a 256-byte record and an extra size of 32 the area runs from 160 to 256. The largest
    // extra size accepted there is 120, which leaves the 8 bytes for magic and terminator.
    const uint32_t extra = Le16(m_host->EaRecord(), kEaGoodOldInodeSize);
    // i_extra_isize must cover itself and i_checksum_hi; the area needs the
    // magic and one terminator at least.
    if (extra < 4 || (extra & 3) != 0 || kEaGoodOldInodeSize + extra + 8 > size) {
        return false;
    }
    *start = kEaGoodOldInodeSize + extra;
    *end = size;
    return true;
}

// A block number is enough and the block is not read. The inode area counts once its magic is
// there, even if the list is empty.
bool CExtEa::HasEa() {
    if (m_host->EaBlock() != 0) {
        return true;
    }
    uint32_t start = 0;
    uint32_t end = 0;
    return InodeArea(&start, &end) && Le32(m_host->EaRecord(), start) == kEaMagic;
}

Result CExtEa::Parse(Area* a) {
    // Entries take at least 20 bytes: this many slots always suffice.
    const uint32_t slots = a->end / 20 + 2;
    if (a->items == nullptr) {
        a->items = static_cast<Item*>(m_pMM->Malloc(sizeof(Item) * slots));
        if (a->items == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        a->room = slots;
    }
    a->count = 0;
    // An area without the magic is an empty list, not an error. The slots are allocated all the
    // same, so SetEa can put a first attribute in.
    if (!a->present) {
        return api::kOk;
    }
    uint32_t off = a->first;
    for (;;) {
        // The list must end in a zero word inside the area; running out of bytes before one means
        // damage.
        if (off + 4 > a->end) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (Le32(a->base, off) == 0) {
            break;
        }
        const uint8_t* e = a->base + off;
        // First the 16 fixed bytes must fit, then the name rounded up to 4: a 5-byte name makes a
        // 24-byte entry. The count test keeps a slot of the array free.
        if (off + kEaEntryBytes > a->end || off + EaEntrySize(e[0]) > a->end ||
            a->count + 1 >= a->room) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        Item& it = a->items[a->count++];
        it.nameLength = e[0];
        it.index = e[1];
        it.name = reinterpret_cast<const char*>(e + kEaEntryBytes);
        it.inum = Le32(e, 4);
        it.valueLength = Le32(e, 8);
        it.value = nullptr;
        const uint32_t offs = Le16(e, 2);
        if (it.inum != 0) {
            // One such value marks the whole area, but parsing goes on so that its names can still
            // be listed.
            a->foreign = true;
        } else if (it.valueLength != 0) {
            // The sum is made in 64 bits, because a damaged 32-bit length could wrap and pass the
            // bound. In the inode area a stored offset of 76 means byte 80.
            const uint64_t at = uint64_t(a->valueBase) + offs;
            if (at + it.valueLength > a->end) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            it.value = a->base + at;
        }
        off += EaEntrySize(e[0]);
    }
    // Values lie after the list and its terminator.
    const uint32_t listEnd = off + 4;
    // This needs a second pass, because the end of the list is known only after the walk. A value
    // that starts before it would overlap the entries.
    for (uint32_t i = 0; i < a->count; ++i) {
        if (a->items[i].value != nullptr && a->items[i].value < a->base + listEnd) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    return api::kOk;
}

// An inode without room for the area gives kOk with `exists` clear, so callers must test the flag
// or rely on the count of 0.
Result CExtEa::LoadInode(Area* a) {
    uint32_t start = 0;
    uint32_t end = 0;
    a->block = false;
    if (!InodeArea(&start, &end)) {
        return api::kOk;
    }
    a->exists = true;
    // This is the host's own record, not a copy, so writing through `base` changes the inode.
    a->base = m_host->EaRecord() + start;
    a->first = 4;
    a->valueBase = 4;
    a->end = end - start;
    a->present = Le32(a->base, 0) == kEaMagic;
    return Parse(a);
}

// No block is kOk with `exists` clear. Otherwise the number, magic, reference count and checksum
// are all checked before any entry is parsed.
Result CExtEa::LoadBlock(Area* a) {
    a->block = true;
    a->number = m_host->EaBlock();
    if (a->number == 0) {
        return api::kOk;
    }
    CUnixSuperBlock* super = m_host->EaSuper();
    // A blocks count of 0 switches the range test off.
    if (super->GetBlocksCount() != 0 && a->number >= super->GetBlocksCount()) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    Result rc = a->ref.Init(super, a->number);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    a->exists = true;
    a->base = a->ref.Data();
    a->end = a->ref->Size();
    a->first = kEaBlockHeaderBytes;
    a->valueBase = 0;
    const uint8_t* h = a->base;
    if (Le32(h, 0) != kEaMagic || Le32(h, 4) == 0) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (m_host->EaChecksums() &&
        Le32(h, 16) != EaBlockChecksum(m_host->EaChecksumSeed(), a->number, h, a->end)) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    a->refcount = Le32(h, 4);
    a->foreign = Le32(h, 8) != 1;
    a->present = true;
    rc = Parse(a);
    return rc;
}

// One attribute with a 3-byte stored name and a 5-byte value in the inode area needs 4 + 4 + 20 +
// 8 = 36 bytes. SetEa compares this with the area's size before it accepts a list.
uint32_t CExtEa::Needed(const Area& a) {
    uint32_t n = a.first + 4;
    for (uint32_t i = 0; i < a.count; ++i) {
        n += EaEntrySize(a.items[i].nameLength) + EaValueSize(a.items[i].valueLength);
    }
    return n;
}

// `out` must not be the area itself, since the items may still point into it. The list must have
// passed Needed, as nothing here checks that entries and values do not meet.
void CExtEa::Serialise(Area* a, uint8_t* out) const {
    // The zeros also supply the list terminator, the padding, the value inode numbers and the
    // fields not set below.
    std::memset(out, 0, a->end);
    if (a->block) {
        PutLe32(out, 0, kEaMagic);
        PutLe32(out, 4, a->refcount);
        PutLe32(out, 8, 1);
    } else {
        PutLe32(out, 0, kEaMagic);
    }
    uint32_t off = a->first;
    uint32_t valueEnd = a->end;
    for (uint32_t i = 0; i < a->count; ++i) {
        const Item& it = a->items[i];
        uint8_t* e = out + off;
        e[0] = it.nameLength;
        e[1] = it.index;
        std::memcpy(e + kEaEntryBytes, it.name, it.nameLength);
        PutLe32(e, 8, it.valueLength);
        if (it.valueLength != 0) {
            valueEnd -= EaValueSize(it.valueLength);
            std::memcpy(out + valueEnd, it.value, it.valueLength);
            // In a 96-byte inode area a single 5-byte value takes 8 bytes from 88 on, and its
            // stored offset is 88 - 4 = 84. Empty values keep offset 0.
            PutLe16(e, 2, uint16_t(valueEnd - a->valueBase));
        }
        // Entries in the inode area keep a hash of 0.
        if (a->block) {
            PutLe32(e, 12,
                    ExtFsEaEntry::CalcHash(it.name, it.nameLength, it.value, it.valueLength));
        }
        off += EaEntrySize(it.nameLength);
    }
    if (a->block) {
        // Comes after the loop because it reads the entry hashes just written.
        PutLe32(out, 12, EaBlockHash(out, a->end));
    }
}

Result CExtEa::StoreInode(Area* a) {
    // Writing straight into the record would overwrite names and values that are still to be
    // copied. If the allocation fails, the record is untouched.
    auto* scratch = static_cast<uint8_t*>(m_pMM->Malloc(a->end));
    if (scratch == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Serialise(a, scratch);
    std::memcpy(a->base, scratch, a->end);
    m_pMM->Free(scratch);
    m_host->EaInodeChanged();
    return api::kOk;
}

Result CExtEa::StoreBlock(Area* a) {
    auto* scratch = static_cast<uint8_t*>(m_pMM->Malloc(a->end));
    if (scratch == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Serialise(a, scratch);
    // The checksum comes last, since it covers the header, the block hash and all entries.
    if (m_host->EaChecksums()) {
        PutLe32(scratch, 16, EaBlockChecksum(m_host->EaChecksumSeed(), a->number, scratch, a->end));
    }
    std::memcpy(a->base, scratch, a->end);
    m_pMM->Free(scratch);
    a->ref.SetDirty(true);
    return api::kOk;
}

// Sets up the block and the inode's link to it but writes no content; StoreBlock must follow. The
// prepared items and their count are left alone.
Result CExtEa::CreateEaBlock(Area* a) {
    CUnixSuperBlock* super = m_host->EaSuper();
    uint64_t block = 0;
    uint64_t count = 0;
    Result rc = super->AllocDiskSpace(1, &block, &count, m_host->EaGoal());
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = a->ref.Init(super, block, true);
    if (rc != api::kOk) {
        // Gives the block back; the host has not been told of it yet, so the inode stays as it
        // was.
        super->ReleaseDiskSpace(block, 1, true);
        return LogError(rc, __LINE__);
    }
    m_host->EaSetBlock(block);
    m_host->EaSetGoal(block + 1);
    m_host->EaBlocksChanged(1);
    m_host->EaInodeChanged();
    a->block = true;
    a->exists = true;
    a->present = true;
    a->number = block;
    a->base = a->ref.Data();
    a->end = a->ref->Size();
    a->first = kEaBlockHeaderBytes;
    a->valueBase = 0;
    a->refcount = 1;
    return api::kOk;
}

// Used for a block with a reference count above 1. The inode swaps one block for another, so its
// block count is not changed. The copy's checksum is stale until StoreBlock writes it.
Result CExtEa::CopyEaBlock(Area* a) {
    if (a->foreign) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    CUnixSuperBlock* super = m_host->EaSuper();
    uint64_t block = 0;
    uint64_t count = 0;
    Result rc = super->AllocDiskSpace(1, &block, &count, m_host->EaGoal());
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    CUnixSmartBlockPtr copy;
    rc = copy.Init(super, block, true);
    if (rc != api::kOk) {
        super->ReleaseDiskSpace(block, 1, true);
        return LogError(rc, __LINE__);
    }
    // The shared block loses this inode: its count drops, its checksum
    // follows.
    uint8_t* old = a->base;
    PutLe32(old, 4, a->refcount - 1);
    if (m_host->EaChecksums()) {
        PutLe32(old, 16, EaBlockChecksum(m_host->EaChecksumSeed(), a->number, old, a->end));
    }
    a->ref.SetDirty(true);
    // The items still point into the old block: the copy takes its bytes
    // and the old reference is kept until the copy is written.
    std::memcpy(copy.Data(), old, a->end);
    PutLe32(copy.Data(), 4, 1);
    copy.SetDirty(true);
    m_host->EaSetBlock(block);
    m_host->EaSetGoal(block + 1);
    m_host->EaInodeChanged();
    // Items of the old block follow it into the copy (the new one points
    // into the caller's buffer and stays).
    const auto inOld = [&](const void* p) {
        return p >= static_cast<const void*>(old) && p < static_cast<const void*>(old + a->end);
    };
    const ptrdiff_t shift = copy.Data() - old;
    for (uint32_t i = 0; i < a->count; ++i) {
        Item& it = a->items[i];
        if (inOld(it.name)) {
            it.name += shift;
        }
        if (it.value != nullptr && inOld(it.value)) {
            it.value += shift;
        }
    }
    a->base = copy.Data();
    a->number = block;
    a->refcount = 1;
    // From here `ref` stands for the copy, so StoreBlock marks the private block dirty and not the
    // shared one.
    rc = a->ref.Init(super, block);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// A shared block only loses one reference and lives on for the other inodes; the last user gives
// the space back. Either way the inode ends up without a block.
Result CExtEa::FreeEaBlock(Area* a) {
    CUnixSuperBlock* super = m_host->EaSuper();
    if (a->refcount > 1) {
        PutLe32(a->base, 4, a->refcount - 1);
        // The reference count is covered by the checksum but not by the hashes, so only the
        // checksum is made anew.
        if (m_host->EaChecksums()) {
            PutLe32(a->base, 16,
                    EaBlockChecksum(m_host->EaChecksumSeed(), a->number, a->base, a->end));
        }
        a->ref.SetDirty(true);
    } else {
        // The reference is let go and the cached block dropped before the space is released, so no
        // old data stays cached for a block that may be given out again.
        a->ref.Close();
        super->DeleteBlockFromCache(a->number);
        const Result rc = super->ReleaseDiskSpace(a->number, 1, true);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // Reached only when the release worked; after a failure the inode still names its block.
    m_host->EaSetBlock(0);
    m_host->EaBlocksChanged(-1);
    m_host->EaInodeChanged();
    return api::kOk;
}

// The area is loaded and parsed again for each call, and the cursor carries only an offset between
// calls. A change to the area in between can move entries away from that offset.
Result CExtEa::ReadEaEntry(ExtFsEaEntry* cursor) {
    Area a;
    Result rc = cursor->inInode ? LoadInode(&a) : LoadBlock(&a);
    if (rc == api::kOk && (!a.exists || !a.present)) {
        rc = api::kErrFailed;
    }
    if (rc == api::kOk) {
        // The entry that starts at the cursor's offset.
        const uint32_t want = cursor->next == 0 ? a.first : cursor->next;
        uint32_t off = a.first;
        uint32_t i = 0;
        while (i < a.count && off < want) {
            off += EaEntrySize(a.items[i].nameLength);
            ++i;
        }
        // This is either the end of the list or an offset that is not the start of an entry.
        if (i >= a.count || off != want) {
            rc = api::kErrFailed;
        } else {
            const Item& it = a.items[i];
            cursor->prefix = ExtFsEaEntry::GetPrefix(it.index, &cursor->prefixLength);
            cursor->name = it.name;
            cursor->nameLength = it.nameLength;
            cursor->nameIndex = it.index;
            cursor->value = it.value;
            // A value held in another inode is reported as empty, with a null pointer.
            cursor->valueLength = it.inum != 0 ? 0 : it.valueLength;
            // In a block the first entry starts at 32; with a 3-byte name it takes 20 bytes, so
            // the next offset is 52.
            cursor->next = off + EaEntrySize(it.nameLength);
            cursor->hash = Le32(a.base, off + 12);
        }
    }
    if (a.items != nullptr) {
        m_pMM->Free(a.items);
    }
    return rc;
}

Result CExtEa::GetEa(const char* name, uint32_t length, void* buffer, uint32_t size,
                     uint32_t* outLength, ExtFsEaEntry* found) {
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (name == nullptr || length == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (buffer == nullptr) {
        return api::kOk;
    }
    Result rc = api::kErrNotFound;
    // The block is read only when the inode area loaded well and lacks the name; a load error
    // replaces kErrNotFound and ends the search.
    for (int pass = 0; pass < 2 && rc == api::kErrNotFound; ++pass) {
        Area a;
        Result lr = pass == 0 ? LoadInode(&a) : LoadBlock(&a);
        if (lr != api::kOk) {
            rc = lr;
        }
        for (uint32_t i = 0; lr == api::kOk && i < a.count; ++i) {
            const Item& it = a.items[i];
            if (!SameName(it.index, it.name, it.nameLength, name, length)) {
                continue;
            }
            if (it.inum != 0) {
                rc = LogError(api::kErrNotSupported, __LINE__);
                break;
            }
            if (outLength != nullptr) {
                *outLength = it.valueLength;
            }
            // The length has been reported by now, so a caller that gets kErrMoreData knows what
            // to allocate: a 4-byte buffer for a 5-byte value returns 5.
            if (size < it.valueLength) {
                if (api::IBaseLog* log = GetLog()) {
                    log->Trace(api::kLogWarning, 0,
                               "GetEa: input buffer size %zx is too little, required %zx",
                               size_t(size), size_t(it.valueLength));
                }
                rc = api::kErrMoreData;
            } else {
                if (it.valueLength != 0) {
                    std::memcpy(buffer, it.value, it.valueLength);
                }
                if (api::IBaseLog* log = GetLog()) {
                    log->Trace(kTrace, kIndent, "Found Ea -> Ok. len %zx", size_t(it.valueLength));
                }
                rc = api::kOk;
            }
            if (found != nullptr) {
                found->prefix = ExtFsEaEntry::GetPrefix(it.index, &found->prefixLength);
                found->name = nullptr;  // the area is gone after the call
                found->nameLength = it.nameLength;
                found->nameIndex = it.index;
                found->valueLength = it.valueLength;
                found->inInode = pass == 0 ? 1 : 0;
            }
            break;
        }
        if (a.items != nullptr) {
            m_pMM->Free(a.items);
        }
    }
    if (rc == api::kErrNotFound) {
        if (api::IBaseLog* log = GetLog()) {
            // The name need not be zero-terminated, so the precision bounds it; one of 255 bytes
            // or more is logged as empty.
            log->Trace(kTrace, kIndent, "GetEa: not found '%.*s'", length < 255 ? int(length) : 0,
                       name);
        }
    }
    return rc;
}

// Writes full names, each ended by a zero byte, those of the inode area first. The total keeps
// counting past the end of the buffer, so `outLength` gives the size needed when both areas load.
Result CExtEa::ListEa(void* buffer, uint32_t size, uint32_t* outLength) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    Result rc = api::kOk;
    for (int pass = 0; pass < 2; ++pass) {
        Area a;
        const Result lr = pass == 0 ? LoadInode(&a) : LoadBlock(&a);
        for (uint32_t i = 0; lr == api::kOk && i < a.count; ++i) {
            const Item& it = a.items[i];
            uint8_t prefixLength = 0;
            const char* prefix = ExtFsEaEntry::GetPrefix(it.index, &prefixLength);
            // "user.abc" needs 5 + 3 + 1 = 9 bytes.
            const uint32_t need = uint32_t(prefixLength) + it.nameLength + 1;
            if (out != nullptr && total + need <= size) {
                std::memcpy(out + total, prefix, prefixLength);
                std::memcpy(out + total + prefixLength, it.name, it.nameLength);
                out[total + need - 1] = 0;
            } else if (rc == api::kOk) {
                if (api::IBaseLog* log = GetLog()) {
                    log->Error(int32_t(api::kErrMoreData), kSource, uint64_t(__LINE__),
                               "ListEa: input buffer size %zx is too little", size_t(size));
                }
                rc = api::kErrMoreData;
            }
            total += need;
        }
        if (a.items != nullptr) {
            m_pMM->Free(a.items);
        }
        if (lr != api::kOk) {
            rc = lr;
            break;
        }
    }
    if (outLength != nullptr) {
        *outLength = total;
    }
    return rc;
}

Result CExtEa::SetEa(const char* name, uint32_t length, const void* value, uint32_t size,
                     uint32_t flags, bool inodeOnly) {
    // A name ending in '.' may be a bare prefix such as "user.", and a zero byte inside a name
    // would split it in the output of ListEa.
    if (name == nullptr || length == 0 || name[length - 1] == '.' ||
        std::memchr(name, 0, length) != nullptr) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    uint8_t index = 0;
    uint32_t skip = 0;
    ExtFsEaEntry::SplitName(name, length, &index, &skip);
    if (length - skip > kMaxNameLength) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    CUnixSuperBlock* super = m_host->EaSuper();
    // This bound also keeps the sums in Needed from wrapping: a size of 0xFFFFFFFF would round to
    // 0 in EaValueSize.
    if (size > super->GetBlockSize() || (size != 0 && value == nullptr)) {
        return LogError(size != 0 && value == nullptr ? api::kErrInvalid : api::kErrFormatLimit,
                        __LINE__);
    }
    if (flags > kEaReplace) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTrace, kIndent, "SetEa: i=%llx, name='%.*s', len=%zx, bytes=%zx, flags=%zx",
                   (unsigned long long)m_host->EaInodeNumber(), int(length), name, size_t(length),
                   size_t(size), size_t(flags));
    }

    Area in;
    Area blk;
    // Both areas must load before anything is changed, so a damaged block also refuses a change to
    // an attribute in the inode record.
    Result rc = LoadInode(&in);
    if (rc == api::kOk) {
        rc = LoadBlock(&blk);
    }
    Area* where = nullptr;
    uint32_t at = 0;
    for (Area* a : {&in, &blk}) {
        for (uint32_t i = 0; rc == api::kOk && where == nullptr && i < a->count; ++i) {
            if (SameName(a->items[i].index, a->items[i].name, a->items[i].nameLength, name,
                         length)) {
                where = a;
                at = i;
            }
        }
    }
    if (rc == api::kOk) {
        if (where == nullptr && flags == kEaReplace) {
            rc = api::kErrNotFound;
        } else if (where != nullptr && flags == kEaCreate) {
            rc = api::kErrExists;
        } else if (where == &blk && inodeOnly) {
            rc = api::kErrNotFound;
        } else if (where != nullptr && where->foreign) {
            rc = LogError(api::kErrNotSupported, __LINE__);
        }
    }
    // Size 0 removes only a name that was found; for a new name it adds an attribute with an empty
    // value.
    const bool remove = where != nullptr && size == 0;
    // Points into the caller's name and value, which are copied only when the area is serialised.
    const Item added{
        index, uint8_t(length - skip), name + skip, size, static_cast<const uint8_t*>(value), 0};

    // The lists as they will be: the old entry out, the new one in.
    if (rc == api::kOk && where != nullptr) {
        // Only the list changes here. Needed then counts the old entry's space as free, so a new
        // value can take its place.
        std::memmove(&where->items[at], &where->items[at + 1],
                     sizeof(Item) * (where->count - at - 1));
        --where->count;
    }
    Area* target = nullptr;
    if (rc == api::kOk && !remove) {
        // The inode area is tried first, wherever the attribute was before. The new item is
        // appended, since this area is not kept sorted, and taken off again if it does not fit.
        if (in.exists && !in.foreign && in.count + 1 < in.room) {
            in.items[in.count++] = added;
            if (Needed(in) <= in.end) {
                target = &in;
            } else {
                --in.count;
            }
        }
        if (target == nullptr && !inodeOnly && !blk.foreign) {
            // Describes a block that does not exist yet, so the fit can be judged before disk
            // space is taken. Two slots satisfy the room test for one item.
            if (!blk.exists) {
                blk.end = super->GetBlockSize();
                blk.first = kEaBlockHeaderBytes;
                blk.items = static_cast<Item*>(m_pMM->Malloc(sizeof(Item) * 2));
                blk.room = blk.items != nullptr ? 2 : 0;
            }
            if (blk.count + 1 < blk.room) {
                // Sorted as the kernel searches a block: index, length, name.
                uint32_t pos = 0;
                while (pos < blk.count) {
                    const Item& o = blk.items[pos];
                    // Length goes before text: with the same index, "b" sorts ahead of "aa".
                    const int c = o.index != added.index ? int(o.index) - int(added.index)
                                  : o.nameLength != added.nameLength
                                      ? int(o.nameLength) - int(added.nameLength)
                                      : std::memcmp(o.name, added.name, added.nameLength);
                    if (c > 0) {
                        break;
                    }
                    ++pos;
                }
                std::memmove(&blk.items[pos + 1], &blk.items[pos],
                             sizeof(Item) * (blk.count - pos));
                blk.items[pos] = added;
                ++blk.count;
                if (Needed(blk) <= blk.end) {
                    target = &blk;
                } else {
                    // Undoes the insertion, so the list is again what the block will hold.
                    std::memmove(&blk.items[pos], &blk.items[pos + 1],
                                 sizeof(Item) * (blk.count - pos - 1));
                    --blk.count;
                }
            } else if (blk.items == nullptr) {
                rc = LogError(api::kErrNoMemory, __LINE__);
            }
        }
        if (rc == api::kOk && target == nullptr) {
            rc = LogError(api::kErrFormatLimit, __LINE__);
        }
    }

    // The block is made private (or created) before anything is written,
    // so a failure there leaves both areas as they were.
    const bool blockChanges = rc == api::kOk && (target == &blk || where == &blk);
    const bool blockEmptied = blockChanges && blk.count == 0;
    // A block left without entries is not copied first, because FreeEaBlock deals with shared
    // blocks itself.
    if (blockChanges && !blockEmptied) {
        if (!blk.exists) {
            rc = CreateEaBlock(&blk);
        } else if (blk.refcount > 1) {
            rc = CopyEaBlock(&blk);
        }
    }
    // When an attribute moves between areas, both this test and the next one hold: one area is
    // written without it and the other with it.
    if (rc == api::kOk && (target == &in || where == &in)) {
        rc = StoreInode(&in);
    }
    if (rc == api::kOk && blockChanges) {
        rc = blockEmptied ? FreeEaBlock(&blk) : StoreBlock(&blk);
    }
    // Every return above comes before the loads, so this one place frees both lists, after success
    // and failure alike.
    if (in.items != nullptr) {
        m_pMM->Free(in.items);
    }
    if (blk.items != nullptr) {
        m_pMM->Free(blk.items);
    }
    return rc;
}

}  // namespace VOZD::ExtFS2
