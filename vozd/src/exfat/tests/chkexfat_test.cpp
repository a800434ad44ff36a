// The exFAT checker over mkfs.exfat images: clean volumes, crafted damage
// (its messages, check mode writing nothing, the verdict of fsck.exfat -n),
// repairs that fsck.exfat then finds clean, and a break during the repair.
#include <gtest/gtest.h>

#include <functional>

#include "enginetest/message_sink.h"
#include "testing/sha256.h"
#include "vozd/src/exfat/chkexfat.h"
#include "vozd/src/exfat/tests/exfat_test_util.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_type_bits.h"

namespace exfat_test {
namespace {

using plat::testing::Sha256Of;

// A whole image in memory with just enough of the layout to add entry sets,
// allocate clusters and plant damage.
struct RawImage {
    std::string path;
    std::string d;
    // Cluster size in bytes, number of clusters in the heap, and the root's first cluster. Cluster
    // numbers start at 2, so the valid ones run from 2 to count + 1.
    uint32_t cs = 0, count = 0, root = 0;
    // Byte offsets into `d`, already scaled from the sector offsets that the boot sector stores.
    uint64_t fat = 0, heap = 0;
    uint32_t bitmapCluster = 0;

    // Reads the geometry from the main boot sector, so it must run before any other helper. It
    // fails on a file under 4096 bytes and on a root whose first cluster holds no bitmap entry,
    // since allocation would then have no bitmap to work on.
    bool Load(const std::string& file) {
        path = file;
        d = ReadFile(file);
        if (d.size() < 4096)
            return false;
        const auto* b = reinterpret_cast<const VOZD::exFATBoot*>(d.data());
        // Both shifts add up: 512-byte sectors (shift 9) with 8 sectors per cluster (shift 3) give
        // 1 << 12 = 4096 bytes.
        cs = 1u << (b->BytesPerSectorShift + b->SectorsPerClusterShift);
        count = b->ClusterCount;
        root = b->FirstClusterOfRootDirectory;
        fat = uint64_t(b->FatOffset) << b->BytesPerSectorShift;
        heap = uint64_t(b->ClusterHeapOffset) << b->BytesPerSectorShift;
        for (uint32_t i = 0; i < cs / 32; ++i)
            if (Entry(root, i)->EntryType == VOZD::kExFatEntryBitmap)
                bitmapCluster = Entry(root, i)->bitmap.FirstCluster;
        return bitmapCluster != 0;
    }
    bool Save() const { return WriteFile(path, d); }
    // Cluster 2 is the first of the heap, hence c - 2. The pointer goes into `d` itself, so writes
    // through it change the image in memory, reach the disk only with Save, and must not outlive a
    // reload of `d`.
    uint8_t* Cluster(uint32_t c) {
        return reinterpret_cast<uint8_t*>(&d[heap + uint64_t(c - 2) * cs]);
    }
    VOZD::exFatDirEntry* Entry(uint32_t dirCluster, uint32_t index) {
        return reinterpret_cast<VOZD::exFatDirEntry*>(Cluster(dirCluster) + index * 32);
    }
    uint32_t* Fat(uint32_t c) { return reinterpret_cast<uint32_t*>(&d[fat + uint64_t(c) * 4]); }
    // The bitmap has no bits for clusters 0 and 1 and fills each byte from its lowest bit. Cluster
    // 12 is bit 10: byte 1, bit 2.
    bool Used(uint32_t c) {
        return (Cluster(bitmapCluster)[(c - 2) / 8] >> ((c - 2) % 8) & 1) != 0;
    }
    // Changes the bitmap bit and leaves the FAT as it is, which lets a test mark a cluster used
    // that no chain or entry refers to.
    void SetUsed(uint32_t c, bool used) {
        uint8_t& byte = Cluster(bitmapCluster)[(c - 2) / 8];
        byte = used ? uint8_t(byte | 1u << ((c - 2) % 8)) : uint8_t(byte & ~(1u << ((c - 2) % 8)));
    }
    // `n` free clusters, marked used; chained in the FAT unless contiguous.
    std::vector<uint32_t> Alloc(uint32_t n, bool contiguous) {
        std::vector<uint32_t> out;
        // First fit from the start of the heap. With 5, 6, 8, 9 and 10 free and n = 3, a chained
        // request gets 5, 6, 8 and a contiguous one 8, 9, 10. If the space runs out the list is
        // shorter than n, so callers need a volume with room to spare.
        for (uint32_t c = 2; c < count + 2 && out.size() < n; ++c) {
            if (Used(c)) {
                // A used cluster ends the current run, so a contiguous request drops what it
                // collected and starts over behind it.
                if (contiguous)
                    out.clear();
                continue;
            }
            out.push_back(c);
        }
        for (size_t i = 0; i < out.size(); ++i) {
            SetUsed(out[i], true);
            // Zeroed clusters matter for new folders: an entry type of 0 marks the end of a
            // directory, and AddSet's search for a free slot stops there.
            std::memset(Cluster(out[i]), 0, cs);
            // Chained clusters link to their successor and the last gets the end mark 0xFFFFFFFF.
            // Contiguous ones keep whatever the FAT held, because the stream's NoFatChain flag
            // tells readers not to look there.
            if (!contiguous)
                *Fat(out[i]) = i + 1 == out.size() ? 0xFFFFFFFF : out[i + 1];
        }
        return out;
    }
    // Adds a file set to a one-cluster directory; its entry index.
    uint32_t AddSet(uint32_t dir, const std::string& name, uint16_t attributes, uint32_t first,
                    uint64_t size, bool contiguous) {
        // Fifteen name units fit in one entry, rounded up: a 40-unit name gives (40 + 14) / 15 = 3
        // name entries and so a set of five.
        const uint32_t names = uint32_t((name.size() + 14) / 15);
        uint32_t at = 0;
        // The high bit of the type says the entry is in use, so this stops at the first unused
        // slot. The set is written from there without a look at the slots behind it: the directory
        // cluster must have 2 + names free entries in a row.
        while ((Entry(dir, at)->EntryType & 0x80) != 0)
            ++at;
        VOZD::exFatDirEntry* set = Entry(dir, at);
        std::memset(set, 0, 32 * (2 + names));
        // Packed timestamp: years since 1980 from bit 25, the month from bit 21, the day from bit
        // 16. Month and day count from 1, so leaving them 0 would not be a valid date.
        const uint32_t stamp = (44u << 25) | (1u << 21) | (1u << 16);
        set[0].EntryType = VOZD::kExFatEntryFile;
        // Counts the entries after the file entry: the stream entry plus the name entries. Reseal
        // takes the length of the set from it.
        set[0].file.SecondaryCount = uint8_t(1 + names);
        set[0].file.FileAttributes = attributes;
        set[0].file.CreateTimestamp = set[0].file.LastModifiedTimestamp =
            set[0].file.LastAccessedTimestamp = stamp;
        set[1].EntryType = VOZD::kExFatEntryStream;
        // Bit 0 says an allocation is possible, bit 1 that the clusters are contiguous and the FAT
        // is not to be followed. It has to agree with how Alloc was called for these clusters.
        set[1].stream.GeneralSecondaryFlags = uint8_t(1 | (contiguous ? 2 : 0));
        set[1].stream.NameLength = uint8_t(name.size());
        // Each char becomes one UTF-16 unit, which is right for plain ASCII names.
        std::vector<uint16_t> units(name.begin(), name.end());
        set[1].stream.NameHash = VOZD::ExFatNameHash(units.data(), uint32_t(units.size()), nullptr);
        set[1].stream.FirstCluster = first;
        set[1].stream.DataLength = set[1].stream.ValidDataLength = size;
        for (uint32_t k = 0; k < names; ++k) {
            set[2 + k].EntryType = VOZD::kExFatEntryName;
            // Units past the end of the name stay zero from the memset above, as the format wants
            // for the unused tail of the last name entry.
            for (uint32_t u = 0; u < 15 && k * 15 + u < units.size(); ++u)
                set[2 + k].name.FileName[u] = units[k * 15 + u];
        }
        Reseal(dir, at);
        return at;
    }
    // Recomputes the checksum over the whole set, 32 bytes for the primary entry and for each
    // secondary. Call it after any edit of a set, and after SecondaryCount has its final value, or
    // the checker sees a bad checksum in place of the damage that was meant.
    void Reseal(uint32_t dir, uint32_t at) {
        VOZD::exFatDirEntry* set = Entry(dir, at);
        set[0].file.SetChecksum = VOZD::ExFatSetChecksum(reinterpret_cast<uint8_t*>(set),
                                                         32 * (set[0].file.SecondaryCount + 1u));
    }
    // The size is a whole number of clusters and the seed makes the content of files differ, so
    // mixed-up clusters show in a comparison. The returned cluster numbers let a test bend single
    // links of the chain later. Zero clusters give an empty file with first cluster 0.
    std::vector<uint32_t> AddFile(uint32_t dir, const std::string& name, uint32_t clusters,
                                  bool contiguous, uint32_t seed) {
        std::vector<uint32_t> c = Alloc(clusters, contiguous);
        const std::string data = Pattern(size_t(clusters) * cs, seed);
        for (uint32_t i = 0; i < clusters; ++i)
            std::memcpy(Cluster(c[i]), data.data() + size_t(i) * cs, cs);
        AddSet(dir, name, VOZD::kExFatAttrArchive, c.empty() ? 0 : c[0], uint64_t(clusters) * cs,
               contiguous);
        return c;
    }
    // The new folder is one zeroed cluster with an end mark in the FAT, and its size is that one
    // cluster. It returns the cluster so that entries can be added inside.
    uint32_t AddDir(uint32_t parent, const std::string& name) {
        const uint32_t c = Alloc(1, false)[0];
        AddSet(parent, name, VOZD::kExFatAttrDirectory, c, cs, false);
        return c;
    }
};

struct Fixture {
    RawImage img;
    // Clusters in file order of the three root files: alpha and beta are chained through the FAT,
    // gamma is contiguous. `sub` is the folder's cluster.
    std::vector<uint32_t> a, b, c;
    uint32_t sub = 0;
};

// A 32 MiB volume with 4 KiB clusters: files in the root and a folder.
bool MakeFixture(const TempDir& tmp, const std::string& name, Fixture* f,
                 const std::string& options = "-c 4K") {
    // The image is saved at the end but also stays in f->img, so a test can plant damage there and
    // save again. Totals that the tests rely on: 4 files with 3 + 3 + 2 + 1 = 9 clusters, and 2
    // directories counting the root.
    const std::string image = MakeImage(tmp, name, 32u << 20, options);
    if (image.empty() || !f->img.Load(image))
        return false;
    f->a = f->img.AddFile(f->img.root, "alpha.bin", 3, false, 1);
    f->b = f->img.AddFile(f->img.root, "beta.bin", 3, false, 2);
    f->c = f->img.AddFile(f->img.root, "gamma.bin", 2, true, 3);
    f->sub = f->img.AddDir(f->img.root, "folder");
    f->img.AddFile(f->sub, "inner with a long name of thirty-one.txt", 1, false, 4);
    return f->img.Save();
}

struct CheckRun {
    Result result = 0;
    VOZD::CHKDSK_INFO info{};
    std::vector<std::string> messages;
    // Matches a part of a message, so expectations can stop before cluster numbers that depend on
    // the layout.
    bool Said(const std::string& text) const {
        for (const std::string& m : messages)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string All() const {
        std::string s;
        for (const std::string& m : messages)
            s += m + "\n";
        return s;
    }
};

// Runs the checker in this process, where result, counters and messages can be inspected. `bits`
// goes unchanged into the checker's option word, apart from `fix`.
CheckRun Check(const std::string& image, bool fix, uint64_t mask = VOZD::kFsExFat,
               uint64_t bits = 0) {
    testing_services::EngineServices svc{false};
    FixedTime clock;
    // The device is opened the same way for checks and repairs, so an unchanged hash after a check
    // shows that the checker held back its writes, not that the device refused them.
    testing_dev::FileDevice device(image, false);
    testing_dev::MessageSink sink;
    VOZD::OptCheck options{};
    options.fix = fix ? 1 : 0;
    options.options = bits;
    CheckRun run;
    run.result = VOZD::CheckFs(mask, svc.mm, svc.strings, &device, &clock, &sink, nullptr, &options,
                               "x", &run.info);
    run.messages = sink.messages;
    return run;
}

// Runs the command line tool and returns its exit status. Error output is merged into `out`, so a
// failed expectation can print it.
int Vozdfs(const std::string& args, std::string* out = nullptr) {
    std::string text;
    const int status = Sh(Quote(VOZDFS_PATH) + " " + args + " 2>&1", &text);
    if (out != nullptr)
        *out = text;
    return status;
}

// fsck.exfat -n's verdict: 0 clean, 4 errors.
int FsckVerdict(const std::string& image) {
    std::string out;
    return FsckClean(image, &out) ? 0 : 4;
}

TEST(ExFatCheck, CleanVolumesAgreeWithFsck) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    // Small, medium and large clusters; the second also has a label, whose message is tested
    // further down. Each pass makes the image anew under the same name.
    for (const char* options : {"-c 4K", "-c 32K -L DATA", "-c 512"}) {
        SCOPED_TRACE(options);
        Fixture f;
        ASSERT_TRUE(MakeFixture(tmp, "clean.img", &f, options));
        std::string out;
        ASSERT_TRUE(FsckClean(f.img.path, &out)) << out;
        const std::string before = Sha256Of(f.img.path);
        const CheckRun run = Check(f.img.path, false);
        EXPECT_EQ(run.result, api::kOk) << run.All();
        EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckClean) << run.All();
        EXPECT_EQ(VOZD::CheckExitStatus(run.result, run.info), VOZD::kCheckExitClean);
        // Expected totals of MakeFixture's tree: the root counts as a directory, and the file
        // bytes scale with the cluster size because the files fill whole clusters.
        EXPECT_EQ(uint64_t(run.info.Files), 4u);
        EXPECT_EQ(uint64_t(run.info.Directories), 2u);
        EXPECT_EQ(uint64_t(run.info.FileBytes), uint64_t(9) * f.img.cs);
        EXPECT_EQ(uint64_t(run.info.BytesPerCluster), f.img.cs);
        EXPECT_EQ(uint64_t(run.info.TotalClusters), f.img.count);
        EXPECT_EQ(std::to_string(uint64_t(run.info.FreeClusters)),
                  DumpField(f.img.path, "Free Clusters"));
        EXPECT_TRUE(run.Said("Type of the filesystem is exFAT.")) << run.All();
        EXPECT_TRUE(run.Said("File and folder verification is complete.")) << run.All();
        if (std::string(options).find("-L") != std::string::npos) {
            EXPECT_TRUE(run.Said("Volume label is \"DATA\".")) << run.All();
        }
        EXPECT_EQ(Sha256Of(f.img.path), before);
        EXPECT_EQ(Vozdfs("check " + Quote(f.img.path), &out), 0) << out;
    }
}

// A tree written by our own driver: the check agrees with fsck.exfat.
TEST(ExFatCheck, TreeWrittenThroughVozdfsIsClean) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    const std::string image = MakeImage(tmp, "put.img", 32u << 20, "-c 4K");
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(Sh("mkdir -p " + Quote(tmp / "src/sub/deeper")), 0);
    ASSERT_TRUE(WriteFile(tmp / "src/big.bin", Pattern(300000, 1)));
    ASSERT_TRUE(WriteFile(tmp / "src/sub/small.txt", Pattern(10, 2)));
    ASSERT_TRUE(
        WriteFile(tmp / "src/sub/deeper/a name of more than fifteen units", Pattern(9000, 3)));
    std::string out;
    ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(tmp / "src") + " /", &out), 0) << out;
    ASSERT_TRUE(FsckClean(image, &out)) << out;
    const CheckRun run = Check(image, false);
    EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckClean) << run.All();
    EXPECT_EQ(uint64_t(run.info.Files), 3u);
    // The root, sub and deeper: the content of src goes straight into the root, without a folder
    // for src itself.
    EXPECT_EQ(uint64_t(run.info.Directories), 3u);
    // 300000 + 10 + 9000: the real sizes, not rounded up to clusters.
    EXPECT_EQ(uint64_t(run.info.FileBytes), 309010u);
}

