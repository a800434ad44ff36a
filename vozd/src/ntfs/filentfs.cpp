// Open NTFS files: the unnamed $DATA through the file record, the other
// streams and the extended attributes passed to it.
#include <cstring>

#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

CFileNtfs::CFileNtfs(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : CFile(mm), m_Volume(volume) {}

// Drops the volume's link to this object first, then its place in the open-file count, then the
// reference on the record that Init took. The test keeps the count from going below zero.
CFileNtfs::~CFileNtfs() {
    m_Volume->ForgetDetachedObject(static_cast<const CFSObject*>(this));
    if (m_Volume->m_OpenFiles > 0)
        --m_Volume->m_OpenFiles;
    if (m_Record != nullptr) {
        m_Record->Release();
        m_Record = nullptr;
    }
}

// The object deletes itself, so it must have been created with new and must not be touched
// afterwards.
void CFileNtfs::Destroy() {
    delete this;
}

// Binds the object to a record and names it from one of three sources: the given info, the
// record's name under the given parent, or no name if there is neither.
Result CFileNtfs::Init(CDirNtfs* parent, CFileMFTRecord* record, const FileInfo* info) {
    // The new reference is taken before the old one is released. If both are the same record, its
    // count cannot fall to zero in between.
    ++record->m_RefCount;
    if (m_Record != nullptr)
        m_Record->Release();
    // Held from here on even if naming fails below; the destructor then gives the reference back.
    m_Record = record;
    Result r;
    if (info != nullptr) {
        r = CFSObject::Init(parent, kNameUtf16, info->name, kFileObject, info->nameLength,
                            info->altNameKind, info->altName, info->altNameLength);
    } else if (parent != nullptr) {
        // A file with several hard links has a name for each, so the one belonging to this parent
        // is looked up. Without such a name the open fails.
        const uint8_t* fn = record->GetFileNameByParent(uint32_t(parent->GetObjectID()), nullptr);
        if (fn == nullptr)
            return NTFS_FAIL(m_Volume->GetLog(), api::kErrNotFound);
        r = CFSObject::Init(parent, kNameUtf16, fn + ntfs_fn::kName, kFileObject,
                            fn[ntfs_fn::kNameLength], 0, nullptr, 0);
    } else {
        r = CFSObject::Init(nullptr, 0, nullptr, kFileObject, 0, 0, nullptr, 0);
    }
    if (r != api::kOk)
        return r;
    // A system-compressed file's algorithm is known once its point is read.
    if (record->FindAttributeEx(nullptr, nullptr, kAttrReparsePoint, nullptr, 0, nullptr,
                                nullptr) != nullptr)
        (void)record->ParseReparse(nullptr);
    return api::kOk;
}

uint64_t CFileNtfs::GetObjectID() const {
    // All 64 bits set stand for no record, a value that no 32-bit record number can take.
    return m_Record != nullptr ? m_Record->m_Number : ~uint64_t{0};
}

uint64_t CFileNtfs::GetParentID(uint32_t index) const {
    const uint8_t* fn = m_Record != nullptr ? m_Record->GetNameByPos(index) : nullptr;
    // Loads the low 32 bits of the parent reference, which hold the record number without the
    // sequence. An index without a name gives 0xFFFFFFFF.
    return fn != nullptr ? NtfsLoad32(fn, ntfs_fn::kParent) : 0xFFFFFFFF;
}

const void* CFileNtfs::GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const {
    const uint8_t* fn = m_Record != nullptr ? m_Record->GetNameByPos(index) : nullptr;
    if (fn == nullptr)
        return nullptr;
    if (kind != nullptr)
        *kind = kNameUtf16;
    // The length is counted in UTF-16 units, not bytes, and is needed because the stored name has
    // no terminator.
    if (length != nullptr)
        *length = fn[ntfs_fn::kNameLength];
    return fn + ntfs_fn::kName;
}

Result CFileNtfs::GetObjectInfo(FileInfo* info) {
    const Result r = m_Record->GetFileInfo(info);
    if (r != api::kOk)
        return r;
    return CFSObject::GetObjectInfo(info);
}

Result CFileNtfs::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    uint64_t got = 0;
    const Result r = m_Record->ReadEx(kAttrData, nullptr, 0, nullptr, offset, buffer, length, &got);
    // Set on failure as well, so a caller can use the bytes that arrived before the error.
    if (done != nullptr)
        *done = size_t(got);
    return r;
}

