// `orv_arc index-dump`: the blocks of an index file as text, with the
// file's own bytes escaped.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "backup_index_kit.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "stub1/tools/orv_arc_index_dump.h"

namespace {

using namespace bkit;
using plat::testing::TempDir;

// Runs the dump into an anonymous temporary file, reads it back from the start and returns it,
// with the dump's return code in *result. The bytes are appended by count, so a raw zero byte in
// the output would not cut the text short and hide what follows it.
std::string Dump(const std::string& path, int* result) {
    std::FILE* out = std::tmpfile();
    *result = OrvArcIndexDumpTo(out, path.c_str());
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) {
        text.append(buf, n);
    }
    std::fclose(out);
    return text;
}

TEST(ArcIndexDump, ShowsTheThreeBlocks) {
    TempDir dir;
    const std::string path = dir / "dump.vfi";
    // The children go in as c1, c2 and are expected back as c2, c1, so the dump lists them in the
    // reverse of the order given here.
    auto super = ChainBlock(0x0102030405060708ull, 1, "/b/parent.vfi", {"/b/c1.vfi", "/b/c2.vfi"});
    // The comment holds a newline and an escape byte, which must come out as \x0a and \x1b. The
    // expected text also ends in \x00, because the terminating zero is part of the stored comment.
    super->AddCommentStrings("line\n\x1b[2J", nullptr);
    ASSERT_TRUE(WriteIndexWith(path, 0x0102030405060708ull, *super));
    {
        RawIndex raw(path, 2);
        bi::BackupInfoBlock_S_Impl old;
        old.Initialize(bi::kInfoSize, true);
        old.SetArchiveGuid(9, 0);
        old.SetArchivePath("short.vbf");
        ASSERT_TRUE(raw.Append(old));
    }
    // One UID block, one MRG block and two BKP blocks, the super one and the short one.
    ASSERT_EQ(Blocks(path).size(), 4u);
    const std::string sha = plat::testing::Sha256Of(path);
    int result = -1;
    const std::string text = Dump(path, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(plat::testing::Sha256Of(path), sha);  // a reader never writes
    for (const char* want : {
             "UID: backup index\n",
             "MRG: version 0x20111017, size 16336, entries 1\n",
             "  [0] archive 0102030405060708, base 0000000000000000, part 0, path \"arc.vbf\"\n",
             "BKP: layout super, version 0x20121212\n",
             "  archive 0102030405060708, base 0000000000000000",
             "  type 0, generation 1, can be incremented 1, can increment children 1\n",
             "  parent index \"/b/parent.vfi\"\n",
             "  children 2\n    [0] \"/b/c2.vfi\"\n    [1] \"/b/c1.vfi\"\n",
             "  comment \"line\\x0a\\x1b[2J\\x00\"\n",
             "  base index (none)\n",
             "BKP: layout short, version 0x20111118\n",
             "  archive path \"short.vbf\"\n",
         }) {
        // Each fragment is searched for on its own, so the order of the fragments is not checked.
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
    }
}

TEST(ArcIndexDump, CommandLineAndMissingFiles) {
    TempDir dir;
    char name[] = "index-dump";
    char* none[] = {name};
    // A call without a path gives 2, a file that cannot be read gives 1.
    EXPECT_EQ(OrvArcIndexDump(1, none), 2);
    std::string missing = dir / "missing.vfi";
    char* args[] = {name, missing.data()};
    EXPECT_EQ(OrvArcIndexDump(2, args), 1);
    int result = -1;
    const std::string empty = dir / "empty.vfi";
    { RawIndex raw(empty, ICopyIndexFiles::kWrite); }
    // The index was created without a block, so the text names each absent one and the result is
    // 1.
    const std::string text = Dump(empty, &result);
    EXPECT_EQ(result, 1);
    EXPECT_NE(text.find("UID: missing or foreign\nMRG: none\nBKP: none\n"), std::string::npos)
        << text;
}

}  // namespace
