// Archives as plain folders, for the backup-set run's tests. A set is a
// folder holding "<name>.vfi", a text file: "VFAKE <guid> <container>
// <options> <password>" then one line per archive of the chain, "item
// <guid> <created>". Anything else in a ".vfi" cannot be read. The history
// is the file "history" in the root: "<guid> <job guid> <start>" lines.
// Every state lives in files, so a process under faketime sees the same
// archives as the test that made them. A set folder's time is its mtime,
// stamped from the clock of the process that made it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_backup.h"
#include "orv/acts.h"
#include "stub1/log_file.h"

namespace job_backup_test {

using namespace Stub_JobSupp;

// Collects all that a run prints into one string. Nothing clears it, so text from an earlier run
// in the same test still satisfies Has; a test that loops over cases needs a different expected
// line for each case.
class CaptureLog : public CLogFile {
public:
    CaptureLog() : CLogFile("backup.log", 0, 0, 0) {}
    uint32_t Print(const char* text) override {
        m_text += text;
        return 0;
    }
    uint32_t Print(const char* format, va_list args) override {
        char buffer[4096];
        // Formatted text longer than 4095 characters is cut to fit the buffer, so a search for the
        // end of a very long line would fail.
        std::vsnprintf(buffer, sizeof buffer, format, args);
        m_text += buffer;
        return 0;
    }
    uint32_t Flush(CModelRoot*, int32_t) override { return 0; }
    const std::string& text() const { return m_text; }
    bool Has(const std::string& s) const { return m_text.find(s) != std::string::npos; }

private:
    std::string m_text;
};

// A missing or unreadable file gives an empty string and no error. The history lookup and the guid
// counter rely on that, because neither file exists in a fresh root.
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Sets access and modification time alike, in whole seconds. Adding an entry to a folder moves the
// folder's mtime, so call this after the files inside have been created.
inline void SetTime(const std::string& path, uint64_t t) {
    struct timespec times[2];
    times[0].tv_sec = time_t(t);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A path that cannot be read gives 0, which a caller cannot tell from a true time of 0.
inline uint64_t MTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_mtime) : 0;
}

// Walks depth first, since remove() takes a directory only once it is empty, and does not follow
// symbolic links, so a link goes but its target stays. A missing path is simply ignored, which
// lets tests clear a folder that may not exist yet.
inline void RemoveTree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

// The structure starts zeroed and the path is cut to the size of its field, so the result is
// always terminated.
inline _STUB_FILE_INFO Loc(const std::string& path) {
    _STUB_FILE_INFO f{};
    std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
    return f;
}

