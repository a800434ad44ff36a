// Opening, creating and committing a backup; the metadata of other backups.
#include "fb/fb_backup_storage.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "fb/fb_backup_password.h"
#include "fb/fb_backup_storage_impl.h"
#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_fimap.h"
#include "fb/fb_log.h"
#include "fb/fb_split_file.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

// Goes up in the CBackupStorage constructor and down in its destructor, so it also counts the
// short-lived storage that queryArchiveInfo makes to look into another backup.
uint32_t g_backupLive = 0;

// A meta-information block larger than this is damage, not metadata.
constexpr uint32_t kMetaInfoMax = 16u << 20;

// The engine's events of the operation log that the storage adds.
constexpr uint32_t kEventCommitted = 5;
constexpr uint32_t kEventStorageExists = 13;
// Logged at commit for a parent of kind 2 with the result of querying it, so the entry is written
// for a failed query as well.
constexpr uint32_t kEventParentOpened = 17;
// Logged by readMeta when a backup's commit time is not below the limit found in the bag.
constexpr uint32_t kEventRecursiveAccess = 18;

// Reads the wall clock, not a monotonic one: if the system time is set back, a later call can give
// an earlier DATE. CommitMetaData therefore reads it once and uses that value throughout.
DATE Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return DateFromUnixTime(int64_t(ts.tv_sec), uint32_t(ts.tv_nsec));
}

bool EndsWithSeparator(const String& path) {
    return path.endsWith('/') || path.endsWith('\\');
}

// A parent named by its folder is kept as the path of its data file, so that
// the relocation rules (which take the last components) find it.
String ParentDataPath(const String& path) {
    // Empty means "no parent" to create() and CommitMetaData, so it must stay empty and not turn
    // into a bare file name.
    if (path.empty())
        return path;
    if (EndsWithSeparator(path))
        return path + kBackupDataFileName;
    // "/b/full" becomes "/b/full/archive.vfi", while "/b/full/x.vfi" is taken as a data file
    // already and stays as it is.
    if (!path.endsWith(String(".vfi"), true))
        return path + "/" + kBackupDataFileName;
    return path;
}

// The folder's own files are bound through the POSIX layer unless the folder
// is a volume path.
class CBackupFolderStorage : public CMetaStorage {
public:
    CBackupFolderStorage() { m_useVolumeLayer = false; }
};

// The folders from `folder` up that do not exist yet, outermost first: a
// file made with its parents makes them, and the run's list must hold them.
StringList MissingFolders(IStorage* storage, const String& folder) {
    // Walks upward and inserts at the front, which gives the outermost-first order. With just /b
    // present, the folder /b/x/y yields /b/x and then /b/x/y. A bind error ends the walk like an
    // existing folder does.
    StringList missing;
    String at = FBPathSlashify(folder, FB_SEPARATOR_SLASH);
    while (storage && !at.empty()) {
        CSmartPtr<IFileSystemObject> object;
        if (storage->BindToFSObject(at, &object) != 0 || object->Exists())
            break;
        missing.insert(missing.begin(), at);
        const String parent = FBPathGetParentPath(at);
        // At a root the parent is the path itself; without this test a root reported as missing
        // would loop forever.
        if (parent == at)
            break;
        at = parent;
    }
    return missing;
}

}  // namespace

uint32_t CreateBackupStorage(CLogEnum* log, IBackupStorage** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    CBackupStorage* storage = new (std::nothrow) CBackupStorage();
    if (!storage)
        return api::kFbNoMemory;
    // This temporary reference keeps the object alive through SetLog and QueryInterface. The
    // Release below leaves the caller's reference, or destroys the object when QueryInterface
    // failed.
    storage->AddRef();
    if (log)
        storage->SetLog(log);
    const uint32_t rc = storage->QueryInterface(IID_IBackupStorage, reinterpret_cast<void**>(out));
    storage->Release();
    return rc;
}

// A size of 0 in m_current marks that there is no current record; Close() puts the same mark back.
// The AddUser call is paired with RemoveUser in the destructor.
CBackupStorage::CBackupStorage() {
    m_useVolumeLayer = false;
    m_current.size = 0;
    ++g_backupLive;
    g_CFSTypeCache.AddUser();
}

// The parent storage is closed first, then this one's own files. Calling Close() here means that
// dropping the last reference also releases the data file and wipes the password.
CBackupStorage::~CBackupStorage() {
    if (m_parent) {
        m_parent->Close();
        m_parent.Reset();
    }
    Close();
    m_password.wipe();
    --g_backupLive;
    g_CFSTypeCache.RemoveUser();
}

uint32_t CBackupStorage::BackupLiveCount() {
    return g_backupLive;
}

// Does nothing without a log. Paths can carry a login, so the text passes through
// FBCleanUserCredential here and callers may hand over the raw path.
void CBackupStorage::logEvent(uint32_t event, uint32_t severity, uint32_t error,
                              const String& text) {
    if (CLogEnum* log = GetLog())
        log->PutLogItem(event, severity, error, FBCleanUserCredential(text));
}

