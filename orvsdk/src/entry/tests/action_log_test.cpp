// The action log as a support engineer reads it: the entries the dispatcher
// writes around each logged act, on a simulated Mac with one GPT disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "runtime/error_text.h"
#include "stub1/arc_list.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

class ActionLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    // Starts the engine over one GPT disk (EFI, Mac, Windows data).
    bool Start() {
        std::string why;
        if (!m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 12, "Mac"}, {"0700", 0, "BC"}},
                              &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        if (stubInit(kStubInitIgnoreSIP, m_params) != 0) {
            return false;
        }
        CComputer* comp = CStubMan::m_pMan->GetComputer();
        m_disk = static_cast<CDisk*>(comp->GetNextObj(nullptr));
        for (CPartition* p = m_disk->GetFirstNotFreePartitionEx(); p;
             p = m_disk->GetNextNotFreePartitionEx(p)) {
            m_parts.push_back(p);
        }
        return m_parts.size() == 3;
    }
    // The log's lines since the last call.
    std::vector<std::string> NewLines() {
        EXPECT_EQ(stubAct(0, 526, nullptr, 0), 0u);
        std::ifstream f(m_work / "data/stubact.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);) {
            lines.push_back(line);
        }
        std::vector<std::string> fresh(lines.begin() + std::min(m_seen, lines.size()), lines.end());
        m_seen = lines.size();
        return fresh;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static size_t Count(const std::vector<std::string>& lines, const std::string& line) {
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
    // A disk information record naming the disk by handle.
    std::vector<uint8_t> DiskRecord(size_t size) {
        std::vector<uint8_t> r(size);
        const uint64_t h = m_disk->GetHandle();
        std::memcpy(r.data() + 4, &h, 8);
        return r;
    }

    plat::testing::TestMachine m_mac;
    TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    CDisk* m_disk = nullptr;
    std::vector<CPartition*> m_parts;
    size_t m_seen = 0;
};

TEST_F(ActionLog, AnActInVirtualModeIsWrittenWithItsPrefix) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(Start());
    NewLines();
    std::vector<uint8_t> rec = DiskRecord(sizeof(_DISK_INFO));
    EXPECT_EQ(stubAct(0, 9, rec.data(), rec.size()), 0u);
    std::vector<std::string> lines = NewLines();
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0].substr(0, 58), std::string(58, '_')) << "the break line has no prefix";
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, 3), ">> ") << i << ": " << lines[i];
    }
    for (const char* line : {">> [Environment]", ">> [Operation]", ">> Online Disk",
                             ">> Code: 9 (0x9)", ">> Virtual: 1 (0x1)", ">> DiskNumber: 0 (0x0)",
                             ">> DiskType: Gpt", ">> [Result]", ">> Error: 0 (0x0)"}) {
        EXPECT_TRUE(Has(lines, line)) << line;
    }
    EXPECT_FALSE(Has(lines, ">> CheckLock: 1 (0x1)"));

    // With writes on: no prefix.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(stubAct(0, 9, rec.data(), rec.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    lines = NewLines();
    EXPECT_TRUE(Has(lines, "Virtual: 0 (0x0)"));
    EXPECT_TRUE(Has(lines, "DiskNumber: 0 (0x0)"));

    // A record one byte short: the head and the result, no act lines.
    EXPECT_EQ(stubAct(0, 9, rec.data(), rec.size() - 1), 0x1101Au);
    lines = NewLines();
    EXPECT_TRUE(Has(lines, ">> Online Disk"));
    EXPECT_FALSE(Has(lines, ">> DiskNumber: 0 (0x0)"));
    EXPECT_TRUE(Has(lines, ">> Error: 69658 (0x1101A)"));

    // Queries and the hidden mail acts leave nothing.
    _DISK_INFO info{};
    std::memcpy(info.raw + 4, rec.data() + 4, 8);
    EXPECT_EQ(stubAct(0, 17, info.raw, sizeof info.raw), 0u);
    std::vector<uint8_t> mail(4096);
    stubAct(0, 935, mail.data(), mail.size());
    EXPECT_TRUE(NewLines().empty());
}

TEST_F(ActionLog, ALockedObjectAndAResultOfZero) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(Start());
    NewLines();
    std::vector<uint8_t> rec = DiskRecord(sizeof(_DISK_INFO));
    EXPECT_EQ(CStubMan::LogStubAct(9, rec.data(), rec.size(), 0x1100B, 0), 0u);
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, ">> CheckLock: 1 (0x1)"));
    EXPECT_EQ(Count(lines, ">> [Result]"), 1u);
    EXPECT_TRUE(Has(lines, ">> Error: 69643 (0x1100B)"));
    EXPECT_EQ(Count(lines, std::string(">> ") + getErrorDescription(0x1100B)), 1u);

    EXPECT_EQ(CStubMan::LogStubAct(9, nullptr, 0, 0, 1), 0u);
    lines = NewLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ">> Error: 0 (0x0)") << "no text follows a success";
    EXPECT_EQ(CStubMan::LogStubAct(9, nullptr, 0, 0, 0), 0x10060u);
    EXPECT_EQ(CStubMan::LogStubAct(17, nullptr, 0, 0, 0), 0u) << "not a logged act";
}

