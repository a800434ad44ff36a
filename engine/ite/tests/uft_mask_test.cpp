// Path lists parsed into mask lists, the marks they set over a tree built
// in the test, handing a list back, deleting and estimating excluded objects.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_records.h"

namespace {

using testing_services::EngineServices;
using namespace ite;

// Keeps the low byte of each UTF-16 unit, so it is exact for the ASCII names used here and lossy
// for anything beyond Latin-1.
std::string Narrow(const uint16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(s[i]));
    return out;
}

// A byte multistring from strings.
std::string Multi(const std::vector<std::string>& items) {
    // Each item gets its own terminator and one more ends the list: {"/a", "/b"} becomes
    // "/a\0/b\0\0". An empty vector gives a single NUL, which is an empty list.
    std::string out;
    for (const std::string& s : items) {
        out += s;
        out.push_back('\0');
    }
    out.push_back('\0');
    return out;
}

// Fixture for a tree put together in memory, with no device or volume behind it. Every name is
// added through Add(), which also records its path in m_paths, so tests can compare marks as sets
// of readable paths.
class MaskTree : public ::testing::Test {
public:
    // The tree:
    //   /A/x.tmp  /A/B/y.TMP  /A/B/z.txt  /c.txt  /d.tmp  /Doc/a.tmp
    void SetUp() override {
        m_tree = ITE_GetFileTree(m_env.mm, m_env.registry);
        ASSERT_NE(m_tree, nullptr);
        // 5 is the fixed record number of the root directory on NTFS. The ids handed to Add() stay
        // clear of it and of one another.
        m_tree->rootInfo.id = 5;
        m_tree->rootInfo.attr = kAttrDirectory;
        // No scan runs here, so the state is set by hand. EstimateExcludes() refuses a tree whose
        // state is kTreeEmpty.
        m_tree->state = kTreeScanned;
        // These three values have to agree: 8 sectors of 512 bytes make one cluster of 4096. The
        // estimate test turns clusters into sectors with the factor 8.
        m_tree->clusterSize = 4096;
        m_tree->sectorsPerCluster = 8;
        m_tree->sectorSize = 512;
        ASSERT_EQ(NameNode::LinkNode(&m_tree->idRoot, &m_tree->rootNode), api::kOk);
        NameNode* a = Add(&m_tree->rootNode, 10, "A", true);
        Add(a, 20, "x.tmp", false, 100);
        NameNode* b = Add(a, 11, "B", true);
        // The sizes sit around the cluster limit: 5000 and 4097 spill into a second cluster, while
        // 8192 fills two exactly.
        Add(b, 21, "y.TMP", false, 5000);
        Add(b, 22, "z.txt", false, 8192);
        Add(&m_tree->rootNode, 23, "c.txt", false, 1);
        Add(&m_tree->rootNode, 24, "d.tmp", false, 0);
        NameNode* doc = Add(&m_tree->rootNode, 12, "Doc", true);
        Add(doc, 25, "a.tmp", false, 4097);
        // Runs once all names are in place. A test that adds names later has to call it again
        // before it uses them.
        ASSERT_EQ(m_tree->LinkParents(nullptr, &m_tree->rootInfo, false), api::kOk);
    }
    void TearDown() override {
        // gtest calls TearDown even when a fatal assertion ended SetUp early, so the tree may not
        // exist.
        if (m_tree != nullptr) {
            EXPECT_EQ(m_tree->Destroy(), 0);
        }
    }
    // A fresh tree for the next case of a table.
    void Rebuild() {
        // The old tree goes first and m_paths is emptied with it: its keys are node pointers of
        // the destroyed tree, and NamesWith() and ObjectsWith() would dereference them.
        TearDown();
        m_tree = nullptr;
        m_paths.clear();
        SetUp();
    }
    // Adds one name under a parent that was added before it and returns its node. The name is
    // plain bytes, and its length leaves out the terminator.
    NameNode* Add(NameNode* parent, uint64_t id, const char* name, bool dir, uint64_t size = 0) {
        VOZD::FileInfo fi{};
        fi.objectId = id;
        fi.attributes = dir ? kAttrDirectory : 0;
        fi.dataSize = size;
        fi.nameKind = 1;
        fi.nameLength = static_cast<uint16_t>(std::strlen(name));
        std::memcpy(fi.name, name, fi.nameLength);
        NameNode* node = nullptr;
        // EXPECT is used because ASSERT needs a function returning void. After a failure the node
        // may still be null, so the first reported failure is the one to look at.
        EXPECT_EQ(m_tree->AddFoundFile(&fi, parent, 0, &node), api::kOk);
        // Looking up the root node creates an entry with an empty path, which is why top-level
        // names come out as "/A" and why the root itself has the path "".
        m_paths[node] = m_paths[parent] + "/" + name;
        return node;
    }
    // The normalised entries of a list, in list order, with their flags.
    std::vector<std::pair<std::string, uint64_t>> Entries(const FileMaskList& list) {
        std::vector<std::pair<std::string, uint64_t>> out;
        // Follows the list's own links, so a comparison with the result checks the order of
        // entries as well as their content.
        for (FileMask* m = list.first; m != nullptr; m = m->next)
            out.push_back({Narrow(m->path, m->length), m->flags});
        return out;
    }
    // Paths of the names whose flags hold `bit`.
    std::set<std::string> NamesWith(uint16_t bit) {
        std::set<std::string> out;
        for (const auto& [node, path] : m_paths) {
            // The root has an entry in m_paths too, so a node need not have a file name.
            if (node->fileName != nullptr && (node->fileName->nameFlags & bit) != 0)
                out.insert(path);
        }
        return out;
    }
    std::set<std::string> ObjectsWith(uint16_t bit) {
        std::set<std::string> out;
        for (const auto& [node, path] : m_paths) {
            // These marks live on the object, not on the name, so they are read from info. The
            // root is left out because the expected sets list paths below it.
            if (node->info != nullptr && node != &m_tree->rootNode && (node->info->flags & bit))
                out.insert(path);
        }
        return out;
    }
    // The comparison is exact, so a path must be spelled as it was added, "/A/B/y.TMP" and not
    // "/a/b/y.tmp". An unknown path gives null, which the callers dereference without a check.
    NameNode* Node(const std::string& path) {
        for (const auto& [node, p] : m_paths)
            if (p == path)
                return node;
        return nullptr;
    }

    // Declared before the tree pointer because the tree is built on its memory manager and
    // registry. TearDown destroys the tree while these services still exist.
    EngineServices m_env{false};
    UFileTree* m_tree = nullptr;
    // The keys are borrowed pointers that stay valid until the tree is destroyed.
    std::map<NameNode*, std::string> m_paths;
};

