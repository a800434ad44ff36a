// Storages of the file-level backup: the interface every storage offers,
// the base they share (open state, buffers of the copy routine, run totals,
// volume cache, folders waiting for their descendants) and the meta storage
// over the live file systems, with its block-device cache and path-list
// enumeration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fb/fb_fsobject.h"
#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace api {
class IDeviceRWBlock;
}
namespace VOZD {
class CVOZD;
}

namespace FB {

class IPropertyBag;
class IFIMap;
class CLogEnum;
class IProgressSink;
class CBackupHeader;
class CBlockCodec;

// The English texts of messages 2735 and 2736, used when the catalogue
// gives none, and whose conversions a translation must keep.
inline constexpr const char kProcessedText[] = "%s has been processed successfully";
inline constexpr const char kNotRestoredText[] = "%s has not been restored ever";

// Enumerations a storage does not offer (the code has no text of its own).
inline constexpr uint32_t kFbNoEnumeration = 0x201029;

class IStorage : public IBaseInterface {
public:
    // Opens (mode, share value, task bag); a given map replaces the root map;
    // `outMap` (may be null) receives the storage's map where it makes one.
    virtual uint32_t Open(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag,
                          IFIMap* map, IFIMap** outMap) = 0;
    virtual uint32_t Close() = 0;
    virtual uint32_t ChangeRoot(const String& path) = 0;
    virtual uint32_t GetRoot(IDirectory** out) = 0;
    virtual uint32_t GetWorkingSetEnum(IFileSystemEnum** out) = 0;
    virtual uint32_t GetLogicalEnum(const String& path, IFileSystemEnum** out) = 0;
    virtual uint32_t GetStringListEnum(const StringList& paths, uint32_t flags,
                                       IFileSystemEnum** out) = 0;
    virtual uint32_t BindToFSObject(const String& path, IFileSystemObject** out) = 0;
    virtual uint32_t BindToLogicalFSObject(const String& path, IFileSystemObject** out) = 0;
    // Copies one object into this storage (a backup) or out of a backup into
    // it (a restore); `flags` are the kCopy* bits of fb_copy.h.
    virtual uint32_t CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                                       uint32_t flags) = 0;
    virtual uint32_t GetUniqueID(uint64_t* out) = 0;
    // Registers the record's path in the index; `value` is the result code the
    // entry carries (0: the entry has a usable record).
    virtual uint32_t AddMetaInfo(const FILE_INFO* info, bool hide, uint32_t value) = 0;
    // Adds the data sizes below `path` to `*total`.
    virtual uint32_t GetItemSize(const String& path, ICancel* cancel, uint64_t* total) = 0;
    virtual uint32_t GetFileInfo(FILE_INFO* info) = 0;
};

class IVolumeInfoCache : public IBaseInterface {
public:
    virtual uint32_t GetVolCacheEntry(VOLUME_INFO* info) = 0;
    virtual uint32_t AddVolCacheEntry(const VOLUME_INFO* info) = 0;
};

// The base of every storage. Never made on its own.
class CGenericStorage : public CFBBaseObject, public IStorage, public IVolumeInfoCache {
public:
    static constexpr uint32_t kBlockSize = 61152;  // plain bytes of one data block
    static constexpr uint32_t kWorkSize = 61230;   // block header plus stored bytes
    static constexpr uint32_t kDirectCopySize = 0x80000;

    FB_BEGIN_INTERFACE_MAP(CGenericStorage)
    FB_END_INTERFACE_MAP()

    CGenericStorage();
    ~CGenericStorage() override;

    // IStorage: only the open state is common.
    uint32_t Open(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag, IFIMap* map,
                  IFIMap** outMap) override;
    uint32_t Close() override;
    // A working-set enumerator over this storage with its bag and log
    // (CWorkingSetEnum).
    uint32_t GetWorkingSetEnum(IFileSystemEnum** out) override;

    // IVolumeInfoCache
    uint32_t GetVolCacheEntry(VOLUME_INFO* info) override;
    uint32_t AddVolCacheEntry(const VOLUME_INFO* info) override;

