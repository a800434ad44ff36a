// The exported image functions: start-up and argument checks, handles that
// outlive their objects, node sizes, the name check, and the archive's road
// (zero readers, remove and re-add, locations and record offsets) checked by
// osirrox.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdb/src/ccdb_image_types.h"
#include "cdb/src/cdb.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

int Quiet(const char*) {
    return 0;
}

_CDB_ISO9660_DATE_TIME Date() {
    return _CDB_ISO9660_DATE_TIME{126, 12, 31, 23, 59, 58, 0};
}

std::vector<unsigned short> Wide(const char* text) {
    std::vector<unsigned short> out;
    for (const char* p = text; *p; ++p) {
        out.push_back(static_cast<unsigned char>(*p));
    }
    out.push_back(0);
    return out;
}

std::string Narrow(const unsigned short* text) {
    std::string out;
    for (; *text; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

class ImageFunctions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cdbInit(16, 0, Quiet), 0); }
    void TearDown() override {
        if (m_fs != 0) {
            EXPECT_EQ(cdbDestroyFileSystem(&m_fs), 0);
        }
        cdbDone();
    }
    uint64_t m_fs = 0;
    _CDB_ISO9660_DATE_TIME m_date = Date();
};

TEST(ImageFunctionsBeforeStart, EveryFunctionAnswersNine) {
    _CDB_ISO9660_DATE_TIME date = Date();
    uint64_t h = 0;
    int value = 0;
    char text[64] = {};
    unsigned short wide[64] = {'a', 0};
    unsigned char block[2048];
    EXPECT_EQ(cdbCreateISO9660FileSystem(1, &date, &h), 9);
    EXPECT_EQ(cdbCreateRockRidgeFileSystem(1, &date, &h), 9);
    EXPECT_EQ(cdbCreateJolietFileSystem(1, &date, &h), 9);
    EXPECT_EQ(cdbDestroyFileSystem(&h), 9);
    EXPECT_EQ(cdbGetFileSystemRootNode(1, &h), 9);
    EXPECT_EQ(cdbGetParent(1, &h), 9);
    EXPECT_EQ(cdbGetNodeAttributes(1, &value), 9);
    EXPECT_EQ(cdbGetFirstKid(1, &value, &h), 9);
    EXPECT_EQ(cdbGetNextSibling(1, &value, &h), 9);
    EXPECT_EQ(cdbAddISO9660TreeNode(1, 0, 0, nullptr, &date, "A", 1, &h), 9);
    EXPECT_EQ(cdbAddISO9660TreeNodeW(1, 0, 0, nullptr, &date, "A", 1, &h), 9);
    EXPECT_EQ(cdbAddRockRidgeTreeNode(1, 0, 0, nullptr, &date, "A;1", "a", 1, nullptr, nullptr, &h),
              9);
    EXPECT_EQ(cdbAddJolietTreeNode(1, 0, 0, nullptr, &date, "A", wide, 1, &h), 9);
    EXPECT_EQ(cdbAddJolietTreeNodeA(1, 0, 0, nullptr, &date, "A", wide, 1, &h), 9);
    h = 1;
    EXPECT_EQ(cdbRemoveTreeNode(&h), 9);
    EXPECT_EQ(cdbBuildImage(1), 9);
    EXPECT_EQ(cdbGetImageSizeInLBs(1, &value), 9);
    EXPECT_EQ(cdbGetImageData(1, 0, block), 9);
    EXPECT_EQ(cdbGetImageDataEx(1, 0, block, nullptr), 9);
    EXPECT_EQ(cdbGetFileLocation(1, &value), 9);
    EXPECT_EQ(cdbGetFileSizeInLBs(1, &value), 9);
    EXPECT_EQ(cdbGetFSVolumeIdentifier(1, text), 9);
    EXPECT_EQ(cdbPutFSVolumeIdentifier(1, "X"), 9);
    EXPECT_EQ(cdbPutFSFirstLBA(1, 0), 9);
    EXPECT_EQ(cdbGetFSFirstLBA(1, &value), 9);
    EXPECT_EQ(cdbPutISO9660Labels(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
              9);
    EXPECT_EQ(cdbGetISO9660Labels(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
              9);
    EXPECT_EQ(cdbGetTreeNodeName(1, wide), 9);
    EXPECT_EQ(cdbSetTreeNodeName(1, wide), 9);
    EXPECT_EQ(cdbAddISO9660BootImageFile(1, 1, 1, 0, 0, 4, 1), 9);
    EXPECT_EQ(cdbPutISO9660BootImageFile(1, 0, 0, 4, 1), 9);
    EXPECT_EQ(cdbAddISO9660BootSectionHeader(1, 1, 0xEF, 1), 9);
    EXPECT_EQ(cdbVerifyName(1, wide, 0), 9);
    EXPECT_EQ(cdbVerifyNameEx(1, wide, 0, wide, 64), 9);
    EXPECT_EQ(cdbPutJolietLabels(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              9);
    EXPECT_EQ(cdbGetJolietLabels(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              9);
    // Its own arguments first; the offset search tests no state at all.
    EXPECT_EQ(cdbVerifyNameEx(1, nullptr, 0, wide, 64), 22);
    EXPECT_EQ(cdbVerifyNameEx(1, wide, 0, wide, 7), 22);
    unsigned int a = 0;
    unsigned int b = 0;
    EXPECT_EQ(cdbGetNodeDirEntryOffset(1, &a, &b), 22);
}

TEST_F(ImageFunctions, ArgumentsAndHandles) {
    uint64_t h = 77;
    EXPECT_EQ(cdbCreateRockRidgeFileSystem(1, nullptr, &h), 22);
    EXPECT_EQ(h, 77u);  // untouched
    EXPECT_EQ(cdbCreateISO9660FileSystem(1, &m_date, nullptr), 22);
    uint64_t none = 0;
    EXPECT_EQ(cdbDestroyFileSystem(&none), 0);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(cdbDestroyFileSystem(nullptr), 22);

    ASSERT_EQ(cdbCreateISO9660FileSystem(1, &m_date, &m_fs), 0);
    uint64_t root = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &root), 0);
    ASSERT_NE(root, 0u);
    uint64_t again = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &again), 0);
    EXPECT_EQ(again, root);  // one handle per node

    uint64_t dir = 0;
    uint64_t file = 0;
    ASSERT_EQ(cdbAddISO9660TreeNode(root, 1, 0, nullptr, &m_date, "dir", 0, &dir), 0);
    ASSERT_EQ(cdbAddISO9660TreeNode(dir, 0, 0, nullptr, &m_date, "file.txt", 10, &file), 0);
    uint64_t parent = 0;
    ASSERT_EQ(cdbGetParent(file, &parent), 0);
    EXPECT_EQ(parent, dir);
    ASSERT_EQ(cdbGetParent(root, &parent), 0);
    EXPECT_EQ(parent, 0u);
    int isDirectory = 5;
    uint64_t kid = 5;
    EXPECT_EQ(cdbGetFirstKid(file, &isDirectory, &kid), 0);
    EXPECT_EQ(isDirectory, 0);
    EXPECT_EQ(kid, 0u);
    EXPECT_EQ(cdbGetNodeAttributes(0x601078, &isDirectory), 0);
    EXPECT_EQ(isDirectory, 0);
    EXPECT_EQ(cdbGetNodeAttributes(dir, &isDirectory), 0);
    EXPECT_EQ(isDirectory, 1);

    // A node handle is not a file system handle, nor the other way round.
    int blocks = 0;
    EXPECT_EQ(cdbGetImageSizeInLBs(root, &blocks), 22);
    EXPECT_EQ(cdbGetNodeAttributes(m_fs, &isDirectory), 22);
    // Joliet labels on an ISO 9660 file system are refused.
    unsigned short label[2] = {'X', 0};
    EXPECT_EQ(cdbPutJolietLabels(m_fs, label, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              22);

    // The root has no parent to leave.
    uint64_t rootCopy = root;
    EXPECT_EQ(cdbRemoveTreeNode(&rootCopy), 22);
    EXPECT_EQ(rootCopy, root);

    // Removing a directory releases the handles of its whole subtree.
    uint64_t removed = dir;
    ASSERT_EQ(cdbRemoveTreeNode(&removed), 0);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(cdbGetNodeAttributes(dir, &isDirectory), 22);
    EXPECT_EQ(cdbGetParent(file, &parent), 22);
    EXPECT_EQ(cdbGetFirstKid(root, &isDirectory, &kid), 0);
    EXPECT_EQ(kid, 0u);

    // So does destroying the file system, for the file system too.
    const uint64_t oldFs = m_fs;
    ASSERT_EQ(cdbDestroyFileSystem(&m_fs), 0);
    EXPECT_EQ(m_fs, 0u);
    EXPECT_EQ(cdbGetNodeAttributes(root, &isDirectory), 22);
    EXPECT_EQ(cdbBuildImage(oldFs), 22);
    uint64_t stale = oldFs;
    EXPECT_EQ(cdbDestroyFileSystem(&stale), 22);
}

TEST_F(ImageFunctions, SizesReadersAndFailedAdds) {
    ASSERT_EQ(cdbCreateISO9660FileSystem(1, &m_date, &m_fs), 0);
    uint64_t root = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &root), 0);
    uint64_t inBlocks = 0;
    uint64_t inBytes = 0;
    ASSERT_EQ(cdbAddISO9660TreeNodeW(root, 0, 0, nullptr, &m_date, "BLOCKS.BIN", 3, &inBlocks), 0);
    ASSERT_EQ(cdbAddISO9660TreeNode(root, 0, 0, nullptr, &m_date, "BYTES.BIN", 3, &inBytes), 0);
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    int blocks = 0;
    ASSERT_EQ(cdbGetFileSizeInLBs(inBlocks, &blocks), 0);
    EXPECT_EQ(blocks, 3);
    ASSERT_EQ(cdbGetFileSizeInLBs(inBytes, &blocks), 0);
    EXPECT_EQ(blocks, 1);

    // A negative size of zeros is refused.
    uint64_t negative = 9;
    EXPECT_EQ(cdbAddISO9660TreeNode(root, 0, 0, nullptr, &m_date, "NEG.BIN", -1, &negative), 22);
    EXPECT_EQ(negative, 0u);
    // A source that cannot be opened adds nothing and leaks nothing.
    uint64_t missing = 9;
    EXPECT_NE(
        cdbAddISO9660TreeNode(root, 0, 0, "/nonexistent/file", &m_date, "GONE.BIN", 0, &missing),
        0);
    EXPECT_EQ(missing, 0u);
    int count = 0;
    int isDirectory = 0;
    uint64_t kid = 0;
    ASSERT_EQ(cdbGetFirstKid(root, &isDirectory, &kid), 0);
    while (kid != 0) {
        ++count;
        ASSERT_EQ(cdbGetNextSibling(kid, &isDirectory, &kid), 0);
    }
    EXPECT_EQ(count, 2);

    int size = 0;
    ASSERT_EQ(cdbGetImageSizeInLBs(m_fs, &size), 0);
    unsigned char block[2048];
    EXPECT_EQ(cdbGetImageData(m_fs, size, block), 22);  // one past the end
    EXPECT_EQ(cdbGetImageData(m_fs, 0, nullptr), 14);
    EXPECT_EQ(cdbGetImageData(0, 0, block), 22);
    _CDB_FILESYSTEM_CURRENT_DATA_INFO info = {};
    ASSERT_EQ(cdbGetImageDataEx(m_fs, 16, block, &info), 0);
    EXPECT_EQ(std::memcmp(block + 1, "CD001", 5), 0);
}

