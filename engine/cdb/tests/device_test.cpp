/*
 * Checks the drive device and the core above it against a simulated bus. A test adds drives to the
 * bus, queues refusals by opcode, makes calls, then compares returned statuses, the commands the
 * drive received, the sleeps taken and the log text. Some tests construct a device directly by bus
 * number, others start the core with cdbInit and use its drive numbers, which start at 1. The log
 * and the queued failures are shared state, so tests clear them between steps where leftovers
 * would count.
 */
#include "cdb/src/ccdb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "fake_drive.h"

namespace {

class Device : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    // Runs before the fixture's members are destroyed, so the core can still send its last
    // commands to drives on m_bus.
    void TearDown() override { cdbDone(); }
    fake::Bus m_bus;
};

// The bus holds a disk at 2 and a burner at 5. The disk fails construction with status 15 for its
// device type, so the burner becomes drive 1 and its bus number remains visible only as the
// internal number in the log.
TEST_F(Device, OpticalDrivesAreListedOthersDropped) {
    fake::Drive& disk = m_bus.Add(2);
    disk.peripheralType = 0;
    fake::Drive& burner = m_bus.Add(5);
    burner.vendor = "VENDORX";
    burner.product = "DVDRW BURNER";
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);

    unsigned char list[4] = {};
    unsigned char count = 0;
    // The count goes in as the room in the list and comes out as the number of drives: 0 in gives
    // status 12 and 1 out, which tells the caller how much room to bring.
    EXPECT_EQ(cdbGetDrives(list, &count), 12);  // no room
    EXPECT_EQ(count, 1);
    count = 4;
    ASSERT_EQ(cdbGetDrives(list, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0], 1);

    _CDB_BURNER_INFO info;
    // Filling with 0xEE makes a field that was not written visible; the last vendor byte must have
    // become 0.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(cdbGetBurnerInfo(1, &info), 0);
    EXPECT_EQ(info.burnerFlags, CDB_BURNER_CDR | CDB_BURNER_CDRW | CDB_BURNER_DVDR |
                                    CDB_BURNER_DVDRW | CDB_BURNER_DVDRAM | CDB_BURNER_DVDPLUSR |
                                    CDB_BURNER_DVDPLUSRW);
    // Inquiry strings keep their fixed widths, padded with spaces: 8 characters for the vendor and
    // 16 for the product.
    EXPECT_STREQ(info.vendor, "VENDORX ");
    EXPECT_STREQ(info.product, "DVDRW BURNER    ");
    EXPECT_EQ(info.vendor[1023], 0);
    EXPECT_EQ(cdbGetBurnerInfo(2, &info), 15);

    const std::string log = fake::Log();
    EXPECT_NE(log.find("Ccdb_Device::Ccdb_Device(): EXITing with failure, device type 0x00 "
                       "instead of 0x05, status 15 ( 0xF )\n"),
              std::string::npos);
    EXPECT_NE(log.find("Ccdb_Core::Ccdb_Core(): Device 1 from 1, Vendor Id <VENDORX >, Product Id "
                       "<DVDRW BURNER    >, Burner flags 0x0000007F, Internal number 5\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Capabilities Page Dump:\n"), std::string::npos);

    // Stopping unlocks the tray of every kept drive.
    burner.commands.clear();
    // TearDown calls this once more, so stopping must also work when the core is already stopped.
    cdbDone();
    ASSERT_EQ(burner.commands.size(), 1u);
    EXPECT_EQ(burner.commands[0][0], 0x1E);
    EXPECT_EQ(burner.commands[0][4], 0);
}

TEST_F(Device, BurnerFlagsFromCapabilitiesAndFeatures) {
    struct Case {
        uint8_t writeCaps;
        bool plusRW, plusR, bd;
        uint32_t flags;
    };
    // Capability bit 0x01 gives CD-R and bit 0x10 gives both DVD-R and DVD-RW. The plus and
    // Blu-ray flags come from the feature replies instead, so they appear even with capability
    // byte 0x00.
    const Case cases[] = {
        {0x01, false, false, false, CDB_BURNER_CDR},
        {0x10, false, false, false, CDB_BURNER_DVDR | CDB_BURNER_DVDRW},
        {0x00, false, true, false, CDB_BURNER_DVDPLUSR},
        {0x00, false, false, true, CDB_BURNER_BDR | CDB_BURNER_BDRE},
        {0x00, false, false, false, 0},
    };
    int number = 0;
    for (const Case& c : cases) {
        fake::Drive& d = m_bus.Add(number);
        d.writeCapabilities = c.writeCaps;
        d.plusRW = c.plusRW;
        d.plusR = c.plusR;
        d.bd = c.bd;
        std::unique_ptr<Ccdb_Device> device(new Ccdb_Device(number++));
        ASSERT_EQ(device->GetInitStatus(), 0u);
        EXPECT_EQ(device->GetBurnerFlags(), c.flags) << number;
        EXPECT_EQ(device->GetUnderrunProtection(), 1);
    }
    EXPECT_NE(fake::Log().find("WARNING! 4 UCHARs of DVD+RW response is less then expected 12 "
                               "UCHARs\n"),
              std::string::npos);
}

