// The next start-up of the simulated Mac, run/boot.json, as bless and
// DiskManagement's boot preference leave it:
//
// { "folder": "/Volumes/Recovery/System/Library/CoreServices",
//   "device": "disk2s1",          the volume that holds the folder
//   "volume": "Recovery",         its name
//   "bootefi": true, "setBoot": true, "nextonly": true,
//   "label": "",                  bless --label, or empty
//   "by": "bless" }               or "DiskManagement"
//
// Each selection replaces the one before.
#pragma once

#include <optional>
#include <string>

namespace plat::tools {

struct BootRecord {
    std::string folder;  // macOS path
    std::string device;
    std::string volume;
    bool bootefi = false;
    bool set_boot = false;
    bool nextonly = false;
    std::string label;
    std::string by;
};

bool WriteBootRecord(const BootRecord& record, std::string* error);
// Nothing when no selection was made or the file cannot be read.
std::optional<BootRecord> ReadBootRecord(std::string* error = nullptr);

// The mounted volume (BSD name) whose folder `mac_path` is: a path below a
// mount point other than "/", or a folder that exists below root/. Nothing
// when there is no such volume.
std::optional<std::string> VolumeOfFolder(const std::string& mac_path);

}  // namespace plat::tools
