// The engine's string manager: measuring, copying, comparing, searching,
// mask matching and converting strings of every kind.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/string.h"

namespace core {

// Upper case of a 16-bit unit as the file systems fold names: twelve ranges
// through a table, everything else unchanged.
uint16_t towupper(uint16_t c);

// Reference counted; keeps no other mutable state, so any thread may use it.
class StringManager final : public api::CMemBased<StringManager>, public api::IStringManager {
public:
    // Neither is owned; storage for temporary copies comes from mm.
    StringManager(api::IMemoryManager* mm, api::IBaseLog* log);

    uint64_t strlen(uint8_t kind, const void* text) override;
    uint16_t toupper(uint32_t c) override;
    int32_t stricmp(uint8_t kind, const void* a, const void* b) override;
    void* strchr(uint8_t kind, const void* text, uint32_t c) override;
    void* strrchr(uint8_t kind, const void* text, uint32_t c) override;
    int32_t Convert(uint8_t srcKind, const void* src, uint64_t length, uint8_t dstKind, void* dst,
                    uint64_t capacity, uint64_t* outLength) override;
    void Destroy() override;

    uint32_t AddRef() override;
    uint32_t Release() override;
    void strcpy(uint8_t kind, void* dst, const void* src) override;
    void strncpy(uint8_t kind, void* dst, const void* src, uint64_t n) override;
    void strcat(uint8_t kind, void* dst, const void* src) override;
    int32_t strcmp(uint8_t kind, const void* a, const void* b) override;
    int32_t strncmp(uint8_t kind, const void* a, const void* b, uint64_t n) override;
    int32_t strnicmp(uint8_t kind, const void* a, const void* b, uint64_t n) override;
    int32_t MatchMask(uint8_t kind, const void* text, const void* mask,
                      bool caseSensitive) override;
    int32_t MatchMask(uint8_t kind, const void* text, uint64_t length, const void* mask,
                      bool caseSensitive) override;
    int32_t CreateString(uint8_t kind, const void* text, uint64_t length,
                         api::IString** out) override;

private:
    ~StringManager() = default;

    int32_t Compare(uint8_t kind, const void* a, const void* b, uint64_t n, bool fold);
    void* Find(uint8_t kind, const void* text, uint32_t c, bool last);
    api::Result ConvertText(uint8_t srcKind, const void* src, uint64_t length, uint8_t dstKind,
                            void* dst, uint64_t capacity, uint64_t* outLength);
    api::Result Fail(api::Result code, int line);

    api::IBaseLog* m_log;
    uint32_t m_refs = 1;
};

}  // namespace core
