/*
 * Presents a list of extents as one disk with continuous addresses, and runs the life of that disk
 * from open or create to close. A byte request is located in an extent, cut at the extent borders
 * and handed on, while m_busy keeps a second request out. Files are reached through the extents;
 * parents through a list of paths and a pointer to the next image of the chain. The format
 * supplies the internal steps and the parent check, and the code here orders them, reports their
 * errors and remembers the verdict on the parent.
 */
#include "imagemgm/base/imdisk.h"

#include <sys/stat.h>

#include <cstring>

#include "core/api/rwblock.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/base/imdisk";
// Set in the write flags together with a null buffer to ask for zeros. WriteBytes removes it
// before the extents see the flags.
constexpr uint32_t kZeroFlag = 0x80000000;
constexpr uint32_t kKeepFlag = 0x10000;  // handed on to the parents

// The host's view of a path, when the file service takes it as a host path
// (it has no volume address in front).
bool HostStat(api::IFileIo* files, const char* path, struct stat* st) {
    const char* pure = files->GetPurePath(path);
    // A pure path that differs from the path means an address stands in front, and stat would then
    // look up the wrong name. False therefore means "not known", not "does not exist".
    if (pure != nullptr && std::strcmp(pure, path) != 0) {
        return false;
    }
    return ::stat(path, st) == 0;
}

bool SameFile(api::IFileIo* files, const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    // Equal text settles it even for paths the host cannot look up. Otherwise device and inode
    // decide, which also matches links and different spellings of one file.
    if (std::strcmp(a, b) == 0) {
        return true;
    }
    struct stat sa;
    struct stat sb;
    return HostStat(files, a, &sa) && HostStat(files, b, &sb) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

const char* Printable(api::IFileIo* files, const char* path) {
    if (path == nullptr) {
        return "<null>";
    }
    const char* pure = files != nullptr ? files->GetPurePath(path) : nullptr;
    return pure != nullptr ? pure : path;
}

}  // namespace

ImDisk::ImDisk(const ImageParam& param) : ImBase(param.memoryManager, param.log), m_param(param) {
    // The base class only borrows the log. This reference keeps it alive until the destructor, so
    // errors found while closing can still be reported.
    if (m_param.log != nullptr) {
        m_param.log->AddRef();
    }
}

ImDisk::~ImDisk() {
    if (m_param.log != nullptr) {
        m_param.log->Release();
    }
}

Result ImDisk::Report(Result code, int line) const {
    return ImBase::Report(code, kSource, line);
}

// ---- reads and writes ------------------------------------------------------

Result ImDisk::Locate(uint64_t offset, uint32_t& index, uint64_t& inExtent) {
    // Turns a byte offset of the disk into an extent and a byte offset inside it. With 512-byte
    // sectors and extents of 100 and 50 sectors, offset 51712 is sector 101: index 1, start 100,
    // and 51712 - 51200 = 512 bytes into the extent. An offset inside a sector keeps its
    // remainder, because the subtraction is done in bytes.
    const uint32_t sectorSize = GetSectorSize();
    if (sectorSize == 0) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint64_t start = 0;
    index = GetExtentNumberByOffset(offset / sectorSize, &start);
    if (index >= m_extentCount) {
        return Report(api::kErrInvalid, __LINE__);
    }
    inExtent = offset - start * sectorSize;
    return api::kOk;
}

// Walks a request over consecutive extents and calls `step` once for the part that falls into
// each. With 51200-byte extents, 1000 bytes from position 51000 become 200 bytes at the end of one
// extent and 800 at the start of the next. `done` must be 0 on entry, as the callers see to.
template <typename Step>
Result ImDisk::EachPiece(uint32_t index, uint64_t inExtent, size_t length, size_t& done,
                         Step&& step) {
    const uint64_t sectorSize = GetSectorSize();
    while (done < length) {
        if (index >= m_extentCount) {
            return Report(api::kErrInvalid, __LINE__);  // past the last extent
        }
        ImExtent* extent = m_ppExtents[index];
        const uint64_t bytes = GetExtentSize(index) * sectorSize;
        // Empty slots and extents of no size take up no room on the disk, so the walk steps over
        // them without using any of the length.
        if (extent == nullptr || inExtent >= bytes) {
            ++index;
            inExtent = 0;
            continue;
        }
        uint64_t piece = bytes - inExtent;
        if (piece > length - done) {
            piece = length - done;
        }
        size_t moved = 0;
        Result r = step(extent, inExtent, done, static_cast<size_t>(piece), moved);
        // Counted before the result is looked at, so after a failure the caller still learns how
        // many bytes were moved.
        done += moved;
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
        // The piece ended either at the extent's end or at the end of the request, so the walk
        // goes on at the next extent's first byte or stops.
        ++index;
        inExtent = 0;
    }
    return api::kOk;
}

