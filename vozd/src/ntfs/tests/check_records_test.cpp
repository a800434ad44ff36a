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
#include <cstdarg>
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

// Pristine fills these by index with 100000 bytes, 1 MiB and 300000 bytes. The shared-run cases
// below speak of earlier and later records, so the order of copying matters to them.
const std::vector<std::string> kFiles = {"/a.bin", "/b.bin", "/c.bin"};

struct ImageKind {
    uint64_t bytes;
    uint32_t cluster;
};

// A volume with three files, made once per geometry and copied per case.
const std::string& Pristine(uint64_t bytes = 128 * kMiB, uint32_t cluster = 4096) {
    // The map and the directory live until the process ends. The returned reference stays valid
    // when another geometry is added, since std::map does not move its elements.
    static std::map<std::pair<uint64_t, uint32_t>, std::string> made;
    static plat::testing::TempDir dir;
    auto it = made.find({bytes, cluster});
    if (it != made.end())
        return it->second;
    // Both values go into the name, so two geometries cannot overwrite each other's image.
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
    // The images are mostly empty, and --sparse=always keeps the copies small on disk. Copying
    // onto an existing name replaces that file, which the loops below use to start each round from
    // the same state.
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
    return to;
}

// The check's passes in their order, those of other pieces left out, under
// the check's status rule; then its closing steps.
Result RunChain(CCheckNtfs* c) {
    using VOZD::kCheckErrorsLeft;
    using VOZD::kCheckRepaired;
    // Set by rule when a pass found something and fix is off. The loop over the passes then
    // returns, so a check without fix tells what it met up to and including the first pass with
    // findings.
    bool stop = false;
    // Changed counts only together with kOk. Without fix it means errors left and an end to the
    // passes. With fix it means repaired, and the passes go on. The result itself is handed back
    // as it came.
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
            // This step stands directly after VerifyFiles, so the later passes do not work on a
            // volume with bad records. The value 1 is a signal to the loop below, with the status
            // already set.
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
        // Tested before rule sees the value, which would otherwise be returned as an error. The
        // run ends with kOk and status kCheckBadRecords, and the closing steps, MarkVolumeClean
        // among them, are left out.
        if (r == Result{1})
            return api::kOk;  // bad records: the check ends here
        r = rule(r, changed);
        if (r != api::kOk || stop)
            return r;
    }
    Result r = c->CheckUpdateBoot();
    if (r != api::kOk)
        return r;
    // With a memory limit this step is left out. The damage cases expect the same $Bitmap messages
    // under a limit, so there they have to come from the other steps.
    if (c->MemLimit == 0) {
        bool changed = false;
        r = c->UpdateBitmap(&changed);
        r = rule(r, changed);
        if (r != api::kOk)
            return r;
    }
    // The flag stop is not looked at again after UpdateBitmap, so this also runs when the bitmap
    // was wrong and fix is off. MarkVolumeClean has to judge by status and fix whether to write.
    r = c->MarkVolumeClean();
    if (r == api::kOk && c->bFix != 0) {
        // The records are flushed before the mirror is brought up to date, and a failed flush
        // leaves the copy alone.
        r = c->Flush(false);
        if (r == api::kOk)
            r = c->UpdateMFTCopy();
    }
    // When this value is still there after a successful run, no step has reported a finding, and
    // the volume counts as clean. A status set by rule is kept.
    if (r == api::kOk && c->Info.Status == VOZD::kCheckNotSupported)
        c->Info.Status = VOZD::kCheckClean;
    return r;
}

// Keeps the trace lines.
class TraceLog final : public api::IBaseLog {
public:
    // Answering true for every level lets all trace lines reach the list, whatever their level.
    bool CanTrace(uint32_t) override { return true; }
    int32_t Trace(uint32_t, int32_t, const char* format, ...) override {
        // Longer lines are cut to 511 characters and a terminator, so Has cannot find text beyond
        // that.
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        lines.emplace_back(line);
        return 0;
    }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t code, const char* file, uint64_t line) override {
        lines.push_back("error " + std::to_string(code) + " " + file + ":" + std::to_string(line));
        return 0;
    }
    // The form with a format string is dropped, while the one above keeps the code and the place.
    int32_t Error(int32_t, const char*, uint64_t, const char*, ...) override { return 0; }
    // The text has to lie within one line; a phrase spread over two trace calls is not found.
    bool Has(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;
};

// The defaults are a failure and the odd status 99, so an outcome that was not filled in does not
// pass for a clean run.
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
              std::function<void(CCheckNtfs*)> inspect = nullptr, api::IBaseLog* log = nullptr,
              uint64_t writeLimit = ~uint64_t{0}) {
    // The services are declared first and so outlive the device and the check that use them.
    testing_services::EngineServices env;
    Outcome run;
    // The device is opened the same way with and without fix. A write count of 0 therefore shows
    // that the check itself held back, not that the device refused.
    ntfs_test::FileDevice dev(img, 512, false);
    dev.writeLimit = writeLimit;
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    // The object is placed in the memory manager's storage and ends through Destroy, not through
    // delete.
    auto* check = new (env.mm) CCheckNtfs(env.mm, env.strings, &time, log);
    VOZD::OptCheck o{};
    o.fix = fix ? 1 : 0;
    o.memoryLimit = memory;
    // The passes run only after a successful preparation. Otherwise the preparation's error is the
    // outcome.
    run.result = check->PrepareCheck(&sink, &dev, &o);
    if (run.result == api::kOk)
        run.result = RunChain(check);
    run.status = check->Info.Status;
    // The last chance to read the check's fields, as the object is destroyed next. The function is
    // called after a failed run too.
    if (inspect)
        inspect(check);
    check->Destroy();
    // Counted after Destroy, so a write made while the check is torn down is included.
    run.writes = dev.writeCalls;
    for (const auto& m : sink.messages)
        run.said.push_back(m.second);
    return run;
}

