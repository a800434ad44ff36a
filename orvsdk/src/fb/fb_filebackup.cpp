/*
 * Runs one backup or restore from the opening of the archive to its closing. Initialize checks the
 * settings and opens the archive storage; unless it only browses, it also makes a working storage
 * for the live files. Enumerate walks one of the two and hands each object to a callback that
 * measures it, copies it into the other storage or deletes it, so backup and restore differ mainly
 * in which side is walked. The info map from the archive's Open is shared by the estimate, the
 * backup walk and the clean-up after a restore. A finished run leaves the object in the closed
 * mode, so it cannot run twice.
 */
#include "fb/fb_filebackup.h"

#include <cstdio>
#include <cstdlib>

#include "core/api/result_codes.h"
#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_controller.h"
#include "fb/fb_copy.h"
#include "fb/fb_errors.h"
#include "fb/fb_filter.h"
#include "fb/fb_fimap.h"
#include "fb/fb_progress.h"
#include "fb/fb_sector_storage.h"
#include "fb/fb_storage.h"
#include "fb/fbpath.h"
#include "zodure/zodure.h"

namespace FB {

namespace {

// Log events of a run.
enum : uint32_t {
    kEvBackupOpen = 1,
    kEvRestoreOpen = 2,
    kEvEstimated = 3,
    kEvEstimateFailed = 4,
    kEvCommitted = 5,
    kEvBackupDone = 6,
    kEvFileBackedUp = 7,
    kEvFileRestored = 8,
    kEvDirBackedUp = 9,
    kEvDirRestored = 10,
    kEvSummary = 12,
    kEvLevel = 14,
    kEvEstimatedGiB = 15,
    kEvEstimatedMiB = 16,
    kEvCanceled = 19,
    kEvEncrypted = 20,
    kEvNotValidated = 21,
    kEvOmitted = 23,
    kEvSkipped = 25,
    kEvEnumerated = 26,
    kEvInterrupted = 27,
};

// Catalogue messages sent to the sink.
enum : int {
    kMsgNotProcessed = 2729,
    kMsgOmittedFile = 2726,
    kMsgOmittedCount = 2728,
    kMsgFromBase = 2730,
    kMsgFromIncrement = 2731,
    kMsgFromComplement = 2732,
    kMsgReconciling = 2733,
    kMsgRestoreDone = 2734,
    kMsgEstimating = 2743,
    kMsgBackingUp = 2744,
    kMsgRestoring = 2745,
    kMsgInterrupted = 869,
};

// Limits that choose the unit of a logged estimate. Both are inclusive: exactly 0x100000 bytes is
// still logged in plain bytes.
constexpr uint64_t kOneMiB = 0x100000;
constexpr uint64_t kOneGiB = 0x40000000;
// A walk that fails this many times in a row without handing out an object
// is stuck, not just meeting bad objects.
constexpr uint32_t kMaxFailuresInRow = 1024;

bool isDirectory(const FILE_INFO& info) {
    return (info.attributes & FB_ATTR_DIRECTORY) != 0;
}

// Failures after which no later object can be handled.
bool isFatal(uint32_t rc) {
    // Disk full is not in this list because Enumerate handles it apart: it still counts the object
    // and tells the sink before it stops.
    return rc == api::kFbAborted || rc == api::kFbNoMemory || rc == api::kFbIoStopped;
}

// The text of `code` with its "%s" filled by `path`, without printf.
String codeTextWithPath(uint32_t code, const String& path) {
    String text;
    if (!GetFBErrorDescription(code, text)) {
        return String();
    }
    // Only the first "%s" is filled. The path goes in as data, so percent signs in a file name are
    // not read as conversions.
    const size_t at = text.find("%s");
    if (at != String::npos) {
        text.replace(at, 2, path);
    }
    return text;
}

// The archive path as the open events show it.
String shownArchivePath(const String& path) {
    const String clean = FBCleanUserCredential(path);
    FB_PATH_INFO info;
    // A drive path is shown whole, the other kinds by their relative part. A path that does not
    // parse is shown as the cleaning left it.
    if (FBPathParse(clean, &info) && info.kind != FB_PATH_DRIVE) {
        return info.relativePath;
    }
    return clean;
}

}  // namespace

CFileBackup::CFileBackup() {
    g_CFSTypeCache.AddUser();
}

CFileBackup::~CFileBackup() {
    m_log.Reset();
    m_infoMap.Reset();
    m_engine.Reset();
    m_sink.Reset();
    m_settings.Reset();
    m_archiveStorage.Reset();
    m_workingStorage.Reset();
    // Comes after the storages are let go, so that the cache still counts this user while they are
    // released.
    g_CFSTypeCache.RemoveUser();
}

// Sends a catalogue message to the sink; without a sink, or without a text for `id`, nothing
// happens. `conversions` has one letter per argument, "d" for a number and "s" for a string. The
// filled text is passed on through "%s", so that a percent sign in a path stays a plain character.
void CFileBackup::message(int id, const char* conversions, const std::vector<LogArg>& args) {
    if (!m_sink) {
        return;
    }
    const char* text = getMessage(id);
    if (text == nullptr || *text == 0) {
        return;
    }
    const String filled = FillCatalogueText(text, conversions, args.data(), args.size());
    if (!filled.empty()) {
        Info(m_sink, "%s", filled.c_str());
    }
}

// Prepares the object for one mode. The log comes first because the settings check and the
// storages write to it, then the settings, which the archive's Open reads. The engine reference is
// taken only at the very end, so a failed call does not hold the engine.
uint32_t CFileBackup::Initialize(IFileBackupEngine* engine, const String& path, OPEN_MODE mode) {
    m_openMode = mode;
    uint32_t access = 0;
    uint32_t openFlags = 0;
    switch (mode) {
        case OPEN_CREATE:
            access = 1;
            openFlags = 0;
            break;
        case OPEN_RESTORE:
        case OPEN_BROWSE:
            access = 0;
            openFlags = 1;
            break;
        default:
            m_openMode = OPEN_CLOSED;
            return api::kFbInvalidArg;
    }
    if (engine == nullptr) {
        m_openMode = OPEN_CLOSED;
        return api::kFbInvalidPointer;
    }

    m_log = new (std::nothrow) CLogEnum(mode == OPEN_BROWSE);
    if (!m_log) {
        return api::kFbNoMemory;
    }

    CPropertyController controller(mode);
    CSmartPtr<IPropertyBag> engineSettings;
    uint32_t rc = engine->GetSettings(&engineSettings);
    if (rc != 0) {
        return rc;
    }
    if (!engineSettings) {
        return api::kFbUnexpected;
    }
    // A password given in the path form moves into its own setting and out
    // of the path, so that no shown or stored path carries it.
    {
        String clean;
        String password;
        const String given = engineSettings->ReadString(FB_PROPERTY_ARCHIVE_PATH);
        // A path already in the settings wins over the argument, which counts only when the
        // setting is empty.
        const String& source = given.empty() ? path : given;
        if (FBPathGetPassword(source, &clean, &password)) {
            engineSettings->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(clean));
            Variant secret(password);
            // The type is changed before the write, so the bag receives the password marked as a
            // crypted string.
            secret.SetType(VT_CRYPTED_STRING);
            engineSettings->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
            password.wipe();
        } else if (given.empty()) {
            // The settings check reads the archive path from the settings.
            engineSettings->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
        }
    }

