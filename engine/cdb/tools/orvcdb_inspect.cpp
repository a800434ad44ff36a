// orvcdb's inspect commands:
//
//   orvcdb drives                      the drives of SIMMAC_ROOT and their media
//   orvcdb info IMAGE                  the volume descriptors of an image
//   orvcdb info --drive N --track T    the same of a disc track, with its label
//   orvcdb ls IMAGE                    every folder and file of the image
//   orvcdb extract IMAGE PATH OUT      one file of the image into OUT
//   orvcdb append DRIVE DIR            DIR burnt as the next session
//
// An image with a Joliet tree is read through it (its names are the real
// ones), otherwise through the ISO 9660 tree, whose names match PATH without
// regard to case.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cdb/src/ccdb_base_tree_node.h"
#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_image_handles.h"
#include "cdb/tools/orvcdb_commands.h"

namespace orvcdb {

namespace {

// Settled once, when the program's globals are initialised; a later change of the environment has
// no effect.
bool g_verbose = std::getenv("ORVCDB_VERBOSE") != nullptr;

int Printer(const char* text) {
    if (g_verbose) {
        std::fputs(text, stderr);
    }
    return 0;
}

int Fail(const char* what, int status) {
    std::fprintf(stderr, "orvcdb: %s failed (status %d)\n", what, status);
    return 1;
}

int Usage(const char* text) {
    std::fprintf(stderr, "usage: orvcdb %s\n", text);
    return 2;
}

// A number from 1 to limit, or 0.
int Number(const char* text, int limit) {
    // 0 can stand for a refusal because values below 1 are refused anyway. With limit 99, "99"
    // gives 99, while "100", "7x" and a word without digits give 0.
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || value < 1 || value > limit) {
        return 0;
    }
    return static_cast<int>(value);
}

// The type is the index into the table, so the order of the names matters. Types 7 and 8 print the
// same name, and a value past the end of the table prints as "unknown".
const char* DiscTypeName(uint32_t type) {
    static const char* const kNames[] = {
        "unknown", "CD-ROM",  "CD-R",     "CD-RW",  "DVD-ROM", "DVD-R",
        "DVD-RAM", "DVD-RW",  "DVD-RW",   "DVD+RW", "DVD+R",   "DDCD-ROM",
        "DDCD-R",  "DDCD-RW", "DVD+R DL", "BD-R",   "BD-RE",
    };
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
}

// 16-bit units to UTF-8: a pair of surrogates is one character beyond 16
// bits; half of a pair names none and becomes U+FFFD.
std::string Narrow(const unsigned short* units) {
    std::string text;
    for (int i = 0; units[i] != 0; ++i) {
        unsigned int u = units[i];
        // Reading units[i + 1] stays inside the string: units[i] is not the final zero, so the
        // next unit is at worst that zero, which fails the range test.
        if (u >= 0xD800 && u < 0xDC00 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written as the bytes F0 9F 98 80.
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
            text += static_cast<char>(0xF0 | u >> 18);
            text += static_cast<char>(0x80 | (u >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (u >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (u & 0x3F));
            continue;
        }
        // A whole pair has left through the continue above, so a surrogate that gets here stands
        // alone.
        if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;
        }
        if (u < 0x80) {
            text += static_cast<char>(u);
        } else if (u < 0x800) {
            // Two bytes hold eleven bits: 0xE9 becomes C3 A9.
            text += static_cast<char>(0xC0 | u >> 6);
            text += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            // Three bytes hold the other sixteen-bit values, among them the replacement 0xFFFD as
            // EF BF BD.
            text += static_cast<char>(0xE0 | u >> 12);
            text += static_cast<char>(0x80 | (u >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return text;
}

// Lengths and characters are compared as bytes of UTF-8. With anyCase, "README.TXT" and
// "readme.txt" are the same name.
bool SameName(const std::string& a, const std::string& b, bool anyCase) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is defined only for values of unsigned char and EOF, so bytes above 0x7F must
        // not reach it as negative chars.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y && !(anyCase && std::toupper(x) == std::toupper(y))) {
            return false;
        }
    }
    return true;
}

// The tree of an image imported into a file system of its kind.
class ImportedImage {
public:
    // This also covers an import that failed halfway: Open has stored the handle by then.
    ~ImportedImage() {
        if (m_fileSystem != 0) {
            cdbDestroyFileSystem(&m_fileSystem);
        }
    }
    // Looks at the image's descriptors first, since they decide the kind of file system the tree
    // is imported into. Call it once for an object: the destructor knows only the last handle.
    int Open(const char* path) {
        int primary = 0;
        int supplementary = 0;
        int status = cdbGetImageInfo(path, &primary, &supplementary, nullptr, nullptr);
        if (status != 0) {
            return status;
        }
        // A fixed date, 1 January 2000, since years count from 1900. Nothing here prints the file
        // system's own date.
        _CDB_ISO9660_DATE_TIME date = {100, 1, 1, 0, 0, 0, 0};
        m_joliet = supplementary != 0;
        // Level 3 takes files of any size.
        status = m_joliet ? cdbCreateJolietFileSystem(kCdbLevel3, &date, &m_fileSystem)
                          : cdbCreateISO9660FileSystem(kCdbLevel3, &date, &m_fileSystem);
        if (status != 0) {
            return status;
        }
        // The last argument has to agree with the kind of file system created above, so both
        // follow m_joliet.
        return cdbImportImage(m_fileSystem, path, m_joliet ? 1 : 0);
    }
    // Needs an Open that returned 0. The result starts as 0, which FindPath takes as no node.
    uint64_t Root() const {
        uint64_t root = 0;
        cdbGetFileSystemRootNode(m_fileSystem, &root);
        return root;
    }
    bool Joliet() const { return m_joliet; }

private:
    uint64_t m_fileSystem = 0;
    bool m_joliet = false;
};

struct Kid {
    uint64_t node;
    bool directory;
    std::string name;
};

// Takes a snapshot of a folder's direct children, in the order the library links them. Callers can
// then change the tree while they hold the list. A node whose first child cannot be had gives an
// empty list.
std::vector<Kid> Kids(uint64_t node) {
    std::vector<Kid> kids;
    int isDirectory = 0;
    uint64_t kid = 0;
    if (cdbGetFirstKid(node, &isDirectory, &kid) != 0) {
        return kids;
    }
    while (kid != 0) {
        unsigned short units[300] = {};
        cdbGetTreeNodeName(kid, units);
        // isDirectory describes kid only until the call below, which overwrites it with the kind
        // of the next sibling, so the entry is stored first.
        kids.push_back({kid, isDirectory != 0, Narrow(units)});
        uint64_t next = 0;
        // A failure here ends the list quietly; the children found so far are returned.
        if (cdbGetNextSibling(kid, &isDirectory, &next) != 0) {
            break;
        }
        kid = next;
    }
    return kids;
}

// A handle that resolves to no node, or a node without a content reader, counts as 0 bytes.
unsigned long long SizeOf(uint64_t handle) {
    Ccdb_BaseTreeNode* node = nullptr;
    if (cdbi_GetNode(handle, &node) != 0 || node->GetContentReader() == nullptr) {
        return 0;
    }
    unsigned int high = 0;
    const unsigned int low = node->GetContentReader()->GetSizeInUCHARs(&high);
    // The reader gives the size in two 32-bit halves. The high one is widened before the shift:
    // high 1 and low 0 are 4294967296 bytes.
    return static_cast<unsigned long long>(high) << 32 | low;
}

// Goes depth first: a folder's line comes before those of its contents. Every line carries the
// path from the root, in the form FindPath takes.
void ListTree(uint64_t node, const std::string& prefix) {
    for (const Kid& kid : Kids(node)) {
        const std::string path = prefix + kid.name;
        if (kid.directory) {
            std::printf("%s/\n", path.c_str());
            ListTree(kid.node, path + "/");
        } else {
            std::printf("%s %llu\n", path.c_str(), SizeOf(kid.node));
        }
    }
}

// The node at a path of names separated by "/", 0 when missing.
uint64_t FindPath(const ImportedImage& image, const std::string& path) {
    // Goes down one name at a time. For "A/B.TXT" the first round takes "A" and sets at to 2; the
    // second takes "B.TXT" and sets at to 8, past the size of 7, which ends the loop.
    uint64_t node = image.Root();
    size_t at = 0;
    while (node != 0 && at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        // Empty names are skipped, so "/A//B/" finds the same node as "A/B", and "/" gives the
        // root.
        if (name.empty()) {
            continue;
        }
        uint64_t found = 0;
        for (const Kid& kid : Kids(node)) {
            if (SameName(kid.name, name, !image.Joliet())) {
                found = kid.node;
                break;
            }
        }
        // A name that was not found leaves 0 here, which stops the loop and becomes the result.
        node = found;
    }
    return node;
}

// Identity fields come padded with blanks.
std::string Trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

void PrintFlags(int primary, int supplementary, int udf, int boot) {
    std::printf("primary %d\nsupplementary %d\nudf %d\nboot record %d\n", primary, supplementary,
                udf, boot);
}

}  // namespace

int Drives(int argc, char**) {
    if (argc != 0) {
        return Usage("drives");
    }
    Library library(Printer, true);
    if (library.Status() != 0) {
        return Fail("starting the CD/DVD layer", library.Status());
    }
    // count goes in as the room in list and comes back as the number of drives; 64 fits the
    // unsigned char it has to be.
    unsigned char list[64] = {};
    unsigned char count = sizeof list;
    int status = cdbGetDrives(list, &count);
    if (status != 0) {
        return Fail("listing the drives", status);
    }
    for (int i = 0; i < count; ++i) {
        _CDB_BURNER_INFO burner = {};
        status = cdbGetBurnerInfo(list[i], &burner);
        if (status != 0) {
            return Fail("reading the drive's identity", status);
        }
        // The line is left open here, and each of the three outcomes for the medium below ends it.
        std::printf("%d: %s %s, burner flags 0x%03X", list[i], Trimmed(burner.vendor).c_str(),
                    Trimmed(burner.product).c_str(), burner.burnerFlags);
        _CDB_MEDIA_INFO media = {};
        status = cdbGetMediaInfo(list[i], &media);
        // An empty or unreadable drive is only noted on its line and the listing goes on, whereas
        // a failure to read a drive's identity ends the command.
        if (status == CDB_NO_MEDIA) {
            std::printf(", no medium\n");
        } else if (status != 0) {
            std::printf(", medium not readable (status %d)\n", status);
        } else {
            std::printf(", %s%s%s, %u blocks used\n", DiscTypeName(media.discType),
                        media.blank ? ", blank" : "",
                        media.appendable && !media.blank ? ", appendable" : "", media.usedBlocks);
        }
    }
    return 0;
}

int Info(int argc, char** argv) {
    const char* usage = "info IMAGE | info --drive N --track T";
    if (argc == 1) {
        // An image is read without a drive, so the library is started without its core; the form
        // with --drive asks for it.
        Library library(Printer, false);
        if (library.Status() != 0) {
            return Fail("starting the CD/DVD layer", library.Status());
        }
        int flags[4] = {};
        const int status = cdbGetImageInfo(argv[0], &flags[0], &flags[1], &flags[2], &flags[3]);
        if (status != 0) {
            return Fail("reading the image", status);
        }
        PrintFlags(flags[0], flags[1], flags[2], flags[3]);
        return 0;
    }
    if (argc != 4 || std::strcmp(argv[0], "--drive") != 0 || std::strcmp(argv[2], "--track") != 0) {
        return Usage(usage);
    }
    // A drive number has to fit the unsigned char it is cast to below, and a CD has 99 tracks at
    // most.
    const int drive = Number(argv[1], UCHAR_MAX);
    const int track = Number(argv[3], 99);
    if (drive == 0 || track == 0) {
        return Usage(usage);
    }
    Library library(Printer, true);
    if (library.Status() != 0) {
        return Fail("starting the CD/DVD layer", library.Status());
    }
    int flags[4] = {};
    int status = cdbGetTrackInfo(static_cast<unsigned char>(drive), static_cast<unsigned>(track),
                                 &flags[0], &flags[1], &flags[2], &flags[3]);
    if (status != 0) {
        return Fail("reading the track", status);
    }
    PrintFlags(flags[0], flags[1], flags[2], flags[3]);
    // The array has one zeroed unit more than the 32 passed as the limit, so Narrow finds an end
    // even after a label of full length.
    unsigned short label[33] = {};
    status = cdbGetVolumeIdentifier(static_cast<unsigned char>(drive),
                                    static_cast<unsigned char>(track), label, 32);
    if (status != 0) {
        return Fail("reading the volume identifier", status);
    }
    std::printf("volume identifier %s\n", Narrow(label).c_str());
    return 0;
}

int List(int argc, char** argv) {
    if (argc != 1) {
        return Usage("ls IMAGE");
    }
    Library library(Printer, false);
    if (library.Status() != 0) {
        return Fail("starting the CD/DVD layer", library.Status());
    }
    // Declared after library, so it goes first: the file system is destroyed before the library is
    // stopped.
    ImportedImage image;
    const int status = image.Open(argv[0]);
    if (status != 0) {
        return Fail("reading the image's tree", status);
    }
    ListTree(image.Root(), "");
    return 0;
}

int Extract(int argc, char** argv) {
    if (argc != 3) {
        return Usage("extract IMAGE PATH OUT");
    }
    Library library(Printer, false);
    if (library.Status() != 0) {
        return Fail("starting the CD/DVD layer", library.Status());
    }
    ImportedImage image;
    int status = image.Open(argv[0]);
    if (status != 0) {
        return Fail("reading the image's tree", status);
    }
    // The path is looked up before anything is extracted, so a missing one never gets as far as
    // OUT.
    const uint64_t node = FindPath(image, argv[1]);
    if (node == 0) {
        std::fprintf(stderr, "orvcdb: %s is not in the image\n", argv[1]);
        return Fail("finding the file", CDB_NO_DEVICE);
    }
    status = cdbExtractFile(node, argv[2], nullptr, nullptr);
    if (status != 0) {
        return Fail("extracting the file", status);
    }
    return 0;
}

namespace {

// 16-bit units of a UTF-8 name; a byte that starts no valid sequence
// becomes "_".
std::vector<unsigned short> Units(const std::string& text) {
    // Only sequences of up to three bytes are decoded, as their values fit one unit: C3 A9 gives
    // 0xE9. Each byte of a four-byte sequence falls through to "_" by itself, so such a character
    // becomes four of them. The result ends with a zero unit, which the library's name calls and
    // Narrow need.
    std::vector<unsigned short> units;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned int code = '_';
        size_t length = 1;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            length = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
            code = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            length = 3;
        }
        units.push_back(static_cast<unsigned short>(code));
        i += length;
    }
    units.push_back(0);
    return units;
}

// The year counts from 1900 in both structures, so 2024 is 124, while tm_mon counts from 0 and
// needs the 1. The time is taken in UTC, which is why the last field, the offset from it, is 0.
_CDB_ISO9660_DATE_TIME DateOf(time_t when) {
    struct tm t = {};
    gmtime_r(&when, &t);
    return _CDB_ISO9660_DATE_TIME{static_cast<uint8_t>(t.tm_year),
                                  static_cast<uint8_t>(t.tm_mon + 1),
                                  static_cast<uint8_t>(t.tm_mday),
                                  static_cast<uint8_t>(t.tm_hour),
                                  static_cast<uint8_t>(t.tm_min),
                                  static_cast<uint8_t>(t.tm_sec),
                                  0};
}

// Adds the folder's entries under parent. A folder of the disc with the
// same identifier takes the new entries; a file of the disc with the same
// identifier gives way to the new one. Links and special files are left
// out with a note.
int AddFolder(uint64_t fileSystem, bool joliet, uint64_t parent, const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "orvcdb: %s cannot be read: %s\n", folder.c_str(),
                     std::strerror(errno));
        return errno;
    }
    // The names are gathered and the folder closed before the recursion, so a deep tree does not
    // hold one open descriptor per level.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the same folder go into the tree in the same
    // order each time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st = {};
        // lstat looks at a link itself and not at its target, so a link to a folder higher up
        // cannot send the recursion round in circles.
        if (lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            std::fprintf(stderr, "orvcdb: %s left out (not a folder or a regular file)\n",
                         path.c_str());
            continue;
        }
        const bool isDirectory = S_ISDIR(st.st_mode);
        const std::vector<unsigned short> source = Units(name);
        // The library may change a name to fit the file system, so the buffer has 512 units beyond
        // the source's length.
        std::vector<unsigned short> verified(source.size() + 512, 0);
        int status = cdbVerifyNameEx(fileSystem, source.data(), isDirectory ? 1 : 0,
                                     verified.data(), static_cast<unsigned int>(verified.size()));
        if (status != 0) {
            return status;
        }
        // Children already in the tree are compared by the verified name, because that is the form
        // in which their names come back from Kids.
        const std::string identifier = Narrow(verified.data());
        uint64_t node = 0;
        for (const Kid& kid : Kids(parent)) {
            if (kid.name == identifier) {
                node = kid.node;
                // Only a folder meeting a folder keeps the node found. In the other cases the call
                // gets the address of node, and the entry is added below only if node is 0 after
                // it.
                if (!isDirectory || !kid.directory) {
                    status = cdbRemoveTreeNode(&node);
                    if (status != 0) {
                        return status;
                    }
                }
                break;
            }
        }
        if (node == 0) {
            _CDB_ISO9660_DATE_TIME date = DateOf(st.st_mtime);
            // A folder has no source file; its contents follow through the recursion.
            const char* source = isDirectory ? nullptr : path.c_str();
            status = joliet ? cdbAddJolietTreeNodeA(parent, isDirectory ? 1 : 0, 0, source, &date,
                                                    name.c_str(), verified.data(), 0, &node)
                            : cdbAddISO9660TreeNode(parent, isDirectory ? 1 : 0, 0, source, &date,
                                                    identifier.c_str(), 0, &node);
            if (status != 0) {
                std::fprintf(stderr, "orvcdb: %s cannot be added (status %d)\n", path.c_str(),
                             status);
                return status;
            }
        }
        if (isDirectory) {
            // node is either the folder just added or the one of the disc, so its new entries join
            // what is already there. The first failure ends the whole walk and leaves the tree
            // partly filled, and Append then gives it up.
            status = AddFolder(fileSystem, joliet, node, path);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

// An open session that is given up unless it was closed.
class Session {
public:
    // Runs on each early return of Append after a successful Open. The abort comes first, then the
    // track is closed and not the session, in contrast to Close.
    ~Session() {
        if (m_open) {
            cdbAbort();
            cdbCloseTrack();
        }
    }
    int Open(int drive, int mode) {
        const int status = cdbOpenSession(drive, mode, 1);
        // A session that did not open must not be aborted later.
        m_open = status == 0;
        return status;
    }
    int Close() {
        // Cleared before the call, so that the destructor does not abort a session whose closing
        // failed.
        m_open = false;
        return cdbCloseSession();
    }

private:
    bool m_open = false;
};

// Owns the handle that the create calls fill in through its address; 0 means there is nothing to
// destroy.
class FileSystem {
public:
    ~FileSystem() {
        if (handle != 0) {
            cdbDestroyFileSystem(&handle);
        }
    }
    uint64_t handle = 0;
};

// The image from its first block to the session, in pieces of the largest
// size a write takes.
int WriteImage(uint64_t fileSystem, int first, int blocks) {
    constexpr int kPiece = 30;
    std::vector<unsigned char> piece(kPiece * 2048);
    // The block count is announced before any data, and the loop sends exactly that many: 70
    // blocks go out as pieces of 30, 30 and 10. A failure here skips the loop and the close.
    int status = cdbCreateFile(const_cast<char*>("SESSION.ISO"), blocks);
    for (int done = 0; status == 0 && done < blocks; done += kPiece) {
        const int count = blocks - done < kPiece ? blocks - done : kPiece;
        for (int i = 0; status == 0 && i < count; ++i) {
            // Blocks are asked for by their address on the disc, so first has to be the address
            // the image was laid out for.
            status = cdbGetImageData(fileSystem, first + done + i, piece.data() + i * 2048);
        }
        // A piece with a block that could not be had is not sent at all.
        if (status == 0) {
            status = cdbWrite(piece.data(), count * 2048);
        }
    }
    if (status == 0) {
        status = cdbCloseFile();
    }
    return status;
}

}  // namespace

