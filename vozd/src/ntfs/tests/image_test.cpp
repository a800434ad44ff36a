// Records and run lists of volumes made by mkntfs and filled by ntfs-3g:
// every record in use reads with its update sequence, every non-resident
// attribute decodes to the runs ntfsinfo prints and packs back to the same
// pairs; record writes keep the update sequence; torn records are refused.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using ntfs_test::ImageSpec;
using ntfs_test::ImageVolume;
using ntfs_test::ToolAttr;
using ntfs_test::ToolRun;
using plat::testing::Quote;
using plat::testing::RunShell;
using Runs = CRunMapperT<uint32_t>;

// Runs as the run list keeps them: neighbours that continue are joined.
std::vector<ToolRun> Joined(const std::vector<ToolRun>& in) {
    std::vector<ToolRun> out;
    for (const ToolRun& r : in) {
        if (!out.empty()) {
            ToolRun& p = out.back();
            const bool holes = p.lcn < 0 && r.lcn < 0;
            const bool continues = p.lcn >= 0 && r.lcn >= 0 && p.lcn + int64_t(p.length) == r.lcn;
            if (p.vcn + p.length == r.vcn && (holes || continues)) {
                p.length += r.length;
                continue;
            }
        }
        out.push_back(r);
    }
    return out;
}

std::vector<ToolRun> RunsOf(const Runs& runs) {
    std::vector<ToolRun> out;
    uint32_t v, l, n;
    for (uint64_t i = 0; runs.GetEntry(i, &v, &l, &n); ++i)
        out.push_back({v, l == Runs::kHole ? -1 : int64_t(l), n});
    return out;
}

struct Geometry {
    uint32_t sector, cluster;
};

class ImageTest : public ::testing::TestWithParam<Geometry> {
protected:
    testing_services::EngineServices m_env;
    plat::testing::TempDir m_dir;

    // A volume with small and large files, a sparse file, an alternate
    // stream and a file fragmented between others.
    bool Build(const std::string& image, int fragments) {
        ImageSpec spec;
        spec.sector = GetParam().sector;
        spec.cluster = GetParam().cluster;
        spec.bytes = spec.cluster >= 16384 ? (256ull << 20) : (64ull << 20);
        std::string log;
        if (!ntfs_test::MakeNtfsImage(image, spec, &log)) {
            ADD_FAILURE() << log;
            return false;
        }
        bool ok = ntfs_test::NtfsCopyIn(image, "small", 300, 1) &&
                  ntfs_test::NtfsCopyIn(image, "big", 3 << 20, 2) &&
                  ntfs_test::NtfsCopyIn(image, "big", 70000, 3, "side");
        // Sparse: a one-byte file stretched far past its data.
        ok = ok && ntfs_test::NtfsCopyIn(image, "sparse", 1, 4) &&
             RunShell("ntfstruncate " + Quote(image) + " $(ntfsinfo -F /sparse " + Quote(image) +
                      " | sed -n 's/.*Inode \\([0-9]*\\).*/\\1/p' | head -1) 9000000") == 0;
        // Fragmented: a file rewritten ever longer with another file
        // written after each step, so that each growth lands further on.
        const std::string src = m_dir / "src";
        // Each step grows the file by one cluster; the padding file is large
        // enough never to be resident.
        const uint32_t grow = spec.cluster;
        ok = ok && plat::testing::WriteFile(src, std::string(size_t(fragments + 1) * grow, 'f')) &&
             plat::testing::WriteFile(m_dir / "pad",
                                      std::string(std::max<uint32_t>(spec.cluster, 4096), 'p'));
        const std::string script = "cd " + Quote(m_dir.path()) + " && i=1; while [ $i -le " +
                                   std::to_string(fragments) + " ]; do head -c $((i*" +
                                   std::to_string(grow) + ")) src > part && ntfscp -f " +
                                   Quote(image) + " part frag >/dev/null && ntfscp -f " +
                                   Quote(image) + " pad p$i >/dev/null || exit 1; i=$((i+1)); done";
        ok = ok && RunShell(script) == 0;
        EXPECT_TRUE(ok) << "filling the image failed";
        return ok;
    }
};

