#include "simmac/system_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testing/sample_machine.h"

namespace plat {
namespace {

class SystemFactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(m_dir / "system.json") << R"({
          "os": {"version": "13.6.9", "build": "22G830"}, "model": "MacBookPro14,1",
          "cpu_brand": "Intel(R) Core(TM) i5", "sip": {"csr_active_config": 16},
          "root_volume": "disk0s2"})";
    }
    testing::TempDir m_dir;
    testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

TEST_F(SystemFactsTest, PhysicalMemoryIsTheHosts) {
    uint64_t host = uint64_t(::sysconf(_SC_PHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE));
    int mib[2] = {CTL_HW, HW_PHYSMEM};
    uint64_t mem = 0;
    size_t len = sizeof mem;
    ASSERT_EQ(sysctl(mib, 2, &mem, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(mem, host);

    mem = 0;
    len = sizeof mem;
    ASSERT_EQ(sysctlbyname("hw.memsize", &mem, &len, nullptr, 0), 0);
    EXPECT_EQ(mem, host);
}

TEST_F(SystemFactsTest, NamedValuesComeFromSystemJson) {
    char buf[64];
    size_t len = sizeof buf;
    ASSERT_EQ(sysctlbyname("hw.model", buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "MacBookPro14,1");
    EXPECT_EQ(len, sizeof "MacBookPro14,1");

    // Size first, then the value, as callers of text values do.
    len = 0;
    ASSERT_EQ(sysctlbyname("kern.osproductversion", nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, sizeof "13.6.9");
    ASSERT_EQ(sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "13.6.9");

    len = sizeof buf;
    ASSERT_EQ(sysctlbyname("machdep.cpu.brand_string", buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "Intel(R) Core(TM) i5");

    int32_t translated = -1;
    len = sizeof translated;
    ASSERT_EQ(sysctlbyname("sysctl.proc_translated", &translated, &len, nullptr, 0), 0);
    EXPECT_EQ(translated, 0);

    int mib[2] = {CTL_HW, HW_MODEL};
    len = sizeof buf;
    ASSERT_EQ(sysctl(mib, 2, buf, &len, nullptr, 0), 0);
    EXPECT_STREQ(buf, "MacBookPro14,1");

    uint32_t config = 99;
    EXPECT_EQ(csr_get_active_config(&config), 0);
    EXPECT_EQ(config, 16u);
}

TEST_F(SystemFactsTest, Refusals) {
    char small[4];
    size_t len = sizeof small;
    errno = 0;
    EXPECT_EQ(sysctlbyname("hw.model", small, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    uint64_t v;
    len = sizeof v;
    EXPECT_EQ(sysctlbyname("hw.nothing", &v, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    uint64_t newval = 1;
    EXPECT_EQ(sysctlbyname("hw.physmem", &v, &len, &newval, sizeof newval), -1);
    EXPECT_EQ(errno, EPERM);

    EXPECT_EQ(sysctlbyname("hw.physmem", &v, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    int bad[2] = {1, 1};
    len = sizeof v;
    EXPECT_EQ(sysctl(bad, 2, &v, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // Without a readable machine the system values fail, memory does not.
    testing::ScopedEnv gone("SIMMAC_ROOT", m_dir / "none");
    len = sizeof small;
    EXPECT_EQ(sysctlbyname("hw.model", small, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, EIO);
    len = sizeof v;
    EXPECT_EQ(sysctlbyname("hw.physmem", &v, &len, nullptr, 0), 0);
    uint32_t config = 7;
    EXPECT_NE(csr_get_active_config(&config), 0);
    EXPECT_EQ(config, 7u);
}

TEST_F(SystemFactsTest, TranslationIsUnknownBeforeMacOs11) {
    std::ofstream(m_dir / "system.json") << R"({
      "os": {"version": "10.15.7"}, "sip": {"csr_active_config": 0}, "root_volume": "disk0s2"})";
    int32_t translated;
    size_t len = sizeof translated;
    EXPECT_EQ(sysctlbyname("sysctl.proc_translated", &translated, &len, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace plat
