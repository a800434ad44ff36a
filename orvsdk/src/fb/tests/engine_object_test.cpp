// The engine object: one per process, its checks of Open and Create, its
// settings, version and last log, and what its last release clears.

#include <gtest/gtest.h>

#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_storage.h"
#include "platform/testing/tools.h"

namespace {

using namespace FB;

// Hands out a counted reference. EXPECT is used because the ASSERT macros return without a value
// and cannot stand in a function that returns one.
CSmartPtr<IFileBackupEngine> Engine() {
    CSmartPtr<IFileBackupEngine> engine;
    EXPECT_EQ(GetEngineInstance(&engine), 0u);
    EXPECT_TRUE(engine);
    return engine;
}

TEST(EngineObject, OneEngineWhileHeldAndAFreshOneAfter) {
    EXPECT_EQ(GetEngineInstance(nullptr), api::kFbInvalidPointer);
    // The test needs a process without an engine; a reference leaked by an earlier test would show
    // up here.
    ASSERT_EQ(FBEngineCount(), 0u);
    EXPECT_EQ(FBCurrentRunCreations(), nullptr);
    {
        CSmartPtr<IFileBackupEngine> first = Engine();
        CSmartPtr<IFileBackupEngine> second = Engine();
        // A second request adds a reference to the same object, so the count below is of engines,
        // not of holders.
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(FBEngineCount(), 1u);
        ASSERT_NE(FBCurrentRunCreations(), nullptr);

        CSmartPtr<IPropertyBag> settings;
        ASSERT_EQ(first->GetSettings(&settings), 0u);
        // Leaves a mark in the settings that the engine made after this scope must not show.
        settings->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant("/left/over/"));
        EXPECT_EQ(first->GetSettings(nullptr), api::kFbInvalidPointer);
    }
    EXPECT_EQ(FBEngineCount(), 0u);
    EXPECT_EQ(FBCurrentRunCreations(), nullptr);

    CSmartPtr<IFileBackupEngine> again = Engine();
    CSmartPtr<IPropertyBag> settings;
    ASSERT_EQ(again->GetSettings(&settings), 0u);
    Variant value;
    EXPECT_FALSE(settings->Read(FB_PROPERTY_PARENT_ARCHIVE_PATH, value))
        << "a new engine starts with an empty settings bag";
}

// Each refusal is paired with a check that the out-pointer was cleared.
TEST(EngineObject, OpenAndCreateRefuseBadArguments) {
    CSmartPtr<IFileBackupEngine> engine = Engine();
    struct Case {
        const char* name;
        uint32_t mode;
        const char* path;
        bool nullOut;
        uint32_t expected;
    };
    const Case cases[] = {
        {"access mode 1", 1, "/tmp/x/archive.vfi", false, api::kFbInvalidArg},
        {"access mode 3", 3, "/tmp/x/archive.vfi", false, api::kFbInvalidArg},
        {"empty path", 0, "", false, api::kFbInvalidArg},
        {"null out-pointer", 0, "/tmp/x/archive.vfi", true, api::kFbInvalidPointer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value 0x1 is a marker that is never followed: finding null afterwards proves that
        // Open wrote to the pointer even while refusing.
        IFileBackup* backup = reinterpret_cast<IFileBackup*>(0x1);
        EXPECT_EQ(engine->Open(String(c.path), c.mode, c.nullOut ? nullptr : &backup), c.expected);
        // With a null out-pointer nothing was passed in, so the local marker is still in place and
        // must not be checked.
        if (!c.nullOut) {
            EXPECT_EQ(backup, nullptr) << "nothing is handed out";
        }
    }
    IFileBackup* backup = reinterpret_cast<IFileBackup*>(0x1);
    EXPECT_EQ(engine->Create(String(), &backup), api::kFbInvalidArg);
    EXPECT_EQ(backup, nullptr);
    EXPECT_EQ(engine->Create(String("/tmp/x/"), nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(engine->Delete(String()), api::kFbInvalidArg);
}

TEST(EngineObject, VersionAndLogBeforeAnyBackup) {
    CSmartPtr<IFileBackupEngine> engine = Engine();
    uint32_t major = 7;
    uint32_t minor = 7;
    // With either pointer null the other is not written, so both keep the 7 they started with.
    engine->GetVersion(&major, nullptr);
    engine->GetVersion(nullptr, &minor);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 7u);
    engine->GetVersion(&major, &minor);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);

    ILogEnum* log = reinterpret_cast<ILogEnum*>(0x1);
    EXPECT_EQ(engine->GetLogEnum(0, &log), api::kFbInvalidPointer);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(engine->GetLogEnum(0, nullptr), api::kFbInvalidPointer);

    // A failed open is no source of a log.
    plat::testing::TempDir dir;
    CSmartPtr<IFileBackup> backup;
    // The folder "none" does not exist, so the open fails and must leave the engine without a log.
    EXPECT_NE(engine->Open(String(dir / "none/archive.vfi"), 2, &backup), 0u);
    EXPECT_FALSE(backup);
    EXPECT_EQ(engine->GetLogEnum(0, &log), api::kFbInvalidPointer);
}

TEST(EngineObject, CreateStartsANewRunList) {
    CSmartPtr<IFileBackupEngine> engine = Engine();
    CRunCreations* list = FBCurrentRunCreations();
    ASSERT_NE(list, nullptr);
    // The run below writes its backup there: never outside the test's folder.
    plat::testing::TempDir dir;
    const String earlier = String(dir / "earlier") + "/";
    // Recorded twice on purpose; together with the empty path only one entry may remain.
    FBRecordCreation(earlier, true);
    FBRecordCreation(earlier, true);
    FBRecordCreation(String(), false);
    EXPECT_EQ(list->Count(), 1u) << "duplicates and empty paths are not recorded";
    CSmartPtr<IFileBackup> backup;
    // Whatever the settings make of it, the list of the earlier run is gone.
    (void)engine->Create(String(dir / "a") + "/", &backup);
    // Uses the list pointer fetched before Create, so the list object has to survive Create and
    // only its old entries go.
    EXPECT_FALSE(list->Holds(earlier));
}

TEST(EngineObject, LastReleaseClearsTheBlockDeviceCache) {
    {
        CSmartPtr<IFileBackupEngine> engine = Engine();
        // A null device is enough, since the test only counts entries and never uses one.
        g_RWBlockCache.insert(String("voz://disk9.part1.partlog1.primaryyes"), nullptr);
        ASSERT_EQ(g_RWBlockCache.size(), 1u);
        CSmartPtr<IFileBackupEngine> second = Engine();
        // Dropping one of two references must not clear the cache; only the end of the scope,
        // which drops the last one, may do so.
        second.Reset();
        EXPECT_EQ(g_RWBlockCache.size(), 1u) << "the engine still lives";
    }
    EXPECT_EQ(g_RWBlockCache.size(), 0u);
}

}  // namespace
