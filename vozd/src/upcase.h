// Up-case tables of the Windows file systems in compact form, and the name
// comparison and hash the drivers build on them.
//
// A compact table is an array of 16-bit entries. Characters below 'a' are
// their own upper case and 'a'..'z' lose 32; any other character c becomes
// c + t[t[t[c >> 8] + ((c >> 4) & 15)] + (c & 15)] (modulo 65536): 256 top
// entries (one per high byte, the index of a 16-entry middle block), the
// middle blocks (each entry the index of a 16-entry leaf block) and the leaf
// blocks of differences. In the canonical form equal blocks are stored once,
// each kind sorted in ascending lexicographic order, middle blocks first.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "core/api/result.h"

namespace VOZD {

enum UPCASE_TYPE : uint32_t {
    UPCASE_UNKNOWN = 0,
    UPCASE_XP = 1,
    UPCASE_VISTA = 2,
    UPCASE_WIN7 = 3,
};

inline constexpr uint32_t kUpcaseChars = 65536;
inline constexpr uint32_t kUpcaseXpEntries = 1152;
inline constexpr uint32_t kUpcaseVistaEntries = 1408;
inline constexpr uint32_t kUpcaseWin7Entries = 1488;

// The tables the Windows XP, Vista and 7 formatters write, in canonical form.
extern const uint16_t s_TableXp[kUpcaseXpEntries];
extern const uint16_t s_TableVista[kUpcaseVistaEntries];
extern const uint16_t s_TableWin7[kUpcaseWin7Entries];

// The built-in table of a type and its entry count; null and 0 for
// UPCASE_UNKNOWN and any other value.
const uint16_t* GetUpcaseTable(UPCASE_TYPE type, uint32_t* entries);

// The upper case of c in built-in table 1, 2 or 3; any other type answers c.
uint16_t UpcaseUnicodeCharEx(UPCASE_TYPE type, uint16_t c);

// Fills 65536 entries (entry c = upper case of c) from the XP or Vista table,
// and from the Windows 7 table for every other type. A null table does
// nothing.
void CreateUpCase(UPCASE_TYPE type, uint16_t* table);
void CreateUpCaseVista(uint16_t* table);

// Checks that every index of a compact table of `entries` entries stays
// inside it, so that up-casing through it cannot read outside the array.
// kErrInvalid for a null table, kErrInconsistent for an index that leaves
// the array or a table too short to hold its top level.
api::Result ValidateCompactUpcase(const uint16_t* table, uint32_t entries);

// Expands a compact table of `entries` entries into 65536 entries after
// validating it; nothing is written when it is refused.
api::Result ExpandUpcaseTable(const uint16_t* table, uint32_t entries, uint16_t* out);

// Compresses a 65536-entry up-case table given as pages of 2^(pageOrder - 1)
// entries each (page order 12: 32 pages of 2048 entries) into the canonical
// compact form, allocated from mm and owned by the caller. The type is that
// of the built-in table the result equals, else UPCASE_UNKNOWN. False, with a
// null table, 0 entries and type 0, for a null argument or page, a page order
// outside 1..17, more than 255 distinct leaf or middle blocks, or no memory.
bool CompressUpcaseTable(api::IBaseMemoryManager* mm, const uint16_t* const* pages,
                         uint32_t pageOrder, uint16_t** table, uint32_t* entries,
                         UPCASE_TYPE* type);

// The functions below take a compact table that is a built-in one, a result
// of CompressUpcaseTable or one that ValidateCompactUpcase accepted.

// Up-cases the name in place; without a table only 'a'..'z' change.
void UppercaseStringN(uint16_t* name, uint32_t count, const uint16_t* table);

// Compares the first min(aLength, bLength) characters, up-cased through the
// table when one is given, binary otherwise: the first difference answers
// upper(a) - upper(b), no difference aLength - bLength. The sign orders
// names as NTFS directory indexes are ordered. A null name counts as empty.
int32_t CompareNtfsNames(const uint16_t* a, uint32_t aLength, const uint16_t* b, uint32_t bLength,
                         const uint16_t* table);

// h = (h + c * 16 + (c >> 4)) * 11 over the up-cased characters, modulo
// 2^32. Without a table (or name) the answer is 0.
uint32_t GetNtfsNameHashIns(const uint16_t* name, uint32_t count, const uint16_t* table);

}  // namespace VOZD
