// Writes through a partition window of the sample Boot Camp disk, checked
// with the Debian tools against the image itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "enginedev/orvrwblk.h"
#include "layout_support.h"
#include "testing/sample_machine.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kMiB = 1 << 20;

// Ends a device through its own Destroy instead of delete, so that a unique_ptr can hold it by its
// interface.
struct Destroyer {
    void operator()(api::IDeviceRWBlock* d) const { d->Destroy(); }
};

// Returns what sgdisk printed and drops its exit status, so callers must judge by the text. The
// sbin folders are added because an ordinary user's PATH often lacks them.
std::string Sgdisk(const std::string& args) {
    std::string out;
    RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" sgdisk " + args, &out);
    return out;
}

// First and last sector of a GPT entry, as sgdisk reads them.
bool EntryOf(const std::string& image, int n, uint64_t* first, uint64_t* last) {
    std::string out = Sgdisk("-i " + std::to_string(n) + " " + Quote(image));
    std::smatch a, b;
    if (!std::regex_search(out, a, std::regex("First sector: ([0-9]+)")) ||
        !std::regex_search(out, b, std::regex("Last sector: ([0-9]+)"))) {
        return false;
    }
    *first = std::stoull(a[1]);
    *last = std::stoull(b[1]);
    return true;
}

// An unreadable file comes back as an empty vector, not as an error, which is why the caller
// compares the size afterwards.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

class SampleWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "dd", "cmp", "sha256sum");
        std::string why;
        m_root = plat::testing::SharedSampleMac(&why);
        if (m_root.empty()) {
            ORV_TOOL_MISSING(why);
        }
        m_env = std::make_unique<plat::testing::ScopedEnv>("SIMMAC_ROOT", m_root);
        m_image = m_root + "/disks/disk0.img";
        BIO_SetOpenWaits({std::chrono::microseconds(0), std::chrono::microseconds(0)});
        SetTestLayout();
    }
    void TearDown() override { BIO_ReleaseDrives(); }

    std::string m_root, m_image;
    std::unique_ptr<plat::testing::ScopedEnv> m_env;
    plat::testing::TempDir m_work;
};

