// The engine's hive file: local hives and hives inside a FAT volume made by
// mkfs.fat, read back with mtools and the hivex tools; read-only opens, logs
// Windows has still to replay, the routing of the library's errors, and the
// string converter.
#include <cstring>
#include <vector>

#include "bcd_support.h"
#include "core/api/result_codes.h"
#include "enginetest/file_device.h"
#include "stub1/oper_statistic.h"
#include "testing/sha256.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/bcd.h"
#include "winfix/reg_file.h"

namespace {

using namespace bcd_test;
using plat::testing::Quote;
using plat::testing::RunShell;

// --- the string converter --------------------------------------------------

TEST(RegConvert, Cases) {
    struct Case {
        const char* what;
        int32_t direction;
        std::vector<uint8_t> source;  // bytes, or UTF-16LE units
        uint32_t sourceLength;        // characters
        uint32_t capacity;
        int32_t copyPastNul;
        std::vector<uint8_t> written;  // what the destination holds after
        uint32_t length;
    };
    const std::vector<uint8_t> ab0c = {'a', 0, 'b', 0, 0, 0, 'c', 0};
    const std::vector<uint8_t> abcd = {'a', 0, 'b', 0, 'c', 0, 'd', 0};
    const Case cases[] = {
        {"wide, stops at a zero unit", 1, ab0c, 4, 10, 0, {'a', 'b', 0}, 2},
        {"wide, copies past it", 1, ab0c, 4, 10, 1, {'a', 'b', 0, 'c', 0}, 4},
        {"wide, no room for the terminator", 1, abcd, 4, 3, 0, {'a', 'b', 'c'}, 3},
        {"wide, exactly full", 1, abcd, 4, 4, 0, {'a', 'b', 'c', 'd'}, 4},
        {"wide, the low byte", 1, {0x41, 0x01, 0xE9, 0x00}, 2, 10, 0, {0x41, 0xE9, 0}, 2},
        {"wide, empty source", 1, {}, 0, 5, 0, {0}, 0},
        {"wide, no capacity", 1, abcd, 4, 0, 0, {}, 0},
        {"narrow, three into ten", 0, {'x', 'y', 'z'}, 3, 10, 0, {'x', 0, 'y', 0, 'z', 0, 0, 0}, 8},
        {"narrow, three into three", 0, {'x', 'y', 'z'}, 3, 3, 0, {'x', 0, 'y', 0, 'z', 0}, 6},
        {"narrow, stops at a zero byte", 0, {'x', 0, 'z'}, 3, 10, 0, {'x', 0, 0, 0}, 4},
        {"narrow, copies past it", 0, {'x', 0, 'z'}, 3, 10, 1, {'x', 0, 0, 0, 'z', 0, 0, 0}, 8},
        {"narrow, no capacity", 0, {'x'}, 1, 0, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(32, 0xEE);
        uint32_t length = 0xFFFF;
        ASSERT_EQ(Reg_Convert(c.direction, c.source.data(), c.sourceLength, out.data(), c.capacity,
                              &length, c.copyPastNul),
                  0u);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.written.size()), c.written);
        EXPECT_EQ(out[c.written.size()], 0xEE) << "written past";
    }
    // Without a destination it only counts.
    uint32_t length = 0;
    EXPECT_EQ(Reg_Convert(1, abcd.data(), 4, nullptr, 10, &length, 0), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Reg_Convert(1, nullptr, 4, nullptr, 10, &length, 0), api::kEngBadParam);
}

// --- local hives -------------------------------------------------------------

int g_lines = 0;
std::string g_last;

uint32_t TeletypeLines(void*, uint32_t, uint32_t, const char* text, int) {
    ++g_lines;
    g_last = text;
    return 0;
}

class RegFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("hivexregedit", "hivexget");
        RegText keys;
        keys.Value("Select", "Current", Dword(1));
        keys.Value("ControlSet001\\Control\\ComputerName\\ComputerName", "ComputerName",
                   Sz("WINBOX"));
        m_hive = MakeStore(keys, m_dir.path());
        m_path = m_dir / "SYSTEM";
        plat::testing::WriteFile(m_path, Str(m_hive));
    }

    std::string Get(const std::string& file, const std::string& key, const std::string& value) {
        std::string out;
        plat::testing::RunShellStdout(
            "hivexget " + Quote(file) + " " + Quote(key) + " " + Quote(value) + " 2>/dev/null",
            &out);
        return out;
    }

    plat::testing::TempDir m_dir;
    Bytes m_hive;
    std::string m_path;
    CapturedLog m_log;
};

