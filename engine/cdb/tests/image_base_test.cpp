// The generic image model: placement and reading of sections, the tree
// operations, the character rules and the import of an outside tree, which
// must stay bounded whatever the image says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/ccdb_base_data_section.h"
#include "cdb/src/ccdb_base_file_system.h"
#include "cdb/src/ccdb_common_tree_node.h"
#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

// A node named by its identifier; ordered by it where a test asks.
class Node : public Ccdb_CommonTreeNode {
public:
    Node(Ccdb_BaseFileSystem* owner, const std::string& name, int isDirectory = 0,
         Ccdb_ContentReader* reader = nullptr, unsigned int location = 0, unsigned int length = 0,
         int hidden = 0)
        : Ccdb_CommonTreeNode(owner, isDirectory, hidden, reader,
                              reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<unsigned int>(name.size()), location, length) {}
    int IsLessThen(Ccdb_BaseTreeNode* other) override {
        return Name() < static_cast<Node*>(other)->Name() ? 1 : 0;
    }
    std::string Name() const {
        return std::string(reinterpret_cast<const char*>(GetFileIdentifier()),
                           GetFileIdentifierLength());
    }
};

// A section of a fixed size whose block n holds its mark and n.
class BlockSection : public Ccdb_BaseDataSection {
public:
    BlockSection(Ccdb_BaseFileSystem* owner, unsigned int size, unsigned char mark, int fail = 0)
        : Ccdb_BaseDataSection(owner), m_size(size), m_mark(mark), m_fail(fail) {}
    int Precalculate() override {
        ++precalculated;
        m_ulongSizeInLBs = m_size;
        return m_fail;
    }
    int Prepare() override {
        ++prepared;
        return m_fail;
    }
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) override {
        auto* p = static_cast<unsigned char*>(buffer);
        std::memset(p, m_mark, 2048);
        std::memcpy(p, &block, sizeof block);
        return 0;
    }
    int precalculated = 0;
    int prepared = 0;

private:
    unsigned int m_size;
    unsigned char m_mark;
    int m_fail;
};

// A file system of Node trees; the import makes Nodes from the records.
class TestFs : public Ccdb_BaseFileSystem {
public:
    explicit TestFs(CDB_CRITICAL_CALLBACK callback = nullptr) : Ccdb_BaseFileSystem(callback) {
        m_pCcdbBaseTreeNodeRoot = new Node(this, "\x01", 1);
    }
    int Register(Ccdb_BaseDataSection* section) { return RegisterDataSection(section); }
    void Fail(unsigned int status) { m_ulongInitStatus = status; }
    Node* Root() { return static_cast<Node*>(GetRootNode()); }

    void PutVolumeIdentifier(const char* identifier) override { volume = identifier; }
    int ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* record, int fromJoliet,
                             Ccdb_ContentReader* reader, Ccdb_BaseTreeNode** result) override {
        *result = nullptr;
        std::string name;
        if (fromJoliet != 0) {
            for (unsigned int i = 0; i + 1 < record->identifierLength; i += 2) {
                const unsigned int unit = record->identifier[i] << 8 | record->identifier[i + 1];
                name += unit < 0x80 ? static_cast<char>(unit) : '?';
            }
        } else {
            name.assign(reinterpret_cast<const char*>(record->identifier),
                        record->identifierLength);
        }
        name = name.substr(0, name.find(';'));
        unsigned int extent = 0, length = 0;
        std::memcpy(&extent, record->extentLE, 4);
        std::memcpy(&length, record->dataLengthLE, 4);
        unsigned int high = 0;
        auto* node = new Node(
            this, name, (record->flags & 2) != 0 ? 1 : 0, reader, reader != nullptr ? 0 : extent,
            reader != nullptr ? reader->GetSizeInUCHARs(&high) : length, record->flags & 1);
        const unsigned int status = node->GetInitStatus();
        if (status != 0) {
            delete node;
            return static_cast<int>(status);
        }
        *result = node;
        return 0;
    }
    std::string volume;
};

std::vector<std::string> Names(Ccdb_BaseTreeNode* parent) {
    std::vector<std::string> names;
    for (Ccdb_BaseTreeNode* n = parent->GetKids(); n != nullptr; n = n->GetNextSibling()) {
        names.push_back(static_cast<Node*>(n)->Name());
    }
    return names;
}

// Every node under the root: path, kind, location and length, sorted.
void Walk(Ccdb_BaseTreeNode* parent, const std::string& path, std::vector<std::string>* out,
          const std::function<void(const std::string&, Node*)>& each = nullptr) {
    for (Ccdb_BaseTreeNode* n = parent->GetKids(); n != nullptr; n = n->GetNextSibling()) {
        auto* node = static_cast<Node*>(n);
        const std::string name = path + "/" + node->Name();
        std::ostringstream line;
        line << name << (node->IsDirectory() != 0 ? "/" : "") << (node->IsHidden() ? " hidden" : "")
             << " @" << node->GetFileLocation() << " " << node->GetDataLength()
             << (node->GetContentReader() != nullptr ? " data" : "");
        out->push_back(line.str());
        if (each) {
            each(name, node);
        }
        Walk(n, name, out, each);
    }
    std::sort(out->begin(), out->end());
}

// ---------------------------------------------------------------- sections

