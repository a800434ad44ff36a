// vozdfs: lists, reads and changes the file system of an image file
// through the library's exported calls, for scripts and benchmarks.
//
//   vozdfs ls [-R] [--offset BYTES] [--length BYTES] IMAGE [PATH]
//   vozdfs cat [--offset BYTES] [--length BYTES] IMAGE PATH[:STREAM]
//   vozdfs info [--offset BYTES] [--length BYTES] IMAGE
//   vozdfs sums [--offset BYTES] [--length BYTES] IMAGE [PATH]
//   vozdfs write [--offset BYTES] [--length BYTES] IMAGE PATH POSITION
//   vozdfs truncate [--offset BYTES] [--length BYTES] IMAGE PATH SIZE
//   vozdfs label [--offset BYTES] [--length BYTES] IMAGE [LABEL]
//
// `write` writes standard input into the existing file PATH from byte
// POSITION on; `truncate` sets its size; `label` prints the volume label,
// or sets it when LABEL is given.
// `ls` prints KIND<TAB>ID<TAB>SIZE<TAB>/PATH per entry (KIND d, f or l).
// `info` prints NAME<TAB>VALUE lines about the volume; `sums` prints
// SHA256<TAB>/PATH for every file below PATH (its unnamed data only).
// On failure the error text goes to standard error and the exit code is 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/vozd.h"
#include "vozd/src/vozd_api.h"