// Relative entries go to the head of the list and absolute ones to the tail. "/a", "/b", "*.tmp",
// "name" therefore ends as NAME, *.TMP, /A, /B: the relative pair is reversed, the absolute pair
// keeps its order.
TEST_F(MaskTree, ListsParseIntoNormalisedEntriesInApplyOrder) {
    using E = std::vector<std::pair<std::string, uint64_t>>;
    struct Case {
        const char* what;
        std::vector<std::string> list;
        bool caseSensitive;
        api::Result result;
        E want;
    };
    const Case cases[] = {
        {"root", {"/"}, false, api::kOk, {{"/", 0xA}}},
        {"lone star", {"*"}, false, api::kOk, {{"*", 0x5}}},
        {"case folds to one", {"/a/b", "/A/B"}, false, api::kOk, {{"/A/B", 0x2}}},
        {"case kept apart", {"/a/b", "/A/B"}, true, api::kOk, {{"/a/b", 0x2}, {"/A/B", 0x2}}},
        {"relative first",
         {"/a", "/b", "*.tmp", "name"},
         false,
         api::kOk,
         {{"NAME", 0x5}, {"*.TMP", 0x5}, {"/A", 0x2}, {"/B", 0x2}}},
        {"parameters",
         {"/a\r:I", "/b\r:rb", "/c\r:P", "/d\r:s"},
         false,
         api::kOk,
         {{"/A", 0x22}, {"/B", 0x17}, {"/C", 0x42}, {"/D", 0x82}}},
        {"wildcard path", {"/a/*.x"}, false, api::kOk, {{"/A/*.X", 0x6}}},
        {"dots", {"/a/./b/../c"}, false, api::kOk, {{"/A/C", 0x2}}},
        {"star in the middle refused, rest kept",
         {"/a/*/b", "/c.txt"},
         false,
         api::kErrBadValue,
         {{"/C.TXT", 0x2}}},
        {"two exclusive letters refused",
         {"/a\r:BI", "/b"},
         false,
         api::kErrInvalid,
         {{"/B", 0x2}}},
        {"relative with a slash refused", {"a/b"}, false, api::kErrBadValue, {}},
    };
    for (const Case& c : cases) {
        FileMaskList list;
        const std::string raw = Multi(c.list);
        // The first argument names the encoding: 1 is a byte multistring, 2 is UTF-16.
        EXPECT_EQ(m_tree->AddPathList(1, raw.data(), c.caseSensitive, &list), c.result) << c.what;
        EXPECT_EQ(Entries(list), c.want) << c.what;
        // The same list in UTF-16 gives the same entries.
        std::vector<uint16_t> wide(raw.begin(), raw.end());
        // A second head is needed because entries already in a list are not added again. With the
        // first list reused, the UTF-16 pass would prove nothing.
        FileMaskList list2;
        EXPECT_EQ(m_tree->AddPathList(2, wide.data(), c.caseSensitive, &list2), c.result) << c.what;
        EXPECT_EQ(Entries(list2), c.want) << c.what;
        // Both heads are locals, so their entries are handed back through the tree before the
        // heads go out of scope.
        m_tree->ClearMaskList(&list);
        m_tree->ClearMaskList(&list2);
    }
    // Nothing for a null list or head; an empty list adds nothing.
    FileMaskList list;
    EXPECT_EQ(m_tree->AddPathList(1, nullptr, false, &list), api::kOk);
    // The literal spells out one NUL and the compiler appends another, which together end the item
    // and the list. Other literals in these tests rely on the same thing.
    EXPECT_EQ(m_tree->AddPathList(1, "/a\0", false, nullptr), api::kOk);
    EXPECT_EQ(m_tree->AddPathList(1, "\0", false, &list), api::kOk);
    EXPECT_TRUE(list.Empty());
    // A path added twice (by list and by single path) is kept once.
    EXPECT_EQ(m_tree->AddFilePath(1, "/q", 0, false, &list), api::kOk);
    // Case folding and the dropped trailing slash turn "/Q/" into the same entry as "/q".
    EXPECT_EQ(m_tree->AddFilePath(1, "/Q/", 0, false, &list), api::kOk);
    EXPECT_EQ(Entries(list).size(), 1u);
    m_tree->ClearMaskList(&list);
}

TEST_F(MaskTree, ExclusionMarksTheNamesEachKindOfEntrySelects) {
    // The nine names that were added. The root is not among them, so excluding "/" means
    // everything below the root.
    const std::set<std::string> all = {"/A",     "/A/x.tmp", "/A/B", "/A/B/y.TMP", "/A/B/z.txt",
                                       "/c.txt", "/d.tmp",   "/Doc", "/Doc/a.tmp"};
    struct Case {
        const char* what;
        std::vector<std::string> list;
        api::Result result;
        std::set<std::string> excluded;
    };
    // Lists are parsed without case sensitivity, so "/a" selects /A. Selecting a directory takes
    // in its whole subtree, whether it was found by path, by mask or by relative name.
    const Case cases[] = {
        {"root", {"/"}, api::kOk, all},
        {"lone star", {"*"}, api::kOk, all},
        {"relative mask at every depth",
         {"*.tmp"},
         api::kOk,
         {"/A/x.tmp", "/A/B/y.TMP", "/d.tmp", "/Doc/a.tmp"}},
        {"absolute mask, one level", {"/A/*.tmp"}, api::kOk, {"/A/x.tmp"}},
        {"absolute mask, recursive", {"/A/*.tmp\r:R"}, api::kOk, {"/A/x.tmp", "/A/B/y.TMP"}},
        {"a directory and all below",
         {"/a"},
         api::kOk,
         {"/A", "/A/x.tmp", "/A/B", "/A/B/y.TMP", "/A/B/z.txt"}},
        {"a matched directory takes its contents", {"doc"}, api::kOk, {"/Doc", "/Doc/a.tmp"}},
        {"exact file, other case", {"/a/b/Z.TXT"}, api::kOk, {"/A/B/z.txt"}},
        {"missing directory ignored", {"/Q/x", "/nothing"}, api::kOk, {}},
        {"bad entry, the rest applies", {"/a/*/b", "/c.txt"}, api::kErrBadValue, {"/c.txt"}},
        {"mask on a middle level", {"/A/B*"}, api::kOk, {"/A/B", "/A/B/y.TMP", "/A/B/z.txt"}},
    };
    // SetUp has already built the tree for the first case. Later cases need a new one because
    // flags, link counts and the exclude list all persist in the tree.
    bool fresh = true;
    for (const Case& c : cases) {
        if (!fresh)
            Rebuild();
        fresh = false;
        const std::string raw = Multi(c.list);
        // A malformed entry is reported here, at parsing. Applying the surviving entries below
        // still returns kOk, as do entries whose path does not exist.
        EXPECT_EQ(m_tree->AddPathList(1, raw.data(), false, &m_tree->excludeList), c.result)
            << c.what;
        EXPECT_EQ(m_tree->ExcludePathList(false, 0), api::kOk) << c.what;
        EXPECT_EQ(NamesWith(kNameExcluded), c.excluded) << c.what;
        // The counter must match the set of marked names, so a name reached by way of its
        // directory counts once: "/a" gives 5.
        EXPECT_EQ(m_tree->excludedNames, c.excluded.size()) << c.what;
        // Each excluded name took one link from its object.
        for (const auto& [node, path] : m_paths) {
            if (node->info != nullptr && node != &m_tree->rootNode) {
                // Every object here has a single name, so exclusion takes its link count from 1 to
                // 0. That zero is how the estimate later recognises objects without names.
                EXPECT_EQ(node->info->links, c.excluded.count(path) ? 0 : 1) << c.what << path;
            }
        }
    }
}

