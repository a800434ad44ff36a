// The "brv.log" task blocks: frames, headers and step lines as a support
// engineer reads them, with the place of each failed check.
#include <gtest/gtest.h>

#include <string>

#include "stub1/log_file.h"
#include "stub1/log_host.h"
#include "stub1/testing/log_harness.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

using namespace VD_ArcSuppOp;

namespace {

// Opens task blocks in the log, runs the header, step and close writers on them and compares the
// text read back. The open call returns the log that the other writers take, and the close call
// adds the result and the finish time, so a block is read only after it. A null log stands for no
// block. Version and system texts in the expectations are looked up at run time, and the last
// tests call the naming, location and path helpers directly.
constexpr char kHashes[] =
    "################################################################################";

class BrvLog : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        BringUp();  // the engine's logs exist while an act runs
    }
    // Normalise puts fixed marks such as [PID] and <TIME> in place of values that change from run
    // to run, so whole blocks can be compared as text.
    std::string Block() { return Normalise(ReadFile(LogPath("brv.log"))); }
    // The host's and the engine's own texts, which differ between builds.
    static std::string Os() { return LogGetOsDescription(); }
    static std::string App() {
        _StubVersion v;
        // Zero asks for the running version; a stored number can be passed instead, as is done for
        // the base archive of an increment.
        GetStubVersion(&v, 0);
        return v.text;
    }
};

// The log shows this as orvsdk/src/stub1/vdarc/vdarcstub1, without the leading folders and the
// extension, so the expected text does not depend on where the tree lies.
constexpr char kHere[] = "/src/tree/orvsdk/src/stub1/vdarc/vdarcstub1.cpp";

TEST_F(BrvLog, BackupBlockFromStartToEnd) {
    CLogFile* log = VD_ArcSuppOp_OpenTaskLog(VD_ArcSuppOp_TaskName(833, false), 0);
    ASSERT_NE(log, nullptr);
    BackupLogHeader h;
    h.physical = true;
    h.indexPath = "/Volumes/Backups/arc/arc.vfi";
    // The log shows 8 as VHDX and the raw policy 1 as Process. The pin setting keeps its default
    // and is shown as No.
    h.containerType = 8;
    h.rawPolicy = 1;
    VD_ArcSuppOp_LogBackupHeader(log, h);
    VD_ArcSuppOp_LogPartsTotal(log, 833, 3, kHere, 10);
    VD_ArcSuppOp_LogDisksTotal(log, 833, 2, true, kHere, 11);
    // Sizes are shown in whole gigabytes, rounded down: 5 * 2^30 + 4095 bytes give 5 GB, and the
    // 2^29 bytes of the next drive give 0 GB.
    VD_ArcSuppOp_LogCreateDrive(log, "/Volumes/Backups/arc/hdd-0.vhdx", (uint64_t(5) << 30) + 4095,
                                1, 2, 0, kHere, 12);
    // A nonzero result adds the error mark, the code and the source place to the step. The closing
    // line is not affected: it shows the result given to the close call, here 0.
    VD_ArcSuppOp_LogCreateDrive(log, "/Volumes/Backups/arc/hdd-1.vhdx", uint64_t(1) << 29, 2, 2,
                                0x1001B, kHere, 13);
    VD_ArcSuppOp_CloseTaskLog(log, "Backup task", 0);
    const std::string expected =
        std::string(kHashes) +
        "\n"
        "[PID]: Backup task started, start time: <TIME>\n"
        "[PID]: Start info             : Physical (" +
        Os() +
        ")\n"
        "[PID]: Archive path           : \"/Volumes/Backups/arc/arc.vfi\"\n"
        "[PID]: Current archive version: 7.1\n"
        "[PID]: Current app version    : " +
        App() +
        "\n"
        "[PID]: Container type         : VHDX\n"
        "[PID]: Raw policy             : Process\n"
        "[PID]: Pin archive            : No\n"
        "\n"
        "[PID]: Total parts to backup : 3\n"
        "[PID]: Total disks to backup : 2\n"
        "\n"
        "[PID]: Create virtual drive '/Volumes/Backups/arc/hdd-0.vhdx' (5 GB) "
        "(1 of 2) ... Ok\n"
        "\n"
        "[PID]: !!!Error: Create virtual drive '/Volumes/Backups/arc/hdd-1.vhdx' "
        "(0 GB) (2 of 2) ... Failed (Result = 0x1001b, "
        "\"orvsdk/src/stub1/vdarc/vdarcstub1\", line 13)\n"
        "\n"
        "[PID]: Backup task result: 0x0 (\"Successful operation\")\n"
        "[PID]: Finish time: <TIME>\n" +
        kHashes + "\n\n";
    EXPECT_EQ(Block(), expected);
}

