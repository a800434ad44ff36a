// Scans of real volumes: the Unix-like framework's toy file system, a swap
// area made by mkswap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/unixfs/testfs/toy_fs.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;
using namespace ite;

constexpr uint32_t kBlock = toy_fs::kBlockSize;

class FixedTime final : public api::ITime {
public:
    // The same moment for every call, so time stamps written by a test do not depend on when it
    // runs.
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    // Does nothing, because the object belongs to the test that declares it, as a member or on the
    // stack.
    void Destroy() override {}
};

// Gives repeatable text that differs by seed. As 7 and 26 share no factor, all 26 letters occur
// before the text repeats; with seed 4 it begins with 'e' and then 'l'. Data read from the wrong
// file or at a shifted offset therefore shows up.
std::string Pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// What the tree says of one name.
struct Seen {
    uint64_t id;
    bool dir;
    // In file order. For directories WalkImage leaves this empty, and the comparison skips it.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (lcn, length) of the data
};

// Walks the tree's directory lists from the root: path -> what it holds,
// checking on the way that each name's parent is the directory it is in.
void WalkTree(UFileTree* tree, SFileInfo* dir, SFileName* dirName, const std::string& path,
              std::map<std::string, Seen>* out) {
    for (SFileName* fn = dir->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        // Names directly in the root have a null parent name, which is why the first call passes
        // null for dirName.
        EXPECT_EQ(fn->parentName, dirName) << path;
        std::string name(reinterpret_cast<const char*>(fn->name), fn->nameLen);
        ASSERT_NE(fn->owner, nullptr);
        SFileInfo* info = fn->GetInfo();
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(fn->owner->parentId, dir->id) << name;
        Seen s{info->id, info->IsDir(), {}};
        // The parser gathers the object's attribute records; dataExt is only read after ParseFull
        // has gone through them.
        SNodeParsed p(fn->owner, info);
        p.ParseFull();
        if (p.dataExt != nullptr) {
            // Long mappings are spread over several records. The first one is the data record
            // itself and those after it must be continuations, so the first record of another type
            // ends the file's data. Without that check the runs of a later attribute would be
            // added to the file.
            for (SRecordHeader* r = &p.dataExt->hdr; r != nullptr; r = r->next) {
                if (r != &p.dataExt->hdr && r->type != FATR_EXT_NEXT)
                    break;
                SClusterMap* map = GetAttrClusterMap(r);
                for (uint32_t i = 0; i < map->count; ++i) {
                    s.runs.push_back({map->runs[i].lcn, map->runs[i].length});
                }
            }
        }
        (*out)[path + name] = s;
        // Each level adds its name and a slash, so the keys take the same form as WalkImage's and
        // both maps can be compared by path.
        if (info->IsDir())
            WalkTree(tree, info, fn, path + name + "/", out);
    }
}

// The same from the volume's own image.
void WalkImage(const toy_fs::Image& image, uint32_t inode, const std::string& path,
               std::map<std::string, Seen>* out) {
    for (const toy_fs::DirEntry& e : image.Entries(inode)) {
        std::string name(e.name, e.nameLength);
        // Following these two entries would lead back to directories already being walked, and the
        // recursion would not end.
        if (name == "." || name == "..")
            continue;
        const toy_fs::InodeRecord rec = image.Inode(e.inode);
        Seen s{e.inode, e.type == 1, {}};
        if (e.type != 1) {
            std::vector<toy_fs::ExtentRecord> ext(rec.extents, rec.extents + rec.extentCount);
            // The extents in an inode need not be stored in file order, while the tree's runs are
            // compared as a sequence, so they are put in order of their logical position first.
            std::sort(ext.begin(), ext.end(),
                      [](auto& a, auto& b) { return a.logical < b.logical; });
            for (auto& x : ext)
                s.runs.push_back({x.physical, x.count});
        }
        (*out)[path + name] = s;
        if (e.type == 1)
            WalkImage(image, e.inode, path + name + "/", out);
    }
}

// Merges adjacent runs so that different cuts of the same mapping compare.
std::vector<std::pair<uint32_t, uint32_t>> Merged(std::vector<std::pair<uint32_t, uint32_t>> r) {
    // Joins a run to the one before it when it starts exactly where that one ends: (10,2) and
    // (12,3) become (10,5). The order is kept, so (12,3) followed by (10,2) stays as two runs and
    // a wrongly ordered mapping is still noticed.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto& x : r) {
        if (!out.empty() && out.back().first + out.back().second == x.first) {
            out.back().second += x.second;
        } else {
            out.push_back(x);
        }
    }
    return out;
}