    const uint32_t validation = controller.ValidateSettings(engineSettings, m_log);
    // The password-protected result is not returned at once: m_settings is filled first, so that
    // GetPropertyBag has a bag to hand out, and the code is returned after that.
    if (validation != 0 && validation != api::kFbPasswordProtected) {
        m_log->PutLogItem(kEvNotValidated, FB_SEVERITY_NOTICE, validation);
        return validation;
    }
    rc = controller.GetPropertyBag(&m_settings);
    if (rc != 0) {
        return rc;
    }
    if (!m_settings) {
        return api::kFbUnexpected;
    }
    if (validation == api::kFbPasswordProtected) {
        return validation;
    }

    const uint32_t maxRecords = m_settings->ReadUInt(FB_PROPERTY_MAX_LOG_RECORDS);
    // Zero leaves the log's own limit as it is.
    if (maxRecords != 0) {
        m_log->SetMaxRecords(maxRecords);
    }

    // The archive path in use stays in setting 8: setting 43 names a
    // relocation folder, not this path.
    String archivePath = m_settings->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    // The checked bag may come without a path. Then the argument is used, again without its
    // password, and written back for later readers of the setting.
    if (archivePath.empty()) {
        String clean;
        String password;
        archivePath = FBPathGetPassword(path, &clean, &password) ? clean : path;
        password.wipe();
        m_settings->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archivePath));
    }

    // Browsing does not touch live files and gets no working storage. EstimateBackup, Backup and
    // Restore refuse the browse mode before they reach for it.
    if (mode != OPEN_BROWSE) {
        CSmartPtr<CMetaStorage> meta = new (std::nothrow) CMetaStorage();
        if (!meta) {
            return api::kFbNoMemory;
        }
        meta->SetLog(m_log);
        rc = m_workingStorage.QueryFrom(meta.get(), IID_IStorage);
        if (rc != 0) {
            return rc;
        }
    }

    // The sector storage is chosen for a restore run only; creating and browsing use the ordinary
    // backup storage whatever this setting says.
    if (mode == OPEN_RESTORE && m_settings->ReadUInt(FB_PROPERTY_ARCHIVE_IS_SECTOR) != 0) {
        CSmartPtr<CSectorArcStorage> sector = new (std::nothrow) CSectorArcStorage();
        if (!sector) {
            return api::kFbNoMemory;
        }
        sector->SetLog(m_log);
        rc = m_archiveStorage.QueryFrom(sector.get(), IID_IStorage);
    } else {
        CSmartPtr<IBackupStorage> backup;
        rc = CreateBackupStorage(m_log, &backup);
        if (rc == 0) {
            rc = m_archiveStorage.QueryFrom(backup.get(), IID_IStorage);
        }
    }
    if (rc != 0) {
        return rc;
    }
    // The result is held until the open event has been logged with it, so a failed open leaves a
    // trace too. Only runs ask for the info map; a browse passes null.
    const uint32_t opened =
        m_archiveStorage->Open(archivePath, access, openFlags, m_settings, nullptr,
                               mode != OPEN_BROWSE ? &m_infoMap : nullptr);
    const String shown = shownArchivePath(archivePath);
    m_log->PutLogItem(mode == OPEN_CREATE ? kEvBackupOpen : kEvRestoreOpen, FB_SEVERITY_NOTICE,
                      opened, shown);
    if (opened != 0) {
        return opened;
    }
    // Read by OnEstimateObject, which then records excluded objects as well.
    m_sectorComplement = m_settings->ReadUInt(FB_PROPERTY_BASE_KIND) == 1;
    if (mode == OPEN_BROWSE) {
        const String parent = m_settings->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH);
        if (!parent.empty()) {
            // Only a browse cleans the parent path in the bag; in a run the setting keeps what it
            // holds.
            m_settings->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH,
                              Variant(FBCleanUserCredential(parent)));
        }
    }
    m_engine = engine;
    return 0;
}

