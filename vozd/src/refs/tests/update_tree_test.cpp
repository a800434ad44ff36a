// The tree update and the object and schema tables on a started volume in
// memory: a changed leaf moves and is checksummed into its parent, the root
// into the object record and the object table; failed writes fail the update
// and leave the older checkpoint in charge; dirty-table slots and their
// references; deleted tables; schema rows and object-table rows across a
// restart; the object table's reservations and parent-child links. The
// walker (python3 with crcmod) checks the images independently.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace VOZD {
namespace {

// The image holds 4096 blocks of 16 KiB, so cluster numbers 0 to 4095 lie inside it. Page does no
// range check of its own and depends on callers passing numbers from that range.
constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
// Given only to the first Open of a Volume, on the zeroed image. Later opens pass null and start
// from what the image already holds.
const uint8_t kGuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr uint32_t kSchema = 0x1E0;
constexpr uint64_t kTable = 0x700;
// Rows are large so that a few of them fill a 16 KiB page: 40 rows carry 40000 bytes of values,
// more than two pages hold, so they need at least three leaves.
constexpr uint32_t kValueBytes = 1000;

// A volume over an image in memory whose writes can be made to fail.
struct Volume {
    refs1_test::EngineServices services;
    std::vector<uint8_t> image = std::vector<uint8_t>(kBytes);
    // Works on the address of image, so image has to be declared before it, and a copied Volume
    // would still write to the first one's image. The helpers therefore take a Volume by
    // reference.
    testing_dev::CutDevice device{&image};
    CFileSystemRefs1* volume = nullptr;
    // Null while no table is open. Otherwise it carries one reference, which Close releases.
    CmsBPlusTable1* table = nullptr;

    // Tests begin on a volume that was made, shut down and started again from its image, not on a
    // freshly made one. An ASSERT in Open returns from Open alone, so each test first checks
    // v.volume for the null that a failed Create leaves.
    Volume() {
        Open(kGuid);
        Close();
        Open(nullptr);
    }
    ~Volume() { Close(); }

    // Asked of the current volume on each call, because Restart replaces the volume and a kept
    // pointer would belong to the destroyed one.
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }

    void Open(const uint8_t* guid) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), guid, 64, 8), api::kOk) << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    // The table has to go first, since its update and commit need the running volume. The checks
    // are EXPECTs so that a failure is recorded while the release, shutdown and destroy still run.
    // Both pointers end up null, so the destructor can follow an explicit Close.
    void Close() {
        if (volume == nullptr) {
            return;
        }
        if (table != nullptr) {
            // An opened table holds a dirty-table slot until its trees are
            // updated: flush it as the file layer would before a shutdown.
            EXPECT_EQ(table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk);
            EXPECT_EQ(Ctx()->Commit(false), api::kOk);
            table->Release();
            table = nullptr;
        }
        EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
        volume->Destroy();
        volume = nullptr;
    }
    // Pointers taken from the old volume, such as its schema or object table, are stale afterwards
    // and must be fetched again. The table is closed too, so a test that needs it calls OpenTable
    // once more.
    void Restart() {
        Close();
        Open(nullptr);
    }

    // Opens the test table, making it (and its schema) when absent.
    void OpenTable(uint64_t objectId = kTable) {
        CmsSchemaTable1* schemas = volume->GetSchemaTable();
        // The registration is kept in the image, so after a restart the schema is found and is not
        // registered a second time.
        if (schemas->Find(kSchema) == nullptr) {
            const SmsSchemaAndProperty1 record =
                Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
            ASSERT_EQ(schemas->RegisterSchema(Ctx(), kSchema, &record), api::kOk);
        }
        // The first call asks for a new object. If it fails, as it does when the object is already
        // there, the second call opens the existing one, and its status is the one checked. The
        // member must be null on entry, or the reference it holds would be overwritten without a
        // release.
        Result status =
            volume->CreateDurableTableObject(&table, Ctx(), objectId, kSchema, true, false);
        if (status != api::kOk) {
            status =
                volume->CreateDurableTableObject(&table, Ctx(), objectId, kSchema, false, false);
        }
        ASSERT_EQ(status, api::kOk) << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }

    Result Put(uint64_t key, uint8_t fill) {
        std::vector<uint8_t> value(kValueBytes, fill);
        // Byte 0 identifies the row and the other 999 bytes carry the fill: Put(300, 0x11) stores
        // 0x2C followed by 0x11 bytes. Tests read the fill from Value[1] for this reason.
        value[0] = uint8_t(key);
        CmsRow row(&key, sizeof(key), value.data(), uint32_t(value.size()));
        Result status = table->InsertRow(Ctx(), &row, 90, 0);
        // An existing key is turned into an update, so callers can write the same key repeatedly.
        // Nothing is committed here; that is left to the caller.
        if (status == kNtRowExists) {
            status = table->MsUpdateRows(Ctx(), &row);
        }
        return status;
    }

    // The table's trees first (the volume's checkpoint writes its own
    // tables), then the record.
    Result Checkpoint() {
        if (table != nullptr) {
            Result status = table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr);
            if (status == api::kOk) {
                status = Ctx()->Commit(false);
            }
            // Returning here keeps the volume's checkpoint from running after a failed tree
            // update, so no new record can name trees that were not fully written.
            if (status != api::kOk) {
                return status;
            }
        }
        return volume->Checkpoint(Ctx(), 1, nullptr, 0);
    }

    // Points into the live image, so it shows what has reached the device and not pages changed
    // only in memory. Tests checkpoint before they look.
    const uint8_t* Page(uint64_t lcn) const { return image.data() + lcn * kRefs1BlockSize; }
};

