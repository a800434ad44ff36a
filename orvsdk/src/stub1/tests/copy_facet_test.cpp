// Layout documents of a disk copy: what the save writes (checked by
// xmllint), what the loader accepts and refuses, and the layout test with
// its log "frm_cdt.log". Every document is made by the save from facets
// built here, or is an edited copy of one.
#include "stub1/copy/copy_facet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "fdisk/fdisk.h"
#include "platform/testing/tools.h"
#include "runtime/services.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/testing/log_harness.h"

namespace {

using fdisk::DISK_PARTITIONING_ENTRY;
using fdisk::DISK_PARTITIONING_FACET;
using Options = DISK_PARTITIONING_CALCULATE_OPTIONS;

// What CopyDisk_TestCopy answers when the target facet stored in a document differs from the plan
// worked out anew from the same document's source and options.
constexpr uint32_t kFacetsDiffer = 0x11124;

// One deleter serves the records the loader hands out and those this test takes from calloc and
// malloc, so CopyDisk_FreeFacetRecord has to pair with the C allocator. A record that belongs to
// the memory manager must not be put under it; Plan copies such a record first.
struct FreeRecord {
    void operator()(void* p) const { CopyDisk_FreeFacetRecord(p); }
};
using FacetPtr = std::unique_ptr<DISK_PARTITIONING_FACET, FreeRecord>;
using OptionsPtr = std::unique_ptr<Options, FreeRecord>;

// The entries trail the record, so the size depends on the count. A count of 0 still gets room for
// one entry, though PartitionsNumber stays 0. The zeroed memory matters: bExtendedPresents and
// every field a test leaves alone read as 0.
FacetPtr NewFacet(uint32_t count) {
    auto* f = static_cast<DISK_PARTITIONING_FACET*>(
        std::calloc(1, fdisk::DiskPartitioningFacetSize(count == 0 ? 1 : count)));
    f->PartitionsNumber = count;
    return FacetPtr(f);
}

// Cylinders is rounded down, so it need not account for every sector: 4194304 / 16065 gives 261,
// with 1339 sectors left over. Reserved stays 0.
fdisk::_GEOMETRY Geometry(uint64_t totalSectors) {
    fdisk::_GEOMETRY g{};
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    g.TotalSectors = totalSectors;
    g.Cylinders = totalSectors / (255 * 63);
    return g;
}

// An fsType of 0 makes an unformatted entry: not formatted, not resizable, cluster size 0. Any
// other value gives 4096-byte clusters. The size bounds are derived, a quarter of the size and
// eight times it, which leaves a planner room to shrink or grow the partition.
DISK_PARTITIONING_ENTRY Entry(uint64_t start, uint64_t size, uint32_t fsType, uint64_t tag) {
    DISK_PARTITIONING_ENTRY e{};
    e.Start = start;
    e.Size = size;
    e.MinSize = size / 4;
    e.MaxSize = size * 8;
    e.bPrimary = 1;
    e.bFormatted = fsType != 0 ? 1 : 0;
    e.bResizable = fsType != 0 ? 1 : 0;
    e.FsType = fsType;
    e.ClusterSize = fsType != 0 ? 4096 : 0;
    // The tag is stored low byte first whatever the host's byte order: 0x1122334455667788 puts
    // 0x88 in Tag[0] and 0x11 in Tag[7].
    for (int i = 0; i < 8; ++i) {
        e.Tag[i] = uint8_t(tag >> (8 * i));
    }
    return e;
}

// Edits a copy, so the base document can serve many cases. A pattern that isn't found is recorded
// as a failure and the text comes back unchanged; without that check a case could load an unedited
// document and prove nothing. Searching from `after` lets a caller reach the target facet, whose
// elements have the same names as the source's.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to,
                         size_t after = 0) {
    const size_t at = text.find(from, after);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The document with its options element renamed away.
std::string WithoutOptions(const std::string& text) {
    // Both tags are renamed, not cut out, so the document stays well formed and a refusal can only
    // come from the missing element.
    return ReplaceFirst(ReplaceFirst(text, "<CopyDiskOptions>", "<Spare>"), "</CopyDiskOptions>",
                        "</Spare>");
}

// Each test starts from a source facet, the options and the plan the real planner makes of them.
// Saved together they form a document whose target facet is right by construction, and a test then
// spoils one thing at a time.
class CopyFacet : public LogHarness {
protected:
    // The write switch is static and outlives the test, so its old value is kept for TearDown. It
    // has to be on here, since with it off CopyDisk_SaveFacet answers 0 and leaves no file to
    // read.
    void SetUp() override {
        LogHarness::SetUp();
        BringUp();
        m_savedWrite = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 1;
        // Four partitions of a 2 GiB disk: NTFS, FAT32, ext4 and one
        // unformatted, planned proportionally onto a 4 GiB disk.
        m_source = NewFacet(4);
        m_source->Geometry = Geometry(4194304);
        // One cylinder is 16065 sectors. The partitions follow each other without gaps at
        // cylinders 1, 41, 71 and 121, and the last ends before cylinder 141 of the disk's 261.
        const uint64_t cyl = 255 * 63;
        m_source->Partitions[0] = Entry(cyl, 40 * cyl, 2, 0x1122334455667788ull);
        m_source->Partitions[1] = Entry(41 * cyl, 30 * cyl, 8, 2);
        m_source->Partitions[2] = Entry(71 * cyl, 50 * cyl, 64, 3);
        m_source->Partitions[3] = Entry(121 * cyl, 20 * cyl, 0, 4);
        // Zeroed memory leaves newStart, newSize and AutoConvertToFat32 at 0. It also clears any
        // padding, which the byte comparison of saved and loaded options relies on.
        m_options.reset(static_cast<Options*>(std::calloc(1, sizeof(Options))));
        m_options->ResizeProportionaly = 1;
        m_options->AlignPartitions = 1;
        m_options->Geometry = Geometry(8388608);
        // The usable range is given in sectors with both ends included: 63 to 8388573 on a disk
        // whose last sector is 8388607.
        m_options->dstFirstUsableSector = 63;
        m_options->dstLastUsableSector = 8388607 - 34;
        // This must come after the source and options are complete, because the result is what the
        // documents carry as their target facet. A test that changes m_source or m_options later
        // keeps this older plan unless it makes a new one.
        m_calculated = Plan(m_source.get(), *m_options);
        ASSERT_NE(m_calculated, nullptr);
    }
    // This runs even when SetUp stopped at its assertion, so the write switch is put back in
    // either case. m_source and m_options are freed later, with the fixture object.
    void TearDown() override {
        CBaseObj::m_writeEnable = m_savedWrite;
        m_calculated.reset();
        LogHarness::TearDown();
    }

    // The planner's answer for a source, copied out of its memory manager.
    static FacetPtr Plan(DISK_PARTITIONING_FACET* source, const Options& o) {
        auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
        auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
        DISK_PARTITIONING_FACET* out = nullptr;
        const api::Result r = CopyDisk_CalculatePartitioning(
            mm, log, source, o.ResizeProportionaly != 0, o.AutoConvertToFat32 != 0,
            o.AlignPartitions != 0, o.newStart, o.newSize, &o.Geometry, o.dstFirstUsableSector,
            o.dstLastUsableSector, &out);
        // A fatal assertion can't be used in a function that returns a value, so the failure is
        // recorded here and a null result is passed on for SetUp to stop at.
        EXPECT_EQ(r, api::kOk);
        if (out == nullptr) {
            return nullptr;
        }
        // The same minimum of one entry as in NewFacet, so that a plan without partitions still
        // has a full-sized record.
        const size_t bytes = fdisk::DiskPartitioningFacetSize(std::max(1u, out->PartitionsNumber));
        FacetPtr copy(static_cast<DISK_PARTITIONING_FACET*>(std::malloc(bytes)));
        // The copy moves the plan into malloc memory, where FreeRecord may release it. The
        // original goes back to the manager that gave it out, so neither allocator ever frees the
        // other's block.
        std::memcpy(copy.get(), out, bytes);
        mm->Free(out);
        return copy;
    }

    // Saves the fixture's current three records and returns the text. The file stays in the test
    // directory under the given name for tests that need its path, and a second save under the
    // same name replaces it.
    std::string Save(const std::string& name) {
        const std::string path = m_dir / name;
        EXPECT_EQ(m_computer.CopyDisk_SaveFacet(path.c_str(), nullptr, m_source.get(),
                                                m_calculated.get(), m_options.get()),
                  0u);
        return plat::testing::ReadFile(path);
    }

    std::string Put(const std::string& name, const std::string& text) {
        const std::string path = m_dir / name;
        EXPECT_TRUE(plat::testing::WriteFile(path, text));
        return path;
    }

    // Wraps the raw output pointers. They start as null, so an output the loader leaves alone
    // reads as null afterwards and not as junk.
    uint32_t Load(const std::string& path, FacetPtr* source, FacetPtr* target,
                  OptionsPtr* options) {
        DISK_PARTITIONING_FACET* s = nullptr;
        DISK_PARTITIONING_FACET* t = nullptr;
        Options* o = nullptr;
        const uint32_t r = m_computer.CopyDisk_LoadFacet(path.c_str(), nullptr, &s, &t, &o);
        // Ownership is taken whatever the result, since a failed load can still hand out facets.
        // The reset also frees what an earlier load left in the same pointers, so a test may reuse
        // them.
        source->reset(s);
        target->reset(t);
        options->reset(o);
        return r;
    }

    // For cases that need only the result code. Every call overwrites edited.xml, and whatever was
    // loaded is freed on return.
    uint32_t LoadText(const std::string& text) {
        FacetPtr s, t;
        OptionsPtr o;
        return Load(Put("edited.xml", text), &s, &t, &o);
    }

    // Without a schema xmllint checks only that the document is well formed; its output is kept to
    // explain a failure.
    static void ExpectXmllintAccepts(const std::string& path) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShell("xmllint --noout " + plat::testing::Quote(path), &out), 0)
            << out;
    }

    // What the document carries of a facet: the planner's working fields
    // stay behind, and so does the further geometry word.
    static void ExpectSameCarried(const DISK_PARTITIONING_FACET& a,
                                  const DISK_PARTITIONING_FACET& b) {
        EXPECT_EQ(a.Geometry.TotalSectors, b.Geometry.TotalSectors);
        EXPECT_EQ(a.Geometry.Cylinders, b.Geometry.Cylinders);
        EXPECT_EQ(a.Geometry.TracksPerCylinder, b.Geometry.TracksPerCylinder);
        EXPECT_EQ(a.Geometry.SectorsPerTrack, b.Geometry.SectorsPerTrack);
        EXPECT_EQ(a.Geometry.BytesPerSector, b.Geometry.BytesPerSector);
        // Compared as truth values, because the flag need not come back with the same nonzero
        // number.
        EXPECT_EQ(a.bExtendedPresents != 0, b.bExtendedPresents != 0);
        // Without an extended partition the document has no element for its start and size, so
        // there is nothing to compare.
        if (a.bExtendedPresents != 0) {
            EXPECT_EQ(a.ExtendedStart, b.ExtendedStart);
            EXPECT_EQ(a.ExtendedSize, b.ExtendedSize);
        }
        // This one is fatal because the loop below indexes both records by a's count, and a
        // shorter b would be read past its end. It leaves only this helper; the calling test goes
        // on. FsType is not compared in the loop, so the tests check it themselves.
        ASSERT_EQ(a.PartitionsNumber, b.PartitionsNumber);
        for (uint32_t i = 0; i < a.PartitionsNumber; ++i) {
            const DISK_PARTITIONING_ENTRY& x = a.Partitions[i];
            const DISK_PARTITIONING_ENTRY& y = b.Partitions[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(x.Start, y.Start);
            EXPECT_EQ(x.Size, y.Size);
            EXPECT_EQ(x.MinSize, y.MinSize);
            EXPECT_EQ(x.MaxSize, y.MaxSize);
            EXPECT_EQ(x.bPrimary, y.bPrimary);
            EXPECT_EQ(x.bFreeSpace, y.bFreeSpace);
            EXPECT_EQ(x.bFormatted, y.bFormatted);
            EXPECT_EQ(x.bResizable, y.bResizable);
            EXPECT_EQ(x.ClusterSize, y.ClusterSize);
            EXPECT_EQ(std::memcmp(x.Tag, y.Tag, 8), 0);
        }
    }

    uint32_t m_savedWrite = 0;
    CComputer m_computer;
    FacetPtr m_source;
    FacetPtr m_calculated;
    OptionsPtr m_options;
};

