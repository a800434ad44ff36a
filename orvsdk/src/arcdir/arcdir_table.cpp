/*
 * Holds the archive rows in memory and edits, selects and counts them for subscribers. Values
 * enter a row through CTableField's text assignment, which checks them against the column's type.
 * The table's methods work on Active(), which is m_rows, or the copy m_working while a transaction
 * is open; commit copies m_working back, saves and notifies. Edits also collect row identifiers in
 * m_inserted, m_deleted and m_updated, which Notify() hands out and empties. m_selection holds
 * pointers into the active rows, so it is emptied before rows are removed or the active list
 * changes.
 */
#include "arcdir_table.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stub1/model_root.h"
#include "zodure/zodure.h"

namespace ArchiveDirectory {

namespace {

// Must stay in the order of ArchiveTableFieldIndex, because getFieldName() and getFieldIndex() use
// the position as the index.
constexpr const char* kFieldNames[FieldsCount] = {
    "ArchiveID",    "Location",      "MapLocation", "IndexLocation",     "HostAddress",
    "ArchiveType",  "BaseArchiveID", "SourceID",    "SourceDescription", "ParentID",
    "ParentType",   "Created",       "Description", "LongComment",       "Size",
    "ArchiveFlags", "DBVersion",     "UserData"};

// The copy comes from malloc and is released with free(). Null means a null text or no memory.
char* CopyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, n + 1);
    }
    return copy;
}

// Null predicates are skipped, and an empty list applies to every row.
bool AllApply(const PredicateList& predicates, const CTableRow& row) {
    for (const IPredicat* p : predicates) {
        if (p != nullptr && !p->applies(row)) {
            return false;
        }
    }
    return true;
}

// Unlike AllApply(), an empty list applies to no row, so select_or_() tests for that case itself.
bool AnyApplies(const PredicateList& predicates, const CTableRow& row) {
    for (const IPredicat* p : predicates) {
        if (p != nullptr && p->applies(row)) {
            return true;
        }
    }
    return false;
}

// Gives the zero identifier for an empty or unreadable value; callers test isZero() before
// recording it.
ARC_GUID RowGuid(const CTableRow& row) {
    ARC_GUID guid;
    row.fieldAsGUID(ArchiveID, guid);
    return guid;
}

IArchiveTable* g_table = nullptr;

}  // namespace

const char* getFieldName(ArchiveTableFieldIndex index) {
    return index >= 0 && index < FieldsCount ? kFieldNames[index] : "Unknown";
}

ArchiveTableFieldIndex getFieldIndex(const char* name) {
    if (name == nullptr) {
        return FieldsCount;
    }
    for (int i = 0; i < FieldsCount; ++i) {
        if (strcasecmp(name, kFieldNames[i]) == 0) {
            return ArchiveTableFieldIndex(i);
        }
    }
    return FieldsCount;
}

FieldType getFieldType(ArchiveTableFieldIndex index) {
    switch (index) {
        case ArchiveID:
        case BaseArchiveID:
        case ParentID:
            return kFieldGuid;
        case ArchiveType:
        case ParentType:
        case Created:
        case Size:
        case DBVersion:
            return kFieldInt;
        // Also covers FieldsCount, so a field without a column takes its text unchecked by type.
        default:
            return kFieldText;
    }
}

int compare(const char* a, const char* b) {
    // Null counts as an empty text, so the two compare equal.
    return strcasecmp(a ? a : "", b ? b : "");
}

void formatGUID(const ARC_GUID& guid, char out[17]) {
    // Sixteen digits and the terminator fill the 17 bytes. High 1 and low 2 give
    // "0000000100000002", which asGUID() splits back into the same words.
    std::snprintf(out, 17, "%08x%08x", guid.high, guid.low);
}

// --- one value ---------------------------------------------------------------

int CTableField::asInt() const {
    int value = 0;
    return isEmpty() || std::sscanf(m_text, "%d", &value) != 1 ? 0 : value;
}

bool CTableField::asGUID(ARC_GUID& out) const {
    // Cleared first, so the caller has a zero identifier whenever the result is false.
    out = ARC_GUID{};
    if (isEmpty()) {
        return false;
    }
    unsigned high = 0;
    unsigned low = 0;
    if (std::sscanf(m_text, "%8x%8x", &high, &low) != 2) {
        return false;
    }
    out.high = high;
    out.low = low;
    return !out.isZero();
}

