// A flat button with one rounded side; two of them make a two-way selector.
#pragma once

#include "app/ui/color_scheme.h"
#include "appkit/ns_button.h"

namespace app {

class CorneredButton : public plat::NSButton {
public:
    explicit CorneredButton(plat::NSRect frame = {});
    ~CorneredButton() override;

    virtual double cornerRadius() const { return m_cornerRadius; }
    virtual void setCornerRadius(double radius) { m_cornerRadius = radius; }
    // True: the right side is rounded; false: the left.
    virtual bool alignedRight() const { return m_alignedRight; }
    virtual void setAlignedRight(bool right) { m_alignedRight = right; }
    virtual bool isSelected() const { return m_isSelected; }
    // Marks the button as needing display.
    virtual void setIsSelected(bool selected);
    virtual bool userInteractionEnabled() const { return m_userInteractionEnabled; }
    virtual void setUserInteractionEnabled(bool enabled) { m_userInteractionEnabled = enabled; }
    virtual bool isLight() const { return m_isLight; }
    // Chooses the light or the dark scheme and marks the button as needing
    // display.
    virtual void setIsLight(bool light);
    const ColorScheme& colorScheme() const { return *m_colorScheme; }

    void drawRect(plat::NSRect dirtyRect) override;
    // Ignored (no highlight, no action) while userInteractionEnabled is false.
    void mouseDown(const plat::NSEvent& event) override;

private:
    void defineCorneredKeys();

    double m_cornerRadius = 10;
    bool m_alignedRight = true;
    bool m_isSelected = false;
    bool m_userInteractionEnabled = true;
    bool m_isLight = true;
    const ColorScheme* m_colorScheme = &ColorScheme::light();
};

}  // namespace app
