// Import of outside images: the ISO 9660 and Joliet trees of images made by
// xorriso and genisoimage come in through an image file data reader and
// build again into an image whose files are the source's; damaged records
// and looping trees are refused with 22 after what could be imported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cdb/src/ccdb_common_tree_node.h"
#include "cdb/src/ccdb_dvd_file_system.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/ccdb_joliet_file_system.h"
#include "cdb/src/cdb.h"
#include "iso_fixture.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

int Quiet(const char*) {
    return 0;
}

class CdbImport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cdbInit(0, 0, Quiet), 0); }
    void TearDown() override { cdbDone(); }
};

_CDB_ISO9660_DATE_TIME Date() {
    return _CDB_ISO9660_DATE_TIME{127, 1, 1, 12, 0, 0, 0};
}

// Lays the file system out and writes every block of it to the path.
int BuildTo(Ccdb_BaseFileSystem* fs, const std::string& path) {
    int status = fs->Precalculate();
    if (status == 0) {
        status = fs->Prepare();
    }
    if (status != 0) {
        return status;
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return -1;
    }
    std::vector<char> block(2048);
    const unsigned int first = fs->GetFirstLBA();
    const unsigned int size = fs->GetSizeInLBs();
    for (unsigned int b = first; b < first + size && status == 0; ++b) {
        status = fs->GetData(b, block.data(), nullptr);
        if (status == 0 && std::fwrite(block.data(), 1, block.size(), out) != block.size()) {
            status = -1;
        }
    }
    std::fclose(out);
    return status;
}

int Import(Ccdb_BaseFileSystem* fs, const std::string& image, int fromJoliet) {
    auto* reader = new Ccdb_ImageFileDataReader(image.c_str());
    if (reader == nullptr) {
        return CDB_NO_MEMORY;
    }
    int status = static_cast<int>(reader->GetInitStatus());
    if (status == 0) {
        status = fs->ImportTrack(reader, 1, fromJoliet, 1);
    }
    reader->Release();
    return status;
}

// Path -> SHA-256 of every file under the folder, folders as "dir".
std::map<std::string, std::string> Hashes(const std::string& root) {
    std::string out;
    RunShellStdout("cd " + Quote(root) +
                       " && find . -mindepth 1 -type d -printf '%P dir\\n' && find . -type f "
                       "-exec sha256sum {} + | sed 's,  \\./, ,' | awk '{print $2\" \"$1}'",
                   &out);
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        const size_t space = line.rfind(' ');
        if (space != std::string::npos) {
            m[line.substr(0, space)] = line.substr(space + 1);
        }
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return m;
}

std::string Fill(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = char((i * 131 + seed * 17 + (i >> 11)) & 0xFF);
    }
    return s;
}

// Nested and empty folders, files about the block size, names that keep
// within 8.3 so that both tools give them the same ISO 9660 identifiers.
void MakeTree(const std::string& root) {
    RunShell("mkdir -p " + Quote(root + "/docs/deep/deeper") + " " + Quote(root + "/empty"));
    const std::pair<const char*, size_t> files[] = {
        {"zero.bin", 0},           {"one.bin", 1},
        {"docs/b2047.dat", 2047},  {"docs/b2048.dat", 2048},
        {"docs/deep/b2049", 2049}, {"docs/deep/deeper/f5000.txt", 5000},
        {"readme.txt", 300},
    };
    int seed = 0;
    for (const auto& [name, size] : files) {
        ASSERT_TRUE(plat::testing::WriteFile(root + "/" + name, Fill(size, ++seed)));
    }
}

std::string Identifier(Ccdb_BaseTreeNode* node) {
    auto* common = static_cast<Ccdb_CommonTreeNode*>(node);
    return std::string(reinterpret_cast<const char*>(common->GetFileIdentifier()),
                       common->GetFileIdentifierLength());
}

