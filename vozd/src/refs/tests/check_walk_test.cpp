// The check's walk over a directory tree held in memory: what it counts,
// what it refuses (names no caller may get, cycles, a tree too deep), how a
// failure ends it, and that whatever ends it, every search and directory it
// opened is let go. Also the check's entry over devices that hold no
// volume: it refuses them and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "enginetest/byte_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_check.h"
#include "vozd/src/refs/refs_check_walk.h"

namespace {

using namespace VOZD;

// One node of the tree: a directory lists its children by node index.
struct Node {
    std::u16string name;
    bool dir = false;
    // Search entries report this as the object id. Add makes it unique, but a test may overwrite
    // it to make two nodes pass for the same object.
    uint64_t id = 0;
    // Independent of size below: a node can claim 0x20000 allocated bytes and still hold 10
    // readable ones.
    uint64_t allocated = 0;
    // Indices stay valid when the node vector grows, and one index may stand under several
    // parents, which is how a test builds a cycle.
    std::vector<size_t> children;
    // FindNext of this directory fails with this status at this entry.
    size_t failAt = SIZE_MAX;
    // Consulted when a search reaches position failAt; the default SIZE_MAX lies beyond the end of
    // these lists, so an unchanged node never fails here.
    Result failWith = api::kOk;
    // Opening this node fails with this status; reading it with readWith.
    Result openWith = api::kOk;
    Result readWith = api::kOk;
    uint64_t size = 10;
};

// The fakes keep a plain pointer to this tree and adjust its counters as they are made and
// destroyed, so it has to outlive the objects opened over it. The open counts must return to zero,
// while infoReads and bytesRead only grow.
struct Tree {
    std::vector<Node> nodes;
    // Objects alive now, and the most directories open at once.
    int dirsOpen = 0;
    int numeratorsOpen = 0;
    int filesOpen = 0;
    int infoReads = 0;
    uint64_t bytesRead = 0;

    // Adds a node without linking it to a parent; the first one added is index 0, the root Walk
    // starts from. The id is taken before the push, so it is 0x1000 plus the node's own index: the
    // third node is index 2 with id 0x1002.
    size_t Add(const std::u16string& name, bool dir, uint64_t allocated = 0) {
        Node n;
        n.name = name;
        n.dir = dir;
        n.id = 0x1000 + nodes.size();
        n.allocated = allocated;
        nodes.push_back(n);
        return nodes.size() - 1;
    }
    // The parent is passed as an index and looked up after Add, because the push may move the
    // vector and would leave a reference to the parent dangling.
    size_t AddUnder(size_t parent, const std::u16string& name, bool dir, uint64_t allocated = 0) {
        const size_t i = Add(name, dir, allocated);
        nodes[parent].children.push_back(i);
        return i;
    }
};

// Holds no place in the tree itself: FakeDir::FindNext keeps the place in the position inherited
// from CEntryNumerator. What this class adds is the count of searches still open.
class FakeNumerator final : public CEntryNumerator {
public:
    FakeNumerator(api::IBaseMemoryManager* mm, Tree* tree) : CEntryNumerator(mm), m_tree(tree) {
        ++m_tree->numeratorsOpen;
    }
    // The counter is reached through a member, so it must be lowered before the object deletes
    // itself. The private destructor keeps outside code from deleting a FakeNumerator directly and
    // skipping the count.
    void Destroy() override {
        --m_tree->numeratorsOpen;
        delete this;
    }

private:
    ~FakeNumerator() override = default;
    Tree* m_tree;
};

class FakeFile final : public CFile {
public:
    FakeFile(api::IBaseMemoryManager* mm, Tree* tree, size_t node)
        : CFile(mm), m_tree(tree), m_node(node) {
        m_type = kFileObject;
        ++m_tree->filesOpen;
    }
    void Destroy() override {
        --m_tree->filesOpen;
        delete this;
    }
    Result GetObjectInfo(FileInfo* info) override {
        ++m_tree->infoReads;
        std::memset(info, 0, sizeof(*info));
        info->objectId = m_tree->nodes[m_node].id;
        return api::kOk;
    }
    // Setting information or size, writing, unlinking and renaming are all refused by these fakes,
    // so a walk that depended on changing something would get an error here.
    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kErrNotSupported; }
    uint64_t GetObjectID() const override { return m_tree->nodes[m_node].id; }
    // With close set the object is gone when this returns, so the caller may not touch it again
    // and nothing after Destroy may use a member.
    Result Flush(bool close) override {
        if (close) {
            Destroy();
        }
        return api::kOk;
    }
    Result GetSize(uint64_t* size, uint64_t* valid, uint64_t* allocated) override {
        *size = *valid = m_tree->nodes[m_node].size;
        *allocated = m_tree->nodes[m_node].allocated;
        return api::kOk;
    }
    Result SetSize(uint64_t, const uint64_t*, uint64_t*) override { return api::kErrNotSupported; }
    // Reading at or past the end succeeds with zero bytes done, and a read across the end is cut
    // short. With size 10, offset 4 and length 100 give 6 bytes, offset 10 gives 0. An injected
    // failure returns before done or the byte counter is touched.
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override {
        const Node& n = m_tree->nodes[m_node];
        if (n.readWith != api::kOk) {
            return n.readWith;
        }
        *done = offset >= n.size ? 0 : size_t(std::min<uint64_t>(length, n.size - offset));
        std::memset(buffer, 'x', *done);
        m_tree->bytesRead += *done;
        return api::kOk;
    }
    Result Write(uint64_t, size_t*, const void*, size_t) override { return api::kErrNotSupported; }

private:
    ~FakeFile() override = default;
    Tree* m_tree;
    size_t m_node;
};

