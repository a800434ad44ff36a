// hdiutil: disk images of the simulated Mac.
//
// An image is a tar archive of one volume's files (disk_image.h): UDZO is
// gzip-compressed (read-only), UDRW plain (read-write). Its first member,
// ".simmac-volume", is a JSON object naming the volume:
//   { "name": "OS X Base System", "size": 2147483648, "used": 12345 }
// "size" is the volume's size in bytes; "used", when given, is the bytes in
// use its volume shows while attached (otherwise the files' bytes, in 4 KiB
// blocks). The other members are the volume's files, named without "./".
// Image paths are macOS paths (below root/), as the caller gives them.
//
// Supported command lines (options may come in any order before the image;
// either "-opt" or "--opt"):
//
//   hdiutil attach [-readonly | -readwrite] [-owners on|off] [-nobrowse]
//                  [-noverify] [-noautoopen] [-plist] IMAGE
//       Makes the image a disk of the machine while attached: disks/diskN.img
//       (N one above every disk there is and ever was attached), GPT with
//       one Apple_HFS partition diskNs1 named after the volume, of "size"
//       bytes at sector 40 (the disk is 40 sectors longer at each end);
//       disks/diskN.json: external, removable, ejectable, protocol "Disk
//       Image", writable when attached read-write (the default for UDRW;
//       UDZO is read-only and refuses -readwrite with exit 1). The volume's
//       files are unpacked into volumes/diskNs1/ and it is mounted on a free
//       /Volumes/<name> (nobrowse or not). Prints, tab-separated, padded as
//       hdiutil does:
//         /dev/diskN          \tGUID_partition_scheme          \t
//         /dev/diskNs1        \t48465300-0000-11AA-AA11-00306543ECAC\t/Volumes/<name>
//       (with -plist the same as { "system-entities": [...] } like info).
//       An image attached already answers its device again.
//   hdiutil detach DEVICE [-force] [-quiet]
//       DEVICE "/dev/diskN", "diskN" or a slice of it. Unmounts the volume,
//       writes a read-write image's files back into it, removes the disk.
//       Prints "\"diskN\" ejected.". A disk that DiskArbitration ejected
//       (DADiskEject on diskN) counts as detached the same way: every hdiutil
//       run finishes such a detach first (a read-write image then gets its
//       files back before it is read).
//   hdiutil info -plist
//       { "framework": "simmac", "revision": "1",
//         "images": [ { "image-path": PATH (as attached, "." and ".." and
//                       repeated "/" resolved), "image-type": "UDIF
//                       read-only compressed (zlib)" | "UDIF read/write",
//                       "writeable": bool, "removable": true,
//                       "system-entities": [
//           { "dev-entry": "/dev/diskN", "content-hint": "GUID_partition_scheme",
//             "potentially-mountable": false, "unmapped-content-hint": same },
//           { "dev-entry": "/dev/diskNs1",
//             "content-hint": "48465300-0000-11AA-AA11-00306543ECAC",
//             "unmapped-content-hint": same, "potentially-mountable": true,
//             "volume-kind": "hfs", "mount-point": "/Volumes/<name>" (only
//             while mounted) } ] } ] }
//       as an XML property list. "hdiutil info" without -plist prints a
//       short text of the same.
//   hdiutil convert -format UDZO|UDRW [-imagekey zlib-level=N] -o DEST
//                   [-puppetstrings] [-quiet] SOURCE
//       Writes DEST in the format (zlib-level 1-9 for UDZO, default 6).
//       DEST must not exist (exit 1 "hdiutil: convert failed - File exists").
//       With -puppetstrings standard output has lines
//         MESSAGE:Reading <volume name>…
//         PERCENT:0.000000 ... PERCENT:100.000000   (never going back)
//         MESSAGE:Finishing…
//       then, with or without it, "created: DEST".
//   hdiutil resize -size N[b|k|m|g] IMAGE
//       A UDRW image's volume gets the size that a disk of that many bytes
//       (b: blocks of 512) holds: N bytes less 80 sectors. A UDZO image or an
//       attached one is refused (exit 1).
//
// Failures print "hdiutil: <verb>: <why>" or "hdiutil: <verb> failed - <why>"
// on standard error and exit 1 (a usage error exits 1 too, as hdiutil
// does). Standard error stays empty on success.
#include <cstdio>

#include "tools/standin.h"

namespace plat::standin {

int Hdiutil(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "hdiutil: not done yet\n");
    return 1;
}

}  // namespace plat::standin
