// The volume's life on a device: the boot sector and the geometry it gives,
// creating a volume, shutting it down and mounting it again read-write or
// read-only, and what each of those may write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_analyzer.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs_boot.h"

namespace {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::MakeBootSector;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;

// Builds the value from single bytes, so neither alignment nor the host's byte order matters: 43
// 48 4B 50 gives 0x504B4843. Each byte is widened before its shift, because a top byte of 0x80 or
// more shifted as an int would reach the sign bit.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads the whole device into memory, so a larger device makes it dearer. Two equal hashes stand
// for an unchanged image.
uint64_t ImageHash(StartedVolume& v) {
    const std::vector<uint8_t> all = v.ReadBytes(0, v.options.deviceBytes);
    return DoCrc64(all.data(), all.size());
}

// A volume object on the kit's device, with only the boot sector read.
struct Booted {
    // The read-only choice is made before the device is attached and before the boot sector is
    // read, because reading it on a writable volume may already write. Create can answer null, and
    // then the object stays without a volume.
    explicit Booted(StartedVolume& v, bool readOnly = false) {
        fs = CFileSystemRefs::Create(&v.memory, v.services.strings, nullptr, v.services.log);
        if (fs != nullptr) {
            fs->SetReadOnlyMount(readOnly);
            fs->AttachDevice(v.device.get());
        }
    }
    // The volume is given back through Destroy, not delete. A Booted must be declared after its
    // StartedVolume, so that it goes first, while the device and the memory manager still exist.
    ~Booted() {
        if (fs != nullptr) {
            fs->Destroy();
        }
    }
    CFileSystemRefs* fs = nullptr;
};

TEST(MountBoot, GeometryByClusterSize) {
    struct Case {
        uint32_t clusterSize;
        uint8_t shift, containerShift;
        uint32_t pageSize, perPage;
        uint64_t thresholds[3];
        uint64_t highest;
    };
    // Both rows describe the same sizes in bytes: 81920 clusters of 4 KiB and 5120 of 64 KiB are
    // each 320 MiB, and 2^51 and 2^47 clusters both come to 2^63 bytes. A metadata page is 16 KiB,
    // or four clusters, in the first row and one 64 KiB cluster in the second.
    const Case cases[] = {
        {4096, 12, 14, 0x4000, 4, {81920, 0x400000, 0x1000000}, (uint64_t{1} << 51) - 1},
        {65536, 16, 10, 0x10000, 1, {5120, 0x40000, 0x100000}, (uint64_t{1} << 47) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusterSize);
        StartedOptions o;
        o.clusterSize = c.clusterSize;
        // 64 MiB and a little: the volume is the whole 64 MiB.
        o.deviceBytes = (uint64_t{64} << 20) + 3 * 512;
        StartedVolume v(o);
        ASSERT_TRUE(v.ok());
        Booted b(v);
        // InitFromBoot hands out a copy of the boot sector that the caller must free with the
        // volume's memory manager. Other tests pass null because they do not want the copy.
        uint8_t* boot = nullptr;
        ASSERT_EQ(b.fs->InitFromBoot(false, &boot), api::kOk);
        ASSERT_NE(boot, nullptr);
        EXPECT_EQ(std::memcmp(boot, v.ReadBytes(0, 512).data(), 512), 0);
        v.memory.Free(boot);
        EXPECT_EQ(b.fs->GetClusterShift(), c.shift);
        EXPECT_EQ(b.fs->GetClusterSize(), c.clusterSize);
        EXPECT_EQ(b.fs->GetMetadataPageSize(), c.pageSize);
        EXPECT_EQ(b.fs->GetClustersPerMetadataPage(), c.perPage);
        EXPECT_EQ(b.fs->GetContainerShiftOfVolume(), c.containerShift);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(b.fs->GetSizeThresholds()[i], c.thresholds[i]);
        }
        EXPECT_EQ(b.fs->GetHighestCluster(), c.highest);
        // The extra 1536 bytes do not count: 64 MiB gives 16384 clusters of 4 KiB or 1024 of 64
        // KiB.
        EXPECT_EQ(b.fs->GetClusterCount(), (uint64_t{64} << 20) / c.clusterSize);
        EXPECT_EQ(b.fs->GetVolumeSize(), uint64_t{64} << 20);
        EXPECT_EQ(b.fs->GetBytesPerSector(), 512u);
        EXPECT_EQ(b.fs->GetSectorShift(), 9);
        EXPECT_EQ(b.fs->GetSerialNumber(), 0x1234ABCD5678EF01u);
        EXPECT_STREQ(b.fs->GetTypeName(), "Refs3.4");
        EXPECT_EQ(b.fs->GetMajorVersion(), 3);
    }
}

