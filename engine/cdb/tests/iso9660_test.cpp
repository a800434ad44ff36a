// ISO 9660 images built through the classes: identifiers of both naming
// levels, placement, directory records, path tables, descriptors and El
// Torito, and whole images checked by the tools people use to read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/src/ccdb_descriptors_data_section.h"
#include "cdb/src/ccdb_directories_data_section.h"
#include "cdb/src/ccdb_file_reader.h"
#include "cdb/src/ccdb_files_data_section.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/ccdb_path_table_data_section.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "cdb/src/os_wrap_private.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// Shared by the whole test program and only ever appended to by Callback. MakeFs empties it, so a
// count taken with WarningCount covers what happened since the newest file system was made or
// since an explicit clear; making a second file system in a test discards the first one's
// warnings.
std::vector<std::pair<unsigned int, std::string>> g_warnings;

// A null text is kept as an empty string, because building a std::string from a null pointer is
// undefined. The answer is 0 for any code, and the tests rely on calls that have warned still
// succeeding after it.
int Callback(unsigned int code, const void* text) {
    g_warnings.emplace_back(code, text != nullptr ? static_cast<const char*>(text) : "");
    return 0;
}

unsigned int WarningCount(unsigned int code) {
    return static_cast<unsigned int>(std::count_if(
        g_warnings.begin(), g_warnings.end(), [code](const auto& w) { return w.first == code; }));
}

// The year counts from 1900, so 124 is 2024, and the last field is the offset from GMT. The test
// NamesDatesAndRecordSizes compares these seven values with a literal byte string, so a change
// here has to be made there as well.
_CDB_ISO9660_DATE_TIME Date() {
    return {124, 6, 15, 12, 30, 45, 0};  // 2024-06-15 12:30:45 GMT
}

using FsPtr = std::unique_ptr<Ccdb_ISO9660FileSystem>;

// level2 is 0 for level 1 identifiers and 1 for level 2. The third constructor argument, 1, gives
// the file system its root node and sections; ConstructionAnswersInItsInitStatus shows that 0
// leaves it without sections. A failed construction is reported here but the object is still
// returned, so a test goes on and fails again at its first use.
FsPtr MakeFs(int level2) {
    g_warnings.clear();
    const _CDB_ISO9660_DATE_TIME date = Date();
    FsPtr fs(new Ccdb_ISO9660FileSystem(level2, &date, 1, Callback));
    EXPECT_EQ(fs->GetInitStatus(), 0u);
    return fs;
}

// Takes the length from the node and does not stop at a terminator, so an identifier containing a
// zero byte comes out whole. For files the result includes the version, as in "DATA.BIN;1",
// whereas CopyIdentifier gives the name without it.
std::string Id(Ccdb_CommonTreeNode* node) {
    return std::string(reinterpret_cast<const char*>(node->GetFileIdentifier()),
                       node->GetFileIdentifierLength());
}

// Creates a node and links it; null (with a failure) when either fails.
Ccdb_ISO9660TreeNode* Add(Ccdb_ISO9660FileSystem* fs, Ccdb_BaseTreeNode* parent,
                          const std::string& name, int isDirectory,
                          Ccdb_ContentReader* reader = nullptr) {
    const _CDB_ISO9660_DATE_TIME date = Date();
    Ccdb_ISO9660TreeNode* node = nullptr;
    // The reader is handed over with this call whatever the outcome, so nothing here deletes it on
    // failure.
    int status =
        fs->CreateISO9660TreeNode(isDirectory, 0, reader, &date, name.c_str(), &node, 0, 0);
    EXPECT_EQ(status, 0) << name;
    if (node == nullptr) {
        return nullptr;
    }
    status = parent->AddChildNode(node);
    EXPECT_EQ(status, 0) << name;
    // Until the link succeeds the node belongs to this function, so a refused one is deleted here.
    // Once linked it belongs to the tree, and callers must not delete it unless they first take it
    // out with RemoveChildNode.
    if (status != 0) {
        delete node;
        return nullptr;
    }
    return node;
}

// The reader takes the size as two 32-bit halves: 9 GiB is 0x240000000, which goes in as low
// 0x40000000 and high 2. Its content is generated, so even a file of several gibibytes costs no
// memory. Sizes from 4 GiB up need PutAllowsExtents first, otherwise the node is refused.
Ccdb_ISO9660TreeNode* AddFile(Ccdb_ISO9660FileSystem* fs, Ccdb_BaseTreeNode* parent,
                              const std::string& name, uint64_t size) {
    return Add(fs, parent, name, 0,
               new Ccdb_ZeroFileReader(static_cast<unsigned int>(size),
                                       static_cast<unsigned int>(size >> 32)));
}

// The order is fixed: Precalculate sizes and places the sections, and Prepare then works with
// those places. Prepare is skipped when placement fails, so the caller sees the first error. It
// can be called again after the tree has changed, because it starts with a fresh placement.
int Build(Ccdb_BaseFileSystem* fs) {
    const int status = fs->Precalculate();
    return status != 0 ? status : fs->Prepare();
}

// The buffer starts as 0xEE so that a byte the file system leaves unwritten cannot pass for the
// zero padding the tests look for. The block number is absolute, so with a first block of 1000 the
// primary descriptor is block 1016. A failed read is recorded as a test failure and the returned
// data is then not meaningful.
std::vector<unsigned char> Block(Ccdb_BaseFileSystem* fs, unsigned int block) {
    std::vector<unsigned char> data(2048, 0xEE);
    EXPECT_EQ(fs->GetData(block, data.data(), nullptr), 0) << "block " << block;
    return data;
}

// The file begins with the block GetFirstLBA names, not with block 0. An image that starts at
// block 1000 therefore has its block 1000 at byte 0, and has to be put behind 1000 other blocks
// before a reader can use its absolute addresses. The stream closes on return, so the tools run
// afterwards see the finished file.
bool WriteImage(Ccdb_BaseFileSystem* fs, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> data(2048);
    const unsigned int first = fs->GetFirstLBA();
    for (unsigned int b = first; b < first + fs->GetSizeInLBs(); ++b) {
        if (fs->GetData(b, data.data(), nullptr) != 0) {
            return false;
        }
        out.write(data.data(), 2048);
    }
    return static_cast<bool>(out);
}

