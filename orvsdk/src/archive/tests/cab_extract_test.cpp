// Files out of cabinets made by gcab, against what cabextract takes out of
// the same cabinets: stored and MSZIP data, names in other case, the target
// path rules, missing and damaged cabinets (which write nothing), member
// names that would lead out of the folder, reserved header areas as signed
// cabinets carry them, and the break between entries.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/cab_extract.h"
#include "archive/testing/cab_support.h"
#include "core/api/result_codes.h"
#include "testing/tools.h"

namespace {

using cab_test::CabextractFile;
using cab_test::MakeCab;
using cab_test::Noise;
using cab_test::SameBytes;
using cab_test::Text;
using cab_test::TreeDigest;
using plat::testing::ReadFile;
using plat::testing::TempDir;
using plat::testing::WriteFile;

namespace fs = std::filesystem;

// The files of the test cabinets: small, empty, several blocks of text and
// of noise (MSZIP keeps those stored inside its blocks).
std::vector<std::pair<std::string, std::string>> Members() {
    return {{"i8042prt.sys", Noise(70000, 1)},
            {"empty.inf", ""},
            {"readme.txt", Text(150000)},
            {"HAL.DLL", Noise(33000, 2)}};
}

class CabExtract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("gcab", "cabextract");
        m_cab = m_dir / "drivers.cab";
        MakeCab(m_cab, GetParam(), Members());
        fs::create_directories(m_dir / "out");
    }
    TempDir m_dir;
    std::string m_cab;
};

TEST_P(CabExtract, EveryMemberEqualsCabextract) {
    for (const auto& [name, bytes] : Members()) {
        SCOPED_TRACE(name);
        bool found = false;
        const std::string oracle = CabextractFile(m_cab, name, &found);
        ASSERT_TRUE(found);
        ASSERT_TRUE(SameBytes(oracle, bytes));
        const std::string out = m_dir / "out";
        EXPECT_EQ(
            ExtractFileFromCab(nullptr, m_cab.c_str(), nullptr, out.c_str(), name.c_str(), nullptr),
            0u);
        EXPECT_TRUE(SameBytes(ReadFile(out + "/" + name), oracle));
        EXPECT_TRUE(fs::exists(out + "/" + name));
    }
}

TEST_P(CabExtract, NamesAndTargetPaths) {
    const std::string out = m_dir / "out";
    const std::string expected = CabextractFile(m_cab, "i8042prt.sys");
    struct Case {
        const char* name;
        const char* folder;  // under the test folder
        const char* newName;
        const char* written;  // under the test folder; null: nothing
        uint32_t result;
    };
    const Case cases[] = {
        {"I8042PRT.SYS", "out", nullptr, "out/I8042PRT.SYS", 0},
        {"i8042Prt.Sys", "out", "a.sys", "out/a.sys", 0},
        {"i8042prt.sys", "out/", "b.sys", "out/b.sys", 0},
        {"i8042prt.sys", "out", "", "out/i8042prt.sys", 0},
        // Only whole names match.
        {"8042prt.sys", "out", nullptr, nullptr, api::kEngRead},
        {"i8042prt", "out", nullptr, nullptr, api::kEngRead},
        {"nosuch.sys", "out", nullptr, nullptr, api::kEngRead},
        // The target is a file of the folder, never a path.
        {"i8042prt.sys", "out", "../up.sys", nullptr, api::kEngBadParam},
        {"i8042prt.sys", "out", "sub/x.sys", nullptr, api::kEngBadParam},
        {"i8042prt.sys", "out", "sub\\x.sys", nullptr, api::kEngBadParam},
        {"i8042prt.sys", "out", "..", nullptr, api::kEngBadParam},
        {"", "out", nullptr, nullptr, api::kEngBadParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + (c.newName ? c.newName : "(same)"));
        fs::remove_all(out);
        fs::create_directories(out);
        const std::string before = TreeDigest(m_dir.path());
        const std::string folder = m_dir / c.folder;
        EXPECT_EQ(
            ExtractFileFromCab(nullptr, m_cab.c_str(), nullptr, folder.c_str(), c.name, c.newName),
            c.result);
        if (c.written != nullptr) {
            EXPECT_TRUE(SameBytes(ReadFile(m_dir / c.written), expected));
            EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
        } else {
            EXPECT_EQ(TreeDigest(m_dir.path()), before);
        }
    }
}

