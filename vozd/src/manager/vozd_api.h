// Exported calls of the file-system library. Every call names its volume by
// its block device: the library mounts the volume on first use, keeps it
// mounted while a call, a file, a search or a directory refers to it, and
// unmounts it when the last reference goes. Paths are UTF-8 and names
// returned are UTF-8. One caller thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/facade/vozd.h"

class CVOZDManager;

// A file of the exported calls: its device, the manager and volume it was
// opened through, the facade's handle and the last error of the file.
struct CVOZDFile {
    api::IDeviceRWBlock* device;
    CVOZDManager* manager;
    VOZD::CVOZD* volume;
    VOZD::VOZDFileHandle* handle;
    uint32_t error;
};
static_assert(sizeof(CVOZDFile) == 40);

// A search of VOZDFindFirst; the search holds one reference on its volume.
struct VOZDFindHandle {
    VOZD::CVOZD* volume;
    VOZD::VOZDSearchHandle* search;
};

// A directory of VOZDOpenDir; it holds one reference on its volume.
struct VOZDDirHandle {
    VOZD::CVOZD* volume;
    VOZD::CDir* dir;
};

// The host's answer to which file-system types a device may carry (a type
// mask of fs_types.h); all ones lets every type be probed.
using VOZDDeviceTypeCallback = uint64_t (*)(api::IDeviceRWBlock* device);

// Seek methods of VOZDSetFilePointer; any other value moves relative to the
// current position.
inline constexpr uint32_t kVozdSeekAbsolute = 1;
inline constexpr uint32_t kVozdSeekRelative = 2;
inline constexpr uint32_t kVozdSeekEnd = 3;

// Library lifetime. VOZDInit creates the manager with the callback when
// none exists (an existing manager keeps its callback) and counts one use;
// VOZDDone drops one use, and destroys the manager when the count reaches 0
// or `all` is set. Any other call creates the manager on first use.
api::Result VOZDInit(VOZDDeviceTypeCallback callback);
void VOZDDone(bool all);

// Driver mount options (bits of the driver's Init) added to every later
// mount, as the NTFS driver journal's 0x20000000; 0 by default.
void VOZDSetMountOptions(uint64_t options);

// Mounts (or reuses) the volume of the device and takes a reference.
api::Result VOZDOpenVolume(api::IDeviceRWBlock* device, VOZD::CVOZD** volume);
// Drops one reference: the references left, 0 when the volume was
// unmounted, 0xFFFFFFFF for a volume the library did not mount.
uint32_t VOZDCloseVolume(VOZD::CVOZD* volume);
// The device goes away: its volume is flushed and unmounted whatever
// references are left, so a later device at the same address mounts anew.
void VOZDInformRWBlockDestroy(api::IDeviceRWBlock* device);

// Files. Modes are fopen style: "w" creates and truncates, "a" creates and
// positions at the end, anything else opens an existing file. The result
// of VOZDOpenFile is in VOZDGetLastError.
CVOZDFile* VOZDOpenFile(api::IDeviceRWBlock* device, const char* path, const char* mode);
// A failed close leaves the file open, to be closed again, only while its
// volume is mounted and still holds the descriptor; otherwise the object is
// gone. `stillOpen`, when given, says which.
api::Result VOZDCloseFile(CVOZDFile* file, bool* stillOpen = nullptr);
api::Result VOZDReadFile(CVOZDFile* file, void* buffer, size_t length, size_t* done);
api::Result VOZDWriteFile(CVOZDFile* file, const void* buffer, size_t length, size_t* done);
api::Result VOZDFFlush(CVOZDFile* file);
api::Result VOZDSetFilePointer(CVOZDFile* file, int64_t offset, uint32_t method);
api::Result VOZDGetFilePointer(CVOZDFile* file, uint64_t* position);
api::Result VOZDGetFileSize(CVOZDFile* file, uint64_t* size);
// The largest file the volume's type can hold; all ones for a null file.
uint64_t VOZDGetMaxFileSize(CVOZDFile* file);
api::Result VOZDSetEOF(CVOZDFile* file);
// The device sector of the file's first extent.
api::Result VOZDGetFileVolumeOffset(CVOZDFile* file, uint64_t* sector);
api::Result VOZDGetFileObjInfo(CVOZDFile* file, VOZD::FileInfo* info);
// The driver's open file object of the file, for object-based control
// codes; null for a null file or a file without an open handle.
VOZD::CFSObject* VOZDGetInternalHandleEx(CVOZDFile* file);

