#include "app/shell/lk_resize_view.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "appkit/nib_loader.h"

namespace app {
namespace {

// The record's limits must keep every size the bar derives from them
// inside 0..2^64 and every delta inside a signed 64-bit number.
bool LimitsConsistent(const LkDisk& disk) {
    const uint64_t l = disk.leftSize();
    const uint64_t lo = disk.leftSizeMin();
    const uint64_t hi = disk.leftSizeMax();
    const uint64_t r = disk.rightSize();
    constexpr uint64_t kMaxDelta = uint64_t(std::numeric_limits<int64_t>::max());
    return lo <= l && l <= hi && hi - l <= r && l - lo <= kMaxDelta && hi - l <= kMaxDelta;
}

}  // namespace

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

LkResizeView::LkResizeView(plat::NSRect frame) : plat::NSView(frame) {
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
}

LkResizeView::~LkResizeView() = default;

void LkResizeView::registerForLayouts() {
    plat::NSNib::registerViewClass("LkResizeView", [] { return new LkResizeView; });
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
    changeValueForKey("disk", [&] { m_disk = std::move(disk); });
    storeDelta(0);
    setNeedsDisplay(true);
}

void LkResizeView::storeDelta(int64_t delta) {
    changeValueForKey("delta", [&] { m_delta = delta; });
    setNeedsDisplay(true);
}

void LkResizeView::setDelta(int64_t delta) {
    if (delta == m_delta) {
        return;
    }
    storeDelta(delta);
}

uint64_t LkResizeView::leftSize() const {
    if (!m_disk) {
        return 0;
    }
    const uint64_t l = m_disk->leftSize();
    if (m_delta < 0) {
        const uint64_t shrink = uint64_t(0) - uint64_t(m_delta);
        return shrink >= l ? 0 : l - shrink;
    }
    const uint64_t grow = uint64_t(m_delta);
    return grow > std::numeric_limits<uint64_t>::max() - l ? std::numeric_limits<uint64_t>::max()
                                                           : l + grow;
}

uint64_t LkResizeView::rightSize() const {
    if (!m_disk) {
        return 0;
    }
    const uint64_t r = m_disk->rightSize();
    if (m_delta > 0) {
        const uint64_t shrink = uint64_t(m_delta);
        return shrink >= r ? 0 : r - shrink;
    }
    const uint64_t grow = uint64_t(0) - uint64_t(m_delta);
    return grow > std::numeric_limits<uint64_t>::max() - r ? std::numeric_limits<uint64_t>::max()
                                                           : r + grow;
}

void LkResizeView::setLeftSize(uint64_t size) {
    if (!recordIsConsistent()) {
        return;
    }
    const uint64_t l = m_disk->leftSize();
    const uint64_t v = std::clamp(size, m_disk->leftSizeMin(), m_disk->leftSizeMax());
    setDelta(v >= l ? int64_t(v - l) : -int64_t(l - v));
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

void LkResizeView::sliderAction(plat::NSObject*) {}

void LkResizeView::setLocked(bool locked) {
    m_locked = locked;
}

void LkResizeView::setLabelColor(const plat::NSColor&) {}

void LkResizeView::updateLayer() {}

void LkResizeView::setFrame(plat::NSRect frame) {
    plat::NSView::setFrame(frame);
    setNeedsDisplay(true);
    layoutControls();
}

void LkResizeView::setFrameSize(plat::NSSize size) {
    plat::NSView::setFrameSize(size);
    layoutControls();
}

void LkResizeView::viewDidChangeBackingProperties() {}

void LkResizeView::layoutControls() {}

void LkResizeView::observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                          const plat::NSKeyValueChange& change, void* context) {
    plat::NSView::observeValueForKeyPath(keyPath, object, change, context);
}

void LkResizeView::setupView() {}

void LkResizeView::configureForDisk(const LkDisk&) {}

void LkResizeView::updateSliderEnabled() {}

}  // namespace app
