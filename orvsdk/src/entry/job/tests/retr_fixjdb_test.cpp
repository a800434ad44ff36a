// The job databases of an NTFS partition that a restore overwrites: the
// engine runs on a disk of three NTFS partitions (source, target and one
// for temporary files) made with mkntfs, whose "storage/jdb" trees hold
// sqlite3 databases put there with ntfscp, the folders dated with
// faketime. After the save, a restore's overwrite of the folder and the
// put-back, ntfsls, ntfscat and sqlite3 read the target as it is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_fixjdb.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "testing/sample_machine.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "winfix/vsr_files.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr char kFolder[] = "/ProgramData/Veridan Software";

struct Span {
    uint64_t start = 0;
    uint64_t sectors = 0;
};

// One "storage/jdb" of a partition: the sub-folder's name, the date its
// folder gets, the text its database holds, and whether a journal file
// lies beside it.
struct Tree {
    const char* name;
    const char* date;
    const char* text;
    bool journal = false;
};

class FixJdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "ntfsls", "ntfscat", "sqlite3", "faketime");
        ASSERT_EQ(::access(plat::testing::Vozdfs(), X_OK), 0) << plat::testing::Vozdfs();
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(
            0, 112, {{"0700", 32, "SRC"}, {"0700", 32, "TGT"}, {"0700", 0, "TMP"}}, &why))
            << why;
        m_disk = m_mac / "disks/disk0.img";
        ASSERT_TRUE(ReadSpans());
    }
    void TearDown() override {
        if (m_started) {
            stubDone();
        }
        if (m_changedDir) {
            EXPECT_EQ(::chdir(m_old), 0);
        }
    }

    bool ReadSpans() {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -p " + Quote(m_disk), &out), 0);
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream row(line);
            unsigned number = 0;
            uint64_t first = 0;
            uint64_t last = 0;
            if (line.size() > 1 && line[0] == ' ' && (row >> number >> first >> last)) {
                m_spans.push_back({first, last - first + 1});
            }
        }
        return m_spans.size() == 3;
    }

    std::string Sh(const std::string& command) {
        std::string out;
        EXPECT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
        return out;
    }
    // Our own tool under faketime: its sanitizer must not insist on
    // coming first.
    std::string Vozdfs(const std::string& args, const char* date) {
        return std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 faketime '") +
               date + "' " + Quote(plat::testing::Vozdfs()) + " " + args;
    }

    // Formats partition `index` with `label` and the trees given, then puts
    // it into the disk.
    void MakePartition(size_t index, const char* label, const std::vector<Tree>& trees) {
        const Span& s = m_spans[index];
        const std::string image = m_work / (std::string(label) + ".img");
        Sh("truncate -s " + std::to_string(s.sectors * 512) + " " + Quote(image) +
           " && mkntfs -q -F -Q -s 512 -p " + std::to_string(s.start) + " -L " + label + " " +
           Quote(image) + " >/dev/null");
        std::string folder;
        for (const char* part : {"/ProgramData", "/Veridan Software"}) {
            folder += part;
            if (!trees.empty()) {
                Sh(Vozdfs("mkdir " + Quote(image) + " " + Quote(folder), "2020-01-01 00:00:00"));
            }
        }
        for (const Tree& t : trees) {
            const std::string sub = folder + "/" + t.name;
            Sh(Vozdfs("mkdir " + Quote(image) + " " + Quote(sub), "2020-01-01 00:00:00"));
            Sh(Vozdfs("mkdir " + Quote(image) + " " + Quote(sub + "/storage"),
                      "2020-01-01 00:00:00"));
            // The folder's date is that of its making: ntfscp leaves it.
            Sh(Vozdfs("mkdir " + Quote(image) + " " + Quote(sub + "/storage/jdb"), t.date));
            const std::string db = m_work / (std::string(label) + "-" + t.name + ".db");
            Sh("sqlite3 " + Quote(db) + " \"CREATE TABLE t(v TEXT); INSERT INTO t VALUES('" +
               t.text + "');\"");
            Sh("ntfscp -q " + Quote(image) + " " + Quote(db) + " " +
               Quote(sub + "/storage/jdb/jdb.db"));
            if (t.journal) {
                const std::string junk = m_work / "junk";
                ASSERT_TRUE(plat::testing::WriteFile(junk, std::string(4096, 'j')));
                Sh("ntfscp -q " + Quote(image) + " " + Quote(junk) + " " +
                   Quote(sub + "/storage/jdb/jdb.db-journal"));
            }
        }
        Sh("dd if=" + Quote(image) + " of=" + Quote(m_disk) + " bs=512 seek=" +
           std::to_string(s.start) + " conv=notrunc,sparse status=none && rm " + Quote(image));
    }

    void Start() {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        m_changedDir = true;
        std::snprintf(m_params + 8, sizeof m_params - 8, "%s", (m_work / "data").c_str());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        m_started = true;
        m_man = CStubMan::m_pMan;
        ASSERT_NE(m_man, nullptr);
    }
    CPartition* Part(const char* label) {
        CPartition* p = m_man->GetComputer()->GetPartByLabel(label);
        EXPECT_NE(p, nullptr) << label;
        return p;
    }
    void Stop() {
        stubDone();
        m_started = false;
    }

    // A partition of the disk copied out, for the ntfs-3g tools.
    std::string Extract(size_t index) {
        const Span& s = m_spans[index];
        const std::string image = m_work / ("part" + std::to_string(index) + ".img");
        Sh("dd if=" + Quote(m_disk) + " of=" + Quote(image) +
           " bs=512 skip=" + std::to_string(s.start) + " count=" + std::to_string(s.sectors) +
           " conv=sparse status=none");
        return image;
    }
    std::string Names(const std::string& image, const std::string& path) {
        std::string out;
        EXPECT_EQ(RunShellStdout("ntfsls -p " + Quote(path) + " " + Quote(image), &out), 0) << path;
        std::istringstream lines(out);
        std::string joined;
        for (std::string line; std::getline(lines, line);) {
            if (line != "." && line != "..") {
                joined += (joined.empty() ? "" : " ") + line;
            }
        }
        return joined;
    }
    // The text the database of sub-folder `name` holds, after sqlite3's
    // integrity check passed.
    std::string Text(const std::string& image, const std::string& name) {
        const std::string db = m_work / ("read-" + name + ".db");
        Sh("ntfscat " + Quote(image) + " " +
           Quote(std::string(kFolder) + "/" + name + "/storage/jdb/jdb.db") + " > " + Quote(db));
        std::string check;
        EXPECT_EQ(RunShellStdout("sqlite3 " + Quote(db) + " 'PRAGMA integrity_check'", &check), 0);
        EXPECT_EQ(check, "ok\n") << name;
        std::string text;
        EXPECT_EQ(RunShellStdout("sqlite3 " + Quote(db) + " 'SELECT v FROM t'", &text), 0);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    // The engine's log lines of the protection.
    std::string LogLines() {
        std::string out;
        RunShellStdout("grep -rh 'FixJdb_RewriteProtect' " + Quote(m_work.path()) +
                           " --include='*.log' 2>/dev/null",
                       &out);
        return out;
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    std::string m_disk;
    std::vector<Span> m_spans;
    CStubMan* m_man = nullptr;

private:
    char m_old[4096] = {};
    char m_params[1040] = {};
    bool m_changedDir = false;
    bool m_started = false;
};

TEST_F(FixJdbTest, NewerTargetDatabasesOutliveTheRestore) {
    // A: the target's is newer, kept. B: the source's is newer, restored.
    // C: only the target has one, kept. The source's A has a journal that
    // must not end up beside the kept database.
    MakePartition(
        0, "SRC",
        {{"A", "2021-01-01 00:00:00", "source A", true}, {"B", "2025-01-01 00:00:00", "source B"}});
    MakePartition(1, "TGT",
                  {{"A", "2024-01-01 00:00:00", "target A"},
                   {"B", "2022-01-01 00:00:00", "target B"},
                   {"C", "2023-01-01 00:00:00", "target C"}});
    MakePartition(2, "TMP", {});
    ASSERT_NO_FATAL_FAILURE(Start());
    CPartition* source = Part("SRC");
    CPartition* target = Part("TGT");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);

    // A restore runs with the disks writable.
    struct Writes {
        Writes() { CBaseObj::m_writeEnable = 1; }
        ~Writes() { CBaseObj::m_writeEnable = 0; }
    } writes;

    // Nothing to keep on a partition without the folder.
    void* slot = reinterpret_cast<void*>(1);
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(m_man, true, &slot, nullptr,
                                                               Part("TMP"), source, nullptr),
              kJdbErrNotFound);
    EXPECT_EQ(slot, nullptr);

    // Every other partition lies on the disk being restored: no place for
    // the copies, nothing saved.
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(m_man, true, &slot, "", target,
                                                               source, target->GetDisk()),
              kJdbErrNotFound);
    EXPECT_EQ(slot, nullptr);
    EXPECT_NE(LogLines().find("Cannot get temporary location"), std::string::npos);

    // Through the archives' hook, as the restore calls it.
    ASSERT_EQ(Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(m_man, true, &slot, "", target,
                                                               source, nullptr),
              0u)
        << LogLines();
    ASSERT_NE(slot, nullptr);

    // The restore: the target's folder becomes the source's.
    _STUB_FILE_INFO from{};
    _STUB_FILE_INFO to{};
    ASSERT_NE(CStubMan::SFI_Create(source, kFolder, nullptr, &from), 0);
    ASSERT_NE(CStubMan::SFI_Create(target, kFolder, nullptr, &to), 0);
    uint32_t error = 0;
    ASSERT_TRUE(VSR_DeleteFile(m_man, &to, true, &error)) << error;
    ASSERT_TRUE(VSR_CopyDir(m_man, &from, &to, true, &error)) << error;

    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_FixJdb_RewriteProtect(m_man, false, &slot, "", target,
                                                               nullptr, nullptr),
              0u);
    EXPECT_EQ(slot, nullptr);
    const std::string log = LogLines();
    Stop();

    const std::string tgt = Extract(1);
    EXPECT_EQ(Names(tgt, kFolder), "A B C");
    EXPECT_EQ(Names(tgt, std::string(kFolder) + "/A/storage/jdb"), "jdb.db");
    EXPECT_EQ(Text(tgt, "A"), "target A");
    EXPECT_EQ(Text(tgt, "B"), "source B");
    EXPECT_EQ(Text(tgt, "C"), "target C");
    // The temporary copy is gone.
    EXPECT_EQ(Names(Extract(2), "/"), "") << "temporary copy left";

    // The log names the older side as the older one.
    EXPECT_NE(log.find("Source jobs database '/ProgramData/Veridan Software/A/storage/jdb' is "
                       "older than target"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Target jobs database '/ProgramData/Veridan Software/B/storage/jdb' is "
                       "not newer than source"),
              std::string::npos)
        << log;
}

}  // namespace
