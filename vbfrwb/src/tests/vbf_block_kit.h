// Test support for templates, template building and the Vbf block: a log
// that keeps its lines, files in memory (with a cut after the k-th write),
// local files behind the file service, parts made up in memory, and real
// partition and disk archives written through the container.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "archive/testing/arc_kit.h"
#include "core/file_io_stub.h"
#include "core/mem_mgr.h"
#include "testing/tools.h"
#include "vbfrwb/src/vbfarc.h"
#include "vbfrwb/src/vbftmpl.h"

namespace vbftest {

// Keeps what the tested code reports: trace text in `lines`, error codes in `errors`. AddRef and
// Release count nothing, so the log belongs to the test and must outlive whatever was given a
// pointer to it.
class RecordingLog final : public api::ILog {
public:
    // Saying yes for any mask keeps callers that ask first from skipping a message, so it still
    // reaches `lines`.
    bool CanTrace(uint32_t) override { return true; }
    int32_t Trace(uint32_t, int32_t, const char* format, ...) override {
        va_list a;
        va_start(a, format);
        char text[1024];
        // The bound keeps 1023 characters and the terminator. A longer message is cut, not
        // refused, so a test must look for its text within that length.
        std::vsnprintf(text, sizeof text, format, a);
        va_end(a);
        lines.push_back(text);
        return 0;
    }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t code, const char*, uint64_t) override {
        errors.push_back(code);
        return 0;
    }
    // Only the code is kept; the format and its arguments are dropped, so tests can check which
    // errors came and in what order, but not their wording.
    int32_t Error(int32_t code, const char*, uint64_t, const char*, ...) override {
        errors.push_back(code);
        return 0;
    }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t) override { return 0; }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t, const char*,
                      ...) override {
        return 0;
    }
    int32_t GetRootError(int32_t*, uint32_t*) override { return 0; }
    int32_t GetRootDescription(char*, uint32_t, uint32_t*) override { return 0; }
    int32_t AddRootErrorParam(const char*, const char*, const char*) override { return 0; }
    int32_t GetRootErrorParams(char*, uint32_t, uint32_t*) override { return 0; }
    void ClearRootError() override {}
    uint32_t GetLogMask(bool) override { return ~0u; }
    uint32_t GetIndent() override { return 0; }
    // Child logs are refused with -1 and the out pointer is left as it was.
    int32_t CreateLog(const char*, api::ILog**) override { return -1; }
    int32_t CreateLog(const char*, uint32_t, int32_t, api::ILog**) override { return -1; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    std::vector<std::string> lines;
    std::vector<int32_t> errors;
};

// A root memory manager; what is left allocated at the end fails the test.
class Memory {
public:
    Memory() : m_mm(new core::TMemMgr(nullptr, 0)) {}
    // The count must be read before Release, which gives up the manager. Whatever allocates from
    // it has to be gone by now, so declare the Memory ahead of its users in a test: locals are
    // destroyed in reverse order.
    ~Memory() {
        EXPECT_EQ(InUse(), 0u) << "memory left allocated";
        m_mm->Release();
    }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    api::IMemoryManager* get() const { return m_mm; }
    uint64_t InUse() const {
        // Zeroed first, because the result of GetStat is not looked at and the field must hold a
        // value either way.
        api::IMemoryManager::MemStat s{};
        m_mm->GetStat(&s);
        return s.bytesInUse;
    }

private:
    core::TMemMgr* m_mm;
};

