// Streams on a started ReFS 3.x volume, for the stream tests and those of
// the layers above: a durable table whose rows hold streams (64-bit keys),
// streams made or opened in it, run rows put in by hand over clusters the
// volume's allocator handed out, and a restart that brings them back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace refs3_test {

// The table that holds the streams' rows.
inline constexpr uint32_t kStreamHolderSchema = 0x1E7;
inline constexpr uint64_t kStreamHolderTable = 0x779;

inline const SchemaRecord& StreamHolderSchema() {
    static const SchemaRecord schema = [] {
        TableOptions o;
        o.schemaId = kStreamHolderSchema;
        SchemaRecord r = MakeSchema(o);
        r.Def()->PageSize = VOZD::kRefs3SchemaPageSizeDefault;
        r.Def()->MaxRowSize = VOZD::kRefs3SchemaMaxRowDefault;
        return r;
    }();
    return schema;
}

// Where a hand-made run put its clusters.
struct KitRun {
    uint64_t vcn;
    uint32_t count;
    uint64_t lcn;  // container cluster (the volume's first one for unbacked runs)
};

class StreamKit {
public:
    explicit StreamKit(uint32_t clusterSize, bool lendAllocator = false)
        : volume(Options(clusterSize, lendAllocator)) {}
    ~StreamKit() { ReleaseHolder(); }
    StreamKit(const StreamKit&) = delete;
    StreamKit& operator=(const StreamKit&) = delete;

    // A new volume with the holder table.
    api::Result Create() {
        if (!volume.ok()) {
            return api::kErrInvalid;
        }
        api::Result status = volume.Create();
        if (status != api::kOk) {
            return status;
        }
        // The volume's own table kinds (the extent tables' among them), as
        // the file system's start registers them.
        volume.fs->GetSchemaTable()->InitializeRefsSchemas(ctx());
        status = volume.fs->GetSchemaTable()->RegisterSchema(ctx(), kStreamHolderSchema,
                                                             StreamHolderSchema().Get());
        if (status != api::kOk) {
            return status;
        }
        status = volume.fs->CreateDurableTableObject(&holder, ctx(), kStreamHolderTable,
                                                     kStreamHolderSchema, false, false);
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        return status;
    }

    // Commits, writes the holder's tree (the streams' extent tables with
    // it), shuts down and mounts again; the holder is opened again. Streams
    // the test holds must be released first, and a stream whose extent
    // table grew child pages must be written (Persist) before it is
    // released: the holder's update writes only the extent tables that are
    // still there.
    api::Result Restart(bool readOnly = false) {
        api::Result status = Persist();
        if (status != api::kOk) {
            return status;
        }
        ReleaseHolder();
        status = volume.Shutdown();
        if (status != api::kOk) {
            return status;
        }
        status = volume.Mount(readOnly);
        if (status != api::kOk) {
            return status;
        }
        volume.fs->GetSchemaTable()->InitializeRefsSchemas(ctx());
        return volume.fs->CreateDurableTableObject(&holder, ctx(), kStreamHolderTable,
                                                   kStreamHolderSchema, true, false);
    }

    // Commits and writes the holder's tree with the extent tables of the
    // streams still open.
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

    // A new stream in row `key` of the holder, its index made.
    VOZD::CmsStream* MakeStream(uint64_t key, uint8_t checksumKind, api::Result* out = nullptr) {
        VOZD::CmsStream* stream = nullptr;
        const VOZD::CmsKey k = Key(&key);
        api::Result status =
            holder->MsCreateStream(&stream, ctx(), &k, key, VOZD::kRefs3StreamCreate, checksumKind);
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
        if (out != nullptr) {
            *out = status;
        }
        return stream;
    }

    // The stream of row `key`, opened from disk.
    VOZD::CmsStream* OpenStream(uint64_t key, api::Result* out = nullptr) {
        VOZD::CmsStream* stream = nullptr;
        const VOZD::CmsKey k = Key(&key);
        const api::Result status = holder->MsCreateStream(&stream, ctx(), &k, key, 2, 0);
        if (out != nullptr) {
            *out = status;
        }
        return stream;
    }

    // Clusters from the volume's medium allocator (one run, container
    // clusters); 0 count when none came.
    VOZD::RANGE Allocate(uint64_t count) {
        VOZD::RANGE runs[VOZD::kRefs3MaxAllocationRuns] = {};
        uint64_t hint = 0;
        VOZD::CmsAllocatorBase* allocator = volume.fs->GetMediumAllocator();
        if (allocator == nullptr ||
            allocator->AllocateLcns(ctx(), runs, VOZD::RANGE{0, count}, VOZD::kRefs3AllocContiguous,
                                    VOZD::TierMediaAny, &hint) != api::kOk ||
            runs[0].Length != count) {
            return VOZD::RANGE{0, 0};
        }
        return runs[0];
    }

