/*
 * Finds files on a volume or on the host through one interface, and works out which Windows a
 * folder holds from the version resource of its system files. CheckContainWindows takes one folder
 * or each folder in the root of a partition and passes it to ProbeWindowsDir. That picks a system
 * file, has GetFileVersion read its PE or NE version, and packs family, edition and service pack
 * into 16 bits, from which the presence word is built. Reads inside an image go through
 * BoundedFile, so damaged offsets end in a failure. A handle started by BI_EnumFiles must go to
 * BI_CloseEnumFiles with the same volume argument.
 */
#include "ntsearch_bootfiles.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/string.h"
#include "nt_searcher.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr size_t kPathMax = 1024;
constexpr uint64_t kSecondsTo1970 = 11644473600ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrReparse = 0x400;
constexpr uint32_t kResourceVersion = 16;
constexpr uint32_t kSubdirectory = 0x80000000u;
// In an NE image an integer type number has its top bit set: 0x8010 is 0x8000 plus 16, the same
// type as kResourceVersion in a PE image.
constexpr uint16_t kNeVersionType = 0x8010;
constexpr size_t kMaxCandidateName = 1002;

// Ticks are 100 ns units counted from 1601. 116444736010000000 ticks are 11644473601 seconds,
// which gives 1; zero and any time up to 1970 give 0 instead of wrapping around.
uint64_t UnixSeconds(uint64_t ticks) {
    const uint64_t s = ticks / kTicksPerSecond;
    return s > kSecondsTo1970 ? s - kSecondsTo1970 : 0;
}

// MatchMask answers 0 for a match. Without the string manager nothing matches.
bool MatchesMask(const char* name, const char* mask) {
    auto* sm = static_cast<api::IStringManager*>(VOZD_GetInterface(api::kSvcStringManager));
    return sm != nullptr && sm->MatchMask(api::kStrUtf8, name, mask, false) == 0;
}

void FromVolume(const VOZD::FileInfo& fi, tbi_FindData& info) {
    info.flags = uint8_t(((fi.attributes & kAttrDirectory) ? kBiDirectory : 0) |
                         ((fi.attributes & kAttrHidden) ? kBiHidden : 0) |
                         ((fi.attributes & kAttrReparse) ? kBiReparse : 0));
    info.objectId = fi.objectId;
    info.size = fi.dataSize;
    info.creationTime = UnixSeconds(fi.creationTime);
    info.accessTime = UnixSeconds(fi.accessTime);
    info.writeTime = UnixSeconds(fi.writeTime);
    size_t n = sizeof fi.name;
    // The stated length is trusted only for name kind 1 and only if it is smaller than the field;
    // otherwise the whole field is taken. The cut below leaves room for the terminator.
    if (fi.nameKind == 1 && fi.nameLength < n) {
        n = fi.nameLength;
    }
    n = std::min(n, sizeof info.name - 1);
    std::memcpy(info.name, fi.name, n);
    info.name[n] = '\0';
}

bool FromHost(const std::string& path, tbi_FindData& info) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    struct stat link {};
    // stat follows a link, so size and times are those of its target; lstat is asked only whether
    // the name itself is a link. A link to a folder therefore carries both flags.
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    info.flags = uint8_t((S_ISDIR(st.st_mode) ? kBiDirectory : 0) | (isLink ? kBiReparse : 0));
    info.objectId = st.st_ino;
    info.size = uint64_t(st.st_size);
    info.creationTime = uint64_t(st.st_ctime);
    info.accessTime = uint64_t(st.st_atime);
    info.writeTime = uint64_t(st.st_mtime);
    return true;
}

void CopyName(char* out, const char* text) {
    // strncpy writes no terminator when the text fills the limit, so the last byte is set by hand.
    std::strncpy(out, text, kPathMax - 1);
    out[kPathMax - 1] = '\0';
}

