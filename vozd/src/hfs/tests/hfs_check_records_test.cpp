// The HFS+ check of what single records hold: names, BSD modes, catalog
// flags, the attribute records and the catalog's attribute flags, and the
// volume header's own fields. Each damage is patched into a small volume
// made by vozdfs format and put; without the fix flag nothing is written,
// with it the volume comes back to a state the independent readers accept,
// the other files unchanged, and a second check finds nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "hash/api/hash.h"
#include "hfs_check_kit.h"
#include "hfs_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/ondisk.h"

namespace {

using namespace hfs_check;
using hfs_test::RunVozdfs;
using plat::testing::Quote;
using plat::testing::TempDir;
using VOZD::FourCC;

// The leaf records of the attributes tree (one extent): owner, name
// (ASCII), key and data.
struct AttrTree {
    explicit AttrTree(std::vector<uint8_t>* image) : b(*image) {
        const uint32_t blockSize = LoadBe32(&b[1024 + 40]);
        start = uint64_t(LoadBe32(&b[1024 + 352 + 16])) * blockSize;
        nodeSize = LoadBe16(&b[start + 14 + 18]);
    }
    uint8_t* Node(uint32_t n) { return &b[start + uint64_t(n) * nodeSize]; }
    // The key of the first record of `owner` named `name`.
    uint8_t* Find(uint32_t owner, const std::string& name) {
        for (uint32_t n = LoadBe32(Node(0) + 14 + 10); n != 0; n = LoadBe32(Node(n))) {
            for (uint32_t i = 0; i < LoadBe16(Node(n) + 10); ++i) {
                uint8_t* key = Node(n) + LoadBe16(Node(n) + nodeSize - 2 * (i + 1));
                std::string have;
                for (uint32_t k = 0; k < LoadBe16(key + 12); ++k) {
                    have += char(LoadBe16(key + 14 + 2 * k));
                }
                if (LoadBe32(key + 4) == owner && have == name) {
                    return key;
                }
            }
        }
        return nullptr;
    }
    static uint8_t* Data(uint8_t* key) { return key + 2 + LoadBe16(key); }

    std::vector<uint8_t>& b;
    uint64_t start = 0;
    uint32_t nodeSize = 0;
};

// Renames a record in place to a name of the same length, in its key and
// in its thread.
void RenameInPlace(Layout& l, const std::string& path, const std::string& name) {
    uint8_t* rec = l.Path(path);
    const uint32_t id = Layout::Id(rec);
    uint32_t node = 0;
    uint32_t index = 0;
    l.ForEach([&](uint32_t n, uint32_t i, uint32_t, const std::string&, uint8_t* data) {
        if (data == rec) {
            node = n;
            index = i;
            return false;
        }
        return true;
    });
    uint8_t* key = l.Node(node) + l.Offset(node, index);
    for (size_t k = 0; k < name.size(); ++k) {
        StoreBe16(key + 8 + 2 * k, uint8_t(name[k]));
    }
    if (l.Thread(id, &node, &index)) {
        uint8_t* tkey = l.Node(node) + l.Offset(node, index);
        uint8_t* thread = tkey + 2 + LoadBe16(tkey);
        for (size_t k = 0; k < name.size(); ++k) {
            StoreBe16(thread + 10 + 2 * k, uint8_t(name[k]));
        }
    }
}

class HfsCheckRecords : public BaseImageSuite<HfsCheckRecords> {
public:
    static constexpr const char* kLabel = "Records";
    static void FillTree(const std::string& host) {
        mkdir((host + "/docs").c_str(), 0755);
        mkdir((host + "/more").c_str(), 0755);
        mkdir((host + "/dots").c_str(), 0755);
        WriteFile(host + "/docs/a.txt", "alpha\n");
        const std::string big = Pattern(5, 3950);
        setxattr((host + "/docs/a.txt").c_str(), "user.big", big.data(), big.size(), 0);
        setxattr((host + "/docs/a.txt").c_str(), "user.small", "tiny", 4, 0);
        WriteFile(host + "/docs/b.bin", Pattern(1, 32768));
        WriteFile(host + "/more/e.bin", Pattern(3, 40960));
        WriteFile(host + "/more/f.txt", "foxtrot\n");
        symlink("f.txt", (host + "/more/link").c_str());
        WriteFile(host + "/h1", Pattern(4, 5000));
        link((host + "/h1").c_str(), (host + "/more/h2").c_str());
        // "a" sorts first in its folder, and so would "." in its place.
        WriteFile(host + "/dots/a", Pattern(6, 700));
        WriteFile(host + "/dots/bb", "bb\n");
        WriteFile(host + "/dots/dot", "dot\n");
    }
};

// The new checks find nothing on a volume the driver wrote: links,
// symbolic links, attributes inline and with blocks of their own.
TEST_F(HfsCheckRecords, CleanVolumeHasNoFindings) {
    const CheckRun run = CheckImage(*base_, false);
    EXPECT_EQ(run.result, api::kOk) << run.text;
    EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckClean)) << run.text;
    EXPECT_EQ(run.writes, 0u);
}

// The first leaf record of a tree, and every file record of the catalog
// by node number; an empty tree has no first leaf.
TEST_F(HfsCheckRecords, FirstLeafAndFileScan) {
    hfs_test::SliceDevice dev(*base_);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CFileSystem* fs = VOZD::CreateFsHfsPlus(svc.mm, svc.strings, &clock, nullptr);
    ASSERT_NE(fs, nullptr);
    api::IDeviceRWBlock* devices[1] = {&dev};
    uint64_t status = 0;
    ASSERT_EQ(fs->Init(devices, 1, VOZD::kHfsMountReadOnly, &status), api::kOk);
    auto* hfs = static_cast<VOZD::CFileSystemHfs*>(fs);

    alignas(8) VOZD::HfsCatalogRec rec = {};
    alignas(8) VOZD::HfsCatalogKey key = {};
    uint32_t dataLength = 0;
    uint32_t keyLength = 0;
    VOZD::HfsFindData path;
    ASSERT_EQ(hfs->Catalog()->GetFirstLeaf(&rec, sizeof(rec), &dataLength, &key, sizeof(key),
                                           &keyLength, &path),
              api::kOk);
    // The root's own record sorts first: parent 1, the volume's name.
    EXPECT_EQ(uint32_t(key.parentID), VOZD::kHfsRootParentID);
    EXPECT_EQ(uint32_t(key.nodeName.length), 7u);  // "Records"
    EXPECT_EQ(uint16_t(rec.recordType), VOZD::kHfsFolderRecord);
    EXPECT_EQ(uint32_t(rec.folder.folderID), VOZD::kHfsRootFolderID);
    EXPECT_EQ(path.level, 1);
    hfs->Catalog()->ClearPath(&path);
    if (hfs->Extents()->Header().treeDepth == 0) {
        EXPECT_EQ(hfs->Extents()->GetFirstLeaf(&rec, sizeof(rec), &dataLength, nullptr, 0, nullptr,
                                               &path),
                  api::kErrNotFound);
    }

    struct Seen {
        std::vector<uint32_t> ids;
        uint64_t bytes = 0;
    } seen;
    ASSERT_EQ(hfs->Catalog()->EnumerateFiles(
                  nullptr,
                  [](const VOZD::HfsCatalogFile* file, void* context) -> api::Result {
                      auto* s = static_cast<Seen*>(context);
                      s->ids.push_back(uint32_t(file->fileID));
                      s->bytes += file->dataFork.logicalSize;
                      return api::kOk;
                  },
                  &seen),
              api::kOk);
    std::sort(seen.ids.begin(), seen.ids.end());
    EXPECT_EQ(std::adjacent_find(seen.ids.begin(), seen.ids.end()), seen.ids.end());
    EXPECT_EQ(seen.ids.size(), size_t(hfs->Header().fileCount));
    Layout l(base_);
    EXPECT_TRUE(
        std::binary_search(seen.ids.begin(), seen.ids.end(), Layout::Id(l.Path("/more/e.bin"))));
    EXPECT_GE(seen.bytes, 40960u + 32768u);
    // A callback's failure ends the scan with it.
    EXPECT_EQ(
        hfs->Catalog()->EnumerateFiles(
            nullptr,
            [](const VOZD::HfsCatalogFile*, void*) -> api::Result { return api::kErrCancelled; },
            nullptr),
        api::kErrCancelled);
    fs->Destroy();
    EXPECT_EQ(dev.writes, 0u);
}