TEST_F(ImageFunctions, VerifyNameAnswersTheIdentifier) {
    struct Case {
        unsigned int level2;
        const char* name;
        int isDirectory;
        const char* expected;
    };
    const Case cases[] = {
        {0, "con.txt", 0, "CON.TXT"},  // 7 units: not reserved
        {0, "con", 1, "_ON"},         {0, "", 1, "_______"},  {0, "notes.txt", 0, "NOTES.TXT"},
        {0, "x.y", 1, "XY"},          {1, "lpt1", 1, "_PT1"}, {1, "Com7", 1, "_OM7"},
        {1, "clock$", 1, "CLOCK_"},  // "$" is no d-character: not reserved any more
        {1, "aux.c", 0, "AUX.C"},     {1, "prn", 0, "_RN"},
    };
    for (const Case& c : cases) {
        uint64_t fs = 0;
        ASSERT_EQ(cdbCreateISO9660FileSystem(c.level2, &m_date, &fs), 0);
        std::vector<unsigned short> source = Wide(c.name);
        unsigned short out[64] = {};
        ASSERT_EQ(cdbVerifyNameEx(fs, source.data(), c.isDirectory, out, 64), 0) << c.name;
        EXPECT_EQ(Narrow(out), c.expected) << c.name;
        ASSERT_EQ(cdbDestroyFileSystem(&fs), 0);
    }
    // Joliet keeps case and replaces only the C-characters.
    uint64_t joliet = 0;
    ASSERT_EQ(cdbCreateJolietFileSystem(1, &m_date, &joliet), 0);
    std::vector<unsigned short> source = Wide("My File: v2?.txt");
    unsigned short out[200] = {};
    ASSERT_EQ(cdbVerifyNameEx(joliet, source.data(), 0, out, 200), 0);
    EXPECT_EQ(Narrow(out), "My File_ v2_.txt");
    for (const auto& [name, expected] : std::vector<std::pair<const char*, const char*>>{
             {"clock$", "_lock$"}, {"Nul", "_ul"}, {"com0", "_om0"}, {"comx", "comx"}}) {
        source = Wide(name);
        ASSERT_EQ(cdbVerifyNameEx(joliet, source.data(), 1, out, 200), 0) << name;
        EXPECT_EQ(Narrow(out), expected) << name;
    }
    ASSERT_EQ(cdbDestroyFileSystem(&joliet), 0);
}

