// Statements of the history and report databases: the text and its values
// in placeholder order, bound, prepared and stepped with one error rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entry/job/job_db.h"

class CLogFile;

namespace jobdb_stmt {

struct Value {
    // Null binds nothing: the placeholder stays NULL.
    enum class Kind : uint8_t { Null, Text, Int, Int64, Blob };
    Kind kind = Kind::Null;
    std::string text;
    int64_t number = 0;
    const void* blob = nullptr;  // the caller's, alive until the statement ends
    int blobSize = 0;
};

// A statement under construction: its text and the values of its
// placeholders in order.
class Sql {
public:
    explicit Sql(const char* head) : m_text(head) {}
    std::string& text() { return m_text; }
    const std::string& text() const { return m_text; }
    const std::vector<Value>& values() const { return m_values; }
    std::vector<Value>& MutableValues() { return m_values; }

    void Text(std::string value);
    void Int(int64_t value);
    void Int64(int64_t value);
    void Blob(const void* data, uint64_t size);
    void Null();

    // Conditions of a WHERE part, joined by " AND ".
    void Cond(const char* clause);
    bool HasCond() const { return m_conds > 0; }
    // " WHERE " then the conditions, appended when there are any.
    std::string WhereText() const;
    // Items of a SET or column list, joined by ", ".
    void Item(const char* item);
    bool HasItems() const { return m_items > 0; }

private:
    std::string m_text;
    std::string m_where;
    std::vector<Value> m_values;
    int m_conds = 0;
    int m_items = 0;
};

// A prepared statement, finalized with the object.
class Stmt {
public:
    Stmt() = default;
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Prepares `text` and binds `values`. A busy answer past the handle's
    // busy timeout gives 0x11173; SQLITE_ERROR (a missing table) 0x11168;
    // another failure 0x11165. The failure is logged with the statement.
    uint32_t Prepare(sqlite3* db, const std::string& text, const std::vector<Value>& values,
                     CLogFile* log, bool report = true);
    uint32_t Prepare(sqlite3* db, const Sql& sql, CLogFile* log, bool report = true) {
        return Prepare(db, sql.text(), sql.values(), log, report);
    }
    // SQLite's answer of one step (SQLITE_ROW, SQLITE_DONE or a failure),
    // busy answers waited for within the busy timeout only.
    int Step();
    // Logs the failed step `rc`; the code it maps to: 0x11172 for a
    // constraint failure when `insert`, 0x11173 for busy, else 0x11165.
    uint32_t StepError(int rc, CLogFile* log, bool insert, bool report = true);

    sqlite3_stmt* get() const { return m_stmt; }
    const std::string& text() const { return m_text; }

    bool IsNull(int column) const;
    int64_t Int64(int column) const;
    std::string Text(int column) const;
    std::vector<uint8_t> Blob(int column) const;

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    std::string m_text;
};

// One operation's handle: opened for reading, or for writing in the write
// transaction the lock begins; Finish commits a success, rolls back a
// failure and closes. A session left unfinished rolls back.
class Session {
public:
    explicit Session(StubJobDb* owner) : m_owner(owner) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint32_t Open(bool write, bool mustExist);
    sqlite3* db() const { return m_db; }
    uint32_t Finish(uint32_t result);

private:
    StubJobDb* m_owner;
    sqlite3* m_db = nullptr;
    bool m_locked = false;
};

// The text of a 16-byte GUID field, empty for a zero GUID.
std::string GuidText(const uint8_t* guid);
// A text field of `size` bytes, up to its first NUL.
std::string FieldText(const uint8_t* field, size_t size);

// A stored job record whose header (u32 size first) names the size its
// BLOB has: the readers after us trust that size.
bool StoredRecordFits(const std::vector<uint8_t>& bytes);

// printf into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies a text column into a caller's buffer of `size` bytes, cut to fit.
void CopyText(const std::string& text, char* out, size_t size);
// A new[] copy of a buffer (null for an empty one).
uint8_t* NewCopy(const std::vector<uint8_t>& bytes);
// The date column of a time: the first 8 characters of its local
// "YYYYMMDDhhmmss" text, empty for UINT64_MAX.
std::string DateOf(uint64_t time);

}  // namespace jobdb_stmt
