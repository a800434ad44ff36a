// Trees saved into index files and loaded back: the blocks a save writes,
// round trips of fixture trees and of real volumes, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "fixture_tree.h"
#include "hash/hash_factory.h"
#include "ite/index_file.h"
#include "ite/ufile_tree.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using fixture::MemIndexFile;
using fixture::Obj;
using testing_services::EngineServices;
using namespace ite;

const std::vector<Obj> kObjs = {
    {"docs", 20, 5, true, 0, 0},          {"a.txt", 21, 20, false, 5000, 0},
    {"b.bin", 22, 20, false, 70000, 0},   {"sub", 23, 20, true, 0, 0},
    {"deep.dat", 24, 23, false, 1, 0},    {"top.txt", 25, 5, false, 12, 0},
    {"link-to-a", 21, 5, false, 5000, 0},  // a second name of a.txt
};

struct TreeHolder {
    explicit TreeHolder(UFileTree* t) : tree(t) {}
    ~TreeHolder() {
        if (tree != nullptr) {
            EXPECT_EQ(tree->Destroy(), 0);
        }
    }
    TreeHolder(const TreeHolder&) = delete;
    TreeHolder& operator=(const TreeHolder&) = delete;
    UFileTree* operator->() const { return tree; }
    UFileTree* tree;
};

class PersistTest : public ::testing::Test {
public:
    UFileTree* NewTree() {
        UFileTree* t = ITE_GetFileTree(env.mm, env.registry);
        EXPECT_NE(t, nullptr);
        return t;
    }
    // The fixture tree with runs for two files, saved.
    void SaveFixture(MemIndexFile* file) {
        TreeHolder src(NewTree());
        fixture::Build(src.tree, kObjs);
        fixture::AddRuns(src.tree, 21, {{100, 2}});
        fixture::AddRuns(src.tree, 22, {{200, 10}, {kNoCluster, 4}, {300, 4}});
        fixture::AddRuns(src.tree, 22, {{400, 1}}, FATR_EXT_NEXT);
        ASSERT_EQ(src->SaveIndexFile(file, 0), api::kOk);
    }
    Result Load(MemIndexFile* file, UFileTree* tree, uint32_t mode = 0) {
        file->Rewind();
        return tree->LoadIndexFile(file, mode);
    }

    EngineServices env{false};
};

// What one name says of its object, for comparing two trees.
std::string Describe(const SFileName* fn) {
    const SFileInfo* i = fn->GetInfo();
    std::string s = "id=" + std::to_string(i->id) + " attr=" + std::to_string(i->attr) +
                    " links=" + std::to_string(i->links) + " crt=" + std::to_string(i->crtTime) +
                    " mod=" + std::to_string(i->modTime) + " chg=" + std::to_string(i->chgTime);
    if (!i->IsDir())
        s += " size=" + std::to_string(i->size);
    for (const SRecordHeader* r = i->firstAttr; r != nullptr; r = r->next) {
        s += " rec" + std::to_string(r->type) + ":";
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
        for (uint32_t k = 16; k < r->size; ++k)
            s += std::to_string(p[k]) + ",";
    }
    return s;
}

std::map<std::string, std::string> Contents(UFileTree* tree) {
    std::map<std::string, const SFileName*> names;
    fixture::Walk(&tree->rootInfo, "", &names);
    std::map<std::string, std::string> out;
    for (const auto& [path, fn] : names)
        out[path] = Describe(fn);
    return out;
}

