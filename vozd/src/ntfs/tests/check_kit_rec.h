// Test kit of the record and file checks: a volume that records the
// maintenance hook's calls and marks clusters like the checker does, and
// patches of single MFT records inside an image file with their update
// sequence taken off and put back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace ntfs_check_kit {

using api::Result;

// A mounted volume whose hook keeps case 1 per record, marks the clusters
// of case 4 in its own map (answering 1, with nothing marked, when one is
// taken already) and counts re-linked orphans.
class HookVolume final : public VOZD::CFileSystemNtfs {
public:
    struct Claim {
        uint32_t record, type;
        uint16_t instance;
        Result answer;
    };

    HookVolume(testing_services::EngineServices& env)
        : CFileSystemNtfs(env.mm, env.strings, nullptr, env.log) {}

    Result Mount(api::IDeviceRWBlock* device) {
        m_devices[0] = device;
        return Init(m_devices, 1, 0, nullptr);
    }

    Result PostProcess(uint32_t code, uint64_t argument) override {
        if (code == VOZD::kHookRecordTotals) {
            const auto* t = reinterpret_cast<const VOZD::NtfsHookRecordTotals*>(argument);
            totals[t->record] = *t;
            return 0;
        }
        if (code == VOZD::kHookOrphanRelinked) {
            relinked.push_back(*reinterpret_cast<const VOZD::NtfsHookOrphanRelinked*>(argument));
            return 0;
        }
        if (code != VOZD::kHookMarkRuns)
            return 0;
        auto* m = reinterpret_cast<VOZD::NtfsHookMarkRuns*>(argument);
        if (used.size() < m_TotalClusters)
            used.assign(m_TotalClusters, false);
        std::vector<uint32_t> taken;
        bool conflict = false;
        for (uint64_t i = 0; i < m->runs->Count() && !conflict; ++i) {
            uint32_t vcn = 0, lcn = 0, n = 0;
            m->runs->GetEntry(i, &vcn, &lcn, &n);
            if (lcn == VOZD::kLcnHole)
                continue;
            for (uint64_t c = 0; c < n; ++c) {
                const uint64_t v = uint64_t{vcn} + c;
                if (v < m->firstVcn || v > m->lastVcn)
                    continue;
                const uint64_t l = uint64_t{lcn} + c;
                if (l >= used.size() || used[l]) {
                    conflict = true;
                    break;
                }
                used[l] = true;
                taken.push_back(uint32_t(l));
            }
        }
        if (conflict)
            for (uint32_t l : taken)
                used[l] = false;
        if (m->count != nullptr)
            *m->count = conflict ? 0 : uint32_t(taken.size());
        const Result answer = conflict ? 1u : 0u;
        claims.push_back({m->record, m->type, m->instance, answer});
        return answer;
    }

    std::map<uint32_t, VOZD::NtfsHookRecordTotals> totals;
    std::vector<Claim> claims;
    std::vector<VOZD::NtfsHookOrphanRelinked> relinked;
    std::vector<bool> used;

private:
    api::IDeviceRWBlock* m_devices[1] = {nullptr};
};

// The cached file record `number`, loaded; null when it does not load.
inline VOZD::CFileMFTRecord* LoadRecord(VOZD::CFileSystemNtfs* vol, uint32_t number) {
    VOZD::CFileMFTRecord* rec = vol->CreateFileMFTRecord(number);
    if (rec == nullptr)
        return nullptr;
    if (rec->Image() == nullptr && rec->Init(number) != api::kOk) {
        rec->Release();
        return nullptr;
    }
    return rec;
}

// Where record `number` lies in the image: the first 1024-byte slot that
// holds a "FILE" record carrying that number (records written by ntfs-3g
// and mkntfs do). npos when none does.
inline size_t FindRecord(const std::string& image, uint32_t number) {
    for (size_t off = 0; off + 1024 <= image.size(); off += 1024) {
        if (std::memcmp(image.data() + off, "FILE", 4) != 0)
            continue;
        uint16_t usa = 0;
        uint32_t n = 0;
        std::memcpy(&usa, image.data() + off + 4, 2);
        std::memcpy(&n, image.data() + off + 44, 4);
        if (usa >= 48 && n == number)
            return off;
    }
    return std::string::npos;
}

// Applies `patch` to record `number` of the image file with its update
// sequence removed, then protects it again, so that the damage survives
// the fixups. False when the record is not found.
inline bool PatchRecord(const std::string& path, uint32_t number,
                        const std::function<void(uint8_t*)>& patch) {
    std::string image = plat::testing::ReadFile(path);
    const size_t off = FindRecord(image, number);
    if (off == std::string::npos)
        return false;
    uint8_t* r = reinterpret_cast<uint8_t*>(&image[off]);
    uint16_t usaOff = 0, count = 0, usn = 0;
    std::memcpy(&usaOff, r + 4, 2);
    std::memcpy(&count, r + 6, 2);
    std::memcpy(&usn, r + usaOff, 2);
    for (uint16_t i = 1; i < count; ++i)
        std::memcpy(r + i * 512 - 2, r + usaOff + 2 * i, 2);
    patch(r);
    // The patch may have moved the array; read its place again.
    std::memcpy(&usaOff, r + 4, 2);
    std::memcpy(&count, r + 6, 2);
    if (usaOff + 2u * count <= 1024 && count >= 1 && count <= 3) {
        std::memcpy(&usn, r + usaOff, 2);
        for (uint16_t i = 1; i < count; ++i) {
            std::memcpy(r + usaOff + 2 * i, r + i * 512 - 2, 2);
            std::memcpy(r + i * 512 - 2, &usn, 2);
        }
    }
    return plat::testing::WriteFile(path, image);
}

// Attribute walk over a record image without fixups.
struct RawAttr {
    size_t offset;
    uint32_t type, length;
};
inline std::vector<RawAttr> Attributes(const uint8_t* r) {
    std::vector<RawAttr> out;
    uint16_t first = 0;
    std::memcpy(&first, r + 20, 2);
    size_t off = first;
    while (off + 8 <= 1024) {
        uint32_t type = 0, len = 0;
        std::memcpy(&type, r + off, 4);
        std::memcpy(&len, r + off + 4, 4);
        if (type == 0xFFFFFFFF || len < 16 || off + len > 1024)
            break;
        out.push_back({off, type, len});
        off += len;
    }
    return out;
}
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
inline void Store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace ntfs_check_kit
