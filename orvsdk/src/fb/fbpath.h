// Paths of the file-level backup: their kinds, volume parts, separators and
// components, the target form used on restore, the network forms with their
// credentials, and the process-wide cache of path handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace FB {

// Path kinds, as GetFSType answers them.
inline constexpr uint32_t FB_PATH_UNKNOWN = 0;
inline constexpr uint32_t FB_PATH_VOZD = 1;   // "voz://diskN.partN.partlogN.primaryyes/..."
inline constexpr uint32_t FB_PATH_DRIVE = 2;  // "C:\..."
inline constexpr uint32_t FB_PATH_UNIX = 3;   // "/..."
inline constexpr uint32_t FB_PATH_UNC = 4;    // two backslashes, server, share
inline constexpr uint32_t FB_PATH_FTP = 5;    // "ftp://"
inline constexpr uint32_t FB_PATH_SFTP = 6;   // "sftp://"

inline constexpr uint32_t kPathInfoStamp = 58;

// One parsed path. The caller stamps `size` with kPathInfoStamp first.
struct FB_PATH_INFO {
    uint32_t size = kPathInfoStamp;
    String volumeSpec;    // the volume part (empty for POSIX paths)
    String relativePath;  // the rest; "/" when the rest is empty
    uint32_t kind = FB_PATH_UNKNOWN;
    uint8_t isRoot = 0;       // the rest is one character long, or was empty
    uint8_t isDirectory = 0;  // the rest ends with a separator
};

struct FB_VOZD_PATH_INFO {
    uint32_t disk = 0;
    uint32_t partition = 0;
    uint32_t logical = 0;
    uint8_t primary = 0;  // 1 for "yes", 0 for "no"
};

// The records that carry credentials zero them when they go.
struct FB_FTP_PATH_INFO {
    FB_FTP_PATH_INFO() = default;
    FB_FTP_PATH_INFO(const FB_FTP_PATH_INFO&) = default;
    FB_FTP_PATH_INFO& operator=(const FB_FTP_PATH_INFO&) = default;
    ~FB_FTP_PATH_INFO() { password.wipe(); }
    String user;
    String password;
    String host;
    uint32_t port = 0;
};

struct FB_SFTP_PATH_INFO {
    FB_SFTP_PATH_INFO() = default;
    FB_SFTP_PATH_INFO(const FB_SFTP_PATH_INFO&) = default;
    FB_SFTP_PATH_INFO& operator=(const FB_SFTP_PATH_INFO&) = default;
    ~FB_SFTP_PATH_INFO() {
        password.wipe();
        privateKey.wipe();
        passphrase.wipe();
    }
    String user;
    String password;
    String host;
    String path;  // the relative path before its "?"
    String publicKey;
    String privateKey;
    String passphrase;
    uint32_t port = 0;
};

enum FB_SEPARATOR_TYPE : uint32_t {
    FB_SEPARATOR_BACKSLASH = 0,
    FB_SEPARATOR_SLASH = 1,
};

// "/": the separator of volume paths.
const char* FBPathVOZDSeparator();
// The backslash: the run-time separator.
const char* FBPathRTSeparator();

// The handler of one path kind. Handlers are shared through g_CFSTypeCache:
// the one GetPathHandler returns keeps its current path only until the next
// call for a path on the same volume.
class CPathRunTimeHelper {
public:
    virtual ~CPathRunTimeHelper();

    // The volume part of the current path.
    virtual String GetVolumeSpec() = 0;
    // Replaces the first volumeSpec.size() bytes of target with this kind's
    // target form of the volume part.
    virtual void SubstVolumeSpec(String& target, const String& volumeSpec) = 0;
    virtual uint32_t GetFSType() = 0;
    // Splits the current path; false for an empty path or a record whose
    // stamp is not kPathInfoStamp.
    virtual bool Parse(FB_PATH_INFO* info);

    // The handler of the path's kind with the path as its current path; null
    // for kind 0. Owned by g_CFSTypeCache.
    static CPathRunTimeHelper* GetPathHandler(const String& path);
    // The kind of a path, from its text alone.
    static uint32_t GetFSType(const String& path);
    static bool IsVOZDPath(const String& path);
    // Every "/" and backslash becomes the chosen separator; the new length.
    static size_t ReplaceSeparators(String& path, FB_SEPARATOR_TYPE type);

    const String& CurrentPath() const { return m_path; }
    void SetCurrentPath(const String& path) { m_path = path; }

protected:
    String m_path;
};

class CVOZDPathRT : public CPathRunTimeHelper {
public:
    String GetVolumeSpec() override;
    void SubstVolumeSpec(String& target, const String& volumeSpec) override;
    uint32_t GetFSType() override { return FB_PATH_VOZD; }
};

class CWinPathRT : public CPathRunTimeHelper {
public:
    String GetVolumeSpec() override;
    void SubstVolumeSpec(String& target, const String& volumeSpec) override;
    uint32_t GetFSType() override { return FB_PATH_DRIVE; }
};

class CUnixPathRT : public CPathRunTimeHelper {
public:
    String GetVolumeSpec() override;
    void SubstVolumeSpec(String& target, const String& volumeSpec) override;
    uint32_t GetFSType() override { return FB_PATH_UNIX; }
};

