// The meta storage over live POSIX trees: its open state, volume cache,
// path binding, path-list enumeration, map registration and the folders
// that wait for their descendants.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/api/rwblock.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_storage.h"
#include "fb/fb_unix.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::TempDir;

CSmartPtr<IPropertyBag> NewBag() {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    return bag;
}

CSmartPtr<CMetaStorage> NewStorage() {
    CSmartPtr<CMetaStorage> storage = new CMetaStorage();
    return storage;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

TEST(MetaStorage, OpenTakesTheCompressionLevelOnce) {
    struct Case {
        bool present;
        int level;
        int expected;
    };
    const Case cases[] = {{false, 0, -1}, {true, -1, -1}, {true, 0, 0},  {true, 9, 9},
                          {true, 10, 2},  {true, -2, 2},  {true, 100, 2}};
    for (const Case& c : cases) {
        CSmartPtr<IPropertyBag> bag = NewBag();
        if (c.present) {
            bag->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(c.level));
        }
        CSmartPtr<CMetaStorage> storage = NewStorage();
        EXPECT_EQ(storage->Open("/tmp/", 1, 3, bag, nullptr, nullptr), 0u);
        EXPECT_EQ(storage->GetCompressionLevel(), c.expected) << c.level;
    }
}

TEST(MetaStorage, SecondOpenChangesOnlyTheMap) {
    CSmartPtr<IPropertyBag> first = NewBag();
    first->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(5));
    CSmartPtr<IPropertyBag> second = NewBag();
    second->Write(FB_PROPERTY_COMPRESS_LEVEL, Variant(7));
    CSmartPtr<IFIMap> map = new CFIMap3();

    CSmartPtr<CMetaStorage> storage = NewStorage();
    ASSERT_EQ(storage->Open("/first/", 1, 3, first, nullptr, nullptr), 0u);
    EXPECT_EQ(storage->GetRootMap(), nullptr);
    ASSERT_EQ(storage->Open("/second/", 0, 1, second, map, nullptr), 0u);
    EXPECT_EQ(storage->GetMode(), 1u);
    EXPECT_EQ(storage->GetShare(), 3u);
    EXPECT_EQ(storage->GetBag(), first.get());
    EXPECT_EQ(storage->GetFolder(), "/first/");
    EXPECT_EQ(storage->GetCompressionLevel(), 5);
    EXPECT_EQ(storage->GetRootMap(), map.get());

    EXPECT_EQ(storage->Close(), 0u);
    EXPECT_FALSE(storage->IsOpen());
    EXPECT_EQ(storage->GetBag(), nullptr);
    EXPECT_EQ(storage->GetRootMap(), nullptr);
}