TEST(ImageSections, PlacedBackToBackFromTheFirstBlock) {
    for (unsigned int first : {0u, 1000u}) {
        SCOPED_TRACE(first);
        TestFs fs;
        const unsigned int sizes[] = {16, 2, 1, 2, 5};
        std::vector<BlockSection*> sections;
        for (unsigned int i = 0; i < 5; ++i) {
            sections.push_back(new BlockSection(&fs, sizes[i], static_cast<unsigned char>(i + 1)));
            ASSERT_EQ(fs.Register(sections.back()), 0);
        }
        ASSERT_EQ(fs.CheckSections(), 0);
        fs.PutFirstLBA(first);
        EXPECT_EQ(fs.GetFirstLBA(), first);
        ASSERT_EQ(fs.Precalculate(), 0);
        ASSERT_EQ(fs.Prepare(), 0);
        const unsigned int starts[] = {0, 16, 18, 19, 21};
        for (unsigned int i = 0; i < 5; ++i) {
            EXPECT_EQ(sections[i]->GetFirstLBA(), first + starts[i]) << i;
            EXPECT_EQ(sections[i]->prepared, 1);
        }
        EXPECT_EQ(fs.GetSizeInLBs(), 26u);

        // Each block comes from the section that holds it.
        unsigned char block[2048];
        for (unsigned int b = first; b < first + 26; ++b) {
            ASSERT_EQ(fs.GetData(b, block, nullptr), 0) << b;
            unsigned int got = 0;
            std::memcpy(&got, block, sizeof got);
            EXPECT_EQ(got, b);
            const unsigned int i = static_cast<unsigned int>(
                std::upper_bound(starts, starts + 5, b - first) - starts - 1);
            EXPECT_EQ(block[2047], i + 1) << b;
        }
        EXPECT_EQ(fs.GetData(first + 26, block, nullptr), 22);  // one past the end
        if (first != 0) {
            EXPECT_EQ(fs.GetData(first - 1, block, nullptr), 22);
        }
        EXPECT_EQ(fs.GetData(first, nullptr, nullptr), 14);

        // A second build replaces the first.
        ASSERT_EQ(fs.Precalculate(), 0);
        ASSERT_EQ(fs.Prepare(), 0);
        EXPECT_EQ(sections[4]->GetFirstLBA(), first + 21);
    }
}

TEST(ImageSections, FailuresStopTheBuildAtTheirSection) {
    {
        TestFs fs;
        auto* a = new BlockSection(&fs, 3, 1);
        auto* b = new BlockSection(&fs, 4, 2, 5);
        auto* c = new BlockSection(&fs, 4, 3);
        fs.Register(a);
        fs.Register(b);
        fs.Register(c);
        EXPECT_EQ(fs.Precalculate(), 5);
        EXPECT_EQ(a->precalculated, 1);
        EXPECT_EQ(c->precalculated, 0);
        EXPECT_EQ(a->GetSizeInLBs(), 3u);  // earlier sections keep what they computed
        EXPECT_EQ(fs.Prepare(), 5);
        EXPECT_EQ(a->prepared, 1);
        EXPECT_EQ(c->prepared, 0);
    }
    {
        // A section that could not be allocated: registered as null.
        TestFs fs;
        fs.Register(new BlockSection(&fs, 3, 1));
        fs.Register(nullptr);
        EXPECT_EQ(fs.CheckSections(), 12);
        EXPECT_EQ(fs.Precalculate(), 12);
        EXPECT_EQ(fs.Prepare(), 12);
        unsigned char block[2048];
        EXPECT_EQ(fs.GetData(100, block, nullptr), 22);
    }
    {
        TestFs fs;
        fs.Register(new BlockSection(&fs, 3, 1));
        fs.Register(new BlockSection(nullptr, 3, 1));  // its init status is 22
        EXPECT_EQ(fs.CheckSections(), 22);
    }
    {
        // At most 16 sections; the one refused is destroyed (ASan checks).
        TestFs fs;
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(fs.Register(new BlockSection(&fs, 1, 1)), 0);
        }
        EXPECT_EQ(fs.Register(new BlockSection(&fs, 1, 1)), 22);
        EXPECT_EQ(fs.GetSectionCount(), 16u);
    }
    {
        // Block numbers are 32-bit: an image cannot run past the last one.
        TestFs fs;
        fs.Register(new BlockSection(&fs, 32, 1));
        fs.PutFirstLBA(0xFFFFFFF0u);
        EXPECT_EQ(fs.Precalculate(), 22);
    }
    {
        TestFs fs;
        EXPECT_EQ(fs.GetSizeInLBs(), 0u);
        fs.Register(new BlockSection(&fs, 2, 1));
        fs.Fail(9);
        unsigned char block[2048];
        EXPECT_EQ(fs.GetData(0, block, nullptr), 9);
    }
}

TEST(ImageSections, BaseAnswers) {
    TestFs fs;
    Ccdb_BaseDataSection section(&fs);
    EXPECT_EQ(section.GetInitStatus(), 0u);
    EXPECT_EQ(section.Precalculate(), 0);
    EXPECT_EQ(section.Prepare(), 0);
    unsigned char block[2048];
    EXPECT_EQ(section.GetData(0, block, nullptr), 17);
    EXPECT_EQ(section.GetOwner(), &fs);

    Ccdb_BaseFileSystem base(nullptr);
    EXPECT_EQ(base.GetVolumeIdentifier(), nullptr);
    EXPECT_EQ(base.GetISO9660FileSystem(), nullptr);
    unsigned short name[4] = {'a', 0};
    EXPECT_EQ(base.CheckIdentifier(name, 0), 17);
    unsigned int where = 0, offset = 0;
    EXPECT_EQ(base.GetNodeDirEntryOffset("A", 1, &where, &offset), 17);
    EXPECT_EQ(base.InitDataSections(), 0);
    Ccdb_BaseTreeNode* result = fs.GetRootNode();
    EXPECT_EQ(base.ImportDirectoryEntry(nullptr, 0, new Ccdb_ZeroFileReader(1, 0), &result), 17);
    EXPECT_EQ(result, nullptr);  // and the reader was destroyed: ASan checks
}