// The catalog's first extent written as two neighbours: a minor error that
// only a fix repacks, writing both headers.
TEST_F(HfsCheckRecords, NeighbouringSpecialExtentsAreMinorErrors) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    uint32_t count = 0;
    {
        Layout l(&image);
        for (uint8_t* h : {l.Header(), l.Alternate()}) {
            uint8_t* x = h + 272 + 16;
            count = LoadBe32(x + 4);
            ASSERT_GT(count, 1u);
            ASSERT_EQ(LoadBe32(x + 12), 0u) << "the catalog is one extent";
            StoreBe32(x + 8, LoadBe32(x) + count - 1);
            StoreBe32(x + 12, 1);
            StoreBe32(x + 4, count - 1);
        }
    }
    const CheckRun look = CheckImage(image, false);
    EXPECT_EQ(uint64_t(look.info.Status), uint64_t(VOZD::kCheckMinorErrors)) << look.text;
    EXPECT_EQ(look.writes, 0u);
    EXPECT_EQ(look.text.find("minor errors"), std::string::npos) << look.text;
    const CheckRun told = CheckImage(image, false, 0, 1);
    EXPECT_NE(told.text.find("Volume header: minor errors in catalog extents."), std::string::npos)
        << told.text;
    EXPECT_EQ(told.writes, 0u);

    TempDir dir;
    const std::string file = dir / "m.img";
    ASSERT_TRUE(hfs_test::WriteImage(image, file));
    std::string out;
    ASSERT_EQ(RunVozdfs("check --fix " + Quote(file), &out), 1) << out;
    EXPECT_EQ(StatusLine(out), VOZD::kCheckRepaired) << out;
    EXPECT_NE(out.find("Fix volume header minor errors in catalog extents."), std::string::npos)
        << out;
    ASSERT_EQ(RunVozdfs("check " + Quote(file), &out), 0) << out;
    EXPECT_EQ(StatusLine(out), VOZD::kCheckClean) << out;
    EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
    std::vector<uint8_t> fixed = ReadImage(file);
    Layout l(&fixed);
    for (uint8_t* h : {l.Header(), l.Alternate()}) {
        EXPECT_EQ(LoadBe32(h + 272 + 16 + 4), count);
        EXPECT_EQ(LoadBe32(h + 272 + 16 + 12), 0u);
    }
}

