#include "string_object.h"

#include <cstring>

#include "core/api/result.h"
#include "string_manager.h"
#include "unicode.h"

namespace core {
namespace {

constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

const uint16_t kEmpty[1] = {0};

uint64_t UnitSize(uint8_t kind) {
    const uint8_t base = kind & api::kStrKindMask;
    return base == api::kStrUtf16 || base == api::kStrUtf16Alt ? 2 : 1;
}

// A UTF-16 copy owned until the end of the scope.
class Units {
public:
    explicit Units(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~Units() {
        if (p != nullptr) {
            m_mm->Free(p);
        }
    }
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;

    // The text, or an empty one.
    const uint16_t* Text() const { return p != nullptr ? p : kEmpty; }

    uint16_t* p = nullptr;
    uint64_t n = 0;

private:
    api::IBaseMemoryManager* m_mm;
};

}  // namespace

tString::tString(api::IMemoryManager* mm, api::IStringManager* sm)
    : api::CMemBased<tString>(mm), m_sm(sm) {
    if (m_sm != nullptr) {
        m_sm->AddRef();
    }
}

void tString::Destroy() {
    if (m_buffer != nullptr && m_pMemMgr != nullptr) {
        m_pMemMgr->Free(m_buffer);
    }
    m_buffer = nullptr;
    if (m_sm != nullptr) {
        m_sm->Release();
    }
    delete this;
}

int32_t tString::GetUtf16(uint8_t kind, const void* text, uint64_t length, Case c, uint16_t** out,
                          uint64_t* outLength) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (out == nullptr) {
        return Code(api::kErrInvalid);
    }
    *out = nullptr;
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (length == 0) {
        return 0;
    }
    const uint8_t dstKind = api::kStrUtf16 | (c == Case::kUpper   ? api::kStrUpper
                                              : c == Case::kLower ? api::kStrLower
                                                                  : 0);
    uint64_t needed = 0;
    if (((kind | dstKind) & api::kStrCompose) != 0) {
        // Composition does not tell its size; it never exceeds the decomposition.
        if (length > UINT64_MAX / (2 * kMaxDecomposedUnits)) {
            return Code(api::kErrInvalid);
        }
        needed = kMaxDecomposedUnits * length;
    } else {
        const int32_t r = m_sm->Convert(kind, text, length, dstKind, nullptr, 0, &needed);
        if (r != Code(api::kErrBufferTooSmall)) {
            return r == 0 ? Code(api::kErrFailed) : r;
        }
    }
    if (needed >= SIZE_MAX / 2) {
        return Code(api::kErrNoMemory);
    }
    auto* buffer = static_cast<uint16_t*>(m_pMemMgr->Malloc((needed + 1) * 2, uint32_t{0}));
    if (buffer == nullptr) {
        return Code(api::kErrNoMemory);
    }
    uint64_t got = 0;
    const int32_t r = m_sm->Convert(kind, text, length, dstKind, buffer, needed + 1, &got);
    if (r != 0 || got == 0) {
        m_pMemMgr->Free(buffer);
        return r;
    }
    *out = buffer;
    if (outLength != nullptr) {
        *outLength = got;
    }
    return 0;
}

int32_t tString::GetUtf16(const api::IString& other, Case c, uint16_t** out,
                          uint64_t* outLength) const {
    return GetUtf16(api::kStrUtf16, other.StrBuffer(), other.StrLen(), c, out, outLength);
}

int32_t tString::Splice(uint64_t keep, const uint16_t* middle, uint64_t middleLen,
                        uint64_t resume) {
    const uint64_t length = keep + middleLen + (m_length - resume);
    uint16_t* buffer = nullptr;
    if (length != 0) {
        if (length >= SIZE_MAX / 2) {
            return Code(api::kErrNoMemory);
        }
        buffer = static_cast<uint16_t*>(m_pMemMgr->Malloc((length + 1) * 2, uint32_t{0}));
        if (buffer == nullptr) {
            return Code(api::kErrNoMemory);
        }
        if (keep != 0) {
            std::memcpy(buffer, m_buffer, keep * 2);
        }
        if (middleLen != 0) {
            std::memcpy(buffer + keep, middle, middleLen * 2);
        }
        if (m_length > resume) {
            std::memcpy(buffer + keep + middleLen, m_buffer + resume, (m_length - resume) * 2);
        }
        buffer[length] = 0;
    }
    if (m_buffer != nullptr) {
        m_pMemMgr->Free(m_buffer);
    }
    m_buffer = buffer;
    m_length = length;
    return 0;
}

int32_t tString::Init(uint8_t kind, const void* text, uint64_t length) {
    Units conv(m_pMemMgr);
    const int32_t r = GetUtf16(kind, text, length, Case::kNone, &conv.p, &conv.n);
    if (r != 0) {
        return r;
    }
    return Splice(0, conv.p, conv.n, m_length);
}

int32_t tString::Init(const api::IString& other) {
    if (&other == this) {
        return 0;
    }
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    return Splice(0, other.StrBuffer(), other.StrLen(), m_length);
}

int32_t tString::Init(const char* text) {
    return Init(api::kStrLocale2, text, text != nullptr ? std::strlen(text) : 0);
}

int32_t tString::operator=(const api::IString& other) {
    return Init(other);
}

int32_t tString::operator+=(const api::IString& other) {
    return Append(other);
}

int32_t tString::Append(uint8_t kind, const void* text) {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    return Append(kind, text, m_sm->strlen(kind, text));
}

int32_t tString::Append(uint8_t kind, const void* text, uint64_t length) {
    Units conv(m_pMemMgr);
    const int32_t r = GetUtf16(kind, text, length, Case::kNone, &conv.p, &conv.n);
    if (r != 0) {
        return r;
    }
    return Splice(m_length, conv.p, conv.n, m_length);
}

int32_t tString::Append(const api::IString& other) {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    return Splice(m_length, other.StrBuffer(), other.StrLen(), m_length);
}

namespace {
bool RangeFits(int64_t pos, int64_t count, uint64_t length) {
    return pos >= 0 && count >= 0 && static_cast<uint64_t>(pos) <= length &&
           static_cast<uint64_t>(count) <= length - static_cast<uint64_t>(pos);
}
}  // namespace

int32_t tString::Replace(int64_t pos, int64_t count, uint8_t kind, const void* text) {
    return ReplaceText(pos, count, kind, text, 0, 0, true);
}

int32_t tString::Replace(int64_t pos, int64_t count, uint8_t kind, int64_t offset, int64_t length,
                         const void* text) {
    return ReplaceText(pos, count, kind, text, offset, length, false);
}

int32_t tString::ReplaceText(int64_t pos, int64_t count, uint8_t kind, const void* text,
                             int64_t offset, int64_t length, bool whole) {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (!RangeFits(pos, count, m_length)) {
        return Code(api::kErrInvalid);
    }
    Units conv(m_pMemMgr);
    const int32_t r = GetUtf16(kind, text, m_sm->strlen(kind, text), Case::kNone, &conv.p, &conv.n);
    if (r != 0) {
        return r;
    }
    if (offset < 0 || static_cast<uint64_t>(offset) > conv.n) {
        return Code(api::kErrInvalid);
    }
    const uint64_t available = conv.n - static_cast<uint64_t>(offset);
    uint64_t take = available;
    if (!whole) {
        if (length < 0 || static_cast<uint64_t>(length) > available) {
            return Code(api::kErrInvalid);
        }
        take = static_cast<uint64_t>(length);
    }
    return Splice(static_cast<uint64_t>(pos), conv.Text() + offset, take,
                  static_cast<uint64_t>(pos + count));
}

int32_t tString::Replace(int64_t pos, int64_t count, const api::IString& other) {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (!RangeFits(pos, count, m_length)) {
        return Code(api::kErrInvalid);
    }
    return Splice(static_cast<uint64_t>(pos), other.StrBuffer(), other.StrLen(),
                  static_cast<uint64_t>(pos + count));
}

bool tString::operator==(const api::IString& other) const {
    // Two empty strings are equal, though Compare has no text to compare.
    if (IsEmpty() && other.IsEmpty()) {
        return true;
    }
    return Compare(other, true) == 0;
}

bool tString::operator!=(const api::IString& other) const {
    return !(*this == other);
}

uint16_t tString::operator[](int64_t index) const {
    if (m_buffer == nullptr || index < 0 || static_cast<uint64_t>(index) > m_length) {
        return 0;
    }
    return m_buffer[index];
}

bool tString::IsEmpty() const {
    return m_length == 0;
}

uint8_t tString::StrType() const {
    return api::kStrUtf16;
}

uint64_t tString::StrLen() const {
    return m_length;
}

uint64_t tString::BuffSize() const {
    return m_length == 0 ? 0 : 2 * m_length + 2;
}

uint64_t tString::BuffSize(uint8_t kind) const {
    if (m_length == 0 || !Ready()) {
        return 0;
    }
    uint64_t needed = 0;
    if (m_sm->Convert(api::kStrUtf16, m_buffer, m_length, kind, nullptr, 0, &needed) !=
        Code(api::kErrBufferTooSmall)) {
        return 0;
    }
    return (needed + 1) * UnitSize(kind);
}

const uint16_t* tString::StrBuffer() const {
    return m_buffer;
}

int32_t tString::CompareUnits(const uint16_t* text, uint64_t n, bool caseSensitive) const {
    const uint64_t m = m_length < n ? m_length : n;
    const uint16_t* mine = m_buffer;
    Units prefix(m_pMemMgr);
    if (m < m_length) {
        prefix.p = static_cast<uint16_t*>(m_pMemMgr->Malloc((m + 1) * 2, uint32_t{0}));
        if (prefix.p == nullptr) {
            return Code(api::kErrNoMemory);
        }
        std::memcpy(prefix.p, m_buffer, m * 2);
        prefix.p[m] = 0;
        mine = prefix.p;
    }
    return caseSensitive ? m_sm->strcmp(api::kStrUtf16, mine, text)
                         : m_sm->stricmp(api::kStrUtf16, mine, text);
}

int32_t tString::Compare(uint8_t kind, const void* text, bool caseSensitive) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    return Compare(kind, text, m_sm->strlen(kind, text), caseSensitive);
}