Result ImDisk::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                         uint32_t flags) {
    done = 0;
    if (m_extentCount == 0) {
        return Report(api::kErrInvalid, __LINE__);
    }
    // A prefetch has nowhere to put data, so it alone may come without a buffer.
    if (buffer == nullptr && (flags & api::kRwPrefetch) == 0) {
        return Report(api::kErrInvalid, __LINE__);
    }
    // An empty read succeeds at any offset, even past the end, because Locate is not asked.
    if (length == 0) {
        return api::kOk;
    }
    uint32_t index = 0;
    uint64_t inExtent = 0;
    Result r = Locate(offset, index, inExtent);
    if (r != api::kOk) {
        return r;
    }
    // Refuses a request that arrives while another one is inside the extents. The flag is set only
    // after the checks that return early, so it cannot be left standing by one of them.
    if (m_busy) {
        return Report(kErrBusy, __LINE__);
    }
    m_busy = true;
    auto* out = static_cast<uint8_t*>(buffer);
    r = EachPiece(index, inExtent, length, done,
                  [&](ImExtent* extent, uint64_t at, size_t before, size_t piece, size_t& got) {
                      // The null buffer of a prefetch is passed on as null and not moved by
                      // `before`. A short read that the extent calls a success becomes kErrRead,
                      // so success here means that the whole length was delivered.
                      Result rr = extent->ReadBytes(at, out != nullptr ? out + before : nullptr,
                                                    piece, got, flags);
                      return rr == api::kOk && got != piece ? api::kErrRead : rr;
                  });
    m_busy = false;
    return r;
}

