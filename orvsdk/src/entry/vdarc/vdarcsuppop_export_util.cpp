#include "entry/vdarc/vdarcsuppop_export_util.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_check.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/zodure.h"

namespace VD_ArcSuppOp {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInfoReachable = 1u << 0;
constexpr uint32_t kFlagDeduped = 1u << 19;
constexpr uint32_t kFlagLocked = 1u << 21;
constexpr uint32_t kFlagMounted = 3u << 22;  // this archive or a neighbour of its chain
constexpr uint32_t kWindowsFound = 1u << 16;
constexpr int32_t kMessageNoWindows = 796;

// What marks a folder as made by this program.
constexpr const char kMarker[] = ".orv-vdarc-folder";

}  // namespace

uint32_t ArchiveRefusal(CStubMan* manager, VD_Arc::VDArcListItem* archive, uint32_t allowBit,
                        uint32_t ownCode, CLogFile* log, bool windows, uint32_t* windowsVersion) {
    if (ArchiveUse::HeldHere(archive) && windowsVersion == nullptr && !windows) {
        // The outer run checked it before it took the lock.
        return 0;
    }
    auto info = std::make_unique<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO>();
    if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, info.get(), nullptr, nullptr, nullptr,
                                            nullptr) != 0) {
        return 0;
    }
    const uint32_t allowed = uint32_t(info->u8(info->kOffAllowed)) |
                             uint32_t(info->u8(info->kOffAllowed + 1)) << 8 |
                             uint32_t(info->u8(info->kOffAllowed + 2)) << 16;
    const uint32_t flags = info->u32(info->kOffFlags);
    const uint32_t version = info->u32(info->kOffWindowsFlags);
    if (windowsVersion != nullptr) {
        *windowsVersion = version;
    }
    if ((allowed & allowBit) != 0) {
        if (windows && ((version & kWindowsFound) == 0 || (version & 0xFF) == 0)) {
            const char* text = getMessage(kMessageNoWindows);
            VD_LOG_ERROR(log, "%s", text != nullptr ? text : "");
            return ORV_ERROR(kVdArcErrNotValidForOp);
        }
        return 0;
    }
    if ((allowed & kInfoReachable) == 0) {
        return ORV_ERROR(kArcErrPathNotAvailable);
    }
    if ((flags & kFlagLocked) != 0) {
        return ORV_ERROR(kVdArcErrInUse);
    }
    if ((flags & kFlagMounted) != 0) {
        return ORV_ERROR(kVdArcErrMounted);
    }
    if ((flags & kFlagDeduped) != 0) {
        return ORV_ERROR(kVdArcErrDeduped);
    }
    return ORV_ERROR(ownCode);
}

ProgressRun::ProgressRun(CStubMan* manager, uint32_t act) : m_manager(manager), m_act(act) {
    if (manager != nullptr && act != 0) {
        m_open = manager->OpenCloseProgress(true, &m_created, &m_enabled, &m_marked, &m_list, 0,
                                            act, false) == 0;
    }
}

void ProgressRun::Close(uint32_t result) {
    if (m_open) {
        m_open = false;
        m_manager->OpenCloseProgress(false, &m_created, &m_enabled, &m_marked, &m_list, result,
                                     m_act, false);
    }
}

uint32_t ConnectedDrives::Connect(const std::vector<_VIRTUAL_DRIVE_LOCATOR>& locators,
                                  uint32_t openFlags, const char* password, CLogFile* log,
                                  bool finalEmptyLine, bool logEachDrive) {
    if (m_manager == nullptr || !m_disks.empty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (locators.empty()) {
        return 0;
    }
    constexpr size_t kHead = _VIRTUAL_DRIVES_INFO::kOffLocations;
    std::vector<uint8_t> request(kHead + sizeof(_VIRTUAL_DRIVE_LOCATOR) * locators.size(), 0);
    std::memcpy(request.data(), &openFlags, 4);
    if (password != nullptr) {
        std::memcpy(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, password,
                    strnlen(password, 256));
    }
    const uint32_t count = uint32_t(locators.size());
    std::memcpy(request.data() + _VIRTUAL_DRIVES_INFO::kOffDisksNumber, &count, 4);
    for (size_t i = 0; i < locators.size(); ++i) {
        std::memcpy(request.data() + kHead + i * sizeof(_VIRTUAL_DRIVE_LOCATOR), locators[i].raw,
                    sizeof(_VIRTUAL_DRIVE_LOCATOR));
    }
    m_disks.assign(locators.size(), nullptr);
    const uint32_t r =
        VD_ArcSuppOp_ConnectVHDs(m_manager, reinterpret_cast<_VIRTUAL_DRIVES_INFO*>(request.data()),
                                 m_disks.data(), count, log, finalEmptyLine, logEachDrive);
    std::memset(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, 0, 257);
    return r;
}

uint32_t ConnectedDrives::Disconnect() {
    uint32_t r = 0;
    if (!m_disks.empty()) {
        r = m_manager->DisconnectVHDs(m_disks.data(), m_disks.size());
        m_disks.clear();
    }
    return r;
}

bool SafeItemName(const char* name) {
    if (name == nullptr || *name == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
            return false;
        }
    }
    return CStubMan::IsWin32ValidFileName(name, false);
}

