#include "stub1/arc/vozd_file.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

// Library modes of the opens.
constexpr const char* kModeCreate = "w+b";
constexpr const char* kModeUpdate = "r+b";
constexpr const char* kModeRead = "rb";

}  // namespace

CArcVozdFile::~CArcVozdFile() {
    if (m_file != nullptr) {
        VOZDCloseFile(m_file);
        m_file = nullptr;
    }
    std::free(m_path);
}

uint32_t CArcVozdFile::Create(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        return api::kErrInvalid;
    }
    m_device = device;
    m_maxFileSize = 0;
    m_readOnly = device->IsReadOnly();
    return 0;
}

uint32_t CArcVozdFile::OpenCreateFile(const char* path, uint32_t mode, uint32_t access, uint32_t) {
    CloseFile();
    const char* libraryMode = nullptr;
    if (mode == kNaCreate) {
        libraryMode = kModeCreate;
    } else if (mode == kNaOpenExisting && (access == kNaWrite || access == kNaReadWrite)) {
        libraryMode = kModeUpdate;
    } else if (mode == kNaOpenExisting && access == kNaRead) {
        libraryMode = kModeRead;
    } else {
        return kNaFail;
    }
    const bool write = libraryMode != kModeRead;
    if (write && m_readOnly) {
        return api::kErrReadOnly;
    }
    if (path == nullptr || (m_path = strdup(path)) == nullptr) {
        return kNaFail;
    }
    m_file = VOZDOpenFile(m_device, m_path, libraryMode);
    if (m_file == nullptr) {
        const uint32_t r = VOZDGetLastError();
        CloseFile();
        return r != 0 ? r : kNaFail;
    }
    m_canWrite = write;
    return 0;
}

uint32_t CArcVozdFile::CloseFile() {
    uint32_t r = 0;
    if (m_file != nullptr) {
        bool stillOpen = false;
        r = VOZDCloseFile(m_file, &stillOpen);
        // The library keeps a file whose close failed only while its volume
        // holds it; otherwise the object is gone already.
        if (r == 0 || !stillOpen) {
            m_file = nullptr;
        }
    }
    std::free(m_path);
    m_path = nullptr;
    m_canWrite = false;
    return r;
}

void CArcVozdFile::DropHandle() {
    if (CloseFile() != 0) {
        m_file = nullptr;
    }
}

uint32_t CArcVozdFile::Read(void* buffer, uint32_t n, uint32_t* done) {
    *done = 0;
    size_t got = 0;
    const uint32_t r = VOZDReadFile(m_file, buffer, n, &got);
    *done = uint32_t(got);
    return r;
}

uint32_t CArcVozdFile::Write(const void* buffer, uint32_t n, uint32_t* done) {
    *done = 0;
    if (m_file != nullptr && !m_canWrite) {
        return api::kErrReadOnly;
    }
    size_t put = 0;
    const uint32_t r = VOZDWriteFile(m_file, buffer, n, &put);
    *done = uint32_t(put);
    return r;
}

uint32_t CArcVozdFile::Seek(uint64_t offset) {
    if (offset > uint64_t(INT64_MAX)) {
        return api::kErrInvalid;
    }
    return VOZDSetFilePointer(m_file, int64_t(offset), kVozdSeekAbsolute);
}

uint32_t CArcVozdFile::ReadFile(void* buffer, uint32_t n) {
    if (buffer == nullptr || n == 0) {
        return 0;
    }
    uint32_t done = 0;
    if (uint32_t r = Read(buffer, n, &done)) {
        return r;
    }
    return done == n ? 0 : api::kErrRead;
}

uint32_t CArcVozdFile::ReadFileEx(void* buffer, uint32_t n, uint64_t offset) {
    uint32_t count = 0;
    if (uint32_t r = ReadFileEx(buffer, n, offset, &count)) {
        return r;
    }
    return count == n ? 0 : api::kErrRead;
}

uint32_t CArcVozdFile::ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) {
    if (n > 0 && buffer == nullptr) {
        return api::kErrInvalid;
    }
    if (uint32_t r = Seek(offset)) {
        return r;
    }
    uint32_t done = 0;
    if (n > 0) {
        if (uint32_t r = Read(buffer, n, &done)) {
            return r;
        }
    }
    if (count != nullptr) {
        *count = done;
    }
    return 0;
}

uint32_t CArcVozdFile::WriteFile(const void* buffer, uint32_t n) {
    if (buffer == nullptr || n == 0) {
        return 0;
    }
    uint32_t done = 0;
    if (uint32_t r = Write(buffer, n, &done)) {
        return r;
    }
    return done == n ? 0 : api::kErrFormatLimit;
}

uint32_t CArcVozdFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) {
    uint32_t count = 0;
    if (uint32_t r = WriteFileEx(buffer, n, offset, &count)) {
        return r;
    }
    return count == n ? 0 : api::kErrFormatLimit;
}

