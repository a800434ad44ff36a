// Extended attributes of APFS inodes: one InodeXAttr per type-4 record,
// its value kept in the record (embedded) or in a data stream of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"
#include "vozd/src/fs_object.h"

namespace VOZD::apfs {

using Result = api::Result;

// Attribute record flags.
inline constexpr uint16_t kXattrDataStream = 1;
inline constexpr uint16_t kXattrDataEmbedded = 2;
inline constexpr uint16_t kXattrFileSystemOwned = 4;
inline constexpr uint16_t kXattrReserved = 0x10;

// A value this long or longer lives in a stream.
inline constexpr uint32_t kXattrMaxEmbedded = 1024;
// Longest name, without its NUL.
inline constexpr uint32_t kXattrMaxName = 127;
// A stream value: stream object id, then a data-stream record.
inline constexpr uint16_t kXattrStreamValue = 48;
// Value of a type-4 record: flags u16, data length u16, data.
inline constexpr size_t kXattrValueFlags = 0;
inline constexpr size_t kXattrValueLength = 2;
inline constexpr size_t kXattrValueData = 4;

inline constexpr char kSymlinkAttrName[] = "com.apple.fs.symlink";
inline constexpr char kFinderInfoAttrName[] = "com.apple.FinderInfo";
inline constexpr char kSecurityAttrName[] = "com.apple.system.Security";

// SetEa flags: create only, replace only.
inline constexpr uint32_t kSetEaCreate = 1;
inline constexpr uint32_t kSetEaReplace = 2;

// One attribute of an inode, owned by the inode's list (tree order).
class InodeXAttr : public UMemBased {
public:
    explicit InodeXAttr(api::IBaseMemoryManager* mm) : UMemBased(mm) {}
    ~InodeXAttr();
    InodeXAttr(const InodeXAttr&) = delete;
    InodeXAttr& operator=(const InodeXAttr&) = delete;

    // `nameLength` without the NUL. An embedded value is copied; a stream
    // value gives the stream id and size (`value` may then be null).
    Result Init(const char* name, uint16_t nameLength, uint16_t flags, const void* value,
                uint32_t valueLength, uint64_t streamId, uint64_t streamSize);
    Result ReInit(uint16_t flags, const void* value, uint32_t valueLength, uint64_t streamId,
                  uint64_t streamSize);

    const char* Name() const { return reinterpret_cast<const char*>(m_pBuffer); }
    // Without the NUL.
    uint16_t NameLength() const { return m_nameLength; }
    uint16_t Flags() const { return m_flags; }
    bool InStream() const { return (m_flags & kXattrDataStream) != 0; }
    uint64_t StreamId() const { return m_streamId; }
    uint64_t Size() const { return m_size; }
    // Embedded value (null for a stream value).
    const uint8_t* Data() const { return InStream() ? nullptr : m_pBuffer + m_nameLength + 1; }
    bool Is(const char* name, size_t length) const;
    // Hidden from listings and the has-attributes bit.
    bool Hidden() const;

    InodeXAttr* m_pNext = nullptr;

private:
    uint8_t* m_pBuffer = nullptr;  // name, NUL, embedded value
    uint16_t m_nameLength = 0;
    uint16_t m_flags = 0;
    uint64_t m_streamId = 0;
    uint64_t m_size = 0;
};

}  // namespace VOZD::apfs
