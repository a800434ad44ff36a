// DiskArbitration over the simulated Mac: sessions, disks and their
// descriptions, mount, unmount, rename, eject, claims and the mount-approval
// callback. Requests are answered on the run loop (runloop.h) that the
// session is scheduled on, in the modes it is scheduled in, and act on the
// machine when their answer is delivered:
//
// - mounts are run/mounts.json (volumes.h); unmounting the running system's
//   volume or a frozen one is refused as busy, even with force;
// - claims are run/claims.json, { "disk0s3": { "session": "...", "pid": N } };
//   a claim ends with its session (and with its process);
// - run/diskarb.json scripts the daemon:
//   { "busy": { "disk0s3": { "refusals": 4, "force": false } },
//        a busy volume refuses that many unmounts (without "refusals": all),
//        and a forced one too unless "force" is true (the default)
//     "unanswered": [ "unmount", "claim:disk0" ],   never answered
//     "delay_ms": { "unmount": 45000 },   answer delay (default none)
//     "dissent": { "mount:disk0s3": "0xF8DA0008" },  answered with a status,
//        or { "status": "0xF8DA0009", "times": 1 } for the next requests only
//     "ejected": [ "disk1" ],            disks gone after an eject
//     "undescribed": [ "describe:disk2s3" ] }  media the daemon has not
//        read yet: no description, as after a new table before it looks
//   and it records there the arguments of mounts made with some:
//     "arguments": { "disk0s3": [ "ro" ] }  until the volume is unmounted
// - disks coming and going: whoever adds disks/diskN.img (with its json) or
//   removes it while programs run announces it with a line of
//   run/diskarb.log, "appeared disk3" or "disappeared disk3" (da::Announce
//   writes one). Sessions with appeared or disappeared callbacks read the
//   new lines every kDAAnnouncementPoll of the clock (plat::clock) and call
//   back once for each matching device of that disk: the whole disk and its
//   partitions (and, for an APFS container, its volumes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "dispatch/dispatch.h"
#include "iokit/iokit.h"
#include "runloop/runloop.h"