bool EnumHost(void** handle, tbi_FindData& info, const char* path, bool isDirectory,
              bool continuation) {
    if (path[0] == '\0' && !continuation) {
        return false;
    }
    std::string dir = path;
    std::string mask;
    // A path not named as a folder is split into folder and mask: "/a/b.txt" searches "/a" for
    // "b.txt", and "/b" searches "/". Even a plain name is thus found by reading the folder and
    // matching. The split is redone on each call, so a walk must pass the same path every time.
    if (!isDirectory) {
        if (const char* slash = CModelRoot::GetSlashBeforeFileName(path)) {
            dir.assign(path, size_t(slash - path));
            if (dir.empty()) {
                dir = "/";
            }
            mask = slash + 1;
        }
    }
    // A continued walk takes up the stream where it stood, as the DIR itself keeps the position.
    DIR* d = continuation ? static_cast<DIR*>(*handle) : ::opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    // A new stream is ours to close until it is handed out.
    const auto drop = [&] {
        // When a continued walk runs out, its stream stays open: the caller still holds the handle
        // and closes it through BI_CloseEnumFiles.
        if (!continuation) {
            ::closedir(d);
        }
    };
    std::string entry;
    bool read = false;
    if (!mask.empty()) {
        while (dirent* e = ::readdir(d)) {
            if (MatchesMask(e->d_name, mask.c_str())) {
                entry = e->d_name;
                read = true;
                break;
            }
        }
        if (!read) {
            drop();
            return false;
        }
    } else if (handle != nullptr) {
        // Without a mask each entry is handed out as it comes, "." and ".." included, so the
        // caller has to skip those.
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            drop();
            return false;
        }
        entry = e->d_name;
        read = true;
    }
    // The root is treated apart so that the path does not begin with two slashes. If no entry was
    // read, the folder itself is what gets described.
    const std::string full = read ? (dir == "/" ? "/" : dir + "/") + entry : dir;
    CopyName(info.name, read ? entry.c_str() : path);
    if (!continuation) {
        // The stream is handed over before the entry is examined. If FromHost then fails, the
        // handle already belongs to the caller and must still be closed.
        if (handle != nullptr) {
            *handle = d;
        } else {
            ::closedir(d);
        }
    }
    return FromHost(full, info);
}

// Reads of a file bounded by its known size: a position or length that
// reaches past the end fails, and so does every 64-bit sum that would.
class BoundedFile {
public:
    BoundedFile(CNAFile* file, uint64_t size) : m_file(file), m_size(size) {}
    bool Read(uint64_t position, void* buffer, uint32_t length) {
        // The position is tested first, so the subtraction cannot wrap. With size 100, position 90
        // and length 20, 20 exceeds the 10 bytes left and the read fails; adding position and
        // length instead could overflow.
        if (position > m_size || length > m_size - position) {
            return false;
        }
        return m_file->ReadFileEx(buffer, length, position) == 0;
    }

private:
    // Borrowed, not owned: the file must stay open for as long as this object is in use.
    CNAFile* m_file;
    uint64_t m_size;
};

struct FileDeleter {
    void operator()(CNAFile* f) const { delete f; }
};

// The resource directory at `at`: the offset word of its first ID entry
// whose name is `wanted` (any name for `anyName`); false when there is none.
bool FindResourceEntry(BoundedFile& f, uint64_t at, uint32_t wanted, bool anyName,
                       uint32_t* offset) {
    uint8_t dir[16];
    if (!f.Read(at, dir, sizeof dir)) {
        return false;
    }
    const uint16_t named = base::LoadLe16(dir + 12);
    const uint16_t ids = base::LoadLe16(dir + 14);
    // The 16-byte directory header is followed by the named entries and then the ID entries, 8
    // bytes each. With the directory at 0x400 and two named entries, the first ID entry lies at
    // 0x420.
    const uint64_t first = at + 16 + 8 * uint64_t(named);
    for (uint32_t i = 0; i < ids; ++i) {
        uint8_t entry[8];
        if (!f.Read(first + 8 * uint64_t(i), entry, sizeof entry)) {
            return false;
        }
        if (anyName || base::LoadLe32(entry) == wanted) {
            *offset = base::LoadLe32(entry + 4);
            return true;
        }
    }
    return false;
}

