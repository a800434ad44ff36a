// Inodes, the inode cache and the file object of the Unix-like drivers.
#include "vozd/src/unixfs/unix_inode.h"

#include <algorithm>
#include <cstring>

#include "core/api/result.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD {

namespace {

// Source tags for the error log. CUnixInode reports under the first and CUnixFile under the
// second, so the line number logged with a tag tells which class failed and where.
constexpr const char kInodeSource[] = "voz/vozd/src/unixfs/unixinode";
constexpr const char kFileSource[] = "voz/vozd/src/unixfs/unixfile";

// Hands the code back unchanged, which lets callers log and return in one expression. A null log
// only drops the message and the code still comes back.
Result LogTo(api::IBaseLog* log, const char* source, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), source, uint64_t(line));
    }
    return code;
}

// Rounds up without adding to `bytes` first, so sizes close to the 64-bit limit do not wrap. With
// shift 12, 8192 gives 2 and 8193 gives 2 + 1 = 3.
uint64_t CeilBlocks(uint64_t bytes, uint8_t shift) {
    return (bytes >> shift) + ((bytes & ((uint64_t{1} << shift) - 1)) != 0 ? 1 : 0);
}

}  // namespace

// --- Inode cache ---------------------------------------------------------------

CUnixInode* CUnixSuperBlock::FindCachedInode(uint64_t number) const {
    const rb_node* node = m_pInodeCache;
    while (node != nullptr) {
        const uint64_t key = static_cast<const UnixInodeNode*>(node)->key;
        if (number == key) {
            return static_cast<const UnixInodeNode*>(node)->owner;
        }
        node = number < key ? node->rb_left : node->rb_right;
    }
    return nullptr;
}

// Equal numbers are not rejected but go to the right subtree, where a lookup would still stop at
// the older entry. Look the number up with FindCachedInode before inserting.
void CUnixSuperBlock::InsertCachedInode(CUnixInode* inode) {
    const uint64_t number = inode->m_node.key;
    rb_node* parent = nullptr;
    rb_node** slot = &m_pInodeCache;
    // `slot` points at the link to be filled rather than at a node, so an empty tree needs no
    // special case: the root pointer itself is then the slot.
    while (*slot != nullptr) {
        parent = *slot;
        slot = number < static_cast<UnixInodeNode*>(parent)->key ? &parent->rb_left
                                                                 : &parent->rb_right;
    }
    inode->m_node.link(parent, slot);
    inode->m_node.insert_color(&m_pInodeCache);
}

void CUnixSuperBlock::RemoveCachedInode(CUnixInode* inode) {
    // Release calls this for an inode whether or not it was ever inserted, and removing a node
    // that is in no tree would damage the links of others.
    if (inode->m_node.is_detached()) {
        return;
    }
    inode->m_node.remove(&m_pInodeCache);
    // Marks the node as outside the tree again, which is what makes a second removal a no-op.
    inode->m_node.set_detached();
}

void CUnixSuperBlock::DestroyCachedInodes() {
    // Starts again from the first node each time, because the previous one has been freed and the
    // tree rebalanced. Reference counts and dirty flags are not looked at: changes must be flushed
    // before, and no object may use its inode afterwards.
    while (m_pInodeCache != nullptr) {
        CUnixInode* inode = CUnixInode::FromCacheNode(rb_node::first(m_pInodeCache));
        RemoveCachedInode(inode);
        inode->Destroy();
    }
}

