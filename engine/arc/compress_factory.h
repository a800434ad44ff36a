// The compression factory (registry id 0xFB09): providers by type.
#pragma once

#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/log.h"
#include "core/api/memory.h"

namespace arc {

class CCompressFactory final : public api::ICompressFactory,
                               public api::CMemBased<CCompressFactory> {
public:
    CCompressFactory(api::ILog* log, api::IMemoryManager* mm)
        : api::CMemBased<CCompressFactory>(mm), m_log(log) {}

    void Destroy() override { delete this; }
    // Types 0 to 4 (api::CompressType); others are not supported.
    uint32_t CreateProvider(uint32_t type, api::ICompress** out) override;

private:
    virtual ~CCompressFactory() = default;

    api::ILog* m_log;  // not owned
};

// All three arguments are required.
uint32_t CreateCompressFactory(api::ILog* log, api::IMemoryManager* mm,
                               api::ICompressFactory** out);

}  // namespace arc
