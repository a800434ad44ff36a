// The HFS+ check over volumes made by vozdfs format and put, each damaged
// by a byte patch: without the fix flag nothing is written and the findings
// are named; with it the volume comes back to a state that sleuthkit,
// libfshfs and 7-Zip read, with every undamaged file unchanged, and a second
// check finds nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/message_sink.h"
#include "hfs_check_kit.h"
#include "hfs_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/ondisk.h"

namespace {

using base::LoadBe16;
using base::LoadBe32;
using base::StoreBe16;
using base::StoreBe32;
using hfs_test::RunVozdfs;
using plat::testing::Quote;
using plat::testing::TempDir;
using VOZD::FourCC;

using namespace hfs_check;

// One volume with files, folders and a hard-link pair, made once.
class HfsCheck : public BaseImageSuite<HfsCheck> {
public:
    static constexpr const char* kLabel = "Check";
    // The sizes and names here are relied on by the damage table and the tests below: b.bin and
    // c.bin are equal in length so that one extent fits both, and docs has exactly one subfolder.
    // The same host tree is put again on the HFSX and the 512-byte-block volumes.
    static void FillTree(const std::string& host) {
        mkdir((host + "/docs").c_str(), 0755);
        mkdir((host + "/docs/sub").c_str(), 0755);
        mkdir((host + "/more").c_str(), 0755);
        WriteFile(host + "/docs/a.txt", "alpha\n");
        // Too large to lie inline: the attribute has blocks of its own.
        const std::string value = Pattern(5, 3950);
        setxattr((host + "/docs/a.txt").c_str(), "user.big", value.data(), value.size(), 0);
        // 32768 bytes are 8 blocks of 4096; the crosslink row frees that many blocks of c.bin, and
        // the bitmap row frees the fourth block of b.bin.
        WriteFile(host + "/docs/b.bin", Pattern(1, 32768));
        WriteFile(host + "/docs/c.bin", Pattern(2, 32768));
        WriteFile(host + "/docs/sub/d.txt", "delta\n");
        // 10 blocks of 4096, so an extent that starts 2 blocks before the end of the volume runs 8
        // blocks past it.
        WriteFile(host + "/more/e.bin", Pattern(3, 40960));
        WriteFile(host + "/more/f.txt", "foxtrot\n");
        WriteFile(host + "/h1", Pattern(4, 5000));
        // A hard link turns both names into link records that point at one inode file kept in the
        // private folder.
        link((host + "/h1").c_str(), (host + "/docs/h2").c_str());
    }
};

TEST_F(HfsCheck, CleanVolumeIsCleanAndUntouched) {
    const CheckRun run = CheckImage(*base_, false);
    EXPECT_EQ(run.result, api::kOk) << run.text;
    EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckClean)) << run.text;
    EXPECT_EQ(run.writes, 0u);
    EXPECT_NE(run.text.find("Type of the filesystem is HFS+."), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("Checking volume information."), std::string::npos);
    EXPECT_EQ(run.text.find("Fix"), std::string::npos) << run.text;
    // The volume header starts at byte 1024 and keeps its file count at offset 32, so the check's
    // own count is compared with what the volume claims.
    EXPECT_EQ(uint64_t(run.info.Files), LoadBe32(&(*base_)[1024 + 32]));
    EXPECT_EQ(uint64_t(run.info.TotalClusters), kVolumeBytes / 4096);
    // b.bin and c.bin alone make 65536 bytes; the other files push the sum above it.
    EXPECT_GT(uint64_t(run.info.FileBytes), 32768u * 2);
    // With the fix flag a clean volume stays clean: nothing to repair.
    const CheckRun fixed = CheckImage(*base_, true);
    // The status must not become "repaired" when the flag is given and there was nothing to do.
    EXPECT_EQ(uint64_t(fixed.info.Status), uint64_t(VOZD::kCheckClean)) << fixed.text;
}

// A volume left mounted: option bit 2 turns the fix flag off and marks
// nothing clean; the fix flag alone sets the bit on disk.
TEST_F(HfsCheck, DirtyVolumeIsMarkedCleanOnlyByAFix) {
    std::vector<uint8_t> image = *base_;
    // The attributes field is at offset 4 of the volume header; bit 0x100 says the volume was
    // unmounted properly, so clearing it makes the volume look still mounted.
    StoreBe32(&image[1024 + 4], LoadBe32(&image[1024 + 4]) & ~0x100u);
    // The arguments are fix flag, memory limit (0 for none) and option bits; 4 is bit 2, which has
    // to win over the fix flag.
    const CheckRun look = CheckImage(image, true, 0, 4);
    EXPECT_NE(look.text.find("Volume is marked as dirty."), std::string::npos) << look.text;
    EXPECT_EQ(look.writes, 0u);
    EXPECT_EQ(uint64_t(look.info.Status), uint64_t(VOZD::kCheckClean)) << look.text;
    // This device writes straight into image, and a cut after INT64_MAX writes does not come, so
    // the repaired bytes can be read from image afterwards.
    hfs_test::CutDevice dev(&image, INT64_MAX, false);
    const CheckRun fix = CheckDevice(&dev, true);
    // Setting the unmounted bit does not count as a repair: the status is still clean although the
    // disk was written.
    EXPECT_EQ(uint64_t(fix.info.Status), uint64_t(VOZD::kCheckClean)) << fix.text;
    EXPECT_NE(LoadBe32(&image[1024 + 4]) & 0x100u, 0u);
    const CheckRun again = CheckImage(image, false);
    EXPECT_EQ(again.text.find("Volume is marked as dirty."), std::string::npos) << again.text;
}

