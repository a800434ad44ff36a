// The failover pair over two B+ tables written page by page on the kit's
// volume (4 KiB and 64 KiB clusters): which copy answers, a copy with a
// corrupt page marked failed and the work going on with the other, both
// corrupt, bounded retries when the volume allows no marking, and the
// opening of both copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/bread_bucket_builder.h"

namespace VOZD {
namespace {

using namespace bread_test;
using refs3_test::BPlusKit;
using refs3_test::TableOptions;

// Each copy's rows carry its own mark, so the answer shows the copy.
Bytes ValueOf(char copy, uint64_t k) {
    std::string s = copy + std::to_string(k);
    return Bytes(s.begin(), s.end());
}

std::string Text(const CmsRow& row) {
    return std::string(reinterpret_cast<const char*>(row.Value), row.ValueLength);
}

struct CopyDamage {
    std::function<void(Bytes&)> leaf;  // applied to the leaf holding 30 and 40
    std::function<void(Bytes&)> root;  // applied to the root page's body
    bool rootChecksum = false;         // a root byte changed after its checksum was taken
    bool leafChecksum = false;         // the same for the leaf holding 30 and 40
};

class FailoverTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        Refs3InstallUndoHandlers();
        Refs3InstallBPlusUndoHandlers();
        kit = std::make_unique<BPlusKit>(GetParam());
        ASSERT_TRUE(kit->ok());
        schema = refs3_test::MakeSchema(options);
    }
    void TearDown() override {
        if (failover != nullptr) {
            failover->Release();
        }
        for (CmsBPlusTable*& t : tables) {
            if (t != nullptr) {
                t->Release();
            }
        }
        for (CmsCowRootComposite*& c : composites) {
            if (c != nullptr) {
                c->Release();
            }
        }
        kit.reset();
    }

    Bytes PageFor(const LcnTuple& tuple, const Bytes& body) {
        return Page(kit->PageSize(), tuple.Lcn, kit->vol.options.volumeSignature, body);
    }

    // A leaf page and its child reference.
    Bytes WriteLeaf(char copy, const std::vector<uint64_t>& keys,
                    const std::function<void(Bytes&)>& damage, bool badChecksum = false) {
        std::vector<Bytes> entries;
        std::vector<uint32_t> order;
        for (size_t i = 0; i < keys.size(); ++i) {
            entries.push_back(NormalEntry(Key64(keys[i]), ValueOf(copy, keys[i])));
            order.push_back(uint32_t(i));
        }
        Bytes bucket = Bucket(kit->PageSize() - 88, 0, 0, entries, order);
        if (damage) {
            damage(bucket);
        }
        LcnTuple tuple;
        EXPECT_EQ(kit->AllocateTuple(&tuple), api::kOk);
        Bytes reference = kit->WritePage(tuple, PageFor(tuple, ChildBody(bucket)));
        if (badChecksum) {
            const uint8_t flipped = 0x5A;
            kit->vol.WriteBytes(tuple.Lcn[0] * kit->vol.options.clusterSize + 300, &flipped, 1);
        }
        return reference;
    }

    // Root inner bucket over leaves {10, 20} and {30, 40}: one copy's tree.
    Bytes WriteCopy(char copy, const CopyDamage& damage, uint16_t rootFlags = kRefs3RootLast) {
        const Bytes left = WriteLeaf(copy, {10, 20}, nullptr);
        const Bytes right = WriteLeaf(copy, {30, 40}, damage.leaf, damage.leafChecksum);
        std::vector<Bytes> entries = {NormalEntry(Key64(20), left),
                                      NormalEntry(Bytes{}, right, kRefs3EntryEnd)};
        const uint32_t bucketLength = kit->PageSize() - 80 - 40 - options.rootDataSize;
        Bytes bucket = Bucket(bucketLength, 1, kRefs3BucketInner, entries, {0, 1});
        Bytes body = RootBody(options.rootId, rootFlags, options.schemaId, options.schemaId, 2, 0,
                              options.rootDataSize, bucket);
        for (uint32_t i = 0; i < options.rootDataSize; ++i) {
            body[40 + i] = uint8_t(copy);
        }
        if (damage.root) {
            damage.root(body);
        }
        LcnTuple tuple;
        EXPECT_EQ(kit->AllocateTuple(&tuple), api::kOk);
        Bytes reference = kit->WritePage(tuple, PageFor(tuple, body));
        if (damage.rootChecksum) {
            const uint8_t flipped = 0x5A;
            kit->vol.WriteBytes(tuple.Lcn[0] * kit->vol.options.clusterSize + 200, &flipped, 1);
        }
        return reference;
    }