TEST_P(ImageTest, RunsEqualNtfsInfoAndRoundTrip) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsinfo", "ntfstruncate");
    const std::string image = m_dir / "v.img";
    // The small clusters fragment one file past one record: its runs go
    // on in extension records under an attribute list.
    const int fragments = GetParam().cluster <= 512 ? 320 : 40;
    ASSERT_TRUE(Build(image, fragments));
    FileDevice dev(image, GetParam().sector, true);
    ASSERT_TRUE(dev.ok());
    ImageVolume vol(m_env.mm, m_env.log);
    ASSERT_EQ(0u, vol.Attach(&dev));
    ASSERT_EQ(GetParam().cluster, vol.m_ClusterSize);
    ASSERT_GT(vol.m_UsedRecords, 24u);

    // What ntfsinfo says of every file, keyed by the record holding it.
    std::map<uint32_t, std::vector<ToolAttr>> tool;
    CMFTRecord rec(m_env.mm, &vol);
    uint32_t inUse = 0, nonResident = 0, holes = 0, fragmented = 0, extensions = 0;
    for (uint32_t n = 0; n < vol.m_UsedRecords; ++n) {
        ASSERT_EQ(0u, rec.Init(n)) << "record " << n;
        if ((rec.RecordFlags() & ntfs_rec::kFlagInUse) == 0 || rec.BaseReference().number != 0)
            continue;
        std::vector<ToolAttr> attrs;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, n, &attrs)) << "ntfsinfo -i " << n;
        for (ToolAttr& a : attrs)
            tool[a.record].push_back(a);
    }
    for (uint32_t n = 0; n < vol.m_UsedRecords; ++n) {
        SCOPED_TRACE("record " + std::to_string(n));
        ASSERT_EQ(0u, rec.Init(n));
        if ((rec.RecordFlags() & ntfs_rec::kFlagInUse) == 0)
            continue;
        ++inUse;
        extensions += rec.BaseReference().number != 0;
        ASSERT_EQ(0u, rec.Verify());
        std::vector<const ToolAttr*> want;
        for (const ToolAttr& a : tool[n])
            if (a.nonResident)
                want.push_back(&a);
        size_t k = 0;
        for (const Attribute* a = rec.EnumAttributes(nullptr); a != nullptr;
             a = rec.EnumAttributes(a)) {
            if (a->NonResident() == 0)
                continue;
            ++nonResident;
            ASSERT_LT(k, want.size()) << "attribute 0x" << std::hex << a->Type();
            const ToolAttr& t = *want[k++];
            EXPECT_EQ(t.type, a->Type());
            EXPECT_EQ(t.lowestVcn, a->LowestVcn());
            Runs runs(m_env.mm, Runs::kNoLimit);
            bool out = true;
            ASSERT_EQ(0u,
                      UnPackRuns(&runs, 0, a->LowestVcn(), a->HighestVcn(), a->Pairs(),
                                 a->PairsBytes(), m_env.log, &vol.m_TotalClusters, &out, nullptr));
            EXPECT_FALSE(out);
            const std::vector<ToolRun> mine = RunsOf(runs);
            EXPECT_EQ(Joined(t.runs), mine);
            for (const ToolRun& r : mine)
                holes += r.lcn < 0;
            fragmented += mine.size() > 8;
            uint64_t high = 0;
            ASSERT_EQ(0u, GetHighestRunVcn(a->LowestVcn(), a->Pairs(), a->PairsBytes(), &high,
                                           m_env.log));
            EXPECT_EQ(a->HighestVcn(), high);
            // Packing the decoded runs gives the pairs NTFS wrote.
            if (runs.Count() != 0) {
                std::vector<uint8_t> packed(a->PairsBytes());
                uint32_t clusters = 0;
                uint64_t bytes = 0;
                ASSERT_EQ(0u, PackRuns(&runs, uint32_t(a->LowestVcn()), uint32_t(a->HighestVcn()),
                                       packed.data(), packed.size(), &clusters, &bytes));
                EXPECT_EQ(a->HighestVcn() - a->LowestVcn() + 1, clusters);
                ASSERT_LE(bytes, a->PairsBytes());
                EXPECT_EQ(0, std::memcmp(packed.data(), a->Pairs(), bytes));
            }
        }
        EXPECT_EQ(want.size(), k) << "ntfsinfo lists more non-resident attributes";
    }
    EXPECT_GT(inUse, 24u);
    EXPECT_GT(nonResident, 8u);
    EXPECT_GT(holes, 0u) << "no sparse run was seen";
    EXPECT_GT(fragmented, 0u) << "no fragmented run list was seen";
    if (GetParam().cluster <= 512) {
        EXPECT_GT(extensions, 0u) << "no extension record was seen";
    }
}

