// The merge of an increment into its parent, made so that a power cut at
// any point leaves a chain that reads as before or, after the next chain
// operation finishes it, as merged.
#include "entry/vdarc/vdarcsuppop_chain_merge.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_chain.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/teletype.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "stub1/vhd/drive_address.h"
#include "stub1/vhd/local_image.h"
#include "winfix/vsr_files.h"

namespace VD_ArcSuppOp {
namespace chain {

using Item = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
// Folder in which the merged drives are built. MergeItem makes it inside the folder of the
// parent's drives, and recovery looks for the same name when it finds no record.
constexpr const char kWorkFolder[] = "$arc_tmp_dir";

namespace {

using Loc = _VIRTUAL_DRIVE_LOCATOR;
// Marks an absent position or chain index. The item index must differ from it in a valid record,
// while the child index may equal it.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Holds the parent's former drives from the moment they are set aside until the merged drives,
// links and records are all in place.
constexpr const char kOldFolder[] = "$arc_old_dir";
constexpr const char kRecordName[] = "$arc_merge.rec";
// First line of a record. Decode compares it whole, so a change to the text layout needs a new
// value here, or records left by a cut merge would be read by the wrong rules.
constexpr const char kRecordMagic[] = "orv-vdarc-merge 1";
constexpr uint32_t kOpenWrite = 0x48;
constexpr uint32_t kOpenExisting = 9;

// These are macros so that __LINE__ gives the place of the call. They log and nothing more: the
// caller still has to return its own error code.
#define CH_ERROR(log, ...)                                                                      \
    ::VD_ArcSuppOp::VD_ArcSuppOp_LogErrorAt((log), ::VD_ArcSuppOp::chain::kLogSource, __LINE__, \
                                            true, __VA_ARGS__)
#define CH_FAILED(log, code, ...)                                                              \
    ::VD_ArcSuppOp::VD_ArcSuppOp_LogFailedAt((log), (code), ::VD_ArcSuppOp::chain::kLogSource, \
                                             __LINE__, __VA_ARGS__)

// One password for the whole process, set and wiped by VDArcChainPassword. It is empty when no
// such object is alive, and images are then opened with a password of length zero.
std::string g_password;

// Owns one opened image and destroys it on leaving the scope. A copy would destroy the same image
// twice, so it is handed on by pointer. The scopes below are kept small to close images before
// their files are flushed, moved or opened again.
struct Image {
    ImageRWBlock* image = nullptr;
    ~Image() {
        if (image != nullptr) {
            image->Destroy();
        }
    }
};

Loc FileLocator(const std::string& path) {
    Loc l;
    l.set_u32(Loc::kOffType, 1);
    // At most kFilePathSize - 1 bytes are copied, which keeps the last byte of the path field out
    // of the copy.
    const size_t n = std::min(path.size(), Loc::kFilePathSize - 1);
    std::memcpy(l.raw + Loc::kOffFilePath, path.data(), n);
    return l;
}

// Opens a host path with the current password. The caller's Image owns the result, also when a
// later step fails.
uint32_t OpenImage(const std::string& path, uint32_t flags, Image* out, uint32_t levels = 1) {
    const Loc l = FileLocator(path);
    const uint32_t r = CStubMan::OpenImageRWBlockByLocator(&l, flags, levels, Password(),
                                                           std::strlen(Password()), &out->image);
    // A success code without an image becomes an error, so callers may use out->image after
    // testing the code alone.
    if (r == 0 && out->image == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return r;
}

// The parent path an image names, "" for none.
std::string ParentOf(ImageRWBlock* image) {
    if (image->GetNumberOfParentPaths() == 0) {
        return {};
    }
    const char* p = image->GetParentPath(0);
    return p != nullptr ? p : "";
}

// Returns true when the bytes are written, flushed and the file is closed without error. The file
// is created readable and writable by its owner alone.
bool WriteWhole(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    VD_Arc::VD_Arc_IndexFileStep();
    // A short write counts as a failure, and no attempt is made to write the rest.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // The call stands before "&& ok" so that it runs even after a failed write. The same order
    // below makes sure the descriptor is closed on each path.
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Flushes a file that other code wrote. fsync works on the file, not on the descriptor, so a fresh
// read-only descriptor is enough once the writer has closed its image.
bool FsyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// What a merge must do once its merged drives are complete.
struct MergeRecord {
    std::string base;      // the base's index file
    std::string itemPath;  // the merged item's index file
    // Chain index of the merged item, not its position in the tree. Decode refuses a record in
    // which it is still kNone.
    uint32_t item = kNone;
    // Chain index of the item's child, or kNone when the item is the last in its chain. It is
    // written as 4294967295 in that case and reads back as kNone.
    uint32_t child = kNone;
    // Folder of the parent's drives. The working and old folders are derived from it, and the bare
    // names in the two lists below are relative to it or to them.
    std::string parentFolder;
    std::vector<std::string> oldNames;  // the parent's drive files
    std::vector<std::string> newNames;  // the merged ones in the working folder
    std::vector<std::pair<std::string, std::string>> relinkParent;  // drive, its parent
    std::vector<std::pair<std::string, std::string>> relinkChild;   // child drive, new parent
};

// Tab and newline are the record's separators and are not escaped. A path that holds one would
// split into wrong fields, so MergeItem refuses the merge rather than store it.
bool Clean(const std::string& s) {
    return s.find('\n') == std::string::npos && s.find('\t') == std::string::npos;
}

// Writes one "key, tab, value" line per entry, with a second tab between the two halves of a pair.
// Decode must know each key written here, because it rejects unknown ones.
std::string Encode(const MergeRecord& m) {
    std::ostringstream o;
    o << kRecordMagic << "\n";
    o << "base\t" << m.base << "\n";
    o << "itempath\t" << m.itemPath << "\n";
    o << "item\t" << m.item << "\n";
    o << "child\t" << m.child << "\n";
    o << "parent\t" << m.parentFolder << "\n";
    for (const std::string& n : m.oldNames) {
        o << "old\t" << n << "\n";
    }
    for (const std::string& n : m.newNames) {
        o << "new\t" << n << "\n";
    }
    for (const auto& [d, p] : m.relinkParent) {
        o << "relink\t" << d << "\t" << p << "\n";
    }
    for (const auto& [d, p] : m.relinkChild) {
        o << "clink\t" << d << "\t" << p << "\n";
    }
    // The closing line lets Decode tell a full record from one that stops early.
    o << "end\n";
    return o.str();
}

// Fills m line by line and may leave it partly filled when it returns false, so the caller must
// use it only on success.
bool Decode(const std::string& text, MergeRecord* m) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kRecordMagic) {
        return false;
    }
    bool end = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            end = true;
            break;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            return false;
        }
        const std::string key = line.substr(0, tab);
        const std::string value = line.substr(tab + 1);
        // Splits at the first tab of the value: "D", tab, "P" gives drive D and parent P. With
        // nothing after the tab the parent is empty, which is how a drive without a parent is
        // stored.
        auto pair = [&](std::vector<std::pair<std::string, std::string>>* out) {
            const size_t t = value.find('\t');
            if (t == std::string::npos) {
                return false;
            }
            out->push_back({value.substr(0, t), value.substr(t + 1)});
            return true;
        };
        if (key == "base") {
            m->base = value;
        } else if (key == "itempath") {
            m->itemPath = value;
        } else if (key == "item") {
            m->item = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "child") {
            m->child = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "parent") {
            m->parentFolder = value;
        } else if (key == "old") {
            m->oldNames.push_back(value);
        } else if (key == "new") {
            m->newNames.push_back(value);
        } else if (key == "relink") {
            if (!pair(&m->relinkParent)) {
                return false;
            }
        } else if (key == "clink") {
            if (!pair(&m->relinkChild)) {
                return false;
            }
        } else {
            return false;
        }
    }
    // A text without the end line is refused, and so is one lacking the base, the parent folder or
    // the item. The child and the item path may be missing, since RollForward can work without
    // them.
    return end && !m->base.empty() && !m->parentFolder.empty() && m->item != kNone;
}

// The record goes in whole or not at all: written beside, flushed, renamed.
bool WriteRecord(const std::string& path, const MergeRecord& m) {
    // The temporary name lies in the same folder as the record, so the rename stays within one
    // file system and replaces the name in a single step.
    const std::string temp = path + ".new";
    if (!WriteWhole(temp, Encode(m))) {
        RemoveFile(temp);
        return false;
    }
    // The folder is flushed after the rename, because the new name is an entry of the folder and
    // not part of the file that WriteWhole flushed.
    return Rename(temp, path) && SyncFolder(FolderOf(path));
}

// From the saved record on, every step can run again after a cut.
uint32_t RollForward(CStubMan* manager, VD_Arc::VDArcListItem* base, const MergeRecord& m,
                     const std::string& recordPath, const VD_Arc::VDArcListItem* keep,
                     CLogFile* log) {
    const std::string work = m.parentFolder + "/" + kWorkFolder;
    const std::string old = m.parentFolder + "/" + kOldFolder;
    // A run repeated after a cut may find the folder in place with drives in it. Those are the
    // former drives and must stay, so it is not emptied first.
    if (!IsFolder(old)) {
        VD_Arc::VD_Arc_IndexFileStep();
        if (::mkdir(old.c_str(), 0700) != 0) {
            CH_FAILED(log, api::kEngCannotOpen, "Cannot create folder '%s'",
                      VD_ArcSuppOp_LogSafePath(old.c_str()).c_str());
            return ORV_ERROR(api::kEngCannotOpen);
        }
    }
    // Every old drive goes aside before the first merged one moves in: once
    // one has left the working folder, what lies in the parent is merged.
    bool movedIn = false;
    // Merged drives carry the names of the old ones, so a name in the parent folder does not tell
    // which it is. If p1 has moved in and p2 still lies in the working folder, the missing p1 sets
    // movedIn. It is also set when the cut came during the final cleanup, where p1 would otherwise
    // be taken for an old drive and put aside.
    for (const std::string& n : m.newNames) {
        movedIn = movedIn || !Exists(work + "/" + n);
    }
    for (const std::string& n : m.oldNames) {
        const std::string from = m.parentFolder + "/" + n;
        // The three tests skip what an earlier run did: a merged drive already moved in, this file
        // already aside, or nothing left to move. With p1 aside and p2 not, a repeated run moves
        // just p2.
        if (!movedIn && !Exists(old + "/" + n) && Exists(from) && !Rename(from, old + "/" + n)) {
            CH_FAILED(log, api::kEngFileIo, "Move file '%s' to '%s'",
                      VD_ArcSuppOp_LogSafePath(from.c_str()).c_str(),
                      VD_ArcSuppOp_LogSafePath(old.c_str()).c_str());
            return ORV_ERROR(api::kEngFileIo);
        }
    }
    for (const std::string& n : m.newNames) {
        const std::string from = work + "/" + n;
        const std::string to = m.parentFolder + "/" + n;
        // A name missing from the working folder was moved by an earlier run. The rename would
        // replace a file of that name, which is why the old drives had to be aside before this
        // loop.
        if (Exists(from) && !Rename(from, to)) {
            CH_FAILED(log, api::kEngFileIo, "Move file '%s' to '%s'",
                      VD_ArcSuppOp_LogSafePath(from.c_str()).c_str(),
                      VD_ArcSuppOp_LogSafePath(to.c_str()).c_str());
            return ORV_ERROR(api::kEngFileIo);
        }
    }
    // Asks for the moves to reach the disk before links are written into the drives at their final
    // paths.
    SyncFolder(m.parentFolder);
    for (const auto& [drive, parent] : m.relinkParent) {
        // An empty parent means that the drive was a base and its merged form is a whole image, so
        // there is no link to set.
        if (parent.empty()) {
            continue;
        }
        Image b;
        uint32_t r = OpenImage(drive, kOpenWrite, &b);
        if (r != 0) {
            CH_FAILED(log, r, "Call OpenImageRWBlockByLocator for archive drive '%s'",
                      VD_ArcSuppOp_LogSafePath(drive.c_str()).c_str());
            return r;
        }
        // The link is written just when it differs, so a repeated run leaves a drive alone that is
        // already right.
        if (ParentOf(b.image) != parent) {
            VD_Arc::VD_Arc_IndexFileStep();
            r = b.image->SetParentPath(parent.c_str());
            if (r != 0) {
                CH_FAILED(log, r, "Call SetParentPath '%s' for archive drive '%s'",
                          VD_ArcSuppOp_LogSafePath(parent.c_str()).c_str(),
                          VD_ArcSuppOp_LogSafePath(drive.c_str()).c_str());
                return r;
            }
        }
    }
    // The child's drives named the item's drives as parents. They must point to the merged drives
    // before the item's files are deleted below, or the child would lose what it stands on.
    for (const auto& [drive, parent] : m.relinkChild) {
        Image c;
        uint32_t r = OpenImage(drive, kOpenWrite, &c);
        if (r != 0) {
            CH_FAILED(log, r, "Call OpenImageRWBlockByLocator for archive drive '%s'",
                      VD_ArcSuppOp_LogSafePath(drive.c_str()).c_str());
            return r;
        }
        if (ParentOf(c.image) != parent) {
            VD_Arc::VD_Arc_IndexFileStep();
            r = c.image->SetParentPath(parent.c_str());
            if (r != 0) {
                CH_FAILED(log, r, "Call SetParentPath '%s' for archive drive '%s'",
                          VD_ArcSuppOp_LogSafePath(parent.c_str()).c_str(),
                          VD_ArcSuppOp_LogSafePath(drive.c_str()).c_str());
                return r;
            }
        }
    }
    // Runs while the item's index file still exists, since the item's times are read from its
    // descriptor there.
    if (uint32_t r = MergeRecords(manager, base, m.item, m.child, keep, log); r != 0) {
        return r;
    }
    // The merged item's own files: its drives are in the parent now.
    if (!m.itemPath.empty() && Exists(m.itemPath)) {
        _STUB_FILE_INFO info = HostFile(m.itemPath);
        // Receives the detailed cause. When it stays zero on failure, a general delete error is
        // reported instead, so that a failure never returns zero.
        unsigned error = 0;
        if (!VD_ArcSuppOp_DeleteVDArc(manager, &info, nullptr, nullptr, log, &error)) {
            const uint32_t r = error != 0 ? error : uint32_t(api::kEngCannotDeleteFile);
            CH_FAILED(log, r, "Delete archive '%s'",
                      VD_ArcSuppOp_LogSafePath(m.itemPath.c_str()).c_str());
            return ORV_ERROR(r);
        }
    }
    // The former drives are given up here, after the links and the chain records are in step. Both
    // calls accept a missing folder, so a run cut between them can be repeated.
    if (!RemoveTree(old) || !RemoveTree(work)) {
        CH_FAILED(log, api::kEngCannotDeleteFile, "Delete folder '%s'",
                  VD_ArcSuppOp_LogSafePath(old.c_str()).c_str());
        return ORV_ERROR(api::kEngCannotDeleteFile);
    }
    // The record goes last, because its presence is what makes the next recovery run these steps.
    // Removed earlier, a cut would leave the remaining steps undone with nothing to name them.
    if (!RemoveFile(recordPath)) {
        return ORV_ERROR(api::kEngCannotDeleteFile);
    }
    SyncFolder(FolderOf(recordPath));
    return 0;
}

// Gives an empty text when the file cannot be opened. Decode then rejects it for the missing first
// line.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns an archive descriptor and frees it at the end of the scope. Like Image it must not be
// copied.
struct Descriptor {
    VD_Arc::VDArc* arc = nullptr;
    ~Descriptor() { VD_Arc::VD_Arc_FreeVDArc(arc); }
};

uint32_t ReadDescriptor(CStubMan* manager, const _STUB_FILE_INFO& file, Descriptor* d,
                        CLogFile* log) {
    // Frees what the holder had before, so that one holder can be read into more than once without
    // a leak.
    VD_Arc::VD_Arc_FreeVDArc(d->arc);
    d->arc = nullptr;
    return VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &d->arc, &file, false, log);
}

