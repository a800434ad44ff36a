// orv_fb: the developer program over file-level backups of POSIX trees.
//
//   orv_fb [--cut-after N] put BACKUP [--level N] [--split BYTES] [--password TEXT]
//                              [--parent BACKUP] [--since TIME] PATH...
//   orv_fb [--cut-after N] get BACKUP TARGET [--password TEXT] [--overwrite] [PATH...]
//   orv_fb ls BACKUP [--password TEXT]
//
// put binds each PATH (a file or a folder, in the given order) in a meta
// storage and copies it, folders with everything below them, into a new
// backup in the folder BACKUP with the copy routine, then commits it. TIME
// is POSIX seconds: files whose status and data did not change after it are
// taken from the parent backup. get copies the backup's objects (or those
// below the PATHs) the other way, under the folder TARGET, each at its whole
// stored path below "unix_root/" (a stored /a/b comes back as
// TARGET/unix_root/a/b); existing files are kept unless --overwrite. ls
// prints the index: attributes, size, data offset, stored size and path,
// one object a line, tab-separated.
//
// Exit status: 0 done, 1 failed (the code and its text on stderr), 86 when
// --cut-after ended the run after its N-th change to a file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_copy.h"
#include "fb/fb_errors.h"
#include "fb/fb_fimap.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_log.h"
#include "fb/fb_storage.h"
#include "fb/fb_types.h"
#include "orv_fb_cut.h"
#include "orv_fb_engine.h"

namespace {

using namespace FB;

// Parent kind of a file-level parent.
constexpr uint32_t kParentFileBackup = 2;

int Fail(uint32_t code, const std::string& what) {
    std::fprintf(stderr, "orv_fb: %s: %s\n", what.c_str(), FBErrorText(code).c_str());
    return 1;
}

int Usage(const std::string& why) {
    std::fprintf(stderr,
                 "orv_fb: %s\n"
                 "usage: orv_fb [--cut-after N] put BACKUP [--level N] [--split BYTES]\n"
                 "                  [--password TEXT] [--parent BACKUP] [--since TIME] PATH...\n"
                 "       orv_fb [--cut-after N] get BACKUP TARGET [--password TEXT] "
                 "[--overwrite] [PATH...]\n"
                 "       orv_fb ls BACKUP [--password TEXT]\n%s",
                 why.c_str(), orvfb::EngineUsage());
    return Fail(api::kFbInvalidArg, "arguments");
}

bool ParseNumber(const std::string& text, uint64_t* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return false;
    }
    *out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// The absolute form of a local path, "." and ".." taken out, without a
// trailing "/"; links are kept as they are.
std::string Absolute(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            return std::string();
        }
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= full.size()) {
        size_t slash = full.find('/', at);
        if (slash == std::string::npos) {
            slash = full.size();
        }
        const std::string part = full.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out += "/" + p;
    }
    return out.empty() ? "/" : out;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes `path` and its missing parents (0755).
bool MakeFolders(const std::string& path) {
    std::string at;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        at = path.substr(0, slash);
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        pos = slash + 1;
    }
    return IsFolder(path);
}

std::string FolderPath(const std::string& path) {
    return path.empty() || path.back() == '/' ? path : path + "/";
}

// The storages of one run and the log they share.
struct Run {
    CSmartPtr<CLogEnum> log;
    CSmartPtr<IBackupStorage> backup;
    CSmartPtr<IStorage> backupStorage;
    CSmartPtr<IFIMap> map;

    uint32_t OpenBackup(const std::string& folder, uint32_t mode, IPropertyBag* bag) {
        log = new (std::nothrow) CLogEnum();
        if (!log) {
            return api::kFbNoMemory;
        }
        uint32_t rc = CreateBackupStorage(log.get(), &backup);
        if (rc == 0) {
            rc = backupStorage.QueryFrom(backup.get(), IID_IStorage);
        }
        if (rc == 0) {
            // Named by its data file, the default name in the folder.
            rc = backupStorage->Open(String(FolderPath(folder) + kBackupDataFileName), mode, 0, bag,
                                     nullptr, &map);
        }
        return rc;
    }

    // The events of the run that carry a failure, to stderr.
    void PrintFailures() {
        if (!log) {
            return;
        }
        log->Reset();
        for (;;) {
            LOG_ENTRY entry;
            uint32_t got = 0;
            const uint32_t rc = log->Next(1, &entry, &got);
            if (got == 0) {
                return;
            }
            if (entry.error != 0) {
                std::fprintf(stderr, "orv_fb: event %u: %s (%s)\n", entry.event,
                             entry.description.c_str(), FBErrorText(entry.error).c_str());
            }
            if (rc != 0) {
                return;
            }
        }
    }

