/*
 * Drives the library through its C-style entry points: start and stop, date conversion, debug
 * printing, handles and the probing of image files. cdbInit sets up the OS layer and, if asked,
 * one global core that the other calls depend on; without it they return status 9. The core and
 * the allocation switch outlive a test, so the fixture's teardown resets both. The file tests add
 * a started core and a temporary directory in which they build their images.
 */
#include "cdb/src/cdb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"
#include "cdb/src/os_wrap_private.h"
#include "fake_drive.h"
#include "testing/tools.h"

namespace {

// Builds the full log line with its prefix, so that message "x" on thread 77 becomes "ERROR(77):
// x". The id is that of the calling thread, so this must run on the thread that logged.
std::string Line(const std::string& message) {
    return "ERROR(" + std::to_string(cdbi_ThreadId32()) + "): " + message;
}

class Cdb : public ::testing::Test {
protected:
    void SetUp() override { fake::ClearLog(); }
    // Runs after a failed assertion too, so a test that stops halfway leaves neither a core nor a
    // pending allocation failure to the next one.
    void TearDown() override {
        cdbDone();
        OsWrap_FailAllocationsAfter(-1);
    }
};

TEST_F(Cdb, StartWithoutDrives) {
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    ASSERT_NE(g__PCcdb_Core, nullptr);
    EXPECT_EQ(OsWrap_GetIsInitialized(), 1);
    unsigned char list[4] = {};
    // The count works both ways: it goes in as the room in the list, 4, and comes back as the
    // number of drives found, 0.
    unsigned char count = 4;
    EXPECT_EQ(cdbGetDrives(list, &count), 0);
    EXPECT_EQ(count, 0);
    _CDB_BURNER_INFO info{};
    info.burnerFlags = 0x77;
    EXPECT_EQ(cdbGetBurnerInfo(1, &info), 15);
    EXPECT_EQ(info.burnerFlags, 0x77u);  // a refusal leaves the record alone
    EXPECT_EQ(cdbGetBurnerInfo(0, &info), 15);
    EXPECT_NE(fake::Log().find(Line("Ccdb_Core::GetBurnerInfo(): EXITing with failure, drive 1 "
                                    "is out of range 0, status 15 ( 0xF )\n")),
              std::string::npos)
        << fake::Log();

    // A second start keeps the core.
    Ccdb_Core* first = g__PCcdb_Core;
    EXPECT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    EXPECT_EQ(g__PCcdb_Core, first);

    // Starts are not counted: this one cdbDone undoes both cdbInit calls above.
    EXPECT_EQ(cdbDone(), 0);
    EXPECT_EQ(g__PCcdb_Core, nullptr);
    EXPECT_EQ(OsWrap_GetIsInitialized(), 0);
    EXPECT_EQ(cdbGetDrives(list, &count), 9);
    cdbReleaseDevice(1);  // without a core: nothing
}

TEST_F(Cdb, StartFailures) {
    EXPECT_EQ(cdbInit(1025, 1, fake::Printer), 22);
    EXPECT_EQ(g__PCcdb_Core, nullptr);
    // A failed start must take back the OS layer it had already set up, or the library would be
    // left half started.
    EXPECT_EQ(OsWrap_GetIsInitialized(), 0);
    // The refusal is reported twice, first by the core's constructor, whose cache manager part
    // failed, and then by cdbInit.
    const std::string log = fake::Log();
    EXPECT_NE(log.find("Ccdb_Core::Ccdb_Core(): EXITing with failure, parent object (cache "
                       "manager) was not initialized properly, status 22 ( 0x16 )\n"),
              std::string::npos);
    EXPECT_NE(log.find("cdbInit(): EXITing with failure, was not initialized properly, status 22 "
                       "( 0x16 )\n"),
              std::string::npos);
    // As a 32-bit signed int this count is -1, which a check for more than 1024 alone would let
    // through.
    EXPECT_EQ(cdbInit(0xFFFFFFFFu, 1, fake::Printer), 22);

    // The very first allocation fails now, which is the core itself, so the status is 12 and not
    // the 22 of a bad count.
    OsWrap_FailAllocationsAfter(0);
    EXPECT_EQ(cdbInit(1024, 1, fake::Printer), 12);
    OsWrap_FailAllocationsAfter(-1);
    EXPECT_EQ(g__PCcdb_Core, nullptr);
    EXPECT_EQ(OsWrap_GetIsInitialized(), 0);
    EXPECT_NE(fake::Log().find("cdbInit(): EXITing with failure, new Ccdb_Core( 1024 ) failed, "
                               "status 12 ( 0xC )\n"),
              std::string::npos);
}

TEST_F(Cdb, StartWithoutCore) {
    // A zero as second argument starts the OS layer alone. That counts as success, although there
    // is no core afterwards.
    ASSERT_EQ(cdbInit(1024, 0, nullptr), 0);
    EXPECT_EQ(OsWrap_GetIsInitialized(), 1);
    EXPECT_EQ(g__PCcdb_Core, nullptr);
    unsigned char list[1];
    unsigned char count = 1;
    EXPECT_EQ(cdbGetDrives(list, &count), 9);
    _CDB_FILE_INFO info{};
    // The path does not exist, yet the answer is 9 and not ENOENT, so the core is checked before
    // the file is touched.
    EXPECT_EQ(cdbGetFileInfo(const_cast<char*>("/nonexistent"), &info), 9);
    // Now with a printer, to see the line.
    ASSERT_EQ(cdbInit(1024, 0, fake::Printer), 0);
    // The printer given to the second start is in use although no cdbDone came between. Comparing
    // the whole log also shows that nothing but this line was printed.
    EXPECT_EQ(cdbGetDrives(list, &count), 9);
    EXPECT_EQ(fake::Log(), Line("cdbGetDrives(): g__PCcdb_Core was NOT created\n"));
}

TEST_F(Cdb, ThousandStartsAndStops) {
    // State left over by one round would meet the next start. The assertions stop at the first bad
    // round and print its number.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0) << i;
        ASSERT_EQ(cdbDone(), 0) << i;
    }
    EXPECT_EQ(g__PCcdb_Core, nullptr);
    EXPECT_EQ(fake::Log(), "");  // with no drive the layer starts and stops silently
}

