// String objects: a UTF-16 text owned by the object, changed and read
// through the string manager's conversions.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "core/api/string.h"

namespace core {

class tString final : public api::CMemBased<tString>, public api::IString {
public:
    enum class Case { kNone, kUpper, kLower };

    // An empty string; holds a reference on sm for its lifetime.
    tString(api::IMemoryManager* mm, api::IStringManager* sm);
    tString(const tString&) = delete;
    tString& operator=(const tString&) = delete;

    int32_t Init(uint8_t kind, const void* text, uint64_t length);
    int32_t Init(const api::IString& other);
    // A zero-terminated text of the C-library locale.
    int32_t Init(const char* text);

    // A UTF-16 copy for the caller, allocated from this object's memory
    // manager (free it there); null with length 0 for an empty text.
    int32_t GetUtf16(uint8_t kind, const void* text, uint64_t length, Case c, uint16_t** out,
                     uint64_t* outLength) const;
    int32_t GetUtf16(const api::IString& other, Case c, uint16_t** out, uint64_t* outLength) const;

    void Destroy() override;
    int32_t operator=(const api::IString& other) override;
    int32_t operator+=(const api::IString& other) override;
    int32_t Append(uint8_t kind, const void* text) override;
    int32_t Append(uint8_t kind, const void* text, uint64_t length) override;
    int32_t Append(const api::IString& other) override;
    int32_t Replace(int64_t pos, int64_t count, uint8_t kind, const void* text) override;
    int32_t Replace(int64_t pos, int64_t count, uint8_t kind, int64_t offset, int64_t length,
                    const void* text) override;
    int32_t Replace(int64_t pos, int64_t count, const api::IString& other) override;
    bool operator==(const api::IString& other) const override;
    bool operator!=(const api::IString& other) const override;
    uint16_t operator[](int64_t index) const override;
    bool IsEmpty() const override;
    uint8_t StrType() const override;
    uint64_t StrLen() const override;
    uint64_t BuffSize() const override;
    uint64_t BuffSize(uint8_t kind) const override;
    const uint16_t* StrBuffer() const override;
    int32_t Compare(uint8_t kind, const void* text, bool caseSensitive) const override;
    int32_t Compare(uint8_t kind, const void* text, uint64_t n, bool caseSensitive) const override;
    int32_t Compare(const api::IString& other, bool caseSensitive) const override;
    int32_t MatchMask(uint8_t kind, const void* mask, bool caseSensitive) const override;
    int32_t MatchMask(uint8_t kind, const void* mask, uint64_t n,
                      bool caseSensitive) const override;
    int32_t MatchMask(const api::IString& other, bool caseSensitive) const override;
    int32_t FirstPosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos) const override;
    int32_t LastPosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos) const override;
    int32_t Search(uint8_t kind, const void* text, bool caseSensitive, int64_t start,
                   int64_t* pos) const override;
    int32_t Search(uint8_t kind, const void* text, uint64_t n, bool caseSensitive, int64_t start,
                   int64_t* pos) const override;
    int32_t Search(const api::IString& other, bool caseSensitive, int64_t start,
                   int64_t* pos) const override;
    int32_t CopyTo(uint8_t kind, void* buffer, uint64_t size, uint64_t* outLength) const override;
    int32_t CopyTo(uint8_t kind, void* buffer, uint64_t size, uint64_t* outLength, int64_t start,
                   int64_t count) const override;

private:
    ~tString() = default;

    bool Ready() const { return m_pMemMgr != nullptr && m_sm != nullptr; }
    // Installs prefix + middle + suffix as the new text; the old text stays
    // on failure.
    int32_t Splice(uint64_t keep, const uint16_t* middle, uint64_t middleLen, uint64_t resume);
    int32_t ReplaceText(int64_t pos, int64_t count, uint8_t kind, const void* text, int64_t offset,
                        int64_t length, bool whole);
    int32_t CompareUnits(const uint16_t* text, uint64_t n, bool caseSensitive) const;
    int32_t MatchUnits(const uint16_t* mask, uint64_t n, bool caseSensitive) const;
    int32_t SearchUnits(const uint16_t* needle, uint64_t needleLen, bool caseSensitive,
                        int64_t start, int64_t* pos) const;
    int32_t PosOf(uint8_t kind, uint32_t c, int64_t start, int64_t* pos, bool backward) const;

    api::IStringManager* m_sm;
    uint16_t* m_buffer = nullptr;
    uint64_t m_length = 0;
};

}  // namespace core
