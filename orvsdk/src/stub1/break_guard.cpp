#include "break_guard.h"

#include "core/api/result_codes.h"
#include "disk.h"
#include "runtime/log_api.h"

namespace {

// The engine runs its acts on one thread, so plain counters do.
uint32_t g_depth = 0;
uint8_t g_saved = 0;
bool g_changed = false;

}  // namespace

BreakGuard::BreakGuard() {
    if (g_depth++ == 0) {
        g_changed = g_diskLayerHooks.setBreakEnable != nullptr;
        if (g_changed) {
            g_saved = g_diskLayerHooks.setBreakEnable(kBrkSuspended);
        }
    }
}

BreakGuard::~BreakGuard() {
    if (--g_depth == 0 && g_changed) {
        g_diskLayerHooks.setBreakEnable(g_saved);
        g_changed = false;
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
    BreakGuard guard;
    return m_pInner->ReadBytes(offset, buffer, length, flags);
}

api::Result CBreakFreeRWBlock::WriteBytes(const uint64_t& offset, const void* buffer,
                                          size_t length, uint32_t flags) {
    if (m_pInner == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    BreakGuard guard;
    return m_pInner->WriteBytes(offset, buffer, length, flags);
}
