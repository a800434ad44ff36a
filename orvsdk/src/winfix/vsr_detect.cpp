#include "vsr_detect.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "winfix/boot_manager.h"
#include "winfix/vsr_files.h"
#include "winfix/vsr_options.h"

namespace vsr {

uint64_t EnvSizeForOs(uint32_t osKind) {
    switch (osKind) {
        case kOsDos:
            return 31457280;
        case kOsLinux:
            return 157286400;
        case kOsDosLinux:
            return 188743680;
        case kOsWinPe:
            return 1572864000;
        default:
            return 0;
    }
}

}  // namespace vsr

using namespace vsr;

namespace {

constexpr uint32_t kDiskUnfit = kBioErrUnsuitable;
constexpr uint32_t kFileMismatch = kBioErrInternal;
// Disks left out of every walk of the recovery code.
constexpr uint32_t kSkippedDiskFlags = 0x9;
// Trailer after the saved sectors: the size of the disk they came from,
// so that another disk that happens to carry the signature is never
// written. Files without it (older installs) are matched by signature and
// kind alone.
constexpr char kSizeMark[8] = {'O', 'R', 'V', 'D', 'S', 'I', 'Z', 'E'};
constexpr uint32_t kTrailerBytes = 16;
constexpr char kEfiSignature[] = "EFI PART";
constexpr char kDisguisedSignature[] = "VRD PART";

uint8_t* Bytes(void* record) {
    return static_cast<uint8_t*>(record);
}

bool Skipped(CDisk* disk) {
    return !CDisk::Valid(disk) || (disk->GetFlags() & kSkippedDiskFlags) != 0;
}

// Closes (and destroys) the file on every return.
struct FileCloser {
    CNAFile* file;
    ~FileCloser() {
        if (file != nullptr) {
            file->CloseFile();
            delete file;
        }
    }
};

bool ReadSectors(CDisk* disk, uint64_t sector, uint32_t count, std::vector<uint8_t>* out) {
    out->assign(size_t(count) * disk->GetSectorSize(), 0);
    return disk->DiskReadWrite(true, sector, count, out->data(), nullptr, false) == 0;
}

// A GPT whose headers an older install turned into "VRD PART": the model
// then sees only the hybrid MBR.
bool IsDisguisedGpt(CDisk* disk) {
    std::vector<uint8_t> s;
    return ReadSectors(disk, 1, 1, &s) && std::memcmp(s.data(), kDisguisedSignature, 8) == 0;
}

bool HasProtectiveEntry(const uint8_t* sector) {
    for (int i = 0; i < 4; ++i) {
        if (sector[446 + 16 * i + 4] == 0xEE) {
            return true;
        }
    }
    return false;
}

uint32_t StoreMbrs(CNAFile* file, CDisk* disk) {
    if (!CDisk::Valid(disk) || disk->IsDynamic() || !disk->IsMbrIDUnique(0, 0) ||
        (disk->DiskType != kDiskMbr && disk->DiskType != kDiskGpt) || disk->GetSectorSize() < 512) {
        return kDiskUnfit;
    }
    const uint32_t n = disk->DiskType == kDiskGpt ? kSavedSectorsGpt : kSavedSectorsMbr;
    std::vector<uint8_t> data;
    if (!ReadSectors(disk, 0, n, &data)) {
        return api::kEngRead;
    }
    std::vector<uint8_t> out(4 + data.size() + kTrailerBytes);
    base::StoreLe32(out.data(), disk->GetMbrID());
    std::memcpy(out.data() + 4, data.data(), data.size());
    std::memcpy(out.data() + 4 + data.size(), kSizeMark, 8);
    base::StoreLe64(out.data() + 4 + data.size() + 8, disk->GetSize());
    if (file->WriteFileEx(out.data(), uint32_t(out.size()), 0) != 0) {
        return api::kEngWrite;
    }
    file->Flush();
    return 0;
}

uint32_t RestoreOnDisk(CNAFile* file, uint64_t fileSize, CDisk* disk) {
    if (disk->IsDynamic() || !disk->IsMbrIDUnique(0, 0)) {
        return kDiskUnfit;
    }
    const uint64_t ss = disk->GetSectorSize();
    if (ss < 512) {
        return kDiskUnfit;
    }
    uint32_t n = 0;
    bool trailer = false;
    for (uint32_t count : {kSavedSectorsGpt, kSavedSectorsMbr}) {
        if (fileSize == 4 + count * ss || fileSize == 4 + count * ss + kTrailerBytes) {
            n = count;
            trailer = fileSize != 4 + count * ss;
        }
    }
    if (n == 0) {
        return kFileMismatch;
    }
    const bool disguised = IsDisguisedGpt(disk);
    const bool gpt = disk->DiskType == kDiskGpt || disguised;
    if ((n == kSavedSectorsGpt) != gpt || (!gpt && disk->DiskType != kDiskMbr)) {
        return kDiskUnfit;
    }
    std::vector<uint8_t> saved(size_t(n) * ss);
    if (file->ReadFileEx(saved.data(), uint32_t(saved.size()), 4) != 0) {
        return api::kEngRead;
    }
    if (trailer) {
        uint8_t t[kTrailerBytes];
        if (file->ReadFileEx(t, kTrailerBytes, 4 + saved.size()) != 0) {
            return api::kEngRead;
        }
        if (std::memcmp(t, kSizeMark, 8) != 0 || base::LoadLe64(t + 8) != disk->GetSize()) {
            return kFileMismatch;
        }
    }
    std::vector<uint8_t> current;
    if (!ReadSectors(disk, 0, 1, &current)) {
        return api::kEngRead;
    }
    // Every partition (and every chain of logical ones) lies inside a
    // primary entry; none may start among the sectors written back.
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = current.data() + 446 + 16 * i;
        if (e[4] != 0 && base::LoadLe32(e + 8) < n) {
            return kDiskUnfit;
        }
    }
    // Only the boot code and the sectors after it go back: the partition
    // entries stay the disk's current ones. A disguised GPT's entries are
    // the install's own hybrid ones: the saved protective entry returns.
    if (!(disguised && HasProtectiveEntry(saved.data()))) {
        std::memcpy(saved.data() + 446, current.data() + 446, 66);
    }
    if (gpt) {
        // The headers first: from then on the disk is a whole GPT again,
        // whatever stops the rest.
        for (uint64_t sector : {uint64_t(1), disk->GetSize() - 1}) {
            std::vector<uint8_t> h;
            if (!ReadSectors(disk, sector, 1, &h)) {
                return api::kEngRead;
            }
            if (std::memcmp(h.data(), kDisguisedSignature, 8) == 0) {
                std::memcpy(h.data(), kEfiSignature, 8);
                if (disk->DiskReadWrite(false, sector, 1, h.data(), nullptr, false) != 0) {
                    return api::kEngWrite;
                }
            }
        }
    }
    // Sector 0 before the rest: the old MBR code boots without the boot
    // manager's sectors, the boot manager's MBR not without its own.
    if (disk->DiskReadWrite(false, 0, 1, saved.data(), nullptr, false) != 0) {
        return api::kEngWrite;
    }
    if (n > 1 && disk->DiskReadWrite(false, 1, n - 1, saved.data() + ss, nullptr, false) != 0) {
        return api::kEngWrite;
    }
    return 0;
}

