/*
 * Keeps a UTF-16 string in one of three places: the object's inline array, a heap block it owns,
 * or a caller's buffer it only points to. m_owned is set only for the heap block and decides
 * whether Release frees it. One Init copies 16-bit text through Copy16 and Reserve; the other also
 * borrows such text or converts byte text with a string manager. A failed Init leaves the string
 * empty.
 */
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

constexpr uint64_t kMaxLength = 0xFFFF;

bool ByteKind(uint8_t k) {
    return k == api::kStrUtf8 || k == api::kStrLocale || k == api::kStrLocale2;
}

bool WideKind(uint8_t k) {
    return k == api::kStrUtf16 || k == api::kStrUtf16Alt;
}

}  // namespace

void CUnicodeString::SetEmpty() {
    m_pBuffer = m_inline;
    m_inline[0] = 0;
    m_length = 0;
    m_owned = 0;
}

void CUnicodeString::Release() {
    if (m_owned != 0 && m_pMemMgr != nullptr) {
        m_pMemMgr->Free(m_pBuffer);
    }
    SetEmpty();
}

// Finds room for `length` units and a terminator without changing the string, so the old
// characters stay readable during the copy. `old` receives the owned block that may have to be
// freed afterwards.
uint16_t* CUnicodeString::Reserve(uint32_t length, uint16_t** old) {
    *old = nullptr;
    const bool own = m_pBuffer == m_inline || m_owned != 0;
    // Capacity is not recorded, so the current length is the only size known to fit. A borrowed
    // buffer is not written to.
    if (own && length <= m_length) {
        return m_pBuffer;
    }
    if (m_owned != 0) {
        *old = m_pBuffer;
    }
    if (length < kInline) {
        return m_inline;
    }
    if (m_pMemMgr == nullptr) {
        return nullptr;
    }
    return static_cast<uint16_t*>(m_pMemMgr->Malloc(size_t{length} * 2 + 2, uint32_t{0}));
}

api::Result CUnicodeString::Copy16(const uint16_t* source, uint32_t length) {
    uint16_t* old = nullptr;
    uint16_t* to = Reserve(length, &old);
    if (to == nullptr) {
        Release();
        return api::kErrNoMemory;
    }
    // The source may be this string's own characters.
    for (uint32_t i = 0; i < length; ++i) {
        to[i] = source[i];
    }
    to[length] = 0;
    const bool owned = to != m_inline && (to != m_pBuffer || m_owned != 0);
    // Freed only after the copy, since the source may lie in this block.
    if (old != nullptr && old != to) {
        m_pMemMgr->Free(old);
    }
    m_pBuffer = to;
    m_length = static_cast<uint16_t>(length);
    m_owned = owned ? 1 : 0;
    return api::kOk;
}

api::Result CUnicodeString::Init(const uint16_t* source, uint64_t length) {
    if (length == 0) {
        Release();
        return api::kOk;
    }
    if (source == nullptr) {
        Release();
        return api::kErrInvalid;
    }
    if (length > kMaxLength) {
        Release();
        return api::kErrNameTooLong;
    }
    return Copy16(source, static_cast<uint32_t>(length));
}

api::Result CUnicodeString::Init(uint8_t kind, const void* source, uint64_t length,
                                 api::IBaseStringManager* strings, bool copy) {
    // Empties the string first, so here the source must not lie in this string's own buffer.
    Release();
    const uint8_t k = kind & api::kStrKindMask;
    if (source == nullptr || length == 0 || !(ByteKind(k) || WideKind(k))) {
        return api::kErrInvalid;
    }
    if (length == kWholeText) {
        if (strings == nullptr) {
            return api::kErrInvalid;
        }
        length = strings->strlen(kind, source);
        if (length == 0) {
            return api::kErrInvalid;
        }
    }
    if (length > kMaxLength) {
        return api::kErrNameTooLong;
    }
    if (WideKind(k)) {
        if (!copy) {
            // The caller's buffer must stay alive while the string points to it, and no terminator
            // is added.
            m_pBuffer = static_cast<uint16_t*>(const_cast<void*>(source));
            m_length = static_cast<uint16_t>(length);
            return api::kOk;
        }
        return Copy16(static_cast<const uint16_t*>(source), static_cast<uint32_t>(length));
    }
    if (strings == nullptr) {
        return api::kErrInvalid;
    }
    // A byte of the source never makes more than one 16-bit unit in the
    // kinds the string manager converts, so `length` units are room enough.
    uint16_t* to = m_inline;
    if (length >= kInline) {
        if (m_pMemMgr == nullptr) {
            return api::kErrNoMemory;
        }
        to = static_cast<uint16_t*>(m_pMemMgr->Malloc(size_t(length) * 2 + 2, uint32_t{0}));
        if (to == nullptr) {
            return api::kErrNoMemory;
        }
    }
    uint64_t units = 0;
    api::Result r = strings->Convert(kind, source, length, api::kStrUtf16, to, length + 1, &units);
    // More units than `length` would put the terminator outside the buffer.
    if (r == api::kOk && units > length) {
        r = api::kErrInconsistent;
    }
    if (r != api::kOk) {
        if (to != m_inline) {
            m_pMemMgr->Free(to);
        }
        SetEmpty();
        return r;
    }
    to[units] = 0;
    // Conversion can shrink text, such as 40 bytes of two-byte characters to 20 units. If the
    // result fits, it moves inline with its terminator and the block is freed.
    if (to != m_inline && units < kInline) {
        for (uint64_t i = 0; i <= units; ++i) {
            m_inline[i] = to[i];
        }
        m_pMemMgr->Free(to);
        to = m_inline;
    }
    m_pBuffer = to;
    m_length = static_cast<uint16_t>(units);
    m_owned = to != m_inline ? 1 : 0;
    return api::kOk;
}

}  // namespace VOZD
