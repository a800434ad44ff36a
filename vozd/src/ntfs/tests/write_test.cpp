// Writing files of mkntfs volumes filled by ntfscp, through VOZDOpenFile,
// VOZDWriteFile and VOZDSetEOF and through vozdfs: sizes, forms and runs
// checked with ntfscat, ntfsinfo and ntfsls against a model of every file,
// and the volume with ntfsfix and ntfsresize after each step; compressed
// files; sparse ranges; a file whose runs leave the base record; growth
// past the free space; a device cut after the k-th write; a hibernated
// Windows; growing the MFT.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/read_kit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using ntfs_read_kit::InodeOf;
using ntfs_test::FileDevice;
using namespace ntfs_write_kit;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Text that LZNT1 packs well.
std::string Compressible(size_t n) {
    // The counter starts over after 97 words, so the text repeats itself. The last word may run
    // over `n` and is cut off.
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "hello world " + std::to_string(i % 97) + " ";
    s.resize(n);
    return s;
}

using Mounted = ntfs_test::MountedVolume;

// The images are built once for the suite and shared by its tests. A test must change only a copy
// made with Copy(), or the tests after it start from other content than their models.
class WriteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        auto make = [](const std::string& path, uint64_t bytes, const std::string& extra) {
            ntfs_test::ImageSpec spec;
            spec.bytes = bytes;
            spec.extra = extra;
            return ntfs_test::MakeNtfsImage(path, spec);
        };
        plain_ = *dir_ / "plain.img";
        comp_ = *dir_ / "comp.img";
        hibr_ = *dir_ / "hibr.img";
        wake_ = *dir_ / "wake.img";
        // The seeds and sizes here are repeated in the tests' models, so a change must be made in
        // both places. "sp" has three clusters of 4096 bytes, the middle one all zeros; "A" and
        // "B" hold one byte each. The chain stops at the first step that fails.
        bool ok = make(plain_, 64ull << 20, "") && CopyIn(plain_, "res", Random(100, 1)) &&
                  CopyIn(plain_, "mid", Random(20000, 2)) &&
                  CopyIn(plain_, "keep", Random(30000, 3)) && CopyIn(plain_, "A", "a") &&
                  CopyIn(plain_, "B", "b") &&
                  CopyIn(plain_, "sp", Random(4096, 4) + std::string(4096, '\0') + Random(4096, 5));
        // With -C mkntfs turns compression on for the volume, which is how "comp" gets its
        // compressed form.
        ok = ok && make(comp_, 32ull << 20, "-C") && CopyIn(comp_, "comp", Compressible(300000)) &&
             CopyIn(comp_, "keep", Random(30000, 3));
        // The two images differ only in the first four bytes of hiberfil.sys, which is 4 + 8188 =
        // 8192 bytes long in both.
        for (const auto& [path, head] :
             {std::pair{hibr_, std::string("HIBR")}, std::pair{wake_, std::string("wake")}})
            ok = ok && make(path, 16ull << 20, "") && CopyIn(path, "f", Random(20000, 7)) &&
                 CopyIn(path, "hiberfil.sys", head + std::string(8188, 'x'));
        // An empty plain_ is the sign of failure for SetUp, whichever of the four images could not
        // be built.
        if (!ok)
            plain_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs");
        ORV_REQUIRE_TOOL("ntfscp");
        ORV_REQUIRE_TOOL("ntfscat");
        ORV_REQUIRE_TOOL("ntfsinfo");
        ORV_REQUIRE_TOOL("ntfsfix");
        ORV_REQUIRE_TOOL("ntfsresize");
        ASSERT_FALSE(plain_.empty());
    }
    // The images are mostly zeros, and --sparse=always turns those into holes of the copy, which
    // keeps a copy per test cheap. A copy of the same name is overwritten, as CutAfterTheKthWrite
    // needs for each of its rounds.
    std::string Copy(const std::string& from, const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(from) + " " + Quote(path)));
        return path;
    }
    // The file reads as the model through ntfscat, its sizes agree in its
    // record and its directory entry, and the volume checks clean.
    void ExpectFile(const std::string& image, const std::string& name, const std::string& model) {
        SCOPED_TRACE(name);
        // Compared as a bool, so a failure does not print thousands of binary bytes.
        EXPECT_TRUE(ToolCat(image, name) == model) << "content differs";
        const ToolData d = InfoData(image, InodeOf(image, name));
        ASSERT_TRUE(d.found);
        EXPECT_EQ(model.size(), d.size);
        // The size is rounded up to whole clusters of 4096: 12345 bytes need at least 4 clusters,
        // 16384 bytes. A resident stream has no clusters to count.
        if (!d.resident) {
            EXPECT_GE(d.allocated, (model.size() + 4095) / 4096 * 4096);
        }
        // NTFS keeps a copy of the size in the directory entry, apart from the one in the file's
        // record, so an update can miss one of them.
        EXPECT_EQ(model.size(), ListedSize(image, name));
        ExpectToolsClean(image);
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string plain_, comp_, hibr_, wake_;
    testing_services::EngineServices m_env;
};

