/*
 * Runs the block devices for disks, windows, zeros and files, and the wrappers around them,
 * through one common interface and compares the outcome with simulated disk images or files in a
 * temporary folder. Disk 0 starts out as a pattern that depends on the offset, so a stray write
 * shows up as a byte that no longer matches PatternByte. Windows and wrappers are laid over a
 * device that the test still owns, so the parent is created first and goes last. Layout settings,
 * break handling and transfer counters are process-wide; the disk fixture sets a known start and
 * puts break handling back afterwards.
 */
#include "enginedev/orvrwblk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "dev/dev.h"
#include "enginedev/disk_services.h"
#include "layout_support.h"
#include "macxio/bio_lock.h"
#include "stub1/engine_services.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "testing/tiny_mac.h"

namespace {

using tinymac::PatternByte;

constexpr uint64_t kMiB = 1 << 20;

// Devices are ended by Destroy, not by delete, whatever their concrete type.
struct Destroyer {
    void operator()(api::IDeviceRWBlock* d) const { d->Destroy(); }
};
// Locals are destroyed in reverse order, so a parent device has to be declared before the window
// or wrapper that points to it.
template <class T>
using Owned = std::unique_ptr<T, Destroyer>;

class RwBlkTest : public ::testing::Test {
protected:
    void SetUp() override {
        BIO_SetOpenWaits({std::chrono::microseconds(0), std::chrono::microseconds(0)});
        SetTestLayout(0, 0, 0);
        m_mac.AddDisk(0, 8 * kMiB);
        // The counters are global and run on from test to test; clearing them lets a test compare
        // exact byte counts.
        RWStat = {};
    }
    // Runs before m_mac is destroyed, so the drives are let go while their images still exist. The
    // break handler and break state are globals that a test may have changed, and a pending break
    // left behind would reach the next test.
    void TearDown() override {
        BIO_ReleaseDrives();
        CritAns = &StubDefaultCritAns;
        SetBrkEnableValue(0);
        BrkClear();
    }

    // Returns a device that is already initialised. It uses EXPECT because gtest's ASSERT macros
    // need a void function, so after a failed init the test is marked failed but goes on.
    Owned<CDiskDeviceRWBlock> Disk(uint32_t n = 0, bool readOnly = false) {
        Owned<CDiskDeviceRWBlock> d(new CDiskDeviceRWBlock);
        EXPECT_EQ(d->InitDiskDeviceRWBlock(n, readOnly), 0u);
        return d;
    }

    tinymac::TinyMac m_mac;
};

// --- The physical disk ---------------------------------------------------------

TEST_F(RwBlkTest, DiskDeviceRefusals) {
    // One device goes through all the states: refused while uninitialised, still usable after two
    // failed inits, then bound to disk 0 and closed to a second init.
    Owned<CDiskDeviceRWBlock> d(new CDiskDeviceRWBlock);
    uint8_t buf[512];
    EXPECT_EQ(d->ReadBytes(0, buf, 512, 0), api::kErrInvalid);  // not initialised
    // The number is refused before anything is recorded for it, so its DrivesInfo slot stays null.
    EXPECT_EQ(d->InitDiskDeviceRWBlock(127, false), api::kEngBadParam);
    EXPECT_EQ(DrivesInfo[127], nullptr);
    EXPECT_EQ(d->InitDiskDeviceRWBlock(9, false), 0x10011u);  // no such disk
    ASSERT_EQ(d->InitDiskDeviceRWBlock(0, false), 0u);
    EXPECT_EQ(d->InitDiskDeviceRWBlock(0, false), api::kErrInvalid);  // once
    EXPECT_EQ(d->SetDprmsAndCreateRwBlock(nullptr), api::kEngBadParam);
}

TEST_F(RwBlkTest, DiskInformationFromThePlatform) {
    m_mac.AddSparseDisk(
        1, 16 * kMiB, R"({"removable": true, "vendor": "ACME", "model": "Stick", "serial": "S1"})");
    m_mac.AddSparseDisk(2, 16 * kMiB, R"({"writable": false})");
    struct Case {
        uint32_t n;
        uint32_t mediaType;
        uint8_t flags;
        const char* description;
        const char* serial;
        bool readOnly;
    };
    // The removable disk answers media type 11 with flag 0x01, the unwritable one type 12 with
    // flag 0x04. Disks without a vendor, model or serial of their own get names built from their
    // number.
    for (const Case& c : {Case{0, 12, 0, "Simulated Disk 0", "SIMMAC1000", false},
                          Case{1, 11, 0x01, "ACME Stick", "S1", false},
                          Case{2, 12, 0x04, "Simulated Disk 2", "SIMMAC1002", true}}) {
        // Opened for writing in all three cases, so the read-only answer for disk 2 comes from the
        // platform and not from the argument.
        auto d = Disk(c.n);
        api::DISK_INFORMATION info;
        // Filled with a non-zero byte so that a field the call forgets to set cannot pass for
        // zero.
        std::memset(&info, 0xEE, sizeof info);
        size_t returned = 0;
        ASSERT_EQ(
            d->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &info, sizeof info, &returned),
            0u);
        EXPECT_EQ(returned, 160u);
        EXPECT_EQ(info.mediaType, c.mediaType) << c.n;
        EXPECT_EQ(info.flags, c.flags) << c.n;
        EXPECT_STREQ(info.description, c.description);
        EXPECT_STREQ(info.serial, c.serial);
        EXPECT_EQ(info.diskNumber, c.n);
        EXPECT_EQ(info.bytesPerSector, 512u);
        EXPECT_EQ(uint64_t(info.totalSectors), d->GetNumberOfBytes() / 512);
        EXPECT_EQ(info.reserved80[0], 0);  // cleared, not left over
        EXPECT_EQ(d->IsReadOnly(), c.readOnly) << c.n;
    }
    auto locked = Disk(2);
    uint8_t sector[512] = {};
    EXPECT_EQ(locked->WriteBytes(0, sector, 512, 0), api::kErrReadOnly);
}

