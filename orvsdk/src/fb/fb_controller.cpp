// Task settings, chain folders and the task file of a file-level backup run.
#include "fb/fb_controller.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_log.h"
#include "fb/fb_storage.h"
#include "fb/fb_unix.h"

namespace FB {

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool EndsWithSeparator(const String& path) {
    return !path.empty() && IsSeparator(path.back());
}

// The non-empty components of a path and the number of separators before
// the first one, which tells "/a" from "a" and "\\server" from "\server".
struct Components {
    size_t leading = 0;
    std::vector<std::string> names;
};

// Runs of separators inside the path collapse and a trailing one leaves no trace: "//srv/a\b/"
// gives leading 2 and the names srv, a, b. "/a" and "/a/" therefore come out equal, and a caller
// that must tell a folder from a file has to look at the text itself with EndsWithSeparator.
Components SplitComponents(const String& path) {
    Components out;
    size_t i = 0;
    while (i < path.size() && IsSeparator(path[i])) {
        ++out.leading;
        ++i;
    }
    std::string current;
    for (; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            if (!current.empty()) {
                out.names.push_back(current);
                current.clear();
            }
        } else {
            current.push_back(path[i]);
        }
    }
    if (!current.empty()) {
        out.names.push_back(current);
    }
    return out;
}

// 0 when `prefix` is not a component prefix of `path`, 1 when it is a
// proper one, 2 when both name the same place.
int ComponentPrefix(const Components& path, const Components& prefix) {
    // Names are compared whole and with their case, so "/home/a" is no prefix of "/home/ab" or of
    // "/Home/a/b". A bare "/" has one leading separator and no names, and so is a prefix of any
    // path that starts with exactly one separator.
    if (path.leading != prefix.leading || prefix.names.size() > path.names.size()) {
        return 0;
    }
    for (size_t i = 0; i < prefix.names.size(); ++i) {
        if (path.names[i] != prefix.names[i]) {
            return 0;
        }
    }
    return prefix.names.size() == path.names.size() ? 2 : 1;
}

// Where the mask parts of a constraint line begin: its first " <I>" or
// " <E>" (or a line that starts with one), npos when it has none.
size_t MaskPartStart(const String& line) {
    size_t at = String::npos;
    for (const char* tag : {"<I>", "<E>"}) {
        const size_t p = line.find(tag);
        if (p != String::npos && p < at) {
            at = p;
        }
    }
    if (at != String::npos) {
        // Stepping back over the blanks keeps them with the mask part: "/data <I>*.c</I>" gives 5,
        // the blank after "/data". A caller can then put a new path in front of the rest without
        // caring about spacing.
        while (at > 0 && line[at - 1] == ' ') {
            --at;
        }
    }
    return at;
}

bool HasLineBreakOrNul(const String& text) {
    // The explicit length 3 is needed: built from the literal alone, the string would end at its
    // NUL and the search would cover just the two line-break characters.
    return text.find_first_of(std::string("\r\n\0", 3)) != String::npos;
}

// A folder named below the archive path: relative, no "." or ".." and no
// volume of its own.
bool IsPlainSubfolder(const String& name) {
    // The colon test refuses names such as "c:x". Dots are judged per component below, so "a/../b"
    // is refused while "a..b" passes.
    if (name.empty() || IsSeparator(name[0]) || name.find(':') != String::npos ||
        HasLineBreakOrNul(name)) {
        return false;
    }
    for (const std::string& c : SplitComponents(name).names) {
        if (c == "." || c == "..") {
            return false;
        }
    }
    return true;
}

// The storage is opened with an empty path of its own. Callers bind each object by its full path
// and have to close the storage themselves.
uint32_t OpenWorkingStorage(IPropertyBag* bag, uint32_t mode, uint32_t share,
                            CSmartPtr<IStorage>& storage) {
    const uint32_t rc =
        CreateInstance<CMetaStorage>(IID_IStorage, reinterpret_cast<void**>(&storage));
    if (rc != 0) {
        return rc;
    }
    storage->Open(String(), mode, share, bag, nullptr, nullptr);
    return 0;
}

// Creates the object but does not open a backup: the caller still has to call Open with a path, a
// mode and a bag.
uint32_t OpenBackupStorage(CSmartPtr<IStorage>& storage) {
    CSmartPtr<IBackupStorage> backup;
    uint32_t rc = CreateBackupStorage(nullptr, &backup);
    if (rc != 0) {
        return rc;
    }
    return storage.QueryFrom(backup.get(), IID_IStorage);
}

// Callers hand the copy to a backup storage and read the backup's own values back from it, so
// these do not mix with the settings of the run. A null source gives an empty bag.
uint32_t CopyBag(IPropertyBag* from, CSmartPtr<IPropertyBag>& to) {
    uint32_t rc = CreatePropertyBag(&to);
    if (rc == 0 && from != nullptr) {
        rc = from->CopyDataTo(to);
    }
    return rc;
}

// The task folder of a file-level parent: the folder above its chain
// folder. The parent names its data file or its chain folder (a name
// without ".vfi" is a folder, as the backup storage reads it).
String ParentTaskFolder(const String& parent) {
    // "/b/task/c1/x.vfi", "/b/task/c1" and "/b/task/c1/" all lead to the folder /b/task. An empty
    // result is the failure sign, which the callers turn into kFbBadPath.
    String chain = parent;
    if (!EndsWithSeparator(chain)) {
        chain = chain.endsWith(String(".vfi"), true) ? FBPathGetParentPath(chain)
                                                     : FBPathSlashify(chain, FB_SEPARATOR_SLASH);
    }
    // A chain folder is never a volume's root: no task folder lies above it.
    FB_PATH_INFO info;
    if (!FBPathParse(chain, &info) || info.isRoot != 0) {
        return String();
    }
    return FBPathGetParentPath(chain);
}