TEST_F(CopyFacet, SavedDocumentPassesXmllintAndLoadsBack) {
    ORV_REQUIRE_TOOL("xmllint");
    const std::string text = Save("facet.xml");
    ExpectXmllintAccepts(m_dir / "facet.xml");
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyDiskTest>", 0), 0u);
    // The order of the three records, and the file-system names.
    const size_t src = text.find("<SourceDiskFacet>");
    const size_t opt = text.find("<CopyDiskOptions>");
    const size_t dst = text.find("<TargetDiskFacet>");
    // A missing element is found at npos, the largest value, so the two order checks also catch a
    // missing source or options element. A missing target would pass them, which is why dst gets a
    // check of its own.
    EXPECT_LT(src, opt);
    EXPECT_LT(opt, dst);
    EXPECT_NE(dst, std::string::npos);
    EXPECT_NE(text.find("<fsType>Ntfs</fsType>"), std::string::npos);
    EXPECT_NE(text.find("<fsType>Fat32</fsType>"), std::string::npos);
    EXPECT_NE(text.find("<fsType>Ext4fs</fsType>"), std::string::npos);
    EXPECT_NE(text.find("<tag>1122334455667788</tag>"), std::string::npos);
    // The first partition starts at 16065, which is 0x3ec1, padded to sixteen digits.
    EXPECT_NE(text.find("<fdiskStart>0x0000000000003ec1</fdiskStart>"), std::string::npos);
    EXPECT_NE(text.find("<PartitionsFacet partitionsNumber=\"4\">"), std::string::npos);
    // No extended partition: no element for it.
    EXPECT_EQ(text.find("ExtendedPartitionParams"), std::string::npos);
    // Four formatted entries in two facets less the unformatted two.
    size_t types = 0;
    // Stepping one past each match keeps find from returning the same one for ever. Three typed
    // entries in each of two facets make 6, so an unformatted entry must get no fsType element at
    // all.
    for (size_t at = 0; (at = text.find("<fsType>", at)) != std::string::npos; ++at) {
        ++types;
    }
    EXPECT_EQ(types, 6u);

    FacetPtr s, t;
    OptionsPtr o;
    ASSERT_EQ(Load(m_dir / "facet.xml", &s, &t, &o), 0u);
    ExpectSameCarried(*m_source, *s);
    ExpectSameCarried(*m_calculated, *t);
    // This compares the whole record, padding included, so it also fails if the loader leaves an
    // option or a gap unset.
    EXPECT_EQ(std::memcmp(o.get(), m_options.get(), sizeof(Options)), 0);
    // Types come back as the library's bits; the unformatted entry as 0/0.
    EXPECT_EQ(s->Partitions[0].FsType, 2u);
    EXPECT_EQ(s->Partitions[2].FsType, 64u);
    EXPECT_EQ(s->Partitions[3].FsType, 0u);
    EXPECT_EQ(s->Partitions[3].ClusterSize, 0u);
    EXPECT_EQ(s->bExtendedPresents, 0);
    EXPECT_EQ(s->Geometry.Reserved, 0u);
}