TEST_F(Device, ConstructionFailures) {
    fake::Drive& d = m_bus.Add(0);
    // A queued failure is used up by the first command with its opcode, so the devices constructed
    // later get past their inquiry.
    d.failures.push_back({0x12, 5, 0x24, 0});
    std::unique_ptr<Ccdb_Device> noInquiry(new Ccdb_Device(0));
    EXPECT_EQ(noInquiry->GetInitStatus(), 5u);
    EXPECT_NE(fake::Log().find("Inquiry( "), std::string::npos);
    // A refused capabilities page fails the drive too; a refused feature
    // probe only warns.
    d.failures.push_back({0x5A, 5, 0x24, 0});
    std::unique_ptr<Ccdb_Device> noPage(new Ccdb_Device(0));
    EXPECT_EQ(noPage->GetInitStatus(), 5u);
    // The last number repeats the refusal, here four times, so that more than one feature probe
    // fails during the same construction.
    d.failures.push_back({0x46, 5, 0x20, 0, 2, 4});
    std::unique_ptr<Ccdb_Device> noFeatures(new Ccdb_Device(0));
    EXPECT_EQ(noFeatures->GetInitStatus(), 0u);
    EXPECT_NE(fake::Log().find("WARNING! GetConfiguration( DVD+RW ) failed\n"), std::string::npos);
    EXPECT_NE(fake::Log().find("WARNING! GetConfiguration( CD-RW Media Write Support ) failed\n"),
              std::string::npos);
    // A device that never opened refuses every command with its status.
    std::unique_ptr<Ccdb_Device> absent(new Ccdb_Device(7));
    EXPECT_EQ(absent->GetInitStatus(), 2u);
    EXPECT_EQ(absent->TestUnitReady(), 2);
    // The null buffer and zero lengths make no difference: the status kept from construction comes
    // back.
    EXPECT_EQ(absent->Read10(nullptr, 0, 0, 0), 2);
    EXPECT_EQ(absent->StartStopUnit(0, 1, 0), 2);
}