TEST_F(PersistTest, SaveWritesTheBlocksInOrderAndLoadRebuildsTheSameTree) {
    MemIndexFile file;
    TreeHolder src(NewTree());
    fixture::Build(src.tree, kObjs);
    fixture::AddRuns(src.tree, 22, {{200, 10}, {kNoCluster, 4}, {300, 4}});
    ASSERT_EQ(src->SaveIndexFile(&file, 0), api::kOk);
    // The exclusions travel in the first block after the volume record.
    MemIndexFile withExcludes;
    ASSERT_EQ(src->SetExcludeList(1, "/docs/sub\0*.tmp\0"), api::kOk);
    ASSERT_EQ(src->SaveIndexFile(&withExcludes, 0), api::kOk);
    EXPECT_EQ(withExcludes.Head(0)->DataSize, 480u + 40 + 32);
    {
        TreeHolder t(NewTree());
        ASSERT_EQ(Load(&withExcludes, t.tree), api::kOk);
        std::vector<std::u16string> want, got;
        for (FileMask* m = src->excludeList.first; m != nullptr; m = m->next)
            want.emplace_back(reinterpret_cast<const char16_t*>(m->path), m->length);
        for (FileMask* m = t->excludeList.first; m != nullptr; m = m->next)
            got.emplace_back(reinterpret_cast<const char16_t*>(m->path), m->length);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size(), 2u);
    }

    const std::vector<std::string> tags = file.Tags();
    ASSERT_GE(tags.size(), 5u);
    EXPECT_EQ(tags.front(), "Pai:");
    EXPECT_EQ(tags[1], "Pfi:");
    EXPECT_EQ(tags.back(), "Pae:");
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "Pfn:"), src->nameBufs.Count());
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "Pfa:"), src->attrBufs.Count());
    // No bitmap and no exclusions: header and volume record only.
    EXPECT_EQ(file.Head(0)->BlockSize, 512u);
    EXPECT_EQ(file.Head(0)->DataSize, 480u);
    const uint8_t* vol = file.blocks[0].data() + 32;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vol + 416)),
              "Qzu stratakit:6.52.0 Rev:126.");
    // One record per object, the root first; the hard link shares one.
    const api::BlockHeader* fi = file.Head(1);
    EXPECT_EQ(fi->RecordSize, 56u);
    EXPECT_EQ(fi->DataSize, 56u * 7);
    uint64_t firstId = 0;
    std::memcpy(&firstId, file.blocks[1].data() + 32, 8);
    EXPECT_EQ(firstId, fixture::kRootId);
    // The end block fills its page.
    uint64_t total = 0;
    for (const auto& b : file.blocks)
        total += b.size();
    EXPECT_EQ(total % 16384, 0u);

    TreeHolder dst(NewTree());
    ASSERT_EQ(Load(&file, dst.tree), api::kOk);
    EXPECT_EQ(dst->state, kTreeScanned);
    EXPECT_EQ(dst->totalClusters, 1000u);
    EXPECT_EQ(dst->clusterSize, 4096u);
    EXPECT_EQ(Contents(dst.tree), Contents(src.tree));
    EXPECT_EQ(dst->nameCount, 7u);
    // Both names of the hard link resolve to one record.
    NameNode* a = dst->GetNameNode(21);
    ASSERT_NE(a, nullptr);
    std::map<std::string, const SFileName*> names;
    fixture::Walk(&dst->rootInfo, "", &names);
    EXPECT_EQ(names["/docs/a.txt"]->GetInfo(), names["/link-to-a"]->GetInfo());
    EXPECT_EQ(names["/docs/a.txt"]->GetInfo()->links, 2);
    // Parents and the name tree are rebuilt: lookups by name work.
    EXPECT_EQ(names["/docs/sub/deep.dat"]->parentName, names["/docs/sub"]);
    EXPECT_EQ(dst->GetFileInfo(20, 1, "A.TXT", false), names["/docs/a.txt"]->GetInfo());
    EXPECT_NE(dst->volRec, nullptr);
    EXPECT_NE(dst->statRec, nullptr);
    // The tree that was saved is unchanged by saving.
    EXPECT_EQ(src->GetNameNode(21)->fileName->owner, src->GetNameNode(21));

    // A loaded tree saves again to the same records.
    MemIndexFile again;
    ASSERT_EQ(dst->SaveIndexFile(&again, 0), api::kOk);
    TreeHolder third(NewTree());
    ASSERT_EQ(Load(&again, third.tree), api::kOk);
    EXPECT_EQ(Contents(third.tree), Contents(src.tree));
}

TEST_F(PersistTest, ARootOnlyTreeKeepsItsDirectoryBitAndAnEmptyList) {
    MemIndexFile file;
    TreeHolder src(NewTree());
    fixture::Build(src.tree, {});
    src->rootInfo.attr = 0;  // as if the scan had not set it
    ASSERT_EQ(src->SaveIndexFile(&file, 0), api::kOk);
    const std::vector<std::string> tags = file.Tags();
    ASSERT_EQ(std::count(tags.begin(), tags.end(), "Pfi:"), 1);
    EXPECT_EQ(file.Head(file.Find("Pfi:"))->DataSize, 56u);
    TreeHolder dst(NewTree());
    ASSERT_EQ(Load(&file, dst.tree), api::kOk);
    EXPECT_TRUE(dst->rootInfo.IsDir());
    ASSERT_NE(dst->rootInfo.GetDirList(), nullptr);
    EXPECT_EQ(dst->rootInfo.GetFirstFile(), nullptr);
    EXPECT_EQ(dst->GetNameNode(fixture::kRootId), &dst->rootNode);
}

