// Shrinking a 2 GiB FAT32 volume, half full with data spread over it, to
// 60 % of its size, beside fatresize -s on a copy of the same disk and dd of
// the bytes our shrink wrote; then growing the volume to 3 GiB beside
// fatresize -s max and dd alike. All in a warm page cache. Our result is
// checked (fsck.fat -n, the files' SHA-256 through mtools) and the ratios
// are printed as our time over the peer's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "enginetest/file_device.h"
#include "testing/bench_ratio.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fat/bench/bench_files.h"
#include "vozd/src/fs_ioctl.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kVolume = uint64_t(2048) * kMiB;
// Divided before it is multiplied and then cut to a whole MiB: 2147483648 / 10 * 6 = 1288490184,
// which is 1228.8 MiB and becomes 1228 MiB.
constexpr uint64_t kShrunk = kVolume / 10 * 6 / kMiB * kMiB;
constexpr uint64_t kGrown = uint64_t(3072) * kMiB;
// The files fill 1920 of the 2048 MiB. Removing every other one leaves 960 MiB, which still fits
// into the 1228 MiB of the shrunk volume.
constexpr int kFiles = 64;
constexpr size_t kFileBytes = size_t(30) * kMiB;  // 64 x 30 MiB, every other one removed

using fat_bench::FixedTime;
using fat_bench::Run;

// Paths and results shared by the benchmarks. The byte counts make their order matter: our resize
// stores what it wrote, and the dd benchmark after it copies that many bytes.
struct Files {
    std::string dir;
    std::string disk;    // partition table, the volume at 1 MiB
    std::string volume;  // the same volume alone
    std::string work;
    std::string peer;
    std::string sums;  // sha256sum of the files as mtools reads them
    uint64_t shrinkBytes = 0;
    uint64_t extendBytes = 0;
    // Goes from true to false once and never back, so one bad result decides the exit status of
    // the program.
    bool checked = true;
};

Files& TheFiles() {
    static Files f;
    return f;
}

// Returns what the command prints on standard output. The exit status is dropped, so a caller sees
// a failure only as empty or different text.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) {
        out.append(buffer, n);
    }
    pclose(p);
    return out;
}

// Quotes one argument for the shell. The text itself must hold no single quote, as that would end
// the argument early.
std::string Q(const std::string& s) {
    return "'" + s + "'";
}

// Copies the files out of the image and lists their sums by name. The `cd` keeps the folder out of
// the listing and `sort` fixes the order, so two images with equal files give equal text.
std::string Sums(const Files& f, const std::string& image) {
    const std::string out = f.dir + "/readback";
    return Output("rm -rf " + Q(out) + " && mkdir " + Q(out) +
                  " && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(image) + " '::/*' " + Q(out) +
                  " && cd " + Q(out) + " && sha256sum * | sort");
}

// Reading the image once brings it into the page cache, so the timed step does not wait for the
// disk.
void Warm(const std::string& image) {
    Run("cat " + Q(image) + " >/dev/null");
}

// Makes one disk image with a partition table and cuts the bare volume out of it. Our driver and
// fatresize thus start from the same file system.
bool Prepare(Files& f) {
    f.dir = fat_bench::MakeDir("fatresize");
    if (f.dir.empty()) {
        return false;
    }
    f.disk = f.dir + "/disk.img";
    f.volume = f.dir + "/volume.img";
    f.work = f.dir + "/work.img";
    f.peer = f.dir + "/peer.img";
    const uint64_t sectors = kVolume / 512;
    // The extra 2 MiB leave 1 MiB before the partition and 1 MiB behind it. Three units meet in
    // this command: sfdisk counts sectors (start 2048 = 1 MiB, size 4194304), mkfs.fat takes its
    // offset in sectors and its size in KiB blocks (2097152).
    if (Run("truncate -s " + std::to_string(kVolume + 2 * kMiB) + " " + Q(f.disk) +
            " && echo 'start=2048, size=" + std::to_string(sectors) + ", type=c' | sfdisk -q " +
            Q(f.disk) + " && mkfs.fat -F 32 -s 8 -n BENCH --offset 2048 " + Q(f.disk) + " " +
            std::to_string(kVolume / 1024) + " >/dev/null") != 0) {
        return false;
    }
    std::string sources;
    if (!fat_bench::WriteDataFiles(f.dir, kFiles, kFileBytes, &sources)) {
        return false;
    }
    // Filled to the end, then every other file removed: the data spreads
    // over the whole volume.
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    std::string removed;
    // Names the 32 files with even numbers, 0 to 62, so each remaining file has a gap before it.
    for (int i = 0; i < kFiles; i += 2) {
        removed += " ::/file" + std::to_string(i) + ".bin";
    }
    // The suffix "@@1M" tells mtools where the volume begins inside the disk image. The dd further
    // down skips the same 1048576 bytes, counted in bytes because of skip_bytes.
    if (Run(mtools + "mcopy -i " + Q(f.disk + "@@1M") + sources + " ::/ && " + mtools + "mdel -i " +
            Q(f.disk + "@@1M") + removed) != 0 ||
        Run("rm -f " + Q(f.dir) + "/file*.bin") != 0 ||
        Run("dd if=" + Q(f.disk) + " of=" + Q(f.volume) +
            " bs=4M iflag=skip_bytes,count_bytes skip=1048576 count=" + std::to_string(kVolume) +
            " conv=sparse status=none") != 0) {
        return false;
    }
    // The reference for later checks, taken before any resize. Empty text means the files could
    // not be read back, and nothing could be compared.
    f.sums = Sums(f, f.volume);
    return !f.sums.empty();
}

