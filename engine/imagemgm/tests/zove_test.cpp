#include "imagemgm/zove/zove_disk.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "arc/api/compress.h"
#include "arc/compress_factory.h"
#include "base/byte_order.h"
#include "crypto/api/crypt.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "hash/api/hash.h"
#include "hash/hash_factory.h"
#include "imagemgm/base/imsettings.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vvhd/vvhd_block.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

// The system's generator as the image manager reaches it, failing on
// request; otherwise the kernel's.
namespace {
// The faults are tried in the order broken, interrupted, shortDraws, and the two counters run down
// by one for each draw they spoil. A test assigns {} to start from a generator without faults and
// a call count of zero.
struct RandomFaults {
    int calls = 0;
    int interrupted = 0;  // draws that fail with EINTR before one succeeds
    int shortDraws = 0;   // draws that give a single byte
    bool broken = false;  // every draw fails
};
RandomFaults g_random;
}  // namespace

// A definition in the test program is found before the C library's function of the same name, so
// code linked with the test draws through here. The calls are counted before any fault is applied,
// so failed draws count as well.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    ++g_random.calls;
    if (g_random.broken) {
        errno = ENOSYS;
        return -1;
    }
    if (g_random.interrupted > 0) {
        --g_random.interrupted;
        errno = EINTR;
        return -1;
    }
    // A request for one byte cannot be cut shorter, so it does not use up a short draw. A caller
    // that wants 4 bytes with shortDraws at 3 asks for 4, 3 and 2 bytes, gets one each time, and
    // then receives the last byte from a normal draw.
    if (g_random.shortDraws > 0 && length > 1) {
        --g_random.shortDraws;
        length = 1;
    }
    // The kernel is entered directly, since calling getrandom by name here would come back to this
    // same function and recurse without end.
    return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

using namespace imagemgm;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;
using base::StoreLe64;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

// One block is 65536 bytes, which is 128 sectors of 512 bytes; the tests write that sector count
// as kBlock / 512.
constexpr uint32_t kBlock = 64 * 1024;
constexpr uint64_t kSectors = 0x4000;  // 128 blocks of 64 KiB
// An array and not a pointer, so that sizeof kKey - 1 gives the 9 characters without the
// terminating zero. The fixture's helpers take the same length with strlen.
constexpr char kKey[] = "store key";
constexpr uint32_t kCipher = 0x10001;  // the engine's stream cipher, per-block IV

// A file that cannot be opened gives an empty vector, so callers check the size before they look
// at fixed offsets.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// The stream is a temporary that is flushed and closed at the end of the statement, so an open
// that follows sees the whole new content. Truncating matters when the new content is shorter than
// the old.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A block key: `id` makes it unique, `sectors` is its length field.
DedupBlockAddress Key(uint8_t id, uint32_t sectors) {
    // Entry and offset stay zero, so a lookup with this record has only the key to go by.
    // Multiplying by 7 keeps different ids apart, because 7 is odd and id * 7 therefore takes a
    // different low byte for each of the 256 ids.
    DedupBlockAddress a = {};
    for (uint32_t i = 0; i < kDedupKeySize; ++i) {
        a.key[i] = uint8_t(id * 7 + i);
    }
    // The length is a 14-bit field: its low 8 bits go to key[6], its upper 6 bits to the low part
    // of key[7], and the top two bits of key[7] stay as they were. With 129 sectors key[6] becomes
    // 0x81 and the low six bits of key[7] become 0; with 1024 sectors they become 0 and 4.
    a.key[6] = uint8_t(sectors);
    a.key[7] = uint8_t((a.key[7] & 0xC0) | ((sectors >> 8) & 0x3F));
    return a;
}

// The same size and seed give the same bytes each time, since the C++ standard fixes the output of
// mt19937. Tests rely on this to rebuild the expected data in the parent after a child process has
// saved it, instead of passing it between the two.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

// Ciphers whose encryption the test can make fail.
class FailingCrypt : public api::ICrypt {
public:
    // The flag is held by pointer and read at each Encrypt, so flipping it in the factory also
    // affects ciphers that an open image obtained long before.
    FailingCrypt(api::ICrypt* inner, const bool* fail) : m_inner(inner), m_pFail(fail) {}
    // The wrapper owns the inner cipher and frees itself, so it must come from new and must not be
    // touched after this call.
    api::Result Destroy() override {
        m_inner->Destroy();
        delete this;
        return 0;
    }
    api::Result GenKey(const void* p, uint32_t l, uint32_t b, uint32_t s) override {
        return m_inner->GenKey(p, l, b, s);
    }
    api::Result ChangePwd(const void* p, uint32_t l) override { return m_inner->ChangePwd(p, l); }
    api::Result SetBlobKey(const void* p, uint32_t l, const void* b, uint32_t bl) override {
        return m_inner->SetBlobKey(p, l, b, bl);
    }
    api::Result GetBlobKey(void* b, uint32_t l, uint32_t* out) override {
        return m_inner->GetBlobKey(b, l, out);
    }
    // Only encryption can be made to fail. Key set-up and decryption still work, so an image can
    // be opened and read while its saves go wrong.
    api::Result Encrypt(void* b, uint32_t l, uint32_t* d) override {
        return *m_pFail ? api::kErrInvalid : m_inner->Encrypt(b, l, d);
    }
    api::Result Decrypt(void* b, uint32_t l, uint32_t* d) override {
        return m_inner->Decrypt(b, l, d);
    }
    api::Result SetIV(const void* iv, uint32_t l) override { return m_inner->SetIV(iv, l); }

private:
    api::ICrypt* m_inner;
    const bool* m_pFail;
};
// Each cipher handed out is wrapped and keeps a pointer to m_fail, so the factory has to outlive
// all ciphers made through it.
class FailingCryptFactory : public api::ICryptFactory {
public:
    explicit FailingCryptFactory(api::ICryptFactory* inner) : m_inner(inner) {}
    // Does nothing, because the fixture deletes this object and destroys the inner factory itself;
    // releasing either here would free it twice.
    api::Result Destroy() override { return 0; }
    api::Result CreateProvider(uint32_t type, api::ICrypt** out) override {
        api::ICrypt* c = nullptr;
        api::Result r = m_inner->CreateProvider(type, &c);
        // On failure *out is left alone and the inner code is passed on, so there is never a
        // wrapper around a null cipher.
        if (r == api::kOk) {
            *out = new FailingCrypt(c, &m_fail);
        }
        return r;
    }
    api::Result GetRandomNumber(void* b, uint64_t l, uint64_t m) override {
        return m_inner->GetRandomNumber(b, l, m);
    }

    api::ICryptFactory* m_inner;
    bool m_fail = false;
};

// A file service that loses power: the process ends with exit code 99
// right after the `after`-th write to any of its files. With dropUnflushed
// the writes since the last Flush before that one are lost, as a disk cache
// that reorders loses them: the file then holds what was flushed and the
// last write only.
class CutFileIo final : public api::IFileIo {
public:
    // Writes are counted from 1 across all files opened through this object, so an after of 1 ends
    // the process right behind the first write. A session with fewer writes runs to its normal
    // end, and that is how the tests notice that they have tried every cut point.
    CutFileIo(api::IFileIo* inner, uint64_t after, bool dropUnflushed)
        : m_inner(inner), m_after(after), m_dropUnflushed(dropUnflushed) {}

    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        api::IFile* file = nullptr;
        api::Result r = m_inner->OpenCreate(path, parameters, flags, &file);
        // Every file is wrapped, so that its writes reach the shared counter and the shared undo
        // list.
        if (r == api::kOk) {
            *out = new CutFile(this, file);
        }
        return r;
    }
    api::Result AddNetConnection(const char* s, const char* u, const char* p,
                                 uint32_t* c) override {
        return m_inner->AddNetConnection(s, u, p, c);
    }
    api::Result RemoveNetConnection(uint32_t c, bool f) override {
        return m_inner->RemoveNetConnection(c, f);
    }
    api::Result Exists(const char* p, int* e) override { return m_inner->Exists(p, e); }
    api::Result Delete(const char* p) override { return m_inner->Delete(p); }
    api::Result MkDir(const char* p) override { return m_inner->MkDir(p); }
    api::Result Rename(const char* a, const char* b) override { return m_inner->Rename(a, b); }
    api::Result FindFirst(const char* p, void** h, api::FileInfo* i) override {
        return m_inner->FindFirst(p, h, i);
    }
    api::Result FindNext(void* h, api::FileInfo* i) override { return m_inner->FindNext(h, i); }
    api::Result FindClose(void* h) override { return m_inner->FindClose(h); }
    api::Result GetFileInfo(const char* p, api::FileInfo* i) override {
        return m_inner->GetFileInfo(p, i);
    }
    api::Result GetVolumeInfo(const char* p, api::VolumeInfo* i) override {
        return m_inner->GetVolumeInfo(p, i);
    }
    // Empty because the tests keep this object on the child's stack, and the inner service belongs
    // to the fixture.
    void Destroy() override {}
    const char* GetPurePath(const char* p) override { return m_inner->GetPurePath(p); }
    api::Result SetParameters(const char* t) override { return m_inner->SetParameters(t); }