Result ImDisk::WriteBytes(uint64_t offset, const void* buffer, size_t length, size_t& done,
                          uint32_t flags) {
    done = 0;
    const bool zero = (flags & kZeroFlag) != 0;
    // The zero flag and a buffer exclude each other: zeros come without a buffer, ordinary data
    // must have one.
    if (zero ? buffer != nullptr : buffer == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (m_extentCount == 0) {
        return Report(api::kErrInvalid, __LINE__);
    }
    // Refused here, before any extent has a part of it.
    if (IsReadOnly()) {
        return Report(api::kErrReadOnly, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    uint32_t index = 0;
    uint64_t inExtent = 0;
    Result r = Locate(offset, index, inExtent);
    if (r != api::kOk) {
        return r;
    }
    if (m_busy) {
        return Report(kErrBusy, __LINE__);
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint8_t* zeros = nullptr;
    if (zero) {
        // The extents take real bytes, so zeros are laid out in memory for the whole length; a
        // large request needs an equally large block. It is allocated before m_busy is set, so
        // running out of memory leaves the disk usable.
        zeros = static_cast<uint8_t*>(m_pMemMgr->Malloc(length, api::kMallocZero));
        if (zeros == nullptr) {
            return Report(api::kErrNoMemory, __LINE__);
        }
        in = zeros;
    }
    m_busy = true;
    r = EachPiece(index, inExtent, length, done,
                  [&](ImExtent* extent, uint64_t at, size_t before, size_t piece, size_t& put) {
                      return extent->WriteBytes(at, in + before, piece, 7, put, flags & ~kZeroFlag);
                  });
    if (r == api::kOk) {
        // Runs once after the last piece, not once per extent, and still under m_busy. If it fails
        // the call fails, although `done` already shows the full length.
        r = FinalizeWrite();
        if (r != api::kOk) {
            Report(r, __LINE__);
        }
    }
    m_busy = false;
    m_pMemMgr->Free(zeros);
    return r;
}

// Measures how many sectors from `sector` on share one allocation state, across extent borders and
// at most `count`. If sectors 0 to 15 are allocated and the following ones are not, asking for 100
// from sector 4 gives a length of 12 and "allocated". `depth` says how many levels of parents may
// answer for sectors this image does not hold; with 0 only this image counts.
Result ImDisk::GetAllocRange(uint64_t sector, uint64_t count, uint32_t depth, uint64_t* length,
                             bool* allocated) {
    const uint64_t size = GetSize();
    if (sector >= size) {
        return Report(api::kErrInvalid, __LINE__);
    }
    // Clips the request to the end of the disk. Comparing with size - sector avoids the sum sector
    // + count, which could overflow.
    const uint64_t want = count < size - sector ? count : size - sector;
    uint64_t found = 0;
    bool state = false;
    bool first = true;
    // `start` stays the first disk sector of extent `index` throughout the loop; the two must move
    // together. An empty slot moves only the index, since it covers no sectors.
    uint64_t start = 0;
    uint32_t index = GetExtentNumberByOffset(sector, &start);
    bool ended = false;
    while (found < want && !ended && index < m_extentCount) {
        ImExtent* extent = m_ppExtents[index];
        const uint64_t extentSize = GetExtentSize(index);
        const uint64_t at = sector + found;  // disk sector asked about now
        if (extent == nullptr) {
            ++index;
            continue;
        }
        if (at - start >= extentSize) {
            start += extentSize;
            ++index;
            continue;
        }
        uint64_t inExtent = at - start;
        uint64_t part = extentSize - inExtent;
        if (part > want - found) {
            part = want - found;
        }
        const uint32_t blockSize = extent->GetBlockSize();
        uint64_t covered = 0;
        while (covered < part) {
            uint64_t run = part - covered;
            // An extent with a block size of 0 has no blocks to ask about, so its whole part
            // counts as allocated in one run.
            bool pieceState = true;
            if (blockSize != 0) {
                const uint64_t s = inExtent + covered;
                uint32_t blockRun = 0;
                // Asks by block and by sector within the block: with 128-sector blocks, sector 300
                // of the extent is block 2, sector 44. The answer may reach past the part wanted,
                // so it is cut below.
                Result r = extent->GetBlockAllocRange(
                    s / blockSize, static_cast<uint32_t>(s % blockSize), &blockRun, &pieceState);
                if (r != api::kOk) {
                    return Report(r, __LINE__);
                }
                // An extent that answers nothing would never move on.
                if (blockRun == 0) {
                    return Report(api::kErrInvalid, __LINE__);
                }
                if (blockRun < run) {
                    run = blockRun;
                }
                // Parent and child number their sectors alike, so the parent is asked with the
                // disk sector, start + s, and not with the place inside the extent. Its answer
                // replaces the state, and a shorter run from it shortens this one, because the
                // sectors behind it may differ.
                if (!pieceState && depth > 0 && m_pParent != nullptr) {
                    uint64_t parentRun = 0;
                    bool parentState = false;
                    r = m_pParent->GetAllocRange(start + s, run, depth - 1, &parentRun,
                                                 &parentState);
                    if (r != api::kOk) {
                        return Report(r, __LINE__);
                    }
                    if (parentRun == 0) {
                        return Report(api::kErrInvalid, __LINE__);
                    }
                    if (parentRun < run) {
                        run = parentRun;
                    }
                    pieceState = parentState;
                }
            }
            // The first run sets the state that the rest must match. The run that differs is not
            // added, so the length ends just before the change.
            if (first) {
                state = pieceState;
                first = false;
            } else if (pieceState != state) {
                ended = true;
                break;
            }
            covered += run;
        }
        found += covered;
        if (!ended) {
            start += extentSize;
            ++index;
        }
    }
    if (length != nullptr) {
        *length = found;
    }
    // A request for 0 sectors finds nothing and is answered with "not allocated".
    if (allocated != nullptr) {
        *allocated = found != 0 && state;
    }
    return api::kOk;
}

// ---- description -------------------------------------------------------------

uint64_t ImDisk::GetSize() {
    // The sum is in sectors, and empty slots are left out just as in GetExtentNumberByOffset, so
    // both agree on where the disk ends.
    uint64_t total = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] != nullptr) {
            total += GetExtentSize(i);
        }
    }
    return total;
}

void ImDisk::GetUuid(uint8_t uuid[16]) {
    std::memset(uuid, 0, 16);
}

void ImDisk::GetInfo(ImageInfo* info) {
    if (info == nullptr) {
        return;
    }
    // Cleared first, so a field that the calls below do not fill reads as zero.
    std::memset(info, 0, sizeof(*info));
    info->vendor = GetVendor();
    info->size = GetSize();
    info->sectorSize = GetSectorSize();
    info->extents = m_extentCount;
    GetGeometry(info->cylinders, info->heads, info->sectorsPerTrack);
    GetUuid(info->uuid);
    GetFormatInfo(&info->format, false);
}

void ImDisk::GetExtentInfo(uint32_t index, ImageExtentInfo* info) {
    if (info == nullptr) {
        return;
    }
    // An index out of range or an empty slot is answered with zeros, not with an error.
    info->size = 0;
    info->blockSize = 0;
    if (index < m_extentCount && m_ppExtents[index] != nullptr) {
        info->size = GetExtentSize(index);
        info->blockSize = m_ppExtents[index]->GetBlockSize();
    }
}

void ImDisk::TraceInfo() {
    api::ILog* log = m_param.log;
    if (log == nullptr) {
        return;
    }
    char* text = static_cast<char*>(m_pMemMgr->Malloc(64, api::kMallocZero));
    // The trace is only a help for the reader of the log, so a lack of memory ends it silently and
    // does not fail the open or create that called it.
    if (text == nullptr) {
        return;
    }
    log->Trace(api::kLogInfo, 4,
               "======================= VIRTUAL DISK INFORMATION =======================");
    const uint32_t vendor = GetVendor();
    const char* name = GetShortName(vendor);
    log->Trace(api::kLogInfo, 4, "Vendor:                       0x%08x %s%s%s", vendor,
               name != nullptr ? "(" : "", name != nullptr ? name : "", name != nullptr ? ")" : "");
    uint64_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
    GetGeometry(cylinders, heads, sectors);
    log->Trace(api::kLogInfo, 4, "Size:                         0x%016llx",
               static_cast<unsigned long long>(GetSize()));
    log->Trace(api::kLogInfo, 4, "Sector size:                  0x%08x", GetSectorSize());
    log->Trace(api::kLogInfo, 4, "Cylinders:                    0x%016llx",
               static_cast<unsigned long long>(cylinders));
    log->Trace(api::kLogInfo, 4, "Heads:                        0x%08x", heads);
    log->Trace(api::kLogInfo, 4, "Sectors:                      0x%08x", sectors);
    GUID uuid;
    static_assert(sizeof(uuid) == 16);
    uint8_t raw[16];
    GetUuid(raw);
    std::memcpy(&uuid, raw, 16);
    // uuid2str returns the position at which the text is ended, so its result serves as the index
    // for the closing zero.
    text[uuid2str(&uuid, text)] = '\0';
    log->Trace(api::kLogInfo, 4, "UUID:                         %s", text);
    uint32_t i = 0;
    // Lists the paths this image names. Open traces before it looks for parents, so a path shown
    // here need not lead to an image that opens.
    for (ParentPath* p = m_pParentPaths; p != nullptr; p = p->next, ++i) {
        log->Trace(api::kLogInfo, 4, "Parent path %03x:              %s", i,
                   Printable(m_param.fileIo, p->path));
    }
    log->Trace(api::kLogInfo, 4, "Number of extents:            0x%08x", m_extentCount);
    TraceFormatInfo();
    for (i = 0; i < m_extentCount; ++i) {
        ImExtent* extent = m_ppExtents[i];
        log->Trace(api::kLogInfo, 4,
                   "---------------------------- EXTENT %03x --------------------------------", i);
        log->Trace(api::kLogInfo, 4, "Size:                         0x%016llx",
                   static_cast<unsigned long long>(GetExtentSize(i)));
        log->Trace(api::kLogInfo, 4, "Capacity:                     0x%016llx",
                   static_cast<unsigned long long>(extent != nullptr ? extent->GetCapacity() : 0));
        TraceFormatExtentInfo(i);
        if (extent != nullptr) {
            extent->TraceInfo();
        }
    }
    const uint32_t files = GetNumberOfFilesEx();
    for (i = 0; i < files; ++i) {
        log->Trace(api::kLogInfo, 4,
                   "----------------------------- FILE %03x ---------------------------------", i);
        IMultiPartFile* file = GetFileEx(i);
        if (file != nullptr) {
            file->TraceInfo();
        }
    }
    log->Trace(api::kLogInfo, 4,
               "========================================================================");
    m_pMemMgr->Free(text);
}

// ---- extents -------------------------------------------------------------------

Result ImDisk::ReallocateExtents(uint32_t count) {
    // A slot that would be cut off must be empty. Otherwise the only pointer to its extent would
    // be lost, and Close could no longer close it.
    for (uint32_t i = count; i < m_extentCount; ++i) {
        if (m_ppExtents[i] != nullptr) {
            return Report(api::kErrInvalid, __LINE__);
        }
    }
    if (count == 0) {
        m_pMemMgr->Free(m_ppExtents);
        m_ppExtents = nullptr;
        m_extentCount = 0;
        return api::kOk;
    }
    // The new array is zeroed, so added slots are null, which the rest of the class reads as "no
    // extent". The old array is kept until the new one is there, and a failure changes nothing.
    auto** slots = static_cast<ImExtent**>(
        m_pMemMgr->Malloc(sizeof(ImExtent*) * size_t{count}, api::kMallocZero));
    if (slots == nullptr) {
        return Report(api::kErrNoMemory, __LINE__);
    }
    for (uint32_t i = 0; i < m_extentCount && i < count; ++i) {
        slots[i] = m_ppExtents[i];
    }
    m_pMemMgr->Free(m_ppExtents);
    m_ppExtents = slots;
    m_extentCount = count;
    return api::kOk;
}

// Makes a disk of a single extent. On success the extent belongs to the disk and is closed in
// Close; on failure it was not taken over and remains with the caller.
Result ImDisk::SetExtent(ImExtent* extent) {
    Result r = ReallocateExtents(1);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    m_ppExtents[0] = extent;
    return api::kOk;
}

uint32_t ImDisk::GetExtentNumberByOffset(uint64_t sector, uint64_t* extentStart) {
    uint64_t start = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] == nullptr) {
            continue;
        }
        uint64_t size = GetExtentSize(i);
        // The subtraction cannot go below zero, because `start` grows only by sizes already found
        // to fit under `sector`. With extents of 100 and 50 sectors, sector 120 fails 120 < 100,
        // then passes 20 < 50 at index 1.
        if (sector - start < size) {
            if (extentStart != nullptr) {
                *extentStart = start;
            }
            return i;
        }
        start += size;
    }
    // Past the end the extent count is returned and *extentStart is left as it was, so callers
    // must compare the index first.
    return m_extentCount;
}