int32_t tString::Compare(uint8_t kind, const void* text, uint64_t n, bool caseSensitive) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (m_length == 0) {
        return Code(api::kErrNothing);
    }
    Units conv(m_pMemMgr);
    const int32_t r = GetUtf16(kind, text, n, Case::kNone, &conv.p, &conv.n);
    if (r != 0) {
        return r;
    }
    return CompareUnits(conv.Text(), n, caseSensitive);
}

int32_t tString::Compare(const api::IString& other, bool caseSensitive) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (m_length == 0) {
        return Code(api::kErrNothing);
    }
    const uint16_t* text = other.StrBuffer() != nullptr ? other.StrBuffer() : kEmpty;
    return CompareUnits(text, UINT64_MAX, caseSensitive);
}

int32_t tString::MatchUnits(const uint16_t* mask, uint64_t n, bool caseSensitive) const {
    const uint64_t m = m_length < n ? m_length : n;
    return m_sm->MatchMask(api::kStrUtf16, m_buffer, m, mask, caseSensitive);
}

int32_t tString::MatchMask(uint8_t kind, const void* mask, bool caseSensitive) const {
    return MatchMask(kind, mask, m_length, caseSensitive);
}

int32_t tString::MatchMask(uint8_t kind, const void* mask, uint64_t n, bool caseSensitive) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (m_length == 0) {
        return Code(api::kErrNothing);
    }
    if (mask == nullptr) {
        return Code(api::kErrInvalid);
    }
    Units conv(m_pMemMgr);
    const int32_t r = GetUtf16(kind, mask, m_sm->strlen(kind, mask), Case::kNone, &conv.p, &conv.n);
    if (r != 0) {
        return r;
    }
    return MatchUnits(conv.Text(), n, caseSensitive);
}