    ~Run() {
        if (backupStorage) {
            backupStorage->Close();
        }
    }
};

int FailRun(Run& run, uint32_t code, const std::string& what) {
    run.PrintFailures();
    return Fail(code, what);
}

// What a failed put made is taken away again: the files it added to the
// backup's folder, and the folder when the put made it. Names that were
// there before are never touched.
class PartialBackup {
public:
    explicit PartialBackup(const std::string& folder) : m_folder(folder) {
        m_hadFolder = IsFolder(folder);
        if (m_hadFolder) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
                m_before.insert(e.path().filename().string());
            }
        }
    }

    void Drop() {
        std::error_code ec;
        if (!IsFolder(m_folder)) {
            return;
        }
        std::vector<std::string> added;
        for (const auto& e : std::filesystem::directory_iterator(m_folder, ec)) {
            const std::string name = e.path().filename().string();
            if (m_before.count(name) == 0 && e.is_regular_file(ec) && !e.is_symlink(ec)) {
                added.push_back(e.path().string());
            }
        }
        for (const std::string& path : added) {
            ::unlink(path.c_str());
        }
        if (!m_hadFolder) {
            ::rmdir(m_folder.c_str());  // only when empty
        }
    }

private:
    std::string m_folder;
    bool m_hadFolder = false;
    std::set<std::string> m_before;
};

// The restore target: a meta storage whose root holds a POSIX backup's
// objects below "unix_root/". The target form of a POSIX path is that folder
// followed by the whole stored path, which begins with its own "/"; the
// objects below a confining root take no empty component, so the two
// separators of that one join become one. Every other path binds as given.
class CRestoreTarget : public CMetaStorage {
public:
    FB_BEGIN_INTERFACE_MAP(CRestoreTarget)
    FB_INTERFACE_ENTRY(IStorage)
    FB_INTERFACE_ENTRY(IVolumeInfoCache)
    FB_END_INTERFACE_MAP()

    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override {
        static const std::string kJoin = "/unix_root//";
        const String& root = GetTargetRoot();
        const std::string head =
            root.endsWith('/') ? root.substr(0, root.size() - 1) : std::string(root);
        if (!head.empty() && path.compare(0, head.size() + kJoin.size(), head + kJoin) == 0) {
            String joined = path;
            joined.erase(head.size() + kJoin.size() - 1, 1);
            return CMetaStorage::BindToFSObject(joined, out);
        }
        return CMetaStorage::BindToFSObject(path, out);
    }
    uint32_t BindToLogicalFSObject(const String& path, IFileSystemObject** out) override {
        return BindToFSObject(path, out);
    }
};

uint32_t MakeMeta(IPropertyBag* bag, uint32_t mode, const std::string& root,
                  CSmartPtr<IStorage>& out) {
    uint32_t rc = root.empty() ? CreateInstance<CMetaStorage>(IID_IStorage, out.OutVoid())
                               : CreateInstance<CRestoreTarget>(IID_IStorage, out.OutVoid());
    if (rc == 0) {
        rc = out->Open(String(), mode, 0, bag, nullptr, nullptr);
    }
    if (rc == 0 && !root.empty()) {
        rc = out->ChangeRoot(String(root));
    }
    return rc;
}

// ---------------------------------------------------------------------------
// put

// Copies `object` into the backup, a folder with everything below it.
uint32_t PutTree(IStorage* backup, IFileSystemObject* object) {
    const String path = object->GetPath();
    uint32_t rc = backup->CopyFileToStorage(object, nullptr, 0);
    if (rc != 0) {
        std::fprintf(stderr, "orv_fb: %s: %s\n", path.c_str(), FBErrorText(rc).c_str());
        return rc;
    }
    CSmartPtr<IDirectory> dir;
    if (dir.QueryFrom(object, IID_IDirectory) != 0) {
        return 0;
    }
    CSmartPtr<IFileSystemEnum> children;
    rc = object->NewEnum(0, &children);
    if (rc != 0) {
        std::fprintf(stderr, "orv_fb: %s: %s\n", path.c_str(), FBErrorText(rc).c_str());
        return rc;
    }
    children->Reset();
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        rc = children->GetNext(&child);
        if (rc == api::kFbNoMoreElements) {
            return 0;
        }
        if (rc != 0) {
            std::fprintf(stderr, "orv_fb: %s: %s\n", path.c_str(), FBErrorText(rc).c_str());
            return rc;
        }
        rc = PutTree(backup, child.get());
        if (rc != 0) {
            return rc;
        }
    }
}

