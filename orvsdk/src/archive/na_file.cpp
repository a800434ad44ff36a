// Defaults of the abstract file for operations a back-end does not offer.
#include "na_file.h"

#include "rwbuf.h"

uint8_t CNAFile::m_FileWriteCacheSizeMB = 4;

uint8_t SetFileWriteCacheSize(uint8_t sizeMiB) {
    CNAFile::m_FileWriteCacheSizeMB = sizeMiB == 0 ? 4 : sizeMiB;
    return CNAFile::m_FileWriteCacheSizeMB;
}

uint32_t CNAFile::GetWriteStamp(WriteStamp* stamp) {
    if (stamp == nullptr) {
        return kNaFail;
    }
    *stamp = WriteStamp{};
    uint64_t written = 0;
    if (uint32_t r = GetFileTimes(nullptr, nullptr, &written)) {
        return r;
    }
    const uint64_t size = GetFileSize();
    if (size == kNaBadSize) {
        return kNaFail;
    }
    stamp->modifiedNs = written;  // in the back-end's own unit
    stamp->size = size;
    return 0;
}

uint32_t CNAFile::InternalMakeDir(const char*, int) {
    return 0;
}
uint32_t CNAFile::DeleteFile(const char*) {
    return kNaFail;
}
uint32_t CNAFile::MakeDir(const char*) {
    return kNaFail;
}
uint32_t CNAFile::DeleteDir(const char*) {
    return kNaFail;
}
uint32_t CNAFile::Rename(const char*, const char*) {
    return kNaFail;
}
uint32_t CNAFile::GetFileAttributes(const char*) {
    return kNaFail;
}
uint32_t CNAFile::SetFileAttributes(const char*, uint32_t) {
    return kNaFail;
}
uint32_t CNAFile::GetFileTimes(uint64_t*, uint64_t*, uint64_t*) {
    return kNaFail;
}
uint32_t CNAFile::SetFileTimes(const uint64_t*, const uint64_t*, const uint64_t*) {
    return kNaFail;
}
uint32_t CNAFile::OpenDir(const char*, void**) {
    return kNaFail;
}
void* CNAFile::ReadDir(void*) {
    return nullptr;
}
uint32_t CNAFile::CloseDir(void*) {
    return kNaFail;
}
uint32_t CNAFile::GetFileObjInfo(void*) {
    return 0;
}
uint64_t CNAFile::GetMediaFreeSpace(const char*) {
    return kNaBadSize;
}
void CNAFile::SmbSetCredentials(const char*, const char*) {}
uint32_t CNAFile::SmbImpersonate(const char*) {
    return 0;
}

uint32_t CNAFile::FragmentedWriteFile(const void* buffer, uint32_t n) {
    if (m_fragmentSize == 0) {
        return WriteFile(buffer, n);
    }
    auto* p = static_cast<const uint8_t*>(buffer);
    while (n > 0) {
        uint32_t piece = n < m_fragmentSize ? n : m_fragmentSize;
        if (uint32_t r = WriteFile(p, piece)) {
            return r;
        }
        p += piece;
        n -= piece;
    }
    return 0;
}
