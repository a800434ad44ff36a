// The stored forms of job records: each act record a job keeps (its
// operation, schedule, share and account records, notification and report
// settings, wipe records) turned into a self-describing byte record for the
// jobs database and back. Every stored record starts with an 8-byte header
// (u32 size, u8 revision, u16 version, u8 0); a reader refuses a record
// whose size is not the BLOB's, whose version is not its own, or whose
// counts and lengths reach past its end (kJdbErrDataVersion), and never
// reads outside the bytes it is given.
//
// Secrets (user names, passwords, archive passwords, account secrets) are
// enciphered in place under the key text (the GUID text of the record's
// owner) with the job-record credential cipher; without a key text a
// writer stores none and a reader returns them zeroed. Readers return
// passwords only when asked (wantPasswords).
//
// Memory: a writer's stored record is a new[] array the caller releases
// with Stub_JobSupp_JdbOp_FreeJob. A reader's act record, and every buffer
// it points to (notification recipients, report texts), comes from
// std::calloc and goes with std::free; Stub_JobSupp_JdbOp_FreeInfo zeroes
// and frees a fixed act record. A reader whose out pointer already holds a
// record only validates and frees what it built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"

class CStubMan;
class CDisk;
template <class T>
class PtrsList;

// The common header.
inline constexpr size_t kJobRecHeaderSize = 8;
inline constexpr size_t kJobRecOffSize = 0;
inline constexpr size_t kJobRecOffRevision = 4;
inline constexpr size_t kJobRecOffVersion = 5;

// The stored record types, also the kinds Stub_JobSupp_JdbOp_ZeroJobSecrets
// takes.
enum JobRecordKind : uint32_t {
    kJobRecNone = 0,
    kJobRecScheTask,
    kJobRecVirtualDrive,
    kJobRecVDArcSelector,
    kJobRecVDMerge,  // the selector form, read into a 2664-byte act record
    kJobRecUncItem,
    kJobRecVDBackup,
    kJobRecVDBackupHv,
    kJobRecVDBackupJdb,
    kJobRecVDExport,
    kJobRecVDConvertToVM,
    kJobRecVDBackupInc,
    kJobRecVDBackupHvInc,
    kJobRecZuvItem,
    kJobRecZuvNotification,
    kJobRecZuvReporting,
    kJobRecWipe,
    kJobRecWipeReport,
};

// Version, revision and fixed size of each stored record type.
struct JobRecordType {
    uint16_t version;
    uint8_t revision;
    uint32_t fixedSize;  // the whole record for the fixed-size types
};
// kJobRecNone for anything else.
JobRecordType Stub_JobSupp_JdbOp_RecordType(JobRecordKind kind);
// The stored kind of a job operation's act code (833, 834, 836, 837, 840,
// 858, 869, 872; 269 the wipe), kJobRecNone for any other.
JobRecordKind Stub_JobSupp_JdbOp_KindOfAct(uint32_t actCode);
// The size a stored record's header gives; 0 below the header's length.
uint32_t Stub_JobSupp_JdbOp_JobSize(const uint8_t* stored, size_t length);
// Zeroes (by its header's size) and deletes a writer's record; null is
// fine.
void Stub_JobSupp_JdbOp_FreeJob(uint8_t* stored);
// Zeroes `size` bytes of a reader's act record and frees it; null is fine.
void Stub_JobSupp_JdbOp_FreeInfo(void* info, size_t size);

// Clears every secret of a stored record of that kind in place (the
// enciphered fields and the credentials of its locations, those of nested
// selector records too), so that the record may leave the computer. The
// record is checked as a reader checks it: kJdbErrDataVersion, nothing
// changed, when it is not one.
uint32_t Stub_JobSupp_JdbOp_ZeroJobSecrets(JobRecordKind kind, uint8_t* stored, size_t length);

// A job operation's reader by its act code: *info (calloc) receives the act
// record and *infoSize its length. share: the network-share record whose
// path and credentials replace the stored location (acts 833, 836, 840,
// 869, 872; ignored by the others), may be null. lookupError: the object
// lookup's failure is the result (833). kJdbErrOperMismatch for an act code
// with no stored form.
uint32_t Stub_JobSupp_JdbOp_FillInfoFromJob(CStubMan* man, uint32_t actCode, const uint8_t* stored,
                                            size_t length, void** info, size_t* infoSize,
                                            const _STUB_JOB_UNC_ITEM* share, const char* key,
                                            bool wantPasswords, bool lookupError);
