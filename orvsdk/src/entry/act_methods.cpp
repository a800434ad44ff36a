// The per-act operations the dispatcher routes to. Each is specified with
// the act it serves; those not built yet answer "not implemented", so that a
// caller can tell a missing operation from a failed one.
#include "core/api/result_codes.h"
#include "stub1man.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
}  // namespace

uint32_t CStubMan::CopyDisk(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::OnlineDisk(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::FsaOemDisk(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::UpdateMBR(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetAddressInfo(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::PreserveMBR(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ThrottleDisk(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MigrateDisk(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CorrectDiskGptEfiBootMigrate(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::TestDiskCopy(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CorrectDiskGptEfiNvramBootSet(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyDiskEx(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyDiskGetMinMaxTargetSize(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyDiskExtents(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CorrectDiskGptEfiNvramBootAdd(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyDiskEstimateExclude(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ImportLdmGroups(void*, size_t, _STUBACTION*) {
    return kLater;
}

// No device layer of this system reads S.M.A.R.T. data.
uint32_t CStubMan::GetDiskSmartInfo(void*, size_t, _STUBACTION*) {
    return 0x10095;
}

uint32_t CStubMan::DeletePartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SetPartitionFlags(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyPartitionToZip(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyPartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MakePartitionPrimaryLogical(void*, size_t, _STUBACTION*, bool) {
    return kLater;
}

uint32_t CStubMan::UndeletePartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::FindDeletedPartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::TestSurface(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::DumpFS(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SplitPartition(void*, size_t, _STUBACTION*, bool) {
    return kLater;
}

uint32_t CStubMan::UnlockBitlockerPartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::FindBitlockerExternalKeyFile(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Wipe(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MergePartitions(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::InstallNewOs(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MakeP2Changes(void*, size_t, _STUBACTION*, bool) {
    return kLater;
}

uint32_t CStubMan::QueryVolumePartitions(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::QueryPartDependences(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetVssWriters(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CreateCoreStorageLogicalVolume(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_IsThereBH(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_DeleteBH(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_UpdateArcPathInDB(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SearchAddArchivesToDB(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_ClearArchiveDB(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CreateVHD(void*, bool, _STUBACTION*, bool, bool) {
    return kLater;
}

uint32_t CStubMan::DisconnectVHD(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ConnectVHDs(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::DeleteVHDPrepare(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CreateVMConfig(void*, int, int) {
    return kLater;
}

uint32_t CStubMan::GetVHDCapacity(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CopyVHD(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ConvertVHD(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MergeVHD(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MakeIncrement(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MakeIncrementCDP(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MakeIncrementalBackup(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::AllowIncrementalBackup(void*, size_t, _STUBACTION*) {
    return kLater;
}

// 1 when the text was carried through, 0 when refused: no cipher is
// built in yet, so every text is refused.
uint32_t CStubMan::EncryptDecryptPasswordEx(bool, void*) {
    return 0;
}

uint32_t CStubMan::EncryptDecryptPassword(bool, void*) {
    return 0;
}

uint32_t CStubMan::Vbf_ActArc(int32_t, void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MovePartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CreatePartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::FormatPartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetDefaultFormatInfo(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::DefragmentPartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ConvertPartition(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetDefaultConvertInfo(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SetSwitcherMode(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::WipeTrim(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetWipeParameters(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetWipeEstimationTime(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetArchiveDirectory(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetMailLog(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CompactMFT(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::GetVolumeClustersMap(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CorrectBootIni(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::CorrectBCD(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_RegisterDBHStorage(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::DedupBaseManage(void*, size_t, _STUBACTION*, int) {
    return kLater;
}

uint32_t CStubMan::ActFBCodes(int32_t, void*, size_t) {
    return kLater;
}

uint32_t CStubMan::ISO_ExtractIso(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::BM_Act_InstallBM(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::BM_Act_UnInstallBM(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::BM_Act_BMOptions(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_PrepareFiles(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_InstallFiles(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_RestoreFiles(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_InstallConfigBM(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_InstallRecoveryResource(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_GetEnvSize(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VSR_Act_IsEnvInstalled(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_Backup(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VD_BackupIncrement(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VD_Restore(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::VD_QueryHvMachineSnapshots(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_RestoreGetChangedDisksNumber(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_RestoreGetChangedPartsNumber(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_GetArcInfo(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_GetArcDiskInfo(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_GetArcPartInfo(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_QueryArcVolumeParts(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_QueryArcPartDependences(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_DeleteMergeArc(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::VD_PinArc(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_ChangeArcLabel(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_AddArcToArchiveDB(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_DeleteArcFromArchiveDB(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_CheckArcIntegrity(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_GetArcTree(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_GetArcVolumeRWBlock(void*, size_t, int, int) {
    return kLater;
}

uint32_t CStubMan::VD_GetArcItemSourceObject(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_CreateArcIndex(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_ExportArc(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_CreateArcBootTest(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_MountArcPart(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::VD_ConvertArcToVM(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_CreateUpdate(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_Do(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_RunNow(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_PrepareRun(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_ImportExportQuery(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_GetDbState(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_VerifyQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobHistory_ImportArchives(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_CreateUpdate(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_Validate(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobUnc_GetDependences(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_GetDbDir(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_Job_ValidateDir(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_Query(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_DeleteQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_ImportExportQuery(void*, size_t, int) {
    return kLater;
}

uint32_t CStubMan::JOB_JobReport_GenerateQuery(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::ZUV_SetAccount(void*, size_t, uint8_t) {
    return kLater;
}

uint32_t CStubMan::ZUV_GetAccount(void*, size_t, uint8_t) {
    return kLater;
}

uint32_t CStubMan::ZUV_SendTestMessage(void*, size_t, uint8_t, const char*) {
    return kLater;
}

uint32_t CStubMan::ZUV_SetNotification(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ZUV_SetReporting(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ZUV_SendReport(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::ZUV_CheckAccount(void*, size_t) {
    return kLater;
}

uint32_t CStubMan::GetPrimarySlots(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SetPrimarySlots(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ConvertDynamicToBasic(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ConvertMbrToGpt(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::ConvertGptToMbr(void*, size_t, _STUBACTION*, bool) {
    return kLater;
}

uint32_t CStubMan::ConvertGptToRetainedGpt(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SubstituteMbr(void*, size_t, _STUBACTION*) {
    return kLater;
}
