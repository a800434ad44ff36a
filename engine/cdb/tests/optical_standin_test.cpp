// The layer over the simulated Mac's stand-in drives: the device calls
// reach them when SIMMAC_ROOT is set, and a machine without drives has
// none.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "fake_drive.h"
#include "inspect_support.h"
#include "optical/cd_frame.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

// Each test starts with a cleared fake log and fake::Printer installed, and ends in cdbDone. The
// base class supplies m_dir, Insert and DataIso; what belongs to drive N lies under m_dir as
// optical/driveN with an ending for each kind of file.
class StandIn : public inspect::StandInDrives {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    // Runs after every test, also after those that open Ccdb_Device directly and never call
    // cdbInit, so cdbDone has to stand being called without it.
    void TearDown() override { cdbDone(); }
};

TEST_F(StandIn, MachineWithoutDrivesHasNone) {
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    unsigned char list[4] = {};
    unsigned char count = 4;
    ASSERT_EQ(cdbGetDrives(list, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(StandIn, DrivesAreIdentified) {
    Insert(1, "cd-r");
    Insert(2, "none");
    // The JSON file gives a drive its identity and the media it writes, and is in place before
    // cdbInit. The flags checked below follow its list: CD-R and DVD+RW are set, CD-RW and DVD-RAM
    // are not. Drive 1 gets no such file here and shows the SIMMAC identity with all five kinds.
    ASSERT_TRUE(plat::testing::WriteFile(
        m_dir / "optical/drive2.json",
        R"({"vendor": "PLEXTOR", "product": "DVDR PX-716A", "revision": "1.11",
            "writes": ["cd-r", "dvd+r", "dvd+rw"]})"));
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    unsigned char list[4] = {};
    unsigned char count = 4;
    ASSERT_EQ(cdbGetDrives(list, &count), 0);
    ASSERT_EQ(count, 2);
    _CDB_BURNER_INFO info = {};
    // The cdb calls number drives from 1, Ccdb_Device from 0: drive 2 here is Ccdb_Device(1) in
    // the tests below.
    ASSERT_EQ(cdbGetBurnerInfo(1, &info), 0);
    // rfind at position 0 matches only a prefix, so padding after the name doesn't matter.
    EXPECT_EQ(std::string(info.vendor).rfind("SIMMAC", 0), 0u) << info.vendor;
    EXPECT_EQ(info.burnerFlags & (CDB_BURNER_CDR | CDB_BURNER_CDRW | CDB_BURNER_DVDPLUSR |
                                  CDB_BURNER_DVDPLUSRW | CDB_BURNER_DVDRAM),
              static_cast<uint32_t>(CDB_BURNER_CDR | CDB_BURNER_CDRW | CDB_BURNER_DVDPLUSR |
                                    CDB_BURNER_DVDPLUSRW | CDB_BURNER_DVDRAM));
    ASSERT_EQ(cdbGetBurnerInfo(2, &info), 0);
    EXPECT_EQ(std::string(info.vendor).rfind("PLEXTOR", 0), 0u);
    EXPECT_EQ(std::string(info.product).rfind("DVDR PX-716A", 0), 0u);
    EXPECT_EQ(info.burnerFlags & CDB_BURNER_CDR, static_cast<uint32_t>(CDB_BURNER_CDR));
    EXPECT_EQ(info.burnerFlags & (CDB_BURNER_CDRW | CDB_BURNER_DVDRAM), 0u);
    EXPECT_EQ(info.burnerFlags & CDB_BURNER_DVDPLUSRW, static_cast<uint32_t>(CDB_BURNER_DVDPLUSRW));
}

TEST_F(StandIn, DeviceReadsAPressedDisc) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = DataIso(200000);
    Insert(1, "cd-rom", iso);
    Insert(2, "none");
    const std::string image = ReadFile(iso);
    const std::string before = plat::testing::Sha256Of(m_dir / "optical/drive1.iso");

    auto device = std::make_unique<Ccdb_Device>(0);
    ASSERT_EQ(device->GetInitStatus(), 0u);
    EXPECT_EQ(device->TestUnitReady(), 0);
    std::vector<unsigned char> data(32 * 2048);
    ASSERT_EQ(device->Read10(data.data(), static_cast<unsigned>(data.size()), 0, 32), 0);
    EXPECT_EQ(std::memcmp(data.data(), image.data(), data.size()), 0);
    // Each raw block takes 2448 bytes: 2352 of main channel and 96 of subchannel. Block 17
    // therefore starts at offset 2448, and a block's 2048 user bytes start at 16, after 12 bytes
    // of sync and 4 of header.
    std::vector<unsigned char> raw(2 * 2448);
    ASSERT_EQ(
        device->ReadCD(0, 16, 2, 0, 1, 1, 3, 1, 1, raw.data(), static_cast<unsigned>(raw.size())),
        0);
    EXPECT_TRUE(plat::optical::CheckMode1(raw.data(), 16));
    EXPECT_TRUE(plat::optical::CheckMode1(raw.data() + 2448, 17));
    EXPECT_EQ(std::memcmp(raw.data() + 16, image.data() + 16 * 2048, 2048), 0);
    std::vector<unsigned char> toc(64);
    ASSERT_EQ(device->ReadTOCForCD(toc.data(), static_cast<unsigned>(toc.size()), 0, 0, 1), 0);
    EXPECT_EQ(toc[2], 1);
    EXPECT_EQ(toc[3], 1);
    // The TOC has a 4-byte header and 8 bytes for each entry. Track 1 is at 4, the lead-out at 12,
    // and its address 4 bytes further on, at 16.
    EXPECT_EQ(GetBE32(toc.data() + 16), static_cast<uint32_t>(image.size() / 2048));  // lead-out
    // A write to a pressed disc fails with the drive's sense; nothing moves.
    EXPECT_NE(device->Write10(data.data(), 2048, 0, 1), 0);
    // The low four bits hold the sense key; 7 is SCSI's DATA PROTECT.
    EXPECT_EQ(device->GetSenseData().senseKey & 0x0F, 0x07);
    EXPECT_EQ(plat::testing::Sha256Of(m_dir / "optical/drive1.iso"), before);

    // The empty drive answers "no medium" at once.
    auto empty = std::make_unique<Ccdb_Device>(1);
    // Opening a drive succeeds without a medium; only the unit-ready call reports it.
    ASSERT_EQ(empty->GetInitStatus(), 0u);
    EXPECT_EQ(empty->TestUnitReady(), CDB_NO_MEDIA);
}

// A device opened on a stand-in drive stays on it when a test puts its
// own pass-through in, and the test's devices never reach the stand-in.
TEST_F(StandIn, StandInAndTestPassThroughKeepApart) {
    Insert(1, "cd-r");
    auto standIn = std::make_unique<Ccdb_Device>(0);
    ASSERT_EQ(standIn->GetInitStatus(), 0u);
    {
        fake::Bus bus;
        fake::Drive& drive = bus.Add(0);
        auto scripted = std::make_unique<Ccdb_Device>(0);
        ASSERT_EQ(scripted->GetInitStatus(), 0u);
        EXPECT_EQ(std::string(scripted->GetVendorId()).rfind("VENDORX", 0), 0u);
        // Taken after the scripted device has opened, so the commands of its own start-up are
        // counted already. A later rise could only come from standIn's calls reaching the wrong
        // drive.
        const size_t seen = drive.commands.size();
        EXPECT_EQ(standIn->TestUnitReady(), 0);
        std::vector<unsigned char> info(34);
        EXPECT_EQ(standIn->ReadDiscInfo(info.data(), static_cast<unsigned>(info.size())), 0);
        EXPECT_EQ(info[2] & 3, 0);  // the blank CD-R, not the script
        EXPECT_EQ(drive.commands.size(), seen);
        scripted.reset();
    }
    // Asked again once the bus is gone: its removal must not disturb a device opened before it.
    EXPECT_EQ(std::string(standIn->GetVendorId()).rfind("SIMMAC", 0), 0u);
    EXPECT_EQ(standIn->TestUnitReady(), 0);
}

}  // namespace