class ToyScan : public ::testing::Test {
protected:
    ToyScan()
        : m_device(2048 * kBlock, 512),
          m_facade(m_env.mm,
                   VOZD::UInterface{m_env.mm, m_env.strings, m_env.log, nullptr, &m_clock}) {
        // The driver has to be registered before Init, which is asked for this type. The previous
        // factory is kept so the destructor can restore it for later tests in the same process.
        m_saved = VOZD::SetFsFactory(toy_fs::kToyType, toy_fs::CreateToyFs);
        EXPECT_EQ(toy_fs::Format(&m_device), api::kOk);
        api::IDeviceRWBlock* devices[1] = {&m_device};
        uint64_t type = 0;
        EXPECT_EQ(m_facade.Init(devices, 1, toy_fs::kToyType, &type, 0, nullptr), api::kOk);
    }
    ~ToyScan() override {
        // The volume is taken down while its driver is still registered, and only then is the old
        // factory put back.
        m_facade.Dtor();
        VOZD::SetFsFactory(toy_fs::kToyType, m_saved);
    }
    void Write(const char* path, const std::string& data) {
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(m_facade.Open(&h, VOZD::kNameUtf8, path, VOZD::kOpenCreate), api::kOk) << path;
        size_t done = 0;
        ASSERT_EQ(m_facade.Write(&done, data.data(), data.size(), h), api::kOk);
        ASSERT_EQ(m_facade.Close(h), api::kOk);
    }
    // Makes eleven names: three directories, six files, a second name for /top and a symbolic
    // link. The counts in the tests below follow from this list, so a new entry here means new
    // numbers there.
    void Populate() {
        ASSERT_EQ(m_facade.MkDir(VOZD::kNameUtf8, "/d1", nullptr), api::kOk);
        ASSERT_EQ(m_facade.MkDir(VOZD::kNameUtf8, "/d1/d2", nullptr), api::kOk);
        ASSERT_EQ(m_facade.MkDir(VOZD::kNameUtf8, "/d1/d2/d3", nullptr), api::kOk);
        Write("/top", Pattern(2500, 1));
        Write("/d1/f1", Pattern(5000, 2));
        Write("/d1/d2/f2", Pattern(3000, 3));
        Write("/d1/d2/d3/deep", Pattern(100, 4));
        Write("/empty", "");
        // The special case of the scans: its six blocks are in use on the volume but must be
        // missing from the tree's bitmap.
        Write("/PAGEFILE.SYS", Pattern(6 * kBlock, 5));
        VOZD::CDir* root = m_facade.GetFileSystem()->GetRoot();
        VOZD::CFile* top = nullptr;
        ASSERT_EQ(root->OpenFile(VOZD::kNameUtf8, "top", 3, &top), api::kOk);
        VOZD::CDir* d2 = nullptr;
        ASSERT_EQ(m_facade.OpenDir(VOZD::kNameUtf8, "/d1/d2", &d2), api::kOk);
        // Gives the object of /top a second name in another directory, so one id has to turn up
        // under two parents.
        ASSERT_EQ(d2->Link(top, VOZD::kNameUtf8, "hl", 2), api::kOk);
        top->Flush(true);
        m_facade.CloseDir(d2);
        uint64_t id = 0;
        ASSERT_EQ(root->CreateSymLink(VOZD::kNameUtf8, "sl", 2, "/d1/f1", 6, &id), api::kOk);
        // The expectations are read from the device's raw bytes, so all that is still held in
        // memory must be written out first.
        ASSERT_EQ(m_facade.FlushAll(), api::kOk);
    }
    // The order matters: the device first, then the volume already mounted on it, then the scan.
    // The caller gets the tree and has to call Destroy on it before the fixture takes the volume
    // down.
    UFileTree* Scan(uint64_t flags) {
        UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
        EXPECT_NE(tree, nullptr);
        EXPECT_EQ(tree->Init(&m_device, nullptr, false), api::kOk);
        EXPECT_EQ(tree->OpenVozd(&m_facade, false), api::kOk);
        EXPECT_EQ(tree->ScanFS(flags, 1, nullptr, nullptr), api::kOk);
        return tree;
    }

    EngineServices m_env{false};
    // The facade keeps a pointer to this clock and works on the device, so both are declared
    // before it and outlive it.
    FixedTime m_clock;
    MemDevice m_device;
    VOZD::CVOZD m_facade;
    VOZD::FsFactory m_saved = nullptr;
};

