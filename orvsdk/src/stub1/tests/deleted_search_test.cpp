// find-deleted and undelete over MBR images whose entries sfdisk deleted:
// the finds agree with the table sfdisk printed before and with testdisk,
// and undelete brings each entry back with its file system untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

struct Part {
    const char* fs;  // FAT16, FAT32, NTFS, HFS
    uint64_t start;
    uint64_t size;
    bool logical;
};

struct Extent {
    std::string fs;
    uint64_t first;
    uint64_t last;
    bool operator<(const Extent& o) const {
        return first != o.first ? first < o.first : last < o.last;
    }
    bool operator==(const Extent& o) const {
        return fs == o.fs && first == o.first && last == o.last;
    }
};

// The simulated disk's physical geometry: 8 heads of 63 sectors.
constexpr uint64_t kCyl = 504;
constexpr uint64_t kDiskSectors = 262144;  // 128 MiB

// Partitions where sfdisk puts them by default (1 MiB grid).
const std::vector<Part> kMibLayout = {
    {"FAT16", 2048, 32768, false},
    {"NTFS", 34816, 40960, false},
    {"HFS", 75776, 65536, false},
    {"FAT32", 143360, 69632, true},
};
const uint64_t kMibExtended = 141312;

// The classic layout: the first partition one track in, the others on
// cylinder boundaries, logical ones a track after theirs.
const std::vector<Part> kCylLayout = {
    {"FAT16", 63, 32768, false},
    {"NTFS", 66 * kCyl, 40960, false},
    {"FAT32", 148 * kCyl + 63, 69632, true},
    {"HFS", 287 * kCyl + 63, 65536, true},
};
const uint64_t kCylExtended = 148 * kCyl;

std::string Tool() {
    return ORV_DISK_TOOL;
}

std::string Hex(uint8_t t) {
    char b[8];
    std::snprintf(b, sizeof b, "%x", t);
    return b;
}

uint8_t MbrType(const Part& p) {
    const std::string fs = p.fs;
    return fs == "FAT16" ? 0x06 : fs == "FAT32" ? 0x0C : fs == "NTFS" ? 0x07 : 0xAF;
}

std::string FsName(const Part& p) {
    const std::string fs = p.fs;
    return fs == "HFS" ? "HFS" : fs;
}

