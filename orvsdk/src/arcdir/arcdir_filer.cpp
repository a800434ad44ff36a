#include "arcdir_filer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "zodure/zodure.h"

namespace ArchiveDirectory {

namespace {

constexpr const char* kDefaultName = "archive.dir";
constexpr const char* kSearchDefault = "search://archive_db";

bool HasPrefix(const char* text, const char* prefix) {
    return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Converts with no output buffer, just for the sign of the result.
bool IsUtf8(const char* text) {
    return utf8stoutf16s(nullptr, text, 0) >= 0;
}

// Copies into a fixed buffer; false when it does not fit.
bool Put(char* out, size_t size, const std::string& text) {
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// i counts 32-bit words, not bytes: i = 2 reads bytes 8 to 11, lowest byte first.
uint32_t Word(const uint8_t* bytes, int i) {
    return rec::LoadLe32(bytes + 4 * i);
}

bool AllZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

CComputer* Computer() {
    CModelRoot* man = CModelRoot::FirstRoot();
    if (man == nullptr) {
        return nullptr;
    }
    CComputer* comp = man->GetComputer();
    return CComputer::Valid(comp) ? comp : nullptr;
}

// Calls fn for each valid disk, or not at all without a computer object. fn cannot stop the walk,
// so one looking for a single disk has to ignore the calls after its hit.
template <class Fn>
void ForEachDisk(Fn fn) {
    CComputer* comp = Computer();
    if (comp == nullptr) {
        return;
    }
    for (CBaseObj* o = comp->GetNextObj(nullptr); o; o = comp->GetNextObj(o)) {
        if (CDisk::Valid(o)) {
            fn(static_cast<CDisk*>(o));
        }
    }
}

// The partition a "vozd://" identifier names.
CPartition* FindPartition(const ObjID_tag& id) {
    CPartition* found = nullptr;
    ForEachDisk([&](CDisk* disk) {
        if (found != nullptr || disk->GetDiskBIOSNumber() != id.diskNumber) {
            return;
        }
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            // A start position decides alone when the identifier has one. Otherwise both number
            // and kind must agree, since a primary and a logical partition may share a number.
            const bool match = (id.flags & kObjIdStart64)
                                   ? p->GetStart() == id.start64
                                   : p->GetPartRelativeNumber() == id.partNumber &&
                                         p->IsPrimary() == ((id.flags & kObjIdPrimary) != 0);
            if (match) {
                found = p;
                return;
            }
        }
    });
    return found;
}

// The engine's folder, ending with "/"; empty when unknown.
std::string CurrentDirectory() {
    CModelRoot::StoreCurrentDirectory();
    return g_currentDirectory != nullptr ? g_currentDirectory : "";
}

void SyncFolderOf(const char* path) {
    std::string folder = path;
    size_t cut = folder.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
    folder = cut == std::string::npos ? "." : cut == 0 ? "/" : folder.substr(0, cut);
    // Flushing the folder makes a rename in it durable. It is a best effort: a folder that cannot
    // be opened is passed over.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

const char* SkipLocationPrefix(const char* text) {
    static const char kEmpty[] = "";
    if (text == nullptr) {
        return kEmpty;
    }
    const char* end = text + std::strlen(text);
    if (HasPrefix(text, "vozd://")) {
        const char* marker = strcasestr(text, "primary");
        if (marker == nullptr) {
            marker = strcasestr(text, "logical");
        }
        if (marker == nullptr) {
            marker = strcasestr(text, "partstart");
        }
        if (marker == nullptr) {
            return end;
        }
        const char* slash = std::strchr(marker, '/');
        if (slash == nullptr) {
            slash = std::strchr(marker, '\\');
        }
        return slash != nullptr ? slash + 1 : end;
    }
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || std::strlen(colon) < 3) {
        return end;
    }
    return colon + 3;
}

size_t FormatVozdPathOfId(const ObjID_tag& id, char* buffer, const char* path, size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    const char* p = path != nullptr ? path : "";
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    // Strips a drive, a colon form or a leading slash, so that the path joins the partition part
    // with a single slash. Each test reads a further character only if the one before matched, so
    // none runs past the NUL.
    if (std::isalpha(uint8_t(p[0])) && p[1] == ':' && slash(p[2])) {
        p += 3;
    } else if (p[0] == ':' && p[1] == ':' && slash(p[2])) {
        p += 3;
    } else if (p[0] == ':' && slash(p[1])) {
        p += 2;
    } else if (slash(p[0])) {
        p += 1;
    }
    char disk[200];
    // The first identity that is set wins, in the order dynamic disk GUID, GPT GUID, volume
    // manager UUID, MBR signature; the disk number is written in each case.
    if (!AllZero(id.dynGuid, 16)) {
        std::snprintf(disk, sizeof disk, "vozd://hard%u/diskldmguid%u.%u.%u.%u/", id.diskNumber,
                      Word(id.dynGuid, 0), Word(id.dynGuid, 1), Word(id.dynGuid, 2),
                      Word(id.dynGuid, 3));
    } else if (!AllZero(id.diskGuid, 16)) {
        std::snprintf(disk, sizeof disk, "vozd://hard%u/diskgptguid%u.%u.%u.%u/", id.diskNumber,
                      Word(id.diskGuid, 0), Word(id.diskGuid, 1), Word(id.diskGuid, 2),
                      Word(id.diskGuid, 3));
    } else if (id.dynUuid[0] != 0) {
        char uuid[40];
        std::memcpy(uuid, id.dynUuid, 39);
        uuid[39] = '\0';
        std::snprintf(disk, sizeof disk, "vozd://hard%u/disklvmuuid%s/", id.diskNumber, uuid);
    } else if (id.mbrSignature != 0) {
        std::snprintf(disk, sizeof disk, "vozd://hard%u/diskmbrid%u/", id.diskNumber,
                      id.mbrSignature);
    } else {
        std::snprintf(disk, sizeof disk, "vozd://hard%u/", id.diskNumber);
    }
    char part[64];
    // start32 counts only while the 64-bit flag is clear. Any known start is preferred to the
    // partition number.
    if (!(id.flags & kObjIdStart64) && id.start32 != 0) {
        std::snprintf(part, sizeof part, "partstart%llu/", (unsigned long long)id.start32);
    } else if (id.start64 != 0) {
        std::snprintf(part, sizeof part, "partstart%llu/", (unsigned long long)id.start64);
    } else if (id.flags & kObjIdPrimary) {
        std::snprintf(part, sizeof part, "primary%u/", id.partNumber);
    } else {
        std::snprintf(part, sizeof part, "logical%u/", id.partNumber);
    }
    std::string text = std::string(disk) + part + p;
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return Put(buffer, size, text) ? text.size() : 0;
}

size_t FormatVozdPath(CPartition* partition, char* buffer, const char* path, size_t size) {
    // Cleared before the checks, so a failure leaves an empty string and not old text.
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    if (!CPartition::Valid(partition)) {
        return 0;
    }
    ObjID_tag id{};
    if (partition->GetID(&id) != 0) {
        return 0;
    }
    return FormatVozdPathOfId(id, buffer, path, size);
}

bool CFiler::GetObjId(const char* text, ObjID_tag* id) {
    if (text == nullptr || id == nullptr) {
        return false;
    }
    std::memset(id, 0, sizeof *id);
    id->kind = kObjBasicVolume;
    auto guid = [&](const char* marker, uint8_t* a, uint8_t* b) {
        const char* p = std::strstr(text, marker);
        if (p == nullptr) {
            // A missing marker is no error, so the three calls below can be chained.
            return true;
        }
        unsigned w[4];
        std::string format = std::string(marker) + "%u.%u.%u.%u/";
        if (std::sscanf(p, format.c_str(), &w[0], &w[1], &w[2], &w[3]) != 4) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            if (a != nullptr) {
                rec::StoreLe32(a + 4 * i, w[i]);
            }
            if (b != nullptr) {
                rec::StoreLe32(b + 4 * i, w[i]);
            }
        }
        return true;
    };
    unsigned value = 0;
    if (const char* p = std::strstr(text, "//hard")) {
        if (std::sscanf(p, "//hard%u/", &value) != 1) {
            return false;
        }
        id->diskNumber = value;
    }
    if (const char* p = std::strstr(text, "/diskmbrid")) {
        if (std::sscanf(p, "/diskmbrid%u/", &value) != 1) {
            return false;
        }
        id->mbrSignature = value;
    }
    // "/diskguid" fills both GUIDs; the two specific markers come after it and overwrite their own
    // field.
    if (!guid("/diskguid", id->diskGuid, id->dynGuid) ||
        !guid("/diskldmguid", id->dynGuid, nullptr) ||
        !guid("/diskgptguid", id->diskGuid, nullptr)) {
        return false;
    }
    if (const char* p = std::strstr(text, "/disklvmuuid")) {
        p += std::strlen("/disklvmuuid");
        size_t n = std::strcspn(p, "/");
        // At most 38 characters are taken, so that with the field zeroed above a NUL still ends
        // the text within the 39 bytes the formatter copies.
        if (n == 0 || n > 38) {
            return false;
        }
        std::memcpy(id->dynUuid, p, n);
    }
    if (const char* p = std::strstr(text, "/partstart")) {
        unsigned long long start = 0;
        if (std::sscanf(p, "/partstart%llu", &start) != 1) {
            return false;
        }
        id->start64 = start;
        id->flags |= kObjIdStart64;
    }
    if (const char* p = std::strstr(text, "/primary")) {
        if (std::sscanf(p, "/primary%u", &value) != 1) {
            return false;
        }
        id->partNumber = value;
        id->flags |= kObjIdPrimary;
    } else if (const char* p = std::strstr(text, "/logical")) {
        if (std::sscanf(p, "/logical%u", &value) != 1) {
            return false;
        }
        id->partNumber = value;
    }
    return true;
}

size_t ArchiveDir_ConvertPathToAbsoluteVozdPath(char* buffer, const char* location,
                                                const char* name, CModelRoot* manager,
                                                size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    buffer[0] = '\0';
    if (location == nullptr || location[0] == '\0' || name == nullptr || name[0] == '\0' ||
        HasPrefix(location, "search://")) {
        return 0;
    }
    const char* part = SkipLocationPrefix(location);
    if (part[0] == '\0') {
        return 0;
    }
    std::string result = location;
    if (HasPrefix(location, "file://")) {
        std::string path = part;
        const std::string cwd = CurrentDirectory();
        if (path.rfind("./", 0) == 0 || path.rfind(".\\", 0) == 0) {
            if (cwd.empty()) {
                return 0;
            }
            path = cwd + path.substr(2);
        } else if (path.rfind("../", 0) == 0 || path.rfind("..\\", 0) == 0) {
            if (cwd.size() < 2) {
                return 0;
            }
            // Drops the folder's final slash, then cuts after the one before it: "/opt/app/"
            // becomes "/opt/", and "../db" ends up as "/opt/db".
            std::string up = cwd.substr(0, cwd.size() - 1);
            up = up.substr(0, up.rfind('/') + 1);
            path = up + path.substr(3);
        } else if (path[0] == '.') {
            // Other paths that begin with a dot, such as "." or "..", are refused.
            return 0;
        }
        if (std::isalpha(uint8_t(path[0])) && path[1] == ':') {
            // A drive letter has no meaning as a host path, so it is turned into the address of
            // its partition; this needs the manager.
            CPartition* p = manager ? manager->GetPartByLetter(uint16_t(path[0])) : nullptr;
            char vozd[kFilerText];
            if (p == nullptr || FormatVozdPath(p, vozd, path.c_str(), sizeof vozd) == 0) {
                return 0;
            }
            result = vozd;
        } else if (path[0] == '/') {
            // A host path is absolute already.
            result = "file://" + path;
        } else {
            return 0;
        }
    }
    if (result.back() != '/' && result.back() != '\\') {
        result += '/';
    }
    result += name;
    return Put(buffer, size, result) ? result.size() + 1 : 0;
}

// --- the filer -------------------------------------------------------------

CFiler::CFiler() {
    m_name[0] = '\0';
    m_location[0] = '\0';
}

CFiler::~CFiler() {
    m_name[0] = '\0';
    m_location[0] = '\0';
    // Must run while m_partition is still set, because giving the device back goes through it.
    Release();
    m_partition = nullptr;
}

void CFiler::Release() {
    if (m_file != nullptr) {
        if (m_writing) {
            // Never completed: the directory's file stays as it was.
            m_file->CloseFile();
            m_file->DeleteFile(m_newPath);
        } else {
            m_file->Flush();
            m_file->CloseFile();
        }
        delete m_file;
        m_file = nullptr;
    }
    m_writing = false;
    m_writeFailed = false;
    // The device goes last, after the file object that works on it has been deleted.
    ReleaseDevice();
}

// The flag pairs each block taken by OpenOnVolume with one release, so calling this again does
// nothing.
void CFiler::ReleaseDevice() {
    if (m_holdsDevice && m_partition != nullptr) {
        m_partition->ReleaseVolumeRWBlock();
    }
    m_holdsDevice = false;
}

CFiler::Scheme CFiler::SchemeOf() const {
    if (HasPrefix(m_location, "file://")) {
        return kFile;
    }
    if (HasPrefix(m_location, "vozd://")) {
        return kVozd;
    }
    if (HasPrefix(m_location, "bh://")) {
        return kBh;
    }
    if (HasPrefix(m_location, "search://")) {
        return kSearch;
    }
    return kNone;
}

// Keeps the last part of a path: "a/b.dir" gives "b.dir". An empty result, as after a trailing
// slash, or one too long for the field falls back to the default name.
void CFiler::setName(const char* text) {
    const char* last = text != nullptr ? text : "";
    for (const char* p = last; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            last = p + 1;
        }
    }
    if (last[0] == '\0' || std::strlen(last) >= sizeof m_name) {
        std::snprintf(m_name, sizeof m_name, "%s", kDefaultName);
        return;
    }
    std::snprintf(m_name, sizeof m_name, "%s", last);
    if (!IsUtf8(m_name)) {
        char converted[kFilerText];
        if (mbstoutf8s(converted, last, sizeof converted - 1) >= 0) {
            std::snprintf(m_name, sizeof m_name, "%s", converted);
        }
    }
}

// Stores the location and binds it to a partition. A resolved location keeps its text; any other
// is rewritten by FormatLocation to suit the partition found. A text too long for the field leaves
// the location empty, and later opens then fail.
void CFiler::setLocation(const char* text, bool resolved) {
    m_location[0] = '\0';
    m_partition = nullptr;
    if (text == nullptr) {
        return;
    }
    if (std::strlen(text) >= sizeof m_location) {
        logprintf("Archive DB failed to set location due to buffer overflow (%s)\n", text);
        return;
    }
    std::snprintf(m_location, sizeof m_location, "%s", text);
    if (!IsUtf8(m_location)) {
        char converted[kFilerText];
        if (mbstoutf8s(converted, text, sizeof converted - 1) >= 0) {
            std::snprintf(m_location, sizeof m_location, "%s", converted);
        }
    }
    if (char* scheme = std::strstr(m_location, "://")) {
        // Lowercases the part before "://" and nothing after it, as the path may be
        // case-sensitive.
        for (char* c = m_location; c < scheme; ++c) {
            *c = char(std::tolower(uint8_t(*c)));
        }
    }
    // A search has no partition yet; OpenFile looks for one.
    if (SchemeOf() == kSearch) {
        return;
    }
    CPartition* part = GetVolume();
    if (part == nullptr) {
        return;
    }
    if (resolved) {
        m_partition = part;
    } else {
        FormatLocation(part);
    }
}

CPartition* CFiler::GetVolume() {
    CModelRoot* man = CModelRoot::FirstRoot();
    if (man == nullptr) {
        return nullptr;
    }
    CPartition* part = nullptr;
    switch (SchemeOf()) {
        case kBh:
            part = man->GetBhPart();
            break;
        case kVozd: {
            ObjID_tag id{};
            if (GetObjId(m_location, &id)) {
                part = FindPartition(id);
            }
            break;
        }
        case kFile: {
            std::string path = SkipLocationPrefix(m_location);
            // A relative path is looked up by the engine's folder, which it starts from.
            if (!path.empty() && path[0] == '.') {
                path = CurrentDirectory();
            }
            if (!path.empty()) {
                part = man ? man->GetPartByPath(path.data(), 0) : nullptr;
            }
            break;
        }
        default:
            break;
    }
    return CPartition::Valid(part) ? part : nullptr;
}

// Rewrites m_location for the given partition, as a backup, host or volume address. Text and
// m_partition change together at the end, so a false return for a given partition leaves both as
// they were. A null partition resets the location to the default search.
bool CFiler::FormatLocation(CPartition* partition) {
    const char* pathPart = SkipLocationPrefix(m_location);
    const char* rel = pathPart;
    // Reduces the path to a part relative to the volume's root: "C:\dir" and "./dir" both become
    // "dir".
    if (const char* colon = std::strchr(rel, ':')) {
        rel = colon + 1;
    }
    while (*rel == '.') {
        ++rel;
    }
    while (*rel == '/' || *rel == '\\') {
        ++rel;
    }
    std::string result;
    if (partition == nullptr) {
        m_partition = nullptr;
        return Put(m_location, sizeof m_location, kSearchDefault);
    }
    if (partition->IsBackupHaven()) {
        result = std::string("bh://") + rel;
    } else if (partition->IsMounted(0)) {
        std::string mount = partition->GetMountPath();
        std::string path;
        if (pathPart[0] == '.') {
            // The engine's folder already ends with a slash, so the dot and the slash after it are
            // dropped before joining.
            const char* after = pathPart + 1;
            if (*after == '/' || *after == '\\') {
                ++after;
            }
            path = CurrentDirectory() + after;
        } else if (!mount.empty() && std::strncmp(pathPart, mount.c_str(), mount.size()) == 0) {
            path = pathPart;
        } else {
            // Adds a slash only where the mount path lacks one: "/Volumes/Win" with "db" gives
            // "/Volumes/Win/db", and "/" gives "/db".
            path = mount + (mount.empty() || mount.back() != '/' ? "/" : "") + rel;
        }
        result = "file://" + path;
    } else {
        char vozd[kFilerText];
        if (FormatVozdPath(partition, vozd, rel, sizeof vozd) == 0) {
            return false;
        }
        result = vozd;
    }
    if (result.empty()) {
        return false;
    }
    if (!IsUtf8(result.c_str())) {
        char converted[kFilerText];
        if (mbstoutf8s(converted, result.c_str(), sizeof converted - 1) >= 0) {
            result = converted;
        }
    }
    if (!Put(m_location, sizeof m_location, result)) {
        return false;
    }
    m_partition = partition;
    return true;
}

// Joins location and name into the path the open calls take. For volume schemes it starts at the
// volume's root: "db" and "archive.dir" give "/db/archive.dir", and an empty path gives
// "/archive.dir". For host files a leading "." is replaced by the engine's folder.
bool CFiler::GetFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    const Scheme scheme = SchemeOf();
    std::string path = SkipLocationPrefix(m_location);
    std::string result;
    if (scheme == kVozd || scheme == kBh) {
        if (!path.empty() && path[0] == '/') {
            path.erase(0, 1);
        }
        result = "/" + path;
        if (!path.empty() && path.back() != '/' && path.back() != '\\') {
            result += '/';
        }
        result += m_name;
        for (char& c : result) {
            if (c == '\\') {
                c = '/';
            }
        }
    } else {
        if (scheme == kFile && (path == "." || path.rfind("./", 0) == 0)) {
            const std::string cwd = CurrentDirectory();
            if (!cwd.empty()) {
                // "." and "./" have nothing after the dot and slash, so they stand for the folder
                // itself.
                path = cwd + (path.size() > 2 ? path.substr(2) : "");
            }
        }
        result = path;
        if (!path.empty() && path.back() != '/' && path.back() != '\\') {
            result += '/';
        }
        result += m_name;
    }
    return Put(buffer, size, result);
}

