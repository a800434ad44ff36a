// Write-back of 10^5 dirty 4 KiB blocks through the Unix-like block cache
// beside one pwrite per coalesced run of the same blocks, both onto a file
// in a warm page cache; prints both times and the ratio.
//
// The blocks come in runs of 1 to 64 with gaps of 1 to 16 between them
// (a fixed pseudo-random pattern), so that the cache has to find the runs
// itself, through its evictions at the cache limit and the final Flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/mem_mgr.h"
#include "enginetest/file_device.h"
#include "testing/bench_ratio.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace {

using testing_dev::FileDevice;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kDirtyBlocks = 100000;

class BenchSuperBlock final : public VOZD::CUnixSuperBlock {
public:
    BenchSuperBlock(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device)
        : CUnixSuperBlock(mm, nullptr) {
        m_pDevice = device;
        SetBlockSize(kBlock);
    }
    const void* SuperBlock() const override { return nullptr; }
    uint64_t GetFreeBlocksCount() const override { return 0; }
    uint64_t GetBlocksCount() const override { return 0; }
    uint64_t GetInodesCount() const override { return 0; }
    uint64_t GetFreeInodesCount() const override { return 0; }
    uint64_t GetUsedInodesCount() const override { return 0; }
    VOZD::Result GetInode(uint64_t, VOZD::CUnixInode**, bool) override {
        return api::kErrNotSupported;
    }
    VOZD::Result UnlinkInode(VOZD::CUnixInode*) override { return api::kErrNotSupported; }
    VOZD::Result GetBitmap(void*, uint64_t, uint64_t) override { return api::kErrNotSupported; }
    VOZD::Result AllocDiskSpace(uint64_t, uint64_t*, uint64_t*, uint64_t) override {
        return api::kErrNotSupported;
    }
    VOZD::Result ReleaseDiskSpace(uint64_t, uint64_t, bool) override {
        return api::kErrNotSupported;
    }
};

struct Setup {
    std::string path;
    int fd = -1;
    uint64_t size = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // first block, count
    uint64_t cacheWrites = 0;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

// The block's content: its number in every word, so both sides write the
// same bytes and a check can tell blocks apart.
void Fill(uint8_t* data, uint64_t number) {
    for (uint32_t i = 0; i < kBlock; i += 8) {
        std::memcpy(data + i, &number, 8);
    }
}

bool Prepare(Setup& s) {
    uint32_t x = 2463534242u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    uint64_t block = 0;
    for (uint64_t dirty = 0; dirty < kDirtyBlocks;) {
        block += 1 + next() % 16;
        uint64_t n = 1 + next() % 64;
        if (n > kDirtyBlocks - dirty) {
            n = kDirtyBlocks - dirty;
        }
        s.runs.push_back({block, n});
        block += n;
        dirty += n;
    }
    s.size = (block + 1) * kBlock;
    const char* tmp = std::getenv("TMPDIR");
    s.path = std::string(tmp != nullptr ? tmp : "/tmp") + "/vozd_unix_cache_bench.img";
    s.fd = open(s.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (s.fd < 0) {
        return false;
    }
    // Real pages, not holes, so that both sides overwrite cached pages.
    std::vector<uint8_t> zero(1 << 20);
    for (uint64_t at = 0; at < s.size; at += zero.size()) {
        const size_t n = s.size - at < zero.size() ? size_t(s.size - at) : zero.size();
        if (pwrite(s.fd, zero.data(), n, off_t(at)) != ssize_t(n)) {
            return false;
        }
    }
    return true;
}

// Every block made dirty through the cache, then the cache flushed.
bool WriteBack(api::IBaseMemoryManager* mm, FileDevice* device, const Setup& s) {
    auto* super = new (mm) BenchSuperBlock(mm, device);
    bool ok = super != nullptr;
    for (const auto& [first, count] : s.runs) {
        for (uint64_t b = first; ok && b < first + count; ++b) {
            VOZD::CUnixSmartBlockPtr p;
            ok = p.Init(super, b, true) == api::kOk;
            if (ok) {
                Fill(p->Data(), b);
                p.SetDirty();
                ok = p.Close() == api::kOk;
            }
        }
    }
    ok = ok && super->Flush() == api::kOk;
    delete super;
    return ok;
}

// Every dirty block is on the file with its own content.
bool FileHoldsTheBlocks(const Setup& s) {
    std::vector<uint8_t> got(kBlock), want(kBlock);
    for (const auto& [first, count] : s.runs) {
        for (uint64_t b = first; b < first + count; ++b) {
            Fill(want.data(), b);
            if (pread(s.fd, got.data(), kBlock, off_t(b * kBlock)) != ssize_t(kBlock) ||
                got != want) {
                return false;
            }
        }
    }
    return true;
}

void BM_CacheWriteBack(benchmark::State& state) {
    Setup& s = TheSetup();
    auto* mm = new core::TMemMgr(nullptr, 0);
    FileDevice device(s.fd, false);
    for (auto _ : state) {
        if (!WriteBack(mm, &device, s)) {
            state.SkipWithError("write-back failed");
            break;
        }
    }
    s.cacheWrites = device.writeCalls / (state.iterations() != 0 ? state.iterations() : 1);
    mm->Release();
}

void BM_PwriteRuns(benchmark::State& state) {
    Setup& s = TheSetup();
    std::vector<uint8_t> buffer(64 * kBlock);
    for (auto _ : state) {
        for (const auto& [first, count] : s.runs) {
            for (uint64_t i = 0; i < count; ++i) {
                Fill(buffer.data() + i * kBlock, first + i);
            }
            const size_t n = size_t(count) * kBlock;
            if (pwrite(s.fd, buffer.data(), n, off_t(first * kBlock)) != ssize_t(n)) {
                state.SkipWithError("pwrite failed");
                return;
            }
        }
    }
}

BENCHMARK(BM_CacheWriteBack)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PwriteRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Setup& s = TheSetup();
    if (!Prepare(s)) {
        std::fprintf(stderr, "cannot write the image %s\n", s.path.c_str());
        unlink(s.path.c_str());
        return 1;
    }
    // One pass onto the zeroed file, checked, before any timing.
    bool same = false;
    {
        auto* mm = new core::TMemMgr(nullptr, 0);
        FileDevice device(s.fd, false);
        same = WriteBack(mm, &device, s) && FileHoldsTheBlocks(s);
        mm->Release();
    }
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    close(s.fd);
    unlink(s.path.c_str());
    std::printf("%zu runs of %llu dirty blocks; the cache wrote %llu requests; file %s\n",
                s.runs.size(), static_cast<unsigned long long>(kDirtyBlocks),
                static_cast<unsigned long long>(s.cacheWrites), same ? "correct" : "WRONG");
    reporter.PrintSpeedRatio("cache write-back / pwrite per run",
                             "BM_CacheWriteBack/iterations:10/real_time",
                             "BM_PwriteRuns/iterations:10/real_time");
    return same ? 0 : 1;
}
