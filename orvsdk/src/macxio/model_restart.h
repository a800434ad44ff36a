// What the disk model asks of the restart record that protects a partition
// move or resize: the operation record it keeps in the restart sector, and
// the saver the copy engine journals through (registered under
// api::kSvcRestartSaver). The record itself lies above the model; the model
// gets one from the restart-saver concern of its layers (model_layers.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/restart_saver.h"

class CDisk;
class CPartition;

// The interrupted operation, bytes 208 to 250 of the restart sector.
#pragma pack(push, 1)
struct OperationInfo {
    // 0 the data is moved from range 1 to range 2; 1 the file system is
    // resized in place; 2 the data has moved and only the entry is left;
    // 3 the volume in range 1 changes in place under its driver's own
    // record in the data area (a defragmentation's moves).
    uint32_t kind;
    uint64_t oldStart;
    uint64_t oldEnd;
    uint8_t oldRegistryFlags;
    uint8_t oldType;
    // Bit 0 hidden, bit 1 bootable.
    uint8_t oldFlags;
    uint8_t reserved23;
    // Kind 1: the new size in sectors.
    uint64_t newStart;
    // Kind 1: its low byte is the verify switch of an enlargement.
    uint64_t newEnd;
    uint8_t newRegistryFlags;
    uint8_t newType;
    uint8_t newFlags;
};
#pragma pack(pop)
static_assert(sizeof(OperationInfo) == 43);
static_assert(offsetof(OperationInfo, newStart) == 24);
static_assert(offsetof(OperationInfo, newRegistryFlags) == 40);

// What a redistribution keeps beside the disk while it runs: the gaps its
// chain keeps between its elements and where its partner ends, named by
// the disk's and the elements' GPT identifiers. A run cut between its
// steps, or stopped by a failure, leaves the free space it had made in
// the wrong gap or after the partner; the next run finds the layout here
// and plans the one the first run aimed at.
struct RedistributionRecord {
    static constexpr size_t kMaxElements = 8;
    uint8_t disk[16] = {};
    uint32_t count = 0;
    uint8_t elements[kMaxElements][16] = {};
    // Sectors between element i and element i + 1.
    uint64_t gaps[kMaxElements - 1] = {};
    // The partner's last sector.
    uint64_t partnerEnd = 0;
};

class IModelRestartSaver : public api::IRestartSaver {
public:
    // The bytes of a GPT entry's identity the record keeps.
    static constexpr size_t kEntryIdentitySize = 116;

    virtual ~IModelRestartSaver() = default;

    // Prepares an area for a new operation on `subject` of `disk`.
    virtual uint32_t InitToLogOperation(CDisk* disk, CPartition* subject) = 0;
    // 0 when an area could be prepared; nothing is written or created.
    virtual uint32_t InitToPossibilityCheck(CDisk* disk, CPartition* subject) = 0;
    // The subject entry's GPT identity (kEntryIdentitySize bytes), written
    // with the restart sector; null keeps none.
    virtual void SetEntryIdentity(const uint8_t* identity) = 0;
    virtual uint32_t GetOperationInfo(OperationInfo* info) = 0;
    virtual uint32_t SetOperationInfo(const OperationInfo* info) = 0;
};
