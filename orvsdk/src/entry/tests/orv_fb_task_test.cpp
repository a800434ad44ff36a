// orv_fb backup and restore of POSIX trees through the engine's acts: what
// the masks select against what find selects, the task folder with its
// task file and chain folders, an increment, the information of a
// protected backup, deletion, and power cuts during a backup into a new
// chain folder.
#include <chrono>
#include <thread>

#include "orv_fb_task_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::ReadFile;
using plat::testing::TempDir;

const char kFl0[] = "FL000000000000000000";

// A tree for the masks: files at the top, in folders named tmp at two
// depths, one name in upper case, and the folders a backup never stores.
void MaskTree(const std::string& root) {
    for (const char* d :
         {"tmp", "sub/tmp", "sub/deep", "System Volume Information", "$RECYCLE.BIN"}) {
        fs::create_directories(root + "/" + d);
    }
    for (const char* f : {"a.txt", "b.dat", "UPPER.TXT", "tmp/c.txt", "tmp/d.dat", "sub/e.txt",
                          "sub/f.log", "sub/tmp/g.txt", "sub/tmp/g.dat", "sub/deep/h.txt",
                          "System Volume Information/i.txt", "$RECYCLE.BIN/j.txt"}) {
        WriteBytes(root + "/" + f, std::string("data of ") + f + "\n");
    }
}

// What find selects below `root` with the expression `expr`, leaving out
// the folders no backup stores and the backup's own folder `own` (a name
// directly below root); absolute paths.
std::set<std::string> FindSelects(const std::string& root, const std::string& expr,
                                  const std::string& own) {
    std::set<std::string> out;
    for (const std::string& rel :
         LinesOf("cd " + Quote(root) + " && find . -type f " + expr +
                 " -not -path './System Volume Information/*' -not -path './$RECYCLE.BIN/*'"
                 " -not -path " +
                 Quote("./" + own + "/*"))) {
        out.insert(root + rel.substr(1));
    }
    return out;
}

std::string Show(const std::set<std::string>& s) {
    std::string t;
    for (const std::string& e : s) {
        t += "  " + e + "\n";
    }
    return t;
}

class OrvFbTask : public ::testing::Test {
protected:
    void SetUp() override { m_mac = BareMac(m_dir / "mac"); }

    // orv_fb backup or restore of `settings`; the exit status, the output in
    // `out`.
    int Run(const std::string& command, const Settings& settings, std::string* out,
            const std::string& extra = "") {
        const std::string file = m_dir / ("settings-" + std::to_string(++m_runs) + ".txt");
        return RunFbOn(m_mac, command + " " + Quote(settings.File(file)) + extra, out);
    }

    TempDir m_dir;
    std::string m_mac;
    int m_runs = 0;
};

// Each constraint's masks against the same selection written for find;
// the backup's own folder lies inside the tree and is never stored, nor
// are "System Volume Information" and "$RECYCLE.BIN".
TEST_F(OrvFbTask, MasksStoreWhatFindSelects) {
    struct Case {
        const char* masks;
        const char* find;
    } cases[] = {
        {"<I>*.txt</I><E>tmp/</E>", "-iname '*.txt'"},  // an include match is never overruled
        {"", ""},
        {"<E>tmp/</E>", "-not -path '*/tmp/*'"},
        {"<E>*.dat;*.log</E>", "-not -name '*.dat' -not -name '*.log'"},
        {"<I>/sub/*.txt</I>", "-path './sub/*' -not -path './sub/*/*' -iname '*.txt'"},
        {"<I>tmp/</I>", "-path '*/tmp/*'"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.masks);
        const std::string src = m_dir / ("src" + std::to_string(++n));
        MaskTree(src);
        const std::set<std::string> want = FindSelects(src, c.find, "backup");
        Settings s;
        s.Set("ARCHIVE_PATH", src + "/backup")
            .List("WORKINGSET_CONSTRAINTS", {src + "/" + c.masks});
        std::string out;
        const int rc = Run("backup", s, &out);
        ORV_FB_SKIP_IF_WAITING(out);
        ASSERT_EQ(rc, 0) << out;
        const std::string chain = src + "/backup/" + kFl0;
        const std::set<std::string> got = StoredFiles(chain);
        EXPECT_EQ(got, want) << "stored:\n" << Show(got) << "find:\n" << Show(want);
        for (const auto& [path, row] : Stored(chain)) {
            EXPECT_EQ(path.find("System Volume Information"), std::string::npos) << path;
            EXPECT_EQ(path.find("$RECYCLE.BIN"), std::string::npos) << path;
            // The task folder may show as an empty folder; nothing in it.
            EXPECT_FALSE(path.rfind(src + "/backup/", 0) == 0 && path != src + "/backup/") << path;
        }
    }
}

