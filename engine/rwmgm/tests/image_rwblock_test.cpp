#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "core/api/rwblock.h"
#include "crypto/crypt_factory.h"
#include "rwmgm/imagerwblock.h"
#include "rwmgm/vdchain.h"
#include "rwmgm/vdisk.h"
#include "rwmgm_fixture.h"

namespace {

using plat::testing::MissingTool;
using plat::testing::Quote;
using plat::testing::RunShell;
using testing_rwmgm::FileExists;
using testing_rwmgm::List;

constexpr uint64_t kMiB = 1 << 20;

// Containers need the compression and cipher factories in the registry.
class ImageDevice : public testing_rwmgm::FactoryTest {
protected:
    void SetUp() override {
        ASSERT_EQ(arc::CreateCompressFactory(m_env.log, m_env.mm, &m_compress), 0u);
        ASSERT_EQ(crypto::CreateCryptFactory(m_env.log, m_env.mm, &m_crypt), api::kOk);
        m_env.registry->SaveInterface(api::kSvcCompressFactory, m_compress);
        m_env.registry->SaveInterface(api::kSvcCryptFactory, m_crypt);
        FactoryTest::SetUp();
    }
    void TearDown() override {
        FactoryTest::TearDown();
        m_compress->Destroy();
        m_crypt->Destroy();
    }
    api::IDeviceRWBlock* CreateFlat(const std::string& path, uint64_t bytes) {
        api::IDeviceRWBlock* dev = nullptr;
        EXPECT_EQ(Make(rwmgm::kOptCreate,
                       "devtype=container;format=flat;path=" + path +
                           ";size_in_bytes=" + std::to_string(bytes),
                       &dev),
                  api::kOk)
            << m_env.Lines();
        return dev;
    }

    api::ICompressFactory* m_compress = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
};

TEST_F(ImageDevice, ARawContainerIsCreatedWrittenAndReopened) {
    const std::string path = m_dir / "disk.img";
    api::IDeviceRWBlock* dev = CreateFlat(path, 24 * kMiB);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->GetNumberOfBytes(), 24 * kMiB);
    EXPECT_EQ(dev->GetSectorSize(), 512u);
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i ^ 0xA5);
    }
    ASSERT_EQ(dev->WriteBytes(3 * kMiB + 1, data.data(), data.size(), 0), api::kOk);
    uint8_t id1[16];
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, id1, 16, nullptr), api::kOk);
    dev->Destroy();

    ASSERT_EQ(Make(0, "devtype=container;format=flat;path=" + path + ";disknum=5", &dev), api::kOk);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(dev->ReadBytes(3 * kMiB + 1, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back, data);
    uint8_t id2[16];
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, id2, 16, nullptr), api::kOk);
    EXPECT_EQ(std::memcmp(id1, id2, 16), 0) << "the same image, the same identifier";
    api::DISK_INFORMATION info = {};
    size_t returned = 0;
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &info, 160, &returned),
              api::kOk);
    EXPECT_EQ(returned, 160u);
    EXPECT_STREQ(info.description, "Raw image");
    EXPECT_EQ(info.totalSectors, 24 * kMiB / 512);
    EXPECT_EQ(info.diskNumber, 5u);
    EXPECT_EQ(info.mediaType, 12u);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &info, 159, nullptr),
              api::kErrInvalid);
    EXPECT_EQ(dev->Close(), api::kOk);
    EXPECT_EQ(dev->ReadBytes(0, back.data(), 10, 0), 0xFFFFFFFFu) << "no image after Close";
    dev->Destroy();
}