// Every byte is widened to 32 unsigned bits before it is shifted; otherwise a top byte of 0x80 or
// more would shift into the sign bit of an int. Reading byte by byte also lets p point at any
// offset, aligned or not. The bytes 88 13 00 00 give 0x1388, which is 5000.
uint32_t LE32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The counterpart for the second half of ISO 9660's both-order fields: 00 00 13 88 gives the same
// 5000. Tests read both halves where they matter, since a reader may use either one.
uint32_t BE32(const unsigned char* p) {
    return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

// The records of one directory as (identifier, length), "." and ".." as
// "\0" and "\1".
std::vector<std::pair<std::string, unsigned int>> Records(Ccdb_BaseFileSystem* fs,
                                                          Ccdb_CommonTreeNode* directory) {
    std::vector<std::pair<std::string, unsigned int>> out;
    const unsigned int blocks = directory->GetDataLength() / 2048;
    for (unsigned int b = 0; b < blocks; ++b) {
        const std::vector<unsigned char> data = Block(fs, directory->GetFileLocation() + b);
        unsigned int p = 0;
        // A record lies within one block, so a zero length byte means the rest of this block is
        // empty and the walk goes on with the next one. The bound on p covers a block filled to
        // its last byte, where there is no zero to stop at. The second value of each pair is the
        // full record length, with padding and any system use.
        while (p < 2048 && data[p] != 0) {
            out.emplace_back(
                std::string(reinterpret_cast<const char*>(&data[p + 33]), data[p + 32]), data[p]);
            p += data[p];
        }
    }
    return out;
}

// ---------------------------------------------------------------- names

TEST(ISO9660Names, TruncationOfBothLevels) {
    // The first dot separates name and extension, so "archive.tar.gz" has the extension "tar.gz",
    // cut to TAR. Level 1 keeps 8 characters before the dot and both levels keep 3 after it. In a
    // level 1 directory name the first dot disappears and later ones become "_", so "x.y.z" gives
    // XY_Z. Names here are UTF-8 and are handled byte by byte, which is why the two accented
    // letters in "gr..e.txt" leave four underscores. An empty name becomes six underscores, so an
    // identifier is never empty.
    struct Case {
        int level2;
        int directory;
        const char* name;
        const char* identifier;
    } const cases[] = {
        {0, 0, "readme.text", "README.TEX;1"},
        {0, 0, "archive.tar.gz", "ARCHIVE.TAR;1"},
        {0, 1, "My Documents", "MY_DOCUM"},
        {0, 1, "pkg.d", "PKGD"},
        {0, 0, "", "______;1"},
        {0, 1, "", "______"},
        {0, 0, "noextension", "NOEXTENS;1"},
        {0, 0, "trailing.", "TRAILING.;1"},
        // The extension keeps one separator: further dots become "_".
        {0, 0, "a..b", "A._B;1"},
        {0, 1, "x.y.z", "XY_Z"},
        {1, 0, "abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "ABCDEFGHIJKLMNOPQRSTUVWXYZAB;1"},
        {1, 0, "report-2024.final.pdf", "REPORT_2024.FIN;1"},
        {1, 1, "abcdefghijklmnopqrstuvwxyzabcdefghi", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD"},
        // A dot lifts the directory limit, but never past 31 characters.
        {1, 1, "abcdefghijklmnop.qrstuvwxyzabcdefghi", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE"},
        {1, 0, "", "______;1"},
        {1, 1, "", "______"},
        {1, 0,
         "gr\xC3\xBC\xC3\x9F"
         "e.txt",
         "GR____E.TXT;1"},
        {1, 0, "data.bin", "DATA.BIN;1"},
    };
    for (const Case& c : cases) {
        FsPtr fs = MakeFs(c.level2);
        char identifier[64] = {};
        fs->TruncateName(identifier, c.directory, c.name);
        EXPECT_STREQ(identifier, c.identifier)
            << "level " << (c.level2 + 1) << (c.directory ? " directory " : " file ") << c.name;
        EXPECT_LE(std::strlen(identifier), Ccdb_ISO9660FileSystem::kMaxIdentifier);
    }
}

TEST(ISO9660Names, CheckIdentifierShowsTheNameWithoutVersion) {
    // These names are 16-bit units, so the single unit 0x00DF becomes one "_", where
    // TruncationOfBothLevels gets two for the same letter in UTF-8. The 200 letters of the last
    // case are cut to the 30 that a level 2 directory name without a dot may have.
    struct Case {
        int level2;
        int directory;
        std::u16string name;
        std::u16string answer;
    } const cases[] = {
        {0, 0, u"notes.txt", u"NOTES.TXT"},
        {0, 1, u"x.y", u"XY"},
        {1, 0, u"Stra\u00DFe.txt", u"STRA_E.TXT"},
        {1, 1, std::u16string(200, u'q'), std::u16string(30, u'Q')},
    };
    for (const Case& c : cases) {
        FsPtr fs = MakeFs(c.level2);
        std::vector<unsigned short> name(c.name.begin(), c.name.end());
        // The answer is written over the name in the same array, so the array is padded with zeros
        // to 256 units. That terminates the input and also ends the loop below that collects the
        // answer.
        name.resize(256, 0);
        ASSERT_EQ(fs->CheckIdentifier(name.data(), c.directory), 0);
        std::u16string answer;
        for (unsigned int i = 0; name[i] != 0; ++i) {
            answer.push_back(static_cast<char16_t>(name[i]));
        }
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(ISO9660Names, NamesThatReduceAlikeGetDistinctIdentifiers) {
    for (int level2 = 0; level2 < 2; ++level2) {
        FsPtr fs = MakeFs(level2);
        Ccdb_BaseTreeNode* root = fs->GetRootNode();
        // The three report names all reduce to REPORT_1.TXT;1. The first one added keeps it and
        // the other two are given something else, so the order of these calls matters to what
        // follows.
        auto* a = AddFile(fs.get(), root, "report-1.txt", 10);
        auto* b = AddFile(fs.get(), root, "report_1.txt", 10);
        auto* c = AddFile(fs.get(), root, "REPORT+1.txt", 10);
        // README.;1 and README read alike: readers drop the "." and ";1".
        auto* plain = AddFile(fs.get(), root, "readme.", 10);
        auto* dir = Add(fs.get(), root, "readme", 1);
        ASSERT_TRUE(a && b && c && plain && dir);
        const std::set<std::string> ids = {Id(a), Id(b), Id(c), Id(plain), Id(dir)};
        EXPECT_EQ(ids.size(), 5u) << "level " << level2 + 1;
        // One warning for each identifier that had to be changed: b, c and dir. a and plain came
        // first and keep theirs. The code is the same one used for a name cut to its limit. The
        // count starts from zero at each level because MakeFs clears the list.
        EXPECT_EQ(WarningCount(CDB_NAME_TOO_LONG), 3u);
        for (const std::string& id : ids) {
            // For level 1 the limit is 8 characters, a dot, 3 characters and ";1", which makes 14.
            // REPORT_1 already fills the 8, so a distinguishing character has to replace part of
            // the name and cannot be added to it.
            EXPECT_LE(id.size(), level2 ? 33u : 14u) << id;
        }
        EXPECT_EQ(Id(plain), "README.;1");
        EXPECT_EQ(Id(dir), "README1");
        EXPECT_EQ(Build(fs.get()), 0);

        // A rename into a taken identifier is moved aside the same way.
        const std::u16string name = u"report_1.txt";
        std::vector<unsigned short> units(name.begin(), name.end());
        // The vector copies only the string's own units, so the terminating zero has to be added
        // before the data is passed as a plain pointer.
        units.push_back(0);
        // The node is linked under an identifier of its own first, so the clash arises in
        // SetNodeName and not in AddChildNode. Both paths have to keep siblings distinct.
        auto* d = AddFile(fs.get(), root, "other.txt", 1);
        ASSERT_EQ(d->SetNodeName(units.data()), 0);
        EXPECT_NE(Id(d), Id(a));
        EXPECT_NE(Id(d), Id(b));
        EXPECT_NE(Id(d), Id(c));
    }
}

// Hundreds of names alike, each given its own identifier in one look-up; a
// name freed by a removal or a rename is free again.
TEST(ISO9660Names, ManyAlikeAndNamesFreedAgain) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    std::set<std::string> ids;
    std::vector<Ccdb_ISO9660TreeNode*> nodes;
    for (int i = 0; i < 500; ++i) {
        Ccdb_ISO9660TreeNode* node = AddFile(fs.get(), root, "same name.txt", 1);
        ASSERT_NE(node, nullptr);
        nodes.push_back(node);
        ids.insert(Id(node));
    }
    EXPECT_EQ(ids.size(), 500u);
    // The first one's identifier, freed, is taken as it stands.
    const std::string freed = Id(nodes[0]);
    // Removal hands the node back to the test, which has to delete it. nodes[0] dangles from here
    // on, so the steps below use nodes[1] and the new pointer only.
    ASSERT_EQ(root->RemoveChildNode(nodes[0]), 0);
    delete nodes[0];
    Ccdb_ISO9660TreeNode* again = AddFile(fs.get(), root, "same name.txt", 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Id(again), freed);
    // A rename takes the new identifier, which is then in use.
    const std::u16string name = u"elsewhere.txt";
    std::vector<unsigned short> units(name.begin(), name.end());
    units.push_back(0);
    ASSERT_EQ(nodes[1]->SetNodeName(units.data()), 0);
    EXPECT_EQ(Id(nodes[1]), "ELSEWHERE.TXT;1");
    // The renamed node now holds ELSEWHERE.TXT;1, so this file has to be moved aside. If the
    // rename had not been recorded as in use, two siblings would share an identifier and the count
    // below would come out short.
    ASSERT_NE(AddFile(fs.get(), root, "elsewhere.txt", 1), nullptr);
    ASSERT_NE(AddFile(fs.get(), root, "same name.txt", 1), nullptr);
    std::set<std::string> all;
    size_t children = 0;
    // Walks the sibling list instead of the nodes vector, whose first entry has been deleted.
    // There are 502 children by now: 500 less one, plus the replacement, "elsewhere.txt" and one
    // more "same name.txt". The set has the same size only if no two of them share an identifier.
    for (Ccdb_BaseTreeNode* kid = root->GetKids(); kid != nullptr; kid = kid->GetNextSibling()) {
        all.insert(Id(static_cast<Ccdb_CommonTreeNode*>(kid)));
        ++children;
    }
    EXPECT_EQ(all.size(), children);
    EXPECT_EQ(Build(fs.get()), 0);
}

// A node whose identifier the caller chose, as Rock Ridge nodes do.
class CallerNamedNode : public Ccdb_ISO9660TreeNode {
public:
    CallerNamedNode(Ccdb_BaseFileSystem* owner, const char* identifier)
        : Ccdb_ISO9660TreeNode(owner, 0, 0, new Ccdb_ZeroFileReader(1, 0), &kDate, identifier, 0,
                               0) {
        // Marks the identifier as fixed, so a clash cannot be solved by altering it and the link
        // has to be refused. It is set after the base constructor has run and before the node is
        // linked, which is when identifiers are compared.
        m_intCallerIdentifier = 1;
    }
    // Static because its address goes to the base class constructor, which runs before this
    // object's own members exist.
    static constexpr _CDB_ISO9660_DATE_TIME kDate = {124, 1, 1, 0, 0, 0, 0};
};

TEST(ISO9660Names, ACallersIdentifierIsNeverRenamedButAClashIsRefused) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    auto* first = new CallerNamedNode(fs.get(), "INFO.TXT;1");
    ASSERT_EQ(root->AddChildNode(first), 0);
    auto* second = new CallerNamedNode(fs.get(), "INFO.TXT;1");
    // The refusal must leave everything as it was: second has no parent and an unchanged
    // identifier, and first is still the only child. second therefore still belongs to the test,
    // which deletes it.
    EXPECT_EQ(root->AddChildNode(second), CDB_INVALID);
    EXPECT_EQ(second->GetParent(), nullptr);
    EXPECT_EQ(root->GetKids(), first);
    EXPECT_EQ(first->GetNextSibling(), nullptr);
    EXPECT_EQ(Id(second), "INFO.TXT;1");
    delete second;
}

TEST(ISO9660Nodes, NamesDatesAndRecordSizes) {
    FsPtr fs = MakeFs(1);
    auto* file = AddFile(fs.get(), fs->GetRootNode(), "data.bin", 5000);
    ASSERT_NE(file, nullptr);
    unsigned short name[64] = {};
    ASSERT_EQ(file->GetNodeName(name), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name)), u"DATA.BIN");
    EXPECT_EQ(file->GetNodeName(nullptr), CDB_INVALID);
    char plain[64];
    EXPECT_EQ(file->CopyIdentifier(plain), 8u);
    EXPECT_STREQ(plain, "DATA.BIN");
    EXPECT_EQ(file->GetDataLength(), 5000u);
    // 5000 bytes fill two blocks of 2048 and part of a third, so the size rounds up to 3.
    EXPECT_EQ(file->GetFileSizeInLBs(), 3u);

    _CDB_ISO9660_DIRECTORY_ENTRY record;
    ASSERT_EQ(file->GetDirectoryRecord(&record), 0);
    EXPECT_EQ(record.length, 44);  // 33 + 10 + pad
    EXPECT_EQ(record.identifierLength, 10);
    EXPECT_EQ(LE32(record.dataLengthLE), 5000u);
    EXPECT_EQ(BE32(record.dataLengthBE), 5000u);
    EXPECT_EQ(record.flags, 0);
    // The sequence number is a 16-bit field held in both byte orders, so the value 1 stands in the
    // first byte of one copy and in the second byte of the other.
    EXPECT_EQ(record.volumeSequenceLE[0], 1);
    EXPECT_EQ(record.volumeSequenceBE[1], 1);
    // The bytes are the seven fields of Date() in order: 0x7C is 124, then 6, 15, 12, 30, 45 and
    // offset 0. The count is given because the last byte is zero, where a string comparison would
    // stop.
    EXPECT_EQ(std::memcmp(&record.date, "\x7C\x06\x0F\x0C\x1E\x2D\x00", 7), 0);
    EXPECT_EQ(file->GetDirectoryRecord(nullptr), CDB_BAD_BUFFER);

    // A record has 33 fixed bytes and the identifier, rounded up to an even length. An identifier
    // of 10 gives 43 and so 44, while 11 gives 44 as it stands and 12 gives 45, padded to 46.
    for (const auto& [length, size] : std::vector<std::pair<unsigned int, unsigned int>>{
             {1, 34}, {10, 44}, {11, 44}, {12, 46}, {33, 66}}) {
        EXPECT_EQ(Ccdb_ISO9660TreeNode::RecordSizeFor(length), size) << length;
    }

    const _CDB_ISO9660_DATE_TIME date = Date();
    Ccdb_ISO9660TreeNode* hidden = nullptr;
    ASSERT_EQ(fs->CreateISO9660TreeNode(1, 1, nullptr, &date, "h", &hidden, 0, 0), 0);
    // The flag byte combines the bit for hidden, 1, with the bit for directory, 2. The node is not
    // linked to any parent, so the test deletes it itself.
    EXPECT_EQ(hidden->GetFileFlags(), 3);
    delete hidden;
    // A directory cannot carry data; a null result pointer is refused and
    // the reader is not leaked.
    Ccdb_ISO9660TreeNode* node = nullptr;
    EXPECT_EQ(
        fs->CreateISO9660TreeNode(1, 0, new Ccdb_ZeroFileReader(1, 0), &date, "d", &node, 0, 0),
        CDB_INVALID);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(
        fs->CreateISO9660TreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &date, "d", nullptr, 0, 0),
        CDB_BAD_BUFFER);
}

TEST(ISO9660Nodes, TwoAndFourGibibyteRules) {
    FsPtr fs = MakeFs(1);
    const _CDB_ISO9660_DATE_TIME date = Date();
    Ccdb_ISO9660TreeNode* node = nullptr;
    // 3 GiB: accepted with the warning.
    ASSERT_EQ(fs->CreateISO9660TreeNode(0, 0, new Ccdb_ZeroFileReader(0xC0000000u, 0), &date,
                                        "three.bin", &node, 0, 0),
              0);
    EXPECT_EQ(WarningCount(CDB_FILE_TOO_LARGE), 1u);
    // The length field is unsigned, so 3 GiB must not come back as a negative or shortened value.
    // In blocks that is 0xC0000000 / 2048 = 0x180000.
    EXPECT_EQ(node->GetDataLength(), 0xC0000000u);
    EXPECT_EQ(node->GetFileSizeInLBs(), 0x180000u);
    delete node;
    // Just under 2 GiB: no warning.
    g_warnings.clear();
    ASSERT_EQ(fs->CreateISO9660TreeNode(0, 0, new Ccdb_ZeroFileReader(0x7FFFFFFFu, 0), &date,
                                        "almost.bin", &node, 0, 0),
              0);
    EXPECT_EQ(WarningCount(CDB_FILE_TOO_LARGE), 0u);
    delete node;
    // 4 GiB: refused.
    EXPECT_EQ(fs->CreateISO9660TreeNode(0, 0, new Ccdb_ZeroFileReader(0, 1), &date, "four.bin",
                                        &node, 0, 0),
              CDB_FILE_TOO_LARGE);
    // Before the refused call node still held the address of the deleted "almost.bin" node.
    // Finding null here shows that a failing call resets the result pointer, so callers cannot
    // pick up a stale one.
    EXPECT_EQ(node, nullptr);
}

// Level 3: a file of 9 GiB takes three records of one identifier, the
// first two flagged as continued, their extents one behind the other.
TEST(ISO9660Nodes, Level3FilesTakeSeveralExtents) {
    FsPtr fs = MakeFs(1);
    // Has to come before the large file is created: without it a file of 4 GiB or more is refused
    // with CDB_FILE_TOO_LARGE, as TwoAndFourGibibyteRules shows.
    fs->PutAllowsExtents(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    const uint64_t size = 9ull << 30;
    Ccdb_ISO9660TreeNode* big = AddFile(fs.get(), root, "big.bin", size);
    Ccdb_ISO9660TreeNode* after = AddFile(fs.get(), root, "z.txt", 10);
    ASSERT_TRUE(big && after);
    EXPECT_EQ(big->GetFileBytes(), size);
    EXPECT_EQ(big->GetDirectoryRecordCount(), 3u);
    ASSERT_EQ(Build(fs.get()), 0);
    const std::vector<unsigned char> data = Block(fs.get(), root->GetFileLocation());
    std::vector<const unsigned char*> parts;
    // Several records carry the same identifier, so the scan collects every match in the order
    // they stand. The pointers refer into data, which has to stay alive and unchanged until the
    // checks are done.
    for (unsigned int p = 0; p < 2048 && data[p] != 0; p += data[p]) {
        if (data[p + 32] == 9 && std::memcmp(&data[p + 33], "BIG.BIN;1", 9) == 0) {
            parts.push_back(&data[p]);
        }
    }
    ASSERT_EQ(parts.size(), 3u);
    // The largest multiple of 2048 that a 32-bit length can hold, 2^32 - 2048. A full extent has
    // to end on a block boundary so that the next can begin right behind it, 2097151 blocks on.
    // Two of them leave 9663676416 - 8589930496 = 1073745920 bytes for the third record.
    const uint64_t extent = 0xFFFFF800u;
    for (size_t i = 0; i < 3; ++i) {
        // Bit 0x80 in the flag byte says that another record of the same file follows. It must be
        // clear in the last one, or a reader would take the next file's record as part of this
        // one.
        EXPECT_EQ(parts[i][25] & 0x80, i < 2 ? 0x80 : 0) << i;
        EXPECT_EQ(LE32(parts[i] + 2), big->GetFileLocation() + i * (extent / 2048)) << i;
        EXPECT_EQ(BE32(parts[i] + 6), LE32(parts[i] + 2));
        EXPECT_EQ(LE32(parts[i] + 10), i < 2 ? extent : size - 2 * extent) << i;
    }
    // The check does not depend on which file is placed first. The small file has to lie before
    // the large one or behind its full 4718592 blocks; a layout that used only the length in one
    // record would put it inside.
    EXPECT_TRUE(after->GetFileLocation() < big->GetFileLocation() ||
                after->GetFileLocation() >= big->GetFileLocation() + size / 2048);
}

// ---------------------------------------------------------------- labels

TEST(ISO9660Labels, LimitsDefaultsAndThePrimaryDescriptor) {
    FsPtr fs = MakeFs(1);
    ASSERT_EQ(Build(fs.get()), 0);
    std::vector<unsigned char> pvd = Block(fs.get(), 16);
    // Offsets in the primary descriptor: the volume identifier at 40 is padded with spaces to 32
    // bytes, the application identifier starts at 574, and the dates stand at 813, 830, 847 and
    // 864 with 17 bytes each. The last byte of a date is its offset from GMT in quarter hours, so
    // 12 means three hours ahead. Sixteen "0" digits mean that no date is given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pvd[40]), 32), "NEW" + std::string(29, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pvd[574]), 7), "VID UVU");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pvd[813]), 16), "2003020104050000");
    EXPECT_EQ(pvd[829], 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pvd[847]), 16), std::string(16, '0'));
    EXPECT_EQ(pvd[881], 1);

    fs->PutVolumeIdentifier(std::string(40, 'V').c_str());
    // Forty letters are cut to the field's 32 and reported once. The null argument below leaves
    // the stored value alone and adds no text of its own.
    EXPECT_EQ(std::string(fs->GetVolumeIdentifier()), std::string(32, 'V'));
    EXPECT_EQ(WarningCount(CDB_NAME_TOO_LONG), 1u);
    fs->PutVolumeIdentifier(nullptr);  // changes nothing
    EXPECT_EQ(std::string(fs->GetVolumeIdentifier()), std::string(32, 'V'));

    g_warnings.clear();
    const std::string long200(200, 'x');
    fs->PutISO9660Labels("SYS", long200.c_str(), "PUB", nullptr, long200.c_str(), "ABS", "BIB");
    EXPECT_EQ(WarningCount(CDB_NAME_TOO_LONG), 2u);
    // The buffers leave room for the longest label and its terminator: 140 for the fields of 128
    // and 40 for the fields of 37 and fewer.
    char system[40], volumeSet[140], publisher[140], preparer[140], copyright[40], abstract[40],
        biblio[40];
    fs->GetISO9660Labels(system, volumeSet, publisher, preparer, copyright, abstract, biblio);
    EXPECT_STREQ(system, "SYS");
    EXPECT_EQ(std::strlen(volumeSet), 128u);
    EXPECT_STREQ(preparer, "");
    EXPECT_EQ(std::strlen(copyright), 37u);
    EXPECT_STREQ(biblio, "BIB");
}

