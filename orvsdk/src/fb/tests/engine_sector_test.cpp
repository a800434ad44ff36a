// The sector-archive storage over fake engine services: the root text of
// the archived partition, the total size, the failures that close it again
// and give the archive back, and binds into an ntfs-3g image served as the
// archive's block device.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fb/fb_bag.h"
#include "fb/fb_sector_storage.h"
#include "fb/fb_services.h"
#include "fb/fb_storage.h"
#include "fb/fb_vozd.h"
#include "fb/tests/posix_test_kit.h"
#include "orv/acts.h"
#include "stub1/testing/image_device.h"

namespace {

using namespace FB;
using fbtest::Sh;
using fbtest::ShOut;
using plat::testing::Quote;
using plat::testing::TempDir;
using PI = _PARTITION_INFO;

// What the fake engine answers and what it was asked.
struct FakeEngine {
    // Null makes FakeOpen report that no device could be had.
    api::IDeviceRWBlock* block = nullptr;
    // An arbitrary value that must come back unchanged, both in the archive information request
    // and in the release.
    uint64_t handle = 0x5150;
    FB_SECTOR_PARTITION archived;
    bool live = false;  // acts 21, 129 and 174 find the partition
    FB_SECTOR_PARTITION livePartition;
    std::string locator;  // act 186's answer; empty leaves the record
    // The act with this code fails; 0 lets them all through.
    uint32_t failAct = 0;
    // Asked
    std::string openedPath;
    std::string password;
    uint32_t disk = 0;
    uint32_t partition = 0;
    // Starts at -1 so that a call passing 0 or 1 can be told from no call at all.
    int32_t usePartition = -1;
    int opens = 0;
    int releases = 0;
    // Every act in the order it was asked, failed ones included.
    std::vector<uint32_t> acts;
};
// The services are plain functions without access to the fixture, so they reach its state through
// this pointer. SetUp sets it and TearDown clears it.
FakeEngine* g_fake = nullptr;

// Writes a partition into a raw record at the offsets the storage reads from. Only these fields
// are touched; the rest keeps what the caller put there.
void FillRecord(uint8_t* r, const FB_SECTOR_PARTITION& p) {
    // Stores the low bytes first, whatever the host's byte order: 2048 is 0x800, so its first two
    // bytes become 00 and 08.
    auto put = [r](size_t off, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            r[off + i] = uint8_t(v >> (8 * i));
        }
    };
    put(PI::kOffSelf, p.handle, 8);
    put(PI::kOffDiskIndex, p.disk, 4);
    put(PI::kOffVolumeNumber, p.partition, 4);
    put(PI::kOffLinuxNumber, p.logical, 4);
    put(PI::kOffNewStart, p.startSector, 8);
    put(PI::kOffSectorSize, p.sectorSize, 4);
    put(PI::kOffDeviceCode, p.driveLetter, 2);
    put(PI::kOffSize, p.sectorCount, 8);
    // The primary state is a flag bit in an eight-byte field, not a field of its own.
    put(PI::kOffPartFlags, p.primary ? kPartFlagPrimary : 0, 8);
}

api::IDeviceRWBlock* FakeOpen(uint64_t* handle, uint64_t id, const char* path, const char* password,
                              uint32_t disk, uint32_t partition, int32_t usePartition) {
    (void)id;
    // Counted before the outcome is known, so an open that yields no device still counts as one.
    ++g_fake->opens;
    g_fake->openedPath = path;
    // A null password is stored as empty text, because a std::string cannot be built from null.
    g_fake->password = password != nullptr ? password : "";
    g_fake->disk = disk;
    g_fake->partition = partition;
    g_fake->usePartition = usePartition;
    *handle = g_fake->block != nullptr ? g_fake->handle : 0;
    return g_fake->block;
}

// Checks that the device and handle given back are the pair that was handed out; the count lets
// tests prove there was exactly one release.
void FakeRelease(api::IDeviceRWBlock* block, uint64_t handle) {
    EXPECT_EQ(block, g_fake->block);
    EXPECT_EQ(handle, g_fake->handle);
    ++g_fake->releases;
}