struct Damage {
    const char* name;
    // Patches the image; returns the paths whose content may change.
    std::function<std::vector<std::string>(std::vector<uint8_t>*)> apply;
    const char* finding;
    // What the repaired volume must show (before, after, image).
    std::function<void(const Listing&, const Listing&, std::vector<uint8_t>*)> after = nullptr;
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

uint16_t Flags(std::vector<uint8_t>* image, const std::string& path) {
    Layout l(image);
    return LoadBe16(l.Path(path) + 2);
}

void SetFlags(std::vector<uint8_t>* image, const std::string& path, uint16_t set, uint16_t clear) {
    Layout l(image);
    uint8_t* rec = l.Path(path);
    StoreBe16(rec + 2, uint16_t((LoadBe16(rec + 2) | set) & ~clear));
}

// The links of the hard-link pair in chain order, and their inode.
struct LinkPair {
    explicit LinkPair(std::vector<uint8_t>* image) {
        Layout l(image);
        uint8_t* a = l.Path("/h1");
        uint8_t* b = l.Path("/more/h2");
        // The first link names no link before it.
        if (LoadBe32(a + 32) != 0) {
            std::swap(a, b);
        }
        first = a;
        second = b;
        const std::string name = "iNode" + std::to_string(LoadBe32(a + 44));
        l.ForEach([&](uint32_t, uint32_t, uint32_t, const std::string& n, uint8_t* data) {
            if (n == name && LoadBe16(data) == 2) {
                inode = data;
                return false;
            }
            return true;
        });
    }
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    uint8_t* inode = nullptr;
};

// After a repair the chain is whole: prev, next, the inode's first link and
// count; and the driver can unlink one link, leaving the other readable.
void ChainIsWhole(const Listing& before, std::vector<uint8_t>* image) {
    LinkPair p(image);
    ASSERT_NE(p.inode, nullptr);
    EXPECT_EQ(LoadBe32(p.first + 32), 0u);
    EXPECT_EQ(LoadBe32(p.first + 36), Layout::Id(p.second));
    EXPECT_EQ(LoadBe32(p.second + 32), Layout::Id(p.first));
    EXPECT_EQ(LoadBe32(p.second + 36), 0u);
    EXPECT_EQ(LoadBe32(p.inode + 4), Layout::Id(p.first));
    EXPECT_EQ(LoadBe32(p.inode + 44), 2u);
    TempDir dir;
    const std::string file = dir / "u.img";
    ASSERT_TRUE(hfs_test::WriteImage(*image, file));
    std::string out;
    ASSERT_EQ(RunVozdfs("rm " + Quote(file) + " /h1", &out), 0) << out;
    ASSERT_EQ(RunVozdfs("check " + Quote(file), &out), 0) << out;
    EXPECT_EQ(StatusLine(out), VOZD::kCheckClean) << out;
    const Listing after = hfs_test::ListImage(file);
    ASSERT_EQ(after.count("more/h2"), 1u);
    EXPECT_EQ(after.at("more/h2").md5, before.at("h1").md5);
}

const Damage kDamages[] = {
    {"mode of the wrong kind",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         uint8_t* rec = l.Path("/more/f.txt");
         // The mode of a file with the kind bits of no kind at all.
         StoreBe16(rec + 32 + 10, 0x7000 | 0644);
         return std::vector<std::string>{};
     },
     "Invalid bsd permissions 70000 of \"f.txt\".",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         // The kind of the record, the permissions as they were.
         Layout l(image);
         EXPECT_EQ(LoadBe16(l.Path("/more/f.txt") + 32 + 10), 0x8000 | 0644);
     }},
    {"folder flagged locked",
     [](std::vector<uint8_t>* image) {
         SetFlags(image, "/more", VOZD::kHfsFileLocked | 2, 0);
         return std::vector<std::string>{};
     },
     "Catalog flags 0x3 should not have bits",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         EXPECT_EQ(Flags(image, "/more") & 3, 0);
     }},
    {"file named dot",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         RenameInPlace(l, "/dots/a", ".");
         return std::vector<std::string>{"dots/a"};
     },
     "Illegal name .",
     [](const Listing& before, const Listing& after, std::vector<uint8_t>*) {
         // "dot" is taken: the next free name is "dot0".
         ASSERT_EQ(after.count("dots/dot0"), 1u);
         EXPECT_EQ(after.at("dots/dot0").md5, before.at("dots/a").md5);
         EXPECT_EQ(after.at("dots/dot").md5, before.at("dots/dot").md5);
     }},
    {"has-attributes flag missing",
     [](std::vector<uint8_t>* image) {
         SetFlags(image, "/docs/a.txt", 0, VOZD::kHfsHasAttributes);
         return std::vector<std::string>{};
     },
     "Incorrect extended attributes count:",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         EXPECT_NE(Flags(image, "/docs/a.txt") & VOZD::kHfsHasAttributes, 0);
     }},
    {"has-attributes flag without attributes",
     [](std::vector<uint8_t>* image) {
         SetFlags(image, "/more/e.bin", VOZD::kHfsHasAttributes, 0);
         return std::vector<std::string>{};
     },
     "Incorrect extended attributes count:",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         EXPECT_EQ(Flags(image, "/more/e.bin") & VOZD::kHfsHasAttributes, 0);
     }},
    {"resource clump size 0",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         StoreBe32(l.Header() + 56, 0);
         return std::vector<std::string>{};
     },
     "Fix volume rsrcClumpSize: 0x0 => 0x",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         // The alternate header's value, which is good.
         Layout l(image);
         EXPECT_NE(LoadBe32(l.Header() + 56), 0u);
         EXPECT_EQ(LoadBe32(l.Header() + 56), LoadBe32(l.Alternate() + 56));
     }},
    {"catalog clump size not a multiple of the block",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         StoreBe32(l.Header() + 272 + 8, LoadBe32(l.Header() + 272 + 8) + 1);
         return std::vector<std::string>{};
     },
     "Fix clump size:",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         EXPECT_EQ(LoadBe32(l.Header() + 272 + 8) % l.blockSize, 0u);
     }},
    {"creation date apart from the alternate header",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         StoreBe32(l.Header() + 16, LoadBe32(l.Header() + 16) + 3600);
         return std::vector<std::string>{};
     },
     "Fix volume createDate: 0x",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         EXPECT_EQ(LoadBe32(l.Header() + 16), LoadBe32(l.Alternate() + 16));
     }},
    {"encodings bitmap without the names' encoding",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         StoreBe32(l.Header() + 72, 0);
         StoreBe32(l.Header() + 76, 0);
         return std::vector<std::string>{};
     },
     "Fix volume encodingsBitmap: 0x0 => 0x1.",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         EXPECT_EQ(LoadBe32(l.Header() + 76) & 1, 1u);
     }},
    {"alternate header with another catalog fork",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         StoreBe32(l.Alternate() + 272 + 12, LoadBe32(l.Alternate() + 272 + 12) + 8);
         return std::vector<std::string>{};
     },
     "Fix alternative volume header: catalog file fork, totalBlocks 0x",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         EXPECT_EQ(std::memcmp(l.Alternate() + 272, l.Header() + 272, 80), 0);
     }},
    {"inode naming its second link first",
     [](std::vector<uint8_t>* image) {
         LinkPair p(image);
         StoreBe32(p.inode + 4, Layout::Id(p.second));
         return std::vector<std::string>{};
     },
     "Incorrect prevLinkID for link=",
     [](const Listing& before, const Listing&, std::vector<uint8_t>* image) {
         ChainIsWhole(before, image);
     }},
    {"link chain cut after its first link",
     [](std::vector<uint8_t>* image) {
         LinkPair p(image);
         StoreBe32(p.first + 36, 0);
         return std::vector<std::string>{};
     },
     "Incorrect linkCount for inode=",
     [](const Listing& before, const Listing&, std::vector<uint8_t>* image) {
         ChainIsWhole(before, image);
     }},
    {"second link without the chain flag",
     [](std::vector<uint8_t>* image) {
         LinkPair p(image);
         StoreBe16(p.second + 2, uint16_t(LoadBe16(p.second + 2) & ~VOZD::kHfsHasLinkChain));
         return std::vector<std::string>{};
     },
     "Incorrect flag for link=",
     [](const Listing& before, const Listing&, std::vector<uint8_t>* image) {
         ChainIsWhole(before, image);
         LinkPair p(image);
         EXPECT_NE(LoadBe16(p.second + 2) & VOZD::kHfsHasLinkChain, 0);
     }},
    {"inode of the older kind named by chained links",
     [](std::vector<uint8_t>* image) {
         LinkPair p(image);
         StoreBe16(p.inode + 2, uint16_t(LoadBe16(p.inode + 2) & ~VOZD::kHfsHasLinkChain));
         StoreBe32(p.inode + 4, 0);
         return std::vector<std::string>{};
     },
     "Incorrect number of file hard link count.",
     [](const Listing& before, const Listing&, std::vector<uint8_t>* image) {
         ChainIsWhole(before, image);
         LinkPair p(image);
         EXPECT_NE(LoadBe16(p.inode + 2) & VOZD::kHfsHasLinkChain, 0);
     }},
    {"inode naming its first link without the chain flag",
     [](std::vector<uint8_t>* image) {
         LinkPair p(image);
         StoreBe16(p.inode + 2, uint16_t(LoadBe16(p.inode + 2) & ~VOZD::kHfsHasLinkChain));
         return std::vector<std::string>{};
     },
     "Checking multi-linked files.",
     [](const Listing& before, const Listing&, std::vector<uint8_t>* image) {
         ChainIsWhole(before, image);
         LinkPair p(image);
         EXPECT_NE(LoadBe16(p.inode + 2) & VOZD::kHfsHasLinkChain, 0);
     }},
    {"directory link below folders without the flag",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         uint8_t* link = l.Path("/more/f.txt");
         StoreBe16(link + 2, uint16_t(LoadBe16(link + 2) | VOZD::kHfsHasLinkChain));
         StoreBe32(link + 44, Layout::Id(l.Path("/dots")));
         StoreBe32(link + 48, FourCC('f', 'd', 'r', 'p'));
         StoreBe32(link + 52, FourCC('M', 'A', 'C', 'S'));
         StoreBe16(link + 56, uint16_t(LoadBe16(link + 56) | 0x8000));
         link[32 + 9] |= 2;
         return std::vector<std::string>{"more/f.txt"};
     },
     "above a directory link lacks flag 0x40.",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         EXPECT_NE(Flags(image, "/more") & 0x40, 0);
         Layout l(image);
         uint8_t* root = nullptr;
         l.ForEach([&](uint32_t, uint32_t, uint32_t parent, const std::string&, uint8_t* data) {
             if (parent == VOZD::kHfsRootParentID && LoadBe16(data) == 1) {
                 root = data;
                 return false;
             }
             return true;
         });
         ASSERT_NE(root, nullptr);
         EXPECT_NE(LoadBe16(root + 2) & 0x40, 0);
         EXPECT_EQ(Flags(image, "/docs") & 0x40, 0);
     }},
    {"private folder of the directory links without its flags",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         uint8_t* folder = l.Find(2, ".HFS+ Private Directory Data\r");
         if (folder != nullptr) {
             folder[32 + 9] &= uint8_t(~2u);
         }
         return std::vector<std::string>{};
     },
     "Incorrect permissions 0 for directory link folder.",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         uint8_t* folder = l.Find(2, ".HFS+ Private Directory Data\r");
         ASSERT_NE(folder, nullptr);
         EXPECT_NE(folder[32 + 9] & 2, 0);
     }},
    {"attribute fork with a block too many",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         AttrTree t(image);
         uint8_t* key = t.Find(Layout::Id(l.Path("/docs/a.txt")), "big");
         if (key != nullptr) {
             uint8_t* data = AttrTree::Data(key);
             StoreBe32(data + 20, LoadBe32(data + 20) + 1);
         }
         return std::vector<std::string>{};
     },
     "Incorrect size of an attribute of file",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         AttrTree t(image);
         uint8_t* key = t.Find(Layout::Id(l.Path("/docs/a.txt")), "big");
         ASSERT_NE(key, nullptr);
         // 3950 bytes in one block of 4096.
         EXPECT_EQ(LoadBe32(AttrTree::Data(key) + 20), 1u);
         EXPECT_EQ(LoadBe32(AttrTree::Data(key) + 12), 3950u);
     }},
    {"extents record without its fork record",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         AttrTree t(image);
         uint8_t* key = t.Find(Layout::Id(l.Path("/docs/a.txt")), "big");
         if (key != nullptr) {
             StoreBe32(AttrTree::Data(key), 0x30);
         }
         return std::vector<std::string>{};
     },
     "Invalid attribute record (overflow extent without original extent).",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         AttrTree t(image);
         const uint32_t id = Layout::Id(l.Path("/docs/a.txt"));
         EXPECT_EQ(t.Find(id, "big"), nullptr);
         // The inline one stays, and so does the flag that names it.
         EXPECT_NE(t.Find(id, "small"), nullptr);
         EXPECT_NE(Flags(image, "/docs/a.txt") & VOZD::kHfsHasAttributes, 0);
     }},
    // The fork ends before its first bad extent; what the extents before
    // it hold reads as before.
    {"data extent after a hole",
     [](std::vector<uint8_t>* image) {
         Layout l(image);
         uint32_t free = l.totalBlocks - 2;
         while (l.BlockUsed(free)) {
             --free;
         }
         uint8_t* rec = l.Path("/more/f.txt");
         StoreBe32(rec + 104 + 8 * 3, free);
         StoreBe32(rec + 104 + 8 * 3 + 4, 1);
         return std::vector<std::string>{};
     },
     "\"f.txt\". Block [",
     [](const Listing&, const Listing&, std::vector<uint8_t>* image) {
         Layout l(image);
         const uint8_t* rec = l.Path("/more/f.txt");
         EXPECT_EQ(LoadBe32(rec + 104 + 8 * 3 + 4), 0u);
         EXPECT_EQ(LoadBe32(rec + 100), 1u);
     }},
    {"empty data extent",
     [](std::vector<uint8_t>* image) {
         StoreBe32(Layout(image).Path("/docs/b.bin") + 104 + 8, 10);
         return std::vector<std::string>{};
     },
     "File i=0x", nullptr},
    {"data extent at block 0",
     [](std::vector<uint8_t>* image) {
         StoreBe32(Layout(image).Path("/dots/bb") + 104, 0);
         return std::vector<std::string>{"dots/bb"};
     },
     ") is zero.",
     [](const Listing&, const Listing& after, std::vector<uint8_t>*) {
         // Its blocks were never where the record says: it is empty now.
         ASSERT_EQ(after.count("dots/bb"), 1u);
         EXPECT_EQ(after.at("dots/bb").md5, hfs_test::HexDigest(api::kHashMd5, ""));
     }},
};

