// Drivers out of cabinets made by gcab: onto and off FAT volumes made by
// mkfs.fat (read back with mtype, checked with fsck.fat -n, cut after every
// write), the search order of the driver cache's cabinets, and the question
// for the installation media answered by a scripted callback.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/testing/cab_support.h"
#include "core/api/result_codes.h"
#include "enginetest/file_device.h"
#include "macxio/model_layers.h"
#include "ntsearch_support.h"
#include "runtime/engine_state.h"
#include "stub1/break_guard.h"
#include "stub1/testing/fake_layers.h"
#include "testing/sha256.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/p2_cab.h"

namespace {

using cab_test::CabextractFile;
using cab_test::MakeCab;
using cab_test::Noise;
using cab_test::SameBytes;
using cab_test::Text;
using cab_test::TreeDigest;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using plat::testing::TempDir;
using plat::testing::WriteFile;

namespace fs = std::filesystem;

const WINVER_FLAGS kXp = 5;

std::string Mtype(const std::string& image, const std::string& path, int* status = nullptr) {
    std::string out;
    const int r = RunShellStdout("mtype -i " + Quote(image) + " " + Quote("::" + path), &out);
    if (status != nullptr) {
        *status = r;
    }
    return out;
}

std::string FsckFat(const std::string& image, int* status) {
    std::string out;
    *status = RunShell("fsck.fat -n " + Quote(image), &out);
    return out;
}

// What fsck.fat says of a volume whose allocation a cut interrupted before
// the directory entry was written: clusters marked in use that no file
// holds, and a second FAT that was not brought up to date. No other
// finding is allowed.
bool OnlyLostClusters(const std::string& report) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
            line == "FATs differ but appear to be intact." || line == "  Using first FAT." ||
            line == "Leaving filesystem unchanged." ||
            (line.rfind("Reclaimed ", 0) == 0 &&
             line.find(" unused cluster") != std::string::npos) ||
            line.find(" files, ") != std::string::npos) {
            continue;
        }
        return false;
    }
    return true;
}

// A FAT16 volume with the installation's folders and the cabinet on it.
class CabVolume : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("gcab", "cabextract", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
        m_cab = m_dir / "sp2.cab";
        MakeCab(m_cab, true,
                {{"i8042prt.sys", Noise(52000, 7)}, {"halacpi.dll", Text(90000)}, {"e.inf", ""}});
        m_image = m_dir / "vol.img";
        nt_test::FatContent c;
        c.folders = {"/WINDOWS/system32/drivers"};
        c.files = {{m_cab, "/WINDOWS/Driver Cache/i386/sp2.cab"}};
        nt_test::MakeFat(m_image, 16, 16, "WINXP", c);
        m_pristine = m_dir / "pristine.img";
        fs::copy_file(m_image, m_pristine);
    }
    void TearDown() override { Drop(); }
    void Open() {
        Drop();
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, false);
        ASSERT_TRUE(m_device->ok());
    }
    // The library forgets the volume before a tool reads the image.
    void Drop() {
        if (m_device != nullptr) {
            VOZDInformRWBlockDestroy(m_device.get());
            m_device.reset();
        }
    }
    TempDir m_dir;
    std::string m_cab;
    std::string m_image;
    std::string m_pristine;
    std::unique_ptr<testing_dev::FileDevice> m_device;
    ModelCabHost m_host{nullptr};
};

constexpr const char* kVolumeCab = "/WINDOWS/Driver Cache/i386/sp2.cab";
constexpr const char* kDrivers = "/WINDOWS/system32/drivers";

