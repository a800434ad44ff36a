// The engine's one abstract file. Archive, log and most other engine code
// opens, reads, writes and sizes files only through it.
//
// Status results: 0 success, 0xFFFFFFFF (kNaFail) a failure without detail,
// any other value the back-end's own code (errno for local files). Sizes and
// positions answer all ones on failure.
#pragma once

#include <cstdint>

inline constexpr uint32_t kNaFail = 0xFFFFFFFF;
inline constexpr uint64_t kNaBadSize = ~uint64_t{0};

// OpenCreateFile modes and access words.
inline constexpr uint32_t kNaOpenExisting = 1;
inline constexpr uint32_t kNaCreate = 2;  // truncates an existing file
inline constexpr uint32_t kNaRead = 0x80000000;
inline constexpr uint32_t kNaWrite = 0x40000000;
inline constexpr uint32_t kNaReadWrite = 0xC0000000;

// SetFileAttributes attribute word.
inline constexpr uint32_t kNaAttrHidden = 2;
// GetFileAttributes: a directory.
inline constexpr uint32_t kNaAttrDirectory = 0x10;

class CNAFile {
public:
    CNAFile() = default;
    CNAFile(const CNAFile&) = delete;
    CNAFile& operator=(const CNAFile&) = delete;
    // Destroying a file object closes its file.
    virtual ~CNAFile() = default;

    virtual uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                                    uint32_t word) = 0;
    virtual uint32_t CloseFile() = 0;
    // Exactly n bytes at the file pointer, which advances.
    virtual uint32_t ReadFile(void* buffer, uint32_t n) = 0;
    // Exactly n bytes at the offset.
    virtual uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) = 0;
    // What there is at the offset; *count receives the bytes read.
    virtual uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) = 0;
    virtual uint32_t WriteFile(const void* buffer, uint32_t n) = 0;
    virtual uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) = 0;
    virtual uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                                 uint32_t* count) = 0;
    virtual uint64_t GetFilePointer() = 0;
    virtual uint32_t SetFilePointer(uint64_t offset) = 0;
    virtual uint64_t GetFileSize() = 0;
    virtual uint32_t SetFileSize(uint64_t size) = 0;
    virtual uint64_t GetMaxFileSize() { return kNaBadSize; }
    virtual uint64_t GetMediaSize() { return 0; }
    virtual char PathSeparator() { return '/'; }
    // Creates every missing folder of a path; with isFilePath the last
    // component is a file name and is left alone.
    virtual uint32_t InternalMakeDir(const char* path, int isFilePath);
    virtual uint32_t DeleteFile(const char* path);
    virtual uint32_t Flush() { return kNaFail; }
    virtual uint32_t MakeDir(const char* path);
    virtual uint32_t DeleteDir(const char* path);
    virtual uint32_t Rename(const char* oldPath, const char* newPath);
    virtual uint32_t GetFileAttributes(const char* path);
    virtual uint32_t SetFileAttributes(const char* path, uint32_t attributes);
    virtual uint32_t GetFileTimes(uint64_t* t1, uint64_t* t2, uint64_t* t3);
    virtual uint32_t SetFileTimes(const uint64_t* t1, const uint64_t* t2, const uint64_t* t3);
    virtual uint32_t OpenDir(const char* path, void** handle);
    virtual void* ReadDir(void* handle);
    virtual uint32_t CloseDir(void* handle);
    virtual uint64_t GetFileVolumeOffset() { return 0; }
    virtual uint32_t GetFileObjInfo(void* record);
    virtual uint64_t GetMediaFreeSpace(const char* path);
    virtual void SmbSetCredentials(const char* user, const char* password);
    virtual uint32_t SmbImpersonate(const char* name);
    // Hands the data to WriteFile in pieces of at most the fragment size.
    virtual uint32_t FragmentedWriteFile(const void* buffer, uint32_t n);

    // The virtual OpenCreateFile, for back-ends that wrap another.
    uint32_t open_nobuf(const char* path, uint32_t mode, uint32_t access, uint32_t word) {
        return OpenCreateFile(path, mode, access, word);
    }

    // What identifies the file's last write: its modification time in
    // nanoseconds, its size and, where the back-end knows them, its inode
    // and status-change time. All zero when nothing can be told.
    struct WriteStamp {
        uint64_t modifiedNs = 0;
        uint64_t size = 0;
        uint64_t inode = 0;
        uint64_t changedNs = 0;
        bool operator==(const WriteStamp&) const = default;
    };
    // The open file's stamp; by default the write time GetFileTimes gives
    // (in the back-end's unit) and the size.
    virtual uint32_t GetWriteStamp(WriteStamp* stamp);

    uint32_t m_discard = 0;       // a buffered file drops its pending data
    uint32_t m_fragmentSize = 0;  // 0: FragmentedWriteFile does not split

    // The window capacity of buffered files opened from now on, in MiB.
    static uint8_t m_FileWriteCacheSizeMB;
};