TEST(MountBoot, SectorSizesAndDeviceSize) {
    // The device size is counted in whole volume sectors, rounded up.
    struct Case {
        uint32_t deviceSector;
        uint32_t volumeSector;
        uint64_t deviceBytes;
        uint64_t expected;
    };
    const uint64_t mib64 = uint64_t{64} << 20;
    // In the first row, 64 MiB + 512 bytes is one eighth of a 4096-byte sector too long, so the
    // size goes up to the next whole sector. In the other rows the device is already a multiple of
    // the volume's sector, and the size stays as it is.
    const Case cases[] = {
        {512, 4096, mib64 + 512, mib64 + 4096},
        {512, 512, mib64 + 512, mib64 + 512},
        {4096, 512, mib64 + 4096, mib64 + 4096},
        {4096, 4096, mib64, mib64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceSector) + "/" + std::to_string(c.volumeSector));
        StartedOptions o;
        // A file backing has a path, which lets a second device with another sector size be opened
        // over the same bytes.
        o.backing = Backing::File;
        o.deviceBytes = c.deviceBytes;
        StartedVolume v(o);
        ASSERT_TRUE(v.ok());
        // A device of the asked sector size over the same file.
        testing_dev::FileDevice::Options fo;
        fo.sector = c.deviceSector;
        fo.create = false;
        testing_dev::FileDevice device(v.Path(), fo);
        ASSERT_GE(device.fd, 0);
        // Written through the second device, so that the sector size stated in the boot sector is
        // the case's own and not the one the kit put there.
        const std::vector<uint8_t> boot = MakeBootSector(c.deviceBytes, 4096, c.volumeSector);
        ASSERT_EQ(device.WriteBytes(0, boot.data(), boot.size(), 0), api::kOk);
        CFileSystemRefs* fs =
            CFileSystemRefs::Create(&v.memory, v.services.strings, nullptr, v.services.log);
        ASSERT_NE(fs, nullptr);
        fs->SetReadOnlyMount(true);
        fs->AttachDevice(&device);
        EXPECT_EQ(fs->InitFromBoot(false, nullptr), api::kOk);
        EXPECT_EQ(fs->GetDeviceSize(), c.expected);
        EXPECT_EQ(fs->GetBytesPerSector(), c.volumeSector);
        // The volume was given the address of a local device, so it is destroyed before that
        // device goes out of scope at the end of the round.
        fs->Destroy();
    }
}

