// One input of the check harness, shared by the libFuzzer harness and the
// regression test that replays what it found. A 2 MiB mkntfs volume,
// filled once by our driver with files in nested directories, has its
// metadata patched by the input (boot sectors, MFT records, index blocks,
// the $Secure stream), optionally with the records' update sequences laid
// anew so the patch reaches the record's contents. The check repairs it on
// a memory device that refuses every access past its end; any such access
// aborts, since a sound check never goes there. A repair that reports
// status 0 or 3 must leave a volume that a second check, without fix,
// finds clean; and the check must give every byte of memory back.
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
#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/testing/mft_pieces.h"

namespace ntfs_fuzz {

class CheckTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

inline uint64_t Load(const std::vector<uint8_t>& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b.at(at + size_t(i));
    return v;
}

inline void Store(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}

inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "seed volume: %s\n", what);
        std::abort();
    }
}

// The seed: mkntfs's volume with our driver's files in it.
inline std::vector<uint8_t> FilledVolume() {
    std::vector<uint8_t> bytes = ntfs_fuzz::MakeVolume();
    MemoryDevice dev(&bytes, false, true, true);
    Check(VOZDInit([](api::IDeviceRWBlock*) { return ~uint64_t{0}; }) == api::kOk, "init");
    VOZD::CVOZD* volume = nullptr;
    Check(VOZDOpenVolume(&dev, &volume) == api::kOk, "mount");
    auto put = [&](const std::string& path, size_t size) {
        CVOZDFile* f = VOZDOpenFile(&dev, path.c_str(), "wb");
        Check(f != nullptr, path.c_str());
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i)
            text[i] = char('a' + (i * 7 + path.size()) % 26);
        size_t done = 0;
        Check(size == 0 || VOZDWriteFile(f, text.data(), size, &done) == api::kOk, "write");
        Check(VOZDCloseFile(f) == api::kOk, "close");
    };
    Check(VOZDCreateDir(&dev, "/docs") == api::kOk, "mkdir");
    Check(VOZDCreateDir(&dev, "/docs/deep") == api::kOk, "mkdir");
    // Enough names in the root and /docs for their indexes to need blocks.
    for (int i = 0; i < 40; ++i)
        put("/file-with-a-long-name-" + std::to_string(i) + ".txt", size_t(i * 37));
    for (int i = 0; i < 30; ++i)
        put("/docs/note" + std::to_string(i), size_t(i % 3 == 0 ? 1500 : 20));
    put("/docs/deep/big.bin", 9000);
    put("/docs/deep/empty", 0);
    Check(volume->FlushAll() == api::kOk, "flush");
    VOZDCloseVolume(volume);
    VOZDDone(true);
    return bytes;
}

// The second seed: a fresh volume with $MFT grown in pieces until its runs
// no longer fit record 0 (an attribute list and an extension record); the
// pieces need the room the files of the first seed take.
inline std::vector<uint8_t> ListedMftVolume() {
    std::vector<uint8_t> bytes = ntfs_fuzz::MakeVolume();
    MemoryDevice dev(&bytes, false, true, true);
    auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    auto* strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
    std::string why;
    const bool made = ntfs_testing::FragmentMftIntoExtensions(&dev, mm, strings, 300, &why);
    strings->Destroy();
    mm->Release();
    Check(made, why.c_str());
    return bytes;
}

// One stretch of metadata the input may patch; `fixup` for a multi-sector
// protected record (FILE or INDX).
struct Unit {
    size_t at;
    size_t length;
    bool fixup;
};

// The device offset and length of the first run of a named non-resident
// attribute of an MFT record in its protected form (the bytes the run list
// lies in are never the ones a fixup swaps on mkntfs's records).
inline bool FirstRun(const std::vector<uint8_t>& b, size_t record, uint32_t type,
                     const char16_t* name, size_t* at, size_t* length) {
    const uint64_t cluster = Load(b, 0x0B, 2) * Load(b, 0x0D, 1);
    size_t a = record + size_t(Load(b, record + 0x14, 2));
    const size_t nameLength = std::char_traits<char16_t>::length(name);
    while (a + 8 < record + 1024 && Load(b, a, 4) != 0xFFFFFFFF) {
        const size_t size = size_t(Load(b, a + 4, 4));
        if (size == 0)
            return false;
        if (Load(b, a, 4) == type && b[a + 8] == 1 && b[a + 9] == nameLength) {
            const size_t nameAt = a + size_t(Load(b, a + 0x0A, 2));
            bool same = true;
            for (size_t i = 0; i < nameLength; ++i)
                same = same && Load(b, nameAt + 2 * i, 2) == uint64_t(name[i]);
            if (same) {
                const size_t pairs = a + size_t(Load(b, a + 0x20, 2));
                const int lengthBytes = b[pairs] & 0xF, offsetBytes = b[pairs] >> 4;
                *length = size_t(Load(b, pairs + 1, lengthBytes) * cluster);
                *at = size_t(Load(b, pairs + 1 + size_t(lengthBytes), offsetBytes) * cluster);
                return true;
            }
        }
        a += size;
    }
    return false;
}