TEST(ISO9660Labels, VolumeDatesAndWhatSuppliedEachBlock) {
    FsPtr fs = MakeFs(1);
    AddFile(fs.get(), fs->GetRootNode(), "a.bin", 10);
    _CDB_ISO9660_DIGIT_DATE_TIME created = {
        {'2', '0', '2', '6', '1', '2', '3', '1', '2', '3', '5', '9', '5', '8', '9', '9'}, -20};
    _CDB_ISO9660_DIGIT_DATE_TIME modified = created;
    // Turns 2026 into 2027, so the two dates differ in one digit and a mix-up of the creation and
    // modification fields would show.
    modified.digits[3] = '7';
    fs->PutVolumeCreationDataTime(&created);
    fs->PutVolumeModificationDataTime(&modified);
    _CDB_ISO9660_DIGIT_DATE_TIME back = {};
    fs->GetVolumeModificationDataTime(&back);
    // The 17 bytes are the sixteen digits and the signed offset, which is how the date also stands
    // in the descriptor. An offset of -20 quarter hours is five hours behind GMT, and it is read
    // back through int8_t below because the block holds unsigned bytes.
    EXPECT_EQ(std::memcmp(&back, &modified, 17), 0);
    ASSERT_EQ(Build(fs.get()), 0);
    std::vector<unsigned char> pvd = Block(fs.get(), 16);
    EXPECT_EQ(std::memcmp(&pvd[813], &created, 17), 0);
    EXPECT_EQ(std::memcmp(&pvd[830], &modified, 17), 0);
    EXPECT_EQ(static_cast<int8_t>(pvd[829]), -20);

    // With one small file and no folders the layout is 0 to 15 for the system area, 16 and 17 for
    // the descriptors, 18 for the root directory, 19 and 20 for the two path tables and 21 for the
    // file. Each entry names the first block of a section, so the text shows which section
    // answered.
    const std::pair<unsigned int, const char*> sources[] = {
        {0, "ZERO DATA SECTION"},   {16, "ISO9660 Descriptors"}, {18, "ISO9660 Directories"},
        {19, "ISO9660 Path Table"}, {21, "Virtual file"},
    };
    for (const auto& [block, text] : sources) {
        _CDB_FILESYSTEM_CURRENT_DATA_INFO info = {};
        std::vector<unsigned char> data(2048);
        ASSERT_EQ(fs->GetData(block, data.data(), &info), 0) << block;
        EXPECT_EQ(info.kind, 0);
        EXPECT_STREQ(info.text, text) << block;
    }
}

// ---------------------------------------------------------------- placement

TEST(ISO9660Layout, SectionsFromBlockZeroAndFromBlock1000) {
    for (unsigned int first : {0u, 1000u}) {
        FsPtr fs = MakeFs(1);
        fs->PutFirstLBA(first);
        ASSERT_EQ(Build(fs.get()), 0);
        // The sizes behind these offsets are 16 blocks of system area, 2 of descriptors, 1 for the
        // root directory, 2 for the path tables and none for files, together 21. The file section
        // is empty but still has a starting place.
        const unsigned int starts[] = {0, 16, 18, 19, 21};
        ASSERT_EQ(fs->GetSectionCount(), 5u);
        for (unsigned int i = 0; i < 5; ++i) {
            EXPECT_EQ(fs->GetSection(i)->GetFirstLBA(), first + starts[i]) << i;
        }
        EXPECT_EQ(fs->GetSizeInLBs(), 21u);
        // The volume space size counts from block 0 of the medium, while GetSizeInLBs counts only
        // the blocks this file system supplies. With a first block of 1000 they are 1021 and 21.
        EXPECT_EQ(fs->GetVolumeSpaceSize(), first + 21);
        std::vector<unsigned char> pvd = Block(fs.get(), first + 16);
        EXPECT_EQ(LE32(&pvd[80]), first + 21);
        EXPECT_EQ(LE32(&pvd[140]), first + 19);  // L table
        EXPECT_EQ(BE32(&pvd[148]), first + 20);  // M table
        // From here the fields that point into the image are checked: path table size at 132, the
        // two table locations at 140 and 148, and the root's directory record at 156 with its
        // extent two bytes in and its length ten bytes in. The locations are absolute and so move
        // with the first block; the sizes do not.
        EXPECT_EQ(LE32(&pvd[132]), 10u);         // the root's record alone
        EXPECT_EQ(pvd[156], 34);                 // root record
        EXPECT_EQ(LE32(&pvd[158]), first + 18);
        EXPECT_EQ(LE32(&pvd[166]), 2048u);
        EXPECT_EQ(pvd[156 + 33], 0);
        std::vector<unsigned char> terminator = Block(fs.get(), first + 17);
        EXPECT_EQ(terminator[0], 255);
        EXPECT_EQ(std::memcmp(&terminator[1], "CD001\x01", 6), 0);
        std::vector<unsigned char> data(2048);
        // The valid range is half open. The block just behind the last is refused, and for a later
        // start so is a block in front of the first.
        EXPECT_EQ(fs->GetData(first + 21, data.data(), nullptr), CDB_INVALID);
        if (first != 0) {
            EXPECT_EQ(fs->GetData(0, data.data(), nullptr), CDB_INVALID);
        }
    }
}

// A path table stores a parent's number in 16 bits, so 65535 is the highest number a directory can
// have.
TEST(ISO9660Layout, TreesOfMoreThan65535DirectoriesAreRefusedBeforeLayout) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    std::vector<Ccdb_ISO9660TreeNode*> last;
    // 1 + 256 + 256 x 255 = 65537 directories.
    for (unsigned int i = 0; i < 256; ++i) {
        auto* dir = Add(fs.get(), root, "D" + std::to_string(i), 1);
        ASSERT_NE(dir, nullptr);
        for (unsigned int j = 0; j < 255; ++j) {
            last.push_back(Add(fs.get(), dir, "S" + std::to_string(j), 1));
        }
    }
    EXPECT_EQ(Ccdb_PathTableDataSection::CountDirectories(root, 70000), 65537u);
    EXPECT_EQ(fs->Precalculate(), CDB_INVALID);
    // The system area has its size from the start; nothing else was placed.
    for (unsigned int i = 1; i < fs->GetSectionCount(); ++i) {
        EXPECT_EQ(fs->GetSection(i)->GetFirstLBA(), 0u) << "section " << i << " was laid out";
        EXPECT_EQ(fs->GetSection(i)->GetSizeInLBs(), 0u) << "section " << i << " was laid out";
    }
    // The path table section refuses such a tree on its own as well.
    Ccdb_PathTableDataSection table(fs.get(), fs->GetISO9660RootNode());
    EXPECT_EQ(table.Precalculate(), CDB_INVALID);

    // Taking out two leaf directories brings the count from 65537 to 65535, exactly the limit, and
    // the same file system must then accept the tree. Leaves are taken so that no other directory
    // goes with them.
    for (int k = 0; k < 2; ++k) {
        Ccdb_ISO9660TreeNode* node = last.back();
        last.pop_back();
        ASSERT_EQ(node->GetParent()->RemoveChildNode(node), 0);
        delete node;
    }
    ASSERT_EQ(fs->Precalculate(), 0);
    auto* paths = fs->GetPathTableSection();
    // The root's 10 bytes, D0..D255 and S0..S254 of 2 to 4 characters.
    EXPECT_GT(paths->GetPathTableSizeInUCHARs(), 65535u * 10);
}

// ---------------------------------------------------------------- path tables

struct PathRecord {
    unsigned int length;
    uint32_t location;
    unsigned int parent;
    std::string identifier;
};

std::vector<PathRecord> PathTable(Ccdb_ISO9660FileSystem* fs, bool m) {
    std::vector<PathRecord> out;
    Ccdb_PathTableDataSection* section = fs->GetPathTableSection();
    const unsigned int blocks = section->GetPathTableSizeInLBs();
    std::vector<unsigned char> table;
    for (unsigned int b = 0; b < blocks; ++b) {
        // The section holds the table with little-endian numbers first and the big-endian one
        // right behind it, each taking the same number of whole blocks, so m skips one table's
        // worth.
        std::vector<unsigned char> data = Block(fs, section->GetFirstLBA() + (m ? blocks : 0) + b);
        // The blocks are joined before decoding because a path table is one run of bytes: unlike
        // directory records, its records may continue from one block into the next.
        table.insert(table.end(), data.begin(), data.end());
    }
    unsigned int p = 0;
    // The limit is the table's size in bytes, since the rest of the last block is padding that
    // would decode as bogus records. The check after the loop makes sure the records end exactly
    // there; a wrong record size anywhere would overshoot or stop elsewhere.
    while (p < section->GetPathTableSizeInUCHARs()) {
        PathRecord r;
        r.length = table[p];
        r.location = m ? BE32(&table[p + 2]) : LE32(&table[p + 2]);
        r.parent = m ? (table[p + 6] << 8 | table[p + 7]) : (table[p + 6] | table[p + 7] << 8);
        r.identifier.assign(reinterpret_cast<char*>(&table[p + 8]), r.length);
        if (r.length % 2 == 1) {
            EXPECT_EQ(table[p + 8 + r.length], 0) << "pad after " << r.identifier;
        }
        out.push_back(r);
        p += Ccdb_PathTableDataSection::RecordSizeFor(r.length);
    }
    EXPECT_EQ(p, section->GetPathTableSizeInUCHARs());
    return out;
}

TEST(ISO9660PathTables, RootOnlyIsTenBytes) {
    FsPtr fs = MakeFs(1);
    ASSERT_EQ(Build(fs.get()), 0);
    Ccdb_PathTableDataSection* section = fs->GetPathTableSection();
    // The root's identifier is a single zero byte, so its record is 8 + 1 and a pad byte. The
    // section still takes two blocks, one for each byte order, and the root names itself as its
    // parent with number 1.
    EXPECT_EQ(section->GetPathTableSizeInUCHARs(), 10u);
    EXPECT_EQ(section->GetPathTableSizeInLBs(), 1u);
    EXPECT_EQ(section->GetSizeInLBs(), 2u);
    for (bool m : {false, true}) {
        const std::vector<PathRecord> records = PathTable(fs.get(), m);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].length, 1u);
        EXPECT_EQ(records[0].location, 18u);
        EXPECT_EQ(records[0].parent, 1u);
        EXPECT_EQ(records[0].identifier, std::string(1, '\0'));
    }
}

