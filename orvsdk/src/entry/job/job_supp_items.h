// Network-share and notification-account items of the jobs database, the
// check that keeps job paths apart, and the short operation descriptions
// of notifications and reports.
//
// Share and account records keep their secrets under the credential cipher
// (job_keys.h) keyed by the record's own GUID text. Every writer here marks
// its control record as under the local key; the readers follow the re-key
// rule of job_keys.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CLogFile;
class CStubMan;
struct _STUB_FILE_INFO;
struct _STUB_JOB_HISTORY_ITEM;
struct _STUB_JOB_INFO;
struct _STUB_JOB_UNC_ITEM;
struct _STUB_JOB_ZUV_ITEM;

namespace Stub_JobSupp_Jdb {
struct _JOB_UNC_CONTROL_INFO;
struct _JOB_ZUV_CONTROL_INFO;

// A share item from its control record and stored form (`storedLength`
// bytes): control version 1 (else 0x11167), the item read under the key of
// `guidText` (the old key when the control record lacks the local-key
// bit), its GUID set from the text and its name from the control record;
// the password only when `passwords`. Writes nothing.
uint32_t Stub_JobSupp_Jdb_JobUnc_FillInfo(CStubMan* manager, const _JOB_UNC_CONTROL_INFO* ctrl,
                                          _STUB_JOB_UNC_ITEM* item, const char* guidText,
                                          const uint8_t* stored, uint32_t storedLength,
                                          bool passwords);
// The same for an account item.
uint32_t Stub_JobSupp_Jdb_JobZuv_FillInfo(CStubMan* manager, const _JOB_ZUV_CONTROL_INFO* ctrl,
                                          _STUB_JOB_ZUV_ITEM* item, const char* guidText,
                                          const uint8_t* stored, uint32_t storedLength,
                                          bool passwords);

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

// Sets the credentials kind to 1 when it is 0; 0 for a network path, else
// api::kEngPathNotValid; api::kEngBadParam without an item.
uint32_t Stub_JobSupp_CheckJobUncItem(CStubMan* manager, const char* guidText,
                                      _STUB_JOB_UNC_ITEM* item, CLogFile* log);
// The check above, then the share's folder validated with its credentials;
// a logon or access failure asks the caller (question 290) for new
// credentials and tries again while the answer is 1. With `store`, a GUID
// text and new credentials taken, the item is stored again.
uint32_t Stub_JobSupp_ValidateJobUncItem(CStubMan* manager, const char* guidText,
                                         _STUB_JOB_UNC_ITEM* item, CLogFile* log, bool store);
// Stores a share record (create or update) from a control record and/or an
// item (one of them, else 0x10060); the stored form is enciphered under the
// local key and the control record written marks it so.
uint32_t Stub_JobSupp_CreateUpdateJobUncItem(CStubMan* manager, bool create, const char* guidText,
                                             const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* ctrl,
                                             const _STUB_JOB_UNC_ITEM* item, CLogFile* log);
// The jobs (1069-byte items) and history entries (2319-byte items) that use
// a share, as malloc'ed arrays with their counts (either may be null);
// with `refuse` the first user gives 0x11170 instead.
uint32_t Stub_JobSupp_GetJobUncItemDependences(CStubMan* manager, const char* shareGuidText,
                                               uint32_t* jobCount, _STUB_JOB_INFO** jobs,
                                               uint32_t* historyCount,
                                               _STUB_JOB_HISTORY_ITEM** history, bool refuse,
                                               CLogFile* log);

// The first stored account whose kind byte is `kind`; 0x11168 when none.
uint32_t Stub_JobSupp_GetJobZuvItem(CStubMan* manager, uint8_t kind, _STUB_JOB_ZUV_ITEM* item,
                                    CLogFile* log, bool list);
// One stored account by GUID text, with passwords; its control record too
// when `ctrl` is given.
uint32_t Stub_JobSupp_GetJobZuvItem(CStubMan* manager, const char* guidText,
                                    Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO* ctrl,
                                    _STUB_JOB_ZUV_ITEM* item, CLogFile* log);
// Stores an account record, as for shares (control record of 1032 bytes).
uint32_t Stub_JobSupp_CreateUpdateJobZuvItem(CStubMan* manager, bool create, const char* guidText,
                                             const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO* ctrl,
                                             const _STUB_JOB_ZUV_ITEM* item, CLogFile* log);

// Stores one share (share set) or account record again under the local
// key when its control record lacks the local-key bit; *rekeyed tells
// whether it did. For a reader of a single record, after its read and
// outside any open list of the jobs database.
uint32_t Stub_JobSupp_RekeyJobItem(CStubMan* manager, bool share, const char* guidText,
                                   CLogFile* log, bool* rekeyed);
// Stores again under the local key every share and account record whose
// control record lacks the local-key bit; the number re-keyed goes to
// *count when given. Called outside any open list of the jobs database.
uint32_t Stub_JobSupp_RekeyLegacyItems(CStubMan* manager, CLogFile* log, uint32_t* count);

// Job types of a path to check.
inline constexpr uint32_t kJobPathStorage = 1;  // a backup-set job's storage directory
inline constexpr uint32_t kJobPathArchive = 2;  // a temporary job's archive path

// Checks a new path of job `jobGuidText` against every stored job's
// directories: 0x1116B for an archive path equal to another job's, 0x11171
// for a storage directory equal to or below another job's (below one of
// its own for the same job), then validates the folder.
uint32_t Stub_JobSupp_ValidateJobPath(CStubMan* manager, const char* jobGuidText,
                                      const _STUB_FILE_INFO* location, uint32_t jobType,
                                      bool keepGoing, CLogFile* log);

// Operation description of a job act for notifications: a new[] text into
// *text (the caller frees it with delete[]); 0x100A4 for an act that has
// none. Only the `recordLength` bytes of the record are read (act 833: the
// items that lie inside them); leave it out for a record the act has
// checked already.
uint32_t Stub_JobSupp_GetZuvOperDesc(CStubMan* manager, char** text, const char* callerText,
                                     uint32_t act, const void* record,
                                     size_t recordLength = SIZE_MAX);
// Operation description of a report (only the wipe, act 269); a wipe
// report shorter than its fixed part gives 0x1101A.
uint32_t Stub_JobSupp_GetReportOperDesc(CStubMan* manager, char** text, uint32_t act,
                                        const void* record, size_t recordLength = SIZE_MAX);
// Does nothing.
uint32_t Stub_JobSupp_VssPrepareDone(CStubMan* manager, void* snapshot);

}  // namespace Stub_JobSupp
