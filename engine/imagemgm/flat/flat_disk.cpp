/*
 * Serves a raw disk image by adding a fixed start to each disk offset and passing the request on
 * to the file. OpenInternal and CreateInternal each build one ImExtentFlat, open it over the whole
 * file and hand it to SetExtent; sizes and geometry are then read back from extent 0. Extent
 * offsets and lengths are in bytes, while GetCapacity and ImageCreationInfo::size count 512-byte
 * sectors. When a step fails, the new extent is closed without its file, so the file's fate is
 * decided separately.
 */
#include "imagemgm/flat/flat_disk.h"

#include "core/api/rwblock.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/base/imdisk";
constexpr char kDiskSource[] = "imagemgm/src/flat/imdiskflat";
// Bit of the file flags given to CreateImageFileEx, moved there from the caller's flags in
// CreateInternal.
constexpr uint32_t kPassThrough = 0x200000;

}  // namespace

// ---- extent ---------------------------------------------------------------------

Result ImExtentFlat::Open(IMultiPartFile* file, uint64_t start, uint64_t size, uint32_t sectorSize,
                          bool zeroFirstSector) {
    // The size test is a subtraction so that it cannot wrap; once it passes, start + size fits in
    // 64 bits, which the later m_start + offset sums rely on.
    if (file == nullptr || sectorSize == 0 || size > ~uint64_t{0} - start) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    if (zeroFirstSector) {
        void* zeros = m_pMemMgr->Malloc(sectorSize, api::kMallocZero);
        if (zeros == nullptr) {
            return Report(api::kErrNoMemory, kSource, __LINE__);
        }
        Result r = file->WriteBytes(start, zeros, sectorSize, nullptr, 0);
        m_pMemMgr->Free(zeros);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    // Set only after the zero sector is written, so an extent whose Open failed still has a null
    // file and refuses reads and writes.
    m_pFile = file;
    m_start = start;
    m_size = size;
    m_sectorSize = sectorSize;
    return api::kOk;
}

// Ends the extent's life whatever the result, so the pointer must not be used afterwards. With
// closeFile false the file stays open for whoever holds it.
Result ImExtentFlat::Close(bool closeFile) {
    Result r = api::kOk;
    if (closeFile && m_pFile != nullptr) {
        r = m_pFile->Close();
        if (r != api::kOk) {
            Report(r, kSource, __LINE__);
        }
    }
    m_pFile = nullptr;
    delete this;
    return r;
}

Result ImExtentFlat::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                               uint32_t flags) {
    done = 0;
    // A prefetch moves no data to the caller, so it is the one case where a null buffer is
    // accepted.
    const bool prefetch = (flags & api::kRwPrefetch) != 0;
    if (m_pFile == nullptr || (buffer == nullptr && !prefetch)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Testing the offset first keeps m_size - offset from going below zero. With m_size 1024,
    // offset 1000 and length 100, 24 bytes remain and the read is refused rather than shortened.
    if (offset > m_size || length > m_size - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r =
        m_pFile->ReadBytes(m_start + offset, buffer, length, &done, flags & api::kRwPrefetch);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // A prefetch counts as done in full; for a real read, done stays what the file reported.
    if (prefetch) {
        done = length;
    }
    return api::kOk;
}

Result ImExtentFlat::WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                                size_t& done, uint32_t) {
    done = 0;
    if (m_pFile == nullptr || buffer == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Without this bit in the mask the call succeeds with done at 0 and the file untouched, even
    // for a range outside the extent.
    if ((mask & 0x2) == 0) {
        return api::kOk;
    }
    if (offset > m_size || length > m_size - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    Result r = m_pFile->WriteBytes(m_start + offset, buffer, length, &done, 0);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    done = length;
    return api::kOk;
}

Result ImExtentFlat::GetBlockAllocRange(uint64_t, uint32_t, uint32_t*, bool*) {
    return Report(api::kErrNotImplemented, kSource, __LINE__);
}

void ImExtentFlat::TraceInfo() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4, "Flat extent");
    }
}