// ---- files ---------------------------------------------------------------------

uint32_t ImDisk::GetNumberOfFilesEx() {
    // Counts the extents that have a file, not the slots. These numbers have no gaps, and
    // GetFileEx uses the same ones.
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] != nullptr && m_ppExtents[i]->GetFile() != nullptr) {
            ++n;
        }
    }
    return n;
}

IMultiPartFile* ImDisk::GetFileEx(uint32_t index) {
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        IMultiPartFile* file = m_ppExtents[i] != nullptr ? m_ppExtents[i]->GetFile() : nullptr;
        // The index is counted down only for slots that have a file, since && skips the decrement
        // for others. With files in slots 0 and 2 only, index 1 finds the one in slot 2.
        if (file != nullptr && index-- == 0) {
            return file;
        }
    }
    return nullptr;
}

// Maps a number that runs over the parts of the files in order to one file and a part of it. With
// files of 3 and 2 parts, n = 4 passes the first file, leaving 1, and gives part 1 of the second.
// When nothing matches, *part is not written.
IMultiPartFile* ImDisk::FindPart(uint32_t n, uint32_t* part) {
    const uint32_t files = GetNumberOfFilesEx();
    for (uint32_t i = 0; i < files; ++i) {
        IMultiPartFile* file = GetFileEx(i);
        if (file == nullptr) {
            continue;
        }
        uint32_t parts = file->GetNumberOfParts();
        if (n < parts) {
            *part = n;
            return file;
        }
        n -= parts;
    }
    return nullptr;
}

