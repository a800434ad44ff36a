/*
 * Gives the backup its files, folders and folder listings on a POSIX system, on top of descriptors
 * and the CUtf8IOFile layer. CreateUnixFSObject picks a folder or a file object by the trailing
 * separator, and the path must be set before other operations have something to work on. Without a
 * confining root, paths go to the system as they are. With one, OpenParentBelowRoot walks down
 * from the root component by component without following links, and the last step is done relative
 * to the descriptor it returns. Results of a stat are cached in m_info until something changes the
 * object or its path.
 */
#include "fb/fb_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zodure/zodure.h"

#include "fb/fb_log.h"
#include "fb/fb_storage.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

// One hook for the whole process, null when nobody listens. It is read without a lock, so install
// it before other threads work with these classes. NoteChange calls it ahead of the operation, so
// it also fires for a change that then fails.
UnixChangeHook g_changeHook = nullptr;

// Returns its argument so that a constructor can take the reference inside its initializer list.
// Each hold is paired with one DropStorage in the same class's destructor; a null storage passes
// through both.
IStorage* HoldStorage(IStorage* storage) {
    if (storage) {
        storage->AddRef();
    }
    return storage;
}

void DropStorage(IStorage* storage) {
    if (storage) {
        storage->Release();
    }
}

// The storage's own listing of `path` where it keeps one: 0 with `*out`
// set, kFbNoEnumeration (or a storage without listings) to list the folder
// itself, or a failure.
uint32_t StorageListing(IStorage* storage, const String& path, IFileSystemEnum** out) {
    if (storage) {
        const uint32_t r = storage->GetLogicalEnum(path, out);
        // Only "not implemented" falls through to the constant below. A storage that answers
        // kFbNoEnumeration itself leaves by this return, and both NewEnum methods treat the two
        // alike.
        if (r != api::kFbNotImplemented) {
            return r;
        }
    }
    return kFbNoEnumeration;
}

// Event 26 ("%s failed to enumerate.") in the storage's operation log, so that
// a folder left out of a run is seen there.
inline constexpr uint32_t kEventEnumerated = 26;

void LogListingFailure(IStorage* storage, const String& path, uint32_t code) {
    // A dynamic_cast of a null pointer gives null, so a missing storage, one of another class and
    // one without a log all end in writing nothing.
    auto* generic = dynamic_cast<CGenericStorage*>(storage);
    CLogEnum* log = generic ? generic->GetLog() : nullptr;
    if (log) {
        log->PutLogItem(kEventEnumerated, FB_SEVERITY_NOTICE, code, path);
    }
}

// A listed entry, bound through the storage when there is one.
uint32_t BindChild(IStorage* storage, const String& path, const String& root,
                   IFileSystemObject** out) {
    // BindToFSObject has no parameter for a root. A confined listing therefore goes past the
    // storage and creates the child directly, so that the child stays confined to the same root.
    if (storage && root.empty()) {
        return storage->BindToFSObject(path, out);
    }
    return CreateUnixFSObject(storage, path, root, out);
}

void NoteChange() {
    if (g_changeHook) {
        g_changeHook();
    }
}

// Callers read 0 as success, so a failed call that left errno at 0 must still give a non-zero
// code. Call it right after the failure, before close or anything else can overwrite errno.
uint32_t ErrnoOrFail() {
    return errno != 0 ? uint32_t(errno) : kNaFail;
}

bool EndsWithSeparator(const String& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// A failing stat, utime or opendir as the caller should see it: a missing
// object or a refused one is said so, not "no more elements".
uint32_t StatFailure(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return api::kFbNotFound;
        case EACCES:
        case EPERM:
        // OpenParentBelowRoot reports a link on the way as ELOOP, so a path refused for that
        // reason reaches the caller as access denied.
        case ELOOP:
            return api::kFbAccessDenied;
        default:
            return api::kFbNoMoreElements;
    }
}

// Closes a descriptor when it goes out of scope.
class FdHolder {
public:
    explicit FdHolder(int fd = -1) : m_fd(fd) {}
    ~FdHolder() { Reset(-1); }
    FdHolder(const FdHolder&) = delete;
    FdHolder& operator=(const FdHolder&) = delete;
    // Takes ownership of `fd` after closing the one held. While walking down a path the next
    // folder is therefore opened first, relative to the old descriptor, and only then passed in
    // here.
    void Reset(int fd) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    int get() const { return m_fd; }
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// The components of a path relative to a root; false for an empty, "." or
// ".." component (a trailing separator is allowed).
bool SplitRelative(const String& relative, std::vector<std::string>* parts) {
    parts->clear();
    size_t start = 0;
    // The condition is <= so that the piece after a trailing separator is seen too. "a/b/" (size
    // 4) gives "a", "b" and, at start 4, an empty last piece, which is accepted because parts
    // already has entries. "a//b", "/a" and "" each meet an empty piece that does not qualify and
    // fail. After a failure `parts` may hold the pieces read so far.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        std::string part = relative.substr(start, end - start);
        const bool last = end == relative.size();
        if (part.empty()) {
            // Only the piece after a trailing separator may be empty.
            if (!(last && !parts->empty())) {
                return false;
            }
        } else if (part == "." || part == "..") {
            return false;
        } else {
            parts->push_back(part);
        }
        start = end + 1;
    }
    return !parts->empty();
}

