// The hash factory (registry id 0xFB0B): providers by method id.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "hash/api/hash.h"

namespace hash {

class CHashFactory final : public api::IHashFactory, public api::CMemBased<CHashFactory> {
public:
    CHashFactory(api::ILog* log, api::IMemoryManager* mm)
        : api::CMemBased<CHashFactory>(mm), m_log(log) {}

    api::Result CreateProvider(uint32_t method, api::IHash** out) override;
    void Destroy() override { delete this; }

private:
    ~CHashFactory() override = default;

    api::Result Fail(api::Result code, int line);

    api::ILog* m_log;  // not owned; may be null
};

// The log is optional; the memory manager and out are required.
api::Result CreateHashFactory(api::ILog* log, api::IMemoryManager* mm, api::IHashFactory** out);

// Whether the factory accepts the method id.
bool IsHashMethodAccepted(uint32_t method);

}  // namespace hash
