// New boot entries: a Windows (or legacy) loader for a partition, listed in
// the boot manager's display order, and a firmware boot manager entry.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "winfix/bcd_process.h"
#include "winfix/guid_cache.h"

namespace {

constexpr char kType[] = "Type";
constexpr char kBootManagerElements[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements";
constexpr char kDisplayOrder[] = "24000001";
constexpr char kDefaultObject[] = "23000003";
constexpr char kLocale[] = "12000005";
constexpr uint32_t kLocaleSize = 12;

// What the boot manager hands on to a firmware entry made beside it.
constexpr const char* kInheritedElements[] = {"12000005", "14000006", "16000074", "23000003",
                                              "23000006", "24000001", "24000010", "25000004"};

const char* DescriptionOf(BCD_BOOT_TYPE kind) {
    switch (kind) {
        case BCD_BOOT_VISTA:
            return "Microsoft Windows Vista";
        case BCD_BOOT_SERVER_2008:
            return "Microsoft Windows Server 2008";
        case BCD_BOOT_WIN7:
            return "Windows 7";
        case BCD_BOOT_SERVER_2008_R2:
            return "Windows Server 2008 R2";
        case BCD_BOOT_WIN8:
            return "Windows 8";
        case BCD_BOOT_SERVER_2012:
            return "Windows Server 2012";
        case BCD_BOOT_WIN81:
            return "Windows 8.1";
        case BCD_BOOT_SERVER_2012_R2:
            return "Windows Server 2012 R2";
        case BCD_BOOT_WIN10:
            return "Windows 10";
        case BCD_BOOT_SERVER_2016:
            return "Windows Server 2016";
        default:
            return "Microsoft Windows";
    }
}

BcdPartDevice MakeRecord(bool gpt, uint32_t signature, uint64_t start, const uint8_t* disk,
                         const uint8_t* part) {
    BcdPartDevice d{};
    d.deviceType = kBcdDevicePartition;
    d.length = sizeof(BcdPartDevice) - 16;
    if (gpt) {
        std::memcpy(d.partition, part, 16);
        std::memcpy(d.disk, disk, 16);
        d.partitionStyle = kBcdStyleGpt;
    } else {
        base::StoreLe64(d.partition, start);
        base::StoreLe32(d.disk, signature);
        d.partitionStyle = kBcdStyleMbr;
    }
    return d;
}

std::vector<uint8_t> U64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out(values.size() * 8);
    size_t i = 0;
    for (uint64_t v : values) {
        base::StoreLe64(out.data() + 8 * i++, v);
    }
    return out;
}

reg::Result AddElement(reg::HREG hive, reg::HKEY elements, const char* id, reg::t_RegType type,
                       const std::vector<uint8_t>& data) {
    return BcdAddElement(hive, elements, id, type, data.data(), uint32_t(data.size()));
}

// The object's key with its "Description" (type) and "Elements" keys.
reg::Result AddObject(BcdProcess& store, const char* name, uint32_t type, reg::HKEY* elements) {
    reg::HKEY object;
    reg::HKEY description;
    reg::Result r = BcdAddKey(store.hive, store.objects, name, &object);
    if (r == api::kOk) {
        r = BcdAddKey(store.hive, object, kBcdDescription, &description);
    }
    if (r == api::kOk) {
        uint8_t word[4];
        base::StoreLe32(word, type);
        r = reg::SetValue(store.hive, description, kType, false, sizeof kType - 1, reg::REG_DWORD,
                          word, sizeof word);
    }
    if (r == api::kOk) {
        r = BcdAddKey(store.hive, object, kBcdElements, elements);
    }
    return r;
}

// The element key under the boot manager, made when it is missing.
reg::Result OpenOrAdd(reg::HREG hive, reg::HKEY elements, const char* id, reg::HKEY* out) {
    reg::Result r = BcdOpenKey(hive, elements, id, out);
    if (r == reg::kErrKeyNotFound) {
        r = BcdAddKey(hive, elements, id, out);
    }
    return r;
}

// Lists the new object last in the boot manager's display order; a store
// without one gets one with the new object alone, and it becomes the
// default too.
reg::Result ListInDisplayOrder(reg::HREG hive, reg::HKEY bootManager, const char* guidName) {
    reg::HKEY order;
    reg::Result r = OpenOrAdd(hive, bootManager, kDisplayOrder, &order);
    if (r != api::kOk) {
        return r;
    }
    const std::vector<uint8_t> entry = BcdWide(guidName);  // with its terminator
    BcdValue old;
    bool appended = BcdQueryElement(hive, bootManager, kDisplayOrder, &old) == api::kOk &&
                    old.type == reg::REG_MULTI_SZ && old.data != nullptr && old.size > 4;
    std::vector<uint8_t> list;
    if (appended) {
        list.assign(old.data, old.data + (old.size & ~1u));
        // The list ends with one terminator per entry and one more; what
        // does not is mended rather than run into the new entry.
        while (list.size() >= 2 && list[list.size() - 1] == 0 && list[list.size() - 2] == 0) {
            list.pop_back();
            list.pop_back();
        }
        if (!list.empty()) {
            list.push_back(0);
            list.push_back(0);
        }
    }
    list.insert(list.end(), entry.begin(), entry.end());
    list.push_back(0);
    list.push_back(0);
    const char value[] = "Element";
    r = reg::SetValue(hive, order, value, false, sizeof value - 1, reg::REG_MULTI_SZ, list.data(),
                      uint32_t(list.size()));
    if (r != api::kOk || appended) {
        return r;
    }
    reg::HKEY defaultObject;
    r = OpenOrAdd(hive, bootManager, kDefaultObject, &defaultObject);
    if (r != api::kOk) {
        return r;
    }
    std::vector<uint8_t> text = entry;
    text.push_back(0);
    text.push_back(0);
    return reg::SetValue(hive, defaultObject, value, false, sizeof value - 1, reg::REG_SZ,
                         text.data(), uint32_t(text.size()));
}

uint32_t AddPartitionEntry(void* file, const BcdPartDevice& record, BCD_BOOT_TYPE kind) {
    try {
        BcdProcess store;
        reg::Result r = store.Open(file);
        if (r != api::kOk) {
            return r;
        }
        if (store.ReadOnly()) {
            return reg::kErrHiveReadOnly;
        }
        reg::HREG hive = store.hive;
        uint8_t guid[16];
        r = GuidCache(hive).CreateGuid(guid, true);
        if (r != api::kOk) {
            return r;
        }
        char name[kBcdGuidNameLength + 1];
        BcdGuidName(guid, name);
        logprintf("Guid for new bcd entry {%.36s}\n", name + 1);
        reg::HKEY bootManager;
        r = BcdOpenKey(hive, store.objects, kBootManagerElements, &bootManager);
        if (r != api::kOk) {
            return r;
        }
        const bool legacy = kind == BCD_BOOT_LEGACY;
        std::vector<uint8_t> locale = BcdWide("en-US");
        BcdValue ownLocale;
        if (!legacy && BcdQueryElement(hive, bootManager, kLocale, &ownLocale) == api::kOk &&
            ownLocale.type == reg::REG_SZ && ownLocale.size == kLocaleSize &&
            ownLocale.data != nullptr) {
            locale.assign(ownLocale.data, ownLocale.data + kLocaleSize);
        }
        reg::HKEY elements;
        r = AddObject(store, name, legacy ? kBcdTypeLegacyLoader : kBcdTypeWindowsLoader,
                      &elements);
        const std::vector<uint8_t> device(reinterpret_cast<const uint8_t*>(&record),
                                          reinterpret_cast<const uint8_t*>(&record + 1));
        if (r == api::kOk) {
            r = AddElement(hive, elements, "11000001", reg::REG_BINARY, device);
        }
        const char* path = legacy ? "\\ntldr"
                           : record.partitionStyle == kBcdStyleGpt
                               ? "\\Windows\\system32\\winload.efi"
                               : "\\Windows\\system32\\winload.exe";
        if (r == api::kOk) {
            r = AddElement(hive, elements, "12000002", reg::REG_SZ, BcdWide(path));
        }
        if (r == api::kOk) {
            r = AddElement(hive, elements, "12000004", reg::REG_SZ, BcdWide(DescriptionOf(kind)));
        }
        if (legacy) {
            if (r == api::kOk) {
                r = AddElement(hive, elements, "45000001", reg::REG_BINARY, U64s({1}));
            }
            if (r == api::kOk) {
                r = AddElement(hive, elements, "47000001", reg::REG_BINARY, U64s({0x12000004, 6}));
            }
        } else {
            if (r == api::kOk) {
                r = AddElement(hive, elements, "21000001", reg::REG_BINARY, device);
            }
            if (r == api::kOk) {
                r = AddElement(hive, elements, "22000002", reg::REG_SZ, BcdWide("\\Windows"));
            }
            if (r == api::kOk) {
                r = AddElement(hive, elements, kLocale, reg::REG_SZ, locale);
            }
            if (r == api::kOk && kind > BCD_BOOT_SERVER_2008_R2) {
                // The boot menu policy: the standard menu, not the legacy one.
                r = AddElement(hive, elements, "250000c2", reg::REG_BINARY, U64s({1}));
            }
        }
        if (r == api::kOk) {
            r = ListInDisplayOrder(hive, bootManager, name);
        }
        if (r != api::kOk) {
            return r;
        }
        return store.Commit();
    } catch (const std::bad_alloc&) {
        return api::kNtNoMemory;
    }
}

}  // namespace

