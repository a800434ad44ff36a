/*
 * Answers conversion-database queries as an empty database would: no operating systems, no
 * targets, and no entry behind any information record. CreateP2vDbOverXml makes the object without
 * using its arguments, and Destroy ends it. The object keeps no state, so queries can come in any
 * order.
 */
#include "p2v_db.h"

#include <cstring>
#include <new>

#include "core/api/result_codes.h"

VrdP2VImplOverXml* g_P2VDB = nullptr;

namespace {

// No entry exists to describe.
uint32_t NoEntry(const void* record) {
    return record == nullptr ? api::kEngBadParam : api::kEngNotImplemented;
}

}  // namespace

void VrdP2VImplOverXml::Destroy() {
    // The destructor is protected, so callers cannot delete the object themselves; it must have
    // come from new.
    delete this;
}

uint32_t VrdP2VImplOverXml::GetOses() {
    return 0;
}

uint32_t VrdP2VImplOverXml::GetTargets(void* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    // Finding no targets is a success with a count of 0, not an error.
    const uint32_t none = 0;
    std::memcpy(static_cast<uint8_t*>(record) + 4, &none, 4);
    return 0;
}

uint32_t VrdP2VImplOverXml::GetOSInfo(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetTargetInfo(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetTargetVersionInfo(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetVirtualDriveCreateParams(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetDeviceInfo(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetDeviceSubtypeInfo(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetVmAdjustInfo(void* record) {
    return NoEntry(record);
}
uint32_t VrdP2VImplOverXml::GetDriveLocation(void* record) {
    return NoEntry(record);
}

void VrdP2VImplOverXml::FreeDriveLocation(void*) {
    // GetDriveLocation allocates nothing while the database is empty.
}

VrdP2VImplOverXml* CreateP2vDbOverXml(const char*, CLogFile*) {
    // A failed allocation gives null instead of an exception.
    return new (std::nothrow) VrdP2VImplOverXml();
}