// ---------------------------------------------------------------- tree

TEST(ImageTree, ChildrenStandInReverseOrderOfAddition) {
    TestFs fs;
    Node* root = fs.Root();
    auto* a = new Node(&fs, "A");
    auto* b = new Node(&fs, "B");
    auto* c = new Node(&fs, "C");
    for (Node* n : {a, b, c}) {
        ASSERT_EQ(n->GetInitStatus(), 0u);
        ASSERT_EQ(root->AddChildNode(n), 0);
    }
    EXPECT_EQ(Names(root), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(c->GetPrevSibling(), nullptr);
    EXPECT_EQ(a->GetPrevSibling(), b);
    EXPECT_EQ(b->GetParent(), root);

    // Removing the first child makes its next sibling the first.
    EXPECT_EQ(root->RemoveChildNode(c), 0);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(b->GetPrevSibling(), nullptr);
    EXPECT_EQ(c->GetParent(), nullptr);
    EXPECT_EQ(c->GetNextSibling(), nullptr);
    EXPECT_EQ(root->RemoveChildNode(c), 22);  // no longer a child
    EXPECT_EQ(root->RemoveChildNode(nullptr), 22);
    // Removing the last and a middle child.
    ASSERT_EQ(root->AddChildNode(c), 0);
    EXPECT_EQ(root->RemoveChildNode(a), 0);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"C", "B"}));
    EXPECT_EQ(b->GetNextSibling(), nullptr);
    ASSERT_EQ(root->AddChildNode(a), 0);
    EXPECT_EQ(root->RemoveChildNode(c), 0);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"A", "B"}));
    delete c;
}

TEST(ImageTree, LinkingRefusalsLeaveTheListsAlone) {
    TestFs fs;
    TestFs other;
    Node* root = fs.Root();
    auto* dir = new Node(&fs, "DIR", 1);
    auto* file = new Node(&fs, "FILE", 0, new Ccdb_ZeroFileReader(10, 0));
    ASSERT_EQ(root->AddChildNode(dir), 0);
    ASSERT_EQ(root->AddChildNode(file), 0);
    const std::vector<std::string> before = Names(root);

    EXPECT_EQ(root->AddChildNode(file), 22);  // twice to one parent
    EXPECT_EQ(dir->AddChildNode(file), 22);   // to a second parent
    EXPECT_EQ(dir->AddChildNode(root), 22);   // a node below its own child
    EXPECT_EQ(dir->AddChildNode(dir), 22);
    EXPECT_EQ(root->AddChildNode(nullptr), 22);
    Node foreign(&other, "X");
    EXPECT_EQ(root->AddChildNode(&foreign), 22);
    Node broken(&fs, "Y", 0);  // a file with neither reader nor location
    Node empty(&fs, "E", 0);   // ... unless it is empty
    EXPECT_EQ(broken.GetInitStatus(), 0u);
    Node lost(&fs, "Z", 0, nullptr, 0, 100);
    EXPECT_EQ(lost.GetInitStatus(), 22u);
    EXPECT_EQ(root->AddChildNode(&lost), 22);
    EXPECT_EQ(Names(root), before);
    EXPECT_TRUE(Names(dir).empty());

    // A node whose own status failed cannot take children.
    Node q(&fs, "Q", 1);
    EXPECT_EQ(lost.AddChildNode(&q), 22);
}

TEST(ImageTree, NodeConstructionChecks) {
    TestFs fs;
    const unsigned char id[] = "N";
    struct Case {
        const char* what;
        Ccdb_BaseFileSystem* owner;
        int isDirectory;
        bool reader;
        const unsigned char* identifier;
        unsigned int length;
        unsigned int location;
        unsigned int dataLength;
        unsigned int status;
    };
    static const unsigned char big[300] = {};
    const Case cases[] = {
        {"file with reader", &fs, 0, true, id, 1, 0, 0, 0},
        {"file on the disc", &fs, 0, false, id, 1, 40, 5000, 0},
        {"directory", &fs, 1, false, id, 1, 0, 0, 0},
        {"no owner", nullptr, 0, true, id, 1, 0, 0, 22},
        {"directory with reader", &fs, 1, true, id, 1, 0, 0, 22},
        {"null identifier", &fs, 0, true, nullptr, 1, 0, 0, 22},
        {"255 bytes", &fs, 0, true, big, 255, 0, 0, 0},
        {"256 bytes", &fs, 0, true, big, 256, 0, 0, 22},
        {"data nowhere", &fs, 0, false, id, 1, 0, 1, 22},
    };
    for (const Case& c : cases) {
        // The reader is the node's also when it fails: ASan sees a leak else.
        Ccdb_CommonTreeNode node(c.owner, c.isDirectory, 0,
                                 c.reader ? new Ccdb_ZeroFileReader(1, 0) : nullptr, c.identifier,
                                 c.length, c.location, c.dataLength);
        EXPECT_EQ(node.GetInitStatus(), c.status) << c.what;
    }
    Ccdb_CommonTreeNode onDisc(&fs, 0, 1, nullptr, id, 1, 40, 5000);
    EXPECT_EQ(onDisc.GetFileLocation(), 40u);
    EXPECT_EQ(onDisc.GetFileSizeInLBs(), 3u);
    EXPECT_EQ(onDisc.IsHidden(), 1);
    onDisc.SetFileLocation(77);
    EXPECT_EQ(onDisc.GetFileLocation(), 77u);
    EXPECT_EQ(onDisc.GetDirectoryRecordSize(), 0u);
    EXPECT_EQ(onDisc.GetNodeDirEntryOffset(nullptr, nullptr), 17);  // the base owner's answer
    EXPECT_EQ(onDisc.IsLessThen(&onDisc), 1);
    unsigned short name[8] = {};
    EXPECT_EQ(onDisc.GetNodeName(name), 17);
    EXPECT_EQ(onDisc.SetNodeName(name), 17);
}

