/*
 * Keeps a disk image as a tar archive, plain or gzipped, and turns it into a disk of the simulated
 * machine and back. The host's tar, gzip and cat do the work as children of RunHost, which can
 * feed them a file and collects their messages. Attach checks the image, reserves a disk number in
 * the run state, writes a GPT disk file, unpacks the files into the volume's folder and mounts it.
 * Detach and Settle both end in FinishDetach, which packs a writable volume's folder back into the
 * image before deleting it. The functions here do not take StateLock themselves, so holding it
 * around a run is up to the caller.
 */
#include "tools/disk_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/guid_text.h"
#include "base/utf16.h"
#include "simmac/disk_table.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"
#include "simmac/owned_temp_dir.h"
#include "simmac/run_state.h"
#include "volumes/apfs.h"
#include "volumes/volumes.h"

namespace plat::tools::image {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr char kState[] = "hdiutil.json";
// The largest size ReadInfo accepts, 2^50 bytes. It keeps the sector arithmetic of WriteDisk,
// which multiplies back by 512, far inside a signed 64-bit file offset.
constexpr uint64_t kMaxVolumeBytes = uint64_t(1) << 50;
// The attached disk: the volume at sector 40, 40 sectors after it.
constexpr uint64_t kLeadSectors = 40;
// The backup GPT needs the last 33 sectors, 32 for the entry table and one for the header, so 40
// leaves 7 spare after the volume.
constexpr uint64_t kSlackSectors = 40;
constexpr char kHfsType[] = "48465300-0000-11AA-AA11-00306543ECAC";

// Reads errno at the moment of the call, so a close or unlink placed before it could change the
// message.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A host file for a child's output, removed when closed.
int TempFile() {
    // mkstemp writes the final name over the X's, so the string must be mutable. The file lives on
    // without a name until the last descriptor to it is closed, the child's copies included.
    std::string name = TempBase() + "/simmac-image-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd >= 0) {
        ::unlink(name.c_str());
    }
    return fd;
}

// Rewinds first, because the child wrote through a duplicate of this descriptor and so moved the
// shared offset to the end.
std::string ReadAll(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
    }
    return out;
}

