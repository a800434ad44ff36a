// Template building: partition parts placed on a virtual disk whose tables
// the partitioning library writes into the overlay, checked with sfdisk and
// sgdisk on a dump of that overlay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "vbfrwb/src/tests/vbf_block_kit.h"
#include "vbfrwb/src/vbffdisk.h"
#include "vbfrwb/src/vbftmpl.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using vbftest::DiskFields;
using vbftest::FakePart;
using vbftest::Memory;
using vbftest::PartitionFields;
using vbftest::RecordingLog;

// The result of one build, freed at the end.
class Build {
public:
    // Keeps a reference, so the Memory must be declared before the Build and outlive it.
    explicit Build(Memory& mem) : m_mem(mem) {}
    ~Build() {
        // A successful build moves a part from `parts` into the layout and leaves null behind, so
        // each part is found in one of the two places and destroyed once. The null tests in both
        // loops rely on that.
        for (VBF::VbfPart* p : parts) {
            if (p != nullptr) {
                p->Destroy();
            }
        }
        if (layout != nullptr) {
            for (uint32_t i = 0; i < layout->PartCount; ++i) {
                if (layout->Parts[i].part != nullptr) {
                    layout->Parts[i].part->Destroy();
                }
            }
            // The parts must be destroyed before this, since the layout holds the pointers to
            // them. Freeing through the root manager also fits a build run on ShortMemory, which
            // takes its blocks from the same place.
            m_mem.get()->Free(layout);
        }
        if (overlay != nullptr) {
            overlay->Destroy();
        }
        EXPECT_EQ(alive, 0);
    }
    // A copy would destroy the same parts twice, and the parts hold the address of this object's
    // `alive`.
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;

    // Number, name and identifier come from the count before the part is added: the first part is
    // p0.vbf with id 1 and identifier 0x1111, the second p1.vbf with id 2 and 0x2222. The id
    // selects the byte pattern that FakePart returns.
    void AddPartition(const PartitionFields& f) {
        parts.push_back(new FakePart(vbftest::PartitionHeader(f, 0x1111 * (parts.size() + 1)),
                                     "p" + std::to_string(parts.size()) + ".vbf",
                                     uint8_t(parts.size() + 1), &alive));
    }
    void AddDisk(const DiskFields& f) {
        parts.push_back(new FakePart(vbftest::DiskHeader(f, 0x2222), "disk.vbf",
                                     uint8_t(parts.size() + 1), &alive));
    }
    // For headers a test has altered by hand, such as other kinds, older versions or a false
    // length.
    void AddHeader(std::vector<uint8_t> header) {
        parts.push_back(
            new FakePart(std::move(header), "x.vbf", uint8_t(parts.size() + 1), &alive));
    }
    uint32_t Run(api::IMemoryManager* mm = nullptr) {
        // The copy is taken before the call because BuildTemplate sets the placed entries of
        // `parts` to null. Tests compare against it to see which parts moved, or that none did.
        original = parts;
        return VBF::BuildTemplate(mm != nullptr ? mm : m_mem.get(), &log, uint32_t(parts.size()),
                                  parts.data(), &overlay, &layout);
    }
    // The overlay written into a sparse file of the disk's size.
    std::string Dump(const plat::testing::TempDir& dir) const {
        // The name matters: Sfdisk looks for "img" followed by the partition number in the tool's
        // output.
        const std::string path = dir / "disk.img";
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // Sizing the file first makes everything outside the overlay read as zeros and lets the
        // tools see the full disk size. It needs the layout of a successful Run.
        EXPECT_EQ(::ftruncate(fd, off_t(layout->TotalSectors * layout->SectorSize)), 0);
        uint64_t offset = 0;
        uint32_t length = 0;
        const uint8_t* data = nullptr;
        // A null cursor starts the walk, the returned one continues it and null ends it. Only the
        // chunks the overlay holds are written, not the contents of the parts.
        for (const void* c = overlay->NextChunk(nullptr, &offset, &length, &data); c != nullptr;
             c = overlay->NextChunk(c, &offset, &length, &data)) {
            EXPECT_EQ(::pwrite(fd, data, length, off_t(offset)), ssize_t(length));
        }
        ::close(fd);
        return path;
    }

    std::vector<VBF::VbfPart*> parts;
    std::vector<VBF::VbfPart*> original;
    VBF::VbfRW* overlay = nullptr;
    VBF::VbfLayout* layout = nullptr;
    RecordingLog log;
    int alive = 0;

private:
    Memory& m_mem;
};

struct SfdiskLine {
    int number;
    uint64_t start;
    uint64_t size;
    std::string type;
};

