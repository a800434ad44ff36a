// LZNT1 glue of the volume: the compressor's work space and the one-entry
// cache of a decompressed compression frame.
#include "vozd/src/lznt1.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

namespace {
// Mount option asking for the thorough match search.
constexpr uint64_t kMountBestCompression = 0x8;
}  // namespace

// Succeeds even when the data does not shrink: the outcome is told only through *outLength, where
// 0 means nothing to store and dstLength means store the frame raw. Errors come only from setting
// up the work space.
Result CFileSystemNtfs::NTFSCompress(const uint8_t* src, uint32_t srcLength, uint8_t* dst,
                                     uint32_t dstLength, uint32_t* outLength) {
    const uint64_t level = (GetMountFlags() & kMountBestCompression) != 0 ? 2 : 1;
    // The work space is kept between calls and replaced only when the level differs, as its size
    // is asked for per level.
    if (m_LzntWorkspace == nullptr || m_LzntLevel != level) {
        Memory()->Free(m_LzntWorkspace);
        // Cleared before the steps that can fail, so an early return leaves no freed pointer for
        // the next call or FreeCompression to free again.
        m_LzntWorkspace = nullptr;
        m_LzntLevel = 0;
        uint32_t size = 0;
        if (GetCompressionWorkSpaceSizeLzNt(static_cast<uint32_t>(level), &size) != 0)
            return NTFS_FAIL(GetLog(), api::kErrInvalid);
        m_LzntWorkspace = Memory()->Malloc(size, 0);
        if (m_LzntWorkspace == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrNoMemory);
        m_LzntLevel = level;
    }
    uint32_t produced = 0;
    const int32_t r = CompressBufferLzNt(Memory(), static_cast<uint32_t>(level), src, srcLength,
                                         dst, dstLength, &produced, m_LzntWorkspace);
    if (outLength != nullptr) {
        if (r == 0)
            *outLength = produced;
        else if (r == 1)
            *outLength = 0;  // nothing worth storing
        else
            *outLength = dstLength;  // no gain: the caller stores the frame as it is
    }
    return api::kOk;
}

Result CFileSystemNtfs::NTFSDecompress(uint8_t* dst, uint32_t dstLength, const uint8_t* src,
                                       uint32_t srcLength, uint32_t* outLength) {
    uint32_t produced = 0;
    // On failure *outLength keeps its old value.
    if (DeCompressBufferLzNt(Memory(), dst, dstLength, src, srcLength, &produced) != 0)
        return api::kErrInconsistent;
    if (outLength != nullptr)
        *outLength = produced;
    return api::kOk;
}

// A hit also empties the entry: after a hit on frame 5, c.frame is -1, and asking for 5 again
// misses unless the caller has set it back. On a miss *compressed and *allocated are left
// untouched.
bool CFileSystemNtfs::GetCompressedCache(const CFileMFTRecord* file, int64_t frame,
                                         uint8_t* compressed, uint32_t* allocated,
                                         COMPESSED_FRAME** cache) {
    COMPESSED_FRAME& c = m_FrameCache;
    const uint16_t sequence = file->GetSequence();
    bool hit = false;
    // The sequence number tells apart two files that used the same record number in turn. A new
    // key keeps the buffers for reuse.
    if (c.record != file->m_Number || c.sequence != sequence || c.zero != 0) {
        c.record = file->m_Number;
        c.zero = 0;
        c.sequence = sequence;
    } else if (c.frame == frame && frame >= 0) {
        if (compressed != nullptr)
            *compressed = c.compressed;
        if (allocated != nullptr)
            *allocated = c.allocated;
        hit = true;
    }
    // Until the caller stores the frame it reads, the buffer holds nothing
    // valid.
    c.frame = -1;
    if (cache != nullptr)
        *cache = &c;
    return hit;
}

void CFileSystemNtfs::FreeCompression() {
    Memory()->Free(m_LzntWorkspace);
    m_LzntWorkspace = nullptr;
    m_LzntLevel = 0;
    Memory()->Free(m_FrameCache.raw);
    Memory()->Free(m_FrameCache.data);
    // Frame -1 marks the entry empty, since 0 is a real frame index.
    m_FrameCache = COMPESSED_FRAME{0, 0, 0, -1, nullptr, nullptr, 0, 0, 0, 0};
}

}  // namespace VOZD
