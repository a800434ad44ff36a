#include "protected_rwblock.h"

#include <algorithm>
#include <cstring>

namespace ite {
namespace {

constexpr char kSource[] = "engine/ite/protected_rwblock.cpp stratakit:6.52.0 Rev:126.";

}  // namespace

bool IsReadingControl(size_t code) {
    switch (code) {
        case api::RWIOCTL_IS_CACHED:
        case api::RWIOCTL_NEW_GUID:
        case api::RWIOCTL_GET_DISK_INFO:
        case api::RWIOCTL_GET_DRIVE_LAYOUT:
        case api::RWIOCTL_GET_DRIVE_PARAMS:
            return true;
        default:
            return false;
    }
}

CProtectedRWBlock::CProtectedRWBlock(api::IMemoryManager* mm, api::ILog* log,
                                     api::IDeviceRWBlock* device, api::IDeviceRWBlock* swap,
                                     bool blankBase)
    : api::CRWBlockA(device),
      api::CMemBased<CProtectedRWBlock>(mm),
      m_pLog(log),
      m_blankBase(blankBase),
      m_innerSectorSize(device != nullptr ? device->GetSectorSize() : 0),
      m_sizeBytes(device != nullptr ? device->GetNumberOfBytes() : 0),
      m_innerBytes(m_sizeBytes),
      m_blockSize(m_innerSectorSize),
      m_saved(mm, log, m_blockSize, swap, 0),
      m_badSectors(mm, api::CRunMapperT<unsigned long long>::kNoLimit) {}

void CProtectedRWBlock::Destroy() {
    if (m_heap) {
        delete this;
    }
}

bool CProtectedRWBlock::HasBadBlocks(uint64_t first, uint64_t last) const {
    if (m_badSectors.Count() == 0) {
        return false;
    }
    return m_badSectors.IsMapped(first, last, nullptr, nullptr, nullptr);
}

Result CProtectedRWBlock::ReadAroundBadBlocks(uint64_t offset, uint8_t* buffer, size_t length,
                                              uint32_t flags) {
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        uint64_t block = at / m_blockSize;
        uint64_t runEnd = end;  // bytes up to which the state stays the same
        bool bad = false;
        unsigned long long phys = 0;
        unsigned long long runLength = 0;
        if (m_badSectors.LookupEntry(block, &phys, &runLength)) {
            bad = true;
            if (__builtin_mul_overflow(block + runLength, uint64_t{m_blockSize}, &runEnd)) {
                runEnd = end;
            }
        } else {
            unsigned long long v = 0;
            const uint64_t lastBlock = (end - 1) / m_blockSize;
            if (m_badSectors.IsMapped(block, lastBlock, &v, nullptr, nullptr)) {
                runEnd = uint64_t{v} * m_blockSize;
            }
        }
        if (runEnd > end) {
            runEnd = end;
        }
        size_t n = static_cast<size_t>(runEnd - at);
        uint8_t* dst = buffer + (at - offset);
        if (bad) {
            std::memset(dst, 0, n);
        } else {
            Result r = m_pInner->ReadBytes(at, dst, n, flags);
            if (r != api::kOk) {
                if (m_pLog != nullptr) {
                    m_pLog->Error(static_cast<int32_t>(r), kSource, __LINE__,
                                  "CProtectedRWBlock::ReadBytes off=0x%llx bytes=0x%lx",
                                  static_cast<unsigned long long>(at),
                                  static_cast<unsigned long>(n));
                }
                return r;
            }
        }
        at = runEnd;
    }
    return api::kOk;
}

Result CProtectedRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                    uint32_t flags) {
    if (buffer == nullptr) {
        // A read-ahead or verify hint is the device's business.
        if ((flags & (api::kRwPrefetch | api::kRwVerify)) != 0 && m_pInner != nullptr) {
            return m_pInner->ReadBytes(offset, nullptr, length, flags);
        }
        return api::kErrInvalid;
    }
    if (length == 0) {
        return api::kOk;
    }
    if (m_pInner == nullptr || m_blockSize == 0 || offset > m_sizeBytes ||
        length > m_sizeBytes - offset) {
        return api::kErrInvalid;
    }
    const uint64_t first = offset / m_blockSize;
    const uint64_t last = (offset + length - 1) / m_blockSize;
    const auto head = static_cast<uint32_t>(offset % m_blockSize);
    const auto tail = static_cast<uint32_t>((offset + length) % m_blockSize);
    auto* out = static_cast<uint8_t*>(buffer);

    // The part of the request the device holds; the rest reads as zeros.
    const size_t onDevice =
        offset >= m_innerBytes
            ? 0
            : static_cast<size_t>(std::min<uint64_t>(length, m_innerBytes - offset));
    if (onDevice < length) {
        std::memset(out + onDevice, 0, length - onDevice);
    }
    if (m_blankBase || onDevice == 0 || m_saved.IsBlocksSaved(first, last - first + 1)) {
        std::memset(out, 0, onDevice);
    } else if (HasBadBlocks(first, last)) {
        Result r = ReadAroundBadBlocks(offset, out, onDevice, flags);
        if (r != api::kOk) {
            return r;
        }
    } else {
        Result r = m_pInner->ReadBytes(offset, out, onDevice, flags);
        if (r != api::kOk) {
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(r), kSource, __LINE__,
                              "CProtectedRWBlock::ReadBytes off=0x%llx bytes=0x%lx",
                              static_cast<unsigned long long>(offset),
                              static_cast<unsigned long>(length));
            }
            return r;
        }
    }
    return m_saved.ReadBuffers(first, out, last - first + 1, head, tail);
}

