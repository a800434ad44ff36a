// A sector archive (the image of one partition) read as a storage: its
// partition's files are bound through the volume objects over the archive's
// block device. Reading only.
#pragma once

#include <cstdint>

#include "fb/fb_storage.h"

namespace api {
class IDeviceRWBlock;
}

namespace FB {

// Act codes the storage runs through the engine services.
inline constexpr uint32_t kActArchivePartitionInfo = 306;
inline constexpr uint32_t kActDiskByNumber = 21;
inline constexpr uint32_t kActFindPartition = 129;
inline constexpr uint32_t kActPartitionInfo = 174;
inline constexpr uint32_t kActPartitionLocator = 186;

// Record sizes and the fields read from them.
inline constexpr uint32_t kArcInfoRecordSize = 4370;
inline constexpr uint32_t kArcInfoPartitionOffset = 44;
inline constexpr uint32_t kPartitionRecordSize = 2625;
inline constexpr uint32_t kLocatorRecordSize = 1843;
inline constexpr uint32_t kLocatorPathOffset = 165;
inline constexpr uint32_t kLocatorPathSize = 1024;
inline constexpr uint32_t kPartFindRecordSize = 44;
inline constexpr uint32_t kDiskRecordSize = 12;

// What the storage takes from a partition information record.
struct FB_SECTOR_PARTITION {
    uint64_t handle = 0;
    uint32_t disk = 0;
    uint32_t partition = 0;
    uint32_t logical = 0;
    uint64_t startSector = 0;
    uint32_t sectorSize = 0;
    uint16_t driveLetter = 0;
    uint64_t sectorCount = 0;
    bool primary = false;
};

// Reads the fields above from a partition information record of
// kPartitionRecordSize bytes.
FB_SECTOR_PARTITION FBReadPartitionRecord(const uint8_t* record);

class CSectorArcStorage : public CMetaStorage {
public:
    FB_BEGIN_INTERFACE_MAP(CSectorArcStorage)
    FB_INTERFACE_ENTRY(IStorage)
    FB_END_INTERFACE_MAP()

    CSectorArcStorage();
    ~CSectorArcStorage() override;

    // `path` names the archive file.
    uint32_t Open(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag, IFIMap* map,
                  IFIMap** outMap) override;
    uint32_t Close() override;
    uint32_t ChangeRoot(const String& path) override;
    uint32_t GetRoot(IDirectory** out) override;
    uint32_t GetLogicalEnum(const String& path, IFileSystemEnum** out) override;
    uint32_t GetStringListEnum(const StringList& paths, uint32_t flags,
                               IFileSystemEnum** out) override;
    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override;
    uint32_t BindToLogicalFSObject(const String& path, IFileSystemObject** out) override;
    uint32_t CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                               uint32_t flags) override;
    uint32_t GetUniqueID(uint64_t* out) override;
    uint32_t AddMetaInfo(const FILE_INFO* info, bool hide, uint32_t value) override;

    // The name the archived partition's files are addressed under: "C:",
    // "voz://diskD.partP.partlogL.primaryyes|no", or empty.
    const String& GetRootText() const { return m_rootText; }
    uint64_t GetArchiveHandle() const { return m_archive; }
    api::IDeviceRWBlock* GetBlock() const { return m_block; }

    // The root text of a partition without a locator from the engine
    // (drive letter, else the volume path).
    static String RootTextOf(const FB_SECTOR_PARTITION& partition);

private:
    uint32_t openArchive(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag);
    void closeArchive();

    uint64_t m_archive = 0;
    api::IDeviceRWBlock* m_block = nullptr;
    String m_rootText;
};

}  // namespace FB
