// The file-copy entries: argument checks, option mapping, the migration's
// format options and leading-area check, and the facade lending a mounted
// file system to the copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "ite/file_copy.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

namespace {

using testing_services::EngineServices;

class FileCopyEntry : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
    }
    void TearDown() override {
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        clock->Destroy();
    }

    EngineServices env{false};
    api::ITime* clock = nullptr;
};

TEST_F(FileCopyEntry, WrongArgumentsFailBeforeAnyDeviceIsTouched) {
    testing_dev::MemDevice a(1 << 20, 512), b(1 << 20, 512);
    // Stands for a mounted file system: never dereferenced on these paths.
    auto* fs = reinterpret_cast<VOZD::CFileSystem*>(&a);
    struct Case {
        const char* what;
        bool registry;
        api::IDeviceRWBlock* srcDev;
        VOZD::CFileSystem* srcFs;
        api::IDeviceRWBlock* dstDev;
        VOZD::CFileSystem* dstFs;
    };
    const Case cases[] = {
        {"no registry", false, &a, nullptr, &b, nullptr},
        {"source device and file system", true, &a, fs, &b, nullptr},
        {"no source", true, nullptr, nullptr, &b, nullptr},
        {"target device and file system", true, &a, nullptr, &b, fs},
        {"no target", true, &a, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            ite::ITE_CopyFiles(c.registry ? env.registry : nullptr, c.srcDev, c.srcFs, c.dstDev,
                               c.dstFs, nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr),
            api::kErrInvalid);
    }
    EXPECT_EQ(a.reads + a.writes + b.reads + b.writes, 0);
}

TEST(FileCopyOptions, TreeBitsFollowTheCopyOptions) {
    struct Case {
        uint64_t options;
        bool fromFs, toFs;
        uint64_t bits;
    };
    const Case cases[] = {
        {0, false, false, 0},
        {0, true, false, 0x8000000},
        {0, false, true, 0x4000020},
        {0x100, false, false, 1},
        {0x200, false, true, 0x4000022},
        {0x300, false, true, 0x4000023},
        {0x1000, false, false, 0x10},
        // Security warnings are kept only when writing through a file system.
        {0x4000, false, false, 0},
        {0x4000, false, true, 0x4000060},
        {0x5300, true, true, 0xC000073},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(ite::FileCopyTreeOptions(c.options, c.fromFs, c.toFs), c.bits);
    }
}

TEST(FileCopyOptions, MigrationFormatsLikeTheSource) {
    const VOZD::OptFormat ntfs = ite::MigrateFormatOptions(2, false);
    EXPECT_EQ(ntfs.sectorsPerTrack, 63);
    EXPECT_EQ(ntfs.heads, 255);
    EXPECT_EQ(ntfs.media, 0xF8);
    // A compressed root would refuse clusters above 4 KiB and compress
    // every file copied: the format stays uncompressed.
    EXPECT_EQ(ntfs.compression, 0);
    const VOZD::OptFormat fat = ite::MigrateFormatOptions(8, false);
    EXPECT_EQ(fat.sectorsPerTrack, 63);
    EXPECT_EQ(fat.heads, 255);
    EXPECT_EQ(fat.media, 0xF8);
    // HFS+: journaled, and case-sensitive exactly when the source is.
    EXPECT_EQ(ite::MigrateFormatOptions(32, false).optionB, 0x1u);
    EXPECT_EQ(ite::MigrateFormatOptions(32, true).optionB, 0x101u);
    EXPECT_EQ(ite::MigrateFormatOptions(64, false).optionA, 0x010101u);
    const VOZD::OptFormat other = ite::MigrateFormatOptions(16, true);
    const VOZD::OptFormat zero{};
    EXPECT_EQ(std::memcmp(&other, &zero, sizeof zero), 0);
}

TEST_F(FileCopyEntry, MigrationNeedsTheLeadingAreaOnTheTarget) {
    testing_dev::MemDevice source(1 << 20, 512), target(1 << 20, 512);
    const uint64_t sectors = (1 << 20) / 512;
    EXPECT_EQ(ite::ITE_MigrateOs(nullptr, &source, &target, nullptr, 0, 1, nullptr, 16, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(
        ite::ITE_MigrateOs(env.registry, nullptr, &target, nullptr, 0, 1, nullptr, 16, nullptr),
        api::kErrInvalid);
    EXPECT_EQ(
        ite::ITE_MigrateOs(env.registry, &source, nullptr, nullptr, 0, 1, nullptr, 16, nullptr),
        api::kErrInvalid);
    EXPECT_EQ(ite::ITE_MigrateOs(env.registry, &source, &target, nullptr, 0, 1, nullptr,
                                 sectors + 1, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(target.writes, 0);
    // An area of the whole target is accepted: the blank source then
    // fails the scan, with the scan's own code, and the target is untouched.
    const api::Result r = ite::ITE_MigrateOs(env.registry, &source, &target, nullptr, 0, 1, nullptr,
                                             sectors, nullptr);
    EXPECT_NE(r, api::kErrInvalid);
    EXPECT_NE(r, api::kOk);
    EXPECT_EQ(target.writes, 0);
}

// The copy opens the caller's mounted file system through a facade of its
// own; the lender's facade must find its volume as it left it.
TEST_F(FileCopyEntry, LentFileSystemComesBackUnchanged) {
    ORV_REQUIRE_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string image = dir / "v.img";
    ASSERT_EQ(plat::testing::RunShell("truncate -s 32M " + plat::testing::Quote(image) +
                                      " && mkntfs -q -F -Q " + plat::testing::Quote(image) +
                                      " >/dev/null 2>&1"),
              0);
    testing_dev::FileDevice device(image, false);
    VOZD::CVOZD lender(env.mm, env.registry);
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t type = 0, status = 0;
    ASSERT_EQ(lender.Init(devices, 1, 0x1F2FE, &type, 0, &status), api::kOk);
    ASSERT_EQ(lender.MkDir(1, "/kept", nullptr), api::kOk);
    ASSERT_EQ(lender.ChDir(1, "/kept"), api::kOk);
    VOZD::CFileSystem* fs = lender.GetFileSystem();
    const int32_t rootCount = fs->GetRoot()->GetOpenCount();
    {
        VOZD::CVOZD borrower(env.mm, env.registry);
        EXPECT_EQ(borrower.Attach(nullptr), api::kErrInvalid);
        ASSERT_EQ(borrower.Attach(fs), api::kOk);
        EXPECT_EQ(borrower.Attach(fs), api::kErrInvalid);
        // Its own current directory: the root, whatever the lender's is.
        VOZD::VOZDFileHandle* file = nullptr;
        ASSERT_EQ(borrower.Open(&file, 1, "made.txt", VOZD::kOpenCreate), api::kOk);
        size_t done = 0;
        ASSERT_EQ(borrower.Write(&done, "abc", 3, file), api::kOk);
        // Left open: the detach closes it.
        borrower.Detach();
        EXPECT_EQ(borrower.GetFileSystem(), nullptr);
        borrower.Dtor();
    }
    EXPECT_EQ(lender.GetFileSystem(), fs);
    EXPECT_EQ(fs->GetRoot()->GetOpenCount(), rootCount);
    uint32_t attributes = 0, attributes2 = 0;
    EXPECT_EQ(lender.GetAttr(1, "/made.txt", &attributes, &attributes2), api::kOk);
    // Still in the lender's current directory.
    EXPECT_EQ(lender.GetAttr(1, "../made.txt", &attributes, &attributes2), api::kOk);
    lender.Dtor();
    EXPECT_FALSE(env.Logged("Refference counter")) << env.Lines();
}

}  // namespace