// A flush makes what was written part of the image on its file, so that a
// reader of the file alone (qemu here) sees it while the device stays open.
TEST_F(ImageDevice, FlushPutsNewBlocksOnTheFile) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    for (const char* format : {"vdi", "hdd"}) {
        const std::string qemu = std::string(format) == "hdd" ? "parallels" : format;
        const std::string path = m_dir / ("disk." + std::string(format));
        api::IDeviceRWBlock* dev = nullptr;
        ASSERT_EQ(Make(rwmgm::kOptCreate,
                       "devtype=container;format=" + std::string(format) + ";path=" + path +
                           ";size_in_bytes=" + std::to_string(64 * kMiB),
                       &dev),
                  api::kOk)
            << m_env.Lines();
        std::vector<uint8_t> data(3 * kMiB, 0x5A);
        ASSERT_EQ(dev->WriteBytes(5 * kMiB + 512, data.data(), data.size(), 0), api::kOk);
        ASSERT_EQ(dev->Flush(0), api::kOk);
        std::string out;
        EXPECT_EQ(RunShell("qemu-img check -q -f " + qemu + " " + Quote(path), &out), 0)
            << format << ": " << out;
        EXPECT_EQ(RunShell("qemu-io -r -f " + qemu +
                               " -c 'read -q -P 0x5a 5243392 3145728' -c 'read -q -P 0 0 "
                               "5243392' " +
                               Quote(path),
                           &out),
                  0)
            << out;
        EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos)
            << format << ": " << out;
        EXPECT_EQ(dev->Close(), api::kOk);
        EXPECT_EQ(dev->Flush(0), api::kErrUndefined) << "no image after Close";
        dev->Destroy();
    }
}

TEST_F(ImageDevice, QemuImagesOpenOrAreNotAnyFormat) {
    ORV_REQUIRE_TOOL("qemu-img", "cmp");
    std::string out;
    const std::string raw = m_dir / "q.raw";
    const std::string qcow = m_dir / "q.qcow2";
    ASSERT_EQ(RunShell("qemu-img create -q -f raw " + Quote(raw) +
                           " 32M && qemu-img create -q "
                           "-f qcow2 " +
                           Quote(qcow) + " 32M",
                       &out),
              0)
        << out;
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(Make(0, "devtype=container;format=flat;path=" + raw, &dev), api::kOk);
    EXPECT_EQ(dev->GetNumberOfBytes(), 32 * kMiB);
    std::vector<uint8_t> data(4096, 0x3C);
    ASSERT_EQ(dev->WriteBytes(kMiB, data.data(), data.size(), 0), api::kOk);
    dev->Destroy();
    // The write landed where it was asked and nowhere else: the file is still
    // the bare 32 MiB of a raw image, no header or footer added, zeros around
    // the block.
    std::vector<uint8_t> whole(32 * kMiB, 0);
    std::copy(data.begin(), data.end(), whole.begin() + kMiB);
    testing_rwmgm::WriteFile(m_dir / "expect.bin", whole);
    EXPECT_EQ(RunShell("cmp " + Quote(raw) + " " + Quote(m_dir / "expect.bin"), &out), 0) << out;
    EXPECT_EQ(RunShell("qemu-img info --output=json " + Quote(raw) +
                       " | grep -q '\"virtual-size\": 33554432'"),
              0)
        << "qemu-img sees the 32 MiB disk";

    // No image format takes a qcow2 file: "not this format".
    EXPECT_EQ(Make(0, "devtype=container;path=" + qcow, &dev), api::kErrNotImplemented);
    EXPECT_EQ(dev, nullptr);
    int32_t code = 0;
    uint32_t source = 0;
    EXPECT_EQ(m_env.log->GetRootError(&code, &source), 0);
    EXPECT_EQ(static_cast<api::Result>(code), api::kErrNotImplemented);
    char description[256] = {};
    uint32_t needed = 0;
    ASSERT_EQ(m_env.log->GetRootDescription(description, sizeof(description), &needed), 0);
    EXPECT_STREQ(description, "CreateVirtualDisk failed");
    EXPECT_EQ(Make(0, "devtype=container;format=flat;path=" + qcow, &dev), api::kErrNotImplemented)
        << "too small to be a raw image";
    EXPECT_EQ(RunShell("qemu-img check -q " + Quote(qcow)), 0) << "left untouched";
}

