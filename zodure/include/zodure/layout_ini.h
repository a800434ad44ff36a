// The engine settings record and its text file "layout.ini". The message
// library links this same reader for its customisation texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/byte_order.h"

// 14100 bytes, fields packed at odd offsets and little-endian. Callers in other
// deliverables read and set fields by offset, so it is only ever reached
// through these byte accessors.
struct t_Layout__ {
    static constexpr size_t kSize = 14100;
    uint8_t raw[kSize];

    uint8_t u8(size_t off) const { return raw[off]; }
    void set_u8(size_t off, uint8_t v) { raw[off] = v; }
    uint32_t u32(size_t off) const { return base::LoadLe32(raw + off); }
    void set_u32(size_t off, uint32_t v) { base::StoreLe32(raw + off, v); }
    uint64_t u64(size_t off) const { return base::LoadLe64(raw + off); }
    void set_u64(size_t off, uint64_t v) { base::StoreLe64(raw + off, v); }
    // A NUL-terminated text field; the field's last byte is always kept NUL
    // by the writers here, so reading never runs past the field.
    const char* text(size_t off) const { return reinterpret_cast<const char*>(raw + off); }
};
static_assert(sizeof(t_Layout__) == 14100);

namespace layout {

// Field offsets used outside the reader.
inline constexpr size_t kOffOptions64 = 39;
inline constexpr size_t kOffOptions32 = 47;
inline constexpr size_t kOffLogsWriteMode = 54;
inline constexpr size_t kOffAggregateLogs = 55;
inline constexpr size_t kOffLogsDirMac = 312;
inline constexpr size_t kOffProductName = 2115;
inline constexpr size_t kOffActionCodes = 8048;
inline constexpr size_t kOffMaxDrivesToShow = 11120;  // u32, 0 for all
inline constexpr size_t kOffRetainedEntries = 12686;
inline constexpr int kLoadedMarkerBit = 8;    // bit of the 64-bit option word
inline constexpr size_t kOffOptionBits = 37;  // byte of two single-bit switches
// The notification mail's CA file (key 167), 256 bytes.
inline constexpr size_t kOffMailCaFile = 13529;

// One row of the key table. The reader, the writer and the defaults are all
// driven from these rows; no key is handled by code of its own.
enum class Form : uint8_t {
    kSwitch,  // "on"/"off"
    kNumber,  // decimal
    kText,    // written between double quotes
    kWord,    // one of a fixed list of words
    kDrive,   // a drive letter in double quotes
};

enum class Place : uint8_t {
    kInt,    // size-byte integer (1 or 4) at off
    kBits,   // bits [bit, bit + width) of the size-byte word at off
    kChars,  // NUL-terminated text field of size bytes at off
};

struct Loc {
    Place place;
    uint16_t off;
    uint16_t size;
    uint8_t bit;
    uint8_t width;
};

struct WordItem {
    const char* word;
    uint8_t value;
};

struct Words {
    std::span<const WordItem> read;  // tried in order, each as a prefix of the value
    uint8_t readOther;               // stored when no word matches
    std::span<const WordItem> write;
    const char* writeOther;  // written for a value the write list lacks
};

struct KeyRow {
    int32_t id;
    const char* text;
    Form form;
    Loc at;
    uint64_t def;         // default of a switch, number, word or drive index
    const char* defText;  // default of a text
    // Numbers: 0 read or written becomes zeroAs; a range clamps what is read.
    bool hasZeroAs;
    uint32_t zeroAs;
    bool hasRange;
    uint32_t lo, hi;
    // Texts: characters kept, and what an empty value stores.
    uint16_t maxLen;
    const char* emptyAs;
    bool writeEmptyAs;  // an empty field is written as emptyAs too
    const Words* words;
    // Drive: written only while the key gateKey holds gateLo..gateHi.
    int32_t gateKey;
    uint8_t gateLo, gateHi;
};

inline constexpr size_t kKeyCount = 165;
// A value on a line is cut to this many characters before it is converted;
// longer texts (the action codes) get room for their field plus quotes.
inline constexpr size_t kValueMax = 259;

// The key table's row for id, or null.
const KeyRow* FindKey(int32_t id);

}  // namespace layout

// Every key of "layout.ini" in id order (ids 1 to 167 without 71 and 156).
extern const layout::KeyRow (&LAYOUT_INI_KEYS)[layout::kKeyCount];

// One (key id, value) pair of a parsed file, in file order.
struct __layout_list {
    int32_t key;
    char* value;
    __layout_list* next;
};

// Resets rec to the defaults, then applies the file.
uint32_t LoadLayoutIni(const char* path, t_Layout__* rec);
// Loads "layout.ini" from dir, else from dir/../.
uint32_t LoadLayoutIniEx(const char* dir, t_Layout__* rec);
// Writes every key of rec to path, replacing the file.
uint32_t SaveLayoutIni(const char* path, const t_Layout__* rec, bool readOnly);
// Converts the value of key found in list into rec.
uint32_t GetFromLayoutList(const __layout_list* list, int32_t key, t_Layout__* rec);
// The key's text, or "" for an id the table lacks.
const char* get_next_layout_item_by_key(int32_t key);
// Fills rec with the defaults of every key (what LoadLayoutIni starts from).
void SetLayoutDefaults(t_Layout__* rec);
// The stored value of a switch, number, word or drive key (0 for a text
// key or an id the table lacks), and its setter.
uint64_t GetLayoutKeyValue(const t_Layout__* rec, int32_t key);
void SetLayoutKeyValue(t_Layout__* rec, int32_t key, uint64_t value);