TEST_F(BrvLog, AFailedActBeforeItsBlockWritesNone) {
    // A nonzero code at the open call means no log object and no file. The text <missing> is what
    // ReadFile returns for a file that is not there.
    EXPECT_EQ(VD_ArcSuppOp_OpenTaskLog("Backup task", 0x11142), nullptr);
    EXPECT_EQ(ReadFile(LogPath("brv.log")), "<missing>");
    // Every writer takes the missing log.
    VD_ArcSuppOp_LogBackupHeader(nullptr, {});
    VD_LOG_FAILED(nullptr, 1u, "x");
    VD_ArcSuppOp_CloseTaskLog(nullptr, "Backup task", 0);
    EXPECT_EQ(ReadFile(LogPath("brv.log")), "<missing>");
}

TEST_F(BrvLog, FailedBlockClosesWithTheErrorMarkAndText) {
    CLogFile* log = VD_ArcSuppOp_OpenTaskLog("Backup increment task", 0);
    ASSERT_NE(log, nullptr);
    VD_ArcSuppOp_LogIncrementStart(log, true, false);
    IncrementLogHeader h;
    h.basePath = "/b/arc.vfi";
    h.parentPath = "/b/inc_1_0_1/inc_1.vfi";
    h.incrementPath = "/b/inc_2_1_2/inc_2.vfi";
    // Each hex digit is one part of the version, so 0x71 is shown as 7.1.
    h.baseFormatVersion = 0x71;
    h.baseAppVersion = (3u << 24) | (2u << 8) | 7;
    h.diffMethod = 4;
    h.pinned = true;
    VD_ArcSuppOp_LogIncrementHeader(log, h);
    // A count of 0 writes an error line with its source place where the total would stand.
    VD_ArcSuppOp_LogPartsTotal(log, 834, 0, kHere, 40);
    VD_ArcSuppOp_CloseTaskLog(log, "Backup increment task", 0x1112D);
    _StubVersion base;
    GetStubVersion(&base, h.baseAppVersion);
    const std::string text = Block();
    // The text ends at the opening quote of the error message, whose wording is not fixed here;
    // the second search picks up at its closing quote.
    const std::string body = "[PID]: Start info              : Virtual (" + Os() +
                             ")\n"
                             "[PID]: Archive base path       : \"/b/arc.vfi\"\n"
                             "[PID]: Archive parent path     : \"/b/inc_1_0_1/inc_1.vfi\"\n"
                             "[PID]: Archive increment path  : \"/b/inc_2_1_2/inc_2.vfi\"\n"
                             "[PID]: Base archive version    : 7.1\n"
                             "[PID]: Current archive version : 7.1\n"
                             "[PID]: Base archive app version: " +
                             std::string(base.text) +
                             "\n"
                             "[PID]: Current app version     : " +
                             App() +
                             "\n"
                             "[PID]: Diff method             : Ite\n"
                             "[PID]: Pin archive             : Yes\n"
                             "\n"
                             "\n"
                             "[PID]: !!!Error: No parts are selected for backup increment, "
                             "\"orvsdk/src/stub1/vdarc/vdarcstub1\", line 40\n"
                             "\n"
                             "[PID]: Backup increment task result: 0x1112d (!!!Error: \"";
    EXPECT_NE(text.find(body), std::string::npos) << text;
    EXPECT_NE(text.find("\")\n[PID]: Finish time: <TIME>\n"), std::string::npos) << text;
}

