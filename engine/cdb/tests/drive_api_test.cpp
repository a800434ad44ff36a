// The exported drive functions: their guards without a core or before the
// start, and their forwards over the simulated Mac's stand-in drives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"
#include "fake_drive.h"
#include "inspect_support.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Fixture whose tests each run against their own temporary directory, which SIMMAC_ROOT names for
// as long as the fixture lives. The log is emptied before each test, so a message found there
// comes from that test.
class DriveApi : public ::testing::Test {
protected:
    void SetUp() override { fake::ClearLog(); }
    // Stops the library even when an ASSERT left the test early, and while the directory and the
    // variable still exist, since members are destroyed after TearDown. Some tests have already
    // called cdbDone by then, so a repeated call has to stay harmless; its status is ignored here.
    void TearDown() override { cdbDone(); }

    // Builds an image holding one file of 300000 random bytes, about 147 blocks of 2048, and
    // returns its path. Random content makes a block read from the wrong place show up in a
    // comparison. A failing command is only an EXPECT, so the path comes back even then. Tests
    // that call this require xorriso first.
    std::string MakeIso(const std::string& options = "-R -J") {
        const std::string tree = m_dir / "tree";
        const std::string iso = m_dir / "image.iso";
        std::string out;
        EXPECT_EQ(RunShell("mkdir -p " + Quote(tree) + " && head -c 300000 /dev/urandom > " +
                               Quote(tree + "/data") + " && xorriso -as mkisofs -quiet " + options +
                               " -o " + Quote(iso) + " " + Quote(tree) + " 2>&1",
                           &out),
                  0)
            << out;
        return iso;
    }

