#include "connection_string.h"

#include <cstring>
#include <limits>

#include "core/api/result.h"

namespace core {

namespace {

constexpr int32_t kInvalid = static_cast<int32_t>(api::kErrInvalid);
constexpr int32_t kNoMemory = static_cast<int32_t>(api::kErrNoMemory);
constexpr int32_t kTooSmall = static_cast<int32_t>(api::kErrBufferTooSmall);
constexpr size_t kRedactedLength = sizeof(kRedactedValue) - 1;

size_t SpanLength(const char* text, uint32_t length) {
    if (text == nullptr) {
        return 0;
    }
    return length == kToTerminator ? std::strlen(text) : length;
}

// Escaped length of n characters; writes them when out is not null.
size_t Escape(const char* text, size_t n, char* out) {
    size_t written = 0;
    for (size_t i = 0; i < n; ++i) {
        char letter;
        if (Symbol2Esc(text[i], &letter)) {
            if (out != nullptr) {
                out[written] = '@';
                out[written + 1] = letter;
            }
            written += 2;
        } else {
            if (out != nullptr) {
                out[written] = text[i];
            }
            ++written;
        }
    }
    return written;
}

// Unescaped length of n characters; writes them when out is not null. An
// unknown escape stands for its letter; a lone "@" at the end is dropped.
size_t Unescape(const char* text, size_t n, char* out) {
    size_t written = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '@') {
            if (i + 1 == n) {
                break;
            }
            Esc2Symbol(text[++i], &c);
        }
        if (out != nullptr) {
            out[written] = c;
        }
        ++written;
    }
    return written;
}

// Unescaped, terminated copy of n characters from mm, or null.
char* UnescapedCopy(api::IMemoryManager* mm, const char* text, size_t n) {
    // The unescaped text is never longer than the escaped one.
    auto* copy = static_cast<char*>(mm->Malloc(n + 1, uint32_t{0}));
    if (copy != nullptr) {
        copy[Unescape(text, n, copy)] = '\0';
    }
    return copy;
}

void LogError(api::ILog* log, int32_t code, int line, const char* text) {
    if (log != nullptr) {
        log->Error(code, __FILE__, static_cast<uint64_t>(line), "%s", text);
    }
}

// Cuts the pairs of a non-empty text into a chain at *tail. Escapes are
// decoded only after the cut, so a raw ";" or "=" always separates.
int32_t ParsePairs(api::ILog* log, api::IMemoryManager* mm, const char* text,
                   CArgList::Pair** tail) {
    const char* p = text;
    while (*p != '\0') {
        auto* pair = static_cast<CArgList::Pair*>(mm->Malloc(sizeof(CArgList::Pair), uint32_t{0}));
        if (pair == nullptr) {
            LogError(log, kNoMemory, __LINE__, "Cannot allocate memory for key/value pair.");
            return kNoMemory;
        }
        *pair = CArgList::Pair{nullptr, nullptr, nullptr};
        *tail = pair;

        const char* keyEnd = p;
        while (*keyEnd != '\0' && *keyEnd != '=') {
            if (*keyEnd == ';') {
                return kInvalid;  // ";" in a key, or an empty pair
            }
            ++keyEnd;
        }
        pair->key = UnescapedCopy(mm, p, static_cast<size_t>(keyEnd - p));
        if (pair->key == nullptr) {
            LogError(log, kNoMemory, __LINE__, "Cannot allocate memory for name of the key.");
            return kNoMemory;
        }
        if (*keyEnd == '\0') {
            return kInvalid;  // a pair without "="
        }

        const char* value = keyEnd + 1;
        const char* valueEnd = value;
        while (*valueEnd != '\0' && *valueEnd != ';') {
            if (*valueEnd == '=') {
                return kInvalid;  // a second "=" in the pair
            }
            ++valueEnd;
        }
        pair->value = UnescapedCopy(mm, value, static_cast<size_t>(valueEnd - value));
        if (pair->value == nullptr) {
            LogError(log, kNoMemory, __LINE__, "Cannon allocate memory for value of the key.");
            return kNoMemory;
        }

        tail = &pair->next;
        p = *valueEnd == ';' ? valueEnd + 1 : valueEnd;
    }
    return 0;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char kSecretWord[] = "password";
constexpr size_t kSecretWordLength = sizeof(kSecretWord) - 1;

// Whether n characters contain kSecretWord in any letter case; with
// `escaped` they are decoded first, as the parser would.
bool ContainsSecretWord(const char* text, size_t n, bool escaped) {
    char last[kSecretWordLength] = {};
    size_t seen = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (escaped && c == '@') {
            if (i + 1 == n) {
                break;
            }
            Esc2Symbol(text[++i], &c);
        }
        std::memmove(last, last + 1, kSecretWordLength - 1);
        last[kSecretWordLength - 1] = Lower(c);
        if (++seen >= kSecretWordLength && std::memcmp(last, kSecretWord, kSecretWordLength) == 0) {
            return true;
        }
    }
    return false;
}

