// DVD-Video images: a UDF image whose ISO 9660 mirror describes the same
// blocks. The DVD order holds as nodes are added in any order; players and
// both readers find every file at one block (xorriso, pycdlib, udfinfo,
// 7-Zip); the exported functions refuse what a DVD image cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/src/ccdb_dvd_file_system.h"
#include "cdb/src/ccdb_dvd_tree_node.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_image_handles.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

int Quiet(const char*) {
    return 0;
}

const int kContext = 1;

_UDF_TIMESTAMP Stamp() {
    _UDF_TIMESTAMP t{};
    t.typeAndTimezone = 0x1000;
    t.year = 2026;
    t.month = 5;
    t.day = 4;
    t.hour = 3;
    t.minute = 2;
    t.second = 1;
    return t;
}

std::vector<unsigned short> Wide(const char* text) {
    std::vector<unsigned short> w;
    for (; *text != '\0'; ++text) {
        w.push_back(static_cast<unsigned char>(*text));
    }
    w.push_back(0);
    return w;
}

std::string Narrow(const unsigned short* w) {
    std::string s;
    for (; *w != 0; ++w) {
        s += static_cast<char>(*w);
    }
    return s;
}

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class CdbDvd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cdbInit(0, 0, Quiet), 0); }
    void TearDown() override {
        if (m_fs != 0) {
            cdbDestroyFileSystem(&m_fs);
        }
        cdbDone();
    }

    void Create(_CDB_UDF_VERSION version = CDB_UDF_VERSION_1_02) {
        _UDF_TIMESTAMP t = Stamp();
        ASSERT_EQ(cdbCreateDVDFileSystem(&kContext, version, "DVDVOLUME", &t, &m_fs), 0);
        ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &m_root), 0);
        ASSERT_NE(m_root, 0u);
    }

    uint64_t Add(uint64_t parent, bool directory, const char* name, unsigned int blocks = 1,
                 const char* path = nullptr) {
        _UDF_TIMESTAMP t = Stamp();
        uint64_t node = 0;
        EXPECT_EQ(cdbAddUDFTreeNode(parent, directory ? 1 : 0, 0, path, &t, name, blocks, &node), 0)
            << name;
        return node;
    }

    // The names of the children in sibling order.
    std::vector<std::string> Kids(uint64_t node) {
        std::vector<std::string> names;
        int isDirectory = 0;
        uint64_t kid = 0;
        EXPECT_EQ(cdbGetFirstKid(node, &isDirectory, &kid), 0);
        while (kid != 0) {
            unsigned short name[260] = {};
            EXPECT_EQ(cdbGetTreeNodeName(kid, name), 0);
            names.push_back(Narrow(name));
            uint64_t next = 0;
            EXPECT_EQ(cdbGetNextSibling(kid, &isDirectory, &next), 0);
            kid = next;
        }
        return names;
    }

    Ccdb_DVDTreeNode* Node(uint64_t handle) {
        Ccdb_BaseTreeNode* node = nullptr;
        EXPECT_EQ(cdbi_GetNode(handle, &node), 0);
        return static_cast<Ccdb_DVDTreeNode*>(node);
    }

    // Builds and reads every block.
    std::vector<unsigned char> Build() {
        std::vector<unsigned char> image;
        EXPECT_EQ(cdbBuildImage(m_fs), 0);
        int blocks = 0;
        EXPECT_EQ(cdbGetImageSizeInLBs(m_fs, &blocks), 0);
        image.resize(size_t(blocks) * 2048);
        for (int b = 0; b < blocks; ++b) {
            EXPECT_EQ(cdbGetImageData(m_fs, b, image.data() + size_t(b) * 2048), 0) << b;
        }
        return image;
    }

    uint64_t m_fs = 0;
    uint64_t m_root = 0;
};

struct Order {
    bool aDirectory;
    const char* a;
    bool bDirectory;
    const char* b;
};