TEST_F(CopyFacet, ExtendedPartitionAndEveryNameRoundTrip) {
    ORV_REQUIRE_TOOL("xmllint");
    struct Case {
        uint32_t bit;
        const char* name;
        uint32_t readBack;
    };
    const Case cases[] = {
        {2, "Ntfs", 2},
        {4, "Fat16", 4},
        {8, "Fat32", 8},
        {16, "ExFat", 16},
        {32, "Hfs", 32},
        {64, "Ext4fs", 64},
        {128, "LSwap2", 128},
        {512, "Fat12", 512},
        {4096, "Refs3", 4096},
        {8192, "Xfs", 8192},
        {0x4000, "Refs", 0x4000},
        {0x8000, "Btrfs", 0x8000},
        {0x10000, "Apfs", 0x10000},
    };
    // There are thirteen rows, each with its own partition, so a single document covers every
    // name.
    const uint32_t n = uint32_t(std::size(cases));
    // Only the source is replaced. The saved target is still the plan for the four partitions of
    // SetUp, which doesn't matter here because saving and loading don't compare the two facets.
    m_source = NewFacet(n);
    m_source->Geometry = Geometry(4194304);
    m_source->bExtendedPresents = 1;
    m_source->ExtendedStart = 0x3f;
    m_source->ExtendedSize = 0x123456;
    for (uint32_t i = 0; i < n; ++i) {
        // One-cylinder partitions back to back, the first at sector 16065 and the last at 208845.
        // The index serves as the tag, so entries that changed places would show.
        m_source->Partitions[i] = Entry(16065 * (i + 1), 16065, cases[i].bit, i);
        // Even entries are not primary and odd ones are, so both values of the flag make the round
        // trip.
        m_source->Partitions[i].bPrimary = i % 2;
    }
    const std::string text = Save("names.xml");
    ExpectXmllintAccepts(m_dir / "names.xml");
    EXPECT_NE(text.find("<!--Extended partition parameters-->"), std::string::npos);
    EXPECT_NE(text.find("<extendedSectorsPerSize>0x0000000000123456</extendedSectorsPerSize>"),
              std::string::npos);
    FacetPtr s, t;
    OptionsPtr o;
    ASSERT_EQ(Load(m_dir / "names.xml", &s, &t, &o), 0u);
    ExpectSameCarried(*m_source, *s);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(text.find(std::string("<fsType>") + cases[i].name + "</fsType>"),
                  std::string::npos);
        EXPECT_EQ(s->Partitions[i].FsType, cases[i].readBack);
    }
    // A bit of no known file system is written "Other", which no reader
    // takes back.
    m_source->Partitions[0].FsType = 0x40000;
    // The save itself succeeds, so a document can be written that the loader then refuses with
    // 0x10063.
    const std::string other = Save("other.xml");
    EXPECT_NE(other.find("<fsType>Other</fsType>"), std::string::npos);
    EXPECT_EQ(Load(m_dir / "other.xml", &s, &t, &o), 0x10063u);
}