reg::Result SetCurrent(reg::HREG hive, uint32_t value) {
    reg::HKEY select;
    reg::Result r = reg::OpenRegKey(hive, 0, "Select", false, 6, &select);
    if (r == api::kOk) {
        r = reg::SetValue(hive, select, "Current", false, 7, reg::REG_DWORD, &value, 4);
    }
    return r;
}

TEST_F(RegFileTest, OpenChangeClose) {
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, &hive, nullptr, m_path.c_str(), false), 0u);
    ASSERT_NE(hive, nullptr);
    // A holder that holds a file already is left alone.
    reg::HREG other = nullptr;
    RegFile* kept = file;
    EXPECT_EQ(Reg_RegInit(&file, &other, nullptr, "/nowhere", false), 0u);
    EXPECT_EQ(file, kept);
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(SetCurrent(hive, 2), api::kOk);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(hive, nullptr);
    EXPECT_EQ(Get(m_path, "\\Select", "Current"), "2\n");
    EXPECT_EQ(Get(m_path, "\\ControlSet001\\Control\\ComputerName\\ComputerName", "ComputerName"),
              "WINBOX\n");
}

TEST_F(RegFileTest, OpenFailures) {
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    EXPECT_EQ(Reg_RegInit(nullptr, &hive, nullptr, m_path.c_str(), false), api::kEngBadParam);
    const std::string missing = m_dir / "missing";
    EXPECT_EQ(Reg_RegInit(&file, &hive, nullptr, missing.c_str(), false), api::kEngCannotOpen);
    EXPECT_TRUE(m_log.Has("Registry init: Open reg file \"" + missing + "\" failed with 0x"));
    EXPECT_NE(file, nullptr);  // the caller releases it
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    const std::string text = m_dir / "text";
    plat::testing::WriteFile(text, std::string(8192, 'x'));
    EXPECT_EQ(Reg_RegInit(&file, &hive, nullptr, text.c_str(), false), api::kEngFileIo);
    EXPECT_TRUE(
        m_log.Has("Registry init: RegInit file \"" + text + "\" failed with 0xa0000302.\n"));
    EXPECT_EQ(hive, nullptr);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    // Only the file, no hive.
    ASSERT_EQ(Reg_RegInit(&file, nullptr, nullptr, m_path.c_str(), true), 0u);
    uint8_t magic[4];
    EXPECT_EQ(file->Read(0, magic, 4), 0u);
    EXPECT_EQ(std::memcmp(magic, "regf", 4), 0);
    EXPECT_EQ(file->Write(0, magic, 4), api::kEngWrite);
    EXPECT_EQ(Reg_RegClose(&file, nullptr), 0u);
}

TEST_F(RegFileTest, ReadOnlyOpenRefusesChanges) {
    const std::string before = plat::testing::Sha256Of(m_path);
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, &hive, nullptr, m_path.c_str(), true), 0u);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_TRUE(reg::IsRegReadOnly(hive));
    EXPECT_EQ(SetCurrent(hive, 5), reg::kErrHiveReadOnly);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(m_path), before);
}

TEST_F(RegFileTest, ALogNewerThanTheHiveRefusesChanges) {
    // What Windows left in the log after the hive's last write.
    Bytes log1 = m_hive;
    base::StoreLe32(log1.data() + 4, PrimarySeq(m_hive) + 3);
    base::StoreLe32(log1.data() + 8, PrimarySeq(m_hive) + 3);
    plat::testing::WriteFile(m_path + ".LOG1", Str(log1));
    const std::string before = plat::testing::Sha256Of(m_path);
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, &hive, nullptr, m_path.c_str(), false), 0u);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_STREQ(file->NewerLog(), ".LOG1");
    EXPECT_TRUE(m_log.Has("Registry init: log \"" + m_path + ".LOG1\" is newer than the hive"));
    EXPECT_EQ(SetCurrent(hive, 5), reg::kErrHiveReadOnly);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(m_path), before);

    // A log the hive has caught up with is no reason to refuse.
    base::StoreLe32(log1.data() + 4, PrimarySeq(m_hive));
    base::StoreLe32(log1.data() + 8, PrimarySeq(m_hive));
    plat::testing::WriteFile(m_path + ".LOG1", Str(log1));
    plat::testing::WriteFile(m_path + ".LOG2", "short");
    ASSERT_EQ(Reg_RegInit(&file, &hive, nullptr, m_path.c_str(), false), 0u);
    EXPECT_FALSE(file->IsReadOnly());
    EXPECT_EQ(SetCurrent(hive, 5), api::kOk);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    EXPECT_EQ(Get(m_path, "\\Select", "Current"), "5\n");
}