// The members are initialised in the order they stand in, and `strings` is built from `mm` and
// `log`, so it must come after both.
struct Services {
    core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    core::TLog* log = new core::TLog("bench", 0);
    core::StringManager* strings = api::MemNew<core::StringManager>(mm, mm, log);
    FixedTime clock;
};

// Allocated once and never deleted, so no destructor of these services runs at exit.
Services& TheServices() {
    static Services* s = new Services;
    return *s;
}

// Counts the bytes written through it.
class CountingDevice final : public api::CRWBlockA {
public:
    explicit CountingDevice(api::IDeviceRWBlock* inner) : CRWBlockA(inner) {}
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // Counted before the inner device answers, so a write that fails is in the sum as well.
        written += length;
        return m_pInner->WriteBytes(offset, buffer, length, flags);
    }
    // Does nothing, because the object lives on the stack of Resize and is not to be freed through
    // the interface.
    void Destroy() override {}
    uint64_t written = 0;
};

// One control code through the facade; the bytes the volume wrote.
api::Result Resize(const std::string& image, uint64_t code, void* request, size_t length,
                   uint64_t* written) {
    // Mounts the image, sends one control request and unmounts. A failed mount returns its own
    // error and the request is never sent. The devices are declared before the facade, so they
    // outlive it.
    Services& s = TheServices();
    testing_dev::FileDevice file(image, false);
    CountingDevice device(&file);
    api::IDeviceRWBlock* devices[1] = {&device};
    VOZD::CVOZD facade(s.mm, VOZD::UInterface{s.mm, s.strings, s.log, nullptr, &s.clock});
    uint64_t type = 0;
    api::Result r = facade.Init(devices, 1, VOZD::kFsFat32, &type, 0, nullptr);
    if (r == api::kOk) {
        size_t n = 0;
        r = facade.FsIoControl(code, request, length, nullptr, 0, &n);
    }
    // The facade is shut down before the count is read, so any write made while it closes is
    // included.
    facade.Dtor();
    *written = device.written;
    return r;
}

// The sums are compared only when fsck.fat accepts the image. The result is also merged into
// `checked`, which main prints and returns.
bool Check(Files& f, const std::string& image) {
    const bool ok =
        Run("fsck.fat -n " + Q(image) + " >/dev/null 2>&1") == 0 && Sums(f, image) == f.sums;
    f.checked = f.checked && ok;
    return ok;
}

void BM_OurShrink(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        state.PauseTiming();
        // A shrink changes the image, so each iteration starts from a new copy, made and warmed
        // while the clock is stopped.
        Run("cp --sparse=always " + Q(f.volume) + " " + Q(f.work));
        Warm(f.work);
        state.ResumeTiming();
        VOZD::VOZD_FS_SHRINK request{nullptr, 0, kShrunk, nullptr};
        if (Resize(f.work, 34, &request, sizeof(request), &f.shrinkBytes) != api::kOk) {
            state.SkipWithError("the shrink failed");
            return;
        }
    }
    // Runs once after the loop, outside the timing, on the image the last iteration left.
    if (!Check(f, f.work)) {
        state.SkipWithError("the shrunk volume does not check");
    }
}

void BM_FatresizeShrink(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        state.PauseTiming();
        Run("cp --sparse=always " + Q(f.disk) + " " + Q(f.peer));
        Warm(f.peer);
        state.ResumeTiming();
        // Works on the disk image with its partition table and names partition 1. The target size
        // is the same byte count our shrink gets.
        if (Run("fatresize -f -q -s " + std::to_string(kShrunk) + " -n 1 " + Q(f.peer) +
                " >/dev/null 2>&1") != 0) {
            state.SkipWithError("fatresize failed");
            return;
        }
    }
}