std::string FolderOf(const char* path) {
    const std::string p = path != nullptr ? path : "";
    const size_t slash = p.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

bool DrivePathInFolder(const std::string& folder, const std::string& given, std::string* path) {
    std::string p = given;
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (p.empty() || p.back() == '/') {
        return false;
    }
    if (p[0] != '/') {
        p = folder + "/" + p;
    }
    if (p.compare(0, folder.size() + 1, folder + "/") != 0) {
        return false;
    }
    // No "." or ".." component below the folder.
    size_t at = folder.size() + 1;
    while (at <= p.size()) {
        const size_t end = std::min(p.find('/', at), p.size());
        const std::string part = p.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        at = end + 1;
    }
    *path = p;
    return true;
}

uint32_t MakeOwnFolder(const std::string& folder) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st) || !fs::exists(fs::path(folder) / kMarker, ec)) {
            return ORV_ERROR(api::kEngVDArcFolderNotOurs);
        }
        if (fs::remove_all(folder, ec) == static_cast<std::uintmax_t>(-1) || ec) {
            return ORV_ERROR(api::kEngCannotOpen);
        }
    }
    if (!fs::create_directory(folder, ec) || ec) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    std::ofstream marker(fs::path(folder) / kMarker);
    marker << "made by the virtual-drive archive tools\n";
    marker.close();
    if (!marker) {
        fs::remove_all(folder, ec);
        return ORV_ERROR(api::kEngCannotOpen);
    }
    return 0;
}

uint32_t MarkOwnFolder(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    std::ofstream marker(fs::path(folder) / kMarker);
    marker << "made by the virtual-drive archive tools\n";
    marker.close();
    return marker ? 0 : ORV_ERROR(api::kEngCannotOpen);
}

uint32_t RemoveOwnFolder(const std::string& folder) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (!fs::exists(st)) {
        return 0;
    }
    if (!fs::is_directory(st) || !fs::exists(fs::path(folder) / kMarker, ec)) {
        return ORV_ERROR(api::kEngVDArcFolderNotOurs);
    }
    if (fs::remove_all(folder, ec) == static_cast<std::uintmax_t>(-1) || ec) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    return 0;
}

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

namespace {

using VM = _VIRTUAL_MACHINE_CREATE_CONFIG;
constexpr uint32_t kDeviceDisk = 128;

uint32_t Load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

}  // namespace

uint32_t MachineDisks(const uint8_t* description, size_t length, std::vector<MachineDisk>* disks,
                      CLogFile* log) {
    constexpr size_t kHead = VM::kMachineBase;
    if (description == nullptr || disks == nullptr || length < kHead) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint64_t devices = Load32(description + VM::kMachineDeviceCount);
    const uint64_t deviceAt = kHead + uint64_t(Load32(description + VM::kMachineDeviceOffset));
    const uint64_t strings = Load32(description + 20);
    const uint64_t stringsAt = kHead + uint64_t(Load32(description + VM::kMachineStringsOffset));
    if (deviceAt + devices * VM::kDeviceSize > length || stringsAt > length) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The strings, each within the description and ended by its NUL.
    std::vector<std::string> texts;
    uint64_t at = stringsAt;
    for (uint64_t i = 0; i < strings; ++i) {
        if (at + 4 > length) {
            return ORV_ERROR(api::kEngBadParam);
        }
        const uint32_t n = Load32(description + at);
        at += 4;
        if (n == 0 || at + n > length || description[at + n - 1] != 0) {
            return ORV_ERROR(api::kEngBadParam);
        }
        texts.emplace_back(reinterpret_cast<const char*>(description + at));
        at += n;
    }
    disks->clear();
    for (uint32_t i = 0; i < devices; ++i) {
        const uint8_t* d = description + deviceAt + uint64_t(i) * VM::kDeviceSize;
        if (Load32(d + VM::kDeviceType) != kDeviceDisk) {
            continue;
        }
        const uint32_t index = Load32(d + VM::kDeviceFileIndex);
        if (index >= texts.size() || texts[index].empty()) {
            const uint32_t r = ORV_ERROR(api::kEngBadParam);
            VD_LOG_FAILED(log, r, "Virtual hard disk name of device %u is empty", i);
            return r;
        }
        MachineDisk disk;
        disk.device = i;
        disk.path = texts[index];
        std::memcpy(&disk.capacity, d + VM::kDeviceCapacity, 8);
        disks->push_back(disk);
    }
    if (disks->empty()) {
        const uint32_t r = ORV_ERROR(api::kEngBadParam);
        VD_LOG_FAILED(log, r, "Virtual hard disks is absent");
        return r;
    }
    return 0;
}

