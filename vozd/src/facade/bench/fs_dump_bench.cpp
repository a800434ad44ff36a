// DoFsDump and DoFsRestore of a 1 GiB image beside dd copying the same
// ranges, all files in a warm page cache; prints both times and the ratios.
//
// The metadata picture comes from a test entry put on a type bit that has
// none: 4 ranges of 64 MiB, one every 256 MiB. Both sides go through files:
// ours through a pread/pwrite device, dd with one command per range. A dd
// process costs its start as well; the same number of empty dd runs is
// timed too, and a second ratio leaves that start out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "enginetest/file_device.h"
#include "testing/bench_ratio.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_dump.h"

namespace {

using testing_dev::FileDevice;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kImageBytes = 1024 * kMiB;
// Cluster size as a power of two: 12 means 4096 bytes, so the 1 GiB image has 262144 clusters and
// as many bits in the map.
constexpr uint32_t kPower = 12;
constexpr uint64_t kRangeBytes = 64 * kMiB;
constexpr uint64_t kRangeStep = 256 * kMiB;
// SetFsDispatchRow changes existing rows only, so this bit must belong to one. The dispatch table
// has a row for 0x200 whose metadata entry is null.
constexpr uint64_t kSpareBit = 0x200;

// Stands in for a driver's metadata map. It reads nothing from the device: the marked clusters
// follow from the device size alone. The map comes from `mm` and is left to the caller.
api::Result BenchMetaBitmap(uint64_t, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                            api::IMessage*, uint32_t, uint8_t** bitmap, uint64_t* bits,
                            uint32_t* clusterPower, uint64_t* count) {
    const uint64_t n = device->GetNumberOfBytes() >> kPower;
    auto* map = static_cast<uint8_t*>(mm->Malloc(size_t((n + 7) / 8), api::kMallocZero));
    if (map == nullptr) {
        return api::kErrNoMemory;
    }
    // On the 1 GiB image this marks 16384 clusters at each of clusters 0, 65536, 131072 and
    // 196608. Prepare walks the same steps, so dd copies exactly these ranges.
    for (uint64_t at = 0; at + kRangeBytes <= device->GetNumberOfBytes(); at += kRangeStep) {
        VOZD::SetBits(map, at >> kPower, kRangeBytes >> kPower);
    }
    *bitmap = map;
    *bits = n;
    *clusterPower = kPower;
    *count = 0;
    return api::kOk;
}

struct Files {
    std::string dir, image, dump, twin, ddDump, ddTwin;
    std::string ddOut, ddIn;  // the two dd scripts
    std::string ddStart;      // as many dd runs that copy nothing
    uint64_t dataStart = 0;
};

// Benchmark functions receive only their state, so the paths and scripts reach them through this
// one object. Prepare must have filled it before any of them runs.
Files& TheFiles() {
    static Files files;
    return files;
}

// Writes whole 1 MiB blocks, so `size` must be a multiple of that. The zero images are really
// written rather than left as holes, and a short write counts as failure.
bool WriteImage(const std::string& path, uint64_t size, bool pattern) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    std::vector<uint8_t> block(kMiB);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = pattern ? uint8_t(i * 131 + 7) : 0;
    }
    bool ok = true;
    for (uint64_t done = 0; ok && done < size; done += block.size()) {
        ok = write(fd, block.data(), block.size()) == ssize_t(block.size());
    }
    close(fd);
    return ok;
}

// The byte flags let skip, seek and count be plain byte offsets although the block size is 2 MiB.
// Without notrunc each command would cut off what the earlier ranges wrote. The trailing separator
// lets commands be joined into one script.
std::string Dd(const std::string& in, uint64_t skip, const std::string& out, uint64_t seek,
               uint64_t count) {
    return "dd if='" + in + "' of='" + out + "' bs=2M iflag=skip_bytes,count_bytes " +
           "oflag=seek_bytes conv=notrunc status=none skip=" + std::to_string(skip) +
           " seek=" + std::to_string(seek) + " count=" + std::to_string(count) + "; ";
}

// Appends to the script strings, so it must run once per object. The directory is emptied first,
// which removes the files of an earlier run.
bool Prepare(Files& f) {
    const char* tmp = std::getenv("TMPDIR");
    f.dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/vozd_fs_dump_bench";
    std::system(("rm -rf '" + f.dir + "' && mkdir -p '" + f.dir + "'").c_str());
    f.image = f.dir + "/image";
    f.dump = f.dir + "/dump";
    f.twin = f.dir + "/twin";
    f.ddDump = f.dir + "/dd_dump";
    f.ddTwin = f.dir + "/dd_twin";
    if (!WriteImage(f.image, kImageBytes, true) || !WriteImage(f.twin, kImageBytes, false) ||
        !WriteImage(f.ddTwin, kImageBytes, false)) {
        return false;
    }
    // 262144 clusters need 32768 bitmap bytes. What does not fit in the header block is rounded up
    // to whole 4096-byte blocks, so 5000 bytes left over would take 8192.
    const uint64_t bitmapBytes = (kImageBytes >> kPower) / 8;
    f.dataStart = bitmapBytes <= VOZD::kFsDumpBitmapInHeader
                      ? VOZD::kFsDumpHeaderBlock
                      : VOZD::kFsDumpHeaderBlock +
                            (bitmapBytes - VOZD::kFsDumpBitmapInHeader + 4095) / 4096 * 4096;
    // Source ranges lie 256 MiB apart, but in the dump they follow each other: offsets 0, 64, 128
    // and 192 MiB after the data start.
    uint64_t at = f.dataStart;
    for (uint64_t from = 0; from + kRangeBytes <= kImageBytes; from += kRangeStep) {
        f.ddOut += Dd(f.image, from, f.ddDump, at, kRangeBytes);
        f.ddIn += Dd(f.ddDump, at, f.ddTwin, from, kRangeBytes);
        f.ddStart += "dd if=/dev/zero of=/dev/null count=0 status=none; ";
        at += kRangeBytes;
    }
    f.ddOut += "true";
    f.ddIn += "true";
    f.ddStart += "true";
    return true;
}