uint32_t FakeAct(uint32_t code, void* record, uint64_t length) {
    // Logged before the failure check, so a test also sees the act it made fail.
    g_fake->acts.push_back(code);
    if (code == g_fake->failAct) {
        return 0x10060;
    }
    auto* r = static_cast<uint8_t*>(record);
    switch (code) {
        case kActArchivePartitionInfo:
            EXPECT_EQ(length, kArcInfoRecordSize);
            // The request carries the handle from FakeOpen in its first eight bytes, and the
            // answer's partition record follows at its own offset.
            EXPECT_EQ(std::memcmp(r, &g_fake->handle, 8), 0) << "the archive handle comes first";
            FillRecord(r + kArcInfoPartitionOffset, g_fake->archived);
            return 0;
        case kActDiskByNumber:
            // Failing here ends the search for the live partition: the plain open test then sees
            // only two acts.
            if (!g_fake->live) {
                return 0x10060;
            }
            static_cast<_DISK_HANDLE_INFO*>(record)->diskHandle = 0xD15C;
            return 0;
        case kActFindPartition: {
            auto* find = static_cast<_PART_FIND_INFO*>(record);
            // This handle came from the disk act just before, which proves that the two lookups
            // are chained.
            EXPECT_EQ(find->diskHandle, 0xD15Cu);
            // The live partition is looked for by the archived start sector, so the flag for a
            // search by start must be set too.
            EXPECT_EQ(find->start, g_fake->archived.startSector);
            EXPECT_NE(find->findFlags & kFindByStart, 0u);
            find->partHandle = 0x9A27;
            return 0;
        }
        case kActPartitionInfo:
            EXPECT_EQ(length, kPartitionRecordSize);
            // Answers with the live partition, which may differ from the archived one in number,
            // size and name.
            FillRecord(r, g_fake->livePartition);
            return 0;
        case kActPartitionLocator: {
            EXPECT_EQ(length, kLocatorRecordSize);
            EXPECT_EQ(r[0], 1);
            // With no locator the act still succeeds but leaves the path as the caller had it;
            // that gives the empty root text in the cases below.
            if (!g_fake->locator.empty()) {
                std::memcpy(r + kLocatorPathOffset, g_fake->locator.c_str(),
                            g_fake->locator.size() + 1);
            }
            return 0;
        }
        default:
            // An act the fake does not know fails the test instead of passing as an ordinary
            // engine error.
            ADD_FAILURE() << "act " << code;
            return 0x10060;
    }
}

class SectorStorage : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &m_fake;
        FB_ENGINE_SERVICES services;
        services.getArcRWBlock = &FakeOpen;
        services.releaseArcRWBlock = &FakeRelease;
        services.act = &FakeAct;
        FBSetEngineServices(&services);
        // Any non-null device stands for the archive where nothing reads it.
        m_fake.block = reinterpret_cast<api::IDeviceRWBlock*>(&m_fake);
        // 129 is shown as disk 1 in the root text, the hard disks being counted from 128.
        m_fake.archived.disk = 129;
        m_fake.archived.partition = 2;
        m_fake.archived.logical = 2;
        m_fake.archived.primary = true;
        m_fake.archived.startSector = 2048;
        m_fake.archived.sectorSize = 512;
        // With 512-byte sectors this makes 20971520 bytes, the total size the tests expect.
        m_fake.archived.sectorCount = 40960;
        m_archive = m_dir / "part.vfi";
        // Only the file's existence matters, since the fake engine never parses it.
        Sh("echo sector > " + Quote(m_archive));
        ASSERT_EQ(CreatePropertyBag(&m_bag), 0u);
    }
    // Storages are local to the test bodies and are gone by now, so their releases have still
    // found the fake.
    void TearDown() override {
        FBSetEngineServices(nullptr);
        g_fake = nullptr;
    }

    // An empty path stands for the archive from SetUp, so this helper cannot pass an empty path
    // on. The storage is returned even if Open failed; callers must look at rc.
    CSmartPtr<CSectorArcStorage> Open(uint32_t* rc, const std::string& path = std::string()) {
        CSmartPtr<CSectorArcStorage> storage(new CSectorArcStorage());
        *rc = storage->Open(String(path.empty() ? m_archive : path), 0, 0, m_bag, nullptr, nullptr);
        return storage;
    }

    FakeEngine m_fake;
    TempDir m_dir;
    std::string m_archive;
    CSmartPtr<IPropertyBag> m_bag;
};

