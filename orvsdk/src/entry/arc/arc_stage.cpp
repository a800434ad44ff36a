// A backup written into a folder beside its target and moved there only
// when whole, and the files an archive is made of on the host.
#include "entry/arc/arc_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

#include "archive/imgref.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/arcdisk.h"

namespace arcstage {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The fixed part of a volume's header; false for a file that is none.
bool FixedHeader(const std::string& path, IMGHDR* h) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool volume =
        ::pread(fd, h, sizeof *h, 0) == ssize_t(sizeof *h) && std::memcmp(h->magic, "VImg", 4) == 0;
    ::close(fd);
    return volume;
}

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string Leaf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The volumes, companions and further split parts of one archive file.
void AddArchive(const std::string& path, std::vector<std::string>* out) {
    IMGHDR first{};
    if (!FixedHeader(path, &first)) {
        return;
    }
    out->push_back(path);
    for (const char* ext : {".vfm", ".vfi", ".vem"}) {
        const std::string companion = ArcReplaceExtension(path, ext);
        if (companion != path && Exists(companion)) {
            out->push_back(companion);
        }
    }
    // Split parts: the extension replaced by a three-digit hexadecimal
    // counter from 1, each taken only when the one before says a next one
    // follows and it is a volume of the same archive: another archive's
    // parts may carry the same names.
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                 ? path + "."
                                 : path.substr(0, dot + 1);
    IMGHDR previous = first;
    for (unsigned n = 1; n <= 0xFFF && (previous.partFlags & IMGHDR::kPartFlagNextRef) != 0; ++n) {
        char counter[8];
        std::snprintf(counter, sizeof counter, "%03x", n);
        const std::string part = stem + counter;
        IMGHDR h{};
        if (part == path || !FixedHeader(part, &h) || h.guid != first.guid) {
            break;
        }
        out->push_back(part);
        previous = h;
    }
}

bool SyncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The names of a folder's plain files.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (name != "." && name != ".." && ::lstat((folder + "/" + name).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode)) {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    return names;
}

// The header of the volume at `path` (fixed part, variable area,
// references and tail), or false.
bool ReadHeader(const std::string& path, std::vector<uint8_t>* header) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    header->resize(IMGHDR::kFixedSize);
    bool read = ::pread(fd, header->data(), header->size(), 0) == ssize_t(header->size());
    IMGHDR h{};
    if (read) {
        std::memcpy(&h, header->data(), sizeof h);
        // A disk archive's header holds its descriptors and one reference
        // per child: far below this.
        read = std::memcmp(h.magic, "VImg", 4) == 0 && h.headerLength >= IMGHDR::kFixedSize &&
               h.headerLength <= (16u << 20) && h.tailLength <= h.headerLength &&
               h.varLength <= h.headerLength;
    }
    if (read) {
        header->resize(h.headerLength);
        read = ::pread(fd, header->data(), header->size(), 0) == ssize_t(header->size());
    }
    ::close(fd);
    return read;
}

// Calls `f` on each reference of a header read by ReadHeader, in place,
// while they lie whole inside the reference area; true when `f` answered
// true for one (it changed it).
bool ForEachRef(std::vector<uint8_t>* header, const std::function<bool(imgref_*)>& f) {
    IMGHDR h{};
    std::memcpy(&h, header->data(), sizeof h);
    size_t at = IMGHDR::kFixedSize + size_t(h.varLength);
    const size_t end = size_t(h.headerLength - h.tailLength);
    bool changed = false;
    for (uint32_t i = 0; i < h.refCount; ++i) {
        uint16_t n = 0;
        if (at + 2 > end) {
            break;
        }
        std::memcpy(&n, header->data() + at, 2);
        if (n < imgref_::kOffTexts || n > end - at) {
            break;
        }
        changed = f(reinterpret_cast<imgref_*>(header->data() + at)) || changed;
        at += n;
    }
    return changed;
}

