#include "app/shell/lk_resize_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/shell/lk_resize_controls_view.h"
#include "app/shell/lk_resize_layout.h"
#include "app/shell/lk_resize_slider.h"
#include "app/shell/lk_resize_volume_layer.h"
#include "appkit/ca_layer.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_window.h"

namespace app {
namespace {

constexpr double kGigabyte = 1e9;
// Size boxes: this far from the bar's bottom edge and from its sides.
constexpr double kControlsBottom = 14;
constexpr double kControlsSide = 20;
// The knob travels between the slider's ends less this much on each side.
constexpr double kSliderOverhang = 10;

// The record's limits hold together (lkResizeRecordIsConsistent) and the
// divider's whole travel fits a signed 64-bit delta.
bool LimitsConsistent(const LkDisk& disk) {
    constexpr uint64_t kMaxDelta = uint64_t(std::numeric_limits<int64_t>::max());
    return lkResizeRecordIsConsistent(disk) && disk.leftSize() - disk.leftSizeMin() <= kMaxDelta &&
           disk.leftSizeMax() - disk.leftSize() <= kMaxDelta &&
           disk.leftSize() <= std::numeric_limits<uint64_t>::max() - disk.rightSize();
}

// Toward zero, inside the signed 64-bit range; NaN gives 0.
int64_t TruncateToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double kTwo63 = 9223372036854775808.0;
    if (value >= kTwo63) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value <= -kTwo63) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(std::trunc(value));
}

uint64_t TruncateToUInt64(double value) {
    if (!(value > 0)) {
        return 0;
    }
    constexpr double kTwo64 = 18446744073709551616.0;
    if (value >= kTwo64) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

// l + (signed) d, held inside 0..2^64-1.
uint64_t AddClamped(uint64_t l, int64_t d) {
    if (d < 0) {
        const uint64_t shrink = uint64_t(0) - uint64_t(d);
        return shrink >= l ? 0 : l - shrink;
    }
    const uint64_t grow = uint64_t(d);
    return grow > std::numeric_limits<uint64_t>::max() - l ? std::numeric_limits<uint64_t>::max()
                                                           : l + grow;
}

// a - b for a, b whose difference fits (the record check sees to it).
int64_t SignedDifference(uint64_t a, uint64_t b) {
    return a >= b ? int64_t(a - b) : -int64_t(b - a);
}

QRectF Frame(double x, double y, double w, double h) {
    return QRectF(x, y, std::max(0.0, w), std::max(0.0, h));
}

}  // namespace

// The divider: the bar's slider, which screen readers see as the left
// side's size in bytes between the record's limits.
class LkResizeDivider final : public LkResizeSlider {
public:
    explicit LkResizeDivider(LkResizeView* bar) : m_bar(bar) {}

    double accessibilityValue() const override { return double(m_bar->leftSize()); }
    double accessibilityMinValue() const override { return double(m_bar->leftLimit(false)); }
    double accessibilityMaxValue() const override { return double(m_bar->leftLimit(true)); }
    double accessibilityStep() const override { return kGigabyte; }
    void setAccessibilityValue(double value) override {
        if (isEnabled()) {
            m_bar->setLeftSize(TruncateToUInt64(value));
        }
    }
    // Its description is the outlet path alone ("resizeView/slider").
    std::string accessibilityAction() const override { return {}; }

private:
    LkResizeView* m_bar;
};

QVariant lkDiskToVariant(std::shared_ptr<LkDisk> disk) {
    return QVariant::fromValue(std::move(disk));
}

std::shared_ptr<LkDisk> lkDiskFromVariant(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<std::shared_ptr<LkDisk>>()) {
        return nullptr;
    }
    return value.value<std::shared_ptr<LkDisk>>();
}

LkResizeView::YLayout::YLayout(plat::NSRect) {}

