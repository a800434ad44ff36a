// One input of the ReFS 3.x volume harness, shared by the libFuzzer harness
// and the regression test that replays what it found.
//
// At start-up the harness makes a volume image without a boot sector (an
// engine image of 64 MiB, 4 KiB or 64 KiB clusters) through the volume's
// own Start with a GUID, and shuts it down. An input patches bytes of that
// image's metadata: the three superblock copies, the two checkpoint
// records and the root pages of the global tables the records name (the
// allocators' region rows, the container rows, the object and schema
// tables), and may seal them again (a patched root page's checksum put
// into the references that name it, then the records' and superblocks'
// self checksums) so that crafted content gets past the checksums. The
// patched image is then started read-only and its global tables are
// enumerated.
//
// Rules: nothing reads past the device and nothing is written to it (a
// read-only start writes nothing); every status is one the engine answers
// with; an enumeration ends; an input that patched nothing starts and
// enumerates; the teardown gives every byte back.
//
// Input (refs3_fuzz_common.h): the records' targets are the image's
// regions, their offsets wrap to a region's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_fuzz_common.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace refs3_fuzz {

using namespace VOZD;

constexpr uint64_t kImageBytes = uint64_t{64} << 20;
constexpr uint32_t kMostRecords = 64;
constexpr uint32_t kMostRows = 20000;
constexpr uint8_t kGuid[16] = {0x3C, 0x11, 0x8A, 0x42, 0x90, 0x07, 0x4E, 0x5B,
                               0xA1, 0x66, 0x2D, 0xF0, 0x19, 0x73, 0xC4, 0x0E};

// A device of whole clusters kept sparse: clusters never written read as
// zeros. Writable while the image is made, read-only for an input.
class SparseDevice final : public api::IDeviceRWBlock {
public:
    SparseDevice(uint32_t clusterSize, uint64_t bytes, bool readOnly)
        : m_clusterSize(clusterSize), m_bytes(bytes), m_readOnly(readOnly) {}

    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_bytes; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++writes;
        return m_readOnly ? api::kErrReadOnly : api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset > m_bytes || length > m_bytes - offset) {
            ++pastEnd;
            return api::kErrRead;
        }
        if (buffer == nullptr) {
            return api::kOk;
        }
        refs3_fuzz_common::CopyOutClusters(
            offset, length, static_cast<uint8_t*>(buffer), m_clusterSize, [this](uint64_t cluster) {
                auto it = clusters.find(cluster);
                return it != clusters.end() ? it->second.data() : nullptr;
            });
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++writes;
        if (m_readOnly) {
            return api::kErrReadOnly;
        }
        if (offset > m_bytes || length > m_bytes - offset) {
            ++pastEnd;
            return api::kErrWrite;
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t cluster = at / m_clusterSize;
            const uint64_t within = at % m_clusterSize;
            const uint64_t n = std::min<uint64_t>(m_clusterSize - within, offset + length - at);
            std::vector<uint8_t>& bytes = clusters[cluster];
            bytes.resize(m_clusterSize, 0);
            if (in != nullptr && (flags & 0x80000000u) == 0) {
                std::memcpy(bytes.data() + within, in + (at - offset), size_t(n));
            } else {
                std::memset(bytes.data() + within, 0, size_t(n));
            }
            at += n;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::map<uint64_t, std::vector<uint8_t>> clusters;
    uint32_t pastEnd = 0;
    uint32_t writes = 0;

private:
    uint32_t m_clusterSize;
    uint64_t m_bytes;
    bool m_readOnly;
};

