// The volume's life on a device: the boot sector and the geometry it gives,
// creating a volume, shutting it down and mounting it again read-write or
// read-only, and what each of those may write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs_boot.h"

namespace {

using namespace VOZD;
using refs3_test::Backing;
using refs3_test::MakeBootSector;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

uint64_t ImageHash(StartedVolume& v) {
    const std::vector<uint8_t> all = v.ReadBytes(0, v.options.deviceBytes);
    return DoCrc64(all.data(), all.size());
}

// A volume object on the kit's device, with only the boot sector read.
struct Booted {
    explicit Booted(StartedVolume& v, bool readOnly = false) {
        fs = CFileSystemRefs::Create(&v.memory, v.services.strings, nullptr, v.services.log);
        if (fs != nullptr) {
            fs->SetReadOnlyMount(readOnly);
            fs->AttachDevice(v.device.get());
        }
    }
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
    const Case cases[] = {
        {512, 4096, mib64 + 512, mib64 + 4096},
        {512, 512, mib64 + 512, mib64 + 512},
        {4096, 512, mib64 + 4096, mib64 + 4096},
        {4096, 4096, mib64, mib64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceSector) + "/" + std::to_string(c.volumeSector));
        StartedOptions o;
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
        b->BootCheckSum = b->CheckSum(b->BootSize);
        v.WriteBytes(0, boot.data(), boot.size());
        Booted booted(v);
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
    const Case cases[] = {
        {4, 0xA, 0x110, 0x120, 0x170, false},
        {4, 0xE, 0x180, 0x1A0, 0x190, true},
        {2, 0xE, 0x110, 0x120, 0x170, false},
        {3, 0x4, 0x180, 0x1A0, 0x190, true},
    };
    for (const Case& c : cases) {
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
        const int64_t writes = v.device->writes;
        Booted b(v, c.readOnly);
        ASSERT_EQ(b.fs->InitFromBoot(false, nullptr), api::kOk);
        const std::vector<uint8_t> now = v.ReadBytes(last, 512);
        EXPECT_EQ(now == v.ReadBytes(0, 512), c.repaired);
        EXPECT_EQ(v.device->writes, writes + (c.repaired ? 1 : 0));
    }
}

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
    const uint64_t c1 = v.fs->GetCheckpointLocationCluster(0);
    const uint64_t c2 = v.fs->GetCheckpointLocationCluster(1);
    ASSERT_EQ(v.Shutdown(), api::kOk);

    // A new object on the device finds the superblocks and the record the
    // final checkpoint wrote, for the same volume.
    {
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
    const int64_t writes = v.device->writes;
    const int64_t flushes = v.device->flushes;
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_TRUE(v.fs->WritesForbidden());
    EXPECT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(v.device->writes, writes);
    EXPECT_EQ(v.device->flushes, flushes);
    EXPECT_EQ(ImageHash(v), hash);
}

INSTANTIATE_TEST_SUITE_P(Clusters, MountLife, ::testing::Values(4096u, 65536u));

TEST(MountLife, ShutdownAnswersTheFinalCheckpointsFailure) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk);
    // Every write from here on fails.
    v.device->allowed = v.device->writes;
    const Result status = v.Shutdown();
    EXPECT_NE(status, api::kOk);
}

TEST(MountLife, CreateOnReadOnlyIsRefused) {
    StartedVolume v;
    ASSERT_TRUE(v.ok());
    v.device->readOnly = true;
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
    EXPECT_EQ(volumeBytes, uint64_t{192} << 20);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_EQ(v.Mount(), api::kOk);
    ASSERT_EQ(v.Shutdown(), api::kOk);
    ASSERT_FALSE(v.device->spans.empty());
    for (const auto& [offset, length] : v.device->spans) {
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
        if (!create) {
            ASSERT_EQ(v.Create(), api::kOk);
            ASSERT_EQ(v.Shutdown(), api::kOk);
        }
        int64_t failures = 0;
        bool started = false;
        for (int64_t allow = 0; allow < 20000 && !started; allow += 29) {
            v.memory.allow = allow;
            const Result status = create ? v.Create() : v.Mount(true);
            v.memory.allow = -1;
            started = status == api::kOk;
            failures += started ? 0 : 1;
            v.Drop();
        }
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
    EXPECT_EQ(v.fs->GetClusterCount(), 3072u);
    ASSERT_EQ(v.Shutdown(), api::kOk);
}

}  // namespace
