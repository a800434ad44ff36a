/*
 * Replaces an application bundle with the one inside a signed package, working from the copy of
 * the program that lies in that bundle. Main works out the bundle from its own path and the team
 * from its own signature, waits for the parent process, then hands an InstallRequest to Install.
 * Install checks the package, writes the checked payload into a staging folder, and runs Unpack,
 * HoldsOnlyTheBundle and Swap in that order, so the installed bundle is not touched until the last
 * of them. The steps pass failure up as false with a message in `error`, which Main logs and
 * prints.
 */
#include "patchrunner/patch_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "security/update_package.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat::patchrunner {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be used as
// a folder.
std::string Dirname(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat does not follow links, so a symbolic link to a folder is no directory here. Install and
// HoldsOnlyTheBundle rely on that to refuse a linked bundle.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The depth-first walk reports a folder as FTW_DP once its entries have been visited, so rmdir
// finds it emptied. Links are unlinked themselves, not their targets.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

// The whole tree, links not followed and no other file system entered.
void RemoveTree(const std::string& path) {
    ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Creates the file and never reuses one: O_EXCL makes an existing name, even a dangling link, a
// failure.
bool WriteAll(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so `done` moves on by what was accepted. An
    // interrupted call is repeated; a zero return counts as failure, or the loop could spin.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    // Some file systems report a write error only at close, so its result counts too.
    return ::close(fd) == 0;
}

std::string TarProgram() {
    for (const char* path : {"/usr/bin/tar", "/bin/tar"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// tar by its absolute path, with no shell and an empty environment.
bool Unpack(const std::string& archive, const std::string& into, std::string* error) {
    const std::string tar = TarProgram();
    if (tar.empty()) {
        *error = "no tar to unpack the package with";
        return false;
    }
    std::vector<std::string> args = {tar, "-x", "-z", "--no-same-owner", "-f", archive, "-C", into};
    std::vector<char*> argv;
    for (std::string& a : args) {
        // These pointers lead into the strings of `args`, which must stay unchanged and alive
        // until the spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, tar.c_str(), nullptr, nullptr, argv.data(), envp) != 0) {
        *error = "cannot start tar";
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *error = "lost tar";
            return false;
        }
    }
    // WEXITSTATUS means something only after a normal exit; a tar killed by a signal is a failure
    // as well.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the package's archive does not unpack";
        return false;
    }
    return true;
}

// The unpacked folder must hold the bundle and nothing else.
bool HoldsOnlyTheBundle(const std::string& folder, std::string* error) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) {
        *error = "cannot read the unpacked package";
        return false;
    }
    int count = 0;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        ++count;
        found = found || name == security::kUpdateBundleName;
    }
    ::closedir(d);
    const std::string bundle = folder + "/" + security::kUpdateBundleName;
    // The count catches extra entries, hidden ones included: the bundle plus one stray file gives
    // 2 and is refused.
    if (count != 1 || !found || !IsDirectory(bundle) || !IsDirectory(bundle + "/Contents") ||
        !IsRegular(bundle + "/Contents/Info.plist")) {
        *error = std::string("the package holds no ") + security::kUpdateBundleName + " alone";
        return false;
    }
    return true;
}

// The new bundle in place of the old one in one step; the old one ends up
// where the new one was.
bool Swap(const std::string& fresh, const std::string& bundle, std::string* error) {
    if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(),
                  RENAME_EXCHANGE) == 0) {
        return true;
    }
    // EINVAL and ENOSYS are what an unsupported exchange reports, and only they lead to the
    // fallback. Any other error ends the swap with the old bundle still in place.
    if (errno != EINVAL && errno != ENOSYS) {
        *error = std::string("cannot put the new bundle in place: ") + std::strerror(errno);
        return false;
    }
    // A file system without the exchange: the old one aside, the new one in,
    // and the old one back when that fails.
    const std::string aside = fresh + ".old";
    // rename cannot put a folder over one that has entries, so the old bundle has to leave its
    // path first.
    if (::rename(bundle.c_str(), aside.c_str()) != 0) {
        *error = std::string("cannot move the bundle aside: ") + std::strerror(errno);
        return false;
    }
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
        *error = std::string("cannot put the new bundle in place: ") + std::strerror(errno);
        ::rename(aside.c_str(), bundle.c_str());
        return false;
    }
    ::rename(aside.c_str(), fresh.c_str());
    return true;
}