TEST_F(CabVolume, FromTheVolumeOntoTheVolumeEqualsCabextract) {
    Open();
    EXPECT_EQ(ExtractFileFromCab(m_device.get(), kVolumeCab, m_device.get(), kDrivers,
                                 "I8042PRT.SYS", "i8042prt.sys", &m_host),
              0u);
    EXPECT_EQ(ExtractFileFromCab(m_device.get(), kVolumeCab, m_device.get(), "/WINDOWS/system32/",
                                 "halacpi.dll", "hal.dll", &m_host),
              0u);
    EXPECT_EQ(ExtractFileFromCab(m_device.get(), kVolumeCab, m_device.get(), kDrivers, "e.inf",
                                 nullptr, &m_host),
              0u);
    // Probing writes nothing.
    EXPECT_EQ(
        ExtractFileFromCab(m_device.get(), kVolumeCab, nullptr, nullptr, "e.inf", nullptr, &m_host),
        0u);
    EXPECT_EQ(ExtractFileFromCab(m_device.get(), kVolumeCab, nullptr, nullptr, "none.sys", nullptr,
                                 &m_host),
              uint32_t(api::kEngRead));
    EXPECT_EQ(ExtractFileFromCab(m_device.get(), "/WINDOWS/none.cab", nullptr, nullptr, "e.inf",
                                 nullptr, &m_host),
              uint32_t(api::kEngCannotOpen));
    Drop();
    int status = 0;
    EXPECT_TRUE(SameBytes(Mtype(m_image, std::string(kDrivers) + "/i8042prt.sys", &status),
                          CabextractFile(m_cab, "i8042prt.sys")));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(SameBytes(Mtype(m_image, "/WINDOWS/system32/hal.dll"),
                          CabextractFile(m_cab, "halacpi.dll")));
    EXPECT_EQ(Mtype(m_image, std::string(kDrivers) + "/e.inf", &status), "");
    EXPECT_EQ(status, 0);
    const std::string report = FsckFat(m_image, &status);
    EXPECT_EQ(status, 0) << report;
}

TEST_F(CabVolume, FromTheHostOntoTheVolumeAndBack) {
    Open();
    EXPECT_EQ(ExtractFileFromCab(nullptr, m_cab.c_str(), m_device.get(), kDrivers, "halacpi.dll",
                                 nullptr, &m_host),
              0u);
    const std::string out = m_dir / "out";
    fs::create_directories(out);
    EXPECT_EQ(ExtractFileFromCab(m_device.get(), kVolumeCab, nullptr, out.c_str(), "i8042prt.sys",
                                 nullptr, &m_host),
              0u);
    Drop();
    EXPECT_TRUE(SameBytes(Mtype(m_image, std::string(kDrivers) + "/halacpi.dll"),
                          CabextractFile(m_cab, "halacpi.dll")));
    EXPECT_TRUE(SameBytes(ReadFile(out + "/i8042prt.sys"), CabextractFile(m_cab, "i8042prt.sys")));
    int status = 0;
    const std::string report = FsckFat(m_image, &status);
    EXPECT_EQ(status, 0) << report;
}