// A directory is a node index plus the shared tree, so opening the same node twice gives two
// objects that are counted separately and must each be destroyed.
class FakeDir final : public CDir {
public:
    FakeDir(api::IBaseMemoryManager* mm, Tree* tree, size_t node)
        : CDir(mm), m_tree(tree), m_node(node) {
        m_type = kDirectory;
        ++m_tree->dirsOpen;
    }
    void Destroy() override {
        --m_tree->dirsOpen;
        delete this;
    }
    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kErrNotSupported; }
    uint64_t GetObjectID() const override { return m_tree->nodes[m_node].id; }
    Result Flush(bool close) override {
        if (close) {
            Destroy();
        }
        return api::kOk;
    }
    Result Unlink(uint8_t, const void*, uint32_t, CFSObject*) override {
        return api::kErrNotSupported;
    }
    // The caller owns the numerator and has to destroy it. FindNext uses its position directly as
    // an index into the children, so the listing begins with the first child when a new numerator
    // stands at 0.
    Result StartFind(CEntryNumerator** out, uint32_t) override {
        *out = new (GetMemMgr()) FakeNumerator(GetMemMgr(), m_tree);
        return api::kOk;
    }
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override {
        const Node& self = m_tree->nodes[m_node];
        const uint64_t at = numerator->GetPosition();
        // Tested before the end of the list, so a failure can also be placed just after the last
        // child. The position is not advanced, and calling again gives the same failure.
        if (at == self.failAt) {
            return self.failWith;
        }
        if (at >= self.children.size()) {
            // This status is the ordinary end of a listing. An open can return the same code for
            // an entry that was listed, and there it has to mean damage.
            return api::kErrNotFound;
        }
        numerator->SetPosition(at + 1);
        const Node& child = m_tree->nodes[self.children[at]];
        std::memset(info, 0, sizeof(*info));
        info->objectId = child.id;
        // The kind of an entry travels in the attributes: 0x10 for a directory, 0x20 for a file.
        info->attributes = child.dir ? 0x10 : 0x20;
        info->allocatedSize = child.allocated;
        info->nameKind = kNameUtf16;
        // The length counts UTF-16 units while the copy below counts bytes, hence the doubling: a
        // three-letter name has length 3 and copies 6 bytes. A NUL inside the name survives
        // because nothing looks for a terminator.
        info->nameLength = uint16_t(child.name.size());
        std::memcpy(info->name, child.name.data(), child.name.size() * 2);
        return api::kOk;
    }
    Result GetFileInfo(uint8_t, const void*, uint32_t, FileInfo*) override {
        return api::kErrNotSupported;
    }
    Result Rename(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*,
                  uint32_t) override {
        return api::kErrNotSupported;
    }
    // Looks for directories alone; a file of the same name gives kErrNotFound. The new object
    // belongs to the caller, and on failure the out pointer is left as it was.
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override {
        size_t node = 0;
        const Result found = Find(kind, name, length, true, &node);
        if (found != api::kOk) {
            return found;
        }
        *out = new (GetMemMgr()) FakeDir(GetMemMgr(), m_tree, node);
        return api::kOk;
    }
    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo*) override {
        size_t node = 0;
        const Result found = Find(kind, name, length, false, &node);
        if (found != api::kOk) {
            return found;
        }
        *out = new (GetMemMgr()) FakeFile(GetMemMgr(), m_tree, node);
        return api::kOk;
    }