uint32_t RestoreMbrs(CNAFile* file, CComputer* computer) {
    if (!CBaseObj::Valid(computer)) {
        return kDiskUnfit;
    }
    const uint64_t size = file->GetFileSize();
    uint8_t sig[4];
    if (size == kNaBadSize || size < 4 || file->ReadFileEx(sig, 4, 0) != 0) {
        return api::kEngRead;
    }
    const uint32_t signature = base::LoadLe32(sig);
    if (signature == 0) {
        return kFileMismatch;
    }
    for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (Skipped(disk) || disk->GetMbrID() != signature) {
            continue;
        }
        return RestoreOnDisk(file, size, disk);
    }
    return 0;
}

// The partition's files for the removal functions: only partitions this
// area may have written to.
bool Qualifies(CPartition* part) {
    return CPartition::Valid(part) && !part->IsFreeSpace() && part->IsFormatted() &&
           (part->IsNTFS() || part->IsFAT() || part->IsExtFS()) &&
           part->GetPhysicalPartition() != nullptr;
}

// File operations under a root, through one file object.
class Files {
public:
    Files(api::IDeviceRWBlock* block, std::string root)
        : m_block(block), m_root(std::move(root)), m_file(NewFile(block)) {}
    ~Files() { delete m_file; }
    bool Ok() const { return m_file != nullptr; }
    std::string Path(const std::string& rel) const { return m_root + rel; }
    bool Exists(const std::string& rel) const { return FileOpens(m_block, Path(rel)); }
    void DeleteIfThere(const std::string& rel) {
        if (Exists(rel)) {
            m_file->DeleteFile(Path(rel).c_str());
        }
    }
    // Only an emptied folder goes: a volume's folder removal takes the
    // contents with it, and the user's own files may sit beside ours.
    void RemoveDir(const std::string& rel) {
        if (VSR_IsDirEmpty(m_block, Path(rel).c_str(), nullptr, false)) {
            m_file->DeleteDir(Path(rel).c_str());
        }
    }
    // The engine's own staging folder goes with whatever is left in it.
    void RemoveTree(const std::string& rel) {
        uint32_t error = 0;
        VSR_DeleteFile(m_block, Path(rel).c_str(), nullptr, true, &error);
    }
    void RenameIfThere(const std::string& from, const std::string& to) {
        if (Exists(from)) {
            m_file->Rename(Path(from).c_str(), Path(to).c_str());
        }
    }
    // The configuration carries the engine's marker.
    bool Marked(const std::string& rel) const {
        std::string head;
        return ReadHead(m_block, Path(rel), 1024, &head) &&
               HasConfigMarker(head.data(), head.size());
    }
    // A copy where none is; an existing target is kept.
    void CopyKeep(const std::string& from, const std::string& to) {
        uint32_t e = 0;
        VSR_CopyFile(m_block, Path(from).c_str(), nullptr, m_block, Path(to).c_str(), nullptr,
                     false, &e, false);
    }
    CNAFile* File() { return m_file; }
    api::IDeviceRWBlock* Block() const { return m_block; }

private:
    api::IDeviceRWBlock* m_block;
    std::string m_root;
    CNAFile* m_file;
};