// Writes the descriptor's new parent or times into its own index file,
// and its entry of the known-archive list.
uint32_t UpdateDescriptor(CStubMan* manager, const _STUB_FILE_INFO& file, Descriptor* d,
                          CLogFile* log) {
    uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &d->arc, &file, true, log);
    if (r != 0) {
        return r;
    }
    // Reached once the index file is written, so the list and the job history do not get values
    // that the file failed to take.
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
    selector.location = file;
    VD_Arc::VD_Arc_VDArcList_AddUpdateItem(manager, true, d->arc, &selector, 0);
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
        d->arc->self.guid, d->arc, d->arc->length, nullptr, 0, nullptr, 0, nullptr, nullptr, false,
        false, Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(manager, nullptr, nullptr));
    return 0;
}

_STUB_FILE_INFO RefLocation(CStubMan* manager, const VD_Arc::VDArcRef& ref,
                            const _STUB_FILE_INFO& baseFile) {
    // Chain number 0 is the base itself, whose location the caller already has. Other members are
    // looked up by their id, with the base's location as an aid.
    if (ref.chainNumber == 0) {
        return baseFile;
    }
    _STUB_FILE_INFO out{};
    VD_ArcSupp::VD_ArcSupp_GetPathInfoFromArcID(manager, &ref.self, &out, &baseFile, true, 3);
    return out;
}

}  // namespace