// Damaged cabinets, names that are no plain file names and a missing folder
// leave the volume image as it was, to the byte.
TEST_F(CabVolume, RefusalsLeaveTheImageAlone) {
    std::string bad = ReadFile(m_cab);
    bad[0] = 'X';
    const std::string badPath = m_dir / "bad.cab";
    ASSERT_TRUE(WriteFile(badPath, bad));
    std::string badSum = ReadFile(m_cab);
    uint32_t first;
    std::memcpy(&first, badSum.data() + 36, 4);
    const uint32_t sum = 0xDEADBEEF;
    std::memcpy(&badSum[first], &sum, 4);
    const std::string badSumPath = m_dir / "badsum.cab";
    ASSERT_TRUE(WriteFile(badSumPath, badSum));
    const std::string before = Sha256Of(m_image);
    struct Case {
        const char* what;
        std::string cabinet;
        const char* folder;
        const char* newName;
        uint32_t result;
    };
    const Case cases[] = {
        {"header", badPath, kDrivers, nullptr, api::kEngCannotOpen},
        {"checksum", badSumPath, kDrivers, nullptr, kBioErrInternal},
        {"parent", m_cab, kDrivers, "../../evil.sys", api::kEngBadParam},
        {"folder", m_cab, "/WINDOWS/none", nullptr, api::kEngCannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open();
        EXPECT_EQ(ExtractFileFromCab(nullptr, c.cabinet.c_str(), m_device.get(), c.folder,
                                     "i8042prt.sys", c.newName, &m_host),
                  c.result);
        Drop();
        EXPECT_EQ(Sha256Of(m_image), before);
    }
}

// The device fails every write after the k-th: the extraction reports the
// failure, leaves no half file it could remove, and the volume stays one
// that fsck.fat passes; from the first k that suffices it is complete.
TEST_F(CabVolume, CutAfterEveryWrite) {
    Open();
    ASSERT_EQ(ExtractFileFromCab(nullptr, m_cab.c_str(), m_device.get(), kDrivers, "halacpi.dll",
                                 nullptr, &m_host),
              0u);
    const uint64_t needed = m_device->writes;
    Drop();
    ASSERT_GT(needed, 0u);
    const std::string expected = CabextractFile(m_cab, "halacpi.dll");
    for (uint64_t k = 0; k <= needed; ++k) {
        SCOPED_TRACE(k);
        fs::copy_file(m_pristine, m_image, fs::copy_options::overwrite_existing);
        Open();
        m_device->writeLimit = k;
        const uint32_t r = ExtractFileFromCab(nullptr, m_cab.c_str(), m_device.get(), kDrivers,
                                              "halacpi.dll", nullptr, &m_host);
        Drop();
        if (k >= needed) {
            EXPECT_EQ(r, 0u);
        } else {
            EXPECT_NE(r, 0u);
        }
        int status = 0;
        const std::string report = FsckFat(m_image, &status);
        if (r == 0) {
            EXPECT_EQ(status, 0) << report;
        } else {
            EXPECT_TRUE(OnlyLostClusters(report)) << report;
        }
        const std::string got = Mtype(m_image, std::string(kDrivers) + "/halacpi.dll", &status);
        if (r == 0) {
            EXPECT_TRUE(SameBytes(got, expected));
        } else if (status == 0) {
            // What the cut left of the file is the start of it, never other data.
            EXPECT_TRUE(SameBytes(got, expected.substr(0, got.size())));
        }
    }
}

// The driver cache of the installation's own volume, extracted onto it.
TEST_F(CabVolume, DriverCacheOnTheVolume) {
    Open();
    uint32_t seen = 0, found = 0, error = 0;
    char cabinet[kP2CabPathSize] = "";
    EXPECT_EQ(P2_ExtractFileFromCab(m_device.get(), "/WINDOWS/Driver Cache/", nullptr, 5,
                                    m_device.get(), kDrivers, "i8042prt.sys", "i8042prt.sys", &seen,
                                    cabinet, &found, &error),
              1u);
    EXPECT_EQ(std::string(cabinet), kVolumeCab);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(error, 0u);
    Drop();
    EXPECT_TRUE(SameBytes(Mtype(m_image, std::string(kDrivers) + "/i8042prt.sys"),
                          CabextractFile(m_cab, "i8042prt.sys")));
    int status = 0;
    const std::string report = FsckFat(m_image, &status);
    EXPECT_EQ(status, 0) << report;
}

// A volume too small for the file: no space is told apart from other write
// failures, and the part that was written is removed again.
TEST(CabSmallVolume, NoSpaceLeavesNoHalfFile) {
    ORV_REQUIRE_TOOL("gcab", "mkfs.fat", "mcopy", "mtype", "fsck.fat");
    TempDir dir;
    const std::string cab = dir / "big.cab";
    MakeCab(cab, true, {{"big.sys", Noise(400000, 3)}});
    const std::string filler = dir / "filler";
    ASSERT_TRUE(WriteFile(filler, Noise(700000, 4)));
    const std::string image = dir / "small.img";
    nt_test::FatContent c;
    c.folders = {"/drivers"};
    c.files = {{filler, "/filler.bin"}};
    nt_test::MakeFat(image, 1, 12, "SMALL", c);
    {
        testing_dev::FileDevice device(image, false);
        ModelCabHost host(nullptr);
        EXPECT_EQ(ExtractFileFromCab(nullptr, cab.c_str(), &device, "/drivers", "big.sys", nullptr,
                                     &host),
                  uint32_t(api::kEngNoSpace));
        VOZDInformRWBlockDestroy(&device);
    }
    int status = 0;
    Mtype(image, "/drivers/big.sys", &status);
    EXPECT_NE(status, 0) << "the half file stayed";
    const std::string report = FsckFat(image, &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_TRUE(SameBytes(Mtype(image, "/filler.bin"), ReadFile(filler)));
}

// --- the driver cache and the question ------------------------------------

struct Asked {
    int32_t question = 0;
    std::string text;      // 273
    uint32_t flags = 0;    // 273
    std::string proposal;  // 285
    uint8_t hostOnly = 0;
    bool allocates = false;
};

// Answers questions 273 and 285 from a script; each 285 answer is a path
// (empty: answer 0).
struct Script {
    std::deque<int32_t> answers273;
    std::deque<std::string> answers285;
    std::vector<Asked> asked;
    // Written into every record answered.
    uint32_t kind = 0, disk = 0, partition = 0;
    uint8_t primary = 0;
};
Script* g_script = nullptr;

int32_t Scripted(int32_t question, int32_t* parameter) {
    Asked a;
    a.question = question;
    if (question == 273) {
        auto* m = reinterpret_cast<_CRIT_MESSAGE*>(parameter);
        a.text = m->text;
        a.flags = m->flags;
        g_script->asked.push_back(a);
        if (g_script->answers273.empty()) {
            return 0;
        }
        const int32_t r = g_script->answers273.front();
        g_script->answers273.pop_front();
        return r;
    }
    if (question == 285) {
        auto* record = reinterpret_cast<P2CabLocation*>(parameter);
        a.proposal = record->path;
        a.hostOnly = record->hostOnly;
        if (record->allocate != nullptr) {
            uint8_t* p = record->allocate(16);
            a.allocates = p != nullptr && p[15] == 0;
            delete[] p;
        }
        EXPECT_EQ(record->size, 1761u);
        g_script->asked.push_back(a);
        if (g_script->answers285.empty()) {
            return 0;
        }
        const std::string path = g_script->answers285.front();
        g_script->answers285.pop_front();
        if (path.empty()) {
            return 0;
        }
        record->kind = g_script->kind;
        record->disk = g_script->disk;
        record->partition = g_script->partition;
        record->primary = g_script->primary;
        std::memset(record->path, 0, sizeof record->path);
        std::memcpy(record->path, path.data(), std::min(path.size(), sizeof record->path));
        return 1;
    }
    return 0;
}

class FakeBreaks final : public IBreakPoll {
public:
    uint8_t CheckBreak() override { return broken; }
    BreakFunction CallerBreakFunction() override { return nullptr; }
    uint8_t TakeBreakFlags() override { return 0; }
    uint8_t broken = 0;
};

class DriverCache : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("gcab", "cabextract");
        m_saved = CritAns;
        g_script = &m_script;
        CritAns = Scripted;
        i_platform = 1;
        g_bIgnoreAskWinCab = 0;
        m_base = m_dir / "Driver Cache/";
        fs::create_directories(m_dir / "target");
    }
    void TearDown() override {
        CritAns = m_saved;
        g_script = nullptr;
        i_platform = 1;
        g_bIgnoreAskWinCab = 0;
    }
    // A cabinet of the driver cache under `base` holding the files.
    void Cab(const std::string& base, const std::string& relative,
             const std::vector<std::pair<std::string, std::string>>& files) {
        MakeCab(base + relative, true, files);
    }
    struct Out {
        uint32_t result = 0;
        uint32_t seen = 0;
        uint32_t found = 0;
        uint32_t error = 0;
        std::string cabinet;
    };
    Out Run(const char* name, char* alternative, const char* target = nullptr,
            const char* targetName = nullptr) {
        Out o;
        char cabinet[kP2CabPathSize] = "untouched";
        const std::string folder = target != nullptr ? std::string(target) : m_dir / "target";
        o.result = P2_ExtractFileFromCab(nullptr, m_base.c_str(), alternative, kXp, nullptr,
                                         folder.c_str(), name, targetName, &o.seen, cabinet,
                                         &o.found, &o.error);
        o.cabinet = cabinet;
        return o;
    }
    TempDir m_dir;
    std::string m_base;
    Script m_script;
    CritAnsProc m_saved = nullptr;
};

