// The Boot Camp disk listing: which disks carry a resizable Boot Camp
// layout (or one the fix command can repair), the records the state blob
// and the command line show, and the names the operations find their
// objects by.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "helper/state_blob.h"
#include "orv/acts.h"

class OrvEngine;

// Checks one disk; true when it is listed, with its record and the left
// partition's handle. Findings that count for the listing status are set
// whether or not the disk is listed.
bool loadDisks(OrvEngine& engine, uint64_t disk, const _DISK_INFO& info,
               const std::vector<_PARTITION_INFO>& logicalVolumes,
               const std::map<std::string, std::string>& groupNames, bool* hasNtfs, bool* efiFirst,
               lkDiskRecord* record, uint64_t* leftHandle);

// The text of a refusal reason of the redistribution limits (act 543).
const char* redistributionRefusalText(int32_t reason);

// The names of an APFS container's volumes below the physical store with
// this BSD name, in registry order, joined by "|"; Preboot, VM, Recovery
// and unnamed volumes are left out.
std::string apfsVolumeNames(const std::string& storeBSDName);

// GPT partition type GUIDs as the engine's records hold them.
using TypeGuid = std::array<uint8_t, 16>;
TypeGuid typeGuid(const char* text);