// The pointer belongs to g_password and stops being valid when a VDArcChainPassword object is made
// or destroyed, so it must not be kept.
const char* Password() {
    return g_password.c_str();
}

// Accepts both kinds of slash: "/a/b.x" gives "/a", "/b.x" gives "/" and "b.x" gives ".". The
// result can thus be opened as a folder in each case.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathOf(const _STUB_FILE_INFO& file) {
    // The length is bounded by the field, so a path that fills it without a closing zero is still
    // read within its limits.
    return std::string(file.path, strnlen(file.path, sizeof file.path));
}

_STUB_FILE_INFO HostFile(const std::string& path) {
    // Starts from all zeros, which leaves isVozdPath at 0 and so marks a host path. The copy stops
    // one byte short of the field to keep a closing zero.
    _STUB_FILE_INFO f{};
    const size_t n = std::min(path.size(), sizeof f.path - 1);
    std::memcpy(f.path, path.data(), n);
    return f;
}

// Uses lstat, so a link counts as present even when its target is gone. Any lstat error reads as
// absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Both paths must lie on one file system, as rename does not copy. This is why the working and old
// folders sit inside the folder of the parent's drives.
bool Rename(const std::string& from, const std::string& to) {
    VD_Arc::VD_Arc_IndexFileStep();
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
    // A missing file counts as removed, which lets cleanup steps run again after a cut.
    if (!Exists(path)) {
        return true;
    }
    VD_Arc::VD_Arc_IndexFileStep();
    return ::unlink(path.c_str()) == 0;
}