// A job operation's writer by its act code; old: the act record stored
// before (may be null), for the keep-the-old-password rule.
uint32_t Stub_JobSupp_JdbOp_FillJobFromInfo(CStubMan* man, uint32_t actCode, const void* info,
                                            uint8_t** stored, const char* key, const void* old);

// Whether an act record of `length` bytes holds all that its counts name
// (items, the machine description of act 872), as the writers read it
// without a length: 0, kEngParamTooSmall, or kJdbErrOperMismatch for an
// act code with no stored form. Call it before a writer with a record
// from outside.
uint32_t Stub_JobSupp_JdbOp_CheckInfoLength(uint32_t actCode, const void* info, size_t length);

// Whether a stored act 833 record (a writer's, `length` bytes) holds
// commands to run before or after the backup: 0 with *has set, or
// kJdbErrDataVersion for a record that is not one. A job from outside (an
// import) keeps them but must not run them until it is saved here again.
uint32_t Stub_JobSupp_JdbOp_HasCommands(const uint8_t* stored, size_t length, bool* has);

// Locations: 1843 bytes copied between caller-owned records.
uint32_t Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(CStubMan* man, const _STUB_FILE_INFO* info,
                                                         _STUB_FILE_INFO* job, const char* key);
uint32_t Stub_JobSupp_JdbOp_StubFileInfo_CopyInfoFromJob(CStubMan* man, const _STUB_FILE_INFO* job,
                                                         _STUB_FILE_INFO* info,
                                                         const _STUB_JOB_UNC_ITEM* share,
                                                         const char* key, bool wantPasswords);

// `job`: a stored record's burn block (266 bytes) with the 126-byte burner
// name right after it. With an act burn block, the present burner whose
// name is the stored one gives its number to the act block; without, the
// stored name is filled from the stored number.
void Stub_JobSupp_JdbOp_FixBurnerInfo(uint8_t* job, uint8_t* info);

// Appends a valid, connected virtual disk whose number is not in the list
// yet. The disks are the model's: the list must not own its items.
void Stub_JobSupp_AddDiskToConnectVD(PtrsList<CDisk>* list, CDisk* disk);

// Keeping the jobs database in step with another store: nothing here.
uint32_t Stub_JobSupp_JdbSync_UpdateJobDbState();
uint32_t Stub_JobSupp_JdbSync_IsJobDbStateUpdated();
void Stub_JobSupp_JdbSync_CloseJobDbState();

// Writers: 0x10060 for a null act record or out pointer, else 0 and a new
// record in *job. Readers: `length` is the BLOB's; 0x10060 for a null
// argument, kJdbErrDataVersion for a record that is not one of its type.

uint32_t Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(CStubMan* man, const _SCHE_TASK_INFO* info,
                                                         uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                         size_t length, _SCHE_TASK_INFO** info,
                                                         const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(CStubMan* man,
                                                             const _VIRTUAL_DRIVE_INFO* info,
                                                             uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                             size_t length,
                                                             _VIRTUAL_DRIVE_INFO** info,
                                                             const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_VDArcSelector_FillJobFromInfo(
    CStubMan* man, const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* info, uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_VDArcSelector_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                          size_t length,
                                                          _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** info,
                                                          const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(CStubMan* man,
                                                    const _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO* info,
                                                    uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_VDMerge_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length,
                                                    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO** info,
                                                    const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(CStubMan* man, const _STUB_JOB_UNC_ITEM* info,
                                                    uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length, _STUB_JOB_UNC_ITEM** info,
                                                    const char* key, bool wantPasswords);

// Act 833: the act record is 5625 bytes plus 202 for every item beyond the
// first.
uint32_t Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(CStubMan* man,
                                                     const _BACKUP_TO_VIRTUAL_DRIVES_INFO* info,
                                                     uint8_t** job, const char* key,
                                                     const _BACKUP_TO_VIRTUAL_DRIVES_INFO* old);
uint32_t Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length, _BACKUP_TO_VIRTUAL_DRIVES_INFO** info,
    const _STUB_JOB_UNC_ITEM* share, const char* key, bool wantPasswords, bool lookupError);

uint32_t Stub_JobSupp_JdbOp_VDBackupHv_FillJobFromInfo(
    CStubMan* man, const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job, const char* key,
    const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO* old);
uint32_t Stub_JobSupp_JdbOp_VDBackupHv_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                       size_t length,
                                                       _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO** info,
                                                       const _STUB_JOB_UNC_ITEM* share,
                                                       const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_VDBackupJdb_FillJobFromInfo(
    CStubMan* man, const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job, const char* key,
    const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO* old);
uint32_t Stub_JobSupp_JdbOp_VDBackupJdb_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                        size_t length,
                                                        _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO** info,
                                                        const _STUB_JOB_UNC_ITEM* share,
                                                        const char* key, bool wantPasswords);

// Act 869: 5549 bytes plus 52 for every item beyond the first.
uint32_t Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
    CStubMan* man, const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* info, uint8_t** job, const char* key,
    const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* old);
uint32_t Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                     size_t length,
                                                     _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO** info,
                                                     const _STUB_JOB_UNC_ITEM* share,
                                                     const char* key, bool wantPasswords);