TEST_F(DriverCache, ServicePackBeforeDriverCabAndI386BeforeAmd64) {
    Cab(m_base, "i386/sp3.cab", {{"other.sys", "3"}});
    Cab(m_base, "i386/sp2.cab", {{"i8042prt.sys", "from sp2"}});
    Cab(m_base, "i386/driver.cab", {{"i8042prt.sys", "from driver.cab"}, {"x.sys", "i386"}});
    Cab(m_base, "amd64/sp4.cab", {{"amd.sys", "amd64 sp4"}});
    Cab(m_base, "amd64/driver.cab", {{"only64.sys", "amd64 driver.cab"}, {"x.sys", "amd64"}});
    Cab(m_base, "ia64/driver.cab", {{"only64.sys", "ia64"}});

    Out o = Run("I8042PRT.SYS", nullptr);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.cabinet, m_base + "i386/sp2.cab");
    EXPECT_EQ(ReadFile(m_dir / "target/I8042PRT.SYS"), "from sp2");
    EXPECT_EQ(o.seen, 1u);
    EXPECT_EQ(o.found, 1u);
    EXPECT_EQ(o.error, 0u);

    o = Run("x.sys", nullptr, nullptr, "y.sys");
    EXPECT_EQ(o.cabinet, m_base + "i386/driver.cab");
    EXPECT_EQ(ReadFile(m_dir / "target/y.sys"), "i386");

    // Every cabinet of i386 was tried first, then amd64's service packs.
    o = Run("only64.sys", nullptr);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.cabinet, m_base + "amd64/driver.cab");
    EXPECT_EQ(ReadFile(m_dir / "target/only64.sys"), "amd64 driver.cab");
    EXPECT_TRUE(m_script.asked.empty());

    // In no cabinet, with no second base: no question.
    o = Run("none.sys", nullptr);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.seen, 1u);
    EXPECT_EQ(o.found, 0u);
    EXPECT_EQ(o.cabinet, "untouched");
    EXPECT_TRUE(m_script.asked.empty());
}