// The folder that holds the last component of `relative`, reached from
// `root` without following links, as a descriptor; `*last` the last
// component. With `makeParents` missing folders are made 0755. -1 with
// `*error` (errno-style) on failure.
int OpenParentBelowRoot(const String& root, const String& relative, bool makeParents,
                        std::string* last, int* error) {
    std::vector<std::string> parts;
    if (!SplitRelative(relative, &parts)) {
        *error = EINVAL;
        return -1;
    }
    // The root itself may be a link, since it is opened without O_NOFOLLOW; the ban on links
    // starts with the first component below it.
    FdHolder dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        *error = errno;
        return -1;
    }
    // Stops before the last component. For "a/b/c" it enters "a" and "b" and returns the
    // descriptor of "b" with "c" in `*last`. For "c" it does not run at all, and the root's own
    // descriptor is returned.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && makeParents) {
            NoteChange();
            // EEXIST is no failure: someone else may have made the folder since the openat above.
            // The second openat still decides, because it refuses a link or a file under that
            // name.
            if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                *error = errno;
                return -1;
            }
            next = ::openat(dir.get(), parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A plain file in a folder's place gets ELOOP as well, so StatFailure makes access denied
        // of it and not "not found".
        if (next < 0) {
            // A link on the way answers ELOOP or ENOTDIR: either way it is
            // not passed.
            *error = errno == ENOTDIR ? ELOOP : errno;
            return -1;
        }
        dir.Reset(next);
    }
    *last = parts.back();
    // Release empties the holder first, so its destructor does not close the descriptor that the
    // caller now owns.
    return dir.Release();
}

uint32_t OpenFlags(uint32_t mode, uint32_t access, int* flags) {
    *flags = O_RDONLY;
    // The masked bits are compared with the whole value, because a simple test for the write bit
    // would also be true for read and write together. Any other access, none included, stays
    // read-only.
    if ((access & kNaReadWrite) == kNaWrite) {
        *flags = O_WRONLY;
    } else if ((access & kNaReadWrite) == kNaReadWrite) {
        *flags = O_RDWR;
    }
    switch (mode) {
        case kNaOpenExisting:
            break;
        case kNaCreate:
            // A link in place of the file is not followed: overwriting a restore
            // target never writes through it.
            *flags |= O_CREAT | O_TRUNC | O_NOFOLLOW;
            break;
        // O_NOFOLLOW is not needed here: O_CREAT with O_EXCL fails with EEXIST on any name already
        // there, even a dangling link. CUnixFile::Create turns that code into kFbFileExists.
        case CBaseFile::kCreateNewOnly:
            *flags |= O_CREAT | O_EXCL;
            break;
        default:
            return kNaFail;
    }
    // A FIFO or device must not block the open; only regular files are taken.
    *flags |= O_CLOEXEC | O_NONBLOCK;
    return 0;
}

// Checks a freshly opened descriptor and clears O_NONBLOCK; closes it on failure.
uint32_t AcceptRegular(int fd) {
    // Asks about the open descriptor and not the path, so the object checked is the one that will
    // be read or written even if the name has been moved meanwhile. On failure the descriptor is
    // closed here, and the caller must not close it again.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Taken before close, which may set errno itself.
        const uint32_t r = ErrnoOrFail();
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return uint32_t(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // The flag was needed only for the open. If the flags cannot be read, the file is still
    // accepted, with O_NONBLOCK left on.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return 0;
}

// Removes every entry of the open folder `dirFd`; links are removed, never
// followed. The first failure is returned (errno-style).
uint32_t EmptyFolderAt(int dirFd) {
    // fdopendir takes over its descriptor and closedir closes it, so the listing works on a
    // duplicate and `dirFd` stays usable for the removals below. A duplicate shares the read
    // position, so `dirFd` must be freshly opened, as the callers here do; otherwise entries
    // already read would be missed.
    int listFd = ::dup(dirFd);
    if (listFd < 0) {
        return ErrnoOrFail();
    }
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        const uint32_t r = ErrnoOrFail();
        ::close(listFd);
        return r;
    }
    // Names first: removing while reading may skip entries.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
        // readdir gives null both at the end and on an error, and only errno tells them apart. It
        // is cleared again on each round because storing the name may have changed it.
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) {
        return uint32_t(readError);
    }
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry went away after the names were read, which is the result wanted anyway.
            if (errno == ENOENT) {
                continue;
            }
            return ErrnoOrFail();
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW covers the moment between the check and this open: if the folder has been
            // replaced by a link, the open fails and the link's target is not emptied. One
            // descriptor stays open for each level of nesting.
            FdHolder child(
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) {
                return ErrnoOrFail();
            }
            if (uint32_t r = EmptyFolderAt(child.get())) {
                return r;
            }
            NoteChange();
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                return ErrnoOrFail();
            }
        } else {
            NoteChange();
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
                return ErrnoOrFail();
            }
        }
    }
    return 0;
}

// Removes `name` of the open folder `dirFd`: a folder with its contents, any
// other entry (a link included) by itself. Missing counts as removed.
uint32_t RemoveEntryAt(int dirFd, const char* name) {
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : ErrnoOrFail();
    }
    if (S_ISDIR(st.st_mode)) {
        FdHolder child(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) {
            return ErrnoOrFail();
        }
        // A failure inside stops the removal with the folder partly emptied. Calling again carries
        // on with what is left, since missing entries count as removed.
        if (uint32_t r = EmptyFolderAt(child.get())) {
            return r;
        }
        NoteChange();
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return ErrnoOrFail();
        }
        return 0;
    }
    NoteChange();
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
        return ErrnoOrFail();
    }
    return 0;
}

// The folder part and the last component of an absolute path without a
// trailing separator ("/a/b" gives "/a" and "b", "/a" gives "/" and "a").
bool SplitParent(const std::string& path, std::string* parent, std::string* name) {
    const size_t cut = path.rfind('/');
    // Refuses a path without a separator and one that ends in it: "/" has cut 0 and size 1, "/a/"
    // has cut 2 and size 3, so no name would remain.
    if (cut == std::string::npos || cut + 1 >= path.size()) {
        return false;
    }
    *parent = cut == 0 ? "/" : path.substr(0, cut);
    *name = path.substr(cut + 1);
    // A final "." or ".." names the folder itself or its parent, not an entry that could be made
    // or removed in it. The outputs are already filled in when this fails.
    return *name != "." && *name != "..";
}