LkResizeView::LkResizeView(plat::NSRect frame)
    : plat::NSView(frame),
      m_leftVolumeLayer(LkResizeVolumeLayer::make()),
      m_rightVolumeLayer(LkResizeVolumeLayer::make()),
      m_leftVolumeControls(new LkResizeControlsView(plat::NSRect{})),
      m_rightVolumeControls(new LkResizeControlsView(plat::NSRect{})),
      m_slider(new LkResizeDivider(this)) {
    defineKey(
        "disk", [this] { return lkDiskToVariant(m_disk); },
        [this](const QVariant& v) { setDisk(lkDiskFromVariant(v)); });
    defineKey(
        "delta", [this] { return QVariant(qlonglong(m_delta)); },
        [this](const QVariant& v) { setDelta(v.toLongLong()); });
    defineKey(
        "leftSize", [this] { return QVariant(qulonglong(leftSize())); },
        [this](const QVariant& v) { setLeftSize(v.toULongLong()); });
    defineKey(
        "rightSize", [this] { return QVariant(qulonglong(rightSize())); },
        [this](const QVariant& v) { setRightSize(v.toULongLong()); });
    defineKey("canResize", [this] { return QVariant(canResize()); });
    defineAction("sliderAction:", [this](plat::NSObject* sender) { sliderAction(sender); });
    setupView();
}

LkResizeView::~LkResizeView() {
    // The boxes' bindings and observations end with the boxes, which the
    // base destroys with the subviews; the slider must not call back into
    // a half-destroyed bar meanwhile.
    if (m_slider != nullptr) {
        m_slider->setTarget(nullptr);
    }
}

bool LkResizeView::setValueForKey(const QVariant& value, const std::string& key) {
    // These setters tell their observers themselves, and only of a change;
    // the base's wrapping would tell them of every write.
    if (key == "delta") {
        setDelta(value.toLongLong());
        return true;
    }
    if (key == "leftSize" || key == "rightSize") {
        bool ok = false;
        const qulonglong size = value.toULongLong(&ok);
        if (ok) {
            if (key == "leftSize") {
                setLeftSize(size);
            } else {
                setRightSize(size);
            }
        }
        return true;
    }
    return plat::NSView::setValueForKey(value, key);
}

void LkResizeView::registerForLayouts() {
    plat::NSNib::registerViewClass("LkResizeView", [] { return new LkResizeView; });
}

namespace {
[[maybe_unused]] const bool g_registered = [] {
    LkResizeView::registerForLayouts();
    return true;
}();
}  // namespace

void LkResizeView::setupView() {
    setWantsLayer(true);
    auto root = plat::CALayer::layer();
    setLayer(root);
    root->addSublayer(m_leftVolumeLayer);
    root->addSublayer(m_rightVolumeLayer);
    root->setBackgroundColor(plat::NSColor::colorWithCalibratedWhite(0.0, 0.02).qColor());
    root->setBorderColor(plat::NSColor::colorWithCalibratedWhite(0.0, 0.05).qColor());
    root->setBorderWidth(1);
    root->setCornerRadius(4);
    fitLayer();

    for (const auto& [segment, icon] :
         {std::pair{m_leftVolumeLayer.get(), "ico_ravaror_finder_logo"},
          std::pair{m_rightVolumeLayer.get(), "ico_ravaror_bootcamp_logo"}}) {
        if (auto image = plat::NSImage::imageNamed(icon)) {
            segment->iconLayer()->setContents(image->qImage());
        }
    }

    m_slider->cell()->setKnobThickness(2 * kSliderOverhang);
    m_slider->cell()->setNumberOfTickMarks(1);
    m_slider->setKeyIncrementValue(kGigabyte);
    m_slider->setPageIncrementValue(10 * kGigabyte);
    m_slider->setMinValue(0);
    m_slider->setMaxValue(0);
    m_slider->setOutletName("slider");
    addSubview(m_slider);
    m_slider->setAction("sliderAction:");
    m_slider->setTarget(this);

    m_leftVolumeControls->bind("volumeSize", this, "leftSize");
    m_leftVolumeControls->setOutletName("leftVolumeControls");
    addSubview(m_leftVolumeControls);
    m_rightVolumeControls->bind("volumeSize", this, "rightSize");
    m_rightVolumeControls->setOutletName("rightVolumeControls");
    addSubview(m_rightVolumeControls);

    if (m_disk) {
        configureForDisk(*m_disk);
    }
    m_leftVolumeControls->addObserver(this, "volumeSize", plat::NSKeyValueObservingOptionNew,
                                      &m_leftVolumeSizeKVO);
    m_rightVolumeControls->addObserver(this, "volumeSize", plat::NSKeyValueObservingOptionNew,
                                       &m_rightVolumeSizeKVO);
    layoutControls();
}