// One kind of damage and what it must lead to. `plant` edits the image in memory and the test
// saves it afterwards; `message` is a part of the text expected from check mode.
struct Damage {
    const char* name;
    std::function<void(Fixture&)> plant;
    const char* message;
    bool lostChain;  // found.000/file0000.chk after the repair
    // fsck.exfat -n sees it too (it checks neither folded duplicates nor
    // bitmap bits that nothing owns).
    bool fsckSees;
};

// The numbers in the messages follow from the 4 KiB fixture. Beta's second cluster is the shared
// one, hence index 0x1; alpha's loop closes after three clusters, hence 3 * 4096 = 0x3000; 8192
// bytes are 0x2000; and a short-named folder is a set of 3 entries. Byte 200 lies in the boot
// code, so that damage breaks the checksum but leaves the geometry fields readable.
const Damage kDamages[] = {
    {"bad main boot checksum", [](Fixture& f) { f.img.d[200] ^= 0x5A; },
     "Updating primary boot from backup boot.", false, true},
    {"cross-linked files",
     [](Fixture& f) {
         // beta's second link goes into alpha's last cluster; beta's own tail
         // is left with no owner.
         *f.img.Fat(f.b[0]) = f.a[2];
     },
     "Cross link detected at cluster 0x1[0x", true, true},
    {"looping chain", [](Fixture& f) { *f.img.Fat(f.a[2]) = f.a[0]; },
     "points to previous. Truncate at 0x3000.", false, true},
    {"case-duplicate names",
     [](Fixture& f) {
         // The two names differ byte for byte but are equal once case is folded, which exFAT does
         // not allow in one directory. The later one is expected to get a new name.
         f.img.AddFile(f.img.root, "A", 1, false, 7);
         f.img.AddFile(f.img.root, "a", 1, false, 8);
     },
     "Renamed to \"a1\"", false, false},
    {"ownerless bitmap bit", [](Fixture& f) { f.img.SetUsed(f.img.count, true); },
     "Free cluster 0x", true, false},
    {"file with FirstCluster 0 and a size",
     [](Fixture& f) { f.img.AddSet(f.img.root, "empty.bin", 0x20, 0, 8192, false); },
     "Truncate stream size 0x2000 at 0x0.", false, true},
    {"folder with FirstCluster 0",
     [](Fixture& f) { f.img.AddSet(f.img.root, "nodir", 0x10, 0, 4096, false); },
     "Reset 3 entries at off", false, true},
    {"bad set checksum",
     [](Fixture& f) {
         f.img.Entry(f.img.root, 0)->EntryType += 0;  // keeps the layout
         for (uint32_t i = 0; i < f.img.cs / 32; ++i) {
             VOZD::exFatDirEntry* e = f.img.Entry(f.img.root, i);
             if (e->EntryType == VOZD::kExFatEntryFile) {
                 // The first file set in the root is alpha's. Only the stored checksum changes,
                 // yet the set can no longer be relied on, so the repair is expected to drop it
                 // and recover alpha's clusters as a lost chain.
                 e->file.SetChecksum ^= 0x1234;
                 break;
             }
         }
     },
     "Entry type 85. Checksum failed.", true, true},
    {"no bitmap entry",
     [](Fixture& f) {
         for (uint32_t i = 0; i < f.img.cs / 32; ++i)
             if (f.img.Entry(f.img.root, i)->EntryType == VOZD::kExFatEntryBitmap) {
                 // Clearing the high bit makes the entry unused while its fields and the bitmap's
                 // clusters stay in place. The repair has to end with a bitmap entry again.
                 f.img.Entry(f.img.root, i)->EntryType &= 0x7F;
                 break;
             }
     },
     "0 bitmap entries found instead of 1.", false, true},
    {"lost cluster chain", [](Fixture& f) { f.img.Alloc(3, false); }, "marked as used.", true,
     false},
};

