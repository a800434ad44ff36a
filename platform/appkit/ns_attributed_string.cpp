/*
 * Keeps a text together with a list of attribute runs whose lengths add up to the text's length.
 * Reads walk the runs from the start and add up lengths to find a position. Edits check the range,
 * split runs at both of its ends, change the whole runs in between, and merge again. The merge
 * restores the rule that no run is empty and no two neighbours are equal, on which comparison and
 * the effective ranges rely.
 */
#include "appkit/ns_attributed_string.h"

#include <algorithm>
#include <stdexcept>

namespace plat {

const NSAttributedStringKey NSFontAttributeName = QStringLiteral("NSFont");
const NSAttributedStringKey NSForegroundColorAttributeName = QStringLiteral("NSColor");
const NSAttributedStringKey NSBackgroundColorAttributeName = QStringLiteral("NSBackgroundColor");
const NSAttributedStringKey NSParagraphStyleAttributeName = QStringLiteral("NSParagraphStyle");
const NSAttributedStringKey NSLinkAttributeName = QStringLiteral("NSLink");
const NSAttributedStringKey NSUnderlineStyleAttributeName = QStringLiteral("NSUnderline");
const NSAttributedStringKey NSAttachmentAttributeName = QStringLiteral("NSAttachment");

NSAttributedString::NSAttributedString(const QString& text, const NSAttributes& attributes)
    : m_text(text) {
    // An empty text gets no run, so attributes passed with it are dropped.
    if (!text.isEmpty())
        m_runs.push_back({length(), attributes});
}

NSRange NSAttributedString::checked(NSRange range) const {
    // Subtracting instead of adding location and length avoids wrap-around for huge lengths. For a
    // text of 5, {5, 0} is valid, while {6, 0} and {3, 3} throw.
    if (range.location > length() || range.length > length() - range.location)
        throw std::out_of_range("attributed string range out of bounds");
    return range;
}

// With runs of 3 and 4, splitAt(5) gives 3, 2, 2 and returns 2; splitAt(3) changes nothing and
// returns 1; an index at the end of the text returns the number of runs. A split leaves two equal
// neighbours, so callers finish with mergeRuns.
std::size_t NSAttributedString::splitAt(NSUInteger index) {
    NSUInteger start = 0;
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
        if (start == index)
            return i;
        NSUInteger end = start + m_runs[i].length;
        if (index < end) {
            Run tail{end - index, m_runs[i].attributes};
            m_runs[i].length = index - start;
            m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
            return i + 1;
        }
        start = end;
    }
    return m_runs.size();
}

void NSAttributedString::mergeRuns() {
    std::vector<Run> merged;
    for (auto& run : m_runs) {
        if (run.length == 0)
            continue;
        if (!merged.empty() && merged.back().attributes == run.attributes)
            merged.back().length += run.length;
        else
            merged.push_back(std::move(run));
    }
    m_runs = std::move(merged);
}

NSAttributes NSAttributedString::attributesAtIndex(NSUInteger index, NSRange* effective) const {
    // The index must name a character, so the end of the text throws, and so does any index into
    // an empty string.
    if (index >= length())
        throw std::out_of_range("attributed string index out of bounds");
    NSUInteger start = 0;
    for (const auto& run : m_runs) {
        if (index < start + run.length) {
            if (effective)
                *effective = {start, run.length};  // runs are kept merged
            return run.attributes;
        }
        start += run.length;
    }
    return {};
}

// A missing key gives an invalid QVariant, and the range then covers the stretch without that key.
// If runs 0-3 and 3-5 share a font but only the second has a link, asking for the font at 1 gives
// {0, 5}.
QVariant NSAttributedString::attributeAtIndex(const NSAttributedStringKey& key, NSUInteger index,
                                              NSRange* effective) const {
    NSRange run;
    QVariant value = attributesAtIndex(index, &run).value(key);
    if (effective) {
        // Widen over neighbouring runs that agree on this one key.
        NSUInteger lo = run.location, hi = run.end();
        // Each step jumps over a whole run, not one character; the tests on lo and hi come first
        // so that no lookup leaves the text.
        while (lo > 0 && attributesAtIndex(lo - 1).value(key) == value) {
            attributesAtIndex(lo - 1, &run);
            lo = run.location;
        }
        while (hi < length() && attributesAtIndex(hi).value(key) == value) {
            attributesAtIndex(hi, &run);
            hi = run.end();
        }
        *effective = {lo, hi - lo};
    }
    return value;
}