namespace {

// A part of an image file as a block device.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(int fd, uint64_t offset, uint64_t length, bool writable)
        : fd_(fd), offset_(offset), length_(length), writable_(writable) {}
    bool IsReadOnly() const override { return !writable_; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return length_; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr)
            return api::kOk;
        if (offset > length_ || length > length_ - offset)
            return api::kErrRead;
        auto* p = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = pread(fd_, p + done, length - done, off_t(offset_ + offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return api::kErrRead;
            done += size_t(n);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (!writable_ || offset > length_ || length > length_ - offset)
            return api::kErrWrite;
        // Without a buffer the range is zeroed.
        static const uint8_t kZeros[65536] = {};
        const auto* p = static_cast<const uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            const size_t piece = p != nullptr ? length - done : std::min(length - done, sizeof kZeros);
            const ssize_t n = pwrite(fd_, p != nullptr ? p + done : kZeros, piece,
                                     off_t(offset_ + offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return api::kErrWrite;
            done += size_t(n);
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        return !writable_ || fsync(fd_) == 0 ? api::kOk : api::kErrWrite;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    int fd_;
    uint64_t offset_, length_;
    bool writable_;
};

uint64_t AllTypes(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

int Fail(const char* what, api::Result r) {
    std::fprintf(stderr, "vozdfs: %s: error 0x%08" PRIX32 "\n", what, uint32_t(r));
    return 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vozdfs ls [-R] [--offset BYTES] [--length BYTES] IMAGE [PATH]\n"
                 "       vozdfs cat [--offset BYTES] [--length BYTES] IMAGE PATH[:STREAM]\n"
                 "       vozdfs info [--offset BYTES] [--length BYTES] IMAGE\n"
                 "       vozdfs sums [--offset BYTES] [--length BYTES] IMAGE [PATH]\n"
                 "       vozdfs write [--offset BYTES] [--length BYTES] IMAGE PATH POSITION\n"
                 "       vozdfs truncate [--offset BYTES] [--length BYTES] IMAGE PATH SIZE\n"
                 "       vozdfs label [--offset BYTES] [--length BYTES] IMAGE [LABEL]\n");
    return 2;
}

bool ParseNumber(const char* text, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == nullptr || *end != 0)
        return false;
    *out = v;
    return true;
}

char Kind(const VOZD::FileInfo& info) {
    if ((info.attributes & VOZD::kAttrSymLink) != 0)
        return 'l';
    return (info.attributes & VOZD::kAttrDirectory) != 0 ? 'd' : 'f';
}

int Sum(api::IDeviceRWBlock* dev, const std::string& path);

// Walks a directory; `sums` hashes each file instead of printing the entry.
int List(api::IDeviceRWBlock* dev, const std::string& dir, bool recursive, bool sums) {
    VOZD::FileInfo info{};
    VOZDFindHandle* h = nullptr;
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    const std::string mask = prefix + "*";
    api::Result r = VOZDFindFirst(dev, mask.c_str(), &info, &h);
    if (r == api::kErrNotFound)
        return 0;
    if (r != api::kOk)
        return Fail(dir.c_str(), r);
    std::vector<std::string> subdirs;
    do {
        const std::string path =
            prefix + std::string(reinterpret_cast<const char*>(info.name), info.nameLength);
        const char kind = Kind(info);
        if (!sums)
            std::printf("%c\t%" PRIu64 "\t%" PRIu64 "\t%s\n", kind, info.objectId, info.dataSize,
                        path.c_str());
        if (kind == 'd')
            subdirs.push_back(path);
        else if (sums && kind == 'f' && Sum(dev, path) != 0) {
            VOZDFindClose(h);
            return 1;
        }
    } while ((r = VOZDFindNext(mask.c_str(), h, &info)) == api::kOk);
    VOZDFindClose(h);
    if (r != api::kErrNotFound)
        return Fail(dir.c_str(), r);
    if (recursive)
        for (const std::string& s : subdirs)
            if (List(dev, s, true, sums) != 0)
                return 1;
    return 0;
}

int Sum(api::IDeviceRWBlock* dev, const std::string& path) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "rb");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        VOZDCloseFile(f);
        return Fail(path.c_str(), api::kErrNoMemory);
    }
    std::vector<char> buf(1 << 20);
    size_t done = 0;
    api::Result r;
    while ((r = VOZDReadFile(f, buf.data(), buf.size(), &done)) == api::kOk && done != 0)
        EVP_DigestUpdate(ctx, buf.data(), done);
    VOZDCloseFile(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    if (r != api::kOk)
        return Fail(path.c_str(), r);
    for (unsigned int i = 0; i < length; ++i)
        std::printf("%02x", digest[i]);
    std::printf("\t%s\n", path.c_str());
    return 0;
}

int Info(VOZD::CVOZD* volume) {
    uint64_t freeClusters = 0, totalClusters = 0;
    uint32_t bytesPerCluster = 0, bytesPerSector = 0, serialLength = 0;
    uint8_t serial[64] = {};
    char label[1024] = {};
    VOZD::VolumeState state = VOZD::kVolumeUnchanged;
    const api::Result r = volume->GetVolumeInfo(
        &freeClusters, &totalClusters, &bytesPerCluster, serial, sizeof serial, &serialLength,
        VOZD::kNameUtf8, label, sizeof label - 1, &state, &bytesPerSector);
    if (r != api::kOk)
        return Fail("volume information", r);
    const VOZD::CFileSystem* fs = volume->GetFileSystem();
    std::printf("type\t%s\n", fs != nullptr ? fs->GetFsName() : "");
    std::printf("label\t%s\n", label);
    std::printf("serial\t");
    for (uint32_t i = 0; i < serialLength && i < sizeof serial; ++i)
        std::printf("%02x", serial[i]);
    std::printf("\nsector size\t%" PRIu32 "\ncluster size\t%" PRIu32 "\n", bytesPerSector,
                bytesPerCluster);
    std::printf("clusters\t%" PRIu64 "\nfree clusters\t%" PRIu64 "\n", totalClusters, freeClusters);
    std::printf("state\t%s\n", state == VOZD::kVolumeDirty ? "dirty" : "clean");
    return 0;
}

int Cat(api::IDeviceRWBlock* dev, const std::string& spec) {
    std::string path = spec, stream;
    const size_t colon = spec.find(':', spec.rfind('/') == std::string::npos ? 0 : spec.rfind('/'));
    if (colon != std::string::npos) {
        path = spec.substr(0, colon);
        stream = spec.substr(colon + 1);
    }
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "rb");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    std::vector<char> buf(1 << 20);
    api::Result r = api::kOk;
    if (stream.empty()) {
        size_t done = 0;
        while ((r = VOZDReadFile(f, buf.data(), buf.size(), &done)) == api::kOk && done != 0)
            std::fwrite(buf.data(), 1, done, stdout);
    } else {
        VOZD::CFSObject* object = VOZDGetInternalHandleEx(f);
        uint64_t offset = 0;
        uint32_t done = 0;
        while (object != nullptr &&
               (r = object->ReadStream(VOZD::kNameUtf8, stream.data(), uint32_t(stream.size()),
                                       offset, buf.data(), uint32_t(buf.size()), &done)) ==
                   api::kOk &&
               done != 0) {
            std::fwrite(buf.data(), 1, done, stdout);
            offset += done;
        }
        if (object == nullptr)
            r = api::kErrCannotOpen;
    }
    VOZDCloseFile(f);
    return r == api::kOk ? 0 : Fail(spec.c_str(), r);
}