uint32_t MachineAdjustInfo(CStubMan* manager, uint32_t application, uint32_t version,
                           uint32_t format, const uint8_t* description, size_t length,
                           _ADJUST_OS_INFO* out, CLogFile* log) {
    constexpr size_t kHead = 57;
    std::vector<uint8_t> request(kHead + length, 0);
    std::memcpy(request.data(), &application, 4);
    std::memcpy(request.data() + 4, &version, 4);
    std::memcpy(request.data() + 8, &format, 4);
    const uint32_t offset = kHead;
    std::memcpy(request.data() + 12, &offset, 4);
    std::memcpy(request.data() + kHead, description, length);
    const uint32_t r = manager->ActCodes(809, request.data(), request.size());
    if (r != 0) {
        VD_LOG_FAILED(log, r, "Get p2v adjust info");
        return r;
    }
    out->set_u32(_ADJUST_OS_INFO::kOffCode, application);
    out->set_u32(_ADJUST_OS_INFO::kOffVmHardwareMask, Load32(request.data() + 16));
    std::memcpy(out->raw + _ADJUST_OS_INFO::kOffVmHardwareValues, request.data() + 20, 32);
    out->set_u32(_ADJUST_OS_INFO::kOffVmHardwareValues + 32, Load32(request.data() + 52));
    return 0;
}

uint32_t WriteMachineConfig(CStubMan* manager, uint32_t configFlags, uint32_t application,
                            uint32_t version, uint32_t format, const _STUB_FILE_INFO& folder,
                            const uint8_t* description, size_t length, bool bootTest,
                            std::string* written, CLogFile* log) {
    std::vector<uint8_t> request(sizeof(VM) + length, 0);
    auto* vm = reinterpret_cast<VM*>(request.data());
    vm->set_u32(VM::kOffConfigFlags, configFlags);
    vm->set_u32(VM::kOffApplicationCode, application);
    vm->set_u32(VM::kOffVersionCode, version);
    vm->set_u32(VM::kOffFormat, format);
    vm->set_u32(VM::kOffMachineOffset, uint32_t(sizeof(VM)));
    _STUB_FILE_INFO where = folder;
    const size_t n = strnlen(where.path, sizeof where.path);
    if (n == 0 || (where.path[n - 1] != '/' && where.path[n - 1] != '\\')) {
        if (n + 1 >= sizeof where.path) {
            return ORV_ERROR(api::kEngBadParam);
        }
        where.path[n] = '/';
        where.path[n + 1] = '\0';
    }
    std::memcpy(request.data() + VM::kOffVozdPartition, &where, sizeof where);
    std::memcpy(request.data() + sizeof(VM), description, length);
    const uint32_t r = manager->CreateVMConfig(request.data(), request.size(), 0, bootTest ? 1 : 0);
    if (r != 0) {
        VD_LOG_FAILED(log, r, "Create VM config");
        return r;
    }
    const char* path = reinterpret_cast<const char*>(request.data() + 4);
    *written = std::string(path, strnlen(path, VM::kOffApplicationCode - 4));
    VD_ArcSuppOp_LogOk(log, "Create VM config - '%s'", written->c_str());
    return 0;
}

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

namespace {

constexpr MachineHypervisor kHypervisors[] = {
    {3, 3, 1, 7, 1, 4},
    {8, 8, 512, 2, 64, 8},
};
constexpr uint32_t kNoParent = 0xFFFFFFFF;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

}  // namespace

const MachineHypervisor* MachineHypervisorOf(uint32_t type) {
    for (const MachineHypervisor& h : kHypervisors) {
        if (h.type == type) {
            return &h;
        }
    }
    return nullptr;
}

uint32_t OsCodeOf(uint32_t version) {
    const bool variant = (version & (1u << 18)) != 0;
    switch (version & 0xFF) {
        case 4:
            return 1;
        case 5:
            return variant ? 8 : 4;
        case 6:
            return variant ? 32 : 16;
        case 7:
            return variant ? 128 : 64;
        case 8:
            return variant ? 0x800 : 0x400;
        case 9:
            return variant ? 0x4000 : 0x2000;
        case 10:
            return variant ? 0x20000 : 0x10000;
        default:
            return variant ? 0x100000 : 0x80000;
    }
}

