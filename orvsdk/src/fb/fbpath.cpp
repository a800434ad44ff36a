/*
 * Sorts path strings into volume, drive, Unix, UNC, FTP and SFTP kinds, splits them into a volume
 * part and the rest, and builds restore targets from them. FBPathParse asks CacheKey for the kind
 * and volume part, takes the matching handler from the global cache, sets the path in it and lets
 * it fill the record. A handler is shared by the paths of its volume and holds one current path,
 * so a result must be taken before the next lookup. FBPathConvertToTarget first has
 * FBPathCheckStored refuse paths that could climb out of the target, then swaps the volume part.
 * The separator and component helpers mostly work on the text alone.
 */
#include "fb/fbpath.h"

#include <cstring>
#include <utility>

#include "core/api/result_codes.h"

namespace FB {

// Shared by the whole process. The map inside is made by the first SetHelper, so lookups before
// that find nothing.
CFSTypeCache g_CFSTypeCache;

namespace {

constexpr size_t npos = String::npos;

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

bool EndsWithSep(const String& s) {
    return !s.empty() && IsSep(s.back());
}

size_t FindSep(const String& s, size_t from) {
    if (from >= s.size())
        return npos;
    return s.find_first_of("/\\", from);
}

char SepChar(FB_SEPARATOR_TYPE type) {
    return type == FB_SEPARATOR_SLASH ? '/' : '\\';
}

// Only `s` is folded, and only A to Z, so `prefix` must be given in lower case or it can never
// match.
bool StartsWithNoCase(const String& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char a = s[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// Reads decimal digits at pos (no sign, no blanks) into a value that fits an
// int, as the "%d" of the volume pattern needs.
bool ReadNumber(const String& s, size_t& pos, uint32_t* value) {
    size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the digit run
        // is: 2147483647 passes, 2147483648 fails.
        if (v > 0x7FFFFFFF)
            return false;
        ++pos;
    }
    if (pos == start)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Moves `pos` past the literal only on a match. `pos` must not lie beyond the end of `s`; the
// readers here advance it only over bytes they have seen.
bool ReadLiteral(const String& s, size_t& pos, const char* literal) {
    size_t n = std::strlen(literal);
    if (s.compare(pos, n, literal) != 0 || s.size() - pos < n)
        return false;
    pos += n;
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The volume pattern "[voz://]disk%d.part%d.partlog%d.primary%3s": the four
// numbers and the token (up to three non-blank bytes).
struct VozFields {
    uint32_t disk = 0;
    uint32_t partition = 0;
    uint32_t logical = 0;
    String token;
};

bool ScanVoz(const String& s, bool withScheme, VozFields* out) {
    size_t pos = 0;
    if (withScheme && !ReadLiteral(s, pos, "voz://"))
        return false;
    if (!ReadLiteral(s, pos, "disk") || !ReadNumber(s, pos, &out->disk) ||
        !ReadLiteral(s, pos, ".part") || !ReadNumber(s, pos, &out->partition) ||
        !ReadLiteral(s, pos, ".partlog") || !ReadNumber(s, pos, &out->logical) ||
        !ReadLiteral(s, pos, ".primary"))
        return false;
    size_t start = pos;
    // A separator is not a blank, so a short token takes it along: ".primaryno/dir" gives "no/".
    // FBPathParseVOZD allows for that.
    while (pos < s.size() && pos - start < 3 && s[pos] != '\0' && !IsBlank(s[pos]))
        ++pos;
    if (pos == start)
        return false;
    out->token = s.substr(start, pos - start);
    return true;
}

// Up to the first `sep` at or after `from`, else the whole path.
String UpToSep(const String& path, char sep, size_t from) {
    // `from` lets the caller step over the separators of a scheme or of a leading "\\", which
    // would otherwise end the volume part at once.
    size_t i = from < path.size() ? path.find(sep, from) : npos;
    return i == npos ? path : String(path.substr(0, i));
}

void Replace(String& target, size_t length, const String& form) {
    // The length is cut to the target's size, so a volume part longer than the target replaces all
    // of it.
    target.replace(0, length < target.size() ? length : target.size(), form);
}

// The key of a path's handler: its kind and its whole volume part. Empty for
// kind 0. `normalized` gets the handler's form of the path.
String CacheKey(const String& path, uint32_t* kind, String* normalized);

// Splits a user and password at the first ":"; without one all of it is the
// user and the password stays.
void SplitUserPassword(const String& text, String* user, String* password) {
    size_t colon = text.find(':');
    if (colon == npos) {
        *user = text;
        return;
    }
    *user = text.substr(0, colon);
    // Wiped before the assignment, which might otherwise release or reuse the buffer with the old
    // password still in it. Later colons belong to the password: "user:a:b" gives "a:b".
    password->wipe();
    *password = text.substr(colon + 1);
}

// Host up to ":" or "/", and the decimal port after the ":" (0 without one).
void SplitHostPort(const String& rest, String* host, uint32_t* port) {
    size_t end = rest.find_first_of(":/");
    *host = rest.substr(0, end);
    *port = 0;
    if (end == npos || rest[end] != ':')
        return;
    uint64_t v = 0;
    for (size_t i = end + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
        // A number beyond 32 bits leaves the port at 0, as if none were given; the host is already
        // set by then.
        if (v > 0xFFFFFFFF)
            return;
    }
    *port = static_cast<uint32_t>(v);
}

// The volume part of a network address without its scheme and credentials.
String NetworkHost(const String& volumeSpec, size_t schemeLength) {
    String rest = volumeSpec.size() > schemeLength ? volumeSpec.substr(schemeLength) : String();
    size_t at = rest.rfind('@');
    if (at != npos)
        rest = rest.substr(at + 1);
    return rest;
}

// Each class must answer its own kind from GetFSType, since SetHelper compares the two. Null for
// an unknown kind is what makes CacheKey return an empty key.
std::unique_ptr<CPathRunTimeHelper> MakeHandler(uint32_t kind) {
    switch (kind) {
        case FB_PATH_VOZD:
            return std::make_unique<CVOZDPathRT>();
        case FB_PATH_DRIVE:
            return std::make_unique<CWinPathRT>();
        case FB_PATH_UNIX:
            return std::make_unique<CUnixPathRT>();
        case FB_PATH_UNC:
            return std::make_unique<CUNCPathRT>();
        case FB_PATH_FTP:
            return std::make_unique<CFTPPathRT>();
        case FB_PATH_SFTP:
            return std::make_unique<CSFTPPathRT>();
        default:
            return nullptr;
    }
}

// The path as its handler holds it: volume paths get their scheme, a bare
// drive its root separator.
String Normalize(const String& path, uint32_t kind) {
    if (kind == FB_PATH_VOZD && !StartsWithNoCase(path, "voz"))
        return String::format("%s://%s", "voz", path.c_str());
    // "C:" becomes "C:/", whose rest after the volume part is the root separator.
    if (kind == FB_PATH_DRIVE && path.size() == 2)
        return path + "/";
    return path;
}

// A temporary handler measures the volume part, so the cached one keeps its current path. The key
// always starts with the kind and a colon, so it is non-empty even for Unix paths, which have no
// volume part; an empty key therefore means only that no handler exists, and `normalized` is then
// left untouched.
String CacheKey(const String& path, uint32_t* kind, String* normalized) {
    *kind = CPathRunTimeHelper::GetFSType(path);
    std::unique_ptr<CPathRunTimeHelper> probe = MakeHandler(*kind);
    if (!probe)
        return String();
    *normalized = Normalize(path, *kind);
    probe->SetCurrentPath(*normalized);
    return String::format("%u:", *kind) + probe->GetVolumeSpec();
}

}  // namespace

const char* FBPathVOZDSeparator() {
    return "/";
}

const char* FBPathRTSeparator() {
    return "\\";
}

// --- handlers ---------------------------------------------------------------

CPathRunTimeHelper::~CPathRunTimeHelper() = default;

bool CPathRunTimeHelper::Parse(FB_PATH_INFO* info) {
    // The size field must carry the stamp, which guards against a record that was not set up for
    // this structure.
    if (!info || m_path.empty() || info->size != kPathInfoStamp)
        return false;
    info->kind = GetFSType();
    info->volumeSpec = GetVolumeSpec();
    size_t cut = info->volumeSpec.size() < m_path.size() ? info->volumeSpec.size() : m_path.size();
    info->relativePath = m_path.substr(cut);
    // One byte beyond the volume part is the root: "C:/" has 3 bytes for a volume part of 2, and
    // the Unix "/" has 1 for a part of 0.
    info->isRoot = m_path.size() == info->volumeSpec.size() + 1;
    if (info->relativePath.empty()) {
        info->relativePath = "/";
        info->isRoot = 1;
    }
    info->isDirectory = EndsWithSep(info->relativePath);
    return true;
}

// The FTP and SFTP schemes are matched in lower case only. A path of no known form, such as a
// relative name or one with a single leading backslash, is unknown and so has no handler.
uint32_t CPathRunTimeHelper::GetFSType(const String& path) {
    if (path.empty())
        return FB_PATH_UNKNOWN;
    if (IsVOZDPath(path))
        return FB_PATH_VOZD;
    // A path that begins with a separator is never a drive ("/:x" is POSIX).
    if (path.size() >= 2 && path[1] == ':' && !IsSep(path[0]))
        return FB_PATH_DRIVE;
    if (path[0] == '/')
        return FB_PATH_UNIX;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\')
        return FB_PATH_UNC;
    if (path.compare(0, 6, "ftp://") == 0)
        return FB_PATH_FTP;
    if (path.compare(0, 7, "sftp://") == 0)
        return FB_PATH_SFTP;
    return FB_PATH_UNKNOWN;
}

bool CPathRunTimeHelper::IsVOZDPath(const String& path) {
    VozFields fields;
    return ScanVoz(path, StartsWithNoCase(path, "voz"), &fields);
}

size_t CPathRunTimeHelper::ReplaceSeparators(String& path, FB_SEPARATOR_TYPE type) {
    char sep = SepChar(type);
    for (char& c : path)
        if (IsSep(c))
            c = sep;
    return path.size();
}

// Returns the one cached handler of the path's volume with this path set in it. The cache owns it:
// the pointer lasts until the map is cleared, and the next call for the same volume changes its
// path.
CPathRunTimeHelper* CPathRunTimeHelper::GetPathHandler(const String& path) {
    uint32_t kind = FB_PATH_UNKNOWN;
    String normalized;
    String key = CacheKey(path, &kind, &normalized);
    if (key.empty())
        return nullptr;
    CPathRunTimeHelper* handler = g_CFSTypeCache.GetHelper(path);
    if (!handler)
        handler = g_CFSTypeCache.SetHelper(path, MakeHandler(kind));
    if (handler)
        handler->SetCurrentPath(normalized);
    return handler;
}

String CVOZDPathRT::GetVolumeSpec() {
    return UpToSep(m_path, '/', 6);
}

void CVOZDPathRT::SubstVolumeSpec(String& target, const String& volumeSpec) {
    VozFields fields;
    // Accepts the volume part with or without its scheme. Disk 0, partition 1 becomes
    // "HardDisk0/Volume1"; the logical number and the token do not show in the target.
    if (!ScanVoz(volumeSpec, true, &fields))
        ScanVoz(volumeSpec, false, &fields);
    Replace(target, volumeSpec.size(),
            String::format("HardDisk%u/Volume%u", fields.disk, fields.partition));
}

String CWinPathRT::GetVolumeSpec() {
    return m_path.substr(0, 2);
}

// Drops the colon, which cannot stand in a Windows folder name: "C:/docs" becomes "disk_C/docs".
void CWinPathRT::SubstVolumeSpec(String& target, const String& volumeSpec) {
    String form = "disk_";
    if (!volumeSpec.empty())
        form += volumeSpec[0];
    Replace(target, volumeSpec.size(), form);
}

String CUnixPathRT::GetVolumeSpec() {
    return String();
}

void CUnixPathRT::SubstVolumeSpec(String& target, const String& volumeSpec) {
    // The volume part of a Unix path is empty, so nothing is removed: the form goes in front of
    // the path, which keeps its own leading separator.
    Replace(target, volumeSpec.size(), String("unix_root/"));
}

String CUNCPathRT::GetVolumeSpec() {
    // Only the server is the volume part; the share belongs to the rest. "\\srv\share\a" splits
    // into "\\srv" and "\share\a".
    return UpToSep(m_path, '\\', 2);
}

void CUNCPathRT::SubstVolumeSpec(String& target, const String& volumeSpec) {
    String form = "network\\";
    if (volumeSpec.size() > 2)
        form += volumeSpec.substr(2);
    Replace(target, volumeSpec.size(), form);
}

String CFTPPathRT::GetVolumeSpec() {
    return UpToSep(m_path, '/', 7);
}

void CFTPPathRT::SubstVolumeSpec(String& target, const String& volumeSpec) {
    Replace(target, volumeSpec.size(), "network\\" + NetworkHost(volumeSpec, 6));
}

bool CFTPPathRT::Parse(FB_PATH_INFO* info) {
    return CPathRunTimeHelper::Parse(info);
}

String CSFTPPathRT::GetVolumeSpec() {
    return UpToSep(m_path, '/', 8);
}

void CSFTPPathRT::SubstVolumeSpec(String& target, const String& volumeSpec) {
    Replace(target, volumeSpec.size(), "network\\" + NetworkHost(volumeSpec, 7));
}

bool CSFTPPathRT::Parse(FB_PATH_INFO* info) {
    if (!CPathRunTimeHelper::Parse(info))
        return false;
    // The query follows the path, so the last byte of the whole says nothing about a folder: in
    // "/dir/?pub=*k*" the "/" before the "?" decides. The query stays in the relative path for
    // FBPathParseSFTP to read.
    size_t q = info->relativePath.find('?');
    if (q != npos)
        info->isDirectory = EndsWithSep(info->relativePath.substr(0, q));
    return true;
}

// --- cache --------------------------------------------------------------------

CFSTypeCache::~CFSTypeCache() = default;

// A pure lookup: the handler found still holds whatever path was set last.
CPathRunTimeHelper* CFSTypeCache::GetHelper(const String& path) {
    uint32_t kind = FB_PATH_UNKNOWN;
    String normalized;
    String key = CacheKey(path, &kind, &normalized);
    if (key.empty() || !m_map)
        return nullptr;
    auto it = m_map->find(key);
    return it == m_map->end() ? nullptr : it->second.get();
}

CPathRunTimeHelper* CFSTypeCache::SetHelper(const String& path,
                                            std::unique_ptr<CPathRunTimeHelper> handler) {
    uint32_t kind = FB_PATH_UNKNOWN;
    String normalized;
    String key = CacheKey(path, &kind, &normalized);
    if (key.empty())
        return nullptr;
    // A handler of another kind than the path's would answer for the wrong
    // kind: the cache makes the right one instead.
    if (!handler || handler->GetFSType() != kind)
        handler = MakeHandler(kind);
    if (!m_map)
        m_map = std::make_unique<Map>();
    // A handler already stored under the key stays and the new one is destroyed, so pointers
    // handed out earlier remain valid.
    auto it = m_map->emplace(key, std::move(handler)).first;
    return it->second.get();
}

// Destroys the handlers, so no pointer from GetHelper, SetHelper or GetPathHandler may be used
// afterwards.
void CFSTypeCache::ClearPathMap() {
    if (m_map)
        m_map->clear();
}

void CFSTypeCache::AddUser() {
    ++m_users;
}

// The last user frees the map with its handlers. A call without a matching AddUser is ignored, so
// the count cannot wrap below 0, and a later SetHelper simply makes a new map.
void CFSTypeCache::RemoveUser() {
    if (m_users == 0)
        return;
    if (--m_users == 0) {
        ClearPathMap();
        m_map.reset();
    }
}

// --- separators and components ------------------------------------------------

bool FBPathParse(const String& path, FB_PATH_INFO* info) {
    if (!info || path.empty())
        return false;
    CPathRunTimeHelper* handler = CPathRunTimeHelper::GetPathHandler(path);
    if (!handler)
        return false;
    // Clears what an earlier parse left in the record. The size is not touched, because Parse
    // checks it and the caller must have set it.
    info->kind = FB_PATH_UNKNOWN;
    info->isRoot = 0;
    info->isDirectory = 0;
    return handler->Parse(info);
}

bool FBPathIsDirectory(const String& path) {
    return EndsWithSep(path);
}

String FBPathConvertSeparators(const String& path, FB_SEPARATOR_TYPE type) {
    String out = path;
    CPathRunTimeHelper::ReplaceSeparators(out, type);
    return out;
}

// Either separator at the end counts, so "a\" is returned as it is even when "/" is asked for.
String FBPathSlashify(const String& path, FB_SEPARATOR_TYPE type) {
    if (EndsWithSep(path))
        return path;
    return path + SepChar(type);
}

// Takes off one separator only: "a//" gives "a/", and "/" gives an empty string.
String FBPathUnslashify(const String& path) {
    if (EndsWithSep(path))
        return path.substr(0, path.size() - 1);
    return path;
}

// Each part keeps its separator and the first one carries the volume part, so joining them gives
// the path back: "C:/a/b" yields "C:/", "a/" and "b". Empty for a path without a handler.
StringList FBPathGetComponents(const String& path) {
    StringList out;
    if (path.empty())
        return out;
    FB_PATH_INFO info;
    if (!FBPathParse(path, &info))
        return out;
    // The walk runs over the handler's form of the path (a bare drive has
    // its root separator there).
    uint32_t kind = FB_PATH_UNKNOWN;
    String whole;
    CacheKey(path, &kind, &whole);
    const String& rel = info.relativePath;
    String prefix = info.volumeSpec;
    size_t pos = 0;
    for (;;) {
        size_t i = FindSep(rel, pos);
        if (i == npos) {
            out.push_back(prefix + (pos < rel.size() ? rel.substr(pos) : String()));
            break;
        }
        out.push_back(prefix + rel.substr(pos, i - pos + 1));
        prefix.clear();
        pos = i + 1;
        if (pos >= whole.size())
            break;
    }
    return out;
}

// Splits plain text without parsing a volume; `base` is put in front of the first part only.
// "a/b/" with base "X:" gives "X:a/" and "b/".
StringList FBPathGetComponents2(const String& path, const String& base) {
    StringList out;
    String prefix = base;
    size_t pos = 0;
    for (;;) {
        size_t i = FindSep(path, pos);
        if (i == npos)
            break;
        out.push_back(prefix + path.substr(pos, i - pos + 1));
        prefix.clear();
        pos = i + 1;
    }
    String rest = pos < path.size() ? path.substr(pos) : String();
    // An empty remainder is dropped, unless `base` has not been given out yet: an empty path with
    // base "X:" gives "X:".
    if (!rest.empty() || !prefix.empty())
        out.push_back(prefix + rest);
    return out;
}

namespace {

// The position of the last separator that is not the final character.
size_t LastInnerSep(const String& path) {
    // Shorter paths have no inner separator, and the subtraction below would wrap for an empty
    // one.
    if (path.size() < 2)
        return npos;
    size_t end = EndsWithSep(path) ? path.size() - 2 : path.size() - 1;
    return path.find_last_of("/\\", end);
}

}  // namespace

// A folder keeps its trailing separator: "a/b/" gives "b/". Without an inner separator the whole
// path is the component.
String FBPathGetLastComponent(const String& path) {
    size_t i = LastInnerSep(path);
    return i == npos ? path : String(path.substr(i + 1));
}

String FBPathGetLastTwoComponents(const String& path) {
    size_t last = LastInnerSep(path);
    // A separator at position 0 has nothing before it, and `last - 1` would wrap to the end of the
    // string. "/a/b/c" gives "b/c".
    if (last == npos || last == 0)
        return path;
    size_t before = path.find_last_of("/\\", last - 1);
    return before == npos ? path : String(path.substr(before + 1));
}

// The parent keeps its trailing separator: "/a/b/" gives "/a/". "/" and "C:/" are their own
// parents, so a loop that climbs must stop when the path no longer changes; the working set tells
// a root this way.
String FBPathGetParentPath(const String& path) {
    if (path.size() == 1 && IsSep(path[0]))
        return path;
    size_t i = LastInnerSep(path);
    return i == npos ? path : String(path.substr(0, i + 1));
}

// Expects a single component, since a dot in a folder name would count too. The last dot splits:
// "a.tar.gz" gives "a.tar" and "gz", and ".profile" gives an empty name.
String FBPathGetNameAndExtension(const String& name, String* extension) {
    size_t dot = name.rfind('.');
    if (dot == npos) {
        if (extension)
            extension->clear();
        return name;
    }
    if (extension)
        *extension = name.substr(dot + 1);
    return name.substr(0, dot);
}

String FBPathGetPrimaryPath(const String& path) {
    // Must stay the same text as kAltStreamMarker in fb_vozd.h, or stream paths would pass for
    // plain files.
    size_t i = path.find("?FILE_ALT_STREAM?");
    return i == npos ? path : String(path.substr(0, i));
}

// --- volume and network forms -------------------------------------------------

bool FBPathParseVOZD(const String& path, FB_VOZD_PATH_INFO* info) {
    if (!info)
        return false;
    VozFields fields;
    // The scheme is required here, unlike in GetFSType, so a bare "disk0.part1..." must be
    // normalized first. The record is written only once everything has been accepted.
    if (!ScanVoz(path, true, &fields))
        return false;
    uint8_t primary;
    // Two bytes are enough, because the scan may have taken a following separator into the token
    // ("no/").
    if (fields.token.size() >= 2 && fields.token.compare(0, 2, "no") == 0)
        primary = 0;
    else if (fields.token == "yes")
        primary = 1;
    else
        return false;
    info->disk = fields.disk;
    info->partition = fields.partition;
    info->logical = fields.logical;
    info->primary = primary;
    return true;
}

bool FBPathParseFTP(const String& path, FB_FTP_PATH_INFO* info) {
    if (!info)
        return true;
    size_t scheme = path.find("ftp://");
    size_t start = scheme != npos ? scheme + 6 : 5;
    if (start > path.size())
        start = path.size();
    // Without an at sign the user and password fields keep what the record held before.
    size_t at = path.find('@', start);
    String rest;
    if (at != npos) {
        String credentials = path.substr(start, at - start);
        SplitUserPassword(credentials, &info->user, &info->password);
        // This copy holds the password in clear, so it is wiped as soon as it has been split.
        credentials.wipe();
        rest = path.substr(at + 1);
    } else {
        rest = path.substr(start);
    }
    SplitHostPort(rest, &info->host, &info->port);
    return true;
}

bool FBPathParseSFTP(const String& volumeSpec, const String& relativePath,
                     FB_SFTP_PATH_INFO* info) {
    if (!info)
        return true;
    size_t at = volumeSpec.size() > 8 ? volumeSpec.find('@', 8) : npos;
    String rest;
    if (at != npos) {
        String credentials = volumeSpec.substr(7, at - 7);
        SplitUserPassword(credentials, &info->user, &info->password);
        credentials.wipe();
        rest = volumeSpec.substr(at + 1);
    } else {
        rest = volumeSpec.size() > 7 ? volumeSpec.substr(7) : String();
    }
    SplitHostPort(rest, &info->host, &info->port);

    size_t q = relativePath.find('?');
    if (q == npos) {
        info->path = relativePath;
        return true;
    }
    info->path = relativePath.substr(0, q);
    // Each marker is searched after the one before it; a missing key stays
    // empty and the next search starts where the last one stopped.
    size_t from = q;
    // Expects the markers in the order they are asked for below: one that stands before the last
    // one found is missed. "/f?pub=*K1*prv=*K2*pas=*K3" gives the path "/f" and then K1, K2 and
    // K3.
    auto starred = [&](const char* marker, bool toEnd, String* out) {
        out->wipe();
        size_t m = relativePath.find(marker, from);
        if (m == npos)
            return;
        size_t begin = m + std::strlen(marker);
        size_t end = toEnd ? npos : relativePath.find('*', begin);
        *out = relativePath.substr(begin, end == npos ? npos : end - begin);
        from = begin;
    };
    starred("pub=*", false, &info->publicKey);
    starred("prv=*", false, &info->privateKey);
    // Runs to the end of the path, so the passphrase may itself hold a "*".
    starred("pas=*", true, &info->passphrase);
    return true;
}

bool FBPathGetPassword(const String& path, String* outPath, String* password) {
    size_t marks = path.find("??");
    if (marks == npos) {
        if (outPath)
            *outPath = path;
        return false;
    }
    if (outPath)
        *outPath = path.substr(0, marks);
    size_t apw = path.find("apw=*", marks + 2);
    if (apw == npos)
        return false;
    if (password)
        *password = path.substr(apw + 5);
    return true;
}

String FBCleanUserCredential(const String& path) {
    // Positions only: no working copy of the secret is left behind.
    size_t scheme = 0;
    if (StartsWithNoCase(path, "ftp:/"))
        scheme = 5;
    else if (StartsWithNoCase(path, "sftp:/"))
        scheme = 6;
    if (scheme == 0) {
        // The archive password: "??" with "apw=*" somewhere after it.
        size_t marks = path.find("??");
        if (marks != npos && path.find("apw=*", marks + 2) != npos)
            return String(path.substr(0, marks));
        return path;
    }
    // The prefix was matched with one slash, so that a path whose doubled slash was collapsed
    // still loses its credentials; the second slash is taken in here when present.
    if (scheme < path.size() && path[scheme] == '/')
        ++scheme;
    // The user part ends at an at sign; the query (keys, passphrase) and the
    // archive password start at a "?". A password may hold either byte: with
    // a "?" before the last at sign nothing tells where the host lies, and
    // only the scheme is kept.
    size_t q = path.find('?', scheme);
    size_t at = path.rfind('@');
    // An at sign inside the scheme's own bytes does not end a user part.
    if (at != npos && at < scheme)
        at = npos;
    if (q != npos && at != npos && q < at)
        return String(path.substr(0, scheme));
    size_t rest = at != npos ? at + 1 : scheme;
    size_t end = q != npos ? q : path.size();
    return String(path.substr(0, scheme) + path.substr(rest, end > rest ? end - rest : 0));
}

// --- restore targets ----------------------------------------------------------

namespace {

bool BadComponent(const String& part) {
    // An empty part means a doubled separator; "." and ".." would make the target name another
    // folder than the one stored.
    return part.empty() || part == "." || part == "..";
}

// The server or host that a network volume part turns into one folder name
// of the target.
bool BadHost(const String& host) {
    return BadComponent(host) || host.find_first_of("/\\") != npos;
}

}  // namespace

uint32_t FBPathCheckStored(const String& path) {
    // A NUL byte would end the path early in a C-string call, so the name checked and the name
    // used could differ.
    if (path.empty() || path.find('\0') != npos)
        return api::kFbBadPath;
    FB_PATH_INFO info;
    if (!FBPathParse(path, &info))
        return api::kFbBadPath;
    if ((info.kind == FB_PATH_UNC && BadHost(info.volumeSpec.substr(2))) ||
        (info.kind == FB_PATH_FTP && BadHost(NetworkHost(info.volumeSpec, 6))) ||
        (info.kind == FB_PATH_SFTP && BadHost(NetworkHost(info.volumeSpec, 7))))
        return api::kFbBadPath;
    String rel = info.relativePath;
    if (info.kind == FB_PATH_SFTP) {
        // The query is cut from this copy first, since separators or dots in a key or passphrase
        // are not folder names.
        size_t q = rel.find('?');
        if (q != npos)
            rel.resize(q);
    }
    // The rest begins at the volume's root separator; a folder keeps one
    // separator at its end.
    size_t begin = 0;
    if (!rel.empty() && IsSep(rel[0]))
        begin = 1;
    size_t end = rel.size();
    if (end > begin && IsSep(rel[end - 1]))
        --end;
    // Nothing between the separators: the volume's root, which is accepted.
    if (begin >= end)
        return 0;
    // Both separators count: a stored path may reach a target of either kind.
    for (size_t pos = begin; pos <= end;) {
        size_t i = FindSep(rel, pos);
        if (i == npos || i > end)
            i = end;
        if (BadComponent(rel.substr(pos, i - pos)))
            return api::kFbBadPath;
        // After a final separator `pos` can equal `end`; the loop then runs once more and finds an
        // empty part. That is how "/a//" is refused while "/a/" passes.
        pos = i + 1;
    }
    return 0;
}

namespace {

// The query of an SFTP path carries its keys and passphrase: never part of a
// target.
void DropQuery(String& target, uint32_t kind) {
    if (kind != FB_PATH_SFTP)
        return;
    size_t q = target.find('?');
    if (q != npos)
        target.resize(q);
}

}  // namespace

// With a prefix the volume part becomes a folder below it: "C:/docs/a" under "D:/out" gives
// "D:/out/disk_C/docs/a". Without one, `volumes` maps it: the pair "C:", "E:/r" gives
// "E:/r/docs/a". On failure the result is empty and the reason is in `*result`.
String FBPathConvertToTarget(const FILE_INFO& entry, const String& prefix,
                             const StringList& volumes, bool* isRoot, uint32_t* result) {
    uint32_t ignored = 0;
    uint32_t& rc = result ? *result : ignored;
    rc = 0;
    if (isRoot)
        *isRoot = false;
    if (entry.size != kFileInfoStamp) {
        rc = api::kFbInvalidArg;
        return String();
    }
    if (entry.path.empty()) {
        rc = api::kFbBadPath;
        return String();
    }
    FB_PATH_INFO info;
    if (!FBPathParse(entry.path, &info)) {
        rc = api::kFbBadPath;
        return String();
    }
    // Set before the check below, so the caller learns it even when the path is then refused.
    if (isRoot)
        *isRoot = info.isRoot != 0;
    // Has to come before any substitution: once the prefix is joined on, a ".." from the stored
    // path could lead out of the target.
    rc = FBPathCheckStored(entry.path);
    if (rc != 0)
        return String();

    // The substitution works on the handler's form of the path, whose volume
    // part is the one the parse measured.
    uint32_t kind = FB_PATH_UNKNOWN;
    String target;
    CacheKey(entry.path, &kind, &target);

    if (!prefix.empty()) {
        CPathRunTimeHelper* handler = CPathRunTimeHelper::GetPathHandler(entry.path);
        if (!handler) {
            rc = api::kFbBadPath;
            return String();
        }
        handler->SubstVolumeSpec(target, info.volumeSpec);
        DropQuery(target, kind);
        // Without a separator between them the entry would land beside the
        // target root instead of below it.
        String head = prefix;
        if (!EndsWithSep(head))
            head += '/';
        return head + target;
    }

    // Keys and their replacements come in pairs.
    const String* replacement = nullptr;
    for (size_t i = 0; i + 1 < volumes.size(); i += 2) {
        // "anyvol" is looked for first over all pairs, so it wins over an exact match wherever it
        // stands. An odd last entry has no replacement and is skipped.
        if (volumes[i] == "anyvol") {
            replacement = &volumes[i + 1];
            break;
        }
    }
    if (!replacement) {
        for (size_t i = 0; i + 1 < volumes.size(); i += 2) {
            // Compared byte for byte, so a key "c:" does not match a stored "C:".
            if (volumes[i] == info.volumeSpec) {
                replacement = &volumes[i + 1];
                break;
            }
        }
    }
    if (!replacement)
        return entry.path;
    // The rest normally keeps its leading separator, so the replacement needs none at its end.
    Replace(target, info.volumeSpec.size(), *replacement);
    DropQuery(target, kind);
    return target;
}

}  // namespace FB