// The task folder: the task file with the constraint and both mask parts
// on its line (CR LF), the first chain folder FL and eighteen zeros with the
// backup's files. An increment on it goes into a chain folder beside it,
// stores only what changed, leaves the task file alone and restores the
// tree as it is now; the base still restores the tree as it was.
TEST_F(OrvFbTask, TaskFolderChainAndIncrement) {
    const std::string src = m_dir / "src";
    MakeTree(src, false);
    const std::string task = m_dir / "task";
    Settings base;
    base.Set("ARCHIVE_PATH", task)
        .Set("INCLUDE_MASK", "*.txt;*.bin")
        .Set("EXCLUDE_MASK", "tmp/")
        .List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    int rc = Run("backup", base, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const std::string taskFile = ReadFile(task + "/task_file.vft");
    EXPECT_EQ(taskFile, src + "/ <I>*.txt;*.bin</I> <E>tmp/</E>\r\n");
    ASSERT_EQ(ChainFolders(task), std::vector<std::string>{kFl0});
    const std::string first = task + "/" + kFl0;
    EXPECT_TRUE(fs::is_regular_file(first + "/archive.vfi"));
    EXPECT_TRUE(fs::is_regular_file(first + "/archive.vfp"));
    const auto baseFiles = StoredFiles(first);
    // The include mask decides wherever it matches.
    EXPECT_EQ(baseFiles, FindSelects(src, "\\( -iname '*.txt' -o -iname '*.bin' \\)", "none"));
    const auto before = Snapshot(src);

    // Changed data in one file, a new file; whole seconds apart from the
    // base, as the dates the increment compares are.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteBytes(src + "/text.txt", TextBytes(70000, 99));
    WriteBytes(src + "/nested/new.txt", "new\n");
    Settings inc;
    inc.Set("ARCHIVE_PATH", task)
        .Set("PARENT_ARCHIVE_PATH", first + "/archive.vfi")
        .Set("PARENT_ARCHIVE_TYPE", 2)
        .List("WORKINGSET_CONSTRAINTS", {src + "/"});
    rc = Run("backup", inc, &out);
    ASSERT_EQ(rc, 0) << out;
    const auto chains = ChainFolders(task);
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0], kFl0);
    const std::string second = task + "/" + chains[1];
    EXPECT_EQ(chains[1].size(), 20u);
    EXPECT_EQ(chains[1].find_first_not_of("0123456789", 2), std::string::npos) << chains[1];
    EXPECT_EQ(ReadFile(task + "/task_file.vft"), taskFile);
    const auto rows = Stored(second);
    for (const char* changed : {"text.txt", "nested/new.txt"}) {
        auto it = rows.find(src + "/" + changed);
        ASSERT_NE(it, rows.end()) << changed;
        EXPECT_GT(it->second.stored, 0u) << changed;
    }
    for (const char* same : {"f61151.bin", "nested/a/b/c/deep.txt"}) {
        auto it = rows.find(src + "/" + same);
        ASSERT_NE(it, rows.end()) << same;
        EXPECT_EQ(it->second.stored, 0u) << same;
        EXPECT_EQ(it->second.offset, 145u) << same;
    }

    // The increment restores the tree as it is now (the masks of the task
    // file hold: the files they select), the base as it was.
    for (const auto& [chain, want] :
         std::vector<std::pair<std::string, std::map<std::string, Entry>>>{{second, Snapshot(src)},
                                                                           {first, before}}) {
        SCOPED_TRACE(chain);
        const std::string target = m_dir / ("target-" + std::to_string(++m_runs));
        fs::create_directories(target);
        Settings r;
        r.Set("ARCHIVE_PATH", chain + "/archive.vfi").Set("RESTORE_ROOT", target);
        ASSERT_EQ(Run("restore", r, &out), 0) << out;
        const std::string restored = RestoredPath(target, src);
        for (const auto& [rel, entry] : want) {
            if (entry.dir || (rel.size() < 4 || (rel.substr(rel.size() - 4) != ".txt" &&
                                                 rel.substr(rel.size() - 4) != ".bin"))) {
                continue;
            }
            const std::string path = restored + "/" + rel;
            EXPECT_TRUE(fs::is_regular_file(path)) << rel;
            EXPECT_EQ(plat::testing::Sha256Of(path), entry.sha) << rel;
        }
    }
}

