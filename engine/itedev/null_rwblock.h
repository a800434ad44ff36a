// An empty device: reads give zeros, writes vanish. It lives inside its
// owner, so Destroy frees nothing.
#pragma once

#include "core/api/memory.h"
#include "core/api/rwblock.h"

namespace ite {

using api::Result;

class CNullRWBlock : public api::IDeviceRWBlock {
public:
    CNullRWBlock(api::IMemoryManager* mm, uint64_t sizeBytes, uint32_t blockSize)
        : m_pMemMgr(mm), m_sizeBytes(sizeBytes), m_blockSize(blockSize) {}
    virtual ~CNullRWBlock() = default;

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_sizeBytes; }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override { return api::kOk; }
    Result Flush(uint32_t) override { return api::kOk; }
    Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kOk;
    }
    Result Close() override { return Flush(0); }
    void Destroy() override {}

    virtual Result ReadBlocks(uint64_t first, void* buffer, uint64_t count);
    virtual Result WriteBlocks(uint64_t, const void*, uint64_t) { return api::kOk; }
    virtual Result WriteBlocks(uint64_t, const void*, uint64_t, uint32_t) { return api::kOk; }
    virtual uint32_t GetBlockSize() const { return m_blockSize; }
    virtual void SetBlockSize(uint32_t size) { m_blockSize = size; }
    virtual Result Verify(uint64_t, uint64_t) { return api::kOk; }
    virtual Result Zero(uint64_t, uint64_t) { return api::kOk; }

private:
    api::IMemoryManager* m_pMemMgr;
    uint64_t m_sizeBytes;
    uint32_t m_blockSize;
};

}  // namespace ite