std::vector<SfdiskLine> Sfdisk(const std::string& image, std::string* text = nullptr) {
    std::string out;
    // EXPECT is used and not ASSERT, which would need a function returning void. A failed run
    // therefore goes on and usually shows up again as a wrong number of lines.
    EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &out), 0) << out;
    if (text != nullptr) {
        *text = out;
    }
    std::vector<SfdiskLine> lines;
    // Takes number, start, size and type from each partition line. The numbers are padded with
    // blanks, hence the `\s*`; the type is a short hex code on an MBR disk and a GUID on a GPT
    // disk, and the last group takes both.
    const std::regex re(R"(img(\d+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-fA-F-]+))");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        // The position in the result is not the partition number: with slots 1, 2, 3 and 5 in use,
        // the logical partition 5 is at index 3.
        lines.push_back(
            {std::stoi((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[4]});
    }
    return lines;
}

// Expected head counts come from the builder's own function, so a test using this checks which
// disk size was passed to it and not the rule inside it.
uint32_t HeadsOf(uint64_t sectors) {
    return VBF::HeadsFor(sectors);
}

TEST(BuildTemplateTest, OnePrimaryPartitionWithoutDiskGetsTheSmallestGeometry) {
    ORV_REQUIRE_TOOL("sfdisk");
    Memory mem;
    Build b(mem);
    PartitionFields f;
    f.size = 100000;
    // A source position that must not show up in the result: without a disk part the partition is
    // placed anew.
    f.start = 777;
    b.AddPartition(f);
    ASSERT_EQ(b.Run(), 0u);
    const VBF::VbfLayout& l = *b.layout;
    // 63 sectors ahead of the partition and its 100000 make 100063. A cylinder is 16 x 63 = 1008
    // sectors, and 100063 / 1008 rounded down gives the 99 expected below.
    EXPECT_EQ(l.TotalSectors, 100063u);
    EXPECT_EQ(l.Heads, 16u);
    EXPECT_EQ(l.Sectors, 63u);
    EXPECT_EQ(l.Cylinders, 99u);
    EXPECT_EQ(l.SectorSize, 512u);
    EXPECT_EQ(l.Flags, 0u);
    // Compares the full 40-byte field with its padding; the next check covers only the text.
    EXPECT_EQ(std::memcmp(l.Model, VBF::s_DefaultModel, 40), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(VBF::s_DefaultModel), "VBF archive");
    ASSERT_EQ(l.PartCount, 1u);
    EXPECT_EQ(l.Parts[0].part, b.original[0]);
    EXPECT_EQ(b.parts[0], nullptr) << "the placed part leaves the caller's array";
    EXPECT_EQ(l.Parts[0].size, 100000u);

    plat::testing::TempDir dir;
    const auto lines = Sfdisk(b.Dump(dir));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].start, l.Parts[0].start);
    EXPECT_EQ(lines[0].size, 100000u);
    // Type 4 belongs to the fsType of 0 that PartitionFields starts with.
    EXPECT_EQ(lines[0].type, "4");
    // The partition ends exactly at the disk's end, which with the sizes above puts its start at
    // sector 63.
    EXPECT_EQ(l.Parts[0].start + l.Parts[0].size, l.TotalSectors);
}

TEST(BuildTemplateTest, ALogicalPartitionAfterTwoPrimariesGoesIntoANewExtendedPartition) {
    ORV_REQUIRE_TOOL("sfdisk");
    Memory mem;
    Build b(mem);
    const uint64_t sizes[] = {20000, 30000, 40000};
    for (int i = 0; i < 3; ++i) {
        PartitionFields f;
        f.size = sizes[i];
        f.primary = i < 2;
        // The codes 1, 2 and 3 must come out as the partition types 1, b and 7 checked below.
        f.fsType = uint8_t(i + 1);
        b.AddPartition(f);
    }
    ASSERT_EQ(b.Run(), 0u);
    const VBF::VbfLayout& l = *b.layout;
    ASSERT_EQ(l.PartCount, 3u);
    plat::testing::TempDir dir;
    std::string text;
    const auto lines = Sfdisk(b.Dump(dir), &text);
    ASSERT_EQ(lines.size(), 4u) << text;
    // Slots 1 and 2 the primaries, 3 the extended partition, 5 the logical.
    EXPECT_EQ(lines[0].type, "1");
    EXPECT_EQ(lines[1].type, "b");
    EXPECT_EQ(lines[3].number, 5);
    EXPECT_EQ(lines[3].type, "7");
    // Both codes mark an extended partition, 5 for CHS and f for LBA addressing; either is
    // accepted.
    EXPECT_TRUE(lines[2].type == "5" || lines[2].type == "f") << lines[2].type;
    const int slot[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l.Parts[i].start, lines[slot[i]].start);
        EXPECT_EQ(l.Parts[i].size, sizes[i]);
        EXPECT_EQ(lines[slot[i]].size, sizes[i]);
    }
    // The run of the logical partition, from its cylinder to the disk's end.
    EXPECT_LE(lines[2].start + lines[2].size, l.TotalSectors);
    // The run: from the end of the second primary's placement (cylinder
    // 50160) to the end of the logical one's (90400).
    EXPECT_EQ(l.TotalSectors, 90400u);
    // 40240 sectors. The sums agree with cylinders of 1008 sectors: 63 + 20000 = 20063 goes up to
    // 20160, plus 30000 is 50160; that goes up to 50400, and 40000 more end at 90400. The extended
    // partition starts at 50160, before the rounding, so it is 240 sectors larger than the logical
    // one.
    EXPECT_EQ(lines[2].size, 90400u - 50160u);
    EXPECT_LE(lines[2].start, l.Parts[2].start);
    EXPECT_GE(lines[2].start + lines[2].size, l.Parts[2].start + l.Parts[2].size);
    // The parts never overlap.
    EXPECT_LE(l.Parts[0].start + l.Parts[0].size, l.Parts[1].start);
    EXPECT_LE(l.Parts[1].start + l.Parts[1].size, l.Parts[2].start);
}

