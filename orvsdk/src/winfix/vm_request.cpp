/*
 * Turns a flat request record into a virtual machine's configuration file through a writer object
 * chosen by format. VrdVm_CreateVMCfg checks the record's size and hands it to Build, which
 * resolves the target folder, copies the devices into a list, completes and corrects the IDE
 * layout, and then drives the writer: format and machine settings first, devices parent by parent,
 * Save last. Answers go back into the same record, as a flag for an existing folder and the text
 * that Save fills in. Writer errors leave through VrdVm_MapWriterError, and two small functions
 * convert between a target's version index and its hardware version.
 */
#include "winfix/vm_request.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/services.h"
#include "stub1/engine_services.h"
#include "stub1/p2v/p2v_tables.h"
#include "stub1/vhd/drive_address.h"
#include "vm/src/base/vmbase.h"

namespace {

using Rec = _VIRTUAL_MACHINE_CREATE_CONFIG;

constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kNoMemory = api::kEngNoMemory;
constexpr uint32_t kCannotOpen = api::kEngCannotOpen;
// Marks an absent value in the record: no parent, no file string or no machine name. As a parent
// it also means that the device hangs directly on the machine.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The kinds are single bits, but Build compares them for equality, so an entry with two bits set,
// such as 12, matches no case and is refused with kBadParam.
constexpr uint32_t kKindProcessor = 1;
constexpr uint32_t kKindMemory = 2;
constexpr uint32_t kKindIde = 4;
constexpr uint32_t kKindScsi = 8;
constexpr uint32_t kKindSata = 16;
constexpr uint32_t kKindNetwork = 32;
constexpr uint32_t kKindFloppy = 64;
constexpr uint32_t kKindDisk = 128;
constexpr uint32_t kKindCdrom = 256;

// Indexed by the version code when the target is 1, in step with the two tables below. Indices 3,
// 4 and 5 share hardware version 7, so the way back in HW2Target cannot tell them apart.
constexpr uint32_t kHwVersions[9] = {3, 4, 6, 7, 7, 7, 9, 10, 11};
constexpr uint32_t kVmxConfigVersions[9] = {7, 8, 8, 8, 8, 8, 8, 8, 8};
// Guest-OS bits a VMware version cannot take.
constexpr uint32_t kVmxUnsupported[9] = {0x3FFFE8, 0x3FFC00, 0x3FFC00, 0x3FFC00, 0x3FE000,
                                         0x3FE000, 0,        0,        0};

// The copy through memcpy allows any alignment, as offsets inside the record come from the record
// itself. Nothing is checked here: the caller must know that the four bytes lie inside.
uint32_t Load32(const uint8_t* p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p + at, 4);
    return v;
}

uint64_t Load64(const uint8_t* p, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, p + at, 8);
    return v;
}

// One entry of the record, followed by what Build works out for the writer. The parent is an index
// into Build's list and not a writer id; writerId holds the id that CreateDevice gives back.
// Processor and memory entries keep hasClass false, since they become machine settings and not
// devices. The children count is kept for IDE controllers alone.
struct Device {
    uint32_t kind = 0;
    uint32_t subtype = 0;
    uint32_t parent = kNone;
    uint32_t value = 0;
    uint32_t stringIndex = kNone;
    uint64_t size = 0;
    uint8_t identity[16] = {};
    // The writer's side.
    bool hasClass = false;
    VM::DeviceInfo info{};
    std::string path;
    uint32_t writerId = 0;
    bool created = false;
    uint32_t children = 0;
};

// The record as far as the act's length reaches.
class Reader {
public:
    Reader(const uint8_t* base, size_t length) : m_p(base), m_n(length) {}

    // Comparing size with the room left, instead of adding it to the offset, keeps the sum from
    // wrapping. With a length of 100, offset 90 and size 20 fail because 20 is more than 10.
    bool Fits(uint64_t at, uint64_t size) const { return at <= m_n && size <= m_n - at; }
    // A NUL-terminated text starting at `at`, wholly inside.
    bool Text(uint64_t at, const char** out) const {
        if (at >= m_n) {
            return false;
        }
        const void* nul = std::memchr(m_p + at, '\0', m_n - at);
        if (nul == nullptr) {
            return false;
        }
        *out = reinterpret_cast<const char*>(m_p + at);
        return true;
    }
    const uint8_t* At(uint64_t at) const { return m_p + at; }

private:
    const uint8_t* m_p;
    size_t m_n;
};

