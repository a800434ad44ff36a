#include "nt_searcher.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "ntsearch_bootfiles.h"
#include "reg_file.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/break_guard.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/layout_ini.h"

namespace {

constexpr int32_t kMsgSearchAll = 821;
constexpr int32_t kMsgSearchDisk = 822;
constexpr int32_t kMsgSearchPartition = 823;
constexpr int32_t kKeyNoBcdCorrection = 96;

constexpr const char* kBootObjects[] = {nullptr,
                                        "/BOOT.INI",
                                        "/MININT",
                                        "/Boot/BCD",
                                        "/EFI/Microsoft/Boot/BCD",
                                        "/Recovery/WindowsRE/Winre.wim"};
constexpr char kSystemHive[] = "system32/config/system";
constexpr char kSoftwareHive[] = "system32/config/software";

const uint8_t kEmptyGuid[16] = {};

constexpr char kCurrentVersionNt[] = "\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kCurrentVersion[] = "\\Microsoft\\Windows\\CurrentVersion";
constexpr char kProfileList[] = "\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

void CopyText(char (&out)[260], const char* text) {
    std::snprintf(out, sizeof out, "%s", text != nullptr ? text : "");
}

// The first character of a string value, upper-cased; 0 when the value is
// empty, 0xFFFF when it is missing or no text.
uint32_t FirstChar(reg::HREG hive, reg::HKEY key, const char* name) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType type = reg::REG_NONE;
    if (reg::QueryRegValue(hive, key, name, false, uint32_t(std::strlen(name)), &data, &size,
                           &type) != api::kOk ||
        (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) {
        return 0xFFFF;
    }
    if (data == nullptr || size < 2) {
        return 0;
    }
    const uint32_t c = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Adds `folder` when the value names a drive other than the system's.
void AddWhenMoved(char** list, uint32_t systemLetter, uint32_t letter, const char* folder) {
    if (!CModelRoot::IsWin32Letter(letter) || letter == systemLetter) {
        return;
    }
    char entry[64] = {};
    std::snprintf(entry, sizeof entry - 1, "%s", folder);
    char* joined = CModelRoot::ConcatMaskLists(nullptr, *list, entry, 1);
    if (joined != nullptr) {
        std::free(*list);
        *list = joined;
    }
}

}  // namespace

_NT_SEARCH_ITEM::~_NT_SEARCH_ITEM() {
    std::free(non_defaults);
}

NTSearcher::NTSearcher(int32_t show) : showProgress(show) {}

bool NTSearcher::NoBcdCorrection() {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyNoBcdCorrection) != 0;
}

// --- searches -----------------------------------------------------------------

uint32_t NTSearcher::SearchForNTs(CComputer* computer, int targetOnly, CDisk* target,
                                  int skipPhysical, int skipVirtual, int checkWindows,
                                  int checkServer, int collectFolders, int last) {
    items.Clear();
    if (!CComputer::Valid(computer)) {
        return 0;
    }
    if (showProgress) {
        CStub1Teletype(0, kMsgSearchAll);
    }
    const bool noBcd = NoBcdCorrection();
    for (CBaseObj* o = computer->GetNextObj(nullptr); o != nullptr; o = computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (!CDisk::Valid(disk) || (targetOnly && disk != target && noBcd) ||
            !DoesDiskAcceptForRegSearch(disk)) {
            continue;
        }
        const bool isVirtual = (disk->GetFlags() & kDiskFlagVirtual) != 0;
        if ((isVirtual && skipVirtual) || (!isVirtual && skipPhysical)) {
            continue;
        }
        ScanDisk(disk, checkWindows, checkServer, collectFolders, last);
    }
    return uint32_t(items.GetCount());
}

uint32_t NTSearcher::SearchForNTs(CDisk* disk, int checkWindows, int checkServer,
                                  int collectFolders, int last) {
    items.Clear();
    if (!CDisk::Valid(disk) || !DoesDiskAcceptForRegSearch(disk)) {
        return 0;
    }
    if (showProgress) {
        CStub1Teletype(0, kMsgSearchDisk, disk->GetDiskNumber());
    }
    ScanDisk(disk, checkWindows, checkServer, collectFolders, last);
    return uint32_t(items.GetCount());
}

uint32_t NTSearcher::SearchForNTs(CPartition* partition, int checkWindows, int checkServer,
                                  int collectFolders, int last) {
    items.Clear();
    if (!CPartition::Valid(partition)) {
        return 0;
    }
    if (showProgress) {
        CStub1Teletype(0, kMsgSearchPartition, partition->GetDiskNumber(),
                       partition->GetPartNumber());
    }
    FindSystemRoots(partition, items, checkServer, checkWindows, collectFolders, last);
    return uint32_t(items.GetCount());
}