TEST(ImageTree, SwapAndKeepSorted) {
    TestFs fs;
    Node* root = fs.Root();
    auto* a = new Node(&fs, "A");
    auto* b = new Node(&fs, "B");
    auto* c = new Node(&fs, "C");
    root->AddChildNode(c);
    root->AddChildNode(b);
    root->AddChildNode(a);  // A B C
    root->SwapNodes(a, b);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(root->GetKids(), b);
    root->SwapNodes(a, c);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(a->GetNextSibling(), nullptr);
    EXPECT_EQ(c->GetPrevSibling(), b);
    // Only a node and its next sibling: anything else changes nothing.
    root->SwapNodes(b, a);
    root->SwapNodes(a, b);
    root->SwapNodes(b, nullptr);
    root->SwapNodes(b, b);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"B", "C", "A"}));

    // Each added node walks into place in a sorted list.
    TestFs sorted;
    Node* top = sorted.Root();
    EXPECT_EQ(top->KeepChildrenSorted(), 0);
    const char* order[] = {"M", "C", "X", "A", "N", "Z", "B"};
    for (const char* name : order) {
        ASSERT_EQ(top->AddChildNode(new Node(&sorted, name)), 0);
        top->KeepChildrenSorted();
        std::vector<std::string> names = Names(top);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << name;
    }
    EXPECT_EQ(Names(top), (std::vector<std::string>{"A", "B", "C", "M", "N", "X", "Z"}));
    // The walk back and forth keeps the links consistent.
    Ccdb_BaseTreeNode* last = nullptr;
    for (Ccdb_BaseTreeNode* n = top->GetKids(); n != nullptr; n = n->GetNextSibling()) {
        EXPECT_EQ(n->GetPrevSibling(), last);
        last = n;
    }
}

// ---------------------------------------------------------------- characters

std::vector<unsigned short> U16(const std::u16string& text) {
    std::vector<unsigned short> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

TEST(ImageCharacters, Rules) {
    for (unsigned int u = 0; u < 0x10000; ++u) {
        const bool illegal =
            u < 0x20 ||
            std::u16string(u"\"*/:;<>?\\|").find(static_cast<char16_t>(u)) != std::u16string::npos;
        ASSERT_EQ(Ccdb_BaseFileSystem::IsIllegal(static_cast<unsigned short>(u)), illegal ? 1 : 0)
            << u;
    }

    std::vector<unsigned short> c = U16(u"a:b*c\x1f\u00e9|d e");
    Ccdb_BaseFileSystem::CheckCCharacters(c.data());
    EXPECT_EQ(c, U16(u"a_b_c_\u00e9_d e"));

    // The same rule on big-endian units: 0x3A00 is ':' stored reversed.
    std::vector<unsigned short> r;
    for (char16_t u : std::u16string(u"a:\u3a00b")) {
        r.push_back(static_cast<unsigned short>((u >> 8) | (u << 8)));
    }
    r.push_back(0);
    Ccdb_BaseFileSystem::CheckReversedCCharacters(r.data());
    const auto* bytes = reinterpret_cast<const unsigned char*>(r.data());
    const unsigned char want[] = {0, 'a', 0, '_', 0x3A, 0x00, 0, 'b'};
    EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);

    char d[] = "AZ09_.az-~ \xe9";
    Ccdb_BaseFileSystem::CheckDCharacters(d);
    EXPECT_STREQ(d, "AZ09_.______");

    struct Copy {
        std::u16string source;
        const char* result;
    };
    const Copy copies[] = {
        {u"my-file.txt", "MY_FILE.TXT"},
        {u"Az_.9 \u00e9\u4e2d", "AZ_.9___"},
        {u"", ""},
        {std::u16string(62, u'a'),
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {std::u16string(100, u'b'),
         "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"},
    };
    for (const Copy& copy : copies) {
        char out[80];
        std::memset(out, 'x', sizeof out);
        Ccdb_BaseTreeNode::CopyDCharacters(out, U16(copy.source).data());
        EXPECT_STREQ(out, copy.result);
    }
    char out[4] = "abc";
    Ccdb_BaseTreeNode::CopyDCharacters(out, nullptr);
    Ccdb_BaseTreeNode::CopyDCharacters(nullptr, U16(u"x").data());
    EXPECT_STREQ(out, "abc");
    Ccdb_BaseFileSystem::CheckCCharacters(nullptr);
    Ccdb_BaseFileSystem::CheckDCharacters(nullptr);
}

std::vector<std::pair<unsigned int, std::string>> g_warnings;
int Warn(unsigned int code, const void* text) {
    g_warnings.emplace_back(code, static_cast<const char*>(text));
    return 1;
}

TEST(ImageCharacters, CriticalCallback) {
    g_warnings.clear();
    TestFs withCallback(Warn);
    EXPECT_EQ(withCallback.GenerateCriticalException(63, "LONG_NAME"), 1);
    EXPECT_EQ(withCallback.GenerateCriticalException(27, "BIG.BIN"), 1);
    EXPECT_EQ(g_warnings, (std::vector<std::pair<unsigned int, std::string>>{{63, "LONG_NAME"},
                                                                             {27, "BIG.BIN"}}));
    TestFs without;
    EXPECT_EQ(without.GenerateCriticalException(63, "X"), 0);
}

// ---------------------------------------------------------------- import

// An image in memory, block by block, as a track of a data reader.
class MemoryReader : public Ccdb_BaseDataReader {
public:
    explicit MemoryReader(std::vector<unsigned char> bytes, bool* destroyed = nullptr,
                          unsigned int first = 0)
        : m_bytes(std::move(bytes)), m_destroyed(destroyed), m_first(first) {}
    ~MemoryReader() override {
        if (m_destroyed != nullptr) {
            *m_destroyed = true;
        }
    }
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO*) override {
        ++reads;
        if (block < m_first || uint64_t{block - m_first + 1} * 2048 > m_bytes.size()) {
            return 22;
        }
        std::memcpy(buffer, m_bytes.data() + size_t{block - m_first} * 2048, 2048);
        return 0;
    }
    unsigned int GetTrackSizeInLBs(unsigned int track) override {
        return track == 1 ? static_cast<unsigned int>(m_bytes.size() / 2048) : 0;
    }
    unsigned int GetTrackFirstLBA(unsigned int track) override { return track == 1 ? m_first : 0; }
    int GetTrackCount(unsigned int* count) override {
        *count = 1;
        return 0;
    }
    int reads = 0;

private:
    std::vector<unsigned char> m_bytes;
    bool* m_destroyed;
    unsigned int m_first;
};