// What a run left behind. `status` is the raw wait status and stays -1 when nothing was waited
// for; `err` also carries RunHost's own message when the child could not be started.
struct Child {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a host program. `feed`, when given, writes its standard input (the
// write end of a pipe) and answers false to stop; `out_fd` takes its
// standard output, else it is collected. Output goes to files so that a
// chatty child never blocks on a full pipe while it is fed.
bool RunHost(const std::vector<std::string>& argv, Child* child,
             const std::function<bool(int fd)>& feed = nullptr, int out_fd = -1) {
    int out = out_fd >= 0 ? -1 : TempFile();
    int err = TempFile();
    int in[2] = {-1, -1};
    // The pipe is made only when there is something to feed. Close-on-exec matters: if the child
    // kept its copy of the write end, it would never see the end of its input.
    if ((out_fd < 0 && out < 0) || err < 0 || (feed && ::pipe2(in, O_CLOEXEC) != 0)) {
        child->err = Errno("cannot start " + argv[0]);
        for (int fd : {out, err}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return false;
    }
    // The pointers lead into the strings of `argv`, which outlive the exec; execvp needs the null
    // at the end.
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Without a feed the child reads /dev/null, so it cannot eat the input meant for this
        // process. dup2 clears close-on-exec on the new descriptors 0, 1 and 2.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(feed ? in[0] : null, 0);
        ::dup2(out_fd >= 0 ? out_fd : out, 1);
        ::dup2(err, 2);
        ::unsetenv("SIMMAC_TOOL");
        ::execvp(args[0], args.data());
        // Descriptor 2 is already the error file here, so a missing program reaches the parent as
        // an ordinary first line of `err`. _exit skips the exit handlers and buffers inherited
        // from the parent.
        std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    bool fed = true;
    // A child that stops reading fails the run by its status, not by a
    // signal to this process.
    ::signal(SIGPIPE, SIG_IGN);
    // The parent drops its read end before feeding; otherwise a child that died early would leave
    // a reader open and a write to a full pipe would block for good. Closing the write end
    // afterwards is the child's end of input, so it must come before waitpid.
    if (pid > 0 && feed) {
        ::close(in[0]);
        fed = feed(in[1]);
        ::close(in[1]);
    } else if (feed) {
        ::close(in[0]);
        ::close(in[1]);
    }
    if (pid > 0) {
        while (::waitpid(pid, &child->status, 0) < 0 && errno == EINTR) {
        }
    }
    // Collected only after the child has been waited for, so the file holds all that the child
    // itself wrote.
    if (out >= 0) {
        child->out = ReadAll(out);
        ::close(out);
    }
    child->err = ReadAll(err);
    ::close(err);
    if (pid < 0) {
        child->err = Errno("cannot start " + argv[0]);
        return false;
    }
    // Success takes all three: the feed ran to its end, the child exited by itself, and with code
    // 0. A child killed by a signal counts as failed.
    return fed && WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0;
}

// Cuts a child's messages to one line: "tar: a\ntar: b" gives "tar: a". Empty text, or text that
// starts with a newline, gives "failed", so a message is never left blank.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "failed" : line;
}

// A pipe may take only part of a chunk, so the rest is offered again from where the write stopped.
// A write of 0 counts as failure, which keeps the loop from spinning.
bool WriteAllFd(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Feeds a file to a child in chunks, telling the progress.
std::function<bool(int)> FeedFile(const std::string& path, const Progress& progress,
                                  std::string* error) {
    // `path` and `progress` are copied into the closure, but `error` is a bare pointer, so the
    // caller's string must outlive the run. False with `error` still empty means the child stopped
    // reading; callers then show the child's own message instead.
    return [=](int to) {
        int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (from < 0) {
            *error = Errno(path);
            return false;
        }
        struct stat st;
        // A failed fstat only costs the progress its total, which is then 0; the copy goes on.
        uint64_t total = ::fstat(from, &st) == 0 ? uint64_t(st.st_size) : 0;
        uint64_t done = 0;
        std::vector<char> buf(256 * 1024);
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(from, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                *error = Errno(path);
                ok = false;
                break;
            }
            if (n == 0) {
                break;
            }
            if (!WriteAllFd(to, buf.data(), size_t(n))) {
                ok = false;  // the child's own message says why
                break;
            }
            done += uint64_t(n);
            if (progress) {
                progress(done, total);
            }
        }
        ::close(from);
        return ok;
    };
}

}  // namespace

const char* FormatName(Format format) {
    return format == Format::kUdzo ? "UDZO" : "UDRW";
}

// Takes exactly the names FormatName gives, so a format written to the state file reads back the
// same. Other spellings, lower case included, give nothing.
std::optional<Format> ParseFormat(const std::string& name) {
    if (name == "UDZO") {
        return Format::kUdzo;
    }
    if (name == "UDRW") {
        return Format::kUdrw;
    }
    return std::nullopt;
}

std::optional<Format> FormatOf(const std::string& host_path, std::string* error) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno(host_path);
        return std::nullopt;
    }
    struct stat st;
    uint8_t head[512] = {};
    // Anything but a regular file ends up as -1 and so matches neither format below.
    ssize_t n =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, head, sizeof head, 0) : -1;
    ::close(fd);
    // The two-byte gzip signature. It says nothing of what is compressed; ReadInfo finds out
    // whether a described volume is inside.
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        return Format::kUdzo;
    }
    // A tar header fills the first 512 bytes and has its magic at offset 257, so a shorter file
    // cannot be one.
    if (n == 512 && std::memcmp(head + 257, "ustar", 5) == 0) {
        return Format::kUdrw;
    }
    *error = host_path + ": not a disk image of the simulated Mac";
    return std::nullopt;
}

std::optional<VolumeInfo> ReadInfo(const std::string& host_path, std::string* error) {
    if (!FormatOf(host_path, error)) {
        return std::nullopt;
    }
    Child c;
    // No --gzip is needed, since GNU tar recognises compression by itself in a file it can seek.
    // Pack stores the description as the first member, and --occurrence=1 lets tar stop there
    // rather than read a large image through.
    if (!RunHost(
            {"tar", "--extract", "--to-stdout", "--file", host_path, "--occurrence=1", kInfoMember},
            &c)) {
        *error = host_path + ": no " + kInfoMember + " in the image (" + FirstLine(c.err) + ")";
        return std::nullopt;
    }
    std::string why;
    auto doc = json::Parse(c.out, &why);
    const Value* name = doc ? simmac::Member(*doc, "name", json::Type::kString) : nullptr;
    const Value* size = doc ? doc->Find("size") : nullptr;
    const Value* used = doc ? doc->Find("used") : nullptr;
    // The name becomes part of a mount path, hence no "/" and no empty name. The size must be from
    // 1 to 2^50; `used` may be absent, but when present must be from 0 to the size. With size
    // 1000, a `used` of 1001 is refused.
    if (!name || name->AsString().empty() || name->AsString().find('/') != std::string::npos ||
        !size || !size->IsInteger() || size->AsInteger() <= 0 ||
        uint64_t(size->AsInteger()) > kMaxVolumeBytes ||
        (used &&
         (!used->IsInteger() || used->AsInteger() < 0 || used->AsInteger() > size->AsInteger()))) {
        *error = host_path + ": " + kInfoMember + " names no volume" +
                 (why.empty() ? "" : " (" + why + ")");
        return std::nullopt;
    }
    VolumeInfo info;
    info.name = name->AsString();
    info.size = uint64_t(size->AsInteger());
    if (used) {
        info.used = uint64_t(used->AsInteger());
    }
    return info;
}