// Puts the messages one to a line, as the text shown with a failed expectation.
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
    // The two geometries differ in both volume and cluster size. The second round replaces
    // fresh.img of the first.
    for (const ImageKind k : {ImageKind{64 * kMiB, 4096}, ImageKind{128 * kMiB, 1024}}) {
        SCOPED_TRACE(k.bytes);
        const std::string img = CopyOf(dir, Pristine(k.bytes, k.cluster), "fresh.img");
        const std::string before = plat::testing::SparseSha256Of(img);
        Outcome r = Check(img, false);
        EXPECT_EQ(r.result, api::kOk);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
        EXPECT_EQ(r.writes, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        // The run with fix may empty the log; the boot sector's zero
        // checksum (mkntfs leaves it so) is kept, and nothing of the files
        // changes.
        const std::string mft = ReadAt(img, ReadGeometry(img).RecordOffset(0), 64 * 1024);
        r = Check(img, true);
        EXPECT_EQ(r.result, api::kOk);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
        EXPECT_EQ(ReadAt(img, ReadGeometry(img).RecordOffset(0), 64 * 1024), mft)
            << "records of a clean volume were written";
        EXPECT_EQ(ReadAt(img, 0, 512), ReadAt(Pristine(k.bytes, k.cluster), 0, 512))
            << "the boot sector of a clean volume was written";
    }
}

// ---------------------------------------------------------------------------
// Damage

uint64_t FirstLcn(const std::string& image, uint32_t record, uint32_t type,
                  const std::string& name = "") {
    // The runs come from ntfsinfo and not from the code under test. The attribute's name has to
    // match exactly, and the default stands for an unnamed attribute. On failure the test is
    // marked failed and 0 is returned, so the caller still goes on.
    std::vector<ntfs_test::ToolAttr> attrs;
    EXPECT_TRUE(ntfs_test::NtfsInfoRuns(image, record, &attrs));
    for (const auto& a : attrs)
        if (a.type == type && a.name == name && !a.runs.empty())
            return uint64_t(a.runs[0].lcn);
    ADD_FAILURE() << "no runs for record " << record;
    return 0;
}

// The record whose first name is `name`, among the first 256.
uint32_t RecordOf(const std::string& img, const Geometry& g, const std::string& name) {
    // The search starts at 16, behind the records NTFS reserves for its system files. Slots
    // without the FILE signature or without the in-use bit (bit 0 of the flags at 22) are passed
    // over.
    for (uint32_t n = 16; n < 256; ++n) {
        RawRecord r(img, g, n);
        if (r.bytes.compare(0, 4, "FILE") != 0 || (uint8_t(r.bytes[22]) & 1) == 0)
            continue;
        const size_t fn = r.Find(0x30);
        if (fn == 0)
            continue;
        // In a $FILE_NAME value byte 64 is the length in UTF-16 units and the name starts at 66.
        // For c.bin that is 5 units at 66, 68, 70, 72 and 74. Only the low byte of each is taken,
        // which is enough for ASCII names.
        const size_t v = r.Value(fn);
        std::string s;
        for (uint8_t i = 0; i < uint8_t(r.bytes[v + 64]); ++i)
            s += r.bytes[v + 66 + 2 * i];
        if (s == name)
            return n;
    }
    ADD_FAILURE() << "no record named " << name;
    return 0;
}

// The mapping pairs' first run of a non-resident attribute: where the LCN
// bytes are, how many, and the run's length.
struct FirstRun {
    size_t lcnAt = 0;
    int lcnBytes = 0;
    uint64_t length = 0;
    int64_t lcn = 0;
};
// The attribute's field at 0x20 gives the offset of the mapping pairs. The low half of the header
// byte is the number of length bytes, the high half that of LCN bytes. With a header of 0x31 the
// length is the one byte after it, and the LCN is the three bytes from pairs + 2.
FirstRun RunOf(const RawRecord& r, size_t attr) {
    FirstRun f;
    const size_t pairs = attr + Le(r.bytes, attr + 0x20, 2);
    const uint8_t h = uint8_t(r.bytes[pairs]);
    const int lb = h & 0xF;
    f.lcnBytes = h >> 4;
    f.length = Le(r.bytes, pairs + 1, lb);
    f.lcnAt = pairs + 1 + lb;
    // The LCN is a signed number of lcnBytes bytes, so a set top bit is carried upwards: the
    // single byte 0xF0 becomes -16. Eight bytes need no extension. For the first run the stored
    // difference counts from 0 and is the LCN itself. The run has to have LCN bytes, which a hole
    // does not.
    uint64_t v = Le(r.bytes, f.lcnAt, f.lcnBytes);
    if (f.lcnBytes < 8 && (v >> (8 * f.lcnBytes - 1)) != 0)
        v |= ~uint64_t{0} << (8 * f.lcnBytes);
    f.lcn = int64_t(v);
    return f;
}

