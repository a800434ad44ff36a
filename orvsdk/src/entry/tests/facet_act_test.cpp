// Act 28 through the dispatcher with its documents in a FAT partition of a
// disk image: read there and written there (checked by mtype, xmllint and
// fsck.fat), the record checks, virtual mode, and the device gone after
// each write of the output in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "entry/stub1man.h"
#include "fdisk/fdisk.h"
#include "runtime/services.h"
#include "stub1/copy/copy_facet.h"
#include "stub1/disk.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using fdisk::DISK_PARTITIONING_FACET;
using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kStart = 2048;
constexpr size_t kLocation = 1843;

std::string Sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
    return out;
}

class FacetAct : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "xmllint");
        m_image = Truncated("disk.img", 40);
        Sh("echo 'start=2048, size=73728, type=6' | sfdisk -q " + Quote(m_image) +
           " && mkfs.fat -F 16 --offset 2048 " + Quote(m_image) + " 36864 >/dev/null");
        Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + Part() + " " + Quote(MakeDocument()) + " ::/IN.XML");
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }

    std::string Part() const { return Quote(m_image + "@@" + std::to_string(kStart * 512)); }

    // A host document of one FAT32 partition planned onto a larger disk.
    std::string MakeDocument() {
        const size_t bytes = fdisk::DiskPartitioningFacetSize(1);
        auto* source = static_cast<DISK_PARTITIONING_FACET*>(std::calloc(1, bytes));
        source->Geometry = {130, 255, 63, 512, 0, 130 * 16065};
        source->PartitionsNumber = 1;
        auto& e = source->Partitions[0];
        e = {};
        e.Start = 63;
        e.Size = 16065 * 60;
        e.MinSize = 16065 * 2;
        e.MaxSize = 16065 * 250;
        e.bPrimary = 1;
        e.bFormatted = 1;
        e.bResizable = 1;
        e.FsType = 8;
        e.ClusterSize = 4096;
        DISK_PARTITIONING_CALCULATE_OPTIONS o{};
        o.ResizeProportionaly = 1;
        o.AlignPartitions = 1;
        o.Geometry = {261, 255, 63, 512, 0, 261 * 16065};
        o.dstFirstUsableSector = 63;
        o.dstLastUsableSector = 261 * 16065 - 1;
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
        auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
        DISK_PARTITIONING_FACET* plan = nullptr;
        EXPECT_EQ(
            CopyDisk_CalculatePartitioning(mm, log, source, true, false, true, 0, 0, &o.Geometry,
                                           o.dstFirstUsableSector, o.dstLastUsableSector, &plan),
            api::kOk);
        const std::string path = m_dir / "in.xml";
        const uint32_t saved = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(m_man->GetComputer()->CopyDisk_SaveFacet(path.c_str(), nullptr, source, plan, &o),
                  0u);
        CBaseObj::m_writeEnable = saved;
        mm->Free(plan);
        std::free(source);
        return path;
    }

    CPartition* Partition() {
        CDisk* disk = BuildWithVolumes(m_image);
        return disk != nullptr ? disk->GetPartByStart(kStart) : nullptr;
    }

    static void PutLocation(std::vector<uint8_t>* r, size_t block, CPartition* p,
                            const std::string& path) {
        uint8_t* at = r->data() + block * kLocation;
        at[0] = p != nullptr ? 1 : 0;
        const uint64_t handle = p != nullptr ? p->GetHandle() : 0;
        std::memcpy(at + 1, &handle, 8);
        std::memcpy(at + 165, path.data(), path.size());
    }

    static std::vector<uint8_t> Record(CPartition* in, const std::string& inPath, CPartition* out,
                                       const std::string& outPath) {
        std::vector<uint8_t> r(2 * kLocation, 0);
        PutLocation(&r, 0, in, inPath);
        PutLocation(&r, 1, out, outPath);
        return r;
    }

    uint32_t Act(std::vector<uint8_t>* record, size_t length = 2 * kLocation) {
        return m_man->ActCodes(28, record->data(), length);
    }

    std::string Log() const { return ReadFile(LogPath("frm_cdt.log")); }

    void ExpectVolumeClean() {
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(m_dir / "part.img") +
           " bs=512 skip=2048 status=none && fsck.fat -n " + Quote(m_dir / "part.img"));
    }

    // After a power cut the FAT driver may leave clusters it had taken for
    // the unfinished file (its tables go before its directory entries), and
    // the second table behind the first: fsck.fat reclaims the one, takes
    // the first table for the other, and must find nothing else.
    void ExpectVolumeCleanButLostClusters() {
        Sh("dd if=" + Quote(m_image) + " of=" + Quote(m_dir / "part.img") +
           " bs=512 skip=2048 status=none");
        std::string out;
        RunShell("fsck.fat -n " + Quote(m_dir / "part.img"), &out);
        std::string rest;
        for (size_t at = 0; at < out.size();) {
            const size_t end = std::min(out.find('\n', at), out.size());
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            if (line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                line.rfind("Reclaimed ", 0) == 0 || line == "Leaving filesystem unchanged." ||
                line == "FATs differ but appear to be intact." || line == "  Using first FAT." ||
                line.find(" files, ") != std::string::npos) {
                continue;
            }
            rest += line + "\n";
        }
        EXPECT_EQ(rest, "") << out;
    }

    void ExpectOutputIsADocument() {
        Sh("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " ::/OUT.XML > " + Quote(m_dir / "out.xml") +
           " && xmllint --noout " + Quote(m_dir / "out.xml"));
    }

    std::string m_image;
};