// What every path below `root` begins with.
String RootPrefix(const String& root) {
    // Comparing with the separator included keeps neighbours out: below "/data" the prefix is
    // "/data/", which "/database/x" does not begin with. The root "/" already ends in its
    // separator, and a second one would match nothing.
    return root == "/" ? root : String(root + "/");
}

String NormalizeRoot(const String& root) {
    String r = root;
    // "/data//" becomes "/data", while "/" stays because the loop keeps one character. The
    // comparisons with m_root and RootPrefix count on this form.
    while (r.size() > 1 && r.back() == '/') {
        r.pop_back();
    }
    return r;
}

}  // namespace

void SetUnixChangeHook(UnixChangeHook hook) {
    g_changeHook = hook;
}

// ---------------------------------------------------------------------------
// CBaseFile

CBaseFile::~CBaseFile() {
    std::free(m_name);
}

uint32_t CBaseFile::OpenCreateFile(const char* path, uint32_t mode, uint32_t access, uint32_t) {
    // The previous file is closed before anything is checked, so after any failure the object has
    // no file open.
    CloseFile();
    int flags = 0;
    if (path == nullptr || OpenFlags(mode, access, &flags) != 0) {
        return kNaFail;
    }
    if (flags & O_CREAT) {
        NoteChange();
    }
    // Keeps an old error code from being reported if utf8_open fails without setting errno;
    // ErrnoOrFail then gives kNaFail.
    errno = 0;
    const int64_t fd = utf8_open(path, flags, 0600);
    if (fd < 0) {
        return ErrnoOrFail();
    }
    if (uint32_t r = AcceptRegular(int(fd))) {
        return r;
    }
    m_fd = fd;
    // Copied before the old name is freed, so a `path` that is m_name itself still works.
    char* copy = ::strdup(path);
    std::free(m_name);
    m_name = copy;
    return 0;
}

uint32_t CBaseFile::OpenBelowRoot(const char* root, const char* relative, uint32_t mode,
                                  uint32_t access, bool makeParents) {
    CloseFile();
    int flags = 0;
    if (root == nullptr || relative == nullptr || OpenFlags(mode, access, &flags) != 0) {
        return kNaFail;
    }
    // The root is created only when parents may be made; otherwise a missing root shows as ENOENT
    // from the walk below.
    if (makeParents) {
        if (uint32_t r = MakeRoot(root)) {
            return r;
        }
    }
    std::string last;
    int error = 0;
    FdHolder dir(OpenParentBelowRoot(root, relative, makeParents, &last, &error));
    if (dir.get() < 0) {
        return uint32_t(error);
    }
    if (flags & O_CREAT) {
        NoteChange();
    }
    // O_NOFOLLOW is added here for the modes in which OpenFlags leaves it out, so a link in last
    // place is refused when an existing file is opened too. A new file is readable and writable by
    // its owner only.
    const int fd = ::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return ErrnoOrFail();
    }
    if (uint32_t r = AcceptRegular(fd)) {
        return r;
    }
    m_fd = fd;
    // The joined path only serves as the object's name; the file was reached through the parent's
    // descriptor and is not looked up again by this text.
    std::string full = std::string(root) + "/" + relative;
    char* copy = ::strdup(full.c_str());
    std::free(m_name);
    m_name = copy;
    return 0;
}

// The target folder itself is the caller's choice: it is made as named.
uint32_t CBaseFile::MakeRoot(const char* root) {
    struct stat st;
    // stat follows links, so a root that is a link to a folder is accepted. Anything else that
    // exists under the name gives ENOTDIR.
    if (::stat(root, &st) == 0) {
        return S_ISDIR(st.st_mode) ? 0 : uint32_t(ENOTDIR);
    }
    return InternalMakeDir(root, 0);
}

// This method and the three after it only announce the change and leave the work and the result to
// CUtf8IOFile.
uint32_t CBaseFile::WriteFile(const void* buffer, uint32_t n) {
    NoteChange();
    return CUtf8IOFile::WriteFile(buffer, n);
}

uint32_t CBaseFile::DeleteFile(const char* path) {
    NoteChange();
    return CUtf8IOFile::DeleteFile(path);
}

uint32_t CBaseFile::MakeDir(const char* path) {
    NoteChange();
    return CUtf8IOFile::MakeDir(path);
}

uint32_t CBaseFile::DeleteDir(const char* path) {
    NoteChange();
    return CUtf8IOFile::DeleteDir(path);
}

// ---------------------------------------------------------------------------

uint32_t RecursiveDeleteDir(const String& path) {
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    FdHolder dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // A link (or a file) has no contents of its own to remove.
            return 0;
        }
        return errno == ENOENT ? api::kFbNotFound : api::kFbAccessDenied;
    }
    // Only the contents go; the folder itself stays. Failures from here are errno-style or
    // kNaFail, unlike the api codes returned above.
    return EmptyFolderAt(dir.get());
}

// ---------------------------------------------------------------------------
// CUnixFSObject

CUnixFSObject::CUnixFSObject(IStorage* storage) : m_storage(HoldStorage(storage)) {
    // The size field doubles as the mark of the cache: CommonGetInfo answers from m_info only
    // while it equals kFileInfoStamp, so a new object starts with nothing cached.
    m_info.size = 0;
}

CUnixFSObject::~CUnixFSObject() {
    DropStorage(m_storage);
}