// The folders of a directory, sorted.
inline std::vector<std::string> Folders(const std::string& dir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    // A directory that cannot be opened counts as one without entries.
    if (!d) {
        return out;
    }
    while (struct dirent* e = readdir(d.get())) {
        // Skips "." and ".." along with hidden names. Regular files are kept: the clear test
        // expects "notes.txt" among the results.
        if (e->d_name[0] == '.') {
            continue;
        }
        out.push_back(e->d_name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Stands in for the real archives behind the run. The public fields are the controls and counters:
// a test sets the clock, free space or next results before a run and reads the deletions and
// counts after it.
class FakeArchives : public JobBackupArchives {
public:
    explicit FakeArchives(std::string root) : m_root(std::move(root)) {}

    // The job that the fake's backups record in the history.
    std::string jobGuid = "11111111-2222-3333-4444-555555555555";
    // 0: the process clock.
    uint64_t now = 0;
    // The largest value by default, so a run is not short of space unless a test lowers it.
    uint64_t freeSpace = ~uint64_t(0);
    bool objectsMatch = true;
    // Deletions report success and leave the folder (pinned archives).
    bool keepOnDelete = false;
    // Results the next backups (base or increment) give before they write.
    std::deque<uint32_t> nextResults;
    std::vector<std::string> deleted;
    std::vector<std::string> verified;
    int increments = 0;
    int bases = 0;
    uint32_t integrityResult = 0;
    int integrityChecks = 0;

    uint64_t Now() override { return now != 0 ? now : uint64_t(time(nullptr)); }
    uint8_t DiffMethodSetting() override { return 1; }
    void CheckPath(_STUB_FILE_INFO*) override {}
    bool SameDevice(const _STUB_FILE_INFO&, const _STUB_FILE_INFO&) override { return true; }

    // Appends to the output without clearing it, in directory order, and includes hidden names.
    // Returns false only if the folder cannot be opened; an entry that vanishes before lstat is
    // left out. A symbolic link is reported as a non-folder, whatever it points to.
    bool List(const _STUB_FILE_INFO& folder, std::vector<JobBackupDirEntry>* out) override {
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(folder.path), closedir);
        if (!d) {
            return false;
        }
        while (struct dirent* e = readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                continue;
            }
            const std::string p = std::string(folder.path) + "/" + e->d_name;
            struct stat st {};
            if (lstat(p.c_str(), &st) != 0) {
                continue;
            }
            out->push_back({e->d_name, S_ISDIR(st.st_mode), uint64_t(st.st_mtime)});
        }
        return true;
    }

    bool FindIndex(const _STUB_FILE_INFO& folder, std::string* name) override {
        std::vector<JobBackupDirEntry> entries;
        if (!List(folder, &entries)) {
            return false;
        }
        for (const auto& e : entries) {
            // The name must be longer than the suffix, so a file called just ".vfi" is no index.
            // With several candidates the first in directory order wins.
            if (!e.folder && e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".vfi") {
                *name = e.name;
                return true;
            }
        }
        return false;
    }

    bool IsEmptyDir(const _STUB_FILE_INFO& folder) override {
        std::vector<JobBackupDirEntry> entries;
        // A folder that cannot be opened is reported as not empty.
        return List(folder, &entries) && entries.empty();
    }

    uint32_t RemoveDir(const _STUB_FILE_INFO& folder) override {
        // rmdir refuses a folder that still has entries, so this cannot take archives with it.
        return rmdir(folder.path) == 0 ? 0 : api::kEngCannotDeleteFile;
    }

    uint32_t MakeDir(const _STUB_FILE_INFO& folder) override {
        // Creates one level only, so the parent must be there. An existing path counts as success.
        return mkdir(folder.path, 0700) == 0 || errno == EEXIST ? 0 : kArcErrPathNotAvailable;
    }

    // Parses the header line, then the chain. Fields are added to the caller's structure, so it
    // must start out fresh: a second read into the same one would double the chain length.
    uint32_t Read(const _STUB_FILE_INFO& index, const char* password, bool prove, bool withChain,
                  JobBackupArcInfo* info) override {
        std::istringstream in(Slurp(index.path));
        std::string tag;
        std::string pw;
        uint32_t options = 0;
        in >> tag >> info->vdGuid >> info->containerType >> options >> pw;
        // Fails on a wrong tag or on a header with too few fields. The text "not a virtual-drive
        // index", for example, stops here because its first word is "not".
        if (tag != "VFAKE" || !in) {
            return kVdArcErrNotValidForOp;
        }
        info->options = uint16_t(options);
        info->hasRecord = true;
        // The writer puts "-" for no password, because an empty word could not be read back with
        // >>.
        if (pw == "-") {
            pw.clear();
        }
        // The password matters only when proof is asked for and the set has one; a null password
        // then counts as empty. On a mismatch the header fields are already filled in but the
        // chain is not.
        if (prove && !pw.empty() && pw != (password != nullptr ? password : "")) {
            return kArcErrWrongPassword;
        }
        std::string word;
        while (in >> word) {
            JobBackupChainItem item;
            in >> item.vdGuid >> item.creationTime;
            // The chain's archives share one text file, so each item points at the same index.
            item.location = index;
            item.deletable = true;
            // Counted even when the caller does not want the items themselves.
            ++info->chainLength;
            if (withChain) {
                info->chain.push_back(item);
            }
        }
        return 0;
    }

    void Forget(uint64_t) override {}

    uint32_t DeleteChain(const _STUB_FILE_INFO&, const char*, const _STUB_FILE_INFO& folder,
                         CLogFile*) override {
        // Noted before the removal, so an attempt shows up in the list even when keepOnDelete
        // leaves the folder in place.
        deleted.push_back(folder.path);
        if (!keepOnDelete) {
            RemoveTree(folder.path);
        }
        return 0;
    }

    uint64_t ChainSize(const _STUB_FILE_INFO&, const char*) override { return 100ull << 20; }
    uint64_t FreeSpace(const _STUB_FILE_INFO&) override { return freeSpace; }

    uint32_t HistoryOwner(uint64_t vdGuid, std::string* job, uint64_t* start) override {
        std::istringstream in(Slurp(m_root + "/history"));
        uint64_t g = 0;
        std::string j;
        uint64_t s = 0;
        while (in >> g >> j >> s) {
            // The first line with the guid decides; a later line for the same guid has no effect.
            // Job ids must be free of spaces, since the fields are split on whitespace.
            if (g == vdGuid) {
                *job = j;
                *start = s;
                return 0;
            }
        }
        return kJdbErrNotFound;
    }

    uint32_t HistoryAdd(const JobBackupChainItem& item, const char*, const char* job, const void*,
                        uint64_t, std::string* historyGuid) override {
        // Writes a real history line, so a later HistoryOwner call finds the archive again.
        Record(item.vdGuid, job);
        *historyGuid = "added-" + std::to_string(item.vdGuid);
        return 0;
    }

    uint32_t HistoryVerify(const char* job, uint64_t, CLogFile*) override {
        verified.push_back(job);
        return 0;
    }

    bool ObjectsMatch(const void*, size_t, const _STUB_FILE_INFO&, const char*,
                      std::string* why) override {
        if (!objectsMatch) {
            *why = "Backup increment objects have been changed.\n";
        }
        return objectsMatch;
    }

    uint32_t Backup(uint32_t act, void* record, size_t, const char*,
                    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** out, CLogFile*) override {
        // Takes one queued result per call. A nonzero one ends the call before anything is written
        // or counted; a zero is used up and the backup goes ahead, as with an empty queue.
        if (!nextResults.empty()) {
            const uint32_t r = nextResults.front();
            nextResults.pop_front();
            if (r != 0) {
                return r;
            }
        }
        ++bases;
        const auto* rec = static_cast<const uint8_t*>(record);
        // Act 840 keeps the target, name and options at other offsets than the records handled by
        // the second branch. JobRecord writes the latter layout, so the two must be changed
        // together.
        const size_t target = act == 840 ? 14 : 15;
        const size_t nameOff = act == 840 ? 1857 : 1858;
        const size_t opt = act == 840 ? 2449 : 2962;
        const auto* loc = reinterpret_cast<const _STUB_FILE_INFO*>(rec + target);
        const std::string name(reinterpret_cast<const char*>(rec + nameOff));
        const std::string folder = std::string(loc->path) + "/" + name;
        // An existing folder is an error here, so two bases of the same name cannot share a set.
        // Tests move the clock between runs to get distinct names.
        if (mkdir(folder.c_str(), 0700) != 0) {
            return kArcErrPathNotAvailable;
        }
        uint32_t container = 0;
        uint32_t compression = 0;
        std::memcpy(&container, rec + opt, 4);
        std::memcpy(&compression, rec + opt + 124, 4);
        std::string pw(reinterpret_cast<const char*>(rec + opt + 136));
        const uint64_t guid = NewGuid();
        // The low three bits hold the compression and 0x100 marks a password: level 2 with
        // password "pw" gives 0x102, written as 258.
        const uint32_t options = (compression & 7) | (pw.empty() ? 0 : 0x100);
        std::ostringstream text;
        text << "VFAKE " << guid << ' ' << container << ' ' << options << ' '
             << (pw.empty() ? "-" : pw) << "\nitem " << guid << ' ' << Now() << '\n';
        const std::string index = folder + "/" + name + ".vfi";
        Spit(index, text.str());
        // Must follow the write of the index, which would otherwise leave the folder with the real
        // time instead of the fake clock's.
        SetTime(folder, Now());
        Record(guid, jobGuid.c_str());
        Hand(out, index);
        return 0;
    }

    uint32_t BackupIncrement(uint32_t, void* record, size_t, const char*,
                             _VIRTUAL_DRIVES_ARCHIVE_SELECTOR** out, CLogFile*) override {
        if (!nextResults.empty()) {
            const uint32_t r = nextResults.front();
            nextResults.pop_front();
            if (r != 0) {
                return r;
            }
        }
        ++increments;
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR source{};
        // The increment's record begins with a selector that names the index to extend. Copying it
        // out avoids any demand on the record's alignment.
        std::memcpy(&source, record, sizeof source);
        const std::string index = source.location.path;
        const std::string folder = index.substr(0, index.find_last_of('/'));
        // Kept and put back after the append, so that the set's folder time stays that of its
        // base.
        const uint64_t stamp = MTime(folder);
        const uint64_t guid = NewGuid();
        std::ofstream(index, std::ios::app) << "item " << guid << ' ' << Now() << '\n';
        SetTime(folder, stamp);
        Record(guid, jobGuid.c_str());
        Hand(out, index);
        return 0;
    }

    uint32_t CheckIntegrity(const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR&) override {
        ++integrityChecks;
        return integrityResult;
    }

    // A set made by hand: its folder, index and history line.
    std::string MakeSet(const std::string& dir, const std::string& name, uint64_t created,
                        int archives, const std::string& owner, uint32_t container = 7) {
        // Errors are ignored so that several sets can go into one folder. The parent of that
        // folder must already exist.
        mkdir(dir.c_str(), 0700);
        const std::string folder = dir + "/" + name;
        mkdir(folder.c_str(), 0700);
        std::ostringstream text;
        uint64_t first = 0;
        for (int i = 0; i < archives; ++i) {
            const uint64_t g = NewGuid();
            if (i == 0) {
                first = g;
                // The set takes the guid of its first archive. Container 7 and options 0 match
                // what JobRecord sets up by default, so a default job can continue such a set.
                text << "VFAKE " << g << ' ' << container << " 0 -\n";
            }
            // Archives are one second apart: three of them created at 1000 carry the times 1000,
            // 1001 and 1002. An empty owner leaves them without history lines.
            text << "item " << g << ' ' << created + uint64_t(i) << '\n';
            if (!owner.empty()) {
                Record(g, owner.c_str());
            }
        }
        (void)first;
        Spit(folder + "/" + name + ".vfi", text.str());
        SetTime(folder, created);
        return folder;
    }

    // Appends without looking for an existing line. The start time is a constant, as HistoryOwner
    // only has to hand some number back.
    void Record(uint64_t guid, const char* job) {
        std::ofstream(m_root + "/history", std::ios::app)
            << guid << ' ' << job << ' ' << 1000 << '\n';
    }

private:
    // The counter is kept in a file in the root, so a second process on the same root goes on
    // where the first stopped. With no file yet the count goes from 0 to 1 and the first guid is
    // 0x1001, or 4097.
    uint64_t NewGuid() {
        const std::string path = m_root + "/guids";
        uint64_t n = 0;
        std::istringstream(Slurp(path)) >> n;
        ++n;
        Spit(path, std::to_string(n));
        return 0x1000 + n;
    }

    static void Hand(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR** out, const std::string& index) {
        if (out == nullptr) {
            return;
        }
        // The old selector is freed before the new one is stored, so the caller's pointer must be
        // null or come from new. The caller owns the result. A failed backup does not get here and
        // leaves the pointer as it was.
        delete *out;
        *out = new _VIRTUAL_DRIVES_ARCHIVE_SELECTOR();
        std::snprintf((*out)->location.path, sizeof((*out)->location.path), "%s", index.c_str());
    }

    std::string m_root;
};

// A job's act 833 record with its policy, target and name.
struct JobRecord {
    std::vector<uint8_t> raw = std::vector<uint8_t>(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kSize, 0);

    JobRecord(const std::string& target, const std::string& name, uint8_t chain, uint32_t setSize,
              uint8_t retention, uint32_t value, bool policy = true) {
        // Without this flag the chain and retention bytes below are still filled in, which lets a
        // test show that they are ignored.
        if (policy) {
            raw[0] |= 0x40;
        }
        raw[4] = chain;
        // Copied bytewise because the four-byte values sit at odd or unaligned offsets in the
        // packed record.
        std::memcpy(&raw[5], &setSize, 4);
        raw[9] = retention;
        std::memcpy(&raw[10], &value, 4);
        auto* loc = reinterpret_cast<_STUB_FILE_INFO*>(&raw[15]);
        std::snprintf(loc->path, sizeof loc->path, "%s", target.c_str());
        std::snprintf(reinterpret_cast<char*>(&raw[1858]), 80, "%s", name.c_str());
        SetContainer(7);
    }
    void SetContainer(uint32_t type) { std::memcpy(&raw[2962], &type, 4); }
    void SetCompression(uint32_t level) { std::memcpy(&raw[2962 + 124], &level, 4); }
    void SetPassword(const char* pw) {
        // The terminator is part of the 257 bytes, so up to 256 characters fit.
        std::snprintf(reinterpret_cast<char*>(&raw[2962 + 136]), 257, "%s", pw);
    }
    void* data() { return raw.data(); }
};

}  // namespace job_backup_test
