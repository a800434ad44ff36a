// The bootable-media target screen for the screen probe, over disks of the
// arguments rather than the machine's. Arguments (all optional):
//   "enableVirtualDisks": true     as with the Option key held
//   "disks": [{"bsd": "disk1", "name": "SanDisk", "size": 16000000000}]
//            ("name" and "size" may be left out); without it the
//            machine's disks
//   "hasRecovery": false           the system has no recovery system
//   "space": BYTES                 the available space of every disk
//   "attach": true                 attaches to the helper first and shows
//                                  the screen once the helper is idle
// The probe prints "listing: OPTIONS" for each listing of such disks.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/create_recovery_disk_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/wait_view_controller.h"
#include "mcom/cf.h"

namespace app::probe {
namespace {

using plat::json::Value;

class ProbeTargetScreen : public CreateRecoveryDiskController {
public:
    ProbeTargetScreen(bool virtualDisks, std::optional<uint64_t> space)
        : CreateRecoveryDiskController(virtualDisks), m_space(space) {}
    uint64_t availableSpace(const std::string& bsdName) override {
        return m_space ? *m_space : CreateRecoveryDiskController::availableSpace(bsdName);
    }

private:
    std::optional<uint64_t> m_space;
};

mcom::CFRef<plat::CFArrayRef> DisksOf(const Value& list) {
    auto disks = mcom::CFRef<plat::CFMutableArrayRef>::Adopt(
        plat::CFArrayCreateMutable(nullptr, 0, &plat::kCFTypeArrayCallBacks));
    for (size_t i = 0; i < list.size(); ++i) {
        const Value& d = list[i];
        auto description = mcom::MakeMutableDictionary();
        auto set = [&](const char* key, plat::CFTypeRef value) {
            mcom::SetValue(description.get(), mcom::MakeString(key).get(), value);
        };
        set("DAMediaBSDName", mcom::MakeString(textArg(d, "bsd", "disk1").c_str()).get());
        if (const Value* name = d.Find("name"); name != nullptr && name->IsString()) {
            set("DAMediaName", mcom::MakeString(name->AsString().c_str()).get());
        }
        if (const Value* size = d.Find("size"); size != nullptr && size->IsInteger()) {
            const int64_t bytes = size->AsInteger();
            auto number = mcom::CFRef<plat::CFNumberRef>::Adopt(
                plat::CFNumberCreate(nullptr, plat::kCFNumberSInt64Type, &bytes));
            set("DAMediaSize", number.get());
        }
        plat::CFArrayAppendValue(disks.get(), description.get());
    }
    return mcom::CFRef<plat::CFArrayRef>::Adopt(disks.release());
}

const bool registered = registerScreen("RecoveryTargets", [](const Value& args) {
    const Value* disks = args.IsObject() ? args.Find("disks") : nullptr;
    const bool hasRecovery = boolArg(args, "hasRecovery", true);
    CreateRecoveryDiskController::Sources sources;
    if (disks != nullptr && disks->IsArray()) {
        sources.copyDisks = [list = *disks](uint32_t options) {
            std::printf("listing: %u\n", options);
            std::fflush(stdout);
            return DisksOf(list);
        };
    }
    if (args.IsObject() && args.Find("hasRecovery") != nullptr) {
        sources.hasRecoveryPartition = [hasRecovery] { return hasRecovery; };
    }
    CreateRecoveryDiskController::setSourcesForTesting(sources);
    const int64_t space = integerArg(args, "space", -1);
    auto make = [virtualDisks = boolArg(args, "enableVirtualDisks", false), space] {
        return std::make_shared<ProbeTargetScreen>(
            virtualDisks, space >= 0 ? std::optional<uint64_t>(uint64_t(space)) : std::nullopt);
    };
    if (!boolArg(args, "attach", false)) {
        return std::shared_ptr<plat::NSViewController>(make());
    }
    MainWindowController& main = mainWindowController();
    main.window()->makeKeyAndOrderFront(nullptr);
    main.waitForIdleHelper(
        [make](const LkDiskList&) { mainWindowController().showContent(make()); });
    return std::shared_ptr<plat::NSViewController>(std::make_shared<WaitViewController>());
});

}  // namespace
}  // namespace app::probe