// Chain walks stop here: a longer chain is a loop of parent paths.
constexpr size_t kMaxChainLength = 4096;

}  // namespace

// Zeros pad the value to 18 digits, so that names with one prefix sort as text in the order of
// their values up to that width: 42 ends in "000000000000000042/". The closing slash lets a file
// name be appended directly.
String ChainFolderName(const char* prefix, int64_t value) {
    return String::format("%s%018" PRId64 "/", prefix, value);
}

// The name comes from local time with a resolution of one second, so two calls within the same
// second give the same folder. "%e" pads a one-digit day with a blank, which leaves two
// underscores in a row: "Jan  5" becomes "Jan__5". When the time cannot be converted, a fixed name
// stands in.
String TaskFolderName(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm local;
    char text[64];
    if (localtime_r(&t, &local) == nullptr ||
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0) {
        return String("current_time/");
    }
    String name(text);
    for (char& c : name) {
        if (c == ' ' || c == ':') {
            c = '_';
        }
    }
    return name + "/";
}

// Both a proper prefix (1) and the same place (2) count: "/a/b" begins with "/a" and with "/a/b/",
// but not with "/a/bc".
bool PathComponentsBegin(const String& path, const String& prefix) {
    return ComponentPrefix(SplitComponents(path), SplitComponents(prefix)) != 0;
}

CPropertyController::CPropertyController(uint32_t mode) : m_mode(mode) {}

CPropertyController::~CPropertyController() = default;

// This is the private copy made by ValidateSettings. The paths, dates and states worked out by the
// validation are written there and do not reach the bag that the caller passed in.
uint32_t CPropertyController::GetPropertyBag(IPropertyBag** out) {
    return m_settings.CopyTo(out);
}

// The entry is kept in m_made in either case; the recorder set on this controller, if there is
// one, takes the place of the global one. Call it just for something that was absent before this
// run, as both callers check first.
void CPropertyController::record(const String& path, bool isFolder) {
    m_made.push_back(Creation{path, isFolder});
    if (m_creations != nullptr) {
        m_creations->Record(path, isFolder);
    } else {
        FBRecordCreation(path, isFolder);
    }
}

uint32_t CPropertyController::ValidateSettings(const CSmartPtr<IPropertyBag>& settings,
                                               const CSmartPtr<CLogEnum>& log) {
    if (!settings) {
        return api::kFbInvalidPointer;
    }
    m_log = log;
    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = CreatePropertyBag(&bag);
    if (rc != 0) {
        return rc;
    }
    rc = settings->CopyDataTo(bag);
    if (rc != 0) {
        return rc;
    }
    // Set before the path is checked, so the bag can be fetched after a failed validation too.
    // findLatestIncrement and constraints_listToTaskFile read the settings from this member and
    // not from a parameter, which is another reason it has to be in place early.
    m_settings = bag;
    bag->Write(FB_PROPERTY_OPEN_MODE, Variant(static_cast<unsigned int>(m_mode)));

    String archivePath = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    // Reset first, so nothing of an earlier call stays. The parse result is a member because
    // constraints_listToTaskFile later compares the volume of each constraint with it; it is not
    // refreshed when property 8 is extended below.
    m_archivePath = FB_PATH_INFO();
    if (!FBPathParse(archivePath, &m_archivePath)) {
        return api::kFbUnexpected;
    }
    if (m_archivePath.kind == FB_PATH_SFTP) {
        FB_SFTP_PATH_INFO sftp;
        FBPathParseSFTP(m_archivePath.volumeSpec, m_archivePath.relativePath, &sftp);
        // The parts a connection would need, without its secrets: the
        // password, private key and passphrase are never kept in a bag.
        const String parts[FB_PROPERTY_SFTP_COUNT] = {
            sftp.user, sftp.host, String(std::to_string(sftp.port)), sftp.path, sftp.publicKey};
        // The order of the array fixes the ids: the user gets 60, the host 61, the port 62 as
        // text, the path 63 and the public key 64. Reordering the array would silently change what
        // each id means.
        for (uint32_t i = 0; i < FB_PROPERTY_SFTP_COUNT; ++i) {
            bag->Write(FB_PROPERTY_SFTP_FIRST + i, Variant(parts[i]));
        }
        // The query is cut from the stored path because folder names are appended to that path
        // later: "host/dir?opt=1" would otherwise grow into "host/dir?opt=1/". The parts above
        // come from the parse made before the cut.
        const size_t query = archivePath.find('?');
        if (query != String::npos) {
            archivePath = archivePath.substr(0, query);
            bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(archivePath));
        }
    }
    // The path in use stays in property 8; 43 names a relocation folder and
    // is left to whoever sets one.
    switch (m_mode) {
        case kModeRestore:
            return validateRestore(bag);
        case kModeBrowse:
            return validateBrowse(bag);
        // Any mode other than restore and browse is handled as a create.
        default:
            return validateCreate(bag);
    }
}

