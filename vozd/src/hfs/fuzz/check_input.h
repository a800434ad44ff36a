// One input of the HFS+ check harness, shared by the libFuzzer harness and
// the fixed-budget test that drives the same rules with seeded inputs. A
// 32 MiB journaled volume (the least the formatter makes) made by it and filled once by our
// driver has its metadata patched by the input (both volume headers, the
// allocation file and the three B-tree files). The check without fix must
// not write; the check with fix runs on a memory device that aborts on any
// access past its end; a repair that reports status 0 or 3 must leave a
// volume that a second check, without fix, finds clean; and every check
// must give every byte of memory back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "enginetest/byte_device.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/manager/vozd_manager.h"

namespace hfs_fuzz {

// Any access past the end stops the harness: a sound check never goes
// there. Discards are refused, so freed blocks are written as the driver
// writes them without one.
class Device final : public testing_dev::ByteDevice {
public:
    Device(std::vector<uint8_t>* bytes, bool readOnly)
        : ByteDevice(bytes, readOnly, !readOnly, true) {}
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++writes;
        return api::kErrNotSupported;
    }
};

class CheckTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

inline uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 |
           b.at(at + 3);
}

inline void Need(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "seed volume: %s\n", what);
        std::abort();
    }
}

// The seed: our formatter's journaled volume with our driver's files in it.
inline std::vector<uint8_t> FilledVolume() {
    std::vector<uint8_t> bytes(32u << 20, 0);
    Device dev(&bytes, false);
    Need(VOZDInit([](api::IDeviceRWBlock*) { return ~uint64_t{0}; }) == api::kOk, "init");
    {
        CVOZDManager* manager = VOZDManager();
        CheckTime time;
        VOZD::CEmptyMessage sink;
        VOZD::OptFormat options{};
        options.optionB = 1;  // journaled
        options.logSize = 1u << 20;
        const api::Result r = VOZD::FormatFs(
            0x20, manager->GetMemMgr(), manager->GetStringManager(), &dev, &time, &sink, nullptr,
            true, 512, 4096, VOZD::kNameUtf8, "fuzz", 4, &options, "fuzz");
        if (r != api::kOk) {
            std::fprintf(stderr, "format: 0x%08x\n", unsigned(r));
        }
        Need(r == api::kOk, "format");
    }
    VOZD::CVOZD* volume = nullptr;
    Need(VOZDOpenVolume(&dev, &volume) == api::kOk, "mount");
    auto put = [&](const std::string& path, size_t size) {
        CVOZDFile* f = VOZDOpenFile(&dev, path.c_str(), "wb");
        Need(f != nullptr, path.c_str());
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            text[i] = char('a' + (i * 7 + path.size()) % 26);
        }
        size_t done = 0;
        Need(size == 0 || VOZDWriteFile(f, text.data(), size, &done) == api::kOk, "write");
        Need(VOZDCloseFile(f) == api::kOk, "close");
    };
    Need(VOZDCreateDir(&dev, "/docs") == api::kOk, "mkdir");
    Need(VOZDCreateDir(&dev, "/docs/deep") == api::kOk, "mkdir");
    // Enough names for the catalog to need an index node.
    for (int i = 0; i < 40; ++i) {
        put("/file-with-a-long-name-" + std::to_string(i) + ".txt", size_t(i * 37));
    }
    for (int i = 0; i < 12; ++i) {
        put("/docs/note" + std::to_string(i), size_t(i % 3 == 0 ? 9000 : 20));
    }
    put("/docs/deep/big.bin", 40000);
    put("/docs/deep/empty", 0);
    Need(volume->FlushAll() == api::kOk, "flush");
    VOZDCloseVolume(volume);
    VOZDDone(true);
    return bytes;
}

// One stretch of metadata the input may patch.
struct Unit {
    size_t at;
    size_t length;
};

