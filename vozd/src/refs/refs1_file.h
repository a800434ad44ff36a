// The file object: the framework's file over a file record. Every step
// runs in the volume's transaction context, is committed or aborted there,
// and turns the engine's disk-full and log-full conditions into the
// framework's answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// The signature an Interix-style symbolic link file starts with; its
// UTF-16 target follows.
inline constexpr uint8_t kRefs1IntxLinkSignature[8] = {0x49, 0x6E, 0x74, 0x78,
                                                       0x4C, 0x4E, 0x4B, 0x01};
// Link files outside these sizes are not links.
inline constexpr uint64_t kRefs1IntxLinkMinSize = 9;
inline constexpr uint64_t kRefs1IntxLinkMaxSize = 16384;
// Log-full answers a step retries after a volume flush before giving up.
inline constexpr uint32_t kRefs1FileLogFullRetries = 4;

class CFileRefs1 final : public CFile {
public:
    // A new object without a record (Init binds it), null without memory.
    static CFileRefs1* New(CFileSystemRefs1* volume);

    // Binds the object to a record (one reference held until destruction);
    // a record without a table is initialised under the parent's and its
    // data stream opened. kErrInvalid for a second Init.
    Result Init(CmsTrCtx1* ctx, CFileReFsRecord1* record, CDirRefs1* parent, const void* name,
                uint32_t length, bool existing);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    // Names come from the directory objects: nothing here.
    const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const override;
    // Commits with the flush flag; with close the object is destroyed
    // whatever the result.
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    // The target of an Interix-style link as bytes in the caller's encoding,
    // never resolved; any other content gives 0 and an empty target.
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    CFileSystemRefs1* Volume() const { return m_volume; }
    CFileReFsRecord1* Record() const { return m_record; }

private:
    explicit CFileRefs1(CFileSystemRefs1* volume);
    ~CFileRefs1() override;

    CFileSystemRefs1* m_volume;
    CFileReFsRecord1* m_record = nullptr;
};

}  // namespace VOZD
