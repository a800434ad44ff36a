/*
 * Splits comma-separated lines into cells and uses that to load and save the archive table. The
 * splitter works through numbered handles into a process-wide slot array, and its cells point into
 * a buffer owned by the slot. Loading reads the header, maps its columns to table fields and fills
 * one row per line; saving builds the whole text in memory and writes it in one go. Both compare
 * the file's write stamp with the last one seen, so an unchanged file is not read again and a file
 * changed by another writer is not overwritten.
 */
#include "arcdir_file.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "arcdir_filer.h"
#include "arcdir_table.h"

namespace ArchiveDirectory {

struct CsvBlock {
    const char* line = nullptr;
    char* copy = nullptr;
    char separators[8] = {};
    int maxCells = 0;
    int count = 0;
    char** cells = nullptr;
    uint32_t maxLength = 0;
};

namespace {

CsvBlock* g_slots[kCsvSlots] = {};
bool g_taken[kCsvSlots] = {};

// Turns a handle from 1 to 100 into its block, or null when it is out of range or not taken; the
// exported calls rely on that null to fail.
CsvBlock* Slot(int handle) {
    if (handle < 1 || handle > kCsvSlots || !g_taken[handle - 1]) {
        return nullptr;
    }
    return g_slots[handle - 1];
}

// strchr also finds the terminating NUL, so the end of the text has to be ruled out first.
bool IsSeparator(const CsvBlock& b, char c) {
    return c != '\0' && std::strchr(b.separators, c) != nullptr;
}

// Cuts the copy in place by writing NULs over the separators. False means text was left when
// maxCells cells were full. A separator at the very end opens no further cell: "a,b," gives two
// cells, while "a,,b" gives three with an empty one in the middle.
bool Split(CsvBlock& b) {
    char* p = b.copy;
    b.count = 0;
    for (;;) {
        if (b.count == b.maxCells) {
            return false;
        }
        char* cell = p;
        if (*p == '"') {
            ++p;
            cell = p;
            // w writes the unquoted text over the same buffer that p reads. It never overtakes p,
            // since each doubled quote shrinks from two characters to one.
            char* w = p;
            for (;;) {
                // A quote that is never closed takes the rest of the line as its cell.
                if (*p == '\0') {
                    *w = '\0';
                    b.cells[b.count++] = cell;
                    return true;
                }
                if (*p == '"') {
                    if (p[1] == '"') {
                        *w++ = '"';
                        p += 2;
                        continue;
                    }
                    if (p[1] == '\0' || IsSeparator(b, p[1])) {
                        *w = '\0';
                        ++p;
                        break;
                    }
                }
                *w++ = *p++;
            }
        } else {
            while (*p != '\0' && !IsSeparator(b, *p)) {
                ++p;
            }
        }
        b.cells[b.count++] = cell;
        if (*p == '\0') {
            return true;
        }
        *p++ = '\0';
        if (*p == '\0') {
            return true;
        }
    }
}

// Cells written without quotes: values of the number and identifier
// columns that cannot be mistaken for anything else.
bool Bare(ArchiveTableFieldIndex index, const char* text) {
    // An empty cell is written as a pair of quotes. Bare, it would vanish at the end of a line,
    // because the splitter opens no cell after a last separator, and the cell count would no
    // longer match the header.
    if (getFieldType(index) == kFieldText || text[0] == '\0') {
        return false;
    }
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == '-' || c == '+')) {
            return false;
        }
    }
    return true;
}

void AppendCell(std::string& out, ArchiveTableFieldIndex index, const char* text) {
    if (Bare(index, text)) {
        out += text;
        return;
    }
    out += '"';
    for (const char* p = text; *p; ++p) {
        if (*p == '"') {
            out += '"';
        }
        out += *p;
    }
    out += '"';
}

}  // namespace

