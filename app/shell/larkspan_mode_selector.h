// The toolbar's two-segment control that switches between the resize and
// the bootable-media screens: two cornered buttons side by side.
#pragma once

#include <string>

#include "appkit/ns_view.h"

namespace app {

class CorneredButton;

class LarkspanModeSelector : public plat::NSView {
public:
    LarkspanModeSelector(const std::string& leftTitle, const std::string& rightTitle,
                         plat::NSRect frame);
    explicit LarkspanModeSelector(plat::NSRect frame = plat::NSRect{});
    ~LarkspanModeSelector() override;

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    const std::string& leftAction() const { return m_leftAction; }
    void setLeftAction(const std::string& selector);
    const std::string& rightAction() const { return m_rightAction; }
    void setRightAction(const std::string& selector);
    plat::NSObject* target() const { return m_target; }
    void setTarget(plat::NSObject* target);
    bool isLight() const { return m_isLight; }
    void setIsLight(bool isLight);

    void selectLeft();
    void selectRight();

    // The left segment takes the left half, the right one the rest.
    void setFrameSize(plat::NSSize size) override;

    CorneredButton* leftSegment() const { return m_leftSegment; }
    CorneredButton* rightSegment() const { return m_rightSegment; }

private:
    void setUpSegments();

    std::string m_leftLabel;
    std::string m_rightLabel;
    CorneredButton* m_leftSegment = nullptr;
    CorneredButton* m_rightSegment = nullptr;
    bool m_enabled = true;
    std::string m_leftAction;
    std::string m_rightAction;
    plat::NSObject* m_target = nullptr;
    bool m_isLight = true;
};

}  // namespace app