TEST_F(RwBlkTest, ControlCodesCheckTheirBuffers) {
    auto disk = Disk();
    CNilRWBlock* nilRaw = nullptr;
    ASSERT_EQ(CNilRWBlock::CreateNilRWBlock(3, 0, kMiB, 512, &nilRaw), 0u);
    Owned<CNilRWBlock> nil(nilRaw);
    Owned<CPartRWBlock> window(new CPartRWBlock);
    ASSERT_EQ(window->InitPartRWBlock(disk.get(), kMiB, kMiB, false), 0u);

    struct Case {
        const char* what;
        api::IDeviceRWBlock* device;
        // The answer to a buffer one byte too short for the 160-byte record. Disk and window
        // report success yet write nothing, while the zero device reports a bad parameter, so
        // success alone does not tell a caller that the record was filled.
        api::Result shortAnswer;
    };
    for (const Case& c : {Case{"disk", disk.get(), 0}, Case{"window", window.get(), 0},
                          Case{"nil", nil.get(), api::kEngBadParam}}) {
        std::vector<uint8_t> out(200, 0xEE);
        // An odd start value, so that a count written on the short call would be noticed.
        size_t returned = 77;
        EXPECT_EQ(
            c.device->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out.data(), 159, &returned),
            c.shortAnswer)
            << c.what;
        EXPECT_EQ(out, std::vector<uint8_t>(200, 0xEE)) << c.what << ": nothing written";
        EXPECT_EQ(returned, 77u) << c.what;
        EXPECT_EQ(
            c.device->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out.data(), 160, &returned),
            0u)
            << c.what;
        EXPECT_EQ(returned, 160u) << c.what;
        EXPECT_EQ(out[160], 0xEE) << c.what << ": not past the record";
        // The pointer for the returned size is optional, and a larger buffer than needed is
        // accepted.
        EXPECT_EQ(
            c.device->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out.data(), 200, nullptr),
            0u)
            << c.what;
    }

    std::vector<uint8_t> out(64, 0xEE);
    size_t returned = 0;
    // The same quiet rule for the 44-byte drive parameters: 43 bytes give success and an untouched
    // buffer, 44 give the record and nothing after it.
    EXPECT_EQ(disk->IoControl(api::RWIOCTL_GET_DRIVE_PARAMS, nullptr, 0, out.data(), 43, &returned),
              0u);
    EXPECT_EQ(out[0], 0xEE);
    ASSERT_EQ(disk->IoControl(api::RWIOCTL_GET_DRIVE_PARAMS, nullptr, 0, out.data(), 44, &returned),
              0u);
    EXPECT_EQ(returned, 44u);
    EXPECT_EQ(0, std::memcmp(out.data(), &disk->GetDprms(), 44));
    EXPECT_EQ(out[44], 0xEE);

    // This code does report a missing buffer, unlike the two record queries above.
    EXPECT_EQ(disk->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, nullptr, 0, nullptr),
              api::kErrInvalid);
    ASSERT_EQ(disk->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, out.data(), 1, nullptr), 0u);
    EXPECT_EQ(out[0], 0);

    uint8_t a[16], b[16];
    ASSERT_EQ(disk->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, a, 16, nullptr), 0u);
    ASSERT_EQ(disk->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, b, 16, nullptr), 0u);
    // The GUID is in the Windows memory layout, where the third field is little-endian, so the
    // version digit 4 sits in the high half of byte 7 and not of byte 6.
    EXPECT_EQ(a[7] >> 4, 4);
    EXPECT_NE(0, std::memcmp(a, b, 16));
    // One byte short is again answered with success, so a caller has to pass the full 16 bytes to
    // be sure of a GUID.
    EXPECT_EQ(disk->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, a, 15, nullptr), 0u);

    EXPECT_EQ(disk->IoControl(api::RWIOCTL_UPDATE_DISK, nullptr, 0, nullptr, 0, nullptr), 0u);
    for (size_t code : {size_t(2), size_t(514), size_t(517), size_t(518)}) {
        EXPECT_EQ(disk->IoControl(code, nullptr, 0, out.data(), out.size(), nullptr),
                  api::kErrNotSupported)
            << code;
    }
    // The zero device refuses an unknown code with the engine's own value, where the disk above
    // answers kErrNotSupported.
    EXPECT_EQ(nil->IoControl(9, nullptr, 0, out.data(), 1, nullptr), api::kEngNotSupported);
}

TEST_F(RwBlkTest, ManualGeometryReplacesTheDiskInformationOnly) {
    // 31,457,280 sectors make 15 GiB, large enough for the divisions below to leave different
    // remainders.
    m_mac.AddSparseDisk(1, 31'457'280ull * 512);
    struct Case {
        uint32_t cylinderSize, trackSize;
        uint64_t cylinders;
        uint32_t heads, sectorsPerTrack;
    };
    // Heads are cylinder size divided by track size, and cylinders are total sectors divided by
    // cylinder size, both rounded down. 16065 / 63 gives 255 heads and 31,457,280 / 16065 gives
    // 1958 cylinders. In the last case 30 / 63 would be 0 and is raised to 1 head.
    for (const Case& c : {Case{16065, 63, 1958, 255, 63}, Case{1000, 50, 31457, 20, 50},
                          Case{30, 63, 1'048'576, 1, 63}}) {
        // Set before the device is made, because the init call is what takes the settings in.
        SetTestLayout(2, c.cylinderSize, c.trackSize);
        auto d = Disk(1);
        const api::DISK_INFORMATION& info = d->GetDiskInformation();
        EXPECT_EQ(uint64_t(info.cylinders), c.cylinders) << c.cylinderSize;
        EXPECT_EQ(info.tracksPerCylinder, c.heads) << c.cylinderSize;
        EXPECT_EQ(info.sectorsPerTrack, c.sectorsPerTrack) << c.cylinderSize;
        // The drive parameters keep the usual 255 heads and 16065 sectors per cylinder whatever
        // the manual values are.
        const dprms_ p = d->GetDprms();
        EXPECT_EQ(p.heads, 255u);
        EXPECT_EQ(uint64_t(p.cylinders), 31'457'280u / 16065);
    }
    SetTestLayout(1, 0, 0);  // "MBR"
    // Built by hand because Disk() expects the init to succeed.
    Owned<CDiskDeviceRWBlock> d(new CDiskDeviceRWBlock);
    EXPECT_EQ(d->InitDiskDeviceRWBlock(0, false), api::kEngNotImplemented);
}