TEST_P(CabExtract, ProbeOnlyWritesNothing) {
    const std::string before = TreeDigest(m_dir.path());
    EXPECT_EQ(ExtractFileFromCab(nullptr, m_cab.c_str(), nullptr, nullptr, "hal.dll", nullptr), 0u);
    EXPECT_EQ(ExtractFileFromCab(nullptr, m_cab.c_str(), nullptr, nullptr, "nosuch.dll", "x"),
              uint32_t(api::kEngRead));
    EXPECT_EQ(ExtractFileFromCab(nullptr, nullptr, nullptr, nullptr, "hal.dll", nullptr),
              uint32_t(api::kEngBadParam));
    EXPECT_EQ(ExtractFileFromCab(nullptr, m_cab.c_str(), nullptr, nullptr, nullptr, nullptr),
              uint32_t(api::kEngBadParam));
    EXPECT_EQ(ExtractFileFromCab(nullptr, (m_dir / "none.cab").c_str(), nullptr, nullptr, "hal.dll",
                                 nullptr),
              uint32_t(api::kEngCannotOpen));
    EXPECT_EQ(TreeDigest(m_dir.path()), before);
}

// The cabinet with its count of folders changed.
std::string WithFolders(std::string cab, uint16_t folders) {
    std::memcpy(&cab[0x1A], &folders, 2);
    return cab;
}

// Where the last data block's header begins, from the walk over the blocks
// of the first folder.
size_t LastBlock(const std::string& cab) {
    uint32_t at;
    uint16_t blocks;
    std::memcpy(&at, cab.data() + 36, 4);
    std::memcpy(&blocks, cab.data() + 40, 2);
    size_t last = at;
    for (uint16_t i = 0; i < blocks; ++i) {
        uint16_t n;
        std::memcpy(&n, cab.data() + at + 4, 2);
        last = at;
        at += 8 + n;
    }
    return last;
}

// A cabinet cut short or with a broken header does not open; one whose data
// is damaged fails in the decompression. Neither changes the folder: an
// older file of the target name stays as it was.
TEST_P(CabExtract, DamagedCabinetsWriteNothing) {
    const std::string cabinet = ReadFile(m_cab);
    const std::string out = m_dir / "out";
    ASSERT_TRUE(WriteFile(out + "/HAL.DLL", "the old file"));
    // The data blocks end the cabinet, the last file's data last.
    struct Damage {
        const char* what;
        std::string bytes;
        uint32_t result;
    };
    std::string badSignature = cabinet;
    badSignature[0] = 'N';
    // A checksum that the data does not have, as damaged data would show.
    std::string badSum = cabinet;
    const uint32_t sum = 0xDEADBEEF;
    std::memcpy(&badSum[LastBlock(cabinet)], &sum, 4);
    // MSZIP blocks begin with "CK".
    std::string badBlock = cabinet;
    badBlock[LastBlock(cabinet) + 8] = 'X';
    const Damage damages[] = {
        {"signature", badSignature, api::kEngCannotOpen},
        {"no folders", WithFolders(cabinet, 0), api::kEngCannotOpen},
        {"header cut", cabinet.substr(0, 30), api::kEngCannotOpen},
        {"empty", "", api::kEngCannotOpen},
        {"checksum", badSum, kBioErrInternal},
        {"data cut", cabinet.substr(0, cabinet.size() - 3000), api::kEngRead},
    };
    std::vector<Damage> all(std::begin(damages), std::end(damages));
    if (GetParam()) {
        all.push_back({"MSZIP block", badBlock, kBioErrInternal});
    }
    for (const Damage& d : all) {
        SCOPED_TRACE(d.what);
        const std::string path = m_dir / "damaged.cab";
        ASSERT_TRUE(WriteFile(path, d.bytes));
        const std::string before = TreeDigest(out);
        EXPECT_EQ(
            ExtractFileFromCab(nullptr, path.c_str(), nullptr, out.c_str(), "HAL.DLL", nullptr),
            d.result);
        EXPECT_EQ(TreeDigest(out), before);
        EXPECT_TRUE(SameBytes(ReadFile(out + "/HAL.DLL"), "the old file"));
    }
}

