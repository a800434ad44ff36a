// Deleting a folder of a partition: through the file-system library on a
// FAT image made by mkfs.fat and mtools (checked by mdir and fsck.fat), and
// on a host mount, where links are removed but never followed and the
// engine's own folders are refused.
#include "stub1/arc/folder_delete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/api/result_codes.h"
#include "stub1/model_root.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/testing/vol_images.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using volimg::Image;

// Zeroes the whole request, then copies in at most as many bytes as the path field holds. A
// shorter path is ended by the zeros already there; one that fills the field gets no terminator.
std::unique_ptr<_DELETE_FOLDER> Request(const std::string& path) {
    auto r = std::make_unique<_DELETE_FOLDER>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof *r);
    r->folder.isVozdPath = 1;
    std::memcpy(r->folder.path, path.data(), std::min(path.size(), sizeof r->folder.path));
    return r;
}

std::string Sha(const std::string& path) {
    std::string out;
    RunShellStdout("sha256sum " + Quote(path), &out);
    return out.substr(0, 64);
}

// lstat looks at the name itself, so a link counts as present whatever its target is. The host
// test relies on this when it expects the link beside the deleted folder to remain.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(CFolderSearcher, PathsAndAHostWalk) {
    const struct {
        const char* in;
        const char* folder;
        // Counted in the normalized path, with the added trailing slash: "/a/b" becomes "/a/b/"
        // and counts 3, "a" becomes "a/" and counts 1.
        uint64_t separators;
    } cases[] = {
        {"/a/b", "/a/b/", 3},
        {"/a/b/", "/a/b/", 3},
        {"\\a\\b\\", "/a/b/", 3},
        {"a", "a/", 1},
    };
    for (const auto& c : cases) {
        CFolderSearcher s;
        ASSERT_TRUE(s.setPath(c.in)) << c.in;
        EXPECT_EQ(s.FolderPath(), c.folder) << c.in;
        EXPECT_EQ(s.Separators(), c.separators) << c.in;
    }
    CFolderSearcher tooLong;
    // The added slash takes part in the limit: 2047 characters and one slash make 2048, one byte
    // too many.
    EXPECT_FALSE(tooLong.setPath(std::string(2047, 'x').c_str()));

    plat::testing::TempDir dir;
    // The link's target is relative to w, so it leads to the sibling folder outside. A walk that
    // followed it would report a folder, "link/", instead of the "link@" expected below.
    ASSERT_EQ(RunShell("cd " + Quote(dir.path()) +
                       " && mkdir -p w/sub outside && touch w/file outside/keep && "
                       "ln -s ../outside w/link"),
              0);
    CFolderSearcher s;
    ASSERT_TRUE(s.setPath((dir / "w").c_str()));
    std::set<std::string> seen;
    // The loop also ends when the folder cannot be read, so the error is checked after it; without
    // that check a failed walk would look like a short one.
    for (bool ok = s.find_first(); ok; ok = s.find_next()) {
        seen.insert(s.EntryName() + (s.EntryIsFolder() ? "/" : "") + (s.EntryIsLink() ? "@" : ""));
        EXPECT_EQ(s.EntryPath(), dir / "w/" + s.EntryName());
        EXPECT_FALSE(s.EntryCrossesMount());
    }
    EXPECT_EQ(s.LastError(), 0u);
    EXPECT_EQ(seen, (std::set<std::string>{"file", "sub/", "link@"}));
    s.find_close();
    // Closing the walk leaves the entry path naming the folder itself, without the trailing slash
    // that setPath added.
    EXPECT_EQ(s.EntryPath(), dir / "w");

    // A folder named through a link is not walked.
    CFolderSearcher through;
    // setPath turns this into "w/link/", and a path ending in a slash normally makes the system
    // resolve a final link. The refusal therefore has to come from the searcher's own handling of
    // the last name.
    ASSERT_TRUE(through.setPath((dir / "w/link").c_str()));
    EXPECT_FALSE(through.find_first());
    EXPECT_NE(through.LastError(), 0u);
}