TEST_F(RwBlkTest, DiskTransfers) {
    auto d = Disk();
    // Unaligned in every way, through the staging path.
    std::vector<uint8_t> buf(1000);
    // Offset 12345 is byte 57 of sector 24, and the 1000 bytes end in sector 26, so neither end
    // falls on a sector boundary.
    ASSERT_EQ(d->ReadBytes(12345, buf.data(), buf.size(), 0), 0u);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 12345, buf.size()));
    std::vector<uint8_t> data(300, 0x5B);
    // The 300 bytes start at byte 368 of sector 136 and run into sector 137. Both sectors are
    // changed in part, so the bytes just before and just after the data must keep the old pattern.
    ASSERT_EQ(d->WriteBytes(70000, data.data(), data.size(), 0), 0u);
    EXPECT_EQ(m_mac.ImageBytes(0, 70000, data.size()), data);
    EXPECT_EQ(m_mac.ImageBytes(0, 69999, 1)[0], PatternByte(0, 69999));
    EXPECT_EQ(m_mac.ImageBytes(0, 70300, 1)[0], PatternByte(0, 70300));
    // Aligned offsets from memory that is not 8-aligned.
    std::vector<uint8_t> raw(4096 + 3);
    // The offset and length are aligned here; the memory alone is not, which must not change the
    // result.
    ASSERT_EQ(d->ReadBytes(8192, raw.data() + 3, 4096, 0), 0u);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 3, raw.end()), m_mac.ImageBytes(0, 8192, 4096));

    // Zeros from no buffer; nothing to warm; nothing at all.
    ASSERT_EQ(d->WriteBytes(1000, nullptr, 3000, api::kRwZero), 0u);
    EXPECT_EQ(m_mac.ImageBytes(0, 1000, 3000), std::vector<uint8_t>(3000, 0));
    EXPECT_EQ(m_mac.ImageBytes(0, 999, 1)[0], PatternByte(0, 999));
    // A prefetch hands back no data, so a null buffer is accepted, as it is for a length of zero.
    EXPECT_EQ(d->ReadBytes(0, nullptr, 4096, api::kRwPrefetch), 0u);
    EXPECT_EQ(d->ReadBytes(0, nullptr, 0, 0), 0u);

    // Past the end of the disk.
    const uint64_t end = d->GetNumberOfBytes();
    // The first 512 bytes would still be on the disk, but the request as a whole is refused.
    EXPECT_EQ(d->ReadBytes(end - 512, buf.data(), 1000, 0), api::kEngBadParam);
    EXPECT_EQ(d->WriteBytes(end, data.data(), 512, 0), api::kEngBadParam);
    // A verify needs no buffer either, yet it is held to the end of the disk like any other read.
    EXPECT_EQ(d->ReadBytes(0, nullptr, 4096, api::kRwVerify), 0u);
    EXPECT_EQ(d->ReadBytes(end - 512, nullptr, 1024, api::kRwVerify), api::kEngBadParam);
    EXPECT_GT(uint64_t(RWStat.writeBytes), 0u);
}

// The flush is the drive's synchronize: asked only when something was
// written since the last one, and what it covers survives a cut that loses
// the drive's cache.
TEST_F(RwBlkTest, FlushSynchronizesTheDriveItWrote) {
    auto d = Disk();
    // Clears what is still marked as written, so that the count taken next starts from a drive
    // with nothing pending.
    EXPECT_EQ(d->Flush(0), 0u);  // what earlier tests wrote
    const uint64_t before = plat::DeviceFlushCount();
    EXPECT_EQ(d->Flush(0), 0u);
    EXPECT_EQ(plat::DeviceFlushCount(), before) << "nothing written";
    const std::vector<uint8_t> a(512, 'a'), b(512, 'b');
    ASSERT_EQ(d->WriteBytes(4096, a.data(), a.size(), 0), 0u);
    EXPECT_EQ(d->Flush(0), 0u);
    EXPECT_EQ(plat::DeviceFlushCount(), before + 1);
    EXPECT_EQ(d->Flush(0), 0u);
    EXPECT_EQ(plat::DeviceFlushCount(), before + 1) << "nothing written since";
    // Success here, unlike the zero device and read-only files, which answer a flush with
    // kErrReadOnly.
    EXPECT_EQ(Disk(0, true)->Flush(0), 0u) << "a read-only device has nothing to flush";

    // The simulated power cut ends the process, so it has to happen in a child. Should the cut not
    // come, the child leaves with 0 and the exit status check fails; _exit also keeps it from
    // running the parent's test teardown.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Everything not flushed is to be lost at the cut, the harshest case for what Flush
        // promises.
        plat::SetUnflushedLoss(plat::UnflushedLoss::kAll);
        plat::ArmPowerCut(2);
        auto c = Disk();
        // This block is flushed and must survive. The next one is written without a flush, so the
        // image has to show the old pattern there.
        c->WriteBytes(8192, a.data(), a.size(), 0);
        c->Flush(0);
        c->WriteBytes(8192 + 512, b.data(), b.size(), 0);
        c->WriteBytes(8192 + 1024, b.data(), b.size(), 0);  // the cut
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), plat::kPowerCutExitStatus);
    EXPECT_EQ(m_mac.ImageBytes(0, 8192, 512), a) << "flushed";
    EXPECT_EQ(m_mac.ImageBytes(0, 8192 + 512, 1)[0], PatternByte(0, 8192 + 512)) << "lost";
}