    // The copy's table over its root, not yet opened.
    Result MakeTable(int i, const Bytes& rootReference) {
        const auto* reference = reinterpret_cast<const LcnWithChecksum*>(rootReference.data());
        Result st = CmsCowRootComposite::Create(kit->vol.fs, reference, reference->Tuple,
                                                kit->ClustersPerPage(), &composites[i]);
        if (st != api::kOk) {
            return st;
        }
        tables[i] = new (kit->mm())
            CmsBPlusTable(nullptr, composites[i], schema.Get(), false, 0, nullptr, nullptr);
        return tables[i] != nullptr ? api::kOk : api::kErrNoMemory;
    }

    // Both copies written, made and opened through the pair.
    void MakePair(const CopyDamage& first, const CopyDamage& second,
                  uint16_t secondRootFlags = kRefs3RootLast, Result init = api::kOk) {
        ASSERT_EQ(MakeTable(0, WriteCopy('A', first)), api::kOk);
        ASSERT_EQ(MakeTable(1, WriteCopy('B', second, secondRootFlags)), api::kOk);
        failover = new (kit->mm()) CmsFailoverBPlusTable(kit->mm(), kit->vol.fs);
        failover->SetCopies(tables[0], tables[1], SmsBigIdentifier{0x500, 0},
                            SmsBigIdentifier{0x501, 0});
        ASSERT_EQ(failover->InitializeTablesWithCaching(kit->ctx, true, 0), init);
    }

    Result Find(uint64_t k, std::string* value) {
        Bytes key = Key64(k);
        const CmsKey ck{8, key.data()};
        CmsRowWithBuffer out(kit->mm());
        const Result st = failover->FindInIndex(kit->ctx, &ck, &out, 0, nullptr);
        if (st == api::kOk) {
            *value = Text(out.Row);
        }
        return st;
    }

    std::vector<std::string> EnumerateAll() {
        std::vector<refs3_test::RowBytes> found;
        EXPECT_EQ(
            refs3_test::ScanRows(kit->ctx, failover, Key64(0), kRefs3EnumForward, &found, 100),
            api::kOk);
        std::vector<std::string> got;
        for (const refs3_test::RowBytes& r : found) {
            got.push_back(Text(r.AsRow()));
        }
        return got;
    }

    // A row straight into one copy, and a find in one copy.
    Result AddTo(CmsTable* t, char copy, uint64_t k) {
        Bytes key = Key64(k);
        const Bytes value = ValueOf(copy, k);
        const CmsRow row(key.data(), 8, value.data(), uint32_t(value.size()));
        return t->AddToIndex(kit->ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0);
    }
    Result FindIn(CmsTable* t, uint64_t k, std::string* value) {
        Bytes key = Key64(k);
        const CmsKey ck{8, key.data()};
        CmsRowWithBuffer out(kit->mm());
        const Result st = t->FindInIndex(kit->ctx, &ck, &out, 0, nullptr);
        if (st == api::kOk) {
            *value = Text(out.Row);
        }
        return st;
    }

    static void BadSlot(Bytes& b) { Put32(b, b.size() - 4, 0xFFF0); }

    // What the tests read and change.
public:
    TableOptions options;
    refs3_test::SchemaRecord schema;
    std::unique_ptr<BPlusKit> kit;
    CmsCowRootComposite* composites[2] = {};
    CmsBPlusTable* tables[2] = {};
    CmsFailoverBPlusTable* failover = nullptr;
};

