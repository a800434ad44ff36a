/*
 * Lays two buttons side by side as one control and passes each shared setting on to both, keeping
 * its own copy for the getters. A click's action goes from the segment to the target; this class
 * moves the selection only when selectLeft or selectRight is called. Construction registers the
 * observable key, fills in the segments and then sizes them, because the base class had already
 * set the frame.
 */
#include "app/shell/larkspan_mode_selector.h"

#include "app/ui/cornered_button.h"

namespace app {

namespace {

constexpr double kSegmentCornerRadius = 6.0;

}  // namespace

LarkspanModeSelector::LarkspanModeSelector(const std::string& leftTitle,
                                           const std::string& rightTitle, plat::NSRect frame)
    : plat::NSView(frame),
      m_leftLabel(leftTitle),
      m_rightLabel(rightTitle),
      m_leftSegment(new CorneredButton),
      m_rightSegment(new CorneredButton) {
    // Writes by key go through setEnabled, so a bound value reaches both segments as well as
    // m_enabled.
    defineKey(
        "enabled", [this] { return QVariant(m_enabled); },
        [this](const QVariant& v) { setEnabled(v.toBool()); });
    setUpSegments();
}

LarkspanModeSelector::LarkspanModeSelector(plat::NSRect frame)
    : LarkspanModeSelector(std::string(), std::string(), frame) {}

LarkspanModeSelector::~LarkspanModeSelector() = default;

void LarkspanModeSelector::setUpSegments() {
    m_leftSegment->setCornerRadius(kSegmentCornerRadius);
    m_leftSegment->setAlignedRight(false);
    m_leftSegment->setIsSelected(true);
    m_leftSegment->setTitle(m_leftLabel);
    m_rightSegment->setCornerRadius(kSegmentCornerRadius);
    m_rightSegment->setAlignedRight(true);
    m_rightSegment->setTitle(m_rightLabel);
    addSubview(m_leftSegment);
    addSubview(m_rightSegment);
    setWantsLayer(true);
    // The base sized the view before the segments existed.
    setFrameSize(frame().size);
}

// Halves are not rounded: a width of 201 gives two segments 100.5 wide, the second starting at
// 100.5. Both segments must exist before this runs.
void LarkspanModeSelector::setFrameSize(plat::NSSize size) {
    plat::NSView::setFrameSize(size);
    const double half = size.width / 2;
    m_leftSegment->setFrame(plat::NSMakeRect(0, 0, half, size.height));
    m_rightSegment->setFrame(plat::NSMakeRect(half, 0, half, size.height));
}

void LarkspanModeSelector::setEnabled(bool enabled) {
    // The flag is assigned inside the callback so that the change happens under the key's
    // notification.
    changeValueForKey("enabled", [&] { m_enabled = enabled; });
    m_leftSegment->setUserInteractionEnabled(enabled);
    m_rightSegment->setUserInteractionEnabled(enabled);
}

void LarkspanModeSelector::setLeftAction(const std::string& selector) {
    m_leftAction = selector;
    m_leftSegment->setAction(selector);
}

void LarkspanModeSelector::setRightAction(const std::string& selector) {
    m_rightAction = selector;
    m_rightSegment->setAction(selector);
}

void LarkspanModeSelector::setTarget(plat::NSObject* target) {
    m_target = target;
    m_leftSegment->setTarget(target);
    m_rightSegment->setTarget(target);
}

void LarkspanModeSelector::setIsLight(bool isLight) {
    m_isLight = isLight;
    m_leftSegment->setIsLight(isLight);
    m_rightSegment->setIsLight(isLight);
}

// Both segments are written each time, so that selecting one always clears the other.
void LarkspanModeSelector::selectLeft() {
    m_leftSegment->setIsSelected(true);
    m_rightSegment->setIsSelected(false);
}

void LarkspanModeSelector::selectRight() {
    m_rightSegment->setIsSelected(true);
    m_leftSegment->setIsSelected(false);
}

}  // namespace app
