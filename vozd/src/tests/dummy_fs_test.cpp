// The null file system: an empty root that refuses changes, its search
// cursor, remounting, and the volume objects of drivers not in this build.
#include <gtest/gtest.h>

#include <cstring>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "vozd/src/dummy_fs.h"

namespace {

using VOZD::CDummyDir;
using VOZD::CEntryNumerator;
using VOZD::FileInfo;
using VOZD::Result;

// A null file system that recognises a device whose first bytes are "NULLFS".
class TNullFs final : public VOZD::CDummyFileSystem {
public:
    TNullFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm)
        : CDummyFileSystem(mm, sm, nullptr, nullptr) {}
    // The private destructor leaves this as the way to release the object, so it has to come from
    // new and must not be used afterwards.
    void Destroy() override { delete this; }
    // Devices and flags are recorded before anything is read, and CloseAll runs ahead of the
    // checks. The remount test relies on both: after a failed mount there is no root, and a
    // further ReInit still reaches the device.
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags, uint64_t*) override {
        SetDevices(devices, count, flags);
        CloseAll();
        char magic[6];
        // A read error is passed on as it is, so callers can tell a failing device from one
        // holding something else.
        const Result r = devices[0]->ReadBytes(0, magic, sizeof magic, 0);
        if (r != api::kOk) {
            return r;
        }
        if (std::memcmp(magic, "NULLFS", 6) != 0) {
            return api::kErrNotRecognised;
        }
        // The root is created only once the magic has matched, so no failing path above has one to
        // release.
        m_pRoot = CDummyDir::Create(m_pMM);
        return m_pRoot == nullptr ? api::kErrNoMemory : api::kOk;
    }
    // Reports success without writing to any of its outputs.
    Result GetVolumeInfo(uint64_t*, uint64_t*, uint32_t*, void*, uint32_t, uint32_t*, uint8_t,
                         void*, uint32_t, VOZD::VolumeState*, uint32_t*) override {
        return api::kOk;
    }
    Result IoControl(uint64_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    const char* GetFsName() const override { return "null"; }

private:
    ~TNullFs() override = default;
};

TEST(NullFileSystem, RootIsEmptyAndRefusesChanges) {
    testing_services::EngineServices svc(false);
    CDummyDir* root = CDummyDir::Create(svc.mm);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetObjectID(), 0u);
    EXPECT_EQ(root->GetParentID(0), ~uint64_t{0});
    FileInfo info = {};
    EXPECT_EQ(root->GetObjectInfo(&info), api::kErrNotSupported);
    VOZD::CDir* dir = nullptr;
    VOZD::CFile* file = nullptr;
    EXPECT_EQ(root->CreateDir(1, "d", 1, &dir), api::kErrNotSupported);
    EXPECT_EQ(root->OpenFile(1, "f", 1, &file), api::kErrNotSupported);
    EXPECT_EQ(root->Unlink(1, "f", 1, nullptr), api::kErrNotSupported);
    EXPECT_EQ(root->Rename(1, "a", 1, nullptr, root, "b", 1), api::kErrNotSupported);
    EXPECT_EQ(root->Link(1, "a", 1, nullptr, root, "b", 1), api::kErrNotSupported);
    EXPECT_EQ(root->Create(1, "l", 1, VOZD::kModeSymLink, 0, 0, "t", 1, nullptr),
              api::kErrNotSupported);
    EXPECT_EQ(root->GetFileInfo(1, "f", 1, &info), api::kErrNotSupported);

    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->StartFind(&e, 0), api::kOk);
    EXPECT_EQ(root->FindNext(e, &info), api::kErrNotFound);
    // A position is just a stored number: 42 is kept although the directory has no entries, and
    // Reset takes it back to 0 without making anything findable.
    e->SetPosition(42);
    EXPECT_EQ(e->GetPosition(), 42u);
    e->Reset();
    EXPECT_EQ(e->GetPosition(), 0u);
    EXPECT_EQ(root->FindNext(e, &info), api::kErrNotFound);
    // The cursor is released separately, before the directory it came from goes away.
    e->Destroy();

    bool empty = false;
    // Starting from 7 proves that the zeros are written by the call.
    uint64_t dirs = 7;
    uint64_t files = 7;
    EXPECT_EQ(root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_TRUE(empty);
    EXPECT_EQ(dirs + files, 0u);
    // With false the directory survives, as the next call still uses it; the one with true has to
    // be the last use of root.
    EXPECT_EQ(root->Flush(false), api::kOk);
    EXPECT_EQ(root->Flush(true), api::kOk);  // destroyed; the memory check sees it freed
}

TEST(NullFileSystem, ReInitMountsAgainOverTheSameDevices) {
    testing_services::EngineServices svc(false);
    testing_dev::MemDevice dev(4096, 512);
    std::memcpy(dev.bytes.data(), "NULLFS", 6);
    api::IDeviceRWBlock* devices[] = {&dev};
    auto* fs = new (svc.mm) TNullFs(svc.mm, svc.strings);
    ASSERT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
    EXPECT_EQ(fs->ReInit(0x20000000, nullptr), api::kOk);
    // The flags given to ReInit replace the 0 passed to Init.
    EXPECT_EQ(fs->GetMountFlags(), 0x20000000u);
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, 0, nullptr, VOZD::kVolumeDirty), api::kErrNotSupported);
    EXPECT_EQ(fs->OpenByID(0, nullptr, false), api::kErrNotSupported);

    dev.bytes[0] = 'X';  // the device changed under the volume
    EXPECT_EQ(fs->ReInit(0, nullptr), api::kErrNotRecognised);
    // The root from the earlier successful mount must not outlive the failed one.
    EXPECT_EQ(fs->GetRoot(), nullptr);
    // The first byte is still wrong, but Init checks the read result before comparing, so the read
    // error is what comes back.
    dev.failReads = true;
    EXPECT_EQ(fs->ReInit(0, nullptr), api::kErrRead);
    // Destroying must also work when the last mount failed and there is no root.
    fs->Destroy();
}

TEST(NullFileSystem, DriversNotInThisBuildRecogniseNothing) {
    testing_services::EngineServices svc(false);
    VOZD::CFileSystem* fs = VOZD::CreateUnavailableFs(svc.mm, svc.strings, nullptr, nullptr);
    ASSERT_NE(fs, nullptr);
    testing_dev::MemDevice dev(4096, 512);
    api::IDeviceRWBlock* devices[] = {&dev};
    EXPECT_EQ(fs->Init(devices, 1, 0, nullptr), api::kErrNotRecognised);
    // Refusing a device must leave it unwritten.
    EXPECT_EQ(dev.writes, 0u);
    // A nonzero start shows that the count is cleared even though the request is refused.
    size_t returned = 5;
    EXPECT_EQ(fs->IoControl(1, nullptr, 0, nullptr, 0, &returned), api::kErrNotSupported);
    EXPECT_EQ(returned, 0u);
    fs->Destroy();
}

}  // namespace
