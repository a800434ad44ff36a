// The working set of one backup: the objects it processes, from the task's
// constraints (each bound through the storage, with its own masks) or, when
// there are none, from the storage's root; every folder met is queued and
// listed later, so the trees below the starting points are walked breadth
// first. The backup's own folder and task file and the system folders
// "System Volume Information" and "$RECYCLE.BIN" are left out.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "fb/fb_filter.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_types.h"

namespace FB {

class IPropertyBag;
class IStorage;
class CLogEnum;

class CWorkingSetEnum : public CFBBaseObject, public IFileSystemEnum, public IErrorInfo {
public:
    FB_BEGIN_INTERFACE_MAP(CWorkingSetEnum)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_END_INTERFACE_MAP()

    CWorkingSetEnum();
    ~CWorkingSetEnum() override;

    // The bag (may be null) gives the constraints and the settings read by
    // number (3, 8, 16, 25, 36, 46); the storage binds the constraint paths
    // and gives the root. kFbInvalidPointer without a storage;
    // kFbNothingToBackUp when there are neither constraints nor a root to
    // list.
    uint32_t Initialize(IPropertyBag* bag, IStorage* storage, CLogEnum* log);

    // Rewinds the constraints and restarts the root's listing; the queued
    // folders stay.
    uint32_t Reset() override;
    // kFbNoMoreElements at the end. A failure to bind a constraint or to list
    // a folder is returned with the path it concerns as the error
    // description, and the next call goes on after it. An object whose
    // information cannot be read is still returned (result 0), with the
    // reason in this object's error information; a listed folder that is
    // not there (an index node without a record, or one that went) is
    // walked but not reported.
    uint32_t GetNext(IFileSystemObject** out) override;
    // The queued folder `path` (byte for byte) is dropped, never listed.
    uint32_t Exclude(const String& path) override;

    void SetErrDescription(const String& text) override { m_error.SetErrDescription(text); }
    uint32_t SetErrCode(uint32_t code) override { return m_error.SetErrCode(code); }
    String GetErrDescription() override { return m_error.GetErrDescription(); }
    uint32_t GetErrCode() override { return m_error.GetErrCode(); }

    // "/" separators; empty without setting 8.
    const String& BackupFolder() const { return m_backupFolder; }
    const String& TaskFile() const { return m_taskFile; }
    size_t PendingFolders() const { return m_pending.size(); }

private:
    struct Settings {
        bool skipFolders = false;
        bool caseSensitive = false;
        bool reportAll = false;
        uint32_t listingFlags = 0;
    };
    Settings readSettings() const;
    // The next object before the tests: a constraint's object or the next
    // entry of a listing.
    uint32_t nextCandidate(const Settings& settings, CSmartPtr<IFileSystemObject>& candidate);
    bool leftOut(IFileSystemObject* candidate) const;
    // A constraint that names a folder without the trailing separator is
    // bound again as the folder, and `path` gets the separator.
    uint32_t asFolderWhereItIsOne(String& path, CSmartPtr<IFileSystemObject>& object);
    // Keeps `code` with the path it concerns (no credentials) as the error
    // information, and returns it.
    uint32_t failed(uint32_t code, const String& shownPath);

    CSmartPtr<IPropertyBag> m_bag;
    CSmartPtr<IDirectory> m_root;
    CSmartPtr<IFileSystemEnum> m_current;
    CSmartPtr<IStorage> m_storage;
    CSmartPtr<CLogEnum> m_log;
    String m_backupFolder;
    String m_taskFile;
    bool m_backupBelowRoot = false;
    // The last candidate is a constraint's object, not a listed entry.
    bool m_fromConstraint = false;
    CFBFilter m_filter;
    uint8_t m_constraintMasks = 0;
    // The folder of the current listing, and the listing's answers in a row
    // that named a vanished entry.
    CSmartPtr<IFileSystemObject> m_currentFolder;
    uint32_t m_vanished = 0;
    static constexpr uint32_t kMaxVanished = 100000;
    std::deque<std::pair<String, CSmartPtr<IFileSystemObject>>> m_pending;
    CErrInfoImpl m_error;
};

}  // namespace FB