void NTSearcher::ScanDisk(CDisk* disk, int checkWindows, int checkServer, int collectFolders,
                          int last) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        FindSystemRoots(p, items, checkServer, checkWindows, collectFolders, last);
    }
}

void NTSearcher::FindSystemRoots(CPartition* partition, PtrsList<_NT_SEARCH_ITEM>& list,
                                 int checkServer, int checkWindows, int collectFolders, int) {
    lastError = 0;
    if (!CPartition::Valid(partition)) {
        lastError = api::kEngBadParam;
        return;
    }
    if (!partition->IsWindowsSupported()) {
        return;
    }
    // Read-only and unlocked: a search never writes to a volume.
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr) {
        lastError = partition->GetLastError();
        if (lastError != 0) {
            ORV_ERROR(lastError);
        }
        return;
    }
    VOZD::CVOZD* mounted = nullptr;
    if (VOZDOpenVolume(block, &mounted) != api::kOk) {
        mounted = nullptr;
    }
    CDisk* disk = partition->GetDisk();
    const int hasBootIni = DoesPartHasObj(partition, kBootObjBootIni) ? 1 : 0;
    const int hasBcb = DoesPartHasObj(partition, kBootObjMinint) ? 1 : 0;
    const uint8_t bcdKind = disk != nullptr && disk->IsUefiBoot() ? kBootObjEfiBcd : kBootObjBcd;
    const int hasBcd = DoesPartHasObj(partition, bcdKind) ? 1 : 0;
    const char* bcdPath = kBootObjects[bcdKind];

    bool rootFound = false;
    VozdFindRecord record{};
    void* search = nullptr;
    uint32_t r = FindFirstVozd(partition, "/*", &record, &search);
    while (r == 0) {
        char name[sizeof record.name] = {};
        std::memcpy(name, record.name, sizeof name - 1);
        if ((record.attributes & kVozdAttrDirectory) && std::strcmp(name, ".") != 0 &&
            std::strcmp(name, "..") != 0 && strcasecmp(name, "MININT") != 0 &&
            SystemHiveExists(block, name)) {
            rootFound = true;
            int32_t server = 0;
            if (checkServer) {
                server = IsNTRootServer(partition, name) ? 1 : 0;
            }
            uint32_t winFlags = 0;
            if (checkWindows) {
                winFlags = CheckContainWindows(partition, (std::string("/") + name).c_str());
            }
            char* folders = collectFolders ? GetNonDefaultList(partition, name) : nullptr;
            list.AddTail(GetNTSearchItem(partition, hasBcb, hasBcd, hasBootIni, 1, name, bcdPath,
                                         server, winFlags, folders));
        }
        r = FindNextVozd("/*", search, &record);
    }
    if (search != nullptr) {
        FindCloseVozd(partition, search);
    }
    if (!rootFound && (hasBootIni || hasBcd)) {
        list.AddTail(GetNTSearchItem(partition, hasBcb, hasBcd, hasBootIni, 0, nullptr, bcdPath, 0,
                                     0, nullptr));
    }
    if (mounted != nullptr) {
        VOZDCloseVolume(mounted);
    }
    partition->ReleaseVolumeRWBlock();
}

_NT_SEARCH_ITEM* NTSearcher::GetNTSearchItem(CPartition* partition, int hasBcb, int hasBcd,
                                             int hasBootIni, int hasNtRoot, const char* rootName,
                                             const char* bcdPath, int32_t server, uint32_t winFlags,
                                             char* nonDefaults) {
    auto* item = new (std::nothrow) _NT_SEARCH_ITEM();
    if (item == nullptr) {
        std::free(nonDefaults);
        return nullptr;
    }
    item->diskNumber = partition->GetDiskNumber();
    item->partNumber = partition->GetPartRelativeNumber();
    item->partVozdNumber = partition->GetPartNumber();
    item->bPrimary = partition->IsPrimary() ? 1 : 0;
    item->partition = partition;
    partition->GetID(&item->objId);
    item->has_bcb = hasBcb;
    item->has_bcd = hasBcd;
    item->has_boot_ini = hasBootIni;
    item->has_nt_root = hasNtRoot;
    if (hasNtRoot) {
        CopyText(item->nt_root_name, rootName);
    }
    if (hasBcd) {
        CopyText(item->nt_bcd_path, bcdPath);
    }
    if (server != 0) {
        item->bNTServer = server;
    }
    if (winFlags != 0) {
        item->WinFlags = winFlags;
    }
    if (nonDefaults != nullptr) {
        item->non_defaults = nonDefaults;
    }
    const uint32_t w = item->WinFlags;
    logprintf(
        "\nFound nt item:\n"
        "    diskNumber = %u\n    partNumber = %u\n    partVozdNumber = %u\n    bPrimary = %d\n"
        "    has_bcd = %d\n    has_bcb = %d\n    has_boot_ini = %d\n    has_nt_root = %d\n"
        "    nt_root_name = %s\n    nt_bcd_path = %s\n    bNTServer = %d\n"
        "    WinFlags: bChecked = %d, winType = %d, bSrv = %d, bX64 = %d\n"
        "    diskMbrID = 0x%08X\n    partStart = 0x%llx\n",
        item->diskNumber, item->partNumber, item->partVozdNumber, item->bPrimary, item->has_bcd,
        item->has_bcb, item->has_boot_ini, item->has_nt_root, item->nt_root_name, item->nt_bcd_path,
        item->bNTServer ? 1 : 2, (w & kWinChecked) ? 1 : 0, int(w & kWinVersionMask),
        (w & kWinServer) ? 1 : 0, (w & kWin64) ? 1 : 0, item->objId.mbrSignature,
        static_cast<unsigned long long>(partition->GetStart()));
    if (item->non_defaults != nullptr && item->non_defaults[0] != '\0') {
        logprintf("\nItem non-defaults list:\n");
        for (const char* e = item->non_defaults; *e != '\0'; e += std::strlen(e) + 1) {
            logprintf("%s\n", e);
        }
    }
    return item;
}