TEST(ISO9660PathTables, NumberedByLevelParentAndIdentifier) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    // The folders are added out of order on purpose, so the numbers cannot simply follow the order
    // of creation or the child list.
    auto* b = Add(fs.get(), root, "B", 1);
    auto* a = Add(fs.get(), root, "A", 1);
    auto* c = Add(fs.get(), root, "CC", 1);
    auto* underB2 = Add(fs.get(), b, "ZZZ", 1);
    auto* underB1 = Add(fs.get(), b, "Y", 1);
    auto* underA = Add(fs.get(), a, "QQ", 1);
    AddFile(fs.get(), b, "f.txt", 1);
    ASSERT_TRUE(b && a && c && underB1 && underB2 && underA);
    ASSERT_EQ(Build(fs.get()), 0);
    // Numbers run level by level, inside a level by the parent's number and then by identifier. QQ
    // comes before Y because its parent A is 2 and B is 3; Y comes before ZZZ because both are
    // below B and only the names decide. The file under B gets no number and no record.
    EXPECT_EQ(a->GetDirectoryNumber(), 2);
    EXPECT_EQ(b->GetDirectoryNumber(), 3);
    EXPECT_EQ(c->GetDirectoryNumber(), 4);
    EXPECT_EQ(underA->GetDirectoryNumber(), 5);
    EXPECT_EQ(underB1->GetDirectoryNumber(), 6);
    EXPECT_EQ(underB2->GetDirectoryNumber(), 7);
    for (bool m : {false, true}) {
        const std::vector<PathRecord> records = PathTable(fs.get(), m);
        ASSERT_EQ(records.size(), 7u);
        const char* ids[] = {"", "A", "B", "CC", "QQ", "Y", "ZZZ"};
        const unsigned int parents[] = {1, 1, 1, 1, 2, 3, 3};
        Ccdb_CommonTreeNode* nodes[] = {
            fs->GetISO9660RootNode(), a, b, c, underA, underB1, underB2};
        // Starts at 1 because the root's identifier is a zero byte, which the empty string in
        // ids[0] does not represent. The root's own record is checked in RootOnlyIsTenBytes.
        for (unsigned int i = 1; i < 7; ++i) {
            EXPECT_EQ(records[i].identifier, ids[i]) << (m ? "M " : "L ") << i;
            EXPECT_EQ(records[i].parent, parents[i]) << ids[i];
            EXPECT_EQ(records[i].location, nodes[i]->GetFileLocation()) << ids[i];
        }
    }
}

TEST(ISO9660PathTables, ATableOfExactlyOneBlock) {
    for (const bool over : {false, true}) {
        FsPtr fs = MakeFs(1);
        Ccdb_BaseTreeNode* root = fs->GetRootNode();
        // 10 (root) + 169 x 12 + 10 = 2048 bytes; one more record is past.
        for (unsigned int i = 0; i < 169; ++i) {
            char name[8];
            // Gives D00 to D99 and then E00 to E68, three characters each, so that each record
            // takes 8 + 3 + 1 = 12 bytes. The one-letter folder added afterwards takes 10 and
            // closes the block exactly.
            std::snprintf(name, sizeof name, "%c%02u", 'D' + i / 100, i % 100);
            ASSERT_NE(Add(fs.get(), root, name, 1), nullptr);
        }
        ASSERT_NE(Add(fs.get(), root, "Z", 1), nullptr);
        if (over) {
            ASSERT_NE(Add(fs.get(), root, "Y", 1), nullptr);
        }
        ASSERT_EQ(Build(fs.get()), 0);
        Ccdb_PathTableDataSection* section = fs->GetPathTableSection();
        // At 2048 bytes the table must not claim a second block, and at 2058 it must. The record
        // counts below include the root: 1 + 169 + 1, and one more with Y.
        EXPECT_EQ(section->GetPathTableSizeInUCHARs(), over ? 2058u : 2048u);
        EXPECT_EQ(section->GetPathTableSizeInLBs(), over ? 2u : 1u);
        EXPECT_EQ(PathTable(fs.get(), true).size(), over ? 172u : 171u);
    }
}

// ---------------------------------------------------------------- records

TEST(ISO9660Directories, RecordsFollowIdentifierOrder) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    AddFile(fs.get(), root, "A", 1);
    AddFile(fs.get(), root, "B", 1);
    Add(fs.get(), root, "AB", 1);
    AddFile(fs.get(), root, "A.Z", 1);
    ASSERT_EQ(Build(fs.get()), 0);
    const auto records = Records(fs.get(), fs->GetISO9660RootNode());
    std::vector<std::string> ids;
    for (const auto& r : records) {
        ids.push_back(r.first);
    }
    // The version does not take part in the ordering: compared as plain bytes, "A.Z;1" would come
    // before "A;1" because "." sorts below ";". The name before the dot decides first, so both
    // files named A precede AB. The directory stands among the files and not in a group of its
    // own.
    const std::vector<std::string> expected = {
        std::string(1, '\0'), "\x01", "A;1", "A.Z;1", "AB", "B;1"};
    EXPECT_EQ(ids, expected);
}

TEST(ISO9660Directories, PlacementAndBlockEnds) {
    {
        // An empty root takes one block.
        FsPtr fs = MakeFs(1);
        ASSERT_EQ(Build(fs.get()), 0);
        EXPECT_EQ(fs->GetISO9660RootNode()->GetDataLength(), 2048u);
        EXPECT_EQ(fs->GetDirectoriesSection()->GetSizeInLBs(), 1u);
    }
    for (const unsigned int count : {44u, 45u}) {
        // "." and ".." take 68 bytes and each F000.BIN;1 44: 45 of them
        // reach the block's end exactly.
        FsPtr fs = MakeFs(1);
        Ccdb_BaseTreeNode* root = fs->GetRootNode();
        for (unsigned int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%03u.BIN", i);
            ASSERT_NE(AddFile(fs.get(), root, name, 1), nullptr);
        }
        ASSERT_EQ(Build(fs.get()), 0);
        Ccdb_CommonTreeNode* top = fs->GetISO9660RootNode();
        // Records skips the empty end of the first block, so with 45 files the count holds only if
        // the last record has moved whole into the second block.
        EXPECT_EQ(Records(fs.get(), top).size(), count + 2);
        // A record never ends on a block end: the 45th moves on.
        EXPECT_EQ(top->GetDataLength(), count == 45 ? 4096u : 2048u);
        if (count == 45) {
            std::vector<unsigned char> second = Block(fs.get(), top->GetFileLocation() + 1);
            EXPECT_EQ(second[0], 44);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(&second[33]), 10), "F044.BIN;1");
            // The root's length in the primary descriptor has to grow with the directory, or a
            // reader would stop after the first block. The temporary returned by Block lives until
            // the end of this full expression, which is long enough for LE32 to read from it.
            EXPECT_EQ(LE32(&Block(fs.get(), 16)[166]), 4096u);
        }
    }
}

TEST(ISO9660Directories, DirectoriesDepthFirstInChildListOrder) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    auto* x = Add(fs.get(), root, "X", 1);
    auto* y = Add(fs.get(), root, "Y", 1);
    auto* y1 = Add(fs.get(), y, "Y1", 1);
    auto* y2 = Add(fs.get(), y, "Y2", 1);
    ASSERT_EQ(Build(fs.get()), 0);
    // New children go to the front of the list, so Y is visited before X and Y2 before Y1. Depth
    // first, this gives root, Y, Y2, Y1, X, one block each. It differs from the path table order,
    // which numbers level by level.
    const unsigned int first = fs->GetDirectoriesSection()->GetFirstLBA();
    EXPECT_EQ(fs->GetISO9660RootNode()->GetFileLocation(), first);
    EXPECT_EQ(y->GetFileLocation(), first + 1);
    EXPECT_EQ(y2->GetFileLocation(), first + 2);
    EXPECT_EQ(y1->GetFileLocation(), first + 3);
    EXPECT_EQ(x->GetFileLocation(), first + 4);
    // Each directory's "." names itself and ".." its parent.
    std::vector<unsigned char> block = Block(fs.get(), y1->GetFileLocation());
    EXPECT_EQ(LE32(&block[2]), y1->GetFileLocation());
    // The "." record is 34 bytes long, 33 and its one-byte identifier, so ".." starts at offset
    // 34.
    EXPECT_EQ(LE32(&block[34 + 2]), y->GetFileLocation());
    EXPECT_EQ(block[34], 34);
}

TEST(ISO9660Directories, NodeDirEntryOffsetFindsRootRecordsOnly) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    auto* file = AddFile(fs.get(), root, "a.txt", 100);
    auto* dir = Add(fs.get(), root, "sub", 1);
    auto* deep = AddFile(fs.get(), dir, "deep.txt", 100);
    // Sixty more records push the root past one block. Sorted, SUB comes behind the fillers, which
    // alone need more than 2048 bytes, so its record lies in the second block; A.TXT;1 comes first
    // and lies in the first.
    for (unsigned int i = 0; i < 60; ++i) {
        AddFile(fs.get(), root, "filler" + std::to_string(i) + ".bin", 1);
    }
    ASSERT_EQ(Build(fs.get()), 0);
    for (Ccdb_ISO9660TreeNode* node : {file, dir}) {
        unsigned int block = 0, offset = 0;
        ASSERT_EQ(node->GetNodeDirEntryOffset(&block, &offset), 0) << Id(node);
        EXPECT_EQ(block, fs->GetDirectoriesSection()->GetFirstLBA());
        // The block returned is the first of the root directory and the offset counts from there,
        // so it can be 2048 or more. It has to be divided into further blocks and a position
        // within the block before use.
        std::vector<unsigned char> data = Block(fs.get(), block + offset / 2048);
        const unsigned char* record = &data[offset % 2048];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 33), record[32]), Id(node));
        EXPECT_EQ(LE32(record + 2), node->GetFileLocation());
    }
    unsigned int block = 0, offset = 0;
    // The file exists, but its record is in SUB's directory. Only the root's records are searched,
    // so it is refused in the same way as a name that is not there.
    EXPECT_EQ(deep->GetNodeDirEntryOffset(&block, &offset), CDB_INVALID);
    EXPECT_EQ(fs->GetNodeDirEntryOffset("NONE.TXT;1", 10, &block, &offset), CDB_INVALID);
}

// A node with system use of a chosen size in its record and a continuation
// area of a chosen size, as Rock Ridge nodes have.
class SystemUseNode : public Ccdb_ISO9660TreeNode {
public:
    SystemUseNode(Ccdb_BaseFileSystem* owner, const char* identifier, unsigned int systemUse,
                  unsigned int area, unsigned char mark, int isDirectory = 0)
        : Ccdb_ISO9660TreeNode(owner, isDirectory, 0,
                               isDirectory ? nullptr : new Ccdb_ZeroFileReader(1, 0), &kDate,
                               identifier, 0, 0),
          m_systemUse(systemUse),
          m_area(area),
          m_mark(mark) {}
    // Lets the base class write the plain record and appends the system use behind it, raising the
    // length to match. For "A.;1" the base gives 33 + 4 + 1 = 38 bytes, and 28 more make 66. The
    // length is a single byte, so an addition that would pass 255 is left out and the plain record
    // stands.
    int GetDirectoryRecord(_CDB_ISO9660_DIRECTORY_ENTRY* record) override {
        const int status = Ccdb_ISO9660TreeNode::GetDirectoryRecord(record);
        if (status == 0 && record->length + m_systemUse <= 255) {
            auto* p = reinterpret_cast<unsigned char*>(record);
            std::memset(p + record->length, m_mark, m_systemUse);
            // The area's place as the record would name it.
            if (m_systemUse >= 8) {
                std::memcpy(p + record->length, &block, 4);
                std::memcpy(p + record->length + 4, &offset, 4);
            }
            record->length = static_cast<uint8_t>(record->length + m_systemUse);
        }
        return status;
    }
    // Has to agree with what GetDirectoryRecord produces, because this size is used to lay out the
    // directory before any record is written.
    unsigned int GetDirectoryRecordSize() override {
        return Ccdb_ISO9660TreeNode::GetDirectoryRecordSize() + m_systemUse;
    }
    unsigned int GetContinuationAreaSize() override { return m_area; }
    // Keeps the place in public members so that the tests can compare it with the written blocks.
    // Until the first call both values are zero.
    void PutContinuationAreaLocation(unsigned int b, unsigned int o) override {
        block = b;
        offset = o;
        ++placed;
    }
    // Writes exactly m_area bytes, the size reported earlier, since another node's area may begin
    // right behind it in the same block.
    void GetContinuationArea(unsigned char* buffer) override {
        std::memset(buffer, m_mark, m_area);
    }