// A catalog whose header node cannot be opened (here its kind is an index
// node's): the check gives the volume up, errors left and nothing written,
// with the fix flag or without, and never searches the tree it could not
// open (the summary's look-up of the volume name did, without an order).
TEST_F(HfsCheck, CatalogThatCannotBeOpenedIsGivenUp) {
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    // Byte 8 of a node descriptor is the node's kind: a header node has 1, and 0 is an index node.
    l.Node(0)[8] = 0;
    for (bool fix : {false, true}) {
        // Each pass gets a fresh copy, so a change made in one pass can't leak into the next, and
        // the comparison with image below covers every byte.
        std::vector<uint8_t> copy = image;
        hfs_test::CutDevice dev(&copy, INT64_MAX, false);
        const CheckRun run = CheckDevice(&dev, fix);
        EXPECT_EQ(run.result, api::kOk) << run.text;
        EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << run.text;
        EXPECT_NE(run.text.find("The catalog tree can not be opened."), std::string::npos)
            << run.text;
        EXPECT_EQ(copy, image) << (fix ? "with" : "without") << " the fix flag";
    }
}

TEST_F(HfsCheck, NotHfsIsRefusedWithoutWrites) {
    std::vector<uint8_t> image(4 << 20, 0);
    // The fix flag is on here, so the missing writes come from the refusal and not from a
    // read-only run.
    const CheckRun run = CheckImage(image, true);
    EXPECT_EQ(run.result, api::kErrNotRecognised);
    EXPECT_EQ(run.writes, 0u);
    EXPECT_NE(run.text.find("This is not an HFS+ volume."), std::string::npos) << run.text;
}

struct Damage {
    // DamageMany picks rows by this text as well, so renaming a row can change which damages it
    // combines.
    const char* name;
    // Patches the image; returns the paths whose content the damage (or
    // its repair) may change.
    std::function<std::vector<std::string>(Layout&)> apply;
    // Text that the check must print for this row; it may be just the start of a line whose end
    // varies, such as a cluster number.
    const char* finding;
    // What the repaired volume must show besides (before, after, image).
    std::function<void(const Listing&, const Listing&, std::vector<uint8_t>*)> after = nullptr;
};

// The inode number of the hard-link pair.
uint32_t InodeNumber(Layout& l) {
    // Offset 44 of a catalog file record is the special field of the permissions. In a hard link
    // it holds the inode number, and 20 there means the file "iNode20" in the private folder.
    return LoadBe32(l.Path("/h1") + 44);
}

