// What a drive says of its medium: the disc type, capacity, tracks of
// random-writable discs, speeds and the small probes, over the stand-in
// drives and, for replies no stand-in gives, the scripted fake.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "device_support.h"
#include "fake_drive.h"

namespace {

using device_testing::Script;
using device_testing::Seen;

class FakeMedia : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    void TearDown() override { cdbDone(); }
    std::unique_ptr<Ccdb_Device> Open() {
        auto device = std::make_unique<Ccdb_Device>(0);
        EXPECT_EQ(device->GetInitStatus(), 0u);
        m_drive->commands.clear();
        return device;
    }
    fake::Bus m_bus;
    fake::Drive* m_drive = &m_bus.Add(0);
};

class StandInMedia : public device_testing::StandInTest {};

TEST_F(FakeMedia, DiscTypeFromTheCurrentProfile) {
    auto device = Open();
    Script script(*m_drive);
    const struct {
        unsigned profile;
        int type;
        int dvd;
    } cases[] = {
        {0x0008, CDB_DISC_CDROM, 0},
        {0x0009, CDB_DISC_CDR, 0},
        {0x000A, CDB_DISC_CDRW, 0},
        {0x0010, CDB_DISC_DVDROM, 1},
        {0x0011, CDB_DISC_DVDR, 1},
        {0x0015, CDB_DISC_DVDR, 1},
        {0x0016, CDB_DISC_DVDR, 1},
        {0x0012, CDB_DISC_DVDRAM, 1},
        {0x0013, CDB_DISC_DVDRW_RESTRICTED, 1},
        {0x0014, CDB_DISC_DVDRW_SEQUENTIAL, 1},
        {0x001A, CDB_DISC_DVDPLUSRW, 1},
        {0x002A, CDB_DISC_DVDPLUSRW, 1},
        {0x001B, CDB_DISC_DVDPLUSR, 1},
        {0x002B, CDB_DISC_DVDPLUSR, 1},
        {0x0020, CDB_DISC_DDCDROM, 0},
        {0x0021, CDB_DISC_DDCDR, 0},
        {0x0022, CDB_DISC_DDCDRW, 0},
        {0x0041, CDB_DISC_BDR, 1},
        {0x0042, CDB_DISC_UNKNOWN, 1},
        {0x0043, CDB_DISC_BDRE, 1},
        {0x0000, CDB_DISC_UNKNOWN, 1},
    };
    for (const auto& c : cases) {
        script.Profile(c.profile);
        EXPECT_EQ(device->GetInsertedDiscType(), c.type) << std::hex << c.profile;
        EXPECT_EQ(device->IsDvd(), c.dvd) << std::hex << c.profile;
    }
    // The whole profile list was asked for.
    const auto asked = Seen(*m_drive, 0x46);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0][1] & 3, 2);
    EXPECT_EQ(GetBE16(&asked[0][2]), 0);
    EXPECT_EQ(GetBE16(&asked[0][7]), 1024);

    // A header whose length does not reach the profile carries none; a
    // refused command gives the unknown type.
    script.Fixed(0x46, {0, 0, 0, 2, 0, 0, 0x00, 0x09});
    EXPECT_EQ(device->GetInsertedDiscType(), CDB_DISC_UNKNOWN);
    script.Profile(0x0009);
    m_drive->failures.push_back({0x46, 5, 0x24, 0x00});
    EXPECT_EQ(device->GetInsertedDiscType(), CDB_DISC_UNKNOWN);
}

