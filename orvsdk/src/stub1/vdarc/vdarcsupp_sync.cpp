#include "vdarcsupp_sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "tools/tools.h"
#include "vdarcsuppop_log.h"

namespace VD_ArcSuppSync {

namespace {

struct HeldLock {
    int fd;
    std::string path;
    // The same lock in the engine's lock folder, where a question by key
    // alone finds it from any process.
    int companionFd = -1;
    std::string companionPath;
};

struct LockState {
    std::mutex mutex;
    std::map<uint64_t, std::string> folders;  // key -> folder of its index file
    std::map<uint64_t, HeldLock> held;
    std::string defaultFolder;
};

LockState& State() {
    static LockState* state = new LockState();  // lives to the end: CloseVDArcLocks may run late
    return *state;
}

uint64_t KeyOf(const VD_Arc::_VDGuid* key) {
    uint64_t v = 0;
    std::memcpy(&v, key, sizeof v);  // the VD GUID is its 8 bytes
    return v;
}

std::string FolderOf(const char* indexPath) {
    std::string path = indexPath != nullptr ? indexPath : "";
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string DefaultFolder(const LockState& s) {
    if (!s.defaultFolder.empty()) {
        return s.defaultFolder;
    }
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/orv-vdarc-locks";
}

std::string LockName(uint64_t key) {
    const auto* b = reinterpret_cast<const uint8_t*>(&key);
    char name[64];
    std::snprintf(name, sizeof name, ".vdarc-%02x%02x%02x%02x%02x%02x%02x%02x.lock", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7]);
    return name;
}

// The lock file of `key`: beside the index file when its folder is known
// and writable, else in the engine's lock folder (an archive on read-only
// media still gets a lock every process finds).
std::string LockPath(LockState& s, uint64_t key, const char* indexPath) {
    std::string folder;
    if (indexPath != nullptr && *indexPath != 0) {
        folder = FolderOf(indexPath);
    } else if (auto it = s.folders.find(key); it != s.folders.end()) {
        folder = it->second;
    }
    if (folder.empty() || ::access(folder.c_str(), W_OK) != 0) {
        folder = DefaultFolder(s);
        ::mkdir(folder.c_str(), 0700);
    }
    return folder + "/" + LockName(key);
}

// Opens and locks the file at `path`. A holder that unlinked the file while
// this one waited leaves an old inode: open again until the locked file is
// the one at the path.
uint32_t TakeFile(const std::string& path, bool wait, int* out) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return ORV_ERROR(api::kEngCannotOpen);
        }
        int r;
        while ((r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            const int e = errno;
            ::close(fd);
            return e == EWOULDBLOCK ? ORV_ERROR(kVdArcErrInUse) : ORV_ERROR(api::kEngCannotOpen);
        }
        struct stat held = {}, named = {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            *out = fd;
            return 0;
        }
        ::close(fd);
    }
}

void ReleaseFile(int fd, const std::string& path) {
    // Unlinked while still locked, so that no one can take the same inode
    // after us and think it holds the new file.
    ::unlink(path.c_str());
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

void Release(HeldLock& lock) {
    if (lock.companionFd >= 0) {
        ReleaseFile(lock.companionFd, lock.companionPath);
    }
    ReleaseFile(lock.fd, lock.path);
}

bool Update(uint64_t key, const char* indexPath, CLogFile* log, bool lock, bool wait,
            unsigned* error) {
    LockState& s = State();
    std::unique_lock<std::mutex> hold(s.mutex);
    if (!lock) {
        if (auto it = s.held.find(key); it != s.held.end()) {
            Release(it->second);
            s.held.erase(it);
        }
        return false;
    }
    if (s.held.count(key) != 0) {
        // One use at a time, also within this process.
        const uint32_t r = ORV_ERROR(kVdArcErrInUse);
        VD_LOG_FAILED(log, r, "Lock archive %s", LockName(key).c_str());
        if (error != nullptr) {
            *error = r;
        }
        return false;
    }
    const std::string path = LockPath(s, key, indexPath);
    const std::string folder = DefaultFolder(s);
    ::mkdir(folder.c_str(), 0700);
    const std::string companion = folder + "/" + LockName(key);
    hold.unlock();  // a waiting take must not stop this process's other locks
    int fd = -1;
    int companionFd = -1;
    uint32_t r = TakeFile(path, wait, &fd);
    if (r == 0 && companion != path) {
        r = TakeFile(companion, wait, &companionFd);
        if (r != 0) {
            ReleaseFile(fd, path);
            fd = -1;
        }
    }
    hold.lock();
    if (r == 0 && s.held.count(key) != 0) {
        // Another thread of ours was quicker; it unlinks at release.
        if (companionFd >= 0) {
            ::close(companionFd);
        }
        ::close(fd);
        const uint32_t busy = ORV_ERROR(kVdArcErrInUse);
        if (error != nullptr) {
            *error = busy;
        }
        return false;
    }
    if (r != 0) {
        VD_LOG_FAILED(log, r, "Lock archive %s", LockName(key).c_str());
        if (error != nullptr) {
            *error = r;
        }
        return false;
    }
    s.held[key] = {fd, path, companionFd, companionFd >= 0 ? companion : std::string()};
    return true;
}

uint32_t IsLocked(uint64_t key, const char* indexPath, bool* locked) {
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.held.count(key) != 0) {
        *locked = true;
        return 0;
    }
    std::string folder;
    if (indexPath != nullptr && *indexPath != 0) {
        folder = FolderOf(indexPath);
    } else if (auto it = s.folders.find(key); it != s.folders.end()) {
        folder = it->second;
    }
    // A question creates nothing: look in both places a holder may use.
    std::vector<std::string> places;
    if (!folder.empty()) {
        places.push_back(folder + "/" + LockName(key));
    }
    places.push_back(DefaultFolder(s) + "/" + LockName(key));
    for (const std::string& path : places) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        int r;
        while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (r != 0 && errno == EWOULDBLOCK) {
            *locked = true;
        } else if (r == 0) {
            ::flock(fd, LOCK_UN);
        }
        ::close(fd);
        if (*locked) {
            break;
        }
    }
    return 0;
}

}  // namespace

