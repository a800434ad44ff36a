// The file-system object interfaces: files, folders and listings as every
// layer hands them out (live POSIX trees, mounted volumes, backup contents),
// so that the copy routine reads and writes them all alike.
#pragma once

#include <cstdint>

#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace FB {

class IPropertyBag;
class IStorage;
class CComplexMask;
class IFileSystemEnum;

// Access modes of IFile::Open (and of the storages' Open).
using ACCESS_MODE = uint32_t;
inline constexpr ACCESS_MODE kAccessRead = 0;
inline constexpr ACCESS_MODE kAccessReadWrite = 1;
// Read for a backup: a volume file also loads its descriptor and streams.
inline constexpr ACCESS_MODE kAccessReadForBackup = 3;

// The position argument of Read and Write: the current position (the only
// one the implementations take).
inline constexpr uint64_t kCurrentPosition = ~uint64_t{0};

// Flags of IFile::Create: the low two bits are 1 or 2.
inline constexpr uint32_t kCreateReplace = 0x1;  // an existing file is truncated
inline constexpr uint32_t kCreateNew = 0x2;      // an existing file gives kFbFileExists
inline constexpr uint32_t kCreateModeMask = 0x3;
inline constexpr uint32_t kCreateMakeParents = 0x4;

// Flags of NewEnum.
inline constexpr uint32_t kEnumStreams = 0x01;  // a file lists its alternate streams
inline constexpr uint32_t kEnumNoMasks = 0x02;  // listed objects do not get the masks

// Object flags (GetFlags).
inline constexpr uint32_t kObjInfoLoaded = 0x01;
inline constexpr uint32_t kObjExcluded = 0x02;  // TestMask is false
inline constexpr uint32_t kObjEncrypted = 0x10;
inline constexpr uint32_t kObjStream = 0x20;

// Answers of CComplexMask::MatchPath.
inline constexpr uint32_t kMaskNoMatch = 0;
inline constexpr uint32_t kMaskMatch = 1;
inline constexpr uint32_t kMaskEmptyInclude = 2;  // no patterns, include kind

class IFileSystemObject : public IBaseInterface {
public:
    // The bag is not used by the live layers.
    virtual uint32_t SetPath(const String& path, IPropertyBag* bag) = 0;
    // The engine path; a folder's ends with "/".
    virtual String GetPath() = 0;
    virtual bool Exists() = 0;
    // `info` must carry the stamp 185 (kFbInvalidArg otherwise, kFbInvalidPointer for null).
    virtual uint32_t GetInfo(FILE_INFO* info) = 0;
    // Applies the record's times (live layers) or writes the record (backups:
    // `apply` false appends it, true keeps it as the current information).
    virtual uint32_t SetInfo(const FILE_INFO* info, bool apply) = 0;
    // `info` must carry the stamp 44.
    virtual uint32_t GetVolumeInfo(VOLUME_INFO* info) = 0;
    // `*out` carries one reference; kFbNoMoreElements ends every listing.
    virtual uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) = 0;
    // Either may be null; references are taken. Sets kObjExcluded when
    // TestMask is false.
    virtual uint32_t SetMasks(CComplexMask* include, CComplexMask* exclude) = 0;
    // True when either mask is missing, or the include mask answers 1, or
    // it answers 2 while the exclude mask answers 0.
    virtual bool TestMask() = 0;
    virtual uint32_t GetFlags() = 0;
    // The path shown to the user (no credentials).
    virtual String GetPublicPath() = 0;
    // Takes a record read elsewhere (a listing) as the cached information.
    virtual uint32_t EmbedFileInfo(const FILE_INFO* info) = 0;
    virtual uint32_t GetACL(String* text) = 0;
    virtual uint32_t SetACL(const String& text) = 0;
    // A security descriptor as opaque bytes.
    virtual uint32_t SetNtACL(const uint8_t* data, uint32_t length) = 0;
    // The bytes stay owned by the object; both outputs untouched when it has none.
    virtual uint32_t GetNtACL(const uint8_t** data, uint32_t* length) = 0;

protected:
    ~IFileSystemObject() = default;
};

class IFile : public IFileSystemObject {
public:
    // `flags`: kCreateReplace or kCreateNew, with kCreateMakeParents.
    virtual uint32_t Create(uint32_t share, uint32_t flags) = 0;
    virtual uint32_t Open(ACCESS_MODE mode, uint32_t share) = 0;
    // kFbCannotOpenFile when the file is not open.
    virtual uint32_t Close() = 0;
    // `*length` in: bytes wanted, out: bytes read. `position` must be
    // kCurrentPosition (kFbNotImplemented otherwise).
    virtual uint32_t Read(void* buffer, uint32_t* length, uint64_t position) = 0;
    // One logical piece of the file (a backup file: one data block);
    // `*count` receives the bytes given, 0 at the end.
    virtual uint32_t LogicalRead(void* buffer, uint32_t length, uint32_t* count) = 0;
    // `*length` in: bytes to write, out: bytes written where the layer tells.
    virtual uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) = 0;
    virtual uint32_t GetPosition(uint64_t* position) = 0;
    // From the start of the file.
    virtual uint32_t SetPosition(uint64_t position) = 0;
    virtual uint32_t GetSize(uint64_t* size) = 0;
    // The largest file the layer takes; all ones for no limit.
    virtual uint32_t GetMaxSize(uint64_t* size) = 0;
    virtual uint32_t Flush() = 0;
    // A missing file counts as deleted.
    virtual uint32_t Delete() = 0;

protected:
    ~IFile() = default;
};

class IDirectory : public IFileSystemObject {
public:
    // Makes the folder `name` below this one, every missing folder on the
    // way; an empty name makes this folder itself.
    virtual uint32_t MakeDir(const String& name) = 0;
    // Deletes the folder or file `name` below this one with its contents; an
    // empty name deletes this folder itself.
    virtual uint32_t Delete(const String& name) = 0;

protected:
    ~IDirectory() = default;
};

class IFileSystemEnum : public IBaseInterface {
public:
    // The next GetNext starts again from the first entry.
    virtual uint32_t Reset() = 0;
    // `*out` carries one reference; kFbNoMoreElements at the end.
    virtual uint32_t GetNext(IFileSystemObject** out) = 0;
    // Skips the contents of the folder `path` from now on.
    virtual uint32_t Exclude(const String& path) = 0;

protected:
    ~IFileSystemEnum() = default;
};

class IErrorInfo : public IBaseInterface {
public:
    virtual void SetErrDescription(const String& text) = 0;
    // Returns `code`.
    virtual uint32_t SetErrCode(uint32_t code) = 0;
    virtual String GetErrDescription() = 0;
    virtual uint32_t GetErrCode() = 0;

protected:
    ~IErrorInfo() = default;
};

// The error information an object keeps for its IErrorInfo face.
struct CErrInfoImpl {
    String description;
    uint32_t code = 0;

    void SetErrDescription(const String& text) { description = text; }
    uint32_t SetErrCode(uint32_t c) { return code = c; }
    String GetErrDescription() const { return description; }
    uint32_t GetErrCode() const { return code; }
};

// Handed directly to long walks (size counting); never obtained through
// QueryInterface.
class ICancel : public IBaseInterface {
public:
    // True when the walk is to stop.
    virtual bool IsCancelled() = 0;

protected:
    ~ICancel() = default;
};

}  // namespace FB
