#include "winfix/p2p_hal.h"

#include <strings.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "winfix/bootini_man.h"
#include "winfix/ntsearch_bootfiles.h"
#include "winfix/p2_cab.h"
#include "winfix/vsr_files.h"

const char g_halTypeNames[kHalTypeCount][20] = {"ACPI PC", "Uniprocessor PC", "Multiprocessor PC",
                                                "Legacy PC", "Old kernel & HAL"};

const P2pHalFile Reg_P2P_FilesSetHal1[11] = {
    {kHalOld, "ntoskrnl.exe", "ntkrnold.exe"},
    {-1, "ntkrnlpa.exe", "ntkpaold.exe"},
    {kHalOld, "hal.dll", "halold.dll"},
    {kHalLegacy, "ntoskrnl.exe", "ntkrnlup.exe"},
    {-1, "ntkrnlpa.exe", "ntkrpaup.exe"},
    {kHalMultiprocessor, "ntkrnlmp.exe", nullptr},
    {-1, "ntkrpamp.exe", nullptr},
    {kHalLegacy, "hal.dll", "halstd.dll"},
    {kHalAcpi, "halacpi.dll", nullptr},
    {kHalUniprocessor, "halaacpi.dll", nullptr},
    {kHalMultiprocessor, "halmacpi.dll", nullptr},
};

const P2pHalCopy Reg_P2P_FilesSetHal2[9] = {
    {kHalAcpi, "halacpi.dll", "hal.dll"},
    {kHalUniprocessor, "halaacpi.dll", "hal.dll"},
    {kHalMultiprocessor, "ntkrnlmp.exe", "ntoskrnl.exe"},
    {kHalMultiprocessor, "ntkrpamp.exe", "ntkrnlpa.exe"},
    {kHalMultiprocessor, "halmacpi.dll", "hal.dll"},
    {kHalLegacy, "halstd.dll", "hal.dll"},
    {kHalOld, "ntkrnold.exe", "ntoskrnl.exe"},
    {kHalOld, "ntkpaold.exe", "ntkrnlpa.exe"},
    {kHalOld, "halold.dll", "hal.dll"},
};

int32_t P2P_HalTypeFromSetting(const char* setting) {
    if (setting == nullptr) {
        return kHalOld;
    }
    static const struct {
        const char* text;
        int32_t type;
    } kNames[] = {{"Old", kHalOld},
                  {"ACPI", kHalAcpi},
                  {"Uni", kHalUniprocessor},
                  {"Multi", kHalMultiprocessor},
                  {"Standard", kHalLegacy}};
    for (const auto& n : kNames) {
        if (strcasecmp(setting, n.text) == 0) {
            return n.type;
        }
    }
    return kHalOld;
}

namespace {

constexpr uint32_t kMsgNoSlots = 799;
constexpr uint32_t kMsgNoBootIni = 798;
constexpr uint32_t kMsgBootIniFound = 800;
constexpr uint32_t kMsgBackingUp = 801;
constexpr uint32_t kMsgCopying = 804;
constexpr uint32_t kMsgCabsMissing = 805;
constexpr uint32_t kMsgCannotBackup = 806;
constexpr uint32_t kMsgCannotCopy = 808;
constexpr uint32_t kMsgSettingRegistry = 811;
constexpr uint32_t kMsgTypeSelected = 814;

constexpr uint32_t kMaxBootEntries = 10;
// A class instance reference ("{guid}\nnnn") and its terminator in UTF-16.
constexpr uint32_t kDriverValueSize = 88;

// Kernel and HAL switches of the boot entry of each type.
const char* const kEntryKernel[kHalTypeCount] = {"ntkrnlup.exe", "ntkrnlup.exe", "ntkrnlmp.exe",
                                                 "ntkrnlup.exe", "ntkrnold.exe"};
const char* const kEntryHal[kHalTypeCount] = {"halacpi.dll", "halaacpi.dll", "halmacpi.dll",
                                              "halstd.dll", "halold.dll"};

struct AcpiValues {
    const char* infSection;
    const char* deviceId;
    const char* description;
};
const AcpiValues kAcpi[3] = {
    {"ACPIPIC_UP_HAL", "acpipic_up", "Advanced Configuration and Power Interface (ACPI) PC"},
    {"ACPIAPIC_UP_HAL", "acpiapic_up", "ACPI Uniprocessor PC"},
    {"ACPIAPIC_MP_HAL", "acpiapic_mp", "ACPI Multiprocessor PC"},
};

std::string Wide(const std::string& text, bool listEnd = false) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    out.append(listEnd ? 4 : 2, '\0');
    return out;
}

