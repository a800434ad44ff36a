// orv_arc ls and cat: the files of an archived volume, read through the
// archive's block device and our file-system drivers, without a restore.
//
//   orv_arc ls ARCHIVE [PATH] [--long] [--recursive] [--partition N] [--part N]
//                [--password TEXT]
//   orv_arc cat ARCHIVE PATH [--partition N] [--part N] [--password TEXT]
//
// For a whole-disk archive --partition N picks the volume: the archive of
// the disk's N-th partition in the order of the disk (from 1; logical
// partitions counted, extended ones not), which for a GPT disk is diskNsN.
// ARCHIVE may also be a VHD or VHDX image: --part N (0 by default) names
// its partition as the engine's image archive counts them (from 0, the
// extended partition counted; see orv_arc_image.h).
//
// `ls` prints the names in the folder PATH (the root by default), one a
// line, without "." and ".." (a file PATH: its own name); --long prints KIND<TAB>SIZE<TAB>NAME
// (KIND d, f or l); --recursive walks the folders below and prints paths relative to PATH. `cat`
// writes the file's unnamed data to standard output. Both only read: the archive and its parts are
// never written.
#include "entry/tools/orv_arc_ls.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/arc_file.h"
#include "archive/arc_records.h"
#include "archive/hd_archive.h"
#include "archive/na_lib.h"
#include "entry/tools/orv_arc_image.h"
#include "entry/tools/orv_arc_machine.h"
#include "runtime/error_text.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/vhd_archive.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr size_t kMaxKeyBytes = 13;
// The variable area of the archives `orv_arc create` writes: the source's
// byte size comes first.
constexpr uint32_t kCreateVarLength = 5200;

int Fail(uint32_t code, const std::string& what = std::string()) {
    const char* text = naGetErrorDescriptionNonLocalized(code);
    if (*text == '\0' && (code >> 16 == 0x0001 || code >> 16 == 0x0002)) {
        text = GetCommonErrorDescriptionNonLocalized(0xC0000 | (code & 0xFFFF));
    }
    if (!what.empty()) {
        std::fprintf(stderr, "orv_arc: %s\n", what.c_str());
    }
    std::fprintf(stderr, "orv_arc: 0x%X %s\n", code, text);
    return 1;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc ls ARCHIVE [PATH] [--long] [--recursive] [--partition N]\n"
                 "                  [--part N] [--password TEXT]\n"
                 "       orv_arc cat ARCHIVE PATH [--partition N] [--part N] [--password TEXT]\n",
                 why);
    return Fail(kNaBadParam);
}

// Further parts are STEM.001, STEM.002... beside the first.
struct PartNames {
    std::string stem;
    uint32_t next = 1;
};

uint32_t Callback(uint32_t code, void* arg, void* context, void* result, void*) {
    auto* names = static_cast<PartNames*>(context);
    switch (code & 0xFF) {
        case kArcCbNextPart: {
            auto* ref = static_cast<imgref_*>(arg);
            if (names == nullptr || ref == nullptr || names->next > 999) {
                return kNaNoRoom;
            }
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ".%03u", names->next++);
            const std::string path = names->stem + suffix;
            auto* b = reinterpret_cast<uint8_t*>(ref);
            if (ref->length < imgref_::kOffTexts + path.size() + 3) {
                return kNaBadParam;
            }
            std::memset(b + imgref_::kOffTexts, 0, ref->length - imgref_::kOffTexts);
            std::memcpy(b + imgref_::kOffTexts + 1, path.data(), path.size());
            return 0;
        }
        case kArcCbCreateFile:
        case kArcCbCreateMediaFile: {
            CNAFile* f = CreateArcFile();
            *static_cast<CNAFile**>(result) = f;
            return f != nullptr ? 0 : kNaOutOfMemory;
        }
        case kArcCbFindPart:
        case kArcCbFindBase:
        case kArcCbNewMedia:
            // Nobody to ask: a missing part or base is an error.
            return kNaCancelled;
        case kArcCbBadSignature:
            // Damaged data is never taken silently.
            return 0;
        default:
            return 0;
    }
}