void BM_FsDump(benchmark::State& state) {
    const Files& f = TheFiles();
    auto* mm = new core::TMemMgr(nullptr, 0);
    const int in = open(f.image.c_str(), O_RDONLY);
    for (auto _ : state) {
        // Opened inside the timed loop, as dd opens its output on each run too. Without O_TRUNC
        // the existing file is overwritten in place, which matches dd's notrunc.
        const int out = open(f.dump.c_str(), O_RDWR | O_CREAT, 0600);
        FileDevice source(in, false), dump(out, true);
        if (VOZD::DoFsDump(mm, &source, &dump, nullptr, "bench", nullptr) != api::kOk) {
            state.SkipWithError("dump failed");
        }
        close(out);
    }
    close(in);
    mm->Release();
}

// Reads the dump that main wrote before the benchmarks, so it also works when a filter leaves
// BM_FsDump out.
void BM_FsRestore(benchmark::State& state) {
    const Files& f = TheFiles();
    auto* mm = new core::TMemMgr(nullptr, 0);
    const int in = open(f.dump.c_str(), O_RDONLY);
    const int out = open(f.twin.c_str(), O_RDWR);
    for (auto _ : state) {
        FileDevice dump(in, false), target(out, false);
        if (VOZD::DoFsRestore(mm, &target, &dump, nullptr, "bench", nullptr) != api::kOk) {
            state.SkipWithError("restore failed");
        }
    }
    close(in);
    close(out);
    mm->Release();
}

void BM_DdOut(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system(TheFiles().ddOut.c_str()) != 0) {
            state.SkipWithError("dd failed");
        }
    }
}

void BM_DdIn(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system(TheFiles().ddIn.c_str()) != 0) {
            state.SkipWithError("dd failed");
        }
    }
}

void BM_DdStart(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system(TheFiles().ddStart.c_str()) != 0) {
            state.SkipWithError("dd failed");
        }
    }
}

// The fixed iteration count and real time become part of the benchmark's name, and main looks
// results up by that name: change both together. Real time is needed because dd works in child
// processes, whose CPU time is not this process's.
BENCHMARK(BM_FsDump)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DdOut)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FsRestore)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DdIn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DdStart)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Files& f = TheFiles();
    // Setting a row replaces all its entries, so the current ones are fetched first and only the
    // metadata entry is changed.
    VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(kSpareBit);
    row.metaBitmap = BenchMetaBitmap;
    const VOZD::FsDispatchRow old = VOZD::SetFsDispatchRow(kSpareBit, row);
    if (!Prepare(f)) {
        std::fprintf(stderr, "cannot write the images in %s\n", f.dir.c_str());
        return 1;
    }
    // A first dump for the restore to read, and every file warmed once
    // through each side.
    {
        auto* mm = new core::TMemMgr(nullptr, 0);
        const int in = open(f.image.c_str(), O_RDONLY);
        const int out = open(f.dump.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        FileDevice source(in, false), dump(out, true);
        const api::Result r = VOZD::DoFsDump(mm, &source, &dump, nullptr, "bench", nullptr);
        close(in);
        close(out);
        mm->Release();
        if (r != api::kOk) {
            std::fprintf(stderr, "the first dump failed: 0x%x\n", unsigned(r));
            return 1;
        }
    }
    // Order matters: the first script creates the dd dump that the second one reads.
    std::system(f.ddOut.c_str());
    std::system(f.ddIn.c_str());
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    VOZD::SetFsDispatchRow(kSpareBit, old);
    // Both twins began as zeros and received the same four ranges, so they must match byte for
    // byte. The comparison has to come before the directory is removed.
    const std::string check = "cmp -s '" + f.twin + "' '" + f.ddTwin + "'";
    const bool same = std::system(check.c_str()) == 0;
    std::system(("rm -rf '" + f.dir + "'").c_str());
    std::printf("restored twins %s\n", same ? "equal" : "DIFFER");
    reporter.PrintSpeedRatio("FsDump / dd", "BM_FsDump/iterations:10/real_time",
                             "BM_DdOut/iterations:10/real_time");
    reporter.PrintSpeedRatio("FsRestore / dd", "BM_FsRestore/iterations:10/real_time",
                             "BM_DdIn/iterations:10/real_time");
    const double ours = reporter.Seconds("BM_FsDump/iterations:10/real_time") +
                        reporter.Seconds("BM_FsRestore/iterations:10/real_time");
    const double dd = reporter.Seconds("BM_DdOut/iterations:10/real_time") +
                      reporter.Seconds("BM_DdIn/iterations:10/real_time");
    // Ratios are dd's time over ours, so above 1 means ours is faster: 2.0 s against 1.6 s gives
    // 1.25.
    if (ours > 0 && dd > 0) {
        std::printf("ratio dump+restore / dd: %.3f (target >= 0.9)\n", dd / ours);
        const double start = reporter.Seconds("BM_DdStart/iterations:10/real_time");
        // The start-up time counts twice because both dd directions launch one process per range.
        // The guard keeps the corrected time positive: 400 ms with 8 ms of starts leaves 384 ms.
        if (start > 0 && dd > 2 * start) {
            std::printf("ratio dump+restore / dd without its process starts: %.3f\n",
                        (dd - 2 * start) / ours);
        }
    }
    // The exit code reflects only whether the restored data matched; a ratio below the target does
    // not fail the run.
    return same ? 0 : 1;
}