TEST(MetaStorage, VolumeCacheKeepsTheFirstEntry) {
    CSmartPtr<CMetaStorage> storage = NewStorage();
    VOLUME_INFO info;
    info.volumeName = "/";
    info.volumeFlags = 0x18;
    info.reservedQuad = 7;
    info.maxPathLength = 260;
    EXPECT_EQ(storage->AddVolCacheEntry(&info), 0u);
    VOLUME_INFO other = info;
    other.volumeFlags = 0x4;
    other.maxPathLength = 12;
    EXPECT_EQ(storage->AddVolCacheEntry(&other), 0u);

    VOLUME_INFO read;
    read.volumeName = "/";
    ASSERT_EQ(storage->GetVolCacheEntry(&read), 0u);
    EXPECT_EQ(read.volumeFlags, 0x18u);
    EXPECT_EQ(read.reservedQuad, 7u);
    EXPECT_EQ(read.maxPathLength, 260u);

    VOLUME_INFO missing;
    missing.volumeName = "C:";
    EXPECT_EQ(storage->GetVolCacheEntry(&missing), api::kFbNoMoreElements);
    VOLUME_INFO unnamed;
    EXPECT_EQ(storage->GetVolCacheEntry(&unnamed), api::kFbInvalidArg);
    EXPECT_EQ(storage->AddVolCacheEntry(&unnamed), api::kFbInvalidArg);
    VOLUME_INFO stamped = info;
    stamped.size = 43;
    EXPECT_EQ(storage->GetVolCacheEntry(&stamped), api::kFbInvalidArg);
    EXPECT_EQ(storage->AddVolCacheEntry(&stamped), api::kFbInvalidArg);
    EXPECT_EQ(storage->GetVolCacheEntry(nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(storage->AddVolCacheEntry(nullptr), api::kFbInvalidPointer);
}

TEST(MetaStorage, BindsPosixFilesAndFolders) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    CSmartPtr<CMetaStorage> storage = NewStorage();

    CSmartPtr<IFileSystemObject> file;
    ASSERT_EQ(storage->BindToFSObject(dir / "f", &file), 0u);
    CSmartPtr<IFile> asFile;
    EXPECT_EQ(asFile.QueryFrom(file.get(), IID_IFile), 0u);
    CSmartPtr<IDirectory> notDir;
    EXPECT_EQ(notDir.QueryFrom(file.get(), IID_IDirectory), api::kFbNotSupported);
    EXPECT_TRUE(file->Exists());

    CSmartPtr<IFileSystemObject> folder;
    ASSERT_EQ(storage->BindToLogicalFSObject(dir / "d/", &folder), 0u);
    CSmartPtr<IDirectory> asDir;
    EXPECT_EQ(asDir.QueryFrom(folder.get(), IID_IDirectory), 0u);
    EXPECT_EQ(folder->GetPath(), dir / "d/");

    CSmartPtr<IDirectory> byPath;
    EXPECT_EQ(storage->GetDirectoryByPath(dir / "d/", &byPath), 0u);
    EXPECT_TRUE(byPath);
    EXPECT_EQ(storage->GetDirectoryByPath("", &byPath), 0u);
    EXPECT_FALSE(byPath);
}

TEST(MetaStorage, BindingRefusals) {
    struct Case {
        const char* path;
        uint32_t result;
    };
    const Case cases[] = {
        {"", api::kFbInvalidArg},
        {"relative/x", api::kFbUnexpected},
        // No block source: volumes cannot be had.
        {"voz://disk0.part1.partlog0.primaryyes/x", api::kFbVolumeFailed},
        {"disk0.part2.partlog0.primaryno/", api::kFbVolumeFailed},
        // The network objects never connect.
        {"ftp://host/x", api::kFbInvalidPointer},
        {"sftp://host/x", api::kFbInvalidPointer},
        // The POSIX objects take only "/" paths.
        {"C:\\x", api::kFbBadPath},
    };
    CSmartPtr<CMetaStorage> storage = NewStorage();
    for (const Case& c : cases) {
        CSmartPtr<IFileSystemObject> object;
        EXPECT_EQ(storage->BindToFSObject(c.path, &object), c.result) << c.path;
        EXPECT_FALSE(object) << c.path;
    }
    EXPECT_EQ(storage->BindToFSObject("/tmp/x", nullptr), api::kFbInvalidPointer);
}

TEST(MetaStorage, NoVolumeSettingRefusesVolumePaths) {
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(19, Variant(1));
    CSmartPtr<CMetaStorage> storage = NewStorage();
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, bag, nullptr, nullptr), 0u);
    CSmartPtr<IFileSystemObject> object;
    EXPECT_EQ(storage->BindToFSObject("voz://disk0.part1.partlog0.primaryyes/x", &object),
              api::kFbNotSupported);
}

TEST(MetaStorage, OneNetworkPathLeavesTheVolumeLayerForGood) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    CSmartPtr<CMetaStorage> storage = NewStorage();
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_TRUE(storage->UsesVolumeLayer());
    CSmartPtr<IFileSystemObject> object;
    EXPECT_EQ(storage->BindToFSObject("ftp://host/x", &object), api::kFbInvalidPointer);
    EXPECT_FALSE(storage->UsesVolumeLayer());
    EXPECT_EQ(storage->BindToFSObject(dir / "f", &object), 0u);
    EXPECT_FALSE(storage->UsesVolumeLayer());
}

