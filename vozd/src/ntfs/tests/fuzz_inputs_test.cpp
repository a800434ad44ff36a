// Inputs the NTFS harnesses once stopped on, kept in fuzz/regress/<harness>
// and replayed here under the rules the harnesses hold every input to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/fuzz/mount_input.h"

namespace {

// The files of one harness's folder, by name.
std::vector<std::filesystem::path> Inputs(const std::string& harness) {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path dir =
        std::filesystem::path(ORV_TEST_SRCDIR) / "fuzz/regress" / harness;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file())
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> Bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(NtfsFuzzInputs, MountRulesHold) {
    ORV_REQUIRE_TOOL("mkntfs");
    const std::vector<uint8_t> pristine = ntfs_fuzz::MakeVolume();
    const auto inputs = Inputs("mount");
    ASSERT_FALSE(inputs.empty());
    for (const auto& p : inputs) {
        SCOPED_TRACE(p.filename().string());
        auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        const std::vector<uint8_t> data = Bytes(p);
        const char* broken = ntfs_fuzz::MountInput(pristine, mm, data.data(), data.size());
        EXPECT_EQ(broken, nullptr) << broken;
        mm->Release();
    }
}

}  // namespace
