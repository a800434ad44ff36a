// orvcdb: disc images over the exported functions of the CD/DVD layer.
//
//   orvcdb mkimage [--iso|--rock-ridge|--joliet|--udf 1.02|1.50|2.01|--dvd-video]
//                  [--level 1|2|3] [--volume-id TEXT]
//                  [--boot PATH [--no-emulation] [--efi]] DIR OUT
//
// Walks DIR (symbolic links and special files are left out, with a note),
// adds every folder and file, builds the image and writes all its blocks to
// OUT. The image is written to a temporary file beside OUT and renamed at
// the end, so a failure leaves no partial OUT. --boot names a file inside
// DIR: a BIOS El Torito entry (no emulation with --no-emulation) and, with
// --efi, an EFI section with the same file. --dvd-video is UDF 1.02 unless
// --udf names a revision.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cdb/src/ccdb_image_types.h"
#include "cdb/src/cdb.h"
#include "cdb/tools/orvcdb_commands.h"

namespace {

// CreateFileSystem and AddNode both switch on this value, so a new kind needs a case in each, and
// a look at the too-large test at the end of AddNode.
enum class Kind { kIso, kRockRidge, kJoliet, kUdf, kDvd };

// ParseMkImage fills this in and the later steps only read it. An empty udfRevision, volumeId or
// boot means the option was not given, and the steps test for that.
struct Options {
    Kind kind = Kind::kIso;
    std::string udfRevision;
    // Matters to the ISO 9660 kinds only: it picks the level argument in CreateFileSystem and the
    // name limits in UniqueIdentifier.
    int level = 2;
    std::string volumeId;
    std::string boot;
    bool noEmulation = false;
    bool efi = false;
    std::string dir;
    std::string out;
};

// The state of one run, handed from step to step. CreateFileSystem sets the handle, MakeImage sets
// the skip pair before the walk, Walk fills nodes, and AddBoot looks the boot file up there.
struct Builder {
    Options options;
    uint64_t fileSystem = 0;
    // Device and inode together identify the temporary output file, so Walk recognises it whatever
    // path leads to it.
    dev_t skipDevice = 0;
    ino_t skipInode = 0;
    std::map<std::string, uint64_t> nodes;  // relative path -> handle
};

// Global because Printer receives nothing but the text, so it has no other way to learn of
// --verbose.
bool g_verbose = false;

int Printer(const char* text) {
    if (g_verbose) {
        std::fputs(text, stderr);
    }
    return 0;
}

// Returns 2, so a caller can tell a wrong command line from a run that failed, which gives 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: orvcdb mkimage [--iso|--rock-ridge|--joliet|--udf 1.02|1.50|2.01|"
                 "--dvd-video] [--level 1|2|3] [--volume-id TEXT] [--boot PATH [--no-emulation] "
                 "[--efi]] DIR OUT\n");
    return 2;
}

// UTF-8 to 16-bit units; a byte that starts no valid sequence becomes "_".
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // need is the number of continuation bytes still to come, and value starts with the
        // payload bits of the lead byte. For C3 A9, need is 1 and value starts at 3; the second
        // byte makes it 3 << 6 | 0x29 = 0xE9.
        unsigned int need = 0;
        uint32_t value = 0;
        if (c < 0x80) {
            value = c;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3;
            value = c & 0x07;
        } else {
            out.push_back(u'_');
            ++i;
            continue;
        }
        // Checked before any continuation byte is read, so a sequence cut off by the end of the
        // text is refused instead of read past the end.
        bool ok = i + need < text.size();
        for (unsigned int k = 1; ok && k <= need; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                ok = false;
            } else {
                value = value << 6 | (next & 0x3F);
            }
        }
        // Besides broken sequences this refuses overlong forms and values above the Unicode range.
        // C0 AF would decode to 0x2F, a slash, but 0x2F is below 0x80, so it gives underscores
        // instead.
        if (!ok || value > 0x10FFFF || (need == 1 && value < 0x80) ||
            (need == 2 && value < 0x800) || (need == 3 && value < 0x10000)) {
            out.push_back(u'_');
            // Only the lead byte is skipped, so the bytes after it are tried afresh: C3 41 becomes
            // "_A" and the letter survives.
            ++i;
            continue;
        }
        // Values beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
        if (value >= 0x10000) {
            value -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(value));
        }
        i += need + 1;
    }
    return out;
}

