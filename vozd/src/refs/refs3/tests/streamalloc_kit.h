// What the allocation tests share: a stream on a started volume and the
// runs of its extent table read back row by row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace refs3_test {

// One row of an extent table, as stored.
struct StoredRun {
    uint64_t vcn = 0;
    uint32_t count = 0;
    uint64_t lcn = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> sums;  // the checksum area

    bool operator==(const StoredRun& o) const {
        return vcn == o.vcn && count == o.count && lcn == o.lcn && flags == o.flags &&
               sums == o.sums;
    }
};

inline std::ostream& operator<<(std::ostream& os, const StoredRun& r) {
    return os << "{vcn " << r.vcn << ", count " << r.count << ", lcn " << r.lcn << ", flags 0x"
              << std::hex << r.flags << std::dec << ", sums " << r.sums.size() << "}";
}

// Every run of the stream in order; an empty list and a failure when a row
// cannot be read.
inline std::vector<StoredRun> RunsOf(VOZD::CmsTrCtx* ctx, VOZD::CmsStream* stream) {
    using namespace VOZD;
    std::vector<StoredRun> runs;
    SmsLookupStack* stack = nullptr;
    if (ctx->PopLookupStack(&stack) != api::kOk) {
        ADD_FAILURE() << "no lookup stack";
        return runs;
    }
    const CFileSystemRefs* volume = stream->Volume();
    uint64_t position = 0;
    for (uint32_t guard = 0; guard < 100000; ++guard) {
#pragma pack(push, 4)
        struct {
            uint64_t start;
            uint32_t count;
        } key{position, 1};
#pragma pack(pop)
        const CmsKey k{12, reinterpret_cast<const uint8_t*>(&key)};
        CmsRow row;
        const Result st =
            stream->ExtentTable()->PinNextRow(ctx, &k, kRefs3EnumForward, 0, &row, stack, nullptr);
        if (st != api::kOk) {
            if (st != api::kNtNoMoreMatches && st != api::kNtNotFound) {
                ADD_FAILURE() << "row read: 0x" << std::hex << st;
            }
            break;
        }
        SmsRun run;
        std::memcpy(static_cast<SmsRunHeader*>(&run), row.Value, sizeof(SmsRunHeader));
        StoredRun out;
        out.vcn = run.FirstVirtualCluster;
        out.count = run.ClusterCount;
        out.lcn = run.FirstContainerCluster;
        // A compact leaf entry's flag lives in the run's flag word.
        out.flags = uint16_t(run.Flags & ~kRefs3EntryCompact);
        const uint32_t area =
            Refs3RunChecksumBytes(volume, Refs3RunChecksumKind(run.Flags), run.ClusterCount);
        if (Refs3RunChecksumKind(run.Flags) != kRefs3ChecksumNone && area <= row.ValueLength - 24) {
            out.sums.assign(row.Value + 24, row.Value + 24 + area);
        }
        runs.push_back(out);
        ctx->CleanupLookupStack(stack);
        position = run.FirstVirtualCluster + run.ClusterCount;
    }
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
    return runs;
}

// Releases a stream whose extent table may have pages of its own. Those
// pages stay cached in the holder's page table, which outlives the table
// and would free them through it: they are handed to the holder first.
inline void ReleaseStream(VOZD::CmsTrCtx* ctx, VOZD::CmsBPlusTable* holder,
                          VOZD::CmsStream* stream) {
    using namespace VOZD;
    CmsBPlusTable* table = stream->ExtentTable();
    SmsCacheInfo* info = holder != nullptr ? holder->CacheInfo() : nullptr;
    if (table != nullptr && info != nullptr && info->PageTable != nullptr) {
        table->DiscardAllPages(ctx);
        SmsHashQuickIndex position{};
        for (SmsHashEntry* e = info->PageTable->Next(&position); e != nullptr;
             e = info->PageTable->Next(&position)) {
            auto* page = reinterpret_cast<SmsPage*>(e);
            if (page->Table == table) {
                page->Table = holder;
            }
        }
    }
    stream->Release();
}

// The stream checksum kind of a volume of the cluster size.
inline uint8_t KindFor(uint32_t clusterSize) {
    return clusterSize == 4096 ? VOZD::kRefs3Checksum32 : VOZD::kRefs3Checksum64;
}

// Clusters of one checksummed run at most: 896 at 4 KiB, 112 at 64 KiB.
inline uint32_t ChecksumLimitFor(uint32_t clusterSize) {
    return clusterSize == 4096 ? 896 : 112;
}

// The checksum-area bytes of `clusters` on a volume of the cluster size.
inline uint32_t SumBytesFor(uint32_t clusterSize, uint64_t clusters) {
    return uint32_t(clusterSize == 4096 ? clusters * 4 : clusters * 32);
}

// A run value with a patterned checksum area, to copy checksums from.
inline std::vector<uint8_t> PatternedRun(uint32_t clusterSize, uint64_t vcn, uint32_t count) {
    const uint32_t area = SumBytesFor(clusterSize, count);
    std::vector<uint8_t> value(24 + area, 0);
    auto* run = reinterpret_cast<VOZD::SmsRunHeader*>(value.data());
    run->Flags = clusterSize == 4096 ? VOZD::kRefs3RunChecksum32 : VOZD::kRefs3RunChecksum64;
    run->HeaderLength = uint16_t(24 + area);
    run->FirstVirtualCluster = vcn;
    run->ClusterCount = count;
    for (uint32_t i = 0; i < area; ++i) {
        value[24 + i] = uint8_t(i * 7 + 3);
    }
    return value;
}

}  // namespace refs3_test