CTableField& CTableField::operator=(const char* text) {
    // The old value goes first, so a rejected text leaves the field empty. `text` must therefore
    // not point into this field's own buffer.
    m_text[0] = '\0';
    if (text == nullptr || text[0] == '\0') {
        return *this;
    }
    const FieldType type = getFieldType(m_index);
    if (type == kFieldGuid) {
        unsigned a = 0;
        unsigned b = 0;
        // The scans only decide whether the text is accepted; what is stored is the text itself.
        if (std::sscanf(text, "%8x%8x", &a, &b) != 2) {
            return *this;
        }
    } else if (type == kFieldInt) {
        int a = 0;
        if (std::sscanf(text, "%d", &a) != 1) {
            return *this;
        }
    }
    size_t n = std::strlen(text);
    if (n > kMaxText) {
        n = kMaxText;
        // Not inside a UTF-8 sequence.
        while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(m_text, text, n);
    m_text[n] = '\0';
    // A line break or any other control character would end or spoil the
    // row in the file; tabs read back as blanks anyway.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(m_text[i]);
        if (c < 32 && c != '\t') {
            m_text[i] = '_';
        }
    }
    return *this;
}

CTableField& CTableField::operator=(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    // The cast picks the text overload, so a number passes the same checks as any other value.
    return *this = static_cast<const char*>(text);
}

CTableField& CTableField::operator=(const ARC_GUID& value) {
    char text[17];
    formatGUID(value, text);
    return *this = static_cast<const char*>(text);
}

bool CTableField::operator==(const CTableField& other) const {
    if (m_index != other.m_index) {
        return false;
    }
    if (isEmpty() || other.isEmpty()) {
        return isEmpty() && other.isEmpty();
    }
    return compare(m_text, other.m_text) == 0;
}

CTableField& CTableField::operator=(const CTableField& other) {
    if (this != &other) {
        m_index = other.m_index;
        // Takes over the index too, and skips the checks because the other field's text has been
        // through them.
        std::memcpy(m_text, other.m_text, sizeof m_text);
    }
    return *this;
}

// --- one row -----------------------------------------------------------------

CTableRow::CTableRow() {
    for (int i = 0; i < FieldsCount; ++i) {
        // Each field needs its own index before it gets a value, since the checks depend on the
        // column.
        m_fields[i].set(ArchiveTableFieldIndex(i));
    }
}

CTableRow::CTableRow(const CTableRow& other) : CTableRow() {
    *this = other;
}

CTableRow& CTableRow::operator=(const CTableRow& other) {
    if (this != &other) {
        for (int i = 0; i < FieldsCount; ++i) {
            // Assigned as text, so the index set by the constructor stays and the value passes its
            // column's checks again.
            m_fields[i] = other.m_fields[i].asString();
        }
    }
    return *this;
}

bool CTableRow::IsVirtualImage() const {
    // An empty version reads as 0 and is treated like version 8.
    const int version = fieldAsInt(DBVersion);
    const char* text = std::strstr(fieldAsString(ArchiveFlags), "arc{");
    if (text == nullptr || version > kDBVersion) {
        return false;
    }
    // The third value is a hexadecimal word whose bit 5 (0x20) decides: "arc{0001,05,00000020}"
    // gives true, "arc{0001,05,00000010}" false.
    if (version == 0 || version == 8) {
        unsigned files = 0;
        unsigned level = 0;
        unsigned word = 0;
        return std::sscanf(text, "arc{%4u,%2u,%8x}", &files, &level, &word) == 3 &&
               (word & 0x20) != 0;
    }
    // Reached for versions 5 to 7, where the flags are separate numbers after two hexadecimal
    // values. The one tested, v[7], is the eighth, so a text without the ninth is still accepted.
    // Versions 1 to 4 give false.
    if (version >= 5) {
        unsigned v[9] = {};
        return std::sscanf(text, "arc{%8x,%8x,%2u,%2u,%2u,%2u,%2u,%2u,%2u}", &v[0], &v[1], &v[2],
                           &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) >= 8 &&
               v[7] != 0;
    }
    return false;
}

bool CTableRow::IsValidImageFields() const {
    return !fieldIsEmpty(ArchiveID) && !fieldIsEmpty(Location) && !fieldIsEmpty(ArchiveType) &&
           !fieldIsEmpty(DBVersion);
}

