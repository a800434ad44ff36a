// The hash of APFS directory-record names, and the folded form of a name
// that the hash covers: every code point canonically decomposed and, on a
// case-insensitive volume, case-folded. Names that hash alike are told
// apart by comparing that form, never the stored bytes alone, since one
// name may be stored in several byte forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"

namespace VOZD::apfs {

using Result = api::Result;

// One code point of a name becomes at most this many folded code points.
inline constexpr size_t kMaxFoldedPerCodePoint = 4;
// The 22 bits of the hash in a directory record's key.
inline constexpr uint32_t kNameHashMask = 0x3FFFFF;

// Walks the folded code points of a UTF-8 name (well-formed RFC 3629
// sequences only: an overlong form, a surrogate or a value above U+10FFFF
// ends the walk as invalid).
class CFoldedName {
public:
    // `length` bytes, without a terminating NUL.
    CFoldedName(const char* utf8, size_t length, bool fold);

    // The next folded code point; false at the end of the name, or at an
    // invalid sequence (then Valid() is false).
    bool Next(uint32_t* codePoint);
    bool Valid() const { return m_valid; }

private:
    // The decomposed and folded code points in stored order, before the
    // marks are sorted. Small enough to copy: a run of marks is walked
    // again from a saved copy.
    struct Cursor {
        const uint8_t* text;
        size_t length;
        size_t pos;  // bytes decoded
        bool fold;
        bool valid;
        uint8_t count;  // code points in `seq`
        uint8_t next;   // the next of them to hand out
        uint32_t seq[kMaxFoldedPerCodePoint];

        bool Decode(uint32_t* codePoint);
        bool Next(uint32_t* codePoint);
        // Cursors stepped from one start are at one place only when these
        // agree.
        bool At(const Cursor& other) const { return pos == other.pos && next == other.next; }
    };

    Cursor m_main;
    // The run of marks being handed out, class by class.
    Cursor m_runStart;
    Cursor m_runEnd;
    Cursor m_scan;
    uint32_t m_class = 0;
    bool m_inRun = false;
    bool m_valid = true;
};

// The folded code points of one code point: `out` gets 1 to
// kMaxFoldedPerCodePoint of them, the count is returned.
size_t FoldCodePoint(uint32_t codePoint, bool fold, uint32_t* out);

// The 22-bit name hash: CRC-32C (start 0xFFFFFFFF, no final inversion) over
// the folded code points as 32-bit little-endian words. A name that is not
// valid UTF-8 hashes to 0 with `valid` (may be null) false.
uint32_t ApfsNameHash(const char* utf8, size_t length, bool fold, bool* valid);

// The folded code points of a name. kErrInvalid for a name that is not
// valid UTF-8 or a null name of non-zero length; kErrMoreData when
// `capacity` code points do not hold them, `count` then getting the number
// needed (`out` may be null to ask for it).
Result FoldName(const char* utf8, size_t length, bool fold, uint32_t* out, size_t capacity,
                size_t* count);

// Whether two names are the same name to a lookup: equal folded forms. A
// name that is not valid UTF-8 equals only the same bytes.
bool FoldedNamesEqual(const char* a, size_t aLength, const char* b, size_t bLength, bool fold);

}  // namespace VOZD::apfs
