// Durable tables made and dropped in transactions, and the volume
// information table read at mount: versions, reserves, label, flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_kit.h"
#include "vozd/src/upcase.h"

namespace {

using namespace VOZD;

// 4096 pages of 16 KiB give a 64 MiB image; the size_t operand keeps the product in size_t.
constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;
// Passed to Start just once per Volume, by the first Open in the constructor. Later opens pass
// null, and the volume then keeps what the device already holds.
const uint8_t kGuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A volume on a memory device that outlives its engine object, so a test can shut down and mount
// again over the same bytes. The member order matters: services and device are declared before the
// volume pointer, and the destructor closes the volume while both are still alive.
struct Volume {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{kBytes, 512};
    CFileSystemRefs1* volume = nullptr;

    // Creates the volume with a GUID, shuts it down and mounts it again without one, so a test
    // body starts on a volume read back from the device instead of one just laid out.
    Volume() {
        Open(kGuid);
        Close();
        Open(nullptr);
    }
    ~Volume() { Close(); }
    // Must return void, because a failing ASSERT_ leaves the function it stands in by a plain
    // return. It does not stop the caller, which is why the tests check volume for null before
    // using it.
    void Open(const uint8_t* guid) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), guid, 64, 8), api::kOk) << services.Lines();
        ASSERT_EQ(volume->GetSchemaTable()->InitializeRefsSchemas(Ctx()), api::kOk);
        // Ends the transaction the schema setup ran in, so a test begins with nothing of it
        // pending and a later Abort undoes the test's own work alone.
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    void Close() {
        if (volume != nullptr) {
            // EXPECT_ and not ASSERT_, so that Destroy still runs when the shutdown reports an
            // error.
            EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk);
            volume->Destroy();
            // Lets Close run twice: after Restart or a failed Create the destructor may find null
            // here and has nothing to do.
            volume = nullptr;
        }
    }
    // Everything obtained from the old engine object dies here, so tables must be released first
    // and the context fetched anew through Ctx(). What a test finds afterwards can have come only
    // from the device.
    void Restart() {
        Close();
        Open(nullptr);
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
    // Writes a table's tree so that its object-table row exists.
    void Persist(CmsBPlusTable1* table) {
        // The first commit settles the rows the caller has pending; the one after UpdateBoundTrees
        // settles what writing the tree changed in turn.
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        ASSERT_EQ(table->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
};

// The up-case stream a mount reads from row 0x530, as the formatter makes it.
void AddUpcaseStream(CFileSystemRefs1* volume, CmsBPlusTable1* table) {
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    uint64_t number = kRefs1UpcaseRow;
    // The key points at the local number instead of holding it, so number has to live until
    // MsCreateStream returns.
    const CmsKey key{8, reinterpret_cast<const uint8_t*>(&number)};
    CmsStream1* stream = nullptr;
    ASSERT_EQ(
        table->MsCreateStream(&stream, ctx, &key, kRefs1VolumeInfoObject, kRefs1StreamCreateNew, 2),
        api::kOk);
    ASSERT_EQ(stream->InitializeEmptyStream(ctx), api::kOk);
    // Eight blocks of 16 KiB are 131072 bytes, exactly the 65536 two-byte entries written below. A
    // larger table would need a longer range here.
    ASSERT_EQ(stream->AddAllocation(ctx, VRANGE{0, 8}), api::kOk);
    std::vector<uint16_t> upcase(65536);
    CreateUpCaseVista(upcase.data());
    ASSERT_EQ(stream->ReadWriteRaw(ctx, 0, upcase.data(), upcase.size() * 2, true), api::kOk);
    ASSERT_EQ(ctx->Commit(false), api::kOk);
    stream->Release();
}

// The abort rolls the creation back, and the volume going down lets go of
// the new table's own dirty-table slot, so nothing outlives it.
TEST(Refs1DurableTable, AbortedCreationLeavesNothing) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    // Taken before the creation, as the count that the abort and the checkpoints must bring back.
    const uint64_t free = v.volume->FreeCount();
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), 0x700, kRefs1SchemaVolumeInfo,
                                                 false, false),
              api::kOk);
    ASSERT_NE(table, nullptr);
    // Creation takes blocks at once, inside the open transaction. Without this check the final
    // comparison would also pass if nothing had ever been allocated.
    EXPECT_LT(v.volume->FreeCount(), free);
    EXPECT_EQ(v.Ctx()->Abort(), api::kOk);
    // The abort does not drop the test's own reference; it still has to be released.
    table->Release();
    // Freed blocks come back once the checkpoints that release them are down.
    ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    EXPECT_EQ(v.volume->FreeCount(), free);
    CmsBPlusTable1* again = nullptr;
    // With the fifth argument true the call opens an existing table and makes none, so a leftover
    // of object 0x700 would show up as success.
    EXPECT_EQ(v.volume->CreateDurableTableObject(&again, v.Ctx(), 0x700, kRefs1SchemaVolumeInfo,
                                                 true, false),
              api::kNtNotFound);
    // The pointer went in as null, so this shows that a failed open hands nothing out.
    EXPECT_EQ(again, nullptr);
}