TEST(SectorRootText, FromTheArchivedPartition) {
    struct Case {
        uint32_t disk, partition, logical;
        bool primary;
        uint16_t letter;
        const char* expected;
    };
    // 128 is taken off a disk number of 129 but not off 0 or 1. A logical number of 5 becomes
    // partlog1, since those below the primaries start at 5. Only the low byte of the letter
    // counts: 0x103 and 3 both give "C:", while 0x100 has a low byte of 0 and falls back to the
    // volume path.
    const Case cases[] = {
        {129, 2, 2, true, 0, "voz://disk1.part2.partlog2.primaryyes"},
        {129, 2, 5, false, 0, "voz://disk1.part2.partlog1.primaryno"},
        {0, 1, 1, true, 0, "voz://disk0.part1.partlog1.primaryyes"},
        {129, 2, 2, true, 0x103, "C:"},
        {129, 2, 2, true, 3, "C:"},
        {1, 3, 3, true, 0x100, "voz://disk1.part3.partlog3.primaryyes"},
    };
    for (const Case& c : cases) {
        FB_SECTOR_PARTITION p;
        p.disk = c.disk;
        p.partition = c.partition;
        p.logical = c.logical;
        p.primary = c.primary;
        p.driveLetter = c.letter;
        EXPECT_EQ(CSectorArcStorage::RootTextOf(p), c.expected) << c.disk << " " << c.letter;
    }
}