TEST_P(FailoverTest, AHealthyPairReadsTheFirstCopy) {
    MakePair({}, {});
    std::string v;
    ASSERT_EQ(Find(30, &v), api::kOk);
    EXPECT_EQ(v, "A30");
    EXPECT_EQ(Find(35, &v), api::kNtNotFound);
    CmsRowWithBuffer last(kit->mm());
    ASSERT_EQ(failover->FindLastInIndex(kit->ctx, &last), api::kOk);
    EXPECT_EQ(Text(last.Row), "A40");
    EXPECT_EQ(EnumerateAll(), (std::vector<std::string>{"A10", "A20", "A30", "A40"}));
    EXPECT_EQ(failover->IsEmpty(kit->ctx), api::kNtNotEmpty);
    EXPECT_EQ(failover->GetComposite(), tables[0]->GetComposite());
    EXPECT_EQ(failover->CreateIndex(kit->ctx, nullptr, nullptr, true, 0, nullptr, false, nullptr),
              api::kErrNotSupported);
    EXPECT_EQ(failover->EnqueueTreeUpdate(kit->ctx), api::kOk);
    EXPECT_FALSE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    EXPECT_FALSE(CmsFailoverBPlusTable::IsCopyFailed(tables[1]));
    EXPECT_EQ(failover->TableFlags() & kRefs3TableFailed, 0u);
    EXPECT_EQ(kit->ctx->StacksLent(), 0u);
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
}

// The second copy is only read when the first cannot answer: its damage
// goes unseen by reads.
TEST_P(FailoverTest, DamageInTheSecondCopyIsNotReadByFinds) {
    kit->vol.fs->SetVolumeFlags(kRefs3VolumeMayFailCopies);
    MakePair({}, {&BadSlot, nullptr});
    std::string v;
    ASSERT_EQ(Find(30, &v), api::kOk);
    EXPECT_EQ(v, "A30");
    EXPECT_FALSE(CmsFailoverBPlusTable::IsCopyFailed(tables[1]));
}

TEST_P(FailoverTest, OneCorruptCopyGoesOnWithTheOther) {
    kit->vol.fs->SetVolumeFlags(kRefs3VolumeMayFailCopies);
    MakePair({&BadSlot, nullptr}, {});
    std::string v;
    // 10 lies in the sound leaf of both: the first copy answers.
    ASSERT_EQ(Find(10, &v), api::kOk);
    EXPECT_EQ(v, "A10");
    // 30 meets the first copy's damage: marked failed, the second answers.
    ASSERT_EQ(Find(30, &v), api::kOk);
    EXPECT_EQ(v, "B30");
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    EXPECT_FALSE(CmsFailoverBPlusTable::IsCopyFailed(tables[1]));
    EXPECT_EQ(failover->CurrentCopy(), tables[1]);
    // From now on the second copy answers alone.
    ASSERT_EQ(Find(10, &v), api::kOk);
    EXPECT_EQ(v, "B10");
    EXPECT_EQ(EnumerateAll(), (std::vector<std::string>{"B10", "B20", "B30", "B40"}));
    EXPECT_EQ(kit->ctx->StacksLent(), 0u);
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
}

// Bytes of a leaf damaged on the disk: its checksum fails when it is read,
// and the other copy answers.
TEST_P(FailoverTest, APageThatFailsItsChecksumFailsItsCopy) {
    kit->vol.fs->SetVolumeFlags(kRefs3VolumeMayFailCopies);
    CopyDamage damaged;
    damaged.leafChecksum = true;
    MakePair(damaged, {});
    std::string v;
    ASSERT_EQ(Find(40, &v), api::kOk);
    EXPECT_EQ(v, "B40");
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    ASSERT_EQ(Find(20, &v), api::kOk);
    EXPECT_EQ(v, "B20");
}