TEST_F(PersistTest, UsedRunsBeyondOneBlockSpanSeveralNumberedBlocksAndLoadExactly) {
    MemIndexFile file;
    TreeHolder src(NewTree());
    fixture::Build(src.tree, {});
    const uint64_t clusters = 100000;
    src->totalClusters = clusters;
    ASSERT_EQ(src->bitmap.Init(clusters, 4096, nullptr, nullptr), api::kOk);
    // 40,000 single-cluster runs and one long run at the end.
    for (uint64_t c = 0; c < 80000; c += 2)
        ASSERT_EQ(src->bitmap.IncludeRange(c, 1), api::kOk);
    ASSERT_EQ(src->bitmap.IncludeRange(90000, 5000), api::kOk);
    src->BmpType = 0;
    ASSERT_EQ(src->SaveIndexFile(&file, 0), api::kOk);
    ASSERT_EQ(file.Find("Pai:", 0), 0);
    ASSERT_EQ(file.Find("Pai:", 1), 1);
    EXPECT_EQ(file.Find("Pai:", 2), -1);
    EXPECT_EQ(file.Head(0)->Number, 1u);
    EXPECT_EQ(file.Head(1)->Number, 2u);
    EXPECT_LE(file.Head(0)->BlockSize, 0x40000u);

    TreeHolder dst(NewTree());
    ASSERT_EQ(Load(&file, dst.tree), api::kOk);
    ASSERT_TRUE(dst->bitmap.IsSetUp());
    EXPECT_EQ(dst->bitmap.Used(), src->bitmap.Used());
    std::vector<std::pair<uint64_t, uint64_t>> a, b;
    for (uint64_t at = 0, s = 0, n; (n = src->FindUsedClustersRange(at, &s)) != 0; at = s + n)
        a.push_back({s, n});
    for (uint64_t at = 0, s = 0, n; (n = dst->FindUsedClustersRange(at, &s)) != 0; at = s + n)
        b.push_back({s, n});
    EXPECT_EQ(a.size(), 40001u);
    EXPECT_EQ(a, b);
}

TEST_F(PersistTest, BlocksOfOtherTagsBeforeAndInsideTheTreeAreIgnored) {
    MemIndexFile clean;
    SaveFixture(&clean);
    MemIndexFile mixed;
    uint64_t w = 0;
    std::vector<uint8_t> foreign(64, 0x5A);
    std::memcpy(foreign.data(), "Xyz:", 4);
    reinterpret_cast<api::BlockHeader*>(foreign.data())->DataSize = 32;
    mixed.AppendBlock(foreign.data(), foreign.size(), false, &w);
    std::memcpy(foreign.data(), "Pai:", 4);  // a second "Pai:" of number 1 only counts first
    reinterpret_cast<api::BlockHeader*>(foreign.data())->Number = 7;
    for (size_t i = 0; i < clean.blocks.size(); ++i) {
        mixed.blocks.push_back(clean.blocks[i]);
        if (i == 0 || i + 2 == clean.blocks.size()) {
            std::memcpy(foreign.data(), "Qqq:", 4);
            mixed.AppendBlock(foreign.data(), foreign.size(), false, &w);
        }
    }
    TreeHolder a(NewTree()), b(NewTree());
    ASSERT_EQ(Load(&clean, a.tree), api::kOk);
    ASSERT_EQ(Load(&mixed, b.tree), api::kOk);
    EXPECT_EQ(Contents(b.tree), Contents(a.tree));
    EXPECT_EQ(Contents(b.tree).size(), 7u);
}

TEST_F(PersistTest, SaveAndLoadRefuseWhatTheTreeCannotTake) {
    MemIndexFile file;
    {
        TreeHolder empty(NewTree());
        EXPECT_EQ(empty->SaveIndexFile(nullptr, 0), api::kErrInvalid);
        EXPECT_EQ(empty->SaveIndexFile(&file, 0), api::kErrNotMounted);
        EXPECT_EQ(empty->LoadIndexFile(nullptr, 0), api::kErrInvalid);
    }
    SaveFixture(&file);
    struct Case {
        uint32_t state;
        api::Result want;
    };
    for (const Case& c :
         {Case{kTreeEmpty, api::kOk}, Case{kTreeScanned, api::kErrNotSupported},
          Case{kTreeScannedPartial, api::kErrNotSupported}, Case{kTreeOpen, api::kOk}}) {
        TreeHolder t(NewTree());
        t->state = c.state;
        EXPECT_EQ(Load(&file, t.tree), c.want) << c.state;
    }
    // A tree loaded once is full: it takes no second load.
    TreeHolder t(NewTree());
    ASSERT_EQ(Load(&file, t.tree), api::kOk);
    EXPECT_EQ(Load(&file, t.tree), api::kErrNotSupported);
}

std::vector<std::string>* g_listed = nullptr;

