// The partition bar alone for the screen probe. Screen:
//   LkResizeView: a window with the bar (outlet "resizeView") for one disk
//     record of the args: "leftSize", "leftSizeMin", "leftSizeMax",
//     "leftUsed", "rightSize", "rightUsed", "CSDeadweightSize" (bytes),
//     "leftName", "rightName", "CSBSDName" (texts); "width" (660) and
//     "locked" (false) for the bar.
// Once the bar has drawn first, and after each change of its delta once it
// has drawn again, it prints
//   delta D changes N left L right R
//   frames LX LY LW LH RX RY RW RH SX SY SW SH used LU RU threshold LT RT
// with N the number of delta changes so far and the frames in the bar's
// coordinates (segments, slider; used and threshold widths of each side).
#include <QString>
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/lk_resize_slider.h"
#include "app/shell/lk_resize_view.h"
#include "app/shell/lk_resize_volume_layer.h"
#include "app/shell/tests/screen_probe.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"

namespace app::probe {
namespace {

using plat::json::Value;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

uint64_t bytesArg(const Value& args, const char* key, uint64_t fallback) {
    const Value* v = args.IsObject() ? args.Find(key) : nullptr;
    return v != nullptr && v->IsNumber() ? static_cast<uint64_t>(v->AsInteger()) : fallback;
}

template <size_t N>
void setText(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

std::shared_ptr<LkDisk> diskFromArgs(const Value& args) {
    lkDiskRecord r{};
    setText(r.diskName, "APPLE SSD");
    setText(r.diskBSDName, "disk0");
    setText(r.leftName, textArg(args, "leftName", "Macintosh HD"));
    setText(r.rightName, textArg(args, "rightName", "BOOTCAMP"));
    setText(r.leftBSDName, "disk0s2");
    setText(r.rightBSDName, "disk0s3");
    setText(r.CSBSDName, textArg(args, "CSBSDName", ""));
    r.leftSize = bytesArg(args, "leftSize", 300'000'000'000ULL);
    r.leftMinSize = bytesArg(args, "leftSizeMin", 120'000'000'000ULL);
    r.leftMaxSize = bytesArg(args, "leftSizeMax", 450'000'000'000ULL);
    r.leftUsed = bytesArg(args, "leftUsed", 100'000'000'000ULL);
    r.rightSize = bytesArg(args, "rightSize", 200'000'000'000ULL);
    r.rightUsed = bytesArg(args, "rightUsed", 40'000'000'000ULL);
    r.CSDeadweightSize = bytesArg(args, "CSDeadweightSize", 0);
    r.diskSize = r.leftSize - r.CSDeadweightSize + r.rightSize;
    return std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

std::string frameText(const QRectF& f) {
    return QString("%1 %2 %3 %4")
        .arg(f.x(), 0, 'g', 17)
        .arg(f.y(), 0, 'g', 17)
        .arg(f.width(), 0, 'g', 17)
        .arg(f.height(), 0, 'g', 17)
        .toStdString();
}

// The bar, reporting itself after the first drawing that follows a change
// of its delta (and after its first drawing at all).
class ProbeBar : public LkResizeView {
public:
    explicit ProbeBar(plat::NSRect frame) : LkResizeView(frame) {}

    void changed() {
        ++m_changes;
        m_pending = true;
    }
    void updateLayer() override {
        LkResizeView::updateLayer();
        if (m_pending) {
            m_pending = false;
            plat::dispatch_async(plat::dispatch_get_main_queue(), [this] { report(); });
        }
    }

private:
    void report() {
        say("delta " + std::to_string(delta()) + " changes " + std::to_string(m_changes) +
            " left " + std::to_string(leftSize()) + " right " + std::to_string(rightSize()));
        const LkResizeVolumeLayer* l = leftVolumeLayer();
        const LkResizeVolumeLayer* r = rightVolumeLayer();
        const plat::NSRect s = slider()->frame();
        say("frames " + frameText(l->frame()) + " " + frameText(r->frame()) + " " +
            frameText(QRectF(s.origin.x, s.origin.y, s.size.width, s.size.height)) + " used " +
            number(l->usedWidth()) + " " + number(r->usedWidth()) + " threshold " +
            number(l->thresholdArea()->frame().width()) + " " +
            number(r->thresholdArea()->frame().width()));
    }
    static std::string number(double v) { return QString::number(v, 'g', 17).toStdString(); }

    int m_changes = 0;
    bool m_pending = true;
};

class DeltaWatcher : public plat::NSObject {
public:
    explicit DeltaWatcher(ProbeBar* bar) : m_bar(bar) {}
    void observeValueForKeyPath(const std::string&, plat::NSObject*, const plat::NSKeyValueChange&,
                                void*) override {
        m_bar->changed();
    }

private:
    ProbeBar* m_bar;
};

const bool registered = registerScreen("LkResizeView", [](const Value& args) {
    auto screen = std::make_shared<plat::NSViewController>();
    auto* content = new plat::NSView(plat::NSMakeRect(0, 0, 700, 300));
    const double width = static_cast<double>(integerArg(args, "width", 660));
    auto* bar = new ProbeBar(plat::NSMakeRect(20, 60, width, 120));
    bar->setOutletName("resizeView");
    content->addSubview(bar);
    screen->setView(content);
    bar->setDisk(diskFromArgs(args));
    bar->setLocked(boolArg(args, "locked", false));
    // Lives as long as the program.
    bar->addObserver(new DeltaWatcher(bar), "delta", plat::NSKeyValueObservingOptionNew, nullptr);
    return screen;
});

}  // namespace
}  // namespace app::probe