std::vector<uint8_t> BuildMachineDescription(const MachineHypervisor& h, uint32_t osCode, bool uefi,
                                             const std::vector<MachineDrive>& drives,
                                             const std::string& name, bool lengthFirst) {
    const uint32_t devices = uint32_t(drives.size()) + 3;
    std::vector<uint8_t> strings;
    for (const MachineDrive& d : drives) {
        const uint32_t n = uint32_t(d.path.size() + 1);
        const size_t at = strings.size();
        strings.resize(at + 4 + n, 0);
        std::memcpy(strings.data() + at, &n, 4);
        std::memcpy(strings.data() + at + 4, d.path.c_str(), d.path.size());
    }
    const size_t head = VM::kMachineBase;
    const size_t table = size_t(VM::kDeviceSize) * devices;
    std::vector<uint8_t> b(head + table + strings.size() + 1 + name.size() + 1, 0);
    if (lengthFirst) {
        Put32(b, 0, uint32_t(b.size()));
    }
    Put32(b, VM::kMachineOperatingSystem, osCode);
    Put32(b, VM::kMachineBootMode, uefi ? 1 : 2);
    Put32(b, VM::kMachineDeviceCount, devices);
    Put32(b, VM::kMachineDeviceOffset, 0);
    Put32(b, 20, uint32_t(drives.size()));
    Put32(b, VM::kMachineStringsOffset, uint32_t(table));
    Put32(b, VM::kMachineNameOffset, uint32_t(strings.size() + table + 1));
    auto device = [&](uint32_t i, uint32_t type, uint32_t subtype, uint32_t parent, uint32_t value,
                      uint32_t string, uint64_t capacity) {
        const size_t at = head + size_t(VM::kDeviceSize) * i;
        Put32(b, at + VM::kDeviceType, type);
        Put32(b, at + VM::kDeviceSubtype, subtype);
        Put32(b, at + VM::kDeviceParentIndex, parent);
        Put32(b, at + VM::kDeviceValue, value);
        Put32(b, at + VM::kDeviceFileIndex, string);
        std::memcpy(b.data() + at + VM::kDeviceCapacity, &capacity, 8);
    };
    uint32_t i = 0;
    device(i++, h.controllerType, 1, kNoParent, 0, 0, 0);
    for (uint32_t d = 0; d < drives.size(); ++d) {
        device(i++, kDeviceDisk, 0, 0, h.type, d, drives[d].size);
    }
    device(i++, 1, 1, kNoParent, 1, 0, 0);
    device(i++, 2, 0, kNoParent, 768, 0, 0);
    if (!strings.empty()) {
        std::memcpy(b.data() + head + table, strings.data(), strings.size());
    }
    std::memcpy(b.data() + head + table + strings.size() + 1, name.c_str(), name.size());
    return b;
}

}  // namespace VD_ArcSuppOp

namespace VD_ArcSuppOp {

namespace {

// The archives this process's runs hold, by VD GUID, with their depth.
std::map<uint64_t, unsigned>& Held() {
    static std::map<uint64_t, unsigned> held;
    return held;
}

}  // namespace

bool ArchiveUse::HeldHere(const VD_Arc::VDArcListItem* archive) {
    if (archive == nullptr || archive->descriptor == nullptr) {
        return false;
    }
    const uint64_t key = archive->descriptor->self.guid;  // packed in the descriptor
    return Held().count(key) != 0;
}

uint32_t ArchiveUse::Take(VD_Arc::VDArcListItem* archive, CLogFile* log) {
    if (archive == nullptr || archive->descriptor == nullptr || m_counted) {
        return 0;
    }
    m_key = archive->descriptor->self.guid;
    const _STUB_FILE_INFO& index = archive->selector.location;
    m_index.assign(index.path, strnlen(index.path, sizeof index.path));
    if (Held().count(m_key) == 0) {
        unsigned error = 0;
        const VD_Arc::_VDGuid key = m_key;
        m_taken = VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, m_index.c_str(), log,
                                                                        true, false, &error);
        if (!m_taken && error != 0) {
            return error;
        }
    }
    ++Held()[m_key];
    m_counted = true;
    return 0;
}

void ArchiveUse::Release() {
    if (!m_counted) {
        return;
    }
    m_counted = false;
    auto it = Held().find(m_key);
    if (it != Held().end() && --it->second == 0) {
        Held().erase(it);
    }
    if (m_taken) {
        m_taken = false;
        unsigned error = 0;
        const VD_Arc::_VDGuid key = m_key;
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, m_index.c_str(), nullptr, false,
                                                              false, &error);
    }
}

}  // namespace VD_ArcSuppOp