    static constexpr _CDB_ISO9660_DATE_TIME kDate = {124, 1, 1, 0, 0, 0, 0};
    unsigned int block = 0;
    unsigned int offset = 0;
    int placed = 0;

private:
    unsigned int m_systemUse;
    unsigned int m_area;
    unsigned char m_mark;
};

TEST(ISO9660Directories, ContinuationAreasFollowTheDirectoriesAndNeverCrossABlock) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    auto* a = new SystemUseNode(fs.get(), "A.;1", 28, 1500, 0xA1);
    auto* b = new SystemUseNode(fs.get(), "B.;1", 28, 1500, 0xB2);
    auto* c = new SystemUseNode(fs.get(), "C.;1", 28, 40, 0xC3);
    ASSERT_EQ(root->AddChildNode(a), 0);
    ASSERT_EQ(root->AddChildNode(b), 0);
    ASSERT_EQ(root->AddChildNode(c), 0);
    ASSERT_EQ(Build(fs.get()), 0);
    Ccdb_DirectoriesDataSection* dirs = fs->GetDirectoriesSection();
    EXPECT_EQ(dirs->GetSizeInLBs(), 3u);  // root, then two blocks of areas
    // Placed in child-list order: C, B, A.
    EXPECT_EQ(c->block, dirs->GetFirstLBA() + 1);
    EXPECT_EQ(c->offset, 0u);
    EXPECT_EQ(b->block, dirs->GetFirstLBA() + 1);
    EXPECT_EQ(b->offset, 40u);
    EXPECT_EQ(a->block, dirs->GetFirstLBA() + 2);
    EXPECT_EQ(a->offset, 0u);
    for (SystemUseNode* node : {a, b, c}) {
        std::vector<unsigned char> data = Block(fs.get(), node->block);
        const unsigned char mark = node == a ? 0xA1 : node == b ? 0xB2 : 0xC3;
        const unsigned int size = node == c ? 40 : 1500;
        EXPECT_EQ(std::count(data.begin() + node->offset, data.begin() + node->offset + size, mark),
                  static_cast<long>(size));
    }
    // The records name the places given before they were written.
    const auto records = Records(fs.get(), fs->GetISO9660RootNode());
    ASSERT_EQ(records.size(), 5u);
    std::vector<unsigned char> rootBlock = Block(fs.get(), dirs->GetFirstLBA());
    // Skips "." and "..", 34 bytes each. The records stand sorted as A, B, C although the areas
    // were placed in the opposite order, so each record has to carry its own node's place and not
    // the one at its position.
    unsigned int p = 34 + 34;
    for (SystemUseNode* node : {a, b, c}) {
        unsigned int block = 0, offset = 0;
        // The system use starts after the 38-byte record of X.;1.
        std::memcpy(&block, &rootBlock[p + 38], 4);
        std::memcpy(&offset, &rootBlock[p + 42], 4);
        EXPECT_EQ(block, node->block);
        EXPECT_EQ(offset, node->offset);
        p += rootBlock[p];
    }

    // An area of 3000 bytes fits no block, and since an area may not be split, placement has to
    // fail. The node was linked successfully, so it belongs to the tree and is not deleted here.
    auto* big = new SystemUseNode(fs.get(), "D.;1", 28, 3000, 0xD4);
    ASSERT_EQ(root->AddChildNode(big), 0);
    EXPECT_EQ(fs->Precalculate(), CDB_INVALID);
}

TEST(ISO9660Directories, DotCarriesTheSystemUseOfItsDirectoryAndDotDotNone) {
    FsPtr fs = MakeFs(1);
    auto* dir = new SystemUseNode(fs.get(), "LONGNAME", 20, 0, 0x5A, 1);
    ASSERT_EQ(fs->GetRootNode()->AddChildNode(dir), 0);
    ASSERT_EQ(Build(fs.get()), 0);
    std::vector<unsigned char> block = Block(fs.get(), dir->GetFileLocation());
    // ".": 33 bytes, the identifier 0x00, then the 20 bytes of system use;
    // the rest of LONGNAME is not carried over.
    EXPECT_EQ(block[0], 54);
    EXPECT_EQ(block[32], 1);
    EXPECT_EQ(block[33], 0);
    // The eight bytes at the start of the 20 hold the area's block and offset, which leaves 12
    // bytes of mark. Finding them at this position shows that the system use moved up to follow
    // the one-byte identifier.
    EXPECT_EQ(std::count(block.begin() + 34 + 8, block.begin() + 54, 0x5A), 12);
    EXPECT_EQ(block[54], 34);
    EXPECT_EQ(block[54 + 33], 1);
    EXPECT_EQ(LE32(&block[54 + 2]), fs->GetISO9660RootNode()->GetFileLocation());
    EXPECT_EQ(block[88], 0);  // nothing else in the directory
    // In the root the child's record keeps its identifier and system use.
    const auto records = Records(fs.get(), fs->GetISO9660RootNode());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].first, "LONGNAME");
    // 33 fixed bytes, 8 of identifier, 1 of padding and 20 of system use, 62 in all. The "."
    // record of the same directory is 8 bytes shorter because its identifier is one byte and needs
    // no padding.
    EXPECT_EQ(records[2].second, 33u + 8 + 1 + 20);
}

TEST(ISO9660Directories, ContinuationAreasOfNestedNodesAreAllWritten) {
    FsPtr fs = MakeFs(1);
    auto* dir = new SystemUseNode(fs.get(), "D", 28, 700, 0xD1, 1);
    ASSERT_EQ(fs->GetRootNode()->AddChildNode(dir), 0);
    auto* inner = new SystemUseNode(fs.get(), "I.;1", 28, 900, 0xE2);
    ASSERT_EQ(dir->AddChildNode(inner), 0);
    // Added last, so it stands ahead of D in the root's list and its area is placed first. D's
    // child follows D: 600 + 700 = 1300, and 900 more would pass 2048, so the inner file's area
    // opens the next block.
    auto* after = new SystemUseNode(fs.get(), "A.;1", 28, 600, 0xF3);
    ASSERT_EQ(fs->GetRootNode()->AddChildNode(after), 0);
    ASSERT_EQ(Build(fs.get()), 0);
    Ccdb_DirectoriesDataSection* dirs = fs->GetDirectoriesSection();
    // Root and D, then areas: A (600), D (700) and I (900, to the next block).
    EXPECT_EQ(dirs->GetSizeInLBs(), 4u);
    EXPECT_EQ(after->offset, 0u);
    EXPECT_EQ(dir->offset, 600u);
    EXPECT_EQ(inner->block, after->block + 1);
    EXPECT_EQ(inner->offset, 0u);
    for (SystemUseNode* node : {dir, inner, after}) {
        std::vector<unsigned char> data = Block(fs.get(), node->block);
        const unsigned char mark = node == dir ? 0xD1 : node == inner ? 0xE2 : 0xF3;
        const long size = node == dir ? 700 : node == inner ? 900 : 600;
        EXPECT_EQ(std::count(data.begin() + node->offset, data.begin() + node->offset + size, mark),
                  size);
    }
    // A second build places and writes them the same way.
    ASSERT_EQ(Build(fs.get()), 0);
    EXPECT_EQ(inner->block, after->block + 1);
}

TEST(ISO9660Directories, ARecordOver255BytesIsRefused) {
    FsPtr fs = MakeFs(1);
    // The plain record of "A.;1" is 38 bytes, and 230 more make 268, beyond what the one-byte
    // length can express. The size has to be caught during placement, since GetDirectoryRecord
    // would quietly leave the system use out.
    auto* node = new SystemUseNode(fs.get(), "A.;1", 230, 0, 0x11);
    ASSERT_EQ(fs->GetRootNode()->AddChildNode(node), 0);
    EXPECT_EQ(fs->Precalculate(), CDB_INVALID);
}

TEST(ISO9660Directories, DVDModeRecordsCarrySixMoreBytes) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    AddFile(fs.get(), root, "a.txt", 1);
    // A section made by the test over the file system's tree, separate from the one the file
    // system owns. That is why it needs its own first block, placement and preparation here, in
    // the same order the file system uses.
    Ccdb_DirectoriesDataSection dvd(fs.get(), fs->GetISO9660RootNode(),
                                    Ccdb_DirectoriesDataSection::kModeDVD);
    dvd.PutFirstLBA(0);
    ASSERT_EQ(dvd.Precalculate(), 0);
    ASSERT_EQ(dvd.Prepare(), 0);
    std::vector<unsigned char> data(2048);
    ASSERT_EQ(dvd.GetData(0, data.data(), nullptr), 0);
    // "." and ".." take 34 + 6 = 40 bytes each, so the first file's record starts at 80.
    EXPECT_EQ(data[0], 40);
    EXPECT_EQ(data[40], 40);
    EXPECT_EQ(data[80], 34 + 6 + 6);  // A.TXT;1: 33 + 7 + 6
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[80 + 33]), data[80 + 32]), "A.TXT;1");
    // DVD mode keeps the dates of "." and "..".
    EXPECT_EQ(data[18], 124);
}

// ---------------------------------------------------------------- file data

// Serves blocks marked with its number and the block, and counts reads.
class CountingReader : public Ccdb_ContentReader {
public:
    CountingReader(unsigned int blocks, unsigned char mark, std::vector<std::string>* log)
        : m_blocks(blocks), m_mark(mark), m_log(log) {}
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) override {
        // A block past the end is refused without a log entry, so a section that asked for one
        // would surface as an error and not as an extra read.
        if (block >= m_blocks) {
            return CDB_INVALID;
        }
        auto* p = static_cast<unsigned char*>(buffer);
        std::memset(p, m_mark, 2048);
        p[0] = static_cast<unsigned char>(block);
        m_log->push_back(std::string(1, static_cast<char>(m_mark)) + std::to_string(block));
        return 0;
    }
    unsigned int GetSizeInUCHARs(unsigned int* high) override {
        if (high != nullptr) {
            *high = 0;
        }
        return m_blocks * 2048;
    }
    unsigned int GetSizeInLBs() override { return m_blocks; }

private:
    unsigned int m_blocks;
    unsigned char m_mark;
    std::vector<std::string>* m_log;
};

TEST(ISO9660Files, PlacementAndSequentialReading) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    std::vector<std::string> log;
    // Added last first: the list reads 3, 0 and 2 blocks.
    auto* two = Add(fs.get(), root, "two", 0, new CountingReader(2, 'c', &log));
    auto* zero = Add(fs.get(), root, "zero", 0, new CountingReader(0, 'b', &log));
    auto* three = Add(fs.get(), root, "three", 0, new CountingReader(3, 'a', &log));
    ASSERT_TRUE(two && zero && three);
    Ccdb_FilesDataSection files(fs.get(), root);
    files.PutFirstLBA(100);
    ASSERT_EQ(files.Precalculate(), 0);
    EXPECT_EQ(three->GetFileLocation(), 100u);
    // An empty file gets the next free place but uses no blocks, so the file behind it has the
    // same location. Looking up block 103 must therefore pass over it and find "two".
    EXPECT_EQ(zero->GetFileLocation(), 103u);
    EXPECT_EQ(two->GetFileLocation(), 103u);
    EXPECT_EQ(files.GetSizeInLBs(), 5u);

    std::vector<unsigned char> data(2048);
    for (unsigned int b = 100; b < 105; ++b) {
        ASSERT_EQ(files.GetData(b, data.data(), nullptr), 0);
    }
    EXPECT_EQ(files.ReadFromCache(104, data.data(), nullptr), 0);
    // The last read was in "two", and ReadFromCache serves only the file the section is at, so a
    // block of another file is refused. GetData with the same block then finds its file again from
    // the start of the list.
    EXPECT_EQ(files.ReadFromCache(100, data.data(), nullptr), CDB_WRONG_STATE);
    ASSERT_EQ(files.GetData(100, data.data(), nullptr), 0);  // back: from the head
    // The second "c1" comes from ReadFromCache, which asks the reader again. The refused call for
    // block 100 adds nothing, and the last "a0" is the step back with GetData. Block numbers are
    // counted from the start of each file, not from that of the section.
    const std::vector<std::string> expected = {"a0", "a1", "a2", "c0", "c1", "c1", "a0"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[1], 'a');
    EXPECT_EQ(files.GetData(105, data.data(), nullptr), CDB_INVALID);
    EXPECT_EQ(files.GetData(99, data.data(), nullptr), CDB_INVALID);
    EXPECT_EQ(files.GetData(101, nullptr, nullptr), CDB_BAD_BUFFER);

    Ccdb_FilesDataSection none(fs.get(), nullptr);
    EXPECT_EQ(none.GetInitStatus(), static_cast<unsigned int>(CDB_INVALID));
}

