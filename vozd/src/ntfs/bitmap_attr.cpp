/*
 * Resident bitmaps are changed directly in the attribute's header copy, non-resident ones go
 * through a one-cluster buffer that is loaded, tested or edited, and stored again. The single-bit
 * calls and the searches share that path, while the read/write pair passes whole byte ranges to
 * the attribute. Two sizes steer the non-resident cases: bits at or past the data size do not
 * exist, and bits between the valid size and the data size count as free without being read from
 * disk.
 */
#include "vozd/src/ntfs/bitmap_attr.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// The resident value inside the header copy, null when it does not lie
// inside the header.
uint8_t* ResidentValue(CAttribute* attr, uint32_t* length) {
    const Attribute& h = attr->Header();
    // The sum is formed in 64 bits, so a large length cannot wrap around and pass the check. The
    // pointer returned leads into m_Header itself, which is why callers that write through it also
    // set m_Dirty.
    if (uint64_t{h.ValueOffset()} + h.ValueLength() > h.Length())
        return nullptr;
    *length = h.ValueLength();
    return attr->m_Header + h.ValueOffset();
}

// One cluster of a non-resident bitmap in the volume's scratch buffer.
class ClusterWindow {
public:
    explicit ClusterWindow(CAttribute* attr) : m_attr(attr), m_vol(attr->m_Volume) {
        m_size = m_vol->m_ClusterSize;
        // This buffer belongs to the volume, so the window's bytes last only until something else
        // uses it. A buffer is allocated, and later freed, only when the volume has none; if that
        // fails too, Load returns false.
        m_buf = m_vol->m_RecordBuffer;
        if (m_buf == nullptr) {
            m_own = static_cast<uint8_t*>(attr->m_Memory->Malloc(m_size, 1));
            m_buf = m_own;
        }
    }
    ~ClusterWindow() {
        if (m_own != nullptr)
            m_attr->m_Memory->Free(m_own);
    }
    // A copy would free m_own a second time.
    ClusterWindow(const ClusterWindow&) = delete;
    ClusterWindow& operator=(const ClusterWindow&) = delete;

    uint32_t ClusterSize() const { return m_size; }
    uint8_t* Bytes() { return m_buf; }
    // Bytes of the cluster at `start` below the data size.
    uint32_t Span(uint64_t start) const {
        // With 4096-byte clusters and a data size of 5000, Span(0) is 4096, Span(4096) is 904 and
        // Span(8192) is 0.
        const uint64_t data = m_attr->GetDataSize();
        return start >= data ? 0 : uint32_t(std::min<uint64_t>(m_size, data - start));
    }
    // Reads the cluster at `start`; bytes at or past the valid data read 0.
    bool Load(uint64_t start) {
        if (m_buf == nullptr)
            return false;
        const uint32_t span = Span(start);
        // The buffer may still hold another user's bytes, so all of it is cleared before the valid
        // part is read over it. A cluster wholly past the valid size therefore succeeds without a
        // device read.
        std::memset(m_buf, 0, m_size);
        const uint64_t valid = m_attr->GetValidSize();
        if (start >= valid)
            return true;
        const uint32_t n = uint32_t(std::min<uint64_t>(span, valid - start));
        return m_attr->ReadWriteRaw(start, m_buf, n, false) == api::kOk;
    }
    bool Store(uint64_t start) {
        // Writes up to the data size, including the zeros Load put past the valid size. The valid
        // size is not changed here; a caller that sets bits beyond it must raise it.
        return m_attr->ReadWriteRaw(start, m_buf, Span(start), true) == api::kOk;
    }

private:
    CAttribute* m_attr;
    CFileSystemNtfs* m_vol;
    uint8_t* m_buf = nullptr;
    uint8_t* m_own = nullptr;
    uint32_t m_size = 0;
};

uint64_t ClusterStart(uint64_t byte, uint32_t clusterSize) {
    return byte - byte % clusterSize;
}

void SetValidSize(CAttribute* attr, uint64_t valid) {
    // Changes only the header copy; the caller must see that the bytes below the new size really
    // are on disk.
    NtfsStore64(attr->m_Header, ntfs_attr::kValidSize, valid);
    attr->m_Dirty = 1;
}

bool Usable(const CAttribute* attr) {
    return attr != nullptr && attr->IsValid() && attr->m_Volume != nullptr;
}

}  // namespace

int32_t NtfsBitmapRead(void* context, uint64_t& offset, size_t length, void* buffer) {
    CAttribute* attr = static_cast<CAttribute*>(context);
    uint64_t read = 0;
    return int32_t(attr->Read(offset, buffer, length, &read));
}

