#include "helper/system_probes.h"

#include <cstdlib>

#include "mcom/system_version.h"

uint64_t packVersion(int32_t major, int32_t minor) {
    return uint64_t(uint32_t(major)) << 32 | uint32_t(minor);
}

namespace {

uint64_t Pack(mcom::SystemVersion v) {
    return packVersion(v.major, v.minor);
}

mcom::SystemVersion Unpack(uint64_t v) {
    return {int32_t(uint32_t(v >> 32)), int32_t(uint32_t(v))};
}

}  // namespace

uint64_t readSystemVersion(const std::string& plistPath) {
    return Pack(mcom::readSystemVersionFile(plistPath));
}

uint64_t systemVersion() {
    return Pack(mcom::currentSystemVersion());
}

int compareVersions(uint64_t a, uint64_t b) {
    return mcom::compareSystemVersions(Unpack(a), Unpack(b));
}
