#include "helper/service_mode.h"

#include <cstdio>
#include <cstdlib>

#include "cf/cf.h"
#include "dispatch/dispatch.h"
#include "mcom/cf.h"
#include "mcom/installer_session.h"
#include "syslog/syslog.h"
#include "zodure/zodure.h"

namespace {

// The one server of the process; it lives until the process ends.
lkServer* g_server = nullptr;

[[noreturn]] void FailKextLoad() {
    plat::syslog(plat::LOG_CRIT, "Unable to load the kernel extension.\n");
    std::exit(1);
}

}  // namespace

void runServiceMode(lkServerHooks hooks) {
    if (!hooks.unloadKernelExtension) {
        hooks.unloadKernelExtension = unloadKernelExtension;
    }
    if (!hooks.loadTranslator) {
        hooks.loadTranslator = LoadTranslatorEx;
    }
    try {
        g_server = new lkServer(OrvEngine::instance(), std::move(hooks));
    } catch (int32_t code) {
        std::fprintf(stderr, "failed to create the command server: 0x%x\n", unsigned(code));
        std::exit(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to create the command server: %s\n", e.what());
        std::exit(1);
    }
    const int32_t portName = int32_t(g_server->port());
    const plat::CFNumberRef number =
        plat::CFNumberCreate(nullptr, plat::kCFNumberSInt32Type, &portName);
    const plat::CFStringRef key =
        plat::CFStringCreateWithCString(nullptr, "service-port", plat::kCFStringEncodingUTF8);
    const void* keys[] = {key};
    const void* values[] = {number};
    const plat::CFDictionaryRef registration =
        plat::CFDictionaryCreate(nullptr, keys, values, 1, &plat::kCFTypeDictionaryKeyCallBacks,
                                 &plat::kCFTypeDictionaryValueCallBacks);
    setRegistrationDictionary(registration);
    plat::CFRelease(registration);
    plat::CFRelease(key);
    plat::CFRelease(number);
    // On the main queue, where the registration and its answer run.
    plat::dispatch_async(plat::dispatch_get_main_queue(),
                         [] { attachToInstaller(onInstallerAttached); });
    plat::dispatch_main();
}

void onInstallerAttached(int32_t result) {
    if (result != 0) {
        std::fprintf(stderr, "failed to attach to installer: 0x%x\n", unsigned(result));
        std::fflush(stderr);
        unloadKernelExtension();
        std::exit(1);
    }
    g_server->setQueue(mcom::dispatch::Queue::Main());
    loadKernelExtensionAtStart(*g_server);
}

void loadKernelExtensionAtStart(lkServer& server) {
    server.armNoClientExitTimer(kStartNoClientSeconds);
    switch (tryLoadKernelExtension(server)) {
        case KextLoadResult::success:
            server.initEngineWhenIdle();
            return;
        case KextLoadResult::policy:
            server.setApprovalPending(true);
            retryKernelExtensionLoad(server);
            return;
        default:
            FailKextLoad();
    }
}

KextLoadResult tryLoadKernelExtension(lkServer& server) {
    return installAndLoadKernelExtension(server.copyCallerBundlePath());
}

void retryKernelExtensionLoad(lkServer& server) {
    if (server.extensionLoaded() || !server.approvalPending()) {
        return;
    }
    switch (tryLoadKernelExtension(server)) {
        case KextLoadResult::success:
            server.setApprovalPending(false);
            server.setExtensionLoaded(true);
            server.initEngineWhenIdle();
            return;
        case KextLoadResult::policy: {
            std::fprintf(stderr, "kernel extension awaits approval: next try in %d seconds\n",
                         kKextRetrySeconds);
            lkServer* s = &server;
            plat::dispatch_after(plat::dispatch_time(plat::DISPATCH_TIME_NOW,
                                                     int64_t(kKextRetrySeconds) * 1'000'000'000),
                                 plat::dispatch_get_main_queue(),
                                 [s] { retryKernelExtensionLoad(*s); });
            return;
        }
        default:
            FailKextLoad();
    }
}