TEST_F(MaskTree, ParameterLettersSetTheirOwnMarksInsteadOfExcluding) {
    // The order written here is not the order applied: "*.tmp\r:S" is relative and moves to the
    // head of the list, in front of the absolute entries.
    const std::string raw =
        Multi({"/A/B\r:B", "/c.txt\r:S", "/A\r:P", "/Doc\r:I", "*.tmp\r:S", "/d.tmp"});
    ASSERT_EQ(m_tree->AddPathList(1, raw.data(), false, &m_tree->excludeList), api::kOk);
    // With kScanHashMarked, the objects that ":I" includes also come out marked for hashing, as
    // the last two object checks show.
    ASSERT_EQ(m_tree->ExcludePathList(false, kScanHashMarked), api::kOk);
    // The B mark covers the directory itself as well as the files below it.
    EXPECT_EQ(ObjectsWith(kObjNoData), (std::set<std::string>{"/A/B", "/A/B/y.TMP", "/A/B/z.txt"}));
    // The relative skip mask came first, so /d.tmp was skipped, then
    // excluded by its own entry.
    EXPECT_EQ(NamesWith(kNameSkipped),
              (std::set<std::string>{"/c.txt", "/A/x.tmp", "/A/B/y.TMP", "/d.tmp", "/Doc/a.tmp"}));
    // A skip mark does not block a later exclusion, so /d.tmp carries both flags. In the other
    // direction an excluded name takes no further marks, which the next test checks.
    EXPECT_EQ(NamesWith(kNameExcluded), (std::set<std::string>{"/d.tmp"}));
    // Recursion points mark files only.
    EXPECT_EQ(ObjectsWith(kObjRecursionPoint),
              (std::set<std::string>{"/A/x.tmp", "/A/B/y.TMP", "/A/B/z.txt"}));
    EXPECT_EQ(ObjectsWith(kObjIncluded), (std::set<std::string>{"/Doc", "/Doc/a.tmp"}));
    EXPECT_EQ(ObjectsWith(kObjHash), (std::set<std::string>{"/Doc", "/Doc/a.tmp"}));
    EXPECT_EQ(m_tree->excludedNames, 1u);
}

TEST_F(MaskTree, MarksLeaveExcludedNamesAloneAndSelectionClimbsToTheRoot) {
    NameNode* z = Node("/A/B/z.txt");
    NameNode* y = Node("/A/B/y.TMP");
    // Sets the flag directly and leaves the link count and excludedNames alone. Any change seen
    // after the callbacks can then come only from the callbacks.
    y->fileName->nameFlags |= kNameExcluded;
    for (auto cb : {&UFileTree::s_MarkFile, &UFileTree::s_MarkExcludeFile,
                    &UFileTree::s_MarkExcludeBmp, &UFileTree::s_MarkInclude, &UFileTree::s_MarkHash,
                    &UFileTree::s_MarkRecursPoint, &UFileTree::s_MarkSkip}) {
        // An excluded name is not an error to these callbacks. They return kOk and leave it as it
        // is, so a walk carries on past it.
        EXPECT_EQ(cb(m_tree, y->fileName), api::kOk);
    }
    // Compares the whole flag word rather than one bit, so a stray extra mark would show up too.
    EXPECT_EQ(y->fileName->nameFlags, kNameExcluded);
    EXPECT_EQ(y->info->flags, 0);
    EXPECT_EQ(y->info->links, 1);
    EXPECT_EQ(m_tree->excludedNames, 0u);

    EXPECT_EQ(UFileTree::s_MarkFile(m_tree, z->fileName), api::kOk);
    EXPECT_EQ(NamesWith(kNameSelected), (std::set<std::string>{"/A", "/A/B", "/A/B/z.txt"}));
    // z.txt, /A/B and /A count one each.
    EXPECT_EQ(m_tree->selectedCount, 3u);
    EXPECT_EQ(UFileTree::s_MarkFile(m_tree, z->fileName), api::kOk);
    EXPECT_EQ(m_tree->selectedCount, 3u) << "a selected name is not counted again";
    EXPECT_EQ(UFileTree::s_MarkFile(m_tree, Node("/A/x.tmp")->fileName), api::kOk);
    // /A is already selected, so the climb from x.tmp adds just the file itself: 3 + 1 = 4.
    EXPECT_EQ(m_tree->selectedCount, 4u);
}

