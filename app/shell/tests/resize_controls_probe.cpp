// The size boxes for the screen probe. Screen "LkResizeControlsView": two
// boxes side by side, "sizeControls" and the locked "lockedControls", each
// with the limits "min" and "max", the size "size" and the used space
// "used" (bytes; 10, 20, 15 and 5 GB by default) and the gigabytes written
// in "locale" (en_US). Prints "volumeSize OUTLET BYTES" on each change.
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/lk_resize_controls_view.h"
#include "app/shell/tests/screen_probe.h"

namespace app::probe {
namespace {

using plat::json::Value;

constexpr int64_t GB = 1000000000;

// Prints each change of a box's size; lives for the run.
class SizeWatcher : public plat::NSObject {
public:
    void observeValueForKeyPath(const std::string&, plat::NSObject* object,
                                const plat::NSKeyValueChange&, void*) override {
        auto* box = static_cast<LkResizeControlsView*>(object);
        std::printf("volumeSize %s %llu\n", box->outletName().c_str(),
                    static_cast<unsigned long long>(box->volumeSize()));
        std::fflush(stdout);
    }
};

SizeWatcher* g_watcher = nullptr;

LkResizeControlsView* makeBox(const Value& args, const std::string& name, double x) {
    auto* box = new LkResizeControlsView(plat::NSMakeRect(x, 40, 140, 42));
    box->setOutletName(name);
    box->setLocale(textArg(args, "locale", "en_US"));
    box->setMinVolumeSize(static_cast<uint64_t>(integerArg(args, "min", 10 * GB)));
    box->setMaxVolumeSize(static_cast<uint64_t>(integerArg(args, "max", 20 * GB)));
    box->setUsedSize(static_cast<uint64_t>(integerArg(args, "used", 5 * GB)));
    box->setVolumeSize(static_cast<uint64_t>(integerArg(args, "size", 15 * GB)));
    if (g_watcher == nullptr) {
        g_watcher = new SizeWatcher;
    }
    box->addObserver(g_watcher, "volumeSize", plat::NSKeyValueObservingOptionNew, nullptr);
    return box;
}

const bool registered = registerScreen("LkResizeControlsView", [](const Value& args) {
    auto screen = std::make_shared<plat::NSViewController>();
    auto* content = new plat::NSView(plat::NSMakeRect(0, 0, 640, 400));
    content->addSubview(makeBox(args, "sizeControls", 40));
    LkResizeControlsView* locked = makeBox(args, "lockedControls", 240);
    locked->setLocked(true);
    content->addSubview(locked);
    screen->setView(content);
    return screen;
});

}  // namespace
}  // namespace app::probe
