#include "macxio/bio.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "runtime/engine_state.h"
#include "rwmgm/tarvex.h"
#include "testing/sample_machine.h"
#include "testing/tiny_mac.h"

namespace {

using tinymac::PatternByte;

constexpr uint64_t kMiB = 1 << 20;

// Counters and faults of the routines the tests put into open devices.
struct Spy {
    int reads = 0;
    int writes = 0;
    uint64_t bytes = 0;
    bool corrupt = false;  // flip one byte of every write
} g_spy;

ssize_t SpyRead(int fd, void* buffer, size_t length, off_t offset) {
    ++g_spy.reads;
    return plat::pread(fd, buffer, length, offset);
}

ssize_t SpyWrite(int fd, const void* buffer, size_t length, off_t offset) {
    ++g_spy.writes;
    if (!g_spy.corrupt) {
        return plat::pwrite(fd, buffer, length, offset);
    }
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(buffer),
                              static_cast<const uint8_t*>(buffer) + length);
    copy[length / 2] ^= 0xFF;
    return plat::pwrite(fd, copy.data(), length, offset);
}

// Moves nothing, claims everything: for requests larger than any disk here.
ssize_t CountingRead(int, void*, size_t length, off_t) {
    ++g_spy.reads;
    g_spy.bytes += length;
    return ssize_t(length);
}

int g_answers = 0;
int32_t g_answer = 0;
int32_t g_typeSeen = -1;
int32_t AnswerBreak(int32_t question, int32_t* parameter) {
    EXPECT_EQ(question, kCritQuestionBreak);
    ++g_answers;
    g_typeSeen = *parameter;
    *parameter = 7;
    return g_answer;
}

class BioTest : public ::testing::Test {
protected:
    void SetUp() override {
        BIO_SetOpenWaits({std::chrono::microseconds(0), std::chrono::microseconds(0)});
        ASSERT_EQ(BIO_AllocVerifyBuffer(127), 0u);
        m_mac.AddDisk(0, 8 * kMiB);
        g_spy = {};
        RWStat = {};
    }
    void TearDown() override {
        BIO_ReleaseDrives();
        BIO_FreeVerifyBuffer();
        BIO_ClearSipProtectedDrives();
        IgnoreSIP = 0;
        CritAns = &StubDefaultCritAns;
        SetBrkEnableValue(0);
        BrkClear();
        BrkType = 0;
    }

    dprms_ Open(uint32_t n = 0) {
        dprms_ d{};
        EXPECT_EQ(GetDPrm_(BaseDrv + n, &d, 16), 0u);
        return d;
    }
    BioOpenDevice* Device(uint32_t n = 0) {
        return DrivesInfo[n] ? DrivesInfo[n]->device : nullptr;
    }

    tinymac::TinyMac m_mac;
};

TEST_F(BioTest, DescribesDisksFromTheirProperties) {
    struct Case {
        uint32_t n;
        const char* json;
        uint32_t flags;
        uint32_t bytesPerSector;
    };
    const Case cases[] = {
        {1, R"({"internal": true})", 0, 512},
        {2, R"({"removable": true})", kDprmsRemovable, 512},
        // No "Removable" property: an external location decides.
        {3, R"({"internal": false, "media": {"Removable": null}})", kDprmsRemovable, 512},
        {4, R"({"internal": false, "removable": false})", 0, 512},
        {5, R"({"writable": false})", kDprmsReadOnly, 512},
        {6, R"({"media": {"CoreStorage": true}})", kDprmsCoreStorage, 512},
        {7, R"({"block_size": 4096})", 0, 4096},
    };
    for (const Case& c : cases) {
        m_mac.AddSparseDisk(c.n, 64 * kMiB, c.json);
        dprms_ d{};
        ASSERT_EQ(GetDPrm_(BaseDrv + c.n, &d, 16), 0u) << c.json;
        EXPECT_EQ(d.flags, c.flags) << c.json;
        EXPECT_EQ(d.bytesPerSector, c.bytesPerSector) << c.json;
        EXPECT_EQ(uint64_t(d.totalSectors), 64 * kMiB / c.bytesPerSector) << c.json;
        EXPECT_EQ(d.driveNumber, BaseDrv + c.n) << c.json;
        EXPECT_EQ(d.sectorsPerTrack, 63u);
        ASSERT_NE(DrivesInfo[c.n], nullptr);
        EXPECT_EQ(Device(c.n)->access, 0u);
        EXPECT_EQ(Device(c.n)->lock, 0u);
    }

    // SIP-protected disks are read-only unless the engine ignores SIP.
    BIO_AddSipProtectedDrive("disk0");
    EXPECT_EQ(Open(0).flags, kDprmsReadOnly);
    IgnoreSIP = 1;
    EXPECT_EQ(Open(0).flags, 0u);
}