// Write takes a 32-bit count, so the data goes out in pieces of at most 0x40000000 bytes: 2.5 GiB
// takes three writes of 1, 1 and 0.5 GiB. A short write goes on from where it stopped. A length of
// 0 succeeds without touching the file.
uint32_t CBackupStorage::writeAll(IFile* file, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        uint32_t n = length > 0x40000000 ? 0x40000000 : uint32_t(length);
        const uint32_t want = n;
        const uint32_t rc = file->Write(p, &n, kCurrentPosition);
        if (rc != 0)
            return rc;
        // A count of 0 would repeat the same write forever, and one above the request would wrap
        // `length` below zero.
        if (n == 0 || n > want)
            return api::kFbUnexpected;
        p += n;
        length -= n;
    }
    return 0;
}

// Undoes an Open that failed after the base class was opened: the data file, the folder storage,
// the codec and the password go before the base is closed.
void CBackupStorage::closeAfterFailure() {
    if (m_dataFile) {
        m_dataFile->Close();
        m_dataFile.Reset();
    }
    m_folderStorage.Reset();
    m_codec.reset();
    m_password.wipe();
    CMetaStorage::Close();
}

// Writes no metadata itself, so for a new backup CommitMetaData has to come first, while the data
// file is still held.
uint32_t CBackupStorage::Close() {
    if (m_dataFile) {
        m_dataFile->Close();
        m_dataFile.Reset();
    }
    m_folderStorage.Reset();
    m_current.size = 0;
    m_currentPos = UINT64_MAX;
    m_codec.reset();
    m_password.wipe();
    return CMetaStorage::Close();
}

// Splits the path into folder and data file name, opens the base storage on the folder, fills the
// bag with the location and then goes to create() or read(). Errors after the base is open pass
// through closeAfterFailure.
uint32_t CBackupStorage::Open(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag,
                              IFIMap* map, IFIMap** outMap) {
    if (outMap)
        *outMap = nullptr;
    // Leaves the modes 0, 1, 2 and 4, the ones the header names.
    if (path.empty() || mode == 3 || mode > 4)
        return api::kFbInvalidArg;
    // One backup per open: a second open could start writing over the first.
    if (IsOpen())
        return api::kFbInvalidArg;
    String folder;
    String name;
    // "/b/inc/" means the folder with the default name archive.vfi; "/b/inc/x.vfi" means x.vfi in
    // /b/inc. "/b/inc" would make "inc" the file name and fail with kFbBadPath, which is why
    // parent paths go through ParentDataPath first.
    if (EndsWithSeparator(path)) {
        folder = path;
        name = kBackupDataFileName;
    } else {
        folder = FBPathGetParentPath(path);
        name = FBPathGetLastComponent(path);
    }
    if (name.empty() || EndsWithSeparator(name) || !name.endsWith(String(".vfi"), true))
        return api::kFbBadPath;
    if (folder.empty())
        return api::kFbBadPath;

    // The storage always has a bag: the metadata is read into it.
    CSmartPtr<IPropertyBag> own;
    if (!bag) {
        const uint32_t rc = CreatePropertyBag(&own);
        if (rc != 0)
            return rc;
        bag = own;
    }
    // The base gets null for the output map because the root map is made later, in create() or
    // readIndex(); it is handed out at the end.
    uint32_t rc = CMetaStorage::Open(folder, mode, share, bag, map, nullptr);
    if (rc != 0)
        return rc;
    // File paths are built as m_folder + name, so the folder must end in a separator.
    if (!EndsWithSeparator(m_folder))
        m_folder = FBPathSlashify(m_folder, FB_SEPARATOR_SLASH);
    m_dataName = name;

    // Wrapped in a lambda so that its many early returns meet at one place, where the failure is
    // cleaned up.
    rc = [&]() -> uint32_t {
        m_folderStorage.Reset();
        CBackupFolderStorage* files = new (std::nothrow) CBackupFolderStorage();
        if (!files)
            return api::kFbNoMemory;
        m_folderStorage = files;
        files->Open(m_folder, m_mode, m_share, m_bag, nullptr, nullptr);

        m_password.wipe();
        // Kept as a member since create() makes the verifier from it, checkPassword() compares it,
        // and the commit opens the parent with it.
        m_password = m_bag->ReadString(FB_PROPERTY_ARCHIVE_PASSWORD);
        const String full = m_folder + m_dataName;
        m_bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(full));
        FB_PATH_INFO info;
        if (!FBPathParse(full, &info))
            return api::kFbUnexpected;
        // In either branch the location differs from the archive path written above: here it is
        // the path within the volume, below it is the full path without credentials.
        if (info.kind == FB_PATH_VOZD) {
            m_bag->Write(FB_PROPERTY_HOST_PART, Variant(info.volumeSpec));
            m_bag->Write(FB_PROPERTY_LOCATION, Variant(info.relativePath));
        } else {
            m_bag->Write(FB_PROPERTY_LOCATION, Variant(FBCleanUserCredential(full)));
        }
        return mode == kBackupCreate ? create() : read();
    }();
    if (rc != 0) {
        closeAfterFailure();
        return rc;
    }
    // Without a root map the caller's pointer stays null, and the open still succeeds.
    if (outMap && m_rootMap)
        m_rootMap->QueryInterface(IID_IFIMap, reinterpret_cast<void**>(outMap));
    return 0;
}

