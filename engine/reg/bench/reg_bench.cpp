// Open, check and flush of a large hive, and many values added to one key,
// beside hivexsh and hivexregedit on the same data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "reg/hive_format.h"
#include "reg/reg.h"
#include "reg/testing/hive_file.h"

namespace {

// Created on first use and not freed, so it outlives the hives in memory that use it.
core::TMemMgr* Mm() {
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    return mm;
}
core::TLog* Log() {
    static core::TLog* log = new core::TLog("reg_bench", 0);
    return log;
}

std::vector<uint8_t> Minimal() {
    return reg_test::MinimalHive(5);
}

// Builds a hive in memory with n DWORD values under one key. The bytes are copied out after
// RegClose, once the handle is done with the file.
std::vector<uint8_t> AddValues(std::vector<uint8_t> base, int n) {
    reg_test::MemFile f(Log(), Mm(), std::move(base));
    reg::HREG h = nullptr;
    reg::RegInit(&f, &h, false);
    reg::HKEY k;
    reg::AddRegKey(h, 0, "Values", false, 6, &k);
    char name[32];
    for (int i = 0; i < n; ++i) {
        // The return value is the length without the terminator, which is what SetValue is given:
        // "value000000" counts 11.
        int len = snprintf(name, sizeof name, "value%06d", i);
        reg::SetValue(h, k, name, false, uint32_t(len), reg::REG_DWORD, &i, 4);
    }
    reg::RegClose(h);
    return f.bytes;
}

// About 60 MiB: keys of 16 values of 3 KiB each.
const std::vector<uint8_t>& BigHive() {
    // Built once, on the first call. The benchmarks call it before their timed loop, so building
    // it is not measured.
    static std::vector<uint8_t> big = [] {
        reg_test::MemFile f(Log(), Mm(), Minimal());
        reg::HREG h = nullptr;
        reg::RegInit(&f, &h, false);
        std::vector<uint8_t> data(3000, 0x5A);
        char name[32];
        // One key carries 16 * 3000 = 48000 bytes of data, so 60 MiB is reached after about 1311
        // keys. The cap of 2000 ends the loop even if the file does not grow.
        for (int i = 0; f.bytes.size() < (60u << 20) && i < 2000; ++i) {
            reg::HKEY k;
            int len = snprintf(name, sizeof name, "Key%05d", i);
            reg::AddRegKey(h, 0, name, false, uint32_t(len), &k);
            for (int j = 0; j < 16; ++j) {
                len = snprintf(name, sizeof name, "v%02d", j);
                reg::SetValue(h, k, name, false, uint32_t(len), reg::REG_BINARY, data.data(),
                              uint32_t(data.size()));
            }
            // True at 63, 127 and so on, which flushes after each full batch of 64 keys.
            if (i % 64 == 63) {
                reg::FlushReg(h);
            }
        }
        reg::RegClose(h);
        return f.bytes;
    }();
    return big;
}

void BM_OpenCheckFlush(benchmark::State& state) {
    const auto& big = BigHive();
    for (auto _ : state) {
        // Each round works on a fresh copy, since the flush may change the bytes. Making that copy
        // is part of the measured time.
        reg_test::MemFile f(Log(), Mm(), big);
        reg::HREG h = nullptr;
        reg::RegInit(&f, &h, false);
        reg::RegStatus st;
        reg::CheckReg(h, &st);
        // Nothing was edited, so the hive is marked dirty to give the flush something to write.
        reg::SetRegDirty(h, true);
        reg::FlushReg(h);
        reg::RegClose(h);
    }
    // Counts the hive's size once per round, although the round opens, checks and flushes it.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big.size()));
}
BENCHMARK(BM_OpenCheckFlush)->Unit(benchmark::kMillisecond);

void BM_HivexshOpenWalk(benchmark::State& state) {
    const auto& big = BigHive();
    std::string path = "/tmp/orv_reg_bench_big.hiv";
    FILE* out = fopen(path.c_str(), "wb");
    fwrite(big.data(), 1, big.size(), out);
    fclose(out);
    for (auto _ : state) {
        // The measured time includes starting the shell and the tool. A pipeline returns the
        // status of its last command, so a failing or missing hivexsh is noticed here.
        if (system(("printf 'ls\\n' | hivexsh " + path + " >/dev/null").c_str()) != 0) {
            state.SkipWithError("hivexsh failed or is missing");
            // The loop has to be left after SkipWithError; the temporary file is still removed
            // below.
            break;
        }
    }
    remove(path.c_str());
}
BENCHMARK(BM_HivexshOpenWalk)->Unit(benchmark::kMillisecond);

void BM_AddValues(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(AddValues(Minimal(), int(state.range(0))).size());
    }
}
// Two sizes, one double the other, show how the cost grows: about twice the time means linear
// growth.
BENCHMARK(BM_AddValues)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_HivexMergeValues(benchmark::State& state) {
    std::string hive = "/tmp/orv_reg_bench_merge.hiv";
    std::string regPath = "/tmp/orv_reg_bench_merge.reg";
    std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Values]\n";
    char line[64];
    for (int i = 0; i < int(state.range(0)); ++i) {
        // The name is decimal and the data hexadecimal: 10 gives "value000010"=dword:0000000a.
        // With the prefix removed by the command below, the values land in the same key that
        // AddValues fills.
        snprintf(line, sizeof line, "\"value%06d\"=dword:%08x\n", i, i);
        text += line;
    }
    FILE* r = fopen(regPath.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), r);
    fclose(r);
    for (auto _ : state) {
        // The hive is written anew with the clock stopped; otherwise a later round would merge
        // into a hive that already has the values.
        state.PauseTiming();
        auto m = Minimal();
        FILE* out = fopen(hive.c_str(), "wb");
        fwrite(m.data(), 1, m.size(), out);
        fclose(out);
        state.ResumeTiming();
        if (system(("hivexregedit --merge " + hive + " --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' " +
                    regPath + " >/dev/null 2>&1")
                       .c_str()) != 0) {
            state.SkipWithError("hivexregedit failed or is missing");
            break;
        }
    }
    remove(hive.c_str());
    remove(regPath.c_str());
}
BENCHMARK(BM_HivexMergeValues)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