// An ISO 9660 reduction is ASCII: units back to bytes.
std::string Narrow(const unsigned short* units) {
    std::string out;
    // There is no length argument, so the units have to end with a zero.
    for (unsigned int i = 0; units[i] != 0; ++i) {
        // The replacement is per unit, so a character stored as a surrogate pair turns into two
        // underscores.
        out.push_back(units[i] < 0x80 ? static_cast<char>(units[i]) : '_');
    }
    return out;
}

// Broken down in UTC, which is why the offset field can stay 0 and the result does not depend on
// the time zone of the machine.
_CDB_ISO9660_DATE_TIME DateOf(time_t when) {
    struct tm parts = {};
    gmtime_r(&when, &parts);
    _CDB_ISO9660_DATE_TIME date = {};
    // The year field is a single byte, so the year is held to 1900 to 2155. Without the clamp a
    // year outside that range would wrap to an unrelated one.
    const int year = std::clamp(parts.tm_year, 0, 255);
    date.yearsSince1900 = static_cast<uint8_t>(year);
    // tm_mon counts from 0 and the disc date counts months from 1.
    date.month = static_cast<uint8_t>(parts.tm_mon + 1);
    date.day = static_cast<uint8_t>(parts.tm_mday);
    date.hour = static_cast<uint8_t>(parts.tm_hour);
    date.minute = static_cast<uint8_t>(parts.tm_min);
    date.second = static_cast<uint8_t>(parts.tm_sec);
    date.gmtOffset = 0;
    return date;
}

_UDF_TIMESTAMP TimestampOf(time_t when) {
    struct tm parts = {};
    gmtime_r(&when, &parts);
    _UDF_TIMESTAMP stamp = {};
    stamp.typeAndTimezone = 0x1000;  // local time, offset 0
    // Unlike the ISO 9660 date, this holds the full year: a tm_year of 124 is stored as 2024.
    stamp.year = static_cast<int16_t>(parts.tm_year + 1900);
    stamp.month = static_cast<uint8_t>(parts.tm_mon + 1);
    stamp.day = static_cast<uint8_t>(parts.tm_mday);
    stamp.hour = static_cast<uint8_t>(parts.tm_hour);
    stamp.minute = static_cast<uint8_t>(parts.tm_min);
    stamp.second = static_cast<uint8_t>(parts.tm_sec);
    return stamp;
}

// The name as the file system will write it (cdbVerifyName), 16-bit.
bool VerifiedName(uint64_t fileSystem, const std::string& name, bool isDirectory,
                  std::vector<unsigned short>* verified) {
    std::u16string wide = Utf16(name);
    std::vector<unsigned short> source(wide.begin(), wide.end());
    // The source is passed without a length, so it needs its own terminating zero.
    source.push_back(0);
    // Sized from the source with 512 units to spare and filled with zeros. For "a.txt" the source
    // has 6 units and the buffer 518. The size passed on below counts units, not bytes.
    verified->assign(source.size() + 512, 0);
    const int status =
        cdbVerifyNameEx(fileSystem, source.data(), isDirectory ? 1 : 0, verified->data(),
                        static_cast<unsigned int>(verified->size()));
    if (status != 0) {
        std::fprintf(stderr, "orvcdb: the name %s cannot be checked (status %d)\n", name.c_str(),
                     status);
        return false;
    }
    return true;
}