// Sets just the bag and the log; no storage is opened and m_openMode does not change. Enumerate
// uses m_log without testing it, so a log has to be in place before a walk.
void CFileBackup::UseSettings(IPropertyBag* settings, CLogEnum* log) {
    m_settings = settings;
    m_log = log;
}

uint32_t CFileBackup::GetPropertyBag(IPropertyBag** out) {
    return m_settings.CopyTo(out);
}

uint32_t CFileBackup::SetProgressSink(IProgressSink* sink) {
    m_sink = sink;
    return 0;
}

uint32_t CFileBackup::GetLogEnum(ILogEnum** out) {
    if (out == nullptr || !m_log) {
        return api::kFbInvalidPointer;
    }
    return m_log->QueryInterface(IID_ILogEnum, reinterpret_cast<void**>(out));
}

uint32_t CFileBackup::CheckIntegrity(const StringList&) {
    return api::kFbNotImplemented;
}

// Only raises a flag. Enumerate sees it through breakRequested before it fetches the next object,
// so this flag by itself does not cut short the object in hand there.
uint32_t CFileBackup::Abort() {
    m_abortRequest = 1;
    return 0;
}

uint32_t CFileBackup::GetRestoreSize(uint64_t* size) {
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    *size = 0;
    return api::kFbNotImplemented;
}

// Needs a run that is not closed yet; reconcileRestoredVolume therefore has to come before
// closeRun.
uint32_t CFileBackup::GetStoredVolumesInfo(std::vector<VOLUME_INFO>* out) {
    if (m_openMode == OPEN_CLOSED || !m_archiveStorage) {
        return api::kFbCannotOpenFile;
    }
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    CSmartPtr<IBackupStorage> backup;
    const uint32_t rc = backup.QueryFrom(m_archiveStorage.get(), IID_IBackupStorage);
    if (rc != 0) {
        return rc;
    }
    return backup->GetStoredVolumesInfo(out);
}

uint32_t CFileBackup::GetStorage(IStorage** out) {
    return m_archiveStorage.CopyTo(out);
}

// Closes the archive but leaves m_openMode alone, unlike closeRun.
uint32_t CFileBackup::CloseStorage() {
    if (!m_archiveStorage) {
        return api::kFbCannotOpenFile;
    }
    return m_archiveStorage->Close();
}

// Ends the run. The mode becomes closed even when closing the archive fails, so a later Backup,
// Restore or estimate is refused; the close result goes back to the caller.
uint32_t CFileBackup::closeRun() {
    m_restoredFolders.clear();
    const uint32_t rc = m_archiveStorage ? m_archiveStorage->Close() : 0;
    m_openMode = OPEN_CLOSED;
    return rc;
}

// Abort goes before the sink. Of the sink's flags, bit 0x2 stops without a question and bit 0x1
// stops only if the confirmation returns non-zero: flags 3 stop at once, flags 1 ask, flags 4 go
// on. A sink whose call fails counts as making no request.
bool CFileBackup::breakRequested() {
    if (m_abortRequest != 0) {
        return true;
    }
    if (!m_sink) {
        return false;
    }
    uint8_t flags = 0;
    if (m_sink->OnGetBreakFlags(&flags) != 0) {
        return false;
    }
    if ((flags & 0x2) != 0) {
        return true;
    }
    return (flags & 0x1) != 0 && m_sink->AskBreakConfirmation(0, 1, 1) != 0;
}