TEST_P(FailoverTest, BothCorruptFailOver) {
    kit->vol.fs->SetVolumeFlags(kRefs3VolumeMayFailCopies);
    MakePair({&BadSlot, nullptr}, {&BadSlot, nullptr});
    std::string v;
    EXPECT_EQ(Find(30, &v), api::kNtFailoverFailed);
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[1]));
    EXPECT_EQ(failover->CurrentCopy(), nullptr);
    // Every routed operation now answers so, even for rows both hold whole.
    EXPECT_EQ(Find(10, &v), api::kNtFailoverFailed);
    CmsRowWithBuffer last(kit->mm());
    EXPECT_EQ(failover->FindLastInIndex(kit->ctx, &last), api::kNtFailoverFailed);
    Bytes key = Key64(50);
    const Bytes value = ValueOf('C', 50);
    const CmsRow row(key.data(), 8, value.data(), uint32_t(value.size()));
    EXPECT_EQ(failover->AddToIndex(kit->ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0),
              api::kNtFailoverFailed);
    const CmsKey ck{8, key.data()};
    EXPECT_EQ(failover->DeleteFromIndex(kit->ctx, &ck, 0), api::kNtFailoverFailed);
    EXPECT_EQ(failover->UpdateInIndex(kit->ctx, &row), api::kNtFailoverFailed);
    EXPECT_EQ(kit->ctx->StacksLent(), 0u);
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
}

// A volume that allows no copy to be marked: the attempts end after a
// bound with the corruption, and no copy is marked.
TEST_P(FailoverTest, RetriesAreBoundedWithoutMarking) {
    MakePair({&BadSlot, nullptr}, {});
    std::string v;
    EXPECT_EQ(Find(30, &v), api::kNtCorruptTable);
    EXPECT_FALSE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    EXPECT_GT(failover->AttemptCounter(), 1u);
    EXPECT_LE(failover->AttemptCounter(), CmsFailoverBPlusTable::kMaxAttempts + 1);
    ASSERT_EQ(Find(10, &v), api::kOk);
    EXPECT_EQ(v, "A10");
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
}

// Opening: a copy whose root cannot be read is marked failed and the other
// is still opened; a root with the repair marker is reported on the pair.
TEST_P(FailoverTest, OpeningBothCopies) {
    const CopyDamage badSum{nullptr, nullptr, true};
    MakePair(badSum, {}, kRefs3RootLast | 0x8);
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    EXPECT_FALSE(CmsFailoverBPlusTable::IsCopyFailed(tables[1]));
    EXPECT_EQ(failover->TableFlags() & kRefs3TableFailed, kRefs3TableFailed);
    std::string v;
    ASSERT_EQ(Find(20, &v), api::kOk);
    EXPECT_EQ(v, "B20");
    EXPECT_EQ(failover->TriageQueryRepairMarker(kit->ctx, tables[1]), api::kOk);
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
}

// A failure other than corruption stops the opening with its status.
TEST_P(FailoverTest, OpeningStopsAtOtherFailures) {
    const CopyDamage otherSchema{nullptr, [](Bytes& b) { Put32(b, 0x0C, 0x1F5); }};
    MakePair(otherSchema, {}, kRefs3RootLast, api::kNtInvalidParameter);
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[0]));
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
}

// Changes go to both copies, each in a top-level action of its own.
TEST_P(FailoverTest, ChangesReachBothCopies) {
    MakePair({}, {});
    ASSERT_EQ(AddTo(failover, 'C', 50), api::kOk);
    Bytes key = Key64(10);
    const Bytes value = ValueOf('D', 10);
    const CmsRow update(key.data(), 8, value.data(), uint32_t(value.size()));
    ASSERT_EQ(failover->UpdateInIndex(kit->ctx, &update), api::kOk);
    Bytes gone = Key64(20);
    const CmsKey ck{8, gone.data()};
    ASSERT_EQ(failover->DeleteFromIndex(kit->ctx, &ck, 0), api::kOk);
    for (CmsBPlusTable* t : tables) {
        std::string v;
        ASSERT_EQ(FindIn(t, 50, &v), api::kOk);
        EXPECT_EQ(v, "C50");
        ASSERT_EQ(FindIn(t, 10, &v), api::kOk);
        EXPECT_EQ(v, "D10");
        EXPECT_EQ(FindIn(t, 20, &v), api::kNtNotFound);
    }
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
    EXPECT_EQ(kit->ctx->Commit(), api::kOk);
}

