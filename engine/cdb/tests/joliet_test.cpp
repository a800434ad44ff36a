// Joliet: identifiers from 16-bit names, distinct identifiers for names that
// reduce alike, the UCS-2 order of the records, the supplementary volume
// descriptor and its place beside the El Torito blocks, renaming and the
// mirror tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_joliet_file_system.h"
#include "cdb/src/ccdb_joliet_tree_node.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "testing/tools.h"

namespace {

int g_tooLong = 0;
int Count(unsigned int code, const void*) {
    if (code == CDB_NAME_TOO_LONG) {
        ++g_tooLong;
    }
    return 0;
}

int Quiet(const char*) {
    return 0;
}

std::u16string U(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

const unsigned short* P(const std::u16string& s) {
    return reinterpret_cast<const unsigned short*>(s.c_str());
}

// The identifier of a node as units.
std::u16string Identifier(const Ccdb_CommonTreeNode* node) {
    std::u16string out;
    for (unsigned int i = 0; i + 1 < node->GetFileIdentifierLength(); i += 2) {
        const unsigned char* p = node->GetFileIdentifier() + i;
        out.push_back(static_cast<char16_t>(p[0] << 8 | p[1]));
    }
    return out;
}

uint32_t Le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::u16string Field(const unsigned char* p, unsigned int units) {
    std::u16string out;
    for (unsigned int i = 0; i < units; ++i) {
        out.push_back(static_cast<char16_t>(p[2 * i] << 8 | p[2 * i + 1]));
    }
    return out;
}

class Joliet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cdbInit(16, 0, Quiet), 0);
        g_tooLong = 0;
        m_fs = new Ccdb_JolietFileSystem(1, &m_date, Count);
        ASSERT_EQ(m_fs->GetInitStatus(), 0u);
    }
    void TearDown() override {
        delete m_fs;
        cdbDone();
    }
    Ccdb_JolietTreeNode* Node(int isDirectory, const std::u16string& name) {
        Ccdb_JolietTreeNode* node = nullptr;
        EXPECT_EQ(m_fs->CreateJolietTreeNode(isDirectory, 0,
                                             isDirectory ? nullptr : new Ccdb_ZeroFileReader(5, 0),
                                             &m_date, "name", P(name), &node, 0, 0),
                  0);
        return node;
    }
    _CDB_ISO9660_DATE_TIME m_date = {126, 1, 2, 3, 4, 5, 0};
    Ccdb_JolietFileSystem* m_fs = nullptr;
};

TEST_F(Joliet, IdentifiersFromNames) {
    struct Case {
        int isDirectory;
        std::u16string name;
        std::u16string identifier;
        std::u16string nodeName;
        int tooLong;
    };
    const std::u16string x120(120, u'x');
    const Case cases[] = {
        {0, u"Report", u"Report;1", u"Report", 0},
        {1, u"docs", u"docs", u"docs", 0},
        {0, u"", u"______;1", u"______", 0},
        {0, u"a:b*c\u00e9", u"a_b_c\u00e9;1", u"a_b_c\u00e9", 0},
        {0, x120, x120.substr(0, 107) + u";1", x120.substr(0, 107), 1},
        {1, x120, x120.substr(0, 107), x120.substr(0, 107), 1},
    };
    for (const Case& c : cases) {
        g_tooLong = 0;
        Ccdb_JolietTreeNode* node = Node(c.isDirectory, c.name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Identifier(node), c.identifier);
        EXPECT_EQ(node->GetFileIdentifierLength(), 2 * c.identifier.size());
        unsigned short name[256] = {};
        ASSERT_EQ(node->GetNodeName(name), 0);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name)), c.nodeName);
        EXPECT_EQ(g_tooLong, c.tooLong);
        delete node;
    }
    // A record: 33 bytes, the identifier, a pad to even length.
    Ccdb_JolietTreeNode* node = Node(0, u"Report");
    EXPECT_EQ(node->GetDirectoryRecordSize(), 50u);
    delete node;
}

