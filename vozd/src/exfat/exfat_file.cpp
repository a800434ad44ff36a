// An open exFAT file: data through its run map, DataLength and
// ValidDataLength in its stream entry, growth and shrink of the allocation,
// extent maps, zero fills and Interix symbolic links.
#include <algorithm>
#include <cstring>

#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {

namespace {

// Serves an open file by pairing its directory entries, which hold the sizes and the first
// cluster, with a run map that turns file clusters into volume clusters. Size and data calls start
// with FetchEntries, load the map through LoadRunsOnce when they need clusters, and move data with
// the volume's ReadWriteRun. Size changes go through SetSizeEx, which adjusts the map, then the
// stream entry, and ends in CommitEntries. A non-null m_deleted switches the object to its own
// copy of the entries, so it keeps working without a directory slot. Flush(true) ends the object's
// life: it gives back clusters that are no longer owed to the file and then deletes the object.
constexpr const char* kSource = "exfat_file.cpp";
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Piece size for zero fills of 4 GiB and more; shorter ones go out in a single piece.
constexpr uint64_t kZeroPiece = uint64_t{16} << 20;
constexpr uint64_t kMaxLinkFile = 0x4000;

// Returns the code it was given, so a failing path can log and return in one expression.
Result Report(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(code, kSource, uint64_t(line));
    }
    return code;
}

// A macro, so that __LINE__ is the line of the failing check. It needs m_fs in scope and therefore
// works only inside member functions. Outcomes such as kErrReadOnly, kErrNeedsRead and
// kErrFormatLimit are returned without it where they arise.
#define EXFAT_REPORT(code) Report(m_fs->GetLog(), (code), __LINE__)

// Read-only state, or a device that takes no writes.
bool NoWrites(const CFileSystemExFat* fs) {
    return fs->IsReadOnly() || (fs->GetDevice() != nullptr && fs->GetDevice()->IsReadOnly());
}

// Rounds up to whole clusters. With 32 KiB clusters (shift 15), 0 bytes give 0, 1 byte gives 1 and
// 32769 bytes give 2. The addition wraps for values within a cluster of 2^64, which SetSizeEx
// rules out for a new size.
uint64_t ClustersFor(uint64_t bytes, uint8_t shift) {
    return (bytes + ((uint64_t{1} << shift) - 1)) >> shift;
}

}  // namespace

// The object is not usable yet after this: Init still has to supply the name and the cluster
// count.
CFileExFat* CFileExFat::New(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id) {
    if (fs == nullptr) {
        return nullptr;
    }
    return new (fs->MemMgr()) CFileExFat(fs, parent, pos, id);
}

// Ties the object to its parent and to the volume's names. m_name is embedded here and registered
// by address, so the destructor has to take it out again before the memory goes.
CFileExFat::CFileExFat(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id)
    : CFile(fs->MemMgr()), m_fs(fs), m_runs(fs->MemMgr(), CRunMapperT<uint32_t>::kNoLimit) {
    m_type = kFileObject;
    m_name.pos = pos;
    m_name.id = id;
    m_name.isDir = false;
    m_name.object = this;
    m_name.list.InitSelf();
    m_name.list.owner = this;
    if (parent != nullptr) {
        parent->LinkChild(this);
    }
    fs->InsertName(&m_name);
}

// Flush(true) clears m_deleted before it destroys the object, so the branch below runs only when
// the object goes away without a closing flush. Flush(false) then just takes the name off the
// dirty list and frees no clusters.
CFileExFat::~CFileExFat() {
    if (api::IBaseLog* log = m_fs->GetLog(); log != nullptr) {
        log->Trace(16, 0, "~CFileExFat: r=%x", m_name.id);
    }
    if (m_deleted != nullptr) {
        Flush(false);
        m_pMM->Free(m_deleted);
        m_deleted = nullptr;
    }
    m_fs->RemoveDirty(&m_name);
    m_fs->RemoveName(&m_name);
}

void CFileExFat::Destroy() {
    delete this;
}