class Switch {
public:
    explicit Switch(const P2pHalRun& run)
        : m_run(run), m_sys32(std::string(run.windowsDir) + "/system32/") {}

    uint32_t Go();

private:
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_run.log == nullptr) {
            return;
        }
        char text[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        m_run.log->Print(text);
    }
    static const char* Describe(uint32_t code) {
        const char* text = getErrorDescription(int32_t(code));
        return text != nullptr && *text != '\0' ? text : "Description is not available";
    }
    // The percent point and its break check: false at a break.
    bool Percent(float percent) {
        stub1SetOperPercent(percent, 0, 100);
        return m_run.breaks == nullptr || m_run.breaks->CheckBreak() == 0;
    }
    std::string Path(const char* name) const { return m_sys32 + name; }
    bool Exists(const char* name) const {
        return VSR_IsFileExists(m_run.volume, Path(name).c_str(), nullptr, false);
    }
    // Copies system32 + from over system32 + to, with the progress and log
    // lines of a backup or of a copy.
    bool Copy(const char* from, const char* to, bool backup);
    bool FindEntry(CBootIniMan& manager);
    bool Extract();
    void Install(int32_t type);
    void AddEntries(CBootIniMan& manager, int32_t& added);
    // The registry of the computer device for an ACPI type: with `write`
    // false only checks that every key and the "Driver" value are as the
    // update needs them.
    uint32_t AcpiRegistry(int32_t type, bool write);

    const P2pHalRun& m_run;
    std::string m_sys32;
    tbi_BootIni* m_record = nullptr;
    tbi_BootEntry* m_entry = nullptr;
    bool m_available[4] = {true, true, true, true};
    bool m_cabinetSeen = false;
    uint32_t m_extractError = 0;  // the first file a cabinet held but did not give
};

bool Switch::Copy(const char* from, const char* to, bool backup) {
    const std::string source = Path(from);
    const std::string target = Path(to);
    const char* verb = backup ? "Backuping" : "Copy";
    if (!Exists(from)) {
        Log("!!!Warning: %s '%s' to '%s' ... File not found\n", verb, source.c_str(),
            target.c_str());
        return false;
    }
    CStub1Teletype(0, backup ? kMsgBackingUp : kMsgCopying, from, to);
    uint32_t error = 0;
    if (!VSR_CopyFile(m_run.volume, source.c_str(), nullptr, m_run.volume, target.c_str(), nullptr,
                      true, &error, false)) {
        if (error == 0) {
            error = api::kEngWrite;
        }
        Log("!!!Warning: %s '%s' to '%s' ... Failed, Error: 0x%x ('%s')\n", verb, source.c_str(),
            target.c_str(), error, Describe(error));
        if (!backup) {
            CStub1Teletype(0, kMsgCannotCopy, from, to);
        }
        return false;
    }
    Log("%s '%s' to '%s' ... Ok\n", verb, source.c_str(), target.c_str());
    return true;
}