void KillOn(Files& f, bool parked, bool removeMarker, bool leaveFiles) {
    if (removeMarker) {
        f.DeleteIfThere("VrdJBoot");
    }
    if (leaveFiles) {
        return;
    }
    for (const char* name : {"plug_in.bin", "plug_in.bmp", "plug_in.cfg"}) {
        f.DeleteIfThere(std::string("RI2005/") + name);
    }
    if (parked && f.Exists("RI2005/plginbin.vsr")) {
        f.File()->SetFileAttributes(f.Path("RI2005").c_str(), kVsrAttrNone);
    } else {
        f.RemoveDir("RI2005");
    }
    bool etcRemovable = true;
    for (const char* name : {"etc/lilo.con", "etc/lilo.conf"}) {
        if (!f.Exists(name)) {
            continue;
        }
        if (f.Marked(name)) {
            f.DeleteIfThere(name);
            etcRemovable = true;
        } else {
            etcRemovable = false;
        }
    }
    for (const char* name : {"vsrdisk", "vsr.img", "vsrlin", "vsrrd.gz"}) {
        f.DeleteIfThere(std::string("etc/") + name);
    }
    if (etcRemovable) {
        f.RemoveDir("etc");
    }
    f.CopyKeep("vsr/oldmbrs.bin", "vsr/oldmbrs.vsr");
    f.DeleteIfThere("vsr/oldmbrs.bin");
    const std::string inst = "vsr_inst/";
    for (const char* name : {"memdisk", "dos.img", "vmlinuzp", "initrd.gz"}) {
        f.DeleteIfThere(inst + "etc/" + name);
    }
    f.RemoveDir(inst + "etc");
    for (const char* name : {"common.zip", "local.zip", "utils.zip", "layout.ini", "restart.log"}) {
        f.DeleteIfThere(inst + "vsr/dos/" + name);
    }
    f.RemoveDir(inst + "vsr/dos");
    for (const char* name : {"layout.ini", "restart.log"}) {
        f.DeleteIfThere(inst + "vsr/linux/" + name);
    }
    f.RemoveDir(inst + "vsr/linux");
    for (const char* name :
         {"boot.com", "mbr.com", "bm_stat", "bm_hide", "gptmbr.bin", "doslilo.con", "lilo.con"}) {
        f.DeleteIfThere(inst + "vsr/" + name);
    }
    f.RemoveDir(inst + "vsr");
    f.RemoveTree("vsr_inst");
}