// Deletes depth first, stops at the first failure and reports true for a missing path. A call
// after a failure goes on with what is left.
bool RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return true;
    }
    // lstat does not follow links, so a link to a folder is unlinked here and its target keeps its
    // content.
    if (!S_ISDIR(st.st_mode)) {
        return RemoveFile(path);
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    // Names are gathered and the folder closed before anything is deleted. The listing is then not
    // disturbed by the removals, and the recursion does not hold a folder open at each level.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    ::closedir(dir);
    for (const std::string& n : names) {
        if (!RemoveTree(path + "/" + n)) {
            return false;
        }
    }
    VD_Arc::VD_Arc_IndexFileStep();
    return ::rmdir(path.c_str()) == 0;
}

// Flushes the entries of a folder, which is what makes a rename or a new file name in it last
// through a power cut.
bool SyncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Returns bare names, not paths. A folder that cannot be opened gives the same empty list as one
// without a match.
std::vector<std::string> FilesWithPrefix(const std::string& folder, const char* prefix) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return out;
    }
    const size_t n = std::strlen(prefix);
    while (const dirent* e = ::readdir(dir)) {
        // The comparison ignores case. An empty prefix has length 0 and matches each entry, and
        // the test for a regular file then drops folders, "." and "..".
        if (strncasecmp(e->d_name, prefix, n) != 0) {
            continue;
        }
        struct stat st;
        if (::lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back(e->d_name);
        }
    }
    ::closedir(dir);
    // readdir promises no order, so sorting makes the lists in the record repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// The name depends on the folder alone, not on the base's file name. Recovery therefore also
// compares the base path stored inside the record.
std::string MergeRecordPath(const std::string& baseIndex) {
    return FolderOf(baseIndex) + "/" + kRecordName;
}

