// The ext2/3/4 volume object that works through libext2fs: it serves the
// shrink codes of the own driver, and offers the framework's volume,
// directory and file operations over the library so that it works as a full
// driver.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>

#include "vozd/src/ext2fs/ext_icache.h"
#include "vozd/src/ext2fs/ext_io.h"
#include "vozd/src/fs_object.h"

namespace VOZD::ExtFS {

class CExtDir;

// Control codes of this volume object.
enum ExtIoctl : uint64_t {
    kIoctlFsType = 1,
    kIoctlVolumeBitmap = 10,
    kIoctlBytesPerVolume = 12,
    kIoctlBlockToOffset = 13,
    kIoctlOffsetToBlock = 14,
    kIoctlGetDirty = 16,
    kIoctlSetDirty = 17,
    kIoctlClearDirty = 18,
    kIoctlVolumeInfo = 21,
    kIoctlQueryExtend = 29,
    kIoctlExtend = 30,
    kIoctlQueryShrink = 33,
    kIoctlShrink = 34,
    kIoctlBadBlocks = 40,
    kIoctlRetrievalPointers = 51,
    kIoctlObjectSizes = 89,
};

// The file-system type bit of ext2/3/4.
inline constexpr uint64_t kExtTypeBit = 64;

// One remembered name: where an inode was last found.
struct LookupInfo {
    LookupInfo* next;
    uint64_t ino;
    uint64_t dirId;
    CExtDir* dir;  // null once that directory is closed
    char name[1];  // NUL-terminated, allocated to its length
};

class CExtFileSystem : public CFileSystem {
public:
    static constexpr uint32_t kMaxLookups = 1024;

    CExtFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                   api::IBaseLog* log);

    void Destroy() override;
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result ReInit(uint64_t flags, uint64_t* status) override;
    Result Flush(bool flag) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    const char* GetFsName() const override;

    // Writes what is open and the library volume, then frees the volume.
    // The first failure is returned: a lost write-back is never silent.
    Result Close();

    Result OpenRoot();
    // Seconds since 1970 from the time source, also stored as the
    // volume's current time.
    uint32_t CurrentTime();
    static uint32_t CurrentTime(api::ITime* time);
    static uint64_t TimeUnixToVOZD(uint32_t seconds);
    static uint32_t TimeVOZDToUnix(uint64_t time);

    Result GetObjectInfo(uint64_t ino, FileInfo* info, uint8_t kind, const void* name,
                         uint32_t length);
    Result SetObjectInfo(uint64_t ino, const FileInfo* info, uint32_t which);

    void SaveLookupInfo(uint64_t ino, CExtDir* dir, const char* name, uint32_t length);
    // True when the newest record of `ino` names a live directory.
    bool GetLookupInfo(uint64_t ino, const LookupInfo** out) const;
    void LookupInfoCloseDir(uint64_t dirId);
    uint32_t LookupCount() const;

    Result ListEa(uint64_t ino, void* buffer, uint32_t size, uint32_t* needed);
    Result GetEa(uint64_t ino, const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* valueLength);

    // The library volume; null before Init and after a resize closed it.
    ext2_filsys Volume() const { return m_fs; }
    bool ReadOnly() const { return m_pDevice == nullptr || m_pDevice->IsReadOnly(); }
    uint32_t BlockSize() const { return m_fs != nullptr ? m_fs->blocksize : 0; }
    // The umask applied to new objects.
    uint16_t Umask() const { return m_umask; }
    // Stores the volume's current time, as every change does first.
    void Touch() { CurrentTime(); }
    // Before the first change: the volume is marked not clean on disk until
    // a close that wrote everything marks it clean again.
    Result BeginWrite();
    // A change failed half-way: the volume stays marked not clean.
    void NoteFailure() { m_failed = true; }

    // The resizer's handlers and the last block in use; they work on the
    // request fields below.
    Result GetLastUsedBlock(uint32_t* count);
    Result OnQueryFsShrink();
    Result OnFsShrink();
    Result OnQueryFsExtend();
    Result OnFsExtend();

protected:
    ~CExtFileSystem() override;

    // Writes everything changed since BeginWrite and marks the volume clean
    // again when it was and nothing failed.
    errcode_t FinishWrites();
    Result OnVolumeBitmap();
    Result OnBadBlocks();
    Result OnRetrievalPointers();
    Result OnObjectSizes();
    Result OnVolumeInformation();
    Result OnSetDirty(bool dirty);
    Result OpenInDir(CExtDir* dir, uint64_t ino, const char* name, uint32_t length,
                     CFSObject** out);

    ext2_filsys m_fs = nullptr;
    LookupInfo* m_lookups = nullptr;
    uint16_t m_umask = 022;
    bool m_writing = false;
    bool m_wasValid = false;
    bool m_failed = false;

    // The control code being served.
    const void* m_in = nullptr;
    size_t m_inLength = 0;
    void* m_out = nullptr;
    size_t m_outLength = 0;
    size_t* m_returned = nullptr;
    CFSObject* m_object = nullptr;
};

// A new volume object, null when memory runs out.
CFileSystem* CreateFsExt(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                         api::IBaseLog* log);

// Reads the superblock of `device` through the channel and says whether
// the library can work on the volume: 0, kErrInconsistent (not ext, bad
// geometry), kErrNotRecognised (features the library lacks, journal device)
// or kErrJournalNotEmpty (needs recovery or not clean).
Result ExtfsInfo(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, api::IBaseLog* log,
                 uint32_t flag);

}  // namespace VOZD::ExtFS