// Names another file in a reference record, in place: the lead text and
// the index name after the file name are kept, and so is the identifier
// suffix at the record's end when it has one. False, unchanged, when the
// name does not fit.
bool SetRefFile(imgref_* ref, const std::string& name) {
    char* texts = reinterpret_cast<char*>(ref) + imgref_::kOffTexts;
    size_t room = ref->length - imgref_::kOffTexts;
    if (imgRef_GetGUID(ref) != 0) {
        room -= imgref_::kGuidSuffixBack;
    }
    const size_t lead = strnlen(texts, room);
    if (lead >= room) {
        return false;
    }
    const size_t fileAt = lead + 1;
    const size_t file = strnlen(texts + fileAt, room - fileAt);
    if (fileAt + file >= room) {
        return false;
    }
    const size_t restAt = fileAt + file + 1;
    const size_t rest = restAt < room ? strnlen(texts + restAt, room - restAt) : 0;
    const bool hasRest = restAt + rest < room;
    const std::string index(texts + restAt, rest);
    const size_t need = fileAt + name.size() + 1 + (hasRest ? index.size() + 1 : 0);
    if (need > room) {
        return false;
    }
    std::memcpy(texts + fileAt, name.c_str(), name.size() + 1);
    if (hasRest) {
        std::memcpy(texts + fileAt + name.size() + 1, index.c_str(), index.size() + 1);
    }
    std::memset(texts + need, 0, room - need);
    return true;
}

bool WriteHeader(const std::string& path, const std::vector<uint8_t>& header) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::pwrite(fd, header.data(), header.size(), 0) == ssize_t(header.size());
    return ::close(fd) == 0 && written;
}

}  // namespace

std::vector<std::string> ArchiveFiles(const std::string& path, bool children) {
    std::vector<std::string> files;
    AddArchive(path, &files);
    if (files.empty() || !children) {
        return files;
    }
    // The partition and free-space archives its header refers to, found
    // beside it as the engine looks for them first. The header is read from
    // the file: an archive object of the old archive would leave children
    // in the engine's list that point back to it once it is gone.
    std::vector<uint8_t> header;
    if (!ReadHeader(path, &header)) {
        return files;
    }
    ForEachRef(&header, [&](imgref_* ref) {
        const uint8_t kind = ref->kind & imgref_::kKindMask;
        const char* file = imgRef_GetFileName(ref);
        if ((kind == kArcRefPartition || kind == kArcRefFreeSpace) && file != nullptr &&
            *file != '\0') {
            AddArchive(Folder(path) + Leaf(file), &files);
        }
        return false;
    });
    return files;
}

std::vector<std::string> PartitionArchivesOf(const std::string& diskArchive) {
    std::vector<std::string> out;
    std::vector<uint8_t> header;
    if (!ReadHeader(diskArchive, &header)) {
        return out;
    }
    ForEachRef(&header, [&](imgref_* ref) {
        const char* file = imgRef_GetFileName(ref);
        if ((ref->kind & imgref_::kKindMask) == kArcRefPartition && file != nullptr &&
            *file != '\0') {
            const std::string beside = Folder(diskArchive) + Leaf(file);
            out.push_back(Exists(beside) ? beside : std::string(file));
        }
        return false;
    });
    return out;
}

uint32_t RecordRow(CArchive* archive, const std::string& path, CPartition* source) {
    std::unique_ptr<imgref_, decltype(&std::free)> ref(
        CreateEmptyRef3("", path.c_str(), 0, 0, nullptr), &std::free);
    IArchiveRows* rows = ArchiveRows();
    if (archive == nullptr || rows == nullptr || archive->GetImageGUID() == 0) {
        return 0;
    }
    if (ref == nullptr) {
        return api::kEngNoMemory;
    }
    archive->SetArchiveRef(ref.get());
    void* transaction = rows->BeginRows();
    const uint32_t r = rows->RecordArchive(archive, source, archive->GetImageGUID(), 0, 0);
    rows->EndRows(transaction, r == 0);
    return r;
}

namespace {

// A folder of one run: the volumes an archive made through it name it as
// where they were written, and later runs must not write there again.
std::string RunFolder(const std::string& target) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%lx%lx%x", long(now.tv_sec), long(now.tv_nsec),
                  unsigned(::getpid()));
    return target + ".partial" + tail;
}

}  // namespace

StagedBackup::StagedBackup(const std::string& target)
    : m_target(target), m_folder(RunFolder(target)), m_written(m_folder + "/" + Leaf(target)) {}