// Walks from the PE header through the section table to the resource section, and down its tree to
// the fixed version block. The three outputs are written only once every check has passed.
bool PeVersion(BoundedFile& f, uint64_t header, uint32_t* high, uint32_t* low, uint16_t* machine) {
    uint8_t pe[24];
    if (!f.Read(header, pe, sizeof pe)) {
        return false;
    }
    const uint16_t sections = base::LoadLe16(pe + 6);
    // The section table follows the 4-byte signature, the 20-byte file header and an optional
    // header of stated size. A header at 0x80 with an optional header of 0xE0 bytes puts the table
    // at 0x178.
    const uint64_t table = header + 24 + base::LoadLe16(pe + 20);
    bool found = false;
    uint32_t virtualAddress = 0;
    uint32_t rawSize = 0;
    uint64_t raw = 0;
    for (uint32_t i = 0; i < sections && !found; ++i) {
        uint8_t s[40];
        if (!f.Read(table + 40 * uint64_t(i), s, sizeof s)) {
            return false;
        }
        // A section name of eight characters has no terminator, so the ninth byte supplies one for
        // strcasecmp.
        char name[9] = {};
        std::memcpy(name, s, 8);
        if (strcasecmp(name, ".rsrc") == 0) {
            found = true;
            virtualAddress = base::LoadLe32(s + 12);
            rawSize = base::LoadLe32(s + 16);
            raw = base::LoadLe32(s + 20);
        }
    }
    uint32_t offset = 0;
    // The tree has three levels: type 16, name 1, then whichever language comes first. The first
    // two must lead to a subdirectory and the last to a data entry. The order of the conditions
    // matters, since each lookup starts from the offset the one before it stored, counted from the
    // start of the section.
    if (!found || rawSize < 16 || !FindResourceEntry(f, raw, kResourceVersion, false, &offset) ||
        !(offset & kSubdirectory) ||
        !FindResourceEntry(f, raw + (offset & ~kSubdirectory), 1, false, &offset) ||
        !(offset & kSubdirectory) ||
        !FindResourceEntry(f, raw + (offset & ~kSubdirectory), 0, true, &offset) ||
        (offset & kSubdirectory)) {
        return false;
    }
    uint8_t data[16];
    if (!f.Read(raw + offset, data, sizeof data)) {
        return false;
    }
    const uint32_t address = base::LoadLe32(data);
    // The data entry gives a virtual address, not a file position. Address 0x50A0 in a section at
    // 0x5000 with raw data at 0x3C00 is read at 0x3CA0. An address below the section is refused
    // because the difference would wrap.
    if (base::LoadLe32(data + 4) < 92 || address < virtualAddress) {
        return false;
    }
    // The block is a 6-byte header, the 32-byte UTF-16 key and 2 bytes of padding, then 52 bytes
    // of fixed version data: 92 in all. The signature is therefore at 40 and the two file version
    // words at 48 and 52.
    uint8_t block[92];
    if (!f.Read(raw + (address - virtualAddress), block, sizeof block) ||
        base::LoadLe16(block) < 92 || base::LoadLe16(block + 2) < 52 ||
        base::LoadLe16(block + 4) != 0 || base::LoadLe32(block + 40) != kFixedSignature) {
        return false;
    }
    *high = base::LoadLe32(block + 48);
    *low = base::LoadLe32(block + 52);
    *machine = base::LoadLe16(pe + 4);
    return true;
}

