// Removal of the boot entries that name a partition which went away.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "winfix/bcd_process.h"

namespace {

constexpr char kDisplayOrderPath[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\24000001";
constexpr const char* kRemovalElements[] = {"11000001", "21000001"};
constexpr uint32_t kOrderStep = (kBcdGuidNameLength + 1) * 2;

// The partition whose entries go: MBR start and signature, or GPT disk and
// partition GUIDs.
struct RemoveBcdEntry {
    bool gpt = false;
    uint64_t start = 0;
    uint32_t signature = 0;
    uint8_t disk[16] = {};
    uint8_t part[16] = {};

    bool Names(const BcdPartDevice& d) const {
        // A device that stands for any partition names none in particular.
        if (d.deviceType == kBcdDeviceAny && d.zero20 == 0) {
            return false;
        }
        if (gpt) {
            return d.partitionStyle == kBcdStyleGpt && std::memcmp(d.disk, disk, 16) == 0 &&
                   std::memcmp(d.partition, part, 16) == 0;
        }
        return d.partitionStyle == kBcdStyleMbr && base::LoadLe32(d.disk) == signature &&
               base::LoadLe64(d.partition) == start;
    }
};

bool ObjectNames(reg::HREG hive, reg::HKEY object, const RemoveBcdEntry& key) {
    reg::HKEY elements;
    if (BcdOpenKey(hive, object, kBcdElements, &elements) != api::kOk) {
        return false;
    }
    for (const char* id : kRemovalElements) {
        BcdValue value;
        uint32_t length;
        if (BcdQueryElement(hive, elements, id, &value) != api::kOk ||
            value.type != reg::REG_BINARY) {
            continue;
        }
        const BcdPartDevice* record = BcdRecordIn(value, &length);
        if (record != nullptr && key.Names(*record)) {
            return true;
        }
    }
    return false;
}

// Deletes a key with everything below it, the deepest keys first.
reg::Result DeleteTree(reg::HREG hive, reg::HKEY key, uint32_t depth, uint32_t* budget) {
    if (depth > kBcdMaxKeyDepth) {
        return reg::kErrHiveDamaged;
    }
    for (;;) {
        const uint8_t* name;
        bool wide;
        uint32_t length;
        reg::HKEY sub;
        reg::Result r = reg::EnumRegKey(hive, key, 0, &name, &wide, &length, &sub);
        if (r == reg::kErrNoMoreItems) {
            break;
        }
        if (r != api::kOk) {
            return r;
        }
        if (*budget == 0) {
            return reg::kErrHiveDamaged;
        }
        --*budget;
        r = DeleteTree(hive, sub, depth + 1, budget);
        if (r != api::kOk) {
            return r;
        }
    }
    return reg::DelRegKey(hive, key);
}

// Cuts every entry equal to the name (case aside) out of a display order.
bool CutFromOrder(std::vector<uint8_t>& order, const std::string& name) {
    if (name.size() != kBcdGuidNameLength) {
        return false;
    }
    bool cut = false;
    for (size_t pos = 0; pos + kOrderStep <= order.size();) {
        bool equal = base::LoadLe16(order.data() + pos + 2 * kBcdGuidNameLength) == 0;
        for (uint32_t i = 0; equal && i < kBcdGuidNameLength; ++i) {
            uint32_t c = base::LoadLe16(order.data() + pos + 2 * i);
            uint32_t n = uint8_t(name[i]);
            c = c >= 'A' && c <= 'Z' ? c + 32 : c;
            n = n >= 'A' && n <= 'Z' ? n + 32 : n;
            equal = c == n;
        }
        if (equal) {
            order.erase(order.begin() + std::ptrdiff_t(pos),
                        order.begin() + std::ptrdiff_t(pos + kOrderStep));
            cut = true;
        } else {
            pos += kOrderStep;
        }
    }
    return cut;
}

uint32_t RemoveEntries(void* file, const RemoveBcdEntry& key) {
    try {
        BcdProcess store;
        reg::Result r = store.Open(file);
        if (r != api::kOk) {
            return r;
        }
        reg::HREG hive = store.hive;
        reg::HKEY orderKey = 0;
        bool haveOrder = false;
        std::vector<uint8_t> order;
        if (BcdOpenKey(hive, store.objects, kDisplayOrderPath, &orderKey) == api::kOk) {
            const uint8_t* data;
            uint32_t size;
            reg::t_RegType type;
            const char value[] = "Element";
            if (reg::QueryRegValue(hive, orderKey, value, false, sizeof value - 1, &data, &size,
                                   &type) == api::kOk &&
                type == reg::REG_MULTI_SZ && data != nullptr) {
                order.assign(data, data + size);
                haveOrder = true;
            }
        }
        uint32_t removed = 0;
        bool orderCut = false;
        uint32_t budget = kBcdKeyBudget;
        for (uint32_t i = 0;;) {
            const uint8_t* name;
            bool wide;
            uint32_t length;
            reg::HKEY object;
            if (reg::EnumRegKey(hive, store.objects, i, &name, &wide, &length, &object) !=
                api::kOk) {
                break;
            }
            if (length != kBcdGuidNameLength || !ObjectNames(hive, object, key)) {
                ++i;
                continue;
            }
            const bool bootManager = BcdIsBootManager(name, wide, length);
            // Taken before the key goes, with the hive memory it names.
            const std::string text = BcdNameText(name, wide, length);
            logprintf("Remove bcd Guid entry %.*s\n", int(text.size()), text.data());
            if (bootManager) {
                logprintf("Self removing!\n");
                ++i;
            } else {
                if (budget == 0) {
                    return reg::kErrHiveDamaged;
                }
                --budget;
                // A removal that cannot finish leaves the store as it was.
                r = DeleteTree(hive, object, 0, &budget);
                if (r != api::kOk) {
                    return r;
                }
            }
            ++removed;
            if (haveOrder && CutFromOrder(order, text)) {
                orderCut = true;
            }
        }
        if (removed == 0) {
            return api::kNtNotFound;
        }
        if (orderCut) {
            const char value[] = "Element";
            r = reg::SetValue(hive, orderKey, value, false, sizeof value - 1, reg::REG_MULTI_SZ,
                              order.data(), uint32_t(order.size()));
            if (r != api::kOk) {
                return r;
            }
        }
        return store.Commit();
    } catch (const std::bad_alloc&) {
        return api::kNtNoMemory;
    }
}

}  // namespace

uint32_t BcdRemoveMbrBootEntry(void* file, uint32_t signature, uint64_t start) {
    RemoveBcdEntry key;
    key.signature = signature;
    key.start = start;
    return RemoveEntries(file, key);
}

uint32_t BcdRemoveGptBootEntry(void* file, const uint8_t* diskGuid, const uint8_t* partGuid) {
    if (diskGuid == nullptr || partGuid == nullptr) {
        return api::kErrInvalid;
    }
    RemoveBcdEntry key;
    key.gpt = true;
    std::memcpy(key.disk, diskGuid, 16);
    std::memcpy(key.part, partGuid, 16);
    return RemoveEntries(file, key);
}

extern "C" uint32_t BCD_External_RemoveMbrPartitionInBcd(void* file, uint32_t signature,
                                                         uint64_t start) {
    return BcdRemoveMbrBootEntry(file, signature, start);
}

extern "C" uint32_t BCD_External_RemoveGptPartitionInBcd(void* file, const uint8_t* diskGuid,
                                                         const uint8_t* partGuid) {
    return BcdRemoveGptBootEntry(file, diskGuid, partGuid);
}
