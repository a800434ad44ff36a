#include "break_guard.h"

#include "core/api/result_codes.h"
#include "disk.h"
#include "runtime/log_api.h"

namespace {

// The engine runs its acts on one thread, so plain counters do.
uint32_t g_depth = 0;
uint8_t g_saved = 0;
// The layer the outermost guard suspended breaks on.
IDiskLayer* g_changed = nullptr;

}  // namespace

BreakGuard::BreakGuard(IDiskLayer* layer) {
    if (g_depth++ == 0) {
        g_changed = layer;
        if (g_changed != nullptr) {
            g_saved = g_changed->SetBreakEnable(kBrkSuspended);
        }
    }
}

BreakGuard::~BreakGuard() {
    if (--g_depth == 0 && g_changed != nullptr) {
        g_changed->SetBreakEnable(g_saved);
        g_changed = nullptr;
    }
}

uint32_t BreakGuard::Depth() {
    return g_depth;
}

api::Result CBreakFreeRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                         uint32_t flags) {
    if (m_pInner == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    BreakGuard guard(m_layer);
    return m_pInner->ReadBytes(offset, buffer, length, flags);
}

api::Result CBreakFreeRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                          uint32_t flags) {
    if (m_pInner == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    BreakGuard guard(m_layer);
    return m_pInner->WriteBytes(offset, buffer, length, flags);
}
