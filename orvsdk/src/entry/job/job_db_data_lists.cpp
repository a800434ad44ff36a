// The list operations of the jobs database: lists, imports from another
// jobs database file, exports into one, and the upgrade of a moved-aside
// file.
//
// Another file is foreign input: it is opened defensively (only plain
// tables of our columns), and every record of a row is checked the way its
// reader checks it before anything is written; one record that no reader
// would take refuses the whole import and leaves the jobs database as it
// was. An export writes into a new file beside the target and renames it
// over the target, and carries no secret: the stored records' secrets and
// credentials are zeroed in the copy.
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

using namespace Stub_JobSupp_Jdb;

namespace {

// A buffer read from a row; zeroed before it is freed, as it may hold
// enciphered secrets.
struct RowBuffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    RowBuffer() = default;
    // A copy would leave two destructors freeing the same array.
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;
    ~RowBuffer() { reset(); }
    // GetDbValue fills data and size directly through their addresses, so the array must come from
    // new[] to match the delete[] here. The size has to be right as well, since it bounds the
    // zeroing.
    void reset() {
        if (data != nullptr) {
            std::memset(data, 0, size);
            delete[] data;
        }
        data = nullptr;
        size = 0;
    }
    uint8_t* ptr() { return data; }
    // A null array counts as empty whatever size says, so the checks below use length() and never
    // have to test the pointer first.
    uint32_t length() const { return data != nullptr ? size : 0; }
};

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        if (m_stmt != nullptr) {
            sqlite3_finalize(m_stmt);
        }
    }
    sqlite3_stmt** out() { return &m_stmt; }
    sqlite3_stmt* get() const { return m_stmt; }
    // This finalizes the statement, unlike sqlite3_reset, which only rewinds it and is what the
    // imports use between their two passes. The list operations call it before they close the
    // source handle, because SQLite does not fully close a connection that still has live
    // statements.
    void reset() {
        if (m_stmt != nullptr) {
            sqlite3_finalize(m_stmt);
        }
        m_stmt = nullptr;
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Closes a handle left open on any path.
class Handle {
public:
    explicit Handle(StubJobDb* db) : m_owner(db) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    sqlite3** out() { return &m_db; }
    sqlite3* get() const { return m_db; }
    // The pointer is cleared so that an explicit close followed by the destructor closes the
    // handle once. The owner is only borrowed and must outlive this object.
    void close() {
        if (m_db != nullptr) {
            m_owner->CloseDb(m_db);
            m_db = nullptr;
        }
    }

private:
    StubJobDb* m_owner;
    sqlite3* m_db = nullptr;
};

// In the queries an all-zero GUID means that the field does not filter, and in a directory record
// that no share is named.
bool IsZeroGuid(const _GUID& guid) {
    static const uint8_t zero[sizeof(_GUID)] = {};
    return std::memcmp(&guid, zero, sizeof(zero)) == 0;
}

std::string GuidText(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

// Adds `text` to the list unless an equal text (without case) is there.
void AddUnique(std::vector<std::string>* list, const std::string& text) {
    // A null list means that the caller collects nothing. The empty text is dropped here, so a job
    // without a share can be passed in without a test.
    if (list == nullptr || text.empty()) {
        return;
    }
    for (const std::string& s : *list) {
        if (strcasecmp(s.c_str(), text.c_str()) == 0) {
            return;
        }
    }
    list->push_back(text);
}

bool InList(const std::vector<std::string>* list, const char* text) {
    // Null means no restriction and lets every share through; an empty list is different and lets
    // none through.
    if (list == nullptr) {
        return true;
    }
    for (const std::string& s : *list) {
        if (strcasecmp(s.c_str(), text) == 0) {
            return true;
        }
    }
    return false;
}

// The directory records of a job (added buffer 1): 2187 bytes each, the
// kind at 5, a stored location at 72 (its credentials at 72 + 1189), the
// share GUID at 1915.
constexpr size_t kDirRecordSize = 2187;
constexpr size_t kDirKindOffset = 5;
// The location starts at 72 in the record, and the credentials' place inside it is taken from the
// struct, so the two cannot drift apart.
constexpr size_t kDirCredentialsOffset = 72 + offsetof(_STUB_FILE_INFO, netCredentials);
constexpr size_t kDirShareGuidOffset = 1915;
// The virtual-drive records of a job (added buffer 2): 2432 bytes each.
constexpr size_t kVdRecordSize = 2432;

// True when the buffer is a row of whole records that each state their own size in their first
// four bytes. 4374 bytes pass as two records if both say 2187; 4000 bytes fail on the remainder.
// An empty buffer passes. Reads at fixed offsets inside a record, such as the share GUID at 1915,
// rely on this test having been made first.
bool DirRecordsFit(const RowBuffer& dirs) {
    if (dirs.length() % kDirRecordSize != 0) {
        return false;
    }
    for (size_t at = 0; at < dirs.length(); at += kDirRecordSize) {
        uint32_t size = 0;
        std::memcpy(&size, dirs.data + at, sizeof(size));
        if (size != kDirRecordSize) {
            return false;
        }
    }
    return true;
}

// Gathers the shares a job's directories lie on, so that the share import or export can be limited
// to them. Records that do not fit add nothing and raise no error.
void CollectDirShares(const RowBuffer& dirs, std::vector<std::string>* collected) {
    if (collected == nullptr || !DirRecordsFit(dirs)) {
        return;
    }
    for (size_t at = 0; at < dirs.length(); at += kDirRecordSize) {
        uint16_t kind = 0;
        // The fields are copied out because the record size is odd: the second record starts at
        // byte 2187, where a direct uint16_t or GUID read could be misaligned.
        std::memcpy(&kind, dirs.data + at + kDirKindOffset, sizeof(kind));
        _GUID share{};
        std::memcpy(&share, dirs.data + at + kDirShareGuidOffset, sizeof(share));
        if (kind == 1 && !IsZeroGuid(share)) {
            AddUnique(collected, GuidText(share));
        }
    }
}

// Whether a stored record of `kind` is one its reader takes: checked on a
// copy, so that nothing of the row changes.
bool StoredFits(JobRecordKind kind, const uint8_t* data, size_t length) {
    // Nothing stored is not a valid record here, so callers for which a buffer is optional test
    // its length before they ask.
    if (kind == kJobRecNone || data == nullptr || length == 0) {
        return false;
    }
    std::vector<uint8_t> copy(data, data + length);
    // The routine that zeroes secrets doubles as the validator: it returns 0 only for a record it
    // could take apart as this kind. It works in place, which is why it gets the copy.
    uint32_t rc = Stub_JobSupp_JdbOp_ZeroJobSecrets(kind, copy.data(), copy.size());
    // Wiped whatever the result, since a refused record may still hold its secrets.
    std::memset(copy.data(), 0, copy.size());
    return rc == 0;
}

// Zeroes the secrets of a stored record in place; false when it is not one.
bool ZeroStored(JobRecordKind kind, RowBuffer& buffer) {
    // Empty counts as success, the opposite of StoredFits, because there is no secret to remove. A
    // caller that needs the record to be there must test the length itself.
    if (buffer.length() == 0) {
        return true;
    }
    return Stub_JobSupp_JdbOp_ZeroJobSecrets(kind, buffer.data, buffer.length()) == 0;
}

// The tables and columns a foreign jobs database may have.
const JobDbSchema& ForeignSchema() {
    // Built once and shared, so the reference stays valid after the call. The three columns marked
    // false are the ones that JobListSql asks for only from major 12 or 14 on.
    static const JobDbSchema schema = {
        {"jobs_data",
         {{"job_guid", true},
          {"job_unc_guid", true},
          {"job_data_ctrl_buf", true},
          {"job_oper_code", true},
          {"job_oper_buf", true},
          {"job_type", true},
          {"job_add_buf1", true},
          {"job_add_buf2", false},
          {"job_add_buf3", false},
          {"job_add_buf4", false}},
         false},
        {"jobs_unc",
         {{"job_unc_guid", true}, {"job_unc_ctrl_buf", true}, {"job_unc_buf", true}},
         false},
        {"jobs_zuv",
         {{"job_zuv_guid", true}, {"job_zuv_ctrl_buf", true}, {"job_zuv_buf", true}},
         false},
    };
    return schema;
}

// Moves the collected items into one malloc array owned by the query. The copy is shallow: the
// pointers inside the items pass to the caller with the array, so on success the vector's items
// must not be released as well. With no items the array stays null and the result is 0.
uint32_t HandOutJobItems(_STUB_JOB_QUERY_INFO* query, std::vector<_STUB_JOB_INFO>* items) {
    query->count = static_cast<uint32_t>(items->size());
    query->items = nullptr;
    if (items->empty()) {
        return 0;
    }
    auto* array = static_cast<_STUB_JOB_INFO*>(std::malloc(items->size() * sizeof(_STUB_JOB_INFO)));
    if (array == nullptr) {
        // Without the array nobody would take over what the items point to, so each is released
        // here and the count goes back to 0.
        for (_STUB_JOB_INFO& item : *items) {
            Stub_JobSupp::Stub_JobSupp_ReleaseJobItem(&item);
        }
        query->count = 0;
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memcpy(array, items->data(), items->size() * sizeof(_STUB_JOB_INFO));
    query->items = array;
    return 0;
}

// Turns one stored row into an item for the caller. On failure the item has already been released
// and must not be used or released again.
uint32_t FillJobItem(CStubMan* manager, const _JOB_DATA_CONTROL_INFO& control, const char* guid,
                     const char* unc, uint32_t jobType, uint32_t act, RowBuffer& oper,
                     bool withOperation, bool wantPasswords, RowBuffer* notification,
                     RowBuffer* reporting, _STUB_JOB_INFO* item) {
    // The filler takes stored records by their own header's size: only
    // whole ones reach it.
    auto whole = [](RowBuffer* b) -> const void* {
        // The size the record states for itself must equal the length of the buffer. A record
        // stating more than was stored would lead the filler past the end, so such a buffer is
        // handed on as null.
        if (b == nullptr || b->length() == 0 ||
            Stub_JobSupp_JdbOp_JobSize(b->data, b->length()) != b->length()) {
            return nullptr;
        }
        return b->data;
    };
    const void* operation = withOperation ? whole(&oper) : nullptr;
    // An operation that was asked for and is stored but not whole fails the item, whereas a
    // notification or reporting record that is not whole is just left out. A row with no operation
    // bytes passes with a null operation.
    if (withOperation && oper.length() != 0 && operation == nullptr) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    std::memset(item, 0, sizeof(*item));
    uint32_t rc =
        Stub_JobSupp_Jdb_Job_FillInfo(manager, &control, item, guid, unc, jobType, act, operation,
                                      wantPasswords, whole(notification), whole(reporting));
    // The filler may have attached memory to the item before it failed.
    if (rc != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobItem(item);
    }
    return rc;
}

// A key of a foreign row: a GUID text (an empty one where it may be).
bool GuidTextFits(const char* text, bool mayBeEmpty) {
    // Only whether the text parses matters, so the GUID itself is dropped. The empty text is let
    // through for the share column, where it means that the job has no share.
    _GUID guid{};
    return (mayBeEmpty && text[0] == 0) || Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text, &guid);
}

// Decides whether a foreign row may be imported; add points to the four added buffers. The
// operation must be there and fit the kind that goes with the act code, while the added buffers
// may be empty but must fit when present. Nothing is changed, so the row can still be stored as
// read.
bool ImportedJobFits(uint32_t act, const RowBuffer& oper, const RowBuffer* add) {
    if (!StoredFits(Stub_JobSupp_JdbOp_KindOfAct(act), oper.data, oper.length())) {
        return false;
    }
    if (add[0].length() != 0 && !DirRecordsFit(add[0])) {
        return false;
    }
    // The remainder test also keeps the loop inside the buffer: 4864 bytes are two records, 5000
    // are refused before any is looked at.
    if (add[1].length() % kVdRecordSize != 0) {
        return false;
    }
    for (size_t at = 0; at < add[1].length(); at += kVdRecordSize) {
        if (!StoredFits(kJobRecVirtualDrive, add[1].data + at, kVdRecordSize)) {
            return false;
        }
    }
    if (add[2].length() != 0 && !StoredFits(kJobRecZuvNotification, add[2].data, add[2].length())) {
        return false;
    }
    if (add[3].length() != 0 && !StoredFits(kJobRecZuvReporting, add[3].data, add[3].length())) {
        return false;
    }
    return true;
}

// Makes a row fit to leave this computer. It edits the control record and the buffers in place and
// may stop half way, so after false the row must be dropped and not written.
bool PrepareExportedJob(_JOB_DATA_CONTROL_INFO* control, uint32_t act, RowBuffer& oper,
                        RowBuffer* add) {
    // The other file gets the job as never run here.
    const bool hadSchedule = (control->flags & kJobCtrlFlagSchedule) != 0;
    // The schedule flag is read before this line because the mask clears it; it is set again below
    // only once the schedule has been stripped of its secrets. Flags not named here, such as the
    // one for unconfirmed commands, go along unchanged.
    control->flags &= static_cast<uint16_t>(
        ~(kJobCtrlFlagTemporary | kJobCtrlFlagDeleteArchives | kJobCtrlFlagMadeArchive |
          kJobCtrlFlagSchedule | kJobCtrlFlagScheduleImportFailed | kJobCtrlFlagScheduleAttention |
          kJobCtrlFlagObjectsImportFailed));
    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kData, control, sizeof(*control), false);
    std::memset(&control->process, 0, sizeof(control->process));
    control->lastResult = 0;
    control->lastStartTime = ~uint64_t{0};
    std::memset(control->currentHistoryGuid, 0, sizeof(control->currentHistoryGuid));
    // The schedule goes along without its account and password.
    if (hadSchedule && Stub_JobSupp_JdbOp_ZeroJobSecrets(kJobRecScheTask, control->schedule,
                                                         sizeof(control->schedule)) == 0) {
        control->flags |= kJobCtrlFlagSchedule;
    } else {
        // Only the task flags stay.
        uint8_t flags[4];
        // 995 counts from the start of the control record and the schedule starts at 677, so the
        // four flag bytes lie at 318 to 321 of the schedule area. They are saved around the memset
        // that clears the rest. This branch also takes a flagged schedule whose secrets could not
        // be zeroed, so it is never exported as it was.
        const size_t at = kJobCtrlTaskFlagsOffset - offsetof(_JOB_DATA_CONTROL_INFO, schedule);
        std::memcpy(flags, control->schedule + at, sizeof(flags));
        std::memset(control->schedule, 0, sizeof(control->schedule));
        std::memcpy(control->schedule + at, flags, sizeof(flags));
    }
    // ZeroStored accepts an empty buffer, hence the separate length test: a job without an
    // operation is not exported.
    if (!ZeroStored(Stub_JobSupp_JdbOp_KindOfAct(act), oper) || oper.length() == 0) {
        return false;
    }
    if (add[0].length() != 0) {
        if (!DirRecordsFit(add[0])) {
            return false;
        }
        for (size_t at = 0; at < add[0].length(); at += kDirRecordSize) {
            // Zeroed in every record whatever its kind. The fixed offset is within bounds because
            // DirRecordsFit has just accepted the buffer.
            std::memset(add[0].data + at + kDirCredentialsOffset, 0, sizeof(_NetCredentials));
        }
    }
    if (add[1].length() % kVdRecordSize != 0) {
        return false;
    }
    for (size_t at = 0; at < add[1].length(); at += kVdRecordSize) {
        // Called once for each 2432-byte record, as one call takes a single record. The first one
        // refused ends the export of this job.
        if (Stub_JobSupp_JdbOp_ZeroJobSecrets(kJobRecVirtualDrive, add[1].data + at,
                                              kVdRecordSize) != 0) {
            return false;
        }
    }
    return ZeroStored(kJobRecZuvNotification, add[2]) && ZeroStored(kJobRecZuvReporting, add[3]);
}

std::string TargetPath(const _STUB_FILE_INFO* other) {
    // The path array may be filled to its last byte without a terminator, so the length is bounded
    // by the array.
    return std::string(other->path, strnlen(other->path, sizeof(other->path)));
}

// The object filters of a job list with act codes: jobs of act 836 of
// another Hyper-V machine, and jobs of act 833 that back up neither the
// queried partition nor a disk it lies on, are left out.
class JobObjectFilter {
public:
    JobObjectFilter(CStubMan* manager, const _STUB_JOB_QUERY_INFO* query) : m_manager(manager) {
        m_machine = query->hyperVGuid;
        const _OBJ_REF object = query->object;
        if (manager != nullptr && (object.handle != 0 || object.id.kind != 0)) {
            // Looked up once here and reused for all rows. If the query names no object, or the
            // object is not found as a partition, m_partition stays null and jobs of act 833 are
            // no longer filtered.
            uint32_t error = 0;
            m_partition =
                GetStubObj<CPartition>(manager, object.handle, &object.id, &error, 0, nullptr);
        }
    }

    // Both tests are tied to one act code and to a criterion being set; any other job is kept.
    // With a machine GUID in the query a job of act 836 is compared, while one of act 833 is
    // judged by the partition alone.
    bool Keeps(uint32_t act, const uint8_t* oper, size_t length) const {
        if (act == 836 && !IsZeroGuid(m_machine)) {
            return SameMachine(oper, length);
        }
        if (act == 833 && m_partition != nullptr) {
            return BacksUpPartition(oper, length);
        }
        return true;
    }

private:
    // A job whose operation cannot be read stays.
    bool SameMachine(const uint8_t* oper, size_t length) const {
        void* info = nullptr;
        size_t size = 0;
        if (Stub_JobSupp_JdbOp_FillInfoFromJob(m_manager, 836, oper, length, &info, &size, nullptr,
                                               nullptr, false, false) != 0 ||
            info == nullptr) {
            return true;
        }
        bool same = true;
        // Operation data too short to hold the machine GUID leaves "same" true, in line with
        // keeping jobs that cannot be judged.
        if (size >= _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid + sizeof(_GUID)) {
            same = std::memcmp(static_cast<uint8_t*>(info) +
                                   _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid,
                               &m_machine, sizeof(_GUID)) == 0;
        }
        // The decoded data belongs to this method and may hold more than the GUID, so it is given
        // back only after the comparison has read it.
        Stub_JobSupp_JdbOp_FreeInfo(info, size);
        return same;
    }

    // Keeps a job that cannot be decoded, but leaves out one that decodes and has no matching
    // item. Items are looked at until the first match.
    bool BacksUpPartition(const uint8_t* oper, size_t length) const {
        void* info = nullptr;
        size_t size = 0;
        if (Stub_JobSupp_JdbOp_FillInfoFromJob(m_manager, 833, oper, length, &info, &size, nullptr,
                                               nullptr, false, false) != 0 ||
            info == nullptr) {
            return true;
        }
        const auto* bytes = static_cast<const uint8_t*>(info);
        uint32_t count = 0;
        bool contains = false;
        // If the data ends before the items, count stays 0, the loop does not run and the job is
        // left out.
        if (size >= _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems) {
            std::memcpy(&count, bytes + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber,
                        sizeof(count));
        }
        for (uint32_t i = 0; i < count && !contains; ++i) {
            const size_t at = _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems +
                              i * sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM);
            // The item count comes from the stored data, so each item is checked against the real
            // size before it is read. The break still reaches the release below.
            if (at + sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM) > size) {
                break;
            }
            _OBJ_REF object;
            std::memcpy(&object, bytes + at, sizeof(object));
            uint32_t error = 0;
            // An item can name a partition or a whole disk, so the same reference is tried as one
            // and then as the other. An item that resolves to neither does not match.
            if (CPartition* p = GetStubObj<CPartition>(m_manager, object.handle, &object.id, &error,
                                                       0, nullptr)) {
                contains = m_partition->IsPieceOf(p) != 0;
            } else if (CDisk* d = GetStubObj<CDisk>(m_manager, object.handle, &object.id, &error, 0,
                                                    nullptr)) {
                contains = m_partition->GetDisk() == d;
            }
        }
        Stub_JobSupp_JdbOp_FreeInfo(info, size);
        return contains;
    }

    CStubMan* m_manager;
    _GUID m_machine{};
    CPartition* m_partition = nullptr;
};

}  // namespace

