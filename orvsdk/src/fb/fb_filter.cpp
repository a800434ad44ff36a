#include "fb/fb_filter.h"

#include <algorithm>
#include <string>

#include "fb/fb_bag.h"

namespace FB {

namespace {

constexpr size_t kNone = std::string::npos;

String Trimmed(const std::string& text) {
    String out(text);
    out.trim();
    return out;
}

// The text between an opening tag at `open` and its closing tag (or the end
// of the line when the closing tag is missing).
String TagContent(const String& line, size_t open, const char* closeTag) {
    const size_t start = open + 3;
    size_t close = line.find(closeTag, open);
    if (close == kNone) {
        close = line.size();
    }
    return Trimmed(line.substr(start, close - start));
}

}  // namespace

uint32_t CFBFilter::ParseConstraints(IPropertyBag* bag) {
    if (bag == nullptr) {
        return api::kFbInvalidPointer;
    }
    for (const String& line : bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS)) {
        // A blank line would become a constraint without a path, which no
        // storage can bind.
        if (Trimmed(line).empty()) {
            continue;
        }
        internalParseConstraints(line);
    }
    return 0;
}

void CFBFilter::internalParseConstraints(const String& line) {
    if (line.size() < 3) {
        m_paths.push_back(internalSubstEnvironment(Trimmed(line)));
        m_includeOf.push_back(kNoEntry);
        m_excludeOf.push_back(kNoEntry);
        return;
    }
    const size_t include = line.find("<I>");
    const size_t exclude = line.find("<E>");
    // The path ends at the first tag of either kind, so that tags written in
    // the other order never become part of it.
    const size_t pathEnd = std::min(std::min(include, exclude), line.size());
    m_paths.push_back(internalSubstEnvironment(Trimmed(line.substr(0, pathEnd))));
    m_includeOf.push_back(include != kNone ? m_includes.size() : kNoEntry);
    if (include != kNone) {
        m_includes.push_back(TagContent(line, include, "</I>"));
    }
    m_excludeOf.push_back(exclude != kNone ? m_excludes.size() : kNoEntry);
    if (exclude != kNone) {
        m_excludes.push_back(TagContent(line, exclude, "</E>"));
    }
}

void CFBFilter::ResetConstraints() {
    m_pathAt = 0;
}

// The entries pair with the paths by line, not by their order in the lists:
// "a/" then "b/<I>*.txt</I>" must not give a's folder b's masks.
bool CFBFilter::GetNextConstraint(String& path, String& include, String& exclude) {
    if (m_pathAt >= m_paths.size()) {
        return false;
    }
    const size_t at = m_pathAt++;
    path = m_paths[at];
    include = m_includeOf[at] != kNoEntry ? m_includes[m_includeOf[at]] : String();
    exclude = m_excludeOf[at] != kNoEntry ? m_excludes[m_excludeOf[at]] : String();
    return true;
}

String CFBFilter::internalSubstEnvironment(const String& text) {
    return text;
}

}  // namespace FB
