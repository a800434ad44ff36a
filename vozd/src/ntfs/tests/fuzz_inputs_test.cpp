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
#include "vozd/src/ntfs/fuzz/check_input.h"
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

// Whether record 0 of the volume holds an attribute list.
bool MftHasList(const std::vector<uint8_t>& b) {
    const uint64_t cluster = ntfs_fuzz::Load(b, 0x0B, 2) * ntfs_fuzz::Load(b, 0x0D, 1);
    const size_t record = size_t(ntfs_fuzz::Load(b, 0x30, 8) * cluster);
    for (size_t a = record + size_t(ntfs_fuzz::Load(b, record + 0x14, 2));
         a + 8 < record + 1024 && ntfs_fuzz::Load(b, a, 4) != 0xFFFFFFFF;
         a += size_t(ntfs_fuzz::Load(b, a + 4, 4))) {
        if (ntfs_fuzz::Load(b, a, 4) == 0x20)
            return true;
        if (ntfs_fuzz::Load(b, a + 4, 4) == 0)
            break;
    }
    return false;
}

// The check harness's seeds hold its rules unpatched: the filled volume and
// the one whose $MFT has an attribute list check clean, with fix and again.
TEST(NtfsFuzzInputs, CheckSeedsAreSound) {
    ORV_REQUIRE_TOOL("mkntfs");
    ntfs_fuzz::Services services;
    const uint64_t baseline = ntfs_fuzz::InUse(services);
    const std::vector<uint8_t> listed = ntfs_fuzz::ListedMftVolume();
    EXPECT_TRUE(MftHasList(listed));
    for (const auto& seed : {ntfs_fuzz::FilledVolume(), listed}) {
        const std::vector<ntfs_fuzz::Unit> units = ntfs_fuzz::Units(seed);
        EXPECT_EQ(ntfs_fuzz::CheckInput(seed, units, services, baseline, nullptr, 0), nullptr);
        VOZD::CHKDSK_INFO info{};
        std::vector<uint8_t> bytes = seed;
        EXPECT_EQ(ntfs_fuzz::RunCheck(services, &bytes, false, &info), api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckClean);
    }
    services.strings->Destroy();
    services.mm->Release();
}

}  // namespace