// Resident to non-resident and back, a cluster more, writes at random
// offsets and across the end, shrinking to nothing and growing again.
TEST_F(WriteTest, SizeChangesMatchTheModel) {
    const std::string image = Copy(plain_, "sizes.img");
    std::map<std::string, std::string> model{
        {"res", Random(100, 1)}, {"mid", Random(20000, 2)}, {"keep", Random(30000, 3)}};
    std::mt19937 rng(11);
    struct Step {
        const char* what;
        const char* file;
        int64_t offset;  // -1: truncate to `size`
        uint64_t size;
    };
    // The steps build on each other. "mid" goes from 20000 bytes to 24576, stays there for the
    // write inside, then goes to 32000, to 50100 with zeros from 32000 to 50000, to 0, to 70000
    // and to 12345, which is 3 clusters and 57 bytes.
    const Step steps[] = {
        {"resident grows out of the record", "res", 100, 5000},
        {"back into the record", "res", -1, 60},
        {"one cluster more", "mid", -1, 20480 + 4096},
        {"random write inside", "mid", 777, 3000},
        {"random write across the end", "mid", 23000, 9000},
        {"write past the end leaves zeros", "mid", 50000, 100},
        {"shrink to nothing", "mid", -1, 0},
        {"grow again", "mid", 0, 70000},
        {"shrink to a partial cluster", "mid", -1, 12345},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        {
            // Each step mounts the image afresh and the block ends before the tools run. They read
            // the image file directly, so the volume has to be flushed and closed by then.
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            std::string& m = model[s.file];
            if (s.offset < 0) {
                ASSERT_EQ(0u, v.Truncate(std::string("/") + s.file, s.size)) << m_env.Lines();
                m.resize(s.size, '\0');
            } else {
                // The generator runs on through the steps, so every write gets a seed of its own
                // and old bytes left in place do not pass for new ones.
                const std::string data = Random(s.size, rng());
                size_t done = 0;
                ASSERT_EQ(0u, v.Write(std::string("/") + s.file, uint64_t(s.offset), data, &done));
                EXPECT_EQ(data.size(), done);
                Apply(m, uint64_t(s.offset), data);
            }
            ASSERT_EQ(0u, v.Flush());
        }
        ExpectFile(image, s.file, model[s.file]);
        // "keep" is never written, so a change here means that a step touched clusters of another
        // file.
        EXPECT_TRUE(ToolCat(image, "keep") == model["keep"]);
    }
    // The second step left "res" with 60 bytes, which must be back inside the record and not in a
    // cluster.
    EXPECT_TRUE(InfoData(image, InodeOf(image, "res")).resident);
}

// Growing by 1 GiB on a volume that has the room, and past the free space
// on one that has not: the file keeps its size and the volume stays clean.
TEST_F(WriteTest, GrowthByAGibibyteAndPastTheFreeSpace) {
    const std::string big = *dir_ / "big.img";
    ntfs_test::ImageSpec spec;
    // 1300 MiB leaves room for the 1024 MiB the file grows by, next to the volume's own metadata.
    spec.bytes = 1300ull << 20;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(big, spec));
    ASSERT_TRUE(CopyIn(big, "g", "x"));
    const uint64_t gib = 1ull << 30;
    {
        ApiVolume v(big);
        ASSERT_EQ(0u, v.result);
        ASSERT_EQ(0u, v.Truncate("/g", gib + 1)) << m_env.Lines();
        ASSERT_EQ(0u, v.Flush());
    }
    const ToolData d = InfoData(big, InodeOf(big, "g"));
    EXPECT_EQ(gib + 1, d.size);
    // One byte more than 1 GiB takes one cluster more: 1073741825 bytes occupy 1073745920.
    EXPECT_EQ(gib + 4096, d.allocated);
    // The bytes past the first read as zeros.
    EXPECT_EQ(0, RunShell("ntfscat -f " + Quote(big) + " g | tail -c +2 | cmp -n " +
                          std::to_string(gib) + " - /dev/zero"));
    std::string head;
    ASSERT_EQ(0, RunShellStdout("ntfscat -f " + Quote(big) + " g | head -c 1", &head));
    EXPECT_EQ("x", head);
    EXPECT_EQ(gib + 1, ListedSize(big, "g"));
    ExpectToolsClean(big);
    ::unlink(big.c_str());

    const std::string image = Copy(plain_, "full.img");
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        EXPECT_EQ(api::kErrFormatLimit, v.Truncate("/mid", gib));
        // Set to 1 so that the 0 expected below must come from Write().
        size_t done = 1;
        EXPECT_EQ(api::kErrFormatLimit, v.Write("/mid", gib, "y", &done));
        EXPECT_EQ(0u, done);
        // 80 MiB do not fit a volume of 64 MiB. The write starts at offset 0, so the check of
        // "res" below also shows that none of its old bytes were overwritten before the refusal.
        EXPECT_EQ(api::kErrFormatLimit, v.Write("/res", 0, Random(80u << 20, 9), &done));
        // A refused growth must leave nothing behind that makes the flush fail.
        ASSERT_EQ(0u, v.Flush());
    }
    ExpectFile(image, "mid", Random(20000, 2));
    ExpectFile(image, "res", Random(100, 1));
    ExpectToolsClean(image);
}

