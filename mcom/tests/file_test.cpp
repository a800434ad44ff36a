/*
 * Exercises the descriptor wrapper and the functions around it against the real kernel, mostly in
 * a temporary directory, with command-line tools as the independent judge: sha256sum for contents,
 * cp, diff and getfattr for copied trees, a spawned shell for inherited descriptors. Functions
 * that return an error code are tested with EXPECT_FALSE, where false means no error. Signal
 * actions belong to the whole process, so the tests that change them save the old one and put it
 * back.
 */
#include "mcom/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "libc/xattr.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

extern char** environ;

namespace mcom {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// The high half is the permission mode, 0x1a4 being octal 0644; the low half holds the option
// flags. With 0x0e the tests below see the file created, writable, and refused if it already
// exists.
constexpr uint64_t kExclusive644 = (0x1a4ull << 32) | 0x0e;

Bytes Noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) {
        c = uint8_t(gen());
    }
    return b;
}

bool SaveBytes(const std::string& path, const Bytes& b) {
    return plat::testing::WriteFile(path, std::string(b.begin(), b.end()));
}

std::string Sha256Sum(const std::string& path) {
    std::string out;
    if (RunShellStdout("sha256sum " + Quote(path), &out) != 0) {
        return "sha256sum failed";
    }
    return out.substr(0, 64);
}

// Writes `data` into a new pipe from another thread and closes it.
struct PipeFeed {
    // The writer needs a thread of its own: data larger than the pipe's buffer blocks until
    // someone reads. The lambda owns the write end, which closes when the thread ends and so gives
    // the reader its end of file. data is held by reference and must outlive this object.
    explicit PipeFeed(const Bytes& data) {
        auto p = Pipe();
        EXPECT_TRUE(p.has_value());
        read = std::move(p->first);
        writer = std::thread([w = std::move(p->second), &data]() mutable {
            EXPECT_FALSE(WriteAll(w, data.data(), data.size()));
        });
    }
    // Waits for the writer before read is closed, so whoever uses a feed must read all the data
    // first, or this can wait forever.
    ~PipeFeed() { writer.join(); }
    File read;
    std::thread writer;
};

TEST(File, OptionWordFlags) {
    TempDir dir;
    const FilePath f = dir / "f";
    auto made = Open(f, kExclusive644);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(WriteAll(*made, "abc", 3));
    EXPECT_FALSE(made->Close());

    auto again = Open(f, kExclusive644);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::error_code(EEXIST, std::generic_category()));

    // Read alone, and no flag at all, open read-only.
    for (uint64_t word : {OpenFlags::Read, uint64_t(0)}) {
        auto r = Open(f, word);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(::fcntl(r->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(::write(r->fd(), "x", 1), -1);
        char buf[8];
        auto n = Read(*r, buf, sizeof buf);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 3u);
        EXPECT_TRUE(::fcntl(r->fd(), F_GETFD) & FD_CLOEXEC);
    }
    auto rw = Open(f, OpenFlags::Read | OpenFlags::Write | OpenFlags::Append);
    ASSERT_TRUE(rw.has_value());
    EXPECT_EQ(::fcntl(rw->fd(), F_GETFL) & (O_ACCMODE | O_APPEND), O_RDWR | O_APPEND);
    // Exclusive without Create is ignored.
    EXPECT_TRUE(Open(f, OpenFlags::Write | OpenFlags::Exclusive).has_value());
    auto trunc = Open(f, OpenFlags::Write | OpenFlags::Truncate);
    ASSERT_TRUE(trunc.has_value());
    EXPECT_EQ(Stat(*trunc)->size, 0);

    auto at = OpenAt(AT_FDCWD, dir / "g", kExclusive644);
    ASSERT_TRUE(at.has_value());
    const int d = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    // "g" is looked up under d; the refusal shows it is the file the absolute path made just
    // before.
    auto rel = OpenAt(d, "g", kExclusive644);
    ::close(d);
    EXPECT_EQ(rel.error(), std::errc::file_exists);
}

