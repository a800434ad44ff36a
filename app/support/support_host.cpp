/*
 * Keeps two process-wide hooks behind one mutex. Setters replace a hook under the lock; callers
 * copy it under the lock and run the copy after releasing it, so a hook may itself call these
 * functions without a deadlock.
 */
#include "app/support/support_host.h"

#include <mutex>
#include <utility>

#include "dispatch/dispatch.h"

namespace app {

namespace {

std::mutex g_mutex;

std::function<plat::NSWindow*()>& Provider() {
    static std::function<plat::NSWindow*()> provider;
    return provider;
}

SupportLogCollector& Collector() {
    static SupportLogCollector collector;
    return collector;
}

}  // namespace

void setSupportMainWindowProvider(std::function<plat::NSWindow*()> provider) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Provider() = std::move(provider);
}

plat::NSWindow* supportMainWindow() {
    std::function<plat::NSWindow*()> provider;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        provider = Provider();
    }
    return provider ? provider() : nullptr;
}

void setSupportLogCollector(SupportLogCollector collector) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Collector() = std::move(collector);
}

void collectSupportLogs(SupportLogsCompletion completion) {
    SupportLogCollector collector;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        collector = Collector();
    }
    if (collector) {
        collector(std::move(completion));
        return;
    }
    // Queued rather than called here, so that a caller on the main thread has returned from this
    // function before its answer comes.
    plat::dispatch_async(plat::dispatch_get_main_queue(), [completion = std::move(completion)] {
        if (completion) {
            completion(std::string("no log collector is set"), std::string());
        }
    });
}

}  // namespace app