// The text of entry `index` of the string table: entries of a u32 length
// and that many bytes, one after the other, as the action log reads them; a
// NUL inside ends the text, so a length that counts a terminator reads
// alike.
bool StringEntry(const Reader& r, uint64_t table, uint32_t index, std::string* out) {
    // Entries have no fixed size, so the walk starts at the table's first entry each time. An
    // entry of length 5 at offset T puts the next one at T + 9. No entry count is at hand, so the
    // record's end is what stops a search for an index that is too high.
    uint64_t at = table;
    for (uint32_t i = 0;; ++i) {
        if (!r.Fits(at, 4)) {
            return false;
        }
        const uint32_t n = Load32(r.At(0), at);
        if (!r.Fits(at + 4, n)) {
            return false;
        }
        if (i == index) {
            const char* text = reinterpret_cast<const char*>(r.At(at + 4));
            out->assign(text, strnlen(text, n));
            // An empty entry counts as a failure, and Build then refuses the whole record.
            return !out->empty();
        }
        at += 4 + uint64_t(n);
    }
}

// This and the next three converters give unlisted values a default instead of an error, so a
// subtype of 0 yields a PIIX3 controller here.
uint32_t IdeSubtype(uint32_t s) {
    return s == 4 ? VM::kSubIDEICH6 : s == 2 ? VM::kSubIDEPIIX4 : VM::kSubIDEPIIX3;
}

uint32_t ScsiSubtype(uint32_t s) {
    switch (s) {
        case 8:
            return VM::kSubSCSIParavirtual;
        case 4:
            return VM::kSubSCSILsiLogicSAS;
        case 2:
            return VM::kSubSCSILsiLogic;
        default:
            return VM::kSubSCSIBusLogic;
    }
}

uint32_t NetSubtype(uint32_t s) {
    switch (s) {
        case 1:
            return VM::kSubNetVlance;
        case 2:
            return VM::kSubNetVmxnet;
        case 4:
            return VM::kSubNetE1000;
        case 16:
            return VM::kSubNetE10000;
        default:
            return VM::kSubNetPCNet32;
    }
}

uint32_t NetConnection(uint32_t v) {
    switch (v) {
        case 1:
            return VM::kConnBridged;
        case 2:
            return VM::kConnHostOnly;
        case 4:
            return VM::kConnNAT;
        default:
            return VM::kConnNone;
    }
}

// Picks the disk's file type. Value 3 depends on the target too: target 4 gets the stream form and
// other targets the sparse one.
uint32_t DiskBus(uint32_t value, uint32_t target) {
    switch (value) {
        case 3:
            return target == 4 ? VM::kDiskVMDKStream : VM::kDiskVMDKSparse;
        case 6:
            return VM::kDiskVDI;
        case 4:
            return VM::kDiskVHD;
        default:
            return VM::kDiskVMDKSparse;
    }
}

// Backslashes made slashes except a leading double one, one trailing slash.
std::string NormalizeFolder(const char* text) {
    std::string s(text);
    for (size_t i = 0; i < s.size(); ++i) {
        // The first two backslashes stay only when both are there: \\host\vm becomes \\host/vm/,
        // while \vm becomes /vm/. Empty text ends up as a single slash.
        if (s[i] == '\\' && !(i < 2 && s.size() >= 2 && s[0] == '\\' && s[1] == '\\')) {
            s[i] = '/';
        }
    }
    if (s.empty() || s.back() != '/') {
        s += '/';
    }
    return s;
}

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '/' || c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is added even when empty, so the result has at least one element.
    // VrdVm_RelativePath relies on this for its pop_back and its size() - 1. "C:/vm/" gives "C:",
    // "vm" and "".
    parts.push_back(cur);
    return parts;
}