TEST_F(Joliet, NamesThatReduceAlikeGetDistinctIdentifiers) {
    Ccdb_BaseTreeNode* root = m_fs->GetRootNode();
    const std::u16string long107(107, u'L');
    const std::u16string names[] = {u"a:b.txt", u"a?b.txt", u"a|b.txt", long107, long107 + u"M"};
    std::vector<Ccdb_JolietTreeNode*> nodes;
    for (const std::u16string& name : names) {
        nodes.push_back(Node(0, name));
        ASSERT_EQ(root->AddChildNode(nodes.back()), 0);
    }
    EXPECT_EQ(Identifier(nodes[0]), u"a_b.txt;1");
    EXPECT_EQ(Identifier(nodes[1]), u"a_b_1.txt;1");
    EXPECT_EQ(Identifier(nodes[2]), u"a_b_2.txt;1");
    EXPECT_EQ(Identifier(nodes[3]), long107 + u";1");
    EXPECT_EQ(Identifier(nodes[4]), long107.substr(0, 105) + u"_1;1");
    EXPECT_GE(g_tooLong, 3);
    // The ISO 9660 twins are distinct too.
    std::vector<std::string> iso;
    for (Ccdb_JolietTreeNode* node : nodes) {
        const Ccdb_ISO9660TreeNode* mirror = node->GetMirror();
        iso.emplace_back(reinterpret_cast<const char*>(mirror->GetFileIdentifier()),
                         mirror->GetFileIdentifierLength());
    }
    for (size_t i = 0; i < iso.size(); ++i) {
        for (size_t j = i + 1; j < iso.size(); ++j) {
            EXPECT_NE(iso[i], iso[j]);
        }
    }
    // Removing one takes its mirror out of the mirror tree.
    ASSERT_EQ(root->RemoveChildNode(nodes[1]), 0);
    EXPECT_EQ(nodes[1]->GetMirror()->GetParent(), nullptr);
    delete nodes[1];
    // Renaming the root changes nothing; renaming a file gives it the name.
    ASSERT_EQ(root->SetNodeName(P(u"NEWROOT")), 0);
    EXPECT_EQ(static_cast<Ccdb_CommonTreeNode*>(root)->GetFileIdentifierLength(), 1);
    ASSERT_EQ(nodes[0]->SetNodeName(P(u"a|b.txt")), 0);  // clashes with nodes[2] once reduced
    EXPECT_NE(Identifier(nodes[0]), Identifier(nodes[2]));
}

TEST_F(Joliet, LongLabelRaisesTheWarning) {
    const std::u16string volume = u"ABCDEFGHIJKLMNOPQRST";
    ASSERT_EQ(m_fs->PutJolietLabels(P(volume), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
              0);
    EXPECT_EQ(g_tooLong, 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(m_fs->GetJolietVolumeIdentifier())),
              volume.substr(0, 15));
}

// A whole image through the exported functions.
class JolietImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cdbInit(16, 0, Quiet), 0);
        ASSERT_EQ(cdbCreateJolietFileSystem(1, &m_date, &m_fs), 0);
        ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &m_root), 0);
    }
    void TearDown() override {
        EXPECT_EQ(cdbDestroyFileSystem(&m_fs), 0);
        cdbDone();
    }
    uint64_t Add(const std::u16string& name, int isDirectory = 0, int size = 3) {
        uint64_t node = 0;
        EXPECT_EQ(cdbAddJolietTreeNodeA(m_root, isDirectory, 0, nullptr, &m_date, "n", P(name),
                                        size, &node),
                  0);
        return node;
    }
    std::vector<unsigned char> Block(int block) {
        std::vector<unsigned char> data(2048);
        EXPECT_EQ(cdbGetImageData(m_fs, block, data.data()), 0) << block;
        return data;
    }
    _CDB_ISO9660_DATE_TIME m_date = {126, 1, 2, 3, 4, 5, 0};
    uint64_t m_fs = 0;
    uint64_t m_root = 0;
};