class HfsCheckRecordDamage : public HfsCheckRecords,
                             public ::testing::WithParamInterface<Damage> {};

TEST_P(HfsCheckRecordDamage, FoundWithoutWritesThenRepaired) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const Damage& d = GetParam();
    std::vector<uint8_t> image = *base_;
    const std::vector<std::string> touched = d.apply(&image);
    ASSERT_NE(image, *base_);

    SCOPED_TRACE(d.name);
    Repaired fixed = FoundThenRepaired(image, d.finding);
    const Listing& want = BaseListing();
    ExpectUnchanged(want, fixed.listing, touched);
    if (d.after) {
        d.after(want, fixed.listing, &fixed.image);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HfsCheckRecordDamage, ::testing::ValuesIn(kDamages), RowName());

// Both links of /h1 name an inode that is not there: they lead nowhere and
// go, and the inode they left moves with its data into lost+found. The
// repair cut after each of its writes in turn is ended by the next check.
TEST_F(HfsCheckRecords, FileLinksToAMissingInodeGoAndTheInodeIsKept) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> damaged = *base_;
    std::string inode;
    {
        LinkPair p(&damaged);
        ASSERT_NE(p.inode, nullptr);
        inode = "iNode" + std::to_string(LoadBe32(p.first + 44));
        StoreBe32(p.first + 44, 99999);
        StoreBe32(p.second + 44, 99999);
    }
    const std::string want = BaseListing().at("h1").md5;
    const Repaired fixed = FoundThenRepaired(damaged, "Hard link to a missing inode 99999.");
    EXPECT_EQ(fixed.listing.count("h1"), 0u);
    EXPECT_EQ(fixed.listing.count("more/h2"), 0u);
    ASSERT_EQ(fixed.listing.count("lost+found/" + inode), 1u);
    EXPECT_EQ(fixed.listing.at("lost+found/" + inode).md5, want);
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> image = damaged;
        bool cut = false;
        {
            hfs_test::CutDevice dev(&image, k, false);
            CheckDevice(&dev, true);
            cut = dev.Cut();
        }
        if (cut) {
            hfs_test::CutDevice dev(&image, INT64_MAX, false);
            const CheckRun again = CheckDevice(&dev, true);
            EXPECT_EQ(again.result, api::kOk) << again.text;
            EXPECT_TRUE(again.info.Status == VOZD::kCheckRepaired ||
                        again.info.Status == VOZD::kCheckClean)
                << again.text;
        }
        const CheckRun clean = CheckImage(image, false);
        EXPECT_EQ(uint64_t(clean.info.Status), uint64_t(VOZD::kCheckClean)) << clean.text;
        EXPECT_EQ(Layout(&image).Path("/h1"), nullptr);
        if (!cut || ::testing::Test::HasFailure()) {
            EXPECT_GT(k, 2);
            break;
        }
    }
}

// Catalog records whose shape no repair here can trust: the volume is
// given up, with or without the fix flag, and nothing is written.
struct Unrepairable {
    const char* name;
    std::function<void(Layout&)> apply;
    const char* finding;
};

void PrintTo(const Unrepairable& d, std::ostream* os) {
    *os << d.name;
}