// Passes the overlap of each run with the range, in positions of the whole text: runs of 3 and 4
// with range {2, 3} give {2, 1} and {3, 2}. The callback gets a reference into the live runs, so
// it must not edit this string.
void NSAttributedString::enumerateAttributes(
    NSRange range, const std::function<void(const NSAttributes&, NSRange)>& visit) const {
    range = checked(range);
    NSUInteger start = 0;
    for (const auto& run : m_runs) {
        NSUInteger lo = std::max(start, range.location);
        NSUInteger hi = std::min(start + run.length, range.end());
        if (lo < hi)
            visit(run.attributes, {lo, hi - lo});
        start += run.length;
    }
}

NSAttributedString NSAttributedString::attributedSubstringFromRange(NSRange range) const {
    range = checked(range);
    NSAttributedString out;
    out.m_text =
        m_text.mid(static_cast<qsizetype>(range.location), static_cast<qsizetype>(range.length));
    enumerateAttributes(range, [&](const NSAttributes& a, NSRange r) {
        // Needs no merge: neighbouring runs already differ, and cutting the outer ones short does
        // not change that.
        out.m_runs.push_back({r.length, a});
    });
    return out;
}

bool NSAttributedString::operator==(const NSAttributedString& other) const {
    if (m_text != other.m_text || m_runs.size() != other.m_runs.size())
        return false;
    // Comparing run by run is enough because runs are kept merged; equal content cannot be divided
    // in two ways.
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
        if (m_runs[i].length != other.m_runs[i].length ||
            m_runs[i].attributes != other.m_runs[i].attributes)
            return false;
    }
    return true;
}

void NSMutableAttributedString::replaceCharactersInRange(NSRange range, const QString& text) {
    range = checked(range);
    NSAttributes inherited;
    // An insertion inside the text takes the attributes of the character after it: between "ab"
    // and "cd" those of "c". At the end it takes those of the last character.
    if (range.location < length())
        inherited = attributesAtIndex(range.location);
    else if (range.location > 0)
        inherited = attributesAtIndex(range.location - 1);
    replaceCharactersInRange(range, NSAttributedString(text, inherited));
}

void NSMutableAttributedString::replaceCharactersInRange(NSRange range,
                                                         const NSAttributedString& text) {
    range = checked(range);
    std::vector<Run> incoming = text.m_runs;  // a copy: `text` may be this string
    QString incomingText = text.m_text;
    std::size_t first = splitAt(range.location);
    // The start is split before the end, as a split at the end cannot move the index already found
    // for the start. Replacing {1, 2} in a single run of 5 by 3 bold characters gives 1, 2, 2,
    // then 1, 3, 2, which matches the new length of 6.
    std::size_t last = splitAt(range.end());
    m_runs.erase(m_runs.begin() + static_cast<std::ptrdiff_t>(first),
                 m_runs.begin() + static_cast<std::ptrdiff_t>(last));
    m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(first), incoming.begin(),
                  incoming.end());
    m_text.replace(static_cast<qsizetype>(range.location), static_cast<qsizetype>(range.length),
                   incomingText);
    mergeRuns();
}

void NSMutableAttributedString::appendAttributedString(const NSAttributedString& text) {
    replaceCharactersInRange(NSMakeRange(length(), 0), text);
}

void NSMutableAttributedString::addAttribute(const NSAttributedStringKey& key,
                                             const QVariant& value, NSRange range) {
    addAttributes({{key, value}}, range);
}

void NSMutableAttributedString::addAttributes(const NSAttributes& attributes, NSRange range) {
    range = checked(range);
    std::size_t first = splitAt(range.location);
    std::size_t last = splitAt(range.end());
    // Inserting a map overwrites the keys it names and keeps the others. An empty range has first
    // equal to last, so nothing changes and the merge undoes the split.
    for (std::size_t i = first; i < last; ++i)
        m_runs[i].attributes.insert(attributes);
    mergeRuns();
}

void NSMutableAttributedString::removeAttribute(const NSAttributedStringKey& key, NSRange range) {
    range = checked(range);
    std::size_t first = splitAt(range.location);
    std::size_t last = splitAt(range.end());
    for (std::size_t i = first; i < last; ++i)
        m_runs[i].attributes.remove(key);
    // Dropping a key can make neighbours equal, for instance when a link was their only
    // difference, so they are joined here.
    mergeRuns();
}

void NSMutableAttributedString::setAttributes(const NSAttributes& attributes, NSRange range) {
    range = checked(range);
    std::size_t first = splitAt(range.location);
    std::size_t last = splitAt(range.end());
    // Replaces the whole map, unlike addAttributes: keys not given are lost in the range.
    for (std::size_t i = first; i < last; ++i)
        m_runs[i].attributes = attributes;
    mergeRuns();
}

}  // namespace plat