TEST(File, CloseReleaseAndStatus) {
    TempDir dir;
    File f = Open(dir / "f", kExclusive644).value();
    File moved = std::move(f);
    EXPECT_EQ(f.fd(), -1);
    EXPECT_EQ(Stat(moved)->kind, FileKind::Regular);
    // Release hands the open descriptor over without closing it, so closing the emptied File below
    // is no error.
    const int raw = moved.Release();
    EXPECT_FALSE(moved);
    EXPECT_FALSE(moved.Close());
    // A close that fails still empties the File.
    File twice(raw);
    ::close(raw);
    EXPECT_EQ(twice.Close(), std::errc::bad_file_descriptor);
    // Were the number kept, the destructor could close a descriptor that had since been given to
    // someone else.
    EXPECT_EQ(twice.fd(), -1);

    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("d", (dir / "l").c_str()), 0);
    EXPECT_EQ(LinkStat(dir / "l")->kind, FileKind::Other);
    // The link itself is measured: its size is the length of its target, "d".
    EXPECT_EQ(LinkStat(dir / "l")->size, 1);
    EXPECT_EQ(Stat(*Open(dir / "d", 0))->kind, FileKind::Directory);
    EXPECT_FALSE(Unlink(dir / "l"));
    EXPECT_EQ(Unlink(dir / "l"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(LinkStat(dir / "l").error(), std::errc::no_such_file_or_directory);
}

TEST(File, ReadAllOfAPipeMatchesSha256sum) {
    ORV_REQUIRE_TOOL("sha256sum");
    TempDir dir;
    // 3 MiB is far more than a pipe holds by default, so ReadAll has to gather many reads.
    const Bytes data = Noise(3 << 20, 1);
    ASSERT_TRUE(SaveBytes(dir / "sent", data));
    Bytes got;
    {
        PipeFeed feed(data);
        auto all = ReadAll(feed.read);
        ASSERT_TRUE(all.has_value());
        got = std::move(*all);
    }
    EXPECT_EQ(got.size(), data.size());
    ASSERT_TRUE(SaveBytes(dir / "read", got));
    EXPECT_EQ(Sha256Sum(dir / "read"), Sha256Sum(dir / "sent"));

    auto empty = Open(dir / "empty", kExclusive644);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(ReadAll(*Open(dir / "empty", 0))->empty());
}

TEST(File, IOStreamAcrossRefillsMatchesSha256sum) {
    ORV_REQUIRE_TOOL("sha256sum");
    TempDir dir;
    const Bytes data = Noise(5 * file_details::FileBuffer::kSize + 123, 2);
    ASSERT_TRUE(SaveBytes(dir / "sent", data));
    Bytes got;
    {
        PipeFeed feed(data);
        IOStream in(std::move(feed.read));
        EXPECT_EQ(feed.read.fd(), -1);
        // Odd-sized reads, so that refills fall inside them.
        char buf[1000];
        // The final read comes up short and sets failbit, so the loop goes by gcount rather than
        // the stream's state; otherwise the tail would be lost.
        while (in.read(buf, sizeof buf), in.gcount() > 0) {
            got.insert(got.end(), buf, buf + in.gcount());
        }
        EXPECT_TRUE(in.eof());
        // Without clear the stream would refuse the output because of its old state, and the check
        // would say nothing about the buffer.
        in.clear();
        in << "x";
        EXPECT_TRUE(in.bad());
    }
    ASSERT_TRUE(SaveBytes(dir / "read", got));
    EXPECT_EQ(Sha256Sum(dir / "read"), Sha256Sum(dir / "sent"));

    IOStream text(::open((dir / "sent").c_str(), O_RDONLY | O_CLOEXEC));
    // Fails even though a regular file could seek: the stream offers no positioning.
    text.seekg(10);
    EXPECT_TRUE(text.fail());
}

TEST(File, WriteAllToAClosedPipeGivesEpipe) {
    struct sigaction ignore {
    }, old{};
    // By default SIGPIPE would kill the test process before write could return EPIPE.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    auto p = Pipe();
    ASSERT_TRUE(p.has_value());
    p->first.Close();
    const Bytes data(1 << 20);
    EXPECT_EQ(WriteAll(p->second, data.data(), data.size()),
              std::error_code(EPIPE, std::generic_category()));
    // Zero bytes succeed even on the broken pipe and with a null pointer, as there is nothing to
    // write.
    EXPECT_FALSE(WriteAll(p->second, nullptr, 0));
    ::sigaction(SIGPIPE, &old, nullptr);
}

// Does nothing, but a handler has to exist: an ignored signal would not interrupt read.
void NoteSignal(int) {}

TEST(File, ReadIsRepeatedWhenInterrupted) {
    struct sigaction note {
    }, old{};
    note.sa_handler = NoteSignal;  // no SA_RESTART: read(2) fails with EINTR
    ::sigaction(SIGUSR1, &note, &old);
    auto p = Pipe();
    ASSERT_TRUE(p.has_value());
    const pthread_t reader = pthread_self();
    std::thread poke([&] {
        // The first pause lets the main thread block in Read, the second keeps the pipe empty when
        // the signal lands. So Read can only succeed by trying again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(WriteAll(p->second, "z", 1));
    });
    char c = 0;
    auto n = Read(p->first, &c, 1);
    // Joined before the assertions, because returning with a joinable thread would end the
    // process.
    poke.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(c, 'z');
}

TEST(File, ExtendedAttributesInNameOrder) {
    ORV_REQUIRE_TOOL("setfattr");
    TempDir dir;
    const std::string f = dir / "f";
    ASSERT_TRUE(plat::testing::WriteFile(f, "x"));
    EXPECT_TRUE(GetExtendedAttributes(f)->empty());
    // Set out of name order, one with binary bytes including a NUL and one with no value; the
    // expected names also lack the user. prefix.
    ASSERT_EQ(RunShell("setfattr -n user.zeta -v last " + Quote(f) +
                       " && setfattr -n user.alpha -v "
                       "0x00ff01 " +
                       Quote(f) + " && setfattr -n user.k -v mid " + Quote(f) +
                       " && setfattr -n user.empty " + Quote(f)),
              0);
    auto all = GetExtendedAttributes(f);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    std::vector<std::string> names;
    for (const auto& [name, value] : *all) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "empty", "k", "zeta"}));
    EXPECT_EQ(all->at("alpha"), (Bytes{0x00, 0xff, 0x01}));
    EXPECT_EQ(all->at("k"), (Bytes{'m', 'i', 'd'}));
    EXPECT_TRUE(all->at("empty").empty());

    auto missing = GetExtendedAttribute(f, "none");
    EXPECT_EQ(missing.error(), std::error_code(plat::libc::ENOATTR, std::system_category()));
    // A link is asked about itself, not its target.
    ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
    EXPECT_TRUE(GetExtendedAttributes(dir / "l")->empty());
    // errc::no_message_available is ENODATA, the errno Linux gives for a missing attribute.
    EXPECT_EQ(GetExtendedAttribute(dir / "l", "k").error(), std::errc::no_message_available);
}

