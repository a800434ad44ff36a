// Inspection of images made by xorriso, genisoimage and mkudffs: their
// volume descriptors, the import of their trees and the extraction of files,
// which must equal what osirrox extracts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <string>
#include <vector>

#include "cdb/src/ccdb_disc_data_reader.h"
#include "cdb/src/cdb.h"
#include "fake_drive.h"
#include "inspect_support.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::WriteFile;

// Takes the library's messages and drops them, for the tests that look at return values and
// outputs rather than at the log.
int Quiet(const char*) {
    return 0;
}

// A fixed stamp, so that the trees created here do not depend on the clock. The create functions
// take a non-const pointer, hence the const_cast at their callers.
_CDB_ISO9660_DATE_TIME Date() {
    return _CDB_ISO9660_DATE_TIME{127, 1, 1, 12, 0, 0, 0};
}

// The four results of an image or track query. They start at -1, which is neither of the answers 0
// and 1, so a call that fails without storing anything can be told from one that stored "not
// there".
struct Flags {
    int primary = -1, supplementary = -1, udf = -1, boot = -1;
    bool operator==(const Flags& o) const {
        return primary == o.primary && supplementary == o.supplementary && udf == o.udf &&
               boot == o.boot;
    }
};

// gtest finds this through the namespace of Flags and prints a failed comparison as for example
// "1,1,0,1" instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << f.primary << "," << f.supplementary << "," << f.udf << "," << f.boot;
}

// Starts the library without looking at drives' discs: these tests work on image files in m_dir.
// MakeTree lays the source files, Tool turns them into an image, Info queries it.
class Inspect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cdbInit(0, 0, Quiet), 0); }
    void TearDown() override { cdbDone(); }

    // A tree with the sizes the extraction cares about: below, at and
    // above the block, empty, and more than one piece of 20 blocks.
    std::string MakeTree() {
        // The name "tree" is shared with Tool, which builds from this directory, so MakeTree has
        // to run before the first Tool call.
        const std::string tree = m_dir / "tree";
        RunShell("mkdir -p " + Quote(tree + "/sub"));
        EXPECT_TRUE(WriteFile(tree + "/f5000.bin", inspect::Bytes(5000, 1)));
        EXPECT_TRUE(WriteFile(tree + "/f4096.bin", inspect::Bytes(4096, 2)));
        EXPECT_TRUE(WriteFile(tree + "/empty.txt", ""));
        // 100000 bytes are 48 full blocks of 2048 and 1696 bytes more, so 49 blocks: pieces of 20,
        // 20 and 9.
        EXPECT_TRUE(WriteFile(tree + "/sub/big.dat", inspect::Bytes(100000, 3)));
        // One block, named by the "-b boot.img" of the bootable image; the tool looks it up inside
        // the tree.
        EXPECT_TRUE(WriteFile(tree + "/boot.img", inspect::Bytes(2048, 4)));
        return tree;
    }
    // Runs an image maker: the command comes without output and source, which are appended here. A
    // failure is recorded with the tool's output but does not stop the test, and the path is
    // returned all the same.
    std::string Tool(const std::string& command, const std::string& name) {
        const std::string out = m_dir / name;
        std::string log;
        EXPECT_EQ(
            RunShell(command + " -o " + Quote(out) + " " + Quote(m_dir / "tree") + " 2>&1", &log),
            0)
            << log;
        return out;
    }
    // Returns the flags and leaves the call's status in m_status, where the next Info overwrites
    // it. Compare the flags first and m_status right after.
    Flags Info(const std::string& image) {
        Flags f;
        m_status = cdbGetImageInfo(image.c_str(), &f.primary, &f.supplementary, &f.udf, &f.boot);
        return f;
    }

    plat::testing::TempDir m_dir;
    int m_status = 0;
};

