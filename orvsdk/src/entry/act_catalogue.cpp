// The act catalogue. The dispatcher serves an act from its row; a row
// without a call names an act the dispatcher serves itself (the record
// checks are its own, or the handler sits with the dispatcher) or hands to
// its family (archives, boot manager, virtual drives, jobs).
#include "act_catalogue.h"

#include <algorithm>
#include <iterator>

#include "orv/acts.h"
#include "stub1man.h"

namespace {

template <uint32_t (CStubMan::*F)(void*, size_t, _STUBACTION*)>
uint32_t Serve(CStubMan& m, int32_t, void* record, size_t length, _STUBACTION* pending) {
    return (m.*F)(record, length, pending);
}

uint32_t ServeDiskLayout(CStubMan& m, int32_t code, void* record, size_t length,
                         _STUBACTION* pending) {
    return m.GetSetDiskLayout(record, length, pending, code == 24);
}

uint32_t ServePrimaryLogical(CStubMan& m, int32_t code, void* record, size_t length,
                             _STUBACTION* pending) {
    return m.MakePartitionPrimaryLogical(record, length, pending, code == 175);
}

uint32_t ServeTrialSplit(CStubMan& m, int32_t, void* record, size_t length, _STUBACTION*) {
    return m.SplitPartition(record, length, nullptr, true);
}

uint32_t ServeSplit(CStubMan& m, int32_t, void* record, size_t length, _STUBACTION* pending) {
    return m.SplitPartition(record, length, pending, false);
}

uint32_t ServeGptToMbr(CStubMan& m, int32_t code, void* record, size_t length,
                       _STUBACTION* pending) {
    return m.ConvertGptToMbr(record, length, pending, code == 349);
}

uint32_t ServeP2Changes(CStubMan& m, int32_t code, void* record, size_t length,
                        _STUBACTION* pending) {
    return m.MakeP2Changes(record, length, pending, code == 355);
}

uint32_t ServeValidateSteps(CStubMan& m, int32_t, void*, size_t, _STUBACTION*) {
    return m.ValidateSteps();
}

uint32_t ServeDedupUpdate(CStubMan& m, int32_t, void* record, size_t length, _STUBACTION* pending) {
    return m.DedupBaseManage(record, length, pending, 0);
}

uint32_t ServeDedupRebuild(CStubMan& m, int32_t, void* record, size_t length, _STUBACTION*) {
    return m.DedupBaseManage(record, length, nullptr, 1);
}

constexpr ActRow kActs[] = {
    {1, "\a\aDisk copy", sizeof(_COPY_INFO), &Serve<&CStubMan::CopyDisk>, "Copy disk"},
    {9, "\a\a\aBring disk to online", 0, &Serve<&CStubMan::OnlineDisk>, "Online Disk"},
    {10, nullptr, 0, &Serve<&CStubMan::FsaOemDisk>},
    {11, "\a\a\aUpdate MBR", 0, &Serve<&CStubMan::UpdateMBR>},
    {17, nullptr, sizeof(_DISK_INFO), nullptr},
    {18, nullptr, 0, &Serve<&CStubMan::GetAddressInfo>},
    {19, "Preserve MBR", 0, &Serve<&CStubMan::PreserveMBR>},
    {20, "Substitute MBR", sizeof(_SUBSTITUTE_MBR_INFO), &Serve<&CStubMan::SubstituteMbr>},
    {21, nullptr, sizeof(_DISK_HANDLE_INFO), &Serve<&CStubMan::GetDiskHandle>},
    {22, nullptr, 0, &Serve<&CStubMan::ThrottleDisk>},
    {23, nullptr, sizeof(_COPY_INFO), nullptr},
    {24, nullptr, sizeof(_DISK_LAYOUT), &ServeDiskLayout},
    {25, "Modify disk partitioning style", sizeof(_DISK_LAYOUT), &ServeDiskLayout},
    {26, "Migrate disk", sizeof(_MIGRATE_DISK_INFO), &Serve<&CStubMan::MigrateDisk>},
    {27, "Correct GPT UEFI boot", 0, &Serve<&CStubMan::CorrectDiskGptEfiBootMigrate>},
    {28, nullptr, 0, &Serve<&CStubMan::TestDiskCopy>},
    {29, "Correct GPT UEFI nvram", 0, &Serve<&CStubMan::CorrectDiskGptEfiNvramBootSet>},
    {30, "Selective copy disk", sizeof(ACT_COPY_DISK_IOSTRUCT), &Serve<&CStubMan::CopyDiskEx>},
    {31, nullptr, 0, &Serve<&CStubMan::CopyDiskGetMinMaxTargetSize>},
    {32, "Copy disk partitioning style", sizeof(_COPY_INFO), &Serve<&CStubMan::CopyDiskExtents>},
    {33, "Add boot item to GPT UEFI nvram menu", sizeof(_MIGRATE_DISK_INFO),
     &Serve<&CStubMan::CorrectDiskGptEfiNvramBootAdd>, "Add GPT UEFI nvram boot item"},
    {34, nullptr, 0, &Serve<&CStubMan::CopyDiskEstimateExclude>},
    {35, "Import LDM volumes group", 0, &Serve<&CStubMan::ImportLdmGroups>},
    {36, "Check disk's layout consistency", sizeof(_OBJ_CHECK_INFO),
     &Serve<&CStubMan::CheckDiskLayout>},
    {37, nullptr, 0, &Serve<&CStubMan::GetDiskSmartInfo>},
    {129, nullptr, sizeof(_PART_FIND_INFO), nullptr},
    {130, "\a\aSet partition label", 0, &Serve<&CStubMan::PartSetLabel>},
    {131, "Update NTFS boot code", 0, &Serve<&CStubMan::UpdateNtfsBoot>},
    {145, "\a\a\aDelete partition", 0, &Serve<&CStubMan::DeletePartition>},
    {146, "Set partition flags", 0, &Serve<&CStubMan::SetPartitionFlags>},
    {147, "Copy partition by files to zip archive", 0, &Serve<&CStubMan::CopyPartitionToZip>},
    {152, "\a\a\aCopy partition", sizeof(_COPY_INFO), &Serve<&CStubMan::CopyPartition>},
    {153, nullptr, sizeof(_COPY_INFO), nullptr},
    {162, nullptr, sizeof(_PARTITION_INFO), &Serve<&CStubMan::GetPartWinVersionFlags>},
    {167, "Mount/Unmount partition", sizeof(_MOUNT_PARAMS), &Serve<&CStubMan::Mount>,
     "Mount or dismount partition"},
    {174, nullptr, sizeof(_PARTITION_INFO), nullptr},
    {175, "Make partition primary", 0, &ServePrimaryLogical},
    {176, "Make partition logical", 0, &ServePrimaryLogical},
    {177, "Set partition serial number", 0, &Serve<&CStubMan::PartSetSerial>},
    {178, "\a\aUndelete partition", 0, &Serve<&CStubMan::UndeletePartition>},
    {180, "Search deleted partitions", 0, &Serve<&CStubMan::FindDeletedPartition>},
    {181, "Check file system", sizeof(_PARTITION_INFO), &Serve<&CStubMan::CheckFS>},
    {182, "\aSurface test", 0, &Serve<&CStubMan::TestSurface>},
    {183, "Set partition ID", 0, &Serve<&CStubMan::PartSetType>},
    {184, nullptr, 0, &Serve<&CStubMan::GetPartIndex>},
    {187, "Align partition start", sizeof(_ALIGN_PARTITION_INFO),
     &Serve<&CStubMan::AlignPartitionToGeometry>, "Align partition to geometry"},
    {188, nullptr, sizeof(_COPY_INFO), &Serve<&CStubMan::EstimateMinPartSizeWithExcludes>},
    {189, "Dump file system", 0, &Serve<&CStubMan::DumpFS>},
    {190, nullptr, sizeof(_ESTIMATE_MIN_SIZE_INFO), &Serve<&CStubMan::EstimateMinPartSize>},
    {191, nullptr, 0, &ServeTrialSplit},
    {192, "Unlock bitlocker encrypted partition", 0, &Serve<&CStubMan::UnlockBitlockerPartition>,
     "Unlock bitlocker encrypted volume"},
    {193, nullptr, kNewFsLimitsMinSize, &Serve<&CStubMan::GetNewFsLimits>},
    {194, nullptr, 0, &Serve<&CStubMan::FindBitlockerExternalKeyFile>},
    {258, nullptr, sizeof(uint64_t), nullptr},
    {259, nullptr, sizeof(uint64_t), nullptr},
    {260, nullptr, sizeof(uint64_t), nullptr},
    {261, nullptr, sizeof(uint64_t), nullptr},
    {262, nullptr, 0, nullptr},
    {266, nullptr, 0, nullptr},
    {267, nullptr, 0, nullptr},
    {268, nullptr, 0, nullptr},
    {269, "Wipe partition or disk", 0, &Serve<&CStubMan::Wipe>},
    {272, "Restore partition or disk", 0, nullptr},
    {274, "Backup partition or disk", 0, nullptr},
    {281, "Merge archives into one archive", 0, nullptr},
    {285, nullptr, 0, nullptr},
    {290, nullptr, 0, &Serve<&CStubMan::GetPrimarySlots>},
    {291, "Set information about primary slots", sizeof(_PRIMARY_SLOTS),
     &Serve<&CStubMan::SetPrimarySlots>},
    {294, "Check backup integrity", 0, nullptr},
    {298, nullptr, 0, nullptr},
    {299, "Merge two partitions into one", 0, &Serve<&CStubMan::MergePartitions>},
    {300, nullptr, 0, nullptr},
    {302, nullptr, sizeof(_OBJ_ID_QUERY), nullptr},
    {303, "Convert Dynamic Disk to Basic", sizeof(_DYNAMIC_TO_BASIC_INFO),
     &Serve<&CStubMan::ConvertDynamicToBasic>},
    {304, "Split partition", 0, &ServeSplit},
    {313, nullptr, sizeof(_OBJ_ID_QUERY), nullptr},
    {314, nullptr, 0, nullptr},
    {315, nullptr, 0, nullptr},
    {316, nullptr, 0, nullptr},
    {317, nullptr, 0, nullptr},
    {318, "Rearrange archive", 0, nullptr},
    {322, nullptr, 0, nullptr},
    {323, nullptr, 0, nullptr},
    {327, "\aCheck file system integrity", sizeof(_OBJ_CHECK_INFO), &Serve<&CStubMan::FixFS>},
    {330, nullptr, 0, nullptr},
    {331, nullptr, 0, nullptr},
    {332, "\a\aConvert Basic MBR disk to Basic GPT disk", sizeof(_DISK_INFO),
     &Serve<&CStubMan::ConvertMbrToGpt>, "Converts basic MBR disk to basic GPT disk"},
    {333, nullptr, 0, &Serve<&CStubMan::Vbf_IsThereBH>},
    {334, "Remove a Backup Haven from the computer", 0, &Serve<&CStubMan::Vbf_DeleteBH>},
    {335, nullptr, 0, &Serve<&CStubMan::Vbf_UpdateArcPathInDB>},
    {336, "Search archives in selected folder and add to archives database", 0,
     &Serve<&CStubMan::SearchAddArchivesToDB>},
    {338, nullptr, 0, &Serve<&CStubMan::Vbf_ClearArchiveDB>},
    {339, nullptr, 0, nullptr},
    {340, "Delete all partitions on selected disk", sizeof(_DISK_INFO), nullptr},
    {341, "\aConvert Basic GPT disk to Basic MBR disk", sizeof(_GPT_TO_MBR_INFO), &ServeGptToMbr,
     "Converts basic GPT disk to basic MBR disk"},
    {342, "Convert Basic GPT disk to Hybrid GPT disk", 0,
     &Serve<&CStubMan::ConvertGptToRetainedGpt>, "Converts basic GPT disk to retained GPT disk"},
    {343, "Save archive DB to its persistant storage", 0, nullptr},
    {344, nullptr, 0, nullptr},
    {345, "Remove the folder with all its content", 0, nullptr},
    {346, "Install new Windows OS on selected disk", sizeof(_INSTALL_OS_INFO),
     &Serve<&CStubMan::InstallNewOs>},
    {348, nullptr, 0, nullptr},
    {349, nullptr, sizeof(_GPT_TO_MBR_INFO), &ServeGptToMbr},
    {350, "Connect virtual drive", 0, nullptr, "Connect or create virtual drive"},
    {351, "Disconnect virtual drive", 0, nullptr},
    {352, "Connect virtual drives", 0, nullptr},
    {354, "Delete virtual drive", 0, nullptr},
    {355, "Adjust OS to boot on new hardware", 0, &ServeP2Changes},
    {356, "Adjust OS to boot on virtual hardware", 0, &ServeP2Changes},
    {358, "Create virtual machine configuration", 0, nullptr},
    {359, nullptr, 0, &Serve<&CStubMan::QueryVolumePartitions>},
    {360, nullptr, 0, nullptr},
    {361, nullptr, 0, nullptr},
    {362, "Copy virtual drive", 0, nullptr},
    {363, "Convert virtual drive", 0, nullptr},
    {364, nullptr, 0, &Serve<&CStubMan::QueryPartDependences>},
    {368, "Merge virtual drive", 0, nullptr},
    {370, "Make object increment", 0, &Serve<&CStubMan::MakeIncrement>, "Make increment"},
    {371, "Make CDP increment", 0, &Serve<&CStubMan::MakeIncrementCDP>},
    {372, nullptr, 0, nullptr},
    {373, nullptr, 0, &Serve<&CStubMan::GetVssWriters>},
    {374, nullptr, 0, nullptr},
    {375, "Make incremental backup", 0, &Serve<&CStubMan::MakeIncrementalBackup>},
    {378, nullptr, 0, nullptr},
    {379, nullptr, 0, nullptr},
    {380, nullptr, 0, &Serve<&CStubMan::AllowIncrementalBackup>},
    {382, nullptr, sizeof(PCHandle__), nullptr},
    {383, nullptr, 0, nullptr, "Create CoreStorage logical volume"},
    {513, "Move partition", sizeof(_MOVE_PARTITION_INFO), &Serve<&CStubMan::MovePartition>},
    {514, nullptr, sizeof(_MOVE_PARTITION_INFO), nullptr},
    {515, "\a\a\aCreate partition", sizeof(_CREATE_PARTITION_INFO),
     &Serve<&CStubMan::CreatePartition>},
    {516, "\a\a\a\aFormat partition", sizeof(_FORMAT_PARTITION_INFO),
     &Serve<&CStubMan::FormatPartition>},
    {517, nullptr, sizeof(_FORMAT_PARTITION_INFO), &Serve<&CStubMan::GetDefaultFormatInfo>},
    {519, "Partition defragmentation", 0, &Serve<&CStubMan::DefragmentPartition>},
    {521, "File system conversion", 0, &Serve<&CStubMan::ConvertPartition>},
    {522, nullptr, 0, &Serve<&CStubMan::GetDefaultConvertInfo>},
    {523, "Boot record correction", 0, &Serve<&CStubMan::CorrectBootRecord>},
    {524, nullptr, 0, &Serve<&CStubMan::SetSwitcherMode>},
    {525, "Trimming disk regions", sizeof(_DISK_EXTENTS_INFO), &Serve<&CStubMan::WipeTrim>},
    {526, nullptr, 0, nullptr},
    {527, nullptr, sizeof(_NEIGHBOUR_PARTITION_INFO), &Serve<&CStubMan::GetNeighbourPartition>},
    {529, nullptr, 0, &ServeValidateSteps},
    {530, nullptr, 0, &Serve<&CStubMan::GetWipeParameters>},
    {531, nullptr, 0, &Serve<&CStubMan::GetWipeEstimationTime>},
    {532, nullptr, 0, &Serve<&CStubMan::GetArchiveDirectory>},
    {533, nullptr, 0, &Serve<&CStubMan::GetBadBlockMaps>},
    {534, nullptr, 0, nullptr},
    {535, nullptr, 0, &Serve<&CStubMan::GetMailLog>},
    {536, nullptr, 0, &Serve<&CStubMan::GetActsFeatures>},
    {537, "Compact $MFT", 0, &Serve<&CStubMan::CompactMFT>},
    {538, nullptr, 0, &Serve<&CStubMan::GetVolumeClustersMap>},
    {539, "Correct boot.ini files", 0, &Serve<&CStubMan::CorrectBootIni>},
    {540, "Correct BCD files", 0, &Serve<&CStubMan::CorrectBCD>},
    {541, nullptr, 0, nullptr},
    {543, nullptr, kRedistributeSize, &Serve<&CStubMan::GetRedistributeInfo>},
    {544, "Redistribute partitions", kRedistributeSize, &Serve<&CStubMan::RedistributePartitions>},
    {545, nullptr, 0, nullptr},
    {546, "Register snapshot storage", 0, &Serve<&CStubMan::Vbf_RegisterDBHStorage>},
    {547, "Continue operation", 0, nullptr},
    {548, "Update deduplication data base", 0, &ServeDedupUpdate},
    {549, "Rebuild deduplication data base", 0, &ServeDedupRebuild},
    {550, nullptr, 0, &Serve<&CStubMan::CreateCustomList>},
    {551, nullptr, 0, &Serve<&CStubMan::GetCustomList>},
    {561, "Back up files", 0, nullptr},
    {562, "Restore files", 0, nullptr},
    {769, "\aExtract file or folder from iso image", 0, nullptr},
    {770, "\aInstall Boot Manager", 0, nullptr},
    {771, "\aUninstall Boot Manager", 0, nullptr},
    {773, "\aSet Boot Manager options", 0, nullptr},
    {776, "Preparing system recovery files", 0, nullptr},
    {777, "Installing system recovery files", 0, nullptr},
    {778, "Restoring system recovery files", 0, nullptr},
    {779, "Installing and configuring boot manager", 0, nullptr},
    {780, "Installing recovery resource", 0, nullptr},
    {781, "Add files to ISO image", 0, nullptr},
    {833, "Backup partitions or disks to virtual containers", 0, nullptr},
    {834, "Backup partitions or disks increment to virtual containers", 0, nullptr},
    {835, "Restore partitions or disks from virtual containers", 0, nullptr},
    {836, "Backup Hyper-V machine to virtual containers", 0, nullptr},
    {837, "Backup Hyper-V machine increment to virtual containers", 0, nullptr},
    {838, "Restore Hyper-V machine from virtual containers", 0, nullptr},
    {839, "Backup System State to virtual containers", 0, nullptr},
    {840, "Backup Jobs Database to virtual containers", 0, nullptr},
    {857, "Delete virtual drives archive(s)", 0, nullptr},
    {858, "Merge virtual drives archive(s) to the parent", 0, nullptr},
    {863, "Check virtual drives archive integrity", 0, nullptr},
    {869, "Export virtual drives archive", 0, nullptr},
    {870, "Create virtual drives archive bootable test", 0, nullptr},
    {872, "Convert virtual drives archive to virtual machine", 0, nullptr},
    {923, "Generate operation(s) report", 0, nullptr},
    {935, "Set notification parameters", 0, nullptr},
    {936, "Set reporting parameters", 0, nullptr},
    {937, "Send report", 0, nullptr},
};

constexpr bool Sorted() {
    for (size_t i = 1; i < std::size(kActs); ++i) {
        if (kActs[i - 1].code >= kActs[i].code) {
            return false;
        }
    }
    return true;
}
static_assert(Sorted());

constexpr size_t Named() {
    size_t n = 0;
    for (const ActRow& row : kActs) {
        n += row.text != nullptr ? 1 : 0;
    }
    return n;
}
static_assert(Named() == 110);

}  // namespace

const ActRow* FindActRow(int32_t code) {
    const ActRow* end = std::end(kActs);
    const ActRow* row = std::lower_bound(std::begin(kActs), end, code,
                                         [](const ActRow& r, int32_t c) { return r.code < c; });
    return row != end && row->code == code ? row : nullptr;
}
