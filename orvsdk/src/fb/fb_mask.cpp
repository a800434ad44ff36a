/*
 * Decides which objects below a base folder a list of wildcard patterns selects.
 * CComplexMask::SetMask cuts the list at ";" and ",", and hands each trimmed piece to a
 * CSimpleMask, which keeps it as path components. MatchPath then places a path against the stored
 * base, answers by itself for paths at, above or beside it, and tries the components below it on
 * the simple masks until one matches. Both methods apply the same upper-casing, so a change to one
 * must be made in the other.
 */
#include "fb/fb_mask.h"

#include "fb/fb_fsobject.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

String Slashed(const String& text) {
    return FBPathConvertSeparators(text, FB_SEPARATOR_SLASH);
}

enum class Place { AtOrAbove, Below, Beside };

// Where `path` lies against the folder `base` (ending with "/"), by whole
// components: "/data" and "/" are at or above "/data/", "/data/x" below it,
// "/datax/y" and "/dat" beside it.
Place PlaceOf(const String& base, const String& path) {
    if (path.size() > base.size()) {
        return path.compare(0, base.size(), base) == 0 ? Place::Below : Place::Beside;
    }
    if (base.compare(0, path.size(), path) != 0) {
        return Place::Beside;
    }
    // The test order matters: base[path.size()] is read only once the sizes are known to differ.
    // For the base "/data/", "/data" is followed there by "/" and counts as above, while "/dat" is
    // followed by "a" and lies beside.
    const bool boundary = path.size() == base.size() || path.empty() || path.back() == '/' ||
                          base[path.size()] == '/';
    return boundary ? Place::AtOrAbove : Place::Beside;
}

bool ComponentMatches(const String& mask, const String& component) {
    // An empty extension pattern matches only an empty extension, so a lone "*" is accepted before
    // name and extension are split.
    return mask == "*" || CSimpleMask::maskToPathCompare(mask, component);
}

}  // namespace