TEST_F(BioTest, RefusesWhatItCannotDescribe) {
    m_mac.AddSparseDisk(1, kMiB, R"({"media": {"Type": "CD-ROM"}})");
    m_mac.AddSparseDisk(2, kMiB, R"({"media": {"Whole": null}})");
    Open(0);
    dprms_ d{};
    struct Case {
        uint32_t drive;
        uint32_t flags;
        uint32_t result;
    };
    for (const Case& c :
         {Case{BaseDrv + 9, 16, kBioErrNotFound}, Case{BaseDrv + 1, 16, kBioErrUnsuitable},
          Case{BaseDrv + 2, 16, kBioErrInternal}, Case{BaseDrv + 0, 1, api::kEngNotImplemented},
          Case{BaseDrv + 0, 8, api::kEngNotImplemented}}) {
        EXPECT_EQ(GetDPrm_(c.drive, &d, c.flags), c.result) << c.drive << " " << c.flags;
        // A disk that cannot be described is no longer open either.
        EXPECT_EQ(DrivesInfo[c.drive - BaseDrv], nullptr) << c.drive;
    }
    Open(0);
    EXPECT_EQ(GetDPrm_(BaseDrv + 128, &d, 16), api::kEngBadParam);
    EXPECT_EQ(GetDPrm_(5, &d, 16), api::kEngBadParam);
    EXPECT_EQ(GetDPrm_(BaseDrv, nullptr, 16), api::kEngBadParam);
    EXPECT_NE(DrivesInfo[0], nullptr);
}

TEST_F(BioTest, SyntheticGeometry) {
    struct Case {
        uint64_t sectors;
        uint32_t heads;
    };
    for (const Case& c :
         {Case{0, 4}, Case{258'299, 4}, Case{258'300, 8}, Case{1'033'199, 16}, Case{2'066'400, 64},
          Case{8'265'599, 128}, Case{8'265'600, 255}, Case{31'457'280, 255}}) {
        dprms_ d{};
        CalculateFakeDiskGeometry(&c.sectors, &d);
        EXPECT_EQ(d.heads, c.heads) << c.sectors;
        EXPECT_EQ(d.sectorsPerTrack, 63u);
        EXPECT_EQ(uint64_t(d.cylinders), c.sectors / (uint64_t{c.heads} * 63)) << c.sectors;
    }
}