// Property 8 grows in steps: the given path with a closing slash, then perhaps a task folder, and
// at the end a chain folder. The order matters. The parent must be settled before the task folder
// is made, since a file-level parent replaces the path, and the task file must be looked up before
// the chain folder is named, since its presence decides that name.
uint32_t CPropertyController::validateCreate(IPropertyBag* bag) {
    String parent = bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH);
    String path = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    if (!EndsWithSeparator(path)) {
        path += "/";
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
    }
    const String diffFolder = bag->ReadString(FB_PROPERTY_DIFF_ARCHIVE_DIRECTORY);
    if (!diffFolder.empty() && !IsPlainSubfolder(diffFolder)) {
        return api::kFbBadPath;
    }
    // Unique names without a parent win over property 53, which then has no part in the path.
    // Otherwise "/b/" with "x" in property 53 becomes "/b/x/". With a parent, the unique-names
    // setting acts further down, where it selects the current time for the chain folder.
    if (bag->ReadUInt(FB_PROPERTY_GENERATE_UNIQUE_NAMES) != 0 && parent.empty()) {
        path += TaskFolderName(static_cast<int64_t>(std::time(nullptr)));
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
    } else if (!diffFolder.empty()) {
        path += FBPathSlashify(diffFolder, FB_SEPARATOR_SLASH);
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
    }

    CSmartPtr<IStorage> storage;
    uint32_t rc = OpenWorkingStorage(bag, kAccessReadWrite, 0, storage);
    if (rc != 0) {
        return rc;
    }
    // Closes the storage on each early return. It is declared after the smart pointer and so is
    // destroyed before it, which keeps the raw pointer valid. A successful run also closes
    // explicitly near the end, so Close must accept a second call.
    struct Closer {
        IStorage* s;
        ~Closer() { s->Close(); }
    } closer{storage.get()};

    if (bag->ReadUInt(FB_PROPERTY_FIND_LATEST_INCREMENT) != 0 &&
        findLatestIncrement(storage) != 0) {
        return api::kFbNoLatestIncrement;
    }
    if (m_archivePath.kind == FB_PATH_SFTP) {
        const size_t query = parent.find('?');
        if (query != String::npos) {
            bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(parent.substr(0, query))));
        }
    }
    // The latest-increment search may have chosen another parent.
    parent = bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH);

    if (!parent.empty()) {
        CSmartPtr<IFileSystemObject> object;
        rc = storage->BindToFSObject(parent, &object);
        if (rc != 0) {
            return rc;
        }
        m_parentExists = object->Exists() ? 1 : 0;
        m_parentType = bag->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE);
        Variant given;
        // A date given by the caller wins, even for a parent that does not exist. Next comes the
        // modification time of the parent, and for a file-level parent without one, the creation
        // time stored in the backup. A date of 0 means unknown and makes the chain folder take the
        // current time instead.
        if (bag->Read(FB_PROPERTY_PARENT_ARCHIVE_DATE, given)) {
            m_parentDate = given.ToDate();
        } else if (m_parentExists != 0) {
            FILE_INFO info;
            if (object->GetInfo(&info) == 0) {
                m_parentDate = info.modificationTime;
            }
            if (m_parentDate == 0 && m_parentType == kParentFileLevel) {
                m_parentDate = backupFileDate(parent, bag);
            }
            bag->Write(FB_PROPERTY_PARENT_ARCHIVE_DATE, Variant::fromDate(m_parentDate));
        }
        if (m_parentType == kParentFileLevel) {
            // Beside the parent's chain folder, whichever folder of the task
            // the caller named.
            path = ParentTaskFolder(parent);
            // The path built so far is dropped here, with any folder taken from property 53: for
            // the parent "/b/t/c1/x.vfi" it becomes the folder /b/t, so that the new chain folder
            // shares the parent's task file.
            if (path.empty()) {
                return api::kFbBadPath;
            }
            bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
        } else if (m_parentType == kParentSectorArchive) {
            // A folder named by property 53 is already part of the path; just without one is a
            // folder made from the current time.
            if (diffFolder.empty()) {
                path = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH) +
                       ChainFolderName(kDiffFolderPrefix, int64_t(currentTimeValue()));
                bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
                createNonexistingDir(storage, path, true);
            }
        } else {
            // A parent path with neither of the two known types is refused, so a caller that sets
            // the parent has to set property 26 as well.
            return api::kFbInvalidArg;
        }
    }

    path = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    // Made here also beside an existing parent (a folder named by property
    // 53 may be missing): the task file's own creation would make it
    // without a record.
    rc = createNonexistingDir(storage, path, false);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IFileSystemObject> taskFile;
    rc = storage->BindToFSObject(path + kTaskFileName, &taskFile);
    if (rc != 0) {
        return rc;
    }
    m_taskFileExists = taskFile->Exists() ? 1 : 0;
    // An empty task file is what a cut left of its writing: it lists
    // nothing to keep and is written again.
    FILE_INFO taskInfo;
    const bool taskEmpty =
        m_taskFileExists != 0 && taskFile->GetInfo(&taskInfo) == 0 && taskInfo.dataSize == 0;
    // An increment keeps the list its task began with: when both the parent and a filled task file
    // exist, the constraints passed in the bag are ignored and replaced below. In all other cases
    // the bag's list is reduced and written. The lines are read with their masks still attached,
    // the same form that the writing branch leaves in m_constraints.
    if (m_taskFileExists != 0 && m_parentExists != 0 && !taskEmpty) {
        rc = task_fileToConstraintsList(taskFile, false);
    } else {
        // Lent for this one call, which needs it to bind the staged file. It is a raw pointer and
        // is cleared at once, so that it does not outlive the storage.
        m_taskStorage = storage.get();
        rc = constraints_listToTaskFile(bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS),
                                        taskFile);
        m_taskStorage = nullptr;
    }
    if (rc != 0) {
        return rc;
    }
    bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(m_constraints));

    // Chain 0 is for the first run in a task folder and for a forced overwrite. m_taskFileExists
    // still tells the state before the write above, so a first run gets 0 although the file is
    // there by now. Otherwise the parent's date names the folder, which means that two increments
    // of one parent without unique names get the same folder name.
    int64_t chain = 0;
    if (m_taskFileExists != 0 && bag->ReadUInt(FB_PROPERTY_FORCE_OVERWRITE) == 0) {
        chain = bag->ReadUInt(FB_PROPERTY_GENERATE_UNIQUE_NAMES) != 0 || m_parentDate == 0
                    ? int64_t(currentTimeValue())
                    : int64_t(m_parentDate);
    }
    bag->Write(FB_PROPERTY_ARCHIVE_PATH,
               Variant(path + ChainFolderName(kChainFolderPrefix, chain)));

    storage->Close();
    // Set for each create run, whatever value the caller gave.
    bag->Write(FB_PROPERTY_IGNORE_ERRORS, Variant(1u));
    const uint32_t split = bag->ReadUInt(FB_PROPERTY_FILESPLIT_SIZE);
    const uint32_t fitted = SplitSizeFor(m_largestFileSize, split);
    if (fitted != split) {
        bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(fitted));
    }
    return 0;
}

