// The dedup through a mounted file system over ntfs-3g volumes: the same
// ids as the volume pass, a rerun over its own index, a file that cannot be
// opened, a path list.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "dedup_volumes.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_dedup_server.h"
#include "enginetest/file_device.h"
#include "fixture_tree.h"
#include "ite/dedup.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"

namespace {

using dedup_volumes::IdsOf;
using dedup_volumes::kBlock;
using dedup_volumes::Random;
using enginetest::FakeDedupServer;
using plat::testing::Quote;
using plat::testing::RunShell;
using testing_dev::FileDevice;
using testing_services::EngineServices;

// Runs ITE_FBDedupFiles and ITE_FBDedupSync against real NTFS images and judges them by the saved
// index, the blocks in the fake service and the returned state. A typical test formats an image,
// makes directories, puts files in and calls Files, which mounts the image and hands its file
// system to the entry. The entry writes a MemIndexFile; Load turns that into a tree and Info finds
// a path in it, so ids and the deduplicated flag can be checked. The service is reached through
// env.registry, so whichever server is registered at the time of a call receives its blocks.
class DedupFs : public dedup_volumes::VolumeTest {
public:
    // Directories through our own driver: ntfscp makes none.
    void MkDirs(const std::string& image, std::vector<std::string> paths) {
        // The second option is false because this mount writes; mounts that just read the image
        // pass true. The device is declared before the volume so that it outlives it.
        FileDevice dev(P(image), FileDevice::Options{512, false, false, false, 0});
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t type = 0, status = 0;
        ASSERT_EQ(volume.Init(devices, 1, ite::kFsNtfs, &type, 0, &status), api::kOk);
        for (const std::string& p : paths)
            ASSERT_EQ(volume.MkDir(1, p.c_str(), nullptr), api::kOk) << p;
        // Flushed and checked before the teardown, since ntfscp works on the image next and needs
        // the directories to be there.
        ASSERT_EQ(volume.FlushAll(), api::kOk);
        volume.Dtor();
    }
    void MakeNtfs(const std::string& image) {
        // truncate makes a sparse file of the full size; -F is needed because mkntfs otherwise
        // refuses a target that is not a block device.
        Sh("truncate -s 48M " + Quote(P(image)) + " && mkntfs -q -F -Q " + Quote(P(image)));
    }
    // Runs the entry over the image mounted by the facade.
    api::Result Files(const std::string& image, api::IIndexFile* previous, api::IIndexFile* result,
                      uint32_t flags, uint32_t* state, const char* paths = nullptr) {
        FileDevice dev(P(image), FileDevice::Options{512, true, false, false, 0});
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t type = 0, status = 0;
        api::Result r = volume.Init(devices, 1, ite::kFsNtfs, &type, 0, &status);
        // EXPECT, as ASSERT cannot be used in a function that returns a value. The test of r below
        // keeps the entry from running over a failed mount, and the mount's error goes back to the
        // caller.
        EXPECT_EQ(r, api::kOk);
        if (r == api::kOk)
            r = ite::ITE_FBDedupFiles(env.registry, volume.GetFileSystem(), previous, result, flags,
                                      1, paths, nullptr, 0, nullptr, state);
        volume.Dtor();
        return r;
    }
    // Rewinds first, so an index that was just written can be loaded straight away. The caller has
    // to Destroy the returned tree.
    ite::UFileTree* Load(fixture::MemIndexFile* index) {
        index->Rewind();
        ite::UFileTree* tree = ite::ITE_GetFileTree(env.mm, env.registry);
        EXPECT_EQ(tree->LoadIndexFile(index, 2), api::kOk);
        return tree;
    }
    // Gives null, besides failing the test, when the path is not in the tree. The tests use the
    // result before they destroy the tree.
    ite::SFileInfo* Info(ite::UFileTree* tree, const char* path) {
        ite::NameNode* node = nullptr;
        EXPECT_EQ(tree->FindFile(1, path, false, &node), api::kOk) << path;
        return node != nullptr ? node->info : nullptr;
    }
};

TEST_F(DedupFs, SameIdsAsTheVolumePassAndARerunChangesNothing) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeNtfs("v.img");
    MkDirs("v.img", {"/sub"});
    // Three full blocks and a tail of 1000 bytes, which takes two sectors of a fourth block: hence
    // the 4 ids expected below.
    Put("v.img", "/a.bin", Random(3 * kBlock + 1000, 1));
    Put("v.img", "/sub/deep.bin", Random(kBlock / 2, 2));
    Put("v.img", "/small.txt", Random(100, 3));
    Put("v.img", "/PAGEFILE.SYS", Random(kBlock, 4));