// Reads the same volume along two paths, the tree built through the driver and the image decoded
// straight from the device's bytes, and requires both to agree on names, ids, runs and bitmap.
TEST_F(ToyScan, NamesParentsRunsAndBitmapEqualTheVolume) {
    Populate();
    UFileTree* tree = Scan(kScanRuns | kScanLinks | kScanBitmap);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->state, kTreeScanned);
    EXPECT_EQ(tree->clusterSize, kBlock);
    EXPECT_EQ(tree->rootInfo.id, 1u);

    toy_fs::Image image(m_device.bytes);
    std::map<std::string, Seen> want, got;
    WalkImage(image, 1, "/", &want);
    WalkTree(tree, &tree->rootInfo, nullptr, "/", &got);
    // Equal sizes plus every wanted path being present rule out extra names in the tree as well as
    // missing ones.
    ASSERT_EQ(got.size(), want.size());
    for (auto& [path, w] : want) {
        ASSERT_TRUE(got.count(path)) << path;
        const Seen& g = got[path];
        EXPECT_EQ(g.id, w.id) << path;
        EXPECT_EQ(g.dir, w.dir) << path;
        // The symbolic link is left out here because its target is checked on its own below, not
        // as a list of runs.
        if (!w.dir && path != "/sl") {
            EXPECT_EQ(Merged(g.runs), Merged(w.runs)) << path;
        }
    }
    // The hard link: one object, two names.
    EXPECT_EQ(got["/top"].id, got["/d1/d2/hl"].id);
    EXPECT_EQ(tree->GetFInfo(got["/top"].id)->links, 2);
    EXPECT_EQ(tree->GetFInfo(got["/top"].id)->size, 2500u);
    // The symbolic link keeps its target.
    SNodeParsed link(tree->GetNameNode(got["/sl"].id), tree->GetFInfo(got["/sl"].id));
    link.ParseFull();
    ASSERT_NE(link.slink, nullptr);
    EXPECT_STREQ(link.slink->target, "/d1/f1");
    // Lookups by name through the directories.
    NameNode* d1 = tree->FindNameNode(&tree->rootNode, 1, "D1", false, true, false);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->Id(), got["/d1"].id);
    EXPECT_EQ(tree->GetFileInfo(d1->Id(), 1, "f1", true)->id, got["/d1/f1"].id);
    // A file has no list of names, so the search beneath it must come back empty rather than go
    // wrong.
    EXPECT_EQ(tree->FindNameNode(tree->GetNameNode(got["/top"].id), 1, "x", false, true, true),
              nullptr)
        << "under a file";
    tree->PrintFilePath(tree->GetNameNode(got["/d1/d2/d3/deep"].id), false, nullptr);
    // The path is left in the tree's own buffer and ends with a slash even though its last part is
    // a file.
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(tree->pathBuf), tree->CurPathLength()),
              u"/d1/d2/d3/deep/");

    // The bitmap: the volume's own, less the paging file.
    std::set<uint32_t> pagefile;
    // Turns the runs into single cluster numbers, so that each bit can be tested against them.
    for (auto& [lcn, len] : want["/PAGEFILE.SYS"].runs) {
        for (uint32_t i = 0; i < len; ++i)
            pagefile.insert(lcn + i);
    }
    ASSERT_EQ(pagefile.size(), 6u);
    ASSERT_EQ(tree->totalClusters, image.super.blocksCount);
    // Counted instead of checked one by one, so a bitmap that is wrong throughout gives one
    // failure and not thousands.
    uint64_t mismatches = 0;
    for (uint64_t c = 0; c < tree->totalClusters; ++c) {
        const bool expect = image.BitSet(c) && pagefile.count(static_cast<uint32_t>(c)) == 0;
        if (tree->bitmap.IsUsed(c) != expect)
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    // The runs of the used clusters agree with a bit-by-bit walk.
    uint64_t from = 0, start = 0, counted = 0;
    // Each call returns the length of the next used run at or after from, with its first cluster
    // in start. Zero ends the loop, and start then equals the number of clusters.
    while (uint64_t n = tree->FindUsedClustersRange(from, &start)) {
        for (uint64_t c = start; c < start + n; ++c) {
            EXPECT_TRUE(tree->bitmap.IsUsed(c));
        }
        // When clusters were skipped, the one just before the run must be free, or the run was
        // reported too late.
        if (start > from) {
            EXPECT_FALSE(tree->bitmap.IsUsed(start - 1));
        }
        counted += n;
        from = start + n;
    }
    EXPECT_EQ(start, tree->totalClusters);
    // The loop above only shows that the reported clusters are used. The equal totals show that no
    // used run was passed over.
    EXPECT_EQ(counted, tree->bitmap.Used());

    FTreeStat stat{};
    ASSERT_EQ(tree->GetStat(&stat), api::kOk);
    EXPECT_EQ(stat.dirs, 4u);   // root, d1, d2, d3
    EXPECT_EQ(stat.files, 7u);  // top, f1, f2, deep, empty, PAGEFILE.SYS, sl
    // Names are counted apart from objects: four for the directories, with the root among them,
    // and eight for the seven files, because /top has two.
    EXPECT_EQ(stat.names, 4u + 8u);
    EXPECT_EQ(stat.usedClusters, tree->bitmap.Used());
    EXPECT_EQ(tree->Destroy(), 0);
    // The caller's volume is still mounted.
    EXPECT_NE(m_facade.GetFileSystem(), nullptr);
}

TEST_F(ToyScan, NamesOnlyScanCollectsNoRunsAndAnEmptyVolumeHasOnlyItsRoot) {
    Populate();
    UFileTree* tree = Scan(kScanExclude);
    ASSERT_NE(tree, nullptr);
    std::map<std::string, Seen> got;
    WalkTree(tree, &tree->rootInfo, nullptr, "/", &got);
    // The names are complete although neither their runs nor the bitmap were asked for.
    EXPECT_EQ(got.size(), 11u);
    for (auto& [path, s] : got)
        EXPECT_TRUE(s.runs.empty()) << path;
    EXPECT_FALSE(tree->bitmap.IsSetUp());
    EXPECT_EQ(tree->Destroy(), 0);
}

// Asks for the bitmap without kScanRuns. The tree then holds just the one file whose clusters have
// to be taken out of the bitmap, not the other ten names.
TEST_F(ToyScan, SpecialFilesOnlyScanNamesThePagingFile) {
    Populate();
    UFileTree* tree = Scan(kScanBitmap);
    ASSERT_NE(tree, nullptr);
    std::map<std::string, Seen> got;
    WalkTree(tree, &tree->rootInfo, nullptr, "/", &got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got.count("PAGEFILE.SYS") || got.count("/PAGEFILE.SYS"));
    toy_fs::Image image(m_device.bytes);
    std::map<std::string, Seen> want;
    WalkImage(image, 1, "/", &want);
    const auto& runs = want["/PAGEFILE.SYS"].runs;
    ASSERT_FALSE(runs.empty());
    // The file's place is read from the image, since this test looks at the scan's names and
    // bitmap only. One cluster of its first run stands for the rest; the full check is in the
    // first test.
    EXPECT_FALSE(tree->bitmap.IsUsed(runs[0].first)) << "its clusters are left out";
    EXPECT_TRUE(tree->bitmap.IsUsed(0)) << "the superblock stays";
    EXPECT_EQ(tree->Destroy(), 0);
}

