// The window through which a volume move shifts its data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/rwblock.h"

// The device of a volume move: a window over the disk from the volume's
// first sector with its length, through which the move also reaches the
// rest of the disk (offsets before the start arrive as negative values).
class CMoveRWBlock final : public api::CRWBlockA {
public:
    CMoveRWBlock(api::IDeviceRWBlock* disk, uint64_t startSector, uint64_t sectors);
    bool IsValid() const { return m_valid; }
    uint64_t GetNumberOfBytes() const override { return m_length; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    // Window offsets mean nothing to the disk: a discard is dropped, and no
    // control code reaches the disk through the window.
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) override {
        if (returned != nullptr)
            *returned = 0;
        return api::kErrNotSupported;
    }
    // The disk is not the window's to close or destroy.
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}
    // Writes passed on, so that a failed move is known to have changed the disk.
    uint64_t Writes() const { return m_writes; }

private:
    bool Map(uint64_t offset, size_t length, uint64_t* at) const;

    bool m_valid = false;
    uint64_t m_base = 0;
    uint64_t m_length = 0;
    uint64_t m_writes = 0;
};