// The meaning of the words depends on the format, and combinations without a case leave them zero.
// For VMX, target 1 with index 2 gives 8 and 6 from the tables. For OVF the first word is the
// extra value that P2V_ConvertFormat supplied.
VM::VMFormatInfo FormatInfo(uint32_t type, uint32_t target, uint32_t index, uint32_t extra,
                            uint32_t cpuFlags) {
    VM::VMFormatInfo f{};
    switch (type) {
        case VM::kFormatVMX:
            if (target == 2) {
                f.words[0] = 8;
                f.words[1] = 7;
            } else if (target == 1 && index < 9) {
                f.words[0] = kVmxConfigVersions[index];
                f.words[1] = kHwVersions[index];
            }
            break;
        case VM::kFormatVMC:
            if (target == 16) {
                f.words[0] = 3;
            } else if (target == 8) {
                f.words[0] = index != 0 ? 2 : 1;
            }
            break;
        case VM::kFormatOVF:
            f.words[0] = extra;
            if (target == 4 && index == 1) {
                f.words[1] = 1;
                f.words[2] = 3;
            } else if (target == 4 && index == 0) {
                f.words[2] = 2;
            } else if (target == 256) {
                f.words[2] = 1;
            }
            break;
        case VM::kFormatHyperV:
            f.words[0] = index == 2 ? 3 : index == 1 ? 2 : index == 0 ? 1 : 0;
            break;
        case VM::kFormatExp: {
            // A fresh identifier: the clock in the first half, random bytes
            // in the second so that two calls in one tick still differ.
            const uint64_t now = uint64_t(std::chrono::system_clock::now().time_since_epoch() /
                                          std::chrono::nanoseconds(1));
            uint8_t random[16];
            StubGetNewGUID(random);
            std::memcpy(f.words, &now, 8);
            std::memcpy(reinterpret_cast<uint8_t*>(f.words) + 8, random + 8, 8);
            break;
        }
        case VM::kFormatVBox:
            f.words[0] = (cpuFlags & 4) != 0 ? 3 : 1;
            break;
        default:
            break;
    }
    return f;
}

// The writer's OS value of the description's OS bit; 0 when none is set.
uint32_t GuestOs(uint32_t bits, uint32_t target, uint32_t index) {
    // Exactly one bit may be set, up to bit 21, as bits & (bits - 1) is zero for a power of two.
    // Otherwise the result is 0 and Build skips SetOS, leaving the rest of the configuration to go
    // ahead.
    if (bits == 0 || (bits & (bits - 1)) != 0 || bits > 0x200000) {
        return 0;
    }
    if (target == 1 && index < 9 && (bits & kVmxUnsupported[index]) != 0) {
        return 0;
    }
    // The value is the bit's position plus one: 0x200 is bit 9, so the loop stops at 10.
    uint32_t os = 1;
    while ((bits >> (os - 1)) != 1) {
        ++os;
    }
    // This target and index take a coarser choice: the listed values above 8 fold into 7 or 8, so
    // 10 becomes 8 and 9 becomes 7. Value 16 and those up to 8 pass unchanged.
    if (target == 4 && index == 0) {
        switch (os) {
            case 10:
            case 12:
            case 13:
            case 15:
            case 18:
            case 19:
            case 21:
            case 22:
                return 8;
            case 9:
            case 11:
            case 14:
            case 17:
            case 20:
                return 7;
            default:
                break;
        }
    }
    return os;
}

struct Services {
    api::ILog* log = nullptr;
    api::IMemoryManager* memory = nullptr;
    api::IFileIo* files = nullptr;
};

Services FindServices() {
    Services s;
    auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    if (registry != nullptr) {
        s.log = registry->Query<api::ILog>(api::kSvcLog);
        s.memory = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
        s.files = registry->Query<api::IFileIo>(api::kSvcFileIo);
    }
    // The engine's own file service stands in when there is no registry or it offers none. The
    // memory manager has no such substitute, and Build stops without it; a null log is passed on
    // to the writer as it is.
    if (s.files == nullptr) {
        s.files = GetEngineFileService();
    }
    return s;
}