// Counts parts, not files. This is the range of indexes for GetFilePath and GetFileInfo, while
// GetFileEx goes by GetNumberOfFilesEx.
uint32_t ImDisk::GetNumberOfFiles() {
    uint32_t total = 0;
    const uint32_t files = GetNumberOfFilesEx();
    for (uint32_t i = 0; i < files; ++i) {
        IMultiPartFile* file = GetFileEx(i);
        if (file != nullptr) {
            total += file->GetNumberOfParts();
        }
    }
    return total;
}

const char* ImDisk::GetFilePath(uint32_t index) {
    uint32_t part = 0;
    IMultiPartFile* file = FindPart(index, &part);
    return file != nullptr ? file->GetPartPath(part) : nullptr;
}

Result ImDisk::GetFileInfo(uint32_t index, ImageFileInfo* info) {
    uint32_t part = 0;
    IMultiPartFile* file = FindPart(index, &part);
    // An index out of range also returns success and leaves *info untouched, so a caller has to
    // check the index against GetNumberOfFiles.
    if (file == nullptr || info == nullptr) {
        return api::kOk;
    }
    Result r = file->GetPartInfo(part, info);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    return api::kOk;
}

void ImDisk::DeleteOnClose(bool remove) {
    const uint32_t files = GetNumberOfFilesEx();
    for (uint32_t i = 0; i < files; ++i) {
        IMultiPartFile* file = GetFileEx(i);
        if (file != nullptr) {
            file->SetDeleteOnExit(remove);
        }
    }
    // The mark goes on to the parent, so it covers the images beneath this one as well. Only files
    // and parents attached at the time of the call are marked.
    if (m_pParent != nullptr) {
        m_pParent->DeleteOnClose(remove);
    }
}

bool ImDisk::IsReadOnly() {
    if (IsWriteDenied()) {
        return true;
    }
    // A disk without extents, such as one still being built, has no file that could forbid
    // writing.
    if (m_extentCount == 0) {
        return false;
    }
    const uint32_t files = GetNumberOfFilesEx();
    for (uint32_t i = 0; i < files; ++i) {
        IMultiPartFile* file = GetFileEx(i);
        // One file without write access makes the whole disk read-only, because a write may run
        // across extents and must not stop halfway for that reason.
        if (file != nullptr && (file->GetMode() & api::kFileWrite) == 0) {
            return true;
        }
    }
    return false;
}

// ---- control codes ---------------------------------------------------------------

Result ImDisk::IoControlInternal(uint32_t, const void*, uint32_t, void*, uint32_t, size_t*) {
    return api::kErrNotImplemented;
}

