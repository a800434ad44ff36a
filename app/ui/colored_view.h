// A view that fills itself with one colour, optionally with rounded
// corners; the background of screens and the content and footer areas of
// sheets.
#pragma once

#include <optional>

#include "appkit/ns_color.h"
#include "appkit/ns_view.h"

namespace app {

class ColoredView : public plat::NSView {
public:
    explicit ColoredView(plat::NSRect frame = {});
    ~ColoredView() override;

    // The answer to allowsVibrancy when no vibrancyPolicy is set.
    virtual bool shouldAllowVibrancy() const { return m_shouldAllowVibrancy; }
    virtual void setShouldAllowVibrancy(bool allow);
    virtual plat::NSColor backgroundColor() const { return m_backgroundColor; }
    // Marks the view as needing display.
    virtual void setBackgroundColor(const plat::NSColor& color);
    virtual double cornerRadius() const { return m_cornerRadius; }
    virtual void setCornerRadius(double radius);
    virtual bool wantsLayerBasedVibrancy() const { return true; }
    virtual std::optional<plat::NSColor> customFontSmoothingBackgroundColor() const {
        return m_customFontSmoothingBackgroundColor;
    }
    virtual void setCustomFontSmoothingBackgroundColor(std::optional<plat::NSColor> color);
    // The custom colour, else a grey at alpha 0.5 by the effective
    // appearance: white on vibrant light, black on vibrant dark, half grey
    // on Aqua and (after a line on standard output) on any other.
    virtual plat::NSColor computedFontSmoothingBackgroundColor() const;
    plat::NSColor fontSmoothingBackgroundColor() const {
        return computedFontSmoothingBackgroundColor();
    }

    // An override of the vibrancy answer; none lets shouldAllowVibrancy decide.
    std::optional<bool> vibrancyPolicy() const { return m_vibrancyPolicy; }
    void setVibrancyPolicy(std::optional<bool> policy) { m_vibrancyPolicy = policy; }
    bool allowsVibrancy() const override;

    // Radius 0: fills the dirty rectangle; else the rounded bounds.
    void drawRect(plat::NSRect dirtyRect) override;

private:
    bool m_shouldAllowVibrancy = false;
    plat::NSColor m_backgroundColor = plat::NSColor::whiteColor();
    double m_cornerRadius = 0;
    std::optional<plat::NSColor> m_customFontSmoothingBackgroundColor;
    std::optional<bool> m_vibrancyPolicy;
};

}  // namespace app
