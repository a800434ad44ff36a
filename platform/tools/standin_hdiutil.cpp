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
//       (N one above every disk and APFS container there is, every disk
//       DiskArbitration ejected and every one attached before), GPT with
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
//       DEVICE "/dev/diskN", "diskN", a slice of it or the volume's mount
//       point. Unmounts the volume,
//       writes a read-write image's files back into it, removes the disk.
//       Prints "\"diskN\" ejected.". A disk that DiskArbitration ejected
//       (DADiskEject on diskN) counts as detached the same way: every hdiutil
//       or asr run finishes such a detach first (a read-write image then gets
//       its files back before it is read; when that fails the image stays
//       attached, the run says so on standard error and goes on, and convert
//       and asr refuse that image as attached read-write).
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
//       then, with or without it, "created: DEST". A source attached
//       read-write is refused (its files are on its disk, not in it yet).
//   hdiutil resize -size N[b|k|m|g] IMAGE
//       A UDRW image's volume gets the size that a disk of that many bytes
//       (b: blocks of 512) holds: N bytes less 80 sectors. A UDZO image or an
//       attached one is refused (exit 1).
//
// Failures print "hdiutil: <verb>: <why>" or "hdiutil: <verb> failed - <why>"
// on standard error and exit 1 (a usage error exits 1 too, as hdiutil
// does). Standard error stays empty on success (but for the note of an
// ejected image that could not get its files back).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "simmac/disk_table.h"
#include "simmac/machine_root.h"
#include "simmac/owned_temp_dir.h"
#include "tools/disk_image.h"
#include "tools/standin.h"
#include "volumes/volumes.h"