TEST_F(ToyScan, AnExclusionListIsKeptAndApplied) {
    Populate();
    UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
    ASSERT_EQ(tree->Init(&m_device, nullptr, false), api::kOk);
    ASSERT_EQ(tree->OpenVozd(&m_facade, false), api::kOk);
    // The list ends with two zero bytes, the written one and the literal's own, as for the name
    // lists of EnumTree.
    EXPECT_EQ(tree->ScanFS(kScanRuns | kScanExclude, 1, "/d1\0", nullptr), api::kOk);
    ASSERT_NE(tree->excludeList.first, nullptr);
    NameNode* d1 = tree->FindNameNode(&tree->rootNode, 1, "d1", false, true, false);
    ASSERT_NE(d1, nullptr);
    // An excluded directory is not dropped from the tree. It stays there to be found and carries a
    // mark.
    EXPECT_NE(d1->fileName->nameFlags & kNameExcluded, 0);
    EXPECT_GT(tree->excludedNames, 0u);
    EXPECT_EQ(tree->Destroy(), 0);
}

// With kScanKeepSmallData a file below the size limit has its content stored along with its run
// record. Here the 100-byte file is on one side of that limit and the 5000-byte file on the other.
TEST_F(ToyScan, SmallFilesKeepTheirDataInsideTheirRunRecords) {
    Populate();
    UFileTree* tree = Scan(kScanRuns | kScanKeepSmallData);
    ASSERT_NE(tree, nullptr);
    // Goes down one directory at a time, each lookup starting from the node the previous one
    // found.
    NameNode* d1 = tree->FindNameNode(&tree->rootNode, 1, "d1", true, true, false);
    NameNode* d2 = tree->FindNameNode(d1, 1, "d2", true, true, false);
    NameNode* d3 = tree->FindNameNode(d2, 1, "d3", true, true, false);
    NameNode* deep = tree->FindNameNode(d3, 1, "deep", true, false, true);
    ASSERT_NE(deep, nullptr);
    SNodeParsed p(deep, deep->info);
    p.ParseFull();
    ASSERT_NE(p.dataExt, nullptr);
    // The last argument is the number of bytes wanted; the pointer is null when the record does
    // not hold the data.
    const uint8_t* data = tree->GetAttrDataPointer(deep->info, &p.dataExt->hdr, 100);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 100), Pattern(100, 4));
    // A file above the limit keeps only its runs.
    NameNode* f1 = tree->FindNameNode(d1, 1, "f1", true, false, true);
    SNodeParsed q(f1, f1->info);
    q.ParseFull();
    ASSERT_NE(q.dataExt, nullptr);
    EXPECT_EQ(tree->GetAttrDataPointer(f1->info, &q.dataExt->hdr, f1->info->size), nullptr);
    EXPECT_EQ(tree->Destroy(), 0);
}

TEST(FileTreeScan, NtfsFatAndExtDriversAgainstSleuthkit) {
    GTEST_SKIP() << "no FAT or ext driver answers the scan yet; compare with fls -r -p and "
                    "istat once one does (NTFS: NtfsScan below)";
}

// Destroys a tree on every way out of a test.
struct TreeHolder {
    explicit TreeHolder(UFileTree* t) : tree(t) {}
    // Also runs when a failed ASSERT leaves the test early. Objects are destroyed in reverse
    // order, so a holder declared after the volume's Unmount guard lets go of the tree before the
    // volume is taken down.
    ~TreeHolder() {
        if (tree != nullptr) {
            EXPECT_EQ(tree->Destroy(), 0);
        }
    }
    // Two holders of one tree would destroy it twice, so copying is ruled out.
    TreeHolder(const TreeHolder&) = delete;
    TreeHolder& operator=(const TreeHolder&) = delete;
    UFileTree* tree;
};

// The unnamed data's runs of an NTFS file as ntfsinfo -v prints them.
std::vector<std::pair<uint32_t, uint32_t>> NtfsinfoDataRuns(const std::string& image,
                                                            uint64_t inode) {
    std::string out;
    // The exit status is not looked at. If the tool prints nothing, the result is an empty list,
    // and the caller's comparison against the tree's runs fails.
    plat::testing::RunShellStdout("ntfsinfo -f -v -i " + std::to_string(inode) + " " +
                                      plat::testing::Quote(image) + " 2>/dev/null",
                                  &out);
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    bool data = false, named = false, inRuns = false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // Each attribute section starts afresh, and 0x80 is the type of $DATA. Runs from several
        // unnamed $DATA sections are joined in the order printed.
        if (line.rfind("Dumping attribute ", 0) == 0) {
            data = line.find("(0x80)") != std::string::npos;
            named = inRuns = false;
            continue;
        }
        if (!data)
            continue;
        if (line.find("Attribute name:") != std::string::npos)
            named = true;
        if (line.find("Runlist:") != std::string::npos) {
            // A named $DATA is another stream, and its runs must not be mixed with the file's own.
            // This relies on the name being printed above the run list.
            inRuns = !named;
            continue;
        }
        unsigned long long vcn = 0, lcn = 0, length = 0;
        // A row holds the position in the file, the cluster and the length, all in hex; the
        // position is read but not kept. The first line that does not have this form ends the
        // list.
        if (inRuns && std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &length) == 3)
            runs.push_back({uint32_t(lcn), uint32_t(length)});
        else if (inRuns)
            inRuns = false;
    }
    return runs;
}