// Each row is tested alone on a fresh image, but DamageMany also applies most of them one after
// another to one image, so a row must still find its records after the rows above it have run.
const Damage kDamages[] = {
    {"free block marked used",
     [](Layout& l) {
         l.SetBlock(l.totalBlocks - 100, true);
         return std::vector<std::string>{};
     },
     "Free cluster 0x"},
    {"used block marked free",
     [](Layout& l) {
         const uint8_t* rec = l.Path("/docs/b.bin");
         // The data fork starts at offset 88 of a file record and its first extent at 16 within
         // the fork, start block first. If b.bin starts at block 500, block 503 is freed, in the
         // middle of its 8.
         l.SetBlock(LoadBe32(rec + 88 + 16) + 3, false);
         return std::vector<std::string>{};
     },
     "Used cluster 0x"},
    {"leafRecords one off",
     [](Layout& l) {
         // leafRecords is at offset 6 of the B-tree header record; the leaves themselves stay as
         // they were.
         StoreBe32(l.CatHeader() + 6, LoadBe32(l.CatHeader() + 6) + 1);
         return std::vector<std::string>{};
     },
     "Invalid leaf records. Must be"},
    {"freeBlocks wrong",
     [](Layout& l) {
         // The free block count is at offset 48 of the volume header. The bitmap is left alone, so
         // the two disagree by 5.
         StoreBe32(l.Header() + 48, LoadBe32(l.Header() + 48) - 5);
         return std::vector<std::string>{};
     },
     "Fix Free blocks count:"},
    {"folder valence wrong",
     [](Layout& l) {
         // A folder record keeps its valence, the number of its direct children, at offset 4. docs
         // has five (a.txt, b.bin, c.bin, h2 and sub), so it now claims six.
         uint8_t* rec = l.Path("/docs");
         StoreBe32(rec + 4, LoadBe32(rec + 4) + 1);
         return std::vector<std::string>{};
     },
     "Invalid valence of folder"},
    {"missing thread record",
     [](Layout& l) {
         uint32_t node = 0;
         uint32_t index = 0;
         // The thread record is keyed by the file's own identifier, which is taken from the file
         // record. That record stays, so the file can still be reached by its name.
         const uint32_t id = Layout::Id(l.Path("/more/f.txt"));
         if (l.Thread(id, &node, &index)) {
             l.RemoveRecord(node, index);
         }
         return std::vector<std::string>{};
     },
     "Missing thread record"},
    {"thread naming another parent",
     [](Layout& l) {
         uint32_t node = 0;
         uint32_t index = 0;
         const uint32_t id = Layout::Id(l.Path("/docs/sub/d.txt"));
         if (l.Thread(id, &node, &index)) {
             uint8_t* key = l.Node(node) + l.Offset(node, index);
             // The record data follows the 2-byte key length and the key; a thread has its parent
             // at offset 4 of the data. 2 is the root folder, while the file record of d.txt is
             // keyed under sub.
             StoreBe32(key + 2 + LoadBe16(key) + 4, 2);
         }
         return std::vector<std::string>{};
     },
     "Invalid thread record"},
    {"inode with link count 3 and two links",
     [](Layout& l) {
         uint8_t* link = l.Path("/h1");
         const uint32_t number = LoadBe32(link + 44);
         uint8_t* inode = nullptr;
         // The callback returns false to end the walk once the inode is found, and true to go on.
         l.ForEach([&](uint32_t, uint32_t, uint32_t, const std::string& name, uint8_t* data) {
             // Record type 2 is a file record, which leaves out a thread record that could carry
             // the same name.
             if (name == "iNode" + std::to_string(number) && LoadBe16(data) == 2) {
                 inode = data;
                 return false;
             }
             return true;
         });
         if (inode != nullptr) {
             // The special field that holds an inode number in a link holds the link count in the
             // inode itself, so the same offset 44 is patched here with another meaning.
             StoreBe32(inode + 44, 3);
         }
         return std::vector<std::string>{};
     },
     "Incorrect linkCount for inode="},
    {"one 8-block extent shared by two files",
     [](Layout& l) {
         const uint8_t* b = l.Path("/docs/b.bin");
         uint8_t* c = l.Path("/docs/c.bin");
         // The old start must be read before the next line overwrites it, or the blocks to free
         // below would be those of b.bin.
         const uint32_t own = LoadBe32(c + 88 + 16);
         StoreBe32(c + 88 + 16, LoadBe32(b + 88 + 16));
         for (uint32_t i = 0; i < 8; ++i) {
             // Nothing names the old blocks of c.bin any more. Left marked used, they would add a
             // bitmap finding of their own to the crosslink this row is about.
             l.SetBlock(own + i, false);
         }
         // b.bin is not listed on purpose: its content has to survive the split of the shared
         // blocks, and the comparison with the base listing covers that.
         return std::vector<std::string>{"docs/c.bin"};
     },
     "Crosslinked blocks",
     [](const Listing& before, const Listing& after, std::vector<uint8_t>* image) {
         // Each file keeps a copy of its own: the data the two shared.
         ASSERT_EQ(after.count("docs/c.bin"), 1u);
         // The data c.bin had at first can't come back, since its record no longer says where it
         // was; it ends up with the bytes of b.bin.
         EXPECT_EQ(after.at("docs/c.bin").md5, before.at("docs/b.bin").md5);
         Layout l(image);
         EXPECT_NE(LoadBe32(l.Path("/docs/b.bin") + 88 + 16),
                   LoadBe32(l.Path("/docs/c.bin") + 88 + 16));
         // The repair also leaves a folder in the root that records which files were involved.
         ASSERT_EQ(after.count("DamagedFiles"), 1u);
         EXPECT_EQ(after.at("DamagedFiles").kind, 'd');
     }},
    {"orphan inode in the private folder",
     [](Layout& l) {
         // Both links become plain files: nothing names the inode.
         StoreBe32(l.Path("/h1") + 48, FourCC('z', 'z', 'z', 'z'));
         StoreBe32(l.Path("/docs/h2") + 48, FourCC('z', 'z', 'z', 'z'));
         // The two names lose their content along with the link, and the private folder loses the
         // inode that is moved out of it.
         return std::vector<std::string>{"h1", "docs/h2", "HFS+ Private Data/"};
     },
     "Found orphaned inode ",
     [](const Listing& before, const Listing& after, std::vector<uint8_t>* image) {
         Layout l(image);
         // The patch changed just the type of h1, so its special field still gives the inode
         // number here, and with it the name the inode keeps in lost+found.
         const std::string moved = "lost+found/iNode" + std::to_string(InodeNumber(l));
         ASSERT_EQ(after.count(moved), 1u) << moved;
         // In the base listing h1 was read through the link, so its digest is that of the inode's
         // data.
         EXPECT_EQ(after.at(moved).md5, before.at("h1").md5);
     }},
    {"free nodes not erased",
     [](Layout& l) {
         // totalNodes is at offset 22 of the B-tree header record. The last two nodes are unused
         // in this small catalog, so filling them harms no record.
         const uint32_t total = LoadBe32(l.CatHeader() + 22);
         std::memset(l.Node(total - 2), 0x5A, l.nodeSize);
         std::memset(l.Node(total - 1), 0x5A, l.nodeSize);
         return std::vector<std::string>{};
     },
     "are not erased."},
    {"damaged alternate header",
     [](Layout& l) {
         // Offset 40 is the block size, and zero is not a valid one. The main header is untouched,
         // so the volume still opens and the copy can be written anew.
         StoreBe32(l.Alternate() + 40, 0);
         return std::vector<std::string>{};
     },
     "Invalid alternate volume header at 0x"},
    {"fork size past its blocks",
     [](Layout& l) {
         uint8_t* d = l.Path("/docs/sub/d.txt");
         // The logical size is a 64-bit big-endian number at the start of the fork, so +4 is its
         // low half. It now says 1 MiB, or 256 blocks, for a file of 6 bytes.
         StoreBe32(d + 88 + 4, 1 << 20);
         return std::vector<std::string>{"docs/sub/d.txt"};
     },
     "Invalid fork size of file"},
    {"folder in a loop of parents",
     [](Layout& l) {
         // Swapped identifiers: the record of sub takes the identifier of
         // docs, whose key it names as its parent, so it hangs from itself
         // and holds what docs held.
         uint8_t* docs = l.Path("/docs");
         uint8_t* sub = l.Path("/docs/sub");
         // Kept aside because the next line overwrites it. With docs 16 and sub 17, the record
         // named docs under the root becomes folder 17, and the record named sub under parent 16
         // becomes folder 16, its own parent.
         const uint32_t d = Layout::Id(docs);
         StoreBe32(docs + 8, Layout::Id(sub));
         StoreBe32(sub + 8, d);
         // The trailing slash names the folder with what lies under it, which covers docs/sub as
         // well.
         return std::vector<std::string>{"docs/"};
     },
     "Loop in directory hierarchy.",
     [](const Listing& before, const Listing& after, std::vector<uint8_t>*) {
         for (const char* name : {"a.txt", "b.bin", "c.bin", "h2"}) {
             // These four are keyed under the old identifier of docs, which sub now has, so they
             // follow sub to lost+found when the loop is cut.
             const std::string moved = std::string("lost+found/sub/") + name;
             ASSERT_EQ(after.count(moved), 1u) << moved;
             EXPECT_EQ(after.at(moved).md5, before.at(std::string("docs/") + name).md5);
         }
         // d.txt is keyed under the old identifier of sub, which docs now has, so it shows up
         // directly in docs.
         ASSERT_EQ(after.count("docs/d.txt"), 1u);
         EXPECT_EQ(after.at("docs/d.txt").md5, before.at("docs/sub/d.txt").md5);
     }},
    {"extent past the volume",
     [](Layout& l) {
         uint8_t* e = l.Path("/more/e.bin");
         // Two of the ten blocks of e.bin still lie inside the volume and eight lie past its end.
         StoreBe32(e + 88 + 16, l.totalBlocks - 2);
         return std::vector<std::string>{"more/e.bin"};
     },
     "is out of volume."},
};

