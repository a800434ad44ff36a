#include "p2_adjust.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/base_obj.h"
#include "stub1/break_guard.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "winfix/mounted_volume.h"
#include "winfix/nt_searcher.h"
#include "winfix/p2_actions.h"
#include "winfix/p2_cab.h"
#include "winfix/p2p_hal.h"
#include "winfix/reg_file.h"
#include "winfix/vsr_files.h"
#include "zodure/layout_ini.h"

namespace {

using O = _ADJUST_OS_INFO;

constexpr uint32_t kAborted = kBioErrAborted;
constexpr uint32_t kInvalidHive = 0x12017;
constexpr uint32_t kKeyNotFound = reg::kErrKeyNotFound;
constexpr uint32_t kNoMoreItems = reg::kErrNoMoreItems;

constexpr uint32_t kMsgFound = 797;
constexpr uint32_t kMsgInProgress = 818;
constexpr uint32_t kMsgInternal = 819;
constexpr uint32_t kMsgCannotFind = 809;
constexpr uint32_t kMsgKbdMouse = 813;

// Settings of the adjustment.
constexpr int32_t kKeyAdditionalDrivers = 86;
constexpr int32_t kKeyConfigFile = 87;
constexpr int32_t kKeyHalType = 101;

constexpr const char* kCpuClass = "{50127DC3-0F36-415E-A6CC-4CB3BE910B65}";
constexpr const char* kPortDriver = "i8042prt.sys";
constexpr const char* kPortImagePath = "system32\\DRIVERS\\i8042prt.sys";

// Request fields beyond the record's named offsets.
constexpr size_t kOffDriverOnPartition = O::kOffDriverFolder;
constexpr size_t kOffDriverHandle = O::kOffDriverFolder + 1;
constexpr size_t kOffDriverId = O::kOffDriverFolder + 9;
constexpr size_t kOffDriverPath = O::kOffDriverFolder + 165;
constexpr size_t kDriverPathSize = 1024;

void Log(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log->Print(line);
}

const uint8_t* Raw(const O* info) {
    return reinterpret_cast<const uint8_t*>(info);
}

std::string Setting(int32_t key) {
    const layout::KeyRow* row = layout::FindKey(key);
    if (row == nullptr) {
        return {};
    }
    const t_Layout__* rec = CModelRoot::GetLayout();
    std::string text(rec->text(row->at.off), strnlen(rec->text(row->at.off), row->at.size));
    return text;
}

std::string Slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') {
            c = '/';
        }
    }
    return s;
}

const char* PlatformName(WINVER_FLAGS version) {
    switch ((version >> kWinProcessorShift) & 0xFF) {
        case 1:
            return "i386";
        case 2:
            return "amd64";
        case 3:
            return "ia64";
        default:
            return "Unknown";
    }
}

std::vector<uint8_t> Wide(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p != 0; ++p) {
        out.push_back(uint8_t(*p));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

uint32_t SetSz(reg::HREG hive, reg::HKEY key, const char* name, const char* text,
               reg::t_RegType type = reg::REG_SZ) {
    const std::vector<uint8_t> data = Wide(text);
    return reg::SetValue(hive, key, name, false, uint32_t(std::strlen(name)), type, data.data(),
                         uint32_t(data.size()));
}

uint32_t SetDword(reg::HREG hive, reg::HKEY key, const char* name, uint32_t value) {
    uint8_t data[4];
    base::StoreLe32(data, value);
    return reg::SetValue(hive, key, name, false, uint32_t(std::strlen(name)), reg::REG_DWORD, data,
                         4);
}

uint32_t OpenKey(reg::HREG hive, reg::HKEY parent, const std::string& path, reg::HKEY* key) {
    return reg::OpenRegKey(hive, parent, path.c_str(), false, uint32_t(path.size()), key);
}

uint32_t OpenOrAddKey(reg::HREG hive, reg::HKEY parent, const char* name, reg::HKEY* key) {
    const uint32_t r = OpenKey(hive, parent, name, key);
    if (r != kKeyNotFound) {
        return r;
    }
    return reg::AddRegKey(hive, parent, name, false, uint32_t(std::strlen(name)), key);
}

// A REG_SZ value as 8-bit text; false when absent, of another type or not
// plain UTF-16 of single bytes.
bool QuerySz(reg::HREG hive, reg::HKEY key, const char* name, std::string* text,
             reg::t_RegType want = reg::REG_SZ) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType type = reg::REG_NONE;
    if (reg::QueryRegValue(hive, key, name, false, uint32_t(std::strlen(name)), &data, &size,
                           &type) != api::kOk ||
        type != want) {
        return false;
    }
    text->clear();
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        if (data[i] == 0 && data[i + 1] == 0) {
            break;
        }
        text->push_back(data[i + 1] == 0 ? char(data[i]) : '?');
    }
    return true;
}