// The one result is property 42: 1 when the restore goes to the volume that holds the archive, 0
// when it goes to another. A restore root decides without opening the backup. Where no comparison
// can be made, for a sector archive or another kind of path, the property is left as it was and
// the call still succeeds.
uint32_t CPropertyController::validateRestore(IPropertyBag* bag) {
    const String archivePath = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    FB_PATH_INFO archive;
    if (!FBPathParse(archivePath, &archive)) {
        return api::kFbBadPath;
    }
    if (bag->ReadUInt(FB_PROPERTY_ARCHIVE_IS_SECTOR) != 0 || archive.kind != FB_PATH_VOZD) {
        return 0;
    }
    const String root = bag->ReadString(FB_PROPERTY_RESTORE_ROOT);
    if (!root.empty()) {
        FB_PATH_INFO target;
        if (!FBPathParse(root, &target)) {
            return api::kFbBadPath;
        }
        if (target.kind == FB_PATH_VOZD) {
            bag->Write(FB_PROPERTY_RESTORE_TO_ARCHIVE_VOLUME,
                       Variant(target.volumeSpec == archive.volumeSpec ? 1u : 0u));
        }
        return 0;
    }
    // The stored volumes: the first on a volume path decides. The copy
    // carries the password, which a protected backup needs to be opened.
    CSmartPtr<IPropertyBag> copy;
    uint32_t rc = CopyBag(bag, copy);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IStorage> storage;
    rc = OpenBackupStorage(storage);
    if (rc != 0) {
        return rc;
    }
    rc = storage->Open(archivePath, kBackupOpenRead, 1, copy, nullptr, nullptr);
    if (rc != 0) {
        return rc;
    }
    // From here on errors are carried in rc and not returned, so that the Close at the end is
    // reached.
    CSmartPtr<IBackupStorage> backup;
    rc = backup.QueryFrom(storage.get(), IID_IBackupStorage);
    std::vector<VOLUME_INFO> volumes;
    if (rc == 0) {
        rc = backup->GetStoredVolumesInfo(&volumes);
    }
    if (rc == 0) {
        // Volumes of other kinds are passed over until the first match, but a name that cannot be
        // parsed ends the search with an error.
        for (const VOLUME_INFO& volume : volumes) {
            FB_PATH_INFO stored;
            if (!FBPathParse(volume.volumeName, &stored)) {
                rc = api::kFbBadPath;
                break;
            }
            if (stored.kind == FB_PATH_VOZD) {
                bag->Write(FB_PROPERTY_RESTORE_TO_ARCHIVE_VOLUME,
                           Variant(stored.volumeSpec == archive.volumeSpec ? 1u : 0u));
                break;
            }
        }
    }
    storage->Close();
    return rc;
}

// Walks from the archive to its parents, one open per step, and reads type, parent and id from the
// copy each time. For a chain C, B, A, with C the archive asked for, step 0 reads C, step 1 takes
// the id of B as both parent and base, and step 2 moves the base on to A. The outcome is returned
// and also stored in property 30, so a listing can show it.
uint32_t CPropertyController::validateBrowse(IPropertyBag* bag) {
    CSmartPtr<IPropertyBag> copy;
    uint32_t rc = CopyBag(bag, copy);
    if (rc != 0) {
        return rc;
    }
    uint32_t chainKind = 0;
    uint64_t parentId = 0;
    uint64_t baseId = 0;
    bool parentSeen = false;
    bool sectorMissing = false;
    String basePath;
    std::set<String> seen;
    String path = bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    for (size_t step = 0; !path.empty() && rc == 0; ++step) {
        // The set catches a path that comes back in the same spelling; the step count ends a loop
        // whose paths are spelled differently each time.
        if (step >= kMaxChainLength || !seen.insert(path).second) {
            rc = api::kFbCorrupted;
            break;
        }
        CSmartPtr<IStorage> storage;
        rc = OpenBackupStorage(storage);
        if (rc != 0) {
            break;
        }
        // One copy serves the whole walk, so the password in it is at hand for each open. The
        // values of a step have to be read before the next open reuses the bag.
        rc = storage->Open(path, kBackupOpenNoIndex, 1, copy, nullptr, nullptr);
        if (rc != 0) {
            // The base was not reached, and the id held so far would name an archive in the middle
            // of the chain.
            baseId = 0;
            break;
        }
        rc = storage->Close();
        if (rc != 0) {
            break;
        }
        const uint32_t type = copy->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE);
        const String parent = copy->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH);
        const uint64_t id = copy->ReadUInt64(FB_PROPERTY_ARCHIVE_ID);
        // The type describes the link to the parent, and the base has none. Its 0 must not wipe
        // the last real value, which tells what kind of archive the chain rests on.
        if (type != 0) {
            chainKind = type;
        }
        if (step > 0 && id != 0) {
            if (!parentSeen) {
                parentId = id;
                parentSeen = true;
            }
            baseId = id;
        }
        if (!parent.empty()) {
            basePath = parent;
        }
        path = parent;
        if (type == kParentSectorArchive && !parent.empty()) {
            // A sector archive ends the chain: no backup storage reads it,
            // and opening it as one would only tell that.
            const String found = locateSectorArchive(bag, parent);
            // The missing archive does not fail the walk. It shows later as base kind 0, while the
            // parent location keeps the path that was named.
            sectorMissing = found.empty();
            if (!sectorMissing) {
                basePath = found;
            }
            // The id gathered so far belongs to a file-level backup above the sector archive, not
            // to the base itself.
            baseId = 0;
            break;
        }
    }
    // These results mean that the walk stopped for want of a login or password. The chain
    // properties are not written then, because the walk is incomplete; the password type lets the
    // caller ask for the right one.
    if (rc == api::kFbFtpLogin || rc == api::kFbFtpConnect || rc == api::kFbPasswordProtected) {
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD_TYPE,
                   Variant(copy->ReadUInt(FB_PROPERTY_ARCHIVE_PASSWORD_TYPE)));
        // A locked backup is still listed by its id.
        if (const uint64_t id = copy->ReadUInt64(FB_PROPERTY_ARCHIVE_ID); id != 0) {
            bag->Write(FB_PROPERTY_ARCHIVE_ID, Variant(static_cast<unsigned long long>(id)));
        }
        bag->Write(FB_PROPERTY_STATE, Variant(rc));
        return rc;
    }
    uint32_t baseKind = chainKind == kParentSectorArchive && sectorMissing ? 0 : chainKind;
    if (chainKind == kParentSectorArchive) {
        // The walk ends at the sector archive, which no backup storage opens.
        if (rc == api::kFbBadPath || rc == api::kFbCorrupted || rc == api::kFbFileLocked) {
            rc = 0;
        } else if (rc == api::kFbNotFound) {
            rc = 0;
            baseKind = 0;
        }
    }
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_ID, Variant(static_cast<unsigned long long>(parentId)));
    bag->Write(FB_PROPERTY_BASE_ARCHIVE_ID, Variant(static_cast<unsigned long long>(baseId)));
    bag->Write(FB_PROPERTY_BASE_KIND, Variant(baseKind));
    // The location may come from a network address, so its user and password are removed before it
    // is put in the bag.
    bag->Write(FB_PROPERTY_PARENT_LOCATION, Variant(FBCleanUserCredential(basePath)));
    bag->Write(FB_PROPERTY_STATE, Variant(rc));
    // The result is not passed on: a backup whose task file cannot be read is still browsed, and
    // the constraint and mask properties then keep their former values.
    LoadConstraints(bag);
    return rc;
}

