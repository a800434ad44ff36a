// The claim on a whole disk that a table commit holds, through the block
// layer and the disk arbitration service of a simulated Mac.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;

class DiskClaim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        m_writeEnable = CBaseObj::m_writeEnable;
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = m_writeEnable;
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    // The number of partitions sgdisk lists.
    int SgdiskCount(const std::string& image) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -p " + Quote(image), &out), 0);
        int rows = 0;
        bool table = false;
        for (size_t at = 0, next; at < out.size(); at = next + 1) {
            next = out.find('\n', at);
            if (next == std::string::npos) {
                next = out.size();
            }
            const std::string line = out.substr(at, next - at);
            if (table && !line.empty()) {
                ++rows;
            }
            table = table || line.find("Number  Start") != std::string::npos;
        }
        return rows;
    }

    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    uint32_t m_writeEnable = 0;
};

// A claim the service refuses fails the commit before anything is written;
// once the service gives it, the same commit writes the table.
TEST_F(DiskClaim, RefusedClaimWritesNothing) {
    ORV_REQUIRE_TOOL("sgdisk");
    std::string why;
    ASSERT_TRUE(
        m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 12, "Mac"}, {"0700", 0, "BC"}}, &why))
        << why;
    const std::string image = m_mac / "disks/disk0.img";
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    CComputer* comp = CStubMan::m_pMan->GetComputer();
    ASSERT_TRUE(CComputer::Valid(comp));
    auto* disk = static_cast<CDisk*>(comp->GetNextObj(nullptr));
    ASSERT_NE(disk, nullptr);
    CPartition* last = nullptr;
    for (CPartition* p = disk->GetFirstNotFreePartition(); p;
         p = disk->GetNextNotFreePartition(p)) {
        last = p;
    }
    ASSERT_NE(last, nullptr);
    const std::string before = plat::testing::Sha256Of(image);

    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(disk->DeletePartition(last, 0, 0, 0), 0u);
    m_mac.WriteFile("run/diskarb.json", R"({"dissent": {"claim": "0xF8DA0004"}})");
    EXPECT_EQ(disk->Commit(0, 0), kBioErrCannotClaimDisk);
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
    EXPECT_EQ(SgdiskCount(image), 3);

    m_mac.WriteFile("run/diskarb.json", "{}");
    EXPECT_EQ(disk->Commit(0, 0), 0u);
    EXPECT_EQ(SgdiskCount(image), 2);
}

}  // namespace
