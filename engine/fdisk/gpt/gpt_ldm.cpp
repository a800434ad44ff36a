// The LDM data and metadata partitions of a dynamic GPT disk.
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"

namespace fdisk {

// Scans a GPT layout for exactly one LDM data and one LDM metadata partition and hands back copies
// of both, allocated from mm and owned by the caller. Once the arguments are accepted, the outputs
// are either both set or both null. A layout of another style gives kOk with two nulls, so callers
// must check the pointers as well as the result.
api::Result LookupLdmPartitions(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                api::PARTITION_INFORMATION_EX** data,
                                api::PARTITION_INFORMATION_EX** metadata) {
    if (layout == nullptr || mm == nullptr || data == nullptr || metadata == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    *data = nullptr;
    *metadata = nullptr;
    if (layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return api::kOk;
    }
    api::PARTITION_INFORMATION_EX foundData{};
    api::PARTITION_INFORMATION_EX foundMeta{};
    uint32_t dataCount = 0;
    uint32_t metaCount = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
            continue;
        }
        if (GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmMetaDataGuid)) {
            // Only the first match is kept; later ones just raise the count that is reported
            // below.
            if (metaCount++ == 0) {
                foundMeta = e;
            }
        } else if (GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmDataGuid)) {
            // Joining depends on table order. Data at 100 MiB with length 50 followed by an entry
            // at 150 MiB counts as one partition; a further entry at 400 MiB makes the count two
            // and the lookup fails.
            if (dataCount == 0) {
                foundData = e;
                dataCount = 1;
            } else if (dataCount == 1 &&
                       e.StartingOffset == foundData.StartingOffset + foundData.PartitionLength) {
                // A data partition continued right behind the first is one.
                foundData.PartitionLength += e.PartitionLength;
            } else {
                ++dataCount;
            }
        }
    }
    if (dataCount > 1) {
        Trace(log, "GPT: Found %u \"LDM Data Partition\". Must be ONE", dataCount);
        return kErrLdmNotFound;
    }
    if (dataCount == 0) {
        Trace(log, "GPT: \"LDM Data Partition\" is not found");
        return kErrLdmNotFound;
    }
    if (metaCount > 1) {
        Trace(log, "GPT: Found %u \"LDM MetaData Partition\". Must be ONE", metaCount);
        return kErrLdmNotFound;
    }
    if (metaCount == 0) {
        Trace(log, "GPT: \"LDM MetaData Partition\" is not found");
        return kErrLdmNotFound;
    }
    auto* d = static_cast<api::PARTITION_INFORMATION_EX*>(mm->Malloc(sizeof foundData, 0));
    auto* m = static_cast<api::PARTITION_INFORMATION_EX*>(mm->Malloc(sizeof foundMeta, 0));
    // One of the two allocations may have succeeded, so both pointers are given back and the
    // outputs stay null.
    if (d == nullptr || m == nullptr) {
        mm->Free(d);
        mm->Free(m);
        return LogError(log, api::kErrNoMemory);
    }
    *d = foundData;
    *m = foundMeta;
    *data = d;
    *metadata = m;
    return api::kOk;
}

}  // namespace fdisk