// A file whose second block cannot be read.
class FailingReader : public CountingReader {
public:
    explicit FailingReader(std::vector<std::string>* log) : CountingReader(3, 'f', log) {}
    int GetData(unsigned int block, void* buffer,
                _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override {
        // Fails before the base class is called, so the failed read is not logged and the buffer
        // is untouched. The code differs from CDB_SHORT_IO itself, which shows whether the
        // reader's own answer is passed on unchanged.
        return block == 1 ? CDB_SHORT_IO + 1 : CountingReader::GetData(block, buffer, info);
    }
};

TEST(ISO9660Files, AReadFailureIsPassedUpAndTheFileStaysReadable) {
    FsPtr fs = MakeFs(1);
    std::vector<std::string> log;
    auto* file = Add(fs.get(), fs->GetRootNode(), "bad.bin", 0, new FailingReader(&log));
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Build(fs.get()), 0);
    const unsigned int at = file->GetFileLocation();
    std::vector<unsigned char> data(2048);
    EXPECT_EQ(fs->GetData(at, data.data(), nullptr), 0);
    EXPECT_EQ(fs->GetData(at + 1, data.data(), nullptr), CDB_SHORT_IO + 1);
    // A failure must not leave the file marked as unusable: the block after it reads normally.
    // Going back to the failing block then has to ask the reader again and give the same error,
    // not a result kept from the neighbouring block.
    EXPECT_EQ(fs->GetData(at + 2, data.data(), nullptr), 0);
    EXPECT_EQ(fs->GetData(at + 1, data.data(), nullptr), CDB_SHORT_IO + 1);
}

// ---------------------------------------------------------------- El Torito

TEST(ISO9660Boot, CatalogueEntriesAndTheirSizes) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    // The sizes choose the medium when emulation is asked for: 1228800, 1474560 and 2949120 bytes
    // are the 1.2, 1.44 and 2.88 MB floppies, written as media types 1, 2 and 3. An image of
    // 100000 bytes matches none of them and falls back to type 0, no emulation.
    auto* floppy = AddFile(fs.get(), root, "floppy.img", 1474560);
    auto* small = AddFile(fs.get(), root, "small.img", 4 * 2048);
    auto* f12 = AddFile(fs.get(), root, "f12.img", 1228800);
    auto* f288 = AddFile(fs.get(), root, "f288.img", 2949120);
    auto* odd = AddFile(fs.get(), root, "odd.img", 100000);
    auto* huge = AddFile(fs.get(), root, "huge.img", 64u << 20);
    auto* dir = Add(fs.get(), root, "bootdir", 1);
    ASSERT_TRUE(floppy && small && f12 && f288 && odd && huge && dir);
    EXPECT_EQ(fs->AddBootImageFile(1, 0, 7, 0x7C0, 0, floppy), 0);
    EXPECT_EQ(fs->AddBootImageFile(1, 1, 7, 0x7C0, 0, small), 0);
    EXPECT_EQ(fs->AddBootImageFile(0, 0, 0, 0, 0, f12), 0);
    EXPECT_EQ(fs->AddBootSectionHeader(true, 0xEF, 3), 0);
    EXPECT_EQ(fs->AddBootImageFile(1, 0, 0, 0, 0, f288), 0);
    EXPECT_EQ(fs->AddBootImageFile(1, 0, 0, 0, 0, odd), 0);
    EXPECT_EQ(fs->AddBootImageFile(1, 1, 0, 0, 0, huge), 0);
    EXPECT_EQ(fs->AddBootImageFile(1, 1, 4, 0x1234, 9, nullptr), 0);  // a registered size
    // A directory, or no image without a size, cannot be loaded.
    EXPECT_EQ(fs->AddBootImageFile(1, 1, 0, 0, 0, dir), CDB_INVALID);
    EXPECT_EQ(fs->AddBootImageFile(1, 1, 0, 0, 0, nullptr), CDB_INVALID);
    // Eight entries are in the catalogue so far, images and section header alike, and eight more
    // headers bring it to 16. At that limit both kinds are refused, even for an image that was
    // accepted before.
    for (int i = 8; i < 16; ++i) {
        EXPECT_EQ(fs->AddBootSectionHeader(false, 0, 0), 0);
    }
    EXPECT_EQ(fs->AddBootSectionHeader(false, 0, 0), CDB_INVALID);
    EXPECT_EQ(fs->AddBootImageFile(1, 1, 0, 0, 0, small), CDB_INVALID);
    EXPECT_EQ(fs->GetDescriptorsSection()->GetEntryCount(), 16u);
    ASSERT_EQ(Build(fs.get()), 0);

    // The boot record stands at 17, directly behind the primary descriptor, the terminator moves
    // to 18 and the catalogue takes 19. Without boot entries the section has two blocks, so the
    // directories now start at 20 and not 18.
    EXPECT_EQ(fs->GetDescriptorsSection()->GetSizeInLBs(), 4u);
    std::vector<unsigned char> record = Block(fs.get(), 17);
    // The literal is split after \x01 because the E that follows is a hexadecimal digit and would
    // otherwise be read as part of the escape. The length is 1 + 5 + 1 + 23 = 30 and is given
    // explicitly since the first byte is zero.
    EXPECT_EQ(std::memcmp(&record[0],
                          "\0CD001\x01"
                          "EL TORITO SPECIFI"
                          "CATION",
                          30),
              0);
    EXPECT_EQ(LE32(&record[71]), 19u);
    EXPECT_EQ(Block(fs.get(), 18)[0], 255);  // the terminator
    EXPECT_EQ(fs->GetISO9660RootNode()->GetFileLocation(), 20u);

    std::vector<unsigned char> catalog = Block(fs.get(), 19);
    unsigned int sum = 0;
    for (unsigned int w = 0; w < 16; ++w) {
        // The first 32 bytes form the validation entry. Its sixteen little-endian words, checksum
        // included, have to add up to zero modulo 65536, or firmware will not accept the
        // catalogue. The two bytes checked below, 0x55 and 0xAA, are part of that sum.
        sum += catalog[2 * w] | catalog[2 * w + 1] << 8;
    }
    EXPECT_EQ(sum % 65536, 0u);
    EXPECT_EQ(std::memcmp(&catalog[4], "VID_UVU", 8), 0);
    EXPECT_EQ(catalog[30], 0x55);
    EXPECT_EQ(catalog[31], 0xAA);
    struct Entry {
        unsigned char boot, media;
        unsigned int segment, count;
        Ccdb_ISO9660TreeNode* image;
    } const entries[] = {
        {0x88, 2, 0, 1, floppy},     {0x88, 0, 0, 16, small},       {0x00, 1, 0, 1, f12},
        {0x91, 0xEF, 3, 0, nullptr}, {0x88, 3, 0, 1, f288},         {0x88, 0, 0, 1, odd},
        {0x88, 0, 0, 0xFFFF, huge},  {0x88, 0, 0x1234, 9, nullptr},
    };
    for (unsigned int i = 0; i < 8; ++i) {
        // Slot 0 is the validation entry, so entry i stands at 32 x (i + 1).
        const unsigned char* e = &catalog[32 * (i + 1)];
        const Entry& x = entries[i];
        EXPECT_EQ(e[0], x.boot) << i;
        EXPECT_EQ(e[1], x.media) << i;
        EXPECT_EQ(e[2] | e[3] << 8, static_cast<int>(x.segment)) << i;
        // A section header has the same size but other fields: the platform where an image entry
        // has its medium, and the number of entries where the segment would be. It has no sector
        // count or location to compare.
        if (x.boot == 0x91) {
            continue;
        }
        EXPECT_EQ(e[6] | e[7] << 8, static_cast<int>(x.count)) << i;
        EXPECT_EQ(LE32(e + 8), x.image != nullptr ? x.image->GetFileLocation() : 0u) << i;
    }
    // The first of the eight later headers, added with false. 0x90 announces that more headers
    // follow, while the 0x91 above marks a final one.
    EXPECT_EQ(catalog[32 * 9], 0x90);
}

TEST(ISO9660Boot, AnImageRemovedFromTheTreeIsNotFollowed) {
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* root = fs->GetRootNode();
    auto* image = AddFile(fs.get(), root, "boot.img", 2048);
    ASSERT_EQ(fs->AddBootImageFile(1, 1, 0, 0, 0, image), 0);
    ASSERT_EQ(Build(fs.get()), 0);
    ASSERT_EQ(root->RemoveChildNode(image), 0);
    delete image;
    // The boot entry still holds the address of the deleted node. Placement only needs the number
    // of entries and succeeds; Prepare has to notice that the image is no longer in the tree and
    // refuse, without reading through that address.
    EXPECT_EQ(fs->Precalculate(), 0);
    EXPECT_EQ(fs->Prepare(), CDB_INVALID);
}

TEST(ISO9660Boot, EntriesAddedAfterPlacementWaitForTheNextOne) {
    FsPtr fs = MakeFs(1);
    auto* image = AddFile(fs.get(), fs->GetRootNode(), "boot.img", 2048);
    ASSERT_EQ(fs->Precalculate(), 0);
    ASSERT_EQ(fs->AddBootImageFile(1, 1, 0, 0, 0, image), 0);
    // The descriptors were sized at two blocks, before there was a boot record or a catalogue.
    // Writing four blocks there would run into the directories, so the step is refused until Build
    // has placed everything again.
    EXPECT_EQ(fs->Prepare(), CDB_WRONG_STATE);
    EXPECT_EQ(Build(fs.get()), 0);
    EXPECT_EQ(fs->GetDescriptorsSection()->GetSizeInLBs(), 4u);
}

// ---------------------------------------------------------------- failures

TEST(ISO9660Failures, ConstructionAnswersInItsInitStatus) {
    Ccdb_ISO9660FileSystem noDate(1, nullptr, 1, nullptr);
    EXPECT_EQ(noDate.GetInitStatus(), static_cast<unsigned int>(CDB_INVALID));
    EXPECT_EQ(noDate.GetRootNode(), nullptr);
    const _CDB_ISO9660_DATE_TIME date = Date();
    Ccdb_ISO9660FileSystem bare(1, &date, 0, nullptr);  // a derived class brings the root
    EXPECT_EQ(bare.GetInitStatus(), 0u);
    EXPECT_EQ(bare.GetSectionCount(), 0u);
    Ccdb_ISO9660TreeNode* node = nullptr;
    EXPECT_EQ(
        noDate.CreateISO9660TreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &date, "a", &node, 0, 0),
        CDB_INVALID);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(noDate.AddBootImageFile(1, 1, 0, 0, 4, nullptr), CDB_WRONG_STATE);
}

// Memory running out at each allocation in turn while an image is made and
// built: every step answers 12 or succeeds, and nothing leaks or crashes.
TEST(ISO9660Failures, EveryAllocationFailsInTurn) {
    const _CDB_ISO9660_DATE_TIME date = Date();
    bool built = false;
    int runs = 0;
    // Each round lets one more allocation succeed than the last and ends at the first round in
    // which nothing fails. The bound of 400 only keeps a failure that never goes away from looping
    // for ever; built being false would then report it.
    for (int n = 0; n < 400 && !built; ++n, ++runs) {
        SCOPED_TRACE(n);
        OsWrap_FailAllocationsAfter(n);
        auto* fs = new Ccdb_ISO9660FileSystem(1, &date, 1, nullptr);
        // The tests check the result of new for null here, because an allocation that is made to
        // fail gives a null object in these classes and not an exception. A constructed object may
        // still have failed inside, which its init status tells.
        int status = fs == nullptr ? CDB_NO_MEMORY : static_cast<int>(fs->GetInitStatus());
        Ccdb_ISO9660TreeNode* dir = nullptr;
        Ccdb_ISO9660TreeNode* file = nullptr;
        if (status == 0) {
            status = fs->CreateISO9660TreeNode(1, 0, nullptr, &date, "dir", &dir, 0, 0);
        }
        if (status == 0) {
            status = fs->GetRootNode()->AddChildNode(dir);
            // A node that could not be linked has no owner but this test. After a successful link
            // the tree deletes it together with fs, so deleting it in both cases would free it
            // twice.
            if (status != 0) {
                delete dir;
            }
        }
        if (status == 0) {
            auto* reader = new Ccdb_ZeroFileReader(5000, 0);
            status = reader == nullptr
                         ? CDB_NO_MEMORY
                         : fs->CreateISO9660TreeNode(0, 0, reader, &date, "f.bin", &file, 0, 0);
        }
        if (status == 0) {
            status = dir->AddChildNode(file);
            if (status != 0) {
                delete file;
            }
        }
        if (status == 0) {
            status = fs->AddBootImageFile(1, 1, 0, 0, 0, file);
        }
        if (status == 0) {
            status = Build(fs);
        }
        std::vector<unsigned char> data(2048);
        for (unsigned int b = 0; status == 0 && b < fs->GetSizeInLBs(); ++b) {
            status = fs->GetData(b, data.data(), nullptr);
        }
        // Switched off before the checks and the clean-up, so that failures are confined to the
        // steps under test and the next round starts from normal allocation.
        OsWrap_FailAllocationsAfter(-1);
        EXPECT_TRUE(status == 0 || status == CDB_NO_MEMORY) << status;
        built = status == 0;
        delete fs;
    }
    EXPECT_TRUE(built);
    // Guards against the failure switch having no effect: every run would then succeed and the
    // loop would end after the first one.
    EXPECT_GT(runs, 10);  // the build allocates more than ten times
}