TEST_F(ImageDevice, KeyErrorsAreRefusedAndLeaveNothing) {
    const std::string p = m_dir / "n.img";
    struct Case {
        std::string text;
        api::Result code;
        const char* message;
    } cases[] = {
        {"devtype=container;format=flat;path=" + p + ";size_in_bytes=1000", api::kErrInvalid,
         "Incorrect container size: 1000 bytes. Sector size: 512 bytes."},
        {"devtype=container;format=flat;path=" + p + ";size=1;size_in_bytes=512", api::kErrInvalid,
         "Keys 'size' and 'size_in_bytes' can not be used together."},
        {"devtype=container;format=flat;path=" + p, api::kErrInvalid,
         "Cannot find the key 'size' or 'size_in_bytes' in ConnectionString."},
        {"devtype=container;format=vmdk;path=" + p + ";size=40960;sector_size=4096",
         api::kErrInvalid, "is not supported by this format"},
        {"devtype=container;format=flat;path=" + p + ";size=40960;sectorsize=3000",
         api::kErrInvalid, "Incorrect value of the key 'sectorsize'"},
        {"devtype=container;format=flat;size=40960", api::kErrInvalid,
         "Cannot find the key 'path' in ConnectionString."},
        {"devtype=container;format=flat;path=" + p +
             ";size=40960;password64=" + std::string(1400, 'A'),
         api::kErrInvalid, "Decoded base64 password is too long"},
    };
    for (const Case& c : cases) {
        m_env.capture.lines.clear();
        api::IDeviceRWBlock* dev = nullptr;
        EXPECT_EQ(Make(rwmgm::kOptCreate, c.text, &dev), c.code) << c.text;
        EXPECT_EQ(dev, nullptr);
        EXPECT_TRUE(m_env.Logged(c.message)) << c.text << "\n" << m_env.Lines();
        EXPECT_TRUE(List(m_dir.path()).empty()) << c.text;
    }
}

TEST_F(ImageDevice, LevelBeyondTheParentsFailsAndClosesWhatItOpened) {
    const std::string path = m_dir / "l.img";
    api::IDeviceRWBlock* dev = CreateFlat(path, 24 * kMiB);
    ASSERT_NE(dev, nullptr);
    dev->Destroy();
    EXPECT_EQ(Make(0, "devtype=container;format=flat;level=3;path=" + path, &dev),
              api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged(
        "Wrong 'level' parameter. The 'level' is 3, but virtual container has 0 parents."));
    // Level 1 opens the image alone; the reported sector size may differ.
    ASSERT_EQ(Make(0, "devtype=container;format=flat;level=1;sectorsize=4096;path=" + path, &dev),
              api::kOk);
    EXPECT_EQ(dev->GetSectorSize(), 4096u);
    dev->Destroy();
}

TEST_F(ImageDevice, SecretsNeverReachTheLog) {
    const std::string path = m_dir / "s.img";
    api::IDeviceRWBlock* dev = CreateFlat(path, 24 * kMiB);
    ASSERT_NE(dev, nullptr);
    dev->Destroy();
    m_env.capture.lines.clear();
    ASSERT_EQ(Make(rwmgm::kOptReadOnly,
                   "devtype=container;format=flat;password=Hunter2secret;path=" + path, &dev),
              api::kOk);
    dev->Destroy();
    // A text that does not parse is taken as a path and traced as one.
    EXPECT_NE(m_factory->CreateRWBlock(rwmgm::kDevContainer, 0,
                                       ("path=" + path + ";password=Hunter2secret=x").c_str(),
                                       m_env.registry, &dev),
              api::kOk);
    EXPECT_TRUE(m_env.Logged("Disk path:")) << m_env.Lines();
    EXPECT_FALSE(m_env.Logged("Hunter2secret")) << m_env.Lines();
}