namespace plat::standin {
namespace {

namespace image = tools::image;

int Fail(const std::string& verb, const std::string& why) {
    std::fprintf(stderr, "hdiutil: %s failed - %s\n", verb.c_str(), why.c_str());
    return 1;
}

int Usage(const std::string& verb) {
    std::fprintf(stderr,
                 "hdiutil: %s: usage error\n"
                 "Usage: hdiutil attach [-readonly|-readwrite] [-owners on|off] [-nobrowse] "
                 "IMAGE\n"
                 "       hdiutil detach DEVICE [-force]\n"
                 "       hdiutil info [-plist]\n"
                 "       hdiutil convert -format UDZO|UDRW [-imagekey zlib-level=N] -o DEST "
                 "[-puppetstrings] SOURCE\n"
                 "       hdiutil resize -size N[b|k|m|g] IMAGE\n",
                 verb.c_str());
    return 1;
}

// "-opt" and "--opt" alike; empty for an argument that is no option.
std::string OptionName(const std::string& a) {
    if (a.rfind("--", 0) == 0) {
        return a.substr(2);
    }
    if (a.size() > 1 && a[0] == '-') {
        return a.substr(1);
    }
    return "";
}

// --- property lists --------------------------------------------------------

struct Cf {
    CFTypeRef ref;
    explicit Cf(CFTypeRef r) : ref(r) {}
    ~Cf() {
        if (ref) {
            CFRelease(ref);
        }
    }
    Cf(const Cf&) = delete;
    Cf& operator=(const Cf&) = delete;
};

CFStringRef Str(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

CFMutableDictionaryRef Dict() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

void Put(CFMutableDictionaryRef d, const char* key, CFTypeRef owned) {
    Cf k(Str(key));
    Cf v(owned);
    CFDictionarySetValue(d, k.ref, v.ref);
}

void PutText(CFMutableDictionaryRef d, const char* key, const std::string& text) {
    Put(d, key, Str(text));
}

void PutBool(CFMutableDictionaryRef d, const char* key, bool value) {
    Put(d, key, CFRetain(value ? kCFBooleanTrue : kCFBooleanFalse));
}

// The devices of an attached image, whole disk first.
CFArrayRef NewEntities(const image::Attachment& a) {
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableDictionaryRef whole = Dict();
    PutText(whole, "dev-entry", "/dev/" + a.disk);
    PutText(whole, "content-hint", "GUID_partition_scheme");
    PutText(whole, "unmapped-content-hint", "GUID_partition_scheme");
    PutBool(whole, "potentially-mountable", false);
    CFArrayAppendValue(list, whole);
    CFRelease(whole);
    CFMutableDictionaryRef slice = Dict();
    PutText(slice, "dev-entry", "/dev/" + a.Volume());
    PutText(slice, "content-hint", volumes::kContentHfs);
    PutText(slice, "unmapped-content-hint", volumes::kContentHfs);
    PutBool(slice, "potentially-mountable", true);
    PutText(slice, "volume-kind", "hfs");
    if (auto point = volumes::MountPoint(a.Volume())) {
        PutText(slice, "mount-point", *point);
    }
    CFArrayAppendValue(list, slice);
    CFRelease(slice);
    return list;
}

bool PrintPlist(CFTypeRef plist) {
    CFDataRef data =
        CFPropertyListCreateData(nullptr, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!data) {
        return false;
    }
    std::fwrite(CFDataGetBytePtr(data), 1, size_t(CFDataGetLength(data)), stdout);
    CFRelease(data);
    return true;
}

std::string Padded(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// --- verbs -----------------------------------------------------------------

int Attach(int argc, char** argv) {
    std::optional<bool> writable;
    bool plist = false;
    std::string path;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string name = OptionName(a);
        if (name == "readonly") {
            writable = false;
        } else if (name == "readwrite") {
            writable = true;
        } else if (name == "owners") {
            if (i + 1 >= argc ||
                (std::strcmp(argv[i + 1], "on") && std::strcmp(argv[i + 1], "off"))) {
                return Usage("attach");
            }
            ++i;
        } else if (name == "nobrowse" || name == "noverify" || name == "noautoopen" ||
                   name == "quiet") {
        } else if (name == "plist") {
            plist = true;
        } else if (name.empty() && path.empty()) {
            path = a;
        } else {
            return Usage("attach");
        }
    }
    if (path.empty()) {
        return Usage("attach");
    }
    std::string error;
    auto a = image::Attach(path, writable, &error);
    if (!a) {
        std::fprintf(stderr, "hdiutil: attach failed - %s\n", error.c_str());
        return 1;
    }
    if (plist) {
        CFMutableDictionaryRef doc = Dict();
        Put(doc, "system-entities", NewEntities(*a));
        PrintPlist(doc);
        CFRelease(doc);
        return 0;
    }
    auto point = volumes::MountPoint(a->Volume());
    std::printf("%s\t%s\t\n", Padded("/dev/" + a->disk, 20).c_str(),
                Padded("GUID_partition_scheme", 32).c_str());
    std::printf("%s\t%s\t%s\n", Padded("/dev/" + a->Volume(), 20).c_str(),
                Padded(volumes::kContentHfs, 32).c_str(), point ? point->c_str() : "");
    return 0;
}

int Detach(int argc, char** argv) {
    std::string device;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string name = OptionName(a);
        if (name == "force" || name == "quiet") {
        } else if (name.empty() && device.empty()) {
            device = a;
        } else {
            return Usage("detach");
        }
    }
    if (device.empty()) {
        return Usage("detach");
    }
    std::optional<simmac::DeviceName> dev = simmac::ParseDevicePath(device);
    if (!dev) {
        dev = simmac::ParseBsdName(device);
    }
    if (!dev && device[0] == '/') {
        auto m = volumes::MountHolding(device);
        if (m && m->path == device) {
            dev = simmac::ParseBsdName(m->bsd_name);
        }
    }
    if (!dev) {
        return Fail("detach", device + ": No such file or directory");
    }
    const std::string whole = "disk" + std::to_string(dev->disk);
    std::string error;
    if (!image::Detach(whole, &error)) {
        return Fail("detach", error);
    }
    std::printf("\"%s\" ejected.\n", whole.c_str());
    return 0;
}

int Info(int argc, char** argv) {
    bool plist = false;
    for (int i = 2; i < argc; ++i) {
        if (OptionName(argv[i]) == "plist") {
            plist = true;
        } else {
            return Usage("info");
        }
    }
    auto list = image::Attachments();
    if (!plist) {
        std::printf("framework       : simmac\n");
        for (auto& a : list) {
            std::printf("================================================\n");
            std::printf("image-path      : %s\n", a.image.c_str());
            std::printf("image-type      : %s\n", a.format == image::Format::kUdzo
                                                      ? "UDIF read-only compressed (zlib)"
                                                      : "UDIF read/write");
            auto point = volumes::MountPoint(a.Volume());
            std::printf("/dev/%s\tGUID_partition_scheme\t\n", a.disk.c_str());
            std::printf("/dev/%s\t%s\t%s\n", a.Volume().c_str(), volumes::kContentHfs,
                        point ? point->c_str() : "");
        }
        return 0;
    }
    CFMutableDictionaryRef doc = Dict();
    PutText(doc, "framework", "simmac");
    PutText(doc, "revision", "1");
    CFMutableArrayRef images = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto& a : list) {
        CFMutableDictionaryRef e = Dict();
        PutText(e, "image-path", a.image);
        PutText(e, "image-type",
                a.format == image::Format::kUdzo ? "UDIF read-only compressed (zlib)"
                                                 : "UDIF read/write");
        PutBool(e, "writeable", a.writable);
        PutBool(e, "removable", true);
        Put(e, "system-entities", NewEntities(a));
        CFArrayAppendValue(images, e);
        CFRelease(e);
    }
    Put(doc, "images", images);
    bool ok = PrintPlist(doc);
    CFRelease(doc);
    return ok ? 0 : Fail("info", "cannot write the property list");
}

int Convert(int argc, char** argv) {
    std::string format_name, out, source;
    int level = 6;
    bool puppet = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string name = OptionName(a);
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) {
                return false;
            }
            *into = argv[++i];
            return true;
        };
        std::string key;
        if (name == "format") {
            if (!value(&format_name)) {
                return Usage("convert");
            }
        } else if (name == "o") {
            if (!value(&out)) {
                return Usage("convert");
            }
        } else if (name == "imagekey") {
            if (!value(&key)) {
                return Usage("convert");
            }
            if (key.rfind("zlib-level=", 0) == 0) {
                char* end = nullptr;
                long l = std::strtol(key.c_str() + 11, &end, 10);
                if (!end || *end || l < 1 || l > 9) {
                    return Fail("convert", "zlib-level must be 1 to 9");
                }
                level = int(l);
            }
        } else if (name == "puppetstrings") {
            puppet = true;
        } else if (name == "quiet") {
        } else if (name.empty() && source.empty()) {
            source = a;
        } else {
            return Usage("convert");
        }
    }
    auto format = image::ParseFormat(format_name);
    if (!format || out.empty() || source.empty()) {
        return Usage("convert");
    }
    if (source[0] != '/' || out[0] != '/') {
        return Fail("convert", "image paths must be absolute");
    }
    if (auto a = image::FindAttachment(source); a && a->writable) {
        return Fail("convert",
                    "Resource temporarily unavailable (the image is attached "
                    "read-write)");
    }
    const std::string from = simmac::HostPath(source);
    const std::string to = simmac::HostPath(out);
    std::string error;
    auto from_format = image::FormatOf(from, &error);
    auto info = from_format ? image::ReadInfo(from, &error) : std::nullopt;
    if (!info) {
        return Fail("convert", error);
    }
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        return Fail("convert", "File exists");
    }
    if (puppet) {
        std::printf("MESSAGE:Reading %s…\n", info->name.c_str());
        std::printf("PERCENT:0.000000\n");
        std::fflush(stdout);
    }
    int shown = 0;
    auto progress = [&](uint64_t done, uint64_t total) {
        int percent = total ? int(done * 100 / total) : 100;
        if (puppet && percent > shown) {
            shown = percent;
            std::printf("PERCENT:%.6f\n", double(percent));
            std::fflush(stdout);
        }
    };
    if (!image::Convert(from, *from_format, to, *format, level, progress, &error)) {
        return Fail("convert", error);
    }
    if (puppet) {
        if (shown < 100) {
            std::printf("PERCENT:100.000000\n");
        }
        std::printf("MESSAGE:Finishing…\n");
    }
    std::printf("created: %s\n", out.c_str());
    return 0;
}