int32_t tString::MatchMask(const api::IString& other, bool caseSensitive) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (m_length == 0) {
        return Code(api::kErrNothing);
    }
    const uint16_t* mask = other.StrBuffer() != nullptr ? other.StrBuffer() : kEmpty;
    return MatchUnits(mask, m_length, caseSensitive);
}

int32_t tString::PosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos, bool backward) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (start < 0) {
        return Code(api::kErrInvalid);
    }
    if (m_length == 0 || static_cast<uint64_t>(start) >= m_length) {
        return Code(api::kErrNothing);
    }
    // The character is one unit of its kind.
    Units conv(m_pMemMgr);
    int32_t r;
    if (UnitSize(kind) == 2) {
        const uint16_t unit[2] = {static_cast<uint16_t>(c), 0};
        r = GetUtf16(kind, unit, 1, Case::kNone, &conv.p, &conv.n);
    } else {
        const char byte[2] = {static_cast<char>(c), 0};
        r = GetUtf16(kind, byte, 1, Case::kNone, &conv.p, &conv.n);
    }
    if (r != 0) {
        return r;
    }
    if (conv.n != 1) {
        return Code(api::kErrInvalid);
    }
    const uint16_t unit = conv.p[0];
    uint64_t i = static_cast<uint64_t>(start);
    if (backward) {
        while (i > 0 && m_buffer[i] != unit) {
            --i;
        }
    } else {
        while (i < m_length && m_buffer[i] != unit) {
            ++i;
        }
    }
    if (pos != nullptr) {
        *pos = static_cast<int64_t>(i);
    }
    return m_buffer[i] == unit ? 0 : Code(api::kErrNothing);
}