bool Switch::FindEntry(CBootIniMan& manager) {
    CPartition* partition = m_run.partition;
    CDisk* disk = partition->GetDisk();
    const char* dir = m_run.windowsDir;
    while (*dir == '/' || *dir == '\\') {
        ++dir;
    }
    CPartition* where = partition;
    if (manager.FindBootEntry(partition, dir, &m_record, &m_entry) == 0) {
        where = nullptr;
        for (CPartition* p = disk->GetNextPartition(nullptr); p != nullptr;
             p = disk->GetNextPartition(p)) {
            if (p->IsBootable()) {
                where = p;
                break;
            }
        }
        if (where == nullptr || manager.FindBootEntry(where, dir, &m_record, &m_entry) == 0) {
            m_record = nullptr;
            m_entry = nullptr;
        }
    }
    if (m_entry == nullptr) {
        CStub1Teletype(0, kMsgNoBootIni, disk->GetDiskNumber());
        return false;
    }
    CStub1Teletype(0, kMsgBootIniFound, disk->GetDiskNumber(), where->GetPartNumber());
    return true;
}

bool Switch::Extract() {
    for (uint32_t row = 0; row < 11; ++row) {
        if (row >= 3) {
            const P2pHalFile& f = Reg_P2P_FilesSetHal1[row];
            uint32_t seen = 0, found = 0, error = 0;
            char cabinet[kP2CabPathSize] = "";
            // The variants kept under a second name are extracted straight to
            // it: the installed kernel and HAL change only when a type is
            // installed, so a failed extraction never leaves them damaged.
            const bool extracted =
                P2_ExtractFileFromCab(m_run.volume, m_run.cabBase, m_run.altCabBase, m_run.version,
                                      m_run.volume, m_sys32.c_str(), f.file, f.second, &seen,
                                      cabinet, &found, &error, m_run.layers) == 1;
            m_cabinetSeen = m_cabinetSeen || seen != 0;
            const bool ok = extracted;
            if (extracted) {
                Log("Extracting '%s' from '%s' to '%s' ... Ok\n", f.file, cabinet,
                    Path(f.second != nullptr ? f.second : f.file).c_str());
            } else if (found == 0) {
                Log("!!!Warning: Extracting '%s' to '%s' ... File not found\n", f.file,
                    m_sys32.c_str());
            } else {
                Log("!!!Warning: Extracting '%s' to '%s' ... Failed, Error: 0x%x ('%s')\n", f.file,
                    m_sys32.c_str(), error, Describe(error));
                if (m_extractError == 0) {
                    m_extractError = error != 0 ? error : api::kEngWrite;
                }
            }
            if (!ok) {
                switch (row) {
                    case 3:
                    case 7:
                        m_available[kHalAcpi] = m_available[kHalUniprocessor] =
                            m_available[kHalLegacy] = false;
                        break;
                    case 5:
                    case 10:
                        m_available[kHalMultiprocessor] = false;
                        break;
                    case 8:
                        m_available[kHalAcpi] = false;
                        break;
                    case 9:
                        m_available[kHalUniprocessor] = false;
                        break;
                    default:
                        break;
                }
            }
        }
        if (!Percent(25.0f + float(row + 1) * (35.0f / 11.0f))) {
            return false;
        }
    }
    return true;
}

void Switch::Install(int32_t type) {
    // The uniprocessor kernels the original extraction left in place.
    if (type == kHalAcpi || type == kHalUniprocessor || type == kHalLegacy) {
        Copy("ntkrnlup.exe", "ntoskrnl.exe", false);
        Copy("ntkrpaup.exe", "ntkrnlpa.exe", false);
    }
    for (const P2pHalCopy& c : Reg_P2P_FilesSetHal2) {
        if (c.type == type) {
            Copy(c.source, c.destination, false);
        }
    }
}

void Switch::AddEntries(CBootIniMan& manager, int32_t& added) {
    added = 0;
    Log("\nSetting up boot.ini file:\n");
    for (int32_t type = 0; type < kHalTypeCount; ++type) {
        if (type < 4 && !m_available[type]) {
            continue;
        }
        if (m_record->EntryCount() >= kMaxBootEntries) {
            Log("!!!Warning: Adding item for '%s' ... No free slots\n", g_halTypeNames[type]);
            CStub1Teletype(0, kMsgNoSlots);
            break;
        }
        const tbi_BootEntry& found = *m_entry;
        tbi_BootEntry* e = manager.AddBootEntry(m_record);
        if (e == nullptr) {
            break;
        }
        *e = found;
        // A variant to pick at boot time; the found entry stays the default.
        e->flags = uint8_t((found.flags | kBeNew) & ~kBeDefault);
        e->descriptionSuffix = g_halTypeNames[type];
        e->kernel = kEntryKernel[type];
        e->hal = kEntryHal[type];
        Log("Adding item for '%s' ... Ok\n", g_halTypeNames[type]);
        ++added;
    }
}