// Each pair as a sorts before b: the order answers 1 one way and 0 the
// other.
TEST(CdbDvdOrder, PlayersOrder) {
    const Order cases[] = {
        {true, "VIDEO_TS", true, "AUDIO_TS"},
        {true, "AUDIO_TS", true, "EXTRAS"},
        {true, "ZZZ", false, "AAA.TXT"},
        {false, "VIDEO_TS.IFO", false, "VIDEO_TS.VOB"},
        {false, "VIDEO_TS.VOB", false, "VIDEO_TS.BUP"},
        {false, "VIDEO_TS.BUP", false, "VTS_01_0.IFO"},
        {false, "VTS_01_0.IFO", false, "VTS_01_0.VOB"},
        {false, "VTS_01_0.VOB", false, "VTS_01_1.VOB"},
        {false, "VTS_01_1.VOB", false, "VTS_01_9.VOB"},
        {false, "VTS_01_9.VOB", false, "VTS_01_0.BUP"},
        {false, "VTS_01_0.BUP", false, "VTS_02_0.IFO"},
        // Every title set's backup after its own VOBs, not only the first.
        {false, "VTS_02_1.VOB", false, "VTS_02_0.BUP"},
        {false, "VTS_02_0.BUP", false, "VTS_03_0.IFO"},
        {false, "VTS_10_4.VOB", false, "VTS_10_0.BUP"},
        {false, "A.IFO", false, "A.INF"},
        {false, "A.INF", false, "A.VOB"},
        {false, "A.VOB", false, "A.AOB"},
        {false, "A.AOB", false, "A.BUP"},
        {false, "A.BUP", false, "A.TXT"},
        {false, "A", false, "A.IFO"},
        {false, "AB.VOB", false, "AC.IFO"},
    };
    for (const Order& c : cases) {
        EXPECT_EQ(Ccdb_DVDTreeNode::IsLessThenByName(c.aDirectory, c.a, c.bDirectory, c.b), 1)
            << c.a << " before " << c.b;
        EXPECT_EQ(Ccdb_DVDTreeNode::IsLessThenByName(c.bDirectory, c.b, c.aDirectory, c.a), 0)
            << c.b << " not before " << c.a;
    }
    EXPECT_EQ(Ccdb_DVDTreeNode::IsLessThenByName(0, "VTS_01_0.BUP", 0, "VTS_01_0.BUP"), 0);
    EXPECT_EQ(Ccdb_DVDTreeNode::IsLessThenByName(1, "VIDEO_TS", 1, "VIDEO_TS"), 0);
}

// Added in any order, the children stand in the DVD order; a renamed child
// moves to its place in both trees.
TEST_F(CdbDvd, ChildrenKeepTheDvdOrder) {
    ASSERT_NO_FATAL_FAILURE(Create());
    uint64_t video = 0;
    for (const char* name : {"extras", "AUDIO_TS", "readme.txt", "VIDEO_TS"}) {
        const uint64_t n = Add(m_root, std::strchr(name, '.') == nullptr, name);
        if (std::strcmp(name, "VIDEO_TS") == 0) {
            video = n;
        }
    }
    EXPECT_EQ(Kids(m_root),
              (std::vector<std::string>{"VIDEO_TS", "AUDIO_TS", "EXTRAS", "README.TXT"}));
    for (const char* name : {"VTS_02_0.BUP", "VTS_01_1.VOB", "VIDEO_TS.BUP", "VTS_02_1.VOB",
                             "VTS_01_0.BUP", "VIDEO_TS.VOB", "VTS_02_0.IFO", "VTS_01_0.IFO",
                             "VIDEO_TS.IFO", "VTS_01_2.VOB", "VTS_02_0.VOB"}) {
        Add(video, false, name);
    }
    const std::vector<std::string> want = {"VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP",
                                           "VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_01_2.VOB",
                                           "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_0.VOB",
                                           "VTS_02_1.VOB", "VTS_02_0.BUP"};
    EXPECT_EQ(Kids(video), want);

    int isDirectory = 0;
    uint64_t first = 0;
    ASSERT_EQ(cdbGetFirstKid(video, &isDirectory, &first), 0);
    auto name = Wide("VTS_01_3.VOB");
    ASSERT_EQ(cdbSetTreeNodeName(first, name.data()), 0);
    std::vector<std::string> renamed(want.begin() + 1, want.end());
    renamed.insert(renamed.begin() + 5, "VTS_01_3.VOB");
    EXPECT_EQ(Kids(video), renamed);
    char mirrorName[64] = {};
    Node(first)->GetMirror()->CopyIdentifier(mirrorName);
    EXPECT_STREQ(mirrorName, "VTS_01_3.VOB");
}

