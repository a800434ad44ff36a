// The FAT checker against fsck.fat -n over damaged mkfs.fat / mcopy images.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "enginetest/message_sink.h"
#include "testing/sha256.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fat/tests/fat_test_util.h"

namespace fat_test {
namespace {

using plat::testing::Sha256Of;
using VOZD::CHKDSK_INFO;
using VOZD::OptCheck;

// Where things lie on a FAT12/16/32 image, read by a reader of its own.
struct Geometry {
    // Sizes are in the units of the boot sector: `reserved` and `fatSize` in sectors,
    // `rootEntries` in entries. The methods turn them into byte offsets in the image.
    uint32_t bytesPerSector, sectorsPerCluster, reserved, fats, fatSize, rootEntries;
    uint32_t rootCluster;
    bool fat32;
    uint64_t Fat(uint32_t copy) const {
        // Widened to 64 bits before multiplying, so offsets in large images do not wrap.
        return (uint64_t(reserved) + uint64_t(copy) * fatSize) * bytesPerSector;
    }
    // The area right after the last FAT. On FAT32 there is no fixed root, and this is where the
    // data begins.
    uint64_t RootDir() const { return Fat(fats); }
    uint64_t Data() const {
        // The root is rounded up to whole sectors. On FAT32 `rootEntries` is 0, so the term
        // vanishes and Data equals RootDir.
        return RootDir() +
               (uint64_t(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
    }
    uint64_t Cluster(uint32_t c) const {
        // Cluster numbers start at 2, so `c` must be at least 2; a smaller one would wrap in the
        // subtraction.
        return Data() + uint64_t(c - 2) * sectorsPerCluster * bytesPerSector;
    }
};

// Reads a little-endian number of up to 4 bytes, from the highest byte down.
uint32_t Le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | uint8_t(s[at + size_t(i)]);
    }
    return v;
}

// Reads and damages an image directly, without the code under test, so a mistake in the checker
// cannot hide itself. The geometry is taken from the boot sector once, at construction; an Image
// made after that sector has been zeroed would have no usable geometry.
class Image {
public:
    explicit Image(const std::string& path) : m_path(path) {
        const std::string b = ReadHead(path, 512);
        g.bytesPerSector = Le(b, 11, 2);
        g.sectorsPerCluster = uint8_t(b[13]);
        g.reserved = Le(b, 14, 2);
        g.fats = uint8_t(b[16]);
        g.rootEntries = Le(b, 17, 2);
        // A zero 16-bit FAT size marks FAT32, whose size lies in the 32-bit field at 36. FAT12 is
        // not told apart from FAT16 here.
        g.fat32 = Le(b, 22, 2) == 0;
        g.fatSize = g.fat32 ? Le(b, 36, 4) : Le(b, 22, 2);
        g.rootCluster = g.fat32 ? Le(b, 44, 4) : 0;
    }
    std::string Read(uint64_t at, size_t n) const {
        std::string s(n, '\0');
        // Opened and closed for each access, so no descriptor is held while other tools work on
        // the image.
        const int fd = ::open(m_path.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, s.data(), n, off_t(at)), ssize_t(n));
        ::close(fd);
        return s;
    }
    void Write(uint64_t at, const std::string& bytes) const {
        const int fd = ::open(m_path.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
        ::close(fd);
    }
    void Put(uint64_t at, uint32_t v, int bytes) const {
        std::string s;
        for (int i = 0; i < bytes; ++i) {
            // Lowest byte first, and only `bytes` of them: 0x300 in 2 bytes is stored as 00 03.
            s.push_back(char(v >> (8 * i)));
        }
        Write(at, s);
    }
    // The FAT entry in every copy.
    void SetFat(uint32_t cluster, uint32_t value) const {
        // Changing the copies alike keeps the damage to the chain itself; otherwise a difference
        // between the FATs would be reported as well. The entry widths are 4 and 2 bytes, so this
        // does not serve FAT12.
        for (uint32_t copy = 0; copy < g.fats; ++copy) {
            Put(g.Fat(copy) + uint64_t(cluster) * (g.fat32 ? 4 : 2), value, g.fat32 ? 4 : 2);
        }
    }
    // The byte offset of the short entry named `name` (11 bytes) in the
    // directory starting at `cluster` (0: the root).
    uint64_t Entry(uint32_t cluster, const char* name) const {
        uint64_t at = 0;
        size_t bytes = 0;
        // The root of FAT12 and FAT16 is a fixed area; on FAT32 it is a chain that starts at
        // `rootCluster`.
        if (cluster == 0 && !g.fat32) {
            at = g.RootDir();
            bytes = size_t(g.rootEntries) * 32;
        } else {
            at = g.Cluster(cluster == 0 ? g.rootCluster : cluster);
            // Just the first cluster of a directory is searched, which is enough for the few
            // entries the fixtures make.
            bytes = size_t(g.sectorsPerCluster) * g.bytesPerSector;
        }
        const std::string t = Read(at, bytes);
        for (size_t i = 0; i + 32 <= t.size(); i += 32) {
            if (t.compare(i, 11, name) == 0) {
                return at + i;
            }
        }
        ADD_FAILURE() << "no entry " << name;
        // The failure is recorded but the test runs on, so the caller goes on with offset 0.
        return 0;
    }
    uint32_t StartOf(uint64_t entry) const {
        const std::string e = Read(entry, 32);
        // The high half of the start cluster at offset 20 counts on FAT32 alone. On FAT16 the
        // tests put an EA handle there, which must not get into the cluster number.
        return Le(e, 26, 2) | (g.fat32 ? Le(e, 20, 2) << 16 : 0);
    }
    Geometry g{};

private:
    std::string m_path;
};

struct Outcome {
    Result result;
    uint32_t status;
    CHKDSK_INFO info;
    std::vector<std::string> messages;
};

// Runs the checker once on an image and gathers its result, status and messages. With or without
// `fix` it must not write, which the device's write count proves for each call.
Outcome Check(const std::string& image, uint8_t fix = 0) {
    testing_services::EngineServices svc{false};
    FixedTime clock;
    testing_dev::FileDevice device(image, false);
    testing_dev::MessageSink sink;
    OptCheck options{};
    options.fix = fix;
    Outcome out{};
    out.result =
        VOZD::CheckFat(svc.mm, &device, svc.strings, &clock, &sink, nullptr, &options, &out.info);
    out.status = out.info.Status;
    out.messages = sink.messages;
    EXPECT_EQ(device.writeCalls, 0);
    return out;
}

// True if one of the messages contains the text, so the cases can name the stable part of a
// message and leave out the numbers after it.
bool Said(const Outcome& o, const std::string& text) {
    for (const std::string& m : o.messages) {
        if (m.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int FsckStatus(const std::string& image) {
    std::string out;
    return Sh("fsck.fat -n " + Quote(image) + " >/dev/null 2>&1", &out);
}

// F1 (5000 bytes), F2 (3000 bytes) in the root, and D/E/G.TXT below.
std::string MakeFixture(const TempDir& tmp, const std::string& name, const std::string& mkfs,
                        uint32_t kib) {
    // The files are copied one after another into an empty volume. The cases count on F1 having
    // its clusters in a row, as they address the second and third as start + 1 and start + 2.
    const std::string image = tmp / name;
    EXPECT_EQ(Sh("mkfs.fat -C " + mkfs + " -n TESTVOL -i 1234ABCD " + Quote(image) + " " +
                 std::to_string(kib) + " >/dev/null"),
              0);
    // With 2048-byte clusters F1 takes 3 clusters, F2 takes 2 and G.TXT takes 1.
    WriteFile(tmp / "f1", Pattern(5000, 1));
    WriteFile(tmp / "f2", Pattern(3000, 2));
    WriteFile(tmp / "g", Pattern(700, 3));
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "f1") + " ::/F1"), 0);
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "f2") + " ::/F2"), 0);
    EXPECT_EQ(Sh(Mtools(image, "mmd") + " ::/D ::/D/E"), 0);
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "g") + " ::/D/E/G.TXT"), 0);
    return image;
}

