#include "vsr_install.h"

#include <cstring>
#include <memory>
#include <string>

#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "winfix/efi_boot.h"
#include "winfix/iso_extract.h"
#include "winfix/vsr_detect.h"
#include "winfix/vsr_files.h"
#include "winfix/vsr_options.h"
#include "zodure/zodure.h"

using namespace vsr;

namespace {

constexpr uint32_t kMsgInstalling = 784;
constexpr uint32_t kMsgMissingFile = 915;
constexpr uint32_t kEfiHavenFailed = kBioErrFailed;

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

// The record's length and the two checks every act runs first.
uint32_t CheckRecord(CModelRoot* manager, void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    if (uint32_t e = VSR_Check_SrcDst_Common(record, length, manager); e != 0) {
        return e;
    }
    return VSR_Check_SrcDst_Install(record, manager);
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

bool Exists(api::IDeviceRWBlock* block, const std::string& path) {
    return VSR_IsFileExists(block, path.c_str(), nullptr, false);
}

void Delete(api::IDeviceRWBlock* block, const std::string& path) {
    uint32_t ignored = 0;
    VSR_DeleteFile(block, path.c_str(), nullptr, false, &ignored);
}

// Creates (or truncates) the file, its folders made first; 0 or 0x10023.
uint32_t CreateEmpty(api::IDeviceRWBlock* block, const std::string& path) {
    std::unique_ptr<CNAFile> f(NewFile(block));
    if (f == nullptr) {
        return api::kEngCannotOpen;
    }
    f->InternalMakeDir(path.c_str(), 1);
    if (f->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        return api::kEngCannotOpen;
    }
    f->CloseFile();
    return 0;
}

// The first backup of a file about to be replaced stays: an existing
// backup is never overwritten. 0, or the error of a backup that was due
// and failed (the file must then not be replaced).
uint32_t KeepFirstBackup(api::IDeviceRWBlock* block, const std::string& path,
                         const std::string& backup) {
    if (!Exists(block, path) || Exists(block, backup)) {
        return 0;
    }
    uint32_t e = 0;
    if (!VSR_CopyFile(block, path.c_str(), nullptr, block, backup.c_str(), nullptr, false, &e,
                      false) &&
        e != 0) {
        return e;
    }
    return 0;
}

// Replaces `target` with `source` (same volume), keeping the first backup.
// *notMade tells a target that could not be created (0x10023); else the
// answer is the copy's error, the half-made target deleted.
uint32_t Replace(api::IDeviceRWBlock* block, const std::string& source, const std::string& target,
                 const std::string& backup, bool* notMade) {
    *notMade = false;
    std::unique_ptr<CNAFile> f(NewFile(block));
    if (f != nullptr) {
        f->InternalMakeDir(target.c_str(), 1);
    }
    if (uint32_t e = KeepFirstBackup(block, target, backup); e != 0) {
        return e;
    }
    Delete(block, target);
    if (CreateEmpty(block, target) != 0) {
        *notMade = true;
        return api::kEngCannotOpen;
    }
    uint32_t e = 0;
    if (!VSR_CopyFile(block, source.c_str(), nullptr, block, target.c_str(), nullptr, true, &e,
                      false)) {
        Delete(block, target);
        return e != 0 ? e : api::kEngCannotOpen;
    }
    return 0;
}

// True when both files hold the same bytes.
bool SameContent(api::IDeviceRWBlock* blockA, const std::string& a, api::IDeviceRWBlock* blockB,
                 const std::string& b) {
    std::unique_ptr<CNAFile> fa(NewFile(blockA));
    std::unique_ptr<CNAFile> fb(NewFile(blockB));
    if (fa == nullptr || fb == nullptr ||
        fa->OpenCreateFile(a.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    if (fb->OpenCreateFile(b.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        fa->CloseFile();
        return false;
    }
    const uint64_t size = fa->GetFileSize();
    bool same = size != kNaBadSize && size == fb->GetFileSize();
    constexpr uint32_t kChunk = 1 << 16;
    std::string x(kChunk, '\0');
    std::string y(kChunk, '\0');
    for (uint64_t at = 0; same && at < size; at += kChunk) {
        const uint32_t n = uint32_t(size - at < kChunk ? size - at : kChunk);
        same = fa->ReadFileEx(x.data(), n, at) == 0 && fb->ReadFileEx(y.data(), n, at) == 0 &&
               std::memcmp(x.data(), y.data(), n) == 0;
    }
    fa->CloseFile();
    fb->CloseFile();
    return same;
}

// Copies a local file into the volume (or a local target); 0, 0x10023 when
// either end does not open, else the copy's error.
uint32_t CopyIn(const std::string& local, api::IDeviceRWBlock* block, const std::string& target) {
    std::unique_ptr<CNAFile> source(NewFile(nullptr));
    std::unique_ptr<CNAFile> out(NewFile(block));
    if (source == nullptr || out == nullptr ||
        source->OpenCreateFile(local.c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
        return api::kEngCannotOpen;
    }
    out->InternalMakeDir(target.c_str(), 1);
    if (out->OpenCreateFile(target.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        source->CloseFile();
        return api::kEngCannotOpen;
    }
    const uint32_t e = VSR_CopyFile(source.get(), out.get(), false);
    if (e != 0) {
        out->DeleteFile(target.c_str());
    }
    return e;
}

bool RowTaken(const FileRow& row, uint32_t scenario, uint32_t os, uint32_t sourceKind) {
    return (row.scenarioMask & scenario) != 0 && (row.osMask & os) != 0 && sourceKind == 1 &&
           (row.kindMask & 1) != 0;
}

const char* RowKindName(size_t row) {
    return row == 8 || row == 9 ? "Linux" : "Dos";
}

std::string Label(const char* format) {
    char label[20] = {};
    const char* code = VSR_GetBMLang(true, true);
    utf8snprintf(label, sizeof label, format, code, code);
    return std::string("\"") + label + "\"";
}

// The target partition the record names, or for a local path the one
// holding it.
CPartition* TargetPartition(CModelRoot* manager, void* record) {
    if (Bytes(record)[kOffTargetIsPart] != 0) {
        return FindPart(manager, record, kOffTargetHandle, kOffTargetId, nullptr);
    }
    CComputer* comp = manager != nullptr ? manager->GetComputer() : nullptr;
    std::string folder = Text(record, kOffInstallFolder, kPathSize);
    CPartition* p =
        comp != nullptr && !folder.empty() ? comp->GetPartByPath(folder.data(), 0) : nullptr;
    return CPartition::Valid(p) ? p : nullptr;
}

bool UefiTarget(CPartition* part) {
    CDisk* disk = part != nullptr ? part->GetDisk() : nullptr;
    return CDisk::Valid(disk) && disk->IsUefiBootAbleVsrInstall() != 0;
}

// The target's files: its volume when the target is a partition, else
// host paths. 0 or the partition's error.
uint32_t OpenTarget(CModelRoot* manager, void* record, PartFiles* files) {
    if (Bytes(record)[kOffTargetIsPart] == 0) {
        return 0;
    }
    uint32_t e = 0;
    CPartition* part = FindPart(manager, record, kOffTargetHandle, kOffTargetId, &e);
    if (part == nullptr) {
        return e;
    }
    return files->Open(part, false);
}

// 0 when the record's image opens for reading; 0x10023 when it does not,
// or the image partition's error.
uint32_t ImageOpens(CModelRoot* manager, void* record) {
    PartFiles image;
    if (Bytes(record)[kOffImageOnPart] != 0) {
        uint32_t e = 0;
        CPartition* part = FindPart(manager, record, kOffImageHandle, kOffImageId, &e);
        if (part == nullptr) {
            return e != 0 ? e : api::kEngCannotOpen;
        }
        if ((e = image.Open(part, true)) != 0) {
            return e;
        }
    }
    const std::string path = Text(record, kOffImagePath, kPathSize);
    return !path.empty() && FileOpens(image.Block(), path) ? 0 : api::kEngCannotOpen;
}

}  // namespace

std::string VSR_LoaderConfig(uint32_t scenario, bool withLinux, bool withDos,
                             const std::string slots[4]) {
    std::string t;
    if (!(withLinux && withDos && scenario == kScenarioBoot)) {
        t += "veridan_jboot\n";
    }
    if (withLinux) {
        t += "image=" + slots[0] + "\nlabel=" + Label("###Nl%sHl%s") + "\ninitrd=" + slots[1] +
             "\nappend=\"medialable= splash=silent vga=0x314 language=" +
             VSR_GetBMLang(false, false) + "\"\n";
    }
    if (withDos) {
        if (withLinux) {
            t += "\n";
        }
        t += "image=" + slots[2] + "\nlabel=" + Label("###Nd%sHd%s") + "\ninitrd=" + slots[3] +
             "\nappend=\"veridan_lang=" + VSR_GetBMLang(true, false) + "\"\n";
    }
    t += "\n";
    // Room for the boot manager to edit the file in place.
    for (int i = 0; i < 101; ++i) {
        t += std::string(80, '#') + "\n";
    }
    t.append(16, '\0');
    return t;
}

uint32_t VSR_PrepareFiles(CModelRoot* manager, void* record, size_t length,
                          const VsrInstallHooks* hooks) {
    if (uint32_t e = CheckRecord(manager, record, length); e != 0) {
        return e;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    uint8_t* r = Bytes(record);
    const uint32_t scenario = Scenario(record);
    const uint32_t os = OsKind(record);
    const uint32_t sourceKind = base::LoadLe32(r + kOffSourceKind);
    // The record is checked before anything is removed: a bad one leaves
    // every earlier installation in place.
    if (os < kOsDos || os > kOsWinPe || sourceKind < 1 || sourceKind > 2 ||
        scenario < kScenarioReboot || scenario > kScenarioBoot) {
        return api::kEngBadParam;
    }
    // Nor does an image that cannot be read: the act would end with
    // nothing in place of what it removed.
    if (uint32_t e = ImageOpens(manager, record); e != 0) {
        if (os == kOsWinPe && e == api::kEngCannotOpen &&
            !UefiTarget(TargetPartition(manager, record))) {
            CStub1Teletype(0, kMsgMissingFile, "WinPE", "boot.wim");
        }
        return e;
    }
    CComputer* comp = manager != nullptr ? manager->GetComputer() : nullptr;
    const bool rebootDosLinux = scenario == kScenarioReboot && (os == kOsDos || os == kOsLinux);
    if (comp != nullptr) {
        if (rebootDosLinux) {
            VSR_SaveBackupHavenOptions(comp, true);
            VSR_SaveBootManagerOptions(comp, true);
        }
        VSR_KillVSROnAllParts(comp, rebootDosLinux, os != kOsWinPe, false);
    }
    PartFiles image;
    if (r[kOffImageOnPart] != 0) {
        uint32_t e = 0;
        CPartition* part = FindPart(manager, record, kOffImageHandle, kOffImageId, &e);
        if (part != nullptr && (e = image.Open(part, true)) != 0) {
            return e;
        }
    }
    PartFiles target;
    if (uint32_t e = OpenTarget(manager, record, &target); e != 0) {
        return e;
    }
    CPartition* targetPart = TargetPartition(manager, record);
    const std::string imagePath = Text(record, kOffImagePath, kPathSize);
    const std::string folder = Text(record, kOffInstallFolder, kPathSize);
    uint32_t last = api::kEngCannotOpen;
    bool extracted = false;
    bool walkedAll = false;
    std::string slots[4];
    const bool imageOpens = !imagePath.empty() && FileOpens(image.Block(), imagePath);
    if (imageOpens) {
        last = 0;
        uint32_t e = scenario;
        int hide = 0;
        if (os == kOsWinPe) {
            hide = 1;
            if (UefiTarget(targetPart)) {
                hide = 0;
                e = kScenarioUefi;
            }
        }
        walkedAll = true;
        for (size_t i = 0; i < kFileRows; ++i) {
            const FileRow& row = kFileTable[i];
            if (!RowTaken(row, e, os, sourceKind)) {
                continue;
            }
            std::string to = WithSlash(folder);
            if (row.targetFolder[0] == '/') {
                to.pop_back();
            }
            to += std::string(row.targetFolder) + row.name;
            if (row.slot != 0) {
                slots[row.slot - 1] = std::string("/") + row.targetFolder + row.finalName;
            }
            const std::string wanted = std::string(row.imageFolder) + row.name;
            const uint32_t x = ExtractFileFromIso(image.Block(), imagePath.c_str(), target.Block(),
                                                  wanted.c_str(), to.c_str(), nullptr, hide);
            if (x == 0) {
                extracted = true;
                last = 0;
            } else if (x == api::kEngCannotOpen) {
                walkedAll = false;
                break;
            } else {
                last = x;
            }
        }
    }
    uint32_t result = extracted ? 0 : last;
    image.Release();
    target.Release();
    if (os == kOsWinPe) {
        if (UefiTarget(targetPart)) {
            if (result == 0) {
                const bool alt = base::LoadLe32(r + kOffUseAltParams) != 0;
                const std::string message =
                    alt ? Text(record, kOffAltParams + 5, sizeof(__BOOTMAN_ALT_PARAMS) - 5)
                        : std::string();
                const uint16_t timeout = alt ? base::LoadLe16(r + kOffAltParams) : 0;
                // This call answers 0 for a boot it could not set up.
                if (Bcd_Correct_DiskGptEfiBootHaven(targetPart, alt ? message.c_str() : nullptr,
                                                    timeout) == 0) {
                    result = kEfiHavenFailed;
                }
            }
        } else if (result != 0 && !imageOpens) {
            CStub1Teletype(0, kMsgMissingFile, "WinPE", "boot.wim");
        }
        return result;
    }
    if (uint32_t e = OpenTarget(manager, record, &target); e != 0) {
        return e;
    }
    if (result != 0) {
        return result;
    }
    api::IDeviceRWBlock* block = target.Block();
    const std::string base = WithSlash(folder);
    if (walkedAll) {
        bool withLinux = os == kOsLinux || os == kOsDosLinux;
        bool withDos = os == kOsDos || os == kOsDosLinux;
        if (scenario == kScenarioBoot) {
            withLinux = withLinux && Exists(block, base + "etc/vmlinuzp") &&
                        Exists(block, base + "etc/initrd.gz");
            withDos = withDos && Exists(block, base + "etc/memdisk") &&
                      Exists(block, base + "etc/dos.img");
        }
        const std::string text = VSR_LoaderConfig(scenario, withLinux, withDos, slots);
        const std::string path = base + (scenario == kScenarioBoot ? "etc/" : "vsr/") +
                                 (os == kOsDos ? "doslilo.con" : "lilo.con");
        std::unique_ptr<CNAFile> f(NewFile(block));
        if (f == nullptr) {
            return api::kEngCannotOpen;
        }
        f->InternalMakeDir(path.c_str(), 1);
        if (f->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
            return api::kEngCannotOpen;
        }
        const uint32_t w = f->WriteFile(text.data(), uint32_t(text.size()));
        if (f->CloseFile() != 0 || w != 0) {
            return api::kEngWrite;
        }
    }
    if (!rebootDosLinux) {
        return 0;
    }
    // The restart log goes beside the environment, which replays it. The
    // local file is the only other copy of the pending operations: it goes
    // only once the copy reads back the same.
    if (hooks != nullptr && hooks->formRestartLog != nullptr) {
        hooks->formRestartLog(hooks->context);
    }
    const std::string local = std::string(g_currentDirectory != nullptr ? g_currentDirectory : "") +
                              (g_RestartLogName != nullptr ? g_RestartLogName : "restart.log");
    const std::string logFolder = base + (os == kOsLinux ? "vsr/linux/" : "vsr/dos/");
    uint32_t copied = CopyIn(local, block, logFolder + "restart.log");
    if (copied == 0 && !SameContent(nullptr, local, block, logFolder + "restart.log")) {
        copied = api::kEngWrite;
    }
    if (copied != 0) {
        return copied;
    }
    ::unlink(local.c_str());
    const std::string settings = AbsoluteEnginePath("../layout.ini");
    if (!settings.empty() && FileOpens(nullptr, settings)) {
        CopyIn(settings, block, logFolder + "layout.ini");
    }
    return 0;
}

uint32_t VSR_InstallFiles(CModelRoot* manager, void* record, size_t length) {
    if (uint32_t e = CheckRecord(manager, record, length); e != 0) {
        return e;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    uint8_t* r = Bytes(record);
    const uint32_t scenario = Scenario(record);
    const uint32_t os = OsKind(record);
    if (os < kOsDos || os > kOsWinPe || scenario < kScenarioReboot || scenario > kScenarioBoot) {
        return api::kEngBadParam;
    }
    PartFiles target;
    if (uint32_t e = OpenTarget(manager, record, &target); e != 0) {
        return e;
    }
    api::IDeviceRWBlock* block = target.Block();
    const std::string folder = Text(record, kOffInstallFolder, kPathSize);
    std::string root;
    if (r[kOffTargetIsPart] != 0) {
        root = "/";
    } else if (CModelRoot::IsWin32LocalPath(folder.c_str())) {
        root = folder.substr(0, 1) + ":/";
    } else {
        // A host folder: the root of the volume holding it, never the
        // host's own root.
        CPartition* part = TargetPartition(manager, record);
        char mount[1024] = {};
        if (part == nullptr || !part->GetMountPathByPart(mount, 1) || mount[0] == '\0') {
            return api::kEngBadParam;
        }
        root = mount;
    }
    if (os == kOsWinPe) {
        if (Exists(block, root + "I386/NTDETECT.COM")) {
            uint32_t e = 0;
            for (const auto& [from, to] :
                 {std::pair<const char*, const char*>{"I386/NTDETECT.COM", "NTDETECT.COM"},
                  {"I386/SETUPLDR.BIN", "NTLDR"}}) {
                if (!VSR_CopyFile(block, (root + from).c_str(), nullptr, block, (root + to).c_str(),
                                  nullptr, true, &e, false)) {
                    return e != 0 ? e : api::kEngCannotOpen;
                }
            }
            std::unique_ptr<CNAFile> f(NewFile(block));
            if (f == nullptr) {
                return api::kEngCannotOpen;
            }
            if (uint32_t x = f->Rename((root + "I386").c_str(), (root + "MININT").c_str());
                x != 0) {
                return x;
            }
            f->SetFileAttributes((root + "MININT").c_str(), kVsrAttrHiddenSystem);
            return 0;
        }
        // Installed before: the folder is there; it only gets hidden.
        std::unique_ptr<CNAFile> f(NewFile(block));
        if (f == nullptr) {
            return api::kEngCannotOpen;
        }
        const std::string minint = root + "MININT";
        if (VSR_IsFileExists(block, minint.c_str(), nullptr, true)) {
            f->SetFileAttributes(minint.c_str(), kVsrAttrHidden);
            return 0;
        }
        if (f->OpenCreateFile(minint.c_str(), kNaCreate, kNaReadWrite, 0) == 0) {
            f->CloseFile();
            f->SetFileAttributes(minint.c_str(), kVsrAttrHidden);
            return 0;
        }
        return block == nullptr && FileOpens(nullptr, minint) ? 0 : api::kEngCannotOpen;
    }
    const std::string base = WithSlash(folder);
    uint32_t result = 0;
    bool created = false;
    for (size_t i = kFirstMovedRow; i <= kLastMovedRow; ++i) {
        const FileRow& row = kFileTable[i];
        if ((row.scenarioMask & scenario) == 0 || (row.osMask & os) == 0) {
            continue;
        }
        const std::string to =
            root + row.targetFolder + (row.finalName != nullptr ? row.finalName : row.name);
        const std::string from = base + row.targetFolder + row.name;
        if (!Exists(block, from)) {
            result = api::kEngCannotOpen;
            if (os != kOsDosLinux && row.osMask == os) {
                CStub1Teletype(0, kMsgMissingFile, RowKindName(i), row.name);
            }
            continue;
        }
        bool notMade = false;
        const uint32_t e = Replace(block, from, to, to + ".vsr", &notMade);
        if (notMade) {
            result = e;
            continue;
        }
        if (e != 0) {
            return e;
        }
        created = true;
    }
    if ((created && result == 0) || os == kOsDosLinux) {
        const std::string source = base + (scenario == kScenarioBoot ? "etc/" : "vsr/") +
                                   (os == kOsDos ? "doslilo.con" : "lilo.con");
        CPartition* part = TargetPartition(manager, record);
        const bool fat =
            part != nullptr && !part->IsFreeSpace() && part->IsFormatted() && part->IsFAT();
        const std::string to = root + "etc/" + (fat ? "lilo.con" : "lilo.conf");
        if (!Exists(block, source)) {
            return api::kEngCannotOpen;
        }
        bool notMade = false;
        if (uint32_t e = Replace(block, source, to, root + "etc/lilo.vsr", &notMade); e != 0) {
            return e;
        }
    }
    return result;
}

uint32_t VSR_InstallRecoveryResource(CModelRoot* manager, void* record, size_t length,
                                     const VsrInstallHooks* hooks) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    CStub1Teletype(0, kMsgInstalling);
    uint8_t* r = Bytes(record);
    if (Scenario(record) == 0) {
        base::StoreLe32(r + kOffScenario, kScenarioBoot);
    }
    base::StoreLe32(r + kOffOsKind, kOsLinux);
    const auto run = [&]() {
        uint32_t e = VSR_PrepareFiles(manager, record, length, hooks);
        if (e == 0) {
            e = VSR_InstallFiles(manager, record, length);
        }
        if (e == 0 && hooks != nullptr && hooks->installConfigBM != nullptr) {
            e = hooks->installConfigBM(hooks->context, record, length);
        }
        return e;
    };
    uint32_t result = run();
    if (result != api::kEngRead || OsKind(record) == kOsWinPe ||
        Scenario(record) != kScenarioBoot) {
        return result;
    }
    // The image has no Linux files: a Windows PE image, usable only with
    // the boot manager's own code files.
    PartFiles bm;
    uint32_t e = 0;
    CPartition* bmPart = FindPart(manager, record, kOffBmFilesHandle, kOffBmFilesId, &e);
    if (bmPart != nullptr && bm.Open(bmPart, true) != 0) {
        return api::kEngRead;
    }
    std::string bmFolder = Text(record, kOffBmFilesFolder, kBmFilesFolderSize);
    if (bm.Block() == nullptr) {
        bmFolder = bmFolder.empty() || bmFolder[0] != '/' ? std::string() : bmFolder;
    }
    PartFiles image;
    bool imageUsable = true;
    if (r[kOffImageOnPart] != 0) {
        CPartition* part = FindPart(manager, record, kOffImageHandle, kOffImageId, &e);
        imageUsable = part == nullptr || image.Open(part, true) == 0;
    }
    const std::string imagePath = Text(record, kOffImagePath, kPathSize);
    const auto available = [&](const char* name) {
        if (!bmFolder.empty() && Exists(bm.Block(), WithSlash(bmFolder) + name)) {
            return true;
        }
        if (!imageUsable) {
            return false;
        }
        int found = 0;
        const std::string wanted = std::string("/RI2005/") + name;
        return ExtractFileFromIso(image.Block(), imagePath.c_str(), nullptr, wanted.c_str(),
                                  nullptr, &found, 0) == 0;
    };
    const bool both = available("mbr.com") && available("boot.com");
    image.Release();
    bm.Release();
    if (!both) {
        return api::kEngRead;
    }
    // Windows PE goes into the target's root.
    std::string folder = Text(record, kOffInstallFolder, kPathSize);
    if (r[kOffTargetIsPart] != 0) {
        folder.clear();
    } else if (CModelRoot::IsWin32LocalPath(folder.c_str())) {
        folder = folder.substr(0, 3);
    } else if (CPartition* part = TargetPartition(manager, record); part != nullptr) {
        char mount[1024] = {};
        part->GetMountPathByPart(mount, 1);
        folder = mount;
    }
    SetText(record, kOffInstallFolder, kPathSize, folder);
    base::StoreLe32(r + kOffOsKind, kOsWinPe);
    result = run();
    if (result == api::kEngRead) {
        base::StoreLe32(r + kOffOsKind, kOsDosLinux);
    }
    return result;
}
