// Helpers of the integrity tests: runs of a stream as the lookup sees
// them, device clusters of container clusters, and the end of a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace refs3_integrity_test {

using namespace VOZD;
using refs3_test::StreamKit;

inline bool RequireTools() {
    const char* v = std::getenv("ORV_REQUIRE_TOOLS");
    return v != nullptr && v[0] == '1';
}

inline uint8_t KindFor(uint32_t clusterSize) {
    return clusterSize == 4096 ? kRefs3Checksum32 : kRefs3Checksum64;
}

inline uint16_t KindBit(uint8_t kind) {
    return kind == kRefs3Checksum32 ? kRefs3RunChecksum32 : kRefs3RunChecksum64;
}

// The runs of the stream from cluster 0 to `end`, as the lookup copies them.
struct SeenRun {
    uint64_t vcn;
    uint32_t count;
    uint16_t flags;
    std::vector<uint8_t> entries;
    uint64_t lcn;  // first container cluster
};

inline std::vector<SeenRun> RunsOf(StreamKit& kit, CmsStream* stream, uint64_t end) {
    std::vector<SeenRun> runs;
    for (uint64_t at = 0; at < end;) {
        // Every lookup reaches the table: a cache answer carries no run.
        stream->InvalidateLookupCaches(kit.ctx());
        AllocationState st{};
        EXPECT_EQ(stream->LookupAllocation(kit.ctx(), at, false, &st), api::kOk);
        if (st.Count == 0) {
            break;
        }
        if (st.Run != nullptr) {
            const SmsRun* r = st.Run;
            runs.push_back(SeenRun{
                r->FirstVirtualCluster, r->ClusterCount, r->Flags,
                std::vector<uint8_t>(
                    r->Entries(),
                    r->Entries() + Refs3RunChecksumBytes(kit.fs(), uint8_t(r->ChecksumKind()),
                                                         r->ClusterCount)),
                r->FirstContainerCluster});
            at = r->FirstVirtualCluster + r->ClusterCount;
        } else {
            at += st.Count;
        }
    }
    return runs;
}

// The device cluster of a container cluster.
inline uint64_t RealCluster(StreamKit& kit, uint64_t cluster) {
    CmsVolumeContainer* containers = kit.fs()->GetVolumeContainer();
    if (containers == nullptr || !containers->IsTranslating()) {
        return cluster;
    }
    RANGE real{};
    EXPECT_EQ(containers->ContainerRangeToRealRangeUnsafe(kit.ctx(), RANGE{cluster, 1}, &real),
              api::kOk);
    return real.Start;
}

// Ends a test: the changes written, then the holder goes before the
// streams (the holder's page table still names pages of the streams'
// tables, which must outlive it).
inline void Finish(StreamKit& kit, std::initializer_list<CmsStream*> streams) {
    EXPECT_EQ(kit.Persist(), api::kOk) << kit.Lines();
    kit.ctx()->Release();
    if (kit.holder != nullptr) {
        kit.holder->UninitializeCaching(kit.holder);
        kit.holder->Release();
        kit.holder = nullptr;
    }
    for (CmsStream* stream : streams) {
        stream->Release();
    }
}

// The kit's restart with the streams released in that order; the holder
// is open again afterwards.
inline api::Result Restart(StreamKit& kit, std::initializer_list<CmsStream*> streams,
                           bool readOnly = false) {
    Finish(kit, streams);
    api::Result status = kit.volume.Shutdown();
    if (status == api::kOk) {
        status = kit.volume.Mount(readOnly);
    }
    if (status == api::kOk) {
        kit.fs()->GetSchemaTable()->InitializeRefsSchemas(kit.ctx());
        status = kit.fs()->CreateDurableTableObject(&kit.holder, kit.ctx(),
                                                    refs3_test::kStreamHolderTable,
                                                    refs3_test::kStreamHolderSchema, true, false);
    }
    return status;
}

}  // namespace refs3_integrity_test
