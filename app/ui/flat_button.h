// A layer-drawn button with a centred title, filled with its colour or
// outlined in it, that calls a closure on a click released inside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/vertically_centered_text_layer.h"
#include "appkit/ns_accessibility.h"
#include "appkit/ns_color.h"
#include "appkit/ns_view.h"

namespace app {

// A push button named by its title for screen readers, whose press calls
// the action.
class FlatButton : public plat::NSView, public plat::NSAccessibilityPressable {
public:
    explicit FlatButton(plat::NSRect frame = {});
    ~FlatButton() override;

    const std::shared_ptr<VerticallyCenteredTextLayer>& textLayer() const { return m_textLayer; }
    virtual std::optional<plat::NSColor> color() const { return m_color; }
    virtual void setColor(std::optional<plat::NSColor> color);
    virtual std::string title() const { return m_title; }
    virtual void setTitle(const std::string& title);
    virtual bool fill() const { return m_fill; }
    virtual void setFill(bool fill);
    virtual const std::function<void()>& action() const { return m_action; }
    virtual void setAction(std::function<void()> action);

    bool wantsUpdateLayer() const override { return true; }
    void updateLayer() override;
    bool acceptsFirstResponder() const override { return true; }
    void mouseDown(const plat::NSEvent& event) override;
    void mouseUp(const plat::NSEvent& event) override;
    void viewDidChangeBackingProperties() override;
    void accessibilityPerformPress() override {
        if (m_action)
            m_action();
    }

protected:
    // The set-up both initialisers run.
    virtual void commonInit();

private:
    void defineFlatKeys();
    void setTextColor(const plat::NSColor& color);

    std::shared_ptr<VerticallyCenteredTextLayer> m_textLayer;
    std::optional<plat::NSColor> m_color;
    std::string m_title;
    bool m_fill = true;
    std::function<void()> m_action;
};

}  // namespace app
