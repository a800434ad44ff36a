#include "winfix/guid_cache.h"

#include <cstring>
#include <ctime>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"

namespace {

constexpr const char kDescription[] = "Description";
constexpr const char kGuidCacheName[] = "GuidCache";
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kRangeSize = 10000;
// 1582-10-15 to 1601-01-01 in 100 ns units.
constexpr uint64_t kGuidEpochOffset = 0x146BF33E42C000;
// The node of identifiers this engine makes; the multicast bit marks it as
// no network card's address.
constexpr uint8_t kNode[6] = {0x4B, 0x53, 0x50, 0x4E, 0x58, 0x31};

// Process-wide, shared by every store; used from one thread at a time.
struct GeneratorState {
    uint32_t clockSequence = 0;
    bool raised = false;
    uint64_t last = 0;
};
GeneratorState g_state;
GuidClock g_clock = nullptr;

int64_t Now() {
    return g_clock != nullptr ? g_clock() : int64_t(std::time(nullptr));
}

// Once per process the clock sequence moves on, so that values reserved by
// an earlier run in the same second cannot repeat.
void RaiseOnce() {
    if (!g_state.raised) {
        ++g_state.clockSequence;
        g_state.raised = true;
    }
}

void Reserve(uint64_t* start, uint32_t* count) {
    const int64_t seconds = Now();
    const uint64_t now = uint64_t(seconds > 0 ? seconds : 0) * kTicksPerSecond;
    if (now <= g_state.last) {
        ++g_state.clockSequence;
        *start = now - 2 * kRangeSize;
        g_state.last = now - kRangeSize;
        *count = uint32_t(kRangeSize);
        return;
    }
    const uint64_t d = now - g_state.last;
    if (d > kTicksPerSecond) {
        *start = now - kTicksPerSecond;
        g_state.last = *start + kRangeSize;
        *count = uint32_t(kRangeSize);
    } else if (d > kRangeSize) {
        *start = g_state.last;
        g_state.last += kRangeSize;
        *count = uint32_t(kRangeSize);
    } else {
        *start = g_state.last;
        g_state.last = now;
        *count = uint32_t(d);
    }
}

}  // namespace

void SetGuidClock(GuidClock clock) {
    g_clock = clock;
}

void ResetGuidGenerator() {
    g_state = GeneratorState{};
}

void BuildTimeGuid(uint64_t time, uint32_t sequence, const uint8_t node[6], uint8_t guid[16]) {
    const uint64_t v = time + kGuidEpochOffset;
    base::StoreLe64(guid, v);
    base::StoreLe16(guid + 6, uint16_t(((v >> 48) & 0x0FFF) | 0x1000));
    guid[8] = uint8_t(((sequence >> 8) & 0x3F) | 0x80);
    guid[9] = uint8_t(sequence);
    std::memcpy(guid + 10, node, 6);
}

reg::Result GuidCache::ExpAllocateUuids(uint64_t* time, uint16_t* sequence, uint8_t node[6]) {
    reg::HKEY description;
    reg::Result r =
        reg::OpenRegKey(m_hive, 0, kDescription, false, sizeof kDescription - 1, &description);
    if (r != api::kOk) {
        return r;
    }
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    r = reg::QueryRegValue(m_hive, description, kGuidCacheName, false, sizeof kGuidCacheName - 1,
                           &data, &size, &type);
    if (r != api::kOk) {
        return r;
    }
    if (type != reg::REG_BINARY || data == nullptr || size < kGuidCacheSize) {
        return api::kNtFileCorrupt;
    }
    const int32_t left = int32_t(base::LoadLe32(data + 8));
    if (left <= 0) {
        return kBcdErrGuidCacheEmpty;
    }
    *time = base::LoadLe64(data) - uint64_t(left);
    *sequence = base::LoadLe16(data + 12);
    std::memcpy(node, data + 14, 6);
    // The value's bytes belong to the loaded hive: changed in place, they
    // are written with it.
    base::StoreLe32(const_cast<uint8_t*>(data) + 8, uint32_t(left - 1));
    reg::SetRegDirty(m_hive, true);
    return api::kOk;
}

reg::Result GuidCache::ExpCreateUuids(uint32_t count, uint64_t start, uint32_t sequence,
                                      const uint8_t node[6]) {
    reg::HKEY description;
    reg::Result r =
        reg::OpenRegKey(m_hive, 0, kDescription, false, sizeof kDescription - 1, &description);
    if (r != api::kOk) {
        return r;
    }
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    r = reg::QueryRegValue(m_hive, description, kGuidCacheName, false, sizeof kGuidCacheName - 1,
                           &data, &size, &type);
    uint8_t fresh[kGuidCacheSize] = {};
    const bool inPlace =
        r == api::kOk && type == reg::REG_BINARY && data != nullptr && size >= kGuidCacheSize;
    uint8_t* cache = inPlace ? const_cast<uint8_t*>(data) : fresh;
    base::StoreLe64(cache, start + count);
    base::StoreLe32(cache + 8, count);
    base::StoreLe16(cache + 12, uint16_t(sequence));
    std::memcpy(cache + 14, node, 6);
    if (inPlace) {
        reg::SetRegDirty(m_hive, true);
        return api::kOk;
    }
    return reg::SetValue(m_hive, description, kGuidCacheName, false, sizeof kGuidCacheName - 1,
                         reg::REG_BINARY, fresh, sizeof fresh);
}

reg::Result GuidCache::CreateGuid(uint8_t guid[16], bool useCache) {
    uint64_t time;
    uint32_t count;
    if (!useCache) {
        logprintf("No Guid cache\n");
        RaiseOnce();
        Reserve(&time, &count);
        BuildTimeGuid(time, g_state.clockSequence, kNode, guid);
        return api::kOk;
    }
    uint16_t sequence;
    uint8_t node[6];
    reg::Result r = ExpAllocateUuids(&time, &sequence, node);
    if (r != api::kOk) {
        logprintf(r == kBcdErrGuidCacheEmpty ? "Guid cache is empty\n" : "No Guid cache\n");
        RaiseOnce();
        uint64_t start;
        Reserve(&start, &count);
        r = ExpCreateUuids(count, start, g_state.clockSequence, kNode);
        if (r == api::kOk) {
            r = ExpAllocateUuids(&time, &sequence, node);
        }
        if (r != api::kOk) {
            return r;
        }
    }
    BuildTimeGuid(time, sequence, node, guid);
    return api::kOk;
}