TEST_F(CopyFacet, LoaderEdgeCases) {
    const std::string base = Save("base.xml");
    const size_t target = base.find("<TargetDiskFacet>");
    ASSERT_NE(target, std::string::npos);
    struct Case {
        const char* what;
        std::string text;
        uint32_t result;
    };
    const std::string noFlags =
        ReplaceFirst(base, "<primary>Yes</primary>", "<primary>yes</primary>");
    // ReplaceFirst changes the first match, which for partition fields lies in the source facet.
    // Letter case is ignored in flags and type names, but a flag must be yes or no, so "true" is
    // refused. Numbers must fit their field: 4294967296 is one more than 32 bits hold. In the
    // external entity case the entity is declared and never used, and the document is refused all
    // the same.
    const Case cases[] = {
        {"lower-case flag", noFlags, 0},
        {"upper-case flag",
         ReplaceFirst(base, "<formatted>Yes</formatted>", "<formatted>YES</formatted>"), 0},
        {"flag true", ReplaceFirst(base, "<primary>Yes</primary>", "<primary>true</primary>"),
         0x10063},
        {"option flag true",
         ReplaceFirst(base, "<AlignPartitions>Yes</AlignPartitions>",
                      "<AlignPartitions>true</AlignPartitions>"),
         0x10063},
        {"lower-case type name",
         ReplaceFirst(base, "<fsType>Ntfs</fsType>", "<fsType>ntfs</fsType>"), 0},
        {"unknown type name", ReplaceFirst(base, "<fsType>Ntfs</fsType>", "<fsType>Zfs</fsType>"),
         0x10063},
        {"partitionsNumber disagrees",
         ReplaceFirst(base, "partitionsNumber=\"4\"", "partitionsNumber=\"9\""), 0},
        {"size with trailing junk", ReplaceFirst(base, "<fdiskSize>0x", "<fdiskSize>0xzz"),
         0x10063},
        {"size without 0x", ReplaceFirst(base, "<fdiskSize>0x", "<fdiskSize>"), 0x10063},
        {"negative cluster size", ReplaceFirst(base, "<clusterSize>4096", "<clusterSize>-4096"),
         0x10063},
        {"cluster size beyond 32 bits",
         ReplaceFirst(base, "<clusterSize>4096", "<clusterSize>4294967296"), 0x10063},
        {"short tag", ReplaceFirst(base, "<tag>1122334455667788", "<tag>11223344556677"), 0x10063},
        {"DiskParams one level down", ReplaceFirst(base, "<DiskParams>", "<Wrap><DiskParams>"),
         0x10063},
        {"no options", WithoutOptions(base), 0x10063},
        {"no target facet",
         ReplaceFirst(ReplaceFirst(base, "<TargetDiskFacet>", "<Spare>"), "</TargetDiskFacet>",
                      "</Spare>"),
         0x10063},
        {"cut short", base.substr(0, base.size() / 2), 0x10063},
        {"not well formed", ReplaceFirst(base, "</DiskParams>", "</DiskParamz>"), 0x10063},
        {"empty", "", 0x10063},
        {"external entity",
         ReplaceFirst(base, "<CopyDiskTest>",
                      "<!DOCTYPE CopyDiskTest [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
                      "<CopyDiskTest>"),
         0x10063},
        {"entity in a value",
         ReplaceFirst(ReplaceFirst(base, "<CopyDiskTest>",
                                   "<!DOCTYPE CopyDiskTest [<!ENTITY n \"0x10\">]>\n"
                                   "<CopyDiskTest>"),
                      "<newStart>0x0000000000000000", "<newStart>&n;"),
         0x10063},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadText(c.text), c.result);
    }
    // The entries come from the elements, not the attribute.
    FacetPtr s, t;
    OptionsPtr o;
    ASSERT_EQ(Load(Put("count.xml",
                       ReplaceFirst(base, "partitionsNumber=\"4\"", "partitionsNumber=\"9\"")),
                   &s, &t, &o),
              0u);
    // The edited attribute claims 9, yet the four PartitionParams elements decide.
    EXPECT_EQ(s->PartitionsNumber, 4u);
    EXPECT_EQ(t->PartitionsNumber, m_calculated->PartitionsNumber);
    // A document without options still hands out the facets it read.
    ASSERT_EQ(Load(Put("noopt.xml", WithoutOptions(base)), &s, &t, &o), 0x10063u);
    // The target facet follows the options in the document, so the loader goes on past the missing
    // element before it reports the failure. A caller therefore has to free the facets even when
    // the result isn't 0.
    EXPECT_NE(s, nullptr);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(o, nullptr);
}