std::string InfoText(const VolumeInfo& info) {
    Value doc = Value::Object();
    doc.Set("name", Value::String(info.name));
    doc.Set("size", Value::Integer(int64_t(info.size)));
    // Left out when unknown rather than written as 0, so that Attach can tell the difference and
    // measure the files.
    if (info.used) {
        doc.Set("used", Value::Integer(int64_t(*info.used)));
    }
    return json::Write(doc, 0) + "\n";
}

bool Unpack(const std::string& host_path, Format format, const std::string& tree,
            const Progress& progress, std::string* error) {
    std::error_code ec;
    fs::create_directories(tree, ec);
    if (ec) {
        *error = tree + ": " + ec.message();
        return false;
    }
    // --anchored has to come before the excludes it governs: only a top-level description is
    // skipped, with or without "./", while a file of that name deeper down is unpacked.
    // --no-same-owner leaves the files to the running user, and --preserve-permissions keeps the
    // umask from trimming their modes.
    std::vector<std::string> argv = {"tar",
                                     "--extract",
                                     "--file",
                                     "-",
                                     "--directory",
                                     tree,
                                     "--no-same-owner",
                                     "--preserve-permissions",
                                     "--anchored",
                                     std::string("--exclude=") + kInfoMember,
                                     std::string("--exclude=./") + kInfoMember};
    // The archive arrives on a pipe, where tar cannot go back after looking at the first bytes, so
    // it has to be told about the compression.
    if (format == Format::kUdzo) {
        argv.push_back("--gzip");
    }
    Child c;
    std::string feed_error;
    // A read error of the image is reported before tar's message, which would merely complain
    // about the input breaking off.
    if (!RunHost(argv, &c, FeedFile(host_path, progress, &feed_error))) {
        *error = host_path + ": " + (feed_error.empty() ? FirstLine(c.err) : feed_error);
        return false;
    }
    return true;
}

bool Pack(const VolumeInfo& info, const std::string& tree, Format format, int level,
          const std::string& host_path, std::string* error) {
    // Owned: a run cut short leaves it to the next one to remove.
    std::string meta_dir = MakeOwnedTempDir(TempBase(), "simmac-volume-");
    if (meta_dir.empty()) {
        *error = Errno("cannot make a temporary folder");
        return false;
    }
    auto cleanup = [&] { RemoveOwnedTempDir(meta_dir); };
    // The volume's top-level names, NUL-separated, taken as they stand.
    std::string names;
    std::vector<std::string> top;
    std::error_code ec;
    // A missing or empty `tree` leaves the list empty, and the image then holds just its
    // description.
    if (fs::is_directory(tree, ec)) {
        for (auto& e : fs::directory_iterator(tree, ec)) {
            top.push_back(e.path().filename().string());
        }
    }
    // A directory is read in no fixed order. Sorting here, and --sort=name for the levels below,
    // gives the members a repeatable order.
    std::sort(top.begin(), top.end());
    for (auto& n : top) {
        names += n;
        names.push_back('\0');
    }
    FILE* f = std::fopen((meta_dir + "/" + kInfoMember).c_str(), "w");
    FILE* l = std::fopen((meta_dir + "/names").c_str(), "w");
    std::string text = InfoText(info);
    bool written = f && l && std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                   std::fwrite(names.data(), 1, names.size(), l) == names.size();
    // Buffered data may fail to reach the disk only at fclose, so its result counts. It stands on
    // the left of && so that the file is closed even after an earlier failure.
    written = (f && std::fclose(f) == 0) && written;
    written = (l && std::fclose(l) == 0) && written;
    if (!written) {
        *error = Errno("cannot write the image's description");
        cleanup();
        return false;
    }
    // Placed next to the target, so the rename stays within one folder and replaces the old image
    // in a single step.
    std::string aside = host_path + ".partial";
    // Order matters: the first --directory applies to the description, which must be the first
    // member, and the second to the names from the list. --null and --verbatim-files-from make tar
    // take a name such as "-x" or one with a newline as a name, not as an option or two lines.
    std::vector<std::string> argv = {"tar",          "--create",
                                     "--file",       aside,
                                     "--format=gnu", "--numeric-owner",
                                     "--owner=0",    "--group=0",
                                     "--sort=name",  "--directory",
                                     meta_dir,       kInfoMember,
                                     "--directory",  tree.empty() ? meta_dir : tree,
                                     "--null",       "--verbatim-files-from",
                                     "--files-from", meta_dir + "/names"};
    if (format == Format::kUdzo) {
        // Position 4 is just after "--file" and its value, so the pair is not split. The level is
        // held to gzip's range: 0 becomes 1 and 12 becomes 9.
        argv.insert(argv.begin() + 4,
                    "--use-compress-program=gzip -" + std::to_string(std::clamp(level, 1, 9)));
    }
    Child c;
    bool ok = RunHost(argv, &c);
    // tar has finished with the description and the list by now, so they go whether it succeeded
    // or not.
    cleanup();
    if (!ok) {
        ::unlink(aside.c_str());
        *error = "cannot write " + host_path + ": " + FirstLine(c.err);
        return false;
    }
    // Until this point the old image is untouched, and a failure before it leaves that image as it
    // was.
    if (::rename(aside.c_str(), host_path.c_str()) != 0) {
        *error = Errno("cannot write " + host_path);
        ::unlink(aside.c_str());
        return false;
    }
    return true;
}