// What an index entry says about one child page: its place, and the CRC-64 that must match the
// child's whole block.
struct ChildRef {
    uint64_t lcn;
    uint64_t crc;
};

// The child references of a root page of height 1, read from the image.
std::vector<ChildRef> RootChildren(const Volume& v, uint64_t rootLcn) {
    std::vector<ChildRef> out;
    const uint8_t* page = v.Page(rootLcn);
    SmsIndexRoot1 root;
    // The index root starts 48 bytes into the page, and its Length gives the distance from there
    // to the node header: a Length of 40 puts the node at byte 88. The upper bound below makes
    // sure the node header still ends inside the block.
    std::memcpy(&root, page + 48, sizeof(root));
    EXPECT_GE(root.Length, 40u);
    EXPECT_LT(root.Length, kRefs1BlockSize - 48 - SmsIndexHeader1::kSize);
    const uint8_t* nodeBytes = page + 48 + root.Length;
    SmsIndexHeader1 node;
    std::memcpy(&node, nodeBytes, sizeof(node));
    EXPECT_EQ(node.Level, 1u);
    // Slots are four bytes apart and the first two bytes of a slot are the entry's offset from the
    // node header, not from the page. Slot 3 is read 12 bytes into the slot array.
    for (uint32_t i = 0; i < node.SlotCount; ++i) {
        uint16_t offset = 0;
        std::memcpy(&offset, nodeBytes + node.SlotOffset + 4 * i, 2);
        SmsIndexEntry1 entry;
        std::memcpy(&entry, nodeBytes + offset, sizeof(entry));
        // The data must reach to byte 24: the place is in bytes 0 to 7 and the checksum in bytes
        // 16 to 23. The eight bytes between them are not looked at.
        EXPECT_GE(entry.DataLength, 24u);
        ChildRef ref{};
        std::memcpy(&ref.lcn, nodeBytes + offset + entry.DataOffset, 8);
        std::memcpy(&ref.crc, nodeBytes + offset + entry.DataOffset + 16, 8);
        out.push_back(ref);
    }
    return out;
}

bool InRecentlyDeallocated(CFileSystemRefs1* volume, uint64_t lcn) {
    // A freed place may be recorded in either checkpoint context, so both are searched. A context
    // without a map counts as empty.
    for (uint32_t i = 0; i < 2; ++i) {
        CmsRangeMap1* map = volume->GetCheckpointContext(i)->RecentlyDeallocated;
        for (const SmsRangeMapEntry* e = map == nullptr ? nullptr : map->First(); e != nullptr;
             e = map->Next(e)) {
            // The end is exclusive: a range with Start 100 and Length 4 covers 100 to 103.
            if (lcn >= e->Start && lcn < e->Start + e->Length) {
                return true;
            }
        }
    }
    return false;
}

