// Every change orv_fb makes to a file passes through the C library's calls
// below, whichever layer of the backup makes it: this program's own
// definitions take the place of the library's (the library's symbols are
// interposable, the sanitizers' interceptors weak), count the change and
// make it with the system call itself. Writes to anything but a regular
// file (the terminal, pipes) are not counted.
#include "orv_fb_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

namespace orvfb {
namespace {

uint64_t g_cutAfter = 0;
uint64_t g_changes = 0;

// Called before a change: ends the process when the armed number of
// changes is already done.
void BeforeChange() {
    if (g_cutAfter != 0 && g_changes >= g_cutAfter) {
        std::fflush(stdout);
        _exit(kCutExitStatus);
    }
    ++g_changes;
}

bool IsRegularFile(int fd) {
    struct stat st {};
    return syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void ArmCut(uint64_t changes) {
    g_cutAfter = changes;
}

uint64_t ChangeCount() {
    return g_changes;
}

}  // namespace orvfb

// Seen by the shared libraries too.
#define ORV_FB_EXPORT __attribute__((visibility("default")))

extern "C" {

ORV_FB_EXPORT ssize_t write(int fd, const void* data, size_t count) {
    if (orvfb::IsRegularFile(fd)) {
        orvfb::BeforeChange();
    }
    return syscall(SYS_write, fd, data, count);
}

ORV_FB_EXPORT ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    if (orvfb::IsRegularFile(fd)) {
        orvfb::BeforeChange();
    }
    return syscall(SYS_pwrite64, fd, data, count, offset);
}

// The same call under its other name (the tree builds with 64-bit offsets,
// so "pwrite" above is the library's pwrite64).
ORV_FB_EXPORT ssize_t OrvFbPwriteOtherName(int fd, const void* data, size_t count,
                                           off_t offset) __asm__("pwrite");
ssize_t OrvFbPwriteOtherName(int fd, const void* data, size_t count, off_t offset) {
    return pwrite(fd, data, count, offset);
}

ORV_FB_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (orvfb::IsRegularFile(fd)) {
        orvfb::BeforeChange();
    }
    return syscall(SYS_writev, fd, iov, count);
}

ORV_FB_EXPORT int ftruncate(int fd, off_t length) {
    orvfb::BeforeChange();
    return int(syscall(SYS_ftruncate, fd, length));
}

ORV_FB_EXPORT int OrvFbFtruncateOtherName(int fd, off_t length) __asm__("ftruncate");
int OrvFbFtruncateOtherName(int fd, off_t length) {
    return ftruncate(fd, length);
}

ORV_FB_EXPORT int rename(const char* from, const char* to) {
    orvfb::BeforeChange();
    return int(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

ORV_FB_EXPORT int renameat(int fromDir, const char* from, int toDir, const char* to) {
    orvfb::BeforeChange();
    return int(syscall(SYS_renameat, fromDir, from, toDir, to));
}

ORV_FB_EXPORT int unlink(const char* path) {
    orvfb::BeforeChange();
    return int(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

ORV_FB_EXPORT int unlinkat(int dir, const char* path, int flags) {
    orvfb::BeforeChange();
    return int(syscall(SYS_unlinkat, dir, path, flags));
}

ORV_FB_EXPORT int mkdir(const char* path, mode_t mode) {
    orvfb::BeforeChange();
    return int(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

ORV_FB_EXPORT int mkdirat(int dir, const char* path, mode_t mode) {
    orvfb::BeforeChange();
    return int(syscall(SYS_mkdirat, dir, path, mode));
}

ORV_FB_EXPORT int rmdir(const char* path) {
    orvfb::BeforeChange();
    return int(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

}  // extern "C"