TEST(Refs1DurableTable, CommittedTableOpensAfterARestart) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), 0x701, kRefs1SchemaVolumeInfo,
                                                 false, false),
              api::kOk);
    uint64_t key = 7;
    const char value[] = "kept";
    // The row refers to key and value by address. sizeof counts the terminating zero, so "kept" is
    // stored as 5 bytes.
    const CmsRow row(&key, 8, value, sizeof(value));
    ASSERT_EQ(table->InsertRow(v.Ctx(), &row, 90, 0), api::kOk);
    v.Persist(table);
    table->Release();
    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    ASSERT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), 0x701, kRefs1SchemaVolumeInfo,
                                                 true, false),
              api::kOk);
    CmsRowWithBuffer found(v.services.mm);
    // The row that was inserted serves as the search key too; the result goes to found, which has
    // a buffer of its own.
    ASSERT_EQ(table->FindRow(v.Ctx(), &row, &found, 0), api::kOk);
    // Fatal on purpose: memcmp below reads sizeof(value) bytes and must not run on a shorter
    // value.
    ASSERT_EQ(found.Row.ValueLength, sizeof(value));
    EXPECT_EQ(std::memcmp(found.Row.Value, value, sizeof(value)), 0);
    // No row has changed since the table was opened, so this takes an unmodified table through the
    // same write path.
    v.Persist(table);
    table->Release();
    // An unknown schema is refused before anything is allocated.
    const uint64_t free = v.volume->FreeCount();
    EXPECT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), 0x702, 0x7777, false, false),
              api::kNtInvalidParameter);
    EXPECT_EQ(v.volume->FreeCount(), free);
}

// A table let go before its tree was written is written by the shutdown,
// and neither it nor a table only opened outlives the volume (the
// services' memory check).
TEST(Refs1DurableTable, TableLetGoUnwrittenIsWrittenAtShutdown) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsBPlusTable1* table = nullptr;
    ASSERT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), 0x705, kRefs1SchemaVolumeInfo,
                                                 false, false),
              api::kOk);
    uint64_t key = 3;
    const char value[] = "late";
    const CmsRow row(&key, 8, value, sizeof(value));
    ASSERT_EQ(table->InsertRow(v.Ctx(), &row, 90, 0), api::kOk);
    // A plain commit and not Persist: UpdateBoundTrees is never called here, so the row reaches
    // the device only if the shutdown inside Restart writes the tree.
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    table->Release();
    v.Restart();
    ASSERT_NE(v.volume, nullptr);
    ASSERT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), 0x705, kRefs1SchemaVolumeInfo,
                                                 true, false),
              api::kOk);
    CmsRowWithBuffer found(v.services.mm);
    ASSERT_EQ(table->FindRow(v.Ctx(), &row, &found, 0), api::kOk);
    ASSERT_EQ(found.Row.ValueLength, sizeof(value));
    EXPECT_EQ(std::memcmp(found.Row.Value, value, sizeof(value)), 0);
    // Closes the transaction of the lookup; the table was only read, so its tree is not written by
    // hand.
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    table->Release();
}

// A child table lives in a row of its parent: made, used, found again.
TEST(Refs1DurableTable, ChildTableInAParentRow) {
    Volume v;
    ASSERT_NE(v.volume, nullptr);
    CmsBPlusTable1* parent = nullptr;
    ASSERT_EQ(v.volume->CreateDurableTableObject(&parent, v.Ctx(), 0x740, kRefs1SchemaVolumeInfo,
                                                 false, false),
              api::kOk);
    uint64_t parentKey = 0x99;
    const CmsKey key{8, reinterpret_cast<const uint8_t*>(&parentKey)};
    CmsBPlusTable1* child = nullptr;
    // The child is made in the same transaction as its parent, before the parent has been
    // committed or written.
    ASSERT_EQ(v.volume->CreateDurableChildTable(&child, v.Ctx(), parent, &key, false, false),
              api::kOk)
        << v.services.Lines();
    ASSERT_NE(child, nullptr);
    // IsEmpty answers with a status, and kOk means that the table is empty.
    EXPECT_EQ(child->IsEmpty(v.Ctx()), api::kOk);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    child->Release();
    // The child is let go first, then the parent's tree, which holds the child's row, is written.
    v.Persist(parent);
    parent->Release();
}

// One volume information record and what reading it must give. recordLength is the number of bytes
// stored, so it may differ from what the reader accepts; wantedSpare may exceed the space there
// is.
struct InfoCase {
    const char* name;
    uint8_t major;
    uint32_t recordLength;
    std::u16string label;
    uint64_t wantedSpare;
    Result status;
};