TEST_F(BioTest, TransfersReopenOnlyForMoreAccess) {
    dprms_ d = Open();
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(AbsRw(0, &d, 16, 8, buf.data()), 0u);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 16 * 512, 4096));
    const int readOnlyFd = Device()->descriptor;
    ASSERT_EQ(AbsRw(0, &d, 0, 1, buf.data()), 0u);
    EXPECT_EQ(Device()->descriptor, readOnlyFd);

    // The first write reopens read-write with a shared lock...
    std::vector<uint8_t> data(1024, 0xC3);
    ASSERT_EQ(AbsRw(kAbsRwWrite, &d, 100, 2, data.data()), 0u);
    EXPECT_EQ(Device()->access, 1u);
    EXPECT_EQ(Device()->lock, 1u);
    EXPECT_EQ(m_mac.ImageBytes(0, 100 * 512, 1024), data);
    EXPECT_EQ(m_mac.ImageBytes(0, 102 * 512, 1)[0], PatternByte(0, 102 * 512));
    // ...and later reads keep that handle.
    const int readWriteFd = Device()->descriptor;
    ASSERT_EQ(AbsRw(0, &d, 100, 2, buf.data()), 0u);
    EXPECT_EQ(Device()->descriptor, readWriteFd);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1024), data);

    EXPECT_EQ(uint64_t(RWStat.readBytes), 4096u + 512 + 1024);
    EXPECT_EQ(uint64_t(RWStat.writeBytes), 1024u);

    // Closed devices are reopened on demand.
    EXPECT_EQ(CloseAllDisks(), 0u);
    EXPECT_EQ(Device(), nullptr);
    ASSERT_EQ(AbsRw(0, &d, 0, 1, buf.data()), 0u);
    EXPECT_NE(Device(), nullptr);
}

TEST_F(BioTest, BadRequests) {
    dprms_ d = Open();
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(AbsRw(0, &d, 0, 1, nullptr), api::kEngBadParam);
    EXPECT_EQ(AbsRw(0, nullptr, 0, 1, buf.data()), api::kEngBadParam);
    dprms_ refused = d;
    refused.flags |= kDprmsRefused;
    EXPECT_EQ(AbsRw(0, &refused, 0, 1, buf.data()), kBioErrNotFound);
    dprms_ other = d;
    other.driveNumber = BaseDrv + 5;
    EXPECT_EQ(AbsRw(0, &other, 0, 1, buf.data()), api::kEngBadParam);
    // Past the end of the disk: the short transfer fails, the drive stays open.
    EXPECT_EQ(AbsRw(0, &d, d.totalSectors, 1, buf.data()), kBioErrIo);
    EXPECT_EQ(AbsRw(0, &d, d.totalSectors - 1, 1, buf.data()), 0u);
    // An offset that does not fit a file offset is refused, not wrapped.
    EXPECT_EQ(AbsRw(0, &d, UINT64_MAX / 256, 1, buf.data()), api::kEngBadParam);
}

TEST_F(BioTest, SplitsTransfersAt16MiB) {
    m_mac.AddSparseDisk(1, 40 * kMiB);
    dprms_ d = Open(1);
    std::vector<uint8_t> buf(kAbsRwPiece + 512);
    Device(1)->read = &SpyRead;
    ASSERT_EQ(AbsRw(0, &d, 0, kAbsRwPiece / 512, buf.data()), 0u);
    EXPECT_EQ(g_spy.reads, 1);
    g_spy.reads = 0;
    ASSERT_EQ(AbsRw(0, &d, 0, kAbsRwPiece / 512 + 1, buf.data()), 0u);
    EXPECT_EQ(g_spy.reads, 2);

    // With the retry bit, a failed request is moved once more sector by sector.
    g_spy.reads = 0;
    EXPECT_EQ(AbsRw(kAbsRwRetrySectors, &d, d.totalSectors - 2, 4, buf.data()), kBioErrIo);
    EXPECT_EQ(g_spy.reads, 2 + 4);
}

