// Reading RTF into an attributed string (NSAttributedString's
// initWithRTF:), for the subset documents written by text editors for short
// formatted texts use: the font and colour tables, paragraphs and line
// breaks, bold, italic, underline, font, size and colour, alignment and
// paragraph spacing, the ANSI (Windows-1252) characters by byte or \'hh and
// Unicode characters by \uN with their fallbacks. Ignorable destinations
// (\*, \info, \stylesheet, ...) and unknown control words are skipped, as
// RTF asks of a reader.
//
// What would lose or garble text is refused with a message naming it and
// its byte offset: a document that is not RTF 1, unbalanced groups, text
// after the document, a character set or code page other than ANSI 1252,
// fonts of another character set, pictures, embedded objects, binary data,
// tables, broken escapes and groups nested too deeply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appkit/ns_attributed_string.h"

namespace plat {

// Font sizes in points, rounded to whole ones (\fs counts half points); the
// default font is Helvetica 12. A paragraph ends in "\n" (\par), a line break is U+2028.
// Nothing and a message in `error` (when given) for a document it does not
// read.
std::optional<NSAttributedString> NSAttributedStringFromRTF(std::string_view data,
                                                            std::string* error = nullptr);

// The file read whole; a file that cannot be read is an error as well.
std::optional<NSAttributedString> NSAttributedStringFromRTFFile(const std::string& path,
                                                                std::string* error = nullptr);

}  // namespace plat