uint32_t CArcVozdFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                                   uint32_t* count) {
    if (n > 0 && buffer == nullptr) {
        return api::kErrInvalid;
    }
    if (m_file != nullptr && !m_canWrite) {
        return api::kErrReadOnly;
    }
    uint64_t position = 0;
    if (uint32_t r = VOZDGetFilePointer(m_file, &position)) {
        return r;
    }
    if (uint32_t r = Seek(offset)) {
        return r;
    }
    uint32_t done = 0;
    const uint32_t written = n > 0 ? Write(buffer, n, &done) : 0;
    const uint32_t back = Seek(position);
    if (written != 0) {
        return written;
    }
    if (back != 0) {
        return back;
    }
    if (count != nullptr) {
        *count = done;
    }
    return 0;
}

uint64_t CArcVozdFile::GetFilePointer() {
    uint64_t position = 0;
    m_lastStatus = VOZDGetFilePointer(m_file, &position);
    return m_lastStatus == 0 ? position : kNaBadSize;
}

uint32_t CArcVozdFile::SetFilePointer(uint64_t offset) {
    return Seek(offset);
}

uint64_t CArcVozdFile::GetFileSize() {
    uint64_t size = 0;
    m_lastStatus = VOZDGetFileSize(m_file, &size);
    return m_lastStatus == 0 ? size : kNaBadSize;
}

uint32_t CArcVozdFile::SetFileSize(uint64_t size) {
    if (m_file != nullptr && !m_canWrite) {
        return api::kErrReadOnly;
    }
    uint64_t position = 0;
    if (uint32_t r = VOZDGetFilePointer(m_file, &position)) {
        return r;
    }
    uint32_t r = Seek(size);
    if (r == 0) {
        r = VOZDSetEOF(m_file);
    }
    // The position stays, as a local file's does, unless it is past the
    // new end.
    const uint32_t back = Seek(position < size ? position : size);
    return r != 0 ? r : back;
}

uint64_t CArcVozdFile::GetMaxFileSize() {
    if (m_maxFileSize != 0) {
        return m_maxFileSize;
    }
    if (m_file == nullptr) {
        return kNaBadSize;  // not kept: the volume is not asked yet
    }
    const uint64_t limit = VOZDGetMaxFileSize(m_file);
    m_maxFileSize = limit == 0 ? kNaBadSize : limit;
    return m_maxFileSize;
}

uint32_t CArcVozdFile::InternalMakeDir(const char* path, int isFilePath) {
    if (path == nullptr) {
        return kNaFail;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    std::string copy = path;
    for (char& c : copy) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (isFilePath) {
        const size_t cut = copy.rfind('/');
        if (cut == std::string::npos) {
            return 0;
        }
        copy.resize(cut);
    }
    while (!copy.empty() && copy.back() == '/') {
        copy.pop_back();
    }
    if (copy.empty()) {
        return 0;  // the root
    }
    bool creating = false;
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/' || copy[i - 1] == '/') {
            continue;  // inside a name, or a doubled separator
        }
        const std::string prefix = copy.substr(0, i);
        if (!creating) {
            const uint32_t attributes = GetFileAttributes(prefix.c_str());
            if (attributes != kNaFail) {
                if ((attributes & kNaAttrDirectory) == 0) {
                    return kNaFail;
                }
                continue;
            }
            creating = true;
        }
        if (uint32_t r = MakeDir(prefix.c_str())) {
            return r;
        }
    }
    return MakeDir(copy.c_str());
}

uint32_t CArcVozdFile::DeleteFile(const char* path) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    CloseFile();
    return VOZDDeleteFile(m_device, path);
}

uint32_t CArcVozdFile::Flush() {
    return m_file != nullptr ? VOZDFFlush(m_file) : 0;
}

uint32_t CArcVozdFile::MakeDir(const char* path) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    const uint32_t r = VOZDCreateDir(m_device, path);
    if (r == api::kErrExists) {
        // A file of that name is no folder to put things in.
        const uint32_t attributes = GetFileAttributes(path);
        return attributes != kNaFail && (attributes & kNaAttrDirectory) != 0 ? 0 : r;
    }
    return r;
}

uint32_t CArcVozdFile::DeleteDir(const char* path) {
    return m_readOnly ? api::kErrReadOnly : VOZDDeleteDir(m_device, path);
}

// A target that exists already is an error: nothing was renamed.
uint32_t CArcVozdFile::Rename(const char* oldPath, const char* newPath) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    CloseFile();
    return VOZDRenameFile(m_device, oldPath, newPath);
}

uint32_t CArcVozdFile::GetFileAttributes(const char* path) {
    uint32_t attributes = 0;
    uint32_t second = 0;
    if (VOZDGetFileAttributes(m_device, path, &attributes, &second) != 0) {
        return kNaFail;
    }
    return attributes & kVozdAttrMask;
}

uint32_t CArcVozdFile::SetFileAttributes(const char* path, uint32_t attributes) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    return VOZDSetFileAttributes(m_device, path, attributes & kVozdAttrMask) == 0 ? 0 : kNaFail;
}