// Each row queues one failure, runs one command and pins down four results: the final status, the
// exact sleeps between attempts, how many failure dumps reach the log, and optionally a log line.
TEST_F(Device, SenseDecidesRetries) {
    fake::Drive& d = m_bus.Add(0);
    std::unique_ptr<Ccdb_Device> device(new Ccdb_Device(0));
    ASSERT_EQ(device->GetInitStatus(), 0u);
    unsigned char block[2048] = {};

    struct Case {
        const char* what;
        fake::Failure failure;
        int (*run)(Ccdb_Device&, unsigned char*);
        int status;
        std::vector<unsigned int> sleeps;
        int dumps;  // "CDB Length" lines
        const char* line;
    };
    auto tur = [](Ccdb_Device& dev, unsigned char*) { return dev.TestUnitReady(); };
    auto write = [](Ccdb_Device& dev, unsigned char* b) { return dev.Write10(b, 2048, 100, 1); };
    auto read = [](Ccdb_Device& dev, unsigned char* b) { return dev.Read10(b, 2048, 16, 1); };
    auto reserve = [](Ccdb_Device& dev, unsigned char*) { return dev.ReserveTrack(1000); };
    // In a failure the values after the opcode are sense key, ASC, ASCQ, SCSI status (2 check
    // condition, 8 busy) and repeat count. A long write in progress polls every 20 without a dump,
    // while other waits sleep 1000 and dump each failed attempt. The two endless rows give up
    // after 601 attempts with 600 sleeps between them.
    const Case cases[] = {
        {"becoming ready once", {0x00, 2, 0x04, 0x01}, tur, 0, {1000}, 1, "Command failed"},
        {"long write", {0x2A, 2, 0x04, 0x08, 2, 3}, write, 0, {20, 20, 20}, 0, nullptr},
        {"no medium",
         {0x28, 2, 0x3A, 0x00},
         read,
         28,
         {},
         1,
         "EXITing with failure, no media in drive, status 28 ( 0x1C )\n"},
        {"track mode refused",
         {0x53, 5, 0x64, 0x00},
         reserve,
         32,
         {},
         0,
         "EXITing with failure, general failure, status 32 ( 0x20 )\n"},
        {"write mode refused", {0x2A, 5, 0x64, 0x00}, write, 32, {}, 0, nullptr},
        {"unit attention", {0x28, 6, 0x28, 0x00, 2, 2}, read, 0, {1000, 1000}, 2, nullptr},
        {"busy target", {0x00, 0, 0, 0, 8, 1}, tur, 0, {1000}, 1, nullptr},
        {"illegal request",
         {0x28, 5, 0x24, 0x00},
         read,
         5,
         {},
         1,
         "EXITing with failure, general failure, status 5 ( 0x5 )\n"},
        {"not ready too long",
         {0x00, 2, 0x04, 0x01, 2, 1000},
         tur,
         16,
         std::vector<unsigned int>(600, 1000),
         601,
         "EXITing with failure, device not ready too long #1, status 16 ( 0x10 )\n"},
        {"busy too long",
         {0x00, 0, 0, 0, 8, 1000},
         tur,
         16,
         std::vector<unsigned int>(600, 1000),
         601,
         "EXITing with failure, device not ready too long #2, status 16 ( 0x10 )\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed because rows can leave failures behind: the endless not-ready row uses 601 of its
        // 1000, and the remaining 399 would hit the next row, which sends the same opcode.
        d.failures.clear();
        d.failures.push_back(c.failure);
        m_bus.sleeps.clear();
        fake::ClearLog();
        EXPECT_EQ(c.run(*device, block), c.status);
        EXPECT_EQ(m_bus.sleeps, c.sleeps);
        EXPECT_EQ(fake::Count("CDB Length: "), c.dumps);
        if (c.dumps == 0) {
            EXPECT_EQ(fake::Count("Command failed"), 0);
        }
        if (c.line) {
            EXPECT_NE(fake::Log().find(c.line), std::string::npos) << fake::Log();
        }
    }
    // The failure dump names the command and the sense.
    d.failures.clear();
    d.failures.push_back({0x28, 2, 0x3A, 0x01});
    fake::ClearLog();
    // The address appears big-endian in bytes 2 to 5 of the dump and the block count in bytes 7
    // and 8.
    EXPECT_EQ(device->Read10(block, 2048, 0x01020304, 2), 28);
    EXPECT_NE(fake::Log().find("CDB Length: 10, CDB Dump: 0x28 0x00 0x01 0x02 0x03 0x04 0x00 0x00 "
                               "0x02 0x00\n\n"),
              std::string::npos)
        << fake::Log();
    EXPECT_NE(fake::Log().find("Additional Sense Code (ASC): 0x3A, Additional Sense Code "
                               "Qualifier (ASCQ): 0x01\n"),
              std::string::npos);
}

TEST_F(Device, WaitForReady) {
    fake::Drive& d = m_bus.Add(0);
    std::unique_ptr<Ccdb_Device> device(new Ccdb_Device(0));
    d.commands.clear();
    EXPECT_EQ(device->WaitForReady(20, 1000), 0);
    ASSERT_EQ(d.commands.size(), 2u);  // disc information, then test unit ready
    EXPECT_EQ(d.commands[0][0], 0x51);
    EXPECT_EQ(d.commands[1][0], 0x00);
    // An illegal request is not retried by the command, but by the wait.
    d.failures.push_back({0x00, 5, 0x24, 0, 2, 100});
    // The 100 queued refusals outlast the wait, so the loop ends by its limit and returns the
    // status of the failed test, 5.
    m_bus.sleeps.clear();
    fake::ClearLog();
    EXPECT_EQ(device->WaitForReady(6, 500), 5);
    EXPECT_EQ(m_bus.sleeps, std::vector<unsigned int>(3, 500));
    EXPECT_NE(fake::Log().find("Failed to wait(TestUnitReady), waited for 3 seconds, result is "
                               "5.\n"),
              std::string::npos);
}

TEST(Addresses, MsfAndLba) {
    struct Case {
        int lba;
        unsigned char m, s, f;
        int result;
    };
    // An address plus 150 is split into minutes of 4500 frames and seconds of 75. Below -150 the
    // sum wraps by 450000: -151 becomes 449999, which is 99:59:74. Both 404850 and -45150 yield
    // 90:00:00, but that time reads back as the negative address, so the positive one returns 0.
    const Case cases[] = {
        {-150, 0, 0, 0, 1},
        {0, 0, 2, 0, 1},
        {-151, 99, 59, 74, 1},
        {404849, 89, 59, 74, 1},
        {404850, 90, 0, 0, 0},
        {-45150, 90, 0, 0, 1},
        {450000, 0xFF, 0xFF, 0xFF, 0},
        {-45151, 0xFF, 0xFF, 0xFF, 0},
        {4500 * 3 - 150, 3, 0, 0, 1},
    };
    for (const Case& c : cases) {
        // Preset to 1 so that a refused address is seen to overwrite all three bytes with 0xFF.
        unsigned char msf[3] = {1, 1, 1};
        EXPECT_EQ(LBAToMSF(c.lba, msf), c.result) << c.lba;
        EXPECT_EQ(msf[0], c.m) << c.lba;
        EXPECT_EQ(msf[1], c.s) << c.lba;
        EXPECT_EQ(msf[2], c.f) << c.lba;
        if (c.result == 1) {
            EXPECT_EQ(MSFToLBA(c.m, c.s, c.f, 0), c.lba) << c.lba;
        }
    }
    EXPECT_EQ(MSFToLBA(99, 59, 74, 0), -151);
    // With the last argument set, 99:59:74 is not wrapped to -151 but counted upwards: 449999 -
    // 150 = 449849.
    EXPECT_EQ(MSFToLBA(99, 59, 74, 1), 99 * 4500 + 59 * 75 + 74 - 150);
    EXPECT_EQ(MSFToLBA(0, 2, 0, 0), 0);
}

TEST_F(Device, CoreForwardsAndChecks) {
    fake::Drive& d = m_bus.Add(0);
    // The last block is 999, so the used blocks reported below are one more, 1000.
    d.lastBlock = 999;
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    Ccdb_Core* core = g__PCcdb_Core;
    ASSERT_EQ(core->GetDriveCount(), 1);

    _CDB_MEDIA_INFO media;
    std::memset(&media, 0xEE, sizeof media);
    ASSERT_EQ(core->GetMediaInfo(1, &media), 0);
    EXPECT_EQ(media.usedBlocks, 1000u);
    EXPECT_EQ(media.blockLength, 2048u);
    EXPECT_EQ(media.lastPossibleLeadOut, -1);
    EXPECT_EQ(media.blank, 1u);  // disc status 0
    EXPECT_EQ(media.appendable, 1u);
    EXPECT_EQ(core->IsBusy(), 0);

    // No medium at the readiness test fails the call with 28, and the core must not stay busy
    // after this early exit.
    d.failures.push_back({0x00, 2, 0x3A, 0x00});
    EXPECT_EQ(core->GetMediaInfo(1, &media), 28);
    EXPECT_EQ(core->IsBusy(), 0);
    EXPECT_EQ(core->GetMediaInfo(2, &media), 15);

    d.commands.clear();
    EXPECT_EQ(core->LockDisc(1), 0);
    EXPECT_EQ(core->UnLockDisc(1), 0);
    ASSERT_EQ(d.commands.size(), 2u);
    EXPECT_EQ(d.commands[0][4], 1);
    EXPECT_EQ(d.commands[1][4], 0);
    unsigned char block[2048];
    EXPECT_EQ(core->Read(1, block, 2048, 16, 1), 0);
    // Drive numbers start at 1, so 0 is refused just like a number past the last drive.
    EXPECT_EQ(core->Read(0, block, 2048, 16, 1), 15);

    // The drive's refusals come back through the core with its lines.
    fake::ClearLog();
    d.failures.push_back({0xA1, 5, 0x24, 0x00});
    EXPECT_EQ(core->Erase(1, 0), 5);
    EXPECT_EQ(core->IsBusy(), 0);
    EXPECT_NE(fake::Log().find("Ccdb_Core::Erase(): EXITing with failure, Erase( 0x00000000 ) "
                               "failed, status 5 ( 0x5 )\n"),
              std::string::npos);
    // Ejecting sends this opcode twice and returns the result of the second, so both have to be
    // refused for the error to surface.
    d.failures.push_back({0x1B, 5, 0x24, 0x00, 2, 2});
    EXPECT_EQ(core->EjectDisc(1), 5);
    EXPECT_NE(fake::Log().find("Ccdb_Core::EjectDisc(): EXITing with failure, "
                               "l__PCcdb_Device->Eject() failed, status 5 ( 0x5 )\n"),
              std::string::npos);
    int dvd = -1;
    EXPECT_EQ(core->IsDvd(9, &dvd), 15);
    // The output is set to 0 even though the drive number is refused.
    EXPECT_EQ(dvd, 0);
    unsigned short speeds[4];
    d.failures.push_back({0x5A, 5, 0x24, 0x00});
    EXPECT_EQ(core->GetSpeeds(1, &speeds[0], &speeds[1], &speeds[2], &speeds[3]), 5);
    cdbReleaseDevice(1);
    // Releasing a drive that does not exist has no result to check; it just has to return.
    cdbReleaseDevice(9);
}

}  // namespace
