// The bad-sector maps: the bitmaps and the set as the wipe report reads
// them, and the physical disk device of a simulated Mac reporting each
// transfer to them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dev/dev.h"
#include "enginedev/orvrwblk.h"
#include "entry/stub1man.h"
#include "entry/support_services.h"
#include "macxio/bio.h"
#include "stub1/bad_block_map.h"
#include "testing/tiny_mac.h"
#include "zodure/layout_ini.h"

namespace {

using BadBlockMap::CBadBlockMapImpl;
using BadBlockMap::CDynamicBitMapImpl;

struct Found {
    uint32_t count;
    uint64_t first, last;
    bool operator==(const Found& o) const {
        return count == o.count && first == o.first && last == o.last;
    }
};

Found Find(const BadBlockMap::CDynamicBitMap& map, uint64_t first, uint64_t last) {
    Found r{};
    r.count = map.find(first, last, &r.first, &r.last);
    return r;
}

TEST(BadSectorMaps, BucketsAndRuns) {
    struct Size {
        uint64_t sectors, size;
    };
    for (const Size& c : {Size{16384, 16384}, Size{16385, 32768}, Size{1, 16384}, Size{0, 0}}) {
        EXPECT_EQ(CBadBlockMapImpl(0, c.sectors).size(), c.size) << c.sectors;
    }

    CBadBlockMapImpl map(3, 16385);
    EXPECT_EQ(map.diskNo(), 3u);
    map.setBit(40000, true);  // beyond the map
    EXPECT_FALSE(map.getBit(40000));
    EXPECT_EQ(map.bucketsInUse(), 0u);
    map.setBits(100, 0, true);
    map.setBits(UINT64_MAX - 2, 10, true);  // wraps
    EXPECT_EQ(map.bucketsInUse(), 0u);
    map.setBits(16380, 10, true);
    EXPECT_EQ(map.bucketsInUse(), 2u);
    EXPECT_EQ(map.count(0, 40000), 10u);
    EXPECT_TRUE(map[16389]);
    EXPECT_FALSE(map[16390]);
    EXPECT_EQ(Find(map, 0, 32767), (Found{10, 16380, 16389})) << "one run across the buckets";
    EXPECT_EQ(Find(map, 0, 16383), (Found{4, 16380, 16383})) << "the range ends the run";

    // Runs that touch a bucket's end but not the next one's start.
    CBadBlockMapImpl two(0, 40000);
    two.setBits(16380, 4, true);
    two.setBits(16390, 6, true);
    EXPECT_EQ(Find(two, 0, 39999), (Found{4, 16380, 16383}));
    EXPECT_EQ(Find(two, 16384, 39999), (Found{6, 16390, 16395}));
    EXPECT_EQ(Find(two, 16396, 39999), (Found{0, 40000, 39999}));
    two.setBits(10, 10, true);
    EXPECT_EQ(Find(two, 0, 39999), (Found{10, 10, 19}));
    EXPECT_EQ(Find(two, 20, 16000), (Found{0, 16001, 16000}));
    EXPECT_EQ(two.count(15, 16392), 5u + 4u + 3u);
    // Buckets come in any order; the walk keeps them sorted.
    two.setBit(35000, true);
    two.setBit(5, true);
    EXPECT_EQ(Find(two, 20, 39999), (Found{4, 16380, 16383}));
    EXPECT_EQ(Find(two, 16396, 39999), (Found{1, 35000, 35000}));
    EXPECT_EQ(Find(two, 0, 8), (Found{1, 5, 5}));
    two.setSize(16385);  // no longer cut below the size asked for
    EXPECT_EQ(two.size(), 32768u);
    EXPECT_EQ(Find(two, 16396, 39999), (Found{0, 40000, 39999}));
    two.clear();
    EXPECT_EQ(two.bucketsInUse(), 0u);
    EXPECT_EQ(two.count(0, 39999), 0u);

    // Clearing takes no memory: a whole 2 TiB disk cleared makes no bucket,
    // and a run cleared across buckets clears only what was set.
    CBadBlockMapImpl big(0, uint64_t{1} << 32);
    big.setBits(0, uint64_t{1} << 32, false);
    EXPECT_EQ(big.bucketsInUse(), 0u);
    big.setBits(16380, 10, true);
    big.setBits(100000, 1, true);
    big.setBits(16382, 80000, false);
    EXPECT_EQ(big.bucketsInUse(), 3u) << "the two set runs' buckets only";
    EXPECT_EQ(big.count(0, 200000), 3u);
    EXPECT_TRUE(big[16381]);
    EXPECT_FALSE(big[16382]);
    EXPECT_TRUE(big[100000]);

    // Consecutive failed transfers.
    map.logError(5);
    map.logError(5);
    map.logError(7);
    EXPECT_EQ(map.errorRunLength(), 3u);
    map.logSuccess();
    EXPECT_EQ(map.errorRunLength(), 0u);
}

TEST(BadSectorMaps, SlotsOfTheSet) {
    std::unique_ptr<BadBlockMap::CBadBlockMaps> maps(BadBlockMap::CreateBadBlockMaps(256));
    ASSERT_NE(maps, nullptr);
    EXPECT_FALSE(maps->enabled());
    EXPECT_FALSE(maps->mustRetry());
    BadBlockMap::CBadBlockMap* first = maps->createBadBlockMap(7, 1000);
    first->setBit(1, true);
    BadBlockMap::CBadBlockMap* again = maps->createBadBlockMap(7, 2000);
    EXPECT_EQ(maps->count(), 1u) << "the disk's map replaced, not added";
    EXPECT_FALSE(again->getBit(1));
    EXPECT_EQ(maps->indexOf(7), 0);
    EXPECT_EQ(maps->indexOf(8), -1);
    EXPECT_EQ(maps->item(8), nullptr);
    for (uint32_t disk = 100; maps->count() < 256; ++disk) {
        ASSERT_NE(maps->createBadBlockMap(disk, 10), nullptr);
    }
    BadBlockMap::CBadBlockMap* last = maps->createBadBlockMap(999, 10);
    EXPECT_EQ(maps->count(), 256u);
    EXPECT_EQ(maps->itemByIndex(255), last) << "a full set gives up its last slot";
    EXPECT_EQ(maps->indexOf(999), 255);
    EXPECT_EQ(maps->itemByIndex(256), nullptr);

    std::unique_ptr<BadBlockMap::CBadBlockMaps> none(BadBlockMap::CreateBadBlockMaps(0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->createBadBlockMap(0, 10), nullptr);
}

// The engine's hook and lookup over the manager's set.
class ManagerMaps : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = CStubMan::m_pBadBlockMaps;
        m_savedHook = GetDiskIOReport();
        m_maps.reset(BadBlockMap::CreateBadBlockMaps(256));
        CStubMan::m_pBadBlockMaps = m_maps.get();
        SetDiskIOReport(EngineDiskIOReport());
    }
    void TearDown() override {
        CStubMan::m_pBadBlockMaps = m_saved;
        SetDiskIOReport(m_savedHook);
    }
    std::unique_ptr<BadBlockMap::CBadBlockMaps> m_maps;

private:
    BadBlockMap::CBadBlockMaps* m_saved = nullptr;
    IDiskIOReport* m_savedHook = nullptr;
};