// A global because the handler is a plain function pointer and has nowhere else to keep its count.
int g_breakAsks = 0;
// Answering 0 turns the break down and 1 accepts it. SetBreak makes the break pending again, so
// the handler is asked anew at the following piece.
int32_t BreakOnFifthAsk(int32_t, int32_t*) {
    // Keep a break pending until the fifth piece, then take it.
    if (++g_breakAsks < 5) {
        SetBreak();
        return 0;
    }
    return 1;
}

TEST_F(RwBlkTest, ABreakEndsALongSurfaceTest) {
    m_mac.AddSparseDisk(1, 64 * kMiB);
    auto d = Disk(1);
    CritAns = &BreakOnFifthAsk;
    g_breakAsks = 0;
    SetBreak();
    // The test is asked about a break before each piece. Four refusals let four pieces through and
    // the fifth answer ends the run, so 4 MiB read means 1 MiB per piece out of the 64 MiB
    // requested.
    EXPECT_EQ(d->ReadBytes(0, nullptr, size_t(64 * kMiB), api::kRwVerify), 0x10091u);
    EXPECT_EQ(g_breakAsks, 5);
    EXPECT_EQ(uint64_t(RWStat.readBytes), 4 * kMiB);
    EXPECT_EQ(BrkEnbl.load(), 0) << "the surface test put breaks back off";

    // Through a break-free wrapper the same request runs to its end.
    BrkClear();
    // The handler's count and the counters start over, so the checks below see the second run
    // alone.
    g_breakAsks = 0;
    RWStat = {};
    SetBreak();
    CBreakFreeRWBlock calm(&BIO_ModelLayer::Get(), d.get());
    EXPECT_EQ(calm.ReadBytes(0, nullptr, size_t(64 * kMiB), api::kRwVerify), 0u);
    EXPECT_EQ(g_breakAsks, 0);
    EXPECT_EQ(uint64_t(RWStat.readBytes), 64 * kMiB);
    // The disk still belongs to d, so the wrapper lets go of it before either is destroyed.
    calm.SetInner(nullptr);
}

// --- Windows ------------------------------------------------------------------------

TEST_F(RwBlkTest, WindowBinding) {
    auto disk = Disk();
    auto locked = Disk(0, true);
    const uint64_t size = disk->GetNumberOfBytes();
    struct Case {
        const char* what;
        api::IDeviceRWBlock* parent;
        uint64_t start, length;
        bool allowReadOnly;
        uint32_t result;
    };
    // In the "huge" case the length is a whole number of sectors, but 512 + (UINT64_MAX - 511)
    // wraps to 0, so a check on the plain sum would let it through. The two read-only cases differ
    // in allowReadOnly alone.
    for (const Case& c :
         {Case{"no parent", nullptr, 0, 512, false, api::kEngBadParam},
          Case{"past the end", disk.get(), size - 512, 1024, false, api::kEngBadParam},
          Case{"huge", disk.get(), 512, UINT64_MAX - 511, false, api::kEngBadParam},
          Case{"start not a sector", disk.get(), 100, 512, false, api::kEngBadParam},
          Case{"length not a sector", disk.get(), 512, 100, false, api::kEngBadParam},
          Case{"read-only parent", locked.get(), 0, 512, false, api::kEngBadParam},
          Case{"read-only allowed", locked.get(), 0, 512, true, 0},
          Case{"whole disk", disk.get(), 0, size, false, 0}}) {
        Owned<CPartRWBlock> w(new CPartRWBlock);
        EXPECT_EQ(w->InitPartRWBlock(c.parent, c.start, c.length, c.allowReadOnly), c.result)
            << c.what;
    }
    Owned<CPartRWBlock> w(new CPartRWBlock);
    ASSERT_EQ(w->InitPartRWBlock(locked.get(), 0, 4096, true), 0u);
    EXPECT_TRUE(w->IsReadOnly());
    uint8_t sector[512] = {};
    EXPECT_EQ(w->WriteBytes(0, sector, 512, 0), api::kErrReadOnly);
    EXPECT_EQ(w->ReadBytes(0, sector, 512, 0), 0u);

    // A window without a parent reports itself read-only with a sector size of 1, and refuses even
    // an empty read, which a bound window accepts.
    Owned<CPartRWBlock> unbound(new CPartRWBlock);
    EXPECT_TRUE(unbound->IsReadOnly());
    EXPECT_EQ(unbound->GetSectorSize(), 1u);
    EXPECT_EQ(unbound->ReadBytes(0, sector, 0, 0), api::kEngBadParam);
}