TEST_F(FakeMedia, CapacityOfAnUnformattedRewritableDisc) {
    auto device = Open();
    Script script(*m_drive);
    const struct {
        unsigned profile;
        uint8_t key, asc, ascq;
        int status;
    } cases[] = {
        {0x0012, 3, 0x30, 0x10, 0},  // DVD-RAM, medium not formatted
        {0x0043, 3, 0x31, 0x00, 0},  // BD-RE, format corrupted
        {0x0009, 3, 0x30, 0x10, 5},  // a CD-R has no such excuse
        {0x0012, 3, 0x11, 0x00, 5},  // nor another medium error
        {0x0012, 5, 0x30, 0x10, 5},
    };
    for (const auto& c : cases) {
        script.Profile(c.profile);
        m_drive->failures.push_back({0x25, c.key, c.asc, c.ascq});
        unsigned int last = 777;
        unsigned int length = 777;
        EXPECT_EQ(device->GetCapacityInfo(&last, &length), c.status) << std::hex << c.profile;
        EXPECT_EQ(last, c.status ? 777u : 0u);
        EXPECT_EQ(length, c.status ? 777u : 2048u);
    }
    EXPECT_NE(fake::Log().find("Ccdb_Device::GetCapacityInfo(): EXITing with failure, "
                               "ReadCapacity( "),
              std::string::npos);
    m_drive->lastBlock = 12345;
    script.Profile(0x0009);
    unsigned int last = 0;
    unsigned int length = 0;
    ASSERT_EQ(device->GetCapacityInfo(&last, &length), 0);
    EXPECT_EQ(last, 12345u);
    EXPECT_EQ(length, 2048u);
}

// A DVD+RW is at most two tracks: what its file system holds and the rest.
TEST_F(StandInMedia, RandomWritableDiscAsTracks) {
    Insert(1, "dvd+rw");
    auto device = Open(1);
    struct Track {
        int status;
        unsigned char number;
        unsigned char session;
        int blank;
        int nwaValid;
        unsigned int start;
        int nwa;
        unsigned int free;
        unsigned int size;
    };
    auto read = [&](unsigned int number) {
        std::vector<unsigned char> r(4096, 0xEE);
        Track t{};
        t.status = device->ReadTrackInfo(r.data(), static_cast<unsigned>(r.size()), 1, number);
        if (t.status == 0) {
            EXPECT_EQ(GetBE16(r.data()), 40);
            EXPECT_EQ(r[6] & 0x0F, 1);
            EXPECT_EQ(r[40], 0xEE);  // nothing beyond the record
            device->DumpAndParseTrackInfo(r.data(), &t.blank, &t.nwaValid, &t.free, &t.nwa,
                                          &t.number, &t.size);
            t.session = r[3];
            t.start = GetBE32(r.data() + 8);
        }
        return t;
    };
    // Unformatted: one track, nothing free.
    Track t = read(255);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.number, 1);
    EXPECT_EQ(t.blank, 0);
    EXPECT_EQ(t.nwaValid, 0);
    EXPECT_EQ(t.free, 0u);
    EXPECT_EQ(read(2).status, CDB_NO_DEVICE);

    // Formatted and blank: track 1 is all of it.
    ASSERT_EQ(device->FormatUnitForDVDPLUSRW(), 0);
    unsigned int last = 0;
    ASSERT_EQ(device->GetCapacityInfo(&last, nullptr), 0);
    ASSERT_GT(last, 1000u);
    for (unsigned int number : {1u, 255u}) {
        t = read(number);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(t.number, 1);
        EXPECT_EQ(t.blank, 1);
        EXPECT_EQ(t.nwaValid, 1);
        EXPECT_EQ(t.nwa, 0);
        EXPECT_EQ(t.free, last);
    }
    EXPECT_EQ(read(2).status, CDB_NO_DEVICE);

    // An ISO 9660 volume of V blocks: track 1 holds it, track 2 follows.
    ORV_REQUIRE_TOOL("xorriso");
    const std::string tree = m_dir / "tree";
    const std::string iso = m_dir / "v.iso";
    std::string out;
    ASSERT_EQ(
        device_testing::RunShell(
            "mkdir -p " + device_testing::Quote(tree) + " && head -c 300000 " + "/dev/urandom > " +
                device_testing::Quote(tree + "/f") + " && xorriso -as mkisofs -quiet -o " +
                device_testing::Quote(iso) + " " + device_testing::Quote(tree) + " 2>&1",
            &out),
        0)
        << out;
    const std::string image = plat::testing::ReadFile(iso);
    const unsigned int v = static_cast<unsigned int>(image.size() / 2048);
    ASSERT_EQ(device->Write10(image.data(), static_cast<unsigned>(image.size()), 0, v), 0);
    t = read(1);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.blank, 0);
    EXPECT_EQ(t.size, v);
    EXPECT_EQ(t.free, 0u);
    for (unsigned int number : {2u, 255u}) {
        t = read(number);
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(t.number, 2);
        EXPECT_EQ(t.session, 2);
        EXPECT_EQ(t.blank, 1);
        EXPECT_EQ(t.nwaValid, 1);
        EXPECT_EQ(t.start, v);
        EXPECT_EQ(t.nwa, static_cast<int>(v));
        EXPECT_EQ(t.free, last - v);
    }
    EXPECT_EQ(read(3).status, CDB_NO_DEVICE);
    EXPECT_NE(fake::Log().find("Track number 3 is bad.\n"), std::string::npos);

    // A caller's record shorter than 40 bytes gets its head only.
    std::vector<unsigned char> small(12, 0xEE);
    small.resize(16, 0x77);
    ASSERT_EQ(device->ReadTrackInfo(small.data(), 12, 1, 1), 0);
    EXPECT_EQ(small[2], 1);
    EXPECT_EQ(small[12], 0x77);
}