TEST_F(ManagerMaps, HookAndLookup) {
    // Only disk 2 has a map (disks 0 and 1 are dynamic, say).
    ASSERT_NE(m_maps->createBadBlockMap(2, 100000), nullptr);
    uint32_t retry = 9;
    m_maps->setMustRetry(true);
    EXPECT_EQ(RegisterDiskIO(130, 50, 4, 0x10090, &retry), 0u) << "off: nothing kept";
    EXPECT_EQ(retry, 1u) << "the retry switch goes out all the same";
    uint64_t a = 0, b = 0;
    EXPECT_EQ(FindBadBlocks(2, 0, 99999, &a, &b), 0u);
    EXPECT_EQ(a, 100000u);
    EXPECT_EQ(b, 99999u);

    m_maps->setEnabled(true);
    EXPECT_EQ(RegisterDiskIO(130, 50, 4, 0x10090, &retry), 1u)
        << "a disk numbered beyond the count of maps is still found";
    EXPECT_EQ(RegisterDiskIO(2, 60, 1, 0x10090, nullptr), 2u);
    EXPECT_EQ(FindBadBlocks(2, 0, 99999, &a, &b), 4u);
    EXPECT_EQ(a, 50u);
    EXPECT_EQ(b, 53u);
    EXPECT_EQ(FindBadBlocks(2, 54, 99999, &a, &b), 1u);
    EXPECT_EQ(a, 60u);
    EXPECT_EQ(RegisterDiskIO(130, 61, 1, 0, nullptr), 0u) << "a good transfer ends the run";
    EXPECT_EQ(FindBadBlocks(0, 0, 10, &a, &b), UINT32_MAX) << "no map for disk 0";
    EXPECT_EQ(RegisterDiskIO(128, 0, 1, 5, nullptr), 0u);
    EXPECT_EQ(RegisterDiskIO(100, 0, 1, 5, nullptr), 0u);
}