TEST_F(RwBlkTest, WindowKeepsTransfersInside) {
    auto disk = Disk();
    // The window covers the second MiB of the disk, so there is disk on both sides that a wrong
    // offset could reach.
    const uint64_t start = kMiB, length = kMiB;
    Owned<CPartRWBlock> w(new CPartRWBlock);
    ASSERT_EQ(w->InitPartRWBlock(disk.get(), start, length, false), 0u);
    EXPECT_EQ(w->GetNumberOfBytes(), length);
    EXPECT_FALSE(w->IsReadOnly());

    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(w->ReadBytes(0, buf.data(), 0, 0), 0u);
    ASSERT_EQ(w->ReadBytes(length - 2048, buf.data(), 2048, 0), 0u);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, start + length - 2048, 2048));

    // Covers the window and the disk around it, from 1 MiB before it to 2 MiB after it.
    const std::vector<uint8_t> before = m_mac.ImageBytes(0, 0, size_t(4 * kMiB));
    // Big enough for every length below, should one be let through.
    std::vector<uint8_t> data(size_t(2 * kMiB), 0xA5), big(size_t(2 * kMiB));
    struct Case {
        const char* what;
        uint64_t offset;
        size_t length;
    };
    // Both unsigned "negative" offsets aim at missing overflow checks. Added to the window's
    // start, uint64_t(-1024) would wrap to 1024 bytes before the window; uint64_t(-512) plus a
    // length of 1024 wraps to 512, which looks like an end inside it.
    for (const Case& c :
         {Case{"crosses the end", length - 1024, 2048}, Case{"starts at the end", length, 512},
          Case{"longer than the window", 0, size_t(length + 512)},
          Case{"negative offset", uint64_t(-1024), 512},
          Case{"wraps around", uint64_t(-512), 1024}}) {
        // Data writes, zero writes and reads are tried separately, since the zero write comes
        // without a buffer and each must be checked against the range.
        EXPECT_EQ(w->WriteBytes(c.offset, data.data(), c.length, 0), api::kEngBadParam) << c.what;
        EXPECT_EQ(w->WriteBytes(c.offset, nullptr, c.length, api::kRwZero), api::kEngBadParam)
            << c.what;
        EXPECT_EQ(w->ReadBytes(c.offset, big.data(), c.length, 0), api::kEngBadParam) << c.what;
    }
    EXPECT_EQ(m_mac.ImageBytes(0, 0, size_t(4 * kMiB)), before) << "nothing outside changed";

    // Ends exactly on the window's last byte, so the first byte after it must still hold the
    // pattern.
    ASSERT_EQ(w->WriteBytes(length - 2048, data.data(), 2048, 0), 0u);
    EXPECT_EQ(m_mac.ImageBytes(0, start + length - 2048, 2048), std::vector<uint8_t>(2048, 0xA5));
    EXPECT_EQ(m_mac.ImageBytes(0, start + length, 1)[0], PatternByte(0, start + length));
    EXPECT_EQ(w->DiscardRange(0, 512), 0u);
    EXPECT_EQ(w->Close(), 0u);
    // Destroying the window leaves the disk alone.
    w.reset();
    EXPECT_EQ(disk->ReadBytes(0, buf.data(), 512, 0), 0u);
}

TEST_F(RwBlkTest, FloatingWindowMovesItsStart) {
    auto disk = Disk();
    Owned<CFloatRWBlock> w(new CFloatRWBlock);
    // Sectors 2048 to 4095 of the disk. The end, sector 4096, stays fixed in all that follows.
    ASSERT_EQ(w->InitPartRWBlock(disk.get(), 2048 * 512, 2048 * 512, false), 0u);
    // To its last sector: one sector left, ending where it did.
    ASSERT_EQ(w->ChangeStart(4095), 0u);
    EXPECT_EQ(w->GetStart(), 4095u * 512);
    EXPECT_EQ(w->GetNumberOfBytes(), 512u);
    // Starting at the end would leave an empty window. The next value, multiplied by 512, does not
    // fit in 64 bits and must be refused as well.
    EXPECT_EQ(w->ChangeStart(4096), api::kEngBadParam);
    EXPECT_EQ(w->ChangeStart(UINT64_MAX / 2), api::kEngBadParam);
    // Backwards: longer, same end.
    ASSERT_EQ(w->ChangeStart(1024), 0u);
    EXPECT_EQ(w->GetNumberOfBytes(), 3072u * 512);
    std::vector<uint8_t> buf(512);
    // Offset 0 of the window now means sector 1024 of the disk.
    ASSERT_EQ(w->ReadBytes(0, buf.data(), 512, 0), 0u);
    EXPECT_EQ(buf, m_mac.ImageBytes(0, 1024 * 512, 512));

    Owned<CFloatRWBlock> unbound(new CFloatRWBlock);
    EXPECT_EQ(unbound->ChangeStart(0), api::kEngBadParam);
}

// --- Wrappers -------------------------------------------------------------------------

// Answers every call with `result` and notes the break-enable value it sees.
class Probe final : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return kMiB; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return result; }
    // Notes the break value on entry. With a nested device set it reads through that and notes the
    // value again, which shows whether the nested call changed it on its way out.
    api::Result ReadBytes(const uint64_t&, void*, size_t, uint32_t) override {
        seen.push_back(BrkEnbl.load());
        if (nested != nullptr) {
            uint8_t b;
            nested->ReadBytes(0, &b, 1, 0);
            seen.push_back(BrkEnbl.load());
        }
        return result;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        seen.push_back(BrkEnbl.load());
        return result;
    }
    api::Result Flush(uint32_t) override { return result; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return result;
    }
    api::Result Close() override { return result; }
    // Only counts, because the probes live on the stack and must not be freed.
    void Destroy() override { ++destroyed; }

    api::Result result = 0;
    int destroyed = 0;
    std::vector<uint8_t> seen;
    // Not owned; null means that a read goes no further.
    api::IDeviceRWBlock* nested = nullptr;
};

// The chain is outer, inner, second, leaf, so one read passes through two break-free wrappers. 255
// is the suspended value, and just the outermost wrapper may put the old one back.
TEST(RwBlkWrapperTest, BreakFreeWrappersSuspendBreaksOnce) {
    Probe leaf, inner;
    CBreakFreeRWBlock second(&BIO_ModelLayer::Get(), &leaf);
    inner.nested = &second;
    CBreakFreeRWBlock outer(&BIO_ModelLayer::Get(), &inner);
    // Starts from 1 so that a wrapper restoring a fixed 0 instead of the saved value would be
    // caught.
    SetBrkEnableValue(1);
    uint8_t b = 0;
    ASSERT_EQ(outer.ReadBytes(0, &b, 1, 0), 0u);
    // Suspended in the nested call and still after it returned inside.
    EXPECT_EQ(inner.seen, (std::vector<uint8_t>{255, 255}));
    EXPECT_EQ(leaf.seen, (std::vector<uint8_t>{255}));
    EXPECT_EQ(BrkEnbl.load(), 1);

    // Restored after a failure too.
    leaf.result = 0xA000100D;
    // The inner device's code comes back unchanged, and the early failure must not skip the
    // restore.
    EXPECT_EQ(second.WriteBytes(0, &b, 1, 0), 0xA000100Du);
    EXPECT_EQ(leaf.seen.back(), 255);
    EXPECT_EQ(BrkEnbl.load(), 1);
    SetBrkEnableValue(0);

    CBreakFreeRWBlock empty(&BIO_ModelLayer::Get(), nullptr);
    EXPECT_EQ(empty.ReadBytes(0, &b, 1, 0), api::kEngBadParam);
    EXPECT_EQ(empty.WriteBytes(0, &b, 1, 0), api::kEngBadParam);

    // Destroy destroys the inner device once; the wrapper is not freed.
    outer.Destroy();
    outer.Destroy();
    EXPECT_EQ(inner.destroyed, 1);
    // Detached from leaf, which was never handed over to be destroyed.
    second.SetInner(nullptr);
}

