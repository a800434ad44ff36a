// orv_arc: a developer program over the sector archive container. It makes
// archives of disk images, reads them back whole or by sector range, saves
// their fragment maps, and shows and checks them.
//
//   orv_arc [--cut-after N] COMMAND ARGS...
//
// Exit status 0, or 1 with the result code and its text on standard error;
// 99 when --cut-after stopped it right after its N-th file write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/arc_file.h"
#include "archive/arc_parts.h"
#include "archive/arc_records.h"
#include "archive/hd_archive.h"
#include "archive/local_file.h"
#include "archive/na_lib.h"
#include "archive/tools/orv_arc_commands.h"
#include "entry/tools/orv_arc_backup.h"
#include "entry/tools/orv_arc_burn.h"
#include "entry/tools/orv_arc_chain.h"
#include "entry/tools/orv_arc_link.h"
#include "entry/tools/orv_arc_ls.h"
#include "entry/tools/orv_arc_merge.h"
#include "entry/tools/orv_arc_vbf.h"
#include "entry/tools/orv_arc_vol.h"
#include "runtime/error_text.h"
#include "stub1/tools/orv_arc_index_dump.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kBlockSectors = 4096;  // 2 MiB blocks
constexpr uint32_t kUnitSectors = 8;      // 4 KiB units: all-zero ones are left out
// A full block has 4096 / 8 = 512 units, so its bitmap in Create takes 512 / 8 = 64 bytes.
constexpr uint32_t kBlockUnits = kBlockSectors / kUnitSectors;
constexpr uint32_t kBlockBytes = kBlockSectors * kSectorBytes;
// The variable area: the source's byte size first; the container reads a
// partition type byte at offset 5196.
constexpr uint32_t kVarLength = 5200;
// Room for the base, first-part and next-part references with long names.
constexpr uint32_t kRefRoom = 16384;
// The header's varLength field counts just kVarLength; the room for the references lies behind
// that area and is counted in headerLength alone. Create allocates and zeroes this many bytes.
constexpr uint32_t kHeaderLength = IMGHDR::kFixedSize + kVarLength + kRefRoom;
// InitParams copies the password into params.key with no length check of its own, so it relies on
// ParseOptions having applied this limit.
constexpr size_t kMaxKeyBytes = 13;
// 3 MiB is 3145728 bytes or 6144 sectors, one and a half blocks of 4096 sectors.
constexpr uint64_t kMinSplit = 3u << 20;

// --cut-after: the process ends right after this many file writes.
uint64_t g_cutAfter = 0;
// Stays 0 in a normal run, because the test in CountWrite stops at a g_cutAfter of 0 before it
// increments this.
uint64_t g_writes = 0;

// Must be called after the write it counts. With N = 3 the first two calls return and the third
// ends the process, with the third write already carried out.
void CountWrite() {
    if (g_cutAfter != 0 && ++g_writes == g_cutAfter) {
        // _exit runs no destructors and flushes no stdio buffers. That leaves the archive as a
        // sudden stop would, without the end block and header that its destructor writes, but text
        // already printed has to be flushed by hand.
        std::fflush(stdout);
        ::_exit(99);
    }
}

// A file object that counts its writes for --cut-after; everything else
// goes to the file it wraps.
class CountedFile : public CNAFile {
public:
    // Takes ownership: inner is deleted together with this object.
    explicit CountedFile(CNAFile* inner) : m_inner(inner) {}

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override {
        return m_inner->OpenCreateFile(path, mode, access, word);
    }
    uint32_t CloseFile() override { return m_inner->CloseFile(); }
    uint32_t ReadFile(void* b, uint32_t n) override { return m_inner->ReadFile(b, n); }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t at) override {
        return m_inner->ReadFileEx(b, n, at);
    }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t at, uint32_t* count) override {
        return m_inner->ReadFileEx(b, n, at, count);
    }
    // The three write methods call the inner file first and count afterwards, so a cut falls
    // behind the write. A write that fails is counted too, while resizing, renaming and deleting
    // are not.
    uint32_t WriteFile(const void* b, uint32_t n) override {
        const uint32_t rc = m_inner->WriteFile(b, n);
        CountWrite();
        return rc;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at) override {
        const uint32_t rc = m_inner->WriteFileEx(b, n, at);
        CountWrite();
        return rc;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at, uint32_t* count) override {
        const uint32_t rc = m_inner->WriteFileEx(b, n, at, count);
        CountWrite();
        return rc;
    }
    uint64_t GetFilePointer() override { return m_inner->GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t at) override { return m_inner->SetFilePointer(at); }
    uint64_t GetFileSize() override { return m_inner->GetFileSize(); }
    uint32_t SetFileSize(uint64_t size) override { return m_inner->SetFileSize(size); }
    uint64_t GetMaxFileSize() override { return m_inner->GetMaxFileSize(); }
    uint64_t GetMediaSize() override { return m_inner->GetMediaSize(); }
    uint32_t InternalMakeDir(const char* path, int isFilePath) override {
        return m_inner->InternalMakeDir(path, isFilePath);
    }
    uint32_t DeleteFile(const char* path) override { return m_inner->DeleteFile(path); }
    uint32_t Flush() override { return m_inner->Flush(); }
    uint32_t Rename(const char* from, const char* to) override { return m_inner->Rename(from, to); }
    uint32_t GetFileAttributes(const char* path) override {
        return m_inner->GetFileAttributes(path);
    }
    uint64_t GetMediaFreeSpace(const char* path) override {
        return m_inner->GetMediaFreeSpace(path);
    }