// Success does not mean that the file is there: callers test Exists() before they open or replace
// it.
uint32_t CBackupStorage::bindFile(const String& name, CSmartPtr<IFile>& out) {
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = BindToStorageFSObject(name, &object);
    if (rc != 0)
        return rc;
    return out.QueryFrom(object.get(), IID_IFile);
}

// Which kind of object comes back depends on m_splitSize at the time of the call. Code that binds
// a file must set that member first, as create(), readHeader() and CommitMetaData do.
uint32_t CBackupStorage::BindToStorageFSObject(const String& name, IFileSystemObject** out) {
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    if (!m_folderStorage)
        return api::kFbCannotOpenFile;
    const String path = m_folder + name;
    if (m_splitSize > kSplitThreshold) {
        return CreateInstance<CSplitFile>(IID_IFileSystemObject, reinterpret_cast<void**>(out),
                                          m_folderStorage.get(), path, m_splitSize);
    }
    return m_folderStorage->BindToFSObject(path, out);
}

// Checks for an old backup, removes its metadata, creates the data file with its start byte and
// prepares header, password entry and root map in memory. The metadata file itself is not written
// until CommitMetaData.
uint32_t CBackupStorage::create() {
    // Has to precede bindFile, which picks a plain or a split file by this value.
    m_splitSize = m_bag->ReadUInt(FB_PROPERTY_FILESPLIT_SIZE);
    CSmartPtr<IFile> file;
    uint32_t rc = bindFile(m_dataName, file);
    if (rc != 0)
        return rc;
    const bool exists = file->Exists();
    // A folder whose metadata is there holds a backup even without its data
    // file: that metadata would be read against the new data file.
    const bool metaExists = metaFileExists();
    if ((exists || metaExists) && m_bag->ReadUInt(FB_PROPERTY_FORCE_OVERWRITE) == 0) {
        logEvent(kEventStorageExists, FB_SEVERITY_CRITICAL, api::kFbIncrementExists,
                 m_folder + m_dataName);
        return api::kFbIncrementExists;
    }
    // The old metadata goes first, before the data file changes.
    if (metaExists) {
        rc = dropMetaFile();
        if (rc != 0)
            return rc;
    }
    // Taken before Create, which makes the missing parents; afterwards the list would come out
    // empty.
    const StringList madeFolders = MissingFolders(m_folderStorage.get(), m_folder);
    rc = file->Create(m_share, (exists ? kCreateReplace : kCreateNew) | kCreateMakeParents);
    if (rc != 0)
        return rc;
    for (const String& folder : madeFolders)
        FBRecordCreation(folder, true);
    // A file that was replaced existed before this run, so it is not recorded as made by it.
    if (!exists)
        FBRecordCreation(file->GetPath(), false);
    m_dataFile = file;
    m_beginTime = Now();
    // Arms CommitMetaData, which returns at once while this flag is 0.
    Header().openForWriting = 1;

    CSmartPtr<IMetaInfoParser> parser;
    rc = m_bag->GetMetaInfoParser(&parser);
    if (rc != 0)
        return rc;
    if (!m_password.empty()) {
        // Only a salted verifier of the password is kept.
        const std::string verifier = MakePasswordVerifier(m_password);
        if (verifier.empty())
            return api::kFbUnexpected;
        rc = parser->Write(String(">>CS"), String(verifier));
        if (rc != 0)
            return rc;
        // The type is stored as decimal text; checkPassword turns it back into a number with
        // strtoul in base 10.
        rc = parser->Write(
            String("<<CT"),
            String(std::to_string(m_bag->ReadUInt(FB_PROPERTY_ARCHIVE_PASSWORD_TYPE))));
        if (rc != 0)
            return rc;
    } else if (!parser->Read(String(">>CS")).empty()) {
        // A list taken over from another backup must not make this one
        // password protected.
        rc = parser->Write(String(">>CS"), String());
        if (rc != 0)
            return rc;
    }

    // read() refuses a data file of the two-file layout that does not begin with this byte. It
    // also means that what is appended next starts at offset 1.
    const uint8_t start = kDataFileStart;
    rc = writeAll(m_dataFile, &start, 1);
    if (rc != 0)
        return rc;

    Variant since;
    if (m_bag->Read(28, since))
        Header().changedSince = since.ToUInt64();
    const String parent = ParentDataPath(m_bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH));
    if (!parent.empty()) {
        m_parentPath = parent;
        Header().parentKind = m_bag->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE);
        Header().parentReferenceOffset = kParentReferenceOffset;
        // Measured on the path without credentials, because that is the form the commit writes
        // after the header.
        Header().parentPathLength = uint32_t(FBCleanUserCredential(parent).size());
    }
    IFIMap* root = nullptr;
    // Map format 1 belongs to the single-file layout, 2 or 3 to the two-file layout by header
    // version. readIndex chooses by the same expression; change both together, or written indexes
    // no longer load.
    rc = CreateFIMap(m_twoFileLayout ? (Header().version >= 2 ? 3 : 2) : 1, &root);
    if (rc != 0)
        return rc;
    m_rootMap.Attach(root);
    Header().splitSize = m_bag->ReadUInt(FB_PROPERTY_FILESPLIT_SIZE);
    return 0;
}