// Every used partition of the computer's disks, in order.
template <class Fn>
void ForEachPart(CComputer* computer, Fn fn) {
    if (!CBaseObj::Valid(computer)) {
        return;
    }
    for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (Skipped(disk)) {
            continue;
        }
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
             p = disk->GetNextNotFreePartitionEx(p)) {
            fn(p);
        }
    }
}

uint32_t CheckRecordLength(const void* record, size_t length) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kRecordSize) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    return 0;
}

CPartition* TargetPart(CModelRoot* manager, void* record, uint32_t* error) {
    return GetStubObj<CPartition>(manager, base::LoadLe64(Bytes(record) + kOffTargetHandle),
                                  reinterpret_cast<const ObjID_tag*>(Bytes(record) + kOffTargetId),
                                  error, 0, nullptr);
}

}  // namespace

uint32_t VSR_StoreRestoreMBRs(CNAFile* file, bool store, CDisk* disk, CComputer* computer) {
    FileCloser closer{file};
    if (file == nullptr || (store ? disk == nullptr : computer == nullptr)) {
        return api::kEngBadParam;
    }
    return store ? StoreMbrs(file, disk) : RestoreMbrs(file, computer);
}

void VSR_KillVSROnSelectedPart(CPartition* part, bool parked, bool removeMarker, bool leaveFiles) {
    // Virtual mode writes nothing, not even through a volume.
    if (CBaseObj::m_writeEnable == 0 || !Qualifies(part)) {
        return;
    }
    PartFiles files;
    if (files.Open(part, false) != 0) {
        return;
    }
    Files f(files.Block(), files.Root());
    if (f.Ok()) {
        KillOn(f, parked, removeMarker, leaveFiles);
    }
}

void VSR_KillVSROnAllParts(CComputer* computer, bool parked, bool removeMarker, bool leaveFiles) {
    ForEachPart(computer, [&](CPartition* p) {
        if (!(parked && CPartition::IsBackupHaven(p))) {
            VSR_KillVSROnSelectedPart(p, parked, removeMarker, leaveFiles);
        }
    });
}

void VSR_SaveBackupHavenOptions(CComputer* computer, bool park) {
    if (CBaseObj::m_writeEnable == 0 || !CBaseObj::Valid(computer)) {
        return;
    }
    CPartition* bh = computer->GetBhPart();
    if (!CPartition::Valid(bh)) {
        return;
    }
    std::unique_ptr<CNAFile> file(CreateOrvVozdFile(bh, 0));
    if (file == nullptr) {
        return;
    }
    const std::pair<const char*, const char*> names[] = {
        {"/etc/lilo.conf", "/etc/lilo.bh"},
        {"/vsr_inst/vsr/dos/common.zip", "/vsr_inst/vsr/dos/common.bh"},
    };
    for (const auto& [given, parkedName] : names) {
        const char* from = park ? given : parkedName;
        const char* to = park ? parkedName : given;
        if (file->OpenCreateFile(from, kNaOpenExisting, kNaRead, 0) == 0) {
            file->CloseFile();
            file->Rename(from, to);
        }
    }
}