// UDF without a primary volume descriptor: the next track starts after the
// partition, so that writing there keeps the file system.
TEST_F(FakeMedia, UdfOnlyDiscKeepsItsPartition) {
    auto device = Open();
    Script script(*m_drive);
    script.Profile(0x001A);
    script.Fixed(0x25, {0x00, 0x22, 0x00, 0x00, 0, 0, 0x08, 0});  // last 0x220000
    script.On(0x28, [](const uint8_t* cdb, uint8_t* out, unsigned length) {
        const uint32_t lba = GetBE32(cdb + 2);
        if (lba == 16) {
            std::memcpy(out + 1, "BEA01", 5);
            out[80] = 0x7F;  // what a recognition sequence holds there
            return;
        }
        // The partition descriptor in the third block read.
        if (lba == 32 && length >= 3 * 2048) {
            uint8_t* d = out + 2 * 2048;
            d[0] = 5;
            d[188] = 0x10;  // starts at block 0x110
            d[189] = 0x01;
            d[192] = 0x00;  // 0x1000 blocks long
            d[193] = 0x10;
        }
    });
    std::vector<unsigned char> r(120);
    ASSERT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 1), 0);
    EXPECT_EQ(GetBE32(r.data() + 24), 0x1000u);
    EXPECT_EQ(r[6] & 0x40, 0);
    ASSERT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 255), 0);
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(GetBE32(r.data() + 8), 0x1110u);
    EXPECT_EQ(GetBE32(r.data() + 12), 0x1110u);
    EXPECT_EQ(GetBE32(r.data() + 16), 0x220000u - 0x1110u);
    EXPECT_NE(fake::Log().find("PVD signature 0x42 0x45 0x41 0x30 0x31 is bad.\n"),
              std::string::npos);

    // A volume that claims more than the disc leaves nothing free.
    script.On(0x28, [](const uint8_t* cdb, uint8_t* out, unsigned) {
        if (GetBE32(cdb + 2) == 16) {
            out[0] = 1;
            std::memcpy(out + 1, "CD001", 5);
            PutBE32(out + 80, 0);
            out[80] = 0xFF;
            out[83] = 0x7F;  // little-endian 0x7F0000FF
        }
    });
    ASSERT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 2), 0);
    EXPECT_EQ(GetBE32(r.data() + 16), 0u);
}

