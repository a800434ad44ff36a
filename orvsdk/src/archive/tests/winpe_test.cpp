// The WinPE patcher over El Torito images made by xorriso: files added to
// the root are listed by isoinfo beside the image's own and extract whole
// with osirrox, also when the root outgrows its sector; the refusals of
// damaged images and of files without room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/winpe.h"
#include "base/byte_order.h"
#include "platform/testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// winpe_read and the medium's size count in these sectors. Block numbers of files count in the
// image's blockSize, which may be smaller.
constexpr uint32_t kSector = 2048;

// The same length and seed give the same bytes, so a test can rebuild the expected contents
// instead of keeping them. The arithmetic is unsigned and wraps by rule.
std::string Data(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        c = char(x >> 16);
    }
    return s;
}

// `block` is filled in by the winpe_add calls and counts blocks of the image, not sectors.
struct Added {
    std::string name;
    std::string data;
    uint32_t block = 0;
};

// The patched medium up to its last used sector, with the added files'
// data at the blocks handed out.
std::string PatchedImage(winpe_iso* iso, const std::vector<Added>& files, uint32_t sectors) {
    uint64_t end = iso->imageSectors;
    // A root that has outgrown its place lies behind the last file, so it can be what ends the
    // medium.
    end = std::max<uint64_t>(end, winpe_root_sector(iso) + iso->rootSectors);
    for (const auto& f : files) {
        // Rounds up to whole sectors. With 512-byte blocks, 700 bytes at block 108 end at byte
        // 55996, so the image needs 28 sectors.
        end = std::max<uint64_t>(
            end, (uint64_t(f.block) * iso->blockSize + f.data.size() + kSector - 1) / kSector);
    }
    // A given count replaces the computed end. It has to cover every file, as the copies below
    // don't check the buffer's size.
    if (sectors != 0) {
        end = sectors;
    }
    std::string image(end * kSector, '\0');
    // The caller supplies the added files' data. winpe_read then fills in the image's sectors and
    // the patched directory in the same buffer and has to leave these bytes as they are.
    for (const auto& f : files) {
        std::memcpy(image.data() + uint64_t(f.block) * iso->blockSize, f.data.data(),
                    f.data.size());
    }
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(winpe_read(iso, image.data(), 0, uint32_t(end)), 0);
    return image;
}