// "A long file name.txt" (two long-name parts) and "Readme" (one part,
// short name README) added to a fixture; the offset of the first part of
// the first one in the root.
uint64_t AddLongName(const TempDir& tmp, const std::string& image) {
    WriteFile(tmp / "long", Pattern(100, 4));
    EXPECT_EQ(
        Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "long") + " \"::/A long file name.txt\""), 0);
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "long") + " ::/Readme"), 0);
    // The name has 20 characters and a part holds 13, so two parts of 32 bytes stand before the
    // short entry. The part met first on disk is the one with the higher ordinal; ordinal 1
    // follows at + 32.
    return Image(image).Entry(0, "ALONGF~1TXT") - 64;
}

// An OS/2 extended-attribute file of two clusters in the root holding one
// set, for F1 (handle 1): header, group and handle tables, then the set.
void AddEaFile(const TempDir& tmp, const std::string& image) {
    const Image img(image);
    const uint32_t cluster = img.g.sectorsPerCluster * img.g.bytesPerSector;
    // The first cluster holds the tables and the second the set itself.
    std::string ea(2 * cluster, '\0');
    auto put16 = [&](size_t at, uint32_t v) {
        ea[at] = char(v);
        ea[at + 1] = char(v >> 8);
    };
    ea[0] = 'E';
    ea[1] = 'D';
    for (int g = 1; g < 240; ++g) {
        // The group table has 240 entries of 2 bytes from offset 32 and so ends at 512, where the
        // handle table starts. Group 0 keeps its zero; the others are marked unused.
        put16(32 + size_t(g) * 2, 0xFFFF);  // group 0 at cluster offset 0
    }
    for (size_t h = 0; 512 + h * 2 < cluster; ++h) {
        // Handle 1 points to cluster offset 1, the second cluster of the file, and the others to
        // nothing.
        put16(512 + h * 2, h == 1 ? 1 : 0xFFFF);
    }
    ea[cluster] = 'E';
    ea[cluster + 1] = 'A';
    // The set carries its own handle and, further on, the name of its owner, so they have to agree
    // with the handle put into F1's entry below.
    put16(cluster + 2, 1);
    std::memcpy(ea.data() + cluster + 8, "F1", 2);
    put16(cluster + 26, 10);
    WriteFile(tmp / "ea", ea);
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "ea") + " ::/EADATA.SF"), 0);
    // The file is copied under a name without the space and then renamed in place in its directory
    // entry.
    img.Write(img.Entry(0, "EADATA  SF "), "EA DATA  SF");
    // On FAT16 the two bytes at offset 20 of an entry hold the EA handle.
    img.Put(img.Entry(0, "F1         ") + 20, 1, 2);
}

