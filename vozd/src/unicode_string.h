// A counted 16-bit string for carrying names through the drivers. Names of
// up to 31 units live inside the object; longer ones in a heap buffer of
// the string's memory manager, or, without copying, in the caller's buffer.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/string.h"

namespace VOZD {

class CUnicodeString {
public:
    static constexpr uint32_t kInline = 32;  // units, the terminator included
    static constexpr uint64_t kWholeText = ~uint64_t{0};

    explicit CUnicodeString(api::IBaseMemoryManager* mm) : m_pMemMgr(mm) { m_inline[0] = 0; }
    ~CUnicodeString() { Release(); }
    CUnicodeString(const CUnicodeString&) = delete;
    CUnicodeString& operator=(const CUnicodeString&) = delete;

    // Sets the string from text of a string-manager kind (1, 2, 4, 8 or 16 in
    // the low five bits); kWholeText asks the string manager for the length.
    // 16-bit kinds without `copy` refer to the caller's buffer. kErrInvalid
    // for a null source, a length of 0 (the string is left empty), another
    // kind, or no string manager where one is needed; kErrNameTooLong past
    // 65535 units; kErrNoMemory; a conversion error as the manager gives it.
    // On any failure the string is empty.
    api::Result Init(uint8_t kind, const void* source, uint64_t length,
                     api::IBaseStringManager* strings, bool copy);
    // Copies `length` 16-bit units (a null source only with length 0).
    api::Result Init(const uint16_t* source, uint64_t length);

    // Returns an owned buffer and leaves the string empty.
    void Release();

    const uint16_t* Buffer() const { return m_pBuffer; }
    uint16_t* Buffer() { return m_pBuffer; }
    uint16_t Length() const { return m_length; }
    bool IsOwned() const { return m_owned != 0; }
    bool IsInline() const { return m_pBuffer == m_inline; }

private:
    void SetEmpty();
    // Storage for `length` units and a terminator: the current one when it is
    // the string's own and long enough, the inline one, or a new heap buffer.
    // Reports the buffer replaced in *old (to free after copying).
    uint16_t* Reserve(uint32_t length, uint16_t** old);
    api::Result Copy16(const uint16_t* source, uint32_t length);

    api::IBaseMemoryManager* m_pMemMgr;
    uint16_t* m_pBuffer = m_inline;
    uint16_t m_length = 0;
    uint8_t m_owned = 0;
    uint16_t m_inline[kInline];
};

}  // namespace VOZD