// LZNT1 files: a byte in a frame, random data across frames, zeros that
// become holes, growth, truncation.
TEST_F(WriteTest, CompressedFilesMatchTheModel) {
    const std::string image = Copy(comp_, "comp-w.img");
    std::string model = Compressible(300000);
    std::mt19937 rng(5);
    struct Step {
        const char* what;
        int64_t offset;  // -1: truncate
        uint64_t size;
        int kind;  // 0 random, 1 zeros, 2 compressible
    };
    // A frame is 16 clusters, 65536 bytes. The write at 100000 reaches from frame 1 into frame 2;
    // the zeros at 131072 cover exactly frame 2. The file then grows to 700000 bytes, is cut at
    // 250001 inside frame 3 and ends with 350001 bytes.
    const Step steps[] = {
        {"one byte inside a frame", 5, 1, 0},
        {"random data across frames", 100000, 70000, 0},
        {"zeros over whole frames", 131072, 65536, 1},
        {"growth with zeros", 300000, 400000, 1},
        {"truncate inside a frame", -1, 250001, 0},
        {"compressible data at the end", 250001, 100000, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        {
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            if (s.offset < 0) {
                ASSERT_EQ(0u, v.Truncate("/comp", s.size)) << m_env.Lines();
                model.resize(s.size);
            } else {
                // One byte in a packed frame changes the packed form of the frame, so even the
                // write of size 1 goes through decoding and packing again.
                const std::string data = s.kind == 0   ? Random(s.size, rng())
                                         : s.kind == 1 ? std::string(s.size, '\0')
                                                       : Compressible(s.size);
                ASSERT_EQ(0u, v.Write("/comp", uint64_t(s.offset), data)) << m_env.Lines();
                Apply(model, uint64_t(s.offset), data);
            }
            ASSERT_EQ(0u, v.Flush());
        }
        ExpectFile(image, "comp", model);
    }
    // Frames as the tools see them: compressible data takes a few
    // clusters of its frame, zeros none.
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, InodeOf(image, "comp"), &attrs));
    uint64_t holeClusters = 0;
    // A negative LCN marks a run without clusters.
    for (const auto& a : attrs)
        if (a.type == kAttrData)
            for (const auto& r : a.runs)
                if (r.lcn < 0)
                    holeClusters += r.length;
    // Frame 2 was zeroed and not written again, which makes 16 hole clusters on its own. More than
    // 16 shows that packed frames gave clusters back too.
    EXPECT_GT(holeClusters, 16u);
    EXPECT_TRUE(ToolCat(image, "keep") == Random(30000, 3));
}

// A stream turned sparse gives back its zero cluster; a zeroed range
// becomes a hole.
TEST_F(WriteTest, SparseRangesBecomeHoles) {
    const std::string image = Copy(plain_, "sparse.img");
    const uint32_t inode = InodeOf(image, "sp");
    std::string model = Random(4096, 4) + std::string(4096, '\0') + Random(4096, 5);
    {
        // Works on the file system classes directly, because the test calls SetSparse and
        // ZeroRange on the attribute and reads the count of free clusters.
        FileDevice dev(image);
        CFileSystem* fs = CreateFsNtfs(m_env.mm, m_env.strings, nullptr, m_env.log);
        auto* vol = static_cast<CFileSystemNtfs*>(fs);
        api::IDeviceRWBlock* devices[1] = {&dev};
        ASSERT_EQ(0u, vol->Init(devices, 1, 0, nullptr)) << m_env.Lines();
        {
            // The record lives in an inner block so that it is released before Destroy() ends the
            // volume it belongs to.
            CAutoFileMFTRecord rec(vol->CreateFileMFTRecord(inode));
            ASSERT_EQ(0u, rec->Init(inode));
            CAttribute* a = nullptr;
            ASSERT_EQ(0u, rec->LoadAttributeEx(&a, kAttrData, nullptr, 0, nullptr, false, 0, 0));
            const uint64_t freeBefore = vol->m_ClusterBitmap->GetZeros();
            uint32_t freed = 0;
            ASSERT_EQ(0u, a->SetSparse(&freed)) << m_env.Lines();
            EXPECT_EQ(1u, freed);
            // Of the three clusters, 12288 bytes, the zero one in the middle is gone, which leaves
            // 8192.
            EXPECT_EQ(8192u, a->Header().TotalAllocated());
            // The last cluster zeroed too: its cluster goes.
            ASSERT_EQ(0u, a->ZeroRange(8192, 4096)) << m_env.Lines();
            EXPECT_EQ(4096u, a->Header().TotalAllocated());
            // The changes travel upwards: the attribute's into its record here, then the record is
            // flushed, then the volume. The tools below see the new runs only after all three.
            ASSERT_EQ(0u, a->UpdateInFile(nullptr)) << m_env.Lines();
            // A sparse stream goes with the file's sparse attribute.
            FileInfo info{};
            ASSERT_EQ(0u, rec->GetFileInfo(&info));
            // Only the sparse bit is added; the other attributes stay as they were read.
            const uint32_t attributes = info.attributes2 | 0x200;
            const uint64_t size = a->GetDataSize(), allocated = a->ReportedAllocation();
            ASSERT_EQ(0u, rec->SetTimeOrSizeOrAttributes(nullptr, nullptr, nullptr, nullptr, &size,
                                                         &allocated, &attributes, nullptr));
            ASSERT_EQ(0u, rec->Flush(nullptr, false)) << m_env.Lines();
            ASSERT_EQ(0u, vol->Flush(false)) << m_env.Lines();
            // The count is compared after the volume's flush: one cluster from SetSparse and one
            // from ZeroRange.
            EXPECT_EQ(freeBefore + 2, vol->m_ClusterBitmap->GetZeros());
        }
        fs->Destroy();
    }
    model.replace(8192, 4096, std::string(4096, '\0'));
    EXPECT_TRUE(ToolCat(image, "sp") == model);
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, inode, &attrs));
    uint64_t holes = 0, allocated = 0;
    for (const auto& a : attrs)
        if (a.type == kAttrData)
            for (const auto& r : a.runs)
                (r.lcn < 0 ? holes : allocated) += r.length;
    // Two holes and one cluster still make up the three clusters of the file, so its length in
    // clusters is unchanged.
    EXPECT_EQ(2u, holes);
    EXPECT_EQ(1u, allocated);
    ExpectToolsClean(image);
}

