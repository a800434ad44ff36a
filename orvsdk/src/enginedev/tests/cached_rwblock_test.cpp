#include "enginedev/cached_rwblock.h"

#include <gtest/gtest.h>

#include <vector>

#include "enginetest/mem_device.h"
#include "runtime/error_text.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

// This system offers no thread service, so no cache: the caller gets null
// and goes on with its own device, untouched.
TEST(CachedRWBlock, AnswersNullAndTheDeviceGoesOnUncached) {
    testing_dev::MemDevice disk(1 << 20, 512);
    EXPECT_EQ(CreateCachedRWBlock(&disk), nullptr);
    EXPECT_EQ(CreateCachedRWBlock(nullptr), nullptr);
    EXPECT_EQ(disk.destroys, 0);
    EXPECT_EQ(disk.closes, 0);
    std::vector<uint8_t> data(4096, 0x5E);
    ASSERT_EQ(disk.WriteBytes(0, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(disk.ReadBytes(0, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back, data);

    // The factory exists over the file-system library's registry; a cache
    // still cannot be made without a thread service.
    EXPECT_EQ(Create_RwMgm_RWBlockManager(), 0u);
    EXPECT_EQ(CreateCachedRWBlock(&disk), nullptr);
    EXPECT_EQ(disk.destroys, 0);
    Destroy_RwMgm_RWBlockManager();
    Destroy_RwMgm_RWBlockManager();
    VOZDDone(1);
}

}  // namespace