private:
    ~FakeDir() override = default;
    // Name and kind must both match, and the first match in child order wins. The node's injected
    // open failure is returned before any object is made, so a refused open leaves the counters
    // unchanged.
    Result Find(uint8_t kind, const void* name, uint32_t length, bool dir, size_t* node) const {
        if (kind != kNameUtf16) {
            return api::kErrInvalid;
        }
        // Built from pointer and length, so a name with a NUL in the middle is compared whole.
        const std::u16string wanted(static_cast<const char16_t*>(name), length);
        for (size_t i : m_tree->nodes[m_node].children) {
            const Node& n = m_tree->nodes[i];
            if (n.name == wanted && n.dir == dir) {
                if (n.openWith != api::kOk) {
                    return n.openWith;
                }
                *node = i;
                return api::kOk;
            }
        }
        return api::kErrNotFound;
    }
    Tree* m_tree;
    size_t m_node;
};

class CheckWalk : public ::testing::Test {
protected:
    CheckWalk() : m_mm(new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0)) {}
    ~CheckWalk() override {
        // Read after the test body has run and before the manager is released, so a check,
        // directory, file or numerator that was not given back shows as bytes in use.
        api::IMemoryManager::MemStat stat = {};
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory left allocated";
        m_mm->Release();
    }

    // Walks the tree from node 0; leaves the summary in *summary.
    Result Walk(Tree* tree, CHKDSK_INFO* summary = nullptr, uint64_t* bad = nullptr) {
        // A new check for each walk, so the summary and the count of bad entries do not carry over
        // when a test walks several trees.
        CCheckRefs* check = CCheckRefs::Create(m_mm, nullptr, &m_clock);
        // An ASSERT cannot be used in a function that returns a value, so the null case is
        // reported here and then left by hand.
        EXPECT_NE(check, nullptr);
        if (check == nullptr) {
            return api::kErrNoMemory;
        }
        auto* root = new (m_mm) FakeDir(m_mm, tree, 0);
        const Result r = check->DoEnumerate(&m_sink, root);
        // Both results are read from the check object and must be copied out before it is
        // destroyed.
        if (summary != nullptr) {
            *summary = check->Summary();
        }
        if (bad != nullptr) {
            *bad = check->BadEntries();
        }
        // The root stays the property of this function and DoEnumerate must not destroy it. It is
        // counted in dirsOpen like any other directory, so the zero expected below includes it.
        root->Destroy();
        check->Destroy();
        // Whatever ended the walk, nothing it opened is left open.
        EXPECT_EQ(tree->dirsOpen, 0);
        EXPECT_EQ(tree->numeratorsOpen, 0);
        EXPECT_EQ(tree->filesOpen, 0);
        return r;
    }

    core::TMemMgr* m_mm;
    testing_vol::FixedTime m_clock;
    testing_dev::MessageSink m_sink;
};