bool NeVersion(BoundedFile& f, uint64_t header, uint32_t* high, uint32_t* low) {
    uint8_t ne[64];
    if (!f.Read(header, ne, sizeof ne) || ne[0] != 'N' || ne[1] != 'E') {
        return false;
    }
    // The offset of the resource table counts from the NE header, not from the start of the file.
    const uint64_t table = header + base::LoadLe16(ne + 36);
    uint8_t word[2];
    if (!f.Read(table, word, sizeof word)) {
        return false;
    }
    // Resource positions are stored as units to be shifted left: 0x120 with shift 4 is 0x1200. The
    // mask limits the shift to 31, so a damaged value cannot shift past the 64-bit width.
    const uint32_t shift = base::LoadLe16(word) & 31;
    // Each type record moves the walk forward, so it ends at the file's end.
    for (uint64_t at = table + 2;;) {
        uint8_t type[8];
        if (!f.Read(at, type, sizeof type)) {
            return false;
        }
        const uint16_t id = base::LoadLe16(type);
        const uint16_t count = base::LoadLe16(type + 2);
        if (id == 0) {
            return false;
        }
        if (id == kNeVersionType && count != 0) {
            uint8_t name[12];
            if (!f.Read(at + 8, name, sizeof name)) {
                return false;
            }
            // Here the key is 16 plain bytes after a 4-byte header, so the fixed data starts at 20
            // and the version words are at 28 and 32.
            uint8_t block[72];
            const uint64_t position = uint64_t(base::LoadLe16(name)) << shift;
            if (!f.Read(position, block, sizeof block) || base::LoadLe16(block) < 72 ||
                base::LoadLe16(block + 2) < 52 || base::LoadLe32(block + 20) != kFixedSignature) {
                return false;
            }
            *high = base::LoadLe32(block + 28);
            *low = base::LoadLe32(block + 32);
            return true;
        }
        // A type record is 8 bytes plus 12 for each of its resources, so a type with three
        // resources moves the walk on by 44 bytes.
        at += 8 + 12 * uint64_t(count);
    }
}

bool Exists(api::IDeviceRWBlock* volume, const std::string& path, tbi_FindData* out = nullptr) {
    // The result goes into a local first, so the caller's data is left untouched when the file is
    // not found.
    tbi_FindData info;
    const bool found = BI_EnumFiles(volume, nullptr, info, path.c_str(), nullptr, false, nullptr);
    if (found && out != nullptr) {
        *out = info;
    }
    return found;
}

// Service-pack thresholds of the low version word, ascending.
struct ServicePacks {
    uint8_t family;
    bool win9x;
    // Unused places at the end are zero and are skipped when levels are counted.
    uint32_t levels[6];
};
// Family 0x40 occurs twice, once for the 9x line and once for NT, so a row is found by family and
// win9x together.
constexpr ServicePacks kServicePacks[] = {
    {0x40, true, {0x457}},
    {0x41, true, {0x8AE}},
    {0x35, false, {0x4210001, 0x4210003, 0x4210004, 0x4210005, 0x4210006}},
    {0x40, false, {0x5650001, 0x5650003, 0x5650004, 0x5650085, 0x56500CC, 0x565014F}},
    {0x50, false, {0x8930654, 0x8930B87, 0x893153E, 0x8931A3D}},
    {0x51, false, {0xA280452, 0xA280884}},
    {0x52, false, {0xECE0726}},
};

// The high version word holds the major number above the minor one, and the family code packs both
// into one byte: 0x60001 becomes 0x61 and 0x4005A, version 4.90, becomes 0x49. Version 6.4 shares
// 0x64 with version 10. An unknown version gives 0.
uint8_t FamilyOf(uint32_t high, bool win9x) {
    if (win9x) {
        switch (high) {
            case 0x4005A:
                return 0x49;
            case 0x4000A:
                return 0x41;
            case 0x40000:
                return 0x40;
            default:
                return 0;
        }
    }
    switch (high) {
        case 0x30033:
            return 0x35;
        case 0x40000:
            return 0x40;
        case 0x50000:
            return 0x50;
        case 0x50001:
            return 0x51;
        case 0x50002:
            return 0x52;
        case 0x60000:
        case 0x60001:
        case 0x60002:
        case 0x60003:
            return uint8_t(0x60 + (high - 0x60000));
        case 0x60004:
        case 0xA0000:
            return 0x64;
        default:
            return 0;
    }
}