bool QueryDword(reg::HREG hive, reg::HKEY key, const char* name, uint32_t* value) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType type = reg::REG_NONE;
    if (reg::QueryRegValue(hive, key, name, false, uint32_t(std::strlen(name)), &data, &size,
                           &type) != api::kOk ||
        type != reg::REG_DWORD || size != 4 || data == nullptr) {
        return false;
    }
    *value = base::LoadLe32(data);
    return true;
}

std::string KeyName(const uint8_t* name, bool wide, uint32_t length) {
    std::string s;
    if (wide) {
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            s.push_back(name[i + 1] == 0 ? char(name[i]) : '?');
        }
    } else {
        s.assign(reinterpret_cast<const char*>(name), length);
    }
    return s;
}

bool FourDigits(const std::string& s) {
    if (s.size() != 4) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The installation's volume and hive for one adjustment run.
class WindowsVolume {
public:
    WindowsVolume(CPartition* partition, const _NT_SEARCH_ITEM* item, CLogFile* log)
        : m_partition(partition), m_log(log) {
        if (partition->IsVozdRequired(1, 0)) {
            m_mounted = std::make_unique<MountedVolume>(partition, true);
            if (m_mounted->Block() == nullptr) {
                m_error = partition->GetLastError();
                if (m_error == 0) {
                    m_error = api::kEngCannotOpen;
                }
                return;
            }
            m_windowsDir = std::string("/") + item->nt_root_name;
        } else {
            char mount[1024] = {};
            partition->GetMountPathByPart(mount, 1);
            m_windowsDir = std::string(mount) + item->nt_root_name;
        }
        m_cabBase = m_windowsDir + "/Driver Cache/";
        std::snprintf(m_altCabBase, sizeof m_altCabBase, "%s", m_cabBase.c_str());
        m_systemPath = m_windowsDir + "/system32/config/system";
    }
    ~WindowsVolume() { CloseHive(); }
    WindowsVolume(const WindowsVolume&) = delete;
    WindowsVolume& operator=(const WindowsVolume&) = delete;

    uint32_t Error() const { return m_error; }
    api::IDeviceRWBlock* Block() const { return m_mounted ? m_mounted->Block() : nullptr; }

    // Opens the SYSTEM hive and reads the current control set; a hive that
    // can only be read is not used: a write into it could lose what it
    // holds.
    void OpenHive() {
        uint32_t r = Reg_RegInit(&m_file, &m_hive, Block(), m_systemPath.c_str(), false);
        if (r == 0 && reg::IsRegReadOnly(m_hive)) {
            r = reg::kErrHiveReadOnly;
        }
        if (r != 0) {
            Reg_RegClose(&m_file, &m_hive);
            Log(m_log, "\n!!!Warning: Initing offline registry ('%s') ... Failed\n",
                m_systemPath.c_str());
            Log(m_log, "!!!Warning: All registry actions will be unavalable\n");
            return;
        }
        Log(m_log, "\nIniting offline 'HKLM\\\\SYSTEM' registry ('%s') ... Ok\n",
            m_systemPath.c_str());
        reg::HKEY select = 0;
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        reg::t_RegType type = reg::REG_NONE;
        uint8_t number[4] = {};
        if (OpenKey(m_hive, 0, "\\Select", &select) == api::kOk &&
            reg::QueryRegValue(m_hive, select, "Current", false, 7, &data, &size, &type) ==
                api::kOk &&
            data != nullptr) {
            std::memcpy(number, data, size < 4 ? size : 4);
        }
        m_controlSet = base::LoadLe32(number);
        if (m_controlSet == 0) {
            Log(m_log, "!!!Warning: Can not get CurrentControlSet\n");
            Log(m_log, "!!!Warning: Some of registry actions will be unavalable\n");
        } else {
            Log(m_log, "CurrentControlSet key is detected as 'ControlSet%03u'\n", m_controlSet);
        }
    }
    // Writes the hive back; its code.
    uint32_t CloseHive() {
        if (m_hive == nullptr && m_file == nullptr) {
            return 0;
        }
        return Reg_RegClose(&m_file, &m_hive);
    }

    reg::HREG Hive() const { return m_hive; }
    uint32_t ControlSet() const { return m_controlSet; }
    const std::string& WindowsDir() const { return m_windowsDir; }
    const std::string& CabBase() const { return m_cabBase; }
    char* AltCabBase() { return m_altCabBase; }

    void FillContext(P2ActionContext* c) {
        c->volume = Block();
        c->windowsDir = m_windowsDir.c_str();
        c->cabBase = m_cabBase.c_str();
        c->altCabBase = m_altCabBase;
        c->hive = m_hive;
        c->currentControlSet = m_controlSet;
        c->layers = &m_partition->Layers();
    }

private:
    CPartition* m_partition;
    CLogFile* m_log;
    std::unique_ptr<MountedVolume> m_mounted;
    uint32_t m_error = 0;
    std::string m_windowsDir;
    std::string m_cabBase;
    char m_altCabBase[kP2CabPathSize] = {};
    std::string m_systemPath;
    RegFile* m_file = nullptr;
    reg::HREG m_hive = nullptr;
    uint32_t m_controlSet = 0;
};

// A percent point with its break check: false at a break.
bool Percent(CPartition* partition, float percent) {
    stub1SetOperPercent(percent, 0, 100);
    IBreakPoll* breaks = partition->Layers().Breaks();
    return breaks == nullptr || breaks->CheckBreak() == 0;
}

void LogTarget(CPartition* partition, const _NT_SEARCH_ITEM* item, CLogFile* log) {
    const WINVER_FLAGS version = item->WinFlags;
    CStub1Teletype(0, kMsgFound, getWinDescription(version), item->nt_root_name);
    const char* label = partition->GetLabel();
    Log(log, "\nTarget partition: Hard Disk %u, Partition %u, Label - '%s'\n",
        partition->GetDiskNumber(), partition->GetPartNumber(), label != nullptr ? label : "");
    Log(log, "Found OS: Microsoft Windows %s (%s, '%s')\n", getWinDescription(version),
        PlatformName(version), item->nt_root_name);
}

void ClearQuestionFlags() {
    g_bIgnoreAskVmIso = 0;
    g_bIgnoreAskFile = 0;
    g_bIgnoreAskWinCab = 0;
}

void UninstallCpu(WindowsVolume& volume, CLogFile* log) {
    Log(log, "\nUninstall previous CPU driver:\n");
    if (P2_UninstallCPUDriver(volume.Hive(), volume.ControlSet(), log) == 0) {
        Log(log, "Uninstall CPU driver ... Ok\n");
    } else {
        Log(log, "!!!Warning: Uninstall CPU driver ... Failed\n");
    }
}

struct CriticalRow {
    const char* key;
    const char* classGuid;
    const char* service;
};

constexpr CriticalRow kUsbRows[] = {
    {"GENERIC_HID_DEVICE", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", "HidUsb"},
    {"HID_DEVICE_SYSTEM_KEYBOARD", "{4d36e96b-e325-11ce-bfc1-08002be10318}", "kbdhid"},
    {"HID_DEVICE_SYSTEM_MOUSE", "{4d36e96f-e325-11ce-bfc1-08002be10318}", "mouhid"},
    {"USB#Class_03&SubClass_01", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", "HidUsb"},
    {"USB#Class_03", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}", "HidUsb"},
    {"USB#CLASS_09&SUBCLASS_01", "{36FC9E60-C465-11CF-8056-444553540000}", "usbhub"},
    {"USB#CLASS_09", "{36FC9E60-C465-11CF-8056-444553540000}", "usbhub"},
    {"USB#COMPOSITE", "{36FC9E60-C465-11CF-8056-444553540000}", "usbccgp"},
    {"USB#ROOT_HUB", "{36FC9E60-C465-11CF-8056-444553540000}", "usbhub"},
    {"USB#ROOT_HUB20", "{36FC9E60-C465-11CF-8056-444553540000}", "usbhub"},
};

constexpr CriticalRow kPs2Rows[] = {
    {"*pnp0303", "{4D36E96B-E325-11CE-BFC1-08002BE10318}", "i8042prt"},
    {"PS2_KEYBOARD", "{4D36E96B-E325-11CE-BFC1-08002BE10318}", "i8042prt"},
    {"*pnp0f03", "{4D36E96F-E325-11CE-BFC1-08002BE10318}", "i8042prt"},
    {"PS2_MOUSE", "{4D36E96F-E325-11CE-BFC1-08002BE10318}", "i8042prt"},
};

// Adds the rows missing below the database key; existing ones stay.
template <size_t N>
uint32_t AddCriticalRows(reg::HREG hive, reg::HKEY database, const CriticalRow (&rows)[N]) {
    for (const CriticalRow& row : rows) {
        reg::HKEY key = 0;
        uint32_t r = OpenKey(hive, database, row.key, &key);
        if (r == api::kOk) {
            continue;
        }
        if (r != kKeyNotFound) {
            return r;
        }
        r = reg::AddRegKey(hive, database, row.key, false, uint32_t(std::strlen(row.key)), &key);
        if (r == api::kOk) {
            r = SetSz(hive, key, "ClassGUID", row.classGuid);
        }
        if (r == api::kOk) {
            r = SetSz(hive, key, "Service", row.service);
        }
        if (r != api::kOk) {
            return r;
        }
    }
    return 0;
}

std::string CriticalPath(uint32_t controlSet) {
    char path[96];
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Control\\CriticalDeviceDatabase",
                  controlSet);
    return path;
}

// The port driver's service, its parameters and its PS/2 devices.
uint32_t PortDriverRegistry(reg::HREG hive, uint32_t controlSet, CLogFile* log) {
    char path[64];
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Services", controlSet);
    reg::HKEY services = 0;
    uint32_t r = OpenKey(hive, 0, path, &services);
    if (r != api::kOk) {
        Log(log, "\n!!!Error: %s '%s'\n", "Can not open registry key", path);
        return r;
    }
    reg::HKEY service = 0;
    if ((r = OpenOrAddKey(hive, services, "i8042prt", &service)) != api::kOk) {
        return r;
    }
    uint32_t start = 0;
    std::string image;
    const bool current = QueryDword(hive, service, "Start", &start) && start == 1 &&
                         QuerySz(hive, service, "ImagePath", &image, reg::REG_EXPAND_SZ) &&
                         (image.empty() || strcasecmp(image.c_str(), kPortImagePath) == 0);
    if (!current) {
        if ((r = SetDword(hive, service, "ErrorControl", 1)) != api::kOk ||
            (r = SetSz(hive, service, "Group", "Keyboard Port")) != api::kOk ||
            (r = SetDword(hive, service, "Start", 1)) != api::kOk ||
            (r = SetDword(hive, service, "Type", 1)) != api::kOk ||
            (r = SetSz(hive, service, "ImagePath", kPortImagePath, reg::REG_EXPAND_SZ)) !=
                api::kOk ||
            (r = SetSz(hive, service, "DisplayName",
                       "i8042 Keyboard and PS/2 Mouse Port Driver")) != api::kOk) {
            return r;
        }
    }
    reg::HKEY parameters = 0;
    if ((r = OpenOrAddKey(hive, service, "Parameters", &parameters)) != api::kOk) {
        return r;
    }
    const std::pair<const char*, uint32_t> values[] = {
        {"PollingIterations", 12000}, {"PollingIterationsMaximum", 12000}, {"ResendIterations", 3}};
    for (const auto& [name, value] : values) {
        uint32_t now = 0;
        if (QueryDword(hive, parameters, name, &now) && now == value) {
            continue;
        }
        if ((r = SetDword(hive, parameters, name, value)) != api::kOk) {
            return r;
        }
    }
    const std::string database = CriticalPath(controlSet);
    reg::HKEY key = 0;
    if ((r = OpenKey(hive, 0, database, &key)) != api::kOk) {
        Log(log, "\n!!!Error: %s '%s'\n", "Can not open registry key", database.c_str());
        return r;
    }
    return AddCriticalRows(hive, key, kPs2Rows);
}

// Extracts the port driver when it is missing; true when it is in place.
bool PortDriverFile(WindowsVolume& volume, WINVER_FLAGS version, IModelLayers* layers,
                    CLogFile* log) {
    const std::string folder = volume.WindowsDir() + "/system32/drivers/";
    const std::string path = folder + kPortDriver;
    api::IDeviceRWBlock* block = volume.Block();
    if (VSR_IsFileExists(block, path.c_str(), nullptr, false)) {
        Log(log, "Extracting '%s' to '%s' ... File already exists\n", kPortDriver, path.c_str());
        return true;
    }
    std::unique_ptr<CNAFile> file(block != nullptr ? CreateVozdFile(block) : CreateArcFile());
    if (file != nullptr) {
        file->InternalMakeDir(path.c_str(), 1);
    }
    uint32_t seen = 0;
    uint32_t found = 0;
    uint32_t error = 0;
    char cabinet[kP2CabPathSize] = {};
    const uint32_t done = P2_ExtractFileFromCab(
        block, volume.CabBase().c_str(), volume.AltCabBase(), version, block, folder.c_str(),
        kPortDriver, nullptr, &seen, cabinet, &found, &error, layers);
    if (done != 0) {
        Log(log, "Extracting '%s' from '%s' to '%s' ... Ok\n", kPortDriver, cabinet, path.c_str());
        return true;
    }
    if (found == 0) {
        CStub1Teletype(0, kMsgCannotFind, kPortDriver);
        Log(log, "!!!Warning: Extracting '%s' to '%s' ... File not found\n", kPortDriver,
            path.c_str());
    } else {
        Log(log, "!!!Warning: Extracting '%s' to '%s' ... Failed, Error: 0x%x ('%s')\n",
            kPortDriver, path.c_str(), error, getErrorDescription(int32_t(error)));
    }
    return false;
}

// The custom driver pairs of a request: device identifier and action
// file, up to the empty identifier that ends the list.
std::vector<std::pair<std::string, std::string>> CustomDrivers(const O* info) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (info == nullptr || info->u8(O::kOffHasDevices) == 0) {
        return pairs;
    }
    // The act keeps two NULs past the record's end, so the walk stops
    // inside it whatever the caller sent.
    const char* p = reinterpret_cast<const char*>(Raw(info) + O::kOffDevices);
    while (*p != 0) {
        std::string device = p;
        p += device.size() + 1;
        std::string path = p;
        p += path.size() + 1;
        pairs.emplace_back(device, path);
        if (path.empty()) {
            break;
        }
    }
    return pairs;
}

void CloseLog(CLogFile* log, const char* operation, uint32_t result, CModelRoot* manager,
              const char* logName) {
    if (log != nullptr) {
        Stub_OpenCloseLog(nullptr, operation, &result, 0, 0, reinterpret_cast<CStubMan*>(manager),
                          log, 0);
        delete log;
    }
    if (result != 0 && result != kAborted) {
        CStub1Teletype(0, kMsgInternal, logName);
    }
}

CLogFile* OpenLog(const char* name, const char* operation) {
    const uint32_t none = 0;
    return Stub_OpenCloseLog(name, operation, &none, 0, 1, nullptr, nullptr, 0);
}

}  // namespace