std::set<std::string> LkResizeView::keyPathsForValuesAffectingValueForKey(const std::string& key) {
    if (key == "leftSize" || key == "rightSize") {
        return {"delta", "disk"};
    }
    if (key == "canResize") {
        return {"disk"};
    }
    return plat::NSView::keyPathsForValuesAffectingValueForKey(key);
}

bool LkResizeView::recordIsConsistent() const {
    return m_disk != nullptr && LimitsConsistent(*m_disk);
}

bool LkResizeView::canResize() const {
    return recordIsConsistent();
}

void LkResizeView::setDisk(std::shared_ptr<LkDisk> disk) {
    // The disk and delta 0 arrive together: nobody ever sees the new disk
    // with the old delta (the boxes would hand a size of it back), and delta
    // is told even when it was 0 already, so its observers and the boxes
    // read the new sizes.
    willChangeValueForKey("delta");
    willChangeValueForKey("disk");
    m_disk = std::move(disk);
    if (m_disk) {
        configureForDisk(*m_disk);
    } else {
        // Back to the state before the first disk: nothing to choose, so
        // nothing typed or dragged can disagree with the sizes shown (0).
        m_slider->setMinValue(0);
        m_slider->setMaxValue(0);
        for (LkResizeControlsView* box : {m_leftVolumeControls, m_rightVolumeControls}) {
            box->setMinVolumeSize(0);
            box->setMaxVolumeSize(0);
        }
        applyLock();
    }
    m_delta = 0;
    m_slider->setDoubleValue(0);
    didChangeValueForKey("disk");
    didChangeValueForKey("delta");
    setNeedsDisplay(true);
}

uint64_t LkResizeView::leftLimit(bool largest) const {
    if (!m_disk) {
        return 0;
    }
    if (!recordIsConsistent()) {
        return m_disk->leftSize();
    }
    return largest ? m_disk->leftSizeMax() : std::min(m_disk->leftSizeMin(), m_disk->leftSize());
}

void LkResizeView::configureForDisk(const LkDisk& disk) {
    const bool consistent = LimitsConsistent(disk);
    const uint64_t l = disk.leftSize();
    const uint64_t r = disk.rightSize();
    if (consistent) {
        const uint64_t g = std::min(disk.leftSizeMin(), l);
        const uint64_t h = disk.leftSizeMax();
        m_slider->setMinValue(double(g) - double(l));
        m_slider->setMaxValue(double(h - l));
        m_leftVolumeControls->setMinVolumeSize(g);
        m_leftVolumeControls->setMaxVolumeSize(h);
        m_rightVolumeControls->setMinVolumeSize(r - (h - l));
        m_rightVolumeControls->setMaxVolumeSize(r + (l - g));
    } else {
        // Nothing to choose: each box holds its recorded size.
        m_slider->setMinValue(0);
        m_slider->setMaxValue(0);
        m_leftVolumeControls->setMinVolumeSize(l);
        m_leftVolumeControls->setMaxVolumeSize(l);
        m_rightVolumeControls->setMinVolumeSize(r);
        m_rightVolumeControls->setMaxVolumeSize(r);
    }
    m_slider->setHidden(!consistent);
    m_leftVolumeControls->setUsedSize(disk.leftUsed());
    m_rightVolumeControls->setUsedSize(disk.rightUsed());
    m_leftVolumeLayer->setTitle(disk.leftName().value_or(std::string()));
    m_rightVolumeLayer->setTitle(disk.rightName().value_or(std::string()));
    applyLock();
}

void LkResizeView::applyLock() {
    const bool fixed = m_disk != nullptr && !LimitsConsistent(*m_disk);
    m_leftVolumeControls->setLocked(m_locked || fixed);
    m_rightVolumeControls->setLocked(m_locked || fixed);
    m_slider->setEnabled(!m_locked && !fixed && m_slider->minValue() != m_slider->maxValue());
}