private:
    std::unique_ptr<CNAFile> m_inner;
};

// The one place where this program's file objects are made, both for the archive (through
// ArchiveCallback) and for the output and map files. A file made elsewhere would escape the count
// of --cut-after. The caller owns the result, which can be null.
CNAFile* NewFile() {
    // Cut runs write through unbuffered files, so that what a write hands
    // over has reached the system when the process ends.
    CNAFile* inner = g_cutAfter != 0 ? static_cast<CNAFile*>(new CLinFile) : CreateArcFile();
    return inner != nullptr ? new CountedFile(inner) : nullptr;
}

// Prints the code and its text and returns 1, so that a command can return the result directly as
// the exit status.
uint32_t Fail(uint32_t code) {
    const char* text = naGetErrorDescriptionNonLocalized(code);
    // A code whose upper half is 0x0002 and which has no text in the archive library is looked up
    // among the common errors by its low 16 bits: 0x20005 is looked up as 0xC0005. The code
    // printed is still the original one.
    if (*text == '\0' && code >> 16 == 0x0002) {
        text = GetCommonErrorDescriptionNonLocalized(0xC0000 | (code & 0xFFFF));
    }
    std::fprintf(stderr, "orv_arc: 0x%X %s\n", code, text);
    return 1;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc [--cut-after N] COMMAND ARGS...\n"
                 "  create SOURCE ARCHIVE [--level N] [--split BYTES] [--password TEXT]"
                 " [--sign] [--base ARCHIVE]\n"
                 "         [--burn e|f|g|h|DRIVE [--iso-dir DIR] [--winpe IMAGE]"
                 " [--entire-disc]]\n"
                 "         (e to h write ISO files, into DIR or beside ARCHIVE)\n"
                 "  extract ARCHIVE OUT [--password TEXT]\n"
                 "  read ARCHIVE FIRST COUNT [--map FILE] [--password TEXT]\n"
                 "  map ARCHIVE FILE [--password TEXT]\n"
                 "  info ARCHIVE [--password TEXT]\n"
                 "  check ARCHIVE [--password TEXT]\n"
                 "  winpe IMAGE OUT FILE...\n"
                 "  link LINK ARCHIVE [TEMPLATE]\n"
                 "  index-dump INDEX\n"
                 "  merge OUT ARCHIVE... | rearrange ARCHIVE OUT (orv_arc merge for options)\n"
                 "  restore-check ARCHIVE OBJECT [--password TEXT]\n"
                 "  chain ARCHIVE | deps ARCHIVE [--password TEXT]\n"
                 "  vbf ARCHIVE|LINK OUT [--template FILE] [--export FILE] [--password TEXT]\n"
                 "  vol ls|cat|cp|mv|rm|mkdir OBJECT PATH...; rmdir OBJECT PATH [--rows]\n",
                 why);
    // A wrong command line therefore ends with status 1 like a failed run, and the kNaBadParam
    // line follows the usage text.
    return int(Fail(kNaBadParam));
}

// Reads a whole string as a number and leaves *out alone on failure. Base 0 lets the prefix choose
// the base: "4096" and "0x1000" give the same value, but "010" is octal and gives 8.
bool ParseNumber(const char* text, uint64_t* out) {
    // strtoull accepts a minus sign and wraps the value round, so "-1" would come out as the
    // largest 64-bit number if it were not refused here.
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // has to be wiped first.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// The options of every command; each command takes the ones it names.
struct Options {
    std::vector<std::string> positional;
    bool hasLevel = false;
    // Used when --level is not given. Level 0 stores blocks without the compressed flag.
    uint64_t level = 6;
    // Bytes per part file; 0 means that the archive is not split.
    uint64_t split = 0;
    bool hasPassword = false;
    std::string password;
    bool sign = false;
    std::string base;
    std::string map;
    OrvArcBurnOptions burn;
};

// Fills `o` from the arguments; the text of what was wrong, or null.
const char* ParseOptions(int argc, char** argv, const char* allowed, Options* o) {
    // Options and positional arguments may be mixed in any order. Parsing ends at the first error,
    // leaving what was already read in o, so callers must not use o after a non-null result.
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // An argument with a single dash counts as positional. A file whose name starts with two
        // dashes has to be given with a path, such as ./--name.
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
            o->positional.push_back(a);
            continue;
        }
        const std::string name = a.substr(2);
        // The allowed list needs a space before and after each name, at both ends too. The spaces
        // make the match whole: "pass" is not found in " password ", though it is a substring of
        // the word.
        if (std::strstr(allowed, (" " + name + " ").c_str()) == nullptr) {
            return "unknown option for this command";
        }
        // The two options without a value must be dealt with before the next argument is taken as
        // one.
        if (name == "sign") {
            o->sign = true;
            continue;
        }
        if (name == "entire-disc") {
            o->burn.entireDisc = true;
            continue;
        }
        if (i + 1 >= argc) {
            return "option without its value";
        }
        // The next argument is taken as it stands, even if it starts with two dashes, so a
        // password may do so.
        const char* value = argv[++i];
        if (name == "level") {
            o->hasLevel = true;
            if (!ParseNumber(value, &o->level) || o->level > 10) {
                return "--level takes 0 to 10";
            }
        } else if (name == "split") {
            // The upper limit keeps the sector count below 0xFFFFFFFF, so that InitParams can
            // narrow it to 32 bits without loss.
            if (!ParseNumber(value, &o->split) || o->split < kMinSplit ||
                o->split % kSectorBytes != 0 || o->split / kSectorBytes >= 0xFFFFFFFFu) {
                return "--split takes a multiple of 512 bytes of at least 3 MiB";
            }
        } else if (name == "password") {
            o->hasPassword = true;
            o->password = value;
            // Longer keys would be cut to what the cipher uses: refused
            // rather than weakened behind the user's back.
            if (o->password.empty() || o->password.size() > kMaxKeyBytes) {
                return "--password takes 1 to 13 bytes";
            }
        } else if (name == "base") {
            o->base = value;
        } else if (name == "map") {
            o->map = value;
        } else if (name == "burn") {
            o->burn.burner = value;
        } else if (name == "iso-dir") {
            o->burn.isoDir = value;
        } else if (name == "winpe") {
            o->burn.winpe = value;
        }
    }
    return nullptr;
}