uint8_t* ThreadOf(Layout& l, uint32_t id) {
    uint32_t node = 0;
    uint32_t index = 0;
    if (!l.Thread(id, &node, &index)) {
        return nullptr;
    }
    uint8_t* key = l.Node(node) + l.Offset(node, index);
    return key + 2 + LoadBe16(key);
}

const Unrepairable kUnrepairable[] = {
    {"file identifier below 16", [](Layout& l) { StoreBe32(l.Path("/more/f.txt") + 8, 7); },
     "Invalid file id 0x7."},
    {"record of no known type", [](Layout& l) { StoreBe16(l.Path("/more/f.txt"), 9); },
     "Invalid catalog record type 0x9 of length 0xf8."},
    {"thread naming special file 5 as parent",
     [](Layout& l) {
         uint8_t* thread = ThreadOf(l, Layout::Id(l.Path("/more/f.txt")));
         ASSERT_NE(thread, nullptr);
         StoreBe32(thread + 4, 5);
     },
     "Invalid thread parent id 0x5."},
    {"thread with an empty name",
     [](Layout& l) {
         uint8_t* thread = ThreadOf(l, Layout::Id(l.Path("/more/f.txt")));
         ASSERT_NE(thread, nullptr);
         StoreBe16(thread + 8, 0);
     },
     "Invalid catalog name \"\"."},
};

class HfsCheckUnrepairable : public HfsCheckRecords,
                             public ::testing::WithParamInterface<Unrepairable> {};

TEST_P(HfsCheckUnrepairable, IsGivenUpWithoutWrites) {
    std::vector<uint8_t> image = *base_;
    {
        Layout l(&image);
        GetParam().apply(l);
    }
    ASSERT_FALSE(HasFatalFailure());
    for (bool fix : {false, true}) {
        std::vector<uint8_t> copy = image;
        hfs_test::CutDevice dev(&copy, INT64_MAX, false);
        const CheckRun run = CheckDevice(&dev, fix);
        EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << run.text;
        EXPECT_NE(run.text.find(GetParam().finding), std::string::npos) << run.text;
        EXPECT_NE(run.text.find("can't be repaired"), std::string::npos) << run.text;
        EXPECT_EQ(copy, image) << (fix ? "with" : "without") << " the fix flag";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HfsCheckUnrepairable, ::testing::ValuesIn(kUnrepairable),
                         RowName());

// An attribute whose value lies inline yet names a start block: nothing
// can tell what it held, so the volume is given up and left as it is.
TEST_F(HfsCheckRecords, InlineAttributeWithAStartBlockIsNotRepairable) {
    std::vector<uint8_t> image = *base_;
    {
        Layout l(&image);
        AttrTree t(&image);
        uint8_t* key = t.Find(Layout::Id(l.Path("/docs/a.txt")), "small");
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(LoadBe32(AttrTree::Data(key)), 0x10u);
        // Keys sort by owner and name before the start block: the record
        // stays in order.
        StoreBe32(key + 8, 7);
    }
    for (bool fix : {false, true}) {
        std::vector<uint8_t> copy = image;
        hfs_test::CutDevice dev(&copy, INT64_MAX, false);
        const CheckRun run = CheckDevice(&dev, fix);
        EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << run.text;
        EXPECT_NE(run.text.find("Invalid first allocation block start 0x7."), std::string::npos)
            << run.text;
        EXPECT_NE(run.text.find("can't be repaired"), std::string::npos) << run.text;
        EXPECT_EQ(copy, image) << (fix ? "with" : "without") << " the fix flag";
    }
}

// Every damage of the table at once, and a cut after each k-th write of
// its repair: the next check with the fix flag repairs what is left.
TEST_F(HfsCheckRecords, PowerCutDuringRepairLeavesARepairableVolume) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> start = *base_;
    for (const Damage& d : kDamages) {
        d.apply(&start);
    }
    int64_t total = 0;
    {
        std::vector<uint8_t> image = start;
        hfs_test::CutDevice dev(&image, INT64_MAX, false);
        const CheckRun run = CheckDevice(&dev, true);
        ASSERT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckRepaired)) << run.text;
        total = dev.writes;
    }
    ASSERT_GT(total, 5);
    const int64_t step = std::max<int64_t>(1, total / 12);
    TempDir dir;
    for (bool drop : {false, true}) {
        for (int64_t k = 1; k < total; k += step) {
            SCOPED_TRACE(std::string(drop ? "unflushed writes lost" : "writes stop") +
                         ", cut after write " + std::to_string(k) + " of " + std::to_string(total));
            std::vector<uint8_t> image = start;
            {
                hfs_test::CutDevice dev(&image, k, drop);
                CheckDevice(&dev, true);
            }
            {
                hfs_test::CutDevice dev(&image, INT64_MAX, false);
                const CheckRun fix = CheckDevice(&dev, true);
                ASSERT_EQ(fix.result, api::kOk) << fix.text;
                EXPECT_TRUE(fix.info.Status == VOZD::kCheckRepaired ||
                            fix.info.Status == VOZD::kCheckClean)
                    << fix.info.Status << "\n"
                    << fix.text;
            }
            const CheckRun again = CheckImage(image, false);
            EXPECT_EQ(uint64_t(again.info.Status), uint64_t(VOZD::kCheckClean)) << again.text;
            ASSERT_TRUE(hfs_test::WriteImage(image, dir / "cut.img"));
            ASSERT_EQ(hfs_test::ReadersRefuse(dir / "cut.img"), "");
            const Listing have = hfs_test::ListImage(dir / "cut.img");
            for (const char* path : {"docs/b.bin", "more/e.bin", "h1"}) {
                ASSERT_EQ(have.count(path), 1u) << path;
                EXPECT_EQ(have.at(path).md5, BaseListing().at(path).md5) << path;
            }
        }
    }
}

// The leaf records of the extents overflow tree (one extent).
struct ExtentsTree {
    explicit ExtentsTree(std::vector<uint8_t>* image) : b(*image) {
        const uint32_t blockSize = LoadBe32(&b[1024 + 40]);
        start = uint64_t(LoadBe32(&b[1024 + 192 + 16])) * blockSize;
        nodeSize = LoadBe16(&b[start + 14 + 18]);
    }
    uint8_t* Node(uint32_t n) { return &b[start + uint64_t(n) * nodeSize]; }
    // The extents of the first overflow record of a fork; its first file
    // block in *fileBlock.
    uint8_t* First(uint32_t fileId, uint8_t fork, uint32_t* fileBlock) {
        for (uint32_t n = LoadBe32(Node(0) + 14 + 10); n != 0; n = LoadBe32(Node(n))) {
            for (uint32_t i = 0; i < LoadBe16(Node(n) + 10); ++i) {
                uint8_t* key = Node(n) + LoadBe16(Node(n) + nodeSize - 2 * (i + 1));
                if (key[2] == fork && LoadBe32(key + 4) == fileId) {
                    *fileBlock = LoadBe32(key + 8);
                    return key + 12;
                }
            }
        }
        return nullptr;
    }

    std::vector<uint8_t>& b;
    uint64_t start = 0;
    uint32_t nodeSize = 0;
};