// Derives this backup's folder from a relocated path. For a kind other than 1, folder /old/inc/
// and relocated /new/full/archive.vfi: the folder part is /new/full, its parent /new, and the
// result /new/inc. Kind 1 goes one level higher and does not add the folder's name there.
String CBackupStorage::alterStoragePath(uint32_t parentKind, const String& folder,
                                        const String& relocated) {
    const bool namesFolder = EndsWithSeparator(relocated);
    const String d = namesFolder ? relocated : FBPathGetParentPath(relocated);
    String result = FBPathGetParentPath(d);
    if (parentKind == 1) {
        result = FBPathGetParentPath(result);
    } else {
        result = FBPathSlashify(result, FB_SEPARATOR_SLASH) + FBPathGetLastComponent(folder);
    }
    if (!EndsWithSeparator(folder))
        result = FBPathSlashify(result, FB_SEPARATOR_SLASH) + FBPathGetLastComponent(folder);
    return result;
}

// Finds the file, if need be under the relocated folder, and reads the header. The file then goes
// out open and positioned just past the header, where getParentArchivePath may read on without a
// seek.
uint32_t CBackupStorage::readHeader(const String& name, uint32_t mode, bool withHeader,
                                    CSmartPtr<IFile>& out) {
    out.Reset();
    CSmartPtr<IFile> file;
    uint32_t rc = bindFile(name, file);
    // Login and connection errors go back unchanged. Turned into kFbNotFound, they would make
    // read() take an unreachable server for a backup without a metadata file and try the earlier
    // layout.
    if (rc == api::kFbFtpLogin || rc == api::kFbFtpConnect)
        return rc;
    if (rc != 0 || !file->Exists()) {
        // The second try needs both values from the bag; a backup opened without them is simply
        // not found.
        const uint32_t parentKind = m_bag->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE);
        const String relocated = m_bag->ReadString(FB_PROPERTY_RELOCATED_PATH);
        if (parentKind == 0 || relocated.empty())
            return api::kFbNotFound;
        const String before = m_folder;
        // bindFile builds its path from m_folder, so the member itself is changed for the try.
        // After a hit it stays changed, and the data file is then looked up in the same place;
        // otherwise the old folder is put back.
        m_folder =
            FBPathSlashify(alterStoragePath(parentKind, m_folder, relocated), FB_SEPARATOR_SLASH);
        rc = bindFile(name, file);
        if (rc != 0 || !file->Exists()) {
            m_folder = before;
            return api::kFbNotFound;
        }
    }
    rc = file->Open(mode, m_share);
    if (rc != 0)
        return rc;
    // Without a header, one byte is consumed instead and the file is handed out still open behind
    // it.
    if (!withHeader) {
        uint8_t byte = 0;
        uint32_t n = 1;
        rc = file->Read(&byte, &n, kCurrentPosition);
        if (rc != 0) {
            file->Close();
            return rc;
        }
        out = file;
        return 0;
    }
    uint8_t bytes[kBackupHeaderSize + 9] = {};
    uint32_t n = sizeof bytes;
    rc = file->Read(bytes, &n, kCurrentPosition);
    // A count larger than the buffer cannot be believed; as 0 it ends in an error instead of
    // letting the parser run past the array.
    if (n > sizeof bytes)
        n = 0;
    file->Close();
    // An error that still delivered bytes is not final, since a small file may hold less than the
    // buffer asks for; LoadFromFileStart then decides from the n bytes received.
    if (n == 0)
        return rc != 0 && rc != api::kFbUnexpected ? rc : api::kFbFtpRead;
    CBackupHeader header;
    rc = header.LoadFromFileStart(bytes, n);
    if (rc != 0)
        return rc;
    Header() = header;
    // A flag stored in the file must not arm CommitMetaData on a backup that was opened for
    // reading.
    Header().openForWriting = 0;
    m_splitSize = Header().splitSize;

    // Bound again: a split backup is now read through its volumes.
    rc = bindFile(name, file);
    if (rc != 0)
        return rc;
    rc = file->Open(m_twoFileLayout ? 5 : 0, m_share);
    if (rc != 0)
        return rc;
    // Reads over the header once more, as the rebound file starts at 0 again.
    uint8_t skip[kBackupHeaderSize];
    n = kBackupHeaderSize;
    rc = file->Read(skip, &n, kCurrentPosition);
    if (rc == 0 && n != kBackupHeaderSize)
        rc = api::kFbCorrupted;
    if (rc != 0) {
        file->Close();
        return rc;
    }
    out = file;
    return 0;
}