// With a place for the last name, FindSubdir() resolves the directory part and hands the final
// name back unchecked, so it need not exist. Without one, the whole path must resolve and the node
// is the final item itself.
TEST_F(MaskTree, FindSubdirLocatesTheDirectoryAndTheLastName) {
    struct Case {
        const char* path;
        bool wantLast;
        api::Result result;
        const char* node;
        const char* last;
        const char* curPath;
    };
    // In each successful case the current path ends at the directory that holds the last name:
    // resolving "/A/B" as a whole leaves "/A/", not "/A/B/". A file in the middle of a path counts
    // as not found.
    const Case cases[] = {
        {"/A/B/z.txt", true, api::kOk, "/A/B", "z.txt", "/A/B/"},
        {"/A/B/nothing", true, api::kOk, "/A/B", "nothing", "/A/B/"},
        {"/a/b/Z.TXT", false, api::kOk, "/A/B/z.txt", nullptr, "/A/B/"},
        {"/A/B", false, api::kOk, "/A/B", nullptr, "/A/"},
        {"/", true, api::kOk, "", "", "/"},
        {"/Q/z.txt", true, api::kErrNotFound, nullptr, nullptr, nullptr},
        {"/A/x.tmp/z", true, api::kErrNotFound, nullptr, nullptr, nullptr},
        {"/A/nothing", false, api::kErrNotFound, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // FindSubdir() takes a writable, terminated string, so the copy includes the NUL.
        std::vector<uint16_t> path(c.path, c.path + std::strlen(c.path) + 1);
        // The snapshot covers failing lookups too, since the comparison comes before the test of
        // the result.
        const std::vector<uint16_t> before = path;
        NameNode* node = nullptr;
        uint16_t* last = nullptr;
        EXPECT_EQ(m_tree->FindSubdir(path.data(), false, &node, c.wantLast ? &last : nullptr),
                  c.result)
            << c.path;
        EXPECT_EQ(path, before) << "the path is left unchanged";
        // After a failure the outputs are not looked at, so the failing cases hold null in those
        // columns.
        if (c.result != api::kOk)
            continue;
        // The root comes back with the empty path that Add() left in the map for it.
        EXPECT_EQ(m_paths[node], c.node) << c.path;
        if (c.wantLast) {
            size_t n = 0;
            while (last[n] != 0)
                ++n;
            EXPECT_EQ(Narrow(last, n), c.last) << c.path;
        }
        EXPECT_EQ(Narrow(m_tree->pathBuf, m_tree->CurPathLength()), c.curPath) << c.path;
    }
    uint16_t p[] = {'/', 0};
    // The node output is required even when the path itself is valid.
    EXPECT_EQ(m_tree->FindSubdir(p, false, nullptr, nullptr), api::kErrInvalid);
}

TEST_F(MaskTree, MatchMarksMatchesOnlyAndWalksOnlyWhenRecursive) {
    // The mask is in upper case, the form the parser gives to masks that ignore case.
    const uint16_t mask[] = {'*', '.', 'T', 'M', 'P', 0};
    // Static because the lambda must convert to a plain function pointer and so cannot capture. A
    // static local can be used without capturing it.
    static uint32_t calls;
    // Reset by hand, since a static keeps its value when the test is repeated in one process.
    calls = 0;
    auto count = [](UFileTree*, SFileName*) -> api::Result {
        ++calls;
        return api::kOk;
    };
    // Without recursion just the root's direct children are compared, and a null callback means
    // the match is only marked.
    EXPECT_EQ(m_tree->MatchMask(&m_tree->rootNode, mask, false, false, nullptr), api::kOk);
    EXPECT_EQ(NamesWith(kNameMatched), (std::set<std::string>{"/d.tmp"}));
    EXPECT_EQ(m_tree->MatchMask(&m_tree->rootNode, mask, false, true, count), api::kOk);
    EXPECT_EQ(NamesWith(kNameMatched),
              (std::set<std::string>{"/d.tmp", "/A/x.tmp", "/A/B/y.TMP", "/Doc/a.tmp"}));
    // /d.tmp was already matched by the first call and still reaches the callback, so the count is
    // 4 and not 3.
    EXPECT_EQ(calls, 4u);
    // Case-sensitive: the upper-case mask only matches the upper-case name.
    for (auto& [node, path] : m_paths)
        if (node->fileName != nullptr)
            node->fileName->nameFlags &= ~kNameMatched;
    EXPECT_EQ(m_tree->MatchMask(&m_tree->rootNode, mask, true, true, nullptr), api::kOk);
    EXPECT_EQ(NamesWith(kNameMatched), (std::set<std::string>{"/A/B/y.TMP"}));
    // A matched directory does not match its contents.
    for (auto& [node, path] : m_paths)
        if (node->fileName != nullptr)
            node->fileName->nameFlags &= ~kNameMatched;
    const uint16_t dmask[] = {'D', 'O', '*', 0};
    EXPECT_EQ(m_tree->MatchMask(&m_tree->rootNode, dmask, false, true, nullptr), api::kOk);
    // This differs from exclusion by list: there "doc" also takes /Doc/a.tmp, while MatchMask() on
    // its own leaves the contents unmarked.
    EXPECT_EQ(NamesWith(kNameMatched), (std::set<std::string>{"/Doc"}));
}

TEST_F(MaskTree, AWalkWhosePathNoLongerFitsFailsInsteadOfGoingOn) {
    // Fill the current path so that no further directory name fits.
    const uint32_t units = m_tree->pathBufSize / 2;
    // With 10 units this fills 0 to 7 and the terminator goes to 8, so one unit is left: too
    // little for a name and its separator.
    for (uint32_t i = 0; i + 2 < units; ++i)
        m_tree->pathBuf[i] = 'p';
    m_tree->pathBuf[units - 2] = 0;
    // The null mask selects every name, so the walk marks /A and then has to descend into it,
    // which is where the path overflows.
    EXPECT_EQ(
        m_tree->MarkMask(&m_tree->rootNode, nullptr, false, true, &UFileTree::s_MarkExcludeFile),
        api::kErrNameTooLong);
    // Nothing below the first directory was marked.
    EXPECT_EQ(NamesWith(kNameExcluded), (std::set<std::string>{"/A"}));
    // Deleting walks the same way.
    EXPECT_EQ(m_tree->DelExcludesOnDir(&m_tree->rootNode, nullptr, false, false),
              api::kErrNameTooLong);
}

TEST_F(MaskTree, GetExcludeListHandsBackWholePaths) {
    struct Case {
        std::vector<std::string> list;
        // The size is in bytes. "/abcd" needs 5 units, its terminator and the list's terminator: 7
        // units, or 14 bytes.
        uint64_t bufferSize;  // 0: no buffer
        api::Result result;
        uint64_t size;
        std::vector<uint16_t> text;
    };
    // The length is passed because the texts contain NULs that a plain string conversion would
    // stop at.
    auto W = [](const char* s, size_t n) { return std::vector<uint16_t>(s, s + n); };
    // When the buffer is short, whole paths are kept or dropped. "/AB" with both terminators takes
    // 10 bytes, so 10 and 12 hold it and 9 holds just an empty list. The size then reports the
    // path's 6 bytes without terminators, or 0 if nothing fitted.
    const Case cases[] = {
        {{"/abcd"}, 0, api::kOk, 14, {}},
        {{"/abcd"}, 14, api::kOk, 14, W("/ABCD\0\0", 7)},
        {{"/abcd"}, 100, api::kOk, 14, W("/ABCD\0\0", 7)},
        {{"/abcd"}, 4, api::kErrMoreData, 0, W("\0\0", 2)},
        {{"/abcd"}, 13, api::kErrMoreData, 0, W("\0\0", 2)},
        {{"/ab", "/cd"}, 12, api::kErrMoreData, 6, W("/AB\0\0", 5)},
        {{"/ab", "/cd"}, 10, api::kErrMoreData, 6, W("/AB\0\0", 5)},
        {{"/ab", "/cd"}, 9, api::kErrMoreData, 0, W("\0\0", 2)},
        {{}, 0, api::kOk, 2, {}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty list. The last one leaves it empty and expects 2 bytes,
        // the lone list terminator.
        m_tree->ClearMaskList(&m_tree->excludeList);
        if (!c.list.empty()) {
            const std::string raw = Multi(c.list);
            ASSERT_EQ(m_tree->SetExcludeList(1, raw.data()), api::kOk);
        }
        // 64 units are 128 bytes, more than the largest size passed. The filler makes any write
        // past the stated size visible.
        std::vector<uint16_t> buffer(64, 0xEEEE);
        // A value no case expects, so the check shows that the size is written on errors too.
        uint64_t size = 77;
        uint8_t kind = 0;
        // A null buffer turns the call into a size query.
        EXPECT_EQ(m_tree->GetExcludeList(c.bufferSize != 0 ? buffer.data() : nullptr, c.bufferSize,
                                         &size, &kind),
                  c.result)
            << c.bufferSize;
        EXPECT_EQ(size, c.size) << c.bufferSize;
        // The list comes back as UTF-16 although it was set as bytes.
        EXPECT_EQ(kind, 2);
        if (!c.text.empty()) {
            EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + c.text.size()), c.text)
                << c.bufferSize;
        }
        // Nothing is written past the buffer.
        EXPECT_EQ(buffer[c.bufferSize / 2], 0xEEEE) << c.bufferSize;
    }
    // The size output is required, even for a bare query.
    EXPECT_EQ(m_tree->GetExcludeList(nullptr, 0, nullptr, nullptr), api::kErrInvalid);
}

