// The image manager: virtual disk images of every format behind one disk
// interface. The caller owns an opened or created image until its Close(),
// which also closes its parent images.
//
// Opening picks the format by the file name's extension, then by probing
// the formats in table order (flat is never probed: it opens only with
// kOpenFlat). A file no format takes gives kErrNotImplemented; creating a
// format whose class is not in this build gives kErrNotSupported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace api {
class ICompressFactory;
class ICryptFactory;
}  // namespace api

namespace imagemgm {

using api::Result;

// Format codes; a mask is their OR.
enum ImageFormat : uint32_t {
    kFormatFlat = 0x2,
    kFormatVmdk = 0x4,
    kFormatVhd = 0x8,
    kFormatHdd = 0x10,
    kFormatVdi = 0x20,
    kFormatVvhd = 0x80,
    kFormatZove = 0x100,
    kFormatVhdx = 0x200,
};
inline constexpr uint32_t kAllFormats = 0xFFFFFFFF;

// OpenImageDisk flags.
inline constexpr uint32_t kOpenReadOnly = 0x1;
inline constexpr uint32_t kOpenFallbackReadOnly = 0x2;  // ignored with kOpenReadOnly
inline constexpr uint32_t kOpenFlat = 0x4;              // raw disk, no probing
inline constexpr uint32_t kOpenForceWrite = 0x8;        // overrides kOpenReadOnly
inline constexpr uint32_t kOpenNoParents = 0x100;

// The services handed to every entry point.
struct ImageParam {
    api::IMemoryManager* memoryManager;  // required
    api::ILog* log;                      // may be null
    api::IFileIo* fileIo;                // required
    api::ICompressFactory* compress;
    api::ICryptFactory* crypt;
    api::IInterface* registry;
};
static_assert(sizeof(ImageParam) == 48);

// Per-format parameters; the image library owns their meaning.
struct FormatInfo {
    uint32_t kind;  // VMDK create type; 3 marks a differencing VHDX
    uint8_t rest[140];
};
static_assert(sizeof(FormatInfo) == 144);

struct ImageCreationInfo {
    uint64_t size;  // sectors
    FormatInfo format;
};
static_assert(sizeof(ImageCreationInfo) == 152);

struct ImageInfo {
    uint32_t vendor;  // format code
    uint64_t size;    // sectors
    uint32_t sectorSize;
    uint32_t extents;
    uint64_t cylinders;
    uint32_t heads;
    uint32_t sectorsPerTrack;
    uint8_t uuid[16];
    FormatInfo format;
};
static_assert(sizeof(ImageInfo) == 200);
static_assert(offsetof(ImageInfo, size) == 8);
static_assert(offsetof(ImageInfo, sectorSize) == 16);
static_assert(offsetof(ImageInfo, cylinders) == 24);
static_assert(offsetof(ImageInfo, uuid) == 40);
static_assert(offsetof(ImageInfo, format) == 56);

struct ImageExtentInfo {
    uint64_t size;       // sectors
    uint32_t blockSize;  // sectors, 0 without blocks
};

// One part file of an image.
struct ImageFileInfo {
    uint32_t mode;  // access word the file was opened with
    uint64_t size;  // bytes
    uint64_t times[3];
};
static_assert(sizeof(ImageFileInfo) == 40);
static_assert(offsetof(ImageFileInfo, times) == 16);

class IMultiPartFile;
class ImDisk;

// An open image. Offsets of ReadBytes and WriteBytes are bytes; sizes and
// allocation ranges are sectors.
class ImageDisk {
public:
    // Closes and destroys the image and its parent chain.
    virtual Result Close() = 0;
    virtual Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                             uint32_t flags) = 0;
    // With 0x80000000 the buffer must be null and zeros are written.
    virtual Result WriteBytes(uint64_t offset, const void* buffer, size_t length, size_t& done,
                              uint32_t flags) = 0;
    virtual void GetInfo(ImageInfo* info) = 0;
    virtual void GetExtentInfo(uint32_t index, ImageExtentInfo* info) = 0;
    virtual void DeleteOnClose(bool remove) = 0;
    virtual bool IsReadOnly() = 0;
    virtual Result IoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, size_t* returned) = 0;
    virtual Result GetAllocRange(uint64_t sector, uint64_t count, uint32_t depth, uint64_t* length,
                                 bool* allocated) = 0;
    virtual ImageDisk* GetParent() = 0;
    // The image takes ownership of the parent.
    virtual void SetParent(ImageDisk* parent) = 0;
    virtual uint32_t GetNumberOfParentPaths() = 0;
    virtual const char* GetParentPath(uint32_t index) = 0;
    virtual Result OpenParent(uint32_t flags, ImageDisk** out, const void* password,
                              uint32_t passwordLength) = 0;
    virtual Result SetParentLink(const char* path, ImageDisk* parent) = 0;
    virtual uint32_t GetNumberOfFiles() = 0;
    virtual const char* GetFilePath(uint32_t index) = 0;
    virtual Result GetFileInfo(uint32_t index, ImageFileInfo* info) = 0;
    virtual Result OpenForCommit() = 0;
    virtual Result Commit() = 0;
    virtual Result Open(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) = 0;
    virtual Result Create(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, ImageCreationInfo* info) = 0;

protected:
    ~ImageDisk() = default;
};

// Opens the image at `path`; `mask` limits the formats tried (callers pass
// kAllFormats). On failure *out is null and nothing is left open.
Result OpenImageDisk(ImageParam* param, uint32_t mask, const char* path, uint32_t flags,
                     const void* password, uint32_t passwordLength, ImageDisk** out);

// Creates a new image of format `code` at `path`, a differencing child of
// `parent` when one is given (then `info` may be null).
Result CreateImageDisk(ImageParam* param, const char* path, void* password, uint32_t passwordLength,
                       uint32_t code, uint32_t flags, ImageCreationInfo* info, ImageDisk* parent,
                       ImageDisk** out);

// The short name of a format, or null for an unknown code.
const char* GetShortName(uint32_t code);

// The geometry a format gives a disk of info's size (or, without info, of
// the disk's); every output may be null and is 0 for an unknown code.
void GetImageGeometry(uint32_t code, ImageCreationInfo* info, ImageDisk* disk, uint64_t* cylinders,
                      uint32_t* heads, uint32_t* sectorsPerTrack);
// Sizes in sectors a format allows; 0 and 0 for an unknown code.
void GetImageLimits(uint32_t code, uint64_t* minimum, uint64_t* maximum);
// As GetImageLimits, with VMDK's limits by the disk kind in info.
void GetImageLimitsEx(uint32_t code, ImageCreationInfo* info, uint64_t* minimum, uint64_t* maximum);
// The format the file name's extension names, or 0 (never flat).
uint32_t GetPreferredFormatByFilename(const char* path);

// LBA-assist geometry of a disk of `sectors` sectors; all 0 for 0 sectors.
void CalculateLBAGeometry(uint64_t sectors, uint64_t& cylinders, uint32_t& heads,
                          uint32_t& sectorsPerTrack);

}  // namespace imagemgm