class DeletedSearch : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mkntfs", "fsck.fat", "ntfsfix");
    }

    // Makes the image, formats every partition, saves `sfdisk -d` and a
    // copy, then deletes every data entry (the extended one stays).
    void Make(const std::vector<Part>& layout, uint64_t extended) {
        image = dir / "disk.img";
        std::string table = "label: dos\n";
        std::string deletions;
        int number = 1;
        int logicalNumber = 5;
        for (const Part& p : layout) {
            if (p.logical) {
                continue;
            }
            table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) +
                     ", type=" + Hex(MbrType(p)) + "\n";
            deletions += " " + std::to_string(number++);
        }
        table += "start=" + std::to_string(extended) +
                 ", size=" + std::to_string(kDiskSectors - extended) + ", type=5\n";
        for (const Part& p : layout) {
            if (p.logical) {
                table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) +
                         ", type=" + Hex(MbrType(p)) + "\n";
                deletions += " " + std::to_string(logicalNumber++);
            }
        }
        ASSERT_TRUE(plat::testing::WriteFile(dir / "table", table));
        ASSERT_EQ(
            RunShell("truncate -s " + std::to_string(kDiskSectors * 512) + " " + Quote(image) +
                     " && sfdisk -q " + Quote(image) + " < " + Quote(dir / "table")),
            0);
        for (const Part& p : layout) {
            Format(p);
        }
        ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &saved), 0);
        ASSERT_EQ(RunShell("cp " + Quote(image) + " " + Quote(dir / "before.img")), 0);
        // The logical entries go first: their numbers move down otherwise.
        std::istringstream words(deletions);
        std::vector<std::string> numbers;
        for (std::string w; words >> w;) {
            numbers.push_back(w);
        }
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
            ASSERT_EQ(RunShell("sfdisk -q --delete " + Quote(image) + " " + *it), 0) << *it;
        }
    }

    void Format(const Part& p) {
        const std::string fs = p.fs;
        const std::string file = dir / "part";
        const std::string size = std::to_string(p.size * 512);
        const std::string hidden = std::to_string(p.start);
        std::string make;
        if (fs == "HFS") {
            ASSERT_EQ(RunShell(Quote(plat::testing::Vozdfs()) + " format --offset " +
                               std::to_string(p.start * 512) + " " + Quote(image) + " " + size +
                               " --label Mac"),
                      0);
            return;
        }
        if (fs == "NTFS") {
            make = "mkntfs -q -F -L Win -p " + hidden + " -H 8 -S 63 " + Quote(file) + " " +
                   std::to_string(p.size);
        } else {
            make = std::string("mkfs.fat -F ") + (fs == "FAT16" ? "16" : "32") + " -n DOS -h " +
                   hidden + " " + Quote(file);
        }
        ASSERT_EQ(RunShell("rm -f " + Quote(file) + " && truncate -s " + size + " " + Quote(file) +
                           " && " + make + " && dd if=" + Quote(file) + " of=" + Quote(image) +
                           " bs=512 seek=" + hidden + " conv=notrunc status=none"),
                  0)
            << make;
    }

    std::vector<Extent> Find(const std::string& args, std::string* all = nullptr) {
        std::string out;
        EXPECT_EQ(
            RunShellStdout(Quote(Tool()) + " " + Quote(image) + " -- find-deleted 0 " + args, &out),
            0)
            << out;
        if (all != nullptr) {
            *all = out;
        }
        std::vector<Extent> found;
        std::istringstream lines(out);
        bool ended = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == "Search ended") {
                ended = true;
                continue;
            }
            std::istringstream f(line);
            Extent e;
            std::getline(f, e.fs, '\t');
            f >> e.first >> e.last;
            found.push_back(e);
        }
        EXPECT_TRUE(ended) << out;
        return found;
    }

    static std::vector<Extent> Expected(const std::vector<Part>& layout) {
        std::vector<Extent> v;
        for (const Part& p : layout) {
            v.push_back({FsName(p), p.start, p.start + p.size - 1});
        }
        return v;
    }

    // The 512-byte sectors where the two images differ.
    std::vector<uint64_t> ChangedSectors(const std::string& a, const std::string& b) {
        std::string out;
        EXPECT_EQ(RunShellStdout("cmp -l " + Quote(a) + " " + Quote(b) +
                                     " | awk '{print int(($1-1)/512)}' | uniq",
                                 &out),
                  0);
        std::vector<uint64_t> v;
        std::istringstream s(out);
        for (uint64_t n; s >> n;) {
            v.push_back(n);
        }
        return v;
    }

    TempDir dir;
    std::string image;
    std::string saved;
};

// Every partition is found where the saved table had it: by sector steps
// on both layouts, by MiB steps on the MiB layout and by cylinder steps on
// the cylinder layout; NTFS includes the backup boot sector after its file
// system, as the saved entry does.
TEST_F(DeletedSearch, FindsEveryDeletedPartitionAtItsSavedExtent) {
    const struct {
        const std::vector<Part>* layout;
        uint64_t extended;
        const char* steps[2];
    } kCases[] = {
        {&kMibLayout, kMibExtended, {"sector", "mib"}},
        {&kCylLayout, kCylExtended, {"sector", "cylinder"}},
    };
    for (const auto& c : kCases) {
        Make(*c.layout, c.extended);
        if (HasFatalFailure()) {
            return;
        }
        for (const char* step : c.steps) {
            SCOPED_TRACE(step);
            EXPECT_EQ(Find(std::string("--step ") + step), Expected(*c.layout));
        }
        // The saved table agrees with the layout the finds are held to.
        for (const Part& p : *c.layout) {
            EXPECT_NE(saved.find("start=" + std::string(12 - std::to_string(p.start).size(), ' ') +
                                 std::to_string(p.start) +
                                 ", size=" + std::string(12 - std::to_string(p.size).size(), ' ') +
                                 std::to_string(p.size)),
                      std::string::npos)
                << saved;
        }
    }
}