const char* P2_VendorName(int32_t code) {
    switch (code) {
        case 1:
            return "VMware";
        case 2:
        case 4:
            return "VMwareESX";
        case 8:
            return "VirtualPC";
        case 16:
            return "VirtualServer";
        case 32:
            return "Hyper-V";
        case 64:
            return "Parallels";
        case 128:
        case 256:
            return "VirtualBox";
        case 512:
            return "Hyper-V2012";
        case 1024:
            return "LinuxKVM";
        default:
            return nullptr;
    }
}

size_t P2_ExtraDevices(const uint8_t* request, const char* names[kP2MaxExtraDevices]) {
    struct Group {
        uint32_t group;
        size_t offset;
        const char* names[4];
    };
    static constexpr Group kGroups[] = {
        {0x1, 1361, {"pichal", "apichalup", "apichalmp", nullptr}},
        {0x8, 1373, {"buslogic", "lsilogic", "lsisas", "pvscsi"}},
        {0x10, 1377, {"sata", nullptr, nullptr, nullptr}},
        {0x20, 1381, {"vmxnet", "e1000", "amdnet", nullptr}},
    };
    const uint32_t groups = base::LoadLe32(request + O::kOffVmHardwareMask);
    size_t n = 0;
    for (const Group& g : kGroups) {
        if ((groups & g.group) == 0) {
            continue;
        }
        const uint32_t bits = base::LoadLe32(request + g.offset);
        // The network list's bits start at 0x2.
        const uint32_t first = g.group == 0x20 ? 0x2 : 0x1;
        for (size_t i = 0; i < 4 && g.names[i] != nullptr; ++i) {
            if ((bits & (first << i)) != 0 && n < kP2MaxExtraDevices) {
                names[n++] = g.names[i];
            }
        }
    }
    return n;
}

