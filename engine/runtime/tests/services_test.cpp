// The registry's lookup through its owner, and the running operation's
// shared state.
#include "runtime/services.h"

#include <gtest/gtest.h>

#include "core/api/interface.h"
#include "runtime/engine_state.h"

namespace {

// A registry of one service, 7.
class OneService final : public api::IInterface {
public:
    void* QueryInterface(uint32_t id) override { return id == 7 ? &service : nullptr; }
    int32_t SaveInterface(uint32_t, void*) override { return 0; }
    void Destroy() override {}
    int service = 0;
};

// Counts the requests for its registry and can go from having none to having one in the middle of
// a test.
class Owner final : public IServiceOwner {
public:
    api::IInterface* Registry() override {
        ++asked;
        return registry;
    }
    api::IInterface* registry = nullptr;
    int asked = 0;
};

TEST(RuntimeServices, LookupsGoToTheOwnersRegistry) {
    EXPECT_EQ(VOZD_GetInterface(0), nullptr);
    OneService registry;
    Owner owner;
    SetServiceOwner(&owner);
    EXPECT_EQ(VOZD_GetInterface(0), nullptr) << "the owner could not make it";
    owner.registry = &registry;
    // Id 0 answers the registry itself. OneService would answer null for 0, so this id is not
    // passed on to QueryInterface.
    EXPECT_EQ(VOZD_GetInterface(0), &registry);
    EXPECT_EQ(VOZD_GetInterface(7), &registry.service);
    EXPECT_EQ(VOZD_GetInterface(8), nullptr);
    // Four lookups ran while the owner was set, and each asked it again, the failed one included;
    // the registry is not cached between lookups.
    EXPECT_EQ(owner.asked, 4);
    // The owner and its registry are locals, so the global pointer is cleared before they go out
    // of scope.
    SetServiceOwner(nullptr);
    EXPECT_EQ(VOZD_GetInterface(7), nullptr);

    EXPECT_EQ(VOZD_GetMutex(), nullptr);
    EXPECT_EQ(VOZD_GetThreadService(), nullptr);
    EXPECT_EQ(VOZD_GetEvent(), nullptr);

    EXPECT_EQ(GetEngineFileService(), nullptr);
    // The pointer is only stored and compared, never called through, so any distinct non-null
    // address will do.
    auto* files = reinterpret_cast<api::IFileIo*>(&registry);
    SetEngineFileService(files);
    EXPECT_EQ(GetEngineFileService(), files);
    SetEngineFileService(nullptr);
}

class CountingReport final : public IDiskIOReport {
public:
    // Returns the count and sets the retry flag, so the test can see both the result and the out
    // parameter come back.
    uint32_t Report(uint32_t, uint64_t, uint64_t count, uint32_t, uint32_t* retry) override {
        *retry = 1;
        return uint32_t(count);
    }
    bool MustRetry() override { return true; }
};

TEST(RuntimeState, DefaultsAndWhatTheEntrySets) {
    int32_t type = 0;
    EXPECT_EQ(CritAns(kCritQuestionBreak, &type), 1);
    EXPECT_EQ(StubDefaultCritAns(1, &type), 0);
    EXPECT_EQ(IgnoreSIP, 0);
    EXPECT_EQ(RWStat.readBytes, 0u);

    EngineTraceLevels levels = GetEngineTraceLevels();
    EXPECT_EQ(levels.vozd + levels.ite + levels.cachemgm, 0);
    SetEngineTraceLevels({2, 4, 9});
    EXPECT_EQ(GetEngineTraceLevels().ite, 4);
    // The levels are shared by the whole process, so they are put back to zero for other tests.
    SetEngineTraceLevels({});

    EXPECT_EQ(GetDiskIOReport(), nullptr);
    CountingReport report;
    SetDiskIOReport(&report);
    uint32_t retry = 0;
    EXPECT_EQ(GetDiskIOReport()->Report(0x80, 0, 3, 5, &retry), 3u);
    EXPECT_EQ(retry, 1u);
    SetDiskIOReport(nullptr);
    EXPECT_EQ(GetDiskIOReport(), nullptr);
}

}  // namespace