bool Convert(const std::string& from, Format from_format, const std::string& to, Format to_format,
             int level, const Progress& progress, std::string* error) {
    // O_EXCL refuses an existing file, which also means that the unlink after a failure can only
    // hit a file made here.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        *error = Errno(to);
        return false;
    }
    std::vector<std::string> argv;
    // Equal formats are copied byte for byte, and `level` then has no effect; it counts only when
    // compressing.
    if (from_format == to_format) {
        argv = {"cat"};
    } else if (to_format == Format::kUdzo) {
        argv = {"gzip", "-c", "-" + std::to_string(std::clamp(level, 1, 9))};
    } else {
        argv = {"gzip", "-d", "-c"};
    }
    Child c;
    std::string feed_error;
    bool ok = RunHost(argv, &c, FeedFile(from, progress, &feed_error), out);
    // fsync stands first so that it runs in any case, and a write error that shows up only when
    // the data is flushed fails the conversion.
    ok = ::fsync(out) == 0 && ok;
    ::close(out);
    if (!ok) {
        ::unlink(to.c_str());
        *error = feed_error.empty() ? from + ": " + FirstLine(c.err) : feed_error;
        return false;
    }
    return true;
}

namespace {

// What SameTree compares for one path. `target` is filled only for symbolic links and `size` only
// for regular files; folders and other kinds compare by type alone.
struct Entry {
    fs::file_type type;
    std::string target;  // links
    uint64_t size = 0;
};

// A root that does not exist gives an empty listing and success, so a missing folder equals an
// empty one.
bool Listing(const std::string& root, std::map<std::string, Entry>* out, std::string* why) {
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        return true;
    }
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        Entry e;
        // symlink_status looks at the link itself, so a dangling link is listed like any other and
        // not taken for an error.
        e.type = it->symlink_status(ec).type();
        if (e.type == fs::file_type::symlink) {
            e.target = fs::read_symlink(it->path(), ec).string();
        } else if (e.type == fs::file_type::regular) {
            e.size = it->file_size(ec);
        }
        if (ec) {
            break;
        }
        (*out)[fs::relative(it->path(), root, ec).string()] = e;
    }
    if (ec) {
        *why = root + ": " + ec.message();
        return false;
    }
    return true;
}

// Compares in blocks of 65536 bytes. For two files of 70000 bytes the second round reads 4464 from
// both and, being short, ends the loop. A file that cannot be opened counts as different.
bool SameBytes(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (same) {
        size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        // The counts are compared first, so memcmp never looks at bytes that only one of the files
        // delivered.
        same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0 || na < ba.size()) {
            break;
        }
    }
    for (FILE* f : {fa, fb}) {
        if (f) {
            std::fclose(f);
        }
    }
    return same;
}

}  // namespace

// Treats `a` as the expected side: the first pass finds what `b` lacks or has otherwise, the
// second what `b` has too much. Contents are read only when type, target and size already agree.
// Permissions, owners and times are not compared.
bool SameTree(const std::string& a, const std::string& b, std::string* why) {
    std::map<std::string, Entry> la, lb;
    if (!Listing(a, &la, why) || !Listing(b, &lb, why)) {
        return false;
    }
    for (auto& [path, e] : la) {
        auto other = lb.find(path);
        if (other == lb.end()) {
            *why = path + " is missing";
            return false;
        }
        const Entry& o = other->second;
        if (e.type != o.type || e.target != o.target || e.size != o.size ||
            (e.type == fs::file_type::regular && !SameBytes(a + "/" + path, b + "/" + path))) {
            *why = path + " differs";
            return false;
        }
    }
    for (auto& [path, e] : lb) {
        if (!la.count(path)) {
            *why = path + " should not be there";
            return false;
        }
    }
    return true;
}

// Goes to the host path and back. A path that has no macOS counterpart is returned as it came.
std::string Standardize(const std::string& mac_path) {
    auto mac = volumes::MacPathOfHostPath(simmac::HostPath(mac_path));
    return mac ? *mac : mac_path;
}