TEST_F(BioTest, RequestsOf4GiBAndMoreAreNotWrapped) {
    m_mac.AddSparseDisk(1, 6ull << 30);
    dprms_ d = Open(1);
    ASSERT_EQ(uint64_t(d.totalSectors), (6ull << 30) / 512);
    // Address space only: the routine never touches it.
    const size_t span = (4ull << 30) + 4096;
    void* buffer = ::mmap(nullptr, span, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(buffer, MAP_FAILED);
    Device(1)->read = &CountingRead;
    for (uint32_t count : {0x800000u, 0x800001u}) {
        g_spy = {};
        RWStat = {};
        const uint64_t bytes = uint64_t(count) * 512;
        if (bytes > span) {
            continue;
        }
        ASSERT_EQ(AbsRw(0, &d, 0, count, buffer), 0u) << count;
        EXPECT_EQ(g_spy.bytes, bytes) << count;
        EXPECT_EQ(uint64_t(RWStat.readBytes), bytes) << count;
        EXPECT_EQ(g_spy.reads, int((bytes + kAbsRwPiece - 1) / kAbsRwPiece)) << count;
    }
    ::munmap(buffer, span);
}

TEST_F(BioTest, VerifyCatchesAMismatch) {
    dprms_ d = Open();
    std::vector<uint8_t> data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 31 + 5);
    }
    ASSERT_EQ(AbsRw(kAbsRwWrite | kAbsRwVerify, &d, 64, 128, data.data()), 0u);
    EXPECT_EQ(m_mac.ImageBytes(0, 64 * 512, data.size()), data);

    Device()->write = &SpyWrite;
    g_spy.corrupt = true;
    // Unverified, the damage goes unseen; verified, it is caught.
    EXPECT_EQ(AbsRw(kAbsRwWrite, &d, 64, 128, data.data()), 0u);
    EXPECT_EQ(AbsRw(kAbsRwWrite | kAbsRwVerify, &d, 64, 128, data.data()), kBioErrIo);
    // Also without the layer's verify buffer: a verify never passes unrun.
    BIO_FreeVerifyBuffer();
    EXPECT_EQ(AbsRw(kAbsRwWrite | kAbsRwVerify, &d, 64, 128, data.data()), kBioErrIo);
    g_spy.corrupt = false;
    EXPECT_EQ(AbsRw(kAbsRwWrite | kAbsRwVerify, &d, 64, 128, data.data()), 0u);
}

TEST_F(BioTest, BreakFlagsStopTransfers) {
    dprms_ d = Open();
    std::vector<uint8_t> buf(512);
    // A confirmed break fails every transfer while breaks are enabled.
    BrokenOp = 1;
    for (uint8_t enable : {0, 1, 2, 255}) {
        SetBrkEnableValue(enable);
        EXPECT_EQ(AbsRw(0, &d, 0, 1, buf.data()), enable == 1 ? kBioErrAborted : 0u) << int(enable);
    }
    BrkClear();
    SetBrkEnableValue(1);
    CritAns = &AnswerBreak;

    struct Case {
        int32_t answer;
        uint8_t type;
        uint32_t result;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1, 0, kBioErrAborted}, Case{1, 2, 0}}) {
        g_answers = 0;
        g_answer = c.answer;
        BrkType = c.type;
        BrokenOp = 0;
        SetBreak();
        EXPECT_EQ(AbsRw(0, &d, 0, 1, buf.data()), c.result) << c.answer << " " << int(c.type);
        EXPECT_EQ(g_answers, 1);
        EXPECT_EQ(g_typeSeen, c.type);
        EXPECT_EQ(BreakFlag.load(), 0) << "consumed";
        EXPECT_EQ(BrkType.load(), 7) << "taken back from the callback";
    }
    // Without a pending break the callback is not asked.
    g_answers = 0;
    BrkClear();
    EXPECT_EQ(AbsRw(0, &d, 0, 1, buf.data()), 0u);
    EXPECT_EQ(g_answers, 0);
}

TEST_F(BioTest, BreakFlagOperations) {
    SetBrkEnableValue(0);
    BrkEnable();
    EXPECT_TRUE(IsBrkEnabled());
    BrkDisable();
    EXPECT_FALSE(IsBrkEnabled());
    // Locked values are kept by enable and disable.
    EXPECT_EQ(SetBrkEnableValue(255), 0);
    BrkEnable();
    BrkDisable();
    EXPECT_EQ(SetBrkEnableValue(1), 255);

    SetBreak();
    EXPECT_EQ(IsBreakSignaled(), 1);
    EXPECT_EQ(IsBreakSignaled(), 0);
    SetBreak();
    BrokenOp = 1;
    EXPECT_EQ(GetBreakFlags(), 3);
    EXPECT_EQ(GetBreakFlags(), 0);
    BrokenOp = 1;
    BrkClearIO();
    EXPECT_EQ(GetBreakFlags(), 0);
    EXPECT_GT(GtHsTime(), 0u);
    EXPECT_GT(GetSTime(), 0u);
}