// Passes the first `allow` allocations to `parent` and refuses the rest.
class ShortMemory final : public api::IMemoryManager {
public:
    ShortMemory(api::IMemoryManager* parent, uint64_t allow) : m_parent(parent), m_allow(allow) {}
    using api::IMemoryManager::Malloc;
    // The plain memory operations go straight to the parent and do not use up the allowance.
    void* Memset(void* d, int v, size_t n) override { return m_parent->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_parent->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override {
        return m_parent->Memcmp(a, b, n);
    }
    void* Memmove(void* d, const void* s, size_t n) override { return m_parent->Memmove(d, s, n); }
    // The allowance counts calls, not bytes: with `allow` 2 the first two requests reach the
    // parent and the third gets null and raises `refused`. Freeing a block gives no allowance
    // back.
    void* Malloc(size_t size, uint32_t flags) override {
        if (m_allow == 0) {
            ++refused;
            return nullptr;
        }
        --m_allow;
        return m_parent->Malloc(size, flags);
    }
    // Blocks come from the parent, so they go back to it, and the parent's statistics stay right
    // for the leak check in Memory.
    void Free(void* block) override { m_parent->Free(block); }
    // Goes through the overload above, so a request is counted once whichever form the caller
    // uses. The file and line arguments are dropped.
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Check() override { return 0; }
    int32_t GetStat(MemStat* out) override { return m_parent->GetStat(out); }
    int32_t CreateMemoryManager(uint32_t, api::IMemoryManager**) override { return -1; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override { return -1; }

    uint64_t refused = 0;

private:
    api::IMemoryManager* m_parent;
    uint64_t m_allow;
};

// A file in memory; every write and size change after the first `cutAfter`
// fails and changes nothing.
class MemFile final : public api::IFile {
public:
    std::vector<uint8_t> data;
    // The default is a count no test reaches, so a file nobody configures does not fail.
    uint64_t cutAfter = ~uint64_t{0};
    uint64_t changes = 0;

    api::Result Close() override { return 0; }
    api::Result GetSize(uint64_t* size) override {
        *size = data.size();
        return 0;
    }
    api::Result SetSize(const uint64_t& size) override {
        // The old value of `changes` is compared: with `cutAfter` 2 the calls that see 0 and 1
        // pass and the one that sees 2 fails. Refused calls are counted too, so once the cut is
        // reached every later change fails as well.
        if (changes++ >= cutAfter) {
            return api::kErrWrite;
        }
        data.resize(size_t(size), 0);
        return 0;
    }
    using api::IFile::ReadBytes;
    using api::IFile::WriteBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        // The offset is tested first so that the subtraction cannot wrap. With 12 bytes of data,
        // offset 10 and length 5, 5 > 2 refuses the read. A read is whole or fails; on failure
        // neither the buffer nor `done` is touched.
        if (offset > data.size() || length > data.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, data.data() + offset, length);
        if (done != nullptr) {
            *done = length;
        }
        return 0;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* bytes, size_t length, size_t* done,
                           uint32_t) override {
        if (changes++ >= cutAfter) {
            return api::kErrWrite;
        }
        // Writing past the end grows the file, and a gap between the old end and the offset is
        // filled with zeros.
        if (offset + length > data.size()) {
            data.resize(size_t(offset + length), 0);
        }
        std::memcpy(data.data() + offset, bytes, length);
        if (done != nullptr) {
            *done = length;
        }
        return 0;
    }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result GetTimes(uint64_t* a, uint64_t* b, uint64_t* c) override {
        *a = *b = *c = 0;
        return 0;
    }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }
};