// A reference record naming a file by path, with room for a longer name.
std::vector<uint8_t> MakeRef(const std::string& path, uint8_t kind) {
    // The 64 spare bytes let RenameRef put a longer name into the same buffer, for instance when a
    // part suffix is added to a name that had no extension. The size is then rounded up to a
    // multiple of 4, so 101 becomes 104.
    std::vector<uint8_t> b(sizeof(imgref_) + path.size() + 3 + 64, 0);
    b.resize((b.size() + 3) & ~size_t{3}, 0);
    auto* r = reinterpret_cast<imgref_*>(b.data());
    r->length = uint16_t(b.size());
    r->kind = kind;
    r->media = kRefMediaFile;
    // The byte at kOffTexts stays zero and the path starts one byte later, ended by the zeros the
    // buffer was filled with. RenameRef has to keep the same layout.
    std::memcpy(b.data() + imgref_::kOffTexts + 1, path.data(), path.size());
    return b;
}

// Names a reference buffer's file anew (the buffer's length stays).
bool RenameRef(imgref_* r, const std::string& path) {
    auto* b = reinterpret_cast<uint8_t*>(r);
    // The name needs one zero byte before it and at least two after it, hence the 3. When it does
    // not fit, the record is left as it was.
    if (r->length < imgref_::kOffTexts + path.size() + 3) {
        return false;
    }
    // Everything behind the fixed fields is wiped first, since the tail of a longer old name would
    // otherwise remain after the new one.
    std::memset(b + imgref_::kOffTexts, 0, r->length - imgref_::kOffTexts);
    std::memcpy(b + imgref_::kOffTexts + 1, path.data(), path.size());
    return true;
}

// The further parts of ARCHIVE are STEM.001, STEM.002...
std::string Stem(const std::string& archive) {
    const size_t slash = archive.find_last_of('/');
    const size_t dot = archive.find_last_of('.');
    // A dot counts only behind the last slash: "/a.b/disk.arc" gives "/a.b/disk", while
    // "/a.b/disk" has no extension and stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        return archive.substr(0, dot);
    }
    return archive;
}

// What ArchiveCallback needs to name further parts. The first part keeps the name given by the
// user, so the numbering starts at 1.
struct Context {
    std::string stem;
    uint32_t nextPart = 1;
};

// Answers the container's questions without asking the user. The low byte of code selects the
// question, and what arg and result point to depends on it. context is the Context that InitParams
// set.
uint32_t ArchiveCallback(uint32_t code, void* arg, void* context, void* result, void*) {
    auto* ctx = static_cast<Context*>(context);
    switch (code & 0xFF) {
        case kArcCbNextPart:
        case kArcCbNewMedia: {
            // Part numbers end at 999, which keeps the suffix at three digits and well inside its
            // 8 bytes.
            if (ctx == nullptr || arg == nullptr || ctx->nextPart > 999) {
                return kNaNoRoom;
            }
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, ".%03u", ctx->nextPart++);
            // The new name is written into the container's own reference record. With the stem
            // "/d/disk" the successive calls give "/d/disk.001", "/d/disk.002" and so on.
            return RenameRef(static_cast<imgref_*>(arg), ctx->stem + suffix) ? 0 : kNaBadParam;
        }
        // Files created here come from NewFile, so the archive's own writes count towards
        // --cut-after. The pointer is stored even when it is null, and the return code tells the
        // two cases apart.
        case kArcCbCreateFile:
        case kArcCbCreateMediaFile: {
            CNAFile* f = NewFile();
            *static_cast<CNAFile**>(result) = f;
            return f != nullptr ? 0 : kNaOutOfMemory;
        }
        case kArcCbFreeSpace:
            // The largest value means that free space sets no limit here; a full disk shows up as
            // a write that fails.
            static_cast<arcfreespace_*>(arg)->freeBytes = ~uint64_t{0};
            return 0;
        case kArcCbFindPart:
        case kArcCbFindBase:
            // Nobody to ask: a missing part or base is an error.
            return kNaCancelled;
        case kArcCbBadSignature:
            // Damaged data is never accepted silently.
            return 0;
        default:
            return 0;
    }
}