TEST_F(Cdb, ConventionsAndUtilities) {
    EXPECT_EQ(cdbGetVersion(), 0x20050607u);

    _UDF_TIMESTAMP t{};
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 6;
    t.minute = 7;
    t.second = 8;
    t.typeAndTimezone = 0x1000 | 60;
    const _CDB_ISO9660_DATE_TIME* d = CDB_ConvertTime(&t);
    ASSERT_NE(d, nullptr);
    // The year is stored as its distance from 1900, so 2024 becomes 124. Month, day and time are
    // carried over as they are.
    const unsigned char expected[7] = {124, 3, 5, 6, 7, 8, 18};
    EXPECT_EQ(std::memcmp(d, expected, 7), 0);
    t.year = 1900;
    EXPECT_EQ(CDB_ConvertTime(&t)->yearsSince1900, 0);
    EXPECT_EQ(CDB_ConvertTime(nullptr), nullptr);
    // d came from the call for 2024 and now shows the result for 1900. A caller that needs a date
    // after the next conversion must copy it first.
    EXPECT_EQ(d->yearsSince1900, 0);  // the one shared buffer

    ASSERT_EQ(OsWrap_Init(fake::Printer), 0);
    const char16_t ab[] = u"AB";
    // Each 16-bit unit is printed as four hex digits and a space, and the terminating zero ends
    // the output without being printed.
    cdbi_DebugWideStringPrint("x", reinterpret_cast<const unsigned short*>(ab));
    EXPECT_EQ(fake::Log(), "x 0041 0042 ");
    fake::ClearLog();
    cdbi_DebugWideStringPrint("x", nullptr);
    EXPECT_EQ(fake::Log(), "x NULL\n");
    fake::ClearLog();
    std::string longText(2000, 'a');
    cdbi_DebugPrintf("%s", longText.c_str());
    // A formatted message is cut after 1023 characters, and the rest of the 2000 is dropped
    // without an error.
    EXPECT_EQ(fake::Log(), std::string(1023, 'a'));
    OsWrap_Done();
}