    // Must stay declared before m_env, whose initializer takes its path; members are initialized
    // in declaration order.
    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

// One row of the table: the exported call with its arguments bound, and the name its log line is
// expected to carry.
struct Call {
    const char* name;
    std::function<int()> run;
    bool coreLine = true;  // logs that the core is missing
};

// Every drive function over a started library without a core.
std::vector<Call> DriveCalls(std::vector<unsigned char>& buffer) {
    // The returned lambdas run after this function has ended, so what they write to is static;
    // that also lets them use it without a capture.
    static _CDB_MEDIA_INFO media;
    static _CDB_BURNER_INFO burner;
    static _CDB_FILE_INFO file;
    static unsigned short speed;
    static unsigned char list[4];
    static unsigned char count;
    // Set by assignment, not by an initializer, because a static is initialized once while
    // cdbGetDrives uses count for both input and output.
    count = 4;
    // The lambdas copy this raw pointer, so the caller must keep the vector alive and must not
    // resize it until the last call has run.
    unsigned char* data = buffer.data();
    // The name is the text searched for in the log, not always the function called: cdbi_Read is
    // listed as cdbRead, whereas cdbi_GetTOCInfo is expected under its own name.
    return {
        {"cdbGetDrives", [] { return cdbGetDrives(list, &count); }},
        {"cdbGetBurnerInfo", [] { return cdbGetBurnerInfo(1, &burner); }},
        {"cdbGetFileInfo", [] { return cdbGetFileInfo(const_cast<char*>("/nonexistent"), &file); }},
        {"cdbGetMediaInfo", [] { return cdbGetMediaInfo(1, &media); }},
        {"cdbErase", [] { return cdbErase(1, 0); }},
        {"cdbGetSpeeds", [] { return cdbGetSpeeds(1, &speed, &speed, &speed, &speed); }},
        {"cdbSetSpeeds", [] { return cdbSetSpeeds(1, 0xFFFF, 0xFFFF); }},
        {"cdbRead", [data] { return cdbRead(1, data, 2048, 16, 1); }},
        {"cdbRead", [data] { return cdbi_Read(1, data, 2048, 16, 1); }},
        {"cdbEjectDisc", [] { return cdbEjectDisc(1); }},
        {"cdbLoadDisc", [] { return cdbLoadDisc(1); }},
        {"cdbLockDisc", [] { return cdbLockDisc(1); }},
        {"cdbUnLockDisc", [] { return cdbUnLockDisc(1); }},
        {"cdbEnableErrorRecovery", [] { return cdbEnableErrorRecovery(1, 1); }},
        // Sessions.
        {"cdbOpenSession", [] { return cdbOpenSession(1, 0, 1); }},
        {"cdbCreateFile", [] { return cdbCreateFile(const_cast<char*>("A"), 1); }},
        {"cdbCreateTracksFile",
         [] {
             static int lengths[1] = {300};
             return cdbCreateTracksFile(const_cast<char*>("A"), lengths, 1);
         }},
        {"cdbWrite", [data] { return cdbWrite(data, 2048); }},
        {"cdbCloseFile", [] { return cdbCloseFile(); }},
        {"cdbCloseSession", [] { return cdbCloseSession(); }},
        {"cdbCloseTrack", [] { return cdbCloseTrack(); }},
        {"cdbGetSessionInfo",
         [] {
             static unsigned int free;
             return cdbGetSessionInfo(&free, &speed);
         }},
        {"cdbGetSessionInfoEx",
         [] {
             static unsigned int free;
             static int next;
             return cdbGetSessionInfoEx(&free, &speed, &next);
         }},
        {"cdbSetCriticalCallback", [] { return cdbSetCriticalCallback(nullptr, nullptr); }},
        {"cdbSetStatisticCallback", [] { return cdbSetStatisticCallback(nullptr, nullptr); }},
        {"cdbAbort", [] { return cdbAbort(); }},
        // Disc reads and copies.
        {"cdbGetTOCInfo",
         [] {
             static _CDB_TOC_INFO toc;
             return cdbGetTOCInfo(1, &toc);
         }},
        {"cdbi_GetTOCInfo",
         [] {
             static _CDB_TOC_INFO toc;
             return cdbi_GetTOCInfo(1, &toc);
         }},
        {"cdbGetSupportedReadModes",
         [] {
             static unsigned int modes;
             return cdbGetSupportedReadModes(1, &modes);
         }},
        {"cdbReadTrack",
         [data] {
             static _CDB_TOC_INFO toc;
             static int start;
             static unsigned int blocks;
             // Passed by pointer and static, so it is put back to 0 on each run in case an earlier
             // one changed it.
             blocks = 0;
             return cdbReadTrack(1, 1, &toc, data, &start, &blocks, 4);
         }},
        {"cdbReadDVDStructures",
         [data] { return cdbReadDVDStructures(1, data, 2048, 0, 0, 0, 0); }},
        {"cdbDiscCopyRaw", [] { return cdbDiscCopyRaw(1, 2, 0, nullptr, nullptr, 0); }, false},
    };
}

TEST_F(DriveApi, WithoutACoreEveryFunctionAnswers9) {
    inspect::Insert(m_dir.path(), 1, "cd-r");
    // With 0 as the second argument the library starts but has no core; the tests that use the
    // drives pass 1. The disc was inserted beforehand, so the refusals cannot come from an empty
    // simulated Mac.
    ASSERT_EQ(cdbInit(1024, 0, fake::Printer), 0);
    std::vector<unsigned char> buffer(2448 * 4, 0xA5);
    for (const Call& call : DriveCalls(buffer)) {
        // Without this, the line logged by one function could satisfy the check for the next.
        fake::ClearLog();
        EXPECT_EQ(call.run(), CDB_WRONG_STATE) << call.name;
        // The short form names the function before "():", the long one in
        // its prefix.
        const std::string log = fake::Log();
        // For cdbErase, either "cdbErase(): g__PCcdb_Core was NOT created" as one piece passes, or
        // "cdbErase() " and the ending found separately. The parentheses right after the name keep
        // a line of cdbGetSessionInfoEx from counting for cdbGetSessionInfo. Rows with coreLine
        // false pass whatever was logged.
        EXPECT_TRUE(!call.coreLine ||
                    log.find(std::string(call.name) + "(): g__PCcdb_Core was NOT created\n") !=
                        std::string::npos ||
                    (log.find(std::string(call.name) + "() ") != std::string::npos &&
                     log.find("g__PCcdb_Core was NOT created\n") != std::string::npos))
            << call.name << ": " << log;
    }
    // The calls share one buffer and it is compared once after the loop, so a failure says that
    // some refused call wrote to it, not which one.
    EXPECT_EQ(buffer, std::vector<unsigned char>(2448 * 4, 0xA5));
}

TEST_F(DriveApi, BeforeTheStartTheTrayFunctionsAnswer9) {
    const struct {
        const char* name;
        std::function<int()> run;
    } calls[] = {
        {"cdbEjectDisc", [] { return cdbEjectDisc(1); }},
        {"cdbLoadDisc", [] { return cdbLoadDisc(1); }},
        {"cdbLockDisc", [] { return cdbLockDisc(1); }},
        {"cdbUnLockDisc", [] { return cdbUnLockDisc(1); }},
        {"cdbEnableErrorRecovery", [] { return cdbEnableErrorRecovery(1, 0); }},
    };
    // Also after a start and a stop.
    ASSERT_EQ(cdbInit(16, 0, fake::Printer), 0);
    // Asserted because the calls below are meant to meet a library that has really stopped.
    ASSERT_EQ(cdbDone(), 0);
    for (const auto& call : calls) {
        fake::ClearLog();
        EXPECT_EQ(call.run(), CDB_WRONG_STATE) << call.name;
    }
}

TEST_F(DriveApi, DriveListTakesTheRoomGiven) {
    inspect::Insert(m_dir.path(), 1, "cd-r");
    inspect::Insert(m_dir.path(), 2, "dvd+rw");
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    // The count goes in as the room and comes out as the number of drives, 2 in every row, even
    // when the list did not fit. With room 1 the list stays at 0xEE instead of receiving the first
    // drive; with room 3 the third byte is left as it was.
    const struct {
        unsigned char room;
        int status;
        std::vector<unsigned char> list;
    } cases[] = {
        {0, CDB_NO_MEMORY, {0xEE, 0xEE, 0xEE}},
        {1, CDB_NO_MEMORY, {0xEE, 0xEE, 0xEE}},
        {2, 0, {1, 2, 0xEE}},
        {3, 0, {1, 2, 0xEE}},
    };
    for (const auto& c : cases) {
        // Always three bytes, whatever room is claimed, so writing past the claimed room changes a
        // byte the comparison sees instead of foreign memory.
        std::vector<unsigned char> list(3, 0xEE);
        unsigned char count = c.room;
        EXPECT_EQ(cdbGetDrives(list.data(), &count), c.status) << int(c.room);
        EXPECT_EQ(count, 2) << int(c.room);
        EXPECT_EQ(list, c.list) << int(c.room);
    }
}

// Reads of a pressed disc: the blocks asked, and clear refusals that leave
// the buffer alone for every argument that does not fit.
TEST_F(DriveApi, ReadsBlocksAndRefusesWhatDoesNotFit) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = MakeIso();
    inspect::Insert(m_dir.path(), 1, "cd-rom", iso);
    // Drive 2 exists but holds no medium, which separates CDB_NO_MEDIA from the CDB_BAD_DRIVE
    // expected for drives 0 and 3.
    inspect::Insert(m_dir.path(), 2, "none");
    // Hashed after the insertion and before any read, to compare with the file once the reads and
    // refusals are done.
    const std::string before = plat::testing::Sha256Of(m_dir / "optical/drive1.iso");
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    const std::string image = ReadFile(iso);