TEST_F(DriverCache, ExtractionFailureIsReported) {
    Cab(m_base, "i386/driver.cab", {{"a.sys", "a"}});
    const std::string missing = m_dir / "no/such";
    const Out o = Run("a.sys", nullptr, missing.c_str());
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.found, 1u);
    EXPECT_EQ(o.error, uint32_t(api::kEngCannotOpen));
    EXPECT_EQ(o.cabinet, "untouched");
    // A name that would leave the folder is refused the same way.
    const Out p = Run("a.sys", nullptr, nullptr, "../a.sys");
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.error, uint32_t(api::kEngBadParam));
    EXPECT_FALSE(fs::exists(m_dir / "a.sys"));
}

TEST_F(DriverCache, NoCacheAndCancelledQuestion) {
    char alternative[kP2CabPathSize];
    std::snprintf(alternative, sizeof alternative, "%s", m_base.c_str());
    m_script.answers273 = {0};
    const std::string before = TreeDigest(m_dir.path());
    const Out o = Run("i8042prt.sys", alternative);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.seen, 0u);
    EXPECT_EQ(o.found, 0u);
    ASSERT_EQ(m_script.asked.size(), 1u);
    EXPECT_EQ(m_script.asked[0].question, 273);
    EXPECT_EQ(m_script.asked[0].flags, 0xCC000000u);
    EXPECT_NE(m_script.asked[0].text.find("File \"i8042prt.sys\" has not been found"),
              std::string::npos);
    EXPECT_NE(m_script.asked[0].text.find("Windows XP CD-ROM"), std::string::npos)
        << m_script.asked[0].text;
    EXPECT_EQ(TreeDigest(m_dir.path()), before);
}