// The host path of the program a process runs; empty when it is gone.
std::string ProgramOf(pid_t pid) {
    char path[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The application that started PatchRunner ends right after: its files are
// not swapped under it while it still runs (for a minute at most; the
// swap keeps what it has open readable in any case).
void WaitForTheApplication(pid_t parent, const std::string& bundle) {
    const std::string program = ProgramOf(parent);
    // The slash keeps a sibling from matching: for /apps/X.app, a program below /apps/X.app.bak
    // does not count. A parent outside the bundle, such as a shell, or one already gone means no
    // wait.
    if (program.rfind(bundle + "/", 0) != 0) {
        return;
    }
    // When the parent ends, this process gets a new one and getppid changes. 600 rounds of 100 ms
    // make the minute.
    for (int i = 0; i < 600 && ::getppid() == parent; ++i) {
        ::usleep(100 * 1000);
    }
}

// Logging is best effort: a failure here leaves the run's exit status as it was. O_APPEND puts
// each entry at the file's current end.
void Log(const json::Value& entry) {
    if (!simmac::MakeRunDir("")) {
        return;
    }
    const std::string line = json::Write(entry, 0) + "\n";
    const int fd = ::open(simmac::RunPath("patchrunner.log").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

}  // namespace

// The first two refusals leave the package where it is; from the signature check on, every outcome
// deletes it.
int Install(const InstallRequest& request, std::string* error) {
    if (!IsDirectory(request.bundle) || !IsRegular(request.bundle + "/Contents/Info.plist")) {
        *error = "no bundle to update at " + request.bundle;
        return 1;
    }
    // Nobody else may have been able to put or change the file.
    if (!security::IsInPrivateFolder(request.package)) {
        *error = "the package does not lie in a private folder";
        return 1;
    }
    security::UpdatePackageCheck check = security::CheckUpdatePackage(
        request.package, security::UpdateSigningAuthority(), request.team);
    if (!check.ok) {
        security::DeletePackage(request.package);
        *error = check.error;
        return 1;
    }
    // Beside the bundle, so that the swap stays on one file system.
    std::string staging =
        Dirname(request.bundle) + "/." + Basename(request.bundle) + ".update-XXXXXX";
    // mkdtemp writes the chosen name over the X's in `staging`, so the paths below must be built
    // after it.
    if (::mkdtemp(staging.data()) == nullptr) {
        security::DeletePackage(request.package);
        *error = std::string("cannot make a folder beside the bundle: ") + std::strerror(errno);
        return 1;
    }
    const std::string archive = staging + "/payload.tar.gz";
    const std::string unpacked = staging + "/unpacked";
    int result = 1;
    // The payload comes from the check's result, not from a second read of the package, so what is
    // unpacked is what was verified.
    if (!WriteAll(archive, check.payload) || ::mkdir(unpacked.c_str(), 0755) != 0) {
        *error = "cannot write the package's content beside the bundle";
    } else if (Unpack(archive, unpacked, error) && HoldsOnlyTheBundle(unpacked, error) &&
               Swap(unpacked + "/" + security::kUpdateBundleName, request.bundle, error)) {
        result = 0;
    }
    // After a successful swap the old bundle lies in here, so this must not run before Swap is
    // done.
    RemoveTree(staging);
    security::DeletePackage(request.package);
    return result;
}

// For /apps/X.app/Contents/Resources/PatchRunner the three steps up give Resources, Contents and
// then /apps/X.app, which is returned.
std::string BundleOfResource(const std::string& executable) {
    const std::string resources = Dirname(executable);
    const std::string contents = Dirname(resources);
    const std::string bundle = Dirname(contents);
    if (Basename(resources) != "Resources" || Basename(contents) != "Contents" ||
        !Basename(bundle).ends_with(".app")) {
        return "";
    }
    return bundle;
}

int Main(const std::vector<std::string>& arguments) {
    // Taken before any other work, so that WaitForTheApplication can notice a later change of
    // parent.
    const pid_t parent = ::getppid();
    json::Value entry = json::Value::Object();
    json::Value given = json::Value::Array();
    for (size_t i = 1; i < arguments.size(); ++i) {
        given.Append(json::Value::String(arguments[i]));
    }
    entry.Set("arguments", std::move(given));
    // Each return of Main goes through here, so refused runs are logged too. `entry` is held by
    // reference: "bundle" appears only in runs that got far enough to set it.
    auto finish = [&](int status, const std::string& what) {
        entry.Set("status", json::Value::Integer(status));
        entry.Set("result", json::Value::String(what));
        Log(entry);
        std::fprintf(status == 0 ? stdout : stderr, "PatchRunner: %s\n", what.c_str());
        return status;
    };
    // The program's own name is the first element, so a size of 2 means one argument.
    if (arguments.size() != 2 || arguments[1].empty()) {
        return finish(2, "usage: PatchRunner PACKAGE");
    }
    char self[4096];
    // The kernel's link names the running file whatever argv[0] says, so the caller's arguments do
    // not choose the bundle.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return finish(1, "cannot find its own program");
    }
    self[n] = 0;
    InstallRequest request;
    request.package = arguments[1];
    request.bundle = BundleOfResource(self);
    if (request.bundle.empty()) {
        return finish(1, "not in an application bundle's resources");
    }
    entry.Set("bundle", json::Value::String(request.bundle));
    std::optional<std::string> team = security::OwnSigningTeam();
    if (!team) {
        // Unsigned, it has nothing to check a signer against. Only a file
        // in a private folder made for it is the application's to delete.
        if (security::IsInPrivateFolder(request.package)) {
            security::DeletePackage(request.package);
        }
        return finish(1, "PatchRunner is not signed by its maker");
    }
    request.team = *team;
    WaitForTheApplication(parent, request.bundle);
    std::string error;
    const int status = Install(request, &error);
    return finish(status, status == 0 ? "installed" : error);
}

}  // namespace plat::patchrunner