TEST(FatCheck, DamagedImagesGetTheVerdictOfFsck) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "fsck.fat");
    TempDir tmp;
    // The three fixtures have clusters of 1024, 2048 and 512 bytes, so F1 takes 5, 3 and 10
    // clusters in them.
    const std::string base12 = MakeFixture(tmp, "base12.img", "-F 12 -s 2", 4096);
    const std::string base16 = MakeFixture(tmp, "base16.img", "-F 16 -s 4", 16384);
    const std::string base32 = MakeFixture(tmp, "base32.img", "-F 32 -s 1", 40960);
    const std::string long16 = tmp / "long16.img";
    ASSERT_EQ(Sh("cp " + Quote(base16) + " " + Quote(long16)), 0);
    // The offset is taken once from this image and stays good for the cases, because each works on
    // a byte-for-byte copy.
    const uint64_t lfn = AddLongName(tmp, long16);
    const std::string ea16 = tmp / "ea16.img";
    ASSERT_EQ(Sh("cp " + Quote(base16) + " " + Quote(ea16)), 0);
    AddEaFile(tmp, ea16);
    using Damage = std::function<void(const Image&)>;
    const struct {
        const char* name;
        // A reference, so the base images must outlive the table; they are locals of the test.
        const std::string& base;
        // Gets an Image of the case's own copy, so damages do not add up from one case to the
        // next.
        Damage damage;
        int fsck;         // fsck.fat -n exit status
        uint32_t status;  // ours
        Result result;
        const char* message;
        // What fsck.fat -n reports where its exit status does not tell.
        const char* fsckSays = nullptr;
    } cases[] = {
        {"clean FAT12", base12, [](const Image&) {}, 0, 0, api::kOk, nullptr},
        {"clean FAT16", base16, [](const Image&) {}, 0, 0, api::kOk, nullptr},
        {"clean FAT32", base32, [](const Image&) {}, 0, 0, api::kOk, nullptr},
        {"clean long name", long16, [](const Image&) {}, 0, 0, api::kOk, nullptr},
        {"clean EA file", ea16, [](const Image&) {}, 0, 0, api::kOk, nullptr},
        {"a looping chain", base16,
         [](const Image& i) {
             const uint32_t c = i.StartOf(i.Entry(0, "F1         "));
             // The third and last cluster of F1 points back to the first instead of ending the
             // chain.
             i.SetFat(c + 2, c);
         },
         1, 2, api::kOk, "Error intersect LCN="},
        {"a cluster linked to itself", base32,
         [](const Image& i) {
             const uint32_t c = i.StartOf(i.Entry(0, "F2         "));
             // The second cluster of F2 becomes its own successor, the shortest possible loop.
             i.SetFat(c + 1, c + 1);
         },
         1, 2, api::kErrInconsistent, "Error FAT table incorrect"},
        {"a looping chain on FAT12", base12,
         [](const Image& i) {
             // Entry n of FAT12 is 12 bits at byte n * 3 / 2.
             const uint32_t c = i.StartOf(i.Entry(0, "F1         "));
             const uint32_t n = c + 2;
             // Entry 4 starts at byte 6 and entry 5 at byte 7, in the middle of the byte it shares
             // with entry 4.
             const uint64_t at = uint64_t(n) * 3 / 2;
             const std::string b = i.Read(i.g.Fat(0) + at, 2);
             uint32_t v = uint8_t(b[0]) | uint32_t(uint8_t(b[1])) << 8;
             // Half a byte of the 16-bit word belongs to the neighbouring entry and is kept: the
             // low 4 bits when n is odd, the high 4 when it is even.
             v = (n & 1) != 0 ? (v & 0x000F) | c << 4 : (v & 0xF000) | c;
             for (uint32_t copy = 0; copy < i.g.fats; ++copy) {
                 i.Put(i.g.Fat(copy) + at, v, 2);
             }
         },
         // The chain's last two clusters are left in no chain.
         1, 2, api::kErrInconsistent, "Error intersect LCN="},
        // fsck.fat -n names an orphan long-name part but leaves it alone and
        // exits 0; the check reports it and reads the short entry alone.
        {"a long-name part claiming 3 parts", long16,
         [lfn](const Image& i) { i.Put(lfn, 0x43, 1); }, 0, 2, api::kOk, "Error bad direntry",
         "Unexpected long filename sequence number"},
        {"a second part with a wrong ordinal", long16,
         [lfn](const Image& i) { i.Put(lfn + 32, 0x02, 1); }, 0, 2, api::kOk,
         "Error bad LFN direntry", "Unexpected long filename sequence number"},
        {"a long-name part with a wrong checksum", long16,
         [lfn](const Image& i) { i.Put(lfn + 32 + 13, 0x55, 1); }, 0, 2, api::kOk,
         "Error bad LFN direntry", "Checksum in long filename part wrong"},
        // The later set's long name is the earlier one's short name.
        {"a name met twice", long16,
         [](const Image& i) { i.Write(i.Entry(0, "F2         "), "README     "); }, 1, 2, api::kOk,
         "Error name already exist /Readme"},
        // fsck.fat does not read the OS/2 handles of FAT16 entries.
        {"an EA handle with no set", ea16,
         [](const Image& i) { i.Put(i.Entry(0, "F1         ") + 20, 2, 2); }, 0, 2, api::kOk,
         "Error \"EA DATA. SF\" file incorrect"},
        {"an EA file with a handle of its own", ea16,
         [](const Image& i) { i.Put(i.Entry(0, "EA DATA  SF") + 20, 3, 2); }, 0, 2,
         api::kErrInconsistent, "Error \"EA DATA. SF\" file incorrect"},
        {"short chain", base16,
         [](const Image& i) {
             const uint32_t c = i.StartOf(i.Entry(0, "F1         "));
             // The chain now ends after 2 clusters, or 4096 bytes, while the entry still says
             // 5000.
             i.SetFat(c + 1, 0xFFFF);
         },
         1, 2, api::kErrInconsistent, "Error bad file size SIZE=5000 CLUSTERS=2 in /F1"},
        {"shared cluster", base16,
         [](const Image& i) {
             const uint64_t f1 = i.Entry(0, "F1         ");
             // F2 now starts in the middle of F1's chain, so both files claim the same cluster,
             // and the clusters F2 had before are in no chain.
             i.Put(i.Entry(0, "F2         ") + 26, i.StartOf(f1) + 1, 2);
         },
         1, 2, api::kErrInconsistent, "Error intersect LCN="},
        {"lost clusters", base16, [](const Image& i) { i.SetFat(200, 0xFFFF); }, 1, 2,
         api::kErrInconsistent, "Error FAT table incorrect"},
        {"differing FATs", base16, [](const Image& i) { i.Put(i.g.Fat(1) + 300 * 2, 0xFFFF, 2); },
         1, 2, api::kErrInconsistent, "FAT tables are differ at offset=0 sectors"},
        {"zeroed FAT32 primary boot sector", base32,
         [](const Image& i) { i.Write(0, std::string(512, '\0')); }, 1, 2, api::kOk,
         "Try as FAT32 0x200 bytes per cluster"},
        {"a directory cycle", base32,
         [](const Image& i) {
             const uint32_t d = i.StartOf(i.Entry(0, "D          "));
             // E is made to start at its own parent D, so a walk without a check for clusters
             // already seen would not end. Writing the low half is enough, as the cluster numbers
             // are small.
             i.Put(i.Entry(d, "E          ") + 26, d, 2);
         },
         1, 2, api::kErrInconsistent, "Error intersect LCN="},
        // fsck.fat does not look at timestamps; the check does. The set is
        // passed over, so its clusters then count as lost.
        {"minutes 60 in a subdirectory", base16,
         [](const Image& i) {
             const uint32_t d = i.StartOf(i.Entry(0, "D          "));
             // The time holds hours from bit 11 and minutes from bit 5. Six bits can store 60, but
             // minutes end at 59.
             i.Put(i.Entry(d, "E          ") + 22, (10 << 11) | (60 << 5), 2);
         },
         0, 2, api::kErrInconsistent, "Error time format incorrect E"},
        {"a bad date in the root", base16,
         [](const Image& i) {
             // The date holds years since 1980 from bit 9 and the month from bit 5, so this is
             // month 13 of 2020.
             i.Put(i.Entry(0, "F2         ") + 24, (40 << 9) | (13 << 5) | 1, 2);
         },
         0, 2, api::kErrInconsistent, "Error date format incorrect F2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh copy for each case, numbered because the case names contain spaces and other
        // characters.
        const std::string image = tmp / ("case" + std::to_string(n++) + ".img");
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(c.base) + " " + Quote(image)), 0);
        c.damage(Image(image));
        // Taken after the damage, so the later comparisons show whether the checks changed the
        // damaged image.
        const std::string hash = Sha256Of(image);
        std::string fsckOut;
        EXPECT_EQ(Sh("fsck.fat -n " + Quote(image) + " 2>&1", &fsckOut), c.fsck) << c.name;
        if (c.fsckSays != nullptr) {
            EXPECT_NE(fsckOut.find(c.fsckSays), std::string::npos) << c.name << ": " << fsckOut;
        }
        const Outcome o = Check(image);
        // These are the cases on the image with long names: F1, F2 and G.TXT plus the two files
        // added by AddLongName make 5.
        if (c.fsckSays != nullptr) {
            // The orphan parts are passed over one by one; the short entry
            // after them still counts, read alone.
            EXPECT_EQ(o.info.Files, 5u) << c.name;
        }
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.status, c.status) << c.name;
        // Guards the table as well as the checker: where fsck.fat finds damage, the status here
        // may not be 0.
        EXPECT_EQ(o.status != 0, c.fsck != 0 || c.status != 0) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(Said(o, c.message))
                << c.name << ": " << ::testing::PrintToString(o.messages);
        }
        EXPECT_EQ(Sha256Of(image), hash) << c.name;
        // vozdfs gives the same verdict; the repair it is asked for is not
        // done, so the image, fsck.fat's verdict and a second check stay.
        std::string out;
        // The command line tool folds the status into its exit code: 0 for a clean volume and 4
        // for damage.
        const int expected = o.status == 0 ? 0 : 4;
        EXPECT_EQ(Sh(Quote(VOZDFS_PATH) + " check " + Quote(image) + " 2>&1", &out), expected)
            << c.name << ": " << out;
        EXPECT_EQ(Sh(Quote(VOZDFS_PATH) + " check --fix " + Quote(image) + " 2>&1", &out), expected)
            << c.name << ": " << out;
        // Looks at the output of the run with --fix; the plain check after it overwrites `out`.
        EXPECT_NE(out.find("Check FAT fix error is not implemented"), std::string::npos) << out;
        EXPECT_EQ(Sha256Of(image), hash) << c.name;
        EXPECT_EQ(FsckStatus(image), c.fsck) << c.name;
        EXPECT_EQ(Sh(Quote(VOZDFS_PATH) + " check " + Quote(image) + " 2>&1", &out), expected)
            << c.name << ": " << out;
    }
}