// The user points at the media's amd64 folder after a first answer that is
// no location: the file comes from there, and the next proposal uses amd64.
TEST_F(DriverCache, ChosenLocationBecomesTheSecondBase) {
    const std::string media = m_dir / "media/";
    Cab(media, "amd64/driver.cab", {{"i8042prt.sys", "from the media"}});
    Cab(media, "i386/driver.cab", {{"other.sys", "-"}});
    char alternative[kP2CabPathSize];
    std::snprintf(alternative, sizeof alternative, "%s", m_base.c_str());
    m_script.answers273 = {1, 1};
    m_script.answers285 = {"relative\\driver.cab", media + "AMD64\\driver.cab"};
    const Out o = Run("i8042prt.sys", alternative);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.cabinet, media + "amd64/driver.cab");
    EXPECT_EQ(ReadFile(m_dir / "target/i8042prt.sys"), "from the media");
    EXPECT_EQ(std::string(alternative), media);
    EXPECT_EQ(i_platform, 2);
    ASSERT_EQ(m_script.asked.size(), 4u);
    EXPECT_EQ(m_script.asked[1].proposal, m_base + "i386/driver.cab");
    EXPECT_EQ(m_script.asked[1].hostOnly, 1);
    EXPECT_TRUE(m_script.asked[1].allocates);

    // The next question proposes the amd64 folder of the chosen media.
    m_script.asked.clear();
    m_script.answers273 = {1};
    m_script.answers285 = {""};
    const Out p = Run("none.sys", alternative);
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.seen, 1u);
    ASSERT_EQ(m_script.asked.size(), 2u);
    EXPECT_EQ(m_script.asked[1].proposal, media + "amd64/driver.cab");
}

TEST_F(DriverCache, IgnoreOnceSparesLaterQuestions) {
    char alternative[kP2CabPathSize];
    std::snprintf(alternative, sizeof alternative, "%s", (m_dir / "elsewhere/").c_str());
    m_script.answers273 = {2};
    EXPECT_EQ(Run("a.sys", alternative).result, 0u);
    EXPECT_EQ(g_bIgnoreAskWinCab, 1u);
    EXPECT_EQ(Run("b.sys", alternative).result, 0u);
    EXPECT_EQ(Run("c.sys", alternative).result, 0u);
    EXPECT_EQ(m_script.asked.size(), 1u);
}

TEST_F(DriverCache, TheQuestionItself) {
    FakeBreaks breaks;
    char path[kP2CabPathSize] = "D:\\I386\\driver.cab";
    // A pending break answers 0 and asks nothing.
    breaks.broken = 1;
    EXPECT_EQ(P2_GetDriverCritAns("text", path, nullptr, nullptr, &breaks), 0);
    EXPECT_TRUE(m_script.asked.empty());
    breaks.broken = 0;
    // Answers to 273 other than 1 come back unchanged, with no 285.
    for (int32_t a : {0, 2, 7}) {
        m_script.answers273 = {a};
        EXPECT_EQ(P2_GetDriverCritAns("text", path, nullptr, nullptr, &breaks), a);
    }
    EXPECT_EQ(m_script.asked.size(), 3u);
    m_script.asked.clear();
    // A chosen path comes back with slashes; a long one is cut to fit.
    m_script.answers273 = {1, 1};
    m_script.answers285 = {"E:\\CD\\AMD64\\driver.cab", std::string(1100, 'x')};
    CPartition* partition = reinterpret_cast<CPartition*>(&breaks);
    EXPECT_EQ(P2_GetDriverCritAns("text", path, nullptr, &partition, &breaks), 1);
    EXPECT_EQ(std::string(path), "E:/CD/AMD64/driver.cab");
    EXPECT_EQ(partition, nullptr);
    ASSERT_EQ(m_script.asked.size(), 2u);
    EXPECT_EQ(m_script.asked[1].proposal, "D:\\I386\\driver.cab");
    EXPECT_EQ(P2_GetDriverCritAns("text", path, nullptr, nullptr, &breaks), 1);
    EXPECT_EQ(std::string(path), std::string(kP2CabPathSize - 1, 'x'));
}

std::vector<uint8_t>* g_breakValues = nullptr;
uint8_t g_breakEnable = 1;
uint8_t RecordBreakEnable(uint8_t value) {
    g_breakValues->push_back(value);
    const uint8_t old = g_breakEnable;
    g_breakEnable = value;
    return old;
}
int g_breakPolls = 0;
int g_breakAt = 1 << 30;
uint8_t PolledBreak() {
    return ++g_breakPolls >= g_breakAt ? 1 : 0;
}