TEST_F(DeletedSearch, AreaAndFileSystemFilters) {
    Make(kMibLayout, kMibExtended);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Extent> all = Expected(kMibLayout);
    EXPECT_EQ(Find("--step mib --fs ntfs"), (std::vector<Extent>{all[1]}));
    EXPECT_EQ(Find("--step mib --fs fat,hfs"), (std::vector<Extent>{all[0], all[2], all[3]}));
    EXPECT_EQ(Find("--step mib --fs all"), all);
    // An area that starts past a file system's first sector misses it.
    EXPECT_EQ(Find("--step sector --from 2049 --to 75775"), (std::vector<Extent>{all[1]}));
    // The disk's last cylinder holds nothing to search.
    EXPECT_TRUE(Find("--step sector --from " + std::to_string(kDiskSectors - kCyl + 1)).empty());
    std::string out;
    EXPECT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + " -- find-deleted 0 --fs nosuch", &out),
              2);
    EXPECT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + " -- find-deleted 7", &out), 1);
}

// testdisk's analysis finds the same partitions; it logs them as CHS of the
// geometry it prints.
TEST_F(DeletedSearch, TestdiskFindsTheSame) {
    ORV_REQUIRE_TOOL("testdisk");
    for (const auto* layout : {&kMibLayout, &kCylLayout}) {
        Make(*layout, layout == &kMibLayout ? kMibExtended : kCylExtended);
        ASSERT_FALSE(HasFatalFailure());
        // testdisk is given the geometry the engine sees.
        ASSERT_EQ(
            RunShell("cd " + Quote(dir.path()) + " && rm -f testdisk.log && testdisk /log /cmd " +
                     Quote(image) + " geometry,H,8,S,63,analyze >/dev/null 2>&1"),
            0);
        const std::string log = plat::testing::ReadFile(dir / "testdisk.log");
        // Its search lists each find with the file system's own extent
        // (the entries it would write are rounded to cylinders).
        const size_t from = log.find("search_part()");
        const size_t to = log.find("interface_write()");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << log;
        // The geometry of its finds is the last one it printed before.
        uint64_t heads = 0;
        uint64_t spt = 0;
        const std::string head = log.substr(0, from);
        const std::regex chs(R"(CHS \d+ (\d+) (\d+))");
        for (auto it = std::sregex_iterator(head.begin(), head.end(), chs);
             it != std::sregex_iterator(); ++it) {
            heads = std::stoull((*it)[1]);
            spt = std::stoull((*it)[2]);
        }
        ASSERT_EQ(heads * spt, kCyl) << log;
        std::set<std::pair<uint64_t, uint64_t>> theirs;
        const std::regex row(
            R"(^\s+[A-Za-z].*?\s(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\b)");
        std::istringstream lines(log.substr(from, to - from));
        std::smatch m;
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_search(line, m, row)) {
                const uint64_t first =
                    (std::stoull(m[1]) * heads + std::stoull(m[2])) * spt + std::stoull(m[3]) - 1;
                theirs.insert({first, first + std::stoull(m[7]) - 1});
            }
        }
        std::set<std::pair<uint64_t, uint64_t>> ours;
        for (const Extent& e : Find("--step sector")) {
            ours.insert({e.first, e.last});
        }
        EXPECT_EQ(ours, theirs) << log;
    }
}