bool CFiler::FileExists(const char* path) {
    const Scheme scheme = SchemeOf();
    if (scheme == kFile) {
        char local[2 * kFilerText];
        // The path is kept in UTF-8 while stat takes the host's encoding; if the conversion fails,
        // the text is tried unchanged.
        if (utf8stombs(local, path, sizeof local) < 0) {
            std::snprintf(local, sizeof local, "%s", path);
        }
        struct stat st;
        return ::stat(local, &st) == 0 && !S_ISDIR(st.st_mode);
    }
    if ((scheme != kVozd && scheme != kBh) || m_partition == nullptr) {
        return false;
    }
    api::IDeviceRWBlock* device = m_partition->GetVolumeRWBlock(1, 0);
    if (device == nullptr) {
        return false;
    }
    uint32_t attributes = kNaFail;
    {
        // The inner scope destroys the file object before the volume's block is released below.
        std::unique_ptr<CNAFile> file(CreateVozdFile(device));
        if (file != nullptr) {
            attributes = file->GetFileAttributes(path);
        }
    }
    m_partition->ReleaseVolumeRWBlock();
    return attributes != kNaFail && (attributes & kNaAttrDirectory) == 0;
}

// Tries the NTFS and FAT32 partitions first and the backup partitions after them, and stops at the
// first whose file opens. On success m_location and m_partition keep the place found and the file
// stays open; on failure the given location is put back.
bool CFiler::SearchLocation(bool write) {
    // The open calls below come back through OpenFile, so the flag stops a search from starting
    // inside a search.
    if (m_searching) {
        return false;
    }
    m_searching = true;
    std::vector<CPartition*> candidates;
    ForEachDisk([&](CDisk* disk) {
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            if (!p->IsBackupHaven() && !p->IsExtended() && (p->IsNTFS() || p->IsFAT32())) {
                candidates.push_back(p);
            }
        }
    });
    ForEachDisk([&](CDisk* disk) {
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p;
             p = disk->GetNextNotFreePartitionEx(p)) {
            if (p->IsBackupHaven()) {
                candidates.push_back(p);
            }
        }
    });
    char given[kFilerText];
    std::memcpy(given, m_location, sizeof given);
    bool found = false;
    // Only a place that holds the file already: a search never creates a
    // file on a volume nobody chose.
    for (CPartition* candidate : candidates) {
        // Each candidate starts from the given text, because FormatLocation overwrites m_location
        // with an address for the one before.
        std::memcpy(m_location, given, sizeof m_location);
        m_partition = nullptr;
        char path[2 * kFilerText];
        if (!FormatLocation(candidate) || !GetFilePath(path, sizeof path) || !FileExists(path)) {
            continue;
        }
        if ((write ? openForWrite() : openForRead()) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        std::memcpy(m_location, given, sizeof m_location);
        m_partition = nullptr;
    }
    m_searching = false;
    return found;
}