// The first copy's failure is the answer, and what the second copy did is
// taken back.
TEST_P(FailoverTest, TheFirstCopysFailureIsTheAnswer) {
    MakePair({}, {});
    ASSERT_EQ(AddTo(tables[0], 'A', 60), api::kOk);
    EXPECT_EQ(AddTo(failover, 'C', 60), kNtRowExists);
    std::string v;
    ASSERT_EQ(FindIn(tables[0], 60, &v), api::kOk);
    EXPECT_EQ(v, "A60");
    EXPECT_EQ(FindIn(tables[1], 60, &v), api::kNtNotFound);
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
    EXPECT_EQ(kit->ctx->Commit(), api::kOk);
}

// A delete whose second copy answers corrupt: that copy is marked failed
// and the delete runs again on the first alone, which it reaches whole.
TEST_P(FailoverTest, AChangeMeetingACorruptSecondCopy) {
    kit->vol.fs->SetVolumeFlags(kRefs3VolumeMayFailCopies);
    MakePair({}, {&BadSlot, nullptr});
    Bytes key = Key64(30);
    const CmsKey ck{8, key.data()};
    ASSERT_EQ(failover->DeleteFromIndex(kit->ctx, &ck, 0), api::kOk);
    EXPECT_TRUE(CmsFailoverBPlusTable::IsCopyFailed(tables[1]));
    std::string v;
    EXPECT_EQ(FindIn(tables[0], 30, &v), api::kNtNotFound);
    EXPECT_EQ(Find(30, &v), api::kNtNotFound);
    ASSERT_EQ(AddTo(failover, 'C', 35), api::kOk);
    ASSERT_EQ(FindIn(tables[0], 35, &v), api::kOk);
    EXPECT_EQ(v, "C35");
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
    EXPECT_EQ(kit->ctx->Commit(), api::kOk);
}

// A pinned row stays pinned by the caller's stack, with both copies and
// with one copy answering alone.
TEST_P(FailoverTest, PinsStayWithTheCaller) {
    MakePair({}, {});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            tables[0]->SetTableFlags(kRefs3TableFailed);
        }
        Bytes key = Key64(40);
        const CmsKey ck{8, key.data()};
        SmsLookupStack stack{};
        CmsRow row;
        ASSERT_EQ(failover->PinInIndex(kit->ctx, &ck, 0, &row, &stack, nullptr), api::kOk);
        EXPECT_NE(stack.Page, nullptr);
        EXPECT_EQ(Text(row), round == 0 ? "A40" : "B40");
        kit->ctx->CleanupLookupStack(&stack);
        Bytes between = Key64(35);
        const CmsKey bk{8, between.data()};
        CmsRow next;
        ASSERT_EQ(
            failover->PinNextInIndex(kit->ctx, &bk, kRefs3EnumBackward, 0, &next, &stack, nullptr),
            api::kOk);
        EXPECT_NE(stack.Page, nullptr);
        EXPECT_EQ(Text(next), round == 0 ? "A30" : "B30");
        kit->ctx->CleanupLookupStack(&stack);
        EXPECT_EQ(kit->ctx->StacksLent(), 0u);
    }
}