// The service pack is the number of thresholds that the low word has reached. For family 0x50 a
// low word of 0x893153E reaches the first three, which gives 3. A family without a row gives 0.
uint8_t ServicePackOf(uint8_t family, bool win9x, uint32_t low) {
    for (const ServicePacks& s : kServicePacks) {
        if (s.family != family || s.win9x != win9x) {
            continue;
        }
        uint8_t level = 0;
        for (uint32_t v : s.levels) {
            if (v != 0 && v <= low) {
                ++level;
            }
        }
        return level;
    }
    return 0;
}

// The family code of the presence word for an installation's family.
uint8_t PresenceCode(uint8_t family, bool win9x) {
    // The 9x line is settled first because 0x40 would otherwise read as NT 4. An unknown 9x family
    // gives 0, while an unknown NT family still counts as some other NT.
    if (win9x) {
        return family == 0x49 ? kWinMe : family == 0x40 || family == 0x41 ? kWin95or98 : 0;
    }
    switch (family) {
        case 0x40:
            return kWinNt4;
        case 0x50:
            return kWin2000;
        case 0x51:
            return kWinXp;
        case 0x52:
            return kWin2003;
        case 0x60:
            return kWinVista;
        case 0x61:
            return kWin7;
        case 0x62:
            return kWin8;
        case 0x63:
            return kWin81;
        case 0x64:
            return kWin10;
        default:
            return kWinOtherNt;
    }
}

// Maps the machine field of the PE header: x86, x64 and Itanium in that order. Any other value
// adds no bits, and neither does the 0 reported for the 9x line.
WINVER_FLAGS ProcessorBits(uint16_t machine) {
    switch (machine) {
        case 0x14C:
            return 0x1000000;
        case 0x8664:
            return 0x2040000;
        case 0x200:
            return 0x3040000;
        default:
            return 0;
    }
}

}  // namespace

// The handle selects the mode. A null handle looks up one object, a handle pointing to null starts
// a walk, and one already set continues it. In a walk, false means the end or an error, and the
// handle stays with the caller.
bool BI_EnumFiles(api::IDeviceRWBlock* volume, void** handle, tbi_FindData& info, const char* path,
                  const _NetCredentials*, bool isDirectory, unsigned*) {
    std::memset(&info, 0, sizeof info);
    const bool continuation = handle != nullptr && *handle != nullptr;
    char p[kPathMax + 2] = {};
    if (path != nullptr) {
        std::strncpy(p, path, kPathMax - 1);
    }
    size_t n = std::strlen(p);
    if (n > 0 && (p[n - 1] == '/' || p[n - 1] == '\\')) {
        p[--n] = '\0';
    }
    // A walk of a folder matches everything in it; a host folder named as
    // such is walked as it is.
    if (handle != nullptr && std::strchr(p, '*') == nullptr &&
        (volume != nullptr || !isDirectory)) {
        std::memcpy(p + n, "/*", 3);
    }
    if (volume == nullptr) {
        return EnumHost(handle, info, p, isDirectory, continuation);
    }
    VOZD::FileInfo fi{};
    api::Result r;
    if (continuation) {
        r = VOZDFindNext(p, static_cast<VOZDFindHandle*>(*handle), &fi);
    } else if (handle != nullptr || std::strchr(p, '*') != nullptr) {
        VOZDFindHandle* search = nullptr;
        r = VOZDFindFirst(volume, p, &fi, &search);
        if (r == api::kOk && search != nullptr) {
            // A mask without a handle asks for the first match only, so the search is closed at
            // once; nobody else could close it.
            if (handle != nullptr) {
                *handle = search;
            } else {
                VOZDFindClose(search);
            }
        }
    } else {
        r = VOZDGetObjInfo(volume, p, &fi);
    }
    if (r != api::kOk) {
        return false;
    }
    FromVolume(fi, info);
    return true;
}

