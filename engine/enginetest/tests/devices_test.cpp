// The test devices the driver and engine tests stand on: a power cut that
// loses exactly the writes it should, over memory and over another device,
// and a file device whose limits and failing ranges hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "testing/tools.h"

namespace {

using testing_dev::CutDevice;

constexpr size_t kSize = 6 * 4096;

std::vector<uint8_t> Fill(size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}

// Writes 1..5 of 12 bytes each straddle a 4 KiB page boundary; a flush
// follows the second.
void Script(CutDevice& dev) {
    for (uint8_t i = 1; i <= 5; ++i) {
        const std::vector<uint8_t> data = Fill(12, i);
        dev.WriteBytes(uint64_t(i) * 4096 - 6, data.data(), data.size(), 0);
        if (i == 2) {
            dev.Flush(0);
        }
    }
}

uint8_t At(const std::vector<uint8_t>& bytes, uint8_t i) {
    return bytes[size_t(i) * 4096 - 6];
}

// Over memory and over another device alike: what lands is what the cut,
// the one refused write and the lost cache say.
TEST(CutDevice, LosesOnlyWhatTheCutTakes) {
    struct Case {
        const char* name;
        int64_t allowed;
        bool once, drop;
        uint8_t landed[6];  // 1: write i is on the durable bytes afterwards
        int64_t refused;
    };
    const Case cases[] = {
        {"no cut", INT64_MAX, false, false, {0, 1, 1, 1, 1, 1}, 0},
        {"cut after 3", 3, false, false, {0, 1, 1, 1, 0, 0}, 2},
        {"only the 2nd fails", 1, true, false, {0, 1, 0, 1, 1, 1}, 1},
        {"cut after 4, cache lost", 4, false, true, {0, 1, 1, 0, 0, 0}, 1},
        {"cut after 1, cache lost", 1, false, true, {0, 0, 0, 0, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        for (bool inner : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inner ? " over a device" : " over memory"));
            std::vector<uint8_t> image(kSize);
            testing_dev::MemDevice mem(kSize, 512);
            auto made =
                inner ? std::make_unique<CutDevice>(&mem) : std::make_unique<CutDevice>(&image);
            CutDevice& dev = *made;
            dev.allowed = c.allowed;
            dev.once = c.once;
            dev.dropUnflushed = c.drop;
            Script(dev);
            const std::vector<uint8_t>& durable = inner ? mem.bytes : image;
            for (uint8_t i = 1; i <= 5; ++i) {
                EXPECT_EQ(At(durable, i), c.landed[i] ? i : 0) << "write " << int(i);
                EXPECT_EQ(durable[size_t(i) * 4096 + 5], c.landed[i] ? i : 0) << "its next page";
            }
            EXPECT_EQ(dev.writes, 5);
            EXPECT_EQ(dev.refused, c.refused);
            EXPECT_EQ(dev.Cut(), c.refused > 0);
        }
    }
}

// Until the cut, reads see the cached writes; a flush after it fails when
// asked to, and the cache never reaches the disk.
TEST(CutDevice, CacheIsReadBackAndLostAtTheCut) {
    std::vector<uint8_t> image(kSize);
    CutDevice dev(&image);
    dev.dropUnflushed = true;
    dev.cutFlushes = true;
    dev.allowed = 1;
    const std::vector<uint8_t> data = Fill(100, 7);
    ASSERT_EQ(dev.WriteBytes(4050, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(200);
    ASSERT_EQ(dev.ReadBytes(4000, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back[49], 0);
    EXPECT_EQ(back[50], 7);
    EXPECT_EQ(back[149], 7);
    EXPECT_EQ(back[150], 0);
    EXPECT_EQ(image[4050], 0) << "a cached write reached the disk";
    EXPECT_EQ(dev.WriteBytes(0, data.data(), data.size(), 0), api::kErrWrite);
    EXPECT_EQ(dev.Flush(0), api::kErrWrite);
    EXPECT_EQ(image, std::vector<uint8_t>(kSize));
    EXPECT_EQ(dev.flushes, 0);
}

// One budget over two devices: the cut falls on whichever writes next.
TEST(CutDevice, SharedBudgetCutsBothDevices) {
    std::vector<uint8_t> a(kSize), b(kSize);
    CutDevice first(&a), second(&b);
    int64_t budget = 3;
    first.shared = second.shared = &budget;
    const std::vector<uint8_t> data = Fill(8, 1);
    EXPECT_EQ(first.WriteBytes(0, data.data(), 8, 0), api::kOk);
    EXPECT_EQ(second.WriteBytes(0, data.data(), 8, 0), api::kOk);
    EXPECT_EQ(first.WriteBytes(8, data.data(), 8, 0), api::kOk);
    EXPECT_EQ(second.WriteBytes(8, data.data(), 8, 0), api::kErrWrite);
    EXPECT_EQ(first.WriteBytes(16, data.data(), 8, 0), api::kErrWrite);
    EXPECT_EQ(first.accepted + second.accepted, 3);
    EXPECT_EQ(b[8], 0);
    ASSERT_EQ(first.spans.size(), 2u);
    EXPECT_EQ(first.spans[1].first, 8u);
}

TEST(FileDevice, LimitsRangesAndReadOnly) {
    plat::testing::TempDir dir;
    const std::string path = dir / "disk.img";
    testing_dev::FileDevice::Options options;
    options.size = 8192;
    testing_dev::FileDevice dev(path, options);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev.GetNumberOfBytes(), 8192u);
    const std::vector<uint8_t> data = Fill(512, 9);
    dev.failWrites = {{1024, 512}};
    EXPECT_EQ(dev.WriteBytes(1000, data.data(), 100, 0), api::kErrWrite) << "touches a bad range";
    EXPECT_EQ(dev.WriteBytes(8000, data.data(), 512, 0), api::kErrWrite) << "past the end";
    dev.writeLimit = 1;
    EXPECT_EQ(dev.WriteBytes(0, data.data(), 512, 0), api::kOk) << "refusals spend no budget";
    EXPECT_EQ(dev.WriteBytes(2048, data.data(), 512, 0), api::kErrWrite);
    EXPECT_EQ(dev.writes, 1u);
    EXPECT_EQ(dev.writeCalls, 4u);
    dev.readOnly = true;
    EXPECT_EQ(dev.WriteBytes(0, data.data(), 512, 0), api::kErrReadOnly);
    EXPECT_EQ(dev.writeCalls, 5u);

    testing_dev::FileDevice::Options existing;
    existing.create = false;
    existing.readOnly = true;
    testing_dev::FileDevice again(path, existing);
    ASSERT_TRUE(again.ok());
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(again.ReadBytes(0, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back[511], 9);
    EXPECT_EQ(back[512], 0);
    EXPECT_FALSE(testing_dev::FileDevice(dir / "missing.img", existing).ok());
}

// A growing device follows its writes; copies go through copy_file_range.
TEST(FileDevice, GrowsAndCopiesRanges) {
    plat::testing::TempDir dir;
    testing_dev::FileDevice dev(dir / "dump.img", true);
    ASSERT_TRUE(dev.ok());
    const std::vector<uint8_t> data = Fill(4096, 3);
    ASSERT_EQ(dev.WriteBytes(4096, data.data(), data.size(), 0), api::kOk);
    EXPECT_EQ(dev.GetNumberOfBytes(), 8192u);
    api::RW_COPY_RANGE range{};
    range.from = 4096;
    range.to = 0;
    range.length = 4096;
    EXPECT_EQ(dev.IoControl(api::RWIOCTL_COPY_RANGE, &range, sizeof range, nullptr, 0, nullptr),
              api::kErrNotSupported);
    dev.supportsCopy = true;
    ASSERT_EQ(dev.IoControl(api::RWIOCTL_COPY_RANGE, &range, sizeof range, nullptr, 0, nullptr),
              api::kOk);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(dev.ReadBytes(0, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dev.copies, 1u);
}

}  // namespace