TEST(Refs1VolumeInfo, ReadAtMount) {
    const InfoCase cases[] = {
        {"version 1.1 with a label", 1, 464, u"Data", 16, api::kOk},
        {"an empty label leaves none", 1, 464, u"", 16, api::kOk},
        {"more spare wanted than is free", 1, 464, u"x", uint64_t{1} << 40, api::kOk},
        {"major version 2", 2, 464, u"x", 16, api::kNtWrongVolume},
        {"record too short", 1, 400, u"x", 16, api::kNtWrongVolume},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh volume for each case, so that no record, label or reserve carries over.
        Volume v;
        ASSERT_NE(v.volume, nullptr);
        CmsBPlusTable1* table = nullptr;
        ASSERT_EQ(v.volume->CreateDurableTableObject(&table, v.Ctx(), kRefs1VolumeInfoObject,
                                                     kRefs1VolumeInfoSchema, false, false),
                  api::kOk);
        RefsVolumeInfo1 info{};
        info.MajorVersion = c.major;
        info.MinorVersion = 1;
        info.Flags = kRefs1InfoClearOnMount;
        info.SpareCapacity = c.wantedSpare;
        info.FirstReserve = 4;
        uint64_t key = kRefs1VolumeInfoRow;
        // Stores the first recordLength bytes of info. A length above sizeof(info) would read past
        // the structure.
        const CmsRow infoRow(&key, 8, &info, c.recordLength);
        ASSERT_EQ(table->InsertRow(v.Ctx(), &infoRow, 90, 0), api::kOk);
        uint64_t labelKey = kRefs1LabelRow;
        // The label is stored as UTF-16 without a terminator: "Data" gives 4 units and 8 bytes.
        // The empty label still gets its row, with a value of length zero.
        const CmsRow labelRow(&labelKey, 8, c.label.data(), uint32_t(c.label.size() * 2));
        ASSERT_EQ(table->InsertRow(v.Ctx(), &labelRow, 90, 0), api::kOk);
        AddUpcaseStream(v.volume, table);
        v.Persist(table);
        table->Release();
        v.Restart();
        ASSERT_NE(v.volume, nullptr);
        uint32_t flags = 0;
        // Open does not read this table, so the test calls for it itself, and a refused record
        // shows up as this status instead of a failed Open.
        ASSERT_EQ(v.volume->InitializeVolumeInfoTable(v.Ctx(), &flags), c.status);
        if (c.status != api::kOk) {
            continue;
        }
        EXPECT_EQ(flags, kRefs1InfoClearOnMount);
        // Names fold through the volume's own table from now on.
        ASSERT_NE(v.volume->GetUpcase(), nullptr);
        EXPECT_EQ(v.Ctx()->Upcase, v.volume->GetUpcase());
        EXPECT_EQ(v.volume->GetUpcase()[0x00E9], 0x00C9);  // é
        EXPECT_EQ(v.volume->GetUpcase()[0x0436], 0x0416);  // ж
        EXPECT_EQ(v.volume->GetMajorVersion(), 1u);
        EXPECT_EQ(v.volume->GetMinorVersion(), 1u);
        const uint64_t free = v.volume->FreeCount();
        EXPECT_EQ(v.volume->SpareCapacity().Wanted, c.wantedSpare);
        // FreeCount still includes pages held in reserve. With 16 wanted, 16 are held; with 1<<40
        // wanted, the whole free count is held and the mount still succeeds.
        EXPECT_EQ(v.volume->SpareCapacity().Held, std::min(free, c.wantedSpare));
        EXPECT_EQ(v.volume->FirstReserve().Held, 4u);
        uint32_t units = 0;
        const uint16_t* label = v.volume->GetLabel(&units);
        if (c.label.empty()) {
            EXPECT_EQ(label, nullptr);
        } else {
            ASSERT_NE(label, nullptr);
            // Built from pointer and unit count, since the stored label has no terminator to stop
            // at.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(label), units), c.label);
        }
        if (c.wantedSpare > free) {
            continue;  // the spare reserve holds every free page
        }
        // The flags word changes through the record and stays changed.
        ASSERT_EQ(v.volume->RefsSetClearVolumeFlag(v.Ctx(), kRefs1InfoClearOnMount, false, true),
                  api::kOk);
        ASSERT_EQ(v.volume->RefsSetClearVolumeFlag(v.Ctx(), kRefs1InfoNew, true, true), api::kOk);
        RefsVolumeInfo1 back{};
        ASSERT_EQ(v.volume->GetRefsInfo(v.Ctx(), &back), api::kOk);
        // The record began with kRefs1InfoClearOnMount alone. The first call clears it, the second
        // sets kRefs1InfoNew, so exactly that one flag is left.
        EXPECT_EQ(back.Flags, kRefs1InfoNew);
        // Changing the flags must leave the rest of the record as it was.
        EXPECT_EQ(back.SpareCapacity, c.wantedSpare);
    }
}

}  // namespace