int32_t NtfsBitmapWrite(void* context, uint64_t& offset, size_t length, const void* buffer) {
    CAttribute* attr = static_cast<CAttribute*>(context);
    if (!Usable(attr))
        return int32_t(api::kErrInvalid);
    if (attr->IsResident()) {
        uint32_t len = 0;
        uint8_t* value = ResidentValue(attr, &len);
        // Testing the offset first keeps len - offset from wrapping.
        if (value == nullptr || offset > len || length > len - offset)
            return int32_t(api::kErrInvalid);
        std::memcpy(value + offset, buffer, length);
        attr->m_Dirty = 1;
        return 0;
    }
    const uint64_t valid = attr->GetValidSize();
    if (offset > valid || length > valid - offset) {
        // Past the valid size the attribute's own write zero-fills the gap
        // and raises the size.
        const uint64_t size = attr->GetDataSize();
        if (offset > size || length > size - offset)
            return int32_t(api::kErrInvalid);
        uint64_t written = 0;
        const Result r = attr->Write(offset, buffer, length, &written, true);
        if (r != api::kOk)
            return int32_t(r);
        return written == length ? 0 : int32_t(api::kErrWrite);
    }
    // The cast is needed because the same call serves reads and writes; the last argument, true,
    // selects writing.
    return int32_t(attr->ReadWriteRaw(offset, const_cast<void*>(buffer), length, true));
}

const bitmap_operations NtfsRwBitmap = {NtfsBitmapRead, NtfsBitmapWrite};

bool IsFree(uint64_t bit, CAttribute* attr) {
    if (!Usable(attr))
        return false;
    const uint64_t byte = bit / 8;
    if (attr->IsResident()) {
        uint32_t len = 0;
        const uint8_t* v = ResidentValue(attr, &len);
        // Bit 13 is bit 5 of byte 1. A bit outside the value is reported as not free, so it is not
        // offered for allocation.
        return v != nullptr && byte < len && ((v[byte] >> (bit % 8)) & 1) == 0;
    }
    if (byte >= attr->GetDataSize())
        return false;
    if (byte >= attr->GetValidSize())
        return true;
    ClusterWindow w(attr);
    const uint64_t c = ClusterStart(byte, w.ClusterSize());
    if (!w.Load(c))
        return false;
    return ((w.Bytes()[byte - c] >> (bit % 8)) & 1) == 0;
}

bool MarkAsFree(uint64_t bit, CAttribute* attr) {
    if (!Usable(attr))
        return false;
    const uint64_t byte = bit / 8;
    const uint8_t mask = uint8_t(1u << (bit % 8));
    if (attr->IsResident()) {
        uint32_t len = 0;
        uint8_t* v = ResidentValue(attr, &len);
        if (v == nullptr || byte >= len)
            return false;
        v[byte] &= uint8_t(~mask);
        attr->m_Dirty = 1;
        return true;
    }
    if (byte >= attr->GetDataSize())
        return false;
    // Such a bit already counts as free, so nothing is written and the valid size stays.
    if (byte >= attr->GetValidSize())
        return true;
    ClusterWindow w(attr);
    const uint64_t c = ClusterStart(byte, w.ClusterSize());
    if (!w.Load(c))
        return false;
    if ((w.Bytes()[byte - c] & mask) == 0)
        return true;
    w.Bytes()[byte - c] &= uint8_t(~mask);
    return w.Store(c);
}

bool MarkAsUsed(uint64_t bit, CAttribute* attr) {
    if (!Usable(attr))
        return false;
    const uint64_t byte = bit / 8;
    const uint8_t mask = uint8_t(1u << (bit % 8));
    if (attr->IsResident()) {
        uint32_t len = 0;
        uint8_t* v = ResidentValue(attr, &len);
        if (v == nullptr || byte >= len)
            return false;
        v[byte] |= mask;
        attr->m_Dirty = 1;
        return true;
    }
    const uint64_t data = attr->GetDataSize();
    if (byte >= data)
        return false;
    ClusterWindow w(attr);
    const uint32_t cs = w.ClusterSize();
    const uint64_t c = ClusterStart(byte, cs);
    const uint64_t oldValid = attr->GetValidSize();
    if (c > oldValid) {
        // The clusters between the valid data and this one become zeros.
        std::vector<uint8_t> zeros(cs, 0);
        for (uint64_t at = oldValid; at < c;) {
            // The first step ends at a cluster boundary and later ones take whole clusters. With
            // 4096-byte clusters, a valid size of 5000 and c at 12288, it writes 3192 bytes and
            // then 4096.
            const uint64_t n = std::min<uint64_t>(cs - at % cs, c - at);
            if (attr->ReadWriteRaw(at, zeros.data(), n, true) != api::kOk) {
                SetValidSize(attr, oldValid);
                return false;
            }
            at += n;
        }
        // Raised only after every zero is written, or stale disk contents would be read as bits.
        SetValidSize(attr, c);
    }
    if (!w.Load(c))
        return false;
    const uint64_t valid = attr->GetValidSize();
    bool grown = false;
    if (byte >= valid) {
        // Load gave zeros from the valid data on; the cluster becomes valid.
        SetValidSize(attr, std::min<uint64_t>(c + cs, data));
        grown = true;
    }
    if ((w.Bytes()[byte - c] & mask) != 0 && !grown)
        return true;
    w.Bytes()[byte - c] |= mask;
    if (!w.Store(c)) {
        // Goes back to the size after the zero fill, not to oldValid, since those zeros are
        // already written.
        if (grown)
            SetValidSize(attr, valid);
        return false;
    }
    return true;
}

