/*
 * Presents a block device, or an open file, under changed conditions: at another offset, with
 * another length, without writes, or as a blend of two places or devices. Views that translate or
 * bound a request check it first, then forward it to the device below in one call, or in two when
 * it crosses a split point. The shift and split constructors cannot report failure, so a shift
 * that does not fit is remembered and refused by later requests. Views can be stacked, which is
 * why a negative offset travels inside an unsigned one.
 */
#include "ite/rw_views.h"

#include <limits>

#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/vozd.h"

namespace ite {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Offsets between views are signed: a view whose device is itself a view
// (a window onto a larger device) may address bytes before that device's
// start, which the window turns into bytes of the device below it. Only the
// last device, which is no view, knows its bounds and refuses what lies
// outside. `delta` is added to the request; false when the request or its
// end does not fit in 64 signed bits.
bool Displace(uint64_t offset, uint64_t length, int64_t delta, uint64_t* out) {
    // A longer length would turn negative in the cast below and put the end before the start.
    if (length > kMaxOffset) {
        return false;
    }
    int64_t moved = 0;
    int64_t end = 0;
    // An offset of 2^63 or more counts as negative here. Offset 0x1000 with delta -0x2000 leaves
    // -0x1000, stored as 0xFFFFFFFFFFFFF000; a shift view below with delta 0x100000 turns that
    // into 0xFF000.
    if (__builtin_add_overflow(static_cast<int64_t>(offset), delta, &moved) ||
        __builtin_add_overflow(moved, static_cast<int64_t>(length), &end)) {
        return false;
    }
    *out = static_cast<uint64_t>(moved);
    return true;
}

// count × sector; false when it does not fit.
bool Scale(int64_t count, uint32_t sector, int64_t* out) {
    return !__builtin_mul_overflow(count, static_cast<int64_t>(sector), out);
}

// The exclusive end of a request. Callers compare it with a size or a split, so a sum that wraps
// past 2^64 has to be refused first: it would come out small and pass.
bool EndOf(uint64_t offset, uint64_t length, uint64_t* end) {
    return !__builtin_add_overflow(offset, length, end);
}

// A null buffer stays null instead of becoming a small invalid address, so the device still sees
// null for the second part of a divided request.
uint8_t* Advance(void* buffer, uint64_t bytes) {
    return buffer != nullptr ? static_cast<uint8_t*>(buffer) + bytes : nullptr;
}

const uint8_t* Advance(const void* buffer, uint64_t bytes) {
    return buffer != nullptr ? static_cast<const uint8_t*>(buffer) + bytes : nullptr;
}

}  // namespace

// ------------------------------------------------------------------ shift

CShiftRWBlock::CShiftRWBlock(api::IDeviceRWBlock* inner, int64_t shiftSectors, uint64_t sizeBytes)
    : api::CRWBlockA(inner), m_sized(sizeBytes != kDeviceSize), m_shift(shiftSectors) {
    const uint32_t innerSector = inner != nullptr ? inner->GetSectorSize() : 512;
    m_sectorSize = innerSector > 512 ? innerSector : 512;
    // The shift counts the device's own sectors, as the move counts them.
    m_valid = Scale(shiftSectors, innerSector, &m_shiftBytes);
    // The device's size is taken once, here; if the device changes its size later, this view does
    // not show it.
    m_sizeBytes = m_sized ? sizeBytes : (inner != nullptr ? inner->GetNumberOfBytes() : 0);
}

// The window test uses the view's own offsets, before the shift. With a size of 0x100000, 0x1000
// bytes at 0xFF000 end exactly at the limit and pass, while the same length at 0xFF200 is refused.
// Without a size there is no upper bound here and the device below decides.
bool CShiftRWBlock::Map(uint64_t offset, uint64_t length, uint64_t* inner) const {
    if (m_sized) {
        uint64_t end = 0;
        if (!EndOf(offset, length, &end) || end > m_sizeBytes) {
            return false;
        }
    }
    return m_valid && Displace(offset, length, m_shiftBytes, inner);
}

