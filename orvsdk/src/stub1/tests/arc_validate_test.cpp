// Whole-archive operations: the integrity check, validation with its
// directory row and deletion of the archive or of its companion files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "macxio/model_layers.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/model_root.h"
#include "stub1/testing/arc_info_kit.h"
#include "testing/tools.h"

namespace {

using arcinfo::Answers;
using arcinfo::ArchiveOf;
using arcinfo::MakeArchive;
using arcinfo::Spec;
using plat::testing::TempDir;
namespace fs = std::filesystem;

// Flips one byte of the file at `at`.
void Damage(const std::string& path, uint64_t at) {
    // The file must exist already: in together with out neither creates nor truncates it, while
    // out alone would empty the archive before the byte is changed.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    char c = 0;
    f.read(&c, 1);
    // XOR with a non-zero constant changes the byte whatever its value (0x00 becomes 0x5A, 0x5A
    // becomes 0x00). A second call at the same place would undo the first.
    c = char(c ^ 0x5A);
    // The read has moved the shared file position past the byte, and a file stream needs a seek
    // when it turns from reading to writing. The put position therefore goes back to the same
    // byte.
    f.seekp(std::streamoff(at));
    f.write(&c, 1);
}

TEST(ArcIntegrity, IntactPassesAndAnyDamagedBlockFails) {
    TempDir tmp;
    const std::string path = tmp / "a.vbf";
    Spec spec;
    spec.options = IMGHDR::kOptSigned;
    MakeArchive(path, spec);
    {
        auto a = ArchiveOf(path);
        EXPECT_EQ(a->CheckIntegrity(), 0u);
        EXPECT_EQ(a->GetOpenCount(), 0u);
    }
    // A byte inside the second block's data: its signature no longer
    // matches. A caller that would ignore mismatches on a restore does not
    // make the check pass.
    const uint64_t header = 4096 + 16;
    // One block is a head of kSize bytes followed by 8 units of kSpu sectors. The offset passed to
    // Damage skips the archive header, the whole first block and the second block's head, then 700
    // bytes more, which is byte 188 of the second data sector.
    const uint64_t blockBytes = imgblk_::kSize + 8 * arcinfo::kSpu * 512;
    Damage(path, header + blockBytes + imgblk_::kSize + 700);
    for (int32_t answer : {0, 1}) {
        SCOPED_TRACE(answer);
        Answers answers(answer);
        auto a = ArchiveOf(path);
        EXPECT_NE(a->CheckIntegrity(), 0u);
        EXPECT_EQ(a->GetOpenCount(), 0u);
        // The check never asks whether to go on past a mismatch.
        const auto& asked = Answers::Asked();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), 259), 0);
    }
    // A read outside the check still asks, and a caller's "ignore" holds
    // there.
    Answers answers(1);
    auto a = ArchiveOf(path);
    ASSERT_EQ(a->Open(1, 1), 0u);
    std::vector<uint8_t> buffer(size_t(arcinfo::kSpb) * 512);
    uint32_t rc = 0;
    // At most three blocks are read, and a failure ends the loop at once so that rc keeps the
    // first error. The damaged second block is among these reads, so question 259 is expected
    // exactly once.
    for (int i = 0; i < 3 && rc == 0; ++i) {
        imgblk_ block{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        rc = a->SequenceReadBlock(&block, &bitmap, buffer.data(), nullptr, &units);
    }
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(std::count(Answers::Asked().begin(), Answers::Asked().end(), 259), 1);
    a->Close(1);
}

class BreakAfter final : public IBreakPoll {
public:
    int polls = 0;
    int after = 0;
    // The count goes up before it is compared: with after = 1 the first poll tests 1 > 1 and lets
    // the work go on, the second tests 2 > 1 and reports a break, as does each later one.
    uint8_t CheckBreak() override { return ++polls > after ? 1 : 0; }
    BreakFunction CallerBreakFunction() override { return nullptr; }
    uint8_t TakeBreakFlags() override { return 0; }
};

TEST(ArcIntegrity, CancelledBetweenBlocks) {
    TempDir tmp;
    const std::string path = tmp / "a.vbf";
    MakeArchive(path, Spec{});
    BreakAfter poll;
    // The layers hold a plain pointer to the poll, so it is declared before them, the root and the
    // archive, and outlives all three.
    poll.after = 1;
    ModelLayerSet layers;
    layers.breaks = &poll;
    CModelRoot root(&layers);
    auto a = ArchiveOf(path, &root);
    EXPECT_EQ(a->CheckIntegrity(), 0x10091u);
    // Exactly two polls: the check has to stop at the first one that reports a break and must not
    // go on to another block.
    EXPECT_EQ(poll.polls, 2);
    EXPECT_EQ(a->GetOpenCount(), 0u);
}