bool StagedBackup::Prepare() {
    struct stat st {};
    const std::string single = m_target + ".partial";
    if (::lstat(single.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // What an earlier version staged: one file of that name.
        ::unlink(single.c_str());
    }
    // Folders of earlier runs. One still holding its main file is a backup
    // that did not end: removed. One without it was cut while it moved
    // into place: the archive at the target already is that backup and may
    // still read volumes from there, so the rest is moved beside it first.
    const std::string folder = Folder(m_target);
    const std::string prefix = Leaf(single) + ".";
    if (DIR* d = ::opendir(folder.c_str())) {
        std::vector<std::string> earlier;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            struct stat es {};
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                ::lstat((folder + name).c_str(), &es) == 0 && S_ISDIR(es.st_mode)) {
                earlier.push_back(folder + name);
            }
        }
        ::closedir(d);
        for (const std::string& run : earlier) {
            const std::vector<std::string> names = FilesIn(run);
            const bool unfinished =
                std::find(names.begin(), names.end(), Leaf(m_target)) != names.end();
            for (const std::string& name : names) {
                const std::string from = run + "/" + name;
                if (unfinished) {
                    ::unlink(from.c_str());
                } else if (std::rename(from.c_str(), (folder + name).c_str()) != 0) {
                    logprintf("Staged backup: cannot move %s: %s\n", from.c_str(),
                              std::strerror(errno));
                    return false;
                }
            }
            ::rmdir(run.c_str());
        }
        SyncPath(folder, true);
    }
    if (::mkdir(m_folder.c_str(), 0700) != 0) {
        logprintf("Staged backup: cannot make %s: %s\n", m_folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void StagedBackup::Discard() {
    for (const std::string& name : FilesIn(m_folder)) {
        ::unlink((m_folder + "/" + name).c_str());
    }
    ::rmdir(m_folder.c_str());
}

bool StagedBackup::Commit(bool mainFirst, std::vector<std::string>* moved) {
    const std::string folder = Folder(m_target);
    const std::string main = Leaf(m_target);
    std::vector<std::string> companions, rest;
    for (const std::string& name : FilesIn(m_folder)) {
        if (name == main) {
            continue;
        }
        const std::string path = m_folder + "/" + name;
        const bool companion = name == Leaf(ArcReplaceExtension(m_written, ".vfm")) ||
                               name == Leaf(ArcReplaceExtension(m_written, ".vfi")) ||
                               name == Leaf(ArcReplaceExtension(m_written, ".vem"));
        (companion ? companions : rest).push_back(name);
    }
    if (!Exists(m_written)) {
        logprintf("Staged backup: the backup wrote no %s\n", m_written.c_str());
        return false;
    }
    // Whole on the disk before any takes its name.
    std::vector<std::string> order;
    // The main file's map and index follow it: until it moves, nothing of
    // the earlier archive has changed.
    if (!mainFirst) {
        order = rest;
    }
    order.push_back(main);
    order.insert(order.end(), companions.begin(), companions.end());
    if (mainFirst) {
        order.insert(order.end(), rest.begin(), rest.end());
    }
    // References between the staged volumes (a disk archive's to its
    // children and theirs back, a volume's to the next) name the folder
    // they move to: the disk restore opens a child by the name its
    // parent's reference holds. (Signatures cover blocks, not headers.)
    const std::string from = m_folder + "/";
    for (const std::string& name : order) {
        const std::string path = m_folder + "/" + name;
        std::vector<uint8_t> header;
        if (!ReadHeader(path, &header)) {
            continue;
        }
        const bool changed = ForEachRef(&header, [&](imgref_* ref) {
            const char* file = imgRef_GetFileName(ref);
            if (file == nullptr || std::strncmp(file, from.c_str(), from.size()) != 0) {
                return false;
            }
            const std::string moved = folder + (file + from.size());
            return SetRefFile(ref, moved);
        });
        if (changed && !WriteHeader(path, header)) {
            logprintf("Staged backup: cannot write %s\n", path.c_str());
            return false;
        }
    }
    for (const std::string& name : order) {
        if (!SyncPath(m_folder + "/" + name, false)) {
            logprintf("Staged backup: cannot flush %s\n", name.c_str());
            return false;
        }
    }
    moved->clear();
    moved->push_back(m_target);
    for (const std::string& name : order) {
        const std::string from = m_folder + "/" + name;
        const std::string to = folder + name;
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            logprintf("Staged backup: cannot move %s: %s\n", from.c_str(), std::strerror(errno));
            return false;
        }
        if (name != main) {
            moved->push_back(to);
        }
    }
    SyncPath(folder, true);
    ::rmdir(m_folder.c_str());
    // What the earlier archive had beside its name and the new one did not
    // write again; files it found elsewhere may be another copy's.
    const std::set<std::string> now(moved->begin(), moved->end());
    for (const std::string& old : m_old) {
        if (Folder(old) == folder && now.count(old) == 0) {
            ::unlink(old.c_str());
        }
    }
    SyncPath(folder, true);
    return true;
}

}  // namespace arcstage
