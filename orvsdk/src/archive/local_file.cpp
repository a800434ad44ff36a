/*
 * Carries out file, folder and volume calls on POSIX, mostly through the utf8_ wrappers, and turns
 * their outcomes into numeric codes with 0 for success. Calls on an open file share one
 * descriptor, m_fd, which OpenCreateFile sets and CloseFile resets; a negative value means closed.
 * Positioned reads and writes seek first, so they move the same position that ReadFile and
 * WriteFile go on from. Failures are reported as errno where the system gave a reason, else as
 * kNaFail. InternalMakeDir builds on GetFileAttributes and MakeDir, and the factories at the end
 * return a new back-end or null.
 */
#include "local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "arc_file.h"
#include "rwbuf.h"
#include "zodure/zodure.h"

namespace {

// errno must be set to 0 before the call being judged, or an older error would be reported. A
// short transfer leaves it at 0, and kNaFail then keeps the result from reading as success.
uint32_t ErrnoOrFail() {
    return errno != 0 ? uint32_t(errno) : kNaFail;
}

// Any refusal counts as missing, whatever its reason.
bool Exists(const char* path) {
    return utf8_access(path, F_OK) == 0;
}

// "C:" and the like name a drive, not a folder to make or remove; any other
// two-character name ("pw") is a folder like the rest.
bool IsDrive(const char* path) {
    // The tests run left to right and stop at the NUL, so names of zero or one character are not
    // read past their end.
    return path[0] != '\0' && path[1] == ':' && path[2] == '\0';
}

}  // namespace

CUtf8IOFile::~CUtf8IOFile() {
    CUtf8IOFile::CloseFile();
}

uint32_t CUtf8IOFile::OpenCreateFile(const char* path, uint32_t mode, uint32_t access, uint32_t) {
    // The earlier file is closed before the arguments are checked, so a refused open also leaves
    // the object closed.
    CloseFile();
    if (path == nullptr || (mode != kNaOpenExisting && mode != kNaCreate)) {
        return kNaFail;
    }
    int flags = O_RDONLY;
    if ((access & kNaReadWrite) == kNaWrite) {
        flags = O_WRONLY;
    } else if (access >= kNaReadWrite) {
        flags = O_RDWR;
    }
    if (mode == kNaCreate) {
        // Creating over an existing file empties it.
        flags |= O_CREAT | O_TRUNC;
    }
    errno = 0;
    // O_CLOEXEC keeps the descriptor out of programs started by exec. The 0600 matters just when
    // the file is made: read and write for its owner.
    int64_t fd = utf8_open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The reason (a missing file, a refused access) is what callers
        // show the user.
        return ErrnoOrFail();
    }
    m_fd = fd;
    return 0;
}

uint32_t CUtf8IOFile::CloseFile() {
    if (m_fd < 0) {
        // Closing twice is harmless, which lets both OpenCreateFile and the destructor call this
        // unconditionally.
        return 0;
    }
    ::fsync(int(m_fd));
    int32_t r = utf8_close(m_fd);
    // Reset even when the close failed: the system may hand the same number to another file, which
    // a second close would then hit.
    m_fd = -1;
    return r == 0 ? 0 : kNaFail;
}

uint32_t CUtf8IOFile::ReadFile(void* buffer, uint32_t n) {
    if (m_fd < 0) {
        return kNaFail;
    }
    errno = 0;
    int64_t got = utf8_read(m_fd, buffer, n);
    return got == int64_t(n) ? 0 : ErrnoOrFail();
}

// A short read is a success here, and *count tells how much arrived. On failure *count is left as
// it was.
uint32_t CUtf8IOFile::ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) {
    if (m_fd < 0) {
        return kNaFail;
    }
    errno = 0;
    if (utf8_lseek64(m_fd, int64_t(offset), SEEK_SET) < 0) {
        return ErrnoOrFail();
    }
    int64_t got = utf8_read(m_fd, buffer, n);
    if (got < 0) {
        return ErrnoOrFail();
    }
    if (count) {
        *count = uint32_t(got);
    }
    return 0;
}