// ---------------------------------------------------------------- whole images

// The tree: nested and empty folders, files of the sizes that sit
// around block ends, a 20 MiB file, long and non-ASCII names and two names
// that reduce alike.
struct SourceTree {
    explicit SourceTree(const std::string& root) : path(root) {
        // The folders have to exist before the files are written, since opening an output stream
        // does not create them. "empty" stays without content to cover a directory that has only
        // its "." and ".." records.
        fs::create_directories(root + "/empty");
        fs::create_directories(root + "/nested/deeper/deepest");
        fs::create_directories(root + "/boot");
        const std::vector<std::pair<std::string, size_t>> files = {
            {"zero.bin", 0},
            {"one.bin", 1},
            {"b2047.bin", 2047},
            {"b2048.bin", 2048},
            {"b2049.bin", 2049},
            {"five.txt", 5000},
            {"big.dat", 20u << 20},
            {"a_rather_long_file_name_that_goes_past_every_limit.text", 3000},
            {"gr\xC3\xBC\xC3\x9F"
             "e.txt",
             17},
            {"report-1.txt", 11},
            {"report_1.txt", 12},
            {"nested/deeper/deepest/leaf.txt", 1},
            {"nested/middle.txt", 4097},
            {"boot/boot.img", 4 * 2048},
            {"boot/efi.img", 64 * 1024},
        };
        unsigned int seed = 7;
        for (const auto& [name, size] : files) {
            std::string data(size, '\0');
            for (char& c : data) {
                // A generator with a fixed seed, so the content is the same in each run and
                // unsigned overflow wraps as defined. The low bits of such a generator repeat
                // quickly, so the byte is taken from bit 16 up. The seed runs on from file to
                // file, which gives files different content and makes swapped extents show in the
                // hashes.
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>(seed >> 16);
            }
            std::ofstream(root + "/" + name, std::ios::binary).write(data.data(), data.size());
        }
    }
    std::string path;
};

// Adds the folder below parent; records every file's ISO path (as readers
// show it: no version) with its SHA-256.
void AddFolder(Ccdb_ISO9660FileSystem* fs, Ccdb_ISO9660TreeNode* parent, const std::string& top,
               const std::string& folder, const std::string& isoPath,
               std::map<std::string, std::string>* files, std::set<std::string>* folders,
               std::map<std::string, Ccdb_ISO9660TreeNode*>* nodes) {
    // The parameter fs hides the namespace alias of the same name, but a name in front of "::" is
    // looked up among namespaces and types only, so fs:: still means std::filesystem here.
    std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), {});
    // Directory iteration has no fixed order. Sorting makes the creation order repeatable, and
    // with it the choice of which of two clashing names keeps its identifier: "report-1.txt" sorts
    // before "report_1.txt" and comes first.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const bool directory = entry.is_directory();
        Ccdb_ISO9660TreeNode* node =
            Add(fs, parent, name, directory ? 1 : 0,
                directory ? nullptr : new Ccdb_FileReader(entry.path().c_str()));
        // A fatal assertion in a helper leaves only the helper, and this one also calls itself.
        // That is why the tests check HasFailure() after calling it, before they build on an
        // incomplete tree.
        ASSERT_NE(node, nullptr) << name;
        char shown[64];
        node->CopyIdentifier(shown);
        std::string id = shown;
        // Extracted names have no trailing dot, so it is dropped here to make the recorded path
        // match what the readers produce.
        if (!id.empty() && id.back() == '.') {
            id.pop_back();
        }
        const std::string path = isoPath + "/" + id;
        (*nodes)[entry.path().lexically_relative(top).string()] = node;
        if (directory) {
            folders->insert(path);
            // top stays the same through the recursion while folder and path go one level down, so
            // nodes are keyed by the whole path from the source root and files by the whole path
            // in the image.
            AddFolder(fs, node, top, entry.path().string(), path, files, folders, nodes);
        } else {
            (*files)[path] = plat::testing::Sha256Of(entry.path().string());
        }
    }
}

struct BuiltImage {
    std::map<std::string, std::string> files;  // ISO path -> SHA-256
    std::set<std::string> folders;
    // Holds nodes from every depth, under names such as "boot/boot.img". The pointers belong to
    // the file system's tree and are valid only as long as it is.
    std::map<std::string, Ccdb_ISO9660TreeNode*> nodes;  // source name -> node (top level)
};

// Every regular file under folder by its path from there.
std::map<std::string, std::string> Extracted(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            // The leading "/" matches the paths AddFolder builds, so the two maps can be compared
            // directly. Folders are left out, so an empty one is not covered by this comparison.
            out["/" + entry.path().lexically_relative(folder).string()] =
                plat::testing::Sha256Of(entry.path().string());
        }
    }
    return out;
}

TEST(ISO9660Image, ReadByIsoinfoXorrisoAnd7Zip) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox", "isoinfo", "7zz");
    TempDir tmp;
    SourceTree source(tmp / "src");
    for (int level2 = 0; level2 < 2; ++level2) {
        SCOPED_TRACE(level2 ? "level 2" : "level 1");
        FsPtr iso = MakeFs(level2);
        iso->PutVolumeIdentifier("ORV_TEST_VOLUME");
        iso->PutApplicationIdentifier("ORV IMAGE TEST");
        iso->PutISO9660Labels("ORVSYS", "ORVSET", "ORV PUBLISHER", "ORV PREPARER", nullptr, nullptr,
                              nullptr);
        BuiltImage built;
        AddFolder(iso.get(), static_cast<Ccdb_ISO9660TreeNode*>(iso->GetRootNode()), source.path,
                  source.path, "", &built.files, &built.folders, &built.nodes);
        if (HasFailure()) {
            return;
        }
        // The map is keyed by path in the image, so two files given the same path would share one
        // entry and the count would drop below the 15 files that SourceTree writes.
        ASSERT_EQ(built.files.size(), 15u) << "every file has a path of its own";
        ASSERT_EQ(Build(iso.get()), 0);
        const std::string image = tmp / ("level" + std::to_string(level2 + 1) + ".iso");
        ASSERT_TRUE(WriteImage(iso.get(), image));

        std::string out;
        ASSERT_EQ(RunShell("isoinfo -d -i " + Quote(image), &out), 0) << out;
        EXPECT_NE(out.find("Volume id: ORV_TEST_VOLUME"), std::string::npos) << out;
        EXPECT_NE(out.find("System id: ORVSYS"), std::string::npos) << out;
        EXPECT_NE(out.find("Publisher id: ORV PUBLISHER"), std::string::npos) << out;
        EXPECT_NE(out.find("Application id: ORV IMAGE TEST"), std::string::npos) << out;
        EXPECT_NE(out.find("Volume size is: " + std::to_string(iso->GetSizeInLBs())),
                  std::string::npos)
            << out;

        // One line per identifier in every directory listing.
        ASSERT_EQ(RunShellStdout("isoinfo -l -i " + Quote(image), &out), 0);
        std::map<std::string, int> seen;
        std::string directory;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Directory listing of ", 0) == 0) {
                // The heading is 21 characters long and the rest of the line is the directory's
                // path, which isoinfo ends with "/", so a name can be appended to it directly.
                directory = line.substr(21);
                continue;
            }
            // An entry line has its extent and flags in square brackets before the name. The last
            // bracket is taken as the end of them, and lines without one, or with nothing behind
            // it, are not entries.
            const size_t bracket = line.rfind(']');
            if (bracket == std::string::npos || bracket + 2 >= line.size()) {
                continue;
            }
            std::string name = line.substr(bracket + 1);
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            if (name == "." || name == "..") {
                continue;
            }
            ++seen[directory + name];
        }
        // Level 1 keeps to 8.3 names, level 2 to 30 characters; d-characters
        // only, one separator.
        const std::regex valid(level2 ? "([A-Z0-9_]{1,30}|[A-Z0-9_]*\\.[A-Z0-9_]*;1)"
                                      : "([A-Z0-9_]{1,8}|[A-Z0-9_]{1,8}\\.[A-Z0-9_]{0,3};1)");
        for (const auto& [path, count] : seen) {
            EXPECT_EQ(count, 1) << path;
            const std::string name = path.substr(path.rfind('/') + 1);
            // A file without an extension is listed as NAME;1, which neither half of the pattern
            // covers, so its version is taken off and the plain name is checked. A name with a dot
            // keeps its version, because the second half of the pattern demands ";1".
            const std::string bare =
                name.find(';') != std::string::npos && name.find('.') == std::string::npos
                    ? name.substr(0, name.find(';'))
                    : name;
            EXPECT_TRUE(std::regex_match(bare, valid)) << name;
            EXPECT_LE(name.size(), level2 ? 32u : 14u) << name;
        }
        // Together with the count of 1 per path, this shows that nothing is listed twice, left out
        // or added: 15 files and 5 folders make 20 entries.
        EXPECT_EQ(seen.size(), built.files.size() + built.folders.size());

        // isoinfo reads the path table named by the primary descriptor:
        // every directory with its number, parent and extent.
        ASSERT_EQ(RunShellStdout("isoinfo -p -i " + Quote(image), &out), 0);
        std::set<std::string> table;
        std::istringstream pl(out);
        for (std::string line; std::getline(pl, line);) {
            if (line.find(':') != std::string::npos && line.rfind("Path table", 0) != 0) {
                std::istringstream fields(line);
                std::string number, name;
                unsigned int parent = 0, extent = 0;
                // The number is read as text and keeps its colon, as in "1:", which is why row()
                // below writes one too. The base changes to hexadecimal only after the parent has
                // been read; the extent is then rewritten in decimal to match. The root's line has
                // no name, so name stays empty.
                fields >> number >> parent >> std::hex >> extent >> name;  // the extent in hex
                table.insert(number + " " + std::to_string(parent) + " " + std::to_string(extent) +
                             " " + name);
            }
        }
        std::set<std::string> directories;
        // Builds the expected line in the form assembled above. The root has no parent node and is
        // its own parent in the table, hence the 1, and its zero-byte identifier is shown as an
        // empty name.
        auto row = [](Ccdb_CommonTreeNode* d) {
            const unsigned int parent = d->GetParent() ? d->GetParent()->GetDirectoryNumber() : 1;
            const std::string name = d->GetParent() ? Id(d) : "";
            return std::to_string(d->GetDirectoryNumber()) + ": " + std::to_string(parent) + " " +
                   std::to_string(d->GetFileLocation()) + " " + name;
        };
        directories.insert(row(iso->GetISO9660RootNode()));
        for (const auto& [name, node] : built.nodes) {
            if (node->IsDirectory() != 0) {
                directories.insert(row(node));
            }
        }
        EXPECT_EQ(table, directories) << out;

        // xorriso lists the same tree.
        ASSERT_EQ(RunShellStdout("xorriso -abort_on FAILURE -indev " + Quote(image) +
                                     " -find / -exec lsdl 2>/dev/null",
                                 &out),
                  0);
        std::set<std::string> listed;
        std::istringstream xl(out);
        for (std::string line; std::getline(xl, line);) {
            const size_t q = line.find('\'');
            if (q != std::string::npos && line.back() == '\'') {
                // The path stands between the first quote and the one that ends the line; q + 1
                // and the length less 2 leave out both. Lines without quotes are messages, not
                // entries.
                listed.insert(line.substr(q + 1, line.size() - q - 2));
            }
        }
        std::set<std::string> expected = built.folders;
        for (const auto& [path, sha] : built.files) {
            expected.insert(path);
        }
        // xorriso lists the root as well, but AddFolder records only what is below it.
        expected.insert("/");
        EXPECT_EQ(listed, expected);

        // Every file's bytes come back, through osirrox and through 7-Zip.
        const std::string x1 = tmp / ("osirrox" + std::to_string(level2));
        ASSERT_EQ(RunShell("osirrox -indev " + Quote(image) + " -extract / " + Quote(x1) +
                           " >/dev/null 2>&1"),
                  0);
        EXPECT_EQ(Extracted(x1), built.files);
        const std::string x2 = tmp / ("7z" + std::to_string(level2));
        ASSERT_EQ(RunShell("7zz x -y -o" + Quote(x2) + " " + Quote(image), &out), 0) << out;
        std::map<std::string, std::string> seven = Extracted(x2);
        // 7-Zip keeps the ";1" of ISO 9660 names.
        std::map<std::string, std::string> unversioned;
        for (const auto& [path, sha] : seven) {
            // Brings the names to the form AddFolder recorded, first the version and then a
            // trailing dot. The order matters, because the dot is last only once ";1" is gone.
            std::string p = path;
            const size_t semicolon = p.rfind(';');
            if (semicolon != std::string::npos) {
                p.erase(semicolon);
            }
            if (!p.empty() && p.back() == '.') {
                p.pop_back();
            }
            unversioned[p] = sha;
        }
        EXPECT_EQ(unversioned, built.files);
    }
}