// Walks the working set of `storage` and passes each object, with `parameter` unchanged, to
// `callback`. The result is 0 at the end of the set, otherwise the code that stopped the walk.
// Object failures that were passed over do not show in the result, only in m_errorCount and
// m_firstObjectError, which Restore looks at afterwards.
uint32_t CFileBackup::Enumerate(IStorage* storage, uint32_t parameter, EnumCallback callback) {
    if (storage == nullptr || callback == nullptr) {
        return api::kFbInvalidPointer;
    }
    CSmartPtr<IFileSystemEnum> walk;
    uint32_t result = storage->GetWorkingSetEnum(&walk);
    if (result != 0) {
        return result;
    }
    if (!walk) {
        return api::kFbUnexpected;
    }
    const bool ignoreErrors = m_settings && m_settings->ReadUInt(FB_PROPERTY_IGNORE_ERRORS) != 0;
    // m_walk lets OnCleanupContent exclude a folder from the walk in progress. The former value is
    // put back at the end, so a walk started inside another one does not lose the outer walk.
    IFileSystemEnum* const outerWalk = m_walk;
    m_walk = walk.get();
    m_firstObjectError = 0;
    uint32_t failuresInRow = 0;

    for (;;) {
        if (breakRequested()) {
            result = api::kFbAborted;
            break;
        }
        CSmartPtr<IFileSystemObject> object;
        uint32_t rc = walk->GetNext(&object);
        if (rc == api::kFbNoMoreElements) {
            result = 0;
            break;
        }
        if (rc == 0 && object) {
            // An object handed out clears the count even if its callback then fails: 1023
            // failures, one object and 1023 more failures do not trip the limit, 1024 in a row do.
            failuresInRow = 0;
            rc = (this->*callback)(parameter, object);
        } else {
            // A success that brings no object is treated as a failure, so it also counts towards
            // the limit and cannot loop for ever.
            if (rc == 0) {
                rc = api::kFbUnexpected;
            }
            if (++failuresInRow >= kMaxFailuresInRow) {
                result = rc;
                break;
            }
        }
        // kFbBaseNotFileLevel is no failure here: it is neither counted nor reported to the sink.
        if (rc == 0 || rc == api::kFbBaseNotFileLevel) {
            continue;
        }
        if (isFatal(rc)) {
            result = rc;
            break;
        }

        // One object failed.
        FILE_INFO info;
        String shown;
        bool haveShown = false;
        // The walk's own description is about its failure; next to an object
        // it may still tell of an earlier one.
        CSmartPtr<IErrorInfo> walkError;
        if (!object && walkError.QueryFrom(walk.get(), IID_IErrorInfo) == 0 && walkError) {
            const String description = walkError->GetErrDescription();
            if (!description.empty()) {
                info.path = description;
                shown = description;
                haveShown = true;
                m_log->PutLogItem(kEvEnumerated, FB_SEVERITY_DETAIL, rc, description);
            }
        }
        String publicPath;
        if (object) {
            if (object->GetInfo(&info) == 0 && isDirectory(info)) {
                // What lies below a folder that was not handled is not visited. This uses the path
                // from GetInfo, so it must come before info.path is replaced by the public path
                // meant for the sink.
                walk->Exclude(info.path);
            }
            publicPath = object->GetPublicPath();
            info.path = publicPath;
            CSmartPtr<IErrorInfo> objectError;
            if (objectError.QueryFrom(object.get(), IID_IErrorInfo) == 0 && objectError) {
                String text;
                if (GetFBErrorDescription(objectError->GetErrCode(), text) && !text.empty()) {
                    shown = text;
                    haveShown = true;
                }
            }
        }
        const bool skipped = rc == api::kFbExistingSkipped;
        // Kept files have a counter of their own, so they do not look like errors in the summary
        // and cannot become the result of a restore.
        if (skipped) {
            ++m_skippedCount;
        } else {
            ++m_errorCount;
            if (m_firstObjectError == 0) {
                m_firstObjectError = rc;
            }
        }
        const bool diskFull = rc == api::kFbDiskFull;
        if (skipped) {
            // Not an error: the restore was asked to keep existing files.
            if (m_sink) {
                const String text = codeTextWithPath(rc, publicPath);
                if (!text.empty()) {
                    Info(m_sink, "%s", text.c_str());
                }
            }
            continue;
        }
        if (m_sink) {
            // The sink's answer replaces the code, and 0 means go on. For a full disk the sink is
            // told, but its answer is dropped.
            const uint32_t answer =
                m_sink->OnEnumError(rc, object ? &info : nullptr, haveShown ? &shown : nullptr);
            if (!diskFull) {
                rc = answer;
            }
        }
        // A full disk ends the walk whatever the sink or the setting says. Otherwise the walk goes
        // on if errors are ignored or the sink answered 0. Without a sink `rc` still holds the
        // object's code, so the first failure ends the walk unless errors are ignored.
        if (diskFull || !(ignoreErrors || rc == 0)) {
            result = rc;
            break;
        }
    }

    m_walk = outerWalk;
    if (m_errorCount != 0) {
        message(kMsgNotProcessed, "d", {LogArg(int(m_errorCount))});
    }
    if (result == api::kFbAborted) {
        m_log->PutLogItem(kEvCanceled, FB_SEVERITY_NOTICE, api::kFbAborted);
    }
    return result;
}