TEST_F(FacetAct, RecordChecksAndVirtualMode) {
    EXPECT_EQ(m_man->ActCodes(28, nullptr, 2 * kLocation), 0x10060u);
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> record = Record(p, "/IN.XML", p, "/OUT.XML");
    EXPECT_EQ(Act(&record, 2 * kLocation - 1), 0x1101Au);
    // Writes off: the test runs and passes, and the output is not written.
    const std::string before = plat::testing::Sha256Of(m_image);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Act(&record), 0u);
    Forget();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
    EXPECT_NE(Log().find("Facets compare: Success\n"), std::string::npos) << Log();
}

TEST_F(FacetAct, DocumentsOnThePartition) {
    CPartition* p = Partition();
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> record = Record(p, "/IN.XML", p, "/OUT.XML");
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(&record), 0u);
    CBaseObj::m_writeEnable = 0;
    Forget();
    EXPECT_NE(Log().find("Facets compare: Success\n"), std::string::npos) << Log();
    ExpectOutputIsADocument();
    ExpectVolumeClean();
    // A handle that names nothing is no partition: the path is then the
    // host's, where no such file is.
    record = Record(nullptr, "/IN.XML", nullptr, "");
    const uint64_t bogus = 0x5A5A5A5A;
    record[0] = 1;
    std::memcpy(record.data() + 1, &bogus, 8);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(&record), 0x10023u);
    CBaseObj::m_writeEnable = 0;
}

// The device gone after k writes of the output: the input stays as it was,
// and a second run with the device back writes a whole document onto a
// clean volume.
TEST_F(FacetAct, DeviceGoneAfterEachWriteOfTheOutput) {
    const std::string base = m_dir / "base.img";
    Sh("cp --sparse=always " + Quote(m_image) + " " + Quote(base));
    const std::string input = Sh("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " ::/IN.XML");
    int total = -1;
    for (int k = 0; total < 0 && k < 200; ++k) {
        SCOPED_TRACE(k);
        Sh("cp --sparse=always " + Quote(base) + " " + Quote(m_image));
        CPartition* p = Partition();
        ASSERT_NE(p, nullptr);
        std::vector<uint8_t> record = Record(p, "/IN.XML", p, "/OUT.XML");
        CBaseObj::m_writeEnable = 1;
        Device().writes = 0;
        Device().writeBudget = k;
        // The output is a by-product: the test's own result stands.
        EXPECT_EQ(Act(&record), 0u);
        const int written = Device().writes;
        Device().writeBudget = -1;
        CBaseObj::m_writeEnable = 0;
        Forget();
        if (written < k) {
            total = written;
            ExpectOutputIsADocument();
            ExpectVolumeClean();
            break;
        }
        EXPECT_EQ(Sh("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " ::/IN.XML"), input);
        ExpectVolumeCleanButLostClusters();
        p = Partition();
        ASSERT_NE(p, nullptr);
        record = Record(p, "/IN.XML", p, "/OUT.XML");
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(Act(&record), 0u);
        CBaseObj::m_writeEnable = 0;
        Forget();
        ExpectOutputIsADocument();
        ExpectVolumeCleanButLostClusters();
    }
    EXPECT_GT(total, 0);
}

}  // namespace