// GoogleTest finds this by argument lookup and prints the row's name in messages in place of the
// raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class HfsCheckDamage : public HfsCheck, public ::testing::WithParamInterface<Damage> {};

TEST_P(HfsCheckDamage, FoundWithoutWritesThenRepaired) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const Damage& d = GetParam();
    std::vector<uint8_t> image = *base_;
    Layout layout(&image);
    const std::vector<std::string> touched = d.apply(layout);
    // Some patches sit behind a search that may find nothing and would then change nothing without
    // a word. This catches such a row before it is taken for a volume that needs no repair.
    ASSERT_NE(image, *base_) << d.name;

    SCOPED_TRACE(d.name);
    // The first half checks without the fix flag and looks for the row's finding; the second
    // repairs and returns the new image with its listing.
    Repaired fixed = FoundThenRepaired(image, d.finding);
    // Every file the damage did not touch reads as before.
    const Listing& want = BaseListing();
    ExpectUnchanged(want, fixed.listing, touched);
    // Rows that leave the function out have it empty, and calling an empty std::function would
    // throw.
    if (d.after) {
        d.after(want, fixed.listing, &fixed.image);
    }
}
// A directory link that names a folder above it: the walk meets the folder
// on its own path, stops, and gives the volume up without a repair.
TEST_F(HfsCheck, DirectoryLinkUpThePathIsALoop) {
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    uint8_t* link = l.Path("/docs/sub/d.txt");
    // The link-chain flag, the target in the special field and the type and creator below together
    // turn the file record into a directory hard link. Following docs, sub and d.txt then leads
    // back to docs.
    StoreBe16(link + 2, uint16_t(LoadBe16(link + 2) | 0x20));
    StoreBe32(link + 44, Layout::Id(l.Path("/docs")));
    StoreBe32(link + 48, FourCC('f', 'd', 'r', 'p'));
    StoreBe32(link + 52, FourCC('M', 'A', 'C', 'S'));
    for (bool fix : {false, true}) {
        const CheckRun run = CheckImage(image, fix);
        EXPECT_EQ(run.result, api::kOk) << run.text;
        EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << run.text;
        EXPECT_NE(run.text.find("Directory loop detected."), std::string::npos) << run.text;
        EXPECT_NE(run.text.find("can't be repaired"), std::string::npos) << run.text;
        // The number of writes is held to zero without the fix flag alone; with it, what counts is
        // that the errors are reported as left.
        if (!fix) {
            EXPECT_EQ(run.writes, 0u);
        }
    }
}

// Several findings at once: every repair path writes.
void DamageMany(std::vector<uint8_t>* image) {
    Layout l(image);
    // The rows are patched in table order onto the same image, and the paths they return are not
    // needed: the callers compare no file contents.
    for (const Damage& d : kDamages) {
        const std::string name = d.name;
        if (name != "extent past the volume" && name != "damaged alternate header") {
            d.apply(l);
        }
    }
}