// fls -r -p lists the path.
bool Lists(const std::string& image, const std::string& path) {
    // Uses a reader independent of the checker. The exit status is ignored: if fls fails, the path
    // is simply not in its output.
    std::string out;
    Sh("fls -r -p " + Quote(image) + " 2>&1", &out);
    return out.find(path) != std::string::npos;
}

TEST(ExFatCheck, CraftedDamageIsFoundAndRepaired) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls");
    TempDir tmp;
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        Fixture f;
        ASSERT_TRUE(MakeFixture(tmp, "damaged.img", &f));
        // The hash is taken after the damage is saved, so it stands for the damaged image that
        // check mode must leave alone.
        damage.plant(f);
        ASSERT_TRUE(f.img.Save());
        const std::string before = Sha256Of(f.img.path);

        // Check mode: the finding, the verdict of fsck.exfat -n, nothing written.
        const CheckRun run = Check(f.img.path, false);
        EXPECT_TRUE(run.Said(damage.message)) << run.All();
        EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckErrorsLeft) << run.All();
        EXPECT_EQ(VOZD::CheckExitStatus(run.result, run.info), VOZD::kCheckExitErrorsLeft);
        if (damage.fsckSees) {
            EXPECT_EQ(FsckVerdict(f.img.path), VOZD::kCheckExitErrorsLeft);
        }
        EXPECT_EQ(Sha256Of(f.img.path), before);
        std::string out;
        // The tool's exit status tells the outcomes apart: 0 for clean, 1 for repaired, 4 for
        // errors left.
        EXPECT_EQ(Vozdfs("check " + Quote(f.img.path), &out), 4) << out;
        EXPECT_EQ(Sha256Of(f.img.path), before);

        // Repair through vozdfs, then through CheckFs on a second copy.
        const std::string copy = tmp / "copy.img";
        // The copy has to be made before the first repair, or the second one would have nothing to
        // do.
        ASSERT_EQ(Sh("cp " + Quote(f.img.path) + " " + Quote(copy)), 0);
        EXPECT_EQ(Vozdfs("check " + Quote(f.img.path) + " --fix", &out), 1) << out;
        const CheckRun fixed = Check(copy, true);
        EXPECT_EQ(fixed.result, api::kOk) << fixed.All();
        EXPECT_EQ(uint64_t(fixed.info.Status), VOZD::kCheckRepaired) << fixed.All();
        for (const std::string& image : {f.img.path, copy}) {
            EXPECT_TRUE(FsckClean(image, &out)) << out;
            // Compared in both directions: a recovered file has to appear where clusters lost
            // their owner, and must not appear for the other kinds of damage.
            EXPECT_EQ(Lists(image, "found.000/file0000.chk"), damage.lostChain);
            const CheckRun again = Check(image, false);
            EXPECT_EQ(uint64_t(again.info.Status), VOZD::kCheckClean) << again.All();
            EXPECT_EQ(VOZD::CheckExitStatus(again.result, again.info), VOZD::kCheckExitClean);
        }
    }
}

