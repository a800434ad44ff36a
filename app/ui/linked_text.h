// Paragraphs of localized text with clickable words: a template whose
// placeholders become links, with the product's name filled in first.
#pragma once

#include <map>
#include <string>

#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"

namespace app {

struct AttributedLink {
    std::string text;  // shown in place of the placeholder
    std::string link;  // the URL the words open
};

// PRODUCT_NAME becomes the main bundle's "ProductName"; then each entry's
// placeholder, at its first occurrence only, becomes the entry's text with
// the link and the base font (no colour, no paragraph style of its own).
// The base attributes: the regular system font, `textColor`, 5 points
// before each paragraph.
plat::NSMutableAttributedString makeLinkedText(const std::string& templateText,
                                               const std::map<std::string, AttributedLink>& links,
                                               const plat::NSColor& textColor);

}  // namespace app