TEST_F(HfsCheck, PowerCutDuringRepairLeavesARepairableVolume) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> start = *base_;
    DamageMany(&start);
    int64_t total = 0;
    {
        // A first repair runs to its end to learn how many writes it takes; the cuts below are
        // spread over that number.
        std::vector<uint8_t> image = start;
        hfs_test::CutDevice dev(&image, INT64_MAX, false);
        const CheckRun run = CheckDevice(&dev, true);
        ASSERT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckRepaired)) << run.text;
        total = dev.writes;
    }
    // With too few writes the cuts would not fall into different stages of the repair.
    ASSERT_GT(total, 10);
    // For example, 60 writes give a step of 10 and cuts after writes 1, 11, 21, 31, 41 and 51;
    // both kinds of cut together then make twelve runs.
    const int64_t step = std::max<int64_t>(1, total / 6);
    TempDir dir;
    uint32_t pending = 0;
    // In the first round the writes up to the cut are kept; in the second those not yet flushed
    // are lost too, as with a disk's write cache.
    for (bool drop : {false, true}) {
        for (int64_t k = 1; k < total; k += step) {
            SCOPED_TRACE(std::string(drop ? "unflushed writes lost" : "writes stop") +
                         ", cut after write " + std::to_string(k) + " of " + std::to_string(total));
            std::vector<uint8_t> image = start;
            {
                hfs_test::CutDevice dev(&image, k, drop);
                // The result is ignored, since a repair whose device stops half way may end in any
                // way. What matters is the image it leaves behind.
                CheckDevice(&dev, true);
            }
            // A look without the fix flag writes nothing, also over a
            // journal the cut left full.
            const std::vector<uint8_t> cut = image;
            const CheckRun look = CheckImage(image, false);
            EXPECT_EQ(look.writes, 0u);
            EXPECT_EQ(look.result, api::kOk) << look.text;
            // Counted so that the end of the test can tell whether a cut between the commit to the
            // journal and the write in place was met at all.
            if (look.info.Status == VOZD::kCheckLogNotReplayed) {
                ++pending;
                EXPECT_NE(look.text.find("Journal is not replayed 'cause read-only."),
                          std::string::npos);
            }
            {
                // The second repair starts from what the cut left and runs without one, in place.
                hfs_test::CutDevice dev(&image, INT64_MAX, false);
                const CheckRun fix = CheckDevice(&dev, true);
                ASSERT_EQ(fix.result, api::kOk) << fix.text;
                // Clean is accepted besides repaired: after a late cut there may be nothing left
                // to mend but the journal's replay.
                EXPECT_TRUE(fix.info.Status == VOZD::kCheckRepaired ||
                            fix.info.Status == VOZD::kCheckClean)
                    << fix.info.Status << "\n"
                    << fix.text;
            }
            const CheckRun again = CheckImage(image, false);
            EXPECT_EQ(uint64_t(again.info.Status), uint64_t(VOZD::kCheckClean)) << again.text;
            ASSERT_TRUE(hfs_test::WriteImage(image, dir / "cut.img"));
            // The result lists the outside readers that refuse the image, so an empty string means
            // that all of them took it.
            ASSERT_EQ(hfs_test::ReadersRefuse(dir / "cut.img"), "");
        }
    }
    // Some cut leaves committed changes in the journal only: a look then
    // says so and still writes nothing.
    for (int64_t k = 1; pending == 0 && k < total; ++k) {
        std::vector<uint8_t> image = start;
        {
            hfs_test::CutDevice dev(&image, k, false);
            CheckDevice(&dev, true);
        }
        const CheckRun look = CheckImage(image, false);
        EXPECT_EQ(look.writes, 0u);
        if (look.info.Status == VOZD::kCheckLogNotReplayed) {
            ++pending;
        }
    }
    EXPECT_GT(pending, 0u) << "no cut left a journal to replay";
}