std::string Stem(const std::string& archive) {
    const size_t slash = archive.find_last_of('/');
    const size_t dot = archive.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        return archive.substr(0, dot);
    }
    return archive;
}

struct Opened {
    PartNames names;
    std::vector<uint8_t> ref;
    archprms_ params{};
    std::unique_ptr<CHDArchive> arc;
};

uint32_t Open(Opened* o, const std::string& path, const std::string* password) {
    o->names.stem = Stem(path);
    o->ref.assign(sizeof(imgref_) + path.size() + 3 + 64, 0);
    o->ref.resize((o->ref.size() + 3) & ~size_t{3}, 0);
    auto* r = reinterpret_cast<imgref_*>(o->ref.data());
    r->length = uint16_t(o->ref.size());
    r->kind = kRefKindFirstPart;
    r->media = kRefMediaFile;
    std::memcpy(o->ref.data() + imgref_::kOffTexts + 1, path.data(), path.size());
    o->params.ref = r;
    o->params.partLimit = archprms_::kNoPartLimit;
    o->params.callback = Callback;
    o->params.callbackContext = &o->names;
    o->params.readOnly = 1;
    if (password != nullptr) {
        std::memcpy(o->params.key, password->data(), password->size());
    }
    o->arc = std::make_unique<CHDArchive>();
    IMGHDR* copy = nullptr;
    const uint32_t rc = o->arc->OpenArchive(&o->params, &copy, nullptr, nullptr, 1);
    std::free(copy);
    return rc;
}

// Sectors of the archived object: the byte size `orv_arc create` keeps in
// front of its variable area; 0 when the header does not have it.
uint64_t ObjectSectors(CHDArchive* arc) {
    const uint32_t ss = arc->SectorSize();
    IMGHDR* h = nullptr;
    uint64_t bytes = 0;
    if (arc->ReadHeader(&h) == 0 && h != nullptr && h->varLength == kCreateVarLength &&
        h->headerLength >= IMGHDR::kFixedSize + 8) {
        std::memcpy(&bytes, reinterpret_cast<uint8_t*>(h) + IMGHDR::kFixedSize, 8);
    }
    std::free(h);
    if (bytes != 0) {
        return (bytes + ss - 1) / ss;
    }
    return 0;
}

struct BlockDeleter {
    void operator()(CArcRWBlock* b) const { b->Destroy(); }
};