// Gives the parent's path as it applies to the backup's present place. Unreadable or malformed
// paths give an empty string, which readMeta passes on as "no parent" rather than as an error.
String CBackupStorage::getParentArchivePath(IFile* file) {
    const CBackupHeader& h = Header();
    if (h.parentPathLength == 0 || h.parentPathLength > kStoredPathMax)
        return String();
    // Without m_positioning the path is read from the current position, so nothing may be read
    // between readHeader and this call.
    if (m_positioning && file->SetPosition(h.parentReferenceOffset) != 0)
        return String();
    std::vector<char> bytes(h.parentPathLength);
    uint32_t n = h.parentPathLength;
    if (file->Read(bytes.data(), &n, kCurrentPosition) != 0 || n != h.parentPathLength)
        return String();
    String stored(bytes.data(), n);
    // Cuts the part from '?' on. A '?' in first place is left alone, as cutting there would leave
    // nothing.
    const size_t q = stored.find('?');
    if (q != String::npos && q > 0)
        stored.resize(q);
    if (stored.empty() || stored.find('\0') != String::npos)
        return String();
    const String f = FBPathGetParentPath(m_folder);
    // With this folder at /new/inc/ and /old/full/archive.vfi stored, the sibling is
    // /new/full/archive.vfi. It is returned if it exists, else the stored path is.
    if (h.parentKind == 2) {
        // The chain moved together: the parent is a sibling of this folder.
        // A parent elsewhere stays where the path names it.
        const String sibling =
            FBPathSlashify(f, FB_SEPARATOR_SLASH) + FBPathGetLastTwoComponents(stored);
        CSmartPtr<IFileSystemObject> probe;
        if (m_folderStorage && m_folderStorage->BindToFSObject(sibling, &probe) == 0 &&
            probe->Exists())
            return sibling;
        return stored;
    }
    // No probe here, just a prefix test. With this folder at /new/b/inc/, a stored path starting
    // with /new is kept, while /old/full.vfi becomes /new/b/full.vfi.
    if (h.parentKind == 1) {
        if (!stored.startsWith(FBPathGetParentPath(f), true))
            return FBPathSlashify(f, FB_SEPARATOR_SLASH) + FBPathGetLastComponent(stored);
        return stored;
    }
    return stored;
}

// Returns 0 when the backup has no password entry, even if the caller supplied a password. A
// missing and a wrong password give the same code, kFbPasswordProtected.
uint32_t CBackupStorage::checkPassword() {
    CSmartPtr<IMetaInfoParser> parser;
    uint32_t rc = m_bag->GetMetaInfoParser(&parser);
    if (rc != 0)
        return rc;
    String stored = parser->Read(String(">>CS"));
    const String type = parser->Read(String("<<CT"));
    // Written ahead of the checks, so the caller finds the type in the bag even when the password
    // is refused. A missing entry parses as 0.
    m_bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD_TYPE,
                 Variant(static_cast<unsigned int>(strtoul(type.c_str(), nullptr, 10))));
    if (stored.empty())
        return 0;
    if (m_password.empty())
        return api::kFbPasswordProtected;
    if (IsPasswordVerifier(stored)) {
        // Three outcomes: negative is a verifier that cannot be used and counts as damage, 1 is a
        // match, and other values mean a wrong password.
        const int match = CheckPasswordVerifier(stored, m_password);
        if (match < 0)
            return api::kFbCorrupted;
        return match == 1 ? 0 : api::kFbPasswordProtected;
    }
    // Backups of the earlier form keep the enciphered password itself; they
    // are still read, never written.
    String plain = CryptPassword(stored, true);
    const bool same = SamePassword(plain, m_password);
    // The recovered password is wiped before returning, whichever way the comparison went.
    plain.wipe();
    return same ? 0 : api::kFbPasswordProtected;
}

uint32_t CBackupStorage::readIndex(IFile* file) {
    const CBackupHeader& h = Header();
    // The commit stores position 0, so for the two-file layout the place is computed: with a
    // 40-byte parent path and a 1000-byte metadata block the index starts at kBackupHeaderSize +
    // 1040. The single-file layout takes the header's value as it stands.
    const uint64_t at = h.indexPosition != 0 || !m_twoFileLayout
                            ? h.indexPosition
                            : uint64_t(kBackupHeaderSize) + h.parentPathLength + h.metaInfoSize;
    if (file->SetPosition(at) != 0)
        return api::kFbCorrupted;
    IFIMap* root = nullptr;
    uint32_t rc = CreateFIMap(m_twoFileLayout ? (h.version >= 2 ? 3 : 2) : 1, &root);
    if (rc != 0)
        return rc;
    m_rootMap.Attach(root);
    // The map is attached before this return, so a no-index open still has a root map, just
    // without loaded records.
    if (m_mode == kBackupOpenNoIndex)
        return 0;
    uint32_t count = h.recordCount;
    rc = m_rootMap->Load(file, &count);
    // These two say nothing about the file and pass unchanged; other load errors are reported as
    // damage.
    if (rc == api::kFbNoMemory || rc == api::kFbInvalidPointer)
        return rc;
    return rc == 0 ? 0 : api::kFbCorrupted;
}