int wrpCsvCreate(int maxCells, const char* separators, uint32_t maxLength) {
    for (int i = 0; i < kCsvSlots; ++i) {
        if (g_taken[i] || g_slots[i] != nullptr) {
            continue;
        }
        auto* block = new (std::nothrow) CsvBlock();
        if (block != nullptr && maxCells > 0) {
            // One byte more than maxLength leaves room for the NUL; the sum is made in size_t so
            // that it does not wrap in 32 bits.
            block->copy = static_cast<char*>(std::malloc(size_t(maxLength) + 1));
            block->cells = static_cast<char**>(std::calloc(size_t(maxCells), sizeof(char*)));
            if (block->copy == nullptr || block->cells == nullptr) {
                free_csv(block);
                block = nullptr;
            }
        } else {
            free_csv(block);
            block = nullptr;
        }
        if (block == nullptr) {
            // The handle names a slot that stays free; every call with it
            // fails.
            return i + 1;
        }
        std::snprintf(block->separators, sizeof block->separators, "%s",
                      separators != nullptr ? separators : ",");
        block->maxCells = maxCells;
        block->maxLength = maxLength;
        g_slots[i] = block;
        g_taken[i] = true;
        return i + 1;
    }
    return -1;
}

int wrpCsvDestroy(int handle) {
    CsvBlock* block = Slot(handle);
    if (block == nullptr) {
        return kCsvError;
    }
    free_csv(block);
    g_slots[handle - 1] = nullptr;
    g_taken[handle - 1] = false;
    return 0;
}

// Lines longer than maxLength are cut to it. The cell pointers of the line before are lost with
// each successful copy, as the buffer is reused.
int wrpCsvParseString(int handle, const char* line) {
    CsvBlock* block = Slot(handle);
    if (block == nullptr || line == nullptr || line[0] == '\0') {
        return kCsvError;
    }
    size_t n = std::strlen(line);
    if (n > block->maxLength) {
        n = block->maxLength;
    }
    std::memcpy(block->copy, line, n);
    block->copy[n] = '\0';
    block->line = line;
    if (!Split(*block)) {
        // A failed split leaves no cells, so that a half-cut line cannot be read through the
        // getters.
        block->count = 0;
        return kCsvError;
    }
    return 0;
}

int wrpCsvGetNumFields(int handle) {
    CsvBlock* block = Slot(handle);
    return block != nullptr ? block->count : kCsvError;
}

const char* wrpCsvGetField(int handle, int index) {
    CsvBlock* block = Slot(handle);
    if (block == nullptr || index < 0 || index >= block->count) {
        return nullptr;
    }
    return block->cells[index];
}

CsvBlock* get_csv(int handle) {
    return handle >= 1 && handle <= kCsvSlots ? g_slots[handle - 1] : nullptr;
}

void free_csv(CsvBlock* block) {
    if (block == nullptr) {
        return;
    }
    std::free(block->copy);
    std::free(block->cells);
    delete block;
}

// --- load and save -------------------------------------------------------------

