/*
 * Reads the inodes of a Btrfs file tree: their attributes, extended attributes, block mappings and
 * data. Init opens the tree and keeps a copy of the inode item, from which the attribute calls
 * answer without a search. The other calls search the inode's tree and share its cursor, so a
 * pointer gained from one search must be finished with before the next. Directory names and
 * extended attributes are both found by FindNamedEntry, while file reads hand the extents one by
 * one to ReadExtent over a buffer that was zeroed first.
 */
#include "vozd/src/btrfs/btrfs_inode.h"

#include <cstring>

#include "vozd/src/btrfs/btrfs_extent.h"
#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/checksum.h"

namespace VOZD::Btrfs {

namespace {

constexpr uint32_t kDirItemHeader = 30;
constexpr uint32_t kExtentInlineHeader = kFileExtentInlineHeader;
constexpr uint32_t kExtentRegularSize = kFileExtentRegularSize;

// Seconds and nanoseconds since 1970 as 100 ns since 1601; before 1601: 0.
uint64_t FrameworkTime(const uint8_t* p) {
    const int64_t seconds = int64_t(Le64(p));
    const uint32_t nanoseconds = Le32(p + 8);
    constexpr int64_t kEpochSeconds = 11644473600;
    // The bounds keep both the sum and the multiplication from overflowing; a time too late for
    // the result gives 0 as well. As an example, 1 second and 500 ns give 11644473601 * 10000000 +
    // 5 = 116444736010000005.
    if (seconds < -kEpochSeconds || seconds > (INT64_MAX / 10000000) - kEpochSeconds) {
        return 0;
    }
    return uint64_t(seconds + kEpochSeconds) * 10000000u + nanoseconds / 100;
}

// The entry of that name among the items of (objectid, type, hash of the
// name): entries of one hash share the item, one after another.
Result FindNamedEntry(CBtrFsTree* tree, uint64_t objectid, uint8_t type, const char* name,
                      uint32_t length, const uint8_t** found) {
    // On success the entry found points into the tree's item, so the caller copies what it needs
    // before the tree is searched again.
    if (tree == nullptr || (name == nullptr && length != 0)) {
        return api::kErrInvalid;
    }
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    const Result rc = tree->GetLeafItemPtr(
        CBtrFsTreeKey(objectid, type, NameHash(name, length), 0x13), &data, &item);
    // No item for the hash and no matching name within an item both come out as kErrNotFound, so
    // callers have one code to test for.
    if (rc == api::kErrNothing) {
        return api::kErrNotFound;
    }
    if (rc != api::kOk) {
        return rc;
    }
    const uint32_t size = item->DataSize();
    uint32_t pos = 0;
    while (pos < size) {
        // The header must fit before its length fields are read, and the whole entry must fit
        // before its name is compared.
        if (size - pos < kDirItemHeader) {
            return api::kErrInconsistent;
        }
        const uint8_t* entry = data + pos;
        const uint32_t nameLength = Le16(entry + 27);
        const uint32_t dataLength = Le16(entry + 25);
        if (uint64_t(kDirItemHeader) + nameLength + dataLength > size - pos) {
            return api::kErrInconsistent;
        }
        // Different names can share a hash, so only equal length and bytes count as a match.
        if (nameLength == length && std::memcmp(entry + kDirItemHeader, name, length) == 0) {
            *found = entry;
            return api::kOk;
        }
        // An entry is its header, the name and then the data: with a 5-byte name and 10 bytes of
        // data the next one starts 45 bytes on.
        pos += kDirItemHeader + nameLength + dataLength;
    }
    return api::kErrNotFound;
}

}  // namespace

uint32_t NameHash(const char* name, uint32_t length) {
    return crc32c(~1u, name, length);
}

Result LookupName(CBtrFsTree* tree, uint64_t dir, const char* name, uint32_t length,
                  BtrFsKey* location, uint8_t* type) {
    const uint8_t* entry = nullptr;
    const Result rc = FindNamedEntry(tree, dir, kTypeDirItem, name, length, &entry);
    if (rc != api::kOk) {
        return rc;
    }
    // The entry begins with the key of what it names, and its type is the last byte of the 30-byte
    // header. Either output may be null.
    if (location != nullptr) {
        *location = BtrFsKey::From(entry);
    }
    if (type != nullptr) {
        *type = entry[29];
    }
    return api::kOk;
}

CBtrFsInode::CBtrFsInode(CBtrFsSuperBlock* super, uint64_t number) : CUnixInode(super, number) {}

CBtrFsInode::~CBtrFsInode() {
    // The tree is null when Init was not run or failed before opening one. This close pairs with
    // the OpenTree in Init.
    if (m_pTree != nullptr) {
        BtrSuper()->TreeManager()->CloseTree(m_pTree);
    }
}

CBtrFsSuperBlock* CBtrFsInode::BtrSuper() const {
    return static_cast<CBtrFsSuperBlock*>(m_pSuper);
}

Result CBtrFsInode::Init() {
    CBtrFsSuperBlock* super = BtrSuper();
    if (super->TreeManager() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The id 0x0101000000000100 splits into tree 257 and inode 256.
    const uint64_t treeId = Id() >> 48;
    m_ino = Id() & kInodeMask;
    Result rc = super->TreeManager()->OpenTree(treeId == 0 ? kFsTreeId : treeId, &m_pTree);
    if (rc != api::kOk) {
        return rc;
    }
    size_t copied = 0;
    rc = m_pTree->GetLeafItem(CBtrFsTreeKey(m_ino, kTypeInodeItem, 0, 0x13), m_item, sizeof(m_item),
                              &copied, nullptr);
    // An inode that is asked for but has no item counts as damage, not as a plain miss.
    if (rc == api::kErrNothing) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (rc != api::kOk) {
        return rc;
    }
    // The getters read m_item at fixed offsets without further checks. The last field, the
    // creation time, takes 12 bytes from 148 and so ends exactly at 160.
    if (copied < kInodeItemSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint16_t kind = GetMode() & kModeTypeMask;
    return kind == kModeRegular || kind == kModeSymLink ? ScanExtents() : api::kOk;
}

// Walks the extent items in order. The first one alone decides m_inline, while the walk goes on
// until a compressed one settles m_compressed, so an uncompressed file has all its items visited.
Result CBtrFsInode::ScanExtents() {
    m_inline = false;
    m_compressed = false;
    m_pTree->StartEnum(kKeyObjectId | kKeyType, m_ino, kTypeExtentData);
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    Result rc;
    for (bool first = true; (rc = m_pTree->EnumNextPtr(&data, &item)) == api::kOk; first = false) {
        // A damaged item is reported by the read that meets it; the inode
        // itself still opens.
        if (item->DataSize() < kExtentInlineHeader) {
            break;
        }
        if (first) {
            m_inline = data[20] == kExtentInline;
        }
        if (data[16] != kCompressionNone) {
            m_compressed = true;
            break;
        }
    }
    // Leaving the loop by break keeps rc at kOk, and kErrNothing is the normal end of the items;
    // other codes are real failures and make Init fail.
    return rc == api::kOk || rc == api::kErrNothing ? api::kOk : rc;
}

uint64_t CBtrFsInode::GetAllocatedBlocks(bool fork) const {
    // The item counts bytes; a remainder smaller than a sector is dropped.
    return fork ? 0 : Le64(m_item + 24) / BtrSuper()->SectorSize();
}

Result CBtrFsInode::GetObjectInfo(FileInfo* info, bool clearFirst) const {
    if (info == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (clearFirst) {
        std::memset(info, 0, sizeof(*info));
    }
    info->objectId = Id();
    info->dataSize = GetSize(false);
    info->allocatedSize = Le64(m_item + 24);
    // The record has 16 bits for the link count, so 70000 links are given as 65535 instead of
    // wrapping to 4464.
    info->links = uint16_t(GetLinksCount() > 0xFFFF ? 0xFFFF : GetLinksCount());
    info->uid = Le32(m_item + 44);
    info->gid = Le32(m_item + 48);
    info->mode = GetMode();
    info->device = uint32_t(Le64(m_item + 56));
    // Each stored time takes 12 bytes, 8 of seconds and 4 of nanoseconds, hence the steps between
    // these offsets.
    info->accessTime = FrameworkTime(m_item + 112);
    info->changeTime = FrameworkTime(m_item + 124);
    info->writeTime = FrameworkTime(m_item + 136);
    info->creationTime = FrameworkTime(m_item + 148);
    return api::kOk;
}

Result CBtrFsInode::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                          uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (name == nullptr || nameLength == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint8_t* entry = nullptr;
    const Result rc = FindNamedEntry(m_pTree, m_ino, kTypeXattrItem, name, nameLength, &entry);
    if (rc != api::kOk) {
        // A missing attribute is an ordinary answer and goes unlogged; only damage is logged.
        return rc == api::kErrInconsistent ? LogError(rc, __LINE__) : rc;
    }
    const uint32_t valueLength = Le16(entry + 25);
    // The length is set before the buffer is looked at, so a caller told kErrMoreData knows how
    // much to provide. Nothing is copied in that case.
    if (length != nullptr) {
        *length = valueLength;
    }
    if (buffer == nullptr) {
        return api::kOk;
    }
    if (size < valueLength) {
        return api::kErrMoreData;
    }
    // The value follows directly after the name within the entry.
    std::memcpy(buffer, entry + kDirItemHeader + nameLength, valueLength);
    return api::kOk;
}

// Adds up the space for all names while copying those that fit. Names of 4 and 6 characters need 5
// + 7 = 12 bytes: a buffer of 10 gets the first name only, the length is given as 12 and the
// result is kErrMoreData.
Result CBtrFsInode::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    Result result = api::kOk;
    m_pTree->StartEnum(kKeyObjectId | kKeyType, m_ino, kTypeXattrItem);
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    Result rc;
    while ((rc = m_pTree->EnumNextPtr(&data, &item)) == api::kOk) {
        const uint32_t itemSize = item->DataSize();
        for (uint32_t pos = 0; pos < itemSize;) {
            const uint8_t* entry = data + pos;
            if (itemSize - pos < kDirItemHeader ||
                uint64_t(kDirItemHeader) + Le16(entry + 27) + Le16(entry + 25) > itemSize - pos) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            const uint32_t nameLength = Le16(entry + 27);
            if (out != nullptr && total + nameLength + 1 <= size) {
                std::memcpy(out + total, entry + kDirItemHeader, nameLength);
                out[total + nameLength] = 0;
            } else {
                result = api::kErrMoreData;
            }
            // The total grows for a name that did not fit too. It then exceeds the buffer size, so
            // no later, shorter name is stored after a gap.
            total += nameLength + 1;
            pos += kDirItemHeader + nameLength + Le16(entry + 25);
        }
    }
    // The enumeration ends with kErrNothing. On any other code the caller's length is left
    // untouched.
    if (rc != api::kErrNothing) {
        return rc;
    }
    if (length != nullptr) {
        *length = total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
    }
    // Without a buffer the call only asks for the length, so the kErrMoreData collected above is
    // dropped.
    return out == nullptr ? api::kOk : result;
}

// Maps a run of file blocks to device blocks. The outputs start as one hole of `count` blocks, and
// each path below only narrows or replaces that answer; the caller asks again for what lies beyond
// the returned length.
Result CBtrFsInode::LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                               bool fork, bool allocate, bool* unwritten, uint64_t* base) {
    if (physical == nullptr || length == nullptr || count == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (allocate) {
        return api::kErrReadOnly;
    }
    if (fork) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    const uint32_t sector = BtrSuper()->SectorSize();
    *physical = kUnixHole;
    *length = count;
    if (unwritten != nullptr) {
        *unwritten = false;
    }
    if (base != nullptr) {
        *base = kUnixHole;
    }
    // The byte position would not fit in 64 bits, so the whole run is reported as a hole.
    if (first > UINT64_MAX / sector) {
        return api::kOk;
    }
    const uint64_t pos = first * sector;
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    Result rc =
        m_pTree->GetLeafItemPtr(CBtrFsTreeKey(m_ino, kTypeExtentData, pos, 0x07), &data, &item);
    // The second search is made only when the first finds nothing. It may give an item that starts
    // after the position, which the loop below takes as the end of a hole.
    if (rc == api::kErrNothing) {
        rc =
            m_pTree->GetLeafItemPtr(CBtrFsTreeKey(m_ino, kTypeExtentData, pos, 0x0B), &data, &item);
    }
    // Up to the next extent, when the one found does not cover the position.
    auto holeUntil = [&](uint64_t next) {
        // Rounded up to whole sectors: with 4096-byte sectors, position 8192 and the next extent
        // at 20480, the hole is 3 blocks, or fewer if `count` is smaller.
        const uint64_t blocks = (next - pos + sector - 1) / sector;
        *length = blocks < count ? blocks : count;
        return api::kOk;
    };
    while (rc == api::kOk) {
        const BtrFsKey key = item->Key();
        // The cursor has run into another inode or item type, so no extent follows and the hole
        // covers the whole request.
        if (key.objectid != m_ino || key.type != kTypeExtentData) {
            break;
        }
        if (key.offset > pos) {
            return holeUntil(key.offset);
        }
        const uint32_t size = item->DataSize();
        if (size < kExtentInlineHeader) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (data[20] == kExtentInline) {
            return LogError(api::kErrNotSupported, __LINE__);  // no blocks of its own
        }
        // The fields from offset 21 on exist only in the longer item, so its size is checked
        // before they are read.
        if (data[20] > kExtentPrealloc || size < kExtentRegularSize) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        const uint64_t bytes = Le64(data + 45);
        if (key.offset + bytes < key.offset) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (key.offset + bytes > pos) {
            const uint64_t diskStart = Le64(data + 21);
            const uint64_t blocks = (key.offset + bytes - pos + sector - 1) / sector;
            *length = blocks < count ? blocks : count;
            // Disk address zero marks a hole stored as an extent. It is tested before compression,
            // so such an extent is mapped as a hole whatever its compression byte says.
            if (diskStart == 0) {
                return api::kOk;
            }
            if (data[16] != 0) {
                return LogError(api::kErrNotSupported, __LINE__);  // compressed
            }
            const uint64_t extentOffset = Le64(data + 37);
            const uint64_t diskLength = Le64(data + 29);
            // The file's part must lie within the disk extent; the subtraction is made only after
            // the offset is known not to exceed the length.
            if (extentOffset > diskLength || bytes > diskLength - extentOffset) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            uint64_t device = 0;
            // The disk extent is mapped from its start, and the offset into it is added
            // afterwards, so `base` gets the extent's first block and not the first one asked for.
            rc = BtrSuper()->Lbo2Vbo(diskStart, diskLength, &device);
            if (rc != api::kOk) {
                return rc;
            }
            // With 4096-byte sectors, a device address of 1048576, an extent offset of 8192 and a
            // position 4096 bytes into the file extent, `base` is 256 and the block is 256 + 2 + 1
            // = 259.
            if (base != nullptr) {
                *base = device / sector;
            }
            *physical = (device + extentOffset + (pos - key.offset)) / sector;
            if (unwritten != nullptr) {
                *unwritten = data[20] == kExtentPrealloc;
            }
            return api::kOk;
        }
        // The extent ends at or before the position, so the next item decides: it covers the
        // position, or it bounds the hole.
        rc = m_pTree->FindNextLeaf(nullptr);
        if (rc == api::kOk) {
            rc = m_pTree->CurrentPtr(&data, &item);
        }
    }
    return rc == api::kErrNothing || rc == api::kOk ? api::kOk : rc;
}

Result CBtrFsInode::ReadExtent(const uint8_t* data, const CLeafItem* item, uint64_t start,
                               uint64_t end, uint8_t* out) {
    CBtrFsSuperBlock* super = BtrSuper();
    CBtrfsExtentFactory factory(super->GetMemMgr(), super->GetLog());
    IExtent* extent = nullptr;
    Result rc = factory.makeExtent(data, item, super, &extent);
    if (rc != api::kOk) {
        return rc;
    }
    // The extent's file range starts at its key's offset.
    const uint64_t first = item->Key().offset;
    const uint64_t size = extent->GetUncompressedSize();
    if (first + size < first) {
        extent->Destroy();
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // For an extent at 4096 of 8192 bytes and a request from 6000 to 20000, the overlap is 6000 to
    // 12288: 6288 bytes are read from 1904 within the extent to the start of `out`. Without an
    // overlap nothing is read.
    const uint64_t from = first > start ? first : start;
    const uint64_t to = first + size < end ? first + size : end;
    if (from < to) {
        size_t got = 0;
        rc = extent->GetData(out + (from - start), size_t(to - from), from - first, &got);
        // A short read is an error, as the rest would otherwise pass for zeros of the file.
        if (rc == api::kOk && got != to - from) {
            rc = LogError(api::kErrInconsistent, __LINE__);
        }
    }
    // Reached on success and on a failed read alike, so the extent never outlives this call.
    extent->Destroy();
    return rc;
}

Result CBtrFsInode::ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length,
                                  bool write, bool fork) {
    if (done == nullptr || (buffer == nullptr && length != 0)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *done = 0;
    if (write) {
        return api::kErrReadOnly;
    }
    if (fork) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    const uint64_t size = GetSize(false);
    // Reading at or past the end of the file succeeds with zero bytes done.
    if (offset >= size || length == 0) {
        return api::kOk;
    }
    // Comparing with the bytes left keeps offset + length from overflowing. In a file of 10000
    // bytes, a read of 4096 at 8000 ends at 10000 and gives 2000 bytes.
    const uint64_t end = size - offset < length ? size : offset + length;
    auto* out = static_cast<uint8_t*>(buffer);
    // Gaps between extents (no-holes) read as zeros.
    std::memset(out, 0, size_t(end - offset));
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    Result rc =
        m_pTree->GetLeafItemPtr(CBtrFsTreeKey(m_ino, kTypeExtentData, offset, 0x07), &data, &item);
    // As in LoadBlocks, the item found may start after the offset; the bytes before it then stay
    // zero.
    if (rc == api::kErrNothing) {
        rc = m_pTree->GetLeafItemPtr(CBtrFsTreeKey(m_ino, kTypeExtentData, offset, 0x0B), &data,
                                     &item);
    }
    while (rc == api::kOk) {
        const BtrFsKey key = item->Key();
        if (key.objectid != m_ino || key.type != kTypeExtentData || key.offset >= end) {
            break;
        }
        rc = ReadExtent(data, item, offset, end, out);
        if (rc != api::kOk) {
            return rc;
        }
        // ReadExtent has destroyed its extent by now, so the cursor may move on to the next item.
        rc = m_pTree->FindNextLeaf(nullptr);
        if (rc == api::kOk) {
            rc = m_pTree->CurrentPtr(&data, &item);
        }
    }
    // Running out of items is a normal end. On failure `done` stays 0, even if earlier extents
    // have already been copied to the buffer.
    if (rc != api::kOk && rc != api::kErrNothing) {
        return rc;
    }
    *done = size_t(end - offset);
    return api::kOk;
}

}  // namespace VOZD::Btrfs