// The volume decides what the handle is: a volume search, or a host directory stream when the
// volume is null. Passing a different volume argument than the walk used would close it as the
// wrong type. A null handle is accepted and gives 0.
uint32_t BI_CloseEnumFiles(api::IDeviceRWBlock* volume, void* handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (volume != nullptr) {
        return VOZDFindClose(static_cast<VOZDFindHandle*>(handle));
    }
    return ::closedir(static_cast<DIR*>(handle)) == 0 ? 0 : 1;
}

// Returns 0 on success and 1 on any failure, in which case both version words are left as they
// were. The machine is set only for a PE image, so the caller has to initialise it. The size in
// info bounds every read, so info must come from a lookup of this same path.
uint32_t CBootIniMan::GetFileVersion(api::IDeviceRWBlock* volume, const char* path,
                                     const tbi_FindData& info, uint32_t& versionHigh,
                                     uint32_t& versionLow, uint16_t& machine) {
    if (volume == nullptr || path == nullptr || info.size < 64) {
        return 1;
    }
    std::unique_ptr<CNAFile, FileDeleter> file(CreateVozdFile(volume));
    if (file == nullptr || file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        return 1;
    }
    BoundedFile f(file.get(), info.size);
    uint8_t dos[64];
    // The header size at offset 8 counts 16-byte paragraphs. Four of them are the 64 bytes needed
    // for the header to reach the word at 60, which locates the PE or NE header.
    if (!f.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z' ||
        base::LoadLe16(dos + 8) < 4) {
        return 1;
    }
    const uint64_t header = base::LoadLe32(dos + 60);
    uint8_t sig[4];
    if (!f.Read(header, sig, sizeof sig)) {
        return 1;
    }
    uint32_t high = 0;
    uint32_t low = 0;
    uint16_t m = 0;
    if (std::memcmp(sig, "PE\0\0", 4) == 0) {
        if (!PeVersion(f, header, &high, &low, &m)) {
            return 1;
        }
        machine = m;
    } else if (!NeVersion(f, header, &high, &low)) {
        return 1;
    }
    versionHigh = high;
    versionLow = low;
    return 0;
}

bool CBootIniMan::ProbeWindowsDir(api::IDeviceRWBlock* volume, const char* dir, uint32_t diskNumber,
                                  uint32_t partNumber, uint16_t* version, uint16_t* machine,
                                  bool* win9x) {
    const std::string base = dir != nullptr ? dir : "";
    bool nine = false;
    tbi_FindData kernel;
    std::string path = base + "/SYSTEM32/NTOSKRNL.EXE";
    if (Exists(volume, path, &kernel)) {
        // If the kernel's name is a reparse point, the version is taken from WINLOAD.EXE instead,
        // and without that file the folder does not count as Windows.
        if (kernel.flags & kBiReparse) {
            path = base + "/SYSTEM32/WINLOAD.EXE";
            if (!Exists(volume, path, &kernel)) {
                return false;
            }
        }
    } else {
        // USER.EXE is looked at only when there is no NT kernel, and finding it marks the folder
        // as the 9x line.
        path = base + "/SYSTEM/USER.EXE";
        if (!Exists(volume, path, &kernel)) {
            return false;
        }
        nine = true;
    }
    uint32_t high = 0;
    uint32_t low = 0;
    uint16_t m = 0;
    if (CBootIniMan::GetFileVersion(volume, path.c_str(), kernel, high, low, m) != 0) {
        return false;
    }
    const uint8_t family = FamilyOf(high, nine);
    const uint8_t pack = ServicePackOf(family, nine, low);
    // Edition is the middle part of the version word: family in the high byte, edition in bits 4
    // to 7, service pack in the low four. Family 0x51 with edition 2 and pack 2 gives 0x5122.
    // CheckContainWindows takes edition 3 as a server.
    uint8_t edition = 2;
    const auto found = [&](const char* name) {
        if (!Exists(volume, base + name)) {
            return false;
        }
        logprintf("\nBI: Hard Disk %u, Partition %u, found file %s\n", diskNumber, partNumber,
                  name);
        return true;
    };
    if (nine) {
        edition = 15;
    } else if (family <= 0x52) {
        if (found("/SYSTEM32/LLSMGR.EXE")) {
            edition = 3;
        } else if (family == 0x51) {
            edition = Exists(volume, base + "/SYSTEM32/SECPOL.MSC") ? 2 : 1;
        }
    } else if (found("/SYSTEM32/DCGPOFIX.EXE") || found("/SYSTEM32/TSECIMP.EXE")) {
        edition = 3;
    }
    *version = uint16_t(family << 8 | edition << 4 | pack);
    *machine = nine ? 0 : m;
    *win9x = nine;
    return true;
}