TEST_F(Cdb, HandlesAreCheckedForKindAndGeneration) {
    // The handle functions only need addresses to tell objects apart, so two local ints serve as
    // objects.
    int fileSystem = 0, node = 0;
    uint64_t h1 = 0, h2 = 0;
    ASSERT_EQ(cdbi_CreateHandle(&fileSystem, CDB_HANDLE_FILE_SYSTEM, &h1), 0);
    ASSERT_EQ(cdbi_CreateHandle(&node, CDB_HANDLE_TREE_NODE, &h2), 0);
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h1, h2);
    void* object = nullptr;
    EXPECT_EQ(cdbi_ResolveHandle(h1, CDB_HANDLE_FILE_SYSTEM, &object), 0);
    EXPECT_EQ(object, &fileSystem);
    EXPECT_EQ(cdbi_ResolveHandle(h1, CDB_HANDLE_TREE_NODE, &object), 22);  // wrong kind
    // The pointer held the file system from the call before, so a refused handle must clear it
    // rather than leave a stale object behind.
    EXPECT_EQ(object, nullptr);
    // None, the old null mask, an address and a slot never given out.
    const uint64_t foreign[] = {0, 0x601078, reinterpret_cast<uint64_t>(&fileSystem) ^ 0x601078,
                                h2 + 1000};
    // Trying both kinds makes sure that the refusal is not merely a mismatch of kind.
    for (uint64_t h : foreign) {
        EXPECT_EQ(cdbi_ResolveHandle(h, CDB_HANDLE_FILE_SYSTEM, &object), 22) << h;
        EXPECT_EQ(cdbi_ResolveHandle(h, CDB_HANDLE_TREE_NODE, &object), 22) << h;
    }
    // A released handle stays refused although its slot is used again.
    EXPECT_EQ(cdbi_ReleaseHandle(h1), 0);
    EXPECT_EQ(cdbi_ReleaseHandle(h1), 22);
    uint64_t h3 = 0;
    ASSERT_EQ(cdbi_CreateHandle(&node, CDB_HANDLE_TREE_NODE, &h3), 0);
    // The low 32 bits name the slot, and the new handle got the one h1 had given back.
    EXPECT_EQ(h3 & 0xFFFFFFFFu, h1 & 0xFFFFFFFFu);
    // The slot now holds an object of exactly the requested kind, so only the upper half of the
    // handle can tell the old one from the new one.
    EXPECT_EQ(cdbi_ResolveHandle(h1, CDB_HANDLE_TREE_NODE, &object), 22);
    EXPECT_EQ(cdbi_ResolveHandle(h3, CDB_HANDLE_TREE_NODE, &object), 0);
    // The 5 shows that a failed creation writes 0, the value that is never a valid handle.
    uint64_t none = 5;
    EXPECT_EQ(cdbi_CreateHandle(nullptr, CDB_HANDLE_TREE_NODE, &none), 22);
    EXPECT_EQ(none, 0u);
    cdbi_ReleaseHandle(h2);
    EXPECT_EQ(cdbi_ReleaseHandle(h3), 0);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the library opens it. Passing the size keeps zero bytes in the data.
void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The 12 bytes that open a raw CD sector: a zero, ten times 0xFF and a zero.
std::string Sync() {
    std::string s(12, '\xFF');
    s[0] = s[11] = '\0';
    return s;
}

class FileInfo : public Cdb {
protected:
    void SetUp() override {
        Cdb::SetUp();
        // The file probe needs a core. A failed assertion here keeps the test body from running.
        ASSERT_EQ(cdbInit(16, 1, fake::Printer), 0);
    }
    int Info(const std::string& path, _CDB_FILE_INFO* info) {
        return cdbGetFileInfo(const_cast<char*>(path.c_str()), info);
    }
    plat::testing::TempDir m_dir;
};