TEST_F(BioTest, RefusedWriteOpenEndsReadOnlyWithoutTheExtension) {
    m_mac.WriteSystem(false);
    m_mac.SetJson(0, R"({"device_write_refused": true})");
    dprms_ d = Open();
    std::vector<uint8_t> data(512, 0x11);
    EXPECT_EQ(AbsRw(kAbsRwWrite, &d, 10, 1, data.data()), kBioErrIo);
    EXPECT_EQ(Device()->access, 0u);
    EXPECT_EQ(Device()->read, &plat::pread);
    EXPECT_EQ(m_mac.ImageBytes(0, 10 * 512, 1)[0], PatternByte(0, 10 * 512));
    // Reads keep working on that handle.
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(AbsRw(0, &d, 10, 1, buf.data()), 0u);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 10 * 512, 512));
}

TEST_F(BioTest, RefusedWriteOpenFallsBackToTheExtension) {
    m_mac.SetJson(0, R"({"device_write_refused": true})");
    dprms_ d = Open();
    std::vector<uint8_t> data(1024, 0x22);
    ASSERT_EQ(AbsRw(kAbsRwWrite | kAbsRwVerify, &d, 10, 2, data.data()), 0u);
    EXPECT_EQ(Device()->access, 1u);
    EXPECT_EQ(Device()->write, &tarvex_write);
    EXPECT_EQ(m_mac.ImageBytes(0, 10 * 512, 1024), data);
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(AbsRw(0, &d, 10, 2, buf.data()), 0u);
    EXPECT_EQ(buf, data);
}

// On the extension's path too a drive's synchronize reaches the drive: what
// the model relies on between the moved data, the restart sector and the
// table is on the medium.
TEST_F(BioTest, TheExtensionsPathSynchronizesTheDrive) {
    m_mac.SetJson(0, R"({"device_write_refused": true})");
    dprms_ d = Open();
    std::vector<uint8_t> data(512, 0x33);
    ASSERT_EQ(AbsRw(kAbsRwWrite, &d, 12, 1, data.data()), 0u);
    ASSERT_EQ(Device()->write, &tarvex_write);
    const uint64_t flushes = plat::DeviceFlushCount();
    EXPECT_EQ(SyncDrive(&d), 0u);
    EXPECT_EQ(plat::DeviceFlushCount() - flushes, 1u);
    EXPECT_EQ(SyncDrive(&d), 0u);
    EXPECT_EQ(plat::DeviceFlushCount() - flushes, 1u) << "nothing written since";
}

TEST_F(BioTest, PartitionTransfers) {
    Open();
    std::vector<uint8_t> buf(1024);
    // disk0 has no partition table: there is no slice to move through.
    EXPECT_EQ(SysRw(0, uint16_t(LGetSysD(0) | 1), 0, 0, 0, 2, 512, buf.data()), kSysRwFailed);
    EXPECT_EQ(SysRw(0, 0x0001, 0, 0, 0, 2, 512, buf.data()), kSysRwFailed);
    EXPECT_EQ(SysRw(0, uint16_t(LGetSysD(0) | 1), 0, 0, 0, 2, 512, nullptr), kSysRwFailed);
}