// The disc's last session imported, the folder added over it, and the
// whole written as the next session, which leaves the disc open for more.
int Append(int argc, char** argv) {
    const char* usage = "append DRIVE DIR";
    if (argc != 2) {
        return Usage(usage);
    }
    const int drive = Number(argv[0], UCHAR_MAX);
    struct stat st = {};
    if (drive == 0) {
        return Usage(usage);
    }
    // stat follows links, so DIR itself may be a link to a folder, unlike the entries inside it.
    if (stat(argv[1], &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "orvcdb: %s is not a folder\n", argv[1]);
        return Usage(usage);
    }
    Library library(Printer, true);
    if (library.Status() != 0) {
        return Fail("starting the CD/DVD layer", library.Status());
    }
    _CDB_MEDIA_INFO media = {};
    int status = cdbGetMediaInfo(drive, &media);
    if (status != 0) {
        return Fail("reading the medium", status);
    }
    if (!media.appendable) {
        std::fprintf(stderr, "orvcdb: the disc in drive %d is closed\n", drive);
        return Fail("appending", CDB_WRONG_STATE);
    }
    // The last session's tree: its Joliet one when it has one, so that the
    // names stay the real ones; a blank disc gets a Joliet tree.
    unsigned int last = 0;
    // These values stand for a blank disc; last at 0 also tells the code below that there is
    // nothing to import.
    bool joliet = true;
    if (!media.blank) {
        _CDB_TOC_INFO toc = {};
        status = cdbGetTOCInfo(drive, &toc);
        if (status != 0) {
            return Fail("reading the table of contents", status);
        }
        // The last track is taken as the last session's data, so the track count serves as its
        // number.
        last = toc.trackCount;
        int supplementary = 0;
        status = cdbGetTrackInfo(static_cast<unsigned char>(drive), last, nullptr, &supplementary,
                                 nullptr, nullptr);
        if (status != 0) {
            return Fail("reading the last session's descriptors", status);
        }
        joliet = supplementary != 0;
    }
    // Declared before session, so on any return the session is given up first, then the file
    // system destroyed, and the library stopped last.
    FileSystem fs;
    _CDB_ISO9660_DATE_TIME date = DateOf(time(nullptr));
    status = joliet ? cdbCreateJolietFileSystem(1, &date, &fs.handle)
                    : cdbCreateISO9660FileSystem(1, &date, &fs.handle);
    if (status != 0) {
        return Fail("creating the image", status);
    }
    if (last != 0) {
        // The old tree has to be in place before AddFolder runs, which merges into the nodes it
        // finds there.
        status = cdbImportTrack(fs.handle, static_cast<unsigned char>(drive), last, joliet ? 1 : 0);
        if (status != 0) {
            return Fail("importing the last session", status);
        }
    }
    uint64_t root = 0;
    status = cdbGetFileSystemRootNode(fs.handle, &root);
    if (status == 0) {
        status = AddFolder(fs.handle, joliet, root, argv[1]);
    }
    if (status != 0) {
        return Fail("adding the folder", status);
    }
    // What cannot fit the room the medium has left is refused before the
    // drive is touched: opening a session already sets its write mode.
    int blocks = 0;
    // This first layout only serves to learn the size; it is made again once the start address is
    // known.
    status = cdbBuildImage(fs.handle);
    if (status == 0) {
        status = cdbGetImageSizeInLBs(fs.handle, &blocks);
    }
    if (status != 0) {
        return Fail("building the image", status);
    }
    // With a last lead-out of 300000 and 120000 blocks used, 180000 blocks pass and 180001 are
    // refused. The 64-bit subtraction can go below zero without wrapping, and a lead-out of 0
    // skips the check.
    if (media.lastPossibleLeadOut > 0 &&
        static_cast<int64_t>(blocks) >
            int64_t{media.lastPossibleLeadOut} - static_cast<int64_t>(media.usedBlocks)) {
        std::fprintf(stderr, "orvcdb: %d blocks do not fit the medium\n", blocks);
        return Fail("appending", CDB_FILE_TOO_LARGE);
    }
    // From here on a return without Close aborts the session.
    Session session;
    // 0x4 is the bit that burn sets for --multi.
    status = session.Open(drive, 0x4);
    if (status != 0) {
        return Fail("opening the session", status);
    }
    // The start address can be asked for only now, because the call takes no drive and answers for
    // the open session.
    unsigned int free = 0;
    unsigned short speed = 0;
    int next = 0;
    status = cdbGetSessionInfoEx(&free, &speed, &next);
    if (status != 0) {
        return Fail("reading the session's address", status);
    }
    // The image is laid out again where the session starts on the disc.
    status = cdbPutFSFirstLBA(fs.handle, static_cast<unsigned int>(next));
    if (status == 0) {
        status = cdbBuildImage(fs.handle);
    }
    if (status == 0) {
        // The size is read again, since the count announced to the drive must be that of the
        // second layout.
        status = cdbGetImageSizeInLBs(fs.handle, &blocks);
    }
    if (status != 0) {
        return Fail("building the image", status);
    }
    // The second check uses the room the open session reports, and still comes before the first
    // block is written.
    if (static_cast<unsigned int>(blocks) > free) {
        std::fprintf(stderr, "orvcdb: %d blocks do not fit the %u free on the disc\n", blocks,
                     free);
        return Fail("appending", CDB_FILE_TOO_LARGE);
    }
    status = WriteImage(fs.handle, next, blocks);
    if (status != 0) {
        return Fail("writing the session", status);
    }
    // Closing can fail too, so success is reported only after it.
    status = session.Close();
    if (status != 0) {
        return Fail("closing the session", status);
    }
    std::printf("session of %d blocks written at block %d\n", blocks, next);
    return 0;
}

}  // namespace orvcdb
