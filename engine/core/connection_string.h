// Connection strings: "key=value;" pairs naming devices, images and
// locations. Inside keys and values ";", "=", "\" and "@" are written as
// "@s", "@e", "@b" and "@@".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"

namespace core {

// A parsed connection string. Immutable after creation; AddRef and Release
// are plain counters and must not race on one list.
class IArgList {
public:
    virtual uint32_t AddRef() = 0;
    // At zero the list and its pairs go back to the memory manager.
    virtual uint32_t Release() = 0;
    virtual uint32_t GetNumberOfArgs() = 0;
    // Value of the first pair whose key equals `key` exactly, or null.
    virtual const char* GetArg(const char* key) = 0;
    // Stores the pair at `index` into the non-null outputs; past the end they
    // are left unchanged and false is returned.
    virtual bool GetArg(uint32_t index, const char** key, const char** value) = 0;

protected:
    virtual ~IArgList() = default;
};

class CArgList final : public IArgList, public api::CMemBased<CArgList> {
public:
    // One pair; key and value are unescaped, terminated copies from the
    // list's memory manager.
    struct Pair {
        char* key;
        char* value;
        Pair* next;
    };

    // Takes ownership of the chain starting at `first`.
    CArgList(api::ILog* log, api::IMemoryManager* mm, Pair* first);

    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetNumberOfArgs() override;
    const char* GetArg(const char* key) override;
    bool GetArg(uint32_t index, const char** key, const char** value) override;

    // Frees a chain of pairs (keys and values included) through `mm`.
    static void FreePairs(api::IBaseMemoryManager* mm, Pair* first);

private:
    ~CArgList() override;

    api::ILog* m_pLog;  // not owned
    uint32_t m_refCount = 1;
    Pair* m_pFirst;
};

// Parses `text` (null or empty gives an empty list) into a new list with
// count 1. `log` may be null. On failure `*out` is null and nothing is kept.
int32_t CreateArgList(api::ILog* log, api::IMemoryManager* mm, const char* text, IArgList** out);

// Length value meaning "up to the terminator".
inline constexpr uint32_t kToTerminator = 0xFFFFFFFF;

// Writes escaped key, "=", escaped value and ";" (no terminator) and returns
// the number of characters; a null buffer only counts, a null key or value
// is written as empty. Returns 0 (and writes nothing) when the result would
// not fit in 32 bits; a real result is at least 2.
uint32_t CreateArg(const char* key, const char* value, char* out);

// Escape and unescape `length` characters of `text` (or up to its
// terminator for kToTerminator) into `out`, or only count with a null out.
// No terminator is written. Str2Esc returns 0 and writes nothing when the
// escaped length would not fit in 32 bits.
uint32_t Str2Esc(const char* text, uint32_t length, char* out);
uint32_t Esc2Str(const char* text, uint32_t length, char* out);

// One character to its escape letter and back. True with the mapped
// character for the four escapable characters; otherwise the character is
// stored unchanged and false returned. A null out returns true.
bool Symbol2Esc(char symbol, char* letter);
bool Esc2Symbol(char letter, char* symbol);

// Secrets travel inside connection strings ("password", "password64",
// "uncpassword"); anything that writes a connection string or its pairs to a
// log or trace must pass them through the helpers below.

// Whether the values of `key` (unescaped) must never be shown: any key that
// contains "password" in any letter case.
bool IsSecretKey(const char* key);

// What stands in for a secret value.
inline constexpr char kRedactedValue[] = "***";

// Copies `text` with the value of every secret key replaced by
// kRedactedValue; the rest is kept as written. Works on malformed text too:
// pairs are cut at raw ";", and a pair with several raw "=" is masked from
// its first "=" when anything before its last "=" names a secret.
// `size` counts the terminator. Without a buffer, or with one too small,
// answers api::kErrBufferTooSmall and stores the needed size (terminator
// included) when `needed` is not null. A null text gives "".
int32_t RedactConnectionString(const char* text, char* buffer, uint32_t size, uint32_t* needed);

// The same into a terminated copy allocated from `mm` (release it with
// mm->Free); null when mm is null or the memory runs out.
char* CreateRedactedConnectionString(api::IMemoryManager* mm, const char* text);

}  // namespace core