// Takes the item out of the chain's records in three steps: child, parent, item. In a chain 0, 1,
// 2, 3 where 2 merges into 1, member 3 gets parent 1, member 1 gets the times of 2, and 2 is
// marked deleted. Each write before the last is made just when values differ, so the function can
// run again after a cut.
uint32_t MergeRecords(CStubMan* manager, VD_Arc::VDArcListItem* base, uint32_t itemIndex,
                      uint32_t childIndex, const VD_Arc::VDArcListItem* keep, CLogFile* log) {
    const _STUB_FILE_INFO baseFile = base->selector.location;
    VD_Arc::VDArcRef ref{};
    if (VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, itemIndex, &baseFile, false, nullptr) !=
        0) {
        // Marked deleted already: the records are in step.
        return 0;
    }
    const _STUB_FILE_INFO itemFile = RefLocation(manager, ref, baseFile);
    Descriptor item;
    // The reference's times serve as a fallback when the item's descriptor cannot be read. A
    // failure there does not stop the merge, so it is not logged.
    uint64_t created = ref.created;
    uint64_t duration = ref.duration;
    if (ReadDescriptor(manager, itemFile, &item, nullptr) == 0) {
        created = item.arc->created;
        duration = item.arc->duration;
    }
    const bool pinned = (ref.flags & VD_Arc::kVDRefPinned) != 0;
    // The child now stands on the item's parent.
    if (childIndex != kNone) {
        VD_Arc::VDArcRef child{};
        uint32_t r =
            VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &child, childIndex, &baseFile, false, log);
        // The reference and the descriptor are compared separately. If a cut fell between the two
        // writes, the next run finds this one done and still corrects the other below.
        if (r == 0 && child.parentChainNumber != ref.parentChainNumber) {
            child.parentChainNumber = ref.parentChainNumber;
            child.parent = ref.parent;
            r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &child, childIndex, &baseFile, true,
                                                  log);
        }
        if (r != 0) {
            return r;
        }
        const _STUB_FILE_INFO childFile = RefLocation(manager, child, baseFile);
        Descriptor cd;
        r = ReadDescriptor(manager, childFile, &cd, log);
        if (r == 0 && cd.arc->parentChainNumber != ref.parentChainNumber) {
            cd.arc->parentChainNumber = ref.parentChainNumber;
            cd.arc->parent = ref.parent;
            r = UpdateDescriptor(manager, childFile, &cd, log);
        }
        if (r != 0) {
            return r;
        }
    }
    // The parent takes the item's time, and its pin.
    {
        VD_Arc::VDArcRef parent{};
        uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &parent, ref.parentChainNumber,
                                                       &baseFile, false, log);
        if (r != 0) {
            return r;
        }
        // The pin is added to the parent's flags and not copied over them, so a parent that was
        // pinned stays pinned when the item was not.
        const uint8_t flags = pinned ? uint8_t(parent.flags | VD_Arc::kVDRefPinned) : parent.flags;
        // The parent's drives now hold the state of the item, so they carry the item's time and
        // duration. Equal values skip the write on a repeated run.
        if (parent.flags != flags || parent.created != created || parent.duration != duration) {
            parent.flags = flags;
            parent.created = created;
            parent.duration = duration;
            r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &parent, ref.parentChainNumber,
                                                  &baseFile, true, log);
            if (r != 0) {
                return r;
            }
        }
        const _STUB_FILE_INFO parentFile = RefLocation(manager, parent, baseFile);
        Descriptor pd;
        r = ReadDescriptor(manager, parentFile, &pd, log);
        if (r == 0 && (pd.arc->created != created || pd.arc->duration != duration)) {
            pd.arc->created = created;
            pd.arc->duration = duration;
            r = UpdateDescriptor(manager, parentFile, &pd, log);
        }
        if (r != 0) {
            return r;
        }
    }
    // Last: the item leaves the chain.
    ref.flags = uint8_t((ref.flags & ~VD_Arc::kVDRefPinned) | VD_Arc::kVDRefDeleted);
    // This mark makes a later call return at the top, so it must follow the child and parent
    // updates. Set earlier, a cut would leave them undone and the next run would pass over them.
    if (uint32_t r =
            VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, itemIndex, &baseFile, true, log);
        r != 0) {
        return r;
    }
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
        ref.self.guid, nullptr, 0, &ref, sizeof ref, nullptr, 0, nullptr, nullptr, true, false,
        Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(manager, nullptr, nullptr));
    // Null when the descriptor could not be read above, and there is then nothing to identify the
    // entry by.
    if (item.arc != nullptr) {
        VD_ArcSupp::VD_ArcSupp_ArchiveDB_RemoveVDArc(item.arc);
    }
    // The entry goes unless a caller still holds it.
    if (VD_Arc::VD_Arc_VDArcList_GetItemBy_VDGuid(ref.self.guid, nullptr, nullptr) != keep) {
        VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(ref.self.guid);
    }
    return 0;
}