void VSR_SaveBootManagerOptions(CComputer* computer, bool park) {
    if (CBaseObj::m_writeEnable == 0) {
        return;
    }
    ForEachPart(computer, [&](CPartition* p) {
        if (!Qualifies(p) || CPartition::IsBackupHaven(p)) {
            return;
        }
        PartFiles files;
        if (files.Open(p, false) != 0) {
            return;
        }
        Files f(files.Block(), files.Root());
        const std::pair<const char*, const char*> names[] = {
            {"RI2005/plug_in.bin", "RI2005/plginbin.vsr"},
            {"RI2005/plug_in.bmp", "RI2005/plginbmp.vsr"},
            {"RI2005/plug_in.cfg", "RI2005/plgincfg.vsr"},
        };
        for (const auto& [given, parkedName] : names) {
            if (park) {
                f.RenameIfThere(given, parkedName);
            } else {
                f.RenameIfThere(parkedName, given);
            }
        }
    });
}

uint32_t VSR_GetEnvSize(CModelRoot* manager, void* record, size_t length) {
    if (uint32_t e = CheckRecordLength(record, length); e != 0) {
        return e;
    }
    uint8_t* r = Bytes(record);
    uint32_t os = OsKind(record);
    if (CPartition* part = TargetPart(manager, record, nullptr); part != nullptr) {
        CDisk* bhDisk = GetBhBootDisk(part);
        if (CDisk::Valid(bhDisk) && bhDisk->DiskType == kDiskGpt &&
            bhDisk->IsUefiBootAbleVsrInstall() != 0) {
            os = kOsWinPe;
            base::StoreLe32(r + kOffOsKind, os);
        }
    }
    base::StoreLe64(r + kOffNeededSize, EnvSizeForOs(os));
    return 0;
}

