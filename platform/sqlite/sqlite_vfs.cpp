#include "sqlite/sqlite_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>

#include "dev/dev.h"

namespace plat {
namespace {

constexpr const char* kVfsName = "orv-simmac";

// Our file: the host layer's own file follows it in the same allocation.
struct LayerFile {
    sqlite3_file base;
    sqlite3_file* real;
};

constexpr size_t kRealAt = (sizeof(LayerFile) + alignof(std::max_align_t) - 1) /
                           alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* Host(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<LayerFile*>(f)->real;
}

int FileClose(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    const int rc = r->pMethods->xClose(r);
    f->pMethods = nullptr;
    return rc;
}

int FileRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xRead(r, buf, amount, offset);
}

int FileWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    CountPowerCutWrite();
    sqlite3_file* r = Real(f);
    return r->pMethods->xWrite(r, buf, amount, offset);
}

int FileTruncate(sqlite3_file* f, sqlite3_int64 size) {
    CountPowerCutWrite();
    sqlite3_file* r = Real(f);
    return r->pMethods->xTruncate(r, size);
}

int FileSync(sqlite3_file* f, int flags) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xSync(r, flags);
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xFileSize(r, size);
}

int FileLock(sqlite3_file* f, int level) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xLock(r, level);
}

int FileUnlock(sqlite3_file* f, int level) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xUnlock(r, level);
}

int FileCheckReservedLock(sqlite3_file* f, int* out) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xCheckReservedLock(r, out);
}

int FileControl(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = Real(f);
    if (op == SQLITE_FCNTL_VFSNAME) {
        // The host answers with its own name; ours goes in front.
        const int rc = r->pMethods->xFileControl(r, op, arg);
        if (rc == SQLITE_OK) {
            char** name = static_cast<char**>(arg);
            char* both = sqlite3_mprintf("%s/%z", kVfsName, *name);
            *name = both;
        }
        return rc;
    }
    return r->pMethods->xFileControl(r, op, arg);
}

int FileSectorSize(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xSectorSize(r);
}

int FileDeviceCharacteristics(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    return r->pMethods->xDeviceCharacteristics(r);
}

// The WAL index is shared memory, not the database: its stores do not
// count (a cut loses it whole, and SQLite rebuilds it from the log).
int FileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    sqlite3_file* r = Real(f);
    if (r->pMethods->iVersion < 2 || r->pMethods->xShmMap == nullptr) {
        return SQLITE_IOERR_SHMMAP;
    }
    return r->pMethods->xShmMap(r, page, size, extend, out);
}

int FileShmLock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = Real(f);
    if (r->pMethods->iVersion < 2 || r->pMethods->xShmLock == nullptr) {
        return SQLITE_IOERR_SHMLOCK;
    }
    return r->pMethods->xShmLock(r, offset, n, flags);
}

void FileShmBarrier(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    if (r->pMethods->iVersion >= 2 && r->pMethods->xShmBarrier != nullptr) {
        r->pMethods->xShmBarrier(r);
    }
}

int FileShmUnmap(sqlite3_file* f, int deleteFlag) {
    sqlite3_file* r = Real(f);
    if (r->pMethods->iVersion < 2 || r->pMethods->xShmUnmap == nullptr) {
        return SQLITE_OK;
    }
    return r->pMethods->xShmUnmap(r, deleteFlag);
}

// Memory-mapped pages are only read through (SQLite writes with xWrite).
int FileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    sqlite3_file* r = Real(f);
    if (r->pMethods->iVersion < 3 || r->pMethods->xFetch == nullptr) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return r->pMethods->xFetch(r, offset, amount, out);
}

int FileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    sqlite3_file* r = Real(f);
    if (r->pMethods->iVersion < 3 || r->pMethods->xUnfetch == nullptr) {
        return SQLITE_OK;
    }
    return r->pMethods->xUnfetch(r, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    FileShmMap,
    FileShmLock,
    FileShmBarrier,
    FileShmUnmap,
    FileFetch,
    FileUnfetch,
};

// A file SQLite may create is made here first, empty and 0600, so that the
// host layer opens it as it stands and never picks the mode itself. An
// empty file is an empty database, an empty journal is no journal.
bool MakePrivate(const char* name, int flags) {
    if (name == nullptr || (flags & SQLITE_OPEN_CREATE) == 0 ||
        (flags & SQLITE_OPEN_EXCLUSIVE) != 0) {
        return false;
    }
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;  // there already (or not ours to make): the host decides
    }
    ::fchmod(fd, 0600);  // past the umask
    ::close(fd);
    return true;
}

int VfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    LayerFile* mine = reinterpret_cast<LayerFile*>(f);
    mine->base.pMethods = nullptr;
    mine->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealAt);
    const bool made = MakePrivate(name, flags);
    const int rc = Host(vfs)->xOpen(Host(vfs), name, mine->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (made) {
            ::unlink(name);
        }
        // The host may have set its methods even on failure: SQLite then
        // closes through ours.
        if (mine->real->pMethods != nullptr) {
            mine->base.pMethods = &kMethods;
        }
        return rc;
    }
    mine->base.pMethods = mine->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
}

int VfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    return Host(vfs)->xDelete(Host(vfs), name, syncDir);
}

int VfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return Host(vfs)->xAccess(Host(vfs), name, flags, out);
}

int VfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return Host(vfs)->xFullPathname(Host(vfs), name, n, out);
}

void* VfsDlOpen(sqlite3_vfs* vfs, const char* name) {
    return Host(vfs)->xDlOpen(Host(vfs), name);
}

void VfsDlError(sqlite3_vfs* vfs, int n, char* out) {
    Host(vfs)->xDlError(Host(vfs), n, out);
}

void (*VfsDlSym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
    return Host(vfs)->xDlSym(Host(vfs), lib, symbol);
}

void VfsDlClose(sqlite3_vfs* vfs, void* lib) {
    Host(vfs)->xDlClose(Host(vfs), lib);
}

int VfsRandomness(sqlite3_vfs* vfs, int n, char* out) {
    return Host(vfs)->xRandomness(Host(vfs), n, out);
}

int VfsSleep(sqlite3_vfs* vfs, int microseconds) {
    return Host(vfs)->xSleep(Host(vfs), microseconds);
}

int VfsCurrentTime(sqlite3_vfs* vfs, double* out) {
    return Host(vfs)->xCurrentTime(Host(vfs), out);
}

int VfsGetLastError(sqlite3_vfs* vfs, int n, char* out) {
    return Host(vfs)->xGetLastError(Host(vfs), n, out);
}

int VfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* h = Host(vfs);
    if (h->iVersion >= 2 && h->xCurrentTimeInt64 != nullptr) {
        return h->xCurrentTimeInt64(h, out);
    }
    double days = 0;
    const int rc = h->xCurrentTime(h, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

int VfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    sqlite3_vfs* h = Host(vfs);
    return h->iVersion >= 3 && h->xSetSystemCall != nullptr ? h->xSetSystemCall(h, name, call)
                                                            : SQLITE_NOTFOUND;
}

sqlite3_syscall_ptr VfsGetSystemCall(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* h = Host(vfs);
    return h->iVersion >= 3 && h->xGetSystemCall != nullptr ? h->xGetSystemCall(h, name) : nullptr;
}

const char* VfsNextSystemCall(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* h = Host(vfs);
    return h->iVersion >= 3 && h->xNextSystemCall != nullptr ? h->xNextSystemCall(h, name)
                                                             : nullptr;
}

sqlite3_vfs g_vfs;

void Register() {
    if (sqlite3_initialize() != SQLITE_OK) {
        return;
    }
    sqlite3_vfs* host = sqlite3_vfs_find(nullptr);
    if (host == nullptr) {
        return;
    }
    g_vfs.iVersion = 3;
    g_vfs.szOsFile = static_cast<int>(kRealAt) + host->szOsFile;
    g_vfs.mxPathname = host->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.pAppData = host;
    g_vfs.xOpen = VfsOpen;
    g_vfs.xDelete = VfsDelete;
    g_vfs.xAccess = VfsAccess;
    g_vfs.xFullPathname = VfsFullPathname;
    g_vfs.xDlOpen = VfsDlOpen;
    g_vfs.xDlError = VfsDlError;
    g_vfs.xDlSym = VfsDlSym;
    g_vfs.xDlClose = VfsDlClose;
    g_vfs.xRandomness = VfsRandomness;
    g_vfs.xSleep = VfsSleep;
    g_vfs.xCurrentTime = VfsCurrentTime;
    g_vfs.xGetLastError = VfsGetLastError;
    g_vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    g_vfs.xSetSystemCall = VfsSetSystemCall;
    g_vfs.xGetSystemCall = VfsGetSystemCall;
    g_vfs.xNextSystemCall = VfsNextSystemCall;
    sqlite3_vfs_register(&g_vfs, 0);
}

}  // namespace

const char* SqliteVfsName() {
    static std::once_flag once;
    std::call_once(once, Register);
    return kVfsName;
}

}  // namespace plat
