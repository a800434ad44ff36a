// What the IORegistry says of the disks: lookups, drive parameters, names
// and descriptions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bio.h"
#include "bio_lookups.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"

using namespace plat;

namespace {

// A retained value that is released with the holder.
class Value {
public:
    explicit Value(CFTypeRef v = nullptr) : m_v(v) {}
    ~Value() {
        if (m_v != nullptr) {
            CFRelease(m_v);
        }
    }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

    CFTypeRef get() const { return m_v; }
    explicit operator bool() const { return m_v != nullptr; }
    bool IsBool() const { return m_v && CFGetTypeID(m_v) == CFBooleanGetTypeID(); }
    bool IsNumber() const { return m_v && CFGetTypeID(m_v) == CFNumberGetTypeID(); }
    bool IsString() const { return m_v && CFGetTypeID(m_v) == CFStringGetTypeID(); }
    bool IsDictionary() const { return m_v && CFGetTypeID(m_v) == CFDictionaryGetTypeID(); }
    bool Bool() const { return IsBool() && CFBooleanGetValue(static_cast<CFBooleanRef>(m_v)); }
    bool Number(int64_t* out) const {
        return IsNumber() &&
               CFNumberGetValue(static_cast<CFNumberRef>(m_v), kCFNumberSInt64Type, out);
    }
    std::string String() const { return IsString() ? Text(m_v) : std::string(); }

    static std::string Text(CFTypeRef s) {
        char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
        std::string out = c ? c : "";
        std::free(c);
        return out;
    }

private:
    CFTypeRef m_v;
};

CFStringRef Key(const char* key) {
    return CFStringMakeConstant(key);
}

CFTypeRef Property(io_registry_entry_t entry, const char* key) {
    return IORegistryEntryCreateCFProperty(entry, Key(key), nullptr, 0);
}

// This entry, then its descendants.
CFTypeRef Search(io_registry_entry_t entry, const char* key) {
    return IORegistryEntrySearchCFProperty(entry, kIOServicePlane, Key(key), nullptr,
                                           kIORegistryIterateRecursively);
}

// A text value of a dictionary, or empty.
std::string DictText(CFTypeRef dict, const char* key) {
    if (dict == nullptr || CFGetTypeID(dict) != CFDictionaryGetTypeID()) {
        return {};
    }
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), Key(key));
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? Value::Text(v) : std::string();
}

bool HasKey(CFTypeRef dict, const char* key) {
    return dict != nullptr && CFGetTypeID(dict) == CFDictionaryGetTypeID() &&
           CFDictionaryContainsKey(static_cast<CFDictionaryRef>(dict), Key(key));
}

// "External" as the interconnect location of the media or a parent.
bool IsExternal(io_registry_entry_t entry) {
    const IOOptionBits up = kIORegistryIterateRecursively | kIORegistryIterateParents;
    Value location(IORegistryEntrySearchCFProperty(
        entry, kIOServicePlane, Key(kIOPropertyPhysicalInterconnectLocationKey), nullptr, up));
    if (location.String() == kIOPropertyExternalKey) {
        return true;
    }
    Value protocol(IORegistryEntrySearchCFProperty(
        entry, kIOServicePlane, Key(kIOPropertyProtocolCharacteristicsKey), nullptr, up));
    return DictText(protocol.get(), kIOPropertyPhysicalInterconnectLocationKey) ==
           kIOPropertyExternalKey;
}

