#include "stub1/arc/vozd_file.h"

#include <new>
#include <string>

#include "core/api/result.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

// A file on the volume of a block device, through the library's exported
// calls, which mount the volume while the file is open. Paths are UTF-8 with
// "/" or "\\" between names. Results are the library's codes.
class CVozdFile final : public CNAFile {
public:
    // `partition`, when given, lent the device and gets it back when the
    // file object goes; `readOnly` refuses every change.
    CVozdFile(api::IDeviceRWBlock* device, CPartition* partition, bool readOnly)
        : m_device(device), m_partition(partition), m_readOnly(readOnly) {}
    ~CVozdFile() override {
        CVozdFile::CloseFile();
        if (m_partition != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
    }

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access, uint32_t) override {
        CloseFile();
        if (path == nullptr || (mode != kNaOpenExisting && mode != kNaCreate)) {
            return api::kErrInvalid;
        }
        const bool write = mode == kNaCreate || (access & kNaWrite) != 0;
        if (write && m_readOnly) {
            return api::kErrReadOnly;
        }
        m_file = VOZDOpenFile(m_device, path, mode == kNaCreate ? "wb" : "rb");
        if (m_file == nullptr) {
            uint32_t r = VOZDGetLastError();
            return r != 0 ? r : api::kErrFailed;
        }
        m_canWrite = write;
        return 0;
    }

    uint32_t CloseFile() override {
        if (m_file == nullptr) {
            return 0;
        }
        bool stillOpen = false;
        uint32_t r = VOZDCloseFile(m_file, &stillOpen);
        // A file whose close failed and that the library keeps open is
        // tried again by the next close.
        if (!stillOpen) {
            m_file = nullptr;
        }
        return r;
    }