// The result of the last call that reports through the cell.
api::Result VOZDGetLastError();
// For the library's own calls that report through the last-error cell.
void VOZDSetLastError(api::Result code);

// Entries by path.
api::Result VOZDDeleteFile(api::IDeviceRWBlock* device, const char* path);
api::Result VOZDRenameFile(api::IDeviceRWBlock* device, const char* oldPath, const char* newPath);
api::Result VOZDCreateDir(api::IDeviceRWBlock* device, const char* path);
api::Result VOZDDeleteDir(api::IDeviceRWBlock* device, const char* path);
api::Result VOZDChangeDir(api::IDeviceRWBlock* device, const char* path);
// Copies the source over the target ("wb") / appends the source to the
// target ("ab"); read and write errors are reported.
api::Result VOZDCopyFile(api::IDeviceRWBlock* device, const char* sourcePath,
                         const char* targetPath);
api::Result VOZDMergeFile(api::IDeviceRWBlock* device, const char* targetPath,
                          const char* sourcePath);

// Searches: the last component of the path is the mask.
api::Result VOZDFindFirst(api::IDeviceRWBlock* device, const char* path, VOZD::FileInfo* info,
                          VOZDFindHandle** handle);
api::Result VOZDFindNext(const char* path, VOZDFindHandle* handle, VOZD::FileInfo* info);
api::Result VOZDFindClose(VOZDFindHandle* handle);

api::Result VOZDOpenDir(api::IDeviceRWBlock* device, const char* path, VOZDDirHandle** handle);
api::Result VOZDCloseDir(api::IDeviceRWBlock* device, VOZDDirHandle* handle);

// Attributes, times and information records.
api::Result VOZDGetFileAttributes(api::IDeviceRWBlock* device, const char* path,
                                  uint32_t* attributes, uint32_t* attributes2);
api::Result VOZDSetFileAttributes(api::IDeviceRWBlock* device, const char* path,
                                  uint32_t attributes);
api::Result VOZDGetTimes(api::IDeviceRWBlock* device, const char* path, uint64_t* creation,
                         uint64_t* access, uint64_t* write);
api::Result VOZDSetTimes(api::IDeviceRWBlock* device, const char* path, uint64_t creation,
                         uint64_t access, uint64_t write);
api::Result VOZDGetObjInfo(api::IDeviceRWBlock* device, const char* path, VOZD::FileInfo* info);

// Volume calls. The free space reports through VOZDGetLastError (0 bytes on
// failure).
uint64_t VOZDGetMediaFreeSpace(api::IDeviceRWBlock* device);
api::Result VOZDSetDirty(api::IDeviceRWBlock* device);
// A control code to the file system mounted on the device.
api::Result VOZDFsIoControl(api::IDeviceRWBlock* device, uint64_t code, const void* in,
                            size_t inLength, void* out, size_t outLength, size_t* returned);

// Streams and security of an open file, through the driver's control codes.
api::Result VOZDGetStreamInfo(api::IDeviceRWBlock* device, CVOZDFile* file, void* out,
                              size_t outLength, size_t* returned);
// The request's first member receives the file object and its 32-bit field
// 24 bytes in the data attribute type.
api::Result VOZDReadAltStream(api::IDeviceRWBlock* device, CVOZDFile* file, void* request,
                              size_t requestLength, void* buffer, size_t bufferLength,
                              size_t* returned);
api::Result VOZDGetSecurityDescr(api::IDeviceRWBlock* device, CVOZDFile* file, void* out,
                                 size_t outLength, size_t* returned);
// The record's first member receives the file object.
api::Result VOZDSetSecurityDescr(api::IDeviceRWBlock* device, CVOZDFile* file, void* request,
                                 size_t requestLength);
