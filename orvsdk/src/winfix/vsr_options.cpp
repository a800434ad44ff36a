#include "vsr_options.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/zodure.h"

namespace vsr {

const FileRow kFileTable[kFileRows] = {
    {3, 3, 0x80000001, "boot.com", nullptr, "/vsr/", "vsr/", 0},
    {3, 3, 0x80000001, "mbr.com", nullptr, "/vsr/", "vsr/", 0},
    {3, 3, 0x80000001, "bm_stat", nullptr, "/vsr/", "vsr/", 0},
    {3, 3, 0x80000001, "bm_hide", nullptr, "/vsr/", "vsr/", 0},
    {1, 3, 0x80000001, "gptmbr.bin", nullptr, "/vsr/", "vsr/", 0},
    {2, 3, 1, "plug_in.bin", nullptr, "/vsr/", "RI2005/", 0},
    {2, 3, 1, "plug_in.bmp", nullptr, "/vsr/", "RI2005/", 0},
    {2, 3, 1, "plug_in.cfg", nullptr, "/vsr/", "RI2005/", 0},
    {3, 2, 1, "vmlinuzp", "vsrlin", "/", "etc/", 1},
    {3, 2, 1, "initrd.gz", "vsrrd.gz", "/", "etc/", 2},
    {3, 1, 1, "memdisk", "vsrdisk", "/", "etc/", 3},
    {3, 1, 1, "dos.img", "vsr.img", "/", "etc/", 4},
    {3, 1, 0x80000001, "common.zip", nullptr, "/dos/", "vsr/dos/", 0},
    {3, 1, 0x80000001, "local.zip", nullptr, "/dos/", "vsr/dos/", 0},
    {3, 1, 0x80000001, "utils.zip", nullptr, "/dos/", "vsr/dos/", 0},
    {2, 4, 0x80000001, "*", nullptr, "/", "/", 0},
    {4, 4, 0x80000001, "boot.wim", nullptr, "/sources/", "SOURCES/", 0},
};

bool HasConfigMarker(const char* text, size_t length) {
    if (text == nullptr) {
        return false;
    }
    const std::string_view t(text, length < 1024 ? length : 1024);
    return t.substr(0, 13) == "veridan_jboot" || t.find("###Nd") != std::string_view::npos ||
           t.find("###Nl") != std::string_view::npos;
}

uint32_t Scenario(const void* record) {
    return base::LoadLe32(static_cast<const uint8_t*>(record) + kOffScenario);
}

uint32_t OsKind(const void* record) {
    return base::LoadLe32(static_cast<const uint8_t*>(record) + kOffOsKind);
}

std::string Text(const void* record, size_t off, size_t size) {
    const auto* p = static_cast<const char*>(record) + off;
    size_t n = 0;
    while (n < size && p[n] != '\0') {
        ++n;
    }
    return std::string(p, n);
}

void SetText(void* record, size_t off, size_t size, const std::string& text) {
    auto* p = static_cast<char*>(record) + off;
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(p, text.data(), n);
    std::memset(p + n, 0, size - n);
}

uint32_t PartFiles::Open(CPartition* part, bool readOnly) {
    Release();
    if (!CPartition::Valid(part)) {
        return api::kEngBadParam;
    }
    m_part = part;
    if (part->IsVozdRequired(0, 1)) {
        m_block = readOnly ? part->GetVolumeRWBlock(1, 0) : part->GetVolumeRWBlock(0, 1);
        if (m_block == nullptr) {
            const uint32_t e = part->GetLastError();
            m_part = nullptr;
            return e != 0 ? e : api::kEngBadParam;
        }
        if (VOZDOpenVolume(m_block, &m_volume) != api::kOk) {
            m_volume = nullptr;
        }
        m_root = "/";
    } else {
        char path[1024] = {};
        part->GetMountPathByPart(path, 1);
        m_root = path;
        m_part = nullptr;  // nothing to give back
    }
    m_open = true;
    return 0;
}

void PartFiles::Release() {
    if (m_volume != nullptr) {
        VOZDCloseVolume(m_volume);
        m_volume = nullptr;
    }
    if (m_block != nullptr && m_part != nullptr) {
        m_part->ReleaseVolumeRWBlock();
    }
    m_block = nullptr;
    m_part = nullptr;
    m_root.clear();
    m_open = false;
}

CNAFile* NewFile(api::IDeviceRWBlock* block) {
    return block != nullptr ? CreateVozdFile(block) : CreateArcFile();
}

bool FileOpens(api::IDeviceRWBlock* block, const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::unique_ptr<CNAFile> f(NewFile(block));
    if (f == nullptr || f->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    f->CloseFile();
    return true;
}

bool ReadHead(api::IDeviceRWBlock* block, const std::string& path, size_t max, std::string* out) {
    out->clear();
    std::unique_ptr<CNAFile> f(NewFile(block));
    if (f == nullptr || f->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    const uint64_t size = f->GetFileSize();
    const size_t n = size == kNaBadSize ? 0 : size_t(size < max ? size : max);
    out->resize(n);
    uint32_t got = 0;
    if (n != 0 && f->ReadFileEx(out->data(), uint32_t(n), 0, &got) != 0) {
        got = 0;
    }
    out->resize(got);
    f->CloseFile();
    return true;
}

std::string AbsoluteEnginePath(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    std::string base;
    if (g_currentDirectory != nullptr && g_currentDirectory[0] == '/') {
        base = g_currentDirectory;
    } else {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') {
            return {};
        }
        base = cwd;
    }
    if (base.back() != '/') {
        base += '/';
    }
    return base + path;
}

}  // namespace vsr

using namespace vsr;

namespace {

constexpr uint32_t kNoSuitablePart = 0x11117;
constexpr uint32_t kWinPeOnSystemPart = 0x11119;
constexpr uint32_t kDynamicDisk = 0x1111A;
constexpr uint32_t kNotUniqueDisk = 0x1111B;
constexpr uint32_t kNoActivePart = 0x1111C;
constexpr uint32_t kNoRoomForBootManager = 0x1111F;

uint8_t* Bytes(void* record) {
    return static_cast<uint8_t*>(record);
}

const ObjID_tag* IdAt(const void* record, size_t off) {
    return reinterpret_cast<const ObjID_tag*>(static_cast<const uint8_t*>(record) + off);
}

CPartition* FindPart(CModelRoot* manager, void* record, size_t handleOff, size_t idOff,
                     uint32_t* error) {
    return GetStubObj<CPartition>(manager, base::LoadLe64(Bytes(record) + handleOff),
                                  IdAt(record, idOff), error, 0, nullptr);
}

// The disk the caller's local install folder lies on, or null.
CDisk* DiskOfLocalFolder(CModelRoot* manager, const std::string& folder) {
    CPartition* part = manager->GetPartByLetter(uint16_t(folder[0]));
    if (!CPartition::Valid(part)) {
        std::string copy = folder;
        part = manager->GetPartByPath(copy.data(), 0);
    }
    return CPartition::Valid(part) ? part->GetDisk() : nullptr;
}

// An earlier installation's loader configuration on the partition: its root
// when one carries the marker.
bool FindInstallationRoot(CPartition* part, std::string* root, bool* throughLibrary) {
    PartFiles files;
    if (files.Open(part, true) != 0) {
        return false;
    }
    for (const char* name : {"etc/lilo.conf", "etc/lilo.con"}) {
        std::string head;
        if (ReadHead(files.Block(), files.Root() + name, 1024, &head) &&
            HasConfigMarker(head.data(), head.size())) {
            *root = files.Root();
            *throughLibrary = files.Block() != nullptr;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t VSR_CorrectParams(void* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    if (Scenario(record) == 0) {
        base::StoreLe32(Bytes(record) + kOffScenario, kScenarioBoot);
    }
    base::StoreLe32(Bytes(record) + kOffOsKind, kOsLinux);
    return 0;
}

uint32_t VSR_Check_SrcDst_Common(void* record, size_t length, CModelRoot* manager) {
    if (record == nullptr || length < kRecordSize) {
        return api::kEngBadOpCode;
    }
    uint8_t* r = Bytes(record);
    uint32_t e = 0;
    if (r[kOffImageOnPart] != 0) {
        FindPart(manager, record, kOffImageHandle, kOffImageId, &e);
        if (e != 0) {
            return e;
        }
    } else {
        base::StoreLe64(r + kOffImageHandle, 0);
    }
    if (r[kOffTargetIsPart] != 0) {
        CPartition* part = FindPart(manager, record, kOffTargetHandle, kOffTargetId, &e);
        if (e != 0) {
            return e;
        }
        if (!part->IsVozdRequired(0, 1)) {
            char mount[1024] = {};
            part->GetMountPathByPart(mount, 0);
            SetText(record, kOffInstallFolder, kPathSize,
                    std::string(mount) + Text(record, kOffInstallFolder, kPathSize));
            r[kOffTargetIsPart] = 0;
            base::StoreLe64(r + kOffTargetHandle, 0);
        }
        return 0;
    }
    base::StoreLe64(r + kOffTargetHandle, 0);
    const std::string folder = Text(record, kOffInstallFolder, kPathSize);
    if (manager == nullptr || !CModelRoot::IsWin32LocalPath(folder.c_str())) {
        return 0;
    }
    // Only the disk the caller's folder lies on: a configuration file on
    // any other volume must not choose where boot files go.
    CDisk* disk = DiskOfLocalFolder(manager, folder);
    if (disk == nullptr) {
        return 0;
    }
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (p->IsFreeSpace() || CPartition::IsBackupHaven(p) || !(p->IsFAT() || p->IsNTFS())) {
            continue;
        }
        std::string root;
        bool throughLibrary = false;
        if (!FindInstallationRoot(p, &root, &throughLibrary)) {
            continue;
        }
        SetText(record, kOffInstallFolder, kPathSize, root);
        if (throughLibrary) {
            ObjID_tag id{};
            if (manager->GetObjID(p, &id) == 0) {
                std::memcpy(r + kOffTargetId, &id, sizeof id);
                r[kOffTargetIsPart] = 1;
            }
        }
        break;
    }
    return 0;
}

uint32_t VSR_Check_SrcDst_Install(void* record, CModelRoot* manager) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    uint8_t* r = Bytes(record);
    uint32_t kind = base::LoadLe32(r + kOffSourceKind);
    if (kind == 0) {
        kind = 1;
        base::StoreLe32(r + kOffSourceKind, kind);
    }
    if (kind != 1) {
        return api::kEngBadParam;
    }
    CPartition* target = nullptr;
    if (r[kOffTargetIsPart] != 0) {
        target = FindPart(manager, record, kOffTargetHandle, kOffTargetId, nullptr);
    }
    if (Scenario(record) != kScenarioReboot) {
        base::StoreLe32(r + kOffScenario, kScenarioBoot);
        if (target != nullptr) {
            if (CDisk* bhDisk = GetBhBootDisk(target); bhDisk != nullptr) {
                if (bhDisk->DiskType == kDiskGpt && bhDisk->IsUefiBootAbleVsrInstall() == 0) {
                    return kNoSuitablePart;
                }
                base::StoreLe32(r + kOffOsKind, kOsWinPe);
                if (CPartition::IsBackupHaven(target)) {
                    CPartition* boot = target->GetBhBootPart();
                    ObjID_tag id{};
                    if (!CPartition::Valid(boot) || manager->GetObjID(boot, &id) != 0) {
                        return kNoSuitablePart;
                    }
                    base::StoreLe64(r + kOffTargetHandle, boot->GetHandle());
                    std::memcpy(r + kOffTargetId, &id, sizeof id);
                    target = boot;
                } else if (!target->IsBackupHavenBoot(true, true)) {
                    return kNoSuitablePart;
                }
            }
        }
    } else if (OsKind(record) != kOsDos && OsKind(record) != kOsLinux) {
        return api::kEngBadParam;
    }
    std::string folder = Text(record, kOffInstallFolder, kPathSize);
    if (OsKind(record) == kOsWinPe && Scenario(record) == kScenarioBoot) {
        CPartition* part = target;
        if (part == nullptr && manager != nullptr && CModelRoot::IsWin32LocalPath(folder.c_str())) {
            part = manager->GetPartByLetter(uint16_t(folder[0]));
        }
        if (CPartition::Valid(part) && (part->IsBootable() || part->IsSystem())) {
            return kWinPeOnSystemPart;
        }
    } else if (!folder.empty() && folder.size() <= 8) {
        if (folder.back() != '/' && folder.back() != '\\') {
            folder += '/';
        }
        SetText(record, kOffInstallFolder, kPathSize, folder + "vsr_inst");
    } else if (folder.empty() && target != nullptr) {
        if (r[kOffTargetIsPart] != 0 || target->IsVozdRequired(0, 1)) {
            r[kOffTargetIsPart] = 1;
            SetText(record, kOffInstallFolder, kPathSize, "/vsr_inst");
        } else {
            char mount[1024] = {};
            target->GetMountPathByPart(mount, 1);
            SetText(record, kOffInstallFolder, kPathSize, std::string(mount) + "vsr_inst");
        }
    }
    // The image: the record's own when it opens, else the settings' one.
    // Host paths are made absolute against the engine's working folder, so
    // the process's current folder never picks the boot code.
    PartFiles image;
    if (r[kOffImageOnPart] != 0) {
        uint32_t e = 0;
        CPartition* part = FindPart(manager, record, kOffImageHandle, kOffImageId, &e);
        if (part != nullptr) {
            e = image.Open(part, true);
        }
        if (e != 0) {
            return e;
        }
    }
    std::string path = Text(record, kOffImagePath, kPathSize);
    if (!path.empty()) {
        if (image.Block() == nullptr) {
            path = AbsoluteEnginePath(path);
        }
        if (FileOpens(image.Block(), path)) {
            SetText(record, kOffImagePath, kPathSize, path);
            return 0;
        }
    }
    image.Release();
    const t_Layout__* layout = CModelRoot::GetLayout();
    constexpr size_t kOffBootCdPath = 10608;   // settings key 90
    constexpr size_t kOffWinPeCdPath = 10864;  // settings key 91
    constexpr size_t kSettingsPathSize = 256;
    const size_t off = OsKind(record) == kOsWinPe ? kOffWinPeCdPath : kOffBootCdPath;
    path = layout != nullptr ? Text(layout->raw, off, kSettingsPathSize) : std::string();
    path = AbsoluteEnginePath(path);
    if (OsKind(record) != kOsWinPe && (path.empty() || !FileOpens(nullptr, path))) {
        path = AbsoluteEnginePath("../iso/bootcd.iso");
    }
    r[kOffImageOnPart] = 0;
    base::StoreLe64(r + kOffImageHandle, 0);
    SetText(record, kOffImagePath, kPathSize, path);
    return 0;
}

uint32_t VSR_CheckTargetDiskForVsrInstall(CModelRoot* manager, bool rebootScenario, CDisk* disk) {
    if (disk == nullptr && manager != nullptr) {
        disk = manager->GetSysDisk();
    }
    if (!CDisk::Valid(disk)) {
        return kNoSuitablePart;
    }
    const bool writing = CBaseObj::m_writeEnable != 0;
    if (writing) {
        InitDiskIfEmpty(disk, 0, 0);
    }
    if (disk->IsDynamic()) {
        return kDynamicDisk;
    }
    if (disk->DiskType == kDiskGpt) {
        if (rebootScenario) {
            return writing && !disk->IsMbrIDUnique(0, 0) ? kNotUniqueDisk : 0;
        }
        return disk->IsUefiBootAbleVsrInstall() != 0 ? 0 : kNoSuitablePart;
    }
    if (disk->DiskType != kDiskMbr) {
        return kNoSuitablePart;
    }
    if (writing && !disk->IsMbrIDUnique(0, 0)) {
        return kNotUniqueDisk;
    }
    if (disk->DoesContainPart(0, nullptr) == 0) {
        return kNoActivePart;
    }
    // The boot manager keeps its code and options in the sectors after the
    // MBR, up to sector 62.
    CPartition* first = disk->GetFirstNotFreePartition();
    if (disk->GetLogicalGeometry().sectorsPerTrack < 63 || !CPartition::Valid(first) ||
        first->GetStart() <= 62) {
        return kNoRoomForBootManager;
    }
    return 0;
}

uint32_t InitDiskIfEmpty(CDisk* disk, int allowGpt, int toGpt) {
    return CDisk::Valid(disk) ? disk->InitDiskIfEmpty(allowGpt, toGpt) : 0;
}

CDisk* GetBhBootDisk(CPartition* part) {
    if (!CPartition::Valid(part)) {
        return nullptr;
    }
    CPartition* boot = nullptr;
    if (CPartition::IsBackupHaven(part)) {
        boot = part->GetBhBootPart();
    } else if (part->IsBackupHavenBoot(true, true)) {
        boot = part;
    }
    return CPartition::Valid(boot) ? boot->GetDisk() : nullptr;
}

const char* VSR_GetBMLang(bool shortCode, bool bootManagerSet) {
    struct Lang {
        const char* code;
        const char* shortCode;
        const char* bmCode;
        const char* locale;
    };
    static constexpr Lang kLangs[] = {
        {"en", "en", "en", "en_EN.UTF-8"}, {"de", "de", "ge", "de_DE.UTF-8"},
        {"ru", "ru", "ru", "ru_RU.UTF-8"}, {"fr", "fr", "fr", "fr_FR.UTF-8"},
        {"sp", "sp", "sp", "es_ES.UTF-8"}, {"pl", "pl", "pl", "pl_PL.UTF-8"},
        {"it", "it", "it", "it_IT.UTF-8"}, {"jp", "ja", "en", "ja_JP.UTF-8"},
        {"cn", "zh", "en", "zh_CN.UTF-8"}, {"tr", "tr", "en", "tr_TR.UTF-8"},
        {"nl", "nl", "en", "nl_NL.UTF-8"}, {"ko", "ko", "en", "ko_KR.UTF-8"},
        {"br", "br", "en", "pt_BR.UTF-8"}, {"dk", "dk", "en", "da_DK.UTF-8"},
        {"fi", "fi", "en", "fi_FI.UTF-8"}, {"no", "no", "en", "no_NO.UTF-8"},
        {"se", "se", "en", "sv_SE.UTF-8"}, {"pt", "pt", "en", "pt_PT.UTF-8"},
        {"el", "el", "en", "el_GR.UTF-8"},
    };
    const char* res = getResLang();
    const Lang* lang = &kLangs[0];
    if (res != nullptr && std::strlen(res) >= 2) {
        for (const Lang& l : kLangs) {
            if (strncasecmp(res, l.code, 2) == 0) {
                lang = &l;
                break;
            }
        }
    }
    if (shortCode) {
        return bootManagerSet ? lang->bmCode : lang->shortCode;
    }
    if (bootManagerSet && std::strcmp(lang->bmCode, "en") == 0) {
        return kLangs[0].locale;
    }
    return lang->locale;
}