// --- conditions --------------------------------------------------------------

bool IsArcGUID::applies(const CTableRow& row) const {
    ARC_GUID guid;
    // An empty column reads as zero, so a predicate holding the zero identifier applies to rows
    // without one.
    row.fieldAsGUID(m_index, guid);
    return guid == m_guid;
}

bool IsNotArcGUID::applies(const CTableRow& row) const {
    ARC_GUID guid;
    row.fieldAsGUID(m_index, guid);
    return !(guid == m_guid);
}

bool IsArcLocation::applies(const CTableRow& row) const {
    return compare(row.fieldAsString(m_index), m_text) == 0;
}

IsArcSuperLocation::IsArcSuperLocation(const char* location) {
    if (location != nullptr) {
        std::snprintf(m_text, sizeof m_text, "%s", location);
    }
}

bool IsArcSuperLocation::applies(const CTableRow& row) const {
    const char* text = row.fieldAsString(Location);
    char converted[780];
    // The converted text is used only if both calls succeed; otherwise the stored text is compared
    // as it is.
    if (utf8stoutf16s(nullptr, text, 0) >= 0 &&
        utf8stombs(converted, text, sizeof converted) >= 0) {
        text = converted;
    }
    if (m_text[0] == '\0' || text[0] == '\0') {
        return false;
    }
    // Runs to the end of the held text, so the row may go on after it: "C:\arc" applies to
    // "c:/ARC/one". A row text that ends earlier does not match.
    for (size_t i = 0; m_text[i] != '\0'; ++i) {
        char a = m_text[i];
        char b = text[i];
        if (b == '\0') {
            return false;
        }
        if ((a == '/' || a == '\\') && (b == '/' || b == '\\')) {
            continue;
        }
        // The cast keeps bytes above 127 from reaching tolower() as negative values, which it does
        // not accept.
        if (std::tolower(uint8_t(a)) != std::tolower(uint8_t(b))) {
            return false;
        }
    }
    return true;
}

bool operator>>(const FieldList& fields, ARC_GUID& guid) {
    guid = ARC_GUID{};
    for (const CTableField& f : fields) {
        if (f.idx() == ArchiveID) {
            // The first identifier field decides, even if it is empty and a later one is not.
            return f.asGUID(guid);
        }
    }
    return false;
}

// --- transactions ------------------------------------------------------------

CTransaction::~CTransaction() {
    if (m_table != nullptr) {
        IArchiveTable* table = m_table;
        // Cleared before the call, so the table is told only once. A transaction already ended or
        // detached says nothing to the table.
        m_table = nullptr;
        table->transactionGone(this);
    }
}

void CTransaction::rollback() {
    if (m_table != nullptr) {
        IArchiveTable* table = m_table;
        // With the pointer null, the destructor run by `delete this` does not report to the table
        // a second time. The object must come from new and must not be used after this call; the
        // same holds for commit().
        m_table = nullptr;
        table->transactionRollback(this);
    }
    delete this;
}

void CTransaction::commit() {
    if (m_table != nullptr) {
        IArchiveTable* table = m_table;
        m_table = nullptr;
        table->transactionCommit(this);
    }
    delete this;
}

// --- the table -----------------------------------------------------------------

CArchiveTable::CArchiveTable() = default;

CArchiveTable::~CArchiveTable() {
    if (m_transaction != nullptr) {
        // The holder may still have the transaction. Once detached, ending it only deletes the
        // object and does not reach the destroyed table.
        m_transaction->detach();
        m_transaction = nullptr;
    }
    std::free(m_location);
    std::free(m_name);
}

int CArchiveTable::select_(const PredicateList& predicates) {
    // The selection is replaced, not extended. It holds pointers to the rows themselves, which
    // stay good only while those rows remain in the active list.
    m_selection.clean();
    for (CTableRow& row : Active()) {
        if (AllApply(predicates, row)) {
            m_selection.push_back(&row);
        }
    }
    return m_selection.empty() ? kEmptySelection : kOk;
}

int CArchiveTable::select_or_(const PredicateList& predicates) {
    m_selection.clean();
    for (CTableRow& row : Active()) {
        if (predicates.empty() || AnyApplies(predicates, row)) {
            m_selection.push_back(&row);
        }
    }
    return m_selection.empty() ? kEmptySelection : kOk;
}