TEST_F(MaskTree, DelExcludeListReplacesTheListAndMarksWithoutAVolume) {
    ASSERT_EQ(m_tree->SetExcludeList(1, "/c.txt\0"), api::kOk);
    EXPECT_EQ(m_tree->DelExcludeList(1, "\0", true), api::kOk);
    EXPECT_EQ(Entries(m_tree->excludeList).size(), 1u) << "an empty list changes nothing";
    EXPECT_TRUE(NamesWith(kNameExcluded).empty());
    // The new list replaces the old one: /c.txt is gone from the entries and does not get marked
    // below. Excluding works without a volume, and the missing deletion is not reported as an
    // error here.
    EXPECT_EQ(m_tree->DelExcludeList(1, "/A/B\0*.tmp\0", true), api::kOk);
    EXPECT_EQ(Entries(m_tree->excludeList),
              (std::vector<std::pair<std::string, uint64_t>>{{"*.TMP", 0x5}, {"/A/B", 0x2}}));
    EXPECT_EQ(NamesWith(kNameExcluded),
              (std::set<std::string>{"/A/x.tmp", "/A/B", "/A/B/y.TMP", "/A/B/z.txt", "/d.tmp",
                                     "/Doc/a.tmp"}));
    // y.TMP is covered by both entries and counted once: x.tmp, B, y.TMP, z.txt, d.tmp and a.tmp
    // make 6.
    EXPECT_EQ(m_tree->excludedNames, 6u);
    EXPECT_TRUE(NamesWith(kNameDeleted).empty()) << "no volume: nothing deleted";
    // Asked for directly, the deletion does report that there is no volume.
    EXPECT_EQ(m_tree->DelExcludes(true), api::kErrNotMounted);
    // Without a volume a deletion pass can still mark, skipping skipped names.
    Node("/d.tmp")->fileName->nameFlags |= kNameSkipped;
    EXPECT_EQ(m_tree->DelExcludesOnDir(&m_tree->rootNode, nullptr, false, false), api::kOk);
    // /d.tmp is excluded but also skipped, so five of the six excluded names are marked as
    // deleted.
    EXPECT_EQ(NamesWith(kNameDeleted), (std::set<std::string>{"/A/x.tmp", "/A/B", "/A/B/y.TMP",
                                                              "/A/B/z.txt", "/Doc/a.tmp"}));
}

TEST_F(MaskTree, DeletionPassesStayOutOfDirectoriesTheScanCouldNotRead) {
    // Stands in for a directory whose entries could not be read during a scan, so the tree may not
    // know all of its contents.
    Node("/A/B")->fileName->nameFlags |= kNameUnread;
    ASSERT_EQ(m_tree->DelExcludeList(1, "/A\0/c.txt\0", false), api::kOk);
    EXPECT_EQ(m_tree->DelExcludesOnDir(&m_tree->rootNode, nullptr, false, false), api::kOk);
    // /A/B and the files below it stay unmarked although they are excluded, while the pass still
    // handles their readable surroundings.
    EXPECT_EQ(NamesWith(kNameDeleted), (std::set<std::string>{"/A", "/A/x.tmp", "/c.txt"}));
}

TEST_F(MaskTree, ABreakStopsADeletionPassAtTheNextHundredNames) {
    // The file ids run from 100 to 249, clear of those used by the fixture.
    NameNode* many = Add(&m_tree->rootNode, 30, "many", true);
    for (uint64_t i = 0; i < 150; ++i)
        Add(many, 100 + i, ("n" + std::to_string(i)).c_str(), false);
    // Links the 151 names that were added after SetUp had already done this.
    ASSERT_EQ(m_tree->LinkParents(nullptr, &m_tree->rootInfo, false), api::kOk);
    // A mask without recursion selects the 150 files and not the directory /many itself.
    ASSERT_EQ(m_tree->DelExcludeList(1, "/many/*\0", false), api::kOk);
    // The flag is raised before the pass starts, yet the pass does not stop at once: it is looked
    // at when the count of deleted names reaches 100. Starting that counter at zero makes the
    // result exact.
    m_tree->breakFlag = true;
    m_tree->deletedSinceBreak = 0;
    EXPECT_EQ(m_tree->DelExcludesOnDir(&m_tree->rootNode, nullptr, false, false),
              api::kErrCancelled);
    // The hundredth name is still marked, and the remaining 50 are left alone.
    EXPECT_EQ(NamesWith(kNameDeleted).size(), 100u);
}