TEST_F(Inspect, DescriptorsOfToolImages) {
    ORV_REQUIRE_TOOL("xorriso", "genisoimage", "mkudffs");
    MakeTree();
    const std::string udfOnly = m_dir / "udf.img";
    std::string log;
    // truncate makes a file of 4 MiB, that is 2048 blocks of 2048 bytes, and mkudffs then formats
    // it in place.
    ASSERT_EQ(RunShell("truncate -s 4M " + Quote(udfOnly) + " && mkudffs -b 2048 " +
                           Quote(udfOnly) + " 2>&1",
                       &log),
              0)
        << log;
    // The wanted flags stand in the order primary, supplementary, UDF, boot. The images are made
    // while this array is initialised, one tool run per entry: -J adds the supplementary
    // descriptor, -b the boot record, -udf the UDF structures.
    const struct {
        std::string image;
        Flags want;
    } cases[] = {
        {Tool("xorriso -as mkisofs -quiet -R -J -b boot.img -no-emul-boot", "eltorito.iso"),
         {1, 1, 0, 1}},
        {Tool("xorriso -as mkisofs -quiet -R", "plain.iso"), {1, 0, 0, 0}},
        {Tool("genisoimage -quiet -udf", "bridge.iso"), {1, 0, 1, 0}},
        {udfOnly, {0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Info(c.image), c.want) << c.image;
        EXPECT_EQ(m_status, 0) << c.image;
    }
    // Every flag may be left out.
    EXPECT_EQ(cdbGetImageInfo(cases[0].image.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Inspect, ImagesThatCannotBeRead) {
    // Missing, and cut before its descriptors end: no flag is stored.
    const std::string cut = m_dir / "cut.iso";
    // Descriptors start at block 16, so a file of 18 blocks has room for two of them, here both
    // zero, and ends before any terminator.
    ASSERT_TRUE(WriteFile(cut, std::string(18 * 2048, '\0')));
    const struct {
        std::string path;
        int status;
    } cases[] = {{m_dir / "missing.iso", ENOENT}, {cut, CDB_INVALID}};
    for (const auto& c : cases) {
        const Flags f = Info(c.path);
        EXPECT_EQ(m_status, c.status) << c.path;
        // A default Flags is -1 throughout, so equality means that the failing call wrote to none
        // of the four.
        EXPECT_EQ(f, Flags{}) << c.path;
    }
    EXPECT_NE(cdbGetImageInfo(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// A plain TEST without a fixture, so cdbInit has not run; the fixtures end with cdbDone and leave
// nothing started behind. The state has to be checked before the arguments, since the handles and
// paths given here are bad as well.
TEST(InspectNotStarted, EveryFunctionAnswers9) {
    unsigned short id[8] = {};
    int flag = 0;
    EXPECT_EQ(cdbGetImageInfo("/nonexistent", &flag, &flag, &flag, &flag), CDB_WRONG_STATE);
    EXPECT_EQ(cdbGetTrackInfo(1, 1, &flag, &flag, &flag, &flag), CDB_WRONG_STATE);
    EXPECT_EQ(cdbImportImage(1, "/nonexistent", 0), CDB_WRONG_STATE);
    EXPECT_EQ(cdbImportTrack(1, 1, 1, 0), CDB_WRONG_STATE);
    EXPECT_EQ(cdbExtractFile(1, "/nonexistent", nullptr, nullptr), CDB_WRONG_STATE);
    EXPECT_EQ(cdbGetVolumeIdentifier(1, 1, id, 7), CDB_WRONG_STATE);
}

// Both trees of an xorriso image come in; every file extracted from either
// equals what osirrox extracts, the empty one included.
TEST_F(Inspect, ExtractedFilesEqualOsirrox) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    MakeTree();
    const std::string iso = Tool("xorriso -as mkisofs -quiet -R -J", "image.iso");
    const std::string ref = m_dir / "ref";
    std::string log;
    // osirrox takes the names from Rock Ridge, so the reference files keep the lower case names of
    // the source tree whichever tree the library reads.
    ASSERT_EQ(
        RunShell("osirrox -indev " + Quote(iso) + " -extract / " + Quote(ref) + " 2>&1", &log), 0)
        << log;
    const _CDB_ISO9660_DATE_TIME date = Date();
    uint64_t joliet = 0;
    uint64_t iso9660 = 0;
    ASSERT_EQ(cdbCreateJolietFileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &joliet), 0);
    ASSERT_EQ(cdbCreateISO9660FileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &iso9660),
              0);
    // The last argument picks the tree of the image: 1 the Joliet one, 0 the ISO 9660 one. Each
    // goes into a file system of its own kind.
    ASSERT_EQ(cdbImportImage(joliet, iso.c_str(), 1), 0);
    ASSERT_EQ(cdbImportImage(iso9660, iso.c_str(), 0), 0);

    // Find compares names exactly, so the ISO 9660 entries are asked for in upper case, the way
    // that tree stores them, while the reference path stays in lower case.
    const struct {
        uint64_t fileSystem;
        const char* path;
        const char* reference;
    } cases[] = {
        {joliet, "f5000.bin", "f5000.bin"},      {joliet, "f4096.bin", "f4096.bin"},
        {joliet, "empty.txt", "empty.txt"},      {joliet, "sub/big.dat", "sub/big.dat"},
        {iso9660, "F5000.BIN", "f5000.bin"},     {iso9660, "EMPTY.TXT", "empty.txt"},
        {iso9660, "SUB/BIG.DAT", "sub/big.dat"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const uint64_t node = inspect::Find(c.fileSystem, c.path);
        ASSERT_NE(node, 0u) << c.path;
        // A new output for each case, so a file left by an earlier one cannot pass for a result.
        const std::string out = m_dir / ("out" + std::to_string(n++));
        EXPECT_EQ(cdbExtractFile(node, out.c_str(), nullptr, nullptr), 0) << c.path;
        const std::string want = ReadFile(ref + "/" + c.reference);
        const std::string got = ReadFile(out);
        EXPECT_EQ(got.size(), want.size()) << c.path;
        // Compared through EXPECT_TRUE so that a mismatch does not print up to 100000 binary
        // bytes; the sizes above give the readable hint.
        EXPECT_TRUE(got == want) << c.path;
        struct stat st = {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the output must be 0644, with 077 it must be 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << c.path;
    }
    EXPECT_EQ(cdbDestroyFileSystem(&joliet), 0);
    EXPECT_EQ(cdbDestroyFileSystem(&iso9660), 0);
}

// What Record collects and when it asks to stop; passed as the context of cdbExtractFile.
struct Progress {
    std::vector<unsigned int> seen;
    int stopAfter = 0;  // 0 never
};

// Notes the count of blocks done and returns nonzero to stop the extraction. With stopAfter 1 the
// first call already makes seen.size() 1 and returns 1; with 0 the extraction runs to its end. The
// cast drops a const that only the callback's signature adds, as the tests pass non-const objects.
int Record(unsigned int done, const void* context) {
    auto* p = static_cast<Progress*>(const_cast<void*>(context));
    p->seen.push_back(done);
    return p->stopAfter != 0 && static_cast<int>(p->seen.size()) >= p->stopAfter ? 1 : 0;
}

// One imported Joliet tree with a single large file, ready to extract. m_big is a node inside m_fs
// and m_fs reads from m_image, so the three belong together for the length of a test.
class Extract : public Inspect {
protected:
    void SetUp() override {
        // The library has to be started before a file system can be created.
        Inspect::SetUp();
        const std::string tree = m_dir / "tree";
        RunShell("mkdir -p " + Quote(tree + "/sub"));
        ASSERT_TRUE(WriteFile(tree + "/sub/big.dat", inspect::Bytes(100000, 3)));
        m_image = m_dir / "image.iso";
        std::string log;
        ASSERT_EQ(RunShell("xorriso -as mkisofs -quiet -J -o " + Quote(m_image) + " " +
                               Quote(tree) + " 2>&1",
                           &log),
                  0)
            << log;
        const _CDB_ISO9660_DATE_TIME date = Date();
        ASSERT_EQ(cdbCreateJolietFileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &m_fs),
                  0);
        ASSERT_EQ(cdbImportImage(m_fs, m_image.c_str(), 1), 0);
        m_big = inspect::Find(m_fs, "sub/big.dat");
        ASSERT_NE(m_big, 0u);
    }
    void TearDown() override {
        // The file system goes before the base class calls cdbDone, because after that the library
        // refuses calls with CDB_WRONG_STATE.
        cdbDestroyFileSystem(&m_fs);
        Inspect::TearDown();
    }

    std::string m_image;
    uint64_t m_fs = 0;
    uint64_t m_big = 0;
};

// 100000 bytes: pieces of 20, 20 and 9 blocks, the last one cut.
TEST_F(Extract, ProgressAfterEveryPieceAndStop) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string out = m_dir / "big";
    Progress all;
    ASSERT_EQ(cdbExtractFile(m_big, out.c_str(), Record, &all), 0);
    // The callback gets running totals in blocks, not the size of each piece: 20, then 20 + 20,
    // then 40 + 9.
    EXPECT_EQ(all.seen, (std::vector<unsigned int>{20, 40, 49}));
    EXPECT_EQ(ReadFile(out), inspect::Bytes(100000, 3));

    // Stopped after the first piece: that piece stays, nothing more.
    Progress stop;
    stop.stopAfter = 1;
    EXPECT_EQ(cdbExtractFile(m_big, out.c_str(), Record, &stop), CDB_ABORTED);
    EXPECT_EQ(stop.seen, (std::vector<unsigned int>{20}));
    // 40960 is 20 blocks of 2048. The full file of the first extraction is still in place when the
    // second starts, so this also shows that the old content is dropped even when the extraction
    // is stopped.
    EXPECT_EQ(ReadFile(out), inspect::Bytes(100000, 3).substr(0, 40960));
}

TEST_F(Extract, OutputIsEmptiedAndNeverFollowsALink) {
    ORV_REQUIRE_TOOL("xorriso");
    // A longer file in the way ends at the extracted size.
    const std::string out = m_dir / "big";
    // Three times the extracted size: without truncation a tail of 'x' would follow the 100000
    // bytes.
    ASSERT_TRUE(WriteFile(out, std::string(300000, 'x')));
    ASSERT_EQ(cdbExtractFile(m_big, out.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile(out), inspect::Bytes(100000, 3));

    // A link in place of the output is refused; its target keeps its bytes.
    const std::string victim = m_dir / "victim";
    const std::string link = m_dir / "link";
    ASSERT_TRUE(WriteFile(victim, "keep me"));
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // ELOOP is the error that open gives with O_NOFOLLOW when the last part of the path is a
    // symbolic link.
    EXPECT_EQ(cdbExtractFile(m_big, link.c_str(), nullptr, nullptr), ELOOP);
    EXPECT_EQ(ReadFile(victim), "keep me");
    // Neither a pipe nor a device is written.
    const std::string fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody reads this pipe. ENXIO is what a non-blocking open for writing gives then; a blocking
    // open would hang the test here.
    EXPECT_EQ(cdbExtractFile(m_big, fifo.c_str(), nullptr, nullptr), ENXIO);
    // The device can be opened without an error, so the refusal has to come from a check of the
    // file's type and is the library's own code rather than an errno.
    EXPECT_EQ(cdbExtractFile(m_big, "/dev/null", nullptr, nullptr), CDB_INVALID);
    // A dangling link creates nothing at its target.
    const std::string dangling = m_dir / "dangling";
    ASSERT_EQ(::symlink((m_dir / "nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(cdbExtractFile(m_big, dangling.c_str(), nullptr, nullptr), ELOOP);
    // access follows links, so the target itself is checked, not the link.
    EXPECT_NE(::access((m_dir / "nowhere").c_str(), F_OK), 0);
}

// The output's writes cut after k pieces (a file size limit in a child
// process): the failure is returned, never 0, and what was written before
// it stays, the source's bytes.
TEST_F(Extract, CutWritesAreReported) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string want = inspect::Bytes(100000, 3);
    const std::string out = m_dir / "cut";
    // The limits fall before the first byte, inside the first piece, at its end (20 blocks,
    // 40960), inside the second, at its end (40 blocks, 81920) and one byte short of the whole
    // file.
    for (rlim_t limit :
         {rlim_t{0}, rlim_t{1}, rlim_t{40960}, rlim_t{50000}, rlim_t{81920}, rlim_t{99999}}) {
        SCOPED_TRACE(limit);
        // Removed before each round, so that bytes left by the previous limit are not taken for
        // bytes written under this one.
        std::remove(out.c_str());
        // The limit is set in a child because a lowered hard limit cannot be raised again without
        // privilege and would hit the rest of the test program. The child inherits the started
        // library and the imported tree as copies.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // By default SIGXFSZ would kill the child at the limit; ignored, the write fails with
            // EFBIG and the library can report it. _exit then hands the result to the parent
            // without running gtest's or other exit handlers.
            const struct rlimit r = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &r);
            ::_exit(cdbExtractFile(m_big, out.c_str(), nullptr, nullptr));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        const std::string got = ReadFile(out);
        // The file may end below the limit, so its length is only bounded; what is there must be
        // the beginning of the source.
        EXPECT_LE(got.size(), limit);
        EXPECT_TRUE(got == want.substr(0, got.size()));
    }
    // Without a limit it all arrives.
    ASSERT_EQ(cdbExtractFile(m_big, out.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(ReadFile(out) == want);
}

TEST_F(Extract, NodesWithoutDataAreRefused) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string out = m_dir / "out";
    const uint64_t directory = inspect::Find(m_fs, "sub");
    ASSERT_NE(directory, 0u);
    uint64_t root = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &root), 0);
    // No node, a number that no call returned, a directory, the root, a file system handle in
    // place of a node, and at last a good node without an output path.
    const struct {
        uint64_t node;
        const char* path;
    } cases[] = {
        {0, out.c_str()},    {0x601078, out.c_str()}, {directory, out.c_str()},
        {root, out.c_str()}, {m_fs, out.c_str()},     {m_big, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cdbExtractFile(c.node, c.path, nullptr, nullptr), CDB_INVALID) << c.node;
        // The cases share one output path and it is checked after each, so a case that creates the
        // file before refusing is named by the message.
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << "no output for " << c.node;
    }
}

TEST_F(Extract, ImportRefusals) {
    ORV_REQUIRE_TOOL("xorriso");
    // A bad handle is refused before the image is opened.
    EXPECT_EQ(cdbImportImage(0x601078, m_image.c_str(), 0), CDB_INVALID);
    // Both the handle and the image are bad. CDB_INVALID instead of ENOENT shows which is checked
    // first; the same missing image with a good handle gives ENOENT below.
    EXPECT_EQ(cdbImportImage(0, (m_dir / "missing").c_str(), 0), CDB_INVALID);
    // A file node is a valid handle but not a file system.
    EXPECT_EQ(cdbImportImage(m_big, m_image.c_str(), 0), CDB_INVALID);
    EXPECT_EQ(cdbImportTrack(0x601078, 1, 1, 0), CDB_INVALID);

    const _CDB_ISO9660_DATE_TIME date = Date();
    uint64_t fs = 0;
    ASSERT_EQ(cdbCreateISO9660FileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &fs), 0);
    EXPECT_EQ(cdbImportImage(fs, (m_dir / "missing").c_str(), 0), ENOENT);
    // No descriptor of the kind asked: the image has no Joliet tree here.
    const std::string blank = m_dir / "blank.iso";
    // 40 blocks reach well past block 16, so reading succeeds and the import fails on the content:
    // zero bytes hold no descriptor.
    ASSERT_TRUE(WriteFile(blank, std::string(40 * 2048, '\0')));
    EXPECT_EQ(cdbImportImage(fs, blank.c_str(), 0), CDB_INVALID);
    uint64_t root = 0;
    int isDirectory = 0;
    uint64_t kid = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(fs, &root), 0);
    // An empty directory is no error: the call returns 0 and stores 0 as the first kid. So the
    // failed imports left nothing in the tree.
    ASSERT_EQ(cdbGetFirstKid(root, &isDirectory, &kid), 0);
    EXPECT_EQ(kid, 0u);
    EXPECT_EQ(cdbDestroyFileSystem(&fs), 0);
}

// Discs pressed from tool images in the stand-in drives.
class DiscInspect : public ::testing::Test {
protected:
    // cdbInit is not called here: each test fills its drives first and then starts the library
    // with fake::Printer, whose messages it looks up in the fake log. Clearing the log keeps
    // messages of earlier tests out of the counts.
    void SetUp() override { fake::ClearLog(); }
    void TearDown() override { cdbDone(); }

    // Lays its own tree and builds from it, so no call has to come before. Repeated calls write
    // the same bytes again; callers that need several images give each its own name.
    std::string Image(const std::string& command, const std::string& name) {
        const std::string tree = m_dir / "tree";
        RunShell("mkdir -p " + Quote(tree + "/sub"));
        EXPECT_TRUE(WriteFile(tree + "/f5000.bin", inspect::Bytes(5000, 1)));
        EXPECT_TRUE(WriteFile(tree + "/sub/big.dat", inspect::Bytes(100000, 3)));
        EXPECT_TRUE(WriteFile(tree + "/boot.img", inspect::Bytes(2048, 4)));
        const std::string out = m_dir / name;
        std::string log;
        EXPECT_EQ(RunShell(command + " -o " + Quote(out) + " " + Quote(tree) + " 2>&1", &log), 0)
            << log;
        return out;
    }
    std::string UdfOnly() {
        const std::string out = m_dir / "udf.img";
        std::string log;
        EXPECT_EQ(
            RunShell("truncate -s 4M " + Quote(out) + " && mkudffs -b 2048 " + Quote(out) + " 2>&1",
                     &log),
            0)
            << log;
        return out;
    }
    // The tool image with its Joliet descriptor first, labelled "My Disc".
    std::string JolietFirst() {
        // Without a boot image the primary descriptor stands in block 16 and the Joliet one in
        // block 17, which the swap below relies on. The upper case label stays in the primary
        // descriptor, so the label read tells which of the two was used.
        const std::string iso =
            Image("xorriso -as mkisofs -quiet -J -V 'MY DISC' -joliet-long", "joliet.iso");
        std::string bytes = ReadFile(iso);
        std::string pvd = bytes.substr(16 * 2048, 2048);
        std::string svd = bytes.substr(17 * 2048, 2048);
        // The first byte of a volume descriptor is its type; 2 is a supplementary one.
        EXPECT_EQ(svd[0], 2);
        const std::string label = "My Disc";
        // The volume identifier is the 32 bytes from offset 40, in Joliet 16 units with the high
        // byte first. For i = 2, the blank in "My Disc", bytes 44 and 45 become 00 20; units past
        // the label are filled with blanks.
        for (size_t i = 0; i < 16; ++i) {
            svd[40 + 2 * i] = 0;
            svd[41 + 2 * i] = i < label.size() ? label[i] : ' ';
        }
        // Both pieces are 2048 bytes long, so nothing behind them moves and the block numbers
        // inside the descriptors stay valid.
        bytes.replace(16 * 2048, 2048, svd);
        bytes.replace(17 * 2048, 2048, pvd);
        EXPECT_TRUE(WriteFile(iso, bytes));
        return iso;
    }
    // The digests of the images in drives 1 to 4, joined in drive order; a drive without an .iso
    // adds nothing. Taken before and after a test's calls, the two strings differ if an image
    // changed.
    std::string Hashes() {
        std::string all;
        for (int n = 1; n <= 4; ++n) {
            const std::string path = m_dir / ("optical/drive" + std::to_string(n) + ".iso");
            if (::access(path.c_str(), F_OK) == 0) {
                all += plat::testing::Sha256Of(path);
            }
        }
        return all;
    }

    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

// The disc reader over a pressed disc and over an empty drive.
TEST_F(DiscInspect, DiscDataReaderTracks) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = Image("xorriso -as mkisofs -quiet -R", "plain.iso");
    const std::string bytes = ReadFile(iso);
    inspect::Insert(m_dir.path(), 1, "cd-rom", iso);
    inspect::Insert(m_dir.path(), 2, "none");
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);

    // Held by a plain pointer because the object counts its references and ends with the last
    // Release; it must not be deleted directly.
    auto* reader = new Ccdb_DiscDataReader(1);
    // A constructor has no return value, so the reader keeps the outcome of its setup and is asked
    // for it here.
    ASSERT_EQ(reader->GetInitStatus(), 0u);
    unsigned int count = 0;
    ASSERT_EQ(reader->GetTrackCount(&count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reader->GetTrackFirstLBA(1), 0u);
    EXPECT_EQ(reader->GetTrackSizeInLBs(1), bytes.size() / 2048);
    EXPECT_EQ(reader->IsDataTrack(1), 1);
    std::vector<unsigned char> block(2048);
    ASSERT_EQ(reader->GetData(16, block.data(), nullptr), 0);
    EXPECT_EQ(std::string(block.begin(), block.end()), bytes.substr(16 * 2048, 2048));
    EXPECT_EQ(reader->GetData(16, nullptr, nullptr), CDB_BAD_BUFFER);
    // The messages counted below must come from this loop alone.
    fake::ClearLog();
    for (unsigned int track : {0u, 2u, 255u}) {
        // These three have no status to return and answer 0 for a bad track. Track 1 also starts
        // at 0, so the message in the log is what tells the two apart: one from each of the three
        // calls for track 2.
        EXPECT_EQ(reader->GetTrackFirstLBA(track), 0u) << track;
        EXPECT_EQ(reader->GetTrackSizeInLBs(track), 0u) << track;
        EXPECT_EQ(reader->IsDataTrack(track), 0) << track;
    }
    EXPECT_EQ(fake::Count("Track number 2 is out of range (1-1).\n"), 3);
    EXPECT_EQ(reader->GetTrackCount(nullptr), CDB_INVALID);
    // Counted references: the last release frees it (ASan sees any leak).
    EXPECT_EQ(reader->AddRef(), 2u);
    EXPECT_EQ(reader->Release(), 1u);
    EXPECT_EQ(reader->Release(), 0u);

    auto* empty = new Ccdb_DiscDataReader(2);
    // The object exists even without a disc and remembers the failure: calls with a status return
    // it again, the others answer 0 and log a message.
    EXPECT_EQ(empty->GetInitStatus(), static_cast<unsigned int>(CDB_NO_MEDIA));
    EXPECT_NE(fake::Log().find("Failed to get TOC information for the drive 2.\n"),
              std::string::npos);
    EXPECT_EQ(empty->GetTrackCount(&count), CDB_NO_MEDIA);
    EXPECT_EQ(empty->GetData(16, block.data(), nullptr), CDB_NO_MEDIA);
    EXPECT_EQ(empty->GetTrackFirstLBA(1), 0u);
    EXPECT_EQ(empty->GetTrackSizeInLBs(1), 0u);
    EXPECT_EQ(empty->IsDataTrack(1), 0);
    EXPECT_GE(fake::Count("Object wasn't initialized correctly, error code is 28(0x001C).\n"), 3);
    empty->Release();
}

// Each session of a disc comes in as its own tree; a later one reaches the
// files of those before it where they stand.
TEST_F(DiscInspect, ImportOfEachSession) {
    ORV_REQUIRE_TOOL("xorriso");
    RunShell("mkdir -p " + Quote(m_dir / "one") + " " + Quote(m_dir / "two"));
    ASSERT_TRUE(WriteFile(m_dir / "one/a.txt", "first session\n"));
    ASSERT_TRUE(WriteFile(m_dir / "two/c.txt", "second session\n"));
    // The disc goes in without an image; its sessions are written by the tool below.
    inspect::Insert(m_dir.path(), 1, "cd-r");
    // Each run appends one directory as a session, in this order and in a process of its own,
    // before the library is started here. The second session carries on the tree of the first.
    for (const char* dir : {"one", "two"}) {
        std::string log;
        ASSERT_EQ(RunShell("SIMMAC_ROOT=" + Quote(m_dir.path()) + " " + Quote(ORVCDB_TOOL) +
                               " append 1 " + Quote(m_dir / dir),
                           &log),
                  0)
            << log;
    }
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    const _CDB_ISO9660_DATE_TIME date = Date();
    // Track 1 holds a.txt alone; track 2 holds c.txt too and still lists a.txt, whose data lies in
    // the first session.
    const struct {
        unsigned int track;
        bool hasSecond;
    } cases[] = {{1, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        uint64_t fs = 0;
        ASSERT_EQ(cdbCreateJolietFileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &fs), 0);
        ASSERT_EQ(cdbImportTrack(fs, 1, c.track, 1), 0) << fake::Log();
        const uint64_t a = inspect::Find(fs, "a.txt");
        ASSERT_NE(a, 0u);
        EXPECT_EQ(inspect::Find(fs, "c.txt") != 0, c.hasSecond);
        int block = 0;
        ASSERT_EQ(cdbGetFileLocation(a, &block), 0);
        std::vector<unsigned char> data(2048);
        // The location counts from the start of the disc, not of the track, so it goes to cdbRead
        // as it is, also for the file that track 2 takes from track 1.
        ASSERT_EQ(cdbRead(1, data.data(), 2048, block, 1), 0);
        // The string ends at the first zero byte, that is at the padding behind the 14 bytes of
        // the file.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data())), "first session\n");
        EXPECT_EQ(cdbDestroyFileSystem(&fs), 0);
    }
}

TEST_F(DiscInspect, DescriptorsOfTracks) {
    ORV_REQUIRE_TOOL("xorriso", "genisoimage");
    inspect::Insert(m_dir.path(), 1, "cd-rom",
                    Image("xorriso -as mkisofs -quiet -R -J -b boot.img -no-emul-boot", "el.iso"));
    inspect::Insert(m_dir.path(), 2, "dvd-rom", Image("genisoimage -quiet -udf", "udf.iso"));
    inspect::Insert(m_dir.path(), 3, "none");
    const std::string before = Hashes();
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);

    // Track 0 and a track past the last are refused, drive 3 is empty and drive 9 does not exist.
    // In these cases the wanted Flags is the default, so nothing may be stored.
    const struct {
        int drive;
        unsigned int track;
        int status;
        Flags want;
    } cases[] = {
        {1, 1, 0, {1, 1, 0, 1}}, {2, 1, 0, {1, 0, 1, 0}},  {1, 0, CDB_INVALID, {}},
        {1, 2, CDB_INVALID, {}}, {3, 1, CDB_NO_MEDIA, {}}, {9, 1, CDB_BAD_DRIVE, {}},
    };
    for (const auto& c : cases) {
        Flags f;
        EXPECT_EQ(cdbGetTrackInfo(static_cast<unsigned char>(c.drive), c.track, &f.primary,
                                  &f.supplementary, &f.udf, &f.boot),
                  c.status)
            << c.drive << "/" << c.track;
        EXPECT_EQ(f, c.want) << c.drive << "/" << c.track;
    }
    EXPECT_NE(fake::Log().find("Failed to get TOC information for the drive 3.\n"),
              std::string::npos);
    // Readers never write.
    EXPECT_EQ(Hashes(), before);
}

TEST_F(DiscInspect, VolumeIdentifiers) {
    ORV_REQUIRE_TOOL("xorriso", "mkudffs");
    inspect::Insert(m_dir.path(), 1, "cd-rom",
                    Image("xorriso -as mkisofs -quiet -R -V 'MY DISC'", "label.iso"));
    inspect::Insert(m_dir.path(), 2, "cd-rom", JolietFirst());
    inspect::Insert(m_dir.path(), 3, "dvd-rom", UdfOnly());
    inspect::Insert(m_dir.path(), 4, "cd-rom",
                    Image("xorriso -as mkisofs -quiet -V '___'", "u.iso"));
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    // The maximum counts 16-bit units without the terminating zero: 7 still gives the whole of
    // "MY_DISC". Unlike cdbGetTrackInfo, track 0 is accepted here. The UDF disc is a success that
    // leaves the buffer alone.
    const struct {
        int drive, track, maximum, status;
        std::string want;
    } cases[] = {
        {1, 1, 32, 0, "MY_DISC"},  // blanks become "_", the trailing ones go
        {1, 0, 32, 0, "MY_DISC"},  // track 0: the last
        {1, 1, 7, 0, "MY_DISC"},
        {1, 1, 3, 0, "MY"},  // "MY_" cut, then trimmed
        {1, 1, 0, 0, ""},
        {2, 1, 32, 0, "My Disc"},  // 16-bit identifiers keep their blanks inside
        {2, 1, 3, 0, "My"},
        {3, 1, 32, 0, "untouched"},  // no ISO 9660 descriptor
        {4, 1, 32, 0, "_"},          // at least one unit stays
        {1, 2, 32, CDB_INVALID, "untouched"},
        {1, 1, -1, CDB_INVALID, "untouched"},
    };
    for (const auto& c : cases) {
        unsigned short buffer[40];
        const std::string untouched = "untouched";
        // The loop includes the terminating zero, so an untouched buffer reads as "untouched". It
        // also exposes a missing terminator: "MY" stored without one would read "MYtouched".
        for (size_t i = 0; i <= untouched.size(); ++i) {
            buffer[i] = static_cast<unsigned char>(untouched.c_str()[i]);
        }
        EXPECT_EQ(cdbGetVolumeIdentifier(static_cast<unsigned char>(c.drive),
                                         static_cast<unsigned char>(c.track), buffer, c.maximum),
                  c.status)
            << c.drive << "/" << c.track << "/" << c.maximum;
        EXPECT_EQ(inspect::Narrow(buffer), c.want) << c.drive << "/" << c.track << "/" << c.maximum;
    }
    EXPECT_EQ(cdbGetVolumeIdentifier(1, 1, nullptr, 8), CDB_INVALID);
}

// The tree of a disc track comes in with the files where they stand on the
// disc and no data of their own.
TEST_F(DiscInspect, ImportedTrackKeepsPlacesOnTheDisc) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = Image("xorriso -as mkisofs -quiet -R -J", "image.iso");
    inspect::Insert(m_dir.path(), 1, "cd-rom", iso);
    inspect::Insert(m_dir.path(), 2, "none");
    const std::string before = Hashes();
    ASSERT_EQ(cdbInit(1024, 1, fake::Printer), 0);
    const _CDB_ISO9660_DATE_TIME date = Date();
    for (int joliet : {0, 1}) {
        uint64_t fs = 0;
        ASSERT_EQ(
            joliet ? cdbCreateJolietFileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &fs)
                   : cdbCreateISO9660FileSystem(1, const_cast<_CDB_ISO9660_DATE_TIME*>(&date), &fs),
            0);
        ASSERT_EQ(cdbImportTrack(fs, 1, 1, joliet), 0);
        // The names again follow the tree: as written in Joliet, in upper case in ISO 9660.
        const uint64_t big = inspect::Find(fs, joliet ? "sub/big.dat" : "SUB/BIG.DAT");
        ASSERT_NE(big, 0u) << joliet;
        int block = 0;
        ASSERT_EQ(cdbGetFileLocation(big, &block), 0);
        std::vector<unsigned char> data(2048);
        ASSERT_EQ(cdbRead(1, data.data(), 2048, block, 1), 0);
        EXPECT_EQ(std::string(data.begin(), data.end()), inspect::Bytes(100000, 3).substr(0, 2048));
        // The node knows its place on the disc but has no image file to copy from, so extraction
        // is refused although cdbRead just delivered its first block.
        EXPECT_EQ(cdbExtractFile(big, (m_dir / "out").c_str(), nullptr, nullptr), CDB_INVALID);
        // Beyond the disc's tracks, and a drive without a disc.
        EXPECT_EQ(cdbImportTrack(fs, 1, 2, joliet), CDB_INVALID);
        // Drive 2 was filled with "none", so the missing disc is reported and not the track
        // number.
        EXPECT_EQ(cdbImportTrack(fs, 2, 1, joliet), CDB_NO_MEDIA);
        EXPECT_EQ(cdbDestroyFileSystem(&fs), 0);
    }
    // A UDF image has no ISO 9660 part to import into.
    _UDF_TIMESTAMP stamp{0x1000, 2026, 5, 4, 3, 2, 1, 0, 0, 0};
    uint64_t udf = 0;
    ASSERT_EQ(cdbCreateUDFFileSystem(&stamp, CDB_UDF_VERSION_2_01, "U", &stamp, &udf), 0);
    // Cleared so that the message looked for can come only from the import that follows.
    fake::ClearLog();
    EXPECT_EQ(cdbImportTrack(udf, 1, 1, 0), CDB_INVALID);
    EXPECT_NE(fake::Log().find("GetISO9660 failed"), std::string::npos);
    EXPECT_EQ(cdbDestroyFileSystem(&udf), 0);
    EXPECT_EQ(Hashes(), before);
}

}  // namespace
