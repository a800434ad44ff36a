// File-system calls on the simulated Mac's volumes: statfs, fsctl (freeze,
// thaw, the HFS+ resize control and its progress) and fs_snapshot_list.
//
// Paths are macOS paths ("/", "/Volumes/BOOTCAMP/x"), or host paths below
// the machine's root/, which stand for the macOS path they map to. statfs of
// a host path outside the machine answers for the host's file system.
//
// run/fsctl.json holds the frozen volumes and scripted answers:
// {
//   "frozen": { "disk0s2": 4242 },      volume: pid of the process that froze it
//   "freeze_error": "EPERM",            the next freezes fail so (all of them)
//   "thaw_error": "EIO",
//   "hfs_resize": [ { "errno": "EAGAIN" },
//                   { "errno": 0, "progress": [10, 50, 90] } ]
// }
// A freeze made by a process that has ended counts as thawed, as the kernel
// thaws a volume when its freezer exits. Each HFS+ resize takes the first
// scripted answer; without one it fails with ENOTSUP, since the simulated Mac
// has no HFS+ file system to resize. A scripted success records the new size
// (run/volumes.json). While a resize runs, its progress requests answer the
// scripted percentages in turn (then the last again); the resize returns
// once they have all been read, or after 2 seconds without a read.
//
// run/snapshots.json lists the local snapshots of APFS volumes:
// { "disk2s1": [ "com.apple.TimeMachine.2024-05-01-101010.local" ] }
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

struct fsid_t {
    int32_t val[2];
};

inline constexpr uint32_t MNT_RDONLY = 0x00000001;
inline constexpr uint32_t MNT_LOCAL = 0x00001000;
inline constexpr uint32_t MNT_ROOTFS = 0x00004000;
inline constexpr size_t MFSTYPENAMELEN = 16;
inline constexpr size_t MAXPATHLEN = 1024;

// macOS's struct statfs (64-bit inode form).
struct statfs {
    uint32_t f_bsize;
    int32_t f_iosize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    fsid_t f_fsid;
    uid_t f_owner;
    uint32_t f_type;
    uint32_t f_flags;
    uint32_t f_fssubtype;
    char f_fstypename[MFSTYPENAMELEN];
    char f_mntonname[MAXPATHLEN];
    char f_mntfromname[MAXPATHLEN];
    uint32_t f_flags_ext;
    uint32_t f_reserved[7];
};

// 0, or -1 with errno: EFAULT null arguments, ENOENT a path that does not
// exist or lies on no mounted volume.
int statfs(const char* path, struct statfs* buf);

// fsctl requests.
inline constexpr unsigned long FSCTL_FREEZE_FS = 53;
inline constexpr unsigned long FSCTL_THAW_FS = 54;
inline constexpr unsigned long HFSIOC_RESIZE_VOLUME = 0x80086802;    // u64 new size
inline constexpr unsigned long HFSIOC_RESIZE_PROGRESS = 0x40046801;  // out u32 percent

// 0, or -1 with errno: ENOENT no volume there, ENOTTY a request the volume's
// file system does not know, EBUSY freezing a frozen volume, EINVAL thawing
// one that is not frozen or asking the progress while no resize runs,
// ENOTSUP a resize the simulated Mac cannot make, or a scripted errno.
int fsctl(const char* path, unsigned long request, void* data, unsigned int options);

// getattrlist-style description of what fs_snapshot_list returns.
struct attrlist {
    uint16_t bitmapcount;
    uint16_t reserved;
    uint32_t commonattr;
    uint32_t volattr;
    uint32_t dirattr;
    uint32_t fileattr;
    uint32_t forkattr;
};
struct attribute_set_t {
    uint32_t commonattr;
    uint32_t volattr;
    uint32_t dirattr;
    uint32_t fileattr;
    uint32_t forkattr;
};
struct attrreference_t {
    int32_t attr_dataoffset;  // from this record to the data
    uint32_t attr_length;
};
inline constexpr uint16_t ATTR_BIT_MAP_COUNT = 5;
inline constexpr uint32_t ATTR_CMN_NAME = 0x00000001;
inline constexpr uint32_t ATTR_CMN_RETURNED_ATTRS = 0x80000000;

// Lists the local snapshots of the volume that holds the folder `dirfd` is
// open on, as many as fit in each call: each entry is a u32 length, the
// returned attribute set (with ATTR_CMN_RETURNED_ATTRS), then the name's
// attrreference_t and the NUL-terminated name; the next entry follows at the
// length. Answers the number of entries, 0 when all have been listed (the
// next call starts again), or -1 with errno: EBADF, ENOTDIR, EINVAL (no name
// asked for, or a buffer too small for one entry), ENOTSUP (not APFS).
int fs_snapshot_list(int dirfd, struct attrlist* alist, void* attrbuf, size_t bufsize,
                     uint32_t flags);

namespace volumes {

// Local snapshot names of a volume, from run/snapshots.json.
std::vector<std::string> Snapshots(const std::string& bsd_name);
bool SetSnapshots(const std::string& bsd_name, const std::vector<std::string>& names,
                  std::string* error);
// The volume whose snapshot has this name loses it; false when none had it.
bool DeleteSnapshot(const std::string& name, std::string* error);

// Whether a live process holds the volume frozen.
bool IsFrozen(const std::string& bsd_name);

// errno of a name such as "EAGAIN", or of a number; nothing for others.
std::optional<int> ErrnoByName(const std::string& name);

}  // namespace volumes
}  // namespace plat