TEST(ExFatCheck, BothBootRegionsBadIsNotExFat) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(MakeFixture(tmp, "boot.img", &f));
    f.img.d[200] ^= 1;
    // The backup boot region starts at sector 12, so this is the same byte of its boot sector: 12
    // * 512 + 200 = 6344. With one region intact the checker would restore the other, as the first
    // entry of kDamages expects.
    f.img.d[12 * 512 + 200] ^= 1;
    ASSERT_TRUE(f.img.Save());
    testing_services::EngineServices svc{false};
    FixedTime clock;
    testing_dev::FileDevice device(f.img.path, false);
    testing_dev::MessageSink sink;
    VOZD::CHKDSK_INFO info{};
    EXPECT_EQ(
        VOZD::CheckExFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, nullptr, &info),
        api::kErrNotRecognised);
    ASSERT_FALSE(sink.messages.empty());
    EXPECT_EQ(sink.messages.back(), "This is not an exFAT volume.");
    // A missing device is a wrong argument, which has its own result, distinct from a volume that
    // is not recognised.
    EXPECT_EQ(
        VOZD::CheckExFat(svc.mm, nullptr, svc.strings, &clock, &sink, nullptr, nullptr, &info),
        api::kErrInvalid);
}

TEST(ExFatCheck, LostClustersWithoutRecoveryEndFree) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls");
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(MakeFixture(tmp, "lost.img", &f));
    f.img.Alloc(2, false);
    ASSERT_TRUE(f.img.Save());
    // With option 2 the lost clusters are given back to the free space: the volume counts as
    // repaired, but no recovery is announced and no found.000 appears.
    const CheckRun run = Check(f.img.path, true, VOZD::kFsExFat, 2);
    EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckRepaired) << run.All();
    EXPECT_FALSE(run.Said("Recovering lost files.")) << run.All();
    std::string out;
    EXPECT_TRUE(FsckClean(f.img.path, &out)) << out;
    EXPECT_FALSE(Lists(f.img.path, "found.000"));
}