uint32_t VSR_IsEnvInstalled(CModelRoot* manager, void* record, size_t length) {
    if (uint32_t e = CheckRecordLength(record, length); e != 0) {
        return e;
    }
    uint8_t* r = Bytes(record);
    base::StoreLe32(r + kOffInstalled, 0);
    if (uint32_t e = VSR_Check_SrcDst_Common(record, length, manager); e != 0) {
        return e;
    }
    VSR_Check_SrcDst_Install(record, manager);
    PartFiles files;
    std::string root;
    bool uefi = false;
    CPartition* part = nullptr;
    if (r[kOffTargetIsPart] != 0) {
        uint32_t e = 0;
        part = TargetPart(manager, record, &e);
        if (e != 0) {
            return e;
        }
        if (e = files.Open(part, true); e != 0) {
            return e;
        }
        CDisk* disk = part->GetDisk();
        uefi = CDisk::Valid(disk) && disk->IsUefiBootAbleVsrInstall() != 0;
        root = files.Root();
    } else {
        // A drive letter names its root; a host path the root of the
        // partition it lies on.
        const std::string folder = Text(record, kOffInstallFolder, kPathSize);
        CComputer* computer = manager != nullptr ? manager->GetComputer() : nullptr;
        std::string copy = folder;
        CPartition* local = folder.empty() || computer == nullptr
                                ? nullptr
                                : computer->GetPartByPath(copy.data(), 0);
        if (CModelRoot::IsWin32LocalPath(folder.c_str())) {
            root = folder.substr(0, 1) + ":/";
        } else if (CPartition::Valid(local)) {
            char mount[1024] = {};
            local->GetMountPathByPart(mount, 1);
            root = mount;
        } else {
            root = folder.empty() || folder.back() == '/' ? folder : folder + "/";
        }
    }
    api::IDeviceRWBlock* block = files.Block();
    auto exists = [&](const std::string& rel) { return FileOpens(block, root + rel); };
    bool dos = exists("etc/vsr.img");
    bool linux = exists("etc/vsrrd.gz");
    bool winpe = false;
    if (!dos && !linux) {
        winpe = VSR_IsFileExists(block, (root + "MININT").c_str(), nullptr, true);
        if (!winpe) {
            return api::kEngCannotOpen;
        }
    } else {
        dos = dos && exists("etc/vsrdisk");
        linux = linux && exists("etc/vsrlin");
        if (!dos && !linux) {
            return api::kEngCannotOpen;
        }
        if (!exists(std::string(kSavedMbrFolder) + kSavedMbrName)) {
            return api::kEngCannotOpen;
        }
        dos = dos && exists("vsr_inst/vsr/dos/common.zip") && exists("vsr_inst/vsr/dos/local.zip");
    }
    files.Release();
    if (!dos && !linux && !winpe) {
        return 0;
    }
    base::StoreLe32(r + kOffInstalled, 1);
    base::StoreLe32(r + kOffOsKind, dos && linux ? kOsDosLinux
                                    : dos        ? kOsDos
                                    : linux      ? kOsLinux
                                                 : kOsWinPe);
    if (uefi) {
        base::StoreLe32(r + kOffScenario, kScenarioUefi);
        return 0;
    }
    CDisk* disk = CPartition::Valid(part) ? part->GetDisk() : nullptr;
    if (!CDisk::Valid(disk)) {
        return 0;
    }
    __BOOTMANAGER_OPTIONS options{};
    options.disk.handle = disk->GetHandle();
    if (GetBootManOptions(disk, &options) != 0) {
        return 0;
    }
    __BOOTMAN_ALT_PARAMS alt{};
    std::memcpy(&alt, r + kOffAltParams, sizeof alt);
    const bool message = options.Alt.AltMes[0] != '\0';
    if (options.Alt.AltSec != 0) {
        base::StoreLe32(r + kOffUseAltParams, 1);
        alt.AltSec = options.Alt.AltSec;
    } else if (options.Alt.AltKey != 0 || message) {
        base::StoreLe32(r + kOffUseAltParams, 1);
    } else {
        return 0;
    }
    if (message) {
        std::memcpy(alt.AltMes, options.Alt.AltMes, sizeof alt.AltMes);
    }
    if (options.Alt.AltKey != 0) {
        alt.AltKey = options.Alt.AltKey;
        alt.AltShift = options.Alt.AltShift;
    }
    std::memcpy(r + kOffAltParams, &alt, sizeof alt);
    return 0;
}

