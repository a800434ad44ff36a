// A whole virtual disk image as a complex archive: a header that names the
// image's disk, with no data stream of its own, and a block device that has
// no data either.
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/arc_errors.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/log_file.h"
#include "stub1/vhd/local_image.h"
#include "stub1/vhd_archive.h"

CVhdXArchive::CVhdXArchive(CModelRoot* manager, CBackupIndexBlock* index)
    : CImageArchive(manager, index, kObjVhdxArchive) {}

// A forced close drops the count to zero however many opens are outstanding, so the image is not
// held past the object's life.
CVhdXArchive::~CVhdXArchive() {
    Close(1);
}

bool CVhdXArchive::Valid() const {
    return CBaseObj::Valid(this) && (m_kind == kObjVhdArchive || m_kind == kObjVhdxArchive);
}

// Opens are counted: the first one builds the header, and later ones only raise the count, so each
// needs its own Close(0).
uint32_t CVhdXArchive::Open(int, uint32_t) {
    if (m_openCount != 0) {
        ++m_openCount;
        return 0;
    }
    uint32_t r = OpenImage(8, "complexarchive");
    // Each failing path has to release the image here, because m_openCount is still 0 and Close
    // would return without doing anything.
    if (r != 0) {
        ReleaseImage();
        return r;
    }
    if (DiskItem() == nullptr) {
        ReleaseImage();
        return ORV_ERROR(api::kEngBadArchive);
    }
    // One descriptor area per merged archive; an index block without a
    // merge block (count -1) counts as one archive, as an image alone does.
    uint32_t m = 1;
    if (m_pIndexBlock != nullptr && m_pIndexBlock->GetMergedNumber() >= 0) {
        m = uint32_t(m_pIndexBlock->GetMergedNumber());
        if (m == 0) {
            m = 1;
        }
    }
    if (m > 1024) {
        ReleaseImage();
        return ORV_ERROR(api::kEngBadArchive);
    }
    // The area grows with the number of merged archives, which is now between 1 and 1024: a count
    // of 3 gives a header of 1240 + 3 * kVhdArcDescriptorArea bytes.
    const uint32_t area = m * kVhdArcDescriptorArea;
    if ((r = MakeHeader(1240 + area, kHdrKindVhdComplex, area)) != 0) {
        ReleaseImage();
        return r;
    }
    m_openCount = 1;
    return 0;
}

uint32_t CVhdXArchive::Close(int force) {
    if (m_openCount == 0) {
        return 0;
    }
    m_openCount = force != 0 ? 0 : m_openCount - 1;
    if (m_openCount == 0) {
        // Taken before the release, so that the log line below still knows whether an image was
        // held on entry.
        const bool hadImage = m_pImage != nullptr;
        ReleaseImage();
        if (m_pIndexBlock != nullptr) {
            m_pIndexBlock->Close();
        }
        if (hadImage) {
            Log("\n<<<The VHDRWBlock complexarchive (%s) closed...\n", LogName());
        }
        if (m_pLog != nullptr) {
            m_pLog->Flush(nullptr, 1);
        }
    }
    return m_openCount;
}

// Clears the caller's pointer before refusing, so a stale block cannot be taken for a new one.
uint32_t CVhdXArchive::CreateRWBlock(CArcRWBlock** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CVhdXArchive::CreateVolumeRWBlock(api::IDeviceRWBlock** out) {
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    auto* block = new (std::nothrow) CArcXRWBlock;
    if (block == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    if (const uint32_t r = block->InitArcXRWBlock(this); r != 0) {
        // Destroy also undoes a half-finished init, because its Close gives back the archive open
        // if one was taken.
        block->Destroy();
        return r;
    }
    *out = block;
    return 0;
}

// Reports the end on the first call and leaves the output arguments untouched, so a sequential
// reader sees an empty stream.
uint32_t CVhdXArchive::SequenceReadBlock(imgblk_*, uint8_t**, void*, _PROGRESS_RW_STATISTIC*,
                                         uint32_t*) {
    return kNaEndOfArchive;
}

uint32_t CVhdXArchive::GetOverallFiles() {
    // Counts one more than the merged archives: 3 merged give 4, and 0 gives 1. A negative count
    // falls through to the base class.
    if (m_pIndexBlock != nullptr && m_pIndexBlock->GetMergedNumber() >= 0) {
        return uint32_t(m_pIndexBlock->GetMergedNumber()) + 1;
    }
    return CImageArchive::GetOverallFiles();
}

// -- the complex archive's block device --

CArcXRWBlock::CArcXRWBlock() = default;

CArcXRWBlock::~CArcXRWBlock() {
    Close();
}

// Takes one open on the archive and keeps it until Close. The kind check also makes the later cast
// to CImageArchive valid.
uint32_t CArcXRWBlock::InitArcXRWBlock(CArchive* archive) {
    if (!CArchive::Valid(archive) || archive->GetKind() != kObjVhdxArchive) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (const uint32_t r = archive->Open(0, 0); r != 0) {
        return r;
    }
    // Recorded straight after the open, so that Close on any failure below drops exactly that
    // open.
    m_pArchive = archive;
    m_opened = true;
    IMGHDR* header = archive->ReadHeader();
    if (header == nullptr) {
        Close();
        return ORV_ERROR(api::kEngBadArchive);
    }
    // A zero shift means 512-byte sectors. The range 9 to 16 allows 512 to 65536 bytes, so a 2 MiB
    // buffer holds between 4096 and 32 sectors, never none.
    const uint32_t shift = header->sectorShift != 0 ? header->sectorShift : 9;
    if (shift < 9 || shift > 16) {
        Close();
        return ORV_ERROR(api::kEngBadArchive);
    }
    const uint32_t sectorSize = 1u << shift;
    m_bufferBytes = 0x200000;
    m_blocksPerBuffer = m_bufferBytes / sectorSize;
    _GET_ARCHIVE_INFO info{};
    if (const uint32_t r = archive->GetInfo(&info, 1); r != 0) {
        Close();
        return r;
    }
    // The archive shows the whole image: its size is the image's.
    auto* image = static_cast<CImageArchive*>(archive);
    m_bytes = image->GetImageDevice() != nullptr ? image->GetImageDevice()->GetNumberOfBytes() : 0;
    m_sectorSize = sectorSize;
    return 0;
}

api::Result CArcXRWBlock::ReadBytes(const uint64_t&, void*, size_t, uint32_t) {
    // No data to give: an untouched buffer is never reported as read.
    return api::kErrNotSupported;
}

api::Result CArcXRWBlock::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    return api::kErrNotSupported;
}

api::Result CArcXRWBlock::Flush(uint32_t) {
    return api::kErrNotImplemented;
}

api::Result CArcXRWBlock::IoControl(size_t, const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotImplemented;
}

api::Result CArcXRWBlock::DiscardRange(const uint64_t&, const uint64_t&) {
    return api::kErrNotSupported;
}

api::Result CArcXRWBlock::Close() {
    if (m_opened && CArchive::Valid(m_pArchive) && m_pArchive->GetKind() == kObjVhdxArchive) {
        // Unforced, so opens held by others on the same archive survive. The fields are cleared
        // afterwards, which makes the second Close, from the destructor after Destroy, harmless.
        m_pArchive->Close(0);
    }
    m_opened = false;
    m_pArchive = nullptr;
    return api::kOk;
}

void CArcXRWBlock::Destroy() {
    Close();
    delete this;
}