void LkResizeView::setLocked(bool locked) {
    m_locked = locked;
    applyLock();
}

// Tells the observers of delta, and through them the boxes.
void LkResizeView::storeDelta(int64_t delta) {
    changeValueForKey("delta", [&] {
        m_delta = delta;
        m_slider->setDoubleValue(double(delta));
    });
    setNeedsDisplay(true);
}

void LkResizeView::setDelta(int64_t delta) {
    if (delta == m_delta) {
        // Nothing changes, so nothing is told: the value the boxes hand
        // back after a change ends the round trip here.
        if (m_slider->doubleValue() != double(delta)) {
            m_slider->setDoubleValue(double(delta));
        }
        return;
    }
    storeDelta(delta);
}

uint64_t LkResizeView::leftSize() const {
    return m_disk ? AddClamped(m_disk->leftSize(), m_delta) : 0;
}

uint64_t LkResizeView::rightSize() const {
    if (!m_disk) {
        return 0;
    }
    // -delta, without the one value that has no negation.
    const int64_t opposite = m_delta == std::numeric_limits<int64_t>::min()
                                 ? std::numeric_limits<int64_t>::max()
                                 : -m_delta;
    return AddClamped(m_disk->rightSize(), opposite);
}

void LkResizeView::setLeftSize(uint64_t size) {
    if (!recordIsConsistent()) {
        return;
    }
    const uint64_t v = std::clamp(size, m_disk->leftSizeMin(), m_disk->leftSizeMax());
    setDelta(SignedDifference(v, m_disk->leftSize()));
}

void LkResizeView::setRightSize(uint64_t size) {
    if (!recordIsConsistent()) {
        return;
    }
    // The left side takes what the right side gives up; a right size beyond
    // the whole disk asks for the smallest left side.
    const uint64_t total = m_disk->leftSize() + m_disk->rightSize();
    setLeftSize(size >= total ? 0 : total - size);
}

void LkResizeView::sliderAction(plat::NSObject*) {
    int64_t delta = TruncateToInt64(m_slider->doubleValue());
    if (recordIsConsistent()) {
        // The slider's limits are doubles: beyond 2^53 bytes they may lie a
        // little outside the record's, which no delta may.
        const uint64_t l = m_disk->leftSize();
        delta = std::clamp(delta, SignedDifference(leftLimit(false), l),
                           SignedDifference(leftLimit(true), l));
    }
    setDelta(delta);
    setNeedsDisplay(true);
}

void LkResizeView::setLabelColor(const plat::NSColor& color) {
    m_leftVolumeControls->setGbLabelColor(color);
    m_rightVolumeControls->setGbLabelColor(color);
}

void LkResizeView::updateLayer() {
    if (!m_disk) {
        return;
    }
    const plat::NSRect box = bounds();
    const YLayout y(box);
    plat::CATransaction::begin();
    plat::CATransaction::setDisableActions(true);
    if (recordIsConsistent()) {
        const LkDisk& d = *m_disk;
        const InputPartitionsLayout input =
            InputPartitionsLayout::init(d.leftSize(), d.leftSizeMin(), d.leftSizeMax(),
                                        d.leftUsed(), d.rightSize(), d.rightUsed());
        const LkResizeBasicHorizontalLayout layout(input, m_delta, box);
        m_leftVolumeLayer->setFrame(Frame(layout.leftVolumeLeading(), y.volumeTop,
                                          layout.leftVolumeWidth(), YLayout::volumeHeight));
        m_leftVolumeLayer->setUsedWidth(layout.leftUsedWidth());
        m_rightVolumeLayer->setFrame(Frame(layout.rightVolumeLeading(), y.volumeTop,
                                           layout.rightVolumeWidth(), YLayout::volumeHeight));
        m_rightVolumeLayer->setUsedWidth(layout.rightUsedWidth());
        m_slider->setFrame(plat::NSMakeRect(layout.sliderLeading() - kSliderOverhang, y.sliderTop,
                                            layout.sliderWidth() + 2 * kSliderOverhang,
                                            YLayout::sliderHeight));
        m_leftVolumeLayer->setThresholdWidth(layout.leftThresholdWidth());
        m_rightVolumeLayer->setThresholdWidth(layout.rightThresholdWidth());
    } else {
        layoutRecordAsIs(box, y);
    }
    plat::CATransaction::commit();
}