// Runs the walker over the image; its output, and whether it ran clean.
bool Walk(const Volume& v, std::string* output, const std::string& arguments = "") {
    const std::string walker = refs1_test::WalkerPath();
    plat::testing::TempDir dir;
    if (dir.path().empty()) {
        *output = "no temporary folder";
        return false;
    }
    const std::string path = dir / "image";
    {
        // The inner scope closes the stream, which flushes the whole image to the file before the
        // walker opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(v.image.data()), std::streamsize(v.image.size()));
    }
    // Error output is folded into the same pipe, so a failing test can print it, and a dump with
    // any message mixed in no longer equals the expected text.
    std::string command =
        "/usr/bin/python3 " + walker + " " + arguments + " " + plat::testing::Quote(path) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    output->clear();
    char buffer[512];
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        *output += buffer;
    }
    // A zero from pclose means the command exited normally with code 0. A nonzero exit, a signal
    // or a pipe that could not be opened all count as not clean.
    int status = pipe == nullptr ? -1 : pclose(pipe);
    return status == 0;
}

bool HaveWalker() {
    // Both the crcmod module and the walker script are needed. The import is tried in the same
    // interpreter that Walk runs, so the answer holds for that one.
    return std::system("/usr/bin/python3 -c 'import crcmod' >/dev/null 2>&1") == 0 &&
           !refs1_test::WalkerPath().empty();
}

void SkipWithoutWalker() {
    if (!HaveWalker()) {
        // Setting the variable, whatever its value, turns a missing walker into a failure, for
        // runs where the tools are supposed to be installed.
        if (std::getenv("ORV_REQUIRE_TOOLS") != nullptr) {
            FAIL() << "python3-crcmod is required";
        }
        GTEST_SKIP() << "python3-crcmod not installed";
    }
}