// Tries the metadata file first and falls back to a header in the data file itself when there is
// none. Then readMeta fills the bag, and for the two-file layout the data file is opened last.
uint32_t CBackupStorage::read() {
    // The volume size is known once the header is read, so the first bind must treat the file as a
    // plain one.
    m_splitSize = 0;
    CSmartPtr<IFile> file;
    uint32_t rc = readHeader(kBackupMetaFileName, 5, true, file);
    if (rc == api::kFbNotFound) {
        m_twoFileLayout = false;
        rc = readHeader(m_dataName, kAccessRead, true, file);
    }
    if (rc != 0)
        return rc;
    rc = readMeta(file);
    if (rc != 0 || m_mode == kBackupOpenMetaOnly || m_twoFileLayout) {
        file->Close();
        if (rc != 0 || m_mode == kBackupOpenMetaOnly)
            return rc;
    } else {
        // The earliest layout keeps its records in the file already open.
        m_dataFile = file;
        return 0;
    }
    CSmartPtr<IFile> data;
    // readHeader has by now set m_splitSize and perhaps moved m_folder, so this bind follows both.
    rc = bindFile(m_dataName, data);
    if (rc != 0)
        return rc;
    if (!data->Exists())
        return api::kFbNotFound;
    rc = data->Open(kAccessRead, m_share);
    if (rc != 0)
        return rc;
    uint8_t start = 0;
    uint32_t n = 1;
    rc = data->Read(&start, &n, kCurrentPosition);
    // The byte check catches an empty or foreign file before records are read from it.
    if (rc == 0 && (n != 1 || start != kDataFileStart))
        rc = api::kFbCorrupted;
    if (rc != 0) {
        data->Close();
        return rc;
    }
    m_dataFile = data;
    return 0;
}

uint32_t CBackupStorage::readMeta(IFile* file) {
    uint32_t rc = 0;
    CBackupHeader& h = Header();

    // Comes first because it may depend on the position readHeader left behind.
    m_parentPath = getParentArchivePath(file);
    StringList entries;
    // Checked before the buffer is allocated, so a damaged size cannot ask for up to 4 GiB.
    if (h.metaInfoSize > kMetaInfoMax)
        return api::kFbCorrupted;
    // The block follows the parent path unless the header places it.
    const uint64_t blockAt = !m_twoFileLayout || h.metaInfoPosition != 0
                                 ? h.metaInfoPosition
                                 : uint64_t(kBackupHeaderSize) + h.parentPathLength;
    if (h.metaInfoSize != 0) {
        rc = file->SetPosition(blockAt);
        if (rc != 0)
            return api::kFbCorrupted;
        std::vector<uint8_t> block(h.metaInfoSize);
        uint32_t n = h.metaInfoSize;
        rc = file->Read(block.data(), &n, kCurrentPosition);
        if (rc != 0 || n != h.metaInfoSize)
            return api::kFbCorrupted;
        rc = LoadMetaInfoBlock(block.data(), block.size(), &entries);
        if (rc != 0)
            return api::kFbCorrupted;
    }
    // Always written: a bag copied from another backup keeps no list of its.
    m_bag->Write(FB_PROPERTY_META_DATA, Variant(entries));

    m_bag->Write(FB_PROPERTY_TOTAL_SIZE, Variant(static_cast<unsigned long long>(h.totalSize)));
    m_bag->Write(12, Variant(static_cast<unsigned long long>(h.storedSize)));
    m_bag->Write(FB_PROPERTY_DATA_SIZE, Variant(static_cast<unsigned long long>(h.dataFileSize)));
    // The commit time doubles as the backup's id; a child's commit gets it through
    // queryArchiveInfo and keeps it as its parent id.
    m_bag->Write(FB_PROPERTY_ARCHIVE_ID, Variant(static_cast<unsigned long long>(h.commitTime)));
    m_bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(static_cast<unsigned int>(h.splitSize)));
    // Carries the path as getParentArchivePath resolved it, which can differ from the one stored
    // in the file.
    m_bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(m_parentPath));
    m_bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(static_cast<unsigned int>(h.parentKind)));
    Variant state;
    if (!m_bag->Read(FB_PROPERTY_STATE, state))
        m_bag->Write(FB_PROPERTY_BASE_KIND, Variant(static_cast<unsigned int>(h.baseKind)));

    Variant limit;
    // A value other than 0 is an exclusive upper bound on the commit time: with a limit of 100, a
    // backup committed at 99 opens and one at 100 is refused. A missing or zero value sets no
    // bound.
    if (m_bag->Read(18, limit) && limit.ToUInt64() != 0 && limit.ToUInt64() <= h.commitTime2) {
        logEvent(kEventRecursiveAccess, FB_SEVERITY_CRITICAL, api::kFbCorrupted, m_folder);
        return api::kFbCorrupted;
    }
    m_bag->Write(FB_PROPERTY_CREATION_TIME, Variant::fromDate(h.commitTime));
    // Gets its parser from the bag, so the metadata list has to be in there already.
    rc = checkPassword();
    if (rc != 0)
        return rc;
    if (m_mode == kBackupOpenMetaOnly)
        return 0;

    return readIndex(file);
}

