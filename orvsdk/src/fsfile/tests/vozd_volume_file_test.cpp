// The engine's file service over volumes the library mounts: the volume file
// object of a block device and partition addresses whose partition lends its
// volume device, over the in-memory fake driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "engine_model.h"
#include "enginetest/fake_fs.h"
#include "enginetest/mem_device.h"
#include "fsfile/vozd_fileio.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using enginefile_test::EngineModel;
using enginefile_test::TestPart;
using fake_fs::FakeFs;

constexpr uint64_t kFakeBit = VOZD::kFsNtfs;

FakeFs* g_fs = nullptr;

VOZD::CFileSystem* MakeFake(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                            api::ITime* time, api::IBaseLog* log) {
    FakeFs* fs = FakeFs::Create(mm, sm, time, log);
    if (fs != nullptr) {
        fs->typeBit = kFakeBit;
        g_fs = fs;
    }
    return fs;
}

uint64_t FakeOnly(api::IDeviceRWBlock*) {
    return kFakeBit;
}

// A partition whose volume is the test's device.
class VolumePart : public TestPart {
public:
    VolumePart(CDisk* disk, api::IDeviceRWBlock* device)
        : TestPart(disk, 2048, 4095), m_device(device) {}
    api::IDeviceRWBlock* GetVolumeRWBlock(int, int) override {
        ++lent;
        return m_device;
    }
    void ReleaseVolumeRWBlock() override { ++released; }

    int lent = 0;
    int released = 0;

private:
    api::IDeviceRWBlock* m_device;
};

