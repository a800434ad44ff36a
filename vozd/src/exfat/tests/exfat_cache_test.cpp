// The block cache, FAT chains, allocation and transfers over mkfs.exfat
// images, on a volume object whose geometry comes from the image's boot
// sector (no mount: the directory code is not needed).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"

namespace {

using namespace exfat_test;
using VOZD::CFileSystemExFat;
using Runs = VOZD::CRunMapperT<uint32_t>;

constexpr uint64_t kMiB = 1024 * 1024;

// A file device that records each write's flags and whether it had data.
struct RecordingDevice : testing_dev::FileDevice {
    struct Write {
        uint64_t offset;
        size_t length;
        uint32_t flags;
        bool data;
    };
    using FileDevice::FileDevice;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        log.push_back({offset, length, flags, buffer != nullptr});
        return FileDevice::WriteBytes(offset, buffer, length, flags);
    }
    std::vector<Write> log;
};

// Reaches the protected device setter of the framework's volume base.
struct DeviceSetter : CFileSystemExFat {
    static void Set(CFileSystemExFat* fs, api::IDeviceRWBlock** devices, uint64_t flags) {
        (fs->*(&DeviceSetter::SetDevices))(devices, 1, flags);
    }
};

// The FAT's byte offset in an image's bytes.
uint64_t FatByteOffset(const std::string& image) {
    VOZD::exFATBoot b;
    std::memcpy(&b, image.data(), 512);
    return uint64_t(b.FatOffset) << b.BytesPerSectorShift;
}