// The data kept with the root: written into both copies; a pin hands out
// the first copy's, which the caller's stack keeps pinned.
TEST_P(FailoverTest, DataWithTheRoot) {
    options.rootDataSize = 16;
    schema = refs3_test::MakeSchema(options);
    MakePair({}, {});
    auto rootData = [&](CmsTable* t) {
        void* data = nullptr;
        uint32_t length = 0;
        SmsLookupStack stack{};
        EXPECT_EQ(t->PinDataWithRoot(kit->ctx, false, &data, &length, &stack, false), api::kOk);
        std::string bytes(static_cast<const char*>(data), data != nullptr ? length : 0);
        kit->ctx->CleanupLookupStack(&stack);
        return bytes;
    };
    EXPECT_EQ(rootData(failover), std::string(16, 'A'));
    ASSERT_EQ(failover->UpdateDataWithRoot(kit->ctx, "0123456789abcdef", 16, 0), api::kOk);
    EXPECT_EQ(rootData(tables[0]), "0123456789abcdef");
    EXPECT_EQ(rootData(tables[1]), "0123456789abcdef");

    void* data = nullptr;
    uint32_t length = 0;
    SmsLookupStack stack{};
    ASSERT_EQ(failover->PinDataWithRoot(kit->ctx, true, &data, &length, &stack, false), api::kOk);
    ASSERT_EQ(length, 16u);
    EXPECT_NE(stack.Page, nullptr);
    std::memcpy(data, "first copy only!", 16);
    kit->ctx->CleanupLookupStack(&stack);
    EXPECT_EQ(rootData(tables[0]), "first copy only!");
    EXPECT_EQ(rootData(tables[1]), "0123456789abcdef");
    EXPECT_EQ(kit->ctx->StacksLent(), 0u);
    EXPECT_EQ(kit->ctx->Commit(), api::kOk);
}

// A level above the leaves enumerates the director keys of that level, key
// only (the end marker has none).
TEST_P(FailoverTest, DirectorKeysOfALevel) {
    MakePair({}, {});
    CmsMatchAllCursor* cursor = nullptr;
    ASSERT_EQ(kit->ctx->PopCursor(&cursor), api::kOk);
    Bytes key = Key64(0);
    const CmsRow start(key.data(), 8, nullptr, 0);
    cursor->ReInit(tables[0], &start);
    CmsRowWithBuffer out(kit->mm());
    ASSERT_EQ(tables[0]->Enumerate(kit->ctx, cursor, kRefs3EnumForward, &out, 1), api::kOk);
    ASSERT_EQ(out.Row.Key.Length, 8u);
    uint64_t director = 0;
    std::memcpy(&director, out.Row.Key.Data, 8);
    EXPECT_EQ(director, 20u);
    EXPECT_EQ(out.Row.ValueLength, 0u);
    EXPECT_EQ(tables[0]->Enumerate(kit->ctx, cursor, kRefs3EnumForward | kRefs3EnumStep, &out, 1),
              api::kNtNoMoreMatches);
    kit->ctx->PushCursor(cursor);
    EXPECT_EQ(kit->ctx->StacksLent(), 0u);
}