TEST(ExFatCheck, DirtyCleanVolumeIsClearedWithOptionFour) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(MakeFixture(tmp, "dirty.img", &f));
    // Byte 106 is the low byte of the volume flags. The boot checksum leaves the flags out, so
    // setting the dirty bit does not break the boot region as well.
    f.img.d[106] |= VOZD::kExFatVolumeDirty;
    ASSERT_TRUE(f.img.Save());
    const CheckRun plain = Check(f.img.path, false);
    EXPECT_TRUE(plain.Said("Volume is marked as dirty.")) << plain.All();
    // A plain check reports the dirty mark but must leave it on the disk.
    EXPECT_EQ(uint8_t(ReadFile(f.img.path)[106]) & VOZD::kExFatVolumeDirty,
              VOZD::kExFatVolumeDirty);
    // `fix` stays off here: option 4 alone lets the checker clear the mark, once it has found the
    // volume clean.
    const CheckRun run = Check(f.img.path, false, VOZD::kFsExFat, 4);
    EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckClean) << run.All();
    EXPECT_EQ(uint8_t(ReadFile(f.img.path)[106]) & VOZD::kExFatVolumeDirty, 0);
    std::string out;
    EXPECT_TRUE(FsckClean(f.img.path, &out)) << out;
}

TEST(ExFatCheck, FatAndExFatMaskReachesThisChecker) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(MakeFixture(tmp, "mask.img", &f));
    *f.img.Fat(f.a[2]) = f.a[0];
    ASSERT_TRUE(f.img.Save());
    // The FAT checkers alone do not recognise the volume.
    const CheckRun fat = Check(f.img.path, false, VOZD::kFsFat16 | VOZD::kFsFat32);
    EXPECT_EQ(fat.result, api::kErrNotRecognised);
    const CheckRun run =
        Check(f.img.path, true, VOZD::kFsFat16 | VOZD::kFsFat32 | VOZD::kFsExFat | VOZD::kFsFat12);
    EXPECT_EQ(run.result, api::kOk) << run.All();
    EXPECT_TRUE(run.Said("Type of the filesystem is exFAT.")) << run.All();
    EXPECT_TRUE(run.Said("points to previous.")) << run.All();
    EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckRepaired);
}