std::string Blocks(const std::string& getfattr_output) {
    // "# file: NAME" blocks in name order, whatever order the walk took.
    std::map<std::string, std::string> blocks;
    std::istringstream in(getfattr_output);
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.rfind("# file: ", 0) == 0) {
            name = line.substr(8);
        } else if (!line.empty()) {
            blocks[name] += line + "\n";
        }
    }
    std::string out;
    for (const auto& [n, text] : blocks) {
        out += n + ":\n" + text;
    }
    return out;
}

TEST(File, CopyFileOfATreeEqualsCpA) {
    ORV_REQUIRE_TOOL("cp", "diff", "getfattr", "setfattr", "find");
    TempDir dir;
    ASSERT_EQ(RunShell("cd " + Quote(dir.path()) +
                       " && mkdir -p src/sub/deep && printf 'one' > src/a && head -c 300000 "
                       "/dev/urandom > src/sub/big && : > src/sub/deep/empty && ln -s ../a "
                       "src/sub/link && ln -s nowhere src/dangling && chmod 0640 src/a && chmod "
                       "0750 src/sub && setfattr -n user.color -v red src/a && setfattr -n "
                       "user.bin -v 0x0001ff src/sub/big && setfattr -n user.dir -v yes src/sub"),
              0);
    ASSERT_FALSE(CopyFile(dir / "src", dir / "ours"));
    // theirs must not exist yet, or cp would put src inside it instead of copying it to that name.
    ASSERT_EQ(RunShell("cp -a " + Quote(dir / "src") + " " + Quote(dir / "theirs")), 0);
    std::string out;
    EXPECT_EQ(
        RunShell("diff -r --no-dereference " + Quote(dir / "ours") + " " + Quote(dir / "theirs"),
                 &out),
        0)
        << out;
    std::string ours, theirs;
    // Running inside each tree with . keeps names alike in both; -h reads a link's own attributes
    // and -e hex makes binary values comparable.
    const std::string attrs = " && getfattr -R -d -h -e hex . 2>/dev/null";
    // Path, type, mode, link target and modification time with its fraction, so the copy has to
    // keep times too; sort removes the directory order.
    const std::string kinds = " && find . -printf '%p %y %m %l %T@\\n' | sort";
    ASSERT_EQ(RunShellStdout("cd " + Quote(dir / "ours") + attrs, &ours), 0);
    ASSERT_EQ(RunShellStdout("cd " + Quote(dir / "theirs") + attrs, &theirs), 0);
    // Guards the comparison below: two empty outputs would be equal as well.
    EXPECT_NE(ours.find("user.color"), std::string::npos);
    EXPECT_EQ(Blocks(ours), Blocks(theirs));
    ASSERT_EQ(RunShellStdout("cd " + Quote(dir / "ours") + kinds, &ours), 0);
    ASSERT_EQ(RunShellStdout("cd " + Quote(dir / "theirs") + kinds, &theirs), 0);
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(ours.find("./sub/link l 777 ../a"), std::string::npos) << ours;

    EXPECT_EQ(CopyFile(dir / "none", dir / "x"), std::errc::no_such_file_or_directory);
    // An errc comparison accepts a generic or a system code, so the category is checked
    // separately.
    EXPECT_EQ(CopyFile(dir / "none", dir / "x").category(), std::system_category());
}

