// The walk over the device elements of a store, and what rides on it: the
// presence queries and the updates after a partition moved.
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "winfix/bcd_process.h"

namespace {

constexpr const char* kDeviceElements[] = {"11000001", "21000001", "31000003"};
constexpr char kApplicationDevice[] = "11000001";
constexpr uint32_t kLocationElementSize = 46;
constexpr char kType[] = "Type";
// The least of a record a field test reads: the 64-bit device type.
constexpr uint32_t kTypeEnd = offsetof(BcdPartDevice, length);

uint32_t FilterType(BCD_BOOT_TYPE filter) {
    return filter == BCD_BOOT_LEGACY ? kBcdTypeLegacyLoader : kBcdTypeWindowsLoader;
}

bool HasType(reg::HREG hive, reg::HKEY object, uint32_t wanted) {
    reg::HKEY description;
    if (BcdOpenKey(hive, object, kBcdDescription, &description) != api::kOk) {
        return false;
    }
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    return reg::QueryRegValue(hive, description, kType, false, sizeof kType - 1, &data, &size,
                              &type) == api::kOk &&
           type == reg::REG_DWORD && size == 4 && data != nullptr && base::LoadLe32(data) == wanted;
}

uint64_t StartOf(const BcdPartDevice& d) {
    return base::LoadLe64(d.partition);
}
uint32_t SignatureOf(const BcdPartDevice& d) {
    return base::LoadLe32(d.disk);
}
bool AnyDevice(const BcdPartDevice& d, uint32_t length) {
    return length >= kTypeEnd && d.deviceType == kBcdDeviceAny && d.zero20 == 0;
}

void LogRecord(const std::string& object, const char* element, const BcdPartDevice& d) {
    logprintf("Found device %.*s\\Elements\\%s\n", int(object.size()), object.data(), element);
    if (d.partitionStyle != kBcdStyleGpt) {
        logprintf("  on Mbr disk 0x%x, start sector 0x%llx\n", SignatureOf(d),
                  static_cast<unsigned long long>(StartOf(d) / 512));
        return;
    }
    char disk[37];
    char part[37];
    BcdGuidText(d.disk, disk);
    BcdGuidText(d.partition, part);
    logprintf("  on Gpt disk %s", disk);
    logprintf(", part %s\n", part);
}

// One partition as a query or an update names it.
struct PartitionKey {
    bool gpt = false;
    uint32_t signature = 0;
    uint64_t start = 0;
    uint8_t disk[16] = {};
    uint8_t part[16] = {};

    bool Names(const BcdPartDevice& d, uint32_t length) const {
        if (length < sizeof(BcdPartDevice)) {
            return false;
        }
        if (gpt) {
            return d.partitionStyle == kBcdStyleGpt && std::memcmp(d.disk, disk, 16) == 0 &&
                   std::memcmp(d.partition, part, 16) == 0;
        }
        return d.partitionStyle == kBcdStyleMbr && StartOf(d) == start &&
               SignatureOf(d) == signature;
    }
};

struct Presence {
    PartitionKey key;
    bool found = false;
};

int32_t PresenceCallback(BcdPartDevice* device, uint32_t length, void* context) {
    auto* p = static_cast<Presence*>(context);
    if (AnyDevice(*device, length) || p->key.Names(*device, length)) {
        p->found = true;
    }
    return 0;
}

struct Update {
    PartitionKey from;
    PartitionKey to;
};

int32_t UpdateCallback(BcdPartDevice* device, uint32_t length, void* context) {
    auto* u = static_cast<Update*>(context);
    if (AnyDevice(*device, length) || !u->from.Names(*device, length)) {
        return 0;
    }
    if (u->from.gpt) {
        std::memcpy(device->partition, u->to.part, 16);
        std::memcpy(device->disk, u->to.disk, 16);
    } else {
        base::StoreLe64(device->partition, u->to.start);
        base::StoreLe32(device->disk, u->to.signature);
    }
    return 1;
}

uint32_t IsPartitionIn(void* file, const PartitionKey& key, BCD_BOOT_TYPE kind, int32_t* found) {
    Presence presence;
    presence.key = key;
    uint32_t r =
        EnumerateBootDevices(file, PresenceCallback, &presence, true, kind, nullptr, nullptr);
    if (found != nullptr) {
        *found = r == 0 && presence.found ? 1 : 0;
    }
    return r;
}

uint32_t UpdateEntry(void* file, const Update& update, uint32_t* count, uint32_t* second) {
    if (count != nullptr) {
        *count = 0;
    }
    if (second != nullptr) {
        *second = 0;
    }
    Update copy = update;
    return EnumerateBootDevices(file, UpdateCallback, &copy, false, BCD_BOOT_ANY, count, nullptr);
}

}  // namespace

