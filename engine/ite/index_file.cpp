#include "ite/index_file.h"

namespace ite {

api::Result ITE_GetIndexFileEx(api::IInterface* registry, api::IDeviceRWBlock* device, uint32_t,
                               const IndexFileParams* params, api::IIndexFile** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (registry == nullptr || device == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    if (params != nullptr && params->keyLength != 0 && params->key == nullptr) {
        return api::kErrInvalid;
    }
    return api::kErrNotSupported;
}

}  // namespace ite