// --latest: an increment named on the chain's base takes the latest
// increment of the chain as its parent.
TEST_F(OrvFbTask, LatestIncrementBecomesTheParent) {
    const std::string src = m_dir / "src";
    MakeTree(src, false);
    const std::string task = m_dir / "task";
    Settings s;
    s.Set("ARCHIVE_PATH", task).List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    int rc = Run("backup", s, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const std::string base = task + "/" + kFl0 + "/archive.vfi";
    Settings inc;
    inc.Set("ARCHIVE_PATH", task)
        .Set("PARENT_ARCHIVE_PATH", base)
        .Set("PARENT_ARCHIVE_TYPE", 2)
        .List("WORKINGSET_CONSTRAINTS", {src + "/"});
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        WriteBytes(src + "/text.txt", TextBytes(1000 + round, uint32_t(round)));
        ASSERT_EQ(Run("backup", inc, &out, round == 0 ? "" : " --latest"), 0) << out;
    }
    const auto chains = ChainFolders(task);
    ASSERT_EQ(chains.size(), 3u);
    rc = RunFbOn(m_mac, "info " + Quote(task + "/" + chains[2] + "/archive.vfi"), &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("parent archive path: " + task + "/" + chains[1] + "/archive.vfi\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("parent archive type: 2\n"), std::string::npos) << out;
    // And the chain gives the newest data back.
    const std::string target = m_dir / "target";
    fs::create_directories(target);
    Settings r;
    r.Set("ARCHIVE_PATH", task + "/" + chains[2] + "/archive.vfi").Set("RESTORE_ROOT", target);
    ASSERT_EQ(Run("restore", r, &out), 0) << out;
    EXPECT_EQ(ReadFile(RestoredPath(target, src) + "/text.txt"), TextBytes(1001, 1));
    EXPECT_EQ(ReadFile(RestoredPath(target, src) + "/f61152.bin"), ReadFile(src + "/f61152.bin"));
}

// A protected backup: its information without the password is refused
// with the engine's code for a wrong password and still names the kind of
// password; with it the whole information shows, and the password appears
// in no output and no log of the run.
TEST_F(OrvFbTask, InfoOfAProtectedBackup) {
    const std::string src = m_dir / "src";
    MakeTree(src, false);
    const std::string task = m_dir / "task";
    const std::string password = "s3cret-pw";
    Settings s;
    s.Set("ARCHIVE_PATH", task)
        .Set("COMPRESS_LEVEL", 6)
        .Set("ARCHIVE_PASSWORD_TYPE", 1)
        .List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    int rc = Run("backup", s, &out, " --password " + Quote(password));
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << out;
    const std::string index = task + "/" + kFl0 + "/archive.vfi";

    rc = RunFbOn(m_mac, "info " + Quote(index), &out);
    ORV_FB_SKIP_IF_WAITING(out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("0x10036"), std::string::npos) << out;
    EXPECT_NE(out.find("password type: 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("include mask"), std::string::npos) << out;

    rc = RunFbOn(m_mac, "info " + Quote(index) + " --password " + Quote(password), &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("working set: " + src + "/"), std::string::npos) << out;
    EXPECT_NE(out.find("location: " + index + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("password type: 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << out;

    // No file of the test's folder holds it in the clear: the machine's run
    // folder with the engine's logs, the run's "filebackup.log", the task
    // folder.
    ASSERT_TRUE(fs::is_regular_file(m_dir / "filebackup.log"));
    std::string found;
    RunShell("grep -rl " + Quote(password) + " " + Quote(m_dir.path()), &found);
    EXPECT_EQ(found, "");
}

// act 312 over a stored backup: an increment's deletion takes its chain
// folder only; the base's then takes its folder and the task file, and
// nothing else of the folders around them.
TEST_F(OrvFbTask, DeleteTakesOnlyTheBackup) {
    const std::string src = m_dir / "src";
    MakeTree(src, false);
    const std::string task = m_dir / "task";
    // What must survive every deletion: a file of the user's in the task
    // folder, and the folder above it.
    WriteBytes(m_dir / "beside.txt", "beside\n");
    Settings s;
    s.Set("ARCHIVE_PATH", task).List("WORKINGSET_CONSTRAINTS", {src + "/"});
    std::string out;
    int rc = Run("backup", s, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    WriteBytes(task + "/mine.txt", "mine\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteBytes(src + "/text.txt", "changed\n");
    Settings inc;
    inc.Set("ARCHIVE_PATH", task)
        .Set("PARENT_ARCHIVE_PATH", task + "/" + kFl0 + "/archive.vfi")
        .Set("PARENT_ARCHIVE_TYPE", 2)
        .List("WORKINGSET_CONSTRAINTS", {src + "/"});
    ASSERT_EQ(Run("backup", inc, &out), 0) << out;
    const auto chains = ChainFolders(task);
    ASSERT_EQ(chains.size(), 2u);

    const auto everything = [&]() {
        return LinesOf("cd " + Quote(m_dir.path()) + " && find . -not -path './mac/*'");
    };
    const auto before = everything();
    rc = RunFbOn(m_mac, "delete " + Quote(task + "/" + chains[1] + "/archive.vfi"), &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    std::set<std::string> want;
    for (const std::string& p : before) {
        if (p.rfind("./task/" + chains[1], 0) != 0) {
            want.insert(p);
        }
    }
    EXPECT_EQ(everything(), want);

    // The base still restores.
    const std::string target = m_dir / "target";
    fs::create_directories(target);
    Settings r;
    r.Set("ARCHIVE_PATH", task + "/" + kFl0 + "/archive.vfi").Set("RESTORE_ROOT", target);
    ASSERT_EQ(Run("restore", r, &out), 0) << out;
    EXPECT_TRUE(fs::is_regular_file(RestoredPath(target, src) + "/f61152.bin"));
    fs::remove_all(target);

    const auto before2 = everything();
    rc = RunFbOn(m_mac, "delete " + Quote(task + "/" + kFl0 + "/archive.vfi"), &out);
    ASSERT_EQ(rc, 0) << out;
    want.clear();
    for (const std::string& p : before2) {
        if (p.rfind("./task/FL", 0) != 0 && p != "./task/task_file.vft") {
            want.insert(p);
        }
    }
    EXPECT_EQ(everything(), want);
    EXPECT_TRUE(fs::is_regular_file(task + "/mine.txt"));
}

// A bad settings text or a missing backup: a clear failure, nothing made.
TEST_F(OrvFbTask, RefusalsWriteNothing) {
    const std::string task = m_dir / "task";
    struct Case {
        std::string args;
    } cases[] = {
        {"backup " + Quote("FB_PROPERTY_WORKINGSET_CONSTRAINTS=<" + (m_dir / "nowhere") + "/")},
        // Nothing to back up: the task folder the run made goes again.
        {"backup " +
         Quote("FB_PROPERTY_ARCHIVE_PATH=" + task + "\r\n" +
               "FB_PROPERTY_WORKINGSET_CONSTRAINTS=<" + (m_dir / "nowhere") + "/\r\n>\r\n")},
        {"restore " + Quote("FB_PROPERTY_ARCHIVE_PATH=" + task + "/" + kFl0 + "/archive.vfi\r\n" +
                            "FB_PROPERTY_RESTORE_ROOT=" + (m_dir / "out"))},
        {"info " + Quote(task + "/" + kFl0 + "/archive.vfi")},
        {"delete " + Quote(task + "/" + kFl0 + "/archive.vfi")},
        {"backup @" + Quote(m_dir / "no-such-settings.txt")},
        {"info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        const int rc = RunFbOn(m_mac, c.args, &out);
        ORV_FB_SKIP_IF_WAITING(out);
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(out.find("orv_fb: "), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(task));
        EXPECT_FALSE(fs::exists(m_dir / "out"));
    }
}

}  // namespace
}  // namespace orvfbtest
