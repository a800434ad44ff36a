// Moves one volume inside a disk image file the way a partition move does
// it (restart protection on, the saver's area on the same image) and prints
// the rate, for scripts/bench-move to set against dd.
//
//   orv_ite_move_bench IMAGE START SECTORS SHIFT [SAVER_START SAVER_BYTES]
//
// START, SECTORS and SHIFT count 512-byte sectors; SAVER_START is a byte
// offset. Without the saver's range the move runs unprotected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/restart_saver.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "core/string_manager.h"
#include "ite/ite_rwblock.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kStreamedWrite = size_t{1} << 20;

// The image file; a flush is a real one, as the move's ordering needs.
class ImageFile final : public api::IDeviceRWBlock {
public:
    explicit ImageFile(const char* path) : fd(::open(path, O_RDWR)) {
        struct stat st = {};
        if (fd >= 0 && ::fstat(fd, &st) == 0)
            size = static_cast<uint64_t>(st.st_size);
    }
    ~ImageFile() {
        if (fd >= 0)
            ::close(fd);
    }
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return kSector; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        if (offset > size || length > size - offset)
            return api::kErrRead;
        if (buffer == nullptr) {
            // A hint: the image is in the page cache already.
            return (flags & api::kRwPrefetch) != 0 ? api::kOk : api::kErrInvalid;
        }
        return ::pread(fd, buffer, length, static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(length)
                   ? api::kOk
                   : api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (buffer == nullptr || offset > size || length > size - offset)
            return api::kErrWrite;
        if (::pwrite(fd, buffer, length, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(length))
            return api::kErrWrite;
        // As the simulated Mac's raw disks do: a large write starts on its
        // way to the medium at once, as it would on a disk without the
        // host's cache between, and a flush waits only for what is left.
        if (length >= kStreamedWrite)
            ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        return ::fdatasync(fd) == 0 ? api::kOk : api::kErrWrite;
    }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    int fd;
    uint64_t size = 0;
};

// The partition: `sectors` from `base`, reaching its old and new place.
class Window final : public api::IDeviceRWBlock {
public:
    Window(api::IDeviceRWBlock* d, uint64_t b, uint64_t n) : inner(d), base(b), count(n) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return kSector; }
    uint64_t GetNumberOfBytes() const override { return count * kSector; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return inner->ReadBytes(offset + base * kSector, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        return inner->WriteBytes(offset + base * kSector, buffer, length, flags);
    }
    api::Result Flush(uint32_t flags) override { return inner->Flush(flags); }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    api::IDeviceRWBlock* inner;
    uint64_t base;
    uint64_t count;
};

// A restart saver over a byte range of the image: a header sector with the
// data size, then the data area.
class RangeSaver final : public api::IRestartSaver {
public:
    RangeSaver(api::IDeviceRWBlock* d, uint64_t s, uint64_t n) : dev(d), start(s), bytes(n) {}
    bool IsRunning() override { return running; }
    uint32_t Start() override {
        running = true;
        return 0;
    }
    uint32_t Stop() override {
        running = false;
        return 0;
    }
    uint32_t QueryDataSpace(uint64_t* out) override {
        *out = bytes - kSector;
        return 0;
    }
    uint32_t AllocData(const uint64_t& size) override {
        if (size > bytes - kSector)
            return 0;
        return Put(size);
    }
    uint32_t FreeData() override { return Put(0); }
    uint32_t GetDataSize(uint64_t* out) override {
        *out = dataSize;
        return 0;
    }
    uint32_t ReadData(const uint64_t& offset, size_t length, void* buffer) override {
        if (buffer == nullptr || offset + length > dataSize)
            return api::kErrInvalid;
        return dev->ReadBytes(start + kSector + offset, buffer, length, 0);
    }
    uint32_t WriteData(const uint64_t& offset, size_t length, const void* buffer) override {
        if (buffer == nullptr || offset + length > dataSize)
            return api::kErrInvalid;
        return dev->WriteBytes(start + kSector + offset, buffer, length, 0);
    }
    uint32_t ReadCounter(uint8_t* out) override {
        *out = 0;
        return 0;
    }
    uint32_t WriteCounter(uint8_t) override { return 0; }

    uint32_t Put(uint64_t size) {
        std::vector<uint8_t> head(kSector, 0);
        std::memcpy(head.data(), "AREASAVE", 8);
        std::memcpy(head.data() + 8, &size, 8);
        dataSize = size;
        return dev->WriteBytes(start, head.data(), head.size(), 0);
    }

    api::IDeviceRWBlock* dev;
    uint64_t start;
    uint64_t bytes;
    uint64_t dataSize = 0;
    bool running = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: %s IMAGE START SECTORS SHIFT [SAVER_START SAVER_BYTES]\n",
                     argv[0]);
        return 2;
    }
    const uint64_t start = std::strtoull(argv[2], nullptr, 0);
    const uint64_t sectors = std::strtoull(argv[3], nullptr, 0);
    int64_t shift = std::strtoll(argv[4], nullptr, 0);
    ImageFile image(argv[1]);
    if (image.fd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    auto* strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
    api::UInterface* registry = api::UInterface::Create(mm);
    registry->SaveInterface(api::kSvcMemoryManager, static_cast<api::IMemoryManager*>(mm));
    registry->SaveInterface(api::kSvcStringManager, static_cast<api::IStringManager*>(strings));
    RangeSaver* saver = nullptr;
    if (argc == 7) {
        saver = new RangeSaver(&image, std::strtoull(argv[5], nullptr, 0),
                               std::strtoull(argv[6], nullptr, 0));
        registry->SaveInterface(api::kSvcRestartSaver, static_cast<api::IRestartSaver*>(saver));
    }
    Window volume(&image, start, sectors);
    const auto t0 = std::chrono::steady_clock::now();
    const api::Result r = ite::ITE_MoveFs(registry, &volume, shift, /*sectorBySector=*/true);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    registry->Destroy();
    strings->Destroy();
    delete saver;
    mm->Release();
    if (r != api::kOk) {
        std::fprintf(stderr, "move failed: 0x%x\n", static_cast<unsigned>(r));
        return 1;
    }
    const double mb = static_cast<double>(sectors) * kSector / 1e6;
    std::printf("%.3f s %.1f MB/s\n", seconds, mb / seconds);
    return 0;
}