void CUnixFSObject::SetConfiningRoot(const String& root) {
    // A path set earlier is not checked again here. Call this before SetPath, as
    // CreateUnixFSObject does, so that internalSetPath can refuse a path outside the root.
    m_root = root.empty() ? String() : NormalizeRoot(root);
}

bool CUnixFSObject::PathExists(const String& path) {
    // Asks for read permission, so an object that is there but cannot be read answers false. Below
    // a confining root CommonExists uses StatPath instead, which does not need that permission.
    return utf8_access(path.c_str(), R_OK) == 0;
}

uint32_t CUnixFSObject::DeleteFile(const String& path) {
    return m_file.DeleteFile(path.c_str());
}

bool CUnixFSObject::RelativeToRoot(String* relative) const {
    if (m_root.empty()) {
        return false;
    }
    const String& root = m_root;
    // The root itself succeeds with an empty result, and callers must handle that case on their
    // own because there is no last component to work on. With root "/data", the path "/data/a/b"
    // gives "a/b", while "/data/../x" passes the prefix test and is then refused by SplitRelative.
    if (m_path == root || m_path == root + "/") {
        relative->clear();
        return true;
    }
    const String prefix = RootPrefix(root);
    if (m_path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    *relative = m_path.substr(prefix.size());
    std::vector<std::string> parts;
    return SplitRelative(*relative, &parts);
}

int CUnixFSObject::StatPath(struct stat* st) const {
    if (m_root.empty()) {
        return ::stat(m_path.c_str(), st);
    }
    String relative;
    if (!RelativeToRoot(&relative)) {
        // Callers pass errno to StatFailure after a -1, so the refusals decided here have to set
        // it as a system call would.
        errno = EACCES;
        return -1;
    }
    if (relative.empty()) {
        return ::stat(m_root.c_str(), st);
    }
    std::string last;
    int error = 0;
    FdHolder dir(OpenParentBelowRoot(m_root, relative, false, &last, &error));
    if (dir.get() < 0) {
        errno = error;
        return -1;
    }
    // Below a root a link in last place is described as itself. The plain stat above follows it.
    return ::fstatat(dir.get(), last.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

uint32_t CUnixFSObject::CommonSetPath(const String& path, bool unslashify) {
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbBadPath;
    }
    // The root consists of its separator, so nothing may be cut from it.
    if (parsed.isRoot) {
        unslashify = false;
    }
    return internalSetPath(parsed.volumeSpec, parsed.relativePath, parsed.kind, unslashify);
}

uint32_t CUnixFSObject::internalSetPath(const String& volumePart, const String& pathInVolume,
                                        uint32_t kind, bool unslashify) {
    if (kind != FB_PATH_UNIX) {
        return api::kFbBadPath;
    }
    ClosePathFile();
    String inVolume = pathInVolume.empty() ? String("/") : pathInVolume;
    String path = volumePart + inVolume;
    // Only m_path loses the separator; inVolume keeps it. With an empty volume part and unslashify
    // set, "/home/a/" gives m_path "/home/a" and m_pathInVolume "/home/a/", from which
    // m_isDirectory is set below.
    if (unslashify && path.size() > 1 && EndsWithSeparator(path)) {
        path.pop_back();
    }
    const String previous = m_path;
    // RelativeToRoot reads m_path, so the new path is put in place for the test and taken back if
    // refused. The other members are set only afterwards, so a refused path leaves the old one
    // fully described, though its open file has been closed.
    m_path = path;
    if (!m_root.empty()) {
        String relative;
        if (!RelativeToRoot(&relative)) {
            m_path = previous;
            return api::kFbBadPath;
        }
    }
    m_volumePart = volumePart;
    m_pathInVolume = inVolume;
    m_pathKind = kind;
    m_isRoot = inVolume.size() <= 1;
    m_isDirectory = EndsWithSeparator(inVolume);
    InvalidateCache();
    return 0;
}

bool CUnixFSObject::CommonExists() {
    if (m_path.empty()) {
        return false;
    }
    if (m_root.empty()) {
        return PathExists(m_path);
    }
    struct stat st;
    return StatPath(&st) == 0;
}

uint32_t CUnixFSObject::CommonGetInfo(FILE_INFO* info, const String& publicPath) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    // The caller must stamp the record before the call; an unstamped one is refused and left
    // untouched.
    if (info->size != kFileInfoStamp) {
        return api::kFbInvalidArg;
    }
    if (m_info.size == kFileInfoStamp) {
        *info = m_info;
        return 0;
    }
    struct stat st;
    if (m_path.empty() || StatPath(&st) != 0) {
        return m_path.empty() ? api::kFbNoName : StatFailure(errno);
    }
    // originFlags is input from the caller, so it is carried over ClearFileInfo and written back
    // below.
    const uint32_t originFlags = info->originFlags;
    ClearFileInfo(info);
    info->size = kFileInfoStamp;
    if (S_ISDIR(st.st_mode)) {
        info->attributes = FB_ATTR_DIRECTORY;
        info->dataSize = 0;
    } else {
        // Read-only depends on the owner's write bit alone, whoever runs the program.
        info->attributes = (st.st_mode & S_IWUSR) ? 0 : FB_ATTR_READONLY;
        info->dataSize = uint64_t(st.st_size);
    }
    // struct stat has no creation time in POSIX, so creationTime receives st_ctim, the last change
    // of status. All three times are taken in whole seconds.
    info->creationTime = DateFromUnixTime(int64_t(st.st_ctim.tv_sec));
    info->modificationTime = DateFromUnixTime(int64_t(st.st_mtim.tv_sec));
    info->accessTime = DateFromUnixTime(int64_t(st.st_atim.tv_sec));
    info->path = publicPath;
    info->pathInVolume = m_pathInVolume;
    info->volumePart = m_volumePart;
    info->originFlags = originFlags;
    m_flags |= kObjInfoLoaded;
    if (info->attributes & FB_ATTR_ENCRYPTED) {
        m_flags |= kObjEncrypted;
    }
    m_info = *info;
    return 0;
}

uint32_t CUnixFSObject::CommonSetInfo(const FILE_INFO* info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (info->size != kFileInfoStamp) {
        return api::kFbInvalidArg;
    }
    InvalidateCache();
    struct timespec times[2];
    // Only these two times are written to disk; attributes, size and creation time in `info` are
    // not applied. utimensat expects access before modification. A value of 116444736010000000
    // lies 10,000,000 intervals after the Unix epoch and so becomes 1 second and 0 nanoseconds.
    const uint64_t values[2] = {info->accessTime, info->modificationTime};
    for (int i = 0; i < 2; ++i) {
        if (values[i] == 0) {
            // No time known: the one there stays.
            times[i] = {0, UTIME_OMIT};
            continue;
        }
        int64_t seconds = 0;
        uint32_t nanoseconds = 0;
        DateToUnixTime(values[i], &seconds, &nanoseconds);
        times[i] = {time_t(seconds), long(nanoseconds)};
    }
    NoteChange();
    int rc = 0;
    if (m_root.empty()) {
        rc = ::utimensat(AT_FDCWD, m_path.c_str(), times, 0);
    } else {
        String relative;
        if (!RelativeToRoot(&relative)) {
            return api::kFbAccessDenied;
        }
        if (relative.empty()) {
            rc = ::utimensat(AT_FDCWD, m_root.c_str(), times, 0);
        } else {
            std::string last;
            int error = 0;
            FdHolder dir(OpenParentBelowRoot(m_root, relative, false, &last, &error));
            if (dir.get() < 0) {
                return StatFailure(error);
            }
            // Below a root the times of a link in last place are set on the link itself; the calls
            // without a root go through to its target.
            rc = ::utimensat(dir.get(), last.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    return rc == 0 ? 0 : StatFailure(errno);
}

uint32_t CUnixFSObject::CommonGetVolumeInfo(VOLUME_INFO* info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (info->size != kVolumeInfoStamp) {
        return api::kFbInvalidArg;
    }
    info->volumeName = "/";
    // The bits are added to those already in the record, so the caller has to initialise
    // volumeFlags.
    info->volumeFlags |= 0x08 | 0x10;
    info->reservedQuad = 0;
    info->maxPathLength = 260;
    return 0;
}

uint32_t CUnixFSObject::CommonSetMasks(CComplexMask* include, CComplexMask* exclude,
                                       const String& path) {
    m_include = include;
    m_exclude = exclude;
    // The verdict is only recorded in kObjExcluded; the call succeeds either way. The old mark is
    // cleared first because the new masks may let the path through.
    m_flags &= ~kObjExcluded;
    if (!CommonTestMask(path)) {
        m_flags |= kObjExcluded;
    }
    return 0;
}

bool CUnixFSObject::CommonTestMask(const String& path) {
    if (!m_include || !m_exclude) {
        return true;
    }
    const uint32_t a = m_include->MatchPath(path);
    // A match in the include mask wins even if the exclude mask matches as well. If the include
    // mask is empty, the exclude mask decides alone; if it has entries and none matches, the path
    // is out. Unless both masks are set, nothing is filtered.
    if (a == kMaskMatch) {
        return true;
    }
    return a == kMaskEmptyInclude && m_exclude->MatchPath(path) == kMaskNoMatch;
}

// ---------------------------------------------------------------------------
// CUnixFile

CUnixFile::CUnixFile(IStorage* storage) : CUnixFSObject(storage) {}

CUnixFile::~CUnixFile() {
    ClosePathFile();
}

void CUnixFile::ClosePathFile() {
    if (m_file.IsOpen()) {
        m_file.CloseFile();
    }
}

uint32_t CUnixFile::SetPath(const String& path, IPropertyBag*) {
    ClosePathFile();
    return CommonSetPath(path, false);
}

uint32_t CUnixFile::GetInfo(FILE_INFO* info) {
    return CommonGetInfo(info, GetPath());
}

uint32_t CUnixFile::SetInfo(const FILE_INFO* info, bool) {
    return CommonSetInfo(info);
}

uint32_t CUnixFile::NewEnum(uint32_t flags, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    const uint32_t listed = StorageListing(m_storage, m_path, out);
    if (listed != kFbNoEnumeration) {
        return listed;
    }
    // A file lists nothing.
    return CreateInstance<CUnixEnumImpl>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                         m_storage, m_path, m_include.get(), m_exclude.get(), flags,
                                         false, m_root);
}

uint32_t CUnixFile::OpenPath(uint32_t mode, uint32_t access, bool makeParents) {
    if (m_root.empty()) {
        return m_file.OpenCreateFile(m_path.c_str(), mode, access, 0);
    }
    String relative;
    // The root itself can never be opened as a file, so an empty relative path is refused like one
    // outside the root.
    if (!RelativeToRoot(&relative) || relative.empty()) {
        return uint32_t(EACCES);
    }
    return m_file.OpenBelowRoot(m_root.c_str(), relative.c_str(), mode, access, makeParents);
}

uint32_t CUnixFile::Create(uint32_t, uint32_t flags) {
    ClosePathFile();
    if (m_path.empty()) {
        return api::kFbNoName;
    }
    const uint32_t mode = flags & kCreateModeMask;
    if (mode != kCreateReplace && mode != kCreateNew) {
        return api::kFbInvalidArg;
    }
    const bool makeParents = (flags & kCreateMakeParents) != 0;
    // Below a root, OpenBelowRoot makes the missing folders itself during its walk, so this step
    // is only for plain paths. For "/a/b/c.txt" the folder object gets "/a/b/", and MakeDir with
    // an empty name makes that folder itself.
    if (makeParents && m_root.empty()) {
        std::string parent;
        std::string name;
        if (SplitParent(m_path, &parent, &name)) {
            // Lives on the stack with a count of 0, so no reference may be taken on it and
            // released again: objects of this model are destroyed by their last Release.
            CUnixDir dir(m_storage);
            uint32_t r = dir.SetPath(String(parent) + "/", nullptr);
            if (r == 0) {
                r = dir.MakeDir(String());
            }
            if (r != 0) {
                return r;
            }
        }
    }
    // A new file only: a restore that must not overwrite never truncates.
    const uint32_t r = OpenPath(mode == kCreateNew ? CBaseFile::kCreateNewOnly : kNaCreate,
                                kNaReadWrite, makeParents);
    if (r == uint32_t(EEXIST)) {
        return api::kFbFileExists;
    }
    InvalidateCache();
    return r;
}

uint32_t CUnixFile::Open(ACCESS_MODE mode, uint32_t) {
    ClosePathFile();
    if (m_path.empty()) {
        return api::kFbNoName;
    }
    // Any mode other than kAccessReadWrite opens the file for reading only.
    const uint32_t access = mode == kAccessReadWrite ? kNaReadWrite : kNaRead;
    if (uint32_t r = OpenPath(kNaOpenExisting, access, false)) {
        return r;
    }
    if (mode == kAccessRead && m_file.GetFilePointer() == kNaBadSize) {
        return api::kFbFileLocked;
    }
    return 0;
}

uint32_t CUnixFile::Close() {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    m_file.CloseFile();
    return 0;
}

uint32_t CUnixFile::Read(void* buffer, uint32_t* length, uint64_t position) {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    if (buffer == nullptr || length == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (*length == 0) {
        return api::kFbInvalidArg;
    }
    // Reads go on from the file's own position; use SetPosition to move it first.
    if (position != kCurrentPosition) {
        return api::kFbNotImplemented;
    }
    uint32_t want = *length;
    // This limit applies only if GetInfo has filled the cache. With a recorded size of 100 and the
    // position at 90, a request for 50 bytes is cut to 10. At or beyond 100 it becomes 0, the loop
    // does not run, and the call succeeds with `*length` 0.
    if (m_info.size == kFileInfoStamp) {
        // The size recorded is the end: a file that grows is read as it was.
        const uint64_t at = m_file.GetFilePointer();
        if (at != kNaBadSize) {
            const uint64_t rest = at < m_info.dataSize ? m_info.dataSize - at : 0;
            if (rest < want) {
                want = uint32_t(rest);
            }
        }
    }
    // What the file holds up to `want`: the end of a file is a short read,
    // not a failure.
    uint32_t got = 0;
    // One read may return less than asked, so it repeats until `want` is reached or a read gives
    // nothing. The position is asked for anew each time, which relies on ReadFileEx moving it on.
    // On a failure `*length` keeps its old value although the buffer may be partly filled.
    while (got < want) {
        uint32_t count = 0;
        const uint64_t at = m_file.GetFilePointer();
        if (at == kNaBadSize ||
            m_file.ReadFileEx(static_cast<uint8_t*>(buffer) + got, want - got, at, &count) != 0) {
            return api::kFbInvalidArg;
        }
        if (count == 0) {
            break;
        }
        got += count;
    }
    *length = got;
    return 0;
}

uint32_t CUnixFile::Write(const void* buffer, uint32_t* length, uint64_t position) {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    if (buffer == nullptr || length == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (*length == 0) {
        return api::kFbInvalidArg;
    }
    if (position != kCurrentPosition) {
        return api::kFbNotImplemented;
    }
    // The recorded size and times no longer hold after a write. Dropping them also lifts the limit
    // that Read takes from the recorded size.
    InvalidateCache();
    return m_file.WriteFile(buffer, *length);
}

uint32_t CUnixFile::GetPosition(uint64_t* position) {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    if (position == nullptr) {
        return api::kFbInvalidPointer;
    }
    *position = m_file.GetFilePointer();
    return 0;
}

uint32_t CUnixFile::SetPosition(uint64_t position) {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    return m_file.SetFilePointer(position);
}

uint32_t CUnixFile::GetSize(uint64_t* size) {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    *size = m_file.GetFileSize();
    return 0;
}

uint32_t CUnixFile::GetMaxSize(uint64_t* size) {
    if (!m_file.IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    *size = ~uint64_t{0};
    return 0;
}

uint32_t CUnixFile::Flush() {
    return m_file.Flush();
}

uint32_t CUnixFile::Delete() {
    if (m_path.empty()) {
        return api::kFbNoName;
    }
    ClosePathFile();
    uint32_t r = 0;
    if (m_root.empty()) {
        r = m_file.DeleteFile(m_path.c_str());
    } else {
        String relative;
        if (!RelativeToRoot(&relative) || relative.empty()) {
            return api::kFbAccessDenied;
        }
        std::string last;
        int error = 0;
        FdHolder dir(OpenParentBelowRoot(m_root, relative, false, &last, &error));
        if (dir.get() < 0) {
            // Without its parent folder the file cannot exist either, so this counts as deleted,
            // just as ENOENT does at the unlink below.
            return error == ENOENT ? 0 : uint32_t(error);
        }
        struct stat st;
        // Systems differ in what unlink answers for a folder, EISDIR or EPERM for example, so the
        // check gives callers one answer.
        if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            return uint32_t(EISDIR);
        }
        NoteChange();
        if (::unlinkat(dir.get(), last.c_str(), 0) != 0 && errno != ENOENT) {
            r = ErrnoOrFail();
        }
    }
    if (r == 0) {
        InvalidateCache();
    }
    return r;
}

// ---------------------------------------------------------------------------
// CUnixDir

CUnixDir::CUnixDir(IStorage* storage) : CUnixFSObject(storage) {}

uint32_t CUnixDir::SetPath(const String& path, IPropertyBag*) {
    return CommonSetPath(path, true);
}

String CUnixDir::GetPath() {
    // SetPath cut the separator from m_path, and it is put back here. The trailing "/" is what
    // tells a folder from a file in CreateUnixFSObject and in the paths built by appending a name.
    if (m_path.empty() || EndsWithSeparator(m_path)) {
        return m_path;
    }
    return m_path + "/";
}

uint32_t CUnixDir::GetInfo(FILE_INFO* info) {
    return CommonGetInfo(info, GetPath());
}

uint32_t CUnixDir::SetInfo(const FILE_INFO* info, bool) {
    FB_PATH_INFO parsed;
    if (!FBPathParse(m_path, &parsed) || parsed.kind != FB_PATH_UNIX) {
        return api::kFbBadPath;
    }
    // The times of the root folder are left alone, and the call still reports success.
    if (parsed.isRoot) {
        return 0;
    }
    return CommonSetInfo(info);
}

uint32_t CUnixDir::NewEnum(uint32_t flags, IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    const uint32_t listed = StorageListing(m_storage, GetPath(), out);
    if (listed != kFbNoEnumeration) {
        return listed;
    }
    // The `true` marks a real listing, so GetNext opens the folder. The enumerator gets the masks
    // and the confining root as well, to pass them on to the entries it finds.
    return CreateInstance<CUnixEnumImpl>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                         m_storage, GetPath(), m_include.get(), m_exclude.get(),
                                         flags, true, m_root);
}

uint32_t CUnixDir::MakeDir(const String& name) {
    // An empty name means this folder itself. A folder that already exists is a success, so
    // callers need not check first.
    String target = GetPath() + name;
    if (target.empty()) {
        return api::kFbInvalidArg;
    }
    if (target.size() > 1 && EndsWithSeparator(target)) {
        target.pop_back();
    }
    if (m_root.empty()) {
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            InvalidateCache();
            // A file in the folder's place is not a folder made.
            return S_ISDIR(st.st_mode) ? 0 : uint32_t(ENOTDIR);
        }
        // The root folder cannot be made, so if stat fails on it there is nothing left to try.
        if (target == "/") {
            return api::kFbNotFound;
        }
        if (uint32_t r = m_file.InternalMakeDir(target.c_str(), 0)) {
            return r;
        }
        InvalidateCache();
        return 0;
    }
    // Below a confining root: every component made or entered without
    // following a link.
    if (uint32_t r = m_file.MakeRoot(m_root.c_str())) {
        return r;
    }
    const String prefix = RootPrefix(m_root);
    String relative;
    // MakeRoot has just made or found this very folder. It needs its own case because m_root does
    // not begin with the prefix, which has the separator at its end.
    if (target == m_root) {
        InvalidateCache();
        return 0;
    }
    if (target.compare(0, prefix.size(), prefix) != 0) {
        return api::kFbAccessDenied;
    }
    relative = target.substr(prefix.size());
    std::string last;
    int error = 0;
    FdHolder dir(OpenParentBelowRoot(m_root, relative, true, &last, &error));
    if (dir.get() < 0) {
        return error == EINVAL ? api::kFbBadPath : uint32_t(error);
    }
    struct stat st;
    // A link is not followed here, so even a link to a folder gives ENOTDIR below a root, while
    // the plain branch above accepts it.
    if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        InvalidateCache();
        return S_ISDIR(st.st_mode) ? 0 : uint32_t(ENOTDIR);
    }
    NoteChange();
    if (::mkdirat(dir.get(), last.c_str(), 0755) != 0 && errno != EEXIST) {
        return ErrnoOrFail();
    }
    InvalidateCache();
    return 0;
}

uint32_t CUnixDir::Delete(const String& name) {
    String target = GetPath() + name;
    if (target.size() > 1 && EndsWithSeparator(target)) {
        target.pop_back();
    }
    // Tested after the separator is cut, so "//" is refused as well.
    if (target.empty() || target == "/") {
        // The whole tree is never one object's to remove.
        return api::kFbInvalidArg;
    }
    std::string parent;
    std::string last;
    // Both branches fill this with the folder that holds the target and put the target's name in
    // `last`: "/a/b/" gives the descriptor of "/a" and "b". The removal then works the same with
    // or without a root.
    FdHolder dir;
    if (m_root.empty()) {
        if (!SplitParent(target, &parent, &last)) {
            return api::kFbBadPath;
        }
        // Links in the parent's path are followed here, since without a root the caller's path is
        // taken as named. The last component is still treated as itself by RemoveEntryAt, so a
        // link is removed and its target stays.
        dir.Reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            return errno == ENOENT ? 0 : ErrnoOrFail();
        }
    } else {
        const String prefix = RootPrefix(m_root);
        if (target.compare(0, prefix.size(), prefix) != 0) {
            // The confining root itself or anything outside it.
            return api::kFbAccessDenied;
        }
        int error = 0;
        dir.Reset(OpenParentBelowRoot(m_root, target.substr(prefix.size()), false, &last, &error));
        if (dir.get() < 0) {
            return error == ENOENT ? 0 : (error == EINVAL ? api::kFbBadPath : uint32_t(error));
        }
    }
    const uint32_t r = RemoveEntryAt(dir.get(), last.c_str());
    if (r == 0) {
        InvalidateCache();
    }
    return r;
}

// ---------------------------------------------------------------------------
// CUnixEnumImpl

CUnixEnumImpl::CUnixEnumImpl(IStorage* storage, const String& path, CComplexMask* include,
                             CComplexMask* exclude, uint32_t flags, bool listing,
                             const String& root)
    : m_storage(HoldStorage(storage)),
      m_path(path),
      m_flags(flags),
      m_listing(listing),
      m_include(include),
      m_exclude(exclude),
      m_root(root) {}

CUnixEnumImpl::~CUnixEnumImpl() {
    CloseFind();
    DropStorage(m_storage);
}

void CUnixEnumImpl::CloseFind() {
    if (m_dir) {
        ::closedir(m_dir);
        m_dir = nullptr;
    }
}

uint32_t CUnixEnumImpl::Reset() {
    // Closing is all that is needed: GetNext opens the listing again when m_dir is null and so
    // starts over with the entries the folder has by then.
    CloseFind();
    return 0;
}

uint32_t CUnixEnumImpl::OpenListing() {
    int fd = -1;
    if (m_root.empty()) {
        fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        String folder = m_path;
        if (folder.size() > 1 && EndsWithSeparator(folder)) {
            folder.pop_back();
        }
        const String prefix = RootPrefix(m_root);
        if (folder == m_root) {
            fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else if (folder.compare(0, prefix.size(), prefix) != 0) {
            // fd is still -1, so the common failure test below reads this errno and reports access
            // denied.
            errno = EACCES;
        } else {
            std::string last;
            int error = 0;
            FdHolder dir(
                OpenParentBelowRoot(m_root, folder.substr(prefix.size()), false, &last, &error));
            if (dir.get() < 0) {
                errno = error;
            } else {
                fd = ::openat(dir.get(), last.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
    }
    if (fd < 0) {
        return errno == ENOENT ? api::kFbNotFound : api::kFbAccessDenied;
    }
    // From here on the stream owns the descriptor, and CloseFind releases both with closedir. Only
    // if this call fails must the descriptor be closed by hand.
    m_dir = ::fdopendir(fd);
    if (!m_dir) {
        ::close(fd);
        return api::kFbAccessDenied;
    }
    return 0;
}

uint32_t CUnixEnumImpl::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // An enumerator made for a file ends at once, without touching the disk.
    if (!m_listing) {
        return api::kFbNoMoreElements;
    }
    if (!m_dir) {
        // An unreadable folder is a failure to report, not an empty one.
        if (uint32_t r = OpenListing()) {
            LogListingFailure(m_storage, m_path, r);
            return r;
        }
    }
    struct dirent* entry = nullptr;
    for (;;) {
        // Cleared before each readdir, so that null with errno 0 means the end and null with an
        // error is logged and returned. A folder that fails halfway is thus not taken for a
        // complete one.
        errno = 0;
        entry = ::readdir(m_dir);
        if (entry == nullptr) {
            if (errno == 0) {
                return api::kFbNoMoreElements;
            }
            LogListingFailure(m_storage, m_path, api::kFbAccessDenied);
            return api::kFbAccessDenied;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            break;
        }
    }
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry is asked directly. In both ways a link
    // counts as itself, so a link to a folder is listed as a file object and is not descended
    // into.
    if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(::dirfd(m_dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
    }
    String child = m_path;
    if (!EndsWithSeparator(child)) {
        child += "/";
    }
    child += entry->d_name;
    // In the folder "/data/" a subfolder "a" becomes "/data/a/" and a file "a" becomes "/data/a";
    // CreateUnixFSObject chooses the class by that ending.
    if (isDir) {
        child += "/";
    }
    CSmartPtr<IFileSystemObject> object;
    // readdir has already moved on, so after a failure here the next call continues with the
    // following entry.
    if (uint32_t r = BindChild(m_storage, child, m_root, &object)) {
        return r;
    }
    if ((m_flags & kEnumNoMasks) == 0) {
        object->SetMasks(m_include.get(), m_exclude.get());
    }
    *out = object.Detach();
    return 0;
}

// ---------------------------------------------------------------------------

uint32_t CreateUnixFSObject(IStorage* storage, const String& path, const String& confiningRoot,
                            IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // Only absolute paths are taken, for the object and for its root; a relative one would depend
    // on the process's current folder.
    if (path.empty() || path[0] != '/') {
        return api::kFbBadPath;
    }
    if (!confiningRoot.empty() && confiningRoot[0] != '/') {
        return api::kFbBadPath;
    }
    CSmartPtr<IFileSystemObject> object;
    if (EndsWithSeparator(path)) {
        CUnixDir* dir = new (std::nothrow) CUnixDir(storage);
        if (!dir) {
            return api::kFbNoMemory;
        }
        // A new object has a count of 0. The holder takes the first reference at once, so a
        // SetPath that fails below releases it and destroys the object.
        object = static_cast<IDirectory*>(dir);
        // The root must be in place before SetPath below, which checks the path against it.
        dir->SetConfiningRoot(confiningRoot);
    } else {
        CUnixFile* file = new (std::nothrow) CUnixFile(storage);
        if (!file) {
            return api::kFbNoMemory;
        }
        object = static_cast<IFile*>(file);
        file->SetConfiningRoot(confiningRoot);
    }
    if (uint32_t r = object->SetPath(path, nullptr)) {
        return r;
    }
    *out = object.Detach();
    return 0;
}

char* _ui64toa(uint64_t value, char* buffer, int) {
    // The buffer must have room for 21 bytes: the largest value, 18446744073709551615, has 20
    // digits, plus the terminator. The last parameter is ignored and the text is decimal whatever
    // it says.
    std::snprintf(buffer, 21, "%" PRIu64, value);
    return buffer;
}

char* _ultoa(uint32_t value, char* buffer, int) {
    // Writes at most 11 bytes, since 4294967295 has 10 digits. The last parameter is ignored here
    // too.
    std::snprintf(buffer, 21, "%" PRIu32, value);
    return buffer;
}

}  // namespace FB