uint32_t CUtf8IOFile::ReadFileEx(void* buffer, uint32_t n, uint64_t offset) {
    uint32_t count = 0;
    errno = 0;
    uint32_t r = ReadFileEx(buffer, n, offset, &count);
    if (r != 0) {
        return r;
    }
    // With 60 bytes left and n = 100, the inner call succeeds with count 60 and errno 0, so the
    // result is kNaFail.
    return count == n ? 0 : ErrnoOrFail();
}

uint32_t CUtf8IOFile::WriteFile(const void* buffer, uint32_t n) {
    if (m_fd < 0) {
        return kNaFail;
    }
    errno = 0;
    int64_t put = utf8_write(m_fd, buffer, n);
    return put == int64_t(n) ? 0 : ErrnoOrFail();
}

uint32_t CUtf8IOFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                                  uint32_t* count) {
    if (m_fd < 0) {
        return kNaFail;
    }
    errno = 0;
    if (utf8_lseek64(m_fd, int64_t(offset), SEEK_SET) < 0) {
        return ErrnoOrFail();
    }
    int64_t put = utf8_write(m_fd, buffer, n);
    if (put < 0) {
        return ErrnoOrFail();
    }
    if (count) {
        *count = uint32_t(put);
    }
    return 0;
}

uint32_t CUtf8IOFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) {
    uint32_t count = 0;
    uint32_t r = WriteFileEx(buffer, n, offset, &count);
    if (r != 0) {
        return r;
    }
    // The inner call has already cleared errno, so a partial write without a reason ends as
    // kNaFail.
    return count == n ? 0 : ErrnoOrFail();
}

uint64_t CUtf8IOFile::GetFilePointer() {
    if (m_fd < 0) {
        return kNaBadSize;
    }
    int64_t pos = utf8_lseek64(m_fd, 0, SEEK_CUR);
    return pos < 0 ? kNaBadSize : uint64_t(pos);
}

uint32_t CUtf8IOFile::SetFilePointer(uint64_t offset) {
    if (m_fd < 0) {
        return kNaFail;
    }
    errno = 0;
    return utf8_lseek64(m_fd, int64_t(offset), SEEK_SET) < 0 ? ErrnoOrFail() : 0;
}

uint64_t CUtf8IOFile::GetFileSize() {
    struct stat st;
    if (m_fd < 0 || ::fstat(int(m_fd), &st) != 0) {
        return kNaBadSize;
    }
    return uint64_t(st.st_size);
}

uint32_t CUtf8IOFile::SetFileSize(uint64_t size) {
    if (m_fd < 0) {
        return kNaFail;
    }
    errno = 0;
    // Growing fills the new range with zeros, and the file position stays where it was, even
    // beyond a new, smaller end.
    return ::ftruncate(int(m_fd), off_t(size)) == 0 ? 0 : ErrnoOrFail();
}