// Releases the writer on every way out.
struct WriterHolder {
    VM::VMConfig* config = nullptr;
    ~WriterHolder() {
        if (config != nullptr) {
            config->Release();
        }
    }
};

uint32_t Build(uint8_t* rec, size_t length, bool testOnly, bool noCdrom) {
    const Reader r(rec, length);
    // Cleared before the first check, so that a request that fails early does not keep the flag of
    // a previous run.
    std::memset(rec + Rec::kOffConfigFlags, 0, 4);

    // The target folder.
    _STUB_FILE_INFO folderInfo;
    std::memcpy(&folderInfo, rec + Rec::kOffVozdPartition, sizeof folderInfo);
    // The path must be non-empty and terminated within its field before it is used as a C string.
    if (folderInfo.path[0] == '\0' ||
        std::memchr(folderInfo.path, '\0', sizeof folderInfo.path) == nullptr) {
        return kBadParam;
    }
    char* address = nullptr;
    uint32_t e = CreateAddressFromSFI(&folderInfo, &address);
    if (e != 0) {
        return e;
    }
    // The address is copied into a string and freed at once, so the many returns below need not
    // release it.
    std::string folderAddress(address);
    std::free(address);
    const Services svc = FindServices();
    if (svc.memory == nullptr) {
        return kNoMemory;
    }
    if (svc.files == nullptr) {
        return kCannotOpen;
    }
    int exists = 0;
    e = svc.files->Exists(folderAddress.c_str(), &exists);
    if (e != 0) {
        return e;
    }
    // A folder that already exists is reported to the caller through the flag and does not stop
    // the work.
    if (exists != 0) {
        const uint32_t flags = 1;
        std::memcpy(rec + Rec::kOffConfigFlags, &flags, 4);
    }

    // The format.
    const uint32_t target = Load32(rec, Rec::kOffApplicationCode);
    const uint32_t index = Load32(rec, Rec::kOffVersionCode);
    uint32_t extra = 0;
    const uint32_t type = P2V_ConvertFormat(Load32(rec, Rec::kOffFormat), &extra);
    if (type == 0) {
        return kBadParam;
    }

    // The machine description and its devices, all inside the record.
    const uint64_t machine = Load32(rec, Rec::kOffMachineOffset);
    if (!r.Fits(machine, Rec::kMachineBase)) {
        return kBadParam;
    }
    // The machine offset counts from the start of the record, while the device, string and name
    // offsets count from the end of the machine header. The sums are made in 64 bits, so two
    // 32-bit offsets cannot wrap.
    const uint64_t base = machine + Rec::kMachineBase;
    const uint32_t osBits = Load32(rec, machine + Rec::kMachineOperatingSystem);
    const uint32_t bootFlags = Load32(rec, machine + Rec::kMachineBootMode);
    const uint32_t count = Load32(rec, machine + Rec::kMachineDeviceCount);
    const uint64_t devices = base + Load32(rec, machine + Rec::kMachineDeviceOffset);
    const uint64_t strings = base + Load32(rec, machine + Rec::kMachineStringsOffset);
    const uint32_t nameOffset = Load32(rec, machine + Rec::kMachineNameOffset);
    // Besides keeping the device reads inside the record, this bounds the count, and with it the
    // size of the list allocated below.
    if (count == 0 || !r.Fits(devices, uint64_t(count) * Rec::kDeviceSize)) {
        return kBadParam;
    }
    const char* name = nullptr;
    if (nameOffset != kNone && !r.Text(base + nameOffset, &name)) {
        return kBadParam;
    }

    // Folder text: the path on the host, or the object address of a folder
    // on a partition of the model.
    const std::string folder =
        NormalizeFolder(folderInfo.isVozdPath != 0 ? folderAddress.c_str() : folderInfo.path);

    std::vector<Device> list(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = devices + uint64_t(i) * Rec::kDeviceSize;
        Device& d = list[i];
        d.kind = Load32(rec, at + Rec::kDeviceType);
        d.subtype = Load32(rec, at + Rec::kDeviceSubtype);
        d.parent = Load32(rec, at + Rec::kDeviceParentIndex);
        d.value = Load32(rec, at + Rec::kDeviceValue);
        d.stringIndex = Load32(rec, at + Rec::kDeviceFileIndex);
        d.size = Load64(rec, at + Rec::kDeviceCapacity);
        std::memcpy(d.identity, rec + at + Rec::kDeviceGuid, 16);
        // Checked here because the loops below use the parent as an index without looking again.
        // Parents that form a loop pass this test and are caught when the devices are created.
        if (d.parent != kNone && d.parent >= count) {
            return kBadParam;
        }
    }

    // Enough IDE controllers for what hangs on them and a CD-ROM.
    const uint32_t capacity = type == VM::kFormatVBox ? 4 : 2;
    uint32_t ideCount = 0;
    uint32_t attached = 0;
    uint32_t lastIdeSubtype = 0;
    bool hasCdrom = false;
    for (const Device& d : list) {
        if (d.kind == kKindIde) {
            ++ideCount;
            lastIdeSubtype = d.subtype;
        }
        if (d.kind == kKindCdrom) {
            hasCdrom = true;
        }
        if (d.parent != kNone && list[d.parent].kind == kKindIde) {
            ++attached;
        }
    }
    // Rounds up, with one place added for a CD-ROM when the record has none. Three attached
    // devices, no CD-ROM and two places per controller give (3 + 1 + 1) / 2 = 2. With nothing
    // attached the result is still 1.
    const uint32_t needed = (attached + (hasCdrom ? 0 : 1) + capacity - 1) / capacity;
    for (uint32_t i = ideCount; i < needed; ++i) {
        Device d;
        d.kind = kKindIde;
        d.subtype = lastIdeSubtype;
        // New controllers go to the end, so the parent indices taken from the record stay valid.
        // They copy the subtype of the last IDE controller listed, or 0 if there was none.
        list.push_back(d);
    }

    // These stay 0 when the record has no such entry, and a later entry of the same kind replaces
    // an earlier one.
    uint32_t cpuFlags = 0;
    uint32_t cpuCount = 0;
    uint32_t memorySize = 0;
    for (Device& d : list) {
        VM::DeviceInfo& info = d.info;
        switch (d.kind) {
            case kKindProcessor:
                cpuFlags = d.subtype;
                cpuCount = d.value;
                continue;
            case kKindMemory:
                memorySize = d.value;
                continue;
            case kKindIde:
                info.type = VM::kDevIDEController;
                info.subType = IdeSubtype(d.subtype);
                break;
            case kKindScsi:
                info.type = VM::kDevSCSIController;
                info.subType = ScsiSubtype(d.subtype);
                break;
            case kKindSata:
                info.type = VM::kDevSATAController;
                info.subType = VM::kSubSATAAHCI;
                break;
            case kKindNetwork:
                info.type = VM::kDevNetwork;
                info.subType = NetSubtype(d.subtype);
                info.connectionType = NetConnection(d.value);
                break;
            case kKindFloppy:
                info.type = VM::kDevFloppy;
                info.subType = d.subtype == 1 ? uint32_t{VM::kSubFloppyI82078} : 0u;
                break;
            case kKindDisk: {
                info.type = VM::kDevHardDisk;
                info.diskType = DiskBus(d.value, target);
                constexpr uint64_t kGrain = 64 * 1024;
                // Refuses sizes that would wrap when rounded up to the 64 KiB grain. A size of
                // 100000 becomes 131072, two grains, and an exact multiple stays as it is.
                if (d.size > UINT64_MAX - (kGrain - 1)) {
                    return kBadParam;
                }
                info.capacity = (d.size + kGrain - 1) / kGrain * kGrain;
                std::memcpy(&info.diskId, d.identity, 16);
                if (d.stringIndex != kNone) {
                    std::string file;
                    if (!StringEntry(r, strings, d.stringIndex, &file)) {
                        return kBadParam;
                    }
                    d.path = type == VM::kFormatHyperV ? file : VrdVm_RelativePath(folder, file);
                }
                break;
            }
            case kKindCdrom:
                info.type = VM::kDevCDROM;
                break;
            default:
                return kBadParam;
        }
        d.hasClass = true;
    }

    // Parents: a full IDE controller hands its device on to the next one
    // with room.
    auto ideWithRoom = [&](size_t from) -> uint32_t {
        // Room is judged by the children counted so far, so the result depends on the devices
        // already placed.
        for (size_t k = from; k < list.size(); ++k) {
            if (list[k].kind == kKindIde && list[k].children < capacity) {
                return uint32_t(k);
            }
        }
        return kNone;
    };
    // Devices are placed in list order, so the earlier ones keep their controller. With two
    // places, a third device on controller 0 moves to the next IDE controller after it, and the
    // search starts over from the front if none there has room.
    for (Device& d : list) {
        if (d.parent == kNone || list[d.parent].kind != kKindIde) {
            continue;
        }
        if (list[d.parent].children >= capacity) {
            uint32_t next = ideWithRoom(d.parent + 1);
            if (next == kNone) {
                next = ideWithRoom(0);
            }
            if (next == kNone) {
                return 0x12022;
            }
            d.parent = next;
        }
        ++list[d.parent].children;
    }
    if (!noCdrom && !hasCdrom) {
        const uint32_t host = ideWithRoom(0);
        if (host == kNone) {
            return 0x12022;
        }
        Device cd;
        cd.kind = kKindCdrom;
        cd.parent = host;
        cd.hasClass = true;
        cd.info.type = VM::kDevCDROM;
        // The host is kept as an index because push_back may move the list's elements.
        list.push_back(cd);
        ++list[host].children;
    }

    // Declared after the list and the folder, so it is destroyed before them: the writer is
    // released while the strings handed to it still exist.
    WriterHolder writer;
    e = VM::CreateConfig(svc.log, svc.memory, svc.files, type, &writer.config);
    if (e != 0) {
        return VrdVm_MapWriterError(e);
    }
    VM::VMConfig* w = writer.config;
    VM::VMFormatInfo format = FormatInfo(type, target, index, extra, cpuFlags);
    // The chain stops at the first call that fails, with its code in e. The name is null here when
    // the record gives no name offset.
    if ((e = w->SetFormatInfo(&format)) != 0 || (e = w->SetName(name)) != 0 ||
        (e = w->SetProcessorsNumber(cpuCount)) != 0 || (e = w->SetMemorySize(memorySize)) != 0 ||
        (e = w->EnableEFI((bootFlags & 1) != 0)) != 0) {
        return VrdVm_MapWriterError(e);
    }
    const uint32_t os = GuestOs(osBits, target, index);
    if (os != 0 && (e = w->SetOS(static_cast<VM::VMOS>(os))) != 0) {
        return VrdVm_MapWriterError(e);
    }

    // Parents before children, pass by pass.
    for (;;) {
        // Only devices created in an earlier pass count as parents. For a disk on a controller,
        // pass one creates the controller, pass two the disk, and pass three finds nothing pending
        // and ends the loop.
        std::vector<bool> before;
        bool pending = false;
        bool progress = false;
        for (const Device& d : list) {
            before.push_back(d.created);
        }
        for (size_t k = 0; k < list.size(); ++k) {
            Device& d = list[k];
            if (!d.hasClass || d.created) {
                continue;
            }
            pending = true;
            uint32_t parentId = 0;
            if (d.parent != kNone) {
                if (!before[d.parent]) {
                    continue;
                }
                parentId = list[d.parent].writerId;
            }
            // Taken only now, when the list no longer grows: moving a Device can move the
            // characters of a short string and leave an earlier pointer dangling.
            d.info.path = d.path.empty() ? nullptr : d.path.c_str();
            if ((e = w->CreateDevice(parentId, &d.info, &d.writerId)) != 0) {
                return VrdVm_MapWriterError(e);
            }
            d.created = true;
            progress = true;
        }
        if (!pending) {
            break;
        }
        // A full pass without a new device means that the remaining parents can never appear: they
        // form a loop, or lead to a processor or memory entry, which is not created as a device.
        if (!progress) {
            return kBadParam;
        }
    }

    // A test run goes through the same checks and creates the devices in the writer, but saves
    // nothing and leaves the text at offset 4 untouched.
    if (!testOnly) {
        char* out = reinterpret_cast<char*>(rec + 4);
        if ((e = w->Save(folder.c_str(), out, 1023)) != 0) {
            return VrdVm_MapWriterError(e);
        }
        out[1023] = '\0';
    }
    return 0;
}

}  // namespace

