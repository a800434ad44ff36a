// Selection marks over a tree, the pairing of two trees name by name, the
// change marks of paired objects and the exclude callback, over trees built
// in the test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "enginetest/engine_services.h"
#include "ite/ufile_tree.h"
#include "vozd/src/fs_records.h"

namespace {

using testing_services::EngineServices;
using namespace ite;

// One tree with its paths, built name by name as a scan builds it.
struct Tree {
    Tree(EngineServices& env, uint64_t rootId) {
        tree = ITE_GetFileTree(env.mm, env.registry);
        tree->rootInfo.id = rootId;
        tree->rootInfo.attr = kAttrDirectory;
        tree->state = kTreeScanned;
        NameNode::LinkNode(&tree->idRoot, &tree->rootNode);
        paths[&tree->rootNode] = "";
    }
    ~Tree() { EXPECT_EQ(tree->Destroy(), 0); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    NameNode* Add(const std::string& path, uint64_t id, bool dir, uint64_t size = 0,
                  uint32_t attr = 0) {
        const size_t slash = path.rfind('/');
        NameNode* parent = slash == 0 ? &tree->rootNode : Node(path.substr(0, slash));
        const std::string name = path.substr(slash + 1);
        VOZD::FileInfo fi{};
        fi.objectId = id;
        fi.attributes = attr | (dir ? kAttrDirectory : 0);
        fi.dataSize = size;
        fi.writeTime = 1000;
        fi.creationTime = 500;
        fi.nameKind = 1;
        fi.nameLength = static_cast<uint16_t>(name.size());
        std::memcpy(fi.name, name.data(), name.size());
        NameNode* node = nullptr;
        EXPECT_EQ(tree->AddFoundFile(&fi, parent, 0, &node), api::kOk) << path;
        paths[node] = path;
        return node;
    }
    void Done() { EXPECT_EQ(tree->LinkParents(nullptr, &tree->rootInfo, false), api::kOk); }
    NameNode* Node(const std::string& path) {
        for (const auto& [node, p] : paths)
            if (p == path)
                return node;
        ADD_FAILURE() << "no " << path;
        return nullptr;
    }
    std::set<std::string> NamesWith(uint16_t bit) {
        std::set<std::string> out;
        for (const auto& [node, path] : paths)
            if (node->fileName != nullptr && (node->fileName->nameFlags & bit) != 0)
                out.insert(path);
        return out;
    }
    std::set<std::string> ObjectsWith(uint16_t bit) {
        std::set<std::string> out;
        for (const auto& [node, path] : paths)
            if (node != &tree->rootNode && node->info != nullptr && (node->info->flags & bit))
                out.insert(path);
        return out;
    }
    // own path -> the other tree's path it is linked with.
    std::map<std::string, std::string> Links(Tree& other) {
        std::map<std::string, std::string> out;
        for (const auto& [node, path] : paths) {
            if (node == &tree->rootNode || node->linkId == 0)
                continue;
            NameNode* pair = other.tree->GetLinkedNode(node);
            out[path] = pair != nullptr ? other.paths[pair] : "?";
        }
        return out;
    }

    UFileTree* tree;
    std::map<NameNode*, std::string> paths;
};

class Marks : public ::testing::Test {
public:
    EngineServices m_env{false};
};

TEST_F(Marks, EachModeSetsItsMarkAndPassesOverExcludedNames) {
    using S = std::set<std::string>;
    struct Case {
        uint32_t mode;
        bool recursive;
        S selected;  // names selected after the mode
        S excluded;
        S changedObjects;
        uint32_t selectedCount;
    };
    // Before each case: /d and /d/f selected, /g excluded and selected,
    // /h plain, /d/e plain.
    const S before = {"/d", "/d/f", "/g"};
    const Case cases[] = {
        {0, true, {"/g"}, {"/g"}, {}, 0},
        {0, false, {"/d/f", "/g"}, {"/g"}, {}, 0},
        {1, true, {"/d", "/d/f", "/d/e", "/g", "/h"}, {"/g"}, {}, 0},
        {2, true, before, {"/g"}, {}, 2},
        {3, true, before, {"/g"}, {"/d", "/d/f"}, 0},
        {4, true, before, {"/g", "/h", "/d/e"}, {}, 0},
        {4, false, before, {"/g", "/h"}, {}, 0},
        {5, true, {"/d/e", "/h"}, {"/g"}, {}, 0},
    };
    for (const Case& c : cases) {
        Tree t(m_env, 5);
        t.Add("/d", 10, true);
        t.Add("/d/f", 11, false);
        t.Add("/d/e", 12, false);
        t.Add("/g", 13, false);
        t.Add("/h", 14, false);
        t.Done();
        for (const char* p : {"/d", "/d/f", "/g"})
            t.Node(p)->fileName->nameFlags |= kNameSelected;
        t.Node("/g")->fileName->nameFlags |= kNameExcluded;
        t.Node("/g")->info->links = 0;
        EXPECT_EQ(t.tree->MarkSubdir(&t.tree->rootNode, UFileTree::MarkMode(c.mode), c.recursive),
                  api::kOk);
        EXPECT_EQ(t.NamesWith(kNameSelected), c.selected) << c.mode;
        EXPECT_EQ(t.NamesWith(kNameExcluded), c.excluded) << c.mode;
        EXPECT_EQ(t.ObjectsWith(kObjSelected), c.changedObjects) << c.mode;
        EXPECT_EQ(t.tree->selectedCount, c.selectedCount) << c.mode;
        if (c.mode == 4) {
            EXPECT_EQ(t.Node("/h")->info->links, 0);
            EXPECT_EQ(t.tree->excludedNames, c.recursive ? 2u : 1u);
        }
    }
}

TEST_F(Marks, ModeSixClearsDeletionWhereTheObjectKeepsNamesAndUnknownModesFail) {
    Tree t(m_env, 5);
    t.Add("/a", 10, false);
    t.Add("/b", 11, false);
    t.Done();
    t.Node("/a")->fileName->nameFlags |= kNameDeleted;
    t.Node("/b")->fileName->nameFlags |= kNameDeleted;
    t.Node("/b")->info->links = 0;
    EXPECT_EQ(t.tree->MarkSubdir(&t.tree->rootNode, UFileTree::kMarkClearDeleted, true), api::kOk);
    EXPECT_EQ(t.NamesWith(kNameDeleted), (std::set<std::string>{"/b"}));
    EXPECT_EQ(t.tree->MarkSubdir(&t.tree->rootNode, UFileTree::MarkMode(7), true),
              api::kErrInvalid);
}

// A source tree and a target tree.
class Linking : public Marks {
public:
    void Fresh() {
        m_src = std::make_unique<Tree>(m_env, 5);
        m_dst = std::make_unique<Tree>(m_env, 105);
    }
    void Build(bool sourceApfs = false) {
        Fresh();
        m_src->tree->fsType = sourceApfs ? kFsApfs : kFsNtfs;
        m_dst->tree->fsType = kFsNtfs;
        m_src->Add("/Dir", 10, true);
        m_src->Add("/Dir/f", 11, false, 10);
        m_src->Add("/Dir/Sub", 12, true);
        m_src->Add("/Dir/Sub/g", 13, false, 4);
        m_src->Add("/Readme", 14, false, 5);
        m_src->Add("/size", 15, false, 7);
        m_src->Add("/kind", 16, false, 1);
        m_src->Add("/only-src", 17, false, 1);
        m_src->Add("/Up", 18, true);
        m_src->Done();
        m_dst->Add("/dir", 110, true);
        m_dst->Add("/dir/f", 111, false, 10);
        m_dst->Add("/dir/Sub", 112, true);
        m_dst->Add("/dir/Sub/g", 113, false, 4);
        m_dst->Add("/README", 114, false, 5);
        m_dst->Add("/size", 115, false, 8);
        m_dst->Add("/kind", 116, true);
        m_dst->Add("/only-dst", 117, false, 1);
        m_dst->Add("/up", 118, true);
        m_dst->Done();
    }
    std::unique_ptr<Tree> m_src;
    std::unique_ptr<Tree> m_dst;
};

TEST_F(Linking, PairsByNameWithTheCaseAndSizeRules) {
    using M = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        bool exactCaseFirst;
        bool filesBySize;
        M links;
    };
    const M common = {{"/Dir/f", "/dir/f"}, {"/Dir/Sub", "/dir/Sub"}, {"/Dir/Sub/g", "/dir/Sub/g"}};
    auto with = [&](M extra) {
        M m = common;
        m.insert(extra.begin(), extra.end());
        return m;
    };
    const Case cases[] = {
        // Case-insensitive lookups pair every name; a size difference does
        // not matter without the size rule.
        {"any case, no sizes", false, false,
         with({{"/Dir", "/dir"}, {"/Readme", "/README"}, {"/size", "/size"}, {"/Up", "/up"}})},
        {"any case, sizes", false, true,
         with({{"/Dir", "/dir"}, {"/Readme", "/README"}, {"/Up", "/up"}})},
        // Exact case first: directories fall back to any case, and so do
        // files when sizes are compared; otherwise files need the exact case.
        {"exact first, no sizes", true, false,
         with({{"/Dir", "/dir"}, {"/size", "/size"}, {"/Up", "/up"}})},
        {"exact first, sizes", true, true,
         with({{"/Dir", "/dir"}, {"/Readme", "/README"}, {"/Up", "/up"}})},
    };
    for (const Case& c : cases) {
        Build();
        ASSERT_EQ(m_src->tree->LinkTree(m_dst->tree, true, c.exactCaseFirst, c.filesBySize),
                  api::kOk)
            << c.what;
        EXPECT_EQ(m_src->tree->linkedTree, m_dst->tree);
        EXPECT_EQ(m_src->Links(*m_dst), c.links) << c.what;
        // Both sides carry the pair, and the target names of pairs are selected.
        std::set<std::string> pairedTargets;
        for (const auto& [own, other] : c.links) {
            pairedTargets.insert(other);
            EXPECT_EQ(m_dst->Node(other)->linkId, m_src->Node(own)->Id()) << c.what << own;
        }
        EXPECT_EQ(m_dst->NamesWith(kNameSelected), pairedTargets) << c.what;
        // A rerun clears the old pairs first and makes the same ones.
        ASSERT_EQ(m_src->tree->LinkTree(m_dst->tree, false, c.exactCaseFirst, c.filesBySize),
                  api::kOk);
        EXPECT_EQ(m_src->Links(*m_dst), c.links) << c.what;
    }
}

TEST_F(Linking, UnselectedAndDeletedNamesStayUnpairedAndATargetPairsOnce) {
    Fresh();
    m_src->tree->fsType = kFsExt;
    m_dst->tree->fsType = kFsNtfs;
    // A case-sensitive source holds both spellings; the target one of them.
    m_src->Add("/A", 10, false, 3);
    m_src->Add("/a", 11, false, 3);
    m_src->Add("/skip", 12, false, 1);
    m_src->Add("/gone", 13, false, 1);
    m_src->Done();
    m_dst->Add("/a", 110, false, 3);
    m_dst->Add("/skip", 112, false, 1);
    m_dst->Add("/gone", 113, false, 1);
    m_dst->Done();
    for (const char* p : {"/A", "/a", "/gone"})
        m_src->Node(p)->fileName->nameFlags |= kNameSelected;
    m_src->Node("/gone")->fileName->nameFlags |= kNameDeleted;
    ASSERT_EQ(m_src->tree->LinkTree(m_dst->tree, false, true, true), api::kOk);
    // "/A" comes first and takes the target name through the any-case
    // lookup; the exact "/a" then finds it taken.
    EXPECT_EQ(m_src->Links(*m_dst), (std::map<std::string, std::string>{{"/A", "/a"}}));
}

TEST_F(Linking, NonDirectoriesCannotBeLinkedAndAnEmptyOtherTreeLinksNothing) {
    Build();
    EXPECT_EQ(m_src->tree->LinkTree(m_dst->tree, true, false, false), api::kOk);
    EXPECT_EQ(m_src->tree->LinkSubdirs(m_src->Node("/Readme"), m_dst->Node("/dir"), false, false),
              api::kErrInvalid);
    EXPECT_EQ(m_src->tree->LinkSubdirs(m_src->Node("/Dir"), m_dst->Node("/README"), false, false),
              api::kErrInvalid);
    Tree empty(m_env, 205);
    EXPECT_EQ(m_src->tree->LinkTree(empty.tree, true, false, false), api::kOk);
    EXPECT_TRUE(m_src->Links(empty).empty());
    // A subtree links from the two given directories only.
    EXPECT_EQ(m_src->tree->LinkSubTree(m_dst->tree, m_src->Node("/Dir"), m_dst->Node("/dir/Sub"),
                                       false, false),
              api::kOk);
    EXPECT_EQ(m_src->Links(*m_dst), (std::map<std::string, std::string>{{"/Dir", "/dir/Sub"}}))
        << "only the starts pair: nothing in /dir/Sub is named Sub or f";
}

TEST_F(Linking, ChangeMarksFollowTheLinks) {
    Build();
    ASSERT_EQ(m_src->tree->LinkTree(m_dst->tree, true, false, false), api::kOk);
    // New only: exactly the objects with a name and no pair.
    m_src->Node("/Dir/f")->info->flags |= 0x40;  // kept: below 0x100
    m_src->Node("/Dir/f")->info->flags |= 0x1000;
    ASSERT_EQ(m_src->tree->MarkChangedFiles(m_dst->tree, true), api::kOk);
    EXPECT_EQ(m_src->ObjectsWith(kObjSelected), (std::set<std::string>{"/kind", "/only-src"}));
    EXPECT_EQ(m_src->Node("/Dir/f")->info->flags, 0x40) << "only 0xFF and 0x4000 are kept";
    // Changes: a size, a time, the change mark, or (same types) attributes.
    m_src->Node("/Dir/Sub/g")->info->modTime = 2000;
    m_src->Node("/Readme")->info->attr |= kAttrReadOnly;
    m_src->Node("/Dir/f")->info->flags |= 0x20;
    ASSERT_EQ(m_src->tree->MarkChangedFiles(m_dst->tree, false), api::kOk);
    EXPECT_EQ(m_src->ObjectsWith(kObjSelected),
              (std::set<std::string>{"/Dir/Sub/g", "/Readme", "/size", "/Dir/f"}));
    // An object left out of comparison on the other side is never marked.
    m_dst->Node("/size")->info->flags |= 0x4000;
    m_dst->tree->fsType = kFsFat32;
    ASSERT_EQ(m_src->tree->MarkChangedFiles(m_dst->tree, false), api::kOk);
    EXPECT_EQ(m_src->ObjectsWith(kObjSelected), (std::set<std::string>{"/Dir/Sub/g", "/Dir/f"}))
        << "attributes count only between equal types";
}

TEST_F(Linking, TheExcludeCallbackKeepsChangedPairsAndExcludesTheRest) {
    Build();
    ASSERT_EQ(m_src->tree->LinkTree(m_dst->tree, true, false, true), api::kOk);
    ASSERT_EQ(m_dst->tree->MarkChangedFiles(m_src->tree, false), api::kOk);
    m_dst->Node("/dir/f")->info->flags |= kObjSelected;  // as changed
    ASSERT_EQ(m_dst->tree->MarkMask(&m_dst->tree->rootNode, nullptr, false, true,
                                    &UFileTree::s_MarkForExclude),
              api::kOk);
    // Pairs that did not change are unselected and kept; everything else
    // (target-only names, /size of another size, /kind of another kind,
    // the changed /dir/f) is excluded and selected.
    const std::set<std::string> excluded = {"/dir/f", "/size", "/kind", "/only-dst"};
    EXPECT_EQ(m_dst->NamesWith(kNameExcluded), excluded);
    EXPECT_EQ(m_dst->NamesWith(kNameSelected), excluded);
    EXPECT_EQ(m_dst->tree->excludedNames, 4u);
    EXPECT_EQ(m_dst->Node("/only-dst")->info->links, 0);
    EXPECT_EQ(m_dst->Node("/README")->info->links, 1);
}

}  // namespace