Result CProtectedRWBlock::ReadBlock(uint64_t block, uint8_t* buffer) {
    uint64_t at = block * m_blockSize;
    uint64_t n = m_blockSize;
    if (at + n > m_sizeBytes) {
        std::memset(buffer, 0, n);
        n = m_sizeBytes - at;
    }
    return ReadBytes(at, buffer, static_cast<size_t>(n), 0);
}

Result CProtectedRWBlock::WriteBytes(const uint64_t& offset, const void* data, size_t length,
                                     uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    if (m_blockSize == 0 || offset > m_sizeBytes || length > m_sizeBytes - offset) {
        return api::kErrInvalid;
    }
    const auto* src = (flags & api::kRwZero) != 0 ? nullptr : static_cast<const uint8_t*>(data);
    uint64_t first = offset / m_blockSize;
    const uint64_t end = offset + length;
    const auto head = static_cast<uint32_t>(offset % m_blockSize);
    const auto tail = static_cast<uint32_t>(end % m_blockSize);
    if (head == 0 && tail == 0) {
        return m_saved.WriteBuffers(first, src, length / m_blockSize, true);
    }

    auto* tmp = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockSize, uint32_t{0}));
    if (tmp == nullptr) {
        return api::kErrNoMemory;
    }
    const uint64_t last = (end - 1) / m_blockSize;
    Result r = api::kOk;
    // Lays `n` bytes of the caller's data (from `from`) over the block
    // buffer at `at`, then saves the block.
    auto merge = [&](uint64_t block, uint32_t at, size_t from, size_t n) -> Result {
        Result e = ReadBlock(block, tmp);
        if (e != api::kOk) {
            return e;
        }
        if (src != nullptr) {
            std::memcpy(tmp + at, src + from, n);
        } else {
            std::memset(tmp + at, 0, n);
        }
        return m_saved.WriteBuffers(block, tmp, 1, true);
    };
    if (first == last) {
        r = merge(first, head, 0, length);
    } else {
        size_t consumed = 0;
        if (head != 0) {
            consumed = m_blockSize - head;
            r = merge(first, head, 0, consumed);
            ++first;
        }
        uint64_t wholeEnd = last + (tail == 0 ? 1 : 0);
        if (r == api::kOk && tail != 0) {
            r = merge(last, 0, length - tail, tail);
        }
        if (r == api::kOk && wholeEnd > first) {
            r = m_saved.WriteBuffers(first, src != nullptr ? src + consumed : nullptr,
                                     wholeEnd - first, true);
        }
    }
    m_pMemMgr->Free(tmp);
    if (r != api::kOk && m_pLog != nullptr) {
        m_pLog->Error(static_cast<int32_t>(r), kSource, __LINE__,
                      "CProtectedRWBlock::WriteBytes off=%llx bytes=%lx",
                      static_cast<unsigned long long>(offset), static_cast<unsigned long>(length));
    }
    return r;
}

Result CProtectedRWBlock::IoControl(size_t code, const void* in, size_t inLength, void* out,
                                    size_t outLength, size_t* returned) {
    if (code == api::RWIOCTL_SET_BADBLOCKS) {
        BadBlocksHeader header = {};
        if (in != nullptr && inLength >= sizeof(header)) {
            std::memcpy(&header, in, sizeof(header));
        }
        // The whole list must be there, not only its header.
        if (in == nullptr || inLength < 20 ||
            (inLength - sizeof(header)) / kBadBlockRunSize < header.count) {
            if (m_pLog != nullptr) {
                m_pLog->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                              "Input buffer is too small");
            }
            return api::kErrInvalid;
        }
        if (header.operation == 0) {
            const auto* run = static_cast<const uint8_t*>(in) + sizeof(header);
            for (uint32_t i = 0; i < header.count; ++i, run += kBadBlockRunSize) {
                uint64_t sector = 0;
                uint32_t count = 0;
                std::memcpy(&sector, run, 8);
                std::memcpy(&count, run + 8, 4);
                const unsigned long long first = sector;
                if (m_pLog != nullptr) {
                    m_pLog->Trace(api::kLogTrace, 6,
                                  "CProtectedRWBlock::RWIOCTL_SET_BADBLOCKS sect=0x%llx cnt=0x%x",
                                  first, count);
                }
                unsigned long long runEnd = 0;
                if (count == 0) {
                    continue;
                }
                // A run past the end of the sector numbers is bad input, and
                // the all-ones sector is the list's own hole mark.
                if (__builtin_add_overflow(first, uint64_t{count}, &runEnd) ||
                    runEnd > api::CRunMapperT<unsigned long long>::kHole) {
                    return api::kErrInvalid;
                }
                if (!m_badSectors.AddEntry(first, first, count)) {
                    return api::kErrNoMemory;
                }
            }
        }
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kOk;
    }
    // Only controls that read reach the device below: any other could make
    // it write around the overlay.
    if (!IsReadingControl(code)) {
        return api::kErrNotSupported;
    }
    return api::CRWBlockA::IoControl(code, in, inLength, out, outLength, returned);
}

}  // namespace ite