int Resize(int argc, char** argv) {
    std::string size_text, path;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string name = OptionName(a);
        if (name == "size") {
            if (i + 1 >= argc) {
                return Usage("resize");
            }
            size_text = argv[++i];
        } else if (name.empty() && path.empty()) {
            path = a;
        } else {
            return Usage("resize");
        }
    }
    if (size_text.empty() || path.empty()) {
        return Usage("resize");
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(size_text.c_str(), &end, 10);
    uint64_t unit = 0;
    if (end && end != size_text.c_str() && end[0] && !end[1]) {
        switch (end[0]) {
            case 'b':
                unit = 512;
                break;
            case 'k':
                unit = 1024;
                break;
            case 'm':
                unit = 1024 * 1024;
                break;
            case 'g':
                unit = 1024 * 1024 * 1024;
                break;
        }
    }
    const uint64_t overhead = 80 * 512;
    if (errno || !unit || size_text[0] == '-' || n > (uint64_t(1) << 50) / unit ||
        n * unit <= overhead) {
        return Fail("resize", "bad size " + size_text);
    }
    if (path[0] != '/') {
        return Fail("resize", "image paths must be absolute");
    }
    if (image::FindAttachment(path)) {
        return Fail("resize", "Resource busy (the image is attached)");
    }
    const std::string host = simmac::HostPath(path);
    std::string error;
    auto format = image::FormatOf(host, &error);
    auto info = format ? image::ReadInfo(host, &error) : std::nullopt;
    if (!info) {
        return Fail("resize", error);
    }
    if (*format != image::Format::kUdrw) {
        return Fail("resize", "only UDRW images can be resized");
    }
    image::VolumeInfo resized = *info;
    resized.size = n * unit - overhead;
    if (resized.used && *resized.used > resized.size) {
        return Fail("resize", "the volume's files do not fit in " + size_text);
    }
    // Owned: a run cut short leaves it to the next one to remove.
    const std::string temp = MakeOwnedTempDir(TempBase(), "simmac-resize-");
    if (temp.empty()) {
        return Fail("resize", std::strerror(errno));
    }
    const std::string tree = temp + "/volume";
    bool ok = image::Unpack(host, *format, tree, nullptr, &error) &&
              image::Pack(resized, tree, *format, 6, host, &error);
    RemoveOwnedTempDir(temp);
    return ok ? 0 : Fail("resize", error);
}

}  // namespace

int Hdiutil(int argc, char** argv) {
    if (argc < 2) {
        return Usage("");
    }
    const std::string verb = argv[1];
    image::StateLock lock;
    std::string error;
    if (!image::Settle(&error)) {
        // What the ejected disk's image did not get back is not lost: it
        // stays attached, and the verbs that read images refuse it.
        std::fprintf(stderr, "hdiutil: %s\n", error.c_str());
    }
    if (verb == "attach") {
        return Attach(argc, argv);
    }
    if (verb == "detach" || verb == "eject") {
        return Detach(argc, argv);
    }
    if (verb == "info") {
        return Info(argc, argv);
    }
    if (verb == "convert") {
        return Convert(argc, argv);
    }
    if (verb == "resize") {
        return Resize(argc, argv);
    }
    std::fprintf(stderr, "hdiutil: unknown verb %s\n", verb.c_str());
    return Usage(verb);
}

}  // namespace plat::standin