void Both32(unsigned char* p, unsigned int v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
        p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Writes a directory record; returns its length.
unsigned int Record(unsigned char* p, unsigned int extent, unsigned int length, unsigned char flags,
                    const std::string& id) {
    const auto size = static_cast<unsigned int>(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0));
    std::memset(p, 0, size);
    p[0] = static_cast<unsigned char>(size);
    Both32(p + 2, extent);
    Both32(p + 10, length);
    p[18] = 126;
    p[19] = 1;
    p[20] = 1;
    p[25] = flags;
    p[28] = 1;
    p[31] = 1;
    p[32] = static_cast<unsigned char>(id.size());
    std::memcpy(p + 33, id.data(), id.size());
    return size;
}

std::string Joliet(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

// Directory contents: "." and ".." then the children, each record in one
// block; a record that does not fit moves to the next block.
struct Entry {
    unsigned int extent;
    unsigned int length;
    unsigned char flags;
    std::string id;
};

class ImageBuilder {
public:
    explicit ImageBuilder(unsigned int blocks) : bytes(size_t{blocks} * 2048) {}
    unsigned char* Block(unsigned int n) { return bytes.data() + size_t{n} * 2048; }

    void Descriptor(unsigned int block, unsigned char type, const std::string& volume,
                    unsigned int rootExtent, unsigned int rootLength) {
        unsigned char* p = Block(block);
        p[0] = type;
        std::memcpy(p + 1, "CD001", 5);
        p[6] = 1;
        if (type == 255) {
            return;
        }
        std::memset(p + 40, type == 2 ? 0 : ' ', 32);
        if (type == 2) {
            std::memcpy(p + 40, Joliet(volume).data(), std::min<size_t>(32, volume.size() * 2));
        } else {
            std::memcpy(p + 40, volume.data(), volume.size());
        }
        Record(p + 156, rootExtent, rootLength, 2, std::string(1, '\0'));
    }
    // Returns the data length the directory needs.
    unsigned int Directory(unsigned int extent, unsigned int parent,
                           const std::vector<Entry>& entries, unsigned int blocks = 1) {
        unsigned int block = extent;
        unsigned int offset = Record(Block(block), extent, blocks * 2048, 2, std::string(1, '\0'));
        offset += Record(Block(block) + offset, parent, 2048, 2, std::string(1, '\1'));
        for (const Entry& e : entries) {
            const unsigned int size = static_cast<unsigned int>(33 + e.id.size() + 1);
            if (offset + size > 2048) {
                ++block;
                offset = 0;
            }
            offset += Record(Block(block) + offset, e.extent, e.length, e.flags, e.id);
        }
        return blocks * 2048;
    }
    void Fill(unsigned int block, const std::string& data) {
        std::memcpy(Block(block), data.data(), data.size());
    }
    std::vector<unsigned char> bytes;
};

std::string Pattern(size_t size, unsigned int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 31 + seed * 7 + i / 2048) & 0xFF);
    }
    return data;
}

// A small sound image: root (20) with FILE.TXT (5000 bytes at 30), a
// hidden file, an empty file and SUB (21, two blocks) holding INNER.BIN
// (1 byte at 34), EMPTY (23, only "." and "..") and enough files to spill
// into SUB's second block.
ImageBuilder SoundImage(bool withJoliet = false) {
    ImageBuilder image(40);
    image.Descriptor(16, 1, "SOUND", 20, 2048);
    if (withJoliet) {
        image.Descriptor(17, 2, "Sound Joliet", 24, 2048);
        image.Descriptor(18, 255, "", 0, 0);
        image.Directory(24, 24,
                        {{30, 5000, 0, Joliet("File.txt;1")}, {25, 2048, 2, Joliet("Sub")}});
        image.Directory(25, 24, {{34, 1, 0, Joliet("inner.bin;1")}});
    } else {
        image.Descriptor(17, 255, "", 0, 0);
    }
    image.Directory(20, 20,
                    {{30, 5000, 0, "FILE.TXT;1"},
                     {33, 10, 1, "HIDDEN.TXT;1"},
                     {0, 0, 0, "ZERO.TXT;1"},
                     {21, 4096, 2, "SUB"}});
    std::vector<Entry> sub = {{34, 1, 0, "INNER.BIN;1"}, {23, 2048, 2, "EMPTY"}};
    for (int i = 0; i < 40; ++i) {
        sub.push_back({35, 2048, 0, "F" + std::to_string(100 + i) + ".DAT;1"});
    }
    image.Directory(21, 20, sub, 2);
    image.Directory(23, 21, {});
    image.Fill(30, Pattern(5000, 1));
    image.Fill(33, Pattern(10, 2));
    image.Fill(34, Pattern(1, 3));
    image.Fill(35, Pattern(2048, 4));
    return image;
}

