// A service put in the file-system library's registry for the length of a
// scope: the copies register their sink, thread factory and dedup service
// only around each engine call, and must take them out on every path.
#pragma once

#include <cstdint>

#include "core/api/interface.h"

class ScopedService {
public:
    // A null registry registers nothing (the service is not wanted).
    ScopedService(api::IInterface* registry, uint32_t id, void* service)
        : m_registry(registry), m_id(id) {
        if (m_registry != nullptr) {
            m_registry->SaveInterface(id, service);
        }
    }
    ~ScopedService() {
        if (m_registry != nullptr) {
            m_registry->SaveInterface(m_id, nullptr);
        }
    }
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    api::IInterface* m_registry;
    uint32_t m_id;
};