// The fixed blocks of a bridge image with one file, per revision: the
// mirror's primary descriptor and terminator, the recognition sequence, the
// UDF main sequence and anchors; every UDF tag has serial number 0 and every
// file entry the ICB flags 0x230; the mirror's volume is the whole image.
TEST_F(CdbDvd, BridgeLayout) {
    struct Revision {
        _CDB_UDF_VERSION version;
        const char* nsr;
        uint16_t tagVersion;
    };
    for (const Revision& r :
         {Revision{CDB_UDF_VERSION_1_02, "NSR02", 2}, Revision{CDB_UDF_VERSION_1_50, "NSR02", 2},
          Revision{CDB_UDF_VERSION_2_01, "NSR03", 3}}) {
        SCOPED_TRACE(r.nsr + std::to_string(r.tagVersion));
        if (m_fs != 0) {
            cdbDestroyFileSystem(&m_fs);
        }
        ASSERT_NO_FATAL_FAILURE(Create(r.version));
        const uint64_t video = Add(m_root, true, "VIDEO_TS");
        const uint64_t file = Add(video, false, "VIDEO_TS.IFO", 3);
        // The ISO 9660 labels are the mirror's.
        char publisher[] = "PUBLISHER";
        ASSERT_EQ(cdbPutISO9660Labels(m_fs, nullptr, nullptr, publisher, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
                  0);
        const std::vector<unsigned char> image = Build();
        const size_t blocks = image.size() / 2048;
        ASSERT_GT(blocks, 257u + 256u);
        auto at = [&](size_t block) { return image.data() + block * 2048; };

        EXPECT_EQ(at(16)[0], 1);
        EXPECT_EQ(std::memcmp(at(16) + 1, "CD001", 5), 0);
        EXPECT_EQ(Le32(at(16) + 80), blocks);  // tail included
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at(16) + 318), 10), "PUBLISHER ");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at(16) + 40), 10), "DVDVOLUME ");
        EXPECT_EQ(at(17)[0], 255);
        EXPECT_EQ(std::memcmp(at(17) + 1, "CD001", 5), 0);
        EXPECT_EQ(std::memcmp(at(18) + 1, "BEA01", 5), 0);
        EXPECT_EQ(std::memcmp(at(19) + 1, r.nsr, 5), 0);
        EXPECT_EQ(std::memcmp(at(20) + 1, "TEA01", 5), 0);
        EXPECT_EQ(Le16(at(32)), 1);          // primary volume descriptor
        EXPECT_EQ(Le16(at(256)), 2);         // anchor
        EXPECT_EQ(Le16(at(blocks - 1)), 2);  // the last tail anchor
        EXPECT_EQ(Le32(at(blocks - 1) + 12), blocks - 1);

        // Every block that starts with a valid tag.
        const uint32_t partition = Le32(at(34) + 188);
        const uint32_t partitionEnd = partition + Le32(at(34) + 192);
        EXPECT_EQ(partitionEnd, blocks - 256);  // the tail stands outside
        int tags = 0, entries = 0;
        for (size_t b = 32; b < blocks; ++b) {
            const unsigned char* t = at(b);
            const uint16_t id = Le16(t);
            if (!((id >= 1 && id <= 9) || (id >= 256 && id <= 266))) {
                continue;
            }
            unsigned sum = 0;
            for (int i = 0; i < 16; ++i) {
                sum += i == 4 ? 0 : t[i];
            }
            if ((sum & 0xFF) != t[4]) {
                continue;
            }
            ++tags;
            EXPECT_EQ(Le16(t + 2), r.tagVersion) << b;
            EXPECT_EQ(Le16(t + 6), 0) << "serial number of the tag at " << b;
            EXPECT_EQ(Le32(t + 12), b >= partition && b < partitionEnd ? b - partition : b) << b;
            if (id == 261) {
                ++entries;
                EXPECT_EQ(Le16(t + 34), 0x230) << b;
            }
        }
        EXPECT_GE(tags, 6 + 6 + 2 + 1 + 256 + 2 + 3);
        EXPECT_EQ(entries, 3);  // root, VIDEO_TS, the file

        // One block in both trees; the mirror's record says so too.
        Ccdb_DVDTreeNode* node = Node(file);
        EXPECT_EQ(node->GetFileLocation(), node->GetMirror()->GetFileLocation());
        EXPECT_GE(node->GetFileLocation(), partition);
        int location = 0, size = 0;
        EXPECT_EQ(cdbGetFileLocation(file, &location), 0);
        EXPECT_EQ(cdbGetFileSizeInLBs(file, &size), 0);
        EXPECT_EQ(unsigned(location), node->GetFileLocation());
        EXPECT_EQ(size, 3);
        // A second build gives the same image.
        EXPECT_EQ(Build(), image);
    }
}