TEST(UpdateTree, ChangedLeafMovesAndIsChecksummedUpTheTree) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    for (uint64_t key = 1; key <= 40; ++key) {
        ASSERT_EQ(v.Put(key, 0x11), api::kOk) << key;
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
    // RootChildren reads the root's entries as references to leaves, which is right only for a
    // tree of height 1.
    ASSERT_EQ(v.table->Height(), 1u);

    uint64_t rootBefore = v.table->Container()->GetRootLcn();
    std::vector<ChildRef> before = RootChildren(v, rootBefore);
    // With a single leaf the test could not show that the unchanged ones stay in place.
    ASSERT_GE(before.size(), 2u);
    for (const ChildRef& ref : before) {
        EXPECT_EQ(DoCrc64(v.Page(ref.lcn), kRefs1BlockSize), ref.crc);
    }

    // The new value has the same length as the old, so no leaf splits or merges and the children
    // before and after can be compared by position.
    ASSERT_EQ(v.Put(40, 0x22), api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();

    uint64_t rootAfter = v.table->Container()->GetRootLcn();
    // The root holds the leaf's place and checksum, so moving one leaf changes the root page as
    // well, and that page also goes to a new place.
    EXPECT_NE(rootAfter, rootBefore);
    std::vector<ChildRef> after = RootChildren(v, rootAfter);
    ASSERT_EQ(after.size(), before.size());
    uint32_t moved = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(DoCrc64(v.Page(after[i].lcn), kRefs1BlockSize), after[i].crc) << i;
        // A leaf that stayed where it was must not have been rewritten, so its checksum in the new
        // root has to be the old one.
        if (after[i].lcn == before[i].lcn) {
            EXPECT_EQ(after[i].crc, before[i].crc);
            continue;
        }
        ++moved;
        // The new place carries its own address and the tree's identifier.
        SmsPageHeader1 header;
        std::memcpy(&header, v.Page(after[i].lcn), sizeof(header));
        EXPECT_EQ(header.Lcn, after[i].lcn);
        EXPECT_EQ(header.TableHigh, 0u);
        EXPECT_EQ(header.TableLow, kTable);
        // The old place is held as recently deallocated instead of being free at once, because the
        // older checkpoint still refers to it.
        EXPECT_TRUE(InRecentlyDeallocated(v.volume, before[i].lcn));
    }
    EXPECT_EQ(moved, 1u);
    EXPECT_TRUE(InRecentlyDeallocated(v.volume, rootBefore));

    // The object record names the new root with the root page's checksum,
    // and so does the object table's row.
    const LcnWithChecksum1* record = v.table->Container()->GetObjectRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Lcn, rootAfter);
    uint64_t crc = 0;
    std::memcpy(&crc, record->Checksum, 8);
    EXPECT_EQ(crc, DoCrc64(v.Page(rootAfter), kRefs1BlockSize));
    LcnWithChecksum1 row{};
    // Reads the row through the object table, so the record held by the open table and the stored
    // row are compared as two separate copies.
    ASSERT_EQ(v.volume->GetObjectTable()->GetObjectRecordOfIdentifier(v.Ctx(), kTable, &row),
              api::kOk);
    EXPECT_EQ(row.Lcn, rootAfter);
    EXPECT_EQ(std::memcmp(row.Checksum, record->Checksum, 8), 0);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(UpdateTree, RowsSurviveARestartAndTheWalkerAgrees) {
    SkipWithoutWalker();
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    std::map<uint64_t, uint8_t> model;
    for (int round = 0; round < 3; ++round) {
        // The step grows with the round: all keys from 1 to 60, then 1, 3, 5 and so on, then 1, 4,
        // 7 and so on. Key 2 ends with fill 0x30, key 3 with 0x31 and key 7 with 0x32, so the
        // final rows mix all three rounds.
        for (uint64_t key = 1; key <= 60; key += 1 + round) {
            ASSERT_EQ(v.Put(key, uint8_t(0x30 + round)), api::kOk);
            model[key] = uint8_t(0x30 + round);
        }
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
        std::string output;
        EXPECT_TRUE(Walk(v, &output)) << output;
        // Everything went out: the table holds no slot of its bound set.
        EXPECT_FALSE(v.table->HasDirtyTableEntry());
        // Only the reference held by v.table is left; the one that went with the dirty-table slot
        // has been dropped.
        EXPECT_EQ(v.table->RefCount(), 1);
    }
    v.Restart();
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    for (const auto& [key, fill] : model) {
        CmsRowWithBuffer out(v.services.mm);
        uint64_t k = key;
        CmsRow search(&k, sizeof(k), nullptr, 0);
        ASSERT_EQ(v.table->FindRow(v.Ctx(), &search, &out, 0), api::kOk) << key;
        ASSERT_EQ(out.Row.ValueLength, kValueBytes);
        EXPECT_EQ(out.Row.Value[1], fill);
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    std::string dump;
    ASSERT_TRUE(Walk(v, &dump, "--dump " + std::to_string(kTable))) << dump;
    // The map runs in ascending key order, so the text comparison checks the order of the rows on
    // disk too, and a missing or extra row fails it.
    std::string expected;
    for (const auto& [key, fill] : model) {
        std::vector<uint8_t> value(kValueBytes, fill);
        value[0] = uint8_t(key);
        expected += std::to_string(key) + "\t" + refs1_test::Hex(value) + "\n";
    }
    EXPECT_EQ(dump, expected);
}

// Rounds of random puts and deletes, each committed and checkpointed, split
// and merge leaves under an index root and let freed places be handed out
// again: after
// every round the walker finds the image clean, and after a restart the
// table holds the model's rows.
TEST(UpdateTree, RoundsOfChangesKeepTheTreeWhole) {
    SkipWithoutWalker();
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    std::map<uint64_t, uint8_t> model;
    uint64_t seed = 3;
    // A multiplicative generator that wraps at 64 bits and returns the upper 31. The seed is
    // fixed, so a failure repeats with the same keys.
    auto next = [&seed]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 33;
    };
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 400; ++i) {
            uint64_t key = next() % 3000;
            // The fill depends on the round, so a stale value from an earlier round is noticed. It
            // wraps at 256: key 2999 in round 3 gives 3002, stored as 0xBA.
            uint8_t fill = uint8_t(key + round);
            ASSERT_EQ(v.Put(key, fill), api::kOk) << round << " " << key << v.services.Lines();
            model[key] = fill;
        }
        for (int i = 0; i < 80; ++i) {
            uint64_t key = next() % 3000;
            CmsRow row(&key, sizeof(key), nullptr, 0);
            Result status = v.table->DeleteRow(v.Ctx(), &row, 0);
            // Random keys often miss, since after the first 400 puts at most 400 of the 3000 keys
            // exist. A miss must report not found and change nothing, and the erase below then
            // does nothing to the model either.
            ASSERT_EQ(status, model.count(key) != 0 ? api::kOk : api::kNtNotFound) << key;
            model.erase(key);
        }
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
        std::string output;
        EXPECT_TRUE(Walk(v, &output)) << round << ": " << output;
    }
    EXPECT_GE(v.table->Height(), 1u);
    v.Restart();
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    std::string dump;
    ASSERT_TRUE(Walk(v, &dump, "--dump " + std::to_string(kTable))) << dump;
    std::string expected;
    for (const auto& [key, fill] : model) {
        std::vector<uint8_t> value(kValueBytes, fill);
        value[0] = uint8_t(key);
        expected += std::to_string(key) + "\t" + refs1_test::Hex(value) + "\n";
    }
    EXPECT_EQ(dump, expected);
    for (const auto& [key, fill] : model) {
        uint64_t k = key;
        CmsRow search(&k, sizeof(k), nullptr, 0);
        CmsRowWithBuffer out(v.services.mm);
        ASSERT_EQ(v.table->FindRow(v.Ctx(), &search, &out, 0), api::kOk) << key;
        ASSERT_EQ(out.Row.Value[1], fill);
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(UpdateTree, FailedPageWriteFailsTheUpdateAndWritesNoRecord) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    for (uint64_t key = 1; key <= 30; ++key) {
        ASSERT_EQ(v.Put(key, 0x41), api::kOk);
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
    // Overwriting all the rows makes their leaves dirty again, with values that can be told from
    // those of the last good checkpoint.
    for (uint64_t key = 1; key <= 30; ++key) {
        ASSERT_EQ(v.Put(key, 0x42), api::kOk);
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);

    // Every write from now on fails.
    v.device.allowed = v.device.writes;
    const uint64_t records = v.volume->CheckpointRecordsWritten();
    // Starts as true so that the check below proves the failed update cleared it.
    bool wrote = true;
    Result status = v.table->UpdateBoundTrees(v.Ctx(), nullptr, kRefs1UpdateFull, &wrote);
    EXPECT_NE(status, api::kOk);
    EXPECT_FALSE(wrote);
    // The pages are still dirty, so Checkpoint fails in its own tree update and returns before the
    // volume's checkpoint. The unchanged record count confirms this.
    EXPECT_NE(v.Checkpoint(), api::kOk);
    EXPECT_EQ(v.volume->CheckpointRecordsWritten(), records);

    // The device comes back: the pages kept dirty are written now.
    v.device.allowed = INT64_MAX;
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
    v.Restart();
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    for (uint64_t key = 1; key <= 30; ++key) {
        CmsRowWithBuffer out(v.services.mm);
        CmsRow search(&key, sizeof(key), nullptr, 0);
        ASSERT_EQ(v.table->FindRow(v.Ctx(), &search, &out, 0), api::kOk) << key;
        // 0x42 shows that the second set of values was kept in memory through the failures; 0x41
        // would mean the restart fell back to the earlier checkpoint.
        EXPECT_EQ(out.Row.Value[1], 0x42);
    }
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(UpdateTree, TableQueuedTwiceTakesOneSlotAndOneReference) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    // Opening the table leaves it holding a dirty-table slot. The checkpoint clears that, so the
    // counts below start from a table with no slot.
    ASSERT_EQ(v.Checkpoint(), api::kOk);
    ASSERT_FALSE(v.table->HasDirtyTableEntry());
    const int32_t references = v.table->RefCount();
    ASSERT_EQ(v.table->EnqueueTreeUpdate(v.Ctx(), kRefs1EnqueueQueue), api::kOk);
    ASSERT_EQ(v.table->EnqueueTreeUpdate(v.Ctx(), kRefs1EnqueueQueue), api::kOk);
    EXPECT_TRUE(v.table->IsQueued());
    EXPECT_TRUE(v.table->HasDirtyTableEntry());
    // The second request finds the table already queued and must not take another reference, or
    // the single update below would leave one behind.
    EXPECT_EQ(v.table->RefCount(), references + 1);
    SmsBindable1* record = v.table->TopBindable();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->DirtyTableCount, 1u);

    // The table's allocator table hands its requests to the table.
    CmsAllocator* allocator = v.table->Allocator();
    // The table may have no allocator, or one without a table of its own, so this part runs only
    // when a separate allocator table exists.
    if (allocator != nullptr && allocator->AllocatorTable() != nullptr &&
        allocator->AllocatorTable() != v.table) {
        CmsBPlusTable1* allocatorTable = allocator->AllocatorTable();
        // The masked comparison wants the allocator-table flag set and the volume-allocator flag
        // clear. An allocator table of the volume does not belong to this table and is left out.
        if ((allocatorTable->TableFlags() & (kRefs1BtAllocatorTable | kRefs1BtVolumeAllocator)) ==
                kRefs1BtAllocatorTable &&
            allocatorTable->BaseTable() == v.table) {
            const int32_t allocatorReferences = allocatorTable->RefCount();
            // The request succeeds, yet the allocator table gains neither a slot nor a reference,
            // since its base table is already queued for both.
            ASSERT_EQ(allocatorTable->EnqueueTreeUpdate(v.Ctx(), kRefs1EnqueueQueue), api::kOk);
            EXPECT_FALSE(allocatorTable->HasDirtyTableEntry());
            EXPECT_EQ(allocatorTable->RefCount(), allocatorReferences);
        }
    }

    ASSERT_EQ(v.table->UpdateBoundTrees(v.Ctx(), nullptr, kRefs1UpdateFull, nullptr), api::kOk);
    EXPECT_FALSE(v.table->IsQueued());
    EXPECT_FALSE(v.table->HasDirtyTableEntry());
    EXPECT_EQ(v.table->RefCount(), references);
    // The update gives back the slot along with its reference, and a record without slots holds no
    // chunk.
    EXPECT_EQ(record->DirtyTableCount, 0u);
    EXPECT_EQ(record->FirstChunk, nullptr);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(UpdateTree, DeletedTableLosesItsObjectRow) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable());
    ASSERT_EQ(v.Put(1, 0x55), api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
    CmsObjectTable1* objects = v.volume->GetObjectTable();
    uint64_t lcn = 0;
    // Shows that the row exists before the delete, so that the not found below is the effect of
    // the delete.
    ASSERT_EQ(objects->GetLcnOfIdentifier(v.Ctx(), {0, kTable}, &lcn), api::kOk);
    ASSERT_EQ(v.table->DeleteTable(v.Ctx()), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    const int64_t writes = v.device.writes;
    // The deleted table is still in v.table, so this runs its tree update first, and that has to
    // succeed for a table without an object row.
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
    EXPECT_EQ(objects->GetLcnOfIdentifier(v.Ctx(), {0, kTable}, &lcn), api::kNtNotFound);
    // The table object is still referenced through v.table until Close, so its flags can be read
    // after the delete.
    EXPECT_NE(v.table->TableFlags() & kRefs1BtObjectRowRemoved, 0u);
    EXPECT_FALSE(v.table->HasDirtyTableEntry());
    EXPECT_FALSE(v.table->IsQueued());
    // Nothing of the deleted table went out: the writes were the object
    // table's, the allocators' and the record's.
    EXPECT_GT(v.device.writes, writes);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(UpdateTree, SchemaRowsAndLastObjectIdSurviveARestart) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsSchemaTable1* schemas = v.volume->GetSchemaTable();
    ASSERT_EQ(schemas->Flags(), 0u);
    // Registrations after the start are written at once; twice is fine.
    ASSERT_EQ(schemas->InitializeRefsSchemas(v.Ctx()), api::kOk);
    ASSERT_EQ(schemas->InitializeRefsSchemas(v.Ctx()), api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    // Counted after the second registration, so the one schema that OpenTable adds is the whole
    // difference expected after the restart.
    const uint32_t registered = schemas->Count();
    EXPECT_NE(schemas->Find(kRefs1SchemaVolumeInfo), nullptr);
    ASSERT_NO_FATAL_FAILURE(v.OpenTable(0x612));
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    ASSERT_EQ(v.Checkpoint(), api::kOk) << v.services.Lines();
    v.Restart();
    schemas = v.volume->GetSchemaTable();
    EXPECT_EQ(schemas->Count(), registered + 1);
    const SmsPropertyDef1* info = schemas->FindDefinition(kRefs1SchemaVolumeInfo);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->AllocatorParameter, 0x200u);
    const SmsPropertyDef1* def = schemas->FindDefinition(kSchema);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->SchemaId, kSchema);
    // These are the 0x3668 and 0xC0 that OpenTable passed when registering the schema, now read
    // back from the image.
    EXPECT_EQ(def->RootSize, 0x3668u);
    EXPECT_EQ(def->RootDataSize, 0xC0u);
    // The highest identifier has to be recovered from the image. It is 0x612 because this test
    // opens that object and not the default kTable.
    SmsBigIdentifier1 last = v.volume->GetObjectTable()->LastObjectId();
    EXPECT_EQ(last.High, 0u);
    EXPECT_EQ(last.Low, 0x612u);
}