// A selective disk copy: one block per partition entry, each with the
// record's new size.
TEST_F(ActionLog, SelectiveCopyWritesOneBlockPerPartition) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(Start());
    NewLines();
    std::vector<uint8_t> rec(5923 + 241 * 3);
    const uint64_t h = m_disk->GetHandle();
    std::memcpy(rec.data() + 4, &h, 8);
    std::memcpy(rec.data() + 168, &h, 8);
    const uint64_t newSize = 123456;
    std::memcpy(rec.data() + 340, &newSize, 8);
    const uint32_t count = 3;
    std::memcpy(rec.data() + 5919, &count, 4);
    for (size_t i = 0; i < 3; ++i) {
        const uint64_t p = m_parts[i]->GetHandle();
        std::memcpy(rec.data() + 5923 + 241 * i, &p, 8);
    }
    stubAct(0, 30, rec.data(), rec.size());
    std::vector<std::string> lines = NewLines();
    EXPECT_TRUE(Has(lines, ">> Selective copy disk"));
    EXPECT_TRUE(Has(lines, ">> partitionsNumber: 3 (0x3)"));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Count(lines, ">> [Source " + std::to_string(i) + "]"), 1u) << i;
    }
    EXPECT_EQ(Count(lines, ">> [Source 4]"), 0u);
    EXPECT_EQ(Count(lines, ">> Size: 123456 (0x1E240)"), 3u);
    EXPECT_EQ(Count(lines, ">> PartitionNumber: 2 (0x2)"), 1u);

    // A record whose length does not match its entries: the head only.
    stubAct(0, 30, rec.data(), rec.size() - 1);
    lines = NewLines();
    EXPECT_TRUE(Has(lines, ">> Selective copy disk"));
    EXPECT_FALSE(Has(lines, ">> partitionsNumber: 3 (0x3)"));
}

TEST_F(ActionLog, WipeShowsTheCustomPassesAndNoSecretsOfTheRecord) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_TRUE(Start());
    NewLines();
    std::vector<uint8_t> rec(520);
    const uint64_t h = m_parts[1]->GetHandle();
    std::memcpy(rec.data(), &h, 8);
    rec[164] = 32 | 2;  // custom passes, wipe tails
    const uint32_t groups = 2;
    std::memcpy(rec.data() + 172, &groups, 4);
    rec[176] = 2;
    rec[177] = 0xAA;
    rec[178] = 0x55;
    rec[181] = 1;
    rec[182] = 3;
    stubAct(0, 269, rec.data(), rec.size());
    std::vector<std::string> lines = NewLines();
    for (const char* line :
         {">> Wipe partition or disk", ">> Group passes: 2 (0x2)", ">> Sets in group: 2 (0x2)",
          ">> Mask 0: 170 (0xAA)", ">> Pass 1: 3 (0x3)", ">> ClearFreeSpace: 1 (0x1)",
          ">> WipeTails: 1 (0x1)"}) {
        EXPECT_TRUE(Has(lines, line)) << line;
    }
    EXPECT_FALSE(Has(lines, ">> Write wipe sign: 0 (0x0)")) << "a partition carries no sign";
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("ReportID"), std::string::npos) << "no report asked for";
    }
}

// Archive paths reach the log without the user information of any scheme.
TEST(ArchiveCredentials, UserAndPasswordNeverReachTheLog) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ftp://user:secret@host/dir/a.vbf", "ftp://host/dir/a.vbf"},
        {"SFTP://u:p@h:22/x", "SFTP://h:22/x"},
        {"smb://dom;user:pw@server/share/a.vbf", "smb://server/share/a.vbf"},
        {"https://u:p@site/x", "https://site/x"},
        {"ftp://u:p@ss@host/d@x", "ftp://host/d@x"},
        {"ftp://u:pa/ss@host/dir", "ftp://host/dir"},
        {"ftp://host/dir/a.vbf", "ftp://host/dir/a.vbf"},
        {"/Volumes/Backup/a@b.vbf", "/Volumes/Backup/a@b.vbf"},
        {"c:\\arc\\a.vbf", "c:\\arc\\a.vbf"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(CArchive::arcFilterCredentials(c.in), c.out) << c.in;
    }
    EXPECT_EQ(CArchive::arcFilterCredentials(nullptr), nullptr);
    std::string longPath = "ftp://user:secret@host/" + std::string(2000, 'd');
    EXPECT_EQ(std::string(CArchive::arcFilterCredentials(longPath.c_str())).find("secret"),
              std::string::npos);
}

}  // namespace