uint32_t EnumerateBootDevices(void* file, BcdDeviceCallback callback, void* context,
                              bool skipBootManager, BCD_BOOT_TYPE filter, uint32_t* changed,
                              void*) {
    if (changed != nullptr) {
        *changed = 0;
    }
    try {
        BcdProcess store;
        reg::Result r = store.Open(file);
        if (r != api::kOk) {
            return r;
        }
        uint32_t count = 0;
        bool dirty = false;
        for (uint32_t i = 0;; ++i) {
            const uint8_t* name;
            bool wide;
            uint32_t length;
            reg::HKEY object;
            // A damaged index ends the walk like its end does.
            if (reg::EnumRegKey(store.hive, store.objects, i, &name, &wide, &length, &object) !=
                api::kOk) {
                break;
            }
            const bool bootManager = BcdIsBootManager(name, wide, length);
            if (bootManager && skipBootManager) {
                continue;
            }
            if (filter != BCD_BOOT_ANY && !HasType(store.hive, object, FilterType(filter))) {
                continue;
            }
            reg::HKEY elements;
            if (BcdOpenKey(store.hive, object, kBcdElements, &elements) != api::kOk) {
                continue;
            }
            const std::string objectName = BcdNameText(name, wide, length);
            for (const char* id : kDeviceElements) {
                BcdValue value;
                if (BcdQueryElement(store.hive, elements, id, &value) != api::kOk ||
                    value.type != reg::REG_BINARY || value.data == nullptr) {
                    continue;
                }
                BcdPartDevice* record = nullptr;
                uint32_t recordLength = 0;
                if (filter == BCD_BOOT_ANY) {
                    record = BcdRecordIn(value, &recordLength);
                } else if (value.size == sizeof(BcdPartDevice)) {
                    record = BcdRecordIn(value, &recordLength);
                } else if (value.size == kLocationElementSize &&
                           std::strcmp(id, kApplicationDevice) == 0) {
                    logprintf("\nFound location device %.*s\\Elements\\%s\n\n",
                              int(objectName.size()), objectName.data(), id);
                    record = reinterpret_cast<BcdPartDevice*>(const_cast<uint8_t*>(value.data));
                    recordLength = value.size;
                    if (callback != nullptr && callback(record, recordLength, context) != 0) {
                        count += bootManager ? 0 : 1;
                        dirty = true;
                    }
                    continue;
                }
                // Elements too short for the record, or of 89 to 139 bytes,
                // which cannot hold it 52 bytes in.
                if (record == nullptr) {
                    continue;
                }
                LogRecord(objectName, id, *record);
                if (callback != nullptr && callback(record, recordLength, context) != 0) {
                    count += bootManager ? 0 : 1;
                    dirty = true;
                }
            }
        }
        if (changed != nullptr) {
            *changed = count;
        }
        if (dirty) {
            if (store.ReadOnly()) {
                return reg::kErrHiveReadOnly;
            }
            reg::SetRegDirty(store.hive, true);
        }
        return store.Commit();
    } catch (const std::bad_alloc&) {
        return api::kNtNoMemory;
    }
}