TEST(UpdateTree, ObjectTableReservationsAndTheirAdjustment) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsObjectTable1* objects = v.volume->GetObjectTable();
    CmsAllocator* medium = v.volume->GetMediumAllocator();
    ASSERT_NE(medium, nullptr);
    CmsBPlusTable1* table = objects->Table();
    uint32_t allocatorHeight =
        table->Allocator() != nullptr && table->Allocator()->AllocatorTable() != nullptr
            ? table->Allocator()->AllocatorTable()->Height()
            : 0;
    // The expected amounts are worked out from the present tree heights, so the test does not
    // depend on how tall the trees happen to be.
    const uint64_t unit =
        Refs1ObjectTableUpdateUnit(table->Height(), allocatorHeight, medium->GranularityShift());
    ASSERT_GT(unit, 0u);

    // These counters are the volume's live accounting. They are saved here and put back at the
    // end, because the volume is still shut down through them.
    const uint64_t secondBefore = v.volume->SecondReservedCount();
    const int32_t pendingBefore = objects->PendingUpdates();
    v.volume->SecondReservedCount() = 0;
    objects->SetPendingUpdates(0);
    const uint64_t reserved = v.volume->ReservedCount();
    ASSERT_EQ(objects->ReserveForObjectTableUpdate(v.Ctx()), api::kOk);
    EXPECT_EQ(v.volume->SecondReservedCount(), unit);
    ASSERT_EQ(objects->ReserveForObjectTableUpdate(v.Ctx()), api::kOk);
    // The charge grows with the number of pending updates: one unit for the first and two for the
    // second, three in total.
    EXPECT_EQ(v.volume->SecondReservedCount(), 3 * unit);
    EXPECT_EQ(objects->PendingUpdates(), 2);
    EXPECT_EQ(v.volume->ReservedCount(), reserved);

    SmsCheckpointContext1 context{};
    // Two pending updates need two units and three are held, so the surplus unit moves to the
    // context's deallocated count.
    objects->AdjustReservationForObjectTableUpdate(v.volume, &context);
    EXPECT_EQ(v.volume->SecondReservedCount(), 2 * unit);
    EXPECT_EQ(context.DeallocatedCount, unit);
    // Short of what the pending updates need: taken back from the context.
    objects->SetPendingUpdates(3);
    objects->AdjustReservationForObjectTableUpdate(v.volume, &context);
    EXPECT_EQ(v.volume->SecondReservedCount(), 3 * unit);
    EXPECT_EQ(context.DeallocatedCount, 0u);

    // A reservation the volume cannot grant leaves the count alone.
    v.volume->SecondReservedCount() = 0;
    objects->SetPendingUpdates(0);
    const uint64_t heldReserved = v.volume->ReservedCount();
    // With the reserved count equal to the free count nothing is left to grant, so the request has
    // to fail.
    v.volume->ReservedCount() = v.volume->FreeCount();
    const uint32_t flags = v.Ctx()->Flags;
    v.Ctx()->Flags |= 0x40;  // may not wait for a checkpoint
    EXPECT_NE(objects->ReserveForObjectTableUpdate(v.Ctx()), api::kOk);
    v.Ctx()->Flags = flags;
    EXPECT_EQ(objects->PendingUpdates(), 0);
    EXPECT_EQ(v.volume->SecondReservedCount(), 0u);
    v.volume->ReservedCount() = heldReserved;
    v.volume->SecondReservedCount() = secondBefore;
    objects->SetPendingUpdates(pendingBefore);
}