TEST(ExFatCheck, DirectoryCyclesAndDepthEndTheWalk) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    {
        // A folder whose child is the folder itself, and one that is the root.
        Fixture f;
        ASSERT_TRUE(MakeFixture(tmp, "cycle.img", &f));
        // Both entries claim a cluster that already has an owner, the folder itself and the root.
        // The conflict is at their first cluster, hence index 0 in the message. A walk that
        // followed them would never end.
        f.img.AddSet(f.sub, "self", VOZD::kExFatAttrDirectory, f.sub, f.img.cs, false);
        f.img.AddSet(f.sub, "up", VOZD::kExFatAttrDirectory, f.img.root, f.img.cs, false);
        ASSERT_TRUE(f.img.Save());
        const CheckRun run = Check(f.img.path, false);
        EXPECT_TRUE(run.Said("Cross link detected at cluster 0[0x")) << run.All();
        // The expected status comes from fsck.exfat itself, so the two tools have to agree on this
        // image.
        EXPECT_EQ(VOZD::CheckExitStatus(run.result, run.info), FsckVerdict(f.img.path));
        const CheckRun fixed = Check(f.img.path, true);
        EXPECT_TRUE(fixed.Said("Reset 3 entries at off")) << fixed.All();
        EXPECT_EQ(uint64_t(fixed.info.Status), VOZD::kCheckRepaired) << fixed.All();
        std::string out;
        EXPECT_TRUE(FsckClean(f.img.path, &out)) << out;
        EXPECT_EQ(uint64_t(Check(f.img.path, false).info.Status), VOZD::kCheckClean);
    }
    {
        // Folders nested past the walk's depth limit: reported, nothing freed.
        const std::string image = MakeImage(tmp, "deep.img", 64u << 20, "-c 4K");
        RawImage img;
        ASSERT_TRUE(img.Load(image));
        uint32_t dir = img.root;
        // Each level takes one cluster, and two levels more than the limit make sure the walk
        // meets a folder it will not enter.
        for (uint32_t i = 0; i < VOZD::CCheckExFat::kMaxDepth + 2; ++i)
            dir = img.AddDir(dir, "d");
        ASSERT_TRUE(img.Save());
        const std::string before = Sha256Of(image);
        // Run with `fix` on, and still nothing may be written. Clusters below the limit have
        // owners the walk never saw, so a bitmap rebuilt from it would give away space in use.
        const CheckRun run = Check(image, true);
        EXPECT_EQ(run.result, api::kErrInconsistent) << run.All();
        EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckErrorsLeft);
        EXPECT_TRUE(run.Said("is nested too deeply.")) << run.All();
        EXPECT_EQ(Sha256Of(image), before);
    }
}