// Images from xorriso (Rock Ridge records) and genisoimage (plain ones).
class Winpe : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("xorriso", "genisoimage", "isoinfo", "osirrox");
        const std::string src = m_dir / "src";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(src + "/SUB")), 0);
        ASSERT_TRUE(WriteFile(src + "/BOOT.IMG", Data(4096, 1)));
        ASSERT_TRUE(WriteFile(src + "/README.TXT", "a recovery system\n"));
        ASSERT_TRUE(WriteFile(src + "/SUB/DATA.TXT", Data(5000, 2)));
        m_iso = m_dir / "winpe.iso";
        std::string out;
        // The parameter is the start of the command line, so both makers get the same source tree
        // and boot options.
        ASSERT_EQ(RunShell(std::string(GetParam()) + " -b BOOT.IMG -no-emul-boot -o " +
                               Quote(m_iso) + " " + Quote(src),
                           &out),
                  0)
            << out;
        m_original = ReadFile(m_iso);
        // m_sectors is later used as the first sector behind the image, which holds only if the
        // file has no partial sector.
        ASSERT_EQ(m_original.size() % kSector, 0u);
        m_sectors = uint32_t(m_original.size() / kSector);
    }

    std::string Patched(winpe_iso* iso, const std::vector<Added>& files, uint32_t sectors = 0) {
        return PatchedImage(iso, files, sectors);
    }

    std::string Write(const std::string& name, const std::string& image) {
        const std::string path = m_dir / name;
        EXPECT_TRUE(WriteFile(path, image));
        return path;
    }

    // The names isoinfo lists in a folder, in its order.
    std::vector<std::string> Listing(const std::string& path, const std::string& folder) {
        std::string out;
        EXPECT_EQ(RunShellStdout("isoinfo -l -i " + Quote(path), &out), 0);
        std::vector<std::string> names;
        // True while the lines belong to the wanted folder. Each heading sets it anew, so the next
        // folder's heading turns it off.
        bool in = false;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            // The last line may come without a newline. It is then taken up to the end of the text
            // and the loop ends.
            if (nl == std::string::npos) {
                nl = out.size();
            }
            std::string line = out.substr(at, nl - at);
            at = nl + 1;
            if (line.rfind("Directory listing of ", 0) == 0) {
                in = line == "Directory listing of " + folder;
                continue;
            }
            // The name follows the bracket with the extent and flags: a line ending in "[     24
            // 00]  A.TXT;1 " gives "A.TXT;1" once the trailing blanks are gone.
            const size_t close = line.find("]  ");
            if (in && close != std::string::npos) {
                std::string name = line.substr(close + 3);
                while (!name.empty() && name.back() == ' ') {
                    name.pop_back();
                }
                names.push_back(name);
            }
        }
        return names;
    }

    std::string Extract(const std::string& path, const std::string& inner) {
        const std::string out = m_dir / "extracted";
        // Removes the file of an earlier call, so that a failed extraction can't return old
        // contents.
        RunShell("rm -f " + Quote(out));
        std::string log;
        EXPECT_EQ(RunShell("osirrox -indev " + Quote(path) + " -extract " + Quote(inner) + " " +
                               Quote(out),
                           &log),
                  0)
            << log;
        return ReadFile(out);
    }

    TempDir m_dir;
    std::string m_iso;
    std::string m_original;
    uint32_t m_sectors = 0;
    // Set by the damaged-image test alone: an image whose root is a run of 255-byte records.
    std::string m_chained;
};

TEST_P(Winpe, FilesJoinTheRootBesideTheImagesOwn) {
    winpe_iso* iso = nullptr;
    // The third argument is the size of the whole medium in sectors. What lies beyond the image is
    // free, here 1000.
    ASSERT_EQ(winpe_open(m_iso.c_str(), &iso, m_sectors + 1000), 0);
    EXPECT_EQ(iso->blockSize, 2048);
    EXPECT_EQ(winpe_get_free_ls_count(iso), 1000u);
    const uint32_t root = iso->rootSector;

    // The names are out of order, so the listing below shows whether records are sorted in. The
    // sizes take 5, 1 and 1 sectors, 7 in all.
    std::vector<Added> files = {
        {"ARC.000;1", Data(10000, 3)}, {"ZZ.VBF;1", Data(1, 4)}, {"AAA.TXT;1", Data(kSector, 5)}};
    for (auto& f : files) {
        ASSERT_EQ(winpe_add_memory_file(iso, f.name.c_str(), uint32_t(f.data.size()), &f.block), 0)
            << f.name;
    }
    // Placed one after another from the image's end, on sector boundaries.
    EXPECT_EQ(files[0].block, m_sectors);
    EXPECT_EQ(files[1].block, m_sectors + 5);
    EXPECT_EQ(files[2].block, m_sectors + 6);
    EXPECT_EQ(winpe_get_free_ls_count(iso), 1000u - 7);
    EXPECT_EQ(winpe_root_sector(iso), root);  // it still fits its sector

    const std::string image = Patched(iso, files);
    const std::string path = Write("patched.iso", image);
    // Names from the image and the added ones must come in one sorted sequence. BOOT.CAT is the
    // boot catalog that the maker adds on its own.
    EXPECT_EQ(Listing(path, "/"),
              (std::vector<std::string>{".", "..", "AAA.TXT;1", "ARC.000;1", "BOOT.CAT;1",
                                        "BOOT.IMG;1", "README.TXT;1", "SUB", "ZZ.VBF;1"}));
    for (const auto& f : files) {
        // The version after the semicolon is cut off, because osirrox takes the path without it.
        EXPECT_EQ(Extract(path, "/" + f.name.substr(0, f.name.find(';'))), f.data) << f.name;
    }
    EXPECT_EQ(Extract(path, "/README.TXT"), "a recovery system\n");
    EXPECT_EQ(Extract(path, "/SUB/DATA.TXT"), Data(5000, 2));
    // Outside the root and the descriptor the image's own sectors are as
    // they were.
    for (uint32_t s = 0; s < m_sectors; ++s) {
        if (s != 16 && s != root) {
            EXPECT_EQ(image.compare(s * kSector, kSector, m_original, s * kSector, kSector), 0)
                << "sector " << s;
        }
    }

    // Read in slices of any size, the sectors are the same.
    std::string slices(image.size(), '\0');
    // The files' data has to be put in place again, since winpe_read doesn't deliver it.
    for (const auto& f : files) {
        std::memcpy(slices.data() + uint64_t(f.block) * kSector, f.data.data(), f.data.size());
    }
    const uint32_t total = uint32_t(image.size() / kSector);
    for (uint32_t s = 0; s < total; s += 3) {
        // The last slice takes what is left: with 10 sectors the slices are 3, 3, 3 and 1.
        const uint32_t n = std::min(3u, total - s);
        ASSERT_EQ(winpe_read(iso, slices.data() + uint64_t(s) * kSector, s, n), 0);
    }
    // The descriptor carries the time of reading: compare without it.
    std::string a = image, b = slices;
    // In the descriptor at sector 16 the modification time fills 17 bytes from offset 830. Both
    // copies are blanked there, as the clock may have moved on between the reads.
    a.replace(16 * kSector + 830, 17, 17, '\0');
    b.replace(16 * kSector + 830, 17, 17, '\0');
    EXPECT_TRUE(a == b);
    winpe_close(iso);
}

