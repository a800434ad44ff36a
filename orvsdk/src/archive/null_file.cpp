#include "null_file.h"

#include <algorithm>
#include <new>

uint32_t CNullFile::OpenCreateFile(const char*, uint32_t, uint32_t, uint32_t) {
    m_size = 0;
    m_pointer = 0;
    return 0;
}

uint32_t CNullFile::CloseFile() {
    m_size = 0;
    m_pointer = 0;
    return 0;
}

uint32_t CNullFile::ReadFile(void*, uint32_t n) {
    m_pointer += n;
    return 0;
}

uint32_t CNullFile::ReadFileEx(void*, uint32_t, uint64_t) {
    return 0;
}

uint32_t CNullFile::ReadFileEx(void*, uint32_t, uint64_t, uint32_t*) {
    return 0;
}

uint32_t CNullFile::WriteFile(const void*, uint32_t n) {
    m_size += n;
    m_pointer += n;
    return 0;
}

uint32_t CNullFile::WriteFileEx(const void*, uint32_t n, uint64_t offset) {
    const uint64_t end = offset > ~uint64_t{0} - n ? ~uint64_t{0} : offset + n;
    m_size = std::max(m_size, end);
    return 0;
}

uint32_t CNullFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset, uint32_t*) {
    return WriteFileEx(buffer, n, offset);
}

uint32_t CNullFile::SetFilePointer(uint64_t offset) {
    m_pointer = offset;
    return 0;
}

uint32_t CNullFile::SetFileSize(uint64_t) {
    return kNaFail;
}

uint32_t CNullFile::InternalMakeDir(const char*, int) {
    return 0;
}

CNAFile* CreateNullFile() {
    return new (std::nothrow) CNullFile();
}

CNAFile* CreateFtpFile(const char*, const char*, uint32_t) {
    return nullptr;
}

CNAFile* CreatePipeFile() {
    return nullptr;
}