    // No hard-link support: clears `*out`, returns 0.
    uint32_t GetPrimaryLinkObject(uint64_t fileId, IFileSystemObject** out);
    // The folder of a path (an empty path gives 0 with a null out).
    uint32_t GetDirectoryByPath(const String& path, IDirectory** out);
    uint32_t GetBufferLength() const { return m_blockSize; }
    static void ClearFileInfo(FILE_INFO* info);

    // The operation log, set by the owner (a reference is taken).
    void SetLog(CLogEnum* log);
    CLogEnum* GetLog() const;
    IPropertyBag* GetBag() const;
    IFIMap* GetRootMap() const;
    CBackupHeader& Header() { return *m_header; }
    const CBackupHeader& Header() const { return *m_header; }
    const String& GetFolder() const { return m_folder; }
    const String& GetTargetRoot() const { return m_targetRoot; }
    bool IsOpen() const { return m_open != 0; }
    uint32_t GetMode() const { return m_mode; }
    uint32_t GetShare() const { return m_share; }
    int32_t GetCompressionLevel() const { return m_compressLevel; }

    // Totals of the run: stored bytes written, data bytes of the objects
    // handled (stored or not), and the total expected.
    uint64_t GetStoredTotal() const { return m_storedTotal; }
    uint64_t GetDataTotal() const { return m_dataTotal; }
    uint64_t GetExpectedTotal() const { return m_expectedTotal; }

    // Folders whose own information waits for their descendants.
    void AddPendingFolder(const String& targetPath, const FILE_INFO& info);
    // Counts down the pending entry of the parent of `targetPath`; applies and
    // drops the folder when it reaches 0 (that result is returned).
    uint32_t CountDownPendingParent(const String& targetPath);
    size_t PendingCount() const { return m_pending.size(); }

    // The copy routine (fb_copy.cpp): one object into or out of this storage;
    // the direction is the header's open-for-writing flag (set: backup).
    uint32_t protectedCopyFileToStorage(CBackupHeader& header, IFileSystemObject* source,
                                        IProgressSink* sink, uint32_t flags);
    uint32_t protectedCopyAltStreams(CBackupHeader& header, IFileSystemObject* source);
    // One block each; `*plain` 0 (with result 0) at the end of the data.
    uint32_t compressingCopy(IFile* source, IFile* target, uint32_t* plain, uint32_t* stored);
    uint32_t uncompressingCopy(IFile* source, IFile* target, uint32_t* plain);
    uint32_t directCopy(IFile* source, IFile* target, uint32_t* length);
    uint32_t compressingCopyACL(IFileSystemObject* source, IFile* target, uint32_t* stored);
    uint32_t uncompressingCopyACL(IFile* source, IFileSystemObject* target);
    // Compresses `plain` bytes of the block buffer into the work buffer with
    // its 4-byte header and the password's cipher; 0 on a zlib failure.
    uint32_t do_compression(uint32_t plain, uint32_t* stored);
    // Reads one block of `file` into the block buffer: `*plain` 0 at the end
    // of the data; kFbCorrupted or kFbCannotDecode for a damaged block.
    uint32_t uncompress_from_file(IFile* file, uint32_t* plain);
    // As uncompress_from_file, then copies the plain bytes into `buffer`
    // (which holds `length` bytes, at least the block size).
    uint32_t uncompressingRead(IFile* file, void* buffer, uint32_t length, uint32_t* out);
    const uint8_t* BlockBuffer() const { return m_blockBuffer.get(); }

protected:
    // The password of the data blocks (property 48), empty when none.
    String readBlockPassword();
    void allocBuffers();
    // The codec with this storage's level and the bag's password.
    CBlockCodec& codec();
    // Applies a completed folder's record (unless it is a volume root).
    uint32_t resetFileInfo(const FILE_INFO& info);

    struct VolumeEntry {
        uint32_t flags = 0;
        uint64_t reserved = 0;
        uint32_t maxPath = 0;
    };

