// What a file's metadata says about its bytes, to tell cheaply that a file
// read before is unchanged. A write moves the change time to the clock's
// current tick; a second write within the tick of the read would leave the
// stamp as it was, so a stamp is trusted only once that tick has passed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plat::simmac {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // ns since the epoch
    int64_t changed = 0;   // ns since the epoch

    bool operator==(const FileStamp&) const = default;
};

// The wall clock in ns, as file times are kept; take it before the stamp.
int64_t StampClock();

// The stamp of a path (following links) or of an open file; errno is left
// as stat set it on failure.
std::optional<FileStamp> StampOf(const std::string& path);
std::optional<FileStamp> StampOf(int fd);
FileStamp StampOf(const struct stat& st);

// Whether bytes read after `stamp` was taken at `taken` (StampClock) are
// still the file's while its stamp reads the same: the file's last change
// lies more than a timestamp tick before `taken`.
bool Settled(const FileStamp& stamp, int64_t taken);

// `n` bytes at `offset` of a file, or nothing when the file cannot be read
// or is shorter. Repeated reads of a file whose stamp stays settled are
// answered from the bytes read before.
std::optional<std::string> ReadBytes(const std::string& path, uint64_t offset, size_t n);

}  // namespace plat::simmac