void CopyText(char* out, size_t size, const std::string& text) {
    if (size == 0) {
        return;
    }
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

kern_return_t _IORegistryFindEntry(const char* name, io_registry_entry_t* entry,
                                   io_iterator_t* iterator) {
    if (entry != nullptr) {
        *entry = 0;
    }
    if (iterator != nullptr) {
        *iterator = 0;
    }
    if (name == nullptr || entry == nullptr || iterator == nullptr) {
        return kIOReturnBadArgument;
    }
    if (std::strncmp(name, "/dev/", 5) == 0) {
        name += 5;
    }
    char bsd[10] = {};
    std::strncpy(bsd, name, 9);
    io_iterator_t it = 0;
    kern_return_t r = IOServiceGetMatchingServices(
        kIOMainPortDefault, IOBSDNameMatching(kIOMainPortDefault, 0, bsd), &it);
    if (r != kIOReturnSuccess) {
        return r;
    }
    io_registry_entry_t first = IOIteratorNext(it);
    if (first == 0) {
        IOObjectRelease(it);
        return kIOReturnInternalError;
    }
    *entry = first;
    *iterator = it;
    return kIOReturnSuccess;
}

io_registry_entry_t _IORegistryChildClassWithName(io_registry_entry_t entry,
                                                  const char* className) {
    io_iterator_t it = 0;
    if (className == nullptr ||
        IORegistryEntryGetChildIterator(entry, kIOServicePlane, &it) != kIOReturnSuccess) {
        return 0;
    }
    io_registry_entry_t found = 0;
    while (io_registry_entry_t child = IOIteratorNext(it)) {
        io_name_t name = {};
        if (IOObjectGetClass(child, name) == kIOReturnSuccess &&
            std::strncmp(name, className, sizeof name) == 0) {
            found = child;
            break;
        }
        IOObjectRelease(child);
    }
    IOObjectRelease(it);
    return found;
}

char* BioCreateCStringFromCFString(CFStringRef string) {
    if (string != nullptr && CFGetTypeID(string) == CFStringGetTypeID()) {
        CFIndex size =
            CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
        auto* out = static_cast<char*>(std::malloc(size_t(size)));
        if (out != nullptr && CFStringGetCString(string, out, size, kCFStringEncodingUTF8)) {
            return out;
        }
        std::free(out);
    }
    return static_cast<char*>(std::calloc(1, 1));
}

uint32_t CheckDiskWhole(io_registry_entry_t entry, bool* whole) {
    Value v(Property(entry, kIOMediaWholeKey));
    if (!v.IsBool()) {
        return kBioErrInternal;
    }
    *whole = v.Bool();
    return 0;
}

uint32_t CheckDiskOptical(io_registry_entry_t entry, bool* optical) {
    Value v(Property(entry, "Type"));
    std::string type = v.String();
    *optical = type == "CD-ROM" || type == "CD-R" || type == "CD-RW";
    return 0;
}

uint32_t CheckDiskSnapshot(io_registry_entry_t, bool* snapshot) {
    *snapshot = false;
    return 0;
}

uint32_t CreateDprms(io_registry_entry_t entry, uint32_t n, dprms_* out) {
    if (out == nullptr || n >= kMaxDisks) {
        return api::kEngBadParam;
    }
    *out = dprms_{};
    int64_t size = 0, blockSize = 0;
    Value sizeValue(Property(entry, kIOMediaSizeKey));
    if (!sizeValue.Number(&size) || size < 0) {
        return kBioErrInternal;
    }
    Value blockValue(Search(entry, kIOMediaPreferredBlockSizeKey));
    // A missing or unusable block size is the usual 512.
    if (!blockValue.Number(&blockSize) || blockSize <= 0 || blockSize > (1 << 25)) {
        blockSize = 512;
    }
    out->bytesPerSector = uint32_t(blockSize);
    const uint64_t total = uint64_t(size) / out->bytesPerSector;
    out->totalSectors = total;
    CalculateFakeDiskGeometry(&total, out);
    out->driveNumber = uint8_t(BaseDrv + n);

    Value removable(Search(entry, kIOMediaRemovableKey));
    if (removable.IsBool() ? removable.Bool() : IsExternal(entry)) {
        out->flags |= kDprmsRemovable;
    }
    Value coreStorage(Search(entry, "CoreStorage"));
    if (coreStorage.Bool()) {
        out->flags |= kDprmsCoreStorage;
    }
    Value writable(Search(entry, kIOMediaWritableKey));
    char bsd[16];
    std::snprintf(bsd, sizeof bsd, "disk%u", n);
    if ((writable.IsBool() && !writable.Bool()) || (BIO_IsSipProtectedDrive(bsd) && !IgnoreSIP)) {
        out->flags |= kDprmsReadOnly;
    }
    return 0;
}

uint32_t GetHDDDescription(uint32_t n, HDD_DESCRIPTION* out) {
    _BIOTrace("GetHDDDescription DrvNum: 0x%X", n);
    if (out == nullptr) {
        return api::kEngBadParam;
    }
    std::memset(out, 0, sizeof *out);
    if (n >= kMaxDisks || DrivesInfo[n] == nullptr) {
        _BIOTraceEx(kTraceError, __func__, __LINE__, "Error: %s (%d) %s:%d", "get drive info",
                    int(api::kEngBadParam), "bio", __LINE__);
        return api::kEngBadParam;
    }
    char bsd[16];
    std::snprintf(bsd, sizeof bsd, "disk%u", n);
    io_service_t media = IOServiceGetMatchingService(kIOMainPortDefault,
                                                     IOBSDNameMatching(kIOMainPortDefault, 0, bsd));
    if (media == 0) {
        return 0;
    }
    // The first ancestor that describes the device.
    io_registry_entry_t at = media;
    for (;;) {
        io_registry_entry_t parent = 0;
        if (IORegistryEntryGetParentEntry(at, kIOServicePlane, &parent) != kIOReturnSuccess ||
            parent == 0) {
            break;
        }
        IOObjectRelease(at);
        at = parent;
        Value d(Property(at, kIOPropertyDeviceCharacteristicsKey));
        Value p(Property(at, kIOPropertyProtocolCharacteristicsKey));
        if (d || p) {
            std::string model;
            std::string vendor = DictText(d.get(), kIOPropertyVendorNameKey);
            std::string product = DictText(d.get(), kIOPropertyProductNameKey);
            model = !vendor.empty() && !product.empty() ? vendor + " " + product : vendor + product;
            CopyText(out->model, sizeof out->model, model.empty() ? "Unknown" : model);

            if (HasKey(p.get(), kIOPropertyPhysicalInterconnectTypeKey)) {
                std::string type = DictText(p.get(), kIOPropertyPhysicalInterconnectTypeKey);
                std::string serial = "Unknown";
                io_registry_entry_t above = 0;
                if ((type == "SATA" || type == "USB" || type == "PCI") &&
                    IORegistryEntryGetParentEntry(at, kIOServicePlane, &above) ==
                        kIOReturnSuccess &&
                    above != 0) {
                    Value s(Search(above, kIOPropertyProductSerialNumberKey));
                    if (s.IsString()) {
                        serial = s.String();
                    }
                    IOObjectRelease(above);
                }
                CopyText(out->serial, sizeof out->serial, serial);
            }
            break;
        }
    }
    IOObjectRelease(at);
    return 0;
}

void DriveName(uint32_t n, char* buffer, size_t size) {
    if (n >= kMaxDisks) {
        _BIOTrace("DriveN (%u) is too big.", n);
        return;
    }
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, size, "/dev/disk%u", n);
    }
}