// A Rock Ridge ISO identifier distinct among used: a numbered suffix on the
// stem, within the limits of the naming level.
std::string UniqueIdentifier(const std::string& reduced, bool isDirectory, int level,
                             std::set<std::string>* used) {
    std::string stem = reduced;
    std::string extension;
    // Only files are split at the first dot, so that the number goes in front of the extension and
    // the extension is kept. A folder name is treated as all stem.
    if (!isDirectory) {
        const size_t dot = reduced.find('.');
        if (dot != std::string::npos) {
            stem = reduced.substr(0, dot);
            extension = reduced.substr(dot);
        }
    }
    // The longest stem allowed, suffix included. At level 2 a file ending in ".TXT" gets 28 - 4 =
    // 24 characters, and at level 1 both files and folders get 8.
    size_t stemLimit = 0;
    if (isDirectory) {
        stemLimit = level == 1 ? 8 : 30;
    } else {
        stemLimit = level == 1 ? 8 : 28 - std::min<size_t>(extension.size(), 4);
    }
    std::string candidate = reduced;
    // A name not yet taken passes through unchanged. Otherwise numbers are tried from 1: a second
    // README.TXT becomes README_1.TXT, a third README_2.TXT.
    for (unsigned int number = 1; used->count(candidate) != 0; ++number) {
        const std::string suffix = "_" + std::to_string(number);
        // At least one character of the stem must remain. At level 1 the suffix "_9999999" fills
        // all 8 places, so the search ends with an empty string, which the caller reports as an
        // error.
        if (suffix.size() >= stemLimit) {
            return std::string();
        }
        // The stem is shortened to make room for the suffix: at level 1 LONGNAME becomes LONGNA_1.
        std::string base = stem.substr(0, std::min(stem.size(), stemLimit - suffix.size()));
        candidate = base + suffix + extension;
    }
    // Recording the result is what makes the next call avoid it. The set belongs to one folder,
    // and its files and subfolders share it.
    used->insert(candidate);
    return candidate;
}

// A PX entry from the file's mode, links, user and group.
std::string PxEntry(const struct stat& st) {
    // The 36 bytes are the two signature letters, the length, the version, and four numbers of 8
    // bytes each.
    std::string px(36, '\0');
    px[0] = 'P';
    px[1] = 'X';
    px[2] = 36;
    px[3] = 1;
    const uint32_t values[4] = {static_cast<uint32_t>(st.st_mode),
                                static_cast<uint32_t>(st.st_nlink),
                                static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
    for (unsigned int i = 0; i < 4; ++i) {
        for (unsigned int b = 0; b < 4; ++b) {
            // Each number is stored twice, first little-endian and then big-endian. A user id of
            // 1000 (0x3E8) takes bytes 20 to 27 as E8 03 00 00 00 00 03 E8.
            px[4 + 8 * i + b] = static_cast<char>(values[i] >> (8 * b));
            px[4 + 8 * i + 7 - b] = static_cast<char>(values[i] >> (8 * b));
        }
    }
    return px;
}

// Adds one file or folder under parent and hands its handle back through node, which Walk needs as
// the parent for the folder's own entries. Returns 0, or 1 once a message has been printed.
int AddNode(Builder* b, uint64_t parent, const std::string& path, const std::string& name,
            const struct stat& st, std::set<std::string>* used, uint64_t* node) {
    const bool isDirectory = S_ISDIR(st.st_mode);
    _CDB_ISO9660_DATE_TIME date = DateOf(st.st_mtime);
    // A folder has no content to read, so it is added with a null source path.
    const char* source = isDirectory ? nullptr : path.c_str();
    std::vector<unsigned short> verified;
    if (!VerifiedName(b->fileSystem, name, isDirectory, &verified)) {
        return 1;
    }
    int status = 0;
    switch (b->options.kind) {
        case Kind::kIso:
            // The string made by Narrow is a temporary that lives until the end of this statement,
            // so its c_str() is valid for the call and must not be kept beyond it.
            status = cdbAddISO9660TreeNode(parent, isDirectory, 0, source, &date,
                                           Narrow(verified.data()).c_str(), 0, node);
            break;
        case Kind::kRockRidge: {
            std::string identifier =
                UniqueIdentifier(Narrow(verified.data()), isDirectory, b->options.level, used);
            if (identifier.empty()) {
                std::fprintf(stderr, "orvcdb: no distinct ISO 9660 identifier for %s\n",
                             path.c_str());
                return 1;
            }
            // The version suffix is added after the name is made distinct, so the set holds names
            // without it and a file and a folder cannot end up sharing one identifier.
            if (!isDirectory) {
                identifier += ";1";
            }
            const std::string px = PxEntry(st);
            // Both names go in: the distinct ISO identifier and the real name from the disk, along
            // with the PX entry that carries mode and owner.
            status =
                cdbAddRockRidgeTreeNode(parent, isDirectory, 0, source, &date, identifier.c_str(),
                                        name.c_str(), 0, px.data(), nullptr, node);
            break;
        }
        case Kind::kJoliet:
            // Joliet takes the name as found on disk as well as the verified 16-bit one.
            status = cdbAddJolietTreeNodeA(parent, isDirectory, 0, source, &date, name.c_str(),
                                           verified.data(), 0, node);
            break;
        case Kind::kUdf:
        case Kind::kDvd: {
            _UDF_TIMESTAMP stamp = TimestampOf(st.st_mtime);
            // DVD-Video names are 8-bit.
            status = b->options.kind == Kind::kUdf
                         ? cdbAddUDFTreeNodeUnicode(parent, isDirectory, 0, source, &stamp,
                                                    verified.data(), 0, node)
                         : cdbAddUDFTreeNode(parent, isDirectory, 0, source, &stamp,
                                             Narrow(verified.data()).c_str(), 0, node);
            break;
        }
    }
    // The advice about --level suits the ISO 9660 kinds alone. For UDF and DVD-Video the same
    // status falls through to the general message.
    if (status == CDB_FILE_TOO_LARGE &&
        (b->options.kind == Kind::kIso || b->options.kind == Kind::kRockRidge ||
         b->options.kind == Kind::kJoliet)) {
        std::fprintf(stderr,
                     "orvcdb: %s cannot be added: ISO 9660 levels 1 and 2 hold files under 4 "
                     "GiB; --level 3 stores larger ones in several extents\n",
                     path.c_str());
        return 1;
    }
    if (status != 0) {
        std::fprintf(stderr, "orvcdb: %s cannot be added (status %d)\n", path.c_str(), status);
        return 1;
    }
    return 0;
}

// Adds the contents of path under parent, depth first, and stops at the first error, which ends
// the whole run. The root folder itself is not added, since its node already exists.
int Walk(Builder* b, uint64_t parent, const std::string& path, const std::string& relative) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "orvcdb: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    // The names are collected and the folder closed before any recursion, so a deep tree does not
    // hold one open descriptor per level.
    closedir(dir);
    // readdir gives no fixed order. Sorting makes the order of nodes, and the numbers
    // UniqueIdentifier hands out, the same on each run over the same tree.
    std::sort(names.begin(), names.end());
    std::set<std::string> used;
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        const std::string childRelative = relative.empty() ? name : relative + "/" + name;
        struct stat st = {};
        // lstat does not follow symbolic links, so a link is seen as a link and left out below.
        // With stat, a link to a parent folder would send the walk in circles.
        if (lstat(child.c_str(), &st) != 0) {
            std::fprintf(stderr, "orvcdb: cannot read %s: %s\n", child.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // Needed when OUT lies inside DIR, since the temporary file already exists by the time of
        // the walk.
        if (st.st_dev == b->skipDevice && st.st_ino == b->skipInode) {
            continue;  // the image being written
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "orvcdb: %s left out: not a folder or a regular file\n",
                         child.c_str());
            continue;
        }
        uint64_t node = 0;
        if (AddNode(b, parent, child, name, st, &used, &node) != 0) {
            return 1;
        }
        // The key is relative to DIR with no leading slash, for example "boot/disk.img". AddBoot
        // looks up exactly this spelling.
        b->nodes[childRelative] = node;
        if (S_ISDIR(st.st_mode) && Walk(b, node, child, childRelative) != 0) {
            return 1;
        }
    }
    return 0;
}

