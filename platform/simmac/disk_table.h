// The disks of the simulated Mac: disks/diskN.img with its partition table,
// and the optional disks/diskN.json:
//
// {
//   "internal": true,          Physical Interconnect Location Internal/External
//   "removable": false,        "Removable"
//   "ejectable": false,        "Ejectable"
//   "writable": true,          "Writable"; false refuses opens for writing
//   "device_write_refused": false,  true: /dev opens for writing fail with
//                              EPERM, as macOS refuses a protected disk,
//                              while the tarvex driver still writes
//   "protocol": "SATA",        Physical Interconnect: SATA, USB, PCI, ...
//   "vendor": "", "model": "...", "revision": "...", "serial": "...",
//   "solid_state": true,       Medium Type
//   "block_size": 512,         sector size of the image and its table
//   "media": { ... },          IORegistry properties set on the whole-disk
//   "device": { ... },         media, on its device, and on partition
//   "partitions": { "2": { ... } }   media by number; null removes one
// }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simmac/json.h"
#include "simmac/partition_table.h"

namespace plat::simmac {

struct DiskConfig {
    bool internal = true;
    bool removable = false;
    bool ejectable = false;
    bool writable = true;
    bool device_write_refused = false;
    bool solid_state = true;
    std::string protocol = "SATA";
    std::string vendor;
    std::string model;
    std::string revision;
    std::string serial;
    uint32_t block_size = 512;
    json::Value media;       // object or null
    json::Value device;      // object or null
    json::Value partitions;  // object of objects, or null
};

struct Disk {
    uint32_t number = 0;
    std::string bsd_name;  // "disk0"
    std::string image;     // host path of diskN.img
    uint64_t size = 0;     // bytes, a whole number of blocks
    uint32_t block_size = 512;
    bool writable = true;  // config and the image's own permission
    DiskConfig config;
    PartitionTable table;
    // Two loads with the same number read the same image, description and
    // table bytes (and so the same disk).
    uint64_t reading = 0;

    const Partition* FindPartition(uint32_t number) const;
};

// A device name: diskN (slice 0) or diskNsM, with "r" for the raw node.
struct DeviceName {
    uint32_t disk = 0;
    uint32_t slice = 0;
    bool raw = false;

    std::string BsdName() const;   // "disk0s2", never with "r"
    std::string NodeName() const;  // "rdisk0s2" for a raw node
};

// "disk0", "disk0s2", "rdisk3"; digits without leading zeros.
std::optional<DeviceName> ParseBsdName(std::string_view name);
// "/dev/disk0", "/dev/rdisk0s2"; nothing for any other path.
std::optional<DeviceName> ParseDevicePath(std::string_view path);

// Parses a diskN.json document; `name` is used in error messages.
std::optional<DiskConfig> ParseDiskConfig(const json::Value& doc, const std::string& name,
                                          std::string* error);

// Numbers N of the disks/diskN.img present, ascending.
std::vector<uint32_t> DiskNumbers();

// Reads one disk. `missing` is set when there is no such image (the error
// then says so too); other failures are unreadable images or bad JSON.
std::optional<Disk> LoadDisk(uint32_t number, std::string* error, bool* missing = nullptr);

// Every disk that loads; the failures of the others in `errors`.
std::vector<Disk> LoadDisks(std::vector<std::string>* errors);

// Where the bytes of a device are: the image and the window in it.
struct DeviceWindow {
    DeviceName name;
    std::string image;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t block_size = 512;
    bool writable = true;
    bool device_write_refused = false;
};

// ENOENT for a disk or slice that does not exist, EIO for a disk that
// cannot be read; 0 on success.
std::optional<DeviceWindow> ResolveDevice(const DeviceName& name, int* err, std::string* error);

}  // namespace plat::simmac
