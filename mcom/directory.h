// Open directories and the operations relative to them, temporary
// directories that remove themselves, listing, copying a file in, and the
// two removals (an empty directory, a whole tree) that log what they did.
// Nothing throws for a failing system call.
#pragma once

#include <dirent.h>

#include <system_error>
#include <vector>

#include "mcom/file.h"
#include "mcom/file_path.h"
#include "mcom/result.h"

namespace mcom {

class Directory {
public:
    Directory() noexcept = default;
    // Adopts the descriptor.
    explicit Directory(int fd, bool remove_on_close = false) noexcept
        : m_fd(fd), m_removeOnClose(remove_on_close) {}
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    // Closes, ignoring the result.
    ~Directory();

    // For other *at calls; -1 when closed.
    int fd() const noexcept { return m_fd; }
    void SetRemoveOnClose(bool remove) noexcept { m_removeOnClose = remove; }

    // The directory's path as the system knows it now.
    Result<FilePath> Path() const;
    // Removes the tree first when asked to; closes the descriptor once
    // (through the listing's stream when there is one). A second close does
    // nothing. System category.
    std::error_code Close() noexcept;

    // The entries' bare names, "." and ".." left out, in the system's order;
    // every listing starts from the beginning.
    Result<std::vector<FilePath>> List();

    Result<File> OpenFileAt(const FilePath& path, uint64_t options) const;
    Result<Directory> OpenDirectoryAt(const FilePath& path) const;
    // Follows links: a dangling one is not there.
    bool ExistsAt(const FilePath& path) const;
    std::error_code RenameAt(const FilePath& from, const FilePath& to) const;
    std::error_code UnlinkAt(const FilePath& path) const;
    std::error_code RemoveDirectoryAt(const FilePath& path) const;
    std::error_code MakeDirectoryAt(const FilePath& path) const;

    // Copies the file (data, attributes, mode, times) to a new entry `name`
    // (mode 0644 until the copy sets it); an existing name gives EEXIST and
    // is left as it was. A failed copy removes the entry it made, so that a
    // retry does not meet EEXIST. Open failures generic, the copy's system.
    std::error_code CopyFileTo(const FilePath& source, const FilePath& name) const;
    // The same under the source's last component.
    std::error_code CopyFileInto(const FilePath& source) const;

private:
    int m_fd = -1;
    DIR* m_stream = nullptr;
    bool m_removeOnClose = false;
};

// mkdir, mode 0755. Generic category.
std::error_code MakeDirectory(const FilePath& path);
// With the missing parents; an existing directory gives EEXIST.
std::error_code MakePath(const FilePath& path);
Result<Directory> OpenDirectory(const FilePath& path);
// A new private (0700) directory ".XXXXXX" in the user's temporary folder,
// or under the host's ($TMPDIR, else /tmp) when there is none.
Result<FilePath> TemporaryDirectoryPath();
// Such a directory, open, removed with its contents when closed.
Result<Directory> TemporaryDirectory();
// rmdir and removefile(RECURSIVE), logged. System category.
std::error_code RemoveEmptyDirectory(const FilePath& path);
std::error_code RemoveTree(const FilePath& path);

}  // namespace mcom