// Returns 0 if the partition could not be examined, and a word with kWinChecked otherwise, even
// when no Windows was found. Callers can so tell "none here" from "not looked at".
WINVER_FLAGS CheckContainWindows(CPartition* partition, const char* dir) {
    if (partition == nullptr || partition->IsFreeSpace() || partition->IsExtended() ||
        !partition->IsFormatted() || !(partition->IsNTFS() || partition->IsFAT())) {
        return 0;
    }
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(1, 0);
    if (block == nullptr) {
        return 0;
    }
    VOZD::CVOZD* mounted = nullptr;
    // A volume that does not open this way does not stop the probing; null only records that there
    // is nothing to close later.
    if (VOZDOpenVolume(block, &mounted) != api::kOk) {
        mounted = nullptr;
    }
    const uint32_t diskNumber = partition->GetDiskNumber();
    const uint32_t partNumber = partition->GetPartNumber();
    WINVER_FLAGS best = 0;
    const auto probe = [&](const std::string& folder) {
        uint16_t version = 0;
        uint16_t machine = 0;
        bool nine = false;
        if (!CBootIniMan::ProbeWindowsDir(block, folder.c_str(), diskNumber, partNumber, &version,
                                          &machine, &nine)) {
            return;
        }
        const uint8_t family = uint8_t(version >> 8);
        WINVER_FLAGS word = ProcessorBits(machine) | PresenceCode(family, nine);
        // Shifting by 4 and masking picks out the edition: 0x5232 gives 3, a server.
        if (!nine && (version >> 4 & 0xF) == 3) {
            word |= kWinServer;
        }
        // Only the version bits are compared, but the whole word is taken over, so processor and
        // server bits belong to the same installation as the version. Between equal versions the
        // first one found stays.
        if ((word & kWinVersionMask) > (best & kWinVersionMask)) {
            best = word;
        }
    };
    if (dir != nullptr && dir[0] != '\0') {
        probe(dir);
    } else {
        void* handle = nullptr;
        tbi_FindData entry;
        while (BI_EnumFiles(block, &handle, entry, "", nullptr, false, nullptr)) {
            if (!(entry.flags & kBiDirectory) || std::strcmp(entry.name, ".") == 0 ||
                std::strcmp(entry.name, "..") == 0 || strcasecmp(entry.name, "MININT") == 0 ||
                std::strlen(entry.name) >= kMaxCandidateName) {
                continue;
            }
            probe(std::string("/") + entry.name);
        }
        // The handle is still null if the walk never started, which the closing call accepts.
        BI_CloseEnumFiles(block, handle);
    }
    // The store flag is added after all folders have been compared, so it describes the partition
    // and not one installation.
    if (NTSearcher::DoesPartHasObj(partition, kBootObjBcd) ||
        NTSearcher::DoesPartHasObj(partition, kBootObjEfiBcd)) {
        best |= kWinHasBcd;
    }
    // The opened volume rests on the block, so it is closed before the block is released.
    if (mounted != nullptr) {
        VOZDCloseVolume(mounted);
    }
    partition->ReleaseVolumeRWBlock();
    return best | kWinChecked;
}