// Goes through the cache in order of inode number and stops at the first failure, so the inodes
// after the failing one stay unflushed by this call.
Result CUnixSuperBlock::FlushInodes() {
    for (rb_node* n = rb_node::first(m_pInodeCache); n != nullptr; n = n->next()) {
        const Result rc = CUnixInode::FromCacheNode(n)->Flush();
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

// --- CUnixInode ----------------------------------------------------------------

CUnixInode::CUnixInode(CUnixSuperBlock* super, uint64_t number)
    : UMemBased(super->GetMemMgr()), m_pSuper(super) {
    // The node starts outside the tree. The key and the owner must be set before
    // InsertCachedInode, which sorts by the key, while lookups return the owner.
    m_node.set_detached();
    m_node.key = number;
    m_node.owner = this;
}

Result CUnixInode::LogError(Result code, int line) const {
    return LogTo(GetLog(), kInodeSource, code, line);
}

// Frees the object itself, so nothing may touch the inode after this call. The cast is needed
// because the method is const.
void CUnixInode::Destroy() const {
    delete const_cast<CUnixInode*>(this);
}

uint64_t CUnixInode::GetAllocatedSize(bool fork) const {
    return GetAllocatedBlocks(fork) << m_pSuper->GetBlockShift();
}

void CUnixInode::Release() {
    // A release at count zero is ignored instead of wrapping the counter. Only the call that takes
    // the count from 1 to 0 goes on to the teardown below.
    if (m_refCount == 0 || --m_refCount != 0) {
        return;
    }
    if (m_deleteOnClose && GetLinksCount() == 0) {
        // Unlinked while open elsewhere: the space goes back now that
        // nobody reads it any more.
        m_refCount = 1;
        // Release has no result to return, so a failure here is only logged and the teardown
        // continues.
        const Result rc = m_pSuper->UnlinkInode(this);
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
        }
        m_refCount = 0;
    }
    // Tested after the unlink step, so whatever that step leaves dirty is written as well.
    if (m_dirty) {
        // No object holds it any more (an Unlink's own reference): what
        // changed goes to its table now, or it would be lost.
        const Result rc = Flush();
        if (rc != api::kOk) {
            LogError(rc, __LINE__);
        }
    }
    // The tree node is a member of the inode. It has to leave the tree before the memory goes, or
    // the cache would keep a link to freed memory.
    m_pSuper->RemoveCachedInode(this);
    Destroy();
}

// Wraps the overload with separate outputs and packs its answer into one extent. The extent is
// cleared first, so even after a failure it holds the inode's id and the requested first block and
// no stale data. The result is passed on without logging.
Result CUnixInode::LoadBlocks(uint64_t first, uint64_t count, CUnixExtent* extent, bool fork,
                              bool allocate, uint64_t* base) {
    if (extent == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    std::memset(extent, 0, sizeof(*extent));
    extent->objectId = Id();
    extent->logical = first;
    bool unwritten = false;
    const Result rc = LoadBlocks(first, count, &extent->physical, &extent->count, fork, allocate,
                                 &unwritten, base);
    extent->unwritten = unwritten ? 1 : 0;
    return rc;
}

Result CUnixInode::SetSize(uint64_t size, bool fork) {
    const uint64_t current = GetSize(fork);
    // An equal size is a shortcut only while the size is settled. Otherwise the call goes on, so
    // that blocks reserved past the end for a pending size can be cut.
    if (current == size && m_sizeSettled) {
        return api::kOk;
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(16, 6, "CUnixInode::SetSize r=%llx: %llx -> %llx",
                   static_cast<unsigned long long>(Id()), static_cast<unsigned long long>(current),
                   static_cast<unsigned long long>(size));
    }
    const uint8_t shift = m_pSuper->GetBlockShift();
    const uint64_t blocks = CeilBlocks(size, shift);
    // Block counts are limited to 32 bits. With 4096-byte blocks the largest accepted size is 2^44
    // - 4096 bytes.
    if (blocks > UINT32_MAX) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = api::kOk;
    // A fork's size is left entirely to SetForkSize; the truncation and pending-size steps below
    // concern the main data only.
    if (fork) {
        rc = SetForkSize(size);
        return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
    }
    // Blocks are cut only when the block count drops. With 4096-byte blocks, going from 10000 to
    // 9000 bytes stays at 3 blocks and changes just the value, while 5000 bytes truncates to 2.
    // With an unsettled pending size of 20000 (5 blocks), setting 10000 truncates to 3 even if the
    // current size already is 10000.
    if (blocks < CeilBlocks(current, shift) ||
        (!m_sizeSettled && blocks < CeilBlocks(m_pendingSize, shift))) {
        rc = Truncate(blocks);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    // Comes after Truncate, so a failed truncation returns with the recorded size unchanged.
    rc = SetSizeValue(size);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_sizeSettled = true;
    m_pendingSize = size;
    return api::kOk;
}

// Releases the listed blocks in contiguous runs to save calls, skipping zero entries, then clears
// the list. For 5, 6, 7, 0, 9 it releases 3 blocks from 5 and 1 block from 9. A null list is
// accepted only with a count of zero.
Result CUnixInode::FreeBlocks(uint32_t* blocks, uint32_t count, bool flag) {
    if (blocks == nullptr) {
        return count == 0 ? api::kOk : LogError(api::kErrInvalid, __LINE__);
    }
    uint32_t i = 0;
    while (i < count) {
        if (blocks[i] == 0) {
            ++i;
            continue;
        }
        const uint32_t first = blocks[i];
        uint32_t run = 1;
        // The test for zero also ends a run at the top of the 32-bit range, where `first + run`
        // wraps to 0 and would otherwise match an empty entry.
        while (i + run < count && blocks[i + run] != 0 && blocks[i + run] == first + run) {
            ++run;
        }
        const Result rc = m_pSuper->ReleaseDiskSpace(first, run, flag);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        i += run;
    }
    std::memset(blocks, 0, size_t(count) * sizeof(uint32_t));
    return api::kOk;
}

// Reads each extended attribute and writes it to the trace log. Only running out of memory is
// reported as an error; attributes that cannot be listed or read are passed over.
Result CUnixInode::TestEa() {
    api::IBaseMemoryManager* mm = GetMemMgr();
    uint32_t size = 256;
    char* names = nullptr;
    uint32_t length = 0;
    Result rc;
    for (;;) {
        names = static_cast<char*>(mm->Malloc(size, 1));
        if (names == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        rc = ListEa(names, size, &length);
        // The buffer doubles from 256 bytes for as long as the list does not fit. The size check
        // stops at 2^31, since one more doubling would wrap 32 bits to zero.
        if (rc != api::kErrMoreData || size > (UINT32_MAX >> 1)) {
            break;
        }
        mm->Free(names);
        size *= 2;
    }
    // A failed listing, including one still too long for the largest buffer, ends the test quietly
    // with success.
    if (rc != api::kOk) {
        mm->Free(names);
        return api::kOk;
    }
    uint32_t valueSize = 4096;
    char* value = static_cast<char*>(mm->Malloc(valueSize, 1));
    // Keeps the walk inside the buffer even if the reported length is larger than what was
    // allocated.
    length = std::min(length, size);
    for (uint32_t pos = 0; value != nullptr && pos < length;) {
        const char* name = names + pos;
        // Names lie one after another, each closed by a zero byte. For "user.a" and "user.bc" the
        // length is 15: the first has 6 bytes, so the next starts at 7, and its 7 bytes plus the
        // zero end the walk at 15.
        const uint32_t nameLength = uint32_t(strnlen(name, length - pos));
        if (nameLength == 0) {
            break;
        }
        uint32_t got = 0;
        // One byte less than the buffer is offered, which leaves room for the terminator added
        // before tracing.
        rc = GetEa(name, nameLength, value, valueSize - 1, &got);
        // A value that does not fit is tried once more with the length the driver reported: for
        // 5000 bytes the buffer becomes 5001. The upper bound keeps `got + 1` from wrapping.
        if (rc == api::kErrMoreData && got < UINT32_MAX - 1) {
            mm->Free(value);
            valueSize = got + 1;
            value = static_cast<char*>(mm->Malloc(valueSize, 1));
            if (value == nullptr) {
                break;
            }
            rc = GetEa(name, nameLength, value, valueSize - 1, &got);
        }
        if (rc == api::kOk) {
            value[std::min(got, valueSize - 1)] = 0;
            if (api::IBaseLog* log = GetLog()) {
                log->Trace(128, 12, "%s: %s", name, value);
            }
        }
        pos += nameLength + 1;
    }
    // The value pointer is null if either the first or the larger allocation failed. Both cases
    // end the loop and are reported here, after the buffers are given back.
    const bool noMemory = value == nullptr;
    mm->Free(value);
    mm->Free(names);
    return noMemory ? LogError(api::kErrNoMemory, __LINE__) : api::kOk;
}

// --- CUnixFile -----------------------------------------------------------------

CUnixFile::CUnixFile(CUnixFileSystem* fs, bool fork)
    : CFile(fs->GetMemMgr()), m_pVolume(fs), m_fork(fork) {}

CUnixFile::~CUnixFile() {
    // Gives back the reference held since Init. If it was the last one, this flushes and frees the
    // inode. Init may have failed before setting it, hence the null test.
    if (m_pInode != nullptr) {
        m_pInode->Release();
        m_pInode = nullptr;
    }
}

Result CUnixFile::LogError(Result code, int line) const {
    return LogTo(m_pVolume->GetLog(), kFileSource, code, line);
}

bool CUnixFile::ReadOnly() const {
    return m_pVolume->IsReadOnly(GetObjectID());
}

void CUnixFile::Destroy() {
    delete this;
}

// An inode passed in is adopted with the caller's reference, since no new one is taken here and
// the destructor releases it. With a null inode the object fetches its own by `id`, which needs a
// mounted superblock.
Result CUnixFile::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t kind, const void* name,
                       uint32_t length) {
    if (inode != nullptr) {
        m_pInode = inode;
    } else {
        CUnixSuperBlock* super = m_pVolume->GetSuper();
        if (super == nullptr) {
            return LogError(api::kErrNotMounted, __LINE__);
        }
        const Result rc = super->GetInode(id, &m_pInode, false);
        if (rc != api::kOk) {
            // Cleared so that the destructor does not release an inode that was never obtained.
            m_pInode = nullptr;
            return LogError(rc, __LINE__);
        }
    }
    // If this fails the inode stays attached, and destroying the file object releases it.
    const Result rc = CFSObject::Init(parent, kind, name, kFileObject, length, 0, nullptr, 0);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixFile::GetObjectInfo(FileInfo* info) {
    if (info == nullptr || m_pInode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = m_pInode->GetObjectInfo(info, true);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Added after the inode has filled the structure, so the flag is not overwritten.
    if (m_pInode->IsInlineData()) {
        info->attributes |= kAttrInline;
    }
    // The name comes from this object and not from the inode, because one inode can be reached
    // under several hard-linked names.
    info->nameKind = m_nameKind;
    info->nameLength = m_nameLength;
    // Two bytes are held back for the terminator, which is enough for names in one-byte and in
    // two-byte units. A longer name is cut to fit.
    const uint32_t bytes =
        std::min<uint32_t>(m_nameLength * NameUnitSize(m_nameKind), sizeof(info->name) - 2);
    if (m_pName != nullptr && bytes != 0) {
        std::memcpy(info->name, m_pName, bytes);
    }
    info->name[bytes] = 0;
    info->name[bytes + 1] = 0;
    return api::kOk;
}

Result CUnixFile::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    const bool ro = ReadOnly();
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "CUnixFile::SetObjectInfo%s", ro ? ",ro!" : "");
    }
    // The modifying calls of this class return the read-only code without an error entry, unlike
    // their other failures.
    if (ro) {
        return api::kErrReadOnly;
    }
    if (info == nullptr || m_pInode == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = m_pInode->SetObjectInfo(m_pVolume, info, mask);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The size is changed last and through this object's SetSize, so that fork handling and
    // truncation apply. If it fails, the other attributes have already been set.
    if ((mask & kSetDataSize) != 0) {
        rc = SetSize(info->dataSize, nullptr, nullptr);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    return api::kOk;
}

uint64_t CUnixFile::GetObjectID() const {
    // Without an inode the id is all ones, so ReadOnly can ask the volume even before Init has
    // succeeded.
    return m_pInode != nullptr ? m_pInode->Id() : ~uint64_t{0};
}

// With `close` set the object deletes itself, whether or not the flush worked. The result is
// therefore kept in a local, and the caller must not use the pointer again.
Result CUnixFile::Flush(bool close) {
    const Result rc = m_pInode != nullptr ? m_pInode->Flush() : api::kOk;
    if (close) {
        Destroy();
    }
    return rc;
}

Result CUnixFile::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_pInode->ListEa(buffer, size, length);
}

Result CUnixFile::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                        uint32_t* length) {
    return m_pInode->GetEa(name, nameLength, buffer, size, length);
}

Result CUnixFile::SetEa(const char* name, uint32_t nameLength, const void* value,
                        uint32_t valueLength, uint32_t flags) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    return m_pInode->SetEa(name, nameLength, value, valueLength, flags);
}

// The target is read as ordinary file data. No terminator is added, so callers need `length` to
// know where it ends; a target longer than `size` is cut without an error.
Result CUnixFile::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    if (buffer == nullptr || size == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!m_pInode->IsSymLink()) {
        return LogError(api::kErrWrongKind, __LINE__);
    }
    size_t done = 0;
    const Result rc = Read(0, &done, buffer, size);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (length != nullptr) {
        *length = uint32_t(done);
    }
    return api::kOk;
}