// ---- disk -----------------------------------------------------------------------

void GetFlatGeometry(uint64_t size, FormatInfo*, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack) {
    CalculateLBAGeometry(size, cylinders, heads, sectorsPerTrack);
}

// In sectors, not bytes: a file of 0x1400000 bytes gives 40960. A partial last sector is not
// counted, and an index other than 0 or a missing extent gives 0.
uint64_t ImDiskFlat::GetExtentSize(uint32_t index) {
    ImExtent* extent = GetExtent(index);
    return index == 0 && extent != nullptr ? extent->GetCapacity() : 0;
}

void ImDiskFlat::GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) {
    CalculateLBAGeometry(GetExtentSize(0), cylinders, heads, sectorsPerTrack);
}

Result ImDiskFlat::OpenInternal(IMultiPartFile* file, uint32_t, const void*, uint32_t) {
    if (file == nullptr) {
        return ImBase::Report(api::kErrInvalid, kDiskSource, __LINE__);
    }
    uint64_t size = 0;
    Result r = file->GetSize(&size);
    if (r != api::kOk) {
        return ImBase::Report(r, kDiskSource, __LINE__);
    }
    if (size < kMinimumBytes) {
        return api::kErrNotImplemented;  // not a flat image; unreported
    }
    auto* extent = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
    if (extent == nullptr) {
        return ImBase::Report(api::kErrNoMemory, kDiskSource, __LINE__);
    }
    r = extent->Open(file, 0, size, kSectorSize, false);
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    // SetExtent may be what failed, so the extent is released here. The file is left open, as it
    // came from the caller.
    if (r != api::kOk) {
        extent->Close(false);
        return ImBase::Report(r, kDiskSource, __LINE__);
    }
    m_sectorSize = kSectorSize;
    return api::kOk;
}

Result ImDiskFlat::CreateInternal(const char* path, uint32_t flags, const void*, uint32_t, ImDisk*,
                                  const char*, ImageCreationInfo* info) {
    // info->size is in sectors; the division bounds it so that the multiplication by kSectorSize
    // below cannot overflow.
    if (path == nullptr || info == nullptr || info->size == 0 ||
        info->size > ~uint64_t{0} / kSectorSize) {
        return ImBase::Report(api::kErrInvalid, kDiskSource, __LINE__);
    }
    IMultiPartFile* file = nullptr;
    // Multiplying by 256 moves bit 0x2000 of the caller's flags to 0x200000, and the mask drops
    // the rest.
    Result r = CreateImageFileEx(m_pMemMgr, m_param.log, m_param.fileIo, path,
                                 (flags * 256) & kPassThrough, &file);
    if (r != api::kOk) {
        return ImBase::Report(r, kDiskSource, __LINE__);
    }
    const uint64_t bytes = info->size * kSectorSize;
    r = file->SetSize(bytes);
    ImExtentFlat* extent = nullptr;
    if (r == api::kOk) {
        extent = api::MemNew<ImExtentFlat>(m_pMemMgr, this, m_pMemMgr, m_param.log);
        if (extent == nullptr) {
            r = api::kErrNoMemory;
        }
    }
    if (r == api::kOk) {
        r = extent->Open(file, 0, bytes, kSectorSize, true);
    }
    if (r == api::kOk) {
        r = SetExtent(extent);
    }
    if (r != api::kOk) {
        // No partial image is left behind.
        if (extent != nullptr) {
            extent->Close(false);
        }
        // Marked for deletion before Close, while the file object can still be used; the extent
        // was closed with false for the same reason.
        file->SetDeleteOnExit(true);
        file->Close();
        return ImBase::Report(r, kDiskSource, __LINE__);
    }
    m_sectorSize = kSectorSize;
    return api::kOk;
}

}  // namespace imagemgm
