/*
 * Keeps a VMware machine as a few settings plus a linked list of device records, and writes them
 * as lines of the form key = "value". Each record can have children, which is how drives hang
 * under their controller. The same routine runs once to count the bytes and once to write them, so
 * both passes produce the same text. Device identifiers carry the address of a record. The
 * versions given to SetFormatInfo limit what SetOS and SetProcessorsNumber accept, so they have to
 * be set first.
 */
#include "vm/src/vmx/vmvmx.h"

#include "vm/src/base/vmio.h"

namespace VM {

namespace {

constexpr uint32_t kStreamBuffer = 260;
// Asks FindDevice for the device itself and not for a drive under it.
constexpr uint32_t kNoUnit = 0xFFFFFFFF;
constexpr uint32_t kGuestOther = 5;

// These tables are indexed by the codes stored in the device records, so their order must match
// the numbers used in CreateVMXDevice: file type 2 is "file". Entry 0 is null because code 0 means
// not set.
const char* const kFileTypes[] = {nullptr, "device", "file", "pipe"};
const char* const kConnections[] = {nullptr, "bridged", "hostonly", "nat", "custom"};
const char* const kAdapterModels[] = {nullptr,    "vlance",   "vmxnet",     "e1000",
                                      "buslogic", "lsilogic", "lsisas1068", "pvscsi"};
const char* const kDriveTypes[] = {nullptr,       "ata-hardDisk", "atapi-cdrom",   "cdrom-raw",
                                   "cdrom-image", "disk",         "scsi-hardDisk", "scsi-passthru"};
const char* const kCompat[] = {nullptr, "hosted", "esx"};

// The table size comes from the array itself, so a code past the end gives null. Lines writes a
// null value as an empty one.
template <size_t N>
const char* Text(const char* const (&table)[N], uint32_t code) {
    return code < N ? table[code] : nullptr;
}

struct StdOS {
    uint32_t os;
    uint32_t guest;
    uint32_t lowestConfig;
};

// SetOS uses its argument as the index, so the rows must stay in the order of the first column.
// Row 11 selects guest 62, "windows7", from configuration version 8 on. Rows 14, 17 and 20 share
// guest 65.
const StdOS a_stdOS[23] = {
    {0, 5, 0},   {1, 42, 7},  {2, 43, 7},  {3, 58, 7},  {4, 59, 7},  {5, 49, 7},
    {6, 50, 7},  {7, 60, 8},  {8, 61, 8},  {9, 55, 8},  {10, 56, 8}, {11, 62, 8},
    {12, 63, 8}, {13, 64, 8}, {14, 65, 8}, {15, 66, 8}, {16, 67, 8}, {17, 65, 8},
    {18, 66, 8}, {19, 67, 8}, {20, 65, 8}, {21, 66, 8}, {22, 67, 8},
};

// Ids start at 1, so id 42 is found at index 41. Id 0, the value before InternalCreate runs, gives
// null, and callers have to test for it.
const VMX_GuestOS* FindGuest(uint32_t id) {
    if (id == 0 || id > kVmxGuestOSCount) {
        return nullptr;
    }
    return &a_guestOS[id - 1];
}

// True for the characters that Lines::Value must escape. NUL is below 0x20 and matches too, so the
// caller tests for the end of the text first. The cast keeps bytes from 0x80 up, as found in UTF-8
// text, out of the control range where char is signed.
bool IsHex(char c) {
    return c == '"' || c == '|' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Key texts are made of fixed parts and numbers; the longest is well
// under this.
class Key {
public:
    // Text that does not fit is cut, with one byte kept for the terminator. Returning the object
    // lets a key such as "scsi0:1.fileName" be built in one chain.
    Key& Add(const char* text) {
        while (*text != 0 && m_length + 1 < sizeof(m_text)) {
            m_text[m_length++] = *text++;
        }
        m_text[m_length] = 0;
        return *this;
    }
    Key& Add(uint64_t number) {
        m_length += Num2Str(number, m_text + m_length, sizeof(m_text) - 1 - m_length, 0, 10, false);
        m_text[m_length] = 0;
        return *this;
    }
    // Points into this object, so it must not be used after the Key is gone.
    const char* Get() const { return m_text; }

private:
    char m_text[80] = {};
    uint32_t m_length = 0;
};

// Counts or writes the lines. The first failure sticks; later lines are
// then skipped.
class Lines {
public:
    // With a null stream the object only counts, which is how the size is found without writing.
    Lines(OFStream* stream) : m_stream(stream) {}

    // For memsize and 32 this makes 7 + 4 + 2 + 3 = 16 bytes, line end included. A null value
    // leaves the quotes empty.
    void Put(const char* key, const char* value) {
        Raw(key, Strlen(key));
        Raw(" = \"", 4);
        Value(value);
        Raw("\"\r\n", 3);
    }
    void Put(const Key& key, const char* value) { Put(key.Get(), value); }
    void PutNumber(const char* key, uint64_t number) {
        char digits[24];
        uint32_t n = Num2Str(number, digits, sizeof(digits) - 1, 0, 10, false);
        digits[n] = 0;
        Put(key, digits);
    }

    // Keeps growing after a write error, so this is the length of the whole text and not of what
    // reached the stream.
    uint64_t Count() const { return m_count; }
    uint32_t Status() const { return m_status; }

private:
    void Raw(const char* data, uint32_t length) {
        m_count += length;
        if (m_stream != nullptr && m_status == 0 && length != 0) {
            m_status = m_stream->Write(data, length);
        }
    }
    // `"`, `|` and control characters become `|` and two hex digits, so a
    // value cannot close its quotes or start a line.
    void Value(const char* value) {
        if (value == nullptr) {
            return;
        }
        // Plain stretches go out in one piece. For a"b the loop writes a, then |22 for the quote,
        // and b when it meets the terminator.
        const char* run = value;
        for (const char* p = value;; ++p) {
            if (*p != 0 && !IsHex(*p)) {
                continue;
            }
            Raw(run, static_cast<uint32_t>(p - run));
            if (*p == 0) {
                break;
            }
            static const char kDigits[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(*p);
            const char escaped[3] = {'|', kDigits[byte >> 4], kDigits[byte & 15]};
            Raw(escaped, 3);
            run = p + 1;
        }
    }

    OFStream* m_stream;
    uint64_t m_count = 0;
    uint32_t m_status = 0;
};

}  // namespace

// The ids must run from 1 without a gap, because FindGuest computes the index from them. The name
// goes into the file as it stands. The last column is what GetOS reports, and it is 0 for guests
// that have no number of their own there.
const VMX_GuestOS a_guestOS[kVmxGuestOSCount] = {
    {1, "darwin", 0},
    {2, "dos", 0},
    {3, "freebsd", 0},
    {4, "freebsd-64", 0},
    {5, "other", 0},
    {6, "other-64", 0},
    {7, "netware4", 0},
    {8, "netware4", 0},
    {9, "netware4", 0},
    {10, "solaris6", 0},
    {11, "solaris7", 0},
    {12, "solaris8", 0},
    {13, "solaris9", 0},
    {14, "solaris10", 0},
    {15, "solaris10-64", 0},
    {16, "linux", 0},
    {17, "mandrake", 0},
    {18, "mandrake-64", 0},
    {19, "mandriva-64", 0},
    {20, "nld9", 0},
    {21, "other24xlinux", 0},
    {22, "other24xlinux-64", 0},
    {23, "other26xlinux", 0},
    {24, "other26xlinux-64", 0},
    {25, "otherlinux", 0},
    {26, "otherlinux-64", 0},
    {27, "redhat", 0},
    {28, "rhel2", 0},
    {29, "rhel3", 0},
    {30, "rhel3-64", 0},
    {31, "rhel4", 0},
    {32, "rhel4-64", 0},
    {33, "sjds", 0},
    {34, "suse", 0},
    {35, "suse-64", 0},
    {36, "sles", 0},
    {37, "sles-64", 0},
    {38, "turbolinux", 0},
    {39, "ubuntu", 0},
    {40, "ubuntu-64", 0},
    {41, "win2000advserv", 0},
    {42, "win2000pro", 1},
    {43, "win2000serv", 2},
    {44, "win31", 0},
    {45, "win95", 0},
    {46, "win98", 0},
    {47, "winme", 0},
    {48, "winnt", 0},
    {49, "winnetenterprise", 0},
    {50, "winnetenterprise-64", 0},
    {51, "winnetbusiness", 0},
    {52, "winnetstandard", 5},
    {53, "winnetstandard-64", 6},
    {54, "winnetweb", 0},
    {55, "longhorn", 0},
    {56, "longhorn-64", 0},
    {57, "winxphome", 0},
    {58, "winxppro", 3},
    {59, "winxppro-64", 4},
    {60, "winvista", 7},
    {61, "winvista-64", 8},
    {62, "windows7", 11},
    {63, "windows7-64", 12},
    {64, "windows7srv-64", 13},
    {65, "windows8", 14},
    {66, "windows8-64", 15},
    {67, "windows8srv-64", 16},
    {68, "os2experimental", 0},
    {69, "vmkernel", 0},
};

VmVMXMachine::VmVMXMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files)
    : VMConfigBase(log, memory, files) {
    internal_init();
}

VmVMXMachine::~VmVMXMachine() {
    FreeDevices();
    m_memory->Free(m_displayName);
    m_displayName = nullptr;
}

// Leaves m_displayName alone; that text is replaced by SetName and freed by the destructor.
void VmVMXMachine::internal_init() {
    m_configVersion = 0;
    m_hwVersion = 0;
    m_productCompat = 0;
    m_memSize = 0;
    m_guestOS = 0;
    m_efi = false;
    m_cpus = 1;
    FreeDevices();
}

// Iterative, so a deep chain of devices under devices cannot exhaust the
// stack: a record's children are spliced in front of the rest before it
// is freed.
void VmVMXMachine::FreeDevices() {
    VMX_Device* pending = m_devices;
    m_devices = nullptr;
    while (pending != nullptr) {
        VMX_Device* device = pending;
        pending = device->next;
        // If A has children A1 and A2 and is followed by B, freeing A leaves A1, A2, B to do. The
        // prev links are not kept up here, since these records are all about to be freed.
        if (device->children != nullptr) {
            VMX_Device* last = device->children;
            while (last->next != nullptr) {
                last = last->next;
            }
            last->next = pending;
            pending = device->children;
        }
        m_memory->Free(device->fileName);
        m_memory->Free(device);
    }
}

// The guest has to be set before SetName(nullptr), which takes its text from the guest row, so a
// new machine is called "other". With configuration version 6 SetOS always ends at "other", and
// with hardware version 2 a second processor is refused, until SetFormatInfo raises them.
uint32_t VmVMXMachine::InternalCreate() {
    m_configVersion = 6;
    m_hwVersion = 2;
    m_productCompat = 1;
    m_cpus = 1;
    m_memSize = 32;
    m_guestOS = kGuestOther;
    m_efi = false;
    SetName(nullptr);
    return 0;
}

uint32_t VmVMXMachine::GetType() {
    return 1;
}

// Null means the name of the current guest, and it fails if there is no such row. The old name is
// freed only after the copy is made, so a failed allocation keeps it and a pointer from GetName()
// may be passed in.
uint32_t VmVMXMachine::SetName(const char* name) {
    const char* source = name;
    if (source == nullptr) {
        const VMX_GuestOS* guest = FindGuest(m_guestOS);
        if (guest == nullptr) {
            return VM_FAIL(m_log, kErrInvalidArg);
        }
        source = guest->name;
    }
    const uint32_t length = Strlen(source);
    auto* copy = static_cast<char*>(m_memory->Malloc(size_t{length} + 1, uint32_t{0}));
    if (copy == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    m_memory->Memcpy(copy, source, size_t{length} + 1);
    m_memory->Free(m_displayName);
    m_displayName = copy;
    return 0;
}

const char* VmVMXMachine::GetName() {
    return m_displayName;
}

// Only 1 and 2 are possible, and 2 needs a hardware version above 3. A refused count leaves the
// old one in place.
uint32_t VmVMXMachine::SetProcessorsNumber(uint32_t count) {
    if (count != 1 && !(count == 2 && m_hwVersion > 3)) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    m_cpus = count;
    return 0;
}

uint32_t VmVMXMachine::GetProcessorsNumber() {
    return m_cpus == 0 ? 1 : m_cpus;
}

// The range is 1 to 8192, both ends included; anything else keeps the old size.
uint32_t VmVMXMachine::SetMemorySize(uint32_t mib) {
    if (mib < 1 || mib > 8192) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    m_memSize = mib;
    return 0;
}

uint32_t VmVMXMachine::GetMemorySize() {
    return m_memSize;
}

// Never fails: an unknown number, or a system that needs a newer configuration version, becomes
// "other". Number 1 gives "win2000pro" with version 7 but "other" with version 6.
uint32_t VmVMXMachine::SetOS(VMOS os) {
    const auto value = static_cast<uint32_t>(os);
    if (value >= sizeof(a_stdOS) / sizeof(a_stdOS[0])) {
        m_guestOS = kGuestOther;
    } else if (m_configVersion < a_stdOS[value].lowestConfig) {
        m_guestOS = kGuestOther;
    } else {
        m_guestOS = a_stdOS[value].guest;
    }
    return 0;
}

// Not an exact reverse of SetOS, as several numbers can lead to one guest: 17 is stored as guest
// 65, which reads back as 14.
VMOS VmVMXMachine::GetOS() {
    const VMX_GuestOS* guest = FindGuest(m_guestOS);
    return static_cast<VMOS>(guest == nullptr ? 0 : guest->os);
}

uint32_t VmVMXMachine::EnableEFI(bool enable) {
    m_efi = enable;
    return 0;
}

// The versions are stored as given. A guest or processor count chosen earlier is not looked at
// again.
uint32_t VmVMXMachine::SetFormatInfo(VMFormatInfo* info) {
    if (info != nullptr) {
        m_configVersion = info->words[0];
        m_hwVersion = info->words[1];
    }
    return 0;
}

void VmVMXMachine::GetFormatInfo(VMFormatInfo* info) {
    if (info != nullptr) {
        info->words[0] = m_configVersion;
        info->words[1] = m_hwVersion;
    }
}

// The first bytes of an identifier are the address of the record, so no search is needed. The
// identifier must therefore come from this object, and it is good only until FreeDevices releases
// the record.
VMX_Device* VmVMXMachine::GetDeviceByInternalId(const InternalID* id) {
    if (id == nullptr) {
        return nullptr;
    }
    VMX_Device* device = nullptr;
    m_memory->Memcpy(&device, id, sizeof(device));
    return device;
}

// The rest of the 64 bytes is cleared. A null device gives an identifier that reads back as null.
static void StoreId(api::IMemoryManager* mem, InternalID* id, VMX_Device* device) {
    mem->Memset(id, 0, 64);
    mem->Memcpy(id, &device, sizeof(device));
}

// A null parent asks for the top level, while a parent that holds no device gives 0.
uint32_t VmVMXMachine::GetNumberOfDevicesInternal(InternalID* parent) {
    VMX_Device* owner = GetDeviceByInternalId(parent);
    if (parent != nullptr && owner == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    for (VMX_Device* d = *ListOf(owner); d != nullptr; d = d->next) {
        ++count;
    }
    return count;
}

void VmVMXMachine::GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) {
    if (out == nullptr) {
        return;
    }
    VMX_Device* owner = GetDeviceByInternalId(parent);
    VMX_Device* found = nullptr;
    if (parent == nullptr || owner != nullptr) {
        found = *ListOf(owner);
        // An index past the end runs off the list with found at null, so out becomes an empty
        // identifier.
        for (uint32_t i = 0; found != nullptr && i < index; ++i) {
            found = found->next;
        }
    }
    StoreId(m_memory, out, found);
}

// Two identifiers are equal when they name the same record. Empty or null ones equal nothing, not
// even each other.
bool VmVMXMachine::CompareInternalId(InternalID* a, InternalID* b) {
    VMX_Device* left = GetDeviceByInternalId(a);
    return left != nullptr && left == GetDeviceByInternalId(b);
}

uint32_t VmVMXMachine::CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) {
    if (info == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    // Cleared before the checks below, so any later failure leaves an empty identifier. Here out
    // itself is optional.
    if (out != nullptr) {
        m_memory->Memset(out, 0, 64);
    }
    // Translates the caller's type into a record kind. Types 4 and 5 both become drives and are
    // told apart later by info->type. An entry of 0 is refused just like a type past the end.
    static const VMX_device_ID kKinds[] = {
        VMX_device_ID(0), VMX_IDE,      VMX_SCSI,   VMX_device_ID(0), VMX_DRIVE, VMX_DRIVE,
        VMX_FLOPPY,       VMX_ETHERNET, VMX_SERIAL, VMX_PARALLEL,     VMX_USB,   VMX_SOUND,
    };
    if (info->type >= sizeof(kKinds) / sizeof(kKinds[0]) || kKinds[info->type] == 0) {
        return VM_FAIL(m_log, kErrUnsupportedType);
    }
    const VMX_device_ID kind = kKinds[info->type];
    VMX_Device* owner = GetDeviceByInternalId(parent);
    if (parent != nullptr && owner == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    uint32_t number = 0;
    bool seen = false;
    // Numbers run per kind and per owner: the first is 0, later ones are the highest plus one, so
    // after 0 and 2 comes 3. A second sound or USB device under the same owner is refused.
    for (VMX_Device* d = *ListOf(owner); d != nullptr; d = d->next) {
        if (d->kind != kind) {
            continue;
        }
        if (kind == VMX_SOUND || kind == VMX_USB) {
            return VM_FAIL(m_log, kErrDeviceLimit);
        }
        if (!seen || d->number >= number) {
            number = d->number + 1;
        }
        seen = true;
    }
    VMX_Device* device = nullptr;
    const uint32_t status = CreateVMXDevice(owner, kind, info, number, &device, true);
    if (status != 0) {
        return status;
    }
    if (out != nullptr) {
        StoreId(m_memory, out, device);
    }
    return 0;
}

// Fills in one record from info. Numbers and duplicates are not checked here; CreateDeviceInternal
// has done that. With link false the record joins no list, and the caller has to take it through
// out.
uint32_t VmVMXMachine::CreateVMXDevice(VMX_Device* parent, VMX_device_ID kind,
                                       const DeviceInfo* info, uint32_t number, VMX_Device** out,
                                       bool link) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (info == nullptr) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    auto* device = static_cast<VMX_Device*>(m_memory->Malloc(sizeof(VMX_Device), uint32_t{0}));
    if (device == nullptr) {
        return VM_FAIL(m_log, kErrNoMemory);
    }
    // Zeroing gives null links and code 0, meaning not set, for the fields that the switch below
    // does not touch.
    m_memory->Memset(device, 0, sizeof(VMX_Device));
    device->kind = kind;
    device->number = number;
    const bool takesPath =
        kind == VMX_FLOPPY || kind == VMX_SERIAL || kind == VMX_PARALLEL || kind == VMX_DRIVE;
    if (takesPath && info->path != nullptr) {
        const uint32_t length = Strlen(info->path);
        device->fileName = static_cast<char*>(m_memory->Malloc(size_t{length} + 1, uint32_t{0}));
        // The record is not in any list yet, so it has to be freed here or it would be lost.
        if (device->fileName == nullptr) {
            m_memory->Free(device);
            return VM_FAIL(m_log, kErrNoMemory);
        }
        m_memory->Memcpy(device->fileName, info->path, size_t{length} + 1);
    }
    const bool hostDevice = (info->flags & 4) != 0;
    switch (kind) {
        case VMX_FLOPPY:
            device->fileType = hostDevice ? 1 : 2;
            device->autodetect = (info->flags & 2) != 0;
            break;
        case VMX_ETHERNET:
            // Codes 1 to 3 match kConnections; everything else becomes 0.
            device->connectionType =
                info->connectionType >= 1 && info->connectionType <= 3 ? info->connectionType : 0;
            // Sub-type 11 selects "e1000". Code 2 stands for the default adapter, for which
            // PutDevice writes no model line.
            device->adapterModel = info->subType == 11 ? 3 : 2;
            break;
        case VMX_USB:
            device->noAutoconnect = (info->flags & 1) != 0;
            break;
        case VMX_SERIAL:
            device->fileType = info->serialConnection >= 1 && info->serialConnection <= 3
                                   ? info->serialConnection
                                   : 0;
            break;
        case VMX_PARALLEL:
            device->fileType = hostDevice ? 1 : 2;
            break;
        case VMX_SCSI:
            // Sub-types 4, 5 and 6 become "lsilogic", "lsisas1068" and "pvscsi". Anything else
            // becomes 4, "buslogic", for which no model line is written.
            device->adapterModel = info->subType == 4   ? 5
                                   : info->subType == 5 ? 6
                                   : info->subType == 6 ? 7
                                                        : 4;
            break;
        case VMX_DRIVE:
            // Type 4 is a disk. Any other drive is a CD-ROM: with a path it is "atapi-cdrom" for a
            // host device or "cdrom-image" for a file, and without a path it is "cdrom-raw".
            if (info->type == 4) {
                device->deviceType = 5;
            } else if (info->path != nullptr) {
                device->deviceType = hostDevice ? 2 : 4;
            } else {
                device->deviceType = 3;
            }
            break;
        default:
            break;
    }
    if (link) {
        InsertVMXDevice(parent, device);
    }
    if (out != nullptr) {
        *out = device;
    }
    return 0;
}

// Behind the last record of the same kind with a smaller number, else at
// the front: kinds stay together in creation order.
void VmVMXMachine::InsertVMXDevice(VMX_Device* parent, VMX_Device* device) {
    if (device == nullptr) {
        return;
    }
    // Creating IDE 0, floppy 0 and IDE 1 gives the order floppy 0, IDE 0, IDE 1: the floppy finds
    // no record of its kind and goes to the front, and IDE 1 goes behind IDE 0. The file lists the
    // devices in this order.
    VMX_Device** list = ListOf(parent);
    VMX_Device* after = nullptr;
    for (VMX_Device* d = *list; d != nullptr; d = d->next) {
        if (d->kind == device->kind && d->number < device->number) {
            after = d;
        }
    }
    if (after == nullptr) {
        device->prev = nullptr;
        device->next = *list;
        if (*list != nullptr) {
            (*list)->prev = device;
        }
        *list = device;
        return;
    }
    device->prev = after;
    device->next = after->next;
    if (after->next != nullptr) {
        after->next->prev = device;
    }
    after->next = device;
}

// The number is looked up in the top-level list only. With a unit, the drives under the first
// match are searched, and a missing unit gives null without trying other devices.
VMX_Device* VmVMXMachine::FindDevice(VMX_device_ID kind, uint32_t number, uint32_t unit) {
    for (VMX_Device* d = m_devices; d != nullptr; d = d->next) {
        if (d->kind != kind || d->number != number) {
            continue;
        }
        if (unit == kNoUnit) {
            return d;
        }
        for (VMX_Device* u = d->children; u != nullptr; u = u->next) {
            if (u->kind == VMX_DRIVE && u->number == unit) {
                return u;
            }
        }
        return nullptr;
    }
    return nullptr;
}

// The five bytes copied include the terminator, while the result does not count it, so the buffer
// needs one byte more than is returned.
uint32_t VmVMXMachine::BuildConfigPath(const char* folder, char* buffer) {
    if (folder == nullptr) {
        return 0;
    }
    const uint32_t length = BuildDefaultFileName(folder, buffer);
    if (buffer != nullptr) {
        m_memory->Memcpy(buffer + length, ".vmx", 5);
    }
    return length + 4;
}

// InternalWrite needs the size found here, so the machine must not change between the two calls.
uint32_t VmVMXMachine::InternalCalcSize(uint64_t& size) {
    return InternalCalcSizeWrite(true, nullptr, &size);
}

uint32_t VmVMXMachine::InternalWrite(api::IFile* file, uint64_t size) {
    return InternalCalcSizeWrite(false, file, &size);
}

static void PutDrives(Lines& lines, const char* bus, const VMX_Device* controller) {
    for (const VMX_Device* u = controller->children; u != nullptr; u = u->next) {
        if (u->kind != VMX_DRIVE) {
            continue;
        }
        // Builds keys such as "ide0:1.fileName" from bus, controller number and drive number. The
        // Key is returned by value and lives until the Put call that uses it has finished.
        auto key = [&](const char* suffix) {
            Key k;
            k.Add(bus).Add(controller->number).Add(":").Add(u->number).Add(suffix);
            return k;
        };
        lines.Put(key(".present"), "TRUE");
        // "disk" is left unsaid, so a hard disk gets no type line; the CD-ROM types do.
        if (u->deviceType != 5) {
            lines.Put(key(".deviceType"), Text(kDriveTypes, u->deviceType));
        }
        if (u->fileName != nullptr) {
            lines.Put(key(".fileName"), u->fileName);
        }
    }
}

static void PutDevice(Lines& lines, const VMX_Device* d) {
    auto key = [&](const char* prefix, const char* suffix) {
        Key k;
        k.Add(prefix).Add(d->number).Add(suffix);
        return k;
    };
    switch (d->kind) {
        case VMX_FLOPPY: {
            // Floppy 0 on "A:" without detection writes no line at all. Its record still exists,
            // so the "floppy0.present" line for a missing floppy is not written either.
            if (d->number == 0 && !d->autodetect && d->fileName != nullptr &&
                Strcmp(d->fileName, "A:") == 0) {
                break;
            }
            // Only floppies from number 1 up are announced as present.
            if (d->number != 0) {
                lines.Put(key("floppy", ".present"), "TRUE");
            }
            // At most one of these lines is written: detection for a host drive comes first, then
            // a file name, and the type only when there is no name.
            if (d->autodetect && d->fileType == 1) {
                lines.Put(key("floppy", ".autodetect"), "TRUE");
            } else if (d->fileName != nullptr) {
                lines.Put(key("floppy", ".fileName"), d->fileName);
            } else if (d->fileType != 1) {
                lines.Put(key("floppy", ".fileType"), Text(kFileTypes, d->fileType));
            }
            break;
        }
        case VMX_ETHERNET:
            lines.Put(key("ethernet", ".present"), "TRUE");
            if (d->connectionType == 2 || d->connectionType == 3) {
                lines.Put(key("ethernet", ".connectionType"),
                          Text(kConnections, d->connectionType));
            }
            if (d->adapterModel == 3) {
                lines.Put(key("ethernet", ".virtualDev"), Text(kAdapterModels, 3));
            }
            break;
        case VMX_SERIAL:
            lines.Put(key("serial", ".present"), "TRUE");
            // A port without backing gets no type line at all.
            if (d->fileType == 2 || d->fileType == 3) {
                lines.Put(key("serial", ".fileType"), Text(kFileTypes, d->fileType));
            }
            if (d->fileName != nullptr) {
                lines.Put(key("serial", ".fileName"), d->fileName);
            }
            break;
        case VMX_PARALLEL:
            lines.Put(key("parallel", ".present"), "TRUE");
            if (d->fileType == 2) {
                lines.Put(key("parallel", ".fileType"), Text(kFileTypes, 2));
            }
            if (d->fileName != nullptr) {
                lines.Put(key("parallel", ".fileName"), d->fileName);
            }
            lines.Put(key("parallel", ".bidirectional"), "FALSE");
            break;
        // A controller gets no line of its own here; its drives carry its number in their keys.
        case VMX_IDE:
            PutDrives(lines, "ide", d);
            break;
        case VMX_SCSI:
            lines.Put(key("scsi", ".present"), "TRUE");
            if (d->adapterModel != 4) {
                lines.Put(key("scsi", ".virtualDev"), Text(kAdapterModels, d->adapterModel));
            }
            PutDrives(lines, "scsi", d);
            break;
        // Sound and USB are skipped here because their keys have no number; InternalCalcSizeWrite
        // writes them after the other devices.
        default:
            break;
    }
}

uint32_t VmVMXMachine::InternalCalcSizeWrite(bool sizeOnly, api::IFile* file, uint64_t* size) {
    // size is needed in both modes: it is the result when counting and the expected length when
    // writing. A file is needed only for writing.
    if (size == nullptr || (!sizeOnly && file == nullptr)) {
        return VM_FAIL(m_log, kErrInvalidArg);
    }
    OFStream stream(m_log, m_memory);
    if (!sizeOnly) {
        const uint32_t status = stream.Init(file, 0, *size, kStreamBuffer);
        if (status != 0) {
            return VM_FAIL(m_log, status);
        }
    }
    // Both modes run through the same lines below, so a line added here is counted and written
    // alike.
    Lines lines(sizeOnly ? nullptr : &stream);
    lines.Put(".encoding", "UTF-8");
    lines.PutNumber("config.version", m_configVersion);
    lines.PutNumber("virtualHW.version", m_hwVersion);
    lines.Put("virtualHW.productCompatibility", Text(kCompat, m_productCompat));
    const VMX_GuestOS* guest = FindGuest(m_guestOS);
    lines.Put("guestOS", guest == nullptr ? nullptr : guest->name);
    lines.Put("displayName", m_displayName);
    lines.PutNumber("memsize", m_memSize);
    // The version is tested again because SetFormatInfo may have lowered it after two processors
    // were accepted.
    if (m_cpus > 1 && m_hwVersion > 3) {
        lines.PutNumber("numvcpus", m_cpus);
    }
    if (m_efi) {
        lines.Put("firmware", "efi");
    }
    for (const VMX_Device* d = m_devices; d != nullptr; d = d->next) {
        PutDevice(lines, d);
    }
    // Floppy 0 and the two IDE controllers are reported as absent when they have no record,
    // instead of being left out of the file.
    if (FindDevice(VMX_FLOPPY, 0, kNoUnit) == nullptr) {
        lines.Put("floppy0.present", "FALSE");
    }
    if (FindDevice(VMX_IDE, 0, kNoUnit) == nullptr) {
        lines.Put("ide0.present", "FALSE");
    }
    if (FindDevice(VMX_IDE, 1, kNoUnit) == nullptr) {
        lines.Put("ide1.present", "FALSE");
    }
    // One sound device is all that CreateDeviceInternal allows at the top level, so the search
    // stops at the first; the USB loop does the same.
    for (const VMX_Device* d = m_devices; d != nullptr; d = d->next) {
        if (d->kind == VMX_SOUND) {
            lines.Put("sound.present", "TRUE");
            lines.Put("sound.fileName", "-1");
            break;
        }
    }
    for (const VMX_Device* d = m_devices; d != nullptr; d = d->next) {
        if (d->kind == VMX_USB) {
            lines.Put("usb.present", "TRUE");
            if (!d->noAutoconnect) {
                lines.Put("usb.generic.autoconnect", "TRUE");
            }
            break;
        }
    }
    lines.Put("pciBridge0.present", "TRUE");
    // Three lines for each of the bridges 4 to 7, twelve in all, the same for every machine.
    for (uint32_t b = 4; b <= 7; ++b) {
        Key present, dev, functions;
        present.Add("pciBridge").Add(b).Add(".present");
        dev.Add("pciBridge").Add(b).Add(".virtualDev");
        functions.Add("pciBridge").Add(b).Add(".functions");
        lines.Put(present, "TRUE");
        lines.Put(dev, "pcieRootPort");
        lines.Put(functions, "8");
    }
    if (sizeOnly) {
        *size = lines.Count();
        return 0;
    }
    // The first write error is the one reported, and Flush runs only if all lines went through.
    // Its own status counts as well, because data may still be waiting in the buffer.
    uint32_t status = lines.Status();
    if (status == 0) {
        status = stream.Flush();
    }
    return status == 0 ? 0 : VM_FAIL(m_log, status);
}

VMConfigBase* NewVmVMXMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files) {
    return VmNew<VmVMXMachine>(memory, log, memory, files);
}

}  // namespace VM