TEST_F(MaskTree, EstimateCountsObjectsWithoutNamesByRunsOrBySize) {
    // Starts at 1 so that the zero below is seen to be written by the call.
    uint64_t sectors = 1;
    EXPECT_EQ(m_tree->EstimateExcludes(nullptr), api::kErrInvalid);
    EXPECT_EQ(m_tree->EstimateExcludes(&sectors), api::kOk);
    EXPECT_EQ(sectors, 0u);
    ASSERT_EQ(m_tree->DelExcludeList(1, "/A/B\0/Doc\0", false), api::kOk);
    // By size: y 5000 -> 2 clusters, z 8192 -> 2, a.tmp 4097 -> 2.
    EXPECT_EQ(m_tree->EstimateExcludes(&sectors), api::kOk);
    EXPECT_EQ(sectors, 6u * 8);
    // Data inside the record takes no cluster.
    Node("/A/B/z.txt")->info->attr |= kAttrInRecord;
    EXPECT_EQ(m_tree->EstimateExcludes(&sectors), api::kOk);
    // z.txt drops out with its 2 clusters, which leaves y and a.tmp: 2 + 2 = 4.
    EXPECT_EQ(sectors, 4u * 8);
    // Once runs are known, allocated runs count and sparse ones do not.
    SFileInfo* y = Node("/A/B/y.TMP")->info;
    auto* rec = reinterpret_cast<FAttrDataExt*>(m_tree->AllocFAttrBuffer(FATR_DATA_EXT, 16));
    ASSERT_NE(rec, nullptr);
    // Three runs: 3 clusters at 100, a sparse gap of 7 marked by kNoCluster, and 2 clusters at
    // 200.
    rec->map.count = 3;
    SClusterRun runs[3] = {{100, 3}, {kNoCluster, 7}, {200, 2}};
    std::memcpy(rec->map.runs, runs, sizeof(runs));
    ASSERT_EQ(y->_AddFAttr(&rec->hdr), api::kOk);
    EXPECT_EQ(m_tree->EstimateExcludes(&sectors), api::kOk);
    // y gives 3 + 2 = 5. a.tmp has no run record and now adds nothing, so the choice between runs
    // and sizes holds for the whole estimate and is not made file by file.
    EXPECT_EQ(sectors, 5u * 8);
    // The marks and runs are still in place. The state alone makes the call refuse.
    m_tree->state = kTreeEmpty;
    EXPECT_EQ(m_tree->EstimateExcludes(&sectors), api::kErrNotMounted);
}

TEST(EstimateExcludesEntry, AlwaysWritesItsAnswer) {
    EngineServices env{false};
    uint64_t sectors = 1234;
    // Rejected arguments still set the output to 0, so a caller does not read a stale value. The
    // last call shows that a null output pointer is itself refused.
    EXPECT_EQ(ITE_EstimateExcludes(nullptr, nullptr, 1, nullptr, nullptr, true, &sectors),
              api::kErrInvalid);
    EXPECT_EQ(sectors, 0u);
    sectors = 1234;
    EXPECT_EQ(ITE_EstimateExcludes(env.registry, nullptr, 1, "/a\0", nullptr, true, &sectors),
              api::kErrInvalid);
    EXPECT_EQ(sectors, 0u);
    EXPECT_EQ(ITE_EstimateExcludes(env.registry, nullptr, 1, "/a\0", nullptr, true, nullptr),
              api::kErrInvalid);
}

// Clusters sleuthkit's istat lists for the unnamed data of a file.
uint64_t IstatClusters(const std::string& img, uint64_t record) {
    std::string out;
    // EXPECT because the function returns a value. If the tool fails, the text may be empty and
    // the count comes out as 0.
    EXPECT_EQ(
        plat::testing::RunShellStdout("istat -f ntfs " + img + " " + std::to_string(record), &out),
        0);
    std::istringstream in(out);
    std::string line;
    bool inData = false;
    uint64_t clusters = 0;
    while (std::getline(in, line)) {
        // A "Type: " line heads each attribute, and the cluster numbers follow on the lines after
        // it. Data held inside the record has no such numbers, so a resident file counts as 0.
        if (line.rfind("Type: ", 0) == 0) {
            inData = line.find("$DATA (128-") != std::string::npos &&
                     line.find("Name: N/A") != std::string::npos &&
                     line.find("Non-Resident") != std::string::npos;
            continue;
        }
        if (!inData)
            continue;
        std::istringstream nums(line);
        std::string word;
        while (nums >> word) {
            // Each word made up of digits is one cluster. Any other word closes the section until
            // the next matching heading.
            if (word.find_first_not_of("0123456789") == std::string::npos)
                ++clusters;
            else
                inData = false;
        }
    }
    return clusters;
}

// An NTFS volume made by mkntfs and ntfscp: what an exclusion list saves is
// what sleuthkit says the excluded files occupy, and the entry estimates the
// volume without them while leaving the volume itself untouched.
class FixedTime final : public api::ITime {
public:
    // The same instant on each call, so times written through the driver do not depend on when the
    // test runs.
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    // Does nothing because the clock is a member of the fixture and not a heap object.
    void Destroy() override {}
};

class NtfsExcludes : public ::testing::Test {
public:
    // Unregisters the clock while both it and the registry exist. m_clock is declared after m_env
    // and so is destroyed first, which would leave the registry with a dangling pointer.
    void TearDown() override { m_env.registry->SaveInterface(api::kSvcTime, nullptr); }
    void SetUp() override {
        // The registry accepts pointers of unrelated types (a later test stores an int), so the
        // cast fixes which base the stored address refers to.
        m_env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&m_clock));
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "fls", "istat");
        m_img = plat::testing::Quote(m_dir / "ex.img");
        const std::string src = plat::testing::Quote(m_dir / "src");
        // The commands are chained with &&, so one check of the final status covers formatting and
        // every copy.
        std::string cmd = "truncate -s 96M " + m_img + " && mkntfs -q -F -Q -c 4096 " + m_img +
                          " >/dev/null 2>&1";
        // Appends two steps: fill the scratch file with random bytes, then copy it into the image.
        // The same scratch file is overwritten for each call.
        auto put = [&](uint64_t bytes, const char* to) {
            cmd += " && head -c " + std::to_string(bytes) + " /dev/urandom > " + src +
                   " && ntfscp -q -f " + m_img + " " + src + " " + to;
        };
        put(24u << 20, "/keep.bin");
        // 100000 bytes take 25 clusters of 4096, and the 6 MiB of b.TMP take 1536. The 300 bytes
        // of tiny.tmp fit inside the file record.
        put(100000, "/a.tmp");
        put(6u << 20, "/b.TMP");
        put(33 * 1024 + 1, "/c.txt");
        put(300, "/tiny.tmp");
        ASSERT_EQ(plat::testing::RunShell(cmd), 0);
        // Directories through our own driver: ntfscp makes none.
        m_bytes = plat::testing::ReadFile(m_dir / "ex.img");
        {
            auto dev = Device();
            VOZD::CVOZD facade(
                m_env.mm, VOZD::UInterface{m_env.mm, m_env.strings, m_env.log, nullptr, &m_clock});
            api::IDeviceRWBlock* devices[1] = {dev.get()};
            uint64_t type = 0;
            ASSERT_EQ(facade.Init(devices, 1, kFsNtfs, &type, 0, nullptr), api::kOk);
            // Parents come before their children, since each call makes one directory.
            for (const char* d : {"/dir", "/dir/sub", "/other", "/other/deep"})
                ASSERT_EQ(facade.MkDir(VOZD::kNameUtf8, d, nullptr), api::kOk) << d;
            for (const char* path :
                 {"/dir/f2", "/dir/sub/f1", "/dir/sub/x.tmp", "/other/deep/f3"}) {
                VOZD::VOZDFileHandle* h = nullptr;
                ASSERT_EQ(facade.Open(&h, VOZD::kNameUtf8, path, VOZD::kOpenCreate), api::kOk)
                    << path;
                // 70000 bytes take 18 clusters, because 17 hold just 69632.
                const std::string data(70000, 'd');
                size_t done = 0;
                ASSERT_EQ(facade.Write(&done, data.data(), data.size(), h), api::kOk);
                ASSERT_EQ(facade.Close(h), api::kOk);
            }
            // Flushed and shut down before the device's bytes are copied out, so that the copy
            // holds everything the driver wrote.
            ASSERT_EQ(facade.FlushAll(), api::kOk);
            facade.Dtor();
            m_bytes.assign(reinterpret_cast<const char*>(dev->bytes.data()), dev->bytes.size());
            // The image file is rewritten with the same bytes, so the external tools and the tests
            // that start from m_bytes see one and the same volume.
            std::FILE* f = std::fopen((m_dir / "ex.img").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(m_bytes.data(), 1, m_bytes.size(), f), m_bytes.size());
            std::fclose(f);
        }
        std::string listing;
        ASSERT_EQ(plat::testing::RunShellStdout("fls -r -p -f ntfs " + m_img, &listing), 0);
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            const size_t sp = line.find(' ');
            // The record number follows the first space. Deleted entries have a star there
            // instead, so the digit test drops them.
            if (tab == std::string::npos || sp == std::string::npos || sp + 1 >= line.size() ||
                line[sp + 1] < '0' || line[sp + 1] > '9')
                continue;
            // stoull stops at the first dash, so an address such as "64-128-2" gives record 64.
            // The keys have no leading slash: "dir/sub/x.tmp".
            m_records[line.substr(tab + 1)] = std::stoull(line.substr(sp + 1));
        }
        // The tests read these records with operator[], which would turn a missing name into
        // record 0 and make istat describe the wrong file.
        ASSERT_TRUE(m_records.count("a.tmp") && m_records.count("b.TMP") &&
                    m_records.count("tiny.tmp") && m_records.count("dir/sub/x.tmp"))
            << listing;
    }
    // Each call gives a separate copy of the volume, so writes made through one device do not
    // reach m_bytes or another test device.
    std::unique_ptr<testing_dev::MemDevice> Device() {
        auto dev = std::make_unique<testing_dev::MemDevice>(m_bytes.size(), 512);
        std::memcpy(dev->bytes.data(), m_bytes.data(), m_bytes.size());
        return dev;
    }

    plat::testing::TempDir m_dir;
    // Quoted for use in shell commands. Direct file access builds the path from m_dir instead.
    std::string m_img;
    std::string m_bytes;
    std::map<std::string, uint64_t> m_records;
    EngineServices m_env{false};
    FixedTime m_clock;
};

