// Image read/write blocks of virtual drives: a local image file opened or
// created through the image manager. Host disks of a virtualisation server
// cannot be opened by this engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"

class CModelRoot;

// Image kinds of _VIRTUAL_DRIVE_BASIC_INFO.
inline constexpr uint32_t kVdPartial = 1;
inline constexpr uint32_t kVdFlat = 2;
inline constexpr uint32_t kVdVmdk = 3;
inline constexpr uint32_t kVdVhd = 4;
inline constexpr uint32_t kVdHdd = 5;
inline constexpr uint32_t kVdVdi = 6;
inline constexpr uint32_t kVdVvhd = 7;
inline constexpr uint32_t kVdVhdx = 8;

// A block that holds only a sector archive.
inline constexpr uint32_t kVdSectorArchive = 0x21;

// Open-mode bits the image blocks understand; the others pass unread.
inline constexpr uint32_t kVdOpenReadOnly = 0x1;
inline constexpr uint32_t kVdOpenAsFlat = 0x2;
inline constexpr uint32_t kVdOpenNoArchive = 0x8;

// Container types, the image manager's format code of each and its name.
struct VdVendor {
    uint32_t type;
    uint32_t format;
    const char* name;
};
inline constexpr size_t kVdVendorCount = 8;
extern const VdVendor g_Vendors[kVdVendorCount];

// An opened image. Results are engine codes; offsets and lengths bytes.
class ImageRWBlock {
public:
    virtual uint64_t GetNumberOfBytes() = 0;
    virtual uint32_t GetSectorSize() = 0;
    virtual bool IsReadOnly() = 0;
    virtual uint32_t ReadBytes(uint64_t offset, void* buffer, size_t length) = 0;
    virtual uint32_t WriteBytes(uint64_t offset, const void* buffer, size_t length) = 0;
    // Code 513 answers the 160-byte disk information.
    virtual uint32_t IoControl(uint32_t code, const void* in, size_t inLength, void* out,
                               size_t outLength, size_t* returned) = 0;
    // Closes the image; its files go when SetDelete was called.
    virtual void Destroy() = 0;
    // 1 for a local image file.
    virtual uint32_t GetType() = 0;
    virtual uint32_t Commit() = 0;
    virtual void GetInfo(_VIRTUAL_DRIVE_BASIC_INFO* info) = 0;
    // Type 1 with the image's file info and zeros after it.
    virtual void GetLocator(_VIRTUAL_DRIVE_LOCATOR* locator, bool keepSecrets) = 0;
    virtual bool CompareLocator(CModelRoot* manager, const _VIRTUAL_DRIVE_LOCATOR* locator) = 0;
    // Bytes of one allocation block; 0 without an allocation map.
    virtual uint32_t GetAllocationBlockSize() = 0;
    virtual uint32_t QueryAllocatedBlocks(uint64_t first, uint64_t count, uint64_t* run,
                                          bool* allocated) = 0;
    virtual uint32_t Check(void* log) = 0;
    virtual uint64_t GetTotalFileSize() = 0;
    virtual uint32_t SetDelete() = 0;
    virtual uint32_t GetNumberOfParentPaths() = 0;
    virtual const char* GetParentPath(uint32_t index) = 0;
    // The recorded parent path into a buffer of `size` bytes (terminated
    // only when shorter), backslashes as slashes; the full length, 0 for
    // none.
    size_t GetParentPath(uint32_t index, char* buffer, size_t size);
    virtual uint32_t SetParentPath(const char* path) = 0;
    // The open flags the block was made with.
    virtual uint32_t GetFlags() { return 0; }
    // Files of the image (with a ".ref"/".meta" pair when its parent is a
    // sector archive); 0 while pending.
    virtual uint32_t GetNumberOfFiles() { return 0; }
    // The time stamp of the image's first file; 0 while pending.
    virtual uint64_t GetTimeMark() { return 0; }
    // The 257-byte password field into a buffer of more than 256 bytes
    // (else 0x1101A), the rest zeroed.
    virtual uint32_t GetPassword(char* buffer, size_t size) {
        return buffer != nullptr && size > 256 ? 0 : 0x1101A;
    }
    virtual void SetReadWriteMode(bool readOnly) { (void)readOnly; }
    // Writes back what the image holds and closes its files, the first
    // failure the result; Destroy then frees the block.
    virtual uint32_t Close() { return 0; }

protected:
    ~ImageRWBlock() = default;
};

// Opens the image a file info names. A file on a partition of the model,
// and an image of a format the image manager does not read, give 0x100A4.
uint32_t OpenLocalRWBlock(const _STUB_FILE_INFO* file, uint32_t openMode, uint32_t chainLevels,
                          const char* password, size_t passwordLength, ImageRWBlock** out);
// Not supported here: 0x100A4.
uint32_t OpenEsxRWBlock(const void* esx, uint32_t openMode, ImageRWBlock** out);
// A new image of the format of `info`, made at once unless planning is
// on: then it reads zeros with a fresh disk signature in sector 0 until
// Commit makes its file; a file that
// exists already is never overwritten. Writes before Commit are refused
// (0x1005A) unless the engine is planning in virtual mode, where they are
// dropped.
uint32_t CreateLocalRWBlock(const _STUB_FILE_INFO* file, uint64_t sectors, uint32_t sectorSize,
                            const _VIRTUAL_DRIVE_BASIC_INFO* info, const char* password,
                            size_t passwordLength, ImageRWBlock** out);
// Whether new images stay pending until Commit (the engine planning in
// virtual mode) or are made at once (off, the default).
void SetLocalImagePlanning(bool on);
bool GetLocalImagePlanning();

// A pending differencing image over the image or sector archive `parent`
// names; `flags` is the number of parent levels to open (0 all). The file
// is made by Commit.
uint32_t CreateLocalRWBlockDiff(const _STUB_FILE_INFO* file, const _STUB_FILE_INFO* parent,
                                uint32_t flags, const char* password, size_t passwordLength,
                                ImageRWBlock** out);
// Smallest and largest sector count of an image kind; 0x100A4 for a kind
// that cannot be made.
uint32_t GetLocalRWBlockLimits(uint32_t format, uint64_t* minimum, uint64_t* maximum);
uint32_t GetLocalRWBlockSectorSize(const _VIRTUAL_DRIVE_BASIC_INFO* info);
// The image capacity (sectors) that holds partitions of `total` sectors,
// `logicalTotal` of them in `logicals` logical ones, and the extended
// partition's size.
uint32_t GetLocalRWBlockCapacity(const _VIRTUAL_DRIVE_BASIC_INFO* info, uint64_t total,
                                 uint64_t logicalTotal, uint32_t primaries, uint32_t logicals,
                                 uint64_t* capacity, uint64_t* extended);
