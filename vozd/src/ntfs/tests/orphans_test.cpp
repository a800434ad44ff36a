// The bad-cluster stream's builder, and files unlinked while open under
// the driver journal: the chain in $Boot's
// "Orphan" stream holds them only until their last holder lets go; a crash
// before that leaves the chain for the next writable mount, which deletes
// them. ntfsinfo and ntfsresize tell whether the record and the clusters
// went, and a device cut after every write of the unlink and close leaves
// a sound volume either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using namespace ntfs_write_kit;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

struct JournalOption {
    JournalOption() { VOZDSetMountOptions(kNtfsOptJournal); }
    ~JournalOption() { VOZDSetMountOptions(0); }
};

const std::string kVictimData = Random(300000, 41);
const std::string kOtherData = Random(70000, 42);

bool OrphanStream(const std::string& image) {
    std::string out;
    RunShellStdout("ntfsinfo -v -i 7 " + Quote(image) + " 2>/dev/null", &out);
    return out.find("Orphan") != std::string::npos;
}

bool RecordInUse(const std::string& image, uint32_t number) {
    std::string out;
    RunShellStdout("ntfsinfo -v -i " + std::to_string(number) + " " + Quote(image) + " 2>&1", &out);
    return out.find("Dumping Inode") != std::string::npos &&
           out.find("is not in use") == std::string::npos && out.find("Error") == std::string::npos;
}

uint32_t ToolInode(const std::string& image, const std::string& leaf) {
    std::string out;
    RunShellStdout(
        "ntfsls -i -f " + Quote(image) + " 2>/dev/null | awk '$2==\"" + leaf + "\"{print $1}'",
        &out);
    return uint32_t(std::strtoul(out.c_str(), nullptr, 10));
}

void ExpectClean(const std::string& image) {
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("BAD")) << out;
}

class NtfsOrphans : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool :
             {"mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsls", "ntfsresize", "ntfsfix"})
            ORV_NTFS_TOOL(tool);
        m_base = m_dir / "base.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = 64ull << 20;
        std::string why;
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(m_base, spec, &why)) << why;
        ASSERT_TRUE(CopyIn(m_base, "victim", kVictimData));
        ASSERT_TRUE(CopyIn(m_base, "other", kOtherData));
        m_victim = ToolInode(m_base, "victim");
        ASSERT_NE(0u, m_victim);
    }
    std::string Copy(const std::string& name) {
        const std::string path = m_dir / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(m_base) + " " + Quote(path)));
        return path;
    }
    TempDir m_dir;
    std::string m_base;
    uint32_t m_victim = 0;
};

// Opens the victim, unlinks it, flushes the volume and, unless `cut`,
// closes the file; with `cut` the device takes no write after the flush,
// as if power went before the close.
Result UnlinkWhileOpen(ApiVolume& v, bool cut, bool* chained) {
    CVOZDFile* f = VOZDOpenFile(&v.dev, "/victim", "rb");
    if (f == nullptr)
        return VOZDGetLastError();
    Result r = VOZDDeleteFile(&v.dev, "/victim");
    if (r == 0)
        r = v.Flush();
    if (chained != nullptr) {
        auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
        *chained = fs->m_BootRecord != nullptr && !fs->m_Orphans.Empty();
    }
    // What is still open reads on.
    std::string head(4096, '\0');
    size_t done = 0;
    if (r == 0 && (VOZDReadFile(f, head.data(), head.size(), &done) != 0 || done != head.size() ||
                   head != kVictimData.substr(0, head.size())))
        r = api::kErrFailed;
    if (cut)
        v.dev.writeLimit = v.dev.writes;
    const Result c = VOZDCloseFile(f);
    return r != 0 ? r : (cut ? 0 : c);
}

