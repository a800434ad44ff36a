// asr: restores a disk image onto a volume of the simulated Mac.
//
// Supported command line (either "-opt" or "--opt"; "-s"/"--source",
// "-t"/"--target"):
//
//   asr restore -s SOURCE -t TARGET --erase [--noprompt] [--puppetstrings]
//               [--noverify]
//       SOURCE  an image (standin_hdiutil.cpp: a tar archive of one volume's
//               files), as a macOS path
//       TARGET  "/dev/diskNsM" of a volume with a file system, not the
//               running system's and not a whole disk
//       --erase is required (the simulated Mac restores only that way).
//
//   The target volume's files (volumes/<BSD name>/) are replaced by the
//   image's, and the volume takes the image's name (run/volumes.json). A
//   mounted target is unmounted first and mounted again afterwards on a free
//   /Volumes/<new name>; an unmounted one stays unmounted. The partition's
//   bytes in its disk image are not touched. Unless --noverify is given the
//   restored files are then compared with the image's, byte for byte
//   (a difference fails the run with exit 1).
//
// Standard output with --puppetstrings, one record a line, tab-separated:
//   XSTA\tstart\t512\tasr
//   PSTT\t0\t100\tRestoring
//   PINF\t<percent>\t100        0 to 100, never going back
//   PSTP\t100\t100
//   XSTA\tverify                only when verifying; verifying prints no
//   XSTP\tverify                PINF lines, so progress never goes back
//   XSTA\tfinish
// Without --puppetstrings: "Validating target...done", "Restoring  ...",
// "Verifying  ..." (when verifying) and "Restored target device is /dev/X.".
//
// Failures print "asr: <why>" on standard error and exit 1: a usage error,
// an unreadable image, a missing or unsuitable target, a failed write or
// verification. Standard error stays empty on success.
#include <cstdio>

#include "tools/standin.h"

namespace plat::standin {

int Asr(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "asr: not done yet\n");
    return 1;
}

}  // namespace plat::standin