uint32_t Le32(const std::string& s, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The volume object over an image: geometry from its boot sector, the
// cluster bitmap from its bitmap entry.
class CacheVolume {
public:
    explicit CacheVolume(const std::string& image, uint64_t mountFlags = 0)
        : services(false), device(image, false) {
        fs = CFileSystemExFat::New(services.mm, services.strings, nullptr, services.log);
        devices[0] = &device;
        DeviceSetter::Set(fs, devices, mountFlags);
        const std::string data = ReadFile(image);
        std::memcpy(&boot, data.data(), 512);
        fs->SaveBootInMembers(&boot);
        fs->SetupBlocks();
        fs->m_state |= CFileSystemExFat::kMainBootValid;
        // The bitmap entry of the root's first cluster.
        const uint64_t root = fs->ClusterOffset(fs->m_rootCluster);
        for (uint32_t at = 0; at < fs->m_clusterSize; at += 32) {
            if (uint8_t(data[root + at]) == VOZD::kExFatEntryBitmap) {
                bitmapCluster = Le32(data, root + at + 20);
                uint64_t length;
                std::memcpy(&length, data.data() + root + at + 24, 8);
                bitmapBytes = length;
                break;
            }
        }
        // Freed by the volume's close as a run map built in its manager's memory.
        void* memory = services.mm->Malloc(sizeof(Runs), 0);
        fs->m_bitmapRuns = ::new (memory) Runs(services.mm, Runs::kNoLimit);
        EXPECT_EQ(fs->LoadRun(bitmapCluster,
                              uint32_t((bitmapBytes + fs->m_clusterSize - 1) / fs->m_clusterSize),
                              fs->m_bitmapRuns, nullptr),
                  api::kOk);
        fs->m_bitmap = api::MemNew<VOZD::CWndBitmap>(services.mm, services.mm, nullptr);
        static const api::bitmap_operations ops = {VOZD::exFatRwBitmapRead,
                                                   VOZD::exFatRwBitmapWrite};
        EXPECT_EQ(fs->m_bitmap->Init(fs->m_clusterCount, fs->m_blockSize, &ops, fs), 0);
        device.log.clear();
        device.writes = 0;
    }
    ~CacheVolume() { fs->Destroy(); }

    // A run map owned by the services' manager.
    std::unique_ptr<Runs> Map() { return std::make_unique<Runs>(services.mm, Runs::kNoLimit); }
    // The first free cluster of the heap.
    uint32_t FirstFree() { return uint32_t(fs->m_bitmap->GetFirstFree() + 2); }
    uint64_t FatAt(uint32_t cluster) const { return fs->m_fatStart + 4ull * cluster; }

    testing_services::EngineServices services;
    RecordingDevice device;
    api::IDeviceRWBlock* devices[1] = {};
    CFileSystemExFat* fs = nullptr;
    VOZD::exFATBoot boot{};
    uint32_t bitmapCluster = 0;
    uint64_t bitmapBytes = 0;
};

// A fresh 32 MiB image with 4 KiB clusters.
class ExFatCache : public ::testing::Test {
public:
    void SetUp() override {
        if (!plat::testing::MissingTool({"mkfs.exfat"}).empty()) {
            ORV_REQUIRE_TOOL("mkfs.exfat");
        }
        image = MakeImage(tmp, "a.img", 32 * kMiB, "-c 4K");
        ASSERT_FALSE(image.empty());
    }
    // Puts raw FAT entries into the image before a volume is made.
    void PokeFat(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
        std::string data = ReadFile(image);
        for (const auto& [index, value] : entries)
            std::memcpy(data.data() + FatByteOffset(data) + 4 * index, &value, 4);
        ASSERT_TRUE(WriteFile(image, data));
    }
    static bool DirtyOnDisk(const std::string& image) {
        return (uint8_t(ReadFile(image)[106]) & VOZD::kExFatVolumeDirty) != 0;
    }

    TempDir tmp;
    std::string image;
};

TEST_F(ExFatCache, FatEntriesRoundTripThroughTheCache) {
    uint32_t a;
    {
        CacheVolume v(image);
        a = v.FirstFree();
        uint32_t value = 0;
        // mkfs.exfat's root is one cluster.
        EXPECT_EQ(v.fs->GetFAT(v.fs->m_rootCluster, &value, nullptr), api::kOk);
        EXPECT_EQ(value, 0xFFFFFFFFu);
        // Unchanged blocks are not kept without a hint.
        EXPECT_EQ(v.fs->m_fatCache.count, 0u);
        uint32_t old = 1;
        EXPECT_EQ(v.fs->SetFAT(a, a + 7, &old), api::kOk);
        EXPECT_EQ(old, 0u);
        EXPECT_EQ(v.fs->SetFAT(a + 7, 0xFFFFFFFF, nullptr), api::kOk);
        EXPECT_EQ(v.fs->SetFAT(a, a, nullptr), api::kErrInvalid);
        EXPECT_EQ(v.fs->GetFAT(a, &value, nullptr), api::kOk);
        EXPECT_EQ(value, a + 7);
        // Changed entries live in the cache until the flush.
        EXPECT_EQ(v.device.writes, 0u);
        EXPECT_EQ(v.fs->m_fatCache.count, 1u);
        EXPECT_EQ(v.fs->FlushFsMeta(), api::kOk);
        EXPECT_EQ(v.device.writes, 1u);
        EXPECT_EQ(v.device.flushes, 1u);
        EXPECT_EQ(v.fs->m_fatCache.count, 0u);
        EXPECT_TRUE(v.services.Logged("Write FAT"));
        // Past the heap's last cluster.
        EXPECT_EQ(v.fs->GetFAT(v.fs->m_clusterCount + 2, &value, nullptr), api::kErrInvalid);
        EXPECT_TRUE(v.services.Logged("GetFAT out of range"));
        EXPECT_EQ(v.fs->SetFAT(v.fs->m_clusterCount + 2, 5, nullptr), api::kErrInvalid);
    }
    const std::string data = ReadFile(image);
    CacheVolume v(image);
    EXPECT_EQ(Le32(data, v.FatAt(a)), a + 7);
    EXPECT_EQ(Le32(data, v.FatAt(a + 7)), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(data, v.FatAt(v.fs->m_rootCluster)), 0xFFFFFFFFu);
}

TEST_F(ExFatCache, FragmentedChainLoadsAsRuns) {
    uint32_t a;
    {
        CacheVolume v(image);
        a = v.FirstFree() + 10;
    }
    const uint32_t b = a + 20;
    PokeFat({{a, a + 1}, {a + 1, b}, {b, b + 1}, {b + 1, b + 2}, {b + 2, 0xFFFFFFFF}});
    CacheVolume v(image);
    auto map = v.Map();
    uint32_t loaded = 0;
    ASSERT_EQ(v.fs->LoadRun(a, 0xFFFFFFFF, map.get(), &loaded), api::kOk);
    EXPECT_EQ(loaded, 5u);
    ASSERT_EQ(map->Count(), 2u);
    uint32_t virt, phys, length;
    map->GetEntry(0, &virt, &phys, &length);
    EXPECT_EQ(std::make_tuple(virt, phys, length), std::make_tuple(0u, a, 2u));
    map->GetEntry(1, &virt, &phys, &length);
    EXPECT_EQ(std::make_tuple(virt, phys, length), std::make_tuple(2u, b, 3u));
    // The hint's block was let go at the end.
    EXPECT_EQ(v.fs->m_fatCache.count, 0u);

    // A count within the chain stops early.
    auto part = v.Map();
    EXPECT_EQ(v.fs->LoadRun(a, 3, part.get(), &loaded), api::kOk);
    EXPECT_EQ(loaded, 3u);
    uint32_t count = 0, last = 0;
    EXPECT_EQ(v.fs->QueryLengthOfChain(a, 0xFFFFFFFF, &count, &last), api::kOk);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(last, b + 2);
    EXPECT_EQ(v.fs->QueryLengthOfChain(a, 2, &count, &last), api::kOk);
    EXPECT_EQ(std::make_pair(count, last), std::make_pair(2u, a + 1));
    EXPECT_FALSE(DirtyOnDisk(image));

    // A stream of that size through LoadRuns, and a NoFatChain one.
    VOZD::exFatDirEntry stream{};
    stream.EntryType = VOZD::kExFatEntryStream;
    stream.stream.GeneralSecondaryFlags = VOZD::kExFatAllocationPossible;
    stream.stream.FirstCluster = a;
    stream.stream.DataLength = 4 * 4096 + 1;
    auto viaEntry = v.Map();
    EXPECT_EQ(v.fs->LoadRuns(&stream, viaEntry.get()), api::kOk);
    EXPECT_TRUE(viaEntry->IsEquivalent(*map));
    stream.stream.GeneralSecondaryFlags |= VOZD::kExFatNoFatChain;
    auto contiguous = v.Map();
    EXPECT_EQ(v.fs->LoadRuns(&stream, contiguous.get()), api::kOk);
    ASSERT_EQ(contiguous->Count(), 1u);
    contiguous->GetEntry(0, &virt, &phys, &length);
    EXPECT_EQ(std::make_tuple(virt, phys, length), std::make_tuple(0u, a, 5u));

    // Asking for more than the chain holds: broken, and the volume is dirty.
    auto longer = v.Map();
    EXPECT_EQ(v.fs->LoadRun(a, 6, longer.get(), &loaded), api::kErrInconsistent);
    EXPECT_EQ(loaded, 5u);
    EXPECT_TRUE(DirtyOnDisk(image));
    EXPECT_TRUE(v.services.Logged("Mark fs dirty"));
}

TEST_F(ExFatCache, BrokenChainsMarkTheVolumeDirty) {
    uint32_t a, n;
    {
        CacheVolume v(image);
        a = v.FirstFree() + 40;
        n = v.fs->m_clusterCount;
    }
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> fat;
    };
    const Case cases[] = {
        {"self loop", {{a, a}}},
        {"loop of three", {{a, a + 1}, {a + 1, a + 2}, {a + 2, a}}},
        {"points past the heap", {{a, a + 1}, {a + 1, n + 2}}},
        {"points at cluster 1", {{a, 1}}},
        {"free entry inside", {{a, a + 1}, {a + 1, 0}}},
    };
    const std::string clean = ReadFile(image);
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(image, clean));
        std::string data = clean;
        for (const auto& [index, value] : c.fat)
            std::memcpy(data.data() + FatByteOffset(clean) + 4 * index, &value, 4);
        ASSERT_TRUE(WriteFile(image, data));
        CacheVolume v(image);
        auto map = v.Map();
        EXPECT_EQ(v.fs->LoadRun(a, 0xFFFFFFFF, map.get(), nullptr), api::kErrInconsistent)
            << c.name;
        EXPECT_TRUE(DirtyOnDisk(image)) << c.name;
        EXPECT_NE(v.fs->m_state & CFileSystemExFat::kDirty, 0u) << c.name;
        uint32_t count = 0;
        EXPECT_EQ(v.fs->QueryLengthOfChain(a, 0xFFFFFFFF, &count, nullptr), api::kErrInconsistent)
            << c.name;
        // Nothing of the walk stays cached.
        EXPECT_EQ(v.fs->m_fatCache.count, 0u) << c.name;
    }
}