TEST_F(RegFileTest, BcdCallsOnAFileWithANewerLogWriteNothing) {
    const std::string store = m_dir / "BCD";
    const Bytes bytes = MakeStore(MbrStoreKeys(), m_dir.path());
    plat::testing::WriteFile(store, Str(bytes));
    Bytes log1 = bytes;
    base::StoreLe32(log1.data() + 4, PrimarySeq(bytes) + 1);
    plat::testing::WriteFile(store + ".LOG1", Str(log1));
    RegFile* file = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, nullptr, nullptr, store.c_str(), false), 0u);
    void* handle = static_cast<reg::RegApi*>(file);
    uint32_t count = 0;
    EXPECT_EQ(BCD_External_UpdateMbrPartitionInBcd(handle, kSignature, kSignature, kMiB, 2 * kMiB,
                                                   &count, nullptr),
              reg::kErrHiveReadOnly);
    EXPECT_EQ(BCD_External_AddMbrPartitionInBcd(handle, kSignature, 2 * kMiB, BCD_BOOT_WIN7),
              reg::kErrHiveReadOnly);
    EXPECT_EQ(BCD_External_RemoveMbrPartitionInBcd(handle, kSignature, kMiB),
              reg::kErrHiveReadOnly);
    int32_t found = 0;
    EXPECT_EQ(BCD_External_IsMbrPartitionInBcd(handle, kSignature, kMiB, BCD_BOOT_WIN7, &found),
              0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(Reg_RegClose(&file, nullptr), 0u);
    EXPECT_EQ(Vec(plat::testing::ReadFile(store)), bytes);
}

TEST_F(RegFileTest, OnlyRealErrorsReachTheProgressLines) {
    PROGRESS_FUNCTIONS table = g_progressFuncs;
    table.Teletype = &TeletypeLines;
    COperStatistic statistic(&table, nullptr);
    g_lines = 0;
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, &hive, nullptr, m_path.c_str(), true), 0u);
    reg::HKEY key;
    EXPECT_EQ(reg::OpenRegKey(hive, 0, "Missing", false, 7, &key), reg::kErrKeyNotFound);
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    EXPECT_EQ(reg::QueryRegValue(hive, 0, "Missing", false, 7, &data, &size, &type),
              reg::kErrKeyNotFound);
    EXPECT_EQ(g_lines, 0);
    EXPECT_FALSE(m_log.Has("RegError: "));
    // A change of a read-only hive is an error worth a line.
    EXPECT_EQ(SetCurrent(hive, 3), reg::kErrHiveReadOnly);
    EXPECT_EQ(g_lines, 1);
    EXPECT_EQ(g_last, "Registry error: 0xa0000304. Please see logs for more information.");
    EXPECT_TRUE(m_log.Has("RegError: "));
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
}

// --- hives inside a FAT volume -------------------------------------------------

class RegFileFatTest : public RegFileTest {
protected:
    void SetUp() override {
        RegFileTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "fsck.fat");
        m_image = m_dir / "fat.img";
        ASSERT_EQ(
            RunShell("mkfs.fat -C -F 16 -s 2 -n HIVES " + Quote(m_image) + " 8192 >/dev/null"), 0);
        ASSERT_EQ(RunShell("mmd -i " + Quote(m_image) +
                           " ::/Windows ::/Windows/System32 ::/Windows/System32/config"),
                  0);
        // Neighbours whose bytes must not move.
        std::string noise;
        for (int i = 0; i < 90000; ++i) {
            noise += char('A' + (i * 7919) % 26);
        }
        m_others = {"/Windows/System32/config/SOFTWARE", "/Windows/notepad.exe", "/README.TXT"};
        for (size_t i = 0; i < m_others.size(); ++i) {
            const std::string local = m_dir / ("other" + std::to_string(i));
            plat::testing::WriteFile(local, noise.substr(i * 1000, 20000 + 30000 * i));
            ASSERT_EQ(Put(local, m_others[i]), 0);
            m_sums.push_back(plat::testing::Sha256Of(local));
        }
        ASSERT_EQ(Put(m_path, kHivePath), 0);
    }

    int Put(const std::string& local, const std::string& target) {
        return RunShell("mcopy -o -i " + Quote(m_image) + " " + Quote(local) + " " +
                        Quote("::" + target));
    }
    std::string Take(const std::string& source) {
        const std::string local = m_dir / "taken";
        ::unlink(local.c_str());
        EXPECT_EQ(RunShell("mcopy -o -i " + Quote(m_image) + " " + Quote("::" + source) + " " +
                           Quote(local)),
                  0);
        return local;
    }

    static constexpr const char* kHivePath = "/Windows/System32/config/SYSTEM";
    std::string m_image;
    std::vector<std::string> m_others;
    std::vector<std::string> m_sums;
};

