// The inode side of compressed files: the header and resource fork handed to
// the decmpfs reader, reads of the plain bytes, and the change into a plain
// file before anything is written.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

using ull = unsigned long long;

// Header values longer than this are not decmpfs headers the system makes
// (inline data are at most 64 KiB before compression).
constexpr uint64_t kMaxHeader = uint64_t{1} << 20;
// The plain bytes move in pieces of this size.
constexpr size_t kDecompressChunk = size_t{4} << 20;

// Objects of the decmpfs layer in memory of the memory manager.
template <class T, class... Args>
T* Make(api::IBaseMemoryManager* mm, Args... args) {
    // Returns null when the memory manager has no memory. The arguments are passed by value, so a
    // constructor taking a reference would bind to a copy that dies with this call.
    void* p = mm->Malloc(sizeof(T), 0);
    return p != nullptr ? new (p) T(args...) : nullptr;
}

template <class T>
void Unmake(api::IBaseMemoryManager* mm, T* object) {
    // Null is accepted, so FreeCompression can run on a half-built set. The destructor runs by
    // hand because the memory came from the manager, not from new.
    if (object != nullptr) {
        object->~T();
        mm->Free(object);
    }
}

}  // namespace

// The resource fork as the decmpfs reader sees it.
class CApfsForkReader final : public IApfsForkReader {
public:
    // The inode is borrowed: it owns this reader through m_pForkReader, so the pointer stays good
    // as long as the reader lives.
    explicit CApfsForkReader(CApfsInode* inode) : m_inode(inode) {}

    Result ReadFork(uint64_t offset, void* buffer, size_t length, size_t* done) override {
        return m_inode->ReadFork(offset, buffer, length, done);
    }
    uint64_t ForkSize() const override { return m_inode->GetSize(true); }

private:
    CApfsInode* m_inode;
};

// Drops the reader before the fork reader and the factory, because it was handed pointers to both.
// Calling it twice does no harm, since each pointer is nulled after it is freed.
void CApfsInode::FreeCompression() {
    Unmake(m_pMM, m_pDecmpfs);
    m_pDecmpfs = nullptr;
    Unmake(m_pMM, m_pForkReader);
    m_pForkReader = nullptr;
    Unmake(m_pMM, m_pCompressFactory);
    m_pCompressFactory = nullptr;
    m_compressedSize = 0;
}