    uint32_t m_mode = 0;
    uint32_t m_share = 0;
    CSmartPtr<IPropertyBag> m_bag;
    String m_targetRoot;
    String m_folder;
    String m_msgProcessed;    // "%s has been processed successfully"
    String m_msgNotRestored;  // "%s has not been restored ever"
    uint8_t m_open = 0;
    uint8_t m_noVolume = 0;
    uint64_t m_storedTotal = 0;
    uint64_t m_dataTotal = 0;
    uint64_t m_expectedTotal = 0;
    bool m_expectedRead = false;
    std::unique_ptr<uint8_t[]> m_blockBuffer;
    std::unique_ptr<uint8_t[]> m_directBuffer;
    std::unique_ptr<uint8_t[]> m_workBuffer;
    uint32_t m_blockSize = kBlockSize;
    uint32_t m_workSize = kWorkSize;
    int32_t m_streamCounter = 0;
    int32_t m_compressLevel = -1;
    CSmartPtr<CLogEnum> m_log;
    CSmartPtr<IFIMap> m_rootMap;
    std::unique_ptr<CBackupHeader> m_header;
    // Encodes and decodes the data blocks with the level and password.
    std::unique_ptr<CBlockCodec> m_codec;
    std::map<String, VolumeEntry> m_volCache;
    std::map<String, FILE_INFO> m_pending;
};

// The storage over the live file systems: the source of a backup and the
// target of a restore.
class CMetaStorage : public CGenericStorage {
public:
    FB_BEGIN_INTERFACE_MAP(CMetaStorage)
    FB_INTERFACE_ENTRY(IStorage)
    FB_INTERFACE_ENTRY(IVolumeInfoCache)
    FB_END_INTERFACE_MAP()

    CMetaStorage();
    ~CMetaStorage() override;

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
    uint32_t GetItemSize(const String& path, ICancel* cancel, uint64_t* total) override;
    uint32_t GetFileInfo(FILE_INFO* info) override;

    // The block device of a volume path (cached per process): kFbVolumeFailed
    // when none can be had.
    uint32_t GetRWBlockByPath(const String& volumePath, uint32_t kind, bool writable,
                              bool exclusive, api::IDeviceRWBlock** out);

    bool UsesVolumeLayer() const { return m_useVolumeLayer; }
    static uint32_t LiveCount();

protected:
    bool m_useVolumeLayer = true;
    bool m_forceVolumeLayer = false;
    bool m_positioning = true;
};

// Block devices of volumes and their mounted volumes, one per volume path,
// kept until the last storage of the process goes.
class CRWBlockCache {
public:
    // Where block devices come from; none until the volume layer registers
    // one, so that volume paths answer kFbVolumeFailed.
    using BlockSource = api::IDeviceRWBlock* (*)(const String& volumePath, uint32_t kind,
                                                 bool readOnly, bool exclusive);
    using BlockRelease = void (*)(api::IDeviceRWBlock* block);

    ~CRWBlockCache();

    // Caches the device (null allowed) with the volume mounted on it, unless
    // the path is cached already.
    void insert(const String& volumePath, api::IDeviceRWBlock* block);
    // True when the path is cached; `*block` gets its device (may be null).
    bool find(const String& volumePath, api::IDeviceRWBlock** block) const;
    void _ClearCache();
    size_t size() const { return m_map ? m_map->size() : 0; }
    // True when the volume of a cached path was mounted.
    bool mounted(const String& volumePath) const;

    void SetSource(BlockSource source, BlockRelease release);
    BlockSource Source() const { return m_source; }

private:
    struct Holder {
        api::IDeviceRWBlock* block = nullptr;
        VOZD::CVOZD* volume = nullptr;
    };
    std::unique_ptr<std::map<String, Holder>> m_map;
    BlockSource m_source = nullptr;
    BlockRelease m_release = nullptr;
};

extern CRWBlockCache g_RWBlockCache;

// The objects of a list of paths, bound through a storage.
class CStrListEnumImpl : public CFBBaseObject, public IFileSystemEnum {
public:
    FB_BEGIN_INTERFACE_MAP(CStrListEnumImpl)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    CStrListEnumImpl(IStorage* storage, const StringList& paths, uint32_t flags);
    ~CStrListEnumImpl() override;

    uint32_t Reset() override;
    uint32_t GetNext(IFileSystemObject** out) override;
    uint32_t Exclude(const String& path) override;

private:
    uint32_t m_flags;
    CSmartPtr<IStorage> m_storage;
    StringList m_paths;
    size_t m_cursor = 0;
};

}  // namespace FB