// What the DVD functions refuse, and what they leave behind: nothing.
TEST_F(CdbDvd, Refusals) {
    _UDF_TIMESTAMP t = Stamp();
    uint64_t fs = 77;
    EXPECT_EQ(cdbCreateUDFFileSystem(nullptr, CDB_UDF_VERSION_2_01, "V", &t, &fs), 22);
    EXPECT_EQ(cdbCreateDVDFileSystem(nullptr, CDB_UDF_VERSION_1_02, "V", &t, &fs), 22);
    EXPECT_EQ(cdbCreateDVDFileSystem(&kContext, CDB_UDF_VERSION_1_02, "V", &t, nullptr), 22);
    EXPECT_EQ(cdbCreateDVDFileSystem(&kContext, CDB_UDF_VERSION_1_02, "V", nullptr, &fs), 22);
    EXPECT_EQ(fs, 0u);
    EXPECT_EQ(cdbCreateUDFFileSystem(&kContext, CDB_UDF_VERSION_1_02, "V", nullptr, &fs), 22);
    EXPECT_EQ(fs, 0u);

    ASSERT_NO_FATAL_FAILURE(Create());
    const std::vector<unsigned short> wide = Wide("VIDEO_TS.IFO");
    uint64_t node = 5;
    EXPECT_EQ(cdbAddUDFTreeNodeUnicode(m_root, 0, 0, nullptr, &t, wide.data(), 1, &node), 17);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(cdbAddUDFTreeNodeUnicodeW(m_root, 1, 0, nullptr, &t, wide.data(), 0, &node), 17);
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(cdbAddUDFTreeNode(m_root, 0, 0, nullptr, &t, nullptr, 1, &node), 22);
    EXPECT_EQ(cdbAddUDFTreeNode(m_root, 0, 0, nullptr, nullptr, "A", 1, &node), 22);
    EXPECT_EQ(cdbAddUDFTreeNode(0, 0, 0, nullptr, &t, "A", 1, &node), 22);
    EXPECT_EQ(cdbAddUDFTreeNode(m_root, 0, 0, "/nonexistent/file", &t, "A", 1, &node), 2);
    EXPECT_TRUE(Kids(m_root).empty());

    // The name check is the mirror's: ISO 9660 identifiers without version.
    std::vector<unsigned short> check = Wide("video_ts.ifo");
    EXPECT_EQ(cdbVerifyName(m_fs, check.data(), 0), 0);
    EXPECT_EQ(Narrow(check.data()), "VIDEO_TS.IFO");
    check = Wide("my.folder");
    EXPECT_EQ(cdbVerifyName(m_fs, check.data(), 1), 0);
    EXPECT_EQ(Narrow(check.data()), "MYFOLDER");

    // A zero file of 3 blocks; a directory ignores the path and the size.
    const uint64_t zeros = Add(m_root, false, "ZERO.BIN", 3);
    Ccdb_DVDTreeNode* z = Node(zeros);
    EXPECT_EQ(z->GetInformationLength(), 6144u);
    EXPECT_EQ(z->GetFileSizeInLBs(), 3u);
    uint64_t dir = Add(m_root, true, "VIDEO_TS", 9, "/nonexistent/file");
    EXPECT_NE(dir, 0u);
    EXPECT_EQ(Node(dir)->GetContentReader(), nullptr);

    // An ISO 9660 parent is no UDF one.
    _CDB_ISO9660_DATE_TIME date{126, 1, 1, 0, 0, 0, 0};
    uint64_t iso = 0, isoRoot = 0;
    ASSERT_EQ(cdbCreateISO9660FileSystem(1, &date, &iso), 0);
    ASSERT_EQ(cdbGetFileSystemRootNode(iso, &isoRoot), 0);
    EXPECT_EQ(cdbAddUDFTreeNode(isoRoot, 0, 0, nullptr, &t, "A", 1, &node), 22);
    cdbDestroyFileSystem(&iso);

    // Removing a node takes it out of both trees.
    ASSERT_EQ(cdbRemoveTreeNode(&dir), 0);
    EXPECT_EQ(Kids(m_root), std::vector<std::string>{"ZERO.BIN"});
    Ccdb_DVDTreeNode* root = Node(m_root);
    ASSERT_NE(root->GetMirror()->GetKids(), nullptr);
    EXPECT_EQ(root->GetMirror()->GetKids()->GetNextSibling(), nullptr);
    Build();
}