uint32_t P2_UninstallCPUDriver(reg::HREG hive, uint32_t controlSet, CLogFile* log) {
    if (hive == nullptr) {
        return api::kEngBadParam;
    }
    char path[160];
    std::snprintf(path, sizeof path, "\\ControlSet%03u\\Control\\Class\\%s", controlSet, kCpuClass);
    reg::HKEY cls = 0;
    uint32_t r = OpenKey(hive, 0, path, &cls);
    if (r == api::kOk) {
        uint32_t index = 0;
        while (true) {
            const uint8_t* name = nullptr;
            bool wide = false;
            uint32_t length = 0;
            reg::HKEY sub = 0;
            r = reg::EnumRegKey(hive, cls, index, &name, &wide, &length, &sub);
            if (r == kNoMoreItems) {
                break;
            }
            if (r != api::kOk) {
                return r;
            }
            const std::string subName = KeyName(name, wide, length);
            if (!FourDigits(subName)) {
                ++index;
                continue;
            }
            r = DelRegKeyEx(hive, sub);
            if (r != api::kOk) {
                Log(log, "!!!Warning: Deleting registry key '%s\\%s' ... Failed\n", path,
                    subName.c_str());
                return r;
            }
            Log(log, "Deleting registry key '%s\\%s' ... Ok\n", path, subName.c_str());
            index = 0;
        }
    } else if (r != kKeyNotFound) {
        return r;
    }

    char acpiPath[64];
    std::snprintf(acpiPath, sizeof acpiPath, "\\ControlSet%03u\\Enum\\ACPI", controlSet);
    reg::HKEY acpi = 0;
    r = OpenKey(hive, 0, acpiPath, &acpi);
    if (r == kKeyNotFound) {
        return 0;
    }
    if (r != api::kOk) {
        return r;
    }
    for (uint32_t i = 0;; ++i) {
        const uint8_t* name = nullptr;
        bool wide = false;
        uint32_t length = 0;
        reg::HKEY device = 0;
        r = reg::EnumRegKey(hive, acpi, i, &name, &wide, &length, &device);
        if (r == kNoMoreItems) {
            return 0;
        }
        if (r != api::kOk) {
            return r;
        }
        const std::string deviceName = KeyName(name, wide, length);
        uint32_t j = 0;
        while (true) {
            reg::HKEY instance = 0;
            r = reg::EnumRegKey(hive, device, j, &name, &wide, &length, &instance);
            if (r == kNoMoreItems) {
                break;
            }
            if (r != api::kOk) {
                return r;
            }
            const std::string instanceName = KeyName(name, wide, length);
            std::string classGuid;
            if (!QuerySz(hive, instance, "ClassGUID", &classGuid) ||
                strcasecmp(classGuid.c_str(), kCpuClass) != 0) {
                ++j;
                continue;
            }
            std::string service;
            if (QuerySz(hive, instance, "Service", &service) && !service.empty()) {
                char servicePath[400];
                std::snprintf(servicePath, sizeof servicePath, "\\ControlSet%03u\\Services\\%s",
                              controlSet, service.c_str());
                reg::HKEY serviceKey = 0;
                uint32_t start = 0;
                if (OpenKey(hive, 0, servicePath, &serviceKey) == api::kOk &&
                    QueryDword(hive, serviceKey, "Start", &start) && start != 3) {
                    if (SetDword(hive, serviceKey, "Start", 3) == api::kOk) {
                        Log(log, "Setting registry value 'Start' in '%s' to 3 ... Ok\n",
                            servicePath);
                    } else {
                        Log(log,
                            "!!!Warning: Setting registry value 'Start' in '%s' to 3 ... Failed\n",
                            servicePath);
                    }
                }
            }
            const std::string shown =
                std::string(acpiPath) + "\\" + deviceName + "\\" + instanceName;
            r = DelRegKeyEx(hive, instance);
            if (r != api::kOk) {
                Log(log, "!!!Warning: Deleting registry key '%s' ... Failed\n", shown.c_str());
                return r;
            }
            Log(log, "Deleting registry key '%s' ... Ok\n", shown.c_str());
            j = 0;
        }
    }
}