// Finishes a new backup: closes the data file, fills in header and bag, then writes header, parent
// path, metadata block and index in that order. The outcome is logged, and the write flag is
// cleared on success and failure alike, so a further call does nothing.
uint32_t CBackupStorage::CommitMetaData() {
    CBackupHeader& h = Header();
    if (!h.openForWriting)
        return 0;
    uint64_t dataSize = 0;
    if (m_dataFile) {
        // Flushed before the size is taken, so that the size covers buffered data and a late write
        // error surfaces here. The file is closed whatever the result.
        uint32_t rc = m_dataFile->Flush();
        if (rc == 0)
            rc = m_dataFile->GetSize(&dataSize);
        m_dataFile->Close();
        m_dataFile.Reset();
        m_splitSize = 0;
        if (rc != 0) {
            h.openForWriting = 0;
            logEvent(kEventCommitted, FB_SEVERITY_CRITICAL, rc, m_folder);
            return rc;
        }
    }
    h.totalSize = GetDataTotal();
    h.storedSize = GetStoredTotal();
    m_bag->Write(FB_PROPERTY_TOTAL_SIZE, Variant(static_cast<unsigned long long>(h.totalSize)));
    m_bag->Write(12, Variant(static_cast<unsigned long long>(h.storedSize)));
    h.dataFileSize = dataSize;
    m_dataSizeAtCommit = dataSize;
    m_bag->Write(FB_PROPERTY_DATA_SIZE, Variant(static_cast<unsigned long long>(dataSize)));
    const DATE now = Now();
    // Both fields come from one clock reading. readMeta compares its limit with the second and
    // publishes the first as id and creation time.
    h.commitTime = now;
    h.commitTime2 = now;
    m_bag->Write(FB_PROPERTY_CREATION_TIME, Variant::fromDate(now));
    m_bag->Write(FB_PROPERTY_ARCHIVE_ID, Variant(static_cast<unsigned long long>(now)));
    memset(h.filler, 0xEC, sizeof h.filler);

    // The caller measures the index before the commit; one that did not
    // gets it measured here.
    bool haveBytes = false;
    bool haveCount = false;
    // Both numbers are needed; if either is missing, both are measured by a Dump without a file.
    // They serve below to check what was really written.
    uint64_t expectedBytes = m_bag->ReadUInt64(10, &haveBytes);
    uint32_t expectedCount = m_bag->ReadUInt(51, &haveCount);
    if (!haveBytes || !haveCount) {
        uint32_t count = 0;
        expectedBytes = m_rootMap ? m_rootMap->Dump(nullptr, &count) : 0;
        expectedCount = count;
    }
    // The header goes to the file ahead of the index, so the count must be settled before the
    // index is written.
    h.recordCount = expectedCount;
    // Cleared before Store, so the header on disk does not carry the flag.
    h.openForWriting = 0;

    const uint32_t rc = [&]() -> uint32_t {
        String parentClean;
        // Read from the bag again, so a parent changed since create() is the one recorded.
        const String parent = ParentDataPath(m_bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH));
        if (!parent.empty()) {
            m_parentPath = parent;
            h.parentKind = m_bag->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE);
            h.parentReferenceOffset = kParentReferenceOffset;
            parentClean = FBCleanUserCredential(parent);
            h.parentPathLength = uint32_t(parentClean.size());
            uint32_t parentBase = 0;
            uint32_t parentKind = 0;
            UUID identity{};
            // The parent is opened with this backup's password. A failure does not stop the
            // commit: the outputs are zeroed at the start of the query, so the parent id becomes
            // 0. Kinds other than 2 end this way with kFbNotSupported.
            const uint32_t q = queryArchiveInfo(parent, m_password, h.parentKind, nullptr,
                                                &identity, &parentKind, &parentBase, nullptr);
            if (h.parentKind == 2)
                logEvent(kEventParentOpened, FB_SEVERITY_DETAIL, q, parent);
            // The base kind is handed down the chain: a parent that reports 1 gives 1 here, while
            // a parent reporting 0 leaves this backup's own parent kind.
            h.baseKind = parentBase != 0 ? parentBase : h.parentKind;
            m_bag->Write(FB_PROPERTY_BASE_KIND, Variant(static_cast<unsigned int>(h.baseKind)));
            uint64_t parentId = 0;
            memcpy(&parentId, identity.bytes, sizeof parentId);
            m_bag->Write(FB_PROPERTY_PARENT_ARCHIVE_ID,
                         Variant(static_cast<unsigned long long>(parentId)));
            // Replaces the path in the bag with the one without credentials. It must follow the
            // query, which may need the login in `parent`.
            m_bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(parentClean));
        }
        const StringList entries = m_bag->ReadStringList(FB_PROPERTY_META_DATA);
        std::vector<uint8_t> block;
        const uint32_t blockSize = MetaInfoBlockSize(entries);
        if (blockSize != 0)
            StoreMetaInfoBlock(entries, &block);
        h.metaInfoSize = blockSize;
        // Zero positions tell the reader to compute them from the lengths: the block right after
        // the parent path, the index right after the block. The write order below must keep to
        // that.
        h.metaInfoPosition = 0;
        h.indexPosition = 0;

        // Set back to the backup's volume size so that bindFile splits the metadata file like the
        // data file; it returns to 0 once the write is over.
        m_splitSize = h.splitSize;
        CSmartPtr<IFile> meta;
        uint32_t rc = bindFile(kBackupMetaFileName, meta);
        if (rc != 0)
            return rc;
        const bool exists = meta->Exists();
        // create() has removed old metadata, so a file found here came later; it is refused unless
        // overwriting was asked for.
        if (exists && m_bag->ReadUInt(FB_PROPERTY_FORCE_OVERWRITE) == 0)
            return api::kFbIncrementExists;
        uint32_t flags = (exists ? kCreateReplace : kCreateNew) | kCreateMakeParents;
        if (h.splitSize > kSplitThreshold + 1)
            flags |= 0x10;
        rc = meta->Create(m_share, flags);
        if (rc != 0)
            return rc;
        if (!exists)
            FBRecordCreation(meta->GetPath(), false);
        rc = [&]() -> uint32_t {
            uint8_t bytes[kBackupHeaderSize];
            h.Store(bytes);
            uint32_t r = writeAll(meta, bytes, sizeof bytes);
            if (r == 0 && !parentClean.empty())
                r = writeAll(meta, parentClean.data(), parentClean.size());
            // The header already on disk promises blockSize bytes; a block of another length would
            // shift the index away from where readers look for it.
            if (r == 0 && block.size() != blockSize)
                r = api::kFbDumpSizeMismatch;
            if (r == 0 && !block.empty())
                r = writeAll(meta, block.data(), block.size());
            if (r != 0)
                return r;
            if (!m_rootMap)
                return api::kFbUnexpected;
            uint32_t count = 0;
            const uint64_t written = m_rootMap->Dump(meta, &count);
            if (written == 0)
                return api::kFbUnexpected;
            // Catches an index that changed after it was measured, whose count would disagree with
            // the stored header.
            if (written != expectedBytes || count != h.recordCount)
                return api::kFbDumpSizeMismatch;
            return meta->Flush();
        }();
        // An error from closing counts as a failed commit too, but does not hide an earlier one.
        const uint32_t closed = meta->Close();
        if (rc == 0)
            rc = closed;
        // Reached once this commit has created the file; the returns above leave an existing
        // metadata file untouched.
        if (rc != 0)
            dropMetaFile();
        return rc;
    }();
    m_splitSize = 0;
    logEvent(kEventCommitted, rc == 0 ? FB_SEVERITY_INFO : FB_SEVERITY_CRITICAL, rc, m_folder);
    return rc;
}