// Makes the missing folders of a path from the top down; with isFilePath the last component is a
// file name and is cut off first. "a/b/c.txt" becomes "a/b": the loop handles "a" and the call
// after it makes "a/b". A folder already made stays when a later one fails.
uint32_t CUtf8IOFile::InternalMakeDir(const char* path, int isFilePath) {
    if (path == nullptr) {
        return kNaFail;
    }
    const char sep = PathSeparator();
    const char other = sep == '/' ? '\\' : '/';
    std::string copy = path;
    // Two leading backslashes name a server, which is neither checked nor
    // made.
    const bool network = copy.size() > 2 && copy[0] == '\\' && copy[1] == '\\' && copy[2] != '\\';
    const size_t from = network ? 2 : 0;
    for (size_t i = from; i < copy.size(); ++i) {
        if (copy[i] == other) {
            copy[i] = sep;
        }
    }
    if (isFilePath) {
        size_t cut = copy.rfind(sep);
        // A bare file name has no folder part, so there is nothing to make.
        if (cut == std::string::npos || cut < from) {
            return 0;
        }
        copy.resize(cut);
    }
    bool creating = false;
    bool serverPassed = !network;
    for (size_t i = from; i < copy.size(); ++i) {
        // Skips the root separator and repeated ones, which would give an empty or duplicate
        // prefix. Testing i == from first also keeps copy[i - 1] from being evaluated at i = 0.
        if (copy[i] != sep || i == from || copy[i - 1] == sep) {
            continue;
        }
        std::string prefix = copy.substr(0, i);
        const bool isServer = !serverPassed;
        serverPassed = true;
        // For "\\srv/share/dir" the first prefix is "\\srv" and is passed over; "\\srv/share" is
        // the first one checked.
        if (isServer) {
            continue;
        }
        if (!creating) {
            uint32_t attr = GetFileAttributes(prefix.c_str());
            if (attr != kNaFail) {
                if ((attr & kNaAttrDirectory) == 0) {
                    return kNaFail;
                }
                continue;
            }
            // Below a missing folder nothing can exist, so the remaining prefixes go straight to
            // MakeDir.
            creating = true;
        }
        if (uint32_t r = MakeDir(prefix.c_str())) {
            return r;
        }
    }
    // After a trailing separator the loop has already handled the last folder, and a network path
    // without a further separator is just the server name.
    if (copy.empty() || copy.back() == sep || (network && !serverPassed)) {
        return 0;
    }
    uint32_t attr = GetFileAttributes(copy.c_str());
    // MakeDir reports success for whatever exists, so a plain file in the folder's place has to be
    // caught here.
    if (attr != kNaFail && (attr & kNaAttrDirectory) == 0) {
        return kNaFail;
    }
    return MakeDir(copy.c_str());
}

uint32_t CUtf8IOFile::DeleteFile(const char* path) {
    if (path == nullptr) {
        return kNaFail;
    }
    // A file that is already gone counts as deleted.
    if (!Exists(path)) {
        return 0;
    }
    errno = 0;
    int32_t r = utf8_unlink(path);
    // When the wrapper fails without setting errno, its own return value becomes the code.
    return r == 0 ? 0 : (errno != 0 ? uint32_t(errno) : uint32_t(r));
}

// A failed sync is reported: whoever flushes relies on the data being on
// the device. Files that cannot be synced at all (a pipe, a device) have
// nothing to wait for.
uint32_t CUtf8IOFile::Flush() {
    if (m_fd < 0) {
        return 0;
    }
    errno = 0;
    if (::fsync(int(m_fd)) == 0 || errno == EINVAL || errno == EROFS) {
        return 0;
    }
    return ErrnoOrFail();
}

uint32_t CUtf8IOFile::MakeDir(const char* path) {
    if (path == nullptr) {
        return kNaFail;
    }
    if (IsDrive(path) || Exists(path)) {
        return 0;
    }
    errno = 0;
    // Folders need their search bit; 0600 would make them unusable.
    if (utf8_mkdir(path, 0755) == 0 || errno == EEXIST) {
        // Another process may make the folder between the Exists test and this call; EEXIST is
        // then as good as having made it.
        return 0;
    }
    return ErrnoOrFail();
}

uint32_t CUtf8IOFile::DeleteDir(const char* path) {
    if (path == nullptr) {
        return kNaFail;
    }
    if (IsDrive(path) || !Exists(path)) {
        return 0;
    }
    errno = 0;
    return utf8_rmdir(path) == 0 ? 0 : ErrnoOrFail();
}

// A rename that did not happen is a failure: a missing source says ENOENT.
uint32_t CUtf8IOFile::Rename(const char* oldPath, const char* newPath) {
    if (oldPath == nullptr || newPath == nullptr || IsDrive(oldPath) || IsDrive(newPath)) {
        return kNaFail;
    }
    if (!Exists(oldPath)) {
        return uint32_t(ENOENT);
    }
    errno = 0;
    return utf8_rename(oldPath, newPath) == 0 ? 0 : ErrnoOrFail();
}

// kNaFail doubles as "cannot be examined", so callers must compare with it before testing
// attribute bits, as InternalMakeDir does. stat follows symbolic links, so a link to a folder
// counts as a folder.
uint32_t CUtf8IOFile::GetFileAttributes(const char* path) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
        return kNaFail;
    }
    return S_ISDIR(st.st_mode) ? kNaAttrDirectory : 0;
}