// Builds the reader on first use and keeps it. Later calls return at once, and a set left over
// from an earlier attempt is dropped before a new one is built.
Result CApfsInode::InitCompression() {
    if (m_pDecmpfs != nullptr && m_pDecmpfs->IsInitialized()) {
        return api::kOk;
    }
    FreeCompression();
    InodeXAttr* a = nullptr;
    if (GetXAttr(kDecmpfsAttrName, sizeof kDecmpfsAttrName - 1, &a) != api::kOk) {
        Trace(api::kLogWarning, 0, "Inode has a compressed flag but '%s' extended attribute missed",
              kDecmpfsAttrName);
        return api::kErrRead;
    }
    // The upper limit also bounds the allocation below, since the size comes from the disk.
    if (a->Size() < kDecmpfsHeaderSize || a->Size() > kMaxHeader) {
        return LogError(api::kErrRead, __LINE__);
    }
    const size_t length = size_t(a->Size());
    auto* header = static_cast<uint8_t*>(m_pMM->Malloc(length, 0));
    if (header == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    size_t done = 0;
    Result rc = GetXAttrData(a, 0, length, header, &done);
    // A short read counts as a failure, because the reader is given the full length and would
    // parse bytes that were never filled.
    if (rc == api::kOk && done != length) {
        rc = api::kErrRead;
    }
    if (rc == api::kOk) {
        m_pCompressFactory = Make<UCompressFactory>(m_pMM, m_pMM, GetLog());
        m_pForkReader = Make<CApfsForkReader>(m_pMM, this);
        m_pDecmpfs = Make<CApfsDecmpfs>(m_pMM, m_pMM, GetLog(),
                                        static_cast<api::ICompressFactory*>(m_pCompressFactory));
        // One check covers all three objects; whichever were made are freed by FreeCompression on
        // the error path.
        if (m_pCompressFactory == nullptr || m_pForkReader == nullptr || m_pDecmpfs == nullptr) {
            rc = api::kErrNoMemory;
        }
    }
    if (rc == api::kOk) {
        rc = m_pDecmpfs->InitCompression(header, length, m_pForkReader);
    }
    // The header is freed whether or not the reader accepted it, so nothing may point into it from
    // here on.
    m_pMM->Free(header);
    if (rc != api::kOk) {
        FreeCompression();
        return LogError(rc, __LINE__);
    }
    m_compressedSize = m_pDecmpfs->Size();
    return api::kOk;
}

Result CApfsInode::ReadCompressedData(uint64_t offset, size_t* done, void* buffer, size_t length) {
    *done = 0;
    Result rc = InitCompression();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    rc = m_pDecmpfs->Read(offset, buffer, length, done);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Turns a compressed file into a plain one in a fixed order: write the plain bytes to a stream,
// drop the compression attributes, then switch the record over. Files that are not loaded or not
// compressed return kOk unchanged.
Result CApfsInode::DecompressExtents() {
    if (!m_loaded || !IsCompressed()) {
        return api::kOk;
    }
    Trace(api::kLogDebug1, 8, "Inode decompressing...");
    if (ReadOnly()) {
        return api::kErrReadOnly;
    }
    Result rc = InitCompression();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Kept in a local because FreeCompression sets m_compressedSize to 0, while the size is still
    // needed for the stream fields below.
    const uint64_t size = m_compressedSize;
    // The extra byte keeps the request above zero for an empty file, which also skips the loop. A
    // 9 MiB file moves as 4, 4 and 1 MiB.
    auto* chunk = static_cast<uint8_t*>(
        m_pMM->Malloc(size_t(std::min<uint64_t>(size, kDecompressChunk)) + 1, 0));
    if (chunk == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    // The plain bytes go to the inode's own stream, which a compressed file
    // does not use; until they are all there, reads still decompress.
    uint64_t stream = PrivateId() != 0 ? PrivateId() : ObjectId();
    uint32_t refs = 0;
    rc = Extents().StreamRefs(stream, &refs);
    if (rc == api::kOk && refs >= 2) {
        // Another inode reads that stream: this one takes a new one.
        rc = RemoveExtent(stream);
        stream = m_pVolume->NextObjectId();
        ChangeInternalFlags(kInodeWasEverCloned, 0);
    } else if (rc == api::kOk) {
        rc = RemoveExtent(stream);
    }
    for (uint64_t at = 0; at < size && rc == api::kOk;) {
        const size_t want = size_t(std::min<uint64_t>(kDecompressChunk, size - at));
        size_t got = 0;
        rc = m_pDecmpfs->Read(at, chunk, want, &got);
        // The reader must deliver exactly what was asked, otherwise stale buffer bytes would be
        // written as file content.
        if (rc == api::kOk && got != want) {
            rc = api::kErrInconsistent;
        }
        size_t written = 0;
        if (rc == api::kOk) {
            // m_newDataStream names the target stream only while WriteStream runs, and is cleared
            // before the result is looked at.
            m_newDataStream = stream;
            rc = WriteStream(stream, at, chunk, want, at, &written);
            m_newDataStream = 0;
        }
        at += want;
    }
    m_pMM->Free(chunk);
    if (rc != api::kOk) {
        if (rc == api::kErrFormatLimit) {
            Trace(api::kLogWarning, 0, "Unable to write the file - no free space to decompress");
        }
        // Takes back the partly written stream. The record has not been touched yet, so the file
        // is still a compressed one.
        RemoveExtent(stream);
        return LogError(rc, __LINE__);
    }
    FreeCompression();
    for (const char* name : {kDecmpfsAttrName, kResourceForkAttrName}) {
        InodeXAttr* a = nullptr;
        // Each attribute is looked up first, because a compressed file need not have a resource
        // fork.
        if (GetXAttr(name, std::strlen(name), &a) == api::kOk) {
            rc = SetEaInternal(name, uint32_t(std::strlen(name)), nullptr, 0, kSetEaReplace,
                               kXattrDataEmbedded);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
    }
    // From here the record is changed: the stream id first, then the size field, which has to
    // exist before SetStreamSize and FindField can fill it.
    Put64(m_pRecord + kInoPrivateId, stream);
    rc = CreateInodeSizeField();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    SetStreamSize(size);
    uint16_t fieldSize = 0;
    if (uint8_t* ds = FindField(kFieldDataStream, &fieldSize)) {
        Put64(ds + kDstreamWritten, size);
    }
    Put32(m_pRecord + kInoBsdFlags, uint32_t(GetFlags() & ~uint64_t{kBsdFlagCompressed}));
    Put64(m_pRecord + kInoUncompressedSize, 0);
    ChangeInternalFlags(kInodeNoResourceFork,
                        kInodeWasCloned | kInodeHasResourceFork | kInodeHasUncompressedSize);
    m_streamChanged = true;
    m_pVolume->MarkChanged();
    SetDirty();
    Trace(api::kLogDebug1, 8, "Inode r=%llx is plain now: 0x%llx bytes", ull(Id()), ull(size));
    return api::kOk;
}

// Plain files give 0. For a compressed file whose reader reports 0, *kind keeps the value the
// caller put there.
Result CApfsInode::GetCompressionKind(uint32_t* kind) {
    if (!IsCompressed()) {
        *kind = 0;
        return api::kOk;
    }
    const Result rc = InitCompression();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint32_t k = m_pDecmpfs->CompressionKind();
    if (k != 0) {
        *kind = k;
    }
    return api::kOk;
}

}  // namespace VOZD::apfs
