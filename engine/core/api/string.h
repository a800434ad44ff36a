// String manager and string object interfaces. Text travels as raw buffers
// tagged with a kind byte: the low five bits give the kind, the top three
// bits are options of a conversion.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace api {

enum StringKind : uint8_t {
    kStrUtf8 = 1,
    kStrUtf16 = 2,     // 16-bit units in memory order
    kStrUtf16Alt = 4,  // a second 16-bit kind; never a conversion source
    kStrLocale = 8,    // multibyte text of the C-library locale
    kStrLocale2 = 16,  // handled exactly like kStrLocale
};

inline constexpr uint8_t kStrKindMask = 0x1F;
inline constexpr uint8_t kStrCompose = 0x20;  // normalise the result to composed form
inline constexpr uint8_t kStrLower = 0x40;    // refused
inline constexpr uint8_t kStrUpper = 0x80;    // upper-case the result

class IString;

// The part handed to file-system drivers. Lengths count units of the kind
// (bytes, or 16-bit units for kinds 2 and 4) without the terminator.
class IBaseStringManager {
public:
    virtual uint64_t strlen(uint8_t kind, const void* text) = 0;
    virtual uint16_t toupper(uint32_t c) = 0;
    // -1, 0 or 1; always case-insensitive.
    virtual int32_t stricmp(uint8_t kind, const void* a, const void* b) = 0;
    // A kind 1 character is packed with its first byte in the low byte.
    virtual void* strchr(uint8_t kind, const void* text, uint32_t c) = 0;
    virtual void* strrchr(uint8_t kind, const void* text, uint32_t c) = 0;
    // Capacity and out length in units of the destination kind. Without a
    // destination, or with one too small, answers kErrBufferTooSmall and
    // stores the needed length.
    virtual int32_t Convert(uint8_t srcKind, const void* src, uint64_t length, uint8_t dstKind,
                            void* dst, uint64_t capacity, uint64_t* outLength) = 0;
    // Drops the caller's reference.
    virtual void Destroy() = 0;

protected:
    ~IBaseStringManager() = default;
};

class IStringManager : public IBaseStringManager {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual void strcpy(uint8_t kind, void* dst, const void* src) = 0;
    // Fills the rest of n units with zeros; writes no terminator when the
    // source has n units or more.
    virtual void strncpy(uint8_t kind, void* dst, const void* src, uint64_t n) = 0;
    virtual void strcat(uint8_t kind, void* dst, const void* src) = 0;
    // Case-insensitive when the kind carries any option bit.
    virtual int32_t strcmp(uint8_t kind, const void* a, const void* b) = 0;
    virtual int32_t strncmp(uint8_t kind, const void* a, const void* b, uint64_t n) = 0;
    virtual int32_t strnicmp(uint8_t kind, const void* a, const void* b, uint64_t n) = 0;
    // 0 on a match, kErrNothing otherwise; "?" is one unit, "*" any run.
    virtual int32_t MatchMask(uint8_t kind, const void* text, const void* mask,
                              bool caseSensitive) = 0;
    virtual int32_t MatchMask(uint8_t kind, const void* text, uint64_t length, const void* mask,
                              bool caseSensitive) = 0;
    virtual int32_t CreateString(uint8_t kind, const void* text, uint64_t length,
                                 IString** out) = 0;

protected:
    ~IStringManager() = default;
};

// A UTF-16 text owned by the object. Positions and counts are in units.
class IString {
public:
    virtual void Destroy() = 0;
    virtual int32_t operator=(const IString& other) = 0;
    virtual int32_t operator+=(const IString& other) = 0;
    virtual int32_t Append(uint8_t kind, const void* text) = 0;
    virtual int32_t Append(uint8_t kind, const void* text, uint64_t length) = 0;
    virtual int32_t Append(const IString& other) = 0;
    virtual int32_t Replace(int64_t pos, int64_t count, uint8_t kind, const void* text) = 0;
    // Replaces count units at pos by `length` units of the converted text,
    // taken from its unit `offset` on.
    virtual int32_t Replace(int64_t pos, int64_t count, uint8_t kind, int64_t offset,
                            int64_t length, const void* text) = 0;
    virtual int32_t Replace(int64_t pos, int64_t count, const IString& other) = 0;
    virtual bool operator==(const IString& other) const = 0;
    virtual bool operator!=(const IString& other) const = 0;
    // The unit at index, the terminator at StrLen(), else 0.
    virtual uint16_t operator[](int64_t index) const = 0;
    virtual bool IsEmpty() const = 0;
    virtual uint8_t StrType() const = 0;
    virtual uint64_t StrLen() const = 0;
    // Bytes of a UTF-16 copy with terminator, 0 when empty.
    virtual uint64_t BuffSize() const = 0;
    // Bytes of a copy in that kind with terminator, 0 when it cannot be told.
    virtual uint64_t BuffSize(uint8_t kind) const = 0;
    virtual const uint16_t* StrBuffer() const = 0;
    virtual int32_t Compare(uint8_t kind, const void* text, bool caseSensitive) const = 0;
    // Compares the first min(StrLen(), n) units with n units of the text.
    virtual int32_t Compare(uint8_t kind, const void* text, uint64_t n,
                            bool caseSensitive) const = 0;
    virtual int32_t Compare(const IString& other, bool caseSensitive) const = 0;
    virtual int32_t MatchMask(uint8_t kind, const void* mask, bool caseSensitive) const = 0;
    // Matches the first n units against the mask.
    virtual int32_t MatchMask(uint8_t kind, const void* mask, uint64_t n,
                              bool caseSensitive) const = 0;
    virtual int32_t MatchMask(const IString& other, bool caseSensitive) const = 0;
    virtual int32_t FirstPosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos) const = 0;
    virtual int32_t LastPosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos) const = 0;
    virtual int32_t Search(uint8_t kind, const void* text, bool caseSensitive, int64_t start,
                           int64_t* pos) const = 0;
    virtual int32_t Search(uint8_t kind, const void* text, uint64_t n, bool caseSensitive,
                           int64_t start, int64_t* pos) const = 0;
    virtual int32_t Search(const IString& other, bool caseSensitive, int64_t start,
                           int64_t* pos) const = 0;
    // size in bytes; out length in units of the kind.
    virtual int32_t CopyTo(uint8_t kind, void* buffer, uint64_t size,
                           uint64_t* outLength) const = 0;
    virtual int32_t CopyTo(uint8_t kind, void* buffer, uint64_t size, uint64_t* outLength,
                           int64_t start, int64_t count) const = 0;

protected:
    ~IString() = default;
};

// A UTF-8 text of any kind for one log call. The buffer it may need comes
// from mm; without one the text is "ToUtf8::No memory".
class ToUtf8 {
public:
    ToUtf8(IBaseMemoryManager* mm, uint8_t kind, const void* text, uint64_t length,
           bool lengthGiven);
    ~ToUtf8();
    ToUtf8(const ToUtf8&) = delete;
    ToUtf8& operator=(const ToUtf8&) = delete;

    // Null when the text was null.
    const char* Text() const { return m_text; }

private:
    IBaseMemoryManager* m_mm;
    const char* m_text = nullptr;
    char* m_buffer = nullptr;
};

}  // namespace api
