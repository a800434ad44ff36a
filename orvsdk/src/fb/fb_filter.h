// The constraints of a backup task: one line per folder or file, each with an
// optional include and exclude mask list, kept as three parallel lists and
// handed out one constraint at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fb/fb_types.h"

namespace FB {

class IPropertyBag;

class CFBFilter {
public:
    static constexpr size_t kNoEntry = ~size_t{0};

    // Appends every line of setting 1 (FB_PROPERTY_WORKINGSET_CONSTRAINTS);
    // the lists are not cleared first. Blank lines add nothing. A null bag
    // gives kFbInvalidPointer.
    uint32_t ParseConstraints(IPropertyBag* bag);
    // One line: "path<I>include masks</I><E>exclude masks</E>", both tag
    // pairs optional; a missing closing tag runs to the end of the line. A
    // line without "<I>" adds no include entry (likewise for "<E>"); each
    // path keeps which entries are its own line's.
    void internalParseConstraints(const String& line);

    bool ConstraintsIsEmpty() const { return m_paths.empty(); }
    // Rewinds the three read positions.
    void ResetConstraints();
    // False, with every output untouched, when the paths are used up.
    // Otherwise copies the next path with the include and exclude entries of
    // its own line; an output whose line had no such part is emptied, so
    // that the masks of one line never reach another.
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
    // Per path: the index of its line's include and exclude entries, or
    // kNoEntry.
    std::vector<size_t> m_includeOf;
    std::vector<size_t> m_excludeOf;
    size_t m_pathAt = 0;
};

}  // namespace FB