uint32_t StubJobDb_Data::OpenSource(const _STUB_FILE_INFO* other, uint32_t sourceMajor,
                                    uint32_t lowestMajor, sqlite3** db, uint32_t* major) {
    *db = nullptr;
    // Opens the other file and settles its major version before any row is read. On success the
    // caller owns the handle; on failure it is null and nothing stays open.
    if (other == nullptr || other->path[0] == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // One byte longer than the source array, so the text is terminated even when the path fills
    // the array.
    char path[sizeof(other->path) + 1] = {};
    std::memcpy(path, other->path, sizeof(other->path));
    uint32_t rc = OpenForeignDb(path, ForeignSchema(), db, Log());
    if (rc != 0) {
        return rc;
    }
    // A version given by the caller is taken as it is, and the file's own control record is read
    // only for 0. If that record is absent, found stays 0, which fails any lowestMajor above 0 and
    // passes the account import's 0.
    uint32_t found = sourceMajor;
    if (found == 0) {
        _JOB_BASE_CONTROL_INFO record{};
        bool present = false;
        rc = ReadControlRaw(*db, &record, &present);
        if (rc == 0 && present) {
            found = JobDbMajor(record.version);
        }
    }
    // Both ends are included: a job import with lowestMajor 11 takes 11 up to our own major. A
    // newer file is refused because its records may have a layout not known here.
    if (rc == 0 && (found < lowestMajor || found > JobDbMajor(Version()))) {
        LogLine("!!!Error: Import from database '%s' of version %u: not supported\n",
                JobDbScrubPath(path).c_str(), found);
        rc = ORV_ERROR(kJdbErrDbVersion);
    }
    if (rc != 0) {
        CloseDb(*db);
        *db = nullptr;
        return rc;
    }
    *major = found;
    return 0;
}

// Reads rows from src and, except for a list, adds them to dst through RwAction_Data. A foreign
// import runs through the rows twice, first to check and then to write; the other actions and an
// upgrade go through once. The steps after the loop have a fixed order: end the statement, end the
// target's transaction, finish the export file, close the source, hand out the items.
uint32_t StubJobDb_Data::RwActionList_Data(int32_t action, CStubMan* manager,
                                           _STUB_JOB_QUERY_INFO* query,
                                           std::vector<std::string>* collected,
                                           uint32_t sourceMajor, CLogFile* log,
                                           bool wantPasswords) {
    if (query == nullptr ||
        (action != kDataList && action != kDataImport && action != kDataExport)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const bool countOnly = (query->flags & kJobQueryCountOnly) != 0;
    // Cleared before anything can fail, so that on an early error the caller does not find an old
    // count or pointer.
    query->count = 0;
    query->items = nullptr;

    // The file rows are read from (src) and the one they go into (dst).
    Handle src(this);
    // Handles, row buffers and the statement are freed by their destructors, so the loop can leave
    // a row with continue or break at any point. The statement is declared later and is therefore
    // destroyed before the handles.
    Handle dst(this);
    std::string exportTemp;
    // Lists and exports read our own file and keep this value; an import replaces it with the
    // other file's major, which then decides the columns.
    uint32_t major = JobDbMajor(Version());
    uint32_t rc = 0;
    if (action == kDataImport) {
        rc = OpenSource(&query->file, sourceMajor, 11, src.out(), &major);
    } else {
        rc = OpenLockDb(src.out(), true, false, true, false, nullptr, nullptr);
        if (rc == 0 && action == kDataExport) {
            rc = OpenExportTarget(&query->file, dst.out(), &exportTemp);
        }
    }

    ListFilter filter;
    filter.jobGuid = !IsZeroGuid(query->jobGuid);
    filter.uncGuid = !IsZeroGuid(query->uncGuid);
    // The first 0 ends the list of act codes, so codes after a gap are not seen.
    while (filter.actCodes < kJobQueryActCodes && query->actCodes[filter.actCodes] != 0) {
        ++filter.actCodes;
    }
    filter.jobType = query->jobType != 0;
    filter.limit = query->maxItems;
    filter.skip = query->skipItems;
    // Built even when opening failed, because the summary at the end logs it.
    const std::string sql = JobListSql(action, major, filter);
    const JobObjectFilter listFilter(manager, query);

    std::vector<_STUB_JOB_INFO> items;
    uint32_t firstRowError = 0;
    uint32_t processed = 0;
    bool refused = false;
    Statement stmt;
    if (rc == 0) {
        rc = Prepare(src.get(), sql.c_str(), stmt.out());
    }
    if (rc == 0) {
        // Counts the placeholders actually present. With only act codes and a job type set, the
        // first code is bound at 1; the order must stay that of JobListSql.
        int n = 0;
        const std::string jobText = GuidText(query->jobGuid);
        const std::string uncText = GuidText(query->uncGuid);
        if (filter.jobGuid) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
            // the lifetime of the local string.
            sqlite3_bind_text(stmt.get(), ++n, jobText.c_str(), -1, SQLITE_TRANSIENT);
        }
        if (filter.uncGuid) {
            sqlite3_bind_text(stmt.get(), ++n, uncText.c_str(), -1, SQLITE_TRANSIENT);
        }
        for (uint32_t i = 0; i < filter.actCodes; ++i) {
            // A code that is not in the table is bound as 65535, so it matches none of the table's
            // positions.
            sqlite3_bind_int(stmt.get(), ++n, static_cast<int>(ActCodeToIndex(query->actCodes[i])));
        }
        if (filter.jobType) {
            // The query's type 2 is stored as 1 and its other non-zero types as 0; the rows are
            // turned back the same way when read.
            sqlite3_bind_int(stmt.get(), ++n, query->jobType == 2 ? 1 : 0);
        }
        // A foreign file is read twice: the first pass only checks every
        // row, so that a refused file never has the jobs database opened
        // for writing.
        bool checking = action == kDataImport && !m_upgrading;
        // An upgrade reads our own file, so it skips the checking pass and needs its target open
        // before the first row.
        if (action == kDataImport && !checking) {
            rc = OpenLockDb(dst.out(), false, true, false, false, nullptr, nullptr);
        }
        while (rc == 0) {
            int step = Step(stmt.get());
            if (step == SQLITE_DONE) {
                if (checking) {
                    // Every row has passed. sqlite3_reset keeps the bound values, so the second
                    // pass selects with the same filter, and only now is the jobs database opened
                    // for writing. If that fails, rc ends the loop. A file without matching rows
                    // comes through here too and finishes on the next step.
                    checking = false;
                    sqlite3_reset(stmt.get());
                    rc = OpenLockDb(dst.out(), false, true, false, false, nullptr, nullptr);
                    continue;
                }
                break;
            }
            if (step != SQLITE_ROW) {
                rc = StepError(src.get(), sql.c_str(), step);
                break;
            }
            char guid[Stub_JobSupp::kJobGuidTextSize] = {};
            char unc[Stub_JobSupp::kJobGuidTextSize] = {};
            RowBuffer ctrl;
            RowBuffer oper;
            RowBuffer add[4];
            int32_t index = 0;
            int32_t type = 0;
            sqlite3_stmt* s = stmt.get();
            int col = 0;
            GetDbValue(s, col++, kValueText, guid, sizeof(guid), nullptr, nullptr);
            GetDbValue(s, col++, kValueText, unc, sizeof(unc), nullptr, nullptr);
            // The array belongs to the RowBuffer from here on. The buffers are declared inside the
            // loop, so they are zeroed and freed at the end of each row, also when it is skipped.
            GetDbValue(s, col++, kValueBlob, nullptr, 0, &ctrl.data, &ctrl.size);
            GetDbValue(s, col++, kValueInt32, &index, 0, nullptr, nullptr);
            GetDbValue(s, col++, kValueBlob, nullptr, 0, &oper.data, &oper.size);
            GetDbValue(s, col++, kValueInt32, &type, 0, nullptr, nullptr);
            // These three flags repeat the column choice of JobListSql. In a list columns 6 and 7
            // are job_add_buf3 and 4; in an import from major 13 they are job_add_buf1 and 2; in
            // an export 6 to 9 are all four. A mismatch would put one buffer's bytes into another.
            const bool hasAdd1 = action != kDataList;
            const bool hasAdd2 = action == kDataExport || (action == kDataImport && major >= 12);
            const bool hasAdd34 = action != kDataImport || major >= 14;
            if (hasAdd1) {
                GetDbValue(s, col++, kValueBlob, nullptr, 0, &add[0].data, &add[0].size);
            }
            if (hasAdd2) {
                GetDbValue(s, col++, kValueBlob, nullptr, 0, &add[1].data, &add[1].size);
            }
            if (hasAdd34) {
                GetDbValue(s, col++, kValueBlob, nullptr, 0, &add[2].data, &add[2].size);
                GetDbValue(s, col++, kValueBlob, nullptr, 0, &add[3].data, &add[3].size);
            }
            // A negative stored index turns into a very large unsigned one and so gives act 0,
            // like any index past the table.
            uint32_t act = IndexToActCode(static_cast<uint32_t>(index));
            uint32_t jobType = type == 1 ? 2 : 1;

            _JOB_DATA_CONTROL_INFO control{};
            const bool controlFits =
                Stub_JobSupp_Jdb_ReadJobDataControl(ctrl.ptr(), ctrl.length(), &control) == 0;

            if (action == kDataList) {
                // This runs after the SQL has applied LIMIT and OFFSET, so maxItems and skipItems
                // count rows before this filter: with maxItems 10 and three rows left out here,
                // seven items come back.
                if (filter.actCodes != 0 && !listFilter.Keeps(act, oper.ptr(), oper.length())) {
                    continue;
                }
                if (countOnly) {
                    // Counting does not decode the row, so it needs neither the control record nor
                    // the manager to fill an item.
                    ++query->count;
                    continue;
                }
                _STUB_JOB_INFO item{};
                // A row that cannot be turned into an item is left out of the list without failing
                // it.
                if (controlFits &&
                    FillJobItem(manager, control, guid, unc, jobType, act, oper,
                                (query->flags & kJobQueryFillOperation) != 0, wantPasswords,
                                (query->flags & kJobQueryFillNotification) != 0 ? &add[2] : nullptr,
                                (query->flags & kJobQueryFillReporting) != 0 ? &add[3] : nullptr,
                                &item) == 0) {
                    items.push_back(item);
                }
                continue;
            }

            if (action == kDataImport) {
                // Foreign records: every one must be one its reader takes.
                if (!controlFits ||
                    (!m_upgrading && (!GuidTextFits(guid, false) || !GuidTextFits(unc, true) ||
                                      !ImportedJobFits(act, oper, add)))) {
                    if (m_upgrading) {
                        // Our own older rows: one that does not fit stays
                        // behind in the moved-aside file.
                        if (firstRowError == 0) {
                            firstRowError = kJdbErrDataVersion;
                        }
                        continue;
                    }
                    LogLine("!!!Error: Import job '%s': its stored data is not valid\n", guid);
                    // Setting refused along with rc is what makes EndLocked below undo the
                    // transaction instead of keeping the rows.
                    rc = ORV_ERROR(kJdbErrDataVersion);
                    refused = true;
                    break;
                }
                if (checking) {
                    // The first pass ends here for each row: dst is not open yet, and nothing
                    // below may run without it.
                    continue;
                }
                if (!m_upgrading) {
                    // Secrets of another computer are not under our key.
                    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kData, &control, sizeof(control),
                                             false);
                    // Commands from another file would run as the engine's
                    // user with nobody having said yes to them: they come
                    // along, but run only once the job is saved here again.
                    if (act == 833 && oper.ptr() != nullptr) {
                        bool commands = false;
                        // This is reached only in the second pass, with the target already open. A
                        // refusal here therefore relies on the rollback to take out the jobs added
                        // before it.
                        if (Stub_JobSupp_JdbOp_HasCommands(oper.ptr(), oper.length(), &commands) !=
                            0) {
                            LogLine("!!!Error: Import job '%s': its stored data is not valid\n",
                                    guid);
                            rc = ORV_ERROR(kJdbErrDataVersion);
                            refused = true;
                            break;
                        }
                        if (commands) {
                            control.flags |= kJobCtrlFlagCommandsUnconfirmed;
                            LogLine(
                                "!!!Warning: Import job '%s': its commands run before and after "
                                "the backup are kept but not run until the job is saved again\n",
                                guid);
                        }
                    }
                }
            } else {
                // Unlike an import, an export passes over a job that does not fit and goes on with
                // the rest.
                if (!controlFits || !PrepareExportedJob(&control, act, oper, add)) {
                    LogLine(
                        "!!!Warning: Export job '%s': its stored data is not valid, "
                        "skipped\n",
                        guid);
                    continue;
                }
            }
            // The edited control record is written and not the ctrl buffer, because the flags and
            // key mark changed above are only in this copy.
            uint8_t* ctrlPtr = reinterpret_cast<uint8_t*>(&control);
            uint8_t* operPtr = oper.ptr();
            uint32_t operLen = oper.length();
            uint8_t* addPtr[4];
            uint32_t addLen[4];
            // RwAction_Data takes the addresses of pointers and lengths, so they are laid out in
            // local arrays. The RowBuffers keep ownership of the bytes.
            for (int i = 0; i < 4; ++i) {
                addPtr[i] = add[i].ptr();
                addLen[i] = add[i].length();
            }
            // All rows go through the one open dst handle and so into a single transaction, which
            // the code after the loop ends.
            uint32_t added =
                RwAction_Data(kDataAdd, dst.get(), guid, unc, &ctrlPtr, sizeof(control), &jobType,
                              &act, &operPtr, &operLen, &addPtr[0], &addLen[0], &addPtr[1],
                              &addLen[1], &addPtr[2], &addLen[2], &addPtr[3], &addLen[3]);
            // The record can carry a schedule with its account, so it is wiped as soon as it has
            // been written.
            std::memset(&control, 0, sizeof(control));
            if (added != 0) {
                // A row that cannot be added, such as a job whose GUID is already there, does not
                // stop the import. The first such error is kept and returned at the end, while the
                // other rows stay added.
                if (action == kDataImport && firstRowError == 0) {
                    firstRowError = added;
                }
                continue;
            }
            ++query->count;
            ++processed;
            // The job's own share and those of its directory records go into one list without
            // duplicates. Only jobs really copied count, so the list names just the shares these
            // jobs need.
            AddUnique(collected, unc);
            CollectDirShares(add[0], collected);
            if (log != nullptr) {
                LogPrint(log, "%s job '%s' ... Ok\n",
                         action == kDataImport ? "Importing" : "Exporting", guid);
            }
            if (action == kDataImport) {
                Stub_JobSupp_JdbSync_UpdateJobDbState();
                if (!countOnly) {
                    // Read again from the row's buffer because the working copy has been wiped.
                    // The item is filled without operation and passwords, so it only identifies
                    // the job that was imported.
                    Stub_JobSupp_Jdb_ReadJobDataControl(ctrl.ptr(), ctrl.length(), &control);
                    _STUB_JOB_INFO item{};
                    if (FillJobItem(manager, control, guid, unc, jobType, act, oper, false, false,
                                    nullptr, nullptr, &item) == 0) {
                        items.push_back(item);
                    }
                    std::memset(&control, 0, sizeof(control));
                }
            }
        }
    }
    // Ended before the source handle is closed, and also after a failed prepare, where it does
    // nothing.
    stmt.reset();

    if (action != kDataList) {
        // The target's transaction: kept when rows went in, undone when the
        // import was refused or the export failed.
        uint32_t end = EndLocked(dst.out(), refused ? rc : (action == kDataExport ? rc : 0));
        // The first error is kept; a failure to end the transaction counts only when all went well
        // before it.
        if (rc == 0 && end != 0) {
            rc = end;
        }
        // This must come after EndLocked, so that the new file is complete before it takes the
        // target's name. On failure the temporary file is dropped and an existing target stays as
        // it was. An empty name means that there is no file to clean up.
        if (action == kDataExport) {
            if (rc == 0) {
                rc = CommitExport(exportTemp, TargetPath(&query->file).c_str());
            } else if (!exportTemp.empty()) {
                AbortExport(exportTemp);
            }
        }
        if (rc != 0) {
            query->count = 0;
        }
        LogLine("%s Job item(s) from database: %s (Result = 0x%x)\n",
                action == kDataImport ? "Import" : "Export", rc == 0 ? "Success" : "Failed", rc);
        // The GUIDs and codes appear as placeholders here; only the limit and offset are written
        // into the statement as numbers.
        LogLine("SQL: '%s'\n", sql.c_str());
        LogLine("Items processed: %u\n", processed);
    }
    src.close();

    if (action != kDataExport) {
        if (rc == 0 && !countOnly) {
            // Sets the count to the number of items handed out, which replaces the running count
            // of an import.
            rc = HandOutJobItems(query, &items);
        } else {
            // On an error nobody receives the items, so what they point to is released here. With
            // a count-only query the vector is empty.
            for (_STUB_JOB_INFO& item : items) {
                Stub_JobSupp::Stub_JobSupp_ReleaseJobItem(&item);
            }
            if (rc != 0 && action == kDataList) {
                query->count = 0;
            }
        }
    }
    // Reported last, so that it does not stop the items from being handed out: an import with one
    // duplicate returns the duplicate's error together with the jobs that went in.
    if (rc == 0 && action == kDataImport) {
        rc = firstRowError;
    }
    return rc;
}

