// The one-sector block device of a stored backup: its sector, its refusals,
// the references it holds, and the handle checks that keep a forged sector
// from naming any object.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fb/fb_fimap.h"
#include "fb/fb_rwblock.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::TempDir;

// An open storage whose root is a temp folder.
CSmartPtr<CMetaStorage> OpenStorage(const TempDir& dir) {
    CSmartPtr<IFIMap> map = new CFIMap3();
    CSmartPtr<CMetaStorage> storage = new CMetaStorage();
    EXPECT_EQ(storage->Open("/tmp/", 0, 0, nullptr, map, nullptr), 0u);
    EXPECT_EQ(storage->ChangeRoot(dir.path() + "/"), 0u);
    return storage;
}

std::vector<uint8_t> Sector(api::IDeviceRWBlock& block) {
    std::vector<uint8_t> s(CFBRWBlock::kSectorSize);
    EXPECT_EQ(block.ReadBytes(0, s.data(), s.size(), 0), api::kOk);
    return s;
}

TEST(ArcinfoBlock, SectorNamesTheStorageAndItsRoot) {
    TempDir dir;
    CSmartPtr<CMetaStorage> storage = OpenStorage(dir);
    const uint32_t before = storage->RefCount();
    auto* block = new CFBRWBlock();
    ASSERT_EQ(block->Initialize(storage), 0u);
    // Its own reference, and the root's on its storage.
    EXPECT_GT(storage->RefCount(), before);
    EXPECT_EQ(block->Initialize(storage), api::kFbUnexpected) << "initialised once only";

    EXPECT_TRUE(block->IsReadOnly());
    EXPECT_EQ(block->GetSectorSize(), 512u);
    EXPECT_EQ(block->GetNumberOfBytes(), 512u);
    const std::vector<uint8_t> s = Sector(*block);
    EXPECT_EQ(std::memcmp(s.data(), c_FBRWBlockID, 16), 0);
    EXPECT_TRUE(IsFBRWBlockSector(s.data(), s.size()));
    for (size_t i = 32; i < s.size(); ++i) {
        ASSERT_EQ(s[i], 0) << i;
    }

    CSmartPtr<IDirectory> root;
    CSmartPtr<IStorage> named;
    ASSERT_TRUE(LookupFBRWBlock(s.data(), s.size(), &root, &named));
    EXPECT_EQ(root->GetPath(), dir.path() + "/");
    EXPECT_EQ(static_cast<IStorage*>(named.get()), static_cast<IStorage*>(storage.get()));
    named.Reset();
    root.Reset();

    // Once the block is gone its sector names nothing, and the storage
    // has its references back.
    block->Destroy();
    EXPECT_EQ(storage->RefCount(), before);
    EXPECT_FALSE(LookupFBRWBlock(s.data(), s.size(), &root, &named));
    EXPECT_FALSE(root);
    EXPECT_FALSE(named);
}

TEST(ArcinfoBlock, RefusesWhatASectorDeviceCannotDo) {
    TempDir dir;
    CSmartPtr<CMetaStorage> storage = OpenStorage(dir);
    CFBRWBlock block;
    ASSERT_EQ(block.Initialize(storage), 0u);
    std::vector<uint8_t> buffer(1024, 0xEE);
    struct Case {
        uint64_t offset;
        void* buffer;
        size_t length;
        api::Result result;
    } cases[] = {
        {512, buffer.data(), 512, api::kErrNotRecognised},
        {0, buffer.data(), 1024, api::kErrInvalid},
        {0, buffer.data(), 511, api::kErrInvalid},
        {0, nullptr, 512, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(block.ReadBytes(c.offset, c.buffer, c.length, 0), c.result) << c.offset;
    }
    EXPECT_EQ(buffer[0], 0xEE) << "a refused read moves nothing";
    EXPECT_EQ(block.WriteBytes(0, buffer.data(), 512, 0), api::kErrReadOnly);
    EXPECT_EQ(block.DiscardRange(0, 512), api::kErrFailed);
    size_t returned = 7;
    EXPECT_EQ(block.IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, nullptr, 0, &returned),
              api::kErrNotSupported);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(block.Flush(0), api::kOk);
    EXPECT_EQ(block.Close(), api::kOk);
}

TEST(ArcinfoBlock, FailedRootLeavesTheBlockUninitialised) {
    CSmartPtr<CMetaStorage> unopened = new CMetaStorage();
    const uint32_t before = unopened->RefCount();
    CFBRWBlock block;
    EXPECT_EQ(block.Initialize(nullptr), api::kFbInvalidArg);
    EXPECT_EQ(block.Initialize(unopened), api::kFbUnexpected);
    EXPECT_EQ(unopened->RefCount(), before);
    std::vector<uint8_t> s(512, 0xEE);
    ASSERT_EQ(block.ReadBytes(0, s.data(), s.size(), 0), api::kOk);
    EXPECT_EQ(s, std::vector<uint8_t>(512, 0));
    // A later storage that works may still initialise it.
    TempDir dir;
    CSmartPtr<CMetaStorage> storage = OpenStorage(dir);
    EXPECT_EQ(block.Initialize(storage), 0u);
}

TEST(ArcinfoBlock, ForgedSectorsNameNothing) {
    TempDir dir;
    CSmartPtr<CMetaStorage> storage = OpenStorage(dir);
    CFBRWBlock a, b;
    ASSERT_EQ(a.Initialize(storage), 0u);
    ASSERT_EQ(b.Initialize(storage), 0u);
    const std::vector<uint8_t> sa = Sector(a), sb = Sector(b);

    auto forged = [&](auto change) {
        std::vector<uint8_t> s = sa;
        change(s);
        CSmartPtr<IDirectory> root;
        CSmartPtr<IStorage> named;
        const bool found = LookupFBRWBlock(s.data(), s.size(), &root, &named);
        EXPECT_FALSE(root);
        EXPECT_FALSE(named);
        return found;
    };
    // The handles are no addresses: the storage's own address names nothing.
    EXPECT_FALSE(forged([&](std::vector<uint8_t>& s) {
        const uint64_t p = uint64_t(uintptr_t(static_cast<IStorage*>(storage.get())));
        std::memcpy(s.data() + CFBRWBlock::kOffStorageHandle, &p, 8);
    }));
    EXPECT_FALSE(forged([](std::vector<uint8_t>& s) { s[CFBRWBlock::kOffRootHandle] ^= 1; }));
    EXPECT_FALSE(forged([](std::vector<uint8_t>& s) { s[0] ^= 1; }));
    // Root and storage swapped, or taken from two blocks.
    EXPECT_FALSE(forged([](std::vector<uint8_t>& s) {
        std::swap_ranges(s.begin() + 16, s.begin() + 24, s.begin() + 24);
    }));
    EXPECT_FALSE(forged([&](std::vector<uint8_t>& s) {
        std::memcpy(s.data() + CFBRWBlock::kOffStorageHandle,
                    sb.data() + CFBRWBlock::kOffStorageHandle, 8);
    }));
    EXPECT_FALSE(LookupFBRWBlock(sa.data(), 511, nullptr, nullptr)) << "short sector";
    EXPECT_FALSE(LookupFBRWBlock(nullptr, 512, nullptr, nullptr));
    EXPECT_TRUE(LookupFBRWBlock(sa.data(), sa.size(), nullptr, nullptr));
    EXPECT_TRUE(LookupFBRWBlock(sb.data(), sb.size(), nullptr, nullptr));
}

}  // namespace
}  // namespace FB