// Adds nothing but the constructors and a destructor of its own, so that the forwarding base can
// be tested as a local object.
struct Wrapper final : api::CRWBlockA {
    using api::CRWBlockA::CRWBlockA;
    ~Wrapper() = default;
};

TEST(RwBlkWrapperTest, UnboundForwardingBase) {
    Wrapper w;
    uint8_t b = 0;
    size_t returned = 0;
    // Without an inner device the sizes are 1 and not 0, so dividing by the sector size stays
    // defined. Calls that return a result answer kErrInvalid here, where an unbound window or
    // break-free wrapper answers kEngBadParam to a read.
    EXPECT_TRUE(w.IsReadOnly());
    EXPECT_EQ(w.GetSectorSize(), 1u);
    EXPECT_EQ(w.GetNumberOfBytes(), 1u);
    EXPECT_EQ(w.DiscardRange(0, 1), api::kErrInvalid);
    EXPECT_EQ(w.ReadBytes(0, &b, 1, 0), api::kErrInvalid);
    EXPECT_EQ(w.WriteBytes(0, &b, 1, 0), api::kErrInvalid);
    EXPECT_EQ(w.Flush(0), api::kErrInvalid);
    EXPECT_EQ(w.IoControl(513, nullptr, 0, &b, 1, &returned), api::kErrInvalid);
    EXPECT_EQ(w.Close(), api::kErrInvalid);
    w.Destroy();  // nothing to destroy

    Probe inner;
    // A non-zero result shows that the inner device's answer is passed on instead of being
    // replaced.
    inner.result = 0x10090;
    Wrapper bound(&inner);
    EXPECT_FALSE(bound.IsReadOnly());
    EXPECT_EQ(bound.GetSectorSize(), 512u);
    EXPECT_EQ(bound.ReadBytes(0, &b, 1, 0), 0x10090u);
    EXPECT_EQ(bound.Flush(0), 0x10090u);
    // The first call clears the inner pointer, so the second finds nothing and the device is
    // destroyed once.
    bound.Destroy();
    bound.Destroy();
    EXPECT_EQ(inner.destroyed, 1);
    EXPECT_EQ(bound.GetInner(), nullptr);
}

// --- The device of zeros -----------------------------------------------------------------

TEST(RwBlkNilTest, ReadsZerosAndRefusesWrites) {
    CNilRWBlock* raw = nullptr;
    // Refused in turn: no place for the result, a sector size of 0, and number 129, one above the
    // 128 accepted below. After a refusal the output pointer is left null.
    EXPECT_EQ(CNilRWBlock::CreateNilRWBlock(0, 0, kMiB, 512, nullptr), api::kEngBadParam);
    EXPECT_EQ(CNilRWBlock::CreateNilRWBlock(0, 0, kMiB, 0, &raw), api::kEngBadParam);
    EXPECT_EQ(CNilRWBlock::CreateNilRWBlock(129, 0, kMiB, 512, &raw), api::kEngBadParam);
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(CNilRWBlock::CreateNilRWBlock(128, 7, uint64_t(1) << 30, 512, &raw), 0u);
    Owned<CNilRWBlock> nil(raw);

    api::DISK_INFORMATION info;
    ASSERT_EQ(nil->IoControl(513, nullptr, 0, &info, sizeof info, nullptr), 0u);
    // 1 GiB in 512-byte sectors is 2,097,152, and divided by 255 * 63 = 16065 that gives 130 whole
    // cylinders; the remainder is dropped.
    EXPECT_EQ(uint64_t(info.totalSectors), 2'097'152u);
    EXPECT_EQ(uint64_t(info.cylinders), 130u);
    EXPECT_EQ(info.tracksPerCylinder, 255u);
    EXPECT_EQ(info.sectorsPerTrack, 63u);
    EXPECT_EQ(info.bytesPerSector, 512u);
    EXPECT_EQ(info.diskNumber, 128u);
    EXPECT_EQ(info.mediaType, 12u);

    std::vector<uint8_t> buf(700, 0xEE);
    // The offset is 5 TiB on a 1 GiB device: reads are not held to the reported size and still
    // give zeros.
    EXPECT_EQ(nil->ReadBytes(uint64_t(5) << 40, buf.data(), buf.size(), 0), 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(700, 0));
    // A real read needs a buffer; a prefetch or an empty read does not.
    EXPECT_EQ(nil->ReadBytes(0, nullptr, 1, 0), api::kErrInvalid);
    EXPECT_EQ(nil->ReadBytes(0, nullptr, 4096, api::kRwPrefetch), 0u);
    EXPECT_EQ(nil->ReadBytes(0, nullptr, 0, 0), 0u);
    EXPECT_TRUE(nil->IsReadOnly());
    EXPECT_EQ(nil->WriteBytes(0, buf.data(), 512, 0), api::kErrReadOnly);
    EXPECT_EQ(nil->Flush(0), api::kErrReadOnly);
    EXPECT_EQ(nil->DiscardRange(0, 512), api::kErrNotSupported);
    EXPECT_EQ(nil->GetNumberOfBytes(), uint64_t(1) << 30);
}