int32_t tString::FirstPosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos) const {
    return PosOf(kind, c, start, pos, false);
}

int32_t tString::LastPosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos) const {
    return PosOf(kind, c, start, pos, true);
}

int32_t tString::SearchUnits(const uint16_t* needle, uint64_t needleLen, bool caseSensitive,
                             int64_t start, int64_t* pos) const {
    if (needleLen == 0) {
        return Code(api::kErrInvalid);
    }
    auto unit = [caseSensitive](uint16_t u) { return caseSensitive ? u : towupper(u); };
    for (uint64_t i = static_cast<uint64_t>(start); needleLen <= m_length - i; ++i) {
        uint64_t k = 0;
        while (k < needleLen && unit(m_buffer[i + k]) == unit(needle[k])) {
            ++k;
        }
        if (k == needleLen) {
            if (pos != nullptr) {
                *pos = static_cast<int64_t>(i);
            }
            return 0;
        }
    }
    return Code(api::kErrNothing);
}

int32_t tString::Search(uint8_t kind, const void* text, bool caseSensitive, int64_t start,
                        int64_t* pos) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    return Search(kind, text, m_sm->strlen(kind, text), caseSensitive, start, pos);
}

int32_t tString::Search(uint8_t kind, const void* text, uint64_t n, bool caseSensitive,
                        int64_t start, int64_t* pos) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (m_length == 0 || start < 0 || static_cast<uint64_t>(start) >= m_length) {
        return Code(api::kErrNothing);
    }
    Units conv(m_pMemMgr);
    const int32_t r = GetUtf16(kind, text, m_sm->strlen(kind, text),
                               caseSensitive ? Case::kNone : Case::kUpper, &conv.p, &conv.n);
    if (r != 0) {
        return r;
    }
    return SearchUnits(conv.Text(), conv.n < n ? conv.n : n, caseSensitive, start, pos);
}

int32_t tString::Search(const api::IString& other, bool caseSensitive, int64_t start,
                        int64_t* pos) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (m_length == 0 || start < 0 || static_cast<uint64_t>(start) >= m_length) {
        return Code(api::kErrNothing);
    }
    const uint16_t* needle = other.StrBuffer() != nullptr ? other.StrBuffer() : kEmpty;
    return SearchUnits(needle, other.StrLen(), caseSensitive, start, pos);
}

int32_t tString::CopyTo(uint8_t kind, void* buffer, uint64_t size, uint64_t* outLength) const {
    return CopyTo(kind, buffer, size, outLength, 0, static_cast<int64_t>(m_length));
}

int32_t tString::CopyTo(uint8_t kind, void* buffer, uint64_t size, uint64_t* outLength,
                        int64_t start, int64_t count) const {
    if (!Ready()) {
        return Code(api::kErrNotInitialised);
    }
    if (buffer == nullptr || size == 0) {
        return Code(api::kErrInvalid);
    }
    std::memset(buffer, 0, size < 4 ? size : 4);
    if (!RangeFits(start, count, m_length)) {
        return Code(api::kErrInvalid);
    }
    const uint16_t* from = m_buffer != nullptr ? m_buffer + start : kEmpty;
    return m_sm->Convert(api::kStrUtf16, from, static_cast<uint64_t>(count), kind, buffer,
                         size / UnitSize(kind), outLength);
}

}  // namespace core