TEST(MetaStorage, VolumePathsAreCachedWithoutADevice) {
    CSmartPtr<CMetaStorage> storage = NewStorage();
    api::IDeviceRWBlock* block = nullptr;
    const String volume = "voz://disk3.part1.partlog0.primaryyes";
    EXPECT_EQ(storage->GetRWBlockByPath(volume, 1, false, false, &block), api::kFbVolumeFailed);
    EXPECT_TRUE(g_RWBlockCache.find(volume, &block));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(storage->GetRWBlockByPath(volume, 1, false, false, &block), api::kFbVolumeFailed);
    EXPECT_EQ(storage->GetRWBlockByPath("voz://diskX", 1, false, false, &block), api::kFbBadPath);
    EXPECT_EQ(storage->GetRWBlockByPath(volume, 1, false, false, nullptr), api::kFbInvalidPointer);
    // The last storage of the process empties the cache.
    storage.Reset();
    if (CMetaStorage::LiveCount() == 0) {
        EXPECT_EQ(g_RWBlockCache.size(), 0u);
    }
}

// A disk image held in memory as a block device.
class MemDevice final : public api::IDeviceRWBlock {
public:
    explicit MemDevice(std::string bytes) : m_bytes(std::move(bytes)) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset > m_bytes.size() || length > m_bytes.size() - offset) {
            return api::kErrRead;
        }
        if (buffer != nullptr) {
            std::memcpy(buffer, m_bytes.data() + offset, length);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    std::string m_bytes;
};

MemDevice* g_device = nullptr;
int g_sourced = 0;
int g_released = 0;
const char kVolume[] = "voz://disk1.part1.partlog0.primaryyes";

api::IDeviceRWBlock* SourceBlock(const String& volumePath, uint32_t, bool readOnly, bool) {
    ++g_sourced;
    EXPECT_TRUE(readOnly);
    return volumePath == kVolume ? g_device : nullptr;
}

void ReleaseBlock(api::IDeviceRWBlock* block) {
    EXPECT_EQ(block, g_device);
    ++g_released;
}

// A volume's device is had once per process and mounted once; the last
// storage to go unmounts it and gives the device back.
TEST(MetaStorage, AVolumeDeviceIsOpenedOncePerProcess) {
    ORV_REQUIRE_TOOL("mkfs.vfat");
    TempDir dir;
    ASSERT_EQ(plat::testing::RunShell("mkfs.vfat -C " + plat::testing::Quote(dir / "fat.img") +
                                      " 2048 >/dev/null"),
              0);
    std::ifstream in(dir / "fat.img", std::ios::binary);
    MemDevice device{std::string(std::istreambuf_iterator<char>(in), {})};
    ASSERT_EQ(device.GetNumberOfBytes(), 2048u * 1024);
    ASSERT_EQ(CMetaStorage::LiveCount(), 0u);
    g_device = &device;
    g_sourced = g_released = 0;
    g_RWBlockCache.SetSource(&SourceBlock, &ReleaseBlock);
    {
        CSmartPtr<CMetaStorage> first = NewStorage();
        CSmartPtr<CMetaStorage> second = NewStorage();
        api::IDeviceRWBlock* block = nullptr;
        ASSERT_EQ(first->GetRWBlockByPath(kVolume, 1, false, false, &block), 0u);
        EXPECT_EQ(block, &device);
        EXPECT_TRUE(g_RWBlockCache.mounted(kVolume));
        block = nullptr;
        ASSERT_EQ(second->GetRWBlockByPath(kVolume, 1, false, false, &block), 0u);
        EXPECT_EQ(block, &device);
        EXPECT_EQ(g_sourced, 1);
        // A volume path binds to an object over the cached device.
        CSmartPtr<IFileSystemObject> object;
        EXPECT_EQ(second->BindToFSObject(String(kVolume) + "/x", &object), 0u);
        EXPECT_EQ(object->GetPath(), String(kVolume) + "/x");
        object.Reset();
        EXPECT_EQ(g_sourced, 1);
        first.Reset();
        EXPECT_EQ(g_released, 0);
    }
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(g_RWBlockCache.size(), 0u);
    g_RWBlockCache.SetSource(nullptr, nullptr);
    g_device = nullptr;
}