// A vendor allocation entry (type 0xE1) in a file set owns its clusters: a
// clean volume stays clean, nothing is recovered twice, a shared cluster is cut.
TEST(ExFatCheck, VendorAllocationsOwnTheirClusters) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "own");
        Fixture f;
        ASSERT_TRUE(MakeFixture(tmp, "vendor.img", &f));
        const std::vector<uint32_t> data = f.img.AddFile(f.img.root, "vendor.bin", 1, false, 9);
        uint32_t at = 0;
        // Finds the set by the first cluster in its stream entry. The loop has no end of its own
        // and relies on AddFile having just put the set into the root's first cluster.
        while (!(f.img.Entry(f.img.root, at)->EntryType == VOZD::kExFatEntryFile &&
                 f.img.Entry(f.img.root, at + 1)->stream.FirstCluster == data[0]))
            ++at;
        const std::vector<uint32_t> extra = f.img.Alloc(2, false);
        if (shared)
            *f.img.Fat(extra[0]) = f.a[2];
        VOZD::exFatDirEntry* set = f.img.Entry(f.img.root, at);
        // The slot right behind the set's last secondary, set + 3 for this short name. It is free
        // because vendor.bin was the last set added to the root.
        VOZD::exFatDirEntry* vendor = set + 1 + set[0].file.SecondaryCount;
        std::memset(vendor, 0, 32);
        vendor->EntryType = 0xE1;
        uint8_t* raw = reinterpret_cast<uint8_t*>(vendor);
        // Flags at byte 1, first cluster at 20 and length at 24, the same places as in a stream
        // entry. NoFatChain is not set, so the clusters are found through the FAT, where the
        // shared case has bent the link.
        raw[1] = VOZD::kExFatAllocationPossible;
        std::memcpy(raw + 20, &extra[0], 4);
        const uint64_t length = uint64_t(2) * f.img.cs;
        std::memcpy(raw + 24, &length, 8);
        // The count must grow before Reseal, which then covers 4 entries, 128 bytes. Otherwise the
        // new entry would lie outside the set.
        ++set[0].file.SecondaryCount;
        f.img.Reseal(f.img.root, at);
        ASSERT_TRUE(f.img.Save());
        const CheckRun run = Check(f.img.path, true);
        EXPECT_EQ(run.result, api::kOk) << run.All();
        EXPECT_FALSE(run.Said("Used cluster")) << run.All();
        if (!shared) {
            EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckClean) << run.All();
            EXPECT_FALSE(run.Said("Recovering lost files.")) << run.All();
        } else {
            EXPECT_TRUE(run.Said("Cross link detected at cluster 0x1[0x")) << run.All();
            EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckRepaired) << run.All();
        }
        const CheckRun again = Check(f.img.path, false);
        EXPECT_EQ(uint64_t(again.info.Status), VOZD::kCheckClean) << again.All();
    }
}

// A benign primary entry whose contiguous run meets a file's clusters: the
// run is copied in a second pass, the file keeps its own.
TEST(ExFatCheck, BenignCrossLinkIsResolvedByCopying) {
    ORV_REQUIRE_TOOL("mkfs.exfat");
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(MakeFixture(tmp, "benign.img", &f));
    uint32_t at = 0;
    while ((f.img.Entry(f.img.root, at)->EntryType & 0x80) != 0)
        ++at;
    uint8_t* raw = reinterpret_cast<uint8_t*>(f.img.Entry(f.img.root, at));
    std::memset(raw, 0, 32);
    // In use, benign and primary by its type bits: a reader that does not know the type may ignore
    // the entry, yet its clusters are still allocated.
    raw[0] = 0xA5;
    raw[4] = VOZD::kExFatAllocationPossible | VOZD::kExFatNoFatChain;
    // Gamma is the contiguous file of the fixture, so its two clusters can be claimed as one run
    // without a FAT chain.
    std::memcpy(raw + 20, &f.c[0], 4);
    const uint64_t length = uint64_t(2) * f.img.cs;
    std::memcpy(raw + 24, &length, 8);
    // Reseal works here too: byte 1, the secondary count, is 0 after the memset, so the checksum
    // covers just this entry, and it is stored at the same place as in a file entry.
    f.img.Reseal(f.img.root, at);
    ASSERT_TRUE(f.img.Save());
    // Gamma's content from before the repair, two clusters or 8192 bytes, to be compared with what
    // the disk holds afterwards.
    const std::string gamma(reinterpret_cast<const char*>(f.img.Cluster(f.c[0])), 2 * f.img.cs);
    const CheckRun run = Check(f.img.path, true);
    EXPECT_EQ(run.result, api::kOk) << run.All();
    EXPECT_TRUE(run.Said("is cross linked.")) << run.All();
    EXPECT_TRUE(run.Said("Cross link resolved by copying.")) << run.All();
    EXPECT_EQ(uint64_t(run.info.Status), VOZD::kCheckRepaired);
    const CheckRun again = Check(f.img.path, false);
    EXPECT_EQ(uint64_t(again.info.Status), VOZD::kCheckClean) << again.All();
    // Loaded anew because the repair changed the disk and f.img still holds the old state.
    RawImage after;
    ASSERT_TRUE(after.Load(f.img.path));
    uint32_t copy = 0;
    std::memcpy(&copy, reinterpret_cast<uint8_t*>(after.Entry(after.root, at)) + 20, 4);
    // The benign entry has moved to another cluster, while gamma's clusters keep their bytes and
    // the new place starts with the same data.
    EXPECT_NE(copy, f.c[0]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.Cluster(f.c[0])), 2 * after.cs),
              gamma);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.Cluster(copy)), after.cs),
              gamma.substr(0, after.cs));
}