Result CShiftRWBlock::DiscardRange(const uint64_t& offset, const uint64_t& length) {
    if (m_pInner == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t at = 0;
    if (!Map(offset, length, &at)) {
        return api::kErrInvalid;
    }
    return m_pInner->DiscardRange(at, length);
}

Result CShiftRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                uint32_t flags) {
    if (m_pInner == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t at = 0;
    if (!Map(offset, length, &at)) {
        return api::kErrInvalid;
    }
    return m_pInner->ReadBytes(at, buffer, length, flags);
}

Result CShiftRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                 uint32_t flags) {
    if (m_pInner == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t at = 0;
    if (!Map(offset, length, &at)) {
        return api::kErrInvalid;
    }
    return m_pInner->WriteBytes(at, buffer, length, flags);
}

// ------------------------------------------------------------------ split

CSplitRWBlock::CSplitRWBlock(api::IDeviceRWBlock* inner, api::ILog* log, int64_t shiftSectors,
                             uint64_t splitSector)
    : api::CRWBlockA(inner), m_pLog(log), m_shift(shiftSectors), m_split(splitSector) {
    const uint32_t sector = inner != nullptr ? inner->GetSectorSize() : 512;
    m_valid = Scale(shiftSectors, sector, &m_shiftBytes);
    uint64_t split = 0;
    // A split too large for a signed offset is capped, so every request that ends at or below
    // kMaxOffset belongs to the lower side.
    if (__builtin_mul_overflow(splitSector, uint64_t{sector}, &split) || split > kMaxOffset) {
        split = kMaxOffset;
    }
    m_splitBytes = static_cast<int64_t>(split);
}

// An empty side succeeds without touching the device. The log shows the displaced offset, the one
// on the device, not the one the caller asked for.
Result CSplitRWBlock::ReadSide(uint64_t offset, uint8_t* buffer, size_t length, int64_t delta,
                               uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    uint64_t at = 0;
    if (!m_valid || !Displace(offset, length, delta, &at)) {
        return api::kErrInvalid;
    }
    Result r = m_pInner->ReadBytes(at, buffer, length, flags);
    if (r != api::kOk && m_pLog != nullptr) {
        m_pLog->Error(r, __FILE__, __LINE__, "CSplitRWBlock::ReadBytes off=0x%llx bytes=0x%zx",
                      static_cast<unsigned long long>(at), length);
    }
    return r;
}

// Picks a displacement for each side and divides a request that crosses the split. With the split
// at 0x20000 and a shift of +8 sectors of 512 bytes, 0x400 bytes from 0x1FE00 are read as 0x200
// bytes at 0x1FE00 and 0x200 bytes at 0x21000.
Result CSplitRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                uint32_t flags) {
    if (m_pInner == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t end = 0;
    if (!EndOf(offset, length, &end)) {
        return api::kErrInvalid;
    }
    const uint64_t split = static_cast<uint64_t>(m_splitBytes);
    // With a positive shift the upper part has moved, else the lower part.
    const int64_t lowDelta = m_shift > 0 ? 0 : m_shiftBytes;
    const int64_t highDelta = m_shift > 0 ? m_shiftBytes : 0;
    if (end <= split) {
        return ReadSide(offset, static_cast<uint8_t*>(buffer), length, lowDelta, flags);
    }
    if (offset >= split) {
        return ReadSide(offset, static_cast<uint8_t*>(buffer), length, highDelta, flags);
    }
    const size_t low = static_cast<size_t>(split - offset);
    Result r = ReadSide(offset, static_cast<uint8_t*>(buffer), low, lowDelta, flags);
    if (r != api::kOk) {
        return r;
    }
    return ReadSide(split, Advance(buffer, low), length - low, highDelta, flags);
}

// Forwards a control only when IsReadingControl accepts it, which keeps the view read-only also
// for requests that do not go through WriteBytes.
Result CSplitRWBlock::IoControl(size_t code, const void* in, size_t inLength, void* out,
                                size_t outLength, size_t* returned) {
    if (!IsReadingControl(code)) {
        return api::kErrNotSupported;
    }
    return api::CRWBlockA::IoControl(code, in, inLength, out, outLength, returned);
}

// ------------------------------------------------------------------ joined

CCombRWBlock::CCombRWBlock(api::IDeviceRWBlock* first, api::IDeviceRWBlock* second,
                           uint64_t splitBytes, bool readOnly, api::ILog* log)
    : api::CRWBlockA(first),
      m_pSecond(second),
      m_pLog(log),
      m_sectorSize(first != nullptr ? first->GetSectorSize() : 512),
      m_split(splitBytes),
      m_readOnly(readOnly) {}

// One write can land on both devices, so the view is writable only when both are; a missing device
// counts as read-only.
bool CCombRWBlock::IsReadOnly() const {
    if (m_readOnly || m_pInner == nullptr || m_pSecond == nullptr) {
        return true;
    }
    return m_pInner->IsReadOnly() || m_pSecond->IsReadOnly();
}

// The second device is addressed at the view's own offsets, not from the split, so its full length
// is the view's length.
uint64_t CCombRWBlock::GetNumberOfBytes() const {
    return m_pSecond != nullptr ? m_pSecond->GetNumberOfBytes() : 0;
}

// Divides a request at the split. With m_split at 0x10000, 0x3000 bytes from 0xF000 come as 0x1000
// bytes from the first device and 0x2000 bytes from the second, read there at 0x10000 and not at
// 0.
Result CCombRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    if (m_pInner == nullptr || m_pSecond == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t end = 0;
    if (!EndOf(offset, length, &end)) {
        return api::kErrInvalid;
    }
    if (end <= m_split) {
        return m_pInner->ReadBytes(offset, buffer, length, flags);
    }
    uint64_t from = offset;
    void* rest = buffer;
    if (offset < m_split) {
        const size_t low = static_cast<size_t>(m_split - offset);
        Result r = m_pInner->ReadBytes(offset, buffer, low, flags);
        if (r != api::kOk) {
            if (m_pLog != nullptr) {
                m_pLog->Error(r, __FILE__, __LINE__, "ReadBytes Offset=0x%llx BBytes=0x%zx",
                              static_cast<unsigned long long>(offset), low);
            }
            return r;
        }
        from = m_split;
        rest = Advance(buffer, low);
    }
    const size_t high = static_cast<size_t>(end - from);
    Result r = m_pSecond->ReadBytes(from, rest, high, flags);
    if (r != api::kOk && m_pLog != nullptr) {
        m_pLog->Error(r, __FILE__, __LINE__, "ReadBytess Offset=0x%llx Bytes=0x%zx",
                      static_cast<unsigned long long>(from), high);
    }
    return r;
}

Result CCombRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                uint32_t flags) {
    if (m_readOnly) {
        return api::kErrNotSupported;
    }
    if (m_pInner == nullptr || m_pSecond == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t end = 0;
    if (!EndOf(offset, length, &end)) {
        return api::kErrInvalid;
    }
    if (end <= m_split) {
        return m_pInner->WriteBytes(offset, buffer, length, flags);
    }
    uint64_t from = offset;
    const void* rest = buffer;
    if (offset < m_split) {
        const size_t low = static_cast<size_t>(m_split - offset);
        // The lower part is written first and is not undone when the second write fails, so an
        // error can mean that part of the request was written.
        Result r = m_pInner->WriteBytes(offset, buffer, low, flags);
        if (r != api::kOk) {
            if (m_pLog != nullptr) {
                m_pLog->Error(r, __FILE__, __LINE__, "WriteBytes Offset=0x%llx BBytes=0x%zx",
                              static_cast<unsigned long long>(offset), low);
            }
            return r;
        }
        from = m_split;
        rest = Advance(buffer, low);
    }
    const size_t high = static_cast<size_t>(end - from);
    Result r = m_pSecond->WriteBytes(from, rest, high, flags);
    if (r != api::kOk && m_pLog != nullptr) {
        m_pLog->Error(r, __FILE__, __LINE__, "WriteBytes Offset=0x%llx Bytes=0x%zx",
                      static_cast<unsigned long long>(from), high);
    }
    return r;
}

// -------------------------------------------------------------- read-only

Result CRoRWBlock::DiscardRange(const uint64_t& offset, const uint64_t& length) {
    // m_passWrites changes only what is forwarded; IsReadOnly answers true either way.
    if (!m_passWrites) {
        return api::kErrReadOnly;
    }
    return api::CRWBlockA::DiscardRange(offset, length);
}

Result CRoRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                              uint32_t flags) {
    if (!m_passWrites) {
        return api::kErrReadOnly;
    }
    return api::CRWBlockA::WriteBytes(offset, buffer, length, flags);
}