TEST_F(ExFatCache, AllocationFollowsTheHintAndSplitsWhenItMust) {
    CacheVolume v(image);
    VOZD::CWndBitmap* bitmap = v.fs->m_bitmap;
    const uint32_t free0 = v.FirstFree();
    // No hint: the first free clusters.
    auto map = v.Map();
    uint32_t first = 0;
    ASSERT_EQ(v.fs->AllocateClusters(0, 0, 3, 0, map.get(), &first), api::kOk);
    EXPECT_EQ(first, free0);
    EXPECT_TRUE(bitmap->IsUsed(free0 - 2, 3));
    // A hint is where the search starts.
    auto grown = v.Map();
    ASSERT_EQ(v.fs->AllocateClusters(0, free0 + 100, 2, 0, grown.get(), &first), api::kOk);
    EXPECT_EQ(first, free0 + 100);
    EXPECT_TRUE(v.services.Logged("Allocated ["));

    // Free space of 2 + 1 clusters only.
    const uint64_t bits = v.fs->m_clusterCount;
    ASSERT_EQ(bitmap->MarkAsUsed(0, bits), 0);
    ASSERT_EQ(bitmap->MarkAsFree(500, 2), 0);
    ASSERT_EQ(bitmap->MarkAsFree(900, 1), 0);
    auto split = v.Map();
    ASSERT_EQ(v.fs->AllocateClusters(0, 0, 3, 0, split.get(), &first), api::kOk);
    EXPECT_EQ(split->Count(), 2u);
    EXPECT_EQ(split->GetTotal(), 3u);
    EXPECT_EQ(bitmap->GetZeros(), 0u);
    // With the whole count in one run it cannot be had.
    ASSERT_EQ(bitmap->MarkAsFree(500, 2), 0);
    ASSERT_EQ(bitmap->MarkAsFree(900, 1), 0);
    uint32_t length = 0;
    EXPECT_EQ(v.fs->LookForFreeSpace(0, 3, &first, &length, 1), api::kErrFormatLimit);
    EXPECT_TRUE(v.services.Logged("Can not allocate 3 cluster(s), free 3, flags 1"));
    EXPECT_EQ(bitmap->GetZeros(), 3u);
    // More than is free is refused before any search, the map untouched.
    auto none = v.Map();
    EXPECT_EQ(v.fs->AllocateClusters(0, 0, 4, 0, none.get(), &first), api::kErrFormatLimit);
    EXPECT_TRUE(v.services.Logged("Failed to allocate 4, free 3"));
    EXPECT_EQ(none->Count(), 0u);
    EXPECT_EQ(bitmap->GetZeros(), 3u);
}