// dd of as many bytes as a run of ours wrote, inside the same image.
void DdBytes(benchmark::State& state, const std::string& image, uint64_t bytes) {
    // A lower bound for the resize: moving the same number of bytes and nothing else. The bytes
    // come from the end of the volume and go to its start, without cutting the file. For 100 MiB,
    // dd reads from 1948 MiB on and writes from 0. `bytes` must not exceed kVolume, or the
    // subtraction wraps.
    for (auto _ : state) {
        state.PauseTiming();
        Run("cp --sparse=always " + Q(TheFiles().volume) + " " + Q(image));
        Warm(image);
        state.ResumeTiming();
        if (Run("dd if=" + Q(image) + " of=" + Q(image) +
                " bs=4M iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc skip=" +
                std::to_string(kVolume - bytes) + " seek=0 count=" + std::to_string(bytes) +
                " status=none") != 0) {
            state.SkipWithError("dd failed");
            return;
        }
    }
}

// Needs the count from BM_OurShrink, which is registered earlier and so runs first. If a filter
// leaves that one out, the count is 0 and dd copies nothing.
void BM_DdShrink(benchmark::State& state) {
    DdBytes(state, TheFiles().peer, TheFiles().shrinkBytes);
}

void BM_OurExtend(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        state.PauseTiming();
        // The file is lengthened to 3 GiB first, while the file system in it still describes 2
        // GiB. The request then has room to grow into.
        Run("cp --sparse=always " + Q(f.volume) + " " + Q(f.work) + " && truncate -s " +
            std::to_string(kGrown) + " " + Q(f.work));
        Warm(f.work);
        state.ResumeTiming();
        VOZD::VOZD_FS_EXTEND request{kGrown, nullptr, 0, nullptr};
        if (Resize(f.work, 30, &request, sizeof(request), &f.extendBytes) != api::kOk) {
            state.SkipWithError("the extend failed");
            return;
        }
    }
    if (!Check(f, f.work)) {
        state.SkipWithError("the grown volume does not check");
    }
}

void BM_FatresizeExtend(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        state.PauseTiming();
        // fatresize grows the partition itself.
        Run("cp --sparse=always " + Q(f.disk) + " " + Q(f.peer) + " && truncate -s " +
            std::to_string(kGrown + 2 * kMiB) + " " + Q(f.peer));
        Warm(f.peer);
        state.ResumeTiming();
        // The size goes over as "3072Mi". The image was made 2 MiB longer than that, which leaves
        // the room around the partition that the disk had before.
        if (Run("fatresize -f -q -s " + std::to_string(kGrown / kMiB) + "Mi -n 1 " + Q(f.peer) +
                " >/dev/null 2>&1") != 0) {
            state.SkipWithError("fatresize failed");
            return;
        }
    }
}

void BM_DdExtend(benchmark::State& state) {
    DdBytes(state, TheFiles().peer, TheFiles().extendBytes);
}

// Registered in the order they must run, each dd after the resize it copies. The count of 3 is
// part of the names that Ratio looks up.
BENCHMARK(BM_OurShrink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FatresizeShrink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DdShrink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurExtend)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FatresizeExtend)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DdExtend)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Our time over the peer's, so below 1 ours is faster: 1.5 s against 3 s gives 0.500. A time that
// is not positive gives 0, which stands for no result.
double Ratio(const plat::testing::RatioReporter& r, const char* ours, const char* peer) {
    const double a = r.Seconds(std::string(ours) + "/iterations:3/real_time");
    const double b = r.Seconds(std::string(peer) + "/iterations:3/real_time");
    return a > 0 && b > 0 ? a / b : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Files& f = TheFiles();
    if (!Prepare(f)) {
        std::fprintf(stderr, "cannot build the images in %s\n", f.dir.c_str());
        return 1;
    }
    plat::testing::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Run("rm -rf " + Q(f.dir));
    std::printf("shrink: %.1f MiB written\n", double(f.shrinkBytes) / double(kMiB));
    std::printf("shrink_vs_fatresize=%.3f shrink_vs_dd=%.3f checked=%d\n",
                Ratio(reporter, "BM_OurShrink", "BM_FatresizeShrink"),
                Ratio(reporter, "BM_OurShrink", "BM_DdShrink"), f.checked ? 1 : 0);
    std::printf("extend: %.1f MiB written\n", double(f.extendBytes) / double(kMiB));
    std::printf("extend_vs_fatresize=%.3f extend_vs_dd=%.3f checked=%d\n",
                Ratio(reporter, "BM_OurExtend", "BM_FatresizeExtend"),
                Ratio(reporter, "BM_OurExtend", "BM_DdExtend"), f.checked ? 1 : 0);
    benchmark::Shutdown();
    // Scripts can rely on the status: 1 when the images could not be built or a resized volume
    // failed its check.
    return f.checked ? 0 : 1;
}
