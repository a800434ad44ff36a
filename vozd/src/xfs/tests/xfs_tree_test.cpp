// The tree engine over the free-space trees mkfs.xfs wrote: a walk by
// ascending keys gives every record xfs_db's freesp lists, and blocks of
// the wrong kind or with a bad checksum are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/xfs/tests/xfs_test_util.h"
#include "vozd/src/xfs/xfs_super.h"
#include "vozd/src/xfs/xfs_tree.h"

namespace {

using xfs_test::kSbin;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::Result;
using VOZD::Xfs::CXfsSuperBlock;
using VOZD::Xfs::CXfsTree;
using VOZD::Xfs::CXfsTreeNode;
using VOZD::Xfs::TreeType;

// Checks the tree reader against xfs_db on a v5 and a v4 image. For each group, Open reads the
// root and height of the by-block tree from the group's header, Walk collects the records by
// repeated lookups, and the result must equal what FreeSpace parsed from freesp, less the free
// list's blocks. After that the same root is opened as two wrong kinds, and on v5 once more with
// one byte changed. The first mount ends before the image is patched, so the second one reads the
// changed block afresh.
struct Mounted : xfs_test::Mounted {
    using xfs_test::Mounted::Mounted;

    // Opens group `ag`'s by-block free-space tree as `type`.
    Result Open(CXfsTree* tree, uint32_t ag, TreeType type = TreeType::kFreeByBlock) {
        VOZD::Xfs::CXfsGroup* group = super->GetAg(ag);
        if (group == nullptr) {
            return api::kErrInvalid;
        }
        // Byte offsets in the group's free-space header: 16 holds the by-block root, as a block
        // number within the group, and 28 the height of that tree.
        const uint32_t root = group->AgfWord(16);
        const uint32_t levels = group->AgfWord(28);
        // Levels count up from 0 at the leaves, so the root of a tree of height 1 is at level 0.
        return tree->Init(super, type, root, ag, 0, levels - 1);
    }
};

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

Extents FreeSpace(const std::string& image, uint32_t ag) {
    std::string out;
    RunShell(kSbin + "xfs_db -r -c 'freesp -d -a " + std::to_string(ag) + "' " + Quote(image),
             &out);
    Extents extents;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        uint64_t agno = 0, agbno = 0, len = 0;
        std::string rest;
        // Extents have just three numbers; the rows of freesp's summary table have more and are
        // dropped. Neighbours are not joined, since each extent must match one record of the tree.
        if (f >> agno >> agbno >> len && !(f >> rest) && agno == ag) {
            extents.emplace_back(agbno, len);
        }
    }
    return extents;
}

// Every record, looked up from key 0 on by each answer's next start.
Extents Walk(CXfsTree* tree) {
    Extents got;
    uint64_t key = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        CXfsTreeNode::Entry r{};
        bool found = false;
        // Reset in each round, so a lookup that fails without setting it ends the walk instead of
        // repeating it.
        uint64_t next = 0;
        EXPECT_EQ(tree->GetLeaf(key, &r, &found, &next), api::kOk);
        // Two lookups may land in the same record, which is then kept once. An answer without a
        // record still moves the walk on through `next`.
        if (found && (got.empty() || got.back().first != r.key)) {
            got.emplace_back(r.key, r.count);
        }
        // Keys must rise. A next start that does not move forward is the end of the tree, and
        // `guard` bounds the loop should the keys rise without end.
        if (next <= key) {
            break;
        }
        key = next;
    }
    return got;
}

void PatchBytes(const std::string& image, uint64_t at, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(XfsTree, FreeSpaceRecordsAreXfsDbs) {
    ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db");
    for (const char* options : {"-m bigtime=0", "-m crc=0"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        // Some files, so that group 0's free space is not one piece.
        std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
        // The files grow from 5000 to 100000 bytes, 2 to 25 blocks each.
        for (int i = 0; i < 20; ++i) {
            const std::string path = dir / ("f" + std::to_string(i));
            WriteFile(path, std::string(size_t(5000 * (i + 1)), char('a' + i)));
            proto += "f" + std::to_string(i) + " ---644 0 0 " + path + "\n";
        }
        proto += "$\n";
        WriteFile(dir / "proto", proto);
        const std::string image = dir / "xfs.img";
        RunShell("truncate -s 300M " + Quote(image));
        ASSERT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + std::string(options) + " -p " +
                           Quote(dir / "proto") + " " + Quote(image) + " 2>&1"),
                  0);
        uint64_t root0 = 0;
        {
            Mounted m(image);
            ASSERT_EQ(m.rc, api::kOk);
            // One tree object serves all groups; each Open starts it again on another root.
            CXfsTree tree(m.svc.mm);
            for (uint32_t ag = 0; ag < m.super->AgCount(); ++ag) {
                SCOPED_TRACE(ag);
                ASSERT_EQ(m.Open(&tree, ag), api::kOk);
                // freesp counts the blocks of the free list too; the tree
                // holds the rest.
                std::vector<uint64_t> freeList;
                // The callback has no captures, so the vector travels through the context pointer.
                ASSERT_EQ(m.super->ForEachFreeListBlock(
                              ag,
                              [](void* context, uint64_t first, uint64_t count) {
                                  for (uint64_t b = first; b < first + count; ++b) {
                                      static_cast<std::vector<uint64_t>*>(context)->push_back(b);
                                  }
                              },
                              &freeList),
                          api::kOk);
                Extents want;
                // The free list comes as block numbers of the whole volume, freesp's as numbers
                // within the group. With 19200 blocks a group, block 7 of group 2 is 38407.
                const uint64_t base = uint64_t(ag) * m.super->AgBlocks();
                for (const auto& e : FreeSpace(image, ag)) {
                    // freesp prints free-list blocks one by one, so just extents of length 1 can
                    // be among them; a single free block that is not on the list stays.
                    if (e.second != 1 || std::find(freeList.begin(), freeList.end(),
                                                   base + e.first) == freeList.end()) {
                        want.push_back(e);
                    }
                }
                // Two empty lists would compare equal and prove nothing.
                ASSERT_FALSE(want.empty());
                EXPECT_EQ(Walk(&tree), want);
            }
            // The same root read as another kind of tree.
            EXPECT_EQ(m.Open(&tree, 0, TreeType::kExtentMap), api::kErrInconsistent);
            // Blocks of the two free-space trees have the same layout and differ in their magic
            // number, so that is what must give the mistake away.
            EXPECT_EQ(m.Open(&tree, 0, TreeType::kFreeByCount), api::kErrInconsistent);
            // The tree was open on the last group; a refused Init must not leave it usable on the
            // old root.
            EXPECT_FALSE(tree.IsOpen());
            // Saved for the patch, which happens after `m` is gone.
            root0 = m.super->GetAg(0)->AgfWord(16);
        }
        // Blocks of a crc=0 volume carry no checksum, so there is nothing to break. Group 0 starts
        // at byte 0, which makes root0 * 4096 the root's place in the image. Byte 4000 is reached
        // by records from index 493 on (56 bytes of header, 8 a record), so in a shorter leaf the
        // checksum alone can tell.
        if (std::string(options).find("crc=0") == std::string::npos) {
            // A byte changed under the root's checksum.
            PatchBytes(image, root0 * 4096 + 4000, "\x5A");
            Mounted m(image);
            // The mount itself still succeeds; the damage shows when the tree is opened.
            ASSERT_EQ(m.rc, api::kOk);
            CXfsTree tree(m.svc.mm);
            EXPECT_EQ(m.Open(&tree, 0), api::kErrInconsistent);
        }
    }
}

}  // namespace
