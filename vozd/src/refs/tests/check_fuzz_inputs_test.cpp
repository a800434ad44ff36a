// Inputs the file-system harness once stopped on, kept in fuzz/regress/fs,
// and inputs made here, replayed under the rules the harness holds every
// input to: no read past the device, no write to it, a check whose answer
// and summary agree, every byte given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/fuzz/refs1_fs_fuzz_input.h"

namespace {

std::vector<std::vector<uint8_t>> Inputs() {
    std::vector<std::filesystem::path> paths;
    const std::filesystem::path dir = std::filesystem::path(ORV_TEST_SRCDIR) / "fuzz/regress/fs";
    if (std::filesystem::is_directory(dir)) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.is_regular_file()) {
                paths.push_back(e.path());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// One record: kind, index, offset, bytes.
void Add(std::vector<uint8_t>* input, uint8_t kind, uint8_t index, uint16_t offset,
         const std::vector<uint8_t>& bytes) {
    input->push_back(kind);
    input->push_back(index);
    input->push_back(uint8_t(offset));
    input->push_back(uint8_t(offset >> 8));
    input->push_back(uint8_t(bytes.size()));
    input->insert(input->end(), bytes.begin(), bytes.end());
}

constexpr uint8_t kSeal = 1;
constexpr uint8_t kNoMount = 2;

class FsFuzzInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        image = new refs1_fs_fuzz::Image(refs1_fs_fuzz::MakeImage(mm));
    }
    static void TearDownTestSuite() {
        if (image->strings != nullptr) {
            static_cast<core::StringManager*>(image->strings)->Destroy();
        }
        delete image;
        mm->Release();
    }
    void SetUp() override { ASSERT_TRUE(image->ok) << image->failure; }

    // Runs an input; the rules must hold.
    void Run(const std::vector<uint8_t>& input, VOZD::CHKDSK_INFO* info = nullptr,
             api::Result* checked = nullptr) {
        const char* broken =
            refs1_fs_fuzz::RunInput(*image, mm, input.data(), input.size(), true, info, checked);
        EXPECT_EQ(broken, nullptr) << broken;
    }

    void Sweep();

    static core::TMemMgr* mm;
    static refs1_fs_fuzz::Image* image;
};

core::TMemMgr* FsFuzzInputs::mm = nullptr;
refs1_fs_fuzz::Image* FsFuzzInputs::image = nullptr;

TEST_F(FsFuzzInputs, TheVolumeAsMadeChecksClean) {
    VOZD::CHKDSK_INFO info = {};
    api::Result checked = api::kErrFailed;
    Run({0}, &info, &checked);
    EXPECT_EQ(checked, api::kOk);
    EXPECT_EQ(uint64_t(info.Status), VOZD::kCheckClean);
    EXPECT_EQ(uint64_t(info.Files), image->files);
    EXPECT_EQ(uint64_t(info.Directories), 1u);
    EXPECT_EQ(uint64_t(info.BytesPerCluster), 0x10000u);
    EXPECT_EQ(uint64_t(info.TotalClusters), refs1_fs_fuzz::PageCount() / 4);
    EXPECT_GT(uint64_t(info.FreeClusters), 0u);
    EXPECT_LT(uint64_t(info.FreeClusters), uint64_t(info.TotalClusters));
    EXPECT_EQ(uint64_t(info.MajorVersion), 1u);
}

TEST_F(FsFuzzInputs, WhatTheHarnessFound) {
    for (const auto& input : Inputs()) {
        Run(input);
    }
}

// Volumes no mount may take: the check fails, status 1, nothing written.
TEST_F(FsFuzzInputs, RefusedVolumes) {
    std::vector<uint8_t> noBoot = {kNoMount};
    Add(&noBoot, 0, 0, 0, std::vector<uint8_t>(64, 0x5A));
    Add(&noBoot, 4, 0, 0, std::vector<uint8_t>(64, 0x5A));
    std::vector<uint8_t> noSuperblock = {0};
    for (uint8_t i = 0; i < 3; ++i) {
        Add(&noSuperblock, 1, i, 0x60, std::vector<uint8_t>(16, 0xEE));
    }
    std::vector<uint8_t> noCheckpoint = {0};
    for (uint8_t i = 0; i < uint8_t(image->records.size()); ++i) {
        Add(&noCheckpoint, 2, i, 0x50, std::vector<uint8_t>(8, 0xEE));
    }
    for (const auto* input : {&noBoot, &noSuperblock, &noCheckpoint}) {
        VOZD::CHKDSK_INFO info = {};
        api::Result checked = api::kOk;
        Run(*input, &info, &checked);
        EXPECT_NE(checked, api::kOk);
        EXPECT_EQ(uint64_t(info.Status), VOZD::kCheckNotSupported);
    }
}

// A changed field in each metadata page in turn, sealed again so that the
// checksums hold and the content itself is what the readers meet; and the
// same change left unsealed. A mount refused after the volume information
// table was opened must still give that table, its allocator and the
// up-case stream back.
TEST_F(FsFuzzInputs, EveryMetadataPageChanged) {
    Sweep();
}

void FsFuzzInputs::Sweep() {
    const size_t pages = std::min<size_t>(image->pages.size(), 256);
    for (uint8_t sealed : {uint8_t(kSeal), uint8_t(0)}) {
        for (size_t i = 0; i < pages; ++i) {
            for (uint16_t offset : {uint16_t(0x30), uint16_t(0x64), uint16_t(0x100)}) {
                SCOPED_TRACE("page " + std::to_string(image->pages[i]) + " offset " +
                             std::to_string(offset) + (sealed != 0 ? " sealed" : ""));
                std::vector<uint8_t> input = {sealed};
                Add(&input, 3, uint8_t(i), offset, {0xFF, 0xFF, 0xFF, 0x7F});
                Run(input);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