// Despite the name the bit is not toggled: it is set or cleared as asked, and the other seven bits
// keep their values. A failed ASSERT leaves this helper, while its caller goes on.
void FlipBit(const std::string& img, uint64_t byteOffset, int bit, bool set) {
    std::string b = ReadAt(img, byteOffset, 1);
    b[0] = char(set ? uint8_t(b[0]) | (1u << bit) : uint8_t(b[0]) & ~(1u << bit));
    ASSERT_TRUE(WriteAt(img, byteOffset, b));
}

void ClusterBit(const std::string& img, const Geometry& g, uint64_t cluster, bool set) {
    // Record 6 is $Bitmap, with one bit per cluster and the lowest bit first. Cluster 1003 is bit
    // 3 of byte 125. The byte is looked for in the first run of the data, so the bit has to lie
    // within that run.
    const uint64_t at = FirstLcn(img, 6, 0x80) * g.cluster + cluster / 8;
    FlipBit(img, at, int(cluster % 8), set);
}

void RecordBit(const std::string& img, const Geometry& g, uint32_t record, bool set) {
    // The unnamed 0xB0 attribute of record 0 is the $MFT's own bitmap, with one bit per record.
    // Record 40 is bit 0 of byte 5.
    const uint64_t at = FirstLcn(img, 0, 0xB0) * g.cluster + record / 8;
    FlipBit(img, at, int(record % 8), set);
}

// Record `n` rewritten as an extension record of `base` (in use, holding
// only the end marker), at the MFT's place.
void MakeExtension(const std::string& img, const Geometry& g, uint32_t n, uint32_t base) {
    // The header is borrowed from the base record, so its signature, sizes and update sequence are
    // valid from the start. The base itself is not changed and does not refer to n, which makes
    // the new record an orphan.
    RawRecord host(img, g, base);
    std::string b = host.bytes;
    const size_t first = Le(b, 20, 2);
    // The end marker goes where the first attribute began, and the size in use shrinks to match:
    // with the first attribute at 56 the record uses 64 bytes. The old attributes behind it are no
    // longer part of the record.
    PutLe(b, first, 4, 0xFFFFFFFF);
    PutLe(b, first + 4, 4, 0);
    PutLe(b, 24, 4, first + 8);                                     // bytes in use
    // A file reference holds the record number in its low 48 bits and the sequence number in the
    // high 16. Base 64 with sequence number 1 gives 0x0001000000000040.
    PutLe(b, 32, 8, uint64_t(base) | Le(host.bytes, 16, 2) << 48);  // base reference
    PutLe(b, 22, 2, 1);                                             // in use, no directory
    PutLe(b, 18, 2, 0);                                             // links
    // The field at 44 holds the record's own number when the update sequence array starts at 48 or
    // later. With an earlier array those bytes belong to the array and must stay. The copied
    // header still has the base's number there.
    if (Le(b, 4, 2) >= 48)
        PutLe(b, 44, 4, n);
    ASSERT_TRUE(WriteAt(img, g.RecordOffset(n), b));
}

struct Damage {
    // Also the source of the test's name, and the test body looks for "fifty-two" in it, so
    // rewording an entry can change what is checked.
    const char* what;
    // Works on the image file directly, with the geometry read just before the damage.
    std::function<void(const std::string&, const Geometry&)> apply;
    std::vector<std::string> said;  // messages of the check without fix
    std::vector<std::string> keep;  // files whose content must not change
    // Chooses the status expected without fix: kCheckMinorErrors when true, kCheckErrorsLeft
    // otherwise. With fix the expected status is the same for both.
    bool minorOnly = false;
    // A memory limit is refused with this damage (0xA0001001, nothing
    // written) instead of checked in windows.
    bool noMemoryLimit = false;
    // Files that must read after the repair as they did after the damage.
    std::vector<std::string> sameAfter = {};
};

// The first run of `from`'s $DATA is pointed at the first cluster of
// `to`'s: the two share clusters.
void ShareRun(const std::string& img, const Geometry& g, const std::string& from,
              const std::string& to) {
    // The target is read from the other file while the image is still whole.
    const uint64_t target = FirstLcn(img, RecordOf(img, g, to), 0x80);
    RawRecord r(img, g, RecordOf(img, g, from));
    const size_t d = r.Find(0x80);
    ASSERT_NE(d, 0u);
    const FirstRun run = RunOf(r, d);
    // The new LCN has to fit the bytes the old one takes, since the pairs cannot grow in place. It
    // is signed, so two bytes reach up to 32767.
    ASSERT_LT(target, uint64_t{1} << (8 * run.lcnBytes - 1));
    // The run's length stays, and so do the bits of the old clusters in $Bitmap, which now belong
    // to no file. The repair has that to put right as well as the sharing.
    PutLe(r.bytes, run.lcnAt, run.lcnBytes, target);
    ASSERT_TRUE(r.Save());
}