// Takes the stream entry and the bytes left in its buffer. The cluster count comes from DataLength
// alone; the run map is not read until a call needs it, so opening a file costs no walk of its
// allocation.
Result CFileExFat::Init(const exFatDirEntry* stream, uint32_t left) {
    auto* parent = static_cast<CDirExFat*>(m_pParent);
    if (stream == nullptr || parent == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    m_clusters = uint32_t(ClustersFor(stream->stream.DataLength, m_fs->ClusterShift()));
    uint16_t* name = m_fs->NameBuffer();
    const uint32_t length = parent->QueryName(stream, left, uint32_t(m_name.pos), name);
    const Result r = CFSObject::Init(parent, kNameUtf16, name, kFileObject, length, 0, nullptr, 0);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    if ((m_fs->State() & CFileSystemExFat::kQuiet) == 0 && m_fs->GetLog() != nullptr) {
        m_fs->GetLog()->Trace(16, 0, "CFileExFat: r=%x, %s", m_name.id, m_fs->GetFullNameA(this));
    }
    return api::kOk;
}

// Finds the file entry and the stream entry that follows it. The results point into directory
// buffers, or into m_deleted, and must be fetched again after anything that may flush or change
// the directory. Both headers are null for a deleted file, which is how later steps know there is
// no block to mark.
Result CFileExFat::FetchEntries(exFatBuf** fileHeader, exFatDirEntry** file, uint32_t* left,
                                exFatBuf** streamHeader, exFatDirEntry** stream) {
    *fileHeader = nullptr;
    *streamHeader = nullptr;
    // The saved copy is 64 bytes: the 32-byte file entry with its stream entry right behind it.
    if (m_deleted != nullptr) {
        *file = reinterpret_cast<exFatDirEntry*>(m_deleted);
        *stream = *file + 1;
        *left = 64;
        return api::kOk;
    }
    auto* parent = static_cast<CDirExFat*>(m_pParent);
    if (parent == nullptr) {
        return EXFAT_REPORT(api::kErrNotConnected);
    }
    const uint32_t offset = uint32_t(m_name.pos);
    Result r = parent->GetEntryByOff(offset, file, left, fileHeader);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    if ((*file)->EntryType != kExFatEntryFile) {
        m_fs->MarkFsError();
        return EXFAT_REPORT(api::kErrInconsistent);
    }
    // Both entries lie in one block if 64 bytes remain. With the file entry in the last 32 bytes
    // of a block, the stream entry is at offset + 32 in another buffer, which then has its own
    // header to be marked dirty.
    if (*left >= 64) {
        *stream = *file + 1;
        *streamHeader = *fileHeader;
    } else {
        uint32_t streamLeft = 0;
        r = parent->GetEntryByOff(offset + 32, stream, &streamLeft, streamHeader);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
    }
    if ((*stream)->EntryType != kExFatEntryStream) {
        m_fs->MarkFsError();
        return EXFAT_REPORT(api::kErrInconsistent);
    }
    return api::kOk;
}

// Loads the map at most once. The flag, not an empty map, tells whether loading took place, since
// an empty file has a loaded map with no runs. After a failure the partial map is dropped and the
// flag stays clear, so the next call starts afresh.
Result CFileExFat::LoadRunsOnce(const exFatDirEntry* stream) {
    if ((m_flags & kRunsLoaded) != 0) {
        return api::kOk;
    }
    const Result r = m_fs->LoadRuns(stream, &m_runs);
    if (r != api::kOk) {
        m_runs.Truncate(0);
        return EXFAT_REPORT(r);
    }
    m_flags |= kRunsLoaded;
    return api::kOk;
}

// After a change of the stream entry: the blocks are marked changed, the
// set checksum recomputed and, in ordered mode, the directory flushed.
Result CFileExFat::CommitEntries(exFatBuf* fileHeader, exFatDirEntry* file, uint32_t left,
                                 exFatBuf* streamHeader) {
    auto* parent = static_cast<CDirExFat*>(m_pParent);
    // A deleted file has no entry set to checksum and no parent directory to mark. In ordered mode
    // the volume's metadata, changed by allocating or freeing clusters, is still flushed.
    if (m_deleted != nullptr || parent == nullptr) {
        if ((m_fs->GetMountFlags() & kExFatMountOrdered) != 0) {
            const Result r = m_fs->FlushFsMeta();
            if (r != api::kOk) {
                return EXFAT_REPORT(r);
            }
        }
        return api::kOk;
    }
    // The stream entry may sit in a different block from the file entry, so its buffer is marked
    // separately.
    if (streamHeader != nullptr) {
        m_fs->eBufSetDirty(streamHeader);
    }
    Result r = parent->CheckSumEntry(fileHeader, file, left, uint32_t(m_name.pos), false);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    m_fs->AddDirty(&parent->Name());
    if ((m_fs->GetMountFlags() & kExFatMountOrdered) != 0) {
        r = parent->FlushOrder(1);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
    }
    return api::kOk;
}

// Common path of every size change here. The entry pointers must come fresh from FetchEntries, and
// the caller should treat them as stale afterwards, since the commit may flush the directory. A
// null validSize keeps the current ValidDataLength; either way it is cut to the new size, so it
// never exceeds DataLength. With keepClusters a shrink leaves the surplus clusters in the map for
// later growth.
Result CFileExFat::SetSizeEx(exFatBuf* fileHeader, exFatDirEntry* file, uint32_t left,
                             exFatBuf* streamHeader, exFatDirEntry* stream, uint64_t size,
                             const uint64_t* validSize, bool keepClusters,
                             uint64_t* allocatedSize) {
    if (NoWrites(m_fs)) {
        return api::kErrReadOnly;
    }
    const uint8_t shift = m_fs->ClusterShift();
    const uint64_t newValid = validSize != nullptr
                                  ? std::min(*validSize, size)
                                  : std::min<uint64_t>(stream->stream.ValidDataLength, size);
    const uint64_t newCount64 = ClustersFor(size, shift);
    // The first test also covers the case where rounding up in ClustersFor wrapped around. The
    // second keeps the count within the volume, so the cast to 32 bits below loses nothing.
    if (size > ~uint64_t{0} - m_fs->ClusterSize() || newCount64 > m_fs->ClusterCount()) {
        return api::kErrFormatLimit;
    }
    const auto newCount = uint32_t(newCount64);
    // Clamped because DataLength comes from the disk and a huge value would otherwise wrap to a
    // small count in the cast.
    const auto oldCount =
        uint32_t(std::min<uint64_t>(ClustersFor(stream->stream.DataLength, shift), 0xFFFFFFFF));
    auto& s = stream->stream;

    // A change within the last cluster needs no map. With 32 KiB clusters, going from 40000 to
    // 60000 bytes stays at 2 clusters, and if the map is not loaded only the sizes in the entry
    // change.
    if (newCount != oldCount) {
        const Result r = LoadRunsOnce(stream);
        if (r != api::kOk) {
            return r;
        }
    }
    if ((m_flags & kRunsLoaded) != 0) {
        const uint32_t mapped = m_runs.GetTotal();
        // Compared with what the map holds, not with the old size: the map may still contain a
        // tail kept by an earlier shrink. Growth into that tail allocates nothing.
        if (newCount < mapped) {
            if (!keepClusters) {
                m_fs->DeAllocateClusters(&m_runs, newCount, true, nullptr);
            }
        } else if (newCount > mapped) {
            // Asks for the cluster right after the last one in use, so that the file stays in one
            // piece if possible. If the file ends at cluster 120, the hint is 121; an empty file
            // passes 0.
            uint32_t hint = 0;
            if (mapped != 0) {
                uint32_t phys = 0, length = 0;
                if (m_runs.LookupEntry(mapped - 1, &phys, &length) &&
                    phys != CRunMapperT<uint32_t>::kHole) {
                    hint = phys + 1;
                }
            }
            const Result r =
                m_fs->AllocateClusters(mapped, hint, newCount - mapped, 0, &m_runs, nullptr);
            if (r != api::kOk) {
                return EXFAT_REPORT(r);
            }
        }
        if (newCount != 0) {
            uint32_t virt = 0, phys = 0, length = 0;
            m_runs.GetEntry(0, &virt, &phys, &length);
            // Set only when the file had no clusters; otherwise the start of the allocation stays
            // where it was.
            if (s.FirstCluster == 0) {
                s.FirstCluster = phys;
            }
            // Remembered before the flags change, because a file marked kExFatNoFatChain has no
            // usable links in the FAT.
            const bool hadNoChain = (s.GeneralSecondaryFlags & kExFatNoFatChain) != 0;
            // Only the runs that cover the new size count; a kept tail is
            // freed at the final close.
            uint64_t index = 0;
            m_runs.LookupIndex(newCount - 1, &index);
            // The run holding the last needed cluster is the first run, so the whole file is
            // contiguous and needs no FAT chain.
            const bool oneRun = index == 0;
            s.GeneralSecondaryFlags |= kExFatAllocationPossible;
            Result r = api::kOk;
            if (oneRun) {
                s.GeneralSecondaryFlags |= kExFatNoFatChain;
            } else if (hadNoChain) {
                // The file was contiguous and no longer is. Its earlier clusters were never linked
                // in the FAT, so the chain is stored from cluster 0, not just for the new part.
                s.GeneralSecondaryFlags &= uint8_t(~kExFatNoFatChain);
                r = m_fs->StoreRun(0, newCount, &m_runs);
            } else if (newCount != oldCount) {
                // The earlier part is already chained. Growing from 10 to 14 clusters passes the
                // range 10 to 14.
                r = m_fs->StoreRun(std::min(newCount, oldCount), newCount, &m_runs);
            }
            if (r != api::kOk) {
                return EXFAT_REPORT(r);
            }
        } else {
            // An empty file must have no first cluster, and assigning the flags outright also
            // drops kExFatNoFatChain.
            s.FirstCluster = 0;
            s.GeneralSecondaryFlags = kExFatAllocationPossible;
        }
    }
    s.DataLength = size;
    s.ValidDataLength = newValid;
    // Counts only clusters that cover DataLength, not a kept tail. ReleaseKeptTail relies on this
    // difference.
    m_clusters = newCount;
    if (allocatedSize != nullptr) {
        *allocatedSize = uint64_t(newCount) << shift;
    }
    return CommitEntries(fileHeader, file, left, streamHeader);
}

// The allocated size is DataLength rounded up to clusters, so a 1-byte file with 32 KiB clusters
// reports 32768. Clusters kept beyond the size are not included. Each output pointer may be null.
Result CFileExFat::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    const Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    if (size != nullptr) {
        *size = stream->stream.DataLength;
    }
    if (validSize != nullptr) {
        *validSize = stream->stream.ValidDataLength;
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = uint64_t(m_clusters) << m_fs->ClusterShift();
    }
    return api::kOk;
}