// Opens through the host's file system and returns 0, or 10 for any failure. For writing it
// creates the ".new" file and notes both names, which close and Release need later.
int CFiler::OpenLocal(const char* path, bool write) {
    CNAFile* file = CreateArcFile();
    if (file == nullptr) {
        return 10;
    }
    m_position = 0;
    if (!write) {
        if (file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
            delete file;
            return 10;
        }
        m_size = file->GetFileSize();
        m_file = file;
        return 0;
    }
    std::string fresh = std::string(path) + ".new";
    // The length is checked before anything is created, so the copy into m_newPath below cannot
    // overflow.
    if (fresh.size() >= sizeof m_newPath || file->InternalMakeDir(path, 1) != 0 ||
        file->OpenCreateFile(fresh.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        delete file;
        return 10;
    }
    std::memcpy(m_newPath, fresh.c_str(), fresh.size() + 1);
    std::snprintf(m_finalPath, sizeof m_finalPath, "%s", path);
    m_file = file;
    m_writing = true;
    m_size = 0;
    return 0;
}

// Does the same as OpenLocal through the engine's drivers on the partition's device. When reading,
// a missing file gives 1 and other failures give 10. Each failure after the device is taken
// deletes the file object first and then gives the device back.
int CFiler::OpenOnVolume(const char* path, bool write) {
    api::IDeviceRWBlock* device =
        write ? m_partition->GetVolumeRWBlock(0, 1) : m_partition->GetVolumeRWBlock(1, 0);
    if (device == nullptr) {
        return 10;
    }
    // Set as soon as the block is held, so that ReleaseDevice works on the error paths too; close
    // also reads it to tell a volume file from a host file.
    m_holdsDevice = true;
    CNAFile* file = CreateVozdFile(device);
    if (file == nullptr) {
        ReleaseDevice();
        return 10;
    }
    m_position = 0;
    if (!write) {
        uint32_t r = file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0);
        if (r != 0) {
            delete file;
            ReleaseDevice();
            return r == api::kErrNotFound ? 1 : 10;
        }
        m_size = file->GetFileSize();
        m_file = file;
        return 0;
    }
    std::string fresh = std::string(path) + ".new";
    if (fresh.size() >= sizeof m_newPath || file->InternalMakeDir(path, 1) != 0 ||
        file->OpenCreateFile(fresh.c_str(), kNaCreate, kNaReadWrite, 0) != 0) {
        delete file;
        ReleaseDevice();
        return 10;
    }
    std::memcpy(m_newPath, fresh.c_str(), fresh.size() + 1);
    std::snprintf(m_finalPath, sizeof m_finalPath, "%s", path);
    m_file = file;
    m_writing = true;
    m_size = 0;
    return 0;
}