std::string Text(const std::vector<uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

class VolumeFileTest : public EngineModel {
protected:
    void SetUp() override {
        EngineModel::SetUp();
        m_saved = VOZD::SetFsFactory(kFakeBit, MakeFake);
        // The engine's logs may have started the library already, before
        // the file service was registered.
        VOZD_InstallEngineFileIo();
        VOZDDone(true);
        ASSERT_EQ(VOZDInit(FakeOnly), 0u);
        // Held mounted, so that the fake's tree lives across the files.
        ASSERT_EQ(VOZDOpenVolume(&m_device, &m_held), 0u);
        ASSERT_NE(g_fs, nullptr);
    }
    void TearDown() override {
        if (m_held != nullptr) {
            EXPECT_EQ(VOZDCloseVolume(m_held), 0u) << "a file kept its volume";
        }
        VOZDDone(true);
        SetEngineFileService(nullptr);
        VOZD::SetFsFactory(kFakeBit, m_saved);
        g_fs = nullptr;
        EngineModel::TearDown();
    }

    VolumePart* AddVolumePartition() {
        auto* disk = new enginefile_test::TestDisk(0);
        auto* part = new VolumePart(disk, &m_device);
        disk->AddTail(part);
        m_man->GetComputer()->AddTail(disk);
        return part;
    }

    testing_dev::MemDevice m_device{1 << 20, 512};
    VOZD::CVOZD* m_held = nullptr;
    VOZD::FsFactory m_saved = nullptr;
};

TEST_F(VolumeFileTest, TheLibraryRegistersTheEngineFileService) {
    EXPECT_EQ(VOZD_GetInterface(api::kSvcFileIo), static_cast<void*>(VOZD_GetFileIo()));
}

TEST_F(VolumeFileTest, FileObjectOfADevice) {
    EXPECT_EQ(VOZDCreateArcFileObject(nullptr), nullptr);
    std::unique_ptr<CNAFile> file(VOZDCreateArcFileObject(&m_device));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->InternalMakeDir("/a\\b/c.txt", 1), 0u);
    ASSERT_NE(g_fs->FindNode("a/b"), nullptr);
    EXPECT_TRUE(g_fs->FindNode("a/b")->dir);
    EXPECT_EQ(g_fs->FindNode("a/b/c.txt"), nullptr) << "the file name is no folder";

    ASSERT_EQ(file->OpenCreateFile("/a/b/c.txt", kNaCreate, kNaReadWrite, 0), 0u);
    const std::string data = "volume file data";
    uint32_t count = 0;
    EXPECT_EQ(file->WriteFileEx(data.data(), uint32_t(data.size()), 10, &count), 0u);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(file->GetFileSize(), 10 + data.size());
    char back[64] = {};
    EXPECT_EQ(file->ReadFileEx(back, 40, 10, &count), 0u);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(std::string(back, count), data);
    EXPECT_EQ(file->SetFileSize(16), 0u);
    EXPECT_EQ(file->CloseFile(), 0u);
    EXPECT_EQ(Text(g_fs->FindNode("a/b/c.txt")->data), std::string(10, '\0') + "volume");

    ASSERT_EQ(file->OpenCreateFile("/a/b/c.txt", kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(file->WriteFileEx("x", 1, 0), api::kErrReadOnly);
    EXPECT_EQ(file->SetFileSize(0), api::kErrReadOnly);
    EXPECT_EQ(file->ReadFileEx(back, 6, 10), 0u);
    EXPECT_EQ(std::string(back, 6), "volume");
    EXPECT_NE(file->ReadFileEx(back, 7, 10), 0u) << "short of an exact read";
    EXPECT_EQ(file->CloseFile(), 0u);
    // An existing file opened for writing keeps what it does not overwrite.
    ASSERT_EQ(file->OpenCreateFile("/a/b/c.txt", kNaOpenExisting, kNaReadWrite, 0), 0u);
    EXPECT_EQ(file->WriteFileEx("V", 1, 10), 0u);
    EXPECT_EQ(file->CloseFile(), 0u);
    EXPECT_EQ(Text(g_fs->FindNode("a/b/c.txt")->data), std::string(10, '\0') + "Volume");
    EXPECT_NE(file->OpenCreateFile("/a/none", kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(file->OpenCreateFile("/a/none", 0, kNaRead, 0), kNaFail) << "no such mode";
}

TEST_F(VolumeFileTest, PartitionAddressCreateThenOpenReadOnly) {
    VolumePart* part = AddVolumePartition();
    api::IFileIo& io = *VOZD_GetFileIo();
    const char* path = "vozd://hard128/partstart2048/dir/sub/f.bin";
    api::IFile* file = nullptr;
    ASSERT_EQ(io.OpenCreate(path, nullptr, 0x301, &file), 0u);
    ASSERT_NE(g_fs->FindNode("dir/sub"), nullptr) << "the parent folders are made";
    const std::string data(3000, 'q');
    size_t done = 0;
    EXPECT_EQ(file->WriteBytes(0, data.data(), data.size(), &done, 0), 0u);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(file->Zero(1000, 10), 0u);
    EXPECT_EQ(file->Close(), 0u);
    std::string expected = data;
    expected.replace(1000, 10, 10, '\0');
    EXPECT_EQ(Text(g_fs->FindNode("dir/sub/f.bin")->data), expected);
    EXPECT_EQ(part->lent, part->released) << "the volume device is given back";

    ASSERT_EQ(io.OpenCreate(path, nullptr, 0x104, &file), 0u);
    uint64_t size = 0;
    EXPECT_EQ(file->GetSize(&size), 0u);
    EXPECT_EQ(size, 3000u);
    std::string back(3000, ' ');
    EXPECT_EQ(file->ReadBytes(0, back.data(), back.size()), 0u);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(file->WriteBytes(0, "z", 1), api::kErrReadOnly);
    EXPECT_EQ(file->Close(), 0u);
    EXPECT_EQ(Text(g_fs->FindNode("dir/sub/f.bin")->data), expected);

    int exists = 0;
    EXPECT_EQ(io.Exists(path, &exists), 0u);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(io.Delete(path), 0u);
    EXPECT_EQ(g_fs->FindNode("dir/sub/f.bin"), nullptr);
    EXPECT_EQ(io.Exists(path, &exists), 0u);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(part->lent, part->released);
}

TEST_F(VolumeFileTest, ReadOnlyVolumeFileChangesNothing) {
    VolumePart* part = AddVolumePartition();
    g_fs->AddFile("keep.txt", "kept");
    std::unique_ptr<CNAFile> file(CreateOrvVozdFile(part, 1));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->OpenCreateFile("/keep.txt", kNaCreate, kNaReadWrite, 0), api::kErrReadOnly);
    EXPECT_EQ(file->OpenCreateFile("/keep.txt", kNaOpenExisting, kNaReadWrite, 0),
              api::kErrReadOnly);
    EXPECT_EQ(file->MakeDir("/d"), api::kErrReadOnly);
    EXPECT_EQ(file->DeleteFile("/keep.txt"), api::kErrReadOnly);
    EXPECT_EQ(file->Rename("/keep.txt", "/k2"), api::kErrReadOnly);
    EXPECT_EQ(Text(g_fs->FindNode("keep.txt")->data), "kept");
    EXPECT_EQ(g_fs->FindNode("d"), nullptr);
    file.reset();
    EXPECT_EQ(part->lent, 1);
    EXPECT_EQ(part->released, 1);
}

}  // namespace