namespace plat {

namespace da {
class Session;
class Disk;
class Dissenter;
}  // namespace da

using DASessionRef = const da::Session*;
using DADiskRef = const da::Disk*;
using DADissenterRef = const da::Dissenter*;
using DAReturn = int32_t;

inline constexpr DAReturn kDAReturnSuccess = 0;
inline constexpr DAReturn kDAReturnError = DAReturn(0xF8DA0001);
inline constexpr DAReturn kDAReturnBusy = DAReturn(0xF8DA0002);
inline constexpr DAReturn kDAReturnBadArgument = DAReturn(0xF8DA0003);
inline constexpr DAReturn kDAReturnExclusiveAccess = DAReturn(0xF8DA0004);
inline constexpr DAReturn kDAReturnNoResources = DAReturn(0xF8DA0005);
inline constexpr DAReturn kDAReturnNotFound = DAReturn(0xF8DA0006);
inline constexpr DAReturn kDAReturnNotMounted = DAReturn(0xF8DA0007);
inline constexpr DAReturn kDAReturnNotPermitted = DAReturn(0xF8DA0008);
inline constexpr DAReturn kDAReturnNotPrivileged = DAReturn(0xF8DA0009);
inline constexpr DAReturn kDAReturnNotReady = DAReturn(0xF8DA000A);
inline constexpr DAReturn kDAReturnNotWritable = DAReturn(0xF8DA000B);
inline constexpr DAReturn kDAReturnUnsupported = DAReturn(0xF8DA000C);

using DADiskOptions = uint32_t;
inline constexpr DADiskOptions kDADiskOptionDefault = 0;
inline constexpr DADiskOptions kDADiskMountOptionDefault = 0;
inline constexpr DADiskOptions kDADiskMountOptionWhole = 0x00000001;
inline constexpr DADiskOptions kDADiskUnmountOptionDefault = 0;
inline constexpr DADiskOptions kDADiskUnmountOptionWhole = 0x00000001;
inline constexpr DADiskOptions kDADiskUnmountOptionForce = 0x00080000;
inline constexpr DADiskOptions kDADiskClaimOptionDefault = 0;
inline constexpr DADiskOptions kDADiskEjectOptionDefault = 0;
inline constexpr DADiskOptions kDADiskRenameOptionDefault = 0;

// Description keys.
#define kDADiskDescriptionMediaBSDNameKey CFSTR("DAMediaBSDName")
#define kDADiskDescriptionMediaContentKey CFSTR("DAMediaContent")
#define kDADiskDescriptionMediaWholeKey CFSTR("DAMediaWhole")
#define kDADiskDescriptionMediaLeafKey CFSTR("DAMediaLeaf")
#define kDADiskDescriptionMediaSizeKey CFSTR("DAMediaSize")
#define kDADiskDescriptionMediaBlockSizeKey CFSTR("DAMediaBlockSize")
#define kDADiskDescriptionMediaNameKey CFSTR("DAMediaName")
#define kDADiskDescriptionMediaWritableKey CFSTR("DAMediaWritable")
#define kDADiskDescriptionMediaRemovableKey CFSTR("DAMediaRemovable")
#define kDADiskDescriptionMediaEjectableKey CFSTR("DAMediaEjectable")
#define kDADiskDescriptionDeviceInternalKey CFSTR("DADeviceInternal")
#define kDADiskDescriptionDeviceProtocolKey CFSTR("DADeviceProtocol")
#define kDADiskDescriptionVolumeKindKey CFSTR("DAVolumeKind")
#define kDADiskDescriptionVolumeMountableKey CFSTR("DAVolumeMountable")
#define kDADiskDescriptionVolumeNameKey CFSTR("DAVolumeName")
// The volume's UUID text (the system gives a CFUUID), when one is known.
#define kDADiskDescriptionVolumeUUIDKey CFSTR("DAVolumeUUID")
// A directory file URL of the mount point's macOS path.
#define kDADiskDescriptionVolumePathKey CFSTR("DAVolumePath")
// False for every local disk: the simulated Mac has no network volumes.
#define kDADiskDescriptionVolumeNetworkKey CFSTR("DAVolumeNetwork")
// DAMediaSize: the image's size, or the "Size" diskN.json "media" sets.
// The media's icon, a dictionary of "CFBundleIdentifier" and
// "IOBundleResourceFile": the IOMedia's "IOMediaIcon" (diskN.json "media"
// or "partitions" may set one; a partition has its disk's otherwise), else
// the storage family's icon for an internal, external or removable disk.
#define kDADiskDescriptionMediaIconKey CFSTR("DAMediaIcon")

using DADiskMountCallback = void (*)(DADiskRef disk, DADissenterRef dissenter, void* context);
using DADiskUnmountCallback = DADiskMountCallback;
using DADiskRenameCallback = DADiskMountCallback;
using DADiskEjectCallback = DADiskMountCallback;
using DADiskClaimCallback = DADiskMountCallback;
using DADiskClaimReleaseCallback = DADissenterRef (*)(DADiskRef disk, void* context);
// Null approves the mount; a dissenter (which DiskArbitration releases)
// refuses it.
using DADiskMountApprovalCallback = DADissenterRef (*)(DADiskRef disk, void* context);

// Sessions, disks and dissenters are CF values: CFRetain and CFRelease them.
DASessionRef DASessionCreate(CFAllocatorRef allocator);
void DASessionScheduleWithRunLoop(DASessionRef session, CFRunLoopRef loop, CFStringRef mode);
void DASessionUnscheduleFromRunLoop(DASessionRef session, CFRunLoopRef loop, CFStringRef mode);
// Answers go to `queue` (retained) from then on; null stops that. A
// session's approval callbacks run on its queue.
void DASessionSetDispatchQueue(DASessionRef session, dispatch_queue_t queue);

// Paths that name a place (mount points, volume paths) are macOS paths, or
// host paths below the machine's root/, which stand for the macOS path they
// map to.

// "disk0s2" or "/dev/disk0s2"; null for a device the machine does not have.
DADiskRef DADiskCreateFromBSDName(CFAllocatorRef allocator, DASessionRef session, const char* name);
// The disk of the volume mounted where a file URL points.
DADiskRef DADiskCreateFromVolumePath(CFAllocatorRef allocator, DASessionRef session, CFURLRef path);
// The disk of an IOMedia object of the registry (iokit.h); null for another
// kind of object or a media without a BSD name.
DADiskRef DADiskCreateFromIOMedia(CFAllocatorRef allocator, DASessionRef session,
                                  io_service_t media);
// The disk's IOMedia object, which the caller releases (IOObjectRelease); 0
// when the registry has none.
io_service_t DADiskCopyIOMedia(DADiskRef disk);
const char* DADiskGetBSDName(DADiskRef disk);
// Null when the disk is gone.
CFDictionaryRef DADiskCopyDescription(DADiskRef disk);
DADiskRef DADiskCopyWholeDisk(DADiskRef disk);

// `path`, a file URL; null: "/Volumes/<volume name>". A URL of no file-system
// path is answered kDAReturnBadArgument.
void DADiskMount(DADiskRef disk, CFURLRef path, DADiskOptions options, DADiskMountCallback callback,
                 void* context);
// `arguments`: null, or a null-terminated array of mount arguments ("ro",
// "nobrowse"), recorded as the file's comment says.
void DADiskMountWithArguments(DADiskRef disk, CFURLRef path, DADiskOptions options,
                              DADiskMountCallback callback, void* context, CFStringRef arguments[]);
void DADiskUnmount(DADiskRef disk, DADiskOptions options, DADiskUnmountCallback callback,
                   void* context);
void DADiskRename(DADiskRef disk, CFStringRef name, DADiskOptions options,
                  DADiskRenameCallback callback, void* context);
void DADiskEject(DADiskRef disk, DADiskOptions options, DADiskEjectCallback callback,
                 void* context);
void DADiskClaim(DADiskRef disk, DADiskOptions options, DADiskClaimReleaseCallback release,
                 void* release_context, DADiskClaimCallback callback, void* context);
// Claimed by any session.
Boolean DADiskIsClaimed(DADiskRef disk);
// Ends the claim when the disk's session holds it; at once, without an answer.
void DADiskUnclaim(DADiskRef disk);

// `match` null, or a dictionary of description values a disk must have.
void DARegisterDiskMountApprovalCallback(DASessionRef session, CFDictionaryRef match,
                                         DADiskMountApprovalCallback callback, void* context);
void DAUnregisterApprovalCallback(DASessionRef session, void* callback, void* context);

using DADiskAppearedCallback = void (*)(DADiskRef disk, void* context);
using DADiskDisappearedCallback = void (*)(DADiskRef disk, void* context);
// How often a session with appeared or disappeared callbacks reads
// run/diskarb.log.
inline constexpr int64_t kDAAnnouncementPollMs = 250;
// Called where the session's answers go (its run loops or its queue), for
// every device that matches `match` (null: every device): an appeared
// callback first for each device present when it was registered, then for
// each device of a disk announced as appeared; a disappeared callback for
// each device of a disk announced as gone (matched against the description
// the device had when last seen). The disk passed is valid for the call.
void DARegisterDiskAppearedCallback(DASessionRef session, CFDictionaryRef match,
                                    DADiskAppearedCallback callback, void* context);
void DARegisterDiskDisappearedCallback(DASessionRef session, CFDictionaryRef match,
                                       DADiskDisappearedCallback callback, void* context);
// Ends every appeared or disappeared registration of `callback` with
// `context` (once registered twice, both end). No call starts after it.
void DAUnregisterCallback(DASessionRef session, void* callback, void* context);

DADissenterRef DADissenterCreate(CFAllocatorRef allocator, DAReturn status, CFStringRef string);
DAReturn DADissenterGetStatus(DADissenterRef dissenter);
CFStringRef DADissenterGetStatusString(DADissenterRef dissenter);

namespace da {

// For tests of callers.
struct Request {
    std::string operation;  // "mount", "unmount", "claim", "rename", "eject"
    std::string bsd_name;
    DADiskOptions options = 0;
    std::string path;  // a mount's macOS path; empty: the default place
    std::vector<std::string> arguments;
};
std::vector<Request> Requests();
void ClearRequests();
size_t LiveSessionCount();
// Claims held in run/claims.json by live processes: BSD names.
std::vector<std::string> Claims();
// Appends "appeared BSD" or "disappeared BSD" to run/diskarb.log; false
// when it cannot be written. `bsd` is a whole disk's name ("disk3").
bool Announce(bool appeared, const std::string& bsd);

}  // namespace da
}  // namespace plat
