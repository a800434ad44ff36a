// Power-loss protection of a partition move or resize on one disk. No
// restart area is made yet: every request that needs one is refused, so
// callers run their operation unprotected only by their own decision.
#pragma once

#include <cstdint>

#include "core/api/restart_saver.h"

class CDisk;
class CPartition;

class COrvRestartSaver : public api::IRestartSaver {
public:
    COrvRestartSaver() = default;
    virtual ~COrvRestartSaver() = default;

    bool IsRunning() override { return m_running; }
    uint32_t Start() override;
    uint32_t Stop() override;
    uint32_t QueryDataSpace(uint64_t* out) override;
    uint32_t AllocData(const uint64_t& size) override;
    uint32_t FreeData() override;
    uint32_t GetDataSize(uint64_t* out) override;
    uint32_t ReadData(const uint64_t& offset, size_t length, void* buffer) override;
    uint32_t WriteData(const uint64_t& offset, size_t length, const void* buffer) override;
    uint32_t ReadCounter(uint8_t* out) override;
    uint32_t WriteCounter(uint8_t value) override;

    // 0 when a restart area could be made for the partition's move on the
    // disk; nothing is written.
    virtual uint32_t InitToPossibilityCheck(CDisk* disk, CPartition* part);
    virtual uint32_t InitToLogOperation(CDisk* disk, CPartition* part);

private:
    bool m_running = false;
};