// Walks the live files without copying them; OnEstimateObject adds up sizes and counts and records
// each object it accepts. The size and the measures of the info map are also written to the
// settings. It works in create mode only, and Backup calls it when there is no good estimate yet.
uint32_t CFileBackup::EstimateBackup(uint64_t* size, uint32_t* count) {
    if (m_openMode != OPEN_CREATE) {
        return api::kFbReadOnly;
    }
    if (size == nullptr) {
        return api::kFbInvalidPointer;
    }
    *size = 0;
    if (count != nullptr) {
        *count = 0;
    }
    // A second estimate counts afresh rather than on top of the first.
    m_totalSize = 0;
    m_dirCount = 0;
    m_fileCount = 0;
    m_omittedCount = 0;
    // Zeroed before the walk, so that a working storage that fails to open does not leave the size
    // of an earlier estimate in the settings.
    m_settings->Write(FB_PROPERTY_TOTAL_SIZE, Variant(0ULL));
    m_settings->Write(FB_PROPERTY_ESTIMATED_SIZE, Variant(0ULL));

    uint32_t rc = m_workingStorage->Open(String(), 0, 0, m_settings, m_infoMap, nullptr);
    if (rc != 0) {
        return rc;
    }
    rc = Enumerate(m_workingStorage, 0, &CFileBackup::OnEstimateObject);
    m_workingStorage->Close();
    // A walk that ends well but leaves the info map empty is turned into a failure, so Backup
    // stops before it copies anything.
    if (rc == 0 && (!m_infoMap || m_infoMap->MapSize(false) == 0)) {
        rc = api::kFbNothingToBackUp;
    }
    // A failed estimate is no estimate: Backup runs it again and stops.
    m_estimated = rc == 0;

    m_settings->Write(FB_PROPERTY_ESTIMATED_SIZE,
                      Variant(static_cast<unsigned long long>(m_totalSize)));
    *size = m_totalSize;
    if (m_infoMap) {
        uint32_t records = 0;
        // No destination is given: only the byte count and the number of records are wanted, for
        // the two settings below.
        const uint64_t dumpBytes = m_infoMap->Dump(nullptr, &records);
        m_settings->Write(FB_PROPERTY_INFOMAP_DUMP_SIZE,
                          Variant(static_cast<unsigned long long>(dumpBytes)));
        m_settings->Write(FB_PROPERTY_INFOMAP_ITEMS, Variant(records));
    }

    if (rc == 0) {
        const uint64_t total = m_totalSize;
        const long long bytes = static_cast<long long>(total);
        // The unit follows the size, and the exact bytes are logged in each case. 5242880 bytes
        // are shown as 5 MiB, whole units rounded down by the shift; 1610612736 bytes are shown as
        // 1.5 GiB, with the fraction kept.
        if (total <= kOneMiB) {
            m_log->PutLogItem(kEvEstimated, FB_SEVERITY_NOTICE, 0, bytes, int(m_dirCount),
                              int(m_fileCount));
        } else if (total <= kOneGiB) {
            m_log->PutLogItem(kEvEstimatedMiB, FB_SEVERITY_NOTICE, 0, static_cast<int>(total >> 20),
                              bytes, int(m_dirCount), int(m_fileCount));
        } else {
            m_log->PutLogItem(kEvEstimatedGiB, FB_SEVERITY_NOTICE, 0,
                              static_cast<double>(total) / double(kOneGiB), bytes, int(m_dirCount),
                              int(m_fileCount));
        }
    } else {
        m_log->PutLogItem(kEvEstimateFailed, FB_SEVERITY_CRITICAL, rc);
    }
    if (m_omittedCount != 0) {
        m_log->PutLogItem(kEvOmitted, FB_SEVERITY_DETAIL, api::kFbBlank, int(m_omittedCount));
    }
    return rc;
}

// Returns 0 for any object it is given, even one whose info cannot be read, so a single file
// cannot make the estimate fail.
uint32_t CFileBackup::OnEstimateObject(uint32_t, IFileSystemObject* object) {
    if (object == nullptr) {
        return api::kFbInvalidPointer;
    }
    const uint32_t flags = object->GetFlags();
    const String publicPath = object->GetPublicPath();
    FILE_INFO info;
    if (object->GetInfo(&info) != 0) {
        return 0;
    }
    // An encrypted object is reported and counted as omitted, and then fails the test below, so it
    // stays out of the size and the counts.
    if ((flags & kObjEncrypted) != 0) {
        message(kMsgOmittedFile, "s", {LogArg(publicPath)});
        m_log->PutLogItem(kEvEncrypted, FB_SEVERITY_DETAIL, api::kFbNotSupported, publicPath);
        ++m_omittedCount;
    }
    if ((flags & (kObjExcluded | kObjEncrypted)) == 0) {
        m_totalSize += info.dataSize;
        if (isDirectory(info)) {
            ++m_dirCount;
        } else {
            ++m_fileCount;
        }
        m_workingStorage->AddMetaInfo(&info, false, 0);
    } else if ((flags & kObjStream) == 0 && m_sectorComplement) {
        // With a base of kind 1, excluded and encrypted objects are recorded too, marked by the
        // true flag, but not streams. The clean-up after a restore from such a base deletes what
        // the info map does not hold.
        m_workingStorage->AddMetaInfo(&info, true, 0);
    }
    return 0;
}