// Merges one increment into its parent in two phases. First it builds complete merged drives in
// the working folder, leaving the chain as it was, and saves a record of what remains. Then
// RollForward swaps the drives, rewrites links and records and deletes the item. An error in the
// first phase removes the working folder; after the record is saved, recovery goes forward instead
// of back.
uint32_t MergeItem(CStubMan* manager, VD_Arc::VDArcListItem* base,
                   _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, Item* item, VD_Arc::VDArcListItem* entry,
                   CLogFile* log) {
    if (entry == nullptr || entry->descriptor == nullptr) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    // These are positions in tree->items, as opposed to the chain indexes stored in the record
    // further down.
    const uint32_t parentPos = item->u32(Item::kOffParentPosition);
    const uint32_t childPos = item->u32(Item::kOffChildPosition);
    if (parentPos == kNone || parentPos >= tree->count) {
        return ORV_ERROR(api::kEngVDArcCannotMerge);
    }
    _STUB_FILE_INFO itemFile;
    std::memcpy(&itemFile, item->raw + Item::kOffLocation, sizeof itemFile);
    const Item& parentItem = tree->items[parentPos];
    _STUB_FILE_INFO parentFile;
    std::memcpy(&parentFile, parentItem.raw + Item::kOffLocation, sizeof parentFile);
    if (itemFile.isVozdPath != 0 || parentFile.isVozdPath != 0) {
        // The file steps below reach host paths only.
        CH_ERROR(log, "Merge of an archive on a library volume is not possible");
        return ORV_ERROR(api::kEngNotImplemented);
    }
    // 1. The descriptors of the parent and the child.
    Descriptor parent;
    if (uint32_t r = ReadDescriptor(manager, parentFile, &parent, log); r != 0) {
        return r;
    }
    Descriptor child;
    _STUB_FILE_INFO childFile{};
    // Without a child the descriptor stays null and the list C stays empty, which later means that
    // no child links are recorded.
    if (childPos != kNone && childPos < tree->count) {
        std::memcpy(&childFile, tree->items[childPos].raw + Item::kOffLocation, sizeof childFile);
        if (uint32_t r = ReadDescriptor(manager, childFile, &child, log); r != 0) {
            return r;
        }
    }
    // 2. The drives of the item (A), the parent (B) and the child (C).
    std::vector<Loc> a, b, c;
    if (uint32_t r = VD_Arc::VD_Arc_GetVDArcDriveLocators(entry->descriptor, &itemFile, true, &a,
                                                          nullptr, nullptr);
        r != 0) {
        return r;
    }
    if (uint32_t r = VD_Arc::VD_Arc_GetVDArcDriveLocators(parent.arc, &parentFile, true, &b,
                                                          nullptr, nullptr);
        r != 0) {
        return r;
    }
    if (child.arc != nullptr) {
        if (uint32_t r = VD_Arc::VD_Arc_GetVDArcDriveLocators(child.arc, &childFile, true, &c,
                                                              nullptr, nullptr);
            r != 0) {
            return r;
        }
    }
    // An empty list for the parent would leave no folder to work in, as that is taken from its
    // first drive.
    if (a.empty() || b.empty()) {
        return ORV_ERROR(api::kEngVDArcCannotMerge);
    }
    auto pathOf = [](const Loc& l) {
        return std::string(
            reinterpret_cast<const char*>(l.raw + Loc::kOffFilePath),
            strnlen(reinterpret_cast<const char*>(l.raw + Loc::kOffFilePath), Loc::kFilePathSize));
    };
    CStub1Teletype(0, 944u, PathOf(itemFile).c_str());
    // 4. The working folder beside the parent's drives.
    const std::string parentFolder = FolderOf(pathOf(b[0]));
    const std::string itemFolder = FolderOf(PathOf(itemFile));
    if (parentFolder.rfind(itemFolder + "/", 0) == 0) {
        // Removing the item's folder afterwards would take the parent's drives.
        CH_ERROR(log, "Merge selected archive to the parent is not possible");
        return ORV_ERROR(api::kEngVDArcCannotMerge);
    }
    // The added slash in the test above keeps "/a/inc2" from matching "/a/inc", while
    // "/a/inc/base" does match. The same folder for both is allowed.
    const std::string work = parentFolder + "/" + kWorkFolder;
    // A merge that was cut before its record may have left drives here. They are of unknown
    // completeness, so building starts from an empty folder.
    if (!RemoveTree(work)) {
        CH_FAILED(log, api::kEngCannotDeleteFile, "Delete folder '%s'",
                  VD_ArcSuppOp_LogSafePath(work.c_str()).c_str());
        return ORV_ERROR(api::kEngCannotDeleteFile);
    }
    VD_Arc::VD_Arc_IndexFileStep();
    if (::mkdir(work.c_str(), 0700) != 0) {
        CH_FAILED(log, api::kEngCannotOpen, "Cannot create folder '%s'",
                  VD_ArcSuppOp_LogSafePath(work.c_str()).c_str());
        return ORV_ERROR(api::kEngCannotOpen);
    }
    {
        // Hiding the folder is a courtesy to the user. Its result is not tested and the merge goes
        // on without it.
        _STUB_FILE_INFO w = HostFile(work);
        VSR_SetFileAttributes(manager, &w, kVsrAttrHidden);
    }
    // 5. and 6. Each merged drive: a differencing image over A_k that
    // takes B_k's content with A_k's changes.
    MergeRecord m;
    m.base = PathOf(base->selector.location);
    m.itemPath = PathOf(itemFile);
    // Chain indexes are stored rather than positions, because MergeRecords looks members up by
    // index and may run in a later process with no tree at hand.
    m.item = item->u32(Item::kOffIndex);
    m.child = childPos != kNone ? item->u32(Item::kOffChildIndex) : kNone;
    m.parentFolder = parentFolder;
    uint32_t r = 0;
    const size_t pairs = std::min(a.size(), b.size());
    // Drives are paired by position: A_k is merged with B_k, and C_k, if there is one, is linked
    // to the result.
    for (size_t k = 0; k < pairs && r == 0; ++k) {
        const std::string bPath = pathOf(b[k]);
        // The merged drive keeps the file name of B_k. After the move it lies at the path of B_k,
        // so whatever names that path finds the merged content.
        const std::string merged = work + "/" + NameOf(bPath);
        const Loc target = FileLocator(merged);
        // B_k's own parent, which the merged drive keeps.
        std::string bParent;
        _VIRTUAL_DRIVE_BASIC_INFO bBasic;
        uint64_t bBytes = 0;
        {
            Image old;
            // The scope closes B_k before the new image is created and the merge reads through
            // A_k, so no handle from here stays open on it.
            r = OpenImage(bPath, kOpenExisting, &old);
            if (r != 0) {
                CH_FAILED(log, r, "Call OpenImageRWBlockByLocator for archive drive '%s'",
                          VD_ArcSuppOp_LogSafePath(bPath.c_str()).c_str());
                break;
            }
            bParent = ParentOf(old.image);
            old.image->GetInfo(&bBasic);
            bBytes = old.image->GetNumberOfBytes();
        }
        auto create = std::make_unique<_VIRTUAL_DRIVE_INFO>();
        create->set_u32(_VIRTUAL_DRIVE_INFO::kOffActionType, 2);
        std::snprintf(reinterpret_cast<char*>(create->raw + _VIRTUAL_DRIVE_INFO::kOffPassword),
                      _VIRTUAL_DRIVE_INFO::kPasswordSize, "%s", Password());
        std::memcpy(create->raw + _VIRTUAL_DRIVE_INFO::kOffDriveLocation, target.raw,
                    sizeof target);
        if (!bParent.empty()) {
            // A differencing image over A_k that MergeVHD fills with the view
            // of A_k over B_k and sets over B_k's parent.
            create->set_u32(
                _VIRTUAL_DRIVE_INFO::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor,
                entry->descriptor->vdKind);
            create->set_u32(
                _VIRTUAL_DRIVE_INFO::kOffDriveInfo + _VIRTUAL_DRIVE_BASIC_INFO::kOffAttributes,
                entry->descriptor->vdKindWord);
            std::memcpy(create->raw + _VIRTUAL_DRIVE_INFO::kOffParentLocation, a[k].raw,
                        sizeof(Loc));
        } else {
            // B_k is a base: the merged drive is a whole image of B_k's kind
            // (a differencing one cannot be detached from A_k in every
            // format), filled with the same view.
            std::memcpy(create->raw + _VIRTUAL_DRIVE_INFO::kOffDriveInfo, bBasic.raw,
                        sizeof bBasic.raw);
            create->set_u64(_VIRTUAL_DRIVE_INFO::kOffSize, bBytes);
        }
        r = manager->CreateVHD(create->raw, false, nullptr, false, false);
        // Wiped before the result is tested, so the failure path does not leave the password in
        // freed memory. explicit_bzero is used because a plain memset before a free may be dropped
        // by the compiler.
        explicit_bzero(create->raw + _VIRTUAL_DRIVE_INFO::kOffPassword,
                       _VIRTUAL_DRIVE_INFO::kPasswordSize);
        if (r != 0) {
            CH_FAILED(log, r, "Create diff to virtual drive '%s'",
                      VD_ArcSuppOp_LogSafePath(merged.c_str()).c_str());
            break;
        }
        VD_ArcSuppOp_Log(log, "Merging (Safe) file '%s'...\n",
                         VD_ArcSuppOp_LogSafePath(merged.c_str()).c_str());
        // With a parent, the new image is filled by MergeVHD. Without one, the allocated data is
        // copied into the whole image created above.
        if (!bParent.empty()) {
            auto merge = std::make_unique<_VIRTUAL_DRIVE_MERGE_INFO>();
            merge->set_u32(_VIRTUAL_DRIVE_MERGE_INFO::kOffFlags, 0);
            std::snprintf(
                reinterpret_cast<char*>(merge->raw + _VIRTUAL_DRIVE_MERGE_INFO::kOffPassword), 257,
                "%s", Password());
            merge->set_u32(_VIRTUAL_DRIVE_MERGE_INFO::kOffLevel, 2);
            std::memcpy(merge->raw + _VIRTUAL_DRIVE_MERGE_INFO::kOffLocation, target.raw,
                        sizeof target);
            r = manager->MergeVHD(merge->raw, sizeof merge->raw, nullptr);
            explicit_bzero(merge->raw + _VIRTUAL_DRIVE_MERGE_INFO::kOffPassword, 257);
        } else {
            Image view;
            Image into;
            // Opened with two levels, so the view covers A_k over B_k, where the other calls use
            // the default of one. Both images close at the end of this block, before the merged
            // file is flushed below.
            r = OpenImage(pathOf(a[k]), kVdOpenReadOnly, &view, 2);
            if (r == 0) {
                r = OpenImage(merged, 0x40, &into);
            }
            if (r == 0) {
                r = CStubMan::CopyAllocatedData(view.image, into.image);
            }
        }
        if (r != 0) {
            CH_FAILED(log, r, "Merging archive file '%s' to the parent",
                      VD_ArcSuppOp_LogSafePath(merged.c_str()).c_str());
            break;
        }
        if (!Clean(bPath) || !Clean(bParent)) {
            r = ORV_ERROR(api::kEngBadParam);
            break;
        }
        // Stores the path of B_k and not the one in the working folder, since the link is checked
        // after the merged drive has moved there.
        m.relinkParent.push_back({bPath, bParent});
        if (k < c.size()) {
            // Allocated by the call and released with free once it is copied into a string. The
            // child's link is stored as this address text, not as the plain path used for the
            // drive itself.
            char* address = nullptr;
            _STUB_FILE_INFO bFile{};
            std::memcpy(&bFile, b[k].raw + Loc::kOffFile, sizeof bFile);
            r = CreateAddressFromSFI(&bFile, &address);
            if (r != 0 || address == nullptr) {
                CH_FAILED(log, r, "Create address string for drive '%s'",
                          VD_ArcSuppOp_LogSafePath(bPath.c_str()).c_str());
                r = r != 0 ? r : uint32_t(ORV_ERROR(api::kEngBadParam));
                break;
            }
            const std::string text = address;
            std::free(address);
            if (!Clean(pathOf(c[k])) || !Clean(text)) {
                r = ORV_ERROR(api::kEngBadParam);
                break;
            }
            m.relinkChild.push_back({pathOf(c[k]), text});
        }
        // The merged data must be on disk before the record is, because from the record on the old
        // drives are moved away and finally deleted.
        if (!FsyncFile(merged)) {
            r = ORV_ERROR(api::kEngFileIo);
            break;
        }
    }
    if (r == 0) {
        // Only B's files go aside (a drive and the parts of a split one):
        // other members' drives may share the folder.
        for (size_t k = 0; k < pairs; ++k) {
            for (const std::string& n :
                 FilesWithPrefix(parentFolder, NameOf(pathOf(b[k])).c_str())) {
                // Two drive names can match the same file, for instance when one name begins with
                // the other. The file is still listed once.
                if (std::find(m.oldNames.begin(), m.oldNames.end(), n) == m.oldNames.end()) {
                    m.oldNames.push_back(n);
                }
            }
        }
        // The folder was empty before the loop, so its whole content is the merged drives with any
        // extra parts they consist of.
        m.newNames = FilesWithPrefix(work, "");
        for (const std::string& n : m.oldNames) {
            if (!Clean(n)) {
                r = ORV_ERROR(api::kEngBadParam);
            }
        }
        // Flushes the names of the new files, as the loop above flushed just their content.
        SyncFolder(work);
    }
    const std::string recordPath = MergeRecordPath(m.base);
    // This is the turning point: once the record is in place, the merge is completed instead of
    // undone. It is therefore written last, after the drives and their names are flushed.
    if (r == 0 && !WriteRecord(recordPath, m)) {
        RemoveFile(recordPath + ".new");
        CH_FAILED(log, api::kEngFileIo, "Write merge record '%s'",
                  VD_ArcSuppOp_LogSafePath(recordPath.c_str()).c_str());
        r = ORV_ERROR(api::kEngFileIo);
    }
    if (r != 0) {
        // Before the record the parent's drives are untouched.
        RemoveTree(work);
        return r;
    }
    // A failure in here leaves the record and the folders as they are, so that recovery can take
    // up the remaining steps. The entry is passed as the one to keep, because the caller still
    // holds it.
    return RollForward(manager, base, m, recordPath, entry, log);
}

}  // namespace chain

