// XFS directories and the volume object over images mkfs.xfs fills from a
// prototype file: short-form, block, leaf and node folders list and hash
// as the source through the facade and vozdfs, each folder as xfs_db lists
// it; names sharing a hash are told apart; the volume facts are the
// superblock's; a copy of only the blocks of our used-block bitmap passes
// xfs_repair and reads as the source.
#include <gtest/gtest.h>

#include "vozd/src/xfs/tests/xfs_test_volume.h"

namespace {

[[maybe_unused]] Images* const kImages = RegisterImages(3);

// ls -R and sums through the facade equal the source; each folder lists
// the names and inode numbers xfs_db lists; the shapes are the ones meant.
TEST_P(XfsDirTest, ListingsAndSumsEqualTheSource) {
    NEED_TOOLS();
    const std::string& image = Image();
    const Source& src = *Registered()->src;

    std::string out;
    ASSERT_EQ(Vozdfs("ls -R " + Quote(image) + " /", &out), 0) << out;
    std::map<std::string, char> listed;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t slash = line.find('/');
        ASSERT_NE(slash, std::string::npos) << line;
        listed[line.substr(slash)] = line[0];
    }
    std::map<std::string, char> expected;
    for (const auto& [path, data] : src.files) {
        expected[path] = 'f';
    }
    for (const auto& [path, target] : src.links) {
        expected[path] = 'l';
    }
    for (const std::string& d : src.dirs) {
        if (d != "/") {
            expected[d] = 'd';
        }
    }
    EXPECT_EQ(listed, expected);

    ASSERT_EQ(Vozdfs("sums " + Quote(image) + " /", &out), 0) << out.substr(0, 2000);
    std::map<std::string, std::string> sums;
    std::istringstream sumLines(out);
    while (std::getline(sumLines, line)) {
        const size_t tab = line.find('\t');
        sums[line.substr(tab + 1)] = line.substr(0, tab);
    }
    EXPECT_EQ(sums, src.Sums());

    for (const std::string& dir : src.dirs) {
        int rc = 0;
        const auto ours = OurList(image, dir, &rc);
        EXPECT_EQ(rc, 0) << dir;
        const auto theirs = XfsDbList(image, dir);
        std::map<std::string, uint64_t> ids;
        for (const auto& [name, entry] : ours) {
            ids[name] = entry.second;
        }
        EXPECT_EQ(ids, theirs) << dir;
    }

    // The node folder's own block map is a B+ tree on 4 KiB directory
    // blocks; the leaf and block folders have the shapes their names say.
    const auto root = XfsDbList(image, "/");
    const std::string node =
        XfsDb(image, "-c 'inode " + std::to_string(root.at("node")) + "' -c 'p core.format'");
    if (std::string(GetParam().name) != "v5_dirblocks_8k") {
        EXPECT_NE(node.find("btree"), std::string::npos) << node;
    }
    const std::string block = XfsDb(image, "-c 'inode " + std::to_string(root.at("block")) +
                                               "' -c 'p core.format' -c 'p core.size'");
    const std::string sf =
        XfsDb(image, "-c 'inode " + std::to_string(root.at("sf")) + "' -c 'p core.format'");
    EXPECT_NE(block.find("extents"), std::string::npos);
    EXPECT_EQ(Field(block, "core.size"),
              std::string(GetParam().name) == "v5_dirblocks_8k" ? 8192u : 4096u);
    EXPECT_NE(sf.find("local"), std::string::npos);
}