// --- Files --------------------------------------------------------------------------------

class RwBlkFileTest : public ::testing::Test {
protected:
    Owned<CFileRWBlock> Make() { return Owned<CFileRWBlock>(new CFileRWBlock); }
    // Picks the overload of Create that takes a partition; a bare nullptr would not say which
    // pointer type is meant. With no partition, the path is used as it is given.
    uint32_t CreateAt(CFileRWBlock* f, const std::string& path, bool openExisting, bool readOnly,
                      bool createIfMissing, bool temporary = false) {
        return f->Create(path.c_str(), static_cast<CPartition*>(nullptr), nullptr, openExisting,
                         readOnly, createIfMissing, temporary);
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    plat::testing::TempDir m_dir;
};

TEST_F(RwBlkFileTest, CreatesOpensReadsAndWrites) {
    // The folders a and b do not exist yet, so Create has to make them on the way.
    const std::string path = m_dir / "a/b/file.bin";
    auto f = Make();
    ASSERT_EQ(CreateAt(f.get(), path, false, false, false), 0u);
    EXPECT_EQ(f->GetSectorSize(), 512u);
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 3);
    }
    // The write starts 100 bytes into an empty file, and the size follows the end of the data: 100
    // + 5000 = 5100.
    ASSERT_EQ(f->WriteBytes(100, data.data(), data.size(), 0), 0u);
    EXPECT_EQ(f->GetNumberOfBytes(), 5100u);
    // A zero write extends the file too, from 5100 to 6000.
    ASSERT_EQ(f->WriteBytes(5100, nullptr, 900, api::kRwZero), 0u);
    EXPECT_EQ(f->GetNumberOfBytes(), 6000u);
    std::vector<uint8_t> back(5000);
    ASSERT_EQ(f->ReadBytes(100, back.data(), back.size(), 0), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(f->ReadBytes(0, nullptr, 512, api::kRwPrefetch), 0u);
    EXPECT_EQ(f->ReadBytes(0, nullptr, 512, api::kRwVerify), 0u);
    // Without the prefetch or verify flag a null buffer is an error, and for writes it is one
    // without kRwZero.
    EXPECT_EQ(f->ReadBytes(0, nullptr, 512, 0), api::kErrInvalid);
    EXPECT_EQ(f->WriteBytes(0, nullptr, 512, 0), api::kErrInvalid);
    // Bytes 5900 to 5999 exist, yet the read fails as a whole instead of coming back short.
    EXPECT_EQ(f->ReadBytes(5900, back.data(), 200, 0), api::kErrRead);  // past the end
    EXPECT_EQ(f->Flush(0), 0u);
    EXPECT_EQ(f->Close(), 0u);
    EXPECT_EQ(f->ReadBytes(0, back.data(), 1, 0), api::kEngBadParam);  // closed
    f.reset();

    // Opened again read-only.
    auto g = Make();
    ASSERT_EQ(CreateAt(g.get(), path, true, true, false), 0u);
    ASSERT_EQ(g->ReadBytes(100, back.data(), back.size(), 0), 0u);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(g->IsReadOnly());
    EXPECT_EQ(g->WriteBytes(0, data.data(), 1, 0), api::kErrReadOnly);
    EXPECT_EQ(g->Flush(0), api::kErrReadOnly);
    EXPECT_EQ(g->DiscardRange(0, 1), api::kErrNotSupported);
}

TEST_F(RwBlkFileTest, OpenAndCreateRules) {
    const std::string missing = m_dir / "missing.bin";
    struct Case {
        const char* what;
        bool openExisting, readOnly, createIfMissing;
        uint32_t result;
        bool created;
    };
    // 0 for success; kAnyEngineCode: a failure of the file layer, mapped to an
    // engine code.
    constexpr uint32_t kAnyEngineCode = 1;
    // Read-only wins over createIfMissing: the second case asks for both and still no file
    // appears. Creating read-only is refused with a fixed code, while a failed open gives whatever
    // the file layer's error maps to.
    for (const Case& c : {Case{"open missing", true, false, false, kAnyEngineCode, false},
                          Case{"open missing read-only", true, true, true, kAnyEngineCode, false},
                          Case{"create read-only", false, true, false, api::kEngCannotOpen, false},
                          Case{"open or create", true, false, true, 0, true}}) {
        // Each case has to start without the file, since a successful one leaves it behind.
        std::remove(missing.c_str());
        auto f = Make();
        uint32_t r = CreateAt(f.get(), missing, c.openExisting, c.readOnly, c.createIfMissing);
        if (c.result == kAnyEngineCode) {
            // Engine codes carry 1 in their upper half, as 0x10011 does, so the check holds
            // without naming one exact error.
            EXPECT_EQ(r >> 16, 1u) << c.what << std::hex << " " << r;
        } else {
            EXPECT_EQ(r, c.result) << c.what;
        }
        EXPECT_EQ(Exists(missing), c.created) << c.what;
    }

    auto f = Make();
    // Longer than the path length the device accepts, and refused before a file is made.
    EXPECT_EQ(CreateAt(f.get(), std::string(1100, 'x'), false, false, false), api::kEngBadParam);
    auto s = Make();
    EXPECT_EQ(CreateAt(s.get(), "SFTP://host/file", false, false, false), api::kEngNotSupported);
    auto n = Make();
    // A caller that chooses to bring its own file object has to supply one.
    EXPECT_EQ(n->Create("x", static_cast<CNAFile*>(nullptr), CFileRWBlock::kLocalFile, true, false,
                        false, false),
              api::kEngBadParam);
}