// Two files growing a cluster at a time in turn: their runs leave the base
// record for an attribute list and extension records; shrinking one
// brings it back into its base record.
TEST_F(WriteTest, FragmentedFileGetsAnAttributeListAndLosesIt) {
    const std::string image = Copy(plain_, "frag.img");
    std::string a = "a", b = "b";
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // Both files stay open through the loop, so each write goes on where the last one ended
        // and no seek is needed.
        CVOZDFile* fa = VOZDOpenFile(&v.dev, "/A", "r+b");
        CVOZDFile* fb = VOZDOpenFile(&v.dev, "/B", "r+b");
        ASSERT_NE(nullptr, fa);
        ASSERT_NE(nullptr, fb);
        ASSERT_EQ(0u, VOZDSetFilePointer(fa, 0, kVozdSeekEnd));
        ASSERT_EQ(0u, VOZDSetFilePointer(fb, 0, kVozdSeekEnd));
        // Both files begin with one byte, so their ends are never on a cluster boundary and every
        // block of 4096 bytes needs one new cluster. Taking turns keeps the new clusters of a file
        // from lying side by side, so that its runs do not join. After 450 rounds each file has
        // 1843201 bytes in 451 clusters.
        for (uint32_t i = 0; i < 450; ++i) {
            const std::string ca = Random(4096, 100 + i), cb = Random(4096, 1000 + i);
            size_t done = 0;
            ASSERT_EQ(0u, VOZDWriteFile(fa, ca.data(), ca.size(), &done)) << i << m_env.Lines();
            ASSERT_EQ(0u, VOZDWriteFile(fb, cb.data(), cb.size(), &done)) << i;
            a += ca;
            b += cb;
        }
        EXPECT_EQ(0u, VOZDCloseFile(fa));
        EXPECT_EQ(0u, VOZDCloseFile(fb));
        ASSERT_EQ(0u, v.Flush());
    }
    const uint32_t inode = InodeOf(image, "A");
    ToolData d = InfoData(image, inode);
    EXPECT_TRUE(d.list);
    ASSERT_FALSE(d.holders.empty());
    // It is enough that one segment lies outside the base record; the base may still hold another.
    bool external = false;
    for (uint32_t h : d.holders)
        external = external || h != inode;
    EXPECT_TRUE(external);
    ExpectFile(image, "A", a);
    ExpectFile(image, "B", b);
    // Growing again adds to the segments already out of the base record.
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // Here every block opens and closes its file, so the runs also grow through a fresh load
        // of the attribute list each time.
        for (uint32_t i = 0; i < 100; ++i) {
            const std::string ca = Random(4096, 5000 + i), cb = Random(4096, 6000 + i);
            ASSERT_EQ(0u, v.Write("/A", a.size(), ca));
            ASSERT_EQ(0u, v.Write("/B", b.size(), cb));
            a += ca;
            b += cb;
        }
        ASSERT_EQ(0u, v.Flush());
    }
    ExpectFile(image, "A", a);
    // Noted before the file shrinks, since afterwards nothing in the file names its old extension
    // records.
    const std::vector<uint32_t> grownHolders = InfoData(image, inode).holders;
    EXPECT_GE(grownHolders.size(), 2u);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // 12289 bytes need four clusters, few enough runs for the base record alone.
        ASSERT_EQ(0u, v.Truncate("/A", 3 * 4096 + 1));
        ASSERT_EQ(0u, v.Flush());
    }
    a.resize(3 * 4096 + 1);
    d = InfoData(image, inode);
    EXPECT_FALSE(d.list);
    // One segment, held by the base record: an emptied segment left in an extension record would
    // show up here.
    EXPECT_EQ(std::vector<uint32_t>{inode}, d.holders);
    // A's extension records are free again.
    for (uint32_t h : grownHolders) {
        if (h == inode)
            continue;
        // The status of the pipe is grep's, so a value other than 0 means that the record was not
        // shown as in use.
        EXPECT_NE(0, RunShell("ntfsinfo -i " + std::to_string(h) + " " + Quote(image) +
                              " 2>/dev/null | grep -q IN_USE"))
            << h;
    }
    ExpectFile(image, "A", a);
    ExpectFile(image, "B", b);
}