uint64_t AllTypes(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

char Kind(const VOZD::FileInfo& info) {
    if ((info.attributes & VOZD::kAttrSymLink) != 0) {
        return 'l';
    }
    return (info.attributes & VOZD::kAttrDirectory) != 0 ? 'd' : 'f';
}

// Prints the entries of `folder`; `shown` is the prefix the names get.
uint32_t List(api::IDeviceRWBlock* dev, const std::string& folder, const std::string& shown,
              bool longForm, bool recursive) {
    VOZD::FileInfo info{};
    VOZDFindHandle* h = nullptr;
    const std::string mask = Join(folder, "*");
    api::Result r = VOZDFindFirst(dev, mask.c_str(), &info, &h);
    if (r == api::kErrNotFound) {
        return 0;
    }
    if (r != api::kOk) {
        return uint32_t(r);
    }
    std::vector<std::string> folders;
    do {
        const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
        if (name == "." || name == "..") {
            continue;
        }
        const char kind = Kind(info);
        if (longForm) {
            std::printf("%c\t%" PRIu64 "\t%s%s\n", kind, info.dataSize, shown.c_str(),
                        name.c_str());
        } else {
            std::printf("%s%s\n", shown.c_str(), name.c_str());
        }
        if (recursive && kind == 'd') {
            folders.push_back(name);
        }
    } while ((r = VOZDFindNext(mask.c_str(), h, &info)) == api::kOk);
    VOZDFindClose(h);
    if (r != api::kErrNotFound) {
        return uint32_t(r);
    }
    for (const std::string& f : folders) {
        if (uint32_t rc = List(dev, Join(folder, f), shown + f + "/", longForm, true); rc != 0) {
            return rc;
        }
    }
    return 0;
}

// A folder lists its entries, a file its own; a missing path fails.
uint32_t ListPath(api::IDeviceRWBlock* dev, const std::string& path, bool longForm,
                  bool recursive) {
    if (path != "/") {
        VOZD::FileInfo info{};
        if (api::Result r = VOZDGetObjInfo(dev, path.c_str(), &info); r != api::kOk) {
            return uint32_t(r);
        }
        if (Kind(info) != 'd') {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (longForm) {
                std::printf("%c\t%" PRIu64 "\t%s\n", Kind(info), info.dataSize, name.c_str());
            } else {
                std::printf("%s\n", name.c_str());
            }
            return 0;
        }
    }
    return List(dev, path, "", longForm, recursive);
}

uint32_t Cat(api::IDeviceRWBlock* dev, const std::string& path) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "rb");
    if (f == nullptr) {
        return uint32_t(VOZDGetLastError());
    }
    std::vector<char> buf(1 << 20);
    size_t done = 0;
    api::Result r;
    while ((r = VOZDReadFile(f, buf.data(), buf.size(), &done)) == api::kOk && done != 0) {
        if (std::fwrite(buf.data(), 1, done, stdout) != done) {
            r = api::kErrWrite;
            break;
        }
    }
    VOZDCloseFile(f);
    if (r == api::kOk && std::fflush(stdout) != 0) {
        r = api::kErrWrite;
    }
    return uint32_t(r);
}

// A partition of a VHD or VHDX image, through the engine's image archive:
// the archive mounts the partition's volume, which the listing reads.
int ImageLsCat(bool cat, const std::string& image, uint32_t part, const std::string& path,
               bool longForm, bool recursive) {
    orvarc::ImageServices services;
    if (!services.Start()) {
        return Fail(api::kEngNoMemory, image);
    }
    if (api::Result r = VOZDInit(AllTypes); r != api::kOk) {
        return Fail(uint32_t(r));
    }
    CArchive* made = nullptr;
    uint32_t rc = orvarc::ImagePartitionArchive(nullptr, image, part, &made);
    std::unique_ptr<CVhdArchive> archive(static_cast<CVhdArchive*>(made));
    if (rc == 0) {
        rc = archive->Open(0, 0);
    }
    if (rc != 0) {
        archive.reset();
        VOZDDone(false);
        return Fail(rc, image + ": partition " + std::to_string(part));
    }
    if (archive->GetVolumeVozd() == nullptr) {
        archive.reset();
        VOZDDone(false);
        return Fail(api::kEngCannotInitVolume, image + ": partition " + std::to_string(part) +
                                                   ": no file system our drivers mount");
    }
    api::IDeviceRWBlock* dev = archive->GetPartitionBlock();
    rc = cat ? Cat(dev, path) : ListPath(dev, path, longForm, recursive);
    archive.reset();
    VOZDDone(false);
    return rc != 0 ? Fail(rc, path) : 0;
}

}  // namespace