TEST_F(RwBlkFileTest, TemporaryFilesGoWithTheDevice) {
    const std::string path = m_dir / "tmprwblk.bin";
    auto f = Make();
    ASSERT_EQ(CreateAt(f.get(), path, false, false, false, true), 0u);
    uint8_t b = 1;
    ASSERT_EQ(f->WriteBytes(0, &b, 1, 0), 0u);
    EXPECT_TRUE(Exists(path));
    // Destroying the device is what removes the file; up to here it is an ordinary file on disk.
    f.reset();
    EXPECT_FALSE(Exists(path));

    // A borrowed file object outlives the device.
    const std::string kept = m_dir / "kept.bin";
    // Declared before the device, so it is still alive when the device is destroyed.
    std::unique_ptr<CNAFile> file(CreateArcFile());
    ASSERT_TRUE(file);
    auto g = Make();
    ASSERT_EQ(
        g->Create(kept.c_str(), file.get(), CFileRWBlock::kLocalFile, false, false, false, false),
        0u);
    ASSERT_EQ(g->WriteBytes(0, &b, 1, 0), 0u);
    g.reset();
    EXPECT_TRUE(Exists(kept));
    // The same object can open the file again after the device is gone, and the one byte written
    // is there.
    EXPECT_EQ(file->OpenCreateFile(kept.c_str(), kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(file->GetFileSize(), 1u);
}

// A file whose sizes the test sets.
class SizedFile final : public CNAFile {
public:
    uint32_t OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t CloseFile() override { return 0; }
    uint32_t ReadFile(void*, uint32_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
    uint32_t WriteFile(const void*, uint32_t) override { return kNaFail; }
    // The one call with a specific error code; the others give the plain failure. That lets the
    // test tell codes that pass through from those that are mapped.
    uint32_t WriteFileEx(const void*, uint32_t, uint64_t) override { return 0xA0001023; }
    uint32_t WriteFileEx(const void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
    uint64_t GetFilePointer() override { return 0; }
    uint32_t SetFilePointer(uint64_t) override { return 0; }
    uint64_t GetFileSize() override { return size; }
    uint32_t SetFileSize(uint64_t) override { return 0; }
    uint64_t GetMediaFreeSpace(const char*) override { return free; }

    uint64_t size = 0;
    uint64_t free = 0;
};

// A partition mounted at a folder, with a file-system type.
class MountedPartition final : public CPartition {
public:
    // The mount path is what a relative file name is joined to; snprintf cuts a path that is too
    // long for the array.
    MountedPartition(const std::string& mount, uint8_t fsType) : CPartition(6), m_fs(fsType) {
        std::snprintf(m_mountPath, sizeof m_mountPath, "%s", mount.c_str());
    }
    bool IsFormatted() override { return true; }
    bool IsFreeSpace() override { return false; }
    uint8_t GetFSType() override { return m_fs; }

private:
    uint8_t m_fs;
};

TEST_F(RwBlkFileTest, FreeSpaceAnswer) {
    SizedFile file;
    file.size = 1000;
    file.free = 123456789;
    auto f = Make();
    // The device borrows this file object, whose size and free space are plain fields, so the
    // expected answers are exact.
    ASSERT_EQ(f->Create("x", &file, CFileRWBlock::kLocalFile, true, false, false, false), 0u);
    uint64_t room = 0;
    size_t returned = 0;
    ASSERT_EQ(f->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, &room, 8, &returned), 0u);
    EXPECT_EQ(room, 123456789u);  // no partition limit
    EXPECT_EQ(returned, 8u);
    // Seven bytes cannot hold the 64-bit answer, and the device says so instead of keeping quiet.
    EXPECT_EQ(f->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, &room, 7, nullptr),
              api::kErrInvalid);
    // An unknown code counts as success here, while the disk device refuses codes it does not
    // know.
    EXPECT_EQ(f->IoControl(600, nullptr, 0, &room, 8, nullptr), 0u);
    // File-layer codes of its own kind pass; a write failure otherwise maps.
    uint8_t b = 0;
    EXPECT_EQ(f->WriteBytes(0, &b, 1, 0), 0xA0001023u);
    // The plain failure says nothing about the cause, so the device reports its general read
    // error.
    EXPECT_EQ(f->ReadBytes(0, &b, 1, 0), api::kErrRead);

    SizedFile onVolume;
    auto v = Make();
    ASSERT_EQ(v->Create("x", &onVolume, CFileRWBlock::kVolumeFile, true, false, false, false), 0u);
    // The same query on a volume file is not supported, so the file kind given to Create decides.
    EXPECT_EQ(v->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, &room, 8, nullptr),
              api::kErrNotSupported);

    // On a FAT16 partition the file cannot grow beyond its limit.
    MountedPartition part(m_dir.path(), kFsFat16);
    auto p = Make();
    ASSERT_EQ(p->Create("limited.bin", &part, nullptr, false, false, false, false), 0u);
    EXPECT_EQ(std::string(p->GetPath()), m_dir / "limited.bin");
    // The FAT16 limit is 2 GiB less one 512-byte sector: 2,147,483,648 - 512 = 0x7FFFFE00.
    EXPECT_EQ(p->GetMaxFileSize(), 0x7FFFFE00u);
    ASSERT_EQ(p->WriteBytes(0, &b, 1, 0), 0u);
    std::unique_ptr<CNAFile> probe(CreateArcFile());
    const uint64_t free = probe->GetMediaFreeSpace(p->GetPath());
    // The limit shows only when the folder has more room than the file may still use; otherwise
    // the free space would be the smaller number. The extra 1 GiB allows for space used up by
    // others in the meantime.
    if (free < 0x7FFFFE00ull + (1ull << 30)) {
        GTEST_SKIP() << "the temporary folder has too little free space to show the limit";
    }
    ASSERT_EQ(p->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, &room, 8, nullptr), 0u);
    // One byte was written above, so the room left is the limit less 1, not the free space of the
    // folder.
    EXPECT_EQ(room, 0x7FFFFE00u - 1);
}

}  // namespace