// Two files grown by interleaved appends of one block: their extents go on
// in the extents overflow file.
class HfsCheckOverflow : public ::testing::Test {
protected:
    static constexpr int kRounds = 40;

    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string image = *dir_ / "frag.img";
        const std::string host = *dir_ / "src";
        mkdir(host.c_str(), 0755);
        WriteFile(host + "/keep.bin", Pattern(9, 20000));
        std::string out;
        if (RunVozdfs("format " + Quote(image) + " 32M --journal", &out) != 0 ||
            RunVozdfs("put " + Quote(image) + " " + Quote(host) + " /", &out) != 0) {
            message_ = out;
            return;
        }
        {
            testing_dev::FileDevice dev(image, false);
            hfs_test::Volume v(&dev);
            if (v.Mount() != api::kOk) {
                message_ = "mount failed";
                return;
            }
            VOZD::VOZDFileHandle* h[2] = {};
            for (int k = 0; k < 2; ++k) {
                if (v.facade.Open(&h[k], VOZD::kNameUtf8, kNames[k], VOZD::kOpenCreate) !=
                    api::kOk) {
                    message_ = "create failed";
                    return;
                }
            }
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < 2; ++k) {
                    const std::string chunk = Pattern(uint32_t(round * 2 + k), 4096);
                    size_t done = 0;
                    if (v.facade.Write(&done, chunk.data(), chunk.size(), h[k]) != api::kOk) {
                        message_ = "append failed";
                        return;
                    }
                    data_[k] += chunk;
                }
            }
            for (VOZD::VOZDFileHandle* one : h) {
                v.facade.Close(one);
            }
        }
        base_ = new std::vector<uint8_t>(ReadImage(image));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(base_, nullptr) << message_; }

    static uint32_t FileId(std::vector<uint8_t>* image, int k) {
        Layout l(image);
        return Layout::Id(l.Path(kNames[k]));
    }
    // The file's data as the volume reads it.
    static std::string Content(const std::vector<uint8_t>& image, int k) {
        TempDir dir;
        hfs_test::WriteImage(image, dir / "r.img");
        testing_dev::FileDevice dev(dir / "r.img", false);
        hfs_test::Volume v(&dev);
        std::string data;
        if (v.Mount() != api::kOk || v.Read(kNames[k], &data) != api::kOk) {
            return "unreadable";
        }
        return data;
    }
    // Repairs and checks as the damage tests do; keep.bin stays as it was.
    static std::vector<uint8_t> RepairAndAgree(const std::vector<uint8_t>& image,
                                               const char* finding) {
        Repaired fixed = FoundThenRepaired(image, finding);
        EXPECT_EQ(fixed.listing.count("keep.bin"), 1u);
        if (fixed.listing.count("keep.bin") != 0) {
            EXPECT_EQ(fixed.listing.at("keep.bin").md5,
                      hfs_test::HexDigest(api::kHashMd5, Pattern(9, 20000)));
        }
        return fixed.image;
    }

    static constexpr const char* kNames[2] = {"/one.bin", "/two.bin"};
    static TempDir* dir_;
    static std::vector<uint8_t>* base_;
    static std::string data_[2];
    static std::string message_;
};

TempDir* HfsCheckOverflow::dir_ = nullptr;
std::vector<uint8_t>* HfsCheckOverflow::base_ = nullptr;
std::string HfsCheckOverflow::data_[2];
std::string HfsCheckOverflow::message_;

TEST_F(HfsCheckOverflow, FragmentedFilesAreClean) {
    std::vector<uint8_t> image = *base_;
    uint32_t fileBlock = 0;
    ASSERT_NE(ExtentsTree(&image).First(FileId(&image, 0), 0, &fileBlock), nullptr)
        << "the appends left one.bin in one piece";
    EXPECT_EQ(fileBlock, 8u);
    const CheckRun run = CheckImage(image, false);
    EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckClean)) << run.text;
    EXPECT_EQ(Content(image, 0), data_[0]);
}

// The fork ends before the extent that leaves the volume: later extents and
// overflow records go, and the sizes follow; the other file is untouched.
TEST_F(HfsCheckOverflow, ExtentPastTheVolumeInAnOverflowRecordIsCut) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    uint32_t fileBlock = 0;
    uint8_t* extents = ExtentsTree(&image).First(FileId(&image, 0), 0, &fileBlock);
    ASSERT_NE(extents, nullptr);
    uint32_t kept = fileBlock + LoadBe32(extents + 4) + LoadBe32(extents + 12);
    StoreBe32(extents + 16, Layout(&image).totalBlocks + 5);
    std::vector<uint8_t> fixed = RepairAndAgree(image, "is out of volume.");
    EXPECT_EQ(Content(fixed, 0), data_[0].substr(0, size_t(kept) * 4096));
    EXPECT_EQ(Content(fixed, 1), data_[1]);
}

// Two overflow records name one block: the second owner gets a copy of
// it, and both read what they read before the repair.
TEST_F(HfsCheckOverflow, SharedExtentInAnOverflowRecordIsCopied) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    uint32_t oneBlock = 0;
    uint32_t twoBlock = 0;
    ExtentsTree tree(&image);
    uint8_t* one = tree.First(FileId(&image, 0), 0, &oneBlock);
    uint8_t* two = tree.First(FileId(&image, 1), 0, &twoBlock);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(LoadBe32(one + 4), LoadBe32(two + 4));
    const uint32_t count = LoadBe32(two + 4);
    {
        Layout l(&image);
        for (uint32_t i = 0; i < count; ++i) {
            l.SetBlock(LoadBe32(two) + i, false);
        }
    }
    StoreBe32(two, LoadBe32(one));
    const std::string shared = Content(image, 1);
    ASSERT_NE(shared, data_[1]);
    std::vector<uint8_t> fixed = RepairAndAgree(image, "Crosslinked blocks");
    EXPECT_EQ(Content(fixed, 0), data_[0]);
    EXPECT_EQ(Content(fixed, 1), shared);
    ExtentsTree after(&fixed);
    EXPECT_NE(LoadBe32(after.First(FileId(&fixed, 0), 0, &oneBlock)),
              LoadBe32(after.First(FileId(&fixed, 1), 0, &twoBlock)));
}

// Names of 255 UTF-16 units fill a catalog key to its last byte; a folder
// of 300 files gives the catalog an index level. The damages below are
// what lookups by identifier (Sleuth Kit, macOS) or by key (ours, macOS)
// cannot get past, while the tree still walks: fsstat and 7-Zip pass them.
class HfsCheckLookups : public BaseImageSuite<HfsCheckLookups> {
public:
    static constexpr const char* kLabel = "Lookups";
    static std::string Hangul() {
        std::string name;
        for (uint32_t i = 0; i < 85; ++i) {
            // A syllable with a final consonant: three jamo once decomposed.
            const uint32_t c = 0xAC00 + 588 * (i % 19) + 28 * (i % 21) + 1 + i % 27;
            name += char(0xE0 | c >> 12);
            name += char(0x80 | ((c >> 6) & 0x3F));
            name += char(0x80 | (c & 0x3F));
        }
        return name;
    }
    static std::string Accents() {
        std::string name;
        for (int i = 0; i < 127; ++i) {
            name += "\xC3\xA9";  // é: two units once decomposed
        }
        return name + "x";
    }
    static void FillTree(const std::string& host) {
        mkdir((host + "/many").c_str(), 0755);
        for (int i = 0; i < 300; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "/many/file %03d.txt", i);
            WriteFile(host + name, Pattern(100 + i, 40 + i));
        }
        mkdir((host + "/long").c_str(), 0755);
        WriteFile(host + "/long/" + Hangul(), Pattern(1, 3000));
        WriteFile(host + "/long/" + Accents(), Pattern(2, 5000));
    }
};

