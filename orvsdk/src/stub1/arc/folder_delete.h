// Walking one folder of a partition, on the host or through the
// file-system library, for the deletion of a folder with its contents.
#pragma once

#include <cstdint>
#include <string>

#include "vozd/src/facade/vozd.h"

namespace api {
class IDeviceRWBlock;
}

struct VOZDFindHandle;

// One folder at a time. On the host the walk opens every folder relative to
// its parent's descriptor and never follows a link; entries on another
// device (a mount inside the folder) are reported, not walked.
class CFolderSearcher {
public:
    // `block` null walks the host's folders.
    explicit CFolderSearcher(api::IDeviceRWBlock* block = nullptr) : m_block(block) {}
    ~CFolderSearcher();
    CFolderSearcher(const CFolderSearcher&) = delete;
    CFolderSearcher& operator=(const CFolderSearcher&) = delete;

    // The folder to walk: "\\" counts as "/", and a trailing "/" is added.
    // false when the path does not fit the 2047-byte limit.
    bool setPath(const char* path);
    // The host folder to walk, opened by the caller without following
    // links (the searcher owns the descriptor from here on).
    void setHostDir(int fd);
    // The first or next entry other than "." and ".."; false at the end
    // or when the folder cannot be read (LastError() then says why).
    bool find_first();
    bool find_next();
    void find_close();
    // The library form of find_first.
    bool vozd_find_first();

    const std::string& FolderPath() const { return m_folder; }
    // The entry's full path: the folder path and the entry's name.
    const std::string& EntryPath() const { return m_entry; }
    const std::string& EntryName() const { return m_name; }
    bool EntryIsFolder() const { return m_isFolder; }
    // A host entry on another device than the folder: a mount point.
    bool EntryCrossesMount() const { return m_otherDevice; }
    // A host entry that is a symbolic link (removed as a link, never
    // followed).
    bool EntryIsLink() const { return m_isLink; }
    uint64_t Separators() const { return m_separators; }
    // The host folder's descriptor while a host walk is open, else -1.
    int HostFd() const { return m_dirFd; }
    uint32_t LastError() const { return m_error; }

private:
    bool TakeVozd(const VOZD::FileInfo& info);
    bool NextHost();

    api::IDeviceRWBlock* m_block;
    std::string m_folder;
    std::string m_entry;
    std::string m_name;
    uint64_t m_separators = 0;
    VOZDFindHandle* m_search = nullptr;
    void* m_dir = nullptr;  // DIR*
    int m_dirFd = -1;
    uint64_t m_dirDevice = 0;
    bool m_isFolder = false;
    bool m_isLink = false;
    bool m_otherDevice = false;
    uint32_t m_error = 0;
};

// Whether a folder path names a volume's root ("", "/", "\\", "C:", "C:/"
// and the like, "." and ".." parts resolved). Such a folder is never
// deleted as a whole.
bool IsVolumeRootFolder(const char* path);
// Whether the path has a "." or ".." component, an empty name between
// separators other than a trailing one, or a control character.
bool HasUnsafeFolderComponent(const char* path);