    std::vector<unsigned char> data(3 * 2048);
    // Three blocks from block 16 are 6144 bytes at offset 32768 of the image.
    ASSERT_EQ(cdbRead(1, data.data(), static_cast<int>(data.size()), 16, 3), 0);
    EXPECT_EQ(std::memcmp(data.data(), image.data() + 16 * 2048, data.size()), 0);
    // Block 0 is the lowest valid address; -1 is refused below. The buffer still holds block 16
    // from the read before, so a success that copied nothing would not pass for block 0.
    ASSERT_EQ(cdbi_Read(1, data.data(), 2048, 0, 1), 0);
    EXPECT_EQ(std::memcmp(data.data(), image.data(), 2048), 0);

    fake::ClearLog();
    EXPECT_EQ(cdbRead(1, data.data(), 0, 16, 1), CDB_INVALID);
    EXPECT_NE(fake::Log().find("cdbRead(): Buffer size is zero ( 0 ), this is not allowed, status "
                               "22 ( 0x16 )\n"),
              std::string::npos)
        << fake::Log();
    // Rows give drive, whether a buffer is passed, its stated bytes, first block, block count and
    // expected status. Each departs from a good read in one respect, so its status can be tied to
    // that argument.
    const struct {
        int drive;
        bool buffer;
        int bytes, block, blocks, status;
    } cases[] = {
        {1, true, 2048, 16, 2, CDB_INVALID},  // two blocks into one block's room
        {1, true, -2048, 16, 1, CDB_INVALID},    {1, true, 2048, 16, 0, CDB_INVALID},
        {1, true, 2048, -1, 1, CDB_INVALID},     {1, false, 2048, 16, 1, CDB_BAD_BUFFER},
        {0, true, 2048, 16, 1, CDB_BAD_DRIVE},   {3, true, 2048, 16, 1, CDB_BAD_DRIVE},
        {257, true, 2048, 16, 1, CDB_BAD_DRIVE},  // not drive 1 by its low byte
        {2, true, 2048, 16, 1, CDB_NO_MEDIA},
    };
    for (const auto& c : cases) {
        // Really 4096 bytes although the rows state 2048 at most, so the two-block row would
        // overrun into memory that is checked rather than past the end.
        std::vector<unsigned char> buffer(2 * 2048, 0x5A);
        EXPECT_EQ(cdbRead(c.drive, c.buffer ? buffer.data() : nullptr, c.bytes, c.block, c.blocks),
                  c.status)
            << c.drive << " " << c.bytes << " " << c.block << " " << c.blocks;
        EXPECT_EQ(buffer, std::vector<unsigned char>(2 * 2048, 0x5A));
    }
    // A reader never writes.
    EXPECT_EQ(plat::testing::Sha256Of(m_dir / "optical/drive1.iso"), before);
}