// --- lookups --------------------------------------------------------------------

_NT_SEARCH_ITEM* NTSearcher::ItemOf(CPartition* partition, int32_t _NT_SEARCH_ITEM::*flag) const {
    if (!CPartition::Valid(partition)) {
        return nullptr;
    }
    const uint32_t disk = partition->GetDiskNumber();
    const uint32_t number = partition->GetPartNumber();
    for (_NT_SEARCH_ITEM* item : items) {
        if (item->diskNumber == disk && item->partVozdNumber == number && item->*flag != 0) {
            return item;
        }
    }
    return nullptr;
}

#define NT_LOOKUP(Name, field)                                                   \
    bool NTSearcher::Name(CPartition* partition, _NT_SEARCH_ITEM** item) const { \
        _NT_SEARCH_ITEM* found = ItemOf(partition, &_NT_SEARCH_ITEM::field);     \
        if (item != nullptr && found != nullptr) {                               \
            *item = found;                                                       \
        }                                                                        \
        return found != nullptr;                                                 \
    }
NT_LOOKUP(HasBootIni, has_boot_ini)
NT_LOOKUP(HasBcd, has_bcd)
NT_LOOKUP(HasBcb, has_bcb)
NT_LOOKUP(HasNTRoot, has_nt_root)
#undef NT_LOOKUP

// --- predicates -------------------------------------------------------------------

bool NTSearcher::DoesDiskAcceptForRegSearch(CDisk* disk) {
    return CDisk::Valid(disk) && !(disk->IsDynamic() && !disk->IsLdm()) &&
           (disk->DiskType == kDiskMbr || disk->DiskType == kDiskGpt) &&
           (disk->GetFlags() & kDiskFlagOffline) == 0;
}

bool NTSearcher::DoesDiskAcceptForRegFix(CDisk* disk, int, int checkSetting) {
    if (checkSetting && NoBcdCorrection()) {
        return false;
    }
    return disk == nullptr || DoesDiskAcceptForRegSearch(disk);
}

bool NTSearcher::IsDiskGuid(CDisk* disk, int gptOnly) {
    if (!CDisk::Valid(disk)) {
        return false;
    }
    if (!gptOnly && disk->IsDynamic() && !CModelRoot::IsEmptyGUID(disk->GetDiskDynGUID())) {
        return true;
    }
    return disk->IsUefiBoot() && !CModelRoot::IsEmptyGUID(disk->GetDiskGptGUID());
}

const uint8_t* NTSearcher::GetPartGuid(CPartition* partition, int gptOnly) {
    CDisk* disk = CPartition::Valid(partition) ? partition->GetDisk() : nullptr;
    if (disk == nullptr) {
        return kEmptyGuid;
    }
    if (disk->IsDynamic() && !gptOnly) {
        return partition->GetVolumeDynGUID();
    }
    return disk->IsUefiBoot() ? partition->GetVolumeGptGUID() : kEmptyGuid;
}

bool NTSearcher::DoesPartHasObj(CPartition* partition, uint8_t kind) {
    if (!CPartition::Valid(partition) || kind < kBootObjBootIni || kind > kBootObjWinRe ||
        !partition->IsWindowsSupported()) {
        return false;
    }
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr) {
        return false;
    }
    uint32_t attributes = 0;
    uint32_t attributes2 = 0;
    const bool found =
        VOZDGetFileAttributes(block, kBootObjects[kind], &attributes, &attributes2) == api::kOk;
    partition->ReleaseVolumeRWBlock();
    return found;
}