TEST_F(JolietImage, SupplementaryDescriptorAndRecordOrder) {
    // Added out of order; the records follow the UCS-2 values.
    for (const char16_t* name : {u"b", u"\u00e9", u"a", u"Z", u"B", u"\u0444"}) {
        Add(name);
    }
    Add(u"dir", 1);
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    int size = 0;
    ASSERT_EQ(cdbGetImageSizeInLBs(m_fs, &size), 0);
    const std::vector<unsigned char> svd = Block(17);
    EXPECT_EQ(svd[0], 2);
    EXPECT_EQ(std::memcmp(svd.data() + 1, "CD001", 5), 0);
    EXPECT_EQ(Block(18)[0], 255);  // the terminator follows
    EXPECT_EQ(std::memcmp(svd.data() + 88, "\x25\x2f\x45", 3), 0);
    EXPECT_EQ(Le32(svd.data() + 80), static_cast<uint32_t>(size));
    // Without labels: the ISO 9660 defaults, and an empty system identifier.
    EXPECT_EQ(Field(svd.data() + 40, 4), std::u16string(u"NEW\0", 4));
    EXPECT_EQ(Field(svd.data() + 574, 8), std::u16string(u"VID UVU\0", 8));
    EXPECT_EQ(Field(svd.data() + 8, 16),
              std::u16string(1, u'\0') + std::u16string(14, u' ') + std::u16string(1, u'\0'));

    const uint32_t rootBlock = Le32(svd.data() + 156 + 2);
    const std::vector<unsigned char> dir = Block(static_cast<int>(rootBlock));
    std::vector<std::u16string> order;
    for (unsigned int at = 0; at < 2048 && dir[at] != 0; at += dir[at]) {
        if (dir[at + 32] > 1) {
            order.push_back(Field(dir.data() + at + 33, dir[at + 32] / 2));
        }
    }
    const std::vector<std::u16string> expected = {u"B;1", u"Z;1",      u"a;1",     u"b;1",
                                                  u"dir", u"\u00e9;1", u"\u0444;1"};
    EXPECT_EQ(order, expected);

    // The L path table starts with the root at the same block.
    const std::vector<unsigned char> table = Block(static_cast<int>(Le32(svd.data() + 140)));
    EXPECT_EQ(table[0], 1);
    EXPECT_EQ(Le32(table.data() + 2), rootBlock);
}

TEST_F(JolietImage, FilesFromSixteenBitPaths) {
    plat::testing::TempDir dir;
    const std::string data(3000, 'j');
    ASSERT_TRUE(plat::testing::WriteFile(dir / "source.bin", data));
    const std::u16string path = U(dir / "source.bin");
    uint64_t node = 0;
    ASSERT_EQ(cdbAddJolietTreeNode(m_root, 0, 0, P(path), &m_date, "source.bin", P(u"source.bin"),
                                   0, &node),
              0);
    uint64_t missing = 0;
    EXPECT_NE(cdbAddJolietTreeNode(m_root, 0, 0, P(U(dir / "absent")), &m_date, "absent",
                                   P(u"absent"), 0, &missing),
              0);
    EXPECT_EQ(missing, 0u);
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    int location = 0;
    int blocks = 0;
    ASSERT_EQ(cdbGetFileLocation(node, &location), 0);
    ASSERT_EQ(cdbGetFileSizeInLBs(node, &blocks), 0);
    ASSERT_EQ(blocks, 2);
    std::string read;
    for (int b = 0; b < blocks; ++b) {
        const std::vector<unsigned char> block = Block(location + b);
        read.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
    EXPECT_EQ(read.substr(0, data.size()), data);
    EXPECT_EQ(read.substr(data.size()), std::string(4096 - data.size(), '\0'));
}

TEST_F(JolietImage, LabelsAreCut) {
    const std::u16string volume = u"ABCDEFGHIJKLMNOPQRST";  // 20 units
    const std::u16string file(30, u'f');
    ASSERT_EQ(cdbPutJolietLabels(m_fs, P(volume), nullptr, P(u"SYS"), nullptr, nullptr, nullptr,
                                 P(file), nullptr, nullptr),
              0);
    unsigned short v[16] = {};
    unsigned short s[16] = {};
    unsigned short c[18] = {};
    ASSERT_EQ(
        cdbGetJolietLabels(m_fs, v, nullptr, s, nullptr, nullptr, nullptr, c, nullptr, nullptr), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(v)), volume.substr(0, 15));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(s)), u"SYS");
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(c)), file.substr(0, 17));
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    const std::vector<unsigned char> svd = Block(17);
    EXPECT_EQ(Field(svd.data() + 40, 16), volume.substr(0, 15) + std::u16string(1, u'\0'));
    EXPECT_EQ(Field(svd.data() + 8, 4), std::u16string(u"SYS\0", 4));
}