uint32_t CArcVozdFile::GetFileTimes(uint64_t* creation, uint64_t* access, uint64_t* write) {
    if (m_path == nullptr) {
        return kNaFail;
    }
    uint64_t times[3] = {};
    if (VOZDGetTimes(m_device, m_path, &times[0], &times[1], &times[2]) != 0) {
        return kNaFail;
    }
    if (creation != nullptr) {
        *creation = times[0];
    }
    if (access != nullptr) {
        *access = times[1];
    }
    if (write != nullptr) {
        *write = times[2];
    }
    return 0;
}

uint32_t CArcVozdFile::SetFileTimes(const uint64_t* creation, const uint64_t* access,
                                    const uint64_t* write) {
    if (m_path == nullptr) {
        return kNaFail;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    uint64_t times[3] = {};
    if ((creation == nullptr || access == nullptr || write == nullptr) &&
        VOZDGetTimes(m_device, m_path, &times[0], &times[1], &times[2]) != 0) {
        return kNaFail;
    }
    if (creation != nullptr) {
        times[0] = *creation;
    }
    if (access != nullptr) {
        times[1] = *access;
    }
    if (write != nullptr) {
        times[2] = *write;
    }
    return VOZDSetTimes(m_device, m_path, times[0], times[1], times[2]) == 0 ? 0 : kNaFail;
}

uint32_t CArcVozdFile::OpenDir(const char* path, void** handle) {
    if (handle == nullptr) {
        return api::kErrInvalid;
    }
    VOZDDirHandle* dir = nullptr;
    const uint32_t r = VOZDOpenDir(m_device, path, &dir);
    *handle = dir;
    return r;
}

uint32_t CArcVozdFile::CloseDir(void* handle) {
    return VOZDCloseDir(m_device, static_cast<VOZDDirHandle*>(handle));
}

uint64_t CArcVozdFile::GetFileVolumeOffset() {
    uint64_t sector = 0;
    m_lastStatus = VOZDGetFileVolumeOffset(m_file, &sector);
    return m_lastStatus == 0 ? sector : 0;
}

uint32_t CArcVozdFile::GetFileObjInfo(void* record) {
    m_lastStatus = VOZDGetFileObjInfo(m_file, static_cast<VOZD::FileInfo*>(record));
    return m_lastStatus;
}

uint32_t CArcVozdFile::get_ssize(const char*) {
    return m_device != nullptr ? m_device->GetSectorSize() : 512;
}

uint32_t CVozdWindowFile::OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                                         uint32_t word) {
    // Files on volumes never grow to whole sectors: the padding bit goes
    // before the window sees it.
    if ((access & kNaPadToUnit) != 0) {
        return open_nobuf(path, mode, access & ~kNaPadToUnit, word);
    }
    return rwbuf::OpenCreateFile(path, mode, access, word);
}

OrvCArcVozdFile::~OrvCArcVozdFile() {
    CloseFile();
    if (m_partition != nullptr) {
        // The handle must not outlive the volume block it was opened on.
        DropHandle();
        m_partition->EnableLock();
        m_partition->ReleaseVolumeRWBlock();
        m_partition->DisableLock();
    }
}

namespace {
// A task over a virtual partition or volume is not possible.
constexpr uint32_t kEngVirtualTask = 0x11032;
}  // namespace

uint32_t OrvCArcVozdFile::Create(CPartition* partition, int readOnly) {
    if (partition == nullptr) {
        return api::kErrInvalid;
    }
    CPartition* physical = partition->GetPhysicalPartition();
    // A partition made in a later step of the model stands for nothing on
    // a disk yet: no volume there to hold the file.
    if (physical == nullptr ||
        (CModelRoot::Valid(physical->GetStubMan()) && !physical->IsPhysical())) {
        partition->SetLastError(kEngVirtualTask);
        return kEngVirtualTask;
    }
    // No write lock for a file: the lock takes the volume away from the
    // system, which writing a log or a settings file must not do.
    physical->EnableLock();
    api::IDeviceRWBlock* block = physical->GetVolumeRWBlock(readOnly != 0 ? 1 : 0, 0);
    physical->DisableLock();
    if (block == nullptr) {
        uint32_t error = physical->GetLastError();
        if (error == 0) {
            error = partition->GetLastError();
        }
        if (error == 0) {
            // A partition that lends no volume block without a reason
            // cannot hold such a file either.
            error = api::kEngNotSupported;
        } else {
            ORV_ERROR(error);
        }
        partition->SetLastError(error);
        return error;
    }
    m_partition = physical;
    const uint32_t r = CArcVozdFile::Create(block);
    if (r == 0 && readOnly != 0) {
        RefuseChanges();
    }
    return r;
}

CNAFile* CreateVozdFile(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        return nullptr;
    }
    auto* file = new (std::nothrow) CVozdWindowFile();
    if (file != nullptr && file->Create(device) != 0) {
        delete file;
        return nullptr;
    }
    return file;
}

CNAFile* CreateOrvVozdFile(CPartition* partition, int readOnly) {
    if (partition == nullptr) {
        return nullptr;
    }
    auto* file = new (std::nothrow) OrvCArcVozdFile();
    if (file == nullptr) {
        partition->SetLastError(api::kEngNoMemory);
        return nullptr;
    }
    if (file->Create(partition, readOnly) != 0) {
        delete file;
        return nullptr;
    }
    return file;
}
