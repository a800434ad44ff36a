#include "esxi_fix.h"

#include <memory>
#include <string>

#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "mounted_volume.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"
#include "vsr_files.h"

namespace {

constexpr char kBootCfg[] = "/boot.cfg";
constexpr char kBootOld[] = "/boot.old";
constexpr char kBootNew[] = "/boot.new";
constexpr char kModuleTarget[] = "/mstores.tgz";
constexpr char kModuleName[] = "mstores.tgz";
constexpr char kModulesKey[] = "modules=";
constexpr char kSeparator[] = " --- ";
// boot.cfg is a short text; anything far larger is not one.
constexpr uint64_t kMaxBootCfg = 1 << 20;
constexpr int kEsxiKind = 3;

std::string& ModulePath() {
    static std::string path = "/mstores.tgz";
    return path;
}

struct FileDeleter {
    void operator()(CNAFile* f) const { delete f; }
};
using FilePtr = std::unique_ptr<CNAFile, FileDeleter>;

// The whole text of a file of the volume; false when it cannot be read.
bool ReadText(api::IDeviceRWBlock* block, const char* path, std::string& text) {
    FilePtr file(CreateVozdFile(block));
    if (file == nullptr || file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        return false;
    }
    const uint64_t size = file->GetFileSize();
    if (size == kNaBadSize || size > kMaxBootCfg) {
        return false;
    }
    text.assign(size_t(size), '\0');
    return size == 0 || file->ReadFileEx(text.data(), uint32_t(size), 0) == 0;
}

// Where " --- mstores.tgz" goes in the text: before the end of the
// "modules=" line (before its CR of a CR LF). npos when there is no such
// line or it has no line end; *listed when the module is already one of
// the line's entries.
size_t InsertionPoint(const std::string& text, bool* listed) {
    *listed = false;
    const size_t key = text.find(kModulesKey);
    if (key == std::string::npos) {
        return std::string::npos;
    }
    size_t end = text.find('\n', key);
    if (end == std::string::npos) {
        return std::string::npos;
    }
    if (end > key && text[end - 1] == '\r') {
        --end;
    }
    const std::string list = text.substr(key + sizeof kModulesKey - 1, end - key - 8);
    for (size_t from = 0; from <= list.size();) {
        size_t to = list.find(kSeparator, from);
        if (to == std::string::npos) {
            to = list.size();
        }
        std::string entry = list.substr(from, to - from);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
            entry.erase(0, 1);
        }
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
            entry.pop_back();
        }
        if (entry == kModuleName) {
            *listed = true;
        }
        from = to + sizeof kSeparator - 1;
    }
    return end;
}

// The new text put in place of boot.cfg: written whole to a file beside
// it first, so that a short write never leaves a cut boot.cfg.
uint32_t ReplaceBootCfg(api::IDeviceRWBlock* block, const std::string& text) {
    FilePtr file(CreateVozdFile(block));
    if (file == nullptr || file->OpenCreateFile(kBootNew, kNaCreate, kNaReadWrite, 0) != 0) {
        return api::kEngCannotOpen;
    }
    if (file->WriteFileEx(text.data(), uint32_t(text.size()), 0) != 0 || file->CloseFile() != 0) {
        file->DeleteFile(kBootNew);
        return api::kEngWrite;
    }
    if (file->Rename(kBootNew, kBootCfg) != 0 &&
        (file->DeleteFile(kBootCfg) != 0 || file->Rename(kBootNew, kBootCfg) != 0)) {
        return api::kEngWrite;
    }
    return 0;
}