uint32_t BcdIsMbrPartitionIn(void* file, uint32_t signature, uint64_t start, BCD_BOOT_TYPE kind,
                             int32_t* found) {
    PartitionKey key;
    key.signature = signature;
    key.start = start;
    return IsPartitionIn(file, key, kind, found);
}

uint32_t BcdIsGptPartitionIn(void* file, const uint8_t* diskGuid, const uint8_t* partGuid,
                             BCD_BOOT_TYPE kind, int32_t* found) {
    if (found == nullptr || diskGuid == nullptr || partGuid == nullptr) {
        return api::kErrInvalid;
    }
    PartitionKey key;
    key.gpt = true;
    std::memcpy(key.disk, diskGuid, 16);
    std::memcpy(key.part, partGuid, 16);
    return IsPartitionIn(file, key, kind, found);
}

uint32_t BcdUpdateMbrBootEntry(void* file, uint32_t oldSignature, uint32_t newSignature,
                               uint64_t oldStart, uint64_t newStart, uint32_t* count,
                               uint32_t* second) {
    Update update;
    update.from.signature = oldSignature;
    update.from.start = oldStart;
    update.to.signature = newSignature;
    update.to.start = newStart;
    return UpdateEntry(file, update, count, second);
}

uint32_t BcdUpdateGptBootEntry(void* file, const uint8_t* oldDiskGuid, const uint8_t* newDiskGuid,
                               const uint8_t* oldPartGuid, const uint8_t* newPartGuid,
                               uint32_t* count, uint32_t* second) {
    if (oldDiskGuid == nullptr || newDiskGuid == nullptr || oldPartGuid == nullptr ||
        newPartGuid == nullptr) {
        return api::kErrInvalid;
    }
    Update update;
    update.from.gpt = true;
    update.to.gpt = true;
    std::memcpy(update.from.disk, oldDiskGuid, 16);
    std::memcpy(update.from.part, oldPartGuid, 16);
    std::memcpy(update.to.disk, newDiskGuid, 16);
    std::memcpy(update.to.part, newPartGuid, 16);
    return UpdateEntry(file, update, count, second);
}

extern "C" uint32_t BCD_External_EnumerateBootDevices(void* file, BcdDeviceCallback callback,
                                                      void* context, uint32_t* changed,
                                                      void* unused) {
    return EnumerateBootDevices(file, callback, context, true, BCD_BOOT_ANY, changed, unused);
}

extern "C" uint32_t BCD_External_IsMbrPartitionInBcd(void* file, uint32_t signature, uint64_t start,
                                                     BCD_BOOT_TYPE kind, int32_t* found) {
    return BcdIsMbrPartitionIn(file, signature, start, kind, found);
}

extern "C" uint32_t BCD_External_IsGptPartitionInBcd(void* file, const uint8_t* diskGuid,
                                                     const uint8_t* partGuid, BCD_BOOT_TYPE kind,
                                                     int32_t* found) {
    return BcdIsGptPartitionIn(file, diskGuid, partGuid, kind, found);
}

extern "C" uint32_t BCD_External_UpdateMbrPartitionInBcd(void* file, uint32_t oldSignature,
                                                         uint32_t newSignature, uint64_t oldStart,
                                                         uint64_t newStart, uint32_t* count,
                                                         uint32_t* second) {
    return BcdUpdateMbrBootEntry(file, oldSignature, newSignature, oldStart, newStart, count,
                                 second);
}

extern "C" uint32_t BCD_External_UpdateGptPartitionInBcd(void* file, const uint8_t* oldDiskGuid,
                                                         const uint8_t* newDiskGuid,
                                                         const uint8_t* oldPartGuid,
                                                         const uint8_t* newPartGuid,
                                                         uint32_t* count, uint32_t* second) {
    return BcdUpdateGptBootEntry(file, oldDiskGuid, newDiskGuid, oldPartGuid, newPartGuid, count,
                                 second);
}
