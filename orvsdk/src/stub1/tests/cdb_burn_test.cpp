/*
 * Drives the CDB_ burn calls without a physical burner and checks their engine codes, the text
 * they log and the burners they list. Drives come from the emulator switch or from a scripted
 * pass-through whose two functions play a reader and a writer. The started library, the switch and
 * the pass-through are process-wide, so a test sets up what it needs and the fixture resets all
 * three. The last fixture-free test checks the status-to-code table that the other expectations
 * rely on.
 */
#include "stub1/cdb_burn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cdb/src/cdb.h"
#include "cdb/src/os_wrap_private.h"
#include "stub1/testing/log_harness.h"
#include "zodure/zodure.h"

namespace {

struct Calls {
    int count = 0;
    uint32_t codes[4] = {};
    void* contexts[4] = {};
};

// The context handed to CDB_Init comes back here as the Calls to fill. Calls past the fourth are
// still counted but not stored, so a check on count notices a surplus.
uint32_t Record(uint32_t code, void* context, void* reserved1, void* reserved2) {
    auto* calls = static_cast<Calls*>(context);
    EXPECT_EQ(reserved1, nullptr);
    EXPECT_EQ(reserved2, nullptr);
    if (calls->count < 4) {
        calls->codes[calls->count] = code;
        calls->contexts[calls->count] = context;
    }
    ++calls->count;
    return 0;
}

class CdbBurn : public LogHarness {
protected:
    // Also runs after a failed ASSERT, which keeps the emulator switch and the drive table from
    // leaking into the next test.
    void TearDown() override {
        CDB_Done();
        g_enableCDBEmulator = 0;
        OsWrap_SetDevicePassThrough(nullptr);
        LogHarness::TearDown();
    }
};

TEST_F(CdbBurn, StartAndStopWriteTheBurnLog) {
    Calls calls;
    ASSERT_EQ(CDB_Init(Record, &calls), 0u);
    uint8_t ids[4];
    // In: the room in ids. Out: the number of drives, here 4 becomes 0.
    uint8_t count = 4;
    EXPECT_EQ(CDB_GetDrives(ids, &count), 0u);
    EXPECT_EQ(count, 0);
    _CDB_ENGINE_BURNER_INFO info{};
    info.id = 1;
    EXPECT_EQ(CDB_GetBurnerInfo(&info), 0x10011u);  // no such drive
    info.id = 'f';
    EXPECT_EQ(CDB_GetBurnerInfo(&info), 0x10011u);  // not without the emulator
    EXPECT_EQ(CDB_Done(), 0u);

    ASSERT_EQ(calls.count, 2);
    EXPECT_EQ(calls.codes[0], 0u);
    EXPECT_EQ(calls.codes[1], 1u);
    EXPECT_EQ(calls.contexts[0], &calls);
    const std::string log = ReadFile(LogPath("cdb.log"));
    EXPECT_NE(log.find("): Ccdb_Core::GetBurnerInfo(): EXITing with failure, drive 1 is out of "
                       "range 0, status 15 ( 0xF )\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR("), std::string::npos);
    // The library's own call gives the raw status 9, which the CDB_ calls turn into 0x11015.
    EXPECT_EQ(cdbGetDrives(ids, &count), 9);  // the library is stopped
}

TEST_F(CdbBurn, AFailedStartLeavesItsReasonInTheLog) {
    OsWrap_FailAllocationsAfter(0);
    // The caller gets the engine code, while the log keeps the library's status 12 behind it.
    EXPECT_EQ(CDB_Init(nullptr, nullptr), 0x1001Au);
    OsWrap_FailAllocationsAfter(-1);
    EXPECT_NE(ReadFile(LogPath("cdb.log"))
                  .find("cdbInit(): EXITing with failure, new Ccdb_Core( 1024 ) failed, status 12 "
                        "( 0xC )\n"),
              std::string::npos);
    uint8_t ids[1];
    uint8_t count = 1;
    EXPECT_EQ(CDB_GetDrives(ids, &count), 0x11015u);  // not started
}

TEST_F(CdbBurn, EmulatorBurners) {
    ASSERT_EQ(CDB_Init(nullptr, nullptr), 0u);
    // Set after CDB_Init on purpose of the order tested: the switch takes effect on a library
    // already started.
    g_enableCDBEmulator = 1;
    uint8_t ids[8] = {};
    uint8_t count = 8;
    ASSERT_EQ(CDB_GetDrives(ids, &count), 0u);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ids), 4), "efgh");
    // Room for one of four burners: the call fails, yet count comes back as 4, the size a retry
    // needs.
    count = 1;
    EXPECT_EQ(CDB_GetDrives(ids, &count), 0x1001Au);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(CDB_GetDrives(nullptr, &count), 0x10060u);

    struct Case {
        uint8_t id;
        uint32_t capabilities;
        const char* product;
    };
    const Case cases[] = {
        {'e', 0x3, "CD Burner Emulator"},
        {'f', 0x60, "DVD Burner Emulator"},
        {'g', 0x60, "DVD DL Burner Emulator"},
        {'h', 0x180, "BD Burner Emulator"},
    };
    for (const Case& c : cases) {
        _CDB_ENGINE_BURNER_INFO info;
        // The 0xEE fill exposes fields the call leaves unwritten, such as the final product byte
        // checked below.
        std::memset(&info, 0xEE, sizeof info);
        info.id = c.id;
        ASSERT_EQ(CDB_GetBurnerInfo(&info), 0u) << c.id;
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(uint32_t{info.capabilities}, c.capabilities) << c.id;
        EXPECT_STREQ(info.product, c.product);
        EXPECT_STREQ(info.vendor, getMessage(61));
        EXPECT_EQ(info.product[255], 0);
    }
    EXPECT_EQ(CDB_GetBurnerInfo(nullptr), 0x10060u);
}