int Put(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Usage("put needs a backup folder");
    }
    const std::string folder = Absolute(args[0]);
    uint64_t level = 0, split = 0, since = 0;
    bool haveLevel = false, haveSince = false;
    std::string password, parent;
    std::vector<std::string> paths;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takes = a == "--level" || a == "--split" || a == "--password" ||
                           a == "--parent" || a == "--since";
        if (takes && i + 1 >= args.size()) {
            return Usage(a + " needs a value");
        }
        if (a == "--level") {
            if (!ParseNumber(args[++i], &level) || level > 9) {
                return Usage("--level takes 0 to 9");
            }
            haveLevel = true;
        } else if (a == "--split") {
            if (!ParseNumber(args[++i], &split) || split > UINT32_MAX ||
                (split != 0 && split <= 154)) {
                return Usage("--split takes a number of bytes above 154");
            }
        } else if (a == "--password") {
            password = args[++i];
        } else if (a == "--parent") {
            parent = Absolute(args[++i]);
        } else if (a == "--since") {
            if (!ParseNumber(args[++i], &since)) {
                return Usage("--since takes POSIX seconds");
            }
            haveSince = true;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return Usage("unknown option " + a);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) {
        return Usage("put needs at least one path");
    }
    std::vector<std::string> sources;
    for (const std::string& p : paths) {
        const std::string abs = Absolute(p);
        if (!Exists(abs)) {
            return Fail(api::kFbNotFound, abs);
        }
        sources.push_back(IsFolder(abs) ? FolderPath(abs) : abs);
    }

    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = CreatePropertyBag(&bag);
    if (rc != 0) {
        return Fail(rc, "property bag");
    }
    bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(uint32_t(split)));
    if (haveLevel) {
        bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(uint32_t(level)));
    }
    if (!password.empty()) {
        Variant pw{String(password)};
        pw.SetType(VT_CRYPTED_STRING);
        bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, pw);
    }
    if (haveSince) {
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_DATE,
                   Variant::fromDate(DateFromUnixTime(int64_t(since))));
    }
    if (!parent.empty()) {
        // The parent must open (with the same password) before anything is
        // written: an increment of nothing is refused.
        CSmartPtr<IPropertyBag> probeBag;
        rc = CreatePropertyBag(&probeBag);
        if (rc == 0 && !password.empty()) {
            Variant pw{String(password)};
            pw.SetType(VT_CRYPTED_STRING);
            probeBag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, pw);
        }
        if (rc == 0) {
            Run probe;
            rc = probe.OpenBackup(parent, kBackupOpenMetaOnly, probeBag.get());
        }
        if (rc != 0) {
            return Fail(rc, "parent " + parent);
        }
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH,
                   Variant(String(FolderPath(parent) + kBackupDataFileName)));
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(kParentFileBackup));
    }

    // The sources bind before the backup is made: a refusal writes nothing.
    CSmartPtr<IStorage> meta;
    // The task's settings, as the engine hands them to every storage of a run.
    rc = MakeMeta(bag.get(), kAccessRead, std::string(), meta);
    if (rc != 0) {
        return Fail(rc, "meta storage");
    }
    std::vector<CSmartPtr<IFileSystemObject>> objects;
    for (const std::string& s : sources) {
        CSmartPtr<IFileSystemObject> object;
        rc = meta->BindToFSObject(String(s), &object);
        if (rc != 0) {
            return Fail(rc, s);
        }
        objects.push_back(object);
    }

    PartialBackup partial(folder);
    const auto failed = [&partial](Run& run, uint32_t code, const std::string& what) {
        const int status = FailRun(run, code, what);
        if (run.backupStorage) {
            run.backupStorage->Close();
        }
        partial.Drop();
        return status;
    };
    Run run;
    rc = run.OpenBackup(folder, kBackupCreate, bag.get());
    if (rc != 0) {
        return failed(run, rc, "create " + folder);
    }
    for (const auto& object : objects) {
        rc = PutTree(run.backupStorage.get(), object.get());
        if (rc != 0) {
            return failed(run, rc, "put " + std::string(object->GetPath()));
        }
    }
    // The commit checks the index dump against what was measured here.
    if (!run.map) {
        return failed(run, api::kFbUnexpected, "index");
    }
    uint32_t records = 0;
    const uint64_t bytes = run.map->Dump(nullptr, &records);
    bag->Write(FB_PROPERTY_INFOMAP_DUMP_SIZE, Variant(uint64_t(bytes)));
    bag->Write(FB_PROPERTY_INFOMAP_ITEMS, Variant(records));
    rc = run.backup->CommitMetaData();
    if (rc != 0) {
        return failed(run, rc, "commit " + folder);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// get and ls

// Whether `path` (a stored path; folders end with "/") is to be restored:
// it lies below one of `selected`, or on the way to one.
// `matched` marks the selections that met an entry of their own.
bool Selected(const std::string& path, const std::vector<std::string>& selected,
              std::vector<bool>* matched, bool* below) {
    *below = selected.empty();
    if (selected.empty()) {
        return true;
    }
    for (size_t i = 0; i < selected.size(); ++i) {
        const std::string& s = selected[i];
        const std::string sf = FolderPath(s);
        if (path == s || path == sf || path.rfind(sf, 0) == 0) {
            *below = true;
            if (path == s || path == sf) {
                (*matched)[i] = true;
            }
            return true;
        }
    }
    for (const std::string& s : selected) {
        if (FolderPath(s).rfind(FolderPath(path), 0) == 0) {
            return true;
        }
    }
    return false;
}

struct Restore {
    IStorage* meta = nullptr;
    IBackupStorage* backup = nullptr;
    uint32_t flags = 0;
    std::vector<std::string> selected;
    std::vector<bool> matched;
    // Folders restored, parents before children: their own information is
    // applied again at the end, deepest first, once nothing more is made in them.
    std::vector<CSmartPtr<IFileSystemObject>> folders;
    uint32_t firstFailure = 0;

    void Note(uint32_t rc, const std::string& path) {
        std::fprintf(stderr, "orv_fb: %s: %s\n", path.c_str(), FBErrorText(rc).c_str());
        if (firstFailure == 0) {
            firstFailure = rc;
        }
    }

    // The objects below the index node `path`.
    void Walk(const String& path) {
        CSmartPtr<IFileSystemEnum> children;
        uint32_t rc = backup->GetLogicalDirEnum(path, &children);
        if (rc != 0) {
            Note(rc, path);
            return;
        }
        children->Reset();
        for (;;) {
            CSmartPtr<IFileSystemObject> child;
            rc = children->GetNext(&child);
            if (rc == api::kFbNoMoreElements) {
                return;
            }
            if (rc != 0) {
                // An entry that cannot be bound: the rest of the folder goes on.
                Note(rc, path);
                if (rc == api::kFbCorrupted || rc == api::kFbCannotDecode) {
                    return;
                }
                continue;
            }
            const String childPath = child->GetPath();
            bool below = false;
            if (!Selected(childPath, selected, &matched, &below)) {
                continue;
            }
            const bool folder = childPath.endsWith('/');
            // A folder on the way to stored entries has no record: the
            // entries below make it.
            FILE_INFO record;
            record.path = childPath;
            const bool bare = folder && backup->GetFileInfo(&record, kRecordByPath) != 0;
            if (!bare && (below || folder)) {
                rc = meta->CopyFileToStorage(child.get(), nullptr, flags);
                if (rc == api::kFbExistingSkipped) {
                    std::fprintf(stderr, "orv_fb: %s: kept, it exists\n", childPath.c_str());
                } else if (rc != 0) {
                    Note(rc, childPath);
                    continue;
                }
            }
            if (folder) {
                if (!bare) {
                    folders.push_back(child);
                }
                Walk(childPath);
            }
        }
    }

    void ApplyFolderTimes() {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const uint32_t rc = meta->CopyFileToStorage(it->get(), nullptr, flags);
            if (rc != 0 && rc != api::kFbExistingSkipped && firstFailure == 0) {
                Note(rc, std::string((*it)->GetPath()));
            }
        }
    }
};