// Estimates if needed, copies, commits the metadata and closes, in this order: the commit has to
// follow the last object and needs the archive still open. Object failures that Enumerate passed
// over do not prevent the commit; they appear in the summary's error count.
uint32_t CFileBackup::Backup() {
    if (m_openMode == OPEN_CLOSED) {
        return api::kFbCannotOpenFile;
    }
    if (m_openMode != OPEN_CREATE) {
        return api::kFbReadOnly;
    }
    if (!m_estimated) {
        message(kMsgEstimating, "", {});
        uint64_t size = 0;
        const uint32_t rc = EstimateBackup(&size, nullptr);
        if (rc != 0) {
            // A failed estimate ends the run, and the object cannot be used for another try.
            closeRun();
            return rc;
        }
    }
    m_log->PutLogItem(kEvLevel, FB_SEVERITY_CRITICAL, 0,
                      static_cast<int>(m_settings->ReadUInt(FB_PROPERTY_COMPRESS_LEVEL)));

    // The settings go along: the walk takes its constraints from them.
    uint32_t rc = m_workingStorage->Open(String(), 0, 0, m_settings, m_infoMap, nullptr);
    if (rc != 0) {
        return rc;
    }
    message(kMsgBackingUp, "", {});
    const uint32_t walked = Enumerate(m_workingStorage, 0, &CFileBackup::OnBackupObject);
    if (m_sink) {
        // The copying is over. The value 4 has neither of the two bits that breakRequested tests.
        m_sink->SetBreakFlags(4);
    }
    m_workingStorage->Close();
    // After any other failure the archive is closed without a commit. kFbNothingProcessed still
    // goes through commit and close and is returned at the end.
    if (walked != 0 && walked != api::kFbNothingProcessed) {
        closeRun();
        m_log->PutLogItem(kEvInterrupted, FB_SEVERITY_CRITICAL, walked);
        return walked;
    }

    CSmartPtr<IBackupStorage> backup;
    rc = backup.QueryFrom(m_archiveStorage.get(), IID_IBackupStorage);
    if (rc != 0) {
        return rc;
    }
    rc = backup->CommitMetaData();
    m_log->PutLogItem(kEvCommitted, FB_SEVERITY_CRITICAL, rc);
    if (rc != 0) {
        return rc;
    }
    // The event carries the close result, so a backup whose archive does not close properly is
    // logged and returned as failed.
    rc = closeRun();
    m_log->PutLogItem(kEvBackupDone, FB_SEVERITY_CRITICAL, rc);
    if (rc != 0) {
        return rc;
    }
    if (m_omittedCount != 0) {
        message(kMsgOmittedCount, "d", {LogArg(int(m_omittedCount))});
    }
    m_log->PutLogItem(kEvSummary, FB_SEVERITY_CRITICAL, 0, int(m_dirCount), int(m_fileCount),
                      int(m_errorCount));
    // Comes after the summary event, so that the text file gets it as well.
    DumpLog();
    return walked;
}

// Copies one object into the archive. An abort returns before anything is logged for the object;
// other results are logged with their code and go back to Enumerate, which decides whether the
// walk goes on.
uint32_t CFileBackup::OnBackupObject(uint32_t, IFileSystemObject* object) {
    if (object == nullptr) {
        return api::kFbInvalidPointer;
    }
    const uint32_t rc = m_archiveStorage->CopyFileToStorage(object, m_sink, 0);
    if (rc == api::kFbAborted) {
        return rc;
    }
    FILE_INFO info;
    if (object->GetInfo(&info) == 0) {
        // The code as it is: without its 0x1000 bit it would name no code.
        m_log->PutLogItem(isDirectory(info) ? kEvDirBackedUp : kEvFileBackedUp, FB_SEVERITY_INFO,
                          rc, info.path);
    }
    return rc;
}

// The reverse of Backup: walks the archive and copies into the working storage. Folder times are
// applied after the walk, then the counters are judged, then a volume restored from a kind 1 base
// may be cleaned up, and the archive is closed last.
uint32_t CFileBackup::Restore() {
    if (m_openMode == OPEN_CLOSED) {
        return api::kFbCannotOpenFile;
    }
    if (m_openMode != OPEN_RESTORE) {
        return api::kFbJustCreated;
    }
    message(kMsgRestoring, "", {});
    const uint32_t kind = m_settings->ReadUInt(FB_PROPERTY_BASE_KIND);
    if (kind == 0) {
        message(kMsgFromBase, "", {});
    } else if (kind == 1) {
        message(kMsgFromComplement, "", {});
    } else if (kind == 2) {
        message(kMsgFromIncrement, "", {});
    }
    const String restoreRoot = m_settings->ReadString(FB_PROPERTY_RESTORE_ROOT);
    uint32_t rc = 0;
    if (!restoreRoot.empty()) {
        rc = m_workingStorage->ChangeRoot(restoreRoot);
        if (rc != 0) {
            return rc;
        }
    }
    // A zero setting keeps existing files, any other value overwrites them. The flags travel
    // through Enumerate as its `parameter` to OnRestoreObject and are used again for the folder
    // times.
    uint32_t copyFlags =
        m_settings->ReadUInt(FB_PROPERTY_OVERWRITE_FILE) == 0 ? kCopySkipExisting : kCopyOverwrite;
    if (m_settings->ReadUInt(FB_PROPERTY_ARCHIVE_IS_SECTOR) != 0) {
        copyFlags |= kCopyDirect;
    }
    rc = m_workingStorage->Open(String(), 1, 0, m_settings, nullptr, nullptr);
    if (rc != 0) {
        return rc;
    }
    m_restoredFolders.clear();
    uint32_t walked = Enumerate(m_archiveStorage, copyFlags, &CFileBackup::OnRestoreObject);
    // Done even when the walk was stopped, so that folders already restored get their times, and
    // before the storage that applies them is closed.
    applyFolderTimes(copyFlags);
    m_workingStorage->Close();
    // Failures that were passed over leave `walked` at 0, so the counters decide: three failures
    // with nothing restored give the first failure's code, while a single restored file or folder
    // is enough to keep 0.
    if (walked == 0 && m_errorCount != 0 && m_fileCount == 0 && m_dirCount == 0) {
        // Nothing came back and something failed: that is no success.
        walked = m_firstObjectError != 0 ? m_firstObjectError : api::kFbNothingProcessed;
    }
    if (walked != 0 && walked != api::kFbNothingProcessed) {
        if (walked == api::kFbAborted) {
            message(kMsgInterrupted, "", {});
        }
        closeRun();
        return walked;
    }
    if (m_skippedCount != 0) {
        m_log->PutLogItem(kEvSkipped, FB_SEVERITY_DETAIL, api::kFbBlank, int(m_skippedCount));
    }
    m_log->PutLogItem(kEvSummary, FB_SEVERITY_CRITICAL, 0, int(m_dirCount), int(m_fileCount),
                      int(m_errorCount));
    // The summary has used these counts. A clean-up walk below counts its own failures from zero,
    // and Enumerate reports that number to the sink.
    m_errorCount = 0;
    m_skippedCount = 0;

    // With a restore root set, no clean-up takes place. It has to run before closeRun because it
    // still asks the archive for its stored volumes.
    if (kind == 1 && restoreRoot.empty()) {
        rc = reconcileRestoredVolume();
        if (rc != 0) {
            return rc;
        }
    }
    rc = closeRun();
    if (rc != 0) {
        return rc;
    }
    DumpLog();
    return walked;
}