// Random bytes over the FAT and the directories: the check never fails
// hard, a repair leaves a volume that a second check finds clean.
TEST(ExFatCheck, ScrambledMetadataIsRepairedToClean) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    Fixture base;
    ASSERT_TRUE(MakeFixture(tmp, "base.img", &base));
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Each seed starts from its own copy of the sound image, so damage does not add up and a
        // failing seed can be run alone.
        RawImage img = base.img;
        img.path = tmp / "scrambled.img";
        // A fixed generator instead of a random source: the same seed plants the same damage in
        // each run. The low 8 bits are dropped because they repeat quickly in a generator of this
        // kind.
        uint32_t x = seed * 2654435761u;
        auto next = [&]() {
            x = x * 1103515245u + 12345u;
            return x >> 8;
        };
        // The root, the folder and the FAT entries of the files.
        const uint32_t targets[] = {img.root, base.sub};
        // Twelve bytes go into the first 512 bytes of the root or the folder, that is into their
        // first 16 entries, where the sets are.
        for (uint32_t k = 0; k < 12; ++k) {
            const uint32_t dir = targets[next() % 2];
            img.Cluster(dir)[next() % 512] = uint8_t(next());
        }
        // Three FAT entries among clusters 2 to 25 get an end mark or a number from 0 to 39. That
        // can cut chains, join or loop them, or leave the free mark 0 or the invalid number 1 in
        // the middle.
        for (uint32_t k = 0; k < 3; ++k)
            *img.Fat(2 + next() % 24) = next() % 3 == 0 ? 0xFFFFFFFF : next() % 40;
        ASSERT_TRUE(img.Save());
        const CheckRun look = Check(img.path, false);
        EXPECT_TRUE(look.result == api::kOk || look.result == api::kErrInconsistent ||
                    look.result == api::kErrNotRecognised)
            << look.All();
        const CheckRun fixed = Check(img.path, true);
        // If the damage makes the volume unrecognisable there is no repair to judge, so the seed
        // ends here.
        if (fixed.result == api::kErrNotRecognised)
            continue;
        EXPECT_EQ(fixed.result, api::kOk) << fixed.All();
        const CheckRun again = Check(img.path, false);
        EXPECT_EQ(uint64_t(again.info.Status), VOZD::kCheckClean) << fixed.All() << again.All();
        std::string out;
        EXPECT_TRUE(FsckClean(img.path, &out)) << fixed.All() << out;
    }
}

// A break after each sampled write of the repair, then a full repair.
TEST(ExFatCheck, RepairCutAtAnyWriteIsRepairedAgain) {
    ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat");
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(MakeFixture(tmp, "base.img", &f));
    *f.img.Fat(f.b[0]) = f.a[2];  // a cross link and a lost tail
    f.img.d[200] ^= 0x5A;         // and a broken main boot region
    // Case duplicates in the folder, a lost chain and an ownerless bit.
    f.img.AddFile(f.sub, "Twin", 1, false, 5);
    f.img.AddFile(f.sub, "TWIN", 1, false, 6);
    f.img.Alloc(2, false);
    // Cluster `count` is the last but one of the heap, far from the files, so its bit stays a
    // separate finding from the lost chain.
    f.img.SetUsed(f.img.count, true);
    ASSERT_TRUE(f.img.Save());
    const std::string image = tmp / "cut.img";
    bool completed = false;
    // Cuts after each write from 1 to 40 and then at 45, 50, 55 and 60, until a run gets through
    // without being cut.
    for (int n = 1; n <= 60 && !completed; n += n < 40 ? 1 : 5) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        // Starts from the damaged original each time, not from the image that the previous round
        // repaired.
        ASSERT_EQ(Sh("cp " + Quote(f.img.path) + " " + Quote(image)), 0);
        std::string out;
        const int status =
            Vozdfs("check --cut-after " + std::to_string(n) + " " + Quote(image) + " --fix", &out);
        // Status 99 means the run was cut. Another status means the repair had fewer writes than
        // the cut asked for and finished, so it must report a repaired volume.
        if (status != 99) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_GT(n, 4);  // the repair writes in several steps
            completed = true;
        }
        const int again = Vozdfs("check " + Quote(image) + " --fix", &out);
        // 0 when the first run had already finished the work, 1 when this one had to complete it.
        // In both cases the volume must end up clean.
        EXPECT_TRUE(again == 0 || again == 1) << out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
        EXPECT_EQ(Vozdfs("check " + Quote(image), &out), 0) << out;
    }
    // Without this the test could pass with each run cut short. If a change makes the repair write
    // more than 60 times, the loop's limit has to grow too.
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace exfat_test