TEST_F(NtfsExcludes, SavedSectorsAreTheExcludedFilesAllocationAsIstatListsIt) {
    auto dev = Device();
    UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->Init(dev.get(), nullptr, true), api::kOk);
    ASSERT_EQ(tree->ScanFS(kScanRuns | kScanExclude, 1, "*.tmp\0", nullptr), api::kOk);
    // The factor 8 used below holds for clusters of 4096 bytes on 512-byte sectors.
    ASSERT_EQ(tree->clusterSize, 4096u);
    uint64_t sectors = 0;
    ASSERT_EQ(tree->EstimateExcludes(&sectors), api::kOk);
    const uint64_t clusters = IstatClusters(m_img, m_records["a.tmp"]) +
                              IstatClusters(m_img, m_records["b.TMP"]) +
                              IstatClusters(m_img, m_records["tiny.tmp"]) +
                              IstatClusters(m_img, m_records["dir/sub/x.tmp"]);
    // 1579 clusters, or 12632 sectors. tiny.tmp adds none, though it still counts among the four
    // excluded names.
    EXPECT_EQ(clusters, 25u + 1536u + 18u) << "tiny.tmp stays in its record";
    EXPECT_EQ(sectors, clusters * 8);
    EXPECT_EQ(tree->excludedNames, 4u);
    EXPECT_EQ(tree->Destroy(), 0);
}

TEST_F(NtfsExcludes, TheEntryEstimatesWithoutTheExcludedFilesAndWritesOnlyItsStore) {
    // 25 + 1536 clusters, so 12488 sectors. tiny.tmp is left off the list because its data lies in
    // the record.
    const uint64_t excluded =
        8 * (IstatClusters(m_img, m_records["a.tmp"]) + IstatClusters(m_img, m_records["b.TMP"]));
    struct Run {
        const char* list;
        bool fast;
        api::Result result;
        uint64_t sectors;
    };
    // The first run is the baseline without exclusions, and the other two use the same list in the
    // fast and the full way. The sectors field is just a place for the answer.
    Run runs[] = {{nullptr, true, api::kOk, 0},
                  {"/a.tmp\0/B.TMP\0", true, api::kOk, 0},
                  {"/a.tmp\0/B.TMP\0", false, api::kOk, 0}};
    for (Run& r : runs) {
        auto dev = Device();
        // As large as the volume, so it can take whatever the full run writes in place of the
        // device.
        testing_dev::MemDevice store(m_bytes.size(), 512);
        r.sectors = 777;
        EXPECT_EQ(
            ITE_EstimateExcludes(m_env.registry, dev.get(), 1, r.list, &store, r.fast, &r.sectors),
            r.result)
            << (r.list != nullptr ? r.list : "null list");
        EXPECT_TRUE(std::memcmp(dev->bytes.data(), m_bytes.data(), m_bytes.size()) == 0)
            << "the volume stays as it was";
    }
    const uint64_t whole = runs[0].sectors;
    // 24 MiB are 49152 sectors and the whole 96 MiB volume is 196608, so the baseline has to lie
    // between the two.
    EXPECT_GT(whole, (24ull << 20) / 512) << "the kept file alone needs that much";
    EXPECT_LT(whole, (96ull << 20) / 512);
    // Fast: the volume's own minimum less what the excluded files occupy
    // (sizes only: data kept inside a record would count one cluster here).
    EXPECT_EQ(runs[1].sectors, whole - excluded);
    // Deleting them for real on the store frees about as much.
    EXPECT_LT(runs[2].sectors, whole);
    // The full run need not match exactly: it may free up to 4096 sectors more than the files' own
    // clusters, and must free at least something.
    EXPECT_GT(runs[2].sectors + excluded + 4096, whole);
}