private:
    // What one write replaced, kept until the next Flush. The file is the inner one, so putting
    // the old bytes back goes round the counter and records no further undo.
    struct Undo {
        api::IFile* file;
        uint64_t offset;
        std::vector<uint8_t> old;  // zeros where the file ended
    };

    // Close deletes the object and the destructor is private, so it can only live on the heap and
    // ends with its Close.
    class CutFile final : public api::IFile {
    public:
        CutFile(CutFileIo* owner, api::IFile* inner) : m_owner(owner), m_inner(inner) {}
        api::Result Close() override {
            api::Result r = m_inner->Close();
            delete this;
            return r;
        }
        api::Result GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
        // Size changes go straight through: they do not count as writes, and a cut does not take
        // them back. A file that was extended and then cut therefore keeps its length, with zeros
        // where dropped writes had been.
        api::Result SetSize(const uint64_t& size) override { return m_inner->SetSize(size); }
        using api::IFile::ReadBytes;
        api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                              uint32_t flags) override {
            return m_inner->ReadBytes(offset, buffer, length, done, flags);
        }
        using api::IFile::WriteBytes;
        api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length,
                               size_t* done, uint32_t flags) override {
            std::vector<uint8_t> zeros;
            // Null data stands for a run of zeros. It is turned into a real buffer here because
            // Wrote may have to repeat this write from the same pointer.
            if (data == nullptr) {
                zeros.assign(length, 0);
                data = zeros.data();
            }
            // The old content starts as zeros and the read below fills in what the file really
            // holds. For a write of 4096 bytes that begins 1000 bytes before the end of the file,
            // the first 1000 bytes come from the file and the other 3096 stay zero.
            Undo undo = {m_inner, offset, std::vector<uint8_t>(length, 0)};
            size_t got = 0;
            // The result is not looked at, since a read at or past the end of the file is an
            // ordinary case here and leaves the zeros in place. It must come before the write,
            // which overwrites these bytes.
            m_inner->ReadBytes(offset, undo.old.data(), length, &got, 0);
            api::Result r = m_inner->WriteBytes(offset, data, length, done, flags);
            // Does not return when this was the write to cut after, so the caller never learns
            // that its last write succeeded.
            m_owner->Wrote(std::move(undo), data, length);
            return r;
        }
        api::Result Flush(uint32_t flags) override {
            // One list serves all files of the service, so a flush of one file also makes the
            // earlier writes to the others permanent.
            m_owner->m_unflushed.clear();
            return m_inner->Flush(flags);
        }
        api::Result GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
            return m_inner->GetTimes(c, m, a);
        }
        api::Result GetFileInfo(api::FileInfo* info) override { return m_inner->GetFileInfo(info); }

    private:
        ~CutFile() = default;
        CutFileIo* m_owner;
        api::IFile* m_inner;
    };

    // Takes note of a finished write, or ends the process if it is the chosen one. With after at 4
    // and the sequence write, write, flush, write, write, the first two stay, the third is put
    // back and the fourth remains. The process ends without destructors or Close, so nothing held
    // in memory reaches the file any more.
    void Wrote(Undo undo, const void* data, size_t length) {
        if (++m_writes != m_after) {
            m_unflushed.push_back(std::move(undo));
            return;
        }
        if (m_dropUnflushed) {
            // The newest write is undone first. If two writes hit the same place, the second one's
            // old bytes are those of the first, so only the reverse order ends with the content
            // from before both.
            for (auto it = m_unflushed.rbegin(); it != m_unflushed.rend(); ++it) {
                size_t done = 0;
                it->file->WriteBytes(it->offset, it->old.data(), it->old.size(), &done, 0);
            }
            size_t done = 0;
            // The last write is repeated because undoing an earlier write that overlaps it may
            // just have covered it with old bytes.
            undo.file->WriteBytes(undo.offset, data, length, &done, 0);
        }
        ::_exit(99);
    }

    api::IFileIo* m_inner;
    uint64_t m_after;
    bool m_dropUnflushed;
    uint64_t m_writes = 0;
    // Writes since the last Flush in the order they were made. The cutting write is not in it, so
    // it survives the undo.
    std::vector<Undo> m_unflushed;
};

// Runs fn in a child process and gives its exit code (-1 when it did not
// exit).
template <class Fn>
int InChild(Fn fn) {
    // The child works on its own copy of the memory, so what fn changes there does not reach the
    // parent; only the exit code and the files do. Leaving through _exit keeps the child from
    // running destructors and tearing down the fixture it inherited.
    pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1. The callers accept
    // 0 and 99 only, so a crash in the child is not taken for a planned cut.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Holds the services an image needs and short forms of the image calls. The images themselves are
// not tracked: each test closes what it opens.
class ZoveImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(arc::CreateCompressFactory(m_env.log, m_env.mm, &m_compress), 0u);
        ASSERT_EQ(crypto::CreateCryptFactory(m_env.log, m_env.mm, &m_crypt), api::kOk);
        ASSERT_EQ(hash::CreateHashFactory(m_env.log, m_env.mm, &m_hashes), api::kOk);
        // The hash factory is looked up in the registry by the image code, whereas the compression
        // and cipher factories are passed in with ImageParam. This is why a test can take the hash
        // service away by changing the registry alone.
        m_env.registry->SaveInterface(api::kSvcHashFactory, m_hashes);
        // All images get the wrapping factory, which passes everything through until a test sets
        // m_fail.
        m_failing = new FailingCryptFactory(m_crypt);
    }
    void TearDown() override {
        // The wrapper goes first because it refers to m_crypt. Images must be closed by now, as
        // their ciphers still read the flag inside the wrapper.
        delete m_failing;
        m_hashes->Destroy();
        m_crypt->Destroy();
        m_compress->Destroy();
    }

    // Passing a file service replaces the fixture's own, which is how the power cut tests slip
    // CutFileIo under an image. The other services stay the same.
    ImageParam Param(api::IFileIo* files = nullptr) {
        return {m_env.mm,   m_env.log, files != nullptr ? files : &m_env.files,
                m_compress, m_failing, m_env.registry};
    }

    // Without a result pointer the call is expected to succeed and a failure is reported here.
    // With one, the code is handed back unjudged, for tests that expect a refusal. The disk is
    // null when the create failed, and a blockSize of 0 leaves the choice of block size to the
    // store.
    ImageDisk* Create(const std::string& path, uint64_t sectors = kSectors,
                      uint32_t blockSize = kBlock, uint32_t compress = 0, uint32_t cipher = 0,
                      const char* key = nullptr, api::Result* result = nullptr,
                      api::IFileIo* files = nullptr) {
        ImageCreationInfo info = {};
        info.size = sectors;
        ZoveFormatInfo z = {};
        // A fixed identifier from 0xA0 to 0xAF, so that a reopened image can be checked for the
        // same first and last byte.
        for (int i = 0; i < 16; ++i) {
            z.id[i] = uint8_t(0xA0 + i);
        }
        z.blockSize = blockSize;
        z.compressId = compress;
        z.compressLevel = compress != 0 ? 6 : 0;
        z.cipherWord = cipher;
        // The zove fields are laid over the general format area of the creation record, so they
        // are copied as bytes and not assigned.
        std::memcpy(&info.format, &z, sizeof z);
        ImageParam param = Param(files);
        ImageDisk* disk = nullptr;
        api::Result r = CreateImageDisk(&param, path.c_str(), const_cast<char*>(key),
                                        key != nullptr ? uint32_t(std::strlen(key)) : 0,
                                        kFormatZove, 0, &info, nullptr, &disk);
        if (result != nullptr) {
            *result = r;
        } else {
            EXPECT_EQ(r, api::kOk);
        }
        return disk;
    }
    // All formats are allowed, so the file has to be recognised by its content. A file that has
    // lost its first record therefore fails as an unknown format and not as a damaged zove image.
    api::Result Open(const std::string& path, ImageDisk** out, const char* key = nullptr,
                     uint32_t flags = 0, api::IFileIo* files = nullptr) {
        ImageParam param = Param(files);
        return OpenImageDisk(&param, kAllFormats, path.c_str(), flags, key,
                             key != nullptr ? uint32_t(std::strlen(key)) : 0, out);
    }
    // The address is taken by value, so filling in buffer, length and flags leaves the caller's
    // key record unchanged and usable for the next call. The result goes to a local record when
    // the caller does not want it.
    static api::Result Save(ImageDisk* disk, DedupBlockAddress a, const void* data, uint32_t length,
                            DedupBlockAddress* out = nullptr, uint32_t flags = 0) {
        a.buffer = const_cast<void*>(data);
        a.bufferLength = length;
        a.flags = flags;
        DedupBlockAddress local = {};
        size_t returned = 0;
        return disk->IoControl(kZoveSaveBlock, &a, sizeof a, out != nullptr ? out : &local,
                               sizeof local, &returned);
    }
    // The same record serves as input and output: it goes in with a number, a key or an offset and
    // comes back with the entry that was found. The size of the buffer is the room offered, and
    // bufferLength afterwards is what was delivered.
    static api::Result Get(ImageDisk* disk, DedupBlockAddress a, std::vector<uint8_t>& buffer,
                           uint32_t flags = 0, DedupBlockAddress* result = nullptr) {
        a.buffer = buffer.data();
        a.bufferLength = uint32_t(buffer.size());
        a.flags = flags;
        size_t returned = 0;
        api::Result r = disk->IoControl(kZoveGetBlock, &a, sizeof a, &a, sizeof a, &returned);
        if (result != nullptr) {
            *result = a;
        }
        return r;
    }
    // The start is an index from 0 while entry numbers begin at 1, so a list from index 2 begins
    // with entry 3. The tests expect kErrStoreFull when fewer entries are left than the array has
    // room for; the entries found are still delivered, and returned gives their size in bytes.
    static api::Result List(ImageDisk* disk, uint64_t first, std::vector<DedupBlockAddress>& out,
                            size_t* returned) {
        return disk->IoControl(kZoveListBlocks, &first, sizeof first, out.data(),
                               uint32_t(out.size() * sizeof(DedupBlockAddress)), returned);
    }

    TempDir m_dir;
    EngineServices m_env;
    api::ICompressFactory* m_compress = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
    api::IHashFactory* m_hashes = nullptr;
    FailingCryptFactory* m_failing = nullptr;
};

