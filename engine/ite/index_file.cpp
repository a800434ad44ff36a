#include "ite/index_file.h"

namespace ite {

api::Result ITE_GetIndexFileEx(api::IInterface* services, api::IDeviceRWBlock* device, int,
                               const IndexFileParams* params, api::IIndexFile** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (services == nullptr || device == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    if (params != nullptr && params->KeySize != 0 && params->Key == nullptr) {
        return api::kErrInvalid;
    }
    return api::kErrNotSupported;
}

api::Result ITE_GetIndexFile(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                             api::IIndexFile** out) {
    return ITE_GetIndexFileEx(services, device, mode, nullptr, out);
}

}  // namespace ite
