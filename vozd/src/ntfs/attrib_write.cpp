// Writing attribute bytes: resident values, plain streams, and streams kept
// in compression frames (LZNT1 or sparse), where each write rebuilds whole
// frames and stores each as a hole, compressed or as it is. Also zeroing a
// range, turning a stream sparse and copying it into a compressed or plain
// twin.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// Clears the volume's journal-active state for one device write.
class JournalBypass {
public:
    // With on false the scope saves and restores the same value, so a caller can pass its own flag
    // through without branching.
    JournalBypass(CFileSystemNtfs* volume, bool on)
        : m_volume(volume), m_was(volume->m_JournalActive) {
        if (on)
            volume->m_JournalActive = false;
    }
    // Restoring the saved value rather than true lets scopes nest, and the destructor also covers
    // early returns such as the failed write in WriteFrame.
    ~JournalBypass() { m_volume->m_JournalActive = m_was; }
    JournalBypass(const JournalBypass&) = delete;
    JournalBypass& operator=(const JournalBypass&) = delete;

private:
    CFileSystemNtfs* m_volume;
    bool m_was;
};

// An empty range counts as zero, so a sparse frame with no data bytes in it is stored as a hole.
bool AllZero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Matches the largest unit WriteFrames accepts: 1 << 4 is 16 clusters per frame.
constexpr uint32_t kMaxFrameClusters = 16;
constexpr uint64_t kCopyBuffer = uint64_t{2} << 20;

}  // namespace