// The volume's facts through the facade are the superblock's as xfs_db
// prints them: label, UUID, block size, total and free blocks.
TEST_P(XfsDirTest, VolumeInfoIsTheSuperblocks) {
    NEED_TOOLS();
    std::string out;
    ASSERT_EQ(Vozdfs("info " + Quote(Image()), &out), 0) << out;
    std::map<std::string, std::string> info;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            info[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    const std::string sb = XfsDb(Image(), "-c 'sb 0' -c 'p fdblocks dblocks blocksize uuid fname'");
    std::string uuid = sb.substr(sb.find("uuid = ") + 7, 36);
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    EXPECT_EQ(info["type"], "xfs");
    EXPECT_EQ(info["serial"], uuid);
    EXPECT_EQ(info["cluster size"], std::to_string(Field(sb, "blocksize")));
    EXPECT_EQ(info["clusters"], std::to_string(Field(sb, "dblocks")));
    EXPECT_EQ(info["free clusters"], std::to_string(Field(sb, "fdblocks")));
    EXPECT_EQ(info["label"], std::string(GetParam().name) == "v5" ? "twelve_chars" : "");
}

// Lookups by name through the hash index: every name of every folder is
// found with xfs_db's inode number, each of a pair sharing a hash is the
// right one, and names that are not there are not found.
TEST_P(XfsDirTest, LookupsCompareTheStoredName) {
    NEED_TOOLS();
    const auto pair = HashPair("e0000000");
    ASSERT_EQ(VOZD::Xfs::NameHash(pair.first.data(), pair.first.size()),
              VOZD::Xfs::NameHash(pair.second.data(), pair.second.size()));
    Mount m(Image());
    ASSERT_EQ(m.rc, api::kOk);
    for (const std::string& dir : Registered()->src->dirs) {
        VOZD::CUnixDir* d = m.Root();
        VOZD::CDir* opened = nullptr;
        // Each step of the path opens one folder below the last.
        std::vector<VOZD::CDir*> chain;
        std::istringstream steps(dir);
        std::string step;
        while (std::getline(steps, step, '/')) {
            if (step.empty()) {
                continue;
            }
            VOZD::CDir* parent = chain.empty() ? d : chain.back();
            VOZD::CDir* next = nullptr;
            ASSERT_EQ(parent->OpenDir(VOZD::kNameUtf8, step.data(), uint32_t(step.size()), &next),
                      api::kOk)
                << dir;
            chain.push_back(next);
        }
        opened = chain.empty() ? nullptr : chain.back();
        VOZD::CDir* target = opened != nullptr ? opened : d;
        const auto names = XfsDbList(Image(), dir);
        ASSERT_FALSE(names.empty()) << dir;
        for (const auto& [name, ino] : names) {
            FileInfo info{};
            ASSERT_EQ(
                target->GetFileInfo(VOZD::kNameUtf8, name.data(), uint32_t(name.size()), &info),
                api::kOk)
                << dir << "/" << name;
            EXPECT_EQ(info.objectId, ino) << dir << "/" << name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), name);
        }
        for (const std::string missing : {"nothing", "leaf_entry_name_99999", "e9999999abcdefgh",
                                          "e0000000abcdefgi", "p0000000abctefgh"}) {
            FileInfo info{};
            EXPECT_EQ(target->GetFileInfo(VOZD::kNameUtf8, missing.data(), uint32_t(missing.size()),
                                          &info),
                      api::kErrNotFound)
                << dir << "/" << missing;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            (*it)->Destroy();
        }
    }
    // The data read by path is each twin's own.
    const auto [a, b] = HashPair("e0001234");
    for (const std::string& name : {a, b}) {
        std::string out;
        ASSERT_EQ(Vozdfs("cat " + Quote(Image()) + " " + Quote("/node/" + name), &out), 0);
        EXPECT_EQ(out, Registered()->src->files.at("/node/" + name));
    }
}

// Names only: ids and the file types of the entries, no inode read.
TEST_P(XfsDirTest, NamesOnlyListingGivesTypesAndIds) {
    NEED_TOOLS();
    Mount m(Image());
    ASSERT_EQ(m.rc, api::kOk);
    const auto theirs = XfsDbList(Image(), "/");
    VOZD::CEntryNumerator* cursor = nullptr;
    ASSERT_EQ(m.Root()->StartFind(&cursor, uint32_t(VOZD::Xfs::kFindNamesOnly)), api::kOk);
    std::map<std::string, std::pair<uint64_t, uint32_t>> seen;
    FileInfo info{};
    Result rc;
    while ((rc = m.Root()->FindNext(cursor, &info)) == api::kOk) {
        seen[std::string(reinterpret_cast<const char*>(info.name), info.nameLength)] = {
            info.objectId, info.attributes};
    }
    cursor->Destroy();
    EXPECT_EQ(rc, api::kErrNotFound);
    ASSERT_EQ(seen.size(), theirs.size());
    for (const auto& [name, ino] : theirs) {
        EXPECT_EQ(seen[name].first, ino) << name;
    }
    EXPECT_EQ(seen["node"].second, VOZD::kAttrDirectory);
    EXPECT_EQ(seen["shortlink"].second, VOZD::kAttrSymLink);
    EXPECT_EQ(seen["big"].second, 0u);

    // Link targets by name, short and long.
    for (const auto& [path, target] : Registered()->src->links) {
        std::vector<char> buffer(4096);
        uint32_t length = 0;
        ASSERT_EQ(
            m.Root()->ReadSymLink(VOZD::kNameUtf8, path.c_str() + 1, uint32_t(path.size() - 1),
                                  buffer.data(), uint32_t(buffer.size()), &length),
            api::kOk)
            << path;
        EXPECT_EQ(std::string(buffer.data(), length), target) << path;
    }
}