TEST_F(RegFileFatTest, ChangeAHiveInsideTheVolume) {
    {
        testing_dev::FileDevice device(m_image, false);
        RegFile* file = nullptr;
        reg::HREG hive = nullptr;
        ASSERT_EQ(Reg_RegInit(&file, &hive, &device, kHivePath, false), 0u);
        ASSERT_EQ(SetCurrent(hive, 7), api::kOk);
        // Big enough to need a new bin: the file grows on the volume.
        reg::HKEY mounted;
        ASSERT_EQ(reg::AddRegKey(hive, 0, "MountedDevices", false, 14, &mounted), api::kOk);
        std::vector<uint8_t> blob(6000);
        for (size_t i = 0; i < blob.size(); ++i) {
            blob[i] = uint8_t(i * 31);
        }
        ASSERT_EQ(reg::SetValue(hive, mounted, "Blob", false, 4, reg::REG_BINARY, blob.data(),
                                uint32_t(blob.size())),
                  api::kOk);
        EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
        VOZDInformRWBlockDestroy(&device);
    }
    const std::string taken = Take(kHivePath);
    EXPECT_EQ(Get(taken, "\\Select", "Current"), "7\n");
    EXPECT_EQ(Get(taken, "\\MountedDevices", "Blob").size(), 6000u);
    EXPECT_EQ(Get(taken, "\\ControlSet001\\Control\\ComputerName\\ComputerName", "ComputerName"),
              "WINBOX\n");
    for (size_t i = 0; i < m_others.size(); ++i) {
        EXPECT_EQ(plat::testing::Sha256Of(Take(m_others[i])), m_sums[i]) << m_others[i];
    }
    std::string out;
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(m_image), &out), 0) << out;
}

TEST_F(RegFileFatTest, AReadOnlyOpenWritesNothing) {
    testing_dev::FileDevice device(m_image, false);
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, &hive, &device, kHivePath, true), 0u);
    uint32_t current = 0;
    reg::HKEY select;
    ASSERT_EQ(reg::OpenRegKey(hive, 0, "Select", false, 6, &select), api::kOk);
    EXPECT_EQ(reg::GetRegDWORD(hive, select, "Current", false, 7, &current), api::kOk);
    EXPECT_EQ(current, 1u);
    EXPECT_EQ(SetCurrent(hive, 9), reg::kErrHiveReadOnly);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    VOZDInformRWBlockDestroy(&device);
    EXPECT_GT(device.reads, 0);
    EXPECT_EQ(device.writeCalls, 0);
}

TEST_F(RegFileFatTest, ANewerLogInsideTheVolume) {
    Bytes log2 = m_hive;
    base::StoreLe32(log2.data() + 4, PrimarySeq(m_hive) + 1);
    const std::string local = m_dir / "log2";
    plat::testing::WriteFile(local, Str(log2));
    ASSERT_EQ(Put(local, std::string(kHivePath) + ".LOG2"), 0);
    testing_dev::FileDevice device(m_image, false);
    RegFile* file = nullptr;
    reg::HREG hive = nullptr;
    ASSERT_EQ(Reg_RegInit(&file, &hive, &device, kHivePath, false), 0u);
    EXPECT_STREQ(file->NewerLog(), ".LOG2");
    EXPECT_EQ(SetCurrent(hive, 9), reg::kErrHiveReadOnly);
    EXPECT_EQ(Reg_RegClose(&file, &hive), 0u);
    VOZDInformRWBlockDestroy(&device);
    EXPECT_EQ(device.writeCalls, 0);
}

}  // namespace
