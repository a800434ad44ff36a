// Owned file descriptors, open with a compact option word, whole reads and
// writes, status, pipes, tree copies, extended attributes and a read-only
// stream over a descriptor. Failures come back as codes; nothing throws but
// memory exhaustion.
//
// Every descriptor made here is close-on-exec, pipes included, so that no
// tool a process starts inherits what it holds (a raw disk, the far end of
// another child's pipe); a spawn's dup2 still hands a child the end it is
// given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mcom/file_path.h"
#include "mcom/result.h"

namespace mcom {

class File {
public:
    File() noexcept = default;
    // Adopts the descriptor.
    explicit File(int fd) noexcept : m_fd(fd) {}
    File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Closes what it still holds; the result of close is ignored.
    ~File();

    int fd() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Closes the descriptor; the File is empty afterwards whatever close
    // answered, so the descriptor is never closed twice.
    std::error_code Close() noexcept;
    // Hands the descriptor to the caller and leaves the File empty.
    int Release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// The option word of Open and OpenAt: these flags in the low 32 bits, the
// permission of a created file in the high 32, e.g.
// (0644ull << 32) | Write | Create | Exclusive.
struct OpenFlags {
    static constexpr uint64_t Read = 0x01;
    static constexpr uint64_t Write = 0x02;
    static constexpr uint64_t Create = 0x04;
    // Only together with Create.
    static constexpr uint64_t Exclusive = 0x08;
    static constexpr uint64_t Truncate = 0x20;
    static constexpr uint64_t Append = 0x40;
};

enum class FileKind : int32_t { Other = 0, Regular = 1, Directory = 2 };

struct FileInfo {
    int64_t size = 0;
    FileKind kind = FileKind::Other;
};

using Bytes = std::vector<uint8_t>;
using ExtendedAttributes = std::map<std::string, Bytes>;

// open(2) with the word's flags; neither Read nor Write opens read-only.
// Places the simulated Mac's privacy protection denies give EPERM.
// Errors are errno values in the generic category.
Result<File> Open(const FilePath& path, uint64_t options);
// The same through openat(2); a relative path is taken from `directory`.
Result<File> OpenAt(int directory, const FilePath& path, uint64_t options);

// One read(2), repeated only while it is interrupted; 0 at end of file.
Result<size_t> Read(const File& file, void* buffer, size_t size);
// Everything up to end of file, read 1 MiB at a time.
Result<Bytes> ReadAll(const File& file);
// Every byte, short writes continued; a failure leaves written what was.
std::error_code WriteAll(const File& file, const void* bytes, size_t length);

Result<FileInfo> Stat(const File& file);
// A link reports itself (Other), with its own size.
Result<FileInfo> LinkStat(const FilePath& path);
std::error_code Unlink(const FilePath& path);
// First the read end, then the write end.
Result<std::pair<File, File>> Pipe();

// A file, link or folder tree copied as copyfile's clone, no-follow,
// recursive and all flags do (links as links; data, modes, times,
// attributes). A failed copy takes back what it made. System category.
std::error_code CopyFile(const FilePath& from, const FilePath& to);

// An attribute's bytes; links are not followed. ENOATTR when it is
// missing. System category.
Result<Bytes> GetExtendedAttribute(const FilePath& path, const std::string& name);
// Every attribute by name, in name order; links are not followed; the
// first one that cannot be read fails the whole.
Result<ExtendedAttributes> GetExtendedAttributes(const FilePath& path);

// Whether the process may read the privacy-protected folders: true only
// when the protected folder's attribute could actually be read (a refusal,
// a missing folder and every other failure say no). Asked anew each call.
bool HasFullDiskAccess();

namespace file_details {

// Reads a descriptor 4096 bytes a refill; it owns the descriptor. A read
// error ends the stream as end of file does.
class FileBuffer : public std::streambuf {
public:
    explicit FileBuffer(int fd);
    ~FileBuffer() override;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    static constexpr size_t kSize = 4096;

protected:
    int_type underflow() override;

private:
    int m_fd;
    std::unique_ptr<char[]> m_buffer;
};

}  // namespace file_details

// A read-only stream over a descriptor it owns: writing and seeking fail.
class IOStream : private file_details::FileBuffer, public std::iostream {
public:
    explicit IOStream(int fd);
    explicit IOStream(File file);
    ~IOStream() override;
    using std::iostream::getloc;
};

}  // namespace mcom