// An NTFS volume made by mkntfs and ntfscp, scanned through its driver:
// names and record numbers as fls -r -p lists them, each file's runs as
// ntfsinfo prints them, a small named stream's bytes as ntfscat reads them.
TEST(NtfsScan, NamesRunsAndStreamsAgainstTheTools) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsfallocate", "fls");
    plat::testing::TempDir dir;
    const std::string image = dir / "scan.img";
    const std::string img = plat::testing::Quote(image);
    const std::string src = plat::testing::Quote(dir / "src");
    // Prepares two files for fragmentation: each first gets 64 KiB, and the copies used to fill
    // them come from one scratch file that is rewritten between steps.
    std::string cmd = "truncate -s 32M " + img + " && mkntfs -q -F -Q " + img +
                      " >/dev/null 2>&1 && head -c 65536 /dev/urandom > " + src +
                      " && ntfscp -q -f " + img + " " + src + " /a && ntfscp -q -f " + img + " " +
                      src + " /b";
    // Extends /a and /b in turn by 64 KiB at offsets 65536, 131072 and 196608. Growing them
    // alternately makes each take space right behind the other, which splits both into several
    // runs.
    for (int at = 1; at < 4; ++at)
        for (const char* f : {"/a", "/b"})
            cmd += " && ntfsfallocate -f -o " + std::to_string(at * 65536) + " -l 65536 " + img +
                   " " + f + " >/dev/null 2>&1";
    // 262144 bytes are exactly the four 64 KiB pieces, so this fills the space laid out above.
    // /small then gets 200 bytes and a named stream of 90, short enough for both to fit in the
    // file record.
    cmd += " && head -c 262144 /dev/urandom > " + src + " && ntfscp -q -f " + img + " " + src +
           " /a && ntfscp -q -f " + img + " " + src + " /b && head -c 200 /dev/urandom > " + src +
           " && ntfscp -q -f " + img + " " + src + " /small && head -c 90 /dev/urandom > " + src +
           " && ntfscp -q -f -N note " + img + " " + src + " /small";
    ASSERT_EQ(plat::testing::RunShell(cmd), 0);
    std::string listing;
    ASSERT_EQ(plat::testing::RunShellStdout("fls -r -p " + img, &listing), 0);
    std::map<std::string, uint64_t> want;  // user files: path -> record
    for (size_t pos = 0; pos < listing.size();) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        const size_t tab = line.find('\t');
        // Despite its name this is the place of the first blank, after which the record number
        // begins.
        const size_t colon = line.find(' ');
        // System files and named streams ("small:note") aside.
        if (tab == std::string::npos || colon == std::string::npos || line[tab + 1] == '$' ||
            line.find(':', tab) != std::string::npos)
            continue;
        // The number is followed by a dash and further attribute numbers, and stoull stops at the
        // dash. So 64-128-2 gives 64.
        want["/" + line.substr(tab + 1)] = std::stoull(line.substr(colon + 1));
    }
    // Exactly /a, /b and /small. Another count would mean that the listing was not understood, and
    // the checks below would then prove little.
    ASSERT_EQ(want.size(), 3u) << listing;
    std::string note;
    ASSERT_EQ(plat::testing::RunShellStdout("ntfscat -f -a 0x80 -n note " + img + " /small", &note),
              0);

    EngineServices env{false};
    FixedTime clock;
    const std::string bytes = plat::testing::ReadFile(image);
    MemDevice device(bytes.size(), 512);
    std::memcpy(device.bytes.data(), bytes.data(), bytes.size());
    VOZD::CVOZD facade(env.mm, VOZD::UInterface{env.mm, env.strings, env.log, nullptr, &clock});
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t type = 0;
    ASSERT_EQ(facade.Init(devices, 1, kFsNtfs, &type, 0, nullptr), api::kOk);
    // Takes the volume down however the test ends. It is declared before the tree's holder, so the
    // tree goes first.
    struct Unmount {
        VOZD::CVOZD& volume;
        ~Unmount() { volume.Dtor(); }
    } unmount{facade};
    UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(tree, nullptr);
    TreeHolder hold(tree);
    ASSERT_EQ(tree->Init(&device, nullptr, false), api::kOk);
    ASSERT_EQ(tree->OpenVozd(&facade, false), api::kOk);
    ASSERT_EQ(tree->ScanFS(kScanRuns | kScanStreams | kScanBitmap, 1, nullptr, nullptr), api::kOk);
    EXPECT_EQ(tree->fsType, kFsNtfs);
    // The driver's names are UTF-16 (ASCII here): path -> what the tree says.
    std::map<std::string, Seen> got;
    std::map<std::string, SFileName*> names;
    // A single level is enough, as the three files lie in the root. The system files found there
    // are collected too but play no part, because the checks go by the paths in want.
    for (SFileName* fn = tree->rootInfo.GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        std::string name;
        // nameLen counts 16-bit units while name is addressed in bytes, so the low byte of unit i
        // is at 2 * i. That is the whole character as long as names are ASCII.
        for (uint32_t i = 0; i < fn->nameLen; ++i)
            name += char(fn->name[2 * i]);
        SFileInfo* info = fn->GetInfo();
        ASSERT_NE(info, nullptr) << name;
        Seen seen{info->id, info->IsDir(), {}};
        SNodeParsed p(fn->owner, info);
        p.ParseFull();
        for (SRecordHeader* r = p.dataExt != nullptr ? &p.dataExt->hdr : nullptr; r != nullptr;
             r = r->next) {
            if (r != &p.dataExt->hdr && r->type != FATR_EXT_NEXT)
                break;
            SClusterMap* map = GetAttrClusterMap(r);
            for (uint32_t i = 0; i < map->count; ++i)
                seen.runs.push_back({map->runs[i].lcn, map->runs[i].length});
        }
        got["/" + name] = seen;
        names["/" + name] = fn;
    }
    for (const auto& [path, record] : want) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(got.count(path));
        EXPECT_EQ(got[path].id, record);
        // The 200 bytes of /small lie inside its record, so there are no runs to compare.
        if (path != "/small") {
            EXPECT_EQ(Merged(got[path].runs), Merged(NtfsinfoDataRuns(image, record)));
        }
    }
    // Makes sure the steps above really split the file; with a single run the comparison would say
    // little about the order or joining of runs.
    EXPECT_GE(Merged(got["/a"].runs).size(), 2u) << "fragmented";
    // The small named stream comes with its bytes.
    SFileName* small = names["/small"];
    SNodeParsed p(small->owner, small->GetInfo());
    p.ParseFull();
    ASSERT_NE(p.stream, nullptr);
    ASSERT_EQ(p.stream->type, FATR_STM_RES);
    const auto* rec = reinterpret_cast<const FAttrStmRes*>(p.stream);
    // The stream's bytes follow directly after its name in the record, so the data starts nameLen
    // units behind the start of the name, and length gives the byte count.
    const std::string stream(reinterpret_cast<const char*>(rec->name + rec->nameLen), rec->length);
    // Compared as a plain condition because the content is random bytes, which would otherwise be
    // printed on failure.
    EXPECT_TRUE(stream == note) << stream.size() << " bytes";
}