TEST_F(ExFatCache, LargeRequestsAlignToTheEraseBlock) {
    CacheVolume v(image);
    VOZD::CWndBitmap* bitmap = v.fs->m_bitmap;
    v.fs->m_clustersPerEraseBlock = 16;
    // The free space starts 3 clusters past a multiple of 16.
    const uint64_t f = bitmap->GetFirstFree();
    const uint64_t start = (f + 15) / 16 * 16 + 3;
    ASSERT_EQ(bitmap->MarkAsUsed(f, start - f), 0);
    const uint32_t big = uint32_t(kMiB / v.fs->m_clusterSize);  // 1 MiB
    uint32_t first = 0, length = 0;
    // A small request is not aligned.
    ASSERT_EQ(v.fs->LookForFreeSpace(0, 4, &first, &length, 0), api::kOk);
    EXPECT_EQ(first - 2, start);
    // The free space now starts at start + 4: 1 MiB from no hint is moved
    // up to the next multiple of 16.
    ASSERT_EQ(v.fs->LookForFreeSpace(0, big, &first, &length, 0), api::kOk);
    EXPECT_EQ((first - 2) % 16, 0u);
    EXPECT_GT(first - 2, start + 4);
    EXPECT_EQ(length, big);
    // With a hint it starts where the hint says.
    ASSERT_EQ(v.fs->LookForFreeSpace(uint32_t(start + 4 + 2), big, &first, &length, 0), api::kOk);
    EXPECT_EQ(first - 2, start + 4);
}

TEST_F(ExFatCache, ZeroFlagWritesZerosWithTheDeviceFlag) {
    CacheVolume v(image);
    const uint32_t c = v.FirstFree();
    const std::string junk = Pattern(8 * 4096, 3);
    ASSERT_EQ(v.fs->ReadWriteClusters(c, 8, const_cast<char*>(junk.data()), VOZD::RW_WRITE),
              api::kOk);
    v.device.log.clear();
    uint32_t first = 0, length = 0;
    ASSERT_EQ(v.fs->LookForFreeSpace(0, 8, &first, &length, 2), api::kOk);
    ASSERT_EQ(first, c);
    ASSERT_EQ(v.device.log.size(), 1u);
    EXPECT_FALSE(v.device.log[0].data);
    EXPECT_NE(v.device.log[0].flags & api::kRwZero, 0u);
    EXPECT_EQ(v.device.log[0].offset, v.fs->ClusterOffset(c));
    EXPECT_EQ(v.device.log[0].length, 8u * 4096);
    std::string back(8 * 4096, 'x');
    ASSERT_EQ(v.fs->ReadWriteClusters(c, 8, back.data(), VOZD::RW_READ), api::kOk);
    EXPECT_EQ(back, std::string(8 * 4096, '\0'));
    // A failing zero write gives the clusters back.
    const uint64_t zeros = v.fs->m_bitmap->GetZeros();
    v.device.failWrites.push_back({v.fs->ClusterOffset(c + 8), 4096});
    EXPECT_NE(v.fs->LookForFreeSpace(0, 4, &first, &length, 2), api::kOk);
    EXPECT_EQ(v.fs->m_bitmap->GetZeros(), zeros);
}

TEST_F(ExFatCache, FreeingDiscardsUntilTheDeviceRefuses) {
    CacheVolume v(image);
    VOZD::CWndBitmap* bitmap = v.fs->m_bitmap;
    v.device.supportsDiscard = true;
    auto map = v.Map();
    const uint32_t a = v.FirstFree();
    ASSERT_TRUE(map->AddEntry(0, a, 4));
    ASSERT_TRUE(map->AddEntry(4, a + 10, 3));
    ASSERT_EQ(bitmap->MarkAsUsed(a - 2, 4), 0);
    ASSERT_EQ(bitmap->MarkAsUsed(a + 8, 3), 0);
    const uint64_t zeros = bitmap->GetZeros();
    // From vcn 2: the first run's tail and the whole second run.
    v.fs->DeAllocateClusters(map.get(), 2, true, nullptr);
    EXPECT_EQ(bitmap->GetZeros(), zeros + 5);
    EXPECT_TRUE(bitmap->IsUsed(a - 2, 2));
    EXPECT_EQ(map->GetTotal(), 2u);
    ASSERT_EQ(v.device.discards.size(), 2u);
    EXPECT_EQ(v.device.discards[0].offset, v.fs->ClusterOffset(a + 2));
    EXPECT_EQ(v.device.discards[0].length, 2u * 4096);
    EXPECT_EQ(v.device.discards[1].offset, v.fs->ClusterOffset(a + 10));
    EXPECT_EQ(v.device.discards[1].length, 3u * 4096);

    // A device without discard is asked once.
    v.device.supportsDiscard = false;
    const uint64_t calls = v.device.discardCalls;
    v.fs->DeAllocateClusters(map.get(), 0, true, nullptr);
    EXPECT_EQ(v.device.discardCalls, calls + 1);
    EXPECT_NE(v.fs->m_state & CFileSystemExFat::kNoDiscard, 0u);
    ASSERT_EQ(bitmap->MarkAsUsed(a - 2, 4), 0);
    ASSERT_TRUE(map->AddEntry(0, a, 4));
    v.fs->DeAllocateClusters(map.get(), 0, true, nullptr);
    EXPECT_EQ(v.device.discardCalls, calls + 1);
    EXPECT_EQ(map->Count(), 0u);
}