TEST_F(CopyFacet, LoaderRefusesMissingOversizedAndBadArguments) {
    FacetPtr s, t;
    OptionsPtr o;
    // A file that can't be opened has a code of its own, apart from the 0x10063 for content that
    // can't be used.
    EXPECT_EQ(Load(m_dir / "none.xml", &s, &t, &o), 0x10023u);
    // A file beyond the bound is not read at all.
    const std::string base = Save("base.xml");
    // The padding sits in an XML comment, so the document stays well formed with the same content
    // and only its size can be the reason for the refusal. The padding alone is kMaxFacetDocument
    // bytes; the rest of the document takes it over the bound.
    std::string big = ReplaceFirst(
        base, "<CopyDiskTest>", "<CopyDiskTest><!--" + std::string(kMaxFacetDocument, ' ') + "-->");
    EXPECT_EQ(Load(Put("big.xml", big), &s, &t, &o), 0x10063u);
    DISK_PARTITIONING_FACET* f = nullptr;
    Options* p = nullptr;
    EXPECT_EQ(m_computer.CopyDisk_LoadFacet(nullptr, nullptr, &f, &f, &p), 0x10060u);
    // The file exists and is good, so only the missing output pointer can cause this refusal.
    EXPECT_EQ(m_computer.CopyDisk_LoadFacet((m_dir / "base.xml").c_str(), nullptr, &f, nullptr, &p),
              0x10060u);
}