TEST_F(FakeMedia, LastTrackOfASequentialDvdComesFromTheDiscInformation) {
    auto device = Open();
    Script script(*m_drive);
    script.Profile(0x0011);
    std::vector<uint8_t> info(34);
    info[1] = 32;
    info[6] = 3;
    script.Fixed(0x51, info);
    script.Fixed(0x52, {0, 46, 3, 1, 0, 0, 0x40, 0x01});
    std::vector<unsigned char> r(120);
    ASSERT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 255), 0);
    ASSERT_EQ(m_drive->commands.size(), 3u);
    EXPECT_EQ(m_drive->commands[1][0], 0x51);
    EXPECT_EQ(GetBE16(&m_drive->commands[1][7]), 4096);
    const auto& ask = m_drive->commands[2];
    EXPECT_EQ(ask[0], 0x52);
    EXPECT_EQ(ask[1] & 1, 1);
    EXPECT_EQ(GetBE32(&ask[2]), 3u);
    EXPECT_EQ(GetBE16(&ask[7]), 120);

    // A CD asks for track 255 as it is.
    script.Profile(0x0009);
    m_drive->commands.clear();
    ASSERT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 255), 0);
    ASSERT_EQ(Seen(*m_drive, 0x52).size(), 1u);
    EXPECT_EQ(GetBE32(&Seen(*m_drive, 0x52)[0][2]), 255u);
    EXPECT_TRUE(Seen(*m_drive, 0x51).empty());

    // Disc information too short to hold the last track, or refused: no
    // track is asked for.
    script.Profile(0x0011);
    script.Fixed(0x51, {0, 4, 0, 0, 0, 0, 9});
    m_drive->commands.clear();
    EXPECT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 255), CDB_SHORT_IO);
    m_drive->failures.push_back({0x51, 5, 0x24, 0x00});
    EXPECT_EQ(device->ReadTrackInfo(r.data(), 120, 1, 255), 5);
    EXPECT_TRUE(Seen(*m_drive, 0x52).empty());
}

TEST_F(FakeMedia, TrackRecordIsReadWithinItsLength) {
    auto device = Open();
    unsigned char r[48] = {};
    r[2] = 7;
    r[6] = 0x40;
    r[7] = 0x01;
    PutBE32(r + 12, 1234);
    PutBE32(r + 16, 5000);
    PutBE32(r + 24, 6000);
    const struct {
        uint16_t length;
        int blank, nwaValid;
        int nwa;
        unsigned int free, size;
        unsigned char track;
    } cases[] = {
        {46, 1, 1, 1234, 5000, 6000, 7},
        {22, 1, 1, 1234, 5000, 0, 7},  // ends before the track size
        {14, 1, 1, 1234, 0, 0, 7},
        {2, 0, 0, 0, 0, 0, 7},
    };
    for (const auto& c : cases) {
        PutBE16(r, c.length);
        int blank = -1, valid = -1, nwa = -1;
        unsigned int freeBlocks = 1, size = 1;
        unsigned char track = 99;
        device->DumpAndParseTrackInfo(r, &blank, &valid, &freeBlocks, &nwa, &track, &size);
        EXPECT_EQ(blank, c.blank) << c.length;
        EXPECT_EQ(valid, c.nwaValid) << c.length;
        EXPECT_EQ(nwa, c.nwa) << c.length;
        EXPECT_EQ(freeBlocks, c.free) << c.length;
        EXPECT_EQ(size, c.size) << c.length;
        EXPECT_EQ(track, c.track) << c.length;
    }
}

TEST_F(StandInMedia, SpeedsOfACd) {
    Insert(1, "cd-r");
    auto device = Open(1);
    unsigned short v[4] = {};
    ASSERT_EQ(device->GetSpeeds(&v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], 7056);
    EXPECT_EQ(v[1], 7056);
    EXPECT_EQ(v[2], 7056);
    EXPECT_EQ(v[3], 7056);
    EXPECT_EQ(device->SetSpeeds(0xFFFF, 0xFFFF), 0);
    unsigned int size = 0, freeSpace = 0;
    EXPECT_EQ(device->GetBufferCapacity(&size, &freeSpace), 0);
    EXPECT_EQ(size, 4u << 20);
    EXPECT_EQ(freeSpace, 4u << 20);

    // A DVD's come from its streaming performance, not the CD page.
    Insert(2, "dvd+r");
    auto dvd = Open(2);
    ASSERT_EQ(dvd->GetSpeeds(&v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], 22160);
    EXPECT_EQ(v[1], 22160);
    EXPECT_EQ(v[2], 22160);
    EXPECT_EQ(v[3], 22160);
    EXPECT_EQ(dvd->SetSpeeds(0xFFFF, 0xFFFF), 0);
    EXPECT_EQ(fake::Count("WARNING!"), 0) << fake::Log();
}