TEST_F(ExFatCache, FreeingByEntry) {
    uint32_t a;
    {
        CacheVolume v(image);
        a = v.FirstFree() + 30;
    }
    // A chain a, a+1, a+5 and a contiguous stream after it.
    PokeFat({{a, a + 1}, {a + 1, a + 5}, {a + 5, 0xFFFFFFFF}});
    CacheVolume v(image);
    VOZD::CWndBitmap* bitmap = v.fs->m_bitmap;
    v.device.supportsDiscard = true;
    ASSERT_EQ(bitmap->MarkAsUsed(a - 2, 20), 0);
    const uint64_t zeros = bitmap->GetZeros();
    VOZD::exFatDirEntry stream{};
    stream.EntryType = VOZD::kExFatEntryStream;
    stream.stream.GeneralSecondaryFlags = VOZD::kExFatAllocationPossible;
    stream.stream.FirstCluster = a;
    stream.stream.DataLength = 2 * 4096 + 10;
    ASSERT_EQ(v.fs->DeAllocateChain(&stream), api::kOk);
    EXPECT_EQ(bitmap->GetZeros(), zeros + 3);
    EXPECT_TRUE(bitmap->IsFree(a - 2, 2));
    EXPECT_TRUE(bitmap->IsFree(a + 3, 1));
    EXPECT_EQ(v.device.discards.size(), 2u);  // two runs
    // The FAT is not rewritten.
    EXPECT_EQ(v.device.writes, 0u);
    // NoFatChain: exactly ceil(DataLength / cluster) bits.
    stream.stream.GeneralSecondaryFlags |= VOZD::kExFatNoFatChain;
    stream.stream.FirstCluster = a + 10;
    stream.stream.DataLength = 3 * 4096 + 1;
    ASSERT_EQ(v.fs->DeAllocateChain(&stream), api::kOk);
    EXPECT_EQ(bitmap->GetZeros(), zeros + 7);
    EXPECT_TRUE(bitmap->IsFree(a + 8, 4));
    EXPECT_TRUE(bitmap->IsUsed(a + 12, 1));
    // AllocationPossible clear with data: a broken entry.
    stream.stream.GeneralSecondaryFlags = 0;
    EXPECT_EQ(v.fs->DeAllocateChain(&stream), api::kErrInconsistent);
    EXPECT_TRUE(DirtyOnDisk(image));
}

TEST_F(ExFatCache, TransfersAcrossRunsAtUnalignedOffsets) {
    CacheVolume v(image);
    const uint32_t a = v.FirstFree() + 3;
    const uint32_t b = a + 50;
    auto map = v.Map();
    ASSERT_TRUE(map->AddEntry(0, a, 2));
    ASSERT_TRUE(map->AddEntry(2, b, 3));
    const std::string payload = Pattern(3 * 4096 + 77, 9);
    uint64_t done = 0;
    ASSERT_EQ(v.fs->ReadWriteRun(map.get(), nullptr, 1000, payload.size(),
                                 const_cast<char*>(payload.data()), VOZD::RW_WRITE, &done),
              api::kOk);
    EXPECT_EQ(done, payload.size());
    // Where the bytes landed on the device.
    const std::string data = ReadFile(image);
    const size_t inFirst = 2 * 4096 - 1000;
    EXPECT_EQ(data.substr(v.fs->ClusterOffset(a) + 1000, inFirst), payload.substr(0, inFirst));
    EXPECT_EQ(data.substr(v.fs->ClusterOffset(b), payload.size() - inFirst),
              payload.substr(inFirst));
    std::string back(payload.size(), '\0');
    ASSERT_EQ(v.fs->ReadWriteRun(map.get(), nullptr, 1000, back.size(), back.data(), VOZD::RW_READ,
                                 &done),
              api::kOk);
    EXPECT_EQ(back, payload);
    // Past the map: an offset no run maps, and a transfer that runs off the end.
    EXPECT_EQ(
        v.fs->ReadWriteRun(map.get(), nullptr, 5 * 4096, 10, back.data(), VOZD::RW_READ, &done),
        api::kErrInvalid);
    EXPECT_EQ(
        v.fs->ReadWriteRun(map.get(), nullptr, 4 * 4096, 4097, back.data(), VOZD::RW_READ, &done),
        api::kErrInconsistent);
    EXPECT_EQ(done, 4096u);
    EXPECT_NE(v.fs->m_state & CFileSystemExFat::kDirty, 0u);
}