// An archive object with its parameters and the buffers they point into.
struct Archive {
    // params holds raw pointers to ctx and into ref, so an Archive must stay where it is and ref
    // must not be resized once InitParams has run. Members are destroyed in reverse order: arc has
    // to stay last, so that it goes first, while its callback, context and reference still exist.
    Context ctx;
    std::vector<uint8_t> ref;
    archprms_ params{};
    std::unique_ptr<CHDArchive> arc;
};

// Has to run before the archive object is opened or created. Split and level matter when writing;
// OpenForReading simply passes on whatever the options hold.
void InitParams(Archive* a, const std::string& path, const Options& o) {
    a->ctx.stem = Stem(path);
    a->ref = MakeRef(path, kRefKindFirstPart);
    a->params.ref = reinterpret_cast<imgref_*>(a->ref.data());
    // The limit is counted in sectors: a --split of 3145728 gives 6144.
    a->params.partLimit = o.split != 0 ? uint32_t(o.split / kSectorBytes) : archprms_::kNoPartLimit;
    a->params.level = uint8_t(o.level);
    a->params.callback = ArchiveCallback;
    a->params.callbackContext = &a->ctx;
    if (o.hasPassword) {
        // The key was zeroed with params, so a password of fewer bytes is followed by zeros.
        std::memcpy(a->params.key, o.password.data(), o.password.size());
    }
}

// On failure a->arc is set but not open, so callers go no further than its destruction.
uint32_t OpenForReading(Archive* a, const std::string& path, const Options& o) {
    InitParams(a, path, o);
    a->params.readOnly = 1;
    a->arc = std::make_unique<CHDArchive>();
    IMGHDR* copy = nullptr;
    const uint32_t rc = a->arc->OpenArchive(&a->params, &copy, nullptr, nullptr, 1);
    // The open call hands out a header copy that the caller has to free. It is not needed here,
    // and free accepts the null left by a failed call.
    std::free(copy);
    return rc;
}

// Direct access on an archive needs its base ready first.
uint32_t InitDirect(CHDArchive* arc) {
    // Null counts as success. It ends the recursion at the full archive, and it lets callers pass
    // GetBaseArchive() without asking whether there is a base.
    if (arc == nullptr) {
        return 0;
    }
    // The recursion goes down first, so for a full archive with two increments the order is the
    // full one, the first increment, then the second. An error in a base stops everything above
    // it.
    if (uint32_t rc = InitDirect(arc->GetBaseArchive()); rc != 0) {
        return rc;
    }
    return arc->DirectAccessInit();
}

// Returns the source's exact size in bytes, which Create put into the first 8 bytes of the
// variable area, or 0 when the header cannot be read or has no such area.
uint64_t SourceBytes(CHDArchive* arc) {
    IMGHDR* h = nullptr;
    uint64_t n = 0;
    // Both lengths are checked because the 8 bytes must lie inside the variable area and inside
    // the header buffer.
    if (arc->ReadHeader(&h) == 0 && h != nullptr && h->varLength >= 8 &&
        h->headerLength >= IMGHDR::kFixedSize + 8) {
        std::memcpy(&n, reinterpret_cast<uint8_t*>(h) + IMGHDR::kFixedSize, 8);
    }
    std::free(h);
    return n;
}

// The folder of a path, resolved, and its stem: what names a set of parts.
std::string PartsKey(const std::string& path) {
    // The folder alone is resolved, because the file itself may not exist yet. "./disk.img" and
    // "disk.001" give the same key, the current folder's path followed by "/disk", since both
    // belong to one set of parts.
    const std::string stem = Stem(path);
    const size_t slash = stem.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : stem.substr(0, slash + 1);
    char resolved[PATH_MAX];
    // When the folder cannot be resolved, the key is the stem as written, which matches just a
    // path spelled the same way.
    if (::realpath(dir.c_str(), resolved) == nullptr) {
        return stem;
    }
    return std::string(resolved) + "/" +
           (slash == std::string::npos ? stem : stem.substr(slash + 1));
}