TEST_F(NtfsOrphans, ChainLastsWhileTheFileIsOpen) {
    const std::string image = Copy("open.img");
    JournalOption journal;
    ApiVolume v(image);
    ASSERT_EQ(0u, v.result);
    auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
    CVOZDFile* f = VOZDOpenFile(&v.dev, "/victim", "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0u, VOZDDeleteFile(&v.dev, "/victim"));
    ASSERT_EQ(0u, v.Flush());
    ASSERT_NE(nullptr, fs->m_BootRecord);
    EXPECT_FALSE(fs->m_Orphans.Empty());
    EXPECT_TRUE(OrphanStream(image));
    EXPECT_TRUE(RecordInUse(image, m_victim));
    EXPECT_EQ(0u, VOZDCloseFile(f));
    EXPECT_TRUE(fs->m_Orphans.Empty());
    v.Close();
    EXPECT_FALSE(OrphanStream(image));
    EXPECT_FALSE(RecordInUse(image, m_victim));
    ExpectClean(image);
    EXPECT_EQ(kOtherData, ToolCat(image, "other"));
}

TEST_F(NtfsOrphans, NextMountDeletesWhatACrashLeftChained) {
    const std::string image = Copy("crash.img");
    {
        JournalOption journal;
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        bool chained = false;
        ASSERT_EQ(0u, UnlinkWhileOpen(v, true, &chained));
        EXPECT_TRUE(chained);
        v.Close();
    }
    // Before the next mount the record and its clusters are still taken.
    EXPECT_TRUE(OrphanStream(image));
    EXPECT_TRUE(RecordInUse(image, m_victim));
    // Without the journal option too: the chain is the volume's.
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        v.Close();
    }
    EXPECT_FALSE(OrphanStream(image));
    EXPECT_FALSE(RecordInUse(image, m_victim));
    ExpectClean(image);
    EXPECT_EQ(kOtherData, ToolCat(image, "other"));
}

TEST_F(NtfsOrphans, WithoutAnOrphanNothingIsAdded) {
    // A plain writable mount, with and without the journal, and an unlink
    // of a closed file leave record 7 as mkntfs made it.
    const std::string image = Copy("plain.img");
    const std::string before = Sha256Of(image);
    {
        JournalOption journal;
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        v.Close();
    }
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        v.Close();
    }
    EXPECT_EQ(before, Sha256Of(image));
    {
        JournalOption journal;
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        ASSERT_EQ(0u, VOZDDeleteFile(&v.dev, "/victim"));
        v.Close();
    }
    EXPECT_FALSE(OrphanStream(image));
    EXPECT_FALSE(RecordInUse(image, m_victim));
    ExpectClean(image);
}

TEST_F(NtfsOrphans, BrokenChainIsCutAndLeavesLiveFilesAlone) {
    // A head naming a file that still has its name: the pass stops there,
    // drops the chain and deletes nothing.
    const std::string image = Copy("broken.img");
    const uint32_t other = ToolInode(image, "other");
    {
        JournalOption journal;
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
        Result r = 0;
        CAutoFileMFTRecord rec(LoadRecord(fs, other, &r));
        ASSERT_NE(nullptr, rec.Get());
        ASSERT_EQ(0u, fs->StartTransaction());
        ASSERT_EQ(0u, fs->AddOrphan(rec.Get()));
        ASSERT_EQ(0u, fs->EndTransaction());
        ASSERT_EQ(0u, v.Flush());
        // A file on the list twice is added once.
        EXPECT_EQ(0u, fs->AddOrphan(rec.Get()));
        rec->m_OrphanLink.Unlink();
        rec.Reset(nullptr);
        v.dev.writeLimit = v.dev.writes;
        v.Close();
    }
    EXPECT_TRUE(OrphanStream(image));
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        v.Close();
    }
    EXPECT_FALSE(OrphanStream(image));
    EXPECT_TRUE(RecordInUse(image, other));
    EXPECT_EQ(kOtherData, ToolCat(image, "other"));
    ExpectClean(image);
}

