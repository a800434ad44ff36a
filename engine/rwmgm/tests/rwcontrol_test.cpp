#include "rwmgm/rwcontrol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cachemgm/cache_manager.h"
#include "core/api/rwblock.h"
#include "enginetest/mem_device.h"
#include "rwmgm_fixture.h"

namespace {

using testing_dev::MemDevice;
using testing_rwmgm::FileExists;
using testing_rwmgm::ReadFile;
using testing_rwmgm::WriteFile;

class OptionLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rwcontrol::CreateRWControl(m_env.registry, &m_control, 0x10000, 4096, 0),
                  api::kOk);
    }
    void TearDown() override {
        if (m_control != nullptr) {
            m_control->Destroy();
        }
    }
    api::Result Make(uint32_t options, const std::string& text, api::IDeviceRWBlock** out) {
        return m_control->CreateRWBlock(options, text.c_str(), m_env.registry, out);
    }

    plat::testing::TempDir m_dir;
    testing_services::EngineServices m_env;
    rwmgm::IRWBlockManager* m_control = nullptr;
};

TEST_F(OptionLayer, RamDisksRoundTrip) {
    api::IDeviceRWBlock* ram = nullptr;
    ASSERT_EQ(Make(0, "devtype=ram;size_in_bytes=4194304", &ram), api::kOk);
    EXPECT_EQ(ram->GetNumberOfBytes(), 4194304u);
    EXPECT_FALSE(ram->IsReadOnly());
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 3 + 7);
    }
    ASSERT_EQ(ram->WriteBytes(123457, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(data.size() + 2, 0xCC);
    ASSERT_EQ(ram->ReadBytes(123456, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back.front(), 0);
    EXPECT_EQ(back.back(), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.end() - 1), data);
    api::DISK_INFORMATION info = {};
    ASSERT_EQ(ram->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &info, 160, nullptr),
              api::kOk);
    EXPECT_STREQ(info.description, "ITE RAM disk");
    EXPECT_EQ(ram->Close(), api::kOk);
    ram->Destroy();

    // The numbered form takes the keys as its text; a swap file is made.
    const std::string swap = m_dir / "swap.bin";
    ASSERT_EQ(m_control->CreateRWBlock(rwmgm::kDevRam, 0,
                                       ("size_in_bytes=65536;swap_file=" + swap).c_str(),
                                       m_env.registry, &ram),
              api::kOk);
    EXPECT_TRUE(FileExists(swap));
    ASSERT_EQ(ram->WriteBytes(0, data.data(), 4096, 0), api::kOk);
    ram->Destroy();  // takes the swap device with it
}

TEST_F(OptionLayer, RamDiskKeysAreChecked) {
    api::IDeviceRWBlock* ram = nullptr;
    EXPECT_EQ(Make(0, "devtype=ram", &ram), api::kErrInvalid);
    EXPECT_EQ(Make(0, "devtype=ram;size_in_bytes=lots", &ram), api::kErrInvalid);
    EXPECT_EQ(Make(0, "devtype=Ram;size_in_bytes=4096", &ram), api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged("An incorrect value 'devtype' key."));
    EXPECT_EQ(Make(0, "size_in_bytes=4096", &ram), api::kErrInvalid);
    EXPECT_EQ(ram, nullptr);
    EXPECT_EQ(m_control->CreateRWBlock(0, "devtype=ram;size_in_bytes=1", nullptr, &ram),
              api::kErrInvalid);
}