struct VozdfsCheck {
    int exit = -1;
    uint32_t status = 99;
    std::string text;
};

VozdfsCheck RunCheck(const std::string& file, bool fix) {
    VozdfsCheck c;
    c.exit = RunVozdfs(std::string("check ") + (fix ? "--fix " : "") + Quote(file), &c.text);
    c.status = StatusLine(c.text);
    return c;
}

// The kind fls gives the entry at a path ('r' when it reaches the record
// through its thread, '-' when not) and icat's SHA-256 of it.
std::pair<char, std::string> ReadById(const std::string& file, const std::string& path) {
    const Listing listing = hfs_test::ListImage(file);
    const auto it = listing.find(hfs_test::SkeletonPath(path));
    if (it == listing.end()) {
        return {0, ""};
    }
    std::string data;
    if (plat::testing::RunShellStdout("icat -f hfs " + Quote(file) + " " + it->second.inode,
                                      &data) != 0) {
        return {it->second.kind, ""};
    }
    return {it->second.kind, hfs_test::HexDigest(api::kHashSha256, data)};
}

// The catalog record of the 255-unit Hangul name: its key and identifier.
uint8_t* HangulKey(Layout& l, uint32_t* id) {
    const uint32_t folder = Layout::Id(l.Path("/long"));
    uint8_t* found = nullptr;
    l.ForEach([&](uint32_t n, uint32_t i, uint32_t parent, const std::string&, uint8_t* data) {
        uint8_t* key = l.Node(n) + l.Offset(n, i);
        if (parent == folder && LoadBe16(data) == 2 && LoadBe16(key + 6) == 255 &&
            LoadBe16(key + 8) == 0x1100) {
            found = key;
            *id = Layout::Id(data);
            return false;
        }
        return true;
    });
    return found;
}

uint8_t* HangulThread(Layout& l) {
    uint32_t id = 0;
    uint32_t node = 0;
    uint32_t index = 0;
    if (HangulKey(l, &id) == nullptr || !l.Thread(id, &node, &index)) {
        return nullptr;
    }
    uint8_t* key = l.Node(node) + l.Offset(node, index);
    return key + 2 + LoadBe16(key);
}

// A folder record of the catalog sorts its 255-unit names whole: the check
// finds nothing and its repair leaves the volume as it is, so that every
// reader still finds those files by their identifiers.
TEST_F(HfsCheckLookups, NamesOf255UnitsAreCleanAndLeftAlone) {
    ORV_REQUIRE_TOOL("fls", "icat");
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    uint32_t id = 0;
    ASSERT_NE(HangulKey(l, &id), nullptr);
    ASSERT_EQ(LoadBe16(HangulKey(l, &id)), 516) << "the key fills its buffer";
    const CheckRun run = CheckImage(image, false);
    EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckClean)) << run.text;
    const std::string file = *dir_ / "long.img";
    ASSERT_TRUE(hfs_test::WriteImage(image, file));
    const std::string before = plat::testing::Sha256Of(file);
    const VozdfsCheck fix = RunCheck(file, true);
    EXPECT_EQ(fix.exit, 0) << fix.text;
    EXPECT_EQ(fix.status, VOZD::kCheckClean) << fix.text;
    EXPECT_EQ(plat::testing::Sha256Of(file), before);
    for (const auto& [name, data] :
         {std::pair{Hangul(), Pattern(1, 3000)}, std::pair{Accents(), Pattern(2, 5000)}}) {
        const auto got = ReadById(file, "long/" + name);
        EXPECT_EQ(got.first, 'r') << name;
        EXPECT_EQ(got.second, hfs_test::HexDigest(api::kHashSha256, data)) << name;
    }
}

// A thread record whose name length says 255 units while it holds a short
// name, last in its leaf and ending where the leaf's offsets begin (its key
// and the thread records before it take up the free space, as padding
// their sizes allow): the check reads no byte past a record, so none past
// the node, finds the thread wrong and rebuilds it.
TEST_F(HfsCheckLookups, ThreadNameLongerThanItsRecordIsRebuilt) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    bool done = false;
    for (uint32_t n = LoadBe32(l.CatHeader() + 10); n != 0 && !done; n = LoadBe32(l.Node(n))) {
        uint8_t* node = l.Node(n);
        const uint32_t count = l.Records(n);
        const uint32_t end = l.nodeSize - 2 * (count + 1);
        std::vector<std::string> records;
        for (uint32_t i = 0; i < count; ++i) {
            records.emplace_back(reinterpret_cast<char*>(node) + l.Offset(n, i),
                                 l.Offset(n, i + 1) - l.Offset(n, i));
        }
        auto isThread = [](const std::string& r) {
            return r.size() ==
                       8 + 10 +
                           2 * size_t(LoadBe16(reinterpret_cast<const uint8_t*>(r.data() + 16))) &&
                   LoadBe16(reinterpret_cast<const uint8_t*>(r.data())) == 6 &&
                   LoadBe16(reinterpret_cast<const uint8_t*>(r.data()) + 8) == 4;
        };
        if (!isThread(records.back())) {
            continue;
        }
        uint32_t room = end - l.Offset(n, count);
        // The last record: its key padded to the longest key, its data as
        // long as a 255-unit name then reaches past the node's end.
        std::string& last = records.back();
        const uint32_t pad = std::min(room, 510u) & ~1u;
        const uint32_t tail = std::min<uint32_t>(
            room - pad, (520 - uint32_t(last.size() - 8) - 2 * (count + 1) - 2) & ~1u);
        last.insert(8, pad, '\0');
        last.append(tail, '\0');
        StoreBe16(reinterpret_cast<uint8_t*>(last.data()), uint16_t(6 + pad));
        room -= pad + tail;
        // The threads before it carry the rest after their names.
        for (size_t i = records.size() - 1; i-- > 0 && room != 0;) {
            if (!isThread(records[i])) {
                break;
            }
            const uint32_t more = std::min<uint32_t>(room, 520 - uint32_t(records[i].size() - 8));
            records[i].append(more, '\0');
            room -= more;
        }
        if (room != 0) {
            continue;
        }
        StoreBe16(reinterpret_cast<uint8_t*>(last.data()) + 8 + pad + 8, 255);
        uint32_t at = 14;
        for (uint32_t i = 0; i < count; ++i) {
            std::memcpy(node + at, records[i].data(), records[i].size());
            StoreBe16(node + l.nodeSize - 2 * (i + 1), uint16_t(at));
            at += uint32_t(records[i].size());
        }
        ASSERT_EQ(at, end);
        StoreBe16(node + l.nodeSize - 2 * (count + 1), uint16_t(at));
        done = true;
    }
    ASSERT_TRUE(done) << "no leaf ends in thread records with room for the damage";
    FoundThenRepaired(image, "Invalid thread record (id = ");
}