// A device that fails after k writes, over a table of writes: the caller
// learns it, the image still mounts, nothing it did not touch changes,
// and the bitmap never calls free what a record uses.
TEST_F(WriteTest, CutAfterTheKthWrite) {
    struct Op {
        const char* what;
        const char* file;
        int64_t offset;  // -1: truncate
        uint64_t size;
    };
    const Op ops[] = {
        {"overwrite inside", "mid", 1000, 5000},
        {"resident grows out", "res", 50, 9000},
        {"growth into new clusters", "mid", 20000, 40000},
        {"shrink", "mid", -1, 3000},
    };
    const std::string keep = Random(30000, 3);
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        // Must match what SetUpTestSuite copied in; the table uses only "res" and "mid".
        std::string before = op.file == std::string("res") ? Random(100, 1) : Random(20000, 2);
        std::string after = before;
        const std::string data = Random(op.size, 77);
        if (op.offset < 0)
            after.resize(op.size);
        else
            Apply(after, uint64_t(op.offset), data);
        const std::string path = std::string("/") + op.file;
        // Each round starts from a fresh copy and allows one write more than the round before. The
        // first round without an error ends the loop, so every possible cut of the operation has
        // been tried by then.
        for (uint64_t k = 0;; ++k) {
            SCOPED_TRACE("k=" + std::to_string(k));
            const std::string image = Copy(plain_, "cut.img");
            Result r = 0;
            uint64_t refused = 0;
            {
                ApiVolume v(image);
                ASSERT_EQ(0u, v.result);
                // Counted from the writes made while mounting, so k = 0 refuses the very first
                // write of the operation itself.
                v.dev.writeLimit = v.dev.writes + k;
                r = op.offset < 0 ? v.Truncate(path, op.size) : v.Write(path, op.offset, data);
                // Flushed even when the operation failed, as a caller might do; the earlier error
                // is kept in `r`.
                const Result f = v.Flush();
                if (r == 0)
                    r = f;
                refused = v.dev.writeCalls - v.dev.writes;
                v.Close();
                // Attempts less the writes that went through. Taken after Close(), which may still
                // try to write.
                refused = v.dev.writeCalls - v.dev.writes;
            }
            {
                // Mounted read-only, so that looking at the cut image does not alter what
                // ntfsresize gets to see afterwards.
                ApiVolume again(image, true);
                ASSERT_EQ(0u, again.result);
                std::string got;
                ASSERT_EQ(0u, again.Read("/keep", &got));
                EXPECT_TRUE(got == keep);
                ASSERT_EQ(0u, again.Read(path, &got));
                if (r == 0) {
                    // Success reported to the caller means the whole new content, never a part of
                    // it.
                    EXPECT_TRUE(got == after);
                } else if (op.offset < 0 || uint64_t(op.offset) + op.size > before.size()) {
                    // After a failure the content may be a mixture, so only the size is checked:
                    // the old or the new one, nothing between. "overwrite inside" ends at 6000 of
                    // 20000 bytes and cannot change the size, so it does not come here.
                    EXPECT_TRUE(got.size() == before.size() || got.size() == after.size());
                }
            }
            std::string out;
            // The exit status is left out on purpose of the check: a cut image may have other
            // complaints. Only clusters that a record uses while the bitmap calls them free are
            // ruled out.
            RunShell("ntfsresize -f --info " + Quote(image), &out);
            EXPECT_EQ(std::string::npos, out.find("missing cluster")) << out;
            if (r == 0) {
                // Success must not hide a refused write, and since the operation changes the image
                // it cannot succeed with k = 0.
                EXPECT_EQ(0u, refused);
                EXPECT_GE(k, 1u);
                ExpectFile(image, op.file, after);
                std::printf("%s: %llu writes\n", op.what, static_cast<unsigned long long>(k));
                break;
            }
            // The other way round, an error has to come from the device. The limit on k ends the
            // test if the operation never succeeds.
            EXPECT_NE(0u, refused);
            ASSERT_LT(k, 40u);
        }
    }
}

// A hibernated Windows keeps every write away; one that woke up does not.
TEST_F(WriteTest, HibernatedWindowsRefusesWrites) {
    const std::string image = Copy(hibr_, "hibr-w.img");
    // The hash covers the whole image, so writes to metadata count as well as writes to the file.
    const std::string before = plat::testing::SparseSha256Of(image);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // Three kinds of change are tried: inside the file, a cut, and growth from its end at
        // 20000.
        EXPECT_EQ(api::kErrReadOnly, v.Write("/f", 10, "zz"));
        EXPECT_EQ(api::kErrReadOnly, v.Truncate("/f", 10));
        EXPECT_EQ(api::kErrReadOnly, v.Write("/f", 20000, "zz"));
        v.Flush();
    }
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
    const std::string woke = Copy(wake_, "wake-w.img");
    std::string model = Random(20000, 7);
    {
        ApiVolume v(woke);
        ASSERT_EQ(0u, v.result);
        // 16 bytes at 19990 end at 20006, so the write overwrites 10 bytes and adds 6.
        ASSERT_EQ(0u, v.Write("/f", 19990, "0123456789abcdef"));
        ASSERT_EQ(0u, v.Flush());
    }
    Apply(model, 19990, "0123456789abcdef");
    ExpectFile(woke, "f", model);
}