// Returns 0 when open, 2 when no path can be formed, and otherwise 10 or the code of the opener
// used. A search is handed on before anything else, since it comes back here with a concrete
// location.
int CFiler::OpenFile(bool write) {
    const Scheme scheme = SchemeOf();
    if (scheme == kSearch) {
        return SearchLocation(write) ? 0 : 10;
    }
    if ((scheme == kVozd || scheme == kBh) && m_partition == nullptr) {
        return 10;
    }
    char path[2 * kFilerText];
    if (!GetFilePath(path, sizeof path) || path[0] == '\0') {
        return 2;
    }
    // A file still open from an earlier call is dropped here, and if it was being written its new
    // file is deleted.
    Release();
    if (scheme == kVozd || scheme == kBh) {
        // A mounted volume is written through its mount path, so the change passes through the
        // host's file system and not underneath it. Reads still use the drivers.
        if (write && m_partition->IsMounted(0)) {
            std::string host = std::string(m_partition->GetMountPath()) + path;
            return OpenLocal(host.c_str(), true);
        }
        return OpenOnVolume(path, write);
    }
    if (scheme == kFile) {
        return OpenLocal(path, write);
    }
    return 10;
}

int CFiler::openForRead() {
    return OpenFile(false);
}

int CFiler::openForWrite() {
    return OpenFile(true);
}

