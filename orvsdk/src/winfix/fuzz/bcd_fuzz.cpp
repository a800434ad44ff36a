// libFuzzer harness: an input is a BCD store. Enumeration, the presence
// queries, both updates, the three adds, both removals and the dump each run
// on a fresh copy in memory. A store that does not open is never written; a
// call that fails writes nothing (the memory file never fails a write); a
// store a call wrote still opens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "reg/reg.h"
#include "winfix/bcd.h"

namespace {

class FuzzFile final : public reg::RegApi {
public:
    FuzzFile(const uint8_t* data, size_t size, api::ILog* l, api::IMemoryManager* m)
        : bytes(data, data + size) {
        log = l;
        mm = m;
    }
    reg::Result Read(uint32_t off, void* buf, uint32_t size) override {
        if (uint64_t(off) + size > bytes.size()) {
            return api::kErrRead;
        }
        memcpy(buf, bytes.data() + off, size);
        return api::kOk;
    }
    reg::Result Write(uint32_t off, const void* buf, uint32_t size) override {
        ++writes;
        if (uint64_t(off) + size > bytes.size()) {
            bytes.resize(size_t(off) + size);
        }
        memcpy(bytes.data() + off, buf, size);
        return api::kOk;
    }
    reg::Result SetSize(uint32_t size) override {
        ++writes;
        bytes.resize(size);
        return api::kOk;
    }
    std::vector<uint8_t> bytes;
    uint32_t writes = 0;
};

// Reads every byte it is given, so that a length past the element shows.
int32_t Touch(BcdPartDevice* device, uint32_t length, void* context) {
    const auto* p = reinterpret_cast<const uint8_t*>(device);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum += p[i];
    }
    *static_cast<uint32_t*>(context) += sum;
    // Changes some, in place and within the length.
    if (length >= sizeof(BcdPartDevice) && (sum & 3) == 0) {
        device->partition[0] ^= 0x5A;
        return 1;
    }
    return 0;
}

const uint8_t kDisk[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
const uint8_t kPart[16] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
                           0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0x10};

uint32_t RunOne(int which, void* file) {
    uint32_t count = 0, second = 0, sum = 0;
    int32_t found = 0;
    uint8_t guid[16] = {};
    switch (which) {
        case 0:
            return EnumerateBootDevices(file, Touch, &sum, false, BCD_BOOT_ANY, &count, nullptr);
        case 1:
            return EnumerateBootDevices(file, Touch, &sum, true, BCD_BOOT_WIN7, &count, nullptr);
        case 2:
            return BCD_External_IsMbrPartitionInBcd(file, 0x12345678, 1 << 20, BCD_BOOT_WIN10,
                                                    &found);
        case 3:
            return BCD_External_IsGptPartitionInBcd(file, kDisk, kPart, BCD_BOOT_LEGACY, &found);
        case 4:
            return BCD_External_UpdateMbrPartitionInBcd(file, 0x12345678, 0x12345678, 1 << 20,
                                                        2 << 20, &count, &second);
        case 5:
            return BCD_External_UpdateGptPartitionInBcd(file, kDisk, kPart, kPart, kDisk, &count,
                                                        &second);
        case 6:
            return BCD_External_AddMbrPartitionInBcd(file, 0x12345678, 2 << 20, BCD_BOOT_WIN81);
        case 7:
            return BCD_External_AddGptPartitionInBcd(file, kDisk, kPart, BCD_BOOT_LEGACY);
        case 8:
            return BCD_External_AddGptPartitionInBcdForEfiNvram(file, kDisk, kPart, 12, 0, guid);
        case 9:
            return BCD_External_RemoveMbrPartitionInBcd(file, 0x12345678, 1 << 20);
        case 10:
            return BCD_External_RemoveGptPartitionInBcd(file, kDisk, kPart);
        default:
            return BCD_External_TraceBcd(file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    static core::TLog* log = new core::TLog("bcd_fuzz", 0);
    bool opens;
    {
        FuzzFile probe(data, size, log, mm);
        reg::HREG h = nullptr;
        opens = reg::RegInit(&probe, &h, true) == api::kOk;
        if (opens) {
            reg::RegClose(h);
        }
    }
    for (int which = 0; which < 12; ++which) {
        FuzzFile file(data, size, log, mm);
        const uint32_t r = RunOne(which, static_cast<reg::RegApi*>(&file));
        if (file.writes != 0 && (!opens || r != 0)) {
            std::abort();  // a store that does not open, or a failed call, was written
        }
        if (file.writes != 0) {
            FuzzFile again(file.bytes.data(), file.bytes.size(), log, mm);
            reg::HREG h = nullptr;
            if (reg::RegInit(&again, &h, true) != api::kOk) {
                std::abort();  // what a call wrote does not open
            }
            reg::RegClose(h);
        }
    }
    return 0;
}