// Goes through the folders remembered by OnRestoreObject, last one first: with a/ and then a/b/ in
// the list, a/b/ is done before a/, so work on the inner folder cannot move a time already set on
// the outer one. Failures are logged and do not change the run's result.
void CFileBackup::applyFolderTimes(uint32_t copyFlags) {
    // Entries made below a folder after its own record was applied moved its
    // times; the copy applies the record again to a folder that exists.
    for (auto it = m_restoredFolders.rbegin(); it != m_restoredFolders.rend(); ++it) {
        const uint32_t rc = m_workingStorage->CopyFileToStorage(*it, nullptr, copyFlags);
        if (rc != 0 && rc != api::kFbExistingSkipped) {
            m_log->PutLogItem(kEvDirRestored, FB_SEVERITY_INFO, rc, (*it)->GetPublicPath());
        }
    }
}

// Deletes what the target holds but the archive does not, limited to the restored constraints. It
// moves the constraints to their target paths, keeps them in m_cleanupRoots and walks the live
// files with OnCleanupContent. It rewrites settings on the way, so it belongs at the end of a run.
uint32_t CFileBackup::reconcileRestoredVolume() {
    message(kMsgReconciling, "", {});
    std::vector<VOLUME_INFO> volumes;
    uint32_t rc = GetStoredVolumesInfo(&volumes);
    if (rc != 0) {
        return rc;
    }
    if (volumes.empty()) {
        return api::kFbUnexpected;
    }
    const String stored = volumes.front().volumeName;
    // The substitution replaces a path's volume part: a POSIX tree is named
    // "/" but has an empty one.
    FB_PATH_INFO storedInfo;
    const String storedPart = FBPathParse(stored, &storedInfo) && storedInfo.kind == FB_PATH_UNIX
                                  ? storedInfo.volumeSpec
                                  : stored;
    // OnCleanupContent reads this pair back to turn a live path into the stored path that it looks
    // up in the info map.
    m_settings->Write(FB_PROPERTY_CLEANUP_VOLUMES_SUBST, Variant(StringList{"anyvol", storedPart}));
    const StringList substitutes = m_settings->ReadStringList(FB_PROPERTY_MISSING_VOLUMES_SUBST);
    FILE_INFO record;
    record.path = FBPathSlashify(stored, FB_SEPARATOR_SLASH);
    // Finds where the stored volume lies on this machine. Without a target the method ends here,
    // before anything is deleted.
    const String target = FBPathConvertToTarget(record, String(), substitutes);
    if (target.empty()) {
        return api::kFbBadPath;
    }

    CPropertyController controller(CPropertyController::kModeRestore);
    rc = controller.LoadConstraints(m_settings);
    if (rc == 0) {
        // The constraints name stored paths, while the walk below meets target paths. They are
        // moved over first so that the filter yields roots that can be compared with live objects.
        rc = controller.RetargetConstraints(m_settings, record.path, target);
    }
    if (rc != 0) {
        return rc;
    }
    // Only what lies below the restored constraints may go.
    CFBFilter filter;
    rc = filter.ParseConstraints(m_settings);
    if (rc != 0) {
        return rc;
    }
    m_cleanupRoots.clear();
    for (const String& root : filter.Paths()) {
        // An empty path names no subtree, so it must not become a root for deletion.
        if (!root.empty()) {
            m_cleanupRoots.push_back(root);
        }
    }
    if (m_cleanupRoots.empty()) {
        // No constraint names a subtree: nothing is taken away.
        message(kMsgRestoreDone, "", {});
        return 0;
    }

    // The walk is opened with this setting on; the limit to the restored subtrees is kept by
    // OnCleanupContent, which checks each object against m_cleanupRoots.
    m_settings->Write(FB_PROPERTY_SKIP_CONSTRAINTS, Variant(1u));
    rc = m_workingStorage->Open(String(), 1, 0, m_settings, m_infoMap, nullptr);
    if (rc != 0) {
        return rc;
    }
    // The result is looked at only after the folder times are set and the storage is closed, so
    // both happen even when the walk failed.
    rc = Enumerate(m_workingStorage, 0, &CFileBackup::OnCleanupContent);
    // Removals changed the folders' times.
    applyFolderTimes(kCopyOverwrite);
    m_workingStorage->Close();
    m_cleanupRoots.clear();
    if (rc != 0) {
        return rc;
    }
    message(kMsgRestoreDone, "", {});
    return 0;
}

