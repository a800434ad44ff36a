#include "entry/job/job_db_hist_stmt.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "entry/job/job_supp.h"
#include "runtime/log_api.h"

namespace jobdb_stmt {

void Sql::Text(std::string value) {
    Value v;
    v.kind = Value::Kind::Text;
    v.text = std::move(value);
    m_values.push_back(std::move(v));
}

void Sql::Int(int64_t value) {
    Value v;
    v.kind = Value::Kind::Int;
    v.number = value;
    m_values.push_back(std::move(v));
}

void Sql::Int64(int64_t value) {
    Value v;
    v.kind = Value::Kind::Int64;
    v.number = value;
    m_values.push_back(std::move(v));
}

void Sql::Blob(const void* data, uint64_t size) {
    Value v;
    v.kind = Value::Kind::Blob;
    v.blob = data;
    // SQLite takes an int; a record never comes near it, a larger one is
    // refused by the bind.
    v.blobSize = size > 0x7FFFFFFF ? -1 : static_cast<int>(size);
    m_values.push_back(std::move(v));
}

void Sql::Null() {
    m_values.push_back(Value());
}

void Sql::Cond(const char* clause) {
    if (m_conds++ > 0) {
        m_where += " AND ";
    }
    m_where += clause;
}

std::string Sql::WhereText() const {
    return m_conds > 0 ? " WHERE " + m_where : std::string();
}

void Sql::Item(const char* item) {
    if (m_items++ > 0) {
        m_text += ", ";
    }
    m_text += item;
}

Stmt::~Stmt() {
    if (m_stmt != nullptr) {
        sqlite3_finalize(m_stmt);
    }
}

namespace {

int BindOne(sqlite3_stmt* stmt, int index, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return SQLITE_OK;
        case Value::Kind::Text:
            return sqlite3_bind_text(stmt, index, v.text.c_str(), static_cast<int>(v.text.size()),
                                     SQLITE_TRANSIENT);
        case Value::Kind::Int:
            return sqlite3_bind_int(stmt, index, static_cast<int>(v.number));
        case Value::Kind::Int64:
            return sqlite3_bind_int64(stmt, index, v.number);
        case Value::Kind::Blob:
            if (v.blobSize < 0) {
                return SQLITE_TOOBIG;
            }
            return sqlite3_bind_blob(stmt, index, v.blob, v.blobSize, SQLITE_STATIC);
    }
    return SQLITE_MISUSE;
}

}  // namespace

uint32_t Stmt::Prepare(sqlite3* db, const std::string& text, const std::vector<Value>& values,
                       CLogFile* log, bool report) {
    if (m_stmt != nullptr) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    m_db = db;
    m_text = text;
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The handle's busy timeout bounds the wait inside SQLite; a busy answer
    // that still comes back is the lock of another writer.
    const int rc = sqlite3_prepare_v2(db, text.c_str(), -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (log != nullptr) {
            LogPrintPid(log, "!!!Error: sqlite3_prepare_v2 '%s' failed: %d ('%s')\n", text.c_str(),
                        rc, sqlite3_errmsg(db));
        }
        if (m_stmt != nullptr) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
        uint32_t code = kJdbErrDatabase;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            code = kJdbErrLocked;
        } else if (rc == SQLITE_ERROR) {
            code = kJdbErrNotFound;
        }
        return report ? ORV_ERROR(code) : code;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const int brc = BindOne(m_stmt, static_cast<int>(i + 1), values[i]);
        if (brc != SQLITE_OK) {
            if (log != nullptr) {
                LogPrintPid(log, "!!!Error: sqlite3_bind '%s' failed: %d ('%s')\n", text.c_str(),
                            brc, sqlite3_errmsg(db));
            }
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            return report ? ORV_ERROR(kJdbErrDatabase) : kJdbErrDatabase;
        }
    }
    return 0;
}

int Stmt::Step() {
    return m_stmt != nullptr ? sqlite3_step(m_stmt) : SQLITE_MISUSE;
}

uint32_t Stmt::StepError(int rc, CLogFile* log, bool insert, bool report) {
    if (log != nullptr) {
        LogPrintPid(log, "!!!Error: sqlite3_step '%s' failed: %d ('%s')\n", m_text.c_str(), rc,
                    m_db != nullptr ? sqlite3_errmsg(m_db) : "");
    }
    uint32_t code = kJdbErrDatabase;
    if ((rc & 0xFF) == SQLITE_CONSTRAINT && insert) {
        code = kJdbErrExists;
    } else if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
        code = kJdbErrLocked;
    }
    return report ? ORV_ERROR(code) : code;
}

bool Stmt::IsNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

int64_t Stmt::Int64(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::string Stmt::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (text == nullptr || size <= 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::vector<uint8_t> Stmt::Blob(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (data == nullptr || size <= 0) {
        return {};
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

Session::~Session() {
    if (m_db != nullptr) {
        Finish(kJdbErrDatabase);
    }
}

uint32_t Session::Open(bool write, bool mustExist) {
    const uint32_t r =
        m_owner->OpenLockDb(&m_db, !write, write, mustExist, false, nullptr, nullptr);
    if (r != 0) {
        m_db = nullptr;
        return r;
    }
    m_locked = write;
    return 0;
}

uint32_t Session::Finish(uint32_t result) {
    if (m_db == nullptr) {
        return result;
    }
    if (m_locked) {
        m_locked = false;
        return m_owner->EndLocked(&m_db, result);
    }
    m_owner->CloseDb(m_db);
    m_db = nullptr;
    return result;
}

std::string GuidText(const uint8_t* guid) {
    static const uint8_t kZero[16] = {};
    if (guid == nullptr || std::memcmp(guid, kZero, 16) == 0) {
        return std::string();
    }
    char text[64] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return std::string(text, strnlen(text, sizeof text));
}

std::string FieldText(const uint8_t* field, size_t size) {
    const auto* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

bool StoredRecordFits(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 8) {
        return false;
    }
    uint32_t size;
    std::memcpy(&size, bytes.data(), 4);
    return size == bytes.size();
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

void CopyText(const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

uint8_t* NewCopy(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    auto* copy = new uint8_t[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

std::string DateOf(uint64_t time) {
    if (time == UINT64_MAX) {
        return std::string();
    }
    char text[32] = {};
    Stub_JobSupp::Stub_JobSupp_GetDateByTime(time, text, sizeof text);
    return std::string(text, strnlen(text, 8));
}

}  // namespace jobdb_stmt
