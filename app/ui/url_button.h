// A button cell drawn as a hyperlink: no bezel, no focus ring, the title in
// the theme's link colour, underlined while the pointer is over it.
#pragma once

#include "appkit/ns_button.h"

namespace app {

class URLButton : public plat::NSButtonCell {
public:
    explicit URLButton(const std::string& title = {});  // initTextCell:
    ~URLButton() override;

    bool isMouseInside() const { return m_isMouseInside; }
    virtual plat::NSColor textColor() const { return m_textColor; }
    // Marks the control view as needing display.
    virtual void setTextColor(const plat::NSColor& color);

    void awakeFromNib() override;
    void drawWithFrame(plat::NSRect frame, plat::NSView* view) override;
    void drawInteriorWithFrame(plat::NSRect frame, plat::NSView* view) override;
    void drawBezelWithFrame(plat::NSRect frame, plat::NSView* view) override;
    void drawFocusRingMaskWithFrame(plat::NSRect frame, plat::NSView* view) override;
    void mouseEntered(const plat::NSEvent& event) override;
    void mouseExited(const plat::NSEvent& event) override;

    // Where drawWithFrame puts the title: x 0, centred on whole points.
    plat::NSRect titleRectForFrame(plat::NSRect frame) const;

private:
    void redisplayLater();

    bool m_isMouseInside = false;
    plat::NSColor m_textColor;
};

}  // namespace app