// Tries the path as given first and then, when it ends in the data file name, the path without
// that last component. An empty result covers both a missing archive and a storage that could not
// be created.
String CPropertyController::locateSectorArchive(IPropertyBag* settings, const String& path) {
    CSmartPtr<IStorage> storage;
    if (OpenWorkingStorage(settings, kAccessRead, 1, storage) != 0) {
        return String();
    }
    // A parent named without ".vfi" is kept by the backup storage as the
    // data file of a folder of that name: the archive is the folder's name.
    StringList candidates{path};
    const String suffix = String("/") + kBackupDataFileName;
    if (path.endsWith(suffix)) {
        candidates.push_back(path.substr(0, path.size() - suffix.size()));
    }
    String found;
    for (const String& candidate : candidates) {
        CSmartPtr<IFileSystemObject> object;
        if (!candidate.empty() && storage->BindToFSObject(candidate, &object) == 0 &&
            object->Exists()) {
            found = candidate;
            break;
        }
    }
    storage->Close();
    return found;
}

// For "/t/c1/index" or "/t/c1/" the task file is looked for in /t. The three properties are
// written together and just after a complete read, so a failure leaves the settings as they were.
uint32_t CPropertyController::LoadConstraints(IPropertyBag* settings) {
    if (settings == nullptr) {
        return api::kFbInvalidPointer;
    }
    CSmartPtr<IStorage> storage;
    uint32_t rc = OpenWorkingStorage(settings, kAccessRead, 1, storage);
    if (rc != 0) {
        return rc;
    }
    // Property 8 names the index file in a chain folder, or the chain
    // folder itself; the task folder holds the chain folders.
    String chain = settings->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    if (!EndsWithSeparator(chain)) {
        chain = FBPathGetParentPath(chain);
    }
    const String taskFolder = FBPathGetParentPath(chain);
    CSmartPtr<IFileSystemObject> file;
    rc = storage->BindToFSObject(taskFolder + kTaskFileName, &file);
    if (rc == 0 && !file->Exists()) {
        rc = api::kFbNotFound;
    }
    if (rc == 0) {
        rc = task_fileToConstraintsList(file, true);
    }
    if (rc == 0) {
        settings->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(m_constraints));
        settings->Write(FB_PROPERTY_INCLUDE_MASK, Variant(m_includeMask));
        settings->Write(FB_PROPERTY_EXCLUDE_MASK, Variant(m_excludeMask));
    }
    storage->Close();
    return rc;
}

// Of source and target just the volumes count; their folders play no part. Lines on another
// volume, or with a path that cannot be parsed, stay as they are, and a moved line keeps its
// relative path with the separators of the target's kind.
uint32_t CPropertyController::RetargetConstraints(IPropertyBag* settings, const String& source,
                                                  const String& target) {
    if (settings == nullptr) {
        return api::kFbInvalidPointer;
    }
    FB_PATH_INFO from;
    FB_PATH_INFO to;
    if (!FBPathParse(source, &from) || !FBPathParse(target, &to)) {
        return api::kFbBadPath;
    }
    const FB_SEPARATOR_TYPE separator = to.kind == FB_PATH_VOZD || to.kind == FB_PATH_UNIX
                                            ? FB_SEPARATOR_SLASH
                                            : FB_SEPARATOR_BACKSLASH;
    StringList lines = settings->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS);
    for (String& line : lines) {
        // The mask parts keep their own slashes ("</I>").
        const size_t masks = MaskPartStart(line);
        const String pathPart = masks == String::npos ? line : String(line.substr(0, masks));
        const String maskPart = masks == String::npos ? String() : String(line.substr(masks));
        FB_PATH_INFO parsed;
        if (!FBPathParse(pathPart, &parsed) || parsed.volumeSpec != from.volumeSpec) {
            continue;
        }
        line = to.volumeSpec + FBPathConvertSeparators(parsed.relativePath, separator) + maskPart;
    }
    settings->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(lines));
    return 0;
}