uint32_t Switch::AcpiRegistry(int32_t type, bool write) {
    reg::HREG hive = m_run.hive;
    char path[256];
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Enum\\Root\\ACPI_HAL\\0000",
                  m_run.controlSet);
    const std::string enumPath = path;
    const auto open = [&](const std::string& p, reg::HKEY* key) {
        const uint32_t r = reg::OpenRegKey(hive, 0, p.c_str(), false, uint32_t(p.size()), key);
        if (r != api::kOk) {
            Log("\n!!!Error: %s '%s'\n", "Can not open registry key", p.c_str());
        }
        return r;
    };
    reg::HKEY device = 0;
    uint32_t r = open(enumPath, &device);
    if (r != api::kOk) {
        return r;
    }
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType kind = reg::REG_NONE;
    r = reg::QueryRegValue(hive, device, "Driver", false, 6, &data, &size, &kind);
    if (r != api::kOk) {
        return r;
    }
    if (kind != reg::REG_SZ || size != kDriverValueSize || data == nullptr) {
        return api::kErrInvalid;
    }
    std::string reference;
    for (uint32_t i = 0; i + 2 < size; i += 2) {
        if (data[i + 1] != 0 || data[i] == 0) {
            return api::kErrInvalid;
        }
        reference.push_back(char(data[i]));
    }
    if (data[size - 2] != 0 || data[size - 1] != 0) {
        return api::kErrInvalid;
    }
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Control\\Class\\", m_run.controlSet);
    reg::HKEY instance = 0;
    r = open(path + reference, &instance);
    if (r != api::kOk) {
        return r;
    }
    if (!write) {
        return reg::IsRegReadOnly(hive) ? api::kEngWrite : api::kOk;
    }
    const AcpiValues& v = kAcpi[type];
    const auto set = [&](reg::HKEY key, const char* name, reg::t_RegType t,
                         const std::string& bytes) {
        return reg::SetValue(hive, key, name, false, uint32_t(std::strlen(name)), t, bytes.data(),
                             uint32_t(bytes.size()));
    };
    if ((r = set(instance, "InfSection", reg::REG_SZ, Wide(v.infSection))) != api::kOk ||
        (r = set(instance, "MatchingDeviceId", reg::REG_SZ, Wide(v.deviceId))) != api::kOk ||
        (r = set(instance, "DriverDesc", reg::REG_SZ, Wide(v.description))) != api::kOk) {
        return r;
    }
    if ((r = open(enumPath, &device)) != api::kOk ||
        (r = set(device, "HardwareID", reg::REG_MULTI_SZ, Wide(v.deviceId, true))) != api::kOk ||
        (r = set(device, "DeviceDesc", reg::REG_SZ, Wide(v.description))) != api::kOk) {
        return r;
    }
    return api::kOk;
}