// Standard input into the file from `position` on.
int Write(api::IDeviceRWBlock* dev, const std::string& path, uint64_t position) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "r+b");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    api::Result r = VOZDSetFilePointer(f, int64_t(position), kVozdSeekAbsolute);
    std::vector<char> buf(1 << 20);
    while (r == api::kOk) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), stdin);
        if (got == 0)
            break;
        size_t done = 0;
        r = VOZDWriteFile(f, buf.data(), got, &done);
        if (r == api::kOk && done != got)
            r = api::kErrWrite;
    }
    if (r == api::kOk && std::ferror(stdin))
        r = api::kErrRead;
    const api::Result c = VOZDCloseFile(f);
    if (r == api::kOk)
        r = c;
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

int Truncate(api::IDeviceRWBlock* dev, const std::string& path, uint64_t size) {
    CVOZDFile* f = VOZDOpenFile(dev, path.c_str(), "r+b");
    if (f == nullptr)
        return Fail(path.c_str(), VOZDGetLastError());
    api::Result r = VOZDSetFilePointer(f, int64_t(size), kVozdSeekAbsolute);
    if (r == api::kOk)
        r = VOZDSetEOF(f);
    const api::Result c = VOZDCloseFile(f);
    if (r == api::kOk)
        r = c;
    return r == api::kOk ? 0 : Fail(path.c_str(), r);
}

int Label(VOZD::CVOZD* volume, const std::vector<std::string>& rest) {
    if (rest.size() == 1) {
        char label[1024] = {};
        const api::Result r = volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                                    VOZD::kNameUtf8, label, sizeof label - 1,
                                                    nullptr, nullptr);
        if (r != api::kOk)
            return Fail("label", r);
        std::printf("%s\n", label);
        return 0;
    }
    const api::Result r = volume->SetVolumeInfo(nullptr, 0, VOZD::kNameUtf8, rest[1].c_str(),
                                                VOZD::kVolumeUnchanged);
    return r == api::kOk ? 0 : Fail("label", r);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    bool recursive = false;
    uint64_t offset = 0, length = 0;
    bool lengthGiven = false;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-R" && command == "ls") {
            recursive = true;
        } else if (a == "--offset" || a == "--length") {
            uint64_t v = 0;
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &v))
                return Usage();
            (a == "--offset" ? offset : length) = v;
            lengthGiven = lengthGiven || a == "--length";
            ++i;
        } else {
            rest.push_back(a);
        }
    }
    const bool changes = command == "write" || command == "truncate" || command == "label";
    uint64_t number = 0;
    const bool known = command == "ls" || command == "cat" || command == "info" ||
                       command == "sums" || changes;
    if (!known || rest.empty() || rest.size() > 3 ||
        (rest.size() > 2 && command != "write" && command != "truncate") ||
        (command == "cat" && rest.size() != 2) || (command == "info" && rest.size() != 1) ||
        ((command == "write" || command == "truncate") &&
         (rest.size() != 3 || !ParseNumber(rest[2].c_str(), &number))))
        return Usage();
    const bool writable = changes && !(command == "label" && rest.size() == 1);
    const int fd = open(rest[0].c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "vozdfs: %s: %s\n", rest[0].c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < offset) {
        std::fprintf(stderr, "vozdfs: %s: offset past the end\n", rest[0].c_str());
        close(fd);
        return 1;
    }
    const uint64_t available = uint64_t(st.st_size) - offset;
    if (!lengthGiven)
        length = available;
    if (length > available) {
        std::fprintf(stderr, "vozdfs: %s: length past the end\n", rest[0].c_str());
        close(fd);
        return 1;
    }
    ImageDevice dev(fd, offset, length, writable);
    int rc = 1;
    const api::Result r = VOZDInit(AllTypes);
    if (r != api::kOk) {
        rc = Fail("init", r);
    } else {
        VOZD::CVOZD* volume = nullptr;
        const api::Result m = VOZDOpenVolume(&dev, &volume);
        if (m != api::kOk) {
            rc = Fail(rest[0].c_str(), m);
        } else {
            const std::string top = rest.size() > 1 ? rest[1] : "/";
            if (command == "ls")
                rc = List(&dev, top, recursive, false);
            else if (command == "sums")
                rc = List(&dev, top, true, true);
            else if (command == "info")
                rc = Info(volume);
            else if (command == "write")
                rc = Write(&dev, rest[1], number);
            else if (command == "truncate")
                rc = Truncate(&dev, rest[1], number);
            else if (command == "label")
                rc = Label(volume, rest);
            else
                rc = Cat(&dev, rest[1]);
            if (rc == 0 && writable) {
                const api::Result f = volume->FlushAll();
                if (f != api::kOk)
                    rc = Fail("flush", f);
            }
            VOZDCloseVolume(volume);
        }
        VOZDDone(true);
    }
    close(fd);
    return rc;
}