TEST_F(FileInfo, IsoImageOfXorriso) {
    ORV_REQUIRE_TOOL("xorriso");
    WriteBytes(m_dir / "a.txt", "hello\n");
    const std::string iso = m_dir / "a.iso";
    std::string out;
    ASSERT_EQ(plat::testing::RunShell("xorriso -as mkisofs -quiet -V CDBTEST -o " +
                                          plat::testing::Quote(iso) + " " +
                                          plat::testing::Quote(m_dir / "a.txt"),
                                      &out),
              0)
        << out;
    _CDB_FILE_INFO info;
    // The fill pattern makes sure that the values checked below were really written by the call.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(Info(iso, &info), 0);
    EXPECT_EQ(info.modeFlags, 0u);
    EXPECT_EQ(info.blockSize, 2048u);
    EXPECT_EQ(info.dataMode, 1);
    EXPECT_EQ(info.iso9660, 1u);
}

TEST_F(FileInfo, RawImagesAndShortFiles) {
    struct Case {
        const char* name;
        bool syncAt0;
        bool syncAt2448;
        unsigned char mode;
        uint32_t flags;
        uint32_t blockSize;
        uint8_t dataMode;
    };
    // A sync pattern at the start marks a raw image, and a second one at 2448 decides its sector
    // size; without that second one 2352 is taken. The mode 0x07 of the plain case is never
    // written to the file, as only raw cases get a header, so its data mode 1 does not come from
    // the data.
    const Case cases[] = {
        {"raw2448", true, true, 0x02, 0x31, 2448, 2},
        {"raw2352", true, false, 0x01, 0x11, 2352, 1},
        {"plain", false, false, 0x07, 0, 2048, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ISO 9660 volume of 2048-byte blocks has its first descriptor in block 16, at byte
        // 32768. 40000 bytes reach beyond that, so the plain image has zeros to read there.
        std::string data(40000, '\0');
        if (c.syncAt0) {
            data.replace(0, 12, Sync());
            // Byte 15 is the mode in a raw sector's header, after 12 sync bytes and 3 address
            // bytes.
            data[15] = static_cast<char>(c.mode);
        }
        if (c.syncAt2448) {
            data.replace(2448, 12, Sync());
        }
        WriteBytes(m_dir / c.name, data);
        // Every case looks for the same log line, so one left from the case before would satisfy
        // the check.
        fake::ClearLog();
        _CDB_FILE_INFO info;
        std::memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(Info(m_dir / c.name, &info), 0);
        EXPECT_EQ(info.modeFlags, c.flags);
        EXPECT_EQ(info.blockSize, c.blockSize);
        EXPECT_EQ(info.dataMode, c.dataMode);
        // An image without a valid volume descriptor is no error: the call returns 0 and only
        // clears this field.
        EXPECT_EQ(info.iso9660, 0u);
        EXPECT_NE(fake::Log().find("Ccdb_Core::GetFileInfo(): Sequence of 0x00 0x00 0x00 0x00 "
                                   "0x00 is not recognized as valid ISO9660 one\n"),
                  std::string::npos);
    }

    // 30000 bytes end before byte 32768, so the descriptor cannot be read. This is a failure,
    // unlike a descriptor with the wrong content, and the record stays as it was.
    WriteBytes(m_dir / "short", std::string(30000, 'x'));
    _CDB_FILE_INFO info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(Info(m_dir / "short", &info), 34);
    EXPECT_EQ(info.blockSize, 0xEEEEEEEEu);  // untouched
    EXPECT_NE(fake::Log().find("OsWrap_ReadFile("), std::string::npos);

    fake::ClearLog();
    // The system's own error code for the failed open is passed on to the caller.
    EXPECT_EQ(Info(m_dir / "missing", &info), ENOENT);
    EXPECT_NE(fake::Log().find("Ccdb_Core:GetFileInfo(): EXITing with failure, OsWrap_CreateFile("),
              std::string::npos);
    EXPECT_EQ(cdbGetFileInfo(nullptr, &info), 22);
}

}  // namespace