TEST(FolderChecks, RootsAndUnsafeComponents) {
    // The last two resolve to nothing: in "/x/.." the parent part cancels x, and in "a/./.." the
    // single dot is dropped before a is cancelled.
    for (const char* root : {"", "/", "\\", "//", "C:", "c:\\", "/x/..", "a/./.."}) {
        EXPECT_TRUE(IsVolumeRootFolder(root)) << root;
    }
    // "/a/b/.." resolves to "/a", which is below the root. The component check is what catches
    // such a path.
    for (const char* folder : {"/a", "a\\b", "C:\\a", "/a/b/.."}) {
        EXPECT_FALSE(IsVolumeRootFolder(folder)) << folder;
    }
    for (const char* bad : {"/a/../b", "./a", "/a/.", "a\nb", "a\tb"}) {
        EXPECT_TRUE(HasUnsafeFolderComponent(bad)) << bad;
    }
    // Dots count only when they are the whole component, so "a..b" and ".hidden" pass, and a
    // single trailing separator leaves no empty name between two others.
    for (const char* good : {"/a/b", "a..b/c", "/.hidden/x", "a\\b\\"}) {
        EXPECT_FALSE(HasUnsafeFolderComponent(good)) << good;
    }
}

class FolderDelete : public ModelFixture {
protected:
    // The system grants the volume lock, as to a sole user.
    void SetUp() override {
        ModelFixture::SetUp();
        GrantVolumeLocks();
    }
    // FAT32 with /top/{t1.bin, sub/{s1.bin, deep/d1.bin}, empty/} beside
    // the image's own a.bin and dir/b.bin.
    void MakeFat() {
        m_image = volimg::Fat32(m_dir.path());
        // The file system starts 1 MiB into the image, after the partition table; mtools takes
        // that offset after "@@". ExpectFsckClean skips the same amount with dd.
        const std::string img = Quote(m_image.path) + "@@1M";
        ASSERT_EQ(RunShell("export MTOOLS_SKIP_CHECK=1; mmd -i " + img +
                           " ::top ::top/sub ::top/sub/deep "
                           "::top/empty ::topx && mcopy -i " +
                           img + " " + Quote(m_dir / "a.bin") + " ::top/t1.bin && mcopy -i " + img +
                           " " + Quote(m_dir / "a.bin") + " ::top/sub/s1.bin && mcopy -i " + img +
                           " " + Quote(m_dir / "b.bin") + " ::top/sub/deep/d1.bin && mcopy -i " +
                           img + " " + Quote(m_dir / "a.bin") + " ::topx/keep.bin"),
                  0);
    }
    // Builds the disk model from the image file, so MakeFat has to run first. It reports a failure
    // and returns null because a fatal gtest assertion cannot be used in a function that returns a
    // value; callers assert on the pointer.
    CPartition* Part() {
        CDisk* disk = BuildWithVolumes(m_image.path);
        if (disk == nullptr || Used(disk).empty()) {
            ADD_FAILURE() << "no partition";
            return nullptr;
        }
        return Used(disk).front();
    }
    // The error text is discarded and the exit status ignored, so a folder that does not exist
    // gives an empty string, which the tests take as proof of removal.
    std::string Mdir(const std::string& path) {
        std::string out;
        RunShellStdout("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(m_image.path) + "@@1M " +
                           Quote("::" + path) + " 2>/dev/null",
                       &out);
        return out;
    }
    // Hashes the file's content as read through the FAT. A missing file still gives a digest, that
    // of empty input, so a result means something only beside one taken before the deletion.
    std::string Mtype(const std::string& path) {
        std::string out;
        RunShellStdout("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(m_image.path) + "@@1M " +
                           Quote("::" + path) + " | sha256sum",
                       &out);
        return out.substr(0, 64);
    }
    void ExpectFsckClean() {
        std::string out;
        const std::string vol = m_dir / "vol.fs";
        // The file system is copied out of the image so that fsck.fat finds its boot sector at
        // offset zero. The -n option keeps the check from repairing what it should report.
        ASSERT_EQ(RunShell("dd if=" + Quote(m_image.path) + " of=" + Quote(vol) +
                           " bs=1M skip=1 status=none"),
                  0);
        EXPECT_EQ(RunShell("fsck.fat -n " + Quote(vol) + " 2>&1", &out), 0) << out;
    }
    Image m_image;
};