TEST(ArcIntegrity, OnlyPartitionAndDiskArchivesAreChecked) {
    TempDir tmp;
    // The casts give the list one element type, and the trace converts the kind to int because a
    // uint8_t would be printed as a character.
    for (uint8_t kind : {uint8_t(6), uint8_t(7), uint8_t(5)}) {
        SCOPED_TRACE(int(kind));
        const std::string path = tmp / ("k" + std::to_string(kind) + ".vbf");
        Spec spec;
        spec.kind = kind;
        MakeArchive(path, spec);
        auto a = ArchiveOf(path);
        EXPECT_EQ(a->CheckIntegrity(), 0x10025u);
        EXPECT_EQ(a->GetOpenCount(), 0u);
    }
}

// Rows as the directory would keep them, by GUID.
class FakeRows final : public IArchiveRows {
public:
    struct Row {
        int writes = 0;
        ARCHIV_GUID parent = 0;
        uint32_t parentType = 0;
    };
    std::map<ARCHIV_GUID, Row> rows;
    int open = 0;
    int commits = 0;

    // The token is the running count of open transactions turned into a pointer: non-null, 1 for
    // the first, and not to be dereferenced. The count is back at 0 once each BeginRows has had
    // its EndRows.
    void* BeginRows() override { return reinterpret_cast<void*>(uintptr_t(++open)); }
    void EndRows(void*, bool commit) override {
        --open;
        commits += commit ? 1 : 0;
    }
    uint32_t RecordArchive(CArchive*, CPartition*, ARCHIV_GUID guid, ARCHIV_GUID parent,
                           uint32_t parentType) override {
        // The first write of a GUID creates its row and later ones reuse it, so the map's size
        // counts distinct archives while writes counts how often one of them was recorded.
        Row& r = rows[guid];
        ++r.writes;
        r.parent = parent;
        r.parentType = parentType;
        return 0;
    }
    uint32_t SetRowParent(ARCHIV_GUID child, ARCHIV_GUID parent, uint32_t type) override {
        // A child not recorded before gets a row here too, with writes left at 0.
        rows[child].parent = parent;
        rows[child].parentType = type;
        return 0;
    }
    uint32_t DeleteRows(ARCHIV_GUID guid) override {
        rows.erase(guid);
        return 0;
    }
};

// Installs the fake row store for the lifetime of the object. The old hook is saved before the
// constructor body replaces it, and it is put back before the rows member is destroyed, so the
// global pointer does not outlive its target.
struct LentRows {
    FakeRows rows;
    IArchiveRows* saved = ArchiveRows();
    LentRows() { SetArchiveRows(&rows); }
    ~LentRows() { SetArchiveRows(saved); }
};

TEST(ArcValidate, RecordsOneRowHoweverOftenValidated) {
    TempDir tmp;
    const std::string path = tmp / "a.vbf";
    const auto made = MakeArchive(path, Spec{});
    LentRows lent;
    auto a = ArchiveOf(path);
    EXPECT_EQ(a->ValidateArchive(), 0u);
    EXPECT_EQ(a->ValidateArchive(), 0u);
    // The size and count are checked before the lookup by operator[], which would itself add a row
    // for a missing GUID.
    ASSERT_EQ(lent.rows.rows.size(), 1u);
    EXPECT_EQ(lent.rows.rows.count(made.guid), 1u);
    EXPECT_EQ(lent.rows.rows[made.guid].writes, 2);
    EXPECT_EQ(lent.rows.open, 0);
    EXPECT_EQ(lent.rows.commits, 2);
    EXPECT_EQ(a->GetOpenCount(), 0u);
}

TEST(ArcValidate, PipeAcceptedUnopenedAndMissingFileRefused) {
    TempDir tmp;
    LentRows lent;
    auto pipe = ArchiveOf("pipe:/backup");
    EXPECT_EQ(pipe->ValidateArchive(), 0u);
    // The missing header is the evidence that validation accepted the pipe without opening it.
    EXPECT_EQ(pipe->GetHeader(), nullptr);
    auto missing = ArchiveOf(tmp / "none.vbf");
    EXPECT_NE(missing->ValidateArchive(), 0u);
    EXPECT_EQ(missing->GetOpenCount(), 0u);
    EXPECT_TRUE(lent.rows.rows.empty());
}

void Touch(const fs::path& p) {
    // The temporary stream closes at the end of the statement, so the one-byte file is on disk
    // when the function returns.
    std::ofstream(p) << "x";
}

TEST(ArcDelete, CompanionFilesGoWithTheMainFileOnly) {
    TempDir tmp;
    const std::string path = tmp / "a.vbf";
    MakeArchive(path, Spec{});
    for (const char* ext : {".vfm", ".vfi", ".vem"}) {
        Touch(tmp / (std::string("a") + ext));
    }
    Touch(tmp / "other.vfm");
    {
        auto a = ArchiveOf(path);
        EXPECT_EQ(a->DeleteArchive(1), 0u);
    }
    for (const char* name : {"a.vbf", "a.vfm", "a.vfi", "a.vem"}) {
        EXPECT_FALSE(fs::exists(tmp / name)) << name;
    }
    EXPECT_TRUE(fs::exists(tmp / "other.vfm"));

    // The main file already gone: nothing else is touched.
    for (const char* ext : {".vfm", ".vfi", ".vem"}) {
        Touch(tmp / (std::string("a") + ext));
    }
    auto again = ArchiveOf(path);
    EXPECT_EQ(again->DeleteArchive(1), 0x10025u);
    for (const char* name : {"a.vfm", "a.vfi", "a.vem"}) {
        EXPECT_TRUE(fs::exists(tmp / name)) << name;
    }
}