// DVD speeds come from the streaming performance; reading the fastest ones
// puts the drive back where it was.
TEST_F(FakeMedia, DvdSpeedsLeaveTheDriveAsItWas) {
    auto device = Open();
    Script script(*m_drive);
    script.Profile(0x0011);
    script.On(0xAC, [](const uint8_t* cdb, uint8_t* out, unsigned) {
        PutBE32(out, 4 + 16);
        if (cdb[10] == 3) {
            PutBE32(out + 8 + 4, 2000000);  // end LBA
            return;
        }
        const bool write = cdb[1] == 0x14;
        PutBE32(out + 8 + 4, write ? 100 : 200);        // start performance
        PutBE32(out + 8 + 12, write ? 0x11385 : 5540);  // end, cut to 16 bits
    });
    unsigned short v[4] = {};
    ASSERT_EQ(device->GetSpeeds(&v[0], &v[1], &v[2], &v[3]), 0);
    EXPECT_EQ(v[0], 5540);
    EXPECT_EQ(v[2], 0x1385);
    EXPECT_EQ(v[1], 5540);
    EXPECT_EQ(v[3], 0x1385);
    const auto streaming = Seen(*m_drive, 0xB6);
    ASSERT_EQ(streaming.size(), 2u);
    EXPECT_EQ(GetBE16(&streaming[0][9]), 28);
    ASSERT_EQ(m_drive->sent.size(), 2u);
    const auto& fastest = m_drive->sent[0];
    const auto& back = m_drive->sent[1];
    ASSERT_EQ(back.size(), 28u);
    EXPECT_EQ(GetBE32(&fastest[12]), 0xFFFFu);
    EXPECT_EQ(GetBE32(&back[0]), 0u);
    EXPECT_EQ(GetBE32(&back[4]), 0u);
    EXPECT_EQ(GetBE32(&back[8]), 2000000u);
    EXPECT_EQ(GetBE32(&back[12]), 5540u);
    EXPECT_EQ(GetBE32(&back[16]), 1000u);
    EXPECT_EQ(GetBE32(&back[20]), 0x1385u);
    EXPECT_EQ(GetBE32(&back[24]), 1000u);

    // A reply that stops before the end performance keeps the value; a
    // failed write-speed list falls back to a single-layer disc's end.
    script.On(0xAC, [](const uint8_t*, uint8_t* out, unsigned) { PutBE32(out, 16); });
    unsigned short read = 11, write = 22;
    EXPECT_EQ(device->GetCurrentSpeedsForDVD(&read, &write), 0);
    EXPECT_EQ(read, 11);
    EXPECT_EQ(write, 22);
    m_drive->sent.clear();
    m_drive->failures.push_back({0xAC, 5, 0x24, 0x00});
    EXPECT_EQ(device->SetSpeedsForDVD(1385, 1385), 0);
    ASSERT_EQ(m_drive->sent.size(), 1u);
    EXPECT_EQ(GetBE32(&m_drive->sent[0][8]), 2298495u);

    // SET STREAMING decides for a DVD, SET CD SPEED for a CD.
    m_drive->failures.push_back({0xBB, 5, 0x24, 0x00});
    EXPECT_EQ(device->SetSpeeds(2770, 2770), 0);
    m_drive->failures.push_back({0xBB, 5, 0x24, 0x00});
    m_drive->failures.push_back({0xB6, 5, 0x24, 0x00});
    EXPECT_EQ(device->SetSpeeds(2770, 2770), 5);
    script.Profile(0x0009);
    m_drive->failures.push_back({0xBB, 5, 0x24, 0x00});
    EXPECT_EQ(device->SetSpeeds(2770, 2770), 5);
    EXPECT_NE(fake::Log().find("Ccdb_Device::SetSpeeds(): EXITing with failure, status 5 ( "
                               "0x5 )\n"),
              std::string::npos);
}

