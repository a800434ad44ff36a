// The archive directory: the engine's process-wide catalogue of the archives
// it knows, one row of 18 text columns per archive keyed by its 64-bit
// identifier, kept in memory and persisted as a comma-separated file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arcdir_list.h"
#include "archive/na_file.h"

struct _DISK_INFO;
struct _PARTITION_INFO;
namespace FB {
struct FB_ARCH_INFO;
}

namespace ArchiveDirectory {

// Result codes of the directory.
inline constexpr int kOk = 0;
inline constexpr int kNotOnVolume = 1;
inline constexpr int kEmptyPath = 2;
inline constexpr int kMalformed = 3;
inline constexpr int kEmptySelection = 9;
inline constexpr int kCannotOpen = 10;
inline constexpr int kWrongType = 11;
inline constexpr int kBadVersion = 12;

// Version of the row texts the table writes.
inline constexpr int kDBVersion = 8;

struct ARC_GUID {
    uint32_t low = 0;
    uint32_t high = 0;
    bool isZero() const { return low == 0 && high == 0; }
    bool operator==(const ARC_GUID& o) const { return low == o.low && high == o.high; }
};

enum ArchiveTableFieldIndex {
    ArchiveID = 0,
    Location,
    MapLocation,
    IndexLocation,
    HostAddress,
    ArchiveType,
    BaseArchiveID,
    SourceID,
    SourceDescription,
    ParentID,
    ParentType,
    Created,
    Description,
    LongComment,
    Size,
    ArchiveFlags,
    DBVersion,
    UserData,
    FieldsCount  // no column
};

enum FieldType { kFieldText = 0, kFieldInt = 1, kFieldGuid = 2 };

// What the archive flags text holds: flags 0 to 8 (0 or 1), the number of
// the archive's files and its compression level.
struct ARC_INFO {
    uint8_t flags[9];
    uint16_t files;
    uint8_t level;
};
// "arc{%04u,%02u,%08x}" of the files (16 bits), level (8 bits) and flag
// word, cut to the buffer; the length it would take. The texts of rows
// are in arcdir_texts.h.
int DescribeFlags(char* buffer, size_t size, uint32_t files, uint32_t level, uint32_t flags);

const char* getFieldName(ArchiveTableFieldIndex index);
// Compared without regard to case; FieldsCount for any other name.
ArchiveTableFieldIndex getFieldIndex(const char* name);
FieldType getFieldType(ArchiveTableFieldIndex index);
// Texts compared without regard to case; 0 when equal.
int compare(const char* a, const char* b);
// "%08x%08x" of the high, then the low word.
void formatGUID(const ARC_GUID& guid, char out[17]);

// One column value: its index and a text of at most 499 bytes.
class CTableField {
public:
    static constexpr uint32_t kMaxText = 499;

    CTableField() = default;
    explicit CTableField(ArchiveTableFieldIndex index) : m_index(index) {}
    CTableField(ArchiveTableFieldIndex index, const char* text) : m_index(index) { *this = text; }
    CTableField(ArchiveTableFieldIndex index, int value) : m_index(index) { *this = value; }
    CTableField(ArchiveTableFieldIndex index, const ARC_GUID& value) : m_index(index) {
        *this = value;
    }
    // A copy in a new place takes the text through the column's checks.
    CTableField(const CTableField& other) : m_index(other.m_index) { *this = other.m_text; }
    virtual ~CTableField() { m_text[0] = '\0'; }

    virtual bool isEmpty() const { return m_text[0] == '\0'; }
    virtual int asInt() const;
    // True when the identifier is not zero.
    virtual bool asGUID(ARC_GUID& out) const;
    virtual const char* asString() const { return m_text; }
    // Null or empty empties the value. An identifier column keeps only two
    // hexadecimal groups, an integer column only a number; the text is cut
    // to 499 bytes and control characters become "_".
    virtual CTableField& operator=(const char* text);
    virtual CTableField& operator=(int value);
    virtual CTableField& operator=(const ARC_GUID& value);
    // Equal indexes, and both empty or the texts equal without regard to
    // case.
    virtual bool operator==(const CTableField& other) const;
    virtual ArchiveTableFieldIndex idx() const { return m_index; }
    virtual void set(ArchiveTableFieldIndex index) { m_index = index; }

    // A plain copy of index and text.
    CTableField& operator=(const CTableField& other);

private:
    ArchiveTableFieldIndex m_index = FieldsCount;
    char m_text[kMaxText + 1] = {};
};

// One row: the 18 column values in index order.
class CTableRow {
public:
    CTableRow();
    CTableRow(const CTableRow& other);
    CTableRow& operator=(const CTableRow& other);
    virtual ~CTableRow() = default;