// Looks through the chain folders beside the parent and puts the data file with the latest
// creation time into property 27. Without a file-level parent there is nothing to search, which
// counts as success. The parent given by the caller stays if no chain folder offers a data file
// with a nonzero time.
uint32_t CPropertyController::findLatestIncrement(IStorage* storage) {
    if (storage == nullptr || !m_settings) {
        return api::kFbInvalidPointer;
    }
    IPropertyBag* bag = m_settings;
    String best = bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH);
    if (bag->ReadUInt(FB_PROPERTY_PARENT_ARCHIVE_TYPE) != kParentFileLevel || best.empty()) {
        return 0;
    }
    CSmartPtr<IFileSystemObject> folder;
    const String taskFolder = ParentTaskFolder(best);
    if (taskFolder.empty()) {
        return api::kFbBadPath;
    }
    uint32_t rc = storage->BindToFSObject(taskFolder, &folder);
    if (rc != 0) {
        return rc;
    }
    CSmartPtr<IFileSystemEnum> entries;
    rc = folder->NewEnum(kEnumNoMasks, &entries);
    if (rc != 0) {
        return rc;
    }
    uint64_t bestTime = 0;
    for (;;) {
        CSmartPtr<IFileSystemObject> entry;
        rc = entries->GetNext(&entry);
        if (rc == api::kFbNoMoreElements) {
            break;
        }
        if (rc != 0) {
            return rc;
        }
        const String entryPath = entry->GetPath();
        // A closing separator is what marks an entry as a folder here; plain files of the task
        // folder, such as the task file, are skipped.
        if (!EndsWithSeparator(entryPath)) {
            continue;
        }
        const String name = FBPathGetLastComponent(FBPathUnslashify(entryPath));
        if (!name.startsWith(String(kChainFolderPrefix), true)) {
            continue;
        }
        const String index = entryPath + kBackupDataFileName;
        CSmartPtr<IFileSystemObject> file;
        rc = storage->BindToFSObject(index, &file);
        if (rc != 0) {
            return rc;
        }
        // A chain folder whose backup never got its data file holds none.
        if (!file->Exists()) {
            continue;
        }
        FILE_INFO info;
        rc = file->GetInfo(&info);
        if (rc != 0) {
            return rc;
        }
        // The file's time decides, not the number in the folder name. The comparison is strict, so
        // of two equal times the first one listed stays.
        if (info.creationTime > bestTime) {
            bestTime = info.creationTime;
            best = index;
        }
    }
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(best));
    return 0;
}

// Works on a copy, so the parent's creation time does not land in the settings of the new backup.
// Any failure gives 0, which the caller treats as an unknown date.
DATE CPropertyController::backupFileDate(const String& path, IPropertyBag* settings) {
    CSmartPtr<IPropertyBag> copy;
    if (CopyBag(settings, copy) != 0) {
        return 0;
    }
    CSmartPtr<IStorage> storage;
    if (OpenBackupStorage(storage) != 0 ||
        storage->Open(path, kBackupOpenMetaOnly, 1, copy, nullptr, nullptr) != 0) {
        return 0;
    }
    if (storage->Close() != 0) {
        return 0;
    }
    bool ok = false;
    const DATE date = copy->ReadDate(FB_PROPERTY_CREATION_TIME, &ok);
    return ok ? date : 0;
}

// Lowers the split size to the largest file the target can hold. With a limit of 2147483647, a
// split of 0 or 3000000000 becomes 2147483647 and 1000000 stays. A limit of 0 (not learned) or
// above 0xFFFFFFFE leaves the value alone; the upper bound also keeps the cast from cutting
// digits.
uint32_t CPropertyController::SplitSizeFor(uint64_t largest, uint32_t split) {
    if (largest >= 1 && largest <= 0xFFFFFFFEULL && (split == 0 || split > largest)) {
        return static_cast<uint32_t>(largest);
    }
    return split;
}

DATE CPropertyController::currentTimeValue() {
    // One second is 10000000 units of DATE, and the constant moves the start from the Unix epoch.
    // The clock is read in whole seconds, so names made from this value within one second are
    // equal.
    return static_cast<DATE>(std::time(nullptr)) * 10000000ULL + kDateUnixEpoch;
}

uint32_t CPropertyController::createNonexistingDir(IStorage* storage, const String& path,
                                                   bool failIfExists) {
    if (storage == nullptr) {
        return api::kFbInvalidPointer;
    }
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = storage->BindToFSObject(path, &object);
    if (rc != 0) {
        return rc;
    }
    // An existing folder is success by default; a caller that needs a fresh one passes
    // failIfExists.
    if (object->Exists()) {
        return failIfExists ? api::kFbFileExists : 0;
    }
    // The folders that MakeDir will make on the way, outermost last.
    std::vector<String> missing{path};
    // The missing folders have to be collected before MakeDir, since afterwards new and old ones
    // look alike. For "/b/t/x/" with just /b present, the list holds x and then t. The walk ends
    // at a root, at the first folder that exists or cannot be bound, or when the parent path no
    // longer changes.
    for (String at = path;;) {
        FB_PATH_INFO info;
        if (!FBPathParse(at, &info) || info.isRoot != 0) {
            break;
        }
        const String up = FBPathGetParentPath(FBPathUnslashify(at));
        if (up.empty() || up == at) {
            break;
        }
        CSmartPtr<IFileSystemObject> probe;
        if (storage->BindToFSObject(up, &probe) != 0 || probe->Exists()) {
            break;
        }
        missing.push_back(up);
        at = up;
    }
    CSmartPtr<IDirectory> dir;
    rc = dir.QueryFrom(object.get(), IID_IDirectory);
    if (rc != 0) {
        return rc;
    }
    rc = dir->MakeDir(String());
    // Whatever was made is recorded, also when the last step failed.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        CSmartPtr<IFileSystemObject> probe;
        if (storage->BindToFSObject(*it, &probe) == 0 && probe->Exists()) {
            record(*it, true);
        }
    }
    return rc;
}