// Redacted length of text (without terminator); writes it when out is not
// null.
size_t Redact(const char* text, char* out) {
    size_t written = 0;
    auto put = [&](const char* from, size_t n) {
        if (out != nullptr) {
            std::memcpy(out + written, from, n);
        }
        written += n;
    };
    const char* p = text;
    while (*p != '\0') {
        const char* end = p;
        const char* eq = nullptr;
        const char* lastEq = nullptr;
        while (*end != '\0' && *end != ';') {
            if (*end == '=') {
                eq = eq == nullptr ? end : eq;
                lastEq = end;
            }
            ++end;
        }
        // The key is judged decoded ("pass@word" is "password" to the
        // parser). A malformed pair with several "=" is judged on all but
        // its last part, so a secret cannot hide behind a stray "=".
        if (eq != nullptr && ContainsSecretWord(p, static_cast<size_t>(lastEq - p), true)) {
            put(p, static_cast<size_t>(eq - p) + 1);
            put(kRedactedValue, kRedactedLength);
        } else {
            put(p, static_cast<size_t>(end - p));
        }
        if (*end == ';') {
            put(end, 1);
            ++end;
        }
        p = end;
    }
    return written;
}

}  // namespace

CArgList::CArgList(api::ILog* log, api::IMemoryManager* mm, Pair* first)
    : api::CMemBased<CArgList>(mm), m_pLog(log), m_pFirst(first) {}

CArgList::~CArgList() {
    FreePairs(m_pMemMgr, m_pFirst);
}

void CArgList::FreePairs(api::IBaseMemoryManager* mm, Pair* first) {
    while (first != nullptr) {
        Pair* next = first->next;
        mm->Free(first->key);
        mm->Free(first->value);
        mm->Free(first);
        first = next;
    }
}

uint32_t CArgList::AddRef() {
    return ++m_refCount;
}

uint32_t CArgList::Release() {
    uint32_t count = --m_refCount;
    if (count == 0) {
        delete this;
    }
    return count;
}

uint32_t CArgList::GetNumberOfArgs() {
    uint32_t n = 0;
    for (const Pair* p = m_pFirst; p != nullptr; p = p->next) {
        ++n;
    }
    return n;
}

const char* CArgList::GetArg(const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    for (const Pair* p = m_pFirst; p != nullptr; p = p->next) {
        if (std::strcmp(p->key, key) == 0) {
            return p->value;
        }
    }
    return nullptr;
}

bool CArgList::GetArg(uint32_t index, const char** key, const char** value) {
    const Pair* p = m_pFirst;
    for (uint32_t i = 0; p != nullptr && i < index; ++i) {
        p = p->next;
    }
    if (p == nullptr) {
        return false;
    }
    if (key != nullptr) {
        *key = p->key;
    }
    if (value != nullptr) {
        *value = p->value;
    }
    return true;
}