TEST_F(ZoveImage, NewImageClosedAtOnceReopensEmptyWithItsParameters) {
    const std::string path = m_dir / "a.zove";
    ImageDisk* disk = Create(path);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->Close(), api::kOk);

    const std::vector<uint8_t> file = ReadFile(path);
    // The smallest file has the information record in the first 4096 bytes and the 8192-byte table
    // region behind it, so block records can begin at 12288.
    ASSERT_GE(file.size(), 4096u + 8192u);
    EXPECT_EQ(std::memcmp(file.data(), "Ddi:", 4), 0);
    // The checksum at offset 24 covers the 24 bytes before it. An image that was created but not
    // closed carries a different value here, so equality shows that the close has finished the
    // file.
    EXPECT_EQ(LoadLe32(file.data() + 24), FastCrc32(file.data(), 24, 0));  // no marker left
    EXPECT_NE(LoadLe64(file.data() + 56), 0u);                             // modification time
    EXPECT_EQ(std::memcmp(file.data() + 4096, "Dba:", 4), 0);
    // 128 entries: 56 + 48 * 128 = 6200 bytes, rounded to 8192.
    EXPECT_EQ(LoadLe32(file.data() + 4096 + 4), 8192u);
    // The end of data is stored as an offset from the start of the file. In an empty store it is
    // the end of the table region, 4096 + 8192 = 12288.
    EXPECT_EQ(LoadLe64(file.data() + 4096 + 32), 4096u + 8192u);
    EXPECT_EQ(LoadLe32(file.data() + 4096 + 44), 128u);

    ASSERT_EQ(Open(path, &disk), api::kOk);
    ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(info.vendor, kFormatZove);
    EXPECT_EQ(info.size, kSectors);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.uuid[0], 0xA0);
    EXPECT_EQ(info.uuid[15], 0xAF);
    ZoveFormatInfo z;
    std::memcpy(&z, &info.format, sizeof z);
    EXPECT_EQ(z.blockSize, kBlock);
    EXPECT_EQ(z.sectorSize, 512u);
    // No data of its own: reads are zeros, writes refused.
    std::vector<uint8_t> buffer(4096, 0xEE);
    size_t done = 0;
    EXPECT_EQ(disk->ReadBytes(8192, buffer.data(), buffer.size(), done, 0), api::kOk);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0));
    EXPECT_NE(disk->WriteBytes(0, buffer.data(), buffer.size(), done, 0), api::kOk);
    std::vector<DedupBlockAddress> list(4);
    // Starts at a value that cannot come from an empty list, so the 0 below proves that the call
    // has set it.
    size_t returned = 99;
    EXPECT_EQ(List(disk, 0, list, &returned), kErrStoreFull);
    EXPECT_EQ(returned, 0u);
    // The first record goes right behind the table region.
    const std::vector<uint8_t> data = Pattern(kBlock, 1);
    DedupBlockAddress out = {};
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), data.data(), kBlock, &out), api::kOk);
    // Entries are numbered from 1. This leaves 0 free to mean that a lookup gives no number and is
    // to use the key or the offset.
    EXPECT_EQ(out.entry, 1u);
    EXPECT_EQ(out.offset, 4096u + 8192u);
    // Records fill whole 4096-byte units, so the next record begins on such a boundary too.
    EXPECT_EQ(out.size % 4096, 0u);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ZoveImage, FormatInfoRecreatesTheSameStoreAndAZeroIdIsMadeUp) {
    ImageDisk* disk = Create(m_dir / "a.zove", kSectors, 32 * 1024, 1, kCipher, kKey);
    ASSERT_NE(disk, nullptr);
    ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(disk->Close(), api::kOk);
    ImageCreationInfo again = {};
    again.size = info.size;
    // The format area read from one image is used unchanged to make another, so GetInfo has to
    // report every setting in the form that creation takes it.
    again.format = info.format;
    std::memset(&again.format, 0, 16);  // no identifier: one is made
    ImageParam param = Param();
    ImageDisk* copy = nullptr;
    ASSERT_EQ(CreateImageDisk(&param, (m_dir / "b.zove").c_str(), const_cast<char*>(kKey),
                              sizeof kKey - 1, kFormatZove, 0, &again, nullptr, &copy),
              api::kOk);
    ImageInfo made;
    copy->GetInfo(&made);
    EXPECT_EQ(copy->Close(), api::kOk);
    EXPECT_EQ(std::memcmp(made.format.rest + 12, info.format.rest + 12, 24), 0)
        << "sector and block size, compression, level and cipher";
    EXPECT_NE(std::memcmp(made.uuid, std::vector<uint8_t>(8, 0).data(), 8), 0);
    // The new identifier must also differ from the source's, so copying the old one instead of
    // making one would fail here.
    EXPECT_NE(std::memcmp(made.uuid, info.uuid, 16), 0);
    ImageDisk* reopened = nullptr;
    ASSERT_EQ(Open(m_dir / "b.zove", &reopened, kKey), api::kOk);
    EXPECT_EQ(reopened->Close(), api::kOk);
}

TEST_F(ZoveImage, CreationRefusesBadParameters) {
    struct Case {
        const char* name;
        uint64_t sectors;
        uint32_t blockSize;
        api::Result expect;
    } cases[] = {
        {"too small", 0x3FFF, 0, api::kErrInvalid},
        {"not whole blocks", 0x4000 + 8, kBlock, api::kErrInvalid},
        {"bad block size", 0x4000, 3000, api::kErrInvalid},
        {"zero size", 0, kBlock, api::kErrInvalid},
        {"smallest with the default block", 0x4000, 0, api::kOk},
    };
    // With 64 KiB blocks a size must be a multiple of 128 sectors: 0x4000 + 8 is 16392, which is
    // 128 blocks and 8 sectors over. 0x3FFF is one sector below the smallest size accepted, 8 MiB.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir / (std::string(c.name) + ".zove");
        api::Result r = 0;
        ImageDisk* disk = Create(path, c.sectors, c.blockSize, 0, 0, nullptr, &r);
        EXPECT_EQ(r, c.expect);
        if (disk != nullptr) {
            ImageExtentInfo extent = {};
            disk->GetExtentInfo(0, &extent);
            // Only the last case gets this far. It passed a block size of 0, and 1024 sectors of
            // 512 bytes are the 512 KiB chosen for it.
            EXPECT_EQ(extent.blockSize, 1024u);  // 512 KiB
            EXPECT_EQ(disk->Close(), api::kOk);
        } else {
            EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a failed create leaves no file";
        }
    }
    // A parent is refused.
    ImageDisk* parent = Create(m_dir / "parent.zove");
    ASSERT_NE(parent, nullptr);
    ImageParam param = Param();
    ImageDisk* child = nullptr;
    EXPECT_EQ(CreateImageDisk(&param, (m_dir / "child.zove").c_str(), nullptr, 0, kFormatZove, 0,
                              nullptr, parent, &child),
              api::kErrInvalid);
    EXPECT_EQ(parent->Close(), api::kOk);
    // No hash factory among the services.
    m_env.registry->SaveInterface(api::kSvcHashFactory, nullptr);
    // Only the registry entry is gone; m_hashes still refers to the factory, so TearDown destroys
    // it as usual.
    api::Result r = 0;
    EXPECT_EQ(Create(m_dir / "nohash.zove", kSectors, kBlock, 0, 0, nullptr, &r), nullptr);
    EXPECT_EQ(r, kErrNoHash);
}

