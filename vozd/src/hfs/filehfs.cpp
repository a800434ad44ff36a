// HFS+ open files: one fork of a shared file record.
#include <algorithm>
#include <cstring>

#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "filehfs";

}  // namespace

CFileHfs* CFileHfs::New(CFileSystemHfs* fs) {
    return new (fs->GetMemMgr()) CFileHfs(fs);
}

CFileHfs::CFileHfs(CFileSystemHfs* fs) : CFile(fs->GetMemMgr()), m_pFs(fs) {
    ++m_pFs->m_liveFiles;
}

CFileHfs::~CFileHfs() {
    m_pFs->ReleaseRecord(m_pRec);
    --m_pFs->m_liveFiles;
}

void CFileHfs::Destroy() {
    delete this;
}

uint64_t CFileHfs::GetObjectID() const {
    return m_pRec != nullptr ? m_pRec->Id() : 0;
}

uint64_t CFileHfs::GetParentID(uint32_t index) const {
    if (index != 0 || m_pRec == nullptr) {
        return ~uint64_t{0};
    }
    return m_linkParent != 0 ? m_linkParent : m_pRec->m_pKey->parentID;
}

Result CFileHfs::GetObjectInfo(FileInfo* info) {
    HfsCatalogRec rec = {};
    std::memcpy(&rec, &m_pRec->m_rec, sizeof(m_pRec->m_rec));
    if (!m_pFs->TranslateCatalogToFileInfo(&rec, m_pRec->m_pKey, m_pRec->m_pKey->parentID,
                                           m_fork == 0 ? 1 : 3, info)) {
        return api::kErrInconsistent;
    }
    info->driverValue64[0] = m_pRec->m_validData[m_fork == 0 ? 0 : 1];
    return api::kOk;
}

Result CFileHfs::SetObjectInfo(const FileInfo*, uint32_t) {
    return api::kErrReadOnly;
}

Result CFileHfs::Flush(bool close) {
    if (close) {
        Destroy();
    }
    return api::kOk;
}

Result CFileHfs::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    size_t done = 0;
    Result r = Read(0, &done, buffer, size);
    if (length != nullptr) {
        *length = uint32_t(done);
    }
    return r;
}

Result CFileHfs::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    const HfsFork* fork = m_pRec->Fork(m_fork);
    if (size != nullptr) {
        *size = fork->logicalSize;
    }
    if (validSize != nullptr) {
        *validSize = m_pRec->m_validData[m_fork == 0 ? 0 : 1];
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = uint64_t(fork->totalBlocks) << m_pFs->BlockShift();
    }
    return api::kOk;
}

Result CFileHfs::SetSize(uint64_t, const uint64_t*, uint64_t*) {
    return api::kErrReadOnly;
}

Result CFileHfs::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    uint64_t got = 0;
    Result r = m_pRec->ReadWrite(m_fork, offset, buffer, length, &got, 0);
    if (done != nullptr) {
        *done = size_t(got);
    }
    return r == api::kOk ? r : m_pFs->LogError(r, __LINE__, kSource);
}

Result CFileHfs::Write(uint64_t, size_t* done, const void*, size_t) {
    if (done != nullptr) {
        *done = 0;
    }
    return api::kErrReadOnly;
}

Result CFileHfs::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (map == nullptr) {
        return api::kErrInvalid;
    }
    return m_pRec->GetMap(m_fork, offset, count, flags, map);
}

}  // namespace VOZD
