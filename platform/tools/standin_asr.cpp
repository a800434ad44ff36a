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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "tools/disk_image.h"
#include "tools/standin.h"
#include "volumes/volumes.h"

namespace plat::standin {
namespace {

namespace fs = std::filesystem;
namespace image = tools::image;

int Fail(const std::string& why) {
    std::fprintf(stderr, "asr: %s\n", why.c_str());
    return 1;
}

int Usage(const std::string& why) {
    std::fprintf(stderr,
                 "asr: %s\n"
                 "Usage: asr restore --source IMAGE --target /dev/DEVICE --erase [--noprompt] "
                 "[--puppetstrings] [--noverify]\n",
                 why.c_str());
    return 1;
}

void Line(bool puppet, const char* text) {
    if (puppet) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
}

// Removes a folder; errors do not matter (it is ours, aside).
void Remove(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

int Asr(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "restore") {
        return Usage(argc < 2 ? "no verb" : std::string("unknown verb ") + argv[1]);
    }
    std::string source, target;
    bool erase = false, puppet = false, verify = true;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string name = a.rfind("--", 0) == 0  ? a.substr(2)
                           : a.rfind('-', 0) == 0 ? a.substr(1)
                                                  : "";
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) {
                return false;
            }
            *into = argv[++i];
            return true;
        };
        if (name == "s" || name == "source") {
            if (!value(&source)) {
                return Usage("--source needs an image");
            }
        } else if (name == "t" || name == "target") {
            if (!value(&target)) {
                return Usage("--target needs a device");
            }
        } else if (name == "erase") {
            erase = true;
        } else if (name == "noprompt") {
        } else if (name == "puppetstrings") {
            puppet = true;
        } else if (name == "noverify") {
            verify = false;
        } else {
            return Usage("unknown argument " + a);
        }
    }
    if (source.empty() || target.empty()) {
        return Usage("give --source and --target");
    }
    if (!erase) {
        return Usage("the simulated Mac restores only with --erase");
    }
    if (source[0] != '/') {
        return Fail(source + ": not an absolute path");
    }
    image::StateLock lock;
    std::string error;
    if (!image::Settle(&error)) {
        std::fprintf(stderr, "asr: %s\n", error.c_str());
    }
    const std::string host = simmac::HostPath(source);
    auto format = image::FormatOf(host, &error);
    auto info = format ? image::ReadInfo(host, &error) : std::nullopt;
    if (!info) {
        return Fail("Could not validate source: " + error);
    }
    if (auto a = image::FindAttachment(source); a && a->writable) {
        return Fail("Could not validate source: it is attached read-write");
    }
    auto dev = simmac::ParseDevicePath(target);
    if (!dev || dev->slice == 0) {
        return Fail("Could not validate target " + target + ": not a volume's device");
    }
    const std::string bsd = dev->BsdName();
    auto volume = volumes::FindVolume(bsd);
    if (!volume || volume->fs_type.empty()) {
        return Fail("Could not validate target " + target + ": no volume there");
    }
    if (bsd == volumes::RootVolume()) {
        return Fail("Could not validate target " + target + ": it is the running system's");
    }
    if (auto holder = volumes::MountHolding(image::Standardize(source));
        holder && holder->bsd_name == bsd) {
        return Fail("Could not validate source: it lies on the target " + target);
    }
    if (!puppet) {
        std::printf("Validating target...done\nValidating source...done\n");
    }
    auto point = volumes::MountPoint(bsd);
    if (point && !volumes::SetMount(bsd, "", &error)) {
        return Fail("Could not unmount " + target + ": " + error);
    }
    Line(puppet, "XSTA\tstart\t512\tasr");
    Line(puppet, "PSTT\t0\t100\tRestoring");
    if (!puppet) {
        std::printf("Restoring  ....\n");
    }
    // Unpacked aside, then put in place of the old files.
    const std::string tree = volumes::FilesPath(bsd);
    const std::string fresh = tree + ".asr-new";
    const std::string old = tree + ".asr-old";
    Remove(fresh);
    Remove(old);
    int shown = -1;
    auto progress = [&](uint64_t done, uint64_t total) {
        int percent = total ? int(done * 100 / total) : 100;
        if (puppet && percent > shown) {
            shown = percent;
            std::printf("PINF\t%d\t100\n", percent);
            std::fflush(stdout);
        }
    };
    progress(0, 1);
    std::error_code ec;
    bool ok = image::Unpack(host, *format, fresh, progress, &error);
    if (ok && fs::exists(tree, ec) && ::rename(tree.c_str(), old.c_str()) != 0) {
        error = tree + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(fresh.c_str(), tree.c_str()) != 0) {
        error = tree + ": " + std::strerror(errno);
        ::rename(old.c_str(), tree.c_str());
        ok = false;
    }
    Remove(fresh);
    Remove(old);
    if (ok && shown < 100) {
        progress(1, 1);
    }
    std::string ignored;
    if (!ok) {
        if (point) {
            volumes::SetMount(bsd, *point, &ignored);
        }
        return Fail("Restore failed: " + error);
    }
    Line(puppet, "PSTP\t100\t100");
    if (!volumes::SetVolumeFact(bsd, "name", info->name, &error)) {
        return Fail("Could not rename the target: " + error);
    }
    if (verify) {
        Line(puppet, "XSTA\tverify");
        if (!puppet) {
            std::printf("Verifying  ....\n");
        }
        const std::string check = tree + ".asr-verify";
        Remove(check);
        std::string why;
        bool same = image::Unpack(host, *format, check, nullptr, &why) &&
                    image::SameTree(check, tree, &why);
        Remove(check);
        if (!same) {
            if (point) {
                volumes::SetMount(bsd, volumes::FreeMountPath(info->name), &ignored);
            }
            return Fail("Verify failed: " + why);
        }
        Line(puppet, "XSTP\tverify");
    }
    if (point && !volumes::SetMount(bsd, volumes::FreeMountPath(info->name), &error)) {
        return Fail("Could not mount the restored volume: " + error);
    }
    Line(puppet, "XSTA\tfinish");
    if (!puppet) {
        std::printf("Restored target device is %s.\n", target.c_str());
    }
    return 0;
}

}  // namespace plat::standin