    virtual CTableField& field(ArchiveTableFieldIndex index) { return m_fields[Clamp(index)]; }
    virtual const CTableField& field(ArchiveTableFieldIndex index) const {
        return m_fields[Clamp(index)];
    }
    virtual bool fieldIsEmpty(ArchiveTableFieldIndex index) const { return field(index).isEmpty(); }
    virtual const char* fieldAsString(ArchiveTableFieldIndex index) const {
        return field(index).asString();
    }
    virtual int fieldAsInt(ArchiveTableFieldIndex index) const { return field(index).asInt(); }
    virtual bool fieldAsGUID(ArchiveTableFieldIndex index, ARC_GUID& out) const {
        return field(index).asGUID(out);
    }

    // Neither a virtual image nor a file-level backup.
    virtual bool IsSectorImage() const { return !IsVirtualImage() && !IsFBImage(); }
    // Flag 5 of the archive flags text.
    virtual bool IsVirtualImage() const;
    virtual bool IsFBImage() const { return fieldAsInt(ArchiveType) == 7; }
    virtual bool IsValidImageFields() const;
    // Reads "ArchiveFlags" with the reader of the row's "DBVersion": the
    // number of values read (0 without an "arc{" text or for a version
    // above the table's).
    int GetArchiveInfo(ARC_INFO* info) const;
    // Read "SourceDescription" with the reader of the row's "DBVersion"
    // into a record the caller has cleared: 0; 11 for a row of an archive
    // type without that text, 12 for a newer version or no text read.
    int GetSourceDiskInfo(_DISK_INFO* info) const;
    int GetSourcePartInfo(_PARTITION_INFO* info) const;
    // A file-level backup's reference text (ArchiveFlags, else
    // SourceDescription) read into `info`: the count of numbers read. Built
    // with the file-level backup, which must be linked to use it.
    int GetFileLevelBackupInfo(FB::FB_ARCH_INFO* info) const;

private:
    static ArchiveTableFieldIndex Clamp(ArchiveTableFieldIndex i) {
        return i >= 0 && i < FieldsCount ? i : UserData;
    }
    CTableField m_fields[FieldsCount];
};

class IPredicat {
public:
    virtual bool applies(const CTableRow* row) const { return row != nullptr && applies(*row); }
    virtual bool applies(const CTableRow& row) const = 0;
    virtual ~IPredicat() = default;
};

class IsArcGUID : public IPredicat {
public:
    IsArcGUID(const ARC_GUID& guid, ArchiveTableFieldIndex index = ArchiveID)
        : m_guid(guid), m_index(index) {}
    using IPredicat::applies;
    bool applies(const CTableRow& row) const override;

private:
    ARC_GUID m_guid;
    ArchiveTableFieldIndex m_index;
};

class IsNotArcGUID : public IPredicat {
public:
    IsNotArcGUID(const ARC_GUID& guid, ArchiveTableFieldIndex index = ArchiveID)
        : m_guid(guid), m_index(index) {}
    using IPredicat::applies;
    bool applies(const CTableRow& row) const override;

private:
    ARC_GUID m_guid;
    ArchiveTableFieldIndex m_index;
};

// The text stays the caller's and must outlive the predicate.
class IsArcLocation : public IPredicat {
public:
    IsArcLocation(const char* text, ArchiveTableFieldIndex index = Location)
        : m_text(text), m_index(index) {}
    using IPredicat::applies;
    bool applies(const CTableRow& row) const override;

private:
    const char* m_text;
    ArchiveTableFieldIndex m_index;
};

// The held location is a prefix of the row's "Location", "/" and "\"
// counting as equal; an empty text on either side never applies.
class IsArcSuperLocation : public IPredicat {
public:
    explicit IsArcSuperLocation(const char* location);
    using IPredicat::applies;
    bool applies(const CTableRow& row) const override;

private:
    char m_text[780] = {};
};

class ICallback {
public:
    virtual void onInsert(ARC_GUID guid) = 0;
    virtual void onDelete(ARC_GUID guid) = 0;
    virtual void onUpdate(ARC_GUID guid) = 0;
    // Many rows changed.
    virtual void onRefresh() = 0;
    virtual ~ICallback() = default;
};

class IFunction {
public:
    virtual bool set(CTableRow* row) { return row != nullptr && set(*row); }
    // True when it changed the row.
    virtual bool set(CTableRow& row) = 0;
    virtual ~IFunction() = default;
};

using FieldList = list<CTableField>;
using RowList = list<CTableRow>;
using RowPtrList = list<CTableRow*>;
using PredicateList = list<IPredicat*>;
using GuidList = list<ARC_GUID>;
using CallbackList = list<ICallback*>;
using FunctionList = list<IFunction*>;

class IArchiveTable;

class ITransaction {
public:
    // Both end the transaction and release the object.
    virtual void rollback() = 0;
    virtual void commit() = 0;
    virtual ~ITransaction() = default;
};

class CTransaction : public ITransaction {
public:
    explicit CTransaction(IArchiveTable* table) : m_table(table) {}
    ~CTransaction() override;
    void rollback() override;
    void commit() override;
    // The table ends the transaction on its own (load, save).
    void detach() { m_table = nullptr; }
    bool attached() const { return m_table != nullptr; }

private:
    IArchiveTable* m_table;
};

class IArchiveTable {
public:
    virtual int select_(const PredicateList& predicates) = 0;
    virtual int select_or_(const PredicateList& predicates) = 0;
    virtual int insert_(const FieldList& fields, CTableRow** added = nullptr,
                        bool keepOthers = false) = 0;
    virtual int update_(const FieldList& fields, const PredicateList& predicates) = 0;
    virtual int delete_(const PredicateList& predicates) = 0;
    virtual int update_field(const ARC_GUID& guid, ArchiveTableFieldIndex index,
                             const char* text) = 0;
    virtual bool exists_(const PredicateList& predicates) = 0;
    virtual RowPtrList& selection() = 0;
    // A new list the caller deletes.
    virtual FieldList* distinct_values(ArchiveTableFieldIndex index) = 0;
    virtual int ins_or_upd_(const PredicateList& predicates, const FieldList& insertFields,
                            const FieldList& updateFields) = 0;
    // A new transaction the caller ends; detached while one is open.
    virtual ITransaction* transaction_() = 0;
    virtual bool isTransaction_() = 0;
    virtual void subscribe(ICallback* callback) = 0;
    virtual void unsubscribe(ICallback* callback) = 0;
    virtual const char* location() = 0;
    virtual void setLocation(const char* text) = 0;
    virtual const char* name() = 0;
    virtual void setName(const char* text) = 0;
    virtual int load() = 0;
    virtual int save() = 0;
    virtual int flush() = 0;
    virtual ~IArchiveTable() = default;
    virtual int for_each_row_(const FunctionList& functions) = 0;

