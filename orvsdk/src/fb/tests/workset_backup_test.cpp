// The working set over a backup's contents, as a restore walks it: the
// index's folders lead to everything below them, records or not. (Backup
// objects take no masks: a restore's masks are not the working set's.)
#include <set>

#include "fb/fb_workset.h"
#include "storage_kit.h"

using namespace storage_kit;
using plat::testing::TempDir;

namespace {

void MakeBackup(const std::string& folder) {
    Opened o = OpenBackup(folder + "/", kBackupCreate);
    ASSERT_EQ(o.rc, 0u);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/data/"), 0u);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/data/a/"), 0u);
    // /data/a/b/ gets no record of its own: only its file has one.
    for (const char* path :
         {"/data/a/short.txt", "/data/a/b/under.txt", "/data/x.tmp", "/data/y.txt"}) {
        ASSERT_EQ(AppendFile(o.storage, o.backup, path, "content of " + std::string(path)), 0u);
    }
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    ASSERT_EQ(o.storage->Close(), 0u);
}

struct Walked {
    std::set<std::string> paths;
    std::set<std::string> unreadable;  // handed out with their reason
};

Walked WalkBackup(const std::string& folder, const StringList& constraints) {
    CSmartPtr<IPropertyBag> bag = NewBag();
    if (!constraints.empty()) {
        bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(constraints));
    }
    Opened o = OpenBackup(folder + "/", kBackupOpenRead, bag);
    EXPECT_EQ(o.rc, 0u);
    Walked walked;
    CSmartPtr<IFileSystemEnum> walk;
    EXPECT_EQ(o.storage->GetWorkingSetEnum(&walk), 0u);
    if (!walk) {
        return walked;
    }
    CSmartPtr<IErrorInfo> error;
    EXPECT_EQ(error.QueryFrom(walk.get(), IID_IErrorInfo), 0u);
    for (;;) {
        CSmartPtr<IFileSystemObject> object;
        const uint32_t rc = walk->GetNext(&object);
        if (rc == api::kFbNoMoreElements) {
            break;
        }
        EXPECT_EQ(rc, 0u);
        if (rc != 0) {
            break;
        }
        walked.paths.insert(object->GetPath());
        if (!error->GetErrDescription().empty()) {
            walked.unreadable.insert(object->GetPath());
        }
    }
    return walked;
}

}  // namespace

// A folder of the index without a record of its own (the volume "/", a
// folder only its files were stored for) leads to what lies below it
// without being reported; a constraint naming one is handed out with its
// reason.
TEST(WorksetBackup, IndexFoldersLeadBelowThemWithOrWithoutRecords) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);

    const Walked all = WalkBackup(folder, {});
    EXPECT_EQ(all.paths,
              (std::set<std::string>{"/data/", "/data/a/", "/data/a/short.txt",
                                     "/data/a/b/under.txt", "/data/x.tmp", "/data/y.txt"}));
    EXPECT_TRUE(all.unreadable.empty());

    const Walked below = WalkBackup(folder, {"/data/a/"});
    EXPECT_EQ(below.paths,
              (std::set<std::string>{"/data/a/", "/data/a/short.txt", "/data/a/b/under.txt"}));
}

// A constraint the backup does not hold fails alone: its storage's answer
// ("no more elements") must not end the working set.
TEST(WorksetBackup, AMissingConstraintDoesNotEndTheWalk) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS,
               Variant(StringList{"/data/a/b/", "/nowhere/", "/data/y.txt"}));
    Opened o = OpenBackup(folder + "/", kBackupOpenRead, bag);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(o.storage->GetWorkingSetEnum(&walk), 0u);
    std::vector<uint32_t> results;
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) {
        CSmartPtr<IFileSystemObject> object;
        const uint32_t rc = walk->GetNext(&object);
        results.push_back(rc);
        if (rc == api::kFbNoMoreElements) {
            break;
        }
        if (object) {
            paths.push_back(object->GetPath());
        }
    }
    EXPECT_EQ(results, (std::vector<uint32_t>{api::kFbNotFound, api::kFbNotFound, 0u,
                                              api::kFbNoMoreElements}));
    EXPECT_EQ(paths, std::vector<std::string>{"/data/y.txt"});
}