Result ImDisk::IoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, size_t* returned) {
    // The format is asked first and its answer stands, errors included. Only kErrNotImplemented
    // leads on to the codes known here: 1 gives the number of files, 2 the number of parts of a
    // file, 3 the path of one part.
    Result r = IoControlInternal(code, in, inLength, out, outLength, returned);
    if (r != api::kErrNotImplemented) {
        return r;
    }
    if (returned != nullptr) {
        *returned = 0;
    }
    if (code < 1 || code > 3) {
        return api::kErrNotImplemented;
    }
    IMultiPartFile* file = nullptr;
    uint32_t fileIndex = 0;
    if (code >= 2) {
        // Code 2 takes a 4-byte file index; code 3 takes that and a 4-byte part index behind it.
        // The values are copied out with memcpy because the caller's buffer need not be aligned.
        if (in == nullptr || inLength < (code == 2 ? 4u : 8u)) {
            return Report(api::kErrInvalid, __LINE__);
        }
        std::memcpy(&fileIndex, in, 4);
        file = GetFileEx(fileIndex);
        if (file == nullptr) {
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                              "Extent number '%d' is out of range.", fileIndex);
            }
            return api::kErrInvalid;
        }
    }
    if (code == 1 || code == 2) {
        if (out == nullptr || outLength < 4) {
            return Report(api::kErrInvalid, __LINE__);
        }
        // For code 1 no file was looked up and `file` is null; it is used only for code 2.
        uint32_t value = code == 1 ? GetNumberOfFilesEx() : file->GetNumberOfParts();
        std::memcpy(out, &value, 4);
        if (returned != nullptr) {
            *returned = 4;
        }
        return api::kOk;
    }
    uint32_t part = 0;
    std::memcpy(&part, static_cast<const uint8_t*>(in) + 4, 4);
    const uint32_t parts = file->GetNumberOfParts();
    const char* path = part < parts ? file->GetPartPath(part) : nullptr;
    if (path == nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                          "Extent's file number '%d' is to large: nFiles = '%d'.", part, parts);
        }
        return api::kErrInvalid;
    }
    // The size includes the closing zero and is stored before the buffer is judged, so a caller
    // that gets kErrMoreData knows what to bring. For "/a/b.img" it is 9, and a buffer of 8 bytes
    // is too small.
    const size_t need = std::strlen(path) + 1;
    if (returned != nullptr) {
        *returned = need;
    }
    if (out == nullptr) {
        if (returned != nullptr) {
            return api::kOk;  // a size query
        }
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                          "You need to provide 'outBuf' or 'ret' argument.");
        }
        return api::kErrInvalid;
    }
    if (outLength < need) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6,
                          "Output buffer size is not sufficient to store the result.");
        }
        return api::kErrMoreData;
    }
    std::memcpy(out, path, need);
    return api::kOk;
}

// ---- parents -------------------------------------------------------------------

Result ImDisk::AddParentPath(const char* path) {
    if (path == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    // `tail` points at the link to be filled, so an empty list and a longer one are handled alike.
    // New paths go to the end, which keeps the order in which they are tried later. A path already
    // present, compared as exact text, counts as added.
    ParentPath** tail = &m_pParentPaths;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->path != nullptr && std::strcmp((*tail)->path, path) == 0) {
            return api::kOk;
        }
    }
    const size_t n = std::strlen(path) + 1;
    auto* item = static_cast<ParentPath*>(m_pMemMgr->Malloc(sizeof(ParentPath), api::kMallocZero));
    char* copy = static_cast<char*>(m_pMemMgr->Malloc(n, uint32_t{0}));
    // Both blocks are checked before anything is linked, so the list never holds an item without
    // its text.
    if (item == nullptr || copy == nullptr) {
        m_pMemMgr->Free(item);
        m_pMemMgr->Free(copy);
        return Report(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(copy, path, n);
    item->path = copy;
    *tail = item;
    return api::kOk;
}

uint32_t ImDisk::GetNumberOfParentPaths() {
    uint32_t n = 0;
    for (ParentPath* p = m_pParentPaths; p != nullptr; p = p->next) {
        ++n;
    }
    return n;
}

const char* ImDisk::GetParentPath(uint32_t index) {
    for (ParentPath* p = m_pParentPaths; p != nullptr; p = p->next) {
        if (index-- == 0) {
            return p->path;
        }
    }
    return nullptr;
}

Result ImDisk::CheckParentPath(ImageDisk* child, const char* path, uint32_t depth) {
    // An empty name is refused without a log entry, as the callers go on to the next path.
    if (path == nullptr || path[0] == '\0') {
        return api::kErrInvalid;
    }
    // Depth 0 is the parent of the image first opened, so kMaxParentDepth is the largest number of
    // parents a chain can get.
    if (depth >= kMaxParentDepth) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrNoParent), kSource, __LINE__,
                          "Parent chain deeper than %u images.", kMaxParentDepth);
        }
        return kErrNoParent;
    }
    // Only a regular file; a device or a pipe named by an image is not
    // opened.
    struct stat st;
    // A path the host cannot look up passes this test; whether it can be opened is left to
    // OpenParentImage.
    if (HostStat(m_param.fileIo, path, &st) && !S_ISREG(st.st_mode)) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(kErrNoParent), kSource, __LINE__,
                          "Parent is not a regular file: %s", Printable(m_param.fileIo, path));
        }
        return kErrNoParent;
    }
    // A parent that is already in the chain would make it endless.
    for (ImageDisk* disk = this; disk != nullptr; disk = disk->GetParent()) {
        const uint32_t files = disk->GetNumberOfFiles();
        for (uint32_t i = 0; i < files; ++i) {
            if (SameFile(m_param.fileIo, disk->GetFilePath(i), path)) {
                if (m_pLog != nullptr) {
                    m_pLog->Error(static_cast<int32_t>(kErrNoParent), kSource, __LINE__,
                                  "Parent chain loops back to %s", Printable(m_param.fileIo, path));
                }
                return kErrNoParent;
            }
        }
        if (disk == child) {
            break;
        }
    }
    return api::kOk;
}