const Damage kDamage[] = {
    {"used cluster clear in $Bitmap",
     [](const std::string& img, const Geometry& g) {
         // The fourth cluster of b.bin. The file has 1 MiB, which is 256 clusters of 4 KiB or 2048
         // of 512 bytes, so the cluster lies well within it.
         const uint32_t b = RecordOf(img, g, "b.bin");
         ClusterBit(img, g, FirstLcn(img, b, 0x80) + 3, false);
     },
     {"Used cluster 0x", "marked as free.", "Correcting $Bitmap data attribute."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"free cluster set in $Bitmap",
     [](const std::string& img, const Geometry& g) {
         // Close to the volume's end, away from the files. Cluster -999 is left out, so the bits
         // form a range of one and a range of two, which brings out both the singular and the
         // plural message.
         ClusterBit(img, g, g.totalSectors * g.sector / g.cluster - 1000, true);
         ClusterBit(img, g, g.totalSectors * g.sector / g.cluster - 998, true);
         ClusterBit(img, g, g.totalSectors * g.sector / g.cluster - 997, true);
     },
     {"Free cluster 0x", "Free clusters 0x", "marked as used.", "Correcting $Bitmap"},
     {"/a.bin", "/b.bin", "/c.bin"}},
    // Twenty-one separate ranges are told by their total.
    {"twenty-one free ranges set in $Bitmap",
     [](const std::string& img, const Geometry& g) {
         // Every second cluster from last - 100 down to last - 140 is set, so no two ranges join.
         // That makes 21 clusters in 21 ranges, the 0x15 of the message.
         const uint64_t last = g.totalSectors * g.sector / g.cluster - 1;
         for (uint64_t i = 0; i < 21; ++i)
             ClusterBit(img, g, last - 100 - 2 * i, true);
     },
     {"Free 0x15 clusters marked as used.", "Correcting $Bitmap data attribute."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    // More than fifty are not told at all; the bitmap is corrected.
    {"fifty-two used ranges clear in $Bitmap",
     [](const std::string& img, const Geometry& g) {
         // Every second cluster again, now inside b.bin: offsets 0 to 102. The file's 256 clusters
         // at 4 KiB leave room for that.
         const uint32_t b = RecordOf(img, g, "b.bin");
         const uint64_t first = FirstLcn(img, b, 0x80);
         for (uint64_t i = 0; i < 52; ++i)
             ClusterBit(img, g, first + 2 * i, false);
     },
     {"Correcting $Bitmap data attribute."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"record in use clear in $MFT's bitmap",
     [](const std::string& img, const Geometry& g) {
         RecordBit(img, g, RecordOf(img, g, "c.bin"), false);
     },
     {"is used but marked as free.", "Correcting $MFT bitmap data."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"free record set in $MFT's bitmap",
     [](const std::string& img, const Geometry& g) { RecordBit(img, g, 40, true); },
     {"Record 0x28 is free but marked as used.", "Correcting $MFT bitmap data."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"torn record in use",
     [](const std::string& img, const Geometry& g) {
         // Bytes 510 and 511 end the first 512-byte stride and must equal the update sequence
         // number. Flipping all bits of one makes it differ whatever it was. The file c.bin is not
         // in the keep list, as its record is what gets lost.
         RawRecord r(img, g, RecordOf(img, g, "c.bin"));
         r.bytes[510] = char(uint8_t(r.bytes[510]) ^ 0xFF);
         ASSERT_TRUE(r.Save());
     },
     {"is corrupt (fixup)."},
     {"/a.bin", "/b.bin"}},
    {"orphan extension record",
     [](const std::string& img, const Geometry& g) {
         MakeExtension(img, g, 30, RecordOf(img, g, "a.bin"));
     },
     {"Deleting orphan record 0x1e."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"eleven orphan extension records",
     [](const std::string& img, const Geometry& g) {
         // Records 30 to 40 are eleven orphans. The tenth is 39, or 0x27, and is still named. The
         // eleventh, 0x28, comes under the notice about skipped messages, and the test body checks
         // that it is not named.
         const uint32_t a = RecordOf(img, g, "a.bin");
         for (uint32_t n = 30; n < 41; ++n)
             MakeExtension(img, g, n, a);
     },
     {"Deleting orphan record 0x27.", "Skipping further messages about deleted orphan records.",
      "Total deleted orphan records 11."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"file without $DATA",
     [](const std::string& img, const Geometry& g) {
         RawRecord r(img, g, RecordOf(img, g, "c.bin"));
         const size_t d = r.Find(0x80);
         ASSERT_NE(d, 0u);
         // The attribute is cut out, what follows moves down, and as many zeros go in behind the
         // new end, so the record keeps its size. With 336 bytes in use and an attribute of 72,
         // the new size in use is 264 and the zeros start there.
         const size_t len = Le(r.bytes, d + 4, 4);
         const size_t used = Le(r.bytes, 24, 4);
         std::string b = r.bytes;
         b.erase(d, len);
         b.insert(used - len, std::string(len, '\0'));
         PutLe(b, 24, 4, used - len);
         // Keep the update sequence words at each stride's end.
         for (size_t s = 510; s < b.size(); s += 512)
             b[s] = r.bytes[s], b[s + 1] = r.bytes[s + 1];
         r.bytes = b;
         ASSERT_TRUE(r.Save());
     },
     {"(c.bin) does not contain data attribute."},
     {"/a.bin", "/b.bin"}},
    // The later record claims the earlier one's clusters: it gets a copy.
    {"shared run, later record second",
     [](const std::string& img, const Geometry& g) { ShareRun(img, g, "c.bin", "b.bin"); },
     {"shares clusters with another attribute."},
     {"/a.bin", "/b.bin"},
     false,
     false,
     {"/b.bin", "/c.bin"}},
    // The earlier record claims the later one's: the later one gets a copy.
    {"shared run, earlier record first",
     [](const std::string& img, const Geometry& g) { ShareRun(img, g, "a.bin", "c.bin"); },
     {"shares clusters with another attribute."},
     {"/b.bin", "/c.bin"},
     false,
     false,
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"wrong first free byte offset",
     [](const std::string& img, const Geometry& g) {
         // The size in use claims 8 bytes more than the attributes fill. The attributes are not
         // touched, so all three files must read the same.
         RawRecord r(img, g, RecordOf(img, g, "c.bin"));
         PutLe(r.bytes, 24, 4, Le(r.bytes, 24, 4) + 8);
         ASSERT_TRUE(r.Save());
     },
     {"Correct first free byte offset"},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"duplicate instance tags",
     [](const std::string& img, const Geometry& g) {
         // The tag at offset 14 must be unique within a record. $DATA gets the one of
         // $STANDARD_INFORMATION. The message calls this a minor error, yet minorOnly stays false,
         // so the status expected without fix is kCheckErrorsLeft.
         RawRecord r(img, g, RecordOf(img, g, "c.bin"));
         const size_t si = r.Find(0x10), data = r.Find(0x80);
         ASSERT_NE(si, 0u);
         ASSERT_NE(data, 0u);
         PutLe(r.bytes, data + 14, 2, Le(r.bytes, si + 14, 2));
         ASSERT_TRUE(r.Save());
     },
     {"Correcting a minor error in file 0x"},
     {"/a.bin", "/b.bin", "/c.bin"}},
    // An $EA_INFORMATION without its $EA.
    {"extended attributes without their data",
     [](const std::string& img, const Geometry& g) {
         RawRecord r(img, g, RecordOf(img, g, "c.bin"));
         // The last 8 bytes in use are the end marker and the word after it. The new attribute
         // takes their place, and the marker is written again 32 bytes further on. Type 0xD0 is
         // higher than that of $DATA, so the attributes stay in ascending order.
         const size_t used = Le(r.bytes, 24, 4);
         const size_t end = used - 8;
         ASSERT_EQ(Le(r.bytes, end, 4), 0xFFFFFFFFu);
         std::string a(32, '\0');
         PutLe(a, 0, 4, 0xD0);
         PutLe(a, 4, 4, 32);
         // The header's field at 40 is the next free instance tag. The attribute takes it, and the
         // field is raised by one below, so no tag is used twice.
         const uint64_t instance = Le(r.bytes, 40, 2);
         PutLe(a, 14, 2, instance);
         PutLe(a, 16, 4, 8);
         PutLe(a, 20, 2, 24);
         PutLe(a, 24 + 2, 2, 1);  // one EA that needs knowing
         r.bytes.replace(end, 32, a);
         PutLe(r.bytes, end + 32, 4, 0xFFFFFFFF);
         PutLe(r.bytes, end + 36, 4, 0);
         PutLe(r.bytes, 24, 4, used + 32);
         PutLe(r.bytes, 40, 2, instance + 1);
         // The grown record has to end before the update sequence word at 510, which must not be
         // overwritten.
         ASSERT_LT(used + 32, 510u);
         ASSERT_TRUE(r.Save());
     },
     {"Verifying 1 file(s) with EAs..."},
     {"/a.bin", "/b.bin", "/c.bin"}},
    {"$Bitmap's data resident",
     [](const std::string& img, const Geometry& g) {
         RawRecord r(img, g, 6);
         const size_t d = r.Find(0x80);
         ASSERT_NE(d, 0u);
         // The resident attribute takes exactly the bytes of the old one, so the size in use and
         // whatever follows stay right. A header of 24 bytes and a value of 8 need at least 32.
         const uint32_t len = uint32_t(Le(r.bytes, d + 4, 4));
         ASSERT_GE(len, 32u);
         std::string h(len, '\0');
         PutLe(h, 0, 4, 0x80);
         PutLe(h, 4, 4, len);
         PutLe(h, 14, 2, Le(r.bytes, d + 14, 2));  // instance
         PutLe(h, 16, 4, 8);                       // value length
         PutLe(h, 20, 2, 24);                      // value offset
         h[24] = char(0xFF);
         r.bytes.replace(d, len, h);
         ASSERT_TRUE(r.Save());
     },
     {"Deleting incorrect $Bitmap data attribute.", "Correcting $Bitmap data attribute."},
     {"/a.bin", "/b.bin", "/c.bin"},
     false,
     true},
    {"$Bitmap's data of the wrong size",
     [](const std::string& img, const Geometry& g) {
         RawRecord r(img, g, 6);
         const size_t d = r.Find(0x80);
         ASSERT_NE(d, 0u);
         // Offsets 0x30 and 0x38 hold the data size and the initialized size. Both lose 8 bytes,
         // which is 64 clusters less than the volume has. The allocated size is left alone.
         const uint64_t size = Le(r.bytes, d + 0x30, 8);
         PutLe(r.bytes, d + 0x30, 8, size - 8);
         PutLe(r.bytes, d + 0x38, 8, size - 8);
         ASSERT_TRUE(r.Save());
     },
     {"Invalid bitmap size. Must be 0x", "Correcting $Bitmap data attribute."},
     {"/a.bin", "/b.bin", "/c.bin"},
     false,
     true},
};

// Lets GoogleTest show a case by its text instead of its bytes. It is found through the namespace
// of Damage and has to stay in it.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.what;
}

class RecordDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(RecordDamage, FoundWithoutFixRepairedWithFix) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsinfo");
    const Damage& d = GetParam();
    // Each case runs without a limit (0) and with one of 8192 bytes.
    for (uint64_t memory : {uint64_t{0}, uint64_t{8192}}) {
        SCOPED_TRACE(memory);
        plat::testing::TempDir dir;
        // 512-byte clusters: a bitmap of 32 KiB, so a limit of 8 KiB takes
        // four windows.
        const std::string img =
            CopyOf(dir, Pristine(128 * kMiB, memory != 0 ? 512 : 4096), "damaged.img");
        // These sums come from the undamaged files, those of sameAfter from the damaged ones. A
        // file with a redirected run has new content, and that content is what the repair has to
        // preserve.
        std::map<std::string, std::string> sums;
        for (const std::string& f : d.keep)
            sums[f] = CatSha(img, f);
        d.apply(img, ReadGeometry(img));
        std::map<std::string, std::string> after;
        for (const std::string& f : d.sameAfter)
            after[f] = CatSha(img, f);
        // Taken after the damage, so it is the state a check without fix must leave behind.
        const std::string before = plat::testing::SparseSha256Of(img);

        // The refusal has to come with fix as well as without it, and before the first write.
        if (memory != 0 && d.noMemoryLimit) {
            for (bool fix : {false, true}) {
                const Outcome r = Check(img, fix, memory);
                EXPECT_EQ(r.result, api::kErrInvalid);
                EXPECT_TRUE(r.Said("Can not use memory limit 'cause $Bitmap is not valid."));
                EXPECT_EQ(r.writes, 0u);
            }
            EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
            continue;
        }
        Outcome r = Check(img, false, memory);
        EXPECT_EQ(r.result, api::kOk) << Dump(r);
        EXPECT_EQ(r.status, d.minorOnly ? VOZD::kCheckMinorErrors : VOZD::kCheckErrorsLeft)
            << Dump(r);
        for (const std::string& m : d.said)
            EXPECT_TRUE(r.Said(m)) << m << "\n" << Dump(r);
        // Ten orphans are named, the eleventh is not.
        EXPECT_FALSE(r.Said("Deleting orphan record 0x28.")) << Dump(r);
        // Beyond fifty ranges the single messages are left out, so the correction of $Bitmap is
        // reported without them.
        if (std::string(d.what).find("fifty-two") != std::string::npos) {
            EXPECT_FALSE(r.Said("marked as free")) << Dump(r);
        }
        EXPECT_EQ(r.writes, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check without fix wrote";

        r = Check(img, true, memory);
        EXPECT_EQ(r.result, api::kOk) << Dump(r);
        EXPECT_EQ(r.status, VOZD::kCheckRepaired) << Dump(r);
        // A second run with fix must come out clean. If it reported repaired again, the first
        // would have left something behind or made new damage.
        r = Check(img, true, memory);
        EXPECT_EQ(r.result, api::kOk) << Dump(r);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);

        // The other tools judge the result too, so the check's own opinion of its repair is not
        // the sole evidence.
        std::string out;
        EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
        for (const std::string& f : d.keep)
            EXPECT_EQ(CatSha(img, f), sums[f]) << f;
        for (const std::string& f : d.sameAfter)
            EXPECT_EQ(CatSha(img, f), after[f]) << f << " changed by the repair";
    }
}

INSTANTIATE_TEST_SUITE_P(Check, RecordDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // GoogleTest takes letters, digits and underscores in these names.
                             // "$Bitmap's data resident" becomes _Bitmap_s_data_resident. Two
                             // entries must not end up with the same name.
                             std::string n;
                             for (const char* c = info.param.what; *c != 0; ++c)
                                 n += std::isalnum(uint8_t(*c)) ? *c : '_';
                             return n;
                         });

// A limit that holds a quarter of the bitmap takes three more walks, and
// says so; one that holds all of it none.
TEST(CheckRecords, MemoryLimitWindows) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(128 * kMiB, 512), "windows.img");
    {
        TraceLog log;
        // Picked up by the inspect function, since the check is already destroyed when Check
        // returns.
        uint64_t cycles = 0;
        const Outcome r = Check(
            img, false, 8192, [&](CCheckNtfs* c) { cycles = c->AdditionalCycles; }, &log);
        EXPECT_EQ(r.result, api::kOk);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
        // 128 MiB in clusters of 512 bytes are 262144 bits, or 32768 bytes. Windows of 8192 bytes
        // make four walks, and the first is not an additional one.
        EXPECT_EQ(cycles, 3u);
        EXPECT_TRUE(
            log.Has("Used 3 additional cycles to verify $Bitmap with memory limit 8192 bytes"));
    }
    {
        // 2 GiB of 4 KiB clusters: a bitmap of 64 KiB, eight windows.
        const std::string big = CopyOf(dir, Pristine(2048 * kMiB, 4096), "big.img");
        uint64_t cycles = 0;
        const Outcome r =
            Check(big, true, 8192, [&](CCheckNtfs* c) { cycles = c->AdditionalCycles; });
        EXPECT_EQ(r.result, api::kOk) << Dump(r);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
        EXPECT_EQ(cycles, 7u);
    }
    {
        TraceLog log;
        // 1 MiB holds the whole 32 KiB bitmap, so a limit is given but one walk is enough.
        const Outcome r = Check(img, false, 1 << 20, nullptr, &log);
        EXPECT_EQ(r.status, VOZD::kCheckClean) << Dump(r);
        EXPECT_TRUE(log.Has("$Bitmap was checked without additional cycles. Memory limit 1048576"));
    }
}

// The shared-cluster repair cut after each of its writes: the next check
// with fix ends repaired or clean, and the files read as before.
TEST(CheckRecords, SharedRunRepairSurvivesACut) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsinfo");
    plat::testing::TempDir dir;
    const std::string damaged = CopyOf(dir, Pristine(), "shared.img");
    ShareRun(damaged, ReadGeometry(damaged), "c.bin", "b.bin");
    std::map<std::string, std::string> sums;
    // The sums are taken after the damage: c.bin now begins with clusters of b.bin, and the repair
    // has to give each file its own copy of what it reads.
    for (const std::string& f : kFiles)
        sums[f] = CatSha(damaged, f);
    uint64_t total = 0;
    {
        // A full repair of a separate copy counts the writes. The damaged image itself stays as it
        // is, as the source for each round.
        const std::string img = CopyOf(dir, damaged, "count.img");
        testing_services::EngineServices env;
        ntfs_test::FileDevice probe(img);
        const Outcome r = Check(img, true);
        ASSERT_EQ(r.status, VOZD::kCheckRepaired) << Dump(r);
        total = r.writes;
    }
    ASSERT_GT(total, 0u);
    // The limit k runs from 0 to total - 1, so each round stops the device short of the complete
    // repair. Its result is ignored, since what counts is the state left on disk.
    for (uint64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(dir, damaged, "cut.img");
        (void)Check(img, true, 0, nullptr, nullptr, k);
        const Outcome r = Check(img, true);
        EXPECT_EQ(r.result, api::kOk) << Dump(r);
        // Either status can be right: a late cut may leave nothing more to repair. The run without
        // fix below must then find the volume clean in each round.
        EXPECT_TRUE(r.status == VOZD::kCheckRepaired || r.status == VOZD::kCheckClean) << Dump(r);
        const Outcome again = Check(img, false);
        EXPECT_EQ(again.status, VOZD::kCheckClean) << Dump(again);
        for (const std::string& f : kFiles)
            EXPECT_EQ(CatSha(img, f), sums[f]) << f;
    }
}

// The volume flags go only when the check may write and found the volume
// sound or repaired it; a clean volume is not written.
TEST(CheckRecords, MarkVolumeClean) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "flags.img");
    const Geometry g = ReadGeometry(img);
    // Reads record 3, $Volume, from the image at each call. The flags are at offset 10 of the
    // $VOLUME_INFORMATION value. A missing attribute gives ~0u, which matches neither 0 nor 1
    // below.
    auto flags = [&] {
        RawRecord r(img, g, 3);
        const size_t info = r.Find(0x70);
        return info == 0 ? ~0u : uint32_t(Le(r.bytes, r.Value(info) + 10, 2));
    };
    {
        testing_services::EngineServices env;
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        bool changed = false;
        ASSERT_EQ(p.check->VerifyFiles(&changed), api::kOk);
        // Read after VerifyFiles, so the comparison covers the writes of MarkVolumeClean alone.
        const uint64_t writes = p.dev.writeCalls;
        EXPECT_EQ(p.check->MarkVolumeClean(), api::kOk);
        EXPECT_EQ(p.dev.writeCalls, writes) << "a clean volume was written";
    }
    RawRecord r(img, g, 3);
    const size_t info = r.Find(0x70);
    ASSERT_NE(info, 0u);
    // Bit 0x0001 marks the volume as dirty.
    PutLe(r.bytes, r.Value(info) + 10, 2, 0x0001);
    ASSERT_TRUE(r.Save());
    // The same bytes go to the mirror's record 3. Otherwise $MFT and $MFTMirr would differ, and
    // the check would have a finding besides the flag.
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 3 * g.record, r.bytes));
    const std::string before = plat::testing::SparseSha256Of(img);
    Outcome o = Check(img, false);
    EXPECT_EQ(o.result, api::kOk);
    EXPECT_EQ(o.writes, 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
    EXPECT_EQ(flags(), 1u);
    // Found with errors left: the flags stay although fix is on.
    {
        testing_services::EngineServices env;
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        bool changed = false;
        ASSERT_EQ(p.check->VerifyFiles(&changed), api::kOk);
        // The volume itself is sound here, so the status is set by hand. It alone has to keep
        // MarkVolumeClean from clearing the flag.
        p.check->Info.Status = VOZD::kCheckErrorsLeft;
        EXPECT_EQ(p.check->MarkVolumeClean(), api::kOk);
    }
    EXPECT_EQ(flags(), 1u);
    o = Check(img, true);
    EXPECT_EQ(o.result, api::kOk);
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(Check(img, false).status, VOZD::kCheckClean);
    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;

    // A $LogFile whose data holds fewer than 16 bytes ends the check.
    RawRecord log(img, g, 2);
    const size_t d = log.Find(0x80);
    ASSERT_NE(d, 0u);
    // Data size and initialized size both become 8, below the 16 bytes needed. The error is
    // expected although fix is off.
    PutLe(log.bytes, d + 0x30, 8, 8);
    PutLe(log.bytes, d + 0x38, 8, 8);
    ASSERT_TRUE(log.Save());
    {
        testing_services::EngineServices env;
        Prepared p(env, img, false);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(p.check->MarkVolumeClean(), api::kErrInvalid);
    }
}