TEST_F(BrvLog, OldDescriptorHasNoAppVersionLine) {
    CLogFile* log = VD_ArcSuppOp_OpenTaskLog("Restore task", 0);
    ASSERT_NE(log, nullptr);
    RestoreLogHeader h;
    // The scheme, user, password and question mark are dropped before the path is logged, which
    // leaves the part from the two backslashes on.
    h.indexPath = "smb://dom\\usr:secret?\\\\srv/share/arc.vfi";
    h.formatVersion = 0x61;
    // The number is given, yet a block for format 6.1 must not show it. The later search for a
    // version starting with 1. checks that.
    h.appVersion = 0x01020304;
    // The value 3 has no name in the log and is shown as a question mark, while mode 2 is shown as
    // Restore asis.
    h.rawPolicy = 3;
    h.mode = 2;
    h.jobDatabase = true;
    VD_ArcSuppOp_LogRestoreHeader(log, h);
    VD_ArcSuppOp_LogDisksTotal(log, 835, 1, false, kHere, 1);
    VD_ArcSuppOp_CloseTaskLog(log, "Restore task", 0);
    const std::string text = Block();
    EXPECT_NE(text.find("[PID]: Archive path           : \"\\\\srv/share/arc.vfi\"\n"
                        "[PID]: Archive version        : 6.1\n"
                        "[PID]: Current archive version: 7.1\n"
                        "[PID]: Current app version    : " +
                        App() +
                        "\n"
                        "[PID]: Archive is jdb backup  : Yes\n"
                        "[PID]: Raw policy             : ?\n"
                        "[PID]: Restore mode           : Restore asis\n"
                        "\n"
                        "[PID]: Total disks to restore : 1\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("app version    : " + std::string("1.")), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos) << "the password reached the log";
}

TEST_F(BrvLog, ManagementHeaders) {
    CLogFile* log = VD_ArcSuppOp_OpenTaskLog("Mount", 0);
    ASSERT_NE(log, nullptr);
    // The first flag chooses between mount and unmount and with it the meaning of the last one:
    // read-only for a mount, force for an unmount. The letter is printed for the mount only.
    VD_ArcSuppOp_LogMountHeader(log, true, "/a/arc.vfi", 1, 2, 'E', true);
    VD_ArcSuppOp_LogMountHeader(log, false, "/a/arc.vfi", 0, 1, 0, false);
    // Either the path line or the job guid line appears, depending on which pointer is set. The
    // index line belongs to deletion, so the 9 passed with the merge call below does not show.
    VD_ArcSuppOp_LogDeleteMergeHeader(log, true, "/a/arc.vfi", nullptr, true, 3);
    VD_ArcSuppOp_LogDeleteMergeHeader(log, true, nullptr, "{01020304-0506-0708-090a-0b0c0d0e0f10}",
                                      false, 0);
    VD_ArcSuppOp_LogDeleteMergeHeader(log, false, "/a/arc.vfi", nullptr, false, 9);
    VD_ArcSuppOp_LogArchivePathHeader(log, "/a/arc.vfi");
    VD_ArcSuppOp_LogLabelHeader(log, "/a/arc.vfi", "weekly");
    VD_ArcSuppOp_LogSkipped(log, "no file system", "Copy partition %u", 2);
    // With false the error follows the line before it directly, without the blank line that stands
    // before errors in the task blocks.
    VD_ArcSuppOp_LogErrorAt(log, kHere, 77, false,
                            "Can backup job database cause job '%s' is running now", "nightly");
    VD_ArcSuppOp_CloseTaskLog(log, "Mount", 0);
    const std::string text = Block();
    EXPECT_NE(
        text.find("[PID]: Archive path        : '/a/arc.vfi'\n"
                  "[PID]: Archive disk        : 1\n"
                  "[PID]: Archive partition   : 2\n"
                  "[PID]: Mount letter        : E:\n"
                  "[PID]: Mount read-only     : Yes\n"
                  "[PID]: Archive path        : '/a/arc.vfi'\n"
                  "[PID]: Archive disk        : 0\n"
                  "[PID]: Archive partition   : 1\n"
                  "[PID]: Umount force        : No\n"
                  "[PID]: Selected archive path      : '/a/arc.vfi'\n"
                  "[PID]: Perform operation for chain: Yes\n"
                  "[PID]: Archive index for delete   : 3\n"
                  "[PID]: Job history guid           : '{01020304-0506-0708-090a-0b0c0d0e0f10}'\n"
                  "[PID]: Perform operation for chain: No\n"
                  "[PID]: Archive index for delete   : 0\n"
                  "[PID]: Selected archive path      : '/a/arc.vfi'\n"
                  "[PID]: Perform operation for chain: No\n"
                  "[PID]: Archive path: '/a/arc.vfi'\n"
                  "[PID]: Archive path : '/a/arc.vfi'\n"
                  "[PID]: Archive label: 'weekly'\n"
                  "[PID]: Copy partition 2 ... Skipped (no file system)\n"
                  "[PID]: !!!Error: Can backup job database cause job 'nightly' is running "
                  "now, \"orvsdk/src/stub1/vdarc/vdarcstub1\", line 77\n"),
        std::string::npos)
        << text;
}

TEST(BrvLogNames, TaskNamesOfTheActs) {
    // The flag picks the other name of an act that covers two: unpin for 859 and umount for 871.
    const struct {
        uint32_t act;
        bool second;
        const char* name;
    } cases[] = {
        {833, false, "Backup task"},
        {834, false, "Backup increment task"},
        {835, false, "Restore task"},
        {851, false, "RestoreGetChangedPartsNumber"},
        {857, false, "DeleteArc"},
        {858, false, "MergeArc"},
        {859, false, "PinArc (pin)"},
        {859, true, "PinArc (unpin)"},
        {860, false, "ChangeArcLabel"},
        {863, false, "CheckArcIntegrity"},
        {868, false, "CreateArcIndex"},
        {869, false, "ExportArc"},
        {870, false, "CreateArcBootTest"},
        {871, false, "Mount"},
        {871, true, "Umount"},
        {872, false, "ConvertArcToVM"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(VD_ArcSuppOp_TaskName(c.act, c.second), nullptr) << c.act;
        EXPECT_STREQ(VD_ArcSuppOp_TaskName(c.act, c.second), c.name) << c.act;
    }
    // Numbers between the named acts, and 0, give null and not some default name, so a caller has
    // to be ready for that.
    for (uint32_t act : {850u, 852u, 856u, 861u, 862u, 864u, 867u, 0u}) {
        EXPECT_EQ(VD_ArcSuppOp_TaskName(act, false), nullptr) << act;
    }
}

TEST(BrvLogNames, LocationsAndShownPaths) {
    // The cut is made at the last orvsdk folder, so an earlier one of the same name does not
    // mislead it.
    EXPECT_EQ(VD_ArcSuppOp_LogLocation("/w/orvsdk/x/orvsdk/src/stub1/vdarc/vdarcsuppop.cpp"),
              "orvsdk/src/stub1/vdarc/vdarcsuppop");
    // Without that folder the path stays whole, and the dot in a.b is not taken for the start of
    // an extension because a slash follows it.
    EXPECT_EQ(VD_ArcSuppOp_LogLocation("vdarc/a.b/file"), "vdarc/a.b/file");
    EXPECT_EQ(VD_ArcSuppOp_LogLocation(nullptr), "");
    // For smb the scheme, in either case, and the credentials go. They end where the two
    // backslashes begin, so a question mark inside a password does not end them early and an @ in
    // the file name stays; without backslashes the @ ends them. For esx the password, cookie and
    // key fields go and the user stays. A semicolon after a backslash belongs to the password:
    // stopping there would leave "cret" in the log.
    const struct {
        const char* in;
        const char* shown;
    } paths[] = {
        {"/Volumes/B/arc.vfi", "/Volumes/B/arc.vfi"},
        {"smb://usr:pw?\\\\srv/s/a.vfi", "\\\\srv/s/a.vfi"},
        {"SMB://dom\\usr:p?w?\\\\srv/a.vfi", "\\\\srv/a.vfi"},
        {"smb://usr:\\\\srv/a.vfi", "\\\\srv/a.vfi"},
        {"smb://\\\\srv/a.vfi", "\\\\srv/a.vfi"},
        {"smb://usr:pw@srv/s/a.vfi", "srv/s/a.vfi"},
        {"smb://usr:\\\\srv/a@b.vfi", "\\\\srv/a@b.vfi"},
        {"esx://server=h;port=902;creds=uid;user=root;password=se\\;cret;path=[ds] a.vmdk;",
         "esx://server=h;port=902;creds=uid;user=root;path=[ds] a.vmdk;"},
        {"esx://server=h;creds=sessionid;cookie=c;user=u;key=k;path=p",
         "esx://server=h;creds=sessionid;user=u;path=p"},
    };
    for (const auto& p : paths) {
        EXPECT_EQ(VD_ArcSuppOp_LogSafePath(p.in), p.shown) << p.in;
    }
}

}  // namespace
