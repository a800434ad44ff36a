// The diagnostic archive on a simulated Mac: the task list, what the copies
// take and refuse, the tools' output files, the packing, the private work
// folder and the user's destination.
#include "helper/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "helper/orv_engine.h"
#include "simmac/machine_root.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using plat::simmac::HostPath;
using plat::testing::ReadFile;
using plat::testing::RunShell;

// A short type code in spite of its name: AddGptDisk gets it in the same place as the "EF00" of
// the EFI partition.
constexpr char kGptUuid[] = "AF00";

// A task without a suffix is expected to write a framed <tool>.log. With one, as "spx" for
// rawtool, the tests expect a bare <tool>.spx that holds both output streams.
DiagnosticTask Tool(std::string tool, std::vector<std::string> arguments,
                    std::optional<std::string> suffix = std::nullopt) {
    DiagnosticTask t;
    t.kind = DiagnosticTask::kRunTool;
    t.path = std::move(tool);
    t.arguments = std::move(arguments);
    t.suffix = std::move(suffix);
    return t;
}

// The pattern is a regular expression over the names in the folder, not a shell wildcard, so a
// literal dot has to be escaped and both ends anchored.
DiagnosticTask Matching(std::string folder, std::string pattern) {
    DiagnosticTask t;
    t.kind = DiagnosticTask::kCopyMatching;
    t.path = std::move(folder);
    t.pattern = std::move(pattern);
    return t;
}

// Sets no kind and so rests on the default of DiagnosticTask, which has to stay the copy of one
// file for these rows to mean what they say.
DiagnosticTask File(std::string path) {
    DiagnosticTask t;
    t.path = std::move(path);
    return t;
}