inline std::vector<Unit> Units(const std::vector<uint8_t>& b) {
    std::vector<Unit> units;
    units.push_back({0, 512, false});
    units.push_back({b.size() - 512, 512, false});
    // Every FILE record and INDX block wherever it lies: the MFT, its
    // mirror, the directories' and $Secure's index blocks.
    for (size_t at = 0; at + 1024 <= b.size(); at += 512) {
        if (std::memcmp(&b[at], "FILE", 4) == 0)
            units.push_back({at, 1024, true});
        else if (std::memcmp(&b[at], "INDX", 4) == 0 && at + 4096 <= b.size())
            units.push_back({at, 4096, true});
    }
    const size_t mft = size_t(Load(b, 0x30, 8) * Load(b, 0x0B, 2) * Load(b, 0x0D, 1));
    size_t sds = 0, sdsLength = 0;
    if (FirstRun(b, mft + 9 * 1024, 0x80, u"$SDS", &sds, &sdsLength))
        for (size_t at = sds; at < sds + std::min<size_t>(sdsLength, 8192); at += 1024)
            units.push_back({at, 1024, false});
    return units;
}

// The record's real bytes back at its sector ends / the sector ends moved
// into its update sequence array; false when the header names no sound
// array, which leaves the bytes as they are.
inline bool Fixup(std::vector<uint8_t>& b, const Unit& u, bool protect) {
    const size_t usa = size_t(Load(b, u.at + 4, 2)), count = size_t(Load(b, u.at + 6, 2));
    if (count < 2 || count - 1 != u.length / 512 || usa < 0x28 - 0x10 || usa + 2 * count > 512)
        return false;
    const uint64_t usn = Load(b, u.at + usa, 2);
    for (size_t i = 1; i < count; ++i) {
        const size_t end = u.at + 512 * i - 2, slot = u.at + usa + 2 * i;
        if (protect) {
            Store(b, slot, Load(b, end, 2), 2);
            Store(b, end, usn, 2);
        } else {
            Store(b, end, Load(b, slot, 2), 2);
        }
    }
    return true;
}

struct Services {
    core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
};

inline api::Result RunCheck(Services& s, std::vector<uint8_t>* bytes, bool fix,
                            VOZD::CHKDSK_INFO* info) {
    MemoryDevice dev(bytes, false, true, true);
    CheckTime time;
    VOZD::CEmptyMessage sink;
    VOZD::OptCheck options{};
    options.fix = fix ? 1 : 0;
    *info = {};
    return VOZD::CheckNtfs(s.mm, &dev, s.strings, &time, &sink, nullptr, &options, info);
}

inline uint64_t InUse(Services& s) {
    api::IMemoryManager::MemStat stat = {};
    s.mm->GetStat(&stat);
    return stat.bytesInUse;
}

// The input: patches, each a header of four bytes (the unit, a 16-bit
// offset into it, then the count of bytes less one in bits 0-2, bit 3 to
// keep the record's update sequence sound, bit 4 to xor rather than set)
// and the bytes.
// `baseline`: the memory in use before the first input. Null when every
// rule held, else the rule.
inline const char* CheckInput(const std::vector<uint8_t>& pristine, const std::vector<Unit>& units,
                              Services& services, uint64_t baseline, const uint8_t* data,
                              size_t size) {
    std::vector<uint8_t> bytes = pristine;
    std::vector<bool> open(units.size(), false);
    size_t i = 0;
    for (int patches = 0; patches < 64 && i + 4 <= size; ++patches) {
        const size_t which = data[i] % units.size();
        const Unit& u = units[which];
        const size_t offset = (size_t(data[i + 1]) | size_t(data[i + 2]) << 8) % u.length;
        const uint8_t how = data[i + 3];
        const size_t n = std::min<size_t>(size_t(how & 7) + 1, size - i - 4);
        i += 4;
        if (u.fixup && (how & 8) != 0 && !open[which])
            open[which] = Fixup(bytes, u, false);
        for (size_t k = 0; k < n && offset + k < u.length; ++k) {
            uint8_t& at = bytes[u.at + offset + k];
            at = (how & 0x10) != 0 ? uint8_t(at ^ data[i + k]) : data[i + k];
        }
        i += n;
    }
    for (size_t k = 0; k < units.size(); ++k)
        if (open[k])
            (void)Fixup(bytes, units[k], true);

    // ORV_FUZZ_IMAGE=PATH keeps the patched volume of the last input, to
    // reproduce a finding with the command-line check.
    if (const char* keep = std::getenv("ORV_FUZZ_IMAGE")) {
        if (FILE* f = std::fopen(keep, "wb")) {
            (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    VOZD::CHKDSK_INFO info{};
    const api::Result fixed = RunCheck(services, &bytes, true, &info);
    if (InUse(services) != baseline)
        return "the check kept memory";
    if (fixed == api::kOk &&
        (info.Status == VOZD::kCheckClean || info.Status == VOZD::kCheckRepaired)) {
        const uint32_t first = info.Status;
        const api::Result again = RunCheck(services, &bytes, false, &info);
        if (again != api::kOk || info.Status != VOZD::kCheckClean) {
            std::fprintf(stderr, "status %u after a repair that gave %u (result 0x%08x)\n",
                         info.Status, first, unsigned(again));
            return "a repair left what a second check finds";
        }
    }
    return nullptr;
}

}  // namespace ntfs_fuzz