TEST(ArcDelete, WholeArchiveWithItsVolumesAndRow) {
    TempDir tmp;
    const std::string path = tmp / "s.vbf";
    Spec spec;
    spec.starts.clear();
    // Gives 20 starts, 0 to 19 * kSpb, so the blocks follow one another without a gap. Together
    // with partLimit they spread the archive over several volumes; the assertion on made.parts
    // stops the test if they did not.
    for (uint64_t s = 0; s < 20 * arcinfo::kSpb; s += arcinfo::kSpb) {
        spec.starts.push_back(s);
    }
    spec.partLimit = 200;
    const auto made = MakeArchive(path, spec);
    ASSERT_GE(made.parts, 2u);
    LentRows lent;
    auto a = ArchiveOf(path);
    ASSERT_EQ(a->ValidateArchive(), 0u);
    ASSERT_EQ(lent.rows.rows.count(made.guid), 1u);
    EXPECT_EQ(a->DeleteArchive(0), 0u);
    // An empty folder shows that all volumes went, without the test having to know their names.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_EQ(lent.rows.rows.count(made.guid), 0u);
    EXPECT_EQ(a->GetOpenCount(), 0u);
}

TEST(ArcDelete, ComplexArchiveTakesItsChildrenAlong) {
    TempDir tmp;
    CArcList list(nullptr);
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    for (const char* name : {"a.vbf", "b.vbf"}) {
        MakeArchive(tmp / name, Spec{});
        // The children are written first, then named in the complex archive through spec.refs.
        // other.vbf is in the same folder but not referenced, so its survival shows that deletion
        // follows the references.
        spec.refs.push_back(arcinfo::RefTo(tmp / name, 6));
    }
    MakeArchive(tmp / "all.vbf", spec);
    MakeArchive(tmp / "other.vbf", Spec{});
    auto a = ArchiveOf(tmp / "all.vbf");
    EXPECT_EQ(a->DeleteArchive(0), 0u);
    for (const char* name : {"all.vbf", "a.vbf", "b.vbf"}) {
        EXPECT_FALSE(fs::exists(tmp / name)) << name;
    }
    EXPECT_TRUE(fs::exists(tmp / "other.vbf"));
}

TEST(ArcIntegrity, IncrementIsCheckedOverItsBase) {
    TempDir tmp;
    const std::string basePath = tmp / "base.vbf";
    MakeArchive(basePath, Spec{});
    {
        auto ref = arctest::MakeRef(basePath, 2300);
        arctest::Volumes volumes;
        archprms_ p = arctest::MakeParams(reinterpret_cast<imgref_*>(ref.data()), &volumes);
        p.readOnly = 1;
        CHDArchive base;
        ASSERT_EQ(base.OpenArchive(&p, nullptr, nullptr, nullptr, 1), 0u);
        ASSERT_EQ(base.DirectAccessInit(), 0u);
        auto incRef = arctest::MakeRef(tmp / "inc.vbf", 2300);
        arctest::Volumes incVolumes;
        archprms_ ip = arctest::MakeParams(reinterpret_cast<imgref_*>(incRef.data()), &incVolumes);
        auto header = arctest::MakeHeader(4096, 16, 16, arcinfo::kSpb);
        CHDArchive inc;
        ASSERT_EQ(inc.CreateArchive(&ip, reinterpret_cast<IMGHDR*>(header.data()), nullptr, &base),
                  0u);
        // One changed unit of the second block.
        std::vector<uint8_t> data(8 * arcinfo::kSpu * 512, 0x77);
        imgblk_ b{};
        b.flags = imgblk_::kFlagStart64;
        b.start = 64;
        // The buffer has to match this record: 8 units of kSpu sectors of 512 bytes each.
        b.units = 8;
        b.sectorsPerUnit = arcinfo::kSpu;
        uint32_t units = 0;
        ASSERT_EQ(base.SequenceWriteBlock(&b, nullptr, data.data(), &units), 0u);
    }
    {
        auto a = ArchiveOf(tmp / "inc.vbf");
        EXPECT_EQ(a->CheckIntegrity(), 0u);
        EXPECT_EQ(a->GetOpenCount(), 0u);
    }
    // Without its base an increment cannot be checked.
    fs::remove(basePath);
    Answers answers(0);
    auto a = ArchiveOf(tmp / "inc.vbf");
    EXPECT_NE(a->CheckIntegrity(), 0u);
    // The failing check, too, has to undo its own open.
    EXPECT_EQ(a->GetOpenCount(), 0u);
}

}  // namespace