TEST_P(Winpe, RootGrownPastItsSectorMovesAndIsFoundEverywhere) {
    winpe_iso* iso = nullptr;
    ASSERT_EQ(winpe_open(m_iso.c_str(), &iso, m_sectors + 2000), 0);
    const uint32_t oldRoot = iso->rootSector;
    std::vector<Added> files;
    // Each name has 30 characters, so a record takes 33 + 30 + 1 pad = 64 bytes. 40 of them need
    // 2560 bytes, more than the one sector of 2048.
    for (int i = 0; i < 40; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "PART_WITH_A_LONG_NAME_%02d.VBF;1", i);
        files.push_back({name, Data(3000 + i, 10 + i)});
        // Null pointers are refused with 22, and the refusal must leave no record: the next call
        // adds the same name and would otherwise clash with it.
        ASSERT_EQ(winpe_add_archive_file(iso, name, nullptr, nullptr), 22);
        // Carries the wanted size in and the granted size out. With room for all of it the value
        // comes back unchanged.
        uint32_t size = uint32_t(files.back().data.size());
        ASSERT_EQ(winpe_add_archive_file(iso, name, &size, &files.back().block), 0) << i;
        EXPECT_EQ(size, files.back().data.size());
    }
    ASSERT_GT(iso->rootSectors, 1u);
    // Asked once all files are added, because the moved root has to lie behind the last one's
    // data.
    const uint32_t newRoot = winpe_root_sector(iso);
    EXPECT_NE(newRoot, oldRoot);
    // After the last file's data.
    EXPECT_GE(uint64_t(newRoot) * kSector,
              uint64_t(files.back().block) * kSector + files.back().data.size());

    const std::string image = Patched(iso, files);
    const std::string path = Write("grown.iso", image);
    const auto names = Listing(path, "/");
    // The 6 are ".", "..", BOOT.CAT, BOOT.IMG, README.TXT and SUB.
    EXPECT_EQ(names.size(), 6u + 40u);
    for (const auto& f : files) {
        EXPECT_NE(std::find(names.begin(), names.end(), f.name), names.end()) << f.name;
    }
    for (size_t i : {size_t(0), size_t(17), size_t(39)}) {
        EXPECT_EQ(Extract(path, "/" + files[i].name.substr(0, files[i].name.find(';'))),
                  files[i].data);
    }
    EXPECT_EQ(Extract(path, "/SUB/DATA.TXT"), Data(5000, 2));

    // The descriptor, both path tables and the subdirectory's ".." point at
    // the new root.
    const uint8_t* pvd = reinterpret_cast<const uint8_t*>(image.data()) + 16 * kSector;
    // The root's directory record starts at byte 156 of the descriptor. Its extent is stored
    // twice, little-endian at +2 and big-endian at +6, and its length at +10. A reader may use
    // either form, so both must have moved.
    EXPECT_EQ(base::LoadLe32(pvd + 158), newRoot);
    EXPECT_EQ(base::LoadBe32(pvd + 162), newRoot);
    EXPECT_EQ(base::LoadLe32(pvd + 166), iso->rootSectors * kSector);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(image.data());
    // Bytes 140 and 148 give the sectors of the little-endian and the big-endian path table. The
    // root is the first entry in each, with its extent at offset 2.
    EXPECT_EQ(base::LoadLe32(raw + uint64_t(base::LoadLe32(pvd + 140)) * kSector + 2), newRoot);
    EXPECT_EQ(base::LoadBe32(raw + uint64_t(base::LoadBe32(pvd + 148)) * kSector + 2), newRoot);
    std::string out;
    ASSERT_EQ(RunShellStdout("isoinfo -l -i " + Quote(path), &out), 0);
    const size_t sub = out.find("Directory listing of /SUB/");
    ASSERT_NE(sub, std::string::npos);
    char dotdot[32];
    std::snprintf(dotdot, sizeof(dotdot), "[%7u 02]  .. ", newRoot);
    // The search starts at SUB's heading, because the root's own listing has a ".." line with the
    // same extent.
    EXPECT_NE(out.find(dotdot, sub), std::string::npos) << out.substr(sub);
    winpe_close(iso);
}