TEST_F(ImageDevice, CreationRecordsCarryTheFormatKeys) {
    struct Case {
        std::string text;
        uint32_t type;
        std::vector<std::pair<size_t, uint32_t>> words;  // offset, value
    } cases[] = {
        {"format=vhdx;size=100;sector_size=4096;allocation_policy=all",
         imagemgm::kFormatVhdx,
         {{8, 1}, {28, 4096}, {32, 4096}}},
        {"format=vmdk;size=100;vmdk:type=streamOptimized;vmdk:hw=7",
         imagemgm::kFormatVmdk,
         {{8, 12}, {12, 1}, {16, 7}, {100, 0x118}, {104, 1}}},
        {"format=vhd;size_in_bytes=51200;vhd:os=mac;vhd:app=41424344",
         imagemgm::kFormatVhd,
         {{0, 100}, {8, 1}, {12, 0x41424344}, {20, 0x4D616320}}},
        {"format=nothing;size=8;vvhd:crypt=2;vvhd:blocksize=1000",
         imagemgm::kFormatVvhd,
         {{24, 0xFFFFFFFF}, {32, 512}, {36, 0x1000}, {132, 0x10002}}},
        {"format=vdi;size=8;vdi:type=fixed", imagemgm::kFormatVdi, {{8, 1}, {12, 1}}},
    };
    for (const Case& c : cases) {
        core::IArgList* list = nullptr;
        ASSERT_EQ(core::CreateArgList(m_env.log, m_env.mm, c.text.c_str(), &list), 0);
        uint32_t type = 0;
        imagemgm::ImageCreationInfo info;
        ASSERT_EQ(
            rwmgm::GetCreationInfo(m_env.mm, m_env.log, m_env.strings, list, &type, &info, true),
            api::kOk)
            << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        for (auto [offset, value] : c.words) {
            uint32_t got = 0;
            std::memcpy(&got, reinterpret_cast<uint8_t*>(&info) + offset, 4);
            EXPECT_EQ(got, value) << c.text << " at " << offset;
        }
        list->Release();
    }
}

TEST_F(ImageDevice, TheParentStringKeepsEveryOtherKey) {
    core::IArgList* list = nullptr;
    ASSERT_EQ(core::CreateArgList(m_env.log, m_env.mm,
                                  "devtype=container;path=child.vhd;format=vhd;password=p@sw;"
                                  "parent_container=base@e1.vhd",
                                  &list),
              0);
    char* text = rwmgm::ImageRWBlock::PrepareConnStrForParent(m_env.mm, list);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "devtype=container;password=p@sw;path=base@e1.vhd;");
    m_env.mm->Free(text);
    list->Release();
}

TEST_F(ImageDevice, AChainClosesEachImageOnce) {
    imagemgm::ImageParam param = {m_env.mm, m_env.log, &m_env.files,
                                  nullptr,  nullptr,   m_env.registry};
    imagemgm::ImageCreationInfo info = {};
    info.size = 40960;
    imagemgm::ImageDisk* base = nullptr;
    imagemgm::ImageDisk* top = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, (m_dir / "a.img").c_str(), nullptr, 0,
                                        imagemgm::kFormatFlat, 0, &info, nullptr, &base),
              api::kOk);
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, (m_dir / "b.img").c_str(), nullptr, 0,
                                        imagemgm::kFormatFlat, 0, &info, nullptr, &top),
              api::kOk);
    rwmgm::IDiskChain* chain = nullptr;
    ASSERT_EQ(rwmgm::CreateDiskChain(m_env.log, m_env.mm, &chain), api::kOk);
    EXPECT_EQ(chain->AddHead(nullptr, &m_env.files), api::kErrInvalid);
    ASSERT_EQ(chain->AddHead(base, &m_env.files), api::kOk);
    ASSERT_EQ(chain->AddHead(top, &m_env.files), api::kOk);
    EXPECT_EQ(chain->GetChainLength(), 2u);
    EXPECT_EQ(top->GetParent(), base);
    EXPECT_EQ(chain->Close(), api::kOk);  // memory and ASan show each closed once
    EXPECT_TRUE(FileExists(m_dir / "a.img"));
}

}  // namespace
