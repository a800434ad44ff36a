// The name tables of the logs and the script writer: act texts, act
// parameter names, file-system type names and archive kind names, each
// sorted by code, looked up by the row search and translated.
#include <cstddef>
#include <iterator>

#include "error_text.h"
#include "zodure/message_index.h"
#include "zodure/zodure.h"

namespace {

// Leading BEL characters keep equal English texts apart in the translation
// catalogues; the translation removes them.
constexpr MessageRow kActCodes[] = {
    {1, "\a\aDisk copy"},
    {9, "\a\a\aBring disk to online"},
    {11, "\a\a\aUpdate MBR"},
    {19, "Preserve MBR"},
    {20, "Substitute MBR"},
    {25, "Modify disk partitioning style"},
    {26, "Migrate disk"},
    {27, "Correct GPT UEFI boot"},
    {29, "Correct GPT UEFI nvram"},
    {30, "Selective copy disk"},
    {32, "Copy disk partitioning style"},
    {33, "Add boot item to GPT UEFI nvram menu"},
    {35, "Import LDM volumes group"},
    {36, "Check disk's layout consistency"},
    {130, "\a\aSet partition label"},
    {131, "Update NTFS boot code"},
    {145, "\a\a\aDelete partition"},
    {146, "Set partition flags"},
    {147, "Copy partition by files to zip archive"},
    {152, "\a\a\aCopy partition"},
    {167, "Mount/Unmount partition"},
    {175, "Make partition primary"},
    {176, "Make partition logical"},
    {177, "Set partition serial number"},
    {178, "\a\aUndelete partition"},
    {180, "Search deleted partitions"},
    {181, "Check file system"},
    {182, "\aSurface test"},
    {183, "Set partition ID"},
    {187, "Align partition start"},
    {189, "Dump file system"},
    {192, "Unlock bitlocker encrypted partition"},
    {269, "Wipe partition or disk"},
    {272, "Restore partition or disk"},
    {274, "Backup partition or disk"},
    {281, "Merge archives into one archive"},
    {291, "Set information about primary slots"},
    {294, "Check backup integrity"},
    {299, "Merge two partitions into one"},
    {303, "Convert Dynamic Disk to Basic"},
    {304, "Split partition"},
    {318, "Rearrange archive"},
    {327, "\aCheck file system integrity"},
    {332, "\a\aConvert Basic MBR disk to Basic GPT disk"},
    {334, "Remove a Backup Haven from the computer"},
    {336, "Search archives in selected folder and add to archives database"},
    {340, "Delete all partitions on selected disk"},
    {341, "\aConvert Basic GPT disk to Basic MBR disk"},
    {342, "Convert Basic GPT disk to Hybrid GPT disk"},
    {343, "Save archive DB to its persistant storage"},
    {345, "Remove the folder with all its content"},
    {346, "Install new Windows OS on selected disk"},
    {350, "Connect virtual drive"},
    {351, "Disconnect virtual drive"},
    {352, "Connect virtual drives"},
    {354, "Delete virtual drive"},
    {355, "Adjust OS to boot on new hardware"},
    {356, "Adjust OS to boot on virtual hardware"},
    {358, "Create virtual machine configuration"},
    {362, "Copy virtual drive"},
    {363, "Convert virtual drive"},
    {368, "Merge virtual drive"},
    {370, "Make object increment"},
    {371, "Make CDP increment"},
    {375, "Make incremental backup"},
    {513, "Move partition"},
    {515, "\a\a\aCreate partition"},
    {516, "\a\a\a\aFormat partition"},
    {519, "Partition defragmentation"},
    {521, "File system conversion"},
    {523, "Boot record correction"},
    {525, "Trimming disk regions"},
    {537, "Compact $MFT"},
    {539, "Correct boot.ini files"},
    {540, "Correct BCD files"},
    {544, "Redistribute partitions"},
    {546, "Register snapshot storage"},
    {547, "Continue operation"},
    {548, "Update deduplication data base"},
    {549, "Rebuild deduplication data base"},
    {561, "Back up files"},
    {562, "Restore files"},
    {769, "\aExtract file or folder from iso image"},
    {770, "\aInstall Boot Manager"},
    {771, "\aUninstall Boot Manager"},
    {773, "\aSet Boot Manager options"},
    {776, "Preparing system recovery files"},
    {777, "Installing system recovery files"},
    {778, "Restoring system recovery files"},
    {779, "Installing and configuring boot manager"},
    {780, "Installing recovery resource"},
    {781, "Add files to ISO image"},
    {833, "Backup partitions or disks to virtual containers"},
    {834, "Backup partitions or disks increment to virtual containers"},
    {835, "Restore partitions or disks from virtual containers"},
    {836, "Backup Hyper-V machine to virtual containers"},
    {837, "Backup Hyper-V machine increment to virtual containers"},
    {838, "Restore Hyper-V machine from virtual containers"},
    {839, "Backup System State to virtual containers"},
    {840, "Backup Jobs Database to virtual containers"},
    {857, "Delete virtual drives archive(s)"},
    {858, "Merge virtual drives archive(s) to the parent"},
    {863, "Check virtual drives archive integrity"},
    {869, "Export virtual drives archive"},
    {870, "Create virtual drives archive bootable test"},
    {872, "Convert virtual drives archive to virtual machine"},
    {923, "Generate operation(s) report"},
    {935, "Set notification parameters"},
    {936, "Set reporting parameters"},
    {937, "Send report"},
    {-1, ""},
};
static_assert(std::size(kActCodes) == 111);

constexpr MessageRow kActCodeParams[] = {
    {0x0, "operation source"},
    {0x1, "operaton target"},
    {0x2, "disk number"},
    {0x3, "partition number"},
    {0x4, "start sector"},
    {0x5, "size in sectors"},
    {0x6, "end sector"},
    {0x7, "volume label"},
    {0x8, "extended"},
    {0x9, "bootable"},
    {0xA, "hidden"},
    {0xB, "filesystem type"},
    {0xC, "move partition"},
    {0xD, "autoresize partition"},
    {0xE, "test for bad blocks"},
    {0xF, "verify"},
    {0x10, "begin sector"},
    {0x11, "new start sector"},
    {0x12, "new size in sectors"},
    {0x13, "new volume label"},
    {0x14, "fat count"},
    {0x15, "reserved sectors"},
    {0x16, "root entries"},
    {0x17, "cluster size"},
    {0x18, "use backup haven"},
    {0x19, "number of boot sectors"},
    {0x1A, "serial number"},
    {0x1B, "burn speed"},
    {0x1C, "one to one copy"},
    {0x1D, "backup MBR"},
    {0x1E, "backup 1st track"},
    {0x1F, "autoname files"},
    {0x20, "compression level"},
    {0x21, "split size"},
    {0x22, "encripted archive"},
    {0x23, "incremental"},
    {0x24, "dont use tempfiles"},
    {0x25, "sign archive"},
    {0x26, "burn entire disk"},
    {0x27, "archive is compressed"},
    {0x28, "archive is splitted"},
    {0x29, "wipe free space"},
    {0x2A, "wipe algorithm"},
    {0x2B, "verification accuracy"},
    {0x2C, "wipe used space"},
    {0x2D, "free unused space"},
    {0x2E, "move left"},
    {0x2F, "move right"},
    {0x30, "directory name"},
    {0x31, "old version"},
    {0x32, "new version"},
    {0x33, "primary partition no."},
    {0x34, "disk is dynamic"},
    {0x35, "disk guid"},
    {0x36, "partition is primary"},
    {0x37, "disk letter"},
    {0x38, "partition is free space"},
    {0x39, "archive name"},
    {0x3A, "burner"},
    {0x3B, "archive type"},
    {0x3C, "used size (in sectors)"},
    {0x3D, "base archive name"},
    {0x3E, "exclude partition"},
    {0x3F, "exclude partition"},
    {0x40, "archive path"},
    {0x41, "archive label"},
    {0x42, "raw policy"},
    {0x43, "process priority"},
    {0x44, "pin"},
    {0x45, "scenario"},
    {0x46, "vm name"},
    {0x47, "vm path"},
    {0x48, "method"},
    {0x49, "items count"},
    {-1, ""},
};
static_assert(std::size(kActCodeParams) == 75);

// Indexes 9 to 20 have no name.
constexpr MessageRow kFTypeNames[] = {
    {0x0, "FAT16"},
    {0x1, "FAT12"},
    {0x2, "FAT32"},
    {0x3, "APFS"},
    {0x4, "NTFS"},
    {0x5, "Linux Ext2"},
    {0x6, "Linux Swap"},
    {0x7, "Linux Swap2"},
    {0x8, "Linux Ext3"},
    {0x9, ""},
    {0xA, ""},
    {0xB, ""},
    {0xC, ""},
    {0xD, ""},
    {0xE, ""},
    {0xF, ""},
    {0x10, ""},
    {0x11, ""},
    {0x12, ""},
    {0x13, ""},
    {0x14, ""},
    {0x15, "VOZD"},
    {0x16, "Backup Haven"},
    {0x17, "HFS"},
    {0x18, "Linux Ext4"},
    {0x19, "ExFAT"},
    {0x1A, "ReFS"},
    {0x1B, "XFS"},
    {0x1C, "ReFS3"},
    {0x1D, "BtrFS"},
    {-1, ""},
};
static_assert(std::size(kFTypeNames) == 31);

constexpr MessageRow kArchiveTypeNames[] = {
    {0x0, "compound archive"},
    {0x1, "partition archive"},
    {0x2, "exended partition archive"},
    {0x3, "disk archive"},
    {0x4, "master boot record archive"},
    {0x5, "1st track archive"},
    {-1, ""},
};

template <size_t N>
const char* Translated(const MessageRow (&table)[N], uint32_t code) {
    const char* text = GetMessageByIndexNonLocalized(table, N, code, 1);
    if (text == nullptr || *text == '\0') {
        return "";
    }
    return getTranslationForStaticString(text);
}

}  // namespace

extern "C" const char* getActCodeComment(uint32_t code) {
    return Translated(kActCodes, code);
}

const char* GetActCodeTextNonLocalized(uint32_t code) {
    const char* text = GetMessageByIndexNonLocalized(kActCodes, std::size(kActCodes), code, 1);
    if (text == nullptr) {
        return "";
    }
    while (*text == '\a') {
        ++text;
    }
    return text;
}

extern "C" const char* getActParamComment(uint32_t id) {
    return Translated(kActCodeParams, id);
}

extern "C" const char* getFTypeName(uint32_t index) {
    return Translated(kFTypeNames, index);
}

extern "C" const char* getArchiveTypeName(uint32_t index) {
    return Translated(kArchiveTypeNames, index);
}
