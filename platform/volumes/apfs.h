// The APFS containers of the simulated Mac, described in disks/apfs.json
// (the images hold no APFS; the file says what macOS would find):
//
// {
//   "containers": [
//     { "bsd_name": "disk2",             the container's synthesized disk
//       "uuid": "...",
//       "fusion": false,
//       "stores": [ { "bsd_name": "disk0s2", "tier": "Primary" } ],
//       "size": 1073741824,              capacity; default: the stores' sizes
//       "used": 0, "reserve": 0, "reserved": 0,   bytes (space information)
//       "space_info_error": 0,           non-zero: the space query fails so
//       "volumes": [ { "bsd_name": "disk2s1", "name": "Macintosh HD",
//                      "role": "System" } ] } ],
//   "limits": { "disk0s2": { "Min": N, "MinNoFloor": N, "Max": N } }
// }
//
// "limits" are DiskManagement's resize limits of a device; devices without
// an entry get limits computed from their use (diskmgmt.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simmac/json.h"

namespace plat::volumes {

struct ApfsStore {
    std::string bsd_name;
    std::string tier;  // "Primary", "Secondary" or empty
    uint64_t size = 0;
};

struct ApfsVolume {
    std::string bsd_name;
    std::string name;
    std::string role;
};

struct ApfsContainer {
    std::string bsd_name;
    std::string uuid;
    bool fusion = false;
    std::vector<ApfsStore> stores;
    uint64_t size = 0;
    uint64_t used = 0;
    uint64_t reserve = 0;
    uint64_t reserved = 0;
    int32_t space_info_error = 0;
    std::vector<ApfsVolume> volumes;
};

struct ApfsMachine {
    std::vector<ApfsContainer> containers;
    json::Value limits;  // object or null

    const ApfsContainer* ContainerOfStore(const std::string& bsd_name) const;
    const ApfsContainer* ContainerOfVolume(const std::string& bsd_name) const;
    const ApfsContainer* Container(const std::string& bsd_name) const;
};

// Reads disks/apfs.json; a machine without it has no containers. Nothing
// (and `error`) when the file is broken.
std::optional<ApfsMachine> LoadApfs(std::string* error);

}  // namespace plat::volumes