StringList splitString(const String& text, const String& delimiters) {
    StringList pieces;
    if (text.empty()) {
        return pieces;
    }
    size_t start = 0;
    // `start` may equal the size, so a trailing delimiter yields a last empty piece: "a/" gives
    // "a" and "". CSimpleMask::MatchPath needs that piece to tell the pattern "dir/" from "dir".
    while (start <= text.size()) {
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Iterative over "*" (backtracking to the last star) so that long texts
// cannot exhaust the stack; the answers are those of the plain recursion.
int libwdmatch_match(const char* pattern, const char* text) {
    const char* starP = nullptr;
    const char* starT = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            starP = pattern++;
            starT = text;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (starP) {
            // The last star takes one more byte and the rest of the pattern starts over. "*ab" on
            // "aab" first fails at the second "a", then restarts there and matches.
            pattern = starP + 1;
            text = ++starT;
        } else {
            return 0;
        }
    }
    // Stars left at the end of the text match an empty run, so "a*" accepts "a".
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

void CSimpleMask::SetMask(const String& mask) {
    m_components = splitString(mask, String("\\/"));
}

bool CSimpleMask::maskToPathCompare(const String& mask, const String& component) {
    String maskExt, ext;
    const String maskName = FBPathGetNameAndExtension(mask, &maskExt);
    const String name = FBPathGetNameAndExtension(component, &ext);
    return libwdmatch_match(maskExt.c_str(), ext.c_str()) &&
           libwdmatch_match(maskName.c_str(), name.c_str());
}

uint32_t CSimpleMask::MatchPath(const StringList& path) const {
    const StringList& mask = m_components;
    if (mask.empty()) {
        // A mask without components gives the default, which CComplexMask sets to its include
        // flag.
        return m_default;
    }
    size_t m = 0;
    size_t p = 0;
    bool matched = false;
    bool anchored = false;
    bool lastStep = false;
    for (;;) {
        if (p >= path.size()) {
            return 0;
        }
        if (mask[m].empty()) {
            // An empty component after a match, as in "dir/", selects whatever follows the folder.
            // The path must still have a component here: "dir/f" and "dir/" match, "dir" does not.
            if (matched) {
                return 1;
            }
            ++m;
            if (m >= mask.size()) {
                return lastStep ? 1 : 0;
            }
            // A leading empty component ties the next one to the current path component, with no
            // later retry: "/a.txt" matches "a.txt" but neither "x/a.txt" nor "a.txt/x".
            if (!ComponentMatches(mask[m], path[p])) {
                return 0;
            }
            ++p;
            ++m;
            if (m >= mask.size() && p < path.size()) {
                return 0;
            }
            anchored = true;
            matched = true;
            lastStep = true;
            if (m >= mask.size()) {
                return 1;
            }
            continue;
        }
        bool ok = false;
        if (mask[m] == "*") {
            ++p;
            ok = true;
        } else {
            ok = maskToPathCompare(mask[m], path[p]);
            ++p;
        }
        if (!ok) {
            if (!anchored && matched && p < path.size()) {
                // The failed component is tried again from the mask's start.
                m = 0;
                --p;
                matched = false;
                lastStep = false;
                continue;
            }
            lastStep = false;
            if (!matched) {
                continue;
            }
            return 0;
        }
        ++m;
        matched = true;
        lastStep = true;
        if (p < path.size() && m >= mask.size()) {
            if (anchored) {
                return 0;
            }
            // The mask is used up but the path goes on, so its last component is looked for
            // further down. "*.TXT" on "A.TXT/B" therefore ends without a match, and on
            // "A.TXT/B.TXT" with one.
            m = mask.size() - 1;
            matched = false;
            continue;
        }
        if (m >= mask.size()) {
            return lastStep ? 1 : 0;
        }
    }
}

CComplexMask::CComplexMask(uint8_t include, uint8_t caseSensitive)
    : m_include(include ? 1 : 0), m_caseSensitive(caseSensitive ? 1 : 0) {}

CComplexMask::~CComplexMask() {
    for (CSimpleMask* mask : m_masks) {
        delete mask;
    }
}

bool CComplexMask::Release() {
    // The count starts at 0, so a holder must call AddRef before its Release. After a true result
    // the object is gone.
    if (--m_refCount == 0) {
        delete this;
        return true;
    }
    return false;
}

uint32_t CComplexMask::QueryInterface(const UUID&, void**) {
    return api::kFbNotSupported;
}

void CComplexMask::SetMask(const String& base, const String& masks) {
    for (CSimpleMask* mask : m_masks) {
        delete mask;
    }
    m_masks.clear();
    m_base = Slashed(base);
    String list = Slashed(masks);
    if (!m_caseSensitive) {
        m_base = m_base.upper();
        list = list.upper();
    }
    m_baseLength = m_base.size();
    // Returning here leaves no patterns, so MatchPath answers kMaskEmptyInclude for an include
    // mask and kMaskNoMatch for an exclude mask, wherever the path lies.
    if (!FBPathIsDirectory(base) || list.empty()) {
        return;
    }
    for (String piece : splitString(list, String(";,"))) {
        piece.trim();
        // A full path begins with the base: it is kept from the base's last
        // separator on, which anchors it there. A relative mask that merely
        // holds the base's text somewhere stays as written.
        if (!m_base.empty() && piece.startsWith(m_base)) {
            piece = piece.substr(m_base.size() - 1);
        }
        CSimpleMask* simple = new CSimpleMask(m_include);
        simple->SetMask(piece);
        m_masks.push_back(simple);
    }
}

uint32_t CComplexMask::MatchPath(const String& path) const {
    if (m_masks.empty()) {
        return m_include ? kMaskEmptyInclude : kMaskNoMatch;
    }
    const String p = m_caseSensitive ? path : path.upper();
    const String c = Slashed(p);
    switch (PlaceOf(m_base, c)) {
        case Place::AtOrAbove:
            return m_include ? kMaskMatch : kMaskNoMatch;
        case Place::Beside:
            // Nothing of it lies below the base: no pattern can select it.
            return m_include ? kMaskNoMatch : kMaskMatch;
        case Place::Below:
            break;
    }
    // The base length is measured on the converted, upper-cased base but cuts `p`, so converting
    // separators must not change a text's length.
    const String rest = p.substr(m_baseLength);
    const StringList components = splitString(rest, String("\\/"));
    for (const CSimpleMask* mask : m_masks) {
        if (mask->MatchPath(components) == 1) {
            return kMaskMatch;
        }
    }
    return kMaskNoMatch;
}

}  // namespace FB