TEST(MetaStorage, PathListEnumeration) {
    TempDir dir;
    WriteFile(dir / "a", "1");
    WriteFile(dir / "b", "2");
    CSmartPtr<CMetaStorage> storage = NewStorage();
    CSmartPtr<IFileSystemEnum> list;
    EXPECT_EQ(storage->GetStringListEnum({dir / "a"}, 0, &list), kFbNoEnumeration);
    EXPECT_EQ(storage->GetStringListEnum({dir / "a"}, 1, nullptr), api::kFbInvalidPointer);

    ASSERT_EQ(storage->GetStringListEnum({dir / "a", "relative", dir / "b"}, 1, &list), 0u);
    ASSERT_EQ(list->Reset(), 0u);
    CSmartPtr<IFileSystemObject> object;
    ASSERT_EQ(list->GetNext(&object), 0u);
    EXPECT_EQ(object->GetPath(), dir / "a");
    // A path that does not bind stays under the cursor.
    EXPECT_EQ(list->GetNext(&object), api::kFbUnexpected);
    EXPECT_FALSE(object);
    EXPECT_EQ(list->GetNext(&object), api::kFbUnexpected);
    EXPECT_EQ(list->Exclude(dir / "a"), api::kFbNotSupported);
    ASSERT_EQ(list->Reset(), 0u);
    ASSERT_EQ(list->GetNext(&object), 0u);
    EXPECT_EQ(object->GetPath(), dir / "a");
    EXPECT_EQ(list->GetNext(nullptr), api::kFbInvalidPointer);

    CSmartPtr<IFileSystemEnum> one;
    ASSERT_EQ(storage->GetStringListEnum({dir / "b"}, 1, &one), 0u);
    one->Reset();
    ASSERT_EQ(one->GetNext(&object), 0u);
    EXPECT_EQ(one->GetNext(&object), api::kFbNoMoreElements);
}

TEST(MetaStorage, AddMetaInfoMakesTheNodesOfAPath) {
    CSmartPtr<IFIMap> map = new CFIMap3();
    CSmartPtr<CMetaStorage> storage = NewStorage();
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, nullptr, map, nullptr), 0u);

    FILE_INFO info;
    info.path = "/a/b/c";
    info.pathInVolume = "/a/b/c";
    EXPECT_EQ(storage->AddMetaInfo(&info, false, 0), 0u);
    CSmartPtr<IFIMap> root = map->FindItem("/");
    ASSERT_TRUE(root);
    CSmartPtr<IFIMap> a = root->FindItem("a/");
    ASSERT_TRUE(a);
    CSmartPtr<IFIMap> b = a->FindItem("b/");
    ASSERT_TRUE(b);
    CSmartPtr<IFIMap> c = b->FindItem("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->GetOffset(), 0u);

    // Hidden: the last node gets no usable record.
    info.path = info.pathInVolume = "/a/b/hidden";
    EXPECT_EQ(storage->AddMetaInfo(&info, true, 0), 0u);
    CSmartPtr<IFIMap> hidden = b->FindItem("hidden");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(*hidden->GetOffset(), kFIMapNoRecord);
    b->Reset();
    String name;
    ASSERT_TRUE(b->GetNext(name));
    EXPECT_EQ(name, "c");
    EXPECT_FALSE(b->GetNext(name));

    FILE_INFO bad = info;
    bad.size = 184;
    EXPECT_EQ(storage->AddMetaInfo(&bad, false, 0), api::kFbInvalidArg);
    EXPECT_EQ(storage->AddMetaInfo(nullptr, false, 0), api::kFbInvalidPointer);
}

