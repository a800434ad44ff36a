// A backup file kept as split volumes of a fixed size, presented as one
// IFile. Volume 0 is "<base>.vfi" (".vfp" for the metadata file), volume n
// "<base>.%03d" (".p_%d"). Every volume begins with its 8-byte chunk header
// and holds up to S - 8 data bytes; every volume but the last is exactly S
// bytes long. Volumes are bound through the storage that makes the split
// file, so they live wherever its paths lead.
#pragma once

#include <cstdint>
#include <set>

#include "fb/fb_fsobject.h"
#include "fb/fb_types.h"

namespace FB {

class IStorage;

// Create flag: the ".vfp" naming (archive.vfp, .p_1, .p_2...).
inline constexpr uint32_t kSplitMetaNaming = 0x10;
// Open mode standing for the ".vfp" set: read with kSplitMetaNaming.
inline constexpr ACCESS_MODE kAccessSplitMeta = 5;

class CSplitFile : public CFBBaseObject, public IFile {
public:
    // No file is touched. A volume size of 8 or less makes every Create and
    // Open fail with kFbInvalidArg.
    CSplitFile(IStorage* storage, const String& path, uint32_t volumeSize);
    ~CSplitFile() override;

    FB_BEGIN_INTERFACE_MAP(CSplitFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    // The name of volume n of this set (the folder and base name of the
    // given path, the suffix by the naming in force).
    String VolumeName(uint32_t volume) const;
    // The folder part (with its separator) and the base name.
    const String& Directory() const { return m_directory; }
    const String& BaseName() const { return m_baseName; }

    // IFileSystemObject
    uint32_t SetPath(const String& path, IPropertyBag* bag) override;
    String GetPath() override;
    bool Exists() override;
    uint32_t GetInfo(FILE_INFO* info) override;
    uint32_t SetInfo(const FILE_INFO* info, bool apply) override;
    uint32_t GetVolumeInfo(VOLUME_INFO* info) override;
    uint32_t NewEnum(uint32_t flags, IFileSystemEnum** out) override;
    uint32_t SetMasks(CComplexMask* include, CComplexMask* exclude) override;
    bool TestMask() override;
    uint32_t GetFlags() override;
    String GetPublicPath() override;
    uint32_t EmbedFileInfo(const FILE_INFO* info) override;
    uint32_t GetACL(String* text) override;
    uint32_t SetACL(const String& text) override;
    uint32_t SetNtACL(const uint8_t* data, uint32_t length) override;
    uint32_t GetNtACL(const uint8_t** data, uint32_t* length) override;

    // IFile
    // Creating: volume 0 is created with (share, flags), later volumes with
    // (share, kCreateReplace).
    uint32_t Create(uint32_t share, uint32_t flags) override;
    // kAccessSplitMeta reads the ".vfp" set; other modes are handed to the
    // volumes as they are.
    uint32_t Open(ACCESS_MODE mode, uint32_t share) override;
    uint32_t Close() override;
    // Moves *length bytes across volumes. Null length or no open volume
    // gives kFbInvalidPointer, a length of 0 kFbInvalidArg; a volume that
    // gives fewer bytes kFbUnexpected; a volume whose chunk header is
    // missing or names another volume kFbCorrupted. A position other than
    // kCurrentPosition is taken as a SetPosition first.
    uint32_t Read(void* buffer, uint32_t* length, uint64_t position) override;
    uint32_t LogicalRead(void* buffer, uint32_t length, uint32_t* count) override;
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) override;
    // Logical positions count data bytes only. No volume opened yet gives
    // kFbCannotOpenFile, no open volume kFbInvalidPointer.
    uint32_t GetPosition(uint64_t* position) override;
    uint32_t SetPosition(uint64_t position) override;
    // Bytes of all volumes, chunk headers included. After creating several
    // volumes this closes the open one (the storage takes the size at
    // commit, then closes the file).
    uint32_t GetSize(uint64_t* size) override;
    uint32_t GetMaxSize(uint64_t* size) override;
    uint32_t Flush() override;
    uint32_t Delete() override;

private:
    // Opens (creating it when creating) the volume that holds data byte
    // `offset` of volume `volume` and positions it there.
    uint32_t OpenVolume(uint32_t volume, uint32_t offset);
    uint32_t BindVolume(uint32_t volume, IFile** out);
    uint32_t VolumeFileSize(uint32_t volume, uint64_t* size);
    uint32_t DataPerVolume() const { return m_volumeSize - 8; }

    CSmartPtr<IStorage> m_storage;
    String m_directory;
    String m_baseName;
    String m_currentPath;
    ACCESS_MODE m_accessMode = 0;
    uint32_t m_openFlags = 0;
    uint32_t m_createFlags = 0;
    uint32_t m_volumeSize;
    uint32_t m_roomLeft = 0;
    int32_t m_currentVolume = -1;
    CSmartPtr<IFile> m_file;
    std::set<uint32_t> m_created;
    bool m_creating = false;
};

}  // namespace FB
