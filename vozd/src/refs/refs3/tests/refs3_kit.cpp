// The ReFS 3.x test kit: the bitmap allocator and the kit's volume.
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace refs3_test {

using namespace VOZD;

// Both bitmaps hold one bit per cluster, with the byte count rounded up, so 10 clusters take 2
// bytes. m_bits records what is in use and m_recent what was freed since the last Checkpoint. A
// cluster can be handed out only when both bits are clear.
BitmapAllocator::BitmapAllocator(api::IBaseMemoryManager* mm, uint64_t clusters,
                                 uint32_t clustersPerPage)
    : CmsAllocatorBase(mm, nullptr, false, false, clusters, clustersPerPage),
      m_bits(size_t((clusters + 7) / 8)),
      m_recent(size_t((clusters + 7) / 8)) {
    m_clusterCount = clusters;
}

bool BitmapAllocator::IsAllocated(uint64_t cluster) const {
    // The range test comes first because it guards the index into the vector; a cluster past the
    // end simply reads as not allocated. Cluster 10 maps to byte 1, mask 4.
    return cluster < m_clusterCount && (m_bits[cluster >> 3] & (1u << (cluster & 7))) != 0;
}

bool BitmapAllocator::IsRecentlyFreed(uint64_t cluster) const {
    return cluster < m_clusterCount && (m_recent[cluster >> 3] & (1u << (cluster & 7))) != 0;
}

// Clusters beyond the volume are clipped silently rather than reported, and marking a cluster that
// is already set changes nothing.
void BitmapAllocator::MarkAllocated(uint64_t start, uint64_t length) {
    for (uint64_t c = start; c < start + length && c < m_clusterCount; ++c) {
        m_bits[c >> 3] |= uint8_t(1u << (c & 7));
    }
}

// Ends the quarantine on freed clusters: from here on AllocateLcns may reuse them.
void BitmapAllocator::Checkpoint() {
    std::fill(m_recent.begin(), m_recent.end(), 0);
}

// Recently freed clusters count as free here although AllocateLcns skips them, so an allocation
// can report a full disk while this is still above zero.
uint64_t BitmapAllocator::GetFreeClusterCount() const {
    uint64_t used = 0;
    for (uint64_t c = 0; c < m_clusterCount; ++c) {
        used += IsAllocated(c) ? 1 : 0;
    }
    return m_clusterCount - used;
}

// Fills up to four runs, all or nothing. Unused runs stay {0, 0}, and a failed call leaves the
// bitmaps, the hint and the counters as they were.
api::Result BitmapAllocator::AllocateLcns(CmsTrCtx*, RANGE runs[4], const RANGE& request, uint32_t,
                                          TIER_MEDIA_TYPE, uint64_t* hint) {
    for (uint32_t i = 0; i < 4; ++i) {
        runs[i] = RANGE{0, 0};
    }
    if (request.Length == 0) {
        return api::kNtInvalidParameter;
    }
    // refuseAfter counts down successful allocations: 2 lets two through and refuses the third. A
    // negative value never reaches zero, so it sets no limit.
    if (refuseAfter == 0) {
        return api::kNtDiskFull;
    }
    // A nonzero request.Start wins over the hint. A start of 0 means no preference, and a start at
    // or past the end falls back to 0, which also covers a hint left just behind the last cluster.
    uint64_t start = request.Start != 0 ? request.Start : (hint != nullptr ? *hint : 0);
    if (start >= m_clusterCount) {
        start = 0;
    }
    // First fit from the start, wrapping once; clusters freed since the last
    // checkpoint are not given out again.
    uint32_t used = 0;
    uint64_t left = request.Length;
    // Each cluster is looked at no more than once, which bounds the search. With 5, 6, 7 and 9
    // free, a request for 4 from 5 gives {5, 3} and {9, 1} if maxRun is at least 3, and the hint
    // becomes 10.
    for (uint64_t seen = 0; seen < m_clusterCount && left != 0; ++seen) {
        const uint64_t c = (start + seen) % m_clusterCount;
        if (IsAllocated(c) || IsRecentlyFreed(c)) {
            continue;
        }
        // A run grows only while the next cluster adjoins it and it is shorter than maxRun;
        // otherwise a new run opens. Wrapping to cluster 0 also opens one, since the previous run
        // ends at m_clusterCount. When a fifth run would be needed, the search stops short.
        if (used != 0 && runs[used - 1].Start + runs[used - 1].Length == c &&
            runs[used - 1].Length < maxRun) {
            ++runs[used - 1].Length;
        } else if (used < 4) {
            runs[used++] = RANGE{c, 1};
        } else {
            break;
        }
        --left;
    }
    // Nothing has been marked yet, so a shortfall needs only the runs cleared, with no bits to
    // roll back.
    if (left != 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            runs[i] = RANGE{0, 0};
        }
        return api::kNtDiskFull;
    }
    for (uint32_t i = 0; i < used; ++i) {
        MarkAllocated(runs[i].Start, runs[i].Length);
    }
    if (hint != nullptr) {
        *hint = runs[used - 1].Start + runs[used - 1].Length;
    }
    ++allocations;
    if (refuseAfter > 0) {
        --refuseAfter;
    }
    return api::kOk;
}

