#include "vozd/src/fs_io_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_fs.h"
#include "enginetest/mem_device.h"

namespace {

using fake_fs::FakeFs;

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : m_device(1 << 16, 512) {
        m_fs = FakeFs::Create(m_svc.mm, m_svc.strings, nullptr, m_svc.log);
        api::IDeviceRWBlock* devices[1] = {&m_device};
        EXPECT_EQ(m_fs->Init(devices, 1, 0, nullptr), api::kOk);
        m_fs->typeBit = 0x40;
        m_fs->AddFile("f", "abcdef");
        EXPECT_EQ(m_fs->GetRoot()->OpenFile(VOZD::kNameUtf8, "f", 1, &m_file), api::kOk);
        std::memcpy(m_objectInput, &m_file, sizeof(m_file));
    }
    ~DispatchTest() override { m_fs->Destroy(); }

    testing_services::EngineServices m_svc{false};
    testing_dev::MemDevice m_device;
    FakeFs* m_fs = nullptr;
    VOZD::CFile* m_file = nullptr;
    uint8_t m_objectInput[16] = {};
};

TEST_F(DispatchTest, ReturnedLengthIsClearedFirstAndUnknownCodesAreNotSupported) {
    uint8_t out[16];
    for (uint64_t code : {uint64_t{2}, uint64_t{280}, uint64_t{1000}}) {
        size_t returned = 99;
        EXPECT_EQ(m_fs->IoControl(code, nullptr, 0, out, sizeof(out), &returned),
                  api::kErrNotSupported);
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_TRUE(m_svc.Logged("CFileSystemFake::IoControl(280): is not implemented"));
    // A code of the table without a handler in this driver.
    size_t returned = 99;
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGet8Dot3, nullptr, 0, out, 4, &returned),
              api::kErrNotSupported);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(m_svc.Logged("CFileSystemFake::IoControl(22): is not implemented"));
    // Without a returned-length cell the driver uses its own.
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetFsType, nullptr, 0, out, 8, nullptr), api::kOk);
}

TEST_F(DispatchTest, ShortOrMissingInputIsRefused) {
    uint8_t in[8] = {};
    uint8_t out[8];
    size_t returned = 7;
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetVolumeLbo2Lcn, in, 7, out, 4, &returned),
              api::kErrInvalid);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(m_svc.Logged("CFileSystemFake::IoControl(14): input buffer 0x7 is too small"));
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetVolumeLbo2Lcn, nullptr, 8, out, 4, &returned),
              api::kErrInvalid);
    // Full input reaches the (missing) handler.
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetVolumeLbo2Lcn, in, 8, out, 4, &returned),
              api::kErrNotSupported);
    // Optional inputs are the handler's to judge.
    for (uint64_t code :
         {VOZD::kIoSetDirty, VOZD::kIoFsShrink, VOZD::kIoFsWipe, VOZD::kIoMftDefrag}) {
        EXPECT_EQ(m_fs->IoControl(code, nullptr, 0, nullptr, 0, &returned), api::kErrNotSupported)
            << code;
    }
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoQueryFsShrink, nullptr, 0, out, 8, &returned),
              api::kErrNotSupported);
}

TEST_F(DispatchTest, MissingOrShortOutputIsRefused) {
    uint8_t out[200];
    size_t returned = 7;
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, out, 199, &returned),
              api::kErrBufferTooSmall);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(m_svc.Logged(
        "CFileSystemFake::IoControl(21): output buffer 199 is too small to return any data"));
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetVolumeInfo, nullptr, 0, nullptr, 200, &returned),
              api::kErrInvalid);
    EXPECT_TRUE(m_svc.Logged("CFileSystemFake::IoControl(21): output buffer required"));
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetFsType, nullptr, 0, out, 7, &returned),
              api::kErrBufferTooSmall);
    returned = 0;
    ASSERT_EQ(m_fs->IoControl(VOZD::kIoGetFsType, nullptr, 0, out, 8, &returned), api::kOk);
    uint64_t type = 0;
    std::memcpy(&type, out, 8);
    EXPECT_EQ(type, 0x40u);
    EXPECT_EQ(returned, 8u);
}

TEST_F(DispatchTest, ObjectsAreLookedUpInTheOpenTree) {
    uint64_t sizes[4] = {};
    size_t returned = 0;
    ASSERT_EQ(m_fs->IoControl(VOZD::kIoGetSizes, m_objectInput, 16, sizes, 32, &returned),
              api::kOk);
    EXPECT_EQ(sizes[0], 6u);
    EXPECT_EQ(returned, 32u);
    // The root is an object too.
    VOZD::CDir* root = m_fs->GetRoot();
    uint8_t rootInput[16] = {};
    std::memcpy(rootInput, &root, sizeof(root));
    uint32_t attributes = 0;
    ASSERT_EQ(m_fs->IoControl(VOZD::kIoGetAttributes, rootInput, 16, &attributes, 4, &returned),
              api::kOk);
    EXPECT_EQ(attributes & VOZD::kAttrDirectory, VOZD::kAttrDirectory);

    uint8_t input[16] = {};
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetSizes, input, 16, sizes, 32, &returned),
              api::kErrInvalid);
    EXPECT_TRUE(m_svc.Logged("CFileSystemFake::IoControl(89): invalid object handle"));
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetSizes, m_objectInput, 15, sizes, 32, &returned),
              api::kErrInvalid);
    uint64_t forged[8];
    std::memset(forged, 0xEE, sizeof(forged));
    const void* pointer = forged;
    std::memcpy(input, &pointer, sizeof(pointer));
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetSizes, input, 16, sizes, 32, &returned),
              api::kErrInvalid);
    // A closed object's address is no longer an object.
    EXPECT_EQ(m_fs->GetRoot()->CloseFile(m_file), api::kOk);
    EXPECT_EQ(m_fs->IoControl(VOZD::kIoGetSizes, m_objectInput, 16, sizes, 32, &returned),
              api::kErrInvalid);
    EXPECT_EQ(returned, 0u);
}

TEST(DispatchTable, RowsFollowTheCodeList) {
    const VOZD::FsIoCodeSpec* shrink = VOZD::CFsIoDispatch::DefaultSpec(VOZD::kIoFsShrink);
    ASSERT_NE(shrink, nullptr);
    EXPECT_TRUE(shrink->optionalInput);
    const VOZD::FsIoCodeSpec* pointers =
        VOZD::CFsIoDispatch::DefaultSpec(VOZD::kIoGetRetrievalPointers);
    ASSERT_NE(pointers, nullptr);
    EXPECT_TRUE(pointers->objectBased);
    EXPECT_EQ(pointers->minInput, 32u);
    EXPECT_EQ(pointers->minOutput, 16u);
    EXPECT_EQ(VOZD::CFsIoDispatch::DefaultSpec(VOZD::kIoGetVolumeInfo)->minOutput, 200u);
    EXPECT_EQ(VOZD::CFsIoDispatch::DefaultSpec(VOZD::kIoForeignType), nullptr);
    EXPECT_FALSE(VOZD::CFsIoDispatch::DefaultSpec(VOZD::kIoGetFsType)->objectBased);
}

}  // namespace