// An index key out of order breaks the catalog's structure: the catalog is
// rebuilt from its leaf records and the volume reads as before.
TEST_F(HfsCheck, IndexKeysOutOfOrderRebuildTheCatalog) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    TempDir dir;
    const std::string host = dir / "src";
    mkdir(host.c_str(), 0755);
    mkdir((host + "/many").c_str(), 0755);
    // Many long names are needed so that the leaf records outgrow a single node and the catalog
    // gets an index level; the base volume is not relied on for that.
    for (int i = 0; i < 400; ++i) {
        WriteFile(host + "/many/file with a longer name " + std::to_string(i) + ".txt",
                  std::to_string(i));
    }
    const std::string file = dir / "many.img";
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(file) + " 32M --journal", &out), 0) << out;
    ASSERT_EQ(RunVozdfs("put " + Quote(file) + " " + Quote(host) + " /", &out), 0) << out;
    // Taken before the damage, as the measure for the listing after the rebuild.
    const auto want = hfs_test::ListImage(file);
    std::vector<uint8_t> image = ReadImage(file);
    Layout l(&image);
    // In the B-tree header record the tree depth is at offset 0 and the root node's number at
    // offset 2.
    const uint32_t root = LoadBe32(l.CatHeader() + 2);
    ASSERT_GE(LoadBe16(l.CatHeader()), 2) << "the catalog has an index level";
    // Records count from 0: the key of record 1 is changed, and record 2 must exist for the order
    // to be broken.
    ASSERT_GE(l.Records(root), 3u);
    // The second index key now sorts after the third.
    uint8_t* key = l.Node(root) + l.Offset(root, 1);
    // A catalog key starts with a 2-byte length followed by the parent identifier, which is
    // compared first. A very large parent puts this key behind its successor.
    StoreBe32(key + 2, 0x7FFFFFFF);

    const CheckRun found = CheckImage(image, false);
    EXPECT_EQ(uint64_t(found.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << found.text;
    EXPECT_EQ(found.writes, 0u);
    EXPECT_NE(found.text.find("Keys out of order."), std::string::npos) << found.text;

    // The damaged image goes back to the file because the repair is run through the command line
    // here, whose exit code is 1 after a repair and 0 for a clean volume.
    ASSERT_TRUE(hfs_test::WriteImage(image, file));
    ASSERT_EQ(RunVozdfs("check --fix " + Quote(file), &out), 1) << out;
    EXPECT_EQ(StatusLine(out), VOZD::kCheckRepaired) << out;
    // A rebuilt catalog is checked once more within the same run.
    EXPECT_NE(out.find("Rechecking volume."), std::string::npos) << out;
    ASSERT_EQ(RunVozdfs("check " + Quote(file), &out), 0) << out;
    EXPECT_EQ(StatusLine(out), VOZD::kCheckClean) << out;
    EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
    const auto have = hfs_test::ListImage(file);
    for (const auto& [path, entry] : want) {
        // Just regular files are compared, and the journal's own files are passed over because the
        // repair may write to them.
        if (entry.kind != 'r' || path.rfind(".journal", 0) == 0) {
            continue;
        }
        auto it = have.find(path);
        ASSERT_NE(it, have.end()) << path;
        EXPECT_EQ(it->second.md5, entry.md5) << path;
    }
}

TEST_F(HfsCheck, CountFolderRecordsCountsSubfoldersOnly) {
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    const uint32_t docs = Layout::Id(l.Path("/docs"));
    const uint32_t more = Layout::Id(l.Path("/more"));
    hfs_test::SliceDevice dev(image);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, nullptr);
    ASSERT_NE(fs, nullptr);
    api::IDeviceRWBlock* devices[1] = {&dev};
    uint64_t status = 0;
    ASSERT_EQ(fs->Init(devices, 1, VOZD::kHfsMountReadOnly, &status), api::kOk);
    auto* hfs = static_cast<VOZD::CFileSystemHfs*>(fs);
    // A value that no folder here has, so a call that leaves the result unset is noticed.
    uint32_t count = 99;
    // docs holds a.txt, b.bin, c.bin, h2 and the folder sub.
    EXPECT_EQ(hfs->Catalog()->CountFolderRecords(docs, hfs->DirLinkFolderId(), &count), api::kOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(hfs->Catalog()->CountFolderRecords(more, hfs->DirLinkFolderId(), &count), api::kOk);
    EXPECT_EQ(count, 0u);
    // No folder has this identifier: that has to be an error and not a count of zero.
    EXPECT_EQ(hfs->Catalog()->CountFolderRecords(0x7FFFFFF0, 0, &count), api::kErrNotFound);
    // Destroyed before the writes are counted, so that a write made while closing would show as
    // well.
    fs->Destroy();
    EXPECT_EQ(dev.writes, 0u);
}

// HFSX keeps a count of subfolders in each folder that says so.
TEST_F(HfsCheck, HfsxFolderCountIsRecounted) {
    TempDir dir;
    const std::string file = dir / "x.img";
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(file) + " 32M --hfsx", &out), 0) << out;
    ASSERT_EQ(RunVozdfs("put " + Quote(file) + " " + Quote(*dir_ / "src") + " /", &out), 0) << out;
    std::vector<uint8_t> image = ReadImage(file);
    // The volume has to be clean first, or the findings below could come from the format and not
    // from the patches.
    EXPECT_EQ(uint64_t(CheckImage(image, false).info.Status), uint64_t(VOZD::kCheckClean));
    {
        Layout l(&image);
        uint8_t* docs = l.Path("/docs");
        ASSERT_NE(LoadBe16(docs + 2) & VOZD::kHfsHasFolderCount, 0);
        // In HFSX the count of subfolders is at offset 84 of the folder record. Unlike the valence
        // it leaves files out, so docs has 1 here and not 5.
        ASSERT_EQ(LoadBe32(docs + 84), 1u);
        StoreBe32(docs + 84, 5);
        // A folder without the flag gets it, and the count with it.
        uint8_t* more = l.Path("/more");
        StoreBe16(more + 2, uint16_t(LoadBe16(more + 2) & ~VOZD::kHfsHasFolderCount));
        // A stale count that must be replaced with 0, since more holds two files and no folder;
        // setting the flag alone would leave 3 behind.
        StoreBe32(more + 84, 3);
    }
    const CheckRun found = CheckImage(image, false);
    EXPECT_EQ(uint64_t(found.info.Status), uint64_t(VOZD::kCheckErrorsLeft));
    EXPECT_NE(found.text.find("Invalid folder count"), std::string::npos) << found.text;
    {
        hfs_test::CutDevice dev(&image, INT64_MAX, false);
        const CheckRun fix = CheckDevice(&dev, true);
        EXPECT_EQ(uint64_t(fix.info.Status), uint64_t(VOZD::kCheckRepaired)) << fix.text;
    }
    Layout l(&image);
    EXPECT_EQ(LoadBe32(l.Path("/docs") + 84), 1u);
    EXPECT_NE(LoadBe16(l.Path("/more") + 2) & VOZD::kHfsHasFolderCount, 0);
    EXPECT_EQ(LoadBe32(l.Path("/more") + 84), 0u);
    EXPECT_EQ(uint64_t(CheckImage(image, false).info.Status), uint64_t(VOZD::kCheckClean));
}