// Opens a session on a blank medium, writes the data from block 0 and
// closes it.
int Burn(int drive, const std::string& data) {
    int status = cdbOpenSession(drive, 0, 1);
    if (status != 0) {
        return status;
    }
    // Rounds up to whole blocks: 5000 bytes give 7047 / 2048, which is 3.
    const int blocks = static_cast<int>((data.size() + 2047) / 2048);
    status = cdbCreateFile(const_cast<char*>("IMAGE"), blocks);
    // Writes go in parts of 61440 bytes, exactly 30 blocks. The status is tested first, so nothing
    // is written after a failed create or write.
    for (size_t at = 0; status == 0 && at < data.size(); at += 61440) {
        std::string part = data.substr(at, 61440);
        // Only the last part can be short, and zeros fill its final block; 5000 bytes become 6144,
        // matching the 3 blocks announced to cdbCreateFile.
        part.resize((part.size() + 2047) / 2048 * 2048, '\0');
        status = cdbWrite(part.data(), static_cast<int>(part.size()));
    }
    if (status == 0) {
        status = cdbCloseFile();
    }
    if (status != 0) {
        cdbAbort();
    }
    // Once opened, the session is closed on failure too, after the abort. The earlier error wins
    // over the closing status, so a failed write is reported even if closing succeeds.
    const int closed = cdbCloseSession();
    return status != 0 ? status : closed;
}