uint32_t Reg_MakeP2VChanges_ForWinItem(CModelRoot* manager, CPartition* partition,
                                       _NT_SEARCH_ITEM* item, _ADJUST_OS_INFO* info,
                                       uint32_t* status, const char* configPath) {
    if (partition == nullptr || item == nullptr) {
        return api::kEngBadParam;
    }
    if (CBaseObj::m_writeEnable == 0) {
        // Planning: the adjustment is a step of the real pass only.
        return 0;
    }
    ClearQuestionFlags();
    CLogFile* log = OpenLog("p2v.log", "P2V operation");
    uint32_t result = 0;
    const WINVER_FLAGS version = item->WinFlags;
    const char* vendor = "";
    std::vector<const char*> extra;
    if (info != nullptr) {
        const int32_t code = int32_t(info->u32(O::kOffCode));
        vendor = P2_VendorName(code);
        Log(log, "\nVirtual disk vendor : ");
        Log(log, "'%s'\n", vendor != nullptr ? vendor : "Invalid");
        if (vendor == nullptr) {
            Log(log, "!!!Error: Virtual disk vendor is invalid\n");
            result = api::kEngBadParam;
        }
        const char* names[kP2MaxExtraDevices];
        const size_t n = P2_ExtraDevices(Raw(info), names);
        if (n != 0) {
            Log(log, "List of additional devices to install:\n");
            for (size_t i = 0; i < n; ++i) {
                Log(log, "%s\n", names[i]);
                extra.push_back(names[i]);
            }
            Log(log, "\n");
        }
    }
    extra.push_back(nullptr);

    xmlDoc* document = nullptr;
    PtrsList<_P2_ACTION> actions;
    if (result == 0) {
        LogTarget(partition, item, log);
        const uint32_t code = info != nullptr ? info->u32(O::kOffCode) : 0;
        if ((code == 8 || code == 16) && (version & kWin64) != 0) {
            Log(log,
                "\n!!!Warning: Please note, that selected virtualization application may not "
                "support x64 guest OS.\nThus you won't be able to boot and use this virtualized "
                "Windows OS x64 edition.\n");
        }
        const std::string file =
            configPath != nullptr ? std::string(configPath) : Setting(kKeyConfigFile);
        result = P2_ParseXmlConfigFile(file.c_str(), log, &document, nullptr, &actions, &version,
                                       vendor, extra.data(), true);
    }
    if (result == 0 && actions.IsEmpty()) {
        Log(log, "\n!!!Warning: List of founded actions is empty\n");
    } else if (result == 0) {
        if (!Percent(partition, 0)) {
            result = kAborted;
        }
    }
    if (result == 0 && !actions.IsEmpty()) {
        CStub1Teletype(0, kMsgInProgress);
        char imagePath[kDriverPathSize] = {};
        CPartition* imagePartition = nullptr;
        if (info != nullptr && info->u8(kOffDriverPath) != 0) {
            info->Text(kOffDriverPath, kDriverPathSize, imagePath);
            std::snprintf(imagePath, sizeof imagePath, "%s", Slashes(imagePath).c_str());
            Log(log, "\nISO drivers path is given: '%s'\n", imagePath);
            if (info->u8(kOffDriverOnPartition) != 0) {
                uint32_t error = 0;
                imagePartition = GetStubObj<CPartition>(
                    manager, info->u64(kOffDriverHandle),
                    reinterpret_cast<const ObjID_tag*>(Raw(info) + kOffDriverId), &error, 0,
                    nullptr);
                if (imagePartition == nullptr) {
                    // A named partition that is gone must not turn into a
                    // path of the host.
                    result = error != 0 ? error : uint32_t(api::kEngBadParam);
                } else {
                    const char* label = imagePartition->GetLabel();
                    Log(log,
                        "ISO drivers partition is : Hard Disk %u, Partition %u, Label - '%s'\n",
                        imagePartition->GetDiskNumber(), imagePartition->GetPartNumber(),
                        label != nullptr ? label : "");
                }
            }
        } else {
            std::snprintf(imagePath, sizeof imagePath, "%s",
                          Slashes(Setting(kKeyAdditionalDrivers)).c_str());
        }
        if (result == 0) {
            BreakGuard guard(partition->Layers().Disks());
            WindowsVolume volume(partition, item, log);
            result = volume.Error();
            if (result == 0) {
                volume.OpenHive();
                if (configPath == nullptr && volume.Hive() != nullptr && volume.ControlSet() != 0) {
                    UninstallCpu(volume, log);
                }
                P2ActionContext context;
                context.manager = manager;
                context.log = log;
                context.version = version;
                volume.FillContext(&context);
                context.driverPartition = &imagePartition;
                context.driverImagePath = imagePath;
                context.firstError = status;
                result = P2_MakeActions(&context, &actions);
                const uint32_t closed = volume.CloseHive();
                if (result == 0 && closed != 0) {
                    // Actions that cannot be written back are not done.
                    result = closed;
                }
            }
            if (result == 0 && !Percent(partition, 100)) {
                result = kAborted;
            }
        }
    }
    actions.Clear();
    if (document != nullptr) {
        xmlFreeDoc(document);
    }
    if (status != nullptr && *status == 0) {
        *status = result;
    }
    CloseLog(log, "P2V operation", result, manager, "p2v.log");
    return result;
}

