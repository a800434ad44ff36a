// Views of block devices the copy engine hands to the drivers and to its
// own copy loops: a device seen at a shifted offset, a half-moved volume,
// two devices joined at an offset, a read-only device, a device of another
// size and a file of a mounted volume seen as a device.
//
// No view owns what it looks at: Destroy leaves the devices (and the volume
// and file) to their owners.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/rwblock.h"

namespace VOZD {
class CVOZD;
struct VOZDFileHandle;
}  // namespace VOZD

namespace ite {

using api::Result;

// Byte o of the view is byte o + shift × (the device's sector size) of the
// device. The view reports at least 512-byte sectors and the device's size,
// or, given a size, is a window of that many bytes: requests reaching past
// it are refused. Offsets are passed on as signed 64-bit values, so that a
// shift view over another view may reach before that view's start.
class CShiftRWBlock : public api::CRWBlockA {
public:
    static constexpr uint64_t kDeviceSize = ~uint64_t{0};
    CShiftRWBlock(api::IDeviceRWBlock* inner, int64_t shiftSectors,
                  uint64_t sizeBytes = kDeviceSize);
    virtual ~CShiftRWBlock() = default;

    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_sizeBytes; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    void Destroy() override {}

    Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;

    int64_t ShiftBytes() const { return m_shiftBytes; }

private:
    // The device's offset of a request (offsets between views are signed,
    // see the source); false when it does not fit in 64 signed bits or
    // reaches past a window's size.
    bool Map(uint64_t offset, uint64_t length, uint64_t* inner) const;

    bool m_valid = true;  // the shift in bytes fits
    bool m_sized = false;
    int64_t m_shift;
    int64_t m_shiftBytes;
    uint32_t m_sectorSize;
    uint64_t m_sizeBytes;
};

// A volume half moved by `shift` sectors: with a positive shift the part
// from sector `split` on has already moved (it is read shifted), with a
// shift of 0 or below the part before the split has. Read-only.
class CSplitRWBlock : public api::CRWBlockA {
public:
    CSplitRWBlock(api::IDeviceRWBlock* inner, api::ILog* log, int64_t shiftSectors,
                  uint64_t splitSector);
    virtual ~CSplitRWBlock() = default;

    bool IsReadOnly() const override { return true; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kErrNotSupported; }
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    void Destroy() override {}

private:
    // One side of the split, read at offset + delta of the device.
    Result ReadSide(uint64_t offset, uint8_t* buffer, size_t length, int64_t delta, uint32_t flags);

    api::ILog* m_pLog;
    bool m_valid = true;
    int64_t m_shift;
    uint64_t m_split;
    int64_t m_shiftBytes;
    int64_t m_splitBytes;
};

// Bytes before `splitBytes` come from the first device, the rest from the
// second, both at the view's own offsets. The view is as long as the second.
class CCombRWBlock : public api::CRWBlockA {
public:
    CCombRWBlock(api::IDeviceRWBlock* first, api::IDeviceRWBlock* second, uint64_t splitBytes,
                 bool readOnly, api::ILog* log);
    virtual ~CCombRWBlock() = default;

    bool IsReadOnly() const override;
    uint64_t GetNumberOfBytes() const override;
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    void Destroy() override {}

private:
    api::IDeviceRWBlock* m_pSecond;
    api::ILog* m_pLog;
    uint32_t m_sectorSize;
    uint64_t m_split;
    bool m_readOnly;
};

// Reports itself read-only. Writes, trims and controls that change the
// device are refused, unless `passWrites` is set: then the view only tells
// the driver above it that the device is read-only and forwards every
// write (used over a copy-on-write overlay, never over a caller's device).
class CRoRWBlock : public api::CRWBlockA {
public:
    explicit CRoRWBlock(api::IDeviceRWBlock* inner, bool passWrites = false)
        : api::CRWBlockA(inner), m_passWrites(passWrites) {}
    virtual ~CRoRWBlock() = default;

    bool IsReadOnly() const override { return true; }
    Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    void Destroy() override {}

private:
    bool m_passWrites;
};

// The device with another size: `sectors` of the device's sectors.
// Requests that reach past that size are refused.
class CSizedRWBlock : public api::CRWBlockA {
public:
    CSizedRWBlock(api::IDeviceRWBlock* inner, uint64_t sectors)
        : api::CRWBlockA(inner), m_sectors(sectors) {}
    virtual ~CSizedRWBlock() = default;

    uint64_t GetNumberOfBytes() const override;
    Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    void Destroy() override {}

private:
    bool InRange(uint64_t offset, uint64_t length) const;

    uint64_t m_sectors;
};

// An open file of a mounted volume seen as a device of 512-byte sectors.
class CVozdFileRWBlock : public api::IDeviceRWBlock {
public:
    CVozdFileRWBlock(VOZD::CVOZD* volume, VOZD::VOZDFileHandle* file)
        : m_pVolume(volume), m_pFile(file) {}
    virtual ~CVozdFileRWBlock() = default;

    bool IsReadOnly() const override;
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override;
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    Result Flush(uint32_t flags) override;
    Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    Result Close() override { return Flush(0); }
    void Destroy() override {}

private:
    VOZD::CVOZD* m_pVolume;
    VOZD::VOZDFileHandle* m_pFile;
};

}  // namespace ite