namespace {

void AskPartName(uint16_t systemDrive, char* out, size_t length) {
    const uint32_t high = systemDrive >> 8;
    const uint32_t id = systemDrive & 0xFFu;
    if (high == 0 || high - 1 >= kMaxDisks || DrivesInfo[high - 1] == nullptr) {
        _BIOTrace("Error (%s): invalid disk number: %u", __func__, high - 1);
        return;
    }
    char whole[32];
    std::snprintf(whole, sizeof whole, "/dev/disk%u", high - 1);
    io_registry_entry_t entry = 0;
    io_iterator_t found = 0;
    if (_IORegistryFindEntry(whole, &entry, &found) != kIOReturnSuccess) {
        _BIOTrace("Cannot find device %s in IO Registry.", whole);
        return;
    }
    IOObjectRelease(found);
    if (id == 0) {
        Value leaf(Property(entry, kIOMediaLeafKey));
        if (!leaf.IsBool()) {
            _BIOTrace("Unexpected type of value of kIOMediaLeafKey");
        } else if (leaf.Bool()) {
            CopyText(out, length, whole);
        }
        IOObjectRelease(entry);
        return;
    }
    io_iterator_t it = 0;
    if (IORegistryEntryCreateIterator(entry, kIOServicePlane, kIORegistryIterateRecursively, &it) !=
        kIOReturnSuccess) {
        IOObjectRelease(entry);
        return;
    }
    while (io_registry_entry_t child = IOIteratorNext(it)) {
        Value partId(Property(child, kIOMediaPartitionIDKey));
        const char* problem = nullptr;
        bool match = false;
        int64_t value = 0;
        if (!partId) {
            IOObjectRelease(child);
            continue;
        }
        if (!partId.IsNumber()) {
            problem = "Unexpected type of value of kIOMediaPartitionIDKey";
        } else if (!partId.Number(&value)) {
            problem = "Unexpected kIOMediaPartitionIDKey number type.";
        } else if (value == int64_t(id)) {
            match = true;
            Value name(Property(child, kIOBSDNameKey));
            if (!name) {
                problem = "kIOBSDNameKey key is not found.";
            } else if (!name.IsString()) {
                problem = "Unexpected type of value of kIOBSDNameKey.";
            } else if (std::string bsd = name.String(); bsd.empty()) {
                problem = "Cannot get BSD name of partition.";
            } else {
                std::snprintf(out, length, "/dev/%s", bsd.c_str());
            }
        }
        IOObjectRelease(child);
        if (problem != nullptr) {
            _BIOTrace("%s", problem);
            out[0] = '\0';
        }
        if (problem != nullptr || match) {
            break;
        }
    }
    IOObjectRelease(it);
    IOObjectRelease(entry);
}

}  // namespace

