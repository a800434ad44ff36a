// Extended attributes of an inode: loading, listing and reading them, and
// writing them embedded or in streams; the resource fork and the target of
// a symbolic link are attributes too.
#include "vozd/src/apfs/apfs_xattr.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_tree.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsxattr";

// ResizeForkStream writes its zeros from one buffer of this size, so growing a fork by any amount
// needs only 1 MiB of memory at a time.
constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

// The key of an attribute: the name with its NUL.
CSimpleSearchKey XattrKey(uint64_t oid, const char* name, uint16_t length) {
    // The zero fill supplies the NUL, because the memcpy copies only the characters of the name.
    // For "abc" with length 3 the key is built from four bytes, the same count that AddLoadedXAttr
    // expects in a stored name length. SetEaInternal turns away names over kXattrMaxName before
    // they get here, so the length passed on matches what was copied.
    char buffer[kXattrMaxName + 1] = {};
    std::memcpy(buffer, name, std::min<size_t>(length, kXattrMaxName));
    return CSimpleSearchKey(oid, kRecXattr, buffer, uint16_t(length + 1));
}

// The name comes with a length and need not end in NUL, so the lengths are compared first and
// memcmp then stays inside both strings.
bool IsName(const char* name, size_t length, const char* what) {
    return length == std::strlen(what) && std::memcmp(name, what, length) == 0;
}

}  // namespace

// --- InodeXAttr -----------------------------------------------------------------------

InodeXAttr::~InodeXAttr() {
    m_pMM->Free(m_pBuffer);
}