// The allocator the image is made with until the volume's own allocators
// take over: one bit per cluster, first fit from the hint, one run. While
// an input runs it refuses everything: a read-only start allocates nothing.
class ImageAllocator final : public CmsAllocatorBase {
public:
    ImageAllocator(api::IBaseMemoryManager* mm, uint64_t clusters, uint32_t clustersPerPage)
        : CmsAllocatorBase(mm, nullptr, false, false, clusters, clustersPerPage), m_bits(clusters) {
        SetClusterCount(clusters);
    }
    Result AllocateLcns(CmsTrCtx*, RANGE runs[kRefs3MaxAllocationRuns], const RANGE& request,
                        uint32_t, TIER_MEDIA_TYPE, uint64_t*) override {
        ++requests;
        for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
            runs[i] = RANGE{0, 0};
        }
        const uint64_t n = request.Length;
        if (refuse || n == 0) {
            return api::kNtDiskFull;
        }
        uint64_t run = 0;
        for (uint64_t c = 0; c < m_bits.size(); ++c) {
            run = m_bits[c] ? 0 : run + 1;
            if (run == n) {
                const uint64_t first = c + 1 - n;
                MarkAllocated(first, n);
                runs[0] = RANGE{first, n};
                return api::kOk;
            }
        }
        return api::kNtDiskFull;
    }
    Result FreeLcns(CmsTrCtx*, const RANGE* ranges, uint32_t count, uint32_t, SmsCheckpointContext*,
                    SmsQuickIndex*) override {
        ++requests;
        if (refuse) {
            return api::kNtDiskFull;
        }
        for (uint32_t i = 0; i < count; ++i) {
            for (uint64_t c = ranges[i].Start;
                 c < ranges[i].Start + ranges[i].Length && c < m_bits.size(); ++c) {
                m_bits[c] = false;
            }
        }
        return api::kOk;
    }
    Result IsAnyAllocated(CmsTrCtx*, const RANGE& range, bool* answer, uint32_t,
                          uint32_t) override {
        bool any = false;
        for (uint64_t c = range.Start; c < range.Start + range.Length; ++c) {
            any = any || c >= m_bits.size() || m_bits[c];
        }
        *answer = any;
        return api::kOk;
    }
    uint64_t GetFreeClusterCount() const override {
        return uint64_t(std::count(m_bits.begin(), m_bits.end(), false));
    }
    void MarkAllocated(uint64_t first, uint64_t count) {
        for (uint64_t c = first; c < first + count && c < m_bits.size(); ++c) {
            m_bits[c] = true;
        }
    }
    bool refuse = false;
    uint32_t requests = 0;

private:
    std::vector<bool> m_bits;
};

// A part of the image an input may patch: whole clusters from `first`.
struct Region {
    uint64_t first;
    uint32_t clusters;
    bool rootPage;  // a table's root page, named by the records' references
};

struct Image;
inline const char* RunInput(const Image& image, core::TMemMgr* mm, const uint8_t* data,
                            size_t size);

struct Image {
    uint32_t clusterSize = 0;
    std::map<uint64_t, std::vector<uint8_t>> clusters;
    std::vector<Region> regions;
    uint64_t superblocks[kRefs3SuperBlockCopies] = {};
    uint64_t records[2] = {};
    uint32_t recordClusters = 0;
    bool ok = false;
    // How the unpatched image starts read-only (made once).
    Result startStatus = api::kNtInternalError;
    // The sealing's reading of the self checksums accepts the image's own.
    bool sealMatches = false;
};

using refs3_fuzz_common::BytesInUse;

// Statuses the start and the enumeration may answer: the engine's NT
// statuses and the library's codes; a stray value breaks the rules.
inline bool Expected(Result st) {
    return st == api::kOk || (st & 0xF0000000u) == 0xC0000000u ||
           (st & 0xFFFFF000u) == 0xA0001000u || st == kNtRowExists;
}

