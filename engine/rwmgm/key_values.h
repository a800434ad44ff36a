// Reading the values of connection-string keys, and writing texts that may
// hold a connection string into a log without its secrets.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"

namespace rwmgm {

// A whole value of decimal (base 10) or hexadecimal (base 16) digits that
// fits `width` bytes. False for an empty text, any other character or an
// overflow, so that "disknum=x" never reads as disk 0.
bool ReadNumber(const char* text, uint32_t base, uint32_t width, uint64_t* out);

// Holds a copy of `text` with every secret value masked, for tracing; the
// text itself when the copy cannot be made and it holds no "=", else a
// placeholder.
class RedactedText {
public:
    RedactedText(api::IMemoryManager* mm, const char* text);
    ~RedactedText();
    RedactedText(const RedactedText&) = delete;
    RedactedText& operator=(const RedactedText&) = delete;

    const char* c_str() const { return m_text; }

private:
    api::IMemoryManager* m_pMemMgr;
    char* m_pCopy = nullptr;
    const char* m_text;
};

}  // namespace rwmgm