// Reads one line in pieces of up to 500 bytes, without its line end. Tabs become spaces. A line
// that is too long, a read error or another control character empties the buffer and moves to the
// end of the file, so the caller sees an empty line and then no more.
void CFiler::readLine(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::memset(buffer, 0, size);
    if (m_file == nullptr || m_writing) {
        return;
    }
    uint32_t length = 0;
    while (m_position < m_size) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(500, m_size - m_position));
        if (uint64_t(length) + piece >= size) {
            buffer[0] = '\0';
            m_position = m_size;
            return;
        }
        uint32_t got = 0;
        // A read that returns no bytes counts as an error, otherwise the loop would never advance.
        if (m_file->ReadFileEx(buffer + length, piece, m_position, &got) != 0 || got == 0) {
            buffer[0] = '\0';
            m_position = m_size;
            return;
        }
        bool restart = false;
        for (uint32_t i = length; i < length + got; ++i) {
            uint8_t c = uint8_t(buffer[i]);
            if (c == '\t') {
                buffer[i] = ' ';
            } else if (c == '\r' || c == '\n') {
                uint32_t j = i;
                // Skips the whole run of control characters after the line, blank lines included.
                // With "ab\r\ncd" read from position 0, i is 2 and j is 4, so the buffer keeps
                // "ab" and the next call starts at "cd".
                while (j < length + got && uint8_t(buffer[j]) >= 1 && uint8_t(buffer[j]) <= 31) {
                    ++j;
                }
                std::memset(buffer + i, 0, size - i);
                m_position += j - length;
                if (i == 0) {
                    // The end of the line before, cut by a piece boundary
                    // (a CR LF pair split over two pieces).
                    restart = true;
                    break;
                }
                return;
            } else if (c < 32) {
                buffer[0] = '\0';
                m_position = m_size;
                return;
            }
        }
        if (restart) {
            continue;
        }
        length += got;
        m_position += got;
    }
}