// Block layers may report from threads of their own: the set's lock keeps
// every report, also while the act thread adds maps and reads them.
TEST_F(ManagerMaps, ReportsFromManyThreads) {
    ASSERT_NE(m_maps->createBadBlockMap(1, uint64_t{1} << 26), nullptr);
    m_maps->setEnabled(true);
    constexpr int kThreads = 4;
    constexpr uint64_t kReports = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Sectors spread over many buckets, interleaved between threads.
            for (uint64_t i = 0; i < kReports; ++i) {
                RegisterDiskIO(129, (i * kThreads + uint64_t(t)) * 4099, 1, 0x10090, nullptr);
            }
        });
    }
    for (uint32_t disk = 2; disk < 40; ++disk) {
        m_maps->createBadBlockMap(disk, 1000);
        uint64_t a = 0, b = 0;
        FindBadBlocks(1, 0, (uint64_t{1} << 26) - 1, &a, &b);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::lock_guard<std::recursive_mutex> hold(m_maps->mutex());
    EXPECT_EQ(m_maps->item(1)->count(0, (uint64_t{1} << 26) - 1), kThreads * kReports);
    EXPECT_EQ(m_maps->item(1)->errorRunLength(), kThreads * kReports);
}

// Disk 0 of a simulated Mac whose sectors 1000 to 1007 cannot be read.
constexpr uint64_t kBadFrom = 1000;
constexpr uint64_t kBadTo = 1008;

ssize_t FailingRead(int fd, void* buffer, size_t length, off_t offset) {
    const uint64_t from = uint64_t(offset) / 512;
    const uint64_t to = (uint64_t(offset) + length + 511) / 512;
    if (from < kBadTo && to > kBadFrom) {
        errno = EIO;
        return -1;
    }
    return plat::pread(fd, buffer, length, offset);
}

ssize_t FailingWrite(int fd, const void* buffer, size_t length, off_t offset) {
    const uint64_t from = uint64_t(offset) / 512;
    const uint64_t to = (uint64_t(offset) + length + 511) / 512;
    if (from < kBadTo && to > kBadFrom) {
        errno = EIO;
        return -1;
    }
    return plat::pwrite(fd, buffer, length, offset);
}

class FailingDisk : public ManagerMaps {
protected:
    void SetUp() override {
        ManagerMaps::SetUp();
        BIO_SetOpenWaits({std::chrono::microseconds(0), std::chrono::microseconds(0)});
        SetLayoutDefaults(&CStubMan::m_Layout);
        CStubMan::m_Layout.set_u64(layout::kOffOptions64,
                                   CStubMan::m_Layout.u64(layout::kOffOptions64) |
                                       (uint64_t{1} << layout::kLoadedMarkerBit));
        m_mac.AddDisk(0, 4 << 20);
    }
    void TearDown() override {
        BIO_ReleaseDrives();
        ManagerMaps::TearDown();
    }
    tinymac::TinyMac m_mac;
};

struct Destroy {
    void operator()(api::IDeviceRWBlock* d) const { d->Destroy(); }
};