TEST(File, SpawnedChildSeesOnlyItsStandardDescriptors) {
    ORV_REQUIRE_TOOL("/bin/sh");
    TempDir dir;
    // What the test runner handed down without close-on-exec is not ours.
    std::set<int> inherited;
    for (int fd = 3; fd < 64; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            inherited.insert(fd);
        }
    }
    auto a = Open(dir / "a", kExclusive644);
    auto b = Open(dir.path(), OpenFlags::Read);
    auto p1 = Pipe();
    auto out = Pipe();
    ASSERT_TRUE(a && b && p1 && out);
    // The check itself sees a descriptor that is not close-on-exec.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    inherited.insert(leaky);
    // At least 63, to cover each number scanned above; the shell then looks two further.
    const int top = std::max({a->fd(), b->fd(), p1->second.fd(), out->second.fd(), leaky, 63});
    const std::string script =
        "i=3; while [ $i -le " + std::to_string(top + 2) +
        " ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; echo end";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves descriptor 1 without close-on-exec, so the child keeps its output while the
    // originals close.
    posix_spawn_file_actions_adddup2(&actions, out->second.fd(), 1);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // ReadAll sees the end only when no write end is left, so ours must be closed first. Reading
    // before waitpid also keeps a child with a full pipe from waiting on us.
    out->second.Close();
    auto seen = ReadAll(out->first);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(leaky);
    ASSERT_TRUE(seen.has_value());
    std::string want;
    // The set runs in ascending order, as the shell's counter does, so the texts can be compared
    // directly.
    for (const int fd : inherited) {
        want += std::to_string(fd) + "\n";
    }
    EXPECT_EQ(std::string(seen->begin(), seen->end()), want + "end\n");
}

TEST(File, HasFullDiskAccessOnlyWhenTheAttributeIsRead) {
    const std::string tcc = "root/Library/Application Support/com.apple.TCC";
    struct Case {
        const char* what;
        bool folder;
        bool attribute;
        bool denied;
        bool access;
    } cases[] = {
        {"read", true, true, false, true},
        {"denied by the privacy list", true, true, true, false},
        {"no folder", false, false, false, false},
        {"no attribute", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case, so no folder or attribute carries over from the one before.
        plat::testing::TestMachine mac(
            c.denied ? R"("privacy": {"denied": ["/Library/Application Support/com.apple.TCC"]})"
                     : "");
        if (c.folder) {
            mac.WriteFile(tcc + "/TCC.db", "x");
        }
        if (c.attribute) {
            ASSERT_EQ(::lsetxattr((mac / tcc).c_str(), "user.com.apple.rootless", "", 0, 0), 0);
        }
        EXPECT_EQ(HasFullDiskAccess(), c.access);
        if (c.denied) {
            // The privacy list shows up as EPERM, not the EACCES of ordinary file permissions.
            EXPECT_EQ(Open(mac / (tcc + "/TCC.db"), OpenFlags::Read).error(),
                      std::errc::operation_not_permitted);
        }
    }
}

}  // namespace
}  // namespace mcom
