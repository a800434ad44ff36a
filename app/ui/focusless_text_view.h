// A text view that never draws an insertion point: read-only texts with
// links.
#pragma once

#include "appkit/ns_text_view.h"

namespace app {

class FocuslessTextView : public plat::NSTextView {
public:
    using plat::NSTextView::NSTextView;

    // Replaces the foreground colour over the whole text; links and fonts
    // stay.
    virtual void applyTextColor(const plat::NSColor& color);
    void drawInsertionPointInRect(plat::NSRect rect, const plat::NSColor& color,
                                  bool turnedOn) override;
};

}  // namespace app