TEST_F(CopyFacet, SaveRefusalsAndVirtualModeWriteNothing) {
    const std::string path = m_dir / "facet.xml";
    EXPECT_EQ(m_computer.CopyDisk_SaveFacet(nullptr, nullptr, m_source.get(), m_calculated.get(),
                                            m_options.get()),
              0x10060u);
    EXPECT_EQ(m_computer.CopyDisk_SaveFacet(path.c_str(), nullptr, m_source.get(), nullptr,
                                            m_options.get()),
              0x10060u);
    EXPECT_EQ(m_computer.CopyDisk_SaveFacet(path.c_str(), nullptr, m_source.get(),
                                            m_calculated.get(), nullptr),
              0x10060u);
    // A missing directory is not created; the save fails with the code the loader gives for a
    // missing file.
    EXPECT_EQ(m_computer.CopyDisk_SaveFacet((m_dir / "no/such/dir/f.xml").c_str(), nullptr,
                                            m_source.get(), m_calculated.get(), m_options.get()),
              0x10023u);
    struct stat st;
    // None of the refused calls above that named this path may have left a file there.
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    // With writes disabled the save answers 0 and leaves no file.
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(m_computer.CopyDisk_SaveFacet(path.c_str(), nullptr, m_source.get(),
                                            m_calculated.get(), m_options.get()),
              0u);
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    // Nor does it touch one that is there.
    EXPECT_TRUE(plat::testing::WriteFile(path, "kept"));
    EXPECT_EQ(m_computer.CopyDisk_SaveFacet(path.c_str(), nullptr, m_source.get(),
                                            m_calculated.get(), m_options.get()),
              0u);
    // The old content shows that the file is not even opened for truncation while writes are off.
    EXPECT_EQ(plat::testing::ReadFile(path), "kept");
}