void PartName(uint16_t systemDrive, uint32_t, char* out, size_t length) {
    if (out == nullptr || length == 0) {
        return;
    }
    out[0] = '\0';
    BioKeptText(BioLookup::kPartName, systemDrive, out, length,
                [&](char* buffer, size_t size) { AskPartName(systemDrive, buffer, size); });
}

uint32_t LGetSysD(uint32_t n) {
    return n * 256 + 256;
}

uint32_t LGetSysD(uint32_t n, uint64_t firstSector) {
    constexpr uint32_t kNone = 256;
    if (n >= kMaxDisks) {
        return kNone;
    }
    char whole[32];
    std::snprintf(whole, sizeof whole, "/dev/disk%u", n);
    io_registry_entry_t entry = 0;
    io_iterator_t found = 0;
    if (_IORegistryFindEntry(whole, &entry, &found) != kIOReturnSuccess) {
        return kNone;
    }
    IOObjectRelease(found);
    int64_t block = 0;
    Value blockSize(Property(entry, kIOMediaPreferredBlockSizeKey));
    io_iterator_t it = 0;
    if (!blockSize.Number(&block) || block <= 0 ||
        IORegistryEntryCreateIterator(entry, kIOServicePlane, kIORegistryIterateRecursively, &it) !=
            kIOReturnSuccess) {
        IOObjectRelease(entry);
        return kNone;
    }
    uint32_t word = kNone;
    while (io_registry_entry_t child = IOIteratorNext(it)) {
        Value partId(Property(child, kIOMediaPartitionIDKey));
        Value base(Property(child, kIOMediaBaseKey));
        int64_t id = 0;
        int64_t offset = 0;
        IOObjectRelease(child);
        if (partId.Number(&id) && base.Number(&offset) && id > 0 && id < 256 && offset >= 0 &&
            uint64_t(offset) == firstSector * uint64_t(block)) {
            word = LGetSysD(n) | uint32_t(id);
            break;
        }
    }
    IOObjectRelease(it);
    IOObjectRelease(entry);
    return word;
}

uint32_t PartLetter(uint32_t) {
    return 256;
}

uint32_t GetOSDrv() {
    return 256;
}