// Whether writing an archive at `path` (and its further parts) would write
// over a part file of `base`.
bool WouldOverwrite(CHDArchive* base, const std::string& path) {
    // Two tests are needed. Device and inode find the same file under another name, such as a hard
    // link or a symbolic link. The key finds clashes with further parts: a new "disk.new" beside
    // the base "disk.img" would write its second part to "disk.001", which may be the base's.
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    const std::string key = PartsKey(path);
    for (ArchPart* p = base->Parts() != nullptr ? base->Parts()->m_head : nullptr; p != nullptr;
         p = p->m_next) {
        const char* name = imgRef_GetFileName(p->m_ref);
        if (name == nullptr) {
            continue;
        }
        struct stat st {};
        if (exists && ::stat(name, &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino) {
            return true;
        }
        if (PartsKey(name) == key) {
            return true;
        }
    }
    return false;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Checks all options before touching a file, then opens the source and the base, creates the
// archive, writes it block by block and closes it. The creation must come after the base checks,
// since it can empty existing files.
int Create(int argc, char** argv) {
    Options o;
    if (const char* why = ParseOptions(
            argc, argv, " level split password sign base burn iso-dir winpe entire-disc ", &o)) {
        return Usage(why);
    }
    if (o.positional.size() != 2) {
        return Usage("create takes SOURCE ARCHIVE");
    }
    const std::string& source = o.positional[0];
    const std::string& path = o.positional[1];
    const bool burning = !o.burn.burner.empty();
    if (burning) {
        // A disc's volumes are as large as its pool files.
        if (o.split != 0) {
            return Usage("--split does not go with --burn");
        }
        if (const char* why = OrvArcCheckBurnOptions(o.burn, path)) {
            return Usage(why);
        }
    } else if (!o.burn.isoDir.empty() || !o.burn.winpe.empty() || o.burn.entireDisc) {
        return Usage("--iso-dir, --winpe and --entire-disc go with --burn");
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "orv_arc: %s: %s\n", source.c_str(), std::strerror(errno));
        return int(Fail(kNaOpenFailed));
    }
    uint64_t size = uint64_t(st.st_size);
    // fstat gives no usable size for a block device, so it is taken from the end position. The
    // seek need not be undone, because pread below takes its own offsets.
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        size = end > 0 ? uint64_t(end) : 0;
    }

    // Declared before the new archive, so that it is destroyed after it; the new archive is
    // created with a pointer to this one. The base is opened with the same --password as the new
    // archive.
    Archive base;
    CHDArchive* baseArc = nullptr;
    if (!o.base.empty()) {
        if (uint32_t rc = OpenForReading(&base, o.base, o); rc != 0) {
            ::close(fd);
            return int(Fail(rc));
        }
        // The increment's blocks are compared with the base's: its maps
        // must be complete.
        if (uint32_t rc = InitDirect(base.arc.get()); rc != 0) {
            ::close(fd);
            return int(Fail(rc));
        }
        baseArc = base.arc.get();
        // The new archive's files must not be the base's: creating them
        // would empty the archive the increment is compared with.
        if (WouldOverwrite(baseArc, path)) {
            ::close(fd);
            std::fprintf(stderr, "orv_arc: %s would overwrite a part of the base\n", path.c_str());
            return int(Fail(kNaNotAllowed));
        }
    }

    // The vector owns the header and h is a view of it, so hb must not be resized. Fields not set
    // below stay zero.
    std::vector<uint8_t> hb(kHeaderLength, 0);
    auto* h = reinterpret_cast<IMGHDR*>(hb.data());
    h->engineVersion = kNaLibVersion;
    h->headerLength = kHeaderLength;
    h->creationTime = uint64_t(std::time(nullptr));
    h->sectorsPerBlock = kBlockSectors;
    h->kind = 3;
    h->varLength = kVarLength;
    std::snprintf(reinterpret_cast<char*>(h->comment), sizeof h->comment, "orv_arc");
    h->optionFlags = o.sign ? IMGHDR::kOptSigned : 0;
    // 1 << 9 is 512, so this has to agree with kSectorBytes.
    h->sectorShift = 9;
    // The size is kept in bytes, not sectors, so that Extract can cut off the zeros that pad the
    // last sector and unit.
    std::memcpy(hb.data() + IMGHDR::kFixedSize, &size, 8);

    Archive a;
    InitParams(&a, path, o);
    std::unique_ptr<OrvArcBurn> burn;
    if (burning) {
        // CountWrite is handed over so that the burner's writes can count towards --cut-after as
        // well. Start is given the parameters and therefore has to run before CreateArchive uses
        // them.
        burn = std::make_unique<OrvArcBurn>(o.burn, CountWrite);
        if (uint32_t rc = burn->Start(&a.params); rc != 0) {
            ::close(fd);
            return int(Fail(rc));
        }
    }
    a.arc = std::make_unique<CHDArchive>();
    if (uint32_t rc = a.arc->CreateArchive(&a.params, h, nullptr, baseArc); rc != 0) {
        ::close(fd);
        if (burn) {
            // The archive object is destroyed before Finish is told of the failure, so Finish gets
            // an empty pointer here. Its own result is dropped in favour of the error that came
            // first.
            a.arc.reset();
            burn->Finish(&a.arc, rc);
        }
        return int(Fail(rc));
    }
    // An increment is written through its base, which compares the blocks.
    CHDArchive* writer = baseArc != nullptr ? baseArc : a.arc.get();

    std::vector<uint8_t> data(kBlockBytes);
    uint32_t rc = 0;
    for (uint64_t at = 0; at < size && rc == 0; at += kBlockBytes) {
        // A source of 5000000 bytes makes three blocks, at 0, 2097152 and 4194304, and the last
        // one holds 805696 bytes.
        const size_t want = size_t(std::min<uint64_t>(kBlockBytes, size - at));
        size_t got = 0;
        // pread may return fewer bytes than asked for, so it is repeated. End of file or an error
        // leaves got short, which is reported below, for instance when the source shrank while
        // being read.
        while (got < want) {
            const ssize_t n = ::pread(fd, data.data() + got, want - got, off_t(at + got));
            if (n <= 0) {
                break;
            }
            got += size_t(n);
        }
        if (got != want) {
            rc = kNaIoFailed;
            break;
        }
        // The last sector and unit are padded with zeros.
        const uint32_t sectors = uint32_t((want + kSectorBytes - 1) / kSectorBytes);
        // For the last block of 805696 bytes this gives 1574 sectors and, rounded up again, 197
        // units.
        const uint32_t units = (sectors + kUnitSectors - 1) / kUnitSectors;
        // The buffer is reused, so without this the tail of the last block would still hold data
        // of the block before it, and the zero test and the writer would take it for source data.
        std::memset(data.data() + want, 0, data.size() - want);
        uint8_t bitmap[kBlockUnits / 8] = {};
        for (uint32_t u = 0; u < units; ++u) {
            if (!AllZero(data.data() + size_t(u) * kUnitSectors * kSectorBytes,
                         kUnitSectors * kSectorBytes)) {
                // The lowest bit comes first: unit 10 sets bit 2 of byte 1. A clear bit marks a
                // unit of zeros; the data buffer itself is not packed and keeps such units in
                // place.
                bitmap[u / 8] = uint8_t(bitmap[u / 8] | (1u << (u % 8)));
            }
        }
        imgblk_ b{};
        b.flags = imgblk_::kFlagBitmap | (o.level != 0 ? imgblk_::kFlagCompressed : 0);
        // Positions are in sectors: the block at byte 4194304 starts at sector 8192. units counts
        // the zero units too, as the bitmap tells them apart.
        b.start = at / kSectorBytes;
        b.units = units;
        b.sectorsPerUnit = kUnitSectors;
        uint32_t written = 0;
        rc = writer->SequenceWriteBlock(&b, bitmap, data.data(), &written);
    }
    ::close(fd);
    if (burn) {
        // Finish is called on success and on failure alike. It is given the archive pointer
        // itself, so this path does not reset it, and what it returns replaces the earlier code.
        rc = burn->Finish(&a.arc, rc);
        return rc != 0 ? int(Fail(rc)) : 0;
    }
    if (rc != 0) {
        // The flag has to be set before the reset, because destruction is the moment when the
        // object finishes the archive.
        a.arc->SetErrorFlag();
        a.arc.reset();
        return int(Fail(rc));
    }
    // Destroying the object writes the end block and the header.
    a.arc.reset();
    return 0;
}