struct LookupDamage {
    const char* name;
    const char* finding;
    // Patches the image; the path (below the root) and content of a file
    // that a lookup cannot reach afterwards, and whether Sleuth Kit (by
    // identifier) or only our driver (by key) misses it.
    std::function<void(std::vector<uint8_t>*, std::string*, std::string*, bool*)> apply;
};

const LookupDamage kLookupDamages[] = {
    {"thread name cut short", "Invalid thread record (id = ",
     [](std::vector<uint8_t>* image, std::string* path, std::string* data, bool* byId) {
         Layout l(image);
         uint8_t* thread = HangulThread(l);
         ASSERT_NE(thread, nullptr);
         // What the old repair wrote: the last unit of the name lost.
         StoreBe16(thread + 10 + 2 * 254, 0);
         *path = "long/" + HfsCheckLookups::Hangul();
         *data = Pattern(1, 3000);
         *byId = true;
     }},
    {"thread naming another parent", "Invalid thread record (id = ",
     [](std::vector<uint8_t>* image, std::string* path, std::string* data, bool* byId) {
         Layout l(image);
         uint8_t* thread = HangulThread(l);
         ASSERT_NE(thread, nullptr);
         StoreBe32(thread + 4, Layout::Id(l.Path("/many")));
         *path = "long/" + HfsCheckLookups::Hangul();
         *data = Pattern(1, 3000);
         *byId = true;
     }},
    {"index key above its child's first key", "Invalid index key.",
     [](std::vector<uint8_t>* image, std::string* path, std::string* data, bool* byId) {
         Layout l(image);
         ASSERT_EQ(LoadBe16(l.CatHeader()), 2) << "a root index node over the leaves";
         const uint32_t root = LoadBe32(l.CatHeader() + 2);
         const uint32_t folder = Layout::Id(l.Path("/many"));
         for (uint32_t r = 1; r < l.Records(root); ++r) {
             uint8_t* index = l.Node(root) + l.Offset(root, r);
             const uint32_t child = LoadBe32(index + 2 + ((LoadBe16(index) + 3) & ~1u) - 2);
             uint8_t* first = l.Node(child) + l.Offset(child, 0);
             uint8_t* second = l.Node(child) + l.Offset(child, 1);
             if (l.Records(child) < 2 || LoadBe32(index + 2) != folder ||
                 LoadBe32(second + 2) != folder || LoadBe16(second + 6) != 12) {
                 continue;
             }
             std::string name;
             for (uint32_t k = 0; k < 12; ++k) {
                 name += char(LoadBe16(first + 8 + 2 * k));
             }
             // Same length: the key takes the second record's name, so the
             // search for the first one goes to the child before.
             std::memcpy(index + 8, second + 8, 24);
             *path = "many/" + name;
             *data = Pattern(100 + std::stoi(name.substr(5, 3)), 40 + std::stoi(name.substr(5, 3)));
             *byId = false;
             return;
         }
         FAIL() << "no index key over two files of /many";
     }},
    {"record past the next leaf's first key", "Keys out of order.",
     [](std::vector<uint8_t>* image, std::string* path, std::string* data, bool* byId) {
         Layout l(image);
         const uint32_t folder = Layout::Id(l.Path("/many"));
         for (uint32_t n = LoadBe32(l.CatHeader() + 10); n != 0; n = LoadBe32(l.Node(n))) {
             const uint32_t next = LoadBe32(l.Node(n));
             if (next == 0) {
                 break;
             }
             uint8_t* last = l.Node(n) + l.Offset(n, l.Records(n) - 1);
             uint8_t* first = l.Node(next) + l.Offset(next, 0);
             if (LoadBe32(last + 2) != folder || LoadBe32(first + 2) != folder ||
                 l.Records(next) < 2) {
                 continue;
             }
             std::string from;
             std::string to;
             for (uint32_t k = 0; k < 12; ++k) {
                 from += char(LoadBe16(last + 8 + 2 * k));
                 to += char(LoadBe16(first + 8 + 2 * k));
             }
             // Renamed in its key and thread to sort after the next leaf's
             // first name, it stays where it was.
             to.back() = 'u';
             RenameInPlace(l, "/many/" + from, to);
             *path = "many/" + to;
             *data = Pattern(100 + std::stoi(from.substr(5, 3)), 40 + std::stoi(from.substr(5, 3)));
             *byId = true;
             return;
         }
         FAIL() << "no two leaves of /many";
     }},
};

class HfsCheckLookupDamage : public HfsCheckLookups,
                             public ::testing::WithParamInterface<LookupDamage> {};

// The damage hides a file from one kind of lookup. vozdfs check reports it
// and the errors left (exit 4) and writes nothing; check --fix repairs it
// (exit 1), after which Sleuth Kit reads the file by its identifier, our
// driver finds it by its path, a second check is clean (exit 0) and the
// readers accept the volume.
TEST_P(HfsCheckLookupDamage, FoundThenEveryLookupFindsTheFile) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "icat", "fshfsinfo", "7zz");
    const LookupDamage& d = GetParam();
    std::vector<uint8_t> image = *base_;
    std::string path;
    std::string data;
    bool byId = false;
    d.apply(&image, &path, &data, &byId);
    ASSERT_FALSE(path.empty());
    const std::string sha = hfs_test::HexDigest(api::kHashSha256, data);
    TempDir dir;
    const std::string file = dir / "damaged.img";
    ASSERT_TRUE(hfs_test::WriteImage(image, file));
    auto byKey = [&]() {
        std::string out;
        return RunVozdfs("cat " + Quote(file) + " " + Quote("/" + path), &out) == 0 ? out : "";
    };
    // The damage is real to the lookup it targets.
    if (byId) {
        EXPECT_NE(ReadById(file, path).first, 'r');
    } else {
        EXPECT_EQ(byKey(), "");
    }

    const std::string before = plat::testing::Sha256Of(file);
    const VozdfsCheck found = RunCheck(file, false);
    EXPECT_EQ(found.status, VOZD::kCheckErrorsLeft) << found.text;
    EXPECT_EQ(found.exit, 4) << found.text;
    EXPECT_NE(found.text.find(d.finding), std::string::npos) << found.text;
    EXPECT_EQ(plat::testing::Sha256Of(file), before);

    const VozdfsCheck fixed = RunCheck(file, true);
    EXPECT_EQ(fixed.status, VOZD::kCheckRepaired) << fixed.text;
    EXPECT_EQ(fixed.exit, 1) << fixed.text;
    const VozdfsCheck again = RunCheck(file, false);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.text;
    EXPECT_EQ(again.exit, 0) << again.text;

    EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
    EXPECT_EQ(ReadById(file, path), std::make_pair('r', sha));
    EXPECT_EQ(hfs_test::HexDigest(api::kHashSha256, byKey()), sha);
    // Everything else reads as it did.
    const Listing have = hfs_test::ListImage(file);
    for (const auto& [entry, listed] : BaseListing()) {
        if (listed.kind != 'r' || entry.rfind(".journal", 0) == 0 || entry.rfind("many/", 0) == 0) {
            continue;
        }
        ASSERT_EQ(have.count(entry), 1u) << entry;
        EXPECT_EQ(have.at(entry).kind, 'r') << entry;
        EXPECT_EQ(have.at(entry).md5, listed.md5) << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HfsCheckLookupDamage, ::testing::ValuesIn(kLookupDamages),
                         RowName());

}  // namespace