TEST_F(SectorStorage, OpensWithTheArchivedPartitionsNameAndSize) {
    uint32_t rc = 1;
    CSmartPtr<CSectorArcStorage> storage = Open(&rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(storage->IsOpen());
    EXPECT_EQ(storage->GetRootText(), "voz://disk1.part2.partlog2.primaryyes");
    EXPECT_EQ(m_fake.openedPath, m_archive);
    // An archive in an ordinary file is not opened through a partition, so the engine is told 0.
    EXPECT_EQ(m_fake.usePartition, 0);
    // The storage writes the size into the caller's bag during Open: 512 * 40960 = 20971520 bytes.
    EXPECT_EQ(m_bag->ReadUInt64(FB_PROPERTY_TOTAL_SIZE), 512ull * 40960);
    // The live disks were asked, and answered nothing.
    EXPECT_EQ(m_fake.acts, (std::vector<uint32_t>{kActArchivePartitionInfo, kActDiskByNumber}));

    // A marker that is never followed; the call must replace it with null even though there is
    // nothing to list.
    IFileSystemEnum* listing = reinterpret_cast<IFileSystemEnum*>(0x1);
    EXPECT_EQ(storage->GetLogicalEnum(String("/"), &listing), kFbNoEnumeration);
    EXPECT_EQ(listing, nullptr);
    // The empty path is refused as an argument, ahead of the general answer that there is no
    // enumeration.
    EXPECT_EQ(storage->GetLogicalEnum(String(), &listing), api::kFbInvalidArg);
    EXPECT_EQ(storage->GetStringListEnum({String("/")}, 1, &listing), kFbNoEnumeration);
    EXPECT_EQ(storage->ChangeRoot(String("/x/")), api::kFbNotSupported);
    EXPECT_EQ(storage->CopyFileToStorage(nullptr, nullptr, 0), api::kFbNotSupported);
    EXPECT_EQ(storage->AddMetaInfo(nullptr, false, 0), api::kFbNotSupported);
    uint64_t id = 0;
    EXPECT_EQ(storage->GetUniqueID(&id), api::kFbNotSupported);
    CSmartPtr<IVolumeInfoCache> cache;
    EXPECT_EQ(cache.QueryFrom(static_cast<IStorage*>(storage.get()), IID_IVolumeInfoCache),
              api::kFbNotSupported);

    EXPECT_EQ(storage->Close(), 0u);
    EXPECT_EQ(m_fake.releases, 1);
    EXPECT_FALSE(storage->IsOpen());
    // Closing again succeeds without a second release, and so does destroying the closed storage.
    EXPECT_EQ(storage->Close(), 0u);
    storage.Reset();
    EXPECT_EQ(m_fake.releases, 1) << "given back once";
}

TEST_F(SectorStorage, RootTextAndSizeByWhatTheEngineKnows) {
    struct Case {
        const char* name;
        uint16_t letter;
        uint64_t handle;
        std::string locator;
        bool live;
        bool constrained;
        const char* root;
        uint64_t total;
    };
    // The order of choice shows here. A drive letter wins over a handle; a handle leads to the
    // locator, whose silence gives an empty text; without a handle the live partition is used, or
    // else the archived one. Live disk 128 with logical 5 gives disk0 and partlog1, with 4096 *
    // 100 = 409600 bytes. With constraints the working-set size of 777 replaces the partition's
    // size.
    const Case cases[] = {
        {"drive letter", 0x103, 7, "", false, false, "C:", 512ull * 40960},
        {"a handle and no locator answer", 0, 7, "", false, false, "", 512ull * 40960},
        {"a handle and a locator", 0, 7, "voz://disk0.part4.partlog4.primaryyes", false, false,
         "voz://disk0.part4.partlog4.primaryyes", 512ull * 40960},
        {"the live partition wins", 0, 0, "", true, false, "voz://disk0.part3.partlog1.primaryno",
         4096ull * 100},
        {"constraints: the working-set size", 0, 0, "", false, true,
         "voz://disk1.part2.partlog2.primaryyes", 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake lives through all the cases, so each one sets every field it could have
        // inherited from the one before.
        m_fake.archived.driveLetter = c.letter;
        m_fake.archived.handle = c.handle;
        m_fake.locator = c.locator;
        m_fake.live = c.live;
        m_fake.livePartition = FB_SECTOR_PARTITION{};
        m_fake.livePartition.disk = 128;
        m_fake.livePartition.partition = 3;
        m_fake.livePartition.logical = 5;
        m_fake.livePartition.sectorSize = 4096;
        m_fake.livePartition.sectorCount = 100;
        // A new bag per case, so that neither the constraints nor a total size written earlier
        // carries over.
        ASSERT_EQ(CreatePropertyBag(&m_bag), 0u);
        if (c.constrained) {
            m_bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{String("/a/")}));
            m_bag->Write(FB_PROPERTY_WORKINGSET_SIZE, Variant(777ull));
        }
        uint32_t rc = 1;
        CSmartPtr<CSectorArcStorage> storage = Open(&rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(storage->GetRootText(), c.root);
        EXPECT_EQ(m_bag->ReadUInt64(FB_PROPERTY_TOTAL_SIZE), c.total);
    }
}

TEST_F(SectorStorage, FailuresCloseItAndGiveTheArchiveBack) {
    struct Case {
        const char* name;
        std::string path;  // empty: the archive made in SetUp
        bool noBlock;
        uint32_t failAct;
        uint32_t expected;
        int opens;
        int releases;
    };
    // A path that is refused never reaches the engine, so it has no opens. A missing device leaves
    // nothing to release, while a failure after the device was obtained needs exactly one release.
    const Case cases[] = {
        {"a folder path", m_dir.path() + "/", false, 0, api::kFbInvalidArg, 0, 0},
        {"an empty path", "", false, 0, 0, 1, 0},
        {"no such archive", m_dir / "none.vfi", false, 0, api::kFbNotFound, 0, 0},
        {"no block device", "", true, 0, api::kFbCannotOpenFile, 1, 0},
        {"no archive information", "", false, kActArchivePartitionInfo, api::kFbCannotOpenFile, 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.opens = 0;
        m_fake.releases = 0;
        m_fake.failAct = c.failAct;
        // Kept because one case removes the device and the following cases need it again.
        api::IDeviceRWBlock* saved = m_fake.block;
        if (c.noBlock) {
            m_fake.block = nullptr;
        }
        CSmartPtr<CSectorArcStorage> storage(new CSectorArcStorage());
        // Told by its name, because an empty path in the table otherwise means the archive from
        // SetUp.
        const bool emptyPath = std::string(c.name) == "an empty path";
        const uint32_t rc =
            storage->Open(emptyPath ? String() : String(c.path.empty() ? m_archive : c.path), 0, 0,
                          m_bag, nullptr, nullptr);
        if (emptyPath) {
            EXPECT_EQ(rc, api::kFbInvalidArg);
            EXPECT_EQ(m_fake.opens, 0);
        } else {
            EXPECT_EQ(rc, c.expected);
            EXPECT_EQ(m_fake.opens, c.opens);
        }
        EXPECT_FALSE(storage->IsOpen());
        EXPECT_EQ(m_fake.releases, c.releases);
        CSmartPtr<IFileSystemObject> object;
        // A storage whose Open failed must refuse binds with an error and not reach for a device.
        EXPECT_EQ(storage->BindToFSObject(String("/x"), &object), api::kFbCannotOpenFile);
        storage.Reset();
        // The destructor runs on a storage that already cleaned up after its failed Open, so the
        // count must not move.
        EXPECT_EQ(m_fake.releases, c.releases) << "nothing given back twice";
        m_fake.block = saved;
    }
}

TEST_F(SectorStorage, AMovedArchiveIsFoundInTheRelocationFolder) {
    // The archive was made in a folder now gone; the relocation folder names
    // where its backup now lies, and the archive lies beside that folder.
    Sh("mkdir -p " + Quote(m_dir / "moved/task/FL1") + " && mv " + Quote(m_archive) + " " +
       Quote(m_dir / "moved/part.vfi"));
    // The folder holding this index is moved/task/FL1. The archive is looked for beside the task
    // folder, two levels above that index's folder, under the file name of the old path:
    // moved/part.vfi.
    m_bag->Write(FB_PROPERTY_RELOCATED_PATH, Variant(String(m_dir / "moved/task/FL1/archive.vfi")));
    uint32_t rc = 1;
    // The folder "old" was never made, so only the relocation path can lead to the archive.
    CSmartPtr<CSectorArcStorage> storage = Open(&rc, m_dir / "old/part.vfi");
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(m_fake.openedPath, m_dir / "moved/part.vfi");
}

// An archive kept inside a partition of the engine: the engine opens it by
// its path inside that partition, with the partition's disk and number.
api::IDeviceRWBlock* g_volumeBlock = nullptr;
// Serves the same device whatever volume is asked for; the test checks the disk and partition
// through the fake engine instead.
api::IDeviceRWBlock* VolumeSource(const String&, uint32_t, bool, bool) {
    return g_volumeBlock;
}
// Nothing to free: the device is a local variable of the test.
void VolumeRelease(api::IDeviceRWBlock*) {}

TEST_F(SectorStorage, AnArchiveInsideAPartitionIsOpenedThere) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp");
    const std::string image = m_dir / "holder.img";
    // The archive is copied into the root of an NTFS image, which plays the partition that holds
    // it.
    Sh("truncate -s 16M " + Quote(image) + " && mkntfs -q -F -f " + Quote(image) +
       " 2>/dev/null && ntfscp -f " + Quote(image) + " " + Quote(m_archive) +
       " part.vfi >/dev/null");
    ImageDevice device(image, 0);
    g_volumeBlock = &device;
    g_RWBlockCache.SetSource(&VolumeSource, &VolumeRelease);
    {
        uint32_t rc = 1;
        CSmartPtr<CSectorArcStorage> storage =
            Open(&rc, "voz://disk3.part4.partlog4.primaryyes/part.vfi");
        EXPECT_EQ(rc, 0u);
        // The volume path is split: its prefix supplies disk 3 and partition 4, and the rest
        // becomes the path inside the partition.
        EXPECT_EQ(m_fake.openedPath, "/part.vfi");
        EXPECT_EQ(m_fake.disk, 3u);
        EXPECT_EQ(m_fake.partition, 4u);
        EXPECT_EQ(m_fake.usePartition, 1);
        m_fake.opens = 0;
        storage = Open(&rc, "voz://disk3.part4.partlog4.primaryyes/none.vfi");
        EXPECT_EQ(rc, api::kFbNotFound);
        // The file is looked up inside the volume first, so the engine is not asked to open a
        // missing archive.
        EXPECT_EQ(m_fake.opens, 0);
    }
    // The cache refers to the local device, so it is emptied before the test ends and while its
    // release function is still set. The storage went out of scope before that.
    g_RWBlockCache._ClearCache();
    g_RWBlockCache.SetSource(nullptr, nullptr);
    g_volumeBlock = nullptr;
}

// An ntfs-3g image with two files in its root, served as the archive's
// partition.
TEST_F(SectorStorage, BindsReadTheArchivedPartition) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsls");
    const std::string image = m_dir / "ntfs.img";
    Sh("truncate -s 16M " + Quote(image) + " && mkntfs -q -F -f " + Quote(image));
    // 70000 bytes do not fit the 8192-byte buffer used below, so reading the file takes at least
    // nine calls.
    Sh("head -c 70000 /dev/urandom > " + Quote(m_dir / "data.bin") + " && echo hello > " +
       Quote(m_dir / "hello.txt"));
    Sh("ntfscp -f " + Quote(image) + " " + Quote(m_dir / "data.bin") + " data.bin >/dev/null");
    Sh("ntfscp -f " + Quote(image) + " " + Quote(m_dir / "hello.txt") + " hello.txt >/dev/null");
    // Makes sure the image really holds the file, so that a later bind failure points to the
    // storage.
    ASSERT_NE(ShOut("ntfsls " + Quote(image)).find("data.bin"), std::string::npos);
    ImageDevice device(image, 0);
    // Replaces the dummy pointer from SetUp, because binds do read from the device.
    m_fake.block = &device;

    struct Root {
        const char* name;
        uint64_t handle;
        const char* root;
    };
    // Handle 7 with no locator gives an empty root text, handle 0 the volume path. The same short
    // paths must bind in both cases.
    const Root roots[] = {{"empty root text", 7, ""},
                          {"volume-path root text", 0, "voz://disk1.part2.partlog2.primaryyes"}};
    for (const Root& r : roots) {
        SCOPED_TRACE(r.name);
        m_fake.archived.handle = r.handle;
        uint32_t rc = 1;
        CSmartPtr<CSectorArcStorage> storage = Open(&rc);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(storage->GetRootText(), r.root);

        CSmartPtr<IFileSystemObject> object;
        ASSERT_EQ(storage->BindToFSObject(String("/data.bin"), &object), 0u);
        CSmartPtr<IFile> file;
        ASSERT_EQ(file.QueryFrom(object.get(), IID_IFile), 0u);
        ASSERT_EQ(file->Open(kAccessRead, 0), 0u);
        std::string read;
        // length goes in as the buffer size and comes out as the bytes read. Zero bytes end the
        // loop; a nonzero code that comes with bytes ends it only after they have been added.
        for (;;) {
            char buffer[8192];
            uint32_t length = sizeof buffer;
            const uint32_t got = file->Read(buffer, &length, kCurrentPosition);
            if (length == 0) {
                break;
            }
            read.append(buffer, length);
            if (got != 0) {
                break;
            }
        }
        file->Close();
        EXPECT_EQ(read, plat::testing::ReadFile(m_dir / "data.bin"));

        ASSERT_EQ(storage->BindToFSObject(String("/"), &object), 0u);
        CSmartPtr<IDirectory> root;
        EXPECT_EQ(root.QueryFrom(object.get(), IID_IDirectory), 0u);
        ASSERT_EQ(storage->GetRoot(&root), 0u);
        CSmartPtr<IFileSystemEnum> listing;
        ASSERT_EQ(root->NewEnum(kEnumNoMasks, &listing), 0u);
        std::vector<std::string> names;
        // Any nonzero result from GetNext ends the listing.
        for (;;) {
            CSmartPtr<IFileSystemObject> child;
            if (listing->GetNext(&child) != 0) {
                break;
            }
            names.push_back(FBPathGetLastComponent(child->GetPath()));
        }
        EXPECT_NE(std::find(names.begin(), names.end(), "hello.txt"), names.end());

        // object still holds the root from the bind above, so finding it empty shows that a failed
        // bind clears the out-pointer.
        EXPECT_NE(storage->BindToFSObject(String("/missing.txt"), &object), 0u);
        EXPECT_FALSE(object);
        EXPECT_EQ(storage->BindToFSObject(String(), &object), api::kFbInvalidArg);
        EXPECT_EQ(storage->BindToFSObject(String("/x"), nullptr), api::kFbInvalidPointer);
    }
    // The image device is destroyed when the test returns but the fake lives on, so the dummy
    // pointer is put back.
    m_fake.block = reinterpret_cast<api::IDeviceRWBlock*>(&m_fake);
}

}  // namespace