TEST_F(ZoveImage, BlocksAreFoundByNumberKeyAndOffsetAndListed) {
    const std::string path = m_dir / "s.zove";
    ImageDisk* disk = Create(path);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> a = Pattern(kBlock, 2);
    const std::vector<uint8_t> b = Pattern(3 * 512, 3);  // 3 sectors, then zeros
    DedupBlockAddress sa = {}, sb = {}, sa2 = {};
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), a.data(), kBlock, &sa), api::kOk);
    ASSERT_EQ(Save(disk, Key(2, 3), b.data(), uint32_t(b.size()), &sb), api::kOk);
    // The same key again is a second entry; the key finds the first.
    std::vector<uint8_t> a2 = Pattern(kBlock, 4);
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), a2.data(), kBlock, &sa2), api::kOk);
    EXPECT_EQ(sb.entry, 2u);
    EXPECT_EQ(sa2.entry, 3u);
    // Records lie end to end in the order they were saved, so a record's offset and size give the
    // place of the next one.
    EXPECT_EQ(sb.offset, sa.offset + sa.size);

    // A block saved with fewer sectors than the block size is still read as a whole block: 1536
    // bytes of data followed by 64000 zeros.
    std::vector<uint8_t> expectB(kBlock, 0);
    std::memcpy(expectB.data(), b.data(), b.size());
    std::vector<uint8_t> buffer(kBlock);
    DedupBlockAddress got = {};

    DedupBlockAddress byNumber = {};
    // Key and offset are zero here, so the number alone must find the block, and the answer has to
    // fill in the other fields.
    byNumber.entry = 2;
    ASSERT_EQ(Get(disk, byNumber, buffer, 0, &got), api::kOk);
    EXPECT_EQ(buffer, expectB);
    EXPECT_EQ(got.bufferLength, kBlock);
    EXPECT_EQ(std::memcmp(got.key, Key(2, 3).key, 32), 0);
    EXPECT_EQ(got.offset, sb.offset);

    ASSERT_EQ(Get(disk, Key(1, kBlock / 512), buffer, 0, &got), api::kOk);
    EXPECT_EQ(buffer, a);
    EXPECT_EQ(got.entry, 1u);

    DedupBlockAddress byOffset = {};
    byOffset.offset = sa2.offset;
    ASSERT_EQ(Get(disk, byOffset, buffer, 0, &got), api::kOk);
    EXPECT_EQ(buffer, a2);
    EXPECT_EQ(got.entry, 3u);

    DedupBlockAddress missing = Key(9, 1);
    // Neither the key nor the offset belongs to an entry, so both ways of searching have to come
    // up empty.
    missing.offset = 12345;
    EXPECT_EQ(Get(disk, missing, buffer), api::kErrInvalid);
    DedupBlockAddress beyond = {};
    // Three entries are stored, so 4 is the first number past the end.
    beyond.entry = 4;
    EXPECT_EQ(Get(disk, beyond, buffer), api::kErrInvalid);

    // The caller's buffer must hold what is delivered.
    std::vector<uint8_t> small(kBlock - 1);
    // The block holds 3 sectors of data, yet 65535 bytes are too few, because the zeros behind the
    // data are delivered as well.
    EXPECT_EQ(Get(disk, byNumber, small), api::kErrMoreData);
    std::vector<uint8_t> smallRecord(sb.size - 1);
    // For a whole record the room needed is the size of the stored record and not the size of the
    // block.
    EXPECT_EQ(Get(disk, byNumber, smallRecord, kDedupWholeRecord), api::kErrMoreData);
    std::vector<uint8_t> record(sb.size);
    EXPECT_EQ(Get(disk, byNumber, record, kDedupWholeRecord, &got), api::kOk);
    EXPECT_EQ(got.flags, kDedupWholeRecord);
    EXPECT_EQ(got.bufferLength, sb.size);
    // Data longer than a block, or than the buffer that holds it.
    EXPECT_EQ(Save(disk, Key(5, kBlock / 512 + 1), a.data(), kBlock), api::kErrInvalid);
    // The key claims 8 sectors, or 4096 bytes, but only 4095 are given. Taking the key's word
    // would read past the end of the caller's buffer. The line above asks for 129 sectors where a
    // block has 128.
    EXPECT_EQ(Save(disk, Key(5, 8), a.data(), 8 * 512 - 1), api::kErrInvalid);

    std::vector<DedupBlockAddress> list(2);
    size_t returned = 0;
    EXPECT_EQ(List(disk, 0, list, &returned), api::kOk);
    EXPECT_EQ(returned, 2 * sizeof(DedupBlockAddress));
    EXPECT_EQ(list[1].entry, 2u);
    EXPECT_EQ(list[1].offset, sb.offset);
    EXPECT_EQ(list[1].size, sb.size);
    EXPECT_EQ(List(disk, 2, list, &returned), kErrStoreFull);
    EXPECT_EQ(returned, sizeof(DedupBlockAddress));
    EXPECT_EQ(list[0].entry, 3u);
    EXPECT_EQ(list[1].entry, 0u);  // cleared
    EXPECT_EQ(disk->Close(), api::kOk);

    // Reopened: the same entries, and the next record behind the last.
    ASSERT_EQ(Open(path, &disk), api::kOk);
    std::vector<DedupBlockAddress> all(8);
    EXPECT_EQ(List(disk, 0, all, &returned), kErrStoreFull);
    EXPECT_EQ(returned, 3 * sizeof(DedupBlockAddress));
    EXPECT_EQ(all[2].offset, sa2.offset);
    ASSERT_EQ(Get(disk, byNumber, buffer), api::kOk);
    EXPECT_EQ(buffer, expectB);
    DedupBlockAddress sd = {};
    ASSERT_EQ(Save(disk, Key(4, 1), a.data(), 512, &sd), api::kOk);
    EXPECT_EQ(sd.entry, 4u);
    // The place for the next record comes from what was stored in the file, so saving goes on
    // after a reopen just as it would have before.
    EXPECT_EQ(sd.offset, sa2.offset + sa2.size);
    EXPECT_EQ(disk->Close(), api::kOk);

    // Read-only: served, never saved.
    ASSERT_EQ(Open(path, &disk, nullptr, kOpenReadOnly), api::kOk);
    ASSERT_EQ(Get(disk, Key(4, 1), buffer), api::kOk);
    EXPECT_EQ(Save(disk, Key(6, 1), a.data(), 512), api::kErrReadOnly);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ZoveImage, FullStoreRefusesTheNextSave) {
    // 0x4000 sectors in 512 KiB blocks: 16 entries.
    ImageDisk* disk = Create(m_dir / "full.zove", 0x4000, 0);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> data = Pattern(512, 5);
    // Each save uses up one entry, however little data it brings: 16 saves of 512 bytes fill the
    // table although the data would fit into a single 512 KiB block.
    for (uint8_t i = 0; i < 16; ++i) {
        ASSERT_EQ(Save(disk, Key(i, 1), data.data(), 512), api::kOk) << int(i);
    }
    EXPECT_EQ(Save(disk, Key(16, 1), data.data(), 512), kErrStoreFull);
    std::vector<uint8_t> buffer(0x80000);
    DedupBlockAddress last = {};
    last.entry = 16;
    // The refused save must leave the last entry readable. The buffer has to be 0x80000 bytes, a
    // whole block of this store.
    EXPECT_EQ(Get(disk, last, buffer), api::kOk);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data(), 512), 0);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ZoveImage, EncipheredStoreNeedsItsKeyAndMovesRecords) {
    const std::string a = m_dir / "a.zove";
    const std::string b = m_dir / "b.zove";
    ImageDisk* disk = Create(a, kSectors, kBlock, 1, kCipher, kKey);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> data = Pattern(kBlock, 6);
    DedupBlockAddress saved = {};
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), data.data(), kBlock, &saved), api::kOk);
    EXPECT_EQ(disk->Close(), api::kOk);

    // The key is checked while opening, so a wrong one fails there and not at the first block
    // read. The disk pointer must come back null, as a caller would otherwise close an image it
    // does not have.
    EXPECT_EQ(Open(a, &disk, "other key"), kErrCipher);
    EXPECT_EQ(disk, nullptr);
    EXPECT_EQ(Open(a, &disk), kErrCipher);  // not the default key either
    ASSERT_EQ(Open(a, &disk, kKey), api::kOk);
    std::vector<uint8_t> buffer(kBlock);
    ASSERT_EQ(Get(disk, Key(1, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(buffer, data);

    // Whole records: kept enciphered on request, else deciphered and sealed.
    std::vector<uint8_t> sealed(saved.size);
    DedupBlockAddress got = {};
    DedupBlockAddress byNumber = {};
    byNumber.entry = 1;
    ASSERT_EQ(Get(disk, byNumber, sealed, kDedupWholeRecord | kDedupKeepEncrypted, &got), api::kOk);
    // Byte 48 of a record holds the low flag bits, and the record tells there whether it is
    // enciphered.
    EXPECT_NE(sealed[48] & kVbdEncrypted, 0);
    std::vector<uint8_t> plain(saved.size);
    ASSERT_EQ(Get(disk, byNumber, plain, kDedupWholeRecord, &got), api::kOk);
    EXPECT_EQ(plain[48] & kVbdEncrypted, 0);
    // Deciphering changes the bytes under the checksum, so a record delivered that way has to be
    // given a new checksum that fits.
    EXPECT_TRUE(CheckBlockCrc(nullptr, plain.data(), plain.size(), true));
    // Outside any image, with the key its blob was wrapped with.
    ImageParam param = Param();
    std::vector<uint8_t> unpacked(kBlock);
    uint32_t length = 0;
    // The record carries what is needed to unpack it, so no image has to be open; the caller
    // supplies the password and the block key it expects to find.
    EXPECT_EQ(UnpackZoveBlock(&param, kKey, sizeof kKey - 1, sealed.data(), uint32_t(sealed.size()),
                              Key(1, kBlock / 512).key, unpacked.data(), kBlock, &length),
              api::kOk);
    EXPECT_EQ(length, kBlock);
    EXPECT_EQ(unpacked, data);
    // The same intact record with another expected key is refused, so a mix-up of records cannot
    // pass as the right data.
    EXPECT_EQ(UnpackZoveBlock(&param, kKey, sizeof kKey - 1, sealed.data(), uint32_t(sealed.size()),
                              Key(2, 1).key, unpacked.data(), kBlock, &length),
              api::kErrInvalid);
    EXPECT_EQ(disk->Close(), api::kOk);

    // Into another store, enciphered again under its cipher.
    ImageDisk* other = Create(b, kSectors, kBlock, 1, kCipher, kKey);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Save(other, Key(1, kBlock / 512), sealed.data(), uint32_t(sealed.size()), nullptr,
                   kDedupWholeRecord),
              kErrCipher);  // still enciphered: refused
    // The key given with a whole record has to match the key inside it. Otherwise the table would
    // point to a record that belongs to a different block.
    EXPECT_EQ(Save(other, Key(2, kBlock / 512), plain.data(), uint32_t(plain.size()), nullptr,
                   kDedupWholeRecord),
              api::kErrInvalid);  // not its key
    DedupBlockAddress moved = {};
    // The record now moves deciphered, and the receiving store enciphers it for itself; the flag
    // is checked after a reopen below.
    ASSERT_EQ(Save(other, Key(1, kBlock / 512), plain.data(), uint32_t(plain.size()), &moved,
                   kDedupWholeRecord),
              api::kOk);
    EXPECT_EQ(other->Close(), api::kOk);
    ASSERT_EQ(Open(b, &other, kKey), api::kOk);
    std::vector<uint8_t> record(moved.size);
    ASSERT_EQ(Get(other, Key(1, kBlock / 512), record, kDedupWholeRecord | kDedupKeepEncrypted),
              api::kOk);
    EXPECT_NE(record[48] & kVbdEncrypted, 0);
    ASSERT_EQ(Get(other, Key(1, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(buffer, data);

    // A cipher that fails: the save fails, and nothing is stored plain.
    m_failing->m_fail = true;
    // The cipher objects of the open image see the flag at once. Both ways of saving, a whole
    // record and plain data, are tried, since both encipher on the way to the file.
    DedupBlockAddress failed = {};
    EXPECT_EQ(Save(other, Key(1, kBlock / 512), plain.data(), uint32_t(plain.size()), &failed,
                   kDedupWholeRecord),
              kErrCipher);
    EXPECT_EQ(Save(other, Key(3, kBlock / 512), data.data(), kBlock), kErrCipher);
    m_failing->m_fail = false;
    std::vector<DedupBlockAddress> list(4);
    size_t returned = 0;
    // One entry is listed, the moved record, so the two failed saves have used up no table entry.
    EXPECT_EQ(List(other, 0, list, &returned), kErrStoreFull);
    EXPECT_EQ(returned, sizeof(DedupBlockAddress));
    EXPECT_EQ(other->Close(), api::kOk);

    // Made without a key: the default key opens it.
    const std::string c = m_dir / "c.zove";
    disk = Create(c, kSectors, kBlock, 0, kCipher);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(c, &disk), api::kOk);
    EXPECT_EQ(disk->Close(), api::kOk);
    // An image made without a key is still enciphered, under the default key, so giving some other
    // key is as wrong as for any other image.
    EXPECT_EQ(Open(c, &disk, kKey), kErrCipher);
}

TEST_F(ZoveImage, BlockRecordCasesThroughTheStore) {
    const std::string path = m_dir / "r.zove";
    ImageDisk* disk = Create(path, kSectors, kBlock, 1);
    ASSERT_NE(disk, nullptr);
    // Compression is kept only where it saves: random data goes plain.
    const std::vector<uint8_t> noise = Pattern(kBlock, 7);
    const std::vector<uint8_t> text(kBlock, 'z');
    DedupBlockAddress sn = {}, st = {};
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), noise.data(), kBlock, &sn), api::kOk);
    ASSERT_EQ(Save(disk, Key(2, kBlock / 512), text.data(), kBlock, &st), api::kOk);
    std::vector<uint8_t> record(sn.size);
    ASSERT_EQ(Get(disk, Key(1, kBlock / 512), record, kDedupWholeRecord), api::kOk);
    // Noise does not shrink, so the store has to drop the compressed form and clear the flag.
    // Otherwise a reader would try to expand plain bytes.
    EXPECT_EQ(record[48] & kVbdCompressed, 0);
    record.assign(st.size, 0);
    ASSERT_EQ(Get(disk, Key(2, kBlock / 512), record, kDedupWholeRecord), api::kOk);
    EXPECT_NE(record[48] & kVbdCompressed, 0);
    // 64 KiB of one letter compress so far that header and data together fit in a single 4096-byte
    // unit.
    EXPECT_EQ(st.size, 4096u);
    std::vector<uint8_t> buffer(kBlock);
    ASSERT_EQ(Get(disk, Key(1, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(buffer, noise);
    ASSERT_EQ(Get(disk, Key(2, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(buffer, text);

    // A whole record with a sparse bitmap: absent sectors read as zeros.
    VvhdBlock* block =
        api::MemNew<VvhdBlock>(m_env.mm, m_env.mm, m_env.log, nullptr, nullptr, 0u, 0u);
    // The block is built by hand because a normal save takes its data from the first sector on and
    // offers no way to leave out sectors in the middle.
    ASSERT_EQ(block->Init(0, 512, kBlock, kVvhdSelfDescribing, ~uint64_t{0}, true), api::kOk);
    // Offset and length are both 1024 bytes, so sectors 2 and 3 hold data while 0 and 1 are
    // absent. The key made below claims 4 sectors, which takes in the two absent ones and the two
    // present ones.
    ASSERT_EQ(block->SetData(1024, 1024, noise.data()), api::kOk);
    std::vector<uint8_t> sparse(block->GetBufferSize());
    uint32_t packed = 0;
    ASSERT_EQ(block->PackBlock(sparse.data(), uint32_t(sparse.size()), &packed), api::kOk);
    delete block;
    EXPECT_NE(sparse[48] & kVbdBitmap, 0);
    // The key lies inside the bytes that are summed, so it has to be in place before the checksum
    // is computed.
    std::memcpy(sparse.data() + kVbdKey, Key(3, 4).key, 32);
    ASSERT_EQ(CalcBlockCrc(nullptr, sparse.data(), packed, true), api::kOk);
    DedupBlockAddress ss = {};
    ASSERT_EQ(Save(disk, Key(3, 4), sparse.data(), packed, &ss, kDedupWholeRecord), api::kOk);
    ASSERT_EQ(Get(disk, Key(3, 4), buffer), api::kOk);
    std::vector<uint8_t> expect(kBlock, 0);
    std::memcpy(expect.data() + 1024, noise.data(), 1024);
    EXPECT_EQ(buffer, expect);

    // Flags this reader does not know: refused on saving, and a stored
    // one (checksums renewed) is not decoded.
    std::vector<uint8_t> odd = sparse;
    // The flags are stored with the lowest byte first, so bit 1 of the byte at 49 is bit 9 of the
    // flags. The checksum is renewed so that the flag alone can cause the refusal.
    odd[49] |= 0x02;  // 0x200
    ASSERT_EQ(CalcBlockCrc(nullptr, odd.data(), packed, true), api::kOk);
    EXPECT_EQ(Save(disk, Key(3, 4), odd.data(), packed, nullptr, kDedupWholeRecord),
              api::kErrInvalid);
    EXPECT_EQ(disk->Close(), api::kOk);

    std::vector<uint8_t> file = ReadFile(path);
    ASSERT_GE(file.size(), ss.offset + ss.size);
    // Points into the vector, which is not resized afterwards, so the later changes through rec
    // and the WriteFile calls work on the same bytes.
    uint8_t* rec = file.data() + ss.offset;
    rec[49] |= 0x02;
    ASSERT_EQ(CalcBlockCrc(nullptr, rec, ss.size, true), api::kOk);
    WriteFile(path, file);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    // The checksum and key are right, so the read gets as far as decoding and fails there on the
    // unknown flag. Moving the record whole needs no decoding and still works.
    EXPECT_EQ(Get(disk, Key(3, 4), buffer), api::kErrNotSupported);
    record.assign(ss.size, 0);
    EXPECT_EQ(Get(disk, Key(3, 4), record, kDedupWholeRecord), api::kOk);  // moved as it is
    EXPECT_EQ(disk->Close(), api::kOk);

    // A record whose bytes changed, and one whose key is not its entry's.
    rec[200] ^= 1;
    WriteFile(path, file);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    // The unknown flag is still set in this record, so getting kErrChecksum shows that the
    // checksum is tested before the flags.
    EXPECT_EQ(Get(disk, Key(3, 4), buffer), kErrChecksum);
    EXPECT_EQ(disk->Close(), api::kOk);
    rec[200] ^= 1;
    // The table still has the old key for entry 3, and the checksum is renewed. The only thing
    // left to give the record away is the comparison of its key with the one in the table.
    rec[kVbdKey] ^= 1;
    ASSERT_EQ(CalcBlockCrc(nullptr, rec, ss.size, true), api::kOk);
    WriteFile(path, file);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    DedupBlockAddress third = {};
    // Asked for by number, so the entry is reached without searching for a key. The record also
    // still has its unknown flag, so kErrDamaged shows that the keys are compared before anything
    // is decoded.
    third.entry = 3;
    EXPECT_EQ(Get(disk, third, buffer), kErrDamaged);
    ASSERT_EQ(Get(disk, Key(1, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(disk->Close(), api::kOk);
}

// Renews the checksum over the first 24 bytes only. It is enough for a change to a field in that
// range, such as the used length at 16; a change further back needs CalcBlockCrc over the
// allocated length.
void ResealInfo(std::vector<uint8_t>& f) {
    StoreLe32(f.data() + 24, 0);
    StoreLe32(f.data() + 24, FastCrc32(f.data(), 24, 0));
}
void ResealHead(std::vector<uint8_t>& f, size_t at) {
    StoreLe32(f.data() + at + 24, FastCrc32(f.data() + at, 24, 0));
}

// Records written before the store used per-block IVs are read without
// one; blocks saved afterwards still get theirs.
TEST_F(ZoveImage, RecordsWithoutIvAreReadAndNewOnesKeepTheirs) {
    const std::string path = m_dir / "iv.zove";
    // The mask turns 0x10001 into 1, which takes the per-block IV away, so the blocks saved next
    // are enciphered the old way.
    ImageDisk* disk = Create(path, kSectors, kBlock, 1, kCipher & 0xFFFF, kKey);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> text(kBlock, 'q');
    // The first record's IV would be all zeros, as good as none.
    ASSERT_EQ(Save(disk, Key(3, kBlock / 512), text.data(), kBlock), api::kOk);
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), text.data(), kBlock), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    std::vector<uint8_t> file = ReadFile(path);
    // Changes the cipher word in the closed file to the one with IVs, so the store now claims IVs
    // while the records in it were written without. The information record is then sealed again
    // over its allocated length, read from offset 4.
    StoreLe32(file.data() + 96, kCipher);
    const uint32_t allocated = LoadLe32(file.data() + 4);
    ASSERT_EQ(CalcBlockCrc(nullptr, file.data(), allocated, true), api::kOk);
    WriteFile(path, file);

    ASSERT_EQ(Open(path, &disk, kKey), api::kOk);
    std::vector<uint8_t> buffer(kBlock);
    // The second record is read and not the first, because an IV applied by mistake would not show
    // on the first one.
    ASSERT_EQ(Get(disk, Key(1, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(buffer, text);
    std::vector<uint8_t> other(kBlock, 'w');
    DedupBlockAddress saved = {};
    ASSERT_EQ(Save(disk, Key(2, kBlock / 512), other.data(), kBlock, &saved), api::kOk);
    std::vector<uint8_t> record(saved.size);
    ASSERT_EQ(Get(disk, Key(2, kBlock / 512), record, kDedupWholeRecord), api::kOk);
    ImageParam param = Param();
    uint32_t length = 0;
    // Unpacking the delivered record apart from the store checks that a block saved after the
    // change is whole in itself.
    ASSERT_EQ(UnpackZoveBlock(&param, kKey, sizeof kKey - 1, record.data(), uint32_t(record.size()),
                              Key(2, kBlock / 512).key, buffer.data(), kBlock, &length),
              api::kOk);
    EXPECT_EQ(buffer, other);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ZoveImage, DamagedStructuresAreRefused) {
    const std::string path = m_dir / "d.zove";
    ImageDisk* disk = Create(path);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->Close(), api::kOk);
    // Each case starts from a fresh copy of this good file, so the damage of one case does not add
    // to that of the next.
    const std::vector<uint8_t> good = ReadFile(path);

    struct Case {
        const char* name;
        void (*change)(std::vector<uint8_t>&);
        api::Result expect;
    };
    const Case cases[] = {
        {"body changed", [](std::vector<uint8_t>& f) { f[100] ^= 1; }, kErrChecksum},
        {"version 0",
         [](std::vector<uint8_t>& f) {
             // The fields at 72 and 28 are set to zero and the head is sealed again, so the
             // version test has to answer and not the head checksum.
             StoreLe32(f.data() + 72, 0);
             StoreLe32(f.data() + 28, 0);
             ResealInfo(f);
         },
         kErrRecordVersion},
        {"used length short",
         [](std::vector<uint8_t>& f) {
             StoreLe32(f.data() + 16, 900);
             ResealInfo(f);
         },
         kErrDamaged},
        {"table data end inside the region",
         [](std::vector<uint8_t>& f) {
             // The table region runs from 4096 to 12288. An end of data at 4196 lies inside it,
             // and a store that believed it would write its next record over the table.
             StoreLe64(f.data() + 4096 + 32, 4096 + 100);
             ResealHead(f, 4096);
         },
         kErrDamaged},
        {"table used count above its entries",
         [](std::vector<uint8_t>& f) {
             // One more than the 128 entries the table has room for; trusting it would run past
             // the end of the table.
             StoreLe32(f.data() + 4096 + 48, 129);
             ResealHead(f, 4096);
         },
         kErrDamaged},
        {"table head checksum", [](std::vector<uint8_t>& f) { f[4096 + 16] ^= 1; }, kErrChecksum},
        {"a frame before the table that never moves on",
         [](std::vector<uint8_t>& f) {
             // The table is looked for by stepping over records by their allocated size. A size of
             // 0 would leave the search on the same record for ever, so it has to be refused.
             std::vector<uint8_t> frame(4096, 0);
             std::memcpy(frame.data(), "Xyz:", 4);  // allocated size 0
             f.insert(f.begin() + 4096, frame.begin(), frame.end());
         },
         kErrDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        c.change(bad);
        WriteFile(path, bad);
        ImageDisk* opened = nullptr;
        EXPECT_EQ(Open(path, &opened), c.expect);
        EXPECT_EQ(opened, nullptr);
        // A refused open must not touch the file, so that a damaged image stays as it was found.
        EXPECT_EQ(ReadFile(path), bad) << "nothing written";
    }

    // A foreign record before the table is skipped by its size.
    std::vector<uint8_t> skipped = good;
    std::vector<uint8_t> frame(4096, 0);
    std::memcpy(frame.data(), "Xyz:", 4);
    StoreLe32(frame.data() + 4, 4096);
    skipped.insert(skipped.begin() + 4096, frame.begin(), frame.end());
    // The end of data is an absolute offset, so moving the table back by 4096 bytes moves it as
    // well, from 12288 to 16384. Left as it was, it would lie inside the moved region and the
    // image would be refused.
    StoreLe64(skipped.data() + 8192 + 32, LoadLe64(skipped.data() + 8192 + 32) + 4096);
    ResealHead(skipped, 8192);
    WriteFile(path, skipped);
    ASSERT_EQ(Open(path, &disk), api::kOk);
    const std::vector<uint8_t> data = Pattern(512, 8);
    DedupBlockAddress out = {};
    ASSERT_EQ(Save(disk, Key(1, 1), data.data(), 512, &out), api::kOk);
    // The first record goes behind the table where it was found, not at a fixed place: 8192 for
    // the two records before it and 8192 for the region.
    EXPECT_EQ(out.offset, 8192u + 8192u);
    EXPECT_EQ(disk->Close(), api::kOk);
}

// A process that ends without closing its image.
template <class Fn>
void InChildThatNeverCloses(Fn fn) {
    // The helper returns nothing because the fatal assertions of the test library need a void
    // function. When one fails it ends this helper only, and the calling test goes on.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ZoveImage, ImageNeverClosedIsRefusedOrShowsWhatWasFlushed) {
    const std::string path = m_dir / "n.zove";
    const std::vector<uint8_t> data = Pattern(kBlock, 9);
    InChildThatNeverCloses([&] {
        ImageDisk* disk = Create(path);
        // The child reports trouble through its exit code, since a failed expectation recorded in
        // its own memory would be lost to the parent.
        if (disk == nullptr || Save(disk, Key(1, kBlock / 512), data.data(), kBlock) != api::kOk) {
            ::_exit(1);
        }
    });
    ImageDisk* disk = nullptr;
    EXPECT_EQ(Open(path, &disk), kErrChecksum);  // the creation marker stayed

    // Opened again later: the record stays valid; what the store had
    // written at its last close is what it shows.
    disk = Create(path);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Save(disk, Key(1, kBlock / 512), data.data(), kBlock), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    InChildThatNeverCloses([&] {
        ImageDisk* d = nullptr;
        if (Open(path, &d) != api::kOk ||
            Save(d, Key(2, kBlock / 512), data.data(), kBlock) != api::kOk) {
            ::_exit(1);
        }
    });
    ASSERT_EQ(Open(path, &disk), api::kOk);
    std::vector<DedupBlockAddress> list(4);
    size_t returned = 0;
    EXPECT_EQ(List(disk, 0, list, &returned), kErrStoreFull);
    // The table was not written for the second block, so only the one from the closed session is
    // listed, even though its record may already be in the file.
    EXPECT_EQ(returned, sizeof(DedupBlockAddress));
    std::vector<uint8_t> buffer(kBlock);
    EXPECT_EQ(Get(disk, Key(2, kBlock / 512), buffer), api::kErrInvalid);
    // The next save takes the place of the unreferenced record.
    DedupBlockAddress out = {};
    ASSERT_EQ(Save(disk, Key(3, kBlock / 512), data.data(), kBlock, &out), api::kOk);
    EXPECT_EQ(out.entry, 2u);
    // The record left by the child is not in the table, so its place counts as free and is used
    // again. Had it been counted, this offset would lie one record further on.
    EXPECT_EQ(out.offset, list[0].offset + list[0].size);
    ASSERT_EQ(Get(disk, Key(3, kBlock / 512), buffer), api::kOk);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ZoveImage, ControlCodesCheckTheirRecords) {
    ImageDisk* disk = Create(m_dir / "c.zove");
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> data = Pattern(512, 10);
    DedupBlockAddress a = Key(1, 1);
    a.buffer = const_cast<uint8_t*>(data.data());
    a.bufferLength = 512;
    DedupBlockAddress out = {};
    size_t returned = 0;
    // An input length of 71 bytes is too short for the address record and has to be refused before
    // any of its fields are used.
    EXPECT_EQ(disk->IoControl(kZoveSaveBlock, &a, 71, &out, sizeof out, &returned),
              api::kErrInvalid);
    // Flags that the save call does not take are refused and not ignored.
    a.flags = 2;
    EXPECT_EQ(disk->IoControl(kZoveSaveBlock, &a, sizeof a, &out, sizeof out, &returned),
              api::kErrInvalid);
    a.flags = 0;
    // The key claims one sector of 512 bytes, so a buffer of 95 bytes cannot hold the data.
    a.bufferLength = 95;
    EXPECT_EQ(disk->IoControl(kZoveSaveBlock, &a, sizeof a, &out, sizeof out, &returned),
              api::kErrInvalid);
    a.bufferLength = 512;
    // Input and output are the same record here, so the call has to finish with the input before
    // it writes the result over it.
    ASSERT_EQ(disk->IoControl(kZoveSaveBlock, &a, sizeof a, &a, sizeof a, &returned), api::kOk);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(a.entry, 1u);
    // The caller's pointer does not come back in the result, so the record needs a new buffer
    // before it is used again, as is done below.
    EXPECT_EQ(a.buffer, nullptr);
    // After the save the record names a stored block and has a buffer large enough, so the unknown
    // flag is the only reason left to refuse the read.
    a.flags = 4;
    std::vector<uint8_t> buffer(kBlock);
    a.buffer = buffer.data();
    a.bufferLength = kBlock;
    EXPECT_EQ(disk->IoControl(kZoveGetBlock, &a, sizeof a, &out, sizeof out, &returned),
              api::kErrInvalid);
    uint64_t first = 0;
    // The start index is a 64-bit number, so 4 bytes of input are too few.
    EXPECT_EQ(disk->IoControl(kZoveListBlocks, &first, 4, &out, sizeof out, &returned),
              api::kErrInvalid);
    EXPECT_EQ(disk->IoControl(0x800014, &first, 8, &out, sizeof out, &returned),
              api::kErrNotImplemented);
    EXPECT_EQ(disk->Close(), api::kOk);
}

// What a fresh open shows of blocks saved earlier: found by number, key and
// offset, each with its bytes.
struct SavedBlock {
    // The record as the save returned it, with number, offset, size and key, which ExpectFound
    // later compares with what it finds.
    DedupBlockAddress at;
    std::vector<uint8_t> data;  // the whole block as read back
};

// Saves one generated block and keeps what a later read has to give. The data is padded with zeros
// to a whole block, because that is what the store delivers. At most 128 sectors may be asked for,
// since the copy goes into a buffer of kBlock bytes.
SavedBlock SaveOne(ImageDisk* disk, uint8_t id, uint32_t sectors, uint32_t seed) {
    SavedBlock b;
    const std::vector<uint8_t> bytes = Pattern(size_t{sectors} * 512, seed);
    b.data.assign(kBlock, 0);
    std::memcpy(b.data.data(), bytes.data(), bytes.size());
    DedupBlockAddress a = Key(id, sectors);
    a.buffer = const_cast<uint8_t*>(bytes.data());
    a.bufferLength = uint32_t(bytes.size());
    size_t returned = 0;
    EXPECT_EQ(disk->IoControl(kZoveSaveBlock, &a, sizeof a, &b.at, sizeof b.at, &returned),
              api::kOk);
    return b;
}

// Looks the block up in three ways, with a fresh record each time, and expects the same entry and
// the same bytes from each. A block that is in the file but wrongly indexed would fail in at least
// one of them.
void ExpectFound(ImageDisk* disk, const SavedBlock& b) {
    std::vector<uint8_t> buffer(kBlock);
    DedupBlockAddress byNumber = {};
    byNumber.entry = b.at.entry;
    DedupBlockAddress byOffset = {};
    byOffset.offset = b.at.offset;
    DedupBlockAddress byKey = {};
    std::memcpy(byKey.key, b.at.key, kDedupKeySize);
    // An offset that no record can have, so a hit must come from the key and not from the offset.
    byKey.offset = ~uint64_t{0};
    for (const DedupBlockAddress& a : {byNumber, byOffset, byKey}) {
        DedupBlockAddress in = a;
        in.buffer = buffer.data();
        in.bufferLength = kBlock;
        size_t returned = 0;
        ASSERT_EQ(disk->IoControl(kZoveGetBlock, &in, sizeof in, &in, sizeof in, &returned),
                  api::kOk)
            << "entry " << b.at.entry;
        EXPECT_EQ(in.entry, b.at.entry);
        EXPECT_EQ(in.offset, b.at.offset);
        EXPECT_EQ(in.size, b.at.size);
        EXPECT_EQ(std::memcmp(in.key, b.at.key, kDedupKeySize), 0);
        EXPECT_EQ(buffer, b.data) << "entry " << b.at.entry;
    }
}

// Counts entries up to the 16 there is room for, which is more than these tests save. The result
// code is ignored because a list that ends early reports kErrStoreFull while its entries are still
// good.
uint64_t Listed(ImageDisk* disk) {
    std::vector<DedupBlockAddress> list(16);
    size_t returned = 0;
    const uint64_t first = 0;
    disk->IoControl(kZoveListBlocks, &first, sizeof first, list.data(),
                    uint32_t(list.size() * sizeof(DedupBlockAddress)), &returned);
    return returned / sizeof(DedupBlockAddress);
}

struct CutVariant {
    const char* name;
    uint32_t compress;
    uint32_t cipher;
    const char* key;
    // False keeps every write made before the cut. True keeps only what was flushed plus the
    // cutting write, which shows up a flush left out between data and the head that makes it
    // count.
    bool dropUnflushed;
};
const CutVariant kCutVariants[] = {
    {"plain, writes land in order", 0, 0, nullptr, false},
    {"plain, unflushed writes lost", 0, 0, nullptr, true},
    {"compressed and enciphered, writes land in order", 1, kCipher, kKey, false},
    {"compressed and enciphered, unflushed writes lost", 1, kCipher, kKey, true},
};

// A power cut after each file write of a session that saves two blocks
// into a store holding two: the image opens, shows the two old blocks and
// either none or both of the new ones, and takes a further save.
TEST_F(ZoveImage, CutDuringSavesLeavesTheStoreBeforeOrAfter) {
    for (const CutVariant& v : kCutVariants) {
        SCOPED_TRACE(v.name);
        const std::string path = m_dir / "cut.zove";
        ImageDisk* disk = Create(path, kSectors, kBlock, v.compress, v.cipher, v.key);
        ASSERT_NE(disk, nullptr);
        // One full block and one short block, so that the space behind both kinds of record is
        // checked after a cut.
        const std::vector<SavedBlock> old = {SaveOne(disk, 1, kBlock / 512, 11),
                                             SaveOne(disk, 2, 3, 12)};
        ASSERT_EQ(disk->Close(), api::kOk);
        const std::vector<uint8_t> base = ReadFile(path);

        int cuts = 0;
        // The cut moves on by one write per round until a session ends without being cut. The
        // limit of 50 only stops the loop if that never happens, and the count below would then
        // fail.
        for (uint64_t k = 1; k < 50; ++k) {
            SCOPED_TRACE("cut after write " + std::to_string(k));
            // Every round starts from the same closed image, so the outcome depends on the cut
            // alone.
            WriteFile(path, base);
            std::vector<SavedBlock> fresh;
            const int rc = InChild([&] {
                CutFileIo files(&m_env.files, k, v.dropUnflushed);
                ImageDisk* d = nullptr;
                if (Open(path, &d, v.key, 0, &files) != api::kOk) {
                    ::_exit(1);
                }
                SaveOne(d, 3, kBlock / 512, 13);
                SaveOne(d, 4, 5, 14);
                ::_exit(d->Close() == api::kOk ? 0 : 1);
            });
            ASSERT_TRUE(rc == 99 || rc == 0) << rc;

            ASSERT_EQ(Open(path, &disk, v.key), api::kOk);
            const uint64_t listed = Listed(disk);
            // Three entries would mean that the first new block had become visible without the
            // second. Both are saved in one session and must appear together when it is closed.
            ASSERT_TRUE(listed == 2 || listed == 4) << listed;
            for (const SavedBlock& b : old) {
                ExpectFound(disk, b);
            }
            // The new blocks as they went in, at the places they took.
            SavedBlock c = {};
            SavedBlock d = {};
            std::vector<uint8_t> buffer(kBlock);
            if (listed == 4) {
                DedupBlockAddress got = {};
                ASSERT_EQ(Get(disk, Key(3, kBlock / 512), buffer, 0, &got), api::kOk);
                EXPECT_EQ(buffer, Pattern(kBlock, 13));
                EXPECT_EQ(got.entry, 3u);
                // The new record must begin right behind the last old one, so a cut session cannot
                // have moved or overwritten the old blocks.
                EXPECT_EQ(got.offset, old[1].at.offset + old[1].at.size);
                ASSERT_EQ(Get(disk, Key(4, 5), buffer, 0, &got), api::kOk);
                std::vector<uint8_t> expect(kBlock, 0);
                const std::vector<uint8_t> five = Pattern(5 * 512, 14);
                std::memcpy(expect.data(), five.data(), five.size());
                EXPECT_EQ(buffer, expect);
                EXPECT_EQ(got.entry, 4u);
            } else {
                EXPECT_EQ(Get(disk, Key(3, kBlock / 512), buffer), api::kErrInvalid);
                EXPECT_EQ(Get(disk, Key(4, 5), buffer), api::kErrInvalid);
            }
            // A further save goes behind the last listed record and stays.
            const SavedBlock e = SaveOne(disk, 5, 7, 15);
            // Entry 3 if the cut lost the session and 5 if it was kept. Leftover records from a
            // lost session must not take up a number.
            EXPECT_EQ(e.at.entry, listed + 1);
            ExpectFound(disk, e);
            ASSERT_EQ(disk->Close(), api::kOk);
            // Opened a second time, since the first open may still know things from memory that
            // never reached the file.
            ASSERT_EQ(Open(path, &disk, v.key), api::kOk);
            EXPECT_EQ(Listed(disk), listed + 1);
            ExpectFound(disk, e);
            ExpectFound(disk, old[0]);
            ASSERT_EQ(disk->Close(), api::kOk);
            // Nothing was cut in this round, so both new blocks have to be there and all cut
            // points have been tried.
            if (rc == 0) {
                EXPECT_EQ(listed, 4u) << "a whole session shows its blocks";
                break;
            }
            ++cuts;
        }
        // Two records, the table window, the head.
        EXPECT_EQ(cuts, 4);
    }
}

// A power cut after each write of a create: until the image object has
// closed it the file is refused with the checksum code; then it opens
// empty and takes blocks.
TEST_F(ZoveImage, CutDuringCreateIsRefusedUntilTheImageIsWhole) {
    for (const CutVariant& v : kCutVariants) {
        SCOPED_TRACE(v.name);
        const std::string path = m_dir / "new.zove";
        int cuts = 0;
        int refused = 0;
        for (uint64_t k = 1; k < 50; ++k) {
            SCOPED_TRACE("cut after write " + std::to_string(k));
            ::unlink(path.c_str());
            const int rc = InChild([&] {
                CutFileIo files(&m_env.files, k, v.dropUnflushed);
                api::Result r = 0;
                ImageDisk* d =
                    Create(path, kSectors, kBlock, v.compress, v.cipher, v.key, &r, &files);
                ::_exit(d != nullptr && d->Close() == api::kOk ? 0 : 1);
            });
            ASSERT_TRUE(rc == 99 || rc == 0) << rc;
            // Rounds that were cut and rounds whose file was refused are counted apart, because
            // the cut after the last write leaves a whole image behind.
            cuts += rc == 99 ? 1 : 0;
            ImageDisk* disk = nullptr;
            const api::Result r = Open(path, &disk, v.key);
            if (r != api::kOk) {
                // Marked as never closed, or no zove file at all where its
                // first record was lost.
                EXPECT_TRUE(r == kErrChecksum || (v.dropUnflushed && r == api::kErrNotImplemented))
                    << std::hex << r;
                EXPECT_EQ(disk, nullptr);
                EXPECT_EQ(rc, 99) << "a create that ended refused";
                ++refused;
                continue;
            }
            // Reached by the cut after write 5 and by the uncut round 6. The image has to be empty
            // and usable in both, not merely accepted.
            EXPECT_EQ(Listed(disk), 0u);
            const SavedBlock b = SaveOne(disk, 1, kBlock / 512, 16);
            EXPECT_EQ(b.at.offset, 4096u + 8192u);
            ASSERT_EQ(disk->Close(), api::kOk);
            ASSERT_EQ(Open(path, &disk, v.key), api::kOk);
            ExpectFound(disk, b);
            ASSERT_EQ(disk->Close(), api::kOk);
            if (rc == 0) {
                break;
            }
        }
        // The record, the table head, its entries, the rest of the region,
        // and the record again with its checksum: whole only after the last.
        EXPECT_EQ(cuts, 5);
        // Cuts 1 to 4 are refused. Cut 5 comes after the final checksum was written, so it counts
        // as a cut but its image opens.
        EXPECT_EQ(refused, 4);
    }
}

// The same through orvimg's --cut-after, for every command that makes or
// changes a zove image: create and convert make one (refused until whole),
// write is refused before it writes anything.
TEST_F(ZoveImage, OrvimgCutsAreRefusedUntilTheImageIsWhole) {
    ORV_REQUIRE_TOOL("truncate", "cmp", "head");
    const std::string img = m_dir / "o.zove";
    const std::string zeros = m_dir / "zeros.raw";
    // 8M is 0x4000 sectors, the smallest store that can be made, and the raw file of zeros matches
    // it for the conversion.
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(zeros)), 0);
    // The second command names a cipher but no key, so its image is under the default key and the
    // opens below can leave the key out for all three.
    const std::string commands[] = {
        "create -o zove:blocksize=64K zove " + Quote(img) + " 8M",
        "create -o zove:blocksize=64K,zove:compress=1,zove:cipher=0x10001 zove " + Quote(img) +
            " 8M",
        "convert -o zove:blocksize=64K zove raw:" + Quote(zeros) + " " + Quote(img),
    };
    const std::string orvimg = Quote(ORVIMG_PATH);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        int cuts = 0;
        int refused = 0;
        std::string out;
        for (int k = 1; k < 50; ++k) {
            ::unlink(img.c_str());
            const int rc = RunShell(
                orvimg + " --cut-after " + std::to_string(k) + " " + command + " 2>&1", &out);
            ASSERT_TRUE(rc == 99 || rc == 0) << k << ": " << out;
            cuts += rc == 99 ? 1 : 0;
            // The image is judged twice, by the tool in its own process and by opening it here,
            // and both must agree on whether it is whole.
            const int info = RunShell(orvimg + " info " + Quote(img) + " 2>&1", &out);
            ImageDisk* disk = nullptr;
            const api::Result r = Open(img, &disk);
            if (info != 0) {
                EXPECT_EQ(info, 1) << k << ": " << out;
                EXPECT_NE(out.find("0xA0000E15"), std::string::npos) << k << ": " << out;
                EXPECT_EQ(r, kErrChecksum) << k;
                EXPECT_EQ(rc, 99) << "a create that ended refused";
                ++refused;
                continue;
            }
            ASSERT_EQ(r, api::kOk);
            EXPECT_EQ(Listed(disk), 0u);
            const SavedBlock b = SaveOne(disk, 1, 1, 17);
            // Closed and opened again before the lookup, so the block is read from the file and
            // not from what the first open remembers.
            ASSERT_EQ(disk->Close(), api::kOk);
            ASSERT_EQ(Open(img, &disk), api::kOk);
            ExpectFound(disk, b);
            ASSERT_EQ(disk->Close(), api::kOk);
            if (rc == 0) {
                break;
            }
        }
        EXPECT_EQ(cuts, 5);
        EXPECT_EQ(refused, 4);
    }
    // A write through the disk is refused and leaves every byte.
    ASSERT_EQ(RunShell("cp " + Quote(img) + " " + Quote(img + ".before")), 0);
    // Random data, so that if the write went through, the comparison at the end would see a
    // change.
    ASSERT_EQ(RunShell("head -c 4096 /dev/urandom > " + Quote(img + ".data")), 0);
    std::string out;
    // The first write to the file would end the tool with code 99. Ending with 1 therefore shows
    // that the command was refused before it had written anything.
    EXPECT_EQ(RunShell(orvimg + " --cut-after 1 write " + Quote(img) + " 0 " +
                           Quote(img + ".data") + " 2>&1",
                       &out),
              1)
        << out;
    EXPECT_NE(out.find("0xA0001020"), std::string::npos) << out;
    EXPECT_EQ(RunShell("cmp " + Quote(img) + " " + Quote(img + ".before")), 0);
}

// Restores the default key text when a test has changed it.
struct DefaultKeyTextGuard {
    // The text applies to the whole process, so a test that stops early on a failed assertion
    // would leave its own text behind for the tests after it. The destructor runs on that path
    // too.
    ~DefaultKeyTextGuard() { SetDefaultKeyText(kDefaultKeyText, kDefaultKeyTextLength); }
};

TEST_F(ZoveImage, ImagesWithoutAKeyUseTheDefaultKeySetting) {
    // Pins the number of the error code, so a renumbering stops the build.
    static_assert(kErrCipher == 0xA0000E0A);
    DefaultKeyTextGuard guard;
    const std::string before = m_dir / "before.zove";
    const std::string after = m_dir / "after.zove";
    ImageDisk* disk = Create(before, kSectors, kBlock, 0, kCipher);
    ASSERT_NE(disk, nullptr);
    const SavedBlock early = SaveOne(disk, 1, kBlock / 512, 18);
    ASSERT_EQ(disk->Close(), api::kOk);

    constexpr char kSite[] = "site key text";
    ASSERT_EQ(SetDefaultKeyText(kSite, sizeof kSite - 1), api::kOk);
    disk = Create(after, kSectors, kBlock, 0, kCipher);
    ASSERT_NE(disk, nullptr);
    const SavedBlock late = SaveOne(disk, 2, kBlock / 512, 19);
    // The record is taken out still enciphered, so it can be unpacked later under either default
    // text without opening its image.
    std::vector<uint8_t> sealed(late.at.size);
    DedupBlockAddress byNumber = {};
    byNumber.entry = 1;
    ASSERT_EQ(Get(disk, byNumber, sealed, kDedupWholeRecord | kDedupKeepEncrypted), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);

    // Under the changed setting: the new image opens without a key (or with
    // the text itself), the one made before does not, nor does the old text.
    ASSERT_EQ(Open(after, &disk), api::kOk);
    ExpectFound(disk, late);
    ASSERT_EQ(disk->Close(), api::kOk);
    // Giving the current text as a key must be the same as giving none: the setting only stands in
    // for a key left out.
    ASSERT_EQ(Open(after, &disk, kSite), api::kOk);
    ASSERT_EQ(disk->Close(), api::kOk);
    EXPECT_EQ(Open(after, &disk, kDefaultKeyText), kErrCipher);
    EXPECT_EQ(Open(before, &disk), kErrCipher);
    EXPECT_EQ(disk, nullptr);
    ImageParam param = Param();
    std::vector<uint8_t> unpacked(kBlock);
    uint32_t length = 0;
    // Without a key, unpacking also uses the text set at that moment. The same call on the same
    // record fails at the end of the test, when the old text is back.
    EXPECT_EQ(UnpackZoveBlock(&param, nullptr, 0, sealed.data(), uint32_t(sealed.size()),
                              late.at.key, unpacked.data(), kBlock, &length),
              api::kOk);
    EXPECT_EQ(unpacked, late.data);

    // Back to the default: the images made under it open as they always did.
    ASSERT_EQ(SetDefaultKeyText(kDefaultKeyText, kDefaultKeyTextLength), api::kOk);
    // The order matters: both images were made without a key, but each opens only while the text
    // it was made under is in force.
    ASSERT_EQ(Open(before, &disk), api::kOk);
    ExpectFound(disk, early);
    ASSERT_EQ(disk->Close(), api::kOk);
    EXPECT_EQ(Open(after, &disk), kErrCipher);
    EXPECT_EQ(UnpackZoveBlock(&param, nullptr, 0, sealed.data(), uint32_t(sealed.size()),
                              late.at.key, unpacked.data(), kBlock, &length),
              kErrCipher);
}

// The data key's seed comes from the system's generator: interrupted and
// short draws go on; a generator that fails fails the create.
TEST_F(ZoveImage, DataKeySeedFromTheSystemGeneratorOrNoImage) {
    const std::string path = m_dir / "seed.zove";
    // Clears the counters, since the state is shared by the whole program and earlier tests have
    // drawn from the same generator.
    g_random = {};
    g_random.broken = true;
    api::Result r = 0;
    EXPECT_EQ(Create(path, kSectors, kBlock, 0, kCipher, kKey, &r), nullptr);
    EXPECT_EQ(r, kErrCipher);
    // Without this check the create could have failed for some other reason and the test would
    // still pass.
    EXPECT_GE(g_random.calls, 1) << "the draw went through getrandom";
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a failed create leaves no file";
    // A store without a cipher draws nothing.
    g_random.calls = 0;
    // The same path is used again, which is possible because the failed create left nothing there.
    ImageDisk* disk = Create(path, kSectors, kBlock, 0, 0, nullptr, &r);
    EXPECT_EQ(r, api::kOk);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->Close(), api::kOk);
    EXPECT_EQ(g_random.calls, 0);

    g_random = {};
    g_random.interrupted = 2;
    g_random.shortDraws = 3;  // 4 bytes: three single bytes, then the last
    disk = Create(path, kSectors, kBlock, 0, kCipher, kKey, &r);
    EXPECT_EQ(r, api::kOk);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(g_random.interrupted, 0);
    EXPECT_EQ(g_random.shortDraws, 0);
    // Two interrupted draws, three of one byte and one that brings the last byte make 6. More are
    // allowed, as other code may draw as well.
    EXPECT_GE(g_random.calls, 6);
    const SavedBlock b = SaveOne(disk, 1, kBlock / 512, 20);
    ASSERT_EQ(disk->Close(), api::kOk);
    // The faults are cleared before the image is reopened, and the tests that follow get a
    // generator that works.
    g_random = {};
    ASSERT_EQ(Open(path, &disk, kKey), api::kOk);
    ExpectFound(disk, b);
    ASSERT_EQ(disk->Close(), api::kOk);
}

}  // namespace