TEST(CdbBurnErrors, LibraryStatusesToEngineCodes) {
    const CdbErrorPair table[] = {
        {0, 0},        {4, 0x11011},  {5, 0x11010},  {9, 0x11015},  {12, 0x1001A},
        {14, 0x11012}, {15, 0x10011}, {16, 0x11013}, {22, 0x10060}, {27, 0x11017},
        {28, 0x11014}, {34, 0x11016}, {53, 0x10098},
    };
    // A pair added to the library's table without a row here fails this count.
    ASSERT_EQ(cdbErrorCount, sizeof table / sizeof table[0]);
    for (const CdbErrorPair& p : table) {
        EXPECT_EQ(convertError(p.library), p.engine) << p.library;
    }
    // 0x10060 is itself an engine code: converting twice loses the reason and yields the fallback
    // 0x11018.
    for (int32_t other : {1, 2, 17, 32, 63, -1, 0x10060}) {
        EXPECT_EQ(convertError(other), 0x11018u) << other;
    }
}

// Two optical drives behind the pass-through: a reader (no write
// capability) and a CD-R burner. Only the burner is listed.
int CreateDrive(_CDB_DEVICE_HANDLE* device, int number) {
    if (number > 1) {
        return 2;
    }
    // The number is kept as the descriptor, by which ExecuteDrive tells the reader (0) from the
    // writer (1).
    device->descriptor = number;
    return 0;
}

int ExecuteDrive(_CDB_DEVICE_HANDLE* device, const unsigned char* cdb, unsigned int, unsigned char*,
                 unsigned int, void* data, unsigned int length, unsigned char*, unsigned char*,
                 int) {
    auto* out = static_cast<unsigned char*>(data);
    // Zeroing first means that a command not handled below succeeds with an all-zero answer.
    if (out && length) {
        std::memset(out, 0, length);
    }
    if (cdb[0] == 0x12 && length >= 36) {
        out[0] = 5;
        // INQUIRY text has fixed widths, padded with blanks and without a terminator.
        std::memcpy(out + 8, "MAKER   ", 8);
        std::memcpy(out + 16, device->descriptor ? "WRITER          " : "READER          ", 16);
    } else if (cdb[0] == 0x5A && length >= 40) {
        out[8] = 0x2A;
        out[9] = 28;
        // The mode page starts after the 8-byte header; bit 0 of its byte 3 announces CD-R
        // writing.
        out[8 + 3] = device->descriptor ? 0x01 : 0x00;
    } else if (cdb[0] == 0x46 && length >= 4) {
        // The length counts the bytes after itself, so 4 means a bare 8-byte header with no
        // features.
        out[3] = 4;
    }
    return 0;
}

const OsWrap_DevicePassThrough kDrives = {CreateDrive, nullptr, nullptr, ExecuteDrive};

TEST_F(CdbBurn, DrivesWithoutWriteCapabilityAreDropped) {
    OsWrap_SetDevicePassThrough(&kDrives);
    ASSERT_EQ(CDB_Init(nullptr, nullptr), 0u);
    g_enableCDBEmulator = 1;
    uint8_t ids[8] = {};
    uint8_t count = 8;
    ASSERT_EQ(CDB_GetDrives(ids, &count), 0u);
    ASSERT_EQ(count, 5);
    // The writer comes before the emulated burners and keeps id 2, although the reader ahead of it
    // was dropped.
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ids + 1), 4), "efgh");
    _CDB_ENGINE_BURNER_INFO info{};
    info.id = 2;
    ASSERT_EQ(CDB_GetBurnerInfo(&info), 0u);
    EXPECT_EQ(uint32_t{info.capabilities}, 0x1u);
    EXPECT_STREQ(info.vendor, "MAKER   ");
    EXPECT_STREQ(info.product, "WRITER          ");
}

}  // namespace