bool CArchiveTable::exists_(const PredicateList& predicates) {
    for (CTableRow& row : Active()) {
        if (AllApply(predicates, row)) {
            return true;
        }
    }
    return false;
}

void CArchiveTable::RecordDelete(const CTableRow& row) {
    ARC_GUID guid = RowGuid(row);
    // Rows without an identifier are left out, as subscribers are told of changes by identifier
    // alone.
    if (!guid.isZero()) {
        m_deleted.push_back(guid);
    }
}

int CArchiveTable::insert_(const FieldList& fields, CTableRow** added, bool keepOthers) {
    if (fields.empty()) {
        return kOk;
    }
    m_modified = 1;
    RowList& rows = Active();
    if (!rows.push_back(CTableRow())) {
        return kOk;
    }
    // Nodes do not move, so this reference holds while other rows are erased below.
    CTableRow& row = rows.back();
    for (const CTableField& f : fields) {
        // An index out of range is dropped here because row.field() would redirect it to UserData.
        // If a column is given twice, the later value wins.
        if (f.idx() >= 0 && f.idx() < FieldsCount) {
            row.field(f.idx()) = f.asString();
        }
    }
    // Set after the given fields, so a version among them does not count.
    row.field(DBVersion) = kDBVersion;
    if (added != nullptr) {
        *added = &row;
    }
    const ARC_GUID guid = RowGuid(row);
    if (!guid.isZero()) {
        m_inserted.push_back(guid);
    }
    // A row without a location names no file another row could share.
    if (keepOthers || row.fieldIsEmpty(Location)) {
        return kOk;
    }
    // A new row with a host replaces only rows with the same location and host; one without a host
    // replaces rows with that location whatever their host. Rows with the same identifier as the
    // new one are kept.
    const bool byHost = !row.fieldIsEmpty(HostAddress);
    for (auto i = rows.begin(); i != rows.end();) {
        CTableRow& other = *i;
        if (&other != &row && !(RowGuid(other) == guid) &&
            compare(other.fieldAsString(Location), row.fieldAsString(Location)) == 0 &&
            (!byHost ||
             compare(other.fieldAsString(HostAddress), row.fieldAsString(HostAddress)) == 0)) {
            // The identifier is read before the row is destroyed, and the selection is emptied
            // because it may point to this row.
            RecordDelete(other);
            m_selection.clean();
            i = rows.erase(i);
        } else {
            ++i;
        }
    }
    return kOk;
}

int CArchiveTable::update_(const FieldList& fields, const PredicateList& predicates) {
    if (fields.empty()) {
        return kOk;
    }
    // An identifier among the fields makes the list a whole row: columns it does not name are
    // emptied. Without one, only the named columns change.
    bool withId = false;
    for (const CTableField& f : fields) {
        withId = withId || f.idx() == ArchiveID;
    }
    for (CTableRow& row : Active()) {
        if (!AllApply(predicates, row)) {
            continue;
        }
        bool changed = false;
        for (int i = 0; i < FieldsCount; ++i) {
            // The version is never taken from the caller; it is set below, once another column has
            // changed.
            if (i == DBVersion) {
                continue;
            }
            const CTableField* given = nullptr;
            for (const CTableField& f : fields) {
                if (f.idx() == i) {
                    // The first field given for a column wins, the reverse of insert_().
                    given = &f;
                    break;
                }
            }
            if (given == nullptr && !withId) {
                continue;
            }
            const char* value = given != nullptr ? given->asString() : "";
            CTableField& current = row.field(ArchiveTableFieldIndex(i));
            // Rows whose values already match are neither rewritten nor reported. The comparison
            // ignores case.
            if (compare(current.asString(), value) != 0) {
                current = value;
                changed = true;
            }
        }
        if (changed) {
            m_modified = 1;
            row.field(DBVersion) = kDBVersion;
            // Read after the columns are written, so a changed identifier is recorded under its
            // new value.
            const ARC_GUID guid = RowGuid(row);
            if (!guid.isZero()) {
                m_updated.push_back(guid);
            }
        }
    }
    return kOk;
}

