// The back-office message service: not available on this system, so
// signing in and sending answer 0x10093.
#include "core/api/result_codes.h"
#include "entry/zuv/zuv_supp.h"
#include "runtime/log_api.h"

uint32_t Stub_ZuvSupp_Bo_Sign(const _NetCredentials*, void** handle, CLogFile*) {
    if (handle != nullptr) {
        *handle = nullptr;
    }
    return ORV_ERROR(api::kEngBadOpCode);
}

void Stub_ZuvSupp_Bo_SignOut(void*) {}

uint32_t Stub_ZuvSupp_Bo_SendMessage(void*, const char*, const char*,
                                     const PtrsList<_STUB_NOTIFICATION_RECIPIENT>* recipients,
                                     CLogFile*) {
    if (recipients == nullptr || recipients->IsEmpty()) {
        return 0;
    }
    return ORV_ERROR(api::kEngBadOpCode);
}

int Stub_ZuvSupp_Bo_MapZuvError(int code) {
    return code;
}
