// The engine's list of open sector archives, made with the first manager.
// The archive acts open archives into it; none exist in this engine yet.
#pragma once

#include <cstddef>
#include <vector>

class CModelRoot;

class CArchive {
public:
    virtual ~CArchive() = default;
    // Closes the archive's open files; the object stays.
    virtual void Close() {}

    // An archive path for display, with the user name and password of any
    // URL scheme removed: everything between "//" and the "@" that ends
    // the user information. The text lives in one buffer of the calling
    // thread that the next call overwrites; null gives null.
    static const char* arcFilterCredentials(const char* path);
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
    CModelRoot* GetManager() const { return m_pManager; }

private:
    CModelRoot* m_pManager;
    std::vector<CArchive*> m_archives;
};