// Every record's LSN goes to 0 (the root's too); records not in use keep
// theirs.
TEST(CheckRecords, ResetLsns) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "lsn.img");
    const Geometry g = ReadGeometry(img);
    const uint32_t a = RecordOf(img, g, "a.bin");
    // Far above the LSNs of a fresh volume, so MaxLsn must come out as exactly this value after
    // the walk.
    const uint64_t big = (uint64_t{1} << 48) + 5;
    // The file a.bin and the root (5) are in use, 40 is a free record. The LSN is at offset 8 of a
    // record.
    for (uint32_t n : {a, 5u, 40u}) {
        RawRecord r(img, g, n);
        PutLe(r.bytes, 8, 8, big);
        ASSERT_TRUE(r.Save());
    }
    // The root's first index block.
    RawRecord root(img, g, 5);
    const size_t alloc = root.Find(0xA0, "$I30");
    ASSERT_NE(alloc, 0u);
    // The first run of the $I30 allocation starts with the first block, so its LCN gives the
    // place. The signature test confirms it before anything is written there.
    const uint64_t block = uint64_t(RunOf(root, alloc).lcn) * g.cluster;
    ASSERT_EQ(ReadAt(img, block, 4), "INDX");
    std::string lsn(8, '\0');
    PutLe(lsn, 0, 8, big);
    ASSERT_TRUE(WriteAt(img, block + 8, lsn));
    testing_services::EngineServices env;
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        bool changed = false;
        // MaxLsn is gathered by this walk, so it has to come before the value is read.
        ASSERT_EQ(p.check->VerifyFiles(&changed), api::kOk);
        EXPECT_EQ(p.check->MaxLsn, big);
        EXPECT_EQ(p.check->ResetLsns(), api::kOk);
        EXPECT_TRUE(p.sink.Said("Resetting LSNs..."));
    }
    // Read back from the image after the check is gone, so the expectations speak of what is on
    // disk and not of cached records.
    EXPECT_EQ(Le(RawRecord(img, g, a).bytes, 8, 8), 0u);
    EXPECT_EQ(Le(RawRecord(img, g, 5).bytes, 8, 8), 0u);
    EXPECT_EQ(Le(RawRecord(img, g, 40).bytes, 8, 8), big);
    EXPECT_EQ(Le(ReadAt(img, block + 8, 8), 0, 8), 0u);
    EXPECT_EQ(Check(img, false).status, VOZD::kCheckClean);
}