uint32_t CUtf8IOFile::SetFileAttributes(const char*, uint32_t) {
    return kNaFail;
}

// On a closed file this returns 0 and leaves the outputs untouched, so a 0 alone does not prove
// they were filled. Any output may be null.
uint32_t CUtf8IOFile::GetFileTimes(uint64_t* changed, uint64_t* accessed, uint64_t* modified) {
    if (m_fd < 0) {
        return 0;
    }
    struct stat st;
    if (::fstat(int(m_fd), &st) != 0) {
        return kNaFail;
    }
    if (changed) {
        *changed = uint64_t(st.st_ctime);
    }
    if (accessed) {
        *accessed = uint64_t(st.st_atime);
    }
    if (modified) {
        *modified = uint64_t(st.st_mtime);
    }
    return 0;
}

// Times in seconds since 1970, as GetFileTimes gives them. The system keeps
// the change time itself, so a change time given is not applied.
uint32_t CUtf8IOFile::SetFileTimes(const uint64_t*, const uint64_t* accessed,
                                   const uint64_t* modified) {
    if (m_fd < 0) {
        return kNaFail;
    }
    struct timespec times[2];
    // futimens expects the access time at index 0 and the modification time at index 1.
    for (int i = 0; i < 2; ++i) {
        const uint64_t* t = i == 0 ? accessed : modified;
        if (t == nullptr) {
            // A null pointer leaves that time unchanged instead of setting it to zero.
            times[i] = {0, UTIME_OMIT};
        } else if (*t > uint64_t(std::numeric_limits<time_t>::max())) {
            // Returned before futimens runs, so one value out of range leaves both times as they
            // were.
            return uint32_t(EINVAL);
        } else {
            times[i] = {time_t(*t), 0};
        }
    }
    errno = 0;
    if (::futimens(int(m_fd), times) != 0) {
        return ErrnoOrFail();
    }
    return 0;
}

// The result is 0 even when the folder cannot be opened; the null in *handle is the sign of
// failure.
uint32_t CUtf8IOFile::OpenDir(const char* path, void** handle) {
    if (handle) {
        *handle = path ? utf8_opendir(path) : nullptr;
    }
    return 0;
}

void* CUtf8IOFile::ReadDir(void* handle) {
    return handle ? utf8_readdir(static_cast<DIR*>(handle)) : nullptr;
}

uint32_t CUtf8IOFile::CloseDir(void* handle) {
    if (handle == nullptr) {
        return 0;
    }
    return utf8_closedir(static_cast<DIR*>(handle)) == 0 ? 0 : kNaFail;
}

uint32_t CUtf8IOFile::GetWriteStamp(WriteStamp* stamp) {
    struct stat st;
    if (stamp == nullptr || m_fd < 0 || ::fstat(int(m_fd), &st) != 0) {
        return kNaFail;
    }
    // Seconds and nanoseconds join into one number: 5 s and 7 ns give 5000000007. The casts widen
    // to 64 bits before the multiplication.
    stamp->modifiedNs = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    stamp->changedNs = uint64_t(st.st_ctim.tv_sec) * 1000000000ull + uint64_t(st.st_ctim.tv_nsec);
    stamp->size = uint64_t(st.st_size);
    stamp->inode = uint64_t(st.st_ino);
    return 0;
}

uint64_t CUtf8IOFile::GetMediaFreeSpace(const char* path) {
    if (path == nullptr || std::strcmp(path, "/dev/null") == 0) {
        return kNaBadSize;
    }
    struct statvfs vfs;
    if (::statvfs(path, &vfs) != 0) {
        return kNaBadSize;
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space
    // reserved for root is left out.
    return uint64_t(vfs.f_bavail) * vfs.f_frsize;
}

CNAFile* CreateArcFile() {
    // Null when memory runs out; otherwise the caller owns the object.
    return new (std::nothrow) rwbuf<CLinFile>();
}

CNAFile* CreateEsxFile() {
    // Always null, as is CreateSFtpFile, so callers must test the result before using it.
    return nullptr;
}

CNAFile* CreateSFtpFile(const char*, const char*, const char*, const char*, const char*, uint32_t) {
    return nullptr;
}