// Unlike Write, this passes keepClusters as false, so clusters beyond the new size are freed at
// once, including a tail kept earlier.
Result CFileExFat::SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) {
    if (m_pParent == nullptr && m_deleted == nullptr) {
        return EXFAT_REPORT(api::kErrNotConnected);
    }
    if (NoWrites(m_fs)) {
        return api::kErrReadOnly;
    }
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    r = SetSizeEx(fh, file, left, sh, stream, size, validSize, false, allocatedSize);
    return r != api::kOk ? EXFAT_REPORT(r) : api::kOk;
}

// Reads up to DataLength and returns zeros for the part at or above ValidDataLength, whose
// clusters may hold old contents. With size 10000 and valid 6000, reading 8000 bytes at 5000
// yields 5000 bytes: 1000 from the device and 4000 zeros. At or past the end it succeeds with 0
// bytes.
Result CFileExFat::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    size_t local = 0;
    size_t& out = done != nullptr ? *done : local;
    out = 0;
    if (m_pParent == nullptr && m_deleted == nullptr) {
        return EXFAT_REPORT(api::kErrNotConnected);
    }
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t size = stream->stream.DataLength;
    const uint64_t valid = std::min<uint64_t>(stream->stream.ValidDataLength, size);
    if (offset >= size || length == 0) {
        return api::kOk;
    }
    if (buffer == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    const uint64_t count = std::min<uint64_t>(length, size - offset);
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Nothing here was ever written, so neither the map nor the device is needed.
    if (offset >= valid) {
        std::memset(bytes, 0, size_t(count));
        out = size_t(count);
        return api::kOk;
    }
    const uint64_t below = std::min(count, valid - offset);
    // The zero tail is filled first; the device read below then covers exactly the first `below`
    // bytes.
    std::memset(bytes + below, 0, size_t(count - below));
    r = LoadRunsOnce(stream);
    if (r != api::kOk) {
        return r;
    }
    uint64_t got = 0;
    r = m_fs->ReadWriteRun(&m_runs, nullptr, offset, below, bytes, RW_READ, &got);
    if (r != api::kOk) {
        // After a failure the zero tail is not counted, only what the device read delivered.
        out = size_t(got);
        return EXFAT_REPORT(r);
    }
    out = size_t(count);
    return api::kOk;
}