class CUNCPathRT : public CPathRunTimeHelper {
public:
    String GetVolumeSpec() override;
    void SubstVolumeSpec(String& target, const String& volumeSpec) override;
    uint32_t GetFSType() override { return FB_PATH_UNC; }
};

// FTP and SFTP volume parts map to "network\" and the host (with its port),
// never with the user or password.
class CFTPPathRT : public CPathRunTimeHelper {
public:
    String GetVolumeSpec() override;
    void SubstVolumeSpec(String& target, const String& volumeSpec) override;
    uint32_t GetFSType() override { return FB_PATH_FTP; }
    bool Parse(FB_PATH_INFO* info) override;
};

class CSFTPPathRT : public CPathRunTimeHelper {
public:
    String GetVolumeSpec() override;
    void SubstVolumeSpec(String& target, const String& volumeSpec) override;
    uint32_t GetFSType() override { return FB_PATH_SFTP; }
    // The directory flag is decided on the part before the query ("?").
    bool Parse(FB_PATH_INFO* info) override;
};

// The process-wide handler cache. Handlers are keyed by the path's kind and
// its whole volume part, so two volumes never share a handler. No lock: one
// thread at a time.
class CFSTypeCache {
public:
    CFSTypeCache() = default;
    ~CFSTypeCache();
    CFSTypeCache(const CFSTypeCache&) = delete;
    CFSTypeCache& operator=(const CFSTypeCache&) = delete;

    // The cached handler of the path's volume, or null.
    CPathRunTimeHelper* GetHelper(const String& path);
    // Caches the handler under the path's volume unless one is there; the
    // cache owns what it holds (a handler not taken is destroyed). Returns the
    // handler now cached for that volume (null for kind 0 paths).
    CPathRunTimeHelper* SetHelper(const String& path, std::unique_ptr<CPathRunTimeHelper> handler);
    // Destroys every cached handler.
    void ClearPathMap();

    // The file-backup core and the backup storage each hold one use while
    // they live; the last one to go clears the cache and frees its map.
    void AddUser();
    void RemoveUser();
    uint32_t Users() const { return m_users; }
    size_t Size() const { return m_map ? m_map->size() : 0; }

private:
    using Map = std::map<String, std::unique_ptr<CPathRunTimeHelper>>;
    std::unique_ptr<Map> m_map;  // made on first use
    uint32_t m_users = 0;
};

extern CFSTypeCache g_CFSTypeCache;

// false for an empty path or kind 0; else the handler's Parse.
bool FBPathParse(const String& path, FB_PATH_INFO* info);
bool FBPathIsDirectory(const String& path);
String FBPathConvertSeparators(const String& path, FB_SEPARATOR_TYPE type);
// The path with the chosen separator appended unless it ends with one.
String FBPathSlashify(const String& path, FB_SEPARATOR_TYPE type);
// The path without one trailing separator.
String FBPathUnslashify(const String& path);

// The path cut after each separator, the first component carrying the volume
// part ("/a/b" gives "/", "a/", "b"); empty components may appear and callers
// skip them. Empty for kind 0.
StringList FBPathGetComponents(const String& path);
// The same without a handler, base put in front of the first component.
StringList FBPathGetComponents2(const String& path, const String& base);
// "/a/b/" gives "b/"; a path with no other separator is returned whole.
String FBPathGetLastComponent(const String& path);
// "/x/a/b" gives "a/b".
String FBPathGetLastTwoComponents(const String& path);
// "/a/b/" and "/a/b" give "/a/"; "/" gives "/".
String FBPathGetParentPath(const String& path);
// Splits at the last "."; the extension is empty when there is none.
String FBPathGetNameAndExtension(const String& name, String* extension);
// The path before the alternate-stream marker "?FILE_ALT_STREAM?".
String FBPathGetPrimaryPath(const String& path);

bool FBPathParseVOZD(const String& path, FB_VOZD_PATH_INFO* info);
bool FBPathParseFTP(const String& path, FB_FTP_PATH_INFO* info);
bool FBPathParseSFTP(const String& volumeSpec, const String& relativePath, FB_SFTP_PATH_INFO* info);
// The archive-password form "PATH??apw=*PASSWORD": true when it carries one.
bool FBPathGetPassword(const String& path, String* outPath, String* password);

// The path fit for a log or a stored record: no archive password
// ("??apw=*..."), no user or password of a network address, no network query
// (keys, passphrase). A single "?" in a local path is a name and stays.
String FBCleanUserCredential(const String& path);

// 0 when the part of a stored path inside its volume names a place inside
// that volume: no ".", ".." or empty component, no NUL byte (a trailing
// separator marks a folder and is allowed). kFbBadPath otherwise, and for
// paths that cannot be parsed.
uint32_t FBPathCheckStored(const String& path);

// The target path of a stored entry: with a target prefix, the prefix, a
// separator when it has none at its end, then the entry path with its volume
// part in target form; without one, the volume list (key, replacement pairs;
// the key "anyvol" matches every volume) may replace the volume part. Empty
// when the entry is unusable; `result` (when given) then says why:
// kFbInvalidArg (stamp), kFbBadPath (unparseable, or FBPathCheckStored
// refused it). `isRoot` gets the entry's root flag.
String FBPathConvertToTarget(const FILE_INFO& entry, const String& prefix,
                             const StringList& volumes, bool* isRoot = nullptr,
                             uint32_t* result = nullptr);

}  // namespace FB