// A record whose limits contradict each other: both sides in proportion to
// their recorded sizes, no divider, no threshold.
void LkResizeView::layoutRecordAsIs(plat::NSRect box, const YLayout& y) {
    const LkDisk& d = *m_disk;
    const double usable = std::max(0.0, box.size.width - 42);
    const double total = double(d.leftSize()) + double(d.rightSize());
    const double s = total > 0 ? total / usable : 1;
    const double leftWidth = total > 0 ? std::round(double(d.leftSize()) / s) : usable / 2;
    const double rightLeading = 20 + leftWidth + 2;
    const double rightWidth = box.size.width - 20 - rightLeading;
    m_leftVolumeLayer->setFrame(Frame(20, y.volumeTop, leftWidth, YLayout::volumeHeight));
    m_leftVolumeLayer->setUsedWidth(
        std::min(std::ceil(double(std::min(d.leftUsed(), d.leftSize())) / s), leftWidth));
    m_rightVolumeLayer->setFrame(
        Frame(rightLeading, y.volumeTop, rightWidth, YLayout::volumeHeight));
    m_rightVolumeLayer->setUsedWidth(std::max(
        0.0, std::min(std::floor(double(std::min(d.rightUsed(), d.rightSize())) / s), rightWidth)));
    m_leftVolumeLayer->setThresholdWidth(0);
    m_rightVolumeLayer->setThresholdWidth(0);
}

void LkResizeView::setFrame(plat::NSRect frame) {
    plat::NSView::setFrame(frame);
    fitLayer();
    setNeedsDisplay(true);
    layoutControls();
}

void LkResizeView::setFrameSize(plat::NSSize size) {
    plat::NSView::setFrameSize(size);
    fitLayer();
    layoutControls();
}

// The background and border cover the bar, with a disk or without.
void LkResizeView::fitLayer() {
    if (plat::CALayer* root = layer(); root != nullptr) {
        root->setFrame(QRectF(0, 0, bounds().size.width, bounds().size.height));
    }
}

void LkResizeView::viewDidChangeBackingProperties() {
    plat::NSView::viewDidChangeBackingProperties();
    if (plat::NSWindow* w = window(); w != nullptr) {
        const double scale = w->backingScaleFactor();
        m_leftVolumeLayer->setContentsScale(scale);
        m_rightVolumeLayer->setContentsScale(scale);
        setNeedsDisplay(true);
    }
}

void LkResizeView::layoutControls() {
    if (m_leftVolumeControls == nullptr || m_rightVolumeControls == nullptr) {
        return;
    }
    const plat::NSRect box = bounds();
    const plat::NSSize left = m_leftVolumeControls->preferredSize();
    const plat::NSSize right = m_rightVolumeControls->preferredSize();
    m_leftVolumeControls->setFrame(plat::NSMakeRect(
        kControlsSide, box.size.height - kControlsBottom - left.height, left.width, left.height));
    m_rightVolumeControls->setFrame(plat::NSMakeRect(
        box.size.width - right.width - kControlsSide,
        box.size.height - kControlsBottom - right.height, right.width, right.height));
}

void LkResizeView::observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                          const plat::NSKeyValueChange& change, void* context) {
    if (context == &m_leftVolumeSizeKVO || context == &m_rightVolumeSizeKVO) {
        if (change.isPrior || !change.newValue.isValid()) {
            return;
        }
        const uint64_t size = change.newValue.toULongLong();
        // A size the bar itself just pushed into the box ends the round
        // trip here: it is no edit, and storing it again would also bound
        // a delta the owner set beyond the limits.
        if (context == &m_leftVolumeSizeKVO) {
            if (size != leftSize()) {
                setLeftSize(size);
            }
        } else if (size != rightSize()) {
            setRightSize(size);
        }
        return;
    }
    plat::NSView::observeValueForKeyPath(keyPath, object, change, context);
}

}  // namespace app