// A null password is stored as an empty one. Objects must not overlap in time: a second would
// replace the value of the first and clear it on its own end.
VDArcChainPassword::VDArcChainPassword(const char* password) {
    chain::g_password = password != nullptr ? password : "";
}

VDArcChainPassword::~VDArcChainPassword() {
    // The characters are overwritten before clear, which by itself resets the length and may leave
    // them in memory.
    explicit_bzero(chain::g_password.data(), chain::g_password.size());
    chain::g_password.clear();
}

// Finishes a merge that has a record, or clears the working folders of one that has none. Returns
// 0 when there is nothing to do, so it can run ahead of any chain operation.
uint32_t VD_ArcSuppOp_RecoverVDArcMerge(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                        CLogFile* log) {
    if (manager == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;  // virtual mode writes nothing
    }
    VD_Arc::VDArcListItem* base = nullptr;
    // An archive whose flags lack the increment bit is itself the base. Otherwise the base is
    // looked up, since the record lies beside the base's index file.
    if (archive->descriptor != nullptr &&
        (archive->descriptor->flags & VD_Arc::kVDArcIncrement) == 0) {
        base = archive;
    } else if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, nullptr, &base, nullptr,
                                                   nullptr, nullptr) != 0 ||
               base == nullptr) {
        return 0;  // the caller's own lookup tells why
    }
    const std::string recordPath = chain::MergeRecordPath(chain::PathOf(base->selector.location));
    if (!chain::Exists(recordPath)) {
        // A merge cut before its record changed nothing but its working
        // folder, which goes now.
        chain::RemoveFile(recordPath + ".new");
        _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree = nullptr;
        if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, base, nullptr, nullptr, &tree, nullptr,
                                                nullptr) == 0 &&
            tree != nullptr) {
            for (uint32_t i = 0; i < tree->count; ++i) {
                _STUB_FILE_INFO f;
                std::memcpy(&f, tree->items[i].raw + chain::Item::kOffLocation, sizeof f);
                // Library volumes are passed over, as MergeItem refuses them and so makes no
                // working folder there.
                if (f.isVozdPath == 0) {
                    chain::RemoveTree(chain::FolderOf(chain::PathOf(f)) + "/" + chain::kWorkFolder);
                }
            }
        }
        // Stays null when the lookup failed early, which free accepts.
        std::free(tree);
        return 0;
    }
    chain::MergeRecord m;
    // A record that does not decode, or that names another base, is reported and left in place.
    // Acting on it could move or delete files of a different chain.
    if (!chain::Decode(chain::ReadAll(recordPath), &m) ||
        m.base != chain::PathOf(base->selector.location)) {
        CH_ERROR(log, "Merge record '%s' is damaged",
                 VD_ArcSuppOp_LogSafePath(recordPath.c_str()).c_str());
        return ORV_ERROR(api::kEngBadArchive);
    }
    VD_ArcSuppOp_Log(log, "Finishing the cut merge of archive item %u\n", m.item);
    // The caller's own entry is passed as the one to keep, so its pointer stays valid even when it
    // is the merged item.
    return chain::RollForward(manager, base, m, recordPath, archive, log);
}

}  // namespace VD_ArcSuppOp