uint32_t BagWithPassword(const std::string& password, CSmartPtr<IPropertyBag>& bag) {
    uint32_t rc = CreatePropertyBag(&bag);
    if (rc == 0 && !password.empty()) {
        Variant pw{String(password)};
        pw.SetType(VT_CRYPTED_STRING);
        rc = bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, pw);
    }
    return rc;
}

int Get(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return Usage("get needs a backup folder and a target folder");
    }
    const std::string folder = Absolute(args[0]);
    const std::string target = Absolute(args[1]);
    std::string password;
    bool overwrite = false;
    std::vector<std::string> selected;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--password") {
            if (i + 1 >= args.size()) {
                return Usage("--password needs a value");
            }
            password = args[++i];
        } else if (a == "--overwrite") {
            overwrite = true;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return Usage("unknown option " + a);
        } else {
            selected.push_back(Absolute(a));
        }
    }
    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = BagWithPassword(password, bag);
    if (rc != 0) {
        return Fail(rc, "property bag");
    }
    Run run;
    rc = run.OpenBackup(folder, kBackupOpenRead, bag.get());
    if (rc != 0) {
        return FailRun(run, rc, "open " + folder);
    }
    // The target root itself is the caller's: made here when missing, as
    // plain folders (the restore confines everything below it).
    if (!MakeFolders(target)) {
        return Fail(api::kFbCannotCreateTarget, target);
    }
    CSmartPtr<IPropertyBag> targetBag;
    // The copy routine deciphers the blocks with the password of the
    // storage it runs on: the target's.
    rc = BagWithPassword(password, targetBag);
    CSmartPtr<IStorage> meta;
    if (rc == 0) {
        rc = MakeMeta(targetBag.get(), kAccessReadWrite, target, meta);
    }
    if (rc != 0) {
        return Fail(rc, "target " + target);
    }
    Restore restore;
    restore.meta = meta.get();
    restore.backup = run.backup.get();
    restore.flags = overwrite ? kCopyOverwrite : kCopySkipExisting;
    restore.selected = selected;
    restore.matched.assign(selected.size(), false);
    restore.Walk(String(kBackupRootPath));
    restore.ApplyFolderTimes();
    for (size_t i = 0; i < selected.size(); ++i) {
        if (!restore.matched[i]) {
            restore.Note(api::kFbNotFound, selected[i]);
        }
    }
    if (restore.firstFailure != 0) {
        return FailRun(run, restore.firstFailure, "get " + folder);
    }
    return 0;
}