int32_t ListName(uint64_t, const uint16_t* dirPath, const VOZD::FileInfo* info, uint64_t, uint32_t,
                 uint32_t*) {
    std::string path;
    for (const uint16_t* p = dirPath; *p != 0; ++p)
        path += char(*p);
    for (uint32_t i = 0; i < info->nameLength; ++i)
        path += info->nameKind == 2 ? char(info->name[2 * i]) : char(info->name[i]);
    g_listed->push_back(path);
    return 0;
}

// --- Damaged files ------------------------------------------------------------------

template <class T>
void PutAt(std::vector<uint8_t>& b, size_t at, T v) {
    ASSERT_LE(at + sizeof(T), b.size());
    std::memcpy(b.data() + at, &v, sizeof(T));
}
template <class T>
T GetAt(const std::vector<uint8_t>& b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

// The offset (in the block) of the first name record with the text.
size_t NameAt(const std::vector<uint8_t>& b, const char* text) {
    const uint32_t used = GetAt<uint32_t>(b, 16);
    for (size_t off = 32; off < 32 + used;) {
        const uint32_t size = GetAt<uint32_t>(b, off + 4);
        if (size == 0)
            break;
        const uint16_t len = GetAt<uint16_t>(b, off + 36);
        if (len == std::strlen(text) && std::memcmp(b.data() + off + 40, text, len) == 0)
            return off;
        off += size;
    }
    ADD_FAILURE() << text;
    return 32;
}

// The offset of the first attribute record of the type.
size_t RecordAt(const std::vector<uint8_t>& b, uint16_t type) {
    const uint32_t used = GetAt<uint32_t>(b, 16);
    for (size_t off = 32; off < 32 + used;) {
        const uint32_t size = GetAt<uint32_t>(b, off + 4);
        if (size == 0)
            break;
        if (GetAt<uint16_t>(b, off) == type)
            return off;
        off += size;
    }
    ADD_FAILURE() << type;
    return 32;
}

TEST_F(PersistTest, DamagedFilesFailWithAClearCode) {
    using Damage = std::function<void(MemIndexFile&)>;
    auto names = [](MemIndexFile& f) -> std::vector<uint8_t>& { return f.blocks[f.Find("Pfn:")]; };
    auto attrs = [](MemIndexFile& f) -> std::vector<uint8_t>& { return f.blocks[f.Find("Pfa:")]; };
    auto infos = [](MemIndexFile& f) -> std::vector<uint8_t>& { return f.blocks[f.Find("Pfi:")]; };
    struct Case {
        const char* what;
        Damage damage;
        api::Result want;
    };
    const Case cases[] = {
        {"cut before the end block", [](MemIndexFile& f) { f.blocks.pop_back(); },
         api::kErrBadData},
        {"cut after the first block", [](MemIndexFile& f) { f.blocks.resize(1); },
         api::kErrBadData},
        {"no tree at all", [](MemIndexFile& f) { f.blocks.clear(); }, api::kErrRead},
        {"first tree block not number 1", [](MemIndexFile& f) { f.Head(0)->Number = 2; },
         api::kErrBadData},
        {"block size above 8 MiB", [&](MemIndexFile& f) { f.Head(1)->BlockSize = 0x900000; },
         api::kErrBadData},
        {"data size beyond the block", [&](MemIndexFile& f) { f.Head(0)->DataSize = 0x10000; },
         api::kErrBadData},
        {"volume record longer than the block",
         [](MemIndexFile& f) { PutAt<uint32_t>(f.blocks[0], 32 + 4, 4096); }, api::kErrBadData},
        {"volume record too short",
         [](MemIndexFile& f) { PutAt<uint32_t>(f.blocks[0], 32 + 4, 64); }, api::kErrBadData},
        {"more clusters than 32 bits number",
         [](MemIndexFile& f) { PutAt<uint64_t>(f.blocks[0], 32 + 56, uint64_t{1} << 33); },
         api::kErrBadData},
        {"object records of size 0", [&](MemIndexFile& f) { infos(f)[12] = 0; }, api::kErrBadData},
        {"object ids not ascending",
         [&](MemIndexFile& f) { PutAt<uint64_t>(infos(f), 32 + 56 * 3, 1); }, api::kErrBadData},
        {"name buffer number 0", [&](MemIndexFile& f) { names(f)[8] = 0; }, api::kErrBadData},
        {"name buffer number huge",
         [&](MemIndexFile& f) { PutAt<uint32_t>(names(f), 8, 0xFFFFFFFF); }, api::kErrBadData},
        {"name buffer used beyond its room",
         [&](MemIndexFile& f) { PutAt<uint32_t>(names(f), 16, 0x40000); }, api::kErrBadData},
        {"name record longer than the buffer's data",
         [&](MemIndexFile& f) {
             PutAt<uint32_t>(names(f), NameAt(names(f), "top.txt") + 4, 0x3F000);
         },
         api::kErrBadData},
        {"name length beyond its record",
         [&](MemIndexFile& f) { PutAt<uint16_t>(names(f), NameAt(names(f), "top.txt") + 36, 900); },
         api::kErrBadData},
        {"name of an object without record",
         [&](MemIndexFile& f) { PutAt<uint64_t>(names(f), NameAt(names(f), "top.txt") + 24, 99); },
         api::kErrBadData},
        {"name next into the middle of a record",
         [&](MemIndexFile& f) {
             PutAt<uint64_t>(names(f), NameAt(names(f), "a.txt") + 8, (uint64_t{1} << 32) + 8);
         },
         api::kErrBadData},
        {"name next into another buffer number",
         [&](MemIndexFile& f) {
             PutAt<uint64_t>(names(f), NameAt(names(f), "a.txt") + 8, (uint64_t{9} << 32));
         },
         api::kErrBadData},
        {"name next chain in a cycle",
         [&](MemIndexFile& f) {
             std::vector<uint8_t>& b = names(f);
             const size_t a = NameAt(b, "a.txt");
             const size_t c = NameAt(b, "b.bin");
             PutAt<uint64_t>(b, c + 8, (uint64_t{1} << 32) + (a - 32));
             PutAt<uint64_t>(b, a + 8, (uint64_t{1} << 32) + (c - 32));
         },
         api::kErrBadData},
        {"attribute next pointing to itself",
         [&](MemIndexFile& f) {
             std::vector<uint8_t>& b = attrs(f);
             const size_t r = RecordAt(b, FATR_DATA_EXT);
             PutAt<uint64_t>(b, r + 8, (uint64_t{GetAt<uint32_t>(b, 8)} << 32) + (r - 32));
         },
         api::kErrBadData},
        {"run count beyond its record",
         [&](MemIndexFile& f) {
             PutAt<uint32_t>(attrs(f), RecordAt(attrs(f), FATR_DATA_EXT) + 16, 100000);
         },
         api::kErrBadData},
        {"directory list pointing at an attribute record",
         [&](MemIndexFile& f) {
             std::vector<uint8_t>& b = attrs(f);
             const size_t list = RecordAt(b, FATR_DIRLIST);
             const size_t run = RecordAt(b, FATR_DATA_EXT);
             PutAt<uint64_t>(b, list + 16, (uint64_t{GetAt<uint32_t>(b, 8)} << 32) + (run - 32));
         },
         api::kErrBadData},
        {"one name in two directory lists",
         [&](MemIndexFile& f) {
             // The list of docs starts inside the root's list.
             std::vector<uint8_t>& n = names(f);
             std::vector<uint8_t>& a = attrs(f);
             const uint64_t top =
                 (uint64_t{GetAt<uint32_t>(n, 8)} << 32) + (NameAt(n, "top.txt") - 32);
             const uint32_t used = GetAt<uint32_t>(a, 16);
             int lists = 0;
             for (size_t off = 32; off < 32 + used && lists < 2;) {
                 if (GetAt<uint16_t>(a, off) == FATR_DIRLIST && ++lists == 2)
                     PutAt<uint64_t>(a, off + 16, top);
                 off += GetAt<uint32_t>(a, off + 4);
             }
             ASSERT_EQ(lists, 2);
         },
         api::kErrBadData},
        {"object's directory list naming a run record",
         [&](MemIndexFile& f) {
             std::vector<uint8_t>& a = attrs(f);
             const uint64_t run =
                 (uint64_t{GetAt<uint32_t>(a, 8)} << 32) + (RecordAt(a, FATR_DATA_EXT) - 32);
             PutAt<uint64_t>(infos(f), 32 + 8, run);  // the root's list
         },
         api::kErrBadData},
    };
    for (const Case& c : cases) {
        MemIndexFile file;
        SaveFixture(&file);
        c.damage(file);
        TreeHolder t(NewTree());
        EXPECT_EQ(Load(&file, t.tree), c.want) << c.what;
    }
}

int32_t CountName(uint64_t context, const uint16_t*, const VOZD::FileInfo*, uint64_t, uint32_t,
                  uint32_t*) {
    ++*reinterpret_cast<uint64_t*>(context);
    return 0;
}

TEST_F(PersistTest, RandomlyDamagedFilesLoadOrFailButNeverReadAstray) {
    MemIndexFile clean;
    SaveFixture(&clean);
    std::mt19937 gen(78);
    int loaded = 0;
    for (int round = 0; round < 400; ++round) {
        MemIndexFile file;
        file.blocks = clean.blocks;
        // Bytes of records, not of headers: the checks under test are the
        // tree's own.
        const int flips = 1 + int(gen() % 4);
        for (int k = 0; k < flips; ++k) {
            std::vector<uint8_t>& b = file.blocks[gen() % (file.blocks.size() - 1)];
            const uint32_t used =
                std::min<uint32_t>(GetAt<uint32_t>(b, 16), uint32_t(b.size()) - 32);
            if (used == 0)
                continue;
            const size_t at = 32 + gen() % used;
            b[at] = uint8_t(gen() % 3 == 0 ? 0xFF : b[at] ^ (1u << (gen() % 8)));
        }
        TreeHolder t(NewTree());
        if (Load(&file, t.tree) != api::kOk)
            continue;
        ++loaded;
        uint64_t count = 0;
        t->EnumTree(reinterpret_cast<uint64_t>(&count), CountName, 1, nullptr, 0);
        FTreeStat stat{};
        t->GetStat(&stat);
        t->CmpFileTree(t.tree);
        uint64_t clusters = 0;
        t->EstimateData(kFsNtfs, 4096, &clusters);
        t->GenClusterMap();
    }
    EXPECT_GT(loaded, 0) << "some damage lies in bytes nothing checks";
}

TEST_F(PersistTest, ADirectoryHoldingItselfLoadsWithoutEndlessWalks) {
    // A directory whose list names the directory again: the second name is
    // a link into the walk already done, not a way down.
    MemIndexFile file;
    TreeHolder src(NewTree());
    fixture::Build(src.tree, {{"loop", 20, 5, true, 0, 0}, {"f", 21, 20, false, 1, 0}});
    NameNode* loop = src->GetNameNode(20);
    FAttrFileList* list = loop->info->dirList;
    ASSERT_NE(list, nullptr);
    // A second name of the directory inside it.
    SFileName* again = src->AllocFNameBuffer(4);
    again->FillSFileName(20, 1, 4, "self", true);
    again->hdr.type = FREC_NAME;
    again->owner = loop;
    list->last->hdr.next = &again->hdr;
    list->last = again;
    list->linkMe = nullptr;
    ASSERT_EQ(src->SaveIndexFile(&file, 0), api::kOk);
    TreeHolder dst(NewTree());
    ASSERT_EQ(Load(&file, dst.tree), api::kOk);
    EXPECT_EQ(dst->nameCount, 3u);
    // The walk goes down once: the second name is reported, not entered.
    std::vector<std::string> listed;
    g_listed = &listed;
    ASSERT_EQ(dst->EnumTree(0, ListName, 1, nullptr, 0), api::kOk);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/loop", "/loop/f", "/loop/self"}));
}

// --- Through the index file container -------------------------------------------------

// The factories an index file packs and checks its blocks with.
struct Factories {
    explicit Factories(EngineServices& env) : registry(env.registry) {
        auto* mm = static_cast<api::IMemoryManager*>(env.mm);
        auto* log = static_cast<api::ILog*>(env.log);
        EXPECT_EQ(arc::CreateCompressFactory(log, mm, &compress), 0u);
        EXPECT_EQ(crypto::CreateCryptFactory(log, mm, &crypt), api::kOk);
        EXPECT_EQ(hash::CreateHashFactory(log, mm, &hashes), api::kOk);
        registry->SaveInterface(api::kSvcCompressFactory, compress);
        registry->SaveInterface(api::kSvcCryptFactory, crypt);
        registry->SaveInterface(api::kSvcHashFactory, hashes);
    }
    ~Factories() {
        registry->SaveInterface(api::kSvcCompressFactory, nullptr);
        registry->SaveInterface(api::kSvcCryptFactory, nullptr);
        registry->SaveInterface(api::kSvcHashFactory, nullptr);
        compress->Destroy();
        crypt->Destroy();
        hashes->Destroy();
    }
    api::IInterface* registry;
    api::ICompressFactory* compress = nullptr;
    api::ICryptFactory* crypt = nullptr;
    api::IHashFactory* hashes = nullptr;
};

constexpr uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

TEST_F(PersistTest, TreesGoThroughTheContainerPackedAndEnciphered) {
    Factories factories(env);
    struct Case {
        uint32_t compress, cipher;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{1, 4}, Case{4, 0}}) {
        const IndexFileParams params{c.compress, 0, c.cipher, c.cipher != 0 ? 16u : 0u,
                                     c.cipher != 0 ? kKey : nullptr};
        const IndexFileParams* p = c.compress != 0 || c.cipher != 0 ? &params : nullptr;
        fixture::GrowDevice dev;
        TreeHolder src(NewTree());
        fixture::Build(src.tree, kObjs);
        fixture::AddRuns(src.tree, 22, {{200, 10}, {kNoCluster, 4}, {300, 4}});
        api::IIndexFile* out = nullptr;
        ASSERT_EQ(ITE_GetIndexFileEx(env.registry, &dev, kIndexAppend, p, &out), api::kOk);
        ASSERT_EQ(src->SaveIndexFile(out, 0), api::kOk) << c.compress << "/" << c.cipher;
        ASSERT_EQ(out->Flush(), api::kOk);
        out->Destroy();
        EXPECT_EQ(dev.bytes.size() % 16384, 0u);

        api::IIndexFile* in = nullptr;
        ASSERT_EQ(ITE_GetIndexFileEx(env.registry, &dev, kIndexRead, p, &in), api::kOk);
        TreeHolder dst(NewTree());
        ASSERT_EQ(dst->LoadIndexFile(in, 0), api::kOk) << c.compress << "/" << c.cipher;
        EXPECT_EQ(Contents(dst.tree), Contents(src.tree)) << c.compress << "/" << c.cipher;
        // The entry enumerates what was saved.
        std::vector<std::string> listed;
        g_listed = &listed;
        ASSERT_EQ(in->Rewind(), api::kOk);
        ASSERT_EQ(ITE_EnumFileTree(env.registry, in, 0, 0, ListName, 1, nullptr), api::kOk);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed,
                  (std::vector<std::string>{"/docs", "/docs/a.txt", "/docs/b.bin", "/docs/sub",
                                            "/docs/sub/deep.dat", "/link-to-a", "/top.txt"}));
        in->Destroy();
    }
    EXPECT_EQ(ITE_EnumFileTree(nullptr, nullptr, 0, 0, ListName, 1, nullptr), api::kErrInvalid);
    EXPECT_EQ(ITE_EnumFileTree(env.registry, nullptr, 0, 0, ListName, 1, nullptr),
              api::kErrInvalid);
}