// A rewritable DVD reports its whole room as used: what it holds is what
// its file system says, ISO 9660 or else UDF (found by its recognition
// sequence, though the disc lists no track without an ISO 9660 descriptor);
// anything else is no file system (2).
TEST_F(DriveApi, UsedSpaceOfRewritableDiscs) {
    ORV_REQUIRE_TOOL("xorriso", "udfinfo");
    const std::string iso = MakeIso();
    // A UDF image of ours; udfinfo tells its partition's blocks.
    const std::string udf = m_dir / "udf.img";
    std::string log;
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(m_dir / "udftree") + " && head -c 50000 /dev/urandom > " +
                     Quote(m_dir / "udftree/a.bin") + " && " + Quote(ORVCDB_TOOL) +
                     " mkimage --udf 2.01 " + Quote(m_dir / "udftree") + " " + Quote(udf) + " 2>&1",
                 &log),
        0)
        << log;
    std::string partition;
    // sed prints just the number from the PSPACE line: "blocks=100, type=PSPACE" gives 100. The
    // pipeline's status is that of sed, so a failing udfinfo shows only as empty output.
    RunShellStdout("udfinfo " + Quote(udf) +
                       " 2>/dev/null | sed -n 's/.*blocks=\\([0-9]*\\), type=PSPACE/\\1/p'",
                   &partition);
    // Has to stop the test here, as std::stoul below throws on an empty string.
    ASSERT_FALSE(partition.empty());
    // The expected use differs by file system: for UDF the blocks of the partition, for ISO 9660
    // the image size divided by 2048. The last row is refused, so its used value is not compared.
    const struct {
        std::string name;
        std::string data;
        int status;
        int udf;
        uint32_t used;
    } cases[] = {
        {"udf", ReadFile(udf), 0, 1, static_cast<uint32_t>(std::stoul(partition))},
        {"iso", ReadFile(iso), 0, 0, static_cast<uint32_t>(ReadFile(iso).size() / 2048)},
        {"neither", inspect::Bytes(64 * 2048, 9), CDB_NO_DEVICE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a newly inserted medium before the library starts, so nothing burned by
        // the previous case is left to be recognized.
        inspect::Insert(m_dir.path(), 1, "dvd+rw");
        ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
        ASSERT_EQ(Burn(1, c.data), 0) << fake::Log();
        _CDB_MEDIA_INFO info = {};
        EXPECT_EQ(cdbGetMediaInfo(1, &info), c.status) << fake::Log();
        if (c.status == 0) {
            EXPECT_EQ(info.usedBlocks, c.used);
            EXPECT_EQ(info.discType, static_cast<uint32_t>(CDB_DISC_DVDPLUSRW));
        }
        // Ends this round so that the next cdbInit starts from a stopped library; if an ASSERT
        // leaves the loop early, TearDown does it instead.
        cdbDone();
    }
}

// The tray and lock commands reach the drive; a drive number beyond the
// table is refused by each.
TEST_F(DriveApi, TrayLockAndErrorRecovery) {
    ORV_REQUIRE_TOOL("xorriso");
    inspect::Insert(m_dir.path(), 1, "cd-rom", MakeIso());
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    _CDB_MEDIA_INFO info = {};
    // Shows that the disc is readable first, so the failure after the eject can be put down to the
    // open tray.
    ASSERT_EQ(cdbGetMediaInfo(1, &info), 0);
    EXPECT_EQ(cdbLockDisc(1), 0);
    // Unlocked again before the eject below, which is expected to succeed.
    EXPECT_EQ(cdbUnLockDisc(1), 0);
    EXPECT_EQ(cdbEnableErrorRecovery(1, 1), 0);
    EXPECT_EQ(cdbEnableErrorRecovery(1, 0), 0);
    EXPECT_EQ(cdbEjectDisc(1), 0);
    EXPECT_NE(cdbGetMediaInfo(1, &info), 0);  // the tray is open
    EXPECT_EQ(cdbLoadDisc(1), 0);
    EXPECT_EQ(cdbGetMediaInfo(1, &info), 0);
    EXPECT_EQ(info.discType, static_cast<uint32_t>(CDB_DISC_CDROM));
    fake::ClearLog();
    // Only drive 1 was inserted, so 2 is the first number beyond the table. The log must name the
    // exported function and carry the same status, 15.
    EXPECT_EQ(cdbEjectDisc(2), CDB_BAD_DRIVE);
    EXPECT_NE(fake::Log().find("cdbEjectDisc(): EXITing with failure, g__PCcdb_Core->EjectDisc() "
                               "failed, status 15 ( 0xF )\n"),
              std::string::npos)
        << fake::Log();
    EXPECT_EQ(cdbLoadDisc(2), CDB_BAD_DRIVE);
    EXPECT_EQ(cdbLockDisc(2), CDB_BAD_DRIVE);
    EXPECT_EQ(cdbUnLockDisc(2), CDB_BAD_DRIVE);
    EXPECT_EQ(cdbEnableErrorRecovery(2, 1), CDB_BAD_DRIVE);
    EXPECT_EQ(cdbLockDisc(0x101), CDB_BAD_DRIVE);  // not drive 1 by its low byte
}

}  // namespace