std::string ReadAll(Ccdb_ContentReader* reader) {
    std::string out;
    unsigned int high = 0;
    const unsigned int size = reader->GetSizeInUCHARs(&high);
    std::string block(2048, '\0');
    for (unsigned int b = 0; b < reader->GetSizeInLBs(); ++b) {
        EXPECT_EQ(reader->GetData(b, block.data(), nullptr), 0);
        out += block;
    }
    return out.substr(0, size);
}

TEST(ImageImport, SoundTreeWithAndWithoutData) {
    for (int withData : {0, 1}) {
        SCOPED_TRACE(withData);
        bool destroyed = false;
        auto* reader = new MemoryReader(SoundImage().bytes, &destroyed);
        auto* fs = new TestFs;
        ASSERT_EQ(fs->ImportTrack(reader, 1, 0, withData), 0);
        EXPECT_EQ(fs->volume, "SOUND" + std::string(27, ' '));
        std::vector<std::string> tree;
        std::map<std::string, std::string> data;
        Walk(fs->Root(), "", &tree, [&](const std::string& path, Node* node) {
            if (node->GetContentReader() != nullptr) {
                data[path] = ReadAll(node->GetContentReader());
            }
        });
        ASSERT_EQ(tree.size(), 46u);
        const std::string tag = withData != 0 ? " data" : "";
        const auto at = [&](unsigned int where) {
            return withData != 0 ? std::string(" @0") : " @" + std::to_string(where);
        };
        EXPECT_EQ(tree[0], "/FILE.TXT" + at(30) + " 5000" + tag);
        EXPECT_EQ(tree[1], "/HIDDEN.TXT hidden" + at(33) + " 10" + tag);
        EXPECT_EQ(tree[2], "/SUB/ @21 4096");
        EXPECT_EQ(tree[3], "/SUB/EMPTY/ @23 2048");
        EXPECT_EQ(tree[4].substr(0, 14), "/SUB/F100.DAT ");
        EXPECT_EQ(tree[43].substr(0, 14), "/SUB/F139.DAT ");
        EXPECT_EQ(tree[44], "/SUB/INNER.BIN" + at(34) + " 1" + tag);
        EXPECT_EQ(tree[45].substr(0, 14), "/ZERO.TXT @0 0");
        if (withData != 0) {
            EXPECT_EQ(data["/FILE.TXT"], Pattern(5000, 1));
            EXPECT_EQ(data["/SUB/INNER.BIN"], Pattern(1, 3));
            EXPECT_EQ(data["/SUB/F139.DAT"], Pattern(2048, 4));
        }
        // The file nodes hold the reader beyond the importer's reference.
        EXPECT_EQ(reader->Release(), withData != 0 ? 44u : 0u);
        EXPECT_EQ(destroyed, withData == 0);
        delete fs;
        EXPECT_TRUE(destroyed);
    }
}

TEST(ImageImport, JolietTakesTheSupplementaryDescriptor) {
    auto* reader = new MemoryReader(SoundImage(true).bytes);
    TestFs joliet;
    ASSERT_EQ(joliet.ImportTrack(reader, 1, 1, 1), 0);
    EXPECT_EQ(joliet.volume, "Sound_Joliet");  // a d-string, letters keep their case
    std::vector<std::string> tree;
    Walk(joliet.Root(), "", &tree);
    EXPECT_EQ(tree, (std::vector<std::string>{"/File.txt @0 5000 data", "/Sub/ @25 2048",
                                              "/Sub/inner.bin @0 1 data"}));
    // The primary tree of the same image.
    TestFs primary;
    ASSERT_EQ(primary.ImportTrack(reader, 1, 0, 0), 0);
    EXPECT_EQ(Names(primary.Root()).size(), 4u);
    reader->Release();

    // Only a primary descriptor: no Joliet tree to import.
    auto* plain = new MemoryReader(SoundImage(false).bytes);
    TestFs none;
    EXPECT_EQ(none.ImportTrack(plain, 1, 1, 1), 22);
    EXPECT_EQ(none.Root()->GetKids(), nullptr);
    plain->Release();
}

TEST(ImageImport, RefusedArguments) {
    auto* reader = new MemoryReader(SoundImage().bytes);
    TestFs fs;
    EXPECT_EQ(fs.ImportTrack(nullptr, 1, 0, 1), 22);
    EXPECT_EQ(fs.ImportTrack(reader, 0, 0, 1), 22);
    EXPECT_EQ(fs.ImportTrack(reader, 2, 0, 1), 22);
    fs.Fail(9);
    EXPECT_EQ(fs.ImportTrack(reader, 1, 0, 1), 9);
    EXPECT_EQ(reader->Release(), 0u);

    // No descriptor at all in blocks 16 to 20, and an image too short for any.
    ImageBuilder blank(30);
    auto* empty = new MemoryReader(blank.bytes);
    TestFs a;
    EXPECT_EQ(a.ImportTrack(empty, 1, 0, 1), 22);
    EXPECT_EQ(empty->reads, 5);
    empty->Release();
    auto* tiny = new MemoryReader(std::vector<unsigned char>(2048 * 10));
    TestFs b;
    EXPECT_EQ(b.ImportTrack(tiny, 1, 0, 1), 22);
    tiny->Release();
}

