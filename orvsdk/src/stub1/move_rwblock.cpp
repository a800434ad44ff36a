#include "move_rwblock.h"

#include "core/api/result_codes.h"

CMoveRWBlock::CMoveRWBlock(api::IDeviceRWBlock* disk, uint64_t startSector, uint64_t sectors)
    : api::CRWBlockA(disk) {
    const uint32_t s = disk != nullptr ? disk->GetSectorSize() : 0;
    m_valid = s != 0 && sectors != 0 && startSector <= disk->GetNumberOfBytes() / s &&
              sectors <= disk->GetNumberOfBytes() / s - startSector;
    m_base = m_valid ? startSector * s : 0;
    m_length = m_valid ? sectors * s : 0;
}

bool CMoveRWBlock::Map(uint64_t offset, size_t length, uint64_t* at) const {
    if (!m_valid || m_pInner == nullptr) {
        return false;
    }
    // Offsets below the window's start arrive as negative values.
    const auto o = static_cast<int64_t>(offset);
    const auto base = static_cast<int64_t>(m_base);
    if (o < -base) {
        return false;
    }
    const uint64_t p = uint64_t(base + o);
    const uint64_t size = m_pInner->GetNumberOfBytes();
    if (p > size || length > size - p) {
        return false;
    }
    *at = p;
    return true;
}

api::Result CMoveRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                    uint32_t flags) {
    uint64_t at = 0;
    return Map(offset, length, &at) ? m_pInner->ReadBytes(at, buffer, length, flags)
                                    : api::kErrRead;
}

api::Result CMoveRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                     uint32_t flags) {
    uint64_t at = 0;
    if (!Map(offset, length, &at))
        return api::kErrWrite;
    ++m_writes;
    return m_pInner->WriteBytes(at, buffer, length, flags);
}