// Identifiers of the children, sorted, with "/" after a directory.
std::vector<std::string> Kids(Ccdb_BaseTreeNode* node) {
    std::vector<std::string> names;
    for (Ccdb_BaseTreeNode* k = node->GetKids(); k != nullptr; k = k->GetNextSibling()) {
        names.push_back(Identifier(k) + (k->IsDirectory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Ccdb_BaseTreeNode* Kid(Ccdb_BaseTreeNode* node, const std::string& identifier) {
    for (Ccdb_BaseTreeNode* k = node->GetKids(); k != nullptr; k = k->GetNextSibling()) {
        if (Identifier(k) == identifier) {
            return k;
        }
    }
    return nullptr;
}

// The file's bytes as the rebuilt image serves them.
std::string Content(Ccdb_BaseFileSystem* fs, Ccdb_BaseTreeNode* file) {
    std::string data;
    std::vector<char> block(2048);
    for (unsigned int b = 0; b < file->GetFileSizeInLBs(); ++b) {
        if (fs->GetData(file->GetFileLocation() + b, block.data(), nullptr) != 0) {
            return "read failed";
        }
        data.append(block.data(), block.size());
    }
    data.resize(static_cast<Ccdb_CommonTreeNode*>(file)->GetDataLength());
    return data;
}

class CdbImportFixture : public CdbImport {
protected:
    int ImportImage(isofix::Image& image, int fromJoliet) {
        const std::string path = m_dir / "fixture.iso";
        EXPECT_TRUE(plat::testing::WriteFile(path, image.str()));
        _CDB_ISO9660_DATE_TIME date = Date();
        m_fs = new Ccdb_ISO9660FileSystem(1, &date, 1, nullptr);
        EXPECT_EQ(m_fs->GetInitStatus(), 0u);
        return Import(m_fs, path, fromJoliet);
    }
    void TearDown() override {
        delete m_fs;
        CdbImport::TearDown();
    }

    TempDir m_dir;
    Ccdb_ISO9660FileSystem* m_fs = nullptr;
};

// Both trees of the small image come in whole, with the files' data: the
// Joliet names reduce to the same identifiers.
TEST_F(CdbImportFixture, BothTreesOfTheFixture) {
    for (int joliet : {0, 1}) {
        SCOPED_TRACE(joliet);
        isofix::Image image;
        ASSERT_EQ(ImportImage(image, joliet), 0);
        Ccdb_BaseTreeNode* root = m_fs->GetRootNode();
        EXPECT_EQ(Kids(root), (std::vector<std::string>{"A;1", "SUB/"}));
        Ccdb_BaseTreeNode* sub = Kid(root, "SUB");
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(Kids(sub), std::vector<std::string>{"B.TXT;1"});
        ASSERT_EQ(m_fs->Precalculate(), 0);
        ASSERT_EQ(m_fs->Prepare(), 0);
        EXPECT_EQ(Content(m_fs, Kid(root, "A;1")),
                  std::string(reinterpret_cast<char*>(image.At(isofix::kDataA)), isofix::kSizeA));
        EXPECT_EQ(Content(m_fs, Kid(sub, "B.TXT;1")),
                  std::string(reinterpret_cast<char*>(image.At(isofix::kDataB)), isofix::kSizeB));
        delete m_fs;
        m_fs = nullptr;
    }
}

struct Damage {
    const char* name;
    void (*apply)(isofix::Image& image);
    // What of the tree is there after the refusal.
    std::vector<std::string> root;
};

// Offsets inside the SUB record of the root (its third record).
uint8_t* SubRecord(isofix::Image& i) {
    return i.At(isofix::kIsoRoot, i.RecordOffset(isofix::kIsoRoot, 3));
}
uint8_t* FileRecordA(isofix::Image& i) {
    return i.At(isofix::kIsoRoot, i.RecordOffset(isofix::kIsoRoot, 2));
}
uint8_t* FileRecordB(isofix::Image& i) {
    return i.At(isofix::kIsoSub, i.RecordOffset(isofix::kIsoSub, 2));
}

// Every damage gives 22, never a loop or a read past a buffer, and keeps
// what was imported before it.
TEST_F(CdbImportFixture, DamagedTreesAreRefused) {
    const Damage cases[] = {
        {"SUB names the root as its extent",
         [](isofix::Image& i) { isofix::Both32(SubRecord(i) + 2, isofix::kIsoRoot); },
         {"A;1", "SUB/"}},
        {"SUB names itself",
         [](isofix::Image& i) {
             i.Directory(isofix::kIsoSub, isofix::kIsoRoot,
                         {isofix::Record("SELF", isofix::kIsoSub, 2048, true)});
         },
         {"A;1", "SUB/"}},
        {"a record shorter than 34 bytes", [](isofix::Image& i) { FileRecordA(i)[0] = 20; }, {}},
        {"an identifier running past its record",
         [](isofix::Image& i) { FileRecordA(i)[32] = 60; },
         {}},
        {"a record running past its block",
         [](isofix::Image& i) {
             // B's record moved to the end of the block, its length kept.
             uint8_t* b = FileRecordB(i);
             std::string record(reinterpret_cast<char*>(b), b[0]);
             std::memset(b, 0, record.size());
             std::memcpy(i.At(isofix::kIsoSub, 2048 - 20), record.data(), 20);
         },
         {"A;1", "SUB/"}},
        {"a file extent past the track",
         [](isofix::Image& i) { isofix::Both32(FileRecordA(i) + 2, isofix::kBlocks + 5); },
         {}},
        {"a file running past the track",
         [](isofix::Image& i) { isofix::Both32(FileRecordA(i) + 10, 0x7FFFFFF0u); },
         {}},
        {"a directory running past the track",
         [](isofix::Image& i) { isofix::Both32(SubRecord(i) + 10, 0xFFFFF800u); },
         {"A;1"}},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        isofix::Image image;
        c.apply(image);
        EXPECT_EQ(ImportImage(image, 0), CDB_INVALID);
        std::vector<std::string> kids = Kids(m_fs->GetRootNode());
        for (const std::string& want : c.root) {
            EXPECT_NE(std::find(kids.begin(), kids.end(), want), kids.end()) << want;
        }
        // What came in builds.
        EXPECT_EQ(m_fs->Precalculate(), 0);
        EXPECT_EQ(m_fs->Prepare(), 0);
        delete m_fs;
        m_fs = nullptr;
    }
}

// A chain of folders deeper than the import goes: 22, with the chain kept
// down to the bound.
TEST_F(CdbImportFixture, DepthIsBounded) {
    isofix::Image image;
    const unsigned int depth = Ccdb_BaseFileSystem::kMaxImportDepth + 8;
    const uint32_t first = isofix::kBlocks;
    image.bytes().resize(size_t(first + depth) * 2048);
    isofix::Both32(image.At(16) + 80, first + depth);
    image.Directory(isofix::kIsoRoot, isofix::kIsoRoot, {isofix::Record("D", first, 2048, true)});
    for (unsigned int k = 0; k < depth; ++k) {
        const uint32_t block = first + k;
        if (k + 1 < depth) {
            image.Directory(block, k == 0 ? isofix::kIsoRoot : block - 1,
                            {isofix::Record("D", block + 1, 2048, true)});
        } else {
            image.Directory(block, block - 1, {});
        }
    }
    EXPECT_EQ(ImportImage(image, 0), CDB_INVALID);
    unsigned int levels = 0;
    for (Ccdb_BaseTreeNode* n = m_fs->GetRootNode()->GetKids(); n != nullptr; n = n->GetKids()) {
        ++levels;
    }
    EXPECT_GE(levels, Ccdb_BaseFileSystem::kMaxImportDepth - 1);
    EXPECT_LE(levels, Ccdb_BaseFileSystem::kMaxImportDepth + 1);
}

struct Maker {
    const char* name;
    const char* tool;
    const char* command;  // with %S the source folder, %O the image
};

std::string Expand(std::string c, const std::string& source, const std::string& image) {
    c.replace(c.find("%S"), 2, Quote(source));
    c.replace(c.find("%O"), 2, Quote(image));
    return c;
}

class CdbImportFromTool : public CdbImport, public ::testing::WithParamInterface<Maker> {};

// The ISO 9660 tree of the source image comes into an ISO 9660 file system
// and the Joliet tree into a Joliet one; each rebuilt image holds the files
// of that tree, by name and SHA-256, as the source image does.
TEST_P(CdbImportFromTool, TreesComeBackWithTheirFiles) {
    const Maker& m = GetParam();
    ORV_REQUIRE_TOOL(m.tool, "xorriso", "7zz");
    TempDir dir;
    const std::string source = dir / "src";
    ASSERT_NO_FATAL_FAILURE(MakeTree(source));
    const std::string image = dir / "source.iso";
    std::string log;
    ASSERT_EQ(RunShell(Expand(m.command, source, image), &log), 0) << log;

    std::string before, after;
    RunShellStdout("sha256sum " + Quote(image), &before);

    // ISO 9660 names as stored, without their version suffix.
    const char* kIsoExtract =
        "xorriso -osirrox on -read_fs ecma119 -ecma119_map stripped -indev %O -extract / %S "
        ">/dev/null 2>&1";
    {
        _CDB_ISO9660_DATE_TIME date = Date();
        auto* fs = new Ccdb_ISO9660FileSystem(1, &date, 1, nullptr);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->GetInitStatus(), 0u);
        EXPECT_EQ(Import(fs, image, 0), 0);
        const std::string rebuilt = dir / "iso.iso";
        EXPECT_EQ(BuildTo(fs, rebuilt), 0);
        delete fs;
        ASSERT_EQ(RunShell(Expand(kIsoExtract, dir / "x-src-iso", image)), 0);
        ASSERT_EQ(RunShell(Expand(kIsoExtract, dir / "x-new-iso", rebuilt)), 0);
        const auto want = Hashes(dir / "x-src-iso");
        EXPECT_EQ(want.size(), 11u);  // 7 files and 4 folders
        EXPECT_EQ(Hashes(dir / "x-new-iso"), want);
    }
    {
        // The same tree into a DVD-Video bridge: 7-Zip reads its UDF side.
        _UDF_TIMESTAMP stamp{0x1000, 2026, 5, 4, 3, 2, 1, 0, 0, 0};
        auto* fs = new Ccdb_DVDFileSystem(CDB_UDF_VERSION_1_02, "IMPORTED", &stamp, nullptr);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->GetInitStatus(), 0u);
        EXPECT_EQ(Import(fs, image, 0), 0);
        const std::string rebuilt = dir / "dvd.iso";
        EXPECT_EQ(BuildTo(fs, rebuilt), 0);
        delete fs;
        ASSERT_EQ(RunShell("7zz x -tudf -y -o" + Quote(dir / "x-new-dvd") + " " + Quote(rebuilt) +
                               " >/dev/null",
                           &log),
                  0)
            << log;
        EXPECT_EQ(Hashes(dir / "x-new-dvd"), Hashes(dir / "x-src-iso"));
    }
    {
        _CDB_ISO9660_DATE_TIME date = Date();
        auto* fs = new Ccdb_JolietFileSystem(1, &date, nullptr);
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->GetInitStatus(), 0u);
        EXPECT_EQ(Import(fs, image, 1), 0);
        const std::string rebuilt = dir / "joliet.iso";
        EXPECT_EQ(BuildTo(fs, rebuilt), 0);
        delete fs;
        // 7-Zip reads the Joliet tree where there is one: the names are the
        // source folder's own.
        ASSERT_EQ(RunShell("7zz x -y -o" + Quote(dir / "x-new-joliet") + " " + Quote(rebuilt) +
                               " >/dev/null",
                           &log),
                  0)
            << log;
        EXPECT_EQ(Hashes(dir / "x-new-joliet"), Hashes(source));
    }
    // The imports only read the source image.
    RunShellStdout("sha256sum " + Quote(image), &after);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CdbImportFromTool,
    ::testing::Values(Maker{"xorriso", "xorriso", "xorriso -as mkisofs -R -J -o %O %S"},
                      Maker{"genisoimage", "genisoimage", "genisoimage -quiet -R -J -o %O %S"}),
    [](const ::testing::TestParamInfo<Maker>& i) { return std::string(i.param.name); });

}  // namespace
