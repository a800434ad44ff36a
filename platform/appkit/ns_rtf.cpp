/*
 * Turns RTF bytes into an attributed string in one forward pass. The main loop dispatches on
 * braces, backslashes and plain bytes, while a stack of group states carries the destination and
 * formatting, so closing a brace restores what held before it. Control words change the top state
 * or yield characters, and document text passes through one sink that gathers it into runs of
 * equal attributes. Runs are flushed into the result when attributes change or a paragraph ends,
 * and the paragraph style is then laid over them. The first failure stops the pass and is reported
 * with its byte offset; no partial text is returned.
 */
#include "appkit/ns_rtf.h"

#include <QFont>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "appkit/ns_color.h"

namespace plat {

namespace {

// Limit on groups open at once: the 200th still opens, the 201st is refused, so hostile or broken
// nesting cannot grow the stack without bound.
constexpr std::size_t kMaxDepth = 200;
// Half points, the unit of \fs: 24 is 12 points.
constexpr int kDefaultHalfPoints = 24;
constexpr const char* kDefaultFamily = "Helvetica";

// Windows-1252 at 0x80..0x9F; the other bytes are Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Bytes outside 0x80..0x9F are widened unchanged, since Latin-1 codes equal their Unicode code
// points: 0xE9 becomes U+00E9.
char16_t FromCp1252(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) {
        return kCp1252High[byte - 0x80];
    }
    return byte;
}

// Groups skipped whole: they hold no text of the document.
const std::set<std::string>& SkippedDestinations() {
    static const std::set<std::string> names = {"info",
                                                "stylesheet",
                                                "listtable",
                                                "listoverridetable",
                                                "revtbl",
                                                "rsidtbl",
                                                "generator",
                                                "header",
                                                "headerl",
                                                "headerr",
                                                "headerf",
                                                "footer",
                                                "footerl",
                                                "footerr",
                                                "footerf",
                                                "xmlnstbl",
                                                "themedata",
                                                "colorschememapping",
                                                "latentstyles",
                                                "datastore",
                                                "filetbl",
                                                "fldinst",
                                                "pntext",
                                                "pntxta",
                                                "pntxtb",
                                                "pgdsctbl",
                                                "mmathPr",
                                                "nonshppict",
                                                "expandedcolortbl",
                                                "operator",
                                                "author",
                                                "title",
                                                "subject",
                                                "keywords",
                                                "comment",
                                                "doccomm",
                                                "falt"};
    return names;
}

// Control words that would leave the document's text wrong if ignored.
const std::map<std::string, const char*>& RefusedWords() {
    static const std::map<std::string, const char*> words = {
        {"pict", "pictures are not read"},
        {"shppict", "pictures are not read"},
        {"object", "embedded objects are not read"},
        {"bin", "binary data is not read"},
        {"trowd", "tables are not read"},
        {"cell", "tables are not read"},
        {"row", "tables are not read"},
        {"mac", "only the ANSI character set is read, not mac"},
        {"pc", "only the ANSI character set is read, not pc"},
        {"pca", "only the ANSI character set is read, not pca"},
    };
    return words;
}

// Where a group's characters go: into the result, into a font name, into the colour table, or
// nowhere.
enum class Destination { text, fontTable, colorTable, skip };

// Everything that is scoped to a group. An opening brace copies the enclosing state and a closing
// brace drops the copy, so a new property that should end with its group belongs here rather than
// in Reader. The defaults below are what the root group starts with.
struct GroupState {
    Destination destination = Destination::text;
    int font = -1;  // -1: the document's default font
    int halfPoints = kDefaultHalfPoints;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int color = 0;
    int unicodeSkip = 1;  // \uc
    NSTextAlignment alignment = NSTextAlignment::natural;
    double spaceBefore = 0;  // points
    double spaceAfter = 0;
};

struct FontEntry {
    std::string family;
    int charset = 0;
};

// Serves one document once: position, tables and result are never rewound. It keeps a view of the
// input, not a copy, so the bytes must stay alive until read() returns.
class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) {}

    // `error` is written on failure only; after a success it still holds whatever the caller had
    // in it.
    std::optional<NSAttributedString> read(std::string* error) {
        if (!run()) {
            if (error != nullptr) {
                *error = "RTF: " + m_error + " at byte " + std::to_string(m_errorAt);
            }
            return std::nullopt;
        }
        return m_result;
    }