TEST_F(ExFatCache, ZeroFromInsideAClusterClearsTheLaterRuns) {
    CacheVolume v(image);
    const uint32_t a = v.FirstFree() + 3;
    const uint32_t b = a + 50;
    auto map = v.Map();
    ASSERT_TRUE(map->AddEntry(0, a, 2));
    ASSERT_TRUE(map->AddEntry(2, b, 2));
    const std::string payload = Pattern(4 * 4096, 5);
    ASSERT_EQ(v.fs->ReadWriteRun(map.get(), nullptr, 0, payload.size(),
                                 const_cast<char*>(payload.data()), VOZD::RW_WRITE, nullptr),
              api::kOk);
    v.device.log.clear();
    ASSERT_EQ(v.fs->Zero(map.get(), 4096 + 123, 0), api::kOk);
    for (const auto& w : v.device.log) {
        EXPECT_FALSE(w.data);
        EXPECT_NE(w.flags & api::kRwZero, 0u);
    }
    std::string back(payload.size(), 'x');
    ASSERT_EQ(
        v.fs->ReadWriteRun(map.get(), nullptr, 0, back.size(), back.data(), VOZD::RW_READ, nullptr),
        api::kOk);
    EXPECT_EQ(back.substr(0, 4096 + 123), payload.substr(0, 4096 + 123));
    EXPECT_EQ(back.substr(4096 + 123), std::string(3 * 4096 - 123, '\0'));
    // One cluster without a map.
    ASSERT_EQ(v.fs->ReadWriteRun(map.get(), nullptr, 0, payload.size(),
                                 const_cast<char*>(payload.data()), VOZD::RW_WRITE, nullptr),
              api::kOk);
    ASSERT_EQ(v.fs->Zero(nullptr, 0, b), api::kOk);
    ASSERT_EQ(
        v.fs->ReadWriteRun(map.get(), nullptr, 0, back.size(), back.data(), VOZD::RW_READ, nullptr),
        api::kOk);
    EXPECT_EQ(back.substr(0, 2 * 4096), payload.substr(0, 2 * 4096));
    EXPECT_EQ(back.substr(2 * 4096, 4096), std::string(4096, '\0'));
    EXPECT_EQ(back.substr(3 * 4096), payload.substr(3 * 4096));
    EXPECT_EQ(v.fs->Zero(nullptr, 0, v.fs->m_clusterCount + 2), api::kErrInconsistent);
}

// A chain written over many FAT blocks: unordered mounts write each block
// as the walk leaves it, ordered ones keep them until the flush.
TEST_F(ExFatCache, StoreRunWritesBlocksAsTheWalkLeavesThem) {
    const std::string clean = ReadFile(image);
    for (const bool ordered : {false, true}) {
        ASSERT_TRUE(WriteFile(image, clean));
        CacheVolume v(image, ordered ? VOZD::kExFatMountOrdered : 0);
        const uint32_t perBlock = v.fs->m_blockSize / 4;
        auto map = v.Map();
        const uint32_t a = v.FirstFree();
        // Three runs whose entries lie in three FAT blocks.
        ASSERT_TRUE(map->AddEntry(0, a, 3));
        ASSERT_TRUE(map->AddEntry(3, a + perBlock, 2));
        ASSERT_TRUE(map->AddEntry(5, a + 2 * perBlock, 4));
        ASSERT_EQ(v.fs->StoreRun(0, 9, map.get()), api::kOk);
        const uint64_t blocks = 3;
        if (ordered) {
            EXPECT_EQ(v.device.writes, 0u);
            EXPECT_EQ(v.fs->m_fatCache.count, blocks);
            ASSERT_EQ(v.fs->FlushFsMeta(), api::kOk);
        } else {
            EXPECT_EQ(v.fs->m_fatCache.count, 0u);
        }
        EXPECT_EQ(v.device.writes, blocks) << ordered;
        // The blocks went out in key order.
        for (size_t i = 1; i < v.device.log.size(); ++i)
            EXPECT_LT(v.device.log[i - 1].offset, v.device.log[i].offset);
        CacheVolume again(image);
        auto back = again.Map();
        uint32_t loaded = 0;
        ASSERT_EQ(again.fs->LoadRun(a, 0xFFFFFFFF, back.get(), &loaded), api::kOk);
        EXPECT_EQ(loaded, 9u);
        EXPECT_TRUE(back->IsEquivalent(*map));
        // Extending from vcn 9 links the old last cluster to the new one.
        ASSERT_TRUE(map->AddEntry(9, a + 3 * perBlock, 1));
        ASSERT_EQ(again.fs->StoreRun(9, 10, map.get()), api::kOk);
        ASSERT_EQ(again.fs->FlushFsMeta(), api::kOk);
        uint32_t count = 0;
        ASSERT_EQ(again.fs->QueryLengthOfChain(a, 0xFFFFFFFF, &count, nullptr), api::kOk);
        EXPECT_EQ(count, 10u);
    }
}