TEST_F(NtfsOrphans, UnlinkAndCloseSurviveACutAfterAnyWrite) {
    const std::string work = m_dir / "cut.img";
    JournalOption journal;
    uint64_t total = 0;
    {
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(m_base) + " " + Quote(work)));
        ApiVolume v(work);
        ASSERT_EQ(0u, v.result);
        const uint64_t start = v.dev.writes;
        ASSERT_EQ(0u, UnlinkWhileOpen(v, false, nullptr));
        v.Close();
        total = v.dev.writes - start;
    }
    ASSERT_GT(total, 0u);
    for (uint64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(m_base) + " " + Quote(work)));
        {
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            v.dev.writeLimit = v.dev.writes + k;
            (void)UnlinkWhileOpen(v, false, nullptr);
            v.Close();
        }
        {
            ApiVolume v(work);
            ASSERT_EQ(0u, v.result);
            v.Close();
        }
        EXPECT_FALSE(OrphanStream(work));
        // The victim is there whole, or gone with its record.
        const uint32_t found = ToolInode(work, "victim");
        if (found != 0)
            EXPECT_EQ(kVictimData, ToolCat(work, "victim"));
        else
            EXPECT_FALSE(RecordInUse(work, m_victim));
        EXPECT_EQ(kOtherData, ToolCat(work, "other"));
        ExpectClean(work);
        if (HasFailure())
            return;
    }
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// $BadClus:$Bad built for a bad-block list: holes but for the bad clusters,
// each mapped to itself; a list reaching past the volume changes nothing.
TEST(NtfsBadClusters, BuiltFromABadBlockList) {
    ORV_NTFS_TOOL("mkntfs");
    TempDir dir;
    const std::string image = dir / "bad.img";
    ntfs_test::ImageSpec geometry;
    geometry.bytes = 16ull << 20;
    std::string why;
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(image, geometry, &why)) << why;
    ApiVolume v(image, true);
    ASSERT_EQ(0u, v.result);
    auto* fs = static_cast<CFileSystemNtfs*>(v.volume->GetFileSystem());
    const uint32_t total = fs->m_TotalClusters;
    struct Case {
        const char* name;
        std::vector<t_BadBlock> list;  // ends with a zero length
        Result want;
        std::vector<uint32_t> bad;  // clusters mapped to themselves
    };
    const std::vector<Case> cases = {
        {"no list", {}, 0, {}},
        {"one byte at 4097", {{4097, 1}, {0, 0}}, 0, {1}},
        {"a run over a cluster edge", {{3 * 4096 + 100, 4096}, {0, 0}}, 0, {3, 4}},
        {"past the volume", {{uint64_t{total} << 12, 512}, {0, 0}}, api::kErrInvalid, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t usedBefore = fs->m_ClusterBitmap->GetOnes();
        CAttribute* bad = NewAttributeObject(fs->Memory(), fs);
        ASSERT_NE(nullptr, bad);
        const Result r =
            bad->CreateBadClustersAttribute(c.list.empty() ? nullptr : c.list.data(), true);
        EXPECT_EQ(c.want, r);
        if (r == 0) {
            EXPECT_EQ(uint64_t{total} - 1, bad->Header().HighestVcn());
            EXPECT_EQ(0u, bad->Header().ValidSize());
            EXPECT_EQ(uint64_t{total} << 12, bad->GetDataSize());
            uint32_t mapped = 0;
            for (uint32_t vcn = 0; vcn < total;) {
                uint32_t lcn = 0, length = 0;
                ASSERT_TRUE(bad->Runs()->LookupEntry(vcn, &lcn, &length));
                ASSERT_NE(0u, length);
                if (lcn != kLcnHole) {
                    EXPECT_EQ(vcn, lcn);
                    for (uint32_t i = 0; i < length; ++i)
                        EXPECT_NE(c.bad.end(), std::find(c.bad.begin(), c.bad.end(), vcn + i));
                    mapped += length;
                }
                vcn += length;
            }
            EXPECT_EQ(c.bad.size(), mapped);
            for (uint32_t cluster : c.bad)
                EXPECT_TRUE(fs->m_ClusterBitmap->IsUsed(cluster, 1));
        } else {
            EXPECT_EQ(usedBefore, fs->m_ClusterBitmap->GetOnes());
        }
        DeleteAttributeObject(bad);
    }
}

}  // namespace
}  // namespace VOZD
