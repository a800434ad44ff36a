// Files for the format tests: an IFile over bytes in memory and one over a
// real file by path, both counting their writes so that a test can cut the
// device after the k-th one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_fsobject.h"

namespace FB::fbtest {

// Counts the writes of every file made with it; after `cutAfter` writes
// (negative: never) every further write fails as a pulled device would.
struct WriteCounter {
    // Refused writes are not added, so this is the number that were let through.
    int writes = 0;
    int cutAfter = -1;
    // Asked once before a write, and it both decides and counts. With cutAfter at 2, the first two
    // calls raise writes to 1 and 2 and return false; the third finds 2 >= 2 and returns true
    // without counting, as do later ones. With cutAfter at 0 the first write already fails.
    bool Cut() {
        if (cutAfter >= 0 && writes >= cutAfter) {
            return true;
        }
        ++writes;
        return false;
    }
};

// Everything of IFileSystemObject a plain file does not need.
template <class Base>
class CPlainObject : public Base {
public:
    // The answers below come in two kinds: an error code where a caller would wait for a result
    // that a plain file cannot give, and 0 where the call can be passed over without effect. The
    // ACL getters are of the second kind and leave their output arguments untouched.
    uint32_t SetPath(const String&, IPropertyBag*) override { return api::kFbNotSupported; }
    uint32_t GetInfo(FILE_INFO*) override { return api::kFbNotImplemented; }
    uint32_t SetInfo(const FILE_INFO*, bool) override { return api::kFbNotImplemented; }
    uint32_t GetVolumeInfo(VOLUME_INFO*) override { return api::kFbNotImplemented; }
    uint32_t NewEnum(uint32_t, IFileSystemEnum**) override { return api::kFbNotImplemented; }
    uint32_t SetMasks(CComplexMask*, CComplexMask*) override { return 0; }
    bool TestMask() override { return true; }
    uint32_t GetFlags() override { return 0; }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }
    uint32_t LogicalRead(void*, uint32_t, uint32_t*) override { return api::kFbNotImplemented; }
    // All 64 bits set, the largest value the type holds, so a comparison with this size finds no
    // limit.
    uint32_t GetMaxSize(uint64_t* size) override {
        *size = ~uint64_t{0};
        return 0;
    }
    uint32_t Flush() override { return 0; }
};

