// The constraints of a backup task: one line per folder or file, each with an
// optional include and exclude mask list, kept as three parallel lists and
// handed out one constraint at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fb/fb_types.h"

namespace FB {

class IPropertyBag;

class CFBFilter {
public:
    // Appends every line of setting 1 (FB_PROPERTY_WORKINGSET_CONSTRAINTS);
    // the lists are not cleared first. Blank lines add nothing. A null bag
    // gives kFbInvalidPointer.
    uint32_t ParseConstraints(IPropertyBag* bag);
    // One line: "path<I>include masks</I><E>exclude masks</E>", both tag
    // pairs optional. A line without "<I>" adds no include entry (likewise
    // for "<E>"), so entries pair with paths by their order in the lists.
    void internalParseConstraints(const String& line);

    bool ConstraintsIsEmpty() const { return m_paths.empty(); }
    // Rewinds the three read positions.
    void ResetConstraints();
    // False, with every output untouched, when the paths are used up.
    // Otherwise copies the next path, and the next include and exclude
    // entries where their lists still have one (an output whose list is used
    // up keeps its value).
    bool GetNextConstraint(String& path, String& include, String& exclude);

    // A copy: no environment names are expanded in constraint paths.
    static String internalSubstEnvironment(const String& text);

    const StringList& Paths() const { return m_paths; }
    const StringList& Includes() const { return m_includes; }
    const StringList& Excludes() const { return m_excludes; }

private:
    StringList m_paths;
    StringList m_includes;
    StringList m_excludes;
    size_t m_pathAt = 0;
    size_t m_includeAt = 0;
    size_t m_excludeAt = 0;
};

}  // namespace FB