Result CRoRWBlock::IoControl(size_t code, const void* in, size_t inLength, void* out,
                             size_t outLength, size_t* returned) {
    if (!m_passWrites && !IsReadingControl(code)) {
        return api::kErrNotSupported;
    }
    return api::CRWBlockA::IoControl(code, in, inLength, out, outLength, returned);
}

// ------------------------------------------------------------------ sized

uint64_t CSizedRWBlock::GetNumberOfBytes() const {
    if (m_pInner == nullptr) {
        return 0;
    }
    uint64_t bytes = 0;
    // An overflowing product becomes the largest 64-bit value; InRange then stops only requests
    // whose own end overflows.
    if (__builtin_mul_overflow(m_sectors, uint64_t{m_pInner->GetSectorSize()}, &bytes)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return bytes;
}

// A request may end exactly at the size: with 8 sectors of 512 bytes, 0x200 bytes at 0xE00 pass
// and at 0xE01 they do not. Nothing here compares the size with the device's own, so a larger view
// leaves the device to judge what lies beyond its end.
bool CSizedRWBlock::InRange(uint64_t offset, uint64_t length) const {
    uint64_t end = 0;
    return EndOf(offset, length, &end) && end <= GetNumberOfBytes();
}

Result CSizedRWBlock::DiscardRange(const uint64_t& offset, const uint64_t& length) {
    if (m_pInner == nullptr || !InRange(offset, length)) {
        return api::kErrInvalid;
    }
    return m_pInner->DiscardRange(offset, length);
}

Result CSizedRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                uint32_t flags) {
    if (m_pInner == nullptr || !InRange(offset, length)) {
        return api::kErrInvalid;
    }
    return m_pInner->ReadBytes(offset, buffer, length, flags);
}

