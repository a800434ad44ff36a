// The metadata picture of a FAT volume: the reserved area, the FATs, the
// fixed root and every directory cluster, one bit per cluster-sized block.
#include <cstring>
#include <set>
#include <vector>

#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {

// Mounts the object on the device and returns a bitmap whose bits stand for cluster-sized blocks
// counted from sector 0, set where the volume keeps metadata. It marks the blocks before the data
// area, then walks the directory tree from the root and marks the clusters of each directory that
// loads; one that does not is counted in `errors` and passed over. The free function at the end
// tries a FAT32, a FAT16 and a FAT12 object in turn until one mounts. The map comes from the
// memory manager and outlives the object, so on success it belongs to the caller.
Result CFileSystemFat::GetVolumeMetaBitmap(api::IDeviceRWBlock* device, uint8_t** bitmap,
                                           uint64_t* bits, uint32_t* clusterPower,
                                           uint64_t* errors) {
    api::IDeviceRWBlock* devices[1] = {device};
    Result r = Init(devices, 1, 0, nullptr);
    if (r != api::kOk) {
        return r;
    }
    // Init has just set this flag from the device, so it must be changed after it. With it set,
    // DeviceWrite refuses, and the flush at destruction returns at once.
    m_readOnly = true;  // looking only
    const uint32_t spc = m_boot.BPB_SecPerClus;
    // Clusters need not begin on a block boundary. With 8 sectors per cluster and data from sector
    // 100, the area takes (100 + 7) / 8 = 13 blocks and `dataBlock` is 12. Cluster 2 covers
    // sectors 100 to 107, which lie in blocks 12 and 13, so two bits are set for it.
    const uint64_t areaBlocks = (uint64_t(m_firstDataSector) + spc - 1) / spc;
    const uint64_t dataBlock = m_firstDataSector / spc;
    const bool straddles = m_firstDataSector % spc != 0;
    // Clusters 2 to m_maxLcn - 1 follow the area: a data area that fills
    // the volume to its last sector must not get a bit past it.
    const uint64_t count = areaBlocks + (m_maxLcn - 2);
    auto* map = static_cast<uint8_t*>(m_pMM->Malloc(size_t((count + 7) / 8), api::kMallocZero));
    if (map == nullptr) {
        return api::kErrNoMemory;
    }
    auto set = [&](uint64_t bit) {
        if (bit < count) {
            map[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    };
    for (uint64_t b = 0; b < areaBlocks; ++b) {
        set(b);
    }
    // Iterative walk; each directory cluster is taken once, so a cycle ends.
    uint64_t refused = 0;
    auto* root = static_cast<CFatDir*>(m_pRoot);
    std::vector<uint32_t> pending{root->StartCluster()};
    std::set<uint32_t> seen(pending.begin(), pending.end());
    while (!pending.empty()) {
        const uint32_t start = pending.back();
        pending.pop_back();
        CFatDir* dir = root;
        CFatDir* temporary = nullptr;
        if (start != root->StartCluster()) {
            temporary = CFatDir::New(this);
            if (temporary == nullptr) {
                m_pMM->Free(map);
                return api::kErrNoMemory;
            }
            temporary->m_start = start;
            if (temporary->Load() != api::kOk) {
                ++refused;
                temporary->Destroy();
                continue;
            }
            dir = temporary;
        }
        for (const FatRun& run : dir->m_runs) {
            for (uint32_t i = 0; i < run.length; ++i) {
                const uint64_t bit = dataBlock + (run.lcn + i - 2);
                set(bit);
                if (straddles) {
                    set(bit + 1);
                }
            }
        }
        FATSearchInfo entry;
        for (uint32_t from = 0; dir->NextSet(from, &entry, false); from = entry.shortSlot + 1) {
            const uint32_t cluster = GetStartLcn(entry.entry);
            // An entry leading back up the tree names a cluster already in `seen`, or 0, and is
            // not queued again.
            if ((entry.entry[11] & 0x10) != 0 && cluster >= 2 && cluster < m_maxLcn &&
                seen.insert(cluster).second) {
                pending.push_back(cluster);
            }
        }
        if (temporary != nullptr) {
            temporary->Destroy();
        }
    }
    *bitmap = map;
    *bits = count;
    *clusterPower = m_clusterShift;
    *errors = refused;
    return api::kOk;
}

// Every width is tried, FAT12 included.
Result FatGetVolumeMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                              api::IMessage*, uint32_t, uint8_t** bitmap, uint64_t* bits,
                              uint32_t* clusterPower, uint64_t* count) {
    if (device == nullptr || bitmap == nullptr || bits == nullptr || clusterPower == nullptr ||
        count == nullptr) {
        return api::kErrInvalid;
    }
    *bitmap = nullptr;
    *bits = 0;
    *count = 0;
    Result last = api::kErrNotRecognised;
    // A width that fails does not end the search, so after three failures the caller gets the
    // result of the last one, FAT12.
    for (FsFactory factory : {CreateFsFat32, CreateFsFat16, CreateFsFat12}) {
        auto* fs = static_cast<CFileSystemFat*>(factory(mm, nullptr, nullptr, nullptr));
        if (fs == nullptr) {
            return api::kErrNoMemory;
        }
        last = fs->GetVolumeMetaBitmap(device, bitmap, bits, clusterPower, count);
        fs->Destroy();
        if (last == api::kOk) {
            return api::kOk;
        }
        if (*bitmap != nullptr) {
            mm->Free(*bitmap);
            *bitmap = nullptr;
        }
    }
    return last;
}

}  // namespace VOZD