// A torn record of those $MFTMirr keeps comes back from there; another
// system record is never freed: the check stops on it with status 5.
TEST(CheckRecords, TornSystemRecordsAreNeverFreed) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsfix");
    plat::testing::TempDir dir;
    {
        const std::string img = CopyOf(dir, Pristine(), "torn1.img");
        const Geometry g = ReadGeometry(img);
        RawRecord r(img, g, 1);
        // Record 1 is among the first four, which $MFTMirr holds a copy of. The broken update
        // sequence word is in $MFT, and the copy stays good.
        r.bytes[510] = char(uint8_t(r.bytes[510]) ^ 0xFF);
        ASSERT_TRUE(r.Save());
        const std::string before = plat::testing::SparseSha256Of(img);
        Outcome o = Check(img, false);
        EXPECT_EQ(o.status, VOZD::kCheckErrorsLeft) << Dump(o);
        EXPECT_TRUE(o.Said("MFT Record 0x1 is corrupt (fixup).")) << Dump(o);
        // The message comes without fix too, although nothing is restored then, as the unchanged
        // hash shows.
        EXPECT_TRUE(o.Said("Restoring record 0x1 of $MFT from $MFTMirr.")) << Dump(o);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        o = Check(img, true);
        EXPECT_EQ(o.result, api::kOk) << Dump(o);
        EXPECT_EQ(o.status, VOZD::kCheckRepaired) << Dump(o);
        o = Check(img, true);
        EXPECT_EQ(o.status, VOZD::kCheckClean) << Dump(o);
        // The in-use bit shows that the record was brought back and not freed.
        EXPECT_EQ(uint8_t(RawRecord(img, g, 1).bytes[22]) & 1, 1);
        std::string out;
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
    }
    {
        const std::string img = CopyOf(dir, Pristine(), "torn10.img");
        const Geometry g = ReadGeometry(img);
        // Record 10 lies beyond the mirrored ones, so there is no copy to take it from.
        RawRecord r(img, g, 10);
        r.bytes[510] = char(uint8_t(r.bytes[510]) ^ 0xFF);
        ASSERT_TRUE(r.Save());
        const std::string before = plat::testing::SparseSha256Of(img);
        Outcome o = Check(img, false);
        // Without fix the chain stops after the first pass with a finding and does not reach the
        // step that looks at BadRecords. With fix it goes on to that step, which replaces the
        // status with kCheckBadRecords and ends the run.
        EXPECT_EQ(o.status, VOZD::kCheckErrorsLeft) << Dump(o);
        o = Check(img, true);
        EXPECT_EQ(o.status, VOZD::kCheckBadRecords) << Dump(o);
        EXPECT_EQ(o.writes, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
    }
}

// A break asked for during the walk ends the pass at once, before
// anything was written.
TEST(CheckRecords, BreakEndsTheWalk) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "break.img");
    const std::string before = plat::testing::SparseSha256Of(img);
    testing_services::EngineServices env;
    for (bool fix : {false, true}) {
        Prepared p(env, img, fix);
        ASSERT_EQ(p.result, api::kOk);
        // Set after the preparation, so the break falls into the walk of VerifyFiles.
        p.sink.breakAfter = 5;
        bool changed = false;
        EXPECT_EQ(p.check->VerifyFiles(&changed), api::kErrCancelled);
        // Holds with fix on as well: the walk gives up before the first write, so a cancelled run
        // leaves no half-made repair.
        EXPECT_EQ(p.dev.writeCalls, 0u);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

}  // namespace