TEST_F(JolietImage, BootEntriesPutTheDescriptorThird) {
    const uint64_t boot = Add(u"boot.img", 0, 8192);
    ASSERT_EQ(cdbAddISO9660BootImageFile(m_fs, 1, 1, 0, 0, 4, boot), 0);
    ASSERT_EQ(cdbBuildImage(m_fs), 0);
    EXPECT_EQ(Block(16)[0], 1);  // primary
    const std::vector<unsigned char> record = Block(17);
    EXPECT_EQ(record[0], 0);                   // boot record
    EXPECT_EQ(Block(18)[0], 2);                // supplementary
    EXPECT_EQ(Block(19)[0], 255);              // terminator
    EXPECT_EQ(Le32(record.data() + 71), 20u);  // the catalogue
    const std::vector<unsigned char> catalog = Block(20);
    EXPECT_EQ(catalog[0], 1);
    EXPECT_EQ(catalog[30], 0x55);
    EXPECT_EQ(catalog[31], 0xAA);

    if (!plat::testing::HaveTool("xorriso")) {
        ORV_TOOL_MISSING("xorriso is not installed");
    }
    int size = 0;
    ASSERT_EQ(cdbGetImageSizeInLBs(m_fs, &size), 0);
    std::string image;
    for (int b = 0; b < size; ++b) {
        const std::vector<unsigned char> data = Block(b);
        image.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    plat::testing::TempDir dir;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "j.iso", image));
    std::string report;
    ASSERT_EQ(plat::testing::RunShell("xorriso -indev " + plat::testing::Quote(dir / "j.iso") +
                                          " -report_el_torito plain",
                                      &report),
              0)
        << report;
    EXPECT_NE(report.find("El Torito catalog  : 20"), std::string::npos) << report;
    EXPECT_NE(report.find("/boot.img"), std::string::npos) << report;
}

// An image made by xorriso imported from its Joliet tree and built again:
// 7-Zip reads the same names and bytes from the rebuilt image.
TEST_F(Joliet, ImportedJolietTreeIsRebuilt) {
    const std::string missing = plat::testing::MissingTool({"xorriso", "7zz"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    plat::testing::TempDir dir;
    using plat::testing::Quote;
    using plat::testing::RunShell;
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(dir / "src/Sub Folder") + " && printf 'hello' > " +
                 Quote(dir / "src/Mixed Case Name.txt") + " && head -c 9000 /dev/urandom > " +
                 Quote(dir / "src/Sub Folder/data.bin") + " && : > " + Quote(dir / "src/empty")),
        0);
    std::string output;
    ASSERT_EQ(RunShell("xorriso -as mkisofs -J -quiet -o " + Quote(dir / "in.iso") + " " +
                           Quote(dir / "src"),
                       &output),
              0)
        << output;
    auto* reader = new Ccdb_ImageFileDataReader((dir / "in.iso").c_str());
    ASSERT_EQ(reader->GetInitStatus(), 0u);
    ASSERT_EQ(m_fs->ImportTrack(reader, 1, 1, 1), 0);
    reader->Release();  // the imported files hold their own references
    ASSERT_EQ(m_fs->Precalculate(), 0);
    ASSERT_EQ(m_fs->Prepare(), 0);
    std::string image;
    std::vector<char> block(2048);
    for (unsigned int b = 0; b < m_fs->GetSizeInLBs(); ++b) {
        ASSERT_EQ(m_fs->GetData(b, block.data(), nullptr), 0) << b;
        image.append(block.data(), block.size());
    }
    ASSERT_TRUE(plat::testing::WriteFile(dir / "out.iso", image));
    ASSERT_EQ(RunShell("7zz x -y -o" + Quote(dir / "out") + " " + Quote(dir / "out.iso"), &output),
              0)
        << output;
    for (const char* name : {"Mixed Case Name.txt", "Sub Folder/data.bin", "empty"}) {
        EXPECT_EQ(plat::testing::ReadFile(dir / ("out/" + std::string(name))),
                  plat::testing::ReadFile(dir / ("src/" + std::string(name))))
            << name;
    }

    // From the ISO 9660 tree the Joliet names are the 8-bit identifiers.
    auto* again = new Ccdb_JolietFileSystem(1, &m_date, Count);
    reader = new Ccdb_ImageFileDataReader((dir / "in.iso").c_str());
    ASSERT_EQ(again->ImportTrack(reader, 1, 0, 1), 0);
    reader->Release();
    std::vector<std::string> names;
    for (Ccdb_BaseTreeNode* kid = again->GetRootNode()->GetKids(); kid != nullptr;
         kid = kid->GetNextSibling()) {
        unsigned short name[128] = {};
        ASSERT_EQ(kid->GetNodeName(name), 0);
        std::string narrow;
        for (unsigned short* p = name; *p != 0; ++p) {
            narrow.push_back(static_cast<char>(*p));
        }
        names.push_back(narrow);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "EMPTY");
    for (const std::string& name : names) {
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_."),
                  std::string::npos)
            << name;
    }
    delete again;
}

}  // namespace