TEST(MountBoot, RefusedBootSectors) {
    struct Case {
        const char* name;
        uint32_t clusterSize;
        uint8_t major;
        bool breakSignature;
        Result status;
    };
    // The status tells two situations apart. A sector with the wrong signature or major version is
    // not recognised as this file system, while one that is recognised but has an impossible
    // cluster size is corrupt.
    const Case cases[] = {
        {"8 KiB clusters", 8192, 3, false, api::kNtDiskCorrupt},
        {"version 1", 4096, 1, false, api::kErrNotRecognised},
        {"no signature", 4096, 3, true, api::kErrNotRecognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartedVolume v;
        ASSERT_TRUE(v.ok());
        std::vector<uint8_t> boot = MakeBootSector(v.options.deviceBytes, c.clusterSize);
        auto* b = reinterpret_cast<RefsBoot*>(boot.data());
        b->MajorVersion = c.major;
        if (c.breakSignature) {
            b->Signature[0] = 'X';
        }
        // Computed again after the fields are changed. With the old checksum a refusal could come
        // from the mismatch and would prove nothing about the field under test.
        b->BootCheckSum = b->CheckSum(b->BootSize);
        v.WriteBytes(0, boot.data(), boot.size());
        Booted booted(v);
        // The volume is opened writable, so the unchanged count shows that a refused sector stops
        // the start before its first write.
        const int64_t writes = v.device->writes;
        EXPECT_EQ(booted.fs->InitFromBoot(true, nullptr), c.status);
        EXPECT_EQ(v.device->writes, writes);
    }
}

TEST(MountBoot, NewerLayoutSchemas) {
    struct Case {
        uint8_t minor;
        uint32_t flags;
        uint32_t self, extent, rooted;
        bool newer;
    };
    // In these rows the newer schemas go with two things together: a minor version of at least 3
    // and bit 0x4 in the flags. 0xA lacks that bit, and 0xE has it but does not help minor version
    // 2.
    const Case cases[] = {
        {4, 0xA, 0x110, 0x120, 0x170, false},
        {4, 0xE, 0x180, 0x1A0, 0x190, true},
        {2, 0xE, 0x110, 0x120, 0x170, false},
        {3, 0x4, 0x180, 0x1A0, 0x190, true},
    };
    for (const Case& c : cases) {
        // Makes a distinct label for each row from both inputs: minor version 4 with flags 0xE
        // shows as 414.
        SCOPED_TRACE(int(c.minor) * 100 + int(c.flags));
        StartedVolume v;
        ASSERT_TRUE(v.ok());
        const std::vector<uint8_t> boot =
            MakeBootSector(v.options.deviceBytes, 4096, 512, c.minor, c.flags);
        v.WriteBytes(0, boot.data(), boot.size());
        Booted b(v, true);
        ASSERT_EQ(b.fs->InitFromBoot(false, nullptr), api::kOk);
        EXPECT_EQ(b.fs->GetSelfRootedChildSchema(), c.self);
        EXPECT_EQ(b.fs->GetExtentTableSchema(), c.extent);
        EXPECT_EQ(b.fs->GetRootedChildSchema(), c.rooted);
        EXPECT_EQ(b.fs->HasNewerLayout(), c.newer);
    }
}

TEST(MountBoot, DeviceEndCopy) {
    // The copy in the device's last 512 bytes differs from sector 0: a
    // writable start puts sector 0 there when that place is inside the
    // volume; a read-only start, or a device longer than the volume,
    // leaves it.
    struct Case {
        const char* name;
        uint64_t extra;
        bool readOnly;
        bool repaired;
    };
    // With 4096 extra bytes the last sector starts at 64 MiB + 3584. The volume ends at 64 MiB, so
    // that place does not belong to it and must not be touched even by a writable start.
    const Case cases[] = {
        {"writable", 0, false, true},
        {"read-only", 0, true, false},
        {"past the volume", 4096, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartedOptions o;
        o.deviceBytes = (uint64_t{64} << 20) + c.extra;
        StartedVolume v(o);
        ASSERT_TRUE(v.ok());
        const uint64_t last = o.deviceBytes - 512;
        std::vector<uint8_t> other(512, 0x77);
        v.WriteBytes(last, other.data(), other.size());
        // Counted after the filler is planted, so the one write allowed in the writable case is
        // the repair itself.
        const int64_t writes = v.device->writes;
        Booted b(v, c.readOnly);
        ASSERT_EQ(b.fs->InitFromBoot(false, nullptr), api::kOk);
        const std::vector<uint8_t> now = v.ReadBytes(last, 512);
        EXPECT_EQ(now == v.ReadBytes(0, 512), c.repaired);
        EXPECT_EQ(v.device->writes, writes + (c.repaired ? 1 : 0));
    }
}

// The parameter is the cluster size. The plain tests that share the name MountLife run once, in a
// suite of their own, because the parameterised ones are registered under the Clusters prefix.
class MountLife : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MountLife, CreateShutdownMount) {
    StartedOptions o;
    o.clusterSize = GetParam();
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    EXPECT_TRUE(v.fs->IsStarted());
    EXPECT_TRUE(v.fs->IsRunning());
    EXPECT_FALSE(v.fs->IsMounting());
    const uint32_t signature = CFileSystemRefs::CalculateVolumeSignature(o.guid);
    EXPECT_EQ(v.fs->GetVolumeSignature(), signature);
    // Both checkpoint locations are noted while the first object is up, to be compared with what a
    // later object reads from the superblocks.
    const uint64_t c1 = v.fs->GetCheckpointLocationCluster(0);
    const uint64_t c2 = v.fs->GetCheckpointLocationCluster(1);
    ASSERT_EQ(v.Shutdown(), api::kOk);

    // A new object on the device finds the superblocks and the record the
    // final checkpoint wrote, for the same volume.
    {
        // The stages of a start are run singly here: boot sector, superblocks, record, then latest
        // checkpoint. The object is read-only, so that looking at the volume cannot change the
        // image hashed afterwards.
        Booted b(v, true);
        ASSERT_EQ(b.fs->InitFromBoot(false, nullptr), api::kOk);
        ASSERT_EQ(b.fs->ReadSuperBlock(b.fs->GetVolumeContext()), api::kOk);
        EXPECT_EQ(b.fs->GetVolumeSignature(), signature);
        EXPECT_EQ(b.fs->GetCheckpointLocationCluster(0), c1);
        EXPECT_EQ(b.fs->GetCheckpointLocationCluster(1), c2);
        ASSERT_EQ(b.fs->PrepareCheckpointRecord(), api::kOk);
        ASSERT_EQ(b.fs->ReadLatestCheckpoint(b.fs->GetVolumeContext()), api::kOk)
            << v.services.Lines();
        EXPECT_EQ(Le32(b.fs->GetCheckpointRecord()), 0x504B4843u);  // "CHKP"
        EXPECT_GE(Le32(b.fs->GetCheckpointRecord() + 0x90), 13u);
    }

    // A read-only start writes nothing, and neither does its shutdown.
    const uint64_t hash = ImageHash(v);
    // The counters and the hash complement each other: a write that puts back the same bytes
    // changes no hash, but it does raise the count.
    const int64_t writes = v.device->writes;
    const int64_t flushes = v.device->flushes;
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_TRUE(v.fs->WritesForbidden());
    EXPECT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(v.device->writes, writes);
    EXPECT_EQ(v.device->flushes, flushes);
    EXPECT_EQ(ImageHash(v), hash);
}

// Applies to all TEST_P cases of MountLife, including those further down, since gtest expands them
// only after the whole program has registered its tests.
INSTANTIATE_TEST_SUITE_P(Clusters, MountLife, ::testing::Values(4096u, 65536u));

TEST(MountLife, ShutdownAnswersTheFinalCheckpointsFailure) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    // Every write from here on fails.
    v.device->allowed = v.device->writes;
    // The last checkpoint is what makes the volume's final state durable, so a shutdown that hides
    // its failure would pass lost changes off as saved. Which status comes back is left open.
    const Result status = v.Shutdown();
    EXPECT_NE(status, api::kOk);
}

