// Nested suspension of user breaks while something must not be left half
// done (an offline registry hive open for writing). The first guard in
// suspends breaks, the last guard out restores what was in force.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/rwblock.h"

class IDiskLayer;

// The block layer's break-enable switch (IDiskLayer::SetBreakEnable returns
// the previous value; 255 suspends breaks); without a layer the guards
// change nothing.
inline constexpr uint8_t kBrkSuspended = 255;

class BreakGuard {
public:
    explicit BreakGuard(IDiskLayer* layer);
    ~BreakGuard();
    BreakGuard(const BreakGuard&) = delete;
    BreakGuard& operator=(const BreakGuard&) = delete;

    // Guards alive now.
    static uint32_t Depth();
};

// Runs its transfers with user breaks suspended, under a BreakGuard (nested
// wrappers suspend them once). Destroy() destroys the inner device but not
// the wrapper: a holder that does not own the inner device deletes the
// wrapper instead.
class CBreakFreeRWBlock final : public api::CRWBlockA {
public:
    CBreakFreeRWBlock(IDiskLayer* layer, api::IDeviceRWBlock* inner)
        : api::CRWBlockA(inner), m_layer(layer) {}
    ~CBreakFreeRWBlock() = default;

    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;

private:
    IDiskLayer* m_layer;
};