// --- attachments -------------------------------------------------------

StateLock::StateLock() {
    // The run folder must exist before the lock file can be created in it.
    simmac::MakeRunDir("");
    m_fd = ::open(simmac::RunPath(".hdiutil.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0) {
        // Blocks until another run lets go; a signal merely restarts the wait. The descriptor is
        // close-on-exec because a child that inherited it would keep the lock held after this
        // process closed it.
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

StateLock::~StateLock() {
    // Closing drops the lock. The lock file itself stays for the next run.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

namespace {

std::vector<Attachment> Parse(const Value& doc) {
    std::vector<Attachment> out;
    auto list = simmac::Member(doc, "attached", json::Type::kArray);
    for (size_t i = 0; list && i < list->size(); ++i) {
        const Value& e = (*list)[i];
        auto image = simmac::Member(e, "image", json::Type::kString);
        auto disk = simmac::Member(e, "disk", json::Type::kString);
        auto writable = simmac::Member(e, "writable", json::Type::kBool);
        auto format = simmac::Member(e, "format", json::Type::kString);
        auto f = format ? ParseFormat(format->AsString()) : std::nullopt;
        auto name = disk ? simmac::ParseBsdName(disk->AsString()) : std::nullopt;
        // Only complete entries for a whole disk count: "disk5" passes, "disk5s1" does not. Others
        // are skipped, and since Record writes back what was parsed, they leave the file at the
        // next change. A missing `writable` reads as false.
        if (image && name && name->slice == 0 && f) {
            out.push_back({image->AsString(), name->BsdName(), writable && writable->AsBool(), *f});
        }
    }
    return out;
}

// The reverse of Parse; the keys and the format names of the two must stay the same.
Value ToJson(const Attachment& a) {
    Value e = Value::Object();
    e.Set("image", Value::String(a.image));
    e.Set("disk", Value::String(a.disk));
    e.Set("writable", Value::Bool(a.writable));
    e.Set("format", Value::String(FormatName(a.format)));
    return e;
}

// Reads the list, lets `change` edit it and puts it back as one update. Other keys of the document
// survive, and `change` may set them, as Attach does with "last"; an edit to "attached" in the
// document itself would be overwritten by the list.
bool Record(const std::function<void(std::vector<Attachment>&, Value& doc)>& change,
            std::string* error) {
    return simmac::UpdateRunState(
        kState,
        [&](Value& doc) {
            auto list = Parse(doc);
            change(list, doc);
            Value a = Value::Array();
            for (auto& x : list) {
                a.Append(ToJson(x));
            }
            doc.Set("attached", std::move(a));
            return true;
        },
        error);
}

std::string DiskFile(const std::string& whole, const char* ext) {
    return simmac::DisksPath() + "/" + whole + ext;
}

std::vector<std::string> Ejected() {
    std::vector<std::string> out;
    auto doc = simmac::LoadRunState("diskarb.json", nullptr);
    auto list = doc ? simmac::Member(*doc, "ejected", json::Type::kArray) : nullptr;
    for (size_t i = 0; list && i < list->size(); ++i) {
        if ((*list)[i].IsString()) {
            out.push_back((*list)[i].AsString());
        }
    }
    return out;
}

// Takes the disk away; a read-write image first gets its files back (when
// that fails the image stays attached, so that nothing is lost).
bool FinishDetach(const Attachment& a, bool unmount, std::string* error) {
    const std::string volume = a.Volume();
    // Done first, so that a refused unmount leaves the attachment whole. Settle passes false,
    // since the disk it deals with is already ejected or gone.
    if (unmount && volumes::MountPoint(volume) && !volumes::SetMount(volume, "", error)) {
        return false;
    }
    const std::string tree = volumes::FilesPath(volume);
    const std::string host = simmac::HostPath(a.image);
    struct stat st;
    // An image file that is gone (its folder removed while it was attached)
    // has nothing to get back: the attachment is dropped with its files.
    const bool image_gone = ::lstat(host.c_str(), &st) != 0 && errno == ENOENT;
    // Must come before the removals below, because the folder is the only place that holds changes
    // to the volume. The description is carried over from the existing image. An lstat failure
    // other than "no such file" does not count as gone and goes through here too.
    if (a.writable && !image_gone) {
        std::string why;
        auto info = ReadInfo(host, &why);
        if (!info || !Pack(*info, tree, a.format, 6, host, &why)) {
            *error = "cannot write the volume back into " + a.image + ": " + why;
            return false;
        }
    }
    ::unlink(DiskFile(a.disk, ".img").c_str());
    ::unlink(DiskFile(a.disk, ".json").c_str());
    std::error_code ec;
    fs::remove_all(tree, ec);
    ::unlink((simmac::Root() + "/volumes/." + volume + ".identity").c_str());
    return Record(
        [&](std::vector<Attachment>& list, Value&) {
            // Matching on the disk name is enough, since NextNumber does not hand out a number
            // already in use.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Attachment& x) { return x.disk == a.disk; }),
                       list.end());
        },
        error);
}

// A slice gives the number of its disk, "disk5s1" gives 5. An unreadable name gives 0, which
// cannot raise the maximum in NextNumber.
uint32_t NumberOf(const std::string& bsd) {
    auto n = simmac::ParseBsdName(bsd);
    return n ? n->disk : 0;
}

// One above every disk there is, every APFS container, every disk
// DiskArbitration ejected and every number attached before.
uint32_t NextNumber() {
    // With disks 0 and 1, an APFS container on disk3 and a "last" of 5 the answer is 6, even if
    // disk5 has been detached since.
    uint32_t top = 0;
    for (uint32_t n : simmac::DiskNumbers()) {
        top = std::max(top, n);
    }
    if (auto apfs = volumes::LoadApfs(nullptr)) {
        for (auto& c : apfs->containers) {
            top = std::max(top, NumberOf(c.bsd_name));
        }
    }
    for (auto& e : Ejected()) {
        top = std::max(top, NumberOf(e));
    }
    auto doc = simmac::LoadRunState(kState, nullptr);
    if (auto last = doc ? simmac::Member(*doc, "last", json::Type::kNumber) : nullptr) {
        // The clamp keeps a damaged state file from overflowing the number: the most it can lead
        // to by itself is 2^20 + 1.
        top = std::max(top, uint32_t(std::clamp<int64_t>(last->AsInteger(), 0, 1 << 20)));
    }
    return top + 1;
}

// A GPT disk with one Apple_HFS partition of `sectors` at sector 40.
bool WriteDisk(const std::string& path, uint32_t number, uint64_t sectors, const std::string& name,
               std::string* error) {
    // For a volume of 2048 sectors the disk has 2128: the partition is 40 to 2087, the backup
    // table 2095 to 2126 and the backup header 2127.
    const uint64_t total = kLeadSectors + sectors + kSlackSectors;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = Errno(path);
        return false;
    }
    std::vector<uint8_t> mbr(512, 0);
    // The protective MBR: one record at offset 446, of type 0xEE, covering the disk from sector 1
    // so that tools unaware of GPT see it as taken.
    uint8_t* p = mbr.data() + 446;
    p[1] = 0x00, p[2] = 0x02, p[3] = 0x00, p[4] = 0xEE, p[5] = p[6] = p[7] = 0xFF;
    base::StoreLe32(p + 8, 1);
    // The field has 32 bits, so a larger disk is given as 0xFFFFFFFF.
    base::StoreLe32(p + 12, uint32_t(std::min<uint64_t>(total - 1, 0xFFFFFFFF)));
    mbr[510] = 0x55, mbr[511] = 0xAA;

    // 128 entries of 128 bytes make 16384 bytes, or 32 sectors. Only the first is filled.
    std::vector<uint8_t> entries(128 * 128, 0);
    base::Guid type{}, unique{}, disk{};
    base::ParseGuid(kHfsType, &type);
    char text[64];
    // The identifiers are derived from the disk number, so the same number gives the same ones
    // again; the first group tells the partition's from the disk's.
    std::snprintf(text, sizeof text, "5E1A1D00-0000-4000-8000-%012X", number);
    base::ParseGuid(text, &unique);
    std::snprintf(text, sizeof text, "5E1A1D01-0000-4000-8000-%012X", number);
    base::ParseGuid(text, &disk);
    base::StoreGuid(entries.data(), type);
    base::StoreGuid(entries.data() + 16, unique);
    base::StoreLe64(entries.data() + 32, kLeadSectors);
    // The last sector is inclusive, hence the -1.
    base::StoreLe64(entries.data() + 40, kLeadSectors + sectors - 1);
    size_t units = 0;
    // The partition name has room for 36 UTF-16 units from offset 56 to the end of the entry. A
    // longer name is cut, and invalid UTF-8 ends it.
    for (size_t i = 0; i < name.size() && units < 36;) {
        char32_t cp = 0;
        int n = base::DecodeUtf8(reinterpret_cast<const uint8_t*>(name.data()) + i, name.size() - i,
                                 &cp);
        if (n <= 0) {
            break;
        }
        uint16_t u[2];
        int w = base::EncodeUtf16(cp, u);
        // Checked for the whole character, so a surrogate pair is not split: with 35 units used, a
        // character that needs 2 is dropped.
        if (w <= 0 || units + size_t(w) > 36) {
            break;
        }
        for (int k = 0; k < w; ++k) {
            base::StoreLe16(entries.data() + 56 + 2 * units++, u[k]);
        }
        i += size_t(n);
    }
    // Covers the whole table, empty entries too, and serves both headers, so the entries must be
    // complete by now.
    const uint32_t entries_crc = base::Crc32(0, entries.data(), entries.size());
    // Both headers differ only in their own sector, the other's sector, where their table starts,
    // and so in their checksum.
    auto header = [&](uint64_t self, uint64_t other, uint64_t table) {
        std::vector<uint8_t> h(512, 0);
        std::memcpy(h.data(), "EFI PART", 8);
        base::StoreLe32(h.data() + 8, 0x00010000);
        base::StoreLe32(h.data() + 12, 92);
        base::StoreLe64(h.data() + 24, self);
        base::StoreLe64(h.data() + 32, other);
        base::StoreLe64(h.data() + 40, 34);
        base::StoreLe64(h.data() + 48, total - 34);
        base::StoreGuid(h.data() + 56, disk);
        base::StoreLe64(h.data() + 72, table);
        base::StoreLe32(h.data() + 80, 128);
        base::StoreLe32(h.data() + 84, 128);
        base::StoreLe32(h.data() + 88, entries_crc);
        // Has to be the last field stored: the checksum covers all 92 bytes of the header, with
        // its own field still zero.
        base::StoreLe32(h.data() + 16, base::Crc32(0, h.data(), 92));
        return h;
    };
    auto primary = header(1, total - 1, 2);
    auto backup = header(total - 1, 1, total - 33);
    // ftruncate gives the file its full length without writing the middle, which reads as zeros.
    // The volume's files are not put in it; they live in the folder that Unpack fills.
    bool ok = ::ftruncate(fd, off_t(total * 512)) == 0 && ::pwrite(fd, mbr.data(), 512, 0) == 512 &&
              ::pwrite(fd, primary.data(), 512, 512) == 512 &&
              ::pwrite(fd, entries.data(), entries.size(), 1024) == ssize_t(entries.size()) &&
              ::pwrite(fd, entries.data(), entries.size(), off_t((total - 33) * 512)) ==
                  ssize_t(entries.size()) &&
              ::pwrite(fd, backup.data(), 512, off_t((total - 1) * 512)) == 512;
    if (!ok) {
        *error = Errno(path);
    }
    // Closes even after a failure. A half-written file is left for the caller, whose undo removes
    // it.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// Adds up regular files in whole blocks of 4096: 1 byte counts as 4096, 4097 as 8192, an empty
// file as 0. Folders and links add nothing, and an error ends the walk with the sum so far.
uint64_t TreeBytes(const std::string& tree) {
    uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->symlink_status(ec).type() == fs::file_type::regular) {
            bytes += (it->file_size(ec) + 4095) / 4096 * 4096;
        }
    }
    return bytes;
}

}  // namespace

bool Settle(std::string* error) {
    auto doc = simmac::LoadRunState(kState, error);
    if (!doc) {
        return false;
    }
    auto ejected = Ejected();
    bool ok = true;
    // Walks a parsed copy, so FinishDetach can take entries out of the state file during the loop.
    for (auto& a : Parse(*doc)) {
        struct stat st;
        bool gone = std::find(ejected.begin(), ejected.end(), a.disk) != ejected.end() ||
                    ::stat(DiskFile(a.disk, ".img").c_str(), &st) != 0;
        std::string why;
        if (gone && !FinishDetach(a, false, &why)) {
            // The others are finished all the same; this one stays attached.
            *error += (error->empty() ? "" : "; ") + why;
            ok = false;
        }
    }
    return ok;
}

std::vector<Attachment> Attachments() {
    auto doc = simmac::LoadRunState(kState, nullptr);
    return doc ? Parse(*doc) : std::vector<Attachment>{};
}

// Compares standardized paths on both sides, so another spelling of an attached image's path still
// finds it.
std::optional<Attachment> FindAttachment(const std::string& mac_image) {
    const std::string path = Standardize(mac_image);
    for (auto& a : Attachments()) {
        if (a.image == path) {
            return a;
        }
    }
    return std::nullopt;
}

std::optional<Attachment> Attach(const std::string& mac_image, std::optional<bool> writable,
                                 std::string* error) {
    if (mac_image.empty() || mac_image[0] != '/') {
        *error = mac_image + ": not an absolute path";
        return std::nullopt;
    }
    // An image already attached is handed back as it is; the `writable` asked for is not looked
    // at.
    if (auto a = FindAttachment(mac_image)) {
        return a;
    }
    Attachment a;
    a.image = Standardize(mac_image);
    const std::string host = simmac::HostPath(a.image);
    auto format = FormatOf(host, error);
    auto info = format ? ReadInfo(host, error) : std::nullopt;
    if (!info) {
        return std::nullopt;
    }
    a.format = *format;
    // With no wish given, UDRW is attached read-write and UDZO read-only. Asking for a read-write
    // UDZO is an error.
    a.writable = writable.value_or(a.format == Format::kUdrw);
    if (a.writable && a.format == Format::kUdzo) {
        *error = "a compressed image is read-only";
        return std::nullopt;
    }
    // Asked now, because the changes are written back only at detach, when it would be late to
    // learn that the image is read-only.
    if (a.writable && ::access(host.c_str(), W_OK) != 0) {
        *error = Errno(a.image);
        return std::nullopt;
    }
    // The machine's mounts are written down before the new disk appears,
    // so that the disk is not taken for one the machine booted with.
    if (!simmac::HasRunState("mounts.json")) {
        auto mounts = volumes::Mounts(error);
        if (!mounts) {
            return std::nullopt;
        }
        // Sets the first mount to the path it already has, just to get the table written. An empty
        // table writes nothing.
        if (!mounts->empty() &&
            !volumes::SetMount(mounts->front().bsd_name, mounts->front().path, error)) {
            return std::nullopt;
        }
    }
    const uint32_t number = NextNumber();
    a.disk = "disk" + std::to_string(number);
    // From here on the entry is in the state file, so a later failure has to go through `undo`.
    // That takes the entry out again but leaves "last" raised, so the number is not used twice.
    if (!Record(
            [&](std::vector<Attachment>& list, Value& doc) {
                list.push_back(a);
                doc.Set("last", Value::Integer(number));
            },
            error)) {
        return std::nullopt;
    }
    const std::string tree = volumes::FilesPath(a.Volume());
    auto undo = [&] {
        ::unlink(DiskFile(a.disk, ".img").c_str());
        ::unlink(DiskFile(a.disk, ".json").c_str());
        std::error_code ec;
        fs::remove_all(tree, ec);
        // A separate string, so that a failure here does not replace the message of the error that
        // led to the undo.
        std::string ignored;
        Record(
            [&](std::vector<Attachment>& list, Value&) {
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const Attachment& x) { return x.disk == a.disk; }),
                           list.end());
            },
            &ignored);
    };
    std::error_code ec;
    // Leftovers of an earlier volume with this name would otherwise mix with the unpacked files.
    fs::remove_all(tree, ec);
    Value config = Value::Object();
    config.Set("internal", Value::Bool(false));
    config.Set("removable", Value::Bool(true));
    config.Set("ejectable", Value::Bool(true));
    config.Set("writable", Value::Bool(a.writable));
    config.Set("protocol", Value::String("Disk Image"));
    config.Set("vendor", Value::String("Apple"));
    config.Set("model", Value::String("Disk Image"));
    config.Set("solid_state", Value::Bool(true));
    const std::string config_text = json::Write(config) + "\n";
    // "x" makes fopen fail when the file exists. The settings are complete before the .img is
    // created.
    FILE* f = std::fopen(DiskFile(a.disk, ".json").c_str(), "wx");
    bool ok = f && std::fwrite(config_text.data(), 1, config_text.size(), f) == config_text.size();
    ok = (f && std::fclose(f) == 0) && ok;
    if (!ok) {
        *error = Errno(DiskFile(a.disk, ".json"));
        undo();
        return std::nullopt;
    }
    // The size is rounded up to whole sectors: 1000 bytes become 2.
    if (!WriteDisk(DiskFile(a.disk, ".img"), number, (info->size + 511) / 512, info->name, error) ||
        !Unpack(host, a.format, tree, nullptr, error)) {
        undo();
        return std::nullopt;
    }
    // Measured when the image does not say, and capped at the size, so that used never exceeds it,
    // as ReadInfo demands of a stated value.
    const uint64_t used = info->used.value_or(std::min(info->size, TreeBytes(tree)));
    // The mount comes last: if a step before it fails, nothing is mounted yet, which is why `undo`
    // has no unmount.
    if (!volumes::SetVolumeFact(a.Volume(), "name", info->name, error) ||
        !volumes::SetVolumeFact(a.Volume(), "size", info->size, error) ||
        !volumes::SetVolumeFact(a.Volume(), "used", used, error) ||
        !volumes::SetMount(a.Volume(), volumes::FreeMountPath(info->name), error)) {
        undo();
        return std::nullopt;
    }
    return a;
}

// Wants the whole disk's name exactly; a slice such as "disk5s1" matches nothing and ends in the
// error below.
bool Detach(const std::string& whole, std::string* error) {
    for (auto& a : Attachments()) {
        if (a.disk == whole) {
            return FinishDetach(a, true, error);
        }
    }
    *error = whole + ": no such image attached";
    return false;
}

}  // namespace plat::tools::image