class BioPartitionTest : public BioTest {
protected:
    void SetUp() override {
        BioTest::SetUp();
        ORV_REQUIRE_TOOL("sgdisk");
        m_mac.AddSparseDisk(1, 16 * kMiB,
                            R"({"vendor": "ACME", "model": "Spinner 9", "serial": "SN-42"})");
        m_mac.AddSparseDisk(2, 4 * kMiB, R"({"protocol": "Thunderbolt", "model": "Dock"})");
        std::string out;
        ASSERT_EQ(plat::testing::RunShell("PATH=$PATH:/sbin:/usr/sbin sgdisk -o -n 1:2048:+2M "
                                          "-n 2:0:+4M " +
                                              plat::testing::Quote(m_mac.Image(1)),
                                          &out),
                  0)
            << out;
    }
};

TEST_F(BioPartitionTest, NamesPartitionsByHandle) {
    Open(1);
    Open(0);
    char name[64];
    struct Case {
        uint32_t handle;
        const char* name;
    };
    for (const Case& c : {Case{LGetSysD(1) | 1, "/dev/disk1s1"},
                          Case{LGetSysD(1) | 2, "/dev/disk1s2"}, Case{LGetSysD(1) | 3, ""},
                          // The whole disk only when it has no partitions.
                          Case{LGetSysD(1), ""}, Case{LGetSysD(0), "/dev/disk0"},
                          Case{LGetSysD(3), ""}, Case{0x0002, ""}}) {
        std::strcpy(name, "junk");
        PartName(uint16_t(c.handle), 0, name, sizeof name);
        EXPECT_STREQ(name, c.name) << std::hex << c.handle;
    }
    DriveName(1, name, sizeof name);
    EXPECT_STREQ(name, "/dev/disk1");
    std::strcpy(name, "kept");
    DriveName(128, name, sizeof name);
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(LGetSysD(2), 0x300u);
}

TEST_F(BioPartitionTest, MovesDataInsideAPartition) {
    Open(1);
    std::vector<uint8_t> data(2048, 0x9D);
    const uint16_t s2 = uint16_t(LGetSysD(1) | 2);
    ASSERT_EQ(SysRw(1, s2, 0, 0, 3, 4, 512, data.data()), 0u);
    const uint64_t s2Offset = (2048 + 4096) * 512;
    EXPECT_EQ(m_mac.ImageBytes(1, s2Offset + 3 * 512, data.size()), data);
    std::vector<uint8_t> back(2048);
    ASSERT_EQ(SysRw(0, s2, 0, 0, 3, 4, 512, back.data()), 0u);
    EXPECT_EQ(back, data);
    // Past the partition's end: failure is 128, not an engine code.
    EXPECT_EQ(SysRw(1, s2, 0, 0, 8192, 1, 512, data.data()), kSysRwFailed);
}

TEST_F(BioPartitionTest, DescribesTheDevice) {
    HDD_DESCRIPTION desc;
    EXPECT_EQ(GetHDDDescription(1, &desc), api::kEngBadParam);  // no drive record
    Open(1);
    Open(2);
    ASSERT_EQ(GetHDDDescription(1, &desc), 0u);
    EXPECT_STREQ(desc.model, "ACME Spinner 9");
    EXPECT_STREQ(desc.serial, "SN-42");
    ASSERT_EQ(GetHDDDescription(2, &desc), 0u);
    EXPECT_STREQ(desc.model, "Dock");
    EXPECT_STREQ(desc.serial, "Unknown");
}

TEST(BioMappingTest, MacOsCodes) {
    struct Case {
        int64_t code;
        uint32_t result;
    };
    for (const Case& c :
         {Case{0, 0}, Case{0x10060, 0x10060}, Case{0x1FFFF, 0x1FFFF}, Case{28, 0x10003},
          Case{-69605, 0x10003}, Case{-69521, 0x10003}, Case{-69721, 0x10003},
          Case{-69845, 0x10018}, Case{-69742, 0x12036}, Case{5, 0x10095}, Case{0x20000, 0x10095}}) {
        EXPECT_EQ(MapMacOsToStubError(c.code), c.result) << c.code;
    }
    EXPECT_EQ(PartLetter(3), 256u);
    EXPECT_EQ(GetOSDrv(), 256u);
}

}  // namespace
