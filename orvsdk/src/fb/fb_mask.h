// Path masks of a constraint: which objects below a constraint's folder are
// selected. A complex mask holds one simple mask per pattern of its list.
#pragma once

#include <cstdint>
#include <vector>

#include "fb/fb_types.h"

namespace FB {

// Splits at every byte of `delimiters`; empty pieces are kept ("a//b" gives
// "a", "", "b"); an empty text gives no piece.
StringList splitString(const String& text, const String& delimiters);

// DOS-style wildcard match of NUL-terminated UTF-8 texts: "?" one byte, "*"
// any run of bytes; no escapes. Non-zero on a match.
int libwdmatch_match(const char* pattern, const char* text);

class CSimpleMask {
public:
    explicit CSimpleMask(uint8_t defaultAnswer) : m_default(defaultAnswer) {}
    void SetMask(const String& mask);
    // 0 or 1.
    uint32_t MatchPath(const StringList& components) const;
    // Name and extension matched separately.
    static bool maskToPathCompare(const String& mask, const String& component);

private:
    StringList m_components;
    uint8_t m_default;
};

// Reference counted (AddRef/Release); QueryInterface answers nothing.
class CComplexMask : public IBaseInterface {
public:
    // `include` 1 for an include mask, 0 for an exclude mask. Without
    // `caseSensitive` bases, patterns and paths are compared upper-cased.
    CComplexMask(uint8_t include, uint8_t caseSensitive);
    CComplexMask(const CComplexMask&) = delete;
    CComplexMask& operator=(const CComplexMask&) = delete;

    void AddRef() override { ++m_refCount; }
    bool Release() override;
    // Answers no identifier; the output is left as it was.
    uint32_t QueryInterface(const UUID& iid, void** out) override;

    // `base` a folder (ending with a separator); `masks` patterns separated
    // by ";" or ",", relative to the base or full paths containing it.
    void SetMask(const String& base, const String& masks);
    // kMaskNoMatch, kMaskMatch, or kMaskEmptyInclude for an include mask
    // without patterns. The path is placed against the base by whole
    // components: the base itself and the folders above it get the include
    // answer (1 for an include mask, 0 for an exclude mask); a path with
    // nothing below the base (a sibling such as "/datax/" for "/data/") gets
    // the opposite, so that it is never selected; only paths below the base
    // are matched against the patterns.
    uint32_t MatchPath(const String& path) const;

private:
    virtual ~CComplexMask();

    String m_base;
    uint64_t m_baseLength = 0;
    std::vector<CSimpleMask*> m_masks;
    uint8_t m_include;
    uint8_t m_caseSensitive;
    uint32_t m_refCount = 0;
};

}  // namespace FB
