// The engine's list of open sector archives, made with the first manager.
// The archive acts open archives into it; none exist in this engine yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CModelRoot;
struct _GET_ARCHIVE_INFO;
struct imgref_;

class CArchive {
public:
    virtual ~CArchive() = default;
    // Closes the archive's open files; the object stays.
    virtual void Close() {}
    // The archive's file name or path; null when it has none.
    virtual const char* GetArchiveName() { return nullptr; }
    // The reference that names the archive and the object it was made
    // from; null when it has none.
    virtual const imgref_* GetArchiveRef() { return nullptr; }
    // Fills a zeroed information record from the archive's header: 0, or
    // 0x10025 when there is no header to read.
    virtual uint32_t GetInfo2(_GET_ARCHIVE_INFO* info);
    // True when the archive lies behind a pipe, FTP, SFTP or SMB.
    virtual bool UseNetStoredFile() { return false; }
    virtual bool Valid() { return true; }

    // An archive path for display, with the user name and password of any
    // URL scheme removed: everything between "//" and the "@" that ends
    // the user information. The text lives in one buffer of the calling
    // thread that the next call overwrites; null gives null.
    static const char* arcFilterCredentials(const char* path);
    // `path` with its file-name part (after the last "/", else the last
    // "\\") replaced by that of `other`; a path without separator gives
    // that name alone. `hostKind` has no effect. A result that would not
    // fit `size` bytes is left empty rather than cut.
    static char* ReHostFilePath(char* out, const char* other, const char* path,
                                uint8_t hostKind = 0, size_t size = 1024);
};

class CArcList {
public:
    explicit CArcList(CModelRoot* manager) : m_pManager(manager) {}
    CArcList(const CArcList&) = delete;
    CArcList& operator=(const CArcList&) = delete;
    ~CArcList() { FreeArcsList(); }

    // Destroys every archive and leaves the list empty.
    void FreeArcsList();
    // Closes the open files of every archive.
    void CloseArcsList();
    size_t GetCount() const { return m_archives.size(); }
    // Takes an archive into the list, which owns it from then on: the
    // handle that names it in act records, 0 for null.
    uint64_t Add(CArchive* archive);
    // The listed archive of that handle, or null.
    CArchive* Find(uint64_t handle) const;
    CModelRoot* GetManager() const { return m_pManager; }

private:
    CModelRoot* m_pManager;
    struct Entry {
        uint64_t handle;
        CArchive* archive;
    };
    std::vector<Entry> m_archives;
    uint64_t m_lastHandle = 0;
};
