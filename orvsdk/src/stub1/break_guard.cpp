#include "break_guard.h"

#include "disk.h"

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
