// The inputs the fuzz harnesses once failed on (tests/fuzz_findings, one
// `xxd -a` dump each), replayed through the harness's own checks so that the
// normal build keeps them passing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "fdisk/fuzz/reader_checks.h"
#include "testing/hex_dump.h"

namespace fdisk_test {
namespace {

std::string FindingsDir(const char* harness) {
    return std::string(ORV_TEST_SRCDIR) + "/tests/fuzz_findings/" + harness;
}

TEST(FuzzFindings, ReaderInputsPassEveryCheck) {
    const std::string dir = FindingsDir("readers");
    const std::vector<std::string> names = plat::testing::FilesEndingIn(dir, ".xxd");
    EXPECT_GE(names.size(), 3u) << dir;
    core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> input;
        ASSERT_TRUE(plat::testing::ReadHexDump(dir + "/" + name, &input));
        ASSERT_FALSE(input.empty());
        const char* failed = fdisk_fuzz::CheckReaders(mm, input.data(), input.size());
        EXPECT_EQ(failed, nullptr) << failed;
    }
    api::IMemoryManager::MemStat stat{};
    mm->GetStat(&stat);
    EXPECT_EQ(stat.bytesInUse, 0u);
    mm->Release();
}

}  // namespace
}  // namespace fdisk_test