// Only the blocks our bitmap marks used, copied into a zeroed image of the
// same size, make a volume xfs_repair accepts and we read as the source;
// the free runs of each group are the ones xfs_db lists.
TEST_P(XfsDirTest, UsedBlocksCopyAndFreeRuns) {
    NEED_TOOLS();
    TempDir dir;
    std::vector<bool> used;
    uint32_t blockSize = 0;
    uint32_t agCount = 0;
    uint32_t agBlocks = 0;
    {
        Mount m(Image());
        ASSERT_EQ(m.rc, api::kOk);
        Result rc = api::kOk;
        used = m.Bitmap(&rc);
        ASSERT_EQ(rc, api::kOk);
        blockSize = m.fs->GetBlockSize();
        agCount = m.fs->XfsSuper()->AgCount();
        agBlocks = m.fs->XfsSuper()->AgBlocks();
        uint64_t free = 0;
        for (bool u : used) {
            free += u ? 0 : 1;
        }
        // The superblock's counter leaves out the blocks kept for the
        // free lists; the bitmap counts them free.
        EXPECT_GE(free, m.fs->GetFreeBlocksCount());
        EXPECT_LT(free, m.fs->GetFreeBlocksCount() + 64 * agCount);
    }
    ASSERT_EQ(used.size() * blockSize, 300u << 20);
    for (uint32_t ag = 0; ag < agCount; ++ag) {
        std::vector<std::pair<uint64_t, uint64_t>> ours;
        const uint64_t first = uint64_t(ag) * agBlocks;
        const uint64_t end = std::min<uint64_t>(first + agBlocks, used.size());
        for (uint64_t b = first; b < end; ++b) {
            if (used[size_t(b)]) {
                continue;
            }
            if (!ours.empty() && ours.back().first + ours.back().second == b - first) {
                ++ours.back().second;
            } else {
                ours.emplace_back(b - first, 1);
            }
        }
        EXPECT_EQ(ours, XfsDbFree(Image(), ag)) << "group " << ag;
    }

    // vozdfs bitmap prints the same bitmap as used runs.
    std::string printed;
    ASSERT_EQ(Vozdfs("bitmap " + Quote(Image()), &printed), 0) << printed;
    std::string runs;
    for (size_t b = 0; b < used.size();) {
        size_t e = b;
        while (e < used.size() && used[e] == used[b]) {
            ++e;
        }
        if (used[b]) {
            runs += std::to_string(b) + "\t" + std::to_string(e - b) + "\n";
        }
        b = e;
    }
    EXPECT_EQ(printed, runs);

    const std::string copy = dir / "copy.img";
    RunShell("truncate -s 300M " + Quote(copy));
    {
        std::ifstream in(Image(), std::ios::binary);
        std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> block(blockSize);
        for (size_t b = 0; b < used.size(); ++b) {
            if (used[b]) {
                in.seekg(std::streamoff(b * blockSize));
                in.read(block.data(), blockSize);
                out.seekp(std::streamoff(b * blockSize));
                out.write(block.data(), blockSize);
            }
        }
    }
    // mkfs.xfs 6.1 writes the block of a long link without the header v5
    // wants, and xfs_repair says so of the source too: the copy must draw
    // the same report as the source, and none on v4.
    auto repair = [](const std::string& image, std::string* report) {
        const int rc = RunShell(kSbin + "xfs_repair -n " + Quote(image) + " 2>&1", report);
        std::string masked;
        for (size_t i = 0; i < report->size(); ++i) {
            if (report->compare(i, 2, "0x") == 0) {
                masked += "0x?";
                i += 2;
                while (i < report->size() && std::isxdigit(uint8_t((*report)[i]))) {
                    ++i;
                }
                --i;
            } else {
                masked += (*report)[i];
            }
        }
        // Progress lines come in the order the threads run.
        std::istringstream lines(masked);
        std::string line;
        report->clear();
        while (std::getline(lines, line)) {
            if (line.rfind("        - ", 0) != 0) {
                *report += line + "\n";
            }
        }
        return rc;
    };
    std::string sourceReport;
    std::string report;
    const int sourceRc = repair(Image(), &sourceReport);
    EXPECT_EQ(repair(copy, &report), sourceRc) << report;
    EXPECT_EQ(report, sourceReport);
    if (std::string(GetParam().name) == "v4") {
        EXPECT_EQ(sourceRc, 0) << sourceReport;
    } else {
        EXPECT_EQ(sourceRc == 0, sourceReport.find("xfs_symlink") == std::string::npos)
            << sourceReport;
    }
    std::string out;
    ASSERT_EQ(Vozdfs("sums " + Quote(copy) + " /", &out), 0) << out.substr(0, 2000);
    std::map<std::string, std::string> sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        sums[line.substr(tab + 1)] = line.substr(0, tab);
    }
    EXPECT_EQ(sums, Registered()->src->Sums());
}

INSTANTIATE_TEST_SUITE_P(Kinds, XfsDirTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& p) { return p.param.name; });

}  // namespace
