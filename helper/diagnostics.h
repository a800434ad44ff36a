// The diagnostic archive for a support request: copies of the logs and
// crash reports, one output file per diagnostic tool, gathered into one
// work folder and packed as a gzip-compressed tar archive. Paths here are
// macOS paths of the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct DiagnosticTask {
    enum Kind : uint32_t {
        kCopyFile = 0,      // `path` is a file
        kCopyMatching = 1,  // the files of folder `path` whose names match `pattern`
        kRunTool = 2,       // `path` is a tool run with `arguments` into an output file
    };
    Kind kind = kCopyFile;
    std::string path;
    // An extended regular expression, matched case-sensitively.
    std::string pattern;
    std::vector<std::string> arguments;
    // The output file's suffix. Without one the output is "<tool>.log" and
    // each run in it is framed by a header and a footer; with one the file
    // holds the tool's output (both streams) alone.
    std::optional<std::string> suffix;

    bool operator==(const DiagnosticTask&) const = default;
};

// The tasks, in order: gpt and fdisk of every raw whole-disk node first,
// then the system's tools, logs and crash reports.
std::vector<DiagnosticTask> diagnosticSources();

// Runs the tasks at once on the global queue and returns when all have
// ended. Copies are made only of regular files (a link is never followed)
// and never over an existing file; every file made is private to the
// helper; each tool run is bounded in time. Progress and failures go to
// standard output and standard error.
void runDiagnosticTasks(const std::vector<DiagnosticTask>& tasks, const std::string& folder);

// Fills `folder` from diagnosticSources().
void collectDiagnostics(const std::string& folder);

// Packs `folder` into folder + ".tar.gz" (made here, private to the
// helper, never over an existing file), with the folder's name as the
// archive's one top-level member; the archive's path, or none.
std::optional<std::string> packDiagnosticFolder(const std::string& folder);

// A private place for one collection: `parent` is a fresh folder that only
// the helper may enter, made in the helper's data folder, and `folder` the
// dated work folder inside it. Removed with everything in it when the
// object goes.
class DiagnosticWorkspace {
public:
    // None with errno set when the data folder is not the helper's own or
    // the folders cannot be made.
    static std::optional<DiagnosticWorkspace> Make();
    DiagnosticWorkspace(DiagnosticWorkspace&& other) noexcept;
    DiagnosticWorkspace& operator=(DiagnosticWorkspace&&) = delete;
    DiagnosticWorkspace(const DiagnosticWorkspace&) = delete;
    ~DiagnosticWorkspace();

    const std::string& parent() const { return m_parent; }
    const std::string& folder() const { return m_folder; }

private:
    DiagnosticWorkspace(std::string parent, std::string folder)
        : m_parent(std::move(parent)), m_folder(std::move(folder)) {}
    std::string m_parent;
    std::string m_folder;
};

// Where a user asked for the archive: a folder that is no link and belongs
// to that user, held open, and a name in it that is not taken.
class ArchiveDestination {
public:
    // 0, or the errno of the refusal: EINVAL for a path that is not
    // absolute or names no file, ELOOP for a folder that is a link,
    // ENOENT or ENOTDIR for one that is missing or no folder, EPERM for a folder of someone else,
    // EEXIST for a name that is taken (by a link too).
    static int Open(const std::string& path, uid_t user, gid_t group,
                    std::optional<ArchiveDestination>* opened);
    ArchiveDestination(ArchiveDestination&& other) noexcept;
    ArchiveDestination& operator=(ArchiveDestination&&) = delete;
    ArchiveDestination(const ArchiveDestination&) = delete;
    ~ArchiveDestination();

    // Creates the file (never over another, never through a link), private
    // to the user, with the bytes of the file at the macOS path `archive`,
    // and gives it to the user. 0 or the errno; a failed copy is removed.
    int Store(const std::string& archive) const;

private:
    ArchiveDestination(int folder, std::string name, uid_t user, gid_t group)
        : m_folder(folder), m_name(std::move(name)), m_user(user), m_group(group) {}
    int m_folder = -1;
    std::string m_name;
    uid_t m_user = 0;
    gid_t m_group = 0;
};

// The whole of a save: a private workspace, the collection, the archive,
// its copy to the destination, the workspace removed. 0 or an errno.
int saveDiagnosticArchive(const ArchiveDestination& destination);
