/*
 * Recolours the whole text and leaves the insertion point undrawn through an empty override.
 */
#include "app/ui/focusless_text_view.h"

namespace app {

void FocuslessTextView::applyTextColor(const plat::NSColor& color) {
    plat::NSMutableAttributedString& storage = textStorage();
    const plat::NSRange all = plat::NSMakeRange(0, storage.length());
    storage.removeAttribute(plat::NSForegroundColorAttributeName, all);
    storage.addAttribute(plat::NSForegroundColorAttributeName, QVariant::fromValue(color), all);
    // Edits made directly to the storage need this call to announce them.
    didChangeText();
}

void FocuslessTextView::drawInsertionPointInRect(plat::NSRect, const plat::NSColor&, bool) {}

}  // namespace app
