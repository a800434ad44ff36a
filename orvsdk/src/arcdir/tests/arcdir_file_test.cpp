// The archive directory's file: hand-written catalogues, the bytes a save
// writes, values that need quoting, other writers, crashes during a save,
// and the location forms (identifier addresses, paths within volumes).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arcdir/arcdir_file.h"
#include "arcdir/arcdir_filer.h"
#include "arcdir_test_support.h"
#include "archive/arc_file.h"
#include "stub1/model_root.h"
#include "testing/tools.h"

namespace {

using namespace arcdir_test;
using plat::testing::ReadFile;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// The 18 columns in the order a save writes them, without a line end, so that each test can add LF
// or CRLF itself. Line has to give its cells in the same order.
const std::string kHeader =
    "\"ArchiveID\",\"Location\",\"MapLocation\",\"IndexLocation\",\"HostAddress\","
    "\"ArchiveType\",\"BaseArchiveID\",\"SourceID\",\"SourceDescription\",\"ParentID\","
    "\"ParentType\",\"Created\",\"Description\",\"LongComment\",\"Size\",\"ArchiveFlags\","
    "\"DBVersion\",\"UserData\"";

// A row of the header above with the given identifier, location and user
// data.
std::string Line(const std::string& id, const std::string& location, const std::string& user) {
    // The arguments go in as they are, with no doubling of quotes, so a quote in one of them would
    // change how the row is split. Type, creation time, size and version are bare numbers.
    return id + ",\"" + location + "\",\"\",\"\",\"\",2,\"\",\"\",\"\",\"\",\"\",1,\"\",\"\",10," +
           "\"\",8,\"" + user + "\"";
}

// Turns each row into "id|location|user data". An empty value keeps its separator, so a lost cell
// shows up in the comparison.
std::vector<std::string> Rows(const CArchiveTable& table) {
    std::vector<std::string> out;
    for (const CTableRow& r : table.rows()) {
        out.push_back(std::string(r.fieldAsString(ArchiveID)) + "|" + r.fieldAsString(Location) +
                      "|" + r.fieldAsString(UserData));
    }
    return out;
}

class ArcdirFile : public ListsFixture {
protected:
    // Sets folder and name and reads nothing, so a test decides itself whether the table loads
    // first. Without a folder the table points at the file that File() names.
    void Point(CArchiveTable& table, const std::string& folder = "") {
        table.setLocation(("file://" + (folder.empty() ? m_tmp.path() : folder) + "/").c_str());
        table.setName("arcdir");
    }
    std::string File() const { return m_tmp / "arcdir"; }
    TempDir m_tmp;
};

TEST_F(ArcdirFile, SplitterCellsAndSlots) {
    // A comma at the start makes an empty first cell, but one at the end adds none: "a," is a
    // single cell. Doubled quotes inside quotes become one, and a quoted cell that is not closed
    // runs to the end of the line.
    struct Case {
        const char* line;
        std::vector<std::string> cells;
    } cases[] = {
        {"a,\"b\",c", {"a", "b", "c"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {"\"\",\"x\"", {"", "x"}},
        {"\"say \"\"hi\"\", then\",z", {"say \"hi\", then", "z"}},
        {"\"a\"b\",c", {"a\"b", "c"}},  // a quote before no separator stays
        {"\"open", {"open"}},
    };
    // Four is the limit of cells per line, so the five cells of "1,2,3,4,5" further down are
    // refused.
    const int h = wrpCsvCreate(4, ",", 200);
    ASSERT_GE(h, 1);
    for (const Case& c : cases) {
        ASSERT_EQ(wrpCsvParseString(h, c.line), 0) << c.line;
        std::vector<std::string> got;
        for (int i = 0; i < wrpCsvGetNumFields(h); ++i) {
            got.push_back(wrpCsvGetField(h, i));
        }
        EXPECT_EQ(got, c.cells) << c.line;
    }
    EXPECT_EQ(wrpCsvParseString(h, "1,2,3,4,5"), kCsvError) << "more cells than allowed";
    EXPECT_EQ(wrpCsvParseString(h, ""), kCsvError);
    EXPECT_EQ(wrpCsvGetField(h, -1), nullptr);
    EXPECT_EQ(wrpCsvDestroy(h), 0);
    // The first destroy has freed the slot, so the same handle is an error now. Handles count from
    // 1, which makes 0 invalid as well.
    EXPECT_EQ(wrpCsvDestroy(h), kCsvError);
    EXPECT_EQ(wrpCsvGetNumFields(0), kCsvError);
    std::vector<int> handles;
    // Takes every slot of the fixed pool. Each handle is the slot's index plus 1, and the slot
    // freed above is handed out again as 1.
    for (int i = 0; i < kCsvSlots; ++i) {
        handles.push_back(wrpCsvCreate(2, ",", 10));
        EXPECT_EQ(handles.back(), i + 1);
    }
    EXPECT_EQ(wrpCsvCreate(2, ",", 10), -1);
    // The slots are shared by the whole process, so they have to go back before other code can
    // create a splitter.
    for (int handle : handles) {
        EXPECT_EQ(wrpCsvDestroy(handle), 0);
    }
}

TEST_F(ArcdirFile, HandWrittenCatalogues) {
    const std::string a = Line("0000000000000001", "/v/a.vbf", "ua");
    const std::string b = Line("0000000000000002", "/v/b.vbf", "ub");
    // A row of 499 bytes: its CR is the last byte of a piece, its LF the
    // first of the next.
    const std::string pad(499 - Line("0000000000000001", "/v/a.vbf", "").size(), 'p');
    const std::string padded = Line("0000000000000001", "/v/a.vbf", pad);
    struct Case {
        const char* what;
        std::string text;
        // A result of 0 does not mean that every line became a row: a row without version or with
        // a malformed identifier is left out and the load goes on. A short row ends the load with
        // 3, and the rows read before it stay in the table.
        int result;
        std::vector<std::string> rows;
    } cases[] = {
        {"plain",
         kHeader + "\n" + a + "\n" + b + "\n",
         0,
         {"0000000000000001|/v/a.vbf|ua", "0000000000000002|/v/b.vbf|ub"}},
        {"CRLF, no final line feed",
         kHeader + "\r\n" + a + "\r\n" + b,
         0,
         {"0000000000000001|/v/a.vbf|ua", "0000000000000002|/v/b.vbf|ub"}},
        {"reordered partial header, an unknown column, bare and quoted cells",
         "\"Location\",\"Extra\",ArchiveID,\"ArchiveType\",\"DBVersion\"\n"
         "/v/c.vbf,\"ignored\",\"0000000000000003\",2,\"8\"\n",
         0,
         {"0000000000000003|/v/c.vbf|"}},
        {"a tab",
         kHeader + "\n" + Line("0000000000000004", "/v/t\tb", "x\ty") + "\n",
         0,
         {"0000000000000004|/v/t b|x y"}},
        {"a row without DBVersion is skipped",
         kHeader + "\n" + a + "\n" +
             "0000000000000005,\"/v/e\",\"\",\"\",\"\",2,\"\",\"\",\"\",\"\",\"\",1,\"\",\"\",10,"
             "\"\",\"\",\"\"\n" +
             b + "\n",
         0,
         {"0000000000000001|/v/a.vbf|ua", "0000000000000002|/v/b.vbf|ub"}},
        {"a malformed identifier makes the row invalid",
         kHeader + "\n" + Line("xyz", "/v/x", "") + "\n",
         0,
         {}},
        {"a short row stops the load",
         kHeader + "\n" + a + "\n\"only\",\"two\"\n" + b + "\n",
         3,
         {"0000000000000001|/v/a.vbf|ua"}},
        {"CR LF split over the reader's 500-byte pieces",
         kHeader + "\r\n" + padded + "\r\n" + b + "\r\n",
         0,
         {"0000000000000001|/v/a.vbf|" + pad, "0000000000000002|/v/b.vbf|ub"}},
        {"an empty file", "", 3, {}},
        {"a control byte in the header", "\"ArchiveID\x01\"\n" + a + "\n", 3, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(File(), c.text));
        // Each case gets a new table, so no rows and no knowledge of the file carry over from the
        // case before.
        CArchiveTable table;
        Point(table);
        EXPECT_EQ(table.load(), c.result) << c.what;
        EXPECT_EQ(Rows(table), c.rows) << c.what;
        // A whole load leaves the table unmodified, although it has just filled the rows. These
        // states are not checked after a failed load.
        if (c.result == 0) {
            EXPECT_FALSE(table.modified()) << c.what;
            EXPECT_TRUE(table.locationResolved()) << c.what;
        }
    }
}

TEST_F(ArcdirFile, SaveAfterAPartialLoadKeepsTheFile) {
    // The middle line has one cell where the header asks for 18, so the load ends there and "/b"
    // is not in memory.
    const std::string text = kHeader + "\n" + Line("0000000000000001", "/a", "") +
                             "\n\"broken\"\n" + Line("0000000000000002", "/b", "") + "\n";
    ASSERT_TRUE(WriteFile(File(), text));
    CArchiveTable table;
    Point(table);
    EXPECT_EQ(table.load(), 3);
    EXPECT_TRUE(table.partiallyLoaded());
    // The insert gives the save something to write. It must still refuse, because writing the rows
    // in memory would remove "/b" from the file.
    table.insert_(Row(Guid(0, 9), "/c"));
    EXPECT_EQ(table.save(), 3);
    EXPECT_EQ(ReadFile(File()), text) << "the rows behind the broken one are still there";
    // Once the file reads whole, saves write again.
    ASSERT_TRUE(WriteFile(File(), kHeader + "\n"));
    EXPECT_EQ(table.load(), 0);
    EXPECT_FALSE(table.partiallyLoaded());
    // The row has to be inserted again, since a load that reads the file replaces the rows in
    // memory.
    table.insert_(Row(Guid(0, 9), "/c"));
    EXPECT_EQ(table.save(), 0);
    EXPECT_NE(ReadFile(File()).find("/c"), std::string::npos);
}

TEST_F(ArcdirFile, SaveWritesTheCatalogueBytes) {
    CArchiveTable table;
    Point(table);
    FieldList f = Row(Guid(1, 0xa2), "/v/a.vbf");
    // Quoting depends on the column, not on the look of the value: SourceID "-5" is written in
    // quotes while Size "4096" is written bare. An empty ParentType comes out as a quoted empty
    // cell.
    f << CTableField(SourceID, "-5") << CTableField(SourceDescription, "part{x}")
      << CTableField(Created, 1700000000) << CTableField(Description, "d")
      << CTableField(Size, "4096") << CTableField(ArchiveFlags, "arc{0001,05,00000004}!")
      << CTableField(UserData, "u");
    table.insert_(f);
    FieldList noId;
    noId << CTableField(Location, "/v/none.vbf") << CTableField(ArchiveType, 2);
    table.insert_(noId);  // a row without identifier is not written
    // Leaving out the row without identifier is no error: the save returns 0 and the table counts
    // as unmodified afterwards.
    EXPECT_EQ(table.save(), 0);
    EXPECT_FALSE(table.modified());
    // The identifier is written as 16 hex digits with the high half first, so Guid(1, 0xa2)
    // becomes 00000001000000a2.
    EXPECT_EQ(ReadFile(File()),
              kHeader + "\n" +
                  "00000001000000a2,\"/v/a.vbf\",\"\",\"\",\"\",2,\"\",\"-5\",\"part{x}\",\"\","
                  "\"\",1700000000,\"d\",\"\",4096,\"arc{0001,05,00000004}!\",8,\"u\"\n");
    EXPECT_FALSE(::access((File() + ".new").c_str(), F_OK) == 0) << "no file left behind";
    // The new catalogue is written beside the old one: when that cannot be
    // done the old one stays whole.
    const std::string before = ReadFile(File());
    // A directory under the name of the new file makes opening it for writing fail, even for a
    // user whom file permissions would not stop.
    ASSERT_EQ(::mkdir((File() + ".new").c_str(), 0700), 0);
    table.update_field(Guid(1, 0xa2), UserData, "blocked");
    EXPECT_EQ(table.save(), kCannotOpen);
    EXPECT_EQ(ReadFile(File()), before);
    // The change stays marked as unsaved, so a later save still has something to write.
    EXPECT_TRUE(table.modified());
    ASSERT_EQ(::rmdir((File() + ".new").c_str()), 0);
    // Unchanged since this table wrote it: saved again.
    table.update_field(Guid(1, 0xa2), UserData, "second");
    EXPECT_EQ(table.save(), 0);
    EXPECT_NE(ReadFile(File()).find("\"second\""), std::string::npos);
}

TEST_F(ArcdirFile, QuotesAndCommasInValuesSurvive) {
    // The value holds quotes, a comma and a pair of quotes. That pair must be written as four, or
    // it would be read back as a single quote.
    const char* tricky = "say \"hi\", then \"\" go";
    {
        CArchiveTable table;
        Point(table);
        FieldList f = Row(Guid(0, 1), "/v/a, \"b\".vbf");
        // A line feed would end the row in the file, so it is replaced on the way out and the
        // value comes back as "line_break".
        f << CTableField(UserData, tricky) << CTableField(Description, "line\nbreak");
        table.insert_(f);
        // The second row shows that the quoting of the first one did not swallow the line that
        // follows.
        table.insert_(Row(Guid(0, 2), "/v/after.vbf"));
        ASSERT_EQ(table.save(), 0);
    }
    CArchiveTable back;
    Point(back);
    ASSERT_EQ(back.load(), 0);
    ASSERT_EQ(back.rows().size(), 2u);
    EXPECT_STREQ(back.rows().front().fieldAsString(UserData), tricky);
    EXPECT_STREQ(back.rows().front().fieldAsString(Location), "/v/a, \"b\".vbf");
    EXPECT_STREQ(back.rows().front().fieldAsString(Description), "line_break");
}

TEST_F(ArcdirFile, OtherWritersAreNotOverwritten) {
    // A table may save where no file exists yet, or over a file in the state it last read or wrote
    // itself. The steps below go through the other states: changed by another table, rewritten in
    // place, and present but not loaded.
    CArchiveTable mine;
    Point(mine);
    mine.insert_(Row(Guid(0, 1), "/mine"));
    ASSERT_EQ(mine.save(), 0);

    // Loading an unchanged file does not read it again.
    mine.insert_(Row(Guid(0, 2), "/memory only"));
    // The file is as this table wrote it, so the load returns 0 and keeps both rows. Had it read
    // the file, "/memory only" would be gone.
    EXPECT_EQ(mine.load(), 0);
    EXPECT_EQ(mine.rows().size(), 2u);
    ASSERT_EQ(mine.save(), 0);

    {
        CArchiveTable other;
        Point(other);
        // Without this load the other table's save would be refused, as happens to the fresh table
        // at the end.
        ASSERT_EQ(other.load(), 0);
        other.insert_(Row(Guid(0, 3), "/theirs"));
        ASSERT_EQ(other.save(), 0);
    }
    const std::string theirs = ReadFile(File());
    mine.insert_(Row(Guid(0, 4), "/lost?"));
    // The refused save keeps the new row in memory and the table modified. The caller has to load
    // again before it can save.
    EXPECT_EQ(mine.save(), kCannotOpen);
    EXPECT_EQ(ReadFile(File()), theirs) << "nothing written";
    EXPECT_TRUE(mine.modified());
    // Now the file differs from what the table last saw, so it is read. Its three rows replace
    // those in memory, and the unsaved "/lost?" is dropped.
    EXPECT_EQ(mine.load(), 0);
    EXPECT_EQ(Rows(mine),
              (std::vector<std::string>{"0000000000000001|/mine|", "0000000000000002|/memory only|",
                                        "0000000000000003|/theirs|"}));

    // A rewrite in place is seen as well.
    ASSERT_TRUE(WriteFile(File(), kHeader + "\n"));
    mine.insert_(Row(Guid(0, 5), "/x"));
    EXPECT_EQ(mine.save(), kCannotOpen);
    EXPECT_EQ(ReadFile(File()), kHeader + "\n");

    // A table that never read an existing file leaves it alone.
    CArchiveTable fresh;
    Point(fresh);
    fresh.insert_(Row(Guid(0, 6), "/y"));
    EXPECT_EQ(fresh.save(), kCannotOpen);
    EXPECT_EQ(ReadFile(File()), kHeader + "\n");
}

TEST_F(ArcdirFile, LocationKeepsTheCaseOfItsPath) {
    // Nothing in the test creates these two folders, so the save has to make them.
    const std::string folder = m_tmp / "MiXeD Case/Sub";
    CArchiveTable table;
    table.setLocation(("FILE://" + folder).c_str());
    // The folder part of the name is dropped, also with backslashes and a drive letter, and
    // "ArcDir" remains. In the location the scheme alone turns to lower case.
    table.setName("C:\\Some\\ArcDir");
    table.insert_(Row(Guid(0, 1), "/a"));
    ASSERT_EQ(table.save(), 0);
    EXPECT_EQ(ReadFile(folder + "/ArcDir").substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(std::string(table.location()), "file://" + folder);
    CArchiveTable back;
    // What location() returns has to work as input for another table.
    back.setLocation(table.location());
    back.setName("ArcDir");
    EXPECT_EQ(back.load(), 0);
    EXPECT_EQ(back.rows().size(), 1u);

    CArchiveTable missing;
    missing.setLocation(("file://" + m_tmp / "nowhere").c_str());
    missing.setName("arcdir");
    EXPECT_EQ(missing.load(), kCannotOpen);
    // Neither location nor name is set, so load and save have no path to work on.
    CArchiveTable unset;
    EXPECT_EQ(unset.load(), kCannotOpen);
    EXPECT_EQ(unset.save(), kCannotOpen);
}

TEST_F(ArcdirFile, CrashDuringSaveLeavesAWholeCatalogue) {
    // With a comment of 400 characters in each of the 120 rows the file exceeds 48000 bytes, which
    // gives the kill a chance to fall in the middle of a write.
    constexpr int kRows = 120;
    {
        CArchiveTable table;
        Point(table);
        for (int i = 0; i < kRows; ++i) {
            FieldList f = Row(Guid(0, uint32_t(i + 1)), ("/r" + std::to_string(i)).c_str());
            f << CTableField(UserData, "0")
              << CTableField(LongComment, std::string(400, 'c').c_str());
            table.insert_(f);
        }
        ASSERT_EQ(table.save(), 0);
    }
    // The fixed seed repeats the same pauses in each run. Where the kill lands still depends on
    // scheduling.
    std::mt19937 rng(46);
    for (int round = 0; round < 50; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit or the kill. A normal return would run the destructors
        // and remove the temporary folder the parent still uses.
        if (child == 0) {
            CArchiveTable table;
            Point(table);
            // The catalogue exists already, so the child has to load it before its saves are
            // accepted.
            if (table.load() != 0) {
                _exit(2);
            }
            // One pass gives every row the same number, and each pass raises it. A file with two
            // different numbers would therefore hold parts of two saves.
            struct Stamp : IFunction {
                using IFunction::set;
                bool set(CTableRow& row) override {
                    row.field(UserData) = std::to_string(n).c_str();
                    return true;
                }
                int n = 0;
            } stamp;
            FunctionList functions;
            functions << &stamp;
            for (;;) {
                ++stamp.n;
                table.for_each_row_(functions);
                if (table.save() != 0) {
                    _exit(3);
                }
            }
        }
        // Waits 1000 to 12999 microseconds, so the kill can come before the first save, during one
        // or between two.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 12000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Without a signal the child ended by itself: exit code 2 is a failed load, 3 a failed
        // save. A new file left by an earlier kill must therefore not block the saves of the next
        // round.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
        CArchiveTable table;
        Point(table);
        ASSERT_EQ(table.load(), 0) << "round " << round;
        ASSERT_EQ(table.rows().size(), size_t(kRows)) << "round " << round;
        // Any complete save is accepted, including the one from before this round, so the rows are
        // compared with the first row and not with an expected number.
        const std::string first = table.rows().front().fieldAsString(UserData);
        for (const CTableRow& r : table.rows()) {
            ASSERT_EQ(first, r.fieldAsString(UserData)) << "a mix of two saves";
        }
    }
}

TEST_F(ArcdirFile, IdentifierAddressesRoundTrip) {
    // The structure starts zeroed, so a signature or GUID that a case does not set stays 0 and is
    // left out of the address.
    auto id = [](uint32_t disk, uint32_t flags, uint64_t start64, uint32_t start32, uint32_t part) {
        ObjID_tag t{};
        t.kind = 6;
        t.diskNumber = disk;
        t.flags = flags;
        t.start64 = start64;
        t.start32 = start32;
        t.partNumber = part;
        return t;
    };
    // The GUID is written as four 32-bit words in decimal with dots between them: 0x11111111 is
    // 286331153, and the last word 0xFFFFFFFF is 4294967295.
    ObjID_tag gpt = id(128, kObjIdStart64 | kObjIdPrimary, 2048, 0, 1);
    rec::StoreLe32(gpt.diskGuid, 0x11111111);
    rec::StoreLe32(gpt.diskGuid + 12, 0xFFFFFFFF);
    ObjID_tag mbr = id(129, kObjIdStart64, 63, 0, 4);
    mbr.mbrSignature = 0xDEADBEEF;
    ObjID_tag ldm = id(130, kObjIdStart64, 4096, 0, 0);
    rec::StoreLe32(ldm.dynGuid + 4, 7);
    ObjID_tag lvm = id(131, kObjIdStart64, 8192, 0, 0);
    // Eleven characters are copied without a terminator, and the zeroed field supplies it. The
    // text appears in the address with its case kept.
    std::memcpy(lvm.dynUuid, "Ab3dEf-uuid", 11);
    // Without the kObjIdStart64 flag the start comes from the 32-bit field, here 777.
    ObjID_tag legacy = id(132, 0, 0, 777, 0);
    // With no start sector at all the address falls back to the partition number. The primary flag
    // chooses between the two words, giving primary2 here and logical5 for the next one.
    ObjID_tag primary = id(133, kObjIdPrimary, 0, 0, 2);
    ObjID_tag logical = id(134, 0, 0, 0, 5);
    struct Case {
        ObjID_tag id;
        const char* text;
    } cases[] = {
        {gpt, "vozd://hard128/diskgptguid286331153.0.0.4294967295/partstart2048/dir/x"},
        {mbr, "vozd://hard129/diskmbrid3735928559/partstart63/dir/x"},
        {ldm, "vozd://hard130/diskldmguid0.7.0.0/partstart4096/dir/x"},
        {lvm, "vozd://hard131/disklvmuuidAb3dEf-uuid/partstart8192/dir/x"},
        {legacy, "vozd://hard132/partstart777/dir/x"},
        {primary, "vozd://hard133/primary2/dir/x"},
        {logical, "vozd://hard134/logical5/dir/x"},
    };
    for (const Case& c : cases) {
        char text[kFilerText];
        // The path loses its drive letter and its backslashes: "C:\dir\x" ends up as "/dir/x".
        ASSERT_GT(FormatVozdPathOfId(c.id, text, "C:\\dir\\x"), 0u);
        EXPECT_STREQ(text, c.text);
        ObjID_tag back{};
        ASSERT_TRUE(CFiler::GetObjId(text, &back)) << text;
        // The start and the partition number are not compared as fields. They are part of the
        // text, so formatting the parsed identifier again covers them.
        EXPECT_EQ(back.diskNumber, c.id.diskNumber);
        EXPECT_EQ(back.mbrSignature, c.id.mbrSignature);
        EXPECT_EQ(std::memcmp(back.diskGuid, c.id.diskGuid, 16), 0) << text;
        EXPECT_EQ(std::memcmp(back.dynGuid, c.id.dynGuid, 16), 0) << text;
        EXPECT_STREQ(reinterpret_cast<char*>(back.dynUuid),
                     reinterpret_cast<const char*>(c.id.dynUuid));
        char again[kFilerText];
        ASSERT_GT(FormatVozdPathOfId(back, again, "dir/x"), 0u);
        EXPECT_STREQ(again, text);
        // Not only the scheme goes but also the disk and partition parts, and the rest starts
        // without a slash.
        EXPECT_STREQ(SkipLocationPrefix(text), "dir/x");
    }
    ObjID_tag bad{};
    // A disk or a start without digits makes the whole address fail.
    EXPECT_FALSE(CFiler::GetObjId("vozd://hardX/partstart1/", &bad));
    EXPECT_FALSE(CFiler::GetObjId("vozd://hard1/partstartnone/", &bad));
    char small[8];
    // A buffer that is too small gives 0 instead of a shortened address, which would name another
    // place.
    EXPECT_EQ(FormatVozdPathOfId(gpt, small, "x", sizeof small), 0u);
}

TEST_F(ArcdirFile, PathsWithinLocations) {
    struct Case {
        const char* location;
        const char* name;
        const char* path;
    } cases[] = {
        {"bh://dir", "arcdir", "/dir/arcdir"},
        {"bh:///dir/", "arcdir", "/dir/arcdir"},
        {"vozd://hard128/partstart63/a\\b", "Cat", "/a/b/Cat"},
        {"file:///var/Data", "arcdir", "/var/Data/arcdir"},
        {"file:///var/Data/", "x/y/Name", "/var/Data/Name"},
        {"file:///var/Data", "dir/", "/var/Data/archive.dir"},
    };
    for (const Case& c : cases) {
        CFiler filer;
        // The name is set before the location here, while Point does it the other way round. The
        // path must come out right in both orders.
        filer.setName(c.name);
        filer.setLocation(c.location, true);
        char path[2 * kFilerText];
        ASSERT_TRUE(filer.GetFilePath(path));
        EXPECT_STREQ(path, c.path) << c.location;
    }
    CFiler upper;
    upper.setLocation("BH://Dir/Sub", false);
    EXPECT_STREQ(upper.location(), "bh://Dir/Sub");
    EXPECT_EQ(upper.openForRead(), kCannotOpen) << "no backup partition";
    EXPECT_STREQ(SkipLocationPrefix("file://./"), "./");
    EXPECT_STREQ(SkipLocationPrefix("search://archive_db"), "archive_db");
    // The address names a partition and no path within it, so an empty text is left.
    EXPECT_STREQ(SkipLocationPrefix("vozd://hard128/"), "");

    char out[kFilerText];
    // A search has no fixed place, so it cannot be turned into an absolute address and 0 is
    // returned.
    EXPECT_EQ(ArchiveDir_ConvertPathToAbsoluteVozdPath(out, "search://x", "n", nullptr), 0u);
    // The result counts the terminator: the text has 22 characters and the call returns 23.
    EXPECT_EQ(ArchiveDir_ConvertPathToAbsoluteVozdPath(out, "file:///abs/dir", "arcdir", nullptr),
              std::strlen("file:///abs/dir/arcdir") + 1);
    EXPECT_STREQ(out, "file:///abs/dir/arcdir");
    EXPECT_GT(ArchiveDir_ConvertPathToAbsoluteVozdPath(out, "file://./", "arcdir", nullptr), 0u);
    // The "./" is replaced by the current directory. The name follows it directly, so
    // g_currentDirectory has to end in a slash.
    EXPECT_EQ(std::string(out), std::string("file://") + g_currentDirectory + "arcdir");
    EXPECT_EQ(ArchiveDir_ConvertPathToAbsoluteVozdPath(out, "file://C:/x", "arcdir", nullptr), 0u)
        << "no partition has the letter";
}

}  // namespace