// Random changes through a pair made new: both copies hold exactly the
// model's rows, in both directions, through heights above 0.
TEST_P(FailoverTest, NewPairFollowsAModel) {
    for (int i = 0; i < 2; ++i) {
        LcnTuple tuple;
        ASSERT_EQ(kit->AllocateTuple(&tuple), api::kOk);
        ASSERT_EQ(CmsCowRootComposite::Create(kit->vol.fs, nullptr, tuple, kit->ClustersPerPage(),
                                              &composites[i]),
                  api::kOk);
        tables[i] = new (kit->mm())
            CmsBPlusTable(nullptr, composites[i], schema.Get(), false, 0, nullptr, nullptr);
        ASSERT_NE(tables[i], nullptr);
    }
    failover = new (kit->mm()) CmsFailoverBPlusTable(kit->mm(), kit->vol.fs);
    failover->SetCopies(tables[0], tables[1], SmsBigIdentifier{0x500, 0},
                        SmsBigIdentifier{0x501, 0});
    ASSERT_EQ(failover->InitializeTablesWithCaching(kit->ctx, false, 0), api::kOk);
    EXPECT_EQ(failover->IsEmpty(kit->ctx), api::kOk);

    std::map<uint64_t, std::string> model;
    std::mt19937 rng(132);
    const uint32_t steps = GetParam() == 4096u ? 1500 : 4000;
    for (uint32_t step = 0; step < steps; ++step) {
        const uint64_t k = rng() % (steps / 2);
        const std::string text(20 + rng() % 300, char('a' + rng() % 26));
        Bytes key = Key64(k);
        const CmsRow row(key.data(), 8, text.data(), uint32_t(text.size()));
        const CmsKey ck{8, key.data()};
        const bool present = model.count(k) != 0;
        switch (rng() % 4) {
            case 0:
            case 3: {
                const Result st =
                    failover->AddToIndex(kit->ctx, &row, 50, 0, nullptr, nullptr, nullptr, 0);
                ASSERT_EQ(st, present ? kNtRowExists : api::kOk) << step;
                if (!present) {
                    model[k] = text;
                }
                break;
            }
            case 1: {
                const Result st = failover->UpdateInIndex(kit->ctx, &row);
                ASSERT_EQ(st, present ? api::kOk : api::kNtNotFound) << step;
                if (present) {
                    model[k] = text;
                }
                break;
            }
            default: {
                const Result st = failover->DeleteFromIndex(kit->ctx, &ck, 0);
                ASSERT_EQ(st, present ? api::kOk : api::kNtNotFound) << step;
                model.erase(k);
            }
        }
        if (step % 100 == 99) {
            ASSERT_EQ(kit->ctx->Commit(), api::kOk);
        }
    }
    ASSERT_EQ(kit->ctx->Commit(), api::kOk);
    EXPECT_GT(tables[0]->RootLevel(), 0u);
    for (CmsBPlusTable* t : tables) {
        for (bool forward : {true, false}) {
            CmsMatchAllCursor* cursor = nullptr;
            ASSERT_EQ(kit->ctx->PopCursor(&cursor), api::kOk);
            Bytes start = Key64(forward ? 0 : ~uint64_t{0});
            const CmsRow startRow(start.data(), 8, nullptr, 0);
            cursor->ReInit(t, &startRow);
            CmsRowWithBuffer out(kit->mm());
            std::vector<std::pair<uint64_t, std::string>> got;
            uint32_t flags = forward ? kRefs3EnumForward : kRefs3EnumBackward;
            while (t->Enumerate(kit->ctx, cursor, flags, &out, 0) == api::kOk) {
                uint64_t k = 0;
                std::memcpy(&k, out.Row.Key.Data, 8);
                got.emplace_back(k, Text(out.Row));
                flags |= kRefs3EnumStep;
                ASSERT_LE(got.size(), model.size());
            }
            kit->ctx->PushCursor(cursor);
            std::vector<std::pair<uint64_t, std::string>> expected(model.begin(), model.end());
            if (!forward) {
                std::reverse(expected.begin(), expected.end());
            }
            EXPECT_EQ(got, expected);
        }
    }
    EXPECT_EQ(kit->ctx->TopLevelActionsLent(), 0u);
    EXPECT_EQ(kit->ctx->StacksLent(), 0u);
}

// With every top-level action of the context lent, a routed operation fails
// with the pool's status and touches no copy.
TEST_P(FailoverTest, NoTopLevelActionLeft) {
    MakePair({}, {});
    SmsTopLevelAction* held[kRefs3TopLevelActions] = {};
    for (SmsTopLevelAction*& a : held) {
        ASSERT_EQ(kit->ctx->BeginTopLevelAction(false, &a), api::kOk);
    }
    std::string v;
    EXPECT_EQ(Find(10, &v), api::kNtNoMemory);
    EXPECT_EQ(AddTo(failover, 'C', 50), api::kNtNoMemory);
    for (size_t i = kRefs3TopLevelActions; i-- > 0;) {
        EXPECT_EQ(kit->ctx->CommitTopLevelAction(held[i]), api::kOk);
        kit->ctx->ReleaseTopLevelAction(held[i]);
    }
    EXPECT_EQ(FindIn(tables[0], 50, &v), api::kNtNotFound);
    EXPECT_EQ(FindIn(tables[1], 50, &v), api::kNtNotFound);
    ASSERT_EQ(Find(10, &v), api::kOk);
    EXPECT_EQ(v, "A10");
}

INSTANTIATE_TEST_SUITE_P(Clusters, FailoverTest, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 4096u ? std::string("Small")
                                                        : std::string("Large");
                         });

}  // namespace
}  // namespace VOZD