// The root directory grown by one zeroed cluster through the cache and the
// bitmap: fsck.exfat finds the volume sound.
TEST_F(ExFatCache, GrownRootPassesFsck) {
    ORV_REQUIRE_TOOL("fsck.exfat");
    {
        CacheVolume v(image);
        auto map = v.Map();
        ASSERT_EQ(v.fs->LoadRun(v.fs->m_rootCluster, 0xFFFFFFFF, map.get(), nullptr), api::kOk);
        const uint32_t vcn = map->GetTotal();
        ASSERT_EQ(v.fs->AllocateClusters(vcn, 0, 1, 0, map.get(), nullptr), api::kOk);
        ASSERT_EQ(v.fs->Zero(map.get(), uint64_t(vcn) << v.fs->m_clusterShift, 0), api::kOk);
        ASSERT_EQ(v.fs->StoreRun(vcn, vcn + 1, map.get()), api::kOk);
        ASSERT_EQ(v.fs->FlushFsMeta(), api::kOk);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    CacheVolume v(image);
    uint32_t count = 0;
    EXPECT_EQ(v.fs->QueryLengthOfChain(v.fs->m_rootCluster, 0xFFFFFFFF, &count, nullptr), api::kOk);
    EXPECT_EQ(count, 2u);
}

TEST_F(ExFatCache, ReadOnlyStateWritesNothing) {
    const std::string before = ReadFile(image);
    {
        CacheVolume v(image);
        v.fs->m_state |= CFileSystemExFat::kReadOnly;
        auto map = v.Map();
        const uint32_t a = v.FirstFree();
        uint32_t first = 0, length = 0;
        EXPECT_EQ(v.fs->AllocateClusters(0, 0, 2, 0, map.get(), &first), api::kErrReadOnly);
        EXPECT_EQ(v.fs->LookForFreeSpace(0, 2, &first, &length, 0), api::kErrReadOnly);
        EXPECT_EQ(v.fs->SetFAT(a, 0xFFFFFFFF, nullptr), api::kErrReadOnly);
        ASSERT_TRUE(map->AddEntry(0, a, 2));
        EXPECT_EQ(v.fs->StoreRun(0, 2, map.get()), api::kErrReadOnly);
        char buf[16] = "data";
        EXPECT_EQ(
            v.fs->ReadWriteRun(map.get(), nullptr, 0, sizeof buf, buf, VOZD::RW_WRITE, nullptr),
            api::kErrReadOnly);
        EXPECT_EQ(v.fs->Zero(map.get(), 0, 0), api::kErrReadOnly);
        // Sector writes are skipped and succeed; reads still work.
        std::string sector(512, 'z');
        EXPECT_EQ(v.fs->ReadWriteSectors(100, 1, sector.data(), VOZD::RW_WRITE, 0), api::kOk);
        EXPECT_EQ(
            v.fs->ReadWriteRun(map.get(), nullptr, 0, sizeof buf, buf, VOZD::RW_READ, nullptr),
            api::kOk);
        // A changed block in memory is not written by the flush.
        uint8_t* byte = nullptr;
        ASSERT_EQ(v.fs->GetBuffer(v.fs->m_fatStart, 0, VOZD::kExFatBufChange, &byte, nullptr,
                                  &v.fs->m_fatCache, &v.fs->m_spare, nullptr),
                  api::kOk);
        byte[40] = 0x77;
        EXPECT_EQ(v.fs->FlushFsMeta(), api::kOk);
        v.fs->DeAllocateClusters(map.get(), 0, true, nullptr);
        v.fs->MarkFsError();
        EXPECT_EQ(v.device.writeCalls, 0u);
        EXPECT_EQ(v.device.discardCalls, 0u);
    }
    EXPECT_TRUE(ReadFile(image) == before);
}

TEST_F(ExFatCache, BlockCacheHitsSparesAndReadErrors) {
    CacheVolume v(image);
    VOZD::TreeRoot tree;
    VOZD::exFatBuf* spare = nullptr;
    const uint32_t bs = v.fs->m_blockSize;
    const uint64_t base = v.fs->ClusterOffset(v.FirstFree());
    // Keys in a scrambled order, then every one found again.
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < 64; ++i)
        keys.push_back((i * 37) % 64);
    for (uint32_t k : keys) {
        uint8_t* byte = nullptr;
        uint32_t left = 0;
        ASSERT_EQ(v.fs->GetBuffer(base + uint64_t(k) * bs + 5, k, VOZD::kExFatBufNew, &byte, &left,
                                  &tree, &spare, nullptr),
                  api::kOk);
        EXPECT_EQ(left, bs - 5);
        byte[0] = uint8_t(k);
    }
    EXPECT_EQ(tree.count, 64u);
    EXPECT_EQ(tree.max, 64u);
    for (uint32_t k = 0; k < 64; ++k) {
        uint8_t* byte = nullptr;
        VOZD::exFatBuf* header = nullptr;
        ASSERT_EQ(v.fs->GetBuffer(base + uint64_t(k) * bs + 5, k, 0, &byte, nullptr, &tree, &spare,
                                  &header),
                  api::kOk);
        EXPECT_EQ(byte[0], uint8_t(k));
        EXPECT_EQ(header->key, k);
        EXPECT_TRUE(header->IsChanged());
    }
    EXPECT_EQ(tree.hits, 64u);
    // Flag 1 on a hit clears the block again.
    uint8_t* byte = nullptr;
    ASSERT_EQ(v.fs->GetBuffer(base + 7 * bs + 5, 7, VOZD::kExFatBufNew, &byte, nullptr, &tree,
                              &spare, nullptr),
              api::kOk);
    EXPECT_EQ(byte[0], 0);
    // The flush writes in key order, each block once.
    v.device.log.clear();
    EXPECT_EQ(v.fs->FlushTree(&tree, false), api::kOk);
    ASSERT_EQ(v.device.log.size(), 64u);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(v.device.log[i].offset, base + i * bs);
    EXPECT_EQ(v.fs->FlushTree(&tree, false), api::kOk);
    EXPECT_EQ(v.device.log.size(), 64u);  // nothing changed since
    // A read error frees what it took and hands back nulls.
    v.device.failReads.push_back({base + 100 * bs, bs});
    VOZD::exFatBuf* header = reinterpret_cast<VOZD::exFatBuf*>(1);
    EXPECT_NE(v.fs->GetBuffer(base + 100 * bs, 100, 0, &byte, nullptr, &tree, &spare, &header),
              api::kOk);
    EXPECT_EQ(byte, nullptr);
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(tree.count, 64u);
    v.fs->FreeTree(&tree, &spare);
    EXPECT_EQ(tree.count, 0u);
}