TEST_F(FolderDelete, OnTheLibraryVolumeEveryFormOfThePathRemovesTheWholeTree) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "mdir", "mtype", "fsck.fat", "sfdisk");
    for (const char* path : {"/top", "top\\", "\\top\\", "C:\\top"}) {
        SCOPED_TRACE(path);
        MakeFat();
        // Taken anew in each round, since MakeFat has just built the image again, and before the
        // deletion, to give the later comparison its reference.
        const std::string keep = Mtype("/topx/keep.bin");
        const std::string a = Mtype("/a.bin");
        CPartition* part = Part();
        ASSERT_NE(part, nullptr);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request(path).get()), 0u);
        // A finished deletion must leave neither the volume lock nor a reference to the volume's
        // block device behind.
        EXPECT_FALSE(part->IsLocked());
        EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
        CBaseObj::m_writeEnable = 0;
        Forget();
        EXPECT_EQ(Mdir("/top"), "");
        EXPECT_NE(Mdir("/topx").find("keep.bin"), std::string::npos) << "a name sharing the prefix";
        EXPECT_EQ(Mtype("/topx/keep.bin"), keep);
        EXPECT_EQ(Mtype("/a.bin"), a);
        ExpectFsckClean();
    }
}

TEST_F(FolderDelete, RefusalsAndVirtualModeLeaveTheImage) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "mdir", "sfdisk");
    MakeFat();
    // Hashed before the model is built, so the comparison at the end covers building it as well as
    // the refused and planned requests.
    const std::string before = Sha(m_image.path);
    CPartition* part = Part();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(nullptr), api::kEngBadParam);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/top").get()), 0u) << "planned, not done";
    CBaseObj::m_writeEnable = 1;
    // "/top/.." resolves to the root and yet expects the bad-parameter code, not the denial given
    // for "/". The check for unsafe components thus has to answer before the check for a root.
    const struct {
        const char* path;
        uint32_t code;
    } refused[] = {
        {"/", api::kEngOperationDenied},   {"", api::kEngOperationDenied},
        {"\\", api::kEngOperationDenied},  {"C:\\", api::kEngOperationDenied},
        {"/top/..", api::kEngBadParam},    {"/top/../topx", api::kEngBadParam},
        {"/top/./sub", api::kEngBadParam}, {"/to\x01p", api::kEngBadParam},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request(c.path).get()), c.code) << c.path;
    }
    // A path that fills its field without an end is not read past it.
    auto full = Request("");
    std::memset(full->folder.path, 'a', sizeof full->folder.path);
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(full.get()), api::kEngBadParam);
    // A file is no folder; a missing folder is an error.
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/a.bin").get()), api::kEngBadParam);
    EXPECT_NE(part->Vbf_ArcDeleteFolder(Request("/none").get()), 0u);
    EXPECT_FALSE(part->IsLocked());
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_EQ(Sha(m_image.path), before);
}

// The partition mounted by the system under the simulated machine's root.
std::string g_mount;
// Reports the same mount point for whichever partition is asked about. It is a plain function
// because the hook is a function pointer, which is why the path sits in a global.
void MountedAt(uint16_t, uint32_t, char* out, size_t length) {
    std::snprintf(out, length, "%s", g_mount.c_str());
}

TEST_F(FolderDelete, OnAHostMountLinksAreRemovedNotFollowed) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "sfdisk");
    MakeFat();
    const std::string machine = m_dir / "machine";
    plat::testing::ScopedEnv root("SIMMAC_ROOT", machine);
    const std::string host = machine + "/root/Volumes/HOSTED";
    // Three links lead out of the volume: one to a folder and one to a file inside top, and one
    // beside top. Following the first two during the deletion would endanger outside/keep.
    ASSERT_EQ(RunShell("mkdir -p " + Quote(host + "/top/sub/deep") + " " + Quote(host + "/top/e") +
                       " " + Quote(m_dir / "outside") + " && cd " + Quote(host) +
                       " && echo 1 > top/f && echo 2 > top/sub/deep/g && echo keep > " +
                       Quote(m_dir / "outside/keep") + " && ln -s " + Quote(m_dir / "outside") +
                       " top/sub/dirlink && ln -s " + Quote(m_dir / "outside/keep") +
                       " top/filelink && ln -s " + Quote(m_dir / "outside") + " linked"),
              0);
    g_mount = "/Volumes/HOSTED";
    auto saved = TestLayers().partMount;
    TestLayers().partMount = &MountedAt;
    CPartition* part = Part();
    // The hook is put back before the first assertion that could leave the test, so a failure here
    // does not carry the mount into later tests.
    TestLayers().partMount = saved;
    ASSERT_NE(part, nullptr);
    PartRecord(part);
    ASSERT_TRUE(part->IsMounted(0));
    // The image has its own /top from MakeFat. A deletion that went through the library instead of
    // the host mount would change this hash.
    const std::string fatBefore = Sha(m_image.path);

    CBaseObj::m_writeEnable = 1;
    // A link to a folder names no folder of this volume to delete.
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/linked").get()), api::kEngOperationDenied);
    // Here the link is a middle component, so checking the last name alone would not be enough to
    // refuse it.
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/linked/x").get()), api::kEngOperationDenied);
    EXPECT_TRUE(Exists(m_dir / "outside/keep"));
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/").get()), api::kEngOperationDenied);

    // The engine's data folder inside: nothing goes.
    _STUB_INIT_PARAMS params{};
    const std::string data = host + "/top/sub/deep";
    std::memcpy(params.dataDirectory, data.data(), data.size());
    CModelRoot::KeepStubInitParams(&params);
    ASSERT_EQ(CModelRoot::DataFolder(), data);
    // The data folder is protected from both sides: a request for a folder above it is refused,
    // and so is one for the folder itself.
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/top").get()), api::kEngOperationDenied);
    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("/top/sub/deep").get()), api::kEngOperationDenied);
    // The data folder has to be forgotten before the real deletion below, which would otherwise be
    // refused for containing it.
    CModelRoot::FreeStubInitParams();
    EXPECT_TRUE(Exists(host + "/top/sub/deep/g"));

    EXPECT_EQ(part->Vbf_ArcDeleteFolder(Request("top/").get()), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_FALSE(Exists(host + "/top"));
    EXPECT_TRUE(Exists(host + "/linked"));
    EXPECT_EQ(plat::testing::ReadFile(m_dir / "outside/keep"), "keep\n");
    Forget();
    EXPECT_EQ(Sha(m_image.path), fatBefore) << "the volume itself was not touched";
}