int CArchiveTable::delete_(const PredicateList& predicates) {
    m_selection.clean();
    RowList& rows = Active();
    if (predicates.empty()) {
        rows.clean();
        m_modified = 1;
        return kOk;
    }
    for (auto i = rows.begin(); i != rows.end();) {
        if (AllApply(predicates, *i)) {
            // Must come before the erase, which destroys the row. erase() returns the next row, so
            // the iterator is advanced only in the other branch.
            RecordDelete(*i);
            i = rows.erase(i);
            m_modified = 1;
        } else {
            ++i;
        }
    }
    return kOk;
}

int CArchiveTable::update_field(const ARC_GUID& guid, ArchiveTableFieldIndex index,
                                const char* text) {
    if (index < 0 || index >= FieldsCount) {
        return kOk;
    }
    for (CTableRow& row : Active()) {
        if (!(RowGuid(row) == guid)) {
            continue;
        }
        CTableField& current = row.field(index);
        if (compare(current.asString(), text) != 0) {
            current = text;
            m_modified = 1;
            m_updated.push_back(guid);
        }
        // Only the first row with the identifier is looked at, whether or not its value changed.
        break;
    }
    return kOk;
}

FieldList* CArchiveTable::distinct_values(ArchiveTableFieldIndex index) {
    // Belongs to the caller, and holds copies of the values, so later edits of the rows do not
    // show in it.
    auto* values = new (std::nothrow) FieldList();
    if (values == nullptr) {
        return nullptr;
    }
    for (CTableRow& row : Active()) {
        values->push_back(row.field(index));
    }
    values->unique();
    return values;
}

int CArchiveTable::ins_or_upd_(const PredicateList& predicates, const FieldList& insertFields,
                               const FieldList& updateFields) {
    // Only one of the two field lists is used. The insert also removes other rows with the same
    // location, as insert_() does by default.
    if (exists_(predicates)) {
        return update_(updateFields, predicates);
    }
    return insert_(insertFields, nullptr, false);
}

int CArchiveTable::for_each_row_(const FunctionList& functions) {
    for (CTableRow& row : Active()) {
        // The functions run in list order on the same row, each seeing what the one before it did.
        // A row changed by two of them is recorded twice in succession, which Notify() reduces to
        // one.
        for (IFunction* f : functions) {
            if (f != nullptr && f->set(row)) {
                m_modified = 1;
                const ARC_GUID guid = RowGuid(row);
                if (!guid.isZero()) {
                    m_updated.push_back(guid);
                }
            }
        }
    }
    return kOk;
}

ITransaction* CArchiveTable::transaction_() {
    if (m_transaction != nullptr) {
        // While one transaction is open, a further one is attached to no table: ending it has no
        // effect, and the edits stay with the first.
        return new (std::nothrow) CTransaction(nullptr);
    }
    auto* t = new (std::nothrow) CTransaction(this);
    if (t == nullptr) {
        return nullptr;
    }
    // The selected pointers lead into m_rows, while edits from now on go to m_working.
    m_selection.clean();
    m_working = m_rows;
    // Set last, because this pointer is what makes Active() switch to the working copy.
    m_transaction = t;
    return t;
}

void CArchiveTable::transactionCommit(CTransaction* t) {
    // Only the transaction the table holds as open may change its rows.
    if (t != m_transaction) {
        return;
    }
    // From here Active() means m_rows again, and EndTransaction() would find nothing left to end.
    m_transaction = nullptr;
    m_selection.clean();
    m_rows = m_working;
    m_working.clean();
    // Saved before subscribers hear of it, and only if something was modified.
    flush();
    Notify();
}

void CArchiveTable::transactionRollback(CTransaction* t) {
    if (t != m_transaction) {
        return;
    }
    m_transaction = nullptr;
    m_selection.clean();
    // m_rows was not touched during the transaction, so dropping the copy undoes the edits. The
    // recorded identifiers go with it, as their changes no longer exist.
    m_working.clean();
    m_inserted.clean();
    m_deleted.clean();
    m_updated.clean();
}

void CArchiveTable::transactionGone(CTransaction* t) {
    if (t == m_transaction) {
        m_transaction = nullptr;
        m_selection.clean();
    }
}

