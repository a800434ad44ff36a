/*
 * Accepts a number only when the whole text is digits, and picks a text fit for the log, falling
 * back from a masked copy to the raw text or a placeholder.
 */
#include "key_values.h"

#include <cstring>

#include "core/connection_string.h"
#include "core/number_text.h"

namespace rwmgm {

bool ReadNumber(const char* text, uint32_t base, uint32_t width, uint64_t* out) {
    if (text == nullptr || out == nullptr || *text == '\0') {
        return false;
    }
    uint64_t value = 0;
    uint32_t used = core::ConvertASCIIToNumber(text, &value, base, width);
    // A count short of the full length means a stray character: "12x" has length 3 but only two
    // digits.
    if (used == 0 || used != std::strlen(text)) {
        return false;
    }
    *out = value;
    return true;
}

RedactedText::RedactedText(api::IMemoryManager* mm, const char* text) : m_pMemMgr(mm) {
    if (text == nullptr) {
        m_text = "";
        return;
    }
    m_pCopy = core::CreateRedactedConnectionString(mm, text);
    if (m_pCopy != nullptr) {
        m_text = m_pCopy;
    } else {
        m_text = std::strchr(text, '=') == nullptr ? text : "<connection string>";
    }
}

RedactedText::~RedactedText() {
    if (m_pCopy != nullptr) {
        m_pMemMgr->Free(m_pCopy);
    }
}

}  // namespace rwmgm