TEST_F(CheckWalk, CountsEveryFileAndDirectoryAndAddsTheirSizes) {
    Tree tree;
    tree.Add(u"", true);
    const size_t a = tree.AddUnder(0, u"a", true, 0x10000);
    tree.AddUnder(0, u"f1", false, 0x20000);
    const size_t b = tree.AddUnder(a, u"b", true, 0x10000);
    tree.AddUnder(a, u"f2", false, 0);
    tree.AddUnder(b, u"f3", false, 0x30000);
    tree.AddUnder(b, u"\u00e9t\u00e9", false, 0x10000);
    tree.AddUnder(b, u"empty", true);
    CHKDSK_INFO s = {};
    EXPECT_EQ(Walk(&tree, &s), api::kOk);
    EXPECT_EQ(uint64_t(s.Files), 4u);
    EXPECT_EQ(uint64_t(s.RecordsChecked), 4u);
    // The three are a, b and empty; the root is not counted.
    EXPECT_EQ(uint64_t(s.Directories), 3u);
    // Directories add their allocated size too: 0x20000 for f1, 0x10000 each for a and b, 0x30000
    // for f3 and 0x10000 for the accented name, together 0x80000. The file f2 and the directory
    // empty add nothing.
    EXPECT_EQ(uint64_t(s.FileBytes), 0x20000u + 0x10000 * 2 + 0x30000 + 0x10000);
    // Every file was opened, its information read and its data.
    EXPECT_EQ(tree.infoReads, 4);
    EXPECT_EQ(tree.bytesRead, 4u * 10);
}

TEST_F(CheckWalk, EmptyRootCountsNothing) {
    Tree tree;
    tree.Add(u"", true);
    CHKDSK_INFO s = {};
    EXPECT_EQ(Walk(&tree, &s), api::kOk);
    EXPECT_EQ(uint64_t(s.Files), 0u);
    EXPECT_EQ(uint64_t(s.Directories), 0u);
    EXPECT_EQ(uint64_t(s.FileBytes), 0u);
}

// Names a directory on disk might hold that no caller may be handed.
TEST_F(CheckWalk, RefusesNamesNoCallerMayGet) {
    // The explicit length 3 in the NUL case is needed: built from the bare literal, the string
    // would stop after the first letter and be a sound name.
    const struct {
        const char* what;
        std::u16string name;
        bool dir;
    } cases[] = {
        {"slash", u"a/b", false},
        {"slash in a directory name", u"../x", true},
        {"NUL", std::u16string(u"a\0b", 3), false},
        {"dot", u".", true},
        {"dot dot", u"..", true},
        {"dot dot as a file", u"..", false},
        {"empty", u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        tree.Add(u"", true);
        // A sound entry comes first, so the bad name is met with the search already under way, and
        // the count of 1 shows that the good one was not taken for bad.
        tree.AddUnder(0, u"good", false, 0x10000);
        tree.AddUnder(0, c.name, c.dir);
        uint64_t bad = 0;
        EXPECT_EQ(Walk(&tree, nullptr, &bad), api::kErrInconsistent);
        EXPECT_EQ(bad, 1u);
    }
    // Names that look odd but are sound are walked.
    for (const std::u16string& name : {std::u16string(u"..."), std::u16string(u".a"),
                                       std::u16string(u"a.."), std::u16string(255, u'\u00fc')}) {
        Tree tree;
        tree.Add(u"", true);
        tree.AddUnder(0, name, false);
        EXPECT_EQ(Walk(&tree), api::kOk);
    }
}

TEST_F(CheckWalk, DirectoryMetTwiceIsACycle) {
    Tree tree;
    tree.Add(u"", true);
    const size_t a = tree.AddUnder(0, u"a", true);
    const size_t b = tree.AddUnder(a, u"b", true);
    // b lists a again: a walk without a visited set would never end.
    tree.nodes[b].children.push_back(a);
    uint64_t bad = 0;
    EXPECT_EQ(Walk(&tree, nullptr, &bad), api::kErrInconsistent);
    EXPECT_EQ(bad, 1u);

    // The root listed under itself.
    Tree self;
    self.Add(u"", true);
    const size_t r = self.AddUnder(0, u"r", true);
    // This node has no children, so the shared id is all that gives it away. The walk must
    // therefore know the root's id before it looks at the first entry.
    self.nodes[r].id = self.nodes[0].id;
    EXPECT_EQ(Walk(&self), api::kErrInconsistent);
}

// A chain of directories `levels` deep below the root.
Tree Chain(uint32_t levels) {
    Tree tree;
    tree.Add(u"", true);
    // Moves down one directory per turn. Chain(2) gives the root, two directories named d and the
    // leaf in the lower one, so the summary's directory count equals levels.
    size_t at = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        at = tree.AddUnder(at, u"d", true);
    }
    tree.AddUnder(at, u"leaf", false, 0x10000);
    return tree;
}