// Act 872: 4533 bytes plus 52 for every item beyond the first, then the
// trailing data block.
uint32_t Stub_JobSupp_JdbOp_VDConvertToVM_FillJobFromInfo(
    CStubMan* man, const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* info, uint8_t** job,
    const char* key, const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* old);
uint32_t Stub_JobSupp_JdbOp_VDConvertToVM_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO** info, const _STUB_JOB_UNC_ITEM* share,
    const char* key, bool wantPasswords);

// Act 834: 2809 bytes plus 52 for every item beyond the first.
uint32_t Stub_JobSupp_JdbOp_VDBackupInc_FillJobFromInfo(
    CStubMan* man, const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job,
    const char* key);
uint32_t Stub_JobSupp_JdbOp_VDBackupInc_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO** info, const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_VDBackupHvInc_FillJobFromInfo(
    CStubMan* man, const _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job,
    const char* key);
uint32_t Stub_JobSupp_JdbOp_VDBackupHvInc_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO** info, const char* key, bool wantPasswords);

uint32_t Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(CStubMan* man, const _STUB_JOB_ZUV_ITEM* info,
                                                    uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length, _STUB_JOB_ZUV_ITEM** info,
                                                    const char* key, bool wantPasswords);

// Notification settings (560 bytes: the title, then three recipient groups
// of 16 bytes: u32 value, u32 count, pointer to 258-byte entries).
uint32_t Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(CStubMan* man,
                                                            const _STUB_NOTIFICATION_INFO* info,
                                                            uint8_t** job);
uint32_t Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                            size_t length,
                                                            _STUB_NOTIFICATION_INFO** info);
// Releases a reader's notification record with its recipient arrays.
void Stub_JobSupp_JdbOp_ZuvNotification_Free(_STUB_NOTIFICATION_INFO* info);

// Report settings (1544 bytes, then the pairs of text pointers, then the
// 2307-byte entries).
uint32_t Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(CStubMan* man,
                                                         const _STUB_REPORTING_INFO* info,
                                                         uint8_t** job);
uint32_t Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                         size_t length,
                                                         _STUB_REPORTING_INFO** info);
// The act record's length from its counts.
size_t Stub_JobSupp_JdbOp_ZuvReporting_InfoSize(const _STUB_REPORTING_INFO* info);
// Releases a reader's report record with its pair texts.
void Stub_JobSupp_JdbOp_ZuvReporting_Free(_STUB_REPORTING_INFO* info);

uint32_t Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(CStubMan* man, const _WIPE_PARAMETERS* info,
                                                 uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_Wipe_FillInfoFromJob(CStubMan* man, const uint8_t* job, size_t length,
                                                 _WIPE_PARAMETERS** info, const char* key,
                                                 bool wantPasswords, bool lookupError);

// The wipe report: 1314 bytes, then sampleCount × sectorSize bytes, then
// badRunCount 16-byte runs (InfoSize gives the whole length).
size_t Stub_JobSupp_JdbOp_WipeReport_InfoSize(const _WIPE_REPORT_INFO* info);
uint32_t Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(CStubMan* man, const _WIPE_REPORT_INFO* info,
                                                       uint8_t** job, const char* key);
uint32_t Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                       size_t length, _WIPE_REPORT_INFO** info,
                                                       const char* key, bool wantPasswords);
