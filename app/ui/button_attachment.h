// A small push button inside a run of text, as a text attachment, that
// calls a closure when clicked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appkit/ns_button.h"
#include "appkit/ns_text_view.h"

namespace app {

class ButtonAttachment : public plat::NSTextAttachmentCell {
public:
    ButtonAttachment(const std::string& title, std::function<void()> callback);
    ~ButtonAttachment() override;

    // Made on first use: inline bezel, state on, small size.
    plat::NSButtonCell* buttonCell();

    void drawWithFrame(plat::NSRect frame, plat::NSView* view) override;
    plat::NSSize cellSize() const override;
    // Four points below the baseline.
    plat::NSPoint cellBaselineOffset() const override { return {0, -4}; }
    // Highlights while the pointer is inside the frame; a release inside
    // calls the closure.
    bool trackMouse(const plat::NSEvent& event, plat::NSRect cellFrame, plat::NSView* view,
                    bool untilMouseUp) override;

    const std::string& title() const { return m_title; }

private:
    std::function<void()> m_callback;
    std::string m_title;
    mutable std::unique_ptr<plat::NSButtonCell> m_buttonCell;
};

}  // namespace app