// The layers' breaks: suspended on the disk layer while the file is written
// and given back after; a break confirmed during the search ends it with
// the break's code and no question.
TEST_F(DriverCache, BreaksOfTheLayers) {
    Cab(m_base, "i386/sp1.cab", {{"a.sys", "a"}, {"b.sys", "b"}});
    std::vector<uint8_t> values;
    g_breakValues = &values;
    g_breakEnable = 1;
    g_breakPolls = 0;
    g_breakAt = 1 << 30;
    FakeLayers layers;
    layers.setBreakEnable = RecordBreakEnable;
    layers.checkBreak = PolledBreak;
    uint32_t seen = 0, found = 0, error = 0;
    const std::string target = m_dir / "target";
    EXPECT_EQ(P2_ExtractFileFromCab(nullptr, m_base.c_str(), nullptr, kXp, nullptr, target.c_str(),
                                    "b.sys", nullptr, &seen, nullptr, &found, &error, &layers),
              1u);
    EXPECT_EQ(values, (std::vector<uint8_t>{kBrkSuspended, 1}));
    EXPECT_EQ(g_breakEnable, 1);
    EXPECT_EQ(BreakGuard::Depth(), 0u);
    EXPECT_GT(g_breakPolls, 0);

    char alternative[kP2CabPathSize];
    std::snprintf(alternative, sizeof alternative, "%s", (m_dir / "elsewhere/").c_str());
    values.clear();
    g_breakPolls = 0;
    g_breakAt = 1;
    seen = found = error = 0;
    EXPECT_EQ(
        P2_ExtractFileFromCab(nullptr, m_base.c_str(), alternative, kXp, nullptr, target.c_str(),
                              "b.sys", "c.sys", &seen, nullptr, &found, &error, &layers),
        0u);
    EXPECT_EQ(error, uint32_t(kBioErrAborted));
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(seen, 1u);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(m_script.asked.empty());
    EXPECT_FALSE(fs::exists(target + "/c.sys"));
    g_breakValues = nullptr;
}

// With a manager, a partition of a disk chosen in the record comes back.
TEST_F(DriverCache, ChosenPartitionOfTheManager) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = m_dir / "disk.img";
    std::string out;
    ASSERT_EQ(
        RunShell("truncate -s 64M " + Quote(image) +
                     " && printf 'label: dos\\n2048,20480,c\\n22528,20480,7\\n' | sfdisk -q " +
                     Quote(image),
                 &out),
        0)
        << out;
    nt_test::Model model({image});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    CPartition* second = model.At(0, 22528);
    ASSERT_NE(second, nullptr);
    uint32_t number = 0;
    while (number < 8 && disk->GetPrimaryPartByNumber(number) != second) {
        ++number;
    }
    ASSERT_LT(number, 8u);
    char path[kP2CabPathSize] = "C:/";
    struct Case {
        uint32_t kind;
        uint8_t primary;
        CPartition* expected;
    };
    const Case cases[] = {{3, 1, second}, {3, 0, nullptr}, {1, 1, nullptr}};
    for (const Case& c : cases) {
        m_script.answers273 = {1};
        m_script.answers285 = {"E:\\"};
        m_script.kind = c.kind;
        m_script.disk = 0;
        m_script.partition = number;
        m_script.primary = c.primary;
        m_script.asked.clear();
        CPartition* chosen = reinterpret_cast<CPartition*>(&m_script);
        EXPECT_EQ(P2_GetDriverCritAns("q", path, model.Manager(), &chosen), 1);
        EXPECT_EQ(chosen, c.expected);
        ASSERT_EQ(m_script.asked.size(), 2u);
        EXPECT_EQ(m_script.asked[1].hostOnly, 0);
    }
}

TEST(WinDescription, Table) {
    struct Row {
        WINVER_FLAGS flags;
        const char* text;
    };
    const Row rows[] = {
        {5, "XP"},
        {5 | kWinServer, "XP"},
        {5 | kWin64, "XP 64-bit"},
        {6 | kWinServer, "2003 Server"},
        {6 | kWinServer | kWin64, "2003 Server 64-bit"},
        {8 | kWinServer, "Server 2008 R2"},
        {11 | kWin64, "10 64-bit"},
        {3 | kWinServer | kWin64, "NT4 Server"},
        {1 | kWin64, "9x"},
        {0, "Unknown"},
        {12, "Unknown"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(getWinDescription(r.flags), r.text) << std::hex << r.flags;
    }
}

}  // namespace