TEST(BuildTemplateTest, PrimariesAfterTheFirstStartOnANewCylinderAndFitTheDisk) {
    ORV_REQUIRE_TOOL("sfdisk");
    Memory mem;
    Build b(mem);
    // Equal sizes: rounding the second start down would put it over the
    // first partition's end and the disk would be too small for it.
    for (int i = 0; i < 3; ++i) {
        PartitionFields f;
        // The numbers behind it, for cylinders of 1008 sectors: the first partition ends at 63 +
        // 100000 = 100063. Rounding down gives 99792, inside that partition, while rounding up
        // gives 100800.
        f.size = 100000;
        b.AddPartition(f);
    }
    ASSERT_EQ(b.Run(), 0u);
    plat::testing::TempDir dir;
    const auto lines = Sfdisk(b.Dump(dir));
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].start, b.layout->Parts[i].start);
        EXPECT_EQ(lines[i].size, 100000u);
    }
    // The last partition is the one that would stick out if the disk size were summed without the
    // gaps that rounding adds.
    EXPECT_LE(b.layout->Parts[2].start + 100000, b.layout->TotalSectors);
}

TEST(BuildTemplateTest, AGptDiskReservesRoomForItsTablesAndIsConvertedFirst) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    Memory mem;
    Build b(mem);
    DiskFields d;
    d.totalSectors = 100000;  // smaller than the parts need
    d.heads = 255;
    d.sectors = 63;
    d.cylinders = 6;
    d.styleBits = 4;
    b.AddDisk(d);
    PartitionFields p1;
    p1.start = 2048;
    p1.size = 40960;
    b.AddPartition(p1);
    PartitionFields p2;
    // Leaves a gap of 8192 sectors between the two source partitions. The expected disk size does
    // not include it.
    p2.start = 2048 + 40960 + 8192;
    p2.size = 20480;
    b.AddPartition(p2);
    ASSERT_EQ(b.Run(), 0u);
    const VBF::VbfLayout& l = *b.layout;
    // That is 325632 sectors, far above the 100000 of the disk header: the header's size is too
    // small for the parts and gives way to the computed one.
    EXPECT_EQ(l.TotalSectors, 40960u + 20480u + 264192u);
    EXPECT_EQ(l.Sectors, 63u);
    // The 255 heads of the disk header are not kept either; the count has to follow from the
    // enlarged size.
    EXPECT_EQ(l.Heads, HeadsOf(l.TotalSectors));
    // With partitions present the disk part only supplies properties of the disk, so it gets no
    // layout entry and stays with the caller.
    EXPECT_EQ(b.parts[0], b.original[0]) << "the disk part stays in the array";
    ASSERT_EQ(l.PartCount, 2u);

    plat::testing::TempDir dir;
    const std::string image = b.Dump(dir);
    std::string out;
    // Checks both copies of the GPT, their checksums and the partition bounds, which sfdisk's
    // listing alone would not show. The text is tested as well as the exit status.
    EXPECT_EQ(RunShell("sgdisk -v " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    std::string text;
    const auto lines = Sfdisk(image, &text);
    // The conversion puts the reserved partition first; the parts follow.
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_NE(text.find("Microsoft reserved partition"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        // Index i + 1 steps over the reserved partition, which appears in the table but not among
        // the parts.
        EXPECT_EQ(lines[i + 1].start, l.Parts[i].start);
        EXPECT_EQ(lines[i + 1].size, l.Parts[i].size);
        // The GUID of a Microsoft basic data partition, the GPT type expected for both parts
        // whatever their file system.
        EXPECT_EQ(lines[i + 1].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    }
    EXPECT_GE(l.Parts[0].start, lines[0].start + lines[0].size);
    EXPECT_GE(l.Parts[1].start, l.Parts[0].start + l.Parts[0].size);
    EXPECT_LE(l.Parts[1].start + l.Parts[1].size, l.TotalSectors);
}

// With no partition beside it the disk part itself is placed, as a single entry from sector 0 to
// the end, and its geometry and model are kept. 123456 / (64 x 32) rounded down gives the 60
// cylinders.
TEST(BuildTemplateTest, ADiskPartAloneCoversTheWholeDisk) {
    Memory mem;
    Build b(mem);
    DiskFields d;
    d.totalSectors = 123456;
    d.heads = 64;
    d.sectors = 32;
    d.cylinders = 60;
    b.AddDisk(d);
    ASSERT_EQ(b.Run(), 0u);
    ASSERT_EQ(b.layout->PartCount, 1u);
    EXPECT_EQ(b.layout->Parts[0].part, b.original[0]);
    EXPECT_EQ(b.layout->Parts[0].start, 0u);
    EXPECT_EQ(b.layout->Parts[0].size, 123456u);
    EXPECT_EQ(b.layout->TotalSectors, 123456u);
    EXPECT_EQ(b.layout->Heads, 64u);
    EXPECT_EQ(b.layout->Sectors, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.layout->Model)), "Test disk");
    // Null at the first step means an empty overlay: no table was written, so all sectors come
    // from the part. The walk also has to accept null out pointers.
    EXPECT_EQ(b.overlay->NextChunk(nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(BuildTemplateTest, ADiskWithItsBootAreaGetsItUnderTheNewTable) {
    ORV_REQUIRE_TOOL("sfdisk");
    for (uint8_t kind : {uint8_t{6}, uint8_t{7}}) {
        SCOPED_TRACE(int(kind));
        Memory mem;
        Build b(mem);
        DiskFields d;
        d.kind = kind;
        d.totalSectors = 300000;
        d.heads = 16;
        d.sectors = 63;
        d.cylinders = 297;
        b.AddDisk(d);
        PartitionFields p;
        p.start = 63;
        p.size = 100000;
        b.AddPartition(p);
        ASSERT_EQ(b.Run(), 0u);
        // Kind 6 brings one sector of boot area and kind 7 brings 63. The overlay must hold that
        // many sectors copied from the disk part.
        const uint32_t sectors = kind == 6 ? 1 : 63;
        std::vector<uint8_t> area(sectors * 512);
        ASSERT_EQ(b.overlay->ReadBytes(0, area.data(), area.size()), 0u);
        for (uint32_t s = 0; s < sectors; ++s) {
            for (uint32_t i = 0; i < 512; ++i) {
                // Bytes 446 to 509 of the first sector are the four 16-byte entries of the
                // partition table, which the library rewrites. The rest must still be the disk
                // part's, bytes 510 and 511 included: 31 + 0 + 510 / 16 + 1 = 63.
                if (s == 0 && i >= 446 && i < 510) {
                    continue;
                }
                // The id is 1 because the disk was the first part added.
                ASSERT_EQ(area[s * 512 + i], FakePart::Byte(1, s, i)) << s << " " << i;
            }
        }
        // The table at 446 is the one the library wrote: it names the part.
        uint32_t start = 0;
        uint32_t size = 0;
        // An MBR entry keeps its first sector at offset 8 and its sector count at 12, both 32-bit
        // little-endian. The table is read by hand because the pattern has no 0x55 0xAA signature
        // at 510, without which sfdisk would not take the sector for an MBR.
        std::memcpy(&start, &area[446 + 8], 4);
        std::memcpy(&size, &area[446 + 12], 4);
        EXPECT_EQ(start, b.layout->Parts[0].start);
        EXPECT_EQ(size, 100000u);
    }
}

TEST(BuildTemplateTest, RefusalsLeaveTheCallersArrayAsItWas) {
    // `fill` adds the parts of one case and `code` is the answer BuildTemplate must give for them.
    struct Case {
        const char* what;
        std::function<void(Build&)> fill;
        uint32_t code;
    };
    auto partition = [](uint32_t sectorSize) {
        PartitionFields f;
        f.size = 1000;
        f.sectorSize = sectorSize;
        return f;
    };
    auto kindHeader = [](uint8_t kind) {
        std::vector<uint8_t> h = vbftest::PartitionHeader(PartitionFields{});
        // Byte 28 is the archive kind. It is overwritten in an otherwise ordinary partition
        // header, which would have kind 0.
        h[28] = kind;
        return h;
    };
    std::vector<Case> cases = {
        {"sector sizes 512 and 4096",
         [&](Build& b) {
             b.AddPartition(partition(512));
             b.AddPartition(partition(4096));
         },
         kNaUnsupported},
        {"sector size 3000", [&](Build& b) { b.AddPartition(partition(3000)); }, kNaUnsupported},
        {"partition of 0 sectors",
         [&](Build& b) {
             // The size keeps its default of 0.
             PartitionFields f;
             b.AddPartition(f);
         },
         kNaUnsupported},
        {"a short header",
         [&](Build& b) {
             std::vector<uint8_t> h = vbftest::PartitionHeader(partition(512));
             // The buffer keeps its full length, only the declared one shrinks: 2000 still covers
             // size and start but ends before the primary flag at 2328, so the header must be
             // refused and not read past its stated end.
             reinterpret_cast<IMGHDR*>(h.data())->headerLength = 2000;
             b.AddHeader(h);
         },
         kNaUnsupported},
        {"a disk archive of 4096-byte sectors whose header says 512",
         [&](Build& b) {
             DiskFields d;
             d.kind = 6;
             std::vector<uint8_t> h = vbftest::DiskHeader(d);
             // The shift now says 4096 while the field at 1264 still says 512; the builder has to
             // notice that the two disagree.
             reinterpret_cast<IMGHDR*>(h.data())->sectorShift = 12;
             b.AddHeader(h);
             b.AddPartition(partition(512));
         },
         kNaUnsupported},
        {"MBR-style disk with a partition",
         [&](Build& b) {
             DiskFields d;
             d.styleBits = 1;
             b.AddDisk(d);
             b.AddPartition(partition(512));
         },
         kNaUnsupported},
        {"style 1 disk with a partition",
         [&](Build& b) {
             DiskFields d;
             d.styleBits = 2;
             b.AddDisk(d);
             b.AddPartition(partition(512));
         },
         kNaUnsupported},
    };
    // The library refuses a fifth primary partition: everything placed by
    // then goes back.
    cases.push_back({"five primary partitions",
                     [&](Build& b) {
                         // An MBR has four slots, so the failure comes late, after parts have been
                         // placed, and from the library, which is why the code differs from the
                         // other cases. This case exercises the way back.
                         for (int i = 0; i < 5; ++i) {
                             b.AddPartition(partition(512));
                         }
                     },
                     kNaInternal});
    for (uint8_t kind : {1, 2, 4, 8, 10, 11}) {
        // `kind` must be captured by value, as it is gone when the case runs. The other lambdas
        // may capture by reference because the helpers they use live until the test ends.
        cases.push_back(
            {"refused kind", [=](Build& b) { b.AddHeader(kindHeader(kind)); }, kNaUnsupported});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Memory mem;
        Build b(mem);
        c.fill(b);
        EXPECT_EQ(b.Run(), c.code);
        // The same pointers in the same order. A null left here would mean a part that neither the
        // caller nor a layout owns, and `alive` in the destructor would then report it.
        EXPECT_EQ(b.parts, b.original);
        EXPECT_EQ(b.overlay, nullptr);
        EXPECT_EQ(b.layout, nullptr);
    }
    Memory mem;
    VBF::VbfRW* ov = nullptr;
    VBF::VbfLayout* l = nullptr;
    // An entry that is already null on input is a bad parameter, as are a count of 0 and a missing
    // out pointer in the calls below. `mem` then confirms that these calls left nothing allocated.
    VBF::VbfPart* none[1] = {nullptr};
    EXPECT_EQ(VBF::BuildTemplate(mem.get(), nullptr, 1, none, &ov, &l), kNaBadParam);
    EXPECT_EQ(VBF::BuildTemplate(mem.get(), nullptr, 0, none, &ov, &l), kNaBadParam);
    EXPECT_EQ(VBF::BuildTemplate(mem.get(), nullptr, 1, none, nullptr, &l), kNaBadParam);
}

TEST(BuildTemplateTest, IgnoredKindsTakeNoPlace) {
    ORV_REQUIRE_TOOL("sfdisk");
    Memory mem;
    Build b(mem);
    std::vector<uint8_t> merged = vbftest::PartitionHeader(PartitionFields{});
    // Kind 5 is passed over, unlike the kinds refused in the test above, and the build goes on
    // with the rest.
    merged[28] = 5;
    b.AddHeader(merged);
    PartitionFields f;
    f.size = 100000;
    b.AddPartition(f);
    ASSERT_EQ(b.Run(), 0u);
    EXPECT_EQ(b.parts[0], b.original[0]);
    ASSERT_EQ(b.layout->PartCount, 1u);
    EXPECT_EQ(b.layout->Parts[0].part, b.original[1]);
    // The same size as for this partition alone, so the ignored part added nothing to the disk.
    EXPECT_EQ(b.layout->TotalSectors, 100063u);
}

TEST(BuildTemplateTest, OldHeadersKeepTheirFieldsElsewhere) {
    ORV_REQUIRE_TOOL("sfdisk");
    Memory mem;
    Build b(mem);
    // A disk archive and a logical partition archive of a version before
    // the 64-bit fields.
    std::vector<uint8_t> disk = vbftest::NewHeader(3, 512);
    // The version decides at which offsets the fields are read. The values below sit where the
    // newer layout has other fields, so reading them by the wrong layout would give different
    // numbers.
    reinterpret_cast<IMGHDR*>(disk.data())->version = 0x20010;
    vbftest::Put(disk, 1248, 400000, 4);  // total sectors
    vbftest::Put(disk, 1256, 24, 4);      // cylinders
    vbftest::Put(disk, 1260, 255, 4);     // heads
    vbftest::Put(disk, 1264, 63, 4);      // sectors per track
    b.AddHeader(disk);
    std::vector<uint8_t> part = vbftest::NewHeader(0, 512);
    reinterpret_cast<IMGHDR*>(part.data())->version = 0x20010;
    // One cylinder of 255 x 63 sectors.
    vbftest::Put(part, 1256, 16065, 4);   // start
    vbftest::Put(part, 1260, 100000, 4);  // size
    part[1293] = 2;                       // file-system type code
    vbftest::Put(part, 1242, 0x4, 4);     // primary
    b.AddHeader(part);
    ASSERT_EQ(b.Run(), 0u);
    const VBF::VbfLayout& l = *b.layout;
    EXPECT_EQ(l.TotalSectors, 400000u);
    EXPECT_EQ(l.Heads, 255u);
    EXPECT_EQ(l.Sectors, 63u);
    // 400000 / 16065 rounded down is 24, so size and geometry agree and are taken over as they
    // stand.
    EXPECT_EQ(l.Cylinders, 24u);
    // No name was set in this header, and the layout shows the default model.
    EXPECT_STREQ(reinterpret_cast<const char*>(l.Model), "VBF archive");
    ASSERT_EQ(l.PartCount, 1u);
    EXPECT_EQ(l.Parts[0].size, 100000u);
    plat::testing::TempDir dir;
    const auto lines = Sfdisk(b.Dump(dir));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].start, l.Parts[0].start);
    EXPECT_EQ(lines[0].size, 100000u);
    EXPECT_EQ(lines[0].type, "b") << "type code 2";
}

TEST(BuildTemplateTest, ADiskWithoutAGeometryGetsOne) {
    ORV_REQUIRE_TOOL("sfdisk");
    // All three head counts are out of range for a 255-head geometry, and they are combined with
    // sector counts of 0, 64 and the valid 63. A zero would leave a cylinder without sectors, and
    // the MBR has only six bits for the sector number, so 64 does not fit.
    for (uint32_t heads : {0u, 256u, 100000u}) {
        for (uint32_t sectors : {0u, 64u, 63u}) {
            SCOPED_TRACE(std::to_string(heads) + " heads, " + std::to_string(sectors) + " sectors");
            Memory mem;
            Build b(mem);
            DiskFields d;
            d.totalSectors = 300000;
            d.heads = heads;
            d.sectors = sectors;
            // Does not match 300000 sectors either, so the cylinder count is no help in finding a
            // geometry.
            d.cylinders = 7;
            b.AddDisk(d);
            PartitionFields p;
            p.start = 2048;
            p.size = 100000;
            b.AddPartition(p);
            ASSERT_EQ(b.Run(), 0u);
            plat::testing::TempDir dir;
            const auto lines = Sfdisk(b.Dump(dir));
            ASSERT_EQ(lines.size(), 1u);
            // Layout and written table must agree even though the geometry was made up by the
            // builder.
            EXPECT_EQ(lines[0].start, b.layout->Parts[0].start);
            EXPECT_EQ(lines[0].size, 100000u);
        }
    }
}

TEST(BuildTemplateTest, RandomHeadersBuildSoundLayoutsOrAreRefused) {
    // The fixed seed gives the same 500 rounds in each run, so the traced round number is enough
    // to find a failure again. Adding or removing a call to rng changes all inputs after it.
    std::mt19937 rng(7);
    std::map<uint32_t, int> answers;
    // Picks one entry; listing a value twice doubles its chance. The list must not be empty, as
    // its size is the divisor.
    auto pick = [&](std::initializer_list<uint64_t> v) { return *(v.begin() + rng() % v.size()); };
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        Memory mem;
        Build b(mem);
        const int n = 1 + int(rng() % 6);
        // About one round in ten may mix sector sizes; in the others a mix would hide the
        // remaining cases behind the same refusal.
        const bool mixed = rng() % 10 == 0;
        for (int i = 0; i < n; ++i) {
            if (rng() % 4 == 0) {
                DiskFields d;
                // Six of the nine entries are the disk kinds 3, 6 and 7. The others bring in an
                // ignored kind (5), a refused one (1) and 9.
                d.kind = uint8_t(pick({3, 6, 7, 3, 6, 7, 5, 9, 1}));
                // The last value is 2^44 - 1 sectors, far beyond what 32-bit sector numbers can
                // hold.
                d.totalSectors = pick({0, 1000, 300000, 1u << 24, ~uint64_t{0} >> 20});
                d.heads = uint32_t(pick({0, 16, 255, 256}));
                d.sectors = uint32_t(pick({0, 32, 63, 64}));
                d.styleBits = uint16_t(pick({0, 0, 4, 4, 1, 2}));
                b.AddDisk(d);
            } else {
                PartitionFields f;
                // One partition in twenty is empty, which is enough to have the whole build
                // refused.
                f.size = rng() % 20 == 0 ? 0 : pick({1, 63, 20000, 100000, 1u << 22});
                f.start = pick({0, 63, 2048, 100000, 1u << 30, uint64_t{1} << 40});
                f.primary = rng() % 3 != 0;
                f.fsType = uint8_t(rng() % 6);
                f.sectorSize = mixed ? uint32_t(pick({512, 4096})) : 512;
                b.AddPartition(f);
            }
        }
        if (round % 2 == 0) {
            // As the array opener gives them: partitions by their start.
            std::vector<size_t> at;
            std::vector<VBF::VbfPart*> sorted;
            for (size_t i = 0; i < b.parts.size(); ++i) {
                if (b.parts[i]->GetHdr()->kind == 0) {
                    // Remembers the places the partitions had, so the sorted ones go back into
                    // just these and disk parts keep their positions. Odd rounds skip this and
                    // test unsorted input.
                    at.push_back(i);
                    sorted.push_back(b.parts[i]);
                }
            }
            // Reads the start at 1277, where PartitionHeader stored it, by memcpy since the offset
            // is not aligned. The stable sort keeps partitions with equal starts in the order they
            // were added.
            std::stable_sort(sorted.begin(), sorted.end(), [](VBF::VbfPart* x, VBF::VbfPart* y) {
                uint64_t a = 0, c = 0;
                std::memcpy(&a, reinterpret_cast<const uint8_t*>(x->GetHdr()) + 1277, 8);
                std::memcpy(&c, reinterpret_cast<const uint8_t*>(y->GetHdr()) + 1277, 8);
                return a < c;
            });
            for (size_t i = 0; i < at.size(); ++i) {
                b.parts[at[i]] = sorted[i];
            }
        }
        const uint32_t rc = b.Run();
        ++answers[rc];
        if (rc != 0) {
            EXPECT_EQ(b.parts, b.original);
            // After a refusal there is no layout to look at; the destructor still checks that all
            // parts are released.
            continue;
        }
        const VBF::VbfLayout& l = *b.layout;
        // End of the entry before. Requiring each start to be at or after it proves in one pass
        // that the entries are in order and do not overlap; touching is allowed.
        uint64_t next = 0;
        for (uint32_t i = 0; i < l.PartCount; ++i) {
            const VBF::VbfArcLayout& e = l.Parts[i];
            EXPECT_NE(e.part, nullptr);
            EXPECT_GE(e.start, next) << "entry " << i;
            EXPECT_LE(e.start + e.size, l.TotalSectors) << "entry " << i;
            next = e.start + e.size;
        }
        int placed = 0;
        for (size_t i = 0; i < b.parts.size(); ++i) {
            // Each null in the array stands for a part that was moved, so the count must equal the
            // number of layout entries; otherwise a part was lost or is owned twice.
            placed += b.parts[i] == nullptr;
        }
        EXPECT_EQ(placed, int(l.PartCount));
    }
    // Most inputs must build: the refusals are not all there is.
    EXPECT_GT(answers[0], 150);
}

TEST(VirtualRWBlockTest, TheOverlayAsADiskForThePartitioningLibrary) {
    Memory mem;
    VBF::VbfRW* ov = nullptr;
    ASSERT_EQ(VBF::CreateRW(mem.get(), nullptr, &ov), 0u);
    VBF::VbfLayout l{};
    l.SectorSize = 512;
    // 2048 / (16 x 63) rounded down gives the two cylinders below.
    l.TotalSectors = 2048;
    l.Cylinders = 2;
    l.Heads = 16;
    l.Sectors = 63;
    std::memcpy(l.Model, VBF::s_DefaultModel, sizeof l.Model);
    uint8_t id[16];
    for (int i = 0; i < 16; ++i) {
        id[i] = uint8_t(i + 1);
    }
    vbftest::RecordingLog log;
    VBF::VirtualRWBlock dev(&log, ov, &l, id);
    EXPECT_FALSE(dev.IsReadOnly());
    EXPECT_EQ(dev.GetSectorSize(), 512u);
    EXPECT_EQ(dev.GetNumberOfBytes(), 2048u * 512);
    EXPECT_EQ(dev.DiscardRange(0, 512), api::kErrNotSupported);
    EXPECT_EQ(dev.Close(), api::kErrNotSupported);
    EXPECT_EQ(dev.Flush(0), 0u);

    std::vector<uint8_t> w(512, 0x77), r(512, 0);
    // Bytes 1024 to 1535 are the third sector. Reading the same bytes back shows that the device
    // reaches the overlay at an unshifted offset.
    ASSERT_EQ(dev.WriteBytes(1024, w.data(), w.size(), 0), 0u);
    ASSERT_EQ(dev.ReadBytes(1024, r.data(), r.size(), 0), 0u);
    EXPECT_EQ(r, w);
    // The overlay's refusal is logged and answered with all ones.
    EXPECT_EQ(dev.ReadBytes(0, nullptr, 512, 0), ~api::Result{0});
    EXPECT_EQ(dev.WriteBytes(0, w.data(), 0, 0), ~api::Result{0});
    // Just the two failed transfers. The unsupported calls further up were answered without an
    // entry in the log.
    EXPECT_EQ(log.errors.size(), 2u);

    uint8_t out[160];
    // Starts at 9 so that the 0 checked below must have been written by the call.
    size_t returned = 9;
    ASSERT_EQ(dev.IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, out, 16, &returned), 0u);
    EXPECT_EQ(std::memcmp(out, id, 16), 0);
    // The identifier is delivered in the buffer, yet the reported length is 0; a caller cannot use
    // it to tell whether data came.
    EXPECT_EQ(returned, 0u);
    // One byte too few for the 160-byte record is refused, which pins the exact limit together
    // with the next call.
    EXPECT_EQ(dev.IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out, 159, &returned),
              api::kErrInvalid);
    ASSERT_EQ(dev.IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, out, 160, &returned), 0u);
    EXPECT_EQ(returned, 160u);
    api::DISK_INFORMATION info{};
    // Copied out of the byte array because that has no guaranteed alignment for the struct.
    std::memcpy(&info, out, sizeof info);
    EXPECT_EQ(info.cylinders, 2u);
    EXPECT_EQ(info.mediaType, 12u);
    EXPECT_EQ(info.tracksPerCylinder, 16u);
    EXPECT_EQ(info.sectorsPerTrack, 63u);
    EXPECT_EQ(info.totalSectors, 2048u);
    EXPECT_STREQ(info.description, "VBF archive");
    EXPECT_EQ(dev.IoControl(516, nullptr, 0, out, 160, &returned), api::kErrNotSupported);
    // The device refused Close, so the overlay is destroyed here, before `mem` checks for
    // leftovers.
    ov->Destroy();
}

