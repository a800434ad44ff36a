#include "simmac/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/sample_machine.h"

namespace plat::simmac {
namespace {

const char kSystem[] = R"({
  "os": { "name": "macOS", "version": "13.6.9", "build": "22G830" },
  "model": "MacBookPro14,1",
  "cpu_brand": "Intel(R) Core(TM) i5-7360U CPU @ 2.30GHz",
  "sip": { "csr_active_config": 0 },
  "root_volume": "disk0s2",
  "t2_controller": false,
  "battery": { "present": true, "power_source": "AC Power", "charge_percent": 87, "charging": false },
  "kexts": { "loaded": ["com.veridan-software.tarvex.kext"] },
  "other_layer": { "anything": 1 }
})";

class SystemInfoTest : public ::testing::Test {
protected:
    void Write(const std::string& text) { std::ofstream(m_dir / "system.json") << text; }

    testing::TempDir m_dir;
    testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

TEST_F(SystemInfoTest, ReadsTheSampleFacts) {
    Write(kSystem);
    std::string error;
    auto info = LoadSystemInfo(&error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->os_version, "13.6.9");
    EXPECT_EQ(info->os_major, 13);
    EXPECT_EQ(info->os_minor, 6);
    EXPECT_EQ(info->os_patch, 9);
    EXPECT_EQ(info->os_build, "22G830");
    EXPECT_EQ(info->model, "MacBookPro14,1");
    EXPECT_EQ(info->csr_active_config, 0u);
    EXPECT_EQ(info->root_volume, "disk0s2");
    EXPECT_FALSE(info->t2_controller);
    EXPECT_TRUE(info->battery.present);
    EXPECT_EQ(info->battery.charge_percent, 87);
    EXPECT_EQ(info->kexts_loaded, std::vector<std::string>{"com.veridan-software.tarvex.kext"});
    // Keys of other layers stay reachable.
    ASSERT_TRUE(info->document.Find("other_layer"));
}

TEST_F(SystemInfoTest, DefaultsAndTwoPartVersions) {
    Write(
        R"({"os": {"version": "11.0"}, "sip": {"csr_active_config": 119}, "root_volume": "disk1s5"})");
    std::string error;
    auto info = LoadSystemInfo(&error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->os_major, 11);
    EXPECT_EQ(info->os_minor, 0);
    EXPECT_EQ(info->os_patch, 0);
    EXPECT_EQ(info->csr_active_config, 0x77u);
    EXPECT_FALSE(info->battery.present);
    EXPECT_TRUE(info->kexts_loaded.empty());
}

TEST_F(SystemInfoTest, FaultsNameTheKey) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[]", "must be an object"},
        {R"({"sip": {"csr_active_config": 0}, "root_volume": "disk0s2"})", "os is missing"},
        {R"({"os": {"version": 13}, "sip": {"csr_active_config": 0}, "root_volume": "d"})",
         "os.version must be a string"},
        {R"({"os": {"version": "13.x"}, "sip": {"csr_active_config": 0}, "root_volume": "d"})",
         "os.version must look like"},
        {R"({"os": {"version": "13"}, "sip": {"csr_active_config": 0}, "root_volume": "d"})",
         "os.version must look like"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": "0"}, "root_volume": "d"})",
         "sip.csr_active_config must be a number"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": -1}, "root_volume": "d"})",
         "sip.csr_active_config must be an integer from 0 to 4294967295"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": 1.5}, "root_volume": "d"})",
         "sip.csr_active_config must be an integer"},
        {R"({"os": {"version": "13.6"}, "sip": {}, "root_volume": "d"})",
         "sip.csr_active_config is missing"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": 0}})",
         "root_volume is missing"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": 0}, "root_volume": "d",
             "battery": {"charge_percent": 150}})",
         "battery.charge_percent must be an integer from 0 to 100"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": 0}, "root_volume": "d",
             "kexts": {"loaded": [1]}})",
         "kexts.loaded must be an array of strings"},
        {R"({"os": {"version": "13.6"}, "sip": {"csr_active_config": 0}, "root_volume": "d",
             "t2_controller": "no"})",
         "t2_controller must be true or false"},
        // The first fault is the one reported.
        {R"({"os": {"version": 1}, "sip": {"csr_active_config": "x"}, "root_volume": "d"})",
         "os.version must be a string"},
    };
    for (const Case& c : cases) {
        Write(c.text);
        std::string error;
        EXPECT_FALSE(LoadSystemInfo(&error)) << c.text;
        EXPECT_NE(error.find("system.json: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " -> " << error;
    }
}

TEST_F(SystemInfoTest, MissingOrBrokenFile) {
    std::string error;
    EXPECT_FALSE(LoadSystemInfo(&error));
    EXPECT_NE(error.find("system.json: cannot open"), std::string::npos) << error;
    Write(std::string(kSystem).substr(0, 100));
    EXPECT_FALSE(LoadSystemInfo(&error));
    EXPECT_NE(error.find("system.json: line "), std::string::npos) << error;
}

TEST_F(SystemInfoTest, KextStateMovesFromSystemJsonToRun) {
    Write(kSystem);
    auto loaded = LoadedKexts(nullptr);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::vector<std::string>{"com.veridan-software.tarvex.kext"});

    std::string error;
    ASSERT_TRUE(SetKextLoaded("com.veridan-software.tarvex.kext", false, &error)) << error;
    ASSERT_TRUE(SetKextLoaded("com.example.other", true, &error)) << error;
    ASSERT_TRUE(SetKextLoaded("com.example.other", true, &error)) << "twice is once";
    loaded = LoadedKexts(&error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(*loaded, std::vector<std::string>{"com.example.other"});
    // system.json itself is left as it was.
    EXPECT_EQ(LoadSystemInfo(nullptr)->kexts_loaded.size(), 1u);

    std::ofstream(m_dir / "run/kexts.json") << R"({"loaded": "x"})";
    EXPECT_FALSE(LoadedKexts(&error));
    EXPECT_NE(error.find("kexts.json: loaded must be an array of strings"), std::string::npos)
        << error;
}

}  // namespace
}  // namespace plat::simmac
