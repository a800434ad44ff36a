// Measuring and drawing attributed strings, and their layout in a
// QTextDocument (fonts, colours, underlines, paragraph styles, links and
// attachments), shared by the text view and the controls' titles.
#pragma once

#include <QTextDocument>

#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_geometry.h"

namespace plat {

class NSTextAttachmentCell;

struct NSTextLayoutDefaults {
    QFont font;                        // where a run has no font
    std::optional<NSColor> color;      // where a run has no colour (none: black)
    std::optional<NSColor> linkColor;  // links drawn in it, underlined (none: as the run)
};

// Lays `text` out in `document` (cleared first; no margin). Attachments
// become inline objects of the attachment cell's size.
void layoutAttributedString(QTextDocument& document, const NSAttributedString& text,
                            const NSTextLayoutDefaults& defaults = {});
// The attachment cell of an inline object found at a document position.
NSTextAttachmentCell* attachmentCellAt(const QTextDocument& document, int position);

// The size of the text on one line per paragraph (width: 0), or wrapped at
// `width`.
NSSize NSAttributedStringSize(const NSAttributedString& text, double width = 0);
// Draws into the current drawing context, the text's top-left at the
// rectangle's, wrapped at its width, clipped to it.
void NSAttributedStringDrawInRect(const NSAttributedString& text, NSRect rect);

}  // namespace plat