// Zeros over [offset, offset + length) of the allocation, without data.
Result CFileExFat::ZeroRange(uint64_t offset, uint64_t length) {
    const uint64_t piece = length < kFourGiB ? length : kZeroPiece;
    while (length != 0) {
        const uint64_t n = std::min(piece, length);
        uint64_t got = 0;
        const Result r = m_fs->ReadWriteRun(&m_runs, nullptr, offset, n, nullptr, RW_WRITE, &got);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        offset += n;
        length -= n;
    }
    return api::kOk;
}

// A null `buffer` writes zeros. ValidDataLength is raised only after the
// gap below the offset and the data are on the device, so that no stale
// cluster contents become readable.
Result CFileExFat::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    size_t local = 0;
    size_t& out = done != nullptr ? *done : local;
    out = 0;
    if (length == 0) {
        return api::kOk;
    }
    if (m_pParent == nullptr && m_deleted == nullptr) {
        return EXFAT_REPORT(api::kErrNotConnected);
    }
    if (NoWrites(m_fs)) {
        return api::kErrReadOnly;
    }
    // Keeps offset + length from wrapping, which would make `end` small and skip the growth.
    if (offset > ~uint64_t{0} - length) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    r = LoadRunsOnce(stream);
    if (r != api::kOk) {
        return r;
    }
    const uint64_t end = offset + length;
    // Copied out now, because the entry may move or change in SetSizeEx and the gap must be
    // measured from the value before the write.
    const uint64_t oldValid = stream->stream.ValidDataLength;
    if (stream->stream.DataLength < end) {
        // The size grows but the valid length stays at its old value. keepClusters is true because
        // the new end may still need fewer clusters than a kept tail provides.
        r = SetSizeEx(fh, file, left, sh, stream, end, &oldValid, true, nullptr);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
    }
    if (oldValid < offset) {
        r = ZeroRange(oldValid, offset - oldValid);
        if (r != api::kOk) {
            return r;
        }
    }
    uint64_t written = 0;
    r = m_fs->ReadWriteRun(&m_runs, nullptr, offset, length, const_cast<void*>(buffer), RW_WRITE,
                           &written);
    out = size_t(written);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    // The entries may have moved while the directory flushed.
    r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    // Takes the larger value, so that rewriting the start of a file does not lower ValidDataLength
    // and turn the data after it into zeros.
    const uint64_t reached = std::max(oldValid, offset + written);
    if (reached > stream->stream.ValidDataLength) {
        stream->stream.ValidDataLength = reached;
        r = CommitEntries(fh, file, left, sh);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Supports only zeros, by calling Write without a buffer, so the range may also extend the file.
// Sizes are committed piece by piece: after a failure the earlier pieces stay written.
Result CFileExFat::Fill(uint64_t offset, uint64_t length, uint8_t byte) {
    if (byte != 0) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (offset > ~uint64_t{0} - length) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    // Below 4 GiB there is one piece; 5 GiB is done as 320 pieces of 16 MiB. Either way a piece
    // fits a 32-bit size_t in the call below.
    const uint64_t piece = length < kFourGiB ? length : kZeroPiece;
    while (length != 0) {
        const uint64_t n = std::min(piece, length);
        size_t done = 0;
        const Result r = Write(offset, &done, nullptr, size_t(n));
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        offset += n;
        length -= n;
    }
    return api::kOk;
}

// Translates a file offset into a device offset and the contiguous length from there. Example with
// 32 KiB clusters: offset 100000 is cluster 3 with 1696 bytes into it; if its run starts at file
// cluster 2, head is 32768 + 1696 = 34464. An offset past the mapped clusters, without
// kExFatMapAllocate, succeeds with length 0 and only the allocated size filled in.
Result CFileExFat::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (map == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    std::memset(map, 0, sizeof(*map));
    if (m_deleted == nullptr) {
        if (m_pParent == nullptr) {
            return EXFAT_REPORT(api::kErrNotConnected);
        }
        // Fetching the entries may read the directory from the device, so a memory-only request is
        // turned back here. Only a deleted file, whose entries are in memory, gets further with
        // this flag.
        if ((flags & kExFatMapMemoryOnly) != 0) {
            return api::kErrNeedsRead;
        }
    }
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    if (stream->stream.DataLength != 0 && (m_flags & kRunsLoaded) == 0) {
        if ((flags & kExFatMapMemoryOnly) != 0) {
            return api::kErrNeedsRead;
        }
        r = LoadRunsOnce(stream);
        if (r != api::kOk) {
            return r;
        }
    }
    // An empty request on an empty file just reserves room in the map.
    if (stream->stream.DataLength == 0 && count == 0) {
        return m_runs.PreAllocate(8) ? api::kOk : api::kErrNoMemory;
    }
    const uint8_t shift = m_fs->ClusterShift();
    if ((flags & kExFatMapAllocate) != 0) {
        if (offset > ~uint64_t{0} - count) {
            return EXFAT_REPORT(api::kErrInvalid);
        }
        if (offset + count > stream->stream.DataLength) {
            // The valid length is kept, so newly allocated clusters read as zeros until something
            // is written to them.
            const uint64_t valid = stream->stream.ValidDataLength;
            r = SetSizeEx(fh, file, left, sh, stream, offset + count, &valid, true, nullptr);
            if (r != api::kOk) {
                return EXFAT_REPORT(r);
            }
            // Tells the caller that this call extended the file; the flag stays clear if the range
            // already fitted.
            map->flags |= kExFatMapAllocate;
        }
    } else if ((offset >> shift) >= m_runs.GetTotal()) {
        map->allocatedSize = uint64_t(m_clusters) << shift;
        return api::kOk;
    }
    if ((offset >> shift) > 0xFFFFFFFF) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    const auto vcn = uint32_t(offset >> shift);
    uint32_t phys = 0, length = 0, virtStart = 0;
    uint64_t index = 0;
    // A cluster inside the map must lead to a real one. A hole or a number outside the volume
    // means damaged metadata, so the volume is marked as having errors.
    if (!m_runs.LookupEntry(vcn, &phys, &length, &index, &virtStart) ||
        phys == CRunMapperT<uint32_t>::kHole || !m_fs->IsValidCluster(phys)) {
        m_fs->MarkFsError();
        return EXFAT_REPORT(api::kErrInconsistent);
    }
    const uint64_t within = offset & (uint64_t(m_fs->ClusterSize()) - 1);
    map->deviceOffset = m_fs->ClusterOffset(phys) + within;
    map->length = (uint64_t(length) << shift) - within;
    map->allocatedSize = uint64_t(m_clusters) << shift;
    map->head = (uint64_t(vcn - virtStart) << shift) + within;
    return api::kOk;
}

Result CFileExFat::GetObjectInfo(FileInfo* info) {
    if (info == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    r = m_fs->EntryToInfo(static_cast<CDirExFat*>(m_pParent), file, left, uint32_t(m_name.pos),
                          m_deleted == nullptr, info);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    info->objectId = m_name.pos;
    return api::kOk;
}

// Applies the attributes first and the size second. An empty mask only writes a trace line, and
// info may be null then. For a deleted file only the size is applied, as it has no directory entry
// to update.
Result CFileExFat::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (mask == 0) {
        if (m_fs->GetLog() != nullptr) {
            m_fs->GetLog()->Trace(16, 0, "**** SetObjInfo r=%x%s", m_name.id,
                                  m_deleted != nullptr ? ", deleted" : "");
        }
        return api::kOk;
    }
    if (info == nullptr) {
        return EXFAT_REPORT(api::kErrInvalid);
    }
    if (NoWrites(m_fs)) {
        return api::kErrReadOnly;
    }
    exFatBuf *fh = nullptr, *sh = nullptr;
    exFatDirEntry *file = nullptr, *stream = nullptr;
    uint32_t left = 0;
    Result r = FetchEntries(&fh, &file, &left, &sh, &stream);
    if (r != api::kOk) {
        return r;
    }
    // The two size bits are held back from UpdateEntry; they are handled by SetSizeEx below.
    const uint32_t other = mask & ~uint32_t(kSetDataSize | kKeepClusters);
    if (other != 0 && m_deleted == nullptr) {
        r = m_fs->UpdateEntry(static_cast<CDirExFat*>(m_pParent), fh, file, left,
                              uint32_t(m_name.pos), info, other);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
        // The update may have changed the directory, so the old pointers are not carried over to
        // the size change.
        r = FetchEntries(&fh, &file, &left, &sh, &stream);
        if (r != api::kOk) {
            return r;
        }
    }
    if ((mask & kSetDataSize) != 0) {
        // The valid length may not exceed the size: a request of 9000 valid with size 5000 is cut
        // to 5000.
        const uint64_t valid = std::min(info->driverValue64[0], info->dataSize);
        r = SetSizeEx(fh, file, left, sh, stream, info->dataSize, &valid,
                      (mask & kKeepClusters) != 0, nullptr);
        if (r != api::kOk) {
            return EXFAT_REPORT(r);
        }
    }
    return api::kOk;
}

// A file has a single parent, so any index but 0, or a detached file, gives all ones.
uint64_t CFileExFat::GetParentID(uint32_t index) const {
    if (index != 0 || m_pParent == nullptr) {
        return ~uint64_t{0};
    }
    return m_pParent->GetObjectID();
}

// The returned name lives in the volume's shared scratch buffer. Use or copy it before another
// call fills that buffer. Null means no name: wrong index, deleted file or a failed lookup.
const void* CFileExFat::GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const {
    auto* parent = static_cast<CDirExFat*>(m_pParent);
    if (index != 0 || m_deleted != nullptr || parent == nullptr) {
        return nullptr;
    }
    auto* name = reinterpret_cast<uint16_t*>(m_fs->m_smallBuffer);
    if (name == nullptr) {
        return nullptr;
    }
    exFatDirEntry* stream = nullptr;
    uint32_t left = 0;
    if (parent->GetEntryByOff(uint32_t(m_name.pos) + 32, &stream, &left, nullptr) != api::kOk) {
        return nullptr;
    }
    // 255 units and a terminator fit the 512-byte scratch buffer.
    const uint32_t n = parent->QueryName(stream, left, uint32_t(m_name.pos), name);
    if (n == 0) {
        return nullptr;
    }
    if (kind != nullptr) {
        *kind = kNameUtf16;
    }
    if (length != nullptr) {
        *length = n;
    }
    return name;
}

// Clusters kept past the size by a shrink that asked to keep them are
// released when the file is closed: exFAT has no allocation beyond
// DataLength, so they would otherwise be lost.
Result CFileExFat::ReleaseKeptTail() {
    // Without a loaded map there can be no kept tail. If the map holds 12 clusters and the size
    // needs 9, clusters 9 to 11 are released.
    if ((m_flags & kRunsLoaded) == 0 || m_runs.GetTotal() <= m_clusters || NoWrites(m_fs)) {
        return api::kOk;
    }
    m_fs->DeAllocateClusters(&m_runs, m_clusters, true, nullptr);
    return api::kOk;
}

// With `close` set the object deletes itself, so the caller must not touch it after the return.
// Without it only the dirty list is handled here; the entries are written by the directory that
// holds them.
Result CFileExFat::Flush(bool close) {
    if (m_deleted != nullptr) {
        if (close) {
            if (!NoWrites(m_fs)) {
                // A loaded map is preferred since it also includes clusters kept beyond the size.
                // Otherwise the allocation is followed from the saved stream entry. A failure is
                // logged, but the close goes on.
                if ((m_flags & kRunsLoaded) != 0) {
                    if (m_runs.GetTotal() != 0) {
                        m_fs->DeAllocateClusters(&m_runs, 0, true, nullptr);
                    }
                } else {
                    const auto* stream = reinterpret_cast<const exFatDirEntry*>(m_deleted) + 1;
                    const Result r = m_fs->DeAllocateChain(stream);
                    if (r != api::kOk) {
                        Report(m_fs->GetLog(), r, __LINE__);
                    }
                }
            }
            m_fs->RemoveDirty(&m_name);
            // The clusters are freed; the destructor's own flush has nothing
            // left to do.
            m_pMM->Free(m_deleted);
            m_deleted = nullptr;
            Destroy();
            return api::kOk;
        }
        m_fs->RemoveDirty(&m_name);
        return api::kOk;
    }
    if (close) {
        // Must come before Destroy, as the map that lists the kept clusters is lost with the
        // object.
        ReleaseKeptTail();
        m_fs->RemoveDirty(&m_name);
        Destroy();
        return api::kOk;
    }
    if ((m_fs->State() & CFileSystemExFat::kClosingDirty) != 0) {
        m_fs->RemoveDirty(&m_name);
    }
    return api::kOk;
}

// Extended attributes are refused in all three calls; the length is still set to 0 so that the
// caller never reads a leftover value.
Result CFileExFat::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kErrNotSupported;
}