INSTANTIATE_TEST_SUITE_P(StoredAndMszip, CabExtract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mszip" : "Stored"; });

// The header of the cabinet with a reserved area of `reserve` bytes after
// it, as signed cabinets carry one; every offset moves with it.
std::string WithHeaderReserve(const std::string& cab, uint16_t reserve) {
    auto get32 = [&](const std::string& s, size_t at) {
        uint32_t v;
        std::memcpy(&v, s.data() + at, 4);
        return v;
    };
    auto put32 = [](std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
    const uint32_t shift = 4 + reserve;
    uint16_t folders;
    std::memcpy(&folders, cab.data() + 0x1A, 2);
    std::string out = cab.substr(0, 36);
    out += std::string(1, char(reserve & 0xFF)) + char(reserve >> 8) + '\0' + '\0';
    out += std::string(reserve, '\xAB');
    out += cab.substr(36);
    put32(out, 8, get32(cab, 8) + shift);        // cbCabinet
    put32(out, 0x10, get32(cab, 0x10) + shift);  // coffFiles
    out[0x1E] = char(out[0x1E] | 0x04);          // cfhdrRESERVE_PRESENT
    for (uint16_t i = 0; i < folders; ++i) {
        const size_t at = 36 + shift + 8u * i;
        put32(out, at, get32(out, at) + shift);  // coffCabStart
    }
    return out;
}

TEST(CabExtractReserve, SignedCabinetLayoutEqualsCabextract) {
    ORV_REQUIRE_TOOL("gcab", "cabextract");
    TempDir dir;
    for (bool mszip : {false, true}) {
        SCOPED_TRACE(mszip);
        const std::string plain = dir / "plain.cab";
        MakeCab(plain, mszip, Members());
        const std::string signedCab = dir / "signed.cab";
        ASSERT_TRUE(WriteFile(signedCab, WithHeaderReserve(ReadFile(plain), 6144)));
        bool found = false;
        const std::string oracle = CabextractFile(signedCab, "readme.txt", &found);
        ASSERT_TRUE(found) << "cabextract rejects the reserved area";
        const std::string out = dir / "out";
        fs::create_directories(out);
        EXPECT_EQ(ExtractFileFromCab(nullptr, signedCab.c_str(), nullptr, out.c_str(), "README.TXT",
                                     "r.txt"),
                  0u);
        EXPECT_TRUE(SameBytes(ReadFile(out + "/r.txt"), oracle));
    }
}

// A member whose name leads out of the folder is found by that name, but
// only the caller's plain name becomes the target.
TEST(CabExtractNames, MemberPathsNeverBecomeTargetPaths) {
    ORV_REQUIRE_TOOL("gcab", "cabextract");
    TempDir dir;
    const std::string cab = dir / "evil.cab";
    MakeCab(cab, true, {{"XXevil.sys", "payload"}, {"ok.sys", "fine"}});
    std::string bytes = ReadFile(cab);
    const size_t at = bytes.find("XXevil.sys");
    ASSERT_NE(at, std::string::npos);
    // The same length in the cabinet's own spelling of a parent folder.
    bytes.replace(at, 3, "..\\");
    const std::string slashed = dir / "slashed.cab";
    ASSERT_TRUE(WriteFile(slashed, bytes));
    std::string listing;
    ASSERT_EQ(plat::testing::RunShell("cabextract -l " + plat::testing::Quote(slashed), &listing),
              0);
    ASSERT_NE(listing.find("vil.sys"), std::string::npos) << listing;
    const std::string out = dir / "inner/out";
    fs::create_directories(out);
    const std::string before = TreeDigest(dir.path());
    EXPECT_EQ(
        ExtractFileFromCab(nullptr, slashed.c_str(), nullptr, out.c_str(), "..\\vil.sys", nullptr),
        uint32_t(api::kEngBadParam));
    EXPECT_EQ(
        ExtractFileFromCab(nullptr, slashed.c_str(), nullptr, out.c_str(), "evil.sys", nullptr),
        uint32_t(api::kEngRead));
    EXPECT_EQ(TreeDigest(dir.path()), before);
    EXPECT_EQ(ExtractFileFromCab(nullptr, slashed.c_str(), nullptr, out.c_str(), "..\\vil.sys",
                                 "vil.sys"),
              0u);
    EXPECT_EQ(ReadFile(out + "/vil.sys"), "payload");
    EXPECT_FALSE(fs::exists(dir / "inner/vil.sys"));
    EXPECT_FALSE(fs::exists(dir / "vil.sys"));
}

class ScriptedHost final : public ICabHost {
public:
    CNAFile* CreateVolumeFile(api::IDeviceRWBlock*) override { return nullptr; }
    bool BreakRequested() override { return ++polls > breakAfter; }
    void SuspendBreaks() override {
        ++suspends;
        ++depth;
    }
    void ResumeBreaks() override { --depth; }
    int polls = 0;
    int breakAfter = 1000;
    int suspends = 0;
    int depth = 0;
};

TEST(CabExtractHost, BreakBetweenEntriesAndSuspendedWrite) {
    ORV_REQUIRE_TOOL("gcab", "cabextract");
    TempDir dir;
    const std::string cab = dir / "d.cab";
    MakeCab(cab, true, Members());
    const std::string out = dir / "out";
    fs::create_directories(out);
    ScriptedHost host;
    // The fourth entry is reached after three polls more.
    host.breakAfter = 2;
    EXPECT_EQ(
        ExtractFileFromCab(nullptr, cab.c_str(), nullptr, out.c_str(), "HAL.DLL", nullptr, &host),
        uint32_t(kBioErrAborted));
    EXPECT_FALSE(fs::exists(out + "/HAL.DLL"));
    EXPECT_EQ(host.suspends, 0);

    ScriptedHost quiet;
    EXPECT_EQ(
        ExtractFileFromCab(nullptr, cab.c_str(), nullptr, out.c_str(), "HAL.DLL", nullptr, &quiet),
        0u);
    EXPECT_EQ(quiet.polls, 4);
    EXPECT_EQ(quiet.suspends, 1);
    EXPECT_EQ(quiet.depth, 0);
    EXPECT_TRUE(SameBytes(ReadFile(out + "/HAL.DLL"), CabextractFile(cab, "HAL.DLL")));

    // A volume with no host to serve it: the cabinet cannot be opened.
    // The device is only handed on, never used, without a host.
    ScriptedHost none;
    auto* device = reinterpret_cast<api::IDeviceRWBlock*>(&none);
    EXPECT_EQ(ExtractFileFromCab(device, cab.c_str(), nullptr, nullptr, "HAL.DLL", nullptr),
              uint32_t(api::kEngCannotOpen));
}

// Target folders that cannot take the file: a missing folder fails at the
// open, writing nothing.
TEST(CabExtractHost, MissingTargetFolder) {
    ORV_REQUIRE_TOOL("gcab");
    TempDir dir;
    const std::string cab = dir / "d.cab";
    MakeCab(cab, false, Members());
    const std::string before = TreeDigest(dir.path());
    EXPECT_EQ(ExtractFileFromCab(nullptr, cab.c_str(), nullptr, (dir / "no/such").c_str(),
                                 "HAL.DLL", nullptr),
              uint32_t(api::kEngCannotOpen));
    EXPECT_EQ(TreeDigest(dir.path()), before);
}

}  // namespace
