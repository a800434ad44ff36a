/*
 * Answers sysctl queries and the SIP configuration word. Both sysctl forms end in Query, which
 * checks the arguments, has Lookup find a typed value, and has CopyOut hand it over under the BSD
 * buffer rules. Lookup answers with an error code that Query turns into errno and -1. No value is
 * cached here, so a query for a system.json name loads that file again.
 */
#include "simmac/system_facts.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

#include "simmac/system_info.h"

namespace plat {

namespace {

using SysValue = std::variant<uint64_t, int32_t, std::string>;

// Gives 0 when sysconf cannot tell either number; Lookup passes that on as a value, not as an
// error.
uint64_t HostMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

// The value of a name; errno-style code on failure.
int Lookup(const std::string& name, SysValue* out) {
    if (name == "hw.physmem" || name == "hw.memsize") {
        *out = HostMemory();
        return 0;
    }
    // Names are sorted out before system.json is loaded, so an unknown one gives ENOENT even when
    // the file cannot be read.
    bool system = name == "hw.model" || name == "kern.osproductversion" ||
                  name == "kern.osversion" || name == "machdep.cpu.brand_string" ||
                  name == "sysctl.proc_translated";
    if (!system) {
        return ENOENT;
    }
    auto info = simmac::LoadSystemInfo(nullptr);
    if (!info) {
        return EIO;
    }
    if (name == "hw.model") {
        *out = info->model;
    } else if (name == "kern.osproductversion") {
        *out = info->os_version;
    } else if (name == "kern.osversion") {
        *out = info->os_build;
    } else if (name == "machdep.cpu.brand_string") {
        *out = info->cpu_brand;
    } else {
        // Only systems that can run translated code have the name.
        if (info->os_major < 11) {
            return ENOENT;
        }
        *out = int32_t(info->translated ? 1 : 0);
    }
    return 0;
}

int CopyOut(const SysValue& v, void* oldp, size_t* oldlenp) {
    // These locals are declared outside the branches because `data` points into one of them until
    // the memcpy.
    const void* data;
    size_t size;
    std::string text;
    uint64_t u64;
    int32_t i32;
    if (auto s = std::get_if<std::string>(&v)) {
        text = *s;
        data = text.c_str();
        // The terminating NUL counts: "14.4" needs 5 bytes.
        size = text.size() + 1;
    } else if (auto u = std::get_if<uint64_t>(&v)) {
        u64 = *u;
        data = &u64;
        size = sizeof u64;
    } else {
        i32 = std::get<int32_t>(v);
        data = &i32;
        size = sizeof i32;
    }
    if (!oldp) {
        *oldlenp = size;
        return 0;
    }
    // A buffer that is too small gets nothing, not a truncated value, and *oldlenp keeps the
    // caller's number.
    if (*oldlenp < size) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, data, size);
    *oldlenp = size;
    return 0;
}

int Query(const std::string& name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (!oldlenp) {
        errno = EINVAL;
        return -1;
    }
    // Tested before the lookup, so an attempt to set an unknown name gives EPERM, not ENOENT.
    if (newp || newlen) {
        errno = EPERM;
        return -1;
    }
    SysValue v;
    if (int err = Lookup(name, &v)) {
        errno = err;
        return -1;
    }
    return CopyOut(v, oldp, oldlenp);
}

}  // namespace

int sysctl(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    if (!name || namelen != 2 || name[0] != CTL_HW) {
        // A null or empty name is a bad argument. Any other name that is not a pair under CTL_HW
        // is merely unknown, such as CTL_HW alone with a length of 1.
        errno = name && namelen >= 1 ? ENOENT : EINVAL;
        return -1;
    }
    switch (name[1]) {
        case HW_PHYSMEM:
            return Query("hw.physmem", oldp, oldlenp, newp, newlen);
        case HW_MEMSIZE:
            return Query("hw.memsize", oldp, oldlenp, newp, newlen);
        case HW_MODEL:
            return Query("hw.model", oldp, oldlenp, newp, newlen);
        default:
            errno = ENOENT;
            return -1;
    }
}

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    // Query takes a std::string, which must not be built from a null pointer.
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    return Query(name, oldp, oldlenp, newp, newlen);
}

// Unlike the sysctl functions, this one returns the error code itself instead of -1 with errno.
int csr_get_active_config(uint32_t* config) {
    if (!config) {
        return EINVAL;
    }
    auto info = simmac::LoadSystemInfo(nullptr);
    if (!info) {
        return ENOENT;
    }
    *config = info->csr_active_config;
    return 0;
}

}  // namespace plat
