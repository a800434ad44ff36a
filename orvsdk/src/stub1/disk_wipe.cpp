// The wipe operations of the model and the method list. The passes belong
// to the wiper, which is not built yet: with writes on its operations answer
// 0x100A4 and leave every sector as it was; in virtual mode a wipe changes
// nothing of the model, so the plan stands.
#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "disk.h"
#include "part.h"
#include "wipe_methods.h"
#include "zodure/zodure.h"

namespace {

struct MethodRow {
    uint32_t nameMessage;
    uint16_t passInfo;
};

// Name message, description message (the next id) and passes of each
// method, by method number.
constexpr MethodRow kMethods[] = {
    {871, 0x0301}, {873, 0x0303}, {875, 0x0303}, {877, 0x0301}, {879, 0x0701},
    {881, 0x0502}, {883, 0x0100}, {885, 0x2300}, {887, 0x0700}, {889, 0x0401},
};
constexpr int kMethodCount = int(sizeof kMethods / sizeof kMethods[0]);

_WIPE_ALGORITHM* g_methods = nullptr;

}  // namespace

uint32_t GetAvailableWipeMethods(_WIPE_ALGORITHM** out, int& count) {
    if (out == nullptr) {
        return api::kEngBadParam;
    }
    if (g_methods == nullptr) {
        // Never freed: callers keep the pointer for the process's life.
        auto* list =
            static_cast<_WIPE_ALGORITHM*>(std::calloc(kMethodCount, sizeof(_WIPE_ALGORITHM)));
        if (list == nullptr) {
            return api::kEngNoMemory;
        }
        for (int i = 0; i < kMethodCount; ++i) {
            _WIPE_ALGORITHM entry{};
            entry.methodNumber = uint32_t(i);
            entry.name = getMessage(int32_t(kMethods[i].nameMessage));
            entry.description = getMessage(int32_t(kMethods[i].nameMessage + 1));
            entry.passInfo = kMethods[i].passInfo;
            std::memcpy(&list[i], &entry, sizeof entry);
        }
        g_methods = list;
    }
    *out = g_methods;
    count = kMethodCount;
    return 0;
}

namespace {

uint32_t NoWiperYet() {
    return CBaseObj::m_writeEnable != 0 ? api::kEngNotImplemented : 0;
}

}  // namespace

uint32_t CDisk::Wipe(_WIPE_PARAMETERS*) {
    return NoWiperYet();
}

uint32_t CDisk::WipeTrim(_DISK_EXTENTS_INFO*) {
    return NoWiperYet();
}

uint32_t CDisk::GetWipeEstimationTime(_WIPE_PARAMETERS*, int64_t*) {
    return api::kEngNotImplemented;
}

uint32_t CPartition::Wipe(_WIPE_PARAMETERS*) {
    return NoWiperYet();
}

uint32_t CPartition::GetWipeEstimationTime(_WIPE_PARAMETERS*, int64_t*) {
    return api::kEngNotImplemented;
}

api::IDeviceRWBlock* CPartition::GetHeldVolumeRWBlock() {
    CPartition* physical = GetPhysicalPartition();
    return physical->m_blockRefs.empty() ? nullptr : physical->m_pVolumeRWBlock;
}