// Checks both sides of the limit: at exactly the limit the leaf in the deepest directory is still
// reached and counted, and one level more is refused as a single bad entry.
TEST_F(CheckWalk, DepthIsLimited) {
    Tree deep = Chain(kRefs1CheckDepthLimit);
    CHKDSK_INFO s = {};
    EXPECT_EQ(Walk(&deep, &s), api::kOk);
    EXPECT_EQ(uint64_t(s.Directories), kRefs1CheckDepthLimit);
    EXPECT_EQ(uint64_t(s.Files), 1u);

    Tree deeper = Chain(kRefs1CheckDepthLimit + 1);
    uint64_t bad = 0;
    EXPECT_EQ(Walk(&deeper, nullptr, &bad), api::kErrInconsistent);
    EXPECT_EQ(bad, 1u);
}

// A failure anywhere in the walk ends it with that status; the check's
// own caller tells damage from other failures.
TEST_F(CheckWalk, FirstFailureEndsTheWalk) {
    const Result statuses[] = {api::kErrInconsistent, api::kErrRead, api::kErrNoMemory};
    for (Result status : statuses) {
        SCOPED_TRACE(status);
        {
            Tree tree;
            tree.Add(u"", true);
            const size_t a = tree.AddUnder(0, u"a", true);
            const size_t b = tree.AddUnder(a, u"b", true);
            tree.AddUnder(b, u"x", false);
            tree.AddUnder(b, u"y", false);
            // Entry 0 is listed and entry 1 fails, so the walk stops with the searches of the
            // root, a and b under way, and Walk then checks that all of them were let go.
            tree.nodes[b].failAt = 1;
            tree.nodes[b].failWith = status;
            EXPECT_EQ(Walk(&tree), status) << "search of a directory three deep";
        }
        {
            Tree tree;
            tree.Add(u"", true);
            const size_t a = tree.AddUnder(0, u"a", true);
            tree.AddUnder(a, u"x", false);
            const size_t y = tree.AddUnder(a, u"y", false);
            tree.nodes[y].openWith = status;
            EXPECT_EQ(Walk(&tree), status) << "open of a file";
        }
        {
            Tree tree;
            tree.Add(u"", true);
            const size_t a = tree.AddUnder(0, u"a", true);
            const size_t b = tree.AddUnder(a, u"b", true);
            // The failure comes from the parent's OpenDir, before an object for b exists; the root
            // and a are open at that moment.
            tree.nodes[b].openWith = status;
            EXPECT_EQ(Walk(&tree), status) << "open of a directory";
        }
        {
            Tree tree;
            tree.Add(u"", true);
            const size_t a = tree.AddUnder(0, u"a", true);
            const size_t x = tree.AddUnder(a, u"x", false);
            // Here the file object already exists when the read fails, so it must be released on
            // the error path as well.
            tree.nodes[x].readWith = status;
            EXPECT_EQ(Walk(&tree), status) << "read of a file";
        }
    }
}

// An entry the search lists that its directory then cannot find is
// damage, not an ordinary end of the walk.
TEST_F(CheckWalk, ListedEntryThatCannotBeOpenedIsDamage) {
    for (bool dir : {true, false}) {
        Tree tree;
        tree.Add(u"", true);
        const size_t x = tree.AddUnder(0, u"x", dir);
        tree.nodes[x].openWith = api::kErrNotFound;
        EXPECT_EQ(Walk(&tree), api::kErrInconsistent) << dir;
    }
}

