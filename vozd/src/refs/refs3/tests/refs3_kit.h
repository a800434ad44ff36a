// What the ReFS 3.x engine tests stand on: a volume of 4 KiB or 64 KiB
// clusters over a memory image or a file, behind a device that can lose
// power, with the engine's services, a test-only bitmap allocator, the
// identity container and the volume's transaction context; and a helper
// that writes the page table's dirty pages so tests can read them back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace refs3_test {

using testing_services::EngineServices;

// One bit per volume cluster, set = allocated. Allocates first fit from the
// hint (wrapping once), in up to four runs; frees clear bits and mark the
// clusters recently freed until Checkpoint().
class BitmapAllocator : public VOZD::CmsAllocatorBase {
public:
    BitmapAllocator(api::IBaseMemoryManager* mm, uint64_t clusters, uint32_t clustersPerPage);

    api::Result AllocateLcns(VOZD::CmsTrCtx* ctx, VOZD::RANGE runs[4], const VOZD::RANGE& request,
                             uint32_t flags, VOZD::TIER_MEDIA_TYPE tier, uint64_t* hint) override;
    api::Result FreeLcns(VOZD::CmsTrCtx* ctx, const VOZD::RANGE* ranges, uint32_t count,
                         uint32_t flag, VOZD::SmsCheckpointContext* checkpoint,
                         VOZD::SmsQuickIndex* quick) override;
    api::Result IsAnyAllocated(VOZD::CmsTrCtx* ctx, const VOZD::RANGE& range, bool* answer,
                               uint32_t flag1, uint32_t flag2) override;
    api::Result CheckValidAllocationRanges(VOZD::CmsTrCtx* ctx, const VOZD::RANGE& range,
                                           VOZD::CmsRangeMap* map, bool* touched) override;
    uint64_t GetFreeClusterCount() const override;

    // Marks clusters allocated without counting an allocation (the volume's
    // fixed places).
    void MarkAllocated(uint64_t start, uint64_t length);
    bool IsAllocated(uint64_t cluster) const;
    bool IsRecentlyFreed(uint64_t cluster) const;
    // Recently freed clusters become ordinary free ones.
    void Checkpoint();

    // Refuse every allocation with kNtDiskFull (the disk is full) once
    // `refuseAfter` more have been granted (-1: never).
    int64_t refuseAfter = -1;
    // Cluster runs are cut into runs of at most this many clusters, to
    // answer a page in several runs.
    uint64_t maxRun = ~uint64_t{0};
    uint64_t allocations = 0;
    uint64_t frees = 0;

private:
    std::vector<uint8_t> m_bits;
    std::vector<uint8_t> m_recent;
};

// The memory manager the kit's volume and its engine parts use: the
// services' counted manager, refusing every allocation once `allow` more
// have been granted (-1: never), to walk out-of-memory paths.
class GateMemory final : public api::IMemoryManager {
public:
    explicit GateMemory(api::IMemoryManager* parent) : m_parent(parent) {}