// Each output is optional. The valid size is reported equal to the file size, as no separate value
// is kept here.
Result CUnixFile::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    const uint64_t bytes = m_pInode->GetSize(m_fork);
    if (size != nullptr) {
        *size = bytes;
    }
    if (validSize != nullptr) {
        *validSize = bytes;
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = m_pInode->GetAllocatedSize(m_fork);
    }
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "CUnixFile::GetSize: Id=0x%llx, BytesPerFile = 0x%llx bytes",
                   static_cast<unsigned long long>(GetObjectID()),
                   static_cast<unsigned long long>(bytes));
    }
    return api::kOk;
}

Result CUnixFile::SetSize(uint64_t size, const uint64_t*, uint64_t* allocatedSize) {
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "CUnixFile::SetSize: r=0x%llx, BytesPerFile = 0x%llx bytes",
                   static_cast<unsigned long long>(GetObjectID()),
                   static_cast<unsigned long long>(size));
    }
    const Result rc = m_pInode->SetSize(size, m_fork);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = m_pInode->GetAllocatedSize(false);
    }
    return api::kOk;
}

Result CUnixFile::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "CUnixFile::Read: Id=0x%llx, Offset = %#llx, len = %#zx",
                   static_cast<unsigned long long>(GetObjectID()),
                   static_cast<unsigned long long>(offset), length);
    }
    size_t local = 0;
    // Binds to the caller's counter or to a local one, so the rest need not test for null. It is
    // zeroed before any early return, so a refused or empty transfer reports 0 bytes.
    size_t& count = done != nullptr ? *done : local;
    count = 0;
    const uint64_t size = m_pInode->GetSize(m_fork);
    // Reading at or past the end is a success with 0 bytes.
    if (offset >= size) {
        return api::kOk;
    }
    // Cuts the request at the end of the data: with a size of 10000, an offset of 9000 and a
    // length of 4096, 1000 bytes are read.
    const size_t n = size_t(std::min<uint64_t>(length, size - offset));
    const Result rc = m_pInode->ReadWriteData(offset, &count, buffer, n, false, m_fork);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CUnixFile::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    if (api::IBaseLog* log = m_pVolume->GetLog()) {
        log->Trace(16, 6, "CUnixFile::Write: r=0x%llx, Offset = %#llx, len = %#zx",
                   static_cast<unsigned long long>(GetObjectID()),
                   static_cast<unsigned long long>(offset), length);
    }
    size_t local = 0;
    size_t& count = done != nullptr ? *done : local;
    count = 0;
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    // One inode call serves both directions, so the const has to be cast away; the `true` selects
    // writing. Unlike Read, the range is not cut at the current size.
    const Result rc =
        m_pInode->ReadWriteData(offset, &count, const_cast<void*>(buffer), length, true, m_fork);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Maps the run that starts at `offset`; bit 0 of `flags` asks for missing blocks to be allocated.