TEST_F(ExFatCache, FreeingADirectoryTailDropsItsBlocksUnwritten) {
    CacheVolume v(image);
    VOZD::CDirExFat* dir = VOZD::CDirExFat::New(v.fs, nullptr, uint64_t(77) << 32, 9);
    ASSERT_NE(dir, nullptr);
    const uint32_t a = v.FirstFree();
    ASSERT_TRUE(dir->m_runs.AddEntry(0, a, 6));
    ASSERT_EQ(v.fs->m_bitmap->MarkAsUsed(a - 2, 6), 0);
    // One changed block per cluster (4 KiB blocks), keyed by directory offset.
    const uint32_t perCluster = v.fs->m_clusterSize / v.fs->m_blockSize;
    for (uint32_t k = 0; k < 6 * perCluster; ++k) {
        ASSERT_EQ(v.fs->GetBuffer(v.fs->ClusterOffset(a) + uint64_t(k) * v.fs->m_blockSize, k,
                                  VOZD::kExFatBufNew, nullptr, nullptr, &dir->m_cache,
                                  &dir->m_spare, nullptr),
                  api::kOk);
    }
    v.device.log.clear();
    v.fs->DeAllocateClusters(&dir->m_runs, 2, false, dir);
    EXPECT_EQ(dir->m_cache.count, 2u * perCluster);
    EXPECT_TRUE(v.device.log.empty());
    EXPECT_EQ(dir->m_spare, nullptr);
    EXPECT_TRUE(v.fs->m_bitmap->IsFree(a, 4));
    EXPECT_EQ(dir->m_runs.GetTotal(), 2u);
    // What is left is the head of the directory, still in key order.
    EXPECT_EQ(v.fs->FlushTree(&dir->m_cache, false), api::kOk);
    ASSERT_EQ(v.device.log.size(), 2u * perCluster);
    EXPECT_EQ(v.device.log.front().offset, v.fs->ClusterOffset(a));
    EXPECT_EQ(v.device.log.back().offset, v.fs->ClusterOffset(a + 2) - v.fs->m_blockSize);
    dir->Destroy();
}

// A FAT block that reaches past the FAT's end: only the FAT's own sectors
// are written back, and entries past its end are refused.
TEST_F(ExFatCache, FatBlocksNeverWritePastTheFat) {
    CacheVolume v(image);
    ASSERT_GE(v.fs->m_blockSize, 1024u);
    // Pretend the FAT ends one sector before its last block does.
    const uint64_t aligned =
        uint64_t(v.fs->m_clusterCount + 2) * 4 / v.fs->m_blockSize * v.fs->m_blockSize;
    ASSERT_GT(aligned, 512u);
    const uint64_t blockEnd = v.fs->m_fatStart + aligned;
    v.fs->m_fatBytes = aligned - 512;
    const uint32_t lastInFat = uint32_t(v.fs->m_fatBytes / 4 - 1);
    const uint32_t pastFat = lastInFat + 1;
    ASSERT_LT(pastFat, v.fs->m_clusterCount + 2);
    // Bytes past the shortened FAT that the cache must not touch.
    const std::string marker(512, 'M');
    ASSERT_EQ(v.device.WriteBytes(blockEnd - 512, marker.data(), 512, 0), api::kOk);
    uint32_t value = 0;
    EXPECT_EQ(v.fs->GetFAT(pastFat, &value, nullptr), api::kErrInvalid);
    EXPECT_EQ(v.fs->SetFAT(pastFat, 0xFFFFFFFF, nullptr), api::kErrInvalid);
    ASSERT_EQ(v.fs->SetFAT(lastInFat, 0xFFFFFFFF, nullptr), api::kOk);
    // Changed on the device after the block was cached: a whole-block write
    // would put the old bytes back.
    const std::string later(512, 'N');
    ASSERT_EQ(v.device.WriteBytes(blockEnd - 512, later.data(), 512, 0), api::kOk);
    v.device.log.clear();
    ASSERT_EQ(v.fs->FlushFsMeta(), api::kOk);
    ASSERT_EQ(v.device.log.size(), 1u);
    EXPECT_EQ(v.device.log[0].offset + v.device.log[0].length, blockEnd - 512);
    const std::string data = ReadFile(image);
    EXPECT_EQ(data.substr(blockEnd - 512, 512), later);
    EXPECT_EQ(Le32(data, v.FatAt(lastInFat)), 0xFFFFFFFFu);
}

}  // namespace