uint32_t VrdVm_MapWriterError(uint32_t code) {
    // Codes outside the writer's range, which differs only in the low byte, pass through
    // unchanged, and so does 0. Codes inside it without a case become 0x10022. The result 0x12022
    // is also what Build returns when no IDE controller has room.
    if ((code & 0xFFFFFF00u) != 0xA0000B00u) {
        return code;
    }
    switch (code) {
        case 0xA0000B01:
            return kNoMemory;
        case 0xA0000B02:
            return kBadParam;
        case 0xA0000B07:
            return 0x12022;
        case 0xA0000B30:
            return 0x10063;
        case 0xA0000B31:
            return 0x10062;
        case 0xA0000B33:
            return kCannotOpen;
        default:
            return 0x10022;
    }
}

// Drops the leading folders both paths share, climbs out of the rest and descends to the file.
// From C:/vm/a/ to C:/vm/b/d.vmdk, two parts match, one is climbed, and the result is ..\b\d.vmdk.
// Parts are compared exactly, including case.
std::string VrdVm_RelativePath(const std::string& folder, const std::string& path) {
    std::vector<std::string> dirs = Split(folder);
    dirs.pop_back();  // what follows the folder's trailing slash
    std::vector<std::string> parts = Split(path);
    // The file name is left out of the comparison, so a folder of the same name cannot swallow it.
    const size_t pathDirs = parts.size() - 1;
    size_t common = 0;
    while (common < dirs.size() && common < pathDirs && dirs[common] == parts[common]) {
        ++common;
    }
    std::string out;
    if (common == 0 && !dirs.empty()) {
        // Another drive or share, or a path of its own: kept as it is.
        out = path;
        for (char& c : out) {
            c = c == '/' ? '\\' : c;
        }
        return out;
    }
    for (size_t i = common; i < dirs.size(); ++i) {
        out += "..\\";
    }
    for (size_t i = common; i < parts.size(); ++i) {
        out += parts[i];
        if (i + 1 < parts.size()) {
            out += '\\';
        }
    }
    return out;
}