// Without readMasks the lines are kept whole and both mask members end up empty; with it, paths
// and masks are separated. The list and the masks are replaced just at the end, so a file that
// fails to parse leaves the former ones in place.
uint32_t CPropertyController::task_fileToConstraintsList(IFileSystemObject* object,
                                                         bool readMasks) {
    CSmartPtr<IFile> file;
    if (object == nullptr || file.QueryFrom(object, IID_IFile) != 0 ||
        file->Open(kAccessRead, 1) != 0) {
        return api::kFbCannotOpenSource;
    }
    uint64_t size = 0;
    uint32_t rc = file->GetSize(&size);
    uint64_t largest = 0;
    if (file->GetMaxSize(&largest) == 0) {
        m_largestFileSize = largest;
    }
    // The size is checked before the buffer is made, so an oversized file is refused without
    // allocating for it.
    if (rc != 0 || size == 0 || size > kTaskFileMaxBytes) {
        file->Close();
        return api::kFbUnexpected;
    }
    std::string bytes;
    bytes.resize(size_t(size));
    size_t have = 0;
    // A read may return less than was asked, so reading goes on until the size is reached. Zero
    // bytes before that point ends the loop, and the length check below then refuses the file.
    while (have < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(bytes.size() - have);
        rc = file->Read(&bytes[have], &n, kCurrentPosition);
        if (rc != 0 || n == 0) {
            break;
        }
        have += n;
    }
    file->Close();
    if (rc != 0 || have != bytes.size()) {
        return api::kFbUnexpected;
    }
    // A NUL byte would cut the path wherever it is handed on as C text.
    if (bytes.find('\0') != std::string::npos) {
        return api::kFbUnexpected;
    }

    StringList list;
    String include;
    String exclude;
    size_t start = 0;
    // A last line without a line break sets end to the size and start to size + 2, which ends the
    // loop. Text that ends in a line break leaves start equal to the size, and the empty line this
    // yields is skipped.
    while (start <= bytes.size()) {
        size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        const String line(bytes.substr(start, end - start));
        start = end + 2;
        if (line.empty()) {
            continue;
        }
        if (!readMasks) {
            list.push_back(line);
            continue;
        }
        size_t cut = String::npos;
        // "/d <I>*.c</I> <E>*.o</E>" gives the path "/d", the include mask "*.c" and the exclude
        // mask "*.o". The writer adds the same masks to each line, so the first non-empty one is
        // taken for the whole task. An include tag without its end runs to the end of the line,
        // while an open exclude tag makes the file unusable.
        const size_t i = line.find("<I>");
        if (i != String::npos) {
            cut = i;
            const size_t close = line.find("</I>", i);
            if (include.empty()) {
                include = close == String::npos ? String(line.substr(i + 3))
                                                : String(line.substr(i + 3, close - i - 3));
            }
        }
        const size_t e = line.find("<E>");
        if (e != String::npos) {
            cut = cut == String::npos || e < cut ? e : cut;
            const size_t close = line.find("</E>", e);
            if (close == String::npos) {
                return api::kFbUnexpected;
            }
            if (exclude.empty()) {
                exclude = String(line.substr(e + 3, close - e - 3));
            }
        }
        String path = cut == String::npos ? line : String(line.substr(0, cut));
        // Trimming removes the blank that the writer puts before a tag. A line without masks is
        // not trimmed, since its outer blanks may belong to the file name.
        if (cut != String::npos) {
            path.trim();
        }
        list.push_back(path);
    }
    m_constraints = list;
    m_includeMask = include;
    m_excludeMask = exclude;
    return 0;
}

namespace {

// One write of the whole text: a short one leaves the task unusable. The
// file is closed in every case.
uint32_t WriteWholeFile(IFile* file, const std::string& text) {
    uint32_t rc = 0;
    size_t done = 0;
    while (done < text.size()) {
        const uint32_t asked = static_cast<uint32_t>(text.size() - done);
        uint32_t n = asked;
        rc = file->Write(text.data() + done, &n, kCurrentPosition);
        if (rc != 0) {
            break;
        }
        if (n != asked) {
            rc = api::kFbDiskFull;
            break;
        }
        done += n;
    }
    if (rc == 0) {
        rc = file->Flush();
    }
    const uint32_t closed = file->Close();
    return rc != 0 ? rc : closed;
}

}  // namespace