uint32_t VSR_RestoreFiles(CModelRoot* manager, void* record, size_t length) {
    if (uint32_t e = CheckRecordLength(record, length); e != 0) {
        return e;
    }
    if (uint32_t e = VSR_Check_SrcDst_Common(record, length, manager); e != 0) {
        return e;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    CStub1Teletype(0, 785);
    uint8_t* r = Bytes(record);
    const uint32_t scenario = Scenario(record);
    const uint32_t os = OsKind(record);
    CComputer* computer = manager != nullptr ? manager->GetComputer() : nullptr;
    const bool parked = scenario == kScenarioReboot && (os == kOsDos || os == kOsLinux);
    if (parked) {
        VSR_SaveBackupHavenOptions(computer, false);
    }
    if (os < kOsDos || os > kOsDosLinux || scenario < kScenarioReboot || scenario > kScenarioBoot) {
        return api::kEngBadParam;
    }
    PartFiles files;
    CPartition* part = nullptr;
    if (r[kOffTargetIsPart] != 0) {
        part = TargetPart(manager, record, nullptr);
        if (part != nullptr) {
            if (uint32_t e = files.Open(part, false); e != 0) {
                return e;
            }
        }
    }
    std::string folder = Text(record, kOffInstallFolder, kPathSize);
    if (folder.empty() && files.IsOpen()) {
        folder = files.Root();
    } else if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    if (folder.empty()) {
        folder = "/";
    }
    Files f(files.Block(), folder);
    if (!f.Ok()) {
        return api::kEngCannotOpen;
    }
    uint32_t result = 0;
    for (size_t i = kFirstMovedRow; i <= kLastMovedRow; ++i) {
        const FileRow& row = kFileTable[i];
        if ((row.scenarioMask & scenario) == 0) {
            continue;
        }
        const std::string rel =
            std::string(row.targetFolder) + (row.finalName != nullptr ? row.finalName : row.name);
        f.File()->DeleteFile(f.Path(rel).c_str());
        if (!f.Exists(rel + ".vsr")) {
            continue;
        }
        uint32_t e = 0;
        if (VSR_CopyFile(f.Block(), f.Path(rel + ".vsr").c_str(), nullptr, f.Block(),
                         f.Path(rel).c_str(), nullptr, true, &e, false)) {
            f.File()->DeleteFile(f.Path(rel + ".vsr").c_str());
        } else {
            f.File()->DeleteFile(f.Path(rel).c_str());
            result = e != 0 ? e : api::kEngCannotOpen;
            break;
        }
    }
    if (f.Exists("etc/lilo.vsr")) {
        uint32_t e = 0;
        f.File()->DeleteFile(f.Path("etc/lilo.conf").c_str());
        if (!VSR_CopyFile(f.Block(), f.Path("etc/lilo.vsr").c_str(), nullptr, f.Block(),
                          f.Path("etc/lilo.conf").c_str(), nullptr, true, &e, false)) {
            f.File()->DeleteFile(f.Path("etc/lilo.conf").c_str());
            return e != 0 ? e : api::kEngCannotOpen;
        }
        f.File()->DeleteFile(f.Path("etc/lilo.vsr").c_str());
    } else if (f.Exists("etc/lilo.conf") && f.Marked("etc/lilo.conf")) {
        f.File()->DeleteFile(f.Path("etc/lilo.conf").c_str());
        f.RemoveDir("etc");
    }
    const std::string bin = std::string(kSavedMbrFolder) + kSavedMbrName;
    const std::string first = std::string(kSavedMbrFolder) + kSavedMbrFirstCopy;
    bool restored = computer == nullptr;
    if (computer != nullptr) {
        uint32_t firstError = 0;
        for (const std::string& name : {first, bin}) {
            CNAFile* file = NewFile(f.Block());
            if (file == nullptr ||
                file->OpenCreateFile(f.Path(name).c_str(), kNaOpenExisting, kNaRead, 0) != 0) {
                delete file;
                continue;
            }
            const uint32_t e = VSR_StoreRestoreMBRs(file, false, nullptr, computer);
            if (e == 0) {
                restored = true;
                break;
            }
            if (firstError == 0) {
                firstError = e;
            }
        }
        // A saved copy that could not go back is kept, and the failure
        // told: deleting it would leave the boot manager for good.
        if (!restored && firstError != 0) {
            result = result != 0 ? result : firstError;
        } else {
            restored = true;
        }
    }
    if (restored) {
        f.File()->DeleteFile(f.Path(bin).c_str());
        f.File()->DeleteFile(f.Path(first).c_str());
        f.RemoveDir("vsr");
    }
    if (part == nullptr && computer != nullptr) {
        std::string copy = folder;
        part = computer->GetPartByPath(copy.data(), 0);
    }
    files.Release();
    if (restored) {
        VSR_KillVSROnSelectedPart(part, parked, true, false);
    } else {
        // Only the marker: the installed files and the saved copy stay for
        // a later removal.
        VSR_KillVSROnSelectedPart(part, parked, true, true);
    }
    if (parked) {
        VSR_SaveBootManagerOptions(computer, false);
    }
    return result;
}