int OrvArcLs(const char* command, int argc, char** argv) {
    const bool cat = std::strcmp(command, "cat") == 0;
    std::vector<std::string> positional;
    bool longForm = false;
    bool recursive = false;
    bool hasPassword = false;
    std::string password;
    unsigned long partition = 0;
    bool hasPart = false;
    unsigned long part = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--password") {
            if (i + 1 >= argc) {
                return Usage("option without its value");
            }
            hasPassword = true;
            password = argv[++i];
            // A longer key would be cut to what the cipher uses.
            if (password.empty() || password.size() > kMaxKeyBytes) {
                return Usage("--password takes 1 to 13 bytes");
            }
        } else if (a == "--partition") {
            char* end = nullptr;
            partition = i + 1 < argc ? std::strtoul(argv[++i], &end, 10) : 0;
            if (partition == 0 || end == nullptr || *end != '\0' || partition > 255) {
                return Usage("--partition takes a partition's number from 1");
            }
        } else if (a == "--part") {
            char* end = nullptr;
            if (i + 1 >= argc) {
                return Usage("option without its value");
            }
            const char* value = argv[++i];
            part = std::strtoul(value, &end, 10);
            if (value[0] < '0' || value[0] > '9' || end == nullptr || *end != '\0' || part > 4096) {
                return Usage("--part takes an image partition's number from 0");
            }
            hasPart = true;
        } else if (!cat && a == "--long") {
            longForm = true;
        } else if (!cat && a == "--recursive") {
            recursive = true;
        } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
            return Usage("unknown option for this command");
        } else {
            positional.push_back(a);
        }
    }
    if (cat ? positional.size() != 2 : positional.empty() || positional.size() > 2) {
        return Usage(cat ? "cat takes ARCHIVE PATH" : "ls takes ARCHIVE [PATH]");
    }
    std::string path = positional.size() > 1 ? positional[1] : "/";
    if (path.empty() || path[0] != '/') {
        path = "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }

    std::string archive = positional[0];
    if (orvarc::IsDiskImage(archive)) {
        if (partition != 0 || hasPassword) {
            return Usage("an image takes --part N, not --partition or --password");
        }
        return ImageLsCat(cat, archive, uint32_t(part), path, longForm, recursive);
    }
    if (hasPart) {
        return Usage("--part is for a VHD or VHDX image");
    }
    // A disk archive holds no volume of its own: the partition's archive
    // is read instead.
    const std::vector<std::string> parts = orvarc::PartitionArchivesOf(archive);
    if (partition != 0 || !parts.empty()) {
        if (parts.empty()) {
            return Usage("--partition is for a whole-disk archive");
        }
        if (partition == 0 || partition > parts.size()) {
            const std::string why = archive + ": a whole-disk archive of " +
                                    std::to_string(parts.size()) +
                                    " partitions: --partition 1 to " + std::to_string(parts.size());
            return Usage(why.c_str());
        }
        archive = parts[partition - 1];
    }
    Opened o;
    if (uint32_t rc = Open(&o, archive, hasPassword ? &password : nullptr); rc != 0) {
        return Fail(rc, archive);
    }
    const uint64_t sectors = ObjectSectors(o.arc.get());
    // A backup of the disk model says its object's size in its descriptor:
    // the archive object reads it. It outlives the block that holds it open.
    std::unique_ptr<CNewArchive> object;
    std::unique_ptr<CArcRWBlock, BlockDeleter> block(new CArcRWBlock);
    if (sectors != 0) {
        if (uint32_t rc = block->InitArcRWBlock(o.arc.get(), sectors); rc != 0) {
            return Fail(rc, archive);
        }
    } else {
        o.arc.reset();
        object = std::make_unique<CNewArchive>();
        uint32_t rc = object->Create(nullptr, o.params.ref,
                                     hasPassword ? password.c_str() : nullptr, nullptr);
        if (rc == 0) {
            // A listing writes no map file beside the archive.
            block->SetMapsInMemoryOnly(true);
            rc = block->InitArcRWBlock(object.get());
        }
        if (rc != 0) {
            return Fail(rc, archive + ": the archive does not say its object's size");
        }
    }
    if (api::Result r = VOZDInit(AllTypes); r != api::kOk) {
        return Fail(uint32_t(r));
    }
    VOZD::CVOZD* volume = nullptr;
    uint32_t rc = uint32_t(VOZDOpenVolume(block.get(), &volume));
    if (rc != 0) {
        VOZDDone(false);
        return Fail(rc, archive + ": no file system our drivers mount");
    }
    rc = cat ? Cat(block.get(), path) : ListPath(block.get(), path, longForm, recursive);
    VOZDCloseVolume(volume);
    VOZDInformRWBlockDestroy(block.get());
    VOZDDone(false);
    return rc != 0 ? Fail(rc, path) : 0;
}