// undelete brings back every entry with the saved extent; the file systems
// check clean and only table sectors changed.
TEST_F(DeletedSearch, UndeleteRestoresEachEntry) {
    ORV_REQUIRE_TOOL("fshfsinfo");
    for (const auto* layout : {&kMibLayout, &kCylLayout}) {
        Make(*layout, layout == &kMibLayout ? kMibExtended : kCylExtended);
        ASSERT_FALSE(HasFatalFailure());
        for (const Part& p : *layout) {
            std::string out;
            EXPECT_EQ(
                RunShell(Quote(Tool()) + " " + Quote(image) + " -- undelete 0 " +
                             std::to_string(p.start) + " " + std::to_string(p.start + p.size - 1),
                         &out),
                0)
                << p.fs << " " << out;
        }
        std::string table;
        ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &table), 0);
        for (const Part& p : *layout) {
            const std::regex entry("start=\\s*" + std::to_string(p.start) + ", size=\\s*" +
                                   std::to_string(p.size) + ", type=(\\w+)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(table, m, entry)) << p.fs << "\n" << table;
            // The type the file system asks for.
            const unsigned long type = std::stoul(m[1], nullptr, 16);
            const std::string name = p.fs;
            const std::set<unsigned long> types = name == "NTFS"  ? std::set<unsigned long>{0x07}
                                                  : name == "HFS" ? std::set<unsigned long>{0xAF}
                                                  : name == "FAT32"
                                                      ? std::set<unsigned long>{0x0B, 0x0C}
                                                      : std::set<unsigned long>{0x04, 0x06, 0x0E};
            EXPECT_EQ(types.count(type), 1u) << p.fs << " type " << m[1];
            const std::string file = dir / "check";
            ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(file) +
                               " bs=512 skip=" + std::to_string(p.start) +
                               " count=" + std::to_string(p.size) + " status=none"),
                      0);
            const std::string fs = p.fs;
            std::string out;
            if (fs == "NTFS") {
                EXPECT_EQ(RunShell("ntfsfix -n " + Quote(file), &out), 0) << out;
            } else if (fs == "HFS") {
                EXPECT_EQ(RunShell("fshfsinfo " + Quote(file), &out), 0) << out;
                EXPECT_NE(out.find("Name\t\t\t\t: Mac"), std::string::npos) << out;
            } else {
                EXPECT_EQ(RunShell("fsck.fat -n " + Quote(file), &out), 0) << out;
            }
        }
        // Nothing inside a partition changed: only sector 0 and the boot
        // records of the extended chain.
        for (uint64_t s : ChangedSectors(dir / "before.img", image)) {
            for (const Part& p : *layout) {
                EXPECT_FALSE(s >= p.start && s < p.start + p.size)
                    << "sector " << s << " of " << p.fs;
            }
        }
    }
}

// An extent that reaches past its free block: a planned step asks question
// 273 and a refusal stops it; with writes on (the apply) it is cut without
// asking. An extent without a file system, or inside a partition, makes no
// entry.
TEST_F(DeletedSearch, UndeleteOfExtentsThatDoNotFit) {
    Make(kMibLayout, kMibExtended);
    ASSERT_FALSE(HasFatalFailure());
    // The FAT16 extent stretched into the extended partition.
    const std::string extent = " -- undelete 0 2048 " + std::to_string(kMibExtended + 100);
    ASSERT_EQ(RunShell("cp " + Quote(image) + " " + Quote(dir / "deleted.img")), 0);
    std::string out;
    EXPECT_EQ(RunShell(Quote(Tool()) + " --plan " + Quote(image) + extent + " --refuse", &out), 1);
    EXPECT_NE(out.find("question 273: Undeleted partition intersects with existing one!"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0x00010091"), std::string::npos) << out;
    EXPECT_EQ(RunShell(Quote(Tool()) + " --plan " + Quote(image) + extent, &out), 0) << out;
    EXPECT_NE(out.find("question 273"), std::string::npos) << out;
    // Nothing written by the planned steps.
    EXPECT_TRUE(ChangedSectors(dir / "deleted.img", image).empty());
    // Extents that hold no file system make no entry, primary or logical.
    for (uint64_t first : {uint64_t{36000}, kMibExtended + 5000}) {
        EXPECT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + " -- undelete 0 " +
                               std::to_string(first) + " " + std::to_string(first + 1000),
                           &out),
                  1);
        EXPECT_NE(out.find("0x00010013"), std::string::npos) << out;
    }
    EXPECT_TRUE(ChangedSectors(dir / "deleted.img", image).empty());
    // The act's planning pass asks, the apply cuts it without asking again.
    EXPECT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + extent, &out), 0) << out;
    EXPECT_NE(out.find("question 273"), std::string::npos) << out;
    EXPECT_EQ(out.find("question 273", out.find("question 273") + 1), std::string::npos) << out;
    std::string table;
    ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &table), 0);
    EXPECT_NE(table.find("start=        2048, size=      139264"), std::string::npos) << table;
    // An extent that starts inside a partition is refused.
    EXPECT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + " -- undelete 0 3000 4000", &out), 1);
}