    fixture::MemIndexFile files;
    // Starts at a value no check accepts, so the 0 expected below shows that the entry sets the
    // state itself.
    uint32_t state = 99;
    ASSERT_EQ(Files("v.img", nullptr, &files, 0, &state), api::kOk);
    EXPECT_EQ(state, 0u);
    fixture::MemIndexFile volume;
    {
        // The volume pass gets a service of its own: it starts without the blocks of the file
        // pass, and the put count of `server` stays that of the file pass.
        FakeDedupServer other{kBlock, 4096};
        env.registry->SaveInterface(api::kSvcDedupServer,
                                    static_cast<api::IFileBlockDedupServer*>(&other));
        FileDevice dev(P("v.img"), FileDevice::Options{512, true, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &dev, nullptr, nullptr, &volume, nullptr, 0,
                                         0, nullptr),
                  api::kOk);
        // Put back before `other` goes out of scope, as the reruns below look the service up
        // again.
        env.registry->SaveInterface(api::kSvcDedupServer,
                                    static_cast<api::IFileBlockDedupServer*>(&server));
    }
    ite::UFileTree* a = Load(&files);
    ite::UFileTree* b = Load(&volume);
    for (const char* path : {"/a.bin", "/sub/deep.bin"}) {
        const auto ids = IdsOf(Info(a, path));
        // Without this, two empty lists could pass the comparison that follows.
        EXPECT_FALSE(ids.empty()) << path;
        EXPECT_TRUE(Same(ids, IdsOf(Info(b, path)))) << path;
        EXPECT_NE(Info(a, path)->flags & ite::kObjDeduped, 0) << path;
    }
    EXPECT_EQ(IdsOf(Info(a, "/a.bin")).size(), 4u);
    // PAGEFILE.SYS holds a full block of random bytes, twice the size of deep.bin, which is
    // deduplicated. So it is left out for its name, not for its size.
    for (const char* path : {"/small.txt", "/PAGEFILE.SYS"}) {
        EXPECT_TRUE(IdsOf(Info(a, path)).empty()) << path;
        EXPECT_EQ(Info(a, path)->flags & ite::kObjDeduped, 0) << path;
    }
    a->Destroy();
    b->Destroy();

    // Over its own index: nothing changed, nothing read, no index written
    // unless asked for.
    const uint64_t puts = server.putCalls;
    fixture::MemIndexFile again;
    // Load has read this index, so it must be rewound before it serves as the previous one.
    files.Rewind();
    ASSERT_EQ(Files("v.img", &files, &again, 0, &state), api::kOk);
    EXPECT_EQ(state & 1, 1u);
    EXPECT_TRUE(again.blocks.empty());
    EXPECT_EQ(server.putCalls, puts);
    files.Rewind();
    // `again` is still empty here, so any blocks found in it afterwards come from the forced save.
    ASSERT_EQ(Files("v.img", &files, &again, ite::kDedupFilesForceSave, &state), api::kOk);
    EXPECT_FALSE(again.blocks.empty());
    a = Load(&again);
    EXPECT_EQ(IdsOf(Info(a, "/a.bin")).size(), 4u);
    a->Destroy();
}

TEST_F(DedupFs, PathListReadsOnlyWhatItSelects) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeNtfs("v.img");
    // Made in the order given, so a parent has to stand before its child.
    MkDirs("v.img", {"/x", "/x/y"});
    Put("v.img", "/a.bin", Random(kBlock, 1));
    Put("v.img", "/x/y/deep.bin", Random(kBlock, 2));
    fixture::MemIndexFile index;
    uint32_t state = 0;
    // The written zero and the one the literal adds give two in a row, which ends a list of
    // zero-terminated paths after its first entry.
    ASSERT_EQ(Files("v.img", nullptr, &index, 0, &state, "/x/y/deep.bin\0"), api::kOk);
    // The two files come from different seeds, so reading a.bin as well would have left 2 blocks
    // in the service.
    EXPECT_EQ(server.BlockCount(), 1u);
    ite::UFileTree* t = Load(&index);
    EXPECT_EQ(IdsOf(Info(t, "/x/y/deep.bin")).size(), 1u);
    t->Destroy();
}