// A local file of the file service below.
class PosixFile final : public api::IFile {
public:
    // Takes over the descriptor, which Close gives back to the system.
    explicit PosixFile(int fd) : m_fd(fd) {}
    // Ends the object as well as the descriptor, so the pointer is dead after this call. The
    // private destructor leaves this as the way out and keeps the class off the stack.
    api::Result Close() override {
        ::close(m_fd);
        delete this;
        return 0;
    }
    api::Result GetSize(uint64_t* size) override {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) {
            return api::kErrFailed;
        }
        *size = uint64_t(st.st_size);
        return 0;
    }
    api::Result SetSize(const uint64_t& size) override {
        return ::ftruncate(m_fd, off_t(size)) == 0 ? 0 : api::kErrFailed;
    }
    using api::IFile::ReadBytes;
    using api::IFile::WriteBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        size_t got = 0;
        // pread may return less than asked, so the loop goes on from where it stopped. Zero (end
        // of file) or an error ends it, and `done` then tells how much arrived even though the
        // result is kErrRead.
        while (got < length) {
            const ssize_t n =
                ::pread(m_fd, static_cast<char*>(buffer) + got, length - got, off_t(offset + got));
            if (n <= 0) {
                break;
            }
            got += size_t(n);
        }
        if (done != nullptr) {
            *done = got;
        }
        return got == length ? 0 : api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* bytes, size_t length, size_t* done,
                           uint32_t) override {
        // Counted before the attempt, so failed writes are included.
        ++writes;
        const ssize_t n = ::pwrite(m_fd, bytes, length, off_t(offset));
        if (done != nullptr) {
            *done = n > 0 ? size_t(n) : 0;
        }
        // One pwrite and no retry: a short write is reported as a failure, with the bytes that did
        // go out in `done`.
        return n == ssize_t(length) ? 0 : api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return ::fsync(m_fd) == 0 ? 0 : api::kErrFailed; }
    api::Result GetTimes(uint64_t* a, uint64_t* b, uint64_t* c) override {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) {
            return api::kErrFailed;
        }
        *a = uint64_t(st.st_ctime);
        *b = uint64_t(st.st_mtime);
        *c = uint64_t(st.st_atime);
        return 0;
    }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

    // Shared by all PosixFile objects and not reset here, so a test should compare the values
    // before and after the step it watches.
    static inline uint64_t writes = 0;

private:
    ~PosixFile() = default;
    int m_fd;
};

// Local paths as the file service sees them; counts what it opens.
class PosixFileIo final : public core::FileIoStub {
public:
    api::Result OpenCreate(const char* path, const char*, uint32_t flags,
                           api::IFile** out) override {
        *out = nullptr;
        const bool write = (flags & api::kFileWrite) != 0;
        int mode = write ? O_RDWR : O_RDONLY;
        // A file is made or emptied only if creating is asked for and opening an existing one is
        // not. With both flags set the existing file is opened with its contents kept, and a
        // missing one is an error.
        if ((flags & api::kFileOpenExisting) == 0 && (flags & api::kFileCreate) != 0) {
            mode |= O_CREAT | O_TRUNC;
        }
        // O_CLOEXEC keeps the descriptor out of the programs that tests start through the shell.
        const int fd = ::open(path, mode | O_CLOEXEC, 0644);
        if (fd < 0) {
            return api::kErrFailed;
        }
        // Reached only after a successful open, so failed attempts appear in neither counter. The
        // new object belongs to the caller until its Close.
        ++opened;
        writable += write ? 1 : 0;
        *out = new PosixFile(fd);
        return 0;
    }
    // The answer is in `*exists`; the result is 0 whether or not the path is there.
    api::Result Exists(const char* path, int* exists) override {
        *exists = ::access(path, F_OK) == 0 ? 1 : 0;
        return 0;
    }
    api::Result Delete(const char* path) override {
        return ::unlink(path) == 0 ? 0 : api::kErrFailed;
    }

    int opened = 0;
    int writable = 0;
};