    // What a transaction asks of its table.
    virtual void transactionCommit(CTransaction* t) = 0;
    virtual void transactionRollback(CTransaction* t) = 0;
    virtual void transactionGone(CTransaction* t) = 0;
};

class CArchiveTable : public IArchiveTable {
public:
    CArchiveTable();
    ~CArchiveTable() override;
    CArchiveTable(const CArchiveTable&) = delete;
    CArchiveTable& operator=(const CArchiveTable&) = delete;

    int select_(const PredicateList& predicates) override;
    int select_or_(const PredicateList& predicates) override;
    int insert_(const FieldList& fields, CTableRow** added = nullptr,
                bool keepOthers = false) override;
    int update_(const FieldList& fields, const PredicateList& predicates) override;
    int delete_(const PredicateList& predicates) override;
    int update_field(const ARC_GUID& guid, ArchiveTableFieldIndex index, const char* text) override;
    bool exists_(const PredicateList& predicates) override;
    RowPtrList& selection() override { return m_selection; }
    FieldList* distinct_values(ArchiveTableFieldIndex index) override;
    int ins_or_upd_(const PredicateList& predicates, const FieldList& insertFields,
                    const FieldList& updateFields) override;
    ITransaction* transaction_() override;
    bool isTransaction_() override { return m_transaction != nullptr; }
    void subscribe(ICallback* callback) override;
    void unsubscribe(ICallback* callback) override;
    const char* location() override { return m_location; }
    void setLocation(const char* text) override;
    const char* name() override { return m_name; }
    void setName(const char* text) override;
    int load() override;
    int save() override;
    int flush() override;
    int for_each_row_(const FunctionList& functions) override;

    void transactionCommit(CTransaction* t) override;
    void transactionRollback(CTransaction* t) override;
    void transactionGone(CTransaction* t) override;

    // State the directory's owners and checks read.
    bool modified() const { return m_modified != 0; }
    bool locationResolved() const { return m_locationResolved != 0; }
    // A load stopped at a row it could not read: the file holds rows the
    // table does not, so saves leave it alone until a load reads it whole.
    bool partiallyLoaded() const { return m_partial; }
    const RowList& rows() const { return m_rows; }

protected:
    RowList& Active() { return m_transaction != nullptr ? m_working : m_rows; }
    // Ends an open transaction as rollback or commit would, leaving the
    // object with its holder.
    void EndTransaction(bool commit);
    void Notify();
    void RecordDelete(const CTableRow& row);
    void SetResolvedLocation(const char* text);

    char* m_location = nullptr;
    char* m_name = nullptr;
    uint8_t m_modified = 1;
    uint8_t m_locationResolved = 0;
    CNAFile::WriteStamp m_lastWrite{};
    bool m_seen = false;  // m_lastWrite holds a stamp
    bool m_partial = false;
    RowList m_rows;
    RowList m_working;
    RowPtrList m_selection;
    CTransaction* m_transaction = nullptr;
    CallbackList m_subscribers;
    GuidList m_deleted;
    GuidList m_inserted;
    GuidList m_updated;
};

// A table that is never read from or written to a file.
class CFakeArchiveTable : public CArchiveTable {
public:
    int load() override { return 0; }
    int save() override { return 0; }
};

// The process-wide table, made on first use.
IArchiveTable* getArchiveTable();
// Destroys it without saving.
void doneArchiveTable();

// The first "ArchiveID" of a field list; false when none or zero.
bool operator>>(const FieldList& fields, ARC_GUID& guid);

}  // namespace ArchiveDirectory