// A track that starts at block 5000 of a disc: descriptors and extents are
// absolute block numbers.
TEST(ImageImport, TrackStartingLate) {
    ImageBuilder image(40);
    image.Descriptor(16, 1, "LATE", 5020, 2048);
    image.Descriptor(17, 255, "", 0, 0);
    image.Directory(20, 5020, {{5030, 3, 0, "A.TXT;1"}, {30, 3, 0, "B.TXT;1"}});
    // The directory records speak in disc blocks; the builder does not.
    Record(image.Block(20), 5020, 2048, 2, std::string(1, '\0'));
    image.Fill(30, "abc");
    auto* reader = new MemoryReader(image.bytes, nullptr, 5000);
    TestFs fs;
    // B.TXT names block 30, before the track: refused, A.TXT kept.
    EXPECT_EQ(fs.ImportTrack(reader, 1, 0, 1), 22);
    ASSERT_EQ(Names(fs.Root()), (std::vector<std::string>{"A.TXT"}));
    EXPECT_EQ(ReadAll(fs.Root()->GetKids()->GetContentReader()), "abc");
    reader->Release();
}

TEST(ImageImport, DamagedTreesStopWithWhatWasImported) {
    struct Case {
        const char* what;
        std::function<void(ImageBuilder&)> damage;
        std::vector<std::string> kept;  // names under the root, newest first
    };
    const std::vector<std::string> all = {"SUB", "ZERO.TXT", "HIDDEN.TXT", "FILE.TXT"};
    const std::vector<std::string> beforeSub = all;  // SUB is linked before its walk
    const Case cases[] = {
        {"directory naming itself",
         [](ImageBuilder& im) {
             im.Directory(23, 21, {{23, 2048, 2, "SELF"}});
         },
         beforeSub},
        {"directory naming the root",
         [](ImageBuilder& im) {
             im.Directory(23, 21, {{20, 2048, 2, "UP"}});
         },
         beforeSub},
        {"two directories on one extent",
         [](ImageBuilder& im) {
             im.Directory(23, 21, {{21, 4096, 2, "AGAIN"}});
         },
         beforeSub},
        {"record shorter than 34 bytes", [](ImageBuilder& im) { im.Block(20)[68] = 20; }, {}},
        {"identifier past its record", [](ImageBuilder& im) { im.Block(20)[68 + 32] = 60; }, {}},
        {"record past its block",
         [](ImageBuilder& im) { Record(im.Block(23) + 2000, 34, 1, 0, std::string(40, 'L')); },
         beforeSub},
        {"record past the directory's length",
         [](ImageBuilder& im) {
             // The root's length says 100 bytes; its third record starts at 68.
             Both32(im.Block(16) + 156 + 10, 100);
         },
         {}},
        {"file extent past the track",
         [](ImageBuilder& im) { Both32(im.Block(20) + 68 + 2, 39); },
         {}},
        {"file length past the track",
         [](ImageBuilder& im) { Both32(im.Block(20) + 68 + 10, 0xFFFFFFFFu); },
         {}},
        {"directory extent past the track",
         [](ImageBuilder& im) {
             im.Directory(23, 21, {{4000000000u, 2048, 2, "FAR"}});
         },
         beforeSub},
        {"directory length past the track",
         [](ImageBuilder& im) {
             im.Directory(23, 21, {{36, 0x7FFFFFFF, 2, "LONG"}});
         },
         beforeSub},
        {"root record not a directory", [](ImageBuilder& im) { im.Block(16)[156 + 25] = 0; }, {}},
        {"root record cut", [](ImageBuilder& im) { im.Block(16)[156] = 10; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageBuilder image = SoundImage();
        c.damage(image);
        bool destroyed = false;
        auto* reader = new MemoryReader(image.bytes, &destroyed);
        {
            TestFs fs;
            EXPECT_EQ(fs.ImportTrack(reader, 1, 0, 1), 22);
            EXPECT_EQ(Names(fs.Root()), c.kept);
            EXPECT_LE(reader->reads, 10);  // no directory is read twice
            reader->Release();
        }
        EXPECT_TRUE(destroyed);
    }
}

TEST(ImageImport, DepthIsBounded) {
    // A chain of 80 directories, each inside the one before: deeper than an
    // import goes.
    const unsigned int levels = 80;
    ImageBuilder image(40 + levels);
    image.Descriptor(16, 1, "DEEP", 20, 2048);
    image.Descriptor(17, 255, "", 0, 0);
    for (unsigned int i = 0; i < levels; ++i) {
        std::vector<Entry> entries;
        if (i + 1 < levels) {
            entries.push_back({20 + i + 1, 2048, 2, "D" + std::to_string(i + 1)});
        }
        image.Directory(20 + i, i == 0 ? 20 : 20 + i - 1, entries);
    }
    auto* reader = new MemoryReader(image.bytes);
    TestFs fs;
    EXPECT_EQ(fs.ImportTrack(reader, 1, 0, 0), 22);
    unsigned int depth = 0;
    for (Ccdb_BaseTreeNode* n = fs.Root()->GetKids(); n != nullptr; n = n->GetKids()) {
        ++depth;
    }
    EXPECT_EQ(depth, Ccdb_BaseFileSystem::kMaxImportDepth);
    reader->Release();
}

TEST(ImageImport, ManyDirectoriesEachVisitedOnce) {
    // 300 empty directories beside each other, then one more naming the
    // extent of the 150th again.
    const unsigned int count = 300;
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat);
        ImageBuilder image(40 + count + 20);
        image.Descriptor(16, 1, "WIDE", 20, 10 * 2048);
        image.Descriptor(17, 255, "", 0, 0);
        std::vector<Entry> entries;
        for (unsigned int i = 0; i < count; ++i) {
            entries.push_back({40 + i, 2048, 2, "D" + std::to_string(1000 + i)});
            image.Directory(40 + i, 20, {});
        }
        if (repeat) {
            entries.push_back({40 + 150, 2048, 2, "D9999"});
        }
        // Root records fill blocks 20 to 29.
        image.Directory(20, 20, entries, 10);
        auto* reader = new MemoryReader(image.bytes);
        TestFs fs;
        EXPECT_EQ(fs.ImportTrack(reader, 1, 0, 0), repeat ? 22 : 0);
        EXPECT_EQ(Names(fs.Root()).size(), count + (repeat ? 1 : 0));
        reader->Release();
    }
}