    using api::IMemoryManager::Malloc;
    void* Memset(void* d, int v, size_t n) override { return m_parent->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_parent->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override {
        return m_parent->Memcmp(a, b, n);
    }
    void* Memmove(void* d, const void* s, size_t n) override { return m_parent->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        if (allow == 0) {
            ++refused;
            return nullptr;
        }
        if (allow > 0) {
            --allow;
        }
        return m_parent->Malloc(size, flags);
    }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Free(void* block) override { m_parent->Free(block); }
    void Destroy() override {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Check() override { return 0; }
    int32_t GetStat(MemStat* out) override { return m_parent->GetStat(out); }
    int32_t CreateMemoryManager(uint32_t, api::IMemoryManager**) override { return -1; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override { return -1; }

    int64_t allow = -1;
    int64_t refused = 0;

private:
    api::IMemoryManager* m_parent;
};

// Where the kit's volume keeps its bytes.
enum class Backing {
    Memory,
    File,
};

struct VolumeOptions {
    uint32_t clusterSize = 4096;
    uint64_t clusters = 2048;
    Backing backing = Backing::Memory;
    uint32_t volumeSignature = 0x5A0D1E55;
    // Clusters at the volume's start the allocator never gives out.
    uint64_t reservedClusters = 16;
};

class Volume {
public:
    explicit Volume(const VolumeOptions& options = VolumeOptions());
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // True when everything was made.
    bool ok() const { return fs != nullptr && m_ok; }

    // The device's bytes (memory backing reads the image, file backing the file).
    std::vector<uint8_t> ReadBytes(uint64_t offset, uint64_t length);
    void WriteBytes(uint64_t offset, const void* data, uint64_t length);
    std::vector<uint8_t> ReadClusters(uint64_t first, uint64_t count) {
        return ReadBytes(first * options.clusterSize, count * options.clusterSize);
    }
    // The image's path when file-backed (empty otherwise).
    const std::string& Path() const { return m_path; }

    // Writes every dirty page of the table's page table (its master
    // table's) to its real clusters with a header formatted for its own
    // tuple and table; returns the first failure. `written` (may be null)
    // receives how many pages went out.
    api::Result WriteDirtyPages(VOZD::CmsBPlusTable* table, uint32_t* written = nullptr);
    // The checksum blob (header and entries) of a page image in the
    // metadata family of `kind` (1 CRC-32C per 4 KiB, 2 CRC-64 per chunk):
    // what a parent's reference to that page holds. Empty for another kind.
    std::vector<uint8_t> PageBlob(const void* image, uint32_t bytes, uint8_t kind = 2) const;

    VolumeOptions options;
    EngineServices services;
    GateMemory memory{services.mm};
    std::vector<uint8_t> image;  // memory backing
    std::unique_ptr<testing_dev::FileDevice> file;
    std::unique_ptr<testing_dev::CutDevice> device;  // what the volume sees
    VOZD::CFileSystemRefs* fs = nullptr;
    BitmapAllocator* allocator = nullptr;
    VOZD::CmsVolumeContainer* container = nullptr;
    VOZD::CmsTrCtx* ctx = nullptr;

private:
    bool m_ok = false;
    std::unique_ptr<plat::testing::TempDir> m_dir;
    std::string m_path;
};

// Lower-case hexadecimal of the bytes.
std::string Hex(const void* data, size_t length);

// A row as an enumeration gave it, copied out.
struct RowBytes {
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
    VOZD::CmsRow AsRow() const {
        return VOZD::CmsRow(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
    }
};

// The rows of a table from `start` on through a match-all cursor of the
// context's pool, at most `most`: `flags` (forward or backward, and any
// other enumeration flags) for the first row, with the step for the rest.
// kOk at the end of the table, else the status the enumeration stopped on.
inline api::Result ScanRows(VOZD::CmsTrCtx* ctx, VOZD::CmsTable* table,
                            const std::vector<uint8_t>& start, uint32_t flags,
                            std::vector<RowBytes>* rows, uint32_t most = 1000000) {
    using namespace VOZD;
    rows->clear();
    CmsMatchAllCursor* cursor = nullptr;
    api::Result st = ctx->PopCursor(&cursor);
    if (st != api::kOk) {
        return st;
    }
    const CmsRow startRow(start.data(), uint32_t(start.size()), nullptr, 0);
    cursor->ReInit(table, &startRow);
    CmsRowWithBuffer out(ctx->MemoryManager());
    for (uint32_t i = 0; i < most; ++i) {
        st = table->Enumerate(ctx, cursor, i == 0 ? flags : flags | kRefs3EnumStep, &out, 0);
        if (st != api::kOk) {
            break;
        }
        rows->push_back(
            RowBytes{std::vector<uint8_t>(out.Row.Key.Data, out.Row.Key.Data + out.Row.Key.Length),
                     std::vector<uint8_t>(out.Row.Value, out.Row.Value + out.Row.ValueLength)});
    }
    ctx->PushCursor(cursor);
    return st == api::kNtNoMoreMatches ? api::kOk : st;
}

}  // namespace refs3_test
