// The volumes of the simulated Mac and where they are mounted.
//
// A volume is a partition of a disk image (diskNsM) or a volume of an APFS
// container that disks/apfs.json describes (see apfs.h). Its file system is
// told by the partition type and, for the Windows and FAT types, by the boot
// sector. Facts the images do not hold live in run/volumes.json:
//   { "disk0s2": { "used": 123456789, "name": "Macintosh HD", "size": N } }
// ("used" bytes in use, default 0; "name" the volume name after a rename;
// "size" the file system's size after a resize, default the device's;
// "uuid" the volume's UUID, default none).
//
// Mounts live in run/mounts.json, { "disk0s2": "/", "disk0s3":
// "/Volumes/BOOTCAMP" }. Until the file exists the machine is as it boots:
// the root volume (system.json "root_volume") on "/", and every other volume
// with a file system except EFI and Apple boot partitions on
// /Volumes/<name>. Mount points below /Volumes exist under root/ while
// mounted.
//
// The files of every volume but the running system's (whose files are
// root/) live in the machine folder's volumes/<BSD name>/, apart from the
// volume's bytes in its disk image (the engine's reads and writes of those
// never see them, nor they the engine's). While such a volume is mounted
// below /Volumes its mount point under root/ is a link to that folder, so
// that every macOS path below the point reaches the volume's files; the
// folder is made empty on the first mount and kept after an unmount. A
// point that is a folder already (not empty) stays one and shows none of
// them. The files belong to the file system they were written on: a mount
// that finds another one on the partition (volumes/.<BSD name>.identity
// records the partition's place and unique GUID and an HFS+ volume's
// creation date and identifier) puts the old files aside as
// volumes/<BSD name>.replaced-N and starts the volume empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simmac/disk_table.h"

namespace plat::volumes {

// IOMedia "Content" of the partition types the stand-ins tell apart.
inline constexpr char kContentEfi[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr char kContentAppleBoot[] = "426F6F74-0000-11AA-AA11-00306543ECAC";
inline constexpr char kContentHfs[] = "48465300-0000-11AA-AA11-00306543ECAC";
inline constexpr char kContentApfsStore[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
inline constexpr char kContentApfsVolume[] = "41504653-0000-11AA-AA11-00306543ECAC";
inline constexpr char kContentCoreStorage[] = "53746F72-6167-11AA-AA11-00306543ECAC";
inline constexpr char kContentBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

struct Volume {
    std::string bsd_name;  // "disk0s2", "disk2s1"
    std::string whole;     // "disk0"; for an APFS volume its container's disk
    std::string content;   // partition type, or kContentApfsVolume
    std::string fs_type;   // "hfs", "apfs", "msdos", "exfat", "ntfs"; empty: none
    std::string name;      // volume name
    uint64_t device_size = 0;
    uint64_t size = 0;  // of the file system
    uint64_t used = 0;
    uint32_t block_size = 4096;
    std::string uuid;  // empty: none known
    bool apfs = false;
    // Mounted when the machine starts: a file system that is not EFI, not
    // an Apple boot partition.
    bool automount = false;
};

// Every volume: partitions in disk order, then APFS volumes. Disks that
// cannot be read are left out (their faults in `errors`).
std::vector<Volume> AllVolumes(std::vector<std::string>* errors = nullptr);
// The same over disks a caller has loaded already (simmac::LoadDisks).
std::vector<Volume> VolumesOf(const std::vector<simmac::Disk>& disks,
                              std::vector<std::string>* errors = nullptr);
std::optional<Volume> FindVolume(const std::string& bsd_name);

// The running system's volume, system.json "root_volume"; empty when the
// machine cannot be read.
std::string RootVolume();

struct Mount {
    std::string bsd_name;
    std::string path;  // macOS path
};

// The mounts; nothing when run/mounts.json cannot be read.
std::optional<std::vector<Mount>> Mounts(std::string* error = nullptr);
std::optional<std::string> MountPoint(const std::string& bsd_name);
// The same, for a caller that holds AllVolumes() already: a machine as it
// boots has its mounts from them.
std::optional<std::vector<Mount>> MountsOf(const std::vector<Volume>& all,
                                           std::string* error = nullptr);
std::optional<std::string> MountPointOf(const std::string& bsd_name,
                                        const std::vector<Volume>& all);
// The mount whose point holds `mac_path` (the longest one).
std::optional<Mount> MountHolding(const std::string& mac_path);
// Mounts `bsd_name` on `path`, or with an empty path unmounts it, and makes
// or removes the folder of a point below /Volumes.
bool SetMount(const std::string& bsd_name, const std::string& path, std::string* error);
// "/Volumes/<name>", with " 1", " 2", ... when that is taken.
std::string FreeMountPath(const std::string& name);
// The host folder of a volume's files, volumes/<BSD name>/ (whether or not
// it exists); empty for a name that is not a plain BSD name.
std::string FilesPath(const std::string& bsd_name);

// Records a fact of run/volumes.json ("used", "name", "size").
bool SetVolumeFact(const std::string& bsd_name, const std::string& key, const std::string& text,
                   std::string* error);
bool SetVolumeFact(const std::string& bsd_name, const std::string& key, uint64_t number,
                   std::string* error);

// A macOS path for a host path below the machine's root/ ("/" for root/
// itself), or into the files of a mounted volume (volumes/<BSD name>/...,
// as a path with its links followed names them: the path below the mount
// point); nothing for any other host path.
std::optional<std::string> MacPathOfHostPath(const std::string& host_path);

}  // namespace plat::volumes