bool NTSearcher::SystemHiveExists(api::IDeviceRWBlock* volume, const char* rootName) {
    if (volume == nullptr || rootName == nullptr) {
        return false;
    }
    const std::string path = std::string("/") + rootName + "/" + kSystemHive;
    uint32_t attributes = 0;
    uint32_t attributes2 = 0;
    return VOZDGetFileAttributes(volume, path.c_str(), &attributes, &attributes2) == api::kOk;
}

bool NTSearcher::IsNTRootServer(CPartition* partition, const char* rootName) {
    if (!CPartition::Valid(partition) || rootName == nullptr) {
        return false;
    }
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr) {
        return false;
    }
    const std::string path = std::string("/") + rootName + "/" + kSystemHive;
    bool server = false;
    {
        BreakGuard guard(partition->Layers().Disks());
        RegFile* file = nullptr;
        reg::HREG hive = nullptr;
        const uint32_t r = Reg_RegInit(&file, &hive, block, path.c_str(), true);
        logprintf("\nIsNTRootServer: RegInit file \"%s\", res = %d\n", path.c_str(), int32_t(r));
        server = r == 0 && reg::IsRegNTServer(hive);
        Reg_RegClose(&file, &hive);
    }
    partition->ReleaseVolumeRWBlock();
    return server;
}

char* NTSearcher::GetNonDefaultList(CPartition* partition, const char* rootName) {
    if (!CPartition::Valid(partition) || rootName == nullptr) {
        return nullptr;
    }
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr) {
        return nullptr;
    }
    const std::string path = std::string("/") + rootName + "/" + kSoftwareHive;
    char* list = nullptr;
    {
        BreakGuard guard(partition->Layers().Disks());
        RegFile* file = nullptr;
        reg::HREG hive = nullptr;
        const uint32_t r = Reg_RegInit(&file, &hive, block, path.c_str(), true);
        reg::HKEY key = 0;
        if (r != 0) {
            logprintf("Registry init: Init for path \"%s\" failed with 0x%x.\n", path.c_str(), r);
        } else if (reg::OpenRegKey(hive, 0, kCurrentVersionNt, false, sizeof kCurrentVersionNt - 1,
                                   &key) == api::kOk) {
            const uint32_t system = FirstChar(hive, key, "SystemRoot");
            if (system != 0xFFFF && (system == 0 || CModelRoot::IsWin32Letter(system))) {
                if (reg::OpenRegKey(hive, 0, kCurrentVersion, false, sizeof kCurrentVersion - 1,
                                    &key) == api::kOk) {
                    AddWhenMoved(&list, system, FirstChar(hive, key, "ProgramFilesDir"),
                                 "Program Files");
                    AddWhenMoved(&list, system, FirstChar(hive, key, "ProgramFilesDir (x86)"),
                                 "Program Files (x86)");
                }
                if (reg::OpenRegKey(hive, 0, kProfileList, false, sizeof kProfileList - 1, &key) ==
                    api::kOk) {
                    AddWhenMoved(&list, system, FirstChar(hive, key, "ProfilesDirectory"), "Users");
                    AddWhenMoved(&list, system, FirstChar(hive, key, "Default"), "Default user");
                    AddWhenMoved(&list, system, FirstChar(hive, key, "ProgramData"), "ProgramData");
                    AddWhenMoved(&list, system, FirstChar(hive, key, "Public"), "Public");
                }
            }
        }
        Reg_RegClose(&file, &hive);
    }
    partition->ReleaseVolumeRWBlock();
    return list;
}

bool Reg_CheckNTServer(CModelRoot* manager) {
    CComputer* computer = manager != nullptr ? manager->GetComputer() : nullptr;
    if (computer == nullptr) {
        return false;
    }
    NTSearcher searcher(0);
    searcher.SearchForNTs(computer, 0, nullptr, 0, 1, 0, 1, 0, 1);
    for (const _NT_SEARCH_ITEM* item : searcher.items) {
        if (item->bNTServer != 0) {
            return true;
        }
    }
    return false;
}

bool IsEfiSystemPartition(CPartition* partition) {
    static const base::Guid esp = [] {
        base::Guid g{};
        base::ParseGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", &g);
        return g;
    }();
    uint8_t bytes[16];
    base::StoreGuid(bytes, esp);
    const uint8_t* type = partition->GetVolumeGptTypeGUID();
    return type != nullptr && std::memcmp(type, bytes, 16) == 0;
}
