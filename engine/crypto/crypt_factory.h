// The cipher factory (registry id 0xFB0A): providers by cipher type.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "crypto/api/crypt.h"

namespace crypto {

class CCryptFactory final : public api::ICryptFactory, public api::CMemBased<CCryptFactory> {
public:
    CCryptFactory(api::ILog* log, api::IMemoryManager* mm)
        : api::CMemBased<CCryptFactory>(mm), m_log(log) {}

    api::Result Destroy() override;
    // Types 1 to 4 in the low 16 bits (api::CryptType).
    api::Result CreateProvider(uint32_t type, api::ICrypt** out) override;
    api::Result GetRandomNumber(void* buffer, uint64_t length, uint64_t limit) override;

private:
    ~CCryptFactory() override = default;

    api::ILog* m_log;  // not owned
};

// All three arguments are required.
api::Result CreateCryptFactory(api::ILog* log, api::IMemoryManager* mm, api::ICryptFactory** out);

}  // namespace crypto