TEST(UpdateTree, ParentChildLinksMove) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsObjectTable1* objects = v.volume->GetObjectTable();
    const SmsBigIdentifier1 p1{0, 0x701}, p2{0, 0x702}, child{0x701, 5};
    ASSERT_EQ(objects->AddParentChildLink(v.Ctx(), p1, child), api::kOk);
    ASSERT_EQ(objects->UpdateParentChildLink(v.Ctx(), p1, child, p2), api::kOk);
    // The key of a link row is the parent and the child together, so a move shows up as one key
    // gone and another present. A failed lookup of any kind counts as absent.
    auto present = [&](const SmsBigIdentifier1& parent) {
        SmsParentChildRow1 key{parent, child};
        CmsRow search(&key, sizeof(key), nullptr, 0);
        CmsRowWithBuffer out(v.services.mm);
        return objects->ParentChildTable()->FindRow(v.Ctx(), &search, &out, 0) == api::kOk;
    };
    EXPECT_TRUE(present(p2));
    EXPECT_FALSE(present(p1));
    // The old link is gone now: moving it again fails and adds nothing.
    const SmsBigIdentifier1 p3{0, 0x703};
    // A move depends on finding the old link. If the new one were added regardless, p3 would gain
    // a child that no parent had given up.
    EXPECT_NE(objects->UpdateParentChildLink(v.Ctx(), p1, child, p3), api::kOk);
    EXPECT_FALSE(present(p3));
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
}