// Runs after Walk, because the entries refer to the handle of a node that is already in the tree.
int AddBoot(Builder* b) {
    auto found = b->nodes.find(b->options.boot);
    if (found == b->nodes.end()) {
        std::fprintf(stderr, "orvcdb: the boot file %s is not in %s\n", b->options.boot.c_str(),
                     b->options.dir.c_str());
        return 1;
    }
    struct stat st = {};
    stat((b->options.dir + "/" + b->options.boot).c_str(), &st);
    unsigned char media = 0;
    // The count is in 512-byte units: 4 x 512 = 2048.
    unsigned short sectors = 4;  // the BIOS loads 2048 bytes of a no-emulation image
    if (!b->options.noEmulation) {
        sectors = 1;
        // El Torito knows three floppy types, told apart here by the exact image size: 1228800
        // bytes is a 1.2 MB floppy, 1474560 is 1.44 MB and 2949120 is 2.88 MB. Any other size is
        // entered as a hard disk.
        switch (st.st_size) {
            case 1228800:
                media = 1;
                break;
            case 1474560:
                media = 2;
                break;
            case 2949120:
                media = 3;
                break;
            default:
                media = 4;
                break;
        }
    }
    int status = cdbAddISO9660BootImageFile(b->fileSystem, 1, b->options.noEmulation ? 1 : 0, media,
                                            0, sectors, found->second);
    if (status == 0 && b->options.efi) {
        // 0xEF is the El Torito platform number for EFI. The section header goes in first and the
        // entry follows it, pointing at the same node as the BIOS entry.
        status = cdbAddISO9660BootSectionHeader(b->fileSystem, 1, 0xEF, 1);
        if (status == 0) {
            // Sector count 0: sized from the file.
            status = cdbAddISO9660BootImageFile(b->fileSystem, 1, 1, 0, 0, 0, found->second);
        }
    }
    if (status != 0) {
        std::fprintf(stderr, "orvcdb: the boot entries cannot be added (status %d)\n", status);
        return 1;
    }
    return 0;
}