TEST_P(ImageTest, RecordWritesKeepTheUpdateSequenceAndTornReadsAreRefused) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfsinfo", "ntfsfix");
    const std::string image = m_dir / "v.img";
    ImageSpec spec;
    spec.sector = GetParam().sector;
    spec.cluster = GetParam().cluster;
    spec.bytes = spec.cluster >= 16384 ? (256ull << 20) : (64ull << 20);
    ASSERT_TRUE(ntfs_test::MakeNtfsImage(image, spec));
    FileDevice dev(image, spec.sector);
    ASSERT_TRUE(dev.ok());
    ImageVolume vol(m_env.mm, m_env.log);
    ASSERT_EQ(0u, vol.Attach(&dev));
    const uint32_t size = vol.m_RecordSize;
    std::vector<uint8_t> before(size), after(size), raw(size), raw2(size);
    bool damaged = true;
    const uint32_t n = 5;  // the root directory
    ASSERT_EQ(0u, vol.ReadWriteRecord(n, before.data(), RW_READ, &damaged));
    EXPECT_FALSE(damaged);
    // Where the record lies: $MFT's runs.
    uint32_t lcn = 0, len = 0;
    ASSERT_TRUE(
        vol.mftRuns.LookupEntry(uint32_t((uint64_t{n} * size) >> vol.m_ClusterBits), &lcn, &len));
    const uint64_t at =
        (uint64_t{lcn} << vol.m_ClusterBits) + ((uint64_t{n} * size) & vol.m_ClusterMask);
    ASSERT_EQ(0u, dev.ReadBytes(at, raw.data(), size, 0));
    const uint16_t usaOffset = NtfsLoad16(raw.data(), ntfs_msh::kUsaOffset);
    const uint16_t usn = NtfsLoad16(raw.data(), usaOffset);

    std::vector<uint8_t> image2 = before;
    ASSERT_EQ(0u, vol.ReadWriteRecord(n, image2.data(), RW_WRITE, nullptr));
    // The caller's image comes back unprotected, with the new number.
    std::vector<uint8_t> expect = before;
    NtfsStore16(expect.data(), usaOffset, NtfsLoad16(image2.data(), usaOffset));
    EXPECT_EQ(expect, image2);
    ASSERT_EQ(0u, dev.ReadBytes(at, raw2.data(), size, 0));
    const uint16_t next = NtfsLoad16(raw2.data(), usaOffset);
    EXPECT_EQ(usn == 0x7FFF ? 1 : usn + 1, next);
    for (uint32_t s = 1; s <= size / 512; ++s)
        EXPECT_EQ(next, NtfsLoad16(raw2.data(), s * 512 - 2)) << "stride " << s;
    ASSERT_EQ(0u, vol.ReadWriteRecord(n, after.data(), RW_READ, &damaged));
    EXPECT_FALSE(damaged);
    EXPECT_EQ(expect, after);
    ASSERT_EQ(0u, vol.UpdateMFTCopy());
    // ntfs-3g still reads the volume, and its mirror agrees.
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;

    // A torn write: the second stride keeps an older sequence number.
    if (size >= 1024) {
        NtfsStore16(raw2.data(), 1024 - 2, uint16_t(next - 1));
        ASSERT_EQ(0u, dev.WriteBytes(at, raw2.data(), size, 0));
        std::fill(after.begin(), after.end(), 0);
        EXPECT_EQ(api::kErrInconsistent, vol.ReadWriteRecord(n, after.data(), RW_READ, &damaged));
        EXPECT_TRUE(damaged);
        CMFTRecord rec(m_env.mm, &vol);
        EXPECT_EQ(api::kErrInconsistent, rec.Init(n));
        EXPECT_FALSE(rec.NeedsWrite()) << "a torn record is not queued for rewriting";
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ImageTest,
                         ::testing::Values(Geometry{512, 512}, Geometry{512, 2048},
                                           Geometry{4096, 4096}, Geometry{512, 16384},
                                           Geometry{4096, 65536}),
                         [](const auto& info) {
                             return "s" + std::to_string(info.param.sector) + "c" +
                                    std::to_string(info.param.cluster);
                         });

}  // namespace
}  // namespace VOZD