uint32_t CPropertyController::constraints_listToTaskFile(const StringList& list,
                                                         IFileSystemObject* object) {
    if (list.size() == 1 && list[0] == "dummy") {
        return api::kFbBaseDamaged;
    }
    IPropertyBag* bag = m_settings;
    const String include = bag ? bag->ReadString(FB_PROPERTY_INCLUDE_MASK) : String();
    const String exclude = bag ? bag->ReadString(FB_PROPERTY_EXCLUDE_MASK) : String();
    // A line break inside a path or a mask would make lines of its own.
    if (HasLineBreakOrNul(include) || HasLineBreakOrNul(exclude)) {
        return api::kFbBadParameter;
    }
    for (const String& entry : list) {
        if (HasLineBreakOrNul(entry)) {
            return api::kFbBadPath;
        }
    }
    // The reduction compares bare paths, so it must come before the masks are added to the
    // entries.
    makeReducedConstraintsList(list);

    String suffix;
    if (!include.empty()) {
        suffix += " <I>" + include + "</I>";
    }
    if (!exclude.empty()) {
        suffix += " <E>" + exclude + "</E>";
    }
    std::string text;
    // The entry is changed in place: afterwards m_constraints holds lines such as "/d <I>*.c</I>",
    // which validateCreate stores in property 1. The credentials are removed just from the text
    // for the file, so the list in memory can still reach a network source.
    for (String& entry : m_constraints) {
        FB_PATH_INFO parsed;
        if (bag && FBPathParse(entry, &parsed) && parsed.kind == FB_PATH_VOZD &&
            m_archivePath.kind == FB_PATH_VOZD && parsed.volumeSpec == m_archivePath.volumeSpec) {
            bag->Write(FB_PROPERTY_ARCHIVE_ON_SOURCE_VOLUME, Variant(1u));
        }
        entry += suffix;
        // The file keeps no user or password of a network address.
        text += FBCleanUserCredential(entry);
        text += "\r\n";
    }

    CSmartPtr<IFile> file;
    if (object == nullptr || file.QueryFrom(object, IID_IFile) != 0) {
        return api::kFbCannotCreateTarget;
    }
    // Has to be asked before Create, which would make the answer true in any case. It decides both
    // whether a staged file is used and whether the task file is recorded as new.
    const bool existed = file->Exists();
    // The same task again leaves its file alone: rewriting it in place
    // would leave the earlier backups of the folder without a task for as
    // long as the write takes, and for good when it is cut.
    if (existed && file->Open(kAccessRead, 1) == 0) {
        uint64_t size = 0;
        // Content is read just when the sizes agree. Otherwise the buffer stays empty, the loop is
        // skipped and the file counts as changed.
        bool same = file->GetSize(&size) == 0 && size == text.size();
        uint64_t largest = 0;
        if (file->GetMaxSize(&largest) == 0) {
            m_largestFileSize = largest;
        }
        std::string bytes(same ? text.size() : 0, '\0');
        size_t have = 0;
        while (same && have < bytes.size()) {
            uint32_t n = static_cast<uint32_t>(bytes.size() - have);
            if (file->Read(&bytes[have], &n, kCurrentPosition) != 0 || n == 0) {
                same = false;
                break;
            }
            have += n;
        }
        file->Close();
        if (same && bytes == text) {
            return 0;
        }
    }
    // A changed task on a POSIX folder goes into a file beside the task file
    // first, which then takes its place in one step: a cut leaves the old
    // task or the new one, whole.
    if (existed && m_taskStorage != nullptr && dynamic_cast<CUnixFSObject*>(object) != nullptr) {
        const String target = object->GetPath();
        const String staged = target + kTaskFileStagedSuffix;
        CSmartPtr<IFileSystemObject> stagedObject;
        CSmartPtr<IFile> stagedFile;
        uint32_t rc = m_taskStorage->BindToFSObject(staged, &stagedObject);
        if (rc == 0 && stagedFile.QueryFrom(stagedObject.get(), IID_IFile) != 0) {
            rc = api::kFbCannotCreateTarget;
        }
        // Replacing is allowed so that a staged file left over from an interrupted run does not
        // block this one.
        if (rc == 0 && stagedFile->Create(0, kCreateReplace) != 0) {
            rc = api::kFbCannotCreateTarget;
        }
        if (rc == 0) {
            rc = WriteWholeFile(stagedFile.get(), text);
        }
        // The staged file has been flushed and closed by now, so the new name does not appear
        // before the content is written. On failure the staged file is removed and the old task
        // file stays as it was.
        if (rc == 0 && std::rename(staged.c_str(), target.c_str()) != 0) {
            rc = api::kFbCannotCreateTarget;
        }
        if (rc != 0) {
            std::remove(staged.c_str());
        }
        return rc;
    }
    if (file->Create(0, kCreateReplace | kCreateMakeParents) != 0) {
        return api::kFbCannotCreateTarget;
    }
    // Recorded before the content is written, so that a file whose write fails halfway is on
    // record too.
    if (!existed) {
        record(object->GetPath(), false);
    }
    // A new file was not opened above, so this is the first chance to learn the size limit that
    // the split size depends on.
    uint64_t largest = 0;
    if (file->GetMaxSize(&largest) == 0) {
        m_largestFileSize = largest;
    }
    return WriteWholeFile(file.get(), text);
}

// Drops each entry that lies below another one. From "/a/", "/a/b" and "/ab" the list keeps "/a/"
// and "/ab". "/a" and "/a/b" both stay, because without a closing separator neither is known to be
// a folder. The set also removes exact duplicates and fixes the order of the lines, so the same
// task gives the same text whatever order the caller used.
void CPropertyController::makeReducedConstraintsList(const StringList& list) {
    std::set<String> sorted;
    for (const String& entry : list) {
        String trimmed = entry;
        // An empty entry would count as the prefix of every other one.
        if (!trimmed.trim().empty()) {
            // The entry goes in untrimmed; the trimmed copy serves just to detect blank ones.
            sorted.insert(entry);
        }
    }
    const std::vector<String> entries(sorted.begin(), sorted.end());
    std::vector<Components> parts;
    parts.reserve(entries.size());
    for (const String& entry : entries) {
        parts.push_back(SplitComponents(entry));
    }
    m_constraints.clear();
    for (size_t x = 0; x < entries.size(); ++x) {
        bool covered = false;
        for (size_t y = 0; y < entries.size() && !covered; ++y) {
            if (x == y) {
                continue;
            }
            // One of the two must name a folder for one to hold the other.
            if (!EndsWithSeparator(entries[x]) && !EndsWithSeparator(entries[y])) {
                continue;
            }
            // The y < x condition keeps exactly one of two spellings: for "/a" and "/a/" each is
            // the other's equal, and without it both would be dropped.
            const int prefix = ComponentPrefix(parts[x], parts[y]);
            // Two spellings of one place: the first in order stays.
            covered = prefix == 1 || (prefix == 2 && y < x);
        }
        if (!covered) {
            m_constraints.push_back(entries[x]);
        }
    }
}

}  // namespace FB
