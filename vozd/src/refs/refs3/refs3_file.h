// The ReFS 3.x file object: the framework's file over a file record. It
// owns only its reference to the record; every change runs in the volume's
// own transaction context, is committed or aborted there, and a full log is
// answered by one room-making flush and one more attempt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

class CFileReFsRecord;
class CDirRefs;

// The error number a full log that stays full is logged with.
inline constexpr uint32_t kRefs3LogStillFullCode = 42;

class CFileRefs final : public CFile {
public:
    // A new object without a record (Init binds it), null without memory.
    static CFileRefs* New(CFileSystemRefs* volume);

    // Binds the object to a record (one reference held until destruction).
    // A record whose table is not open yet is initialised under the parent
    // directory's table and its data stream opened. `name` is UTF-16.
    // kErrInvalid for a second Init.
    Result Init(CmsTrCtx* ctx, CFileReFsRecord* record, CDirRefs* parent, const uint16_t* name,
                uint32_t units, bool existing);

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
    Result ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) override;
    Result ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                      void* buffer, uint32_t size, uint32_t* done) override;
    Result WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                       const void* buffer, uint32_t size, uint32_t* done) override;
    Result RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;
    // kErrInvalid for a record without data stream.
    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* allocationSize, uint64_t* allocatedSize) override;
    // Clipped at the file size by the stream; always committed.
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    // Zero bytes: 0 without a transaction.
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    CFileSystemRefs* Volume() const { return m_volume; }
    CFileReFsRecord* Record() const { return m_record; }
    // Unbinds the record without dropping its reference (the record's own
    // teardown, which holds that reference, calls this).
    void ForgetRecord() { m_record = nullptr; }

private:
    explicit CFileRefs(CFileSystemRefs* volume);
    ~CFileRefs() override;

    CFileSystemRefs* m_volume;
    CFileReFsRecord* m_record = nullptr;
};

}  // namespace VOZD
