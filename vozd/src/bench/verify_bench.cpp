// VerifyBytes over a 1 GiB image beside `dd of=/dev/null` of the same bytes,
// both from a warm page cache; prints both rates and their ratio.
//
// The engine's file device ("devtype=file") refuses a verify read without a
// buffer (it answers kErrInvalid and reads nothing), so the image is seen
// through PreadDevice, which answers a verify by reading the range into a
// scratch buffer with pread.
//
// VOZD_VERIFY_BENCH_IMAGE names an existing image; without it a 1 GiB file of
// non-zero bytes is written in $TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "testing/bench_ratio.h"
#include "vozd/src/fs_helpers.h"

namespace {

// A multiple of the 1 MiB block that MakeImage writes, so its loop ends exactly on this size.
constexpr uint64_t kImageBytes = uint64_t{1} << 30;

// A read-only view of a descriptor it does not own: neither Close nor Destroy closes it, so the
// descriptor must stay open as long as the device is used.
class PreadDevice final : public api::IDeviceRWBlock {
public:
    // The scratch buffer is 1 MiB, which gives a verify the same read size as the bs=1M of the dd
    // command.
    PreadDevice(int fd, uint64_t size) : m_fd(fd), m_size(size), m_scratch(1 << 20) {}

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // A null buffer is accepted only together with kRwVerify, where the bytes are read and
        // dropped.
        if (buffer == nullptr && (flags & api::kRwVerify) == 0) {
            return api::kErrInvalid;
        }
        // Compared by subtraction because offset + length could wrap. With a size of 100, offset
        // 90 and length 20 fail since 20 > 10; the first test keeps the subtraction itself from
        // wrapping.
        if (offset > m_size || length > m_size - offset) {
            return api::kErrRead;
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (size_t done = 0; done < length;) {
            size_t chunk = length - done;
            // Without a caller's buffer each chunk lands at the start of the scratch buffer, over
            // the one before. A verify of 2.5 MiB thus asks for 1, 1 and 0.5 MiB.
            uint8_t* into = out != nullptr ? out + done : m_scratch.data();
            if (out == nullptr && chunk > m_scratch.size()) {
                chunk = m_scratch.size();
            }
            const ssize_t n = pread(m_fd, into, chunk, static_cast<off_t>(offset + done));
            // A result of 0 is the end of the file; taking it as an error keeps the loop from
            // spinning when the file is shorter than m_size. A short read just goes round again
            // for the rest.
            if (n <= 0) {
                return api::kErrRead;
            }
            done += static_cast<size_t>(n);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    int m_fd;
    uint64_t m_size;
    std::vector<uint8_t> m_scratch;
};

struct Image {
    std::string path;
    // True when MakeImage chose the path itself; main then removes the file.
    bool ours = false;
    int fd = -1;
    uint64_t size = 0;
};

// Shared through a function because a benchmark receives nothing but its state. MakeImage must
// have filled it before the benchmarks run.
Image& TheImage() {
    static Image image;
    return image;
}

bool MakeImage(Image& image) {
    if (const char* given = std::getenv("VOZD_VERIFY_BENCH_IMAGE")) {
        image.path = given;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        image.path = std::string(tmp != nullptr ? tmp : "/tmp") + "/vozd_verify_bench.img";
        // Set before the file is opened, so that main also removes a partly written image when a
        // later step fails.
        image.ours = true;
        const int fd = open(image.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            return false;
        }
        // Real bytes everywhere: a sparse file would read holes, not the cache.
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) {
            // 131 is odd, so the pattern passes through all 256 byte values before it repeats.
            block[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        for (uint64_t done = 0; done < kImageBytes; done += block.size()) {
            // A short write counts as a failure too, for example on a full disk.
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                close(fd);
                return false;
            }
        }
        close(fd);
    }
    image.fd = open(image.path.c_str(), O_RDONLY);
    if (image.fd < 0) {
        return false;
    }
    // The end position is the size. The position may stay there, since pread takes its own offset
    // and dd opens the file by path.
    image.size = static_cast<uint64_t>(lseek(image.fd, 0, SEEK_END));
    // Warm the cache once through each reader.
    PreadDevice dev(image.fd, image.size);
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t at = 0; at < image.size; at += buffer.size()) {
        // The last piece is cut to what is left, so an image whose size is no multiple of 1 MiB is
        // read without crossing its end.
        const uint64_t n = image.size - at < buffer.size() ? image.size - at : buffer.size();
        dev.ReadBytes(at, buffer.data(), n, 0);
    }
    return true;
}

std::string DdCommand(const Image& image) {
    return "dd if='" + image.path + "' of=/dev/null bs=1M status=none";
}

void BM_VerifyBytes(benchmark::State& state) {
    const Image& image = TheImage();
    auto* mm = new core::TMemMgr(nullptr, 0);
    PreadDevice dev(image.fd, image.size);
    for (auto _ : state) {
        VOZD::t_BadBlock* list = nullptr;
        // A pass counts only when the call succeeds and reports no bad block; a pass that stopped
        // early would show a false rate.
        if (VOZD::VerifyBytes(0, image.size, &dev, mm, nullptr, nullptr, &list) != api::kOk ||
            list != nullptr) {
            state.SkipWithError("verify failed or found bad blocks");
            mm->Free(list);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size));
    mm->Release();
}

// The time of a pass includes starting the shell and dd, not just the copying.
void BM_Dd(benchmark::State& state) {
    const std::string command = DdCommand(TheImage());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("dd failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheImage().size));
}

// Wall time is used because dd works in a child process, whose CPU time would not be counted here.
// Both the fixed iterations and the real time become part of the reported name, so main's lookups
// must change along with this line.
BENCHMARK(BM_VerifyBytes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Dd)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Image& image = TheImage();
    if (!MakeImage(image)) {
        std::fprintf(stderr, "cannot make or open the image %s\n", image.path.c_str());
        if (image.ours) {
            unlink(image.path.c_str());
        }
        return 1;
    }
    // An untimed pass of dd, after the one MakeImage made through PreadDevice, so that neither
    // reader starts on a cold cache.
    std::system(DdCommand(image).c_str());
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both benchmarks need the image, so it is closed and removed only after they have run.
    close(image.fd);
    if (image.ours) {
        unlink(image.path.c_str());
    }
    const double ours = reporter.Seconds("BM_VerifyBytes/iterations:10/real_time");
    const double dd = reporter.Seconds("BM_Dd/iterations:10/real_time");
    if (ours <= 0 || dd <= 0) {
        return 0;  // a filter left one out
    }
    const double gib = static_cast<double>(image.size) / double(uint64_t{1} << 30);
    std::printf("VerifyBytes (PreadDevice): %.2f GiB/s, %.1f ms per pass\n", gib / ours,
                ours * 1e3);
    std::printf("dd of=/dev/null bs=1M:     %.2f GiB/s, %.1f ms per pass\n", gib / dd, dd * 1e3);
    // The rates cover the same bytes, so their ratio is the inverse ratio of the times: 0.11 s for
    // VerifyBytes against 0.10 s for dd gives 0.909.
    std::printf("ratio VerifyBytes / dd: %.3f (target >= 0.9)\n", dd / ours);
    return 0;
}