uint32_t CFiler::write(const void* data, uint32_t n) {
    if (m_file == nullptr || !m_writing) {
        return kNaFail;
    }
    uint32_t r = m_file->WriteFile(data, n);
    if (r != 0) {
        // Remembered so that close throws the new file away even if the caller ignores the result.
        m_writeFailed = true;
    }
    return r;
}

bool CFiler::currentStamp(CNAFile::WriteStamp* stamp) {
    return m_file != nullptr && stamp != nullptr && m_file->GetWriteStamp(stamp) == 0;
}

// Finishes the file and returns 0 or 10. A written file is flushed, closed and then renamed over
// the target; if one of these steps fails, the new file is deleted. The object can be opened again
// afterwards.
int CFiler::close(CNAFile::WriteStamp* stamp) {
    if (m_file == nullptr) {
        ReleaseDevice();
        return 0;
    }
    int result = 0;
    if (m_writing) {
        uint32_t r = m_writeFailed ? kNaFail : m_file->Flush();
        // Closed even after a failed write or flush, because the file is deleted or renamed next.
        uint32_t closed = m_file->CloseFile();
        if (r != 0 || closed != 0) {
            m_file->DeleteFile(m_newPath);
            result = 10;
        } else {
            const bool local = !m_holdsDevice;
            uint32_t moved = m_file->Rename(m_newPath, m_finalPath);
            if (moved != 0 && !local) {
                // The drivers do not replace an existing file.
                m_file->DeleteFile(m_finalPath);
                moved = m_file->Rename(m_newPath, m_finalPath);
            }
            if (moved != 0) {
                m_file->DeleteFile(m_newPath);
                result = 10;
            } else if (local) {
                SyncFolderOf(m_finalPath);
            }
        }
        // The file is opened again under its final name to take the stamp, so the stamp is the one
        // a later open for reading will compare. A failure here does not change the result, as the
        // data is already in place.
        if (result == 0 && stamp != nullptr &&
            m_file->OpenCreateFile(m_finalPath, kNaOpenExisting, kNaRead, 0) == 0) {
            m_file->GetWriteStamp(stamp);
            m_file->CloseFile();
        }
        m_writing = false;
    } else {
        if (stamp != nullptr) {
            // Taken before the file is closed, from the same open file the caller has read.
            m_file->GetWriteStamp(stamp);
        }
        m_file->CloseFile();
    }
    delete m_file;
    m_file = nullptr;
    m_writeFailed = false;
    ReleaseDevice();
    return result;
}

}  // namespace ArchiveDirectory