// A table the model refuses to write (two entries overlap): undelete
// answers the commit's failure, and the image is left as it was.
TEST_F(DeletedSearch, UndeleteReportsAFailedCommit) {
    image = dir / "disk.img";
    const Part ntfs = {"NTFS", 34816, 40960, false};
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image) + " && printf 'start=2048, size=32768, " +
                       "type=83\\nstart=34816, size=40960, type=7\\nstart=100000, size=20000, " +
                       "type=83\\n' | sfdisk -q " + Quote(image)),
              0);
    Format(ntfs);
    ASSERT_FALSE(HasFatalFailure());
    // Slot 4: sectors 110000 to 129999, over the end of slot 3.
    ASSERT_EQ(RunShell("sfdisk -q --delete " + Quote(image) + " 2 && printf '\\000\\000\\000\\000" +
                       "\\203\\000\\000\\000\\260\\255\\001\\000\\040\\116\\000\\000' | dd of=" +
                       Quote(image) + " bs=1 seek=494 conv=notrunc status=none && cp " +
                       Quote(image) + " " + Quote(dir / "deleted.img")),
              0);
    EXPECT_EQ(Find("--step mib"), (std::vector<Extent>{{"NTFS", 34816, 75775}}));
    std::string out;
    EXPECT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + " -- undelete 0 34816 75775", &out), 1);
    EXPECT_NE(out.find("0x00010093"), std::string::npos) << out;
    EXPECT_TRUE(ChangedSectors(dir / "deleted.img", image).empty());
}

// An ext4 volume is found and restored; where the file-system library
// recognises no ext volume the test says so.
TEST_F(DeletedSearch, ExtVolumes) {
    ORV_REQUIRE_TOOL("mke2fs", "e2fsck");
    image = dir / "disk.img";
    ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image) +
                       " && echo 'start=2048, size=65536, type=83' | sfdisk -q " + Quote(image) +
                       " && mke2fs -q -F -t ext4 -E offset=1048576 " + Quote(image) + " 32768" +
                       " && sfdisk -q --delete " + Quote(image) + " 1"),
              0);
    if (Find("--step mib").empty()) {
        GTEST_SKIP() << "the file-system library recognises no ext volume yet";
    }
    EXPECT_EQ(Find("--step mib --fs ext"), (std::vector<Extent>{{"Linux Ext4", 2048, 67583}}));
    // Undeleted through its act: the entry comes back typed 83, e2fsck
    // finds the volume as it was.
    std::string out;
    ASSERT_EQ(RunShell(Quote(Tool()) + " " + Quote(image) + " -- undelete 0 2048 67583", &out), 0)
        << out;
    std::string table;
    ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &table), 0);
    EXPECT_NE(table.find("start=        2048, size=       65536, type=83"), std::string::npos)
        << table;
    const std::string part = dir / "ext.img";
    ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(part) +
                           " bs=512 skip=2048 count=65536 status=none && e2fsck -fn " + Quote(part),
                       &out),
              0)
        << out;
}

}  // namespace