TEST(MountLife, CreateOnReadOnlyIsRefused) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    v.device->readOnly = true;
    // The device is new and its count is still zero afterwards, so the refusal comes before the
    // first write and not from a write that failed.
    EXPECT_EQ(v.Create(), api::kErrReadOnly);
    EXPECT_EQ(v.device->writes, 0);
}

}  // namespace

namespace {

TEST_P(MountLife, MountAgainReadWrite) {
    StartedOptions o;
    o.clusterSize = GetParam();
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.fs->GetVolumeSignature(), CFileSystemRefs::CalculateVolumeSignature(o.guid));
    // The up-case table comes back from its rows.
    ASSERT_EQ(v.fs->GetUpcaseCount(), 0x10000u);
    EXPECT_EQ(v.fs->GetUpcase()['q'], 'Q');
    EXPECT_NE(v.fs->GetVolumeOptions() & 0x20000u, 0u);
    // A writable mount runs the volume analyzer; a read-only one does not.
    EXPECT_NE(v.fs->GetVolumeAnalyzer(), nullptr);
    // A volume is shut down before the kit mounts it again, and the second mount then shows the
    // read-only side of the same rule.
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.fs->GetVolumeAnalyzer(), nullptr);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace

namespace {

TEST(MountLife, WritesStayInsideTheVolume) {
    // A device 1 MiB longer than its volume: creating, shutting down and
    // mounting again write nothing past the volume's last byte.
    StartedOptions o;
    o.deviceBytes = (uint64_t{193} << 20);
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    const uint64_t volumeBytes = v.fs->GetVolumeBytes();
    // Of the device's 193 MiB the volume takes 192, so the last MiB lies outside it and stray
    // writes have somewhere to show.
    EXPECT_EQ(volumeBytes, uint64_t{192} << 20);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    // Without recorded writes the loop below would pass having checked nothing.
    ASSERT_FALSE(v.device->spans.empty());
    for (const auto& [offset, length] : v.device->spans) {
        // The end of a span is exclusive, so a write that finishes exactly at the volume's size is
        // still inside.
        EXPECT_LE(offset + length, volumeBytes) << offset;
    }
}

TEST(MountLife, FailedStartLeavesNothingBehind) {
    // Out of memory at every step of a create and of a mount: the start
    // answers a status (never success with a part missing) and the volume
    // object goes without leaks.
    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "create" : "mount");
        StartedVolume v;
        ASSERT_TRUE(v.ok());
        // The mount case needs a finished volume, made before memory is limited. Its attempts are
        // read-only, so a failed one leaves the image as it was for the next.
        if (!create) {
            ASSERT_EQ(v.Create(), api::kOk);
            ASSERT_EQ(v.Shutdown(), api::kOk);
        }
        int64_t failures = 0;
        bool started = false;
        // The allowance grows by 29 each time, 0, 29, 58 and so on, so failures strike at ever
        // later points until a start gets all it needs. The cap of 20000 ends the loop if that
        // never happens.
        for (int64_t allow = 0; allow < 20000 && !started; allow += 29) {
            v.memory.allow = allow;
            const Result status = create ? v.Create() : v.Mount(true);
            // The limit is lifted before the volume is dropped, so the clean-up after a failed
            // start does not run under the shortage as well.
            v.memory.allow = -1;
            started = status == api::kOk;
            failures += started ? 0 : 1;
            v.Drop();
        }
        // The first round allows nothing, so at least one failure is expected. A count of zero
        // would mean that the limit has no effect.
        EXPECT_GT(failures, 0);
        EXPECT_TRUE(started);
    }
}

}  // namespace