// The clusters istat lists for the named $DATA stream `name` of a record.
std::vector<uint32_t> IstatStreamClusters(const std::string& image, uint64_t inode,
                                          const std::string& name) {
    std::string out;
    plat::testing::RunShellStdout(
        "istat " + plat::testing::Quote(image) + " " + std::to_string(inode) + " 2>/dev/null",
        &out);
    std::vector<uint32_t> clusters;
    bool inStream = false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("Type: ", 0) == 0) {
            // The blank after the name keeps a stream called big from matching one that merely
            // begins so. A stream held in the record has no clusters to list, so only a
            // non-resident one opens the section.
            inStream = line.find("$DATA") != std::string::npos &&
                       line.find("Name: " + name + " ") != std::string::npos &&
                       line.find("Non-Resident") != std::string::npos;
            continue;
        }
        if (!inStream)
            continue;
        size_t at = 0;
        unsigned long long lcn = 0;
        int used = 0;
        // A row holds several cluster numbers. %n tells how many characters were used, and the
        // next read starts behind them; a line without a number ends the loop at once and adds
        // nothing.
        while (std::sscanf(line.c_str() + at, " %llu%n", &lcn, &used) == 1) {
            clusters.push_back(uint32_t(lcn));
            at += size_t(used);
        }
    }
    return clusters;
}

// Named streams too large for the file record keep their runs in the tree:
// one written by our driver, one by ntfscp, their clusters as istat lists
// them.
TEST(NtfsScan, StreamsOutsideTheRecordComeWithTheirRuns) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "istat", "fls");
    plat::testing::TempDir dir;
    const std::string image = dir / "streams.img";
    const std::string img = plat::testing::Quote(image);
    const std::string src = plat::testing::Quote(dir / "src");
    // The file itself is small and stays in its record, while the 40000 bytes of its stream
    // cannot, so the stream has to be given clusters.
    ASSERT_EQ(plat::testing::RunShell("truncate -s 32M " + img + " && mkntfs -q -F -Q " + img +
                                      " >/dev/null 2>&1 && head -c 100 /dev/urandom > " + src +
                                      " && ntfscp -q -f " + img + " " + src +
                                      " /f && head -c 40000 /dev/urandom > " + src +
                                      " && ntfscp -q -f -N big " + img + " " + src + " /f"),
              0);
    EngineServices env{false};
    FixedTime clock;
    const std::string bytes = plat::testing::ReadFile(image);
    MemDevice device(bytes.size(), 512);
    std::memcpy(device.bytes.data(), bytes.data(), bytes.size());
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t type = 0;
    {
        VOZD::CVOZD facade(env.mm, VOZD::UInterface{env.mm, env.strings, env.log, nullptr, &clock});
        ASSERT_EQ(facade.Init(devices, 1, kFsNtfs, &type, 0, nullptr), api::kOk);
        VOZD::VOZDFileHandle* file = nullptr;
        ASSERT_EQ(facade.Open(&file, 1, "/f", 0), api::kOk);
        // Longer than the file record has room for, so our driver must place this stream in
        // clusters as well.
        const std::string side(3000, 's');
        uint32_t done = 0;
        EXPECT_EQ(
            file->file->WriteStream(1, "side", 4, 0, side.data(), uint32_t(side.size()), &done),
            api::kOk);
        EXPECT_EQ(done, side.size());
        facade.Close(file);
        // Ends the first mount inside its own block, so that the driver is done with the device
        // before its bytes are saved for the tools and before the second mount below.
        facade.Dtor();
    }
    // The tools read the image file, while the driver wrote to memory. Without this step they
    // would not know the new stream. The length is that of the original image.
    ASSERT_TRUE(plat::testing::WriteFile(
        image, std::string(reinterpret_cast<const char*>(device.bytes.data()), bytes.size())));
    std::string listing;
    ASSERT_EQ(plat::testing::RunShellStdout("fls -p " + img, &listing), 0);
    const size_t at = listing.find("\tf:side");
    ASSERT_NE(at, std::string::npos) << listing;
    // From the stream's entry back to the blank before its record number; the conversion stops at
    // the dash that follows.
    const uint64_t inode = std::stoull(listing.substr(listing.rfind(' ', at) + 1));

    VOZD::CVOZD facade(env.mm, VOZD::UInterface{env.mm, env.strings, env.log, nullptr, &clock});
    ASSERT_EQ(facade.Init(devices, 1, kFsNtfs, &type, 0, nullptr), api::kOk);
    struct Unmount {
        VOZD::CVOZD& volume;
        ~Unmount() { volume.Dtor(); }
    } unmount{facade};
    UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(tree, nullptr);
    TreeHolder hold(tree);
    ASSERT_EQ(tree->Init(&device, nullptr, false), api::kOk);
    ASSERT_EQ(tree->OpenVozd(&facade, false), api::kOk);
    ASSERT_EQ(tree->ScanFS(kScanRuns | kScanStreams | kScanBitmap, 1, nullptr, nullptr), api::kOk);
    SFileName* f = nullptr;
    for (SFileName* fn = tree->rootInfo.GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        // Names are UTF-16, so a length of one unit with 'f' as its low byte is the file sought
        // among the system files.
        if (fn->nameLen == 1 && fn->name[0] == 'f')
            f = fn;
    }
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->GetInfo()->id, inode);
    SNodeParsed p(f->owner, f->GetInfo());
    p.ParseFull();
    std::map<std::string, const FAttrStmExt*> streams;
    // The streams hang in one chain that may hold other kinds of records, so it is followed to its
    // end and only those that carry runs are taken.
    for (SRecordHeader* r = p.stream; r != nullptr; r = r->next) {
        if (r->type != FATR_STM_EXT)
            continue;
        const auto* s = reinterpret_cast<const FAttrStmExt*>(r);
        std::string name;
        // Takes one unit less than nameLen, because the last one is not part of the name: with a
        // length of 5 the loop copies the four letters of side. A length of zero gives an empty
        // name.
        for (uint32_t i = 0; i + 1 < s->nameLen; ++i)
            name += char(s->name[i]);
        streams[name] = s;
    }
    const struct {
        const char* name;
        uint64_t size;
    } cases[] = {{"side", 3000}, {"big", 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(streams.count(c.name));
        const FAttrStmExt* s = streams[c.name];
        EXPECT_EQ(s->size, c.size);
        EXPECT_EQ(s->streamType, 0x80u);
        SClusterMap* map = GetAttrClusterMap(const_cast<SRecordHeader*>(&s->hdr));
        ASSERT_NE(map, nullptr);
        std::vector<uint32_t> clusters;
        // The tool lists single clusters and the tree holds runs, so the runs are spread out. A
        // run of 3 at 50 becomes 50, 51, 52.
        for (uint32_t i = 0; i < map->count; ++i)
            for (uint32_t k = 0; k < map->runs[i].length; ++k)
                clusters.push_back(map->runs[i].lcn + k);
        const std::vector<uint32_t> want = IstatStreamClusters(image, inode, c.name);
        // If the tool's output were not understood, both lists could be empty and still equal, so
        // an empty one is an error.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(clusters, want);
        // The runs must cover the size rounded up to whole clusters, neither more nor less. With
        // 4096-byte clusters that is one for 3000 bytes and ten for 40000.
        EXPECT_EQ(uint64_t{clusters.size()} * tree->clusterSize,
                  (c.size + tree->clusterSize - 1) / tree->clusterSize * tree->clusterSize);
    }
}

