// What the allocation tests share: a stream on a started volume and the
// runs of its extent table read back row by row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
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

// The holder table and its streams on a started volume of any backing
// (the stream kit's holder, over a file for the checker and for trim).
class HolderVolume {
public:
    explicit HolderVolume(const StartedOptions& options) : volume(options) {}
    ~HolderVolume() { ReleaseHolder(); }
    HolderVolume(const HolderVolume&) = delete;
    HolderVolume& operator=(const HolderVolume&) = delete;

    api::Result Create() {
        if (!volume.ok()) {
            return api::kErrInvalid;
        }
        api::Result status = volume.Create();
        if (status == api::kOk) {
            status = Open(false);
        }
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        return status;
    }
    // A mount (readOnly: nothing written) with the holder opened.
    api::Result Mount(bool readOnly = false) {
        api::Result status = volume.Mount(readOnly);
        return status == api::kOk ? Open(true) : status;
    }
    // Commits and writes the holder's tree with the extent tables in it.
    api::Result Persist() {
        api::Result status = ctx()->Commit();
        if (status == api::kOk && holder != nullptr) {
            status = holder->UpdateTree(ctx(), nullptr, 3, nullptr, nullptr);
        }
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        return status;
    }
    // The holder's tree written for the checkpoint (what its delete queue
    // holds goes to the checkpoint's frees), then the checkpoint record.
    api::Result Checkpoint() {
        api::Result status = ctx()->Commit();
        if (status == api::kOk && holder != nullptr) {
            status = holder->UpdateTree(ctx(), volume.fs->GetCurrentCheckpointContext(), 3, nullptr,
                                        nullptr);
        }
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        if (status == api::kOk) {
            status = volume.fs->Checkpoint(ctx(), VOZD::kRefs3CkptWriteRecord, nullptr, 0, nullptr);
        }
        return status;
    }
    api::Result Shutdown() {
        ReleaseHolder();
        return volume.Shutdown();
    }
    // As a power cut: nothing more reaches the device.
    void Drop() {
        ReleaseHolder();
        volume.Drop();
    }
    VOZD::CmsStream* MakeStream(uint64_t key, uint8_t kind) {
        VOZD::CmsStream* stream = nullptr;
        const VOZD::CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        api::Result status =
            holder->MsCreateStream(&stream, ctx(), &k, key, VOZD::kRefs3StreamCreate, kind);
        if (status == api::kOk) {
            status = stream->InitializeEmptyStream(ctx());
        }
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        if (status != api::kOk && stream != nullptr) {
            stream->Release();
            stream = nullptr;
        }
        return stream;
    }
    VOZD::CmsStream* OpenStream(uint64_t key) {
        VOZD::CmsStream* stream = nullptr;
        const VOZD::CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        return holder->MsCreateStream(&stream, ctx(), &k, key, 2, 0) == api::kOk ? stream : nullptr;
    }

    VOZD::CmsTrCtx* ctx() const { return volume.ctx; }
    VOZD::CFileSystemRefs* fs() const { return volume.fs; }
    std::string Lines() { return volume.services.Lines(); }

    StartedVolume volume;
    VOZD::CmsBPlusTable* holder = nullptr;

private:
    api::Result Open(bool existing) {
        volume.fs->GetSchemaTable()->InitializeRefsSchemas(ctx());
        if (!existing) {
            const api::Result status = volume.fs->GetSchemaTable()->RegisterSchema(
                ctx(), kStreamHolderSchema, StreamHolderSchema().Get());
            if (status != api::kOk) {
                return status;
            }
        }
        return volume.fs->CreateDurableTableObject(&holder, ctx(), kStreamHolderTable,
                                                   kStreamHolderSchema, existing, false);
    }
    void ReleaseHolder() {
        if (holder != nullptr) {
            holder->UninitializeCaching(holder);
            holder->Release();
            holder = nullptr;
        }
    }
};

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