// The mend: a file the file system cannot open keeps its data, is never
// recorded as deduplicated, and the state says so.
TEST_F(DedupFs, AFileThatCannotBeOpenedKeepsItsDataAndIsReported) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    MakeNtfs("old.img");
    Put("old.img", "/keep.bin", Random(kBlock, 1));
    Put("old.img", "/gone.bin", Random(kBlock, 2));
    MakeNtfs("new.img");
    // Same seed and size as in the old volume, so the old tree's entry fits this file; gone.bin
    // has no counterpart here.
    Put("new.img", "/keep.bin", Random(kBlock, 1));
    // A tree of the old volume, taken as the tree of the new one.
    fixture::MemIndexFile scan;
    {
        FileDevice dev(P("old.img"), FileDevice::Options{512, true, false, false, 0});
        ASSERT_EQ(ite::ITE_SaveIndexFile(env.registry, &dev, &scan, 0, 0, nullptr, nullptr),
                  api::kOk);
    }
    fixture::MemIndexFile result;
    uint32_t state = 0;
    scan.Rewind();
    // The tree from the scan still lists gone.bin, whose open fails on this volume. The entry
    // returns kOk all the same, so the state bit is what tells the caller.
    ASSERT_EQ(Files("new.img", &scan, &result, ite::kDedupFilesFromIndex, &state), api::kOk);
    EXPECT_NE(state & ite::kDedupFilesUnopened, 0u);
    ite::UFileTree* t = Load(&result);
    EXPECT_EQ(IdsOf(Info(t, "/keep.bin")).size(), 1u);
    EXPECT_NE(Info(t, "/keep.bin")->flags & ite::kObjDeduped, 0);
    // Both ids and flag are checked, because a set flag without ids is how the volume pass records
    // an all-zero file.
    EXPECT_TRUE(IdsOf(Info(t, "/gone.bin")).empty());
    EXPECT_EQ(Info(t, "/gone.bin")->flags & ite::kObjDeduped, 0);
    t->Destroy();
}

TEST_F(DedupFs, RefusesMissingServices) {
    // First no registry at all, then a registry but no file system; each has to be refused by
    // itself.
    EXPECT_EQ(ite::ITE_FBDedupFiles(nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr, 0,
                                    nullptr, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(ite::ITE_FBDedupFiles(env.registry, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr,
                                    0, nullptr, nullptr),
              api::kErrInvalid);
}

// The sync: the target gets the source's names, and the index saved of it
// names the source files' blocks.
TEST_F(DedupFs, SyncGivesTheTargetTheSourceNamesAndItsIndexTheIds) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsls", "ntfsfix");
    MakeNtfs("src.img");
    MakeNtfs("dst.img");
    // Two full blocks and 7 bytes more, which makes 3 ids.
    const std::string a = Random(2 * kBlock + 7, 1);
    Put("src.img", "/a.bin", a);
    Put("src.img", "/small.txt", Random(300, 2));
    fixture::MemIndexFile result;
    {
        FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice dst(P("dst.img"), FileDevice::Options{512, false, false, false, 0});
        EXPECT_EQ(ite::ITE_FBDedupSync(env.registry, &src, nullptr, nullptr, 0, &dst, &result, 1,
                                       nullptr, nullptr, nullptr, nullptr),
                  api::kOk);
        // Differs from the call above in the file system argument alone. Address 1 cannot be
        // dereferenced, so the entry has to refuse a device given together with a file system
        // before it touches the pointer.
        EXPECT_EQ(
            ite::ITE_FBDedupSync(env.registry, &src, reinterpret_cast<VOZD::CFileSystem*>(1),
                                 nullptr, 0, &dst, &result, 1, nullptr, nullptr, nullptr, nullptr),
            api::kErrInvalid);
    }
    std::string out;
    // With -n ntfsfix changes nothing and just reports; its error output is joined in so that a
    // failure shows the reason.
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("dst.img")) + " 2>&1", &out), 0) << out;
    std::string list;
    EXPECT_EQ(plat::testing::RunShellStdout("ntfsls " + Quote(P("dst.img")), &list), 0);
    EXPECT_NE(list.find("a.bin"), std::string::npos) << list;
    EXPECT_NE(list.find("small.txt"), std::string::npos) << list;
    ite::UFileTree* t = Load(&result);
    EXPECT_EQ(IdsOf(Info(t, "/a.bin")).size(), 3u);
    t->Destroy();
    // small.txt adds nothing: the 3 blocks are those of a.bin.
    EXPECT_EQ(server.BlockCount(), 3u);
}

}  // namespace