// The lines of a check's text that name findings, sorted: windows name
// the bitmap's differences window by window.
std::vector<std::string> Findings(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The last line may lack a line break: find then gives npos, the length passed to substr is
    // too large, and substr cuts it at the end of the text.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        for (const char* word : {"marked as", "Overlapped", "Fix ", "Invalid", "Missing"}) {
            if (line.find(word) != std::string::npos) {
                out.push_back(line);
                // A line that holds two of the words is taken once.
                break;
            }
        }
        // Without the test for npos, adding 1 would wrap to 0 and the loop would start over
        // without end.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Under a memory limit the bitmap is checked window by window, each window
// one more walk of the forks: the findings and the repair stay the same.
TEST_F(HfsCheck, MemoryLimitChecksTheBitmapInWindows) {
    TempDir dir;
    const std::string file = dir / "small.img";
    std::string out;
    // 512-byte blocks: 81920 of them, more than one window of 8 KiB holds.
    ASSERT_EQ(RunVozdfs("format " + Quote(file) + " 40M --block 512 --journal", &out), 0) << out;
    ASSERT_EQ(RunVozdfs("put " + Quote(file) + " " + Quote(*dir_ / "src") + " /", &out), 0) << out;
    std::vector<uint8_t> image = ReadImage(file);
    const CheckRun clean = CheckImage(image, false, 8192);
    EXPECT_EQ(uint64_t(clean.info.Status), uint64_t(VOZD::kCheckClean)) << clean.text;
    // value8 is 1 when the bitmap was checked in windows. 8192 bytes hold 65536 bits, so the 81920
    // blocks need two.
    EXPECT_EQ(uint64_t(clean.info.value8), 1u) << clean.text;
    {
        Layout l(&image);
        // The damages lie in both windows: block 100 in the first, and blocks 81820 and 81919 in
        // the second, which starts at 65536.
        l.SetBlock(l.totalBlocks - 100, true);
        l.SetBlock(l.totalBlocks - 1, false);
        l.SetBlock(100, !l.BlockUsed(100));
        const uint8_t* b = l.Path("/docs/b.bin");
        uint8_t* c = l.Path("/docs/c.bin");
        // Unlike in the damage table, the blocks c.bin gave up stay marked used, so the bitmap
        // differs there as well and each window has to find its share.
        StoreBe32(c + 88 + 16, LoadBe32(b + 88 + 16));
    }
    // The run without a limit is the reference for every limited run.
    const CheckRun whole = CheckImage(image, false);
    for (uint64_t limit : {uint64_t(100), uint64_t(8192), uint64_t(65536)}) {
        SCOPED_TRACE("memory limit " + std::to_string(limit));
        const CheckRun windows = CheckImage(image, false, limit);
        EXPECT_EQ(uint64_t(windows.info.Status), uint64_t(VOZD::kCheckErrorsLeft));
        EXPECT_EQ(windows.writes, 0u);
        EXPECT_EQ(Findings(windows.text), Findings(whole.text)) << windows.text << whole.text;
        // 81920 bits take 10240 bytes, so the limit of 65536 holds the whole bitmap at once and no
        // windows are used.
        EXPECT_EQ(uint64_t(windows.info.value8), limit == 65536 ? 0u : 1u);
        EXPECT_EQ(uint64_t(windows.info.FreeClusters), uint64_t(whole.info.FreeClusters));
    }
    std::vector<uint8_t> fixed = image;
    {
        hfs_test::CutDevice dev(&fixed, INT64_MAX, false);
        testing_services::EngineServices svc;
        hfs_test::FixedTime clock;
        testing_dev::MessageSink sink;
        VOZD::OptCheck options = {};
        options.fix = 1;
        // Here the repair itself works in windows; the check after it has no limit, so it judges
        // the result independently of them.
        options.memoryLimit = 8192;
        VOZD::CHKDSK_INFO info = {};
        ASSERT_EQ(
            VOZD::CheckHfs(svc.mm, &dev, svc.strings, &clock, &sink, nullptr, &options, &info),
            api::kOk);
        EXPECT_EQ(uint64_t(info.Status), uint64_t(VOZD::kCheckRepaired)) << Text(sink);
    }
    const CheckRun after = CheckImage(fixed, false);
    EXPECT_EQ(uint64_t(after.info.Status), uint64_t(VOZD::kCheckClean)) << after.text;
}