int32_t CreateArgList(api::ILog* log, api::IMemoryManager* mm, const char* text, IArgList** out) {
    if (mm == nullptr || out == nullptr) {
        LogError(log, kInvalid, __LINE__, "CreateArgList invalid parameters.");
        return kInvalid;
    }
    *out = nullptr;

    CArgList::Pair* first = nullptr;
    if (text != nullptr) {
        int32_t rc = ParsePairs(log, mm, text, &first);
        if (rc != 0) {
            CArgList::FreePairs(mm, first);
            return rc;
        }
    }
    CArgList* list = api::MemNew<CArgList>(mm, log, mm, first);
    if (list == nullptr) {
        LogError(log, kNoMemory, __LINE__, "Cannot allocate memory for argument parser.");
        CArgList::FreePairs(mm, first);
        return kNoMemory;
    }
    *out = list;
    return 0;
}

uint32_t CreateArg(const char* key, const char* value, char* out) {
    if (key == nullptr) {
        key = "";
    }
    if (value == nullptr) {
        value = "";
    }
    size_t keyLength = std::strlen(key);
    size_t valueLength = std::strlen(value);
    size_t escapedKey = Escape(key, keyLength, nullptr);
    size_t escapedValue = Escape(value, valueLength, nullptr);
    constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
    if (escapedKey > kMax - 2 || escapedValue > kMax - 2 - escapedKey) {
        return 0;
    }
    if (out != nullptr) {
        Escape(key, keyLength, out);
        out[escapedKey] = '=';
        Escape(value, valueLength, out + escapedKey + 1);
        out[escapedKey + 1 + escapedValue] = ';';
    }
    return static_cast<uint32_t>(escapedKey + escapedValue + 2);
}

uint32_t Str2Esc(const char* text, uint32_t length, char* out) {
    size_t n = SpanLength(text, length);
    size_t escaped = Escape(text, n, nullptr);
    if (escaped > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    if (out != nullptr) {
        Escape(text, n, out);
    }
    return static_cast<uint32_t>(escaped);
}

uint32_t Esc2Str(const char* text, uint32_t length, char* out) {
    size_t n = SpanLength(text, length);
    // Never longer than its input; only a text read up to its terminator can
    // exceed 32 bits.
    size_t plain = Unescape(text, n, out);
    return plain > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(plain);
}

bool Symbol2Esc(char symbol, char* letter) {
    if (letter == nullptr) {
        return true;
    }
    switch (symbol) {
        case ';':
            *letter = 's';
            return true;
        case '=':
            *letter = 'e';
            return true;
        case '\\':
            *letter = 'b';
            return true;
        case '@':
            *letter = '@';
            return true;
        default:
            *letter = symbol;
            return false;
    }
}

bool Esc2Symbol(char letter, char* symbol) {
    if (symbol == nullptr) {
        return true;
    }
    switch (letter) {
        case 's':
            *symbol = ';';
            return true;
        case 'e':
            *symbol = '=';
            return true;
        case 'b':
            *symbol = '\\';
            return true;
        case '@':
            *symbol = '@';
            return true;
        default:
            *symbol = letter;
            return false;
    }
}

bool IsSecretKey(const char* key) {
    return key != nullptr && ContainsSecretWord(key, std::strlen(key), false);
}

int32_t RedactConnectionString(const char* text, char* buffer, uint32_t size, uint32_t* needed) {
    if (text == nullptr) {
        text = "";
    }
    size_t length = Redact(text, nullptr);
    if (length >= std::numeric_limits<uint32_t>::max()) {
        return kInvalid;
    }
    auto total = static_cast<uint32_t>(length + 1);
    if (needed != nullptr) {
        *needed = total;
    }
    if (buffer == nullptr || size < total) {
        return kTooSmall;
    }
    Redact(text, buffer);
    buffer[length] = '\0';
    return 0;
}

char* CreateRedactedConnectionString(api::IMemoryManager* mm, const char* text) {
    if (mm == nullptr) {
        return nullptr;
    }
    if (text == nullptr) {
        text = "";
    }
    size_t length = Redact(text, nullptr);
    auto* copy = static_cast<char*>(mm->Malloc(length + 1, uint32_t{0}));
    if (copy != nullptr) {
        Redact(text, copy);
        copy[length] = '\0';
    }
    return copy;
}

}  // namespace core