uint32_t Reg_MakeP2PChanges_ForWinItem(CModelRoot* manager, CPartition* partition,
                                       _NT_SEARCH_ITEM* item, _ADJUST_OS_INFO* info) {
    if (partition == nullptr || item == nullptr || partition->GetDisk() == nullptr) {
        return api::kEngBadParam;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    ClearQuestionFlags();
    CLogFile* log = OpenLog("p2p.log", "P2P operation");
    const WINVER_FLAGS version = item->WinFlags;
    LogTarget(partition, item, log);
    uint32_t result = 0;
    if (!Percent(partition, 0)) {
        CloseLog(log, "P2P operation", kAborted, manager, "p2p.log");
        return kAborted;
    }
    CStub1Teletype(0, kMsgInProgress);
    BreakGuard guard(partition->Layers().Disks());
    {
        WindowsVolume volume(partition, item, log);
        result = volume.Error();
        if (result == 0) {
            volume.OpenHive();
            reg::HREG hive = volume.Hive();
            const uint32_t controlSet = volume.ControlSet();
            const bool registry = hive != nullptr && controlSet != 0;
            IModelLayers* layers = &partition->Layers();
            const auto point = [&](float percent) {
                if (result == 0 && !Percent(partition, percent)) {
                    result = kAborted;
                }
                return result == 0;
            };
            if (point(5) && registry) {
                UninstallCpu(volume, log);
            }
            if (point(7) && registry) {
                reg::HKEY database = 0;
                uint32_t r = OpenKey(hive, 0, CriticalPath(controlSet), &database);
                if (r == api::kOk) {
                    r = AddCriticalRows(hive, database, kUsbRows);
                }
                Log(log, r == 0 ? "\nMove from PS/2 to USB HID devices ... Ok\n"
                                : "\n!!!Warning: Move from PS/2 to USB HID devices ... Failed\n");
            }
            const uint32_t family = version & kWinVersionMask;
            if (point(10) && family >= 4 && family <= 6 && (version & kWin64) == 0) {
                P2pHalRun run;
                run.partition = partition;
                run.volume = volume.Block();
                run.windowsDir = volume.WindowsDir().c_str();
                run.cabBase = volume.CabBase().c_str();
                run.altCabBase = volume.AltCabBase();
                run.version = version;
                run.hive = registry ? hive : nullptr;
                run.controlSet = registry ? controlSet : 0;
                const std::string hal = Setting(kKeyHalType);
                run.halSetting = hal.c_str();
                run.log = log;
                run.breaks = layers->Breaks();
                run.layers = layers;
                const uint32_t r = P2P_SwitchKernelAndHal(run);
                if (r != 0) {
                    result = r;
                }
            }
            if (point(70) && point(85)) {
                Log(log, "\nSetting up mouse driver:\n");
                if (PortDriverFile(volume, version, layers, log) && point(95) && point(90) &&
                    registry) {
                    CStub1Teletype(0, kMsgKbdMouse);
                    const uint32_t r = PortDriverRegistry(hive, controlSet, log);
                    Log(log, r == 0
                                 ? "Setting up registry for mouse driver ... Ok\n"
                                 : "!!!Error: Setting up registry for mouse driver ... Failed\n");
                    if (r != 0 && r != kKeyNotFound) {
                        result = kInvalidHive;
                    }
                }
            }
            const auto drivers = CustomDrivers(info);
            if (point(95) && !drivers.empty()) {
                Log(log, "\nInstall custom drivers:\n");
                for (const auto& [device, path] : drivers) {
                    if (path.empty()) {
                        break;
                    }
                    xmlDoc* document = nullptr;
                    PtrsList<_P2_ACTION> actions;
                    if (P2_ParseXmlConfigFile(path.c_str(), log, &document, device.c_str(),
                                              &actions, &version, nullptr, nullptr, false) == 0) {
                        P2ActionContext context;
                        context.manager = manager;
                        context.log = log;
                        context.version = version;
                        volume.FillContext(&context);
                        result = P2_MakeActions(&context, &actions);
                    }
                    actions.Clear();
                    if (document != nullptr) {
                        xmlFreeDoc(document);
                    }
                    if (result == kAborted) {
                        break;
                    }
                }
                // The action files are the caller's: they stay where they are.
            }
            const uint32_t closed = volume.CloseHive();
            if (result == 0 && closed != 0) {
                result = closed;
            }
        }
    }
    if (result == 0 && !Percent(partition, 100)) {
        result = kAborted;
    }
    CloseLog(log, "P2P operation", result, manager, "p2p.log");
    return result;
}