private:
    // Returns false so that callers can write `return fail(...)`. Callers pass the false straight
    // up, which keeps the first message and offset from being overwritten.
    bool fail(const std::string& message, std::size_t at) {
        m_error = message;
        m_errorAt = at;
        return false;
    }

    bool atEnd() const { return m_pos >= m_data.size(); }

    // Checks the opening bytes, walks the input until the root group has closed, then completes
    // the last paragraph and repairs surrogates. Those two final steps must keep their order,
    // because the repair works on flushed text.
    bool run() {
        while (!atEnd() && std::isspace(static_cast<unsigned char>(m_data[m_pos]))) {
            ++m_pos;
        }
        // A prefix test only; readHeader() later compares the whole word and its version.
        if (m_data.substr(m_pos, 5) != "{\\rtf") {
            return fail("not an RTF document (no {\\rtf1 header)", m_pos);
        }
        bool rootClosed = false;
        while (!atEnd()) {
            const std::size_t at = m_pos;
            const char c = m_data[m_pos];
            if (rootClosed) {
                // Padding after the last brace, such as a trailing newline or NUL, is accepted;
                // anything else is an error.
                if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) {
                    ++m_pos;
                    continue;
                }
                return fail("text after the end of the document", at);
            }
            if (c == '{') {
                ++m_pos;
                if (m_stack.size() >= kMaxDepth) {
                    return fail("groups nested too deeply", at);
                }
                GroupState inner = m_stack.empty() ? GroupState{} : m_stack.back();
                m_stack.push_back(inner);
                m_skipFallback = 0;
                // The stack has one entry only when the root group has just opened, because input
                // after the root closes is refused above. The header is therefore read exactly
                // once.
                if (m_stack.size() == 1 && !readHeader()) {
                    return false;
                }
            } else if (c == '}') {
                ++m_pos;
                m_skipFallback = 0;
                if (!closeGroup(at)) {
                    return false;
                }
                if (m_stack.empty()) {
                    rootClosed = true;
                }
            } else if (c == '\\') {
                if (!controlSequence()) {
                    return false;
                }
            } else if (c == '\r' || c == '\n') {
                // A bare line break is only layout of the source. It yields no text and does not
                // use up a fallback character, unlike a backslash followed by a line break, which
                // ends a paragraph.
                ++m_pos;
            } else {
                ++m_pos;
                if (skippingFallback()) {
                    continue;
                }
                if (c == '\t') {
                    if (!put(u'\t', at)) {
                        return false;
                    }
                } else if (static_cast<unsigned char>(c) < 0x20) {
                    continue;  // stray control bytes carry nothing
                } else if (!putByte(static_cast<unsigned char>(c), at)) {
                    return false;
                }
            }
        }
        if (!rootClosed) {
            return fail("the document ends inside a group", m_data.size());
        }
        endParagraph();
        fixSurrogates();
        return true;
    }

    // Right after the root group's brace: \rtf and its version.
    bool readHeader() {
        const std::size_t at = m_pos;
        std::string word;
        std::optional<long> parameter;
        if (!readControlWord(word, parameter)) {
            return false;
        }
        // A missing version counts as 0 and is refused like any version other than 1.
        if (word != "rtf" || parameter.value_or(0) != 1) {
            return fail("only RTF version 1 is read", at);
        }
        return true;
    }

    bool closeGroup(std::size_t at) {
        if (m_stack.empty()) {
            return fail("a group closes that was never opened", at);
        }
        // Must run before the pop, while the group's destination is still known.
        if (m_stack.back().destination == Destination::fontTable && !m_fontName.empty()) {
            // The last entry may lack its ';'.
            finishFontEntry();
        }
        m_stack.pop_back();
        return true;
    }

    // Has a side effect: each call that returns true uses up one fallback character. Call it once
    // per character or control word, and only after that input has been consumed.
    bool skippingFallback() {
        if (m_skipFallback > 0) {
            --m_skipFallback;
            return true;
        }
        return false;
    }

    // A control word at m_pos (after the backslash has been seen by the
    // caller or not).
    bool readControlWord(std::string& word, std::optional<long>& parameter) {
        const std::size_t at = m_pos;
        if (atEnd() || m_data[m_pos] != '\\') {
            return fail("a control word was expected", at);
        }
        ++m_pos;
        while (!atEnd() && std::isalpha(static_cast<unsigned char>(m_data[m_pos]))) {
            word += m_data[m_pos++];
            if (word.size() > 32) {
                return fail("control word too long", at);
            }
        }
        if (word.empty()) {
            return fail("a control word was expected", at);
        }
        bool negative = false;
        if (!atEnd() && m_data[m_pos] == '-') {
            negative = true;
            ++m_pos;
        }
        std::string digits;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(m_data[m_pos]))) {
            digits += m_data[m_pos++];
            // Ten digits are enough for any 32-bit value and keep stoll from overflowing.
            if (digits.size() > 10) {
                return fail("control word parameter too long", at);
            }
        }
        if (negative && digits.empty()) {
            return fail("control word \\" + word + " has a '-' but no number", at);
        }
        if (!digits.empty()) {
            const long long value = std::stoll(digits);
            // Keeps the value within 32 bits, so it fits a long of that size and the casts to int
            // further on. The negative side reaches -2147483647.
            if (value > 0x7FFFFFFF) {
                return fail("control word parameter out of range", at);
            }
            parameter = negative ? -value : value;
        }
        if (!atEnd() && m_data[m_pos] == ' ') {
            ++m_pos;  // the delimiter belongs to the word
        }
        return true;
    }

    // Handles whatever follows a backslash: a word, a hex byte, an escaped brace or backslash, or
    // a one-character symbol.
    bool controlSequence() {
        const std::size_t at = m_pos;
        if (m_pos + 1 >= m_data.size()) {
            return fail("the document ends after a backslash", at);
        }
        const char next = m_data[m_pos + 1];
        if (std::isalpha(static_cast<unsigned char>(next))) {
            std::string word;
            std::optional<long> parameter;
            if (!readControlWord(word, parameter)) {
                return false;
            }
            // Tested after parsing, so a control word in a fallback is passed over whole, with its
            // number and delimiter, and counts as one character.
            if (skippingFallback()) {
                return true;
            }
            return controlWord(word, parameter, at);
        }
        m_pos += 2;
        switch (next) {
            case '\'': {
                // Both digits must lie within the data before either is looked at; m_pos already
                // stands past the quote.
                if (m_pos + 2 > m_data.size() ||
                    !std::isxdigit(static_cast<unsigned char>(m_data[m_pos])) ||
                    !std::isxdigit(static_cast<unsigned char>(m_data[m_pos + 1]))) {
                    return fail("\\' is not followed by two hexadecimal digits", at);
                }
                const auto byte = static_cast<unsigned char>(
                    std::stoi(std::string(m_data.substr(m_pos, 2)), nullptr, 16));
                m_pos += 2;
                if (skippingFallback()) {
                    return true;
                }
                return putByte(byte, at);
            }
            case '*':
                // An ignorable destination: none is read here.
                if (!m_stack.empty()) {
                    m_stack.back().destination = Destination::skip;
                }
                return true;
            case '\\':
            case '{':
            case '}':
                if (skippingFallback()) {
                    return true;
                }
                return putByte(static_cast<unsigned char>(next), at);
            case '~':
                return skippingFallback() || put(u'\u00A0', at);
            case '-':
                return skippingFallback() || put(u'\u00AD', at);
            case '_':
                return skippingFallback() || put(u'\u2011', at);
            case '\n':
            case '\r':
                return skippingFallback() || paragraph(at);
            default:
                return true;  // \| \: and the like mark nothing we show
        }
    }

    // Applies one word to the innermost group. The order of the tests matters: refused words come
    // first so that \bin is caught even in a skipped group, then skipped groups, then the tables,
    // and only then formatting, so a word in a font table cannot alter the text's style.
    bool controlWord(const std::string& word, std::optional<long> parameter, std::size_t at) {
        if (m_stack.empty()) {
            return fail("text outside the document's group", at);
        }
        // This reference stays valid through the function because nothing called from here pushes
        // or pops a group.
        GroupState& state = m_stack.back();
        if (auto refused = RefusedWords().find(word); refused != RefusedWords().end()) {
            if (state.destination != Destination::skip) {
                return fail(refused->second, at);
            }
            // Inside a skipped group only \bin matters: its bytes could
            // hold anything, braces included.
            if (word == "bin") {
                return fail(refused->second, at);
            }
            return true;
        }
        if (state.destination == Destination::skip) {
            return true;
        }
        // A toggle without a number means on: \b gives 1 and \b0 gives 0. Words whose missing
        // number means something else read `parameter` themselves.
        const long n = parameter.value_or(1);
        if (SkippedDestinations().count(word) != 0) {
            state.destination = Destination::skip;
            return true;
        }
        if (word == "fonttbl") {
            state.destination = Destination::fontTable;
            return true;
        }
        if (word == "colortbl") {
            state.destination = Destination::colorTable;
            m_colors.clear();
            m_pendingColor = {};
            return true;
        }
        if (state.destination == Destination::fontTable) {
            if (word == "f") {
                // A new \f while a name is still being collected ends the previous entry, which
                // covers tables lacking a ';' between entries.
                if (!m_fontName.empty()) {
                    finishFontEntry();
                }
                m_fontIndex = static_cast<int>(parameter.value_or(0));
            } else if (word == "fcharset") {
                m_fontCharset = static_cast<int>(parameter.value_or(0));
            }
            return true;
        }
        if (state.destination == Destination::colorTable) {
            const int value = static_cast<int>(std::clamp<long>(parameter.value_or(0), 0, 255));
            if (word == "red") {
                m_pendingColor.r = value;
            } else if (word == "green") {
                m_pendingColor.g = value;
            } else if (word == "blue") {
                m_pendingColor.b = value;
            }
            // Any word here marks the entry as a real colour. An entry consisting of a bare ';'
            // stays unset and stands for the default text colour.
            m_pendingColor.set = true;
            return true;
        }
        // Document and character formatting.
        if (word == "ansicpg") {
            if (parameter.value_or(0) != 1252) {
                return fail("code page " + std::to_string(parameter.value_or(0)) + " is not read",
                            at);
            }
        } else if (word == "deff") {
            // Fonts are looked up when text arrives, so \deff may come before the font table it
            // refers to.
            m_defaultFont = static_cast<int>(parameter.value_or(0));
        } else if (word == "par" || word == "sect" || word == "page") {
            return paragraph(at);
        } else if (word == "line") {
            return put(u'\u2028', at);
        } else if (word == "tab") {
            return put(u'\t', at);
        } else if (word == "emdash") {
            return put(u'\u2014', at);
        } else if (word == "endash") {
            return put(u'\u2013', at);
        } else if (word == "lquote") {
            return put(u'\u2018', at);
        } else if (word == "rquote") {
            return put(u'\u2019', at);
        } else if (word == "ldblquote") {
            return put(u'\u201C', at);
        } else if (word == "rdblquote") {
            return put(u'\u201D', at);
        } else if (word == "bullet") {
            return put(u'\u2022', at);
        } else if (word == "u") {
            if (!parameter || *parameter < -32768 || *parameter > 65535) {
                return fail("\\u needs a number from -32768 to 65535", at);
            }
            const long unit = *parameter < 0 ? *parameter + 65536 : *parameter;
            if (!put(static_cast<char16_t>(unit), at)) {
                return false;
            }
            m_skipFallback = state.unicodeSkip;
        } else if (word == "uc") {
            state.unicodeSkip = static_cast<int>(std::clamp<long>(parameter.value_or(1), 0, 16));
        } else if (word == "plain") {
            // Resets character formatting only; alignment and spacing are left to \pard, which in
            // turn leaves the character formatting alone.
            state.font = -1;
            state.halfPoints = kDefaultHalfPoints;
            state.bold = state.italic = state.underline = false;
            state.color = 0;
        } else if (word == "b") {
            state.bold = n != 0;
        } else if (word == "i") {
            state.italic = n != 0;
        } else if (word == "ul") {
            state.underline = n != 0;
        } else if (word == "ulnone") {
            state.underline = false;
        } else if (word == "f") {
            state.font = static_cast<int>(parameter.value_or(0));
        } else if (word == "fs") {
            // A size without a number arrives here as 1 half point, from the default of `n`.
            if (n <= 0 || n > 3276) {
                return fail("font size " + std::to_string(n) + " half points is out of range", at);
            }
            state.halfPoints = static_cast<int>(n);
        } else if (word == "cf") {
            state.color = static_cast<int>(parameter.value_or(0));
        } else if (word == "pard") {
            state.alignment = NSTextAlignment::natural;
            state.spaceBefore = state.spaceAfter = 0;
        } else if (word == "ql") {
            state.alignment = NSTextAlignment::left;
        } else if (word == "qc") {
            state.alignment = NSTextAlignment::center;
        } else if (word == "qr") {
            state.alignment = NSTextAlignment::right;
        } else if (word == "qj") {
            state.alignment = NSTextAlignment::justified;
        } else if (word == "sb") {
            // Spacing is given in twentieths of a point: \sb240 is 12 points. Negative values
            // become 0.
            state.spaceBefore = std::max(0L, parameter.value_or(0)) / 20.0;
        } else if (word == "sa") {
            state.spaceAfter = std::max(0L, parameter.value_or(0)) / 20.0;
        }
        // Any other word is formatting this reader does not show.
        return true;
    }

    // Stores the collected name under the last \f number and clears the name for the next entry. A
    // name seen before any \f has index -1 and is dropped. A repeated index replaces the earlier
    // entry.
    void finishFontEntry() {
        std::string name = m_fontName;
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) {
            name.pop_back();
        }
        if (m_fontIndex >= 0) {
            m_fonts[m_fontIndex] = FontEntry{name, m_fontCharset};
        }
        m_fontName.clear();
        m_fontCharset = 0;
        m_pendingKey.reset();  // the tables changed what a key means
    }

    // Routes a byte by destination. In the tables ';' ends an entry; elsewhere in the font table
    // bytes extend the name, while in the colour table they are ignored, since colours come from
    // control words.
    bool putByte(unsigned char byte, std::size_t at) {
        if (m_stack.empty()) {
            return fail("text outside the document's group", at);
        }
        switch (m_stack.back().destination) {
            case Destination::skip:
                return true;
            case Destination::fontTable:
                if (byte == ';') {
                    finishFontEntry();
                } else {
                    m_fontName += static_cast<char>(byte);
                }
                return true;
            case Destination::colorTable:
                if (byte == ';') {
                    m_colors.push_back(m_pendingColor);
                    m_pendingColor = {};
                    // A new entry can give an existing colour index a meaning, so attributes
                    // cached for the same key must be built again.
                    m_pendingKey.reset();
                }
                return true;
            case Destination::text:
                return put(FromCp1252(byte), at);
        }
        return true;
    }

    // The one place where document characters enter the result. Characters met in a table or
    // skipped group are dropped here without an error, so callers need not check the destination.
    bool put(char16_t unit, std::size_t at) {
        if (m_stack.empty()) {
            return fail("text outside the document's group", at);
        }
        const GroupState& state = m_stack.back();
        if (state.destination != Destination::text) {
            return true;
        }
        const int fontIndex = state.font >= 0 ? state.font : m_defaultFont;
        auto font = m_fonts.find(fontIndex);
        // Checked per character, so a table may list a font of another character set as long as no
        // text uses it. Sets 0 and 1 and fonts missing from the table pass.
        if (font != m_fonts.end() && font->second.charset != 0 && font->second.charset != 1) {
            return fail("font " + std::to_string(fontIndex) + " uses character set " +
                            std::to_string(font->second.charset) + ", which is not read",
                        at);
        }
        // Attributes are made anew only when the character formatting changed.
        const CharacterKey key{fontIndex,    state.halfPoints, state.bold,
                               state.italic, state.underline,  state.color};
        if (!m_pendingKey || !(*m_pendingKey == key)) {
            NSAttributes attributes = characterAttributes(state);
            // Different keys can give equal attributes: 23 and 24 half points both round to 12
            // pixels. Comparing the attributes too keeps such text in one run. The flush must
            // precede the assignment, or the waiting text would take the new attributes.
            if (attributes != m_pendingAttributes && !m_pending.isEmpty()) {
                flush();
            }
            m_pendingAttributes = std::move(attributes);
            m_pendingKey = key;
        }
        m_pending.append(QChar(unit));
        // Overwritten with each character, so the last one before the paragraph ends decides.
        m_paragraphStyle = paragraphStyle(state);
        return true;
    }

    // The newline goes in first, so it belongs to the paragraph it ends and the state at \par sets
    // that paragraph's style.
    bool paragraph(std::size_t at) {
        if (!put(u'\n', at)) {
            return false;
        }
        endParagraph();
        return true;
    }

    // Depends on the state and on the font and colour tables alone. Any further state field used
    // here must also go into CharacterKey, or put() will go on using stale attributes.
    NSAttributes characterAttributes(const GroupState& state) const {
        const int fontIndex = state.font >= 0 ? state.font : m_defaultFont;
        auto entry = m_fonts.find(fontIndex);
        QFont font(QString::fromStdString(entry != m_fonts.end() && !entry->second.family.empty()
                                              ? entry->second.family
                                              : kDefaultFamily));
        // Points are pixels here, as for every font of the window layer.
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(state.halfPoints / 2.0))));
        font.setBold(state.bold);
        font.setItalic(state.italic);
        NSAttributes attributes{{NSFontAttributeName, font}};
        // Index 0, an unset entry and an index beyond the table all leave the attribute out. In
        // {\colortbl;\red255\green0\blue0;} the first ';' makes the unset entry 0 and the second
        // stores red as 1, so \cf1 is red.
        if (state.color > 0 && state.color < static_cast<int>(m_colors.size()) &&
            m_colors[state.color].set) {
            const ColorEntry& c = m_colors[state.color];
            attributes.insert(NSForegroundColorAttributeName,
                              QVariant::fromValue(NSColor::colorWithRed(c.r / 255.0, c.g / 255.0,
                                                                        c.b / 255.0, 1.0)));
        }
        if (state.underline) {
            attributes.insert(NSUnderlineStyleAttributeName, NSUnderlineStyleSingle);
        }
        return attributes;
    }

    static NSParagraphStyle paragraphStyle(const GroupState& state) {
        NSParagraphStyle style;
        style.alignment = state.alignment;
        style.paragraphSpacingBefore = state.spaceBefore;
        style.paragraphSpacing = state.spaceAfter;
        return style;
    }

    // Moves the waiting text into the result. The attributes and key stay, so following text in
    // the same format needs no new ones.
    void flush() {
        if (m_pending.isEmpty()) {
            return;
        }
        m_result.appendAttributedString(NSAttributedString(m_pending, m_pendingAttributes));
        m_pending.clear();
    }

    // The paragraph's style is the one in force at its last character.
    void endParagraph() {
        // Must come before the length is taken, which counts flushed text only.
        flush();
        const NSUInteger end = m_result.length();
        // With no characters since the previous paragraph end, as after a final \par, there is no
        // range to style.
        if (end > m_paragraphStart && m_paragraphStyle) {
            m_result.addAttribute(NSParagraphStyleAttributeName,
                                  QVariant::fromValue(*m_paragraphStyle),
                                  NSMakeRange(m_paragraphStart, end - m_paragraphStart));
        }
        m_paragraphStart = end;
        m_paragraphStyle.reset();
    }

    // A \u half of a pair without its other half becomes U+FFFD.
    void fixSurrogates() {
        const QString text = m_result.string();
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                ++i;
            } else if (c.isSurrogate()) {
                m_result.replaceCharactersInRange(NSMakeRange(static_cast<NSUInteger>(i), 1),
                                                  QString(QChar(0xFFFD)));
            }
        }
    }

    // The character formatting the waiting text was built from, cheap to compare for each
    // character. Equality covers every field.
    struct CharacterKey {
        int font;
        int halfPoints;
        bool bold;
        bool italic;
        bool underline;
        int color;
        bool operator==(const CharacterKey&) const = default;
    };

    // Components are 0..255, clamped when read.
    struct ColorEntry {
        int r = 0, g = 0, b = 0;
        bool set = false;
    };

    std::string_view m_data;
    std::size_t m_pos = 0;
    // The last entry is the innermost open group. Empty before the root opens and after it closes.
    std::vector<GroupState> m_stack;
    int m_skipFallback = 0;
    std::map<int, FontEntry> m_fonts;
    int m_defaultFont = 0;
    // Index, character set and name of the font entry being read; they reach m_fonts in
    // finishFontEntry().
    int m_fontIndex = -1;
    int m_fontCharset = 0;
    std::string m_fontName;
    std::vector<ColorEntry> m_colors;
    ColorEntry m_pendingColor;
    NSMutableAttributedString m_result;
    // Text not yet in m_result; all of it shares m_pendingAttributes.
    QString m_pending;
    NSAttributes m_pendingAttributes;
    // Unset forces the next character to build its attributes afresh.
    std::optional<CharacterKey> m_pendingKey;
    // Offset in m_result where the current paragraph begins.
    NSUInteger m_paragraphStart = 0;
    std::optional<NSParagraphStyle> m_paragraphStyle;
    std::string m_error;
    std::size_t m_errorAt = 0;
};

}  // namespace

std::optional<NSAttributedString> NSAttributedStringFromRTF(std::string_view data,
                                                            std::string* error) {
    return Reader(data).read(error);
}

std::optional<NSAttributedString> NSAttributedStringFromRTFFile(const std::string& path,
                                                                std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) {
            *error = "RTF: cannot open " + path;
        }
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        if (error != nullptr) {
            *error = "RTF: cannot read " + path;
        }
        return std::nullopt;
    }
    // The temporary string lives until the call returns, which is as long as the reader's view
    // needs it. An empty file arrives as empty data and fails for want of a header.
    return NSAttributedStringFromRTF(bytes.str(), error);
}

}  // namespace plat