Result CFileNtfs::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    if (done != nullptr)
        *done = 0;
    if (length == 0)
        return api::kOk;
    Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    r = m_Volume->StartTransaction();
    uint64_t written = 0;
    if (r == api::kOk)
        r = m_Record->WriteEx(kAttrData, nullptr, 0, nullptr, offset, buffer, length, 0, &written,
                              true);
    // Bytes that reached the file are kept; a write that wrote nothing
    // leaves no trace.
    if (r != api::kOk && written == 0) {
        (void)m_Volume->AbortTransaction();
    } else {
        const Result end = m_Volume->EndTransaction();
        if (r == api::kOk)
            r = end;
    }
    if (done != nullptr)
        *done = size_t(written);
    return r;
}

Result CFileNtfs::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    const Result r = m_Record->GetSizeEx(kAttrData, nullptr, 0, size, validSize, allocatedSize);
    if (r == api::kErrNotFound) {
        // A file without unnamed data (a reparse point only) is empty.
        *size = 0;
        if (validSize != nullptr)
            *validSize = 0;
        if (allocatedSize != nullptr)
            *allocatedSize = 0;
        return api::kOk;
    }
    return r;
}

Result CFileNtfs::SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) {
    // Protected records are refused before the volume is asked whether it can be written.
    if (IsProtectedRecord(m_Volume, uint32_t(GetObjectID())))
        return NTFS_FAIL(m_Volume->GetLog(), api::kErrWrite);
    const Result r = m_Volume->CheckWritable();
    if (r != api::kOk)
        return r;
    return m_Record->SetSizeEx(kAttrData, nullptr, 0, nullptr, &size, validSize, allocatedSize,
                               false, nullptr);
}

Result CFileNtfs::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    return m_Record->GetMapEx(kAttrData, nullptr, 0, nullptr, offset, count, (flags & 1) != 0, map);
}

// Writes the record back if there is something to write, and with close set also destroys the
// object. That happens even when the write failed, so the caller must drop its pointer whatever
// the result.
Result CFileNtfs::Flush(bool close) {
    Result r = api::kOk;
    // A pending delete needs the flush even when the record is not dirty. On a read-only volume
    // nothing is written.
    if (m_Record != nullptr && m_Record->m_Buffer != nullptr &&
        (m_Volume->m_State & kNtfsReadOnly) == 0 &&
        (m_Record->IsDirtyEx() || (m_Record->m_Flags & kFileDeletePending) != 0)) {
        // The record is told it is being closed only when this object holds the last reference;
        // other holders still need it.
        r = m_Record->FlushInTransaction(static_cast<CDirNtfs*>(GetParent()),
                                         close && m_Record->m_RefCount == 1);
    }
    if (close)
        Destroy();
    return r;
}

Result CFileNtfs::ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) {
    return m_Record->ListStreams(buffer, size, length, count);
}

Result CFileNtfs::ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                             void* buffer, uint32_t size, uint32_t* done) {
    return m_Record->ReadStream(kind, name, nameLength, offset, buffer, size, done);
}

Result CFileNtfs::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_Record->ListEa(buffer, size, length);
}

Result CFileNtfs::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                        uint32_t* length) {
    return m_Record->GetEa(name, nameLength, buffer, size, length);
}

Result CFileNtfs::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    return m_Record->ReadSymLink(buffer, size, length);
}

}  // namespace VOZD