uint32_t VD_ArcSuppSync_Lock_SetVDArcIndexPath(const VD_Arc::_VDGuid* key, const char* indexPath) {
    if (key == nullptr || indexPath == nullptr || *indexPath == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.folders[KeyOf(key)] = FolderOf(indexPath);
    return 0;
}

void VD_ArcSuppSync_Lock_SetDefaultFolder(const char* folder) {
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.defaultFolder = folder != nullptr ? folder : "";
}

bool VD_ArcSuppSync_Lock_UpdateVDArcLock(const VD_Arc::_VDGuid* key, CLogFile* log, bool lock,
                                         bool wait, unsigned* error) {
    return VD_ArcSuppSync_Lock_UpdateVDArcLockAt(key, nullptr, log, lock, wait, error);
}

bool VD_ArcSuppSync_Lock_UpdateVDArcLockAt(const VD_Arc::_VDGuid* key, const char* indexPath,
                                           CLogFile* log, bool lock, bool wait, unsigned* error) {
    if (key == nullptr) {
        if (lock && error != nullptr) {
            *error = ORV_ERROR(api::kEngBadParam);
        }
        return false;
    }
    return Update(KeyOf(key), indexPath, log, lock, wait, error);
}

uint32_t VD_ArcSuppSync_Lock_IsVDArcLocked(const VD_Arc::_VDGuid* key, bool* locked) {
    return VD_ArcSuppSync_Lock_IsVDArcLockedAt(key, nullptr, locked);
}

uint32_t VD_ArcSuppSync_Lock_IsVDArcLockedAt(const VD_Arc::_VDGuid* key, const char* indexPath,
                                             bool* locked) {
    if (key == nullptr || locked == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return IsLocked(KeyOf(key), indexPath, locked);
}

std::string VD_ArcSuppSync_Lock_FileName(const VD_Arc::_VDGuid* key, const char* indexPath) {
    return key != nullptr ? FolderOf(indexPath) + "/" + LockName(KeyOf(key)) : std::string();
}

void VD_ArcSuppSync_Lock_CloseVDArcLocks() {
    LockState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    for (auto& [key, lock] : s.held) {
        Release(lock);
    }
    s.held.clear();
}

}  // namespace VD_ArcSuppSync

namespace VD_ArcSuppOp {

namespace {

// Words of a command line: blanks separate, single quotes keep everything,
// double quotes keep all but backslash escapes, a backslash takes the next
// character as it is. False for an open quote or a trailing backslash.
bool SplitWords(const char* line, std::vector<std::string>* words) {
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char* p = line; *p != 0; ++p) {
        const char c = *p;
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\\') {
            if (p[1] == 0) {
                return false;
            }
            word += *++p;
            inWord = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) {
                words->push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        return false;
    }
    if (inWord) {
        words->push_back(word);
    }
    return true;
}

void Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

uint32_t VD_ArcSuppOp_ExecuteBackupCmd(const char* command, bool wait, bool beforeBackup,
                                       unsigned backupResult) {
    if (command == nullptr || *command == 0) {
        return 0;
    }
    std::vector<std::string> words;
    if (!SplitWords(command, &words) || words.empty()) {
        logprintf("Backup command not run: it cannot be split into words\n");
        return 0;
    }
    // Only a program named by its full path: no search through a PATH the
    // requester might control.
    if (words[0].empty() || words[0][0] != '/') {
        logprintf("Backup command not run: '%s' is not a full path\n", words[0].c_str());
        return 0;
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::string level =
        std::string("VERIDAN_BACKUPLEVEL=") + (beforeBackup ? "BEFOREBACKUP" : "AFTERBACKUP");
    std::string error = "VERIDAN_BACKUPERROR=" + std::to_string(beforeBackup ? 0u : backupResult);
    char* envp[] = {level.data(), error.data(), nullptr};
    pid_t pid = 0;
    if (plat::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) {
        logprintf("Backup command '%s' could not be started\n", words[0].c_str());
        return 0;
    }
    if (wait) {
        Reap(pid);
    } else {
        // Reaped in the background, so that no child stays a zombie.
        std::thread(Reap, pid).detach();
    }
    return 0;
}

}  // namespace VD_ArcSuppOp