// The entries' own names, links included and subfolders not entered. A folder that cannot be
// opened gives an empty set instead of an exception, so an empty result does not prove that the
// folder exists.
std::set<std::string> Names(const std::string& hostFolder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(hostFolder, ec)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// Reads the entry itself and not the target of a link. The failure value 0xFFFF has bits outside
// the mask 07777, so it can equal no real mode and a missing file fails each comparison.
unsigned Mode(const std::string& hostPath) {
    struct stat st {};
    return ::lstat(hostPath.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Written for the sake of its folder: tasks on /var/log then find a folder to open even in
        // a test that puts no log there.
        m_machine.WriteFile("root/var/log/.keep", "");
        // The host's tar stands for the machine's.
        if (plat::tools::Resolve("/usr/bin/tar").empty()) {
            fs::create_directories(m_machine / "root/usr/bin");
            fs::create_symlink("/bin/tar", m_machine / "root/usr/bin/tar");
        }
    }
    // A work folder of the machine (a macOS path), made here.
    std::string Folder(const std::string& name = "/tmp/work") {
        // Made at the host path but returned as the macOS path, because the tasks take machine
        // paths. A test that reads the results has to translate the folder with HostPath itself.
        fs::create_directories(HostPath(name));
        return name;
    }
    // Runs the tasks; what they wrote on standard error.
    std::string Run(const std::vector<DiagnosticTask>& tasks, const std::string& folder) {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // Both streams are captured around this one call. GoogleTest allows one capture of a
        // stream at a time, so both are ended before Run returns and a test may call it again.
        runDiagnosticTasks(tasks, folder);
        m_stdout = ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr();
    }

    plat::testing::TestMachine m_machine;
    // The task list is expected to look for the user's crash reports under this HOME, hence the
    // "/Users/tester" row in the first test.
    plat::testing::ScopedEnv m_home{"HOME", "/Users/tester"};
    std::string m_stdout;
};

TEST_F(DiagnosticsTest, TheTaskListTakesEveryRawWholeDiskFirstAndThenTheFixedRows) {
    std::string why;
    // The two disks differ in their number alone, so their rows differ in nothing but rdisk0 and
    // rdisk1.
    for (uint32_t n : {0u, 1u}) {
        if (!m_machine.AddGptDisk(n, 8, {{"EF00", 2, "EFI"}, {kGptUuid, 0, "Mac"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    const std::string reports = "/Library/Logs/DiagnosticReports";
    // The order is part of the check, since the lists are compared by index. Two rows for each of
    // the two disks and 21 fixed rows make 25, the count the next test looks for on standard
    // error.
    const std::vector<DiagnosticTask> expected = {
        Tool("/usr/sbin/gpt", {"-r", "show", "/dev/rdisk0"}),
        Tool("/usr/sbin/fdisk", {"/dev/rdisk0"}),
        Tool("/usr/sbin/gpt", {"-r", "show", "/dev/rdisk1"}),
        Tool("/usr/sbin/fdisk", {"/dev/rdisk1"}),
        Tool("/sbin/dmesg", {}),
        Matching("/var/log", "^fsdump_.*\\.bin$"),
        Tool("/usr/sbin/diskutil", {"cs", "list"}),
        Tool("/usr/sbin/diskutil", {"apfs", "list"}),
        Tool("/usr/bin/log",
             {"show", "--predicate", "senderImagePath contains \"veridan\"", "--style", "syslog"}),
        Tool("/usr/bin/csrutil", {"status"}),
        Tool("/usr/sbin/kextstat", {}),
        File("/var/log/kernel.log"),
        Matching("/var/log", "^system\\.log"),
        Tool("/usr/sbin/ioreg", {"-l"}),
        Tool("/sbin/mount", {}),
        Tool("/usr/sbin/diskutil", {"list"}),
        Tool("/usr/sbin/system_profiler", {"-xml"}, "spx"),
        Matching("/var/log", "^(bioosx|fdisk|pwlog|super|lk)(_[[:alnum:]_]+)?\\.txt$"),
        Matching("/var/log", "^(brv|cdb|stubact)(_[[:alnum:]_]+)?\\.log$"),
        Matching(reports, "^larkspanx-helper_.*\\.crash$"),
        Matching("/Users/tester" + reports, "^Larkspan.*\\.crash$"),
        Matching(reports, "^helper.*\\.crash$"),
        Matching(reports, "^com\\.veridan\\-software.*\\.crash$"),
        Matching(kHelperDataFolder, "^.*\\.txt$"),
        Matching(kHelperDataFolder, "^.*\\.log$"),
    };
    const auto list = diagnosticSources();
    // Has to stop the test on a mismatch: the loop below is bounded by the list alone and would
    // read past the end of the expected rows if the list were longer.
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i], expected[i]) << "row " << i << ": " << list[i].path;
    }
}

TEST_F(DiagnosticsTest, ACollectionOfTwoDisksFramesEachDisksRunAndKeepsTheRawOutputBare) {
    ORV_REQUIRE_TOOL("plistutil");
    std::string why;
    for (uint32_t n : {0u, 1u}) {
        if (!m_machine.AddGptDisk(n, 8, {{"EF00", 2, "EFI"}, {kGptUuid, 0, "Mac"}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    std::string kernel;
    for (int i = 0; i < 500; ++i) {
        kernel += "kernel[0]: line " + std::to_string(i) + "\n";
    }
    m_machine.WriteFile("root/var/log/kernel.log", kernel);
    const std::string folder = Folder();
    const std::string err = Run(diagnosticSources(), folder);
    const std::string host = HostPath(folder);

    const std::string gpt = ReadFile(host + "/gpt.log");
    // Each footer is searched from its own header on. If a header is missing, find starts at npos
    // and gives npos again, so the searches may run before the asserts that report it.
    const size_t first = gpt.find("running gpt -r show /dev/rdisk0\n\n");
    const size_t firstEnd = gpt.find("gpt finished. exit status = ", first);
    const size_t second = gpt.find("running gpt -r show /dev/rdisk1\n\n");
    const size_t secondEnd = gpt.find("gpt finished. exit status = ", second);
    ASSERT_NE(first, std::string::npos) << gpt;
    ASSERT_NE(second, std::string::npos) << gpt;
    EXPECT_LT(first, firstEnd);
    EXPECT_LT(firstEnd, second) << "the sections do not interleave:\n" << gpt;
    EXPECT_NE(secondEnd, std::string::npos) << gpt;
    EXPECT_EQ(gpt.find("running", second + 1), std::string::npos) << "two sections only";
    EXPECT_NE(ReadFile(host + "/fdisk.log").find("running fdisk /dev/rdisk1"), std::string::npos);

    const std::string spx = ReadFile(host + "/system_profiler.spx");
    // rfind with position 0 tests the prefix: the XML header has to be the very first bytes, with
    // no "running ..." line before it.
    EXPECT_EQ(spx.rfind("<?xml", 0), 0u) << "no header: " << spx.substr(0, 80);
    EXPECT_EQ(spx.find("finished."), std::string::npos);
    EXPECT_EQ(RunShell("plistutil -i " + plat::testing::Quote(host + "/system_profiler.spx") +
                       " -o /dev/null"),
              0);
    EXPECT_EQ(plat::testing::Sha256Of(host + "/kernel.log"),
              plat::testing::Sha256Of(m_machine / "root/var/log/kernel.log"));
    // All three diskutil rows end in one file, because the output is named after the tool and not
    // after its arguments.
    const std::string diskutil = ReadFile(host + "/diskutil.log");
    for (const char* run :
         {"running diskutil cs list", "running diskutil apfs list", "running diskutil list"}) {
        EXPECT_NE(diskutil.find(run), std::string::npos) << run << "\n" << diskutil;
    }
    EXPECT_NE(err.find("running 25 tasks..."), std::string::npos) << err;
}

TEST_F(DiagnosticsTest, PatternsTakeTheirLogsAndNothingElse) {
    // Near misses stand beside the hits. "asl_system.log" fails at the start anchor,
    // "fsdump_.bin.x" and "pwlog_x.txt.bak" at the end anchor, "lkx.txt" lacks the underscore,
    // "super_.txt" has nothing after it, and the hyphen of "cdb_x-y.log" is outside the character
    // class.
    const std::vector<std::string> files = {
        "system.log",  "system.log.0.gz", "asl_system.log", "fsdump_1.bin",   "fsdump_.bin.x",
        "lk.txt",      "lk_2_a.txt",      "lkx.txt",        "super_.txt",     "stubact.log",
        "cdb_x-y.log", "brv_run1.log",    "kernel.log",     "pwlog_x.txt.bak"};
    for (const auto& f : files) {
        m_machine.WriteFile("root/var/log/" + f, f);
    }
    std::vector<DiagnosticTask> tasks;
    // Keeps the pattern rows of /var/log. The kernel.log row has the path of the file and not of
    // the folder, so it drops out, and kernel.log must not turn up among the copies.
    for (const auto& t : diagnosticSources()) {
        if (t.kind != DiagnosticTask::kRunTool && t.path == "/var/log") {
            tasks.push_back(t);
        }
    }
    const std::string folder = Folder();
    Run(tasks, folder);
    EXPECT_EQ(Names(HostPath(folder)),
              (std::set<std::string>{"system.log", "system.log.0.gz", "fsdump_1.bin", "lk.txt",
                                     "lk_2_a.txt", "stubact.log", "brv_run1.log"}));
}

TEST_F(DiagnosticsTest, CopiesAreFaithfulPrivateAndNeverFollowALink) {
    std::string kernel;
    // The 300000 lines come to about 5.6 MB, so one read cannot be expected to take the file
    // whole, and a lost or repeated chunk would change the hash.
    for (int i = 0; i < 300000; ++i) {
        kernel += "kernel line " + std::to_string(i) + "\n";  // several chunks
    }
    m_machine.WriteFile("root/var/log/kernel.log", kernel);
    // Shares its base name with the first log. Copies land in one flat folder, so the second has
    // to fail at opening its output and leave the first copy as it is.
    m_machine.WriteFile("root/other/kernel.log", "another");
    m_machine.WriteFile("root/private/secret", "TOPSECRET");
    ::chmod((m_machine / "root/private/secret").c_str(), 0600);
    const std::string reports = m_machine / "root/Library/Logs/DiagnosticReports";
    fs::create_directories(reports);
    // The link's name fits the pattern, so it is the opening of the file that has to refuse it and
    // not the choice of names.
    fs::create_symlink(m_machine / "root/private/secret", reports + "/larkspanx-helper_x.crash");
    // A plain open of a pipe for reading waits until a writer comes. A copy that did not guard
    // against this would hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo((reports + "/larkspanx-helper_fifo.crash").c_str(), 0644), 0);
    m_machine.WriteFile("root/Library/Logs/DiagnosticReports/larkspanx-helper_1.crash", "crash");

    const std::string folder = Folder();
    const std::string err =
        Run({File("/var/log/kernel.log"), File("/other/kernel.log"),
             Matching("/Library/Logs/DiagnosticReports", "^larkspanx-helper_.*\\.crash$")},
            folder);
    const std::string host = HostPath(folder);
    EXPECT_EQ(plat::testing::Sha256Of(host + "/kernel.log"),
              plat::testing::Sha256Of(m_machine / "root/var/log/kernel.log"));
    EXPECT_NE(err.find("open output: /tmp/work/kernel.log"), std::string::npos)
        << "the second file of one name is refused: " << err;
    EXPECT_EQ(Names(host), (std::set<std::string>{"kernel.log", "larkspanx-helper_1.crash"}))
        << "neither the link's target nor the pipe: " << err;
    EXPECT_NE(err.find("open input: /Library/Logs/DiagnosticReports/larkspanx-helper_x.crash"),
              std::string::npos)
        << err;
    for (const auto& name : Names(host)) {
        EXPECT_EQ(Mode(host + "/" + name), 0600u) << name;
    }
}

TEST_F(DiagnosticsTest, AFolderOrToolThatIsMissingIsReportedAndTheRestRuns) {
    m_machine.WriteFile("root/var/log/kernel.log", "k");
    const std::string folder = Folder();
    // Three tasks that fail in different ways, at the folder, the spawn and the pattern, come
    // before one that works. The copy of kernel.log proves that no failure ends the run.
    const std::string err =
        Run({Matching("/Library/Nowhere", "^.*$"), Tool("/usr/sbin/nothing-here", {"-a", "b"}),
             Matching("/var/log", "(unclosed"), File("/var/log/kernel.log")},
            folder);
    EXPECT_NE(err.find("opendir: /Library/Nowhere"), std::string::npos) << err;
    EXPECT_NE(err.find("regcomp"), std::string::npos) << err;
    EXPECT_NE(err.find("posix_spawn: /usr/sbin/nothing-here"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(HostPath(folder) + "/kernel.log"), "k");
    // The header is there although the tool never started, so it is written before the spawn. The
    // footer carries an exit status and must be absent when there was none.
    const std::string out = ReadFile(HostPath(folder) + "/nothing-here.log");
    EXPECT_NE(out.find("running nothing-here -a b\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("finished"), std::string::npos) << "no footer for a run that never began";
    EXPECT_NE(m_stdout.find("run /usr/sbin/nothing-here -a b\n"), std::string::npos) << m_stdout;
}

TEST_F(DiagnosticsTest, RunsOfOneOutputFileFollowEachOtherFramedAndARawOneIsBare) {
    // Two tools of one base name share a file; a raw one gets both streams.
    m_machine.WriteFile("root/usr/sbin/probe", "#!/bin/sh\necho \"out $1\"; echo \"err $1\" >&2\n");
    // Has the base name of the first script but another folder and a failing exit, which shows
    // that the file is chosen by base name and that a status other than 0 does not stop later
    // tasks.
    m_machine.WriteFile("root/usr/local/probe", "#!/bin/sh\necho \"second $1\"; exit 3\n");
    m_machine.WriteFile("root/usr/sbin/rawtool", "#!/bin/sh\necho out; echo err >&2\n");
    for (const char* p : {"usr/sbin/probe", "usr/local/probe", "usr/sbin/rawtool"}) {
        ::chmod((m_machine / ("root/" + std::string(p))).c_str(), 0755);
    }
    const std::string folder = Folder();
    // The raw tool runs between two runs of probe, so probe.log has to be continued after another
    // file was written in the meantime.
    const std::string err =
        Run({Tool("/usr/sbin/probe", {"a"}), Tool("/usr/sbin/rawtool", {}, "spx"),
             Tool("/usr/local/probe", {"b"}), Tool("/usr/sbin/probe", {"c"})},
            folder);
    const std::string log = ReadFile(HostPath(folder) + "/probe.log");
    // Each search begins where the last part ended, so the parts have to appear in this order.
    // Other text between them is tolerated.
    size_t at = 0;
    for (const std::string& part : {std::string("running probe a\n\nout a\n\n\n"),
                                    std::string("probe finished. exit status = 0.\n\n"),
                                    std::string("running probe b\n\nsecond b\n\n\n"),
                                    std::string("probe finished. exit status = 3.\n\n"),
                                    std::string("running probe c\n\nout c\n"),
                                    std::string("probe finished. exit status = 0.\n\n")}) {
        const size_t found = log.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << part << "\n" << log;
        at = found + part.size();
    }
    // The scripts write "err a" and "err c" to standard error. For a framed tool these must reach
    // the helper's own stream, while the raw tool below has them in its file.
    EXPECT_EQ(log.find("err "), std::string::npos) << "standard error is the helper's: " << log;
    EXPECT_NE(err.find("err a"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(HostPath(folder) + "/rawtool.spx"), "out\nerr\n");
    EXPECT_EQ(Mode(HostPath(folder) + "/probe.log"), 0600u);
    // The raw wait status keeps the exit code in its second byte, so exit 3 shows as 0x300.
    EXPECT_NE(err.find("probe stat_loc=0x300"), std::string::npos) << err;
}

TEST_F(DiagnosticsTest, AnOutputFileThatExistsIsNotWrittenThrough) {
    const std::string folder = Folder();
    m_machine.WriteFile("root/victim", "keep");
    // Takes the name the tool's output would get. The tool itself prints nothing, but the header
    // alone would alter "keep" if the link were followed.
    fs::create_symlink(m_machine / "root/victim", HostPath(folder) + "/false.log");
    // SetUp makes this folder only where it had to add a tar, so it may be missing here. Making it
    // twice does no harm.
    fs::create_directories(m_machine / "root/usr/bin");
    fs::create_symlink("/bin/false", m_machine / "root/usr/bin/false");
    const std::string err = Run({Tool("/usr/bin/false", {})}, folder);
    EXPECT_EQ(ReadFile(m_machine / "root/victim"), "keep");
    EXPECT_NE(err.find("open: /tmp/work/false.log"), std::string::npos) << err;
}

TEST_F(DiagnosticsTest, PackingMakesOneFolderArchiveBesideTheFolder) {
    ORV_REQUIRE_TOOL("tar", "gzip");
    const std::string folder = Folder("/tmp/x_2024-01-31-235959");
    m_machine.WriteFile("root/tmp/x_2024-01-31-235959/a.log", "a");
    m_machine.WriteFile("root/tmp/x_2024-01-31-235959/sub/b.log", "b");
    ::testing::internal::CaptureStderr();
    const auto archive = packDiagnosticFolder(folder);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(archive) << err;
    // The archive's name is the whole folder path with ".tar.gz" added, which puts it next to the
    // folder and not inside what is being packed.
    EXPECT_EQ(*archive, "/tmp/x_2024-01-31-235959.tar.gz");
    EXPECT_EQ(Mode(HostPath(*archive)), 0600u);
    std::string listing;
    ASSERT_EQ(RunShell("tar tzf " + plat::testing::Quote(HostPath(*archive)), &listing), 0)
        << listing;
    // Compared as a whole, so the members have to begin with the folder's own name, without
    // "/tmp", and "sub" has to be packed with its contents.
    EXPECT_EQ(listing,
              "x_2024-01-31-235959/\nx_2024-01-31-235959/a.log\nx_2024-01-31-235959/sub/\n"
              "x_2024-01-31-235959/sub/b.log\n");

    // Never over an archive that is there, nor through a link.
    m_machine.WriteFile("root/victim", "keep");
    // The real archive has to go first, since create_symlink throws when the name is taken.
    ASSERT_EQ(::unlink(HostPath(*archive).c_str()), 0);
    fs::create_symlink(m_machine / "root/victim", HostPath(*archive));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(packDiagnosticFolder(folder));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(m_machine / "root/victim"), "keep");

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(packDiagnosticFolder("relative"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("basename"), std::string::npos);
}

TEST_F(DiagnosticsTest, TheWorkspaceIsPrivateInTheDataFolderAndGoesWithEverythingInIt) {
    const std::string data = HostPath(kHelperDataFolder);
    std::string parent;
    {
        ::testing::internal::CaptureStderr();
        // The workspace is removed when this object goes out of scope at the end of the block,
        // which is why its parent is remembered outside.
        auto ws = DiagnosticWorkspace::Make();
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ws) << std::strerror(errno);
        EXPECT_EQ(Mode(data), 0700u) << "made private when missing";
        parent = ws->parent();
        // The slash is part of the prefix, so a sibling folder whose name merely begins like the
        // data folder's does not pass.
        EXPECT_EQ(parent.rfind(std::string(kHelperDataFolder) + "/", 0), 0u) << parent;
        EXPECT_EQ(Mode(HostPath(parent)), 0700u);
        EXPECT_EQ(fs::path(ws->folder()).parent_path().string(), parent);
        EXPECT_EQ(fs::path(ws->folder()).filename().string().rfind("larkspan_x_", 0), 0u);
        EXPECT_EQ(Mode(HostPath(ws->folder())), 0700u);
        m_machine.WriteFile("root/elsewhere", "keep");
        // Removing the workspace has to delete this link itself. Following it would destroy the
        // file outside, which is checked after the block.
        fs::create_symlink(m_machine / "root/elsewhere", HostPath(ws->folder()) + "/link");
    }
    EXPECT_FALSE(fs::exists(HostPath(parent)));
    EXPECT_EQ(ReadFile(m_machine / "root/elsewhere"), "keep");

    // A data folder that others may write to, or a link, is not used.
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    EXPECT_FALSE(DiagnosticWorkspace::Make());
    // Clears the name, so that a link to an ordinary folder can take the place of the data folder.
    // The last check shows that nothing was made behind the link.
    fs::remove_all(data);
    fs::create_directories(m_machine / "root/planted");
    fs::create_symlink(m_machine / "root/planted", data);
    EXPECT_FALSE(DiagnosticWorkspace::Make());
    EXPECT_TRUE(Names(m_machine / "root/planted").empty());
}

class DestinationTest : public DiagnosticsTest {
protected:
    void SetUp() override {
        DiagnosticsTest::SetUp();
        fs::create_directories(m_machine / "root/Users/tester/Desktop");
        // Giving a folder to another user needs a privileged process; without it the setup of
        // these tests fails here.
        ASSERT_EQ(::chown((m_machine / "root/Users/tester/Desktop").c_str(), kUser, kGroup), 0);
    }
    // User and group have different numbers, so a mix-up of the two shows in the ownership checks.
    static constexpr uid_t kUser = 4242;
    static constexpr gid_t kGroup = 4343;
};

TEST_F(DestinationTest, OnlyANewNameInAFolderOfTheCallersOwnIsAccepted) {
    const std::string desktop = m_machine / "root/Users/tester/Desktop";
    m_machine.WriteFile("root/Users/tester/Desktop/taken.tgz", "keep");
    fs::create_symlink("/nowhere", desktop + "/dangling.tgz");
    // Leads to a folder that would be accepted under its own path, so the expected ELOOP can come
    // from nothing but the link.
    fs::create_symlink(desktop, m_machine / "root/Users/tester/Linked");
    fs::create_directories(m_machine / "root/Users/other");
    ::chown((m_machine / "root/Users/other").c_str(), kUser + 1, kGroup);
    const struct {
        const char* path;
        int refusal;
    } cases[] = {
        {"/Users/tester/Desktop/logs.tgz", 0},
        {"Users/tester/Desktop/logs.tgz", EINVAL},
        {"/Users/tester/Desktop/", EINVAL},
        {"/Users/tester/Desktop/..", EINVAL},
        {"/Users/tester/Missing/logs.tgz", ENOENT},
        {"/Users/tester/Linked/logs.tgz", ELOOP},
        {"/Users/tester/Desktop/taken.tgz/logs.tgz", ENOTDIR},
        {"/Users/other/logs.tgz", EPERM},
        {"/Users/tester/Desktop/taken.tgz", EEXIST},
        {"/Users/tester/Desktop/dangling.tgz", EEXIST},
    };
    for (const auto& c : cases) {
        // A new value for each case, so that an accepted destination cannot linger and make a
        // later refusal look as if it had set one.
        std::optional<ArchiveDestination> d;
        EXPECT_EQ(ArchiveDestination::Open(c.path, kUser, kGroup, &d), c.refusal) << c.path;
        EXPECT_EQ(d.has_value(), c.refusal == 0) << c.path;
    }
    // The first case was accepted, yet there is no logs.tgz: opening a destination neither creates
    // the file nor reserves its name.
    EXPECT_EQ(Names(desktop), (std::set<std::string>{"taken.tgz", "dangling.tgz"}));
    EXPECT_EQ(ReadFile(desktop + "/taken.tgz"), "keep");
}

TEST_F(DestinationTest, TheArchiveIsTheUsersPrivateCopyAndNothingIsLeftBehind) {
    ORV_REQUIRE_TOOL("tar", "gzip");
    m_machine.WriteFile("root/var/log/kernel.log", "kernel");
    const std::string data = HostPath(kHelperDataFolder);
    // Made by hand to hold engine.log, and then given mode 0700, because a data folder that others
    // may write to is refused as the place for the work folder.
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    m_machine.WriteFile(std::string("root") + kHelperDataFolder + "/engine.log", "engine");
    std::optional<ArchiveDestination> d;
    ASSERT_EQ(ArchiveDestination::Open("/Users/tester/Desktop/logs.tgz", kUser, kGroup, &d), 0);

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int result = saveDiagnosticArchive(*d);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, 0) << err;

    const std::string archive = m_machine / "root/Users/tester/Desktop/logs.tgz";
    struct stat st {};
    ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    std::string listing;
    ASSERT_EQ(RunShell("tar tzf " + plat::testing::Quote(archive), &listing), 0) << listing;
    std::set<std::string> tops;
    // Takes the part before the first slash of each line: "x/", "x/a.log" and "x/sub/" all give
    // "x". A last line without a newline is read to the end of the text and ends the loop.
    for (size_t at = 0; at < listing.size();) {
        const size_t end = listing.find('\n', at);
        const std::string member = listing.substr(at, end - at);
        tops.insert(member.substr(0, member.find('/')));
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    ASSERT_EQ(tops.size(), 1u) << listing;
    EXPECT_EQ(tops.begin()->rfind("larkspan_x_", 0), 0u) << listing;
    EXPECT_NE(listing.find("/kernel.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/engine.log\n"), std::string::npos) << listing;
    EXPECT_EQ(Names(data), (std::set<std::string>{"engine.log"})) << "no work folder is left";

    // The name is taken now: a second save refuses it without writing.
    std::optional<ArchiveDestination> again;
    EXPECT_EQ(ArchiveDestination::Open("/Users/tester/Desktop/logs.tgz", kUser, kGroup, &again),
              EEXIST);
    // This destination was opened while the name was still free, so Store has to find the taken
    // name by itself and cannot rest on the check made by Open.
    EXPECT_EQ(d->Store(std::string(kHelperDataFolder) + "/engine.log"), EEXIST);
}

}  // namespace