// Both headers and the first extent of the allocation, extents, catalog and
// attributes files.
inline std::vector<Unit> Units(const std::vector<uint8_t>& b) {
    std::vector<Unit> units{{1024, 512}, {b.size() - 1024, 512}};
    const uint32_t block = Be32(b, 1024 + 40);
    for (size_t fork : {112u, 192u, 272u, 352u}) {
        const uint64_t start = uint64_t(Be32(b, 1024 + fork + 16)) * block;
        const uint64_t length = uint64_t(Be32(b, 1024 + fork + 20)) * block;
        if (length != 0 && start + length <= b.size()) {
            units.push_back({size_t(start), size_t(length)});
        }
    }
    return units;
}

struct Services {
    Services() = default;
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;
    ~Services() {
        strings->Destroy();
        mm->Release();
    }
    core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
};

inline uint64_t InUse(Services& s) {
    api::IMemoryManager::MemStat stat = {};
    s.mm->GetStat(&stat);
    return stat.bytesInUse;
}

inline api::Result RunCheck(Services& s, std::vector<uint8_t>* bytes, bool readOnly, bool fix,
                            VOZD::CHKDSK_INFO* info, uint64_t* writes) {
    Device dev(bytes, readOnly);
    CheckTime time;
    VOZD::CEmptyMessage sink;
    VOZD::OptCheck options{};
    options.fix = fix ? 1 : 0;
    *info = {};
    const api::Result r =
        VOZD::CheckHfs(s.mm, &dev, s.strings, &time, &sink, nullptr, &options, info);
    *writes = dev.writes;
    return r;
}

// The input: a byte of options (bit 0: repair too), then patches, each a
// header of four bytes (the unit, a 16-bit offset into it, the count of
// bytes less one in bits 0-2, bit 3 to xor rather than set) and the bytes.
// `baseline`: the memory in use before the first input; `status`, when
// given, gets the repair's summary status (99 without a repair). Null when
// every rule held, else the rule.
inline const char* CheckInput(const std::vector<uint8_t>& pristine, const std::vector<Unit>& units,
                              Services& services, uint64_t baseline, const uint8_t* data,
                              size_t size, uint32_t* status = nullptr) {
    if (status != nullptr) {
        *status = 99;
    }
    if (size == 0) {
        return nullptr;
    }
    std::vector<uint8_t> bytes = pristine;
    const uint8_t options = data[0];
    size_t i = 1;
    for (int patches = 0; patches < 64 && i + 4 <= size; ++patches) {
        const Unit& u = units[data[i] % units.size()];
        const size_t offset = (size_t(data[i + 1]) | size_t(data[i + 2]) << 8) % u.length;
        const uint8_t how = data[i + 3];
        const size_t n = std::min<size_t>(size_t(how & 7) + 1, size - i - 4);
        i += 4;
        for (size_t k = 0; k < n && offset + k < u.length; ++k) {
            uint8_t& byte = bytes[u.at + offset + k];
            byte = (how & 8) != 0 ? uint8_t(byte ^ data[i + k]) : data[i + k];
        }
        i += n;
    }
    const std::vector<uint8_t> damaged = bytes;
    VOZD::CHKDSK_INFO info{};
    uint64_t writes = 0;
    RunCheck(services, &bytes, true, false, &info, &writes);
    if (writes != 0 || bytes != damaged) {
        return "a check without fix wrote";
    }
    if (InUse(services) != baseline) {
        return "the check kept memory";
    }
    if ((options & 1) == 0) {
        return nullptr;
    }
    const api::Result fixed = RunCheck(services, &bytes, false, true, &info, &writes);
    if (InUse(services) != baseline) {
        return "the repair kept memory";
    }
    if (status != nullptr) {
        *status = fixed == api::kOk ? info.Status : 98;
    }
    if (fixed == api::kOk &&
        (info.Status == VOZD::kCheckClean || info.Status == VOZD::kCheckRepaired)) {
        const uint32_t first = info.Status;
        const api::Result again = RunCheck(services, &bytes, true, false, &info, &writes);
        if (again != api::kOk || info.Status != VOZD::kCheckClean) {
            std::fprintf(stderr, "status %u after a repair that gave %u (result 0x%08x)\n",
                         info.Status, first, unsigned(again));
            return "a repair left what a second check finds";
        }
    }
    return nullptr;
}

}  // namespace hfs_fuzz