Result ImDisk::OpenParentImage(const char* path, uint32_t flags, const void* password,
                               uint32_t passwordLength, ImageDisk** out) {
    // A copy is handed out because OpenImageDisk takes a pointer it could write through. With
    // kAllFormats the parent may be of another format than the child.
    ImageParam param = m_param;
    return OpenImageDisk(&param, kAllFormats, path, flags, password, passwordLength, out);
}

Result ImDisk::AcceptParent(ImageDisk*) {
    // The base has no condition for a parent and accepts whatever was opened.
    return api::kOk;
}

void ImDisk::SetParent(ImageDisk* parent) {
    m_pParent = parent;
    // Forgets the earlier verdict, so the next GetUsableParent asks AcceptParent about the new
    // parent.
    m_pCheckedParent = nullptr;
}

// Unlike SetParent, this judges the parent at once, or takes it unasked with `force`. A refused
// parent stays attached: Close still closes it, but GetUsableParent does not hand it out.
Result ImDisk::AttachParent(ImageDisk* parent, bool force) {
    m_pParent = parent;
    m_pCheckedParent = parent;
    m_parentVerdict = force ? api::kOk : AcceptParent(parent);
    return m_parentVerdict;
}

Result ImDisk::GetUsableParent(ImageDisk** parent) {
    *parent = nullptr;
    // Success with a null *parent means that there is no parent. A refused one also leaves null
    // but returns the reason, so callers must look at the result, not only at the pointer.
    if (m_pParent == nullptr) {
        return api::kOk;
    }
    // The check runs once for a parent and its verdict is kept, so repeated calls cost only a
    // comparison of pointers.
    if (m_pParent != m_pCheckedParent) {
        m_parentVerdict = AcceptParent(m_pParent);
        m_pCheckedParent = m_pParent;
    }
    if (m_parentVerdict == api::kOk) {
        *parent = m_pParent;
    }
    return m_parentVerdict;
}