// Name, NUL and embedded value share one buffer, while a stream value adds nothing to it. For a
// 5-character name and a 10-byte embedded value that is 16 bytes; with a stream it is 6. The name
// is put in place here and ReInit fills in the rest, so an object can be initialised again after
// its old buffer is freed.
Result InodeXAttr::Init(const char* name, uint16_t nameLength, uint16_t flags, const void* value,
                        uint32_t valueLength, uint64_t streamId, uint64_t streamSize) {
    m_pMM->Free(m_pBuffer);
    m_pBuffer = nullptr;
    const bool stream = (flags & kXattrDataStream) != 0;
    const size_t bytes = size_t(nameLength) + 1 + (stream ? 0 : valueLength);
    m_pBuffer = static_cast<uint8_t*>(m_pMM->Malloc(bytes, 1));
    if (m_pBuffer == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(m_pBuffer, 0, bytes);
    std::memcpy(m_pBuffer, name, nameLength);
    m_nameLength = nameLength;
    return ReInit(flags, value, valueLength, streamId, streamSize);
}

// Replaces the value and keeps the name, also when the value changes between embedded and stream.
// SetEaInternal and the fork methods call it after the tree has accepted the new record, so that
// the object in memory follows the stored one.
Result InodeXAttr::ReInit(uint16_t flags, const void* value, uint32_t valueLength,
                          uint64_t streamId, uint64_t streamSize) {
    const bool stream = (flags & kXattrDataStream) != 0;
    const size_t need = size_t(m_nameLength) + 1 + (stream ? 0 : valueLength);
    // InStream() and m_size still describe the old value here, so this must be worked out before
    // the fields below change. Going from a stream to a stream gives equal sizes, which means no
    // allocation and no way to fail.
    const size_t have = size_t(m_nameLength) + 1 + (InStream() ? 0 : m_size);
    if (m_pBuffer != nullptr && need != have) {
        // The new buffer is obtained before anything is changed, so a failed allocation leaves the
        // attribute with its old value, flags and size.
        auto* grown = static_cast<uint8_t*>(m_pMM->Malloc(need, 1));
        if (grown == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(grown, m_pBuffer, size_t(m_nameLength) + 1);
        m_pMM->Free(m_pBuffer);
        m_pBuffer = grown;
    }
    m_flags = flags;
    if (stream) {
        m_streamId = streamId;
        m_size = streamSize;
    } else {
        m_streamId = 0;
        m_size = valueLength;
        if (valueLength != 0 && value != nullptr) {
            std::memcpy(m_pBuffer + m_nameLength + 1, value, valueLength);
        }
    }
    return api::kOk;
}

bool InodeXAttr::Is(const char* name, size_t length) const {
    return length == m_nameLength && std::memcmp(Name(), name, length) == 0;
}

// Symbolic link targets and resource forks are reached through methods of their own, so HasEa and
// ListEa pass over them. GetXAttr and GetEa do not check this and still find them by name.
bool InodeXAttr::Hidden() const {
    return Is(kSymlinkAttrName, sizeof kSymlinkAttrName - 1) ||
           Is(kResourceForkAttrName, sizeof kResourceForkAttrName - 1);
}

// --- Loading --------------------------------------------------------------------------

Result CApfsInode::AddLoadedXAttr(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                                  uint16_t valueLength) {
    // The fixed parts of key and value must be present before any field in them is read. The
    // lengths stored inside are then checked against the real ones in the same way, so damaged
    // records end in kErrInconsistent instead of a read past the buffer.
    if (keyLength < kXattrKeyName || value == nullptr || valueLength < kXattrValueData) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint16_t nameLength = Le16(key + kXattrKeyNameLength);
    // The limit is one above kXattrMaxName because the stored length includes the NUL: a name of
    // 127 characters is stored with length 128.
    if (nameLength == 0 || nameLength > kXattrMaxName + 1 ||
        size_t(kXattrKeyName) + nameLength > keyLength) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const char* name = reinterpret_cast<const char*>(key + kXattrKeyName);
    // The stored length counts the NUL; a name without one is damage.
    if (name[nameLength - 1] != 0 || std::memchr(name, 0, nameLength - 1) != nullptr) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint16_t flags = Le16(value + kXattrValueFlags);
    const uint16_t length = Le16(value + kXattrValueLength);
    if (size_t(kXattrValueData) + length > valueLength) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint8_t* data = value + kXattrValueData;
    uint64_t stream = 0;
    uint64_t size = 0;
    // Only the stream bit decides how the data is read; a record without it is taken as embedded,
    // whatever its other flags. For a stream, the data starts with the stream's object id,
    // followed by the data-stream record that holds the size. An id of zero is refused.
    if ((flags & kXattrDataStream) != 0) {
        if (length < 8 + kDstreamLength) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        stream = Le64(data);
        size = Le64(data + 8 + kDstreamSize);
        if (stream == 0) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    auto* a = new (m_pMM) InodeXAttr(m_pMM);
    if (a == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The NUL is taken off the length here, since InodeXAttr counts names without it. For a
    // stream, the data pointer and length are passed too, but Init ignores them and uses the id
    // and size.
    const Result rc = a->Init(name, uint16_t(nameLength - 1), flags, data, length, stream, size);
    if (rc != api::kOk) {
        delete a;
        return LogError(rc, __LINE__);
    }
    // Appending at the end keeps the list in the order in which the records were loaded, and that
    // is the order in which ListEa returns the names.
    InodeXAttr** tail = &m_pXAttrs;
    while (*tail != nullptr) {
        tail = &(*tail)->m_pNext;
    }
    *tail = a;
    return api::kOk;
}

void CApfsInode::FreeXAttrs() {
    while (m_pXAttrs != nullptr) {
        // The link is read before the delete, as the node's memory is gone afterwards. The list
        // head ends up null, so a second call does nothing.
        InodeXAttr* next = m_pXAttrs->m_pNext;
        delete m_pXAttrs;
        m_pXAttrs = next;
    }
}

// --- Reading --------------------------------------------------------------------------

bool CApfsInode::HasEa() const {
    for (const InodeXAttr* a = m_pXAttrs; a != nullptr; a = a->m_pNext) {
        if (!a->Hidden()) {
            return true;
        }
    }
    return false;
}

// Returns the list's own object, not a copy: the pointer is valid only until the attribute is
// removed or the list is freed. A miss is kErrNothing, which callers that report to the outside
// turn into kErrNotFound.
Result CApfsInode::GetXAttr(const char* name, size_t length, InodeXAttr** out) const {
    for (InodeXAttr* a = m_pXAttrs; a != nullptr; a = a->m_pNext) {
        if (a->Is(name, length)) {
            if (out != nullptr) {
                *out = a;
            }
            return api::kOk;
        }
    }
    return api::kErrNothing;
}

// Writes the names one after another, each with its NUL. A null buffer only counts, so a caller
// can ask for the needed size first: names "ab" and "xyz" give 3 + 4 = 7. If the buffer runs out,
// only whole names have been written and the length covers just those.
Result CApfsInode::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    uint32_t total = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    Result rc = api::kOk;
    for (const InodeXAttr* a = m_pXAttrs; a != nullptr; a = a->m_pNext) {
        if (a->Hidden()) {
            continue;
        }
        const uint32_t n = uint32_t(a->NameLength()) + 1;
        if (out != nullptr) {
            // The total never exceeds size when there is a buffer, because each name is checked
            // before it is added, so this subtraction cannot wrap around.
            if (size - total < n) {
                if (api::IBaseLog* log = GetLog()) {
                    log->Error(int32_t(api::kErrMoreData), kSource, uint64_t(__LINE__),
                               "ListEa: input buffer size %zx is too little", size_t(size));
                }
                rc = api::kErrMoreData;
                break;
            }
            std::memcpy(out + total, a->Name(), n);
        }
        total += n;
    }
    if (length != nullptr) {
        *length = total;
    }
    return rc;
}

Result CApfsInode::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                         uint32_t* length) {
    if (name == nullptr || nameLength == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    InodeXAttr* a = nullptr;
    if (GetXAttr(name, nameLength, &a) != api::kOk) {
        return api::kErrNotFound;
    }
    // The length is reported before the buffer is looked at, so a caller learns the needed size
    // from a call with size 0 and also from one that fails with kErrMoreData. A buffer that is too
    // small gets no partial value.
    const uint64_t value = a->Size();
    if (length != nullptr) {
        *length = uint32_t(std::min<uint64_t>(value, UINT32_MAX));
    }
    if (size == 0) {
        return api::kOk;
    }
    if (size < value) {
        Trace(api::kLogTrace, 6, "GetEa: input buffer size %#zx is too little, required %#zx",
              size_t(size), size_t(value));
        return api::kErrMoreData;
    }
    if (buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    size_t done = 0;
    const Result rc = GetXAttrData(a, 0, size_t(value), buffer, &done);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CApfsInode::GetXAttrData(const InodeXAttr* a, uint64_t offset, size_t length, void* buffer,
                                size_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    if (a == nullptr || (buffer == nullptr && length != 0)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (offset > a->Size()) {
        if (length != 0) {
            Trace(api::kLogTrace, 6, "GetEa: input buffer size %zx is too little, required %#zx",
                  length, size_t(offset));
        }
        return api::kErrMoreData;
    }
    // A read across the end is cut short: with a size of 100, offset 90 and length 20 give 10
    // bytes. An offset exactly at the end succeeds with 0 bytes, while one beyond it was refused
    // above.
    const size_t n = size_t(std::min<uint64_t>(length, a->Size() - offset));
    if (n == 0) {
        return api::kOk;
    }
    if (!a->InStream()) {
        std::memcpy(buffer, a->Data() + offset, n);
    } else {
        const Result rc = ReadStream(a->StreamId(), offset, buffer, n);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    if (done != nullptr) {
        *done = n;
    }
    return api::kOk;
}

// Moves a whole stream from its start in one call. Zero length succeeds before the pointer is
// checked, so null data is accepted for an empty value.
Result CApfsInode::ReadWriteEaToExtent(uint64_t stream, void* data, uint64_t length, bool write) {
    if (length == 0) {
        return api::kOk;
    }
    if (data == nullptr || length > SIZE_MAX) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!write) {
        return ReadStream(stream, 0, data, size_t(length));
    }
    size_t done = 0;
    return WriteStream(stream, 0, data, size_t(length), 0, &done);
}

// --- Writing --------------------------------------------------------------------------

void CApfsInode::StreamXAttrValue(uint64_t stream, uint64_t size, uint16_t flags,
                                  uint8_t* value) const {
    // The caller's buffer must hold kXattrValueData + kXattrStreamValue bytes, 4 + 48 = 52. The
    // whole of it is cleared first, so fields not set below are stored as zeros. The allocated
    // size is rounded up to whole blocks: with 4096-byte blocks, 5000 bytes become 8192, and 0
    // stays 0.
    const uint64_t bs = Container()->GetBlockSize();
    std::memset(value, 0, kXattrValueData + kXattrStreamValue);
    Put16(value + kXattrValueFlags, flags);
    Put16(value + kXattrValueLength, kXattrStreamValue);
    uint8_t* d = value + kXattrValueData;
    Put64(d, stream);
    Put64(d + 8 + kDstreamSize, size);
    Put64(d + 8 + kDstreamAllocated, (size + bs - 1) / bs * bs);
    Put64(d + 8 + kDstreamWritten, size);
}

void CApfsInode::NoteSpecialXAttr(const char* name, size_t length, bool present) {
    // The resource fork has a flag for present and another for absent, so setting one must clear
    // the other. The other two names have a single flag that is set or cleared.
    if (IsName(name, length, kResourceForkAttrName)) {
        ChangeInternalFlags(present ? kInodeHasResourceFork : kInodeNoResourceFork,
                            present ? kInodeNoResourceFork : kInodeHasResourceFork);
    } else if (IsName(name, length, kFinderInfoAttrName)) {
        ChangeInternalFlags(present ? kInodeHasFinderInfo : 0, present ? 0 : kInodeHasFinderInfo);
    } else if (IsName(name, length, kSecurityAttrName)) {
        ChangeInternalFlags(present ? kInodeHasSecurityEa : 0, present ? 0 : kInodeHasSecurityEa);
    }
}

Result CApfsInode::SetEa(const char* name, uint32_t nameLength, const void* value,
                         uint32_t valueLength, uint32_t flags) {
    return SetEaInternal(name, nameLength, value, valueLength, flags, kXattrDataEmbedded);
}

Result CApfsInode::SetEaInternal(const char* name, uint32_t nameLength, const void* value,
                                 uint32_t valueLength, uint32_t flags, uint16_t attributeFlags) {
    // The shared path for creating, replacing and removing an attribute. The tree and any stream
    // are changed first and the list in memory after them, so a refused record does not show up as
    // an attribute. The name may not contain a NUL, since the loader rejects such names as damage.
    if (name == nullptr || nameLength == 0 || std::memchr(name, 0, nameLength) != nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (nameLength > kXattrMaxName) {
        return LogError(api::kErrNameTooLong, __LINE__);
    }
    if ((flags & ~(kSetEaCreate | kSetEaReplace)) != 0 ||
        (flags & (kSetEaCreate | kSetEaReplace)) == (kSetEaCreate | kSetEaReplace)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!m_loaded || m_pVolume == nullptr || m_pVolume->FsTree() == nullptr) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    InodeXAttr* existing = nullptr;
    // The result is not needed, as existing stays null on a miss. The create and replace flags are
    // then decided on that pointer; with neither flag, the call does whichever of the two applies.
    GetXAttr(name, nameLength, &existing);
    if ((flags & kSetEaCreate) != 0 && existing != nullptr) {
        return api::kErrExists;
    }
    if ((flags & kSetEaReplace) != 0 && existing == nullptr) {
        return api::kErrNotFound;
    }
    CApfsTree* tree = m_pVolume->FsTree();
    const CSimpleSearchKey key = XattrKey(ObjectId(), name, uint16_t(nameLength));
    Result rc = api::kOk;
    // An empty value means removal, so removing an attribute that is not there gives kErrNotFound.
    // The stream goes first; if that fails, the record and the list entry have not been touched.
    if (value == nullptr || valueLength == 0) {
        if (existing == nullptr) {
            return api::kErrNotFound;
        }
        if (existing->InStream()) {
            rc = RemoveExtent(existing->StreamId());
            if (rc != api::kOk) {
                return rc;
            }
        }
        rc = tree->RemoveLeafItem(key);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        // Walking the pointers to the nodes, rather than the nodes, lets the first entry be
        // unlinked like any other, with no special case for the list head.
        for (InodeXAttr** p = &m_pXAttrs; *p != nullptr; p = &(*p)->m_pNext) {
            if (*p == existing) {
                *p = existing->m_pNext;
                delete existing;
                break;
            }
        }
        NoteSpecialXAttr(name, nameLength, false);
        TouchTimes(false);
        m_pVolume->MarkChanged();
        return api::kOk;
    }
    const bool fork = IsName(name, nameLength, kResourceForkAttrName);
    const uint16_t ownership = attributeFlags & kXattrFileSystemOwned;
    InodeXAttr* made = nullptr;
    if (existing == nullptr) {
        // A new attribute gets its object, with name and empty value, before the tree is changed.
        // A lack of memory at this point therefore leaves nothing to undo on the volume.
        made = new (m_pMM) InodeXAttr(m_pMM);
        if (made == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        rc = made->Init(name, uint16_t(nameLength), kXattrDataEmbedded, nullptr, 0, 0, 0);
        if (rc != api::kOk) {
            delete made;
            return LogError(rc, __LINE__);
        }
    }
    InodeXAttr* target = existing != nullptr ? existing : made;
    // The resource fork goes to a stream whatever its size, because WriteFork and ResizeForkStream
    // work on streams. For other names 1023 bytes are still embedded and 1024 go to a stream,
    // which also keeps the value inside the record array below.
    if (!fork && valueLength < kXattrMaxEmbedded) {
        const uint16_t stored = uint16_t(kXattrDataEmbedded | ownership);
        uint8_t record[kXattrValueData + kXattrMaxEmbedded];
        Put16(record + kXattrValueFlags, stored);
        Put16(record + kXattrValueLength, uint16_t(valueLength));
        std::memcpy(record + kXattrValueData, value, valueLength);
        const uint16_t recordLength = uint16_t(kXattrValueData + valueLength);
        rc = existing != nullptr ? tree->UpdateLeafItemData(key, record, recordLength)
                                 : tree->AddLeafItem(key, record, recordLength);
        // The old stream is removed only once the record no longer refers to it. This has to come
        // before ReInit, which overwrites the flags and the stream id that are read here.
        if (rc == api::kOk && existing != nullptr && existing->InStream()) {
            // The value moved into the record: its old stream goes.
            rc = RemoveExtent(existing->StreamId());
        }
        if (rc == api::kOk) {
            rc = target->ReInit(stored, value, valueLength, 0, 0);
        }
    } else {
        // A value already in a stream is written over in that stream, under the same id. A new
        // attribute, or one that was embedded until now, gets a fresh object id and an old size of
        // 0.
        const bool reuse = existing != nullptr && existing->InStream();
        const uint64_t stream = reuse ? existing->StreamId() : m_pVolume->NextObjectId();
        const uint64_t oldSize = reuse ? existing->Size() : 0;
        const uint8_t shift = Container()->GetBlockShift();
        // Number of blocks the new value needs, rounded up: 5000 bytes in 4096-byte blocks give
        // (5000 + 4095) >> 12 = 2. A reused stream is cut to this count, so blocks left from a
        // longer old value do not stay behind.
        const uint64_t blocks = (uint64_t(valueLength) + Container()->GetBlockSize() - 1) >> shift;
        size_t done = 0;
        rc = WriteStream(stream, 0, value, valueLength, oldSize, &done);
        if (rc == api::kOk && reuse) {
            rc = TruncateInternal(stream, blocks);
        }
        const uint16_t stored = uint16_t(kXattrDataStream | ownership);
        uint8_t record[kXattrValueData + kXattrStreamValue];
        StreamXAttrValue(stream, valueLength, stored, record);
        if (rc == api::kOk) {
            rc = existing != nullptr ? tree->UpdateLeafItemData(key, record, sizeof record)
                                     : tree->AddLeafItem(key, record, sizeof record);
        }
        // A stream made in this call is dropped again, since no record came to refer to it. A
        // reused one must stay, because the stored record still names it.
        if (rc != api::kOk && !reuse) {
            RemoveExtent(stream);
        }
        if (rc == api::kOk) {
            rc = target->ReInit(stored, nullptr, 0, stream, valueLength);
        }
    }
    if (rc != api::kOk) {
        // For an existing attribute made is null and the delete does nothing; the existing object
        // stays in the list.
        delete made;
        return LogError(rc, __LINE__);
    }
    if (made != nullptr) {
        InodeXAttr** tail = &m_pXAttrs;
        while (*tail != nullptr) {
            tail = &(*tail)->m_pNext;
        }
        *tail = made;
    }
    NoteSpecialXAttr(name, nameLength, true);
    TouchTimes(false);
    m_pVolume->MarkChanged();
    Container()->Touch();
    return api::kOk;
}

// Stores the target with a NUL at its end, which the zero-filled array supplies: "a/b" is passed
// with length 3 and stored as 4 bytes. With neither create nor replace given, an earlier target is
// simply replaced.
Result CApfsInode::SetSymlinkTarget(const char* target, uint32_t length) {
    if (target == nullptr || length == 0 || length >= kXattrMaxEmbedded) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (!IsSymLink()) {
        return LogError(api::kErrWrongKind, __LINE__);
    }
    char value[kXattrMaxEmbedded] = {};
    std::memcpy(value, target, length);
    return SetEaInternal(kSymlinkAttrName, sizeof kSymlinkAttrName - 1, value, length + 1, 0,
                         kXattrDataEmbedded | kXattrFileSystemOwned);
}

// --- The resource fork ------------------------------------------------------------------

Result CApfsInode::ForkSize(uint64_t* size) const {
    *size = 0;
    InodeXAttr* a = nullptr;
    if (GetXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, &a) != api::kOk) {
        return api::kErrNotFound;
    }
    *size = a->Size();
    return api::kOk;
}

// Reads like a file: a missing fork, or an offset at or past its end, succeeds with 0 bytes. The
// check is needed here because GetXAttrData reports an offset beyond the end as kErrMoreData.
Result CApfsInode::ReadFork(uint64_t offset, void* buffer, size_t length, size_t* done) {
    *done = 0;
    InodeXAttr* a = nullptr;
    if (GetXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, &a) != api::kOk ||
        offset >= a->Size()) {
        return api::kOk;
    }
    return GetXAttrData(a, offset, length, buffer, done);
}

// Hands out the fork as a stream attribute, creating an empty one or converting an embedded one
// where needed. WriteFork and SetForkSize call it first, as both then rely on StreamId() being a
// real stream.
Result CApfsInode::ForkStream(InodeXAttr** out) {
    *out = nullptr;
    InodeXAttr* a = nullptr;
    GetXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, &a);
    if (a != nullptr && a->InStream()) {
        *out = a;
        return api::kOk;
    }
    CApfsTree* tree = m_pVolume->FsTree();
    const CSimpleSearchKey key =
        XattrKey(ObjectId(), kResourceForkAttrName, sizeof kResourceForkAttrName - 1);
    const uint64_t stream = m_pVolume->NextObjectId();
    uint64_t size = 0;
    Result rc = api::kOk;
    if (a != nullptr) {
        // An embedded fork (another system's) moves into a stream first.
        size = a->Size();
        size_t done = 0;
        // The data is copied to the stream before the record is switched to it, and the object
        // keeps its embedded bytes until ReInit below. If either step fails, the new stream is
        // removed and the embedded value remains the current one.
        rc = WriteStream(stream, 0, a->Data(), size_t(size), 0, &done);
    }
    uint8_t record[kXattrValueData + kXattrStreamValue];
    StreamXAttrValue(stream, size, kXattrDataStream, record);
    if (rc == api::kOk) {
        rc = a != nullptr ? tree->UpdateLeafItemData(key, record, sizeof record)
                          : tree->AddLeafItem(key, record, sizeof record);
    }
    if (rc != api::kOk) {
        RemoveExtent(stream);
        return LogError(rc, __LINE__);
    }
    if (a == nullptr) {
        a = new (m_pMM) InodeXAttr(m_pMM);
        if (a == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        rc = a->Init(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, kXattrDataStream,
                     nullptr, 0, stream, 0);
        if (rc != api::kOk) {
            delete a;
            return LogError(rc, __LINE__);
        }
        InodeXAttr** tail = &m_pXAttrs;
        while (*tail != nullptr) {
            tail = &(*tail)->m_pNext;
        }
        *tail = a;
    } else {
        rc = a->ReInit(kXattrDataStream, nullptr, 0, stream, size);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    NoteSpecialXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, true);
    m_pVolume->MarkChanged();
    *out = a;
    return api::kOk;
}

// Expects an attribute that is already in a stream. The stream is changed first, then the record,
// then the object, so the new size is recorded only after the blocks or zeros behind it are in
// place.
Result CApfsInode::ResizeForkStream(InodeXAttr* a, uint64_t size) {
    CApfsTree* tree = m_pVolume->FsTree();
    const uint8_t shift = Container()->GetBlockShift();
    const uint64_t bs = Container()->GetBlockSize();
    const uint64_t stream = a->StreamId();
    const uint64_t old = a->Size();
    Result rc = api::kOk;
    if (size < old) {
        // The count is rounded up so that the last, partly used block is kept: a new size of 5000
        // with 4096-byte blocks keeps 2 blocks.
        rc = TruncateInternal(stream, (size + bs - 1) >> shift);
    } else if (size > old) {
        // Forks are never sparse: the new bytes are written as zeros.
        auto* zeros = static_cast<uint8_t*>(m_pMM->Malloc(size_t(kChunkBytes), 1));
        if (zeros == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        std::memset(zeros, 0, size_t(kChunkBytes));
        // Growing by 2.5 MiB takes three passes of 1, 1 and 0.5 MiB. The loop ends at the first
        // failed write, and the record then keeps the old size.
        for (uint64_t at = old; at < size && rc == api::kOk;) {
            const size_t n = size_t(std::min<uint64_t>(kChunkBytes, size - at));
            size_t done = 0;
            rc = WriteStream(stream, at, zeros, n, old, &done);
            at += n;
        }
        m_pMM->Free(zeros);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    uint8_t record[kXattrValueData + kXattrStreamValue];
    StreamXAttrValue(stream, size, a->Flags(), record);
    rc = tree->UpdateLeafItemData(XattrKey(ObjectId(), a->Name(), a->NameLength()), record,
                                  sizeof record);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    m_pVolume->MarkChanged();
    return a->ReInit(a->Flags(), nullptr, 0, stream, size);
}

Result CApfsInode::WriteFork(uint64_t offset, const void* buffer, size_t length, size_t* done) {
    *done = 0;
    if (length == 0) {
        return api::kOk;
    }
    if (!m_loaded || ReadOnly()) {
        return api::kErrReadOnly;
    }
    InodeXAttr* a = nullptr;
    Result rc = ForkStream(&a);
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t size = a->Size();
    // A write beyond the end first fills the gap with zeros. With a size of 100, writing 50 bytes
    // at 300 grows the fork to 300, and the write then extends it to 350.
    if (offset > size) {
        rc = ResizeForkStream(a, offset);
        if (rc != api::kOk) {
            return rc;
        }
    }
    // Read again because the resize above may have changed it; the old value would be too small
    // after a gap was filled.
    const uint64_t valid = a->Size();
    rc = WriteStream(a->StreamId(), offset, buffer, length, valid, done);
    // The test looks at the bytes written, not at rc, so the part of a failed write that did reach
    // the stream is still counted in the size. A write that stays inside the current size leaves
    // the record as it is.
    if (*done != 0 && offset + *done > valid) {
        uint8_t record[kXattrValueData + kXattrStreamValue];
        StreamXAttrValue(a->StreamId(), offset + *done, a->Flags(), record);
        const Result urc = m_pVolume->FsTree()->UpdateLeafItemData(
            XattrKey(ObjectId(), a->Name(), a->NameLength()), record, sizeof record);
        if (urc != api::kOk) {
            return LogError(urc, __LINE__);
        }
        a->ReInit(a->Flags(), nullptr, 0, a->StreamId(), offset + *done);
    }
    m_pVolume->MarkChanged();
    TouchTimes(false);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

Result CApfsInode::SetForkSize(uint64_t size) {
    Trace(api::kLogTrace, 6, "SetForkSize 0x%zx", size_t(size));
    if (!m_loaded || ReadOnly()) {
        return api::kErrReadOnly;
    }
    InodeXAttr* a = nullptr;
    const bool present =
        GetXAttr(kResourceForkAttrName, sizeof kResourceForkAttrName - 1, &a) == api::kOk;
    if (size == 0) {
        // Size zero removes the whole attribute, through the empty value that SetEaInternal takes
        // as removal, so its stream, record and flags go together. With no fork present there is
        // nothing to do and the call succeeds.
        return present ? SetEaInternal(kResourceForkAttrName, sizeof kResourceForkAttrName - 1,
                                       nullptr, 0, kSetEaReplace, kXattrDataEmbedded)
                       : api::kOk;
    }
    Result rc = ForkStream(&a);
    if (rc != api::kOk) {
        return rc;
    }
    return ResizeForkStream(a, size);
}

}  // namespace VOZD::apfs