// A clean volume of 100k files: each tree is walked with at most about 100
// nodes cached, and the dispatcher hands the clean status on.
TEST_F(HfsCheck, HundredThousandFilesWithABoundedCache) {
    TempDir dir;
    const std::string host = dir / "src";
    mkdir(host.c_str(), 0755);
    for (int g = 0; g < 100; ++g) {
        const std::string folder = host + "/g" + std::to_string(g);
        mkdir(folder.c_str(), 0755);
        for (int i = 0; i < 1000; ++i) {
            // The unnamed stream is closed at the end of the statement and leaves an empty file,
            // so that the catalog grows without data blocks.
            std::ofstream(folder + "/file " + std::to_string(i));
        }
    }
    const std::string file = dir / "big.img";
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(file) + " 1G --journal", &out), 0) << out;
    ASSERT_EQ(RunVozdfs("put " + Quote(file) + " " + Quote(host) + " /", &out), 0) << out;

    hfs_test::SliceDevice dev(file, 0, 1ull << 30);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    {
        VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, nullptr);
        ASSERT_NE(fs, nullptr);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t status = 0;
        ASSERT_EQ(fs->Init(devices, 1, VOZD::kHfsMountReadOnly, &status), api::kOk);
        auto* hfs = static_cast<VOZD::CFileSystemHfs*>(fs);
        for (VOZD::CBTreeHfs* tree : {hfs->Extents(), hfs->Catalog(), hfs->Attributes()}) {
            ASSERT_NE(tree, nullptr);
            SCOPED_TRACE(tree->LongName());
            tree->Flush();
            // The highest number of cached nodes is measured from here on, so that what mounting
            // read does not count.
            tree->ResetMaxCached();
            VOZD::BTCheckOut found;
            uint32_t records = 0;
            ASSERT_EQ(tree->Check(
                          nullptr, &found,
                          [](void* context, const uint8_t*, const uint8_t*, uint16_t,
                             int32_t*) -> api::Result {
                              // Called for each leaf record; the counter comes in through the
                              // context pointer because the lambda captures nothing. Returning kOk
                              // lets the walk go on.
                              ++*static_cast<uint32_t*>(context);
                              return api::kOk;
                          },
                          &records, false),
                      api::kOk);
            EXPECT_EQ(found.status, 0);
            EXPECT_FALSE(found.rebuild);
            EXPECT_FALSE(found.map);
            EXPECT_TRUE(found.unused.empty());
            // The walk must reach as many records as the header claims, so none is skipped or met
            // twice unnoticed.
            EXPECT_EQ(records, tree->Header().leafRecords);
            // The allowance above 100 is for the nodes held on the path from the root: a tree of
            // depth 3 may reach 104.
            EXPECT_LE(tree->MaxCached(), 100u + tree->Header().treeDepth + 1);
            if (tree == hfs->Catalog()) {
                // Every file has a file record and a thread record, so 100000 files alone give
                // 200000, and the folders add more.
                EXPECT_GT(records, 200000u);
            }
        }
        // The mounted filesystem is gone before the dispatcher opens the same device again.
        fs->Destroy();
    }
    EXPECT_EQ(dev.writes, 0u);
    testing_dev::MessageSink sink;
    VOZD::OptCheck options = {};
    VOZD::CHKDSK_INFO info = {};
    EXPECT_EQ(VOZD::CheckFs(VOZD::kFsHfsPlus, svc.mm, svc.strings, &dev, &clock, &sink, nullptr,
                            &options, "big", &info),
              api::kOk);
    EXPECT_EQ(uint64_t(info.Status), uint64_t(VOZD::kCheckClean)) << Text(sink);
    // The two extra files are the journal and its info block, which HFS+ keeps as files in the
    // root; folders are not in this count.
    EXPECT_EQ(uint64_t(info.Files), 100000u + 2u);
    EXPECT_EQ(dev.writes, 0u);
}

// The disk model's check reaches this checker through the dispatcher, and
// its status comes back unchanged.
TEST_F(HfsCheck, DispatcherPassesTheStatusOn) {
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    for (bool damaged : {false, true}) {
        std::vector<uint8_t> image = *base_;
        if (damaged) {
            DamageMany(&image);
        }
        // The direct call gives the expected values, so the test holds whatever DamageMany leads
        // to.
        const CheckRun direct = CheckImage(image, false);
        hfs_test::SliceDevice dev(image);
        testing_dev::MessageSink sink;
        VOZD::OptCheck options = {};
        VOZD::CHKDSK_INFO info = {};
        const api::Result r = VOZD::CheckFs(VOZD::kFsHfsPlus, svc.mm, svc.strings, &dev, &clock,
                                            &sink, nullptr, &options, "Macintosh HD", &info);
        EXPECT_EQ(uint64_t(info.Status), uint64_t(direct.info.Status));
        // The result code does differ from the direct call: errors left come back as
        // kErrInconsistent here, while the checker itself returns kOk and tells them by the status
        // alone.
        EXPECT_EQ(r, damaged ? api::kErrInconsistent : api::kOk);
        EXPECT_EQ(dev.writes, 0u);
        EXPECT_EQ(uint64_t(info.FreeClusters), uint64_t(direct.info.FreeClusters));
    }
}

// A new row in kDamages becomes a test of its own here, and it also joins DamageMany unless that
// function leaves it out by name.
INSTANTIATE_TEST_SUITE_P(Table, HfsCheckDamage, ::testing::ValuesIn(kDamages), RowName());

}  // namespace