TEST(FatCheck, CleanSummaryAndTheFixOptionWriteNothing) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd", "fsck.fat");
    TempDir tmp;
    const std::string image = MakeFixture(tmp, "clean.img", "-F 16 -s 4", 16384);
    const std::string hash = Sha256Of(image);
    // The fix option on a clean volume must neither change the verdict nor write. The message that
    // repair is not done comes all the same.
    const Outcome o = Check(image, 1);
    EXPECT_EQ(o.result, api::kOk);
    EXPECT_EQ(o.status, 0u);
    EXPECT_TRUE(Said(o, "Check FAT fix error is not implemented"));
    EXPECT_EQ(o.info.Files, 3u);
    EXPECT_EQ(o.info.Directories, 2u);
    // 5000 + 3000 + 700 bytes, the sizes in the entries and not the space taken on disk.
    EXPECT_EQ(o.info.FileBytes, 8700u);
    EXPECT_EQ(o.info.BytesPerCluster, 2048u);
    uint64_t used = 0;
    uint64_t total = 0;
    std::string log;
    ASSERT_TRUE(FsckClusters(image, &used, &total, &log)) << log;
    // The checker's total includes the two reserved FAT entries, which fsck.fat does not count as
    // clusters. The free count has no such difference.
    EXPECT_EQ(o.info.TotalClusters, total + 2);
    EXPECT_EQ(o.info.FreeClusters, total - used);
    EXPECT_EQ(Sha256Of(image), hash);
}