int CArchiveTable::load() {
    CFiler filer;
    filer.setName(m_name);
    filer.setLocation(m_location, m_locationResolved != 0);
    if (int r = filer.openForRead()) {
        return r;
    }
    CNAFile::WriteStamp now;
    // With the stamp unchanged the rows in memory stay, together with changes not yet saved.
    if (m_seen && filer.currentStamp(&now) && now == m_lastWrite) {
        filer.close(&m_lastWrite);
        return kOk;
    }
    EndTransaction(false);
    // The selection holds pointers to rows, so it is emptied before the rows are.
    m_selection.clean();
    m_rows.clean();
    std::unique_ptr<char[]> line(new (std::nothrow) char[kMaxLine + 1]);
    if (!line) {
        filer.close();
        return kBadVersion;
    }
    filer.readLine(line.get(), kMaxLine + 1);
    if (line[0] == '\0') {
        filer.close();
        return kMalformed;
    }
    // The cell limit equals the size of columns below, so a header with more cells fails to parse
    // and cannot overrun the array.
    const int csv = wrpCsvCreate(FieldsCount, ",", kMaxLine);
    if (csv < 0) {
        filer.close();
        return kBadVersion;
    }
    int result = kOk;
    ArchiveTableFieldIndex columns[FieldsCount];
    int count = 0;
    const bool header = wrpCsvParseString(csv, line.get()) == 0;
    if (!header) {
        result = kMalformed;
    } else {
        count = wrpCsvGetNumFields(csv);
        for (int i = 0; i < count; ++i) {
            columns[i] = getFieldIndex(wrpCsvGetField(csv, i));
        }
        while (!filer.atEnd()) {
            filer.readLine(line.get(), kMaxLine + 1);
            // Each line needs as many cells as the header. A line that could not be read comes
            // back empty, fails to parse and ends the load here too.
            if (wrpCsvParseString(csv, line.get()) != 0 || wrpCsvGetNumFields(csv) != count) {
                result = kMalformed;
                break;
            }
            if (!m_rows.push_back(CTableRow())) {
                continue;
            }
            CTableRow& row = m_rows.back();
            for (int i = 0; i < count; ++i) {
                // Columns with an unknown name were mapped to FieldsCount; their cells are
                // skipped.
                if (columns[i] != FieldsCount) {
                    row.field(columns[i]) = wrpCsvGetField(csv, i);
                }
            }
            if (!row.IsValidImageFields()) {
                m_rows.pop_back();
            }
        }
        m_modified = 0;
    }
    wrpCsvDestroy(csv);
    // Rows the table did not read are still in the file: saves must not
    // replace it until a load reads it whole.
    m_partial = result != kOk;
    if (result == kOk) {
        // Keeps the place where the file was found, so that later opens go straight to it.
        SetResolvedLocation(filer.location());
    }
    filer.close(&m_lastWrite);
    m_seen = true;
    return result;
}

int CArchiveTable::save() {
    // After an incomplete load the table lacks rows the file still has.
    if (m_partial) {
        return kMalformed;
    }
    CFiler filer;
    filer.setName(m_name);
    filer.setLocation(m_location, m_locationResolved != 0);
    if (filer.openForRead() == 0) {
        CNAFile::WriteStamp now;
        const bool unchanged = m_seen && filer.currentStamp(&now) && now == m_lastWrite;
        filer.close();
        if (!unchanged) {
            // Another writer changed the file, or this table never read
            // it: it is neither overwritten nor merged; the next load reads
            // it and the table's own changes stay marked.
            return kCannotOpen;
        }
    }
    // Opened before the transaction is ended, so a failed open leaves the transaction and the
    // selection as they were.
    if (int r = filer.openForWrite()) {
        return r;
    }
    EndTransaction(true);
    m_selection.clean();
    std::string out;
    for (int i = 0; i < FieldsCount; ++i) {
        out += i == 0 ? "\"" : ",\"";
        out += getFieldName(ArchiveTableFieldIndex(i));
        out += '"';
    }
    out += '\n';
    for (const CTableRow& row : m_rows) {
        ARC_GUID guid;
        if (!row.fieldAsGUID(ArchiveID, guid)) {
            continue;
        }
        for (int i = 0; i < FieldsCount; ++i) {
            if (i > 0) {
                out += ',';
            }
            AppendCell(out, ArchiveTableFieldIndex(i),
                       row.fieldAsString(ArchiveTableFieldIndex(i)));
        }
        out += '\n';
    }
    // After a failed write, close discards the new file and the directory's old file stays.
    if (filer.write(out.data(), uint32_t(out.size())) != 0) {
        filer.close();
        return kCannotOpen;
    }
    CNAFile::WriteStamp stamp;
    if (filer.close(&stamp) != 0) {
        return kCannotOpen;
    }
    m_lastWrite = stamp;
    m_seen = true;
    // Cleared only once the file is in place; an earlier return keeps the changes marked.
    m_modified = 0;
    SetResolvedLocation(filer.location());
    return kOk;
}

}  // namespace ArchiveDirectory
