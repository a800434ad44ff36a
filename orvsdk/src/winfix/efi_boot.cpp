// The Windows boot files moved to where the other firmware looks for them
// after a disk changed between MBR and GPT, and the firmware menu entry of a
// copied disk in the stores of its ESPs.
#include "winfix/efi_boot.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/arc_file.h"
#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "nt_searcher.h"
#include "ntsearch_bootfiles.h"
#include "reg/reg.h"
#include "reg_file.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/bcd_install.h"
#include "winfix/vsr_files.h"
#include "zodure/layout_ini.h"

namespace {

constexpr int32_t kMsgBcdUpdated = 777;
constexpr int32_t kMsgInternalError = 819;
constexpr int32_t kKeyEfiFixupForTarget = 157;
constexpr const char* kEfiStore = "EFI/Microsoft/Boot/BCD";
// Folder walks of the copies stop this deep: boot folders are shallow.
constexpr int kMaxDepth = 16;

// The placeholder identities the template's devices name.
constexpr uint8_t kPlaceholderDisk[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kPlaceholderPart[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

std::string g_template;

CPartition* FirstEsp(CDisk* disk) {
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (IsEfiSystemPartition(p)) {
            return p;
        }
    }
    return nullptr;
}

// The migrations' common refusals.
bool Migratable(CDisk* disk, bool toGpt) {
    return CDisk::Valid(disk) && disk->GetComputer() != nullptr && CBaseObj::m_writeEnable != 0 &&
           !NTSearcher::NoBcdCorrection() && NTSearcher::DoesDiskAcceptForRegSearch(disk) &&
           disk->IsUefiBoot() == toGpt;
}

// The installation whose boot files move: the first Windows 10, 8.1, 8,
// then 64-bit 7 and Vista, on an NTFS partition. `store` (may be null)
// also looks for the first partition holding the ESP form of the store.
CPartition* ChooseInstallation(CDisk* disk, CPartition** store) {
    CPartition* first[kWin10 + 1] = {};
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (store != nullptr && *store == nullptr &&
            NTSearcher::DoesPartHasObj(p, kBootObjEfiBcd)) {
            *store = p;
        }
        if (p->IsNTFS()) {
            const WINVER_FLAGS flags = CheckContainWindows(p, nullptr);
            const uint32_t code = flags & kWinVersionMask;
            const bool x64 = (flags & kWin64) != 0;
            if ((code >= kWin8 && code <= kWin10) ||
                (x64 && (code == kWin7 || code == kWinVista))) {
                if (first[code] == nullptr) {
                    first[code] = p;
                }
            }
        }
        if ((store == nullptr || *store != nullptr) &&
            (first[kWin10] != nullptr || first[kWin81] != nullptr || first[kWin8] != nullptr)) {
            break;
        }
    }
    for (uint32_t code : {kWin10, kWin81, kWin8, kWin7, kWinVista}) {
        if (first[code] != nullptr) {
            return first[code];
        }
    }
    return nullptr;
}

// One partition opened for the copies: through the file-system library
// (paths from "/") or through its host mount path.
class Place {
public:
    Place(CPartition* partition, bool writable) : m_partition(partition) {
        if (partition->IsVozdRequired(writable ? 0 : 1, writable ? 1 : 0)) {
            m_block =
                writable ? partition->GetVolumeRWBlock(0, 1) : partition->GetVolumeRWBlock(1, 0);
            if (m_block != nullptr && VOZDOpenVolume(m_block, &m_mounted) == api::kOk) {
                m_prefix = "/";
                m_open = true;
            }
        } else {
            char mount[1024] = {};
            if (partition->GetMountPathByPart(mount, 1)) {
                m_prefix = mount;
                m_open = true;
            }
        }
    }
    ~Place() { Close(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    void Close() {
        if (m_mounted != nullptr) {
            VOZDCloseVolume(m_mounted);
            m_mounted = nullptr;
        }
        if (m_block != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
            m_block = nullptr;
        }
        m_open = false;
    }
    bool Open() const { return m_open; }
    api::IDeviceRWBlock* Block() const { return m_block; }
    std::string Path(const char* relative) const { return m_prefix + relative; }
    CNAFile* MakeFile() const {
        return m_block != nullptr ? CreateVozdFile(m_block) : CreateArcFile();
    }

private:
    CPartition* m_partition;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_mounted = nullptr;
    std::string m_prefix;
    bool m_open = false;
};

// The partitions of one migration, each opened once: writable when any of
// its roles writes.
class Places {
public:
    Places(std::initializer_list<std::pair<CPartition*, bool>> roles) {
        std::vector<std::pair<CPartition*, bool>> wanted;
        for (const auto& [p, writable] : roles) {
            bool seen = false;
            for (auto& w : wanted) {
                if (w.first == p) {
                    w.second = w.second || writable;
                    seen = true;
                }
            }
            if (!seen) {
                wanted.emplace_back(p, writable);
            }
        }
        for (const auto& [p, writable] : wanted) {
            m_places.emplace_back(p, std::make_unique<Place>(p, writable));
        }
    }
    const Place* Of(CPartition* p) const {
        for (const auto& [q, place] : m_places) {
            if (q == p) {
                return place.get();
            }
        }
        return nullptr;
    }
    bool AllOpen() const {
        for (const auto& e : m_places) {
            if (!e.second->Open()) {
                return false;
            }
        }
        return true;
    }
    // Every volume unmounted and its block released.
    void Close() { m_places.clear(); }

private:
    std::vector<std::pair<CPartition*, std::unique_ptr<Place>>> m_places;
};

bool CopyFileKeeping(api::IDeviceRWBlock* from, const std::string& fromPath,
                     api::IDeviceRWBlock* to, const std::string& toPath, uint32_t* error) {
    return Bcd_CopyBootFile(from, fromPath, to, toPath, error);
}

// A folder merged into the target: files already there stay, the rest is
// copied; a walk stopped by one existing file would leave the folder short.
bool CopyDirKeeping(const Place& from, const std::string& fromDir, const Place& to,
                    const std::string& toDir, uint32_t* error, int depth = 0) {
    *error = 0;
    if (depth > kMaxDepth || !VSR_IsFileExists(from.Block(), fromDir.c_str(), nullptr, true)) {
        *error = api::kEngCannotOpen;
        return false;
    }
    if (!VSR_IsFileExists(to.Block(), toDir.c_str(), nullptr, true)) {
        CNAFile* file = to.MakeFile();
        const bool made = file != nullptr && file->InternalMakeDir(toDir.c_str(), 0) == 0 &&
                          VSR_IsFileExists(to.Block(), toDir.c_str(), nullptr, true);
        delete file;
        if (!made) {
            *error = api::kEngCannotOpen;
            return false;
        }
    }
    void* walk = nullptr;
    tbi_FindData info{};
    bool ok = true;
    while (ok && BI_EnumFiles(from.Block(), &walk, info, fromDir.c_str(), nullptr, true, nullptr)) {
        if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) {
            continue;
        }
        const std::string source = fromDir + "/" + info.name;
        const std::string target = toDir + "/" + info.name;
        ok = (info.flags & kBiDirectory) != 0
                 ? CopyDirKeeping(from, source, to, target, error, depth + 1)
                 : CopyFileKeeping(from.Block(), source, to.Block(), target, error);
    }
    BI_CloseEnumFiles(from.Block(), walk);
    return ok;
}

void CopyFailed(const char* caller, const std::string& from, const std::string& to, uint32_t code) {
    CStub1Teletype(0, kMsgInternalError, "pwlog.txt");
    logprintf("\n%s: Cannot copy object \"%s\" to \"%s\", err = 0x%x.\n", caller, from.c_str(),
              to.c_str(), code);
}

void SetHidden(const Place& place, const std::string& path) {
    CNAFile* file = place.MakeFile();
    if (file != nullptr) {
        file->SetFileAttributes(path.c_str(), kNaAttrHidden);
        delete file;
    }
}

// Whether a host file is a hive the registry library opens and finds sound.
bool SoundHive(const std::string& path) {
    RegFile file;
    if (file.Init(path.c_str(), nullptr, true) != 0) {
        return false;
    }
    reg::HREG hive = nullptr;
    uint32_t r = reg::RegInit(&file, &hive, true);
    if (r == api::kOk) {
        reg::RegStatus status{};
        r = reg::CheckReg(hive, &status);
    }
    if (hive != nullptr) {
        reg::RegClose(hive);
    }
    file.Close();
    return r == api::kOk;
}

}  // namespace

bool Bcd_SetEfiTemplatePath(const char* path) {
    g_template.clear();
    if (path == nullptr || *path == '\0') {
        return true;
    }
    // A relative name would follow whatever the process's working folder is.
    if (path[0] != '/') {
        logprintf("Bcd_SetEfiTemplatePath: \"%s\" is not an absolute path: no template.\n", path);
        return false;
    }
    g_template = path;
    return true;
}

const char* Bcd_GetEfiTemplatePath() {
    return g_template.c_str();
}

uint32_t Bcd_Correct_DiskGptEfiBootMigrateToMbr(CDisk* disk) {
    if (!Migratable(disk, false)) {
        return 0;
    }
    CPartition* target = nullptr;
    if (!disk->DoesContainPart(0, &target) || target == nullptr) {
        return 0;
    }
    CPartition* store = nullptr;
    CPartition* windows = ChooseInstallation(disk, &store);
    if (windows != nullptr && store != nullptr) {
        Places places({{target, true}, {windows, false}, {store, false}});
        const Place* to = places.Of(target);
        const Place* win = places.Of(windows);
        const Place* from = places.Of(store);
        if (places.AllOpen()) {
            uint32_t error = 0;
            std::string source = win->Path("bootmgr");
            std::string dest = to->Path("bootmgr");
            bool ok = CopyFileKeeping(win->Block(), source, to->Block(), dest, &error);
            if (ok) {
                SetHidden(*to, dest);
                source = from->Path("EFI/Microsoft/Boot");
                dest = to->Path("Boot");
                ok = CopyDirKeeping(*from, source, *to, dest, &error);
            }
            if (ok) {
                SetHidden(*to, dest);
                CStub1Teletype(0, kMsgBcdUpdated, disk->GetDiskNumber(), target->GetPartNumber());
            } else {
                CopyFailed("Bcd_Correct_DiskGptEfiBootToMbr", source, dest, error);
            }
        }
    }
    Bcd_Correct_Obj(disk->GetComputer(), disk, nullptr, 1, 1, 1);
    return 0;
}

uint32_t Bcd_Correct_DiskGptEfiBootMigrateToGpt(CDisk* disk) {
    if (!Migratable(disk, true)) {
        return 0;
    }
    constexpr const char* kCaller = "Bcd_Correct_DiskGptEfiBootToGpt";
    CPartition* esp = FirstEsp(disk);
    CPartition* windows = esp != nullptr ? ChooseInstallation(disk, nullptr) : nullptr;
    uint32_t result = 0;
    if (esp != nullptr && windows != nullptr) {
        bool fromTemplate = false;
        bool ok = false;
        {
            Places places({{esp, true}, {windows, false}});
            const Place* to = places.Of(esp);
            const Place* win = places.Of(windows);
            if (places.AllOpen()) {
                uint32_t error = 0;
                std::string source;
                std::string dest = to->Path(kEfiStore);
                const std::string& tmpl = g_template;
                if (!tmpl.empty() && VSR_IsFileExists(nullptr, tmpl.c_str(), nullptr, false)) {
                    logprintf("\n%s: Found file \"%s\".\n", kCaller, tmpl.c_str());
                    source = tmpl;
                    if (!SoundHive(tmpl)) {
                        // A damaged template would become the firmware's store.
                        error = api::kEngFileIo;
                    } else {
                        fromTemplate = true;
                        ok = CopyFileKeeping(nullptr, source, to->Block(), dest, &error);
                    }
                } else {
                    logprintf("\n%s: Cannot find file \"%s\".\n", kCaller, tmpl.c_str());
                    source = win->Path("WINDOWS/Boot/DVD/EFI/BCD");
                    ok = CopyFileKeeping(win->Block(), source, to->Block(), dest, &error);
                }
                const struct {
                    const char* from;
                    const char* to;
                    bool folder;
                } steps[] = {
                    {"WINDOWS/Boot/EFI/bootmgfw.efi", "EFI/Boot/bootx64.efi", false},
                    {"WINDOWS/bootstat.dat", "EFI/Microsoft/Boot/bootstat.dat", false},
                    {"WINDOWS/Boot/EFI", "EFI/Microsoft/Boot", true},
                    {"WINDOWS/Boot/Fonts", "EFI/Microsoft/Boot/Fonts", true},
                };
                for (const auto& step : steps) {
                    if (!ok) {
                        break;
                    }
                    source = win->Path(step.from);
                    dest = to->Path(step.to);
                    ok = step.folder
                             ? CopyDirKeeping(*win, source, *to, dest, &error)
                             : CopyFileKeeping(win->Block(), source, to->Block(), dest, &error);
                }
                if (!ok) {
                    CopyFailed(kCaller, source, dest, error);
                }
            }
        }
        if (ok && fromTemplate) {
            NTSearcher searcher(0);
            if (searcher.SearchForNTs(esp, 0, 0, 0, 1) != 0) {
                __ChangeRefItem ref{};
                ref.srcIsGpt = 1;
                std::memcpy(ref.srcDiskGuid, kPlaceholderDisk, 16);
                std::memcpy(ref.srcPartGuid, kPlaceholderPart, 16);
                ref.dstIsGpt = 1;
                std::memcpy(ref.dstDiskGuid, disk->GetDiskGptGUID(), 16);
                std::memcpy(ref.dstPartGuid, esp->GetVolumeGptGUID(), 16);
                if (searcher.Bcd_CorrectForPart(esp, &ref, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr) !=
                    0) {
                    CStub1Teletype(0, kMsgBcdUpdated, disk->GetDiskNumber(), esp->GetPartNumber());
                    result = 1;
                }
            }
        }
    }
    Bcd_Correct_Obj(disk->GetComputer(), disk, nullptr, 1, 1, 1);
    return result;
}

uint32_t Bcd_Correct_DiskGptEfiNvramBootAdd(CDisk* source, CDisk* target) {
    if (source == nullptr) {
        logprintf("EfiNvramAdd, Can not find source disk.\n");
        return kBioErrUnsuitable;
    }
    if (target == nullptr) {
        logprintf("EfiNvramAdd, Can not find target disk.\n");
        return kBioErrUnsuitable;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return api::kEngBadParam;
    }
    const bool same = source == target;
    if (!same && !source->IsUefiBoot()) {
        logprintf("EfiNvramAdd, Source disk is not EFI boot suitable.\n");
        return kBioErrUnsuitable;
    }
    if (!target->IsUefiBoot()) {
        logprintf("EfiNvramAdd, Target disk is not EFI boot suitable.\n");
        return kBioErrUnsuitable;
    }
    CPartition* targetEsp = FirstEsp(target);
    if (targetEsp == nullptr) {
        logprintf("EfiNvramAdd, Can not find target EFI system partition by GUID.\n");
        return kBioErrUnsuitable;
    }
    CPartition* sourceEsp = same ? targetEsp : FirstEsp(source);
    if (sourceEsp == nullptr) {
        logprintf("EfiNvramAdd, Can not find source EFI system partition by GUID.\n");
        return kBioErrUnsuitable;
    }
    // From here on failures are logged only.
    NTSearcher sourceSearch(0);
    NTSearcher targetSearch(0);
    if (!same) {
        if (sourceSearch.SearchForNTs(sourceEsp, 0, 0, 0, 1) == 0) {
            logprintf("EfiNvramAdd, Can not find NT item on source EFI partition.\n");
            return 0;
        }
        if (!sourceSearch.HasBcd(sourceEsp)) {
            logprintf("EfiNvramAdd, Can not find BCD on source EFI partition.\n");
            return 0;
        }
    }
    if (targetSearch.SearchForNTs(targetEsp, 0, 0, 0, 1) == 0) {
        logprintf("EfiNvramAdd, Can not find NT item on target EFI partition.\n");
        return 0;
    }
    if (!targetSearch.HasBcd(targetEsp)) {
        logprintf("EfiNvramAdd, Can not find BCD on target EFI partition.\n");
        return 0;
    }
    __ChangeRefItem ref{};
    ref.dstIsGpt = 1;
    std::memcpy(ref.dstDiskGuid, target->GetDiskGptGUID(), 16);
    std::memcpy(ref.dstPartGuid, targetEsp->GetVolumeGptGUID(), 16);
    // Both stores get the one object identifier the first call makes.
    uint8_t object[16] = {};
    const uint32_t number = target->GetDiskNumber();
    if (!same && sourceSearch.Bcd_CorrectForPart(sourceEsp, &ref, 0, 0, 0, 1, 0, 0, 1, 1, number,
                                                 object) == 0) {
        logprintf("EfiNvramAdd, Can not add boot item to source.\n");
        return 0;
    }
    if (targetSearch.Bcd_CorrectForPart(targetEsp, &ref, 0, 0, 0, 1, 0, 0, 1, 0, number, object) !=
        0) {
        CStub1Teletype(0, kMsgBcdUpdated, source->GetDiskNumber(), sourceEsp->GetPartNumber());
        logprintf("EfiNvramAdd, Ok ... Registry well done.\n");
    } else {
        logprintf("EfiNvramAdd, Can not add boot item to target.\n");
    }
    return 0;
}

uint32_t Bcd_Correct_ObjGptEfiNvramBootSet(CComputer* computer, CDisk* disk, int onlyWhenEnabled) {
    if (onlyWhenEnabled != 0 &&
        GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyEfiFixupForTarget) == 0) {
        return 0;
    }
    if ((computer == nullptr && disk == nullptr) ||
        (disk != nullptr && disk->GetComputer() == nullptr)) {
        return api::kEngBadParam;
    }
    return CBaseObj::m_writeEnable != 0 ? 0 : api::kEngBadParam;
}

uint32_t Bcd_Correct_DiskGptEfiBootHaven(CPartition*, const char*, uint16_t) {
    return 0;
}
