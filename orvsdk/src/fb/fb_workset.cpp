#include "fb/fb_workset.h"

#include <new>

#include "fb/fb_bag.h"
#include "fb/fb_errors.h"
#include "fb/fb_log.h"
#include "fb/fb_mask.h"
#include "fb/fb_storage.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

const char kTaskFile[] = "task_file.vft";
// Never reported, nor anything in them, at any depth (case-sensitive, as
// the system names them).
const char* const kSystemFolders[] = {"System Volume Information", "$RECYCLE.BIN"};

String Slashed(const String& path) {
    return FBPathConvertSeparators(path, FB_SEPARATOR_SLASH);
}

bool AtOrBelow(const String& path, const String& folder) {
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

CWorkingSetEnum::CWorkingSetEnum() = default;

CWorkingSetEnum::~CWorkingSetEnum() {
    m_pending.clear();
    m_log = nullptr;
    m_storage = nullptr;
    m_currentFolder = nullptr;
    m_current = nullptr;
    m_root = nullptr;
    m_bag = nullptr;
}

uint32_t CWorkingSetEnum::Initialize(IPropertyBag* bag, IStorage* storage, CLogEnum* log) {
    if (bag != nullptr) {
        m_bag = bag;
        m_filter.ParseConstraints(bag);
        m_constraintMasks =
            !m_filter.ConstraintsIsEmpty() && bag->ReadUInt(FB_PROPERTY_SKIP_CONSTRAINTS) == 0;
        const String archive = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
        if (!archive.empty()) {
            m_backupFolder = Slashed(FBPathGetParentPath(archive));
            m_taskFile = Slashed(FBPathGetParentPath(m_backupFolder) + kTaskFile);
            m_backupBelowRoot = FBPathGetParentPath(m_backupFolder) != m_backupFolder;
        }
    }
    if (storage == nullptr) {
        return api::kFbInvalidPointer;
    }
    m_storage = storage;
    const uint32_t rooted = storage->GetRoot(&m_root);
    // Constraints bind their own objects: only a walk from the root needs it.
    if (rooted != 0 && m_filter.ConstraintsIsEmpty()) {
        return rooted;
    }
    const uint32_t reset = Reset();
    if (m_filter.ConstraintsIsEmpty() && !m_current) {
        return reset != 0 ? reset : api::kFbNothingToBackUp;
    }
    m_log = log;
    return 0;
}

uint32_t CWorkingSetEnum::Reset() {
    m_filter.ResetConstraints();
    m_current = nullptr;
    m_currentFolder = nullptr;
    if (!m_filter.ConstraintsIsEmpty() || !m_root) {
        return 0;
    }
    const bool sector = m_bag && m_bag->ReadUInt(FB_PROPERTY_ARCHIVE_IS_SECTOR) != 0;
    CSmartPtr<IFileSystemEnum> listing;
    const uint32_t rc = m_root->NewEnum(sector ? kEnumNoMasks : 0, &listing);
    if (rc != 0) {
        return rc;
    }
    if (listing) {
        listing->Reset();
    }
    m_current = listing;
    m_currentFolder = m_root.get();
    m_vanished = 0;
    return 0;
}

CWorkingSetEnum::Settings CWorkingSetEnum::readSettings() const {
    Settings settings;
    if (!m_bag) {
        return settings;
    }
    const bool sector = m_bag->ReadUInt(FB_PROPERTY_ARCHIVE_IS_SECTOR) != 0;
    settings.skipFolders = m_bag->ReadUInt(FB_PROPERTY_SKIP_FOLDERS) != 0;
    settings.caseSensitive = m_bag->ReadUInt(FB_PROPERTY_CASE_SENSITIVE_MATCH) != 0;
    settings.reportAll = m_bag->ReadUInt(FB_PROPERTY_BASE_KIND) == 1 || sector;
    settings.listingFlags =
        sector || m_bag->ReadUInt(FB_PROPERTY_SKIP_CONSTRAINTS) != 0 ? kEnumNoMasks : 0;
    return settings;
}

uint32_t CWorkingSetEnum::nextCandidate(const Settings& settings,
                                        CSmartPtr<IFileSystemObject>& candidate) {
    m_fromConstraint = false;
    for (;;) {
        if (!m_current) {
            String path, includes, excludes;
            if (m_filter.GetNextConstraint(path, includes, excludes)) {
                m_fromConstraint = true;
                if (uint32_t rc = m_storage->BindToFSObject(path, &candidate)) {
                    // Some storages answer "no more elements" for a path they
                    // do not hold; here that would end the whole working set.
                    return failed(rc == api::kFbNoMoreElements ? api::kFbNotFound : rc,
                                  FBCleanUserCredential(path));
                }
                if (!candidate) {
                    return api::kFbUnexpected;
                }
                if (uint32_t rc = asFolderWhereItIsOne(path, candidate)) {
                    return failed(rc, FBCleanUserCredential(path));
                }
                if (m_constraintMasks) {
                    // A file's masks are relative to its folder.
                    const String base = FBPathIsDirectory(path) ? path : FBPathGetParentPath(path);
                    const uint8_t caseFlag = settings.caseSensitive ? 1 : 0;
                    CSmartPtr<CComplexMask> include(new (std::nothrow) CComplexMask(1, caseFlag));
                    CSmartPtr<CComplexMask> exclude(new (std::nothrow) CComplexMask(0, caseFlag));
                    if (!include || !exclude) {
                        return api::kFbNoMemory;
                    }
                    include->SetMask(base, includes);
                    exclude->SetMask(base, excludes);
                    candidate->SetMasks(include, exclude);
                }
                return 0;
            }
            if (m_pending.empty()) {
                return api::kFbNoMoreElements;
            }
            const CSmartPtr<IFileSystemObject> folder = m_pending.front().second;
            m_pending.pop_front();
            CSmartPtr<IFileSystemEnum> listing;
            if (uint32_t rc = folder->NewEnum(settings.listingFlags, &listing)) {
                if (rc == api::kFbNoMoreElements) {
                    continue;  // nothing to list
                }
                return failed(rc, folder->GetPublicPath());
            }
            if (!listing) {
                return api::kFbUnexpected;
            }
            listing->Reset();
            m_current = listing;
            m_currentFolder = folder;
            m_vanished = 0;
        }
        const uint32_t rc = m_current->GetNext(&candidate);
        if (rc == 0 && candidate) {
            m_vanished = 0;
            return 0;
        }
        if (rc == api::kFbNotFound) {
            // An entry that went between its listing and its binding is
            // skipped; a folder that went is dropped with its listing. A
            // listing that answers nothing else is not asked for ever.
            const bool folderGone = m_currentFolder && !m_currentFolder->Exists();
            if (!folderGone && ++m_vanished < kMaxVanished) {
                continue;
            }
            const String shown = m_currentFolder ? m_currentFolder->GetPublicPath() : String();
            m_current = nullptr;
            m_currentFolder = nullptr;
            if (folderGone) {
                continue;
            }
            return failed(rc, shown);
        }
        const String shown = m_currentFolder ? m_currentFolder->GetPublicPath() : String();
        m_current = nullptr;
        m_currentFolder = nullptr;
        if (rc != 0 && rc != api::kFbNoMoreElements) {
            return failed(rc, shown);
        }
    }
}

uint32_t CWorkingSetEnum::asFolderWhereItIsOne(String& path, CSmartPtr<IFileSystemObject>& object) {
    if (FBPathIsDirectory(path)) {
        return 0;
    }
    CSmartPtr<IDirectory> folder;
    if (folder.QueryFrom(object.get(), IID_IDirectory) == 0 && folder) {
        return 0;
    }
    FILE_INFO info;
    if (object->GetInfo(&info) != 0 || (info.attributes & FB_ATTR_DIRECTORY) == 0) {
        return 0;
    }
    // Bound as a file, it would list nothing: the folder's contents would
    // be left out without a word.
    const String folderPath = path + "/";
    CSmartPtr<IFileSystemObject> rebound;
    if (uint32_t rc = m_storage->BindToFSObject(folderPath, &rebound)) {
        return rc == api::kFbNoMoreElements ? api::kFbNotFound : rc;
    }
    if (!rebound) {
        return api::kFbUnexpected;
    }
    path = folderPath;
    object = rebound;
    return 0;
}

uint32_t CWorkingSetEnum::failed(uint32_t code, const String& shownPath) {
    m_error.SetErrDescription(shownPath);
    return m_error.SetErrCode(code);
}

bool CWorkingSetEnum::leftOut(IFileSystemObject* candidate) const {
    const String path = Slashed(candidate->GetPath());
    // The backup being written and everything in it (unless its folder is a
    // root, which holds all else too), and its task file.
    if (!m_backupFolder.empty()) {
        if (path == m_backupFolder || path + "/" == m_backupFolder) {
            return true;
        }
        if (m_backupBelowRoot && AtOrBelow(path, m_backupFolder)) {
            return true;
        }
    }
    if (!m_taskFile.empty() && path == m_taskFile) {
        return true;
    }
    // Whole components only: a file that merely has such a name in its own
    // ("System Volume Information.txt") is the user's and is kept.
    for (const String& component : splitString(path, String("/"))) {
        for (const char* name : kSystemFolders) {
            if (component == name) {
                return true;
            }
        }
    }
    return false;
}

uint32_t CWorkingSetEnum::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    m_error.SetErrDescription(String());
    if (!m_storage) {
        return api::kFbUnexpected;
    }
    const Settings settings = readSettings();
    for (;;) {
        CSmartPtr<IFileSystemObject> candidate;
        if (uint32_t rc = nextCandidate(settings, candidate)) {
            return rc;
        }
        if (!settings.reportAll && leftOut(candidate)) {
            continue;
        }
        FILE_INFO info;
        if (uint32_t rc = candidate->GetInfo(&info)) {
            // A folder without a record of its own (a node of a backup's
            // index, or one that went) still leads to what lies below it,
            // and is not reported when it was listed: only a constraint
            // names it on purpose. Anything else is handed out all the
            // same: the caller reports it as the object's failure, with the
            // reason kept here.
            CSmartPtr<IDirectory> folder;
            if (folder.QueryFrom(candidate.get(), IID_IDirectory) == 0 && folder) {
                m_pending.emplace_back(candidate->GetPath(), candidate);
                if (rc == api::kFbNotFound && !m_fromConstraint) {
                    continue;
                }
            }
            String reason;
            CSmartPtr<IErrorInfo> error;
            if (error.QueryFrom(candidate.get(), IID_IErrorInfo) == 0 && error) {
                reason = error->GetErrDescription();
            }
            if (reason.empty()) {
                String text;
                GetFBErrorDescription(rc, text);
                reason = candidate->GetPublicPath() + ": " + text;
            }
            m_error.SetErrDescription(reason);
            m_error.SetErrCode(rc);
            *out = candidate.Detach();
            return 0;
        }
        if ((info.attributes & FB_ATTR_DIRECTORY) != 0) {
            m_pending.emplace_back(info.path, candidate);
            if (settings.skipFolders) {
                continue;
            }
        }
        if (!settings.reportAll && (candidate->GetFlags() & kObjExcluded) != 0) {
            continue;
        }
        *out = candidate.Detach();
        return 0;
    }
}

uint32_t CWorkingSetEnum::Exclude(const String& path) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->first == path) {
            m_pending.erase(it);
            break;
        }
    }
    return 0;
}

}  // namespace FB