TEST_F(OptionLayer, AProtectedFileTakesWritesWithoutChangingTheFile) {
    const std::string path = m_dir / "base.bin";
    std::vector<uint8_t> original(65536);
    for (size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<uint8_t>(i / 7);
    }
    WriteFile(path, original);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(Make(rwmgm::kOptProtected,
                   "devtype=file;path=" + path + ";swap_file=" + (m_dir / "sw.bin"), &dev),
              api::kOk);
    EXPECT_FALSE(dev->IsReadOnly());
    std::vector<uint8_t> data(3000, 0x99);
    ASSERT_EQ(dev->WriteBytes(1000, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(5000);
    ASSERT_EQ(dev->ReadBytes(0, back.data(), back.size(), 0), api::kOk);
    std::vector<uint8_t> want(original.begin(), original.begin() + 5000);
    std::fill(want.begin() + 1000, want.begin() + 4000, 0x99);
    EXPECT_EQ(back, want);
    EXPECT_EQ(dev->Close(), api::kOk);
    dev->Destroy();  // overlay, swap file device and the file device
    EXPECT_EQ(ReadFile(path), original);
}

TEST_F(OptionLayer, OptionsOverACallersDeviceNeverDestroyIt) {
    MemDevice mine(1 << 20, 512);
    api::IDeviceRWBlock* out = nullptr;
    ASSERT_EQ(m_control->CreateRWBlock(0, nullptr, m_env.registry, &mine, &out), api::kOk);
    EXPECT_EQ(out, &mine) << "no option, no wrapper";

    ASSERT_EQ(m_control->CreateRWBlock(rwmgm::kOptProtected, nullptr, m_env.registry, &mine, &out),
              api::kOk);
    std::vector<uint8_t> data(512, 0x42);
    ASSERT_EQ(out->WriteBytes(0, data.data(), data.size(), 0), api::kOk);
    out->Destroy();
    EXPECT_EQ(mine.destroys, 0);
    EXPECT_EQ(mine.writes, 0);

    // No thread service: the cache cannot be made, the device goes on as
    // it was, and nothing made on the way stays behind.
    for (uint32_t options : {rwmgm::kOptCached, rwmgm::kOptCached | rwmgm::kOptProtected}) {
        out = &mine;
        EXPECT_EQ(m_control->CreateRWBlock(options, nullptr, m_env.registry, &mine, &out),
                  api::kErrInvalid);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(mine.destroys, 0);
        EXPECT_EQ(mine.ReadBytes(0, data.data(), data.size(), 0), api::kOk);
    }
    EXPECT_EQ(m_control->CreateRWBlock(0, nullptr, m_env.registry, nullptr, &out),
              api::kErrInvalid);
}

TEST_F(OptionLayer, ACachedDeviceByStringFailsWithoutTheFileLeftOpen) {
    const std::string path = m_dir / "c.bin";
    WriteFile(path, std::vector<uint8_t>(4096, 1));
    api::IDeviceRWBlock* dev = nullptr;
    EXPECT_EQ(Make(rwmgm::kOptCached, "devtype=file;path=" + path, &dev), api::kErrInvalid);
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(m_env.Logged("No thread service"));
    EXPECT_EQ(ReadFile(path), std::vector<uint8_t>(4096, 1));
}

TEST_F(OptionLayer, TracedConnectionStringsShowNoSecret) {
    const std::string path = m_dir / "p.bin";
    WriteFile(path, std::vector<uint8_t>(512, 0));
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(
        Make(0, "devtype=file;path=" + path + ";password=Hunter2secret;uncpassword=Zebra9", &dev),
        api::kOk);
    dev->Destroy();
    EXPECT_TRUE(m_env.Logged("CRwControl::CreateRWBlock: Options = 0x0, ConnectionString = "))
        << m_env.Lines();
    EXPECT_TRUE(m_env.Logged("password=***"));
    EXPECT_FALSE(m_env.Logged("Hunter2secret")) << m_env.Lines();
    EXPECT_FALSE(m_env.Logged("Zebra9")) << m_env.Lines();
}

TEST_F(OptionLayer, ShareLogonKeepsThePasswordOutOfTheLog) {
    m_env.files.netResult = api::kOk;
    ASSERT_EQ(m_control->Init("uncshare=//srv/data;uncusername=bob;uncpassword=Hunter2secret;"
                              "uncrelease=lazy",
                              m_env.registry),
              api::kOk);
    EXPECT_EQ(m_env.files.netShare, "//srv/data");
    EXPECT_EQ(m_env.files.netPassword, "Hunter2secret");
    EXPECT_TRUE(m_env.Logged("Try to authorization: share '//srv/data', user 'bob'"));
    EXPECT_TRUE(m_env.Logged("The Shared folder connection was opened. Closure flag is 'lazy'"));
    EXPECT_FALSE(m_env.Logged("Hunter2secret"));
    m_control->Destroy();
    m_control = nullptr;
    ASSERT_EQ(m_env.files.removed.size(), 1u);
    EXPECT_EQ(m_env.files.removed[0], (std::pair<uint32_t, bool>{7, false}));

    ASSERT_EQ(rwcontrol::CreateRWControl(m_env.registry, &m_control, 0x10000, 4096, 0), api::kOk);
    EXPECT_EQ(m_control->Init("uncshare=//srv/data;uncusername=bob", m_env.registry),
              api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged("UNC password not set"));
    m_env.files.netResult = api::kErrAccessDenied;
    EXPECT_EQ(
        m_control->Init("uncshare=//s;uncusername=u;uncpassword=Hunter2secret", m_env.registry),
        api::kErrAccessDenied);
    EXPECT_TRUE(m_env.Logged("Authorization error: share '//s', user 'u'"));
    EXPECT_FALSE(m_env.Logged("Hunter2secret"));
    m_env.registry->SaveInterface(api::kSvcFileIo, nullptr);
    EXPECT_EQ(m_control->Init("uncshare=//s;uncusername=u", m_env.registry), api::kOk)
        << "no file service: no logon";
}

TEST(CacheManager, CannotBeMadeWithoutAThreadService) {
    testing_services::EngineServices env(false);
    cachemgm::ICacheManager* cache = reinterpret_cast<cachemgm::ICacheManager*>(8);
    EXPECT_EQ(cachemgm::CreateCacheManager(env.registry, 0x10000, 4096, 0, &cache),
              api::kErrInvalid);
    EXPECT_EQ(cache, nullptr);
    int threads = 0;  // stands for a thread service
    env.registry->SaveInterface(api::kSvcThreadFactory, &threads);
    EXPECT_EQ(cachemgm::CreateCacheManager(env.registry, 3, 4096, 0, &cache), api::kErrInvalid);
    EXPECT_TRUE(env.Logged("Size of cache block must be power of 2 and no more than 32 mb"));
    env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(cachemgm::CreateCacheManager(env.registry, 0x10000, 4096, 0, &cache),
              api::kErrNotInitialised);
    EXPECT_EQ(cachemgm::CreateCacheManager(nullptr, 0x10000, 4096, 0, &cache), api::kErrInvalid);
    env.registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(env.mm));
}

TEST(RwControl, NeedsAMemoryManager) {
    testing_services::EngineServices env(false);
    rwmgm::IRWBlockManager* control = reinterpret_cast<rwmgm::IRWBlockManager*>(8);
    env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(rwcontrol::CreateRWControl(env.registry, &control, 0x10000, 4096, 0),
              api::kErrNotInitialised);
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(rwcontrol::CreateRWControl(nullptr, &control, 0x10000, 4096, 0), api::kErrInvalid);
    env.registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(env.mm));
}

}  // namespace