TEST_F(FailingDisk, OneMiBReadMarksExactlyTheFailingSectors) {
    struct Case {
        bool enabled, retry;
        Found first;    // the first run from sector 0
        uint32_t runs;  // runs found from sector 0 to the end
    };
    const Case cases[] = {
        {true, true, {8, 1000, 1007}, 1},
        {true, false, {2048, 0, 2047}, 1},  // the whole failed transfer, as reported
        {false, true, {0, 8192, 8191}, 0},
        {false, false, {0, 8192, 8191}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + " " + std::to_string(c.retry));
        BadBlockMap::CBadBlockMap* map = m_maps->createBadBlockMap(0, 8192);
        ASSERT_NE(map, nullptr);
        m_maps->setEnabled(c.enabled);
        m_maps->setMustRetry(c.retry);
        std::unique_ptr<CDiskDeviceRWBlock, Destroy> disk(new CDiskDeviceRWBlock);
        ASSERT_EQ(disk->InitDiskDeviceRWBlock(0, true), 0u);
        std::vector<uint8_t> buffer(1 << 20);
        ASSERT_EQ(disk->ReadBytes(0, buffer.data(), 512, 0), 0u);  // opens the drive
        ASSERT_NE(DrivesInfo[0], nullptr);
        ASSERT_NE(DrivesInfo[0]->device, nullptr);
        DrivesInfo[0]->device->read = &FailingRead;

        EXPECT_NE(disk->ReadBytes(0, buffer.data(), buffer.size(), 0), 0u)
            << "a read that lost sectors is no success";
        if (c.enabled && c.retry) {
            // The good sectors on both sides were read by the retries.
            for (uint64_t s : {uint64_t{999}, kBadTo, uint64_t{2047}}) {
                EXPECT_EQ(buffer[s * 512 + 3], tinymac::PatternByte(0, s * 512 + 3)) << s;
            }
        }
        EXPECT_EQ(Find(*map, 0, 8191), c.first);
        uint32_t runs = 0;
        uint64_t at = 0;
        for (Found r = Find(*map, at, 8191); r.count != 0; r = Find(*map, at, 8191)) {
            ++runs;
            at = r.last + 1;
        }
        EXPECT_EQ(runs, c.runs);
        // A good transfer is reported as one and ends the error run.
        ASSERT_EQ(disk->ReadBytes(4096 * 512, buffer.data(), 4096, 0), 0u);
        EXPECT_EQ(map->errorRunLength(), 0u);
    }
}

// A write that fails is moved again sector by sector as well: the good
// sectors are written, the failing ones marked, and the write still fails.
TEST_F(FailingDisk, FailedWriteIsRetriedSectorBySector) {
    BadBlockMap::CBadBlockMap* map = m_maps->createBadBlockMap(0, 8192);
    ASSERT_NE(map, nullptr);
    m_maps->setEnabled(true);
    m_maps->setMustRetry(true);
    std::unique_ptr<CDiskDeviceRWBlock, Destroy> disk(new CDiskDeviceRWBlock);
    ASSERT_EQ(disk->InitDiskDeviceRWBlock(0, false), 0u);
    std::vector<uint8_t> data(1 << 20, 0xC5);
    ASSERT_EQ(disk->WriteBytes(4096 * 512, data.data(), 512, 0), 0u);  // opens for writing
    ASSERT_NE(DrivesInfo[0]->device, nullptr);
    DrivesInfo[0]->device->write = &FailingWrite;
    EXPECT_NE(disk->WriteBytes(0, data.data(), data.size(), 0), 0u);
    Found r{};
    r.count = map->find(0, 8191, &r.first, &r.last);
    EXPECT_EQ(r, (Found{8, 1000, 1007}));
    for (uint64_t s : {uint64_t{0}, uint64_t{999}, kBadTo, uint64_t{2047}}) {
        EXPECT_EQ(m_mac.ImageBytes(0, s * 512, 512), std::vector<uint8_t>(512, 0xC5)) << s;
    }
    EXPECT_EQ(m_mac.ImageBytes(0, kBadFrom * 512, 1)[0], tinymac::PatternByte(0, kBadFrom * 512))
        << "a failing sector keeps what it held";
}

}  // namespace