// The document's target is the planner's own answer, so planning again from its source and options
// must give an equal facet.
TEST_F(CopyFacet, TestCopySucceedsOnASavedDocumentAndWritesTheOutput) {
    ORV_REQUIRE_TOOL("xmllint");
    Save("in.xml");
    const std::string in = m_dir / "in.xml";
    const std::string out = m_dir / "out.xml";
    EXPECT_EQ(m_computer.CopyDisk_TestCopy(in.c_str(), nullptr, out.c_str(), nullptr), 0u);
    const std::string log = ReadFile(LogPath("frm_cdt.log"));
    EXPECT_NE(log.find(std::string(80, '#') + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CopyDisk test started, start time: "), std::string::npos) << log;
    EXPECT_NE(log.find("Input facet file : " + in + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Output facet file: " + out + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Facets compare: Success\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CopyDisk test finished, result = 0x0 (\""), std::string::npos) << log;
    // The output is a document of the same plan, which passes the test too.
    ExpectXmllintAccepts(out);
    // Feeding the output back proves it is a complete document whose target again matches its
    // plan. With a null output path the test runs without writing one.
    EXPECT_EQ(m_computer.CopyDisk_TestCopy(out.c_str(), nullptr, nullptr, nullptr), 0u);
}

TEST_F(CopyFacet, TestCopyNamesTheFirstDifference) {
    const std::string base = Save("base.xml");
    const size_t target = base.find("<TargetDiskFacet>");
    ASSERT_NE(target, std::string::npos);
    // Starting at the target facet, three steps reach its third PartitionParams, the one the log
    // calls index 2.
    const size_t third = [&] {
        size_t at = target;
        for (int i = 0; i < 3; ++i) {
            at = base.find("<PartitionParams>", at + 1);
        }
        return at;
    }();
    struct Case {
        const char* what;
        std::string text;
        const char* path;
    };
    // The 29 characters are the 11 of the opening tag and the 18 of the value, 0x and sixteen
    // digits, so the replacement swaps the whole number.
    const std::string sizeOf0 = base.substr(base.find("<fdiskSize>", target), 29);
    // Each edit lies behind the target tag, so source and options stay as saved and the plan comes
    // out the same; only the edited field can differ. The edits also keep every value loadable:
    // the third start, for example, gets a 1 as its leading digit and stays sixteen digits long.
    const Case cases[] = {
        {"first size", ReplaceFirst(base, sizeOf0, "<fdiskSize>0x0000000000000001", target),
         "TargetDiskFacet -> PartitionsFacet -> PartitionParams -> 0 -> fdiskSize"},
        {"third start", ReplaceFirst(base, "<fdiskStart>0x0", "<fdiskStart>0x1", third),
         "TargetDiskFacet -> PartitionsFacet -> PartitionParams -> 2 -> fdiskStart"},
        {"geometry", ReplaceFirst(base, "<TotalSectors>0x0", "<TotalSectors>0x1", target),
         "TargetDiskFacet -> DiskParams -> TotalSectors"},
        {"tracks", ReplaceFirst(base, "<TracksPerCylinder>255", "<TracksPerCylinder>16", target),
         "TargetDiskFacet -> DiskParams -> TracksPerCylinder"},
        {"extended",
         ReplaceFirst(base, "<!--Disk geometry-->",
                      "<ExtendedPartitionParams/><!--Disk geometry-->", target),
         "TargetDiskFacet -> DiskParams -> ExtendedPartitionParams"},
        {"tag", ReplaceFirst(base, "<tag>1122334455667788", "<tag>1122334455667789", target),
         "TargetDiskFacet -> PartitionsFacet -> PartitionParams -> 0 -> tag"},
        {"type", ReplaceFirst(base, "<fsType>Ntfs", "<fsType>Fat32", target),
         "TargetDiskFacet -> PartitionsFacet -> PartitionParams -> 0 -> fsType"},
        {"resizable", ReplaceFirst(base, "<resizable>Yes", "<resizable>No", target),
         "TargetDiskFacet -> PartitionsFacet -> PartitionParams -> 0 -> resizable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = Put("edited.xml", c.text);
        // The log is removed before each run, since the finish line is the same in every case and
        // one left by an earlier case would satisfy the search.
        const std::string out = m_dir / "out.xml";
        ::unlink(out.c_str());
        ::unlink(LogPath("frm_cdt.log").c_str());
        EXPECT_EQ(m_computer.CopyDisk_TestCopy(in.c_str(), nullptr, out.c_str(), nullptr),
                  kFacetsDiffer);
        const std::string log = ReadFile(LogPath("frm_cdt.log"));
        EXPECT_NE(log.find(std::string("Facets compare: Failed (") + c.path + ")\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("CopyDisk test finished, result = 0x11124 (\"CopyDisk test failed - "
                           "facet structure information incompatible.\")"),
                  std::string::npos)
            << log;
    }
    // An entry less in the expected facet: the counts differ.
    const size_t start = base.find("<PartitionParams>", third);
    // The end lies past the closing tag, so the erase removes a whole element and the document
    // stays well formed.
    const size_t end = base.find("</PartitionParams>", start) + std::strlen("</PartitionParams>");
    std::string fewer = base;
    fewer.erase(start, end - start);
    const std::string in = Put("fewer.xml", fewer);
    // The attribute still says 4, but three elements are loaded against four planned entries. The
    // count is reported under the attribute's name before any entry is compared.
    EXPECT_EQ(m_computer.CopyDisk_TestCopy(in.c_str(), nullptr, nullptr, nullptr), kFacetsDiffer);
    EXPECT_NE(ReadFile(LogPath("frm_cdt.log"))
                  .find("Facets compare: Failed (TargetDiskFacet -> PartitionsFacet -> "
                        "partitionsNumber)\n"),
              std::string::npos);
}

TEST_F(CopyFacet, TestCopyOfABrokenDocumentLogsOnlyStartAndFinish) {
    const std::string base = Save("base.xml");
    const std::string in = Put("noopt.xml", WithoutOptions(base));
    const std::string out = m_dir / "out.xml";
    EXPECT_EQ(m_computer.CopyDisk_TestCopy(in.c_str(), nullptr, out.c_str(), nullptr), 0x10063u);
    const std::string log = ReadFile(LogPath("frm_cdt.log"));
    EXPECT_NE(log.find("CopyDisk test started"), std::string::npos) << log;
    EXPECT_NE(log.find("CopyDisk test finished, result = 0x10063 (\"Unable to read file\")"),
              std::string::npos)
        << log;
    // A failed load ends the run before planning, so there is no comparison to report and no
    // output to announce or write.
    EXPECT_EQ(log.find("Facets compare"), std::string::npos) << log;
    EXPECT_EQ(log.find("Output facet file"), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(::stat(out.c_str(), &st), 0);
    // A plan the planner refuses (an area beyond the disk) passes its code on.
    m_options->newStart = m_options->dstLastUsableSector + 1;
    // The start is now 8388574, one past the last usable sector. The save doesn't check the plan
    // against the options, so it writes this over the broken document.
    m_computer.CopyDisk_SaveFacet(in.c_str(), nullptr, m_source.get(), m_calculated.get(),
                                  m_options.get());
    // The document loads this time, so the code is the planner's own and not 0x11124: the run
    // stops before the facets are compared.
    EXPECT_EQ(m_computer.CopyDisk_TestCopy(in.c_str(), nullptr, nullptr, nullptr), 0x10060u);
}

}  // namespace