TEST(BuildTemplateTest, EveryRefusedAllocationFailsCleanly) {
    bool built = false;
    // Tries every allowance from 0 to 16, then in steps that grow by a sixteenth (16, 18, 20, and
    // so on), so early failure points are all hit and later ones sampled. It ends with the first
    // build that succeeds.
    for (uint64_t allow = 0; allow < 4000 && !built; allow += 1 + allow / 16) {
        SCOPED_TRACE(allow);
        Memory mem;
        {
            Build b(mem);
            for (int i = 0; i < 3; ++i) {
                PartitionFields f;
                f.size = 20000;
                // Two primaries and a logical partition, so allocations for the extended partition
                // are among those refused.
                f.primary = i < 2;
                b.AddPartition(f);
            }
            vbftest::ShortMemory shortMem(mem.get(), allow);
            const uint32_t rc = b.Run(&shortMem);
            built = rc == 0;
            // Not only kNaOutOfMemory is accepted: a refused allocation may also surface as one of
            // the other two codes.
            EXPECT_TRUE(rc == 0 || rc == kNaOutOfMemory || rc == kNaBadParam || rc == kNaInternal)
                << std::hex << rc;
            if (rc != 0) {
                // Wherever the allocation failed, placed parts must be back with the caller and
                // both outputs null. The end of the inner block then destroys the Build, and `mem`
                // checks that the half-finished work was freed.
                EXPECT_EQ(b.parts, b.original);
                EXPECT_EQ(b.layout, nullptr);
                EXPECT_EQ(b.overlay, nullptr);
            }
        }
    }
    // Without this the loop could run to its limit with failures alone and the test would still
    // pass.
    EXPECT_TRUE(built);
}

}  // namespace