// vozdfs write, truncate and label.
TEST_F(WriteTest, VozdfsChangesFilesAndTheLabel) {
#ifndef VOZDFS_PATH
    GTEST_SKIP() << "vozdfs is not built";
#else
    ORV_REQUIRE_TOOL("ntfslabel");
    const std::string tool = VOZDFS_PATH;
    const std::string image = Copy(plain_, "vozdfs.img");
    const std::string src = *dir_ / "patch.bin";
    const std::string patch = Random(6000, 31);
    ASSERT_TRUE(plat::testing::WriteFile(src, patch));
    std::string out;
    // The data comes from standard input. 6000 bytes at 19000 end at 25000, so the patch
    // overwrites the last 1000 bytes and grows the file by 5000.
    ASSERT_EQ(
        0, RunShell(Quote(tool) + " write " + Quote(image) + " /mid 19000 < " + Quote(src), &out))
        << out;
    std::string model = Random(20000, 2);
    Apply(model, 19000, patch);
    ExpectFile(image, "mid", model);
    ASSERT_EQ(0, RunShell(Quote(tool) + " truncate " + Quote(image) + " /mid 7000", &out)) << out;
    model.resize(7000);
    ExpectFile(image, "mid", model);
    ASSERT_EQ(0, RunShell(Quote(tool) + " label " + Quote(image) + " Written", &out)) << out;
    // The label is read first by ntfslabel and then by vozdfs itself, called without a new name;
    // so writing and reading are not merely wrong in the same way.
    ASSERT_EQ(0, RunShellStdout("ntfslabel -f " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("Written\n", out);
    ASSERT_EQ(0, RunShellStdout(Quote(tool) + " label " + Quote(image), &out));
    EXPECT_EQ("Written\n", out);
    ExpectToolsClean(image);
    // A missing file and a bad number fail.
    EXPECT_NE(0, RunShell(Quote(tool) + " truncate " + Quote(image) + " /none 1", &out));
    // Text that is no number must be an error and not be taken as size 0, which would empty the
    // file.
    EXPECT_NE(0, RunShell(Quote(tool) + " truncate " + Quote(image) + " /mid x", &out));
#endif
}

// The MFT grows by 1024 records from the zone after it.
TEST_F(WriteTest, MftGrowsByAThousandRecords) {
    const std::string image = Copy(plain_, "mft.img");
    uint32_t total = 0, grown = 0;
    {
        FileDevice dev(image);
        CFileSystem* fs = CreateFsNtfs(m_env.mm, m_env.strings, nullptr, m_env.log);
        auto* vol = static_cast<CFileSystemNtfs*>(fs);
        api::IDeviceRWBlock* devices[1] = {&dev};
        ASSERT_EQ(0u, vol->Init(devices, 1, 0, nullptr)) << m_env.Lines();
        total = vol->m_TotalRecords;
        ASSERT_EQ(0u, vol->ResizeMft(1024)) << m_env.Lines();
        grown = vol->m_TotalRecords;
        // The total may rise by more than the 1024 asked for, because it ends on a multiple of
        // 128.
        EXPECT_GE(grown, total + 1024);
        EXPECT_EQ(0u, grown % 128);
        // Each record needs its bit, so the MFT's bitmap has to grow along with its data.
        EXPECT_GE(vol->m_MftBitmap->m_nBits, grown);
        ASSERT_EQ(0u, vol->Flush(false)) << m_env.Lines();
        fs->Destroy();
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -i 0 " + Quote(image) + " 2>/dev/null", &out));
    const size_t data = out.find("Dumping attribute $DATA");
    ASSERT_NE(std::string::npos, data);
    // The search starts at $DATA, or the sizes of another attribute might be taken. A record has
    // 1024 bytes: 1152 records would need 1179648 allocated bytes.
    EXPECT_GE(std::stoull(Field(out, data, "Allocated size:")), uint64_t{grown} * 1024);
    ExpectToolsClean(image);
    ExpectFile(image, "keep", Random(30000, 3));
}

// A record write that fails keeps the file listed; the next flush writes
// it. The volume's flush never answers 0 after a failed write.
TEST_F(WriteTest, FailedRecordWriteStaysListedForTheNextFlush) {
    const std::string image = Copy(plain_, "retry.img");
    const uint32_t inode = InodeOf(image, "mid");
    std::string model = Random(20000, 2);
    const std::string data = Random(30000, 41);
    {
        Mounted m(m_env, image);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(inode));
        ASSERT_EQ(0u, rec->Init(inode));
        uint64_t written = 0;
        // 30000 bytes at 15000 grow the file to 45000, so the record has new runs and sizes to
        // write at the next flush.
        ASSERT_EQ(0u, rec->WriteEx(kAttrData, nullptr, 0, nullptr, 15000, data.data(), data.size(),
                                   0, &written, false))
            << m_env.Lines();
        EXPECT_EQ(data.size(), written);
        // The record's bytes on the device refuse every write.
        bool damaged = false;
        std::vector<uint8_t> buf(m.vol->m_RecordSize);
        ASSERT_EQ(0u, m.vol->ReadWriteRecord(inode, buf.data(), RW_READ, &damaged));
        // Start of the MFT plus the records before this one. With the MFT at cluster 4 and inode
        // 64 that is 4 * 4096 + 64 * 1024 = 81920. This holds while the record lies in the first
        // run of the MFT.
        const uint64_t offset = uint64_t{m.vol->m_MftLcn} * m.vol->m_ClusterSize +
                                uint64_t{inode} * m.vol->m_RecordSize;
        m.dev.failWrites.push_back({offset, m.vol->m_RecordSize});
        EXPECT_NE(0u, m.vol->Flush(false));
        // Both must survive the failure: the link is how the volume's next flush finds the record,
        // and the dirty state tells that there is something to write.
        EXPECT_FALSE(rec->m_DirtyLink.Empty());
        EXPECT_TRUE(rec->IsDirtyEx());
        m.dev.failWrites.clear();
        // Nothing is written to the file again in between, so the second flush can only succeed
        // with what the first one kept.
        ASSERT_EQ(0u, m.vol->Flush(false)) << m_env.Lines();
        EXPECT_TRUE(rec->m_DirtyLink.Empty());
    }
    Apply(model, 15000, data);
    ExpectFile(image, "mid", model);
}

// Without room for the unnamed data's runs (no record left, the MFT
// unable to grow) the flush answers kErrFormatLimit and the data goes
// back to the size its record holds; nothing is cut cluster by cluster.
TEST_F(WriteTest, FlushWithoutRoomRollsTheSizeBack) {
    const std::string image = Copy(plain_, "noroom.img");
    const uint32_t inode = InodeOf(image, "mid");
    Mounted m(m_env, image);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    CFileSystemNtfs* vol = m.vol;
    CAutoFileMFTRecord rec(vol->CreateFileMFTRecord(inode));
    ASSERT_EQ(0u, rec->Init(inode));
    CAttribute* a = nullptr;
    ASSERT_EQ(0u, rec->LoadAttributeEx(&a, kAttrData, nullptr, 0, nullptr, false, 0, 0));
    ASSERT_EQ(0u, a->LoadAllRuns());
    const uint64_t oldSize = a->GetDataSize();
    const uint64_t freeBefore = vol->m_ClusterBitmap->GetZeros();
    // 300 clusters one apart: far more runs than the base record holds.
    uint32_t vcn = uint32_t(a->AllocatedClusters());
    uint32_t last = 0;
    ASSERT_TRUE(a->GetLastLcn(&last));
    for (uint32_t i = 0; i < 300; ++i) {
        uint32_t added = 0;
        // The gap of one cluster keeps neighbours from joining into one run. With the last cluster
        // at 1000 the new ones lie at 1002, 1004, 1006 and so on, which gives 300 runs.
        ASSERT_EQ(0u, a->AllocateClusters(vcn, last + 2 + 2 * i, 1, 0, &added)) << m_env.Lines();
        ++vcn;
    }
    Attribute& h = a->MutableHeader();
    // AllocateClusters was called directly, so the sizes are set by hand to cover the new
    // clusters: 305 * 4096 = 1249280 bytes. MarkChanged then makes the flush take up the
    // attribute.
    h.SetAllocatedSize(uint64_t{vcn} * 4096);
    h.SetDataSize(uint64_t{vcn} * 4096);
    a->MarkChanged();
    // No record is free and the MFT cannot grow.
    vol->m_MftBitmap->SetZone(0, 0);
    vol->m_ClusterBitmap->SetZone(0, 0);
    uint64_t first = 0;
    // Each call marks what it finds as used, so the loop ends when no record is free.
    while (vol->m_MftBitmap->FindFree(~uint32_t{0}, 0, nullptr, api::kFindMarkUsed, &first) != 0) {
    }
    // The clusters taken are noted because they are given back below, before the free count is
    // compared.
    std::vector<std::pair<uint64_t, uint64_t>> taken;
    while (true) {
        const uint64_t n =
            vol->m_ClusterBitmap->FindFree(~uint32_t{0}, 0, nullptr, api::kFindMarkUsed, &first);
        if (n == 0)
            break;
        taken.emplace_back(first, n);
    }
    vol->m_NextReserved = 16;
    vol->m_ReservedBuilt = 1;
    vol->m_ReservedMask = 0x1F;
    EXPECT_EQ(api::kErrFormatLimit, rec->Flush(nullptr, false)) << m_env.Lines();
    // Rolled back in memory too, and in one go: 20000 bytes and 5 clusters, as before the 300 were
    // added.
    EXPECT_EQ(oldSize, a->GetDataSize());
    EXPECT_EQ((oldSize + 4095) / 4096, a->AllocatedClusters());
    // The 300 clusters wait for the flush that frees them.
    for (const auto& [f, n] : taken)
        ASSERT_EQ(0, vol->m_ClusterBitmap->MarkAsFree(f, n));
    // Does the part of a flush that returns released clusters to the bitmap. Only then can the
    // count equal the one at the start; a smaller one would mean that some of the 300 were lost.
    vol->ApplyReleasedClusters();
    EXPECT_EQ(freeBefore, vol->m_ClusterBitmap->GetZeros());
    // The bitmaps were edited behind the volume: nothing of it is written.
    vol->m_State |= kNtfsReadOnly;
}

// Frames of a compressed file: compressible data takes a few clusters of
// its 16, random data all 16; a frame that does not decode is refused
// and nothing is written.
TEST_F(WriteTest, CompressedFramesAndAnUndecodableFrame) {
    const std::string image = Copy(comp_, "frames.img");
    const uint32_t inode = InodeOf(image, "comp");
    // Both strings are exactly one frame long, so each frame has one kind of data and can be
    // judged alone.
    const std::string packed(65536, 'a');
    const std::string random = Random(65536, 13);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // Emptied first, so that no cluster of the old content counts among those of the new
        // frames.
        ASSERT_EQ(0u, v.Truncate("/comp", 0));
        ASSERT_EQ(0u, v.Write("/comp", 0, packed));
        ASSERT_EQ(0u, v.Write("/comp", 65536, random));
        ASSERT_EQ(0u, v.Flush());
    }
    ExpectFile(image, "comp", packed + random);
    std::vector<ntfs_test::ToolAttr> attrs;
    ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, inode, &attrs));
    std::vector<ntfs_test::ToolRun> runs;
    for (const auto& a : attrs)
        if (a.type == kAttrData)
            runs.insert(runs.end(), a.runs.begin(), a.runs.end());
    uint64_t frame0 = 0, frame1 = 0, holes0 = 0;
    int64_t lcn0 = -1;
    for (const auto& r : runs) {
        // Goes cluster by cluster, because one run may reach across the border between frame 0
        // (clusters 0 to 15) and frame 1 (16 to 31).
        for (uint64_t v = r.vcn; v < r.vcn + r.length; ++v) {
            const bool hole = r.lcn < 0;
            if (v < 16) {
                (hole ? holes0 : frame0) += 1;
                // Remembers where the packed data of frame 0 begins on the volume; the damage
                // below is written there.
                if (!hole && lcn0 < 0)
                    lcn0 = r.lcn + int64_t(v - r.vcn);
            } else if (v < 32 && !hole) {
                ++frame1;
            }
        }
    }
    EXPECT_GE(frame0, 1u);
    EXPECT_LE(frame0, 3u);
    // Clusters and holes together fill the frame. A frame with no hole would be read as stored
    // plain, which is the form expected of the random one.
    EXPECT_EQ(16u, frame0 + holes0);
    EXPECT_EQ(16u, frame1);
    ASSERT_GE(lcn0, 0);
    // A chunk whose first token points before the start of the data.
    const std::string bad = std::string("\xFF\xBF\x01\xFF\xFF", 5) + std::string(64, '\x11');
    {
        // Damages the image file directly while no volume is mounted, so no cached copy of the
        // cluster can hide the change. Closing the file brings the bytes out before the image is
        // hashed.
        FILE* f = std::fopen(image.c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(0, std::fseek(f, long(lcn0 * 4096), SEEK_SET));
        ASSERT_EQ(bad.size(), std::fwrite(bad.data(), 1, bad.size(), f));
        std::fclose(f);
    }
    const std::string before = plat::testing::SparseSha256Of(image);
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // Changing one byte needs the rest of the frame, so the write has to decode frame 0 first
        // and fails there. Reading starts at offset 0 and meets the same frame.
        EXPECT_EQ(api::kErrInconsistent, v.Write("/comp", 5, "Z"));
        std::string got;
        EXPECT_EQ(api::kErrInconsistent, v.Read("/comp", &got));
        // The next frame is sound and takes writes.
        EXPECT_EQ(0u, v.Write("/comp", 65536 + 5, "Z"));
        EXPECT_EQ(0u, v.Flush());
    }
    // The image must differ now, because the write to offset 65541 in frame 1 went through.
    EXPECT_NE(before, plat::testing::SparseSha256Of(image));
    // The damage lies in file data and not in the volume's structures, so the tools have nothing
    // to object to.
    ExpectToolsClean(image);
}