uint32_t ApplyFix(CPartition* partition, bool interrupted) {
    const std::string& module = ModulePath();
    if (!VSR_IsFileExists(nullptr, module.c_str(), nullptr, false)) {
        logprintf("!!!Error: Can not open file \"%s\".\n", module.c_str());
        return api::kEngCannotOpen;
    }
    MountedVolume volume(partition, true);
    if (volume.Block() == nullptr) {
        const uint32_t e = partition->GetLastError();
        return e != 0 ? e : api::kEngPartNotValid;
    }
    if (interrupted) {
        // An earlier fix lost power between dropping the old boot.cfg and
        // naming the complete new one: that rename is all that was left.
        FilePtr file(CreateVozdFile(volume.Block()));
        if (file == nullptr || file->Rename(kBootNew, kBootCfg) != 0) {
            logprintf("!!!Error: Can not write new boot.cfg\n");
            return api::kEngWrite;
        }
    }
    std::string text;
    if (!ReadText(volume.Block(), kBootCfg, text)) {
        return api::kEngRead;
    }
    // The whole change is known before the first write: a boot.cfg that
    // cannot take the module is left as it is, with no backup over an
    // older one.
    bool listed = false;
    const size_t at = InsertionPoint(text, &listed);
    if (at == std::string::npos) {
        logprintf("!!!Error: Can not find 'modules=' substring, err = 0x%x\n", api::kEngBadParam);
        return api::kEngBadParam;
    }
    uint32_t r = 0;
    if (!VSR_CopyFile(nullptr, module.c_str(), nullptr, volume.Block(), kModuleTarget, nullptr,
                      true, &r, false)) {
        r = r != 0 ? r : api::kEngWrite;
        logprintf("!!!Error: Can not copy file \"%s\" to \"%s\", err = 0x%x\n", module.c_str(),
                  kModuleTarget, r);
        return r;
    }
    if (listed) {
        return 0;  // a second run: the bank already loads the module
    }
    if (!VSR_CopyFile(volume.Block(), kBootCfg, nullptr, volume.Block(), kBootOld, nullptr, true,
                      &r, false)) {
        r = r != 0 ? r : api::kEngWrite;
        logprintf("!!!Error: Can not copy file \"%s\" to \"%s\", err = 0x%x\n", kBootCfg, kBootOld,
                  r);
        return r;
    }
    text.insert(at, std::string(kSeparator) + kModuleName);
    if ((r = ReplaceBootCfg(volume.Block(), text)) != 0) {
        logprintf("!!!Error: Can not write new boot.cfg\n");
        return r == api::kEngCannotOpen ? r : api::kEngWrite;
    }
    return 0;
}

}  // namespace

bool SetEsxiModulePath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    ModulePath() = path;
    return true;
}

const std::string& EsxiModulePath() {
    return ModulePath();
}

bool Reg_FixVMWareEsxi(CPartition* partition, int fix, uint32_t* error) {
    if (error != nullptr) {
        *error = 0;
    }
    if (!CPartition::Valid(partition) || !partition->IsFAT16() || !partition->IsGPT()) {
        return false;
    }
    CDisk* disk = partition->GetDisk();
    if (fix == 0 && (!CDisk::Valid(disk) || disk->DoesContainPart(kEsxiKind, nullptr) == 0)) {
        return false;
    }
    bool bank = false;
    bool interrupted = false;
    {
        // Read-only: the check never writes, and a volume that cannot be
        // had is no boot bank (never the host's files in its place).
        MountedVolume volume(partition, false);
        if (volume.Block() == nullptr) {
            return false;
        }
        const char* config = kBootCfg;
        if (!VSR_IsFileExists(volume.Block(), kBootCfg, nullptr, false) && fix != 0 &&
            VSR_IsFileExists(volume.Block(), kBootNew, nullptr, false)) {
            config = kBootNew;
            interrupted = true;
        }
        std::string text;
        if (VSR_IsFileExists(volume.Block(), config, nullptr, false) &&
            ReadText(volume.Block(), config, text)) {
            bank = text.find("kernel=") != std::string::npos &&
                   text.find(kModulesKey) != std::string::npos;
        }
    }
    if (fix == 0 || !bank) {
        return bank;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return true;
    }
    const uint32_t r = ApplyFix(partition, interrupted);
    logprintf("ESXi fixup for Hard Disk %u, Partition %u, Offset 0x%llx, err = 0x%x\n",
              partition->GetDiskNumber(), partition->GetPartNumber(),
              static_cast<unsigned long long>(partition->GetStart()), r);
    if (error != nullptr) {
        *error = r;
    }
    return true;
}