    // A run row put into the stream's extent table as it stands (flags of
    // the run: kRefs3RunValid, kRefs3RunUnbacked, kRefs3RunGhosted, the
    // checksum bits; checksum areas zeroed), over `lcn` or new clusters
    // when lcn is all ones; the allocated size and bytes grow with it.
    api::Result PutRun(VOZD::CmsStream* stream, uint64_t vcn, uint32_t count, uint16_t flags,
                       KitRun* made = nullptr, uint64_t lcn = ~uint64_t{0}) {
        using namespace VOZD;
        const bool real = (flags & (kRefs3RunUnbacked | kRefs3RunGhosted)) == 0;
        if (real && lcn == ~uint64_t{0}) {
            const RANGE got = Allocate(count);
            if (got.Length != count) {
                return api::kNtDiskFull;
            }
            lcn = got.Start;
        }
        if (!real) {
            lcn = vcn;
        }
        const uint8_t kind = Refs3RunChecksumKind(flags);
        const uint64_t bytes = uint64_t{count} << volume.fs->GetClusterShift();
        std::vector<uint8_t> value(sizeof(SmsRunHeader) + 4096 + 64, 0);
        auto* run = reinterpret_cast<SmsRun*>(value.data());
        StreamChecksumTable[kind].InitChecksumBlobStream(volume.fs, uint32_t(bytes), run);
        run->Flags = uint16_t(run->Flags | (flags & ~(kRefs3RunChecksum32 | kRefs3RunChecksum64)));
        run->FirstContainerCluster = lcn;
        run->FirstVirtualCluster = vcn;
        run->ClusterCount = count;
        uint32_t length = run->HeaderLength;
        if ((flags & kRefs3RunGhosted) != 0) {
            SmsGhostTrailer trailer{1, 2, ~uint64_t{0}, 0, 0};
            std::memcpy(value.data() + length, &trailer, sizeof(trailer));
            length += sizeof(trailer);
            run->HeaderLength = uint16_t(length);
        }
        const CmsRow row(value.data() + kRefs3RunKeyOffset, kRefs3RunKeyLength, value.data(),
                         length);
        api::Result status =
            stream->ExtentTable()->AddToIndex(ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0);
        if (status != api::kOk) {
            return status;
        }
        SmsStreamSizes sizes = stream->Sizes();
        const uint64_t end = (vcn + count) << volume.fs->GetClusterShift();
        if (end > sizes.AllocatedSize) {
            sizes.AllocatedSize = end;
        }
        sizes.AllocatedBytes += bytes;
        status = stream->WriteSizes(ctx(), sizes);
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        if (made != nullptr) {
            *made = KitRun{vcn, count, lcn};
        }
        return status;
    }

    // Sets the file size and valid data length (allocated sizes kept).
    api::Result SetSizes(VOZD::CmsStream* stream, uint64_t fileSize, uint64_t validDataLength) {
        VOZD::SmsStreamSizes sizes = stream->Sizes();
        sizes.FileSize = fileSize;
        sizes.ValidDataLength = validDataLength;
        api::Result status = stream->WriteSizes(ctx(), sizes);
        if (status == api::kOk) {
            status = ctx()->Commit();
        }
        return status;
    }

    // The volume cluster behind a container cluster (all ones when the
    // container does not translate it).
    uint64_t RealCluster(uint64_t lcn) {
        VOZD::CmsVolumeContainer* container = volume.fs->GetVolumeContainer();
        if (container == nullptr) {
            return lcn;
        }
        VOZD::RANGE real{};
        if (container->ContainerRangeToRealRangeUnsafe(ctx(), VOZD::RANGE{lcn, 1}, &real) !=
                api::kOk ||
            real.Length == 0) {
            return ~uint64_t{0};
        }
        return real.Start;
    }
    // The device bytes of container clusters, cluster by cluster through
    // the volume container.
    std::vector<uint8_t> DeviceClusters(uint64_t lcn, uint64_t count) {
        std::vector<uint8_t> bytes;
        for (uint64_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> one = volume.ReadClusters(RealCluster(lcn + i), 1);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    }
    void WriteDeviceClusters(uint64_t lcn, const std::vector<uint8_t>& bytes) {
        const uint32_t c = clusterSize();
        for (uint64_t i = 0; i * c < bytes.size(); ++i) {
            volume.WriteBytes(RealCluster(lcn + i) * c, bytes.data() + i * c,
                              std::min<uint64_t>(c, bytes.size() - i * c));
        }
    }

    VOZD::CmsTrCtx* ctx() const { return volume.ctx; }
    VOZD::CFileSystemRefs* fs() const { return volume.fs; }
    uint32_t clusterSize() const { return volume.options.clusterSize; }
    std::string Lines() { return volume.services.Lines(); }

    StartedVolume volume;
    VOZD::CmsBPlusTable* holder = nullptr;

private:
    static StartedOptions Options(uint32_t clusterSize, bool lendAllocator) {
        StartedOptions o;
        o.clusterSize = clusterSize;
        o.lendAllocator = lendAllocator;
        return o;
    }
    static VOZD::CmsKey Key(const uint64_t* key) {
        return VOZD::CmsKey{8, reinterpret_cast<const uint8_t*>(key)};
    }
    void ReleaseHolder() {
        if (holder != nullptr) {
            holder->UninitializeCaching(holder);
            holder->Release();
            holder = nullptr;
        }
    }
};

// SHA-256 of bytes, by sha256sum over a temporary file (shares nothing
// with the code under test); empty when it cannot run.
inline std::string Sha256OfBytes(const std::vector<uint8_t>& bytes) {
    plat::testing::TempDir dir;
    if (dir.path().empty()) {
        return {};
    }
    const std::string path = dir / "bytes";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return {};
    }
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    return ok ? plat::testing::Sha256Of(path) : std::string();
}

// Bytes of a fixed pattern that differs from cluster to cluster.
inline std::vector<uint8_t> PatternBytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = uint8_t(x);
    }
    return bytes;
}

}  // namespace refs3_test
