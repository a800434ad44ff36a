// The archive directory's file: a comma-separated text, one header line
// with the column names, one line per archive; and the small CSV splitter
// it is read with (100 process-wide slots).
#pragma once

#include <cstdint>

namespace ArchiveDirectory {

// The longest line the directory writes or reads: every cell at its
// longest with its quotes doubled.
inline constexpr uint32_t kMaxLine = 20000;
inline constexpr int kCsvSlots = 100;
inline constexpr int kCsvError = -11;

struct CsvBlock;

// A handle 1 to 100, or -1 when all slots are taken.
int wrpCsvCreate(int maxCells, const char* separators, uint32_t maxLength);
int wrpCsvDestroy(int handle);
// Splits a copy of the line; a quoted cell ends at a quote followed by a
// separator or the end, and a doubled quote inside it is one quote.
int wrpCsvParseString(int handle, const char* line);
int wrpCsvGetNumFields(int handle);
const char* wrpCsvGetField(int handle, int index);
CsvBlock* get_csv(int handle);
void free_csv(CsvBlock* block);

}  // namespace ArchiveDirectory