TEST_F(FakeMedia, CdrwSubtypes) {
    const struct {
        uint8_t writeCaps;
        uint8_t bitmap;
        bool answers;      // the CD-RW CAV write feature is reported
        uint32_t profile;  // its bytes 4-7
        int expect[4];     // subtypes 0 to 3
    } cases[] = {
        {0x01, 0x0F, true, 0x0A, {0, 0, 0, 0}},  // no CD-RW writing at all
        {0x02, 0x05, true, 0x0A, {1, 0, 1, 0}},  // the drive's bitmap
        {0x02, 0x00, true, 0x0B, {1, 1, 1, 0}}, {0x02, 0x00, true, 0x05, {1, 1, 0, 0}},
        {0x02, 0x00, true, 0x03, {1, 0, 0, 0}}, {0x02, 0x00, false, 0, {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        m_drive->writeCapabilities = c.writeCaps;
        m_drive->cdrwSubtypes = c.bitmap;
        auto device = Open();
        Script script(*m_drive);
        if (c.answers) {
            std::vector<uint8_t> r(8);
            PutBE32(r.data(), 4);
            PutBE32(r.data() + 4, c.profile);
            script.Fixed(0x46, r);
        } else {
            script.Fixed(0x46, {0, 0, 0, 0});
        }
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(device->IsCdrwSubtypeSupported(static_cast<unsigned char>(s)), c.expect[s])
                << int(c.writeCaps) << " " << int(c.bitmap) << " " << c.profile << " " << s;
        }
        m_drive->answer = nullptr;
    }
}

TEST_F(FakeMedia, DvdStructuresAndBufferCapacity) {
    auto device = Open();
    Script script(*m_drive);
    // Dual-layer boundary: a reply of the expected size, and a short one.
    script.Fixed(0xAD, {0, 10, 0, 0, 0x80, 0, 0, 0, 0x00, 0x1F, 0xFF, 0x00});
    unsigned int layer0 = 1;
    int flag = -1;
    ASSERT_EQ(device->ReadDVDPLUSRDLBoundaryInformation(&layer0, &flag), 0);
    EXPECT_EQ(layer0, 0x1FFF00u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(m_drive->commands.back()[7], 0x20);
    EXPECT_EQ(GetBE16(&m_drive->commands.back()[8]), 12);
    script.Fixed(0xAD, {0, 8, 0, 0, 0x80, 0, 0, 0, 0x00, 0x1F, 0xFF, 0x00});
    EXPECT_EQ(device->ReadDVDPLUSRDLBoundaryInformation(&layer0, &flag), CDB_INVALID);
    EXPECT_EQ(layer0, 0u);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(device->SendDVDPLUSRDLBoundaryInformation(0x1FFF00), 0);
    const std::vector<uint8_t> boundary = {0, 10, 0, 0, 0, 0, 0, 0, 0x00, 0x1F, 0xFF, 0x00};
    EXPECT_EQ(m_drive->sent.back(), boundary);
    EXPECT_EQ(m_drive->commands.back()[0], 0xBF);

    // Protection system type; a reply too short to hold it is no answer.
    script.Fixed(0xAD, {0, 6, 0, 0, 0x01, 0, 0, 0});
    unsigned char protection = 0xEE;
    ASSERT_EQ(device->GetProtectionSystemType(&protection), 0);
    EXPECT_EQ(protection, 0x01);
    EXPECT_EQ(m_drive->commands.back()[7], 0x01);
    script.Fixed(0xAD, {0, 2, 0, 0, 0x01});
    protection = 0xEE;
    EXPECT_EQ(device->GetProtectionSystemType(&protection), CDB_SHORT_IO);
    EXPECT_EQ(protection, 0xEE);

    // Buffer capacity: a failure gives zeros and its status; a reply that
    // stops early gives what it holds.
    m_drive->failures.push_back({0x5C, 5, 0x24, 0x00});
    unsigned int size = 1, freeSpace = 1;
    EXPECT_EQ(device->GetBufferCapacity(&size, &freeSpace), 5);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(freeSpace, 0u);
    EXPECT_NE(fake::Log().find("Buffer capacity is 0, free 0.\n"), std::string::npos);
    script.Fixed(0x5C, {0, 6, 0, 0, 0, 0x10, 0, 0, 0, 0x08, 0, 0});
    EXPECT_EQ(device->GetBufferCapacity(&size, &freeSpace), 0);
    EXPECT_EQ(size, 0x100000u);
    EXPECT_EQ(freeSpace, 0u);
}

}  // namespace
