#include "core/registry.h"

#include <gtest/gtest.h>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/mem_mgr.h"

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { m_root = new core::TMemMgr(nullptr, 0); }
    void TearDown() override {
        api::IMemoryManager::MemStat s{};
        m_root->GetStat(&s);
        EXPECT_EQ(s.bytesInUse, 0u) << "the registry left memory behind";
        m_root->Release();
    }
    uint64_t Allocations() {
        api::IMemoryManager::MemStat s{};
        m_root->GetStat(&s);
        return s.allocations;
    }

    core::TMemMgr* m_root = nullptr;
    int m_a = 1;
    int m_b = 2;
};

TEST_F(RegistryTest, SaveReplacesAndNullWithdraws) {
    api::IInterface* reg = api::BASE_CreateIInterface(m_root);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->QueryInterface(api::kSvcLog), nullptr);  // never saved

    uint64_t before = Allocations();
    EXPECT_EQ(reg->SaveInterface(api::kSvcLog, &m_a), 0);
    EXPECT_EQ(reg->SaveInterface(api::kSvcLog, &m_b), 0);
    EXPECT_EQ(Allocations(), before + 1);  // one entry for the id
    EXPECT_EQ(reg->QueryInterface(api::kSvcLog), &m_b);
    EXPECT_EQ(reg->Query<int>(api::kSvcLog), &m_b);

    EXPECT_EQ(reg->SaveInterface(api::kSvcMessage, &m_a), 0);
    EXPECT_EQ(reg->SaveInterface(api::kSvcLog, nullptr), 0);
    EXPECT_EQ(reg->QueryInterface(api::kSvcLog), nullptr);
    EXPECT_EQ(reg->QueryInterface(api::kSvcMessage), &m_a);
    EXPECT_EQ(Allocations(), before + 2);
    reg->Destroy();
}

TEST_F(RegistryTest, StartUpOrderAndBothNames) {
    api::IInterface* reg = core::BASE_CreateIInterface(m_root);
    ASSERT_NE(reg, nullptr);
    const uint32_t ids[] = {0xFB05, 0xFB01, 0xFB02, 0xFB03, 0xFB08, 0xFB0A, 0xFB09, 0xFB0B};
    int services[8];
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(reg->SaveInterface(ids[i], &services[i]), 0);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(reg->QueryInterface(ids[i]), &services[i]);
    }
    EXPECT_EQ(reg->QueryInterface(api::kSvcThreadFactory), nullptr);
    EXPECT_EQ(reg->QueryInterface(api::kSvcPerfCounter), nullptr);
    reg->Destroy();
}

TEST_F(RegistryTest, DestroyLeavesServicesUsable) {
    api::IMemoryManager* service = nullptr;
    ASSERT_EQ(m_root->CreateMemoryManager(0, &service), 0);
    api::IInterface* reg = api::BASE_CreateIInterface(m_root);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->SaveInterface(api::kSvcMemoryManager, service), 0);
    reg->Destroy();
    void* block = service->Malloc(16);
    EXPECT_NE(block, nullptr);
    service->Free(block);
    service->Release();
}

TEST_F(RegistryTest, OutOfMemory) {
    EXPECT_EQ(api::BASE_CreateIInterface(nullptr), nullptr);
    EXPECT_EQ(core::BASE_CreateIInterface(nullptr), nullptr);

    // Room for the registry object only.
    auto* tight = new core::TMemMgrLimit(m_root, 0);
    tight->SetMemoryLimit(sizeof(api::UInterface) - 1);
    EXPECT_EQ(api::BASE_CreateIInterface(tight), nullptr);

    tight->SetMemoryLimit(sizeof(api::UInterface));
    api::IInterface* reg = api::BASE_CreateIInterface(tight);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->SaveInterface(api::kSvcLog, &m_a), static_cast<int32_t>(api::kErrNoMemory));
    EXPECT_EQ(reg->QueryInterface(api::kSvcLog), nullptr);  // unchanged
    reg->Destroy();
    EXPECT_EQ(tight->GetBytesInUse(), 0u);
    tight->Release();
}

}  // namespace