// Copies the built image to fd, so cdbBuildImage must have succeeded first. The file has to be new
// and empty, because ranges of zeros are skipped rather than written.
int WriteImage(Builder* b, int fd) {
    int blocks = 0;
    int first = 0;
    if (cdbGetImageSizeInLBs(b->fileSystem, &blocks) != 0 ||
        cdbGetFSFirstLBA(b->fileSystem, &first) != 0) {
        std::fprintf(stderr, "orvcdb: the image size is not known\n");
        return 1;
    }
    // Blocks are fetched one by one but written 256 at a time, 512 KiB per write. An image of 600
    // blocks goes out as 256, 256 and 88.
    constexpr int kBatch = 256;
    std::vector<unsigned char> buffer(kBatch * 2048);
    for (int block = 0; block < blocks;) {
        const int count = std::min(kBatch, blocks - block);
        for (int i = 0; i < count; ++i) {
            // Image addresses start at first, which need not be 0, while block counts from 0 and
            // gives the position in the output file.
            const int status = cdbGetImageData(b->fileSystem, first + block + i,
                                               buffer.data() + static_cast<size_t>(i) * 2048);
            if (status != 0) {
                std::fprintf(stderr, "orvcdb: block %d cannot be read (status %d)\n", block + i,
                             status);
                return 1;
            }
        }
        const size_t length = static_cast<size_t>(count) * 2048;
        // Blocks of zeros are left as a hole: a large sparse file makes no
        // large image on disk.
        if (std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length),
                        [](unsigned char c) { return c == 0; })) {
            if (lseek(fd, static_cast<off_t>(length), SEEK_CUR) < 0) {
                std::fprintf(stderr, "orvcdb: cannot write %s: %s\n", b->options.out.c_str(),
                             std::strerror(errno));
                return 1;
            }
            block += count;
            continue;
        }
        size_t done = 0;
        while (done < length) {
            const ssize_t written = write(fd, buffer.data() + done, length - done);
            // A signal may interrupt write before anything is stored; that is no error, and the
            // same bytes are tried again.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 counts as failure too, otherwise the loop could spin without progress.
            if (written <= 0) {
                std::fprintf(stderr, "orvcdb: cannot write %s: %s\n", b->options.out.c_str(),
                             std::strerror(errno));
                return 1;
            }
            // write may take fewer bytes than asked, so the loop goes on from where it stopped.
            done += static_cast<size_t>(written);
        }
        block += count;
    }
    // A hole at the end still counts.
    if (ftruncate(fd, static_cast<off_t>(blocks) * 2048) != 0) {
        std::fprintf(stderr, "orvcdb: cannot write %s: %s\n", b->options.out.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

int CreateFileSystem(Builder* b) {
    _CDB_ISO9660_DATE_TIME date = DateOf(time(nullptr));
    // Levels 1 and 2 are passed as 0 and 1, and level 3 has its own constant.
    const unsigned int level2 = b->options.level == 3 ? kCdbLevel3 : b->options.level == 2 ? 1 : 0;
    int status = 0;
    switch (b->options.kind) {
        case Kind::kIso:
            status = cdbCreateISO9660FileSystem(level2, &date, &b->fileSystem);
            break;
        case Kind::kRockRidge:
            status = cdbCreateRockRidgeFileSystem(level2, &date, &b->fileSystem);
            break;
        case Kind::kJoliet:
            status = cdbCreateJolietFileSystem(level2, &date, &b->fileSystem);
            break;
        case Kind::kUdf:
        case Kind::kDvd: {
            _UDF_TIMESTAMP stamp = TimestampOf(time(nullptr));
            // DVD-Video players expect UDF 1.02 unless told otherwise.
            _CDB_UDF_VERSION version = CDB_UDF_VERSION_2_01;
            if (b->options.udfRevision == "1.02" ||
                (b->options.kind == Kind::kDvd && b->options.udfRevision.empty())) {
                version = CDB_UDF_VERSION_1_02;
            } else if (b->options.udfRevision == "1.50") {
                version = CDB_UDF_VERSION_1_50;
            }
            const char* volume =
                b->options.volumeId.empty() ? "ORVCDB" : b->options.volumeId.c_str();
            status = b->options.kind == Kind::kUdf
                         ? cdbCreateUDFFileSystem(b, version, volume, &stamp, &b->fileSystem)
                         : cdbCreateDVDFileSystem(b, version, volume, &stamp, &b->fileSystem);
            if (status != 0) {
                std::fprintf(stderr, "orvcdb: the file system cannot be made (status %d)\n",
                             status);
                return 1;
            }
            // Returns here because a UDF volume gets its name at creation. Only the ISO 9660 kinds
            // go on to have an identifier set afterwards.
            return 0;
        }
    }
    if (status != 0) {
        std::fprintf(stderr, "orvcdb: the file system cannot be made (status %d)\n", status);
        return 1;
    }
    if (!b->options.volumeId.empty()) {
        cdbPutFSVolumeIdentifier(b->fileSystem, b->options.volumeId.c_str());
    }
    return 0;
}

// Once the temporary file exists, each step runs only if failed is still 0, and all paths reach
// the cleanup at the end. Keep to that pattern rather than returning early, or the temporary file
// stays behind.
int MakeImage(Builder* b) {
    struct stat st = {};
    if (stat(b->options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "orvcdb: %s is not a folder\n", b->options.dir.c_str());
        return 1;
    }
    int status = CreateFileSystem(b);
    if (status != 0) {
        return status;
    }
    // Placed beside OUT so that both are on the same file system, which rename requires. For
    // disc.iso the pattern is disc.iso.XXXXXX.
    std::string temporary = b->options.out + ".XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // terminating zero. The real name is read back from it afterwards.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::fprintf(stderr, "orvcdb: cannot create %s: %s\n", b->options.out.c_str(),
                     std::strerror(errno));
        return 1;
    }
    temporary = name.data();
    // mkstemp creates files that only the owner can read, and rename would carry that mode over to
    // the finished image.
    fchmod(fd, 0644);
    struct stat own = {};
    // Has to come before Walk, which compares each entry with this device and inode.
    fstat(fd, &own);
    b->skipDevice = own.st_dev;
    b->skipInode = own.st_ino;
    uint64_t root = 0;
    int failed = cdbGetFileSystemRootNode(b->fileSystem, &root) != 0 ? 1 : 0;
    if (failed == 0) {
        failed = Walk(b, root, b->options.dir, "");
    }
    if (failed == 0 && !b->options.boot.empty()) {
        failed = AddBoot(b);
    }
    if (failed == 0) {
        status = cdbBuildImage(b->fileSystem);
        if (status != 0) {
            std::fprintf(stderr, "orvcdb: the image cannot be built (status %d)\n", status);
            failed = 1;
        }
    }
    if (failed == 0) {
        failed = WriteImage(b, fd);
    }
    // Forces the data to disk before the rename, so that OUT does not come to name an image whose
    // contents could still be lost in a crash.
    if (failed == 0 && fsync(fd) != 0) {
        std::fprintf(stderr, "orvcdb: cannot write %s: %s\n", b->options.out.c_str(),
                     std::strerror(errno));
        failed = 1;
    }
    // Closed whether or not an earlier step failed. Some file systems report a write error only at
    // this point, so a failure here also stops the rename.
    if (close(fd) != 0 && failed == 0) {
        failed = 1;
    }
    // rename replaces an existing OUT in one step, so a reader sees either the old image or the
    // complete new one.
    if (failed == 0 && rename(temporary.c_str(), b->options.out.c_str()) != 0) {
        std::fprintf(stderr, "orvcdb: cannot write %s: %s\n", b->options.out.c_str(),
                     std::strerror(errno));
        failed = 1;
    }
    if (failed != 0) {
        unlink(temporary.c_str());
    }
    cdbDestroyFileSystem(&b->fileSystem);
    return failed;
}