// A device that counts the control codes it is sent.
class CountingDevice final : public api::IDeviceRWBlock {
public:
    // Passes the calls through to a device it does not own, which has to outlive it.
    explicit CountingDevice(MemDevice* d) : inner(d) {}
    bool IsReadOnly() const override { return inner->IsReadOnly(); }
    uint32_t GetSectorSize() const override { return inner->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return inner->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t& a, const uint64_t& b) override {
        return inner->DiscardRange(a, b);
    }
    api::Result ReadBytes(const uint64_t& o, void* b, size_t n, uint32_t f) override {
        return inner->ReadBytes(o, b, n, f);
    }
    api::Result WriteBytes(const uint64_t& o, const void* b, size_t n, uint32_t f) override {
        // Counted before the call is passed on, so a write that fails counts as well.
        ++writes;
        return inner->WriteBytes(o, b, n, f);
    }
    api::Result Flush(uint32_t f) override { return inner->Flush(f); }
    api::Result IoControl(size_t code, const void* in, size_t il, void* out, size_t ol,
                          size_t* ret) override {
        if (code == api::RWIOCTL_SET_BADBLOCKS)
            ++badBlockCalls;
        return inner->IoControl(code, in, il, out, ol, ret);
    }
    // Neither closing nor destroying this wrapper touches the device inside, so the tests can
    // still look at its bytes after a tree has let go of it.
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}
    MemDevice* inner;
    int badBlockCalls = 0;
    int writes = 0;
};

class SwapScan : public ::testing::Test {
protected:
    // The cast makes sure that the pointer stored is the one to the ITime interface. No facade is
    // given to the tree in these tests, so a clock for it has to come from the registry.
    SwapScan() { m_env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&m_clock)); }
    // Taken out again here, while the clock still exists; members are destroyed after this body,
    // the clock before the registry's owner.
    ~SwapScan() override { m_env.registry->SaveInterface(api::kSvcTime, nullptr); }
    // Makes the area with the real tool and then writes the bad page list into the header by hand.
    // Page numbers must be 1 or more and lie inside the area, because page 0 is the header itself.
    // The image file is gone afterwards, and only the copy in memory is used.
    void Make(uint32_t mib, const std::vector<uint32_t>& badPages) {
        plat::testing::TempDir dir;
        const std::string image = dir / "swap.img";
        ASSERT_EQ(plat::testing::RunShell("truncate -s " + std::to_string(mib) + "M " +
                                          plat::testing::Quote(image) + " && mkswap -q " +
                                          plat::testing::Quote(image) + " >/dev/null"),
                  0);
        std::string bytes = plat::testing::ReadFile(image);
        ASSERT_EQ(bytes.size(), size_t{mib} << 20);
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
        // The swap header keeps the number of bad pages at byte 1032 and the list of their
        // numbers, four bytes each, from byte 1536 on.
        put32(1032, static_cast<uint32_t>(badPages.size()));
        for (size_t i = 0; i < badPages.size(); ++i) {
            put32(1536 + 4 * i, badPages[i]);
            // A pattern that is not zero, so that a later read shows whether it came from the page
            // itself or was replaced with zeros.
            std::memset(&bytes[size_t{badPages[i]} * 4096], 0xAA, 4096);
        }
        // The counting wrapper points into the device made here, and being declared after it is
        // also destroyed before it.
        m_dev = std::make_unique<MemDevice>(bytes.size(), 512);
        std::memcpy(m_dev->bytes.data(), bytes.data(), bytes.size());
        m_counting = std::make_unique<CountingDevice>(m_dev.get());
    }
    EngineServices m_env{false};
    FixedTime m_clock;
    std::unique_ptr<MemDevice> m_dev;
    std::unique_ptr<CountingDevice> m_counting;
};