namespace {

TEST(MountLife, FileBackedVolumeComesBack) {
    // The kit's file backing: the same life over a sparse image file.
    StartedOptions o;
    o.backing = Backing::File;
    o.clusterSize = 65536;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_FALSE(v.Path().empty());
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    // 6144 clusters of 64 KiB are 384 MiB.
    EXPECT_EQ(v.fs->GetClusterCount(), 6144u);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace

namespace {

// The global reserves: a new volume sets the second one aside with what
// the creator asks (in whole pages, at most twice the log's length in
// sectors) and stores both sizes in the global allocator's summary; a
// mount keeps what is stored and starts with empty reserves.
TEST_P(MountLife, GlobalReservesOfACreateAndAMount) {
    StartedOptions o;
    o.clusterSize = GetParam();
    o.deviceBytes = uint64_t{1} << 30;
    o.backing = Backing::File;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    // Copies the first 16 bytes of the summary's rest into two 64-bit words. memcpy is used so
    // that the bytes need no particular alignment or type.
    const auto stored = [](CFileSystemRefs* fs) {
        std::vector<uint64_t> words(2);
        std::memcpy(words.data(), fs->GetGlobalAllocator()->Summary().Rest, 16);
        return words;
    };
    // Worked out by the kit from the cluster size, so the same expectations serve both parameters.
    const uint64_t asked = refs3_test::CreateReservationClusters(GetParam());
    {
        const SmsVolumeReservations& r = v.fs->Reservations();
        EXPECT_EQ(r.SecondTarget, asked);
        EXPECT_EQ(r.SecondHeld, asked);
        EXPECT_EQ(r.FirstTarget, 0u);
        EXPECT_EQ(r.FirstHeld, 0u);
        EXPECT_EQ(stored(v.fs), (std::vector<uint64_t>{asked, 0}));
        // The reserve is not reported as free space.
        CmsAllocatorBase* global = v.fs->GetGlobalAllocator();
        // The reserve is added on the left and not subtracted on the right, where an unsigned
        // difference could wrap. With 1000 clusters free, 100 reserved and 300 asked, at most 600
        // may be reported.
        EXPECT_LE(v.fs->GetReportedFreeClusters() + asked,
                  global->GetFreeClusterCount() - global->ReservedClusterCount());
        EXPECT_EQ(v.fs->GetVolumeOptions() & 0x40000000u, 0u);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk);
    // The read-write round comes first, so the read-only one sees the volume after another mount
    // and shutdown. The stored sizes have to survive that as well.
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        const int64_t writes = v.device->writes;
        ASSERT_EQ(v.Mount(readOnly), api::kOk) << v.services.Lines();
        const SmsVolumeReservations& r = v.fs->Reservations();
        // The target and the amount held start at zero although the stored size does not. Reading
        // the summary back must not set the reserve aside again.
        EXPECT_EQ(r.SecondTarget, 0u);
        EXPECT_EQ(r.SecondHeld, 0u);
        EXPECT_EQ(r.FirstHeld, 0u);
        EXPECT_EQ(r.ByOperations, 0u);
        // Stored at creation, read back from the allocator's table.
        EXPECT_EQ(stored(v.fs), (std::vector<uint64_t>{asked, 0}));
        EXPECT_EQ(v.fs->GetVolumeOptions() & 0x40000000u, 0u);
        ASSERT_EQ(v.Shutdown(), api::kOk);
        // A writable mount and its shutdown may write, so only the read-only round is held to an
        // unchanged count.
        if (readOnly) {
            EXPECT_EQ(v.device->writes, writes);
        }
    }
}

// The analyzer of a writable mount is the global allocator's: regions the
// allocator writes back are filed in the analyzer's fill bands.
TEST_P(MountLife, TheAnalyzerFollowsTheGlobalAllocator) {
    StartedOptions o;
    o.clusterSize = GetParam();
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    EXPECT_EQ(v.fs->GetGlobalAllocator()->GetVolumeAnalyzer(), nullptr);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    EXPECT_EQ(v.fs->GetGlobalAllocator()->GetVolumeAnalyzer(), nullptr);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk);
    CmsVolumeAnalyzer* analyzer = v.fs->GetVolumeAnalyzer();
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(v.fs->GetGlobalAllocator()->GetVolumeAnalyzer(), analyzer);
    // Counts the marked pairs of slot and band over the whole analyzer. The test asks whether
    // anything was filed, not where.
    const auto filed = [&] {
        uint32_t n = 0;
        for (uint64_t slot = 0; slot < analyzer->GetSlotCount(); ++slot) {
            for (uint32_t band = 0; band < kRefs3FillBands; ++band) {
                n += analyzer->SlotInBand(slot, band) ? 1 : 0;
            }
        }
        return n;
    };
    // The baseline: the mount alone files nothing, so whatever is counted later comes from the
    // allocation below.
    EXPECT_EQ(filed(), 0u);
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    uint64_t hint = 0;
    ASSERT_EQ(
        v.fs->GetGlobalAllocator()->AllocateLcns(v.ctx, runs, RANGE{0, 8}, 0, TierMediaAny, &hint),
        api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    // Allocation and commit come first, and the checkpoint then writes the allocator's changed
    // regions back, which is when the analyzer hears of them. Counting before this call would be
    // too early.
    ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
    EXPECT_GT(filed(), 0u);
    // Container moves stop with the tiered option.
    v.fs->SetVolumeOptions(kRefs3OptionTiered);
    // The flag and the option are both set by hand, so that the change below has something to
    // clear.
    analyzer->SetStateFlags(kRefs3AnalyzerMoves);
    v.fs->ChangeVolumeOptionDynamically(v.ctx, kRefs3OptionTiered, false);
    EXPECT_EQ(v.fs->GetVolumeOptions() & kRefs3OptionTiered, 0u);
    EXPECT_EQ(analyzer->GetStateFlags() & kRefs3AnalyzerMoves, 0u);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace

namespace {

// The script schema: 64-bit keys, the volume's page size.
const SmsSchemaAndProperty* KeyedSchema() {
    // Built once, on the first call, and kept for the life of the program. The pointer returned
    // therefore stays valid for any volume that registers it.
    static const refs3_test::SchemaRecord record = [] {
        refs3_test::SchemaRecord r = refs3_test::MakeSchema(refs3_test::TableOptions());
        r.Def()->PageSize = kRefs3SchemaPageSizeDefault;
        return r;
    }();
    return record.Get();
}

// Table 0x2000 of the volume, made or opened.
Result OpenKeyedTable(StartedVolume& v, bool open, CmsBPlusTable** table) {
    CmsSchemaTable* schemas = v.fs->GetSchemaTable();
    // Registered only when the volume's schema table does not have it, so this function serves a
    // fresh volume and one mounted again alike.
    if (schemas->Find(0x1F4) == nullptr) {
        const Result st = schemas->RegisterSchema(v.ctx, 0x1F4, KeyedSchema());
        if (st != api::kOk) {
            return st;
        }
    }
    const Result st = v.fs->CreateDurableTableObject(table, v.ctx, 0x2000, 0x1F4, open, false);
    // Commits only if the table was made or opened. On failure the status goes back and the
    // transaction is left to the caller, and on success the caller has a table to release.
    return st == api::kOk ? v.ctx->Commit() : st;
}

// Empties the map given, then walks the table forward from key zero and copies its rows. Running
// out of rows is the normal end and is answered as success.
Result DumpKeyedTable(CmsTrCtx* ctx, CmsBPlusTable* table, std::map<uint64_t, std::string>* out) {
    out->clear();
    CmsMatchAllCursor* cursor = nullptr;
    Result st = ctx->PopCursor(&cursor);
    if (st != api::kOk) {
        return st;
    }
    uint64_t zero = 0;
    const CmsRow start(&zero, 8, nullptr, 0);
    cursor->ReInit(table, &start);
    CmsRowWithBuffer row(ctx->MemoryManager());
    // The first call reads the row at the start position, and the later ones carry the step flag
    // to move on. With the flag on the first call too, the first row could be passed over. The
    // bound ends a walk that would otherwise go round forever.
    for (uint32_t i = 0; i < 100000; ++i) {
        st = table->Enumerate(
            ctx, cursor, i == 0 ? kRefs3EnumForward : kRefs3EnumForward | kRefs3EnumStep, &row, 0);
        if (st != api::kOk) {
            break;
        }
        uint64_t key = 0;
        // Copies 8 bytes at most into a key already set to zero, so neither a shorter nor a longer
        // key is read or written out of bounds.
        std::memcpy(&key, row.Row.Key.Data, row.Row.Key.Length < 8 ? row.Row.Key.Length : 8);
        (*out)[key] =
            std::string(reinterpret_cast<const char*>(row.Row.Value), row.Row.ValueLength);
    }
    // Errors inside the loop break out instead of returning, so that the cursor always goes back
    // to the context it came from.
    ctx->PushCursor(cursor);
    return st == api::kNtNoMoreMatches || st == api::kNtNotFound ? api::kOk : st;
}

// Pages that copy on write replaces are discarded on the device once the
// checkpoint after their release is durable, and only those: a device
// that loses what it discards (zeros here) keeps every row. Neither a
// start nor the dismount's checkpoints discard, nor a read-only volume.
TEST_P(MountLife, ReplacedPagesAreTrimmedAndOnlyThose) {
    StartedOptions o;
    o.clusterSize = GetParam();
    o.backing = Backing::File;
    StartedVolume v(o);
    ASSERT_TRUE(v.ok());
    // Switched on before the volume is created, so the empty list after the mount covers the
    // create, its shutdown and the new start.
    v.file->supportsDiscard = true;
    ASSERT_EQ(v.Create(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    EXPECT_TRUE(v.file->discards.empty());

    CmsBPlusTable* table = nullptr;
    ASSERT_EQ(OpenKeyedTable(v, false, &table), api::kOk) << v.services.Lines();
    std::map<uint64_t, std::string> model;
    // Counts the discards already turned to zeros. Each is wiped once, right after its checkpoint:
    // wiping it again in a later round could destroy a page that has since been put in the same
    // clusters.
    size_t seen = 0;
    const uint64_t volumeBytes = v.fs->GetVolumeBytes();
    for (uint32_t round = 0; round < 6; ++round) {
        // The step goes 1, 2, 3 and round again, so a round rewrites all 300 keys, every second or
        // every third. Pages thus hold a mix of old and new rows.
        for (uint64_t k = 1; k <= 300; k += 1 + round % 3) {
            // The letter depends on key and round: key 1 gets 'b' in round 0 and 'c' in round 1. A
            // row read from a page that was replaced would show the wrong letter.
            std::string value(40, char('a' + (k + round) % 26));
            const CmsRow row(&k, 8, value.data(), uint32_t(value.size()));
            Result st = table->AddToIndex(v.ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
            if (st == kNtRowExists) {
                st = table->UpdateInIndex(v.ctx, &row);
            }
            ASSERT_EQ(st, api::kOk) << k;
            model[k] = value;
        }
        // The order matters: the rows are committed, the tree update is committed, and only the
        // checkpoint then makes the release of the replaced pages durable. The discards examined
        // below follow from it.
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        ASSERT_EQ(table->UpdateTree(v.ctx, nullptr, 3, nullptr, nullptr), api::kOk);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
        ASSERT_EQ(v.fs->Checkpoint(v.ctx, kRefs3CkptWriteRecord, nullptr, 0, nullptr), api::kOk);
        // What was discarded is gone from the device.
        for (; seen < v.file->discards.size(); ++seen) {
            const auto& d = v.file->discards[seen];
            ASSERT_EQ(d.offset % o.clusterSize, 0u);
            ASSERT_EQ(d.length % o.clusterSize, 0u);
            ASSERT_LE(d.offset + d.length, volumeBytes);
            // Overwriting with zeros plays a device that really forgets what it discards. A page
            // still in use would be lost here and missed when the rows are read.
            const std::vector<uint8_t> zeros(size_t(d.length), 0);
            v.WriteBytes(d.offset, zeros.data(), d.length);
        }
    }
    // Proves that discards took place, since the loop above would pass with none.
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(v.fs->TrimState().QueueCount, 0u);
    // This dump may still be served from pages in memory. The one after the next mount shows what
    // the device itself kept.
    std::map<uint64_t, std::string> rows;
    ASSERT_EQ(DumpKeyedTable(v.ctx, table, &rows), api::kOk);
    EXPECT_EQ(rows, model);
    // The table is released before the shutdown, while the volume it belongs to is still up.
    table->Release();
    ASSERT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(v.file->discards.size(), seen);

    // A new start reads every row back from the device.
    ASSERT_EQ(v.Mount(), api::kOk) << v.services.Lines();
    ASSERT_EQ(OpenKeyedTable(v, true, &table), api::kOk) << v.services.Lines();
    ASSERT_EQ(DumpKeyedTable(v.ctx, table, &rows), api::kOk);
    EXPECT_EQ(rows, model);
    table->Release();
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(true), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(v.file->discards.size(), seen);
}

}  // namespace