// Options and the two paths may come in any order. Where options of the same sort are repeated,
// the last one counts.
int ParseMkImage(int argc, char** argv, Options* o) {
    std::vector<std::string> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop does not read it
        // as an option. Returns false at the end of the list.
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) {
                return false;
            }
            *into = argv[++i];
            return true;
        };
        if (a == "--iso") {
            o->kind = Kind::kIso;
        } else if (a == "--rock-ridge") {
            o->kind = Kind::kRockRidge;
        } else if (a == "--joliet") {
            o->kind = Kind::kJoliet;
        } else if (a == "--dvd-video") {
            // An earlier --udf keeps its revision here, so --udf 1.50 --dvd-video and --dvd-video
            // --udf 1.50 mean the same.
            o->kind = Kind::kDvd;
        } else if (a == "--udf" && o->kind == Kind::kDvd) {
            if (!value(&o->udfRevision) || (o->udfRevision != "1.02" && o->udfRevision != "1.50" &&
                                            o->udfRevision != "2.01")) {
                return Usage();
            }
        } else if (a == "--udf") {
            o->kind = Kind::kUdf;
            if (!value(&o->udfRevision) || (o->udfRevision != "1.02" && o->udfRevision != "1.50" &&
                                            o->udfRevision != "2.01")) {
                return Usage();
            }
        } else if (a == "--level") {
            std::string level;
            if (!value(&level) || (level != "1" && level != "2" && level != "3")) {
                return Usage();
            }
            // The check above leaves only "1", "2" or "3", so a single digit can be converted
            // directly.
            o->level = level[0] - '0';
        } else if (a == "--volume-id") {
            if (!value(&o->volumeId)) {
                return Usage();
            }
        } else if (a == "--boot") {
            if (!value(&o->boot)) {
                return Usage();
            }
        } else if (a == "--no-emulation") {
            o->noEmulation = true;
        } else if (a == "--efi") {
            o->efi = true;
        } else if (a == "--verbose") {
            g_verbose = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage();
        } else {
            rest.push_back(a);
        }
    }
    // Exactly DIR and OUT must remain, and the two boot modifiers mean nothing without a boot
    // file.
    if (rest.size() != 2 || ((o->noEmulation || o->efi) && o->boot.empty())) {
        return Usage();
    }
    o->dir = rest[0];
    o->out = rest[1];
    // Strips leading slashes to match the keys in nodes: "/boot/disk.img" becomes "boot/disk.img".
    // A lone "/" is kept, and AddBoot then reports that it was not found.
    while (o->boot.size() > 1 && o->boot[0] == '/') {
        o->boot.erase(0, 1);
    }
    return 0;
}