TEST(MetaStorage, APendingFolderIsAppliedAfterItsLastDescendant) {
    TempDir dir;
    const std::string folder = dir / "d/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    CSmartPtr<CMetaStorage> storage = NewStorage();

    FILE_INFO info;
    info.path = folder;
    info.attributes = FB_ATTR_DIRECTORY | FB_ATTR_DEFERRED_INFO;
    info.descendants = 2;
    info.modificationTime = UnixTimeToFileTime(1000000000);
    info.accessTime = info.modificationTime;
    storage->AddPendingFolder(folder, info);
    EXPECT_EQ(storage->CountDownPendingParent(folder + "x"), 0u);
    EXPECT_EQ(storage->PendingCount(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1000000000);
    // A path under another folder counts nothing down.
    EXPECT_EQ(storage->CountDownPendingParent(dir / "other/y"), 0u);
    EXPECT_EQ(storage->PendingCount(), 1u);
    EXPECT_EQ(storage->CountDownPendingParent(folder + "sub/"), 0u);
    EXPECT_EQ(storage->PendingCount(), 0u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(MetaStorage, OperationsItDoesNotOffer) {
    CSmartPtr<CMetaStorage> storage = NewStorage();
    CSmartPtr<IFileSystemEnum> walk;
    // Without constraints the working set starts at the root, which a
    // storage without a map has not.
    EXPECT_EQ(storage->GetWorkingSetEnum(&walk), api::kFbUnexpected);
    EXPECT_EQ(storage->GetWorkingSetEnum(nullptr), api::kFbInvalidPointer);
    uint64_t id = 0;
    EXPECT_EQ(storage->GetUniqueID(&id), api::kFbNotSupported);
    uint64_t total = 0;
    EXPECT_EQ(storage->GetItemSize("/", nullptr, &total), api::kFbNotSupported);
    FILE_INFO info;
    EXPECT_EQ(storage->GetFileInfo(&info), api::kFbNotSupported);

    CSmartPtr<IPropertyBag> bag = NewBag();
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, bag, nullptr, nullptr), 0u);
    EXPECT_EQ(storage->GetLogicalEnum("/tmp/", &walk), kFbNoEnumeration);
    EXPECT_EQ(storage->GetLogicalEnum("", &walk), api::kFbInvalidArg);
    EXPECT_EQ(storage->GetLogicalEnum("/tmp/", nullptr), api::kFbInvalidPointer);

    CSmartPtr<IStorage> asStorage;
    EXPECT_EQ(asStorage.QueryFrom(storage.get(), IID_IStorage), 0u);
    CSmartPtr<IVolumeInfoCache> asCache;
    EXPECT_EQ(asCache.QueryFrom(storage.get(), IID_IVolumeInfoCache), 0u);
    CSmartPtr<IBaseInterface> other;
    EXPECT_EQ(storage->QueryInterface(IID_IBaseInterface, other.OutVoid()), api::kFbNotSupported);
}

TEST(MetaStorage, LogicalEnumerationWithoutABagLooksTheNodeUp) {
    CSmartPtr<IFIMap> map = new CFIMap3();
    CSmartPtr<CMetaStorage> storage = NewStorage();
    CSmartPtr<IFileSystemEnum> walk;
    EXPECT_EQ(storage->GetLogicalEnum("/a/", &walk), kFbNoEnumeration);
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, nullptr, map, nullptr), 0u);
    FILE_INFO info;
    info.path = info.pathInVolume = "/a/b";
    ASSERT_EQ(storage->AddMetaInfo(&info, false, 0), 0u);
    EXPECT_EQ(storage->GetLogicalEnum("/x/", &walk), api::kFbUnexpected);
    EXPECT_FALSE(walk);
    // A node's children are bound below the node's path.
    ASSERT_EQ(storage->GetLogicalEnum("/a/", &walk), 0u);
    CSmartPtr<IFileSystemObject> child;
    ASSERT_EQ(walk->GetNext(&child), 0u);
    EXPECT_EQ(child->GetPath(), "/a/b");
    EXPECT_EQ(walk->GetNext(&child), api::kFbNoMoreElements);
}

TEST(MetaStorage, GetRootIsTheTargetRootWhileTheMapIsEmpty) {
    TempDir dir;
    CSmartPtr<IFIMap> map = new CFIMap3();
    CSmartPtr<CMetaStorage> storage = NewStorage();
    CSmartPtr<IDirectory> root;
    EXPECT_EQ(storage->GetRoot(&root), api::kFbUnexpected);
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, nullptr, map, nullptr), 0u);
    ASSERT_EQ(storage->ChangeRoot(dir.path() + "/"), 0u);
    ASSERT_EQ(storage->GetRoot(&root), 0u);
    EXPECT_EQ(root->GetPath(), dir.path() + "/");
    EXPECT_EQ(storage->GetRoot(nullptr), api::kFbInvalidPointer);
}

}  // namespace
}  // namespace FB