TEST_P(Winpe, RoomAndNames) {
    winpe_iso* iso = nullptr;
    ASSERT_EQ(winpe_open(m_iso.c_str(), &iso, m_sectors + 10), 0);
    // A copy of the state, to show that refused calls add no record and don't move the next free
    // block.
    const winpe_iso before = *iso;
    uint32_t block = 0;
    // Names already there (with or without version), empty, too long.
    for (const char* name : {"README.TXT;1", "README.TXT", "SUB", "", "\x01"}) {
        EXPECT_EQ(winpe_add_memory_file(iso, name, 10, &block), 22) << name;
    }
    // 33 fixed bytes, 222 of name and the pad byte of an even name make 256, more than the
    // one-byte record length can hold.
    EXPECT_EQ(winpe_add_memory_file(iso, std::string(222, 'A').c_str(), 10, &block), 22);
    // A memory file larger than the room fails; an archive file is cut.
    EXPECT_EQ(winpe_add_memory_file(iso, "BIG.VBF", 10 * kSector + 1, &block), 12);
    EXPECT_EQ(iso->records.size(), before.records.size());
    EXPECT_EQ(iso->nextFreeBlock, before.nextFreeBlock);
    // Files for the close take the medium's end, downwards.
    ASSERT_EQ(winpe_add_onclose_file(iso, "INFO.TXT;1", 100, &block), 0);
    // 100 bytes take the last of the 10 free sectors, number 9. The next file needs two and gets 7
    // and 8, which leaves 7 free.
    EXPECT_EQ(block, m_sectors + 9);
    ASSERT_EQ(winpe_add_onclose_file(iso, "DISK.VBF;1", kSector + 1, &block), 0);
    EXPECT_EQ(block, m_sectors + 7);
    EXPECT_EQ(winpe_get_free_ls_count(iso), 7u);
    // Needs 8 sectors where 7 are left, so files for the close are refused like memory files and
    // not cut.
    EXPECT_EQ(winpe_add_onclose_file(iso, "MORE.TXT;1", 7 * kSector + 1, &block), 12);
    uint32_t size = 100 * kSector;
    ASSERT_EQ(winpe_add_archive_file(iso, "ARC.VBF;1", &size, &block), 0);
    // The wish for 100 sectors is cut to the 7 that remain between the image and the files at the
    // medium's end.
    EXPECT_EQ(size, 7 * kSector);
    EXPECT_EQ(block, m_sectors);
    EXPECT_EQ(winpe_get_free_ls_count(iso), 0u);
    size = 5;
    // With no room left an archive file is still accepted, at size 0, while a memory file of 1
    // byte is refused.
    ASSERT_EQ(winpe_add_archive_file(iso, "ARC.001;1", &size, &block), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(winpe_add_memory_file(iso, "ONE.TXT", 1, &block), 12);

    // The whole medium reads with every file in place.
    std::vector<Added> files = {{"ARC.VBF;1", Data(7 * kSector, 7), m_sectors},
                                {"DISK.VBF;1", Data(kSector + 1, 8), m_sectors + 7},
                                {"INFO.TXT;1", Data(100, 9), m_sectors + 9}};
    const std::string path = Write("full.iso", Patched(iso, files, m_sectors + 10));
    for (const auto& f : files) {
        EXPECT_EQ(Extract(path, "/" + f.name.substr(0, f.name.find(';'))), f.data) << f.name;
    }
    winpe_close(iso);

    // A medium smaller than the image is refused.
    EXPECT_EQ(winpe_open(m_iso.c_str(), &iso, m_sectors - 1), 22);
    // The pointer held the closed image until now, so a null here was stored by the failed call.
    EXPECT_EQ(iso, nullptr);
}

TEST_P(Winpe, DamagedImagesAreRefused) {
    // Read straight from the image's bytes, so the places to damage don't depend on the code under
    // test.
    const uint32_t rootSector =
        base::LoadLe32(reinterpret_cast<const uint8_t*>(m_original.data()) + 16 * kSector + 158);
    // A case either sets `bytes` at `at` or shortens the image to `cut`. With neither, the loop
    // takes m_chained.
    struct Case {
        const char* what;
        uint64_t at;  // byte to set
        std::vector<uint8_t> bytes;
        size_t cut = 0;  // or the image cut to this many bytes
    };
    const uint64_t pvd = 16 * kSector;
    const auto* raw = reinterpret_cast<const uint8_t*>(m_original.data());
    // The third root record, after "." and ".." (Rock Ridge makes them long).
    const uint64_t root = uint64_t(rootSector) * kSector;
    // The first byte of a record is its length, so adding the lengths of "." and ".." leads to the
    // third. In a plain image both have 34 bytes and it lies at root + 68.
    const uint64_t third = root + raw[root] + raw[root + raw[root]];
    std::vector<Case> cases = {
        {"block size 4096", pvd + 128, {0x00, 0x10}},
        {"block size 1000", pvd + 128, {0xE8, 0x03}},
        {"volume set size 2", pvd + 120, {2, 0}},
        {"not CD001", pvd + 1, {'C', 'D', '0', '0', '2'}},
        {"no boot record", 17 * kSector, {1}},
        {"no terminator", 18 * kSector, {2}},
        {"volume larger than the file", pvd + 80, {0xFF, 0xFF, 0, 0}},
        {"root outside the image", pvd + 158, {0xFF, 0xFF, 0, 0}},
        {"root not a directory", pvd + 156 + 25, {0}},
        {"L path table outside", pvd + 140, {0xFF, 0xFF, 0xFF, 0}},
        {"M path table elsewhere", pvd + 148, {0, 0, 0, 1}},
        {"record shorter than its name", third + 32, {200}},
        {"record of 10 bytes", third, {10}},
        {"first record not '.'", root + 33, {5}},
        {"root data length past the image", pvd + 166, {0, 0, 0, 0x10}},
        {"cut image", 0, {}, 20 * kSector},
        {"cut before the descriptors", 0, {}, 16 * kSector + 100},
    };
    // A subdirectory whose ".." is damaged: find SUB's extent in the root.
    const size_t subAt = m_original.find("\x03SUB", rootSector * kSector);
    // The match is on the name's length byte, which sits at offset 32 of its record. subAt - 32 is
    // therefore the record's start, and 2 bytes further is the extent.
    ASSERT_NE(subAt, std::string::npos);
    const uint32_t subExtent =
        base::LoadLe32(reinterpret_cast<const uint8_t*>(m_original.data()) + subAt - 32 + 2);
    cases.push_back({"subdirectory outside", subAt - 32 + 2, {0xFF, 0xFF, 0xFF, 0}});
    const uint64_t subDot = uint64_t(subExtent) * kSector;
    // Steps over "." by its length to the ".." record, whose one-byte name at offset 33 is changed
    // from 1 to 0, the name of ".".
    cases.push_back({"subdirectory '..' damaged", subDot + raw[subDot] + 33, {0}});
    cases.push_back({"subdirectory '.' past its sector", subDot, {255}});
    // Records of 255 bytes one after another until one crosses the sector.
    {
        std::string image = m_original;
        // From offset 68 the records start at 68, 323 and so on up to 1853. That last one would
        // end at 2108, past the sector's 2048 bytes. Each gets a name length of 1, so that the
        // record length is what fails.
        for (uint64_t at = third; at < root + kSector; at += 255) {
            image[at] = char(255);
            image[at + 32] = 1;
        }
        m_chained = image;
    }
    cases.push_back({"record past its sector", 0, {}});
    for (const Case& c : cases) {
        std::string image = c.bytes.empty() && c.cut == 0 ? m_chained : m_original;
        if (c.cut != 0) {
            image.resize(c.cut);
        } else if (!c.bytes.empty()) {
            std::memcpy(image.data() + c.at, c.bytes.data(), c.bytes.size());
        }
        const std::string path = Write("damaged.iso", image);
        // A value other than null, so that the check below proves the failed open has stored null
        // itself.
        winpe_iso* iso = reinterpret_cast<winpe_iso*>(1);
        const int rc = winpe_open(path.c_str(), &iso, m_sectors + 100);
        // 22 is EINVAL and 5 is EIO, which a cut image may give when a read comes up short.
        EXPECT_TRUE(rc == 22 || rc == 5) << c.what << ": " << rc;
        EXPECT_EQ(iso, nullptr) << c.what;
        if (rc == 0) {
            winpe_close(iso);
        }
    }
    winpe_iso* iso = nullptr;
    EXPECT_EQ(winpe_open((m_dir / "absent.iso").c_str(), &iso, 1000), ENOENT);
    // An image without El Torito has no boot record.
    const std::string plain = m_dir / "plain.iso";
    ASSERT_EQ(RunShell("xorriso -as mkisofs -o " + Quote(plain) + " " + Quote(m_dir / "src") +
                       " 2>/dev/null"),
              0);
    // The medium is far larger than the image, so the refusal can't come from lack of room.
    EXPECT_EQ(winpe_open(plain.c_str(), &iso, 100000), 22);
}

// Images of 512-, 1024- and 2048-byte blocks from a writer of the standard
// alone (isoinfo and libisofs read only 2048; at 2048 the tests check the
// writer with them): the added files and the moved root are found in
// blocks, at sector boundaries.
TEST(WinpeBlocks, SmallerBlocksCountInBlocks) {
    ORV_REQUIRE_TOOL("python3", "isoinfo");
    TempDir dir;
    const std::string script = std::string(ORV_TEST_SRCDIR) + "/tests/iso_blocks.py";
    for (uint32_t bs : {512u, 1024u, 2048u}) {
        SCOPED_TRACE(bs);
        const std::string iso = dir / ("b" + std::to_string(bs) + ".iso");
        ASSERT_EQ(
            RunShell("python3 " + Quote(script) + " make " + std::to_string(bs) + " " + Quote(iso)),
            0);
        // Only at this block size can isoinfo check the script's own output, before the patcher is
        // tested on it.
        if (bs == 2048) {
            std::string out;
            ASSERT_EQ(RunShellStdout("isoinfo -l -i " + Quote(iso), &out), 0);
            EXPECT_NE(out.find("[     24 00]  A.TXT;1"), std::string::npos) << out;
        }
        winpe_iso* image = nullptr;
        ASSERT_EQ(winpe_open(iso.c_str(), &image, 1000), 0);
        // 4, 2 or 1 blocks make a sector.
        const uint32_t k = 2048 / bs;
        EXPECT_EQ(image->blocksPerSector, k);
        std::vector<Added> files;
        // A record with its 30-character name takes 64 bytes, so 45 of them need 2880 and push the
        // root out of a single sector.
        for (int i = 0; i < 45; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "AN_ARCHIVE_PART_NAMED_%02d.VBF;1", i);
            // Sizes that end inside a block and inside a sector.
            files.push_back({name, Data(size_t(700 + 333 * i), uint32_t(i))});
            ASSERT_EQ(winpe_add_memory_file(image, name, uint32_t(files.back().data.size()),
                                            &files.back().block),
                      0);
            // Data starts on a sector boundary at any block size: with 512-byte blocks the number
            // is a multiple of 4.
            EXPECT_EQ(files.back().block % k, 0u) << i;
            EXPECT_GE(uint64_t(files.back().block) * bs, 27u * 2048) << i;
            if (i > 0) {
                const Added& prev = files[files.size() - 2];
                // Each file begins at or behind the end of the one before it, so no two share
                // bytes.
                EXPECT_GE(uint64_t(files.back().block) * bs,
                          uint64_t(prev.block) * bs + prev.data.size());
            }
        }
        // winpe_root_sector counts sectors while the records on the medium count blocks. Sector
        // 100 is block 400 when blocks have 512 bytes.
        const uint32_t rootBlock = winpe_root_sector(image) * k;
        ASSERT_GT(image->rootSectors, 1u);
        const std::string path = dir / "patched.iso";
        ASSERT_TRUE(WriteFile(path, PatchedImage(image, files, 0)));
        std::string out;
        ASSERT_EQ(RunShellStdout("python3 " + Quote(script) + " list " + Quote(path), &out), 0);
        const std::string rootLen = std::to_string(image->rootSectors * 2048);
        const std::string rb = std::to_string(rootBlock);
        for (const std::string& line :
             {"pvd-root " + rb + " " + rootLen, "l-path " + rb, "m-path " + rb,
              ". " + rb + " " + rootLen + " 2", ".. " + rb + " " + rootLen + " 2",
              "parent-of SUB " + rb + " " + rootLen, std::string("HELLO.TXT;1 ")}) {
            // A pattern that ends in a blank is just the start of a line. The others are closed
            // with a newline, so that a root block of 40 can't match 400.
            EXPECT_NE(out.find(line + (line.back() == ' ' ? "" : "\n")), std::string::npos)
                << line << "\n"
                << out;
        }
        for (size_t i : {size_t(0), size_t(1), size_t(44)}) {
            const Added& f = files[i];
            EXPECT_NE(out.find(f.name + " " + std::to_string(f.block) + " " +
                               std::to_string(f.data.size()) + " 0\n"),
                      std::string::npos)
                << f.name;
            std::string data;
            ASSERT_EQ(RunShellStdout(
                          "python3 " + Quote(script) + " read " + Quote(path) + " " + Quote(f.name),
                          &data),
                      0);
            EXPECT_TRUE(data == f.data) << f.name;
        }
        // The image's own file has to stay reachable through the moved root. Its name is not
        // quoted, so the semicolon is escaped from the shell.
        std::string hello;
        ASSERT_EQ(
            RunShellStdout("python3 " + Quote(script) + " read " + Quote(path) + " HELLO.TXT\\;1",
                           &hello),
            0);
        EXPECT_EQ(hello, "hello world\n");
        winpe_close(image);
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, Winpe,
                         ::testing::Values("xorriso -as mkisofs", "genisoimage -quiet"),
                         [](const auto& info) {
                             // Test names allow only letters, digits and underscores, so the
                             // commands can't serve as suffixes. The index follows the order of
                             // the values above, and both must change together.
                             return info.index == 0 ? "Xorriso" : "Genisoimage";
                         });

}  // namespace
