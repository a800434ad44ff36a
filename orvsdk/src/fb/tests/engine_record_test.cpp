// The backup files a storage makes are recorded in the run's list as they
// are made, split volumes included, and only those the run made: the list
// then takes away exactly the new files.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fb/fb_engine.h"
#include "fb/tests/posix_test_kit.h"
#include "fb/tests/storage_kit.h"

namespace {

using namespace FB;
using namespace storage_kit;
using fbtest::Lines;
using fbtest::Sh;
using plat::testing::Quote;
using plat::testing::TempDir;

std::set<std::string> Files(const std::string& folder) {
    return Lines("find " + Quote(folder) + " -type f | sort");
}

std::set<std::string> Recorded() {
    std::set<std::string> paths;
    for (const CRunCreations::Entry& entry : FBCurrentRunCreations()->Entries()) {
        EXPECT_FALSE(entry.isFolder) << entry.path;
        paths.insert(entry.path);
    }
    return paths;
}

// A split backup of one file, committed and closed.
void WriteBackup(const std::string& folder, bool overwrite) {
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(8192u));
    if (overwrite) {
        bag->Write(FB_PROPERTY_FORCE_OVERWRITE, Variant(1u));
    }
    Opened o = OpenBackup(folder + "/", kBackupCreate, bag);
    ASSERT_EQ(o.rc, 0u);
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/src/data.bin", RandomBytes(40000, 5)), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    ASSERT_EQ(o.storage->Close(), 0u);
}

TEST(EngineRecords, TheStorageRecordsEveryFileItMakes) {
    TempDir dir;
    const std::string folder = dir / "FL000000000000000000";
    Sh("mkdir -p " + Quote(folder) + " && echo mine > " + Quote(folder + "/notes.txt"));
    CSmartPtr<IFileBackupEngine> engine;
    ASSERT_EQ(GetEngineInstance(&engine), 0u);
    const std::set<std::string> before = Files(folder);

    WriteBackup(folder, false);
    std::set<std::string> made = Files(folder);
    for (const std::string& path : before) {
        made.erase(path);
    }
    ASSERT_GT(made.size(), 2u) << "the data file was split";
    EXPECT_EQ(Recorded(), made);

    ASSERT_EQ(FBCurrentRunCreations()->RemoveAll(), 0u);
    EXPECT_EQ(Files(folder), before);
}

TEST(EngineRecords, FilesReplacedInPlaceAreNotTheRuns) {
    TempDir dir;
    const std::string folder = dir / "FL000000000000000000";
    Sh("mkdir -p " + Quote(folder));
    WriteBackup(folder, false);
    const std::set<std::string> earlier = Files(folder);

    CSmartPtr<IFileBackupEngine> engine;
    ASSERT_EQ(GetEngineInstance(&engine), 0u);
    WriteBackup(folder, true);
    // The data volumes were replaced in place; the metadata file was taken
    // away first and made anew, so only that one is the run's.
    const std::string meta = folder + "/archive.vfp";
    EXPECT_EQ(Recorded(), std::set<std::string>{meta});
    ASSERT_EQ(FBCurrentRunCreations()->RemoveAll(), 0u);
    std::set<std::string> expected = earlier;
    expected.erase(meta);
    EXPECT_EQ(Files(folder), expected);
}

}  // namespace