// Prints the objects below the index node `path`; the first failure.
uint32_t List(IBackupStorage* backup, const String& path) {
    CSmartPtr<IFileSystemEnum> children;
    uint32_t rc = backup->GetLogicalDirEnum(path, &children);
    if (rc != 0) {
        return rc;
    }
    children->Reset();
    uint32_t first = 0;
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        rc = children->GetNext(&child);
        if (rc == api::kFbNoMoreElements) {
            return first;
        }
        if (rc != 0) {
            if (first == 0) {
                first = rc;
            }
            if (rc == api::kFbCorrupted || rc == api::kFbCannotDecode) {
                return first;
            }
            continue;
        }
        const String childPath = child->GetPath();
        // This backup's own record (an increment's unchanged file points to
        // its parent); an entry without a record shows what its object says.
        FILE_INFO info;
        info.path = childPath;
        if (backup->GetFileInfo(&info, kRecordByPath) != 0) {
            info = FILE_INFO();
            child->GetInfo(&info);
            if (childPath.endsWith('/')) {
                info.attributes |= FB_ATTR_DIRECTORY;
            }
        }
        std::printf("0x%03X\t%llu\t%llu\t%llu\t%s\n", info.attributes,
                    static_cast<unsigned long long>(info.dataSize),
                    static_cast<unsigned long long>(info.dataOffset),
                    static_cast<unsigned long long>(info.compressedSize), childPath.c_str());
        if (childPath.endsWith('/')) {
            const uint32_t below = List(backup, childPath);
            if (below != 0 && first == 0) {
                first = below;
            }
        }
    }
}

int Ls(const std::vector<std::string>& args) {
    if (args.empty()) {
        return Usage("ls needs a backup folder");
    }
    std::string password;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password" && i + 1 < args.size()) {
            password = args[++i];
        } else {
            return Usage("unknown argument " + args[i]);
        }
    }
    const std::string folder = Absolute(args[0]);
    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = BagWithPassword(password, bag);
    if (rc != 0) {
        return Fail(rc, "property bag");
    }
    Run run;
    rc = run.OpenBackup(folder, kBackupOpenRead, bag.get());
    if (rc != 0) {
        return FailRun(run, rc, "open " + folder);
    }
    rc = List(run.backup.get(), String(kBackupRootPath));
    std::fflush(stdout);
    return rc == 0 ? 0 : FailRun(run, rc, "ls " + folder);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--cut-after") {
        uint64_t n = 0;
        if (args.size() < 2 || !ParseNumber(args[1], &n) || n == 0) {
            return Usage("--cut-after takes a number of changes above 0");
        }
        orvfb::ArmCut(n);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage("no command");
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "put") {
        return Put(args);
    }
    if (command == "get") {
        return Get(args);
    }
    if (command == "ls") {
        return Ls(args);
    }
    if (command == "backup") {
        return orvfb::BackupCommand(args);
    }
    if (command == "restore") {
        return orvfb::RestoreCommand(args);
    }
    if (command == "info") {
        return orvfb::InfoCommand(args);
    }
    if (command == "delete") {
        return orvfb::DeleteCommand(args);
    }
    if (command == "volpath") {
        return orvfb::VolpathCommand(args);
    }
    return Usage("unknown command " + command);
}
