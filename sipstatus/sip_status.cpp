/*
 * Asks the system library for the protection word through a function looked up at run time, once
 * per process, and turns the kept status into a yes or no. A status that could not be read counts
 * as unprotected.
 */
#include "sipstatus/sip_status.h"

#include <cerrno>
#include <mutex>

#include "runtime/runtime.h"

SIPStatus readSIPStatus() {
    static std::once_flag once;
    static SIPStatus status;
    std::call_once(once, [] {
        void* lib = plat::dlopen("/usr/lib/libSystem.dylib", plat::RTLD_LAZY | plat::RTLD_LOCAL);
        auto* query =
            lib ? reinterpret_cast<int (*)(uint32_t*)>(plat::dlsym(lib, "csr_get_active_config"))
                : nullptr;
        if (query) {
            status.result = query(&status.config);
        } else {
            // A missing function must not read as "fully on": the look-ups
            // need not have set errno.
            status.result = errno != 0 ? errno : ENOENT;
        }
        if (lib) {
            int saved = errno;
            plat::dlclose(lib);
            errno = saved;
        }
    });
    return status;
}

bool sipStatusProtectsFileSystem(const SIPStatus& status) {
    if (status.result != 0) {
        return false;
    }
    if (status.config == 0) {
        return true;
    }
    // 0x10 has to be named: its bit 0x2 is clear, so the mask below would answer true for it.
    if (status.config == 0x77 || status.config == 0x10) {
        return false;
    }
    return (status.config & 0x2) == 0;
}

bool isFileSystemProtectedBySIP() {
    return sipStatusProtectsFileSystem(readSIPStatus());
}