// The engine around a volume object: a volume made on the device with its
// own transaction context, the image allocator and the identity container
// lent to it, and torn down again.
struct Engine {
    Engine(core::TMemMgr* mm, api::IDeviceRWBlock* device, uint32_t clusterSize, bool readOnly) {
        fs = CFileSystemRefs::Create(mm, nullptr, nullptr, nullptr);
        if (fs == nullptr || fs->InitFromDevice(device, clusterSize, 0) != api::kOk) {
            return;
        }
        ctx = fs->GetVolumeContext();
        if (readOnly) {
            fs->SetReadOnlyMount(true);
        }
        const uint64_t n = fs->GetClusterCount();
        const uint32_t perPage = fs->GetClustersPerMetadataPage();
        allocator = new (static_cast<api::IBaseMemoryManager*>(mm)) ImageAllocator(mm, n, perPage);
        container = new (static_cast<api::IBaseMemoryManager*>(mm))
            CmsVolumeContainer(mm, fs, fs->GetRegionGranularity(), 0, false);
        if (ctx == nullptr || allocator == nullptr || container == nullptr) {
            return;
        }
        // The places a new volume takes before it allocates: the first
        // superblock and the pages the record names from cluster 36, the
        // last four clusters and the two checkpoint locations.
        allocator->MarkAllocated(0, 36 + 3 * uint64_t{perPage});
        allocator->MarkAllocated(n - 4, 4);
        for (const uint64_t at : {(n - 36) / 100 + 36, 12 * (n - 36) / 100 + 36}) {
            allocator->MarkAllocated(at - at % perPage, perPage);
        }
        allocator->refuse = readOnly;
        fs->SetAllocators(allocator, allocator, allocator);
        fs->SetVolumeContainer(container);
        made = true;
    }
    ~Engine() {
        if (fs != nullptr) {
            if (fs->IsStarted()) {
                shutdown = fs->Shutdown(ctx, fs->WritesForbidden() ? 2 : 3, nullptr, 0);
            }
            fs->SetAllocators(nullptr, nullptr, nullptr);
            fs->SetVolumeContainer(nullptr);
            fs->Destroy();
        }
        if (container != nullptr) {
            container->Destroy();
        }
        if (allocator != nullptr) {
            allocator->Release();
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    CFileSystemRefs* fs = nullptr;
    CmsTrCtx* ctx = nullptr;
    ImageAllocator* allocator = nullptr;
    CmsVolumeContainer* container = nullptr;
    bool made = false;
    Result shutdown = api::kOk;
};

// The reference at `slot` of a checkpoint record (its offset checked).
inline const uint8_t* RecordReference(const std::vector<uint8_t>& record, uint32_t slot) {
    if (record.size() < kRefs3CheckpointReferenceOffsets + 4) {
        return nullptr;
    }
    uint32_t count = 0;
    std::memcpy(&count, record.data() + kRefs3CheckpointReferenceCountOffset, 4);
    if (slot >= count ||
        kRefs3CheckpointReferenceOffsets + 4 * uint64_t{slot} + 4 > record.size()) {
        return nullptr;
    }
    uint32_t offset = 0;
    std::memcpy(&offset, record.data() + kRefs3CheckpointReferenceOffsets + 4 * slot, 4);
    if (uint64_t{offset} + kRefs3ReferenceHeadLength > record.size()) {
        return nullptr;
    }
    return record.data() + offset;
}

inline std::vector<uint8_t> ReadClusters(const std::map<uint64_t, std::vector<uint8_t>>& image,
                                         uint32_t clusterSize, uint64_t first, uint32_t count) {
    std::vector<uint8_t> out(size_t(count) * clusterSize, 0);
    for (uint32_t i = 0; i < count; ++i) {
        auto it = image.find(first + i);
        if (it != image.end()) {
            std::memcpy(out.data() + size_t(i) * clusterSize, it->second.data(), clusterSize);
        }
    }
    return out;
}

// The pristine image: a volume made with Start and a GUID, shut down.
inline void CheckSealing(core::TMemMgr* mm, Image* image);
inline Image MakeImage(core::TMemMgr* mm, uint32_t clusterSize) {
    Image image;
    image.clusterSize = clusterSize;
    SparseDevice device(clusterSize, kImageBytes, false);
    {
        Engine engine(mm, &device, clusterSize, false);
        if (!engine.made) {
            return image;
        }
        uint64_t report = 0;
        if (engine.fs->Start(engine.ctx, kGuid, 4096, 80, &report) != api::kOk) {
            return image;
        }
    }
    image.clusters = device.clusters;
    const uint64_t clusters = kImageBytes / clusterSize;
    Refs3SuperBlockClusters(clusters, image.superblocks);
    for (uint64_t c : image.superblocks) {
        image.regions.push_back(Region{c, 1, false});
    }
    const std::vector<uint8_t> super =
        ReadClusters(image.clusters, clusterSize, image.superblocks[0], 1);
    SmsSuperBlock head;
    std::memcpy(&head, super.data(), sizeof(head));
    // A record spans the clusters its self reference's tuple names.
    {
        const std::vector<uint8_t> first =
            ReadClusters(image.clusters, clusterSize, head.CheckpointClusters[0], 1);
        uint32_t selfOffset = 0;
        std::memcpy(&selfOffset, first.data() + kRefs3CheckpointSelfOffsetField, 4);
        if (uint64_t{selfOffset} + sizeof(LcnTuple) > first.size()) {
            return image;
        }
        LcnTuple tuple;
        std::memcpy(&tuple, first.data() + selfOffset, sizeof(tuple));
        image.recordClusters = 1;
        while (image.recordClusters < 4 && tuple.Lcn[image.recordClusters] != 0) {
            ++image.recordClusters;
        }
    }
    const uint32_t perPage = clusterSize == 4096 ? 4 : 1;
    std::vector<uint64_t> roots;
    for (uint32_t i = 0; i < 2; ++i) {
        image.records[i] = head.CheckpointClusters[i];
        image.regions.push_back(Region{image.records[i], image.recordClusters, false});
    }
    for (uint32_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t> record =
            ReadClusters(image.clusters, clusterSize, image.records[i], image.recordClusters);
        for (uint32_t slot = 0; slot < kRefs3GlobalTableSlots; ++slot) {
            const uint8_t* reference = RecordReference(record, slot);
            uint64_t first = 0;
            if (reference != nullptr) {
                std::memcpy(&first, reference, 8);
            }
            if (first != 0 && first < clusters &&
                std::find(roots.begin(), roots.end(), first) == roots.end()) {
                roots.push_back(first);
                image.regions.push_back(Region{first, perPage, true});
            }
        }
    }
    image.ok = true;
    CheckSealing(mm, &image);
    // How the image as made starts: an unpatched input must do as well.
    SparseDevice again(clusterSize, kImageBytes, true);
    again.clusters = image.clusters;
    {
        Engine engine(mm, &again, clusterSize, true);
        uint64_t report = 0;
        image.startStatus =
            engine.made ? engine.fs->Start(engine.ctx, nullptr, 0, 80, &report) : api::kErrNoMemory;
    }
    return image;
}

// Puts a root page's checksums into every reference of the record that
// names its first cluster (the blob's kind and length as they stand).
inline void SealReferences(CFileSystemRefs* fs, std::vector<uint8_t>& record, const Region& region,
                           const std::vector<uint8_t>& page) {
    for (uint32_t slot = 0; slot < kRefs3GlobalTableSlots; ++slot) {
        const uint8_t* at = RecordReference(record, slot);
        if (at == nullptr) {
            continue;
        }
        uint64_t first = 0;
        std::memcpy(&first, at, 8);
        const size_t offset = size_t(at - record.data());
        auto* blob = reinterpret_cast<SmsChecksumBlob*>(record.data() + offset + 32);
        const SmsChecksumFamily* family = MetadataChecksumFamilyOf(blob->ChecksumType);
        if (first != region.first || family == nullptr ||
            family->GenerateChecksumBlobe == nullptr ||
            offset + 32 + blob->TotalLength() > record.size() ||
            blob->ChecksumLength != family->GetChecksumLength(fs, uint32_t(page.size()))) {
            continue;
        }
        family->GenerateChecksumBlobe(fs, page.data(), uint32_t(page.size()), 0, blob);
    }
}

// A self-checksummed block's tuple: one cluster, or four in a row.
inline LcnTuple TupleOf(uint64_t cluster, uint32_t bytes, uint32_t clusterSize) {
    if (bytes >= 2 * clusterSize) {
        return LcnTuple{{cluster, cluster + 1, cluster + 2, cluster + 3}};
    }
    return LcnTuple{{cluster, 0, 0, 0}};
}

// A block's self checksum computed (false) or verified (true) with the
// block's own offset and length fields.
inline Result SelfChecksum(Engine& engine, std::vector<uint8_t>& block, uint64_t cluster,
                           uint32_t offsetField, bool verify) {
    uint32_t offset = 0;
    uint32_t length = 0;
    std::memcpy(&offset, block.data() + offsetField, 4);
    std::memcpy(&length, block.data() + offsetField + 4, 4);
    const LcnTuple tuple = TupleOf(cluster, uint32_t(block.size()), engine.fs->GetClusterSize());
    return engine.fs->ComputeOrVerifySelfChecksumBlock(
        engine.ctx, block.data(), uint32_t(block.size()), tuple, offset, length, verify);
}

// Seals a block's self checksum; nothing when its fields do not fit.
inline void SealSelf(Engine& engine, std::vector<uint8_t>& block, uint64_t cluster,
                     uint32_t offsetField) {
    (void)SelfChecksum(engine, block, cluster, offsetField, false);
}

// Whether a block's self checksum holds.
inline bool SelfHolds(Engine& engine, std::vector<uint8_t> block, uint64_t cluster,
                      uint32_t offsetField) {
    return SelfChecksum(engine, block, cluster, offsetField, true) == api::kOk;
}

// Checks the sealing against the image as made.
inline void CheckSealing(core::TMemMgr* mm, Image* image) {
    SparseDevice scratch(image->clusterSize, kImageBytes, false);
    Engine sealer(mm, &scratch, image->clusterSize, false);
    if (!sealer.made) {
        return;
    }
    bool all = true;
    for (uint64_t s : image->superblocks) {
        all = all && SelfHolds(sealer, ReadClusters(image->clusters, image->clusterSize, s, 1), s,
                               offsetof(SmsSuperBlock, SelfReferenceOffset));
    }
    for (uint64_t r : image->records) {
        all = all &&
              SelfHolds(sealer,
                        ReadClusters(image->clusters, image->clusterSize, r, image->recordClusters),
                        r, kRefs3CheckpointSelfOffsetField);
    }
    image->sealMatches = all;
}

struct Outcome {
    const char* broken = nullptr;
    void Break(const char* why) {
        if (broken == nullptr) {
            broken = why;
        }
    }
};

// Every row of a table, in both directions, bounded; the rows found going
// forward.
inline uint32_t Enumerate(Outcome* out, CmsTrCtx* ctx, CmsTable* table, api::IBaseMemoryManager* mm,
                          uint32_t keyLength) {
    if (table == nullptr) {
        return 0;
    }
    uint32_t forward = 0;
    for (uint32_t direction : {kRefs3EnumForward, kRefs3EnumBackward}) {
        CmsMatchAllCursor* cursor = nullptr;
        if (ctx->PopCursor(&cursor) != api::kOk) {
            out->Break("no cursor for the enumeration");
            return forward;
        }
        uint8_t start[32];
        std::memset(start, direction == kRefs3EnumForward ? 0 : 0xFF, sizeof(start));
        CmsRow startRow(start, keyLength, nullptr, 0);
        cursor->ReInit(table, &startRow);
        CmsRowWithBuffer row(mm);
        uint32_t flags = direction;
        uint32_t n = 0;
        Result st = api::kOk;
        for (; n < kMostRows; ++n) {
            st = table->Enumerate(ctx, cursor, flags, &row, 0);
            flags = direction | kRefs3EnumStep;
            if (st != api::kOk) {
                break;
            }
        }
        if (n == kMostRows) {
            out->Break("an enumeration did not end");
        } else if (!Expected(st)) {
            out->Break("an enumeration answered a status the engine does not use");
        }
        if (direction == kRefs3EnumForward) {
            forward = n;
        }
        ctx->PushCursor(cursor);
    }
    return forward;
}

// Runs one input over the image; the rule it broke, or null.
inline const char* RunInput(const Image& image, core::TMemMgr* mm, const uint8_t* data,
                            size_t size) {
    if (!image.ok || image.regions.empty()) {
        return "the image could not be made";
    }
    const uint32_t cs = image.clusterSize;
    std::map<uint64_t, std::vector<uint8_t>> patched = image.clusters;
    const bool seal = refs3_fuzz_common::Flag(data, size, refs3_fuzz_common::kSeal);
    std::vector<bool> touched(image.regions.size(), false);
    bool pristine = true;
    refs3_fuzz_common::ForEachPatch(
        data, size, kMostRecords, [&](const refs3_fuzz_common::PatchRecord& record) {
            const size_t index = record.target % image.regions.size();
            const Region& region = image.regions[index];
            const uint32_t bytes = region.clusters * cs;
            const uint32_t offset = record.offset % bytes;
            std::vector<uint8_t> block = ReadClusters(patched, cs, region.first, region.clusters);
            const uint32_t n = uint32_t(std::min<size_t>(record.length, bytes - offset));
            if (n != 0 && std::memcmp(block.data() + offset, record.bytes, n) != 0) {
                pristine = false;
            }
            std::memcpy(block.data() + offset, record.bytes, n);
            for (uint32_t i = 0; i < region.clusters; ++i) {
                patched[region.first + i].assign(block.begin() + size_t(i) * cs,
                                                 block.begin() + size_t(i + 1) * cs);
            }
            touched[index] = true;
            // A record's bytes past its region are passed over.
            return record.length;
        });

    const uint64_t before = BytesInUse(mm);
    Outcome out;
    {
        SparseDevice device(cs, kImageBytes, true);
        device.clusters = std::move(patched);
        if (seal) {
            SparseDevice scratch(cs, kImageBytes, false);
            Engine sealer(mm, &scratch, cs, false);
            if (sealer.made) {
                std::vector<std::vector<uint8_t>> records;
                for (uint64_t r : image.records) {
                    records.push_back(ReadClusters(device.clusters, cs, r, image.recordClusters));
                }
                for (size_t i = 0; i < image.regions.size(); ++i) {
                    if (touched[i] && image.regions[i].rootPage) {
                        const std::vector<uint8_t> page = ReadClusters(
                            device.clusters, cs, image.regions[i].first, image.regions[i].clusters);
                        for (auto& record : records) {
                            SealReferences(sealer.fs, record, image.regions[i], page);
                        }
                    }
                }
                for (size_t i = 0; i < records.size(); ++i) {
                    SealSelf(sealer, records[i], image.records[i], kRefs3CheckpointSelfOffsetField);
                    for (uint32_t c = 0; c < image.recordClusters; ++c) {
                        device.clusters[image.records[i] + c].assign(
                            records[i].begin() + size_t(c) * cs,
                            records[i].begin() + size_t(c + 1) * cs);
                    }
                }
                for (uint64_t s : image.superblocks) {
                    std::vector<uint8_t> block = ReadClusters(device.clusters, cs, s, 1);
                    SealSelf(sealer, block, s, offsetof(SmsSuperBlock, SelfReferenceOffset));
                    device.clusters[s] = block;
                }
            }
        }
        {
            Engine engine(mm, &device, cs, true);
            if (!engine.made) {
                out.Break("the engine could not be set up");
            } else {
                uint64_t report = 0;
                const Result st = engine.fs->Start(engine.ctx, nullptr, 0, 80, &report);
                if (!Expected(st)) {
                    out.Break("the start answered a status the engine does not use");
                } else if (st == api::kOk) {
                    CFileSystemRefs* fs = engine.fs;
                    if (CmsObjectTable* objects = fs->GetObjectTable()) {
                        Enumerate(&out, engine.ctx, objects->Table(), mm, 16);
                        Enumerate(&out, engine.ctx, objects->ParentChildTable(), mm, 32);
                    }
                    CmsSchemaTable* schemas = fs->GetSchemaTable();
                    const uint32_t schemaRows =
                        schemas != nullptr ? Enumerate(&out, engine.ctx, schemas->Table(), mm, 4)
                                           : 0;
                    // The image as made holds the core schemas at least, and
                    // a mount opens its object table.
                    if (pristine &&
                        (schemaRows < kRefs3CoreSchemaCount || fs->GetObjectTable() == nullptr ||
                         fs->GetObjectTable()->Table() == nullptr)) {
                        out.Break("the unpatched image's global tables were not opened");
                    }
                    if (CmsVolumeContainer* containers = fs->GetVolumeContainer()) {
                        Enumerate(&out, engine.ctx, containers->ContainerTable(), mm, 8);
                        Enumerate(&out, engine.ctx, containers->IndexTable(), mm, 8);
                    }
                    if (fs->GetTrash() != nullptr) {
                        Enumerate(&out, engine.ctx, fs->GetTrash()->Table(), mm, 16);
                    }
                    for (CmsAllocatorBase* a :
                         {fs->GetContainerAllocator(), fs->GetMediumAllocator(),
                          fs->GetSmallAllocator()}) {
                        if (a != nullptr) {
                            Enumerate(&out, engine.ctx, a->GetTable(), mm, 16);
                        }
                    }
                    engine.ctx->Release();
                } else if (pristine && image.startStatus == api::kOk) {
                    out.Break("the unpatched image did not start");
                }
            }
        }
        if (device.writes != 0) {
            out.Break("a read-only start wrote to the device");
        }
        if (device.pastEnd != 0) {
            out.Break("a read went past the device");
        }
    }
    if (BytesInUse(mm) != before) {
        out.Break("memory was left allocated");
    }
    return out.broken;
}

}  // namespace refs3_fuzz