// The arguments are parsed before the layer is started, so a usage error needs no cdbDone. After a
// successful cdbInit, cdbDone runs whatever MakeImage returns.
int MkImage(int argc, char** argv) {
    Builder builder;
    int status = ParseMkImage(argc, argv, &builder.options);
    if (status != 0) {
        return status;
    }
    status = cdbInit(16, 0, Printer);
    if (status != 0) {
        std::fprintf(stderr, "orvcdb: the CD/DVD layer cannot start (status %d)\n", status);
        return 1;
    }
    status = MakeImage(&builder);
    cdbDone();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    struct Command {
        const char* name;
        int (*run)(int, char**);
    };
    // A new command needs only a row here; each function gets the arguments after its own name and
    // returns the exit code.
    static const Command kCommands[] = {
        {"mkimage", MkImage},
        // Drive commands.
        {"burn", orvcdb::Burn},
        {"burn-audio", orvcdb::BurnAudio},
        {"toc", orvcdb::Toc},
        {"read-track", orvcdb::ReadTrack},
        {"copy-raw", orvcdb::CopyRaw},
        {"drives", orvcdb::Drives},
        {"info", orvcdb::Info},
        {"ls", orvcdb::List},
        {"extract", orvcdb::Extract},
        {"append", orvcdb::Append},
    };
    if (argc >= 2) {
        for (const Command& command : kCommands) {
            if (std::strcmp(argv[1], command.name) == 0) {
                // Skips the program name and the command name, so the first option is at index 0
                // for the command.
                return command.run(argc - 2, argv + 2);
            }
        }
    }
    // Reached when no command is given or the name matches no row.
    return Usage();
}