TEST_F(SwapScan, TreeOfAMkswapAreaHoldsTheRootAndThePageBitmap) {
    ORV_REQUIRE_TOOL("mkswap");
    Make(8, {});
    UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
    ASSERT_NE(tree, nullptr);
    TreeHolder hold(tree);
    // No volume is handed over with OpenVozd here, so the tree has to recognise the swap area from
    // the device alone.
    ASSERT_EQ(tree->Init(m_counting.get(), nullptr, false), api::kOk);
    ASSERT_EQ(tree->ScanFS(kScanRuns | kScanBitmap | kScanBadClusters, 1, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(tree->fsType, kFsLinuxSwap);
    EXPECT_EQ(tree->state, kTreeScanned);
    EXPECT_EQ(tree->clusterSize, 4096u);
    // 8 MiB divided by 4096 gives 2048 pages, and only page 0 is in use.
    EXPECT_EQ(tree->totalClusters, 2048u);
    EXPECT_NE(tree->volRec, nullptr) << "the root and its volume record";
    EXPECT_EQ(tree->rootInfo.GetFirstFile(), nullptr);
    EXPECT_EQ(tree->bitmap.Used(), 1u);
    EXPECT_TRUE(tree->bitmap.IsUsed(0)) << "the header page";
    uint64_t start = 0;
    EXPECT_EQ(tree->FindUsedClustersRange(1, &start), 0u);
    // With no used cluster from 1 on, the length is zero and start is left at the end of the
    // volume.
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(m_counting->writes, 0) << "a scan writes nothing";
}

// Scans the same area twice, first with the last argument of Init false and then with it true. In
// both cases the device that was passed in must not receive the bad block control code.
TEST_F(SwapScan, BadPagesGoToTheTreesOwnProtectedViewOnly) {
    ORV_REQUIRE_TOOL("mkswap");
    Make(8, {5, 6, 9});
    {
        UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
        TreeHolder hold(tree);
        ASSERT_EQ(tree->Init(m_counting.get(), nullptr, false), api::kOk);
        ASSERT_EQ(tree->ScanFS(kScanBitmap, 1, nullptr, nullptr), api::kOk);
        ASSERT_NE(tree->volRec->badClusters, nullptr);
        SClusterMap* map = &tree->volRec->badClusters->map;
        uint32_t clusters = 0;
        // The pages 5 and 6 may be held as one run and 9 as another, so the lengths are added up
        // instead of counting runs.
        for (uint32_t i = 0; i < map->count; ++i)
            clusters += map->runs[i].length;
        EXPECT_EQ(clusters, 3u);
        EXPECT_EQ(m_counting->badBlockCalls, 0) << "never to the device handed in";
    }
    {
        UFileTree* tree = ITE_GetFileTree(m_env.mm, m_env.registry);
        TreeHolder hold(tree);
        // A true last argument puts a view of the tree's own around the device, and the reads
        // below go through it as ioDevice.
        ASSERT_EQ(tree->Init(m_counting.get(), nullptr, true), api::kOk);
        ASSERT_EQ(tree->ScanFS(kScanBitmap, 1, nullptr, nullptr), api::kOk);
        EXPECT_EQ(m_counting->badBlockCalls, 0);
        // Through the protected view the bad pages read as zeros, the good
        // ones as they are.
        std::vector<uint8_t> page(4096);
        // Page 5 is the first of two neighbouring bad pages and 9 stands alone. Both hold 0xAA on
        // the device, so zeros can only come from the view.
        ASSERT_EQ(tree->ioDevice->ReadBytes(5 * 4096, page.data(), page.size(), 0), api::kOk);
        EXPECT_EQ(page, std::vector<uint8_t>(4096, 0));
        ASSERT_EQ(tree->ioDevice->ReadBytes(9 * 4096, page.data(), page.size(), 0), api::kOk);
        EXPECT_EQ(page, std::vector<uint8_t>(4096, 0));
        ASSERT_EQ(tree->ioDevice->ReadBytes(0, page.data(), page.size(), 0), api::kOk);
        // The signature fills the last ten bytes of the first page, from 4096 - 10 = 4086, so the
        // header is still read from the device.
        EXPECT_EQ(std::memcmp(page.data() + 4086, "SWAPSPACE2", 10), 0);
        EXPECT_EQ(m_counting->writes, 0);
    }
    // Read past the wrapper, straight from memory, after both trees are gone.
    EXPECT_EQ(m_dev->bytes[5 * 4096], 0xAA) << "the base keeps its bytes";
}

}  // namespace
