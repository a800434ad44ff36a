// Stand-in bodies until the converters are written.
#include "entry/job/job_supp_stored.h"

#include "core/api/result_codes.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

JobRecordType Stub_JobSupp_JdbOp_RecordType(JobRecordKind kind) {
    return {};
}

JobRecordKind Stub_JobSupp_JdbOp_KindOfAct(uint32_t actCode) {
    return kJobRecNone;
}

uint32_t Stub_JobSupp_JdbOp_JobSize(const uint8_t* stored, size_t length) {
    return api::kEngNotImplemented;
}

void Stub_JobSupp_JdbOp_FreeJob(uint8_t* stored) {}

void Stub_JobSupp_JdbOp_FreeInfo(void* info, size_t size) {}

uint32_t Stub_JobSupp_JdbOp_ZeroJobSecrets(JobRecordKind kind, uint8_t* stored, size_t length) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_FillInfoFromJob(CStubMan* man, uint32_t actCode, const uint8_t* stored,
                                            size_t length, void** info, size_t* infoSize,
                                            const _STUB_JOB_UNC_ITEM* share, const char* key,
                                            bool wantPasswords, bool lookupError) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_FillJobFromInfo(CStubMan* man, uint32_t actCode, const void* info,
                                            uint8_t** stored, const char* key, const void* old) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_StubFileInfo_CopyJobFromInfo(CStubMan* man, const _STUB_FILE_INFO* info,
                                                         _STUB_FILE_INFO* job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_StubFileInfo_CopyInfoFromJob(CStubMan* man, const _STUB_FILE_INFO* job,
                                                         _STUB_FILE_INFO* info,
                                                         const _STUB_JOB_UNC_ITEM* share,
                                                         const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

void Stub_JobSupp_JdbOp_FixBurnerInfo(uint8_t* job, uint8_t* info) {}

void Stub_JobSupp_AddDiskToConnectVD(PtrsList<CDisk>* list, CDisk* disk) {}

uint32_t Stub_JobSupp_JdbSync_UpdateJobDbState() {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbSync_IsJobDbStateUpdated() {
    return api::kEngNotImplemented;
}

void Stub_JobSupp_JdbSync_CloseJobDbState() {}

uint32_t Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(CStubMan* man, const _SCHE_TASK_INFO* info,
                                                         uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                         size_t length, _SCHE_TASK_INFO** info,
                                                         const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(CStubMan* man,
                                                             const _VIRTUAL_DRIVE_INFO* info,
                                                             uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VirtualDriveInfo_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                             size_t length,
                                                             _VIRTUAL_DRIVE_INFO** info,
                                                             const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDArcSelector_FillJobFromInfo(
    CStubMan* man, const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* info, uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDArcSelector_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                          size_t length,
                                                          _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** info,
                                                          const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDMerge_FillJobFromInfo(CStubMan* man,
                                                    const _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO* info,
                                                    uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDMerge_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length,
                                                    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO** info,
                                                    const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(CStubMan* man, const _STUB_JOB_UNC_ITEM* info,
                                                    uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_UncItem_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length, _STUB_JOB_UNC_ITEM** info,
                                                    const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackup_FillJobFromInfo(CStubMan* man,
                                                     const _BACKUP_TO_VIRTUAL_DRIVES_INFO* info,
                                                     uint8_t** job, const char* key,
                                                     const _BACKUP_TO_VIRTUAL_DRIVES_INFO* old) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackup_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length, _BACKUP_TO_VIRTUAL_DRIVES_INFO** info,
    const _STUB_JOB_UNC_ITEM* share, const char* key, bool wantPasswords, bool lookupError) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupHv_FillJobFromInfo(
    CStubMan* man, const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job, const char* key,
    const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO* old) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupHv_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                       size_t length,
                                                       _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO** info,
                                                       const _STUB_JOB_UNC_ITEM* share,
                                                       const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupJdb_FillJobFromInfo(
    CStubMan* man, const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job, const char* key,
    const _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO* old) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupJdb_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                        size_t length,
                                                        _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO** info,
                                                        const _STUB_JOB_UNC_ITEM* share,
                                                        const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDExport_FillJobFromInfo(
    CStubMan* man, const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* info, uint8_t** job, const char* key,
    const _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO* old) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDExport_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                     size_t length,
                                                     _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO** info,
                                                     const _STUB_JOB_UNC_ITEM* share,
                                                     const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDConvertToVM_FillJobFromInfo(
    CStubMan* man, const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* info, uint8_t** job,
    const char* key, const _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO* old) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDConvertToVM_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO** info, const _STUB_JOB_UNC_ITEM* share,
    const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupInc_FillJobFromInfo(
    CStubMan* man, const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job,
    const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupInc_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO** info, const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupHvInc_FillJobFromInfo(
    CStubMan* man, const _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO* info, uint8_t** job,
    const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_VDBackupHvInc_FillInfoFromJob(
    CStubMan* man, const uint8_t* job, size_t length,
    _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO** info, const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(CStubMan* man, const _STUB_JOB_ZUV_ITEM* info,
                                                    uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_ZuvItem_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                    size_t length, _STUB_JOB_ZUV_ITEM** info,
                                                    const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_ZuvNotification_FillJobFromInfo(CStubMan* man,
                                                            const _STUB_NOTIFICATION_INFO* info,
                                                            uint8_t** job) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                            size_t length,
                                                            _STUB_NOTIFICATION_INFO** info) {
    return api::kEngNotImplemented;
}

void Stub_JobSupp_JdbOp_ZuvNotification_Free(_STUB_NOTIFICATION_INFO* info) {}

uint32_t Stub_JobSupp_JdbOp_ZuvReporting_FillJobFromInfo(CStubMan* man,
                                                         const _STUB_REPORTING_INFO* info,
                                                         uint8_t** job) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                         size_t length,
                                                         _STUB_REPORTING_INFO** info) {
    return api::kEngNotImplemented;
}

size_t Stub_JobSupp_JdbOp_ZuvReporting_InfoSize(const _STUB_REPORTING_INFO* info) {
    return 0;
}

void Stub_JobSupp_JdbOp_ZuvReporting_Free(_STUB_REPORTING_INFO* info) {}

uint32_t Stub_JobSupp_JdbOp_Wipe_FillJobFromInfo(CStubMan* man, const _WIPE_PARAMETERS* info,
                                                 uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_Wipe_FillInfoFromJob(CStubMan* man, const uint8_t* job, size_t length,
                                                 _WIPE_PARAMETERS** info, const char* key,
                                                 bool wantPasswords, bool lookupError) {
    return api::kEngNotImplemented;
}

size_t Stub_JobSupp_JdbOp_WipeReport_InfoSize(const _WIPE_REPORT_INFO* info) {
    return 0;
}

uint32_t Stub_JobSupp_JdbOp_WipeReport_FillJobFromInfo(CStubMan* man, const _WIPE_REPORT_INFO* info,
                                                       uint8_t** job, const char* key) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(CStubMan* man, const uint8_t* job,
                                                       size_t length, _WIPE_REPORT_INFO** info,
                                                       const char* key, bool wantPasswords) {
    return api::kEngNotImplemented;
}
