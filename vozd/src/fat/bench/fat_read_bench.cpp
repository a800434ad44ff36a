// Mounting a 32 GiB sparse FAT32 image and reading 1 GiB of files through
// the driver, beside fsck.fat -n (which also walks the FAT and the tree)
// and mcopy copying the same files out; all in a warm page cache. Prints
// the times and the ratios (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "enginetest/file_device.h"
#include "testing/bench_ratio.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fat/bench/bench_files.h"

namespace {

// MountAndRead derives the file names from this count and BM_DriverMountRead the byte total it
// demands, so the image and the expected result change together.
constexpr int kFiles = 64;
constexpr size_t kFileBytes = size_t(16) << 20;  // 64 x 16 MiB = 1 GiB

using fat_bench::FixedTime;
using fat_bench::Run;

struct Files {
    std::string dir, image, out;
};

// The benchmark functions receive only a State, so the paths reach them through this one object.
// main fills it with Prepare before any benchmark runs.
Files& TheFiles() {
    static Files f;
    return f;
}

// Builds the image in steps that each need the one before: a sparse file, a FAT32 format, the
// source files, then their copy into the image root. False leaves the folder and whatever was made
// so far in place.
bool Prepare(Files& f) {
    f.dir = fat_bench::MakeDir("fatbench");
    if (f.dir.empty()) {
        return false;
    }
    f.image = f.dir + "/v.img";
    f.out = f.dir + "/out";
    if (Run("truncate -s 32G '" + f.image + "' && mkfs.fat -F 32 -n BENCH '" + f.image +
            "' >/dev/null") != 0) {
        return false;
    }
    std::string sources;
    if (!fat_bench::WriteDataFiles(f.dir, kFiles, kFileBytes, &sources)) {
        return false;
    }
    // `sources` already starts with a blank and holds each path in quotes, so it is joined to the
    // command as it stands.
    if (Run("MTOOLS_SKIP_CHECK=1 mcopy -i '" + f.image + "'" + sources + " ::/") != 0) {
        return false;
    }
    // The glob stands outside the quotes, since the shell would not expand it inside them.
    return Run("rm -f '" + f.dir + "'/file*.bin") == 0;
}

// Mounts through the facade and reads every file of the root whole.
uint64_t MountAndRead(const Files& f, bool read) {
    // The services are built on the first call and kept for the whole process. main makes that
    // call before the timed runs, so their construction is not measured.
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    static core::TLog* log = new core::TLog("bench", 0);
    static core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, log);
    static FixedTime clock;
    // Declared before the facade, so the device outlives the facade that holds a pointer to it.
    testing_dev::FileDevice device(f.image, false);
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t bytes = 0;
    VOZD::CVOZD facade(mm, VOZD::UInterface{mm, strings, log, nullptr, &clock});
    uint64_t type = 0;
    if (facade.Init(devices, 1, VOZD::kFsFat32, &type, 0, nullptr) != api::kOk) {
        facade.Dtor();
        return 0;
    }
    if (read) {
        static std::vector<char> buffer(size_t(1) << 20);
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "/file" + std::to_string(i) + ".bin";
            VOZD::VOZDFileHandle* handle = nullptr;
            // A file that does not open is left out here. The gap shows in the returned byte
            // count, which the caller compares with the full 1 GiB.
            if (facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0) != api::kOk) {
                continue;
            }
            // `done` starts at 1 only to enter the loop and is cleared before each read, so a read
            // that succeeds with no bytes ends the file. With full 1 MiB reads, a 16 MiB file
            // takes 16 of them and a 17th that returns nothing.
            for (size_t done = 1; done != 0;) {
                done = 0;
                if (facade.Read(&done, buffer.data(), buffer.size(), handle) != api::kOk) {
                    break;
                }
                bytes += done;
            }
            facade.Close(handle);
        }
    } else {
        // Mount-only runs have no byte count, so 1 stands for success and 0 stays the mark of a
        // failed mount.
        bytes = 1;
    }
    facade.Dtor();
    return bytes;
}

void BM_DriverMountRead(benchmark::State& state) {
    const Files& f = TheFiles();
    for (auto _ : state) {
        // An exact comparison: 64 x 16777216 = 1073741824 bytes. A file that is missing, short or
        // too long fails the benchmark instead of giving a wrong speed.
        if (MountAndRead(f, true) != uint64_t(kFiles) * kFileBytes) {
            state.SkipWithError("the driver did not read 1 GiB");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileBytes));
}

void BM_DriverMount(benchmark::State& state) {
    const Files& f = TheFiles();
    for (auto _ : state) {
        if (MountAndRead(f, false) == 0) {
            state.SkipWithError("mount failed");
            return;
        }
    }
}

void BM_FsckFat(benchmark::State& state) {
    const Files& f = TheFiles();
    for (auto _ : state) {
        if (Run("fsck.fat -n '" + f.image + "' >/dev/null 2>&1") != 0) {
            state.SkipWithError("fsck.fat failed");
            return;
        }
    }
}

void BM_Mcopy(benchmark::State& state) {
    const Files& f = TheFiles();
    for (auto _ : state) {
        // Emptying the target folder is kept out of the measured time. Each iteration then writes
        // new files, as the first one did.
        state.PauseTiming();
        Run("rm -rf '" + f.out + "' && mkdir '" + f.out + "'");
        state.ResumeTiming();
        if (Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + f.image + "' '::/*' '" + f.out + "/'") != 0) {
            state.SkipWithError("mcopy failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileBytes));
}

// Google Benchmark builds the reported name from these settings, such as
// "BM_DriverMount/iterations:5/real_time". main looks the results up by those strings, so a
// changed count must be changed there too. Real time is needed because the peers work in child
// processes, whose CPU time is not this process's.
BENCHMARK(BM_DriverMount)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DriverMountRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FsckFat)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Mcopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Files& f = TheFiles();
    if (!Prepare(f)) {
        std::fprintf(stderr, "cannot build the image in %s\n", f.dir.c_str());
        return 1;
    }
    // Warm the page cache through both sides once.
    MountAndRead(f, true);
    Run("MTOOLS_SKIP_CHECK=1 mtype -i '" + f.image + "' '::/*' >/dev/null");
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter already holds the times, so the folder can go before the ratios are worked out.
    Run("rm -rf '" + f.dir + "'");
    reporter.PrintSpeedRatio("mount / fsck.fat -n", "BM_DriverMount/iterations:5/real_time",
                             "BM_FsckFat/iterations:5/real_time");
    reporter.PrintSpeedRatio("mount + read 1 GiB / mcopy",
                             "BM_DriverMountRead/iterations:3/real_time",
                             "BM_Mcopy/iterations:3/real_time");
    // Our one mount and read is set against both tools together. With 0.5 s for ours and 0.2 s +
    // 0.8 s for the tools, the line below prints 2.000.
    const double ours = reporter.Seconds("BM_DriverMountRead/iterations:3/real_time");
    const double tools = reporter.Seconds("BM_FsckFat/iterations:5/real_time") +
                         reporter.Seconds("BM_Mcopy/iterations:3/real_time");
    if (ours > 0 && tools > 0) {
        std::printf("ratio mount + read / (fsck.fat -n + mcopy): %.3f\n", tools / ours);
    }
    benchmark::Shutdown();
    return 0;
}