// Gives 0, both as the result and in hardware, for a target other than 1 or an index beyond the
// table.
uint32_t Target2HW(uint32_t target, uint32_t index, uint32_t& hardware) {
    hardware = target == 1 && index < 9 ? kHwVersions[index] : 0;
    return hardware;
}

// The reverse of Target2HW, with 0 and 0 for an unknown version. Version 7 comes back as index 3,
// so index 5 does not survive the round trip.
void HW2Target(uint32_t hardware, uint32_t& target, uint32_t& index) {
    constexpr uint32_t kIndexOf[][2] = {{3, 0}, {4, 1}, {6, 2}, {7, 3}, {9, 6}, {10, 7}, {11, 8}};
    target = 0;
    index = 0;
    for (const auto& row : kIndexOf) {
        if (row[0] == hardware) {
            target = 1;
            index = row[1];
        }
    }
}

uint32_t VrdVm_CreateVMCfg(void* request, size_t length, bool testOnly, bool noCdrom) {
    // The minimum length covers the record's fixed part, which Build reads without further checks;
    // what lies at offsets given by the record is checked against the full length.
    if (request == nullptr || length < sizeof(Rec)) {
        return kBadParam;
    }
    // Running out of memory in the strings and vectors becomes an error code here. Other
    // exceptions are not caught.
    try {
        return Build(static_cast<uint8_t*>(request), length, testOnly, noCdrom);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}