std::vector<unsigned int> g_codes;
int Record(unsigned int code, const void*) {
    g_codes.push_back(code);
    return 0;
}

// The mirror holds ISO 9660's file size rules: 2 GiB or more is taken with
// the warning 27, 4 GiB or more is refused with 27, so that both trees
// always describe the same data.
TEST(CdbDvdSizes, MirrorSizeRules) {
    ASSERT_EQ(cdbInit(0, 0, Quiet), 0);
    _UDF_TIMESTAMP t = Stamp();
    auto* fs = new Ccdb_DVDFileSystem(CDB_UDF_VERSION_1_02, "BIG", &t, Record);
    ASSERT_EQ(fs->GetInitStatus(), 0u);
    g_codes.clear();
    Ccdb_UDFTreeNode* node = nullptr;
    ASSERT_EQ(fs->CreateUDFTreeNode(0, 0, new Ccdb_ZeroFileReader(0x80000000u, 0), &t,
                                    "VTS_01_1.VOB", &node),
              0);
    EXPECT_EQ(g_codes, std::vector<unsigned int>{27});
    EXPECT_EQ(fs->GetRootNode()->AddChildNode(node), 0);
    EXPECT_EQ(fs->CreateUDFTreeNode(0, 0, new Ccdb_ZeroFileReader(0, 1), &t, "VTS_01_2.VOB", &node),
              27);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(fs->Precalculate(), 0);
    delete fs;
    cdbDone();
}

TEST(CdbDvdStart, NineBeforeStart) {
    _UDF_TIMESTAMP t = Stamp();
    uint64_t h = 0;
    EXPECT_EQ(cdbCreateDVDFileSystem(&kContext, CDB_UDF_VERSION_1_02, "V", &t, &h), 9);
    EXPECT_EQ(cdbCreateUDFFileSystem(&kContext, CDB_UDF_VERSION_1_02, "V", &t, &h), 9);
    EXPECT_EQ(cdbAddUDFTreeNode(1, 0, 0, nullptr, &t, "A", 1, &h), 9);
}

std::string Fill(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = char((i * 29 + seed * 101 + (i >> 11) * 7) & 0xFF);
    }
    return s;
}

// Lines "udf PATH BLOCK SIZE SHA" and "iso PATH BLOCK SIZE SHA" for every
// file of both trees, read by pycdlib.
const char kBridgeScript[] = R"PY(
import hashlib, io, sys
import pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
start = iso.udf_main_descs.partitions[0].part_start_location
def data(**path):
    out = io.BytesIO()
    iso.get_file_from_iso_fp(out, **path)
    return hashlib.sha256(out.getvalue()).hexdigest()
for top, dirs, files in iso.walk(udf_path='/'):
    for f in files:
        p = top.rstrip('/') + '/' + f
        r = iso.get_record(udf_path=p)
        print('udf', p, start + r.alloc_descs[0].log_block_num, r.info_len, data(udf_path=p))
