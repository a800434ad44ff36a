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

namespace {

core::TMemMgr* Mm() {
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    return mm;
}
core::TLog* Log() {
    static core::TLog* log = new core::TLog("reg_bench", 0);
    return log;
}

class VecFile final : public reg::RegApi {
public:
    explicit VecFile(std::vector<uint8_t> b) : bytes(std::move(b)) {
        log = Log();
        mm = Mm();
    }
    reg::Result Read(uint32_t off, void* buf, uint32_t size) override {
        if (uint64_t(off) + size > bytes.size()) {
            return api::kErrRead;
        }
        memcpy(buf, bytes.data() + off, size);
        return api::kOk;
    }
    reg::Result Write(uint32_t off, const void* buf, uint32_t size) override {
        if (uint64_t(off) + size > bytes.size()) {
            bytes.resize(size_t(off) + size);
        }
        memcpy(bytes.data() + off, buf, size);
        return api::kOk;
    }
    reg::Result SetSize(uint32_t size) override {
        bytes.resize(size);
        return api::kOk;
    }
    std::vector<uint8_t> bytes;
};

// Base block, one bin, root key and one sk.
std::vector<uint8_t> Minimal() {
    std::vector<uint8_t> f(8192, 0);
    uint8_t* h = f.data();
    memcpy(h, "regf", 4);
    base::StoreLe32(h + 4, 1);
    base::StoreLe32(h + 8, 1);
    base::StoreLe32(h + 20, 1);
    base::StoreLe32(h + 24, 5);
    base::StoreLe32(h + 32, 1);
    base::StoreLe32(h + 36, 0x20);
    base::StoreLe32(h + 40, 4096);
    base::StoreLe32(h + 44, 1);
    uint8_t* b = h + 4096;
    memcpy(b, "hbin", 4);
    base::StoreLe32(b + 8, 4096);
    base::StoreLe32(b + 28, 4096);
    uint8_t* c = b + 0x24;
    base::StoreLe32(b + 0x20, uint32_t(-88));
    memcpy(c, "nk", 2);
    base::StoreLe16(c + 2, 0x2C);
    base::StoreLe32(c + 28, 0xFFFFFFFF);
    base::StoreLe32(c + 32, 0xFFFFFFFF);
    base::StoreLe32(c + 40, 0xFFFFFFFF);
    base::StoreLe32(c + 44, 0x78);
    base::StoreLe32(c + 48, 0xFFFFFFFF);
    base::StoreLe16(c + 72, 4);
    memcpy(c + 76, "ROOT", 4);
    uint8_t* sk = b + 0x78;
    base::StoreLe32(sk, uint32_t(-48));
    memcpy(sk + 4, "sk", 2);
    base::StoreLe32(sk + 8, 0x78);
    base::StoreLe32(sk + 12, 0x78);
    base::StoreLe32(sk + 16, 1);
    base::StoreLe32(sk + 20, 20);
    sk[24] = 1;
    sk[27] = 0x80;
    base::StoreLe32(b + 0xA8, 4096 - 0xA8);
    base::StoreLe32(h + 508, reg::HeaderChecksum(h));
    return f;
}

std::vector<uint8_t> AddValues(std::vector<uint8_t> base, int n) {
    VecFile f(std::move(base));
    reg::HREG h = nullptr;
    reg::RegInit(&f, &h, false);
    reg::HKEY k;
    reg::AddRegKey(h, 0, "Values", false, 6, &k);
    char name[32];
    for (int i = 0; i < n; ++i) {
        int len = snprintf(name, sizeof name, "value%06d", i);
        reg::SetValue(h, k, name, false, uint32_t(len), reg::REG_DWORD, &i, 4);
    }
    reg::RegClose(h);
    return f.bytes;
}

// About 60 MiB: keys of 16 values of 3 KiB each.
const std::vector<uint8_t>& BigHive() {
    static std::vector<uint8_t> big = [] {
        VecFile f(Minimal());
        reg::HREG h = nullptr;
        reg::RegInit(&f, &h, false);
        std::vector<uint8_t> data(3000, 0x5A);
        char name[32];
        for (int i = 0; f.bytes.size() < (60u << 20) && i < 2000; ++i) {
            reg::HKEY k;
            int len = snprintf(name, sizeof name, "Key%05d", i);
            reg::AddRegKey(h, 0, name, false, uint32_t(len), &k);
            for (int j = 0; j < 16; ++j) {
                len = snprintf(name, sizeof name, "v%02d", j);
                reg::SetValue(h, k, name, false, uint32_t(len), reg::REG_BINARY, data.data(),
                              uint32_t(data.size()));
            }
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
        VecFile f(big);
        reg::HREG h = nullptr;
        reg::RegInit(&f, &h, false);
        reg::RegStatus st;
        reg::CheckReg(h, &st);
        reg::SetRegDirty(h, true);
        reg::FlushReg(h);
        reg::RegClose(h);
    }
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
        if (system(("printf 'ls\\n' | hivexsh " + path + " >/dev/null").c_str()) != 0) {
            state.SkipWithError("hivexsh failed or is missing");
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
BENCHMARK(BM_AddValues)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_HivexMergeValues(benchmark::State& state) {
    std::string hive = "/tmp/orv_reg_bench_merge.hiv";
    std::string regPath = "/tmp/orv_reg_bench_merge.reg";
    std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Values]\n";
    char line[64];
    for (int i = 0; i < int(state.range(0)); ++i) {
        snprintf(line, sizeof line, "\"value%06d\"=dword:%08x\n", i, i);
        text += line;
    }
    FILE* r = fopen(regPath.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), r);
    fclose(r);
    for (auto _ : state) {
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