uint32_t StubJobDb_Data::OpenExportTarget(const _STUB_FILE_INFO* other, sqlite3** db,
                                          std::string* temp) {
    // Gives back an open, locked new file and its temporary name, which the caller must end with
    // CommitExport or AbortExport.
    if (other == nullptr || other->path[0] == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t rc = PrepareExportTarget(TargetPath(other).c_str(), temp);
    if (rc != 0) {
        return rc;
    }
    rc = OpenLockDb(db, false, true, false, false, temp->c_str(), nullptr);
    if (rc != 0) {
        // The file made for the export is dropped and the name cleared, as the callers take a
        // non-empty name to mean that they still have a file to finish.
        AbortExport(*temp);
        temp->clear();
    }
    return rc;
}

// Follows the same two-pass scheme as the job list, with three differences: it can be limited to
// given shares, an import or export hands back only a count, and rows that could not be added are
// not reported in the result.
uint32_t StubJobDb_Data::RwActionList_Unc(int32_t action, CStubMan* manager,
                                          _STUB_JOB_QUERY_UNC_INFO* query,
                                          const std::vector<std::string>* only,
                                          const _STUB_FILE_INFO* other, uint32_t sourceMajor,
                                          CLogFile* log, bool wantPasswords) {
    if (query == nullptr || (action != kUncList && action != kUncImport && action != kUncExport) ||
        (action != kUncList && other == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const bool countOnly = (query->flags & kJobUncQueryCountOnly) != 0;
    query->count = 0;
    query->items = nullptr;

    Handle src(this);
    Handle dst(this);
    std::string exportTemp;
    uint32_t major = JobDbMajor(Version());
    uint32_t rc = 0;
    if (action == kUncImport) {
        // Shares are taken from major 8 on, while jobs need 11, so an older file can still supply
        // its shares.
        rc = OpenSource(other, sourceMajor, 8, src.out(), &major);
    } else {
        rc = OpenLockDb(src.out(), true, false, true, false, nullptr, nullptr);
        if (rc == 0 && action == kUncExport) {
            rc = OpenUncExportTarget(other, dst.out(), &exportTemp);
        }
    }
    const std::string sql = UncListSql(!IsZeroGuid(query->guid), query->maxItems, query->skipItems);
    std::vector<_STUB_JOB_UNC_ITEM> items;
    uint32_t processed = 0;
    bool refused = false;
    Statement stmt;
    if (rc == 0) {
        rc = Prepare(src.get(), sql.c_str(), stmt.out());
    }
    if (rc == 0) {
        const std::string guidText = GuidText(query->guid);
        // The statement has a placeholder only when a GUID was given; the same test decides both.
        if (!IsZeroGuid(query->guid)) {
            sqlite3_bind_text(stmt.get(), 1, guidText.c_str(), -1, SQLITE_TRANSIENT);
        }
        // An import checks every row before the jobs database is opened
        // for writing (see the job import).
        bool checking = action == kUncImport && !m_upgrading;
        if (action == kUncImport && !checking) {
            rc = OpenLockDb(dst.out(), false, true, false, false, nullptr, nullptr);
        }
        while (rc == 0) {
            int step = Step(stmt.get());
            if (step == SQLITE_DONE) {
                if (checking) {
                    checking = false;
                    // Rewinds with the GUID still bound, and only then opens the jobs database for
                    // the writing pass.
                    sqlite3_reset(stmt.get());
                    rc = OpenLockDb(dst.out(), false, true, false, false, nullptr, nullptr);
                    continue;
                }
                break;
            }
            if (step != SQLITE_ROW) {
                rc = StepError(src.get(), sql.c_str(), step);
                break;
            }
            char guid[Stub_JobSupp::kJobGuidTextSize] = {};
            RowBuffer ctrl;
            RowBuffer item;
            GetDbValue(stmt.get(), 0, kValueText, guid, sizeof(guid), nullptr, nullptr);
            GetDbValue(stmt.get(), 1, kValueBlob, nullptr, 0, &ctrl.data, &ctrl.size);
            GetDbValue(stmt.get(), 2, kValueBlob, nullptr, 0, &item.data, &item.size);
            _JOB_UNC_CONTROL_INFO control{};
            const bool controlFits =
                Stub_JobSupp_Jdb_ReadJobUncControl(ctrl.ptr(), ctrl.length(), &control) == 0;
            if (action == kUncList) {
                if (countOnly) {
                    ++query->count;
                    continue;
                }
                _STUB_JOB_UNC_ITEM out{};
                if (controlFits &&
                    Stub_JobSupp_Jdb_JobUnc_FillInfo(manager, &control, &out, guid, item.ptr(),
                                                     item.length(), wantPasswords) == 0) {
                    items.push_back(out);
                }
                // The item now in the vector holds the same credentials, so this working copy is
                // wiped at once.
                std::memset(&out, 0, sizeof(out));
                continue;
            }
            // Tested before the record checks, so a damaged share that was not asked for does not
            // refuse the import.
            if (!InList(only, guid)) {
                continue;
            }
            if (action == kUncImport) {
                if (!controlFits ||
                    (!m_upgrading && (!GuidTextFits(guid, false) ||
                                      !StoredFits(kJobRecUncItem, item.ptr(), item.length())))) {
                    if (m_upgrading) {
                        // In an upgrade a share that does not fit stays behind, and unlike for
                        // jobs no error is kept for it.
                        continue;
                    }
                    LogLine("!!!Error: Import job unc '%s': its stored data is not valid\n", guid);
                    rc = ORV_ERROR(kJdbErrDataVersion);
                    refused = true;
                    break;
                }
                // Same boundary as in the job import: the checking pass goes no further, as dst is
                // still closed.
                if (checking) {
                    continue;
                }
                if (!m_upgrading) {
                    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kUnc, &control, sizeof(control),
                                             false);
                }
            } else {
                // ZeroStored would accept an empty item, so the length is tested first. A share
                // whose secrets cannot be removed is skipped and not exported as it is.
                if (!controlFits || item.length() == 0 || !ZeroStored(kJobRecUncItem, item)) {
                    continue;
                }
                job_keys::MarkLocalKeyed(job_keys::JobCtrl::kUnc, &control, sizeof(control), false);
            }
            uint8_t* ctrlPtr = reinterpret_cast<uint8_t*>(&control);
            uint8_t* itemPtr = item.ptr();
            uint32_t itemLen = item.length();
            // Row failures are passed over.
            if (RwAction_Unc(kUncAdd, dst.get(), guid, &ctrlPtr, sizeof(control), &itemPtr,
                             &itemLen) == 0) {
                // A share already in the target fails its add, so the stored one stays as it was
                // and is not counted.
                ++query->count;
                ++processed;
                if (log != nullptr) {
                    LogPrint(log, "%s job unc '%s' ... Ok\n",
                             action == kUncImport ? "Importing" : "Exporting", guid);
                }
            }
        }
    }
    stmt.reset();
    if (action != kUncList) {
        // The condition covers both cases: an export or a refused import passes its rc on and is
        // undone on error, while other imports pass 0 and keep the rows added so far.
        uint32_t end = EndLocked(dst.out(), refused || action == kUncExport ? rc : 0);
        if (rc == 0 && end != 0) {
            rc = end;
        }
        // The name is set only when a new file was made. When the shares were added to the
        // existing export file, ending the transaction above was all there was to do.
        if (!exportTemp.empty()) {
            if (rc == 0) {
                rc = CommitExport(exportTemp, TargetPath(other).c_str());
            } else {
                AbortExport(exportTemp);
            }
        }
        if (rc != 0) {
            query->count = 0;
        }
        LogLine("%s Jobs Unc item(s) from database: %s (Result = 0x%x)\n",
                action == kUncImport ? "Import" : "Export", rc == 0 ? "Success" : "Failed", rc);
        LogLine("SQL: '%s'\n", sql.c_str());
        LogLine("Items processed: %u\n", processed);
    }
    src.close();
    if (action == kUncList && rc == 0 && !countOnly) {
        // Only a list hands out items. The count is that of the items filled, so rows that could
        // not be read are not in it.
        query->count = static_cast<uint32_t>(items.size());
        if (!items.empty()) {
            auto* array = static_cast<_STUB_JOB_UNC_ITEM*>(
                std::malloc(items.size() * sizeof(_STUB_JOB_UNC_ITEM)));
            if (array == nullptr) {
                rc = ORV_ERROR(api::kEngNoMemory);
                query->count = 0;
            } else {
                // Shallow copy: from here on the array belongs to the caller, and what remains in
                // the vector is wiped below.
                std::memcpy(array, items.data(), items.size() * sizeof(_STUB_JOB_UNC_ITEM));
                query->items = array;
            }
        }
    } else if (action == kUncList && rc != 0) {
        query->count = 0;
    }
    // The items hold credentials.
    if (!items.empty()) {
        // Done last, after the array has been copied, and also when the allocation failed.
        std::memset(items.data(), 0, items.size() * sizeof(_STUB_JOB_UNC_ITEM));
    }
    return rc;
}

uint32_t StubJobDb_Data::OpenUncExportTarget(const _STUB_FILE_INFO* other, sqlite3** db,
                                             std::string* temp) {
    // The shares follow the jobs into the file the job export has just
    // made: a target that is already a jobs database of ours is added to
    // in one transaction; any other is made anew beside it and renamed.
    if (other == nullptr || other->path[0] == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string target = TargetPath(other);
    std::string probe;
    // Called here only for its verdict on the target. The temporary file it prepares is not needed
    // and is dropped straight away.
    uint32_t rc = PrepareExportTarget(target.c_str(), &probe);
    if (rc != 0) {
        return rc;
    }
    AbortExport(probe);
    // A target that exists and has passed the check above can be added to. temp stays empty in
    // that case, which tells the caller not to rename anything.
    if (access(target.c_str(), F_OK) == 0) {
        return OpenLockDb(db, false, true, false, false, target.c_str(), nullptr);
    }
    return OpenExportTarget(other, db, temp);
}

// Accounts can be listed or imported but not exported, and the query has no count-only form here.
// Otherwise the passes and the refusal work as for the shares.
uint32_t StubJobDb_Data::RwActionList_Zuv(int32_t action, CStubMan* manager,
                                          _STUB_JOB_QUERY_ZUV_INFO* query,
                                          const _STUB_FILE_INFO* other, uint32_t sourceMajor,
                                          CLogFile* log, bool wantPasswords) {
    if (query == nullptr || (action != kZuvList && action != kZuvImport) ||
        (action == kZuvImport && other == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    query->count = 0;
    query->items = nullptr;
    Handle src(this);
    Handle dst(this);
    uint32_t major = 0;
    uint32_t rc = 0;
    if (action == kZuvImport) {
        // The lowest major 0 lets any file not newer than ours through, even one whose version
        // could not be found; the rows are then judged one by one.
        rc = OpenSource(other, sourceMajor, 0, src.out(), &major);
    } else {
        rc = OpenLockDb(src.out(), true, false, true, false, nullptr, nullptr);
    }
    std::string sql = "SELECT job_zuv_guid, job_zuv_ctrl_buf, job_zuv_buf FROM jobs_zuv";
    const bool byGuid = !IsZeroGuid(query->guid);
    if (byGuid) {
        sql += " WHERE job_zuv_guid = ?";
    }
    std::vector<_STUB_JOB_ZUV_ITEM> items;
    bool refused = false;
    Statement stmt;
    if (rc == 0) {
        rc = Prepare(src.get(), sql.c_str(), stmt.out());
    }
    if (rc == 0) {
        const std::string guidText = GuidText(query->guid);
        if (byGuid) {
            sqlite3_bind_text(stmt.get(), 1, guidText.c_str(), -1, SQLITE_TRANSIENT);
        }
        // An import checks every row before the jobs database is opened
        // for writing (see the job import).
        bool checking = action == kZuvImport && !m_upgrading;
        if (action == kZuvImport && !checking) {
            rc = OpenLockDb(dst.out(), false, true, false, false, nullptr, nullptr);
        }
        while (rc == 0) {
            int step = Step(stmt.get());
            if (step == SQLITE_DONE) {
                if (checking) {
                    // The first pass found no bad account. The bound GUID survives the rewind, and
                    // the jobs database is opened for writing only from here.
                    checking = false;
                    sqlite3_reset(stmt.get());
                    rc = OpenLockDb(dst.out(), false, true, false, false, nullptr, nullptr);
                    continue;
                }
                break;
            }
            if (step != SQLITE_ROW) {
                rc = StepError(src.get(), sql.c_str(), step);
                break;
            }
            char guid[Stub_JobSupp::kJobGuidTextSize] = {};
            RowBuffer ctrl;
            RowBuffer item;
            GetDbValue(stmt.get(), 0, kValueText, guid, sizeof(guid), nullptr, nullptr);
            GetDbValue(stmt.get(), 1, kValueBlob, nullptr, 0, &ctrl.data, &ctrl.size);
            GetDbValue(stmt.get(), 2, kValueBlob, nullptr, 0, &item.data, &item.size);
            _JOB_ZUV_CONTROL_INFO control{};
            const bool controlFits =
                Stub_JobSupp_Jdb_ReadJobZuvControl(ctrl.ptr(), ctrl.length(), &control) == 0;
            if (action == kZuvList) {
                _STUB_JOB_ZUV_ITEM out{};
                if (controlFits &&
                    Stub_JobSupp_Jdb_JobZuv_FillInfo(manager, &control, &out, guid, item.ptr(),
                                                     item.length(), wantPasswords) == 0) {
                    items.push_back(out);
                }
                std::memset(&out, 0, sizeof(out));
                continue;
            }
            // Only imports reach this point. A foreign row needs a valid control record, a GUID as
            // its key and a readable item; in an upgrade the control record alone decides.
            if (!controlFits ||
                (!m_upgrading && (!GuidTextFits(guid, false) ||
                                  !StoredFits(kJobRecZuvItem, item.ptr(), item.length())))) {
                if (m_upgrading) {
                    continue;
                }
                LogLine("!!!Error: Import job zuv '%s': its stored data is not valid\n", guid);
                rc = ORV_ERROR(kJdbErrDataVersion);
                refused = true;
                break;
            }
            // The checking pass stops before the write, as dst is not open yet.
            if (checking) {
                continue;
            }
            if (!m_upgrading) {
                // The secrets were enciphered elsewhere, so the record must not say that they are
                // under the local key.
                job_keys::MarkLocalKeyed(job_keys::JobCtrl::kZuv, &control, sizeof(control), false);
            }
            uint8_t* ctrlPtr = reinterpret_cast<uint8_t*>(&control);
            uint8_t* itemPtr = item.ptr();
            uint32_t itemLen = item.length();
            if (RwAction_Zuv(kZuvAdd, dst.get(), guid, &ctrlPtr, sizeof(control), &itemPtr,
                             &itemLen) == 0) {
                // Counts only accounts really added; one that could not be, such as a duplicate,
                // is passed over.
                ++query->count;
                if (log != nullptr) {
                    LogPrint(log, "%s job zuv '%s' ... Ok\n", "Importing", guid);
                }
            }
        }
    }
    stmt.reset();
    if (action == kZuvImport) {
        // Only a refusal undoes the transaction, so accounts passed over above do not cost the
        // others their place.
        uint32_t end = EndLocked(dst.out(), refused ? rc : 0);
        if (rc == 0 && end != 0) {
            rc = end;
        }
        if (rc != 0) {
            query->count = 0;
        }
    }
    src.close();
    if (action == kZuvList) {
        // With no items, the null array and zero count set at the start are already the right
        // answer.
        if (rc == 0 && !items.empty()) {
            auto* array = static_cast<_STUB_JOB_ZUV_ITEM*>(
                std::malloc(items.size() * sizeof(_STUB_JOB_ZUV_ITEM)));
            if (array == nullptr) {
                rc = ORV_ERROR(api::kEngNoMemory);
            } else {
                std::memcpy(array, items.data(), items.size() * sizeof(_STUB_JOB_ZUV_ITEM));
                query->items = array;
                query->count = static_cast<uint32_t>(items.size());
            }
        }
        if (!items.empty()) {
            // Wiped whether or not the array was handed out, since the filled items may hold
            // passwords.
            std::memset(items.data(), 0, items.size() * sizeof(_STUB_JOB_ZUV_ITEM));
        }
    }
    return rc;
}

uint32_t StubJobDb_Data::UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) {
    if (oldFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The moved-aside file is ours: its records keep their key marks.
    m_upgrading = true;
    // Zeroed queries carry no filter and no limit, so every row is carried over. Count-only keeps
    // the job import from building items, which would need the manager that is null here.
    _STUB_JOB_QUERY_INFO jobs{};
    jobs.flags = kJobQueryCountOnly;
    jobs.file = *oldFile;
    uint32_t rc = RwActionList_Data(kDataImport, nullptr, &jobs, nullptr, oldMajor, nullptr, false);
    _STUB_JOB_QUERY_UNC_INFO shares{};
    // All three tables are tried even if an earlier one failed. With oldMajor 9 the jobs are
    // refused, as they need 11, but the shares and accounts are still carried over.
    shares.flags = kJobUncQueryCountOnly;
    uint32_t uncRc =
        RwActionList_Unc(kUncImport, nullptr, &shares, nullptr, oldFile, oldMajor, nullptr, false);
    _STUB_JOB_QUERY_ZUV_INFO accounts{};
    uint32_t zuvRc =
        RwActionList_Zuv(kZuvImport, nullptr, &accounts, oldFile, oldMajor, nullptr, false);
    // Must be cleared before returning, or a later import of a foreign file on this object would
    // skip its checks. For the same reason no other import may run on this object during an
    // upgrade.
    m_upgrading = false;
    // The query took a copy of the file locator with its credentials, so that copy is wiped here.
    std::memset(&jobs.file.netCredentials, 0, sizeof(jobs.file.netCredentials));
    // The result is the first error in the order jobs, shares, accounts; later ones are not
    // reported.
    if (rc == 0) {
        rc = uncRc;
    }
    if (rc == 0) {
        rc = zuvRc;
    }
    return rc;
}