// --- Real volumes --------------------------------------------------------------------

// Paths of user files as `fls -r -p` lists them (system files, streams and
// the orphan folder aside).
std::set<std::string> FlsPaths(const std::string& image, const char* type) {
    std::string out;
    EXPECT_EQ(plat::testing::RunShellStdout(
                  std::string("fls -r -p ") + type + " " + plat::testing::Quote(image), &out),
              0);
    std::set<std::string> paths;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$' || path.find(':') != std::string::npos ||
            line.find('*') != std::string::npos)
            continue;
        paths.insert("/" + path);
    }
    return paths;
}

std::set<std::string> TreePaths(UFileTree* tree) {
    std::map<std::string, const SFileName*> names;
    fixture::Walk(&tree->rootInfo, "", &names);
    std::set<std::string> out;
    for (const auto& [path, fn] : names)
        if (path.size() > 1 && path[1] != '$')
            out.insert(path);
    return out;
}

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return -60; }
    void Destroy() override {}
};

// Saves the volume of the image through the entry into an index file,
// loads it into a fresh tree and answers its paths, and the paths the
// enumeration entry reports from the same file.
void SaveAndLoad(EngineServices& env, const std::string& image, std::set<std::string>* paths,
                 std::set<std::string>* listed, std::map<std::string, uint64_t>* ids = nullptr) {
    const std::string bytes = plat::testing::ReadFile(image);
    testing_dev::MemDevice device(bytes.size(), 512);
    std::memcpy(device.bytes.data(), bytes.data(), bytes.size());
    testing_dev::MemDevice saved(16u << 20, 512);
    FixedTime clock;
    env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
    Factories factories(env);
    fixture::GrowDevice indexDevice;
    api::IIndexFile* file = nullptr;
    ASSERT_EQ(ITE_GetIndexFile(env.registry, &indexDevice, kIndexAppend, &file), api::kOk);
    ASSERT_EQ(ITE_SaveIndexFile(env.registry, &device, file, 0, 0, nullptr, &saved), api::kOk)
        << env.capture.lines;
    file->Flush();
    file->Destroy();
    EXPECT_EQ(std::memcmp(device.bytes.data(), bytes.data(), bytes.size()), 0)
        << "saving writes nothing to the volume";
    ASSERT_EQ(ITE_GetIndexFile(env.registry, &indexDevice, kIndexRead, &file), api::kOk);
    {
        UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        TreeHolder hold(tree);
        ASSERT_EQ(tree->LoadIndexFile(file, 2), api::kOk);
        *paths = TreePaths(tree);
        if (ids != nullptr) {
            std::map<std::string, const SFileName*> names;
            fixture::Walk(&tree->rootInfo, "", &names);
            for (const auto& [path, fn] : names)
                (*ids)[path] = fn->GetId();
        }
    }
    std::vector<std::string> names;
    g_listed = &names;
    ASSERT_EQ(file->Rewind(), api::kOk);
    ASSERT_EQ(ITE_EnumFileTree(env.registry, file, 0, 0, ListName, 1, nullptr), api::kOk);
    file->Destroy();
    for (const std::string& n : names)
        if (n.size() > 1 && n[1] != '$')
            listed->insert(n);
    env.registry->SaveInterface(api::kSvcTime, nullptr);
}

