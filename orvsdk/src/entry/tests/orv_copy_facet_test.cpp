// orv_copy facet-test: act 28 through the engine, over documents the save
// makes here from a planned facet (and an edited copy of one); the log
// "frm_cdt.log" lands in the working directory's logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "fdisk/fdisk.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_facet.h"
#include "testing/tools.h"

namespace {

const std::string kTool = ORV_COPY_TOOL;

using fdisk::DISK_PARTITIONING_FACET;

// The division drops a partial cylinder: 2097152 sectors at 16065 per cylinder give 130, while
// TotalSectors keeps the full count.
fdisk::_GEOMETRY Geometry(uint64_t totalSectors) {
    fdisk::_GEOMETRY g{};
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    g.TotalSectors = totalSectors;
    g.Cylinders = totalSectors / (255 * 63);
    return g;
}

class OrvCopyFacet : public ::testing::Test {
protected:
    void SetUp() override {
        // Each command starts with this prefix, so relative names such as in.xml resolve in the
        // test's directory.
        const std::string words = "cd " + plat::testing::Quote(m_dir.path()) + " && ";
        m_cd = words;
    }

    // A document of two NTFS partitions planned onto a disk twice as large.
    std::string MakeDocument() {
        // The facet ends in an array of partitions, so its size depends on their number. calloc
        // zeroes the fields not set below.
        const size_t bytes = fdisk::DiskPartitioningFacetSize(2);
        auto* source = static_cast<DISK_PARTITIONING_FACET*>(std::calloc(1, bytes));
        source->Geometry = Geometry(2097152);
        source->PartitionsNumber = 2;
        for (uint32_t i = 0; i < 2; ++i) {
            auto& e = source->Partitions[i];
            // The partitions adjoin: the first covers 16065 to 498014 and the second starts at
            // 498015, which is 31 cylinders of 16065 sectors.
            e.Start = 16065 * (1 + 30 * i);
            e.Size = 16065 * 30;
            e.MinSize = 16065 * 2;
            // The limits of 2 and 200 cylinders leave the planner room: a partition of 30
            // cylinders can double to 60.
            e.MaxSize = 16065 * 200;
            e.bPrimary = 1;
            e.bFormatted = 1;
            e.bResizable = 1;
            e.FsType = 2;
            e.ClusterSize = 4096;
            e.Tag[0] = uint8_t(i + 1);
        }
        // The planner takes the geometry and sector bounds one by one and the save takes o whole.
        // Both must use the same values, or the document would not describe the plan it holds.
        DISK_PARTITIONING_CALCULATE_OPTIONS o{};
        o.ResizeProportionaly = 1;
        o.AlignPartitions = 1;
        o.Geometry = Geometry(4194304);
        o.dstFirstUsableSector = 63;
        o.dstLastUsableSector = 4194303;
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
        auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
        DISK_PARTITIONING_FACET* plan = nullptr;
        // ASSERT needs a function returning void, so a failed plan goes on from here and plan may
        // still be null below.
        EXPECT_EQ(
            CopyDisk_CalculatePartitioning(mm, log, source, true, false, true, 0, 0, &o.Geometry,
                                           o.dstFirstUsableSector, o.dstLastUsableSector, &plan),
            api::kOk);
        const std::string path = m_dir / "in.xml";
        CComputer computer;
        // The flag is static and shared by the whole process, so its old value is put back after
        // the save.
        const uint32_t saved = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(computer.CopyDisk_SaveFacet(path.c_str(), nullptr, source, plan, &o), 0u);
        CBaseObj::m_writeEnable = saved;
        if (plan != nullptr) {
            // The plan goes back to the memory manager handed to the planner, while the source
            // came from calloc and goes to free.
            mm->Free(plan);
        }
        std::free(source);
        return plat::testing::ReadFile(path);
    }

    std::string Log() const {
        std::string found;
        plat::testing::RunShellStdout(
            "find " + plat::testing::Quote(m_dir.path()) + " -name frm_cdt.log | head -1", &found);
        // The newline that find prints would otherwise become part of the path. With no log found
        // the result is empty, and the callers' searches in it fail.
        while (!found.empty() && found.back() == '\n') {
            found.pop_back();
        }
        return found.empty() ? std::string() : plat::testing::ReadFile(found);
    }

    plat::testing::TempDir m_dir;
    std::string m_cd;
};

TEST_F(OrvCopyFacet, SavedDocumentPassesAndTheOutputIsADocument) {
    ORV_REQUIRE_TOOL("xmllint");
    // Only the in.xml it leaves behind is needed here, not the returned text.
    MakeDocument();
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(
                  m_cd + plat::testing::Quote(kTool) + " facet-test in.xml out.xml", &out),
              0)
        << out;
    const std::string log = Log();
    EXPECT_NE(log.find("Facets compare: Success\n"), std::string::npos) << log;
    // The log gives the full path, though the command line names the file relative to the working
    // directory.
    EXPECT_NE(log.find("Output facet file: " + (m_dir / "out.xml")), std::string::npos) << log;
    EXPECT_EQ(
        plat::testing::RunShell("xmllint --noout " + plat::testing::Quote(m_dir / "out.xml"), &out),
        0)
        << out;
}

TEST_F(OrvCopyFacet, EditedSizeFailsWithThePathOfTheDifference) {
    std::string text = MakeDocument();
    const size_t target = text.find("<TargetDiskFacet>");
    // Searching from the target facet skips the sizes of the source facet. The first hit belongs
    // to partition 0, hence the 0 in the path expected below. If the facet tag is missing, this
    // search fails as well and the assert catches both.
    const size_t size = text.find("<fdiskSize>0x0", target);
    ASSERT_NE(size, std::string::npos);
    // Both strings have 14 characters, so only the leading hex digit changes and the document
    // stays well formed.
    text.replace(size, 14, "<fdiskSize>0x1");
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "edited.xml", text));
    std::string out;
    EXPECT_EQ(plat::testing::RunShell(m_cd + plat::testing::Quote(kTool) + " facet-test edited.xml",
                                      &out),
              1);
    // The difference must show both in the status code on the output and, with its path, in the
    // log.
    EXPECT_NE(out.find("0x00011124"), std::string::npos) << out;
    const std::string log = Log();
    EXPECT_NE(log.find("Facets compare: Failed (TargetDiskFacet -> PartitionsFacet -> "
                       "PartitionParams -> 0 -> fdiskSize)\n"),
              std::string::npos)
        << log;
    // A missing document and a bad command line fail without a crash.
    EXPECT_EQ(
        plat::testing::RunShell(m_cd + plat::testing::Quote(kTool) + " facet-test none.xml", &out),
        1);
    EXPECT_NE(out.find("0x00010023"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::RunShell(m_cd + plat::testing::Quote(kTool) + " facet-test", &out), 1);
}

}  // namespace