// Bytes in memory, always open.
class CMemFile : public CFBBaseObject, public CPlainObject<IFile> {
public:
    // The counter is kept as a bare pointer and not owned; it has to outlive the file. Without
    // one, writes are neither counted nor cut.
    explicit CMemFile(std::vector<uint8_t> bytes = {}, WriteCounter* counter = nullptr)
        : m_bytes(std::move(bytes)), m_counter(counter) {}
    FB_BEGIN_INTERFACE_MAP(CMemFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // Changing the bytes here does not move the position, which may then lie past the end; Read
    // copes with that.
    std::vector<uint8_t>& Bytes() { return m_bytes; }

    String GetPath() override { return String("mem"); }
    String GetPublicPath() override { return String("mem"); }
    bool Exists() override { return true; }
    // Both arguments are ignored, so creating over existing bytes succeeds and empties them,
    // unlike CDiskFile, which can refuse an existing file.
    uint32_t Create(uint32_t, uint32_t) override {
        m_bytes.clear();
        m_at = 0;
        return 0;
    }
    // Rewinds to the start but keeps the bytes, so what was written can be read back after
    // reopening.
    uint32_t Open(ACCESS_MODE, uint32_t) override {
        m_at = 0;
        return 0;
    }
    uint32_t Close() override { return 0; }
    uint32_t Read(void* buffer, uint32_t* length, uint64_t position) override {
        // Reads and writes go through the current position only; a caller that wants another place
        // calls SetPosition first.
        if (position != kCurrentPosition) {
            return api::kFbNotImplemented;
        }
        // Compared before subtracting because the position may be past the end: with 10 bytes and
        // the position at 12, the unsigned difference would wrap to a huge number instead of 0.
        const size_t left = m_at < m_bytes.size() ? m_bytes.size() - m_at : 0;
        // A short read is a success, and the length tells the caller how much came. With 10 bytes
        // and the position at 8, a request for 5 yields 2, and the next one yields 0.
        const uint32_t n = *length < left ? *length : uint32_t(left);
        if (n != 0) {
            std::memcpy(buffer, m_bytes.data() + m_at, n);
        }
        m_at += n;
        *length = n;
        return 0;
    }
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) override {
        if (position != kCurrentPosition) {
            return api::kFbNotImplemented;
        }
        // Asked before anything changes, so a cut write leaves both the bytes and the position as
        // they were. A write refused for its position is turned away earlier and does not count.
        if (m_counter != nullptr && m_counter->Cut()) {
            return api::kFbIoStopped;
        }
        // Writing past the end fills the gap with zeros. With 2 bytes and the position at 4, a
        // write of 3 grows the vector to 7, and bytes 2 and 3 are 0.
        if (m_at + *length > m_bytes.size()) {
            m_bytes.resize(m_at + *length);
        }
        std::memcpy(m_bytes.data() + m_at, buffer, *length);
        m_at += *length;
        return 0;
    }
    uint32_t GetPosition(uint64_t* position) override {
        *position = m_at;
        return 0;
    }
    // Takes a position beyond the end too; the bytes grow only when something is written there.
    uint32_t SetPosition(uint64_t position) override {
        m_at = size_t(position);
        return 0;
    }
    uint32_t GetSize(uint64_t* size) override {
        *size = m_bytes.size();
        return 0;
    }
    uint32_t Delete() override {
        m_bytes.clear();
        return 0;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_at = 0;
    WriteCounter* m_counter;
};

// A real file by path, opened with open(2).
class CDiskFile : public CFBBaseObject, public CPlainObject<IFile> {
public:
    explicit CDiskFile(std::string path, WriteCounter* counter = nullptr)
        : m_path(std::move(path)), m_counter(counter) {}
    // Releases the descriptor of a file still open; on a closed file Close merely returns its
    // error code, which is dropped here.
    ~CDiskFile() override { Close(); }
    FB_BEGIN_INTERFACE_MAP(CDiskFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    String GetPath() override { return String(m_path); }
    String GetPublicPath() override { return String(m_path); }
    bool Exists() override { return ::access(m_path.c_str(), F_OK) == 0; }
    uint32_t Create(uint32_t, uint32_t flags) override {
        // Without this, creating or opening a second time would overwrite m_fd and leak the
        // earlier descriptor.
        Close();
        int mode = O_RDWR | O_CREAT | O_CLOEXEC;
        // With kCreateNew an existing file makes open(2) fail with EEXIST, reported below as its
        // own code; any other mode empties the existing file.
        mode |= (flags & kCreateModeMask) == kCreateNew ? O_EXCL : O_TRUNC;
        m_fd = ::open(m_path.c_str(), mode, 0644);
        if (m_fd < 0) {
            return errno == EEXIST ? api::kFbFileExists : api::kFbCannotCreateTarget;
        }
        return 0;
    }
    uint32_t Open(ACCESS_MODE mode, uint32_t) override {
        Close();
        // Any mode but kAccessRead opens for both reading and writing. There is no O_CREAT, so a
        // missing file is reported as not found and not made.
        m_fd = ::open(m_path.c_str(), (mode == kAccessRead ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        return m_fd < 0 ? (errno == ENOENT ? api::kFbNotFound : api::kFbCannotOpenFile) : 0;
    }
    uint32_t Close() override {
        if (m_fd < 0) {
            return api::kFbCannotOpenFile;
        }
        ::close(m_fd);
        // Marks the file closed, so that a second Close cannot hit a descriptor number the system
        // has since given to something else.
        m_fd = -1;
        return 0;
    }
    uint32_t Read(void* buffer, uint32_t* length, uint64_t position) override {
        if (m_fd < 0) {
            return api::kFbCannotOpenFile;
        }
        if (position != kCurrentPosition) {
            return api::kFbNotImplemented;
        }
        uint32_t done = 0;
        // read(2) may return fewer bytes than asked for, so it is repeated until the request is
        // filled or a return of 0 marks the end. On an error the caller's length is left
        // unchanged.
        while (done < *length) {
            const ssize_t n = ::read(m_fd, static_cast<uint8_t*>(buffer) + done, *length - done);
            if (n < 0) {
                return api::kFbUnexpected;
            }
            if (n == 0) {
                break;
            }
            done += uint32_t(n);
        }
        *length = done;
        return 0;
    }
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t position) override {
        if (m_fd < 0) {
            return api::kFbCannotOpenFile;
        }
        if (position != kCurrentPosition) {
            return api::kFbNotImplemented;
        }
        if (m_counter != nullptr && m_counter->Cut()) {
            return api::kFbIoStopped;
        }
        // Written in one call, so one count of the counter is one write(2). A partial write is
        // reported as a failure, though the part written stays in the file.
        const ssize_t n = ::write(m_fd, buffer, *length);
        if (n != ssize_t(*length)) {
            return api::kFbUnexpected;
        }
        return 0;
    }
    uint32_t GetPosition(uint64_t* position) override {
        if (m_fd < 0) {
            return api::kFbCannotOpenFile;
        }
        *position = uint64_t(::lseek(m_fd, 0, SEEK_CUR));
        return 0;
    }
    uint32_t SetPosition(uint64_t position) override {
        if (m_fd < 0) {
            return api::kFbCannotOpenFile;
        }
        return ::lseek(m_fd, off_t(position), SEEK_SET) < 0 ? api::kFbUnexpected : 0;
    }
    uint32_t GetSize(uint64_t* size) override {
        struct stat st;
        // An open file is measured through its descriptor, which holds even when the path has been
        // removed or replaced; a closed one through its path.
        if (m_fd < 0 ? ::stat(m_path.c_str(), &st) != 0 : ::fstat(m_fd, &st) != 0) {
            return api::kFbNotFound;
        }
        *size = uint64_t(st.st_size);
        return 0;
    }
    uint32_t Delete() override {
        Close();
        // A file that is already gone counts as deleted. The condition groups as (unlink succeeded
        // or ENOENT), and errno is looked at only after unlink failed.
        return ::unlink(m_path.c_str()) == 0 || errno == ENOENT ? 0 : api::kFbAccessDenied;
    }

private:
    std::string m_path;
    int m_fd = -1;
    WriteCounter* m_counter;
};

}  // namespace FB::fbtest
