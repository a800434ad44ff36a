/*
 * Measures, copies, compares, searches, matches and converts texts whose kind byte holds an
 * encoding and, in its top three bits, options. Conversion goes through UTF-16: SourceToUtf16
 * checks and widens the source, then WriteUtf16 writes it in the destination kind; mask matching
 * and caseless byte searches reuse these steps. Temporary copies come from the object's memory
 * manager and are freed on scope exit. Locale kinds depend on the C library's current locale. A
 * separate helper class at the end gives byte or UTF-16 text as a readable C string, with a
 * message in place of text it cannot produce.
 */
#include "string_manager.h"

#include <iconv.h>
#include <bit>
#include <cctype>
#include <cstring>
#include <cwchar>

#include "base/byte_order.h"
#include "core/api/result.h"
#include "string_object.h"
#include "unicode.h"

namespace core {
namespace {

#include "upcase_table.inc"

// "UTF-16LE" and "UTF-32LE" stand for the units as they lie in memory.
static_assert(std::endian::native == std::endian::little);
// iconv reads and writes wchar_t arrays as UTF-32LE below, which works only with four-byte units.
static_assert(sizeof(wchar_t) == 4);

using api::Result;

// The option bits of a kind byte; ConvertText collects them from both the source and the
// destination kind.
constexpr uint8_t kOptions = 0xE0;

// Strips the options. The helpers below compare against plain kinds, so a raw kind byte with an
// option set would match none of them.
uint8_t Base(uint8_t kind) {
    return kind & api::kStrKindMask;
}
bool IsWide(uint8_t base) {
    return base == api::kStrUtf16 || base == api::kStrUtf16Alt;
}
bool IsLocale(uint8_t base) {
    return base == api::kStrLocale || base == api::kStrLocale2;
}
// Lengths and capacities are counted in units; this factor turns them into bytes for memmove and
// memcmp.
uint64_t UnitSize(uint8_t base) {
    return IsWide(base) ? 2 : 1;
}

// Units before the terminator, at most max.
uint64_t BoundedLen(uint8_t base, const void* text, uint64_t max) {
    // Null counts as empty, so a length can be taken before the pointer is checked, as the shorter
    // MatchMask does.
    if (text == nullptr) {
        return 0;
    }
    uint64_t n = 0;
    if (IsWide(base)) {
        const auto* p = static_cast<const uint16_t*>(text);
        while (n < max && p[n] != 0) {
            ++n;
        }
    } else {
        const auto* p = static_cast<const uint8_t*>(text);
        while (n < max && p[n] != 0) {
            ++n;
        }
    }
    return n;
}

// A block from a memory manager, freed when it goes out of scope.
template <class T>
class Block {
public:
    explicit Block(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~Block() { Reset(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Drops any earlier block first. A zero count fails, and so does one whose byte size would not
    // fit size_t. Callers ask for one unit more than the text, so an empty text still gets a block
    // for its terminator.
    bool Alloc(uint64_t count) {
        Reset();
        if (m_mm == nullptr || count == 0 || count > SIZE_MAX / sizeof(T)) {
            return false;
        }
        m_p = static_cast<T*>(m_mm->Malloc(static_cast<size_t>(count * sizeof(T)), uint32_t{0}));
        return m_p != nullptr;
    }
    void Reset() {
        if (m_p != nullptr) {
            m_mm->Free(m_p);
            m_p = nullptr;
        }
    }
    T* Get() const { return m_p; }

private:
    api::IBaseMemoryManager* m_mm;
    T* m_p = nullptr;
};

// A text as UTF-16 units: the caller's own or a converted copy.
struct Utf16Text {
    explicit Utf16Text(api::IBaseMemoryManager* mm) : owned(mm) {}
    // Equal to owned.Get() once a private copy exists. That comparison decides whether the units
    // may be changed in place or belong to the caller.
    const uint16_t* units = nullptr;
    uint64_t count = 0;
    Block<uint16_t> owned;
};

// One unit maps to one unit, so the count holds and the work can be done in place. A zero unit
// ends it early.
void FoldUnits(uint16_t* units, uint64_t count) {
    for (uint64_t i = 0; i < count && units[i] != 0; ++i) {
        units[i] = towupper(units[i]);
    }
}

// Goes from locale bytes to wchar_t with the C library, then from UTF-32 to UTF-16 with iconv. The
// result is stored in out->owned and units points there.
Result LocaleToUtf16(api::IBaseMemoryManager* mm, const char* src, uint64_t length,
                     Utf16Text* out) {
    const uint64_t n = BoundedLen(api::kStrUtf8, src, length);
    Block<char> text(mm);
    // mbsrtowcs reads up to a zero byte, which a source limited by length may not have, so it
    // works on a terminated copy.
    if (!text.Alloc(n + 1)) {
        return api::kErrNoMemory;
    }
    std::memcpy(text.Get(), src, n);
    text.Get()[n] = 0;

    std::mbstate_t state{};
    const char* p = text.Get();
    // With a null destination this only counts the wide characters; -1 reports a byte sequence the
    // locale does not accept.
    const size_t wn = std::mbsrtowcs(nullptr, &p, 0, &state);
    if (wn == static_cast<size_t>(-1)) {
        return api::kErrFailed;
    }
    Block<wchar_t> wide(mm);
    if (!wide.Alloc(wn + 1)) {
        return api::kErrNoMemory;
    }
    // The second pass has to start again from the initial shift state and the start of the text.
    state = std::mbstate_t{};
    p = text.Get();
    if (std::mbsrtowcs(wide.Get(), &p, wn + 1, &state) != wn) {
        return api::kErrFailed;
    }
    // A character above U+FFFF takes two units, so 2 * wn is the worst case; the extra unit is for
    // the terminator.
    if (!out->owned.Alloc(2 * wn + 1)) {
        return api::kErrNoMemory;
    }
    iconv_t cd = iconv_open("UTF-16LE", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return api::kErrFailed;
    }
    char* in = reinterpret_cast<char*>(wide.Get());
    size_t inLeft = wn * 4;
    char* outp = reinterpret_cast<char*>(out->owned.Get());
    // Covers 2 * wn units in bytes and leaves out the terminator's slot, so iconv cannot fill it.
    const size_t outSize = wn * 4;
    size_t outLeft = outSize;
    const size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || inLeft != 0) {
        return api::kErrFailed;
    }
    // For "A" followed by U+1F600, wn is 2 and outSize 8. iconv writes 2 + 4 bytes and leaves 2,
    // so count is (8 - 2) / 2 = 3.
    out->count = (outSize - outLeft) / 2;
    out->owned.Get()[out->count] = 0;
    out->units = out->owned.Get();
    return api::kOk;
}

// The multibyte text is sized exactly, so multi-byte locales work too.
Result Utf16ToLocale(api::IBaseMemoryManager* mm, const uint16_t* units, uint64_t count,
                     Block<char>* out, uint64_t* outLen) {
    Block<wchar_t> wide(mm);
    // A unit yields at most one wide character, and a surrogate pair yields one for two units, so
    // count + 1 is enough.
    if (!wide.Alloc(count + 1)) {
        return api::kErrNoMemory;
    }
    iconv_t cd = iconv_open("UTF-32LE", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return api::kErrFailed;
    }
    char* in = reinterpret_cast<char*>(const_cast<uint16_t*>(units));
    size_t inLeft = count * 2;
    char* outp = reinterpret_cast<char*>(wide.Get());
    const size_t outSize = count * 4;
    size_t outLeft = outSize;
    const size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    // An unpaired surrogate ends here, as iconv rejects it or leaves it unread.
    if (r == static_cast<size_t>(-1) || inLeft != 0) {
        return api::kErrFailed;
    }
    wide.Get()[(outSize - outLeft) / 4] = 0;

    std::mbstate_t state{};
    const wchar_t* p = wide.Get();
    // Counting pass. A character that the locale cannot express gives -1 and fails the whole
    // conversion instead of being replaced.
    const size_t mn = std::wcsrtombs(nullptr, &p, 0, &state);
    if (mn == static_cast<size_t>(-1)) {
        return api::kErrFailed;
    }
    if (!out->Alloc(mn + 1)) {
        return api::kErrNoMemory;
    }
    state = std::mbstate_t{};
    p = wide.Get();
    if (std::wcsrtombs(out->Get(), &p, mn + 1, &state) != mn) {
        return api::kErrFailed;
    }
    *outLen = mn;
    return api::kOk;
}

// Validates the source and gives it as UTF-16, upper-cased on request.
Result SourceToUtf16(api::IBaseMemoryManager* mm, uint8_t srcKind, const void* src, uint64_t length,
                     bool upper, Utf16Text* out) {
    const uint8_t base = Base(srcKind);
    if (src == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    if (base == api::kStrUtf8) {
        const char* text = static_cast<const char*>(src);
        uint64_t n = 0;
        // A given length past a zero byte is refused.
        if (GetUtf16Len(text, length, &n) != api::kOk || n < length) {
            return api::kErrInvalid;
        }
        // UTF-8 needs no more UTF-16 units than it has bytes, so one unit per byte plus a
        // terminator is enough.
        if (!out->owned.Alloc(n + 1)) {
            return api::kErrNoMemory;
        }
        if (Utf8ToUtf16(text, n, out->owned.Get(), &out->count, n + 1) != api::kOk) {
            return api::kErrInvalid;
        }
        out->units = out->owned.Get();
    } else if (base == api::kStrUtf16) {
        const auto* units = static_cast<const uint16_t*>(src);
        uint64_t bytes = 0;
        // Called for its verdict on the surrogates; the byte count is not used.
        if (GetUtf8Len(units, length, &bytes) != api::kOk) {
            return api::kErrInvalid;
        }
        // No copy is made: units still points into the caller's text, which must stay alive as
        // long as out is used.
        out->units = units;
        out->count = BoundedLen(base, units, length);
    } else if (base == api::kStrUtf16Alt) {
        return api::kErrNotImplemented;
    } else if (IsLocale(base)) {
        const Result r = LocaleToUtf16(mm, static_cast<const char*>(src), length, out);
        if (r != api::kOk) {
            return r;
        }
    } else {
        return api::kErrInvalid;
    }
    if (upper) {
        // Only a UTF-16 source gets here without a copy. Folding writes in place, so the units are
        // copied first and the caller's text stays unchanged.
        if (out->units != out->owned.Get()) {
            if (!out->owned.Alloc(out->count + 1)) {
                return api::kErrNoMemory;
            }
            std::memcpy(out->owned.Get(), out->units, out->count * 2);
            out->owned.Get()[out->count] = 0;
            out->units = out->owned.Get();
        }
        FoldUnits(out->owned.Get(), out->count);
    }
    return api::kOk;
}

// Hands the size back along with the error code, so a caller can allocate and try again.
Result TooSmall(uint64_t* outLength, uint64_t needed) {
    if (outLength != nullptr) {
        *outLength = needed;
    }
    return api::kErrBufferTooSmall;
}

// Writes UTF-16 units in the destination kind (options ignored).
Result WriteUtf16(api::IBaseMemoryManager* mm, uint8_t dstKind, const uint16_t* units,
                  uint64_t count, void* dst, uint64_t capacity, uint64_t* outLength) {
    const uint8_t base = Base(dstKind);
    if (base == api::kStrUtf16) {
        // A null destination is a length query and reports the count without the terminator. A
        // buffer that is too short reports the capacity it would need, terminator included. The
        // other kinds below follow the same rule.
        if (dst == nullptr) {
            return TooSmall(outLength, count);
        }
        if (capacity < count + 1) {
            return TooSmall(outLength, count + 1);
        }
        auto* out = static_cast<uint16_t*>(dst);
        // A UTF-16 source is passed on without a copy, so source and destination may overlap;
        // memmove allows that.
        std::memmove(out, units, count * 2);
        out[count] = 0;
    } else if (base == api::kStrUtf8) {
        uint64_t len = 0;
        if (GetUtf8Len(units, count, &len) != api::kOk) {
            return api::kErrInvalid;
        }
        if (dst == nullptr) {
            return TooSmall(outLength, len);
        }
        if (capacity < len + 1) {
            return TooSmall(outLength, len + 1);
        }
        uint64_t written = 0;
        const Result r = Utf16ToUtf8(units, count, static_cast<char*>(dst), &written, capacity);
        if (r != api::kOk) {
            return api::kErrInvalid;
        }
        // From here count holds the length in destination units, which outLength reports without
        // the terminator.
        count = written;
    } else if (IsLocale(base)) {
        Block<char> text(mm);
        uint64_t len = 0;
        // The locale length is known only after converting, so even a length query does the full
        // work and may run out of memory.
        const Result r = Utf16ToLocale(mm, units, count, &text, &len);
        if (r != api::kOk) {
            return r;
        }
        if (dst == nullptr) {
            return TooSmall(outLength, len);
        }
        if (capacity < len + 1) {
            return TooSmall(outLength, len + 1);
        }
        // The extra byte is the terminator that wcsrtombs has already written.
        std::memcpy(dst, text.Get(), len + 1);
        count = len;
    } else {
        return api::kErrInvalid;
    }
    if (outLength != nullptr) {
        *outLength = count;
    }
    return api::kOk;
}

// Upper-cases a byte text of kind 1, 8 or 16 through UTF-16.
Result FoldByteText(api::IBaseMemoryManager* mm, uint8_t base, const char* text, uint64_t length,
                    Block<char>* out, uint64_t* outLen) {
    Utf16Text wide(mm);
    Result r = SourceToUtf16(mm, base, text, length, true, &wide);
    if (r != api::kOk) {
        return r;
    }
    uint64_t needed = 0;
    // A null destination turns this into a length query, whose expected answer is
    // kErrBufferTooSmall. kOk would mean that nothing was measured, so it becomes a failure.
    r = WriteUtf16(mm, base, wide.units, wide.count, nullptr, 0, &needed);
    if (r != api::kErrBufferTooSmall) {
        return r == api::kOk ? api::kErrFailed : r;
    }
    if (!out->Alloc(needed + 1)) {
        return api::kErrNoMemory;
    }
    // The upper-cased text may differ in byte length from the source, so outLen has to be used
    // instead of length.
    return WriteUtf16(mm, base, wide.units, wide.count, out->Get(), needed + 1, outLen);
}

// "*" any run of units, "?" one unit. Backtracks only to the last "*", so
// the cost stays at text length times mask length.
bool MatchUnits(const uint16_t* text, uint64_t tn, const uint16_t* mask, uint64_t mn) {
    uint64_t ti = 0;
    uint64_t mi = 0;
    // UINT64_MAX means that no "*" has been met, so a mismatch is final.
    uint64_t starMi = UINT64_MAX;
    uint64_t starTi = 0;
    while (ti < tn) {
        // Tested before the literal comparison; otherwise a "*" in the text would use up the
        // mask's "*" as an ordinary unit.
        if (mi < mn && mask[mi] == u'*') {
            starMi = mi++;
            starTi = ti;
        } else if (mi < mn && (mask[mi] == u'?' || mask[mi] == text[ti])) {
            ++ti;
            ++mi;
        } else if (starMi != UINT64_MAX) {
            // Lets the last "*" take one unit more and tries again. With text "abcb" and mask
            // "a*b", the "b" at index 1 uses up the mask too early; the retries at 2 and 3 then
            // fail on "c" and match the final "b".
            mi = starMi + 1;
            ti = ++starTi;
        } else {
            return false;
        }
    }
    // Stars left over at the end match an empty run.
    while (mi < mn && mask[mi] == u'*') {
        ++mi;
    }
    return mi == mn;
}

// Packs up to four bytes with the first one lowest, the form in which Find receives a UTF-8
// character: C3 A9 becomes 0xA9C3. Near the end of the text only the remaining bytes are read.
uint32_t PackUtf8(const uint8_t* p, uint64_t avail) {
    return static_cast<uint32_t>(base::LoadLeN(p, avail < 4 ? static_cast<size_t>(avail) : 4));
}

}  // namespace

// Looks one UTF-16 unit up in the range table and returns it unchanged when no range holds it.
// Units below "a" skip the table, as ASCII has no lower-case letters there.
uint16_t towupper(uint16_t c) {
    if (c < 0x61) {
        return c;
    }
    for (const UpcaseRange& r : kUpcaseRanges) {
        // Stopping here relies on the ranges being in ascending order.
        if (c < r.first) {
            break;
        }
        if (c <= r.last) {
            return r.values[c - r.first];
        }
    }
    return c;
}

StringManager::StringManager(api::IMemoryManager* mm, api::IBaseLog* log)
    : api::CMemBased<StringManager>(mm), m_log(log) {}

// Returns the code it was given, so a caller can log and return in one expression. Without a log
// it only passes the code through.
Result StringManager::Fail(Result code, int line) {
    if (m_log != nullptr) {
        m_log->Error(static_cast<int32_t>(code), __FILE__, static_cast<uint64_t>(line));
    }
    return code;
}

uint32_t StringManager::AddRef() {
    return ++m_refs;
}

// The count is returned from a local, because m_refs no longer exists after the delete.
uint32_t StringManager::Release() {
    const uint32_t refs = --m_refs;
    if (refs == 0) {
        delete this;
    }
    return refs;
}

// Gives up one reference; the object lives on while others remain.
void StringManager::Destroy() {
    Release();
}

uint64_t StringManager::strlen(uint8_t kind, const void* text) {
    return BoundedLen(Base(kind), text, UINT64_MAX);
}

uint16_t StringManager::toupper(uint32_t c) {
    return towupper(static_cast<uint16_t>(c));
}

// The destination must have room for the text and its terminator, as no capacity is passed. An
// unknown kind copies nothing.
void StringManager::strcpy(uint8_t kind, void* dst, const void* src) {
    const uint8_t base = Base(kind);
    if (dst == nullptr || src == nullptr ||
        (base != api::kStrUtf8 && !IsWide(base) && !IsLocale(base))) {
        return;
    }
    const uint64_t unit = UnitSize(base);
    std::memmove(dst, src, (strlen(base, src) + 1) * unit);
}

// Writes exactly n units and pads with zeros: "abc" with n = 5 gives three letters and two zeros.
// With n = 2 it gives "ab" and no terminator.
void StringManager::strncpy(uint8_t kind, void* dst, const void* src, uint64_t n) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    const uint8_t base = Base(kind);
    const uint64_t unit = UnitSize(base);
    const uint64_t len = BoundedLen(base, src, n);
    auto* out = static_cast<uint8_t*>(dst);
    std::memmove(out, src, len * unit);
    std::memset(out + len * unit, 0, (n - len) * unit);
}

// Both lengths are taken before any byte moves, so a text can even be appended to itself if the
// room is there.
void StringManager::strcat(uint8_t kind, void* dst, const void* src) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    const uint8_t base = Base(kind);
    const uint64_t unit = UnitSize(base);
    auto* end = static_cast<uint8_t*>(dst) + strlen(base, dst) * unit;
    std::memmove(end, src, (strlen(base, src) + 1) * unit);
}

// Serves the four public comparisons and returns -1, 0 or 1. At most n units of each text count,
// and a terminator ends a text earlier.
int32_t StringManager::Compare(uint8_t kind, const void* a, const void* b, uint64_t n, bool fold) {
    // Two null texts are equal in a plain comparison, but with folding a null first text is
    // smaller whatever the second one is.
    if (fold) {
        if (a == nullptr) {
            return -1;
        }
        if (b == nullptr) {
            return 1;
        }
    } else {
        if (a == nullptr || b == nullptr) {
            return a == b ? 0 : a == nullptr ? -1 : 1;
        }
    }
    const uint8_t base = Base(kind);
    const bool wide = IsWide(base);
    const uint64_t unit = UnitSize(base);
    const uint64_t la = BoundedLen(base, a, n);
    const uint64_t lb = BoundedLen(base, b, n);
    // Declared outside the folding branch, because pa and pb point into these copies until the end
    // of the method.
    Block<uint8_t> ca(m_pMemMgr);
    Block<uint8_t> cb(m_pMemMgr);
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    if (fold) {
        auto foldCopy = [&](Block<uint8_t>& copy, const uint8_t* src, uint64_t len) -> bool {
            if (!copy.Alloc((len + 1) * unit)) {
                Fail(api::kErrNoMemory, __LINE__);
                return false;
            }
            if (wide) {
                auto* dst = reinterpret_cast<uint16_t*>(copy.Get());
                const auto* s = reinterpret_cast<const uint16_t*>(src);
                for (uint64_t i = 0; i < len; ++i) {
                    dst[i] = towupper(s[i]);
                }
            } else {
                for (uint64_t i = 0; i < len; ++i) {
                    // The byte is read as unsigned, since std::toupper is undefined for negative
                    // values other than EOF.
                    copy.Get()[i] = static_cast<uint8_t>(std::toupper(src[i]));
                }
            }
            return true;
        };
        // Running out of memory must not look like equality, so a failed copy answers -1 or 1
        // instead of 0.
        if (!foldCopy(ca, pa, la)) {
            return -1;
        }
        if (!foldCopy(cb, pb, lb)) {
            return 1;
        }
        pa = ca.Get();
        pb = cb.Get();
    }
    // Byte order, not unit order: 16-bit units compare by their bytes in memory.
    const uint64_t common = (la < lb ? la : lb) * unit;
    // Units 0x0100 and 0x0002 lie in memory as 00 01 and 02 00, so 0x0100 sorts first.
    if (common != 0) {
        const int c = std::memcmp(pa, pb, common);
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // When one text is the start of the other, the shorter one is smaller.
    return la == lb ? 0 : la < lb ? -1 : 1;
}

int32_t StringManager::strcmp(uint8_t kind, const void* a, const void* b) {
    // Any of the three option bits makes the kind at least 0x20 and turns folding on.
    return Compare(kind, a, b, UINT64_MAX, kind >= 0x20);
}

int32_t StringManager::strncmp(uint8_t kind, const void* a, const void* b, uint64_t n) {
    return Compare(kind, a, b, n, kind >= 0x20);
}

int32_t StringManager::stricmp(uint8_t kind, const void* a, const void* b) {
    return Compare(kind, a, b, UINT64_MAX, true);
}

int32_t StringManager::strnicmp(uint8_t kind, const void* a, const void* b, uint64_t n) {
    return Compare(kind, a, b, n, true);
}

// Returns a pointer into the caller's text, or null. The kind decides how c is read: one UTF-16
// unit, one UTF-8 character packed with its first byte lowest, or a single locale byte.
void* StringManager::Find(uint8_t kind, const void* text, uint32_t c, bool last) {
    if (text == nullptr) {
        return nullptr;
    }
    const uint8_t base = Base(kind);
    // Needs one of the two highest option bits; 0x20 alone does not fold here, although it does in
    // strcmp.
    const bool fold = kind >= 0x40;
    const uint64_t len = strlen(base, text);
    if (len == 0) {
        return nullptr;
    }
    if (IsWide(base)) {
        uint16_t u = static_cast<uint16_t>(c);
        // Searching for the terminator finds nothing, unlike strchr in the C library.
        if (u == 0) {
            return nullptr;
        }
        if (fold) {
            u = towupper(u);
        }
        const auto* t = static_cast<const uint16_t*>(text);
        const uint16_t* found = nullptr;
        for (uint64_t i = 0; i < len; ++i) {
            if ((fold ? towupper(t[i]) : t[i]) == u) {
                found = t + i;
                // For the last match the loop runs on, and later hits overwrite found.
                if (!last) {
                    break;
                }
            }
        }
        return const_cast<uint16_t*>(found);
    }

    const char* bytes = static_cast<const char*>(text);
    const uint8_t* hay = reinterpret_cast<const uint8_t*>(bytes);
    uint64_t hayLen = len;
    Block<char> folded(m_pMemMgr);
    if (fold) {
        // The text and the searched character are folded by the same helper, so their bytes can be
        // compared directly.
        if (FoldByteText(m_pMemMgr, base, bytes, len, &folded, &hayLen) != api::kOk) {
            return nullptr;
        }
        hay = reinterpret_cast<const uint8_t*>(folded.Get());
    }
    uint64_t found = UINT64_MAX;
    if (base == api::kStrUtf8) {
        uint8_t ch[4];
        base::StoreLe32(ch, c);
        int charLen = GetUtf8CharLen(c);
        if (charLen < 0 || ch[0] == 0) {
            return nullptr;
        }
        if (fold) {
            Block<char> up(m_pMemMgr);
            uint64_t upLen = 0;
            // The folded character replaces the original in ch, so a result longer than four bytes
            // has to be refused before the copy.
            if (FoldByteText(m_pMemMgr, base, reinterpret_cast<const char*>(ch), charLen, &up,
                             &upLen) != api::kOk ||
                upLen == 0 || upLen > 4) {
                return nullptr;
            }
            std::memcpy(ch, up.Get(), upLen);
            charLen = static_cast<int>(upLen);
        }
        // Steps by whole characters, so a match cannot start in the middle of a sequence.
        for (uint64_t i = 0; i < hayLen;) {
            const int n = GetUtf8CharLen(PackUtf8(hay + i, hayLen - i));
            // A malformed or cut-off sequence ends the search with null, even if a match was
            // already found for strrchr.
            if (n < 0 || static_cast<uint64_t>(n) > hayLen - i) {
                return nullptr;
            }
            if (n == charLen && std::memcmp(hay + i, ch, n) == 0) {
                found = i;
                if (!last) {
                    break;
                }
            }
            i += n;
        }
    } else {
        uint8_t b = static_cast<uint8_t>(c);
        if (b == 0) {
            return nullptr;
        }
        if (fold) {
            const char one[2] = {static_cast<char>(b), 0};
            Block<char> up(m_pMemMgr);
            uint64_t upLen = 0;
            // Only a byte that is a whole character, with a one-byte upper-case form, can be
            // searched for without case.
            if (FoldByteText(m_pMemMgr, base, one, 1, &up, &upLen) != api::kOk || upLen != 1) {
                return nullptr;
            }
            b = static_cast<uint8_t>(up.Get()[0]);
        }
        for (uint64_t i = 0; i < hayLen; ++i) {
            if (hay[i] == b) {
                found = i;
                if (!last) {
                    break;
                }
            }
        }
    }
    // The offset found in an upper-cased copy points into the caller's text.
    if (found >= len) {
        // UINT64_MAX, the mark for no match, ends up here as well.
        return nullptr;
    }
    return const_cast<char*>(bytes + found);
}

void* StringManager::strchr(uint8_t kind, const void* text, uint32_t c) {
    return Find(kind, text, c, false);
}

void* StringManager::strrchr(uint8_t kind, const void* text, uint32_t c) {
    return Find(kind, text, c, true);
}

int32_t StringManager::MatchMask(uint8_t kind, const void* text, const void* mask,
                                 bool caseSensitive) {
    return MatchMask(kind, text, strlen(kind, text), mask, caseSensitive);
}

// Returns 0 for a match and kErrNothing for none. Null arguments and an empty text are errors
// instead, so callers must compare with 0 and not treat the result as a boolean.
int32_t StringManager::MatchMask(uint8_t kind, const void* text, uint64_t length, const void* mask,
                                 bool caseSensitive) {
    if (text == nullptr || length == 0 || mask == nullptr) {
        return static_cast<int32_t>(api::kErrInvalid);
    }
    const uint8_t base = Base(kind);
    if (base == api::kStrUtf16Alt) {
        return static_cast<int32_t>(api::kErrNotImplemented);
    }
    Utf16Text t(m_pMemMgr);
    Utf16Text m(m_pMemMgr);
    // UTF-16 is matched where it lies, without validation. Since "?" stands for one unit, a
    // character stored as a surrogate pair needs two of them.
    if (base == api::kStrUtf16) {
        t.units = static_cast<const uint16_t*>(text);
        t.count = BoundedLen(base, text, length);
        m.units = static_cast<const uint16_t*>(mask);
        m.count = strlen(base, mask);
    } else {
        Result r = SourceToUtf16(m_pMemMgr, base, text, length, false, &t);
        if (r == api::kOk) {
            r = SourceToUtf16(m_pMemMgr, base, mask, strlen(base, mask), false, &m);
        }
        if (r != api::kOk) {
            // Only lack of memory is logged; other codes go back to the caller unlogged.
            return static_cast<int32_t>(r == api::kErrNoMemory ? Fail(r, __LINE__) : r);
        }
    }
    if (kind >= 0x40 || !caseSensitive) {
        auto fold = [&](Utf16Text& s) -> bool {
            // UTF-16 input still belongs to the caller and has to be copied before it is folded in
            // place; converted text is already a private copy.
            if (s.units != s.owned.Get()) {
                if (!s.owned.Alloc(s.count + 1)) {
                    Fail(api::kErrNoMemory, __LINE__);
                    return false;
                }
                std::memcpy(s.owned.Get(), s.units, s.count * 2);
                s.owned.Get()[s.count] = 0;
                s.units = s.owned.Get();
            }
            FoldUnits(s.owned.Get(), s.count);
            return true;
        };
        // No memory counts as no match.
        if (!fold(t)) {
            return 1;
        }
        if (!fold(m)) {
            return -1;
        }
    }
    // The length was not zero, but a zero unit at the start still makes the text empty. An empty
    // mask matches nothing.
    if (t.count == 0 || m.count == 0) {
        return static_cast<int32_t>(api::kErrNothing);
    }
    return MatchUnits(t.units, t.count, m.units, m.count) ? 0
                                                          : static_cast<int32_t>(api::kErrNothing);
}

// length counts source units and capacity counts destination units, terminator included. Options
// are checked first; composing takes its own path, and the rest is one SourceToUtf16 and one
// WriteUtf16.
Result StringManager::ConvertText(uint8_t srcKind, const void* src, uint64_t length,
                                  uint8_t dstKind, void* dst, uint64_t capacity,
                                  uint64_t* outLength) {
    // Empty input is settled before the kinds and src are checked. It needs a real buffer for the
    // terminator, so a length query with a null destination is refused here.
    if (length == 0) {
        if (dst == nullptr || capacity == 0) {
            return api::kErrInvalid;
        }
        if (IsWide(Base(dstKind))) {
            *static_cast<uint16_t*>(dst) = 0;
        } else {
            *static_cast<uint8_t*>(dst) = 0;
        }
        if (outLength != nullptr) {
            *outLength = 0;
        }
        return api::kOk;
    }
    if (src == nullptr || Base(srcKind) == 0 || Base(dstKind) == 0) {
        return api::kErrInvalid;
    }
    // An option set on either side applies to the whole conversion.
    const uint8_t options = (srcKind | dstKind) & kOptions;
    if ((options & (api::kStrLower | api::kStrUpper)) == (api::kStrLower | api::kStrUpper)) {
        return api::kErrInvalid;
    }
    if ((options & api::kStrLower) != 0 || Base(srcKind) == api::kStrUtf16Alt) {
        return api::kErrNotImplemented;
    }
    const bool upper = (options & api::kStrUpper) != 0;

    if ((options & api::kStrCompose) != 0) {
        const uint8_t dstBase = Base(dstKind);
        const uint8_t srcBase = Base(srcKind);
        if ((dstBase != api::kStrUtf8 && dstBase != api::kStrUtf16) ||
            (srcBase != api::kStrUtf8 && srcBase != api::kStrUtf16)) {
            return api::kErrInvalid;
        }
        Utf16Text text(m_pMemMgr);
        // The plain kind is passed and upper is false: the case is changed only after composing,
        // by the second ConvertText call.
        Result r = SourceToUtf16(m_pMemMgr, srcBase, src, length, false, &text);
        if (r != api::kOk) {
            return r == api::kErrNoMemory ? Fail(r, __LINE__) : r;
        }
        // Sized for the longest decomposition, so valid text never overflows here.
        Block<uint16_t> decomposed(m_pMemMgr);
        const uint64_t room = kMaxDecomposedUnits * text.count + 1;
        if (!decomposed.Alloc(room)) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        // Text is fully decomposed before it is composed, so input that mixes both forms gives a
        // uniform result.
        uint64_t dn = 0;
        if (UnicodeNormalization::UnicodeDecompress(text.units, text.count, decomposed.Get(), &dn,
                                                    room)) {
            return 1;
        }
        if (dstBase == api::kStrUtf16 && !upper) {
            // Zero capacity makes the overflow test below succeed, so a null destination answers 1
            // and outLength stays untouched. This path gives no length query.
            if (dst == nullptr) {
                capacity = 0;
            }
            uint64_t cn = 0;
            // Overflow answers 1; an exact fit would leave no terminator, so
            // it counts as overflow too.
            if (UnicodeNormalization::UnicodeCompress(decomposed.Get(), dn,
                                                      static_cast<uint16_t*>(dst), &cn, capacity) ||
                cn >= capacity) {
                return 1;
            }
            if (outLength != nullptr) {
                *outLength = cn;
            }
            return api::kOk;
        }
        Block<uint16_t> composed(m_pMemMgr);
        // Composing joins characters and does not lengthen the text, so dn units and a terminator
        // are enough.
        if (!composed.Alloc(dn + 1)) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        uint64_t cn = 0;
        if (UnicodeNormalization::UnicodeCompress(decomposed.Get(), dn, composed.Get(), &cn,
                                                  dn + 1)) {
            return 1;
        }
        // The compose option is cleared from the destination kind, so this call takes the plain
        // path and cannot recurse again. It also applies upper-casing and reports sizes in the
        // usual way.
        return ConvertText(api::kStrUtf16 | (upper ? api::kStrUpper : 0), composed.Get(), cn,
                           static_cast<uint8_t>(dstKind & ~api::kStrCompose), dst, capacity,
                           outLength);
    }

    // For the two UTF-8 bytes of U+00E9 going to UTF-16, a null destination reports 1, a capacity
    // of 1 reports 2, and a capacity of 2 succeeds with length 1.
    Utf16Text text(m_pMemMgr);
    Result r = SourceToUtf16(m_pMemMgr, srcKind, src, length, upper, &text);
    if (r == api::kOk) {
        r = WriteUtf16(m_pMemMgr, dstKind, text.units, text.count, dst, capacity, outLength);
    }
    // Bad input and short buffers are ordinary answers for the caller and are not logged.
    if (r == api::kErrNoMemory || r == api::kErrFailed) {
        Fail(r, __LINE__);
    }
    return r;
}

int32_t StringManager::Convert(uint8_t srcKind, const void* src, uint64_t length, uint8_t dstKind,
                               void* dst, uint64_t capacity, uint64_t* outLength) {
    return static_cast<int32_t>(
        ConvertText(srcKind, src, length, dstKind, dst, capacity, outLength));
}

int32_t StringManager::CreateString(uint8_t kind, const void* text, uint64_t length,
                                    api::IString** out) {
    if (out == nullptr) {
        return static_cast<int32_t>(api::kErrInvalid);
    }
    *out = nullptr;
    auto* s = api::MemNew<tString>(m_pMemMgr, m_pMemMgr, this);
    if (s == nullptr) {
        return static_cast<int32_t>(Fail(api::kErrNoMemory, __LINE__));
    }
    const int32_t r = s->Init(kind, text, length);
    // The half-built string is destroyed here and *out stays null; the caller receives the pointer
    // only after Init has succeeded.
    if (r != 0) {
        s->Destroy();
        return r;
    }
    *out = s;
    return 0;
}

}  // namespace core

// ---------------------------------------------------------------------------
// api::ToUtf8

namespace api {

namespace {
const char kNoMemory[] = "ToUtf8::No memory";
const char kCannotConvert[] = "ToUtf8::Can't convert";
// Bounds the scan of UTF-16 text that comes without a length; anything after 1024 units is cut
// off.
constexpr uint64_t kUnitsWithoutLength = 1024;
}  // namespace

// m_text ends up pointing at the caller's bytes, at a constant or at m_buffer. Only m_buffer is
// freed, so in the first case the caller's text must outlive this object. Failures show up as
// message text, not as an error code.
ToUtf8::ToUtf8(IBaseMemoryManager* mm, uint8_t kind, const void* text, uint64_t length,
               bool lengthGiven)
    : m_mm(mm) {
    if (text == nullptr) {
        return;
    }
    if (lengthGiven && length == 0) {
        m_text = "";
        return;
    }
    const uint8_t base = kind & kStrKindMask;
    if (base == kStrUtf8 || base == kStrLocale || base == kStrLocale2) {
        // Without a length the bytes are taken to be terminated and are used in place.
        if (!lengthGiven) {
            m_text = static_cast<const char*>(text);
            return;
        }
        const char* bytes = static_cast<const char*>(text);
        uint64_t n = 0;
        while (n < length && bytes[n] != 0) {
            ++n;
        }
        // A text given with a length may lack a terminator, so it is copied to add one.
        m_buffer = m_mm != nullptr ? static_cast<char*>(m_mm->Malloc(n + 1, uint32_t{0})) : nullptr;
        if (m_buffer == nullptr) {
            m_text = kNoMemory;
            return;
        }
        std::memcpy(m_buffer, bytes, n);
        m_buffer[n] = 0;
        m_text = m_buffer;
        return;
    }
    if (base != kStrUtf16 && base != kStrUtf16Alt) {
        m_text = kCannotConvert;
        return;
    }
    const auto* units = static_cast<const uint16_t*>(text);
    const uint64_t max = lengthGiven ? length : kUnitsWithoutLength;
    uint64_t n = 0;
    while (n < max && units[n] != 0) {
        ++n;
    }
    uint64_t bytes = 0;
    if (core::GetUtf8Len(units, n, &bytes) != kOk) {
        m_text = kCannotConvert;
        return;
    }
    m_buffer = m_mm != nullptr ? static_cast<char*>(m_mm->Malloc(bytes + 1, uint32_t{0})) : nullptr;
    if (m_buffer == nullptr) {
        m_text = kNoMemory;
        return;
    }
    uint64_t written = 0;
    if (core::Utf16ToUtf8(units, n, m_buffer, &written, bytes + 1) != kOk) {
        // m_buffer stays set although m_text does not use it; the destructor still frees it.
        m_text = kCannotConvert;
        return;
    }
    m_text = m_buffer;
}

ToUtf8::~ToUtf8() {
    // A buffer exists only if m_mm was not null, so the manager needs no check of its own.
    if (m_buffer != nullptr) {
        m_mm->Free(m_buffer);
    }
}

}  // namespace api
