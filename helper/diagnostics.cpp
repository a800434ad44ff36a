/*
 * Gathers diagnostic files and tool output in a private work folder, packs the folder as a gzipped
 * tar and copies the archive to a destination opened beforehand. saveDiagnosticArchive drives it:
 * make a DiagnosticWorkspace, run the tasks of diagnosticSources on a global dispatch queue, wait,
 * pack, store. A source or tool that fails is reported on stderr and costs just its own part,
 * while a failure to make the workspace, pack or store ends the save with an errno value. The
 * workspace's destructor deletes folder and archive alike, so the copy has to be complete before
 * it runs.
 */
#include "helper/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "dev/dev.h"
#include "dispatch/dispatch.h"
#include "helper/orv_engine.h"
#include "helper/tool_process.h"
#include "simmac/disk_table.h"
#include "simmac/machine_root.h"

namespace {

using plat::simmac::HostPath;

constexpr size_t kCopyChunk = 0x100000;
// No diagnostic tool may hold the collection up for longer.
constexpr std::chrono::seconds kToolLimit{60};
constexpr std::chrono::seconds kPackLimit{300};

void Report(const char* what, const std::string& path, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", what, path.c_str(), std::strerror(error));
}

// A path that ends in a slash gives an empty name: "/var/log/" yields "", "/var/log" yields "log".
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "rdisk" followed by decimal digits only.
bool IsRawWholeDisk(const std::string& name) {
    // The size test refuses a bare "rdisk", which has no number. "rdisk0" passes, "rdisk0s1" fails
    // at the "s".
    if (name.size() <= 5 || name.compare(0, 5, "rdisk") != 0) {
        return false;
    }
    for (size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

// The entries of the machine's /dev: the simulated Mac keeps no folder of
// nodes, they follow from its disks and their partition tables.
std::vector<std::string> DeviceEntries() {
    std::vector<std::string> names;
    for (uint32_t n : plat::simmac::DiskNumbers()) {
        const std::string disk = "disk" + std::to_string(n);
        names.push_back(disk);
        names.push_back("r" + disk);
        std::string error;
        // A disk that cannot be loaded still counts with its two whole-disk names; it merely adds
        // no slices. Disk 0 with one partition numbered 1 gives disk0, rdisk0, disk0s1 and
        // rdisk0s1.
        if (auto loaded = plat::simmac::LoadDisk(n, &error)) {
            for (const auto& p : loaded->table.partitions) {
                const std::string slice = disk + "s" + std::to_string(p.number);
                names.push_back(slice);
                names.push_back("r" + slice);
            }
        }
    }
    return names;
}

std::optional<std::string> HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r answers 0 with a null result when the user has no entry, so both are tested. The
    // entry's strings lie in the local buffer, hence the copy into a std::string before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// The suffix sets more than the file's extension: with one, RunInto writes the tool's output bare,
// as a format such as XML needs; without one, the output goes to a .log file between a header and
// a footer.
DiagnosticTask Tool(std::string tool, std::vector<std::string> arguments,
                    std::optional<std::string> suffix = std::nullopt) {
    DiagnosticTask t;
    t.kind = DiagnosticTask::kRunTool;
    t.path = std::move(tool);
    t.arguments = std::move(arguments);
    t.suffix = std::move(suffix);
    return t;
}

DiagnosticTask Matching(std::string folder, std::string pattern) {
    DiagnosticTask t;
    t.kind = DiagnosticTask::kCopyMatching;
    t.path = std::move(folder);
    t.pattern = std::move(pattern);
    return t;
}

DiagnosticTask File(std::string path) {
    DiagnosticTask t;
    t.kind = DiagnosticTask::kCopyFile;
    t.path = std::move(path);
    return t;
}

// The stamp ends in a space so that callers can put it straight before their text. When the time
// cannot be had it is empty, and the line goes out without a stamp.
std::string LocalStamp() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    char text[64];
    if (now == time_t(-1) || !::localtime_r(&now, &local) ||
        ::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S ", &local) == 0) {
        return "";
    }
    return text;
}

// write may take less than it was given, so the loop goes on from what is done: if 4 of 10 bytes
// went out, the next call offers the 6 from offset 4. A write of 0 bytes counts as a failure,
// which keeps the loop from spinning.
bool WriteBytes(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool WriteText(int fd, const std::string& text) {
    return WriteBytes(fd, text.data(), text.size());
}

// A file of the work folder: new, private, never through a link.
int CreateOutput(const std::string& path, int extra) {
    // O_EXCL makes a second creation of the same name fail with EEXIST, which is how the first
    // copy of a name survives a later one.
    return ::open(HostPath(path).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra, 0600);
}

void CopyJob(const std::string& source, const std::string& folder) {
    const std::string destination = folder + "/" + BaseName(source);
    std::printf("%s -> %s\n", source.c_str(), destination.c_str());
    // Not through a link, and not blocking on a pipe planted in its place.
    int in = plat::open(HostPath(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        Report("open input", source, errno);
        return;
    }
    // The type is asked of the open descriptor, not of the path, so the file that was checked is
    // the file that gets read. Folders, pipes and devices whose names matched a pattern end here.
    struct stat st {};
    if (plat::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "open input: %s: not a regular file\n", source.c_str());
        plat::close(in);
        return;
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    // Created once the source has proved to be a regular file, so that a refused source leaves no
    // empty file in the folder.
    const int out = CreateOutput(destination, 0);
    if (out < 0) {
        Report("open output", destination, errno);
        plat::close(in);
        return;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    for (;;) {
        const ssize_t n = plat::read(in, buffer.get(), kCopyChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Report("read", source, errno);
            break;
        }
        if (n == 0) {
            break;
        }
        if (!WriteBytes(out, buffer.get(), size_t(n))) {
            Report("write", destination, errno);
            break;
        }
    }
    ::close(out);
    plat::close(in);
}

// One run of a tool into the open output file.
void RunInto(const DiagnosticTask& task, int fd) {
    const bool raw = task.suffix.has_value();
    if (task.path.find('/') == std::string::npos) {
        Report("basename", task.path, EINVAL);
        return;
    }
    const std::string name = BaseName(task.path);
    if (!raw) {
        std::string header = LocalStamp() + "running " + name;
        for (const std::string& a : task.arguments) {
            header += " " + a;
        }
        // The header has to be written before the tool starts, because the tool writes to the same
        // descriptor. For gpt it reads, after the stamp, "running gpt -r show /dev/rdisk0".
        WriteText(fd, header + "\n\n");
    }
    const ToolRun run = runToolInto(task.path, task.arguments, fd, raw, kToolLimit);
    // A tool that could not be started gets no footer: a log section with a header alone tells of
    // that.
    if (run.startError != 0) {
        Report("posix_spawn", task.path, run.startError);
        return;
    }
    if (!raw && !run.output.empty()) {
        // The tool's complaints go where the helper's own do.
        std::fprintf(stderr, "%s", run.output.c_str());
    }
    // Rebuilds the layout of a wait status for the log line: exit code 1 shows as 0x100, death by
    // signal 9 as 0x9.
    const int status = run.exited ? run.exitCode << 8 : run.signal;
    std::fprintf(stderr, "%s stat_loc=0x%x\n", name.c_str(), unsigned(status));
    if (!raw) {
        std::string footer = "\n\n" + LocalStamp() + name + " finished.";
        // The time-out is asked first, so that a tool stopped at the limit is recorded as such and
        // not by the exit or signal that the stopping brought about.
        if (run.timedOut) {
            footer += " stopped after " + std::to_string(kToolLimit.count()) + " seconds.";
        } else if (run.exited) {
            footer += " exit status = " + std::to_string(run.exitCode) + ".";
        } else if (run.signal != 0) {
            footer += " signalled(" + std::to_string(run.signal) + ").";
        }
        WriteText(fd, footer + "\n\n");
    }
}

// The runs that share one output file, one after the other in list order.
void ToolJob(const std::vector<DiagnosticTask>& runs, const std::string& output,
             const std::string& folder) {
    const std::string path = folder + "/" + output;
    // One descriptor serves the runs in turn. With O_APPEND each write lands at the end of the
    // file, whichever process makes it, so header, tool output and footer keep their order.
    const int fd = CreateOutput(path, O_APPEND);
    if (fd < 0) {
        Report("open", path, errno);
        return;
    }
    for (const DiagnosticTask& task : runs) {
        RunInto(task, fd);
    }
    ::close(fd);
}

// Tasks with equal names here share a file: the three diskutil runs all go to diskutil.log, while
// system_profiler with its suffix goes to system_profiler.spx.
std::string OutputName(const DiagnosticTask& task) {
    return BaseName(task.path) + "." + task.suffix.value_or("log");
}

}  // namespace

// The order of the list counts where names meet: runs of one tool appear in their shared log in
// this order, and of two files with the same name the one listed earlier is kept.
std::vector<DiagnosticTask> diagnosticSources() {
    std::vector<DiagnosticTask> list;
    for (const std::string& entry : DeviceEntries()) {
        // Slices and the buffered disk nodes are passed over, so a disk is examined once by each
        // tool, through its raw whole-disk node.
        if (IsRawWholeDisk(entry)) {
            list.push_back(Tool("/usr/sbin/gpt", {"-r", "show", "/dev/" + entry}));
            list.push_back(Tool("/usr/sbin/fdisk", {"/dev/" + entry}));
        }
    }
    list.push_back(Tool("/sbin/dmesg", {}));
    list.push_back(Matching("/var/log", R"(^fsdump_.*\.bin$)"));
    list.push_back(Tool("/usr/sbin/diskutil", {"cs", "list"}));
    list.push_back(Tool("/usr/sbin/diskutil", {"apfs", "list"}));
    list.push_back(Tool(
        "/usr/bin/log",
        {"show", "--predicate", R"(senderImagePath contains "veridan")", "--style", "syslog"}));
    list.push_back(Tool("/usr/bin/csrutil", {"status"}));
    list.push_back(Tool("/usr/sbin/kextstat", {}));
    list.push_back(File("/var/log/kernel.log"));
    // With no "$" at the end, the pattern takes rotated logs too, such as system.log.0.gz.
    list.push_back(Matching("/var/log", R"(^system\.log)"));
    list.push_back(Tool("/usr/sbin/ioreg", {"-l"}));
    list.push_back(Tool("/sbin/mount", {}));
    list.push_back(Tool("/usr/sbin/diskutil", {"list"}));
    list.push_back(Tool("/usr/sbin/system_profiler", {"-xml"}, "spx"));
    // The optional group takes an underscore and at least one more letter, digit or underscore:
    // fdisk.txt and fdisk_disk0.txt match, fdisk-0.txt and fdisk_.txt do not.
    list.push_back(
        Matching("/var/log", R"(^(bioosx|fdisk|pwlog|super|lk)(_[[:alnum:]_]+)?\.txt$)"));
    list.push_back(Matching("/var/log", R"(^(brv|cdb|stubact)(_[[:alnum:]_]+)?\.log$)"));
    list.push_back(Matching("/Library/Logs/DiagnosticReports", R"(^larkspanx-helper_.*\.crash$)"));
    if (const auto home = HomeFolder()) {
        list.push_back(
            Matching(*home + "/Library/Logs/DiagnosticReports", R"(^Larkspan.*\.crash$)"));
        list.push_back(Matching("/Library/Logs/DiagnosticReports", R"(^helper.*\.crash$)"));
        list.push_back(
            Matching("/Library/Logs/DiagnosticReports", R"(^com\.veridan\-software.*\.crash$)"));
    }
    // The work folder lies in this same folder, but its name, logs- and six characters, ends in
    // neither .txt nor .log, and the search does not descend into folders. The collection
    // therefore does not pick up itself.
    list.push_back(Matching(kHelperDataFolder, R"(^.*\.txt$)"));
    list.push_back(Matching(kHelperDataFolder, R"(^.*\.log$)"));
    return list;
}

// Works in two phases. The first walks the tasks on the calling thread, expands the patterns and
// sorts the work by output file name; the second hands one job per name to the queue. Jobs in
// different lists or under different names may overlap, so their log lines can mix.
void runDiagnosticTasks(const std::vector<DiagnosticTask>& tasks, const std::string& folder) {
    std::fprintf(stderr, "running %lu tasks...\n", static_cast<unsigned long>(tasks.size()));
    const plat::dispatch_queue_t queue =
        plat::dispatch_get_global_queue(plat::DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    const plat::dispatch_group_t group = plat::dispatch_group_create();
    // Jobs that make one file run one after the other, in list order (so
    // the first copy of a name is the one kept); all others at once. By
    // file name, in the order of first use.
    std::vector<std::pair<std::string, std::vector<std::string>>> copies;
    std::vector<std::pair<std::string, std::vector<DiagnosticTask>>> outputs;
    // A linear search over a vector of pairs, since a map would put the names in alphabetical
    // order and lose that of first use. The decay turns the const reference passed in into the
    // plain type the vector stores.
    auto add = [](auto& jobs, const std::string& name, auto&& item) {
        auto at = std::find_if(jobs.begin(), jobs.end(),
                               [&](const auto& job) { return job.first == name; });
        if (at == jobs.end()) {
            jobs.emplace_back(name, std::vector<std::decay_t<decltype(item)>>{item});
        } else {
            at->second.push_back(item);
        }
    };
    auto copy = [&](const std::string& source) { add(copies, BaseName(source), source); };
    for (const DiagnosticTask& task : tasks) {
        switch (task.kind) {
            case DiagnosticTask::kCopyFile:
                std::printf("copy item: %s\n", task.path.c_str());
                copy(task.path);
                break;
            case DiagnosticTask::kCopyMatching: {
                std::printf("copy from %s with pattern: %s\n", task.path.c_str(),
                            task.pattern.c_str());
                regex_t pattern;
                // A pattern that does not compile, or a folder that cannot be opened, ends this
                // task alone; the break leaves the switch and the loop goes on to the next task.
                if (::regcomp(&pattern, task.pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
                    Report("regcomp", task.pattern, EINVAL);
                    break;
                }
                DIR* dir = ::opendir(HostPath(task.path).c_str());
                if (!dir) {
                    Report("opendir", task.path, errno);
                    ::regfree(&pattern);
                    break;
                }
                for (;;) {
                    // readdir returns null both at the end of the folder and on an error. Clearing
                    // errno before each call is what tells them apart.
                    errno = 0;
                    const dirent* entry = ::readdir(dir);
                    if (!entry) {
                        if (errno != 0) {
                            Report("readdir", task.path, errno);
                        }
                        break;
                    }
                    if (::regexec(&pattern, entry->d_name, 0, nullptr, 0) == 0) {
                        std::fprintf(stderr, "found %s\n", entry->d_name);
                        copy(task.path + "/" + entry->d_name);
                    }
                }
                ::closedir(dir);
                ::regfree(&pattern);
                break;
            }
            case DiagnosticTask::kRunTool: {
                std::string line = "run " + task.path;
                for (const std::string& a : task.arguments) {
                    line += " " + a;
                }
                std::printf("%s\n", line.c_str());
                add(outputs, OutputName(task), task);
                break;
            }
        }
    }
    // stdout may be buffered and stderr is not, so without the flush the list of tasks could
    // appear after the messages of the jobs it announces.
    std::fflush(stdout);
    for (auto& [name, sources] : copies) {
        // The job takes the list over and has its own copy of the folder's path, so it refers to
        // nothing on this function's stack. The lists are left moved-from and are not read again.
        plat::dispatch_group_async(group, queue, [sources = std::move(sources), folder] {
            for (const std::string& source : sources) {
                CopyJob(source, folder);
            }
        });
    }
    for (auto& [output, runs] : outputs) {
        plat::dispatch_group_async(group, queue, [runs = std::move(runs), output, folder] {
            ToolJob(runs, output, folder);
        });
    }
    // The folder must be complete before the caller packs it. The limit holds per run, not per
    // job: the three diskutil runs, one after the other, may take about 180 seconds together.
    plat::dispatch_group_wait(group, plat::DISPATCH_TIME_FOREVER);
    plat::dispatch_release(group);
    std::fflush(stdout);
}

void collectDiagnostics(const std::string& folder) {
    runDiagnosticTasks(diagnosticSources(), folder);
}

std::optional<std::string> packDiagnosticFolder(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    // Both a parent and a name are needed below: "logs" has no parent and "/a/logs/" no name, so
    // both are refused.
    if (slash == std::string::npos || slash + 1 == folder.size()) {
        Report("basename", folder, ENOENT);
        return std::nullopt;
    }
    // The archive stands beside the folder, not in it, so tar does not meet its own output. For
    // "/a/b" the archive is "/a/b.tar.gz", tar changes to "/a/" and packs "b", and the entries
    // carry no path above "b".
    const std::string archive = folder + ".tar.gz";
    const std::string parent = folder.substr(0, slash + 1);
    // The archive is made here and written by tar through its standard
    // output: tar never opens a path that a link could redirect.
    const int fd = CreateOutput(archive, 0);
    if (fd < 0) {
        Report("open", archive, errno);
        return std::nullopt;
    }
    const ToolRun run = runToolInto(
        "/usr/bin/tar", {"-c", "-z", "-f", "-", "-C", HostPath(parent), BaseName(folder)}, fd,
        false, kPackLimit);
    ::close(fd);
    if (run.startError != 0) {
        Report("posix_spawn", "/usr/bin/tar", run.startError);
    } else {
        if (!run.output.empty()) {
            std::fprintf(stderr, "%s", run.output.c_str());
        }
        const int status = run.exited ? run.exitCode << 8 : run.signal;
        std::fprintf(stderr, "tar status: %d\n", status);
        std::fprintf(stderr, "WIFEXITED()=%d WEXITSTATUS()=%d\n", run.exited ? 1 : 0, run.exitCode);
    }
    // Whatever tar wrote before it failed is removed, so a returned path stands for an archive
    // that tar finished.
    if (!run.succeeded()) {
        ::unlink(HostPath(archive).c_str());
        return std::nullopt;
    }
    return archive;
}

// On failure the reason is left in errno, which the caller reads at once. That is why errno is set
// or restored after remove_all, whose own calls may change it.
std::optional<DiagnosticWorkspace> DiagnosticWorkspace::Make() {
    const std::string data = HostPath(kHelperDataFolder);
    std::error_code ec;
    // Makes the parents alone; the data folder itself is left to mkdir, which gives it mode 0700.
    // An error here is not looked at, as mkdir then fails in its turn.
    std::filesystem::create_directories(std::filesystem::path(data).parent_path(), ec);
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    // Only a folder of the helper's own that no one else may write to.
    struct stat st {};
    if (::lstat(data.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // lstat does not follow a link, so a link to a folder fails S_ISDIR. The mask 022 covers
    // writing by group and others: mode 0755 passes, 0775 leaves 020 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        errno = EPERM;
        return std::nullopt;
    }
    std::string parent = data + "/logs-XXXXXX";
    if (!::mkdtemp(parent.data())) {
        return std::nullopt;
    }
    // mkdtemp has replaced the X's in the host path. What follows the length of the host's data
    // folder, "/logs-" and the six characters, is put behind the Mac path, so both name the same
    // folder.
    const std::string macParent = std::string(kHelperDataFolder) + parent.substr(data.size());
    const time_t now = ::time(nullptr);
    struct tm local {};
    char suffix[64];
    if (now == time_t(-1) || !::localtime_r(&now, &local) ||
        ::strftime(suffix, sizeof suffix, "_%Y-%m-%d-%H%M%S", &local) == 0) {
        std::filesystem::remove_all(parent, ec);
        errno = EINVAL;
        return std::nullopt;
    }
    const std::string folder = macParent + "/larkspan_x" + suffix;
    std::fprintf(stderr, "creating directory: %s\n", folder.c_str());
    if (::mkdir(HostPath(folder).c_str(), 0700) != 0) {
        const int saved = errno;
        std::filesystem::remove_all(parent, ec);
        errno = saved;
        return std::nullopt;
    }
    return DiagnosticWorkspace(macParent, folder);
}

// The moved-from object must end up with an empty parent, which its destructor takes as nothing to
// remove. Were the path to stay behind, destroying the temporary that Make returns from would
// delete the folder still in use.
DiagnosticWorkspace::DiagnosticWorkspace(DiagnosticWorkspace&& other) noexcept
    : m_parent(std::exchange(other.m_parent, {})), m_folder(std::exchange(other.m_folder, {})) {}

DiagnosticWorkspace::~DiagnosticWorkspace() {
    if (m_parent.empty()) {
        return;
    }
    // Links inside are removed, never followed.
    std::error_code ec;
    std::filesystem::remove_all(HostPath(m_parent), ec);
}

// Answers 0 or an errno value; `opened` is emptied first and filled on success alone. The checks
// come before anything is collected, so a destination that will not do is refused without the long
// wait.
int ArchiveDestination::Open(const std::string& path, uid_t user, gid_t group,
                             std::optional<ArchiveDestination>* opened) {
    opened->reset();
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        return EINVAL;
    }
    std::string name = path.substr(slash + 1);
    // The name is later used relative to the open folder, where "." and ".." would mean a folder
    // and not a new file.
    if (name.empty() || name == "." || name == "..") {
        return EINVAL;
    }
    // For "/logs.tar.gz" the slash is at 0 and substr would give an empty path, so the root is
    // named outright.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    // The descriptor is kept for Store: if the path is renamed or replaced while the diagnostics
    // are collected, the archive still goes to the folder that was checked here.
    const int folder =
        ::open(HostPath(parent).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (folder < 0) {
        // A link answers as not a folder: say which it is.
        const int failure = errno;
        return failure == ENOTDIR && ::lstat(HostPath(parent).c_str(), &st) == 0 &&
                       S_ISLNK(st.st_mode)
                   ? ELOOP
                   : failure;
    }
    // The chain stops at the first reason to refuse. A name that exists is one, even as a dangling
    // link, since the look-up does not follow it; ENOENT is the answer wanted and leaves refusal
    // at 0.
    int refusal = 0;
    if (::fstat(folder, &st) != 0) {
        refusal = errno;
    } else if (st.st_uid != user) {
        refusal = EPERM;
    } else if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        refusal = EEXIST;
    } else if (errno != ENOENT) {
        refusal = errno;
    }
    if (refusal != 0) {
        ::close(folder);
        return refusal;
    }
    // From here the object owns the descriptor; the refusals above have to close it themselves.
    opened->emplace(ArchiveDestination(folder, std::move(name), user, group));
    return 0;
}

// The source is left with -1, so the descriptor is closed once, by the object that holds it last.
ArchiveDestination::ArchiveDestination(ArchiveDestination&& other) noexcept
    : m_folder(std::exchange(other.m_folder, -1)),
      m_name(std::move(other.m_name)),
      m_user(other.m_user),
      m_group(other.m_group) {}

ArchiveDestination::~ArchiveDestination() {
    if (m_folder >= 0) {
        ::close(m_folder);
    }
}

int ArchiveDestination::Store(const std::string& archive) const {
    const int in = ::open(HostPath(archive).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    struct stat st {};
    // The folder could have changed hands since it was opened.
    if (::fstat(m_folder, &st) != 0 || st.st_uid != m_user) {
        ::close(in);
        return EPERM;
    }
    // O_EXCL settles it if the name has been taken since Open looked: the call fails with EEXIST
    // and the other file stays as it is.
    const int out = ::openat(m_folder, m_name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        return saved;
    }
    int failure = 0;
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), kCopyChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!WriteBytes(out, buffer.get(), size_t(n))) {
            failure = errno != 0 ? errno : EIO;
            break;
        }
    }
    // The file changes owner after its contents are written, and fsync comes last, so 0 is
    // returned once the system has accepted the data for storage. Each step runs only if those
    // before it succeeded, which keeps the first error as the answer.
    if (failure == 0 && ::fchown(out, m_user, m_group) != 0) {
        failure = errno;
    }
    if (failure == 0 && ::fsync(out) != 0) {
        failure = errno;
    }
    ::close(out);
    ::close(in);
    // Removes the file made above, so a failed save leaves no partial archive under the chosen
    // name and a new attempt does not meet EEXIST.
    if (failure != 0) {
        ::unlinkat(m_folder, m_name.c_str(), 0);
    }
    return failure;
}

// The workspace is a local and goes when the function returns, after Store has made its copy or
// failed. The collection gives no result: the archive holds whatever could be gathered.
// packDiagnosticFolder logs its own failures, so EIO stands for them all.
int saveDiagnosticArchive(const ArchiveDestination& destination) {
    auto workspace = DiagnosticWorkspace::Make();
    if (!workspace) {
        const int saved = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "no work folder: %s\n", std::strerror(saved));
        return saved;
    }
    collectDiagnostics(workspace->folder());
    const auto archive = packDiagnosticFolder(workspace->folder());
    if (!archive) {
        return EIO;
    }
    return destination.Store(*archive);
}