TEST_F(ImageFunctions, RenameReplacesCCharacters) {
    ASSERT_EQ(cdbCreateISO9660FileSystem(1, &m_date, &m_fs), 0);
    uint64_t root = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &root), 0);
    uint64_t node = 0;
    ASSERT_EQ(cdbAddISO9660TreeNode(root, 0, 0, nullptr, &m_date, "old.txt", 1, &node), 0);
    std::vector<unsigned short> name = Wide("new*name.txt");
    ASSERT_EQ(cdbSetTreeNodeName(node, name.data()), 0);
    unsigned short out[64] = {};
    ASSERT_EQ(cdbGetTreeNodeName(node, out), 0);
    EXPECT_EQ(Narrow(out), "NEW_NAME.TXT");
    std::vector<unsigned short> rootName = Wide("ROOT");
    ASSERT_EQ(cdbSetTreeNodeName(root, rootName.data()), 0);
    EXPECT_EQ(cdbSetTreeNodeName(0, rootName.data()), 22);
}

// The archive's road: zero readers, a first build, the nodes removed and
// added again with their final sizes, a second build; the file data is
// written by the caller at the locations the image gives, and the records
// are found where cdbGetNodeDirEntryOffset says.
TEST_F(ImageFunctions, ArchiveRoadGivesAnImageThatOsirroxReads) {
    const std::string missing = plat::testing::MissingTool({"osirrox", "isoinfo"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &m_date, &m_fs), 0);
    ASSERT_EQ(cdbPutFSVolumeIdentifier(m_fs, "ARCHIVE_1"), 0);
    char volumeSet[] = "SET";
    char application[] = "VERIDAN_CD;";
    char abstract[] = "ABSTRACT.TXT";
    ASSERT_EQ(cdbPutISO9660Labels(m_fs, nullptr, volumeSet, nullptr, nullptr, application, nullptr,
                                  abstract, nullptr),
              0);
    char readBack[129] = {};
    ASSERT_EQ(cdbGetISO9660Labels(m_fs, nullptr, nullptr, nullptr, nullptr, readBack, nullptr,
                                  nullptr, nullptr),
              0);
    EXPECT_STREQ(readBack, "VERIDAN_CD;");
    uint64_t root = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &root), 0);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"first file.dat", std::string(5000, 'a')},
        {"second.dat", std::string(1, 'b')},
        {"third.dat", std::string(4096, 'c')}};
    std::vector<uint64_t> nodes;
    std::vector<std::string> identifiers = {"FIRST_FI.DAT;1", "SECOND.DAT;1", "THIRD.DAT;1"};
    for (size_t i = 0; i < files.size(); ++i) {
        uint64_t node = 0;
        ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 0, 0, nullptr, &m_date, identifiers[i].c_str(),
                                          files[i].first.c_str(), 1, nullptr, nullptr, &node),
                  0);
        nodes.push_back(node);
    }
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(cdbRemoveTreeNode(&nodes[i]), 0);
        ASSERT_EQ(cdbAddRockRidgeTreeNode(
                      root, 0, 0, nullptr, &m_date, identifiers[i].c_str(), files[i].first.c_str(),
                      static_cast<int>(files[i].second.size()), nullptr, nullptr, &nodes[i]),
                  0);
    }
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    int size = 0;
    ASSERT_EQ(cdbGetImageSizeInLBs(m_fs, &size), 0);
    std::string image(static_cast<size_t>(size) * 2048, '\0');
    for (int b = 0; b < size; ++b) {
        ASSERT_EQ(cdbGetImageData(m_fs, b, &image[static_cast<size_t>(b) * 2048]), 0) << b;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        int location = 0;
        int blocks = 0;
        ASSERT_EQ(cdbGetFileLocation(nodes[i], &location), 0);
        ASSERT_EQ(cdbGetFileSizeInLBs(nodes[i], &blocks), 0);
        EXPECT_EQ(blocks, static_cast<int>((files[i].second.size() + 2047) / 2048));
        image.replace(static_cast<size_t>(location) * 2048, files[i].second.size(),
                      files[i].second);
        unsigned int sectionBlock = 0;
        unsigned int offset = 0;
        ASSERT_EQ(cdbGetNodeDirEntryOffset(nodes[i], &sectionBlock, &offset), 0);
        const size_t at = static_cast<size_t>(sectionBlock) * 2048 + offset;
        const auto length = static_cast<unsigned char>(image[at + 32]);
        EXPECT_EQ(image.substr(at + 33, length), identifiers[i]);
    }
    plat::testing::TempDir dir;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "a.iso", image));
    std::string output;
    ASSERT_EQ(
        RunShell("osirrox -indev " + Quote(dir / "a.iso") + " -extract / " + Quote(dir / "out"),
                 &output),
        0)
        << output;
    for (const auto& [name, data] : files) {
        EXPECT_EQ(plat::testing::ReadFile(dir / ("out/" + name)), data) << name;
    }
    RunShell("chmod -R u+w " + Quote(dir / "out"));
    ASSERT_EQ(RunShell("isoinfo -d -i " + Quote(dir / "a.iso"), &output), 0);
    EXPECT_NE(output.find("Volume id: ARCHIVE_1"), std::string::npos) << output;
    EXPECT_NE(output.find("Application id: VERIDAN_CD;"), std::string::npos) << output;
    EXPECT_NE(output.find("Abstract File id: ABSTRACT.TXT"), std::string::npos) << output;
}

}  // namespace