uint32_t BcdAddMbrBootEntry(void* file, uint32_t signature, uint64_t start, BCD_BOOT_TYPE kind) {
    return AddPartitionEntry(file, MakeRecord(false, signature, start, nullptr, nullptr), kind);
}

uint32_t BcdAddGptBootEntry(void* file, const uint8_t* diskGuid, const uint8_t* partGuid,
                            BCD_BOOT_TYPE kind) {
    if (diskGuid == nullptr || partGuid == nullptr) {
        return api::kErrInvalid;
    }
    return AddPartitionEntry(file, MakeRecord(true, 0, 0, diskGuid, partGuid), kind);
}

uint32_t BcdAddGptBootEntryForEfiNvram(void* file, const uint8_t* diskGuid, const uint8_t* partGuid,
                                       uint32_t diskNumber, int32_t entryOnly,
                                       uint8_t* objectGuid) {
    if (diskGuid == nullptr || partGuid == nullptr || objectGuid == nullptr) {
        return api::kErrInvalid;
    }
    try {
        const BcdPartDevice record = MakeRecord(true, 0, 0, diskGuid, partGuid);
        BcdProcess store;
        reg::Result r = store.Open(file);
        if (r != api::kOk) {
            return r;
        }
        if (store.ReadOnly()) {
            return reg::kErrHiveReadOnly;
        }
        reg::HREG hive = store.hive;
        uint8_t guid[16];
        std::memcpy(guid, objectGuid, 16);
        static const uint8_t kZero[16] = {};
        const bool fresh = std::memcmp(guid, kZero, 16) == 0;
        char name[kBcdGuidNameLength + 1];
        if (fresh) {
            r = GuidCache(hive).CreateGuid(guid, false);
            if (r != api::kOk) {
                return r;
            }
            BcdGuidName(guid, name);
            logprintf("Guid for new gpt efi nvram bcd entry {%.36s}\n", name + 1);
        } else {
            BcdGuidName(guid, name);
        }
        reg::HKEY elements;
        r = AddObject(store, name, kBcdTypeFirmwareBootManager, &elements);
        if (r == api::kOk) {
            const std::vector<uint8_t> device(reinterpret_cast<const uint8_t*>(&record),
                                              reinterpret_cast<const uint8_t*>(&record + 1));
            r = AddElement(hive, elements, "11000001", reg::REG_BINARY, device);
        }
        if (r == api::kOk) {
            r = AddElement(hive, elements, "12000002", reg::REG_SZ,
                           BcdWide("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
        }
        if (r == api::kOk) {
            // Two digits at most: disks from 100 on all read "99".
            const uint32_t shown = diskNumber > 99 ? 99 : diskNumber;
            const std::string text = "Windows Boot Manager on Disk " + std::to_string(shown);
            r = AddElement(hive, elements, "12000004", reg::REG_SZ, BcdWide(text.c_str()));
        }
        if (r == api::kOk && entryOnly == 0) {
            reg::HKEY bootManager;
            r = BcdOpenKey(hive, store.objects, kBootManagerElements, &bootManager);
            for (const char* id : kInheritedElements) {
                if (r != api::kOk) {
                    break;
                }
                BcdValue value;
                // What the boot manager lacks, or cannot show, is not copied.
                if (BcdQueryElement(hive, bootManager, id, &value) != api::kOk) {
                    continue;
                }
                // A copy: adding to the hive may move the value it came from.
                const std::vector<uint8_t> data(value.data, value.data + value.size);
                r = AddElement(hive, elements, id, value.type, data);
            }
        }
        if (r != api::kOk) {
            return r;
        }
        r = store.Commit();
        if (r == api::kOk) {
            std::memcpy(objectGuid, guid, 16);
        }
        return r;
    } catch (const std::bad_alloc&) {
        return api::kNtNoMemory;
    }
}

extern "C" uint32_t BCD_External_AddMbrPartitionInBcd(void* file, uint32_t signature,
                                                      uint64_t start, BCD_BOOT_TYPE kind) {
    return BcdAddMbrBootEntry(file, signature, start, kind);
}

extern "C" uint32_t BCD_External_AddGptPartitionInBcd(void* file, const uint8_t* diskGuid,
                                                      const uint8_t* partGuid, BCD_BOOT_TYPE kind) {
    return BcdAddGptBootEntry(file, diskGuid, partGuid, kind);
}

extern "C" uint32_t BCD_External_AddGptPartitionInBcdForEfiNvram(
    void* file, const uint8_t* diskGuid, const uint8_t* partGuid, uint32_t diskNumber,
    int32_t entryOnly, uint8_t* objectGuid) {
    return BcdAddGptBootEntryForEfiNvram(file, diskGuid, partGuid, diskNumber, entryOnly,
                                         objectGuid);
}