Result ImDisk::OpenParent(uint32_t flags, ImageDisk** out, const void* password,
                          uint32_t passwordLength) {
    if (out == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    // An image that names no parent gives success and a null *out, so the result alone does not
    // tell whether a parent was opened.
    if (m_pParentPaths == nullptr) {
        return api::kOk;
    }
    // The first path that passes the check, opens and is accepted wins. The disk found is handed
    // to the caller, who has to close it; it is not attached to this image.
    for (ParentPath* p = m_pParentPaths; p != nullptr; p = p->next) {
        if (CheckParentPath(this, p->path, 0) != api::kOk) {
            continue;
        }
        ImageDisk* disk = nullptr;
        Result r = OpenParentImage(p->path, flags, password, passwordLength, &disk);
        if (r == api::kOk) {
            r = AcceptParent(disk);
            if (r == api::kOk) {
                *out = disk;
                return api::kOk;
            }
            disk->Close();
        }
    }
    return Report(kErrNoParent, __LINE__);
}

Result ImDisk::OpenParentChain(uint32_t flags, const void* password, uint32_t passwordLength) {
    // Each parent opens without its own parents; the chain grows here one
    // level at a time, so its depth and its loops are seen in one place.
    const uint32_t parentFlags = kOpenReadOnly | kOpenNoParents | (flags & kKeepFlag);
    ImageDisk* tail = this;
    // For an image over A over B, round 0 opens A, round 1 opens B for A, and round 2 ends the
    // chain because B names no parent.
    for (uint32_t depth = 0;; ++depth) {
        const uint32_t paths = tail->GetNumberOfParentPaths();
        if (paths == 0) {
            return api::kOk;
        }
        ImageDisk* parent = nullptr;
        Result last = kErrNoParent;
        for (uint32_t i = 0; i < paths && parent == nullptr; ++i) {
            const char* path = tail->GetParentPath(i);
            // Called on this image and not on the tail, so the search for loops covers the whole
            // chain built so far.
            Result r = CheckParentPath(tail, path, depth);
            if (r == api::kOk) {
                r = OpenParentImage(path, parentFlags, password, passwordLength, &parent);
            }
            if (r == api::kOk) {
                // Only an image of ours names parents, so a tail that is
                // not one has none to check against.
                auto* child = dynamic_cast<ImDisk*>(tail);
                r = child != nullptr ? child->AcceptParent(parent) : api::kOk;
                if (r != api::kOk) {
                    parent->Close();
                }
            }
            if (r != api::kOk) {
                // Reset after a failure, since a refused parent has just been closed and a pointer
                // still set would end the loop as if one had been found.
                parent = nullptr;
                last = r;
            }
        }
        if (parent == nullptr) {
            // A parent that opened but was refused says why; any other
            // failure is "no parent".
            const bool specific = last == api::kErrNoMemory || last == kErrDamaged;
            return Report(specific ? last : kErrNoParent, __LINE__);
        }
        // From here the tail owns the parent. Closing the first image therefore closes the chain
        // link by link, also when a later level fails.
        tail->SetParent(parent);
        tail = parent;
    }
}

Result ImDisk::SetParentLink(const char*, ImageDisk*) {
    return Report(api::kErrNotSupported, __LINE__);
}

// ---- open, create, close ---------------------------------------------------------

Result ImDisk::Open(IMultiPartFile* file, uint32_t flags, const void* password,
                    uint32_t passwordLength) {
    if (file == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    Result r = OpenInternal(file, flags, password, passwordLength);
    // Passed on without a log entry: while formats are being probed it only means that the file is
    // of another one.
    if (r == api::kErrNotImplemented) {
        return r;
    }
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    TraceInfo();
    if ((flags & kOpenNoParents) == 0) {
        r = OpenParentChain(flags, password, passwordLength);
        if (r != api::kOk) {
            // The caller closes this object; the parents found so far go
            // with it.
            return Report(r, __LINE__);
        }
    }
    // Set last, so Close can tell CloseInternal and the extents whether the disk was ever
    // completely open.
    m_opened = true;
    return api::kOk;
}

Result ImDisk::Create(const char* path, uint32_t flags, const void* password,
                      uint32_t passwordLength, ImDisk* parent, ImageCreationInfo* info) {
    // The size must come from somewhere: from the parent, or from `info` when there is none.
    if (path == nullptr || (parent == nullptr && info == nullptr)) {
        return Report(api::kErrInvalid, __LINE__);
    }
    ImageCreationInfo local = {};
    const char* parentPath = nullptr;
    if (parent != nullptr) {
        const uint64_t size = parent->GetSize();
        if (info != nullptr) {
            // A child is as large as its parent, so a size the caller put into `info` is
            // overwritten, in the caller's own structure.
            info->size = size;
            if (GetVendor() == kFormatVhdx) {
                info->format.kind = 3;
            }
        } else {
            local.size = size;
            // Without `info` a parent of the same format supplies the settings. Settings of
            // another format would not fit, so the new disk then uses its own.
            if (parent->GetVendor() == GetVendor()) {
                parent->GetFormatInfo(&local.format, true);
            } else {
                GetFormatInfo(&local.format, true);
            }
            info = &local;
        }
        parentPath = parent->GetFilePath(0);
        if (parentPath != nullptr) {
            // Recorded before CreateInternal runs, so the path is already in the list while the
            // image is written. Only the parent's first file is named.
            Result r = AddParentPath(parentPath);
            if (r != api::kOk) {
                return Report(r, __LINE__);
            }
        }
    }
    Result r = CreateInternal(path, flags, password, passwordLength, parent, parentPath, info);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    // Taken over only after success. If CreateInternal fails, closing this object leaves the
    // caller's parent open; afterwards the parent is closed together with this disk.
    m_pParent = parent;
    // The new image's identifiers came from this parent.
    m_pCheckedParent = parent;
    m_parentVerdict = api::kOk;
    TraceInfo();
    m_opened = true;
    return api::kOk;
}

Result ImDisk::OpenForCommit() {
    Result r = InternalOpenForCommit();
    return r == api::kOk ? r : Report(r, __LINE__);
}

Result ImDisk::Commit() {
    Result r = InternalCommit();
    return r == api::kOk ? r : Report(r, __LINE__);
}

Result ImDisk::Close() {
    // Runs while parent, paths and extents are still there. Work that needs the parent belongs
    // here, because the extents are closed only after the parent is gone.
    Result first = CloseInternal(m_opened);
    if (first != api::kOk) {
        Report(first, __LINE__);
    }
    if (m_pParent != nullptr) {
        Result r = m_pParent->Close();
        m_pParent = nullptr;
        if (r != api::kOk) {
            Report(r, __LINE__);
            // The first error is the one returned. Later ones are only reported, and none of them
            // stops the remaining steps, so nothing is left open because of an earlier failure.
            if (first == api::kOk) {
                first = r;
            }
        }
    }
    while (m_pParentPaths != nullptr) {
        ParentPath* next = m_pParentPaths->next;
        m_pMemMgr->Free(m_pParentPaths->path);
        m_pMemMgr->Free(m_pParentPaths);
        m_pParentPaths = next;
    }
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_ppExtents[i] != nullptr) {
            Result r = m_ppExtents[i]->Close(m_opened);
            m_ppExtents[i] = nullptr;
            if (r != api::kOk) {
                Report(r, __LINE__);
                if (first == api::kOk) {
                    first = r;
                }
            }
        }
    }
    m_pMemMgr->Free(m_ppExtents);
    m_ppExtents = nullptr;
    m_extentCount = 0;
    // The object ends here, whatever the result, and the pointer must not be used again. `first`
    // is a local variable and outlives it; the destructor gives back the log.
    delete this;
    return first;
}

}  // namespace imagemgm