TEST(UpdateTree, ObjectRecordsAreCopiedByTheirBlobAndCheckedAgainstTheRow) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsObjectTable1* objects = v.volume->GetObjectTable();
    LcnWithChecksum1 record{};
    // 0x1234 is 4660, past the image's 4096 blocks. It serves as a plain number here, as the test
    // only stores and reads back the record.
    record.Lcn = 0x1234;
    record.Blob.ChecksumType = 2;
    record.Blob.ChecksumOffset = 8;
    record.Blob.ChecksumLength = 8;
    std::memset(record.Checksum, 0xAB, 8);
    ASSERT_EQ(objects->AddIdentifierAtLcn(v.Ctx(), {0, 0x720}, record), api::kOk);
    LcnWithChecksum1 out{};
    ASSERT_EQ(objects->GetObjectRecordOfIdentifier(v.Ctx(), 0x720, &out), api::kOk);
    // Both structures start zeroed, so bytes that the copy does not touch compare equal as well.
    EXPECT_EQ(std::memcmp(&out, &record, sizeof(record)), 0);
    uint64_t lcn = 0;
    ASSERT_EQ(objects->GetLcnOfIdentifier(v.Ctx(), {0, 0x720}, &lcn), api::kOk);
    EXPECT_EQ(lcn, 0x1234u);

    // Rows whose blob claims more than the row or the reference holds.
    struct Case {
        const char* what;
        uint32_t valueLength;
        uint32_t checksumLength;
    };
    // A row starts with 16 bytes of place and blob head, and the checksum length sits at byte 12.
    // A 16-byte row has no room for the 8 bytes it claims. In a 40-byte row the claimed 24 fit,
    // since 16 + 24 is 40, but a reference has no room for them. A 12-byte row ends before the
    // length field.
    const Case cases[] = {
        {"blob longer than the row", 16, 8},
        {"blob longer than a reference", 40, 24},
        {"row shorter than a reference head", 12, 0},
    };
    uint64_t object = 0x730;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(8) uint8_t value[40] = {};
        std::memcpy(value + 12, &c.checksumLength, 4);
        // A fresh identifier for each case, 0x731 to 0x733, keeps the inserts from colliding.
        SmsBigIdentifier1 key{0, ++object};
        CmsRow row(&key, sizeof(key), value, c.valueLength);
        ASSERT_EQ(objects->Table()->InsertRow(v.Ctx(), &row, 98, 0), api::kOk);
        EXPECT_EQ(objects->GetObjectRecordOfIdentifier(v.Ctx(), object, &out), api::kNtFileCorrupt);
    }
    // An absent row must be told apart from a damaged one, so the status differs from the one
    // above.
    EXPECT_EQ(objects->GetObjectRecordOfIdentifier(v.Ctx(), 0x7FF, &out), api::kNtNotFound);
    // Nothing in this test was committed, so the abort drops the made-up rows, which name no real
    // pages, before Close shuts the volume down.
    ASSERT_EQ(v.Ctx()->Abort(), api::kOk);
}

}  // namespace
}  // namespace VOZD