TEST_F(SampleWindowTest, RandomWritesStayInTheirPartition) {
    uint64_t first[4] = {}, last[4] = {};
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(EntryOf(m_image, n, &first[n], &last[n])) << n;
    }
    struct stat st;
    ASSERT_EQ(::stat(m_image.c_str(), &st), 0);
    const uint64_t diskBytes = uint64_t(st.st_size);
    // GPT gives the last sector inclusively, hence the + 1: sectors 100 to 109 are ten sectors, or
    // 5120 bytes.
    const uint64_t start = first[3] * 512, length = (last[3] - first[3] + 1) * 512;

    struct Region {
        const char* what;
        uint64_t offset, length;
        std::string sha;
    };
    // Parts of the disk outside the window, hashed now and again at the end. The first 34 sectors
    // hold the protective MBR, the GPT header and 32 sectors of entries; the last region runs to
    // the end of the disk and so takes in the backup GPT.
    std::vector<Region> keep = {
        {"primary GPT", 0, 34 * 512, {}},
        {"EFI", first[1] * 512, (last[1] - first[1] + 1) * 512, {}},
        {"macOS", first[2] * 512, (last[2] - first[2] + 1) * 512, {}},
        {"gap", (last[2] + 1) * 512, start - (last[2] + 1) * 512, {}},
        {"after BOOTCAMP", start + length, diskBytes - start - length, {}},
    };
    for (Region& r : keep) {
        r.sha = plat::testing::Sha256Of(m_image, r.offset, r.length);
        ASSERT_FALSE(r.sha.empty()) << r.what;
    }

    // Declared before the window so that it is destroyed after it; the window works through this
    // pointer without owning it.
    std::unique_ptr<CDiskDeviceRWBlock, Destroyer> disk(new CDiskDeviceRWBlock);
    ASSERT_EQ(disk->InitDiskDeviceRWBlock(0, false), 0u);
    std::unique_ptr<CPartRWBlock, Destroyer> window(new CPartRWBlock);
    ASSERT_EQ(window->InitPartRWBlock(disk.get(), start, length, false), 0u);

    // Two areas of the window, as dd sees them before: one inside, one at
    // its very end.
    struct Area {
        uint64_t offset, length;
        std::vector<uint8_t> model;
    };
    // The second area ends exactly where the window does, so random writes there press against the
    // boundary. Each model starts as the present bytes and then receives the same writes as the
    // device.
    std::vector<Area> areas = {{64 * kMiB, 8 * kMiB, {}}, {length - kMiB, kMiB, {}}};
    for (size_t i = 0; i < areas.size(); ++i) {
        std::string file = m_work / ("before" + std::to_string(i));
        ASSERT_TRUE(
            plat::testing::Extract(m_image, start + areas[i].offset, areas[i].length, file));
        areas[i].model = ReadAll(file);
        ASSERT_EQ(areas[i].model.size(), areas[i].length);
    }

    // The fixed seed repeats the same writes on every run, so a failing index can be reproduced.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 300; ++i) {
        Area& a = areas[rng() % areas.size()];
        const uint64_t at = rng() % a.length;
        // One to 65536 bytes at any byte offset, cut to what the area still holds: starting 100
        // bytes before its end, n is at most 100.
        const uint64_t n = std::min<uint64_t>(1 + rng() % 65536, a.length - at);
        // Every tenth write passes no buffer and kRwZero; data is still filled with zeros, because
        // the model is updated from it.
        const bool zero = i % 10 == 0;
        std::vector<uint8_t> data(n);
        for (auto& b : data) {
            b = zero ? 0 : uint8_t(rng());
        }
        ASSERT_EQ(window->WriteBytes(a.offset + at, zero ? nullptr : data.data(), size_t(n),
                                     zero ? api::kRwZero : 0),
                  0u)
            << i;
        std::copy(data.begin(), data.end(), a.model.begin() + std::ptrdiff_t(at));
    }
    // The window's last sector, exactly.
    std::vector<uint8_t> tail(512, 0x7E);
    ASSERT_EQ(window->WriteBytes(length - 512, tail.data(), tail.size(), 0), 0u);
    std::copy(tail.begin(), tail.end(), areas[1].model.end() - 512);

    // A write across the end is refused whole: not even its first part lands.
    std::vector<uint8_t> across(4096, 0xC1);
    // Half of the 4096 bytes would fit. The model is left as it was, so a partial write would show
    // in the comparison below.
    EXPECT_EQ(window->WriteBytes(length - 2048, across.data(), across.size(), 0),
              api::kEngBadParam);
    EXPECT_EQ(window->WriteBytes(length - 512, nullptr, 1024, api::kRwZero), api::kEngBadParam);

    // Checked twice: cmp looks at the image itself, then a read through the window has to give the
    // same bytes, so matching mistakes in the write and read offsets cannot hide each other.
    for (size_t i = 0; i < areas.size(); ++i) {
        std::string expected = m_work / ("model" + std::to_string(i));
        std::string actual = m_work / ("after" + std::to_string(i));
        WriteAll(expected, areas[i].model);
        ASSERT_TRUE(
            plat::testing::Extract(m_image, start + areas[i].offset, areas[i].length, actual));
        std::string out;
        EXPECT_EQ(RunShell("cmp " + Quote(expected) + " " + Quote(actual), &out), 0) << out;
        std::vector<uint8_t> back(areas[i].length);
        ASSERT_EQ(window->ReadBytes(areas[i].offset, back.data(), back.size(), 0), 0u);
        EXPECT_TRUE(back == areas[i].model) << "read back through the window, area " << i;
    }
    for (const Region& r : keep) {
        EXPECT_EQ(plat::testing::Sha256Of(m_image, r.offset, r.length), r.sha) << r.what;
    }
    std::string verify = Sgdisk("-v " + Quote(m_image));
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

}  // namespace