TEST(FatCheck, LargeVolumeWithAZeroedBootSectorIsCheckedFromItsBackup) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat");
    TempDir tmp;
    const std::string image = tmp / "big.img";
    // truncate makes a sparse file, so the large volume takes little real space.
    ASSERT_EQ(Sh("truncate -s 2200M " + Quote(image) + " && mkfs.fat -F 32 " + Quote(image) +
                 " >/dev/null"),
              0);
    // Wipes the primary boot sector and nothing else, so the backup at sector 6 is intact and can
    // supply the layout.
    Image(image).Write(0, std::string(512, '\0'));
    EXPECT_EQ(FsckStatus(image), 1);
    const Outcome o = Check(image);
    EXPECT_EQ(o.result, api::kOk);
    EXPECT_EQ(o.status, 2u);
    EXPECT_TRUE(Said(o, "Try to init from backup BOOT."));
    EXPECT_TRUE(Said(o, "Init FAT from BOOT sector 6"));
    // The primary is unreadable, so it must not also be reported as differing from the backup.
    EXPECT_FALSE(Said(o, "FAT32 backup BOOT sector differ"));
}

// Refused boot fields: each names itself; an exFAT volume goes on to the
// next checker of the mask.
TEST(FatCheck, ForeignAndRefusedBootSectors) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mkfs.exfat");
    TempDir tmp;
    const std::string exfat = tmp / "x.img";
    ASSERT_EQ(
        Sh("truncate -s 32M " + Quote(exfat) + " && mkfs.exfat " + Quote(exfat) + " >/dev/null"),
        0);
    const std::string exfatHash = Sha256Of(exfat);
    // Not even with the fix option does the FAT checker take it (nor write).
    EXPECT_EQ(Check(exfat).result, api::kErrNotRecognised);
    EXPECT_EQ(Check(exfat, 1).result, api::kErrNotRecognised);

    // A static, since a lambda that becomes a plain function pointer cannot capture. It is set
    // again below so that a repeated run of the test starts from false.
    static bool exfatAsked = false;
    exfatAsked = false;
    // The original row is kept and put back later, as the table is shared with other tests in the
    // process.
    VOZD::FsDispatchRow row = VOZD::GetFsDispatchRow(VOZD::kFsExFat);
    VOZD::FsDispatchRow probe = row;
    probe.check = [](api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IBaseStringManager*,
                     api::ITime*, api::IMessage*, api::IBaseLog*, const OptCheck*,
                     CHKDSK_INFO* info) -> Result {
        // Records that the dispatcher went on to exFAT after the FAT checker declined; the result
        // alone would not show which checker answered.
        exfatAsked = true;
        info->Status = 0;
        return api::kOk;
    };
    VOZD::SetFsDispatchRow(VOZD::kFsExFat, probe);
    {
        testing_services::EngineServices svc{false};
        FixedTime clock;
        testing_dev::FileDevice device(exfat, false);
        testing_dev::MessageSink sink;
        OptCheck options{};
        // The mask allows both families, so the FAT checker's refusal has to lead to the next one
        // and not end the check.
        EXPECT_EQ(VOZD::CheckFs(kFatMask | VOZD::kFsExFat, svc.mm, svc.strings, &device, &clock,
                                &sink, nullptr, &options, "x", nullptr),
                  api::kOk);
        // The checks in this block are EXPECT and not ASSERT, so a failure still reaches the line
        // that restores the dispatch row.
        EXPECT_EQ(device.writeCalls, 0);
    }
    EXPECT_EQ(Sha256Of(exfat), exfatHash);
    VOZD::SetFsDispatchRow(VOZD::kFsExFat, row);
    EXPECT_TRUE(exfatAsked);

    // One reserved sector and no alignment put the first FAT at sector 1, a layout the checker can
    // guess when the boot fields are refused.
    const std::string image = MakeFixture(tmp, "media.img", "-F 16 -s 4 -R 1 -a", 16384);
    const struct {
        const char* name;
        uint32_t offset;
        uint32_t value;
        const char* message;
    } cases[] = {
        {"media 0xFA", 21, 0xFA, "Incorrect media type 0xfa"},
        {"sector size 768", 11, 0x300, "Logical sector size 0x300 is incorrect"},
        {"no signature", 510, 0, "Incorrect boot signature 0x0 0xaa"},
    };
    for (const auto& c : cases) {
        const std::string copy = tmp / "refused.img";
        ASSERT_EQ(Sh("cp " + Quote(image) + " " + Quote(copy)), 0);
        // The sector size is a 2-byte field and the others are changed by one byte. At 510 that
        // clears the 55h and leaves AAh, which gives the "0x0 0xaa" of the message.
        Image(copy).Put(c.offset, c.value, c.offset == 11 ? 2 : 1);
        const Outcome o = Check(copy);
        EXPECT_TRUE(Said(o, c.message)) << c.name << ": " << ::testing::PrintToString(o.messages);
        // The FAT copies still lie where they did: the parameters are guessed.
        EXPECT_TRUE(Said(o, "Try as FAT16 0x800 bytes per cluster ROOT size 32 sectors"))
            << c.name << ": " << ::testing::PrintToString(o.messages);
        EXPECT_EQ(o.status, 2u) << c.name;
    }
    {
        const std::string copy = tmp / "f0.img";
        ASSERT_EQ(Sh("cp " + Quote(image) + " " + Quote(copy)), 0);
        // F0h is a valid media byte, so the boot sector is accepted, but entry 0 of the FAT still
        // says F8h and the two are compared.
        Image(copy).Put(21, 0xF0, 1);
        const Outcome o = Check(copy);
        EXPECT_FALSE(Said(o, "Incorrect media type"));
        EXPECT_TRUE(Said(o, "FAT media type 0xf8 differ with BOOT 0xf0"));
    }
}