TEST(CheckName, Rule) {
    // Of the single-character names, a dot or a slash is refused while a space is accepted; a
    // backslash is no separator here, and three dots are an ordinary name.
    const struct {
        std::u16string name;
        bool usable;
    } cases[] = {
        {u"a", true},
        {u"...", true},
        {u" ", true},
        {u"a\\b", true},
        {u"", false},
        {u".", false},
        {u"..", false},
        {u"/", false},
        {u"a/", false},
        {std::u16string(u"\0", 1), false},
        {u"\u4e2d\u6587", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RefsCheckNameUsable(reinterpret_cast<const uint16_t*>(c.name.data()),
                                      uint32_t(c.name.size())),
                  c.usable)
            << std::string(c.name.begin(), c.name.end());
    }
    // A null name with a length that is not zero must be refused without being read.
    EXPECT_FALSE(RefsCheckNameUsable(nullptr, 3));
}

// The entry over devices without a volume: each is refused, the summary
// still comes out (status 1: the walk did not complete), the device is not
// written; a bad-block scan is refused with a message and the check goes on.
TEST(CheckEntry, RefusesWhatIsNoVolumeAndWritesNothing) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    std::vector<uint8_t> bytes(8 << 20, 0);
    testing_dev::ByteDevice device(&bytes, false, true);
    CHKDSK_INFO info = {};
    // Arguments the check cannot go without.
    EXPECT_EQ(CheckRefs(nullptr, &device, svc.strings, &clock, &sink, nullptr, nullptr, &info),
              api::kErrInvalid);
    EXPECT_EQ(CheckRefs(svc.mm, nullptr, svc.strings, &clock, &sink, nullptr, nullptr, &info),
              api::kErrInvalid);
    EXPECT_EQ(CheckRefs(svc.mm, &device, nullptr, &clock, &sink, nullptr, nullptr, &info),
              api::kErrInvalid);
    EXPECT_EQ(CheckRefs(svc.mm, &device, svc.strings, nullptr, &sink, nullptr, nullptr, &info),
              api::kErrInvalid);
    EXPECT_EQ(CheckRefs(svc.mm, &device, svc.strings, &clock, nullptr, nullptr, nullptr, &info),
              api::kErrInvalid);

    // Zeros, and bytes that only start like a boot sector.
    std::vector<uint8_t> noise(bytes.size());
    for (size_t i = 0; i < noise.size(); ++i) {
        // The second term shifts the pattern by one for each 512 bytes, so neighbouring sectors
        // differ: byte 0 is 0 and byte 512 is 1.
        noise[i] = uint8_t(i * 7 + (i >> 9));
    }
    // Puts the file system name where a boot sector carries it, so the image has to be refused on
    // something other than a missing name.
    std::memcpy(noise.data() + 3, "ReFS\0\0\0\0", 8);
    for (std::vector<uint8_t>* image : {&bytes, &noise}) {
        const std::vector<uint8_t> before = *image;
        testing_dev::ByteDevice dev(image, false, true);
        for (uint8_t fix : {0, 1}) {
            OptCheck options = {};
            options.fix = fix;
            options.scanBad = 1;
            // Clearing the summary and the messages before each run keeps the answers of the
            // previous one from satisfying the expectations below.
            info = {};
            sink.messages.clear();
            EXPECT_NE(CheckRefs(svc.mm, &dev, svc.strings, &clock, &sink, svc.log, &options, &info),
                      api::kOk);
            EXPECT_EQ(uint64_t(info.Status), kCheckNotSupported);
            ASSERT_FALSE(sink.messages.empty());
            EXPECT_EQ(sink.messages[0], "Bad blocks recovery is not implemented.");
        }
        // The count covers both runs on this image. It would also catch a write that put back the
        // same bytes, which the comparison of contents cannot see.
        EXPECT_EQ(dev.writes, 0u);
        EXPECT_TRUE(*image == before);
    }
}

}  // namespace