// Checks every range before changing any bit, so a bad range late in the list leaves the earlier
// ones untouched. Freed clusters move into m_recent, which keeps them from reuse until Checkpoint.
api::Result BitmapAllocator::FreeLcns(CmsTrCtx*, const RANGE* ranges, uint32_t count, uint32_t,
                                      SmsCheckpointContext*, SmsQuickIndex*) {
    if (ranges == nullptr && count != 0) {
        return api::kNtInvalidParameter;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const RANGE& r = ranges[i];
        // Comparing against the remaining space avoids overflow in Start + Length. With 100
        // clusters, start 90 and length 11 is refused because only 10 remain.
        if (r.Start > m_clusterCount || r.Length > m_clusterCount - r.Start) {
            return api::kNtInvalidParameter;
        }
        for (uint64_t c = r.Start; c < r.Start + r.Length; ++c) {
            if (!IsAllocated(c)) {
                return api::kNtCorruptTable;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint64_t c = ranges[i].Start; c < ranges[i].Start + ranges[i].Length; ++c) {
            m_bits[c >> 3] &= uint8_t(~(1u << (c & 7)));
            m_recent[c >> 3] |= uint8_t(1u << (c & 7));
        }
    }
    ++frees;
    return api::kOk;
}

// An empty range inside the volume is valid and answers false.
api::Result BitmapAllocator::IsAnyAllocated(CmsTrCtx*, const RANGE& range, bool* answer, uint32_t,
                                            uint32_t) {
    if (answer == nullptr || range.Start > m_clusterCount ||
        range.Length > m_clusterCount - range.Start) {
        return api::kNtInvalidParameter;
    }
    *answer = false;
    for (uint64_t c = range.Start; c < range.Start + range.Length; ++c) {
        if (IsAllocated(c)) {
            *answer = true;
            break;
        }
    }
    return api::kOk;
}

// Reports only overlap with clusters freed since the last checkpoint; whether the range is
// currently allocated plays no part.
api::Result BitmapAllocator::CheckValidAllocationRanges(CmsTrCtx*, const RANGE& range, CmsRangeMap*,
                                                        bool* touched) {
    if (touched == nullptr || range.Start > m_clusterCount ||
        range.Length > m_clusterCount - range.Start) {
        return api::kNtInvalidParameter;
    }
    *touched = false;
    for (uint64_t c = range.Start; c < range.Start + range.Length; ++c) {
        if (IsRecentlyFreed(c)) {
            *touched = true;
            break;
        }
    }
    return api::kOk;
}

// Any failing step returns early with m_ok not yet set to true, and the destructor copes with
// whatever was built so far. The order matters: the allocator and container take their sizes from
// fs, which has them only after InitFromDevice.
Volume::Volume(const VolumeOptions& opts) : options(opts) {
    const uint64_t bytes = options.clusters * options.clusterSize;
    if (options.backing == Backing::Memory) {
        image.assign(size_t(bytes), 0);
        device = std::make_unique<testing_dev::CutDevice>(&image);
    } else {
        m_dir = std::make_unique<plat::testing::TempDir>();
        if (m_dir->path().empty()) {
            return;
        }
        m_path = *m_dir / "refs3.img";
        testing_dev::FileDevice::Options fo;
        fo.size = bytes;
        file = std::make_unique<testing_dev::FileDevice>(m_path, fo);
        if (file->fd < 0) {
            return;
        }
        device = std::make_unique<testing_dev::CutDevice>(file.get());
    }
    fs = CFileSystemRefs::Create(&memory, services.strings, nullptr, services.log);
    if (fs == nullptr) {
        return;
    }
    if (fs->InitFromDevice(device.get(), options.clusterSize, options.volumeSignature) !=
        api::kOk) {
        return;
    }
    allocator = new (static_cast<api::IBaseMemoryManager*>(&memory))
        BitmapAllocator(&memory, fs->GetClusterCount(), fs->GetClustersPerMetadataPage());
    container = new (static_cast<api::IBaseMemoryManager*>(&memory))
        CmsVolumeContainer(&memory, fs, fs->GetRegionGranularity(), 0, false);
    if (allocator == nullptr || container == nullptr) {
        return;
    }
    // Cluster 0 stays unused: a tuple entry of 0 means "no location".
    allocator->MarkAllocated(0, options.reservedClusters != 0 ? options.reservedClusters : 1);
    // One allocator fills all three slots, so they share a single bitmap, refuseAfter and the
    // counters.
    fs->SetAllocators(allocator, allocator, allocator);
    fs->SetVolumeContainer(container);
    // The volume made its context; InitFromDevice initialised it.
    ctx = fs->GetVolumeContext();
    if (ctx == nullptr) {
        return;
    }
    Refs3InstallUndoHandlers();
    Refs3InstallVolumeUndoHandlers();
    m_ok = true;
}

// The allocator and container are detached before fs is destroyed, then given up here by their own
// pointers. ctx came from fs, so it is only cleared.
Volume::~Volume() {
    memory.allow = -1;
    ctx = nullptr;
    if (fs != nullptr) {
        fs->SetAllocators(nullptr, nullptr, nullptr);
        fs->SetVolumeContainer(nullptr);
        fs->Destroy();
        fs = nullptr;
    }
    if (container != nullptr) {
        container->Destroy();
    }
    if (allocator != nullptr) {
        allocator->Release();
    }
}

// A failed read returns an empty vector, which looks the same as a read of length 0.
std::vector<uint8_t> Volume::ReadBytes(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    if (device == nullptr || device->ReadBytes(offset, out.data(), out.size(), 0) != api::kOk) {
        out.clear();
    }
    return out;
}

void Volume::WriteBytes(uint64_t offset, const void* data, uint64_t length) {
    if (device != nullptr) {
        device->WriteBytes(offset, data, size_t(length), 0);
    }
}

// Walks the cached pages of the table and stops at the first failed write; written then holds the
// number of pages that did get out.
api::Result Volume::WriteDirtyPages(CmsBPlusTable* table, uint32_t* written) {
    if (written != nullptr) {
        *written = 0;
    }
    SmsCacheInfo* cache = table != nullptr ? table->CacheInfo() : nullptr;
    if (cache == nullptr || cache->PageTable == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsHashQuickIndex position{};
    for (SmsHashEntry* entry = cache->PageTable->Next(&position); entry != nullptr;
         entry = cache->PageTable->Next(&position)) {
        // The cast relies on the hash entry sitting at the very start of SmsPage.
        auto* page = reinterpret_cast<SmsPage*>(entry);
        // Generations 0 and 1 are passed over, as are pages with no buffer loaded.
        if (page->DirtyGeneration < 2 || page->Buffer == nullptr) {
            continue;
        }
        // The header names the page's own clusters and its root owner.
        auto* header = reinterpret_cast<SmsPageHeader*>(page->Buffer);
        // The owner is copied out first because FormatPageHeader is handed the same header to fill
        // in. Formatting must precede ReadWritePage so that the new header is part of what is
        // written.
        SmsBigIdentifier id = {header->ObjectIdLow, header->ObjectIdHigh};
        fs->FormatPageHeader(header, page->Tuple, kRefs3SignatureBTable, &id);
        const api::Result status = fs->ReadWritePage(page, RwCmdWrite);
        if (status != api::kOk) {
            return status;
        }
        if (written != nullptr) {
            ++*written;
        }
    }
    return api::kOk;
}

// Builds the checksum blob for a page image; an empty vector means an unknown kind, no volume or a
// failed computation.
std::vector<uint8_t> Volume::PageBlob(const void* image, uint32_t bytes, uint8_t kind) const {
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(kind);
    if (family == nullptr || fs == nullptr) {
        return {};
    }
    std::vector<uint8_t> blob(sizeof(SmsChecksumBlob) + family->GetChecksumLength(fs, bytes));
    auto* head = reinterpret_cast<SmsChecksumBlob*>(blob.data());
    family->InitChecksumBlob(fs, bytes, head);
    // The initialised header can ask for more room than the first estimate. Resizing keeps the
    // bytes already written but may move the storage, so head has to be taken again.
    if (head->TotalLength() > blob.size()) {
        blob.resize(size_t(head->TotalLength()));
        head = reinterpret_cast<SmsChecksumBlob*>(blob.data());
    }
    if (family->GenerateChecksumBlobe(fs, image, bytes, 0, head) != api::kOk) {
        return {};
    }
    return blob;
}

std::string Hex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        // The high half goes first, so byte 0x3f becomes "3f".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace refs3_test