void CArchiveTable::EndTransaction(bool commit) {
    if (m_transaction == nullptr) {
        return;
    }
    // The holder keeps the object and must still end it, which then only deletes it.
    m_transaction->detach();
    m_transaction = nullptr;
    m_selection.clean();
    if (commit) {
        // Neither saves nor notifies, unlike transactionCommit(); the recorded identifiers stay
        // for a later Notify().
        m_rows = m_working;
    } else {
        m_inserted.clean();
        m_deleted.clean();
        m_updated.clean();
    }
    m_working.clean();
}

void CArchiveTable::Notify() {
    const uint64_t changed = m_inserted.size() + m_deleted.size() + m_updated.size();
    // The changes as a percentage of the rows. With 1000 rows, 49 changes give 4.9 and are
    // reported singly, while 50 give 5 and cause one refresh. In an empty table a single change
    // counts as 100.
    const float share =
        m_rows.empty() ? float(changed * 100) : float(changed * 100) / float(m_rows.size());
    // Comes after the share is computed, so repeated updates of a row count there but are reported
    // once if they follow each other.
    m_updated.unique();
    for (ICallback* c : m_subscribers) {
        if (c == nullptr) {
            continue;
        }
        if (share >= 5.0f) {
            c->onRefresh();
            continue;
        }
        for (const ARC_GUID& g : m_inserted) {
            c->onInsert(g);
        }
        for (const ARC_GUID& g : m_deleted) {
            c->onDelete(g);
        }
        for (const ARC_GUID& g : m_updated) {
            c->onUpdate(g);
        }
    }
    // Emptied only after the loop, so each subscriber gets the same changes.
    m_inserted.clean();
    m_deleted.clean();
    m_updated.clean();
}

void CArchiveTable::subscribe(ICallback* callback) {
    m_subscribers.push_back(callback);
}

void CArchiveTable::unsubscribe(ICallback* callback) {
    for (auto i = m_subscribers.begin(); i != m_subscribers.end(); ++i) {
        if (*i == callback) {
            // Removes one entry and returns at once, as the iterator's node is gone. A callback
            // subscribed twice needs two calls.
            m_subscribers.erase(i);
            return;
        }
    }
}

void CArchiveTable::setLocation(const char* text) {
    std::free(m_location);
    m_location = CopyText(text);
    // The new text has not been resolved yet; SetResolvedLocation() sets the mark again.
    m_locationResolved = 0;
}

void CArchiveTable::setName(const char* text) {
    std::free(m_name);
    m_name = CopyText(text);
}

void CArchiveTable::SetResolvedLocation(const char* text) {
    if (text != m_location) {
        // Copied before the old text is freed, so `text` may point into it, and a failed copy
        // leaves the old location in place.
        char* copy = CopyText(text);
        if (copy != nullptr || text == nullptr) {
            std::free(m_location);
            m_location = copy;
        }
    }
    m_locationResolved = 1;
}

int CArchiveTable::flush() {
    // A new table starts out as modified, so its first flush() saves even without an edit.
    return m_modified ? save() : kOk;
}

// --- the process-wide table ----------------------------------------------------

IArchiveTable* getArchiveTable() {
    if (g_table != nullptr) {
        return g_table;
    }
    uint8_t version[CModelRoot::kVersionRecordSize];
    // The directory is disabled only when the version record was read and lacks the feature bit;
    // if it cannot be read, the real table is made.
    bool disabled = false;
    if (CModelRoot::GetVersion(version) == 0) {
        // Put together from the lowest byte up, whatever the machine's byte order: bytes 01 02 00
        // 00 give 0x201.
        const uint32_t features = uint32_t(version[CModelRoot::kOffVersionFeatures]) |
                                  uint32_t(version[CModelRoot::kOffVersionFeatures + 1]) << 8 |
                                  uint32_t(version[CModelRoot::kOffVersionFeatures + 2]) << 16 |
                                  uint32_t(version[CModelRoot::kOffVersionFeatures + 3]) << 24;
        disabled = (features & CModelRoot::kVersionArchiveDirectory) == 0;
    }
    if (disabled) {
        g_table = new (std::nothrow) CFakeArchiveTable();
    } else {
        g_table = new (std::nothrow) CArchiveTable();
    }
    // Null when there was no memory; the next call then tries again.
    return g_table;
}

void doneArchiveTable() {
    delete g_table;
    // Lets a later getArchiveTable() build a new table; pointers handed out before are dead.
    g_table = nullptr;
}

}  // namespace ArchiveDirectory