// The directory and chain services the check walks with, on a FAT16
// volume of mkfs.fat and mtools.
TEST(FatCheck, DriverServicesTheWalkUses) {
    const struct {
        const char* name;  // 11 bytes as stored
        // Bit 0x08 asks for a lower-case base and bit 0x10 for a lower-case extension. They take
        // effect only when `applyCase` is set.
        uint8_t caseBits;
        bool applyCase;
        const char* readable;
    } names[] = {
        {"README  TXT", 0x18, true, "readme.txt"},
        {"README  TXT", 0x18, false, "README.TXT"},
        {"README  TXT", 0x10, true, "README.txt"},
        {"MAKEFILE   ", 0x08, true, "makefile"},
        {"\x05"
         "BC     DE ",
         0, false,
         "\xE5"
         "BC.DE"},
        {"        TXT", 0, false, ""},  // no base: no extension either
    };
    for (const auto& n : names) {
        uint8_t entry[32] = {};
        std::memcpy(entry, n.name, 11);
        entry[12] = n.caseBits;
        // Room for 8 characters, a dot, 3 characters and the NUL.
        char buffer[13];
        // Starts at a value no name can have, so a length that was not written shows up, also for
        // the empty name.
        uint16_t length = 99;
        EXPECT_STREQ(VOZD::CFatDir::GetEntryShortName(entry, buffer, n.applyCase, &length),
                     n.readable);
        EXPECT_EQ(length, std::strlen(n.readable));
    }
    // The checksum mtools wrote into the long-name parts of this name.
    EXPECT_EQ(VOZD::CFatDir::GetShortNameCheckSum(reinterpret_cast<const uint8_t*>("ALONGF~1TXT")),
              0x02);

    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mmd");
    TempDir tmp;
    const std::string image = MakeFixture(tmp, "services.img", "-F 16 -s 4", 16384);
    const Image img(image);
    const uint32_t f1 = img.StartOf(img.Entry(0, "F1         "));
    // F1's three clusters become two runs: f1, f1 + 1, then f1 + 10.
    const std::string split = tmp / "split.img";
    ASSERT_EQ(Sh("cp " + Quote(image) + " " + Quote(split)), 0);
    // Cluster f1 + 10 lies beyond the eight clusters the fixture uses, so the new link does not
    // run into another file.
    Image(split).SetFat(f1 + 1, f1 + 10);
    Image(split).SetFat(f1 + 10, 0xFFFF);
    const std::string self = tmp / "self.img";
    ASSERT_EQ(Sh("cp " + Quote(image) + " " + Quote(self)), 0);
    Image(self).SetFat(f1 + 1, f1 + 1);
    const struct {
        const std::string& image;
        uint32_t cluster;
        Result result;
        uint32_t count;
        // `count` is the length of the run of neighbouring clusters from `cluster`, and `next` the
        // cluster after the run: the start of the next run or the end mark. Hence 2 and f1 + 10
        // for the split file.
        uint32_t next;
    } runs[] = {
        {image, f1, api::kOk, 3, VOZD::kFatEoc},
        {image, f1 + 2, api::kOk, 1, VOZD::kFatEoc},
        {split, f1, api::kOk, 2, f1 + 10},
        {self, f1, api::kErrInconsistent, 1, 0},
        {image, VOZD::kFatEocFirst, api::kErrInconsistent, 0, 0},
    };
    for (const auto& r : runs) {
        testing_services::EngineServices svc{false};
        FixedTime clock;
        testing_dev::FileDevice device(r.image, false);
        auto* fs = static_cast<VOZD::CFileSystemFat*>(
            VOZD::CreateFsFat16(svc.mm, svc.strings, &clock, nullptr));
        ASSERT_NE(fs, nullptr);
        api::IDeviceRWBlock* devices[1] = {&device};
        ASSERT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
        fs->SetReadOnly(true);
        // Both start at 77, so the comparisons prove the call wrote them; the count is checked for
        // failing calls too.
        uint32_t count = 77;
        uint32_t next = 77;
        EXPECT_EQ(fs->GetFragmentLength(r.cluster, &count, &next), r.result) << r.cluster;
        EXPECT_EQ(count, r.count) << r.cluster;
        if (r.result == api::kOk) {
            // After an error the next cluster is not compared, and its column in the table is a
            // filler.
            EXPECT_EQ(next, r.next) << r.cluster;
        }
        // Sets of the fixed root are named under cluster 1, of a folder
        // under its first cluster; without a folder the index stands alone.
        auto* root = static_cast<VOZD::CFatDir*>(fs->GetRoot());
        // The upper 32 bits hold the cluster and the lower 32 the index of the set, so sets of
        // different folders get different ids.
        EXPECT_EQ(fs->GetObjectPos(root, 5), uint64_t(1) << 32 | 5);
        EXPECT_EQ(fs->GetObjectPos(nullptr, 5), 5u);
        VOZD::FATSearchInfo set{};
        ASSERT_EQ(root->Find(kNameUtf8, "D", 1, &set), api::kOk);
        VOZD::CFatDir* d = nullptr;
        ASSERT_EQ(root->CreateInitDirObject(set, &d), api::kOk);
        EXPECT_EQ(fs->GetObjectPos(d, 2), uint64_t(d->StartCluster()) << 32 | 2);
        // The folder's own id must be the position of its set in the parent, so both ways to name
        // it agree.
        EXPECT_EQ(d->GetObjectID(), fs->GetObjectPos(root, set.position));
        EXPECT_GE(d->SlotCount(), 3u);  // ".", ".." and E
        // The folder object is released before the file system it came from.
        d->Destroy();
        fs->Destroy();
        EXPECT_EQ(device.writeCalls, 0);
    }
}

}  // namespace
}  // namespace fat_test