    uint32_t ReadFile(void* buffer, uint32_t n) override {
        size_t done = 0;
        if (uint32_t r = Read(buffer, n, &done); r != 0) {
            return r;
        }
        return done == n ? 0 : api::kErrRead;
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override {
        uint32_t count = 0;
        if (uint32_t r = ReadFileEx(buffer, n, offset, &count); r != 0) {
            return r;
        }
        return count == n ? 0 : api::kErrRead;
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override {
        if (uint32_t r = SetFilePointer(offset); r != 0) {
            return r;
        }
        size_t done = 0;
        uint32_t r = Read(buffer, n, &done);
        if (count != nullptr) {
            *count = uint32_t(done);
        }
        return r;
    }

    uint32_t WriteFile(const void* buffer, uint32_t n) override {
        size_t done = 0;
        if (uint32_t r = Write(buffer, n, &done); r != 0) {
            return r;
        }
        return done == n ? 0 : api::kErrWrite;
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override {
        uint32_t count = 0;
        if (uint32_t r = WriteFileEx(buffer, n, offset, &count); r != 0) {
            return r;
        }
        return count == n ? 0 : api::kErrWrite;
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        if (uint32_t r = SetFilePointer(offset); r != 0) {
            return r;
        }
        size_t done = 0;
        uint32_t r = Write(buffer, n, &done);
        if (count != nullptr) {
            *count = uint32_t(done);
        }
        return r;
    }

    uint64_t GetFilePointer() override {
        uint64_t position = 0;
        return VOZDGetFilePointer(m_file, &position) == 0 ? position : kNaBadSize;
    }
    uint32_t SetFilePointer(uint64_t offset) override {
        if (offset > uint64_t(INT64_MAX)) {
            return api::kErrInvalid;
        }
        return VOZDSetFilePointer(m_file, int64_t(offset), kVozdSeekAbsolute);
    }
    uint64_t GetFileSize() override {
        uint64_t size = 0;
        return VOZDGetFileSize(m_file, &size) == 0 ? size : kNaBadSize;
    }
    uint32_t SetFileSize(uint64_t size) override {
        if (!m_canWrite) {
            return m_file == nullptr ? api::kErrInvalid : api::kErrReadOnly;
        }
        const uint64_t position = GetFilePointer();
        uint32_t r = SetFilePointer(size);
        if (r == 0) {
            r = VOZDSetEOF(m_file);
        }
        if (position != kNaBadSize) {
            SetFilePointer(position < size ? position : size);
        }
        return r;
    }
    uint64_t GetMaxFileSize() override { return VOZDGetMaxFileSize(m_file); }
    uint64_t GetMediaSize() override {
        return m_device != nullptr ? m_device->GetNumberOfBytes() : 0;
    }

    uint32_t InternalMakeDir(const char* path, int isFilePath) override {
        if (path == nullptr) {
            return api::kErrInvalid;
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
            copy.resize(cut == std::string::npos ? 0 : cut);
        }
        for (size_t i = 1; i <= copy.size(); ++i) {
            if (i < copy.size() && copy[i] != '/') {
                continue;
            }
            if (copy[i - 1] == '/') {
                continue;  // the root, or a doubled separator
            }
            if (uint32_t r = MakeDir(copy.substr(0, i).c_str()); r != 0) {
                return r;
            }
        }
        return 0;
    }
    uint32_t MakeDir(const char* path) override {
        if (m_readOnly) {
            return api::kErrReadOnly;
        }
        uint32_t r = VOZDCreateDir(m_device, path);
        return r == api::kErrExists ? 0 : r;
    }
    uint32_t DeleteFile(const char* path) override {
        return m_readOnly ? api::kErrReadOnly : VOZDDeleteFile(m_device, path);
    }
    uint32_t DeleteDir(const char* path) override {
        return m_readOnly ? api::kErrReadOnly : VOZDDeleteDir(m_device, path);
    }
    uint32_t Rename(const char* oldPath, const char* newPath) override {
        return m_readOnly ? api::kErrReadOnly : VOZDRenameFile(m_device, oldPath, newPath);
    }
    uint32_t Flush() override { return m_file != nullptr ? VOZDFFlush(m_file) : 0; }
    uint32_t GetFileAttributes(const char* path) override {
        uint32_t attributes = 0;
        uint32_t second = 0;
        return VOZDGetFileAttributes(m_device, path, &attributes, &second) == 0 ? attributes
                                                                                : kNaFail;
    }
    uint32_t SetFileAttributes(const char* path, uint32_t attributes) override {
        return m_readOnly ? api::kErrReadOnly : VOZDSetFileAttributes(m_device, path, attributes);
    }
    // Creation, last access and last write of the open file.
    uint32_t GetFileTimes(uint64_t* creation, uint64_t* access, uint64_t* write) override {
        VOZD::FileInfo info{};
        if (uint32_t r = VOZDGetFileObjInfo(m_file, &info); r != 0) {
            return r;
        }
        if (creation != nullptr) {
            *creation = info.creationTime;
        }
        if (access != nullptr) {
            *access = info.accessTime;
        }
        if (write != nullptr) {
            *write = info.writeTime;
        }
        return 0;
    }
    uint64_t GetFileVolumeOffset() override {
        uint64_t sector = 0;
        return VOZDGetFileVolumeOffset(m_file, &sector) == 0 ? sector : 0;
    }
    uint32_t GetFileObjInfo(void* record) override {
        return VOZDGetFileObjInfo(m_file, static_cast<VOZD::FileInfo*>(record));
    }
    uint64_t GetMediaFreeSpace(const char*) override { return VOZDGetMediaFreeSpace(m_device); }

private:
    uint32_t Read(void* buffer, size_t n, size_t* done) {
        if (m_file == nullptr || buffer == nullptr) {
            return api::kErrInvalid;
        }
        return VOZDReadFile(m_file, buffer, n, done);
    }
    uint32_t Write(const void* buffer, size_t n, size_t* done) {
        if (m_file == nullptr || buffer == nullptr) {
            return api::kErrInvalid;
        }
        if (!m_canWrite) {
            return api::kErrReadOnly;
        }
        return VOZDWriteFile(m_file, buffer, n, done);
    }

    api::IDeviceRWBlock* m_device;
    CPartition* m_partition;
    bool m_readOnly;
    bool m_canWrite = false;
    CVOZDFile* m_file = nullptr;
};

}  // namespace

CNAFile* CreateVozdFile(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) CVozdFile(device, nullptr, device->IsReadOnly());
}

CNAFile* CreateOrvVozdFile(CPartition* partition, int readOnly) {
    if (partition == nullptr) {
        return nullptr;
    }
    api::IDeviceRWBlock* device = partition->GetVolumeRWBlock(readOnly != 0 ? 1 : 0, 0);
    if (device == nullptr) {
        // The partition tells why; a partition that offers no volume device
        // without a reason cannot hold such a file either.
        if (partition->GetLastError() == 0) {
            partition->SetLastError(api::kEngNotSupported);
        }
        return nullptr;
    }
    CNAFile* file =
        new (std::nothrow) CVozdFile(device, partition, readOnly != 0 || device->IsReadOnly());
    if (file == nullptr) {
        partition->ReleaseVolumeRWBlock();
        partition->SetLastError(api::kEngNoMemory);
    }
    return file;
}
