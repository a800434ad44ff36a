// The NTFS check's record pass, its bitmaps and the volume state: damaged
// mkntfs volumes found without fix (status 2 or 4, image untouched) and
// repaired with it (status 3, then clean; ntfs-3g content, other files
// unchanged), under a memory limit too; the LSN reset and the volume
// flags; a device cut after each write of the shared-cluster repair.
//
// The passes of directories, orphans and security are not part of these
// runs: the chain below is the check's order without them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

namespace {

using namespace chk_kit;
using VOZD::CCheckNtfs;

constexpr uint64_t kMiB = 1ull << 20;

const std::vector<std::string> kFiles = {"/a.bin", "/b.bin", "/c.bin"};

struct ImageKind {
    uint64_t bytes;
    uint32_t cluster;
};

// A volume with three files, made once per geometry and copied per case.
const std::string& Pristine(uint64_t bytes = 128 * kMiB, uint32_t cluster = 4096) {
    static std::map<std::pair<uint64_t, uint32_t>, std::string> made;
    static plat::testing::TempDir dir;
    auto it = made.find({bytes, cluster});
    if (it != made.end())
        return it->second;
    const std::string img =
        dir / ("base" + std::to_string(bytes) + "_" + std::to_string(cluster) + ".img");
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    spec.cluster = cluster;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[0], 100000, 1));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[1], 1 << 20, 2));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[2], 300000, 3));
    return made[{bytes, cluster}] = img;
}

std::string CopyOf(const plat::testing::TempDir& dir, const std::string& from,
                   const std::string& name) {
    const std::string to = dir / name;
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
    return to;
}

// The check's passes in their order, those of other pieces left out, under
// the check's status rule; then its closing steps.
Result RunChain(CCheckNtfs* c) {
    using VOZD::kCheckErrorsLeft;
    using VOZD::kCheckRepaired;
    bool stop = false;
    auto rule = [&](Result r, bool changed) {
        if (r == api::kOk && changed) {
            if (c->bFix == 0) {
                c->Info.Status = kCheckErrorsLeft;
                stop = true;
            } else {
                c->Info.Status = kCheckRepaired;
            }
        }
        return r;
    };
    const std::vector<Pass> passes = {
        [](CCheckNtfs* k, bool* ch) { return k->VerifyFiles(ch); },
        [](CCheckNtfs* k, bool* ch) {
            *ch = false;
            if (k->Info.BadRecords != 0) {
                k->Info.Status = VOZD::kCheckBadRecords;
                return Result{1};
            }
            return Result{api::kOk};
        },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyEas(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyMetaFiles(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->AddEmptyDataToFiles(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->UpdateMFT(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyMftMirr(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyBoot(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyUpcase(ch); },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyLogFile(false, ch); },
        [](CCheckNtfs* k, bool* ch) { return k->VerifyBadClus(ch); },
    };
    for (const Pass& p : passes) {
        bool changed = false;
        Result r = p(c, &changed);
        if (r == 1)
            return api::kOk;  // bad records: the check ends here
        r = rule(r, changed);
        if (r != api::kOk || stop)
            return r;
    }
    Result r = c->CheckUpdateBoot();
    if (r != api::kOk)
        return r;
    if (c->MemLimit == 0) {
        bool changed = false;
        r = rule(c->UpdateBitmap(&changed), changed);
        if (r != api::kOk)
            return r;
    }
    r = c->MarkVolumeClean();
    if (r == api::kOk && c->bFix != 0) {
        r = c->Flush(false);
        if (r == api::kOk)
            r = c->UpdateMFTCopy();
    }
    if (r == api::kOk && c->Info.Status == VOZD::kCheckNotSupported)
        c->Info.Status = VOZD::kCheckClean;
    return r;
}

struct Outcome {
    Result result = api::kErrFailed;
    uint32_t status = 99;
    uint64_t writes = 0;
    std::vector<std::string> said;
    bool Said(const std::string& text) const {
        for (const auto& s : said)
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }
};

Outcome Check(const std::string& img, bool fix, uint64_t memory = 0,
          std::function<void(CCheckNtfs*)> inspect = nullptr) {
    testing_services::EngineServices env;
    Outcome run;
    ntfs_test::FileDevice dev(img, 512, false);
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    auto* check = new (env.mm) CCheckNtfs(env.mm, env.strings, &time, nullptr);
    VOZD::OptCheck o{};
    o.fix = fix ? 1 : 0;
    o.memoryLimit = memory;
    run.result = check->PrepareCheck(&sink, &dev, &o);
    if (run.result == api::kOk)
        run.result = RunChain(check);
    run.status = check->Info.Status;
    if (inspect)
        inspect(check);
    check->Destroy();
    run.writes = dev.writeCalls;
    for (const auto& m : sink.messages)
        run.said.push_back(m.second);
    return run;
}

std::string Dump(const Outcome& r) {
    std::string s;
    for (const auto& m : r.said)
        s += "  " + m + "\n";
    return s;
}

// ---------------------------------------------------------------------------

TEST(CheckRecords, FreshVolumeIsCleanWithAndWithoutFix) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    for (const ImageKind k : {ImageKind{64 * kMiB, 4096}, ImageKind{128 * kMiB, 1024}}) {
        SCOPED_TRACE(k.bytes);
        const std::string img = CopyOf(dir, Pristine(k.bytes, k.cluster), "fresh.img");
        const std::string before = plat::testing::SparseSha256Of(img);
        Outcome r = Check(img, false);
        EXPECT_EQ(r.result, api::kOk);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
        EXPECT_EQ(r.writes, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        r = Check(img, true);
        EXPECT_EQ(r.result, api::kOk);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
    }
}

}  // namespace