TEST(ISO9660Image, ElToritoBiosAndEfiEntriesAsXorrisoReportsThem) {
    ORV_REQUIRE_TOOL("xorriso");
    TempDir tmp;
    SourceTree source(tmp / "src");
    FsPtr iso = MakeFs(1);
    BuiltImage built;
    AddFolder(iso.get(), static_cast<Ccdb_ISO9660TreeNode*>(iso->GetRootNode()), source.path,
              source.path, "", &built.files, &built.folders, &built.nodes);
    if (HasFailure()) {
        return;
    }
    Ccdb_ISO9660TreeNode* bios = built.nodes["boot/boot.img"];
    Ccdb_ISO9660TreeNode* efi = built.nodes["boot/efi.img"];
    // operator[] inserts a null pointer for a key that is not there, so a change to the names in
    // SourceTree is caught here and not inside AddBootImageFile.
    ASSERT_TRUE(bios && efi);
    ASSERT_EQ(iso->AddBootImageFile(1, 1, 0, 0, 0, bios), 0);
    // The first image needs no header and counts as the BIOS entry. 0xEF names EFI for the entry
    // that follows, true marks the section as the last one, and 1 is the number of images in it.
    ASSERT_EQ(iso->AddBootSectionHeader(true, 0xEF, 1), 0);
    ASSERT_EQ(iso->AddBootImageFile(1, 1, 0, 0, 0, efi), 0);
    ASSERT_EQ(Build(iso.get()), 0);
    const std::string image = tmp / "boot.iso";
    ASSERT_TRUE(WriteImage(iso.get(), image));

    std::string out;
    ASSERT_EQ(RunShellStdout(
                  "xorriso -indev " + Quote(image) + " -report_el_torito plain 2>/dev/null", &out),
              0);
    // "El Torito boot img :   1  BIOS  y   none  0x0000  0x00      16    LBA"
    struct Seen {
        std::string platform, bootable, emulation;
        unsigned long loadSize = 0, lba = 0;
    };
    std::vector<Seen> images;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("El Torito boot img :", 0) != 0) {
            continue;
        }
        // The prefix is 20 characters long, so the fields start with the image's number. They are
        // read in the order of the sample line above; segment and hdpt are read only to get past
        // their columns.
        std::istringstream fields(line.substr(20));
        Seen s;
        std::string number, segment, hdpt;
        fields >> number >> s.platform >> s.bootable >> s.emulation >> segment >> hdpt >>
            s.loadSize >> s.lba;
        images.push_back(s);
    }
    ASSERT_EQ(images.size(), 2u) << out;
    EXPECT_EQ(images[0].platform, "BIOS");
    EXPECT_EQ(images[0].emulation, "none");
    // The load size is in sectors of 512 bytes: 8192 / 512 = 16 for the BIOS image and 65536 / 512
    // = 128 for the EFI one.
    EXPECT_EQ(images[0].loadSize, 16u);
    EXPECT_EQ(images[0].lba, bios->GetFileLocation());
    EXPECT_EQ(images[1].platform, "UEFI");
    EXPECT_EQ(images[1].emulation, "none");
    EXPECT_EQ(images[1].loadSize, 128u);
    EXPECT_EQ(images[1].lba, efi->GetFileLocation());
    EXPECT_NE(out.find("El Torito catalog  : 19"), std::string::npos) << out;

    // The blocks there are the boot files' own.
    const std::string bytes = plat::testing::ReadFile(image);
    for (const auto& [node, name] :
         {std::pair{bios, "boot/boot.img"}, std::pair{efi, "boot/efi.img"}}) {
        const std::string file = plat::testing::ReadFile(source.path + "/" + name);
        // The image starts at block 0, so block x 2048 is the offset in the file. The
        // multiplication is done in size_t so that it does not depend on the 32-bit block number
        // having room for the product.
        EXPECT_EQ(bytes.substr(size_t{node->GetFileLocation()} * 2048, file.size()), file) << name;
    }
    const unsigned char* catalog = reinterpret_cast<const unsigned char*>(bytes.data()) + 19 * 2048;
    unsigned int sum = 0;
    for (unsigned int w = 0; w < 16; ++w) {
        sum += catalog[2 * w] | catalog[2 * w + 1] << 8;
    }
    // The same rule for the validation entry as in CatalogueEntriesAndTheirSizes, here on the
    // bytes that reached the image file.
    EXPECT_EQ(sum % 65536, 0u);
}

TEST(ISO9660Image, ASessionFromBlock1000NamesAbsoluteBlocks) {
    ORV_REQUIRE_TOOL("osirrox", "isoinfo");
    TempDir tmp;
    SourceTree source(tmp / "src");
    FsPtr iso = MakeFs(1);
    // Has to be set before Build, because placement writes absolute block numbers into the nodes.
    // The root directory then lies at 1000 + 16 + 2 = 1018.
    iso->PutFirstLBA(1000);
    BuiltImage built;
    AddFolder(iso.get(), static_cast<Ccdb_ISO9660TreeNode*>(iso->GetRootNode()), source.path,
              source.path, "", &built.files, &built.folders, &built.nodes);
    if (HasFailure()) {
        return;
    }
    ASSERT_EQ(Build(iso.get()), 0);
    EXPECT_EQ(iso->GetISO9660RootNode()->GetFileLocation(), 1018u);
    const std::string session = tmp / "session.iso";
    ASSERT_TRUE(WriteImage(iso.get(), session));
    // An earlier session fills the blocks in front of it.
    FsPtr earlier = MakeFs(1);
    AddFile(earlier.get(), earlier->GetRootNode(), "old.txt", 100);
    ASSERT_EQ(Build(earlier.get()), 0);
    const std::string disc = tmp / "disc.iso";
    ASSERT_TRUE(WriteImage(earlier.get(), disc));
    // The session's file begins with block 1000, so the first image, far shorter than that, is
    // extended to exactly 1000 x 2048 bytes and the session is appended. Byte offset and absolute
    // block then agree throughout the file. Any other length would shift each address in the
    // session.
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(1000 * 2048) + " " + Quote(disc) +
                       " && cat " + Quote(session) + " >> " + Quote(disc)),
              0);
    std::string out;
    ASSERT_EQ(RunShell("isoinfo -d -T 1000 -i " + Quote(disc), &out), 0) << out;
    // The volume size in the descriptor reaches from block 0 to the end of the session, so the
    // 1000 blocks in front are included.
    EXPECT_NE(out.find("Volume size is: " + std::to_string(1000 + iso->GetSizeInLBs())),
              std::string::npos)
        << out;
    const std::string extracted = tmp / "out";
    ASSERT_EQ(RunShell("osirrox -load sbsector 1000 -indev " + Quote(disc) + " -extract / " +
                           Quote(extracted) + " 2>&1",
                       &out),
              0)
        << out;
    // Only the session's own files are expected. The file "old.txt" of the earlier image would
    // appear here if the reader had taken the descriptor at block 16 and not the one at 1016.
    EXPECT_EQ(Extracted(extracted), built.files);
}

// ---------------------------------------------------------------- import

_CDB_ISO9660_DIRECTORY_ENTRY ImportRecord(const std::string& identifier, unsigned char flags,
                                          uint32_t extent, uint32_t length) {
    _CDB_ISO9660_DIRECTORY_ENTRY r;
    std::memset(&r, 0, sizeof r);
    r.length = static_cast<uint8_t>(
        Ccdb_ISO9660TreeNode::RecordSizeFor(static_cast<unsigned int>(identifier.size())));
    // Only the little-endian halves are filled, copied from host order, and the big-endian ones
    // stay zero. A result with the right location and length therefore came from the little-endian
    // fields.
    std::memcpy(r.extentLE, &extent, 4);
    std::memcpy(r.dataLengthLE, &length, 4);
    r.date = Date();
    r.flags = flags;
    r.identifierLength = static_cast<uint8_t>(identifier.size());
    std::memcpy(r.identifier, identifier.data(), identifier.size());
    return r;
}

TEST(ISO9660Import, RecordsBecomeNodes) {
    // Twelve characters as 16-bit units with the high byte first. The length of 24 is given
    // because the text starts with a zero byte. The ending \0001 is the octal escape \000, which
    // takes at most three digits, followed by the character 1.
    const std::string jolietName("\0R\0e\0a\0d\0m\0e\0.\0t\0x\0t\0;\0001", 24);
    struct Case {
        std::string identifier;
        int joliet;
        unsigned char flags;
        bool withReader;
        const char* expected;
        int directory, hidden;
        uint32_t location, length;
    } const cases[] = {
        {"FILE.TXT;1", 0, 0, false, "FILE.TXT;1", 0, 0, 500, 3000},
        {"FILE.TXT;1", 0, 0, true, "FILE.TXT;1", 0, 0, 0, 0},
        {"SUBDIR", 0, 2, false, "SUBDIR", 1, 0, 0, 0},
        {"SECRET.BIN;1", 0, 1, false, "SECRET.BIN;1", 0, 1, 7, 1},
        {"lower-case.x;1", 0, 0, false, "LOWER_CASE.X;1", 0, 0, 9, 9},
        {std::string("A\0B;1", 5), 0, 0, false, "A_B;1", 0, 0, 9, 9},
        {jolietName, 1, 0, false, "README.TXT;1", 0, 0, 11, 100},
    };
    for (const Case& c : cases) {
        FsPtr fs = MakeFs(1);
        _CDB_ISO9660_DIRECTORY_ENTRY record = ImportRecord(c.identifier, c.flags, 500, 3000);
        // With a reader the record keeps 500 and 3000, so the expected location 0 shows that the
        // record's extent was not taken over.
        if (!c.withReader) {
            std::memcpy(record.extentLE, &c.location, 4);
            std::memcpy(record.dataLengthLE, &c.length, 4);
        }
        Ccdb_BaseTreeNode* result = nullptr;
        ASSERT_EQ(fs->ImportDirectoryEntry(
                      &record, c.joliet, c.withReader ? new Ccdb_ZeroFileReader(3000, 0) : nullptr,
                      &result),
                  0)
            << c.expected;
        ASSERT_NE(result, nullptr);
        auto* node = static_cast<Ccdb_ISO9660TreeNode*>(result);
        EXPECT_EQ(Id(node), c.expected);
        EXPECT_EQ(node->IsDirectory(), c.directory) << c.expected;
        EXPECT_EQ(node->IsHidden(), c.hidden) << c.expected;
        EXPECT_EQ(node->GetFileLocation(), c.location) << c.expected;
        EXPECT_EQ(node->GetDataLength(), c.withReader ? 3000u : c.length) << c.expected;
        // Import creates the node but does not link it, so placing it in a tree or deleting it is
        // up to the caller.
        EXPECT_EQ(node->GetParent(), nullptr);
        delete node;
    }
    FsPtr fs = MakeFs(1);
    Ccdb_BaseTreeNode* result = nullptr;
    EXPECT_EQ(fs->ImportDirectoryEntry(nullptr, 0, new Ccdb_ZeroFileReader(1, 0), &result),
              CDB_INVALID);
    EXPECT_EQ(result, nullptr);
}

TEST(ISO9660Import, AnImageOfTheseClassesImportsAndRebuildsUnchanged) {
    ORV_REQUIRE_TOOL("osirrox");
    TempDir tmp;
    SourceTree source(tmp / "src");
    FsPtr first = MakeFs(1);
    BuiltImage built;
    AddFolder(first.get(), static_cast<Ccdb_ISO9660TreeNode*>(first->GetRootNode()), source.path,
              source.path, "", &built.files, &built.folders, &built.nodes);
    if (HasFailure()) {
        return;
    }
    first->PutVolumeIdentifier("FIRST_VOLUME");
    ASSERT_EQ(Build(first.get()), 0);
    const std::string one = tmp / "one.iso";
    ASSERT_TRUE(WriteImage(first.get(), one));

    FsPtr second = MakeFs(1);
    auto* reader = new Ccdb_ImageFileDataReader(one.c_str());
    ASSERT_EQ(reader->GetInitStatus(), 0u);
    ASSERT_EQ(second->ImportTrack(reader, 1, 0, 1), 0);
    // Gives up only the test's own reference. The imported files are still read from one.iso when
    // the second image is written below, so that file has to stay in place until then.
    reader->Release();
    // Compares the beginning only, so padding behind the imported name makes no difference. The
    // second file system was never given this name, so it can only have come from the image.
    EXPECT_EQ(std::string(second->GetVolumeIdentifier()).rfind("FIRST_VOLUME", 0), 0u);
    ASSERT_EQ(Build(second.get()), 0);
    const std::string two = tmp / "two.iso";
    ASSERT_TRUE(WriteImage(second.get(), two));
    const std::string out = tmp / "out";
    ASSERT_EQ(
        RunShell("osirrox -indev " + Quote(two) + " -extract / " + Quote(out) + " >/dev/null 2>&1"),
        0);
    // Compared with the hashes of the source files and not with the first image, so an error
    // common to both images would still show. The blocks themselves may be placed differently.
    EXPECT_EQ(Extracted(out), built.files);
}

}  // namespace