// Both buffers belong to the volume and are shared by its streams. They are replaced only when too
// small; otherwise their contents stay, so a frame cached by an earlier write can still be used.
Result CAttribute::PrepareFrameBuffers(uint32_t frameSize) {
    COMPESSED_FRAME& fc = m_Volume->m_FrameCache;
    if (fc.raw != nullptr && fc.data != nullptr && fc.rawSize >= frameSize &&
        fc.dataSize >= frameSize)
        return api::kOk;
    m_Memory->Free(fc.raw);
    m_Memory->Free(fc.data);
    fc.raw = static_cast<uint8_t*>(m_Memory->Malloc(frameSize, 0));
    fc.data = static_cast<uint8_t*>(m_Memory->Malloc(frameSize, 0));
    fc.rawSize = fc.dataSize = frameSize;
    // The new buffers hold no frame, so the number of the one held before must not survive.
    fc.frame = -1;
    // If either allocation fails both buffers go, which keeps pointers and sizes in step: the next
    // call sees nulls and tries again.
    if (fc.raw == nullptr || fc.data == nullptr) {
        m_Memory->Free(fc.raw);
        m_Memory->Free(fc.data);
        fc.raw = fc.data = nullptr;
        fc.rawSize = fc.dataSize = 0;
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    return api::kOk;
}

// --- Write --------------------------------------------------------------------------

Result CAttribute::Write(uint64_t offset, const void* data, uint64_t count, uint64_t* written,
                         bool bypass) {
    api::IBaseLog* log = GetLog();
    // Cleared before any check, so each early failure reports zero bytes.
    if (written != nullptr)
        *written = 0;
    if (count == 0)
        return api::kOk;
    // The second test catches a range whose end wraps past 64 bits.
    if (m_Header == nullptr || offset + count < offset)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint64_t end = offset + count;
    if (GetDataSize() < end) {
        const Result r = Resize(end, 1, true);
        // A partial growth (the volume ran out) still lets the bytes that
        // found room be written.
        if (r != api::kOk && r != api::kErrFormatLimit)
            return NTFS_FAIL(log, r);
        const uint64_t reached = GetDataSize();
        if (reached < offset)
            return NTFS_FAIL(log, api::kErrInvalid);
        // Growth stopped exactly at the start of the write, so not one byte has room and there is
        // nothing to shorten the write to.
        if (reached == offset)
            return NTFS_FAIL(log, api::kErrFormatLimit);
        // A write of 50 bytes at 100 that only grew the stream to 120 goes on with count 20 and
        // end 120; the caller learns of it through written.
        if (reached < end) {
            count = reached - offset;
            end = reached;
        }
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    // Residency is tested, and the value's address taken, only after the growth, so neither relies
    // on the header as it was before Resize.
    if (IsResident()) {
        uint8_t* value = m_Header + Header().ValueOffset();
        if (src != nullptr)
            std::memcpy(value + offset, src, count);
        else
            std::memset(value + offset, 0, count);
        MarkChanged();
        if (written != nullptr)
            *written = count;
        return api::kOk;
    }
    Attribute& h = MutableHeader();
    uint64_t done = 0;
    Result r = api::kOk;
    // With a valid size of 4096 and a write at 10000, the 5904 bytes from 4096 on are filled
    // first. Otherwise, once the valid size moves past the write, whatever the clusters held
    // before would show up as file data.
    if (h.ValidSize() < offset) {
        // The bytes between the valid size and the write read as zeros.
        const uint64_t oldValid = h.ValidSize();
        h.SetValidSize(offset);
        r = Fill(oldValid, offset - oldValid, 0, 0);
        if (r != api::kOk)
            h.SetValidSize(oldValid);
        m_Dirty = 1;
    }
    if (r == api::kOk) {
        if (IsCompressedOrSparse()) {
            if (IsSystemCompressedData()) {
                r = api::kErrNotSupported;
            } else {
                if (h.ValidSize() < end) {
                    h.SetValidSize(end);
                    m_Dirty = 1;
                }
                // WriteFrames adds to done after each stored frame, so a failure partway still
                // reports the bytes of the frames before it.
                r = WriteFrames(offset, src, count, false, &done);
            }
        } else {
            // The caller's bypass flag matters only for plain streams; frame writes turn the
            // journal off by themselves in WriteFrame.
            JournalBypass scope(m_Volume, bypass);
            // The const is cast away because the same routine also reads into its buffer; the last
            // argument selects writing.
            r = ReadWriteRaw(offset, const_cast<uint8_t*>(src), count, true);
            if (r == api::kOk)
                done = count;
        }
        if (r != api::kOk)
            (void)NTFS_FAIL(log, r);
    }
    // The sizes cover what was written, also after a failure.
    const uint64_t reach = offset + done;
    if (h.DataSize() < reach) {
        h.SetDataSize(reach);
        m_Dirty = 1;
    }
    if (h.ValidSize() < reach) {
        h.SetValidSize(reach);
        m_Dirty = 1;
    }
    if (h.ValidSize() > h.DataSize()) {
        h.SetValidSize(h.DataSize());
        m_Dirty = 1;
    }
    // Rounds the data size up to whole clusters: with a mask of 4095, 5000 bytes give 8192. The
    // allocated size is only ever raised here, never lowered.
    const uint64_t mask = m_Volume->m_ClusterMask;
    const uint64_t rounded = (h.DataSize() + mask) & ~mask;
    if (h.AllocatedSize() < rounded) {
        h.SetAllocatedSize(rounded);
        m_Dirty = 1;
    }
    // The mark may come from the size updates above or from WriteFrames, which sets it when the
    // number of allocated clusters changed.
    if (m_Dirty != 0)
        MarkFileDirty();
    if (written != nullptr)
        *written = done;
    return r;
}

// --- frames -------------------------------------------------------------------------

Result CAttribute::WriteFrame(uint32_t frame, uint32_t perFrame, uint8_t* buffer, uint32_t bytes,
                              bool compressed) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* vol = m_Volume;
    const uint32_t cluster = vol->m_ClusterSize;
    // A compressed frame takes just the clusters its bytes need: 9000 bytes in 4096-byte clusters
    // take 3. A frame stored as it is takes all of them.
    const uint32_t d = compressed ? (bytes + cluster - 1) / cluster : perFrame;
    // Cluster numbers are 32 bits wide. The check is done in 64 bits so that the product for v
    // below cannot wrap.
    if (d > perFrame || uint64_t{frame} * perFrame + perFrame > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t v = frame * perFrame;
    // Holes among the clusters the frame needs get clusters first.
    uint32_t pos = v;
    while (pos < v + d) {
        uint32_t lcn = 0, len = 0, runVcn = 0;
        Result r = FindRun(m_Runs, pos, &lcn, &len, &runVcn);
        if (r != api::kOk)
            return r;
        // A run can reach past the part needed. With v 32, d 3, pos 33 and a hole of 100 clusters,
        // piece is 2, so the hole is filled no further than this frame needs.
        const uint32_t piece = std::min(len, v + d - pos);
        if (lcn == kLcnHole) {
            r = AllocateClusters(pos, GetLcnToAllocateFrom(pos), piece, 0, nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        pos += piece;
    }
    // The device write covers whole clusters, so the rest of the last one is zeroed first. The
    // buffer must therefore have room for d clusters, not just for bytes.
    const uint64_t bytesOut = uint64_t{d} * cluster;
    if (bytes < bytesOut)
        std::memset(buffer + bytes, 0, bytesOut - bytes);
    {
        // The journal is off for the frame's bytes alone. The scope closes before the clusters are
        // freed below, so that change runs under the volume's own setting.
        JournalBypass scope(vol, true);
        const Result r = ReadWriteRaw(uint64_t{v} * cluster, buffer, bytesOut, true);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    // The spare clusters go only after the data is written. Leaving a hole at the end of the frame
    // is also what marks it as compressed: 3 clusters kept of 16 means 13 are freed.
    if (d < perFrame)
        return DeAllocateClusters(v + d, perFrame - d, nullptr, false);
    return api::kOk;
}

// Brings the plain content of one frame into fc.data so that the caller can lay new bytes over
// part of it. The buffers must already be prepared for this frame size; how the frame is read
// depends on how many of its clusters are allocated.
Result CAttribute::LoadFrame(uint64_t frame, uint32_t perFrame, bool* hole) {
    CFileSystemNtfs* vol = m_Volume;
    COMPESSED_FRAME& fc = vol->m_FrameCache;
    const uint32_t frameSize = vol->m_ClusterSize * perFrame;
    const uint64_t frameStart = frame * frameSize;
    *hole = false;
    // Only an LZNT1 stream can have compressed frames. In a sparse one a partly allocated frame is
    // just data with holes, so a count of clusters is enough.
    const bool lznt = (Flags() & kAttrCompressed) != 0;
    uint32_t allocated = 0;
    bool compressed = false;
    if (lznt) {
        const Result r =
            IsFrameCompressed(static_cast<uint32_t>(frame), perFrame, &allocated, &compressed);
        if (r != api::kOk)
            return r;
    } else {
        const Result r =
            CountAllocated(static_cast<uint32_t>(frame * perFrame), perFrame, &allocated);
        if (r != api::kOk)
            return r;
    }
    // With no cluster allocated there is nothing to read from the device.
    if (allocated == 0) {
        std::memset(fc.data, 0, frameSize);
        *hole = true;
    } else if (lznt && compressed) {
        // Rewriting an undecodable frame from its raw bytes would turn them
        // into file data: the write is refused instead.
        const Result r = DecodeFrame(frame, frameSize, allocated, 0);
        if (r != api::kOk)
            return r;
    } else {
        // Stored, or a sparse frame with holes: holes read as zeros.
        const Result r = ReadWriteRaw(frameStart, fc.data, frameSize, false);
        if (r != api::kOk)
            return r;
    }
    // What lies past the valid size reads as zeros and is kept so.
    const uint64_t valid = Header().ValidSize();
    if (valid < frameStart + frameSize) {
        // For 65536-byte frames and a valid size of 140000, frame 2 starts at 131072 and keeps
        // 8928 bytes. A frame wholly past the valid size keeps none.
        const uint64_t keep = valid > frameStart ? valid - frameStart : 0;
        std::memset(fc.data + keep, 0, frameSize - keep);
    }
    return api::kOk;
}

// Stores fc.data in the smallest form that fits: a hole, compressed, or whole. Here extent is how
// much of the frame lies inside the data size, and clusters returns what the frame now occupies,
// which WriteFrames uses for its running total.
Result CAttribute::StoreFrame(uint64_t frame, uint32_t perFrame, uint32_t extent,
                              uint32_t* clusters) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* vol = m_Volume;
    COMPESSED_FRAME& fc = vol->m_FrameCache;
    const uint32_t cluster = vol->m_ClusterSize;
    const uint32_t frameSize = cluster * perFrame;
    const uint32_t f = static_cast<uint32_t>(frame);
    const bool lznt = (Flags() & kAttrCompressed) != 0;
    // The shared buffer may still hold bytes of an earlier frame past extent, and a frame stored
    // whole would write them out.
    if (extent < frameSize)
        std::memset(fc.data + extent, 0, frameSize - extent);
    uint32_t c = 0;
    if (lznt) {
        const Result r = vol->NTFSCompress(fc.data, extent, fc.raw, frameSize, &c);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    } else {
        // Without compression c only tells an all-zero frame from one with data.
        c = AllZero(fc.data, extent) ? 0 : extent;
    }
    Result r;
    // Zero from either branch means the frame needs no clusters, so all of them are given back and
    // it reads as a hole.
    if (c == 0) {
        r = DeAllocateClusters(f * perFrame, perFrame, nullptr, false);
        *clusters = 0;
    } else if (lznt && uint64_t{c} + cluster <= frameSize) {
        // Compression has to save at least one cluster. With 16 clusters of 4096, 61440 bytes fit
        // in 15 and are stored compressed; 61441 would need all 16, and a fully allocated frame is
        // taken as stored plain.
        r = WriteFrame(f, perFrame, fc.raw, c, true);
        *clusters = (c + cluster - 1) / cluster;
    } else {
        r = WriteFrame(f, perFrame, fc.data, extent, false);
        *clusters = perFrame;
    }
    return r;
}

// The range must lie within the data size, as both callers see to. Null data writes zeros; zero
// does so too, but also skips frames that have no clusters.
Result CAttribute::WriteFrames(uint64_t offset, const uint8_t* data, uint64_t count, bool zero,
                               uint64_t* written) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* vol = m_Volume;
    *written = 0;
    const bool lznt = (Flags() & kAttrCompressed) != 0;
    const uint8_t unit = Header().CompressionUnit();
    const uint32_t cluster = vol->m_ClusterSize;
    // LZNT1 frames are always 16 clusters of at most 4096 bytes, so no larger than 64 KiB. Sparse
    // streams may use any unit from 0, one cluster per frame, to 4.
    if (lznt && (unit != 4 || cluster > 4096))
        return NTFS_FAIL(log, api::kErrWrite);
    if (unit > 4)
        return NTFS_FAIL(log, api::kErrWrite);
    const uint32_t perFrame = uint32_t{1} << unit;
    const uint32_t frameSize = cluster << unit;
    Result r = PrepareFrameBuffers(frameSize);
    if (r != api::kOk)
        return r;
    r = LoadAllRuns();
    if (r != api::kOk)
        return r;
    COMPESSED_FRAME& fc = vol->m_FrameCache;
    const uint64_t first = offset / frameSize;
    // The extra frame allows for an unaligned start: 65536 bytes written at offset 100 touch two
    // 64 KiB frames, while rounding the count up gives only one.
    if ((first + (count + frameSize - 1) / frameSize + 1) * perFrame > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrInvalid);
    // The cache keys frames by file: only the unnamed data stream uses it.
    const bool cached = lznt && m_File != nullptr && IsUnnamedData();
    uint8_t heldCompressed = 0;
    uint32_t heldAllocated = 0;
    bool held = false;
    // The lookup has to come before fc.frame is cleared below, or the held frame would no longer
    // be found.
    if (cached)
        held = vol->GetCompressedCache(m_File, static_cast<int64_t>(first), &heldCompressed,
                                       &heldAllocated, nullptr);
    // The buffers are about to be overwritten. Until the loop succeeds no frame number may vouch
    // for them, so a failure leaves the cache empty rather than wrong.
    fc.frame = -1;
    const uint64_t dataSize = Header().DataSize();
    int64_t delta = 0;
    uint64_t frame = first;
    uint64_t pos = offset - first * frameSize;
    uint32_t lastClusters = 0;
    bool lastBuilt = false;
    while (count != 0) {
        const uint64_t frameStart = frame * frameSize;
        // For 100000 bytes at 70000 with 65536-byte frames, the first pass works in frame 1 from
        // pos 4464 and takes 61072 bytes; the second takes the remaining 38928 from the start of
        // frame 2.
        const uint64_t n = std::min<uint64_t>(count, frameSize - pos);
        const uint32_t extent =
            static_cast<uint32_t>(std::min<uint64_t>(frameSize, dataSize - frameStart));
        uint32_t before = 0;
        // Counted before the frame is stored, since StoreFrame changes the allocation and the
        // difference feeds the total below.
        r = CountAllocated(static_cast<uint32_t>(frame * perFrame), perFrame, &before);
        if (r != api::kOk)
            break;
        if (zero && before == 0) {
            // A hole reads as zeros already.
            *written += n;
            count -= n;
            pos = 0;
            if (count != 0)
                ++frame;
            // The buffer does not hold the skipped frame, so it must not be cached under that
            // number.
            lastBuilt = false;
            continue;
        }
        // A write covering all the frame's data needs nothing from the old content. In the last
        // frame that may be few bytes: with an extent of 1000, writing 1000 from the start is
        // enough, and StoreFrame clears the rest.
        if (pos == 0 && n >= extent) {
            if (zero || data == nullptr)
                std::memset(fc.data, 0, frameSize);
            else
                std::memcpy(fc.data, data, n);
        } else {
            bool hole = false;
            // The held frame is already decoded in fc.data, so it is not read again; if it was a
            // hole, the buffer is zeroed instead.
            if (held && frame == first) {
                if (heldCompressed != 0 && heldAllocated == 0)
                    std::memset(fc.data, 0, frameSize);
            } else {
                r = LoadFrame(frame, perFrame, &hole);
                if (r != api::kOk)
                    break;
            }
            if (zero || data == nullptr)
                std::memset(fc.data + pos, 0, n);
            else
                std::memcpy(fc.data + pos, data, n);
        }
        uint32_t after = 0;
        r = StoreFrame(frame, perFrame, extent, &after);
        if (r != api::kOk)
            break;
        delta += int64_t{after} - int64_t{before};
        lastClusters = after;
        lastBuilt = true;
        *written += n;
        if (data != nullptr)
            data += n;
        count -= n;
        pos = 0;
        // The number moves on only when another pass follows, so after the loop it still names the
        // last frame handled, which the cache entry needs.
        if (count != 0)
            ++frame;
    }
    // Keeping the last built frame lets a following write that continues inside it skip the read
    // and decoding.
    if (r == api::kOk && cached && lastBuilt) {
        fc.frame = static_cast<int64_t>(frame);
        fc.compressed = lastClusters < perFrame ? 1 : 0;
        fc.allocated = lastClusters;
    }
    // Done after a failure as well, because frames stored before it have already changed the
    // allocation.
    if (delta != 0) {
        Attribute& h = MutableHeader();
        const uint64_t old = h.TotalAllocated();
        const int64_t change = delta * int64_t{cluster};
        // The total stops at zero instead of wrapping: 3 clusters of 4096 freed from a recorded
        // 8192 give 0.
        const uint64_t now =
            change < 0 && uint64_t(-change) > old ? 0 : uint64_t(int64_t(old) + change);
        if (h.AllocatedSize() < now && log != nullptr)
            log->Trace(16, 6, "dCompressed %lld, %u [%llu %llu]", static_cast<long long>(delta),
                       cluster, static_cast<unsigned long long>(h.AllocatedSize()),
                       static_cast<unsigned long long>(old));
        h.SetTotalAllocated(now);
        m_Dirty = 1;
    }
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- ZeroRange, SetSparse, ChangeCompressState ---------------------------------------

Result CAttribute::ZeroRange(uint64_t offset, uint64_t count) {
    api::IBaseLog* log = GetLog();
    if (count == 0)
        return api::kOk;
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t size = GetDataSize();
    if (offset >= size)
        return api::kOk;
    // Zeroing never grows the stream; the part past its end is dropped.
    count = std::min(count, size - offset);
    if (IsResident()) {
        std::memset(m_Header + Header().ValueOffset() + offset, 0, count);
        MarkChanged();
        return api::kOk;
    }
    if (!IsCompressedOrSparse()) {
        // Past the valid size everything reads as zeros already.
        const uint64_t valid = Header().ValidSize();
        if (offset >= valid)
            return api::kOk;
        return Fill(offset, std::min(count, valid - offset), 0, 0);
    }
    if (IsSystemCompressedData())
        return NTFS_FAIL(log, api::kErrNotSupported);
    uint64_t done = 0;
    // A frame that becomes all zeros is turned into a hole by StoreFrame, so this can free
    // clusters as well as clear bytes.
    const Result r = WriteFrames(offset, nullptr, count, true, &done);
    if (m_Dirty != 0)
        MarkChanged();
    return r;
}

// Tests the stream cluster by cluster and builds a new run map in temp, with holes in place of
// zero clusters. The stream itself stays as it was until SwapContents, so an earlier failure only
// discards the lists.
Result CAttribute::SetSparse(uint32_t* freed) {
    api::IBaseLog* log = GetLog();
    if (freed != nullptr)
        *freed = 0;
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if ((Flags() & kAttrSparse) != 0)
        return api::kOk;
    CFileSystemNtfs* vol = m_Volume;
    const uint32_t cluster = vol->m_ClusterSize;
    const bool lznt = (Flags() & kAttrCompressed) != 0;
    if (lznt && cluster > 4096)
        return NTFS_FAIL(log, api::kErrWrite);
    if (IsResident()) {
        NtfsStore16(m_Header, ntfs_attr::kFlags, kAttrSparse);
        MarkChanged();
        return api::kOk;
    }
    // Freeing clusters inside compressed frames would change how the frames
    // read: a compressed stream is not turned sparse here.
    if (lznt)
        return NTFS_FAIL(log, api::kErrNotSupported);
    const uint64_t size = Header().DataSize();
    if (size == 0)
        return api::kOk;
    // The release step at the end consults the bitmap, so its absence is caught before any work is
    // done.
    if (vol->m_ClusterBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrReadOnly);
    Result r = LoadAllRuns();
    if (r != api::kOk)
        return r;
    r = PrepareFrameBuffers(cluster);
    if (r != api::kOk)
        return r;
    COMPESSED_FRAME& fc = vol->m_FrameCache;
    // The shared buffer serves as scratch space for single clusters here, which destroys any
    // cached frame.
    fc.frame = -1;
    const Attribute& h = Header();
    CAttribute temp(m_Memory, vol);
    if (temp.CreateNonResidentAttribute(h.Type(), 0, AttrName(h), h.NameLength(), kAttrSparse) ==
        nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // Unit 0 makes a frame one cluster, so later writes through WriteFrames can turn single
    // clusters into holes.
    NtfsStore8(temp.m_Header, ntfs_attr::kCompressionUnit, 0);
    // Collects the device clusters to release. Each is entered under its own lcn, not its place in
    // the stream, and none is released until the new map is in use.
    RunList* zeros = NewRunList(m_Memory);
    if (zeros == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    const uint64_t clusters = (size + cluster - 1) / cluster;
    const uint64_t allocatedClusters = AllocatedClusters();
    uint64_t kept = 0;
    for (uint64_t v = 0; v < clusters && r == api::kOk; ++v) {
        uint32_t lcn = 0, len = 0, runVcn = 0;
        r = FindRun(m_Runs, static_cast<uint32_t>(v), &lcn, &len, &runVcn);
        if (r != api::kOk)
            break;
        uint32_t target = kLcnHole;
        if (lcn != kLcnHole) {
            // Only data bytes are tested: for 10000 bytes in 4096-byte clusters the third piece is
            // 1808 long, so leftovers after the end cannot keep a zero cluster allocated.
            const uint64_t piece = std::min<uint64_t>(cluster, size - v * cluster);
            r = ReadWriteRaw(v * cluster, fc.data, piece, false);
            if (r != api::kOk)
                break;
            if (AllZero(fc.data, piece)) {
                if (!zeros->AddEntry(lcn, lcn, 1))
                    r = NTFS_FAIL(log, api::kErrNoMemory);
            } else {
                target = lcn;
                ++kept;
            }
        }
        if (r == api::kOk && !temp.AddBlock(target, 1))
            r = NTFS_FAIL(log, api::kErrNoMemory);
    }
    // Clusters allocated past the data are given back with the zeros.
    for (uint64_t v = clusters; v < allocatedClusters && r == api::kOk;) {
        uint32_t lcn = 0, len = 0, runVcn = 0;
        r = FindRun(m_Runs, static_cast<uint32_t>(v), &lcn, &len, &runVcn);
        if (r != api::kOk)
            break;
        const uint32_t piece =
            static_cast<uint32_t>(std::min<uint64_t>(len, allocatedClusters - v));
        if (lcn != kLcnHole && !zeros->AddEntry(lcn, lcn, piece))
            r = NTFS_FAIL(log, api::kErrNoMemory);
        v += piece;
    }
    if (r != api::kOk) {
        DeleteRunList(m_Memory, zeros);
        return r;
    }
    // These are copied out first because h refers to the header that the swap is about to replace.
    const uint16_t instance = h.Instance();
    const uint64_t valid = h.ValidSize();
    SwapContents(temp);
    Attribute& nh = MutableHeader();
    nh.SetInstance(instance);
    // The allocated size counts holes and the total does not: 3 clusters of 4096 with one zero
    // give 12288 and 8192.
    nh.SetAllocatedSize(clusters * cluster);
    nh.SetDataSize(size);
    nh.SetValidSize(valid);
    nh.SetTotalAllocated(kept * cluster);
    temp.m_Dirty = 0;
    uint32_t total = 0;
    for (uint64_t i = 0; i < zeros->Count(); ++i) {
        uint32_t v = 0, l = 0, n = 0;
        if (!zeros->GetEntry(i, &v, &l, &n))
            break;
        // Clusters the bitmap does not show as used are not released again; the mismatch marks the
        // volume dirty instead.
        if (vol->m_ClusterBitmap->IsUsed(l, n)) {
            vol->ReleaseClusters(l, n);
        } else {
            vol->MarkVolumeDirty();
        }
        total += n;
    }
    DeleteRunList(m_Memory, zeros);
    if (freed != nullptr)
        *freed = total;
    MarkChanged();
    return api::kOk;
}

// Rebuilds this attribute as a copy of source with the compression flag flipped. The source is
// only read, and the new form comes from passing its bytes through Write, which follows this
// attribute's flags.
Result CAttribute::ChangeCompressState(CAttribute* source) {
    api::IBaseLog* log = GetLog();
    if (source == nullptr || !source->IsValid())
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_Volume->m_ClusterSize > 4096)
        return NTFS_FAIL(log, api::kErrWrite);
    const Attribute& s = source->Header();
    // Clears bits 1 to 7 and flips the compressed bit, leaving the high byte alone: 0x0001 becomes
    // 0x0000, and 0x0000 becomes 0x0001.
    const uint16_t flags = uint16_t((s.Flags() & ~uint16_t{0x00FE}) ^ kAttrCompressed);
    if (source->IsResident()) {
        const Result r = Init(&s, source->m_File, 0);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        NtfsStore16(m_Header, ntfs_attr::kFlags, flags);
        MarkChanged();
        return api::kOk;
    }
    if (m_File == nullptr)
        m_File = source->m_File;
    if (CreateNonResidentAttribute(s.Type(), 0, AttrName(s), s.NameLength(), flags) == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    MutableHeader().SetInstance(s.Instance());
    const uint64_t size = s.DataSize();
    const uint64_t valid = std::min(s.ValidSize(), size);
    Result r = api::kOk;
    if ((s.Flags() & kAttrCompressed) != 0) {
        // The plain copy takes its clusters at once.
        r = Resize(size, 0, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // Starting from zero lets Write raise the valid size as the bytes arrive.
        MutableHeader().SetValidSize(0);
    }
    if (size == 0)
        return api::kOk;
    const uint64_t frame = uint64_t{m_Volume->m_ClusterSize} * kMaxFrameClusters;
    // The buffer holds at least one full frame, and 2 MiB is a whole number of frames. Pieces thus
    // start on frame boundaries, and WriteFrames need not load back frames it has just stored.
    uint64_t bufferSize = std::max(frame, std::min(size, kCopyBuffer));
    uint8_t* buffer = static_cast<uint8_t*>(m_Memory->Malloc(bufferSize, 0));
    // When memory is short, a single frame is the smallest step that keeps this alignment.
    if (buffer == nullptr && bufferSize > frame) {
        bufferSize = frame;
        buffer = static_cast<uint8_t*>(m_Memory->Malloc(bufferSize, 0));
    }
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    for (uint64_t at = 0; at < valid && r == api::kOk;) {
        const uint64_t piece = std::min(bufferSize, valid - at);
        uint64_t got = 0;
        r = source->Read(at, buffer, piece, &got);
        // A short read would leave stale buffer bytes in the copy, so it counts as a failure.
        if (r == api::kOk && got != piece)
            r = NTFS_FAIL(log, api::kErrInvalid);
        uint64_t off = 0;
        while (r == api::kOk && off < piece) {
            uint64_t w = 0;
            r = Write(at + off, buffer + off, piece - off, &w, false);
            // A write that succeeds without taking any bytes would otherwise keep this loop
            // running forever.
            if (r == api::kOk && w == 0)
                r = NTFS_FAIL(log, api::kErrInvalid);
            off += w;
        }
        at += piece;
    }
    m_Memory->Free(buffer);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The copy ends where the source does, its tail past the valid size
    // reading as zeros.
    if (GetDataSize() < size) {
        r = Resize(size, 0, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    // Set after the last Resize, so the copy ends up with the source's valid size and its tail
    // need not be written out.
    MutableHeader().SetValidSize(valid);
    MarkChanged();
    return api::kOk;
}

}  // namespace VOZD