// Copies one stored object to the live side. Kept files are neither counted nor logged here, since
// Enumerate counts them from the code returned.
uint32_t CFileBackup::OnRestoreObject(uint32_t copyFlags, IFileSystemObject* object) {
    if (object == nullptr) {
        return api::kFbInvalidPointer;
    }
    FILE_INFO info;
    const uint32_t infoResult = object->GetInfo(&info);
    if (infoResult != 0) {
        // A folder of the index on the way to stored entries has no record
        // of its own: it is made with what lies below it.
        CSmartPtr<IDirectory> folder;
        // Only folders are let pass. Any other object without info still goes to the copy, and its
        // result is returned without being counted or logged here.
        if (folder.QueryFrom(object, IID_IDirectory) == 0 && folder) {
            return 0;
        }
    }
    const uint32_t rc = m_workingStorage->CopyFileToStorage(object, m_sink, copyFlags);
    if (infoResult == 0 && rc != api::kFbExistingSkipped) {
        const bool folder = isDirectory(info);
        // Only what came back is counted: the counts tell a restore that
        // copied nothing from one that did.
        const bool copied = rc == 0 || rc == api::kFbBaseNotFileLevel;
        // kFbBaseNotFileLevel counts a folder as restored but not a file, and is logged for
        // neither.
        if (folder && copied) {
            ++m_dirCount;
            // The reference keeps the object alive after the walk has moved on, until closeRun
            // clears the list.
            m_restoredFolders.push_back(CSmartPtr<IFileSystemObject>(object));
        } else if (rc == 0) {
            ++m_fileCount;
        }
        if (rc != api::kFbBaseNotFileLevel) {
            m_log->PutLogItem(folder ? kEvDirRestored : kEvFileRestored, FB_SEVERITY_INFO, rc,
                              object->GetPublicPath());
        }
    }
    return rc;
}

// Judges one live object during the clean-up. It stays if it lies outside the roots, has no
// matching stored path or is found in the info map; otherwise it is deleted.
uint32_t CFileBackup::OnCleanupContent(uint32_t, IFileSystemObject* object) {
    if (object == nullptr) {
        return api::kFbInvalidPointer;
    }
    FILE_INFO info;
    uint32_t rc = object->GetInfo(&info);
    if (rc != 0) {
        return rc;
    }
    // Below a restored constraint, never one of them itself.
    bool inside = false;
    for (const String& root : m_cleanupRoots) {
        // The second test leaves out the root itself. For the root C:/data, C:/data/x begins with
        // the root but not the other way round, so it is inside; C:/data matches both ways and is
        // kept.
        if (PathComponentsBegin(info.path, root) && !PathComponentsBegin(root, info.path)) {
            inside = true;
            break;
        }
    }
    if (!inside) {
        return 0;
    }
    const StringList volumes = m_settings->ReadStringList(FB_PROPERTY_CLEANUP_VOLUMES_SUBST);
    uint32_t converted = 0;
    const String stored = FBPathConvertToTarget(info, String(), volumes, nullptr, &converted);
    if (stored.empty()) {
        // A path that does not map onto the archive is not judged.
        return 0;
    }
    if (m_infoMap && m_infoMap->FindItemByPath(stored)) {
        return 0;
    }
    const String shown = object->GetPublicPath();
    if (isDirectory(info)) {
        CSmartPtr<IDirectory> folder;
        rc = folder.QueryFrom(object, IID_IDirectory);
        if (rc != 0) {
            return rc;
        }
        // Excluded before the deletion, so that the walk does not go down into a folder that is
        // being removed.
        if (m_walk != nullptr) {
            m_walk->Exclude(info.path);
        }
        rc = folder->Delete(String());
    } else {
        CSmartPtr<IFile> file;
        rc = file.QueryFrom(object, IID_IFile);
        if (rc != 0) {
            return rc;
        }
        rc = file->Delete();
    }
    // Logged whether or not the deletion worked, with `rc` telling which; a failure then goes
    // through Enumerate's error handling.
    m_log->PutLogItem(kEvEnumerated, FB_SEVERITY_NOTICE, rc,
                      String::format("deleted (not in the archive): %s", shown.c_str()));
    return rc;
}

// Appends the log to a text file, one description per line, in the folder named by the environment
// variable or, if that is unset or empty, under the plain file name. A file that cannot be opened
// is passed over, so this does not affect the result of a run.
void CFileBackup::DumpLog() {
    if (!m_log) {
        return;
    }
    String name = kFileBackupLogName;
    const char* folder = std::getenv(kFileBackupLogDirVariable);
    if (folder != nullptr && *folder != 0) {
        name = FBPathSlashify(String::fromUTF8(folder), FB_SEPARATOR_SLASH) + kFileBackupLogName;
    }
    std::FILE* file = std::fopen(name.c_str(), "a");
    if (file == nullptr) {
        return;
    }
    // Starts the reading from the first entry, so that entries already read through the same log
    // object are written too.
    m_log->Reset();
    for (;;) {
        LOG_ENTRY entry;
        uint32_t delivered = 0;
        if (m_log->Next(1, &entry, &delivered) != 0 || delivered == 0) {
            break;
        }
        std::fputs(entry.description.c_str(), file);
        std::fputs("\r\n", file);
    }
    std::fclose(file);
}

}  // namespace FB