// Random damage to the descriptor and the directories: every import ends
// with an answer, reads no buffer out of bounds (ASan) and frees its reader
// with its nodes.
TEST(ImageImport, RandomDamageNeverHangsOrOverruns) {
    const ImageBuilder sound = SoundImage(true);
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const unsigned int targets[] = {16, 17, 20, 21, 22, 23, 24, 25};
    int imported = 0;
    for (int round = 0; round < 1500; ++round) {
        ImageBuilder image = sound;
        const unsigned int changes = 1 + next() % 8;
        for (unsigned int i = 0; i < changes; ++i) {
            const unsigned int block = targets[next() % 8];
            const unsigned int offset =
                block == 16 || block == 17 ? 156 + next() % 34 : next() % 400;
            image.Block(block)[offset] = static_cast<unsigned char>(next());
        }
        bool destroyed = false;
        auto* reader = new MemoryReader(image.bytes, &destroyed);
        {
            TestFs fs;
            const int status = fs.ImportTrack(reader, 1, static_cast<int>(round % 2), 1);
            EXPECT_TRUE(status == 0 || status == 22) << round << " " << status;
            imported += status == 0 ? 1 : 0;
            EXPECT_LE(reader->reads, 20) << round;
            reader->Release();
        }
        ASSERT_TRUE(destroyed) << round;
    }
    EXPECT_GT(imported, 0);
}

// Real images from the tools people use: the import walks the tree they
// wrote and finds the data where they put it.
TEST(ImageImport, ImagesOfXorrisoAndGenisoimage) {
    ORV_REQUIRE_TOOL("xorriso", "genisoimage");
    TempDir dir;
    const std::string src = dir / "src";
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + src + "/SUB/EMPTY " + src + "/SUB/DEEP/ER"), 0);
    const std::map<std::string, std::string> files = {
        {"/A.TXT", "hello"},
        {"/ZERO.TXT", ""},
        {"/SUB/B.BIN", Pattern(5000, 9)},
        {"/SUB/DEEP/ER/C.DAT", Pattern(2048 * 3, 5)},
        {"/SUB/D2047.BIN", Pattern(2047, 6)},
    };
    for (const auto& [path, data] : files) {
        ASSERT_TRUE(plat::testing::WriteFile(src + path, data));
    }
    const std::string commands[] = {
        "xorriso -as mkisofs -quiet -J -V MADE_BY_XORRISO -o " + dir.path() + "/x.iso " + src,
        "genisoimage -quiet -J -V MADE_BY_GENISO -o " + dir.path() + "/g.iso " + src,
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        std::string output;
        ASSERT_EQ(plat::testing::RunShell(command, &output), 0) << output;
        const std::string image = command.find("xorriso") == 0 ? dir / "x.iso" : dir / "g.iso";
        const std::string before = plat::testing::Sha256Of(image);
        auto* reader = new Ccdb_ImageFileDataReader(image.c_str());
        ASSERT_EQ(reader->GetInitStatus(), 0u);
        for (int joliet : {0, 1}) {
            TestFs fs;
            ASSERT_EQ(fs.ImportTrack(reader, 1, joliet, 1), 0) << joliet;
            std::map<std::string, std::string> got;
            std::vector<std::string> tree;
            Walk(fs.Root(), "", &tree, [&](const std::string& path, Node* node) {
                if (node->IsDirectory() == 0) {
                    got[path] = ReadAll(node->GetContentReader());
                }
            });
            EXPECT_EQ(got, files) << joliet;
            EXPECT_NE(
                std::find_if(tree.begin(), tree.end(),
                             [](const std::string& s) { return s.rfind("/SUB/EMPTY/", 0) == 0; }),
                tree.end());
            EXPECT_EQ(fs.volume.substr(0, 8), "MADE_BY_");
        }
        // Without data the nodes keep the blocks xorriso reports.
        TestFs onDisc;
        ASSERT_EQ(onDisc.ImportTrack(reader, 1, 0, 0), 0);
        std::map<std::string, std::string> blocks;
        std::vector<std::string> tree;
        Walk(onDisc.Root(), "", &tree, [&](const std::string& path, Node* node) {
            if (node->IsDirectory() == 0 && node->GetDataLength() != 0) {
                blocks[path] = std::to_string(node->GetFileLocation()) + " " +
                               std::to_string(node->GetDataLength());
            }
        });
        std::string report;
        ASSERT_EQ(plat::testing::RunShellStdout(
                      "xorriso -indev " + image + " -find / -type f -exec report_lba 2>/dev/null",
                      &report),
                  0);
        std::map<std::string, std::string> expected;
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            unsigned int xt = 0, lba = 0, count = 0, size = 0;
            char path[512] = {};
            if (std::sscanf(line.c_str(), "File data lba: %u , %u , %u , %u , '%511[^']'", &xt,
                            &lba, &count, &size, path) == 5 &&
                size != 0) {
                std::string p = path;
                p = p.substr(0, p.find(';'));
                expected[p] = std::to_string(lba) + " " + std::to_string(size);
            }
        }
        EXPECT_EQ(expected.size(), 4u) << report;
        EXPECT_EQ(blocks, expected);
        reader->Release();
        EXPECT_EQ(plat::testing::Sha256Of(image), before);  // a reader never writes
    }
}

}  // namespace