int64_t GetFreeBit(CAttribute* attr) {
    if (!Usable(attr))
        return -1;
    if (attr->IsResident()) {
        uint32_t len = 0;
        const uint8_t* v = ResidentValue(attr, &len);
        if (v == nullptr)
            return -1;
        const uint64_t pos = GetFreeBitPos(v, 0, uint64_t{len} * 8);
        return pos < uint64_t{len} * 8 ? int64_t(pos) : -1;
    }
    const uint64_t valid = std::min(attr->GetValidSize(), attr->GetDataSize());
    ClusterWindow w(attr);
    const uint32_t cs = w.ClusterSize();
    for (uint64_t c = 0; c < valid; c += cs) {
        if (!w.Load(c))
            return -1;
        const uint64_t bits = std::min<uint64_t>(cs, valid - c) * 8;
        const uint64_t pos = GetFreeBitPos(w.Bytes(), 0, bits);
        if (pos < bits)
            return int64_t(c * 8 + pos);
    }
    // When all valid bits are used, the next bit is free by definition: a valid size of 8 and a
    // data size of 16 give bit 64. The bit is not marked here.
    return valid < attr->GetDataSize() ? int64_t(valid * 8) : -1;
}

int64_t GetUsedBit(uint64_t start, CAttribute* attr) {
    if (!Usable(attr))
        return -1;
    if (attr->IsResident()) {
        uint32_t len = 0;
        const uint8_t* v = ResidentValue(attr, &len);
        if (v == nullptr || start / 8 >= len)
            return -1;
        const uint64_t bits = uint64_t{len} * 8 - start;
        // The position found is relative to start; a result of bits or more means none.
        const uint64_t pos = GetUsedBitPos(v, start, bits);
        return pos < bits ? int64_t(start + pos) : -1;
    }
    const uint64_t valid = std::min(attr->GetValidSize(), attr->GetDataSize());
    ClusterWindow w(attr);
    const uint32_t cs = w.ClusterSize();
    uint64_t c = ClusterStart(start / 8, cs);
    // With 4096-byte clusters, start 40000 lies in byte 5000, so c is 4096 and from is 7232. Later
    // clusters are searched from bit 0.
    uint64_t from = start - c * 8;
    for (; c < valid; c += cs, from = 0) {
        if (!w.Load(c))
            return -1;
        const uint64_t bits = std::min<uint64_t>(cs, valid - c) * 8;
        // A start past the valid size but in its last cluster lands here; bits - from would wrap.
        if (from >= bits)
            continue;
        const uint64_t pos = GetUsedBitPos(w.Bytes(), from, bits - from);
        if (pos < bits - from)
            return int64_t(c * 8 + from + pos);
    }
    return -1;
}

int64_t GetLastUsedBit(CAttribute* attr) {
    if (!Usable(attr))
        return -1;
    if (attr->IsResident()) {
        uint32_t len = 0;
        const uint8_t* v = ResidentValue(attr, &len);
        if (v == nullptr || len == 0)
            return -1;
        const uint64_t bits = uint64_t{len} * 8;
        const uint64_t tail = GetTailFree(v, bits);
        // A single byte 0x05 has five free bits at its top, so the last used bit is 8 - 1 - 5 = 2.
        return tail >= bits ? -1 : int64_t(bits - 1 - tail);
    }
    const uint64_t data = attr->GetDataSize();
    if (data == 0)
        return -1;
    ClusterWindow w(attr);
    const uint32_t cs = w.ClusterSize();
    // No loop condition, because c is unsigned and would wrap below zero; the test for cluster 0
    // at the bottom ends the walk.
    for (uint64_t c = ClusterStart(data - 1, cs);; c -= cs) {
        if (!w.Load(c))
            return -1;
        const uint64_t bits = uint64_t{w.Span(c)} * 8;
        const uint64_t tail = GetTailFree(w.Bytes(), bits);
        if (tail < bits)
            return int64_t(c * 8 + bits - 1 - tail);
        if (c == 0)
            return -1;
    }
}

}  // namespace VOZD
