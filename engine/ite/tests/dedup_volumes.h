// What the dedup tests over real NTFS volumes share: random file data, the
// block ids a tree keeps for a file, and a fixture with the engine's
// services, a clock and an in-memory dedup server registered.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_dedup_server.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"

namespace dedup_volumes {

// Also the first constructor argument of the fixture's dedup server, so test data sized in
// multiples of it lines up with the server: 524288 bytes.
inline constexpr uint32_t kBlock = 512 * 1024;

// The same size and seed give the same bytes on every run, and a shorter string is a prefix of a
// longer one with that seed. Tests get different content by changing the seed.
inline std::string Random(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(g());
    return s;
}

// The ids of a file's block-id records, in order.
inline std::vector<api::BlockID> IdsOf(const ite::SFileInfo* info) {
    std::vector<api::BlockID> ids;
    // A missing file gives the same empty list as a file with no block-id records.
    if (info == nullptr)
        return ids;
    for (const ite::SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
        if (r->type != ite::FATR_BLOCKID)
            continue;
        const auto* rec = reinterpret_cast<const ite::FAttrBlockId*>(r);
        for (uint32_t i = 0; i < rec->count; ++i) {
            api::BlockID id;
            // Ids start 20 bytes into the record and take 32 bytes each, so id 2 is read at 20 +
            // 64 = 84. Copying avoids relying on the alignment of that address.
            std::memcpy(&id, reinterpret_cast<const uint8_t*>(rec) + 20 + 32 * i, 32);
            ids.push_back(id);
        }
    }
    return ids;
}

class VolumeTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
        env.registry->SaveInterface(api::kSvcDedupServer,
                                    static_cast<api::IFileBlockDedupServer*>(&server));
    }
    void TearDown() override {
        // The registry belongs to `env`, which outlives `server`, so the pointers are withdrawn
        // here, before the clock is destroyed and the members go.
        env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
        clock->Destroy();
    }
    std::string P(const std::string& name) const { return dir / name; }
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    void Sh(const std::string& command) {
        std::string out;
        ASSERT_EQ(plat::testing::RunShell(command + " 2>&1", &out), 0) << command << "\n" << out;
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    std::string Out(const std::string& command) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout(command, &out), 0) << command;
        return out;
    }
    // A file put on the volume by ntfs-3g's ntfscp.
    void Put(const std::string& image, const std::string& path, const std::string& data) {
        // Every call overwrites the same host file, which is only a stopover for ntfscp.
        ASSERT_TRUE(plat::testing::WriteFile(P("host"), data));
        Sh("ntfscp -f " + plat::testing::Quote(P(image)) + " " + plat::testing::Quote(P("host")) +
           " " + plat::testing::Quote(path));
    }
    static bool Same(const std::vector<api::BlockID>& x, const std::vector<api::BlockID>& y) {
        // The sizes are compared first, so memcmp never reads past the shorter list.
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * 32) == 0;
    }

    plat::testing::TempDir dir;
    testing_services::EngineServices env{false};
    api::ITime* clock = nullptr;
    enginetest::FakeDedupServer server{kBlock, 4096};
};

}  // namespace dedup_volumes
