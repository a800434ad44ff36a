// Trees over a device in memory whose files keep their data in the fake
// dedup service, for the tests of the restore and the file device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/api/message.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_dedup_server.h"
#include "enginetest/mem_device.h"
#include "ite/dedup_restore.h"
#include "ite/ufile_tree.h"

namespace dedup_fixture {

using enginetest::FakeDedupServer;
using testing_dev::MemDevice;
using testing_services::EngineServices;
using namespace ite;

constexpr uint32_t kBlock = 64 * 1024;  // dedup block of the tests
constexpr uint64_t kCluster = 4096;
constexpr uint64_t kReserved = 16;  // sectors before cluster 0
constexpr uint64_t kUnit = 16 * kCluster;

inline std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(g());
    return v;
}

// Compressible bytes: words of a small alphabet.
inline std::vector<uint8_t> Text(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>("abcdefgh"[(i / 13 + seed) % 8] + (i % 97 == 0));
    return v;
}

// A progress sink that counts steps and answers a break after `breakAfter`
// polls.
class Sink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char*, ...) override {
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return steps; }
    int32_t StepIt(const uint64_t& step) override {
        steps += step;
        return 0;
    }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 6; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return breakAfter >= 0 && ++polls > breakAfter; }
    void Destroy() override {}
    uint64_t max = 0, steps = 0;
    int polls = 0;
    int breakAfter = -1;
};

// A tree with hand-set geometry over a device in memory and files whose
// data lives in the fake service, named by block-id records.
class RestoreUnit : public ::testing::Test {
public:
    void SetUp() override {
        tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(tree->Init(&dev, nullptr, false), api::kOk);
        tree->sectorSize = 512;
        tree->reservedSectors = kReserved;
        tree->clusterSize = kCluster;
        tree->sectorsPerCluster = kCluster / 512;
        tree->totalClusters = (dev.bytes.size() - kReserved * 512) / kCluster;
        tree->directReadDevice = &dev;
        tree->msg = &sink;
    }
    void TearDown() override {
        if (tree != nullptr) {
            EXPECT_EQ(tree->Destroy(), 0);
        }
    }

    // Block ids of `data` put into the service and appended to `info` in
    // records of `perRecord` ids; all-zero blocks get none.
    void Dedup(SFileInfo* info, const std::vector<uint8_t>& data, uint32_t perRecord = 64) {
        std::vector<api::BlockID> ids;
        for (uint64_t at = 0; at < data.size(); at += kBlock) {
            std::vector<uint8_t> block(kBlock, 0);
            const uint64_t n = std::min<uint64_t>(kBlock, data.size() - at);
            std::memcpy(block.data(), data.data() + at, n);
            uint32_t units = 0;
            for (uint32_t u = 0; u < kBlock / 512; ++u)
                if (std::any_of(block.begin() + u * 512, block.begin() + (u + 1) * 512,
                                [](uint8_t b) { return b != 0; }))
                    units = u + 1;
            if (units == 0)
                continue;
            api::BlockID id{};
            id.SetPlace(at / 512, units);
            ASSERT_EQ(server.PutBlocks(&id, 1, block.data()), api::kOk);
            ids.push_back(id);
        }
        for (size_t i = 0; i < ids.size(); i += perRecord) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(perRecord, ids.size() - i));
            auto* rec =
                reinterpret_cast<FAttrBlockId*>(tree->AllocFAttrBuffer(FATR_BLOCKID, n * 32));
            ASSERT_NE(rec, nullptr);
            rec->count = n;
            std::memcpy(reinterpret_cast<uint8_t*>(rec) + 20, &ids[i], n * 32);
            ASSERT_EQ(info->_AddFAttr(&rec->hdr), api::kOk);
        }
        info->flags |= kObjDeduped;
    }
    SFileInfo* NewFile(uint64_t id, uint64_t size) {
        SFileInfo* info = tree->CreateFInfo(id);
        EXPECT_NE(info, nullptr);
        info->size = size;
        return info;
    }
    FAttrBlockId* IdsOf(SFileInfo* info) {
        for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next)
            if (r->type == FATR_BLOCKID)
                return reinterpret_cast<FAttrBlockId*>(r);
        return nullptr;
    }
    uint8_t* Sector(uint64_t s) { return dev.bytes.data() + s * 512; }

    EngineServices env;
    MemDevice dev{8 << 20, 512};
    FakeDedupServer server{kBlock, 4096};
    Sink sink;
    UFileTree* tree = nullptr;
};

}  // namespace dedup_fixture