TEST_F(NtfsExcludes, DeletingTheExcludedNamesLeavesAVolumeTheToolsFindClean) {
    ORV_REQUIRE_TOOL("ntfsfix", "ntfsresize");
    auto dev = Device();
    UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->Init(dev.get(), nullptr, false), api::kOk);
    // The volume is opened before the scan, because deleting needs both the driver and a filled
    // tree. CloseVozd() then has to succeed before the device's bytes are examined.
    ASSERT_EQ(tree->OpenVozd(nullptr, false), api::kOk);
    ASSERT_NE(tree->vozd, nullptr);
    ASSERT_EQ(tree->ScanFS(kScanRuns, 1, nullptr, nullptr), api::kOk);
    // "/dir" takes its subtree, "*.tmp" takes files at any depth including b.TMP, and the S entry
    // names c.txt as one to leave in place.
    EXPECT_EQ(tree->DelExcludeList(1, "/dir\0*.tmp\0/c.txt\r:S\0", true), api::kOk);
    ASSERT_EQ(tree->CloseVozd(true), api::kOk);
    EXPECT_EQ(tree->Destroy(), 0);

    const std::string out = plat::testing::Quote(m_dir / "after.img");
    {
        std::FILE* f = std::fopen((m_dir / "after.img").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(dev->bytes.data(), 1, dev->bytes.size(), f), dev->bytes.size());
        std::fclose(f);
    }
    std::string listing;
    ASSERT_EQ(plat::testing::RunShellStdout("fls -r -p -f ntfs " + out, &listing), 0);
    std::set<std::string> names;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        // When there is no star, find() returns npos, which is larger than any tab position, so
        // ordinary entries pass that test.
        const size_t tab = line.find('\t');
        // Deleted entries are starred; system files and streams aside.
        if (tab == std::string::npos || line.find('*') < tab || line[tab + 1] == '$' ||
            line.find(':', tab) != std::string::npos)
            continue;
        names.insert(line.substr(tab + 1));
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"keep.bin", "c.txt", "other", "other/deep", "other/deep/f3"}))
        << listing;
    // Both tools are run in modes that only inspect the volume, so their exit status judges the
    // image just as the deletion left it.
    EXPECT_EQ(plat::testing::RunShell("ntfsfix -n " + out + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(plat::testing::RunShell("ntfsresize -f --info " + out + " >/dev/null 2>&1"), 0);
}

TEST_F(NtfsExcludes, APartialScanReadsOnlyThePathsDirectoriesAndCanKeepJustTheirMatches) {
    struct Case {
        uint64_t flags;
        std::set<std::string> excluded;
    };
    // In the second case /dir is missing from the excluded set because it leads to the match,
    // while its other child /dir/f2 is excluded.
    const Case cases[] = {
        {kScanExclude, {"/dir/sub", "/dir/sub/f1", "/dir/sub/x.tmp"}},
        // Marking the matches leaves everything else excluded.
        {kScanMarkMatches,
         {"/keep.bin", "/a.tmp", "/b.TMP", "/c.txt", "/tiny.tmp", "/other", "/dir/f2"}},
    };
    for (const Case& c : cases) {
        auto dev = Device();
        UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(tree->Init(dev.get(), nullptr, true), api::kOk);
        // The path is given in another case than on the volume and still selects /dir/sub.
        ASSERT_EQ(tree->ScanFS(kScanPartial | kScanNoBulk | c.flags, 1, "/DIR/sub\0", nullptr),
                  api::kOk);
        EXPECT_EQ(tree->state, kTreeScannedPartial);
        // Paths of every name the tree holds, and which are excluded.
        std::set<std::string> all, excluded;
        // A local struct with a static function, since a lambda has no name by which to call
        // itself.
        struct Walk {
            static void Dir(SFileInfo* dir, const std::string& at, std::set<std::string>* all,
                            std::set<std::string>* excluded) {
                for (SFileName* fn = dir->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
                    std::string name;
                    // The name is stored as UTF-16 bytes with the low byte first, so every second
                    // byte is enough for ASCII names.
                    for (uint32_t i = 0; i < fn->nameLen; ++i)
                        name += char(fn->name[2 * i]);
                    // NTFS gives its own system files names that begin with a dollar sign. They
                    // would clutter the expected sets.
                    if (name[0] == '$')
                        continue;
                    all->insert(at + "/" + name);
                    if ((fn->nameFlags & kNameExcluded) != 0)
                        excluded->insert(at + "/" + name);
                    // A directory that was not read has no children in the tree, so the walk lists
                    // /other and finds nothing below it.
                    if (fn->GetInfo() != nullptr && fn->GetInfo()->IsDir())
                        Dir(fn->GetInfo(), at + "/" + name, all, excluded);
                }
            }
        };
        Walk::Dir(&tree->rootInfo, "", &all, &excluded);
        EXPECT_EQ(all, (std::set<std::string>{"/keep.bin", "/a.tmp", "/b.TMP", "/c.txt",
                                              "/tiny.tmp", "/dir", "/other", "/dir/f2", "/dir/sub",
                                              "/dir/sub/f1", "/dir/sub/x.tmp"}))
            << "/other/deep lies off the path and is never read";
        EXPECT_EQ(excluded, c.excluded) << c.flags;
        EXPECT_EQ(tree->Destroy(), 0);
    }
}

TEST_F(NtfsExcludes, HashPathsMarkTheObjectsToHashBeforeTheDedupPass) {
    auto dev = Device();
    UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->Init(dev.get(), nullptr, true), api::kOk);
    int server = 0;  // only asked for; the pass itself is not built
    m_env.registry->SaveInterface(api::kSvcDedupServer, &server);
    // EXPECT rather than ASSERT, so that a failure still reaches the next line, which removes the
    // pointer to a local variable from the registry.
    EXPECT_EQ(tree->ScanFS(kScanRuns | kScanHashes, 1, nullptr, "/dir/sub\0*.bin\0"),
              api::kErrNotSupported);
    m_env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
    // The parsed list and the marks are already in the tree when the pass reports its error, which
    // is what makes the checks below possible.
    EXPECT_EQ(tree->hashPathList.first != nullptr, true);
    std::set<std::string> hashed;
    for (const char* path : {"dir", "dir/f2", "dir/sub", "dir/sub/f1", "dir/sub/x.tmp", "keep.bin",
                             "a.tmp", "other"}) {
        std::vector<uint16_t> wide;
        std::string p = std::string("/") + path;
        wide.assign(p.begin(), p.end());
        wide.push_back(0);
        NameNode* node = nullptr;
        // With no place for a last name the full path must resolve, so each lookup gives the named
        // object itself.
        ASSERT_EQ(tree->FindSubdir(wide.data(), false, &node, nullptr), api::kOk) << path;
        if ((node->info->flags & kObjHash) != 0)
            hashed.insert(path);
    }
    // "/dir/sub" marks the directory and both files in it but not its parent or /dir/f2. keep.bin
    // comes in through the mask "*.bin".
    EXPECT_EQ(hashed,
              (std::set<std::string>{"dir/sub", "dir/sub/f1", "dir/sub/x.tmp", "keep.bin"}));
    EXPECT_EQ(tree->Destroy(), 0);
}

}  // namespace
