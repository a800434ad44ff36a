#include "fb/fb_engine.h"

#include <cctype>

#include "core/api/result_codes.h"
#include "fb/fb_bag.h"
#include "fb/fb_filebackup.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_log.h"
#include "fb/fb_storage.h"
#include "fb/fb_vozd.h"
#include "fb/fbpath.h"
#include "runtime/log_api.h"

namespace FB {

namespace {

const char kTaskFile[] = "task_file.vft";
const char kDataSuffix[] = ".vfi";
const char kMetaName[] = "archive.vfp";
const char kMetaVolumePrefix[] = "archive.p_";

// The engine that lives now (null without one), and the count of engines.
CFileBackupEngine* g_FileBackupEngine = nullptr;
uint32_t g_engineCount = 0;

bool EndsWithSeparator(const String& path) {
    return path.endsWith('/') || path.endsWith('\\');
}

bool AllDigits(const String& text, size_t from) {
    if (from >= text.size()) {
        return false;
    }
    for (size_t i = from; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// The last component without its separator.
String NameOf(const String& path) {
    String name = FBPathGetLastComponent(path);
    if (EndsWithSeparator(name)) {
        name.pop_back();
    }
    return name;
}

void Report(IProgressSink* sink, const char* what, const String& path, uint32_t result) {
    const String shown = FBCleanUserCredential(path);
    logprintf("File-level backup: %s \"%s\" (0x%08x)\n", what, shown.c_str(), result);
    Info(sink, "%s \"%s\"", what, shown.c_str());
}

// A meta storage over the live file systems for writing, opened with the
// given settings.
uint32_t OpenLiveStorage(IPropertyBag* settings, CSmartPtr<IStorage>& storage) {
    const uint32_t rc = CreateInstance<CMetaStorage>(IID_IStorage, storage.OutVoid());
    if (rc != 0) {
        return rc;
    }
    // Its result does not stop the caller: the objects bind all the same.
    (void)storage->Open(String(), 1, 0, settings, nullptr, nullptr);
    return 0;
}

// True when the folder lists nothing; `*result` gets a listing failure.
bool FolderIsEmpty(IDirectory* folder, uint32_t* result) {
    *result = 0;
    CSmartPtr<IFileSystemEnum> listing;
    uint32_t rc = folder->NewEnum(kEnumNoMasks, &listing);
    if (rc != 0 || !listing) {
        *result = rc != 0 ? rc : api::kFbUnexpected;
        return false;
    }
    CSmartPtr<IFileSystemObject> first;
    rc = listing->GetNext(&first);
    if (rc == api::kFbNoMoreElements) {
        return true;
    }
    *result = rc;
    return false;
}

// Removes the folder when it holds nothing; `*kept` tells that it stayed.
uint32_t RemoveEmptyFolder(IStorage* storage, const String& path, bool* kept) {
    *kept = false;
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = storage->BindToFSObject(FBPathSlashify(path, FB_SEPARATOR_SLASH), &object);
    if (rc != 0) {
        return rc;
    }
    if (!object->Exists()) {
        return 0;
    }
    CSmartPtr<IDirectory> folder;
    rc = folder.QueryFrom(object.get(), IID_IDirectory);
    if (rc != 0) {
        return rc;
    }
    uint32_t listed = 0;
    if (!FolderIsEmpty(folder, &listed)) {
        *kept = true;
        return listed;
    }
    return folder->Delete(String());
}

uint32_t RemoveFile(IStorage* storage, const String& path) {
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = storage->BindToFSObject(path, &object);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IFile> file;
    rc = file.QueryFrom(object.get(), IID_IFile);
    if (rc != 0) {
        // A folder where the run made a file: not the run's to remove.
        return api::kFbAccessDenied;
    }
    return file->Delete();
}

// True for the files a backup keeps in its folder: the data file and its
// split volumes ("<base>.vfi", "<base>.NNN"), the metadata file and its
// volumes ("archive.vfp", "archive.p_N").
bool IsBackupFileName(const String& name, const String& dataBase) {
    if (name.size() == std::char_traits<char>::length(kMetaName) &&
        String(name).lower() == kMetaName) {
        return true;
    }
    const String lower = String(name).lower();
    const size_t prefix = std::char_traits<char>::length(kMetaVolumePrefix);
    if (lower.compare(0, prefix, kMetaVolumePrefix) == 0 && AllDigits(lower, prefix)) {
        return true;
    }
    if (dataBase.empty() || name.size() <= dataBase.size() + 1 ||
        name.compare(0, dataBase.size(), dataBase) != 0 || name[dataBase.size()] != '.') {
        return false;
    }
    const String suffix(name.substr(dataBase.size()));
    return suffix.lower() == kDataSuffix || AllDigits(suffix, 1);
}

// Deletes the backup's own files in `folder`; `*others` tells that the
// folder holds anything else.
uint32_t DeleteBackupFiles(IDirectory* folder, const String& dataBase, bool* others) {
    *others = false;
    CSmartPtr<IFileSystemEnum> listing;
    uint32_t rc = folder->NewEnum(kEnumNoMasks, &listing);
    if (rc != 0) {
        return rc;
    }
    std::vector<CSmartPtr<IFile>> doomed;
    for (;;) {
        CSmartPtr<IFileSystemObject> object;
        rc = listing->GetNext(&object);
        if (rc == api::kFbNoMoreElements) {
            break;
        }
        if (rc != 0) {
            return rc;
        }
        CSmartPtr<IFile> file;
        if (file.QueryFrom(object.get(), IID_IFile) == 0 &&
            IsBackupFileName(NameOf(object->GetPath()), dataBase)) {
            doomed.push_back(file);
        } else {
            *others = true;
        }
    }
    // The listing is done before anything goes, so that it never skips.
    listing.Reset();
    uint32_t first = 0;
    for (CSmartPtr<IFile>& file : doomed) {
        const uint32_t removed = file->Delete();
        Report(nullptr, removed == 0 ? "removed" : "could not remove", file->GetPath(), removed);
        if (removed != 0 && first == 0) {
            first = removed;
        }
    }
    return first;
}

// True when the task folder holds a folder (another backup of its chain).
bool HoldsAnotherFolder(IDirectory* taskFolder) {
    CSmartPtr<IFileSystemEnum> listing;
    if (taskFolder->NewEnum(kEnumNoMasks, &listing) != 0 || !listing) {
        return true;
    }
    for (;;) {
        CSmartPtr<IFileSystemObject> object;
        const uint32_t rc = listing->GetNext(&object);
        if (rc == api::kFbNoMoreElements) {
            return false;
        }
        if (rc != 0) {
            return true;
        }
        CSmartPtr<IDirectory> folder;
        if (folder.QueryFrom(object.get(), IID_IDirectory) == 0) {
            return true;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CRunCreations

void CRunCreations::Record(const String& path, bool isFolder) {
    if (path.empty() || Holds(path)) {
        return;
    }
    m_entries.push_back(Entry{path, isFolder});
}

bool CRunCreations::Holds(const String& path) const {
    for (const Entry& entry : m_entries) {
        if (entry.path == path) {
            return true;
        }
    }
    return false;
}

uint32_t CRunCreations::RemoveAll(IProgressSink* sink) {
    std::vector<Entry> entries;
    entries.swap(m_entries);
    if (entries.empty()) {
        return 0;
    }
    CSmartPtr<IStorage> storage;
    uint32_t first = OpenLiveStorage(nullptr, storage);
    if (first != 0) {
        return first;
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        uint32_t rc = 0;
        if (it->isFolder) {
            bool kept = false;
            rc = RemoveEmptyFolder(storage, it->path, &kept);
            Report(sink,
                   kept      ? "kept (not empty)"
                   : rc == 0 ? "removed"
                             : "could not remove",
                   it->path, rc);
        } else {
            rc = RemoveFile(storage, it->path);
            Report(sink, rc == 0 ? "removed" : "could not remove", it->path, rc);
        }
        if (rc != 0 && first == 0) {
            first = rc;
        }
    }
    storage->Close();
    return first;
}

CRunCreations* FBCurrentRunCreations() {
    return g_FileBackupEngine != nullptr ? &g_FileBackupEngine->RunCreations() : nullptr;
}

void FBRecordCreation(const String& path, bool isFolder) {
    if (CRunCreations* list = FBCurrentRunCreations()) {
        list->Record(path, isFolder);
    }
}

// ---------------------------------------------------------------------------
// Deleting a stored backup

uint32_t FBDeleteStoredBackup(IPropertyBag* settings, const String& path) {
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    const uint32_t parentType = settings ? settings->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE) : 0;
    const String parentPath =
        settings ? settings->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH) : String();
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbUnexpected;
    }
    // The backup's folder and the name of its data file.
    String folderPath;
    String dataName;
    if (EndsWithSeparator(path)) {
        folderPath = path;
        dataName = "archive.vfi";
    } else {
        folderPath = FBPathGetParentPath(path);
        dataName = FBPathGetLastComponent(path);
    }
    String extension;
    const String dataBase = FBPathGetNameAndExtension(dataName, &extension);
    if (folderPath.empty() || dataBase.empty() || parsed.isRoot != 0 ||
        FBPathGetParentPath(folderPath) == folderPath) {
        // A backup never lies in a volume's root folder itself.
        return api::kFbInvalidArg;
    }
    const String taskPath = FBPathGetParentPath(folderPath);

    CSmartPtr<IStorage> storage;
    uint32_t rc = OpenLiveStorage(settings, storage);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IFileSystemObject> object;
    rc = storage->BindToFSObject(FBPathSlashify(folderPath, FB_SEPARATOR_SLASH), &object);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IDirectory> folder;
    rc = folder.QueryFrom(object.get(), IID_IDirectory);
    if (rc != 0) {
        return rc;
    }
    if (object->Exists()) {
        bool others = false;
        rc = DeleteBackupFiles(folder, dataBase, &others);
        if (rc != 0) {
            return rc;
        }
        if (others) {
            // What else the folder holds is not the backup's: it stays.
            Report(nullptr, "kept (holds other files)", folderPath, 0);
        } else {
            rc = folder->Delete(String());
            Report(nullptr, rc == 0 ? "removed" : "could not remove", folderPath, rc);
            if (rc != 0) {
                return rc;
            }
        }
    }
    folder.Reset();
    object.Reset();
    // The task file goes with the base of its chain, and only when no other
    // backup of the chain is left beside it. An increment never takes it.
    const bool base = parentPath.empty() || parentType == 1;
    if (!base) {
        return 0;
    }
    CSmartPtr<IFileSystemObject> taskObject;
    rc = storage->BindToFSObject(FBPathSlashify(taskPath, FB_SEPARATOR_SLASH), &taskObject);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IDirectory> taskFolder;
    if (taskFolder.QueryFrom(taskObject.get(), IID_IDirectory) != 0 || !taskObject->Exists()) {
        return 0;
    }
    if (HoldsAnotherFolder(taskFolder)) {
        return 0;
    }
    const String taskFile = FBPathSlashify(taskPath, FB_SEPARATOR_SLASH) + kTaskFile;
    rc = RemoveFile(storage, taskFile);
    Report(nullptr, rc == 0 ? "removed" : "could not remove", taskFile, rc);
    return rc;
}

// ---------------------------------------------------------------------------
// CFileBackupEngine

CFileBackupEngine::CFileBackupEngine() {
    (void)CVOZFSObject::Initialize();
    ++g_engineCount;
}

CFileBackupEngine::~CFileBackupEngine() {
    if (g_engineCount > 0 && --g_engineCount == 0) {
        g_RWBlockCache._ClearCache();
        CVOZFSObject::UnInitialize();
    }
    if (g_FileBackupEngine == this) {
        g_FileBackupEngine = nullptr;
    }
    m_lastLog.Reset();
    m_settings.Reset();
}

uint32_t CFileBackupEngine::MakeSettings() {
    return CreatePropertyBag(&m_settings);
}

uint32_t CFileBackupEngine::Open(const String& path, ACCESS_MODE mode, IFileBackup** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if ((mode != kEngineAccessRun && mode != kEngineAccessInfo) || path.empty()) {
        return api::kFbInvalidArg;
    }
    return CreateFileBackupInstance(
        path, mode == kEngineAccessRun ? CFileBackup::OPEN_RESTORE : CFileBackup::OPEN_BROWSE, out);
}

uint32_t CFileBackupEngine::Create(const String& path, IFileBackup** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    m_creations.Clear();
    return CreateFileBackupInstance(path, CFileBackup::OPEN_CREATE, out);
}

uint32_t CFileBackupEngine::Delete(const String& path) {
    return FBDeleteStoredBackup(m_settings, path);
}

void CFileBackupEngine::GetVersion(uint32_t* major, uint32_t* minor) {
    if (major != nullptr && minor != nullptr) {
        *major = 1;
        *minor = 0;
    }
}

uint32_t CFileBackupEngine::GetLogEnum(DATE date, ILogEnum** out) {
    (void)date;
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (!m_lastLog) {
        return api::kFbInvalidPointer;
    }
    return m_lastLog->QueryInterface(IID_ILogEnum, reinterpret_cast<void**>(out));
}

uint32_t CFileBackupEngine::GetSettings(IPropertyBag** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    return m_settings.CopyTo(out);
}

uint32_t CFileBackupEngine::CreateFileBackupInstance(const String& path, uint32_t openMode,
                                                     IFileBackup** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    CSmartPtr<CFileBackup> backup(new (std::nothrow) CFileBackup());
    if (!backup) {
        return api::kFbNoMemory;
    }
    const uint32_t rc =
        backup->Initialize(this, path, static_cast<CFileBackup::OPEN_MODE>(openMode));
    if (rc != 0 && rc != api::kFbPasswordProtected) {
        return rc;
    }
    if (rc == 0) {
        CSmartPtr<ILogEnum> log;
        if (backup->GetLogEnum(&log) == 0 && log) {
            m_lastLog = log;
        }
    }
    const uint32_t handed = backup->QueryInterface(IID_IFileBackup, reinterpret_cast<void**>(out));
    return handed != 0 ? handed : rc;
}

uint32_t GetEngineInstance(IFileBackupEngine** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (g_FileBackupEngine == nullptr) {
        CSmartPtr<CFileBackupEngine> engine(new (std::nothrow) CFileBackupEngine());
        if (!engine) {
            return api::kFbNoMemory;
        }
        g_FileBackupEngine = engine;
        const uint32_t rc = engine->MakeSettings();
        if (rc != 0) {
            return rc;
        }
        return engine->QueryInterface(IID_IFileBackupEngine, reinterpret_cast<void**>(out));
    }
    return g_FileBackupEngine->QueryInterface(IID_IFileBackupEngine, reinterpret_cast<void**>(out));
}

uint32_t FBEngineCount() {
    return g_engineCount;
}

}  // namespace FB