uint32_t Switch::Go() {
    const bool writes = CBaseObj::m_writeEnable != 0;
    CDisk* disk = m_run.partition->GetDisk();
    // Without writes the forced correction would write; the entry is
    // looked for in the file as it is.
    if (writes) {
        disk->BootIni_CorrectErrors(1);
    }
    CBootIniMan manager;
    if (manager.Init(disk) != 0) {
        return 0;
    }
    if (!Percent(15)) {
        return kBioErrAborted;
    }
    const bool found = FindEntry(manager);
    if (!Percent(20)) {
        return kBioErrAborted;
    }
    if (!found || !writes) {
        return 0;
    }

    Log("\nSetting up HAL & Kernel drivers:\n");
    for (uint32_t row = 0; row < 3; ++row) {
        const P2pHalFile& f = Reg_P2P_FilesSetHal1[row];
        const bool present = Exists(f.file);
        if (!Copy(f.file, f.second, true)) {
            CStub1Teletype(0, kMsgCannotBackup, f.file, f.second);
            // Without the old kernel or HAL there is nothing to fall back on.
            // A copy the volume refused is the run's failure, not a skip.
            if (row != 1) {
                return present ? api::kEngWrite : 0;
            }
        }
    }
    if (!Percent(25)) {
        return kBioErrAborted;
    }
    if (!Extract()) {
        return kBioErrAborted;
    }
    const bool any = m_available[0] || m_available[1] || m_available[2] || m_available[3];
    if (!any && !m_cabinetSeen) {
        CStub1Teletype(0, kMsgCabsMissing, m_run.cabBase);
    }
    if (!Percent(60)) {
        return kBioErrAborted;
    }
    if (!any) {
        // Nothing switched because the volume took none of the files: a
        // failure of the run, where files missing from the cabinets are not.
        return m_extractError;
    }

    int32_t type = P2P_HalTypeFromSetting(m_run.halSetting);
    if (type < 4 && !m_available[type]) {
        type = kHalOld;
    }
    CStub1Teletype(0, kMsgTypeSelected, g_halTypeNames[type]);
    Log("\nDefault Kernel and HAL type selected%s: '%s'\n\n", "", g_halTypeNames[type]);

    // The registry of an ACPI type is checked before any file moves, so
    // that a hive the update cannot go through leaves the installed kernel
    // and HAL in place rather than a HAL the registry does not describe.
    uint32_t result = 0;
    const bool acpi = type <= kHalMultiprocessor && m_run.hive != nullptr && m_run.controlSet != 0;
    uint32_t registry = api::kOk;
    if (acpi) {
        registry = AcpiRegistry(type, false);
    }
    const bool refused = acpi && registry != api::kOk && registry != reg::kErrKeyNotFound;
    if (refused) {
        Log("!!!Error: setting up registry for HAL type specified ... Failed\n");
        Log("Kernel and HAL files left as installed\n");
        result = 0x12017;
    } else {
        Install(type);
    }

    int32_t added = 0;
    AddEntries(manager, added);
    if (added > 0) {
        if (manager.CommitChanges() != 0 && manager.LastError() == 0) {
            Log("Committing boot.ini changes ... Ok\n");
        } else {
            Log("!!!Warning: Committing boot.ini changes ... Failed\n");
            result = api::kEngWrite;
        }
    }
    if (!Percent(65)) {
        return kBioErrAborted;
    }
    if (acpi && !refused) {
        CStub1Teletype(0, kMsgSettingRegistry);
        const uint32_t r = registry == api::kOk ? AcpiRegistry(type, true) : registry;
        if (r == api::kOk) {
            Log("Setting up registry for HAL type specified ... Ok\n");
        } else {
            Log("!!!Error: setting up registry for HAL type specified ... Failed\n");
            if (r != reg::kErrKeyNotFound) {
                result = 0x12017;
                // The HAL the registry does not describe goes again.
                Log("Restoring the installed kernel and HAL:\n");
                Install(kHalOld);
            }
        }
    }
    return result;
}

}  // namespace

uint32_t P2P_SwitchKernelAndHal(const P2pHalRun& run) {
    if (run.partition == nullptr || run.partition->GetDisk() == nullptr || run.volume == nullptr ||
        run.windowsDir == nullptr || run.cabBase == nullptr) {
        return api::kEngBadParam;
    }
    // Only 2000, XP and Server 2003 for x86 bind their kernel and HAL so.
    const uint32_t family = run.version & kWinVersionMask;
    if (family < kWin2000 || family > kWin2003 || (run.version & kWin64) != 0) {
        return 0;
    }
    Switch s(run);
    return s.Go();
}