// Binds straight through the folder storage and not through bindFile, so the result does not
// depend on the current m_splitSize.
uint32_t CBackupStorage::rawMetaFile(CSmartPtr<IFile>& out) {
    // The first volume of a split set is enough to tell and to drop.
    CSmartPtr<IFileSystemObject> object;
    if (!m_folderStorage)
        return api::kFbCannotOpenFile;
    const uint32_t rc = m_folderStorage->BindToFSObject(m_folder + kBackupMetaFileName, &object);
    if (rc != 0)
        return rc;
    return out.QueryFrom(object.get(), IID_IFile);
}

// A file that cannot be bound counts as absent.
bool CBackupStorage::metaFileExists() {
    CSmartPtr<IFile> file;
    return rawMetaFile(file) == 0 && file->Exists();
}

// Nothing to delete is a success, so callers may use it without checking first.
uint32_t CBackupStorage::dropMetaFile() {
    // Without its metadata a backup is refused: a commit that failed, or a
    // backup being replaced, leaves none that could pass for a whole one.
    CSmartPtr<IFile> file;
    const uint32_t rc = rawMetaFile(file);
    if (rc != 0)
        return rc;
    return file->Exists() ? file->Delete() : 0;
}

// Opens another backup in a storage and bag of its own, leaving this object's state alone, and
// copies the wanted values out of that bag. The output pointers may be null one by one; those
// given are reset first, so a failure leaves them empty or zero.
uint32_t CBackupStorage::queryArchiveInfo(const String& path, const String& password,
                                          uint32_t archiveKind, String* parentPath, UUID* identity,
                                          uint32_t* parentKind, uint32_t* baseKind,
                                          StringList* metaInfo) {
    if (parentPath)
        parentPath->clear();
    if (identity)
        *identity = UUID{};
    if (parentKind)
        *parentKind = 0;
    if (baseKind)
        *baseKind = 0;
    if (metaInfo)
        metaInfo->clear();
    if (archiveKind != 2)
        return api::kFbNotSupported;
    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = CreatePropertyBag(&bag);
    if (rc != 0)
        return rc;
    Variant secret(password);
    secret.SetType(VT_CRYPTED_STRING);
    bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    String target = path;
    FB_PATH_INFO info;
    // For SFTP the part from '?' on is cut before ParentDataPath looks at the ending; with it,
    // "full/x.vfi?a" would not end in ".vfi" and would be taken for a folder.
    if (FBPathParse(path, &info) && info.kind == FB_PATH_SFTP) {
        const size_t q = target.find('?');
        if (q != String::npos)
            target.resize(q);
    }
    CSmartPtr<CBackupStorage> storage(new (std::nothrow) CBackupStorage());
    if (!storage)
        return api::kFbNoMemory;
    // The metadata is all that is asked for: the index is not loaded.
    rc = storage->Open(ParentDataPath(target), kBackupOpenMetaOnly, 1, bag, nullptr, nullptr);
    if (rc != 0)
        return rc;
    if (parentKind)
        *parentKind = bag->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE);
    if (baseKind)
        *baseKind = bag->ReadUInt(FB_PROPERTY_BASE_KIND);
    if (identity) {
        const uint64_t id = bag->ReadUInt64(FB_PROPERTY_ARCHIVE_ID);
        // Fills the first eight bytes; the rest stay zero from the reset above. CommitMetaData
        // reads the id back from the same eight bytes.
        memcpy(identity->bytes, &id, sizeof id);
    }
    if (parentPath)
        *parentPath = bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH);
    if (metaInfo)
        *metaInfo = bag->ReadStringList(FB_PROPERTY_META_DATA);
    storage->Close();
    return 0;
}

}  // namespace FB
