// The RAM disk: a protected device over an empty device, so that bytes
// never written read as zeros and written ones stay in the saved-block list
// (in memory, or spilled to a swap device).
#pragma once

#include "null_rwblock.h"
#include "protected_rwblock.h"

namespace ite {

class CTmpRWBlock final : public api::CRWBlockA, public api::CMemBased<CTmpRWBlock> {
public:
    CTmpRWBlock(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* swap,
                uint64_t sizeBytes);

    uint64_t GetNumberOfBytes() const override { return m_sizeBytes; }
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    // Frees the RAM disk; the swap device stays its creator's.
    void Destroy() override;

    bool IsValid() const { return m_protected.IsValid(); }

private:
    ~CTmpRWBlock() = default;

    api::ILog* m_pLog;
    uint64_t m_sizeBytes;
    CNullRWBlock m_null;
    CProtectedRWBlock m_protected;
};

}  // namespace ite