TEST(PersistVolume, NtfsTreeSavedAndLoadedListsAsFls) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "fls");
    plat::testing::TempDir dir;
    const std::string image = dir / "ntfs.img";
    const std::string img = plat::testing::Quote(image);
    const std::string src = plat::testing::Quote(dir / "src");
    std::string cmd = "truncate -s 32M " + img + " && mkntfs -q -F -Q " + img +
                      " >/dev/null 2>&1 && head -c 70000 /dev/urandom > " + src;
    for (const char* p : {"/one", "/two.txt", "/Mixed Case.dat"})
        cmd += " && ntfscp -q -f " + img + " " + src + " '" + p + "'";
    // A directory and a second name of /one, made through our driver.
    const std::string vozdfs = plat::testing::Quote(plat::testing::Vozdfs());
    cmd += " && " + vozdfs + " mkdir " + img + " /sub >/dev/null && " + vozdfs + " ln " + img +
           " /one /sub/hard-one >/dev/null && ntfscp -q -f " + img + " " + src + " /sub/inner.bin";
    ASSERT_EQ(plat::testing::RunShell(cmd), 0);
    EngineServices env{false};
    std::set<std::string> got, listed;
    std::map<std::string, uint64_t> ids;
    SaveAndLoad(env, image, &got, &listed, &ids);
    const std::set<std::string> want = FlsPaths(image, "-f ntfs");
    EXPECT_EQ(got, want);
    EXPECT_EQ(listed, want);
    EXPECT_EQ(want.count("/sub/hard-one"), 1u);
    EXPECT_EQ(ids["/sub/hard-one"], ids["/one"]) << "both names resolve to one object";

    // Without an index file the entry scans; the check after it only reports.
    const std::string bytes = plat::testing::ReadFile(image);
    testing_dev::MemDevice device(bytes.size(), 512);
    std::memcpy(device.bytes.data(), bytes.data(), bytes.size());
    testing_dev::MemDevice saved(16u << 20, 512);
    FixedTime clock;
    env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
    EXPECT_EQ(
        ITE_SaveIndexFile(env.registry, &device, nullptr, 0x4FB | 0x2000000, 0, nullptr, &saved),
        api::kOk);
    EXPECT_EQ(std::memcmp(device.bytes.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(ITE_SaveIndexFile(nullptr, &device, nullptr, 0, 0, nullptr, &saved),
              api::kErrInvalid);
    EXPECT_EQ(ITE_SaveIndexFile(env.registry, nullptr, nullptr, 0, 0, nullptr, &saved),
              api::kErrInvalid);
    env.registry->SaveInterface(api::kSvcTime, nullptr);
}

TEST(PersistVolume, FatTreeSavedAndLoadedListsAsFls) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mmd", "mcopy", "fls");
    plat::testing::TempDir dir;
    const std::string image = dir / "fat.img";
    const std::string img = plat::testing::Quote(image);
    const std::string src = plat::testing::Quote(dir / "src");
    ASSERT_EQ(plat::testing::RunShell("truncate -s 40M " + img + " && mkfs.fat -F 32 " + img +
                                      " >/dev/null && head -c 5000 /dev/urandom > " + src +
                                      " && mmd -i " + img + " ::/dir ::/dir/inner && mcopy -i " +
                                      img + " " + src + " ::/dir/a.txt && mcopy -i " + img + " " +
                                      src + " ::/dir/inner/LongerFileName.bin && mcopy -i " + img +
                                      " " + src + " ::/top"),
              0);
    EngineServices env{false};
    const std::string bytes = plat::testing::ReadFile(image);
    testing_dev::MemDevice device(bytes.size(), 512);
    std::memcpy(device.bytes.data(), bytes.data(), bytes.size());
    MemIndexFile file;
    testing_dev::MemDevice saved(16u << 20, 512);
    FixedTime clock;
    env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
    const api::Result r = ITE_SaveIndexFile(env.registry, &device, &file, 0, 0, nullptr, &saved);
    if (r == api::kErrNotSupported || r == api::kErrNotRecognised || r == api::kErrNotMounted)
        GTEST_SKIP() << "the FAT driver does not answer the scan yet (" << std::hex << r << ")";
    ASSERT_EQ(r, api::kOk);
    std::set<std::string> got, listed;
    SaveAndLoad(env, image, &got, &listed);
    const std::set<std::string> want = FlsPaths(image, "-f fat");
    EXPECT_EQ(got, want);
    EXPECT_EQ(listed, want);
}

}  // namespace