// Reads every block in order into `sink` (start sector, bytes, length);
// 0 at the archive's clean end.
template <class Sink>
uint32_t ReadAll(CHDArchive* arc, Sink sink) {
    // An increment can need its base's blocks, so the base is made ready for direct access. The
    // archive itself is read in sequence and is not initialised that way here.
    if (arc->GetBaseArchive() != nullptr) {
        if (uint32_t rc = InitDirect(arc->GetBaseArchive()); rc != 0) {
            return rc;
        }
    }
    std::vector<uint8_t> dest(kBlockBytes);
    for (;;) {
        imgblk_ b{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        // Cleared for each block, so that nothing of the previous one remains where the read
        // writes nothing.
        std::fill(dest.begin(), dest.end(), 0);
        const uint32_t rc = arc->SequenceReadBlock(&b, &bitmap, dest.data(), &units);
        // This code is the one successful way out; any other nonzero code, from the archive or
        // from the sink, is passed to the caller.
        if (rc == kNaEndOfArchive) {
            return 0;
        }
        if (rc != 0) {
            return rc;
        }
        // The product is formed in 64 bits. Blocks made by Create reach at most 8 * 512 * 512 =
        // 2097152 bytes, exactly the buffer's size, and a larger claim is refused before the sink
        // reads from the buffer.
        const uint64_t bytes = uint64_t{b.SectorsPerUnit()} * b.units * kSectorBytes;
        if (bytes > dest.size()) {
            return kNaBadArchive;
        }
        if (uint32_t s = sink(b.Start(), dest.data(), bytes); s != 0) {
            return s;
        }
    }
}

int Extract(int argc, char** argv) {
    Options o;
    if (const char* why = ParseOptions(argc, argv, " password ", &o)) {
        return Usage(why);
    }
    if (o.positional.size() != 2) {
        return Usage("extract takes ARCHIVE OUT");
    }
    const std::string& out = o.positional[1];
    Archive a;
    if (uint32_t rc = OpenForReading(&a, o.positional[0], o); rc != 0) {
        return int(Fail(rc));
    }
    const uint64_t size = SourceBytes(a.arc.get());
    // OUT appears only once the whole archive has read cleanly.
    const std::string tmp = out + ".orv_arc-part";
    std::unique_ptr<CNAFile> f(NewFile());
    if (!f || f->OpenCreateFile(tmp.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        return int(Fail(kNaOpenFailed));
    }
    uint32_t rc = ReadAll(a.arc.get(), [&](uint64_t start, const uint8_t* p, uint64_t n) {
        const uint64_t at = start * kSectorBytes;
        // The last block comes back in whole units and reaches past the source's end. For 5000000
        // bytes it starts at 4194304 with 806912 bytes, of which 805696 are written.
        if (at >= size) {
            return uint32_t{0};
        }
        const uint64_t len = std::min(n, size - at);
        // Blocks of zeros are skipped. The file is newly created, so the gaps read as zeros, and
        // the file can stay sparse where the file system allows it.
        if (AllZero(p, size_t(len))) {
            return uint32_t{0};
        }
        return f->WriteFileEx(p, uint32_t(len), at) == 0 ? uint32_t{0} : kNaIoFailed;
    });
    // Setting the size is needed when the source ends in zeros, since no write then reaches its
    // end. The flush comes before the rename, so that a late write error still keeps OUT from
    // being replaced.
    if (rc == 0 && (f->SetFileSize(size) != 0 || f->Flush() != 0)) {
        rc = kNaIoFailed;
    }
    f->CloseFile();
    f.reset();
    if (rc == 0 && ::rename(tmp.c_str(), out.c_str()) != 0) {
        rc = kNaIoFailed;
    }
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return int(Fail(rc));
    }
    return 0;
}

int Check(int argc, char** argv) {
    Options o;
    if (const char* why = ParseOptions(argc, argv, " password ", &o)) {
        return Usage(why);
    }
    if (o.positional.size() != 1) {
        return Usage("check takes ARCHIVE");
    }
    Archive a;
    uint32_t rc = OpenForReading(&a, o.positional[0], o);
    if (rc == 0) {
        uint64_t blocks = 0;
        // The sink just counts, so the check consists of ReadAll reading each block through to the
        // end. The count is printed after a complete pass alone.
        rc = ReadAll(a.arc.get(), [&](uint64_t, const uint8_t*, uint64_t) {
            ++blocks;
            return uint32_t{0};
        });
        if (rc == 0) {
            std::printf("blocks: %" PRIu64 "\n", blocks);
        }
    }
    return rc != 0 ? int(Fail(rc)) : 0;
}

int Read(int argc, char** argv) {
    Options o;
    if (const char* why = ParseOptions(argc, argv, " password map ", &o)) {
        return Usage(why);
    }
    uint64_t first = 0;
    uint64_t count = 0;
    if (o.positional.size() != 3 || !ParseNumber(o.positional[1].c_str(), &first) ||
        !ParseNumber(o.positional[2].c_str(), &count)) {
        return Usage("read takes ARCHIVE FIRST COUNT");
    }
    Archive a;
    uint32_t rc = OpenForReading(&a, o.positional[0], o);
    if (rc == 0 && !o.map.empty()) {
        // With --map the archive's own fragment map comes from the file instead of
        // DirectAccessInit. The map covers this archive alone, so a base still has to be
        // initialised in the usual way.
        rc = InitDirect(a.arc->GetBaseArchive());
        std::unique_ptr<CNAFile> f(NewFile());
        if (rc == 0 && (!f || f->OpenCreateFile(o.map.c_str(), kNaOpenExisting, kNaRead, 0) != 0)) {
            rc = kNaOpenFailed;
        }
        if (rc == 0) {
            rc = a.arc->DirectAccessLoadPFM(f.get());
        }
        // Loading can return 0 without leaving the archive ready, so readiness is asked for
        // separately before any sector is read.
        if (rc == 0 && !a.arc->IsDirectAccessReady()) {
            rc = kNaBadArchive;
        }
    } else if (rc == 0) {
        rc = InitDirect(a.arc.get());
    }
    std::vector<uint8_t> buf(kBlockBytes);
    while (rc == 0 && count > 0) {
        // Reads go in pieces of at most one buffer: a COUNT of 10000 becomes 4096, 4096 and 1808
        // sectors. A COUNT of 0 succeeds with no output.
        const uint32_t n = uint32_t(std::min<uint64_t>(count, kBlockSectors));
        std::fill(buf.begin(), buf.end(), 0);
        uint32_t done = 0;
        rc = a.arc->ReadWriteSectorsFull(0, first, n, buf.data(), &done);
        if (rc == 0 && std::fwrite(buf.data(), kSectorBytes, n, stdout) != n) {
            rc = kNaIoFailed;
        }
        first += n;
        count -= n;
    }
    // stdout is buffered, so an error in writing the last bytes may not show until this flush.
    if (rc == 0 && std::fflush(stdout) != 0) {
        rc = kNaIoFailed;
    }
    return rc != 0 ? int(Fail(rc)) : 0;
}

int Map(int argc, char** argv) {
    Options o;
    if (const char* why = ParseOptions(argc, argv, " password ", &o)) {
        return Usage(why);
    }
    if (o.positional.size() != 2) {
        return Usage("map takes ARCHIVE FILE");
    }
    Archive a;
    uint32_t rc = OpenForReading(&a, o.positional[0], o);
    if (rc == 0) {
        rc = InitDirect(a.arc.get());
    }
    if (rc != 0) {
        return int(Fail(rc));
    }
    const std::string& out = o.positional[1];
    const std::string tmp = out + ".orv_arc-part";
    std::unique_ptr<CNAFile> f(NewFile());
    if (!f || f->OpenCreateFile(tmp.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        return int(Fail(kNaOpenFailed));
    }
    // Writes the file that "read --map" takes. As in Extract, it goes to a temporary name first,
    // so a failure leaves an existing FILE untouched.
    rc = a.arc->DirectAccessSavePFM(f.get());
    if (rc == 0 && f->Flush() != 0) {
        rc = kNaIoFailed;
    }
    f->CloseFile();
    f.reset();
    if (rc == 0 && ::rename(tmp.c_str(), out.c_str()) != 0) {
        rc = kNaIoFailed;
    }
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return int(Fail(rc));
    }
    return 0;
}

int Info(int argc, char** argv) {
    Options o;
    if (const char* why = ParseOptions(argc, argv, " password ", &o)) {
        return Usage(why);
    }
    if (o.positional.size() != 1) {
        return Usage("info takes ARCHIVE");
    }
    Archive a;
    uint32_t rc = OpenForReading(&a, o.positional[0], o);
    if (rc == 0) {
        rc = InitDirect(a.arc.get());
    }
    if (rc != 0) {
        return int(Fail(rc));
    }
    CHDArchive* arc = a.arc.get();
    // This header belongs to the archive object and must not be freed, unlike the copy that
    // SourceBytes reads and frees for itself.
    const IMGHDR* h = arc->GetHeader();
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    std::printf("version: 0x%X\n", h->version);
    std::printf("guid: %016" PRIx64 "\n", uint64_t(h->guid));
    std::printf("increment: %s\n", yes((h->archFlags & IMGHDR::kArcFlagIncrement) != 0));
    std::printf("base guid: %016" PRIx64 "\n", uint64_t(h->baseGuid));
    std::printf("encrypted: %s\n", yes((h->archFlags & IMGHDR::kArcFlagEncrypted) != 0));
    std::printf("signed: %s\n", yes((h->optionFlags & IMGHDR::kOptSigned) != 0));
    std::printf("level: %u\n", unsigned(h->level));
    std::printf("sectors per block: %u\n", h->sectorsPerBlock);
    std::printf("sector size: %u\n", arc->SectorSize());
    std::printf("source bytes: %" PRIu64 "\n", SourceBytes(arc));
    std::printf("parts: %u\n", arc->GetOverallArchiveFiles());
    std::printf("size: %" PRIu64 "\n", arc->GetOverallArchiveSize());
    for (ArchPart* p = arc->Parts() != nullptr ? arc->Parts()->m_head : nullptr; p != nullptr;
         p = p->m_next) {
        const char* name = imgRef_GetFileName(p->m_ref);
        // A part with no open file cannot be asked for its size, so its m_position is printed
        // instead.
        const uint64_t bytes = p->m_file != nullptr ? p->m_file->GetFileSize() : p->m_position;
        std::printf("part: %s %" PRIu64 "\n", name != nullptr ? name : "?", bytes);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    // Accepted only in front of the command, since the commands' own parsers do not know it. It
    // must be read before any file is made, because NewFile chooses the kind of file by it.
    if (i < argc && std::strcmp(argv[i], "--cut-after") == 0) {
        // 0 is refused because a g_cutAfter of 0 means that no cut is wanted.
        if (i + 1 >= argc || !ParseNumber(argv[i + 1], &g_cutAfter) || g_cutAfter == 0) {
            return Usage("--cut-after takes a number of writes above 0");
        }
        i += 2;
    }
    if (i >= argc) {
        return Usage("no command");
    }
    const std::string command = argv[i];
    // For "orv_arc --cut-after 5 map A F" argc is 6 and i is 3, so n is 2 and rest starts at A.
    const int n = argc - i - 1;
    char** rest = argv + i + 1;
    if (command == "create") {
        return Create(n, rest);
    }
    if (command == "extract") {
        return Extract(n, rest);
    }
    if (command == "read") {
        return Read(n, rest);
    }
    if (command == "map") {
        return Map(n, rest);
    }
    if (command == "info") {
        return Info(n, rest);
    }
    if (command == "check") {
        return Check(n, rest);
    }
    if (command == "winpe") {
        return OrvArcWinpe(n, rest);
    }
    if (command == "vbf") {
        return OrvArcVbf(n, rest);
    }
    if (command == "link") {
        // This command takes the write limit as an argument of its own.
        return OrvArcLink(n, rest, g_cutAfter);
    }
    if (command == "ls" || command == "cat") {
        // One function serves both commands and is told by name which of them was given.
        return OrvArcLs(command.c_str(), n, rest);
    }
    if (command == "backup") {
        return OrvArcBackup(n, rest);
    }
    if (command == "restore") {
        return OrvArcRestore(n, rest);
    }
    if (command == "verify") {
        return OrvArcVerify(n, rest);
    }
    if (command == "restore-check") {
        return OrvArcRestoreCheck(n, rest);
    }
    if (command == "predict") {
        return OrvArcPredict(n, rest);
    }
    if (command == "delete") {
        return OrvArcDelete(n, rest);
    }
    if (command == "chain" || command == "deps") {
        return command == "chain" ? OrvArcChain(n, rest) : OrvArcDeps(n, rest);
    }
    if (command == "merge" || command == "rearrange") {
        return command == "merge" ? OrvArcMerge(n, rest) : OrvArcRearrange(n, rest);
    }
    if (command == "vol" || command == "rmdir") {
        return command == "vol" ? OrvArcVol(n, rest) : OrvArcRmdir(n, rest);
    }
    if (command == "index-dump") {
        // Unlike the others, this one gets the command's name as its first argument, in the manner
        // of a main function, hence n + 1 and argv + i.
        return OrvArcIndexDump(n + 1, argv + i);
    }
    return Usage("unknown command");
}