// A plain stream copied into its compressed twin reads the same; an empty
// one gives an empty twin with the flag flipped.
TEST_F(WriteTest, CompressedTwinReadsTheSame) {
    const std::string image = Copy(plain_, "twin.img");
    const uint32_t inode = InodeOf(image, "mid");
    Mounted m(m_env, image);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(inode));
    ASSERT_EQ(0u, rec->Init(inode));
    CAttribute* source = nullptr;
    ASSERT_EQ(0u, rec->LoadAttributeEx(&source, kAttrData, nullptr, 0, nullptr, false, 0, 0));
    const uint64_t freeBefore = m.vol->m_ClusterBitmap->GetZeros();
    {
        // The twin is an attribute in memory that is never put into the file's record. Its
        // clusters are real ones of the volume, though, and have to be given back by hand.
        CAttribute twin(m_env.mm, m.vol);
        ASSERT_EQ(0u, twin.ChangeCompressState(source)) << m_env.Lines();
        EXPECT_EQ(kAttrCompressed, twin.Flags() & kAttrCompressed);
        EXPECT_EQ(20000u, twin.GetDataSize());
        std::string got(20000, '\0');
        uint64_t read = 0;
        ASSERT_EQ(0u, twin.Read(0, got.data(), got.size(), &read)) << m_env.Lines();
        EXPECT_TRUE(got == Random(20000, 2));
        // And back: the plain copy of the compressed one.
        CAttribute back(m_env.mm, m.vol);
        ASSERT_EQ(0u, back.ChangeCompressState(&twin)) << m_env.Lines();
        EXPECT_EQ(0, back.Flags() & kAttrCompressed);
        ASSERT_EQ(0u, back.Read(0, got.data(), got.size(), &read));
        EXPECT_TRUE(got == Random(20000, 2));
        // Both copies are cut to nothing to release their clusters, and the dirty marks are
        // cleared because no record is there to take the changes.
        ASSERT_EQ(0u, back.Resize(0, 0, false));
        ASSERT_EQ(0u, twin.Resize(0, 0, false));
        back.m_Dirty = twin.m_Dirty = 0;
    }
    {
        // An empty stream has no data to convert, so this checks the form alone: still
        // non-resident, size 0, and compressed as its only flag.
        CAttribute empty(m_env.mm, m.vol);
        ASSERT_NE(nullptr, empty.CreateNonResidentAttribute(kAttrData, 0, nullptr, 0, 0));
        CAttribute twin(m_env.mm, m.vol);
        ASSERT_EQ(0u, twin.ChangeCompressState(&empty));
        EXPECT_FALSE(twin.IsResident());
        EXPECT_EQ(0u, twin.GetDataSize());
        EXPECT_EQ(kAttrCompressed, twin.Flags());
        empty.m_Dirty = twin.m_Dirty = 0;
    }
    // Released clusters are counted as free only after this call. An equal count shows that both
    // conversions gave back all they took.
    m.vol->ApplyReleasedClusters();
    EXPECT_EQ(freeBefore, m.vol->m_ClusterBitmap->GetZeros());
}

}  // namespace
}  // namespace VOZD