// The returned length can be shorter than `count`, so callers continue from where it ends, as
// Allocate does. It can also be longer, since it reaches to the end of the last mapped block.
Result CUnixFile::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    const bool allocate = (flags & 1) != 0;
    if (map == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (allocate && ReadOnly()) {
        return api::kErrReadOnly;
    }
    if ((m_pInode->GetMode() & kModeTypeMask) != kModeRegular) {
        return LogError(api::kErrWrongKind, __LINE__);
    }
    api::IBaseLog* log = m_pVolume->GetLog();
    if (log != nullptr) {
        log->Trace(16, 6, "GetMap: Vbo = %llx, Bytes = %llx, Flags = %zx, mode = %s",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(count),
                   size_t(flags), allocate ? "alloc" : "read");
    }
    std::memset(map, 0, sizeof(*map));
    // Inline data has no blocks of its own to point to, so a marker takes the place of the device
    // offset and the length stays 0.
    if (m_pInode->IsInlineData()) {
        map->deviceOffset = kMapInline;
        return api::kOk;
    }
    map->allocatedSize = m_pInode->GetAllocatedSize(m_fork);
    map->totalAllocatedSize = map->allocatedSize;
    Result rc = api::kOk;
    if (m_pInode->IsCompressed()) {
        if (log != nullptr) {
            log->Trace(16, 6, "GetMap -> compressed");
        }
        // A plain query gets only a marker, because compressed blocks cannot be read as file
        // bytes. Allocation has to convert the extents first, before LoadBlocks looks at them.
        if (!allocate) {
            map->deviceOffset = kMapCompressed;
            return api::kOk;
        }
        rc = m_pInode->DecompressExtents();
    } else if (m_pInode->IsCloned()) {
        if (log != nullptr) {
            log->Trace(16, 6, "GetMap -> cloned");
        }
        // Cloned extents are shown to a query under the same marker as inline data. For allocation
        // they are separated first, so that writing through the map does not change the other
        // owner's data.
        if (!allocate) {
            map->deviceOffset = kMapInline;
            return api::kOk;
        }
        rc = m_pInode->DeCloneExtents();
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint8_t shift = m_pVolume->GetSuper()->GetBlockShift();
    const uint64_t b = uint64_t{1} << shift;
    const uint64_t head = offset & (b - 1);
    // Keeps the rounding sum below from wrapping for huge counts.
    if (count > UINT64_MAX - head - b) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CUnixExtent extent;
    uint64_t base = 0;
    // Widens the byte range to whole blocks. With 4096-byte blocks, offset 5000 and count 4000,
    // `head` is 904, the first block is 1 and (904 + 4000 + 4095) >> 12 gives 2 blocks.
    rc = m_pInode->LoadBlocks(offset >> shift, (head + count + b - 1) >> shift, &extent, m_fork,
                              allocate, &base);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (extent.encrypted != 0) {
        map->deviceOffset = kMapEncrypted;
        if (log != nullptr) {
            log->Trace(16, 6, "GetMap => encrypted");
        }
        return api::kOk;
    }
    if (extent.count == 0 && extent.physical == 0 && log != nullptr) {
        log->Trace(16, 6, "GetMap: r=%llx => 0 (no allocation)",
                   static_cast<unsigned long long>(GetObjectID()));
    }
    // The bytes usable from `offset` on, without those in front of it in the first block: 2 blocks
    // with a head of 904 give 7288. An empty extent gives 0 instead of wrapping below zero.
    const uint64_t mappedBytes =
        (extent.count << shift) > head ? (extent.count << shift) - head : 0;
    if (allocate) {
        // The size follows what was mapped, not the whole block: the head
        // bytes before the offset are no part of the new end.
        const uint64_t end = offset + std::min(count, mappedBytes);
        // In the example above the end is 5000 + min(4000, 7288) = 9000. The size is only ever
        // raised here, never lowered.
        if (m_pInode->GetSize(m_fork) < end) {
            rc = SetSize(end, nullptr, nullptr);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            // Read again because setting the size can change the allocation.
            map->allocatedSize = m_pInode->GetAllocatedSize(m_fork);
            map->totalAllocatedSize = map->allocatedSize;
        }
        // Tells the caller that the mapped range holds no valid file data yet.
        if (extent.unwritten != 0 || extent.physical == kUnixHole) {
            map->flags |= kMapUndefined;
        } else {
            map->flags &= ~kMapUndefined;
        }
    }
    // A hole has no device address, so the marker is returned and `head` is just the offset within
    // the block.
    if (extent.physical == kUnixHole) {
        map->deviceOffset = kMapHole;
        map->head = head;
    } else {
        // With 4096-byte blocks, physical block 100, base 90 and an offset 904 bytes into the
        // block, the device offset is 409600 + 904 = 410504 and `head` is 10 * 4096 + 904 = 41864,
        // the distance from the base.
        map->deviceOffset = (extent.physical << shift) + head;
        map->head = ((extent.physical - base) << shift) + head;
    }
    map->length = mappedBytes;
    if (log != nullptr) {
        log->Trace(16, 6,
                   "GetMap => Lbo=0x%llx, Len=0x%llx, Head = %llx (LcnBase = %llx), Flags=%zx, "
                   "Alloc=%llx,%llx",
                   static_cast<unsigned long long>(map->deviceOffset),
                   static_cast<unsigned long long>(map->length),
                   static_cast<unsigned long long>(map->head),
                   static_cast<unsigned long long>(base), size_t(map->flags),
                   static_cast<unsigned long long>(map->allocatedSize),
                   static_cast<unsigned long long>(map->totalAllocatedSize));
    }
    return api::kOk;
}

// Allocates the range run by run through GetMap, which also refuses read-only volumes. The map
// receives the device offset of the first run only, so it does not show whether later runs are
// contiguous with it.
Result CUnixFile::Allocate(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    uint64_t done = 0;
    uint64_t first = 0;
    while (done < count) {
        MapInfo run;
        const Result rc = GetMap(offset + done, count - done, 1, &run);
        if (rc != api::kOk) {
            return rc;
        }
        if (run.length == 0) {
            // A driver answering an empty run would never finish.
            return LogError(api::kErrInconsistent, __LINE__);
        }
        if (done == 0) {
            first = run.deviceOffset;
        }
        // The last run is not cut to the request. For 10000 bytes at offset 0 with 4096-byte
        // blocks, runs of 8192 and 4096 give 12288, and that is the length reported.
        done += run.length;
    }
    if (map != nullptr) {
        std::memset(map, 0, sizeof(*map));
        map->deviceOffset = first;
        map->length = done;
    }
    if (m_pInode->GetSize(m_fork) < offset + count) {
        if ((flags & 1) != 0) {
            m_pInode->NotePendingSize(offset + count);
        } else {
            const Result rc = m_pInode->SetSize(offset + count, m_fork);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
    }
    return api::kOk;
}

}  // namespace VOZD