for top, dirs, files in iso.walk(iso_path='/'):
    for f in files:
        p = top.rstrip('/') + '/' + f
        r = iso.get_record(iso_path=p)
        print('iso', p, r.extent_location(), r.data_length, data(iso_path=p))
iso.close()
)PY";

// The four add functions on a UDF image: 8- and 16-bit source paths, 8-
// and 16-bit names; 7-Zip extracts every file under its name.
TEST_F(CdbDvd, UdfAddFunctionsThroughSevenZip) {
    ORV_REQUIRE_TOOL("7zz", "udfinfo");
    TempDir dir;
    _UDF_TIMESTAMP t = Stamp();
    ASSERT_EQ(cdbCreateUDFFileSystem(&kContext, CDB_UDF_VERSION_2_01, "UDFVOL", &t, &m_fs), 0);
    ASSERT_EQ(cdbGetFileSystemRootNode(m_fs, &m_root), 0);
    const std::string a = dir / "a.bin", b = dir / "b.bin";
    ASSERT_TRUE(plat::testing::WriteFile(a, Fill(5000, 1)));
    ASSERT_TRUE(plat::testing::WriteFile(b, Fill(2049, 2)));
    const std::vector<unsigned short> wideB = Wide(b.c_str());
    // "Ordner ü" and "été.txt" as 16-bit names.
    const unsigned short folder[] = {'O', 'r', 'd', 'n', 'e', 'r', ' ', 0xFC, 0};
    const unsigned short summer[] = {0xE9, 't', 0xE9, '.', 't', 'x', 't', 0};
    uint64_t sub = 0, node = 0;
    ASSERT_EQ(cdbAddUDFTreeNodeUnicodeW(m_root, 1, 0, nullptr, &t, folder, 0, &sub), 0);
    ASSERT_EQ(cdbAddUDFTreeNode(sub, 0, 0, a.c_str(), &t, "plain.bin", 0, &node), 0);
    ASSERT_EQ(cdbAddUDFTreeNodeW(m_root, 0, 0, wideB.data(), &t, "wide path.bin", 0, &node), 0);
    ASSERT_EQ(cdbAddUDFTreeNodeUnicode(sub, 0, 0, b.c_str(), &t, summer, 0, &node), 0);
    ASSERT_EQ(cdbAddUDFTreeNodeUnicodeW(m_root, 0, 0, wideB.data(), &t, summer, 0, &node), 0);
    const std::vector<unsigned char> image = Build();
    const std::string path = dir / "udf.img";
    ASSERT_TRUE(plat::testing::WriteFile(path, std::string(image.begin(), image.end())));
    std::string out;
    ASSERT_EQ(RunShell("udfinfo " + Quote(path) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("numfiles=4\n"), std::string::npos) << out;
    ASSERT_EQ(RunShell("LC_ALL=C.UTF-8 7zz x -tudf -y -o" + Quote(dir / "x") + " " + Quote(path) +
                           " 2>&1",
                       &out),
              0)
        << out;
    out.clear();
    RunShellStdout("cd " + Quote(dir / "x") + " && find . -type f -exec sha256sum {} + | sort -k2",
                   &out);
    std::map<std::string, std::string> got;
    std::istringstream rows(out);
    for (std::string line; std::getline(rows, line);) {
        if (line.size() > 68) {
            got[line.substr(68)] = line.substr(0, 64);
        }
    }
    auto sum = [](const std::string& file) {
        std::string s;
        RunShellStdout("sha256sum " + Quote(file) + " | cut -c1-64", &s);
        return s.substr(0, 64);
    };
    const std::map<std::string, std::string> want = {
        {"Ordner \xc3\xbc/PLAIN.BIN", sum(a)},
        {"Ordner \xc3\xbc/\xc3\xa9t\xc3\xa9.txt", sum(b)},
        {"WIDE_PATH.BIN", sum(b)},
        {"\xc3\xa9t\xc3\xa9.txt", sum(b)},
    };
    EXPECT_EQ(got, want) << out;
}

class CdbDvdTools : public CdbDvd, public ::testing::WithParamInterface<_CDB_UDF_VERSION> {};

// A VIDEO_TS tree added out of order lies in the DVD order on the image,
// and every file has one extent that both trees name.
TEST_P(CdbDvdTools, VideoTsTreeOnTheImage) {
    ORV_REQUIRE_TOOL("xorriso", "udfinfo", "7zz", "/usr/bin/python3");
    if (RunShell("/usr/bin/python3 -c 'import pycdlib' 2>/dev/null") != 0) {
        ORV_TOOL_MISSING("python3-pycdlib is not installed");
    }
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Create(GetParam()));
    ASSERT_EQ(cdbPutFSVolumeIdentifier(m_fs, "MOVIE"), 0);
    const uint64_t video = Add(m_root, true, "VIDEO_TS");
    Add(m_root, true, "AUDIO_TS");
    const std::pair<const char*, size_t> files[] = {
        {"VTS_02_0.BUP", 6000}, {"VTS_01_1.VOB", 70000}, {"VIDEO_TS.BUP", 12288},
        {"VTS_02_1.VOB", 4097}, {"VTS_01_0.BUP", 6000},  {"VIDEO_TS.VOB", 100},
        {"VTS_02_0.IFO", 6000}, {"VTS_01_0.IFO", 6000},  {"VIDEO_TS.IFO", 12288},
        {"VTS_01_2.VOB", 2048}, {"VTS_01_0.VOB", 1},
    };
    std::map<std::string, std::string> sums;
    int seed = 0;
    for (const auto& [name, size] : files) {
        const std::string path = dir / name;
        const std::string content = Fill(size, ++seed);
        ASSERT_TRUE(plat::testing::WriteFile(path, content));
        Add(video, false, name, 0, path.c_str());
        std::string sum;
        RunShellStdout("sha256sum " + Quote(path) + " | cut -d' ' -f1", &sum);
        sums[std::string("/VIDEO_TS/") + name] = sum.substr(0, 64);
    }
    // Two names that reduce alike get distinct names in both trees, the
    // same in each.
    for (const char* name : {"readme.txt", "README.TXT"}) {
        const std::string source = dir / (std::string("x") + name);
        ASSERT_TRUE(plat::testing::WriteFile(source, Fill(3000, ++seed)));
        const uint64_t n = Add(m_root, false, name, 0, source.c_str());
        unsigned short got[260] = {};
        ASSERT_EQ(cdbGetTreeNodeName(n, got), 0);
        std::string sum;
        RunShellStdout("sha256sum " + Quote(source) + " | cut -d' ' -f1", &sum);
        sums["/" + Narrow(got)] = sum.substr(0, 64);
    }
    const std::vector<unsigned char> image = Build();
    const std::string path = dir / "dvd.iso";
    ASSERT_TRUE(plat::testing::WriteFile(path, std::string(image.begin(), image.end())));

    // xorriso: ascending blocks in the order players read.
    std::string out;
    ASSERT_EQ(RunShell("xorriso -indev " + Quote(path) + " -find / -exec report_lba 2>&1", &out), 0)
        << out;
    std::vector<std::pair<long, std::string>> lbas;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("File data lba:", 0) != 0) {
            continue;
        }
        long xt = 0, lba = 0, blocks = 0, size = 0;
        char name[256] = {};
        if (std::sscanf(line.c_str(), "File data lba: %ld , %ld , %ld , %ld , '%255[^']'", &xt,
                        &lba, &blocks, &size, name) == 5) {
            lbas.emplace_back(lba, name);
        }
    }
    std::vector<std::string> byBlock;
    std::stable_sort(lbas.begin(), lbas.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lbas) {
        byBlock.push_back(l.second);
    }
    const std::vector<std::string> dvdOrder = {
        "/VIDEO_TS/VIDEO_TS.IFO", "/VIDEO_TS/VIDEO_TS.VOB", "/VIDEO_TS/VIDEO_TS.BUP",
        "/VIDEO_TS/VTS_01_0.IFO", "/VIDEO_TS/VTS_01_0.VOB", "/VIDEO_TS/VTS_01_1.VOB",
        "/VIDEO_TS/VTS_01_2.VOB", "/VIDEO_TS/VTS_01_0.BUP", "/VIDEO_TS/VTS_02_0.IFO",
        "/VIDEO_TS/VTS_02_1.VOB", "/VIDEO_TS/VTS_02_0.BUP", "/README.TXT",
        "/README_1.TXT"};
    EXPECT_EQ(byBlock, dvdOrder) << out;
    for (size_t i = 1; i < lbas.size(); ++i) {
        EXPECT_LT(lbas[i - 1].first, lbas[i].first) << lbas[i].second;
    }

    EXPECT_NE(out.find("Volume id    : 'MOVIE'"), std::string::npos) << out;

    // pycdlib: each file's UDF extent is its ISO 9660 one, with its data.
    const std::string script = dir / "bridge.py";
    ASSERT_TRUE(plat::testing::WriteFile(script, kBridgeScript));
    out.clear();
    ASSERT_EQ(RunShell("/usr/bin/python3 " + Quote(script) + " " + Quote(path), &out), 0) << out;
    std::map<std::string, std::string> udf, iso;
    std::istringstream rows(out);
    for (std::string kind, p, block, size, sha; rows >> kind >> p >> block >> size >> sha;) {
        (kind == "udf" ? udf : iso)[kind == "iso" ? p.substr(0, p.rfind(';')) : p] =
            block + " " + size + " " + sha;
    }
    EXPECT_EQ(udf.size(), sums.size()) << out;
    EXPECT_EQ(udf, iso) << out;
    for (const auto& [p, sum] : sums) {
        ASSERT_EQ(udf.count(p), 1u) << p << "\n" << out;
        EXPECT_EQ(udf[p].substr(udf[p].size() - 64), sum) << p;
    }

    // udfinfo: revision, counts and a closed integrity; 7-Zip checks the
    // tag checksums and the CRCs of every descriptor.
    out.clear();
    ASSERT_EQ(RunShell("udfinfo " + Quote(path) + " 2>&1", &out), 0) << out;
    const char* revision = GetParam() == CDB_UDF_VERSION_1_02   ? "udfrev=1.02"
                           : GetParam() == CDB_UDF_VERSION_1_50 ? "udfrev=1.50"
                                                                : "udfrev=2.01";
    EXPECT_NE(out.find(revision), std::string::npos) << out;
    EXPECT_NE(out.find("integrity=closed"), std::string::npos) << out;
    EXPECT_NE(out.find("numfiles=13\n"), std::string::npos) << out;
    EXPECT_NE(out.find("numdirs=3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("vid=MOVIE\n"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(RunShell("7zz t -tudf " + Quote(path) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    EXPECT_NE(out.find("Files: 13"), std::string::npos) << out;
}

// A boot catalogue would stand between the ISO 9660 descriptors and the UDF
// recognition sequence, where UDF readers stop: a DVD image refuses boot
// entries and stays readable as UDF.
TEST_F(CdbDvd, NoBootCatalogue) {
    ORV_REQUIRE_TOOL("udfinfo");
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Create(CDB_UDF_VERSION_1_02));
    const uint64_t boot = Add(m_root, false, "BOOT.IMG", 4);
    EXPECT_EQ(cdbAddISO9660BootImageFile(m_fs, 1, 1, 0, 0, 4, boot), 17);
    EXPECT_EQ(cdbAddISO9660BootSectionHeader(m_fs, 1, 0xEF, 1), 17);
    const std::vector<unsigned char> image = Build();
    EXPECT_EQ(image[17 * 2048], 255);  // the terminator follows the primary descriptor
    const std::string path = dir / "dvd.iso";
    ASSERT_TRUE(plat::testing::WriteFile(path, std::string(image.begin(), image.end())));
    std::string out;
    EXPECT_EQ(RunShell("udfinfo " + Quote(path) + " 2>&1", &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Revisions, CdbDvdTools,
                         ::testing::Values(CDB_UDF_VERSION_1_02, CDB_UDF_VERSION_1_50,
                                           CDB_UDF_VERSION_2_01),
                         [](const ::testing::TestParamInfo<_CDB_UDF_VERSION>& i) {
                             return i.param == CDB_UDF_VERSION_1_02   ? std::string("Udf102")
                                    : i.param == CDB_UDF_VERSION_1_50 ? std::string("Udf150")
                                                                      : std::string("Udf201");
                         });

}  // namespace