// Little-endian stores into a header buffer.
inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) {
    // Lowest byte first: v = 0x1234 with n = 2 stores 0x34, then 0x12. `n` may be at most 8, the
    // width of `v`, and the caller keeps at + n inside the buffer.
    for (size_t i = 0; i < n; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

// What a partition archive's header says of its partition.
struct PartitionFields {
    uint64_t start = 0;  // on the source disk
    uint64_t size = 0;   // sectors
    bool primary = true;
    uint8_t fsType = 0;
    uint32_t sectorSize = 512;
};

// What a disk archive's header says of its disk.
struct DiskFields {
    uint8_t kind = 3;
    uint64_t totalSectors = 0;
    uint64_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
    uint32_t sectorSize = 512;
    uint16_t styleBits = 0;  // 4: GPT (style 3)
    const char* model = "Test disk";
};

constexpr uint32_t kVarLength = 5200;
constexpr uint32_t kRefRoom = 8192;
// The three areas make up one buffer. The reference room starts out as zeros and gives
// WriteArchive space to insert volume references without reallocating the header.
constexpr uint32_t kHeaderLength = IMGHDR::kFixedSize + kVarLength + kRefRoom;

// Fills what partition and disk headers share. The version stays 0 here, since the caller chooses
// it, and with it the offsets at which the other fields belong.
inline std::vector<uint8_t> NewHeader(uint8_t kind, uint32_t sectorSize) {
    std::vector<uint8_t> hb(kHeaderLength, 0);
    auto* h = reinterpret_cast<IMGHDR*>(hb.data());
    h->headerLength = kHeaderLength;
    h->creationTime = 1700000000;
    h->sectorsPerBlock = 4096;
    h->kind = kind;
    h->varLength = kVarLength;
    uint8_t shift = 0;
    // Finds the smallest power of two not below the size: 512 gives 9 and 4096 gives 12. A size
    // that is no power of two is rounded up, so 3000 also gives 12 and the shift then disagrees
    // with the size field.
    while ((1u << shift) < sectorSize) {
        ++shift;
    }
    h->sectorShift = shift;
    return hb;
}

// The fixed head of a fake part's header: kind, sizes, identifier.
inline std::vector<uint8_t> PartitionHeader(const PartitionFields& f, uint64_t guid = 0) {
    std::vector<uint8_t> hb = NewHeader(0, f.sectorSize);
    reinterpret_cast<IMGHDR*>(hb.data())->version = IMGHDR::kVersion;
    // Offsets here and below count from the start of the whole header, not from the variable part.
    Put(hb, 216, guid, 8);
    hb[1244] = f.fsType;
    // The field starts at an odd offset, which is why the values are stored bytewise and not
    // through a typed pointer.
    Put(hb, 1245, f.size, 8);
    Put(hb, 1277, f.start, 8);
    Put(hb, 1325, f.sectorSize, 4);
    // The last field set, ending at byte 2336; a header declared shorter than that does not cover
    // it.
    Put(hb, 2328, f.primary ? 1 : 0, 8);
    return hb;
}

inline std::vector<uint8_t> DiskHeader(const DiskFields& f, uint64_t guid = 0) {
    std::vector<uint8_t> hb = NewHeader(f.kind, f.sectorSize);
    reinterpret_cast<IMGHDR*>(hb.data())->version = IMGHDR::kVersion;
    Put(hb, 216, guid, 8);
    Put(hb, 1244, f.cylinders, 8);
    Put(hb, 1252, f.heads, 4);
    Put(hb, 1256, f.sectors, 4);
    Put(hb, 1264, f.sectorSize, 4);
    Put(hb, 1268, f.totalSectors, 8);
    // strncpy fills the rest of the 40 bytes with zeros; a name of 40 or more characters would be
    // stored without a terminator.
    std::strncpy(reinterpret_cast<char*>(hb.data() + 1310), f.model, 40);
    Put(hb, 1506, f.styleBits, 2);
    return hb;
}

// A part in memory: sector s of part `id` holds the bytes (id, s, offset).
class FakePart final : public VBF::VbfPart {
public:
    // The part reads its sector size from its own header, a shift of 0 standing for 512. `alive`
    // must outlive the part, since Destroy writes to it again.
    FakePart(std::vector<uint8_t> header, std::string name, uint8_t id, int* alive = nullptr)
        : m_header(std::move(header)), m_name(std::move(name)), m_id(id), m_alive(alive) {
        if (m_alive != nullptr) {
            ++*m_alive;
        }
        const uint8_t shift = reinterpret_cast<IMGHDR*>(m_header.data())->sectorShift;
        m_sectorSize = shift == 0 ? 512 : 1u << shift;
    }
    // The expected content as a formula, so tests compare without keeping a copy. Part 1, sector 0
    // starts with 31 + 0 + 0 + 1 = 32 and sector 1 with 39. The value changes every 16 bytes and
    // wraps at 256, so different places can share a value.
    static uint8_t Byte(uint8_t id, uint64_t sector, uint32_t offset) {
        return uint8_t(id * 31 + sector * 7 + offset / 16 + 1);
    }

    const IMGHDR* GetHdr() override { return reinterpret_cast<const IMGHDR*>(m_header.data()); }
    const char* GetName() override { return m_name.c_str(); }
    uint32_t GetNumberOfFiles() override { return 1; }
    const char* GetFileName(uint32_t i) override { return i == 0 ? m_name.c_str() : nullptr; }
    // An index other than 0 is answered with a zeroed record and success, not with an error.
    uint32_t GetFileInfo(uint32_t i, VBF::VbfFileInfo* info) override {
        std::memset(info, 0, sizeof *info);
        if (i == 0) {
            info->times[0] = 1700000000;
        }
        return 0;
    }
    // The counter goes down before the object is deleted; a part never destroyed leaves it above
    // zero, and that is how Build notices a leak.
    void Destroy() override {
        if (m_alive != nullptr) {
            --*m_alive;
        }
        delete this;
    }
    // There is no upper bound: any sector number yields its pattern, so the layout's limits have
    // to be checked by the tests themselves.
    uint32_t ReadSectors(uint64_t first, void* buffer, uint32_t count) override {
        ++reads;
        auto* p = static_cast<uint8_t*>(buffer);
        for (uint32_t s = 0; s < count; ++s) {
            for (uint32_t b = 0; b < m_sectorSize; ++b) {
                p[size_t(s) * m_sectorSize + b] = Byte(m_id, first + s, b);
            }
        }
        return 0;
    }
    // Counts the call and drops the data; a later read still returns the pattern.
    uint32_t WriteSectors(uint64_t, const void*, uint32_t) override {
        ++writes;
        return 0;
    }

    int reads = 0;
    int writes = 0;

private:
    ~FakePart() override = default;
    std::vector<uint8_t> m_header;
    std::string m_name;
    uint8_t m_id;
    int* m_alive;
    uint32_t m_sectorSize = 512;
};

// --- real archives, written through the container ---

// Writes `image` (whole 4 KiB units) as an archive with the given header;
// `refs` names further volumes in the header's reference area with
// reference kind `refKind`.
inline uint32_t WriteArchive(const std::string& path, std::vector<uint8_t> header,
                             const std::vector<uint8_t>& image,
                             const std::vector<std::string>& refs = {}, uint8_t refKind = 6) {
    auto* h = reinterpret_cast<IMGHDR*>(header.data());
    // Each reference is inserted at the front, so the names are taken from last to first: for {a,
    // b}, b goes in and then a before it, which leaves a, b.
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
        std::vector<uint8_t> r = arckit::Ref(*it);
        r[2] = refKind;
        // Null means that the reference was not inserted; the function then stops before any file
        // is created.
        if (naInsertFirstRef(h, arckit::AsRef(r)) == nullptr) {
            return kNaBadParam;
        }
    }
    // `host`, `ref` and `params` are declared before `arc`, so they are still there when the
    // archive's destructor runs.
    arckit::Host host;
    std::vector<uint8_t> ref = arckit::Ref(path);
    archprms_ params = arckit::Params(ref, &host);
    CHDArchive arc;
    if (uint32_t rc = arc.CreateArchive(&params, h, nullptr, nullptr)) {
        return rc;
    }
    std::vector<uint8_t> padded = image;
    // Rounds up to whole 4096-byte units: 5000 bytes become 8192, 4096 stay as they are and an
    // empty image stays empty.
    padded.resize((padded.size() + 4095) / 4096 * 4096, 0);
    if (uint32_t rc = arckit::WriteAll(&arc, padded)) {
        // The error flag has to be set before `arc` goes out of scope, so that its destructor runs
        // with the failure known.
        arc.SetErrorFlag();
        return rc;
    }
    return 0;
}

inline std::string Sha256(const std::string& path) {
    std::string out;
    plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(path), &out);
    // The tool prints 64 hex digits and then the file name. Empty output gives an empty string
    // here, as substr at position 0 is valid for it.
    return out.substr(0, 64);
}

}  // namespace vbftest