Result CFileExFat::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kErrNotSupported;
}

Result CFileExFat::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

// Returns the link target as UTF-8. The file must be an 8-byte mark followed by UTF-16 text. A
// file that does not match is no error: the result is kOk with an empty string, so callers must
// look at the length or the text.
Result CFileExFat::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer != nullptr && size != 0) {
        static_cast<char*>(buffer)[0] = 0;
    }
    if (m_fs->GetLog() != nullptr) {
        m_fs->GetLog()->Trace(16, 0, "ReadSymLink: r=%x,", m_name.id);
    }
    uint64_t bytes = 0;
    Result r = GetSize(&bytes, nullptr, nullptr);
    if (r != api::kOk) {
        return EXFAT_REPORT(r);
    }
    // At least one byte must follow the mark, and the upper bound limits the temporary buffer to
    // 16 KiB.
    if (bytes > kMaxLinkFile || bytes < 9 || buffer == nullptr || size == 0) {
        return api::kOk;
    }
    auto* data = static_cast<uint8_t*>(m_pMM->Malloc(size_t(bytes), 0));
    if (data == nullptr) {
        return EXFAT_REPORT(api::kErrNoMemory);
    }
    size_t got = 0;
    r = Read(0, &got, data, size_t(bytes));
    // A short read counts as an error too, so that the code below never looks at bytes that were
    // not filled.
    if (r != api::kOk || got != bytes) {
        m_pMM->Free(data);
        return EXFAT_REPORT(r != api::kOk ? r : api::kErrRead);
    }
    if (std::memcmp(data, kExFatLinkMagic, 8) == 0) {
        uint64_t units = (bytes - 8) / 2;
        const uint8_t* text = data + 8;
        // Drops one stored terminator. A 26-byte file has 18 bytes of text, thus 9 units, or 8 if
        // the last is zero.
        if (units != 0 && text[2 * (units - 1)] == 0 && text[2 * (units - 1) + 1] == 0) {
            --units;
        }
        char* out = static_cast<char*>(buffer);
        uint64_t n = 0;
        api::IBaseStringManager* sm = m_fs->GetStringManager();
        if (units != 0 && sm != nullptr) {
            // One byte of the output is held back for the terminator. A failed conversion leaves
            // an empty string.
            const int32_t c = sm->Convert(kNameUtf16, text, units, kNameUtf8, out, size - 1, &n);
            if (c != 0) {
                n = 0;
            }
        }
        out[std::min<uint64_t>(n, size - 1)] = 0;
        if (length != nullptr) {
            *length = uint32_t(std::min<uint64_t>(n, size - 1));
        }
        if (m_fs->GetLog() != nullptr) {
            m_fs->GetLog()->Trace(16, 0, "SymLink r=%x, \"%s\"", m_name.id, out);
        }
    }
    m_pMM->Free(data);
    return api::kOk;
}

#undef EXFAT_REPORT

}  // namespace VOZD