// The device refuses every write after the k-th: the deletion reports the
// failure, the files outside the folder keep their bytes and fsck.fat
// finds at most lost clusters.
TEST_F(FolderDelete, CutAfterEachWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "mdir", "mtype", "fsck.fat", "sfdisk");
    MakeFat();
    const std::string base = m_dir / "base.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_image.path) + " " + Quote(base)), 0);
    const std::string keep = Mtype("/topx/keep.bin");
    const std::string b = Mtype("/dir/b.bin");
    int total = -1;
    // Raises the write budget by one each round until a run uses fewer writes than it was allowed.
    // If the deletion takes 10 writes, the round with k = 11 is the first to satisfy 10 < 11 and
    // sets total to 10.
    for (int k = 0; total < 0 && k < 400; ++k) {
        SCOPED_TRACE(k);
        // Restores the full tree, since the round before may have left it partly deleted.
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(m_image.path)), 0);
        CPartition* part = Part();
        ASSERT_NE(part, nullptr);
        CBaseObj::m_writeEnable = 1;
        Device().writes = 0;
        // Set after the model is built, so that only the deletion's writes draw on the budget.
        Device().writeBudget = k;
        const uint32_t r = part->Vbf_ArcDeleteFolder(Request("/top").get());
        const int written = Device().writes;
        Device().writeBudget = -1;
        CBaseObj::m_writeEnable = 0;
        EXPECT_FALSE(part->IsLocked());
        Forget();
        if (written < k) {
            total = written;
            EXPECT_EQ(r, 0u);
        }
        // Holds for a cut run too: whatever the budget was, a zero result is allowed only when the
        // folder is gone.
        if (r == 0) {
            EXPECT_EQ(Mdir("/top"), "") << "success reported, folder still there";
        }
        EXPECT_EQ(Mtype("/topx/keep.bin"), keep);
        EXPECT_EQ(Mtype("/dir/b.bin"), b);
        std::string out;
        const std::string vol = m_dir / "vol.fs";
        ASSERT_EQ(RunShell("dd if=" + Quote(m_image.path) + " of=" + Quote(vol) +
                           " bs=1M skip=1 status=none"),
                  0);
        const int rc = RunShell("fsck.fat -n " + Quote(vol) + " 2>&1", &out);
        // Lost clusters only waste space, so a nonzero exit alone is accepted. An entry pointing
        // at a free cluster, two files sharing one, or a damaged name would mean the writes were
        // made in a harmful order.
        if (rc != 0) {
            EXPECT_EQ(out.find("Contains a free cluster"), std::string::npos) << out;
            EXPECT_EQ(out.find("cross-linked"), std::string::npos) << out;
            EXPECT_EQ(out.find("Bad short file name"), std::string::npos) << out;
        }
    }
    // Fails if no round within the 400 finished under its budget, which leaves total at -1, and
    // also if the deletion wrote nothing.
    EXPECT_GT(total, 0);
}

}  // namespace