Result CSizedRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                 uint32_t flags) {
    if (m_pInner == nullptr || !InRange(offset, length)) {
        return api::kErrInvalid;
    }
    return m_pInner->WriteBytes(offset, buffer, length, flags);
}

// ------------------------------------------------------------- file view

bool CVozdFileRWBlock::IsReadOnly() const {
    if (m_pVolume == nullptr || m_pFile == nullptr) {
        return true;
    }
    VOZD::CFileSystem* fs = m_pVolume->GetFileSystem();
    api::IDeviceRWBlock* device = fs != nullptr ? fs->GetDevice() : nullptr;
    return device == nullptr || device->IsReadOnly();
}

// Asked from the volume at each call, so a file that has grown shows its new size. A failed query
// cannot be told apart from an empty file: both give 0.
uint64_t CVozdFileRWBlock::GetNumberOfBytes() const {
    if (m_pVolume == nullptr || m_pFile == nullptr) {
        return 0;
    }
    VOZD::FileInfo info = {};
    if (m_pVolume->GetFSObjInfo(m_pFile->file, &info) != api::kOk) {
        return 0;
    }
    return info.dataSize;
}

// Positions the handle, then reads from there. The position belongs to the handle, so no other use
// of the same handle may come between the two calls.
Result CVozdFileRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) {
    if (m_pVolume == nullptr || m_pFile == nullptr || buffer == nullptr || offset > kMaxOffset) {
        return api::kErrInvalid;
    }
    Result r = m_pVolume->Seek(m_pFile, static_cast<int64_t>(offset), VOZD::kSeekAbsolute);
    if (r != api::kOk) {
        return r;
    }
    size_t done = 0;
    r = m_pVolume->Read(&done, buffer, length, m_pFile);
    if (r != api::kOk) {
        return r;
    }
    // A block device has no short reads, so fewer bytes than requested are an error even though
    // Read itself succeeded.
    return done == length ? api::kOk : api::kErrRead;
}

Result CVozdFileRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                    uint32_t) {
    if (m_pVolume == nullptr || m_pFile == nullptr || buffer == nullptr || offset > kMaxOffset) {
        return api::kErrInvalid;
    }
    Result r = m_pVolume->Seek(m_pFile, static_cast<int64_t>(offset), VOZD::kSeekAbsolute);
    if (r != api::kOk) {
        return r;
    }
    size_t done = 0;
    r = m_pVolume->Write(&done, buffer, length, m_pFile);
    if (r != api::kOk) {
        return r;
    }
    return done == length ? api::kOk : api::kErrWrite;
}

// Close comes here too: it flushes and leaves the handle open, since the view does not own it.
Result CVozdFileRWBlock::Flush(uint32_t) {
    if (m_pVolume == nullptr || m_pFile == nullptr) {
        return api::kErrInvalid;
    }
    return m_pVolume->Flush(m_pFile);
}

}  // namespace ite
